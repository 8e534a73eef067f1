"""Order-road round trips per second from Python: submit + tick + fill.

Each round trip submits one limit order that crosses the mid, ticks the paper
venue so it fills, and lets the engine process the fill (positions, order
table and, with a journal, its rows). Buys and sells alternate so the
position stays flat. In one run it reports:

- interleaved rounds of 20,000 round trips each (ours from Python, the engine
  from C++, the bare C++ limit, the peer), so that a busy machine slows all
  alike: the median and range of ours / limit (time per trip) and ours / peer
  (rate). The limit does by hand, on one thread with no locks, the road's
  observable work and nothing more: a uuid client id and the engine's order
  record under it, re-keyed to the venue's id; the venue's own record of the
  order; a Fill record with its id; the fill id de-duplicated; the fill
  applied to both records and the position; a fill history of the last 1,000;
  every order found by its id afterwards (benches/bench_order_road.cpp,
  bare_rate). Ours and the limit are timed on the thread's CPU time as well as
  the wall clock: on a shared machine the CPU-time ratio is the one to trust;
- the rate over growing histories (the 5,000-trip windows ending at 5,000,
  20,000, 200,000 and --long round trips, 1,000,000 by default): a
  long-running strategy must not slow down. On the wall clock, on CPU time,
  and on CPU time with the finished orders evicted (evict_stale_orders)
  every window: the engine keeps every order until evicted (finished ones
  in its cold store), and that history is what a long run carries. The
  C++ engine's windows each against a fresh engine's first window timed
  right after it (a busy machine slows both alike, so their ratio is what
  the history costs; benches/bench_order_road.cpp "paired-windows"). With
  --callgrind, the same windows' machine
  instructions per round trip under valgrind (repeatable where the clock of
  a busy machine is not), and after the interleaved rounds the instructions
  per round trip of ours from Python, the engine from C++ and the limit;
- the journal: ours against raw SQLite making the same rows at the same
  commits per round trip (benches/bench_order_road.cpp "journal": the
  engine from C++ and SQLite's C interface, interleaved; in memory both run
  side by side in alternating turns of 500 round trips, on CPU time, and on
  a file one after the other); from Python, ":memory:" and file journals, and the
  file journal with group commit (zorvane.Engine(journal_commit_every=N))
  against without, interleaved;
- NautilusTrader's backtest engine on the same order stream, when the
  benchmark requirements are installed (requirements-bench.txt).

The C++ side is benches/bench_order_road.cpp, built by `make bench`.

    python benches/bench_order_road.py [--long 1000000] [--rounds 5] [--rounds-only] [--no-peer] [--callgrind]
"""

import argparse
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("ZORVANE_LOG", "off")  # before the module reads it

import _zorvane as z  # noqa: E402
import zorvane  # noqa: E402

import bench_common  # noqa: E402

HERE = Path(__file__).parent
CPP_BENCH = HERE.parent / "build" / "benches" / "benches" / "bench_order_road"
GROUP = 32  # journal writes per commit in the group-commit rows: 16 round trips


def engine(db_path, group=None):
    risk = z.RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e9,
                        rate_limit_sustained=4_000_000_000, rate_limit_burst=4_000_000_000, dedup_window_ms=0)
    return zorvane.Engine(risk_config=risk, db_path=db_path, journal_commit_every=group)


def windows(db_path, trips, window, clock=time.perf_counter, group=None, evict=False):
    """Round trips per second over consecutive windows of `window` trips (with `evict`, the
    finished orders are evicted at the end of each window, inside its time)."""
    e = engine(db_path, group)
    buy = z.OrderRequest("bench", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.6)
    sell = z.OrderRequest("bench", z.Side.Yes, z.OrderSide.Sell, 1.0, 0.4)
    rates = []
    t0 = clock()
    for i in range(trips):
        e.submit_order(buy if i % 2 == 0 else sell)
        e.tick("bench", 0.5)
        if (i + 1) % window == 0:
            if evict:
                e.evict_stale_orders(0.0)
            t1 = clock()
            rates.append(window / (t1 - t0))
            t0 = t1
    assert len(e.open_orders()) == 0
    e.close()
    return rates


def paired_windows(trips, window):
    """Each `window`-trip window of one engine carrying the whole history over a fresh engine's first
    window timed right after it, on CPU time (a busy machine slows both alike)."""
    e = engine(None)
    buy = z.OrderRequest("bench", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.6)
    sell = z.OrderRequest("bench", z.Side.Yes, z.OrderSide.Sell, 1.0, 0.4)

    def run(eng, start):
        t0 = time.thread_time()
        for i in range(start, start + window):
            eng.submit_order(buy if i % 2 == 0 else sell)
            eng.tick("bench", 0.5)
        return window / (time.thread_time() - t0)

    ratios = []
    for start in range(0, trips - window + 1, window):
        ours = run(e, start)
        fresh = engine(None)
        ratios.append(ours / run(fresh, 0))
        fresh.close()
    assert len(e.open_orders()) == 0
    e.close()
    return ratios


