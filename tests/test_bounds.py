"""backtest(..., bounds=True): the chosen model, the pessimistic and the
optimistic queue run side by side over one read of the data (the feed's
lanes), each as its own backtest would; RunResult.band and the report's band
rows; and the band against the exact queue of benches/queue_truth.py."""
import math
import os
import sys
import threading

import numpy as np
import pytest

import _zorvane
import zorvane as z
from zorvane.backtest import _settings
from zorvane.backtest.bounds import _OPTIMISTIC, _PESSIMISTIC
from zorvane.backtest.reading import _Reader

from test_strategy import Quoter, WatchingQuoter, fill_rows, stream, write_recorded

pd = pytest.importorskip("pandas")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "benches"))
import queue_truth as qt  # noqa: E402

BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell

# Models that exist whatever the branch: the lanes are checked with these.
EXPLICIT = {
    "risk_averse": dict(fill_model="queue", fill_queue_func="risk_averse"),
    "power3": dict(fill_model="queue", fill_lambda=3.0),
    "log": dict(fill_model="queue", fill_queue_func="log"),
}



def alone(strategy, data, settings, **kw):
    """The run a lane must equal: a backtest of its own."""
    return z.backtest(strategy, data, **settings, **kw)


def same_run(a, b):
    assert fill_rows(a) == fill_rows(b)
    assert a.equity().equals(b.equity())
    assert a.events == b.events
    assert a.total_pnl() == pytest.approx(b.total_pnl(), abs=1e-12)
    for seen in ("fills_seen", "timer_times", "seen"):
        assert getattr(a.strategy, seen, None) == getattr(b.strategy, seen, None)


# ---------------------------------------------------------------------------
# The exact queue's streams as backtest data


TICK = qt.TICK
T0 = 1_767_225_600.0
STEP = 0.001
STOCK = 100.0


def truth_frame(s):
    """A queue_truth stream as backtest rows: a stock book before it (its
    ask bought before the stream, so the quoter's asks have something to
    sell), then the opening book as a snapshot and, per event, its prints
    (one trade message) and its level changes (one delta message)."""
    rows, seq = [], 0
    for i in range(3):
        seq += 1
        rows.append((T0 - 1.0 + 0.1 * i, "m", "snapshot", "ask", 0.01, STOCK, "", seq))
    prints, changes = s.per_event()
    for k in range(s.n_events + 1):
        t = T0 + k * STEP
        if prints[k]:
            seq += 1
            rows += [(t, "m", "trade", "", tick * TICK, float(q), "buy" if b else "sell", seq)
                     for tick, q, b in prints[k]]
        if changes[k]:
            seq += 1
            rows += [(t, "m", "snapshot" if k == 0 else "delta", "bid" if is_bid else "ask", tick * TICK, float(q),
                      "", seq) for is_bid, tick, q in changes[k]]
    return pd.DataFrame(rows, columns=["ts", "market", "kind", "side", "price", "size", "aggressor", "seq"])


