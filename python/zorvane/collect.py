"""The collector with a progress line, per-loop status and Parquet output.

    status = zorvane.collect(["<token id>", ...], "market-data/")   # until Ctrl-C
    status = zorvane.collect(markets, "market-data/", duration=3600, db_path=None)

or, without blocking::

    with zorvane.ParquetCollector(markets, "market-data/") as run:
        ...
        print(run.status().line())

How the rows reach Parquet:

* Besides SQLite (``db_path`` a file, the default "collector.db"): the native
  :class:`_zorvane.Collector` writes its rows into its SQLite database as
  always; a Python thread reads the rows added since the last read (by rowid,
  through the collector's own connection) every ``poll_secs`` and writes them
  as one batch of Parquet files (:class:`zorvane.data.ParquetWriter`: per
  table, date and market; temporary name, fsync, rename) every ``roll_secs``
  or once ``rows_per_file`` rows wait, and at stop. The rowid up to which each
  table is stored is saved with every batch, so a crash or a kill loses nothing
  that reached SQLite: the next run on the same database goes on from there,
  and a batch cut short leaves no visible file.
* Instead of SQLite (``db_path=None``): no database at all. The collector's
  loops hold their rows in memory, per table and market, already in Arrow's
  column layout; the writer thread takes them over whole (no copy, no Python
  per row) and writes them the same way. Each run is a source of its own (its
  run id), numbering its rows from 1. Trades are recognised by market and
  ``trade_id``: at start the collector loads the ids of each market's newest
  stored trades from the dataset (many more than the venue lists on one poll),
  so a restart never writes a trade again. A crash or a kill loses the rows not
  yet written (at most ``roll_secs`` worth); what it leaves (temporary files,
  its lock and resume point) is cleaned up by the next run on the dataset.

Each market's order rules and resolution, as the venue reports them, go to
the dataset's ``market_events`` table (see :mod:`zorvane.data`): a Polymarket
book's ``tick_size`` and ``min_order_size`` (a "rules" row when first seen, a
"tick_size" row when they change), a Kalshi market record's price grid and
fractional trading and, once it settles, its result ("resolution"). They are
held in memory until the next batch: a crash loses those not yet written, and
the next run reads them again from the venue (rules at its start, a result
while the market stays settled).

Needs pyarrow for Parquet output: ``pip install pyarrow`` (the ``scale`` extra).
"""

from __future__ import annotations

import logging
import math
import os
import sys
import threading
import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, TextIO

import _zorvane

# The collector's private row readers are not part of the typed surface.
_native: Any = _zorvane

from . import data as _data

__all__ = ["ParquetCollector", "CollectStatus", "LoopStatus", "collect"]

_log = logging.getLogger("zorvane.collect")

#: Tables a collector writes that go to the dataset as they grow.
_STREAMED = ("orderbook_snapshots", "market_trades", "market_metadata")
_READ_LIMIT = 50_000
#: Per market, how many of the newest stored trades a Parquet-only run
#: recognises from the start (the collector keeps as many while it runs).
_TRADES_KEPT = 1000


@dataclass(frozen=True)
class LoopStatus:
    """One collection loop: an order-book or trades loop of one market, or the
    metadata loop over all markets (``market`` ""). ``passes`` counts its
    passes, ``rows`` the rows it wrote, ``errors`` its failures (a metadata
    pass can record one per market); times are unix seconds (0.0: never)."""

    kind: str
    market: str
    passes: int
    rows: int
    errors: int
    last_error: str
    last_pass_at: float
    last_error_at: float
    last_pass_failed: bool = False

    @property
    def failing(self) -> bool:
        """Its latest pass recorded an error."""
        return self.last_pass_failed


