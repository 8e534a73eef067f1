"""Reading an archive file a batch at a time, checking its columns, and
writing what a format makes of each batch into the dataset, resumably."""

from __future__ import annotations

import hashlib
import importlib
import logging
import math
import os
import sys
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from ..layout import CANDLE_COLUMNS, RECORDED_COLUMNS, ParquetWriter, _arrow_type, _numpy_of
from ..layout import _pyarrow as _pyarrow_only


_PA: Any = None


def _pyarrow() -> Any:
    """pyarrow with its compute functions loaded (``pa.compute`` is not there until imported)."""
    global _PA
    if _PA is None:
        pa = _pyarrow_only()
        importlib.import_module("pyarrow.compute")

        _PA = pa
    return _PA


#: The tables an archive writes, and their columns.
_TABLE_COLUMNS: dict[str, dict[str, str]] = {**RECORDED_COLUMNS, "candles": CANDLE_COLUMNS}

_log = logging.getLogger("zorvane.data.archives")

#: Rows read from a file at a time: what is held in memory at once (with the
#: rows a batch becomes: a book's levels are a row each), whatever the file's size.
BATCH_ROWS = 65_536
#: Rows made before they are committed to the dataset (each commit makes one
#: file per table, market and day; about 35 MB of book rows held).
COMMIT_ROWS = 500_000

_PARQUET = (".parquet", ".pq")
_CSV = (".csv", ".csv.gz", ".csv.bz2", ".csv.zst", ".tsv")


#: Columns of the formats that hold ids (tokens, markets, trades, hashes,
#: wallets): a CSV file's are read as text whatever they look like.
ID_COLUMNS = ("trade_id", "ticker", "market_ticker", "market_id", "market", "asset", "asset_id", "token_id",
              "condition_id", "conditionId", "transactionHash", "transaction_hash", "maker_asset_id",
              "taker_asset_id", "makerAssetId", "takerAssetId", "maker", "taker", "proxyWallet", "log_index",
              "logIndex")


class ArchiveError(ValueError):
    """A file of an archive that cannot be imported as its format says: the
    message names the file and, for a column, the column."""


# -- files ----------------------------------------------------------------------
@dataclass
class ArchiveFile:
    """One file of an archive: where it is (``name`` as messages show it),
    its file system (None: the local disk), and its size."""

    name: str
    path: str
    filesystem: Any
    size: int

    def open(self) -> Any:
        if self.filesystem is None:
            return open(self.path, "rb")  # noqa: SIM115 - closed by the reader
        return self.filesystem.open_input_file(self.path)


def _is_data_file(name: str) -> bool:
    low = name.lower()
    base = low.rsplit("/", 1)[-1]
    return not base.startswith((".", "_")) and low.endswith(_PARQUET + _CSV)


def list_files(paths: Any) -> list[ArchiveFile]:
    """The archive files of ``paths``: a file or a directory (its Parquet and
    CSV files, in name order, recursively), local or a URL (``s3://``,
    ``gs://``: read through :mod:`zorvane.storage`), or a list of such."""
    from ...storage import is_url, locate, redact

    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    if not isinstance(paths, Sequence) or not paths:
        raise TypeError("paths must be a file, a directory or a URL, or a non-empty list of them")
    out: list[ArchiveFile] = []
    for p in paths:
        if not isinstance(p, (str, os.PathLike)):
            raise TypeError(f"paths: an archive is a path or a URL, not {type(p).__name__}")
        text = os.fspath(p)
        if not is_url(text) or text.lower().startswith("file://"):
            local = locate(text).path
            if os.path.isdir(local):
                on_disk: list[str] = []
                for dirpath, dirnames, filenames in os.walk(local):
                    dirnames[:] = sorted(d for d in dirnames if not d.startswith((".", "_")))
                    on_disk += [os.path.join(dirpath, n) for n in filenames if _is_data_file(n)]
                if not on_disk:
                    raise FileNotFoundError(f"{text}: no Parquet or CSV file in it")
                out += [ArchiveFile(f, f, None, os.path.getsize(f)) for f in sorted(on_disk)]
            elif os.path.isfile(local):
                out.append(ArchiveFile(text, local, None, os.path.getsize(local)))
            else:
                raise FileNotFoundError(f"{text}: no such file or directory")
            continue
        pafs = importlib.import_module("pyarrow.fs")

        loc = locate(text)
        fs = loc.filesystem
        try:
            info = fs.get_file_info(loc.path)
            if info.type == pafs.FileType.File:
                out.append(ArchiveFile(loc.url, loc.path, fs, int(info.size or 0)))
                continue
            infos = fs.get_file_info(pafs.FileSelector(loc.path, recursive=True, allow_not_found=True))
        except OSError as exc:
            raise OSError(f"cannot list {loc.url}: {redact(str(exc))}") from None
        found = sorted((i for i in infos if i.type == pafs.FileType.File and _is_data_file(i.path)),
                       key=lambda i: i.path)
        if not found:
            raise FileNotFoundError(f"{loc.url}: no Parquet or CSV file under it")
        head = loc.url.split("?", 1)[0].rstrip("/")
        for i in found:
            rel = i.path[len(loc.path):].lstrip("/") if i.path.startswith(loc.path) else i.path
            out.append(ArchiveFile(f"{head}/{rel}", i.path, fs, int(i.size or 0)))
    return out


