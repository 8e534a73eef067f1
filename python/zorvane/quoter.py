"""A market maker's quoting rules as a strategy, run natively in a backtest.

    result = zorvane.backtest(zorvane.Quoter(mode="touch", size=5, max_inventory=20), "market-data/")
    table = zorvane.sweep(zorvane.Quoter, {"half_spread": [0, 1, 2], "size": [1, 5]}, data="market-data/")

After each book event of a market it quotes, the quoter works out the bid
and ask it wants and, when its re-quote rule says so, re-quotes: it cancels
the market's orders that differ from those quotes and places the rest (GTC
limit orders of the YES side through the engine's order road, so risk
limits, venue rules, cash, latency and refusals apply as to any order).

Quotes, from the book after the event (best bid ``b``, best ask ``a``, mid
``m``) and the inventory ``q`` (the YES position the engine holds):

* ``mode="touch"``: bid at ``b``, ask at ``a``;
* ``mode="as"`` (Avellaneda–Stoikov, a fixed ``horizon`` in seconds): around
  the reservation price ``r = m − q·gamma·sigma²·horizon`` (see
  :func:`zorvane.reservation_price`), the spread ``gamma·sigma²·horizon +
  (2/gamma)·ln(1 + gamma/kappa)`` (:func:`zorvane.optimal_spread`);
* ``mode="glft"`` (Guéant–Lehalle–Fernandez-Tapia's approximation, order
  arrivals ``A·exp(−kappa·depth)``): bid at ``m − (h + s·q)``, ask at ``m +
  (h − s·q)``, ``c1 = ln(1 + gamma/kappa)/gamma``, ``c2 = sqrt(gamma/(2·A·kappa)
  · (1 + gamma/kappa)^(kappa/gamma + 1))``, ``h = c1 + sigma·c2/2``, ``s =
  sigma·c2``;

then both moved out by ``half_spread`` ticks and down by ``skew·q``, put on
the ``tick`` grid outward (bid down, ask up), kept passive (bid below the best
ask, ask above the best bid) and inside (0, 1). Model parameters are in the
price's units and seconds (``sigma``: price per √second; ``kappa``: per unit
of price; ``A``: per second). Sizes: ``size`` a side, the bid at most
``max_inventory − q`` (no buying at or above the band), the ask at most what
is held (a prediction-market venue sells only that); a side left with
nothing gets no quote. A side under the venue's minimum order size for the
market (its terms, as ``Strategy.market_terms`` reads them) quotes the
minimum when the band or the holding leaves room for it, else nothing: never
a size the venue refuses. A book that is not two-sided (or is crossed) changes
nothing.

Re-quote rules (``requote=``): ``"touch"`` when the quotes wanted differ from
those placed last or one of the market's orders filled since; ``"fill"``
after a fill; a number of seconds: at the first book event that many seconds
after the last re-quote. Each rule also quotes at the market's first usable
book. An order left resting at the same price and size keeps its place in the
queue. A refused order is not tried again until the next re-quote.

:class:`Quoter` runs inside the replay with no Python per event (fills still
reach ``on_fill``, which does nothing); :class:`PyQuoter` is the same rules
as a Python strategy (``on_book`` and ``on_fill``), for live runs or as the
base of a strategy of one's own. The two give the same orders, fills and
report over the same data. ``market=None`` quotes every market replayed.

:class:`CompiledQuoter` runs a quoting rule of one's own the same way: a C
function (a numba ``cfunc``, or any C function through ctypes) that reads
the book and returns the quotes, called by the replay through its address.
"""

from __future__ import annotations

import ctypes
import math
from _ctypes import CFuncPtr
from collections.abc import Mapping
from typing import Any

import _zorvane

from ._time import _real
from .strategy import Strategy, _run_state

__all__ = ["Quoter", "PyQuoter", "CompiledQuoter", "book_rule_signature"]

_MODES = ("touch", "as", "glft")


def _spec(market: str | None, mode: str, size: float, half_spread: float, skew: float, max_inventory: float,
          requote: str | float, gamma: float, kappa: float, sigma: float, horizon: float, A: float,
          tick: float) -> dict[str, Any]:
    """The settings checked by the native rule itself (one set of checks for both classes)."""
    if market is not None and not isinstance(market, str):
        raise TypeError(f"market must be a market id (str) or None, not {type(market).__name__}")
    if mode not in _MODES:
        raise ValueError(f"mode must be one of {', '.join(map(repr, _MODES))}, not {mode!r}")
    spec = {"market": market, "mode": mode, "size": size, "half_spread": half_spread, "skew": skew,
            "max_inventory": max_inventory, "requote": requote, "gamma": gamma, "kappa": kappa, "sigma": sigma,
            "horizon": horizon, "A": A, "tick": tick}
    # Numbers by their value (numpy's included), so the native rule reads each as the float it is.
    spec = {k: (v if k in ("market", "mode") or isinstance(v, str) or _real(v) is None else _real(v))
            for k, v in spec.items()}
    getattr(_zorvane, "_quote_rule")(spec)  # raises for a setting out of range
    return spec