class TruthQuoter(z.Strategy):
    """queue_truth.Quoter on the backtest: the stock bought first, then after
    each book of the stream one lot bid at the best bid and one offered at
    the best ask, moved when the touch moves or the lot fills."""

    def __init__(self):
        self.q = qt.Quoter()
        self.stock_id = None
        self.ids = {True: None, False: None}  # buy side -> resting order id
        self.done = {True: 0.0, False: 0.0}
        self.lots = 0.0

    def on_book(self, market_id, book):
        e = self.engine
        if self.now < T0:
            if self.stock_id is None:
                self.stock_id = e.submit_order(z.OrderRequest("m", z.Side.Yes, BUY, STOCK, 0.01, post_only=False))
            return
        bids, asks = book.bids(), book.asks()
        best_bid = round(bids[0][0] / TICK) if bids else None
        best_ask = round(asks[0][0] / TICK) if asks else None
        cancel_bid, post_bid, cancel_ask, post_ask = self.q.decide(best_bid, best_ask)
        for buy, cancel in ((True, cancel_bid), (False, cancel_ask)):
            if cancel and self.ids[buy] is not None:
                e.cancel_order(self.ids[buy])
                self.ids[buy] = None
        for buy, tick in ((True, post_bid), (False, post_ask)):
            if tick is not None:
                self.ids[buy] = e.submit_order(z.OrderRequest("m", z.Side.Yes, BUY if buy else SELL, 1.0,
                                                              tick * TICK, post_only=True))
                self.done[buy] = 0.0

    def on_fill(self, fill):
        for buy in (True, False):
            if fill.order_id is not None and fill.order_id == self.ids[buy]:
                self.done[buy] += fill.size
                self.lots += fill.size
                done = self.done[buy] >= 1.0 - 1e-9
                self.q.filled(buy, fill.size, done)
                if done:
                    self.ids[buy] = None


#: No fees, no risk limit in the way: the benches' settings.
TRUTH_SETTINGS = dict(paper_fee_rate=0.0, risk_config=z.RiskConfig(
    max_position_per_market=1e12, max_portfolio_notional=1e12, max_order_size=1e9, dedup_window_ms=0,
    rate_limit_sustained=10**9, rate_limit_burst=10**9))


# ---------------------------------------------------------------------------
# The feed's lanes


def feed_rows(n, market=0):
    """n whole books of one market, a print between each two."""
    ts, mk, kind, side, price, size, msg = [], [], [], [], [], [], []
    for i in range(n):
        t = 1.0 + i
        for s, p in ((0, 0.40 + 0.01 * (i % 3)), (1, 0.60)):
            ts.append(t), mk.append(market), kind.append(0), side.append(s), price.append(p), size.append(5.0)
            msg.append(2 * i)
        ts.append(t + 0.5), mk.append(market), kind.append(2), side.append(1), price.append(0.40), size.append(1.0)
        msg.append(2 * i + 1)
    return (np.asarray(ts), np.asarray(mk, np.int32), np.asarray(kind, np.int8), np.asarray(side, np.int8),
            np.asarray(price), np.asarray(size), np.asarray(msg, np.int64))


def test_each_lane_replays_every_event_and_a_batch_waits_for_the_slowest_lane():
    n = 300
    feed = _zorvane._book_feed_new(-math.inf, 16, 40, lanes=3)  # batches of a few events
    _zorvane._book_feed_add(feed, *feed_rows(n), 0, ["m"])
    _zorvane._book_feed_end(feed, 0)
    engines = [z.Engine(exchange_type="book_sim") for _ in range(3)]
    seen = [[] for _ in range(3)]

    def step(lane):
        out = _zorvane._book_feed_step(feed, engines[lane], math.inf, True, True, lane)
        if type(out) is float:
            return out
        seen[lane].append(out[0])
        return out[0]

    # lane 0 runs to the end of the first batch, then waits for the others
    first = []
    while (t := step(0)) == t:
        first.append(t)
    assert 0 < len(first) < 2 * n
    assert math.isnan(_zorvane._book_feed_peek(feed, 0))
    assert _zorvane._book_feed_peek(feed, 1) == first[0]
    # the batch replays (natively) on lane 1 and step by step on lane 2; then lane 0 goes on
    ran, last, fills, marks, nxt = _zorvane._book_feed_replay(feed, engines[1], math.inf, 1)
    assert ran == len(first) and last == first[-1] and math.isnan(nxt) and marks
    while (t := step(2)) == t:
        pass
    # the last lane to finish a batch goes straight on to the next one
    assert seen[2][:len(first)] == first and len(seen[2]) > len(first)
    assert _zorvane._book_feed_peek(feed, 0) > first[-1]
    # to the end: every lane sees every event once, in order
    total = {1: ran}
    while True:
        moved = False
        for lane in (0, 2):
            while (t := step(lane)) == t:
                moved = True
        r = _zorvane._book_feed_replay(feed, engines[1], math.inf, 1)
        total[1] += r[0]
        if not moved and r[0] == 0 and math.isnan(_zorvane._book_feed_peek(feed, 0)):
            break
    assert len(seen[0]) == len(seen[2]) == total[1] == 2 * n
    assert seen[0] == seen[2] == sorted(seen[0])
    for e in engines:
        e.close()


