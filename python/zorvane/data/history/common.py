"""What the venues' importers share: reading their numbers and times, the
result of an import, and the run around each market."""

from __future__ import annotations

import datetime as dt
import logging
import math
import re
from dataclasses import dataclass, field
from decimal import Decimal, InvalidOperation
from typing import Any

_log = logging.getLogger("zorvane.data")
_NAN = float("nan")
_FRACTION = re.compile(r"(\.\d{6})\d+")
_DAY = 86400.0
#: No venue whose history is imported traded before this (2000-01-01).
EARLIEST = 946684800.0
#: Why a row at an impossible time was left out (the result counts them by it).
OUTSIDE_LIFE = "a time outside the market's life"


def number(v: Any) -> float | None:
    """A finite number from a JSON number or decimal text (None otherwise)."""
    if isinstance(v, bool) or v is None:
        return None
    if isinstance(v, (int, float)):
        x = float(v)
    elif isinstance(v, str):
        try:
            x = float(Decimal(v.strip()))
        except (InvalidOperation, ValueError):
            return None
    else:
        return None
    return x if math.isfinite(x) else None


def dollars(obj: Any, key: str) -> tuple[float | None, bool]:
    """A Kalshi price ``key`` of ``obj`` in dollars: ``<key>_dollars`` (text
    or number, dollars), else ``<key>`` (text: dollars; a number: cents).
    Also whether the two forms, both given, disagree."""
    if not isinstance(obj, dict):
        return None, False
    fixed = number(obj.get(f"{key}_dollars"))
    raw = obj.get(key)
    plain = number(raw)
    if plain is not None and not isinstance(raw, str):
        plain /= 100.0
    if fixed is None:
        return plain, False
    return fixed, plain is not None and abs(plain - fixed) > 1e-9


def contracts(obj: Any, key: str) -> tuple[float | None, bool]:
    """A Kalshi count ``key``: ``<key>_fp`` (fixed-point text), else
    ``<key>`` (a number or text); and whether both, given, disagree."""
    if not isinstance(obj, dict):
        return None, False
    fixed = number(obj.get(f"{key}_fp"))
    plain = number(obj.get(key))
    if fixed is None:
        return plain, False
    return fixed, plain is not None and abs(plain - fixed) > 1e-9


def seconds(v: Any) -> float | None:
    """Unix seconds from a number (seconds, or milliseconds when past year
    2286) or an ISO 8601 / RFC 3339 text ("2024-11-06T12:00:00Z",
    "2024-11-06 12:00:00+00"); None when it is neither."""
    x = number(v) if not isinstance(v, str) or re.fullmatch(r"\s*[\d.]+\s*", v) else None
    if x is not None:
        return x / 1000.0 if x > 1e10 else x
    if not isinstance(v, str) or not v.strip():
        return None
    text = _FRACTION.sub(r"\1", v.strip().replace("Z", "+00:00").replace("z", "+00:00"))
    if re.search(r"[+-]\d\d$", text):
        text += ":00"
    try:
        when = dt.datetime.fromisoformat(text)
    except ValueError:
        return None
    if when.tzinfo is None:
        when = when.replace(tzinfo=dt.timezone.utc)
    return when.timestamp()


def iso(t: float | None) -> str:
    if t is None or not math.isfinite(t):
        return "?"
    return dt.datetime.fromtimestamp(t, dt.timezone.utc).isoformat(timespec="seconds").replace("+00:00", "Z")


def market_life(opened: float | None, closed: float | None, now: float) -> tuple[float, float]:
    """The times a trade of a market can have: from its open to its close (a
    day either side: the venues' stamps and ours need not agree to the second),
    never before 2000 nor after tomorrow. A bound not known is the widest."""
    lo = EARLIEST if opened is None else max(EARLIEST, opened - _DAY)
    hi = now + _DAY if closed is None else min(now + _DAY, closed + _DAY)
    return lo, max(lo, hi)