#: The settings a quoter's ``spec`` holds, in order.
_SETTINGS = ("market", "mode", "size", "half_spread", "skew", "max_inventory", "requote", "gamma", "kappa", "sigma",
             "horizon", "A", "tick")


class _QuoterSettings(Strategy):
    def __init__(self, market: str | None = None, *, mode: str = "touch", size: float = 1.0,
                 half_spread: float = 0.0, skew: float = 0.0, max_inventory: float = math.inf,
                 requote: str | float = "touch", gamma: float = 0.1, kappa: float = 100.0, sigma: float = 0.001,
                 horizon: float = 60.0, A: float = 1.0, tick: float = 0.01) -> None:
        self.spec = _spec(market, mode, size, half_spread, skew, max_inventory, requote, gamma, kappa, sigma,
                          horizon, A, tick)

    @property
    def spec(self) -> dict[str, Any]:
        """The quoter's settings (a dict of every setting by name); set a
        whole new dict to change them, checked as the constructor checks."""
        return self._spec

    @spec.setter
    def spec(self, value: Mapping[str, Any]) -> None:
        if not isinstance(value, Mapping):
            raise TypeError(f"{type(self).__name__}.spec must be a dict of the quoter's settings "
                            f"({', '.join(_SETTINGS)}), not {type(value).__name__}")
        unknown = sorted(set(value) - set(_SETTINGS), key=str)
        missing = [k for k in _SETTINGS if k not in value]
        if unknown or missing:
            said = ([f"unknown {', '.join(map(repr, unknown))}"] if unknown else []) + (
                [f"missing {', '.join(map(repr, missing))}"] if missing else [])
            raise ValueError(f"{type(self).__name__}.spec: {'; '.join(said)} (settings: {', '.join(_SETTINGS)})")
        self._spec = _spec(*(value[k] for k in _SETTINGS))

    def __repr__(self) -> str:
        shown = ", ".join(f"{k}={v!r}" for k, v in self.spec.items())
        return f"{type(self).__name__}({shown})"


class Quoter(_QuoterSettings):
    """The quoting rules ``help(zorvane.quoter)`` states, run natively by
    :func:`zorvane.backtest` after each book event of a quoted market (no
    Python per event). Usable in :func:`zorvane.sweep` (``zorvane.sweep(Quoter,
    {...}, data=...)``). Live, use :class:`PyQuoter`."""

    def _native_quoter(self) -> dict[str, Any]:
        return dict(self.spec)


class PyQuoter(_QuoterSettings):
    """The same rules as :class:`Quoter` as a Python strategy: ``on_book``
    hands the book to the native quoter's own price and re-quote rules (its
    settings read once, a state of its own per market) and, when they say
    so, re-quotes through the engine's re-quote call (``keep=True``, as
    :meth:`Strategy.requote`); ``on_fill`` tells the rules of the fill: the
    YES inventory they quote against moves as the engine's position does, and
    a fill of a quote (not a settlement) counts for the re-quote rule.

    Under the ``"touch"`` and ``"fill"`` re-quote rules its rules read only
    the touch, the inventory and its fills, so it watches the touch and its
    fills (:meth:`Strategy.watch`) and is not called for the books that
    change neither: the same orders, with fewer calls. What calls it, and
    how often:

    * ``on_book``: under ``"touch"`` and ``"fill"``, at a market's first
      book, at each book whose best bid or best ask (price or size)
      changed, and at the first book after one of its fills (on the
      benches' recorded day, about one book event in nine); under a
      re-quote every so many seconds, at every book event;
    * ``on_fill``: at each of its fills (and settlements);
    * prints call nothing (it has no ``on_trade``).

    A subclass that defines ``on_book`` or ``on_trade``, declares
    ``watching`` or calls ``watch`` before the run keeps what it asked
    for (and is called as that says)."""

    def on_start(self) -> None:
        # One rule for both classes, decided natively at each book (a book that changes nothing
        # costs one call), with the inventory it quotes against kept there from the fills.
        engine: Any = self.engine
        self._requote = engine._requote
        # What market_terms would give of the minimum, read without making its record at every re-quote.
        self._terms_min = engine._quote_min_size if isinstance(engine, _zorvane.Engine) and \
            type(self).market_terms is Strategy.market_terms else None
        cls = type(self)
        # An engine's own _requote is called natively by the twin (no rows or ids made in between), and
        # the minimum asked of the engine directly while _min_size would only pass the question on.
        self._step, self._fill, self._quote, self._native_quotes = getattr(_zorvane, "_quote_twin")(
            self.spec, self._requote, engine if isinstance(engine, _zorvane.Engine) else None,
            self._terms_min if cls._min_size is PyQuoter._min_size else None)
        if (self.spec["requote"] in ("touch", "fill") and cls.watching is None and "_watching" not in _run_state(self)
                and cls.on_book is PyQuoter.on_book and cls.on_trade is Strategy.on_trade):
            # Between the books where the touch moved or a quote filled, the rules decide nothing.
            self.watch(None, "touch", "fills")

    def on_fill(self, fill: _zorvane.Fill) -> None:
        self._fill(fill)

    def _min_size(self, market_id: str) -> float:
        # The venue's minimum order size as its rules apply it (asked by the native rules only when the
        # quotes are worked out again): a quote below it would only be refused.
        native = getattr(self, "_terms_min", None)
        if native is not None:
            return float(native(market_id))
        terms = self.market_terms(market_id)
        if terms.venue is None or not terms.rules_known or not terms.min_size:
            return 0.0
        return float(terms.min_size)

    def on_book(self, market_id: str, book: _zorvane.OrderbookSnapshot) -> None:
        self._quote(market_id, book, self)


