"""One strategy class for backtests and live runs.

    class Quoter(zorvane.Strategy):
        def on_start(self):
            self.set_timer("requote", 5.0)           # on_timer("requote") every 5 s of the run's clock
        def on_book(self, market_id, book):          # an OrderbookSnapshot
            ...
        def on_fill(self, fill):
            ...

    result = zorvane.backtest(Quoter(), "market-data/", markets=[token])   # book simulator, recorded data
    result = zorvane.run_live(Quoter(), engine, feeds={"pm": token})        # the engine's live feeds

A runner sets ``strategy.engine`` (orders go through it as in any script:
``self.engine.submit_order(...)``), then calls ``on_start``, the data
callbacks, ``on_fill`` for each of the run's fills and ``on_timer`` for each
timer as it comes due, and ``on_stop`` at the end; every callback does nothing
unless overridden. ``self.now`` is the run's clock (the replayed data's time in
a backtest, the wall clock live), in unix seconds.

Timers: ``set_timer(name, interval)`` fires ``on_timer(name)`` every
``interval`` seconds of the run's clock, at whole multiples of ``interval``
(a 60 s timer fires at each minute), or from ``start`` when given; setting a
name again replaces it, ``cancel_timer(name)`` ends it. In a backtest a timer
due at ``T`` fires after the events before ``T`` and before those at ``T`` and
later, once per due time.

Order events: ``on_order(event)`` is called when one of the strategy's
orders is accepted by the venue, refused, cancelled or expired
(``event.kind``; an :class:`OrderEvent`), after the callback that caused it
(or the replay step or batch of fills in which it happened). While a strategy
runs, a refused submission returns None instead of raising: the refusal
arrives as a "refused" event whose ``reason`` is the text the exception
would carry (``result.refused`` counts them by kind, ``result.refused_reasons``
by the whole text). A strategy that sets
``raise_refusals = True`` gets the exceptions instead. Bad arguments, an
order whose outcome is unknown and a venue that cannot be reached still
raise.

Settlement: a market that resolves during a run (a backtest's
``resolutions``, run_live's ``resolutions``) settles at its time: its open
orders are cancelled and each position closes at its payout through the
engine's own accounting; ``on_fill`` gets the settlement fills (ids starting
"settlement:"), ``on_order`` the cancellations. From then on the venue is
closed to the market: a new order of it is refused with the venue's text for
a closed market (``refused_by`` "venue"), in a backtest and live alike.

Terms: ``self.market_terms(market_id)`` gives the terms in force for a market
(a :class:`MarketTerms`: tick size, minimum size, fee model, whether it
resolved), so a quoter can round to the venue's grid.

Failures: an exception from a callback is logged (logger ``zorvane.strategy``)
with the callback, its market and the run's time; the runner then ends the
run cleanly (every open order cancelled, the journal's run ended; ``on_stop``
is not called) and raises the exception again. ``self.stop()`` ends a run
after the current callback, cleanly, with ``on_stop``.
"""

from __future__ import annotations

import logging
import math
import re
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, ClassVar, cast

import _zorvane

from .engine import Engine

if TYPE_CHECKING:  # pragma: no cover
    import pandas as pd

    from .reports import Report

__all__ = ["Strategy", "Trade", "OrderEvent", "MarketTerms", "RunResult"]

_log = logging.getLogger("zorvane.strategy")


@dataclass(frozen=True)
class Trade:
    """A trade print of a market: ``aggressor`` is the side that took
    liquidity (``OrderSide.Buy`` or ``OrderSide.Sell``; None when the venue
    does not say)."""

    timestamp: float
    price: float
    size: float
    aggressor: _zorvane.OrderSide | None = None


@dataclass(frozen=True)
class OrderEvent:
    """What happened to one of the strategy's orders (``Strategy.on_order``).

    ``kind`` is "accepted" (the venue took it), "refused" (never placed:
    ``order_id`` is "" and ``reason`` the text the exception would carry),
    "cancelled" or "expired" (``reason`` the venue's or engine's, e.g.
    "tif_expired", "market resolved", "user requested"). ``timestamp`` is
    the run's clock when it happened; ``exchange`` the venue's name.

    ``refused_by`` says who refused a "refused" order: "risk" (denied by the
    engine's pre-trade checks: limits, rate limit, duplicate window, kill
    switch, drawdown) or "venue" (rejected by the venue: its answer, or its
    rules, cash or closed market applied before sending, as in a backtest);
    "" for the other kinds."""

    kind: str
    order_id: str
    market_id: str
    side: _zorvane.Side
    order_side: _zorvane.OrderSide
    price: float
    size: float
    reason: str
    timestamp: float
    exchange: str
    refused_by: str = ""


@dataclass(frozen=True)
class MarketTerms:
    """The terms in force for a market on a venue (:meth:`Strategy.market_terms`).

    ``venue``: the venue whose rules apply (None: none, nothing is checked);
    ``known``: whether all of the market's own terms are known, both
    ``rules_known`` (its tick size or price grid: else only the venue-wide
    checks apply) and ``fee_known`` (False in a backtest when the market's fee
    rate was neither recorded nor given, so takers pay the venue's default
    rate, as ``result.unknown_terms`` lists it; live the venue charges its
    own, whatever ``fee_model`` says); a market is in ``result.unknown_terms``
    exactly when ``known`` is False on a venue;
    ``tick_size``, ``min_size``, ``fractional`` (None when not known) and
    ``price_ranges`` ((start, end, step) pieces of the grid; empty: the tick
    size's from 0 to 1); ``fee_model``: the fee model charged (a model of
    :func:`zorvane.fee_models`; live, the venue's default schedule; None: not
    known); ``resolved``: whether the market was settled (the venue takes no
    new orders of it); ``time``: the run's time they hold at."""

    market_id: str
    exchange: str
    venue: str | None
    known: bool
    tick_size: float | None
    min_size: float | None
    fractional: bool | None
    price_ranges: tuple[tuple[float, float, float], ...]
    fee_model: dict[str, Any] | None
    resolved: bool
    time: float
    rules_known: bool | None = None  # None: as ``known`` says
    fee_known: bool = True

    def __post_init__(self) -> None:
        rules = self.known if self.rules_known is None else self.rules_known
        object.__setattr__(self, "rules_known", bool(rules))
        object.__setattr__(self, "known", bool(rules) and bool(self.fee_known))

    def step_at(self, price: float) -> float | None:
        """The grid's step at ``price`` (None: no grid known)."""
        for start, end, step in self.price_ranges:
            if start <= price <= end:
                return step
        return self.tick_size

    def round_price(self, price: float, side: str = "buy") -> float:
        """``price`` on the market's grid, rounded away from crossing: down for
        a buy, up for a sell (``side`` "buy" or "sell"); as given when no
        grid is known. Steps are counted from the piece's start (0 without
        pieces), so the result is a whole number of steps."""
        if side not in ("buy", "sell"):
            raise ValueError(f"side must be 'buy' or 'sell', not {side!r}")
        from ._time import _real, _shown

        value = _real(price)
        if value is None or not math.isfinite(value):
            raise ValueError(f"price must be a finite number, not {_shown(price)}")
        price = value
        step = self.step_at(price)
        if step is None or not step > 0:
            return price
        start = next((a for a, b, _ in self.price_ranges if a <= price <= b), 0.0)
        steps = (price - start) / step
        if not abs(steps) < 2.0 ** 52:  # no whole number of steps is told apart there
            raise ValueError(f"price {price!r} is too far from the grid (step {step!r}) to round onto it")
        # A price already on the grid (within a millionth of a step: float noise) stays where it is.
        near = round(steps)
        whole = near if abs(steps - near) < 1e-6 else (math.floor(steps) if side == "buy" else math.ceil(steps))
        return round(start + whole * step, 10)