def test_a_lane_that_leaves_holds_nothing_back_and_lanes_are_checked():
    feed = _zorvane._book_feed_new(-math.inf, 16, 40, lanes=2)
    _zorvane._book_feed_add(feed, *feed_rows(50), 0, ["m"])
    _zorvane._book_feed_end(feed, 0)
    engine = z.Engine(exchange_type="book_sim")
    _zorvane._book_feed_leave(feed, 1)
    ran = 0
    while True:
        r = _zorvane._book_feed_replay(feed, engine, math.inf, 0)
        ran += r[0]
        if math.isnan(r[4]):
            break
    assert ran == 100  # never held at a batch's end for the lane that left
    assert math.isnan(_zorvane._book_feed_peek(feed, 1))
    for call, text in [
        (lambda: _zorvane._book_feed_peek(feed, 2), "lane 2 is not one of the feed's 2 lanes"),
        (lambda: _zorvane._book_feed_replay(feed, engine, math.inf, 5), "lane 5 is not one"),
        (lambda: _zorvane._book_feed_step(feed, engine, math.inf, True, True, 2), "lane 2 is not one"),
        (lambda: _zorvane._book_feed_leave(feed, 9), "lane 9 is not one"),
        (lambda: _zorvane._book_feed_new(0.0, 16, 40, 0), "lanes must be from 1 to"),
    ]:
        with pytest.raises(ValueError, match=text):
            call()
    engine.close()


# ---------------------------------------------------------------------------
# Each model's run is the backtest it would be alone


class FixedQuoter(z.Strategy):
    """Fills and timers only (the native batches): the stock bought at the
    start, then lots resting at fixed prices around the middle of a truth
    stream, each posted again once filled; it stops at its `stop_after`-th fill."""

    PRICES = ((BUY, 0.49), (BUY, 0.48), (SELL, 0.51), (SELL, 0.52))

    def __init__(self, stop_after=None):
        self.stop_after = stop_after
        self.resting = {}
        self.fills_seen, self.timer_times = [], []
        self.stock_id = None

    def on_start(self):
        self.stock_id = self.engine.submit_order(z.OrderRequest("m", z.Side.Yes, BUY, STOCK, 0.01, post_only=False))
        self.set_timer("quote", 0.02, start=T0)

    def on_timer(self, name):
        self.timer_times.append(self.now)
        for side, price in self.PRICES:
            if (side, price) not in self.resting.values():
                oid = self.engine.submit_order(z.OrderRequest("m", z.Side.Yes, side, 1.0, price, post_only=True))
                if oid is not None:
                    self.resting[oid] = (side, price)

    def on_fill(self, fill):
        self.fills_seen.append((self.now, fill.order_id, fill.size))
        self.resting.pop(fill.order_id, None)
        if self.stop_after is not None and len(self.fills_seen) == self.stop_after:
            self.stop()


