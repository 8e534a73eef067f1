"""Public archives into the dataset: each format's sample (written from its
published schema by tests/archive_samples.py) imports into the recorder's
tables, bad files are refused naming the file and the column, and an import
stopped anywhere resumes to the rows of one clean import."""

import json
import os
import sys

import numpy as np
import pytest

pytest.importorskip("pyarrow")
pytest.importorskip("duckdb")

import pyarrow as pa  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

import zorvane as z  # noqa: E402
from zorvane import cli  # noqa: E402
from zorvane.data.archives import ArchiveError, import_archive  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
import archive_samples as S  # noqa: E402

T0 = S.T0
NAN = float("nan")


def rows(root, table, columns):
    """The table's rows of the dataset at root, in (source, id) order, as tuples of ``columns``."""
    files = sorted(str(p) for p in (root / table).rglob("*.parquet"))
    if not files:
        return []
    t = pa.concat_tables([pq.read_table(f).select(list(dict.fromkeys(["source_id", "id", *columns])))
                          for f in files])
    t = t.sort_by([("source_id", "ascending"), ("id", "ascending")])
    return [tuple(r[c] for c in columns) for r in t.to_pylist()]


def same(got, want):
    assert len(got) == len(want), (got, want)
    for g, w in zip(got, want):
        assert len(g) == len(w)
        for a, b in zip(g, w):
            if isinstance(b, float):
                assert (a != a and b != b) or a == pytest.approx(b, abs=1e-9), (g, w)
            else:
                assert a == b, (g, w)


BOOK = ["seq", "market_id", "exchange", "kind", "side", "price", "size", "timestamp", "recorded_at"]
TRADE = ["seq", "market_id", "exchange", "trade_id", "price", "size", "aggressor", "timestamp", "recorded_at"]

# The stream of archive_samples.book_messages as the recorder's tables hold it.
STREAM_BOOK = [
    *[(0, S.TOKEN, "polymarket", "snapshot", side, p, s, T0, T0 + 0.01)
      for side, p, s in (("bid", 0.48, 30.0), ("bid", 0.49, 20.0), ("bid", 0.50, 15.0), ("ask", 0.52, 25.0),
                         ("ask", 0.53, 60.0), ("ask", 0.54, 10.0))],
    (1, S.TOKEN, "polymarket", "delta", "bid", 0.5, 200.0, T0 + 1, T0 + 1.02),
    (1, S.TOKEN, "polymarket", "delta", "ask", 0.53, 0.0, T0 + 1, T0 + 1.02),
]
STREAM_TRADES = [(2, S.TOKEN, "polymarket", "0xeeefffd3b0e7bbd5a9d3e46f2d83c2b4aeb3c8a3", 0.52, 219.217767, "buy",
                  T0 + 2, T0 + 2.03)]
SNAP_BOOK = [
    (0, S.TOKEN, "polymarket", "snapshot", "bid", 0.50, 15.0, T0, T0 + 0.015),
    (0, S.TOKEN, "polymarket", "snapshot", "bid", 0.49, 20.0, T0, T0 + 0.015),
    (0, S.TOKEN, "polymarket", "snapshot", "ask", 0.52, 25.0, T0, T0 + 0.015),
    (0, S.TOKEN, "polymarket", "snapshot", "ask", 0.53, 60.0, T0, T0 + 0.015),
    (1, S.TOKEN, "polymarket", "snapshot", "bid", 0.51, 7.0, T0 + 1, T0 + 1.012),
    (1, S.TOKEN, "polymarket", "snapshot", "bid", 0.50, 15.0, T0 + 1, T0 + 1.012),
    (1, S.TOKEN, "polymarket", "snapshot", "ask", 0.52, 5.0, T0 + 1, T0 + 1.012),
    (2, S.TOKEN, "polymarket", "snapshot", "bid", 0.51, 9.0, T0 + 2, T0 + 2.011),
]


def _no_venue_time(book):
    return [(*r[:7], NAN, r[8]) for r in book]


@pytest.mark.parametrize("fmt, write, kw, book, trades", [
    ("polymarket_book_archive", S.write_book_flat, {}, STREAM_BOOK, STREAM_TRADES),
    ("polymarket_book_archive", S.write_book_json, {}, STREAM_BOOK, STREAM_TRADES),
    ("l2_snapshots", S.write_snapshots_csv, {"market": S.TOKEN}, SNAP_BOOK, []),
    # Lists of numbers, the market in a column, one time only (the receive time).
    ("l2_snapshots", S.write_snapshots_parquet, {}, _no_venue_time(SNAP_BOOK), []),
    ("kalshi_trades", S.write_kalshi_trades, {}, [], [
        (0, "HIGHNY-23NOV13-T51", "kalshi", "d91bc706-ee49-470d-82d8-11418bda6fed", 0.56, 10.0, "buy",
         1699335116.0, 1699335116.0),
        (1, "HIGHNY-23NOV13-T51", "kalshi", "a3c2b1d0-1111-4c4c-9d9d-000000000002", 0.55, 3.0, "sell",
         1699335130.5, 1699335130.5)]),
    ("kalshi_trades", lambda p: S.write_kalshi_trades(p, dollars=True), {}, [], [
        (0, "HIGHNY-23NOV13-T51", "kalshi", "d91bc706-ee49-470d-82d8-11418bda6fed", 0.56, 10.0, "buy",
         1699335116.0, 1699335116.0),
        (1, "HIGHNY-23NOV13-T51", "kalshi", "a3c2b1d0-1111-4c4c-9d9d-000000000002", 0.55, 3.0, "sell",
         1699335130.5, 1699335130.5)]),
    # the taker's direction as the API lists it now ("Order direction (outcome_side and book_side)")
    *[("kalshi_trades", lambda p, d=d: S.write_kalshi_trades(p, dollars=True, direction=d), {}, [], [
        (0, "HIGHNY-23NOV13-T51", "kalshi", "d91bc706-ee49-470d-82d8-11418bda6fed", 0.56, 10.0, "buy",
         1699335116.0, 1699335116.0),
        (1, "HIGHNY-23NOV13-T51", "kalshi", "a3c2b1d0-1111-4c4c-9d9d-000000000002", 0.55, 3.0, "sell",
         1699335130.5, 1699335130.5)]) for d in ("taker_outcome_side", "taker_book_side")],
    ("polymarket_trades", S.write_polymarket_trades, {}, [], [
        (0, S.TOKEN, "polymarket", "0x1a2b", 0.52, 12.5, "buy", T0 + 5, T0 + 5),
        (1, S.TOKEN, "polymarket", "0x3c4d", 0.5, 4.0, "sell", T0 + 9, T0 + 9)]),
    # A maker selling tokens for collateral: the taker bought; a maker paying collateral: the taker sold; the
    # taker order's own event against the exchange is left out.
    ("polymarket_order_filled", S.write_order_filled, {}, [], [
        (0, S.TOKEN, "polymarket", "0xaa:3", 0.52, 100.0, "buy", T0, T0),
        (1, S.TOKEN, "polymarket", "0xbb:7", 0.49, 10.0, "sell", T0 + 2, T0 + 2)]),
])
def test_each_format_imports_into_the_recorders_tables(tmp_path, fmt, write, kw, book, trades):
    name = "books.csv.gz" if write is S.write_snapshots_csv else "in.parquet"
    src = write(tmp_path / name)
    root = tmp_path / "ds"
    result = import_archive(fmt, src, root, **kw)
    same(rows(root, "book_updates", BOOK), book)
    same(rows(root, "trades", TRADE), trades)
    assert result.rows_written == {k: v for k, v in (("book_updates", len(book)), ("trades", len(trades))) if v} | (
        {"market_events": 1} if fmt == "polymarket_book_archive" else {})


