"""The Parquet dataset a backtest reads: the chosen partitions a day at a
time, each file a row group at a time with the next read ahead, through the
read cache a process's backtests share (``_settings.READ_CACHE``)."""

from __future__ import annotations

import functools
import importlib
import math
import os
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Any, cast

from .._time import _np
from . import _settings
from .inputs import (_AGGRESSORS, _COLUMNS, _DAY, _DROPPED, _KINDS, _NOT_SECONDS, _SIDES, _SNAPSHOT, _TRADE, _Noted,
                     _normalise, _screen, _Skipped)


# ---------------------------------------------------------------------------
# The Parquet dataset: the chosen partitions, a day at a time


def _day_files(root: Any, tables: tuple[str, str], markets: set[str] | None, first_day: int | None,
               last_day: int | None) -> list[tuple[str, dict[str, list[str]]]]:
    """(day, {table: [files]}) for the chosen markets and days, in day order,
    found from the partition directories (:func:`zorvane.data.list_files`)."""
    import datetime as dt

    from ..data import list_files

    def text(day: int | None) -> str | None:
        return None if day is None else (dt.date(1970, 1, 1) + dt.timedelta(days=day)).isoformat()

    days: dict[str, dict[str, list[str]]] = {}
    for table in tables:
        for path in list_files(root, table, markets, text(first_day), text(last_day)):
            day = os.path.basename(os.path.dirname(os.path.dirname(path)))[len("date="):]
            try:
                dt.date.fromisoformat(day)
            except ValueError:
                continue  # rows without a usable time: nothing to replay
            days.setdefault(day, {}).setdefault(table, []).append(path)
    return sorted(days.items())


def _dataset_markets(loc: Any, tables: tuple[str, ...]) -> tuple[dict[str, list[int]], dict[str, str]]:
    """The markets of the tables, from the partition directories (a
    :class:`zorvane.storage.Location`'s): market id -> [first day, last day],
    and each partition's own name (``<venue>:<market id>``, or the id alone
    in older datasets) -> its market id."""
    from urllib.parse import unquote

    from ..data import _day_of_dir, _market_of_dir

    days: dict[str, list[int]] = {}
    names: dict[str, str] = {}
    for table in tables:
        for dname in loc.subdirs(table):
            if not dname.startswith("date="):
                continue
            day = _day_of_dir(dname)
            if day is None:
                continue  # rows without a usable time: nothing to replay
            for mname in loc.subdirs(f"{table}/{dname}"):
                market = _market_of_dir(mname)
                if market is None:
                    continue
                names[unquote(mname[len("market="):])] = market
                span = days.setdefault(market, [day, day])
                span[0], span[1] = min(span[0], day), max(span[1], day)
    return days, names


def _few(names: Iterable[str], n: int = 5) -> str:
    shown = sorted(names)
    return ", ".join(map(repr, shown[:n])) + (f" and {len(shown) - n} more" if len(shown) > n else "") or "none"


def _day_range(first: int, last: int) -> str:
    import datetime as dt

    day = dt.date(1970, 1, 1)
    return f"{day + dt.timedelta(days=first)} to {day + dt.timedelta(days=last)} (UTC days)"


def _iso(t: float) -> str:
    import datetime as dt

    try:
        return dt.datetime.fromtimestamp(float(t), dt.timezone.utc).isoformat(timespec="seconds")
    except (OverflowError, OSError, ValueError):
        return repr(float(t))


def _chosen_markets(loc: Any, tables: tuple[str, ...], chosen: set[str] | None, first: int | None,
                    last: int | None) -> tuple[set[str], bool, str, dict[str, set[str]]]:
    """The market ids of ``chosen`` (ids, or the dataset's own partition
    names ``<venue>:<id>``; None: all) and whether that is all of them; a
    ValueError names the markets the dataset does not hold, or says that
    none of the chosen has data in the time range. Also says what the chosen
    markets hold, by day, and the venues each one's partitions name."""
    days, names = _dataset_markets(loc, tables)
    root = loc.url
    if chosen is None:
        ids = set(days)
    else:
        unknown = sorted(m for m in chosen if m not in days and m not in names)
        if unknown:
            raise ValueError(f"no market {_few(unknown)} in {root} (its markets: {_few(days)})")
        ids = {m if m in days else names[m] for m in chosen}
    spans = [days[m] for m in ids]
    held = (f"rows from {_day_range(min(s[0] for s in spans), max(s[1] for s in spans))}" if spans else "no rows") \
        + ("" if chosen is None else " of the chosen markets")
    if not any((first is None or s[1] >= first) and (last is None or s[0] <= last) for s in spans):
        raise ValueError(f"no data in the time range: {root} holds {held}")
    venues: dict[str, set[str]] = {}
    for name, market in names.items():
        if market in ids and name != market and ":" in name:
            venues.setdefault(market, set()).add(name.split(":", 1)[0])
    return ids, chosen is None, held, venues


_RECORDED = ("book_updates", "trades")
#: Text columns read as Arrow dictionaries: a few distinct values each.
_TEXT_COLUMNS = ("market_id", "kind", "side", "aggressor")
_COLLECTED = ("orderbook_snapshots", "market_trades")