#: A compiled book rule's C signature as ctypes spells it: int64 rule(double* bids, int64 nb,
#: double* asks, int64 na, double inventory, double* out).
BOOK_RULE = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.POINTER(ctypes.c_double), ctypes.c_int64,
                             ctypes.POINTER(ctypes.c_double), ctypes.c_int64, ctypes.c_double,
                             ctypes.POINTER(ctypes.c_double))


def book_rule_signature() -> Any:
    """The signature of a :class:`CompiledQuoter` rule in numba's types, for
    ``@numba.cfunc(zorvane.book_rule_signature())`` (numba is optional:
    ``pip install numba``)."""
    from numba import types  # optional: only a compiled rule needs it

    pointer: Any = types.CPointer  # numba ships no types of its own
    f64p = pointer(types.float64)
    return types.int64(f64p, types.int64, f64p, types.int64, types.float64, f64p)


class CompiledQuoter(Strategy):
    """A quoting rule compiled to machine code, which :func:`zorvane.backtest`
    calls inside the replay after each book event of a market it quotes
    (``market=None``: every market replayed), with no Python per event;
    around it the class is a :class:`Strategy` like any other (subclass it
    for ``on_fill``, ``on_timer``, ``on_order``, ...).

    ``rule`` is a C function ``int64 rule(double* bids, int64 nb, double*
    asks, int64 na, double inventory, double* out)``: a numba ``cfunc`` of
    :func:`book_rule_signature`, or a ctypes function pointer of that
    signature (:data:`BOOK_RULE`), e.g. from a shared library. It gets the
    book after the event: ``bids`` points at ``nb`` (price, size) pairs, best
    first (``numba.carray(bids, (nb, 2))``), ``asks`` at ``na``, valid during
    the call only; ``inventory`` the YES position the engine holds in the
    market. It writes the quotes it wants into ``out[0..3]``: bid price, bid
    size, ask price, ask size (a NaN price: no quote on that side; a price
    outside (0, 1) or a size that is not finite and above 0 counts as none)
    and returns 0, or non-zero to leave the quotes as they stand. The market
    is re-quoted (``Strategy.requote(..., keep=True)``: an order at the same
    price and size keeps its place) at its first book, when the quotes
    wanted differ from those placed last, and after one of its orders
    filled. The rule runs on the replay's thread and must not call back into
    Python.

    In a backtest only: a live run does not call it, so ``run_live`` refuses
    a CompiledQuoter (TypeError) unless its class reads the rule in
    ``on_book`` (its Python form) itself."""

    def __init__(self, rule: Any, market: str | None = None) -> None:
        if market is not None and not isinstance(market, str):
            raise TypeError(f"market must be a market id (str) or None, not {type(market).__name__}")
        # numba's cfunc hands out its ctypes function pointer; the engine checks the signature.
        fn = getattr(rule, "ctypes", rule)
        if not isinstance(fn, CFuncPtr):
            raise TypeError("rule must be a numba cfunc or a ctypes function pointer of the signature "
                            f"int64 (double*, int64, double*, int64, double, double*), not {type(rule).__name__}")
        if fn.restype is not ctypes.c_int64 or list(fn.argtypes or ()) != list(BOOK_RULE._argtypes_):
            raise TypeError("rule must have the C signature int64 (double* bids, int64 nb, double* asks, int64 na, "
                            f"double inventory, double* out), got {fn.argtypes!r} returning {fn.restype!r}")
        self.rule, self.market = rule, market
        self._fn = fn

    def _native_quoter(self) -> dict[str, Any]:
        return {"market": self.market, "mode": "compiled", "book_rule": self._fn}

    def __repr__(self) -> str:
        return f"{type(self).__name__}(rule={self.rule!r}, market={self.market!r})"