@dataclass
class HistoryResult:
    """What an import did: per market what each source reached (``reach``:
    market -> source -> {"rows", "oldest", "newest", "complete", "note"}),
    the rows written per table, the requests sent and the waits the venue
    asked for (429) or that failures cost (5xx); rows left out (``skipped``,
    and by reason in ``left_out``). A source whose listing stopped short of
    where the venue ends it says so (``complete`` False, ``stopped`` True, a
    note): :attr:`stopped_short` names them; run the import again to go on."""

    venue: str
    root: str
    markets: list[str]
    reach: dict[str, dict[str, dict[str, Any]]] = field(default_factory=dict)
    rows: dict[str, int] = field(default_factory=dict)
    requests: int = 0
    waits: dict[str, int] = field(default_factory=dict)
    skipped: int = 0
    left_out: dict[str, int] = field(default_factory=dict)

    def skip(self, reason: str) -> None:
        self.skipped += 1
        self.left_out[reason] = self.left_out.get(reason, 0) + 1

    @property
    def stopped_short(self) -> list[str]:
        """The markets' sources ("market source") whose listing stopped short of
        where the venue ends it: run the import again to go on from there."""
        return [f"{m} {s}" for m, sources in self.reach.items() for s, r in sources.items() if r.get("stopped")]

    def lines(self) -> list[str]:
        """How far back each source reached, a line per market and source."""
        out = []
        for market, sources in self.reach.items():
            for source, r in sources.items():
                span = (f"{r.get('rows', 0):,} rows from {iso(r.get('oldest'))} to {iso(r.get('newest'))}"
                        if r.get("rows") else "no rows")
                text = f"{market} {source}: {span}"
                if r.get("note"):
                    text += f"; {r['note']}"
                out.append(text)
        for reason, n in sorted(self.left_out.items()):
            out.append(f"left out {n:,}: {reason}")
        return out


def reach_of(state: dict[str, Any]) -> dict[str, Any]:
    return {"rows": int(state.get("rows", 0)), "oldest": state.get("oldest"), "newest": state.get("newest"),
            "complete": bool(state.get("complete", False)), "stopped": bool(state.get("stopped", False)),
            "note": state.get("note", "")}


def widen(state: dict[str, Any], times: list[float]) -> None:
    """The state's span of times widened to take ``times``."""
    if not times:
        return
    lo, hi = min(times), max(times)
    state["oldest"] = lo if state.get("oldest") is None else min(state["oldest"], lo)
    state["newest"] = hi if state.get("newest") is None else max(state["newest"], hi)


class Recent:
    """The ids of the last rows taken, bounded: a listing whose pages overlap,
    repeat or meet the last run's newest rows adds each row once."""

    def __init__(self, ids: list[str] | None = None, keep: int = 4000) -> None:
        self.keep = keep
        self.order: list[str] = list(ids or [])[-keep:]
        self.set = set(self.order)

    def __contains__(self, key: str) -> bool:
        return key in self.set

    def add(self, key: str) -> None:
        self.order.append(key)
        self.set.add(key)
        if len(self.order) > self.keep * 2:
            drop = self.order[:-self.keep]
            self.order = self.order[-self.keep:]
            self.set.difference_update(drop)
            self.set.update(self.order)

    def dump(self) -> list[str]:
        return self.order[-self.keep:]


def mark_edge(state: dict[str, Any], rows: list[dict[str, Any]]) -> None:
    """Keeps the ids of the rows in the newest two seconds taken: a later
    pass lists from there on (its bound included) and takes none of them again."""
    pairs = [tuple(p) for p in state.get("edge", [])]
    pairs += [(float(r["timestamp"]), str(r["trade_id"])) for r in rows]
    if not pairs:
        return
    top = math.floor(max(t for t, _ in pairs)) - 1
    state["edge"] = [[t, i] for t, i in pairs if t >= top][-20000:]


def seen_before(state: dict[str, Any]) -> "Recent":
    """The ids a pass must not take again: the last rows taken and the newest edge."""
    return Recent(list(state.get("recent", [])) + [i for _, i in state.get("edge", [])],
                  keep=4000 + len(state.get("edge", [])))


def add_rows(sink: Any, progress: Any, table: str, state: dict[str, Any], rows: list[dict[str, Any]],
             times: list[float], edge: bool = False) -> None:
    """A page's ``rows`` of ``table`` held for the next commit, with what the
    stream's ``state`` counts of them (rows, the span their ``times`` cover
    and, with ``edge``, the trade ids at its newest second) and the progress."""
    sink.add(table, rows)
    state["rows"] = int(state.get("rows", 0)) + len(rows)
    widen(state, times)
    if edge:
        mark_edge(state, rows)
    progress.add(rows=len(rows))
