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
nothing gets no quote. A book that is not two-sided (or is crossed) changes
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
"""

from __future__ import annotations

import math
from typing import Any

import _zorvane

from .strategy import Strategy

__all__ = ["Quoter", "PyQuoter"]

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
    getattr(_zorvane, "_quote_rule")(spec)  # raises for a setting out of range
    return {k: (float(v) if isinstance(v, int) and not isinstance(v, bool) else v) for k, v in spec.items()}


class _QuoterSettings(Strategy):
    def __init__(self, market: str | None = None, *, mode: str = "touch", size: float = 1.0,
                 half_spread: float = 0.0, skew: float = 0.0, max_inventory: float = math.inf,
                 requote: str | float = "touch", gamma: float = 0.1, kappa: float = 100.0, sigma: float = 0.001,
                 horizon: float = 60.0, A: float = 1.0, tick: float = 0.01) -> None:
        self.spec = _spec(market, mode, size, half_spread, skew, max_inventory, requote, gamma, kappa, sigma,
                          horizon, A, tick)

    def __repr__(self) -> str:
        shown = ", ".join(f"{k}={v!r}" for k, v in self.spec.items())
        return f"{type(self).__name__}({shown})"


class Quoter(_QuoterSettings):
    """The quoting rules of the module's text, run natively by
    :func:`zorvane.backtest` after each book event of a quoted market (no
    Python per event). Usable in :func:`zorvane.sweep` (``zorvane.sweep(Quoter,
    {...}, data=...)``). Live, use :class:`PyQuoter`."""

    def _native_quoter(self) -> dict[str, Any]:
        return dict(self.spec)


class PyQuoter(_QuoterSettings):
    """The same rules as :class:`Quoter` as a Python strategy: ``on_book``
    prices the book with the native quoter's own price rule (its settings
    read once), decides by the re-quote rule and re-quotes through :meth:`Strategy.requote`
    (``keep=True``); ``on_fill`` keeps the inventory as the engine's
    position does and notes the fill for the re-quote rule."""

    def on_start(self) -> None:
        s = self.spec
        self._market = s["market"]
        self._state: dict[str, list[Any]] = {}  # market -> [placed targets, quoted, filled, last time]
        self._held: dict[str, float] = {}
        self._rule = s["requote"] if isinstance(s["requote"], str) else "every"
        self._every = 0.0 if isinstance(s["requote"], str) else float(s["requote"])
        # The prices come from the native rule itself (read once): one rule for both classes.
        self._price = getattr(_zorvane, "_quote_rule")(s)
        self._targets = getattr(_zorvane, "_quote_targets")
        self._requote = self.engine._requote

    def on_fill(self, fill: _zorvane.Fill) -> None:
        if fill.side != _zorvane.Side.Yes:
            return
        m = fill.market_id
        q = self._held.get(m, 0.0)
        # The engine's position arithmetic: a buy adds (a dust total is none), a sell never goes short.
        if fill.order_side == _zorvane.OrderSide.Buy:
            n = q + fill.size
            self._held[m] = n if n > 1e-10 else 0.0
        else:
            self._held[m] = max(q - fill.size, 0.0)
        if not fill.fill_id.startswith("settlement:") and (self._market is None or m == self._market):
            st = self._state.get(m)
            if st is not None:
                st[2] = True
            else:
                self._state[m] = [None, False, True, 0.0]

    def on_book(self, market_id: str, book: _zorvane.OrderbookSnapshot) -> None:
        if self._market is not None and market_id != self._market:
            return
        bb, ba = book.best_bid(), book.best_ask()
        if bb is None or ba is None:
            return
        b, a = bb[0], ba[0]
        if not (math.isfinite(b) and math.isfinite(a) and b < a):
            return
        st = self._state.get(market_id)
        if st is None:
            st = self._state[market_id] = [None, False, False, 0.0]
        want = self._targets(self._price, b, a, self._held.get(market_id, 0.0))
        rule = self._rule
        due = not st[1]
        if rule == "touch":
            due = due or st[2] or want != st[0]
        elif rule == "fill":
            due = due or st[2]
        else:
            due = due or self.now - st[3] >= self._every
        if not due:
            return
        st[0], st[1], st[2], st[3] = want, True, False, self.now
        kb, sb, ka, sa = want
        orders = []
        if kb is not None:
            orders.append(("buy", kb, sb))
        if ka is not None:
            orders.append(("sell", ka, sa))
        self._requote(market_id, orders, None, True)