@dataclass(frozen=True)
class CollectStatus:
    """The native :class:`_zorvane.CollectorStatus` figures, each loop's own,
    and the Parquet output's."""

    is_running: bool
    uptime_secs: float
    ob_snapshots_total: int
    trades_total: int
    metadata_updates_total: int
    errors_total: int
    last_error: str
    markets_active: int
    db_size_bytes: int
    loops: tuple[LoopStatus, ...] = ()
    parquet_dir: str | None = None
    parquet_rows: dict[str, int] = field(default_factory=dict)
    parquet_files: int = 0
    parquet_bytes: int = 0
    buffered_rows: int = 0
    last_flush_at: float = 0.0
    parquet_error: str = ""

    @property
    def failing_loops(self) -> tuple[LoopStatus, ...]:
        return tuple(loop for loop in self.loops if loop.failing)

    def line(self, width: int = 160) -> str:
        """One line for a terminal: what is running, what it wrote, what failed."""
        up = int(self.uptime_secs)
        parts = [
            f"{'running' if self.is_running else 'stopped'} {up // 3600:d}:{up // 60 % 60:02d}:{up % 60:02d}",
            f"{self.markets_active} markets",
            f"books {self.ob_snapshots_total}",
            f"trades {self.trades_total}",
            f"metadata {self.metadata_updates_total}",
        ]
        if self.parquet_dir is not None:
            rows = sum(self.parquet_rows.values())
            parts.append(f"parquet {rows} rows in {self.parquet_files} files (+{self.buffered_rows} waiting)")
        failing = self.failing_loops
        errors = f"errors {self.errors_total}"
        if failing:
            errors += f", {len(failing)}/{len(self.loops)} loops failing"
        if self.parquet_error:
            errors += f", parquet: {self.parquet_error}"
        elif self.last_error:
            errors += f", last: {self.last_error}"
        parts.append(errors)
        text = " | ".join(parts)
        text = "".join(ch if ch.isprintable() else " " for ch in text)
        return text if len(text) <= width else text[: max(width - 3, 0)] + "..."


def _declared(table: str, columns: Sequence[str], rows: Sequence[tuple[Any, ...]]) -> list[str]:
    known = _data.COLLECTOR_COLUMNS.get(table, {})
    types = []
    for i, name in enumerate(columns):
        t = known.get(name)
        if t is None:  # a column this version does not know: typed by its values
            sample = next((r[i] for r in rows if r[i] is not None), None)
            t = "INTEGER" if isinstance(sample, int) else "REAL" if isinstance(sample, float) else "TEXT"
        types.append(t)
    return types