class _Markets:
    """Market ids as small integer codes (one numbering for a whole run)."""

    def __init__(self) -> None:
        self.names: list[str] = []
        self.codes: dict[str, int] = {}

    def code(self, name: str) -> int:
        c = self.codes.get(name)
        if c is None:
            c = self.codes[name] = len(self.names)
            self.names.append(name)
        return c

    def of_strings(self, values: Any) -> Any:
        np = _np()
        uniq, inverse = np.unique(np.asarray(values, dtype=object).astype(str), return_inverse=True)
        lut = np.asarray([self.code(str(u)) for u in uniq], dtype=np.int32)
        return lut[inverse] if len(uniq) else np.zeros(0, np.int32)


def _numbers(column: Any, dtype: str) -> Any:
    """An Arrow column (an array, chunked or not) as a numpy array of ``dtype``. A chunk of
    fixed-width numbers without nulls is read from its buffer: pyarrow's to_numpy imports pandas
    (about half a second of a script's first backtest) for what is a view of the same bytes. A
    column the native reader gave (an array already) is only converted."""
    np = _np()
    if isinstance(column, np.ndarray):
        return np.asarray(column, dtype=dtype)
    pa = importlib.import_module("pyarrow")

    chunks = column.chunks if isinstance(column, pa.ChunkedArray) else [column]
    out = []
    for c in chunks:
        t = c.type
        if c.null_count == 0 and (pa.types.is_floating(t) or pa.types.is_integer(t)) and len(c):
            width = t.bit_width // 8
            out.append(np.frombuffer(c.buffers()[1], dtype=np.dtype(t.to_pandas_dtype()), count=len(c),
                                     offset=c.offset * width))
        else:
            out.append(np.asarray(c.to_numpy(zero_copy_only=False)))
    if not out:
        return np.zeros(0, dtype=dtype)
    return np.asarray(out[0] if len(out) == 1 else np.concatenate(out), dtype=dtype)


def _encoded(column: Any) -> tuple[list[Any], Any]:
    """An Arrow string column as (distinct values, index of each row's value)."""
    if isinstance(column, _Text):
        return column.values, column.codes
    pa = importlib.import_module("pyarrow")

    if pa.types.is_dictionary(column.type) and column.null_count == 0:
        enc = column  # read as a dictionary (the files store it so): no pass over the rows
    else:
        pc = importlib.import_module("pyarrow.compute")  # its import costs a first run 25 ms: only when needed
        enc = pc.dictionary_encode(pc.fill_null(column, ""))
    values = [v if v is not None else "" for v in enc.dictionary.to_pylist()]
    return values, _numbers(enc.indices, "int64")


def _through(lut: Any, idx: Any, batch: Any = None) -> Any:
    """Each row's item of ``lut`` (``idx``: each row's index into it). Codes the native reader
    gave are looked up natively, into the file's buffers (as _kept): numpy's indexing by an
    array is a general path, several times the cost of the lookup itself, over every row."""
    handle = getattr(batch, "handle", None)
    np = _np()
    if handle is not None and isinstance(idx, np.ndarray) and idx.dtype == np.int32:
        return np.asarray(getattr(_zorvane(), "_parquet_lut")(handle, np.ascontiguousarray(idx), lut))
    return lut[idx]


def _mapped(column: Any, table: Mapping[str, int], default: int, batch: Any = None) -> Any:
    """A text column's rows as the codes ``table`` gives its values (``default`` for another);
    ``batch``: the column's (the native reader's: looked up natively)."""
    np = _np()
    values, idx = _encoded(column)
    lut = np.asarray([table.get(str(v).strip().lower(), default) for v in values] or [default], dtype=np.int8)
    return _through(lut, idx, batch)


def _screen_part(t: Any, kind: Any, side: Any, price: Any, size: Any, first: int, place: Any,
                 skipped: _Skipped, considered: Any) -> Any:
    """_screen's mask and counts in one native pass over a part's rows; a row to be refused
    goes to _screen, which names it."""
    np = _np()
    got = getattr(_zorvane(), "_screen_rows")(
        np.ascontiguousarray(t, np.float64), np.ascontiguousarray(kind, np.int8),
        np.ascontiguousarray(side, np.int8), np.ascontiguousarray(price, np.float64),
        np.ascontiguousarray(size, np.float64), None if considered.all() else considered.view(np.int8),
        _NOT_SECONDS)
    if got is None:
        return _screen(t, kind, side, price, size, np.arange(first, first + len(t)), place, skipped, considered)
    keep, counts = got
    for reason, n in zip(_DROPPED, counts):
        if n:
            skipped.add(reason, n)
    return np.frombuffer(keep, dtype=np.bool_)


def _f64(batch: Any, name: str) -> Any:
    np = _np()
    return _numbers(batch.column(name), "float64")


class _Text:
    """A text column the native reader gave: its distinct values and each row's index into them."""

    __slots__ = ("values", "codes")

    def __init__(self, values: list[str], codes: Any) -> None:
        self.values, self.codes = values, codes

    @property
    def nbytes(self) -> int:
        return int(self.codes.nbytes) + sum(len(v) for v in self.values)


