"""A loopback Robinhood crypto trading API: verifies each request's Ed25519
signature (x-api-key + x-timestamp + path + method + body) against the
registered public key, and the order body's shape. Orders carry their
executions, filled quantity and average price in every state (a cancelled
order keeps what filled before), and the order list pages by cursor and
filters by state, updated_at_start and created_at_start."""
import base64
import datetime
import re
import time
import uuid

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from fakes.kit import FakeApp, reply

PREFIX = "/robinhood"


def iso(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f") + "-00:00"


def parse_iso(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


class FakeRobinhood(FakeApp):
    def reset(self, api_key="rh-key", public_key="", page_size=100, **_):
        self.api_key = api_key
        self.public_key = Ed25519PublicKey.from_public_bytes(base64.b64decode(public_key)) if public_key else None
        self.orders = {}
        self.page_size = page_size
        self.after_apply = []  # replies sent instead of the answer to orders that were placed

    def judge(self, req):
        v = req.verdict
        ts = req.header("x-timestamp") or ""
        message = (req.header("x-api-key") or "") + ts + PREFIX + req.full_path + req.method + req.body.decode()
        try:
            self.public_key.verify(base64.b64decode(req.header("x-signature") or ""), message.encode())
            v["sig_ok"] = True
        except (InvalidSignature, ValueError, AttributeError):
            v["sig_ok"] = False
        v["key_ok"] = req.header("x-api-key") == self.api_key
        v["fresh"] = ts.isdigit() and abs(int(ts) - time.time()) < 30
        if req.method == "POST" and req.path == "/crypto/trading/orders/":
            try:
                body = req.json()
                kind = body.get("type")
                cfg = body.get(f"{kind}_order_config", {})
                want_cfg = ["asset_quantity", "limit_price", "time_in_force"] if kind == "limit" else ["asset_quantity"]
                v["members"] = list(body)
                v["body_ok"] = (list(body) == ["client_order_id", "side", "symbol", "type", f"{kind}_order_config"]
                                and list(cfg) == want_cfg and all(isinstance(x, str) for x in cfg.values())
                                and kind in ("limit", "market") and body["side"] in ("buy", "sell"))
            except (ValueError, AttributeError):
                v["body_ok"] = False
        return v["sig_ok"] and v["key_ok"] and v["fresh"]

    def handle(self, req):
        if not self.judge(req):
            return reply(401, {"detail": "Invalid signature"})
        if req.method == "POST" and req.path == "/crypto/trading/orders/":
            if not req.verdict.get("body_ok"):
                return reply(400, {"errors": [{"detail": "bad order body"}]})
            body = req.json()
            if any(o.get("client_order_id") == body["client_order_id"] for o in self.orders.values()):
                return reply(400, {"errors": [{"attr": "client_order_id", "detail": "client_order_id already used"}]})
            oid = str(uuid.uuid4())
            now = iso(time.time())
            cfg = body[f"{body['type']}_order_config"]
            self.orders[oid] = {"id": oid, "client_order_id": body["client_order_id"], "side": body["side"],
                                "symbol": body["symbol"], "type": body["type"], "state": "open",
                                f"{body['type']}_order_config": cfg, "quantity": cfg["asset_quantity"],
                                "filled_asset_quantity": "0", "average_price": None, "executions": [],
                                "created_at": now, "updated_at": now}
            if self.after_apply:
                return self.after_apply.pop(0)
            return reply(201, self.orders[oid])
        m = re.fullmatch(r"/crypto/trading/orders/([^/]+)/cancel/", req.path)
        if req.method == "POST" and m:
            refused = self.refused_reply([m.group(1)])
            if refused:
                return refused
            if self.refusal(m.group(1)) == "named":
                return reply(400, {"detail": "Order cannot be canceled in its current state."})
            o = self.orders.get(m.group(1))
            if not o or o["state"] not in ("open", "partially_filled"):
                return reply(404, {"detail": "Not found."})
            o["state"] = "canceled"
            o["updated_at"] = iso(time.time())
            return reply(200, body="")
        if req.method == "GET" and req.path == "/crypto/trading/orders/":
            p = req.params()
            rows = [o for o in self.orders.values() if o["state"] == p.get("state", o["state"])]
            for key, field in (("updated_at_start", "updated_at"), ("created_at_start", "created_at")):
                if key in p:
                    start = parse_iso(p[key])
                    rows = [o for o in rows if o.get(field) and parse_iso(o[field]) >= start]
            at = int(p.get("cursor") or 0)
            page = rows[at:at + self.page_size]
            nxt = None
            if at + self.page_size < len(rows):
                nxt = f"https://trading.robinhood.com/api/v1/crypto/trading/orders/?cursor={at + self.page_size}"
            return reply(200, {"next": nxt, "previous": None, "results": page})
        if req.method == "GET" and req.path == "/crypto/trading/holdings/":
            return reply(200, {"next": None, "previous": None, "results": self.holdings()})
        return reply(404, {"detail": "Not found."})

    def holdings(self):
        out = {}
        for o in self.orders.values():
            if float(o.get("filled_asset_quantity") or 0) > 0:
                code = o["symbol"].split("-")[0]
                q = float(o["filled_asset_quantity"]) * (1 if o["side"] == "buy" else -1)
                out[code] = out.get(code, 0.0) + q
        return [{"account_number": "A1", "asset_code": k, "total_quantity": str(v),
                 "quantity_available_for_trading": str(v)} for k, v in out.items()]

    # ---- test controls

    def fill(self, order_id, price, ts=None, quantity=None, executions=True):
        """An execution of `quantity` (the rest of the order when not given) at `price`."""
        o = self.orders[order_id]
        total = float(o.get("quantity") or o["filled_asset_quantity"])
        done = float(o["filled_asset_quantity"])
        q = total - done if quantity is None else float(quantity)
        when = iso(ts if ts is not None else time.time())
        avg = float(o["average_price"] or 0)
        filled = done + q
        o.update(filled_asset_quantity=str(filled), average_price=str((avg * done + price * q) / filled),
                 updated_at=when, state="filled" if filled >= total - 1e-12 else "partially_filled")
        if executions:
            o.setdefault("executions", []).append({"effective_price": str(price), "quantity": str(q), "timestamp": when})
        else:
            o.pop("executions", None)

    def apply_then(self, *replies):
        """The next orders are placed, but answered with these replies instead."""
        self.after_apply.extend(replies)

    def order(self, order_id):
        return self.orders.get(order_id)

    def order_count(self):
        return len(self.orders)

    def strip_ids(self):
        """Lists every order without its id from now on (a malformed venue reply)."""
        for o in self.orders.values():
            o.pop("id", None)

    def add_order(self, order):
        self.orders[order["id"]] = order
