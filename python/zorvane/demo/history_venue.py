"""A small loopback stand-in for Kalshi's and Polymarket's public history
endpoints, so a history import can be tried (and tested) without a network:

    $ python -m zorvane.demo.history_venue            # prints the line to export, serves until Ctrl-C
    ZORVANE_ENDPOINTS=kalshi_data=http://127.0.0.1:PORT,polymarket_gamma=...
    $ export ZORVANE_ENDPOINTS=...                     # the line it printed
    $ zorvane history kalshi KXDEMO-25JAN01-B50 --out hist-data

It serves one deterministic market on each venue, opened, traded for six
hours and settled, in the shapes the venues' API references publish:

* Kalshi (``/trade-api/v2``): ``/markets/{ticker}``, ``/historical/markets/{ticker}``
  (the market has settled before the cutoff, so it is only there),
  ``/events/{event}``, ``/series/{series}`` (the fee schedule),
  ``/historical/cutoff``, ``/markets/trades`` and ``/historical/trades``
  (cursor pages, newest first; trades older than the cutoff only in the
  historical listing, in its fixed-point shape without the taker side) and
  the candlesticks of both tiers (1 minute, 1 hour, 1 day).
* Polymarket: Gamma's ``/gamma/markets``, the data API's ``/data/trades``
  (taker rows, or makers' too with ``takerOnly=false``; ``limit`` and
  ``offset`` capped as published) and the CLOB's ``/clob/prices-history``.

From Python: ``with HistoryVenue() as venue: os.environ["ZORVANE_ENDPOINTS"] = venue.endpoints``.
Nothing listens beyond 127.0.0.1.
"""

from __future__ import annotations

import argparse
import base64
import datetime as _dt
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import parse_qs, unquote, urlsplit

__all__ = ["HistoryVenue", "TakeAndHold", "KALSHI_TICKER", "POLYMARKET_CONDITION", "POLYMARKET_TOKENS", "OPEN", "SETTLED"]

#: The markets served.
KALSHI_TICKER = "KXDEMO-25JAN01-B50"
KALSHI_EVENT = "KXDEMO-25JAN01"
KALSHI_SERIES = "KXDEMO"
POLYMARKET_CONDITION = "0x" + "d3" * 32
POLYMARKET_TOKENS = ("7" * 40, "8" * 40)  # YES, NO
#: When both markets open, close and settle (unix seconds, 2025-01-01 00:00, 06:00, 07:00 UTC).
OPEN = 1_735_689_600
CLOSE = OPEN + 6 * 3600
SETTLED = OPEN + 7 * 3600
#: Kalshi's cutoff: trades before it are in the historical listing only.
_TRADES_CUT = OPEN + 3 * 3600
_TRADES = 120  # one every three minutes over the six hours
_KALSHI = "/trade-api/v2"


def _iso(t: float) -> str:
    return _dt.datetime.fromtimestamp(t, _dt.timezone.utc).isoformat().replace("+00:00", "Z")


