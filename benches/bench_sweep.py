"""A sweep of 64 book_sim backtests of a market maker over one synthetic book
stream, through zorvane.sweep: serially, on Ray at 1, 2, 4 and 8 workers, and
on local processes at the same counts. Prints each run's set-up time apart
from its sweep time (Ray: ray.init and the warm-up that starts the workers
and imports the module in them; processes: what the sweep reports as its
start-up, its workers spawned with their inputs loaded), the parallel
efficiency of the sweep alone (serial time / (workers x sweep time)) and end
to end (serial time / (workers x (set-up + sweep))), Ray's per-task overhead (a sweep of empty tasks), Ray's and
numpy's versions and the machine's load around each run.

The market maker (like examples/paper_strategy.py, on book_sim): every
`every` steps it withdraws its quotes and quotes `half_spread` around the mid,
skewed by `skew` per unit it holds, `size` a side (the ask only while it holds
that much: book_sim sells only what the account holds). The book stream is
made here from a seed and shared by every task (ray.put once; once per worker
process).

    python benches/bench_sweep.py [--steps 60000] [--workers 1,2,4,8] [--no-ray] [--no-process]

With --data, the sweep is over a dataset instead: a Parquet dataset in the
recorder's layout (book snapshots, deltas, trade prints of --markets markets,
--messages each, written once into a temporary directory) and a market-making
zorvane.Strategy class, run as zorvane.sweep(Class, grid, data=path): only the
path goes to the workers, each backtest reads its own partitions. Worker
start-up is timed apart for both backends: Ray's ray.init, and what the
sweep itself reports as its start-up (``attrs["sweep"]["startup_secs"]``:
every worker started and the backtest's modules loaded in it before the
first task).

    python benches/bench_sweep.py --data [--markets 2] [--messages 40000] [--workers 1,2,4,8]
"""

import argparse
import os
import pickle
import random
import sys
import time

import numpy as np

# Every backtest's engine says at WARN that it shuts down, and its risk checks that no
# drawdown capital is set; not needed here
# (set before the module is imported: Ray and pool workers inherit it).
os.environ.setdefault("ZORVANE_LOG", "warn,_zorvane::engine=error,_zorvane::risk=error")

import _zorvane as z  # noqa: E402
import zorvane  # noqa: E402
from zorvane.sweep import grid  # noqa: E402

import bench_common  # noqa: E402

MARKET = "m"
LEVELS = 5


def make_book(steps, seed):
    """Mid random walk on a 0.01 grid; five levels a side with random sizes."""
    rng = np.random.default_rng(seed)
    mid = np.clip(0.5 + np.cumsum(rng.normal(0.0, 0.004, steps)), 0.08, 0.92)
    best_bid = np.floor(mid * 100 - 0.5) / 100
    best_ask = best_bid + 0.01 * rng.integers(1, 3, steps)
    offsets = np.arange(LEVELS) * 0.01
    return {
        "mid": mid.round(4),
        "bid_px": (best_bid[:, None] - offsets).round(2),
        "ask_px": (best_ask[:, None] + offsets).round(2),
        "bid_sz": rng.integers(5, 60, (steps, LEVELS)).astype(float),
        "ask_sz": rng.integers(5, 60, (steps, LEVELS)).astype(float),
    }


