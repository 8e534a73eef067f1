"""Archive import speed and memory: rows a second per core that
zorvane.data.archives imports into the dataset, beside DuckDB reading the
same file into Parquet (the same rows, columns and mapping, one thread), and
each one's peak memory as the file grows.

The file is the hourly market-channel layout of Polymarket's archive
(polymarket_book_archive, one column per field): price changes, trades
(0.25% of rows) and books (``--books``, a share of the rows: 11% by
default, as in the archive's busy hours; 0.0005 is a quiet hour's), each
book 10 levels a side as the venue's JSON ``[["0.39", "1234"], ...]`` (its
own sizes), over
a few hundred assets, in the archive's row order (by asset, then time). Every measurement runs in a fresh process pinned to one core
(os.sched_setaffinity), so a figure is per core and its peak memory
(ru_maxrss) its own; the libraries are loaded before the clock starts. The
rate is given by wall time and by CPU time (user + system): on a loaded
machine the second moves less. Rounds alternate the two, so the machine's
load falls on both alike; figures are medians (range). Note what the two
write: DuckDB one file per table; the import the dataset's layout, a file
per table, market and day (here some 600 files, each flushed to disk before
its commit is recorded).

    python benches/bench_archive_import.py [--rows 4000000] [--rounds 5] [--sizes 1000000,4000000,16000000]
        [--books 0.11] [--cpu N]

``--cpu N`` pins every run to core N (default: the last core the bench may
use). DuckDB does the same work: the price changes and the books' levels
(its JSON functions reading the levels) into one book_updates file in the
file's order, a book of no level one row, the trades into another.

Goals: >= 1 M rows/s per core, >= 1x DuckDB's rate with books, peak memory
within DuckDB's + 100 MB and flat in the file's size.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_common import environment, load_line, spread  # noqa: E402

ASSETS = 300


def write_file(path: Path, rows: int, books: float = 0.11, seed: int = 7) -> Path:
    """rows of the flat layout (``books`` of them books), written a row group at a time."""
    import datetime as dt

    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(seed)
    schema = pa.schema([("timestamp_received", pa.timestamp("ms", tz="UTC")),
                        ("timestamp", pa.timestamp("ms", tz="UTC")), ("market", pa.binary(66)),
                        ("event_type", pa.string()), ("asset_id", pa.string()), ("bids", pa.string()),
                        ("asks", pa.string()), ("price", pa.decimal128(9, 4)), ("size", pa.decimal128(18, 6)),
                        ("side", pa.string()), ("best_bid", pa.decimal128(9, 4)), ("best_ask", pa.decimal128(9, 4)),
                        ("fee_rate_bps", pa.uint16()), ("transaction_hash", pa.string()),
                        ("old_tick_size", pa.decimal128(9, 4)), ("new_tick_size", pa.decimal128(9, 4))])
    per_asset = rows // ASSETS
    t0 = int(dt.datetime(2026, 4, 17, 12, tzinfo=dt.timezone.utc).timestamp() * 1000)
    # Each book its own sizes (as an archive's are: no two texts alike for the readers to share).
    bid_form = json.dumps([[f"0.{39 - i:02d}", "%d"] for i in range(10)])
    ask_form = json.dumps([[f"0.{41 + i:02d}", "%d"] for i in range(10)])
    with pq.ParquetWriter(path, schema, compression="zstd") as w:
        for a in range(ASSETS):
            n = per_asset + (rows - per_asset * ASSETS if a == ASSETS - 1 else 0)
            times = t0 + np.sort(rng.integers(0, 3_600_000, n))
            kind = rng.choice(np.array(["price_change", "last_trade_price", "book"]), n,
                              p=[1.0 - 0.0025 - books, 0.0025, books])
            kind[0] = "book"
            price = rng.integers(1, 100, n) / 100.0
            size = rng.integers(0, 5000, n).astype(np.float64)
            side = rng.choice(np.array(["BUY", "SELL"]), n)
            is_book = kind == "book"
            sizes = rng.integers(1, 10_000, (int(is_book.sum()), 2, 10)).tolist()
            bids = np.full(n, None, dtype=object)
            asks = np.full(n, None, dtype=object)
            bids[is_book] = [bid_form % tuple(b) for b, _ in sizes]
            asks[is_book] = [ask_form % tuple(a) for _, a in sizes]
            asset = f"{10**76 + a}"
            table = pa.table({
                "timestamp_received": pa.array(times + 20, pa.timestamp("ms", tz="UTC")),
                "timestamp": pa.array(times, pa.timestamp("ms", tz="UTC")),
                "market": pa.array([f"0x{a:064x}".encode()] * n, pa.binary(66)),
                "event_type": pa.array(kind), "asset_id": pa.array([asset] * n),
                "bids": pa.array(bids, pa.string()), "asks": pa.array(asks, pa.string()),
                "price": pa.array(price).cast(pa.decimal128(9, 4), safe=False),
                "size": pa.array(size).cast(pa.decimal128(18, 6), safe=False),
                "side": pa.array(np.where(is_book, None, side)),
                "best_bid": pa.nulls(n, pa.decimal128(9, 4)), "best_ask": pa.nulls(n, pa.decimal128(9, 4)),
                "fee_rate_bps": pa.nulls(n, pa.uint16()), "transaction_hash": pa.nulls(n, pa.string()),
                "old_tick_size": pa.nulls(n, pa.decimal128(9, 4)), "new_tick_size": pa.nulls(n, pa.decimal128(9, 4)),
            }, schema=schema)
            w.write_table(table, row_group_size=1 << 20)
    return path


# What DuckDB does for the same file: the price changes and the books'
# levels as book_updates rows in the file's order (a book's bids then asks,
# an empty book one row), the trades as trades rows, each into a Parquet
# file, one thread (which keeps the rows' order).
DUCKDB_SQL = """
SET threads = 1;
SET preserve_insertion_order = true;
COPY (SELECT row_number() OVER () AS id, n AS seq, asset_id AS market_id, 'polymarket' AS exchange,
             CASE event_type WHEN 'book' THEN 'snapshot' ELSE 'delta' END AS kind, lv.side AS side,
             lv.price AS price, lv.size AS size, timestamp, recorded_at
      FROM (SELECT row_number() OVER () AS n, asset_id, event_type,
                   epoch_ms(timestamp) / 1000.0 AS timestamp, epoch_ms(timestamp_received) / 1000.0 AS recorded_at,
                   unnest(CASE WHEN event_type = 'book' THEN
                     coalesce(nullif(list_concat(
                       list_transform(coalesce(from_json(bids, '[["VARCHAR"]]'), []),
                                      lambda x: {{'side': 'bid', 'price': CAST(x[1] AS DOUBLE), 'size': CAST(x[2] AS DOUBLE)}}),
                       list_transform(coalesce(from_json(asks, '[["VARCHAR"]]'), []),
                                      lambda x: {{'side': 'ask', 'price': CAST(x[1] AS DOUBLE), 'size': CAST(x[2] AS DOUBLE)}})),
                       []), [{{'side': '', 'price': NULL::DOUBLE, 'size': NULL::DOUBLE}}])
                   ELSE [{{'side': CASE side WHEN 'BUY' THEN 'bid' ELSE 'ask' END, 'price': CAST(price AS DOUBLE),
                           'size': CAST(size AS DOUBLE)}}] END) AS lv
            FROM read_parquet('{src}') WHERE event_type IN ('price_change', 'book')))
  TO '{out}/book_updates.parquet' (FORMAT parquet, COMPRESSION zstd);
