"""The reads a strategy makes on the book on_book gets: answered from the
book's own levels (depth, imbalance, VWAP mid, depth within a distance, the
top n levels, the whole book as arrays), each to the bit what an
OrderbookSnapshot of the same levels answers, on every road that hands a
strategy a book (the native loop, the per-event path, a live run)."""

import gc
import re

import numpy as np
import pytest

import zorvane as z
from test_book_handoff import PATHS, LiveSeer, book_message
from test_strategy import TOKEN, stream, stream_feed  # noqa: F401 - the fixture

import _zorvane

pd = pytest.importorskip("pandas")

BOOK_VIEW = getattr(_zorvane, "_book_view")


def ladder(n, best, step, seed):
    """n levels from `best` outwards by `step`, sizes with bits that sums round (0.1, 0.2, ...)."""
    rng = np.random.default_rng(seed)
    return [(round(best + step * k, 4), float(rng.integers(1, 400)) / 10.0 + 0.1 * (k % 3)) for k in range(n)]


BOOKS = {
    "empty": ([], []),
    "bids only": ([(0.48, 10.0), (0.47, 2.5)], []),
    "asks only": ([], [(0.52, 5.0)]),
    "one level a side": ([(0.48, 10.0)], [(0.52, 5.0)]),
    "58 levels a side": (ladder(58, 0.49, -0.01 / 4, 1), ladder(58, 0.51, 0.01 / 4, 2)),
    "uneven depth": (ladder(7, 0.49, -0.01, 3), ladder(2, 0.50, 0.01, 4)),
    "crossed": ([(0.55, 3.0), (0.54, 1.0)], [(0.50, 4.0), (0.51, 0.5)]),
    "zero sizes": ([(0.48, 0.0), (0.47, 0.0)], [(0.52, 0.0)]),
    "negative zero sizes": ([(0.48, -0.0)], [(0.52, -0.0)]),
    "prices at zero": ([(0.0, 5.0)], [(0.0, 7.0)]),
    "tiny and huge sizes": ([(0.4, 1e-300), (0.39, 1e300)], [(0.6, 1e300), (0.61, 1e300)]),
    "sizes summing to a round number": ([(0.4, 0.1), (0.39, 0.2)], [(0.6, 0.3)]),
}

# name -> the read (a function of a book)
READS = {
    "bids()": lambda b: b.bids(),
    "asks()": lambda b: b.asks(),
    "bid_depth_levels()": lambda b: b.bid_depth_levels(),
    "best_bid()": lambda b: b.best_bid(),
    "mid()": lambda b: b.mid(),
    **{f"{name}({arg})": (lambda name, arg: lambda b: getattr(b, name)(*arg))(name, arg)
       for name in ("imbalance", "vwap_mid", "bid_depth", "ask_depth")
       for arg in [(), (0,), (1,), (3,), (58,), (59,), (10 ** 6,), (2 ** 63,), (np.int64(3),), (True,)]},
    **{f"{name}(levels=2)": (lambda name: lambda b: getattr(b, name)(levels=2))(name)
       for name in ("imbalance", "vwap_mid", "bid_depth", "ask_depth")},
    "bid_depth(None)": lambda b: b.bid_depth(None),
    "ask_depth(levels=None)": lambda b: b.ask_depth(levels=None),
    **{f"depth_within({r!r})": (lambda r: lambda b: b.depth_within(r))(r)
       for r in (0.0, 0.005, 0.02, 1.0, -0.01, float("inf"), float("nan"), 1, np.float64(0.02))},
    "depth_within(price_range=0.03)": lambda b: b.depth_within(price_range=0.03),
}


def answer(read, book):
    """What a read gives, as text (its repr, or its exception's type and words): -0.0 and NaN compared too."""
    try:
        return repr(read(book))
    except Exception as exc:  # noqa: BLE001 - a refusal is an answer to compare
        return f"{type(exc).__name__}: {exc}"