def market_maker(half_spread, size, skew, every, *, seed, book):
    risk = z.RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6,
                        dedup_window_ms=0, rate_limit_sustained=10**9, rate_limit_burst=10**9)
    e = z.Engine(exchange_type="book_sim", paper_fee_rate=0.0, risk_config=risk)
    rng = random.Random(seed)
    mids = book["mid"].tolist()
    bid_px, bid_sz = book["bid_px"].tolist(), book["bid_sz"].tolist()
    ask_px, ask_sz = book["ask_px"].tolist(), book["ask_sz"].tolist()
    fills = quotes = 0
    held = 0.0
    for t, mid in enumerate(mids):
        e.update_book(MARKET, list(zip(bid_px[t], bid_sz[t])), list(zip(ask_px[t], ask_sz[t])), 1.0 + t)
        fills += e.tick(MARKET, mid)
        if t % every:
            continue
        e.cancel_market(MARKET)
        held = sum(p.size for p in e.positions_for_market(MARKET))
        fair = mid - skew * held
        qty = round(size * (0.9 + 0.2 * rng.random()), 2)
        bid, ask = round(fair - half_spread, 2), round(fair + half_spread, 2)
        try:
            if 0.01 <= bid < 1.0:
                e.submit_order(z.OrderRequest(MARKET, z.Side.Yes, z.OrderSide.Buy, qty, bid))
                quotes += 1
            if held >= qty and 0.0 < ask <= 0.99:
                e.submit_order(z.OrderRequest(MARKET, z.Side.Yes, z.OrderSide.Sell, qty, ask))
                quotes += 1
        except ValueError:  # a risk refusal: skip this quote
            pass
    status = e.status()
    return {"pnl": round(status.total_pnl(), 9), "fills": fills, "quotes": quotes, "held": held}


def empty(x):
    return x


GRID = {"half_spread": [0.01, 0.02, 0.03, 0.05], "size": [1.0, 2.0, 5.0, 10.0], "skew": [0.0, 0.0005],
        "every": [5, 20]}


# ---------------------------------------------------------------------------
# Over a dataset


class Quoter(zorvane.Strategy):
    """Quotes `size` each side `half_spread` around the book's mid, every
    `requote` seconds, skewed by `skew` per unit held (sees every book)."""

    def __init__(self, half_spread, size, skew, requote):
        self.half_spread, self.size, self.skew, self.requote = half_spread, size, skew, requote
        self.mids = {}

    def on_start(self):
        self.set_timer("requote", self.requote)

    def on_book(self, market_id, book):
        self.mids[market_id] = book.mid()

    def on_timer(self, name):
        e = self.engine
        for m, mid in self.mids.items():
            if not 0.0 < mid < 1.0:
                continue
            e.cancel_market(m)
            held = sum(p.size for p in e.positions_for_market(m))
            fair = mid - self.skew * held
            bid, ask = round(fair - self.half_spread, 2), round(fair + self.half_spread, 2)
            try:
                if 0.01 <= bid < 1.0:
                    e.submit_order(z.OrderRequest(m, z.Side.Yes, z.OrderSide.Buy, self.size, bid))
                if held >= self.size and 0.0 < ask <= 0.99:
                    e.submit_order(z.OrderRequest(m, z.Side.Yes, z.OrderSide.Sell, self.size, ask))
            except (ValueError, RuntimeError):  # a refusal (risk, a quote that would cross): skip it
                pass


DATA_GRID = {"half_spread": [0.01, 0.02, 0.03, 0.05], "size": [1.0, 5.0], "skew": [0.0, 0.0005],
             "requote": [5.0, 15.0, 30.0, 60.0]}


