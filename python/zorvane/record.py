"""Recording the market as it streams: every message the streaming feeds
decode (Polymarket book snapshots, price changes and last trades; Kalshi's
streamed book snapshots and deltas; Binance, Coinbase and Alpaca trades and
quotes) and every Kalshi order-book poll,
written as normalised book updates and trades into the Parquet dataset
(:mod:`zorvane.data`), for replay into the book simulator.

    rec = zorvane.Recorder("market-data/")
    rec.add_feed("pm", "polymarket_book", symbol=token_id)
    rec.add_feed("btc", "binance_ws", symbol="btcusdt")
    rec.start()
    ...
    rec.stop()        # every message taken so far is in whole files

    zorvane.record("market-data/", [("polymarket_book", token_id)], duration=3600)   # the same, bounded
    $ zorvane record market-data/ --feed polymarket_book:<token id> --duration 3600

Tables (the dataset's ``book_updates`` and ``trades``, see
:data:`zorvane.data.RECORDED_COLUMNS`):

* ``book_updates``: one row per level; ``kind`` "snapshot" (the whole book:
  a Polymarket book, a Kalshi poll or stream snapshot, a quote's top of book)
  or "delta" (the changed levels of a Polymarket price change, the changed
  level of a Kalshi delta with its new size; size 0 removes the level),
  ``side`` "bid" or "ask", ``price``, ``size``. A snapshot with no level at
  all (an emptied book) is one row with side "" and NaN price and size.
* ``trades``: ``price``, ``size`` (NaN where the venue gives none: a Coinbase
  ticker's last price), ``aggressor`` "buy", "sell" or "" (unknown),
  ``trade_id`` ("" where the venue gives none).
* ``market_events``: each market's order rules and resolution as the venue
  reports them. ``kind`` "rules": the terms known at the feed's start (a
  Polymarket feed asks the CLOB's ``GET /book`` for ``tick_size`` and
  ``min_order_size``, and its market info, ``GET /clob-markets/{condition
  id}``, for the taker ``fee_rate`` and its curve's ``fee_exponent``, NaN
  where the market's fee details give none; a Kalshi feed reads the market's record (a
  ``kalshi_ws`` feed at each connection until it has them), its price grid
  as ``tick_size``, ``min_size`` 1 or 0.01 with fractional trading, the grid's
  name as ``outcome``); "tick_size": a change (Polymarket's
  ``tick_size_change``; a Kalshi record whose rules changed, a Kalshi
  stream's ``price_level_structure_updated``); "resolution":
  the market resolved (Polymarket's ``market_resolved``: the winning asset's
  ``payout`` 1.0, another asset's 0.0, ``outcome`` the winning outcome's name;
  a settled Kalshi market's ``result``, a scalar market's value; a Kalshi
  stream's ``market_lifecycle_v2`` determination or settlement, whichever
  comes first). NaN or ""
  where not given. Read them with :func:`zorvane.data.resolutions` and
  :func:`zorvane.data.market_rules`.
* Every row: ``seq`` numbers the messages of a recorder (one message's rows
  share it, across the tables), ``timestamp`` the venue's own time (NaN:
  none), ``recorded_at`` the time the message was received, both in Unix
  seconds; ``market_id``, ``exchange`` and the dataset's ``source_id``.

How it runs: each feed task appends the rows of each message it decoded to a
bounded column buffer in native code (no Python per message); a drain thread
takes whole buffers every few milliseconds as Arrow arrays (no copy), and a
writer thread commits them to the dataset through
:class:`zorvane.data.ParquetWriter` every ``commit_every`` seconds (or sooner
when ``max_rows`` are held). Memory is bounded: a message that finds the
native buffer full is dropped whole and counted (``dropped`` in
:meth:`Recorder.stats`, logged), never silently; the drain thread stops
draining while the writer holds ``max_rows``.

Crash safety is the dataset writer's: files are written under temporary names
and renamed together with the source's resume point (the next ``seq`` and row
ids), so a recorder killed at any moment leaves whole files only, and the next
one on the same ``source`` removes what was left half-done, numbers on from
the resume point and never writes a message twice. Messages taken but not
yet committed when the process dies are lost (they were never acknowledged:
:meth:`Recorder.stats` counts ``committed_messages``).
"""

