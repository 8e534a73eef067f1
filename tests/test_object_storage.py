"""The dataset in object storage: a real S3 server (moto's, on 127.0.0.1,
started and stopped here) holding a copy made by `zorvane.data.sync`, read
by Dataset, query and backtest exactly as the local copy is."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyarrow")
pytest.importorskip("duckdb")
pytest.importorskip("moto.server")

import pyarrow as pa  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402
from pyarrow import fs as pafs  # noqa: E402

import zorvane as z  # noqa: E402
from zorvane import data, storage  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from fakes.s3_server import ACCESS_KEY, MARKETS, SECRET_KEY, T0, S3Server, recorded_dataset  # noqa: E402

TOKEN, TICKER, PLAIN = MARKETS


@pytest.fixture(scope="module")
def s3(tmp_path_factory):
    with S3Server(tmp_path_factory.mktemp("s3")) as server:
        yield server


@pytest.fixture(scope="module")
def local(tmp_path_factory):
    """The recorded dataset on disk, with what a live writer leaves beside its
    finished files: a temporary file, its state directory, an underscored file."""
    root = tmp_path_factory.mktemp("local") / "market-data"
    recorded_dataset(root)
    part = root / "book_updates" / "date=2026-01-01" / "market=polymarket%3Aa"
    (part / ".part-rec-live-9-9.parquet.tmp").write_bytes(b"PAR1 half a file")
    (root / "_index.parquet").write_bytes(b"")
    (root / "notes.txt").write_text("not data")
    return root


def finished(root):
    """The finished Parquet files of a local dataset, relative, '/'-separated."""
    out = set()
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not d.startswith((".", "_"))]
        out |= {os.path.relpath(os.path.join(dirpath, f), root).replace(os.sep, "/") for f in filenames
                if f.endswith(".parquet") and not f.startswith((".", "_"))}
    return out


def objects(s3, prefix):
    """Key (under prefix) -> size of every object under prefix."""
    infos = s3.filesystem().get_file_info(pafs.FileSelector(prefix, recursive=True, allow_not_found=True))
    return {i.path[len(prefix) + 1:]: i.size for i in infos if i.type == pafs.FileType.File}


@pytest.fixture(scope="module")
def bucket(s3, local):
    """The local dataset synced to s3://data/market-data; its URL."""
    s3.create_bucket("data")
    url = s3.url("data/market-data")
    data.sync(local, url)
    return url


# ---------------------------------------------------------------------------
# Sync


def test_sync_copies_finished_files_once_and_only_them(s3, local, tmp_path, monkeypatch, capsys):
    src = tmp_path / "md"
    shutil.copytree(local, src)
    s3.create_bucket("sync-once")
    url = s3.url("sync-once/md")
    first = data.sync(src, url)
    assert set(first.copied) == finished(src) and not first.skipped
    assert first.bytes_copied == sum((src / f).stat().st_size for f in finished(src))
    got = objects(s3, "sync-once/md")
    assert got == {f: (src / f).stat().st_size for f in finished(src)}  # no temp, state or stray file

    # Again: nothing new. Then a new file and a run table rewritten whole: those two only.
    again = data.sync(src, url)
    assert not again.copied and set(again.skipped) == finished(src)
    new = "trades/date=2026-01-03/market=polymarket%3Aa/part-rec-s3-9-9.parquet"
    (src / new).parent.mkdir(parents=True)
    shutil.copy(src / "trades/date=2026-01-01/market=polymarket%3Aa/part-rec-s3-3001-3375.parquet", src / new)
    runs = "collector_runs/part-rec-s3.parquet"
    pq.write_table(pa.table({"run_id": ["run-s3", "run-2"], "started_at": [T0, T0 + 1]}), src / runs)
    third = data.sync(src, url)
    assert sorted(third.copied) == sorted([new, runs])
    assert objects(s3, "sync-once/md")[runs] == (src / runs).stat().st_size

    # The command, with the keys and endpoint from the standard AWS environment: the same, and no key printed.
    for k, v in s3.env().items():
        monkeypatch.setenv(k, v)
    from zorvane.cli import main

    s3.create_bucket("sync-cli")
    assert main(["sync", str(src), "s3://sync-cli/md"]) == 0
    out = capsys.readouterr().out
    assert f"copied {len(finished(src))} files" in out and SECRET_KEY not in out
    assert set(objects(s3, "sync-cli/md")) == finished(src)
    assert main(["sync", str(src), s3.url("sync-cli/md")]) == 0
    out = capsys.readouterr().out
    assert "copied 0 files" in out and f"skipped {len(finished(src))}" in out
    assert SECRET_KEY not in out and ACCESS_KEY not in out