def write_dataset(root, markets, messages, seed):
    """A day of each market in the recorder's layout: a whole book every 200
    messages, one-level deltas between, a fifth of the messages trade prints."""
    import datetime as dt

    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(seed)
    t0 = 1_767_225_600.0
    day = dt.datetime.fromtimestamp(t0, dt.timezone.utc).date()
    rows = 0
    for k in range(markets):
        market = f"{71321045679252212594626385532706912750332728571942532289631379312455583992563 + k}"
        t = t0 + np.sort(rng.uniform(0, 86_000, messages))
        mid = np.clip(0.5 + np.cumsum(rng.normal(0, 0.002, messages)), 0.1, 0.9).round(2)
        kind = np.where(np.arange(messages) % 200 == 0, 0, np.where(rng.random(messages) < 0.2, 2, 1))
        book = {c: [] for c in ("seq", "kind", "side", "price", "size", "recorded_at")}
        trades = {c: [] for c in ("seq", "price", "size", "aggressor", "recorded_at")}
        snap = np.flatnonzero(kind == 0)
        lv = np.arange(1, 6) * 0.01
        for i in snap:  # whole books: five levels a side
            for side, px in (("bid", mid[i] - lv), ("ask", mid[i] + lv)):
                book["seq"] += [i] * 5
                book["kind"] += ["snapshot"] * 5
                book["side"] += [side] * 5
                book["price"] += px.round(2).tolist()
                book["size"] += rng.integers(10, 200, 5).astype(float).tolist()
                book["recorded_at"] += [t[i]] * 5
        d = np.flatnonzero(kind == 1)
        bid = rng.random(len(d)) < 0.5
        off = rng.integers(1, 6, len(d)) * 0.01
        book["seq"] += d.tolist()
        book["kind"] += ["delta"] * len(d)
        book["side"] += np.where(bid, "bid", "ask").tolist()
        book["price"] += np.where(bid, mid[d] - off, mid[d] + off).round(2).tolist()
        book["size"] += np.where(rng.random(len(d)) < 0.1, 0.0, rng.integers(5, 200, len(d))).astype(float).tolist()
        book["recorded_at"] += t[d].tolist()
        tr = np.flatnonzero(kind == 2)
        buy = rng.random(len(tr)) < 0.5
        trades["seq"] = tr.tolist()
        trades["price"] = np.where(buy, mid[tr] + 0.01, mid[tr] - 0.01).round(2).tolist()
        trades["size"] = rng.integers(1, 30, len(tr)).astype(float).tolist()
        trades["aggressor"] = np.where(buy, "buy", "sell").tolist()
        trades["recorded_at"] = t[tr].tolist()
        part = f"date={day}/market=polymarket%3A{market}"
        for table, cols in (("book_updates", book), ("trades", trades)):
            order = np.argsort(np.asarray(cols["seq"]), kind="stable")
            cols = {c: np.asarray(v)[order] for c, v in cols.items()}
            n = len(order)
            cols.update(market_id=[market] * n, exchange=["polymarket"] * n, timestamp=cols["recorded_at"],
                        id=np.arange(1, n + 1), source_id=["bench"] * n)
            if table == "trades":
                cols["trade_id"] = [f"t{x}" for x in cols["seq"]]
            out = os.path.join(root, table, part)
            os.makedirs(out, exist_ok=True)
            pq.write_table(pa.table(cols), os.path.join(out, f"part-bench-1-{k}.parquet"), row_group_size=65536)
            rows += n
    return rows


