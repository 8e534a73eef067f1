"""Kalshi's public market data into the dataset: each market's record and its
series' fee schedule (``market_events`` rules and resolution), its trades
(``trades``) and its candlesticks (``candles``), from the live endpoints and,
for what Kalshi has moved past its cutoff, the historical ones, joined.

Endpoints (no key; base ``kalshi_data`` of ZORVANE_ENDPOINTS plus ``/trade-api/v2``):
``GET /markets/{ticker}`` (else ``/historical/markets/{ticker}``),
``GET /events/{event}`` and ``GET /series/{series}`` (the fee schedule),
``GET /markets/trades`` and ``GET /historical/trades`` (cursor pages, newest
first), ``GET /historical/cutoff``, ``GET /series/{series}/markets/{ticker}/candlesticks``
and ``GET /historical/markets/{ticker}/candlesticks`` (1-minute, 1-hour and
1-day bars).

What the published documentation leaves open is handled, not assumed: counts
and prices are read from the fixed-point texts (``count_fp``,
``yes_price_dollars``, ``open_dollars``...) or the integers (contracts,
cents), a row whose two forms disagree is left out (logged); the time
filters may include their bounds and the page order is not promised, so
trades are de-duplicated on ``trade_id``; a listing that hands back a cursor
it gave before is asked for the same page again (logged), a bounded number of
times, and then stops short: the result says so (``complete`` False, a note)
and the next run goes on from that page. A listing is complete only when the
venue ends it (an empty cursor). A trade or bar of another market, with a
price outside (0, 1), a count that is not positive, no time, or a time outside
the market's life (its open to its close, a day either side) is logged and
left out, counted in the result.

Rows: a trade's ``price`` is its YES price in dollars, ``size`` its count,
``aggressor`` "buy" when the taker bought YES and "sell" when the taker
bought NO (its ``taker_outcome_side``, or ``taker_book_side`` bid/ask, or the
deprecated ``taker_side``), "" when the trade does not say; its time (``timestamp`` and ``recorded_at``) is the venue's
``created_time``. The rules (price grid as ``tick_size``, ``min_size`` 1 or
0.01 with fractional trading, the taker fee rate 0.07 times the series'
``fee_multiplier`` on its quadratic schedules) hold from the market's open;
a settled market's result (YES 1, NO 0, a scalar market's value) at its
settlement time.
"""

from __future__ import annotations

import logging
import math
import time
import urllib.parse
from typing import TYPE_CHECKING, Any

from .common import (OUTSIDE_LIFE, HistoryResult, add_rows, contracts, dollars, iso, market_life, number, reach_of,
                     seconds, seen_before)

if TYPE_CHECKING:
    from .common import Recent

from .http import Client, HistoryError, NotFound
from .sink import Sink, event_row

_log = logging.getLogger("zorvane.data")
EXCHANGE = "kalshi"
#: Kalshi's basic tier: 20 reads a second (a 200-token budget, 10 a read).
RATE = 20.0
INTERVALS = (1, 60, 1440)
_PAGE = 1000
#: Bars asked for in one candlestick request, at most.
_BARS = 4000
#: Times in a row a listing may hand back a cursor it gave before (the same
#: page then asked for again) before the import stops short, its place kept.
_REPEATS = 5
#: Pages in a row without a trade not seen before, the cursor moving on,
#: before the import stops short (a listing going round in circles).
_IDLE = 5
_NAN = float("nan")



def _taker_outcome(trade: dict[str, Any]) -> str | None:
    """The outcome the taker took ("yes" or "no"), or None when the trade does not say. Kalshi's
    "Order direction (outcome_side and book_side)" page (docs.kalshi.com/getting_started/order_direction;
    kalshi_python_sync 3.34.0 models/trade.py): a public trade carries taker_outcome_side (yes | no) and
    taker_book_side (bid | ask, bid being yes); the deprecated taker_side only when neither is there."""
    outcome = trade.get("taker_outcome_side")
    book = {"bid": "yes", "ask": "no"}.get(trade.get("taker_book_side"))  # type: ignore[arg-type]
    if outcome in ("yes", "no") or book is not None:
        if outcome in ("yes", "no") and book is not None and outcome != book:
            return None  # two words for one bit that disagree tell nothing
        return outcome if outcome in ("yes", "no") else book
    legacy = trade.get("taker_side")
    return legacy if legacy in ("yes", "no") else None

