"""The recorded files a backtest reads without pyarrow: every column the
native reader gives matches pyarrow's reading of the same file, whatever the
writer's options; what it does not read (nulls, other codecs, encodings or
annotations) goes to pyarrow, and a backtest over it replays the same; a
damaged file never crashes it."""

import random
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _zorvane as z
import zorvane
from zorvane.backtest import reading


def _table(n=3000, seed=3, nulls=False):
    rng = np.random.default_rng(seed)
    price = np.round(rng.uniform(0.01, 0.99, n), 2)
    if nulls:
        price = pa.array([None if i % 97 == 5 else p for i, p in enumerate(price.tolist())], pa.float64())
    return pa.table({
        "seq": np.arange(n, dtype=np.int64) * 3 + 1,
        "small": rng.integers(-5, 5, n).astype(np.int32),
        "market_id": ["m" + str(i % 3) for i in range(n)],
        "kind": rng.choice(["snapshot", "delta", "trade"], n),
        "note": ["é" * (i % 4) + str(i) for i in range(n)],  # mostly distinct text: plain pages
        "price": price,
        "size": rng.uniform(0, 100, n),
        "recorded_at": 1.767e9 + np.arange(n) * 0.25,
    })


def _native_columns(path, group):
    h, rows, names, types, groups = z._parquet_meta(str(path))
    got = z._parquet_group(h, group, list(range(len(names))))
    out = {}
    for name, c in zip(names, got):
        out[name] = [c[0][i] for i in np.frombuffer(c[1], np.int32)] if isinstance(c, tuple) else np.asarray(c).tolist()
    return rows, names, groups, out


@pytest.mark.parametrize("options", [
    dict(compression="snappy"),
    dict(compression="none"),
    dict(compression="snappy", use_dictionary=False),
    dict(compression="snappy", data_page_version="2.0"),
    dict(compression="none", data_page_version="2.0", use_dictionary=False),
    # many pages a chunk, and dictionaries that fill up part way (the rest plain)
    dict(compression="snappy", data_page_size=512, dictionary_pagesize_limit=256),
    dict(compression="snappy", write_statistics=False),
], ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()))
def test_native_columns_match_pyarrow(tmp_path, options):
    path = tmp_path / "f.parquet"
    pq.write_table(_table(), path, row_group_size=1100, **options)
    pf = pq.ParquetFile(path)
    for g in range(pf.metadata.num_row_groups):
        rows, names, groups, got = _native_columns(path, g)
        assert rows == pf.metadata.num_rows and names == pf.schema_arrow.names
        ref = pf.read_row_group(g)
        for name in names:
            assert got[name] == ref.column(name).to_pylist(), name
        for i, st in enumerate(groups[g][1]):
            ps = pf.metadata.row_group(g).column(i).statistics
            if st is not None:  # numbers' statistics as pyarrow reads them
                assert ps is not None and ps.has_min_max and (ps.min, ps.max) == st
            elif names[i] in ("seq", "price", "recorded_at") and options.get("write_statistics", True):
                pytest.fail(f"no statistics read for {names[i]}")