def both(levels):
    bids, asks = levels
    view = BOOK_VIEW(12.5, "m", np.array(bids, dtype=float).reshape(-1), np.array(asks, dtype=float).reshape(-1))
    snap = _zorvane._restore("OrderbookSnapshot", {"timestamp": 12.5, "source": "m", "bids": bids, "asks": asks})
    return view, snap


@pytest.mark.parametrize("levels", BOOKS.values(), ids=list(BOOKS))
def test_every_read_of_a_book_answers_as_the_snapshot_of_the_same_levels(levels):
    view, snap = both(levels)
    assert type(view) is _zorvane._Book
    got = {name: answer(read, view) for name, read in READS.items()}
    want = {name: answer(read, snap) for name, read in READS.items()}
    assert got == want
    # The top n levels: the side's first n (all of them past its length), keyword or not.
    for n in (0, 1, 3, 58, 59, 10 ** 30, None, np.int32(2)):
        assert view.bids(n) == snap.bids()[:n] and view.asks(n=n) == snap.asks()[:n]
    # The whole book as arrays: the same numbers, best first.
    bid_px, bid_sz, ask_px, ask_sz = view.arrays()
    for arr, side, k in ((bid_px, snap.bids(), 0), (bid_sz, snap.bids(), 1), (ask_px, snap.asks(), 0),
                         (ask_sz, snap.asks(), 1)):
        assert arr.dtype == np.float64 and arr.tolist() == [lv[k] for lv in side]


@pytest.mark.parametrize("call,error,text", [
    (lambda b: b.imbalance(-1), ValueError, "imbalance: levels must be >= 0 (a number of levels), got -1"),
    (lambda b: b.vwap_mid(levels=-3), ValueError, "vwap_mid: levels must be >= 0"),
    (lambda b: b.bid_depth(-(10 ** 30)), ValueError, "bid_depth: levels must be >= 0"),
    (lambda b: b.ask_depth(-1), ValueError, "ask_depth: levels must be >= 0"),
    (lambda b: b.bids(-1), ValueError, "bids: n must be >= 0 (a number of levels), got -1"),
    (lambda b: b.asks(n=-(10 ** 30)), ValueError, "asks: n must be >= 0"),
    (lambda b: b.bids(1.5), TypeError, "bids: n must be an int (a number of levels) or None, not float"),
    (lambda b: b.asks(True), TypeError, "asks: n must be an int (a number of levels) or None, not bool"),
    (lambda b: b.bids("3"), TypeError, "bids: n must be an int"),
    (lambda b: b.bids(1, 2), TypeError, "bids() takes at most 1 argument (n)"),
    (lambda b: b.bids(levels=2), TypeError, "bids() got an unexpected keyword argument 'levels'"),
    (lambda b: b.arrays(1), TypeError, "_Book.arrays() takes no arguments"),
])
def test_a_bad_argument_is_refused_naming_it(call, error, text):
    view, _ = both(BOOKS["58 levels a side"])
    with pytest.raises(error) as got:
        call(view)
    assert str(got.value).startswith(text)


@pytest.mark.parametrize("call", [
    lambda b: b.imbalance(None), lambda b: b.vwap_mid("3"), lambda b: b.bid_depth(1.0),
    lambda b: b.imbalance(3, 4), lambda b: b.imbalance(depth=3), lambda b: b.depth_within(),
    lambda b: b.depth_within("x"), lambda b: b.depth_within(0.1, 0.2), lambda b: b.bid_depth(2 ** 64),
], ids=["None", "str", "float", "two", "keyword", "missing", "str range", "two ranges", "past size_t"])
def test_other_call_shapes_are_refused_as_the_snapshot_refuses_them(call):
    view, snap = both(BOOKS["one level a side"])
    want = answer(call, snap)
    assert "Error" in want.split(":")[0]
    assert answer(call, view) == want