# The attribute the run state lives under, as the native clock getter (_strategy_now) reads it.
_STATE_ATTR: str = getattr(_zorvane, "_RUN_STATE_ATTR")


def _run_state(strategy: Any) -> dict[str, Any]:
    """The strategy's run state (its clock, stop, timers and what it watches): a dict of its own
    under one attribute, apart from the strategy's attributes. Reading a strategy's ``__dict__``
    would take its own attributes off CPython's fast path for good (each write then about twice as
    slow); one attribute holding a dict leaves them on it. Made on first use: subclasses need not
    call ``__init__``; read and set past any ``__getattr__``/``__setattr__`` of the class."""
    try:
        state: dict[str, Any] = object.__getattribute__(strategy, _STATE_ATTR)
        return state
    except AttributeError:
        state = {}
        object.__setattr__(strategy, _STATE_ATTR, state)
        return state


class Strategy:
    """Base class of a strategy run by :func:`zorvane.backtest` and
    :func:`zorvane.run_live` (how they run it: ``help(zorvane.strategy)``)."""

    #: The engine the runner gives the strategy (None outside a run; typed
    #: as the engine, so a type checker checks the strategy's calls on it).
    engine: Engine = cast(Engine, None)
    #: The run's name in the journal (default: the class name).
    name: str | None = None
    #: True: a refused submission raises (RiskError, OrderError, ...) as
    #: outside a run; False (default): it returns None and the refusal
    #: arrives as an ``on_order`` event of kind "refused".
    raise_refusals: bool = False

    # -- callbacks: empty unless overridden --------------------------------
    def on_start(self) -> None:
        """Before the first event; ``self.engine`` and ``self.now`` are set."""

    def on_book(self, market_id: str, book: _zorvane.OrderbookSnapshot) -> None:
        """A market's book changed (its whole book as it now stands): a
        read-only book with OrderbookSnapshot's methods, answered from its
        own levels (depth, imbalance, VWAP mid at about the cost of
        ``best_bid()``), plus ``bids(n)`` / ``asks(n)`` (the top ``n`` levels
        of a side only) and ``arrays()`` (the whole book as read-only numpy
        arrays: bid prices, bid sizes, ask prices, ask sizes; for use during
        the call). Called at every book event unless :meth:`watch` says
        what the strategy reads."""

    def on_trade(self, market_id: str, trade: Trade) -> None:
        """A trade print of a market."""

    def on_fill(self, fill: _zorvane.Fill) -> None:
        """One of the strategy's orders filled (a :class:`Fill`), or a
        position settled at its market's resolution (``fill_id`` starting
        "settlement:").

        Live, a venue may undo a fill it reported (Polymarket: a trade that
        FAILED on chain after it matched). The engine then books the fill's
        exact reverse (position, realized P&L and fee as before it) and
        ``on_fill`` is called again with the same ``fill_id`` and a
        *negative* ``size`` and ``fee`` (``timestamp``: when it was undone):
        summing signed fills keeps the inventory and cash right unaided."""

    def on_order(self, event: OrderEvent) -> None:
        """One of the strategy's orders was accepted, refused, cancelled or
        expired (an :class:`OrderEvent`)."""

    def on_timer(self, name: str) -> None:
        """The timer ``name`` (see :meth:`set_timer`) came due."""

    def on_stop(self) -> None:
        """At the end of a run that did not fail, before open orders are cancelled."""

    def on_feed_status(self, feed: str, status: str) -> None:
        """Live: a feed of the run changed state. ``status`` is "silent" (no
        message for the run's ``silent_after`` seconds), "resumed" (messages
        again after a silence), "disconnected" (its connection dropped) or
        "reconnected" (connected again after a drop). A live venue's own
        order and fill stream (Polymarket's user channel) is told the same
        way under the name "<venue>:orders" (e.g. "polymarket:orders")."""

    # -- what the strategy reads -------------------------------------------
    #: What the strategy watches of each market, as :meth:`watch` takes it:
    #: ``{market_id or None: what}`` (None: every market not named; ``what``
    #: one of "book", "touch", a number of levels, "prints", "fills", or a
    #: tuple of them). None (default): every book and every print of every market.
    watching: ClassVar[Mapping[str | None, Any] | None] = None

    def watch(self, market_id: str | None, *what: str | int) -> None:
        """Says what the strategy reads of ``market_id`` (None: of every
        market not named), so that the runner calls it only when that
        changed (fills, order events and timers come as always):

        * ``"book"``: ``on_book`` at every book event (the default);
        * ``"touch"``: ``on_book`` only when the best bid or best ask (price
          or size) changed since the book it was last given;
        * ``n`` (an int >= 1): the same for the top ``n`` levels of a side;
        * ``"prints"``: ``on_trade`` for the market's prints (without it,
          none once the market is watched);
        * ``"fills"``: also ``on_book`` at the market's first book after one
          of the strategy's orders in it filled (the fill's own event when it
          has a book), whether or not what it watches changed: a quoter
          watching the touch re-quotes after its fills as one reading every
          book would.

        ``watch(None, "touch")`` watches the touch of every market; with no
        ``what`` the market's books and prints are not told at all. A
        backtest and a live run call it alike. Set before or during a run
        (then each market's next book is told again).

        What it saves is calls: on the benches' recorded day (786,836 book
        events of one market) the touch changed at 11 % of the book events
        and the top 3 levels of a side at 33 %, so ``"touch"`` calls
        ``on_book`` at about one book event in nine and ``3`` at one in
        three, where ``"book"`` calls it at every one."""
        setting = _watch_setting(market_id, what)
        d = _run_state(self)
        d.setdefault("_watching", {})[market_id] = setting
        d["_watch_gen"] = d.get("_watch_gen", 0) + 1

    # -- clock and timers ---------------------------------------------------
    _now: float = math.nan
    if TYPE_CHECKING:
        @property
        def now(self) -> float:
            """The run's clock in unix seconds (NaN outside a run)."""
    else:
        # Read at every event of a Python strategy: a getter without a Python frame. A native replay
        # puts its clock in the strategy's run state when it is read here, not at every event.
        now = property(getattr(_zorvane, "_strategy_now"), doc="The run's clock in unix seconds (NaN outside a run).")

    def _timer_table(self) -> dict[str, list[float]]:
        # Created on first use: subclasses need not call __init__.
        table: dict[str, list[float]] = _run_state(self).setdefault("_timers", {})
        return table

    def set_timer(self, name: str, interval: float, start: float | None = None) -> None:
        """Calls ``on_timer(name)`` every ``interval`` seconds of the run's
        clock: at whole multiples of ``interval`` after now, or at ``start``
        and every ``interval`` after it. Replaces a timer of the same name."""
        if not isinstance(name, str):
            raise TypeError(f"timer name must be a str, not {type(name).__name__}")
        if isinstance(interval, bool) or not isinstance(interval, (int, float)) or \
                not (_finite(interval) and interval > 0):
            raise ValueError(f"timer interval must be a finite number of seconds above 0, not {interval!r}")
        if start is not None and not (isinstance(start, (int, float)) and _finite(start)):
            raise ValueError(f"timer start must be finite unix seconds, not {start!r}")
        interval = float(interval)
        entry = _timer_entry(interval, self.now, None if start is None else float(start))
        _check_step(name, interval, entry[1] if math.isfinite(entry[1]) else self.now)
        self._timer_table()[name] = entry
        self._timers_moved()

    def cancel_timer(self, name: str) -> None:
        """Ends the timer ``name`` (nothing when there is none)."""
        self._timer_table().pop(name, None)
        self._timers_moved()

    def _timers_moved(self) -> None:
        # The runner keeps the next due time until a timer is set or cancelled.
        d = _run_state(self)
        d["_timers_gen"] = d.get("_timers_gen", 0) + 1

    @property
    def timers(self) -> dict[str, float]:
        """The timers set: name -> interval in seconds."""
        return {n: entry[0] for n, entry in self._timer_table().items()}

    def stop(self) -> None:
        """Ends the run after the current callback (``on_stop`` runs, open
        orders are cancelled)."""
        _run_state(self)["_stop_requested"] = True

    # -- terms --------------------------------------------------------------
    def market_terms(self, market_id: str, exchange: str | None = None) -> MarketTerms:
        """The terms in force now for ``market_id`` on the venue (None: the
        engine's primary), as the run applies them: in a backtest the
        simulated venue's (its venue's rules, the market's recorded or given
        terms at the run's time, the fee model it charges); live what the
        venue's client knows of the market. Needs a running engine."""
        if not isinstance(market_id, str):
            raise TypeError(f"market_id must be a str, not {type(market_id).__name__}")
        if exchange is not None and not isinstance(exchange, str):
            raise TypeError(f"exchange must be a venue name (str) or None, not {type(exchange).__name__}")
        engine: Any = self.engine
        if engine is None:
            raise RuntimeError("market_terms needs the run's engine: call it while the strategy runs")
        d = engine._market_terms(market_id, exchange)
        # A backtest names the markets whose fee it assumes (the venue's default rate).
        fee_known = d["venue"] is None or market_id not in _run_state(self).get("_fees_assumed", ())
        return MarketTerms(market_id=market_id, exchange=d["exchange"], venue=d["venue"], known=bool(d["known"]),
                           tick_size=d["tick_size"], min_size=d["min_size"], fractional=d["fractional"],
                           price_ranges=tuple(tuple(r) for r in d["price_ranges"]), fee_model=d["fee_model"],
                           resolved=bool(d["resolved"]), time=float(d["time"]), rules_known=bool(d["known"]),
                           fee_known=fee_known)

    # -- orders -------------------------------------------------------------
    def requote(self, market_id: str, bids: Iterable[tuple[float, float]] = (),
                asks: Iterable[tuple[float, float]] = (), *, keep: bool = False,
                exchange: str | None = None) -> list[str | None]:
        """Re-quotes a market in one call into the engine: cancels the
        market's open orders on the venue (None: the primary) and places a
        GTC limit buy of the YES side for each ``(price, size)`` of ``bids``
        and a sell for each of ``asks``, through the order road as
        ``submit_order`` would (risk, venue rules, latency). With
        ``keep=True`` an open order of the same side, price and remaining
        size is left resting (its place in the queue too) instead of being
        cancelled and placed again. Returns the ids, bids first (None for a
        refused one, told to ``on_order``). Every price and size is checked
        before anything is cancelled."""
        # The native answer holds None in a refused order's place (typed here: a cast would be a call).
        ids: list[str | None] | None = _REQUOTE_SIDES(self.engine, market_id, bids, asks, exchange, keep)
        if ids is None:  # not the call strategies make at every book: rows through the engine's _requote
            orders = [("buy", p, s) for p, s in bids]
            orders += [("sell", p, s) for p, s in asks]
            engine: Any = self.engine
            ids = engine._requote(market_id, orders, exchange, keep)
        return ids


