"""Market data as a Parquet dataset: the collector's rows written beside or
instead of SQLite (against the loopback fake of the data hosts), a collector
killed mid-file, exports of existing databases, and DuckDB over the result."""
import glob
import json
import os
import signal
import sqlite3
import subprocess
import sys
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
    return data.query(root, f"SELECT * EXCLUDE (date, market) FROM {table} ORDER BY {order}")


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
        "orderbook_snapshots/date=2023-11-14/market=m1",
        f"orderbook_snapshots/date={today}/market=%C3%A4%20b",
        f"orderbook_snapshots/date={today}/market=a%2Fb%3Dc",
        "orderbook_snapshots/date=__HIVE_DEFAULT_PARTITION__/market=__HIVE_DEFAULT_PARTITION__"])
    first = pq.ParquetFile(tmp_path / "out" / files[0])
    schema = first.schema_arrow
    assert str(schema.field("id").type) == "int64" and str(schema.field("best_bid").type) == "double"
    assert str(schema.field("bids_json").type) == "string"
    assert not (schema.metadata or {})  # nothing Python-only in the files
    assert "date" not in schema.names and "market" not in schema.names  # partition values live in the paths
    # A reader that knows nothing of this package sees the partitions.
    table = ds.dataset(tmp_path / "out" / "orderbook_snapshots", format="parquet", partitioning="hive").to_table()
    assert sorted(table.column("market").to_pylist(), key=str) == sorted(["m1", "a/b=c", "ä b", None], key=str)
    # DuckDB: the same rows as SQLite (the bad time kept as text in a REAL column reads as NULL).
    got = data.query(tmp_path / "out", "SELECT market_id, market, date, recorded_at FROM orderbook_snapshots "
                                       "ORDER BY id")
    assert got["market_id"].tolist() == ["m1", "a/b=c", "ä b", ""]
    assert got["market"].tolist()[:3] == ["m1", "a/b=c", "ä b"] and pd.isna(got["market"].iloc[3])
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
            "orderbook_snapshots/date=1970-01-01/market=m/part-src1-1-2.parquet"]
    with data.ParquetWriter(tmp_path, "src1") as again:
        assert again.marks == {"orderbook_snapshots": 2}
    with pytest.raises(ValueError):
        data.ParquetWriter(tmp_path, "../escape")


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


def test_collector_instead_of_sqlite_forgets_what_is_stored(md, tmp_path):
    out = tmp_path / "out"
    run = zorvane.ParquetCollector([COND], out, db_path=None, roll_secs=0.2, poll_secs=0.05,
                                   trade_dedup_secs=3600.0, **FAST)
    with run:
        assert wait_for(lambda: run.status().parquet_rows.get("orderbook_snapshots", 0) >= 3
                        and run.status().trades_total >= 6)
    books = parquet_table(out, "orderbook_snapshots")
    assert books["id"].is_unique and len(books) == run.status().ob_snapshots_total
    # The in-memory database kept no stored book, but every trade (the repeats are recognised by them).
    assert z._collector_rows(run.collector, "orderbook_snapshots", 0, 10)[2] == []
    assert len(z._collector_rows(run.collector, "market_trades", 0, 10)[2]) == 3
    trades = parquet_table(out, "market_trades")
    assert sorted(trades["trade_id"]) == ["fill-0", "fill-1", "fill-2"]
    assert not list((out / "_zorvane").glob("state-*"))  # the in-memory source never comes back
    with pytest.raises(ValueError, match="nothing would keep the rows"):
        zorvane.ParquetCollector([COND], None, db_path=None)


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
    writing = str(out / "orderbook_snapshots" / "*" / "market=pipe" / ".part-*")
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
    assert "collecting 1 polymarket markets into" in done.stderr
    progress = [line for line in done.stderr.splitlines() if line.startswith("running ")]
    assert progress and "books" in progress[-1] and "parquet" in progress[-1]
    assert done.stdout.startswith("stopped ")
    # Ctrl-C: a clean stop, every row written.
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    time.sleep(2.0)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=30)
    assert child.returncode == 0, err
    assert out.startswith("stopped ") and "Traceback" not in err
    assert_same_rows(tmp_path / "out", str(tmp_path / "c.db"))
    bad = subprocess.run([sys.executable, "-m", "zorvane", "collect", COND, "--no-db"], capture_output=True,
                         text=True, env=env, timeout=60)
    assert bad.returncode == 2 and "--no-db needs --parquet" in bad.stderr
