"""Market data in Parquet against SQLite.

1. Write rate of the collector's book rows: into its SQLite database (the
   collector's own insert, one committed row at a time, as its loops write),
   and from there into the Parquet dataset (the zorvane.collect path: rows read
   by rowid through the collector, written with zorvane.data.ParquetWriter),
   with the file sizes.
2. A month-sized synthetic dataset (--markets markets, a book every --every
   seconds for --days days) in SQLite and exported to Parquet: the same queries
   in SQLite and in DuckDB over the dataset (a full aggregation per market and
   day, and one market's day), best of three, results checked equal.

    python benches/bench_parquet.py [--rows 10000] [--markets 5] [--every 15] [--days 30]
"""

import argparse
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import _zorvane as z
from zorvane import data

LEVELS = 10
START = 1735689600.0  # 2025-01-01 00:00 UTC


def book_rows(n, markets, every, seed):
    """(market_id, bids_json, asks_json, best_bid, best_ask, mid, spread, ts) rows, in time order."""
    rng = np.random.default_rng(seed)
    per = n // markets + 1
    out = []
    for m in range(markets):
        mid = np.clip(0.5 + np.cumsum(rng.normal(0, 0.002, per)), 0.05, 0.95)
        spread = 0.01 * rng.integers(1, 4, per)
        sizes = rng.integers(1, 500, (per, 2 * LEVELS)).astype(float)
        market = f"0x{m:04x}" + "ab" * 30
        for i in range(per):
            bb, ba = round(mid[i] - spread[i] / 2, 3), round(mid[i] + spread[i] / 2, 3)
            bids = json.dumps([[round(bb - k * 0.01, 3), sizes[i, k]] for k in range(LEVELS)], separators=(",", ":"))
            asks = json.dumps([[round(ba + k * 0.01, 3), sizes[i, LEVELS + k]] for k in range(LEVELS)],
                              separators=(",", ":"))
            out.append((market, bids, asks, bb, ba, round((bb + ba) / 2, 4), round(ba - bb, 4), START + i * every))
    out.sort(key=lambda r: r[-1])
    return out[:n]


def dir_size(path):
    return sum(p.stat().st_size for p in Path(path).rglob("*") if p.is_file())


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def load():
    one, five, _ = os.getloadavg()
    return f"load {one:.1f}/{five:.1f}"


def write_rates(tmp, n):
    rows = book_rows(n, 4, 5, 1)
    db = str(tmp / "rate.db")
    col = z.Collector(z.CollectorConfig(["m"], db_path=db))
    t0 = time.perf_counter()
    for r in rows:
        col.record_orderbook(r[0], "polymarket", r[1], r[2], r[3], r[4], r[5], r[6], r[7])
    sqlite_secs = time.perf_counter() - t0

    # The zorvane.collect path: read by rowid through the collector, write batches.
    out = tmp / "rate-parquet"
    t0 = time.perf_counter()
    with data.ParquetWriter(out, "bench") as writer:
        after = 0
        while True:
            columns, rowids, got = z._collector_rows(col, "orderbook_snapshots", after, 50_000)
            if not got:
                break
            types = [data.COLLECTOR_COLUMNS["orderbook_snapshots"][c] for c in columns]
            writer.commit([data.Batch("orderbook_snapshots", list(columns), types, list(rowids), got)],
                          {"orderbook_snapshots": rowids[-1]})
            after = rowids[-1]
    parquet_secs = time.perf_counter() - t0
    del col
    con = sqlite3.connect(db)
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()
    sqlite_bytes = os.path.getsize(db)
    parquet_bytes = dir_size(out)
    print(f"write rate of {n} book rows ({LEVELS} levels a side, 4 markets), {load()}:")
    print(f"  {'SQLite (collector insert, row by row)':<48}{n / sqlite_secs:>12,.0f} rows/s   "
          f"{sqlite_bytes / 2**20:>8.1f} MiB")
    print(f"  {'Parquet (read from the collector + write, zstd)':<48}{n / parquet_secs:>12,.0f} rows/s   "
          f"{parquet_bytes / 2**20:>8.1f} MiB   ({sqlite_bytes / max(parquet_bytes, 1):.1f}x smaller)")


