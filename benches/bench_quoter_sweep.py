"""A sweep of 64 quoting parameter sets over a recorded day: zorvane.sweep
with zorvane.Quoter beside the same 64 backtests on hftbacktest (a touch
maker compiled with numba taking the same parameters), per backtest.

The day is bench_backtest's recorded dataset (one market, book snapshots
and deltas, prints at the touch, --messages messages over 24 hours, written
once into a temporary directory). The grid: half_spread (ticks beyond the
touch) 0..3 x size 1, 2, 5, 10 x max_inventory 10, 50 x skew 0, 0.001 (price
per lot held), requote "touch" (a re-quote when the quotes wanted change or
an order filled; an order resting at the price and size wanted keeps its
place). hftbacktest gets the day as its event rows (snapshots turned into
the level changes from the book before), saved once as .npz and loaded
once per process (kept in memory for its next backtests, as our workers
keep the row groups they read); its exchange is the no-partial-fill one (its partial-fill
exchange stops with InvalidOrderStatus, code 14, on this data: an order
whose fill takes exactly what it has left stays in its book as filled and
the next print fills it again), queue model of power 1 (book_sim's "queue",
its default power), zero latency, no fees.

Runs, interleaved round by round (a first round warms each: imports, our
worker start, numba's compile, timed and reported apart):
  ours serial      zorvane.sweep(Quoter, grid, data=day, backend="serial")
  hbt serial       the 64 backtests one after another in this process
  ours processes   backend="process", --workers workers
  hbt processes    a spawned pool of --workers processes (numba compiled in
                   each before the clock starts)
Per backtest: serial, the median task time and the sweep's wall / 64;
processes, the sweep's wall / 64 (the throughput per backtest on
--workers cores) and its start-up apart.

    python benches/bench_quoter_sweep.py [--messages 250000] [--rounds 3] [--workers 4]
"""

import argparse
import itertools
import logging
import math
import os
import shutil
import statistics
import sys
import tempfile
import time

os.environ.setdefault("ZORVANE_LOG", "warn,_zorvane::engine=error,_zorvane::risk=error")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spinning beside the timed loops

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_common import permissive_risk  # noqa: E402

GRID = {"half_spread": [0.0, 1.0, 2.0, 3.0], "size": [1.0, 2.0, 5.0, 10.0], "max_inventory": [10.0, 50.0],
        "skew": [0.0, 0.001]}
TICK = 0.01


def param_sets():
    keys = list(GRID)
    return [dict(zip(keys, v)) for v in itertools.product(*(GRID[k] for k in keys))]


# --- hftbacktest --------------------------------------------------------------------------------

_maker = None


def hbt_maker():
    """The touch maker with zorvane.Quoter's rules (mode "touch", requote "touch"), @njit."""
    global _maker
    if _maker is not None:
        return _maker
    from hftbacktest import GTX, LIMIT
    from numba import njit

    @njit
    def maker(hbt, size, band, half_spread, skew, tick):
        bid_id = 0
        ask_id = 0
        bid_k = 0
        ask_k = 0
        bid_q = 0.0
        ask_q = 0.0
        next_id = 0
        feeds = 0
        top = int(math.floor(1.0 / tick + 0.5)) - 1
        while True:
            r = hbt.wait_next_feed(False, 1_000_000_000_000)
            if r == 1:
                break
            if r > 3:
                return -r  # the backtest's error code
            if r != 2:
                continue
            feeds += 1
            bid_live = False
            ask_live = False
            values = hbt.orders(0).values()
            while values.has_next():
                o = values.get()
                if o.status == 1 and o.req == 0:  # resting, nothing in flight
                    if o.order_id == bid_id:
                        bid_live = True
                    elif o.order_id == ask_id:
                        ask_live = True
            if not bid_live:
                bid_id = 0
            if not ask_live:
                ask_id = 0
            hbt.clear_inactive_orders(0)
            depth = hbt.depth(0)
            bb = depth.best_bid_tick
            ba = depth.best_ask_tick
            if not (0 < bb < ba <= top + 1):
                continue
            q = hbt.position(0)
            xb = bb * tick - half_spread * tick - skew * q
            xa = ba * tick + half_spread * tick - skew * q
            kb = min(int(math.floor(xb / tick + 1e-9)), ba - 1)
            ka = max(int(math.ceil(xa / tick - 1e-9)), bb + 1)
            wb = min(size, band - q)
            wa = min(size, q)
            if kb < 1 or wb < 1e-9:
                wb = 0.0
            if ka > top or wa < 1e-9:
                wa = 0.0
            if bid_id != 0 and (bid_k != kb or bid_q != wb):
                hbt.cancel(0, bid_id, False)
                bid_id = 0
            if ask_id != 0 and (ask_k != ka or ask_q != wa):
                hbt.cancel(0, ask_id, False)
                ask_id = 0
            if bid_id == 0 and wb > 0.0:
                next_id += 1
                hbt.submit_buy_order(0, next_id, kb * tick, wb, GTX, LIMIT, False)
                bid_id, bid_k, bid_q = next_id, kb, wb
            if ask_id == 0 and wa > 0.0:
                next_id += 1
                hbt.submit_sell_order(0, next_id, ka * tick, wa, GTX, LIMIT, False)
                ask_id, ask_k, ask_q = next_id, ka, wa
        return feeds

    _maker = maker
    return maker


