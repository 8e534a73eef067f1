"""zorvane.backtest end to end (dataset on disk to the run's report) over a
recorded dataset generated here: book_updates and trades partitioned by day
and market, as the recorder writes them.

Three runs, measured in interleaved rounds (each round runs each once, after
one warm-up round that is not counted; median and range over the rounds):

* one market, a strategy that reacts only to its fills and timers: rows read
  by row group, merged and built into books natively, every event replayed
  natively, Python called only for fills and timers;
* the same with an on_book that does nothing: every event (book message or
  trade print) given to Python one by one; the difference per event, round
  by round, is the cost of going through Python event by event;
* four markets interleaved in time (the same number of messages in all),
  fills and timers only: the markets' events replayed natively in one time
  order.

Rates are events over the wall clock from the call to backtest() to the
report (pnl_by_market()); the main thread's CPU time is printed beside them
(the rest of the machine's load moves the wall clock more). The machine, its
load and the libraries' versions are printed before, the load again after.

With --before PYTHON, each round also runs the three in another install
(say an earlier version's virtual environment): a process of that
interpreter runs this file's --one mode, which times one backtest after an
untimed one, so both sides are measured warm, side by side in the same
rounds.

    python benches/bench_backtest.py [--events 1300000] [--repeat 5] [--keep DIR] [--before PYTHON]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

from bench_common import environment, load_line

os.environ.setdefault("ZORVANE_LOG", "warn,_zorvane::engine=error,_zorvane::risk=error")

import pyarrow as pa  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

import zorvane  # noqa: E402

T0 = 1_767_225_600.0  # 2026-01-01 00:00 UTC
TICK = 0.01
DEPTH = 10
SNAPSHOT_EVERY = 1000


def market_rows(n_events, seed, market):
    """One market's messages over one day: a snapshot (DEPTH levels a side)
    every SNAPSHOT_EVERY messages, level deltas between (a tenth removing a
    level), and trade prints at the touch (a fifth of the messages)."""
    rng = np.random.default_rng(seed)
    t = T0 + np.sort(rng.uniform(0.0, 86_399.0, n_events))
    seq = np.arange(n_events, dtype=np.int64) + 1
    epoch = np.arange(n_events) // SNAPSHOT_EVERY
    mid_ticks = 50 + np.cumsum(rng.integers(-1, 2, epoch[-1] + 1))[epoch]
    mid_ticks = np.clip(mid_ticks, 10, 90)
    is_snap = np.arange(n_events) % SNAPSHOT_EVERY == 0
    is_trade = ~is_snap & (rng.random(n_events) < 0.2)
    is_delta = ~is_snap & ~is_trade

    # deltas: one level each
    d = np.flatnonzero(is_delta)
    d_side = rng.integers(0, 2, len(d))
    d_off = rng.integers(1, DEPTH + 1, len(d))
    d_price = np.where(d_side == 0, mid_ticks[d] - d_off, mid_ticks[d] + d_off) * TICK
    d_size = np.where(rng.random(len(d)) < 0.1, 0.0, rng.integers(5, 200, len(d)).astype(float))
    # snapshots: DEPTH levels a side
    s = np.flatnonzero(is_snap)
    offs = np.arange(1, DEPTH + 1)
    s_idx = np.repeat(s, 2 * DEPTH)
    s_side = np.tile(np.repeat([0, 1], DEPTH), len(s))
    s_off = np.tile(np.concatenate([offs, offs]), len(s))
    s_price = np.where(s_side == 0, mid_ticks[s_idx] - s_off, mid_ticks[s_idx] + s_off) * TICK
    s_size = rng.integers(5, 200, len(s_idx)).astype(float)
    # prints at the touch: a sell hits the best bid, a buy lifts the best ask
    tr = np.flatnonzero(is_trade)
    tr_sell = rng.integers(0, 2, len(tr))
    tr_price = np.where(tr_sell == 1, mid_ticks[tr] - 1, mid_ticks[tr] + 1) * TICK
    tr_size = rng.integers(1, 30, len(tr)).astype(float)

    books, trades = _tables(market, seq, t, s_idx, s_side, s_price, s_size, d, d_side, d_price, d_size,
                            tr, tr_sell, tr_price, tr_size)
    return books, trades, int(is_snap.sum() + is_delta.sum())


def _tables(market, seq, t, s_idx, s_side, s_price, s_size, d, d_side, d_price, d_size, tr, tr_sell, tr_price,
            tr_size):
    """The book_updates and trades tables of one market's messages, as the recorder writes them."""
    b_idx = np.concatenate([s_idx, d])
    order = np.argsort(b_idx, kind="stable")
    b_idx = b_idx[order]
    books = pa.table({
        "id": np.arange(1, len(b_idx) + 1, dtype=np.int64),
        "seq": seq[b_idx],
        "market_id": pa.array([market] * len(b_idx)),
        "exchange": pa.array(["polymarket"] * len(b_idx)),
        "kind": pa.array(np.where(np.concatenate([np.zeros(len(s_idx), bool), np.ones(len(d), bool)])[order],
                                  "delta", "snapshot")),
        "side": pa.array(np.where(np.concatenate([s_side, d_side])[order] == 0, "bid", "ask")),
        "price": np.round(np.concatenate([s_price, d_price])[order], 2),
        "size": np.concatenate([s_size, d_size])[order],
        "timestamp": t[b_idx] - 0.005,
        "recorded_at": t[b_idx],
        "source_id": pa.array(["bench"] * len(b_idx)),
    })
    trades = pa.table({
        "id": np.arange(1, len(tr) + 1, dtype=np.int64),
        "seq": seq[tr],
        "market_id": pa.array([market] * len(tr)),
        "exchange": pa.array(["polymarket"] * len(tr)),
        "trade_id": pa.array([f"t{i}" for i in seq[tr]]),
        "aggressor": pa.array(np.where(tr_sell == 1, "sell", "buy")),
        "price": np.round(tr_price, 2),
        "size": tr_size,
        "timestamp": t[tr] - 0.005,
        "recorded_at": t[tr],
        "source_id": pa.array(["bench"] * len(tr)),
    })
    return books, trades