class Reader:
    """A file's batches of rows (Arrow record batches, ``batch_rows`` at a
    time), whatever its size: Parquet by row group slices, CSV streamed."""

    def __init__(self, file: ArchiveFile, batch_rows: int = BATCH_ROWS, columns: Sequence[str] | None = None):
        self.file = file
        self.batch_rows = batch_rows
        #: The file's row (from 0) the batch being read begins at: errors name rows of the file.
        self.first_row = 0
        self._handle = file.open()
        low = file.name.lower().split("?", 1)[0]
        self.kind = "csv" if low.endswith(_CSV) else "parquet"
        pa = _pyarrow()
        try:
            if self.kind == "parquet":
                self._pq = pa.parquet.ParquetFile(self._handle)
                self.schema = self._pq.schema_arrow
                self.rows = self._pq.metadata.num_rows
            else:
                pacsv = importlib.import_module("pyarrow.csv")

                compression = "gzip" if low.endswith(".gz") else "bz2" if low.endswith(".bz2") else \
                    "zstd" if low.endswith(".zst") else None
                stream = pa.CompressedInputStream(self._handle, compression) if compression else self._handle
                parse = pacsv.ParseOptions(delimiter="\t" if low.endswith(".tsv") else ",")
                # Text columns stay text: the formats read them (ids, lists written as "a,b,c").
                # Ids stay text: a token id of 77 digits is no number (read as one, it is a float
                # that lost its digits), nor is a ticker or a hash that happens to be all digits.
                self._csv = pacsv.open_csv(stream, read_options=pacsv.ReadOptions(block_size=8 << 20),
                                           parse_options=parse,
                                           convert_options=pacsv.ConvertOptions(
                                               strings_can_be_null=True,
                                               column_types={c: pa.string() for c in ID_COLUMNS}))
                self.schema = self._csv.schema
                self.rows = None
        except (OSError, pa.ArrowException) as exc:
            self.close()
            raise ArchiveError(f"{file.name}: cannot be read as {self.kind.upper()} ({exc})") from None
        self.columns = [c for c in (columns or self.schema.names) if c in self.schema.names]

    def use(self, columns: Sequence[str], dictionary: Sequence[str] = ()) -> None:
        """Reads ``columns`` only, the text columns in ``dictionary`` as
        dictionaries (values that repeat row after row: the Parquet file's
        own dictionary kept, not a text per row)."""
        self.columns = [c for c in columns if c in self.schema.names]
        wanted = [c for c in dictionary if c in self.columns]
        if self.kind == "parquet" and wanted:
            pa = _pyarrow()
            try:
                self._handle.seek(0)
                self._pq = pa.parquet.ParquetFile(self._handle, read_dictionary=wanted)
            except (OSError, pa.ArrowException) as exc:
                raise ArchiveError(f"{self.file.name}: cannot be read as PARQUET ({exc})") from None

    def plan(self) -> list[list[tuple[int, int, int]]]:
        """The Parquet file's batches as pieces (row group, first row, rows),
        from its row groups' sizes alone: a row group cut into pieces of
        ``batch_rows``, small ones (and a row group's last piece) joined up to
        ``batch_rows``. A batch's number names the same rows in every run, so
        a resume point counts batches, and batches before it are not read."""
        out: list[list[tuple[int, int, int]]] = []
        held: list[tuple[int, int, int]] = []
        rows = 0
        meta = self._pq.metadata
        for rg in range(meta.num_row_groups):
            n = meta.row_group(rg).num_rows
            for start in range(0, n, self.batch_rows):
                k = min(self.batch_rows, n - start)
                if held and rows + k > self.batch_rows:
                    out.append(held)
                    held, rows = [], 0
                held.append((rg, start, k))
                rows += k
        if held:
            out.append(held)
        return out

    def _parquet_batches(self, first: int) -> Iterator[Any]:
        # Whole row groups read together, a large one's pieces through a
        # reader of its own: one reader over the whole file keeps what it
        # decoded of every row group it passed until the end (memory grows
        # with the file). A batch of several parts is a table of their chunks
        # as read (the formats take each column as it is; joining them would
        # copy every column, read or not).
        pa = _pyarrow()
        meta = self._pq.metadata
        rg_now: int = -1
        rows_of: Iterator[Any] = iter(())
        carry: Any = None

        def piece(rg: int, start: int, k: int) -> list[Any]:
            nonlocal rg_now, rows_of, carry
            if rg != rg_now:
                rg_now, carry = rg, None
                rows_of = iter(self._pq.iter_batches(batch_size=self.batch_rows, row_groups=[rg],
                                                     columns=self.columns, use_threads=False))
                skip = start  # a resume inside a row group: its earlier pieces read and dropped
                while skip:
                    b: Any = next(rows_of)
                    if b.num_rows > skip:
                        carry = b.slice(skip)
                        break
                    skip -= b.num_rows
            parts: list[Any] = []
            got = 0
            while got < k:
                b = carry if carry is not None else next(rows_of)
                carry = None
                if got + b.num_rows > k:
                    b, carry = b.slice(0, k - got), b.slice(k - got)
                parts.append(b)
                got += b.num_rows
            return parts

        plan = self.plan()
        self.first_row = sum(k for pieces in plan[:first] for _, _, k in pieces)
        for pieces in plan[first:]:
            tables: list[Any] = []
            whole: list[int] = []
            for rg, start, k in pieces:
                if start == 0 and k == meta.row_group(rg).num_rows:
                    whole.append(rg)
                    continue
                if whole:
                    tables.append(self._pq.read_row_groups(whole, columns=self.columns, use_threads=False))
                    whole = []
                tables.append(pa.Table.from_batches(piece(rg, start, k)))
            if whole:
                tables.append(self._pq.read_row_groups(whole, columns=self.columns, use_threads=False))
            yield tables[0] if len(tables) == 1 else pa.concat_tables(tables)
            self.first_row += sum(k for _, _, k in pieces)

    def batches(self, first: int = 0) -> Iterator[Any]:
        """The file's batches from the ``first`` (those before it are not
        read from a Parquet file; a CSV file is read through them)."""
        pa = _pyarrow()
        try:
            if self.kind == "parquet":
                yield from self._parquet_batches(first)
            else:
                i = 0
                self.first_row = 0
                for b in self._csv:
                    # CSV blocks vary in rows: cut to batch_rows so a resume point counts the same batches.
                    for start in range(0, b.num_rows, self.batch_rows):
                        piece = b.slice(start, self.batch_rows)
                        if i >= first:
                            yield piece.select(self.columns)
                        self.first_row += piece.num_rows
                        i += 1
        except (pa.ArrowException, OSError) as exc:
            # A damaged page (a compressed block that does not inflate) is the file's fault: named with it.
            raise ArchiveError(f"{self.file.name}: cannot be read ({exc})") from None

    def close(self) -> None:
        h = getattr(self, "_handle", None)
        if h is not None:
            h.close()

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


