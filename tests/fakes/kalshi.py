"""A loopback fake of Kalshi's trade API (the parts the client uses).

Each request is judged as the venue judges it: the KALSHI-ACCESS-* headers,
the RSA-PSS signature (SHA-256, MGF1-SHA-256, salt of 32 bytes) over
timestamp + method + the path under /trade-api/v2 without its query, one
Content-Type, and the order body's members in order with their JSON types.
A request that fails any check is refused with 401 or 400, like the venue.
"""
import base64
import json
import re

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from fakes.kit import FakeApp, reply

ROOT = "/trade-api/v2"
V2_KEYS = ["ticker", "client_order_id", "side", "count", "price", "time_in_force", "self_trade_prevention_type"]
TIFS = {"fill_or_kill", "good_till_canceled", "immediate_or_cancel"}


class FakeKalshi(FakeApp):
    def reset(self, key_id="key-id", public_pem="", legacy_only=False, page_size=100, **_):
        self.key_id = key_id
        self.public = serialization.load_pem_public_key(public_pem.encode()) if public_pem else None
        self.legacy_only = legacy_only
        self.page_size = page_size
        self.orders = {}  # order_id -> dict
        self.fills = []  # newest first
        self.positions = []
        self.seq = 0
        self.routes = {
            ("POST", "/portfolio/events/orders"): self.create_v2,
            ("POST", "/portfolio/orders"): self.create_legacy,
            ("GET", "/portfolio/fills"): self.list_fills,
            ("GET", "/portfolio/positions"): self.list_positions,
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
        return super().handle(req)

    # --- orders -------------------------------------------------------------------------------
    def _new_order(self, ticker, count):
        self.seq += 1
        oid = f"ord-{self.seq}"
        self.orders[oid] = {"ticker": ticker, "count": count, "open": True}
        return oid

    def create_v2(self, req):
        if self.legacy_only:
            return reply(404, {"error": {"code": "not_found", "message": "not found"}})
        body = req.verdict["body"]
        if req.verdict["keys"] != V2_KEYS or not all(isinstance(body[k], str) for k in V2_KEYS):
            return reply(400, {"error": {"code": "invalid_parameters"}})
        if body["side"] not in ("bid", "ask") or body["time_in_force"] not in TIFS or \
                not re.fullmatch(r"\d+\.\d\d", body["count"]) or not re.fullmatch(r"0\.\d{4}", body["price"]):
            return reply(400, {"error": {"code": "invalid_parameters"}})
        oid = self._new_order(body["ticker"], float(body["count"]))
        self.orders[oid].update(v2=body)
        return reply(201, {"order_id": oid, "client_order_id": body["client_order_id"], "fill_count": "0.00",
                           "remaining_count": body["count"]})

    def create_legacy(self, req):
        body = req.verdict["body"]
        keys = req.verdict["keys"]
        if keys is None or keys[:5] != ["ticker", "action", "side", "count", "time_in_force"] or \
                not isinstance(body["count"], int):
            return reply(400, {"error": {"code": "invalid_parameters"}})
        oid = self._new_order(body["ticker"], body["count"])
        self.orders[oid].update(legacy=body)
        return reply(201, {"order": {"order_id": oid, "status": "resting", "ticker": body["ticker"]}})

    def cancel(self, req, oid):
        o = self.orders.get(oid)
        if not o or not o["open"]:
            return reply(404, {"error": {"code": "not_found", "message": "order not found"}})
        o["open"] = False
        return reply(200, {"order": {"order_id": oid, "status": "canceled"}, "reduced_by": 1})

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
    def fill(self, oid, count, price=0.55, fill_id=None, side="yes", action="buy"):
        o = self.orders[oid]
        self.seq += 1
        f = {"order_id": oid, "ticker": o["ticker"], "side": side, "action": action,
             "count_fp": f"{count:.2f}", "yes_price_dollars": f"{price:.4f}", "no_price_dollars": f"{1 - price:.4f}",
             "fee_cost": "0.0100", "is_taker": True, "created_time": "2026-03-01T12:30:45.250Z"}
        if fill_id is not False:
            f["fill_id"] = fill_id or f"fill-{self.seq}"
        self.fills.insert(0, f)
        return f.get("fill_id")

    def add_fills(self, fills):
        self.fills[:0] = fills

    def set_positions(self, positions):
        self.positions = positions

    def order_state(self, oid):
        return self.orders.get(oid)
