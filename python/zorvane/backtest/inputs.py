"""A frame or dict of columns given as ``data``: its rows in one shape, and
the screen every row passes (a frame's and a file's alike)."""

from __future__ import annotations

import logging
import math
from collections.abc import Callable, Mapping
from typing import Any

from .._time import _np, _seconds

_log = logging.getLogger("zorvane.backtest")

_SNAPSHOT, _DELTA, _TRADE = 0, 1, 2
_KINDS = {"snapshot": _SNAPSHOT, "book": _SNAPSHOT, "delta": _DELTA, "trade": _TRADE}
_SIDES = {"bid": 0, "buy": 0, "b": 0, "ask": 1, "sell": 1, "s": 1, "a": 1}
_AGGRESSORS = {"buy": 0, "b": 0, "sell": 1, "s": 1}
_COLUMNS = ("ts", "market", "kind", "side", "price", "size", "msg")
_DAY = 86400.0


# ---------------------------------------------------------------------------
# Rows in one shape: numpy columns ts, market, kind, side, price, size, msg


def _codes(values: Any, table: Mapping[str, int], default: int, what: str, strict: bool) -> Any:
    np = _np()
    arr = np.asarray(values, dtype=object)
    uniq, inverse = np.unique(arr.astype(str), return_inverse=True)
    mapped = []
    for u in uniq:
        key = u.strip().lower()
        if key in table:
            mapped.append(table[key])
        elif key in ("", "nan", "none") or not strict:
            mapped.append(default)
        else:
            raise ValueError(f"unknown {what} {u!r} (known: {', '.join(sorted(set(table)))})")
    return np.asarray(mapped, dtype=np.int8)[inverse] if len(arr) else np.zeros(0, np.int8)


def _column(values: Any, name: str, rows: int | None) -> Any:
    """A data column checked for its shape: one value per row (``rows``, or
    whatever the first column has), in one dimension."""
    np = _np()
    shape = getattr(values, "shape", None)
    if shape is None and not isinstance(values, (str, bytes)) and hasattr(values, "__len__"):
        shape = np.shape(np.asarray(values, dtype=object))
    if shape is None or isinstance(values, (str, bytes)) or len(shape) == 0:
        raise TypeError(f"data column {name!r} must be a sequence of values, one per row, "
                        f"not {type(values).__name__}")
    if len(shape) != 1:
        raise ValueError(f"data column {name!r} must be one-dimensional (one value per row), not of shape "
                         f"{tuple(shape)}")
    if rows is not None and shape[0] != rows:
        raise ValueError(f"data column {name!r} has {shape[0]} values for {rows} rows: every column needs one "
                         "value per row")
    return values


def _float_times(values: Any) -> Any:
    np = _np()
    arr = np.asarray(values)
    if arr.dtype.kind == "M":
        return arr.astype("datetime64[ns]").astype("int64") / 1e9
    if hasattr(values, "dt") and hasattr(values.dt, "tz"):  # pandas tz-aware series
        return values.astype("int64").to_numpy() / 1e9
    try:
        return arr.astype(np.float64)
    except (TypeError, ValueError) as exc:
        if arr.dtype.kind not in "OUS":
            raise TypeError(f"data column 'ts' must hold unix seconds or times, not {arr.dtype} values") from exc
    # Times one by one: datetimes, pandas Timestamps, ISO text, numbers.
    out = np.empty(len(arr), dtype=np.float64)
    for i, v in enumerate(arr.tolist()):
        try:
            out[i] = math.nan if v is None else _seconds(v, "time")
        except (TypeError, ValueError) as exc:
            raise type(exc)(f"data column 'ts': row {i}: {exc}") from None
    return out


#: A time this far from 1970 in seconds is past the year 5000: the data's times are in a smaller unit.
_NOT_SECONDS = 1e11


class _Skipped:
    """Rows left out of a replay because the live path drops them too (a feed
    keeps a book level or a print only with a positive finite price and a
    finite size of at least 0), by reason; each reason is logged once."""

    def __init__(self) -> None:
        self.counts: dict[str, int] = {}

    def add(self, reason: str, n: int) -> None:
        if not n:
            return
        if reason not in self.counts:
            _log.warning("backtest: %s are left out, as the live path drops them (counted in result.skipped)",
                         reason)
            self.counts[reason] = 0
        self.counts[reason] += n


class _Noted(_Skipped):
    """A run's _Skipped, with what is added to it noted: the same rows
    replayed again from the read cache are counted (and said) again."""

    def __init__(self, into: _Skipped, notes: list[tuple[str, int]]) -> None:
        super().__init__()
        self.into, self.notes = into, notes

    def add(self, reason: str, n: int) -> None:
        self.into.add(reason, n)
        if n:
            self.notes.append((reason, n))


#: Why rows are left out of a replay, in the order _screen counts them (and _screen_rows natively).
_DROPPED = (
    "rows without a time (NaN or infinite)",
    "book levels priced at or below 0 or not finite",
    "book levels sized below 0 or not finite",
    "prints priced at or below 0 or not finite",
    "prints sized below 0 or infinite",
    "prints without a size (last prices: size 0 or NaN)",
)


