"""zorvane.Strategy run by zorvane.backtest (recorded rows on the book
simulator) and zorvane.run_live (the engine's feeds, against the loopback
Polymarket fakes): the callbacks, the timers, the clean end and determinism."""
import json
import logging
import math
import os
import re
import signal
import sqlite3
import threading
import time

import numpy as np
import pytest

import zorvane as z
from fakes.kit import hub
from fakes.ws_stream import CustomFeature, WsFake
from helpers import until

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

hub()  # owns ZORVANE_ENDPOINTS before any client reads it

T0 = 1_767_225_600.0  # 2026-01-01 00:00 UTC
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
COLUMNS = ["ts", "market", "kind", "side", "price", "size", "aggressor", "seq"]


def stream(markets=("a", "b"), n=600, seed=5, t0=T0, days=1):
    """Snapshots now and then, deltas between, prints at the touch: rows in the documented shape."""
    rng = np.random.default_rng(seed)
    rows, seq = [], 0
    for m in markets:
        t, mid, book = t0, 0.5, None
        for i in range(n):
            t += rng.exponential(days * 86400.0 / n)
            seq += 1
            if book is None or i % 50 == 0:
                mid = min(0.8, max(0.2, mid + rng.choice([-0.01, 0.0, 0.01])))
                book = {0: {round(mid - 0.01 * k, 2): float(rng.integers(5, 40)) for k in range(1, 4)},
                        1: {round(mid + 0.01 * k, 2): float(rng.integers(5, 40)) for k in range(1, 4)}}
                rows += [(t, m, "snapshot", "bid" if s == 0 else "ask", p, q, "", seq)
                         for s in (0, 1) for p, q in book[s].items()]
            elif rng.random() < 0.35:
                s = int(rng.integers(0, 2))
                best = max(book[s]) if s == 0 else min(book[s])
                aggr = ["sell", "buy", ""][int(rng.integers(0, 3))] if s == 0 else "buy"
                rows.append((t, m, "trade", "", best, float(rng.integers(1, 8)), aggr, seq))
            else:
                s = int(rng.integers(0, 2))
                p = float(rng.choice(list(book[s])))
                q = max(0.0, book[s][p] + float(rng.choice([-6.0, -3.0, 3.0, 6.0])))
                book[s][p] = q
                rows.append((t, m, "delta", "bid" if s == 0 else "ask", p, q, "", seq))
    return pd.DataFrame(rows, columns=COLUMNS).sort_values("ts", kind="stable").reset_index(drop=True)


class Quoter(z.Strategy):
    """Fills and timers only: quotes two lots at fixed prices every 10 minutes."""

    def __init__(self, markets=("a", "b"), interval=600.0):
        self.markets, self.interval = markets, interval
        self.timer_times, self.fills_seen = [], []

    def on_start(self):
        self.set_timer("quote", self.interval)

    def on_timer(self, name):
        self.timer_times.append(self.now)
        for i, m in enumerate(self.markets):
            self.engine.cancel_market(m)
            held = sum(p.size for p in self.engine.positions_for_market(m))
            try:
                self.engine.submit_order(z.OrderRequest(m, z.Side.Yes, BUY, 2.0, 0.49 - 0.01 * i, post_only=True))
                if held >= 2:
                    self.engine.submit_order(z.OrderRequest(m, z.Side.Yes, SELL, 2.0, 0.52, post_only=True))
            except (ValueError, RuntimeError):
                pass

    def on_fill(self, fill):
        self.fills_seen.append((self.now, fill.order_id, fill.size))