def _q(text: str) -> str:
    return urllib.parse.quote(text, safe="")


class KalshiImport:
    def __init__(self, client: Client, sink: Sink, result: HistoryResult, progress: Any,
                 intervals: tuple[int, ...], now: float) -> None:
        self.c, self.sink, self.result, self.progress = client, sink, result, progress
        self.intervals = intervals
        self.now = now
        self._cutoff: dict[str, Any] | None = None

    # -- one market ------------------------------------------------------------------
    def market(self, ticker: str, trades: bool, candles: bool) -> None:
        record, tier = self.record(ticker)
        reach = self.result.reach.setdefault(ticker, {})
        series = self.series_of(record)
        self.terms(ticker, record, series)
        if trades:
            reach["trades"] = self.trades(ticker, record)
        if candles:
            for iv in self.intervals:
                reach[f"candles {iv}m"] = self.candles(ticker, record, series, iv)

    def get(self, path: str, params: dict[str, Any] | None = None) -> Any:
        before = self.c.requests
        try:
            return self.c.get(path, params)
        finally:
            self.progress.add(requests=self.c.requests - before)

    def record(self, ticker: str) -> tuple[dict[str, Any], str]:
        for path, tier in ((f"/markets/{_q(ticker)}", "live"), (f"/historical/markets/{_q(ticker)}", "historical")):
            try:
                body = self.get(path)
            except NotFound:
                continue
            market = body.get("market") if isinstance(body, dict) else None
            if not isinstance(market, dict) or market.get("ticker") not in (None, ticker):
                raise HistoryError(f"kalshi: GET {path} gave no record of market {ticker!r}")
            return market, tier
        raise HistoryError(f"kalshi: no market {ticker!r} (neither the live nor the historical markets hold it)")

    def series_of(self, record: dict[str, Any]) -> dict[str, Any]:
        name = record.get("series_ticker")
        try:
            if not name and record.get("event_ticker"):
                body = self.get(f"/events/{_q(str(record['event_ticker']))}")
                event = body.get("event") if isinstance(body, dict) else None
                name = event.get("series_ticker") if isinstance(event, dict) else None
            if not name:
                return {}
            body = self.get(f"/series/{_q(str(name))}")
        except NotFound:
            _log.warning("kalshi history: no series of market %s: its fee schedule is not known",
                         record.get("ticker"))
            return {"ticker": name} if name else {}
        series = body.get("series") if isinstance(body, dict) else None
        out = dict(series) if isinstance(series, dict) else {}
        out.setdefault("ticker", name)
        return out

    # -- terms and resolution ------------------------------------------------------
    def terms(self, ticker: str, record: dict[str, Any], series: dict[str, Any]) -> None:
        key = f"{ticker}|terms"
        state = self.sink.state(key)
        tick = _NAN
        ranges = record.get("price_ranges")
        if isinstance(ranges, list):
            for r in ranges:
                if not isinstance(r, dict):
                    continue
                step, lo, hi = number(r.get("step")), number(r.get("start")), number(r.get("end"))
                if step is None or step <= 0:
                    continue
                if math.isnan(tick) or (lo is not None and hi is not None and lo <= 0.5 < hi):
                    tick = step
        if math.isnan(tick):
            cents = number(record.get("tick_size"))
            if cents is not None and cents > 0:
                tick = cents / 100.0
        frac = record.get("fractional_trading_enabled")
        min_size = (0.01 if frac else 1.0) if isinstance(frac, bool) else _NAN
        fee = _fee_rate(series, ticker)
        structure = record.get("price_level_structure")
        grid = structure if isinstance(structure, str) else ""
        terms = [None if math.isnan(tick) else tick, None if math.isnan(min_size) else min_size,
                 None if math.isnan(fee) else fee, grid]
        rows = []
        opened = seconds(record.get("open_time")) or seconds(record.get("created_time"))
        if state.get("terms") != terms and any(v is not None for v in terms[:3]):
            first = "terms" not in state
            t = opened if first and opened is not None else self.now
            rows.append(event_row(ticker, EXCHANGE, "rules" if first else "tick_size", t, tick_size=tick,
                                  min_size=min_size, fee_rate=fee, outcome=grid))
            state["terms"] = terms
        if not state.get("resolved"):
            res = _resolution(record)
            if res is not None:
                payout, result, at = res
                if at is None:
                    at = seconds(record.get("close_time")) or self.now
                rows.append(event_row(ticker, EXCHANGE, "resolution", at, payout=payout, outcome=result))
                state["resolved"] = True
        if rows:
            self.sink.add("market_events", rows)
            self.progress.add(rows=len(rows))
        self.sink.step(key, state)

    # -- trades --------------------------------------------------------------------
    def trades(self, ticker: str, record: dict[str, Any]) -> dict[str, Any]:
        key = f"{ticker}|trades"
        state = self.sink.state(key)
        if state.get("phase") in (None, "done"):
            # A pass: the live listing, then the historical one, each from
            # the newest trade the last pass took (its bound included).
            since = state.get("newest")
            state.update(phase="live", cursor=None, since=None if since is None else int(math.floor(since)),
                         cursors=[], reached=None)
            self.sink.step(key, state)
        state.pop("stopped", None)
        recent = seen_before(state)
        starts = [t for t in (seconds(record.get("open_time")), seconds(record.get("created_time"))) if t is not None]
        life = market_life(min(starts) if starts else None, seconds(record.get("close_time")), self.now)
        stopped = ""
        for phase, path in (("live", "/markets/trades"), ("historical", "/historical/trades")):
            if state["phase"] != phase:
                continue
            idle = repeats = 0
            while True:
                asked = state.get("cursor")
                params = {"ticker": ticker, "limit": _PAGE, "cursor": asked, "min_ts": state.get("since")}
                try:
                    body = self.get(path, params)
                except NotFound:
                    if phase == "historical":
                        break  # no historical tier here: the live one is all there is
                    raise
                page = body.get("trades") if isinstance(body, dict) else None
                if not isinstance(page, list):
                    raise HistoryError(f"kalshi: GET {path} for {ticker}: no trades list in the answer")
                rows, times = self.trade_rows(ticker, page, recent, life)
                listed = [t for t in (seconds(tr.get("created_time")) for tr in page if isinstance(tr, dict))
                          if t is not None]
                if listed:
                    state["reached"] = min(listed + ([state["reached"]] if state.get("reached") is not None
                                                     else []))
                if rows:
                    add_rows(self.sink, self.progress, "trades", state, rows, times, edge=True)
                state["recent"] = recent.dump()
                nxt = body.get("cursor") if isinstance(body.get("cursor"), str) else ""
                seen_cursors = state.get("cursors", [])
                if nxt and (nxt == asked or nxt in seen_cursors):
                    # A cursor handed back again is a hiccup of the listing, not its end: the same page
                    # is asked for again (its rows are taken once), a bounded number of times.
                    repeats += 1
                    if repeats > _REPEATS:
                        if self.reached_start(phase, state, life):
                            # Stuck on a page at or before where this listing starts: that is its end.
                            _log.warning("kalshi history: %s listing of %s keeps handing back cursor %r on a "
                                         "page that reaches back to where the listing starts: it ends there",
                                         phase, ticker, nxt)
                            state.update(cursor=None, cursors=[])
                            break
                        stopped = (f"the {phase} listing handed back a cursor it gave before {repeats} times "
                                   "in a row")
                        break
                    _log.warning("kalshi history: %s listing of %s handed back cursor %r again: asking for "
                                 "the page again (%d of %d)", phase, ticker, nxt, repeats, _REPEATS)
                    self.sink.step(key, state)
                    continue
                repeats = 0
                idle = idle + 1 if not rows else 0
                if nxt and idle >= _IDLE:
                    stopped = f"the {phase} listing gave {_IDLE} pages in a row without a trade not seen before"
                    break
                if not nxt:
                    state.update(cursor=None, cursors=[])
                    break
                state["cursor"] = nxt
                state["cursors"] = (seen_cursors + [nxt])[-8:]
                self.sink.step(key, state)
            if stopped:
                break
            state["phase"] = "historical" if phase == "live" else "done"
            state["reached"] = None
            self.sink.step(key, state)
        if stopped:
            # Its place is kept: the next run asks from the page where this one stopped.
            _log.warning("kalshi history: trades of %s stopped short: %s; run the import again to go on",
                         ticker, stopped)
            state["complete"] = False
            state["stopped"] = True
            since = state.get("since")
            older = f"older ones (back to {iso(since)})" if since is not None else "older ones"
            state["note"] = (f"stopped short ({stopped}) at the {state['phase']} listing's trades of "
                             f"{iso(state.get('reached'))}: {older} are not imported yet; run the import again "
                             "to go on from there")
            self.sink.step(key, state)
            return reach_of(state)
        state["phase"] = "done"
        state["complete"] = True
        cutoff = self.cutoff().get("trades_created_ts")
        state["note"] = "live and historical listings joined" + (
            f" (cutoff {iso(seconds(cutoff))})" if seconds(cutoff) is not None else "")
        self.sink.step(key, state)
        return reach_of(state)

    def reached_start(self, phase: str, state: dict[str, Any], life: tuple[float, float]) -> bool:
        """Whether the listing's pages so far reach back to where it starts: the
        last pass's newest trade, else (the live tier) Kalshi's trades cutoff
        or (the historical one) the market's open."""
        reached = state.get("reached")
        if reached is None:
            return False
        if state.get("since") is not None:
            return bool(reached <= state["since"])
        start = seconds(self.cutoff().get("trades_created_ts")) if phase == "live" else None
        if start is None:
            start = life[0] + 86400.0  # the market's open (its life starts a day before it)
        return bool(reached <= start)

    def trade_rows(self, ticker: str, page: list[Any], recent: Recent,
                   life: tuple[float, float]) -> tuple[list[dict[str, Any]], list[float]]:
        rows, times = [], []
        for tr in page:
            if not isinstance(tr, dict):
                continue
            tid = tr.get("trade_id")
            if not isinstance(tid, str) or not tid:
                self.skip("a trade without a trade_id", ticker, tr)
                continue
            if tid in recent:
                continue
            if tr.get("ticker") not in (None, ticker):
                self.skip(f"trade {tid} of another market ({tr.get('ticker')!r})", ticker, tr)
                continue
            price, bad_p = dollars(tr, "yes_price")
            count, bad_c = contracts(tr, "count")
            t = seconds(tr.get("created_time"))
            side = _taker_outcome(tr)
            if bad_p or bad_c:
                self.skip(f"trade {tid}: its integer and fixed-point forms disagree", ticker, tr)
                continue
            if price is None or not 0.0 < price < 1.0 or count is None or count <= 0 or t is None:
                self.skip(f"trade {tid}: price, count or time missing or out of range", ticker, tr)
                continue
            if not life[0] <= t <= life[1]:
                self.skip(f"trade {tid}: its time {t!r} is outside the market's life ({iso(life[0])} to "
                          f"{iso(life[1])})", ticker, tr, reason=OUTSIDE_LIFE)
                continue
            recent.add(tid)
            # the taker's direction when the venue says it; unknown stays unknown ("")
            aggressor = "buy" if side == "yes" else "sell" if side == "no" else ""
            rows.append({"market_id": ticker, "exchange": EXCHANGE, "trade_id": tid, "price": price, "size": count,
                         "aggressor": aggressor, "timestamp": t, "recorded_at": t})
            times.append(t)
        return rows, times

    def skip(self, what: str, ticker: str, row: Any, reason: str = "") -> None:
        self.result.skip(reason or "a row that cannot be trusted")
        _log.warning("kalshi history: %s: %s left out (%s)", ticker, what, str(row)[:200])

    # -- candlesticks --------------------------------------------------------------
    def cutoff(self) -> dict[str, Any]:
        if self._cutoff is None:
            try:
                body = self.get("/historical/cutoff")
                self._cutoff = dict(body) if isinstance(body, dict) else {}
            except NotFound:
                self._cutoff = {}
        return self._cutoff

    def candles(self, ticker: str, record: dict[str, Any], series: dict[str, Any], iv: int) -> dict[str, Any]:
        key = f"{ticker}|candles{iv}"
        state = self.sink.state(key)
        step = iv * 60
        start = seconds(record.get("open_time")) or seconds(record.get("created_time"))
        close = seconds(record.get("close_time"))
        end = min(close, self.now) if close is not None else self.now
        if start is None:
            raise HistoryError(f"kalshi: market {ticker} has no open_time: its candlesticks cannot be asked for")
        end = math.floor(end / step) * step
        lo = int(state["done_to"]) + 1 if state.get("done_to") is not None else int(math.floor(start / step) * step)
        settled = seconds(record.get("settlement_ts")) or (close if record.get("result") else None)
        cut = seconds(self.cutoff().get("market_settled_ts"))
        paths = [f"/series/{_q(str(series.get('ticker') or ''))}/markets/{_q(ticker)}/candlesticks",
                 f"/historical/markets/{_q(ticker)}/candlesticks"]
        if settled is not None and cut is not None and settled < cut or not series.get("ticker"):
            paths.reverse()
        while lo <= end:
            hi = min(end, lo + step * _BARS - 1)
            body = None
            for path in paths:
                try:
                    body = self.get(path, {"start_ts": lo, "end_ts": hi, "period_interval": iv})
                    break
                except NotFound:
                    continue
            if body is None:
                _log.warning("kalshi history: no %d-minute candlesticks of %s at either endpoint", iv, ticker)
                break
            bars = body.get("candlesticks") if isinstance(body, dict) else None
            if not isinstance(bars, list):
                raise HistoryError(f"kalshi: candlesticks of {ticker}: no candlesticks list in the answer")
            rows, times = [], []
            for b in bars:
                row = self.bar(ticker, b, iv, lo, hi)
                if row is not None:
                    rows.append(row)
                    times.append(row["ts"])
            if rows:
                add_rows(self.sink, self.progress, "candles", state, rows, times)
            state["done_to"] = hi
            self.sink.step(key, state)
            lo = hi + 1
        state["complete"] = close is not None and end >= math.floor(close / step) * step
        self.sink.step(key, state)
        return reach_of(state)

    def bar(self, ticker: str, b: Any, iv: int, lo: int, hi: int) -> dict[str, Any] | None:
        if not isinstance(b, dict):
            return None
        t = number(b.get("end_period_ts"))
        if t is None or not lo <= t <= hi:
            if t is None:
                self.skip("a candlestick without end_period_ts", ticker, b)
            return None
        row: dict[str, Any] = {"market_id": ticker, "exchange": EXCHANGE, "ts": t, "interval_s": float(iv * 60)}
        for group, keys in (("price", ("open", "high", "low", "close")), ("yes_bid", ("open", "high", "low", "close")),
                            ("yes_ask", ("open", "high", "low", "close"))):
            obj = b.get(group)
            for k in keys:
                v, bad = dollars(obj, k) if isinstance(obj, dict) else (None, False)
                if bad or (v is not None and not 0.0 <= v <= 1.0):
                    self.skip(f"candlestick at {iso(t)}: {group} {k} unreadable or out of range", ticker, b)
                    return None
                row[f"{group}_{k}"] = _NAN if v is None else v
        for group in ("price", "yes_bid", "yes_ask"):
            if row[f"{group}_high"] < row[f"{group}_low"]:  # NaN (no price in the bar) compares False
                self.skip(f"candlestick at {iso(t)}: its {group} high is below its low", ticker, b)
                return None
        for k in ("volume", "open_interest"):
            v, bad = contracts(b, k)
            if bad or (v is not None and v < 0):
                self.skip(f"candlestick at {iso(t)}: {k} unreadable", ticker, b)
                return None
            row[k] = _NAN if v is None else v
        return row


