"""Market data as a Parquet dataset: the collector's rows written beside or
instead of SQLite (against the loopback fake of the data hosts), a collector
killed mid-file, exports of existing databases, and DuckDB over the result."""
import glob
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import pandas as pd
import pytest

import _zorvane as z
import zorvane
from fakes.kit import hub
from helpers import point_at, wait_for
from zorvane import data

pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("duckdb")
ds = pytest.importorskip("pyarrow.dataset")

hub()

COND = "0xabc123"
TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
BOOK = {"bids": [{"price": str(p / 100), "size": "10"} for p in range(30, 40)],
        "asks": [{"price": str(p / 100), "size": "5"} for p in range(60, 50, -1)]}
TRADES = [{"id": f"fill-{i}", "match_time": "1700000000", "price": "0.55", "size": "100", "side": "BUY"}
          for i in range(3)]
MARKET = {"condition_id": COND, "question": "Will it rain?", "volume": "12.5"}
FAST = dict(orderbook_interval_secs=0.2, trade_poll_interval_secs=0.2, metadata_interval_secs=0.2)
STREAMED = ("orderbook_snapshots", "market_trades", "market_metadata")


@pytest.fixture
def md(monkeypatch):
    m = hub().mount("mdata", "fakes.market_data:FakeMarketData")
    m.reset(books={COND: BOOK, TOKEN: BOOK}, trades={COND: {"data": TRADES}}, markets={COND: [MARKET]})
    point_at(monkeypatch, polymarket_clob=m.url + "/clob", polymarket_gamma=m.url + "/gamma",
             kalshi_data=m.url + "/kalshi")
    return m


def sqlite_table(db, table):
    con = sqlite3.connect(db)
    try:
        order = "id" if table != "market_metadata" else "market_id, exchange"
        return pd.read_sql_query(f"SELECT * FROM {table} ORDER BY {order}", con)
    finally:
        con.close()


def parquet_table(root, table, order="id"):
    return data.query(root, f"SELECT * EXCLUDE (date, market, source_id) FROM {table} ORDER BY {order}")


def assert_same_rows(root, db, tables=("orderbook_snapshots", "market_trades")):
    for table in tables:
        want = sqlite_table(db, table)
        got = parquet_table(root, table)
        assert len(got) == len(want) > 0, table
        pd.testing.assert_frame_equal(got, want, check_dtype=False, check_column_type=False)


def visible_files(root):
    return [p for p in Path(root).rglob("*") if p.is_file() and not any(
        part.startswith((".", "_")) for part in p.relative_to(root).parts)]


# ---------------------------------------------------------------------------
# The layout readers rely on


def test_layout_is_plain_hive_partitioned_parquet(tmp_path):
    db = str(tmp_path / "c.db")
    col = z.Collector(z.CollectorConfig(["m"], db_path=db))
    for i, market in enumerate(["m1", "a/b=c", "ä b", ""]):
        col.record_orderbook(market, "pm", "[[0.4,1.0]]", "[[0.6,2.0]]", 0.4, 0.6, 0.5, 0.2, 10.0 + i)
    del col
    # Rows written on two other days (recorded_at decides the date).
    con = sqlite3.connect(db)
    con.execute("UPDATE orderbook_snapshots SET recorded_at = 1700000000.5 WHERE market_id = 'm1'")
    con.execute("UPDATE orderbook_snapshots SET recorded_at = 'not a time' WHERE market_id = ''")
    con.commit()
    con.close()
    data.export(db, tmp_path / "out")
    files = sorted(str(p.relative_to(tmp_path / "out")) for p in visible_files(tmp_path / "out"))
    today = time.strftime("%Y-%m-%d", time.gmtime())
    assert sorted(f.rsplit("/", 1)[0] for f in files) == sorted([
        "orderbook_snapshots/date=2023-11-14/market=pm%3Am1",
        f"orderbook_snapshots/date={today}/market=pm%3A%C3%A4%20b",
        f"orderbook_snapshots/date={today}/market=pm%3Aa%2Fb%3Dc",
        "orderbook_snapshots/date=__HIVE_DEFAULT_PARTITION__/market=__HIVE_DEFAULT_PARTITION__"])
    first = pq.ParquetFile(tmp_path / "out" / files[0])
    schema = first.schema_arrow
    assert str(schema.field("id").type) == "int64" and str(schema.field("best_bid").type) == "double"
    assert str(schema.field("bids_json").type) == "string"
    assert not (schema.metadata or {})  # nothing Python-only in the files
    assert "date" not in schema.names and "market" not in schema.names  # partition values live in the paths
    # A reader that knows nothing of this package sees the partitions.
    table = ds.dataset(tmp_path / "out" / "orderbook_snapshots", format="parquet", partitioning="hive").to_table()
    assert sorted(table.column("market").to_pylist(), key=str) == sorted(["pm:m1", "pm:a/b=c", "pm:ä b", None], key=str)
    # DuckDB: the same rows as SQLite (the bad time kept as text in a REAL column reads as NULL).
    got = data.query(tmp_path / "out", "SELECT market_id, market, date, recorded_at FROM orderbook_snapshots "
                                       "ORDER BY id")
    assert got["market_id"].tolist() == ["m1", "a/b=c", "ä b", ""]
    assert got["market"].tolist()[:3] == ["pm:m1", "pm:a/b=c", "pm:ä b"] and pd.isna(got["market"].iloc[3])
    assert str(got["date"].iloc[0])[:10] == "2023-11-14" and pd.isna(got["date"].iloc[3])