@pytest.mark.parametrize("odd", ["a link to /dev/zero", "a FIFO"])
def test_sync_copies_regular_files_only(tmp_path, local, odd, caplog):
    src = tmp_path / "md"
    shutil.copytree(local, src)
    rel = "trades/date=2026-01-01/market=polymarket%3Aa/part-odd-1-1.parquet"
    if odd == "a FIFO":
        os.mkfifo(src / rel)  # nothing ever writes to it: reading it would block
    else:
        os.symlink("/dev/zero", src / rel)  # reading it never ends
    caplog.set_level("WARNING", logger="zorvane.data")
    fsspec = pytest.importorskip("fsspec")
    mem = fsspec.filesystem("memory", skip_instance_cache=True)
    mem.store.clear()
    done = data.sync(src, "/odd", filesystem=mem)
    assert rel not in done.copied and set(done.copied) == finished(src) - {rel}
    assert rel in caplog.text and "not a regular file" in caplog.text
    done = data.sync(src, tmp_path / "copy")  # a local directory too
    assert rel not in done.copied and not (tmp_path / "copy" / rel).exists()


class _FailingMemory:
    """An fsspec memory file system whose writes to one file fail half-way."""

    def __new__(cls, failing):
        fsspec = pytest.importorskip("fsspec")
        from fsspec.implementations.memory import MemoryFile, MemoryFileSystem

        class Half(MemoryFile):
            def write(self, b):
                if self.tell() + len(b) > 64:
                    super().write(bytes(b)[:64])  # part of it arrives
                    raise OSError("the disk went away")
                return super().write(b)

        class Failing(MemoryFileSystem):
            # Each instance its own store (fsspec shares one per class otherwise).
            cachable = False

            def __init__(self):
                super().__init__()
                self.store, self.pseudo_dirs = {}, [""]

            def _open(self, path, mode="rb", **kw):
                if "w" in mode and failing in path:
                    f = Half(self, self._strip_protocol(path))
                    f.commit()  # visible from the open on, as the memory file system's own files are
                    return f
                return super()._open(path, mode, **kw)

        assert fsspec
        return Failing()


@pytest.mark.parametrize("where", ["s3 only part", "s3 second of two parts", "fsspec write"])
def test_a_failed_copy_leaves_no_partial_object_and_the_next_sync_finishes(s3, local, tmp_path, where):
    src = tmp_path / "md"
    shutil.copytree(local, src)
    victim = "book_updates/date=2026-01-02/market=polymarket%3Aa/part-rec-s3-7501-9000.parquet"
    if where == "s3 second of two parts":
        # Big enough for a multipart upload: the second part is refused.
        rng = np.random.default_rng(0)
        pq.write_table(pa.table({"x": rng.random(2_000_000)}), src / victim, compression="none")
        assert (src / victim).stat().st_size > 12 << 20

    if where == "fsspec write":
        fs = _FailingMemory("part-rec-s3-7501-9000")
        target, listing = "md", None

        def present():
            return {p[len("/md/"):] for p in fs.find("/md")}
    else:
        bucket_name = "fail-" + where.replace(" ", "-")
        s3.create_bucket(bucket_name)
        refused = "partNumber=2&" if where == "s3 second of two parts" else "partNumber=1&"

        def fault(method, path, query):
            if method == "PUT" and path.endswith("part-rec-s3-7501-9000.parquet") and query.startswith(refused):
                return 500
            return None

        proxy = s3.proxy(fault)
        # Each request tried twice: the refused one fails for good, soon.
        fs, target, listing = s3.filesystem(proxy.endpoint, attempts=2), f"{bucket_name}/md", bucket_name

        def present():
            return set(objects(s3, f"{listing}/md"))
    try:
        with pytest.raises(OSError) as err:
            data.sync(src, target, filesystem=fs)
        assert victim in str(err.value) and SECRET_KEY not in str(err.value)
        there = present()
        assert victim not in there
        assert not any(p.rsplit("/", 1)[-1].startswith(".") for p in there)  # no temporary copy left
        # Whatever did arrive is whole.
        for rel in there:
            assert rel in finished(src)
        if listing is not None:
            assert all(size == (src / rel).stat().st_size for rel, size in objects(s3, f"{listing}/md").items())
    finally:
        if listing is not None:
            proxy.stop()
    if listing is not None:
        done = data.sync(src, s3.url(f"{listing}/md"))
        assert victim in done.copied and set(objects(s3, f"{listing}/md")) == finished(src)


