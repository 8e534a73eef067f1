"""Order-road round trips per second from Python: submit + tick + fill.

Each round trip submits one limit order that crosses the mid, ticks the paper
venue so it fills, and lets the engine process the fill (positions, order
table and, with a database, the journal). Buys and sells alternate so the
position stays flat. Prints the median of several runs per configuration.

    python benches/bench_order_road.py [--trips 5000] [--runs 5]
"""

import argparse
import os
import statistics
import tempfile
import time

import _zorvane as z


def engine(db_path):
    risk = z.RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e9,
                        rate_limit_sustained=4_000_000_000, rate_limit_burst=4_000_000_000, dedup_window_ms=0)
    return z.Engine(risk_config=risk, db_path=db_path)


def run(db_path, trips):
    e = engine(db_path)
    buy = z.OrderRequest("bench", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.6)
    sell = z.OrderRequest("bench", z.Side.Yes, z.OrderSide.Sell, 1.0, 0.4)
    start = time.perf_counter()
    for i in range(trips):
        e.submit_order(buy if i % 2 == 0 else sell)
        e.tick("bench", 0.5)
    elapsed = time.perf_counter() - start
    assert len(e.open_orders()) == 0
    return trips / elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trips", type=int, default=5000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        configs = [("no database", None), (":memory:", ":memory:"), ("file", None)]
        for label, db in configs:
            rates = []
            for r in range(args.runs):
                path = os.path.join(tmp, f"bench{r}.db") if label == "file" else db
                rates.append(run(path, args.trips))
            print(f"{label:>12}: median {statistics.median(rates):,.0f} round trips/s "
                  f"(min {min(rates):,.0f}, max {max(rates):,.0f}, {args.runs} runs x {args.trips})")


if __name__ == "__main__":
    main()
