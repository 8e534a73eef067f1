"""The dataset's tables and how they are laid out on disk, and the writer
that adds a source's rows to it crash-safe (see ``help(zorvane.data)``)."""

from __future__ import annotations

import contextlib
import datetime as _dt
import json
import logging
import math
import os
import re
import threading
import time
import uuid
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any
from urllib.parse import unquote

_log = logging.getLogger("zorvane.data")


@dataclass(frozen=True)
class TableLayout:
    """How one table is laid out: the column whose UTC date is the ``date``
    partition, the market column and the venue column (None: no such column);
    ``append`` tables gain rows by rowid, run tables are rewritten whole."""

    time_column: str | None
    market_column: str | None
    append: bool = True
    venue_column: str | None = None


#: The tables the dataset can hold: the collector's, the recorder's and the engine journal's.
TABLES: dict[str, TableLayout] = {
    "orderbook_snapshots": TableLayout("recorded_at", "market_id", venue_column="exchange"),
    "market_trades": TableLayout("recorded_at", "market_id", venue_column="exchange"),
    "market_metadata": TableLayout("updated_at", "market_id", venue_column="exchange"),
    "book_updates": TableLayout("recorded_at", "market_id", venue_column="exchange"),
    "trades": TableLayout("recorded_at", "market_id", venue_column="exchange"),
    "market_events": TableLayout("recorded_at", "market_id", venue_column="exchange"),
    "candles": TableLayout("ts", "market_id", venue_column="exchange"),
    "event_metadata": TableLayout("updated_at", None),
    "fills": TableLayout("inserted_at", "market_id", venue_column="exchange"),
    "order_events": TableLayout("recorded_at", "market_id", venue_column="exchange"),
    "position_snapshots": TableLayout("snapshot_batch", "market_id", venue_column="exchange"),
    "feed_ticks": TableLayout("recorded_at", "market_id", venue_column="feed_name"),
    "risk_events": TableLayout("timestamp", None),
    "collector_runs": TableLayout(None, None, append=False),
    "strategy_runs": TableLayout(None, None, append=False),
}

#: The column every file gains: the source (database or run) that wrote the row.
SOURCE_COLUMN = "source_id"

#: Declared column types of the collector's tables (the journal's come from the file).
COLLECTOR_COLUMNS: dict[str, dict[str, str]] = {
    "orderbook_snapshots": {
        "id": "INTEGER", "market_id": "TEXT", "exchange": "TEXT", "bids_json": "TEXT", "asks_json": "TEXT",
        "bid_count": "INTEGER", "ask_count": "INTEGER", "best_bid": "REAL", "best_ask": "REAL",
        "mid_price": "REAL", "spread": "REAL", "timestamp": "REAL", "recorded_at": "REAL",
    },
    "market_trades": {
        "id": "INTEGER", "trade_id": "TEXT", "market_id": "TEXT", "exchange": "TEXT", "price": "REAL",
        "size": "REAL", "side": "TEXT", "maker": "TEXT", "taker": "TEXT", "timestamp": "REAL",
        "recorded_at": "REAL",
    },
    "market_metadata": {
        "market_id": "TEXT", "exchange": "TEXT", "name": "TEXT", "question": "TEXT", "description": "TEXT",
        "slug": "TEXT", "yes_token_id": "TEXT", "no_token_id": "TEXT", "condition_id": "TEXT",
        "neg_risk": "INTEGER", "status": "TEXT", "volume": "REAL", "liquidity": "REAL", "expiry": "TEXT",
        "rewards_json": "TEXT", "created_at": "TEXT", "updated_at": "REAL",
    },
    "collector_runs": {
        "run_id": "TEXT", "started_at": "REAL", "ended_at": "REAL", "config_json": "TEXT",
        "market_count": "INTEGER", "ob_snapshot_count": "INTEGER", "trade_count": "INTEGER",
    },
}

#: The recorder's tables: streaming book changes and trade prints, beside the
#: collector's polled books. ``id`` numbers a source's rows of the table from 1;
#: ``seq`` numbers the venue messages, so one snapshot's levels (or one message's
#: deltas) share it; ``timestamp`` is the venue's time (NaN: none), ``recorded_at``
#: the receive time, both unix seconds.
RECORDED_COLUMNS: dict[str, dict[str, str]] = {
    "book_updates": {
        "id": "INTEGER", "seq": "INTEGER", "market_id": "TEXT", "exchange": "TEXT", "kind": "TEXT",
        "side": "TEXT", "price": "REAL", "size": "REAL", "timestamp": "REAL", "recorded_at": "REAL",
    },
    "trades": {
        "id": "INTEGER", "seq": "INTEGER", "market_id": "TEXT", "exchange": "TEXT", "trade_id": "TEXT",
        "price": "REAL", "size": "REAL", "aggressor": "TEXT", "timestamp": "REAL", "recorded_at": "REAL",
    },
    "market_events": {
        "id": "INTEGER", "seq": "INTEGER", "timestamp": "REAL", "recorded_at": "REAL", "market_id": "TEXT",
        "exchange": "TEXT", "kind": "TEXT", "tick_size": "REAL", "min_size": "REAL", "payout": "REAL",
        "outcome": "TEXT", "fee_rate": "REAL", "fee_exponent": "REAL",
    },
}