#: The day's event rows each process has loaded: hftbacktest at its fastest in a sweep keeps them
#: in memory from one backtest to the next, as our workers keep the row groups they read.
_HBT_DAY = {}


def hbt_day(path):
    import numpy as np

    rows = _HBT_DAY.get(path)
    if rows is None:
        with np.load(path) as z:
            rows = _HBT_DAY[path] = z["data"]
    return rows


def hbt_one(path, p):
    """One backtest of the day to its P&L (the rows loaded from the .npz by the
    process's first): (seconds, feeds, trades, P&L)."""
    from hftbacktest import BacktestAsset, HashMapMarketDepthBacktest

    maker = hbt_maker()
    t0 = time.perf_counter()
    asset = (BacktestAsset().data([hbt_day(path)]).linear_asset(1.0).constant_order_latency(0, 0)
             .power_prob_queue_model(1.0).no_partial_fill_exchange().trading_value_fee_model(0.0, 0.0)
             .tick_size(TICK).lot_size(1.0))
    hbt = HashMapMarketDepthBacktest([asset])
    feeds = maker(hbt, p["size"], p["max_inventory"], p["half_spread"], p["skew"], TICK)
    sv = hbt.state_values(0)
    d = hbt.depth(0)
    pnl = float(sv.balance + sv.position * (d.best_bid + d.best_ask) / 2)
    secs = time.perf_counter() - t0
    trades = int(sv.num_trades)
    hbt.close()
    if feeds < 0:
        raise RuntimeError(f"hftbacktest stopped with error code {-feeds}")
    return secs, int(feeds), trades, pnl


def _hbt_warm(path):
    hbt_one(path, param_sets()[0])  # numba's compile in this worker, before the clock
    _HBT_DAY.clear()  # the day is loaded by the first task, as our workers read it in theirs


def _hbt_task(args):
    return hbt_one(*args)


def hbt_serial(path, sets):
    t0 = time.perf_counter()
    out = [hbt_one(path, p) for p in sets]
    return time.perf_counter() - t0, out


def hbt_pool(path, sets, workers):
    """(start-up seconds, sweep seconds, results) on a spawned pool."""
    import multiprocessing as mp

    t0 = time.perf_counter()
    ctx = mp.get_context("spawn")
    pool = ctx.Pool(workers)
    try:
        pool.map(_hbt_warm, [path] * workers, chunksize=1)  # each worker compiles once (best effort: one each)
        t1 = time.perf_counter()
        out = pool.map(_hbt_task, [(path, p) for p in sets], chunksize=1)
        t2 = time.perf_counter()
    finally:
        pool.close()
        pool.join()
    return t1 - t0, t2 - t1, out


# --- ours ---------------------------------------------------------------------------------------