# ---------------------------------------------------------------------------
# Queries

QUERIES = [
    # (name, sql, params, Dataset.query arguments)
    ("whole table", "SELECT market, date, count(*) n, sum(size) s, min(recorded_at) t FROM book_updates "
                    "GROUP BY ALL ORDER BY ALL", None, {}),
    ("point lookup", "SELECT * FROM book_updates WHERE market_id = ? AND date = ? ORDER BY id", [TICKER, "2026-01-02"],
     {}),
    ("markets and days", "SELECT market_id, date, count(*) n, avg(price) p FROM trades WHERE market_id IN (?, ?) AND "
                         "recorded_at >= ? GROUP BY ALL ORDER BY ALL", [TOKEN, PLAIN, T0 + 86400.0], {}),
    ("arguments", "SELECT id, price, size, market FROM trades ORDER BY id", None,
     {"markets": [TICKER], "start": "2026-01-01", "end": "2026-01-01"}),
    ("no such day", "SELECT * FROM book_updates WHERE market_id = ? AND date = ?", [PLAIN, "2030-01-01"], {}),
    ("join", "SELECT b.market_id, count(*) n, sum(t.size) s FROM book_updates b JOIN trades t ON "
             "b.market_id = t.market_id AND b.seq = t.seq - 10000000 GROUP BY ALL ORDER BY ALL", None, {}),
    ("subquery of the same table", "SELECT count(*) FROM book_updates WHERE market_id = ? AND price > "
                                   "(SELECT avg(price) FROM book_updates)", [PLAIN], {}),
    ("events", "SELECT market_id, kind, tick_size, payout, date FROM market_events ORDER BY ALL", None, {}),
    ("unpartitioned run table", "SELECT * FROM collector_runs", None, {}),
]


@pytest.fixture(scope="module")
def datasets(local, bucket):
    with data.Dataset(local) as a, data.Dataset(bucket) as b:
        yield a, b


@pytest.mark.parametrize("name,sql,params,kw", QUERIES, ids=[q[0] for q in QUERIES])
def test_a_query_of_the_bucket_equals_the_same_query_of_the_local_copy(datasets, name, sql, params, kw):
    here, there = datasets
    want = here.query(sql, params, **kw)
    got = there.query(sql, params, **kw)
    pd.testing.assert_frame_equal(got, want)
    if name != "whole table" and "no such" not in name:
        assert len(want)  # each case reads rows
    if here.files_read is not None:  # pruned the same way: the same partitions' files
        assert there.files_read is not None
        assert [f.split("/market-data/", 1)[1] for f in there.files_read] == \
            [os.path.relpath(f, here.root).replace(os.sep, "/") for f in here.files_read]


def test_a_column_only_later_files_have_is_read_from_the_bucket_as_from_disk(s3, tmp_path):
    """Files of one table written by different versions: the second adds a
    column. The bucket's query holds it, as the local copy's does."""
    root = tmp_path / "mixed"
    for i, extra in enumerate((False, True)):
        part = root / "trades" / f"date=2026-01-0{i + 1}" / "market=polymarket%3Aa"
        part.mkdir(parents=True)
        cols = {"id": [i * 10 + 1, i * 10 + 2], "market_id": ["a", "a"], "price": [0.4, 0.5], "size": [1.0, 2.0],
                "timestamp": [T0 + 86400 * i, T0 + 86400 * i + 1], "recorded_at": [T0 + 86400 * i, T0 + 86400 * i + 1]}
        if extra:
            cols["fee_rate"] = [0.01, 0.02]
        pq.write_table(pa.table(cols), part / f"part-rec-x-{i}-1.parquet")
    s3.create_bucket("mixed")
    url = s3.url("mixed/market-data")
    data.sync(root, url)
    sql = "SELECT * FROM trades ORDER BY id"
    here, there = data.query(root, sql), data.query(url, sql)
    assert "fee_rate" in here.columns and here["fee_rate"].notna().sum() == 2
    pd.testing.assert_frame_equal(there[here.columns.tolist()], here, check_dtype=False)