@pytest.mark.parametrize("page_size", [1 << 20, 700], ids=["one-page", "many-pages"])
def test_dictionary_indexes_of_every_width_read_as_pyarrow_reads_them(tmp_path, page_size):
    # a column of 2**b distinct values packs its indexes b bits wide: every width to 17, runs of
    # packed groups long and short, and page ends anywhere in a group
    rng = np.random.default_rng(11)
    n = 5003
    cols = {f"w{b}": rng.integers(0, 1 << b, n).astype(np.int64) * 7 - 3 for b in range(1, 18)}
    cols["runs"] = np.repeat(np.arange(n // 40 + 1), 40)[:n].astype(np.float64)  # repeated runs among packed
    cols["text"] = np.asarray([f"t{v}" for v in rng.integers(0, 300, n)])
    path = tmp_path / "w.parquet"
    pq.write_table(pa.table(cols), path, compression="snappy", data_page_size=page_size,
                   dictionary_pagesize_limit=1 << 22)
    _, _, _, got = _native_columns(path, 0)
    ref = pq.read_table(path)
    for name in cols:
        assert got[name] == ref.column(name).to_pylist(), name


@pytest.mark.parametrize("case", ["nulls", "zstd", "float32", "timestamp", "uint", "binary"])
def test_what_the_native_reader_leaves_to_pyarrow(tmp_path, case):
    t = _table(500, nulls=case == "nulls")
    if case == "float32":
        t = t.set_column(t.schema.get_field_index("size"), "size", t.column("size").cast(pa.float32()))
    if case == "timestamp":
        t = t.append_column("when", pa.array(np.arange(500), pa.timestamp("us")))
    if case == "uint":
        t = t.append_column("count", pa.array(np.arange(500), pa.uint64()))
    if case == "binary":
        t = t.append_column("raw", pa.array([b"x"] * 500, pa.binary()))
    path = tmp_path / "f.parquet"
    pq.write_table(t, path, compression="zstd" if case == "zstd" else "snappy")
    h, _, names, types, _ = z._parquet_meta(str(path))
    if case in ("float32", "timestamp", "uint", "binary"):
        assert types[-1 if case != "float32" else names.index("size")] == -1  # read by pyarrow
        return
    col = names.index("price")
    with pytest.raises(ValueError):
        z._parquet_group(h, 0, [col])


def _recorded(root, nulls=False, options=None):
    """A small recorded day: books and prints of two markets."""
    rng = np.random.default_rng(5)
    n = 4000
    t0 = 1.767225600e9
    books = {"seq": [], "market_id": [], "kind": [], "side": [], "price": [], "size": [], "recorded_at": []}
    seq = 0
    for i in range(n):
        seq += 1
        m = "a" if i % 2 else "b"
        mid = 0.5 + 0.01 * int(rng.integers(-3, 4))
        kind = "snapshot" if i % 50 == 0 else "delta"
        levels = [("bid", round(mid - 0.01 * k, 2), float(rng.integers(0, 50))) for k in range(1, 4)]
        levels += [("ask", round(mid + 0.01 * k, 2), float(rng.integers(0, 50))) for k in range(1, 4)]
        for side, p, s in levels if kind == "snapshot" else levels[:2]:
            books["seq"].append(seq)
            books["market_id"].append(m)
            books["kind"].append(kind)
            books["side"].append(side)
            books["price"].append(p)
            books["size"].append(s if kind == "delta" or s > 0 else 1.0)
            books["recorded_at"].append(t0 + i * 0.5)
    trades = {"seq": [], "market_id": [], "aggressor": [], "price": [], "size": [], "recorded_at": []}
    for i in range(0, n, 7):
        trades["seq"].append(i * 10 + 5)
        trades["market_id"].append("a" if i % 2 else "b")
        trades["aggressor"].append("buy" if i % 3 else "sell")
        trades["price"].append(0.5)
        trades["size"].append(2.0)
        trades["recorded_at"].append(t0 + i * 0.5 + 0.1)
    if nulls:
        books["size"][77] = None
    for table, cols in (("book_updates", books), ("trades", trades)):
        d = root / table / "date=2026-01-01" / "market=polymarket%3Aab"
        d.mkdir(parents=True)
        pq.write_table(pa.table(cols), d / "part-x-1-1.parquet", row_group_size=1500, **(options or {}))
    return root


def _run(root):
    r = zorvane.backtest(zorvane.Quoter(size=1.0, max_inventory=5.0), root, seed=1, progress=False)
    out = (r.events, [(f.market_id, f.price, f.size) for f in r.fills], round(r.total_pnl(), 9), dict(r.skipped))
    r.engine.close()
    return out


@pytest.mark.parametrize("nulls,options", [
    (False, None),
    (False, dict(data_page_version="2.0", data_page_size=700)),
    (True, None),  # a row group with a null: that one read by pyarrow, the rest natively
    (False, dict(compression="gzip")),
], ids=["plain", "v2-pages", "a-null", "gzip"])
def test_a_backtest_replays_the_same_read_natively_or_by_pyarrow(tmp_path, monkeypatch, nulls, options):
    root = _recorded(tmp_path / "d", nulls, options)
    monkeypatch.setenv("ZORVANE_READ_CACHE_MB", "0")
    native = _run(root)
    monkeypatch.setattr(reading, "_native_file", lambda path, loc: None)
    assert native == _run(root)
    assert native[1]  # something traded


def test_a_first_backtest_of_a_local_dataset_imports_no_pyarrow(tmp_path):
    root = _recorded(tmp_path / "d")
    code = ("import sys, zorvane\n"
            f"r = zorvane.backtest(zorvane.Quoter(size=1.0, max_inventory=5.0), {str(root)!r}, progress=False)\n"
            "r.engine.close()\n"
            "print(r.events, sorted(m for m in sys.modules if m.startswith('pyarrow')))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    assert int(out[0]) > 0 and out[1:] == ["[]"]


@pytest.mark.parametrize("seed", range(4))
def test_a_damaged_file_is_refused_not_crashed_on(tmp_path, seed):
    path = tmp_path / "f.parquet"
    pq.write_table(_table(800), path, row_group_size=300, data_page_size=400)
    good = path.read_bytes()
    rng = random.Random(seed)
    for k in range(60):
        data = bytearray(good)
        if k % 3 == 0:
            data = data[: rng.randrange(len(data))]  # cut short
        else:
            for _ in range(rng.randrange(1, 8)):  # bytes changed anywhere, the footer included
                i = rng.randrange(len(data)) if k % 2 else len(data) - rng.randrange(1, 400)
                data[i] = rng.randrange(256)
        bad = tmp_path / f"bad{k}.parquet"
        bad.write_bytes(bytes(data))
        try:
            h, _, names, _, groups = z._parquet_meta(str(bad))
            for g in range(len(groups)):
                z._parquet_group(h, g, list(range(len(names))))
        except ValueError:
            pass  # refused: pyarrow reads it, or says what is wrong


def test_a_damaged_recorded_file_is_named_by_the_backtest(tmp_path):
    root = _recorded(tmp_path / "d")
    f = next((root / "book_updates").rglob("*.parquet"))
    data = f.read_bytes()
    f.write_bytes(data[: len(data) // 2])
    with pytest.raises(ValueError, match="cannot be read as Parquet"):
        zorvane.backtest(zorvane.Quoter(size=1.0, max_inventory=5.0), root, seed=1, progress=False)


def _screen_both(t, kind, side, price, size, considered):
    from zorvane.backtest import inputs

    cols = [np.asarray(t, np.float64), np.asarray(kind, np.int8), np.asarray(side, np.int8),
            np.asarray(price, np.float64), np.asarray(size, np.float64)]
    considered = np.asarray(considered, bool)
    py, native = inputs._Skipped(), inputs._Skipped()
    place = lambda i, row, t: f"row {row}"  # noqa: E731
    try:
        want = inputs._screen(*cols, np.arange(len(t)), place, py, considered)
    except ValueError as exc:
        want = str(exc)
    try:
        got = reading._screen_part(*cols, 0, place, native, considered)
    except ValueError as exc:
        got = str(exc)
    return want, py.counts, got, native.counts


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("rows", [
    # (time, kind, side, price, size): one of every reason to leave a row out, and rows kept
    [(1.0, 1, 0, 0.5, 3.0), (NAN, 1, 0, 0.5, 3.0), (1.0, 1, 0, 0.0, 3.0), (1.0, 1, 1, -INF, 3.0),
     (1.0, 1, 1, 0.5, -1.0), (1.0, 1, 0, 0.5, NAN), (1.0, 2, 0, NAN, 1.0), (1.0, 2, 1, 0.5, -2.0),
     (1.0, 2, -1, 0.5, INF), (1.0, 2, 0, 0.5, 0.0), (1.0, 2, 0, 0.5, NAN), (1.0, 0, -1, NAN, NAN),
     (INF, 2, 0, 0.5, 1.0), (1.0, 0, 0, 0.5, 0.0)],
    [(1.0, 1, 0, 0.5, 3.0)] * 3,
    # refused: a time in milliseconds, a kind not known, a book level without a side
    [(1.0, 1, 0, 0.5, 3.0), (1.7e12, 1, 0, 0.5, 3.0)],
    [(1.0, -1, 0, 0.5, 3.0)],
    [(1.0, 1, -1, 0.5, 3.0)],
], ids=["every-reason", "clean", "milliseconds", "no-kind", "no-side"])
@pytest.mark.parametrize("considered", ["all", "some"])
def test_the_native_screen_keeps_and_counts_as_the_python_one(rows, considered):
    cols = list(zip(*rows))
    mask = [True] * len(rows) if considered == "all" else [i % 2 == 0 for i in range(len(rows))]
    want, want_counts, got, got_counts = _screen_both(*cols, mask)
    if isinstance(want, str):
        assert got == want
    else:
        assert got.tolist() == want.tolist() and got_counts == want_counts


# --- files laid out by hand: one value of the file wrong at a time -------------------------------

def _varint(n):
    out = bytearray()
    while True:
        if n < 0x80:
            out.append(n)
            return bytes(out)
        out.append(n & 0x7F | 0x80)
        n >>= 7


def _zigzag(n):
    return _varint((n << 1) ^ (n >> 63))


def _thrift(fields):
    """A Thrift compact struct from (id, type, value): 5 i32, 6 i64, 8 binary, 9 list
    (element type, items), 12 struct."""
    out, last = bytearray(), 0
    for fid, kind, value in fields:
        out += bytes([(fid - last) << 4 | kind]) if 0 < fid - last <= 15 else bytes([kind]) + _zigzag(fid)
        last = fid
        if kind in (5, 6):
            out += _zigzag(value)
        elif kind == 8:
            out += _varint(len(value)) + value
        elif kind == 9:
            etype, items = value
            out += bytes([len(items) << 4 | etype]) if len(items) < 15 else bytes([0xF0 | etype]) + _varint(len(items))
            for item in items:
                out += _zigzag(item) if etype in (5, 6) else _varint(len(item)) + item if etype == 8 else _thrift(item)
        elif kind == 12:
            out += _thrift(value)
    return bytes(out + b"\0")


def _hand_file(**bad):
    """A file of one required int64 column, a dictionary page and a page of packed indexes;
    `bad` sets one value of it (see the keys below)."""
    dict_vals, idx, width = [10, 20, 30], [0, 1, 2, 1, 0, 2, 2, 1, 0, 1], 2
    idx = bad.get("idx", idx)
    codec = bad.get("codec", 0)
    rows = len(idx)
    packed = 0
    for i, v in enumerate(idx):
        packed |= v << (i * width)
    groups = (len(idx) + 7) // 8
    idx_body = bytes([bad.get("width", width)]) + _varint(groups << 1 | 1) + packed.to_bytes(groups * width, "little")

    def page(kind, body, values, encoding):
        comp = pa.compress(body, "snappy", asbytes=True) if codec else body
        comp = bad.get(kind + "_body", comp)
        sub = [(1, 5, bad.get(kind + "_values", values)), (2, 5, encoding)]
        if kind == "data":
            sub += [(3, 5, 3), (4, 5, 3)]
        head = _thrift([(1, 5, 0 if kind == "data" else 2), (2, 5, bad.get(kind + "_uncompressed", len(body))),
                        (3, 5, bad.get(kind + "_compressed", len(comp))), (5 if kind == "data" else 7, 12, sub)])
        return head + comp

    dict_page = page("dict", b"".join(v.to_bytes(8, "little", signed=True) for v in dict_vals), len(dict_vals), 0)
    data_page = page("data", idx_body, rows, 8)
    chunk = dict_page + data_page
    meta = [(1, 5, 2), (2, 9, (5, [0, 8])), (3, 9, (8, [b"x"])), (4, 5, codec),
            (5, 6, bad.get("chunk_values", rows)), (6, 6, len(chunk)), (7, 6, bad.get("chunk_bytes", len(chunk))),
            (9, 6, bad.get("data_at", 4 + len(dict_page))), (11, 6, bad.get("dict_at", 4))]
    group_rows = bad.get("group_rows", [rows])
    footer = _thrift([
        (1, 5, 1),
        (2, 9, (12, [[(4, 8, b"schema"), (5, 5, 1)], [(1, 5, 2), (3, 5, 0), (4, 8, b"x")]])),
        (3, 6, bad.get("file_rows", sum(group_rows))),
        (4, 9, (12, [[(1, 9, (12, [[(2, 6, 4), (3, 12, meta)]])), (2, 6, len(chunk)), (3, 6, r)]
                     for r in group_rows])),
    ])
    return (b"PAR1" + chunk + footer + bad.get("footer_len", len(footer)).to_bytes(4, "little") + b"PAR1",
            [dict_vals[i] if i < len(dict_vals) else None for i in idx])


@pytest.mark.parametrize("codec", [0, 1], ids=["plain", "snappy"])
def test_the_hand_laid_file_reads_as_pyarrow_reads_it(tmp_path, codec):
    data, want = _hand_file(codec=codec)
    path = tmp_path / "f.parquet"
    path.write_bytes(data)
    assert pq.read_table(path).column("x").to_pylist() == want
    h, rows, names, _, groups = z._parquet_meta(str(path))
    assert (rows, names) == (len(want), ["x"]) and np.asarray(z._parquet_group(h, 0, [0])[0]).tolist() == want


BIG = 1 << 30


@pytest.mark.parametrize("bad,where", [
    (dict(footer_len=10**6), "footer"),  # the footer longer than the file
    (dict(footer_len=0), "footer"),
    (dict(file_rows=-10, group_rows=[-10]), "footer"),  # negative counts
    (dict(data_values=-1), "page"),
    (dict(dict_values=-3), "page"),
    # rows adding up past 2**63 (wrapping round to the file's own count)
    (dict(group_rows=[1 << 62] * 3 + [(1 << 62) + 10], file_rows=10), "footer"),
    # a row group's count far beyond what its column's bytes hold: refused before the column is sized
    # from it (8 GB here)
    (dict(group_rows=[BIG], chunk_values=BIG, data_values=BIG, idx=[0] * 8), "more rows than"),
    (dict(chunk_values=11), "page"),  # pages' counts against the rows
    (dict(data_values=11), "page"),
    (dict(data_values=9), "page"),
    (dict(width=33), "page"),  # bit widths
    (dict(width=255), "page"),
    (dict(idx=[0, 1, 2, 3, 0, 1, 2, 1, 0, 1]), "page"),  # an index past the dictionary
    # the same deep in a long packed run: among the groups read whole, and in the run's last ones
    (dict(idx=[0, 1, 2] * 3 + [3] + [2, 1, 0] * 30), "page"),
    (dict(idx=[0, 1, 2] * 30 + [3] + [0] * 9), "page"),
    (dict(data_at=10**6, dict_at=10**6 - 10), "page"),  # the chunk outside the file
    (dict(chunk_bytes=10**6), "page"),
    (dict(data_compressed=10**6), "page"),  # a page longer than its chunk
    (dict(codec=1, data_uncompressed=5), "page"),  # Snappy's length against the page header's
    (dict(codec=1, data_body=_varint(1 << 30) + b"\x00a", data_uncompressed=1 << 30), "page"),  # 1 GB from 3 bytes
    (dict(codec=1, data_body=_varint(5) + b"\x00a\x05\x09"), "page"),  # a copy from before the start
    (dict(codec=1, data_body=_varint(5) + b"\x10abc"), "page"),  # a literal longer than what is left
    (dict(codec=1, data_body=b"\xff\xff\xff\xff\xff\xff"), "page"),  # a length that is no number
], ids=lambda b: ",".join(f"{k}={v if not isinstance(v, bytes | list) else len(v)}" for k, v in b.items())
   if isinstance(b, dict) else None)
def test_a_hand_laid_file_wrong_in_one_value_is_refused(tmp_path, bad, where):
    data, _ = _hand_file(**bad)
    path = tmp_path / "f.parquet"
    path.write_bytes(data)
    if where == "footer":
        with pytest.raises(ValueError):
            z._parquet_meta(str(path))
        return
    h, _, names, _, _ = z._parquet_meta(str(path))
    with pytest.raises(ValueError, match=None if where == "page" else where):
        z._parquet_group(h, 0, list(range(len(names))))


def _handle(tmp_path):
    path = tmp_path / "f.parquet"
    pq.write_table(_table(n=50), path)
    return z._parquet_meta(str(path))[0]


@pytest.mark.parametrize("keep", [
    lambda n: np.zeros(n, bool),
    lambda n: np.ones(n, bool),
    lambda n: np.arange(n) % 3 == 1,
    lambda n: (np.arange(n) > 0) & (np.arange(n) < n - 2),  # the first row and the last two left out
    lambda n: np.random.default_rng(1).random(n) > 0.03,  # runs kept of every length, short and long
], ids=["none", "all", "every-third", "ends-left-out", "runs"])
def test_rows_kept_natively_are_numpys(tmp_path, keep):
    h = _handle(tmp_path)
    rng = np.random.default_rng(5)
    n = 20_000  # columns past the size the file's buffers keep
    cols = [rng.uniform(-1, 1, n), rng.integers(-2**40, 2**40, n), rng.integers(-9, 9, n).astype(np.int32),
            rng.integers(-3, 3, n).astype(np.int8), rng.uniform(0, 1, n) < 0.5]
    mask = keep(n)
    for _ in range(3):  # the buffers let go serve the next call's
        got = [np.asarray(c) for c in z._parquet_keep(h, mask.view(np.uint8), cols)]
        for want, c in zip(cols, got):
            assert c.dtype == want.dtype and np.array_equal(c, want[mask])
        del got


@pytest.mark.parametrize("handle,keep,cols,error", [
    (None, np.ones(3, np.uint8), [np.zeros(3)], TypeError),  # not a file's handle
    ("h", np.ones(3, np.uint8), [np.zeros(4)], ValueError),  # a column of another length
    ("h", np.ones(3, np.uint8), [np.zeros((3, 1))], TypeError),  # not 1-D
    ("h", np.ones(3, np.int32), [np.zeros(3)], TypeError),  # keep not a byte a row
    ("h", np.ones(3, np.uint8), [np.zeros(3, np.complex128)], TypeError),  # items of 16 bytes
    ("h", np.ones(3, np.uint8), [[1.0, 2.0, 3.0]], TypeError),  # not a buffer
], ids=["handle", "length", "2-d", "keep-width", "width", "list"])
def test_rows_kept_natively_refuse_what_they_cannot_read(tmp_path, handle, keep, cols, error):
    h = _handle(tmp_path) if handle == "h" else handle
    with pytest.raises(error):
        z._parquet_keep(h, keep, cols)


@pytest.mark.parametrize("lut", [
    np.asarray([-1, 0, 1], np.int8), np.asarray([5, 6, 7], np.int32), np.asarray([0.5, 1.5, 2.5]),
    np.asarray([9, 8, 7], np.uint16),
], ids=["int8", "int32", "float64", "uint16"])
def test_codes_looked_up_natively_are_numpys(tmp_path, lut):
    h = _handle(tmp_path)
    codes = np.random.default_rng(2).integers(0, 3, 20_000).astype(np.int32)
    for _ in range(2):  # the buffers let go serve the next call's
        got = np.asarray(z._parquet_lut(h, codes, lut))
        assert got.dtype == lut.dtype and np.array_equal(got, lut[codes])
        del got
    assert np.asarray(z._parquet_lut(h, codes[:0], lut)).tolist() == []


@pytest.mark.parametrize("handle,codes,lut,error", [
    (None, np.zeros(3, np.int32), np.zeros(2, np.int8), TypeError),  # not a file's handle
    ("h", np.asarray([0, 2, 1], np.int32), np.zeros(2, np.int8), ValueError),  # a code past the table
    ("h", np.asarray([0, -1], np.int32), np.zeros(2, np.int8), ValueError),  # a negative code
    ("h", np.zeros(2, np.int32), np.zeros(0, np.int8), ValueError),  # an empty table
    ("h", np.zeros(3, np.int64), np.zeros(2, np.int8), TypeError),  # codes not int32
    ("h", np.zeros((3, 1), np.int32), np.zeros(2, np.int8), TypeError),  # not 1-D
    ("h", np.zeros(3, np.int32), np.zeros(2, np.complex128), TypeError),  # items of 16 bytes
], ids=["handle", "past", "negative", "empty", "int64", "2-d", "width"])
def test_codes_looked_up_natively_refuse_what_they_cannot_read(tmp_path, handle, codes, lut, error):
    h = _handle(tmp_path) if handle == "h" else handle
    with pytest.raises(error):
        z._parquet_lut(h, codes, lut)


def test_a_backtest_with_rows_left_out_replays_the_same_read_natively_or_by_pyarrow(tmp_path, monkeypatch):
    root = _recorded(tmp_path / "d")
    (path,) = (root / "book_updates").rglob("*.parquet")
    t = pq.read_table(path)
    price = t.column("price").to_numpy().copy()
    price[::37] = 0.0  # levels priced at 0: left out, in every row group
    pq.write_table(t.set_column(t.schema.get_field_index("price"), "price", pa.array(price)), path,
                   row_group_size=1500)
    monkeypatch.setenv("ZORVANE_READ_CACHE_MB", "0")
    native = _run(root)
    assert native[3]  # rows left out, and counted
    monkeypatch.setattr(reading, "_native_file", lambda path, loc: None)
    assert native == _run(root)


def test_a_backtest_reads_each_footer_once(tmp_path, monkeypatch):
    root = _recorded(tmp_path / "d")
    read = []
    real = z._parquet_meta
    monkeypatch.setattr(z, "_parquet_meta", lambda path: read.append(path) or real(path))
    _run(root)
    assert len(read) == 2 and len(set(read)) == 2  # the book file (its grade looked at first) and the trade file