_REQUOTE_SIDES = getattr(_zorvane, "_requote_sides")
if not TYPE_CHECKING:
    # The call strategies make at every book, answered without a Python frame; every other call is
    # the method above's.
    Strategy.requote = getattr(_zorvane, "_strategy_requote_method")(Strategy, Strategy.requote)
_WATCH_NEW = getattr(_zorvane, "_watch_new")
_WATCH_WANTS = getattr(_zorvane, "_watch_wants")
_WATCH_PRINTS = getattr(_zorvane, "_watch_prints")
_WATCH_FILLED = getattr(_zorvane, "_watch_filled")


def _watch_setting(market_id: Any, what: Any) -> tuple[int, bool, bool]:
    """A market's watch setting, (depth, prints, after fills): depth -1 every book, 0 none, n the top n
    levels a side."""
    if market_id is not None and not isinstance(market_id, str):
        raise TypeError(f"market_id must be a market id (str) or None, not {type(market_id).__name__}")
    depth, prints, fills = 0, False, False
    for w in what:
        if w == "prints":
            prints = True
        elif w == "fills":
            fills = True
        elif w == "book":
            depth = -1
        elif w == "touch" or (isinstance(w, int) and not isinstance(w, bool) and w >= 1):
            n = 1 if w == "touch" else int(w)
            depth = depth if depth < 0 else max(depth, n)
        else:
            raise ValueError(f"watch: what must be \"book\", \"touch\", a number of levels >= 1, \"prints\" or "
                             f"\"fills\", not {w!r}")
    return depth, prints, fills