class WatchingQuoter(Quoter):
    """The same strategy, made to see every book and print (one event at a time)."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.seen = []

    def on_book(self, market_id, book):
        self.seen.append(("book", self.now, market_id, book.timestamp, book.bids(), book.asks()))

    def on_timer(self, name):
        super().on_timer(name)
        self.seen.append(("timer", self.now))

    def on_trade(self, market_id, trade):
        self.seen.append(("trade", self.now, market_id, trade.timestamp, trade.price, trade.size, trade.aggressor))


def fill_rows(result):
    # fill ids carry a per-engine prefix (unique across journals): everything else must repeat
    return [(f.order_id, f.market_id, f.order_side, f.size, f.price, f.is_maker, f.timestamp, f.fee)
            for f in result.fills]


SETTINGS = {
    "deterministic": {},
    "queue, latency": dict(fill_model="queue", fill_lambda=2.0, entry_latency=3.0, cancel_latency=1.0),
    "probabilistic": dict(fill_model="probabilistic"),
}


@pytest.mark.parametrize("settings", SETTINGS.values(), ids=list(SETTINGS))
def test_batch_and_event_paths_agree_and_repeat(settings):
    data = stream()
    runs = [z.backtest(cls(), data, seed=3, **settings) for cls in (Quoter, WatchingQuoter, Quoter)]
    native, one_by_one, again = runs
    assert len(native.fills) > 5
    assert fill_rows(native) == fill_rows(one_by_one) == fill_rows(again)
    assert native.strategy.timer_times == one_by_one.strategy.timer_times
    assert native.strategy.fills_seen == one_by_one.strategy.fills_seen
    assert native.equity().equals(one_by_one.equity())
    assert [(p.market_id, p.size, p.realized_pnl) for p in native.positions] == \
        [(p.market_id, p.size, p.realized_pnl) for p in one_by_one.positions]
    assert native.events == one_by_one.events
    # P&L per market is the engine's own accounting
    per = native.pnl_by_market().set_index("market_id")
    assert per["total"].sum() == pytest.approx(native.total_pnl())
    assert per["fills"].sum() == len(native.fills)
    for r in runs:
        r.engine.close()


def test_callbacks_see_every_event_in_order_with_timers_between():
    data = stream(n=300)
    s = WatchingQuoter(interval=600.0)
    result = z.backtest(s, data, seed=1)
    books = [e for e in s.seen if e[0] == "book"]
    # one on_book per book message (a snapshot's levels are one message); a trade message is an event too
    assert len(books) == data[data.kind != "trade"].seq.nunique()
    assert result.events == data.seq.nunique()
    # a timer due at T runs after every event up to T and before any later one, once per due time
    times = [e[1] for e in s.seen]
    assert times == sorted(times)
    first, last = books[0][1], books[-1][1]
    expected = [k * 600.0 for k in range(int(first // 600) + 1, int(last // 600) + 1)]
    assert s.timer_times == expected
    kinds = [e[0] for e in s.seen]
    for i, e in enumerate(s.seen):
        if e[0] == "timer":
            assert "timer" in kinds[:i] or all(x[1] <= e[1] for x in s.seen[:i])
            assert all(x[1] > e[1] for x in s.seen[i + 1:] if x[0] != "timer")
    # every print reaches on_trade at its own time, in the recording's order, with its side
    trades = [e for e in s.seen if e[0] == "trade"]
    assert len(trades) == (data.kind == "trade").sum()
    assert all(e[6] in (BUY, SELL) for e in trades)
    assert all(e[1] == e[3] for e in trades)
    stamps = [e[3] for e in s.seen if e[0] != "timer"]
    assert stamps == data.drop_duplicates("seq").ts.tolist()
    result.engine.close()


class Retimer(z.Strategy):
    """Sets a timer and cancels another from on_book, mid-run."""

    def __init__(self):
        self.books, self.fired, self.set_at, self.cancelled_at = 0, [], None, None

    def on_start(self):
        self.set_timer("a", 3600.0)

    def on_book(self, market_id, book):
        self.books += 1
        self.fired.append(("book", self.now))
        if self.books == 50:
            self.set_at = self.now
            self.set_timer("b", 50.0, start=self.now + 1.0)
        if self.books == 400:
            self.cancelled_at = self.now
            self.cancel_timer("a")

    def on_timer(self, name):
        self.fired.append((name, self.now))


def test_timers_set_and_cancelled_during_a_run_fire_from_then_on():
    data = stream(n=600)
    s = Retimer()
    result = z.backtest(s, data, seed=1)
    first, last = data.ts.min(), data.ts.max()
    a = [k * 3600.0 for k in range(int(first // 3600) + 1, int(s.cancelled_at // 3600) + 1)]
    b = [s.set_at + 1.0 + 50.0 * j for j in range(int((last - s.set_at - 1.0) // 50.0) + 1)]
    assert [t for n, t in s.fired if n == "a"] == a
    assert [t for n, t in s.fired if n == "b"] == pytest.approx(b)
    # each after every event up to its time and before any later one
    assert [t for _, t in s.fired] == sorted(t for _, t in s.fired)
    result.engine.close()


def test_books_are_rebuilt_from_snapshots_and_deltas():
    rows = [
        (1.0, "m", "delta", "bid", 0.40, 9.0, "", 1),      # before any snapshot: no book to apply it to
        (1.5, "m", "trade", "", 0.41, 3.0, "buy", 2),      # no book yet, but it traded: given
        (2.0, "m", "snapshot", "bid", 0.40, 10.0, "", 3),
        (2.0, "m", "snapshot", "bid", 0.39, 5.0, "", 3),
        (2.0, "m", "snapshot", "ask", 0.45, 7.0, "", 3),
        (3.0, "m", "delta", "bid", 0.40, 0.0, "", 4),      # size 0 removes the level
        (3.0, "m", "delta", "ask", 0.44, 2.0, "", 4),
        (4.0, "m", "trade", "", 0.44, 1.0, "", 5),         # no aggressor: at/above the mid, a buy
        (4.2, "m", "trade", "", 0.39, 1.0, "", 6),         # below it, a sell
        (4.5, "m", "delta", "ask", 0.44, 1.0, "", 7),
        (9.0, "m", "snapshot", "ask", 0.50, 1.0, "", 8),   # a snapshot replaces the whole book
    ]
    s = WatchingQuoter(markets=("m",))
    z.backtest(s, pd.DataFrame(rows, columns=COLUMNS)).engine.close()
    assert [e[1:] for e in s.seen if e[0] != "timer"] == [
        (1.5, "m", 1.5, 0.41, 3.0, BUY),
        (2.0, "m", 2.0, [(0.40, 10.0), (0.39, 5.0)], [(0.45, 7.0)]),
        (3.0, "m", 3.0, [(0.39, 5.0)], [(0.44, 2.0), (0.45, 7.0)]),
        (4.0, "m", 4.0, 0.44, 1.0, BUY),
        (4.2, "m", 4.2, 0.39, 1.0, SELL),
        (4.5, "m", 4.5, [(0.39, 5.0)], [(0.44, 1.0), (0.45, 7.0)]),
        (9.0, "m", 9.0, [], [(0.50, 1.0)]),
    ]
    # rows before start build the book without being replayed; end is excluded
    s = WatchingQuoter(markets=("m",))
    z.backtest(s, pd.DataFrame(rows, columns=COLUMNS), start=3.0, end=9.0).engine.close()
    assert [e[1] for e in s.seen if e[0] == "book"] == [3.0, 4.5]
    assert s.seen[0][0] == "book" and s.seen[0][4:] == ([(0.39, 5.0)], [(0.44, 2.0), (0.45, 7.0)])


# A market's rows: prints before its first book, between books and after its last.
PRINT_ROWS = [
    (1.0, "m", "trade", "", 0.41, 2.0, "", 1),         # no book yet: no mid to tell its side by
    (1.5, "m", "trade", "", 0.42, 1.0, "buy", 2),
    (2.0, "m", "snapshot", "bid", 0.40, 10.0, "", 3),
    (2.0, "m", "snapshot", "ask", 0.45, 7.0, "", 3),
    (3.0, "m", "trade", "", 0.40, 4.0, "sell", 4),     # between books
    (5.0, "m", "delta", "ask", 0.44, 2.0, "", 5),      # the last book message
    (7.5, "m", "trade", "", 0.40, 20.0, "sell", 6),    # after it: clears the bid's queue
    (8.25, "m", "trade", "", 0.44, 1.0, "", 7),        # unknown side, at/above the mid: a buy
]


class PrintBidder(z.Strategy):
    """Bids one lot at 0.40 on the first print it sees at or after the first book."""

    def __init__(self):
        self.seen, self.placed = [], False

    def on_trade(self, market_id, trade):
        self.seen.append(("trade", self.now, trade.timestamp, trade.price, trade.size, trade.aggressor))
        if not self.placed and self.now >= 2.0:
            self.engine.submit_order(z.OrderRequest(market_id, z.Side.Yes, BUY, 1.0, 0.40, post_only=True))
            self.placed = True

    def on_book(self, market_id, book):
        self.seen.append(("book", self.now, book.timestamp))

    def on_fill(self, fill):
        self.seen.append(("fill", self.now, fill.timestamp, fill.price, fill.size))


class TimerBidder(z.Strategy):
    """The same bid from a timer, reacting to nothing else but its fill: the native batch path."""

    def __init__(self):
        self.seen = []

    def on_start(self):
        self.set_timer("bid", 3.0)

    def on_timer(self, name):
        if not self.engine.open_orders() and not self.seen:
            self.engine.submit_order(z.OrderRequest("m", z.Side.Yes, BUY, 1.0, 0.40, post_only=True))

    def on_fill(self, fill):
        self.seen.append(("fill", self.now, fill.timestamp, fill.price, fill.size))


def test_each_print_reaches_on_trade_and_the_simulator_at_its_own_time():
    data = pd.DataFrame(PRINT_ROWS, columns=COLUMNS)
    s = PrintBidder()
    z.backtest(s, data).engine.close()
    assert s.seen == [
        ("trade", 1.0, 1.0, 0.41, 2.0, None),   # before the first book: given, its side unknown
        ("trade", 1.5, 1.5, 0.42, 1.0, BUY),
        ("book", 2.0, 2.0),
        ("trade", 3.0, 3.0, 0.40, 4.0, SELL),   # at its own time, not the next book's (the bid goes in)
        ("book", 5.0, 5.0),
        # after the last book: the simulator gets it at its time too, and the 10 ahead of the bid traded
        ("fill", 7.5, 7.5, 0.40, 1.0),
        ("trade", 7.5, 7.5, 0.40, 20.0, SELL),
        ("trade", 8.25, 8.25, 0.44, 1.0, BUY),
    ]
    # the batch path (fills and timers only) fills the same bid at the same print
    t = TimerBidder()
    z.backtest(t, data).engine.close()
    assert t.seen == [("fill", 7.5, 7.5, 0.40, 1.0)]


def write_recorded(root, data, shuffled=(), row_group_size=50):
    """The rows as the recorder lays them out: book_updates and trades, by day and market (the
    files of the markets in `shuffled` with their rows out of time order)."""
    data = data.assign(day=pd.to_datetime(data.ts, unit="s", utc=True).dt.strftime("%Y-%m-%d"))
    for (day, market), part in data.groupby(["day", "market"]):
        if market in shuffled:
            part = part.sample(frac=1.0, random_state=7)
        d = f"date={day}/market=polymarket%3A{market}"
        books, trades = part[part.kind != "trade"], part[part.kind == "trade"]
        for table, rows, cols in (
            ("book_updates", books, dict(kind=books.kind, side=books.side)),
            ("trades", trades, dict(trade_id=trades.seq.astype(str), aggressor=trades.aggressor)),
        ):
            out = root / table / d
            out.mkdir(parents=True, exist_ok=True)
            t = pa.table(dict(id=np.arange(1, len(rows) + 1), seq=rows.seq, market_id=rows.market,
                              exchange=["polymarket"] * len(rows), **cols, price=rows.price, size=rows["size"],
                              timestamp=rows.ts - 0.01, recorded_at=rows.ts, source_id=["rec-x"] * len(rows)))
            pq.write_table(t, out / "part-rec-x-1-9.parquet", row_group_size=row_group_size)


def test_a_recorded_dataset_replays_as_its_rows_and_opens_only_its_partitions(tmp_path):
    data = stream(n=800, days=3)
    write_recorded(tmp_path, data)
    # another market's files and another day's are never opened: make them unreadable
    for path in (tmp_path / "book_updates").glob("date=*/market=polymarket%3Ab/*.parquet"):
        path.write_bytes(b"not parquet")
    last_day = sorted((tmp_path / "trades").glob("date=*"))[-1]
    for path in last_day.glob("market=*/*.parquet"):
        path.write_bytes(b"not parquet")
    start, end = T0 + 3600.0, T0 + 2 * 86400.0
    from_path = z.backtest(WatchingQuoter(markets=("a",)), tmp_path, markets=["a"], start=start, end=end, seed=2)
    # the dataset names its venue (its partitions): the frame's run is told it, for the same rules and fees
    frame = z.backtest(WatchingQuoter(markets=("a",)), data, markets=["a"], start=start, end=end, seed=2,
                       venue="polymarket")
    assert from_path.events == frame.events > 100
    assert from_path.strategy.seen == frame.strategy.seen
    assert fill_rows(from_path) == fill_rows(frame) and len(frame.fills) > 0
    with pytest.raises(Exception):
        z.backtest(Quoter(), tmp_path, markets=["b"])  # the spoiled files are read when asked for
    for r in (from_path, frame):
        r.engine.close()


@pytest.mark.parametrize("row_group_size", [7, 1000])
def test_interleaved_markets_from_files_out_of_order_replay_as_their_rows(tmp_path, row_group_size):
    """Markets interleaved in time across files (one written out of time order, in row groups
    that end inside messages) merge into one time order: both paths give the fills of the rows."""
    markets = ("a", "b", "c")
    data = stream(markets=markets, n=500, days=2, seed=8)  # a stream that fills in every market
    write_recorded(tmp_path, data, shuffled=("b",), row_group_size=row_group_size)
    # the frame's run is told the venue the dataset's partitions name, for the same rules and fees
    runs = [z.backtest(cls(markets=markets), src, seed=4, fill_model="queue", venue="polymarket")
            for cls, src in ((Quoter, tmp_path), (WatchingQuoter, tmp_path), (Quoter, data))]
    from_path, watched, frame = runs
    assert len(frame.fills) > 5 and {f.market_id for f in frame.fills} == set(markets)
    assert fill_rows(from_path) == fill_rows(watched) == fill_rows(frame)
    assert from_path.strategy.fills_seen == watched.strategy.fills_seen == frame.strategy.fills_seen
    assert from_path.strategy.timer_times == frame.strategy.timer_times
    assert from_path.events == watched.events == frame.events
    books = [e for e in watched.strategy.seen if e[0] == "book"]
    assert [e[1] for e in books] == sorted(e[1] for e in books)
    for r in runs:
        r.engine.close()


def test_a_dataset_is_read_a_row_group_at_a_time_unless_its_row_groups_overlap(tmp_path, monkeypatch):
    from zorvane.backtest.feed import _Feed

    data = stream(markets=("a", "b"), n=400, seed=8, days=0.5)  # all in one day: a file a market and table
    write_recorded(tmp_path, data, shuffled=("b",), row_group_size=40)
    parts = []
    add = _Feed.add

    def counted_add(self, part, sid, *rest):
        parts.append((sid, len(part[0])))
        add(self, part, sid, *rest)

    monkeypatch.setattr(_Feed, "add", counted_add)
    result = z.backtest(Quoter(), tmp_path, seed=1)
    books_a = len(data[(data.market == "a") & (data.kind != "trade")])
    books_b = len(data[(data.market == "b") & (data.kind != "trade")])
    sizes = {}
    for sid, n in parts:
        sizes.setdefault(sid, []).append(n)
    # a's files in time order: row groups one by one; b's shuffled book file: whole
    assert sizes[0] == [40] * (books_a // 40) + ([books_a % 40] if books_a % 40 else [])
    assert sizes[1] == [books_b]
    assert result.events == len(data.seq.unique())  # every book and trade message
    result.engine.close()


class Failing(Quoter):
    def __init__(self, where):
        super().__init__()
        self.where = where
        self.stopped = False

    def on_fill(self, fill):
        if self.where == "on_fill":
            raise KeyError("boom in on_fill")

    def on_timer(self, name):
        super().on_timer(name)
        if self.where == "on_timer" and len(self.timer_times) == 3:
            raise ZeroDivisionError("boom in on_timer")

    def on_stop(self):
        self.stopped = True


class FailingOnBook(Failing):
    def on_book(self, market_id, book):
        if self.where == "on_book" and len(self.timer_times) >= 2:
            raise ValueError("boom in on_book")


@pytest.mark.parametrize("cls,where,error", [(Failing, "on_fill", KeyError), (Failing, "on_timer", ZeroDivisionError),
                                             (FailingOnBook, "on_book", ValueError),
                                             (FailingOnBook, "on_fill", KeyError)])
def test_a_failing_callback_ends_the_run_cleanly_and_raises(tmp_path, caplog, cls, where, error):
    db = str(tmp_path / "journal.db")
    s = cls(where)
    with caplog.at_level(logging.ERROR, logger="zorvane.strategy"):
        with pytest.raises(error, match="boom"):
            z.backtest(s, stream(), seed=1, db_path=db)
    (record,) = [r for r in caplog.records if r.name == "zorvane.strategy"]
    assert f"strategy {cls.__name__}: {where}(" in record.getMessage() and "market" in record.getMessage()
    assert record.exc_info is not None
    assert s.engine.open_orders() == [] and not s.stopped
    with sqlite3.connect(db) as con:
        (name, ended), = con.execute("SELECT strategy_name, ended_at FROM strategy_runs").fetchall()
    assert name == cls.__name__ and ended is not None
    s.engine.close()


def test_stop_ends_the_run_with_on_stop_and_a_journal(tmp_path):
    class StopAfterThree(Failing):
        def on_timer(self, name):
            Quoter.on_timer(self, name)
            if len(self.timer_times) == 3:
                self.stop()

    db = str(tmp_path / "j.db")
    s = StopAfterThree("nowhere")
    result = z.backtest(s, stream(), seed=1, db_path=db)
    assert s.stopped and len(s.timer_times) == 3 and s.engine.open_orders() == []
    assert result.events < 1000 and result.journal == db
    rep = result.report()
    assert len(rep.fills_of(result.run_id)) == len(result.fills)
    result.engine.close()


@pytest.mark.parametrize("commit_every", [None, 1, 1000])
def test_a_journalled_backtest_returns_with_its_journal_complete(tmp_path, commit_every):
    """Read while the engine is still up, the journal holds every fill and the last marks: its
    report says what the engine says, in either commit mode (the backtest's default groups)."""
    db = str(tmp_path / "j.db")
    settings = {} if commit_every is None else {"journal_commit_every": commit_every}
    result = z.backtest(Quoter(), stream(n=1500), seed=3, db_path=db, **settings)
    assert len(result.fills) >= 20 and result.status.total_unrealized_pnl != 0.0
    summary = result.report().summary(result.run_id)
    assert summary["fills"] == len(result.fills)
    assert summary["total_pnl"] == pytest.approx(result.total_pnl(), abs=1e-9)
    assert summary["unrealized_pnl"] == pytest.approx(result.status.total_unrealized_pnl, abs=1e-9)
    result.engine.close()


class RestingBids(z.Strategy):
    """No timer: three bids placed at the start, each placed again when it fills (a few times)."""

    def on_start(self):
        self.left = 12
        for price in (0.49, 0.48, 0.47):
            self.bid(price)

    def bid(self, price):
        self.engine.submit_order(z.OrderRequest("a", z.Side.Yes, BUY, 2.0, price, post_only=True))

    def on_fill(self, fill):
        if self.left > 0:
            self.left -= 1
            try:
                self.bid(fill.price)
            except (ValueError, RuntimeError):  # crossing the book now: wait for the next fill
                pass


def test_equity_has_a_row_per_event_with_fills_and_one_at_the_end():
    result = z.backtest(RestingBids(), stream(markets=("a",), n=1500), seed=1)
    events_with_fills = sorted({f.timestamp for f in result.fills})
    eq = result.equity()
    assert len(events_with_fills) > 1 and len(eq) == len(events_with_fills) + 1
    assert eq["timestamp"].tolist()[:-1] == events_with_fills
    assert eq["total"].iloc[-1] == pytest.approx(result.total_pnl())
    result.engine.close()


def test_a_market_is_chosen_by_its_id_or_by_its_partition_name(tmp_path):
    data = stream(n=300)
    write_recorded(tmp_path, data)
    runs = [z.backtest(Quoter(markets=("a",)), tmp_path, markets=[m], seed=2) for m in ("a", "polymarket:a")]
    assert runs[0].events == runs[1].events > 100 and fill_rows(runs[0]) == fill_rows(runs[1])
    for r in runs:
        r.engine.close()


LAST = object()  # a second after the last row, on its day
EMPTY = [
    ("dataset", dict(markets=["nope", "a", "polymarket:zz"]),
     r"^no market 'nope', 'polymarket:zz' in .* \(its markets: 'a', 'b'\)$"),
    ("frame", dict(markets=["nope"]), r"^no market 'nope' in the data \(its markets: 'a', 'b'\)$"),
    ("dataset", dict(start=T0 + 5 * 86400.0),
     r"^no data in the time range: .* holds rows from 2026-01-01 to 2026-01-0[12] \(UTC days\)$"),
    ("dataset", dict(markets=["a", "b"], start=LAST),
     r"^no data in the time range from 2026-01-0[12]T\S+ to the end: the data holds rows from "
     r"2026-01-01 to 2026-01-0[12] \(UTC days\) of the chosen markets$"),
    ("frame", dict(start=LAST), r"^no data in the time range from 2026-01-0[12]T\S+ to the end: the data "
                                r"holds rows from 2026-01-01T\S+ to 2026-01-0[12]T\S+$"),
    ("frame", dict(end=T0 - 60.0), r"^no data in the time range from the start to 2025-12-31T23:59:00\+00:00"),
]


@pytest.mark.parametrize("source,kw,text", EMPTY)
def test_a_selection_without_data_is_an_error_and_leaves_no_journal(tmp_path, source, kw, text):
    data = stream(n=300)
    write_recorded(tmp_path / "ds", data)
    db = tmp_path / "j.db"
    s = Quoter()
    kw = {k: (float(data.ts.max()) + 1.0 if v is LAST else v) for k, v in kw.items()}
    with pytest.raises(ValueError, match=text):
        z.backtest(s, tmp_path / "ds" if source == "dataset" else data, db_path=str(db), **kw)
    assert not db.exists() and s.engine is None


REFUSALS = [
    (dict(strategy=object()), TypeError, "zorvane.Strategy"),
    (dict(data=42), TypeError, "dataset path, a pandas DataFrame or a dict"),
    (dict(data={"ts": [1.0], "market": ["m"], "kind": ["book?"], "price": [0.5], "size": [1.0]}), ValueError,
     "unknown kind"),
    (dict(data={"ts": [1.0], "market": ["m"], "price": [0.5], "size": [1.0]}), ValueError, "no 'kind' column"),
    (dict(data={"ts": [math.nan], "market": ["m"], "kind": ["trade"], "price": [0.5], "size": [1.0]}), ValueError,
     "no time"),
    (dict(markets="a"), TypeError, "list of market ids"),
    (dict(start=10.0, end=5.0), ValueError, "must be after start"),
    (dict(start="yesterday"), ValueError, "not an ISO date"),
    (dict(seed=-1), ValueError, "seed must be"),
    (dict(exchange_type="paper"), ValueError, "book_sim"),
    (dict(data="{tmp}/missing"), FileNotFoundError, "no dataset"),
]


@pytest.mark.parametrize("kw,error,text", REFUSALS)
def test_backtest_refuses_bad_arguments(kw, error, text, tmp_path):
    args = dict(strategy=Quoter(), data=stream(n=20))
    args.update(kw)
    if isinstance(args["data"], str):  # a path under the test's own directory
        args["data"] = args["data"].format(tmp=tmp_path)
    with pytest.raises(error, match=text):
        z.backtest(args.pop("strategy"), args.pop("data"), **args)


@pytest.mark.parametrize("interval", [0, -1.0, math.inf, math.nan, "5"])
def test_timer_interval_must_be_positive_seconds(interval):
    with pytest.raises(ValueError, match="timer interval"):
        z.Strategy().set_timer("t", interval)


# --- live, against the loopback fakes ---------------------------------------------------------

API_KEY, SECRET, PASSPHRASE = "8d3c3a8f-api-key", "c2VjcmV0LXNlY3JldC1zZWNyZXQ=", "pass-phrase-9f1b"
KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"


@pytest.fixture
def live(tmp_path):
    """The Polymarket fake CLOB, a WebSocket book stream sending one book, and an engine on both."""
    yield from live_run(tmp_path, [])


#: The stream's word that TOKEN's market resolved YES (an optional event: sent
#: only to a subscription that asked for those).
RESOLVED = CustomFeature(json.dumps({"event_type": "market_resolved", "winning_asset_id": TOKEN, "assets_ids": [TOKEN],
                       "winning_outcome": "Yes", "timestamp": "1767225600000"}))


@pytest.fixture
def live_resolving(tmp_path):
    """As `live`, the stream then saying the market resolved once its gate opens; also yields the stream."""
    ws = WsFake()
    yield from live_run(tmp_path, [("gate",), ("send", RESOLVED)], ws)


def live_run(tmp_path, then, ws=None):
    pm = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"],
                     api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE)
    pm.reset(api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE, version=2)
    told_ws = ws
    ws = ws or WsFake()
    previous = os.environ["ZORVANE_ENDPOINTS"]
    os.environ["ZORVANE_ENDPOINTS"] = previous + f",polymarket_ws={ws.url}"
    book = {"asset_id": TOKEN, "bids": [["0.48", "100"]], "asks": [["0.52", "80"]]}
    ws.script([("expect",), ("send", json.dumps(book)), *then, ("hold",)])
    db = str(tmp_path / "live.db")
    engine = z.Engine(exchange_type="polymarket", clob_url=pm.url, exchange_key=API_KEY, exchange_secret=SECRET,
                      exchange_passphrase=PASSPHRASE, private_key=KEY, db_path=db)
    engine.start_feed("pm", "polymarket_book", TOKEN)
    # Subscribed before the run attaches its tap, as a feed the caller started earlier is.
    until(lambda: any(c["received"] for c in ws.log()), "the feed's subscription")
    try:
        yield (pm, engine, db) if told_ws is None else (pm, engine, db, ws)
    finally:
        engine.stop_feeds()
        engine.close()
        os.environ["ZORVANE_ENDPOINTS"] = previous
        ws.stop()


