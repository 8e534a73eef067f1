"""Replaying a recorded stream in one call: `zorvane.Engine.replay_book` beside
hftbacktest's numba loop on the same stream, doing the same work, on books of
10 and of 20 levels a side.

The stream is one market of queue_truth's generator (a whole order-by-order
book that emits the level-2 changes and the trade prints, one event per
millisecond): --events events after the opening book. A feed of the N best
levels is cut from it (`--depths`, 10 and 20 by default): the book is the
generator's plus a standing ladder of deep levels, so that N levels a side
always show; the levels that enter or leave the window are changes like any
other. Both sides get the window in their own form, built before the clock
starts: replay_book the whole book of each event as (n, 2N) arrays of (price,
size) pairs and the prints as (event, price, size, aggressor) rows;
hftbacktest its event rows (each event's prints, then the levels that changed).

Runs per depth, interleaved round by round (a fresh engine or backtest each
time, its construction not timed):
  replay_book bare          no strategy: the simulator alone on the stream
  hftbacktest bare          one elapse over the whole stream, no orders
  replay_book + re-quoter   a one-lot quoter in Python called on its fills and
                            on a timer every --timer seconds (25 ms): it
                            withdraws its quotes and posts one at the best bid
                            (inventory below --max-inv) and one at the best
                            ask (anything held). It re-quotes with one call,
                            Engine._requote, where the engine has it
                            (otherwise cancel_market and two submit_order)
  hftbacktest + re-quoter   the same quoter in an @njit loop over
                            HashMapMarketDepthBacktest: it steps one event at
                            a time, looks for its filled orders and re-quotes
                            on a fill or the timer, as above
Both quoters use the queue model of power 2 with the prints (no partial
fills, zero latency). numba's compile (the first calls, on a short stream) is
timed apart and left out. Printed: median events/s with its range over the
rounds, the fills each made (a check that both did the work), the load
average before and after, and replay_book's events/s as a share of
hftbacktest's per round (above 1: faster; the goal is 1.2x).

    python benches/bench_replay.py [--events 100000] [--rounds 7] [--depths 10,20] [--timer 0.025]
    python benches/bench_replay.py --fast      (30,000 events, 3 rounds)
"""

from __future__ import annotations

import argparse
import math
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("ZORVANE_LOG", "error")  # engines closed with lots open warn
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spinning beside the timed loops

import numpy as np  # noqa: E402

import queue_truth as qt  # noqa: E402

MARKET = "m"
T0 = qt.T0  # seconds, event 0
STEP = 0.001  # one event per millisecond
HBT_BASE_NS = 1_000_000_000
HBT_STEP_NS = 1_000_000
GOAL = 1.2
# The standing deep levels: far from where the balanced stream's prices go
# (its fair value stays within a few ticks of 50).
LADDER_SIZE = 100
BID_LADDER = range(11, 31)
ASK_LADDER = range(70, 90)


def windows(stream, depth):
    """Per event: (prints, bids, asks, changes), the book's N best levels a
    side as (tick, size) lists best first, and the changes of that window
    from the event before as (is_bid, tick, new size; 0 = gone)."""
    out = []
    prev = ({}, {})
    for _, prints, bids, asks in qt.replay_books(stream):
        b = dict.fromkeys(BID_LADDER, LADDER_SIZE)
        for t, s in bids.items():
            b[t] = b.get(t, 0) + s
        a = dict.fromkeys(ASK_LADDER, LADDER_SIZE)
        for t, s in asks.items():
            a[t] = a.get(t, 0) + s
        wb = sorted(b.items(), reverse=True)[:depth]
        wa = sorted(a.items())[:depth]
        now = (dict(wa), dict(wb))
        changes = []
        for is_bid in (1, 0):
            old, new = prev[is_bid], now[is_bid]
            for t, s in new.items():
                if old.get(t) != s:
                    changes.append((is_bid, t, s))
            for t in old:
                if t not in new:
                    changes.append((is_bid, t, 0))
        prev = now
        out.append((prints, wb, wa, changes))
    return out