def ours(root, sets, backend, workers):
    """(start-up seconds, sweep wall seconds, task seconds, fills per set)."""
    import zorvane

    kw = {"num_workers": workers} if backend != "serial" else {}
    t0 = time.perf_counter()
    table = zorvane.sweep(zorvane.Quoter, sets, data=root, backend=backend, progress=False, on_error="raise",
                          engine_settings={"fill_model": "queue", "risk_config": permissive_risk()}, **kw)
    wall = time.perf_counter() - t0
    info = table.attrs["sweep"]
    startup = float(info.get("startup_secs") or 0.0)
    return startup, wall - startup, list(info["task_secs"]), table


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--messages", type=int, default=250_000, help="messages in the recorded day")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--no-parallel", action="store_true", help="serial runs only")
    ap.add_argument("--keep", help="write the day here and leave it")
    args = ap.parse_args()
    logging.getLogger("zorvane.backtest").setLevel(logging.ERROR)  # the generator's few levels at price 0

    from bench_backtest import write_dataset
    from bench_common import environment, load_line

    # bench_quoter turns the read cache off for its own runs when imported; a sweep keeps it (the
    # default, or what the caller set), as hftbacktest's processes keep the day's rows in memory.
    cache = os.environ.get("ZORVANE_READ_CACHE_MB")
    from bench_quoter import hbt_events
    if cache is None:
        os.environ.pop("ZORVANE_READ_CACHE_MB", None)
    else:
        os.environ["ZORVANE_READ_CACHE_MB"] = cache

    environment("a sweep of 64 Quoter parameter sets over a recorded day vs hftbacktest",
                peers=("zorvane", "hftbacktest", "numba", "numpy", "pyarrow", "pandas"))
    base = args.keep or tempfile.mkdtemp(prefix="zorvane-bench-qsweep-")
    try:
        root = os.path.join(base, "day")
        if not os.path.isdir(root):
            write_dataset(root, args.messages, ["m0"])
        path = os.path.join(base, "hbt_day.npz")
        rows = hbt_events(root, path)
        sets = param_sets()
        print(f"day: {args.messages:,} messages (one market), {rows:,} hftbacktest event rows; {len(sets)} "
              f"parameter sets; {args.workers} workers for the parallel runs; our read cache "
              f"{os.environ.get('ZORVANE_READ_CACHE_MB', 'default')} MiB")

        t0 = time.perf_counter()
        hbt_one(path, sets[0])
        print(f"numba compile and first hftbacktest run {time.perf_counter() - t0:.2f} s (not counted)")
        t0 = time.perf_counter()
        ours(root, sets[:2], "serial", 1)
        print(f"our first two backtests (imports, first engine) {time.perf_counter() - t0:.2f} s (not counted)")

        runs = {"ours serial": [], "hbt serial": [], "ours processes": [], "hbt processes": []}
        load0 = os.getloadavg()[0]
        checks = None
        for r in range(args.rounds):
            _, wall, tasks, table = ours(root, sets, "serial", 1)
            runs["ours serial"].append((0.0, wall, tasks))
            wall, res = hbt_serial(path, sets)
            runs["hbt serial"].append((0.0, wall, [x[0] for x in res]))
            if checks is None:
                checks = (table, res)
            if not args.no_parallel:
                start, wall, tasks, _ = ours(root, sets, "process", args.workers)
                runs["ours processes"].append((start, wall, tasks))
                start, wall, res = hbt_pool(path, sets, args.workers)
                runs["hbt processes"].append((start, wall, [x[0] for x in res]))
        load1 = os.getloadavg()[0]

        table, res = checks
        fills = table["fills"].tolist() if "fills" in table.columns else []
        if fills:
            print(f"fills per set, ours: {min(fills):,}..{max(fills):,}; hftbacktest trades per set: "
                  f"{min(x[2] for x in res):,}..{max(x[2] for x in res):,}")
        print(f"{args.rounds} rounds; load average {load0:.1f} before, {load1:.1f} after")
        per = {}
        for name, rs in runs.items():
            if not rs:
                continue
            walls = [w / len(sets) * 1e3 for _, w, _ in rs]
            task = [statistics.median(t) * 1e3 for _, _, t in rs]
            starts = [s for s, _, _ in rs]
            per[name] = walls
            extra = f"; start-up {statistics.median(starts):.2f} s apart" if name.endswith("processes") else ""
            print(f"  {name:<15} per backtest {statistics.median(walls):7.1f} ms ({min(walls):.1f}..{max(walls):.1f}) "
                  f"by the sweep's wall / {len(sets)}; median task {statistics.median(task):7.1f} ms{extra}")
        print("\n| run | ours ms / backtest | hftbacktest ms / backtest | hftbacktest's / ours (median [min, max]) "
              "| goal: no slower |")
        print("|---|---|---|---|---|")
        for kind in ("serial", "processes"):
            a, b = per.get(f"ours {kind}"), per.get(f"hbt {kind}")
            if not a or not b:
                continue
            ratios = sorted(y / x for x, y in zip(a, b))
            label = "serial" if kind == "serial" else f"{args.workers} worker processes (wall / 64)"
            med = statistics.median(ratios)
            print(f"| {label} | {statistics.median(a):.1f} | {statistics.median(b):.1f} | {med:.2f}x "
                  f"[{ratios[0]:.2f}, {ratios[-1]:.2f}] | {'met' if med >= 1.0 else 'missed'} |")
        print(f"after: {load_line()}")
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
