"""What the backtest modules share at run time: the switches tests and
benches turn, and the process's read cache. Each module reads them here by
attribute (``_settings.NATIVE_STEPS``), never importing the names, so a value
set here is the one every run reads."""

from __future__ import annotations

import os
import threading
from collections import OrderedDict
from typing import Any

#: False: the strategy's callbacks are called from Python event by event (the path before the native loop).
NATIVE_STEPS = True
#: Level values (prices and sizes) of one batch of events replayed natively, at most: a batch
#: stays in the cache from the book builder to the simulator.
PIECE_CELLS = 1 << 15
#: Rows merged for the native builder at a time, about.
PIECE_ROWS = 1 << 14


def cache_bytes() -> int:
    """The read cache's size in bytes, from ZORVANE_READ_CACHE_MB (0: no cache)."""
    raw = os.environ.get("ZORVANE_READ_CACHE_MB", "256")
    try:
        mb = float(raw)
    except ValueError:
        raise ValueError(f"ZORVANE_READ_CACHE_MB must be a number of MiB, not {raw!r}") from None
    if mb != mb or mb > MOST_CACHE_MB:  # an infinity or 1e308 would be no byte count at all
        raise ValueError(f"ZORVANE_READ_CACHE_MB must be a number of MiB up to {MOST_CACHE_MB:,} "
                         f"(0 or less: no cache), not {raw!r}")
    return int(mb * (1 << 20)) if mb > 0 else 0


#: The largest read cache ZORVANE_READ_CACHE_MB may ask (2**63 bytes).
MOST_CACHE_MB = 1 << 43


class ReadCache:
    """The row groups read from files lately, as read (Arrow, before any
    choice of markets, times or codes), kept up to a size in bytes: the
    backtests of a sweep in one process read the same day again and again.
    A file is known by its identity, size and modification time, so one
    written anew is read anew. Beside a file's row groups, what was made
    of them (the rows a run replays of each, reading._Reader.part) is kept
    with them, counted in their size and let go with them."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.items: OrderedDict[Any, tuple[list[tuple[int, Any]], int, dict[Any, Any]]] = OrderedDict()
        self.bytes = 0

    def get(self, key: Any) -> list[tuple[int, Any]] | None:
        with self.lock:
            got = self.items.get(key)
            if got is None:
                return None
            self.items.move_to_end(key)
            return got[0]

    def put(self, key: Any, value: list[tuple[int, Any]]) -> None:
        cap = cache_bytes()
        size = sum(int(b.nbytes) for _, b in value)
        if size > cap // 4:  # a file that would push out most of the rest is not kept
            return
        with self.lock:
            old = self.items.pop(key, None)
            if old is not None:
                self.bytes -= old[1]
            self.items[key] = (value, size, {})
            self.bytes += size
            self._trim(cap)

    def _trim(self, cap: int) -> None:
        while self.bytes > cap and self.items:
            _, (_, gone, _) = self.items.popitem(last=False)
            self.bytes -= gone

    def made(self, key: Any, sub: Any) -> Any:
        """What was made of the file's row groups under ``sub`` (None: nothing kept)."""
        with self.lock:
            got = self.items.get(key)
            return None if got is None else got[2].get(sub)

    def keep_made(self, key: Any, sub: Any, value: Any, size: int) -> None:
        """Keeps ``value`` (``size`` bytes) beside the file's row groups, while they are kept."""
        cap = cache_bytes()
        with self.lock:
            got = self.items.get(key)
            if got is None or sub in got[2]:
                return
            got[2][sub] = value
            self.items[key] = (got[0], got[1] + size, got[2])
            self.bytes += size
            self._trim(cap)


#: The process's read cache: every run of the process reads through it.
READ_CACHE = ReadCache()