#: The venues' published bars (Kalshi's candlesticks, Polymarket's price
#: history), imported as they are: one row per market and bar. ``ts`` is the
#: bar's end (unix seconds, inclusive, as Kalshi stamps them), ``interval_s``
#: its length in seconds; the ``price_*`` columns are the traded YES price's
#: open, high, low and close, ``yes_bid_*`` and ``yes_ask_*`` the best YES
#: bid's and ask's over the bar, in dollars per contract (NaN: the venue gave
#: none, a bar without trades has no traded price); ``volume`` the contracts
#: traded in the bar and ``open_interest`` those open at its end.
CANDLE_COLUMNS: dict[str, str] = {
    "id": "INTEGER", "market_id": "TEXT", "exchange": "TEXT", "ts": "REAL", "interval_s": "REAL",
    "price_open": "REAL", "price_high": "REAL", "price_low": "REAL", "price_close": "REAL",
    "yes_bid_open": "REAL", "yes_bid_high": "REAL", "yes_bid_low": "REAL", "yes_bid_close": "REAL",
    "yes_ask_open": "REAL", "yes_ask_high": "REAL", "yes_ask_low": "REAL", "yes_ask_close": "REAL",
    "volume": "REAL", "open_interest": "REAL",
}

#: How the recorder's tables are encoded. Rows come ten or so to a message,
#: so the encoding is most of a recorder's time: dictionaries only where
#: values repeat (names, and prices on a tick grid), the ascending ids and
#: message numbers as deltas, statistics only on the columns a reader filters
#: a file by (the ids, the times, the price, and the source, whose one name
#: per file lets a backtest tell an archive's books from the footer alone).
#: The Parquet types stay the plain ones every reader takes.
_RECORDED_ENCODING: dict[str, dict[str, Any]] = {
    "book_updates": {"dictionary": ["market_id", "exchange", "kind", "side", "price", "source_id"],
                     "delta": ["id", "seq"],
                     "statistics": ["id", "seq", "price", "timestamp", "recorded_at", "source_id"]},
    "trades": {"dictionary": ["market_id", "exchange", "aggressor", "price", "source_id"],
               "delta": ["id", "seq"], "statistics": ["id", "seq", "price", "timestamp", "recorded_at", "source_id"]},
}

_CODECS = ("none", "snappy", "gzip", "brotli", "lz4", "zstd")

DEFAULT_PARTITION = "__HIVE_DEFAULT_PARTITION__"
_STATE_DIR = "_zorvane"
_UNSAFE = re.compile(r"[^A-Za-z0-9._-]+")
_SOURCE = re.compile(r"[A-Za-z0-9_-]{1,64}")
_TMP_PART = re.compile(r"\.part-(?P<source>[A-Za-z0-9_-]+?)(?:-\d+-\d+)?\.parquet\.tmp")
_TMP_STATE = re.compile(r"\.state-(?P<source>[A-Za-z0-9_-]+)\.json\.[0-9a-f]+\.tmp")
_DAY = 86400.0
_MIN_DAY, _MAX_DAY = -719162, 2932896  # 0001-01-01 and 9999-12-31 in days since 1970-01-01


def _pyarrow() -> Any:
    try:
        import pyarrow  # type: ignore[import-untyped]
        import pyarrow.parquet  # type: ignore[import-untyped]  # noqa: F401
    except ImportError as exc:  # pragma: no cover - depends on the install
        raise ImportError("writing Parquet needs pyarrow: pip install pyarrow") from exc
    return pyarrow


def escape_partition_value(value: str) -> str:
    """Hive's escaping of a partition value: anything but letters, digits,
    ``-``, ``_`` and ``.`` as %XX of its UTF-8 bytes; empty as the default partition."""
    if value == "":
        return DEFAULT_PARTITION
    return _UNSAFE.sub(_escaped, value)


def _escaped(m: "re.Match[str]") -> str:
    return "".join(f"%{b:02X}" for b in m.group().encode("utf-8", "surrogatepass"))


def _day_text(day: int | None) -> str:
    if day is None:
        return DEFAULT_PARTITION
    return (_dt.date(1970, 1, 1) + _dt.timedelta(days=day)).isoformat()


def market_value(market: str | None, venue: str | None = "") -> str:
    """The ``market`` partition value (unescaped) of a row of ``market`` on ``venue``."""
    if not market:
        return ""
    return f"{venue or ''}:{market}"


def partition_path(table: str, day: int | None, market: str | None, venue: str | None = "") -> str:
    """The partition directory, relative to the root, of a row of ``table``
    written on ``day`` (days since 1970-01-01, None: unknown) for ``market``
    on ``venue``."""
    return _partition_dir(table, day, market_value(market, venue))


def _partition_dir(table: str, day: int | None, value: str) -> str:
    layout = TABLES[table]
    parts = [table]
    if layout.time_column is not None:
        parts.append(f"date={_day_text(day)}")
    if layout.market_column is not None:
        parts.append(f"market={escape_partition_value(value)}")
    return "/".join(parts)