def replay_arrays(stream, win, depth):
    """times (n,), bids and asks (n, 2N) with each event's window (NaN
    padding), trades (m, 4): what replay_book takes."""
    n = len(win)
    bids = np.full((n, 2 * depth), np.nan)
    asks = np.full((n, 2 * depth), np.nan)
    for i, (_, b, a, _) in enumerate(win):
        for k, (t, s) in enumerate(b):
            bids[i, 2 * k] = t * qt.TICK
            bids[i, 2 * k + 1] = s
        for k, (t, s) in enumerate(a):
            asks[i, 2 * k] = t * qt.TICK
            asks[i, 2 * k + 1] = s
    # (event, price, size, aggressor: 0 Buy, 1 Sell)
    trades = np.array([(e, t * qt.TICK, float(q), 0.0 if b else 1.0) for e, t, q, b in stream.trades],
                      dtype=float).reshape(-1, 4)
    times = T0 + STEP * np.arange(n)
    return times, bids, asks, trades


def hbt_rows(win):
    """The window as hftbacktest's event rows: each event's prints, then its
    changed levels, at BASE + k ms."""
    from hftbacktest import BUY_EVENT, DEPTH_EVENT, EXCH_EVENT, LOCAL_EVENT, SELL_EVENT, TRADE_EVENT
    from hftbacktest.types import event_dtype

    both = EXCH_EVENT | LOCAL_EVENT
    rows = []
    for k, (prints, _, _, changes) in enumerate(win):
        ts = HBT_BASE_NS + k * HBT_STEP_NS
        for t, s, b in prints:
            rows.append((both | TRADE_EVENT | (BUY_EVENT if b else SELL_EVENT), ts, ts, t * qt.TICK, float(s), 0, 0,
                         0.0))
        for is_bid, t, s in changes:
            rows.append((both | DEPTH_EVENT | (BUY_EVENT if is_bid else SELL_EVENT), ts, ts, t * qt.TICK, float(s), 0,
                         0, 0.0))
    return np.array(rows, event_dtype)


# ---------------------------------------------------------------- replay_book

def new_engine():
    import zorvane
    risk = zorvane.RiskConfig(max_position_per_market=1e12, max_portfolio_notional=1e12, max_order_size=1e9,
                              dedup_window_ms=0, rate_limit_sustained=10**9, rate_limit_burst=10**9,
                              max_daily_drawdown_pct=100.0)
    return zorvane.Engine(exchange_type="book_sim", paper_fee_rate=0.0, fill_model="queue", fill_lambda=2.0,
                          risk_config=risk)


def has_requote():
    import zorvane
    return hasattr(zorvane.Engine, "_requote")


class Requote:
    """The quoter replay_book calls on its fills and timers; its quotes are
    post-only (OrderRequest's default)."""

    def __init__(self, e, times, bids, asks, max_inv, one_call):
        import zorvane
        self.e = e
        self.t0 = float(times[0])
        self.bid = bids[:, 0].tolist()
        self.ask = asks[:, 0].tolist()
        self.max_inv = max_inv
        self.inv = 0.0
        self.calls = 0
        self.buy = zorvane.OrderSide.Buy
        self.sell = zorvane.OrderSide.Sell
        self.yes = zorvane.Side.Yes
        self.request = zorvane.OrderRequest
        self.requote = getattr(e, "_requote", None) if one_call else None

    def __call__(self, t, fills):
        self.calls += 1
        for f in fills:
            self.inv += f.size if f.order_side == self.buy else -f.size
        i = round((t - self.t0) / STEP)
        bid, ask = self.bid[i], self.ask[i]
        quotes = []
        if self.inv < self.max_inv and not math.isnan(bid):
            quotes.append((self.buy, bid, 1.0))
        if self.inv >= 1.0 and not math.isnan(ask):
            quotes.append((self.sell, ask, 1.0))
        if self.requote is not None:
            self.requote(MARKET, quotes)
            return
        e = self.e
        e.cancel_market(MARKET)
        for side, price, size in quotes:
            e.submit_order(self.request(MARKET, self.yes, side, size, price))


def run_replay(data, timer, max_inv, strategy, one_call=True):
    times, bids, asks, trades = data
    e = new_engine()
    q = Requote(e, times, bids, asks, max_inv, one_call) if strategy else None
    t0 = time.perf_counter()
    fills = e.replay_book(MARKET, times, bids, asks, trades, q, timer if strategy else None)
    secs = time.perf_counter() - t0
    e.close()
    return secs, len(fills), (q.calls if q else 0)


# ---------------------------------------------------------------- hftbacktest

