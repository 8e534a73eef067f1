"""The ``market_events`` table: rows made from what the venues report, and
each market's resolution and order rules read back from it."""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, cast

from ..storage import redact
from .layout import RECORDED_COLUMNS, _arrow_type, _pyarrow
from .queries import _location, list_files


def market_events_table(events: Sequence[tuple[Any, ...]], exchange: str, seqs: Sequence[int] | None = None) -> Any:
    """The ``market_events`` columns but ``id`` of market events as the native
    taps and collectors hand them over: (seq, market_id, kind, timestamp,
    recorded_at, tick_size, min_size, payout, outcome, fee_rate, fee_exponent)
    each (without fee_exponent: NaN), all of ``exchange``; ``seqs`` replaces
    their numbers (a collector numbers none)."""
    pa = _pyarrow()
    events = [tuple(e) if len(e) > 10 else (*e, math.nan) for e in events]
    cols = list(zip(*events)) if events else [()] * 11
    values = {"seq": list(seqs) if seqs is not None else cols[0], "market_id": cols[1], "kind": cols[2],
              "timestamp": cols[3], "recorded_at": cols[4], "tick_size": cols[5], "min_size": cols[6],
              "payout": cols[7], "outcome": cols[8], "fee_rate": cols[9], "fee_exponent": cols[10],
              "exchange": [exchange] * len(events)}
    names = [c for c in RECORDED_COLUMNS["market_events"] if c != "id"]
    types = RECORDED_COLUMNS["market_events"]
    return pa.Table.from_arrays([pa.array(values[c], _arrow_type(pa, types[c])) for c in names], names=names)


def _event_rows(data: Any, markets: Iterable[str] | None) -> list[dict[str, Any]]:
    """The market_events rows of the dataset ``data`` (a path or a :class:`Dataset`) for ``markets``."""
    if isinstance(markets, str):
        raise TypeError("markets must be a list of str, not a str")
    loc = _location(data)
    wanted = None if markets is None else {str(m) for m in markets}
    if wanted is not None and not wanted:
        return []
    # Remote, a Location keeps what it read: a backtest asks for the rules
    # and the resolutions of the same markets, and each file costs round trips.
    key = None if wanted is None else frozenset(wanted)
    memo = None if loc.is_local else loc._event_memo
    if memo is not None and key in memo:
        return [dict(r) for r in memo[key]]
    rows: list[dict[str, Any]] = []
    files = list_files(loc, "market_events", markets=wanted)
    # pyarrow imported only for files to read: its first import costs a script's first backtest about 50 ms
    pa = _pyarrow() if files else None
    # A file written before the fee curve's exponent was kept has no such
    # column: its rows read without one (the venue's default).
    columns = ["timestamp", "recorded_at", "market_id", "kind", "tick_size", "min_size", "payout", "seq", "fee_rate",
               "fee_exponent"]

    def read(f: str) -> list[dict[str, Any]]:
        try:
            t = loc.parquet(f).read()
        except (OSError, cast(Any, pa).ArrowException) as exc:
            raise ValueError(f"{f}: cannot be read as Parquet ({redact(str(exc))})") from None
        got: list[dict[str, Any]] = t.select([c for c in columns if c in t.column_names]).to_pylist()
        return got

    for got in (map(read, files) if loc.is_local or len(files) < 2 else loc._executor().map(read, files)):
        rows.extend(got)
    if wanted is not None:
        rows = [r for r in rows if r.get("market_id") in wanted]
    for r in rows:
        r["time"] = _event_time(r)
    # By time, then as written (seq, the venue's order within a recording).
    rows.sort(key=lambda r: (_nan_last(r["time"]), _nan_last(r.get("seq"))))
    if memo is not None:
        memo[key] = [dict(r) for r in rows]
    return rows


def _finite(x: Any) -> float | None:
    return float(x) if isinstance(x, (int, float)) and math.isfinite(x) else None


def _event_time(row: Mapping[str, Any]) -> float | None:
    # The clock a backtest replays recorded books on: an event takes effect
    # between the same books in the replay as it did live.
    t = _finite(row.get("recorded_at"))
    return t if t is not None else _finite(row.get("timestamp"))