def test_kalshi_candles_import_into_the_candles_table_in_dollars(tmp_path):
    root = tmp_path / "ds"
    import_archive("kalshi_candles", S.write_kalshi_candles(tmp_path / "c.parquet"), root)
    cols = ["market_id", "exchange", "ts", "interval_s", "price_close", "yes_bid_low", "yes_bid_close",
            "yes_ask_low", "yes_ask_close", "volume", "open_interest"]
    same(rows(root, "candles", cols), [
        ("HIGHNY-23NOV13-T51", "kalshi", 1699335060.0, 60.0, 0.56, 0.53, 0.55, 0.56, 0.56, 13.0, 120.0),
        ("HIGHNY-23NOV13-T51", "kalshi", 1699335120.0, 60.0, NAN, 0.52, 0.53, 0.56, 0.58, 0.0, 120.0)])


def test_a_tick_size_change_is_a_market_event_the_backtest_reads(tmp_path):
    root = tmp_path / "ds"
    import_archive("polymarket_book_archive", S.write_book_flat(tmp_path / "a.parquet"), root)
    rules = z.data.market_rules(root, [S.TOKEN])
    assert [(r["time"], r["tick_size"]) for r in rules[S.TOKEN]] == [(pytest.approx(T0 + 3.04), 0.001)]


def test_an_imported_archive_backtests_as_a_recording(tmp_path):
    root = tmp_path / "ds"
    import_archive("polymarket_book_archive", S.write_book_flat(tmp_path / "a.parquet"), root)

    class Books(z.Strategy):
        def __init__(self):
            super().__init__()
            self.seen = []

        def on_book(self, market_id, book):
            self.seen.append((book.best_bid()[0], book.best_ask()[0]))

    s = Books()
    result = z.backtest(s, root, markets=[S.TOKEN])
    assert s.seen == [(0.50, 0.52), (0.50, 0.52)]  # the change took 0.53 off and grew the 0.50 bid
    assert result.data_grade == "book"


def _without(path, column):
    t = pq.read_table(path)
    pq.write_table(t.drop_columns([column]), path)
    return path


def _retyped(path, column, values):
    t = pq.read_table(path)
    i = t.schema.get_field_index(column)
    pq.write_table(t.set_column(i, column, pa.array(values)), path)
    return path


@pytest.mark.parametrize("fmt, make, column, words", [
    ("kalshi_trades", lambda p: _without(S.write_kalshi_trades(p), "taker_side"), "taker_side", "missing"),
    ("kalshi_trades", lambda p: _retyped(S.write_kalshi_trades(p), "created_time", [[1], [2]]), "created_time",
     "does not hold a time"),
    ("kalshi_trades", lambda p: _retyped(S.write_kalshi_trades(p), "count", ["ten", "3"]), "count",
     "not a number"),
    ("polymarket_trades", lambda p: _without(S.write_polymarket_trades(p), "price"), "price", "missing"),
    ("polymarket_order_filled", lambda p: _without(S.write_order_filled(p), "maker_asset_id"), "maker_asset_id",
     "missing"),
    ("polymarket_book_archive", lambda p: _without(S.write_book_flat(p), "timestamp_received"),
     "timestamp_received", "missing"),
    ("polymarket_book_archive", lambda p: _retyped(S.write_book_flat(p), "asset_id", [[1.0]] * 5), "asset_id",
     "does not hold a text"),
    ("l2_snapshots", lambda p: _without(S.write_snapshots_parquet(p), "ask_sizes"), "ask_sizes", "missing"),
    ("l2_snapshots", lambda p: _retyped(S.write_snapshots_parquet(p), "bid_sizes", [[1.0], [2.0], [3.0]]),
     "bid_sizes", "different numbers of levels"),
])
def test_a_bad_file_is_refused_naming_it_and_the_column_and_writes_nothing(tmp_path, fmt, make, column, words):
    src = make(tmp_path / "bad.parquet")
    root = tmp_path / "ds"
    with pytest.raises(ArchiveError) as err:
        import_archive(fmt, src, root)
    text = str(err.value)
    assert str(src) in text and repr(column) in text and words in text, text
    assert not list(root.rglob("*.parquet"))