@pytest.mark.parametrize("path", ["native batches", "one by one"])
@pytest.mark.parametrize("cells", [None, 60], ids=["batches", "small batches"])
def test_each_model_runs_as_its_own_backtest_would(path, cells, monkeypatch):
    if cells is not None:
        monkeypatch.setattr(_settings, "PIECE_CELLS", cells)
        monkeypatch.setattr(_settings, "PIECE_ROWS", 7)
    data = truth_frame(qt.generate("balanced", 3000, 2))
    cls = FixedQuoter if path == "native batches" else TruthQuoter
    # an even split of cancels: a model unlike each of the others here
    chosen = dict(fill_model="queue", fill_lambda=0.0, entry_latency=0.002, cancel_latency=0.001, **TRUTH_SETTINGS)
    res = z.backtest(cls(), data, seed=4, bounds=EXPLICIT, **chosen)
    assert set(res.bounds) == set(EXPLICIT)
    same_run(res, alone(cls(), data, chosen, seed=4))
    for name, over in EXPLICIT.items():
        same_run(res.bounds[name], alone(cls(), data, {**chosen, **over}, seed=4))
        assert res.bounds[name].strategy is not res.strategy and res.bounds[name].engine is not res.engine
    # the models differ, and the band spans them
    pnls = [res.total_pnl(), *(r.total_pnl() for r in res.bounds.values())]
    assert len({round(p, 9) for p in pnls}) == len(pnls)
    assert res.band() == (min(pnls), res.total_pnl(), max(pnls))
    assert len(res.fills) > 20


def test_lanes_read_a_dataset_of_several_days_once(tmp_path, monkeypatch):
    data = stream(n=600, days=3)
    write_recorded(tmp_path, data, row_group_size=40)
    reads = []
    real = _Reader.batches

    def counted(self, path, *a, **kw):
        for part in real(self, path, *a, **kw):
            reads.append(path)
            yield part

    monkeypatch.setattr(_Reader, "batches", counted)
    res = z.backtest(WatchingQuoter(), str(tmp_path), bounds=EXPLICIT, fill_model="queue")
    with_bounds = len(reads)
    reads.clear()
    single = z.backtest(WatchingQuoter(), str(tmp_path), fill_model="queue")
    assert with_bounds == len(reads) > 10  # the row groups are read once for every lane
    same_run(res, single)
    assert res.strategy.seen == single.strategy.seen
    for name, over in EXPLICIT.items():
        other = z.backtest(WatchingQuoter(), str(tmp_path), **over)
        same_run(res.bounds[name], other)
        assert res.bounds[name].strategy.seen == other.strategy.seen


class WatchingFixedQuoter(FixedQuoter):
    """The same, made to see every book (one event at a time)."""

    def on_book(self, market_id, book):
        self.__dict__.setdefault("seen", []).append((self.now, book.bids()[:1], book.asks()[:1]))


@pytest.mark.parametrize("cls", [FixedQuoter, WatchingFixedQuoter])
def test_a_model_whose_strategy_stops_ends_alone_and_the_others_go_on(cls):
    data = truth_frame(qt.generate("balanced", 3000, 2))
    models = {"risk_averse": EXPLICIT["risk_averse"], "log": EXPLICIT["log"]}
    chosen = dict(fill_model="queue", fill_lambda=0.0, **TRUTH_SETTINGS)
    res = z.backtest(cls(stop_after=12), data, seed=2, bounds=models, **chosen)
    runs = [res, *res.bounds.values()]
    assert [len(r.strategy.fills_seen) for r in runs] == [12, 12, 12]
    assert len({r.events for r in runs}) == 3  # each stopped at its own event
    same_run(res, z.backtest(cls(stop_after=12), data, seed=2, **chosen))
    for name, over in models.items():
        same_run(res.bounds[name], z.backtest(cls(stop_after=12), data, seed=2, **over, **TRUTH_SETTINGS))


class Locked(Quoter):
    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()


class FailsInOneModel(Quoter):
    """Raises in on_fill of the probabilistic model's run only (told by its engine)."""

    def on_fill(self, fill):
        super().on_fill(fill)
        if self.engine is not None and self is not getattr(type(self), "chosen", None):
            raise RuntimeError("boom")