def _screen(t: Any, kind: Any, side: Any, price: Any, size: Any, rows: Any, place: Any, skipped: _Skipped,
            considered: Any = None) -> Any:
    """The rows to replay (a mask): rows the live path would drop are left
    out and counted in ``skipped``; a row that cannot be read raises
    ValueError naming it (``place(i)``: where row i comes from). ``rows``
    numbers the rows as their source does; ``considered``: the rows to look
    at (None: all)."""
    np = _np()

    def refuse(bad: Any, why: str | Callable[[int], str]) -> None:
        if considered is not None:
            bad = bad & considered
        if bad.any():
            i = int(np.flatnonzero(bad)[0])
            raise ValueError(f"{place(i, int(rows[i]), float(t[i]))}: {why(i) if callable(why) else why}")

    timed = np.isfinite(t)
    far = timed & (np.abs(t) >= _NOT_SECONDS)

    def unit(i: int) -> str:
        a = abs(float(t[i]))
        guess = "nanoseconds" if a >= 1e17 else "microseconds" if a >= 1e14 else "milliseconds"
        return (f"the time {float(t[i])!r} is not unix seconds (it looks like {guess} since 1970): "
                "give times in seconds or as datetime64")

    refuse(far, unit)
    refuse(kind < 0, "the row's kind is not snapshot, delta or trade")
    trade = kind == _TRADE
    book = ~trade
    # A book row without a side is a whole book's empty-book marker (NaN price) or unreadable.
    refuse(book & (side < 0) & ~np.isnan(price), "a book level whose side is neither bid nor ask")
    level = book & (side >= 0)
    priced = np.isfinite(price) & (price > 0)
    cases = zip(_DROPPED, (
        ~timed,
        timed & level & ~priced,
        timed & level & priced & ~(np.isfinite(size) & (size >= 0)),
        timed & trade & ~priced,
        timed & trade & priced & ((size < 0) | np.isinf(size)),
        timed & trade & priced & ~(size > 0) & ~(size < 0),
    ))
    keep = np.ones(len(t), dtype=bool) if considered is None else considered.copy()
    for reason, drop in cases:
        if considered is not None:
            drop = drop & considered
        if drop.any():
            skipped.add(reason, int(drop.sum()))
            keep &= ~drop
    return keep


def _normalise(data: Any, skipped: _Skipped) -> dict[str, Any]:
    """A DataFrame or a dict of arrays as the one row shape, in time order."""
    np = _np()
    if hasattr(data, "columns") and hasattr(data, "__getitem__"):
        cols = {str(c): data[c] for c in data.columns}
    elif isinstance(data, Mapping):
        cols = {str(k): v for k, v in data.items()}
    else:
        raise TypeError("data must be a dataset path, a pandas DataFrame or a dict of arrays, "
                        f"not {type(data).__name__}")

    rows: list[int] = []  # the row count, from the time column

    def pick(*names: str, required: bool = True) -> Any:
        for n in names:
            if n in cols:
                return _column(cols[n], n, rows[0] if rows else None)
        if required:
            raise ValueError(f"data has no {names[0]!r} column (columns: {', '.join(cols) or 'none'})")
        return None

    ts = _float_times(pick("ts", "recorded_at", "timestamp"))
    n = len(ts)
    rows.append(n)
    market = np.asarray(pick("market", "market_id"), dtype=object).astype(str).astype(object)
    kind = _codes(pick("kind"), _KINDS, -1, "kind", True)
    side = _codes(pick("side", required=False) if "side" in cols else [""] * n, _SIDES, -1, "side", False)
    price = np.asarray(pick("price"), dtype=np.float64)
    size = np.asarray(pick("size"), dtype=np.float64)
    aggr = pick("aggressor", required=False)
    if aggr is not None:
        trades = kind == _TRADE
        side = np.where(trades, _codes(aggr, _AGGRESSORS, -1, "aggressor", False), side).astype(np.int8)
    if (kind < 0).any():
        raise ValueError("data: every row needs a kind ('snapshot', 'delta' or 'trade')")
    seq = pick("seq", required=False)
    msg = np.asarray(seq, dtype=np.int64) if seq is not None else ts.view(np.int64)
    lengths = {len(a) for a in (market, kind, side, price, size, msg)}
    if lengths != {n}:
        raise ValueError("data: every column must have one value per row")

    def place(i: int, row: int, t: float) -> str:
        return f"data: row {row} (market {market[i]!r}, time {t!r})"

    if np.isnan(ts).any():
        i = int(np.flatnonzero(np.isnan(ts))[0])
        raise ValueError(f"{place(i, i, math.nan)} has no time (ts is NaN)")
    keep = _screen(ts, kind, side, price, size, np.arange(n), place, skipped)
    order = np.flatnonzero(keep)
    order = order[np.argsort(ts[order], kind="stable")]
    return {k: v[order] for k, v in zip(_COLUMNS, (ts, market, kind, side, price, size, msg))}