def posted_bid(pm, engine, timeout=15.0):
    """The id of the strategy's first order once the venue holds it (the
    engine counts an order open from before its POST lands)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for o in engine.open_orders():
            if pm.call("order_state", o.id) is not None:
                return o.id
        time.sleep(0.05)
    raise AssertionError("no order reached the venue")


class LiveQuoter(WatchingQuoter):
    def on_timer(self, name):
        self.timer_times.append(self.now)
        if self.seen and not self.engine.open_orders():
            bid = self.seen[-1][4][0][0]
            self.engine.submit_order(z.OrderRequest(TOKEN, z.Side.Yes, BUY, 5.0, bid, token_id=TOKEN))

    def on_fill(self, fill):
        super().on_fill(fill)
        self.stop()


def test_the_same_class_runs_live_and_stops_cleanly(live):
    pm, engine, db = live
    s = LiveQuoter(markets=(TOKEN,), interval=0.2)

    def market_fills_our_bid():
        pm.call("fill", posted_bid(pm, engine), 2.0, maker=True)

    filler = threading.Thread(target=market_fills_our_bid, daemon=True)
    filler.start()
    result = z.run_live(s, engine, feeds={"pm": TOKEN}, duration=20, fill_interval=0.2)
    filler.join(5)
    books = [e for e in s.seen if e[0] == "book"]
    assert books and books[0][2:] == (TOKEN, books[0][3], [(0.48, 100.0)], [(0.52, 80.0)])
    assert [f.size for f in result.fills] == [2.0] and s.fills_seen[0][1] == result.fills[0].order_id
    assert len(s.timer_times) >= 1 and not result.interrupted
    # stopped by the strategy: the rest of the bid cancelled at the venue, the run ended in the journal
    assert engine.open_orders() == [] and pm.requests("DELETE", "/cancel-all")
    with sqlite3.connect(db) as con:
        (name, ended), = con.execute("SELECT strategy_name, ended_at FROM strategy_runs").fetchall()
    assert name == "LiveQuoter" and ended is not None
    assert result.report(db).fills_of(result.run_id).shape[0] == 1


def test_ctrl_c_ends_a_live_run_cleanly(live):
    pm, engine, db = live
    s = LiveQuoter(markets=(TOKEN,), interval=0.2)
    stopped = []
    s.on_stop = lambda: stopped.append(True)

    def interrupt():
        posted_bid(pm, engine)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    result = z.run_live(s, engine, feeds={"pm": TOKEN}, duration=20)
    assert result.interrupted and stopped == [True]
    assert engine.open_orders() == [] and pm.requests("DELETE", "/cancel-all")
    with sqlite3.connect(db) as con:
        assert con.execute("SELECT ended_at FROM strategy_runs").fetchone()[0] is not None


class Holder(z.Strategy):
    """Starts holding 25 Yes bought at 0.40 and watches its feeds."""

    def __init__(self):
        self.told = []

    def on_start(self):
        self.engine.process_fill(z.Fill("held-1", "outside", TOKEN, z.Side.Yes, BUY, 0.40, 25.0))

    def on_feed_status(self, feed, status):
        self.told.append((feed, status))
        if status == "resumed" and (feed, "reconnected") in self.told:
            self.stop()


BOOK = {"asset_id": TOKEN, "bids": [["0.48", "100"]], "asks": [["0.52", "80"]]}


@pytest.fixture
def stream_feed():
    """A paper engine on a WebSocket book stream whose scripts the test gives."""
    ws = WsFake()
    previous = os.environ["ZORVANE_ENDPOINTS"]
    os.environ["ZORVANE_ENDPOINTS"] = previous + f",polymarket_ws={ws.url}"
    engine = z.Engine(paper_fee_rate=0.0)
    try:
        yield ws, engine
    finally:
        engine.stop_feeds()
        engine.close()
        os.environ["ZORVANE_ENDPOINTS"] = previous
        ws.stop()


def test_a_live_run_marks_positions_at_the_mid_as_a_backtest_does(stream_feed):
    ws, engine = stream_feed
    ws.script([("expect",), ("send", json.dumps(BOOK)), ("hold",)])
    engine.start_feed("pm", "polymarket_book", TOKEN)
    deadline = time.monotonic() + 15
    while engine.orderbook_snapshot("pm") is None and time.monotonic() < deadline:
        time.sleep(0.02)  # the run starts from the book: its first on_book, before the fill
    live = z.run_live(Holder(), engine, feeds={"pm": TOKEN}, duration=1.5, fill_interval=0.2)
    rows = {"ts": [T0, T0], "market": [TOKEN] * 2, "kind": ["snapshot"] * 2, "side": ["bid", "ask"],
            "price": [0.48, 0.52], "size": [100.0, 80.0]}
    replayed = z.backtest(Holder(), rows, paper_fee_rate=0.0)
    for result in (live, replayed):  # 25 held at 0.40, marked at the book's mid 0.50
        assert result.status.total_unrealized_pnl == pytest.approx(2.5)
        assert result.equity()["unrealized"].iloc[-1] == pytest.approx(2.5)
    # the live run saw its fill: a row of equity for it, marked at the mid already
    assert [f.fill_id for f in live.fills] == ["held-1"] and len(live.equity()) == 2
    assert live.equity()["unrealized"].tolist() == pytest.approx([2.5, 2.5])
    replayed.engine.close()


def test_run_live_tells_the_strategy_when_a_feed_goes_silent_and_reconnects(stream_feed):
    ws, engine = stream_feed
    book = json.dumps(BOOK)
    ws.script([("expect",), ("send", book), ("gate",), ("close",)], [("expect",), ("send", book), ("hold",)])
    engine.start_feed("pm", "polymarket_book", TOKEN)
    s = Holder()

    def drop_the_connection_once_silent():
        deadline = time.monotonic() + 15
        while ("pm", "silent") not in s.told and time.monotonic() < deadline:
            time.sleep(0.02)
        ws.open_gate()

    threading.Thread(target=drop_the_connection_once_silent, daemon=True).start()
    result = z.run_live(s, engine, feeds={"pm": TOKEN}, duration=20, silent_after=0.5)
    expected = [("pm", "silent"), ("pm", "disconnected"), ("pm", "reconnected"), ("pm", "resumed")]
    assert s.told == expected, s.told
    assert [e[1:] for e in result.feed_events] == expected
    assert result.feed_event_counts() == {"pm": {"silent": 1, "disconnected": 1, "reconnected": 1, "resumed": 1}}
    assert len(ws.log()) == 2


def test_a_collected_dataset_replays_its_polled_books_and_trades(tmp_path, capsys):
    """The collector's tables: whole books as JSON text, trades at their venue time."""
    part = "date=2026-01-01/market=polymarket%3Am"
    books = pa.table(dict(id=[1, 2], market_id=["m", "m"], exchange=["polymarket"] * 2,
                          bids_json=["[[0.4,10.0],[0.39,5.0]]", "[]"], asks_json=["[[0.45,7.0]]", "[[0.5,1.0]]"],
                          timestamp=[T0 + 1, T0 + 5], recorded_at=[T0 + 1, T0 + 5]))
    trades = pa.table(dict(id=[1], trade_id=["x"], market_id=["m"], exchange=["polymarket"], price=[0.45],
                           size=[2.0], side=["BUY"], maker=[""], taker=[""], timestamp=[T0 + 3],
                           recorded_at=[T0 + 60]))
    for table, t in (("orderbook_snapshots", books), ("market_trades", trades)):
        (tmp_path / table / part).mkdir(parents=True)
        pq.write_table(t, tmp_path / table / part / "part-s-1-2.parquet")
    s = WatchingQuoter(markets=("m",))
    z.backtest(s, tmp_path, progress=True).engine.close()
    # the bar counts stored rows (a whole book is one), not the levels read out of them
    shares = [int(x) for x in re.findall(r"(\d+)%", capsys.readouterr().err)]
    assert shares and max(shares) == shares[-1] == 100
    assert [e[1:] for e in s.seen if e[0] != "timer"] == [
        (T0 + 1, "m", T0 + 1, [(0.4, 10.0), (0.39, 5.0)], [(0.45, 7.0)]),
        (T0 + 3, "m", T0 + 3, 0.45, 2.0, BUY),
        (T0 + 5, "m", T0 + 5, [], [(0.5, 1.0)]),
    ]