class _Batch:
    """A row group's columns read natively, shaped as far as the parts need an Arrow batch;
    ``handle``: the file's (its buffers hold the rows kept of them, see _kept)."""

    __slots__ = ("names", "columns", "num_rows", "handle")

    def __init__(self, names: list[str], columns: list[Any], rows: int, handle: Any = None) -> None:
        self.names, self.columns, self.num_rows, self.handle = names, columns, rows, handle

    @property
    def schema(self) -> _Batch:
        return self  # .schema.names, as an Arrow batch has

    def column(self, name: str) -> Any:
        return self.columns[self.names.index(name)]

    @property
    def nbytes(self) -> int:
        return sum(int(c.nbytes) for c in self.columns)


def _as_arrow(batch: Any) -> Any:
    """A batch as an Arrow record batch (text as dictionaries, numbers without a copy), for
    what hands batches on as Arrow (a sweep's shared reads); an Arrow batch as it is."""
    if not isinstance(batch, _Batch):
        return batch
    pa = importlib.import_module("pyarrow")
    arrays = [pa.DictionaryArray.from_arrays(pa.array(c.codes, pa.int32()), pa.array(c.values, pa.string()))
              if isinstance(c, _Text) else pa.array(c) for c in batch.columns]
    return pa.RecordBatch.from_arrays(arrays, names=batch.names)


#: Physical types the native reader gives (int32, int64, double, text).
_NATIVE_TYPES = {1, 2, 5, 6}


class _NativeFile:
    """A local Parquet file's footer read natively (no pyarrow import, whose first costs a
    script's first backtest about 50 ms), for the files the native reader reads: flat
    columns of numbers and text, plain or dictionary pages, Snappy or none, no nulls. What
    it does not read is read by pyarrow, as before."""

    __slots__ = ("handle", "rows", "names", "types", "groups")

    def __init__(self, path: str) -> None:
        meta = getattr(_zorvane(), "_parquet_meta")(path)
        self.handle, self.rows, self.names, self.types, self.groups = meta

    def read(self, group: int, columns: list[str]) -> _Batch:
        """The row group's columns (ValueError for a layout the native reader does not read)."""
        idx = [self.names.index(c) for c in columns]
        if any(self.types[i] not in _NATIVE_TYPES for i in idx):
            raise ValueError("a column of a type the native reader does not read")
        np = _np()
        got = getattr(_zorvane(), "_parquet_group")(self.handle, group, idx)
        cols = [_Text(c[0], np.frombuffer(c[1], dtype=np.int32)) if isinstance(c, tuple) else np.asarray(c)
                for c in got]
        return _Batch(list(columns), cols, int(self.groups[group][0]), self.handle)

    def in_order(self) -> bool:
        """_row_groups_in_order, from the footer read natively."""
        if "recorded_at" not in self.names:
            return False
        t_col = self.names.index("recorded_at")
        s_col = self.names.index("seq") if "seq" in self.names else None
        return _groups_in_order([(stats[t_col], stats[s_col] if s_col is not None else None)
                                 for _, stats in self.groups])


def _zorvane() -> Any:
    return importlib.import_module("_zorvane")


def _kept(batch: Any, mask: Any, cols: tuple[Any, ...]) -> tuple[Any, ...]:
    """The rows of ``mask`` of each column. Of a batch read natively, into the file's buffers:
    the ones the row groups before let go, not fresh memory each time (the kernel's to fault in
    and zero, page by page, on a first run)."""
    handle = getattr(batch, "handle", None)
    if handle is None:
        return tuple(c[mask] for c in cols)
    np = _np()
    keep = np.ascontiguousarray(mask, dtype=np.bool_).view(np.uint8)
    got = getattr(_zorvane(), "_parquet_keep")(handle, keep, [np.ascontiguousarray(c) for c in cols])
    return tuple(np.asarray(c) for c in got)


def _native_file(path: str, loc: Any) -> _NativeFile | None:
    """The file's footer read natively when it is local and the native reader reads it, else None."""
    if loc is not None and not loc.is_local:
        return None
    try:
        return _NativeFile(os.fspath(path))
    except (ValueError, OSError):
        return None  # pyarrow reads it (and says what is wrong with it, if anything)


def _native_kinds(path: str, loc: Any, footers: dict[str, _NativeFile | None] | None = None) -> bool | None:
    """Whether a book file's kind column holds a delta, read natively; None when the native
    reader does not read the file (pyarrow is to). ``footers``: the footers read so far by
    path, the file's added (the run's reader reads them from there, not again)."""
    if footers is None:
        footers = {}
    if path not in footers:
        footers[path] = _native_file(path, loc)
    nf = footers[path]
    if nf is None or "kind" not in nf.names:
        return None
    try:
        for g in range(len(nf.groups)):
            kind = nf.read(g, ["kind"]).columns[0]
            # each text once among the values: a comparison per code, no set operation over the rows
            if any(bool((kind.codes == k).any()) for k, v in enumerate(kind.values) if v == "delta"):
                return True
    except (ValueError, OSError):
        return None
    return False