class ParquetCollector:
    """A :class:`_zorvane.Collector` with per-loop status and, given
    ``out_dir``, its rows written as a Parquet dataset (how: ``help(zorvane.collect)``).

    The collector's own settings are those of :class:`_zorvane.CollectorConfig`.
    ``db_path=None`` writes Parquet only (no database). ``trade_dedup_secs``
    is kept for older callers and no longer used: trades are recognised by id.
    """

    def __init__(self, market_ids: Sequence[str], out_dir: str | os.PathLike[str] | None = None, *,
                 exchange: str = "polymarket", orderbook_interval_secs: float = 5.0,
                 trade_poll_interval_secs: float = 10.0, metadata_interval_secs: float = 300.0,
                 max_book_levels: int = 0, db_path: str | os.PathLike[str] | None = "collector.db",
                 roll_secs: float = 3600.0, rows_per_file: int = 250_000, poll_secs: float = 1.0,
                 trade_dedup_secs: float = 3 * 86400.0) -> None:
        if isinstance(market_ids, str):
            raise TypeError("market_ids must be a list of str, not a str")
        if out_dir is None and db_path is None:
            raise ValueError("nothing would keep the rows: give out_dir, db_path or both")
        for name, value in (("roll_secs", roll_secs), ("poll_secs", poll_secs), ("trade_dedup_secs", trade_dedup_secs)):
            if not (isinstance(value, (int, float)) and math.isfinite(value) and value > 0):
                raise ValueError(f"{name} must be a positive number of seconds, not {value!r}")
        if not isinstance(rows_per_file, int) or rows_per_file < 1:
            raise ValueError(f"rows_per_file must be a positive int, not {rows_per_file!r}")
        if out_dir is not None:
            _data._pyarrow()  # refuse now, not in the writer thread
        self.in_memory = db_path is None
        self.config = _zorvane.CollectorConfig(
            list(market_ids), exchange, float(orderbook_interval_secs), float(trade_poll_interval_secs),
            float(metadata_interval_secs), int(max_book_levels), ":memory:" if db_path is None else os.fspath(db_path))
        self.collector = _zorvane.Collector(self.config)
        if self.in_memory:
            _native._collector_hold_rows(self.collector)
        self.out_dir = None if out_dir is None else os.fspath(out_dir)
        self.roll_secs = float(roll_secs)
        self.rows_per_file = rows_per_file
        self.poll_secs = float(poll_secs)
        self.trade_dedup_secs = float(trade_dedup_secs)
        self._writer: _data.ParquetWriter | None = None
        self._cursor: dict[str, int] = {}
        self._buffer: dict[str, _data.Batch] = {}
        self._held: list[tuple[str, Any, Any]] = []  # Parquet only: (table, rows, seqs) taken from the collector
        self._events: list[tuple[Any, ...]] = []  # market events taken from the collector, not yet written
        self._next_event_id = 1
        self._buffered_rows = 0  # read without the lock by status()
        self._buffer_since = 0.0
        self._last_flush_at = 0.0
        self._error = ""
        self._figures: tuple[dict[str, int], int, int] = ({}, 0, 0)  # rows, files, bytes (kept after close)
        self._lock = threading.RLock()  # reads, flushes and the writer's figures
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None

    # -- life ------------------------------------------------------------------
    def start(self) -> "ParquetCollector":
        """Starts the collector's loops and, with ``out_dir``, the Parquet writer thread."""
        if self.in_memory and self._writer is None:
            # Before the loops: the dataset cleaned up and the stored trades known.
            assert self.out_dir is not None  # checked at construction: Parquet only needs a directory
            self._writer = _data.ParquetWriter(self.out_dir, self._source(), resumable=False)
            try:
                self._seed_trades()
            except BaseException:
                self._writer.close()
                self._writer = None
                raise
        self.collector.start()
        try:
            # A Ctrl-C landing between here and the writer's start must not
            # leave the loops running behind the caller's back.
            if self.out_dir is None:
                return self
            if self._writer is None:
                self._writer = _data.ParquetWriter(self.out_dir, self._source())
                self._cursor = {t: self._writer.marks.get(t, 0) for t in _STREAMED}
                self._next_event_id = int(self._writer.marks.get("market_events", 0)) + 1
            self._stop.clear()
            self._thread = threading.Thread(target=self._run, name="zorvane-parquet", daemon=True)
            self._thread.start()
        except BaseException:
            self.collector.stop()
            raise
        return self

    def stop(self) -> CollectStatus:
        """Stops the loops, writes every row they wrote, and returns the final status."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        self.collector.stop()
        if self._writer is not None:
            self.flush()
        return self.status()

    def close(self) -> None:
        """Stops (when running) and releases the dataset's source lock."""
        if self.collector.status().is_running or self._thread is not None:
            self.stop()
        if self._writer is not None:
            # A Parquet-only run never comes back: its writer removes its resume point and lock.
            self._writer.close()
            self._writer = None

    def __enter__(self) -> "ParquetCollector":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _source(self) -> str:
        if self.in_memory:
            return _data.source_key(_native._collector_run_id(self.collector))
        _, _, rows = _native._collector_rows(self.collector, "collector_runs", 0, 1)
        first = rows[0][0] if rows else None
        return _data.source_key(first, self.config.db_path)

    def _seed_trades(self) -> None:
        """Tells the collector the newest stored trades of each of its markets."""
        for market in dict.fromkeys(self.config.market_ids):
            ids, times = _stored_trades(self.out_dir, market, _TRADES_KEPT)
            if ids:
                _native._collector_seed_trades(self.collector, market, ids, times)

    # -- the writer thread -------------------------------------------------------
    def _run(self) -> None:
        while not self._stop.wait(self.poll_secs):
            try:
                self._read_new_rows()
                if self._due():
                    self.flush()
            except Exception as exc:  # kept and retried: the rows stay where they are
                self._note_error(exc)

    def _note_error(self, exc: BaseException) -> None:
        text = f"{type(exc).__name__}: {exc}"
        if text != self._error:
            _log.error("writing the Parquet dataset failed (retrying): %s", text)
        self._error = text

    def _due(self) -> bool:
        n = self._buffered_rows + (_native._collector_held_rows(self.collector) if self.in_memory else 0)
        return n > 0 and (n >= self.rows_per_file or time.monotonic() - self._buffer_since >= self.roll_secs)

    def _take_events(self) -> None:
        with self._lock:
            events = _native._collector_take_events(self.collector)
            if events and not self._buffered_rows:
                self._buffer_since = time.monotonic()
            self._events.extend(events)
            self._buffered_rows += len(events)

    def _event_table(self) -> tuple[Any, Any]:
        """The held market events as a market_events table and their ids."""
        ids = list(range(self._next_event_id, self._next_event_id + len(self._events)))
        table = _data.market_events_table(self._events, self.config.exchange, seqs=ids)
        return table.add_column(0, "id", _data._pyarrow().array(ids, _data._pyarrow().int64())), ids

    def _read_new_rows(self) -> None:
        self._take_events()
        if self.in_memory:
            self._take_held()
            return
        with self._lock:
            for table in _STREAMED:
                while True:
                    columns, rowids, rows = _native._collector_rows(self.collector, table, self._cursor[table],
                                                                     _READ_LIMIT)
                    if not rows:
                        break
                    batch = _data.Batch(table, list(columns), _declared(table, columns, rows), list(rowids), rows)
                    if not self._buffered_rows:
                        self._buffer_since = time.monotonic()
                    if table in self._buffer:
                        self._buffer[table].extend(batch)
                    else:
                        self._buffer[table] = batch
                    self._cursor[table] = rowids[-1]
                    self._buffered_rows += len(rows)
                    if len(rows) < _READ_LIMIT:
                        break

    def _take_held(self) -> None:
        with self._lock:
            groups = _native._collector_take_rows(self.collector)
            if groups and not self._buffered_rows:
                self._buffer_since = time.monotonic()
            for table, _market, n, seqs, columns in groups:
                self._held.append((table, _held_table(n, columns), seqs))
                self._buffered_rows += n

    def flush(self) -> list[str]:
        """Writes every row read so far (and reads the newest first); returns the new files."""
        if self._writer is None:
            return []
        with self._lock:
            self._read_new_rows()
            batches = list(self._buffer.values())
            columns, rowids, rows = _native._collector_rows(self.collector, "collector_runs", 0, 1 << 30)
            if rows:
                batches.append(_data.Batch("collector_runs", list(columns), _declared("collector_runs", columns, rows),
                                           list(rowids), rows))
            marks = {t: b.rowids[-1] for t, b in self._buffer.items() if len(b)}
            tables = [(b.table, b.to_arrow(), b.rowids) for b in batches if len(b)]
            if self._events:
                events, ids = self._event_table()
                tables.append(("market_events", events, ids))
                marks["market_events"] = ids[-1]
            files = self._writer.commit_tables(self._held + tables, marks)
            if self._events:
                self._next_event_id += len(self._events)
                self._events = []
            w = self._writer
            self._figures = (dict(w.rows_written), w.files_written, w.bytes_written)
            self._buffer = {}
            self._held = []
            self._buffered_rows = 0
            self._last_flush_at = time.time()
            self._error = ""
            return files

    # -- status ----------------------------------------------------------------
    def loops(self) -> tuple[LoopStatus, ...]:
        return tuple(LoopStatus(**d) for d in _native._collector_loops(self.collector))

    def status(self) -> CollectStatus:
        s = self.collector.status()
        rows, files, size = self._figures
        return CollectStatus(
            is_running=s.is_running, uptime_secs=s.uptime_secs, ob_snapshots_total=s.ob_snapshots_total,
            trades_total=s.trades_total, metadata_updates_total=s.metadata_updates_total,
            errors_total=s.errors_total, last_error=s.last_error, markets_active=s.markets_active,
            db_size_bytes=s.db_size_bytes, loops=self.loops(), parquet_dir=self.out_dir,
            parquet_rows=rows, parquet_files=files, parquet_bytes=size,
            buffered_rows=self._buffered_rows + (_native._collector_held_rows(self.collector) if self.in_memory else 0),
            last_flush_at=self._last_flush_at, parquet_error=self._error)