def _watch_settings(strategy: "Strategy") -> dict[str | None, tuple[int, bool, bool]] | None:
    """The strategy's class ``watching`` and its ``watch`` calls, as _zorvane._watch_new takes them (None: none)."""
    table: dict[str | None, tuple[int, bool, bool]] = {}
    declared = type(strategy).watching
    if declared is not None:
        if not isinstance(declared, Mapping):
            raise TypeError(f"watching must be a mapping of market id (or None) to what is watched, not "
                            f"{type(declared).__name__}")
        for market_id, what in declared.items():
            table[market_id] = _watch_setting(market_id, what if isinstance(what, tuple) else (what,))
    table.update(_run_state(strategy).get("_watching", {}))
    return table or None


def _resolutions(value: Any, seconds: Any) -> dict[str, tuple[float, float]]:
    """A caller's resolutions as market -> (time, payout): ``{market:
    payout}`` (settled at the end of the run: a NaN time) or ``{market:
    (time, payout)}``, the time as ``seconds`` reads it. ``payout`` is the
    YES payout per contract, from 0 to 1."""
    if value is None:
        return {}
    if not isinstance(value, Mapping):
        raise TypeError("resolutions must be a dict of market id -> payout or (time, payout), "
                        f"not {type(value).__name__}")
    out: dict[str, tuple[float, float]] = {}
    for market, item in value.items():
        if not isinstance(market, str):
            raise TypeError(f"resolutions: market ids must be str, not {type(market).__name__}")
        if isinstance(item, (tuple, list)):
            if len(item) != 2:
                raise ValueError(f"resolutions[{market!r}]: give (time, payout), not {item!r}")
            t, payout = seconds(item[0], f"resolutions[{market!r}] time"), item[1]
        else:
            t, payout = math.nan, item
        if isinstance(payout, bool) or not isinstance(payout, (int, float)) or not 0.0 <= payout <= 1.0:
            raise ValueError(f"resolutions[{market!r}]: the payout per YES contract must be a number from 0 to 1, "
                             f"not {payout!r}")
        out[market] = (math.nan if t is None else float(t), float(payout))
    return out


def _check_step(name: str, interval: float, at: float) -> None:
    """Refuses a timer whose interval is below the float step of the clock
    at ``at``: it would come due at the same instant for ever."""
    if math.isfinite(at) and not at + interval > at:
        raise ValueError(f"timer {name!r}: an interval of {interval!r} s cannot advance the clock at {at!r} "
                         f"(its float step there is {math.ulp(at)!r} s); are the data's times in seconds?")


def _timer_entry(interval: float, now: float, start: float | None) -> list[float]:
    """A timer as the table keeps it: [interval, next due, origin, count],
    due at origin + count × interval. Each due time is computed from the
    origin, never by adding the interval to the last one: a sum drifts (a
    0.1 s timer by milliseconds an hour), a product stays on the grid.
    Without ``start`` the origin is 0, so the timer fires at whole multiples
    of its interval after ``now`` (NaN before the run's clock is known: the
    runner places it at start)."""
    if start is not None:
        return [interval, start, start, 0.0]
    if not math.isfinite(now):
        return [interval, math.nan, math.nan, 0.0]
    steps = math.floor(now / interval) + 1.0 if math.isfinite(now / interval) else math.inf
    due = steps * interval
    if not (math.isfinite(due) and due > now):
        # Rounding put the product at or before now (or the interval is far below the clock's float
        # step, which _check_step refuses): the next step, or from now.
        steps += 1.0
        due = steps * interval
        if not (math.isfinite(due) and due > now):
            return [interval, now + interval, now, 1.0]
    return [interval, due, 0.0, steps]


def _advance_timer(entry: list[float]) -> None:
    """The timer's next due time, the next whole step from its origin."""
    entry[3] += 1.0
    due = entry[2] + entry[3] * entry[0]
    # A step too small to move the clock (refused at set_timer; a clock grown since) still moves it.
    entry[1] = due if due > entry[1] else entry[1] + entry[0]


def _finite(value: int | float) -> bool:
    """Whether a number is finite as a float (an int of 400 digits is not)."""
    try:
        return math.isfinite(value)
    except OverflowError:
        return False