def both_clocks(trips):
    """One run of `trips` round trips without a journal: (wall, CPU-time) rates."""
    e = engine(None)
    buy = z.OrderRequest("bench", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.6)
    sell = z.OrderRequest("bench", z.Side.Yes, z.OrderSide.Sell, 1.0, 0.4)
    w0, c0 = time.perf_counter(), time.thread_time()
    for i in range(trips):
        e.submit_order(buy if i % 2 == 0 else sell)
        e.tick("bench", 0.5)
    w1, c1 = time.perf_counter(), time.thread_time()
    e.close()
    return trips / (w1 - w0), trips / (c1 - c0)


def nautilus(trips):
    out = subprocess.run([sys.executable, str(HERE / "bench_order_road_nautilus.py"), "--trips", str(trips)],
                         capture_output=True, text=True)
    for line in out.stdout.splitlines():
        if line.startswith("nautilus_round_trips_per_s"):
            return float(line.split()[1])
    return None


def bare_limit(trips, cpu=False):
    """One run of the bare C++ loop (the road's work by hand, no locks), round trips/s."""
    args = [str(CPP_BENCH), str(trips), "bare"] + (["cpu"] if cpu else [])
    out = subprocess.run(args, capture_output=True, text=True, check=True, env={**os.environ, "ZORVANE_LOG": "off"})
    return float(out.stdout.split()[1])


def engine_cpp(trips):
    """One run of the engine from C++ with no journal, round trips/s on CPU time."""
    out = subprocess.run([str(CPP_BENCH), str(trips), "engine-cpu"], capture_output=True, text=True, check=True,
                         env={**os.environ, "ZORVANE_LOG": "off"})
    return float(out.stdout.split()[1])


def spread(values):
    return f"median {statistics.median(values):,.2f} (min {min(values):,.2f}, max {max(values):,.2f})"


def interleaved(rounds, trips, with_peer=True):
    """Ours, the limit and the peer in turn, `rounds` times, over `trips` round trips each."""
    ours, ours_cpu, limit, limit_cpu, peer, cpp = [], [], [], [], [], []
    for _ in range(rounds):
        wall, cpu = both_clocks(trips)
        ours.append(wall)
        ours_cpu.append(cpu)
        if CPP_BENCH.exists():
            limit.append(bare_limit(trips))
            limit_cpu.append(bare_limit(trips, cpu=True))
            cpp.append(engine_cpp(trips))
        p = nautilus(trips) if with_peer else None
        if p is not None:
            peer.append(p)
    print(f"interleaved rounds: {rounds} x {trips:,} round trips")
    print(f"  ours from Python: {spread(ours)} round trips/s (wall); {spread(ours_cpu)} (CPU time)")
    if limit:
        print(f"  bare C++ limit:   {spread(limit)} round trips/s (wall); {spread(limit_cpu)} (CPU time)")
        print(f"  ours / limit (time per trip), CPU time: {spread([l / o for l, o in zip(limit_cpu, ours_cpu)])}x")
        print(f"  ours / limit (time per trip), wall:     {spread([l / o for l, o in zip(limit, ours)])}x")
        print(f"  the engine from C++: {spread(cpp)} round trips/s (CPU time); against the limit (time per trip) "
              f"{spread([l / c for l, c in zip(limit_cpu, cpp)])}x")
    else:
        print(f"  (bare C++ limit: build {CPP_BENCH.relative_to(HERE.parent)} with `make bench`)")
    if peer:
        print(f"  NautilusTrader:   {spread(peer)} round trips/s")
        print(f"  ours / peer (rate): {spread([o / p for o, p in zip(ours, peer)])}x")
    elif with_peer:
        print("  (NautilusTrader: pip install -r requirements-bench.txt)")


