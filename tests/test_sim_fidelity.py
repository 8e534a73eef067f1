"""book_sim beyond one lot and one market: prints through a resting order's
price pass its queue, the pessimistic and optimistic queues bound an exact
first-in-first-out queue, latency counts from the run's time across markets,
and a backtest's latency can come from the data's feed delays."""
import math
import random

import numpy as np
import pytest

import _zorvane as z
import zorvane

NO_LIMITS = dict(max_position_per_market=1e12, max_portfolio_notional=1e12, max_order_size=1e9,
                 dedup_window_ms=0, rate_limit_sustained=10**9, rate_limit_burst=10**9)
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
TICK = 0.01
ASKS = [(0.60, 10.0)]
T0 = 1_767_225_600.0  # 2026-01-01 00:00 UTC


def engine(**kw):
    return z.Engine(exchange_type="book_sim", paper_fee_rate=0.0, risk_config=z.RiskConfig(**NO_LIMITS), **kw)


def bid(market, price, size):
    return z.OrderRequest(market, z.Side.Yes, BUY, size, price, post_only=True)


# --- a print through the order's price --------------------------------------------------------------

# A 5-lot bid at 0.48 with 4 lots ahead of it; (engine keywords, prints, lots it fills).
THROUGH = {
    "a 6-lot sell through the bid fills 2 lots": (dict(fill_model="queue"), [(0.47, 6, SELL)], 2.0),
    "the same sweep printed level by level": (dict(fill_model="queue"), [(0.48, 4, SELL), (0.47, 2, SELL)], 2.0),
    "less than the volume ahead fills nothing": (dict(fill_model="queue"), [(0.46, 4, SELL)], 0.0),
    "more than the queue and the order": (dict(fill_model="queue", fill_lambda=3.0), [(0.47, 30, SELL)], 5.0),
    "whole lots of 0.5": (dict(fill_model="queue", lot_size=0.5), [(0.47, 5.75, SELL)], 1.5),
    "under every queue function": (dict(fill_model="queue", fill_queue_func="log"), [(0.47, 6, SELL)], 2.0),
    "risk-averse": (dict(fill_model="queue", fill_queue_func="risk_averse"), [(0.47, 6, SELL)], 2.0),
    "optimistic": (dict(fill_model="queue", fill_queue_func="optimistic"), [(0.47, 6, SELL)], 2.0),
    "the level-walking models keep filling what is left": ({}, [(0.47, 1, SELL)], 5.0),
}


@pytest.mark.parametrize("kw,prints,lots", THROUGH.values(), ids=list(THROUGH))
def test_a_print_through_a_resting_order_passes_its_queue(kw, prints, lots):
    e = engine(**kw)
    e.update_book("m", [(0.48, 4.0), (0.47, 10.0)], ASKS, 1.0)
    oid = e.submit_order(bid("m", 0.48, 5.0))
    e.tick("m", 0.5)
    e.update_trades("m", prints, 2.0)
    e.tick("m", 0.5)
    got = e.recent_fills()
    assert sum(f.size for f in got) == lots
    assert all((f.order_id, f.price, f.is_maker) == (oid, 0.48, True) for f in got)


# --- the queue models against an exact first-in-first-out queue ------------------------------------

