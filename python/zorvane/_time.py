"""Times as the package's functions take them: unix seconds from a number,
a datetime or date, numpy or pandas time, or ISO text (backtests and live
runs read ``start``, ``end`` and resolution times alike)."""

from __future__ import annotations

import math
from typing import Any


def _np() -> Any:
    import numpy

    return numpy


# ---------------------------------------------------------------------------
# Time arguments


#: The unix seconds a time may be: those a datetime64[ns] holds (1677-09-21 to 2262-04-11).
_TIMES = (-9_223_372_036.0, 9_223_372_036.0)


def _shown(value: Any) -> str:
    """``value``'s repr, cut short when long (an int of 400 digits)."""
    text = repr(value)
    return text if len(text) <= 40 else f"{text[:16]}...{text[-8:]} ({len(text)} characters)"


def _as_float(value: Any) -> float | None:
    """``value`` as a finite float, or None where it has none (NaN, an
    infinity, an int beyond a float's range)."""
    try:
        out = float(value)
    except (OverflowError, TypeError, ValueError):
        return None
    return out if math.isfinite(out) else None


def _seconds(value: Any, name: str) -> float | None:
    """Unix seconds from a number, a datetime/date, numpy or pandas time, or ISO text."""
    if value is None:
        return None
    import datetime as dt

    if isinstance(value, bool):
        raise TypeError(f"{name} must be a time, not a bool")
    if isinstance(value, (int, float)):
        seconds = _as_float(value)
        if seconds is None or not _TIMES[0] <= seconds <= _TIMES[1]:
            raise ValueError(f"{name} must be unix seconds between {_TIMES[0]:.0f} and {_TIMES[1]:.0f} "
                             f"(the years 1677 to 2262), not {_shown(value)}")
        return seconds
    if isinstance(value, str):
        try:
            value = dt.datetime.fromisoformat(value)
        except ValueError as exc:
            raise ValueError(f"{name}: {value!r} is not an ISO date or time") from exc
    if hasattr(value, "to_pydatetime"):
        value = value.to_pydatetime()
    np = _np()
    if isinstance(value, np.datetime64):
        return float(value.astype("datetime64[ns]").astype("int64")) / 1e9
    if isinstance(value, dt.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=dt.timezone.utc)  # naive times are UTC, as the dataset's dates are
        return float(value.timestamp())
    if isinstance(value, dt.date):
        return dt.datetime(value.year, value.month, value.day, tzinfo=dt.timezone.utc).timestamp()
    raise TypeError(f"{name} must be unix seconds, a datetime, a date or ISO text, not {type(value).__name__}")


# ---------------------------------------------------------------------------
# Numbers as arguments: any real number (numpy scalars included) by its value


def _numpy_bool(value: Any) -> bool:
    t = type(value)
    return t.__module__ == "numpy" and t.__name__ in ("bool", "bool_")


def _real(value: Any) -> float | None:
    """``value`` as a float when it is a real number: a Python or numpy int
    (read by ``operator.index``; beyond a float's range: an infinity of its
    sign) or anything with a float value (``float()``: numpy floats,
    Fractions). None for a bool and for anything else (text, None,
    complex)."""
    import operator

    if isinstance(value, (bool, str, bytes)) or _numpy_bool(value):
        return None
    try:
        whole = operator.index(value)
    except TypeError:
        pass
    else:
        try:
            return float(whole)
        except OverflowError:
            return math.inf if whole > 0 else -math.inf
    if isinstance(value, complex) or not hasattr(value, "__float__"):
        return None
    try:
        return float(value)
    except (TypeError, ValueError):
        return None
    except OverflowError:
        return math.inf if value > 0 else -math.inf


def _whole(value: Any) -> int | None:
    """``value`` as an int when it is a whole number type (a Python or numpy
    int, by ``operator.index``); None for a bool, a float and anything else."""
    import operator

    if isinstance(value, bool) or _numpy_bool(value):
        return None
    try:
        return operator.index(value)
    except TypeError:
        return None