def test_bad_bounds_and_strategies_that_cannot_be_copied_are_refused(tmp_path):
    data = stream(n=100)
    db = tmp_path / "j.db"
    for kw, error, text in [
        (dict(bounds="yes"), TypeError, "bounds must be True, False or a dict"),
        (dict(bounds={}), TypeError, "bounds must be True, False or a dict"),
        (dict(bounds={"x": "queue"}), TypeError, r"bounds\['x'\] must be a dict of engine settings"),
        (dict(bounds={"x": {"db_path": str(db)}}), ValueError, "db_path cannot differ"),
        (dict(bounds={"x": {"fill_model": "nonsense"}}, db_path=str(db)), ValueError,
         "bounds: the x model .*cannot run: .*fill_model"),
    ]:
        with pytest.raises(error, match=text):
            z.backtest(Quoter(), data, **kw)
    assert not db.exists()  # a model refused leaves no journal behind
    with pytest.raises(TypeError, match="copy.deepcopy.*Locked cannot be copied"):
        z.backtest(Locked(), data, bounds=EXPLICIT)
    plain = z.backtest(Quoter(), data)
    assert plain.bounds is None
    with pytest.raises(ValueError, match="no bounds"):
        plain.band()


def test_a_strategy_run_before_is_copied_without_its_old_engine():
    data = stream(n=300)
    s = Quoter()
    first = z.backtest(s, data, fill_model="queue")
    again = z.backtest(s, data, fill_model="queue", bounds={"power3": EXPLICIT["power3"]})
    assert again.bounds["power3"].strategy.engine is not first.engine
    assert fill_rows(again) == fill_rows(first)


def test_band_figures_and_a_failing_model_ends_the_run(tmp_path, caplog):
    data = stream(n=500)
    res = z.backtest(Quoter(), data, bounds=EXPLICIT, fill_model="queue", cash=1000.0)
    runs = [res, *res.bounds.values()]
    for figure, of in [
        ("total_pnl", lambda r: r.total_pnl()),
        ("fills", lambda r: len(r.fills)),
        ("volume", lambda r: sum(f.size for f in r.fills)),
        ("fees", lambda r: sum(f.fee for f in r.fills)),
        ("realized", lambda r: r.status.total_realized_pnl),
        ("final_cash", lambda r: r.final_cash),
        (lambda r: 2.0 * len(r.fills), lambda r: 2.0 * len(r.fills)),
    ]:
        values = [float(of(r)) for r in runs]
        assert res.band(figure) == pytest.approx((min(values), values[0], max(values)))
    assert res.band("total_pnl")[0] <= res.total_pnl() <= res.band("total_pnl")[2]
    with pytest.raises(ValueError, match="unknown figure 'sharpe'"):
        res.band("sharpe")
    assert "[" in repr(res)
    nocash = z.backtest(Quoter(), data, bounds={"power3": EXPLICIT["power3"]})
    with pytest.raises(ValueError, match="no cash"):
        nocash.band("final_cash")
    # a model's strategy failing ends the whole backtest, as the chosen one's does
    s = FailsInOneModel()
    FailsInOneModel.chosen = s
    try:
        with pytest.raises(RuntimeError, match="boom"):
            z.backtest(s, data, bounds={"power3": EXPLICIT["power3"]}, fill_model="queue",
                       db_path=str(tmp_path / "f.db"))
    finally:
        del FailsInOneModel.chosen
    rep = z.report(str(tmp_path / "f.db"))
    assert len(rep.run_ids()) == 1 and rep.runs["ended_at"].notna().all()  # the chosen run's journal ended