def flatness(long_trips, window=5_000):
    """The 5,000-trip windows at 5,000, 200,000 and long_trips, on the wall clock and on CPU time."""
    marks = sorted({n for n in (window, 20_000, 200_000, long_trips) if n <= long_trips})
    print(f"python, no journal, rate over the {window:,} round trips ending at N (and against the first):")
    runs = (("wall", time.perf_counter, False), ("CPU time", time.thread_time, False),
            ("CPU time, evicting finished orders every window", time.thread_time, True))
    for name, clock, evict in runs:
        rates = windows(None, long_trips, window, clock, evict=evict)
        at = {n: rates[n // window - 1] for n in marks}
        cells = ", ".join(f"N = {n:,}: {r:,.0f}/s ({r / at[window]:.2f})" for n, r in at.items())
        print(f"  {name}: {cells}; median window {statistics.median(rates):,.0f}/s, "
              f"slowest {min(rates):,.0f}/s at N = {(rates.index(min(rates)) + 1) * window:,}")
    ratios = paired_windows(long_trips, window)
    cells = ", ".join(f"N = {n:,}: {ratios[n // window - 1]:.2f} "
                      f"(5 windows: {statistics.median(ratios[max(0, n // window - 5):n // window]):.2f})"
                      for n in marks)
    tenth = max(len(ratios) // 10, 1)
    tenths = " ".join(f"{statistics.median(ratios[i:i + tenth]):.2f}" for i in range(0, len(ratios) - tenth + 1, tenth))
    print(f"  CPU time, each window against a fresh engine's first window timed right after it: {cells}; "
          f"median of each tenth of the run: {tenths}")


def paired_flatness(long_trips, runs=3):
    """The C++ engine's windows against a fresh engine's first window timed right after each (CPU time):
    the load of a busy machine slows both alike, so the ratio is what the history costs."""
    if not CPP_BENCH.exists():
        return
    print(f"C++ engine, each 5,000-trip window against a fresh engine's first window timed right after it "
          f"(CPU time; {runs} runs, {bench_common.load_line()}):")
    for _ in range(runs):
        out = subprocess.run([str(CPP_BENCH), str(long_trips), "paired-windows"], capture_output=True, text=True,
                             check=True, env={**os.environ, "ZORVANE_LOG": "off"}).stdout
        cells, tenths = [], ""
        for line in out.splitlines():
            key, *vals = line.split()
            if key.startswith("window_ending_"):
                n = int(key.rsplit("_", 1)[1])
                cells.append(f"N = {n:,}: {float(vals[3]):.2f} (5 windows: {float(vals[5]):.2f})")
            elif key == "tenths_over_fresh":
                tenths = " ".join(vals)
        print(f"  {', '.join(cells)}; median of each tenth of the run: {tenths}")


def callgrind_flatness(long_trips):
    """Instructions per round trip in the first window, at 200,000 and at long_trips (C++ engine)."""
    if not (CPP_BENCH.exists() and shutil.which("valgrind")):
        print("(callgrind rows: need valgrind and `make bench`)")
        return
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                        f"--callgrind-out-file={tmp}/cg.out", str(CPP_BENCH), str(long_trips), "windows"],
                       capture_output=True, text=True, check=True, env={**os.environ, "ZORVANE_LOG": "off"})
        counts = {}
        for path in glob.glob(f"{tmp}/cg.out.*"):
            text = Path(path).read_text()
            end = int(re.search(r"window_ending_(\d+)", text)[1])
            counts[end] = int(re.search(r"^summary: (\d+)", text, re.M)[1]) / 5_000
    first = counts[min(counts)]
    cells = ", ".join(f"N = {n:,}: {c:,.0f} ({first / c:.3f})" for n, c in sorted(counts.items()))
    print(f"C++ engine under callgrind, instructions per round trip (first / this): {cells}")


def child_trips(trips):
    """`trips` round trips after a warm-up, then exit at once (the process under callgrind)."""
    e = engine(None)
    buy = z.OrderRequest("bench", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.6)
    sell = z.OrderRequest("bench", z.Side.Yes, z.OrderSide.Sell, 1.0, 0.4)
    for i in range(200):
        e.submit_order(buy if i % 2 == 0 else sell)
        e.tick("bench", 0.5)
    for i in range(trips):
        e.submit_order(buy if i % 2 == 0 else sell)
        e.tick("bench", 0.5)
    sys.stdout.flush()
    os._exit(0)  # the engine's teardown is not part of a round trip


def callgrind_trips(trips):
    """Instructions per round trip under callgrind: ours from Python (a run of `trips` less one of none,
    so start-up and import cancel), the engine from C++ and the bare limit (their loops alone)."""
    if not (CPP_BENCH.exists() and shutil.which("valgrind")):
        print("(callgrind rows: need valgrind and `make bench`)")
        return
    env = {**os.environ, "ZORVANE_LOG": "off", "OPENBLAS_NUM_THREADS": "1"}

    def total(args, tmp, name):
        out = f"{tmp}/{name}"
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + args,
                       capture_output=True, text=True, check=True, env=env)
        return sum(int(re.search(r"^summary: (\d+)", Path(path).read_text(), re.M)[1])
                   for path in glob.glob(f"{out}*"))

    with tempfile.TemporaryDirectory() as tmp:
        me = [sys.executable, str(Path(__file__).resolve()), "--child-trips"]
        python = (total(me + [str(trips)], tmp, "py") - total(me + ["0"], tmp, "py0")) / trips
        cpp = total(["--collect-atstart=no", str(CPP_BENCH), str(trips), "engine-only"], tmp, "cpp") / trips
        bare = total(["--collect-atstart=no", str(CPP_BENCH), str(trips), "bare"], tmp, "bare") / trips
    print(f"instructions per round trip (callgrind, {trips:,} trips): ours from Python {python:,.0f}, "
          f"the engine from C++ {cpp:,.0f}, the bare limit {bare:,.0f} (Python / limit {python / bare:.2f}, "
          f"C++ / limit {cpp / bare:.2f})")