def test_events_built_in_small_pieces_replay_as_in_one(monkeypatch):
    """Books and deepening books carry across the native builder's pieces."""
    from zorvane.backtest import _settings

    data = stream(n=400)
    whole = [z.backtest(cls(), data, seed=3, fill_model="queue") for cls in (WatchingQuoter, Quoter)]
    monkeypatch.setattr(_settings, "PIECE_CELLS", 40)
    monkeypatch.setattr(_settings, "PIECE_ROWS", 5)
    small = [z.backtest(cls(), data, seed=3, fill_model="queue") for cls in (WatchingQuoter, Quoter)]
    assert small[0].strategy.seen == whole[0].strategy.seen
    for a, b in zip(small, whole):
        assert fill_rows(a) == fill_rows(b) and a.events == b.events and len(b.fills) > 0
    for r in small + whole:
        r.engine.close()


@pytest.mark.parametrize("change,text", [
    (dict(price=np.zeros(2)), "one value per row"),
    (dict(market=np.array([0, -1], np.int32)), "market index is negative"),
    (dict(start=math.nan), "start must not be NaN"),
])
def test_the_native_book_builder_refuses_bad_columns(change, text):
    args = dict(ts=np.array([1.0, 2.0, 3.0]), market=np.zeros(3, np.int32), kind=np.zeros(3, np.int8),
                side=np.zeros(3, np.int8), price=np.array([0.4, 0.41, 0.42]), size=np.ones(3),
                msg=np.arange(3, dtype=np.int64), start=-math.inf, max_cells=1 << 20)
    args.update(change)
    if "market" in change:
        args.update(ts=args["ts"][:2], kind=args["kind"][:2], side=args["side"][:2], price=args["price"][:2],
                    size=args["size"][:2], msg=args["msg"][:2])
    import _zorvane

    with pytest.raises(ValueError, match=text):
        _zorvane._book_events_build(_zorvane._book_events_new(), **args)