def test_export_is_incremental_and_equals_the_database(tmp_path):
    db = str(tmp_path / "c.db")
    col = z.Collector(z.CollectorConfig(["m"], db_path=db))
    col.record_orderbook("m1", "pm", "[[0.4,1.0]]", "[]", 0.4, 0.0, 0.0, 0.0, 1.0)
    col.record_trades(json.dumps([{"trade_id": f"t{i}", "price": 0.5, "size": 1, "side": "buy", "timestamp": i}
                                  for i in range(5)]), "m1", "pm")
    first = data.export(db, tmp_path / "out")
    assert first.rows["orderbook_snapshots"] == 1 and first.rows["market_trades"] == 5
    for i in range(3):
        col.record_orderbook("m2", "pm", "[]", "[[0.6,1.0]]", 0.0, 0.6, 0.0, 0.0, 2.0 + i)
    again = data.export(db, tmp_path / "out")
    assert again.rows["orderbook_snapshots"] == 3 and again.rows["market_trades"] == 0
    assert again.source == first.source
    assert_same_rows(tmp_path / "out", db)
    # An engine journal exports the same way.
    journal = str(tmp_path / "j.db")
    engine = z.Engine(db_path=journal, paper_fee_rate=0.0)
    engine.start_run("s")
    engine.submit_order(z.OrderRequest("mk", z.Side.Yes, z.OrderSide.Buy, 5.0, 0.45))
    engine.tick("mk", 0.41)
    engine.end_run()
    del engine
    out = data.export(journal, tmp_path / "journal")
    assert out.rows["strategy_runs"] == 1 and out.rows["order_events"] >= 1
    runs = data.query(tmp_path / "journal", "SELECT strategy_name, ended_at IS NOT NULL AS ended FROM strategy_runs")
    assert runs.to_dict("records") == [{"strategy_name": "s", "ended": True}]
    with pytest.raises(FileNotFoundError):
        data.export(tmp_path / "missing.db", tmp_path / "x")
    with pytest.raises(ValueError, match="unknown tables"):
        data.export(db, tmp_path / "x", tables=["nope"])


def not_exportable(tmp_path, name):
    """A path export cannot read: a directory, a text file, a database whose last page is cut short."""
    if name == "directory":
        return tmp_path
    path = tmp_path / f"{name}.db"
    if name == "text":
        path.write_text("time,price\n1,0.5\n" * 200)
        return path
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE market_trades (id INTEGER PRIMARY KEY, market_id TEXT, price REAL, recorded_at REAL)")
    con.executemany("INSERT INTO market_trades (market_id, price, recorded_at) VALUES (?, ?, ?)",
                    [("m", 0.5, 1.7e9 + i) for i in range(5000)])
    con.commit()
    con.close()
    whole = path.read_bytes()
    path.write_bytes(whole[:-2000])  # SQLite reads the cut page's rows back as row id 0
    return path


@pytest.mark.parametrize("name,text", [("directory", "is a directory"), ("text", "not a SQLite database"),
                                       ("cut", r"damaged \(cut short\?\): table market_trades gives row id 0")])
def test_a_database_export_cannot_read_is_named_and_never_loops(tmp_path, monkeypatch, name, text):
    commits = []
    commit = data.ParquetWriter.commit

    def counted(self, *args, **kwargs):
        commits.append(1)
        assert len(commits) < 100, "the export went round the same rows again"
        return commit(self, *args, **kwargs)

    monkeypatch.setattr(data.ParquetWriter, "commit", counted)
    path = not_exportable(tmp_path, name)
    with pytest.raises(ValueError, match=text) as info:
        data.export(path, tmp_path / "out", chunk_rows=100)
    assert str(path) in str(info.value)


