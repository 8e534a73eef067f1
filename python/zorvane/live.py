"""The live loop: :func:`run_live` runs a strategy on an engine's live feeds
and venues, with the runner backtests use (:mod:`zorvane.strategy`).

Around that runner it holds what only a live run needs: the taps that take
every message of the engine's feeds and build books from them as a backtest
does, the watch of each feed's and each venue stream's state, the venues'
guards against a lost client, and the hand-off of what the run receives to
the engine's in-process venues (paper trading on live data). How a run goes:
``help(zorvane.run_live)``.
"""

from __future__ import annotations

import logging
import math
import time
from collections.abc import Iterable, Mapping
from typing import Any, cast

import _zorvane

from .engine import Engine
from .strategy import RunResult, Strategy, Trade, _resolutions, _Runner

__all__ = ["run_live"]

# The live loop logs under the runner's logger, as it always did: a handler
# or level set on "zorvane.strategy" covers a live run's warnings too.
_log = logging.getLogger("zorvane.strategy")



def _feed_map(feeds: Mapping[str, str] | Iterable[str]) -> dict[str, str]:
    if isinstance(feeds, str):
        raise TypeError("feeds must be a dict of feed name -> market id, or a list of feed names, not a str")
    if isinstance(feeds, Mapping):
        out = {}
        for k, v in feeds.items():
            if not isinstance(k, str) or not isinstance(v, str):
                raise TypeError("feeds must map feed names (str) to market ids (str)")
            out[k] = v
        return out
    names = list(feeds)
    if not all(isinstance(n, str) for n in names):
        raise TypeError("feeds must be a list of feed names (str)")
    return {n: n for n in names}


_SNAPSHOT, _TRADE = 0, 2
#: A tap's side and aggressor codes (none, bid/buy, ask/sell) as the book
#: builder's (unknown, 0, 1).
_TAP_SIDE = (-1, 0, 1)


