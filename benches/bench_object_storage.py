"""A backtest over the dataset in an S3 server against the same backtest over
the local directory, and the requests a point lookup costs.

1. A recorded dataset (--markets markets x --days days, --rows book rows per
   market-day, a quarter as many prints) is written locally and copied with
   zorvane.data.sync to moto's S3 server on 127.0.0.1 (a real HTTP server,
   started here). Each round runs the same backtest (a quoter on every market)
   over the local copy and over s3://..., in turn (the order alternating):
   events per second end to end (listing, footers, reads, replay). Before
   each local run the files are dropped from the page cache
   (posix_fadvise DONTNEED); each S3 run opens a new Location (no listing or
   footer kept). Medians with ranges over --rounds rounds, and the ratio
   S3 / local of each round.
2. Point lookups of one market-day through zorvane.data.Dataset on the
   bucket, behind a counting proxy: requests beyond the table's listing.

    python benches/bench_object_storage.py [--markets 4] [--days 3] [--rows 60000] [--rounds 5]
"""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from bench_common import environment, load_line, permissive_risk, spread  # noqa: E402

import zorvane as z  # noqa: E402
from zorvane import data  # noqa: E402

from fakes.s3_server import T0, S3Server, recorded_dataset  # noqa: E402


class Quoter(z.Strategy):
    """Bids at the touch of every market it sees, every minute."""

    def __init__(self):
        self.markets = set()

    def on_start(self):
        self.set_timer("quote", 60.0)

    def on_book(self, market_id, book):
        self.markets.add(market_id)

    def on_timer(self, name):
        for m in sorted(self.markets):
            self.engine.cancel_market(m)
            try:
                self.engine.submit_order(z.OrderRequest(m, z.Side.Yes, z.OrderSide.Buy, 2.0, 0.45))
            except (ValueError, RuntimeError):
                pass


def drop_cache(root):
    """The dataset's files out of the page cache (read from the disk again)."""
    for dirpath, _, names in os.walk(root):
        for n in names:
            fd = os.open(os.path.join(dirpath, n), os.O_RDONLY)
            try:
                os.fdatasync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def run(source):
    t0 = time.perf_counter()
    r = z.backtest(Quoter(), source, seed=3, progress=False, risk_config=permissive_risk())
    wall = time.perf_counter() - t0
    return r.events / wall, wall, r


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--markets", type=int, default=4)
    ap.add_argument("--days", type=int, default=3)
    ap.add_argument("--rows", type=int, default=60_000, help="book rows per market and day")
    ap.add_argument("--row-group", type=int, default=65_536)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--lookups", type=int, default=12)
    args = ap.parse_args()
    environment("Backtest over an S3 server (moto) against the local directory",
                ["pyarrow", "duckdb", "moto"])
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "market-data"
        markets = tuple(f"m{i:02d}-" + "7" * 70 for i in range(args.markets))
        t0 = time.perf_counter()
        # A market-day's rows within its day (a second or so apart).
        recorded_dataset(root, days=args.days, rows=args.rows, markets=markets, row_group_size=args.row_group,
                         step=max(2, int(1.8 * 86400 / args.rows)))
        size = sum(f.stat().st_size for f in root.rglob("*.parquet"))
        print(f"dataset: {args.markets} markets x {args.days} days x {args.rows:,} book rows "
              f"({len(list(root.rglob('*.parquet')))} files, {size / 1e6:.1f} MB), "
              f"written in {time.perf_counter() - t0:.1f} s")
        with S3Server(Path(tmp) / "s3") as s3:
            s3.create_bucket("bench")
            url = s3.url("bench/market-data")
            t0 = time.perf_counter()
            copied = data.sync(root, url)
            secs = time.perf_counter() - t0
            print(f"sync: {len(copied.copied)} files, {copied.bytes_copied / 1e6:.1f} MB in {secs:.2f} s "
                  f"({copied.bytes_copied / 1e6 / secs:.1f} MB/s)")
            # Once each first (imports, the engine's first start), then the rounds.
            a, b = run(str(root)), run(url)
            same = [(f.market_id, f.price, f.size, f.timestamp) for f in a[2].fills] == \
                [(f.market_id, f.price, f.size, f.timestamp) for f in b[2].fills]
            print(f"events per run: {a[2].events:,}; fills {len(a[2].fills):,}; same fills over S3: {same}")
            rates = {"local": [], "s3": []}
            walls = {"local": [], "s3": []}
            ratios = []
            for i in range(args.rounds):
                order = ("local", "s3") if i % 2 == 0 else ("s3", "local")
                got = {}
                for which in order:
                    if which == "local":
                        drop_cache(root)
                        got[which] = run(str(root))
                    else:
                        got[which] = run(url)
                for which in order:
                    rates[which].append(got[which][0])
                    walls[which].append(got[which][1])
                ratios.append(got["s3"][0] / got["local"][0])
            print(f"{'local directory (uncached)':<30} {spread(rates['local'], ',.0f')} events/s, "
                  f"{spread(walls['local'], '.3f')} s a run")
            print(f"{'S3 server on 127.0.0.1':<30} {spread(rates['s3'], ',.0f')} events/s, "
                  f"{spread(walls['s3'], '.3f')} s a run")
            print(f"{'S3 / local, per round':<30} {spread(ratios, '.3f')}  (goal >= 0.8)")

            # Point lookups: requests beyond the listing.
            sql = "SELECT id, price, size, recorded_at FROM book_updates WHERE market_id = ? AND date = ?"
            with s3.proxy() as proxy, data.Dataset(proxy.url("bench/market-data")) as ds:
                counts, listing, times = [], 0, []
                for k in range(args.lookups):
                    day = time.strftime("%Y-%m-%d", time.gmtime(T0 + (k % args.days) * 86400))
                    t0 = time.perf_counter()
                    rows = ds.query(sql, [markets[k % len(markets)], day])
                    times.append(time.perf_counter() - t0)
                    assert len(rows)
                    reqs = proxy.reset()
                    listing += sum("list-type" in q for _, _, q in reqs)
                    counts.append(sum("list-type" not in q for _, _, q in reqs))
            print(f"point lookup (one market-day, about {args.rows:,} rows): {spread(counts, '.0f')} requests beyond the "
                  f"listing (goal <= 3); {listing} listing request(s) for {args.lookups} lookups; "
                  f"{spread([t * 1e3 for t in times], '.1f')} ms each")
    print(load_line())


if __name__ == "__main__":
    main()