def _market_of_dir(name: str) -> str | None:
    """The market id of a ``market=`` directory name (older datasets: no venue part)."""
    if not name.startswith("market="):
        return None
    value = name[len("market="):]
    if value == DEFAULT_PARTITION:
        return ""
    text = unquote(value)
    return text.split(":", 1)[1] if ":" in text else text


def _arrow_type(pa: Any, declared: str) -> Any:
    d = (declared or "").upper()
    if "INT" in d:
        return pa.int64()
    if any(k in d for k in ("REAL", "FLOA", "DOUB")):
        return pa.float64()
    return pa.string()


def _column_array(pa: Any, values: Sequence[Any], typ: Any) -> Any:
    try:
        return pa.array(values, type=typ)
    except (pa.ArrowInvalid, pa.ArrowTypeError, OverflowError, TypeError, ValueError):
        pass
    # SQLite keeps whatever a statement stored: convert value by value, and
    # keep a value that cannot be converted as NULL, said once per column.
    lost = 0
    fixed: list[Any] = []
    for v in values:
        if v is None:
            fixed.append(None)
            continue
        try:
            if pa.types.is_int64(typ):
                fixed.append(int(v) if not isinstance(v, float) or v.is_integer() else None)
            elif pa.types.is_float64(typ):
                fixed.append(float(v))
            else:
                text = v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v)
                fixed.append(v if isinstance(v, str) else text)
        except (TypeError, ValueError, OverflowError):
            fixed.append(None)
        if fixed[-1] is None:
            lost += 1
    if lost:
        _log.warning("%d values did not fit the column type %s and were stored as NULL", lost, typ)
    return pa.array(fixed, type=typ)


@dataclass
class Batch:
    """Rows of one table, in rowid order: column names, their declared SQLite
    types, the rowids and the rows (tuples in column order)."""

    table: str
    columns: list[str]
    types: list[str]
    rowids: list[int]
    rows: list[tuple[Any, ...]]

    def __len__(self) -> int:
        return len(self.rows)

    def extend(self, other: "Batch") -> None:
        if other.columns != self.columns:
            raise ValueError(f"{self.table}: the columns changed between batches")
        self.rowids.extend(other.rowids)
        self.rows.extend(other.rows)

    def to_arrow(self) -> Any:
        pa = _pyarrow()
        cols = list(zip(*self.rows)) if self.rows else [()] * len(self.columns)
        arrays = [_column_array(pa, list(c), _arrow_type(pa, t)) for c, t in zip(cols, self.types)]
        return pa.Table.from_arrays(arrays, names=list(self.columns))


def _fsync_dir(path: Path) -> None:
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:  # pragma: no cover - platforms without directory handles
        return
    try:
        os.fsync(fd)
    except OSError:  # pragma: no cover
        pass
    finally:
        os.close(fd)