@dataclass
class RunResult:
    """What a run leaves: its fills, the engine's own accounting at the end
    (``status``, ``positions``), and the equity sampled over the run.

    ``equity`` rows are (time, realized, unrealized, total) from the engine's
    status, taken at each timer and at the end; P&L per market comes from the
    engine's positions (one P&L implementation: the engine's). When the
    engine has a journal, :meth:`report` reads it with :func:`zorvane.report`.
    """

    strategy: Strategy
    engine: Engine
    fills: list[_zorvane.Fill] = field(default_factory=list)
    equity_rows: list[tuple[float, float, float, float]] = field(default_factory=list)
    status: _zorvane.EngineStatus | None = None
    positions: list[_zorvane.Position] = field(default_factory=list)
    run_id: str | None = None
    journal: str | None = None
    events: int = 0
    wall_secs: float = 0.0
    interrupted: bool = False
    realized: dict[str, float] = field(default_factory=dict)
    #: Live: messages the feeds decoded that the run's buffer had no room
    #: for, by feed (each also logged): the strategy never saw them.
    dropped: dict[str, int] = field(default_factory=dict)
    #: Backtest: rows of the data left out because the live path drops them
    #: too (a price not above 0, a negative size, no time, ...), by reason
    #: (each reason also logged once).
    skipped: dict[str, int] = field(default_factory=dict)
    #: Live: each feed state change told to ``on_feed_status``, as (time,
    #: feed, status), in order.
    feed_events: list[tuple[float, str, str]] = field(default_factory=list)
    #: Realized P&L of the positions settled at resolution, by market (part
    #: of ``realized``).
    settled: dict[str, float] = field(default_factory=dict)
    #: Markets whose positions were still held at the end, no settlement
    #: closing them (never resolved during the run, or held again after a
    #: resolution): marked at the last mid, as every position is.
    unresolved: list[str] = field(default_factory=list)
    #: Backtest, and paper trading on live data: markets whose venue terms
    #: were not known when the run started (order rules or the market's fee
    #: rate; each warned once): the run assumed the venue's defaults for
    #: them (docs/guides/backtests.md, "Terms not known").
    unknown_terms: list[str] = field(default_factory=list)
    #: Orders refused during the run (returned None, told to ``on_order``),
    #: by kind of refusal: the reason with each number in it (prices, sizes,
    #: limits, a numeric market id) written "…", so one cause is one entry.
    refused: dict[str, int] = field(default_factory=dict)
    #: The same refusals by their whole reason text, numbers included.
    refused_reasons: dict[str, int] = field(default_factory=dict)
    #: A run with cash: (time, balance, reserved) at each fill batch, timer,
    #: settlement and the end; ``final_cash`` is the balance at the end (None
    #: without cash).
    cash_rows: list[tuple[float, float, float]] = field(default_factory=list)
    final_cash: float | None = None
    #: ``backtest(..., bounds=True)``: the same run on the other models, by
    #: name (``{"pessimistic": RunResult, "optimistic": RunResult}``); None
    #: without bounds. See :meth:`band`.
    bounds: dict[str, "RunResult"] | None = None
    #: Backtest: what the data could support, and so how orders filled:
    #: "book", "snapshots_<n>s", "trades" or "candles" (see
    #: ``backtest(data_grade=...)``); on a coarse grade this run is the
    #: middle lane and :attr:`bounds` the other two.
    data_grade: str = "book"
    #: Live with ``guard``: each guarded venue's guard at the end, "disarmed"
    #: (a clean stop), "lapsing" (a guard the venue cannot remove, left to run
    #: out: Polymarket's heartbeats) or "armed" (left to the venue: a failed
    #: run, or orders the end's cancel could not confirm).
    guards: dict[str, str] = field(default_factory=dict)

    def feed_event_counts(self) -> dict[str, dict[str, int]]:
        """How many times each feed went silent, resumed, disconnected and reconnected."""
        counts: dict[str, dict[str, int]] = {}
        for _, feed, status in self.feed_events:
            per = counts.setdefault(feed, {})
            per[status] = per.get(status, 0) + 1
        return counts

    @property
    def events_per_sec(self) -> float:
        return self.events / self.wall_secs if self.wall_secs > 0 else math.nan

    def total_pnl(self) -> float:
        """Realized plus unrealized P&L at the end, as the engine counts it."""
        return float(self.status.total_pnl()) if self.status is not None else 0.0

    def band(self, figure: str | Callable[["RunResult"], float] = "total_pnl") -> tuple[float, float, float]:
        """(low, value, high) of a figure: ``value`` this run's, ``low`` and
        ``high`` the least and the most of it over this run and its
        :attr:`bounds` (a backtest with ``bounds=True``: the chosen model,
        the pessimistic and the optimistic queue). ``figure``: one of
        ``"total_pnl"``, ``"realized"``, ``"unrealized"``, ``"fees"``,
        ``"fills"`` (their number, settlements among them), ``"volume"``
        (contracts filled, settlements left out), ``"final_cash"`` (a run
        with cash), or a function of a RunResult giving a number. NaN values
        are left out of low and high.

        The band is the spread of the figure over the queue models, not a
        confidence interval: the pessimistic and optimistic queues are the
        least and the most a resting order can have ahead of it, but the
        P&L of more fills may be lower (fills that the price then runs
        through), so low and high are taken over all three."""
        if self.bounds is None:
            raise ValueError("this run has no bounds: run it with backtest(..., bounds=True)")
        value = self._figure(figure)
        seen = [v for v in (value, *(r._figure(figure) for r in self.bounds.values())) if v == v]
        return (min(seen), value, max(seen)) if seen else (math.nan, value, math.nan)

    def _figure(self, figure: str | Callable[["RunResult"], float]) -> float:
        if callable(figure):
            return float(figure(self))
        if figure == "total_pnl":
            return self.total_pnl()
        if figure in ("realized", "unrealized"):
            if self.status is None:
                return 0.0
            return float(self.status.total_realized_pnl if figure == "realized" else self.status.total_unrealized_pnl)
        if figure == "fees":
            return float(sum(f.fee for f in self.fills))
        if figure == "fills":
            return float(len(self.fills))
        if figure == "volume":
            return float(sum(f.size for f in self.fills if not f.fill_id.startswith("settlement:")))
        if figure == "final_cash":
            if self.final_cash is None:
                raise ValueError("final_cash: the run had no cash (backtest(..., cash=...))")
            return float(self.final_cash)
        raise ValueError(f"unknown figure {figure!r} (figures: {', '.join(_FIGURES)}, or a function of a RunResult)")

    def fills_frame(self) -> "pd.DataFrame":
        """The fills as a DataFrame, one row per fill, in order."""
        import pandas as pd

        from .records import to_dict

        cols = ["fill_id", "order_id", "market_id", "side", "order_side", "price", "size", "fee", "timestamp",
                "is_maker", "exchange"]
        rows = [{k: to_dict(f)[k] for k in cols} for f in self.fills]
        return pd.DataFrame(rows, columns=cols)

    def equity(self) -> "pd.DataFrame":
        """P&L over the run: time, realized, unrealized, total."""
        import pandas as pd

        return pd.DataFrame(self.equity_rows, columns=["timestamp", "realized", "unrealized", "total"])

    def cash(self) -> "pd.DataFrame":
        """Cash over a run that had cash: time, balance, reserved (held for
        open buy orders) and free (balance − reserved)."""
        import pandas as pd

        frame = pd.DataFrame(self.cash_rows, columns=["timestamp", "balance", "reserved"])
        frame["free"] = frame["balance"] - frame["reserved"]
        return frame

    def pnl_by_market(self) -> "pd.DataFrame":
        """Per market over this run: realized P&L (net of fees: the engine's
        change of realized P&L at each of the market's fills), unrealized P&L
        of the positions left (the engine's, marked at the last mid in a
        backtest), fees, fills (settlements among them), bought and sold
        size, and realized P&L split into ``trading`` and ``settlement`` (at
        the market's resolution)."""
        import pandas as pd

        per: dict[str, list[float]] = {}
        for m, r in self.realized.items():
            per.setdefault(m, [0.0, 0.0, 0.0, 0, 0.0, 0.0])[0] += r
        for p in self.positions:
            row = per.setdefault(p.market_id, [0.0, 0.0, 0.0, 0, 0.0, 0.0])
            row[1] += p.unrealized_pnl
        for f in self.fills:
            row = per.setdefault(f.market_id, [0.0, 0.0, 0.0, 0, 0.0, 0.0])
            row[2] += f.fee
            row[3] += 1
            row[4 if f.order_side == _zorvane.OrderSide.Buy else 5] += f.size
        rows = [(m, r, u, r + u, fee, int(n), b, s, r - self.settled.get(m, 0.0), self.settled.get(m, 0.0))
                for m, (r, u, fee, n, b, s) in sorted(per.items())]
        return pd.DataFrame(rows, columns=["market_id", "realized", "unrealized", "total", "fees", "fills", "bought",
                                           "sold", "trading", "settlement"])

    def report(self, journal: str | None = None) -> "Report":
        """The journal's report (:func:`zorvane.report`) of ``journal`` (default:
        the backtest's ``db_path``); its views narrow to this run with ``run=result.run_id``."""
        path = journal if journal is not None else self.journal
        if path is None:
            raise ValueError("this run has no journal: give the engine a db_path (and run_live the journal's path)")
        from .reports import report

        rep = report(path)
        if self.cash_rows and self.run_id is not None:
            rep.starting_cash[self.run_id] = self.cash_rows[0][1]
        if self.bounds is not None and self.run_id is not None:
            rep.bands[self.run_id] = self._bands()
        if self.data_grade != "book" and self.run_id is not None:
            rep.grades[self.run_id] = self.data_grade
        return rep

    def _bands(self) -> dict[str, tuple[float, float, float]]:
        """The bands a report shows (and the journal keeps), by figure."""
        return {k: self.band(k) for k in _REPORTED_BANDS}

    def __repr__(self) -> str:
        pnl = self.total_pnl()
        lost = sum(self.dropped.values())
        told = len(self.feed_events)
        band = ""
        if self.bounds is not None:
            low, _, high = self.band()
            band = f" [{low:.4f}, {high:.4f}]"
        if self.data_grade != "book":
            band += f" on {self.data_grade}"
            from .reports import TOO_WIDE, _too_wide

            if self.bounds is not None and _too_wide(low, pnl, high):
                band += f" ({TOO_WIDE})"
        return (f"RunResult({type(self.strategy).__name__}: {self.events} events, {len(self.fills)} fills, "
                f"P&L {pnl:.4f}{band}{f', {lost} messages dropped' if lost else ''}"
                f"{f', {told} feed status changes' if told else ''}"
                f"{', interrupted' if self.interrupted else ''})")


