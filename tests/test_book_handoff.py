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
import threading
import weakref

import pytest

import zorvane as z
from zorvane.backtest import _settings
from zorvane.strategy import _run_state
from test_strategy import BOOK, COLUMNS, T0, TOKEN, Quoter, stream, stream_feed  # noqa: F401 - the fixture

import _zorvane

pd = pytest.importorskip("pandas")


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

    def __init__(self, what=None):
        self.what, self.log, self.last, self.held = what, [], {}, {}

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


class OrderTouchMaker(TouchMaker):
    """The same, taking order events (the runner, not the native loop, then does its events with fills)."""

    def on_order(self, event):
        pass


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
    cls = OrderTouchMaker if orders else TouchMaker
    full, watching = cls(None), cls(what)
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


# --- the native loop against the per-event path, shape by shape -----------------------------------

def _book(t, m, bids, asks):
    """A book event's rows: each level a snapshot row; an emptied book (no level) one row, side "" and NaN."""
    rows = [(T0 + t, m, "snapshot", side, p, q, "") for side, levels in (("bid", bids), ("ask", asks))
            for p, q in levels]
    return rows or [(T0 + t, m, "snapshot", "", math.nan, math.nan, "")]


def _delta(t, m, side, p, q):
    return [(T0 + t, m, "delta", side, p, q, "")]


def _print(t, m, p, q, aggressor):
    return [(T0 + t, m, "trade", "", p, q, aggressor)]


A_BOOK = ([(0.40, 10.0), (0.39, 5.0)], [(0.55, 7.0), (0.56, 4.0)])
B_BOOK = ([(0.20, 8.0)], [(0.30, 6.0), (0.31, 2.0)])

# Each shape: the rows, in time order; each event its own message.
SHAPES = {
    "emptied right after the first": [_book(1, "a", *A_BOOK), _book(2, "a", [], []), _book(3, "a", *A_BOOK),
                                      _book(4, "a", [], [])],
    "emptied right after the first, prints between": [
        _book(1, "a", *A_BOOK), _print(1.5, "a", 0.40, 30.0, "sell"), _book(2, "a", [], []),
        _print(2.5, "a", 0.45, 1.0, ""), _book(3, "a", *A_BOOK), _print(3.5, "a", 0.55, 30.0, "buy"),
        _book(4, "a", [], [])],
    "emptied as the first": [_book(1, "a", [], []), _book(2, "a", *A_BOOK), _book(3, "a", [], [])],
    "changed right after the first": [
        _book(1, "a", *A_BOOK), _delta(2, "a", "bid", 0.40, 4.0), _delta(3, "a", "bid", 0.39, 0.0),
        _delta(4, "a", "ask", 0.54, 3.0), _delta(5, "a", "ask", 0.56, 9.0)],
    "a side emptied right after the first": [
        _book(1, "a", [(0.40, 10.0)], [(0.55, 7.0)]), _delta(2, "a", "ask", 0.55, 0.0),
        _delta(3, "a", "ask", 0.57, 2.0), _delta(4, "a", "bid", 0.40, 0.0)],
    "markets interleaved": [
        _book(1, "a", *A_BOOK), _book(1.1, "b", *B_BOOK), _book(2, "a", [], []), _delta(2.1, "b", "bid", 0.20, 3.0),
        _print(2.2, "a", 0.40, 2.0, "sell"), _book(2.3, "b", [], []), _book(3, "a", *A_BOOK),
        _book(3.1, "b", *B_BOOK), _print(3.2, "b", 0.20, 30.0, "sell"), _book(4, "a", [], [])],
    "a second market's first after the first's emptied book": [
        _book(1, "a", *A_BOOK), _book(2, "a", [], []), _book(3, "b", *B_BOOK), _book(4, "b", [], []),
        _book(5, "a", *A_BOOK), _delta(6, "b", "ask", 0.30, 1.0)],
    "markets at the same times": [
        _book(1, "a", *A_BOOK), _book(1, "b", *B_BOOK), _book(2, "a", [], []), _book(2, "b", [], []),
        _book(3, "b", *B_BOOK), _book(3, "a", *A_BOOK)],
    "prints through the quotes": [
        _book(1, "a", *A_BOOK), _book(1.2, "b", *B_BOOK), _print(1.5, "a", 0.40, 30.0, "sell"),
        _print(1.6, "b", 0.20, 30.0, "sell"), _book(2, "a", [], []), _book(2.5, "a", *A_BOOK),
        _print(3, "a", 0.40, 30.0, "sell"), _print(3.5, "a", 0.55, 30.0, "buy"), _delta(4, "a", "bid", 0.41, 5.0),
        _print(4.5, "b", 0.30, 30.0, "buy"), _book(5, "b", [], [])],
}


