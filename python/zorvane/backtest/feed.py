"""The native feed of a run: books rebuilt from the rows, one event per
book or trade message; and the run's progress line."""

from __future__ import annotations

import math
import time
from collections import deque
from collections.abc import Iterator
from typing import Any, TextIO, cast

import _zorvane

from .._time import _np
from . import _settings
from .reading import _Markets


# ---------------------------------------------------------------------------
# Books rebuilt from the rows (natively); one event per book or trade message

#: Parts (row groups) of each stream read ahead on the reading thread while the replay runs.
_AHEAD = 2
#: Parts of each stream in the merge at once, at most, when parts read ahead are offered.
_HELD = 2


class _Feed:
    """The native feed of a run: streams of parts of rows (a file each,
    read a row group at a time) merged in time order (at equal times by
    message, then in the order of the streams: a stable sort of the day's
    rows), books rebuilt from them. A stream's next part is read when the
    merge needs it; with `ahead`, when a second core is there to read on
    (as the native feed builds its next events ahead: ZORVANE_BUILD_AHEAD,
    else the process's CPU affinity), the next parts of each stream
    (_AHEAD of them) are read on a thread while the replay runs (whole row
    groups: Arrow and numpy, no Python per row), and each one read is
    offered to the merge while the stream holds fewer than _HELD (see
    take_ready). On one core that thread would only take turns with the
    replay, and the replay would return to hand each part over."""

    _DTYPES = ("float64", "int32", "int8", "int8", "float64", "float64", "int64")

    def __init__(self, lo: float | None, registry: _Markets, progress: Any, ahead: bool, lanes: int = 1) -> None:
        self.handle = getattr(_zorvane, "_book_feed_new")(lo if lo is not None else -math.inf,
                                                           _settings.PIECE_ROWS, _settings.PIECE_CELLS, lanes)
        self.registry = registry
        self.progress = progress
        self.named = -1
        self.streams: dict[int, Iterator[tuple[Any, ...]]] = {}
        self.next_id = 0
        self.pending: dict[int, deque[Any]] = {}
        #: Streams whose next part may be read and not yet offered.
        self.ready: set[int] = set()
        self.pool = None
        if ahead and getattr(_zorvane, "_build_ahead")():
            from concurrent.futures import ThreadPoolExecutor

            # one thread reads every stream (the market registry is its alone)
            self.pool = ThreadPoolExecutor(1, thread_name_prefix="zorvane-backtest-read")

    def open(self, streams: list[Iterator[tuple[Any, ...]]]) -> None:
        """Starts the streams of a day: each one's first part is added."""
        ids = []
        for it in streams:
            ids.append(self.next_id)
            self.streams[self.next_id] = it
            self.next_id += 1
        if self.pool is not None:
            # in the order the merge takes them: every stream's first part, then the seconds
            for _ in range(_AHEAD):
                for sid in ids:
                    self.pending.setdefault(sid, deque()).append(self.read_next(sid))
        for sid in ids:
            self.take(sid)

    def take(self, sid: int, queued: bool = False) -> None:
        """Adds the stream's next part, or ends the stream (queued: offered,
        without waiting for the batch being built ahead)."""
        ahead = self.pending.get(sid)
        part = ahead.popleft().result() if ahead else next(self.streams[sid], None)
        if part is None:
            getattr(_zorvane, "_book_feed_offer_end" if queued else "_book_feed_end")(self.handle, sid)
            del self.streams[sid]
            self.pending.pop(sid, None)  # what is left there reads the end again
            return
        if ahead is not None:
            ahead.append(self.read_next(sid))
        self.add(part, sid, queued)

    def read_next(self, sid: int) -> Any:
        """The stream's next part, read on the reading thread (a future). Once
        read, the stream is marked ready and a replay under way returns at the
        end of its batch, so that the part is offered in time."""
        fut = cast(Any, self.pool).submit(next, self.streams[sid], None)
        call_back = getattr(_zorvane, "_book_feed_call_back")

        def read(_: Any) -> None:
            self.ready.add(sid)
            call_back(self.handle)

        fut.add_done_callback(read)
        return fut

    def take_ready(self) -> None:
        """Offers the parts read meanwhile to the streams that hold fewer than
        _HELD, so that the merge goes on into them instead of waiting at the
        end of a part (a replay returns at the end of a batch when a part was
        read or used up, so this comes in time). Only the streams marked
        ready are looked at: this runs at every return of the replay."""
        if not self.ready:
            return
        held = getattr(_zorvane, "_book_feed_held")
        for sid in list(self.ready):
            ahead = self.pending.get(sid)
            while ahead and ahead[0].done() and held(self.handle, sid) < _HELD:
                self.take(sid, queued=True)
                ahead = self.pending.get(sid)
            if not (ahead and ahead[0].done()):
                self.ready.discard(sid)  # a part still being read marks it again

    def refill(self) -> bool:
        """Reads the part the merge waits for; False when it waits for none."""
        sid = int(getattr(_zorvane, "_book_feed_starved")(self.handle))
        if sid < 0:
            return False
        self.take(sid)
        return True

    def add(self, part: tuple[Any, ...], sid: int, queued: bool = False) -> None:
        np = _np()
        cols = [np.ascontiguousarray(c, dtype=dt) for c, dt in zip(part, self._DTYPES)]
        names = None
        if len(self.registry.names) != self.named:
            names = list(self.registry.names)
            self.named = len(names)
        getattr(_zorvane, "_book_feed_offer" if queued else "_book_feed_add")(self.handle, *cols, sid, names)
        if self.progress is not None:
            self.progress.rows(int(part[len(self._DTYPES)]) if len(part) > len(self._DTYPES) else len(cols[0]))

    def close(self) -> None:
        if self.pool is not None:
            self.pool.shutdown(wait=True, cancel_futures=True)


class _Progress:
    def __init__(self, total: int, stream: TextIO | None) -> None:
        self.total, self.stream, self.done, self.events = total, stream, 0, 0
        self.t0 = time.monotonic()
        self.next_at = 0.0

    def rows(self, n: int) -> None:
        self.done += n
        self.show(force=True)

    def show(self, force: bool = False) -> None:
        if self.stream is None:
            return
        now = time.monotonic()
        if not force and now < self.next_at:
            return
        self.next_at = now + 0.2
        share = self.done / self.total if self.total else 1.0
        width = 24
        bar = "#" * int(share * width)
        rate = self.events / max(now - self.t0, 1e-9)
        self.stream.write(f"\rbacktest [{bar:<{width}}] {share:4.0%} {self.events:,} events, {rate:,.0f}/s\x1b[K")
        self.stream.flush()

    def end(self) -> None:
        if self.stream is not None:
            self.show(force=True)
            self.stream.write("\n")
            self.stream.flush()