class _LiveFeeds:
    """Every message of the engine's tapped feeds, in the order received,
    turned into books and prints by the book builder a backtest uses.

    Each feed gets a tap of its own (its own bounded buffer and drop count;
    a recorder's tap on the same feed is another); one message counter for
    all of them, so rows of several feeds merge in the order taken. The
    book of a feed that already has one when the run starts is its first
    message (the messages it holds are not replayed).
    """

    def __init__(self, engine: Engine, fmap: dict[str, str], capacity: int) -> None:
        self.z: Any = _zorvane  # private helpers: not in the typed surface
        self.engine = engine
        self.taps: dict[str, int] = {}
        self.code: dict[str, int] = {}
        self.market: list[str] = []
        self.after: dict[str, float] = {}
        self.dropped: dict[str, int] = {}
        self.state = self.z._book_events_new()
        self.seed_rows: list[tuple[float, int, int, int, float, float, int]] = []
        first = 0
        for feed, market in fmap.items():
            if not self.z._feed_taps(engine, feed):
                continue  # a feed that does not tap (or is not running): read from its snapshot
            tap = self.z._record_attach(engine, feed, capacity, 0, first)
            first = first or tap
            self.taps[feed] = tap
            self.code[feed] = len(self.market)
            self.market.append(market)
            self.dropped[feed] = 0
            # Taken after the attach: a message the tap also holds is in
            # this book already (it is at or before the book's time).
            book = engine.orderbook_snapshot(feed)
            if book is not None:
                self.after[feed] = book.timestamp
                self.seed(feed, book)

    def seed(self, feed: str, book: _zorvane.OrderbookSnapshot) -> None:
        code, t = self.code[feed], float(book.timestamp)
        msg = -1 - len(self.seed_rows)
        levels = [(0, p, s) for p, s in book.bids()] + [(1, p, s) for p, s in book.asks()]
        if not levels:
            self.seed_rows.append((t, code, _SNAPSHOT, -1, math.nan, math.nan, msg))
        self.seed_rows += [(t, code, _SNAPSHOT, side, p, s, msg) for side, p, s in levels]

    def polled(self, fmap: dict[str, str]) -> dict[str, str]:
        """The feeds read from their snapshots instead."""
        return {f: m for f, m in fmap.items() if f not in self.taps}

    def close(self) -> None:
        for feed, tap in self.taps.items():
            try:
                self.z._record_detach(self.engine, feed, tap)
            finally:
                self.z._record_release(tap)
        self.taps = {}

    def cut(self) -> int | None:
        """The number the taps' next message gets (one counter for all of
        them). A turn drains the market events and the books below it: a
        rule announced before a book is taken with that book, never a turn
        after it (as it would be, taken between the two drains)."""
        first = next(iter(self.taps.values()), None)
        return None if first is None else int(self.z._record_counts(first)["next_seq"])

    def _rows(self, cut: int | None = None) -> tuple[Any, ...] | None:
        """Every row taken since the last call (numbered below ``cut`` when
        given), as the builder's columns in the order received."""
        import numpy as np
        side_lut = np.asarray(_TAP_SIDE, np.int8)
        parts: list[tuple[Any, ...]] = []
        if self.seed_rows:
            seed = list(zip(*self.seed_rows))
            parts.append((np.asarray(seed[0], np.float64), np.asarray(seed[1], np.int32),
                          np.asarray(seed[2], np.int8), np.asarray(seed[3], np.int8),
                          np.asarray(seed[4], np.float64), np.asarray(seed[5], np.float64),
                          np.asarray(seed[6], np.int64)))
            self.seed_rows = []
        for feed, tap in self.taps.items():
            _, b, t, _ = self.z._record_drain(tap, cut)
            code, after = self.code[feed], self.after.get(feed, -math.inf)
            for rows, kind, side in ((b, None, "side"), (t, _TRADE, "aggressor")):
                n = int(rows["rows"])
                if not n:
                    continue
                ts = np.frombuffer(rows["ts_recv"], np.float64)
                cols = (ts, np.full(n, code, np.int32),
                        np.frombuffer(rows["kind"], np.uint8).astype(np.int8) if kind is None
                        else np.full(n, kind, np.int8),
                        side_lut[np.frombuffer(rows[side], np.uint8)],
                        np.frombuffer(rows["price"], np.float64), np.frombuffer(rows["size"], np.float64),
                        np.frombuffer(rows["seq"], np.int64))
                if after > -math.inf:
                    keep = ts > after
                    parts.append(tuple(c[keep] for c in cols))
                else:
                    parts.append(cols)
            counts = self.z._record_counts(tap)
            lost = int(counts["dropped"]) - self.dropped[feed]
            if lost > 0:
                self.dropped[feed] += lost
                _log.warning("run_live: feed %s: %d messages dropped (the run's buffer of %d rows was full; %d in "
                             "all): the strategy did not see them and its books may be wrong until the next whole "
                             "book", feed, lost, int(counts["capacity"]), self.dropped[feed])
        if not parts:
            return None
        ts, mk, kd, sd, pr, sz, mg = (np.concatenate([p[i] for p in parts]) for i in range(7))
        if not len(ts):
            return None
        # The order received: by receive time, then message number (the seed
        # first); a message's rows stay together, book rows before trade rows.
        order = np.lexsort((mg, ts))
        ts, mk, kd, sd, pr, sz, mg = (c[order] for c in (ts, mk, kd, sd, pr, sz, mg))
        return ts, mk, kd, sd, pr, sz, mg

    def market_events(self, cut: int | None = None) -> list[tuple[str, tuple[Any, ...]]]:
        """The market events the tapped feeds reported since the last call
        (numbered below ``cut`` when given), as (feed, row), a row as
        ``_record_drain_events`` gives it: (seq, market id, kind, timestamp,
        recorded_at, tick_size, min_size, payout, outcome, fee_rate, fee_exponent)."""
        return [(feed, tuple(row)) for feed, tap in self.taps.items() for row in self.z._record_drain_events(tap, cut)]

    @staticmethod
    def resolutions(rows: Iterable[tuple[str, tuple[Any, ...]]]) -> list[tuple[str, float]]:
        """The markets ``rows`` (of :meth:`market_events`) report resolved,
        as (market id, payout per contract of that id)."""
        out: list[tuple[str, float]] = []
        for _, row in rows:
            market, kind, payout = row[1], row[2], row[7]
            if kind == "resolution" and payout == payout:
                out.append((str(market), float(payout)))
        return out

    def events(self, cut: int | None = None) -> list[tuple[str, tuple[str, Any, float]]]:
        """The callbacks of every message taken since the last call (numbered
        below ``cut`` when given), in order:
        ("trade", (market, Trade, NaN)) and ("book", (market, book, mid))
        (the book as a backtest's on_book gets it; the builder's mid, as a
        backtest's: NaN without a two-sided book)."""
        import numpy as np
        rows = self._rows(cut)
        out: list[tuple[str, tuple[str, Any, float]]] = []
        if rows is None:
            return out
        n, at = len(rows[0]), 0
        while at < n:
            used, times, markets, mids, bids, asks, prints, has_book = self.z._book_events_build(
                self.state, *(c[at:] for c in rows), -math.inf, 1 << 22)
            used = int(used)
            if used <= 0:  # pragma: no cover - the builder always takes a message
                raise RuntimeError("run_live: the book builder took no rows")
            at += used
            times, markets, mids, has_book = (np.asarray(times).tolist(), np.asarray(markets).tolist(),
                                              np.asarray(mids).tolist(), np.asarray(has_book).tolist())
            bids, asks, prints = np.asarray(bids), np.asarray(asks), np.asarray(prints)
            print_ends = np.searchsorted(prints[:, 0] if len(prints) else np.zeros(0), np.arange(len(times) + 1),
                                         side="left").tolist()
            for i, t in enumerate(times):
                m = self.market[markets[i]]
                for _, p, s, g, pt in prints[print_ends[i]:print_ends[i + 1]].tolist():
                    out.append(("trade", (m, Trade(pt, p, s, _AGGRESSOR[int(g)] if g >= 0 else None), math.nan)))
                if has_book[i]:  # else a trade message's prints alone
                    out.append(("book", (m, _BOOK_VIEW(t, m, bids[i], asks[i]), mids[i])))
        return out