def test_the_native_feed_refuses_a_stream_going_back_in_time_or_going_on_after_its_end():
    import _zorvane

    def rows(ts, msg):
        n = len(ts)
        return (np.asarray(ts, float), np.zeros(n, np.int32), np.zeros(n, np.int8), np.zeros(n, np.int8),
                np.full(n, 0.4), np.ones(n), np.asarray(msg, np.int64))

    feed = _zorvane._book_feed_new(-math.inf)
    _zorvane._book_feed_add(feed, *rows([1.0, 2.0], [1, 2]), 0, ["m"])
    _zorvane._book_feed_add(feed, *rows([2.0, 3.0], [2, 3]), 0)  # a message split between parts
    _zorvane._book_feed_add(feed, *rows([0.5], [0]), 1)  # another stream may begin earlier
    with pytest.raises(ValueError, match="begins before the end of its part before"):
        _zorvane._book_feed_add(feed, *rows([2.5], [9]), 0)
    assert _zorvane._book_feed_starved(feed) == -1
    _zorvane._book_feed_end(feed, 1)
    with pytest.raises(ValueError, match="stream that has ended"):
        _zorvane._book_feed_add(feed, *rows([4.0], [4]), 1)


class LiveSettled(z.Strategy):
    """Live: an order off the tick grid (refused), then a bid; stops once its position is settled."""

    def __init__(self):
        self.events, self.fills = [], []

    def on_book(self, market_id, book):
        if not self.events:
            self.engine.submit_order(z.OrderRequest(TOKEN, z.Side.Yes, BUY, 5.0, 0.475, token_id=TOKEN))
            self.engine.submit_order(z.OrderRequest(TOKEN, z.Side.Yes, BUY, 5.0, 0.47, token_id=TOKEN))

    def on_order(self, event):
        self.events.append(event)

    def on_fill(self, fill):
        self.fills.append(fill)
        if fill.fill_id.startswith("settlement:"):
            self.stop()


