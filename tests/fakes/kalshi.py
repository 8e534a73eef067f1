"""A loopback fake of Kalshi's trade API (the parts the client uses).

Each request is judged as the venue judges it: the KALSHI-ACCESS-* headers,
the RSA-PSS signature (SHA-256, MGF1-SHA-256, salt of 32 bytes) over
timestamp + method + the path under /trade-api/v2 without its query, one
Content-Type, and the order body's members in order with their JSON types.
A request that fails any check is refused with 401 or 400, like the venue.

Markets (GET /markets/{ticker}) carry their price grid the venue's way
(price_level_structure and price_ranges, "linear_cent" unless a test sets
another) and fractional_trading_enabled (false unless a test sets it). An
order is refused with 400 when its price is not strictly between 0 and 1 or
off its market's grid, or its count is not above 0, has more than two
decimals, or is not whole on a market without fractional trading. A
client_order_id the account already used is refused with 409. Orders are
listed by GET /portfolio/orders (status, ticker and min_ts filters, cursor
pages, newest first); a partly filled order stays resting with what is left.

Test-side helpers go through ``Mount.call``: ``fill``, ``add_fills``,
``set_positions``, ``set_market``, ``place_direct`` (an order the account
holds that the client never placed) and ``after_apply`` (a reply, such as a
dropped connection or a 5xx, that the next order creation gets *after* the
venue created the order).
"""
import base64
import datetime
import json
import re
import time
from decimal import Decimal

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from fakes.kit import FakeApp, reply

ROOT = "/trade-api/v2"
V2_KEYS = ["ticker", "client_order_id", "side", "count", "price", "time_in_force", "self_trade_prevention_type"]
TIFS = {"fill_or_kill", "good_till_canceled", "immediate_or_cancel"}
STRUCTURES = {
    "linear_cent": [("0.0000", "1.0000", "0.0100")],
    "deci_cent": [("0.0000", "1.0000", "0.0010")],
    "tapered_deci_cent": [("0.0000", "0.1000", "0.0010"), ("0.1000", "0.9000", "0.0100"),
                          ("0.9000", "1.0000", "0.0010")],
}


def on_grid(price, ranges):
    p = Decimal(price)
    return 0 < p < 1 and any(Decimal(a) <= p <= Decimal(b) and (p - Decimal(a)) % Decimal(step) == 0 for a, b, step in ranges)


