"""Order-road round trips per second from Python: submit + tick + fill.

Each round trip submits one limit order that crosses the mid, ticks the paper
venue so it fills, and lets the engine process the fill (positions, order
table and, with a journal, its rows). Buys and sells alternate so the
position stays flat. In one run it reports:

- the rate over growing histories (windows ending at 5,000, 50,000 and
  200,000 round trips): a long-running strategy must not slow down;
- ":memory:" and file journals, and the file journal's commits per round trip;
- the C++ side (benches/bench_order_road.cpp, built by `make bench`): the
  engine driven from C++ and a bare C++ loop doing the same bookkeeping;
- NautilusTrader's backtest engine on the same order stream, when the
  benchmark requirements are installed (requirements-bench.txt);
- interleaved rounds of 20,000 round trips each (ours from Python, the bare
  C++ limit, the peer), so that a busy machine slows all three alike: the
  median and spread of ours / limit (time per trip) and ours / peer (rate).

    python benches/bench_order_road.py [--long 200000] [--rounds 5]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import _zorvane as z

HERE = Path(__file__).parent
CPP_BENCH = HERE.parent / "build" / "benches" / "benches" / "bench_order_road"


def engine(db_path):
    risk = z.RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e9,
                        rate_limit_sustained=4_000_000_000, rate_limit_burst=4_000_000_000, dedup_window_ms=0)
    return z.Engine(risk_config=risk, db_path=db_path)


def windows(db_path, trips, window):
    """Round trips per second over consecutive windows of `window` trips."""
    e = engine(db_path)
    buy = z.OrderRequest("bench", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.6)
    sell = z.OrderRequest("bench", z.Side.Yes, z.OrderSide.Sell, 1.0, 0.4)
    rates = []
    t0 = time.perf_counter()
    for i in range(trips):
        e.submit_order(buy if i % 2 == 0 else sell)
        e.tick("bench", 0.5)
        if (i + 1) % window == 0:
            t1 = time.perf_counter()
            rates.append(window / (t1 - t0))
            t0 = t1
    assert len(e.open_orders()) == 0
    return rates


def cpp_figures(long_trips):
    if not CPP_BENCH.exists():
        return {}
    out = subprocess.run([str(CPP_BENCH), str(long_trips)], capture_output=True, text=True, check=True,
                         env={**os.environ, "ZORVANE_LOG": "off"})
    return {k: float(v) for k, v in (line.split() for line in out.stdout.splitlines())}


def nautilus(trips):
    out = subprocess.run([sys.executable, str(HERE / "bench_order_road_nautilus.py"), "--trips", str(trips)],
                         capture_output=True, text=True)
    for line in out.stdout.splitlines():
        if line.startswith("nautilus_round_trips_per_s"):
            return float(line.split()[1])
    return None


def bare_limit(trips):
    """One run of the bare C++ loop (uuid ids, re-key, same bookkeeping), round trips/s."""
    out = subprocess.run([str(CPP_BENCH), str(trips), "bare"], capture_output=True, text=True, check=True,
                         env={**os.environ, "ZORVANE_LOG": "off"})
    return float(out.stdout.split()[1])


def spread(values):
    return f"median {statistics.median(values):,.2f} (min {min(values):,.2f}, max {max(values):,.2f})"


def interleaved(rounds, trips, with_peer=True):
    """Ours, the limit and the peer in turn, `rounds` times, over `trips` round trips each."""
    ours, limit, peer = [], [], []
    for _ in range(rounds):
        ours.append(statistics.median(windows(None, trips, trips)))
        if CPP_BENCH.exists():
            limit.append(bare_limit(trips))
        p = nautilus(trips) if with_peer else None
        if p is not None:
            peer.append(p)
    print(f"interleaved rounds: {rounds} x {trips:,} round trips")
    print(f"  ours from Python: {spread(ours)} round trips/s")
    if limit:
        print(f"  bare C++ limit:   {spread(limit)} round trips/s")
        print(f"  ours / limit (time per trip): {spread([l / o for l, o in zip(limit, ours)])}x")
    else:
        print(f"  (bare C++ limit: build {CPP_BENCH.relative_to(HERE.parent)} with `make bench`)")
    if peer:
        print(f"  NautilusTrader:   {spread(peer)} round trips/s")
        print(f"  ours / peer (rate): {spread([o / p for o, p in zip(ours, peer)])}x")
    elif with_peer:
        print("  (NautilusTrader: pip install -r requirements-bench.txt)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--long", type=int, default=200_000, help="round trips of the long run")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds of 20,000 round trips")
    parser.add_argument("--rounds-only", action="store_true", help="only the interleaved rounds")
    parser.add_argument("--no-peer", action="store_true", help="leave NautilusTrader out of the rounds")
    args = parser.parse_args()
    os.environ.setdefault("ZORVANE_LOG", "off")
    interleaved(args.rounds, 20_000, not args.no_peer)
    if args.rounds_only:
        return
    window = 5_000

    rates = windows(None, args.long, window)
    at = {n: rates[n // window - 1] for n in (5_000, 50_000, args.long) if n <= args.long}
    print("python, no journal (rate over the 5,000 round trips ending at N):")
    for n, r in at.items():
        print(f"  N = {n:>7,}: {r:>9,.0f} round trips/s")
    change = at[args.long] / at[5_000] - 1
    print(f"  N = {args.long:,} against N = 5,000: {change:+.1%}")
    steady = statistics.median(rates)
    print(f"  steady state (median window): {steady:,.0f} round trips/s")

    memory = statistics.median(windows(":memory:", 20_000, window))
    print(f"python, :memory: journal: {memory:,.0f} round trips/s")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.db")
        file_rate = statistics.median(windows(path, 2_000, 500))
    print(f"python, file journal (synchronous = FULL): {file_rate:,.0f} round trips/s")

    cpp = cpp_figures(args.long)
    if cpp:
        print(f"C++, engine steady state: {cpp['engine_none_steady']:,.0f} round trips/s")
        print(f"C++, bare bookkeeping loop: {cpp['bare_loop']:,.0f} round trips/s")
        print(f"  bare loop / engine from Python: {cpp['bare_loop'] / steady:.2f}x; "
              f"from C++: {cpp['bare_loop'] / cpp['engine_none_steady']:.2f}x")
        print(f"file journal commits per round trip: {cpp['file_commits_per_trip']:.2f}")
    else:
        print(f"(C++ figures: build {CPP_BENCH.relative_to(HERE.parent)} with `make bench`)")

    for trips in (5_000, 20_000):
        peer = nautilus(trips)
        if peer is None:
            print("(NautilusTrader: pip install -r requirements-bench.txt)")
            break
        print(f"NautilusTrader backtest, {trips:,} round trips: {peer:,.0f} round trips/s "
              f"(ours from Python: {steady / peer:.0f}x)")


if __name__ == "__main__":
    main()