_AGGRESSOR = (_zorvane.OrderSide.Buy, _zorvane.OrderSide.Sell)


class _FeedWatch:
    """Each feed's state as the engine's feed metrics show it, read at every
    turn of the live loop: a drop (the connection down, or its reconnection
    count up since the last look), the connection back after one, and a
    silence of ``silent_after`` seconds and its end."""

    def __init__(self, engine: Engine, feeds: Iterable[str], silent_after: float) -> None:
        self.engine, self.silent_after = engine, silent_after
        # feed -> [connected, reconnections, down, silent]
        self.state: dict[str, list[Any]] = {}
        for feed in feeds:
            m = engine.feed_metrics(feed)
            self.state[feed] = [bool(m and m.is_connected), m.reconnect_count if m else 0, False, False]

    def changes(self) -> list[tuple[str, str]]:
        out: list[tuple[str, str]] = []
        for feed, st in self.state.items():
            m = self.engine.feed_metrics(feed)
            if m is None:
                continue
            connected, reconnections = m.is_connected, m.reconnect_count
            if (reconnections > st[1] or (st[0] and not connected)) and not st[2]:
                st[2] = True
                out.append((feed, "disconnected"))
            if st[2] and connected:  # a drop and its reconnection may both fall between two looks
                st[2] = False
                out.append((feed, "reconnected"))
            st[0], st[1] = connected, reconnections
            age = self.engine.feed_age(feed)
            if age is None:
                continue  # nothing received yet (or since a restart): neither silent nor not
            silent = age > self.silent_after
            if silent != st[3]:
                st[3] = silent
                out.append((feed, "silent" if silent else "resumed"))
        return out


def _mid(book: _zorvane.OrderbookSnapshot) -> float:
    """A polled book's mid by the book builder's rule: the two bests' mean,
    else the one side's best, else NaN."""
    bests = [lv[0] for lv in (book.best_bid(), book.best_ask()) if lv is not None]
    return sum(bests) / len(bests) if bests else math.nan


#: The book on_book gets, made from a book builder's rows: the object and the reads a backtest's strategy has.
_BOOK_VIEW = getattr(_zorvane, "_book_view")


#: The in-process venues a live run feeds with what it receives.
_SIMULATED = ("book_sim", "paper")


def _simulate(engine: Engine, venues: list[str], kind: str, market: str, item: Any, mid: float) -> int:
    """Gives the engine's simulated venues a message the run received, as a
    backtest gives the book simulator its data: a print (``update_trades``)
    or a whole book (``update_book``), then the market's ``tick``; returns
    the fills the ticks delivered. The paper venue matches the mid and
    ignores prints; a print whose aggressor is unknown is not given (as in a
    backtest)."""
    filled = 0
    for venue in venues:
        if kind == "trade":
            if venue != "book_sim" or item.aggressor is None:
                continue
            engine.update_trades(market, [(item.price, item.size, item.aggressor)], item.timestamp, exchange=venue)
            filled += engine.tick(market, 0.0, exchange=venue)
        elif venue == "book_sim":
            engine.update_book(market, item.bids(), item.asks(), item.timestamp, exchange=venue)
            filled += engine.tick(market, 0.0, exchange=venue)
        elif mid == mid:  # paper: a one-sided or empty book has no mid to match
            filled += engine.tick(market, mid, exchange=venue)
    return filled