@pytest.mark.parametrize("told_by", ["argument", "stream"])
def test_run_live_tells_order_events_and_settles_a_resolution(live_resolving, told_by):
    """The resolution told by the caller (at a time) or by the feed's market_resolved message."""
    pm, engine, db, ws = live_resolving
    s = LiveSettled()

    def fill_part_of_the_bid():
        pm.call("fill", posted_bid(pm, engine), 2.0, maker=True)
        until(lambda: s.fills, "the fill reached the strategy")
        if told_by == "stream":
            ws.open_gate()

    threading.Thread(target=fill_part_of_the_bid, daemon=True).start()
    told = {TOKEN: (time.time() + 4.0, 1.0)} if told_by == "argument" else None
    result = z.run_live(s, engine, feeds={"pm": TOKEN}, duration=20, fill_interval=0.2, resolutions=told)
    refused = [e for e in s.events if e.kind == "refused"]
    assert [(e.order_id, e.price, e.reason) for e in refused] == \
        [("", 0.475, "validation error: polymarket: price 0.475 is not on the market's tick size 0.01")]
    kinds = [e.kind for e in s.events if e.order_id]
    assert kinds[0] == "accepted" and "cancelled" in kinds  # the rest of the bid, at the resolution
    assert [e.reason for e in s.events if e.kind == "cancelled"] == ["market resolved"]
    settle = [f for f in s.fills if f.fill_id.startswith("settlement:")]
    assert [(f.fill_id.rsplit(":", 1)[0], f.price, f.size) for f in settle] == [(f"settlement:{TOKEN}:yes", 1.0, 2.0)]
    assert result.settled[TOKEN] == pytest.approx(2.0 * (1.0 - 0.47)) and result.unresolved == []
    assert result.refused_reasons == {refused[0].reason: 1}
    assert result.refused == {"validation error: polymarket: price … is not on the market's tick size …": 1}