class ShadowQueue:
    """One side (bids) of a book order by order, and resting bids of ours
    followed in their exact places without being in the book: the stream is
    the market without them. Market sells sweep the best levels from the
    front; a bid of ours is reached by the volume that trades at or below its
    price beyond the orders that stood ahead of it when it was posted (those
    still there), in whole lots."""

    def __init__(self, rnd):
        self.rnd = rnd
        self.levels = {}  # tick -> [[order id, size], ...], front first
        self.next_id = 0
        for t in range(44, 51):
            for _ in range(rnd.randint(1, 3)):
                self.add(t, rnd.randint(1, 6))
        self.ours = []  # [tick, mark, left]

    def add(self, tick, size):
        self.next_id += 1
        self.levels.setdefault(tick, []).append([self.next_id, size])

    def size(self, tick):
        return sum(s for _, s in self.levels.get(tick, ()))

    def book(self):
        return [(t * TICK, float(self.size(t))) for t in sorted(self.levels, reverse=True)]

    def post(self, tick, size):
        self.ours.append([tick, self.next_id, size])

    def ahead(self, tick, mark):
        return sum(s for oid, s in self.levels.get(tick, ()) if oid <= mark)

    def sell(self, size):
        """A market sell: its prints (price, size, SELL) in sweep order, and
        the lots it fills of each bid of ours."""
        aheads = [self.ahead(t, m) for t, m, _ in self.ours]
        prints, passed = [], [0] * len(self.ours)
        for t in sorted(self.levels, reverse=True):
            if size <= 0:
                break
            level, taken = self.levels[t], 0
            while size > 0 and level:
                q = min(level[0][1], size)
                level[0][1] -= q
                size -= q
                taken += q
                if level[0][1] == 0:
                    level.pop(0)
            if not level:
                del self.levels[t]
            prints.append((t * TICK, float(taken), SELL))
            for i, (tick, _, _) in enumerate(self.ours):
                if t <= tick:
                    passed[i] += taken
        filled = []
        for i, o in enumerate(self.ours):
            lots = min(o[2], max(0, passed[i] - aheads[i]))
            o[2] -= lots
            filled.append(lots)
        return prints, filled

    def cancel(self):
        """A whole order out of its level, wherever it stands."""
        t = self.rnd.choice(sorted(self.levels))
        level = self.levels[t]
        if len(self.levels) == 1 and len(level) == 1:
            return
        level.pop(self.rnd.randrange(len(level)))
        if not level:
            del self.levels[t]


def exact_run(seed, cancels, funcs, n_events=600):
    """The lots filled per event of bids posted every 25 events (5 lots at
    the best bid, 3 a tick below, each resting until filled): by the exact
    queue, and by book_sim under each queue function on the stream it
    emits. {"truth" or function: [lots of event 1, ...]}."""
    rnd = random.Random(seed)
    truth = ShadowQueue(rnd)
    engines = {f: engine(fill_model="queue", fill_queue_func=f) for f in funcs}
    for e in engines.values():
        e.update_book("m", truth.book(), ASKS, 1.0)
    out = {"truth": [], **{f: [] for f in funcs}}
    for k in range(1, n_events + 1):
        r = rnd.random()
        prints, filled = [], [0]
        if r < 0.25:
            size = rnd.randint(10, 30) if rnd.random() < 0.2 else rnd.randint(1, 6)
            prints, filled = truth.sell(min(size, sum(truth.size(t) for t in truth.levels) - 1))
        elif cancels and r < 0.6:
            truth.cancel()
        else:
            top = max(truth.levels)
            truth.add(rnd.randint(max(top - 4, 30), min(top + 1, 51)), rnd.randint(1, 6))
        out["truth"].append(sum(filled))
        for f, e in engines.items():
            before = len(e.recent_fills())
            if prints:
                e.update_trades("m", prints, 1.0 + k)
            e.update_book("m", truth.book(), ASKS, 1.0 + k)
            e.tick("m", 0.5)
            out[f].append(sum(x.size for x in e.recent_fills()[before:]))
        if k % 25 == 1:
            best = max(truth.levels)
            for tick, size in ((best, 5), (best - 1, 3)):
                truth.post(tick, size)
                for e in engines.values():
                    e.submit_order(bid("m", tick * TICK, float(size)))
    return out