def _held_table(n: int, columns: Sequence[tuple[Any, ...]]) -> Any:
    """An Arrow table over the column buffers a collector handed over (not copied)."""
    pa = _data._pyarrow()
    arrays, names = [], []
    for name, kind, *buffers in columns:
        if kind == "text":
            typ, bufs = pa.large_string(), [None, pa.py_buffer(buffers[0]), pa.py_buffer(buffers[1])]
        else:
            typ, bufs = (pa.int64() if kind == "int64" else pa.float64()), [None, pa.py_buffer(buffers[0])]
        arrays.append(pa.Array.from_buffers(typ, n, bufs))
        names.append(name)
    return pa.Table.from_arrays(arrays, names=names)


def _stored_trades(root: str | None, market: str, keep: int) -> tuple[list[str], list[float]]:
    """The ids and venue times of the newest ``keep`` stored trades of
    ``market`` (ties kept), read newest day first until older days cannot
    hold newer trades."""
    if root is None or not os.path.isdir(os.path.join(root, "market_trades")):
        return [], []
    import numpy as np
    import pyarrow.parquet as pq  # type: ignore[import-untyped]

    by_day: dict[str, list[str]] = {}
    for f in _data.list_files(root, "market_trades", markets=[market]):
        by_day.setdefault(Path(f).parent.parent.name, []).append(f)
    ids: list[str] = []
    times = np.empty(0)
    for day in sorted(by_day, reverse=True):
        for f in by_day[day]:
            t = pq.read_table(f, columns=["trade_id", "timestamp"])
            ids.extend(t.column("trade_id").to_pylist())
            times = np.concatenate([times, t.column("timestamp").to_numpy(zero_copy_only=False)])
        if len(ids) >= keep:
            floor = np.sort(np.nan_to_num(times, nan=-np.inf))[::-1][keep - 1]
            start = _data._day_of(day[len("date="):])
            # Rows of older days were received before this day began, so their
            # venue times are older still (a day's margin for clocks).
            if start is not None and floor >= (start - 1) * 86400.0:
                break
    order = np.nan_to_num(times, nan=-np.inf)
    if len(ids) > keep:
        keep_mask = order >= np.sort(order)[::-1][keep - 1]
        ids = [i for i, k in zip(ids, keep_mask) if k]
        times = times[keep_mask]
    return ids, times.tolist()