def _parquet_file(pq: Any, path: str, loc: Any = None, **kw: Any) -> Any:
    """The Parquet file at ``path`` (within ``loc``, a remote
    :class:`zorvane.storage.Location`: its footer read once), or ValueError
    naming it (a file cut short, empty, overwritten or not Parquet at all)."""
    pa = importlib.import_module("pyarrow")

    if loc is not None and not loc.is_local:
        from ..storage import redact

        try:
            return loc.parquet(path, **kw)
        except (OSError, pa.ArrowException) as exc:
            raise ValueError(f"{path}: cannot be read as Parquet ({redact(str(exc))})") from None
    try:
        return pq.ParquetFile(path, **kw)
    except (OSError, pa.ArrowException) as exc:
        raise ValueError(f"{path}: cannot be read as Parquet ({exc})") from exc


#: Columns a recorded book file and trade file must have.
_BOOK_NEEDED = ["market_id", "kind", "side", "price", "size", "recorded_at"]
_TRADE_NEEDED = ["market_id", "price", "size", "recorded_at"]
#: How each table's files are read: (columns, the columns a file must have, a row group at a time).
_TABLE_READS: dict[str, tuple[list[str], list[str], bool]] = {
    "book_updates": (["seq", *_BOOK_NEEDED], _BOOK_NEEDED, True),
    "trades": (["seq", "aggressor", *_TRADE_NEEDED], _TRADE_NEEDED, True),
    "orderbook_snapshots": (["market_id", "bids_json", "asks_json", "recorded_at"],) * 2 + (False,),
    "market_trades": (["market_id", "price", "size", "side", "timestamp", "recorded_at"],) * 2 + (False,),
}
#: Row groups of a remote file fetched ahead of the one being used.
_FETCH_AHEAD = 3


