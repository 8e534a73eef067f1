"""The market-data collector: record order books, trades and market metadata
to SQLite in the background, then read back what it recorded.

A Collector polls each market on its own loops (books, trades and metadata at
their own intervals) on native threads, so a Python program only starts it,
checks its status now and then, and stops it. Everything lands in one SQLite
file that the collector's query methods (or any SQLite reader) can read.

To stay self-contained it collects from the local fake of Polymarket's public
market-data hosts (tests/fakes/market_data.py, on 127.0.0.1), pointed at
through ZORVANE_ENDPOINTS. Without that variable the same code reads the
venue itself.

    python examples/collector.py [--db zorvane_collect.db] [--seconds 3]
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import sys
import time
from pathlib import Path
from typing import Any

import zorvane as z

# The fakes are test code and live in tests/fakes, not in the package: when
# this runs from a checkout, put tests/ on the path so `fakes` can be imported.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

MARKET = "0x5f65177b394277fd294cd75650044e32ba009a95022d88a0c1d565897d72f8f1"


def fake_answers() -> dict[str, Any]:
    """What the fake hosts answer for MARKET: a book, recent trades and the
    market's metadata, in the venue's own shapes."""
    now = int(time.time())
    return {
        "books": {MARKET: {"bids": [{"price": "0.47", "size": "120"}, {"price": "0.48", "size": "35"}],
                           "asks": [{"price": "0.53", "size": "60"}, {"price": "0.51", "size": "15"}]}},
        "trades": {MARKET: {"data": [
            {"id": f"t{i}", "match_time": str(now - 60 * i), "price": f"{0.49 + 0.01 * (i % 3):.2f}",
             "size": str(10 * (i + 1)), "side": "BUY" if i % 2 else "SELL"} for i in range(5)]}},
        "markets": {MARKET: [{"condition_id": MARKET, "question": "Will it snow in NYC on Christmas?",
                              "slug": "nyc-snow-christmas", "neg_risk": False, "volume": "48210.5",
                              "tokens": [{"outcome": "Yes", "token_id": "1001"},
                                         {"outcome": "No", "token_id": "1002"}]}]},
    }


def run(collector: z.Collector, seconds: float) -> None:
    """Lets the collector work for at most `seconds`, stopping early once
    it has recorded some of everything."""
    collector.start()
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            s = collector.status()
            if s.ob_snapshots_total >= 2 and s.trades_total >= 5 and s.metadata_updates_total >= 1:
                break
            time.sleep(0.1)
    finally:
        collector.stop()  # ends the loops and closes the run's row in the database


def report(collector: z.Collector, since: float) -> None:
    s = collector.status()
    # The query methods answer JSON text, ready for json.loads or pandas.
    # `since` keeps rows of earlier runs into the same file out of view.
    books = json.loads(collector.query_orderbooks(MARKET, start_ts=since))
    trades = json.loads(collector.query_trades(MARKET))
    print(f"this run: {s.ob_snapshots_total} book snapshots, {s.trades_total} trades polled "
          f"({len(trades)} distinct in the file), {s.metadata_updates_total} metadata updates, "
          f"{s.errors_total} errors")
    for b in books:
        print(f"  book at {b['timestamp']:.1f}: best bid {b['best_bid']}, best ask {b['best_ask']}, "
              f"mid {b['mid_price']:.3f}")
    for t in trades:
        print(f"  trade {t['trade_id']}: {t['side']} {t['size']:g} @ {t['price']:.2f}")
    meta = json.loads(collector.query_metadata(MARKET) or "{}")
    print(f"  market: {meta['question']!r} ({meta['slug']}), volume {meta['volume']:g}")


def main() -> None:
    parser = argparse.ArgumentParser(description="Collect market data from a local fake into SQLite.")
    parser.add_argument("--db", default="zorvane_collect.db", help="SQLite file to record into")
    parser.add_argument("--seconds", type=float, default=5.0, help="longest time to collect")
    args = parser.parse_args()

    # Loaded by name: the fakes carry no type hints of their own. The fake
    # hosts run in a child process, the way the tests run them.
    kit = importlib.import_module("fakes.kit")
    hub = kit.Hub()
    try:
        data = hub.mount("mdata", "fakes.market_data:FakeMarketData", **fake_answers())
        os.environ["ZORVANE_ENDPOINTS"] = (f"polymarket_clob={data.url}/clob,polymarket_gamma={data.url}/gamma,"
                                           f"kalshi_data={data.url}/kalshi")
        # Short intervals for a short demonstration; the defaults (books every
        # 5 s, trades every 10 s, metadata every 5 minutes) suit a long run.
        config = z.CollectorConfig([MARKET], exchange="polymarket", orderbook_interval_secs=0.2,
                                   trade_poll_interval_secs=0.2, metadata_interval_secs=0.2, max_book_levels=10,
                                   db_path=args.db)
        collector = z.Collector(config)
        started = time.time()
        run(collector, args.seconds)
        report(collector, started)
        print(f"database: {args.db}")
    finally:
        hub.stop()


if __name__ == "__main__":
    main()