def test_the_other_ways_in_read_the_same_rows(local, bucket, s3, monkeypatch):
    sql = "SELECT market, count(*) n, sum(price * size) v FROM book_updates WHERE date = ? GROUP BY ALL ORDER BY ALL"
    want = data.query(local, sql, ["2026-01-01"])
    # The shared Dataset of a URL; the keys and endpoint from the environment; a pyarrow file system given.
    pd.testing.assert_frame_equal(data.query(bucket, sql, ["2026-01-01"]), want)
    for k, v in s3.env().items():
        monkeypatch.setenv(k, v)
    pd.testing.assert_frame_equal(data.query("s3://data/market-data", sql, ["2026-01-01"]), want)
    pd.testing.assert_frame_equal(data.query("data/market-data", sql, ["2026-01-01"], filesystem=s3.filesystem()),
                                  want)
    # An fsspec file system, filled by sync (hidden name, then a move).
    fsspec = pytest.importorskip("fsspec")
    mem = fsspec.filesystem("memory", skip_instance_cache=True)
    mem.store.clear()
    data.sync(local, "/copy", filesystem=mem)
    assert not [p for p in mem.find("/copy") if "/." in p]
    pd.testing.assert_frame_equal(data.query("/copy", sql, ["2026-01-01"], filesystem=mem), want)
    # The listing-based helpers.
    assert [f.split("/market-data/", 1)[1] for f in data.list_files(bucket, "trades", [TICKER])] == \
        [os.path.relpath(f, local).replace(os.sep, "/") for f in data.list_files(local, "trades", [TICKER])]
    assert data.resolutions(bucket) == data.resolutions(local)
    assert data.market_rules(bucket) == data.market_rules(local)
    assert data.recorded_delays(bucket, [PLAIN]) == data.recorded_delays(local, [PLAIN])


def test_a_point_lookup_costs_at_most_three_requests_beyond_the_listing(s3, bucket, local):
    sql = "SELECT id, price, size, recorded_at FROM book_updates WHERE market_id = ? AND date = ? ORDER BY id"
    with s3.proxy() as proxy, data.Dataset(proxy.url("data/market-data")) as ds, data.Dataset(local) as here:
        seen = []
        for market, day in [(TICKER, "2026-01-02"), (TOKEN, "2026-01-01"), (PLAIN, "2026-01-02")]:
            got = ds.query(sql, [market, day])
            pd.testing.assert_frame_equal(got, here.query(sql, [market, day]))
            assert len(got) and len(ds.files_read) == 1
            seen.append(proxy.reset())
        listings = [r for r in seen[0] if "list-type" in r[2]]
        assert len(listings) == 1  # the table's prefix, once: kept for the next lookups
        for requests in seen:
            reads = [r for r in requests if "list-type" not in r[2]]
            assert 1 <= len(reads) <= 3, reads
            assert all(r[0] == "GET" for r in reads)  # ranges of the one file; no HEAD, no other file
            assert len({r[1] for r in reads}) == 1
        assert not [r for r in seen[1] + seen[2] if "list-type" in r[2]]


# ---------------------------------------------------------------------------
# Backtests


class Quoter(z.Strategy):
    """Bids and offers around the touch of every market it sees, now and then."""

    def __init__(self):
        self.seen = 0
        self.markets = set()

    def on_start(self):
        self.set_timer("quote", 240.0)

    def on_book(self, market_id, book):
        self.seen += 1
        self.markets.add(market_id)

    def on_timer(self, name):
        for m in sorted(self.markets):
            self.engine.cancel_market(m)
            for side, price in ((z.OrderSide.Buy, 0.45), (z.OrderSide.Sell, 0.55)):
                try:
                    self.engine.submit_order(z.OrderRequest(m, z.Side.Yes, side, 2.0, price))
                except (ValueError, RuntimeError):
                    pass


def outcome(result):
    return ([(f.market_id, str(f.side), f.price, f.size, f.timestamp, f.fee) for f in result.fills],
            result.realized, result.settled, result.events, result.equity_rows[-1] if result.equity_rows else None,
            result.strategy.seen)


BACKTESTS = [
    ("everything", {}),
    ("one market, one day, recorded latency", {"markets": [TICKER], "start": "2026-01-02",
                                               "entry_latency": "recorded", "fill_model": "queue"}),
    ("partition name, a time range", {"markets": ["polymarket:" + TOKEN], "start": T0 + 3000.0,
                                      "end": T0 + 86400.0 + 20000.0}),
]


@pytest.mark.parametrize("name,kw", BACKTESTS, ids=[b[0] for b in BACKTESTS])
def test_a_backtest_over_the_bucket_equals_the_run_over_the_local_copy(local, bucket, s3, name, kw):
    want = outcome(z.backtest(Quoter(), str(local), seed=5, progress=False, **kw))
    assert want[0], "the run fills orders"
    assert outcome(z.backtest(Quoter(), bucket, seed=5, progress=False, **kw)) == want
    if name == "everything":
        assert want[2]  # the recorded resolution settled a market, read from the bucket too
        with data.Dataset("data/market-data", filesystem=s3.filesystem()) as ds:
            assert outcome(z.backtest(Quoter(), ds, seed=5, progress=False, **kw)) == want