def test_one_writer_per_source_and_a_batch_all_or_nothing(tmp_path):
    batch = data.Batch("orderbook_snapshots", ["id", "market_id", "recorded_at"], ["INTEGER", "TEXT", "REAL"],
                       [1, 2], [(1, "m", 1.0), (2, "m", 2.0)])
    with data.ParquetWriter(tmp_path, "src1") as w:
        with pytest.raises(RuntimeError, match="another writer"):
            data.ParquetWriter(tmp_path, "src1")
        with pytest.raises(ValueError, match="unknown table"):
            w.commit([batch, data.Batch("nope", [], [], [1], [()])], {"orderbook_snapshots": 2})
        # Nothing of the refused batch is visible, and the mark did not move.
        assert visible_files(tmp_path) == [] and w.marks == {}
        assert w.commit([batch], {"orderbook_snapshots": 2}) == [
            "orderbook_snapshots/date=1970-01-01/market=%3Am/part-src1-1-2.parquet"]
    with data.ParquetWriter(tmp_path, "src1") as again:
        assert again.marks == {"orderbook_snapshots": 2}
    with pytest.raises(ValueError):
        data.ParquetWriter(tmp_path, "../escape")


def test_a_source_taken_back_leaves_nothing_and_a_writer_killed_while_taking_it_back_is_finished(tmp_path):
    batch = data.Batch("orderbook_snapshots", ["id", "market_id", "recorded_at"], ["INTEGER", "TEXT", "REAL"],
                       [1, 2], [(1, "m", 1.0), (2, "m", 2.0)])
    with data.ParquetWriter(tmp_path, "gone") as w, data.ParquetWriter(tmp_path, "kept") as k:
        w.commit([batch], {"orderbook_snapshots": 2})
        k.commit([batch], {"orderbook_snapshots": 2})
        assert w.discard() == 1 and w.marks == {}
    assert [Path(f).name for f in visible_files(tmp_path)] == ["part-kept-1-2.parquet"]
    assert not (tmp_path / "_zorvane" / "state-gone.json").exists()
    # killed between saying so and removing its files: the next writer in the dataset finishes it
    with data.ParquetWriter(tmp_path, "half") as h:
        h.commit([batch], {"orderbook_snapshots": 2})
    state = tmp_path / "_zorvane" / "state-half.json"
    state.write_text(json.dumps({**json.loads(state.read_text()), "discarding": True}))
    with data.ParquetWriter(tmp_path, "other"):
        pass
    assert [Path(f).name for f in visible_files(tmp_path)] == ["part-kept-1-2.parquet"] and not state.exists()


@pytest.mark.parametrize("given, codec", [(None, "ZSTD"), ("LZ4 ", "LZ4"), ("none", "UNCOMPRESSED")])
def test_the_codec_is_every_tables(tmp_path, given, codec):
    import pyarrow as pa
    import pyarrow.parquet as pq

    rows = pa.table({"id": [1, 2], "seq": [1, 2], "market_id": ["m", "m"], "kind": ["snapshot", "delta"],
                     "side": ["bid", "ask"], "price": [0.4, 0.6], "size": [5.0, 0.0], "timestamp": [1.0, 2.0],
                     "recorded_at": [1.0, 2.0]})
    snaps = data.Batch("orderbook_snapshots", ["id", "market_id", "recorded_at"], ["INTEGER", "TEXT", "REAL"],
                       [1], [(1, "m", 1.0)])
    with data.ParquetWriter(tmp_path, "c", **({} if given is None else {"compression": given})) as w:
        w.commit_tables([("book_updates", rows, rows.column("id").to_numpy())])
        w.commit([snaps], {"orderbook_snapshots": 1})
    for table in ("book_updates", "orderbook_snapshots"):
        [f] = (tmp_path / table).rglob("*.parquet")
        md = pq.ParquetFile(f).metadata.row_group(0)
        assert {md.column(i).compression for i in range(md.num_columns)} == {codec}, table
    assert pq.read_table(next((tmp_path / "book_updates").rglob("*.parquet"))).select(rows.column_names) == rows


def test_a_codec_pyarrow_lacks_is_refused_before_anything_is_taken(tmp_path):
    for make in (lambda: data.ParquetWriter(tmp_path / "w", "c", compression="zip"),
                 lambda: zorvane.Recorder(tmp_path / "r", compression="zip")):
        with pytest.raises(ValueError, match="compression must be one of"):
            make()
    assert not (tmp_path / "w").exists() and not (tmp_path / "r").exists()


# ---------------------------------------------------------------------------
# A live collector


