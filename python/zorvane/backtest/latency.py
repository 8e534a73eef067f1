"""Latencies in time (entry, cancel and response): seconds, rows, the
recording's own delays or a function, sampled over the run's times."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

from .._time import _np, _real, _shown
from .inputs import _DAY, _float_times
from .reading import _f64, _parquet_file, _Source


#: What entry_latency, cancel_latency and response_latency may name besides seconds and rows.
_RECORDED_LATENCY = "recorded"
#: The latencies in time a backtest takes in every form: seconds, rows, "recorded" or a function.
_LATENCIES = ("entry_latency", "cancel_latency", "response_latency")


def _heard_late(value: Any) -> bool:
    """Whether a ``response_latency`` (as the engine takes it) may hold a
    response back: anything but none and a plain 0 (a value the engine
    refuses counts too: it says so)."""
    if value is None:
        return False
    seconds = _real(value)
    if seconds is not None:
        return seconds != 0
    return True


def _last_time(source: _Source, first_t: float) -> float:
    """The latest receive time of the data to replay (its statistics where the files keep them)."""
    np = _np()
    if source._frame is not None:
        ts = source._frame["ts"]
        return float(np.nanmax(ts)) if len(ts) else first_t
    import pyarrow.parquet as pq  # type: ignore[import-untyped]

    last = first_t
    for _, tables in source._days:
        for files in tables.values():
            for f in files:
                pf = _parquet_file(pq, f, source._loc)
                md = pf.metadata
                cols = [md.schema.column(i).path for i in range(md.num_columns)]
                if "recorded_at" not in cols:
                    continue
                k = cols.index("recorded_at")
                for g in range(md.num_row_groups):
                    st = md.row_group(g).column(k).statistics
                    if st is not None and st.has_min_max:
                        hi = float(st.max)
                    else:
                        t = _f64(pf.read_row_group(g, columns=["recorded_at"]), "recorded_at")
                        hi = float(np.nanmax(t)) if len(t) else -math.inf
                    if hi > last:  # NaN never
                        last = hi
    return last


def _frame_delays(data: Any, markets: set[str], lo: float | None, hi: float | None) -> list[tuple[float, float]]:
    """The feed's per-second delays of rows given as a frame: its ``timestamp`` (the venue's time) against
    ``recorded_at`` (else ``ts``, the receive time)."""
    from ..data import _delay_rows

    np = _np()
    cols = data if isinstance(data, Mapping) else {str(c): data[c] for c in getattr(data, "columns", ())}
    got = "recorded_at" if "recorded_at" in cols else "ts"
    if "timestamp" not in cols or got not in cols:
        return []
    t = _float_times(cols[got])
    venue = _float_times(cols["timestamp"])
    market = np.asarray(cols["market"] if "market" in cols else cols["market_id"], dtype=object).astype(str)
    keep = np.isin(market, sorted(markets))
    if lo is not None:
        keep &= t >= lo
    if hi is not None:
        keep &= t < hi
    return _delay_rows(t[keep], venue[keep])


def _sample_times(source: _Source, hi: float | None, first_t: float) -> Any:
    """The whole seconds a latency function is sampled at: where the data is,
    not over its span (a stray early row would make that span decades).
    Rows given as a frame: each second holding a replayed row, and the one
    after it; a dataset: every second of each day it holds rows of, within
    the run's range."""
    np = _np()
    if source._frame is not None:
        ts = np.asarray(source._frame["ts"], dtype=np.float64)
        seconds = np.unique(np.floor(ts[np.isfinite(ts) & (ts >= first_t)]))
        return np.union1d(seconds, seconds + 1.0)
    import datetime as dt

    last = _last_time(source, first_t)
    if hi is not None:
        last = min(last, hi)
    first, end = math.floor(first_t), math.ceil(max(last, first_t))
    parts = []
    for day, _ in source._days:
        start = (dt.date.fromisoformat(day) - dt.date(1970, 1, 1)).days * _DAY
        a, b = max(start, first), min(start + _DAY, end)
        if a <= b:
            parts.append(np.arange(a, b + 1.0, 1.0))
    return np.unique(np.concatenate(parts)) if parts else np.array([float(first)])


def _latency_rows(value: Any, name: str, data: Any, source: _Source, lo: float | None, hi: float | None,
                  first_t: float) -> Any:
    """``entry_latency`` / ``cancel_latency`` / ``response_latency`` as the engine takes them:
    "recorded" becomes the data's feed delays as (time, latency) rows, a
    function of the time is sampled once a second where the data is
    (:func:`_sample_times`) into such rows, and seconds or rows stay as
    given."""
    np = _np()
    seconds = _real(value)
    if seconds is not None:
        return seconds  # a number of seconds, numpy's included, as the engine takes one
    if isinstance(value, str):
        if value != _RECORDED_LATENCY:
            raise ValueError(f"{name} must be seconds, (time, latency) rows, {_RECORDED_LATENCY!r} or a function of "
                             f"the time, not {value!r}")
        if source.root is not None:
            from ..data import recorded_delays

            rows = recorded_delays(source.root, sorted(source.market_ids), lo, hi)
        else:
            rows = _frame_delays(data, source.market_ids, lo, hi)
        if not rows:
            raise ValueError(f"{name}={_RECORDED_LATENCY!r}: no row of the data has both the venue's time "
                             "(timestamp) and a receive time (recorded_at) at or after it")
        return np.asarray(rows, dtype=np.float64)
    if not callable(value):
        return value
    times = _sample_times(source, hi, first_t)
    out = np.empty((len(times), 2), dtype=np.float64)
    out[:, 0] = times
    for i, t in enumerate(times.tolist()):
        v = value(t)
        seconds = _real(v)
        if seconds is None or not (math.isfinite(seconds) and seconds >= 0):
            raise ValueError(f"{name}({t!r}) returned {_shown(v)}: a latency must be seconds, finite and not negative")
        out[i, 1] = seconds
    return out