def _write_atomic_text(path: Path, text: str) -> None:
    tmp = path.with_name(f".{path.name}.{uuid.uuid4().hex[:8]}.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    _fsync_dir(path.parent)


def _lock(path: Path) -> Any:
    """The file at ``path`` opened and locked (exclusive, not waiting), or None
    when another process holds it. A lock file removed by a cleaner between our
    open and our lock is no lock: opened again until the locked file is the one
    at the path."""
    try:
        import fcntl
    except ImportError:  # pragma: no cover - no advisory locks on this platform
        return open(path, "a+")  # noqa: SIM115
    while True:
        f = open(path, "a+")  # noqa: SIM115 - held by the caller
        try:
            fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            f.close()
            return None
        try:
            now = os.stat(path)
        except FileNotFoundError:
            f.close()
            continue
        mine = os.fstat(f.fileno())
        if (now.st_ino, now.st_dev) == (mine.st_ino, mine.st_dev):
            return f
        f.close()


def _unlink(path: Path) -> None:
    with contextlib.suppress(FileNotFoundError):
        path.unlink()


#: Rows per row group of the files a writer makes when neither its argument
#: nor the environment variable says.
_ROW_GROUP_ROWS = 1 << 16
_ROW_GROUP_ENV = "ZORVANE_ROW_GROUP_ROWS"


def _row_group_rows(value: int | None = None, where: str = "row_group_size") -> int:
    """The rows per row group of a writer: ``value`` (the argument named
    ``where``), else the ``ZORVANE_ROW_GROUP_ROWS`` environment variable,
    else 65,536. A value that is not a whole number from 1 to 2**31 raises
    ValueError."""
    if value is None:
        text = os.environ.get(_ROW_GROUP_ENV, "").strip()
        if not text:
            return _ROW_GROUP_ROWS
        where = _ROW_GROUP_ENV
        try:
            value = int(text)
        except ValueError:
            raise ValueError(f"{where} must be a whole number of rows, not {text!r}") from None
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= 1 << 31:
        raise ValueError(f"{where} must be a whole number of rows from 1 to 2**31, not {value!r}")
    return value


def _numpy_of(pa: Any, arr: Any) -> Any:
    """A numeric Arrow array without nulls as a view of its values (``to_numpy``
    goes through a slower conversion whenever the array carries a validity bitmap)."""
    import numpy as np

    t = arr.type
    if len(arr) and not arr.null_count and (pa.types.is_integer(t) or pa.types.is_floating(t)):
        # The dtype from the width (to_pandas_dtype would load pandas).
        kind = "f" if pa.types.is_floating(t) else "i" if pa.types.is_signed_integer(t) else "u"
        dtype = np.dtype(f"{kind}{t.bit_width // 8}")
        return np.frombuffer(arr.buffers()[1], dtype=dtype)[arr.offset:arr.offset + len(arr)]
    return arr.to_numpy(zero_copy_only=False)


def _cores() -> int:
    """The cores this process may run on (at most 8)."""
    try:
        n = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # pragma: no cover - platforms without affinity
        n = os.cpu_count() or 1
    return max(1, min(n, 8))


def _flush_close(f: Any) -> None:
    """A file written and flushed from Python, made durable and closed."""
    try:
        os.fsync(f.fileno())
    finally:
        f.close()


def _codec(name: Any) -> str:
    """A Parquet codec named by the caller, checked before any row is taken
    (a name pyarrow refuses would fail the first commit, rows held)."""
    text = name.strip().lower() if isinstance(name, str) else None
    if text not in _CODECS:
        raise ValueError(f"compression must be one of {', '.join(_CODECS)}, not {name!r}")
    return text


class ParquetWriter:
    """Writes batches of rows from one source into the dataset at ``root``,
    each batch all or nothing.

    ``source`` names the database or run (``help(zorvane.data)``); ``commit``
    takes the new rows of any tables with the rowid up to which each table is
    now stored, and returns the files it made visible. ``marks`` are those
    rowids as last committed: a restarted writer (after a crash included) goes
    on from them. ``resumable=False`` marks a source that never comes back (a
    Parquet-only run): its resume point is removed when it closes, or by the
    next writer if it was killed. One writer per source at a time: a second one
    is refused while the first holds the source's lock file. A new writer first
    finishes or removes what writers that died left behind. A source that
    never resumes keeps no resume point: its files become visible one by one
    (a crash may leave part of a batch visible, never a row twice).

    ``row_group_size``: rows per row group of each file, at most (None: the
    ``ZORVANE_ROW_GROUP_ROWS`` environment variable, else 65,536). Row groups
    keep their statistics, so a backtest reads a file a row group at a time,
    the next ones while the current ones replay, rather than whole.
    ``compression``: the Parquet codec of every file: ``"none"``,
    ``"snappy"``, ``"gzip"``, ``"brotli"``, ``"lz4"`` or ``"zstd"``.
    """

    def __init__(self, root: str | os.PathLike[str], source: str, *, compression: str = "zstd",
                 row_group_size: int | None = None, resumable: bool = True) -> None:
        if not _SOURCE.fullmatch(source):
            raise ValueError(f"source must be 1-64 letters, digits, '-' or '_', not {source!r}")
        compression = _codec(compression)
        rows = _row_group_rows(row_group_size)
        self._pa = _pyarrow()
        self.root = Path(root)
        self.source = source
        self.compression = compression
        self.row_group_size = rows
        self.resumable = bool(resumable)
        self.files_written = 0
        self.bytes_written = 0
        self.rows_written: dict[str, int] = {}
        self._count_mu = threading.Lock()
        self._source_column: Any = None
        self._state_dir = self.root / _STATE_DIR
        self._state_dir.mkdir(parents=True, exist_ok=True)
        self._state_path = self._state_path_of(source)
        self._lock_path = self._state_dir / f"lock-{source}"
        self._lock_file = _lock(self._lock_path)
        if self._lock_file is None:
            raise RuntimeError(f"another writer is writing source {source} into {self.root}")
        self.marks: dict[str, int] = {}
        try:
            self._recover(source)
            self.marks = {str(k): int(v) for k, v in self._read_state(source).get("marks", {}).items()}
            self._clean_leftovers()
        except BaseException:
            self.close()
            raise

    # -- state -----------------------------------------------------------------
    def _state_path_of(self, source: str) -> Path:
        return self._state_dir / f"state-{source}.json"

    def _read_state(self, source: str) -> dict[str, Any]:
        try:
            state: dict[str, Any] = json.loads(self._state_path_of(source).read_text(encoding="utf-8"))
            return state
        except FileNotFoundError:
            return {}
        except ValueError:  # pragma: no cover - written atomically, so only by hand
            _log.warning("%s: unreadable resume point of source %s ignored", self.root, source)
            return {}

    def _write_state(self, pending: list[tuple[str, str]]) -> None:
        state = {"source": self.source, "marks": self.marks, "pending": pending, "written_at": time.time(),
                 "resumable": self.resumable}
        _write_atomic_text(self._state_path, json.dumps(state, sort_keys=True))

    def _recover(self, source: str) -> dict[str, Any]:
        """Finishes the last batch of ``source`` (whose lock we hold) if it was
        decided, and removes its temporary files; returns its state."""
        state = self._read_state(source)
        pending = state.get("pending", [])
        # The batch was recorded before its files were renamed: finish it.
        for pair in pending if isinstance(pending, list) else [pending]:
            checked = self._pending_pair(pair, source)
            if checked is None:
                continue
            t, f = checked
            if t.exists():
                os.replace(t, f)
                _fsync_dir(f.parent)
            elif not f.exists():
                _log.warning("%s: a file of the last batch is missing: %s", self.root, f)
        if pending:
            state["pending"] = []
            _write_atomic_text(self._state_path_of(source), json.dumps(state, sort_keys=True))
        # Temporary files not named in the record: a batch cut short before it
        # was recorded. Its rows are read again from the marks (or were lost
        # with a Parquet-only run's memory).
        for tmp in self._temp_files().get(source, []):
            _unlink(tmp)
        if state.get("discarding"):
            # A writer was taking the source's rows back when it died: finish it.
            self._remove_files_of(source)
            _unlink(self._state_path_of(source))
            return {}
        return state

    def _remove_files_of(self, source: str) -> int:
        """Removes every part file ``source`` wrote into the dataset; returns how many."""
        whole, prefix = f"part-{source}.parquet", f"part-{source}-"
        mine = re.compile(re.escape(prefix) + r"\d+-\d+\.parquet")
        n = 0
        for dirpath, _, filenames in os.walk(self.root):
            for name in filenames:
                if name == whole or mine.fullmatch(name):
                    _unlink(Path(dirpath) / name)
                    n += 1
        return n

    def discard(self) -> int:
        """Takes back every row this source committed (its files removed) and
        its resume point: the source is as if it never wrote. Crash-safe: a
        writer killed part way is finished by the next one. Returns the files
        removed."""
        state = {"source": self.source, "marks": {}, "pending": [], "discarding": True,
                 "written_at": time.time(), "resumable": self.resumable}
        _write_atomic_text(self._state_path, json.dumps(state, sort_keys=True))
        n = self._remove_files_of(self.source)
        _unlink(self._state_path)
        _fsync_dir(self._state_dir)
        self.marks = {}
        return n

    def _pending_pair(self, pair: Any, source: str) -> tuple[Path, Path] | None:
        """A pending (temporary, final) pair of ``source``'s resume file as paths,
        when it is one this writer makes: both relative, inside the dataset (no
        link or ``..`` out of it), the final one a part file of the source and
        the temporary one its hidden copy beside it. Anything else (a resume
        file edited by hand or by someone else) is refused, said, and left."""
        where = self._state_path_of(source)
        ok = isinstance(pair, (list, tuple)) and len(pair) == 2 and all(isinstance(p, str) for p in pair)
        if ok:
            tmp, final = Path(pair[0]), Path(pair[1])
            ok = (not tmp.is_absolute() and not final.is_absolute() and ".." not in tmp.parts
                  and ".." not in final.parts and tmp.parent == final.parent and tmp.name == f".{final.name}.tmp"
                  and final.name.endswith(".parquet")
                  and (final.name == f"part-{source}.parquet" or final.name.startswith(f"part-{source}-")))
        if ok:
            root = os.path.realpath(self.root)
            t, f = self.root / tmp, self.root / final
            ok = os.path.commonpath([root, os.path.realpath(f.parent)]) == root and \
                os.path.realpath(f.parent) != root
        if not ok:
            _log.warning("%s: the pending file %r is not one of this dataset's part files: left as it is",
                         where, pair)
            return None
        return t, f

    def _temp_files(self) -> dict[str, list[Path]]:
        """Temporary files in the dataset, by the source that wrote them."""
        out: dict[str, list[Path]] = {}
        for dirpath, dirnames, filenames in os.walk(self.root):
            for name in filenames:
                if not name.endswith(".tmp"):
                    continue
                m = _TMP_PART.fullmatch(name) or _TMP_STATE.fullmatch(name)
                if m:
                    out.setdefault(m.group("source"), []).append(Path(dirpath) / name)
        return out

    def _clean_leftovers(self) -> None:
        """What writers that no longer hold their lock left: their decided batch
        finished, temporary files and lock file removed, and the resume point of
        a run that cannot resume removed. A source whose lock is held is left alone."""
        sources = {p.name[len("lock-"):] for p in self._state_dir.glob("lock-*")}
        sources |= {p.name[len("state-"):-len(".json")] for p in self._state_dir.glob("state-*.json")}
        sources |= set(self._temp_files())
        for source in sorted(sources - {self.source}):
            if not _SOURCE.fullmatch(source):
                continue
            lock = self._state_dir / f"lock-{source}"
            held = _lock(lock)
            if held is None:
                continue  # a live writer
            try:
                state = self._recover(source)
                if state and state.get("resumable") is False:
                    _unlink(self._state_path_of(source))
                _unlink(lock)
            finally:
                held.close()
            _log.info("%s: cleaned what the writer of source %s left behind", self.root, source)

    def close(self) -> None:
        """Releases the source's lock (and removes the lock file)."""
        if self._lock_file is not None and not self._lock_file.closed:
            if not self.resumable:
                self.forget_state()
            _unlink(self._lock_path)
            self._lock_file.close()

    def __enter__(self) -> "ParquetWriter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def forget_state(self) -> None:
        """Removes this source's resume point (a source that will never come back)."""
        _unlink(self._state_path)

    # -- writing ---------------------------------------------------------------
    def _with_source(self, table: Any) -> Any:
        if SOURCE_COLUMN in table.column_names:
            table = table.drop_columns([SOURCE_COLUMN])
        pa = self._pa
        # One value for every row: a dictionary of one, so the encoder takes
        # it as it stands instead of hashing each row's copy (the file's
        # column is a plain string all the same). Made once, sliced per file.
        n = table.num_rows
        with self._count_mu:
            source = self._source_column
            if source is None or len(source) < n:
                import numpy as np

                source = pa.DictionaryArray.from_arrays(pa.array(np.zeros(max(n, 1 << 16), dtype=np.int8)),
                                                        pa.array([self.source], pa.string()), safe=False)
                self._source_column = source
        return table.append_column(SOURCE_COLUMN, source.slice(0, n))

    def _options(self, table_name: str, table: Any) -> dict[str, Any]:
        """write_table's encoding settings of a table's file."""
        enc = _RECORDED_ENCODING.get(table_name)
        if enc is None:
            return {}
        have = set(table.column_names)
        return {"use_dictionary": [c for c in enc["dictionary"] if c in have],
                "column_encoding": {c: "DELTA_BINARY_PACKED" for c in enc["delta"] if c in have},
                "write_statistics": [c for c in enc["statistics"] if c in have]}

    def _write_file(self, table: Any, directory: Path, name: str, table_name: str = "",
                    flush: Any = None) -> tuple[str, str]:
        """Writes one file under its temporary name; ``flush(f)`` takes the
        open file to flush to disk and close (None: here, now)."""
        pq = self._pa.parquet
        directory.mkdir(parents=True, exist_ok=True)
        tmp = directory / f".{name}.tmp"
        table = self._with_source(table)
        f = open(tmp, "wb")  # noqa: SIM115 - closed here or by flush
        try:
            pq.write_table(table, f, compression=self.compression, row_group_size=self.row_group_size,
                           store_schema=False, **self._options(table_name, table))
            f.flush()
            size = f.tell()
        except BaseException:
            f.close()
            raise
        with self._count_mu:
            self.bytes_written += size
        if flush is None:
            _flush_close(f)
            return str(tmp.relative_to(self.root)), str((directory / name).relative_to(self.root))
        flush(f)
        return str(tmp.relative_to(self.root)), str((directory / name).relative_to(self.root))

    def _map(self, fn: Any, items: Sequence[Any], workers: int | None = None) -> list[Any]:
        """fn over items, several at a time (``workers``, default 8): flushing
        files to disk releases the interpreter lock, and the disk takes
        concurrent flushes in one go."""
        workers = min(len(items), workers or 8)
        if workers <= 1:
            return [fn(x) for x in items]
        from concurrent.futures import ThreadPoolExecutor

        with ThreadPoolExecutor(max_workers=workers) as pool:
            futures = [pool.submit(fn, x) for x in items]
            out, error = [], None
            for f in futures:  # wait for all: none may still write once we clean up
                try:
                    out.append(f.result())
                except BaseException as exc:  # noqa: BLE001 - the first is raised below
                    out.append(None)
                    error = error or exc
            if error is not None:
                raise error
            return out

    def _write_files(self, jobs: list[tuple[Any, Path, str, str]]) -> list[tuple[str, str]]:
        """Each (rows, directory, name, table) written whole under its temporary
        name; on any failure none is left. Files are encoded on as many
        threads as the process has cores (more would only hold more files'
        buffers at once) and flushed to disk on threads of their own, while
        the next ones are encoded."""
        written: list[tuple[str, str] | None] = [None] * len(jobs)
        from concurrent.futures import ThreadPoolExecutor

        io = ThreadPoolExecutor(max_workers=8) if len(jobs) > 1 else None
        flushing: list[Any] = []
        room = threading.BoundedSemaphore(64)  # files written but not yet on disk, open meanwhile

        def flush(f: Any) -> None:
            assert io is not None
            try:
                room.acquire()
            except BaseException:
                f.close()  # not handed over (an interrupt while waiting for room)
                raise

            def done(f: Any = f) -> None:
                try:
                    _flush_close(f)
                finally:
                    room.release()

            flushing.append(io.submit(done))

        def one(i: int) -> None:
            written[i] = self._write_file(*jobs[i], flush=flush if io is not None else None)

        error: BaseException | None = None
        try:
            self._map(one, list(range(len(jobs))), workers=_cores())
        except BaseException as exc:  # noqa: BLE001 - raised once every flush is over
            error = exc
        if io is not None:
            io.shutdown(wait=True)  # none may still write once we clean up
            for fut in flushing:
                if fut.exception() is not None and error is None:
                    error = fut.exception()
        if error is not None:
            for i, (_, directory, name, _) in enumerate(jobs):
                _unlink(directory / f".{name}.tmp")
            raise error
        return [w for w in written if w is not None]

    def _days(self, table: Any, column: str | None) -> Any:
        """Each row's day (days since 1970-01-01; _MAX_DAY + 1: none)."""
        import numpy as np

        n = table.num_rows
        if column is None or column not in table.column_names:
            return np.full(n, _MAX_DAY + 1, dtype=np.int64)
        col = table.column(column)
        day = self._one_day(col)
        if day is not None:
            return np.full(n, day, dtype=np.int64)
        if self._pa.types.is_integer(col.type) or self._pa.types.is_floating(col.type):
            t = col.cast(self._pa.float64()).to_numpy(zero_copy_only=False).astype(np.float64, copy=False)
        else:  # a time that is not a number has no date
            t = np.full(n, np.nan)
        with np.errstate(invalid="ignore"):
            days = np.floor(t / _DAY)
        ok = np.isfinite(days) & (days >= _MIN_DAY) & (days <= _MAX_DAY)
        return np.where(ok, days, _MAX_DAY + 1).astype(np.int64)

    def _one_day(self, col: Any) -> int | None:
        """The day of every row of a time column when they all fall on one
        (a batch of a few seconds does), looked at chunk by chunk without a
        copy; None when they do not or it cannot tell so cheaply."""
        import numpy as np

        pa = self._pa
        if col.type != pa.float64() or col.null_count or not len(col):
            return None
        lo, hi = math.inf, -math.inf
        for chunk in col.chunks:
            if not len(chunk):
                continue
            v = chunk.to_numpy(zero_copy_only=True)
            a, b = float(v.min()), float(v.max())  # NaN anywhere makes both NaN
            if not (math.isfinite(a) and math.isfinite(b)):
                return None
            lo, hi = min(lo, a), max(hi, b)
        first, last = math.floor(lo / _DAY), math.floor(hi / _DAY)
        if first != last or not _MIN_DAY <= first <= _MAX_DAY:
            return None
        return int(first)

    def _uniform(self, table: Any, column: str) -> bool:
        """Whether every row of ``column`` holds its first row's value (no nulls)."""
        col = table.column(column)
        if col.null_count:
            return False
        pa = self._pa
        if pa.types.is_dictionary(col.type) and col.num_chunks:
            # A dictionary of one value (a recorder's feed of one market) says it without the rows.
            d0 = col.chunk(0).dictionary
            if len(d0) == 1 and not d0.null_count and all(c.dictionary.equals(d0) for c in col.chunks):
                return True
            # Else the codes say it: each chunk's one code, naming one value throughout.
            seen = None
            for c in col.chunks:
                if not len(c):
                    continue
                lo, hi = pa.compute.min_max(c.indices).values()
                if lo.as_py() != hi.as_py():
                    return False
                v = c.dictionary[lo.as_py()].as_py()
                if seen is not None and v != seen[0]:
                    return False
                seen = (v,)
            return seen is not None
        first = col[0]
        return bool(self._pa.compute.all(self._pa.compute.equal(col, first)).as_py())

    def _partitions(self, table_name: str, table: Any, seqs: Any) -> Iterator[tuple[str, Any, int, int]]:
        """(relative directory, rows, first, last sequence number) per partition, rows in order."""
        import numpy as np

        pa = self._pa
        layout = TABLES[table_name]
        n = table.num_rows
        days = self._days(table, layout.time_column)
        keys = np.zeros(n, dtype=np.int64)
        values: list[str] = [""]
        if layout.market_column is not None and layout.market_column in table.column_names and n and \
                self._uniform(table, layout.market_column) and (
                    layout.venue_column is None or layout.venue_column not in table.column_names
                    or self._uniform(table, layout.venue_column)):
            # One market of one venue (a collector's held rows come so): no per-row key.
            m0 = table.column(layout.market_column)[0].as_py() or ""
            v0 = ""
            if layout.venue_column is not None and layout.venue_column in table.column_names:
                v0 = table.column(layout.venue_column)[0].as_py() or ""
            values = [market_value(str(m0), str(v0))]
        elif layout.market_column is not None and layout.market_column in table.column_names and \
                pa.types.is_dictionary(table.column(layout.market_column).type) and (
                    layout.venue_column is None or layout.venue_column not in table.column_names
                    or self._uniform(table, layout.venue_column)):
            # Markets as codes into their names (an archive's rows come so): a key per name, not per row.
            col = table.column(layout.market_column).unify_dictionaries()
            names = col.chunk(0).dictionary.cast(pa.string()).to_pylist() if col.num_chunks else []
            v0 = ""
            if layout.venue_column is not None and layout.venue_column in table.column_names:
                v0 = str(table.column(layout.venue_column)[0].as_py() or "")
            values = [market_value(str(m or ""), v0) for m in names] + [""]
            keys = np.concatenate([_numpy_of(pa, pa.compute.fill_null(c.indices, len(names)))
                                   for c in col.chunks]).astype(np.int64)
        elif layout.market_column is not None and layout.market_column in table.column_names:
            market = pa.compute.fill_null(table.column(layout.market_column).cast(pa.string()), "")
            if layout.venue_column is not None and layout.venue_column in table.column_names:
                venue = pa.compute.fill_null(table.column(layout.venue_column).cast(pa.string()), "")
                value = pa.compute.binary_join_element_wise(venue, market, ":")
                # An empty market id has no venue part (the default partition).
                value = pa.compute.if_else(pa.compute.equal(market, ""), market, value)
            else:
                value = pa.compute.binary_join_element_wise(pa.scalar(""), market, ":")
                value = pa.compute.if_else(pa.compute.equal(market, ""), market, value)
            enc = value.combine_chunks().dictionary_encode() if hasattr(value, "combine_chunks") \
                else value.dictionary_encode()
            values = enc.dictionary.to_pylist()
            keys = enc.indices.to_numpy(zero_copy_only=False).astype(np.int64)
        if n and days.min() == days.max():
            uniq_days, day_index = days[:1], np.zeros(n, dtype=np.int64)
        else:
            uniq_days, day_index = np.unique(days, return_inverse=True)
        m = max(len(values), 1)
        keys = day_index.astype(np.int64) * m + keys
        seqs = np.asarray(seqs, dtype=np.int64)
        runs = np.flatnonzero(np.diff(keys)) + 1 if n else np.zeros(0, dtype=np.int64)
        if n and not len(runs):  # one partition: no copy
            groups: Iterable[tuple[int, Any]] = [(int(keys[0]), None)]
        elif len(runs) + 1 == len(np.unique(keys[np.concatenate(([0], runs))])):
            # Each partition's rows side by side (a file's rows come grouped by market): slices, no copy.
            starts = np.concatenate(([0], runs))
            ends = np.concatenate((runs, [n]))
            for a, b in zip(starts, ends):
                k = int(keys[a])
                d = int(uniq_days[k // m])
                yield (_partition_dir(table_name, d if d <= _MAX_DAY else None, values[k % m]),
                       table.slice(int(a), int(b - a)), int(seqs[a]), int(seqs[b - 1]))
            return
        else:
            order = np.argsort(keys, kind="stable")
            sorted_keys = keys[order]
            bounds = np.flatnonzero(np.diff(sorted_keys)) + 1
            starts = np.concatenate(([0], bounds))
            ends = np.concatenate((bounds, [n]))
            groups = [(int(sorted_keys[a]), order[a:b]) for a, b in zip(starts, ends)]
            if table.num_columns and table.column(0).num_chunks > 1:
                # A take from many chunks joins them all first, once per partition: join them once.
                table = table.unify_dictionaries().combine_chunks()
        for k, idx in groups:
            d = int(uniq_days[k // m])
            day = d if d <= _MAX_DAY else None
            rel = _partition_dir(table_name, day, values[k % m])
            if idx is None:
                yield rel, table, int(seqs[0]), int(seqs[-1])
            else:
                yield rel, table.take(pa.array(idx)), int(seqs[idx[0]]), int(seqs[idx[-1]])

    def commit(self, batches: Iterable[Batch], marks: Mapping[str, int] | None = None) -> list[str]:
        """Stores the batches and moves the marks, all or nothing; returns the
        new files (relative to the root). Run tables are rewritten whole from
        the batch given for them."""
        return self.commit_tables(((b.table, b.to_arrow(), b.rowids) for b in batches if len(b)), marks)

    def commit_tables(self, tables: Iterable[tuple[str, Any, Any]],
                      marks: Mapping[str, int] | None = None) -> list[str]:
        """:meth:`commit` for Arrow tables: (table name, pyarrow.Table, the rows'
        sequence numbers (rowids or ids), ascending)."""
        jobs: list[tuple[Any, Path, str, str]] = []
        written_rows: dict[str, int] = {}
        for name, table, seqs in tables:
            if name not in TABLES:
                raise ValueError(f"unknown table {name!r} (known: {', '.join(TABLES)})")
            if not table.num_rows:
                continue
            if TABLES[name].append:
                for rel, part, first, last in self._partitions(name, table, seqs):
                    jobs.append((part, self.root / rel, f"part-{self.source}-{first}-{last}.parquet", name))
            else:
                jobs.append((table, self.root / name, f"part-{self.source}.parquet", name))
            written_rows[name] = written_rows.get(name, 0) + table.num_rows
        staged = self._write_files(jobs)
        new_marks = dict(self.marks)
        new_marks.update({k: int(v) for k, v in (marks or {}).items()})
        if not self.resumable:
            # A source that never resumes has no resume point to keep in step
            # with its files: each whole file is simply renamed (a crash may
            # leave part of a batch visible, and never a row twice).
            self.marks = new_marks
            staged_now, staged = staged, []
            dirs = set()
            for tmp, final in staged_now:
                os.replace(self.root / tmp, self.root / final)
                dirs.add((self.root / final).parent)
            self._map(_fsync_dir, sorted(dirs))
            return self._committed(staged_now, written_rows)
        old_marks, self.marks = self.marks, new_marks
        try:
            # From here the batch is decided: a crash is finished by the next writer.
            self._write_state(staged)
        except BaseException:
            self.marks = old_marks
            for tmp, _ in staged:
                _unlink(self.root / tmp)
            raise
        dirs = set()
        for tmp, final in staged:
            os.replace(self.root / tmp, self.root / final)
            dirs.add((self.root / final).parent)
        self._map(_fsync_dir, sorted(dirs))
        self._write_state([])
        return self._committed(staged, written_rows)

    def _committed(self, staged: list[tuple[str, str]], written_rows: dict[str, int]) -> list[str]:
        self.files_written += len(staged)
        for k, v in written_rows.items():
            self.rows_written[k] = self.rows_written.get(k, 0) + v
        return [final for _, final in staged]