def _shape_rows(shape):
    rows = [r + (seq,) for seq, event in enumerate(SHAPES[shape]) for r in event]
    return pd.DataFrame(rows, columns=COLUMNS)


def _book_events(shape):
    """(time, market, emptied) of each book event of the shape."""
    return [(event[0][0], event[0][1], all(r[4] != r[4] for r in event)) for event in SHAPES[shape]
            if event[0][2] != "trade"]


class Teller(TouchMaker):
    """Logs every callback in order (books, fills, timers); quotes the touch as TouchMaker with `quote`;
    with `keep` holds on to every book object it is given."""

    def __init__(self, what=None, quote=False, keep=False, timer=None):
        super().__init__(what)
        self.quote, self.keep, self.timer, self.kept = quote, keep, timer, []

    def on_start(self):
        super().on_start()
        if self.timer is not None:
            self.set_timer("tick", self.timer)

    def on_book(self, market_id, book):
        if self.keep:
            self.kept.append(book)
        if self.quote:
            super().on_book(market_id, book)
        else:
            self.log.append(("book", market_id, self.now, book.bids(), book.asks()))

    def on_timer(self, name):
        self.log.append(("timer", name, self.now))


class PrintTeller(Teller):
    def on_trade(self, market_id, trade):
        self.log.append(("print", market_id, self.now, trade.price, trade.size, trade.aggressor))


class OrderTeller(PrintTeller):
    def on_order(self, event):
        self.log.append(("order", event.kind, event.market_id, event.order_id, self.now))


TELLERS = {
    "every book": (Teller, {}),
    "every book, each kept": (Teller, {"keep": True}),
    "every book and print, timers": (PrintTeller, {"timer": 0.5}),
    "the touch": (Teller, {"what": ("touch",)}),
    "the touch and prints, each book kept": (PrintTeller, {"what": ("touch", "prints"), "keep": True}),
    "the book": (Teller, {"what": ("book",)}),
    "two levels": (Teller, {"what": (2,)}),
    "prints alone": (PrintTeller, {"what": ("prints",)}),
    "quoting every book": (PrintTeller, {"quote": True, "keep": True}),
    "quoting the touch, after fills": (PrintTeller, {"what": ("touch", "fills", "prints"), "quote": True}),
    "quoting, order events, timers": (OrderTeller, {"what": ("touch", "fills"), "quote": True, "timer": 0.5}),
}


@pytest.fixture
def no_spare_books():
    """Every book object the process had spare for reuse taken and held: the run's books are new
    objects, as in a process whose strategy keeps all it is given."""
    keeper = Keeper()
    rows = [r + (k,) for k in range(40) for r in _book(k, "z", [(0.40, 1.0 + k)], [(0.55, 1.0)])]
    z.backtest(keeper, pd.DataFrame(rows, columns=COLUMNS)).engine.close()
    assert len(keeper.kept) == 40
    yield keeper.kept


@pytest.mark.parametrize("teller", list(TELLERS))
@pytest.mark.parametrize("shape", list(SHAPES))
def test_the_native_loop_tells_what_the_per_event_path_tells_event_by_event(shape, teller, no_spare_books,
                                                                            monkeypatch):
    data = _shape_rows(shape)
    cls, kw = TELLERS[teller]
    runs, realized = {}, {}
    for native in (True, False):
        monkeypatch.setattr(_settings, "NATIVE_STEPS", native)
        s = cls(**kw)
        r = z.backtest(s, data, seed=3)
        runs[native] = (s.log, [(f.order_id, f.market_id, f.price, f.size, f.timestamp) for f in r.fills])
        # each market's realized P&L (the native loop sums it over its events with fills and hands it
        # to the runner as it returns) adds up to the engine's
        per = r.pnl_by_market()
        realized[native] = dict(zip(per["market_id"], per["realized"]))
        assert sum(realized[native].values()) == pytest.approx(r.status.total_realized_pnl, abs=1e-9)
        r.engine.close()
    assert runs[True] == runs[False]
    assert realized[True] == pytest.approx(realized[False], abs=1e-9)
    log, fills = runs[False]
    books = [(e[2], e[1], e[3] == e[4] == []) for e in log if e[0] == "book"]
    if "what" not in kw:  # every book event told, an emptied one as an empty book
        assert books == _book_events(shape)
    if kw.get("quote") and shape == "prints through the quotes":
        assert fills  # the case runs events with fills
    if "what" in kw and not kw.get("quote"):  # exactly the changes of what it watches
        full = cls(**{k: v for k, v in kw.items() if k != "what"})
        z.backtest(full, data, seed=3).engine.close()
        depth = {("touch",): 1, ("touch", "prints"): 1, ("book",): -1, (2,): 2, ("prints",): 0}[kw["what"]]
        want = [e for e in full.log if e[0] != "book"] if depth == 0 else \
            told_after_fills(full.log, depth) if depth > 0 else full.log
        if "prints" not in kw["what"]:
            want = [e for e in want if e[0] != "print"]
        assert log == want


