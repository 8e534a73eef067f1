"""The venues' public history imported into the dataset: the tables the
recorder writes (``trades``, ``market_events``) and ``candles`` for the
venues' published bars, so that ``backtest``, ``sweep`` and :class:`Dataset`
queries take it as they take a recording.

    zorvane.data.import_kalshi_history(["KXHIGHNY-24DEC31-T45"], "market-data/")
    zorvane.data.import_polymarket_history(["0x<condition id>"], "market-data/")
    $ zorvane history kalshi KXHIGHNY-24DEC31-T45 --out market-data/

An import is resumable and idempotent: each market's and source's place (the
venue's cursor, offset or last time) is kept in the dataset
(``_zorvane/history-<source>.json``) and moves with the rows it covers, so an
import stopped anywhere (Ctrl-C, a kill, a storm of 429 or 5xx answers)
goes on where it stopped, and a later run adds only what is new, never a row
twice. Requests are paced to the venue's published rate (``rate=``), a 429
waits as long as its Retry-After says (else a growing wait) and a 5xx or a
dropped connection is retried a bounded number of times. Rows are written a
page or so at a time (``commit_rows``): memory stays flat whatever the span.

What each source can reach is in the result (:meth:`HistoryResult.lines`):
Kalshi's live and historical tiers are joined; Polymarket's trade listing
reaches only a market's newest trades (its offset cap), older ones are for
the public archives. See the venues' modules for what is read and how.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterable
from typing import Any, TextIO

from . import kalshi as _kalshi
from . import polymarket as _polymarket
from .common import HistoryResult
from .http import Client, HistoryError, NotFound, Pacer, endpoint
from .progress import Progress
from .sink import Sink

__all__ = ["import_history", "import_kalshi_history", "import_polymarket_history", "HistoryResult", "HistoryError"]

VENUES = ("kalshi", "polymarket")
_SOURCE = re.compile(r"[A-Za-z0-9_-]{1,64}")


def _markets(markets: Any, what: str) -> list[str]:
    if isinstance(markets, str):
        markets = [markets]
    if not isinstance(markets, Iterable):
        raise TypeError(f"markets must be a list of {what}, not {type(markets).__name__}")
    out: dict[str, None] = {}  # each once, in the order given (a list's `in` made this quadratic)
    for m in markets:
        if not isinstance(m, str) or not m.strip() or any(c.isspace() or ord(c) < 32 for c in m.strip()):
            raise ValueError(f"markets: {m!r} is not a {what}")
        out.setdefault(m.strip(), None)
    if not out:
        raise ValueError("markets: no market to import")
    return list(out)


def _common(root: Any, source: str, commit_rows: Any, rate: Any) -> tuple[str, str, int]:
    if not isinstance(root, (str, os.PathLike)):
        raise TypeError(f"root must be a dataset directory path, not {type(root).__name__}")
    path = os.fspath(root)
    if "://" in path:
        raise ValueError(f"root: {path!r}: an import writes a local dataset (copy it to a bucket with "
                         "zorvane.data.sync)")
    if not isinstance(source, str) or not _SOURCE.fullmatch(source):
        raise ValueError(f"source must be 1 to 64 letters, digits, '-' or '_', not {source!r}")
    if isinstance(commit_rows, bool) or not isinstance(commit_rows, int) or not 1 <= commit_rows <= 10_000_000:
        raise ValueError(f"commit_rows must be a whole number from 1 to 10,000,000, not {commit_rows!r}")
    if os.path.exists(path) and not os.path.isdir(path):
        raise ValueError(f"root: {path!r} is not a directory (a dataset is one)")
    if len(os.fsencode(path)) >= 4096 or any(len(p) > 255 for p in os.fsencode(path).split(b"/")):
        raise ValueError(f"root: the path is too long for a directory ({len(path):,} characters, "
                         f"{path[:60]!r}...)")
    if rate is not None and (isinstance(rate, bool) or not isinstance(rate, (int, float)) or
                             not MIN_RATE <= rate <= MAX_RATE):
        raise ValueError(f"rate must be a number of requests a second from {MIN_RATE} to {MAX_RATE:,.0f} "
                         f"(or None: the venue's), not {rate!r}")
    return path, source, commit_rows


#: What ``rate`` may be: at least a request every ten seconds, at most a million a second.
MIN_RATE, MAX_RATE = 0.1, 1e6
#: What ``backoff`` may be (seconds).
MAX_BACKOFF = 60.0


def _backoff(backoff: Any) -> float:
    if isinstance(backoff, bool) or not isinstance(backoff, (int, float)) or not 0 <= backoff <= MAX_BACKOFF:
        raise ValueError(f"backoff must be a number of seconds from 0 to {MAX_BACKOFF:.0f}, not {backoff!r}")
    return float(backoff)


def _progress(progress: Any, markets: int) -> Progress:
    if progress is True:
        from .progress import default_stream

        return Progress(default_stream(), markets)
    if progress is None or progress is False:
        return Progress(None, markets)
    if hasattr(progress, "write"):
        return Progress(progress, markets)
    raise TypeError("progress must be True (standard error), False, or a stream such as sys.stderr")


def _finish(result: HistoryResult, sink: Sink, clients: Iterable[Client]) -> None:
    result.rows = dict(sink.rows_written)
    for c in clients:
        result.requests += c.requests
        for k, v in c.waits.items():
            result.waits[k] = result.waits.get(k, 0) + v


def import_kalshi_history(tickers: Iterable[str] | str, root: str | os.PathLike[str], *, trades: bool = True,
                          candles: bool = True, intervals: Iterable[int] = _kalshi.INTERVALS,
                          source: str = "hist-kalshi", rate: float | None = None, commit_rows: int = 20_000,
                          progress: bool | TextIO | None = False, backoff: float = 0.5) -> HistoryResult:
    """Imports Kalshi markets' history (``tickers``) into the dataset at
    ``root``: each market's terms and result (``market_events``), its trades
    (``trades``) when ``trades``, and its candlesticks at ``intervals``
    minutes (1, 60, 1440) when ``candles``. ``source`` names the import in
    the dataset (a re-run with the same source goes on from its checkpoint).
    ``rate``: requests a second (None: Kalshi's basic tier, 20). ``progress``:
    True shows it on standard error (a bar on a terminal, lines otherwise), or
    a stream. ``backoff``: the first wait after a 429 without Retry-After or a
    5xx, doubled each time. Returns a :class:`HistoryResult`. The module's
    text says what is read and how: ``help(zorvane.data.history.kalshi)``."""
    tickers = _markets(tickers, "Kalshi market ticker")
    path, source, commit_rows = _common(root, source, commit_rows, rate)
    backoff = _backoff(backoff)
    try:
        ivs = tuple(intervals)
    except TypeError:
        raise TypeError(f"intervals must be a list of minutes among {_kalshi.INTERVALS}, not "
                        f"{type(intervals).__name__}") from None
    if not ivs or any(iv not in _kalshi.INTERVALS for iv in ivs):
        raise ValueError(f"intervals must be among {_kalshi.INTERVALS} (minutes), not {ivs!r}")
    base = endpoint("kalshi_data") + "/trade-api/v2"
    shown = _progress(progress, len(tickers))
    client = Client(base, Pacer(rate or _kalshi.RATE), backoff=backoff,
                    on_wait=lambda why, s: shown.add(note=f"{why}: waiting {s:.1f} s"))
    result = HistoryResult("kalshi", path, tickers)
    sink = Sink(path, source, commit_rows=commit_rows)
    ok = False
    try:
        _kalshi.run(tickers, sink, client, result, shown, trades=trades, candles=candles, intervals=ivs)
        ok = True
    finally:
        # What was taken with its place is kept: an interrupted import goes on from there.
        sink.close(whole=ok)
        shown.end()
    _finish(result, sink, [client])
    return result


def import_polymarket_history(markets: Iterable[str] | str, root: str | os.PathLike[str], *, trades: bool = True,
                              prices: bool = True, fidelity: int = 1, source: str = "hist-polymarket",
                              rate: float | None = None, commit_rows: int = 20_000,
                              progress: bool | TextIO | None = False, backoff: float = 0.5,
                              max_offset: int = _polymarket.MAX_OFFSET,
                              page_size: int = _polymarket.PAGE) -> HistoryResult:
    """Imports Polymarket markets' history (``markets``: condition ids, or a
    token id for its market) into the dataset at ``root``: each market's terms
    and resolution (``market_events``, per outcome token), its trades
    (``trades``) when ``trades``, and each token's price history at
    ``fidelity`` minutes (``candles``) when ``prices``. ``rate``: requests a
    second to each API (None: each one's published limit). ``max_offset``: the
    largest offset the data API's listing takes (10,000 as published);
    ``page_size`` its rows a request (500).
    The other arguments are :func:`import_kalshi_history`'s. What is read and
    how: ``help(zorvane.data.history.polymarket)``."""
    markets = _markets(markets, "Polymarket condition id or token id")
    path, source, commit_rows = _common(root, source, commit_rows, rate)
    backoff = _backoff(backoff)
    if isinstance(fidelity, bool) or not isinstance(fidelity, int) or not 1 <= fidelity <= 10080:
        raise ValueError(f"fidelity must be a whole number of minutes from 1 to 10080, not {fidelity!r}")
    if isinstance(max_offset, bool) or not isinstance(max_offset, int) or max_offset < 0:
        raise ValueError(f"max_offset must be a whole number at or above 0, not {max_offset!r}")
    if isinstance(page_size, bool) or not isinstance(page_size, int) or not 1 <= page_size <= 10_000:
        raise ValueError(f"page_size must be a whole number from 1 to 10,000, not {page_size!r}")
    shown = _progress(progress, len(markets))
    clients = {name: Client(endpoint(ep), Pacer(rate or _polymarket.RATES[name]), backoff=backoff,
                            on_wait=lambda why, s: shown.add(note=f"{why}: waiting {s:.1f} s"))
               for name, ep in (("gamma", "polymarket_gamma"), ("data", "polymarket_data"),
                                ("clob", "polymarket_clob"))}
    result = HistoryResult("polymarket", path, markets)
    sink = Sink(path, source, commit_rows=commit_rows)
    ok = False
    try:
        _polymarket.run(markets, sink, clients, result, shown, trades=trades, prices=prices, fidelity=fidelity,
                        max_offset=max_offset, page=page_size)
        ok = True
    finally:
        sink.close(whole=ok)
        shown.end()
    _finish(result, sink, clients.values())
    return result


def import_history(venue: str, markets: Iterable[str] | str, root: str | os.PathLike[str],
                   **options: Any) -> HistoryResult:
    """:func:`import_kalshi_history` or :func:`import_polymarket_history` by ``venue``."""
    if venue == "kalshi":
        return import_kalshi_history(markets, root, **options)
    if venue == "polymarket":
        return import_polymarket_history(markets, root, **options)
    raise ValueError(f"venue must be one of {', '.join(VENUES)}, not {venue!r}")