class _PaperTerms:
    """The venue's terms on the engine's in-process venues for a live run,
    as a backtest of the same data has them (the same readers, checks and
    setters: :mod:`zorvane.backtest.terms`): the venue's order rules, each
    market's terms, the fee schedule and the account's cash.

    The venue is ``venue``, else the one the feeds stream (a Polymarket or
    Kalshi feed names its venue, as a recorder names its rows). Each
    market's terms are the caller's ``market_rules``, else read from the
    venue before the run starts as a recorder reads them (a Polymarket
    market's tick size and minimum size from the CLOB's ``GET /book``), and
    then changed as the feeds announce it (Polymarket's ``tick_size_change``,
    a Kalshi market's rules), each from the time it was received."""

    def __init__(self, engine: Engine, simulated: list[str], fmap: dict[str, str], venue: str | None, fees: Any,
                 cash: Any, market_rules: Any) -> None:
        from .backtest import terms
        from .record import RECORDED_FEEDS

        # the terms module, as Any: a module held on an instance is not an attribute type checkers follow
        self.t: Any = terms
        self.z = cast(Any, engine)
        self.simulated = simulated
        cash = terms._cash(cash)
        self.has_cash = cash is not None
        # feed -> (feed type, the market's id on its venue)
        self.sources: dict[str, tuple[str, str]] = {}
        for feed in fmap:
            src = self.z._feed_market(feed)
            if src is not None:
                self.sources[feed] = (str(src[0]), str(src[1]))
        named_by: dict[str, set[str]] = {}
        for feed, market in fmap.items():
            named = RECORDED_FEEDS.get(self.sources.get(feed, ("", ""))[0])
            if named is not None:
                named_by.setdefault(market, set()).add(named)
        self.venue, named_venue = terms._venue_of(named_by, venue, "the feeds' markets",
                                                  "a live run simulates one venue; run the markets of one")
        self.markets = set(fmap.values())
        self.fmap = fmap
        given = terms._given_rules(market_rules, self.markets, "the run's markets")
        self.given = set(given)
        if fees is None and not self.venue and not given and cash is None:
            self.unknown: list[str] = []
            self.held: dict[str, dict[str, Any]] = {}
            return  # nothing to apply: the in-process venues run as built
        read = self._read(given)
        steps, rates = terms._terms_of(read, given, self.venue, self.markets)
        settings = self._flat_rates()
        schedule = terms._fee_schedule(fees, self.venue, self.markets, rates, settings)
        self.unknown = terms._unknown_terms(self.venue, self.markets, steps, rates, fees, settings, "run_live")
        for name in simulated:
            terms._apply_terms(self.z, self.venue, named_venue, schedule, steps, cash, name, "run_live")
        self.held = {m: {k: v for k, v in st[-1].items() if k != "from_time"} for m, st in steps.items()}

    def _read(self, given: Mapping[str, Any]) -> dict[str, list[dict[str, Any]]]:
        """Each market's rules read of the venue now (the markets the caller
        gave none for), as :func:`zorvane.data.market_rules` gives recorded
        ones. The reads run beside this thread, which waits for them (and
        Ctrl-C); a read that fails leaves its market's rules unknown."""
        import threading

        if self.venue != "polymarket":
            return {}  # a Kalshi feed reads its market's rules itself and announces them (changed())
        tokens = {market: self.sources[feed][1] for feed, market in self.fmap.items()
                  if market not in given and self.sources.get(feed, ("", ""))[0] == "polymarket_book"
                  and self.sources[feed][1]}
        got: dict[str, Any] = {}

        def read(market: str, token: str) -> None:
            try:
                got[market] = getattr(_zorvane, "_polymarket_book_rules")(token)
            except Exception as exc:  # noqa: BLE001 - the market's rules stay unknown, as warned
                got[market] = exc

        threads = [threading.Thread(target=read, args=item, name="zorvane-live-rules", daemon=True)
                   for item in tokens.items()]
        for th in threads:
            th.start()
        for th in threads:
            while th.is_alive():
                th.join(0.05)
        out: dict[str, list[dict[str, Any]]] = {}
        for market, answer in sorted(got.items()):
            if isinstance(answer, Exception):
                _log.warning("run_live: market %s: its order rules could not be read from polymarket: %s",
                             market, answer)
            elif answer is not None:
                # In force from the start: the market's books before the answer came meet them too.
                terms = {"time": None, "tick_size": answer[0], "min_size": answer[1]}
                if len(answer) > 2 and answer[2] == answer[2]:  # the market's own fee rate, when it answered
                    terms["fee_rate"] = answer[2]
                    if len(answer) > 3 and answer[3] == answer[3]:  # and its curve's exponent, as recorded
                        terms["fee_exponent"] = answer[3]
                out[market] = [terms]
        return out

    def _flat_rates(self) -> dict[str, Any]:
        """The engine's flat fee rates when the caller chose them (rates
        other than the engine's defaults): they stand in for the venue's
        schedule, as ``paper_fee_rate=`` does in a backtest."""
        import inspect

        model = self.z._market_terms("", self.simulated[0])["fee_model"] if self.simulated else None
        if not model:
            return {}
        param = inspect.signature(_zorvane.Engine).parameters.get("paper_fee_rate")
        default = param.default if param is not None and isinstance(param.default, float) else None
        rates = (float(model.get("taker", 0.0)), float(model.get("maker", 0.0)))
        if default is not None and rates == (default, default):
            return {}
        return {"paper_taker_fee_rate": rates[0], "paper_maker_fee_rate": rates[1]}

    def changed(self, rows: Iterable[tuple[str, tuple[Any, ...]]]) -> None:
        """The rules a feed announced (``_LiveFeeds.market_events`` rows of
        kind "rules" or "tick_size"), each in force from when it was
        received, as a backtest of the recording applies them; a market whose
        terms the caller gave keeps those."""
        for feed, row in rows:
            if row[2] not in ("rules", "tick_size"):
                continue
            market = self.fmap.get(feed)
            if market is None or market in self.given or \
                    str(row[1]) not in (market, self.sources.get(feed, ("", ""))[1]):
                continue
            at = row[4] if row[4] == row[4] else row[3]
            step = self.t._terms_step(self.held.setdefault(market, {}), {"tick_size": row[5], "min_size": row[6]},
                                      self.venue)
            if step is None or at != at:
                continue
            for name in self.simulated:
                self.z._set_market_rules(market, **step, from_time=float(at), exchange=name)