def test_a_snapshot_file_without_its_market_needs_one_named(tmp_path):
    src = S.write_snapshots_csv(tmp_path / "books.csv.gz")
    with pytest.raises(ArchiveError, match="market=") as err:
        import_archive("l2_snapshots", src, tmp_path / "ds")
    assert str(src) in str(err.value)


@pytest.mark.parametrize("bad, message", [
    (dict(format="pmxt"), "format must be one of"),
    (dict(batch_rows=0), "batch_rows"),
    (dict(market=""), "market"),
    (dict(progress=5), "progress must be a function"),
])
def test_bad_arguments_name_themselves(tmp_path, bad, message):
    kw = dict(format="kalshi_trades", paths=S.write_kalshi_trades(tmp_path / "k.parquet"), dataset=tmp_path / "ds")
    with pytest.raises(TypeError if "progress" in bad else ValueError, match=message):
        import_archive(**{**kw, **bad})
    assert not (tmp_path / "ds").exists()


def _stream(n):
    """n messages of the market channel: a book, then price changes and trades."""
    msgs = [S.book_messages()[0]]
    for i in range(1, n):
        t = T0 + i
        if i % 3:
            msgs.append((t + 0.01, t, {"market": S.CONDITION, "event_type": "price_change",
                                       "timestamp": str(int(t * 1000)), "price_changes": [
                                           {"asset_id": S.TOKEN, "price": f"0.{40 + i % 9}", "size": str(i),
                                            "side": "BUY" if i % 2 else "SELL", "hash": "h", "best_bid": "0.5",
                                            "best_ask": "0.52"}]}))
        else:
            msgs.append((t + 0.01, t, {"asset_id": S.TOKEN, "event_type": "last_trade_price", "fee_rate_bps": "0",
                                       "market": S.CONDITION, "price": "0.5", "side": "SELL", "size": str(i),
                                       "timestamp": str(int(t * 1000)), "transaction_hash": f"0x{i:04x}"}))
    return msgs


@pytest.mark.parametrize("stop_after", [1, 3, 6])
def test_an_import_stopped_part_way_resumes_to_the_rows_of_one_clean_import(tmp_path, stop_after):
    msgs = _stream(40)
    files = [S.write_book_flat(tmp_path / f"h{i}.parquet", msgs[i * 20:(i + 1) * 20], row_group_size=7)
             for i in range(2)]
    clean = tmp_path / "clean"
    import_archive("polymarket_book_archive", files, clean, batch_rows=4, commit_rows=4)

    class Stop(Exception):
        pass

    seen = [0]

    def stop(_):
        seen[0] += 1
        if seen[0] == stop_after:
            raise Stop

    resumed = tmp_path / "resumed"
    with pytest.raises(Stop):
        import_archive("polymarket_book_archive", files, resumed, batch_rows=4, commit_rows=4, progress=stop)
    again = import_archive("polymarket_book_archive", files, resumed, batch_rows=4, commit_rows=4)
    assert again.rows_read < 40
    for table, cols in (("book_updates", BOOK), ("trades", TRADE)):
        same(rows(resumed, table, ["id", *cols]), rows(clean, table, ["id", *cols]))
    # Run once more: every file is done, nothing is added.
    third = import_archive("polymarket_book_archive", files, resumed, batch_rows=4, commit_rows=4)
    assert third.rows_read == 0 and sorted(third.done_before) == sorted(str(f) for f in files)
    same(rows(resumed, "trades", TRADE), rows(clean, "trades", TRADE))


def test_a_directory_imports_its_files_in_name_order_and_each_once(tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    S.write_kalshi_trades(src / "b.parquet", S.kalshi_trade_rows()[1:])
    S.write_kalshi_trades(src / "a.parquet", S.kalshi_trade_rows()[:1])
    (src / ".part.parquet.tmp").write_bytes(b"half")
    r = import_archive("kalshi_trades", src, tmp_path / "ds")
    assert list(r.files) == [str(src / "a.parquet"), str(src / "b.parquet")]
    assert sorted(t[0] for t in rows(tmp_path / "ds", "trades", ["trade_id"])) == sorted(
        r["trade_id"] for r in S.kalshi_trade_rows())


def test_the_cli_imports_and_says_what_it_wrote(tmp_path, capsys):
    src = S.write_book_flat(tmp_path / "a.parquet")
    assert cli.main(["import-archive", "polymarket_book_archive", str(src), "--to", str(tmp_path / "ds")]) == 0
    out = capsys.readouterr().out
    assert "8 book_updates" in out and "1 trades" in out and "1 market_events" in out
    assert cli.main(["import-archive", "kalshi_trades", str(src), "--to", str(tmp_path / "ds")]) == 2
    assert "column 'trade_id'" in capsys.readouterr().err


def test_a_file_in_a_bucket_imports_as_the_local_file(tmp_path):
    pytest.importorskip("moto.server")
    from fakes.s3_server import S3Server

    src = S.write_book_flat(tmp_path / "polymarket_orderbook_2025-06-20T14.parquet")
    with S3Server(tmp_path / "s3") as s3:
        s3.create_bucket("archive")
        with s3.filesystem().open_output_stream(f"archive/pm/{src.name}") as out:
            out.write(src.read_bytes())
        import_archive("polymarket_book_archive", s3.url("archive/pm"), tmp_path / "remote")
    import_archive("polymarket_book_archive", src, tmp_path / "local")
    for table, cols in (("book_updates", BOOK), ("trades", TRADE)):
        same(rows(tmp_path / "remote", table, cols), rows(tmp_path / "local", table, cols))


def test_a_big_file_is_read_a_batch_at_a_time(tmp_path, monkeypatch):
    from zorvane.data.archives import _io

    msgs = _stream(300)
    src = S.write_book_flat(tmp_path / "big.parquet", msgs, row_group_size=100)
    sizes = []
    real = _io.Reader.batches

    def batches(self, first=0):
        for b in real(self, first):
            sizes.append(b.num_rows)
            yield b

    monkeypatch.setattr(_io.Reader, "batches", batches)
    import_archive("polymarket_book_archive", src, tmp_path / "ds", batch_rows=50)
    assert max(sizes) <= 50 and sum(sizes) == 300
    assert np.isfinite([r[0] for r in rows(tmp_path / "ds", "book_updates", ["recorded_at"])]).all()


def test_the_command_imports_in_a_fresh_interpreter(tmp_path):
    # Nothing imported before it: the command loads all it needs itself.
    import subprocess

    src = S.write_book_flat(tmp_path / "a.parquet")
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.join(root, "python"), env.get("PYTHONPATH")) if p) \
        if os.environ.get("PYTHONPATH") else env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-m", "zorvane", "import-archive", "polymarket_book_archive", str(src),
                          "--to", str(tmp_path / "ds")], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    same(rows(tmp_path / "ds", "book_updates", BOOK), STREAM_BOOK)