from __future__ import annotations

import logging
import os
import re
import socket
import threading
import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any

__all__ = ["Recorder", "record", "RECORDED_FEEDS"]

_log = logging.getLogger("zorvane.record")

#: The feed types a recorder can record, and the exchange their rows name.
RECORDED_FEEDS: dict[str, str] = {
    "polymarket_book": "polymarket",
    "binance_ws": "binance",
    "coinbase": "coinbase",
    "alpaca": "alpaca",
    "kalshi_book": "kalshi",
    "kalshi_ws": "kalshi",
}

_KINDS = ["snapshot", "delta"]
_SIDES = ["", "bid", "ask"]
_AGGRESSORS = ["", "buy", "sell"]
_SEQ_MARK = "seq"
_TABLES = ("book_updates", "trades", "market_events")
_NAN = float("nan")


def _default_source() -> str:
    host = re.sub(r"[^A-Za-z0-9_-]", "-", socket.gethostname() or "host")[:40] or "host"
    return f"rec-{host}"


@dataclass
class _Feed:
    name: str
    feed_type: str
    exchange: str
    tap: int
    start: dict[str, Any]
    messages_held: int = 0
    drained_rows: int = 0


@dataclass
class _Held:
    """Drained rows waiting for the writer: Arrow tables per dataset table."""

    book: list[Any] = field(default_factory=list)
    trades: list[Any] = field(default_factory=list)
    events: list[Any] = field(default_factory=list)
    rows: int = 0
    last_seq: int = -1
    messages: dict[str, int] = field(default_factory=dict)