# -- columns ----------------------------------------------------------------------
#: What a column may hold: "time" (a timestamp, unix seconds or milliseconds as
#: a number, ISO 8601 text), "number" (a number, a decimal or its text),
#: "text", "levels" (a list of numbers or their text, or text "a,b,c").
KINDS = ("time", "number", "text", "levels")


def _fits(pa: Any, typ: Any, kind: str) -> bool:
    t = pa.types
    if t.is_dictionary(typ):
        typ = typ.value_type
    text = bool(t.is_string(typ) or t.is_large_string(typ) or t.is_binary(typ) or t.is_large_binary(typ) or
                t.is_fixed_size_binary(typ))
    if kind == "text":
        return text or bool(t.is_integer(typ))
    if kind == "number":
        return text or bool(t.is_integer(typ) or t.is_floating(typ) or t.is_decimal(typ) or t.is_null(typ))
    if kind == "time":
        return text or bool(t.is_integer(typ) or t.is_floating(typ) or t.is_timestamp(typ) or t.is_date(typ) or
                            t.is_null(typ))
    if kind == "levels":
        if t.is_list(typ) or t.is_large_list(typ) or t.is_fixed_size_list(typ):
            return _fits(pa, typ.value_type, "number")
        return text or bool(t.is_null(typ))
    raise AssertionError(kind)


def pick(schema: Any, file: str, fmt: str, names: Sequence[str], kind: str, required: bool = True) -> str | None:
    """The first of ``names`` the file has, checked to hold ``kind``; None
    when it has none and the column is not ``required``."""
    pa = _pyarrow()
    for n in names:
        if n in schema.names:
            if schema.names.count(n) > 1:
                raise ArchiveError(f"{file}: column {n!r} is there {schema.names.count(n)} times: the {fmt} format "
                                   "cannot tell which to read")
            typ = schema.field(n).type
            if not _fits(pa, typ, kind):
                raise ArchiveError(f"{file}: column {n!r} is {typ}, which does not hold a {kind} "
                                   f"(the {fmt} format reads it as one)")
            return n
    if required:
        alts = f" (or {', '.join(repr(n) for n in names[1:])})" if len(names) > 1 else ""
        raise ArchiveError(f"{file}: column {names[0]!r}{alts} is missing: the {fmt} format needs it "
                           f"(the file has {', '.join(schema.names) or 'no columns'})")
    return None


# -- values -------------------------------------------------------------------------
def _plain(arr: Any) -> Any:
    pa = _pyarrow()
    if isinstance(arr, pa.ChunkedArray):
        arr = arr.combine_chunks()
    if pa.types.is_dictionary(arr.type):
        arr = arr.dictionary_decode()
    return arr