def test_the_command_names_the_formats_when_given_another(tmp_path, capsys):
    from zorvane.data.archives import FORMATS

    assert cli.main(["import-archive", "pmxt", str(tmp_path), "--to", str(tmp_path / "ds")]) == 2
    err = capsys.readouterr().err
    assert all(f in err for f in FORMATS)
    help_text = cli.build_parser()._subparsers._group_actions[0].choices["import-archive"].format_help()
    assert all(f in help_text.replace("\n", " ").replace("  ", " ") for f in FORMATS)


_KILLED_AT = """
import os, signal, sys
sys.path.insert(0, {tests!r})
from zorvane.data.archives import import_archive
seen = [0]
def progress(_):
    seen[0] += 1
    if seen[0] == {at}:
        os.kill(os.getpid(), signal.SIGKILL)
import_archive("polymarket_book_archive", {files!r}, {root!r}, batch_rows=3, commit_rows=5, progress=progress)
"""


def test_an_import_killed_again_and_again_ends_with_the_rows_of_one_clean_import(tmp_path):
    import subprocess

    msgs = _stream(60)
    files = [str(S.write_book_flat(tmp_path / f"h{i}.parquet", msgs[i * 30:(i + 1) * 30], row_group_size=7))
             for i in range(2)]
    clean = tmp_path / "clean"
    import_archive("polymarket_book_archive", files, clean, batch_rows=3, commit_rows=5)
    root = tmp_path / "killed"
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    for at in (2, 1, 3, 5, 2, 4):  # each run killed (kill -9) a few batches after where the last one stopped
        code = _KILLED_AT.format(tests=here, at=at, files=files, root=str(root))
        done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == -9, done.stderr
    import_archive("polymarket_book_archive", files, root, batch_rows=3, commit_rows=5)
    for table, cols in (("book_updates", BOOK), ("trades", TRADE)):
        same(rows(root, table, ["id", *cols]), rows(clean, table, ["id", *cols]))
    assert not list(root.rglob("*.tmp"))


def _assets_stream(order):
    """Price changes and trades of three assets, a row per change: grouped by asset (the archive's
    order) or interleaved (by time), one change without its size."""
    assets = [S.TOKEN, "22" * 38 + "1", "33" * 38 + "9"]
    msgs = []
    for a, asset in enumerate(assets):
        for i in range(40):
            t = T0 + i + a / 10
            if i % 5 == 4:
                msgs.append((t + 0.01, t, {"asset_id": asset, "event_type": "last_trade_price", "fee_rate_bps": "0",
                                           "market": S.CONDITION, "price": f"0.{30 + a}", "side": "BUY",
                                           "size": f"{i}.5", "timestamp": str(int(t * 1000)),
                                           "transaction_hash": f"0x{a}{i:04x}"}))
                continue
            msgs.append((t + 0.01, t, {"market": S.CONDITION, "event_type": "price_change",
                                       "timestamp": str(int(t * 1000)), "price_changes": [
                                           {"asset_id": asset, "price": f"0.{10 + i + a}",
                                            "size": None if (a, i) == (1, 7) else f"{1000 * a + i}.25",
                                            "side": "BUY" if i % 2 else "SELL", "hash": "h", "best_bid": "0.5",
                                            "best_ask": "0.52"}]}))
    if order == "interleaved":
        msgs.sort(key=lambda m: m[1])
    return msgs


@pytest.mark.parametrize("order", ["grouped", "interleaved"])
@pytest.mark.parametrize("row_group_size", [7, 1000])
def test_several_assets_import_each_row_as_written_whatever_their_order_and_row_groups(tmp_path, order,
                                                                                      row_group_size):
    msgs = _assets_stream(order)
    src = S.write_book_flat(tmp_path / "in.parquet", msgs, row_group_size=row_group_size)
    root = tmp_path / "ds"
    import_archive("polymarket_book_archive", src, root, batch_rows=50, commit_rows=60)
    want_book, want_trades = [], []
    for recv, ts, m in msgs:
        if m["event_type"] == "price_change":
            ch = m["price_changes"][0]
            size = NAN if ch["size"] is None else float(ch["size"])
            want_book.append((ch["asset_id"], "delta", "bid" if ch["side"] == "BUY" else "ask", float(ch["price"]),
                              size, ts, recv))
        else:
            want_trades.append((m["asset_id"], m["transaction_hash"], float(m["price"]), float(m["size"]), "buy",
                                ts, recv))
    key = lambda r: (r[-1], r[0])  # noqa: E731 - by receive time, then asset
    same(sorted(rows(root, "book_updates", BOOK[1:2] + BOOK[3:]), key=key), sorted(want_book, key=key))
    same(sorted(rows(root, "trades", TRADE[1:2] + TRADE[3:]), key=key), sorted(want_trades, key=key))
    # Each market in its own partition, its files' columns plain text as every reader takes them.
    for table in ("book_updates", "trades"):
        for f in (root / table).rglob("*.parquet"):
            t = pq.read_table(f)
            text = ("market_id", "exchange", "kind" if table == "book_updates" else "aggressor")
            assert all(t.schema.field(c).type == pa.string() for c in text)
            (market,) = set(t.column("market_id").to_pylist())
            assert f.parent.name == "market=polymarket%3A" + market