class _Reader:
    """Row groups of the chosen files as the one row shape (market codes)."""

    def __init__(self, pq: Any, registry: _Markets, markets: set[str] | None, hi: float | None,
                 skipped: _Skipped, loc: Any = None, native: dict[str, _NativeFile | None] | None = None) -> None:
        self._pq, self.registry, self.markets, self.hi, self.skipped = pq, registry, markets, hi, skipped
        self.loc = loc
        #: Remote files whose first reads are under way: path -> (file, columns, row groups, fetches).
        self.early: dict[str, tuple[Any, list[str], int, deque[Any]]] = {}
        #: Local files' footers read natively (None: pyarrow reads the file).
        self.native: dict[str, _NativeFile | None] = native if native is not None else {}

    @property
    def pq(self) -> Any:
        """pyarrow.parquet, imported when a file needs it (None given: not yet)."""
        if self._pq is None:
            self._pq = importlib.import_module("pyarrow.parquet")
        return self._pq

    def native_file(self, path: str) -> _NativeFile | None:
        if path not in self.native:
            self.native[path] = _native_file(path, self.loc)
        return self.native[path]

    def _native_plan(self, nf: _NativeFile, path: str, columns: list[str], needed: list[str],
                     by_row_group: bool) -> tuple[list[str], int] | None:
        """As _plan, from the footer read natively: the columns and the row groups read one
        at a time (0: the file's one row group); None when pyarrow is to read the file (a
        column the native reader does not read, several row groups out of order)."""
        names = set(nf.names)
        missing = [c for c in needed if c not in names]
        if missing:
            raise ValueError(f"{path}: no {', '.join(missing)} column (columns: {', '.join(sorted(names))})")
        cols = [c for c in columns if c in names]
        if any(nf.types[nf.names.index(c)] not in _NATIVE_TYPES for c in cols):
            return None
        groups = len(nf.groups)
        if by_row_group and groups > 1 and nf.in_order():
            return cols, groups
        return (cols, 0) if groups <= 1 else None

    def _plan(self, path: str, columns: list[str], needed: list[str], by_row_group: bool) -> tuple[Any, list[str], int]:
        """The file, the columns it has of ``columns``, and how many row groups
        are read one at a time (0: the whole file at once)."""
        pf = _parquet_file(self.pq, path, self.loc, read_dictionary=[c for c in _TEXT_COLUMNS if c in columns])
        names = set(pf.schema_arrow.names)
        missing = [c for c in needed if c not in names]
        if missing:
            raise ValueError(f"{path}: no {', '.join(missing)} column (columns: {', '.join(sorted(names))})")
        cols = [c for c in columns if c in names]
        groups = pf.metadata.num_row_groups
        return pf, cols, groups if by_row_group and groups > 1 and _row_groups_in_order(pf) else 0

    def _fetch(self, pf: Any, cols: list[str], group: int) -> Any:
        """A row group's columns (the whole file's for -1), fetched on the
        Location's threads: remote reads wait on the server, not the CPU."""
        read = (lambda: pf.read(columns=cols)) if group < 0 else (lambda: pf.read_row_group(group, columns=cols))
        return cast(Any, self.loc)._executor().submit(read)

    def _key(self, path: str, columns: list[str], by_row_group: bool) -> Any:
        """The file's key in the read cache (None: not to be kept)."""
        if self.loc is None:
            return None
        version = self.loc.version(path)
        return None if version is None else (version, tuple(columns), by_row_group)

    def start(self, path: str, columns: list[str], needed: list[str], by_row_group: bool) -> None:
        """Remote: the file's first read set going now, beside the other
        files' (each costs round trips; read one after another they add up)."""
        if self.loc is None or self.loc.is_local or path in self.early:
            return
        key = self._key(path, columns, by_row_group)
        if key is not None and _settings.READ_CACHE.get(key) is not None:
            return
        try:
            pf, cols, groups = self._plan(path, columns, needed, by_row_group)
        except ValueError:
            return  # said when the file is read
        ahead = deque(self._fetch(pf, cols, g) for g in (range(min(groups, _FETCH_AHEAD)) if groups else [-1]))
        self.early[path] = (pf, cols, groups, ahead)

    def batches(self, path: str, columns: list[str], needed: list[str],
                by_row_group: bool) -> Iterator[tuple[int, Any]]:
        """The file's rows with the number of the first in the file: a row
        group at a time when its row groups follow each other in time
        (by_row_group and the statistics say so), else the whole file at once
        (sorted when replayed). A file that cannot be read, or lacks one of
        the ``needed`` columns, raises ValueError naming it. Remote, the next
        row groups are fetched while this one is used."""
        key = self._key(path, columns, by_row_group) if _settings.cache_bytes() else None
        kept = _settings.READ_CACHE.get(key) if key is not None else None
        if kept is not None:
            self.early.pop(path, None)
            yield from kept
            return
        got: list[tuple[int, Any]] | None = [] if key is not None else None
        for item in self._read(path, columns, needed, by_row_group):
            if got is not None:
                got.append(item)
            yield item
            del item  # not held while the next row group is read: its columns' buffers serve that one
        if got is not None:
            _settings.READ_CACHE.put(key, got)

    def _read(self, path: str, columns: list[str], needed: list[str],
              by_row_group: bool) -> Iterator[tuple[int, Any]]:
        nf = self.native_file(path) if path not in self.early and by_row_group else None
        plan = self._native_plan(nf, path, columns, needed, by_row_group) if nf is not None else None
        if nf is not None and plan is not None:
            yield from self._read_native(nf, plan, path, columns, needed, by_row_group)
            # read: its handle (and the buffers its columns let go) goes once the replay lets the last go
            self.native.pop(path, None)
            return
        yield from self._read_arrow(path, columns, needed, by_row_group)

    def _read_native(self, nf: _NativeFile, plan: tuple[list[str], int], path: str, columns: list[str],
                     needed: list[str], by_row_group: bool) -> Iterator[tuple[int, Any]]:
        """The file's row groups read natively, one at a time; a row group the native reader
        does not read (nulls, another encoding) is read by pyarrow."""
        cols, groups = plan
        first = 0
        pf = None
        batch: Any  # ours, or pyarrow's record batch (None when its row group is empty)
        for g in range(max(groups, len(nf.groups))):
            try:
                batch = nf.read(g, cols)
            except ValueError:
                pa = importlib.import_module("pyarrow")
                try:
                    if pf is None:
                        pf, pcols, _ = self._plan(path, columns, needed, by_row_group)
                    table = pf.read_row_group(g, columns=pcols, use_threads=False)
                except (OSError, pa.ArrowException) as exc:
                    from ..storage import redact

                    raise ValueError(f"{path}: cannot be read as Parquet ({redact(str(exc))})") from None
                batch = table.unify_dictionaries().combine_chunks().to_batches()[0] if table.num_rows else None
            except OSError as exc:
                raise ValueError(f"{path}: cannot be read ({exc})") from None
            rows = batch.num_rows if batch is not None else 0
            if rows:
                yield first, batch
                first += rows
            batch = None  # let go before the next row group is read (as in batches)

    def _read_arrow(self, path: str, columns: list[str], needed: list[str],
                    by_row_group: bool) -> Iterator[tuple[int, Any]]:
        pa = importlib.import_module("pyarrow")

        started = self.early.pop(path, None)
        if started is not None:
            pf, cols, groups, ahead = started
        else:
            pf, cols, groups = self._plan(path, columns, needed, by_row_group)
            ahead = None
        remote = self.loc is not None and not self.loc.is_local
        try:
            if groups:
                if remote and ahead is None:
                    ahead = deque(self._fetch(pf, cols, g) for g in range(min(groups, _FETCH_AHEAD)))
                first = 0
                for g in range(groups):
                    if ahead is not None:
                        table = ahead.popleft().result()
                        if g + len(ahead) + 1 < groups:
                            ahead.append(self._fetch(pf, cols, g + len(ahead) + 1))
                    else:
                        # One thread decodes: the read overlaps the replay, and a
                        # pool's threads each drew fresh pages from the allocator,
                        # which the kernel zeroes (a read stalled 2-4x now and then).
                        table = pf.read_row_group(g, columns=cols, use_threads=False)
                    if table.num_rows:
                        yield first, table.unify_dictionaries().combine_chunks().to_batches()[0]
                    first += table.num_rows
                return
            table = ahead.popleft().result() if ahead else pf.read(columns=cols, use_threads=False)
        except (OSError, pa.ArrowException) as exc:
            from ..storage import redact

            # from None: the library's own message (redacted here) is the whole story, and a
            # chained one would print unredacted.
            raise ValueError(f"{path}: cannot be read as Parquet ({redact(str(exc))})") from None
        finally:
            for f in ahead or ():
                f.cancel()
        if table.num_rows:
            yield 0, table.unify_dictionaries().combine_chunks().to_batches()[0]

    def keep(self, batch: Any, t: Any) -> tuple[Any, Any]:
        """The rows' market codes, and the rows of the chosen markets before
        the end (rows without a time among them, to be counted)."""
        np = _np()
        values, idx = _encoded(batch.column("market_id"))
        return self.codes(values)[idx], self.chosen(values, idx, t)

    def codes(self, values: list[Any]) -> Any:
        """The registry's codes of a batch's market ids (new ones registered in their order)."""
        np = _np()
        return np.asarray([self.registry.code(str(v)) for v in values] or [0], dtype=np.int32)

    def chosen(self, values: list[Any], idx: Any, t: Any) -> Any:
        """The rows of the chosen markets before the end."""
        np = _np()
        mask = np.ones(len(t), dtype=bool)
        if self.markets is not None:
            wanted = np.asarray([str(v) in self.markets for v in values] or [False])
            if not wanted.all():
                mask = wanted[idx]
        if self.hi is not None:
            mask &= ~(t >= self.hi)  # end is excluded
        return mask

    def place(self, path: str, market: Any) -> Any:
        names = self.registry.names
        return lambda i, row, t: f"{path}: row {row} (market {names[int(market[i])]!r}, time {t!r})"

    def part(self, path: str, first: int, batch: Any, columns: Callable[[], tuple[Any, Any, Any, Any]],
             key: Any = None) -> tuple[Any, ...]:
        """The batch's rows to replay (``columns()``: its times, kinds, sides
        and message numbers). With the file's read-cache ``key``, what is made
        is kept beside the batch: the backtests of a sweep replay the same
        rows, and only the market codes are this run's."""
        np = _np()
        sub = ("part", first, None if self.markets is None else frozenset(self.markets), self.hi)
        made = _settings.READ_CACHE.made(key, sub) if key is not None else None
        if made is not None:
            values, idx, (t, kind, side, price, size, seq), noted = made
            for reason, n in noted:
                self.skipped.add(reason, n)
            return (t, self.codes(values)[idx], kind, side, price, size, seq)
        t, kind, side, seq = columns()
        values, idx = _encoded(batch.column("market_id"))
        market = _through(self.codes(values), idx, batch)
        price, size = _f64(batch, "price"), _f64(batch, "size")
        notes: list[tuple[str, int]] = []
        mask = _screen_part(t, kind, side, price, size, first, self.place(path, market),
                            _Noted(self.skipped, notes), self.chosen(values, idx, t))
        every = bool(mask.all())
        cols = (t, market, kind, side, price, size, seq)
        out = cols if every else _kept(batch, mask, cols)
        if key is not None:
            kept = (idx if every else idx[mask], *out[:1], *out[2:])
            for a in kept:
                a.flags.writeable = False  # shared by the runs that replay these rows
            _settings.READ_CACHE.keep_made(key, sub, (values, kept[0], kept[1:], notes),
                                           sum(int(a.nbytes) for a in kept))
        return out

    def seq(self, batch: Any) -> Any:
        np = _np()
        n = batch.num_rows
        if "seq" in batch.schema.names:
            return _numbers(batch.column("seq"), "int64")
        return np.arange(n, dtype=np.int64)

    def parts(self, path: str, table: str,
              columns: Callable[[Any], tuple[Any, Any, Any, Any]]) -> Iterator[tuple[Any, ...]]:
        """The file's parts (see part; ``columns(batch)``: a batch's times, kinds, sides and message numbers)."""
        how = _TABLE_READS[table]
        key = self._key(path, how[0], how[2]) if _settings.cache_bytes() else None
        for first, batch in self.batches(path, *how):
            part = self.part(path, first, batch, functools.partial(columns, batch), key)
            del batch  # neither is held while the next row group is read (as in batches)
            yield part
            del part

    def book_parts(self, path: str) -> Iterator[tuple[Any, ...]]:
        return self.parts(path, "book_updates", lambda batch: (
            _f64(batch, "recorded_at"), _mapped(batch.column("kind"), _KINDS, -1, batch),
            _mapped(batch.column("side"), _SIDES, -1, batch), self.seq(batch)))

    def trade_parts(self, path: str) -> Iterator[tuple[Any, ...]]:
        np = _np()
        return self.parts(path, "trades", lambda batch: (
            _f64(batch, "recorded_at"), np.full(batch.num_rows, _TRADE, np.int8),
            _mapped(batch.column("aggressor"), _AGGRESSORS, -1, batch) if "aggressor" in batch.schema.names
            else np.full(batch.num_rows, -1, np.int8), self.seq(batch)))

    def start_day(self, files: dict[str, list[str]]) -> None:
        """Remote: the first reads of a day's recorded files set going."""
        for f, *how in self.reads(files, ("book_updates", "trades")):
            self.start(f, *how)

    def reads(self, files: dict[str, list[str]], tables: Iterable[str] = _TABLE_READS) -> list[tuple[Any, ...]]:
        """The reads of a day's files: (path, columns, needed, by_row_group)."""
        return [(f, *_TABLE_READS[t]) for t in tables for f in files.get(t, [])]

    def recorded(self, files: dict[str, list[str]]) -> list[Iterator[tuple[Any, ...]]]:
        """A stream of parts per file: the book files, then the trade files."""
        self.start_day(files)
        return ([self.book_parts(f) for f in files.get("book_updates", [])]
                + [self.trade_parts(f) for f in files.get("trades", [])])

    def snapshot_parts(self, path: str, first_msg: int) -> Iterator[tuple[Any, ...]]:
        """The collector's whole books (levels as JSON text), numbered from first_msg."""
        import json

        np = _np()
        msg = first_msg
        for _, batch in self.batches(path, *_TABLE_READS["orderbook_snapshots"]):
            t_all = _f64(batch, "recorded_at")
            market_all, mask = self.keep(batch, t_all)
            place = self.place(path, market_all)
            bj_all, aj_all = batch.column("bids_json").to_pylist(), batch.column("asks_json").to_pylist()
            rows: list[tuple[float, int, int, int, float, float, int, int]] = []
            for r in np.flatnonzero(mask).tolist():
                t, m = float(t_all[r]), int(market_all[r])
                msg += 1
                try:
                    levels = ([(0, float(p), float(s)) for p, s in json.loads(bj_all[r] or "[]")]
                              + [(1, float(p), float(s)) for p, s in json.loads(aj_all[r] or "[]")])
                except (ValueError, TypeError) as exc:
                    raise ValueError(f"{place(r, r, t)}: the book's levels are not a JSON list of "
                                     f"[price, size] pairs ({exc})") from None
                if not levels:
                    rows.append((t, m, _SNAPSHOT, -1, math.nan, math.nan, msg, r))
                rows += [(t, m, _SNAPSHOT, side, p, s, msg, r) for side, p, s in levels]
            if rows:
                cols = list(zip(*rows))
                c = (np.asarray(cols[0], np.float64), np.asarray(cols[1], np.int32),
                     np.asarray(cols[2], np.int8), np.asarray(cols[3], np.int8),
                     np.asarray(cols[4], np.float64), np.asarray(cols[5], np.float64),
                     np.asarray(cols[6], np.int64))
                stored = np.asarray(cols[7], np.int64)
                keep = _screen(c[0], c[2], c[3], c[4], c[5], stored,
                               lambda i, row, t: place(int(stored[i]), row, t), self.skipped)
                # the stored rows these came from, last: progress counts stored rows, not levels
                yield (*(col[keep] for col in c), batch.num_rows)

    def polled_trade_parts(self, path: str) -> Iterator[tuple[Any, ...]]:
        np = _np()

        def columns(batch: Any) -> tuple[Any, Any, Any, Any]:
            n = batch.num_rows
            venue_t = _f64(batch, "timestamp")
            t = np.where(np.isfinite(venue_t) & (venue_t > 0), venue_t, _f64(batch, "recorded_at"))
            side = _mapped(batch.column("side"), _AGGRESSORS, -1)
            return t, np.full(n, _TRADE, np.int8), side, np.arange(n, dtype=np.int64)

        return self.parts(path, "market_trades", columns)

    def collected(self, files: dict[str, list[str]]) -> list[Iterator[tuple[Any, ...]]]:
        """A stream per file, each read whole: the snapshot files (their books
        numbered on from file to file), then the trade files."""
        return ([self.snapshot_parts(f, k << 40) for k, f in enumerate(files.get("orderbook_snapshots", []))]
                + [self.polled_trade_parts(f) for f in files.get("market_trades", [])])