def test_only_the_chosen_model_is_journalled_and_the_report_shows_the_band(tmp_path):
    data = stream(n=500)
    db = tmp_path / "j.db"
    res = z.backtest(Quoter(), data, bounds=EXPLICIT, fill_model="queue", db_path=str(db))
    assert res.journal == str(db) and res.run_id is not None
    for r in res.bounds.values():
        assert r.journal is None and r.run_id is None
    rep = res.report()
    assert len(rep.run_ids()) == 1
    low, value, high = res.band()
    summary = rep.summary()
    assert summary["total_pnl"] == pytest.approx(value, abs=1e-9)
    assert summary["bands"]["total_pnl"] == pytest.approx((low, high))
    assert summary["bands"]["fills"] == pytest.approx(res.band("fills")[::2])
    cells = dict(bt_cells(summary))
    assert cells["P&L band"] == f"{low:+,.2f} USD to {high:+,.2f} USD"
    assert "Fills band" in cells and "Fees band" in cells
    page = tmp_path / "sheet.html"
    rep.tear_sheet(str(page))
    assert "P&amp;L band" in page.read_text()
    # the journal keeps the band: a report read from it alone shows the same
    assert z.report(str(db)).summary()["bands"] == summary["bands"]


def bt_cells(summary):
    from zorvane.reports import _summary_cells

    return _summary_cells(summary)


def test_bounds_true_runs_the_pessimistic_and_optimistic_queues():
    data = stream(n=500)
    chosen = dict(fill_model="queue", fill_lambda=2.0)
    res = z.backtest(WatchingQuoter(), data, seed=1, bounds=True, **chosen)
    assert set(res.bounds) == {"pessimistic", "optimistic"}
    same_run(res.bounds["pessimistic"], alone(WatchingQuoter(), data, {**chosen, **_PESSIMISTIC}, seed=1))
    same_run(res.bounds["optimistic"], alone(WatchingQuoter(), data, {**chosen, **_OPTIMISTIC}, seed=1))
    # the optimistic queue fills resting orders at least as often as the pessimistic one
    assert len(res.bounds["optimistic"].fills) >= len(res.bounds["pessimistic"].fills)


# ---------------------------------------------------------------------------
# Against the exact queue


def truth_run(kind, n=5000, seed=1, **kw):
    s = qt.generate(kind, n, seed)
    res = z.backtest(TruthQuoter(), truth_frame(s), fill_model="queue", **TRUTH_SETTINGS, **kw)
    stock = sum(f.size for f in res.fills if f.order_id == res.strategy.stock_id)
    assert stock == STOCK
    # the engine's total P&L counts the stock too: marked at the stream's last mid, bought at 0.01
    true_total = s.truth.pnl() + STOCK * (s.truth.last_mid_tick * TICK - 0.01)
    return s, res, true_total


@pytest.mark.parametrize("kind", sorted(qt.KINDS))
def test_the_exact_queue_pnl_falls_inside_the_band(kind):
    s, res, true_total = truth_run(kind, bounds=True)
    low, value, high = res.band()
    assert low - 1e-9 <= true_total <= high + 1e-9, (kind, low, true_total, high)
    lots = {name: r.strategy.lots for name, r in res.bounds.items()}
    assert lots["pessimistic"] <= s.truth.lots <= lots["optimistic"]


def test_the_truth_quoter_on_the_backtest_is_the_quoter_of_the_benches():
    # the strategy's P&L by the engine is the bench's own P&L formula on its fills
    s, res, true_total = truth_run("balanced", n=2000, bounds={"risk_averse": EXPLICIT["risk_averse"]})
    for r in (res, res.bounds["risk_averse"]):
        quotes = [f for f in r.fills if f.order_id != r.strategy.stock_id]
        cash = -sum((1 if f.order_side == BUY else -1) * f.price * f.size for f in quotes)
        inv = sum((1 if f.order_side == BUY else -1) * f.size for f in quotes)
        mine = cash + inv * s.truth.last_mid_tick * TICK + STOCK * (s.truth.last_mid_tick * TICK - 0.01)
        assert r.total_pnl() == pytest.approx(mine, abs=1e-9)
        assert r.strategy.q.inventory == inv
    # only prints move the pessimistic queue: it fills no more than the exact queue does
    assert res.bounds["risk_averse"].strategy.lots <= s.truth.lots