COPY (SELECT row_number() OVER () AS id, row_number() OVER () AS seq, asset_id AS market_id,
             'polymarket' AS exchange, coalesce(transaction_hash, '') AS trade_id, CAST(price AS DOUBLE) AS price,
             CAST(size AS DOUBLE) AS size, lower(side) AS aggressor, epoch_ms(timestamp) / 1000.0 AS timestamp,
             epoch_ms(timestamp_received) / 1000.0 AS recorded_at
      FROM read_parquet('{src}') WHERE event_type = 'last_trade_price')
  TO '{out}/trades.parquet' (FORMAT parquet, COMPRESSION zstd);
"""


def _child(kind: str, src: str, out: str, cpu: int | None = None) -> None:
    """One measurement, in this process pinned to one core: prints {secs, maxrss_mb}."""
    import resource

    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {cpu if cpu is not None else sorted(os.sched_getaffinity(0))[-1]})
    os.environ["OMP_NUM_THREADS"] = "1"
    import pyarrow as pa

    pa.set_cpu_count(1)
    pa.set_io_thread_count(1)
    # The libraries are loaded before the clock starts (a fixed cost, not a rate: zorvane's about 0.6 s,
    # DuckDB's about 0.1 s on an idle machine).
    if kind == "zorvane":
        import importlib

        # pyarrow loads pandas (when installed) on its first array made from a Python list.
        for name in ("numpy", "pyarrow.parquet", "pyarrow.compute", "pyarrow.fs", "pandas"):
            try:
                importlib.import_module(name)
            except ImportError:
                pass
        from zorvane.data.archives import import_archive
    else:
        import duckdb

        duckdb.sql("SET enable_progress_bar = false")
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.perf_counter()
    if kind == "zorvane":
        import_archive("polymarket_book_archive", src, out)
    else:
        duckdb.sql(DUCKDB_SQL.format(src=src, out=out))
    secs = time.perf_counter() - t0
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime
    print(json.dumps({"secs": secs, "cpu": cpu, "maxrss_mb": r1.ru_maxrss / 1024}))


def measure(kind: str, src: Path, tmp: Path, cpu: int | None = None) -> dict:
    out = Path(tempfile.mkdtemp(dir=tmp))
    try:
        res = subprocess.run([sys.executable, __file__, "--child", kind, str(src), str(out),
                              *(["--cpu", str(cpu)] if cpu is not None else [])], capture_output=True,
                             text=True, check=True)
    finally:
        shutil.rmtree(out, ignore_errors=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def _sizes(text: str) -> list[int]:
    try:
        sizes = [int(x) for x in text.split(",") if x.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"--sizes: row counts separated by commas, not {text!r}") from None
    if not sizes or min(sizes) < ASSETS:
        raise argparse.ArgumentTypeError(f"--sizes: at least {ASSETS} rows each")
    return sizes


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=4_000_000, help="rows of the file the rates are measured on")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--sizes", type=_sizes, default=[1_000_000, 4_000_000, 16_000_000],
                    help="rows of the files peak memory is measured on (one run each, in a fresh process)")
    ap.add_argument("--books", type=float, default=0.11, help="the share of the rows that are books")
    ap.add_argument("--cpu", type=int, default=None, help="the core every run is pinned to")
    ap.add_argument("--child", nargs=3, metavar=("KIND", "SRC", "OUT"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        _child(*args.child, cpu=args.cpu)
        return
    if not 0 <= args.books <= 0.99:
        ap.error("--books: a share of the rows from 0 to 0.99")
    environment("archive import: zorvane.data.archives beside DuckDB, one core each", ("pyarrow", "duckdb"))
    kinds = ("zorvane", "duckdb")
    with tempfile.TemporaryDirectory(prefix="archive-bench-") as tmp:
        tmp = Path(tmp)
        files = {n: write_file(tmp / f"rows-{n}.parquet", n, args.books) for n in sorted({args.rows, *args.sizes})}
        secs: dict[str, list[float]] = {k: [] for k in kinds}
        cpu: dict[str, list[float]] = {k: [] for k in kinds}
        loads = [os.getloadavg()[0]]
        for r in range(args.rounds):  # interleaved, and the order flipped each round
            for kind in kinds if r % 2 == 0 else kinds[::-1]:
                m = measure(kind, files[args.rows], tmp, args.cpu)
                secs[kind].append(m["secs"])
                cpu[kind].append(m["cpu"])
            loads.append(os.getloadavg()[0])
        mem: dict[str, dict[int, float]] = {k: {} for k in kinds}
        for n in args.sizes:
            for kind in kinds:
                mem[kind][n] = measure(kind, files[n], tmp, args.cpu)["maxrss_mb"]
            loads.append(os.getloadavg()[0])
    rows = args.rows
    rate = {k: [rows / s for s in secs[k]] for k in kinds}
    per_cpu = {k: [rows / s for s in cpu[k]] for k in kinds}
    # The ratio of each round's pair (run side by side, so under the same load).
    ratio = [d / z for z, d in zip(secs["zorvane"], secs["duckdb"])]
    ratio_cpu = [d / z for z, d in zip(cpu["zorvane"], cpu["duckdb"])]
    m = lambda v: [x / 1e6 for x in v]  # noqa: E731
    print(f"file: {rows:,} rows ({ASSETS} assets, one hour, {args.books:.2%} books of 10 levels a side), "
          f"{args.rounds} rounds, one core each{f' (core {args.cpu})' if args.cpu is not None else ''}; "
          f"median (min..max)")
    print(f"zorvane import_archive: {spread(m(rate['zorvane']))} M rows/s   "
          f"DuckDB into Parquet: {spread(m(rate['duckdb']))} M rows/s")
    print(f"first round (each run a fresh process): zorvane {rows / secs['zorvane'][0] / 1e6:.2f} M rows/s, "
          f"DuckDB {rows / secs['duckdb'][0] / 1e6:.2f} M rows/s")
    print(f"ratio (wall time, each round's pair): {spread(ratio)}   "
          f"ratio of the medians: {statistics.median(rate['zorvane']) / statistics.median(rate['duckdb']):.2f}")
    print(f"per CPU second (user + system, less moved by the machine's load): zorvane "
          f"{spread(m(per_cpu['zorvane']))} M rows, DuckDB {spread(m(per_cpu['duckdb']))} M rows, "
          f"ratio {spread(ratio_cpu)}")
    print("peak memory (ru_maxrss, MB), one fresh process per file:")
    print(f"  {'rows':>12} {'zorvane':>9} {'DuckDB':>9}")
    for n in args.sizes:
        print(f"  {n:>12,} {mem['zorvane'][n]:>9.0f} {mem['duckdb'][n]:>9.0f}")
    print(f"load during the runs (1 min): {min(loads):.1f}..{max(loads):.1f} on {os.cpu_count()} cores")
    print(load_line())  # the load again, at the end


if __name__ == "__main__":
    main()