# Books' levels in the shapes the venue's JSON takes, each with the rows it becomes (side, price, size).
_LEVEL_SHAPES = [
    ('[{"price": "0.48", "size": "30"}, {"price": ".49", "size": "20.5"}]', '[{"price": "0.52", "size": "5"}]',
     [("bid", 0.48, 30.0), ("bid", 0.49, 20.5), ("ask", 0.52, 5.0)]),
    ("[[0.47, 10], [0.46, 1]]", '[["0.55", "7"]]', [("bid", 0.47, 10.0), ("bid", 0.46, 1.0), ("ask", 0.55, 7.0)]),
    ("[]", "", [("", NAN, NAN)]),  # an emptied book: one row without a level
    (None, '[[" 0.6", "3", "extra"]]', [("ask", 0.6, 3.0)]),
    ('[{"size": 4, "price": 0.41}]', "[]", [("bid", 0.41, 4.0)]),
]


@pytest.mark.parametrize("batch_rows", [1, 1000])  # each book alone, and all of them in one batch
def test_books_import_their_levels_whatever_shape_the_json_takes(tmp_path, batch_rows):
    msgs = [(T0 + i + 0.01, T0 + i, {"event_type": "book", "asset_id": S.TOKEN, "market": S.CONDITION,
                                      "bids": [], "asks": []}) for i in range(len(_LEVEL_SHAPES))]
    src = S.write_book_flat(tmp_path / "books.parquet", msgs)
    t = pq.read_table(src)
    for col, k in (("bids", 0), ("asks", 1)):
        t = t.set_column(t.schema.get_field_index(col), col, pa.array([s[k] for s in _LEVEL_SHAPES], pa.string()))
    pq.write_table(t, src)
    import_archive("polymarket_book_archive", src, tmp_path / "ds", batch_rows=batch_rows)
    want = [(i, "snapshot", side, p, s, T0 + i, T0 + i + 0.01)
            for i, (_, _, levels) in enumerate(_LEVEL_SHAPES) for side, p, s in levels]
    same(rows(tmp_path / "ds", "book_updates", ["seq", "kind", "side", "price", "size", "timestamp", "recorded_at"]),
         want)


@pytest.mark.parametrize("bids", ['[{"price": "0.48"}]', '["0.48"]', '{"price": "0.48", "size": "1"}',
                                  '[["0.48", "ten"]]', "[[0.48, 1]", '[null]'])
def test_a_book_whose_levels_are_not_the_venues_is_refused_naming_the_row(tmp_path, bids):
    msgs = [(T0 + 0.01, T0, {"event_type": "book", "asset_id": S.TOKEN, "market": S.CONDITION, "bids": [],
                             "asks": []})]
    src = S.write_book_flat(tmp_path / "books.parquet", msgs)
    t = pq.read_table(src)
    t = t.set_column(t.schema.get_field_index("bids"), "bids", pa.array([bids], pa.string()))
    pq.write_table(t, src)
    with pytest.raises(ArchiveError, match=r"row 0 \(a book of \d+\): column 'bids'/'asks'") as err:
        import_archive("polymarket_book_archive", src, tmp_path / "ds")
    assert str(src) in str(err.value)
    assert not list((tmp_path / "ds").rglob("*.parquet"))


# A book side's JSON texts: (text, read natively). The native reader must give what the Python
# reading (json.loads, then float() of each price and size) gives, and leave it what it cannot read alike.
_MANY = [[f"0.{i:03d}", f"{i * 7}.25"] for i in range(1, 400)]
_SIDE_TEXTS = [
    (None, True), ("", True), ("[]", True), ("null", True), (" [ ]\n", True),
    ('[{"price": "0.48", "size": "30"}, {"price": ".49", "size": "20.5"}]', True),
    (json.dumps(_MANY), True),  # many levels
    (json.dumps([{"price": p, "size": s} for p, s in _MANY]), True),
    ('[[".48", "5."], ["+0.5", "-0"], ["1e-2", "2E+3"], ["00.50", "-.5e1"]]', True),  # odd but plain decimals
    ('[["0.1000000000000000055511151231257827021181583404541015625", "1"]]', True),  # rounding at the edge
    ('[[0.1, 3], [-0.0, 18446744073709551615], [1e-320, 9007199254740993]]', True),  # JSON numbers
    ('[["\\u0030.5", "1"]]', True),  # an escaped digit
    ('[{"price": "0.1", "price": "0.2", "size": "1"}, {"size": 4, "price": 0.41, "hash": "x"}]', True),  # last wins
    ('[["0.5", "1", "extra", {"a": [1]}]]', True),
    ('[[" 0.6", "1_000"], ["inf", "-Infinity"], ["nan", "1e400"]]', False),  # float() reads these, not JSON
    ('[[NaN, Infinity], [1e400, 123456789012345678901234567890]]', False),  # json.loads reads these
    ('[[true, false]]', False),
    ('[{"price": "0.48"}]', False), ('["0.48"]', False), ('{"price": "0.48", "size": "1"}', False),
    ('[["0.48", "ten"]]', False), ("[[0.48, 1]", False), ("[null]", False), ("[[0.48, null]]", False),
    ('"[]"', False), ("[] []", False), ("  ", False), ('[["0x10", "1"]]', False), ("[[0.5, 1],]", False),
    ("[[0.5, 1" + "0" * 400 + "]]", False),  # an integer past float's range: float() refuses it
]


def _python_levels(bids, asks):
    """The Python reading of books' sides: (book, side, price, size) rows, or the first book it refuses."""
    from zorvane.data.archives._formats import _levels_json

    out = []
    for j, (b, a) in enumerate(zip(bids, asks)):
        try:
            levels = (_levels_json(b, "f", "bids"), _levels_json(a, "f", "asks"))
        except (ValueError, TypeError, KeyError, OverflowError):
            return j
        cells = [(0, p, q) for p, q in levels[0]] + [(1, p, q) for p, q in levels[1]] or [(2, NAN, NAN)]
        out += [(j, sd, p, q) for sd, p, q in cells]
    return out


