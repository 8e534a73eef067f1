"""Backtests on data coarser than a recorded book: the grade a backtest
finds and names, each coarse grade's fill model lane by lane (computed by
hand), the grade beside the band in the report, and a small run of the
fidelity bench (benches/bench_history_grades.py): the band of every grade
holds the full-resolution run's lots (and its P&L where the grade has the
prints or the bars)."""

import os
import sys

import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")

import zorvane as z  # noqa: E402
from zorvane.data.archives import import_archive  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "benches"))
import archive_samples as S  # noqa: E402

BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
T0 = 1_767_225_600.0
QUIET = dict(progress=False, risk_config=z.RiskConfig(max_position_per_market=1e12, max_portfolio_notional=1e12,
                                                      max_order_size=1e9, dedup_window_ms=0,
                                                      rate_limit_sustained=10**9, rate_limit_burst=10**9))


class RestingBid(z.Strategy):
    """One bid of ``size`` at ``price`` placed at the first book, left to rest."""

    def __init__(self, price, size=10.0):
        self.price, self.size, self.placed = price, size, False
        self.fills = []

    def on_book(self, market_id, book):
        if not self.placed:
            self.placed = True
            self.engine.submit_order(z.OrderRequest(market_id, z.Side.Yes, BUY, self.size, self.price,
                                                    post_only=True))

    def on_fill(self, fill):
        self.fills.append((round(fill.timestamp - T0, 3), fill.size))


def frame(rows):
    return pd.DataFrame(rows, columns=["ts", "market", "kind", "side", "price", "size", "aggressor"])


def lanes(result):
    out = {"middle": result}
    out.update(result.bounds or {})
    return {k: r.strategy.fills for k, r in out.items()}


# ---------------------------------------------------------------------------
# The grade


@pytest.mark.parametrize("rows, grade", [
    ([(T0, "m", "snapshot", "bid", 0.5, 1, ""), (T0 + 1, "m", "delta", "bid", 0.5, 2, "")], "book"),
    ([(T0 + i, "m", "snapshot", "bid", 0.5, 1, "") for i in range(5)], "snapshots_1s"),
    ([(T0 + 5 * i, "m", "snapshot", "bid", 0.5, 1, "") for i in range(5)]
     + [(T0 + 1, "m", "trade", "", 0.5, 1, "buy")], "snapshots_5s"),
    ([(T0 + i, "m", "trade", "", 0.5, 1, "buy") for i in range(3)], "trades"),
])
def test_the_grade_is_what_the_data_holds(rows, grade):
    r = z.backtest(z.Strategy(), frame(rows), **QUIET)
    assert r.data_grade == grade


def test_a_grade_finer_than_the_data_is_refused_and_a_coarser_one_is_run():
    trades = frame([(T0 + i, "m", "trade", "", 0.5, 1, "buy") for i in range(3)])
    with pytest.raises(ValueError, match="holds trades only"):
        z.backtest(z.Strategy(), trades, data_grade="snapshots", **QUIET)
    with pytest.raises(ValueError, match="data_grade must be one of"):
        z.backtest(z.Strategy(), trades, data_grade="ticks", **QUIET)
    book = frame([(T0, "m", "snapshot", "bid", 0.49, 5, ""), (T0, "m", "snapshot", "ask", 0.51, 5, ""),
                  (T0 + 1, "m", "delta", "bid", 0.49, 2, ""), (T0 + 2, "m", "trade", "", 0.5, 1, "buy")])
    assert z.backtest(z.Strategy(), book, data_grade="trades", **QUIET).data_grade == "trades"