class FillKeeper(TouchMaker):
    """A touch maker keeping each fill it is told, and a weak reference to each."""

    def __init__(self):
        super().__init__(None)
        self.fills, self.refs = [], []

    def on_fill(self, fill):
        super().on_fill(fill)
        self.fills.append(fill)
        self.refs.append(weakref.ref(fill))


class OrderFillKeeper(FillKeeper, OrderTouchMaker):
    """The same, taking order events."""


@pytest.mark.parametrize("orders", [False, True], ids=["fills in the native loop", "with on_order"])
@pytest.mark.parametrize("native", PATHS.values(), ids=list(PATHS))
def test_a_fill_told_to_on_fill_is_a_fill_as_any_other_and_is_freed_with_its_last_reference(native, orders,
                                                                                           monkeypatch):
    monkeypatch.setattr(_settings, "NATIVE_STEPS", native)
    s = OrderFillKeeper() if orders else FillKeeper()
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
    assert _run_state(s)["_watching"] == {"a": (1, False, False)}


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


class Crosser(z.Strategy):
    """Reads every book; at its `cross`-th buys through the ask (a walk of the book, settled before the
    next event). Each of its first `meet` books waits for `other`'s next call into the engine while
    it is called back, and calls into the engine itself: one call that needs the engine alone, one
    that shares it."""

    def __init__(self, cross, other=None, meet=0):
        self.cross, self.other, self.meet, self.log, self.n = cross, other, meet, [], 0

    def on_fill(self, fill):
        self.log.append(("fill", fill.market_id, fill.price, fill.size, self.now))

    def on_book(self, market_id, book):
        self.n += 1
        self.log.append(("book", market_id, self.now, book.bids(), book.asks()))
        if self.n <= self.meet:
            self.other.engine = self.engine
            assert self.other.called.wait(60), "the other thread's call into the engine waited for the run"
            self.other.called.clear()
        self.engine.set_netting_pair("p", "q")
        assert self.engine.exchange_count() == 1
        ba = book.best_ask()
        if self.n == self.cross and ba is not None:
            self.requote(market_id, bids=[(ba[0], 1.0)])


class Other(threading.Thread):
    """Calls into the engine (alone, then shared) until told to stop, telling each call done."""

    def __init__(self):
        super().__init__(daemon=True)
        self.engine, self.called, self.done, self.calls = None, threading.Event(), threading.Event(), 0

    def run(self):
        while not self.done.is_set():
            if self.engine is None or self.called.is_set():
                self.done.wait(0.001)
                continue
            self.engine.set_netting_pair("r", "s")
            self.engine.exchange_names()
            self.calls += 1
            self.called.set()


@pytest.mark.parametrize("native", PATHS.values(), ids=list(PATHS))
@pytest.mark.parametrize("with_thread", [False, True], ids=["alone", "another thread calling in"])
def test_a_callback_and_another_thread_call_into_the_engine_between_events_and_a_walk_is_settled_at_once(
        native, with_thread, monkeypatch):
    """The native loop holds nothing of the engine while Python runs: a callback's own calls (one
    needing the engine alone) and another thread's go through at once, and a callback's order that
    walks the book is settled (its fill told) before the next event, as event by event."""
    monkeypatch.setattr(_settings, "NATIVE_STEPS", native)
    data = _shape_rows("prints through the quotes")
    other = Other() if with_thread else None
    if other is not None:
        other.start()
    s = Crosser(cross=2, other=other, meet=4 if with_thread else 0)
    try:
        r = z.backtest(s, data, seed=3)
    finally:
        if other is not None:
            other.done.set()
            other.join()
    r.engine.close()
    books = [e for e in s.log if e[0] == "book"]
    assert [(e[2], e[1]) for e in books] == [(t, m) for t, m, _ in _book_events("prints through the quotes")]
    k = s.log.index(books[1])
    ask = books[1][4][0][0]
    assert s.log[k + 1] == ("fill", books[1][1], ask, 1.0, books[1][2])  # before the next book
    assert other is None or other.calls >= 4
    ref = Crosser(cross=2)
    monkeypatch.setattr(_settings, "NATIVE_STEPS", False)
    z.backtest(ref, data, seed=3).engine.close()
    assert s.log == ref.log
