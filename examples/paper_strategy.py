"""A small mean-reversion strategy on the paper venue.

It simulates a mid price for one prediction market, buys YES when the price
drops below its moving average and sells when it rises above, lets the paper
venue fill the orders on each tick, and journals everything to a local SQLite
file. At the end it prints the fills, the positions and the P&L.

    python examples/paper_strategy.py [--db zorvane_paper.db] [--steps 200]
"""

import argparse
import random
import sqlite3
from collections import deque

import _zorvane as z


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--db", default="zorvane_paper.db", help="SQLite journal file")
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    engine = z.Engine(
        risk_config=z.RiskConfig(max_position_per_market=50.0, max_order_size=10.0, dedup_window_ms=0),
        paper_fee_rate=0.001,
        db_path=args.db,
    )
    market = "election-yes"
    rng = random.Random(args.seed)
    mid = 0.50
    window = deque(maxlen=20)
    held = 0.0

    for _ in range(args.steps):
        mid = min(0.95, max(0.05, mid + rng.gauss(0.0, 0.01)))
        window.append(mid)
        if len(window) == window.maxlen:
            average = sum(window) / len(window)
            if mid < average - 0.01 and held < 40:
                engine.submit_order(z.OrderRequest(market, z.Side.Yes, z.OrderSide.Buy, 5.0, round(mid + 0.01, 2)))
            elif mid > average + 0.01 and held >= 5:
                engine.submit_order(z.OrderRequest(market, z.Side.Yes, z.OrderSide.Sell, 5.0, round(mid - 0.01, 2)))
        engine.tick(market, mid)
        engine.update_mark_price(market, z.Side.Yes, mid)
        held = sum(p.size for p in engine.positions_for_market(market))

    fills = engine.recent_fills()
    print(f"{len(fills)} fills")
    for fill in fills[-10:]:
        print("  ", fill)
    print("positions:")
    for position in engine.positions():
        print(f"   {position}  realized={position.realized_pnl:.4f} unrealized={position.unrealized_pnl:.4f}")
    realized = sum(p.realized_pnl for p in engine.positions_for_market(market))
    unrealized = sum(p.unrealized_pnl for p in engine.positions_for_market(market))
    print(f"P&L: realized {realized:.4f}, unrealized {unrealized:.4f}, total {realized + unrealized:.4f}")

    del engine  # closes the journal
    with sqlite3.connect(args.db) as con:
        n_fills = con.execute("SELECT COUNT(*) FROM fills").fetchone()[0]
        n_events = con.execute("SELECT COUNT(*) FROM order_events").fetchone()[0]
    print(f"journal {args.db}: {n_fills} fills, {n_events} order events")


if __name__ == "__main__":
    main()
