"""Polymarket's public data into the dataset: a market's record from the
Gamma API (its outcome tokens, tick size, minimum size, fee rate, resolution
and its time: ``market_events``), its trades from the data API (``trades``)
and each token's price history from the CLOB (``candles``).

Endpoints (no key): ``GET /markets?condition_ids=`` or ``?clob_token_ids=``
(``polymarket_gamma``), ``GET /trades?market=&takerOnly=true&limit=&offset=``
(``polymarket_data``), ``GET /prices-history?market=&startTs=&endTs=&fidelity=``
(``polymarket_clob``); ZORVANE_ENDPOINTS replaces each base.

What the data API leaves open is handled, not assumed: its listing caps
``offset`` (10,000 as published), so only a market's newest trades are
reachable, and the result says how far back it reached and that older trades
are in the public archives; a page shorter than ``limit`` is not taken as the
end (a server may hold its pages shorter), only an empty page or the cap; only taker rows are asked for (a maker's row of
the same fill would count its size twice); its rows carry no trade id, so a
row is known by its transaction hash, token, side, price, size and wallet (a
fill repeated exactly within one transaction is taken once); a listing whose
offsets shift while new trades arrive is de-duplicated on that key. A row of
another market or token, with a price outside (0, 1), a size that is not
positive, no time or a time outside the market's life is logged and left out.
A closed market's price history is asked for up to its ``closedTime``, else
its ``endDate`` (the Gamma API's market fields).

Rows: ``market_id`` is the outcome token, a trade's ``aggressor`` the
taker's side ("buy" or "sell" of that token), its time the venue's
``timestamp``. A price-history point is a bar of ``fidelity`` minutes whose
price open, high, low and close are the point's price (no bid, ask or
volume: NaN). The rules (``orderPriceMinTickSize``, ``orderMinSize``, the
fee rate of ``feeSchedule`` or 0 where ``feesEnabled`` is false, and the
exponent of the market's fee curve, ``feeSchedule``'s ``exponent``) hold from
the market's start; a closed market's settled prices (one token 1, the
others 0) are each token's payout at ``closedTime``.
"""

from __future__ import annotations

import json
import logging
import math
import time
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .common import Recent

from .common import OUTSIDE_LIFE, HistoryResult, add_rows, iso, market_life, number, reach_of, seconds, seen_before
from .http import Client, HistoryError, NotFound
from .sink import Sink, event_row

_log = logging.getLogger("zorvane.data")
EXCHANGE = "polymarket"
#: The published limits: data API /trades 200 a 10 s, Gamma /markets 300, CLOB /prices-history 1,000.
RATES = {"data": 20.0, "gamma": 30.0, "clob": 100.0}
#: The data API's /trades: rows a page, and the largest offset it takes.
PAGE = 500
MAX_OFFSET = 10_000
#: Points asked for in one price-history request, at most.
_POINTS = 1440
_NAN = float("nan")
ARCHIVES = ("older trades are beyond the data API's reach: import them from a public trade archive "
            "(the archive importers of zorvane.data)")


def _list(v: Any) -> list[Any]:
    """A list given as a list or as JSON text (the Gamma API's clobTokenIds, outcomes, outcomePrices)."""
    if isinstance(v, list):
        return v
    if isinstance(v, str):
        try:
            got = json.loads(v)
        except ValueError:
            return []
        return got if isinstance(got, list) else []
    return []


