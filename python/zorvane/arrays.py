"""numpy results for the analytics functions.

``_zorvane`` returns lists, as its interface says. ``zorvane`` wraps every
function whose result holds numbers in sequence (the native module lists them
in ``_zorvane._array_functions``, read from their C++ result types) so that it
returns numpy arrays instead, built straight from the C++ result with no
Python list in between and no copy:

* a sequence of numbers becomes a 1-D array: float64 for values, bool for
  flags (``benjamini_hochberg``), an unsigned or signed integer type for
  positions and counts (``cusum_filter``, ``tournament_select``, ...);
* a matrix (rows of one length) becomes a 2-D array, rows of differing lengths
  a list of 1-D arrays (``non_dominated_sort``'s fronts);
* pairs of numbers become an (n, 2) array (``copula_sample``,
  ``robust_efficient_frontier``, the table of ``min_frac_diff``);
* inside a tuple each numeric part becomes an array (``cointegration_test``'s
  residuals, ``ledoit_wolf_shrinkage``'s matrix); other parts are unchanged.

The arrays own their memory and are writable. Arguments are taken as
``_zorvane`` takes them: lists, numpy arrays of any real dtype, order or
stride, memoryviews, pandas objects.

Labels. When pandas objects are passed, a float or bool result comes back
labelled where one of them says what its elements are; integer results
(positions, counts) never are:

* a 1-D result as long as a Series argument is a Series with that index
  and name (the first such argument), e.g. ``rank_transform``, ``multi_kelly``,
  ``get_daily_vol``, ``frac_diff_expanding``, ``benjamini_hochberg``,
  ``compute_weights_inverse_vol``, ``cointegration_test``'s residuals;
* for ``rolling_vol``, ``rolling_correlation``, ``prices_to_returns`` and
  ``frac_diff_ffd``, whose values end at the last observation, a shorter 1-D
  result takes the Series' last labels (each value is labelled with the
  observation its window ends at);
* a 1-D result as long as a DataFrame argument has rows takes its index
  (``elastic_net_predict``), else one as long as it has columns takes its
  columns (``posterior_mean``);
* a 2-D result of a DataFrame argument's shape is a DataFrame with its index
  and columns; a square result as wide as a DataFrame argument is a
  DataFrame with its columns on both axes (``ledoit_wolf_shrinkage``,
  ``detone_covariance``, ``posterior_covariance``).

Everything else comes back as a plain array.
"""

from __future__ import annotations

import functools
import sys

import numpy as np

from typing import Any

import _zorvane

# The private array helpers are not part of the typed surface.
_native: Any = _zorvane
_call_array = _native._call_array
_ArrayResult = _native._ArrayResult

# Functions whose values end at the last observation of their input.
_TRAILING = frozenset({"rolling_vol", "rolling_correlation", "prices_to_returns", "frac_diff_ffd"})


def _convert(result: Any) -> Any:
    """The result with every native buffer as a numpy array."""
    kind = type(result)
    if kind is _ArrayResult:
        return np.asarray(result)
    if kind is tuple:
        return tuple(_convert(item) for item in result)
    if kind is list:
        return [_convert(item) for item in result]
    return result


def _pandas_arguments(pd: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    series, frames = [], []
    for value in (*args, *kwargs.values()):
        if isinstance(value, pd.Series):
            series.append(value)
        elif isinstance(value, pd.DataFrame):
            frames.append(value)
    return series, frames


def _labelled(pd: Any, name: str, value: Any, series: Any, frames: Any) -> Any:
    if not isinstance(value, np.ndarray) or value.dtype.kind not in "fb":
        return value
    if value.ndim == 1:
        m = len(value)
        for s in series:
            if len(s) == m:
                return pd.Series(value, index=s.index, name=s.name, copy=False)
        if name in _TRAILING:
            for s in series:
                if m < len(s):
                    return pd.Series(value, index=s.index[len(s) - m:], name=s.name, copy=False)
        for f in frames:
            if f.shape[0] == m:
                return pd.Series(value, index=f.index, copy=False)
        for f in frames:
            if f.shape[1] == m:
                return pd.Series(value, index=f.columns, copy=False)
        return value
    if value.ndim == 2:
        for f in frames:
            if f.shape == value.shape:
                return pd.DataFrame(value, index=f.index, columns=f.columns, copy=False)
        for f in frames:
            if value.shape == (f.shape[1], f.shape[1]):
                return pd.DataFrame(value, index=f.columns, columns=f.columns, copy=False)
    return value


def _with_labels(name: str, result: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    pd = sys.modules.get("pandas")  # nobody passed a pandas object if it is not loaded
    if pd is None:
        return result
    series, frames = _pandas_arguments(pd, args, kwargs)
    if not series and not frames:
        return result
    if type(result) is tuple:
        return tuple(_labelled(pd, name, item, series, frames) for item in result)
    return _labelled(pd, name, result, series, frames)


def _wrap(name: str, native: Any) -> Any:
    @functools.wraps(native)
    def call(*args: Any, **kwargs: Any) -> Any:
        return _with_labels(name, _convert(_call_array(native, *args, **kwargs)), args, kwargs)

    call.__module__ = __name__.rpartition(".")[0]
    return call


__all__ = list(_native._array_functions)
for _name in __all__:
    globals()[_name] = _wrap(_name, getattr(_zorvane, _name))
del _name