def iso(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


class FakeKalshi(FakeApp):
    def reset(self, key_id="key-id", public_pem="", legacy_only=False, page_size=100, structure="linear_cent", **_):
        self.key_id = key_id
        self.public = serialization.load_pem_public_key(public_pem.encode()) if public_pem else None
        self.legacy_only = legacy_only
        self.page_size = page_size
        self.orders = {}  # order_id -> dict
        self.fills = []  # newest first
        self.positions = []
        self.seq = 0
        self.structure = structure
        self.markets = {}  # ticker -> price ranges
        self.fractional = set()  # tickers with fractional trading enabled
        self.after = []
        self.routes = {
            ("POST", "/portfolio/events/orders"): self.create_v2,
            ("POST", "/portfolio/orders"): self.create_legacy,
            ("GET", "/portfolio/fills"): self.list_fills,
            ("GET", "/portfolio/positions"): self.list_positions,
            ("GET", "/portfolio/orders"): self.list_orders,
        }

    # --- judging ------------------------------------------------------------------------------
    def judge(self, req):
        v = req.verdict
        key, ts, sig = (req.header(h) for h in ("KALSHI-ACCESS-KEY", "KALSHI-ACCESS-TIMESTAMP",
                                                 "KALSHI-ACCESS-SIGNATURE"))
        v["content_types"] = sum(1 for k, _ in req.headers if k.lower() == "content-type")
        v["key_ok"] = key == self.key_id
        v["ts_ok"] = bool(ts and re.fullmatch(r"\d{13}", ts))
        v["sig_len"] = len(sig or "")
        v["signed_path"] = ROOT + req.path
        ok = False
        if self.public is not None and ts and sig:
            try:
                self.public.verify(base64.b64decode(sig, validate=True), (ts + req.method + ROOT + req.path).encode(),
                                   padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())
                ok = True
            except (InvalidSignature, ValueError):
                ok = False
        v["sig_ok"] = ok
        if req.method == "POST":
            try:
                body = json.loads(req.body)
                v["keys"] = list(body)
                v["body"] = body
            except ValueError:
                v["keys"] = None
        return v

    def refused(self, req):
        v = self.judge(req)
        if not (v["key_ok"] and v["ts_ok"] and v["sig_ok"]):
            return reply(401, {"error": {"code": "authentication_error", "message": "bad signature"}})
        if req.method == "POST" and v["content_types"] != 1:
            return reply(400, {"error": {"code": "bad_request", "message": "duplicate Content-Type"}})
        return None

    def handle(self, req):
        bad = self.refused(req)
        if bad:
            return bad
        if req.method == "DELETE" and req.path.startswith("/portfolio/orders/"):
            return self.cancel(req, req.path[len("/portfolio/orders/"):])
        if req.method == "GET" and req.path.startswith("/markets/"):
            return self.market(req.path[len("/markets/"):])
        return super().handle(req)

    # --- markets ------------------------------------------------------------------------------
    def ranges(self, ticker):
        return self.markets.get(ticker) or STRUCTURES[self.structure]

    def market(self, ticker):
        ranges = self.ranges(ticker)
        structure = next((k for k, v in STRUCTURES.items() if v == ranges), "custom")
        return reply(200, {"market": {"ticker": ticker, "status": "active", "tick_size": 1,
                                      "price_level_structure": structure,
                                      "price_ranges": [{"start": a, "end": b, "step": c} for a, b, c in ranges],
                                      "fractional_trading_enabled": ticker in self.fractional}})

    # --- orders -------------------------------------------------------------------------------
    def _new_order(self, ticker, count, side="yes", action="buy", price="0.5000", client_order_id=""):
        self.seq += 1
        oid = f"ord-{self.seq}"
        self.orders[oid] = {"ticker": ticker, "count": count, "open": True, "side": side, "action": action,
                            "price": price, "client_order_id": client_order_id, "filled": 0.0,
                            "created": time.time(), "status": "resting"}
        return oid

    def rejects(self, ticker, price, count, client_order_id):
        """The venue's own checks of a new order; a refusal reply or None."""
        if client_order_id and any(o["client_order_id"] == client_order_id for o in self.orders.values()):
            return reply(409, {"error": {"code": "order_already_exists", "message": "duplicate client_order_id"}})
        if price is not None and not on_grid(price, self.ranges(ticker)):
            return reply(400, {"error": {"code": "invalid_price", "message": "price is not a valid price level"}})
        n = Decimal(count)
        if n <= 0 or n.as_tuple().exponent < -2 or (n != n.to_integral_value() and ticker not in self.fractional):
            return reply(400, {"error": {"code": "invalid_count", "message": "count is not a valid contract count"}})
        return None

    def applied(self, out):
        return self.after.pop(0) if self.after else out

    def create_v2(self, req):
        if self.legacy_only:
            return reply(404, {"error": {"code": "not_found", "message": "not found"}})
        body = req.verdict["body"]
        if req.verdict["keys"] != V2_KEYS or not all(isinstance(body[k], str) for k in V2_KEYS):
            return reply(400, {"error": {"code": "invalid_parameters"}})
        if body["side"] not in ("bid", "ask") or body["time_in_force"] not in TIFS or \
                not re.fullmatch(r"\d+(\.\d{1,2})?", body["count"]) or not re.fullmatch(r"0\.\d{4}", body["price"]):
            return reply(400, {"error": {"code": "invalid_parameters"}})
        bad = self.rejects(body["ticker"], body["price"], body["count"], body["client_order_id"])
        if bad:
            return bad
        oid = self._new_order(body["ticker"], float(body["count"]), "yes", "buy" if body["side"] == "bid" else "sell",
                              body["price"], body["client_order_id"])
        self.orders[oid].update(v2=body)
        return self.applied(reply(201, {"order_id": oid, "client_order_id": body["client_order_id"],
                                        "fill_count": "0.00", "remaining_count": body["count"]}))

    def create_legacy(self, req):
        body = req.verdict["body"]
        keys = req.verdict["keys"]
        # a whole count as an integer, or any count as its fixed-point text
        if keys is None or keys[:5] not in (["ticker", "action", "side", c, "time_in_force"]
                                            for c in ("count", "count_fp")) or \
                not (isinstance(body.get("count"), int) and not isinstance(body.get("count"), bool)
                     or isinstance(body.get("count_fp"), str) and re.fullmatch(r"\d+(\.\d{1,2})?", body["count_fp"])):
            return reply(400, {"error": {"code": "invalid_parameters"}})
        count = str(body["count"]) if "count" in body else body["count_fp"]
        side = body["side"]
        price = body.get(f"{side}_price_dollars")
        if price is not None and side == "no":
            yes_price = str(Decimal(1) - Decimal(price))
        else:
            yes_price = price
        bad = self.rejects(body["ticker"], yes_price, count, body.get("client_order_id", ""))
        if bad:
            return bad
        oid = self._new_order(body["ticker"], float(count), side, body["action"], price or "0.5000",
                              body.get("client_order_id", ""))
        self.orders[oid].update(legacy=body)
        return self.applied(reply(201, {"order": {"order_id": oid, "status": "resting", "ticker": body["ticker"]}}))

    def cancel(self, req, oid):
        refused = self.refused_reply([oid])
        if refused:
            return refused
        o = self.orders.get(oid)
        if o and o["open"] and self.refusal(oid) == "named":
            # The reply's order says what became of it: still resting.
            return reply(200, {"order": {"order_id": oid, "status": "resting"}, "reduced_by": 0})
        if not o or not o["open"]:
            return reply(404, {"error": {"code": "not_found", "message": "order not found"}})
        o["open"] = False
        o["status"] = "canceled"
        return reply(200, {"order": {"order_id": oid, "status": "canceled"}, "reduced_by": 1})

    def order_entry(self, oid):
        o = self.orders[oid]
        left = max(o["count"] - o["filled"], 0) if o["open"] else 0
        price = Decimal(o["price"])
        yes, no = (price, 1 - price) if o["side"] == "yes" else (1 - price, price)
        return {"order_id": oid, "client_order_id": o["client_order_id"], "ticker": o["ticker"], "side": o["side"],
                "action": o["action"], "type": "limit", "status": o["status"],
                "yes_price_dollars": f"{yes:.4f}", "no_price_dollars": f"{no:.4f}",
                "initial_count_fp": f"{o['count']:.2f}", "fill_count_fp": f"{o['filled']:.2f}",
                "remaining_count_fp": f"{left:.2f}", "created_time": iso(o["created"])}

    def list_orders(self, req):
        p = req.params()
        req.verdict["params"] = p
        rows = [oid for oid, o in sorted(self.orders.items(), key=lambda kv: -kv[1]["created"])
                if (not p.get("status") or o["status"] == p["status"])
                and (not p.get("ticker") or o["ticker"] == p["ticker"])
                and (not p.get("min_ts") or o["created"] >= int(p["min_ts"]))]
        start = int(p.get("cursor") or 0)
        page = rows[start:start + self.page_size]
        nxt = start + len(page)
        return reply(200, {"orders": [self.order_entry(oid) for oid in page],
                           "cursor": str(nxt) if nxt < len(rows) else ""})

    # --- fills and positions --------------------------------------------------------------------
    def list_fills(self, req):
        p = req.params()
        start = int(p.get("cursor") or 0)
        page = self.fills[start:start + self.page_size]
        nxt = start + len(page)
        return reply(200, {"fills": page, "cursor": str(nxt) if nxt < len(self.fills) else ""})

    def list_positions(self, req):
        return reply(200, {"market_positions": self.positions, "event_positions": []})

    # --- control (test side) -------------------------------------------------------------------
    def fill(self, oid, count, price=0.55, fill_id=None, side="yes", action="buy", at=None):
        o = self.orders[oid]
        self.seq += 1
        o["filled"] += count
        if o["filled"] >= o["count"]:
            o["open"] = False
            o["status"] = "executed"
        f = {"order_id": oid, "ticker": o["ticker"], "side": side, "action": action,
             "count_fp": f"{count:.2f}", "yes_price_dollars": f"{price:.4f}", "no_price_dollars": f"{1 - price:.4f}",
             "fee_cost": "0.0100", "is_taker": True, "created_time": iso(time.time() if at is None else at)}
        if fill_id is not False:
            f["fill_id"] = fill_id or f"fill-{self.seq}"
        self.fills.insert(0, f)
        return f.get("fill_id")

    def add_fills(self, fills):
        self.fills[:0] = fills

    def set_positions(self, positions):
        self.positions = positions

    def set_market(self, ticker, structure=None, ranges=None, fractional=False):
        self.markets[ticker] = STRUCTURES[structure] if structure else [tuple(r) for r in ranges]
        (self.fractional.add if fractional else self.fractional.discard)(ticker)

    def place_direct(self, ticker, side="yes", action="buy", price="0.4000", count=5):
        return self._new_order(ticker, count, side, action, price)

    def after_apply(self, scripted):
        self.after.append(scripted)

    def order_state(self, oid):
        return self.orders.get(oid)