def _row_groups_in_order(pf: Any) -> bool:
    """Whether each row group's rows come at or after the one before's, by
    the statistics of recorded_at (and seq where the times meet)."""
    md = pf.metadata
    cols = [md.schema.column(i).path for i in range(md.num_columns)]
    if "recorded_at" not in cols:
        return False
    t_col = cols.index("recorded_at")
    s_col = cols.index("seq") if "seq" in cols else None

    def span(rg: Any, col: int | None) -> tuple[Any, Any] | None:
        st = rg.column(col).statistics if col is not None else None
        return (st.min, st.max) if st is not None and st.has_min_max else None

    return _groups_in_order([(span(rg, t_col), span(rg, s_col))
                             for rg in (md.row_group(g) for g in range(md.num_row_groups))])


def _groups_in_order(groups: list[tuple[tuple[Any, Any] | None, tuple[Any, Any] | None]]) -> bool:
    """Whether each row group, given as its (min, max) of recorded_at and of seq (None: no
    statistics), starts at or after where the one before ended."""
    prev_t = prev_seq = None
    for t, sq in groups:
        if t is None:
            return False
        lo_t, hi_t = t
        if prev_t is not None and lo_t <= prev_t:
            # rows at the same time go by their message number: it must go on too
            if lo_t < prev_t or sq is None or prev_seq is None or sq[0] < prev_seq:
                return False
        prev_t = hi_t
        prev_seq = sq[1] if sq is not None else None
    return True