def _fee_rate(series: dict[str, Any], ticker: str) -> float:
    """The taker rate of a series' fee schedule on the quadratic curve (0.07
    times its multiplier); NaN for a schedule the curve does not describe."""
    kind = series.get("fee_type")
    mult = number(series.get("fee_multiplier"))
    if kind in ("quadratic", "quadratic_with_maker_fees"):
        if kind == "quadratic_with_maker_fees":
            _log.warning("kalshi history: market %s charges makers too (series %s): give its maker rate with "
                         "backtest(fees=...)", ticker, series.get("ticker"))
        return 0.07 * (mult if mult is not None else 1.0)
    if kind is not None:
        _log.warning("kalshi history: market %s: fee schedule %r is not the quadratic one: its fee rate is "
                     "left unknown", ticker, kind)
    return _NAN


def _resolution(record: dict[str, Any]) -> tuple[float, str, float | None] | None:
    result = record.get("result")
    if not isinstance(result, str) or not result or result == "void":
        return None
    at = seconds(record.get("settlement_ts"))
    if result == "yes":
        return 1.0, result, at
    if result == "no":
        return 0.0, result, at
    value, _ = dollars(record, "settlement_value")
    if value is None or not 0.0 <= value <= 1.0:
        return None
    return value, result, at


def run(tickers: list[str], sink: Sink, client: Client, result: HistoryResult, progress: Any, *,
        trades: bool, candles: bool, intervals: tuple[int, ...]) -> None:
    imp = KalshiImport(client, sink, result, progress, intervals, time.time())
    for ticker in tickers:
        imp.market(ticker, trades, candles)
        sink.flush()
        progress.market_done()