SQLITE_DAILY = ("SELECT market_id, CAST(recorded_at / 86400 AS INTEGER) AS day, count(*), avg(spread), "
                "min(mid_price), max(mid_price) FROM orderbook_snapshots GROUP BY 1, 2 ORDER BY 1, 2")
DUCK_DAILY = ("SELECT market_id, CAST(floor(recorded_at / 86400) AS BIGINT) AS day, count(*), avg(spread), "
              "min(mid_price), max(mid_price) FROM orderbook_snapshots GROUP BY 1, 2 ORDER BY 1, 2")
SQLITE_ONE = ("SELECT count(*), avg(mid_price), max(spread) FROM orderbook_snapshots "
              "WHERE market_id = ? AND timestamp >= ? AND timestamp < ?")
DUCK_ONE = ("SELECT count(*), avg(mid_price), max(spread) FROM orderbook_snapshots "
            "WHERE market_id = ? AND timestamp >= ? AND timestamp < ? AND date = ?::DATE")


def month(tmp, markets, every, days):
    n = markets * int(days * 86400 / every)
    db = str(tmp / "month.db")
    z.Collector(z.CollectorConfig(["m"], db_path=db))  # the collector's schema
    t0 = time.perf_counter()
    rows = book_rows(n, markets, every, 2)
    con = sqlite3.connect(db)
    con.executemany(
        "INSERT INTO orderbook_snapshots (market_id, exchange, bids_json, asks_json, bid_count, ask_count, best_bid, "
        "best_ask, mid_price, spread, timestamp, recorded_at) VALUES (?, 'polymarket', ?, ?, 10, 10, ?, ?, ?, ?, ?, ?)",
        [(*r, r[-1]) for r in rows])
    con.commit()
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    made = time.perf_counter() - t0
    del rows
    out = tmp / "month-parquet"
    t0 = time.perf_counter()
    data.export(db, out, tables=["orderbook_snapshots"])
    export_secs = time.perf_counter() - t0
    print(f"\nmonth-sized dataset: {markets} markets, a book every {every} s for {days} days = {n:,} rows "
          f"(made in {made:.0f} s), {load()}")
    print(f"  SQLite {os.path.getsize(db) / 2**20:,.0f} MiB; Parquet {dir_size(out) / 2**20:,.0f} MiB in "
          f"{sum(1 for _ in out.rglob('*.parquet'))} files (export {export_secs:.1f} s, {n / export_secs:,.0f} rows/s)")

    market = "0x0001" + "ab" * 30
    day0 = START + 10 * 86400
    day_text = time.strftime("%Y-%m-%d", time.gmtime(day0))
    duck = data.connect(out)
    sq = sqlite3.connect(db)
    print(f"  {'query (best of 3)':<40}{'SQLite':>10}{'DuckDB':>10}{'SQLite/DuckDB':>14}")
    for name, (s_sql, s_args), (d_sql, d_args) in [
        ("per market and day: count, spread, mid", (SQLITE_DAILY, ()), (DUCK_DAILY, ())),
        ("one market, one day", (SQLITE_ONE, (market, day0, day0 + 86400)),
         (DUCK_ONE, (market, day0, day0 + 86400, day_text))),
    ]:
        s_secs, s_out = best(lambda: sq.execute(s_sql, s_args).fetchall())
        d_secs, d_out = best(lambda: duck.execute(d_sql, d_args).fetchall())
        same = len(s_out) == len(d_out) and all(
            all((abs(a - b) <= 1e-9 * max(1.0, abs(a)) if isinstance(a, float) else a == b) for a, b in zip(x, y))
            for x, y in zip(s_out, d_out))
        print(f"  {name:<40}{s_secs * 1e3:>8.1f}ms{d_secs * 1e3:>8.1f}ms{s_secs / d_secs:>8.2f}x"
              f"{'' if same else '   RESULTS DIFFER'}")
    sq.close()
    duck.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000, help="rows of the write-rate test")
    parser.add_argument("--markets", type=int, default=5)
    parser.add_argument("--every", type=float, default=15.0, help="seconds between books of a market")
    parser.add_argument("--days", type=float, default=30.0)
    parser.add_argument("--keep", help="build the files in this directory and keep them")
    args = parser.parse_args()
    tmp = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="bench-parquet-"))
    tmp.mkdir(parents=True, exist_ok=True)
    try:
        write_rates(tmp, args.rows)
        month(tmp, args.markets, args.every, args.days)
    finally:
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