def test_a_recorded_books_grade_is_found_without_importing_pandas(tmp_path, monkeypatch):
    # The grade of a dataset with deltas is read before a script's first event; pandas (half a second
    # to import) is not needed for it nor for the run.
    import subprocess

    # The bench quiets the engine's log through the environment as it is imported: kept to this test.
    monkeypatch.setenv("ZORVANE_LOG", os.environ.get("ZORVANE_LOG", "warn"))
    from bench_backtest import write_dataset

    root = str(tmp_path / "one")
    write_dataset(root, 2000, ["m0"])
    code = ("import sys, zorvane as z; r = z.backtest(z.Quoter(size=1, max_inventory=5), sys.argv[1], "
            "progress=False); print(r.data_grade, 'pandas' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code, root], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["book", "False"]


# ---------------------------------------------------------------------------
# Each grade's lanes, by hand


def test_trades_a_resting_order_fills_from_prints_at_its_price_by_lane():
    # A buy of 5 at 0.50 leaves the touch 0.49 / 0.50, each price showing 5 (the median print): the bid of 10
    # rests at 0.49 in front of it (optimistic), behind it (middle) or behind everything (pessimistic).
    data = frame([(T0, "m", "trade", "", 0.50, 5, "buy"),
                  (T0 + 1, "m", "trade", "", 0.49, 4, "sell"),    # at its price: 4 pass the front, 4 of 5 ahead go
                  (T0 + 2, "m", "trade", "", 0.49, 2, "sell"),    # again: the middle's last one ahead and a lot
                  (T0 + 3, "m", "trade", "", 0.48, 1, "sell")])   # through it: what is left, in every lane
    r = z.backtest(RestingBid(0.49), data, bounds=True, **QUIET)
    assert r.data_grade == "trades"
    # At T0 + 3 the book the print left comes first: its ask of 5 at 0.49 (a tick above the sell) crosses the bid
    # (5 fill from it), then the print through 0.49 fills the rest. The proven lane's book is the widest the
    # prints allow: its ask stays at 0.50, where the last buy showed it, so only the print through fills. The
    # pessimistic lane's too, but the market went on through 0.49 after the first sell there: that sell is taken
    # as the move through it, and takes the whole bid at once.
    assert lanes(r) == {"optimistic": [(1.0, 4.0), (2.0, 2.0), (3.0, 4.0)],
                        "middle": [(2.0, 1.0), (3.0, 5.0), (3.0, 4.0)],
                        "pessimistic": [(1.0, 10.0)],
                        "proven": [(3.0, 10.0)]}


def test_trades_a_taker_fills_at_the_last_prints_touch():
    class Taker(z.Strategy):
        def __init__(self):
            self.fills, self.sent = [], False

        def on_book(self, market_id, book):
            if not self.sent:
                self.sent = True
                self.engine.submit_order(z.OrderRequest(market_id, z.Side.Yes, BUY, 3.0, 0.45, post_only=False))

        def on_fill(self, fill):
            self.fills.append((fill.price, fill.size, fill.is_maker))

    data = frame([(T0, "m", "trade", "", 0.40, 5, "sell"), (T0 + 1, "m", "trade", "", 0.42, 1, "buy")])
    r = z.backtest(Taker(), data, **QUIET)
    # After a sell at 0.40 the ask stands a tick above it.
    assert r.strategy.fills == [(0.41, 3.0, False)]


@pytest.mark.parametrize("given", ["frame", "dataset"])
def test_trades_a_taker_sent_on_a_print_fills_at_the_touch_that_print_left(tmp_path, given):
    # Sent from on_trade, the taker meets the book the print left: after the buy at 0.52 the ask stands at
    # 0.52, not at 0.41 where the sell at 0.40 had left it.
    class OnPrint(z.Strategy):
        def __init__(self):
            self.fills, self.sent = [], 0

        def on_trade(self, market_id, trade):
            self.sent += 1
            if self.sent == 2:
                self.engine.submit_order(z.OrderRequest(market_id, z.Side.Yes, BUY, 3.0, 0.60, post_only=False))

        def on_fill(self, fill):
            self.fills.append((fill.price, fill.size, fill.is_maker))

    prints = [(0, 0.40, 5, "sell"), (1, 0.52, 5, "buy"), (2, 0.53, 1, "buy")]
    if given == "frame":
        data = frame([(T0 + t, "m", "trade", "", p, q, a) for t, p, q, a in prints])
    else:
        import datetime as dt

        rows = [{"trade_id": f"t{i}", "ticker": "m", "count": q, "yes_price": round(p * 100),
                 "no_price": 100 - round(p * 100), "taker_side": "yes" if a == "buy" else "no",
                 "created_time": dt.datetime.fromtimestamp(T0 + t, dt.timezone.utc).isoformat()}
                for i, (t, p, q, a) in enumerate(prints)]
        data = tmp_path / "ds"
        import_archive("kalshi_trades", S.write_kalshi_trades(tmp_path / "t.parquet", rows), data)
    r = z.backtest(OnPrint(), data, **QUIET)
    assert r.data_grade == "trades"
    assert r.strategy.fills == [(0.52, 3.0, False)]


def test_candles_fill_only_when_the_bars_range_crosses_the_order(tmp_path):
    t = 1_699_335_060
    bar = {"period_interval": 1, "open_interest": 0,
           "price": {"open": None, "high": None, "low": None, "close": None}}
    rows = [
        # No trade: the book 0.50 / 0.53, each price showing a lot.
        {**bar, "end_period_ts": t, "volume": 0, "yes_bid": {"open": 50, "high": 50, "low": 50, "close": 50},
         "yes_ask": {"open": 53, "high": 53, "low": 53, "close": 53}},
        # The ask came down to 0.50, the bid's price, and back, 4 traded: reached, not gone through.
        {**bar, "end_period_ts": t + 60, "volume": 4, "yes_bid": {"open": 50, "high": 50, "low": 50, "close": 50},
         "yes_ask": {"open": 53, "high": 53, "low": 50, "close": 53}},
        # Through it: 0.49.
        {**bar, "end_period_ts": t + 120, "volume": 4, "yes_bid": {"open": 50, "high": 50, "low": 48, "close": 48},
         "yes_ask": {"open": 53, "high": 53, "low": 49, "close": 52}},
    ]
    root = tmp_path / "ds"
    import_archive("kalshi_candles", S.write_kalshi_candles(tmp_path / "c.parquet", rows, ticker="m"), root)

    class Bid(RestingBid):
        def on_fill(self, fill):
            self.fills.append((round(fill.timestamp - t, 2), fill.size))

    r = z.backtest(Bid(0.50), root, bounds=True, fees="kalshi", **QUIET)
    assert r.data_grade == "candles"
    got = lanes(r)
    assert got["middle"] == [(60.0, 3.0), (120.0, 7.0)]
    # The bounding lanes: each bar's volume offered at its extremes, a turn every 60 / 9 s (4 lots a side: 8
    # turns, sells first). Optimistic: the sells print at the bar's low, 0.50 in the second bar, and fill the
    # bid from the front, a lot each; the third bar's first sell, at 0.48, goes through it: the rest.
    assert got["optimistic"] == [(6.67, 1.0), (20.0, 1.0), (33.33, 1.0), (46.67, 1.0), (66.67, 6.0)]
    # Pessimistic: the sells print at the top (0.50, the bid's price: a lot each) and the buys' book asks the
    # bottom (0.50: it crosses the bid, a lot each), until the 10 are bought.
    assert got["pessimistic"] == [(round(k * 60 / 9, 2), 1.0) for k in range(1, 9)] + [(66.67, 1.0), (73.33, 1.0)]


def test_snapshots_the_band_takes_unexplained_decreases_as_prints_in_the_optimistic_lane_only():
    # The bid joins behind the 5 lots at 0.49; 2 more join behind it; then 6.5 go with no print: cancels (the
    # chosen model, the pessimistic queue) or trades nobody recorded, which reach it (the optimistic lane).
    books = []
    for i, size in enumerate((5, 5, 7, 0.5)):
        books += [(T0 + i, "m", "snapshot", "bid", 0.49, size, ""), (T0 + i, "m", "snapshot", "ask", 0.51, 5, "")]
    data = frame(books)

    class Joiner(RestingBid):
        def on_book(self, market_id, book):
            if self.now >= T0 + 1:
                super().on_book(market_id, book)

    r = z.backtest(Joiner(0.49, size=1.0), data, bounds=True, **QUIET)
    assert r.data_grade == "snapshots_1s"
    # The pessimistic lane too: no move through 0.49 followed the decrease.
    assert lanes(r) == {"middle": [], "proven": [], "pessimistic": [], "optimistic": [(3.0, 1.0)]}
    # The chosen model and the pessimistic queue are those of the data replayed as a book (as ever).
    plain = z.backtest(Joiner(0.49, size=1.0), data, bounds={"pessimistic": dict(
        fill_model="queue", fill_queue_func="risk_averse")}, data_grade="book", **QUIET)
    assert plain.data_grade == "snapshots_1s" and plain.strategy.fills == [] and plain.bounds["pessimistic"].fills == []


def test_snapshots_a_strategy_sees_the_touch_changes_each_print_reveals_when_it_happens():
    class Watcher(z.Strategy):
        def __init__(self):
            self.seen = []

        def on_book(self, market_id, book):
            (bid, bid_size), (ask, ask_size) = book.bids()[0], book.asks()[0]
            self.seen.append((round(self.now - T0, 3), bid, bid_size, ask, ask_size))

    def book(t, bids, asks):
        return [(T0 + t, "m", "snapshot", "bid", p, q, "") for p, q in bids] + \
            [(T0 + t, "m", "snapshot", "ask", p, q, "") for p, q in asks]

    data = frame(book(0, [(0.49, 5), (0.48, 5)], [(0.51, 5), (0.52, 5), (0.53, 5)])
                 + [(T0 + 0.3, "m", "trade", "", 0.51, 2, "buy"),    # part of the best ask: 3 left
                    (T0 + 0.5, "m", "trade", "", 0.52, 6, "buy"),    # through 0.51: the touch moves to 0.52, which
                    # shows 5 though 6 traded there: more had joined it, what is left is not known, so it stands
                    (T0 + 0.6, "m", "trade", "", 0.50, 2, "sell"),   # where no bid showed: one stood there, 2 at least
                    (T0 + 0.7, "m", "trade", "", 0.49, 5, "sell"),   # through 0.50 (gone), all 0.49 showed (stands)
                    (T0 + 1, "m", "trade", "", 0.49, 1, "sell")]     # at the next book's time: in that book
                 + book(1, [(0.49, 1)], [(0.53, 4)]) + book(2, [(0.49, 1)], [(0.53, 4)]))
    r = z.backtest(Watcher(), data, **QUIET)
    assert r.data_grade == "snapshots_1s"
    assert r.strategy.seen == [(0.0, 0.49, 5.0, 0.51, 5.0), (0.3, 0.49, 5.0, 0.51, 3.0), (0.5, 0.49, 5.0, 0.52, 5.0),
                               (0.6, 0.50, 2.0, 0.52, 5.0), (0.7, 0.49, 5.0, 0.52, 5.0),
                               (1.0, 0.49, 1.0, 0.53, 4.0), (2.0, 0.49, 1.0, 0.53, 4.0)]


def test_snapshots_a_sweep_is_told_whole_before_a_strategy_can_act_on_it():
    # One sell sweeps 0.49 and 0.48 and takes a lot at 0.47, its three prints at one time. A bidder that follows
    # the touch is filled at 0.49; it can move its bid only once the sweep is over. Told print by print, it
    # moved to 0.48 in the middle of the sweep and the print at 0.47 filled it there too (every lane but the
    # middle one).
    class TouchBid(z.Strategy):
        def __init__(self):
            self.fills, self.oid, self.at = [], None, None

        def on_book(self, market_id, book):
            bids = book.bids()
            if not bids or bids[0][0] == self.at:
                return
            if self.oid is not None:
                self.engine.cancel_order(self.oid)
            self.at = bids[0][0]
            self.oid = self.engine.submit_order(z.OrderRequest(market_id, z.Side.Yes, BUY, 1.0, self.at,
                                                               post_only=True))

        def on_fill(self, fill):
            self.fills.append((round(fill.timestamp - T0, 3), fill.size, round(fill.price, 4)))
            self.oid = self.at = None

    data = frame(_levels(0, [(0.49, 5), (0.48, 5), (0.47, 5)], [(0.51, 5)])
                 + [(T0 + 0.5, "m", "trade", "", p, q, "sell") for p, q in ((0.49, 5), (0.48, 5), (0.47, 1))]
                 + _levels(1, [(0.47, 4)], [(0.51, 5)]) + _levels(2, [(0.47, 4)], [(0.51, 5)]))
    r = z.backtest(TouchBid(), data, bounds=True, **QUIET)
    assert r.data_grade == "snapshots_1s"
    assert lanes(r) == {lane: [(0.5, 1.0, 0.49)] for lane in ("middle", "proven", "pessimistic", "optimistic")}


def test_the_report_shows_the_grade_beside_the_band(tmp_path):
    from zorvane.reports import _summary_cells

    data = frame([(T0, "m", "trade", "", 0.50, 5, "buy"), (T0 + 1, "m", "trade", "", 0.49, 4, "sell"),
                  (T0 + 2, "m", "trade", "", 0.48, 1, "sell")])
    db = str(tmp_path / "j.db")
    r = z.backtest(RestingBid(0.49), data, bounds=True, db_path=db, **QUIET)
    assert "on trades" in repr(r)
    for rep in (r.report(), z.report(db)):
        s = rep.summary(r.run_id)
        assert s["data_grade"] == "trades" and "bands" in s
        cells = [label for label, _ in _summary_cells(s)]
        assert cells[cells.index("P&L band") + 1] == "Data"


def _unexplained_decrease():
    # The bid joins behind 5 lots at 0.49; 6.5 go with no print: the middle lane has no fill (P&L 0), the
    # optimistic one a fill (P&L above 0): a band of some width around nothing.
    books = []
    for i, size in enumerate((5, 5, 7, 0.5)):
        books += [(T0 + i, "m", "snapshot", "bid", 0.49, size, ""), (T0 + i, "m", "snapshot", "ask", 0.51, 5, "")]
    return frame(books), 0.49, 1.0


def _prints_through():
    # The trades grade's resting bid of 10 at 0.49: every lane fills it, the P&L band is narrower than the
    # loss it holds.
    return frame([(T0, "m", "trade", "", 0.50, 5, "buy"), (T0 + 1, "m", "trade", "", 0.49, 4, "sell"),
                  (T0 + 2, "m", "trade", "", 0.48, 1, "sell")]), 0.49, 10.0


def _recorded_queue():
    # Recorded book changes: the bid joins behind 5 lots at 0.49, 4 join behind it, 4 are cancelled, then a
    # sell of 2 at 0.49: the optimistic queue (cancels from the front) fills it, the others do not.
    rows = [(T0, "m", "snapshot", "bid", 0.49, 5, ""), (T0, "m", "snapshot", "ask", 0.51, 5, ""),
            (T0 + 1.5, "m", "delta", "bid", 0.49, 9, ""), (T0 + 2, "m", "delta", "bid", 0.49, 5, ""),
            (T0 + 3, "m", "trade", "", 0.49, 2, "sell"), (T0 + 3, "m", "delta", "bid", 0.49, 3, "")]
    return frame(rows), 0.49, 1.0


@pytest.mark.parametrize("case, grade, wide, said", [
    (_unexplained_decrease, "snapshots_1s", True, True),
    (_prints_through, "trades", False, False),
    # A recorded book's band is the queue models' spread, not what coarse data cannot show: not said.
    (_recorded_queue, "book", True, False),
])
def test_a_coarse_band_too_wide_to_rank_strategies_says_so_beside_it(tmp_path, case, grade, wide, said):
    from zorvane.reports import _summary_cells
    from zorvane.reports import TOO_WIDE

    data, price, size = case()

    class Late(RestingBid):
        def on_book(self, market_id, book):
            if self.now >= T0 + 1 or grade != "snapshots_1s":
                super().on_book(market_id, book)

    db = str(tmp_path / "j.db")
    r = z.backtest(Late(price, size), data, bounds=True, db_path=db, **QUIET)
    assert r.data_grade == grade
    low, value, high = r.band()
    assert (high - low > 2 * abs(value)) == wide  # what the case is built to show
    assert (TOO_WIDE in repr(r)) == said
    for rep in (r.report(), z.report(db)):
        cells = dict(_summary_cells(rep.summary(r.run_id)))
        assert cells["P&L band"].endswith(f"USD ({TOO_WIDE})") == said, cells["P&L band"]


# ---------------------------------------------------------------------------
# Fidelity, small


@pytest.mark.parametrize("seed", [0, 1])
def test_the_band_of_each_grade_holds_the_full_resolution_lots(tmp_path, seed):
    import bench_history_grades as bench
    import queue_truth as qt

    res = bench.run_grades(qt.generate("balanced", 3000, seed), tmp_path)
    full = res["full"][1]["middle"]
    assert res["full"][0] == "book" and full[0] > 0
    for grade, label in (("snapshots_1s", "snapshots_1s"), ("snapshots_1s_no_trades", "snapshots_1s"),
                         ("trades", "trades"), ("candles_1m", "candles")):
        got, fig = res[grade]
        assert got == label
        assert bench.holds(fig, full, 0), (grade, fig, full)
        if grade != "candles_1m":  # the bars' lanes bound P&L both ways: each has more lots than the middle one
            # The fewest fills: the proven lane's or the pessimistic one's (which takes every fill the price then
            # ran through: more of them on a stream that runs, fewer on one that comes back).
            fewest = min(fig["proven"][0], fig["pessimistic"][0])
            assert fewest <= fig["middle"][0] <= fig["optimistic"][0], (grade, fig)
    # With the trade listing beside the books, the P&L too; and from the prints or the bars alone.
    for grade in ("snapshots_1s", "trades", "candles_1m"):
        assert bench.holds(res[grade][1], full, 1), (grade, res[grade], full)


@pytest.mark.parametrize("family, seed", [("bursts", 0), ("whales", 0), ("spoofing", 0)])
def test_the_proven_lane_never_fills_more_than_the_full_resolution_run(tmp_path, family, seed):
    # Between two books of a burst others join a level the strategy joins too: the size the last book showed is
    # an old count, and prints at the price may have gone to them. A proven lane moved by those prints filled
    # more than the market did (bursts: 221 lots against 184; whales: 57 against 56); only a print through the
    # order's price proves its fill.
    import bench_history_grades as bench
    import grade_streams

    res = bench.run_grades(grade_streams.generate(family, 1500, seed), tmp_path, grades=("snapshots_1s", "trades"))
    full = res["full"][1]["middle"]
    assert res["full"][0] == "book" and full[0] > 0
    for grade in ("snapshots_1s", "trades"):
        assert res[grade][1]["proven"][0] <= full[0], (grade, res[grade][1], full)


# ---------------------------------------------------------------------------
# Whose books: recorded or sampled by an archive


def _sources_read_whole(loc):
    """Every name of every book file's source_id column: the answer without shortcuts."""
    from zorvane.data import list_files
    from zorvane.data.archives._io import SOURCE_PREFIX

    names = set()
    for f in list_files(loc, "book_updates"):
        pf = loc.parquet(f)
        if "source_id" in pf.schema_arrow.names:
            names.update(pf.read(columns=["source_id"]).column("source_id").to_pylist())
    return any(isinstance(n, str) and n.startswith(SOURCE_PREFIX) for n in names)


def _loose_books(root, groups, statistics, name="books.parquet"):
    """A book file written by hand (not by the dataset writer): row groups of 2 rows, the source names given;
    ``statistics`` as write_table takes it (a bool, or the columns that get them)."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    n = len(groups)
    table = pa.table({"id": list(range(1, n + 1)), "seq": list(range(n)), "market_id": ["m"] * n,
                      "exchange": ["kalshi"] * n, "kind": ["snapshot"] * n, "side": ["bid"] * n,
                      "price": [0.5] * n, "size": [1.0] * n, "timestamp": [T0 + i for i in range(n)],
                      "recorded_at": [T0 + i for i in range(n)], "source_id": groups})
    d = root / "book_updates" / "date=2026-01-01" / "market=m"
    d.mkdir(parents=True)
    pq.write_table(table, d / name, row_group_size=2, write_statistics=statistics)


@pytest.mark.parametrize("case, archive", [
    ("recorded", False),
    ("imported", True),
    ("recorded_and_imported", True),
    ("loose_late_archive_stats", True),      # the archive's rows in the last row group only
    ("loose_straddling_stats", False),       # least and greatest names around the prefix, none of it
    ("loose_straddling_no_stats", True),
    # A dataset writer's file from before its footers kept the source's statistics: its first row group says.
    ("writer_file_without_source_stats", False),
])
def test_books_sampled_by_an_archive_are_told_from_recorded_ones_reading_little(tmp_path, monkeypatch, case,
                                                                                archive):
    from zorvane.backtest import coarse
    from zorvane.backtest.reading import _location

    root = tmp_path / "ds"
    book = pd.DataFrame({"seq": [0, 0, 1, 1], "market_id": ["m"] * 4, "exchange": ["kalshi"] * 4,
                         "kind": ["snapshot"] * 4, "side": ["bid", "ask"] * 2, "price": [0.49, 0.51, 0.48, 0.52],
                         "size": [5.0] * 4, "timestamp": [T0, T0, T0 + 1, T0 + 1],
                         "recorded_at": [T0, T0, T0 + 1, T0 + 1]})
    if case.startswith("recorded"):
        coarse._write_lane(str(root), None, set(), {"book_updates": book})  # written as a source "coarse"
    if case.endswith("imported"):
        import_archive("l2_snapshots", S.write_snapshots_parquet(tmp_path / "s.parquet", market="m"), root)
    if case == "loose_late_archive_stats":
        _loose_books(root, ["rec-a", "rec-a", "rec-b", "rec-b", "arc-l2-x", "arc-l2-x"], True)
    if case == "loose_straddling_stats":
        _loose_books(root, ["a1", "b1", "a2", "a3"], True)
    if case == "loose_straddling_no_stats":
        _loose_books(root, ["a1", "arc-x", "b2", "b3"], False)
    if case == "writer_file_without_source_stats":
        _loose_books(root, ["rec"] * 4, ["id", "seq", "price", "timestamp", "recorded_at"], "part-rec.parquet")
    loc = _location(str(root))
    reads = []
    real = coarse._holds_source

    def counted(pf, prefix, path=""):
        original = pf.read_row_group

        def read_row_group(i, *a, **kw):
            reads.append((path.rsplit("/", 1)[-1], i))
            return original(i, *a, **kw)

        pf.read_row_group = read_row_group
        return real(pf, prefix, path)

    monkeypatch.setattr(coarse, "_holds_source", counted)
    assert coarse._reveals_prints(str(root), loc, None) is archive
    assert _sources_read_whole(loc) is archive
    # The dataset writer's files: one row group each at most; statistics that settle it: none read.
    files = {name for name, _ in reads}
    assert all(sum(1 for n, _ in reads if n == name) == 1 for name in files if name.startswith("part-"))
    if case == "writer_file_without_source_stats":
        assert reads == [("part-rec.parquet", 0)]
    else:
        # The files the writer writes now keep the source's statistics: their footers answer alone.
        assert not any(name.startswith("part-") for name in files)
    if case == "loose_straddling_stats":
        assert reads == [("books.parquet", 0)]  # the first group straddles the prefix; the second does not
    if case == "loose_late_archive_stats":
        assert ("books.parquet", 0) not in reads and ("books.parquet", 1) not in reads


# ---------------------------------------------------------------------------
# The snapshot grade's middle lane: a level's net change between two books


_NETTED = [(T0 + 0, "m", "snapshot", "bid", 0.50, 2, ""), (T0 + 0, "m", "snapshot", "ask", 0.52, 5, ""),
           (T0 + 1, "m", "snapshot", "bid", 0.50, 6, ""), (T0 + 1, "m", "snapshot", "ask", 0.52, 5, ""),
           (T0 + 2, "m", "snapshot", "bid", 0.50, 4, ""), (T0 + 2, "m", "snapshot", "ask", 0.52, 5, ""),
           (T0 + 2.5, "m", "trade", "", 0.50, 2, "sell"),
           (T0 + 3, "m", "snapshot", "bid", 0.50, 2, ""), (T0 + 3, "m", "snapshot", "ask", 0.52, 5, "")]


@pytest.mark.parametrize("settings, bounds, fills", [
    # The bid joins behind 2 lots at 0.50; four newcomers queue behind it, then the level is 2 lots down with no
    # print: what left was ahead of it (the newcomers make up for the cancels behind), so the sell of 2 fills it.
    ({}, False, {"middle": [(2.5, 1.0)]}),
    ({"fill_model": "queue"}, False, {"middle": [(2.5, 1.0)]}),
    # A run that names its queue function keeps it: the proportional split leaves it behind 1.6 lots.
    ({"fill_queue_func": "power"}, False, {"middle": []}),
    # A bound naming no queue function keeps the queue model's usual one, not the middle lane's.
    ({}, {"mine": {"fill_model": "queue"}}, {"middle": [(2.5, 1.0)], "mine": []}),
])
def test_snapshots_a_levels_net_decrease_is_taken_from_ahead_of_the_order(settings, bounds, fills):
    r = z.backtest(RestingBid(0.50, size=1.0), frame(_NETTED), bounds=bounds, **QUIET, **settings)
    assert r.data_grade == "snapshots_1s"
    assert lanes(r) == fills


# ---------------------------------------------------------------------------
# Adverse fills: the pessimistic lane


def _levels(t, bids, asks, kind="snapshot"):
    return [(T0 + t, "m", kind, "bid", p, q, "") for p, q in bids] + \
        [(T0 + t, "m", kind, "ask", p, q, "") for p, q in asks]


class _TimedBid(RestingBid):
    def on_fill(self, fill):
        self.fills.append((round(fill.timestamp - T0, 3), fill.size, round(fill.price, 4)))


def test_snapshots_a_bid_picked_off_between_two_books_is_held_by_the_band():
    # A toxic second: four of the five lots ahead of the bid at 0.50 are cancelled, a sell takes the last one
    # and the bid behind it, and the next sell goes through 0.50; the next books show the market a tick lower.
    # Recorded in full the bid is picked off at 0.50; the books a second apart and the prints cannot say it
    # reached the front. The middle lane keeps it unfilled; the proven lane fills it with the sell through 0.50
    # (the bid, never withdrawn, stood in its way); the pessimistic lane takes the sell at 0.50 as the move
    # through that followed it and fills the bid then: the loss the full run had.
    prints = [(T0 + 0.4, "m", "trade", "", 0.50, 1, "sell"), (T0 + 0.5, "m", "trade", "", 0.49, 2, "sell")]
    full = frame(_levels(0, [(0.50, 5), (0.49, 5)], [(0.52, 5)]) + _levels(0.2, [(0.50, 1)], [], "delta")
                 + [prints[0]] + _levels(0.4, [(0.50, 0)], [], "delta") + [prints[1]]
                 + _levels(0.5, [(0.49, 3)], [], "delta")
                 + _levels(0.7, [(0.49, 0), (0.48, 5)], [(0.51, 5), (0.52, 0)], "delta"))
    snaps = frame(_levels(0, [(0.50, 5), (0.49, 5)], [(0.52, 5)]) + prints
                  + _levels(1, [(0.48, 5)], [(0.51, 5)]) + _levels(2, [(0.48, 5)], [(0.51, 5)]))
    truth = z.backtest(_TimedBid(0.50, size=1.0), full, **QUIET)
    assert truth.data_grade == "book" and truth.strategy.fills == [(0.5, 1.0, 0.5)]
    r = z.backtest(_TimedBid(0.50, size=1.0), snaps, bounds=True, **QUIET)
    assert r.data_grade == "snapshots_1s"
    assert lanes(r) == {"middle": [], "proven": [(0.5, 1.0, 0.5)], "pessimistic": [(0.4, 1.0, 0.5)],
                        "optimistic": [(0.4, 1.0, 0.5)]}
    low, _, high = r.band("total_pnl")
    assert low == pytest.approx(r.bounds["pessimistic"].total_pnl())
    assert low <= truth.total_pnl() + 1e-12 <= high and truth.total_pnl() < 0
    low, _, high = r.band("fills")
    assert low <= len(truth.fills) <= high


@pytest.mark.parametrize("prints, moved", [
    # (price, aggressor) in time order -> the prices the pessimistic lane fills by
    ([(0.50, "sell"), (0.49, "sell")], [0.49, 0.49]),                   # went on through: a tick through
    ([(0.50, "sell"), (0.51, "buy")], [0.50, 0.51]),                    # came back: as it was
    ([(0.50, "sell"), (0.50, "sell"), (0.48, "sell")], [0.49, 0.49, 0.48]),  # the first other price decides
    ([(0.50, "buy"), (0.52, "buy"), (0.51, "sell")], [0.51, 0.52, 0.51]),    # a buy the other way round
    ([(0.50, ""), (0.49, ""), (0.48, "")], [0.50, 0.48, 0.48]),         # sides by the tick: 0.50 a buy (first)
    ([(0.01, "sell"), (0.005, "sell")], [0.01, 0.005]),                 # not moved off the price range
    ([(0.50, "sell")], [0.50]),                                         # the last print: nothing followed
])
def test_the_prints_the_pessimistic_lane_fills_by(prints, moved):
    from zorvane.backtest.coarse import adverse_prints

    trades = pd.DataFrame({"seq": range(len(prints)), "market_id": "m", "recorded_at": [T0 + i for i in
                                                                                       range(len(prints))],
                           "price": [p for p, _ in prints], "size": 1.0, "aggressor": [a for _, a in prints]})
    out = adverse_prints(trades, {"m": 0.01})
    assert out["price"].round(4).tolist() == moved
    assert out["book_price"].tolist() == [p for p, _ in prints]


@pytest.mark.parametrize("first, then, prints", [
    # (bids, asks) of two books -> the sweeps the pessimistic lane takes between them without prints
    (([(0.50, 2), (0.49, 3), (0.48, 4)], [(0.52, 5)]), ([(0.48, 4)], [(0.52, 5)]), [(0.48, 5.0, "sell")]),
    (([(0.50, 2)], [(0.52, 5)]), ([(0.50, 1)], [(0.52, 5)]), []),                     # a decrease, not a move
    (([(0.50, 2)], [(0.52, 5)]), ([], [(0.52, 5)]), [(0.49, 2.0, "sell")]),           # the side emptied
    (([(0.50, 2)], [(0.52, 5)]), ([(0.51, 2)], [(0.52, 5)]), []),                     # the bid rose
    (([(0.50, 2)], [(0.52, 5), (0.53, 1)]), ([(0.50, 2)], [(0.54, 1)]), [(0.54, 6.0, "buy")]),
])
def test_books_alone_the_pessimistic_lane_takes_each_move_of_a_touch_through_it_as_a_sweep(first, then, prints):
    from zorvane.backtest.coarse import swept_prints

    rows = []
    for k, (bids, asks) in enumerate((first, then)):
        rows += [(k, T0 + k, "bid", p, q) for p, q in bids] + [(k, T0 + k, "ask", p, q) for p, q in asks]
    book = pd.DataFrame(rows, columns=["seq", "recorded_at", "side", "price", "size"]).assign(
        market_id="m", exchange="kalshi", kind="snapshot")
    out = swept_prints(book)
    assert [(round(p, 4), s, a) for p, s, a in zip(out["price"], out["size"], out["aggressor"])] == prints
    assert (out["recorded_at"] == T0 + 1).all()