def data_main(args, counts):
    import tempfile

    risk = z.RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6,
                        dedup_window_ms=0, rate_limit_sustained=10**9, rate_limit_burst=10**9)
    settings = {"risk_config": risk, "paper_fee_rate": 0.0}
    n = len(grid(DATA_GRID))
    bench_common.environment("zorvane.sweep of backtests over a dataset", ("ray", "numpy", "pandas", "pyarrow"))
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "market-data")
        rows = write_dataset(root, args.markets, args.messages, args.seed)
        print(f"{n} backtests of {args.markets} markets x {args.messages} messages ({rows} rows) each")

        def run(backend, **kw):
            return zorvane.sweep(Quoter, DATA_GRID, data=root, seed=args.seed, backend=backend,
                                 engine_settings=settings, **kw)

        t0 = time.perf_counter()
        serial = run("serial")
        serial_secs = time.perf_counter() - t0
        per_task = serial["backtest_secs"].to_numpy()
        print(f"a backtest: {np.median(per_task):.3f} s median, {serial['events'].iloc[0]} events; "
              f"each task's result {len(pickle.dumps(serial.iloc[0].to_dict()))} bytes pickled")
        print(f"{'backend':<22}{'workers':>8}{'set-up s':>9}{'sweep s':>9}{'speed-up':>10}{'efficiency':>11}"
              f"{'end to end':>12}")
        row("serial (in-process)", 1, serial_secs, serial_secs)
        keep = [c for c in serial.columns if c not in ("traceback", "backtest_secs", "seconds")]
        want = serial[keep]

        serial_tasks = sum(serial.attrs["sweep"]["task_secs"])

        def check(got):
            """Where a parallel sweep's time goes: the share of its workers' time spent in tasks (the
            rest is the tail, when some workers have no task left, and hand-offs), and its tasks' time
            against the same tasks run serially (more than 1: the workers slow one another)."""
            info = got.attrs["sweep"]
            tasks = sum(info["task_secs"])
            busy = tasks / (info["workers"] * (info["wall_secs"] - info["startup_secs"]))
            return (f"   in tasks {busy:.2f}, tasks x{tasks / serial_tasks:.2f} of serial"
                    + ("" if got[keep].equals(want) else "   RESULTS DIFFER"))

        if not args.no_ray:
            try:
                import ray
            except ImportError:
                ray = None
                print("Ray is not installed (pip install 'zorvane[scale]'): no Ray rows")
            if ray is not None:
                for w in counts:
                    t0 = time.perf_counter()
                    ray.init(num_cpus=w, include_dashboard=False, logging_level="ERROR", log_to_driver=False)
                    init = time.perf_counter() - t0
                    t0 = time.perf_counter()
                    got = run("ray")
                    secs = time.perf_counter() - t0
                    # the sweep starts its workers and loads the backtest's modules in them first
                    start = got.attrs["sweep"]["startup_secs"]
                    row("ray", w, secs - start, serial_secs, init + start,
                        f"   (ray.init {init:.2f} s, workers {start:.2f} s){check(got)}")
                    ray.shutdown()

        if not args.no_process:
            for w in counts:
                t0 = time.perf_counter()
                got = run("process", num_workers=w)
                secs = time.perf_counter() - t0
                # the sweep spawns its workers and loads the backtest's modules in them first
                start = got.attrs["sweep"]["startup_secs"]
                row("processes (spawned)", w, secs - start, serial_secs, start, check(got))
        for w in counts:
            if w > 1:
                secs = independent(args, root, w, serial.attrs["sweep"]["task_secs"])
                row("machine's limit", w, secs, serial_secs,
                    extra="   (the same backtests in independent processes started beforehand, each "
                          "given its share, balanced by the serial run's times: no pool, no hand-offs)")
    print(f"after: {bench_common.load_line()}")
    return 0


def independent(args, root, workers, task_secs):
    """The limit of a parallel sweep on this machine: `workers` processes, started and warmed first,
    each running its share of the backtests serially from one moment (shares dealt longest first
    by the serial run's times, each to the least loaded); the slowest one's time."""
    import subprocess

    shares = [[] for _ in range(workers)]
    loads = [0.0] * workers
    for k in sorted(range(len(task_secs)), key=lambda k: -task_secs[k]):
        j = loads.index(min(loads))
        shares[j].append(k)
        loads[j] += task_secs[k]
    start_at = time.time() + 8.0  # after every process has started and loaded its modules
    procs = [subprocess.Popen([sys.executable, __file__, "--data-slice", f"{start_at}:" + ",".join(map(str, share)),
                               "--root", root, "--seed", str(args.seed)], stdout=subprocess.PIPE, text=True)
             for share in shares]
    times = [float(p.communicate()[0].split()[-1]) for p in procs]
    if any(p.returncode for p in procs):
        raise RuntimeError("an independent process failed")
    return max(times)


def data_slice(args):
    """One independent process of `independent`: its share of the backtests, serially."""
    start_at, share = args.data_slice.split(":")
    risk = z.RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6,
                        dedup_window_ms=0, rate_limit_sustained=10**9, rate_limit_burst=10**9)
    from zorvane.sweep import _BacktestTask, task_seed

    _BacktestTask._warm()
    everything = grid(DATA_GRID)
    sets = [(int(k), everything[int(k)]) for k in share.split(",") if k]
    time.sleep(max(float(start_at) - time.time(), 0.0))
    t0 = time.perf_counter()
    for k, params in sets:
        result = zorvane.backtest(Quoter(**params), args.root, seed=task_seed(args.seed, k), progress=False,
                                  risk_config=risk, paper_fee_rate=0.0)
        result.engine.close()
    print(f"{time.perf_counter() - t0:.6f}")
    return 0


def load():
    one, five, _ = os.getloadavg()
    return f"load {one:.1f}/{five:.1f}"