def _location(data: Any) -> Any:
    """The :class:`zorvane.storage.Location` of a dataset given as a path, a
    URL, a Location or a :class:`zorvane.data.Dataset`; None for rows given."""
    from ..storage import Location, locate

    if isinstance(data, (str, os.PathLike, Location)):
        return locate(data)
    location = getattr(data, "location", None)
    if isinstance(location, Location) and type(data).__name__ == "Dataset":
        return location
    return None


def _frame_venues(data: Any, markets: set[str]) -> dict[str, set[str]]:
    """The venues a frame's ``exchange`` column names for each market (none without the column)."""
    np = _np()
    cols = data if isinstance(data, Mapping) else {str(c): data[c] for c in getattr(data, "columns", ())}
    if "exchange" not in cols:
        return {}
    market = np.asarray(cols["market"] if "market" in cols else cols["market_id"], dtype=object).astype(str)
    venue = np.asarray(cols["exchange"], dtype=object).astype(str)
    out: dict[str, set[str]] = {}
    for m, v in set(zip(market.tolist(), venue.tolist())):
        if m in markets and v.strip() and v.lower() not in ("nan", "none"):
            out.setdefault(m, set()).add(v.strip().lower())
    return out


class _Source:
    """Where the rows come from: chunks in time order, and how many rows in all."""

    def __init__(self, data: Any, markets: set[str] | None, lo: float | None, hi: float | None,
                 footers: dict[str, _NativeFile | None] | None = None) -> None:
        """``footers``: the local files' footers read already (by path; None: not read natively)."""
        self.total = 0
        self.registry = _Markets()
        self.skipped = _Skipped()
        #: The markets replayed, the venues the data names for each, and the dataset's root (None: rows given).
        self.market_ids: set[str] = set()
        self.venues: dict[str, set[str]] = {}
        self.root: Any = None
        self._loc: Any = None
        #: What the chosen markets hold, for a time range that holds nothing.
        self.held = "no rows"
        loc = _location(data)
        if loc is not None:
            root = loc.url
            if loc.is_local and not os.path.isdir(root):
                raise FileNotFoundError(f"no dataset at {root}")
            import importlib.util

            # imported when a file needs it: the native reader reads the recorded files of a local dataset
            if importlib.util.find_spec("pyarrow") is None:  # pragma: no cover - depends on the install
                raise ImportError("backtests over a dataset need pyarrow: pip install pyarrow")
            pq = None
            recorded = any(loc.isdir(t) for t in _RECORDED)
            self._tables = _RECORDED if recorded else _COLLECTED
            if not recorded and not any(loc.isdir(t) for t in _COLLECTED):
                if not loc.is_local:
                    raise FileNotFoundError(f"no dataset at {root} (no {', '.join(_RECORDED + _COLLECTED)} "
                                            "tables under it)")
                raise ValueError(f"{root} holds no market data (no {', '.join(_RECORDED + _COLLECTED)} tables)")
            first = int(math.floor(lo / _DAY)) if lo is not None else None
            # end is excluded: an end at midnight opens nothing of that day
            last = int(math.ceil(hi / _DAY)) - 1 if hi is not None else None
            ids, every, self.held, self.venues = _chosen_markets(loc, self._tables, markets, first, last)
            self.market_ids = ids
            # The data's own terms are read through the same Location (its listings and footers kept).
            self.root = root if loc.is_local else loc
            self._loc = loc
            markets = None if every else ids
            self._days = _day_files(loc, self._tables, markets, first, last)
            self._reader = _Reader(pq, self.registry, markets, hi, self.skipped, loc, footers)
            self.by_files = True
            # Remote: the footers several at a time (each a round trip), kept for the reads.
            loc.read_footers([f for _, t in self._days for fs in t.values() for f in fs])
            total = 0
            for _, tables in self._days:
                for table, fs in tables.items():
                    for f in fs:
                        nf = self._reader.native_file(f) if table in _RECORDED else None
                        total += nf.rows if nf is not None else _parquet_file(self._reader.pq, f, loc).metadata.num_rows
            self.total = total
            self._frame = None
        else:
            frame = _normalise(data, self.skipped)
            present = set(frame["market"].tolist())
            if markets is not None:
                if not markets <= present:
                    raise ValueError(f"no market {_few(markets - present)} in the data (its markets: {_few(present)})")
                keep = _np().isin(frame["market"], list(markets))
                frame = {k: v[keep] for k, v in frame.items()}
                present = set(markets)
            self.market_ids = present
            self.venues = _frame_venues(data, present)
            if len(frame["ts"]):
                self.held = f"rows from {_iso(frame['ts'][0])} to {_iso(frame['ts'][-1])}"
            if hi is not None:
                keep = frame["ts"] < hi
                frame = {k: v[keep] for k, v in frame.items()}
            frame["market"] = self.registry.of_strings(frame["market"])
            self._frame = frame
            self.total = len(frame["ts"])
            self.by_files = False

    def chunks(self) -> Iterator[list[Iterator[tuple[Any, ...]]]]:
        """A day at a time, the day's streams of parts of rows: each part
        (ts, market, kind, side, price, size, msg), in time order or sorted
        by the feed, a stream's parts one after the other in time."""
        if self._frame is not None:
            yield [iter([tuple(self._frame[k] for k in _COLUMNS)])]
            return
        recorded = self._tables == _RECORDED
        read = self._reader.recorded if recorded else self._reader.collected
        for i, (_, files) in enumerate(self._days):
            streams = read(files)
            if recorded and i + 1 < len(self._days):
                self._reader.start_day(self._days[i + 1][1])  # remote: fetched while this day replays
            yield streams