def collector_journal(db, *, days=2, books=120, markets=("pm-a", "pm-b"), seed=3):
    """A collector's journal: whole books (levels as JSON) of each market
    every few minutes and the venue's trade prints, received over ``days``
    days from T0 (the receive times set afterwards: the collector stamps
    its own clock)."""
    import json
    import sqlite3

    rng = np.random.default_rng(seed)
    col = z.Collector(z.CollectorConfig(list(markets), db_path=str(db)))
    times = []
    for d in range(days):
        for m in markets:
            mid = 0.5
            for i in range(books):
                mid = float(np.clip(mid + rng.choice([-0.01, 0.0, 0.01]), 0.42, 0.58))
                bid, ask = round(mid - 0.01, 2), round(mid + 0.01, 2)
                bids = [[round(bid - k * 0.01, 2), float(rng.integers(1, 30))] for k in range(3)]
                asks = [[round(ask + k * 0.01, 2), float(rng.integers(1, 30))] for k in range(3)]
                t = T0 + d * 86400 + 60.0 * i + 1.0
                col.record_orderbook(m, "polymarket", json.dumps(bids), json.dumps(asks), bid, ask, mid, ask - bid,
                                     t - 0.2)
                times.append(t)
            prints = [{"trade_id": f"{m}-{d}-{k}", "price": round(float(rng.choice([0.44, 0.45, 0.55, 0.56])), 2),
                       "size": float(rng.integers(1, 6)), "side": str(rng.choice(["buy", "sell"])),
                       "timestamp": T0 + d * 86400 + 60.0 * k + 30.0} for k in range(books)]
            col.record_trades(json.dumps(prints), m, "polymarket")
    del col
    con = sqlite3.connect(db)
    rows = [r[0] for r in con.execute("SELECT id FROM orderbook_snapshots ORDER BY id")]
    con.executemany("UPDATE orderbook_snapshots SET recorded_at = ? WHERE id = ?", list(zip(times, rows)))
    con.execute("UPDATE market_trades SET recorded_at = timestamp + 0.3")
    con.commit()
    con.close()


@pytest.fixture(scope="module")
def exported(tmp_path_factory, s3, local):
    """Datasets exported from a collector's journal, on disk and in the
    bucket: whole books only; whole books with the venue's prints; and the
    recorder's change tables beside the collector's tables (one dataset)."""
    base = tmp_path_factory.mktemp("exported")
    db = base / "collector.db"
    collector_journal(db)
    out = {}
    for name, tables in [("snapshots", ["orderbook_snapshots"]),
                         ("snapshots and prints", ["orderbook_snapshots", "market_trades"])]:
        root = base / name.replace(" ", "-")
        data.export(db, root, tables=tables)
        out[name] = root
    mixed = base / "mixed"
    shutil.copytree(local, mixed, ignore=shutil.ignore_patterns(".*", "_*", "*.txt"))
    data.export(db, mixed, tables=["orderbook_snapshots", "market_trades"])
    out["change tables beside snapshots"] = mixed
    s3.create_bucket("exported")
    urls = {}
    for name, root in out.items():
        urls[name] = s3.url(f"exported/{root.name}")
        data.sync(root, urls[name])
    return out, urls


@pytest.mark.parametrize("name", ["snapshots", "snapshots and prints", "change tables beside snapshots"])
@pytest.mark.parametrize("fill_model", ["deterministic", "queue"])
def test_a_backtest_of_an_exported_collector_dataset_reads_the_bucket_as_the_disk(exported, name, fill_model):
    roots, urls = exported
    want = outcome(z.backtest(Quoter(), str(roots[name]), seed=7, progress=False, fill_model=fill_model))
    assert want[0] and want[5], "the run sees books and fills orders"
    got = outcome(z.backtest(Quoter(), urls[name], seed=7, progress=False, fill_model=fill_model))
    assert got == want