def text(arr: Any) -> Any:
    """A column as UTF-8 text (binary ids decoded, numbers written out)."""
    pa = _pyarrow()
    arr = _plain(arr)
    if pa.types.is_string(arr.type):
        return arr
    if pa.types.is_fixed_size_binary(arr.type):
        arr = arr.cast(pa.binary())
    return arr.cast(pa.string())


def numpy_of(arr: Any) -> Any:
    """A numeric Arrow array (or one-chunk column) as a numpy array: a view of
    its values when none is null."""
    pa = _pyarrow()
    if isinstance(arr, pa.ChunkedArray):
        arr = arr.chunk(0) if arr.num_chunks == 1 else arr.combine_chunks()
    return _numpy_of(pa, arr)


def _decimal_numbers(arr: Any, into: Any = None) -> Any:
    """A decimal column of at most 18 digits as float64 (NaN where null),
    read from its buffer: the low 64 bits of each 128-bit value are the whole
    value at that precision (the cast goes value by value, several times
    slower)."""
    import numpy as np

    pa = _pyarrow()
    width = 2 if pa.types.is_decimal128(arr.type) else 4
    raw = np.frombuffer(arr.buffers()[1], dtype=np.int64)
    low = raw[arr.offset * width:(arr.offset + len(arr)) * width:width]
    out = np.divide(low, float(10 ** arr.type.scale), out=into)
    if arr.null_count:
        out[np.asarray(arr.is_null())] = np.nan
    return out


def _into_floats(arr: Any, one: Any) -> Any:
    """A chunked column as one float64 array, each chunk's values written by
    ``one(chunk, into)`` straight into its place (no array per chunk to join)."""
    import numpy as np

    out = np.empty(len(arr), dtype=np.float64)
    at = 0
    for c in arr.chunks:
        one(c, out[at:at + len(c)])
        at += len(c)
    return out


def _seconds_of_timestamps(arr: Any, into: Any = None) -> Any:
    """A timestamp array as float64 unix seconds (NaN where null), from its
    stored integers (a cast of a zoned timestamp loads the time zone database)."""
    import numpy as np

    scale = {"s": 1.0, "ms": 1e3, "us": 1e6, "ns": 1e9}[arr.type.unit]
    ints = np.frombuffer(arr.buffers()[1], dtype=np.int64)[arr.offset:arr.offset + len(arr)] if len(arr) else \
        np.zeros(0, dtype=np.int64)
    out = np.divide(ints, scale, out=into, dtype=np.float64)
    if arr.null_count:
        out[np.asarray(arr.is_null())] = np.nan
    return out


def codes(arr: Any) -> tuple[Any, Any]:
    """A text column as (codes, values): an int32 code per row into the
    values (a string array); a null is the code of "" (added when missing)."""
    import numpy as np

    pa = _pyarrow()
    if isinstance(arr, pa.ChunkedArray):
        arr = arr.unify_dictionaries().combine_chunks() if pa.types.is_dictionary(arr.type) else \
            arr.combine_chunks()
    if not pa.types.is_dictionary(arr.type):
        arr = text(arr).dictionary_encode()
    values = text(arr.dictionary)
    idx = arr.indices
    if arr.null_count:
        values = pa.concat_arrays([values, pa.array([""], pa.string())])
        idx = pa.compute.fill_null(idx, len(values) - 1)
    return numpy_of(idx).astype(np.int32, copy=False), values


def coded(idx: Any, values: Any) -> Any:
    """The text column of ``codes`` into ``values`` (kept a dictionary until written)."""
    import numpy as np

    pa = _pyarrow()
    return pa.DictionaryArray.from_arrays(pa.array(np.asarray(idx, dtype=np.int32)), values, safe=False)


def numbers(arr: Any, file: str, column: str) -> Any:
    """A column as float64 (NaN where null); text that is not a number raises ArchiveError."""
    import numpy as np

    pa = _pyarrow()
    if isinstance(arr, pa.ChunkedArray) and arr.num_chunks != 1 and (
            pa.types.is_decimal(arr.type) or pa.types.is_floating(arr.type)):
        # Chunk by chunk: joining the chunks first would copy the column once more.
        if (pa.types.is_decimal128(arr.type) or pa.types.is_decimal256(arr.type)) and arr.type.precision <= 18:
            return _into_floats(arr, _decimal_numbers)
        return _into_floats(arr, lambda c, into: np.copyto(into, numbers(c, file, column)))
    arr = _plain(arr)
    if (pa.types.is_decimal128(arr.type) or pa.types.is_decimal256(arr.type)) and arr.type.precision <= 18 \
            and len(arr):
        return _decimal_numbers(arr)
    try:
        if not pa.types.is_floating(arr.type) or arr.type != pa.float64():
            if pa.types.is_string(arr.type) or pa.types.is_large_string(arr.type):
                arr = pa.compute.if_else(pa.compute.equal(pa.compute.utf8_trim_whitespace(arr), ""), None, arr)
            arr = arr.cast(pa.float64())
    except pa.ArrowException as exc:
        raise ArchiveError(f"{file}: column {column!r} holds a value that is not a number ({exc})") from None
    return numpy_of(arr).astype(np.float64, copy=False)