@pytest.mark.parametrize("seed", range(1, 7))
def test_without_cancels_the_queue_model_fills_as_the_exact_queue(seed):
    """Levels shrink only by the prints: every queue function keeps the exact
    volume ahead, so a multi-lot bid fills lot for lot, event for event, as
    the exact queue, sweeps through its price included."""
    funcs = ("power", "log", "risk_averse", "optimistic")
    got = exact_run(seed, cancels=False, funcs=funcs)
    assert sum(got["truth"]) > 0
    for f in funcs:
        assert got[f] == got["truth"], f


@pytest.mark.parametrize("seed", range(1, 7))
def test_the_pessimistic_and_optimistic_queues_bound_the_exact_queue(seed):
    """With cancels from anywhere in the queue, the risk-averse queue (only
    prints move it) never fills before the exact queue, and the optimistic
    one (every cancel from the front) never after it."""
    got = exact_run(seed, cancels=True, funcs=("risk_averse", "optimistic", "power"))
    low, truth, high = (np.cumsum(got[k]) for k in ("risk_averse", "truth", "optimistic"))
    assert (low <= truth).all() and (truth <= high).all()
    assert (low < high).any()  # the cancels matter on this stream
    power = np.cumsum(got["power"])
    assert (low <= power).all() and (power <= high).all()


# --- latency on the run's clock --------------------------------------------------------------------

@pytest.mark.parametrize("what,latency,fills", [
    ("cancel", 0.005, 1),   # sent at a's 10.000, at the venue at 10.005: the print at 10.003 fills the bid
    ("cancel", 0.002, 0),   # at the venue at 10.002, before the print
    ("order", 0.005, 0),    # arrives at 10.005: the print at 10.003 comes before it
    ("order", 0.002, 1),
])
def test_latency_counts_from_the_latest_event_of_any_market(what, latency, fills):
    """Market b's last event is at 9.996; the strategy acts on market a's
    event at 10.000. Timed from b's own clock its cancel (or order) would
    reach b at 9.996 + latency, 4 ms early."""
    e = engine(fill_model="queue", **{"cancel_latency" if what == "cancel" else "entry_latency": latency})
    e.update_book("b", [(0.44, 5.0)], ASKS, 9.0)
    resting = e.submit_order(bid("b", 0.45, 1.0)) if what == "cancel" else None
    e.update_book("b", [(0.44, 5.0)], ASKS, 9.996)
    e.tick("b", 0.5)
    e.update_book("a", [(0.30, 5.0)], ASKS, 10.000)
    e.tick("a", 0.5)
    if what == "cancel":
        e.cancel_order(resting)
    else:
        e.submit_order(bid("b", 0.45, 1.0))
    e.update_trades("b", [(0.45, 1.0, SELL)], 10.003)
    e.tick("b", 0.5)
    e.update_book("b", [(0.44, 5.0)], ASKS, 10.006)
    e.tick("b", 0.5)
    assert [f.timestamp for f in e.recent_fills()] == [10.003] * fills


def two_markets():
    """Market b: a book at 1 s and 9.996 s, a seller's print at its 0.45 at
    10.003 s; market a: books at 0.5 s and 10.000 s (times after T0)."""
    rows = []
    for t, m, bids in ((0.5, "a", [0.30]), (1.0, "b", [0.44]), (9.996, "b", [0.44]), (10.0, "a", [0.31]),
                       (10.010, "b", [0.44])):
        rows += [(T0 + t, m, "snapshot", "bid", p, 5.0, "") for p in bids]
        rows.append((T0 + t, m, "snapshot", "ask", 0.60, 5.0, ""))
    rows.append((T0 + 10.003, "b", "trade", "", 0.45, 1.0, "sell"))
    rows.sort(key=lambda r: r[0])
    cols = list(zip(*rows))
    return dict(ts=np.array(cols[0]), market=list(cols[1]), kind=list(cols[2]), side=list(cols[3]),
                price=np.array(cols[4]), size=np.array(cols[5]), aggressor=list(cols[6]))