#: The shortest guard window a venue takes (Hyperliquid wants its cancel time
#: at least 5 s ahead).
_MIN_GUARD = 5.0
_MAX_GUARD = 86_400.0


class _Guards:
    """The venues' own guards against a lost client for one live run: armed
    before the strategy starts, armed again at a third of each venue's
    window from the runner's loop (so a loop that stops turning, a callback
    that hangs or a process that dies lets the venue cancel), removed at a
    clean stop once the end's cancel confirmed every order."""

    def __init__(self, engine: Engine, window: float) -> None:
        self.z: Any = engine  # private engine methods: not in the typed surface
        self.windows: dict[str, float] = {}
        self.due: dict[str, float] = {}
        without = []
        try:
            for name in engine.exchange_names():
                applied = self.z._arm_guard(window, name)
                if applied is None:
                    if name not in _SIMULATED:  # in-process venues' orders end with the process
                        without.append(name)
                    continue
                self.windows[name] = applied
                self.due[name] = time.time() + applied / 3
        except BaseException:
            self.disarm()
            raise
        if without and not self.windows:
            raise ValueError(f"guard: {', '.join(sorted(without))} offer{'s' if len(without) == 1 else ''} no "
                             "venue-side guard against a lost client (the table in docs/guides/live.md); run without guard=")
        if without:
            _log.warning("run_live: guard: %s offer no venue-side guard; their orders are not guarded",
                         ", ".join(sorted(without)))

    def refresh(self, now: float) -> None:
        for name, at in self.due.items():
            if now < at:
                continue
            window = self.windows[name]
            try:
                self.z._arm_guard(window, name)
                self.due[name] = now + window / 3
            except RuntimeError as exc:  # the last schedule still stands: try again soon, before it runs out
                self.due[name] = now + min(1.0, window / 6)
                _log.warning("run_live: refreshing the %s guard failed: %s", name, exc)

    def disarm(self, live: Mapping[str, bool] | None = None) -> dict[str, str]:
        """Removes the guards, but keeps any venue in ``live`` (orders the
        end's cancel could not confirm gone) armed for the venue to cancel."""
        out = {}
        for name in self.windows:
            if live is not None and live.get(name):
                _log.warning("run_live: the %s guard is left armed: the venue may still hold orders of the run "
                             "and cancels them when the window runs out", name)
                out[name] = "armed"
                continue
            try:
                out[name] = "disarmed" if self.z._disarm_guard(name) else "lapsing"
            except RuntimeError as exc:
                _log.warning("run_live: removing the %s guard failed (it cancels the account's open orders "
                             "when its window runs out): %s", name, exc)
                out[name] = "armed"
        return out


class _StreamWatch:
    """Each live venue's own order and fill stream, as ``_venue_stream``
    shows it, read at every turn of the live loop: told as a feed is, under
    "<venue>:orders", when it drops and when it is back."""

    def __init__(self, engine: Engine) -> None:
        self.z: Any = engine  # private engine methods: not in the typed surface
        # venue -> [connected, reconnections, down]
        self.state: dict[str, list[Any]] = {}
        for name in engine.exchange_names():
            st = self.z._venue_stream(name)
            if st is not None:
                self.state[name] = [bool(st["connected"]), int(st["reconnects"]), False]

    def changes(self) -> list[tuple[str, str]]:
        out: list[tuple[str, str]] = []
        for name, st in self.state.items():
            now = self.z._venue_stream(name)
            if now is None:
                continue
            connected, reconnections = bool(now["connected"]), int(now["reconnects"])
            if (reconnections > st[1] or (st[0] and not connected)) and not st[2]:
                st[2] = True
                out.append((f"{name}:orders", "disconnected"))
            if st[2] and connected:
                st[2] = False
                out.append((f"{name}:orders", "reconnected"))
            st[0], st[1] = connected, reconnections
        return out


def _left_open(engine: Engine, venues: Iterable[str]) -> dict[str, bool]:
    """Whether the end's cancel-all left orders of each venue that may be
    live (or could not ask the venue)."""
    z: Any = engine
    op, report = z._last_cancel_report()
    out = {}
    for name in venues:
        confirmed, still_live, error = report.get(name, ((), (), None))
        out[name] = op != "cancel_all" or bool(still_live) or error is not None
    return out