class Recorder:
    """Records feeds of an engine into the Parquet dataset at ``path``.

    ``engine``: the :class:`_zorvane.Engine` whose feeds are recorded (a new
    one when None). ``source``: the name of this recorder in the dataset
    (letters, digits, ``-``, ``_``; default ``rec-<host name>``): a restart
    with the same source goes on from its resume point; two recorders may not
    write one source at once. ``commit_every``: seconds between commits (each
    commit makes one file per table, market and day). ``max_rows``: rows held
    in Python before a commit is forced (and before draining pauses).
    ``capacity``: rows each feed's native buffer holds before it drops
    messages. ``compression``: the Parquet codec. ``row_group_rows``: rows
    per Parquet row group, at most (None: the ``ZORVANE_ROW_GROUP_ROWS``
    environment variable, else 65,536): a backtest reads a file a row group
    at a time while it replays the rows before. ``market_rules``: ask the
    venue's REST book for each Polymarket market's tick size and minimum size
    when its feed starts (one request beside the stream, to the CLOB's
    ``GET /book`` at the ``polymarket_clob`` endpoint: ``ZORVANE_ENDPOINTS``
    points it at a local server as it points the stream; its row takes the
    next message number when the answer comes); False keeps only what the
    stream itself announces and sends nothing beside it (``zorvane record
    --no-market-rules``).

    Feeds are added with :meth:`add_feed` (before or after :meth:`start`);
    :meth:`stop` stops them, writes everything taken and closes the writer.
    """

    def __init__(self, path: str | os.PathLike[str], *, engine: Any = None, source: str | None = None,
                 commit_every: float = 10.0, max_rows: int = 4_000_000, capacity: int = 2_000_000,
                 drain_every: float = 0.05, compression: str = "zstd", market_rules: bool = True,
                 row_group_rows: int | None = None) -> None:
        import _zorvane

        from .data import ParquetWriter, _codec, _row_group_rows

        for name, v in (("commit_every", commit_every), ("drain_every", drain_every)):
            if not (isinstance(v, (int, float)) and v > 0 and v < float("inf")):
                raise ValueError(f"{name} must be a positive number of seconds, not {v!r}")
        for name, n in (("max_rows", max_rows), ("capacity", capacity)):
            if not isinstance(n, int) or isinstance(n, bool) or not 1 <= n <= 1 << 32:
                raise ValueError(f"{name} must be an int from 1 to 2**32, not {n!r}")
        row_group_rows = _row_group_rows(row_group_rows, "row_group_rows")  # refused before anything starts
        compression = _codec(compression)
        self._z: Any = _zorvane  # the private helpers are not in the typed surface
        self._pa = _pyarrow()
        # pyarrow loads pandas on its first array (some 0.4 s): here, before
        # any feed runs, rather than in the first drain while buffers fill.
        self._pa.array([], self._pa.string())
        self.path = os.fspath(path)
        self.engine = engine if engine is not None else _zorvane.Engine()
        self.source = source or _default_source()
        self.commit_every = float(commit_every)
        self.max_rows = int(max_rows)
        self.capacity = int(capacity)
        self.drain_every = float(drain_every)
        self.market_rules = bool(market_rules)
        self._writer = ParquetWriter(self.path, self.source, compression=compression, resumable=True,
                                     row_group_size=row_group_rows)
        marks = self._writer.marks
        self._next_seq = int(marks.get(_SEQ_MARK, 0))
        self._next_id = {name: int(marks.get(name, 0)) + 1 for name in _TABLES}
        self._feeds: dict[str, _Feed] = {}
        self._first_tap = 0
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._held = _Held()
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []
        self._error: BaseException | None = None
        self._reported_drops: dict[str, int] = {}
        self.commits = 0
        self.committed_messages = 0
        self.committed_rows = {name: 0 for name in _TABLES}
        self._closed = False
        self._final: dict[str, dict[str, int]] = {}  # each tap's last counts, once released

    # -- feeds -------------------------------------------------------------------
    def add_feed(self, name: str, feed_type: str, symbol: str = "", url: str = "", interval: float = 5.0,
                 config_json: str = "") -> None:
        """Starts the engine's feed ``name`` (as :meth:`Engine.start_feed` takes
        it) with a tap that records every message it decodes."""
        if self._closed:
            raise RuntimeError("the recorder is stopped")
        if feed_type not in RECORDED_FEEDS:
            raise ValueError(f"feed type {feed_type!r} is not recorded (recorded: {', '.join(RECORDED_FEEDS)})")
        if name in self._feeds:
            raise ValueError(f"feed {name!r} is recorded already")
        tap = self._z._record_attach(self.engine, name, self.capacity, self._next_seq, self._first_tap)
        try:
            self.engine.start_feed(name, feed_type, symbol, url, interval, config_json)
        except BaseException:
            self._z._record_detach(self.engine, name, tap)
            self._z._record_release(tap)
            raise
        self._first_tap = self._first_tap or tap
        with self._lock:
            self._feeds[name] = _Feed(name, feed_type, RECORDED_FEEDS[feed_type], tap,
                                      dict(symbol=symbol, url=url, interval=interval, config_json=config_json))
        if feed_type == "polymarket_book" and symbol and self.market_rules:
            # The market's rules from the venue's REST book, beside the stream
            # (a slow or unreachable host must not hold the feed or the caller).
            threading.Thread(target=self._book_rules, args=(tap, symbol), name="zorvane-record-rules",
                             daemon=True).start()

    def _book_rules(self, tap: int, token: str) -> None:
        try:
            rules = self._z._polymarket_book_rules(token)
            if rules is not None and not self._closed:
                self._z._record_put_event(tap, token, "rules", _NAN, rules[0], rules[1], _NAN, "", rules[2],
                                          rules[3])
        except Exception as exc:  # noqa: BLE001 - no rules known: the recording goes on without them
            _log.info("recorder: no order rules for %s from the venue's book: %s", token, exc)

    @property
    def feeds(self) -> list[str]:
        return list(self._feeds)

    # -- running -----------------------------------------------------------------
    def start(self) -> "Recorder":
        """Starts the drain and writer threads (once)."""
        if self._threads or self._closed:
            return self
        self._threads = [threading.Thread(target=self._guard(self._drain_loop), name="zorvane-record-drain",
                                          daemon=True),
                         threading.Thread(target=self._guard(self._write_loop), name="zorvane-record-write",
                                          daemon=True)]
        for t in self._threads:
            t.start()
        return self

    def _guard(self, fn: Any) -> Any:
        def run() -> None:
            try:
                fn()
            except BaseException as exc:  # noqa: BLE001 - kept and raised by stop()
                _log.exception("recorder thread failed")
                with self._cond:
                    self._error = exc
                    self._stop.set()
                    self._cond.notify_all()
        return run

    def _drain_loop(self) -> None:
        while not self._stop.wait(self.drain_every):
            with self._cond:
                # Back-pressure: while the writer is behind, the native
                # buffers fill (and drop, counted) rather than this process.
                while self._held.rows >= self.max_rows and not self._stop.is_set():
                    self._cond.wait(0.1)
            self.drain()

    def _write_loop(self) -> None:
        last = time.monotonic()
        while True:
            with self._cond:
                while not self._stop.is_set() and self._held.rows < self.max_rows and \
                        time.monotonic() - last < self.commit_every:
                    self._cond.wait(max(0.0, self.commit_every - (time.monotonic() - last)))
                if self._stop.is_set():
                    return
            self.commit()
            last = time.monotonic()

    def drain(self) -> int:
        """Takes every feed's buffered rows into the held tables; returns the rows taken."""
        taken = 0
        feeds = list(self._feeds.values())
        # One cut for every feed, read before any is drained: all that is
        # numbered below it is then held, so the resume point written with
        # it never skips a message still in a buffer.
        cut = int(self._z._record_counts(feeds[0].tap)["next_seq"]) if feeds else None
        for feed in feeds:
            names, book, trades, messages = self._z._record_drain(feed.tap, cut)
            events = self._z._record_drain_events(feed.tap, cut)
            nb, nt, ne = int(book["rows"]), int(trades["rows"]), len(events)
            if not nb and not nt and not ne:
                continue
            bt = self._book_table(names, book, feed.exchange) if nb else None
            tt = self._trade_table(names, trades, feed.exchange) if nt else None
            et = _events_table(events, feed.exchange) if ne else None
            last = max(_last(book["seq"]) if nb else -1, _last(trades["seq"]) if nt else -1,
                       max((e[0] for e in events), default=-1))
            with self._cond:
                if bt is not None:
                    self._held.book.append(bt)
                if tt is not None:
                    self._held.trades.append(tt)
                if et is not None:
                    self._held.events.append(et)
                self._held.rows += nb + nt + ne
                self._held.last_seq = max(self._held.last_seq, last)
                self._held.messages[feed.name] = self._held.messages.get(feed.name, 0) + messages
                self._cond.notify_all()
            taken += nb + nt + ne
        self._report_drops()
        return taken

    def _counts(self, feed: _Feed) -> dict[str, int]:
        if feed.name in self._final:
            return dict(self._final[feed.name])
        return dict(self._z._record_counts(feed.tap))

    def _report_drops(self) -> None:
        for feed in self._feeds.values():
            dropped = int(self._counts(feed)["dropped"])
            if dropped > self._reported_drops.get(feed.name, 0):
                _log.warning("recorder: feed %s dropped %d messages (buffer full; %d in all)", feed.name,
                             dropped - self._reported_drops.get(feed.name, 0), dropped)
                self._reported_drops[feed.name] = dropped

    def commit(self) -> list[str]:
        """Writes every held row into the dataset (whole files, with the resume
        point); returns the new files."""
        pa = self._pa
        with self._cond:
            held, self._held = self._held, _Held()
            self._cond.notify_all()
        if not held.rows:
            return []
        tables = []
        marks: dict[str, int] = {}
        for name, parts in (("book_updates", held.book), ("trades", held.trades), ("market_events", held.events)):
            if not parts:
                continue
            t = pa.concat_tables(parts) if len(parts) > 1 else parts[0]
            first = self._next_id[name]
            ids = _arange(first, t.num_rows)
            t = t.add_column(0, "id", pa.array(ids))
            tables.append((name, t, ids))
            marks[name] = first + t.num_rows - 1
        marks[_SEQ_MARK] = held.last_seq + 1
        files = self._writer.commit_tables(tables, marks)
        for name, t, _ in tables:
            self._next_id[name] += t.num_rows
            self.committed_rows[name] += t.num_rows
        self._next_seq = held.last_seq + 1
        self.commits += 1
        self.committed_messages += sum(held.messages.values())
        for feed, n in held.messages.items():
            if feed in self._feeds:
                self._feeds[feed].messages_held += n
        return files

    # -- tables ------------------------------------------------------------------
    def _book_table(self, names: list[str], b: dict[str, Any], exchange: str) -> Any:
        pa = self._pa
        n = int(b["rows"])
        return pa.Table.from_arrays([
            _col(pa, pa.int64(), n, b["seq"]),
            _dict(pa, pa.int32(), n, b["market"], names),
            _repeat(pa, exchange, n),
            _dict(pa, pa.int8(), n, b["kind"], _KINDS),
            _dict(pa, pa.int8(), n, b["side"], _SIDES),
            _col(pa, pa.float64(), n, b["price"]),
            _col(pa, pa.float64(), n, b["size"]),
            _col(pa, pa.float64(), n, b["ts_venue"]),
            _col(pa, pa.float64(), n, b["ts_recv"]),
        ], names=["seq", "market_id", "exchange", "kind", "side", "price", "size", "timestamp", "recorded_at"])

    def _trade_table(self, names: list[str], t: dict[str, Any], exchange: str) -> Any:
        pa = self._pa
        n = int(t["rows"])
        ids = pa.Array.from_buffers(pa.string(), n, [None, pa.py_buffer(t["id_offsets"]),
                                                     pa.py_buffer(t["id_chars"])])
        return pa.Table.from_arrays([
            _col(pa, pa.int64(), n, t["seq"]),
            _dict(pa, pa.int32(), n, t["market"], names),
            _repeat(pa, exchange, n),
            ids,
            _col(pa, pa.float64(), n, t["price"]),
            _col(pa, pa.float64(), n, t["size"]),
            _dict(pa, pa.int8(), n, t["aggressor"], _AGGRESSORS),
            _col(pa, pa.float64(), n, t["ts_venue"]),
            _col(pa, pa.float64(), n, t["ts_recv"]),
        ], names=["seq", "market_id", "exchange", "trade_id", "price", "size", "aggressor", "timestamp",
                  "recorded_at"])

    # -- figures and stopping ----------------------------------------------------
    def stats(self) -> dict[str, Any]:
        """Figures of the run: per feed the native tap's counts (``messages``
        taken, ``dropped`` for want of room, ``book_rows``, ``trade_rows``,
        ``events`` (market events), ``pending_rows``) and ``committed_messages``; overall the rows and
        messages committed, commits and files written."""
        feeds: dict[str, dict[str, Any]] = {}
        for f in self._feeds.values():
            c: dict[str, Any] = self._counts(f)
            c["committed_messages"] = f.messages_held
            c["feed_type"] = f.feed_type
            feeds[f.name] = c
        return {"feeds": feeds, "committed_messages": self.committed_messages,
                "committed_rows": dict(self.committed_rows), "commits": self.commits,
                "files_written": self._writer.files_written, "source": self.source,
                "messages": sum(c["messages"] for c in feeds.values()),
                "dropped": sum(c["dropped"] for c in feeds.values())}

    def messages(self) -> int:
        """Messages taken so far by every feed's tap."""
        return sum(int(self._counts(f)["messages"]) for f in self._feeds.values())

    def stop(self, timeout: float = 30.0) -> dict[str, Any]:
        """Stops the recorded feeds, writes every message taken and closes the
        dataset writer; returns :meth:`stats`. Safe to call twice."""
        if self._closed:
            return self.stats()
        for name in self._feeds:
            try:
                self.engine.stop_feed(name)
            except Exception:  # noqa: BLE001 - a feed already gone
                pass
        deadline = time.monotonic() + timeout
        for name in self._feeds:
            while self.engine.is_feed_running(name) and time.monotonic() < deadline:
                time.sleep(0.01)
        with self._cond:
            self._stop.set()
            self._cond.notify_all()
        for t in self._threads:
            t.join(max(0.0, deadline - time.monotonic()))
        error = self._error
        try:
            if error is None:
                self.drain()
                self.commit()
        finally:
            for f in self._feeds.values():
                self._z._record_detach(self.engine, f.name, f.tap)
                self._final[f.name] = self._counts(f)
                self._z._record_release(f.tap)
            out = self.stats()
            self._writer.close()
            self._closed = True
        if error is not None:
            raise RuntimeError(f"the recorder's writer failed: {error}") from error
        return out

    def __enter__(self) -> "Recorder":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()


