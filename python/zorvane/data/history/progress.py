"""The import's progress: a bar on a terminal, plain lines otherwise."""

from __future__ import annotations

import sys
import time
from typing import Any, TextIO


class Progress:
    """Rows imported, markets done of all, the rate and the time left (by
    markets). ``stream`` None: silent. ``every``: seconds between plain lines."""

    def __init__(self, stream: TextIO | None, markets: int, every: float = 10.0) -> None:
        self.stream = stream
        self.tty = bool(stream is not None and getattr(stream, "isatty", lambda: False)())
        self.markets = markets
        self.done = 0
        self.rows = 0
        self.requests = 0
        self.note = ""
        self.every = every
        self.t0 = time.monotonic()
        self.next_at = 0.0

    def add(self, rows: int = 0, requests: int = 0, note: str | None = None) -> None:
        self.rows += rows
        self.requests += requests
        if note is not None:
            self.note = note
        self.show()

    def market_done(self) -> None:
        self.done += 1
        self.show(force=True)

    def line(self) -> str:
        elapsed = time.monotonic() - self.t0
        rate = self.rows / elapsed if elapsed > 0 else 0.0
        eta = ""
        if 0 < self.done < self.markets:
            left = elapsed / self.done * (self.markets - self.done)
            eta = f", ETA {_clock(left)}"
        return (f"history {self.done}/{self.markets} markets, {self.rows:,} rows, {self.requests:,} requests, "
                f"{rate:,.0f} rows/s{eta}" + (f"  {self.note}" if self.note else ""))

    def show(self, force: bool = False) -> None:
        if self.stream is None:
            return
        now = time.monotonic()
        if not force and now < self.next_at:
            return
        if self.tty:
            self.next_at = now + 0.2
            share = self.done / self.markets if self.markets else 1.0
            bar = "#" * int(share * 20)
            self.stream.write(f"\r[{bar:<20}] {self.line()}\x1b[K")
        else:
            self.next_at = now + self.every
            self.stream.write(self.line() + "\n")
        self.stream.flush()

    def end(self) -> None:
        if self.stream is None:
            return
        if self.tty:
            self.show(force=True)
            self.stream.write("\n")
        else:
            self.stream.write(self.line() + "\n")
        self.stream.flush()


def _clock(secs: float) -> str:
    secs = int(secs)
    h, rest = divmod(secs, 3600)
    m, s = divmod(rest, 60)
    return f"{h}:{m:02d}:{s:02d}" if h else f"{m}:{s:02d}"


def default_stream() -> Any:
    return sys.stderr