def _cents(i: int) -> int:
    """The i-th trade's YES price in cents: a slow walk between 38 and 62 that ends high (the market settles YES)."""
    walk = [40, 41, 42, 41, 40, 39, 40, 42, 44, 43, 45, 47, 46, 48, 50, 49, 51, 53, 55, 54, 56, 58, 60, 59]
    return walk[i % len(walk)] + (i // len(walk)) // 2


def _kalshi_trades() -> list[dict[str, Any]]:
    out = []
    for i in range(_TRADES):
        t = OPEN + 180 * i + 60
        cents, count = _cents(i), 1 + (i * 7) % 5
        out.append({"trade_id": f"demo-{i:04d}", "ticker": KALSHI_TICKER, "t": t, "cents": cents, "count": count,
                    "taker_side": "yes" if i % 3 else "no"})
    return out


def _kalshi_trade_row(tr: dict[str, Any], historical: bool) -> dict[str, Any]:
    cents, count = tr["cents"], tr["count"]
    row: dict[str, Any] = {"trade_id": tr["trade_id"], "ticker": tr["ticker"], "count_fp": f"{count}.00",
                           "yes_price_dollars": f"{cents / 100:.4f}", "no_price_dollars": f"{(100 - cents) / 100:.4f}",
                           "created_time": _iso(tr["t"])}
    if historical:  # the historical listing's shape: fixed-point only, no taker side
        row["is_block_trade"] = False
        return row
    # the taker's direction as the venue tells it now (taker_outcome_side, taker_book_side: bid is yes)
    row.update(count=count, yes_price=cents, no_price=100 - cents, taker_outcome_side=tr["taker_side"],
               taker_book_side="bid" if tr["taker_side"] == "yes" else "ask")
    return row


def _bars(trades: list[dict[str, Any]], minutes: int) -> list[dict[str, Any]]:
    """Bars of ``minutes`` over the market's life in the historical tier's shape (dollar texts): the traded
    price's OHLC, the best bid a cent under the last print and the ask a cent over it."""
    step = minutes * 60
    out = []
    last = trades[0]["cents"]
    end = OPEN + step
    i = 0
    while end - step < CLOSE:
        prints = []
        while i < len(trades) and trades[i]["t"] <= end:
            prints.append(trades[i])
            i += 1
        cents = [p["cents"] for p in prints] or [last]
        price = {"open": cents[0], "high": max(cents), "low": min(cents), "close": cents[-1]}
        last = cents[-1]

        def money(d: dict[str, int], shift: int) -> dict[str, str]:
            return {k: f"{(v + shift) / 100:.4f}" for k, v in d.items()}

        bar: dict[str, Any] = {"end_period_ts": end, "yes_bid": money(price, -1), "yes_ask": money(price, 1),
                               "price": {**money(price, 0), "mean": f"{sum(cents) / len(cents) / 100:.4f}",
                                         "previous": f"{cents[0] / 100:.4f}"},
                               "volume": f"{sum(p['count'] for p in prints)}.00",
                               "open_interest": f"{10 + i}.00"}
        if not prints:
            bar["price"] = {k: None for k in ("open", "high", "low", "close", "mean", "previous")}
        out.append(bar)
        end += step
    return out


class _World:
    """The two markets' data, made once."""

    def __init__(self) -> None:
        self.k_trades = _kalshi_trades()
        self.k_record = {
            "ticker": KALSHI_TICKER, "event_ticker": KALSHI_EVENT, "market_type": "binary", "status": "finalized",
            "result": "yes", "title": "Demo: will the demo market settle YES?", "open_time": _iso(OPEN),
            "close_time": _iso(CLOSE), "settlement_ts": _iso(SETTLED), "settlement_value_dollars": "1.0000",
            "price_ranges": [{"start": "0.0000", "end": "1.0000", "step": "0.0100"}],
            "price_level_structure": "linear_cent", "fractional_trading_enabled": False, "tick_size": 1}
        self.k_event = {"event_ticker": KALSHI_EVENT, "series_ticker": KALSHI_SERIES, "title": "Demo event"}
        self.k_series = {"ticker": KALSHI_SERIES, "title": "Demo series", "fee_type": "quadratic",
                         "fee_multiplier": 1}
        self.k_cutoff = {"market_settled_ts": _iso(SETTLED + 3600), "trades_created_ts": _iso(_TRADES_CUT),
                         "orders_updated_ts": _iso(_TRADES_CUT)}
        self.k_bars = {m: _bars(self.k_trades, m) for m in (1, 60, 1440)}
        yes, no = POLYMARKET_TOKENS
        self.p_market = {
            "conditionId": POLYMARKET_CONDITION, "question": "Demo: will the demo market resolve Yes?",
            "slug": "demo-market", "clobTokenIds": json.dumps([yes, no]), "outcomes": '["Yes", "No"]',
            "outcomePrices": '["1", "0"]', "closed": True, "active": False, "startDate": _iso(OPEN),
            "endDate": _iso(CLOSE), "closedTime": _dt.datetime.fromtimestamp(SETTLED, _dt.timezone.utc)
            .strftime("%Y-%m-%d %H:%M:%S+00"), "orderPriceMinTickSize": 0.01, "orderMinSize": 5,
            "feesEnabled": False}
        rows = []
        for i in range(_TRADES):
            tr = self.k_trades[i]
            side = "BUY" if tr["taker_side"] == "yes" else "SELL"
            common = {"asset": yes, "conditionId": POLYMARKET_CONDITION, "size": float(5 * tr["count"]),
                      "price": tr["cents"] / 100, "timestamp": tr["t"], "transactionHash": f"0x{i + 1:064x}",
                      "outcome": "Yes", "outcomeIndex": 0, "title": self.p_market["question"]}
            rows.append({**common, "side": side, "proxyWallet": "0x" + "1" * 40, "_taker": True})
            rows.append({**common, "side": "SELL" if side == "BUY" else "BUY", "proxyWallet": "0x" + "2" * 40,
                         "_taker": False})
        self.p_trades = sorted(rows, key=lambda r: r["timestamp"], reverse=True)
        self.p_prices = {yes: [{"t": tr["t"], "p": tr["cents"] / 100} for tr in self.k_trades],
                         no: [{"t": tr["t"], "p": round(1 - tr["cents"] / 100, 4)} for tr in self.k_trades]}


class _Handler(BaseHTTPRequestHandler):
    """One request to a history venue (its subclass per venue sets ``venue``)."""

    venue: Any

    def do_GET(self) -> None:  # noqa: N802 - the standard library's name
        url = urlsplit(self.path)
        params = {k: v[-1] for k, v in parse_qs(url.query).items()}
        with self.venue._mu:
            self.venue.requests.append((time.monotonic(), url.path))
            del self.venue.requests[:-100_000]
        status, body = self.venue._answer(unquote(url.path), params)
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args: Any) -> None:
        pass