def test_the_native_level_reader_reads_books_as_the_python_reading_does():
    from zorvane.data.archives._formats import _book_levels, _text_buffers

    import _zorvane

    texts = [t for t, _ in _SIDE_TEXTS]
    good = [t for t, _ in _SIDE_TEXTS if _python_levels([t], [None]) != 0]
    # Every good text beside every other (as bids and as asks), in an array that starts past its buffers' start.
    bids = [b for b in good for _ in good]
    asks = [a for _ in good for a in good]
    b_arr, a_arr = pa.array(["x", *bids], pa.string()).slice(1), pa.array(["y", *asks], pa.string()).slice(1)
    at, side, price, size = _book_levels(b_arr, a_arr, "f", np.arange(len(bids)), str)
    got = list(zip(at.tolist(), side.tolist(), price.tolist(), size.tolist()))
    want = _python_levels(bids, asks)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g[:2] == w[:2] and all((x != x and y != y) or (x == y and np.signbit(x) == np.signbit(y))
                                      for x, y in zip(g[2:], w[2:])), (g, w)
    # What is read natively is read natively (not all left to the Python reading), and the rest is left to it.
    arr = pa.array(texts, pa.string())
    undecided = np.asarray(_zorvane._json_book_levels(_text_buffers(arr), _text_buffers(pa.array([None] * len(texts),
                                                                                                 pa.string())))[4])
    assert [texts[i] for i in undecided] == [t for t, native in _SIDE_TEXTS if not native]


@pytest.mark.parametrize("bad", [t for t, _ in _SIDE_TEXTS if _python_levels([t], [None]) == 0])
@pytest.mark.parametrize("batch_rows", [2, 1000])
def test_a_malformed_book_is_refused_naming_the_file_and_its_row_in_the_file(tmp_path, bad, batch_rows):
    msgs = [(T0 + i + 0.01, T0 + i, {"event_type": "book", "asset_id": S.TOKEN, "market": S.CONDITION,
                                      "bids": [{"price": "0.4", "size": "1"}], "asks": []}) for i in range(5)]
    src = S.write_book_flat(tmp_path / "books.parquet", msgs)
    t = pq.read_table(src)
    texts = t.column("asks").to_pylist()
    texts[3] = bad
    t = t.set_column(t.schema.get_field_index("asks"), "asks", pa.array(texts, pa.string()))
    pq.write_table(t, src)
    with pytest.raises(ArchiveError, match=rf"row 3 \(a book of {S.TOKEN}\): column 'bids'/'asks'") as err:
        import_archive("polymarket_book_archive", src, tmp_path / "ds", batch_rows=batch_rows)
    assert str(src) in str(err.value)
    assert not list((tmp_path / "ds").rglob("*.parquet"))


def test_a_resumed_import_reads_no_row_group_it_committed_before(tmp_path, monkeypatch):
    import json

    msgs = _stream(60)
    src = S.write_book_flat(tmp_path / "h.parquet", msgs, row_group_size=7)
    n_groups = pq.ParquetFile(src).metadata.num_row_groups
    root = tmp_path / "ds"

    class Stop(Exception):
        pass

    seen = [0]

    def stop(_):
        seen[0] += 1
        if seen[0] == 5:
            raise Stop

    with pytest.raises(Stop):
        import_archive("polymarket_book_archive", src, root, batch_rows=7, commit_rows=3, progress=stop)
    (state,) = (root / "_zorvane").glob("state-arc-*.json")
    done = json.loads(state.read_text())["marks"]["batches"]
    assert 0 < done < n_groups
    read = []
    real_groups, real_batches = pq.ParquetFile.read_row_groups, pq.ParquetFile.iter_batches

    def read_row_groups(self, row_groups, *a, **kw):
        read.extend(row_groups)
        return real_groups(self, row_groups, *a, **kw)

    def iter_batches(self, *a, row_groups=None, **kw):
        read.extend(row_groups if row_groups is not None else range(self.metadata.num_row_groups))
        return real_batches(self, *a, row_groups=row_groups, **kw)

    monkeypatch.setattr(pq.ParquetFile, "read_row_groups", read_row_groups)
    monkeypatch.setattr(pq.ParquetFile, "iter_batches", iter_batches)
    import_archive("polymarket_book_archive", src, root, batch_rows=7, commit_rows=3)
    assert sorted(read) == list(range(done, n_groups))  # a batch is a row group here
    monkeypatch.undo()
    import_archive("polymarket_book_archive", src, tmp_path / "clean", batch_rows=7, commit_rows=3)
    for table, cols in (("book_updates", BOOK), ("trades", TRADE)):
        same(rows(root, table, ["id", *cols]), rows(tmp_path / "clean", table, ["id", *cols]))


# ---------------------------------------------------------------------------- whole files, by content, once