def test_collector_rows_reach_parquet_beside_sqlite(md, tmp_path):
    db = str(tmp_path / "c.db")
    out = tmp_path / "out"
    with zorvane.ParquetCollector([COND], out, db_path=db, roll_secs=0.3, poll_secs=0.05, **FAST) as run:
        assert wait_for(lambda: run.status().parquet_files >= 2 and run.status().trades_total >= 3
                        and run.status().metadata_updates_total >= 2)
        status = run.status()
        assert status.parquet_dir == str(out) and status.parquet_error == ""
    final = run.status()
    assert not final.is_running and final.buffered_rows == 0
    assert_same_rows(out, db)
    # Metadata: one row per update, the newest equal to the SQLite row.
    versions = parquet_table(out, "market_metadata", order="updated_at")
    assert len(versions) >= 2 and versions["question"].eq("Will it rain?").all()
    newest = versions.iloc[[-1]].reset_index(drop=True)
    pd.testing.assert_frame_equal(newest, sqlite_table(db, "market_metadata"), check_dtype=False)
    runs = data.query(out, "SELECT run_id, ended_at FROM collector_runs")
    assert len(runs) == 1 and runs["ended_at"].notna().all()
    # The stored rows are the collector's YES books, best first.
    bids = json.loads(parquet_table(out, "orderbook_snapshots")["bids_json"].iloc[0])
    assert bids[0] == [0.39, 10.0]


def leftovers(root):
    """Hidden temporary files, and the locks and resume points under _zorvane/."""
    root = Path(root)
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() and (
        p.name.endswith(".tmp") or p.parent.name == "_zorvane"))


def assert_no_repeats(root):
    """No trade stored twice, no (source_id, id) twice; returns the trade ids."""
    present = [t for t in ("orderbook_snapshots", "market_trades") if data.list_files(root, t)]
    for table in present:
        keys = data.query(root, f"SELECT source_id, id FROM {table}")
        assert not keys.duplicated().any(), table
    if "market_trades" not in present:
        return []
    trades = data.query(root, "SELECT trade_id FROM market_trades")
    assert trades["trade_id"].is_unique
    return sorted(trades["trade_id"])


def test_parquet_only_runs_write_directly_and_restarts_never_repeat_a_trade(md, tmp_path):
    out = tmp_path / "out"
    runs = []
    for n_trades in (3, 5):
        md.reset(books={COND: BOOK}, markets={COND: [MARKET]}, trades={COND: {"data": [
            {"id": f"fill-{i}", "match_time": str(1700000000 + i), "price": "0.55", "size": "100", "side": "BUY"}
            for i in range(n_trades)]}})
        run = zorvane.ParquetCollector([COND], out, db_path=None, roll_secs=0.2, poll_secs=0.05, **FAST)
        with run:
            assert wait_for(lambda: run.status().parquet_rows.get("orderbook_snapshots", 0) >= 3
                            and run.status().parquet_rows.get("market_trades", 0) >= n_trades - len(runs) * 3
                            and run.loops()[1].passes >= 3)
            # No database behind it: the in-memory SQLite file stays empty.
            assert z._collector_rows(run.collector, "orderbook_snapshots", 0, 10)[2] == []
        runs.append(run.status())
        assert leftovers(out) == []  # a clean stop leaves no lock, resume point or temporary file
    # The second run wrote the two new trades only, though the venue listed all five on every poll.
    assert [r.trades_total for r in runs] == [3, 2]
    assert assert_no_repeats(out) == [f"fill-{i}" for i in range(5)]
    # Two runs, two sources, each numbering its rows from 1.
    books = data.query(out, "SELECT source_id, min(id) AS first, count(*) AS n FROM orderbook_snapshots GROUP BY 1")
    assert len(books) == 2 and books["first"].tolist() == [1, 1]
    assert sorted(books["n"]) == sorted(r.ob_snapshots_total for r in runs)
    # The same files as a collector with a database writes: columns, order and types.
    db_run = zorvane.ParquetCollector([COND], tmp_path / "db-out", db_path=str(tmp_path / "c.db"), roll_secs=0.2,
                                      poll_secs=0.05, **FAST)
    with db_run:
        assert wait_for(lambda: all(db_run.status().parquet_rows.get(t, 0) for t in STREAMED))
    for table in STREAMED:
        mine = pq.read_schema(next((out / table).rglob("*.parquet")))
        theirs = pq.read_schema(next((tmp_path / "db-out" / table).rglob("*.parquet")))
        assert mine.names == theirs.names and [str(t) for t in mine.types] == [str(t) for t in theirs.types], table
    newest = data.query(out, "SELECT question FROM market_metadata ORDER BY updated_at DESC LIMIT 1")
    assert newest["question"].tolist() == ["Will it rain?"]
    with pytest.raises(ValueError, match="nothing would keep the rows"):
        zorvane.ParquetCollector([COND], None, db_path=None)