class PolymarketImport:
    def __init__(self, gamma: Client, data: Client, clob: Client, sink: Sink, result: HistoryResult,
                 progress: Any, fidelity: int, now: float, max_offset: int, page: int = 500) -> None:
        self.gamma, self.data, self.clob = gamma, data, clob
        self.sink, self.result, self.progress = sink, result, progress
        self.fidelity = fidelity
        self.now = now
        self.max_offset = max_offset
        self.page = page

    def get(self, client: Client, path: str, params: dict[str, Any]) -> Any:
        before = client.requests
        try:
            return client.get(path, params)
        finally:
            self.progress.add(requests=client.requests - before)

    def record(self, market: str) -> dict[str, Any]:
        by = "condition_ids" if market.startswith("0x") else "clob_token_ids"
        for extra in ({}, {"closed": "true"}):
            body = self.get(self.gamma, "/markets", {by: market, **extra})
            rows = body.get("data") if isinstance(body, dict) else body
            for rec in rows if isinstance(rows, list) else []:
                if not isinstance(rec, dict):
                    continue
                if rec.get("conditionId") == market or market in [str(x) for x in _list(rec.get("clobTokenIds"))]:
                    return rec
        raise HistoryError(f"polymarket: the Gamma API holds no market {market!r} (a condition id or a token id)")

    def market(self, market: str, trades: bool, prices: bool) -> None:
        rec = self.record(market)
        cond = rec.get("conditionId")
        tokens = [str(x) for x in _list(rec.get("clobTokenIds"))]
        if not isinstance(cond, str) or not tokens:
            raise HistoryError(f"polymarket: the record of market {market!r} names no condition id or tokens")
        reach = self.result.reach.setdefault(market, {})
        self.terms(cond, rec, tokens)
        if trades:
            reach["trades"] = self.trades(cond, tokens, self.life(rec))
        if prices:
            for tok in tokens:
                reach[f"prices {tok[:10]}…" if len(tok) > 12 else f"prices {tok}"] = self.prices(tok, rec)

    # -- terms and resolution ------------------------------------------------------
    def terms(self, cond: str, rec: dict[str, Any], tokens: list[str]) -> None:
        key = f"{cond}|terms"
        state = self.sink.state(key)
        tick = number(rec.get("orderPriceMinTickSize"))
        min_size = number(rec.get("orderMinSize"))
        fee = exponent = _NAN
        # The Gamma market's "feeSchedule" {"rate", "exponent", "takerOnly",
        # "rebateRate"}: the curve the CLOB's market info gives as "fd" {"r", "e"}
        # (docs.polymarket.com "Get CLOB market info"); a schedule without an
        # exponent is on the venue's default curve.
        sched = rec.get("feeSchedule")
        if isinstance(sched, dict) and number(sched.get("rate")) is not None:
            fee = float(number(sched.get("rate")))  # type: ignore[arg-type]
            e = number(sched.get("exponent"))
            if e is not None and e >= 0:
                exponent = e
            elif sched.get("exponent") is not None:
                _log.warning("history: polymarket market %s: its fee schedule's exponent %r is not a number of at "
                             "least 0: charged at the venue's default", cond, sched.get("exponent"))
        elif rec.get("feesEnabled") is False:
            fee = 0.0
        terms = [tick, min_size, None if math.isnan(fee) else fee]
        if not math.isnan(exponent):
            terms.append(exponent)
        start = seconds(rec.get("startDate")) or seconds(rec.get("createdAt")) or self.now
        rows = []
        if state.get("terms") != terms and any(v is not None for v in terms):
            # An import made before the exponent was kept has the same terms
            # without it: the exponent is told as the market's from its start.
            first = "terms" not in state or state["terms"] == terms[:3] != terms
            for tok in tokens:
                rows.append(event_row(tok, EXCHANGE, "rules" if first else "tick_size", start if first else self.now,
                                      tick_size=_NAN if tick is None else tick,
                                      min_size=_NAN if min_size is None else min_size, fee_rate=fee,
                                      fee_exponent=exponent))
            state["terms"] = terms
        if not state.get("resolved"):
            res = _resolution(rec, tokens)
            if res:
                at = seconds(rec.get("closedTime")) or seconds(rec.get("umaEndDate")) or \
                    seconds(rec.get("endDate")) or self.now
                for tok, payout, winner in res:
                    rows.append(event_row(tok, EXCHANGE, "resolution", at, payout=payout, outcome=winner))
                state["resolved"] = True
        if rows:
            self.sink.add("market_events", rows)
            self.progress.add(rows=len(rows))
        self.sink.step(key, state)

    # -- trades --------------------------------------------------------------------
    def life(self, rec: dict[str, Any]) -> tuple[float, float]:
        # A market may trade past its scheduled endDate until it closes: only closedTime ends its life.
        starts = [t for t in (seconds(rec.get("startDate")), seconds(rec.get("createdAt"))) if t is not None]
        return market_life(min(starts) if starts else None, seconds(rec.get("closedTime")), self.now)

    def trades(self, cond: str, tokens: list[str], life: tuple[float, float]) -> dict[str, Any]:
        key = f"{cond}|trades"
        state = self.sink.state(key)
        if state.get("phase") in (None, "done"):
            state.update(phase="listing", offset=0, since=state.get("newest"))
            self.sink.step(key, state)
        recent = seen_before(state)
        since = state.get("since")
        capped = False
        while True:
            offset = int(state.get("offset", 0))
            if offset > self.max_offset:
                capped = True
                break
            body = self.get(self.data, "/trades", {"market": cond, "takerOnly": "true", "limit": self.page,
                                                   "offset": offset})
            if not isinstance(body, list):
                raise HistoryError(f"polymarket: GET /trades of {cond}: the answer is not a list of trades")
            rows, times, older = self.trade_rows(cond, tokens, body, recent, since, life)
            if rows:
                add_rows(self.sink, self.progress, "trades", state, rows, times, edge=True)
            state["recent"] = recent.dump()
            state["offset"] = offset + len(body)
            if not body or older:
                # The end of the listing (an empty page: a page shorter than asked for is only a
                # server's own cap), or back at what the last pass took.
                break
            self.sink.step(key, state)
        state["phase"] = "done"
        if capped and state.get("since") is None:
            state["complete"] = False
            state["note"] = f"the data API stops at offset {self.max_offset:,}: reached back to " \
                            f"{iso(state.get('oldest'))}; {ARCHIVES}"
        elif "note" not in state:
            state["complete"] = True
            state["note"] = "the whole listing"
        self.sink.step(key, state)
        return reach_of(state)

    def trade_rows(self, cond: str, tokens: list[str], page: list[Any], recent: Recent, since: float | None,
                   life: tuple[float, float]) -> tuple[list[dict[str, Any]], list[float], bool]:
        rows, times, older = [], [], False
        for tr in page:
            if not isinstance(tr, dict):
                continue
            asset = str(tr.get("asset", ""))
            t = seconds(tr.get("timestamp"))
            price, size = number(tr.get("price")), number(tr.get("size"))
            side = tr.get("side")
            tid = ":".join(str(tr.get(k, "")) for k in ("transactionHash", "asset", "side", "price", "size",
                                                         "proxyWallet"))
            if since is not None and t is not None and t < since:
                older = True
                continue
            if tid in recent:
                continue
            if tr.get("conditionId") not in (None, cond) or asset not in tokens:
                self.skip(f"a trade of another market or token ({tr.get('conditionId')!r}, {asset[:16]!r})", cond, tr)
                continue
            if price is None or not 0.0 < price < 1.0 or size is None or size <= 0 or t is None or \
                    side not in ("BUY", "SELL"):
                self.skip(f"trade {tr.get('transactionHash')!r}: price, size, side or time missing or out of range",
                          cond, tr)
                continue
            if not life[0] <= t <= life[1]:
                self.skip(f"trade {tr.get('transactionHash')!r}: its time {t!r} is outside the market's life "
                          f"({iso(life[0])} to {iso(life[1])})", cond, tr, reason=OUTSIDE_LIFE)
                continue
            recent.add(tid)
            rows.append({"market_id": asset, "exchange": EXCHANGE, "trade_id": tid, "price": price, "size": size,
                         "aggressor": "buy" if side == "BUY" else "sell", "timestamp": t, "recorded_at": t})
            times.append(t)
        return rows, times, older

    def skip(self, what: str, market: str, row: Any, reason: str = "") -> None:
        self.result.skip(reason or "a row that cannot be trusted")
        _log.warning("polymarket history: %s: %s left out (%s)", market, what, str(row)[:200])

    # -- price history -------------------------------------------------------------
    def prices(self, token: str, rec: dict[str, Any]) -> dict[str, Any]:
        key = f"{token}|prices{self.fidelity}"
        state = self.sink.state(key)
        step = self.fidelity * 60
        start = seconds(rec.get("startDate")) or seconds(rec.get("createdAt"))
        closed = _end_of(rec) if rec.get("closed") else None
        end = int(min(closed, self.now) if closed is not None else self.now)
        if start is None:
            raise HistoryError(f"polymarket: market of token {token} has no startDate: its price history cannot "
                               "be asked for")
        lo = int(state["done_to"]) + 1 if state.get("done_to") is not None else int(start)
        while lo <= end:
            hi = min(end, lo + step * _POINTS - 1)
            try:
                body = self.get(self.clob, "/prices-history", {"market": token, "startTs": lo, "endTs": hi,
                                                               "fidelity": self.fidelity})
            except NotFound:
                _log.warning("polymarket history: no price history of token %s", token)
                break
            points = body.get("history") if isinstance(body, dict) else None
            if not isinstance(points, list):
                raise HistoryError(f"polymarket: price history of {token}: no history list in the answer")
            rows, times = [], []
            for p in points:
                t = number(p.get("t")) if isinstance(p, dict) else None
                price = number(p.get("p")) if isinstance(p, dict) else None
                if t is None or not lo <= t <= hi:
                    continue
                if price is None or not 0.0 <= price <= 1.0:
                    self.skip(f"price-history point at {iso(t)} out of range", token, p)
                    continue
                rows.append({"market_id": token, "exchange": EXCHANGE, "ts": t, "interval_s": float(step),
                             "price_open": price, "price_high": price, "price_low": price, "price_close": price,
                             **{f"{g}_{k}": _NAN for g in ("yes_bid", "yes_ask") for k in ("open", "high", "low",
                                                                                           "close")},
                             "volume": _NAN, "open_interest": _NAN})
                times.append(t)
            if rows:
                add_rows(self.sink, self.progress, "candles", state, rows, times)
            state["done_to"] = hi
            self.sink.step(key, state)
            lo = hi + 1
        state["complete"] = closed is not None
        self.sink.step(key, state)
        return reach_of(state)