#: The figures RunResult.band names.
_FIGURES = ("total_pnl", "realized", "unrealized", "fees", "fills", "volume", "final_cash")
#: The bands a report of a run with bounds shows.
_REPORTED_BANDS = ("total_pnl", "fills", "fees")

#: A position at or below this size is none (what floating sums of fills leave of a closed one).
_HELD = 1e-9


#: A number standing on its own in a refusal's text (not part of a word such
#: as a ticker's "25DEC14").
_NUMBER = re.compile(r"(?<![\w.])[-+]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?(?!\w|\.\d)")


#: An HTTP status as a venue's refusal carries it ("400 Bad Request"): part of the kind, not a quantity.
_HTTP_STATUS = re.compile(r"[1-5]\d\d [A-Z]")


def _refusal_kind(reason: str) -> str:
    """The kind of a refusal: its reason with every number written "…"
    ("post-only buy at … would cross the best ask …"), so refusals of one
    cause at different prices, sizes or markets count as one. An HTTP
    status stays: a 400 and a 429 are refusals of different kinds."""
    text = str(reason)
    return _NUMBER.sub(lambda m: m[0] if _HTTP_STATUS.match(text, m.start()) else "…", text)


class _Stopped(Exception):
    """Raised by the runner through native code to end a replay early."""