class CancelOnA(zorvane.Strategy):
    """Bids 0.45 on b at b's first book; cancels it at a's second book, or
    at a timer at 10.000 s."""

    def __init__(self, by_timer):
        self.by_timer, self.bid, self.a_books = by_timer, None, 0

    def on_start(self):
        if self.by_timer:
            self.set_timer("cancel", 100.0, start=T0 + 10.0)

    def on_timer(self, name):
        self.cancel()

    def on_book(self, market_id, book):
        if market_id == "b" and self.bid is None:
            self.bid = self.engine.submit_order(bid("b", 0.45, 1.0))
        elif market_id == "a":
            self.a_books += 1
            if self.a_books == 2 and not self.by_timer:
                self.cancel()

    def cancel(self):
        if self.bid is not None and self.now < T0 + 10.003:
            self.engine.cancel_order(self.bid)


@pytest.mark.parametrize("by_timer", [False, True], ids=["on a's book", "at a timer"])
@pytest.mark.parametrize("latency,fills", [(0.005, 1), (0.002, 0)])
def test_a_backtests_cancel_from_one_market_is_timed_on_the_runs_clock(by_timer, latency, fills):
    result = zorvane.backtest(CancelOnA(by_timer), two_markets(), fill_model="queue", cancel_latency=latency,
                              progress=False)
    assert [(f.market_id, f.timestamp) for f in result.fills] == [("b", T0 + 10.003)] * fills


# --- latency from the data ------------------------------------------------------------------------

def delayed_rows(n=400, seed=5):
    """Books and prints of one market every 0.1 s over 40 s, the venue's
    time 20 ms before the receive time for 20 s and then 250 ms (jittered),
    plus rows the delays leave out: no venue time, a venue time after the
    receive time."""
    rng = np.random.default_rng(seed)
    rows, seq = [], 0
    for i in range(n):
        t = T0 + 0.1 * i + 0.05
        d = (0.020 if i < 200 else 0.250) + float(rng.uniform(-5e-4, 5e-4))
        venue = t - d
        if i % 50 == 7:
            venue = math.nan
        elif i % 50 == 9:
            venue = t + 1.0
        seq += 1
        if i % 3 == 0:
            rows.append((t, venue, "m", "trade", "", 0.45, 1.0, "sell", seq))
        else:
            size = float(rng.integers(1, 9))
            rows += [(t, venue, "m", "snapshot", "bid", 0.45, size, "", seq),
                     (t, venue, "m", "snapshot", "ask", 0.55, 5.0, "", seq)]
    cols = list(zip(*rows))
    return dict(recorded_at=np.array(cols[0]), timestamp=np.array(cols[1]), market=list(cols[2]),
                kind=list(cols[3]), side=list(cols[4]), price=np.array(cols[5]), size=np.array(cols[6]),
                aggressor=list(cols[7]), seq=np.array(cols[8], dtype=np.int64))


def write_dataset(root, frame):
    """The rows as the recorder lays them out: book_updates and trades of one day and market."""
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    trade = np.array(frame["kind"]) == "trade"
    d = "date=2026-01-01/market=polymarket%3Am"
    for table, keep in (("book_updates", ~trade), ("trades", trade)):
        pick = {k: np.asarray(v)[keep] for k, v in frame.items()}
        n = int(keep.sum())
        cols = dict(id=np.arange(1, n + 1), seq=pick["seq"], market_id=pick["market"], exchange=["polymarket"] * n)
        cols.update(dict(kind=pick["kind"], side=pick["side"]) if table == "book_updates"
                    else dict(aggressor=pick["aggressor"]))
        cols.update(price=pick["price"], size=pick["size"], timestamp=pick["timestamp"],
                    recorded_at=pick["recorded_at"], source_id=["rec-x"] * n)
        out = root / table / d
        out.mkdir(parents=True)
        pq.write_table(pa.table(cols), out / "part-rec-x-1-9.parquet", row_group_size=100)