class _Progress:
    """The progress line: rewritten in place on a terminal, else one line every ``every`` seconds."""

    def __init__(self, stream: TextIO, every: float) -> None:
        self.stream = stream
        self.tty = bool(getattr(stream, "isatty", lambda: False)())
        self.every = every if not self.tty else 1.0
        self.next_at = 0.0
        self.width = 0

    def show(self, status: CollectStatus, force: bool = False) -> None:
        now = time.monotonic()
        if not force and now < self.next_at:
            return
        self.next_at = now + self.every
        if self.tty:
            try:
                cols = os.get_terminal_size(self.stream.fileno()).columns
            except (OSError, ValueError, AttributeError):
                cols = 120
            text = status.line(max(cols - 1, 20))
            self.stream.write("\r" + text + "\x1b[K")
            self.width = len(text)
        else:
            self.stream.write(status.line(400) + "\n")
        self.stream.flush()

    def end(self) -> None:
        if self.tty and self.width:
            self.stream.write("\n")
            self.stream.flush()


def collect(market_ids: Sequence[str], out_dir: str | os.PathLike[str] | None = None, *,
            duration: float | None = None, progress: bool | None = None, progress_every: float = 10.0,
            stream: TextIO | None = None, **settings: Any) -> CollectStatus:
    """Collects ``market_ids`` until ``duration`` seconds have passed or Ctrl-C,
    then stops cleanly (every row written, the files whole) and returns the
    final status.

    ``out_dir`` turns on Parquet output; ``settings`` are those of
    :class:`ParquetCollector` (``exchange``, the intervals, ``db_path``, ...).
    The progress line goes to ``stream`` (standard error): by default only when
    it is a terminal; ``progress=True`` also elsewhere, one line every
    ``progress_every`` seconds. How the rows reach Parquet and the
    ``market_events`` table: below.
    """
    if duration is not None and not (isinstance(duration, (int, float)) and duration >= 0 and not math.isnan(duration)):
        raise ValueError(f"duration must be a non-negative number of seconds, not {duration!r}")
    out = stream if stream is not None else sys.stderr
    if progress is None:
        progress = bool(getattr(out, "isatty", lambda: False)())
    shown = _Progress(out, progress_every) if progress else None
    run = ParquetCollector(market_ids, out_dir, **settings)
    try:
        try:
            # Ctrl-C during the start is a stop like any other.
            run.start()
            end = math.inf if duration is None else time.monotonic() + duration
            while time.monotonic() < end:
                time.sleep(min(0.2, max(end - time.monotonic(), 0.0)))
                if shown:
                    shown.show(run.status())
        except KeyboardInterrupt:
            pass  # the way to end an open-ended run: stop cleanly below
        status = run.stop()
    finally:
        run.close()
    if shown:
        shown.show(status, force=True)
        shown.end()
    return status


# ``zorvane.collect`` is this function (the package's name for it hides this
# module), so help() on it is the only help most users see: it carries the
# module's text whole.
if collect.__doc__ and __doc__:  # python -OO keeps neither
    import inspect

    collect.__doc__ = f"{inspect.cleandoc(collect.__doc__)}\n\n{__doc__}"