_loops = None


def hbt_loops():
    global _loops
    if _loops is not None:
        return _loops
    from hftbacktest import GTX, LIMIT
    from numba import njit

    filled = 3  # hftbacktest.order.FILLED

    @njit
    def quoter(hbt, n_events, step, timer_ns, max_inv):
        next_id = 0
        bid_id = 0
        ask_id = 0
        inv = 0.0
        nfills = 0
        calls = 0
        hbt.elapse(0)  # the opening book
        next_timer = (hbt.current_timestamp // timer_ns) * timer_ns + timer_ns
        for k in range(n_events + 1):
            if k > 0 and hbt.elapse(step) > 1:
                break
            due = False
            values = hbt.orders(0).values()
            while values.has_next():
                o = values.get()
                if o.status == filled:
                    if o.order_id == bid_id or o.order_id == ask_id:
                        inv += o.qty if o.order_id == bid_id else -o.qty
                        nfills += 1
                        due = True
                        if o.order_id == bid_id:
                            bid_id = 0
                        else:
                            ask_id = 0
            hbt.clear_inactive_orders(0)
            now = hbt.current_timestamp
            if now >= next_timer:
                due = True
                next_timer = (now // timer_ns) * timer_ns + timer_ns
            if not due:
                continue
            calls += 1
            if bid_id != 0:
                hbt.cancel(0, bid_id, False)
                bid_id = 0
            if ask_id != 0:
                hbt.cancel(0, ask_id, False)
                ask_id = 0
            depth = hbt.depth(0)
            bb = depth.best_bid_tick
            ba = depth.best_ask_tick
            if inv < max_inv and 0 < bb < 100_000:
                next_id += 1
                hbt.submit_buy_order(0, next_id, bb * depth.tick_size, 1.0, GTX, LIMIT, False)
                bid_id = next_id
            if inv >= 1.0 and 0 < ba < 100_000:
                next_id += 1
                hbt.submit_sell_order(0, next_id, ba * depth.tick_size, 1.0, GTX, LIMIT, False)
                ask_id = next_id
        return nfills, calls

    @njit
    def bare(hbt, span):
        hbt.elapse(span)
        return 0

    _loops = (quoter, bare)
    return _loops


def new_backtest(rows):
    from hftbacktest import BacktestAsset, HashMapMarketDepthBacktest
    asset = (BacktestAsset().data(rows).linear_asset(1.0).constant_order_latency(0, 0).no_partial_fill_exchange()
             .trading_value_fee_model(0.0, 0.0).tick_size(qt.TICK).lot_size(1.0).power_prob_queue_model(2.0))
    return HashMapMarketDepthBacktest([asset])


def run_hbt(rows, n_events, timer, max_inv, strategy):
    quoter, bare = hbt_loops()
    hbt = new_backtest(rows)
    t0 = time.perf_counter()
    if strategy:
        nfills, calls = quoter(hbt, n_events, HBT_STEP_NS, int(round(timer * 1e9)), float(max_inv))
    else:
        bare(hbt, (n_events + 1) * HBT_STEP_NS)
        nfills = calls = 0
    secs = time.perf_counter() - t0
    hbt.close()
    return secs, nfills, calls


# ---------------------------------------------------------------- main

def rate(events, runs):
    rates = [events / s for s, _, _ in runs]
    return rates, statistics.median(rates)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, default=None, help="events (100,000; --fast 30,000)")
    ap.add_argument("--rounds", type=int, default=None, help="interleaved rounds (7; --fast 3)")
    ap.add_argument("--depths", default="10,20", help="levels a side of the feed, comma separated")
    ap.add_argument("--kind", default="balanced", choices=sorted(qt.KINDS))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timer", type=float, default=0.025, help="the re-quoter's timer, seconds (events are 1 ms apart)")
    ap.add_argument("--max-inv", type=float, default=float(qt.MAX_INVENTORY))
    ap.add_argument("--fast", action="store_true")
    args = ap.parse_args()
    events = args.events or (30_000 if args.fast else 100_000)
    rounds = args.rounds or (3 if args.fast else 7)
    depths = [int(d) for d in args.depths.split(",")]

    from bench_common import environment, load_line
    environment("replay_book vs hftbacktest: replay of N-level books, bare and with a re-quoter",
                peers=("hftbacktest", "numba"))
    stream = qt.generate(args.kind, events, args.seed, quoter=False)
    n = stream.n_events + 1
    try:
        import hftbacktest  # noqa: F401
        with_hbt = True
    except ImportError:
        with_hbt = False
        print("hftbacktest is not installed (pip install -r requirements-bench.txt): replay_book only")
    one_call = has_requote()
    print(f"stream: {args.kind}, seed {args.seed}: {n} events, {len(stream.trades)} prints; re-quoter timer "
          f"{args.timer * 1e3:g} ms; re-quote by {'Engine._requote (one call)' if one_call else 'cancel_market + submit_order x2'}")

    warm = qt.generate(args.kind, 300, args.seed + 1000, quoter=False)
    for depth in depths:
        win = windows(warm, depth)
        run_replay(replay_arrays(warm, win, depth), args.timer, args.max_inv, True, one_call)
    if with_hbt:
        t0 = time.perf_counter()
        win = windows(warm, depths[0])
        run_hbt(hbt_rows(win), warm.n_events, args.timer, args.max_inv, True)
        run_hbt(hbt_rows(win), warm.n_events, args.timer, args.max_inv, False)
        print(f"numba compile (first calls, on a 300-event stream) {time.perf_counter() - t0:.2f} s, not counted")

    table = []
    for depth in depths:
        win = windows(stream, depth)
        data = replay_arrays(stream, win, depth)
        rows = hbt_rows(win) if with_hbt else None
        changes = sum(len(w[3]) for w in win)
        print(f"\n{depth} levels a side: {changes / n:.2f} changed levels per event"
              + (f", {len(rows)} hftbacktest rows" if rows is not None else ""))
        runs = {"ours bare": [], "hbt bare": [], "ours quoter": [], "hbt quoter": []}
        load0 = os.getloadavg()
        for _ in range(rounds):
            runs["ours bare"].append(run_replay(data, args.timer, args.max_inv, False))
            if rows is not None:
                runs["hbt bare"].append(run_hbt(rows, stream.n_events, args.timer, args.max_inv, False))
            runs["ours quoter"].append(run_replay(data, args.timer, args.max_inv, True, one_call))
            if rows is not None:
                runs["hbt quoter"].append(run_hbt(rows, stream.n_events, args.timer, args.max_inv, True))
        load1 = os.getloadavg()
        print(f"  median (min-max) over {rounds} interleaved rounds; load average {load0[0]:.2f} before, "
              f"{load1[0]:.2f} after")
        for what in ("bare", "quoter"):
            ours, ours_med = rate(n, runs[f"ours {what}"])
            _, fills, calls = runs[f"ours {what}"][0]
            line = (f"  replay_book {what:<7} {ours_med / 1e6:6.2f}M ev/s ({min(ours) / 1e6:.2f}-{max(ours) / 1e6:.2f})"
                    f" fills {fills:>5} calls {calls:>5}")
            if rows is not None:
                hbt, hbt_med = rate(n, runs[f"hbt {what}"])
                _, hfills, hcalls = runs[f"hbt {what}"][0]
                ratios = [x / y for x, y in zip(ours, hbt)]
                r_med = statistics.median(ratios)
                line += (f" | hftbacktest {hbt_med / 1e6:6.2f}M ev/s ({min(hbt) / 1e6:.2f}-{max(hbt) / 1e6:.2f}) "
                         f"fills {hfills:>5} calls {hcalls:>5} | {r_med:.2f}x ({min(ratios):.2f}-{max(ratios):.2f})")
                table.append((depth, what, ours_med, hbt_med, r_med, min(ratios), max(ratios)))
            print(line)

    if table:
        print("\n| levels | run | replay_book M ev/s | hftbacktest M ev/s | ratio (median [min, max]) | goal 1.2x |")
        print("|---|---|---|---|---|---|")
        for depth, what, ours, hbt, r, lo, hi in table:
            label = "bare" if what == "bare" else f"{args.timer * 1e3:g} ms re-quoter with fills"
            print(f"| {depth} | {label} | {ours / 1e6:.2f} | {hbt / 1e6:.2f} | {r:.2f}x [{lo:.2f}, {hi:.2f}] | "
                  f"{'met' if r >= GOAL else 'missed'} |")
    print(load_line())


if __name__ == "__main__":
    main()