class Recorded(z.Strategy):
    """Quotes at each timer and records every order event (the native batch path: no on_book)."""

    def __init__(self):
        self.events = []

    def on_start(self):
        self.set_timer("quote", 300.0)

    def on_timer(self, name):
        for m in ("a", "b"):
            self.engine.cancel_market(m)
            self.engine.submit_order(z.OrderRequest(m, z.Side.Yes, BUY, 2.0, 0.49))
            self.engine.submit_order(z.OrderRequest(m, z.Side.Yes, BUY, 999.0, 0.49))  # past max_order_size

    def on_order(self, event):
        self.events.append((event.kind, event.order_id, event.market_id, event.price, event.size, event.reason,
                            event.timestamp))


class RecordedOneByOne(Recorded):
    def on_book(self, market_id, book):  # overriding on_book takes the one-by-one path
        pass


def test_order_events_are_the_same_on_both_replay_paths():
    data = stream()
    runs = []
    for cls in (Recorded, RecordedOneByOne):
        s = cls()
        z.backtest(s, data, seed=3)
        runs.append(s.events)
    assert runs[0] == runs[1]
    kinds = {k for k, *_ in runs[0]}
    assert {"accepted", "refused", "cancelled"} <= kinds
    assert {r for k, _, _, _, _, r, _ in runs[0] if k == "refused"} == \
        {"risk violation: invalid size: 999 (must be > 0 and <= 50)"}


def snapshot(bids, asks):
    import _zorvane

    return _zorvane._restore("OrderbookSnapshot", {"timestamp": 1.0, "source": "t", "bids": bids, "asks": asks})


def test_best_levels_are_each_books_own_and_what_a_caller_keeps_stays_as_read():
    """Books read one after another, the caller keeping a level's tuple, its price or nothing."""
    sides = [[(0.40, 5.0)], [(0.40, 5.0)], [(0.40, 6.0)], [(0.41, 6.0), (0.40, 1.0)], [], [(0.0, 2.0)],
             [(-0.0, 2.0)], [(math.nan, 1.0)], [(0.41, 6.0)], [(0.41, 6.0)]]
    kept = []
    for i in range(3 * len(sides)):
        bids, asks = sides[i % len(sides)], sides[(2 * i + 1) % len(sides)]
        book = snapshot(bids, asks)
        for got, levels in ((book.best_bid(), bids), (book.best_ask(), asks)):
            assert repr(got) == (repr(levels[0]) if levels else "None")  # repr: -0.0 and NaN as they are
            if got is not None and i % 3 == 0:
                kept.append((got, repr(levels[0])))
            elif got is not None and i % 3 == 1:
                kept.append((got[0], repr(levels[0][0])))
    assert [repr(x) for x, _ in kept] == [want for _, want in kept]


@pytest.mark.parametrize("call,text", [
    (lambda b: b.best_bid(1), "best_bid() takes 0 positional arguments but 1 was given"),
    (lambda b: b.best_ask(levels=1), "best_ask() got an unexpected keyword argument 'levels'"),
])
def test_best_levels_refuse_arguments_as_every_method_does(call, text):
    with pytest.raises(TypeError, match=re.escape(text)):
        call(snapshot([(0.4, 1.0)], [(0.5, 1.0)]))


class TouchReader(z.Strategy):
    """Reads the touch and the clock at every book as a touch quoter does, keeping some of the answers
    (a level, a price, the time) and what they said when read."""

    def __init__(self):
        self.read, self.kept = [], []

    def on_book(self, market_id, book):
        bb, ba = book.best_bid(), book.best_ask()
        n = len(self.read)
        self.read.append(((bb, ba), (book.bids()[0] if book.bids() else None,
                                     book.asks()[0] if book.asks() else None)))
        if n % 2 and bb is not None:
            self.kept.append((bb, repr(bb)))
        if n % 3 == 0 and ba is not None:
            self.kept.append((ba[0], repr(ba[0])))
        if n % 4 == 0:
            self.kept.append((self.now, repr(book.timestamp)))


def test_a_strategy_reads_each_books_touch_and_time_and_keeps_them_as_read():
    s = TouchReader()
    r = z.backtest(s, stream(n=300), seed=3)
    assert len(s.read) > 300
    assert [repr(got) for got, _ in s.read] == [repr(want) for _, want in s.read]
    assert [repr(x) for x, _ in s.kept] == [then for _, then in s.kept]
    r.engine.close()


class ClockReader(z.Strategy):
    """Reads the clock at every `every`-th book (and in on_fill and on_stop), as a strategy that mostly
    leaves it alone does; `every` 1 reads it at each book."""

    def __init__(self, every):
        self.every, self.books, self.read = every, 0, []

    def on_book(self, market_id, book):
        self.books += 1
        if self.books % self.every == 0:
            self.read.append(("book", self.books, self.now, book.timestamp))
        if self.books % 50 == 1:
            self.requote(market_id, bids=[(book.best_bid()[0], 1.0)] if book.best_bid() else (), keep=True)

    def on_fill(self, fill):
        self.read.append(("fill", self.books, self.now, fill.timestamp))

    def on_stop(self):
        self.read.append(("stop", self.books, self.now, None))