class HistoryVenue:
    """The stand-in, served from a thread on 127.0.0.1 (``port`` 0: any free
    port). ``endpoints``: the ZORVANE_ENDPOINTS value that points the history
    importers at it. ``requests``: (monotonic time, path) of the requests
    served, the latest 100,000. A context manager: stopped on exit."""

    def __init__(self, port: int = 0, page: int = 25) -> None:
        if isinstance(port, bool) or not isinstance(port, int) or not 0 <= port <= 65535:
            raise ValueError(f"port must be a whole number from 0 to 65535, not {port!r}")
        if isinstance(page, bool) or not isinstance(page, int) or page < 1:
            raise ValueError(f"page must be a whole number of rows from 1, not {page!r}")
        self.page = page
        self.requests: list[tuple[float, str]] = []
        self._mu = threading.Lock()
        self._world = _World()
        handler = type("Handler", (_Handler,), {"venue": self})
        self._server = ThreadingHTTPServer(("127.0.0.1", port), handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, name="history-venue", daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    @property
    def endpoints(self) -> str:
        u = self.url
        return f"kalshi_data={u},polymarket_gamma={u}/gamma,polymarket_data={u}/data,polymarket_clob={u}/clob"

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self) -> "HistoryVenue":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- answers ----------------------------------------------------------------------
    def _answer(self, path: str, p: dict[str, str]) -> tuple[int, Any]:
        w = self._world
        try:
            if path.startswith(_KALSHI + "/"):
                return self._kalshi(path[len(_KALSHI):], p)
            if path == "/gamma/markets":
                conds = p.get("condition_ids", "").split(",")
                toks = [t for t in p.get("clob_token_ids", "").split(",") if t]
                m = w.p_market
                hit = m["conditionId"] in conds or any(t in POLYMARKET_TOKENS for t in toks)
                return 200, [m] if hit else []
            if path == "/data/trades":
                limit, offset = int(p.get("limit", 100)), int(p.get("offset", 0))
                if not 0 <= limit <= 500 or not 0 <= offset <= 10_000:
                    return 400, {"error": "limit or offset out of range"}
                rows = w.p_trades if p.get("market") == POLYMARKET_CONDITION else []
                if p.get("takerOnly", "true") == "true":
                    rows = [r for r in rows if r["_taker"]]
                return 200, [{k: v for k, v in r.items() if k != "_taker"} for r in rows[offset:offset + limit]]
            if path == "/clob/prices-history":
                lo, hi = float(p.get("startTs", 0)), float(p.get("endTs", 1e12))
                pts = w.p_prices.get(p.get("market", ""), [])
                return 200, {"history": [pt for pt in pts if lo <= pt["t"] <= hi]}
        except (ValueError, KeyError) as exc:
            return 400, {"error": f"bad request: {exc}"}
        return 404, {"error": f"no route {path}"}

    def _kalshi(self, path: str, p: dict[str, str]) -> tuple[int, Any]:
        w = self._world
        parts = path.strip("/").split("/")
        missing = (404, {"error": {"code": "not_found", "message": "not found"}})
        if path == "/historical/cutoff":
            return 200, w.k_cutoff
        if path in ("/markets/trades", "/historical/trades"):
            historical = path.startswith("/historical")
            cut = _TRADES_CUT
            rows = [t for t in w.k_trades if (t["t"] < cut) == historical]
            return 200, self._page(rows, p, historical)
        if parts == ["historical", "markets", KALSHI_TICKER]:
            return 200, {"market": w.k_record}
        if parts == ["events", KALSHI_EVENT]:
            return 200, {"event": w.k_event}
        if parts == ["series", KALSHI_SERIES]:
            return 200, {"series": w.k_series}
        if parts == ["historical", "markets", KALSHI_TICKER, "candlesticks"]:
            lo, hi, iv = int(p["start_ts"]), int(p["end_ts"]), int(p["period_interval"])
            if iv not in w.k_bars:
                return 400, {"error": {"code": "invalid_parameters", "message": "period_interval"}}
            return 200, {"ticker": KALSHI_TICKER,
                         "candlesticks": [b for b in w.k_bars[iv] if lo <= b["end_period_ts"] <= hi]}
        return missing  # a settled market is in the historical tier only

    def _page(self, rows: list[dict[str, Any]], p: dict[str, str], historical: bool) -> dict[str, Any]:
        ticker = p.get("ticker")
        lo, hi = p.get("min_ts"), p.get("max_ts")
        picked = [t for t in rows if (not ticker or t["ticker"] == ticker)
                  and (lo is None or t["t"] >= float(lo)) and (hi is None or t["t"] <= float(hi))]
        picked.sort(key=lambda t: (t["t"], t["trade_id"]), reverse=True)
        start = int(base64.b64decode(p["cursor"]).decode()) if p.get("cursor") else 0
        limit = min(int(p.get("limit", 100)), self.page)
        nxt = start + limit
        cursor = base64.b64encode(str(nxt).encode()).decode() if nxt < len(picked) else ""
        return {"trades": [_kalshi_trade_row(t, historical) for t in picked[start:nxt]], "cursor": cursor}