def test_every_table_the_backtest_reads_reads_from_the_bucket_as_from_disk(exported):
    """Each way a backtest reads a file (whole, a row group, several), through the bucket's Location."""
    roots, urls = exported
    for name in ("snapshots and prints", "change tables beside snapshots"):
        here, there = storage.locate(str(roots[name])), storage.locate(urls[name])
        for table in ("orderbook_snapshots", "market_trades", "book_updates", "trades", "market_events"):
            files = data.list_files(here, table)
            remote = data.list_files(there, table)
            assert len(files) == len(remote)
            for f, r in zip(files, remote):
                a, b = here.parquet(f), there.parquet(r)
                assert b.schema_arrow == a.schema_arrow and b.metadata.num_row_groups == a.metadata.num_row_groups
                same(b.read(use_threads=False), a.read(use_threads=False))
                same(b.read(columns=["market_id"], use_threads=True), a.read(columns=["market_id"]))
                last = a.metadata.num_row_groups - 1
                same(b.read_row_group(last, columns=None, use_threads=False), a.read_row_group(last))
                every = list(range(last + 1))
                same(b.read_row_groups(every), a.read_row_groups(every))


def same(got, want):
    assert got.schema == want.schema
    pd.testing.assert_frame_equal(got.to_pandas(), want.to_pandas())  # NaN payouts compare equal here


# ---------------------------------------------------------------------------
# Keys and errors


#: AWS's published example keys: the secret holds '/', as real ones often do.
AWS_KEY_ID, AWS_SECRET = "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"


@pytest.mark.parametrize("text,shown", [
    ("s3://AKIDEXAMPLE:wJalrXUtnFEMI@bucket/x?endpoint_override=h:9&scheme=http",
     "s3://***@bucket/x?endpoint_override=h:9&scheme=http"),
    (f"s3://{AWS_KEY_ID}:{AWS_SECRET}@bucket/x?scheme=http", "s3://***@bucket/x?scheme=http"),
    (f"failed: 's3://{AWS_KEY_ID}:{AWS_SECRET}@bucket/x', then s3://u:p@b/y", "failed: 's3://***@bucket/x', then s3://***@b/y"),
    (f"s3://{AWS_KEY_ID}:{AWS_SECRET}@b/x,gs://user:pw@c/y", "s3://***@b/x,gs://***@c/y"),
    ("s3://K:pa?ss#w@rd@bucket/x", "s3://***@bucket/x"),
    ("s3://bucket/dir@2026/x and gs://bucket/a@b", "s3://bucket/dir@2026/x and gs://bucket/a@b"),
    ("failed: s3://bucket/x?region=eu&secret_key=abc&session_token=tok ok",
     "failed: s3://bucket/x?region=eu&secret_key=***&session_token=*** ok"),
    ("gs://user@bucket/path", "gs://***@bucket/path"),
    ("plain/path and s3://bucket/key", "plain/path and s3://bucket/key"),
])
def test_redact_hides_keys_in_urls(text, shown):
    assert storage.redact(text) == shown


def test_keys_never_show_in_names_errors_or_reprs(s3, bucket):
    with data.Dataset(bucket) as ds:
        for text in (ds.root, repr(ds.location), ds.location.url):
            assert SECRET_KEY not in text and ACCESS_KEY not in text
        assert ds.root.startswith("s3://data/market-data")
    cases = [
        (lambda: z.backtest(Quoter(), s3.url("data/nothing-here"), progress=False), FileNotFoundError),
        (lambda: z.backtest(Quoter(), bucket, markets=["nope"], progress=False), ValueError),
        (lambda: data.Dataset(s3.url("data/market-data") + "&bogus=1"), ValueError),
        (lambda: data.query(s3.url("no-such-bucket/x"), "SELECT * FROM trades"), Exception),
        (lambda: data.sync("/definitely/not/here", bucket), FileNotFoundError),
        (lambda: storage.locate(bucket, filesystem=object()), TypeError),
    ]
    for call, kind in cases:
        with pytest.raises(kind) as err:
            call()
        text = "".join(str(e) for e in (err.value, err.value.__cause__, err.value.__context__) if e is not None)
        assert SECRET_KEY not in text and ACCESS_KEY not in text, text


def test_the_cli_reports_a_failed_sync_without_keys(tmp_path, s3, local):
    # Nothing answers there: the copy fails, named without the keys.
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update(AWS_EC2_METADATA_DISABLED="true")
    url = f"s3://{ACCESS_KEY}:{SECRET_KEY}@no-such-bucket/md?endpoint_override={s3.endpoint}&scheme=http"
    proc = subprocess.run([sys.executable, "-m", "zorvane", "sync", str(local), url], capture_output=True, text=True,
                          env=env, timeout=120)
    assert proc.returncode != 0
    assert "no-such-bucket" in proc.stderr
    assert SECRET_KEY not in proc.stderr + proc.stdout and ACCESS_KEY not in proc.stderr + proc.stdout