class _Runner:
    """Calls a strategy's callbacks for one run: the clock, the timers, the
    failure handling and the clean end, shared by the backtest and live."""

    def __init__(self, strategy: Strategy, engine: Engine, world: str) -> None:
        if not isinstance(strategy, Strategy):
            raise TypeError(f"strategy must be a zorvane.Strategy, not {type(strategy).__name__}")
        if strategy.engine is not None and _run_state(strategy).get("_running"):
            raise RuntimeError("this strategy is already running")
        self.s = strategy
        self.engine = engine
        self.world = world
        self.fills: list[_zorvane.Fill] = []
        self.equity: list[tuple[float, float, float, float]] = []
        self.marks: dict[str, float] = {}
        self.realized: dict[str, float] = {}
        self.last_realized = float(engine.status().total_realized_pnl)
        self.started_run = False
        self.failed = False
        self.market: str | None = None  # the market of the event being handled, for the log
        self.due_gen: int | None = None  # the timers' generation `due` was found at
        self.due = math.inf
        #: Resolutions still to come, (time, market, payout) in time order.
        self.resolutions: list[tuple[float, str, float]] = []
        self.at_end: list[tuple[str, float]] = []
        self.settled: dict[str, float] = {}
        self.resolved: set[str] = set()
        #: The payout each resolved market was settled at (a changed result settles it again).
        self.payouts: dict[str, float] = {}
        self.settlement_ids: set[str] = set()
        #: Fills the runner told on its own (traded at a settlement), which a live loop must not tell again.
        self.told_fill_ids: set[str] = set()
        self.refused: dict[str, int] = {}
        self.refused_reasons: dict[str, int] = {}
        self.cash_rows: list[tuple[float, float, float]] = []
        self.has_cash = False
        #: A backtest's risk checks run on the replayed clock: moved at timers and settlements too.
        self.replayed_clock = world == "backtest"
        self.wants_order = self.overrides("on_order")
        self.draining = False
        #: A backtest's venue is in-process: what a callback's orders did there (a taker's walk, a close) is
        #: settled when the callback returns, as the venue would answer at once, not at the market's next event.
        self.settles = world == "backtest"
        self.settling = False
        self.told_refusal = False
        self.watch_state: Any = None
        self.watch_gen: Any = None
        self.watch_read = False
        strategy.engine = engine
        #: The strategy's run state (see _run_state), which the native replay reads and writes.
        self.run_state = d = _run_state(strategy)
        d["_now"] = math.nan
        d["_stop_requested"] = False
        d["_running"] = True
        for entry in strategy._timer_table().values():
            entry[1] = math.nan  # a strategy run again: its timers start from the new run's clock
        z: Any = engine  # private engine methods: not in the typed surface
        self.z = z
        z._order_events(True, not self.wants_order)  # without on_order only refusals are counted
        z._refusals_as_events(not bool(getattr(strategy, "raise_refusals", False)))

    # -- what the strategy reads ------------------------------------------------
    def watching(self) -> Any:
        """The native state of what the strategy watches (None: everything),
        made again after a ``watch`` call (each market's next book told)."""
        gen = self.run_state.get("_watch_gen")
        if gen != self.watch_gen or not self.watch_read:
            settings = _watch_settings(self.s)
            self.watch_state = None if settings is None else _WATCH_NEW(settings)
            self.watch_gen, self.watch_read = gen, True
        return self.watch_state

    def book(self, market: str, book: Any) -> None:
        """on_book, when what the strategy watches of the market changed."""
        state = self.watching()
        if state is None or _WATCH_WANTS(state, market, book):
            self.call("on_book", market, book)

    def trade(self, market: str, trade: Any) -> None:
        """on_trade, when the strategy watches the market's prints."""
        state = self.watching()
        if state is None or _WATCH_PRINTS(state, market):
            self.call("on_trade", market, trade)

    # -- clock ----------------------------------------------------------------
    def set_now(self, t: float) -> None:
        self.run_state["_now"] = float(t)

    def place_timers(self) -> None:
        """Timers set before the clock was known start from it."""
        now = self.s.now
        for entry in self.s._timer_table().values():
            if not math.isfinite(entry[1]):
                entry[:] = _timer_entry(entry[0], now, None)
        self.due_gen = None

    def next_due(self) -> float:
        # Asked before every event: found again only when the timers changed.
        gen = self.run_state.get("_timers_gen", 0)
        if gen != self.due_gen:
            table = self.s._timer_table()
            self.due = min((e[1] for e in table.values()), default=math.inf)
            if self.resolutions:
                self.due = min(self.due, self.resolutions[0][0])
            self.due_gen = gen
        return self.due

    def fire_timers(self, until: float) -> None:
        """Fires every timer and settles every resolution due at or before
        ``until``, in time order (a resolution before a timer at the same
        time; equal timers in the order they were set), each timer once per
        due time."""
        table = self.s._timer_table()
        while True:
            if self.resolutions and self.resolutions[0][0] <= until and \
                    not any(e[1] < self.resolutions[0][0] for e in table.values()):
                t, market, payout = self.resolutions.pop(0)
                self.due_gen = None
                self.settle(market, payout, t)
            else:
                if not table:
                    return
                name, entry = min(table.items(), key=lambda kv: kv[1][1])
                due = entry[1]
                if not due <= until:
                    return
                _check_step(name, entry[0], due)
                _advance_timer(entry)
                self.due_gen = None
                self.set_now(due)
                if self.replayed_clock:
                    self.z._set_run_time(due)
                self.mark()
                self.call("on_timer", name)
                self.drain()
                self.sample(due)
            if self.stop_requested():
                return

    # -- settlement -------------------------------------------------------------
    def resolve(self, resolutions: Mapping[str, tuple[float, float]]) -> None:
        """Adds resolutions to settle, market -> (time, payout); a NaN time
        settles at the end of the run."""
        timed = [(t, m, p) for m, (t, p) in resolutions.items() if t == t]
        self.at_end += [(m, p) for m, (t, p) in resolutions.items() if t != t]
        self.resolutions = sorted([*self.resolutions, *timed], key=lambda r: r[0])
        self.due_gen = None

    def settle_rest(self, until: float, end: float) -> float:
        """At the end of the data: settles the resolutions due before
        ``until`` in time order, then those given without a time at ``end``
        (or the last settlement's time, when later). Returns the run's last time."""
        last = end
        while self.resolutions and self.resolutions[0][0] < until and not self.stop_requested():
            t, market, payout = self.resolutions.pop(0)
            self.settle(market, payout, t)
            last = t if not last >= t else last
        for market, payout in self.at_end:
            if self.stop_requested():
                break
            self.settle(market, payout, last)
        self.at_end = []
        return last

    def settle(self, market: str, payout: float, t: float) -> None:
        """The market resolved at ``t`` paying ``payout`` per YES contract:
        the engine cancels its open orders and closes its positions by
        settlement fills; those reach ``on_fill``, the cancellations ``on_order``."""
        if t < self.s.now:  # told before the run's clock: settled at its start
            t = self.s.now
        self.set_now(t)
        if self.replayed_clock:
            self.z._set_run_time(t)
        self.market = market
        # An order that crossed the market's last book trades before the
        # settlement (the in-process venues walk the book now): its fills are
        # the run's own, accounted as trading before the payout is.
        before = {f.fill_id for f in self.engine.recent_fills()}
        if self.z._trade_before_settlement(market, None, t):
            traded = [f for f in self.engine.recent_fills() if f.fill_id not in before]
            self.told_fill_ids.update(f.fill_id for f in traded)
            self.filled(traded, t)
        fills = list(self.z._settle_market(market, payout, t))
        self.resolved.add(market)
        self.payouts[market] = payout
        self.marks.pop(market, None)
        self.settlement_ids.update(f.fill_id for f in fills)
        if fills:
            self.filled(fills, t, settlement=True)
        else:
            self.drain()
            self.sample(t)

    def resettle(self, market: str, payout: float, t: float) -> None:
        """The venue changed the result of a market settled before (Kalshi:
        amended after a dispute): each settlement at the old payout is undone
        and booked at ``payout``; ``on_fill`` hears each undone settlement
        (its size and fee negated), then each new one."""
        if t < self.s.now:
            t = self.s.now
        self.set_now(t)
        self.market = market
        undone, fills = self.z._resettle_market(market, payout, t)
        self.payouts[market] = payout
        if not fills:
            return
        self.settlement_ids.update(f.fill_id for f in fills)
        self.account(list(fills), settlement=True)
        self.mark()
        self.sample(t)
        self.drain()
        for f in [*undone, *fills]:
            self.fills.append(f)
            self.call("on_fill", f)

    # -- order events -----------------------------------------------------------
    def drain(self) -> None:
        """The engine's order events since the last look: counted, and each
        given to ``on_order`` (whose own orders' events follow in turn)."""
        if self.draining:
            return
        self.draining = True
        told = False
        try:
            while True:
                rows = self.z._take_order_events(True)
                if not rows:
                    break
                for row in rows:
                    # The engine's tuple is the event's fields in order (kind first, reason 8th, refused_by last).
                    if row[0] == "refused":
                        reason = row[7]
                        kind = _refusal_kind(reason)
                        self.refused[kind] = self.refused.get(kind, 0) + 1
                        self.refused_reasons[reason] = self.refused_reasons.get(reason, 0) + 1
                        if not self.wants_order and not self.told_refusal:
                            self.told_refusal = True
                            _log.warning("strategy %s: an order was refused (%s); refusals are counted in "
                                         "result.refused: define on_order to see each, or set raise_refusals = True "
                                         "to have submit_order raise them", type(self.s).__name__, reason)
                    if self.wants_order and self.run_state.get("_running"):
                        told = True
                        self.call("on_order", OrderEvent(*row))
        finally:
            self.draining = False
        if told and self.settles and not self.settling:
            self.settle_sent()  # what on_order's own orders did

    def settle_sent(self) -> None:
        """What the orders sent since the last look did on the in-process
        venue, at the run's time now: the fills credited and told to
        ``on_fill``, the closes to ``on_order``; again for what those
        callbacks send, until nothing waits."""
        if self.settling:
            return
        self.settling = True
        try:
            while True:
                fills = self.z._settle_sent()
                if fills is None:
                    return
                if fills:
                    self.filled(fills, self.s.now)
                else:
                    self.drain()
        finally:
            self.settling = False

    def stop_requested(self) -> bool:
        return bool(self.run_state.get("_stop_requested"))

    # -- accounting -----------------------------------------------------------
    def saw_mid(self, market: str, mid: float) -> None:
        """A book's mid, as the book builder gives it (NaN: no two-sided book)."""
        if mid == mid:
            self.marks[market] = mid

    def mark(self) -> None:
        """Marks the positions of each market at the mid of the last book
        seen of it (backtest and live alike): at each event with fills, at
        each timer and at the end."""
        if not self.marks:
            return
        for p in self.engine.positions():
            mid = self.marks.get(p.market_id)
            if mid is not None and mid > 0:
                self.engine.update_mark_price(p.market_id, p.side, mid)

    def sample(self, t: float) -> None:
        st = self.engine.status()
        self.equity.append((t, st.total_realized_pnl, st.total_unrealized_pnl, st.total_pnl()))
        if self.has_cash:
            balance, reserved = self.z._cash()
            self.cash_rows.append((t, float(balance), float(reserved)))

    # -- callbacks ------------------------------------------------------------
    def call(self, callback: str, *args: Any) -> None:
        try:
            getattr(self.s, callback)(*args)
            if self.wants_order and not self.draining:
                self.drain()  # what the callback's orders did, before anything else happens
            if self.settles and not self.settling and not self.draining:
                self.settle_sent()
        except (_Stopped, KeyboardInterrupt):
            raise
        except BaseException as exc:
            self.failure(callback, args, exc)
            raise

    def failure(self, callback: str, args: tuple[Any, ...], exc: BaseException) -> None:
        """A callback raised: the run has failed; said once, with where it was."""
        if self.failed:
            return
        self.failed = True
        where = f"({args[0]!r})" if args and isinstance(args[0], str) else ""
        if callback == "on_fill" and args:
            where = f"(fill {getattr(args[0], 'fill_id', '?')} of {getattr(args[0], 'market_id', '?')!r})"
        elif callback == "on_order" and args:
            where = f"({getattr(args[0], 'kind', '?')} order of {getattr(args[0], 'market_id', '?')!r})"
        _log.error("strategy %s: %s%s at %.6f%s raised %s: %s; ending the run", type(self.s).__name__,
                   callback, where, self.s.now, "" if self.market is None else f" (market {self.market!r})",
                   type(exc).__name__, exc, exc_info=(type(exc), exc, exc.__traceback__))

    def account(self, fills: list[_zorvane.Fill], settlement: bool = False) -> None:
        """Credits the engine's change of realized P&L to the markets of the
        fills that made it (a closed position leaves the engine's positions,
        so its market's realized P&L is kept here); a settlement's also to
        the market's settlement P&L."""
        if not fills:
            return
        now = float(self.engine.status().total_realized_pnl)
        delta, self.last_realized = now - self.last_realized, now
        total = sum(f.size for f in fills)
        for f in fills:
            share = f.size / total if total > 0 else 1.0 / len(fills)
            self.realized[f.market_id] = self.realized.get(f.market_id, 0.0) + delta * share
            if settlement:
                self.settled[f.market_id] = self.settled.get(f.market_id, 0.0) + delta * share

    def filled(self, fills: list[_zorvane.Fill], t: float, settlement: bool = False) -> None:
        """The fills of one event: credited, the positions marked and a row
        of equity taken, then the order events that came before them and
        ``on_fill`` for each."""
        self.account(fills, settlement)
        self.mark()
        self.sample(t)
        self.drain()
        if not settlement:
            state = self.watching()
            if state is not None:  # before the event's book is looked at: a watch "fills" tells it
                for f in fills:
                    _WATCH_FILLED(state, f.market_id)
        for f in fills:
            self.fills.append(f)
            self.call("on_fill", f)

    def kept(self, fills: list[_zorvane.Fill], shares: list[float], equity: list[tuple[float, float, float, float]],
             cash_rows: list[tuple[float, float, float]], realized: float, tell: bool) -> None:
        """What ``filled`` does, for fills whose account, marks and equity
        rows the native replay kept (``shares``: each fill's part of the
        realized P&L, in order): the order events, then ``on_fill`` for each
        when ``tell``."""
        got = self.realized
        for f, share in zip(fills, shares):
            got[f.market_id] = got.get(f.market_id, 0.0) + share
        self.last_realized = realized
        self.equity.extend(equity)
        self.cash_rows.extend(cash_rows)
        self.drain()
        if not tell:
            self.fills.extend(fills)
            return
        for f in fills:
            self.fills.append(f)
            self.call("on_fill", f)

    def overrides(self, callback: str) -> bool:
        return getattr(type(self.s), callback) is not getattr(Strategy, callback)

    # -- start and end ----------------------------------------------------------
    def start(self, run_name: str | None) -> None:
        name = run_name or self.s.name or type(self.s).__name__
        if self.engine.has_persistence():
            self.engine.start_run(name)
            self.started_run = True
        if self.has_cash:
            self.sample(self.s.now)  # the cash the run starts with
        self.place_timers()
        self.call("on_start")
        self.drain()
        self.place_timers()

    def finish(self, ok: bool, t: float) -> RunResult:
        """Ends the run: on_stop (unless it failed), cancel-all, the last
        marks, the journal's run end and its commit; always all of what can
        be done, in that order. The journal is complete when this returns:
        a report read from it right away shows what the engine holds."""
        try:
            if ok:
                self.call("on_stop")
                self.drain()
        finally:
            try:
                self.run_state["_running"] = False  # the end's cancellations are counted, not told
                self.engine.cancel_all()
            except Exception as exc:  # a venue unreachable at the end: said, never hidden
                _log.warning("strategy %s: cancel-all at the end of the run failed: %s", type(self.s).__name__, exc)
            finally:
                try:
                    # Marked before the run ends: its end writes the engine's waiting marks.
                    self.mark()
                    if math.isfinite(t):
                        self.sample(t)
                finally:
                    try:
                        self.drain()
                    finally:
                        self.z._refusals_as_events(False)
                        self.z._order_events(False)
                        run_id = self.engine.db_run_id() if self.started_run else None
                        if self.started_run:
                            self.engine.end_run()
                            # A group commit's open group: other readers see nothing of it until it commits.
                            self.engine._flush_journal()
        positions = self.engine.positions()
        held = sorted({p.market_id for p in positions if abs(p.size) > _HELD})
        again = [m for m in held if m in self.resolved]
        if again:  # the venue settled these: what is held now was never paid out
            _log.warning("strategy %s: %s still held at the end after %s resolution (unsettled; marked at the last "
                         "mid, listed in result.unresolved)", type(self.s).__name__, ", ".join(again),
                         "its" if len(again) == 1 else "their")
        return RunResult(self.s, self.engine, self.fills, self.equity, self.engine.status(), positions, run_id,
                         realized=dict(self.realized), settled=dict(self.settled), unresolved=held,
                         refused=dict(self.refused), refused_reasons=dict(self.refused_reasons),
                         cash_rows=list(self.cash_rows),
                         final_cash=self.cash_rows[-1][1] if self.cash_rows else None)
