"""The book a strategy gets at each book event of a backtest, and what it
watches (Strategy.watch): the same answers as an OrderbookSnapshot of the
same levels, books kept as they were read, and a strategy watching the touch
(or the top levels, or nothing but prints) called exactly when that changed,
in a backtest and live alike."""

import copy
import json
import math
import pickle
import re
import weakref

import pytest

import zorvane as z
from zorvane.backtest import _settings
from test_strategy import BOOK, TOKEN, Quoter, stream, stream_feed  # noqa: F401 - the fixture

import _zorvane

pytest.importorskip("pandas")


class Seer(z.Strategy):
    """Keeps every book and print it is given; watches what it is told to (None: the default)."""

    def __init__(self, what=None, market=None, switch_after=None):
        self.what, self.market, self.switch_after = what, market, switch_after
        self.books, self.trades = [], []

    def on_start(self):
        if self.what is not None:
            self.watch(self.market, *self.what)

    def on_book(self, market_id, book):
        self.books.append((self.now, market_id, book.bids(), book.asks()))
        if len(self.books) == self.switch_after:
            self.watch(None, "touch", "prints")

    def on_trade(self, market_id, trade):
        self.trades.append((self.now, market_id, trade.price, trade.size))


class QuotingSeer(Seer):
    """The same, with orders and fills (the events with fills take the runner's own path)."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.q = Quoter()

    def on_start(self):
        super().on_start()
        self.set_timer("quote", 600.0)

    def on_timer(self, name):
        self.q.engine = self.engine
        self.q.on_timer(name)

    def on_fill(self, fill):
        pass


class OrderSeer(QuotingSeer):
    def on_order(self, event):
        pass


def kept_when_changed(books, depth, markets=None):
    """Of every book, those whose top `depth` levels a side differ from the last kept of their market."""
    last, out = {}, []
    for b in books:
        m = b[1]
        if markets is not None and m not in markets:
            out.append(b)
            continue
        key = (b[2][:depth], b[3][:depth]) if depth > 0 else None
        if depth == 0 or last.get(m, object()) == key:
            continue
        last[m] = key
        out.append(b)
    return out


PATHS = {"native loop": True, "stepped": False}


@pytest.mark.parametrize("cls", [Seer, QuotingSeer, OrderSeer])
@pytest.mark.parametrize("native", PATHS.values(), ids=list(PATHS))
@pytest.mark.parametrize("what,depth,prints", [
    (("touch",), 1, False),
    (("touch", "prints"), 1, True),
    ((2,), 2, False),
    ((5,), 5, False),  # deeper than the stream's books: any change of a side may be told
    (("book", "prints"), -1, True),
    (("prints",), 0, True),
    ((), 0, False),
])
def test_a_strategy_watching_the_touch_or_the_top_levels_sees_exactly_their_changes(cls, native, what, depth,
                                                                                   prints, monkeypatch):
    monkeypatch.setattr(_settings, "NATIVE_STEPS", native)
    data = stream(n=400)
    full, watching = cls(), cls(what)
    runs = [z.backtest(s, data, seed=3, fill_model="queue") for s in (full, watching)]
    want = full.books if depth < 0 else kept_when_changed(full.books, depth)
    assert watching.books == want
    assert (0 < len(want) <= len(full.books)) if depth else want == []
    if depth == 1:
        assert len(want) < len(full.books)  # the stream changes levels behind the touch too
    assert watching.trades == (full.trades if prints else [])
    if cls is not Seer:  # what it watches changes its callbacks, never its orders or fills
        assert [(f.order_id, f.price, f.size, f.timestamp) for f in runs[0].fills] == \
            [(f.order_id, f.price, f.size, f.timestamp) for f in runs[1].fills]
        assert len(runs[0].fills) > 0
    for r in runs:
        r.engine.close()


def test_a_market_watched_alone_and_a_watch_changed_during_the_run():
    data = stream(n=300)
    full = Seer()
    z.backtest(full, data, seed=3).engine.close()
    # one market's touch (not its prints); the other's every book and print as by default
    one = Seer(("touch",), market="a")
    z.backtest(one, data, seed=3).engine.close()
    assert one.books == kept_when_changed(full.books, 1, markets={"a"})
    assert one.trades == [t for t in full.trades if t[1] == "b"]
    # every book until the 50th, then the touch of each market from its next book on
    switched = Seer(switch_after=50)
    z.backtest(switched, data, seed=3).engine.close()
    assert switched.books[:50] == full.books[:50]
    assert switched.books[50:] == kept_when_changed(full.books[50:], 1)

    class ByClass(Seer):
        watching = {None: "touch", "b": ("book", "prints")}

    declared = ByClass()
    z.backtest(declared, data, seed=3).engine.close()
    assert declared.books == kept_when_changed(full.books, 1, markets={"a"})
    assert declared.trades == [t for t in full.trades if t[1] == "b"]


class TouchMaker(z.Strategy):
    """Quotes the touch (keep=True) when it moved or after a fill, as a hand-written touch quoter
    does; logs its fills and the books it was given, in order."""

    def __init__(self, what=None, orders=False):
        self.what, self.log, self.last, self.held = what, [], {}, {}
        if orders:
            self.on_order = lambda event: None

    def on_start(self):
        if self.what is not None:
            self.watch(None, *self.what)

    def on_fill(self, fill):
        self.log.append(("fill", fill.market_id, fill.order_id, fill.price, fill.size, self.now))
        sign = 1.0 if fill.order_side == z.OrderSide.Buy else -1.0
        self.held[fill.market_id] = max(self.held.get(fill.market_id, 0.0) + sign * fill.size, 0.0)
        self.last.pop(fill.market_id, None)

    def on_book(self, market_id, book):
        self.log.append(("book", market_id, self.now, book.bids(), book.asks()))
        bb, ba = book.best_bid(), book.best_ask()
        if bb is None or ba is None or (bb[0], ba[0]) == self.last.get(market_id):
            return
        self.last[market_id] = (bb[0], ba[0])
        held = self.held.get(market_id, 0.0)
        ids = self.requote(market_id, bids=[(bb[0], 2.0)], asks=[(ba[0], min(held, 2.0))] if held > 0 else (),
                           keep=True)
        self.log.append(("quoted", market_id, self.now, bb[0], ba[0], tuple(ids)))


def told_after_fills(log, depth):
    """Of a full-book run's log, what a strategy watching the top `depth` levels and its fills is
    told: every fill, and a book when its levels changed or a fill of its market came since the last."""
    last, owed, out = {}, set(), []
    for e in log:
        if e[0] == "fill":
            owed.add(e[1])
        elif e[0] == "book":
            key = (e[3][:depth], e[4][:depth])
            if last.get(e[1], object()) == key and e[1] not in owed:
                continue
            owed.discard(e[1])
            last[e[1]] = key
        out.append(e)
    return out


@pytest.mark.parametrize("orders", [False, True], ids=["fills in the native loop", "with on_order"])
@pytest.mark.parametrize("native", PATHS.values(), ids=list(PATHS))
@pytest.mark.parametrize("what,depth", [(("touch", "fills"), 1), ((2, "fills", "prints"), 2)])
def test_a_strategy_watching_its_fills_is_told_the_book_after_each_and_quotes_as_one_reading_every_book(
        what, depth, native, orders, monkeypatch):
    monkeypatch.setattr(_settings, "NATIVE_STEPS", native)
    data = stream(n=400)
    full, watching = TouchMaker(None, orders), TouchMaker(what, orders)
    runs = [z.backtest(s, data, seed=3, fill_model="queue") for s in (full, watching)]
    fills = [[(f.order_id, f.price, f.size, f.timestamp) for f in r.fills] for r in runs]
    assert len(fills[0]) > 10 and fills[0] == fills[1]
    want = told_after_fills(full.log, depth)
    assert [e for e in watching.log if e[0] != "quoted"] == [e for e in want if e[0] != "quoted"]
    if depth == 1:  # quoting at the touch: the same quotes, at the same events
        assert watching.log == want
        assert len(want) < len(full.log)
    for r in runs:
        r.engine.close()


class FillKeeper(TouchMaker):
    """A touch maker keeping each fill it is told, and a weak reference to each."""

    def __init__(self, orders):
        super().__init__(None, orders)
        self.fills, self.refs = [], []

    def on_fill(self, fill):
        super().on_fill(fill)
        self.fills.append(fill)
        self.refs.append(weakref.ref(fill))


@pytest.mark.parametrize("orders", [False, True], ids=["fills in the native loop", "with on_order"])
@pytest.mark.parametrize("native", PATHS.values(), ids=list(PATHS))
def test_a_fill_told_to_on_fill_is_a_fill_as_any_other_and_is_freed_with_its_last_reference(native, orders,
                                                                                           monkeypatch):
    monkeypatch.setattr(_settings, "NATIVE_STEPS", native)
    s = FillKeeper(orders)
    r = z.backtest(s, stream(n=400), seed=3, fill_model="queue")
    assert len(s.fills) > 10 and s.fills == r.fills
    for told, kept in zip(s.fills, r.fills):
        fields = told.__reduce__()[1][1]
        same = _zorvane._restore("Fill", fields)
        assert type(told) is z.Fill and isinstance(told, _zorvane.Fill)
        assert told == same and hash(told) == hash(same) and repr(told) == repr(same)
        assert {k: getattr(told, k) for k in fields} == fields
        for other in (pickle.loads(pickle.dumps(told)), copy.copy(told), copy.deepcopy(told)):
            assert type(other) is z.Fill and other == told
    refs = s.refs
    r.engine.close()
    del r, s, told, kept, same, other
    assert [ref() for ref in refs] == [None] * len(refs)


@pytest.mark.parametrize("what,error,text", [
    (("depth",), ValueError, "watch: what must be \"book\", \"touch\", a number of levels >= 1, \"prints\" or \"fills\", "
                           "not 'depth'"),
    ((0,), ValueError, "not 0"),
    ((True,), ValueError, "not True"),
    ((1.5,), ValueError, "not 1.5"),
])
def test_watch_refuses_what_it_cannot_watch_and_keeps_what_was_set(what, error, text):
    s = Seer()
    s.watch("a", "touch")
    with pytest.raises(error, match=re.escape(text)):
        s.watch("a", *what)
    with pytest.raises(TypeError, match="market_id must be a market id"):
        s.watch(7, "touch")
    assert s.__dict__["_watching"] == {"a": (1, False, False)}


class Keeper(z.Strategy):
    def __init__(self):
        self.kept = []

    def on_book(self, market_id, book):
        self.kept.append((book, book.timestamp, book.bids(), book.asks(), book.best_bid(), book.mid()))


def test_a_kept_book_stays_as_it_was_read_and_answers_as_an_orderbook_snapshot():
    s = Keeper()
    z.backtest(s, stream(n=200), seed=3).engine.close()
    assert len(s.kept) > 200
    calls = [lambda b: b.bids(), lambda b: b.asks(), lambda b: b.best_bid(), lambda b: b.best_ask(),
             lambda b: b.mid(), lambda b: b.spread(), lambda b: b.vwap_mid(), lambda b: b.vwap_mid(2),
             lambda b: b.imbalance(levels=1), lambda b: b.bid_depth(), lambda b: b.ask_depth(2),
             lambda b: b.depth_within(0.02), lambda b: b.bid_depth_levels(), lambda b: b.ask_depth_levels(),
             lambda b: b.timestamp, lambda b: b.source, repr]
    for book, t, bids, asks, best, mid in s.kept:
        assert (book.timestamp, book.bids(), book.asks(), book.best_bid(), book.mid()) == (t, bids, asks, best, mid)
        same = _zorvane._restore("OrderbookSnapshot", {"timestamp": t, "source": book.source, "bids": bids,
                                                       "asks": asks})
        for call in calls:
            got, want = call(book), call(same)
            assert repr(got) == repr(want)
        for other in (pickle.loads(pickle.dumps(book)), copy.copy(book), copy.deepcopy(book)):
            assert type(other) is z.OrderbookSnapshot
            assert (other.timestamp, other.bids(), other.asks()) == (t, bids, asks)
    book = s.kept[-1][0]
    for call, error, text in [
        (lambda: book.vwap_mid(None), TypeError, "argument .levels."),
        (lambda: book.best_bid(1), TypeError, "takes no arguments"),
        (lambda: setattr(book, "timestamp", 1.0), AttributeError, "timestamp"),
        (lambda: type(book)(), TypeError, "cannot create"),
    ]:
        with pytest.raises(error, match=text):
            call()


@pytest.mark.parametrize("ahead", ["0", "1"])
def test_the_replay_gives_the_same_run_on_one_thread_and_with_a_thread_building_ahead(ahead, monkeypatch):
    data = stream(n=500)
    runs = []
    for setting in (None, ahead):
        if setting is None:
            monkeypatch.delenv("ZORVANE_BUILD_AHEAD", raising=False)
        else:
            monkeypatch.setenv("ZORVANE_BUILD_AHEAD", setting)
        s = QuotingSeer()
        r = z.backtest(s, data, seed=3, fill_model="queue")
        runs.append((s.books, s.trades, [(f.order_id, f.price, f.size) for f in r.fills], r.equity().values.tolist()))
        r.engine.close()
    assert runs[0] == runs[1]
    assert runs[0][2]


# --- live ----------------------------------------------------------------------------------------

def book_message(bids, asks):
    return json.dumps({**BOOK, "bids": [[str(p), str(q)] for p, q in bids], "asks": [[str(p), str(q)] for p, q in asks]})


LIVE_BOOKS = [
    ([(0.48, 100), (0.47, 50)], [(0.52, 80)]),
    ([(0.48, 100), (0.47, 60)], [(0.52, 80)]),   # behind the touch
    ([(0.48, 90), (0.47, 60)], [(0.52, 80)]),    # the best bid's size
    ([(0.48, 90), (0.47, 60), (0.46, 5)], [(0.52, 80)]),  # behind the top two levels
    ([(0.49, 10), (0.48, 90)], [(0.52, 80)]),    # a new best bid
]


class LiveSeer(Seer):
    def __init__(self, what, ws, stop_at):
        super().__init__(what)
        self.ws, self.stop_at = ws, stop_at

    def on_start(self):
        super().on_start()
        self.ws.open_gate()  # the books come once the run is under way: each one is an event of it

    def on_book(self, market_id, book):
        super().on_book(market_id, book)
        if len(self.books) >= self.stop_at:
            self.stop()


@pytest.mark.parametrize("what,told", [(None, [0, 1, 2, 3, 4]), (("touch",), [0, 2, 4]), ((2,), [0, 1, 2, 4])])
def test_a_live_run_tells_a_watching_strategy_what_a_backtest_would(stream_feed, what, told):
    ws, engine = stream_feed
    ws.script([("expect",), ("gate",)] + [("send", book_message(b, a)) for b, a in LIVE_BOOKS] + [("hold",)])
    engine.start_feed("pm", "polymarket_book", TOKEN)
    s = LiveSeer(what, ws, len(told))
    z.run_live(s, engine, feeds={"pm": TOKEN}, duration=15)
    want = [([(float(p), float(q)) for p, q in LIVE_BOOKS[i][0]], [(float(p), float(q)) for p, q in LIVE_BOOKS[i][1]])
            for i in told]
    assert [(b[2], b[3]) for b in s.books] == want
    # the same books replayed: the backtest tells the same ones
    rows = {"ts": [], "market": [], "kind": [], "side": [], "price": [], "size": []}
    for k, (bids, asks) in enumerate(LIVE_BOOKS):
        for side, levels in (("bid", bids), ("ask", asks)):
            for p, q in levels:
                for col, v in zip(rows, (1_767_225_600.0 + k, TOKEN, "snapshot", side, p, float(q))):
                    rows[col].append(v)
    replayed = Seer(what)
    z.backtest(replayed, rows).engine.close()
    assert [(b[2], b[3]) for b in replayed.books] == want