def chain_text(exc):
    """Everything an exception can print: its traceback with every chained cause, context and note."""
    import traceback

    return "".join(traceback.format_exception(exc)) + repr(exc)


def refused_endpoint():
    """host:port where nothing listens (a connection is refused at once)."""
    import socket

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{sock.getsockname()[1]}"


def keyed(path, endpoint, extra=""):
    return f"s3://{AWS_KEY_ID}:{AWS_SECRET}@{path}?endpoint_override={endpoint}&scheme=http&region=us-east-1{extra}"


def test_keys_whose_secret_holds_a_slash_work_and_never_show(s3, local):
    s3.create_bucket("slash-keys")
    url = keyed("slash-keys/md", s3.endpoint)
    done = data.sync(local, url)
    assert set(done.copied) == finished(local)
    sql = "SELECT market, count(*) n FROM trades GROUP BY ALL ORDER BY ALL"
    with data.Dataset(url) as ds:
        pd.testing.assert_frame_equal(ds.query(sql), data.query(local, sql))
        for text in (ds.root, repr(ds.location), ds.location.url):
            assert AWS_SECRET not in text and AWS_KEY_ID not in text and "K7MDENG" not in text
        assert ds.root == f"s3://slash-keys/md?endpoint_override={s3.endpoint}&scheme=http&region=us-east-1"


#: Each way in that takes a URL, called where it fails: (name, call(url), what it raises).
ENTRY_POINTS = [
    ("locate, a bad option", lambda url: storage.locate(url + "&bogus=1"), ValueError),
    ("sync", lambda url: data.sync(ENTRY_LOCAL[0], url), OSError),
    ("Dataset", lambda url: data.Dataset(url).query("SELECT * FROM trades"), Exception),
    ("query", lambda url: data.query(url, "SELECT count(*) FROM book_updates"), Exception),
    ("list_files", lambda url: data.list_files(url, "trades"), OSError),
    ("resolutions", lambda url: data.resolutions(url), OSError),
    ("market_rules", lambda url: data.market_rules(url, ["a"]), OSError),
    ("backtest", lambda url: z.backtest(Quoter(), url, progress=False), OSError),
    ("keys without a secret", lambda url: storage.locate(url.replace(":" + AWS_SECRET, "")), ValueError),
]
ENTRY_LOCAL: list = []


@pytest.mark.parametrize("name,call,kind", ENTRY_POINTS, ids=[e[0] for e in ENTRY_POINTS])
def test_no_entry_point_prints_the_keys(local, name, call, kind, caplog, monkeypatch):
    ENTRY_LOCAL[:] = [local]
    monkeypatch.setenv("ZORVANE_REMOTE_ATTEMPTS", "1")
    url = keyed("no-such-place/md", refused_endpoint())
    caplog.set_level("DEBUG")
    with pytest.raises(kind) as err:
        call(url)
    text = chain_text(err.value) + caplog.text
    assert "no-such-place/md" in str(err.value)  # the error still says where
    for secret in (AWS_SECRET, AWS_KEY_ID, "K7MDENG", "bPxRfiCYEXAMPLEKEY", "wJalrXUtnFEMI"):
        assert secret not in text, text


@pytest.mark.parametrize("how", ["in process", "console"])
def test_zorvane_sync_prints_no_keys(local, s3, capsys, how):
    bad = keyed("no-such-place/md", refused_endpoint())
    s3.create_bucket("cli-slash-keys")
    good = keyed("cli-slash-keys/md", s3.endpoint)
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update(AWS_EC2_METADATA_DISABLED="true", ZORVANE_REMOTE_ATTEMPTS="1")
    outs = []
    for url, code in ((bad, 1), (good, 0), (keyed("x", "h:1", "&bogus=1"), 2)):
        if how == "console":
            proc = subprocess.run([sys.executable, "-m", "zorvane", "sync", str(local), url], capture_output=True,
                                  text=True, env=env, timeout=120)
            got, out = proc.returncode, proc.stdout + proc.stderr
        else:
            from zorvane.cli import main

            got = main(["sync", str(local), url])
            captured = capsys.readouterr()
            out = captured.out + captured.err
        assert got == code, out
        outs.append(out)
    assert "no-such-place/md" in outs[0] and "copied" in outs[1] and "bogus" in outs[2]
    for secret in (AWS_SECRET, AWS_KEY_ID, "K7MDENG"):
        assert secret not in "".join(outs)


# ---------------------------------------------------------------------------
# Bounded remote reads