def expected_delays(frame, lo=-math.inf, hi=math.inf):
    got, venue = frame["recorded_at"], frame["timestamp"]
    per = {}
    for r, v in zip(got.tolist(), venue.tolist()):
        if math.isfinite(v) and r - v >= 0 and lo <= r < hi:
            per.setdefault(math.floor(r), []).append(r - v)
    return [(float(s), float(np.median(per[s]))) for s in sorted(per)]


def test_recorded_delays_are_per_second_medians_of_receive_less_venue_time(tmp_path):
    frame = delayed_rows()
    write_dataset(tmp_path, frame)
    rows = zorvane.data.recorded_delays(tmp_path)
    np.testing.assert_allclose(rows, expected_delays(frame), rtol=0, atol=1e-12)
    assert len(rows) == 40
    assert rows[0][1] == pytest.approx(0.02, abs=6e-4) and rows[-1][1] == pytest.approx(0.25, abs=6e-4)
    # narrowed to a time range and to markets
    np.testing.assert_allclose(zorvane.data.recorded_delays(tmp_path, ["m"], T0 + 10.0, T0 + 12.5),
                               expected_delays(frame, T0 + 10.0, T0 + 12.5), rtol=0, atol=1e-12)
    assert zorvane.data.recorded_delays(tmp_path, ["other"]) == []


class Quoter(zorvane.Strategy):
    """Re-bids at the touch every second."""

    def on_start(self):
        self.set_timer("quote", 1.0)

    def on_timer(self, name):
        self.engine.cancel_market("m")
        self.engine.submit_order(bid("m", 0.45, 2.0))


def fills(result):
    return [(f.order_id, f.size, f.price, f.timestamp) for f in result.fills]


@pytest.mark.parametrize("on_disk", [True, False], ids=["dataset", "frame"])
def test_recorded_latency_is_the_datas_delays_interpolated(tmp_path, on_disk):
    frame = delayed_rows()
    data = frame
    if on_disk:
        write_dataset(tmp_path, frame)
        data = tmp_path
    run = lambda **kw: zorvane.backtest(Quoter(), data, fill_model="queue", progress=False, **kw)  # noqa: E731
    recorded = run(entry_latency="recorded", cancel_latency="recorded")
    rows = np.asarray(expected_delays(frame))
    assert fills(recorded) == fills(run(entry_latency=rows, cancel_latency=rows))
    assert fills(recorded) != fills(run())
    assert recorded.fills


def test_a_latency_function_is_sampled_once_a_second(tmp_path):
    frame = delayed_rows()
    run = lambda **kw: zorvane.backtest(Quoter(), frame, fill_model="queue", progress=False, **kw)  # noqa: E731
    assert fills(run(entry_latency=lambda t: 0.004, cancel_latency=lambda t: 0.001)) == fills(
        run(entry_latency=0.004, cancel_latency=0.001))
    seen = []
    run(entry_latency=lambda t: seen.append(t) or 0.0)
    assert seen == [float(s) for s in range(int(T0), int(T0) + 41)]


@pytest.mark.parametrize("kw,text", [
    (dict(entry_latency=lambda t: -1.0), r"^entry_latency\(1767225600\.0\) returned -1\.0: a latency must be "),
    (dict(cancel_latency=lambda t: math.nan), r"^cancel_latency\(1767225600\.0\) returned nan: "),
    (dict(entry_latency=lambda t: "1"), r"^entry_latency\(1767225600\.0\) returned '1': "),
    (dict(entry_latency="observed"), r"^entry_latency must be seconds, \(time, latency\) rows, 'recorded' or a "),
    (dict(cancel_latency="recorded"), r"^cancel_latency='recorded': no row of the data has both the venue's time"),
])
def test_bad_latency_values_are_refused(kw, text):
    frame = delayed_rows(60)
    if kw.get("cancel_latency") == "recorded":
        del frame["timestamp"]
    with pytest.raises(ValueError, match=text):
        zorvane.backtest(Quoter(), frame, progress=False, **kw)