def test_leftovers_of_dead_writers_are_cleaned_and_a_live_writers_kept(tmp_path):
    batch = data.Batch("orderbook_snapshots", ["id", "market_id", "recorded_at"], ["INTEGER", "TEXT", "REAL"],
                       [1], [(1, "m", 1.0)])
    part = tmp_path / "orderbook_snapshots" / "date=1970-01-01" / "market=%3Am"
    live = data.ParquetWriter(tmp_path, "live", resumable=False)
    live.commit([batch])
    (part / ".part-live-5-6.parquet.tmp").write_bytes(b"being written")
    # A Parquet-only run killed mid-file: its lock and a temporary file stay behind.
    dead = data.ParquetWriter(tmp_path, "dead", resumable=False)
    dead.commit([batch])
    (part / ".part-dead-7-8.parquet.tmp").write_bytes(b"cut short")
    # A database-backed source killed the same way, mid-way through writing its
    # resume point, keeps the resume point itself.
    kept = data.ParquetWriter(tmp_path, "db1")
    kept.commit([batch], {"orderbook_snapshots": 1})
    (part / ".part-db1-2-3.parquet.tmp").write_bytes(b"cut short")
    (tmp_path / "_zorvane" / ".state-db1.json.0a1b2c3d.tmp").write_text("{")
    dead._lock_file.close()  # their processes are gone: the locks are no longer held
    kept._lock_file.close()
    assert leftovers(tmp_path) == sorted([
        "_zorvane/lock-live", "_zorvane/lock-dead", "_zorvane/lock-db1", "_zorvane/state-db1.json",
        "_zorvane/.state-db1.json.0a1b2c3d.tmp", "orderbook_snapshots/date=1970-01-01/market=%3Am/.part-live-5-6.parquet.tmp",
        "orderbook_snapshots/date=1970-01-01/market=%3Am/.part-dead-7-8.parquet.tmp",
        "orderbook_snapshots/date=1970-01-01/market=%3Am/.part-db1-2-3.parquet.tmp"])
    with data.ParquetWriter(tmp_path, "next", resumable=False):
        assert leftovers(tmp_path) == sorted([
            "_zorvane/lock-live", "_zorvane/lock-next", "_zorvane/state-db1.json",
            "orderbook_snapshots/date=1970-01-01/market=%3Am/.part-live-5-6.parquet.tmp"])
    with data.ParquetWriter(tmp_path, "db1") as again:
        assert again.marks == {"orderbook_snapshots": 1}
    live.close()
    with data.ParquetWriter(tmp_path, "last", resumable=False):
        pass
    assert leftovers(tmp_path) == ["_zorvane/state-db1.json"]
    assert len(visible_files(tmp_path)) == 3


KILLED_CHILD = """
import json, sys, threading, time
import zorvane
db, out, cond = sys.argv[1:4]
run = zorvane.ParquetCollector([cond], out, db_path=db, roll_secs=0.05, poll_secs=0.02,
                               orderbook_interval_secs=0.2, trade_poll_interval_secs=0.2, metadata_interval_secs=0.2)
run.start()
print("started", flush=True)
# Pipeline rows besides the loops' own, large enough that files take a while to write.
levels = json.dumps([[round(0.5 - i * 1e-4, 6), 100.0 + i] for i in range(100)])
n = 0
while True:
    run.collector.record_orderbook("pipe", "pm", levels, levels, 0.5, 0.51, 0.505, 0.01, time.time())
    n += 1
    if n % 50 == 0:
        time.sleep(0.005)
"""


def check_readable(out):
    """Every visible file is a whole Parquet file holding the rows its name says."""
    files = visible_files(out)
    assert all(f.suffix == ".parquet" for f in files)
    for f in files:
        table = pq.read_table(f)
        if "id" not in table.column_names:  # the run and metadata tables have no id column
            continue
        first, last = map(int, f.stem.rsplit("-", 2)[1:])
        ids = table.column("id").to_pylist()
        assert ids[0] == first and ids[-1] == last and ids == sorted(ids)


def test_a_collector_killed_mid_file_leaves_only_readable_files(md, tmp_path):
    db, out = str(tmp_path / "c.db"), tmp_path / "out"
    writing = str(out / "orderbook_snapshots" / "*" / "market=pm%3Apipe" / ".part-*")
    cut_short = 0
    for _ in range(3):
        child = subprocess.Popen([sys.executable, "-c", KILLED_CHILD, db, str(out), COND],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "started"
            # Kill it while a file is being written.
            assert wait_for(lambda: glob.glob(writing), timeout=30)
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=30)
        cut_short += bool(glob.glob(writing))
        check_readable(out)
    assert cut_short >= 1  # at least one kill landed mid-file
    # A clean run on the same database finishes what the kills cut short.
    status = zorvane.collect([COND], out, db_path=db, duration=1.0, roll_secs=0.2, poll_secs=0.05, **FAST)
    assert status.parquet_error == "" and not list(out.rglob(".part-*"))
    check_readable(out)
    assert visible_files(out)
    assert_same_rows(out, db)


# ---------------------------------------------------------------------------
# The command line