def journal_cpp(trips, rounds):
    """Ours against raw SQLite (the C++ bench's interleaved journal rounds)."""
    if not CPP_BENCH.exists():
        print(f"(journal against raw SQLite: build {CPP_BENCH.relative_to(HERE.parent)} with `make bench`)")
        return
    out = subprocess.run([str(CPP_BENCH), str(trips), "journal", str(rounds)], capture_output=True, text=True,
                         check=True, env={**os.environ, "ZORVANE_LOG": "off"}).stdout
    got = {}
    for line in out.splitlines():
        key, *vals = line.split()
        got[key] = [float(v) for v in vals]

    def cell(key):
        med, lo, hi = got[key]
        return f"{med:,.3g} ({lo:,.3g}..{hi:,.3g})"
    v = int(got["sqlite_version_number"][0])
    print(f"journal, C++ engine against raw SQLite {v // 1_000_000}.{v // 1_000 % 1_000}.{v % 1_000} (same rows, "
          f"same commits; {rounds} interleaved rounds, median (min..max); load "
          f"{' '.join(f'{x:.2f}' for x in got['load_before'])} before, "
          f"{' '.join(f'{x:.2f}' for x in got['load_after'])} after):")
    print(f"  :memory:, {trips:,} round trips, CPU time: ours {cell('memory_ours')}/s, raw {cell('memory_raw')}/s, "
          f"ours / raw {cell('memory_ours_over_raw')}")
    print(f"  file, 2 commits per round trip (synchronous = FULL): ours {cell('file_ours')}/s, "
          f"raw {cell('file_raw')}/s, ours / raw {cell('file_ours_over_raw')}")
    print(f"  file, group commit of {got['group_writes_per_commit'][0]:.0f} writes "
          f"({cell('group_commits_per_trip')} commits per round trip): ours {cell('file_group_ours')}/s, "
          f"raw at the same commits {cell('file_group_raw')}/s, ours / raw {cell('file_group_ours_over_raw')}, "
          f"against ours without {cell('file_group_over_file')}x")


def journal_python(rounds):
    memory = statistics.median(windows(":memory:", 20_000, 5_000, time.thread_time))
    print(f"python, :memory: journal: {memory:,.0f} round trips/s (CPU time)")
    each, grouped = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(rounds):
            each.append(statistics.median(windows(os.path.join(tmp, f"e{r}.db"), 1_000, 1_000)))
            grouped.append(statistics.median(windows(os.path.join(tmp, f"g{r}.db"), 4_000, 4_000, group=GROUP)))
    print(f"python, file journal (synchronous = FULL), {rounds} interleaved rounds:")
    print(f"  a commit per write: {spread(each)} round trips/s")
    print(f"  journal_commit_every={GROUP} ({GROUP // 2} round trips per commit): {spread(grouped)} round trips/s")
    print(f"  grouped / per write: {spread([g / e for g, e in zip(grouped, each)])}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--long", type=int, default=1_000_000, help="round trips of the long run")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds")
    parser.add_argument("--rounds-only", action="store_true", help="only the interleaved rounds")
    parser.add_argument("--no-peer", action="store_true", help="leave NautilusTrader out")
    parser.add_argument("--callgrind", action="store_true", help="also count instructions per window (slow)")
    parser.add_argument("--child-trips", type=int, help=argparse.SUPPRESS)  # the run under callgrind
    args = parser.parse_args()
    if args.child_trips is not None:
        child_trips(args.child_trips)
    bench_common.environment("Order road", ("nautilus_trader",))
    interleaved(args.rounds, 20_000, not args.no_peer)
    if args.callgrind:
        callgrind_trips(20_000)
    if args.rounds_only:
        print(f"after: {bench_common.load_line()}")
        return
    flatness(args.long)
    paired_flatness(args.long)
    if args.callgrind:
        callgrind_flatness(args.long)
    journal_cpp(20_000, args.rounds)
    journal_python(args.rounds)
    for trips in () if args.no_peer else (5_000, 20_000):
        peer = nautilus(trips)
        if peer is None:
            print("(NautilusTrader: pip install -r requirements-bench.txt)")
            break
        print(f"NautilusTrader backtest, {trips:,} round trips: {peer:,.0f} round trips/s")
    print(f"after: {bench_common.load_line()}")


if __name__ == "__main__":
    main()
