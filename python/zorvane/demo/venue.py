"""A small Polymarket CLOB on 127.0.0.1 beside the demo stream, for a first
live run with nothing at stake: ``zorvane.run_live`` places, cancels and
hears fills of real signed orders, and no request leaves the machine.

    python -m zorvane.demo.venue      # serve the stream and the CLOB until Ctrl-C; prints the settings

It answers the CLOB's REST routes the live client uses as the venue documents
them (``POST /order``, ``DELETE /order``, ``DELETE /cancel-all``,
``GET /data/trades``, ``GET /data/order/{id}``, ``GET /data/orders``,
``GET /book``, ``/markets-by-token/{token}``, ``/clob-markets/{condition id}``, ``/tick-size``, ``/neg-risk``,
``POST /heartbeats``), checks
each authenticated request's L2 headers (API key, passphrase, the HMAC over
timestamp, method, path and body), and trades against the demo stream's
markets: an order that crosses the stream's book takes at its best price
(a post-only one is refused as the venue refuses it), and a resting order
fills, as a maker, when the stream prints a trade through its price. It
keeps no balance (every order is covered) and has no user channel: run with
``ZORVANE_POLYMARKET_USER_STREAM=0`` and fills are polled. It listens on
127.0.0.1 only. It does not check the orders' EIP-712 signatures.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import itertools
import json
import secrets
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import parse_qs, urlsplit

from .stream import MIN_ORDER_SIZE, TICK_SIZE, TOKENS, Stream, market_info

#: The demo account's API credentials (the secret is base64, as the venue issues it).
API_KEY, SECRET, PASSPHRASE = "demo-key", base64.b64encode(b"demo-secret-demo-secret").decode(), "demo-pass"
CONDITION = "0x" + "11" * 32


def _decimal(value: float) -> str:
    return f"{value:.6f}".rstrip("0").rstrip(".") or "0"



class _Handler(BaseHTTPRequestHandler):
    """One request to a venue (its subclass per venue sets ``venue``)."""

    venue: Any

    def log_message(self, *args: Any) -> None:  # quiet: the run prints what matters
        pass

    def do_GET(self) -> None:  # noqa: N802 - the standard library's name
        self.venue.serve(self, "GET")

    def do_POST(self) -> None:  # noqa: N802
        self.venue.serve(self, "POST")

    def do_DELETE(self) -> None:  # noqa: N802
        self.venue.serve(self, "DELETE")

class Venue:
    """The CLOB on its own thread, trading against ``stream``'s markets."""

    def __init__(self, stream: Stream, port: int = 0) -> None:
        self.stream = stream
        self.orders: dict[str, dict[str, Any]] = {}
        self.trades: list[dict[str, Any]] = []
        self.lock = threading.Lock()
        self.ids = itertools.count(1)
        self.heartbeat_id: str | None = None
        for market in stream.markets.values():
            market.listeners.append(self.on_print)
        # A handler class per venue: the server makes one instance per request.
        handler = type("Handler", (_Handler,), {"venue": self})
        self.server = ThreadingHTTPServer(("127.0.0.1", port), handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def endpoints(self) -> str:
        """ZORVANE_ENDPOINTS for a live run here: the stream for the books, this CLOB for the rest."""
        return (f"polymarket_ws={self.stream.url},polymarket_clob={self.url},polymarket_data={self.url},"
                f"polymarket_user={self.url}")

    def engine_settings(self) -> dict[str, Any]:
        """The Engine keywords of the demo account, with a throwaway signing key made now."""
        return {"exchange_type": "polymarket", "clob_url": self.url, "exchange_key": API_KEY,
                "exchange_secret": SECRET, "exchange_passphrase": PASSPHRASE,
                "private_key": secrets.token_hex(32)}

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()

    # ---- requests

    def serve(self, handler: BaseHTTPRequestHandler, method: str) -> None:
        url = urlsplit(handler.path)
        length = int(handler.headers.get("Content-Length") or 0)
        body = handler.rfile.read(length) if length else b""
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        try:
            status, answer = self.route(method, url.path, query, body, handler.headers)
        except (ValueError, KeyError, TypeError, AttributeError, ZeroDivisionError) as exc:  # a malformed body
            status, answer = 400, {"error": f"Invalid order payload: {exc}"}
        data = json.dumps(answer, separators=(",", ":")).encode()
        handler.send_response(status)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)

    def authorised(self, method: str, path: str, body: bytes, headers: Any) -> bool:
        stamp = headers.get("POLY_TIMESTAMP") or ""
        key = base64.urlsafe_b64decode(SECRET)
        mac = hmac.new(key, f"{stamp}{method}{path}{body.decode()}".encode(), hashlib.sha256).digest()
        return (headers.get("POLY_API_KEY") == API_KEY and headers.get("POLY_PASSPHRASE") == PASSPHRASE
                and hmac.compare_digest(headers.get("POLY_SIGNATURE") or "", base64.urlsafe_b64encode(mac).decode()))

    def route(self, method: str, path: str, query: dict[str, str], body: bytes, headers: Any) -> tuple[int, Any]:
        token = query.get("token_id", "")
        if method == "GET" and path == "/book":
            if token not in self.stream.markets:
                return 404, {"error": "No orderbook exists for the requested token id"}
            return 200, self.stream.markets[token].rest_book()
        if method == "GET" and path.startswith("/clob-markets/"):
            info = market_info(self.stream.markets, path[len("/clob-markets/"):])
            return (200, info) if info else (404, {"error": "market not found"})
        if method == "GET" and path.startswith("/markets-by-token/"):
            # The live client learns a market's fee curve through its condition id, as the venue gives it.
            market = self.stream.markets.get(path[len("/markets-by-token/"):])
            if market is None:
                return 404, {"error": "market not found"}
            return 200, {"condition_id": market.condition_id, "primary_token_id": market.token,
                         "secondary_token_id": ""}
        if method == "GET" and path == "/tick-size":
            return 200, {"minimum_tick_size": float(TICK_SIZE)}
        if method == "GET" and path == "/neg-risk":
            return 200, {"neg_risk": False}
        if method == "GET" and path == "/positions":
            return 200, []
        if not self.authorised(method, path, body, headers):
            return 401, {"error": "Unauthorized/Invalid api key"}
        with self.lock:
            if method == "POST" and path == "/order":
                return self.place(json.loads(body))
            if method == "DELETE" and path == "/order":
                return 200, self.cancel([json.loads(body)["orderID"]])
            if method == "DELETE" and path == "/cancel-all":
                return 200, self.cancel([i for i, o in self.orders.items() if o["open"]])
            if method == "GET" and path == "/data/trades":
                after = float(query.get("after", "0") or 0)
                return 200, {"data": [t for t in self.trades if float(t["match_time"]) > after],
                             "next_cursor": "LTE="}
            if method == "GET" and path.startswith("/data/order/"):
                o = self.orders.get(path[len("/data/order/"):])
                return (200, self.shown(o)) if o else (404, {"error": "order not found"})
            if method == "GET" and path == "/data/orders":
                rows = [self.shown(o) for o in self.orders.values() if o["open"]]
                return 200, {"limit": 500, "count": len(rows), "next_cursor": "LTE=", "data": rows}
            if method == "POST" and path == "/heartbeats":
                self.heartbeat_id = f"hb-{next(self.ids)}"
                return 200, {"heartbeat_id": self.heartbeat_id}
            if method == "GET" and path == "/balance-allowance":
                return 200, {"balance": "1000000000", "allowances": {}}
        return 404, {"error": f"no route {method} {path}"}

    # ---- orders and trades

    def place(self, request: dict[str, Any]) -> tuple[int, Any]:
        order = request["order"]
        buy = order["side"] == "BUY"
        maker, taker = int(order["makerAmount"]) / 1e6, int(order["takerAmount"]) / 1e6
        size = taker if buy else maker
        limit = round((maker / taker) if buy else (taker / maker), 6)
        token = order["tokenId"]
        market = self.stream.markets.get(token)
        if market is None:
            return 400, {"error": "the orderbook does not exist"}
        if size < float(MIN_ORDER_SIZE):
            return 400, {"error": f"order size {size:g} is below the market's minimum size of {MIN_ORDER_SIZE}"}
        best = market.best("SELL" if buy else "BUY")
        crosses = best is not None and (limit >= best if buy else limit <= best)
        if crosses and request.get("postOnly"):
            return 400, {"error": "invalid post-only order: order crosses book"}
        oid = "0x" + secrets.token_hex(32)
        self.orders[oid] = {"id": oid, "token": token, "side": order["side"], "size": size, "price": limit,
                            "filled": 0.0, "open": True, "order_type": request.get("orderType", "GTC"),
                            "created_at": int(time.time())}
        if crosses and best is not None:  # takes at the best price, as much as the level holds
            level = market.book["SELL" if buy else "BUY"].get(best, 0.0)
            self.trade(self.orders[oid], min(size, level), best, taker=True)
        return 200, {"success": True, "orderID": oid, "status": "matched" if not self.orders[oid]["open"] else "live",
                     "errorMsg": ""}

    def cancel(self, ids: list[str]) -> dict[str, Any]:
        done, not_done = [], {}
        for oid in ids:
            o = self.orders.get(oid)
            if o and o["open"]:
                o["open"] = False
                done.append(oid)
            else:
                not_done[oid] = "order can't be found - already canceled or matched"
        return {"canceled": done, "not_canceled": not_done}

    def on_print(self, token: str, taker: str, price: float, size: float) -> None:
        """A print on the stream: our resting orders on the other side at or through its price fill, as makers."""
        with self.lock:
            for o in self.orders.values():
                if size <= 0:
                    break
                if not o["open"] or o["token"] != token or o["side"] == taker:
                    continue
                if (o["side"] == "BUY" and price <= o["price"]) or (o["side"] == "SELL" and price >= o["price"]):
                    shares = min(size, o["size"] - o["filled"])
                    self.trade(o, shares, o["price"], taker=False)
                    size -= shares

    def trade(self, o: dict[str, Any], shares: float, price: float, taker: bool) -> None:
        if shares <= 0:
            return
        o["filled"] += shares
        o["open"] = o["filled"] < o["size"] - 1e-9
        tid = f"trade-{next(self.ids)}"
        mine = {"order_id": o["id"], "matched_amount": _decimal(shares), "price": _decimal(price),
                "asset_id": o["token"], "outcome": "Yes", "side": o["side"], "fee_rate_bps": "0"}
        other = "SELL" if o["side"] == "BUY" else "BUY"
        if taker:
            trade = {"id": tid, "taker_order_id": o["id"], "market": CONDITION, "asset_id": o["token"],
                     "side": o["side"], "size": _decimal(shares), "fee_rate_bps": "0", "price": _decimal(price),
                     "status": "MATCHED", "match_time": str(int(time.time())), "outcome": "Yes",
                     "owner": API_KEY, "trader_side": "TAKER",
                     "maker_orders": [{**mine, "order_id": f"0xbook{tid}", "side": other}]}
        else:
            trade = {"id": tid, "taker_order_id": "0xtaker", "market": CONDITION, "asset_id": o["token"],
                     "side": other, "size": _decimal(shares), "fee_rate_bps": "0", "price": _decimal(price),
                     "status": "MATCHED", "match_time": str(int(time.time())), "outcome": "Yes",
                     "owner": API_KEY, "trader_side": "MAKER", "maker_orders": [mine]}
        self.trades.append(trade)

    def shown(self, o: dict[str, Any]) -> dict[str, Any]:
        status = "LIVE" if o["open"] else ("MATCHED" if o["filled"] >= o["size"] - 1e-9 else "CANCELED")
        return {"id": o["id"], "status": status, "owner": API_KEY, "maker_address": "0x" + "00" * 20,
                "market": CONDITION, "asset_id": o["token"], "side": o["side"], "original_size": _decimal(o["size"]),
                "size_matched": _decimal(o["filled"]), "price": _decimal(o["price"]), "outcome": "Yes",
                "expiration": "0", "order_type": o["order_type"], "associate_trades": [],
                "created_at": o["created_at"]}


def main() -> None:
    stream = Stream()
    venue = Venue(stream)
    print(f"serving {len(TOKENS)} markets and a CLOB on 127.0.0.1; Ctrl-C stops")
    print(f"ZORVANE_ENDPOINTS={venue.endpoints()}")
    print("ZORVANE_POLYMARKET_USER_STREAM=0")
    print("markets: " + ", ".join(TOKENS))
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        venue.stop()
        stream.stop()


if __name__ == "__main__":
    main()