class Silent:
    """A TCP server on 127.0.0.1 that takes connections and never answers."""

    def __init__(self):
        import socket
        import threading

        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.endpoint = f"127.0.0.1:{self.sock.getsockname()[1]}"
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)

    def open_connections(self):
        """How many connections the client still holds open (nothing answered on them)."""
        import socket

        n = 0
        for c in self.conns:
            try:
                while c.recv(65536, socket.MSG_DONTWAIT):
                    pass  # the request's bytes
                continue  # b"": the client closed it
            except BlockingIOError:
                n += 1
            except OSError:
                pass
        return n

    def close(self):
        for c in self.conns:
            c.close()
        self.sock.close()


@pytest.fixture
def silent():
    server = Silent()
    yield server
    server.close()


CHILD = """
import os, sys, time
import zorvane as z
from zorvane import data
url, how = sys.argv[1], sys.argv[2]
calls = {"list_files": lambda: data.list_files(url, "trades"),
         "query": lambda: data.query(url, "SELECT * FROM book_updates"),
         "backtest": lambda: z.backtest(z.Strategy(), url, progress=False)}
print("started", flush=True)
try:
    calls[how]()
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
except Exception as exc:
    print("error", type(exc).__name__, exc, flush=True)
"""


def child_env(**settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "ZORVANE_REMOTE"))}
    env.update(AWS_EC2_METADATA_DISABLED="true", **settings)
    return env


@pytest.mark.parametrize("scheme,server", [("s3", "silent"), ("s3", "refusing"), ("gs", "refusing")])
def test_a_remote_dataset_out_of_reach_fails_within_the_bound(silent, scheme, server):
    endpoint = silent.endpoint if server == "silent" else refused_endpoint()
    url = (f"s3://bucket/md?endpoint_override={endpoint}&scheme=http&region=us-east-1" if scheme == "s3" else
           f"gs://anonymous@bucket/md?endpoint_override={endpoint}&scheme=http")
    # Without the bound gs:// retries for a quarter of an hour: the timeout here would end the test.
    proc = subprocess.run([sys.executable, "-c", CHILD, url, "list_files"], capture_output=True, text=True,
                          timeout=120, env=child_env(ZORVANE_REMOTE_ATTEMPTS="2", ZORVANE_REMOTE_TIMEOUT="1"))
    out = proc.stdout
    assert f"error OSError cannot list {scheme}://bucket/md/trades?endpoint_override={endpoint}" in out, \
        out + proc.stderr
    if server == "silent":
        assert len(silent.conns) == 2  # one connection per try, as many tries as set


@pytest.mark.parametrize("how", ["list_files", "query", "backtest"])
def test_ctrl_c_stops_a_blocked_remote_read_at_once(silent, how):
    url = f"s3://bucket/md?endpoint_override={silent.endpoint}&scheme=http&region=us-east-1"
    # One try of up to 10 s: the interrupt must come while the request still waits on the server (a
    # KeyboardInterrupt seen only when the request gives up finds its connection closed), and the
    # interpreter then ends when the request gives up, which the test waits out.
    proc = subprocess.Popen([sys.executable, "-c", CHILD, url, how], stdout=subprocess.PIPE, text=True,
                            env=child_env(ZORVANE_REMOTE_ATTEMPTS="1", ZORVANE_REMOTE_TIMEOUT="10"))
    try:
        assert proc.stdout.readline().strip() == "started"
        while not silent.conns:  # the request reached the server
            assert proc.poll() is None
            import time

            time.sleep(0.05)
        proc.send_signal(subprocess.signal.SIGINT)
        line = proc.stdout.readline().strip()
        assert silent.open_connections() == 1  # interrupted while the request was still unanswered
        assert line == "KeyboardInterrupt"
        assert proc.wait(timeout=120) == 0  # and the interpreter ends (the request gives up within its bound)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("name,value", [("ZORVANE_REMOTE_ATTEMPTS", "0"), ("ZORVANE_REMOTE_ATTEMPTS", "2.5"),
                                        ("ZORVANE_REMOTE_ATTEMPTS", "1e9"), ("ZORVANE_REMOTE_TIMEOUT", "nan"),
                                        ("ZORVANE_REMOTE_TIMEOUT", "-1"), ("ZORVANE_REMOTE_TIMEOUT", "1e308"),
                                        ("ZORVANE_REMOTE_TIMEOUT", "soon")])
def test_a_bad_remote_setting_is_refused_by_name(monkeypatch, name, value):
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=name):
        storage.locate("s3://bucket/x?endpoint_override=127.0.0.1:1&scheme=http")