def row(name, workers, secs, serial, setup=0.0, extra=""):
    """One run: set-up and sweep seconds, speed-up and efficiency of the sweep, and end to end."""
    eff = serial / (workers * secs)
    e2e = serial / (workers * (setup + secs))
    print(f"{name:<22}{workers:>8}{setup:>9.2f}{secs:>9.2f}{serial / secs:>9.2f}x{eff:>11.2f}{e2e:>12.2f}"
          f"   {load()}{extra}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=60_000, help="book updates per backtest")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--no-ray", action="store_true")
    parser.add_argument("--no-process", action="store_true")
    parser.add_argument("--data", action="store_true", help="sweep a Strategy class over a Parquet dataset")
    parser.add_argument("--markets", type=int, default=2, help="with --data: markets in the dataset")
    parser.add_argument("--messages", type=int, default=40_000, help="with --data: messages per market")
    parser.add_argument("--data-slice", help=argparse.SUPPRESS)  # one independent process of the limit
    parser.add_argument("--root", help=argparse.SUPPRESS)
    args = parser.parse_args()
    counts = [int(w) for w in args.workers.split(",")]
    if args.data_slice:
        return data_slice(args)
    if args.data:
        return data_main(args, counts)
    book = make_book(args.steps, args.seed)
    n = len(grid(GRID))
    bench_common.environment("zorvane.sweep of book_sim backtests", ("ray", "numpy", "pandas"))
    print(f"{n} backtests of {args.steps} book updates each")

    t0 = time.perf_counter()
    serial = zorvane.sweep(market_maker, GRID, inputs={"book": book}, seed=args.seed, backend="serial")
    serial_secs = time.perf_counter() - t0
    print(f"{'backend':<22}{'workers':>8}{'set-up s':>9}{'sweep s':>9}{'speed-up':>10}{'efficiency':>11}"
          f"{'end to end':>12}")
    row("serial (in-process)", 1, serial_secs, serial_secs)
    want = serial.drop(columns=["traceback"])

    if not args.no_ray:
        try:
            import ray
        except ImportError:
            ray = None
            print("Ray is not installed (pip install 'zorvane[scale]'): no Ray rows")
        if ray is not None:
            overhead = None
            for w in counts:
                # Set-up, timed apart: the cluster, then its workers started
                # and the module imported in them.
                t0 = time.perf_counter()
                ray.init(num_cpus=w, include_dashboard=False, logging_level="ERROR", log_to_driver=False)
                zorvane.sweep(empty, list(range(4 * w)), backend="ray")
                setup = time.perf_counter() - t0
                t0 = time.perf_counter()
                got = zorvane.sweep(market_maker, GRID, inputs={"book": book}, seed=args.seed, backend="ray")
                secs = time.perf_counter() - t0
                same = got.drop(columns=["traceback"]).equals(want)
                row("ray", w, secs, serial_secs, setup, "" if same else "   RESULTS DIFFER")
                if w == max(counts):
                    m = 2000
                    t0 = time.perf_counter()
                    zorvane.sweep(empty, list(range(m)), backend="ray")
                    overhead = (time.perf_counter() - t0) * w / m
                ray.shutdown()
            if overhead is not None:
                print(f"Ray per-task overhead (2000 empty tasks on {max(counts)} workers): "
                      f"{overhead * 1e3:.2f} ms of worker time per task")

    if not args.no_process:
        for w in counts:
            t0 = time.perf_counter()
            got = zorvane.sweep(market_maker, GRID, inputs={"book": book}, seed=args.seed, backend="process",
                                num_workers=w)
            secs = time.perf_counter() - t0
            start = got.attrs["sweep"]["startup_secs"]  # spawning the workers, which load the inputs
            same = got.drop(columns=["traceback"]).equals(want)
            row("processes (spawned)", w, secs - start, serial_secs, start, "" if same else "   RESULTS DIFFER")
    best = serial.sort_values("pnl", ascending=False).iloc[0]
    print(f"best setting: half_spread {best['half_spread']}, size {best['size']}, skew {best['skew']}, "
          f"every {best['every']}: pnl {best['pnl']:.4f}, {best['fills']} fills")
    print(f"after: {bench_common.load_line()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