def test_the_arrays_are_read_only_views_that_outlive_the_call_on_their_own_book():
    levels = BOOKS["58 levels a side"]
    view, snap = both(levels)
    arrays = view.arrays()
    for arr in arrays:
        assert not arr.flags.writeable and not arr.flags.owndata
        with pytest.raises(ValueError, match="read-only"):
            arr[0] = 1.0
        with pytest.raises(ValueError):
            arr.flags.writeable = True
    with pytest.raises(TypeError, match="read-only"):
        memoryview(arrays[0].base).cast("B")[0:1] = b"x"  # no writable buffer is handed out
    del view
    gc.collect()
    # Books made after it (a new book may take a freed one's place and room) leave the kept arrays alone.
    others = [both(BOOKS["uneven depth"])[0] for _ in range(64)]
    assert arrays[0].tolist() == [p for p, _ in snap.bids()] and arrays[3].tolist() == [s for _, s in snap.asks()]
    del others


class Reader(z.Strategy):
    """Every read at every book it is given, with the snapshot of the same levels' answers, and one book's
    arrays kept past its call."""

    def __init__(self, stop_at=None):
        self.types, self.got, self.want, self.kept = set(), [], [], None
        self.stop_at = stop_at

    def on_book(self, market_id, book):
        self.types.add(type(book))
        snap = _zorvane._restore("OrderbookSnapshot", {"timestamp": book.timestamp, "source": book.source,
                                                       "bids": book.bids(), "asks": book.asks()})
        self.got.append([answer(read, book) for read in READS.values()] + [book.bids(2), book.asks(2)])
        self.want.append([answer(read, snap) for read in READS.values()] + [snap.bids()[:2], snap.asks()[:2]])
        if self.kept is None:
            self.kept = (book.arrays(), book.bids(), book.asks())
        if self.stop_at is not None and len(self.got) >= self.stop_at:
            self.stop()


def check_reader(s):
    assert s.types == {_zorvane._Book}
    assert s.got and s.got == s.want
    (bid_px, bid_sz, ask_px, ask_sz), bids, asks = s.kept
    assert list(zip(bid_px.tolist(), bid_sz.tolist())) == bids and list(zip(ask_px.tolist(), ask_sz.tolist())) == asks


@pytest.mark.parametrize("native", PATHS.values(), ids=list(PATHS))
def test_a_backtest_hands_the_same_book_and_reads_on_both_roads(native, monkeypatch):
    from zorvane.backtest import _settings

    monkeypatch.setattr(_settings, "NATIVE_STEPS", native)
    s = Reader()
    z.backtest(s, stream(n=150), seed=3).engine.close()
    check_reader(s)


class LiveReader(LiveSeer, Reader):
    def __init__(self, ws, stop_at):
        Reader.__init__(self)
        LiveSeer.__init__(self, None, ws, stop_at)

    def on_book(self, market_id, book):
        Reader.on_book(self, market_id, book)
        LiveSeer.on_book(self, market_id, book)


def test_a_live_run_hands_the_same_book_and_reads(stream_feed):
    from test_book_handoff import LIVE_BOOKS

    ws, engine = stream_feed
    ws.script([("expect",), ("gate",)] + [("send", book_message(b, a)) for b, a in LIVE_BOOKS] + [("hold",)])
    engine.start_feed("pm", "polymarket_book", TOKEN)
    s = LiveReader(ws, len(LIVE_BOOKS))
    z.run_live(s, engine, feeds={"pm": TOKEN}, duration=15)
    check_reader(s)
    assert [(b[2], b[3]) for b in s.books] == [([(float(p), float(q)) for p, q in bids], [(float(p), float(q)) for p, q in asks])
                                               for bids, asks in LIVE_BOOKS]


def test_a_book_builders_row_makes_the_book_and_bad_rows_are_refused():
    row = np.array([[0.48, 10.0, np.nan, np.nan, 0.47, 2.0]])[0]  # a NaN price: no level there
    book = BOOK_VIEW(1.0, "m", row, [])
    assert book.bids() == [(0.48, 10.0), (0.47, 2.0)] and book.asks() == [] and book.source == "m"
    for args, error, text in [((1.0, "m", [0.5], []), ValueError, "bids must hold (price, size) pairs, got 1"),
                              ((1.0, 7, [], []), TypeError, "source must be a str, not int"),
                              ((1.0, "m", [], "x"), TypeError, "asks")]:
        with pytest.raises(error, match=re.escape(text)):
            BOOK_VIEW(*args)