def _nan_last(x: Any) -> tuple[int, float]:
    v = _finite(x)
    return (0, v) if v is not None else (1, 0.0)


def resolutions(data: Any, markets: Iterable[str] | None = None) -> dict[str, tuple[float, float]]:
    """Each resolved market of the dataset ``data`` (a path or a :class:`Dataset`;
    its ``market_events`` rows, recorded or collected) with its resolution:
    ``{market_id: (time, payout)}``. ``time`` is when the resolution was
    received (unix seconds, ``recorded_at``: the clock a backtest replays the
    books on; the venue's time where none was kept), ``payout`` what one contract of that market id pays (1.0 the
    winning outcome, 0.0 a losing one, a scalar market's value). ``markets``
    (None: all) narrows the markets read. A market reported resolved more than
    once keeps the time of its earliest report (a recorder and a collector
    both saw it) and the payout of its latest: a result the venue amended
    after a dispute (Kalshi) is the one it paid."""
    out: dict[str, tuple[float, float]] = {}
    for r in _event_rows(data, markets):
        payout = _finite(r.get("payout"))
        if r.get("kind") != "resolution" or payout is None or r["time"] is None:
            continue
        first = out.get(r["market_id"])
        out[r["market_id"]] = (r["time"] if first is None else first[0], payout)
    return out


def market_rules(data: Any, markets: Iterable[str] | None = None) -> dict[str, list[dict[str, Any]]]:
    """Each market's order rules in the dataset ``data`` (a path or a
    :class:`Dataset`), as they changed: ``{market_id: [{"time", "tick_size",
    "min_size"}, ...]}`` in time order, each entry the whole terms in force from
    ``time`` on. The first entry is the terms known when recording or
    collecting began; a later one a change the venue announced (a Polymarket
    ``tick_size_change``) or found on a later read. A value an event does not
    give is the one in force before it (before any: the first one given
    later; never given: None). Entries that repeat the terms before them are
    left out. A market whose events give its taker fee rate (imported
    history does, and a recording of a Polymarket feed) has ``"fee_rate"``
    in its entries too, which a backtest charges, and ``"fee_exponent"``, the
    exponent of the market's fee curve, where the venue published one
    (Polymarket's "fd.e"; None beside a rate given without one: the venue's
    default, as a dataset written before the exponent was kept has it)."""
    raw: dict[str, list[list[Any]]] = {}
    for r in _event_rows(data, markets):
        if r.get("kind") in ("rules", "tick_size") and r["time"] is not None:
            raw.setdefault(r["market_id"], []).append([r["time"], _finite(r.get("tick_size")),
                                                       _finite(r.get("min_size")), _finite(r.get("fee_rate")),
                                                       _finite(r.get("fee_exponent"))])
    out: dict[str, list[dict[str, Any]]] = {}
    for market, entries in raw.items():
        # The exponent goes with the rate it was read with (a rate told
        # without one is on the venue's default curve): both are carried
        # over the events that give no rate.
        for e in entries:
            if e[3] is None:
                e[4] = None
        for cols in ((1,), (2,), (3, 4)):
            known = [e for e in entries if e[cols[0]] is not None]
            values = [known[0][c] for c in cols] if known else [None] * len(cols)
            for e in entries:
                if e[cols[0]] is not None:
                    values = [e[c] for c in cols]
                for c, v in zip(cols, values):
                    e[c] = v
        with_fee = any(e[3] is not None for e in entries)
        with_exponent = any(e[4] is not None for e in entries)
        kept: list[dict[str, Any]] = []
        for t, tick, size, fee, exponent in entries:
            entry = {"time": t, "tick_size": tick, "min_size": size}
            if with_fee:
                entry["fee_rate"] = fee
            if with_exponent:
                entry["fee_exponent"] = exponent
            if not kept or {k: v for k, v in kept[-1].items() if k != "time"} != \
                    {k: v for k, v in entry.items() if k != "time"}:
                kept.append(entry)
        out[market] = kept
    return out