BUSY_DEPTH = 45
BUSY_AT_TOUCH = 0.68


def busy_market_rows(n_events, seed, market):
    """One market's busy day, beside market_rows' quiet one: the same mix of
    messages (a snapshot every SNAPSHOT_EVERY, a fifth prints at the touch,
    level deltas between) over books of BUSY_DEPTH levels a side, but with
    most deltas at the touch (BUSY_AT_TOUCH of them change the best level's
    size, and a fifth of those take it away), the rest spread over the depth
    thinning away from it: the touch moves at about two book events in three,
    as on a recorded day, where on market_rows' day it moves at one in nine."""
    rng = np.random.default_rng(seed)
    t = T0 + np.sort(rng.uniform(0.0, 86_399.0, n_events))
    seq = np.arange(n_events, dtype=np.int64) + 1
    epoch = np.arange(n_events) // SNAPSHOT_EVERY
    lo, hi = BUSY_DEPTH + 1, round(1 / TICK) - BUSY_DEPTH - 1  # every level inside (0, 1)
    mid_ticks = np.clip(50 + np.cumsum(rng.integers(-1, 2, epoch[-1] + 1)), lo, hi)[epoch]
    is_snap = np.arange(n_events) % SNAPSHOT_EVERY == 0
    is_trade = ~is_snap & (rng.random(n_events) < 0.2)
    is_delta = ~is_snap & ~is_trade

    d = np.flatnonzero(is_delta)
    d_side = rng.integers(0, 2, len(d))
    at_touch = rng.random(len(d)) < BUSY_AT_TOUCH
    d_off = np.where(at_touch, 1, np.minimum(2 + rng.geometric(0.12, len(d)) - 1, BUSY_DEPTH))
    d_price = np.where(d_side == 0, mid_ticks[d] - d_off, mid_ticks[d] + d_off) * TICK
    gone = rng.random(len(d)) < np.where(at_touch, 0.2, 0.1)
    d_size = np.where(gone, 0.0, rng.integers(5, 500, len(d)).astype(float))
    s = np.flatnonzero(is_snap)
    offs = np.arange(1, BUSY_DEPTH + 1)
    s_idx = np.repeat(s, 2 * BUSY_DEPTH)
    s_side = np.tile(np.repeat([0, 1], BUSY_DEPTH), len(s))
    s_off = np.tile(np.concatenate([offs, offs]), len(s))
    s_price = np.where(s_side == 0, mid_ticks[s_idx] - s_off, mid_ticks[s_idx] + s_off) * TICK
    s_size = rng.integers(5, 500, len(s_idx)).astype(float)
    tr = np.flatnonzero(is_trade)
    tr_sell = rng.integers(0, 2, len(tr))
    tr_price = np.where(tr_sell == 1, mid_ticks[tr] - 1, mid_ticks[tr] + 1) * TICK
    tr_size = rng.integers(1, 30, len(tr)).astype(float)
    return _tables(market, seq, t, s_idx, s_side, s_price, s_size, d, d_side, d_price, d_size,
                   tr, tr_sell, tr_price, tr_size) + (int(is_snap.sum() + is_delta.sum()),)