@pytest.mark.parametrize("every", [7, 1000])
def test_a_clock_read_now_and_then_is_each_events_own_time(every):
    """The clock is the event's own time whenever it is read, however long it went unread, and the
    strategy's dict holds the same clock after the run as one read at every book."""
    sparse, dense = ClockReader(every), ClockReader(1)
    runs = [z.backtest(s, stream(), seed=3) for s in (sparse, dense)]
    assert any(kind == "fill" for kind, *_ in sparse.read)
    seen = {(kind, n): now for kind, n, now, _ in dense.read}
    assert all(now == seen[(kind, n)] for kind, n, now, _ in sparse.read)
    assert all(now == ts for kind, _, now, ts in sparse.read if kind == "book")
    assert sparse.__dict__["_now"] == dense.__dict__["_now"] == dense.read[-1][2]
    for r in runs:
        r.engine.close()


class StopAtBook(z.Strategy):
    def __init__(self, at):
        self.at, self.books, self.stopped_after = at, 0, None

    def on_book(self, market_id, book):
        self.books += 1
        if self.books == self.at:
            self.stop()

    def on_stop(self):
        self.stopped_after = self.books


@pytest.mark.parametrize("at", [1, 5, 400])
def test_a_stop_asked_by_on_book_ends_the_run_after_that_book(at):
    s = StopAtBook(at)
    r = z.backtest(s, stream(), seed=3)
    assert s.books == s.stopped_after == at
    r.engine.close()


# --- refusals counted by kind ------------------------------------------------------------------

class AtTheAsk(z.Strategy):
    """Buys one at the best ask of each book while flat, with OrderRequest's defaults unless told."""

    def __init__(self, **request):
        self.request, self.reasons = request, []

    def on_book(self, market_id, book):
        ask = book.best_ask()
        if ask and not self.engine.positions_for_market(market_id) and not self.engine.open_orders():
            self.engine.submit_order(z.OrderRequest(market_id, z.Side.Yes, BUY, 1.0, ask[0], **self.request))

    def on_order(self, event):
        if event.kind == "refused":
            self.reasons.append(event.reason)


def test_a_post_only_buy_at_the_ask_is_refused_saying_how_to_take_and_counted_as_one_kind():
    data = stream(n=300)
    refused = z.backtest(AtTheAsk(), data)
    post_only = [r for r in refused.strategy.reasons if "post-only" in r]
    assert len(set(post_only)) > 1 and not refused.fills  # one cause at many prices, and nothing taken
    # the venue's words first (callers matching them still match), then how to take
    assert all(re.match(r"order error: book_sim: post-only buy at [0-9.]+ would cross the best ask [0-9.]+ "
                        r"\(.*post_only=False\)$", r) for r in post_only)
    kind = "order error: book_sim: post-only buy at … would cross the best ask … (the order is post-only, " \
           "OrderRequest's default; to take liquidity, build it with post_only=False)"
    assert refused.refused[kind] == len(post_only)
    assert sum(refused.refused.values()) == sum(refused.refused_reasons.values()) == len(refused.strategy.reasons)
    assert refused.refused_reasons == {r: refused.strategy.reasons.count(r) for r in set(refused.strategy.reasons)}
    # as the hint says: the same buy with post_only=False takes
    taken = z.backtest(AtTheAsk(post_only=False), data)
    assert taken.fills and not [r for r in taken.refused if "post-only" in r]
    for r in (refused, taken):
        r.engine.close()


@pytest.mark.parametrize("reason, kind", [
    (f"risk violation: position limit exceeded: market {TOKEN} projected 12.0 (max 10.0)",
     "risk violation: position limit exceeded: market … projected … (max …)"),  # a token id is a number
    ("validation error: kalshi: price 0.4205 is not on the price grid of KXRAIN-NYC-25DEC14",
     "validation error: kalshi: price … is not on the price grid of KXRAIN-NYC-25DEC14"),  # a ticker is no number
    ("risk violation: invalid size: 1e-05 (must be > 0 and <= 1000)",
     "risk violation: invalid size: … (must be > … and <= …)"),
    ("risk violation: daily drawdown exceeded: 5.2% (max 5.0%)",
     "risk violation: daily drawdown exceeded: …% (max …%)"),
    ("order error: no such order bs12", "order error: no such order bs12"),
    # the venue's HTTP status tells the kind; the quantities in its words do not
    ('exchange error: kalshi order rejected (400 Bad Request): {"error":{"code":"invalid_count","count":2.5}}',
     'exchange error: kalshi order rejected (400 Bad Request): {"error":{"code":"invalid_count","count":…}}'),
])
def test_a_refusals_kind_is_its_reason_without_its_numbers(reason, kind):
    from zorvane.strategy import _refusal_kind

    assert _refusal_kind(reason) == kind


# --- paper trading on live data: run_live feeds the simulated venues ---------------------------

class BidsOnce(z.Strategy):
    """Bids 5 at the first book's best bid; stops at its first fill."""

    def __init__(self):
        self.bid, self.fills, self.order_id = None, [], None

    def on_book(self, market_id, book):
        if self.bid is None and book.best_bid():
            self.bid = book.best_bid()[0]
            self.order_id = self.engine.submit_order(z.OrderRequest(market_id, z.Side.Yes, BUY, 5.0, self.bid))

    def on_fill(self, fill):
        self.fills.append(fill)
        self.stop()


def pm_trade(price, size, taker):
    return json.dumps({"event_type": "last_trade_price", "asset_id": TOKEN, "price": price, "size": size,
                       "side": taker, "timestamp": str(int(time.time() * 1000))})


@pytest.mark.parametrize("venue, then, maker", [
    # book_sim: a 30-lot sell print at the bid passes the 10 lots ahead of the order (a maker fill)
    ("book_sim", [("send", pm_trade("0.48", "30", "SELL"))], True),
    # paper: the next book's mid (0.43) reaches the bid at the order's first tick (paper's taker fill)
    ("paper", [("send", json.dumps({"asset_id": TOKEN, "bids": [["0.40", "10"]], "asks": [["0.46", "10"]]}))],
     False),
])
def test_run_live_on_a_simulated_venue_fills_from_the_stream_it_receives(venue, then, maker):
    # A paper-trading run on live data: the books and prints the run receives
    # reach the simulator, whose fills reach the strategy.
    ws = WsFake()
    previous = os.environ["ZORVANE_ENDPOINTS"]
    os.environ["ZORVANE_ENDPOINTS"] = previous + f",polymarket_ws={ws.url}"
    book = {"asset_id": TOKEN, "bids": [["0.48", "10"]], "asks": [["0.52", "10"]]}
    ws.script([("expect",), ("send", json.dumps(book)), ("gate",), *then, ("hold",)])
    engine = z.Engine(exchange_type=venue, paper_fee_rate=0.0)
    try:
        engine.start_feed("pm", "polymarket_book", TOKEN)
        s = BidsOnce()

        def once_the_bid_rests():
            until(lambda: s.order_id and engine.open_orders(), "the strategy's bid")
            ws.open_gate()

        threading.Thread(target=once_the_bid_rests, daemon=True).start()
        result = z.run_live(s, engine, feeds={"pm": TOKEN}, duration=20, fill_interval=0.2)
        assert [(f.order_id, f.price, f.size, f.is_maker) for f in result.fills] == [(s.order_id, 0.48, 5.0, maker)]
        assert s.fills == result.fills and engine.open_orders() == []
    finally:
        engine.stop_feeds()
        engine.close()
        os.environ["ZORVANE_ENDPOINTS"] = previous
        ws.stop()