# ---------------------------------------------------------------------------
# Arrow helpers


def _pyarrow() -> Any:
    from .data import _pyarrow as load

    return load()


def _events_table(events: list[tuple[Any, ...]], exchange: str) -> Any:
    from .data import market_events_table

    return market_events_table(events, exchange)


def _col(pa: Any, typ: Any, n: int, buf: Any) -> Any:
    return pa.Array.from_buffers(typ, n, [None, pa.py_buffer(buf)])


def _dict(pa: Any, index_type: Any, n: int, buf: Any, names: Sequence[str]) -> Any:
    # The indices come from the native tap, in range by construction.
    return pa.DictionaryArray.from_arrays(_col(pa, index_type, n, buf), pa.array(list(names), pa.string()),
                                          safe=False)


def _repeat(pa: Any, value: str, n: int) -> Any:
    import numpy as np

    return pa.DictionaryArray.from_arrays(_col(pa, pa.int8(), n, np.zeros(n, dtype=np.int8)),
                                          pa.array([value], pa.string()), safe=False)


def _arange(first: int, n: int) -> Any:
    import numpy as np

    return np.arange(first, first + n, dtype=np.int64)


def _last(buf: Any) -> int:
    m = memoryview(buf)
    return int(m[len(m) - 1]) if len(m) else -1