def _end_of(rec: dict[str, Any]) -> float | None:
    """When a market's trading ended: its ``closedTime``, else its ``endDate``
    (or ``endDateIso``), else ``umaEndDate``; None when it names none. Fields
    of a market in the Gamma API's ``GET /markets`` reference
    (docs.polymarket.com, Gamma markets); a closed market need not carry the first."""
    for k in ("closedTime", "endDate", "endDateIso", "umaEndDate"):
        t = seconds(rec.get(k))
        if t is not None:
            return t
    return None


def _resolution(rec: dict[str, Any], tokens: list[str]) -> list[tuple[str, float, str]]:
    """Each token's payout of a closed market whose settled prices name one winner."""
    if rec.get("closed") is not True:
        return []
    prices = [number(p) for p in _list(rec.get("outcomePrices"))]
    names = [str(n) for n in _list(rec.get("outcomes"))]
    if len(prices) != len(tokens) or any(p not in (0.0, 1.0) for p in prices) or prices.count(1.0) != 1:
        return []
    winner = names[prices.index(1.0)] if len(names) == len(prices) else "?"
    return [(tok, float(p), winner) for tok, p in zip(tokens, prices)]  # type: ignore[arg-type]


def run(markets: list[str], sink: Sink, clients: dict[str, Client], result: HistoryResult, progress: Any, *,
        trades: bool, prices: bool, fidelity: int, max_offset: int = MAX_OFFSET, page: int = PAGE) -> None:
    imp = PolymarketImport(clients["gamma"], clients["data"], clients["clob"], sink, result, progress, fidelity,
                           time.time(), max_offset, page)
    for market in markets:
        imp.market(market, trades, prices)
        sink.flush()
        progress.market_done()