def seconds(arr: Any, file: str, column: str, unit: str | None = None) -> Any:
    """A time column as float64 unix seconds (NaN where null). Numbers are
    taken in ``unit`` ("s", "ms", "us", "ns"), or by their size when None
    (above 1e11: milliseconds, 1e14: microseconds, 1e17: nanoseconds)."""
    import numpy as np

    pa = _pyarrow()
    t = pa.types
    if isinstance(arr, pa.ChunkedArray) and arr.num_chunks > 1 and t.is_timestamp(arr.type):
        return _into_floats(arr, _seconds_of_timestamps)
    arr = _plain(arr)
    try:
        if t.is_string(arr.type) or t.is_large_string(arr.type):
            text_arr = arr
            try:
                arr = text_arr.cast(pa.float64())
            except pa.ArrowException:
                arr = text_arr.cast(pa.timestamp("us", tz="UTC"))
        if t.is_date(arr.type):
            arr = arr.cast(pa.timestamp("s"))
        if t.is_timestamp(arr.type):
            return _seconds_of_timestamps(arr)
        v = numpy_of(arr.cast(pa.float64())).astype(np.float64, copy=False)
    except pa.ArrowException as exc:
        raise ArchiveError(f"{file}: column {column!r} holds a value that is not a time ({exc})") from None
    if unit is None:
        finite = v[np.isfinite(v)]
        big = float(np.abs(finite).max()) if finite.size else 0.0
        unit = "ns" if big > 1e17 else "us" if big > 1e14 else "ms" if big > 1e11 else "s"
    return v / {"s": 1.0, "ms": 1e3, "us": 1e6, "ns": 1e9}[unit]


# -- rows into tables -----------------------------------------------------------------
def table(name: str, columns: Mapping[str, Any]) -> Any:
    """The dataset table ``name``'s columns but ``id`` from ``columns`` (arrays
    or scalars repeated), typed as the dataset types them."""
    import numpy as np

    pa = _pyarrow()
    spec = _TABLE_COLUMNS[name]
    n = max((len(v) for v in columns.values() if not isinstance(v, (str, float, int))), default=0)
    arrays = []
    names = [c for c in spec if c != "id"]
    for c in names:
        v = columns[c]
        typ = _arrow_type(pa, spec[c])
        if isinstance(v, str) and typ == pa.string():
            # One text for every row: a dictionary of one value (written as plain text all the same).
            arrays.append(pa.DictionaryArray.from_arrays(pa.array(np.zeros(n, dtype=np.int32)), pa.array([v], typ),
                                                         safe=False))
        elif isinstance(v, (str, float, int)):
            arrays.append(pa.array(np.full(n, v, dtype=np.float64 if typ == pa.float64() else np.int64), typ)
                          if typ != pa.string() else pa.array([str(v)] * n, typ))
        elif isinstance(v, (pa.Array, pa.ChunkedArray)):
            if typ == pa.string() and pa.types.is_dictionary(v.type) and v.type.value_type == pa.string():
                arrays.append(v)  # repeated texts stay codes into their values until written
            else:
                arrays.append(v if v.type == typ else v.cast(typ))
        else:
            arrays.append(pa.array(v, typ))
    return pa.Table.from_arrays(arrays, names=names)


@dataclass
class Made:
    """What a format made of a batch: tables by dataset table (columns but
    ``id``; ``seq`` counted from 0 within the batch), the messages the batch
    held, and rows left out by reason."""

    tables: dict[str, Any] = field(default_factory=dict)
    messages: int = 0
    skipped: dict[str, int] = field(default_factory=dict)

    def skip(self, reason: str, n: int = 1) -> None:
        if n:
            self.skipped[reason] = self.skipped.get(reason, 0) + n


@dataclass
class ImportResult:
    """What an import did: per file its rows read and the rows written per
    table; files already imported (skipped whole), rows left out by reason,
    and the wall time."""

    dataset: str
    format: str
    files: dict[str, dict[str, int]] = field(default_factory=dict)
    done_before: list[str] = field(default_factory=list)
    rows_read: int = 0
    rows_written: dict[str, int] = field(default_factory=dict)
    skipped: dict[str, int] = field(default_factory=dict)
    wall_secs: float = 0.0

    @property
    def rows_per_sec(self) -> float:
        return self.rows_read / self.wall_secs if self.wall_secs > 0 else math.nan


#: What every archive source's name starts with (backtests tell imported books from recorded ones by it).
SOURCE_PREFIX = "arc-"


def legacy_source_of(fmt: str, file: ArchiveFile) -> str:
    """The source earlier versions wrote an archive file as: its format, base
    name and size (two different files of one name and size collided)."""
    base = file.name.split("?", 1)[0].rstrip("/").rsplit("/", 1)[-1]
    digest = hashlib.sha1(f"{fmt}\0{base}\0{file.size}".encode()).hexdigest()[:20]
    return f"{SOURCE_PREFIX}{fmt[:24]}-{digest}".replace("_", "-")