# ---------------------------------------------------------------------------
# One call


def _parse_feed(spec: Any) -> tuple[str | None, str, dict[str, Any]]:
    """(name, feed type, start_feed keywords) of a feed given as
    (type, symbol), (type, symbol, name) or a dict of start_feed's arguments."""
    if isinstance(spec, dict):
        d = dict(spec)
        feed_type = str(d.pop("feed_type"))
        name = d.pop("name", None)
        return name, feed_type, d
    if isinstance(spec, (tuple, list)) and 2 <= len(spec) <= 3:
        feed_type, value = str(spec[0]), spec[1]
        name = spec[2] if len(spec) == 3 else None
        kw: dict[str, Any] = {"config_json": value} if isinstance(value, str) and value.lstrip().startswith("{") else \
            {"symbol": value}
        return name, feed_type, kw
    raise ValueError(f"a feed is (type, symbol[, name]) or a dict of start_feed's arguments, not {spec!r}")


def record(path: str | os.PathLike[str], feeds: Iterable[Any], *, duration: float | None = None,
           max_messages: int | None = None, engine: Any = None, on_progress: Any = None,
           **settings: Any) -> dict[str, Any]:
    """Records ``feeds`` into the dataset at ``path`` until ``duration``
    seconds have passed, ``max_messages`` messages were taken, or Ctrl-C;
    returns :meth:`Recorder.stats`. ``feeds``: (type, symbol[, name]) pairs
    (a symbol starting with "{" is the feed's config_json) or dicts of
    :meth:`Engine.start_feed`'s arguments. ``settings`` go to :class:`Recorder`.
    ``on_progress(stats)`` is called about once a second. The tables written,
    how a recorder runs and what a crash leaves: below."""
    rec = Recorder(path, engine=engine, **settings)
    try:
        for i, spec in enumerate(feeds):
            name, feed_type, kw = _parse_feed(spec)
            rec.add_feed(name or f"rec{i}-{feed_type}", feed_type, **kw)
        if not rec.feeds:
            raise ValueError("no feed to record")
        rec.start()
        deadline = None if duration is None else time.monotonic() + float(duration)
        next_progress = time.monotonic() + 1.0
        while deadline is None or time.monotonic() < deadline:
            if max_messages is not None and rec.messages() >= max_messages:
                break
            if rec._error is not None:
                break
            time.sleep(0.02)
            if on_progress is not None and time.monotonic() >= next_progress:
                next_progress += 1.0
                on_progress(rec.stats())
    except KeyboardInterrupt:
        pass  # Ctrl-C: stop cleanly, everything taken is written
    finally:
        out = rec.stop()
    return out


# ``zorvane.record`` is this function (the package's name for it hides this
# module), so help() on it is the only help most users see: it carries the
# module's text whole.
if record.__doc__ and __doc__:  # python -OO keeps neither
    import inspect

    record.__doc__ = f"{inspect.cleandoc(record.__doc__)}\n\n{__doc__}"