def _strategy_base() -> Any:
    from .. import Strategy

    return Strategy


class TakeAndHold(_strategy_base()):  # type: ignore[misc]
    """A strategy to try a backtest of the demo's history with: on the first
    book ``after`` seconds or more past the markets' open, buys ``size`` YES
    at the best ask (a taker) and holds it to the settlement."""

    def __init__(self, size: float = 2.0, after: float = 3600.0) -> None:
        self.size, self.after, self.done = float(size), float(after), False

    def on_book(self, market_id: str, book: Any) -> None:
        from .. import OrderRequest, OrderSide, Side

        ask = book.best_ask()
        if self.done or book.timestamp < OPEN + self.after or ask is None:
            return
        self.done = True
        self.engine.submit_order(OrderRequest(market_id, Side.Yes, OrderSide.Buy, self.size, ask[0], post_only=False))


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="python -m zorvane.demo.history_venue",
                                 description="Serve a small demo of Kalshi's and Polymarket's public history "
                                             "endpoints on 127.0.0.1 until Ctrl-C.")
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any free one)")
    args = ap.parse_args(argv)
    try:
        venue = HistoryVenue(args.port)
    except (OSError, ValueError) as exc:
        print(f"history_venue: {exc}", file=sys.stderr)
        return 2
    print(f"ZORVANE_ENDPOINTS={venue.endpoints}", flush=True)
    print(f"serving Kalshi market {KALSHI_TICKER} and Polymarket market {POLYMARKET_CONDITION} on {venue.url} "
          "(Ctrl-C stops)", file=sys.stderr, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        venue.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