def content_digest(file: ArchiveFile) -> str:
    """A digest of what a file holds: all its bytes, but a Parquet file in a
    bucket by its footer (its schema, row groups, sizes, offsets and
    statistics) and size, read without fetching the file twice."""
    h = hashlib.sha256(f"{file.size}\0".encode())
    low = file.name.lower().split("?", 1)[0]
    f = file.open()
    try:
        if file.filesystem is not None and low.endswith(_PARQUET) and file.size >= 12:
            f.seek(file.size - 8)
            tail = f.read(8)
            n = int.from_bytes(tail[:4], "little")
            if tail[4:] == b"PAR1" and n + 12 <= file.size:
                f.seek(file.size - 8 - n)
                h.update(f.read(n + 8))
                return h.hexdigest()
            f.seek(0)
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            h.update(chunk)
    except (OSError, ValueError) as exc:
        raise ArchiveError(f"{file.name}: cannot be read ({exc})") from None
    finally:
        f.close()
    return h.hexdigest()


def source_of(fmt: str, file: ArchiveFile, digest: str | None = None) -> str:
    """The dataset source an archive file is written as: its format and a
    digest of its content (:func:`content_digest`): the same file imported
    again, from anywhere under any name, is the same source, and two
    different files are two sources whatever their names."""
    digest = digest or content_digest(file)
    return f"{SOURCE_PREFIX}{fmt[:24]}-c{digest[:19]}".replace("_", "-")


#: The mark binding a source written by an earlier version (named by the
#: file's name and size) to the content it was found to be (a digest's first
#: 60 bits).
_CONTENT = "content"


def _token(digest: str) -> int:
    return int(digest[:15], 16)


def _source_for(root: str, fmt: str, file: ArchiveFile) -> tuple[str, int | None]:
    """The source a file is written as, and the content mark to bind to it
    (None: none to bind). A file an earlier version began or finished under
    its name and size goes on as that source, bound to its content at first
    sight, so a different file of the same name and size is a source of its own."""
    digest = content_digest(file)
    source = source_of(fmt, file, digest)
    state_dir = os.path.join(root, "_zorvane")
    if os.path.exists(os.path.join(state_dir, f"state-{source}.json")):
        return source, None
    legacy = legacy_source_of(fmt, file)
    path = os.path.join(state_dir, f"state-{legacy}.json")
    if os.path.exists(path):
        import json

        try:
            with open(path, encoding="utf-8") as fh:
                state = json.load(fh)
        except (OSError, ValueError):
            state = {}
        marks = state.get("marks", {}) if isinstance(state, dict) else {}
        if isinstance(marks, dict) and marks.get(_CONTENT) in (None, _token(digest)):
            return legacy, _token(digest)
    return source, None


def _joined(parts: list[Any]) -> Any:
    """Tables of one dataset table made batch by batch, as one (chunks kept).
    Texts kept as codes in one batch and as texts in another are made texts."""
    pa = _pyarrow()
    if len(parts) == 1:
        return parts[0]
    first = parts[0].schema
    if any(not p.schema.equals(first) for p in parts[1:]):
        def plain(t: Any) -> Any:
            for i, f in enumerate(t.schema):
                if pa.types.is_dictionary(f.type):
                    t = t.set_column(i, f.name, t.column(i).cast(f.type.value_type))
            return t

        parts = [plain(p) for p in parts]
    return pa.concat_tables(parts)


_LIBC: Any = None


def _release_memory() -> None:
    """Hands the memory a commit or a batch freed back to the system: Arrow's
    pool keeps freed blocks for reuse, and the C allocator keeps what numpy
    freed, so a long import would otherwise hold its largest commit's memory
    and the fragments of every batch since."""
    global _LIBC
    try:
        _pyarrow().default_memory_pool().release_unused()
    except AttributeError:  # pragma: no cover - older pyarrow
        pass
    if _LIBC is None:
        _LIBC = False
        if sys.platform.startswith("linux"):
            import ctypes
            import ctypes.util

            try:
                libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
                _LIBC = libc.malloc_trim if hasattr(libc, "malloc_trim") else False
            except OSError:  # pragma: no cover - no C library by that name (musl has no malloc_trim)
                _LIBC = False
    if _LIBC:
        _LIBC(0)


_DONE = "file_done"
_BATCHES = "batches"
_SEQ = "seq"


#: How a format's trades are known across files, for de-duplication: "id",
#: by the venue's own trade id (a Kalshi trade_id; an on-chain fill's
#: transaction and log index); "row", by the transaction and the whole print
#: (the data API lists no trade id: a transaction can hold several fills).
DEDUPE = {"kalshi_trades": "id", "polymarket_order_filled": "id", "polymarket_trades": "row"}
_ROW_KEY = ("trade_id", "price", "size", "aggressor", "timestamp")

#: No venue whose archives are read traded before this (2000-01-01 UTC).
EARLIEST = 946684800.0
_DAY = 86400.0
OUTSIDE_TIME = "a time that is none or outside any market's life (before 2000 or after tomorrow)"
BAD_TRADE = "a trade whose size is not a positive number or whose price is not between 0 and 1"
BAD_BAR = "a bar whose interval is not a positive number of seconds or whose high is below its low"
DUPLICATE = "a trade imported before (by its venue's id, from this file or another)"