def _kalshi_file(path, n, first=0, yes_price=None, created=None, count=None, csv=False):
    """n Kalshi trades (ids k<first + i>), one a minute from T0, yes_price as text (a value of ``yes_price``
    {row: text} instead), created_time as ISO text unless ``created`` {row: value} says otherwise."""
    import datetime as dt

    def iso(t):
        return dt.datetime.fromtimestamp(t, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")

    rows = []
    for i in range(n):
        rows.append({"trade_id": f"k{first + i:07d}", "ticker": "KXT-26SEP01", "count": float(1 + i % 5),
                     "yes_price": (yes_price or {}).get(i, str(40 + i % 20)), "taker_side": "yes" if i % 2 else "no",
                     "created_time": (created or {}).get(i, iso(T0 + 60 * i))})
        if count and i in count:
            rows[-1]["count"] = count[i]
    t = pa.Table.from_pylist(rows)
    if csv:
        import pyarrow.csv as pacsv

        pacsv.write_csv(t, path)
    else:
        pq.write_table(t, path)
    return path


def test_a_file_that_fails_part_way_leaves_no_row_and_its_mended_copy_imports_once(tmp_path):
    bad = _kalshi_file(tmp_path / "trades.parquet", 5000, yes_price={4999: "abc"})
    root = tmp_path / "ds"
    with pytest.raises(ArchiveError) as err:
        import_archive("kalshi_trades", bad, root, batch_rows=1000, commit_rows=1000)  # four commits, then "abc"
    assert str(bad) in str(err.value) and "'yes_price'" in str(err.value)
    assert rows(root, "trades", ["trade_id"]) == [] and not list((root / "_zorvane").glob("state-arc-*.json"))
    mended = _kalshi_file(tmp_path / "trades.parquet", 5000)
    r = import_archive("kalshi_trades", mended, root, batch_rows=1000, commit_rows=1000)
    ids = [t[0] for t in rows(root, "trades", ["trade_id"])]
    assert len(ids) == len(set(ids)) == 5000 and r.rows_written == {"trades": 5000}
    # the same trades in another file (another shape): each written once, the rest counted
    other = _kalshi_file(tmp_path / "more.csv", 6000, csv=True)
    r = import_archive("kalshi_trades", other, root)
    ids = [t[0] for t in rows(root, "trades", ["trade_id"])]
    assert len(ids) == len(set(ids)) == 6000 and r.rows_written == {"trades": 1000}
    assert r.skipped == {"a trade imported before (by its venue's id, from this file or another)": 5000}


def test_files_of_one_name_and_size_in_two_folders_are_two_sources_and_a_copy_is_one(tmp_path):
    a, b, c = (tmp_path / d for d in ("a", "b", "c"))
    for d in (a, b, c):
        d.mkdir()
    _kalshi_file(a / "trades.csv", 3, first=100, csv=True)
    _kalshi_file(b / "trades.csv", 3, first=200, csv=True)  # as long, other trades
    assert (a / "trades.csv").stat().st_size == (b / "trades.csv").stat().st_size
    root = tmp_path / "ds"
    first = import_archive("kalshi_trades", [a / "trades.csv", b / "trades.csv"], root)
    assert first.done_before == [] and len(rows(root, "trades", ["trade_id"])) == 6
    (c / "renamed.csv").write_bytes((a / "trades.csv").read_bytes())
    again = import_archive("kalshi_trades", c / "renamed.csv", root)
    assert again.done_before == [str(c / "renamed.csv")] and len(rows(root, "trades", ["trade_id"])) == 6


def test_a_file_an_earlier_version_imported_is_still_known_and_binds_to_its_content(tmp_path):
    from zorvane.data import ParquetWriter
    from zorvane.data.archives._io import legacy_source_of, list_files

    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir(), b.mkdir()
    src = _kalshi_file(a / "trades.csv", 3, first=100, csv=True)
    root = tmp_path / "ds"
    # a dataset an earlier version wrote: the file's source named by its name and size, imported whole
    with ParquetWriter(root, legacy_source_of("kalshi_trades", list_files(src)[0])) as w:
        w.commit_tables([], {"file_done": 1, "batches": 1})
    assert import_archive("kalshi_trades", src, root).done_before == [str(src)]
    # once bound to that content, another file of its name and size is one of its own
    other = _kalshi_file(b / "trades.csv", 3, first=200, csv=True)
    r = import_archive("kalshi_trades", other, root)
    assert r.done_before == [] and r.rows_written == {"trades": 3}


@pytest.mark.parametrize("how", ["dotdot", "absolute", "linked-directory"])
def test_a_resume_file_naming_paths_outside_the_dataset_moves_nothing(tmp_path, caplog, how):
    import json
    import logging

    root, outside = tmp_path / "ds", tmp_path / "outside"
    outside.mkdir()
    (root / "_zorvane").mkdir(parents=True)
    (outside / "victim.txt").write_text("victim")
    (outside / "keep.txt").write_text("keep")
    if how == "dotdot":
        pair = ["../outside/victim.txt", "../outside/keep.txt"]
    elif how == "absolute":
        pair = [str(outside / "victim.txt"), str(outside / "keep.txt")]
    else:  # a partition directory that is a link out of the dataset, names as the writer makes them
        (root / "trades").mkdir()
        (root / "trades" / "date=2026-01-01").symlink_to(outside)
        (outside / ".part-rec-x-1-1.parquet.tmp").write_text("victim")
        pair = ["trades/date=2026-01-01/.part-rec-x-1-1.parquet.tmp", "trades/date=2026-01-01/part-rec-x-1-1.parquet"]
    state = root / "_zorvane" / "state-rec-x.json"
    state.write_text(json.dumps({"source": "rec-x", "marks": {}, "pending": [pair], "resumable": True}))
    before = sorted((p.name, p.read_text()) for p in outside.iterdir())
    with caplog.at_level(logging.WARNING, logger="zorvane.data"):
        import_archive("kalshi_trades", S.write_kalshi_trades(tmp_path / "k.parquet"), root)
    assert sorted((p.name, p.read_text()) for p in outside.iterdir()) == before
    assert any(str(state) in r.getMessage() for r in caplog.records)
    assert len(rows(root, "trades", ["trade_id"])) == 2


def test_token_ids_of_77_digits_in_a_csv_file_are_read_as_text(tmp_path, capsys):
    import csv

    token = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
    path = tmp_path / "trades.csv"
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=["asset", "side", "size", "price", "timestamp", "transactionHash"])
        w.writeheader()
        w.writerows([{"asset": token, "side": "BUY", "size": 5, "price": 0.52, "timestamp": int(T0),
                      "transactionHash": "0x01"}])
    import_archive("polymarket_trades", path, tmp_path / "ds")
    assert rows(tmp_path / "ds", "trades", ["market_id"]) == [(token,)]
    # a snapshot file naming its market by such an id, and one named on the command line
    snaps = S.snapshot_rows()
    with open(tmp_path / "books.csv", "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=["asset_id", *snaps[0]])
        w.writeheader()
        w.writerows([{"asset_id": token, **r} for r in snaps])
    import_archive("l2_snapshots", tmp_path / "books.csv", tmp_path / "ds2")
    assert {r[0] for r in rows(tmp_path / "ds2", "book_updates", ["market_id"])} == {token}
    plain = S.write_snapshots_csv(tmp_path / "plain.csv")
    assert cli.main(["import-archive", "l2_snapshots", str(plain), "--to", str(tmp_path / "ds3"), "--market",
                     token, "--quiet"]) == 0
    assert {r[0] for r in rows(tmp_path / "ds3", "book_updates", ["market_id"])} == {token}


def test_trades_at_impossible_times_or_sizes_are_left_out_and_counted(tmp_path):
    created = {1: "0001-01-01T00:00:00Z", 2: "9999-12-31T23:59:59Z", 3: "1970-01-01T00:00:00Z",
               4: "1969-12-31T23:59:59Z"}
    src = _kalshi_file(tmp_path / "k.parquet", 10, created=created, count={5: float("nan"), 6: -1.0})
    r = import_archive("kalshi_trades", src, tmp_path / "ds")
    assert sorted(t[0] for t in rows(tmp_path / "ds", "trades", ["trade_id"])) == [
        f"k{i:07d}" for i in (0, 7, 8, 9)]
    assert r.skipped == {"a time that is none or outside any market's life (before 2000 or after tomorrow)": 4,
                         "a trade whose size is not a positive number or whose price is not between 0 and 1": 2}


def _damaged(path):
    """A Parquet file with 64 bytes of a column chunk's pages overwritten (as a bad disk or transfer leaves it)."""
    import random

    rows_ = [dict(r, trade_id=f"{r['trade_id']}-{i}") for i, r in enumerate(S.kalshi_trade_rows() * 2000)]
    pq.write_table(pa.Table.from_pylist(rows_), path, compression="snappy", use_dictionary=False)
    cc = pq.ParquetFile(path).metadata.row_group(0).column(0)
    data = bytearray(path.read_bytes())
    rnd = random.Random(7)
    at = cc.data_page_offset + cc.total_compressed_size // 2
    data[at:at + 64] = bytes(rnd.randrange(256) for _ in range(64))
    path.write_bytes(bytes(data))
    return path


def _twice(path):
    t = pa.Table.from_pylist(S.kalshi_trade_rows())
    pq.write_table(t.append_column("count_again", t.column("count")).rename_columns(
        [*t.column_names, "count"]), path)
    return path


@pytest.mark.parametrize("make, kw, error, words", [
    (_twice, {}, ArchiveError, ["column 'count' is there 2 times"]),
    (_damaged, {}, ArchiveError, ["cannot be read"]),
    (S.write_kalshi_trades, {"dataset": "/dev/null"}, ValueError, ["dataset: '/dev/null' is not a directory"]),
    (S.write_kalshi_trades, {"dataset": "x" * 5000}, ValueError, ["dataset: the path is too long"]),
], ids=["column-twice", "damaged-page", "dataset-dev-null", "dataset-long"])
def test_bad_files_and_arguments_are_refused_naming_the_file_or_the_argument(tmp_path, make, kw, error, words):
    src = make(tmp_path / "k.parquet")
    with pytest.raises(error) as err:
        import_archive("kalshi_trades", src, **{"dataset": tmp_path / "ds", **kw})
    text = str(err.value)
    assert all(w in text for w in words), text
    if "dataset" not in kw:
        assert str(src) in text
    assert not list(tmp_path.rglob("part-*.parquet"))


def test_bars_whose_high_is_below_their_low_or_of_no_length_are_left_out_and_counted(tmp_path):
    bars = S.kalshi_candle_rows()
    bars.append({**bars[0], "end_period_ts": bars[0]["end_period_ts"] + 120})  # a sound one
    bars[0]["price"] = {**bars[0]["price"], "high": 10, "low": 60}
    bars[1]["period_interval"] = 0
    src = S.write_kalshi_candles(tmp_path / "c.parquet", bars)
    r = import_archive("kalshi_candles", src, tmp_path / "ds")
    assert r.rows_written == {"candles": len(bars) - 2}
    assert r.skipped == {"a bar whose interval is not a positive number of seconds or whose high is below its low": 2}


def test_data_api_trades_in_a_second_file_are_written_once_by_their_transaction_and_print(tmp_path):
    import pyarrow.csv as pacsv

    root = tmp_path / "ds"
    first = S.write_polymarket_trades(tmp_path / "a.parquet")
    import_archive("polymarket_trades", first, root)
    # the same listing saved as CSV, with one trade more
    more = S.polymarket_trade_rows() + [{**S.polymarket_trade_rows()[0], "price": 0.53, "timestamp": int(T0) + 20}]
    pacsv.write_csv(pa.Table.from_pylist(more), tmp_path / "b.csv")
    r = import_archive("polymarket_trades", tmp_path / "b.csv", root)
    assert r.rows_written == {"trades": 1} and len(rows(root, "trades", ["trade_id"])) == 3


def test_a_backtest_of_a_dataset_file_with_a_damaged_page_names_the_file(tmp_path):
    import random

    import zorvane

    trades = [dict(r, trade_id=f"{r['trade_id']}-{i}", created_time=f"2023-11-07T05:{i // 60 % 60:02d}:{i % 60:02d}Z")
              for i, r in enumerate(S.kalshi_trade_rows() * 1500)]
    src = tmp_path / "k.parquet"
    pq.write_table(pa.Table.from_pylist(trades), src)
    root = tmp_path / "ds"
    import_archive("kalshi_trades", src, root, compression="snappy")
    (path,) = sorted((root / "trades").rglob("*.parquet"))
    chunk = pq.ParquetFile(path).metadata.row_group(0).column(4)  # the trade ids' pages
    data = bytearray(path.read_bytes())
    at = chunk.data_page_offset + chunk.total_compressed_size // 2
    rnd = random.Random(3)
    data[at:at + 32] = bytes(rnd.randrange(256) for _ in range(32))
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="cannot be read as Parquet") as err:
        zorvane.backtest(z.Strategy(), str(root), cash=100.0)
    assert str(path) in str(err.value)