def run_live(strategy: Strategy, engine: Engine, feeds: Mapping[str, str] | Iterable[str] = (), *,
             duration: float | None = None, poll_interval: float = 0.05, fill_interval: float = 1.0,
             run_name: str | None = None, capacity: int = 1_000_000, silent_after: float = 30.0,
             resolutions: Mapping[str, Any] | None = None, guard: float | None = None, venue: str | None = None,
             market_rules: Mapping[str, Any] | None = None, fees: Any = None, cash: float | None = None) -> RunResult:
    """Runs ``strategy`` live on ``engine`` until ``duration`` seconds have
    passed, the strategy calls ``stop()``, or Ctrl-C.

    ``feeds``: the engine's running feeds (started with ``engine.start_feed``)
    as {feed name: market id} (or a list of feed names, each its own market);
    a feed is one market.

    Every message a streaming or book feed decodes (the feeds a
    :class:`zorvane.Recorder` records) reaches the strategy, in the order
    received, however fast they come: the runner takes them from a tap on
    the feed (a bounded buffer of ``capacity`` rows per feed) every
    ``poll_interval`` seconds and builds each market's book from its whole
    books and changes with the same book builder :func:`zorvane.backtest`
    uses. A book message calls ``on_book(market_id, book)`` with the whole
    book after it; a trade print calls ``on_trade`` as it comes, with the
    builder's rules (an unknown aggressor is told by the side of the mid it
    traded at; before the market's first book it stays None). So a run
    recorded by a recorder on the same engine replays through ``backtest``
    with the same books and prints in the same order. The book a feed holds
    when the run starts is its first ``on_book``. A message that finds the
    buffer full is dropped whole, counted in ``result.dropped`` and logged.
    Other feeds are read from their snapshots every ``poll_interval``: a new
    ``orderbook_snapshot`` calls ``on_book``, a new last trade on the
    snapshot ``on_trade`` (the latest per poll).

    Every ``fill_interval`` seconds it asks the venues for fills
    (``poll_fills``); each new fill of the engine, however it came, calls
    ``on_fill``. A venue with an order and fill stream of its own
    (Polymarket's user channel, on by default) pushes them instead: the run
    waits on the stream rather than sleeping, and a pushed fill, a venue's
    cancel or expiry of an order (``on_order``, the venue's reason) or a
    fill the venue undid (``on_fill`` with a negative size, see
    :meth:`Strategy.on_fill`) is told at once, on the run's thread. There
    ``fill_interval`` is the rate for venues without a stream (or while it
    is down); the venue's client still reconciles over REST when its stream
    reconnects and every minute. Timers run on the wall clock. Positions are marked at the
    mid of each market's last book, as in a backtest: at each batch of
    fills, each timer and the end (``result.equity()`` gets a row at each).

    Paper trading on live data: when the engine's venues include the book
    simulator (``exchange_type="book_sim"``) or the paper venue, each
    message the run receives goes to them before the strategy sees it, as a
    backtest gives them its data: a print to ``update_trades``, a book to
    ``update_book``, then the market's ``tick`` (the paper venue gets the
    book's mid), at the time it was received. Fills these ticks deliver
    reach ``on_fill`` before the message's own callback. The feed's market
    id is the market the simulator matches (the orders' ``market_id``).

    The venue's terms apply there as in a backtest of the same data (the
    same readers and checks, :func:`zorvane.backtest`'s "The venue's
    terms"): ``venue`` (default: the venue the feeds stream, Polymarket or
    Kalshi; feeds of several venues need ``venue=``), its order rules (tick
    size or price grid, minimum size, whole contracts, price range) on each
    market's terms, ``fees`` (default: the venue's schedule, as
    :func:`zorvane.fee_models` gives it, unless the engine was built with
    flat paper fee rates) and ``cash`` (default: no limit; with it
    ``result.final_cash`` and ``cash_rows``). A market's terms are
    ``market_rules[market]`` when given (terms as a backtest takes them),
    else read from the venue before ``on_start`` as a
    :class:`zorvane.Recorder` reads them (a Polymarket market's tick size
    and minimum size from the CLOB's ``GET /book``; a Kalshi feed reads its
    market's rules itself), then changed as the feed announces it (a
    Polymarket ``tick_size_change``) from the time it was received; so
    ``Strategy.market_terms`` and ``round_price`` know them and an order
    the venue would refuse is refused, with the venue's reason. A market
    whose terms stay unknown is warned once and listed in
    ``result.unknown_terms``. Without an in-process venue these arguments
    raise ValueError (a live venue applies its own terms).

    Each feed's state is watched (the engine's ``feed_metrics`` and
    ``feed_age``): a feed with no message for ``silent_after`` seconds, one
    whose messages come again, one whose connection dropped and one
    connected again each call ``on_feed_status(feed, status)`` ("silent",
    "resumed", "disconnected", "reconnected"); ``result.feed_events`` lists
    them and ``result.feed_event_counts()`` counts them. A venue's own
    stream is told the same way as the feed "<venue>:orders"
    ("disconnected", "reconnected").

    ``resolutions``: markets that resolve during the run, ``{market:
    (time, payout)}`` (settled when the clock reaches the time) or
    ``{market: payout}`` (settled at the end of the run); ``payout`` is the
    YES payout per contract (NO gets 1 − payout). A tapped feed that reports
    a market resolved (Polymarket's ``market_resolved``, a settled Kalshi
    market) settles it as it is told. A settlement cancels the
    market's open orders and closes its positions through the engine's
    accounting (``engine._settle_market``); the venue pays on its own side.

    ``guard``: seconds (5 to 86400) of the venue's own guard against a lost
    client, off (None) by default. Where a venue offers a dead-man's switch
    (docs/guides/live.md lists which do), it is armed before ``on_start`` with this
    window and armed again every third of it from the run's loop: should the
    process die, the machine or its network go, or the loop stop turning
    (a callback that hangs), the venue itself cancels every open order of
    the account when the window runs out. A venue whose window is its own
    (Polymarket's heartbeats: 10 s) is refreshed every third of that. A
    clean stop (``duration``, ``stop()``, Ctrl-C) removes it after the
    run's orders are cancelled (Polymarket's cannot be removed: it lapses,
    cancelling whatever the account holds open 10 s later); a run ended by
    an exception, or whose cancel at the end could not confirm every order
    gone, leaves it armed for the venue to finish (``result.guards`` tells
    which). ValueError when no live venue of the engine offers one; a venue
    that refuses to arm it raises before the run starts.

    The run is journalled when the engine has a journal (``start_run`` with
    the strategy's name, ``end_run`` at the end). Ctrl-C ends it cleanly:
    ``on_stop``, every open order cancelled, the run ended; the result then
    has ``interrupted`` set. An exception from a callback ends the run the same
    way without ``on_stop`` and is raised again.
    """
    fmap = _feed_map(feeds)
    from ._time import _real, _seconds, _shown, _whole
    from .quoter import CompiledQuoter

    # A compiled rule is called by a backtest's replay only: live, nothing would quote.
    if isinstance(strategy, CompiledQuoter) and type(strategy).on_book is Strategy.on_book:
        raise TypeError(f"run_live: {type(strategy).__name__} is a CompiledQuoter, whose rule runs in backtests "
                        "only; live, read the rule in on_book")

    # Any real number is taken by its value (numpy's included), as a float.
    for name, value in (("poll_interval", poll_interval), ("fill_interval", fill_interval)):
        seconds = _real(value)
        if seconds is None or not 0 < seconds < math.inf:
            raise ValueError(f"{name} must be a positive number of seconds, not {_shown(value)}")
        if name == "poll_interval":
            poll_interval = seconds
        else:
            fill_interval = seconds
    if duration is not None:
        seconds = _real(duration)
        if seconds is None or not seconds >= 0:
            raise ValueError(f"duration must be a number of seconds >= 0 or None, not {_shown(duration)}")
        duration = seconds
    rows = _whole(capacity)
    if rows is None or not 1 <= rows <= 1 << 32:
        raise ValueError(f"capacity must be an int from 1 to 2**32 rows, not {_shown(capacity)}")
    capacity = rows
    seconds = _real(silent_after)
    if seconds is None or not 0 < seconds < math.inf:
        raise ValueError(f"silent_after must be a positive number of seconds, not {_shown(silent_after)}")
    silent_after = seconds
    if guard is not None:
        seconds = _real(guard)
        if seconds is None or not _MIN_GUARD <= seconds <= _MAX_GUARD:
            raise ValueError(f"guard must be None or a number of seconds from {_MIN_GUARD:g} to {_MAX_GUARD:g}, "
                             f"not {_shown(guard)}")
        guard = seconds

    told_resolutions = _resolutions(resolutions, _seconds)
    simulated = [name for name in engine.exchange_names() if name in _SIMULATED]
    if simulated:
        # Before the guards and the runner: terms that cannot be read or are refused stop nothing under way.
        paper: _PaperTerms | None = _PaperTerms(engine, simulated, fmap, venue, fees, cash, market_rules)
    elif venue is not None or market_rules is not None or fees is not None or cash is not None:
        raise ValueError("venue=, market_rules=, fees= and cash= are the terms of an in-process venue (book_sim or "
                         "paper): a live venue applies its own")
    else:
        paper = None
    # Armed before on_start, so its first orders are guarded too; a venue
    # that refuses it stops the run before anything happened.
    guards = _Guards(engine, float(guard)) if guard is not None else None
    try:
        runner = _Runner(strategy, engine, "live")
        runner.has_cash = paper is not None and paper.has_cash
        runner.resolve(told_resolutions)
    except BaseException:
        if guards is not None:
            guards.disarm()
        raise
    seen = {f.fill_id for f in engine.recent_fills()}

    def take_fills() -> None:
        new = [f for f in engine.recent_fills() if f.fill_id not in seen and f.fill_id not in runner.settlement_ids
               and f.fill_id not in runner.told_fill_ids]
        if new:
            seen.update(f.fill_id for f in new)
            now = time.time()
            runner.set_now(now)
            runner.filled(new, now)
    def take_pushed() -> None:
        took = runner.z._take_pushed()
        take_fills()  # pushed fills, after the order events that came before them
        if took["reversed"]:
            now = time.time()
            runner.set_now(now)
            runner.filled(list(took["reversed"]), now)
        runner.drain()  # a venue's cancels and expiries

    ok, interrupted, events = False, False, 0
    told: list[tuple[float, str, str]] = []
    t0 = time.time()
    live: _LiveFeeds | None = None
    try:
        watch = _FeedWatch(engine, fmap, float(silent_after))
        streams = _StreamWatch(engine)
        z: Any = engine
        pushed = False
        live = _LiveFeeds(engine, fmap, capacity)
        polled = live.polled(fmap)
        last_book: dict[str, float] = {}
        last_trade: dict[str, tuple[float, float, bool, float]] = {}
        for feed in polled:  # a trade from before the run is no news
            snap = engine.feed_snapshot(feed)
            if snap is not None and snap.last_trade_size > 0:
                last_trade[feed] = (snap.price, snap.last_trade_size, snap.last_trade_is_buy, snap.timestamp)
        t0 = time.time()
        runner.set_now(t0)
        deadline = t0 + duration if duration is not None else math.inf
        next_fill_poll = t0
        runner.start(run_name)
        while not runner.stop_requested():
            now = time.time()
            if now >= deadline:
                break
            runner.set_now(now)
            if guards is not None:
                guards.refresh(now)
            runner.fire_timers(now)
            if pushed:  # what a venue's stream pushed: told before anything else
                pushed = False
                take_pushed()
            for feed, status in [*watch.changes(), *streams.changes()]:
                if runner.stop_requested():
                    break
                told.append((now, feed, status))
                runner.call("on_feed_status", feed, status)
            # One cut for the turn's events and books: a rule announced before a
            # book is in force when the strategy sees that book and orders on it.
            cut = live.cut()
            announced = live.market_events(cut)
            if paper is not None:
                paper.changed(announced)  # the venue's new rules, in force from when they came
            for market, payout in live.resolutions(announced):  # a feed's word that a market resolved: settled now
                if runner.stop_requested():
                    break
                if market not in runner.resolved:
                    runner.settle(market, payout, time.time())
                elif runner.payouts.get(market) != payout:  # the result was amended: settled again
                    runner.resettle(market, payout, time.time())
            for kind, (market, item, mid) in live.events(cut):
                if runner.stop_requested():
                    break
                runner.set_now(time.time())
                if simulated and _simulate(engine, simulated, kind, market, item, mid):
                    take_fills()
                runner.saw_mid(market, mid)
                # What the strategy watches decides whether it is called (Strategy.watch).
                runner.book(market, item) if kind == "book" else runner.trade(market, item)
                events += 1
            for feed, market in polled.items():
                book = engine.orderbook_snapshot(feed)
                if book is not None and book.timestamp != last_book.get(feed):
                    last_book[feed] = book.timestamp
                    runner.set_now(time.time())
                    if simulated and _simulate(engine, simulated, "book", market, book, _mid(book)):
                        take_fills()
                    runner.saw_mid(market, _mid(book))
                    runner.book(market, book)
                    events += 1
                snap = engine.feed_snapshot(feed)
                if snap is not None and snap.last_trade_size > 0:
                    key = (snap.price, snap.last_trade_size, snap.last_trade_is_buy, snap.timestamp)
                    if last_trade.get(feed) != key:
                        last_trade[feed] = key
                        side = _zorvane.OrderSide.Buy if snap.last_trade_is_buy else _zorvane.OrderSide.Sell
                        trade = Trade(snap.timestamp, snap.price, snap.last_trade_size, side)
                        if simulated and _simulate(engine, simulated, "trade", market, trade, math.nan):
                            take_fills()
                        runner.trade(market, trade)
                        events += 1
            runner.drain()
            if runner.stop_requested():
                break
            if time.time() >= next_fill_poll:
                next_fill_poll = time.time() + fill_interval
                try:
                    engine.poll_fills()
                except RuntimeError as exc:  # a venue that does not answer this time: try again next time
                    _log.warning("run_live: polling fills failed: %s", exc)
            take_fills()
            if runner.stop_requested():
                break
            wake = min(time.time() + poll_interval, runner.next_due(), deadline)
            # Waits on the venues' streams, not asleep: a push ends the wait.
            pushed = bool(z._wait_pushed(max(wake - time.time(), 0.0)))
        if not runner.stop_requested():
            now = time.time()
            runner.settle_rest(now, now)  # those told without a time
        ok = True
    except KeyboardInterrupt:
        _log.warning("run_live: interrupted; cancelling open orders and ending the run")
        ok, interrupted = True, True
    except BaseException:
        ok = False
        raise
    finally:
        try:
            if live is not None:
                live.close()
        finally:
            now = time.time()
            runner.set_now(now)
            result = runner.finish(ok and not runner.failed, now)
            result.events = events
            result.wall_secs = now - t0
            result.interrupted = interrupted
            result.dropped = dict(live.dropped) if live is not None else {}
            result.feed_events = told
            result.unknown_terms = list(paper.unknown) if paper is not None else []
            if guards is not None:
                # A crash leaves them armed: that is what they are for.
                clean = ok and not runner.failed
                result.guards = (guards.disarm(_left_open(engine, guards.windows)) if clean
                                 else {name: "armed" for name in guards.windows})
    return result