def _checked(name: str, t: Any, now: float) -> tuple[Any, dict[str, int]]:
    """The table's rows a backtest can take: a time within any market's life,
    a trade of a positive size at a price in (0, 1), a bar of a positive
    length whose highs are not below its lows; the rest counted by reason."""
    import numpy as np

    pa = _pyarrow()
    dropped: dict[str, int] = {}
    n = t.num_rows
    keep = np.ones(n, dtype=bool)

    def floats(col: str) -> Any:
        return np.asarray(t.column(col).to_numpy(), dtype=np.float64) if col in t.column_names else None

    def drop(mask: Any, reason: str) -> None:
        bad = int((keep & mask).sum())
        if bad:
            dropped[reason] = dropped.get(reason, 0) + bad
            keep[mask] = False

    with np.errstate(invalid="ignore"):
        when = floats("ts" if name == "candles" else "recorded_at")
        if when is not None:
            drop(~(np.isfinite(when) & (when >= EARLIEST) & (when <= now + _DAY)), OUTSIDE_TIME)
        if name == "trades":
            size, price = floats("size"), floats("price")
            drop(~(np.isfinite(size) & (size > 0) & np.isfinite(price) & (price > 0) & (price < 1)), BAD_TRADE)
        if name == "candles":
            iv = floats("interval_s")
            bad = ~(np.isfinite(iv) & (iv > 0))
            for g in ("price", "yes_bid", "yes_ask"):
                hi, lo = floats(f"{g}_high"), floats(f"{g}_low")
                bad |= hi < lo  # NaN (no price in the bar) compares False
            drop(bad, BAD_BAR)
    if keep.all():
        return t, dropped
    return t.filter(pa.array(keep)), dropped


class _Seen:
    """The trades a dataset holds, known by their venue's ids (``how``: a
    DEDUPE kind), read from a market's partitions when the market is first
    met and kept as rows are taken: a trade is written once whatever file it
    came from. Rows without an id are all kept. A venue's trade id names one
    trade of one market, so "id" keys are the ids alone (a batch without a
    repeat is checked as one set); "row" keys add the market and the print."""

    def __init__(self, root: str, how: str) -> None:
        self.root = root
        self.how = how
        self.known: set[Any] = set()
        self.loaded: set[str] = set()

    def _keys(self, t: Any, markets: list[Any] | None = None) -> list[Any]:
        ids: list[Any] = text(t.column("trade_id")).to_pylist()
        if self.how == "id":
            return ids
        pa = _pyarrow()
        cols = [t.column(c) for c in _ROW_KEY[1:]]
        rest = zip(*(text(c).to_pylist() if pa.types.is_string(c.type) or pa.types.is_dictionary(c.type)
                     else c.to_pylist() for c in cols))
        where = markets if markets is not None else text(t.column("market_id")).to_pylist()
        return [(m, i, *r) for m, i, r in zip(where, ids, rest)]

    def _load(self, value: str, market: str) -> None:
        import glob

        from ..layout import escape_partition_value

        if value in self.loaded:
            return
        self.loaded.add(value)
        pq = _pyarrow().parquet
        pattern = os.path.join(glob.escape(os.path.join(self.root, "trades")), "date=*",
                               glob.escape(f"market={escape_partition_value(value)}"), "*.parquet")
        for path in glob.glob(pattern):
            try:
                t = pq.read_table(path, columns=list(_ROW_KEY))
            except (OSError, KeyError, _pyarrow().ArrowException) as exc:
                raise ArchiveError(f"{path}: a file of the dataset cannot be read to de-duplicate trades "
                                   f"({exc})") from None
            self.known.update(k for k in self._keys(t, [market] * t.num_rows) if (k[1] if isinstance(k, tuple)
                                                                                    else k))

    def fresh(self, t: Any) -> tuple[Any, int]:
        """The rows of ``t`` not taken before (and now taken), and how many were."""
        import numpy as np

        from ..layout import market_value

        pa = _pyarrow()
        pc = pa.compute
        pairs = pc.unique(pc.binary_join_element_wise(text(t.column("exchange")).fill_null(""),
                                                      text(t.column("market_id")).fill_null(""), "\0"))
        for pair in pairs.to_pylist():
            venue, _, market = pair.partition("\0")
            self._load(market_value(market, venue), market)
        keys = self._keys(t)
        if self.how == "id":
            batch = set(keys)
            if len(batch) == len(keys) and "" not in batch and self.known.isdisjoint(batch):
                self.known |= batch  # the usual batch: no id twice, none seen before
                return t, 0
        keep = np.ones(t.num_rows, dtype=bool)
        for i, k in enumerate(keys):
            if not (k[1] if isinstance(k, tuple) else k):
                continue
            if k in self.known:
                keep[i] = False
            else:
                self.known.add(k)
        dropped = int((~keep).sum())
        return (t if not dropped else t.filter(pa.array(keep))), dropped