def test_collect_command_line_progress_and_ctrl_c(md, tmp_path):
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    args = [sys.executable, "-m", "zorvane", "collect", COND, "--db", str(tmp_path / "c.db"), "--parquet",
            str(tmp_path / "out"), "--ob-interval", "0.2", "--trade-interval", "0.2", "--metadata-interval", "0.2",
            "--roll", "0.3", "--every", "0.3"]
    done = subprocess.run(args + ["--duration", "1.5"], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "collecting 1 polymarket market into" in done.stderr
    progress = [line for line in done.stderr.splitlines() if line.startswith("running ")]
    assert progress and "books" in progress[-1] and "parquet" in progress[-1]
    assert done.stdout.startswith("stopped ")
    # Ctrl-C: a clean stop, every row written.
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    err_lines: list[str] = []

    def read_err():
        for line in child.stderr:
            err_lines.append(line)

    reader = threading.Thread(target=read_err, daemon=True)
    reader.start()
    # Ctrl-C once it is collecting: on a slow start a fixed sleep interrupted the import instead.
    assert wait_for(lambda: any(line.startswith("running ") for line in err_lines), timeout=60)
    child.send_signal(signal.SIGINT)
    child.wait(timeout=30)
    reader.join(timeout=30)
    out, err = child.stdout.read(), "".join(err_lines)
    assert child.returncode == 0, err
    assert out.startswith("stopped ") and "Traceback" not in err
    assert_same_rows(tmp_path / "out", str(tmp_path / "c.db"))
    bad = subprocess.run([sys.executable, "-m", "zorvane", "collect", COND, "--no-db"], capture_output=True,
                         text=True, env=env, timeout=60)
    assert bad.returncode == 2 and "--no-db needs --parquet" in bad.stderr


# ---------------------------------------------------------------------------
# Parquet-only runs killed and restarted

KILLED_PARQUET_ONLY = """
import json, sys, time
import zorvane
out, cond = sys.argv[1:3]
run = zorvane.ParquetCollector([cond], out, db_path=None, roll_secs=0.05, poll_secs=0.02,
                               orderbook_interval_secs=0.2, trade_poll_interval_secs=0.2, metadata_interval_secs=0.2)
run.start()
print("started", flush=True)
levels = json.dumps([[round(0.5 - i * 1e-4, 6), 100.0 + i] for i in range(100)])
while True:
    for _ in range(50):
        run.collector.record_orderbook("pipe", "pm", levels, levels, 0.5, 0.51, 0.505, 0.01, time.time())
    time.sleep(0.005)
"""


def test_parquet_only_runs_killed_mid_file_restart_clean_without_repeats(md, tmp_path):
    out = tmp_path / "out"
    writing = str(out / "orderbook_snapshots" / "*" / "market=pm%3Apipe" / ".part-*")
    written = str(out / "orderbook_snapshots" / "*" / "market=pm%3Apipe" / "part-*")
    cut_short = 0
    for _ in range(3):
        before = len(glob.glob(written))
        child = subprocess.Popen([sys.executable, "-c", KILLED_PARQUET_ONLY, str(out), COND],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "started"
            # Kill it while a file is being written, once it has stored some.
            assert wait_for(lambda: len(glob.glob(written)) > before and glob.glob(writing), timeout=30)
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=30)
        cut_short += bool(glob.glob(writing))
        check_readable(out)
        assert_no_repeats(out)
    assert cut_short >= 1
    assert any(name.startswith("_zorvane/lock-") for name in leftovers(out))  # what the kills left
    stored = assert_no_repeats(out)
    # The next run cleans up what the dead ones left before it writes, and repeats no trade.
    run = zorvane.ParquetCollector([COND], out, db_path=None, roll_secs=0.2, poll_secs=0.05, **FAST)
    with run:
        mine = f"_zorvane/lock-{run._writer.source}"
        assert leftovers(out) == [mine]
        assert wait_for(lambda: run.loops()[1].passes >= 3 and run.status().parquet_rows.get("orderbook_snapshots"))
    assert run.status().trades_total == 3 - len(stored)  # only what the killed runs had not stored
    assert leftovers(out) == []
    check_readable(out)
    assert assert_no_repeats(out) == ["fill-0", "fill-1", "fill-2"]
    sources = data.query(out, "SELECT count(DISTINCT source_id) AS n FROM orderbook_snapshots")
    assert sources["n"].iloc[0] == 4  # three killed runs and the last, each a source


# ---------------------------------------------------------------------------
# One dataset, every reader

TOKENS = [TOKEN, TOKEN[:-1] + "4"]


@pytest.fixture
def token_dataset(tmp_path):
    """Books of two Polymarket token ids (digits only) on two days, exported from a collector database."""
    db = str(tmp_path / "t.db")
    col = z.Collector(z.CollectorConfig(["m"], db_path=db))
    for day in range(2):
        for token in TOKENS:
            for k in range(3):
                col.record_orderbook(token, "polymarket", "[[0.4,1.0]]", "[[0.6,2.0]]", 0.4, 0.6, 0.5, 0.2, 1.0 + k)
    del col
    con = sqlite3.connect(db)
    con.execute("UPDATE orderbook_snapshots SET recorded_at = 1735689600.0 + 86400 * ((id - 1) / 6) + id")
    con.commit()
    con.close()
    data.export(db, tmp_path / "out")
    return tmp_path / "out"


def test_every_reader_reads_the_market_key_as_text(token_dataset):
    root = token_dataset / "orderbook_snapshots"
    want = sorted(f"polymarket:{t}" for t in TOKENS for _ in range(6))
    frame = pd.read_parquet(root)
    assert sorted(frame["market"].astype(str)) == want and sorted(frame["market_id"]) == sorted(TOKENS * 6)
    table = ds.dataset(root, partitioning="hive").to_table()
    assert str(table.schema.field("market").type) == "string" and sorted(table.column("market").to_pylist()) == want
    assert sorted(pq.read_table(root).column("market").to_pylist()) == want
    import duckdb

    got = duckdb.sql(f"SELECT market, market_id FROM read_parquet('{root}/**/*.parquet', hive_partitioning=true)")
    assert got.types[0] == "VARCHAR" and sorted(r[0] for r in got.fetchall()) == want
    polars = pytest.importorskip("polars")
    frame = polars.scan_parquet(f"{root}/**/*.parquet", hive_partitioning=True).collect()
    assert frame.schema["market"] == polars.String and sorted(frame["market"].to_list()) == want
    assert str(frame.schema["date"]) == "Date" and frame["market_id"].dtype == polars.String


def test_rows_of_two_databases_name_their_source(tmp_path):
    out = tmp_path / "out"
    sources = []
    for name in ("a", "b"):
        db = str(tmp_path / f"{name}.db")
        col = z.Collector(z.CollectorConfig(["m"], db_path=db))
        col.start()  # the run row names the database
        col.stop()
        for k in range(3):
            col.record_orderbook("m1", "pm", "[]", "[]", 0.0, 0.0, 0.0, 0.0, float(k))
        del col
        sources.append(data.export(db, out).source)
    assert sources[0] != sources[1]
    rows = data.query(out, "SELECT source_id, id FROM orderbook_snapshots ORDER BY source_id, id")
    assert sorted(set(rows["source_id"])) == sorted(sources)
    assert rows["id"].tolist() == [1, 2, 3, 1, 2, 3]  # each database numbers from 1 ...
    assert not rows.duplicated().any()  # ... and (source_id, id) tells them apart
    runs = data.query(out, "SELECT source_id, count(*) AS n FROM collector_runs GROUP BY 1 ORDER BY 1")
    assert runs["source_id"].tolist() == sorted(sources) and runs["n"].tolist() == [1, 1]


# ---------------------------------------------------------------------------
# Partition pruning


def partition_of(path):
    return tuple(Path(path).parts[-3:-1])


@pytest.mark.parametrize("sql,params,opened", [
    ("SELECT count(*) AS n FROM orderbook_snapshots WHERE market_id = ? AND date = ?", [TOKENS[0], "2025-01-01"],
     {("date=2025-01-01", f"market=polymarket%3A{TOKENS[0]}")}),
    ("SELECT count(*) AS n FROM orderbook_snapshots WHERE date = '2025-01-02' AND market_id IN (?, 'x')",
     [TOKENS[1]], {("date=2025-01-02", f"market=polymarket%3A{TOKENS[1]}")}),
    ("SELECT count(*) AS n FROM orderbook_snapshots WHERE recorded_at >= 1735776000 AND mid_price > 0", None,
     {("date=2025-01-02", f"market=polymarket%3A{t}") for t in TOKENS}),
    ("SELECT count(*) AS n FROM orderbook_snapshots WHERE market_id = $m AND date BETWEEN '2025-01-01' AND "
     "'2025-01-01'", {"m": TOKENS[1]}, {("date=2025-01-01", f"market=polymarket%3A{TOKENS[1]}")}),
    ("SELECT count(*) AS n FROM orderbook_snapshots WHERE market_id = 'nowhere'", None, set()),
    # A subquery reads its table whole beside the pruned files.
    ("SELECT count(*) AS n FROM orderbook_snapshots WHERE market_id = ? AND date = '2025-01-01' AND id IN "
     "(SELECT id FROM orderbook_snapshots WHERE recorded_at > 0)", [TOKENS[0]],
     {("date=2025-01-01", f"market=polymarket%3A{TOKENS[0]}")}),
    # Shapes that fix nothing read every file.
    ("SELECT count(*) AS n FROM orderbook_snapshots WHERE market_id = ? OR date = '2025-01-01'", [TOKENS[0]], None),
    ("SELECT count(*) AS n FROM orderbook_snapshots", None, None),
    ("SELECT count(*) AS n FROM orderbook_snapshots o JOIN orderbook_snapshots p USING (id) WHERE o.market_id = ?",
     [TOKENS[0]], None),
])
def test_a_query_opens_only_its_partitions_files(token_dataset, sql, params, opened):
    with data.Dataset(token_dataset) as dataset:
        got = dataset.query(sql, params)
        files = dataset.files_read
        everything = data.connect(token_dataset).execute(sql, params).df() if params is not None else \
            data.connect(token_dataset).execute(sql).df()
    pd.testing.assert_frame_equal(got, everything, check_dtype=False)
    if opened is None:
        assert files is None
    else:
        assert {partition_of(f) for f in files} == opened
        # The statement DuckDB runs is handed those files and nothing else.
        with data.Dataset(token_dataset) as dataset:
            statement = dataset._prepare(sql, params, None, None, None)
        handed = re.findall(r"'([^']+\.parquet)'", statement)
        assert sorted(handed) == sorted(files) and "*" not in "".join(handed)


def test_dataset_arguments_prune_like_the_query_and_query_shares_a_connection(token_dataset):
    with data.Dataset(token_dataset) as dataset:
        n = dataset.fetch("SELECT count(*) FROM orderbook_snapshots", markets=[TOKENS[0]], start="2025-01-02")
        assert n == [(3,)] and len(dataset.files_read) == 1
        assert dataset.files("orderbook_snapshots", [TOKENS[0]], end="2025-01-01") == data.list_files(
            token_dataset, "orderbook_snapshots", [TOKENS[0]], "2025-01-01", "2025-01-01")
        with pytest.raises(TypeError):
            dataset.files("orderbook_snapshots", TOKENS[0])
        with pytest.raises(ValueError, match="start must be a date"):
            dataset.fetch("SELECT 1", start="yesterday")
    assert data.dataset(token_dataset) is data.dataset(str(token_dataset) + "/")
    first = data.query(token_dataset, "SELECT count(*) AS n FROM orderbook_snapshots WHERE market_id = ?", [TOKENS[0]])
    assert first["n"].tolist() == [6]
    # Shared Datasets are kept for a few paths; the oldest is closed and made again when asked for.
    shared = data.dataset(token_dataset)
    for k in range(9):
        data.dataset(token_dataset.parent / f"other{k}")
    assert shared.closed
    again = data.query(token_dataset, "SELECT count(*) AS n FROM orderbook_snapshots")
    assert again["n"].tolist() == [12] and data.dataset(token_dataset) is not shared


def test_a_dataset_of_older_files_and_tables_that_fill_later(tmp_path):
    """Files written before rows named their source (no source_id column) read beside new ones; a table
    whose directory had no file yet is read once files arrive, through the same Dataset."""
    import pyarrow as pa

    old_dir = tmp_path / "orderbook_snapshots" / "date=2025-01-01" / "market=m1"
    old_dir.mkdir(parents=True)
    pq.write_table(pa.table({"id": [1, 2], "market_id": ["m1", "m1"], "recorded_at": [1735689600.0, 1735689601.0]}),
                   old_dir / "part-old-1-2.parquet")
    (tmp_path / "market_trades" / "date=2025-01-01").mkdir(parents=True)  # nothing in it yet
    with data.Dataset(tmp_path) as dataset:
        with data.ParquetWriter(tmp_path, "new1") as w:
            w.commit([data.Batch("orderbook_snapshots", ["id", "market_id", "recorded_at"],
                                 ["INTEGER", "TEXT", "REAL"], [1], [(1, "m1", 1735689700.0)])])
        got = dataset.query("SELECT id, source_id, market FROM orderbook_snapshots ORDER BY recorded_at")
        assert got["id"].tolist() == [1, 2, 1] and got["source_id"].tolist()[2] == "new1"
        assert pd.isna(got["source_id"].iloc[0]) and got["market"].tolist() == ["m1", "m1", ":m1"]
        point = dataset.query("SELECT count(*) AS n FROM orderbook_snapshots WHERE market_id = 'm1' AND "
                              "date = '2025-01-01'")
        assert point["n"].tolist() == [3] and len(dataset.files_read) == 2  # both layouts of the market's name
        with data.ParquetWriter(tmp_path, "new2") as w:
            w.commit([data.Batch("market_trades", ["id", "trade_id", "market_id", "recorded_at"],
                                 ["INTEGER", "TEXT", "TEXT", "REAL"], [1], [(1, "t1", "m1", 1735689700.0)])])
        assert dataset.query("SELECT trade_id FROM market_trades")["trade_id"].tolist() == ["t1"]