def write_dataset(root, n_events, markets, busy=False):
    """The day (busy: busy_market_rows' day) of each market, n_events messages in all, as a dataset in root;
    the number of book events."""
    book_events = 0
    rows = busy_market_rows if busy else market_rows
    for k, m in enumerate(markets):
        books, trades, n_book = rows(n_events // len(markets), seed=11 + k, market=m)
        book_events += n_book
        part = f"date=2026-01-01/market=polymarket%3A{m}"
        for table, t in (("book_updates", books), ("trades", trades)):
            d = os.path.join(root, table, part)
            os.makedirs(d, exist_ok=True)
            pq.write_table(t, os.path.join(d, "part-bench-1-1.parquet"), row_group_size=1 << 17)
    return book_events


ONE_CALL = hasattr(zorvane.Strategy, "requote")


class FillsAndTimers(zorvane.Strategy):
    """Quotes one lot a side one tick around the middle of the grid every
    minute (fills and timers only)."""

    def __init__(self, markets):
        self.markets = markets
        self.fills = 0

    def on_start(self):
        self.set_timer("quote", 60.0)

    def on_timer(self, name):
        for m in self.markets:
            held = sum(p.size for p in self.engine.positions_for_market(m))
            if ONE_CALL:  # withdraw and post in one call where Strategy has it
                self.requote(m, bids=[(0.49, 5.0)], asks=[(0.51, 5.0)] if held >= 5 else [])
                continue
            self.engine.cancel_market(m)
            try:
                self.engine.submit_order(zorvane.OrderRequest(m, zorvane.Side.Yes, zorvane.OrderSide.Buy, 5.0, 0.49,
                                                              post_only=True))
                if held >= 5:
                    self.engine.submit_order(zorvane.OrderRequest(m, zorvane.Side.Yes, zorvane.OrderSide.Sell, 5.0,
                                                                  0.51, post_only=True))
            except (ValueError, RuntimeError):
                pass

    def on_fill(self, fill):
        self.fills += 1


class WithOnBook(FillsAndTimers):
    def on_book(self, market_id, book):
        pass


def run_once(cls, root, markets):
    """(wall seconds, main thread CPU seconds, events, fills) of one backtest to its report."""
    s = cls(markets)
    t0, c0 = time.perf_counter(), time.thread_time()
    result = zorvane.backtest(s, root, seed=1, progress=False)
    pnl = result.pnl_by_market()  # the report, as a user reads it
    wall, cpu = time.perf_counter() - t0, time.thread_time() - c0
    assert len(pnl) >= 1 or not result.fills
    out = (wall, cpu, result.events, len(result.fills))
    result.engine.close()
    return out


def show(name, runs):
    walls = [r[0] for r in runs]
    cpus = [r[1] for r in runs]
    events, fills = runs[0][2], runs[0][3]
    assert all(r[2:] == (events, fills) for r in runs), "the same run gave different events or fills"
    rates = sorted(events / w for w in walls)
    print(f"{name:<46} {events:>9,} events {fills:>4} fills  {events / statistics.median(walls):>11,.0f} events/s "
          f"({rates[0]:,.0f}..{rates[-1]:,.0f}); CPU {events / statistics.median(cpus):>11,.0f} events/s  "
          f"median {statistics.median(walls):6.3f} s")


RUNS = {
    "one market, fills and timers": ("FillsAndTimers", "one", ["m0"]),
    "one market, an on_book doing nothing": ("WithOnBook", "one", ["m0"]),
    "four markets interleaved, fills and timers": ("FillsAndTimers", "four", ["m0", "m1", "m2", "m3"]),
}


def subprocess_version(python):
    import subprocess

    code = "import importlib.metadata as m, sys; print(sys.executable, 'zorvane', m.version('zorvane'))"
    return subprocess.run([python, "-c", code], check=True, capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": ""}).stdout.strip()


def run_before(python, name, base):
    """One run in another install (this file's --one mode): (wall, cpu, events, fills)."""
    import json
    import subprocess

    out = subprocess.run([python, os.path.abspath(__file__), "--one", name, "--keep", base], check=True,
                         capture_output=True, text=True, env={**os.environ, "PYTHONPATH": ""}).stdout
    return tuple(json.loads(out.strip().splitlines()[-1]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--events", type=int, default=1_300_000,
                    help="messages (book messages and prints) in each dataset; about 80%% are book events")
    ap.add_argument("--repeat", type=int, default=5, help="rounds (after one warm-up round)")
    ap.add_argument("--keep", help="write the datasets under this directory and leave them")
    ap.add_argument("--before", metavar="PYTHON", help="also run each round in this interpreter's install")
    ap.add_argument("--one", help=argparse.SUPPRESS)  # one warm run of RUNS[name] over --keep, as JSON
    args = ap.parse_args()
    if args.one:
        cls, sub, markets = RUNS[args.one]
        root = os.path.join(args.keep, sub)
        run_once(globals()[cls], root, markets)
        print(__import__("json").dumps(run_once(globals()[cls], root, markets)))
        return 0
    environment("zorvane.backtest end to end: a recorded dataset on disk to the run's report",
                peers=("zorvane", "pyarrow", "numpy", "pandas"))
    base = args.keep or tempfile.mkdtemp(prefix="zorvane-bench-backtest-")
    try:
        one, four = os.path.join(base, "one"), os.path.join(base, "four")
        n1 = write_dataset(one, args.events, ["m0"])
        n4 = write_dataset(four, args.events, ["m0", "m1", "m2", "m3"])
        size = sum(f.stat().st_size for f in __import__("pathlib").Path(base).rglob("*.parquet")) / 1e6
        print(f"dataset: {args.events:,} messages a run, each one event ({n1:,} book messages on one market; "
              f"{n4:,} on four; the rest trade prints), "
              f"{size:.1f} MB of Parquet; the quoter re-quotes with "
              f"{'Strategy.requote' if ONE_CALL else 'cancel_market and submit_order'}")
        if args.before:
            print("before: " + subprocess_version(args.before))
        got = {name: [] for name in RUNS}
        before = {name: [] for name in RUNS}
        for r in range(args.repeat + 1):
            for name, (cls, sub, markets) in RUNS.items():
                out = run_once(globals()[cls], os.path.join(base, sub), markets)
                if r > 0:  # the first round warms the imports and the page cache
                    got[name].append(out)
                    if args.before:
                        before[name].append(run_before(args.before, name, base))
        for name, rows in got.items():
            show(name, rows)
            if args.before:
                show("  before", before[name])
                ratios = sorted(b[0] / a[0] for a, b in zip(rows, before[name]))
                print(f"  {'before / now, time, round by round':<44} {statistics.median(ratios):6.2f}x "
                      f"({ratios[0]:.2f}..{ratios[-1]:.2f})")
        fast, slow = got["one market, fills and timers"], got["one market, an on_book doing nothing"]
        costs = [(b[0] - a[0]) / a[2] * 1e6 for a, b in zip(fast, slow)]
        cpu_costs = [(b[1] - a[1]) / a[2] * 1e6 for a, b in zip(fast, slow)]
        print(f"{'cost of Python event by event, per event':<46} {statistics.median(costs):6.2f} us "
              f"({min(costs):.2f}..{max(costs):.2f}) wall; {statistics.median(cpu_costs):6.2f} us CPU "
              f"(the one-by-one run less the native run, round by round)")
        print(f"after: {load_line()}")
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