def run_import(fmt: str, files: list[ArchiveFile], dataset: Any, convert: Callable[[Any, Any, str], Made],
               prepare: Callable[[Any, str], Any], *, batch_rows: int, commit_rows: int, compression: str,
               progress: Callable[[dict[str, Any]], None] | None) -> ImportResult:
    """Each file read a batch at a time, converted and committed to the
    dataset as its own source, with a resume point (the batches done) moved
    with each commit: an import stopped anywhere resumes at the first batch
    not yet committed, and a file done is skipped whole. A file that turns
    out not to be importable (a value its format cannot read) has every row
    it committed taken back: a file imports whole or not at all."""
    root = os.fspath(dataset)
    result = ImportResult(root, fmt)
    t0 = time.perf_counter()
    seen = _Seen(root, DEDUPE[fmt]) if fmt in DEDUPE else None
    for f in files:
        source, bind = _source_for(root, fmt, f)
        with ParquetWriter(root, source, compression=compression, resumable=True) as writer:
            if bind is not None and writer.marks.get(_CONTENT) is None:
                writer.commit_tables([], {_CONTENT: bind})
            if writer.marks.get(_DONE):
                result.done_before.append(f.name)
                continue
            try:
                _import_file(f, writer, result, convert, prepare, seen, batch_rows, commit_rows, progress)
            except ValueError:  # ArchiveError among them: what the file holds cannot be imported
                writer.discard()
                result.files.pop(f.name, None)
                raise
    for k, v in result.skipped.items():
        _log.warning("archive import (%s): %d rows left out: %s", fmt, v, k)
    result.wall_secs = time.perf_counter() - t0
    return result


def _import_file(f: ArchiveFile, writer: ParquetWriter, result: ImportResult, convert: Callable[[Any, Any, str], Made],
                 prepare: Callable[[Any, str], Any], seen: _Seen | None, batch_rows: int, commit_rows: int,
                 progress: Callable[[dict[str, Any]], None] | None) -> None:
    import numpy as np

    pa = _pyarrow()
    now = time.time()
    marks = writer.marks
    start = int(marks.get(_BATCHES, 0))
    next_seq = int(marks.get(_SEQ, 0))
    next_id = {t: int(marks.get(t, 0)) + 1 for t in _TABLE_COLUMNS}
    counts = result.files.setdefault(f.name, {"rows": 0})
    held: dict[str, list[Any]] = {}
    held_rows = 0
    with Reader(f, batch_rows) as reader:
        ctx = prepare(reader.schema, f.name)
        reader.use(ctx.columns, getattr(ctx, "dictionary", ()))
        done = start

        def commit(final: bool) -> None:
            nonlocal held, held_rows
            tables = []
            new_marks: dict[str, int] = {_BATCHES: done, _SEQ: next_seq}
            for name, parts in held.items():
                # The batches' chunks as they are: the writer slices each market's rows out of them.
                t = _joined(parts)
                ids = np.arange(next_id[name], next_id[name] + t.num_rows, dtype=np.int64)
                t = t.add_column(0, "id", pa.array(ids))
                tables.append((name, t, ids))
                next_id[name] += t.num_rows
                new_marks[name] = next_id[name] - 1
                result.rows_written[name] = result.rows_written.get(name, 0) + t.num_rows
                counts[name] = counts.get(name, 0) + t.num_rows
            if final:
                new_marks[_DONE] = 1
            writer.commit_tables(tables, new_marks)
            held, held_rows = {}, 0
            tables.clear()
            _release_memory()

        for i, batch in enumerate(reader.batches(start), start):
            if isinstance(getattr(ctx, "extra", None), dict):
                ctx.extra["first_row"] = reader.first_row
            made = convert(batch, ctx, f.name)
            for name, t in made.tables.items():
                if t.num_rows:
                    t, dropped = _checked(name, t, now)
                    for reason, n in dropped.items():
                        made.skip(reason, n)
                if t.num_rows and name == "trades" and seen is not None:
                    t, n = seen.fresh(t)
                    made.skip(DUPLICATE, n)
                if t.num_rows:
                    if "seq" in t.column_names:
                        seq = numpy_of(t.column("seq")) + next_seq
                        t = t.set_column(t.schema.get_field_index("seq"), "seq", pa.array(seq, pa.int64()))
                    held.setdefault(name, []).append(t)
                    held_rows += t.num_rows
            next_seq += made.messages
            for k, v in made.skipped.items():
                result.skipped[k] = result.skipped.get(k, 0) + v
            counts["rows"] += batch.num_rows
            result.rows_read += batch.num_rows
            done = i + 1
            del made, batch
            if held_rows >= commit_rows:
                commit(False)
            else:
                # What converting the batch took and let go goes back too, not only at a
                # commit: the allocators keep it otherwise, and the peak is this plus a commit's.
                _release_memory()
            if progress is not None:
                progress({"file": f.name, "rows": result.rows_read,
                          "written": sum(result.rows_written.values()) + held_rows})
        commit(True)
