"""A loopback fake of Coinbase Advanced Trade (the parts the client uses).

Each request's bearer token is verified as the venue does, with PyJWT:
ES256 under the key's public half, issuer "cdp", "sub" and header "kid" the
key name, a 32-hex-digit header nonce, a lifetime of 120 s, and a "uri" of
method, API host and path without the query. A bad token gets 401.
"""
import json
import re

import jwt
from cryptography.hazmat.primitives import serialization

from fakes.kit import FakeApp, reply

HOST = "api.coinbase.com"
ROOT = "/api/v3/brokerage"
ORDER_KEYS = ["client_order_id", "product_id", "side", "order_configuration"]
CONFIGS = {"market_market_ioc": ["base_size"], "limit_limit_gtc": ["base_size", "limit_price"],
           "limit_limit_fok": ["base_size", "limit_price"]}


class FakeCoinbase(FakeApp):
    def reset(self, key_name="organizations/org/apiKeys/key", public_pem="", page_size=100, refuse_cancel=(), **_):
        self.key_name = key_name
        self.public = serialization.load_pem_public_key(public_pem.encode()) if public_pem else None
        self.page_size = page_size
        self.refuse_cancel = set(refuse_cancel)
        self.orders = {}  # order_id -> dict
        self.fills = []  # newest first
        self.accounts = []
        self.seq = 0
        self.routes = {
            ("POST", "/orders"): self.create,
            ("POST", "/orders/batch_cancel"): self.batch_cancel,
            ("GET", "/orders/historical/batch"): self.list_orders,
            ("GET", "/orders/historical/fills"): self.list_fills,
            ("GET", "/accounts"): self.list_accounts,
        }

    def judge(self, req):
        v = req.verdict
        auth = req.header("Authorization") or ""
        v["token_ok"] = False
        if not auth.startswith("Bearer ") or self.public is None:
            return v
        token = auth[len("Bearer "):]
        try:
            header = jwt.get_unverified_header(token)
            claims = jwt.decode(token, self.public, algorithms=["ES256"], issuer="cdp",
                                options={"require": ["exp", "nbf", "iss", "sub"]})
        except jwt.PyJWTError as e:
            v["token_error"] = str(e)
            return v
        v["header"] = header
        v["claims"] = claims
        v["claim_keys"] = list(claims)
        want_uri = f"{req.method} {HOST}{ROOT}{req.path}"
        checks = {
            "typ": header.get("typ") == "JWT",
            "kid": header.get("kid") == self.key_name,
            "nonce": bool(re.fullmatch(r"[0-9a-f]{32}", header.get("nonce", ""))),
            "sub": claims.get("sub") == self.key_name,
            "lifetime": claims["exp"] - claims["nbf"] == 120,
            "uri": claims.get("uri") == want_uri,
        }
        v["failed"] = [k for k, ok in checks.items() if not ok]
        v["token_ok"] = not v["failed"]
        return v

    def handle(self, req):
        if not self.judge(req)["token_ok"]:
            return reply(401, {"error": "UNAUTHENTICATED", "message": "invalid token"})
        return super().handle(req)

    def create(self, req):
        body = req.json()
        req.verdict["body"] = body
        conf = body.get("order_configuration") or {}
        [(kind, inner)] = conf.items() if len(conf) == 1 else [(None, {})]
        if list(body) != ORDER_KEYS or kind not in CONFIGS or list(inner) != CONFIGS[kind] or \
                not all(isinstance(x, str) for x in [body["client_order_id"], body["product_id"], body["side"],
                                                      *inner.values()]):
            return reply(400, {"error": "INVALID_ARGUMENT"})
        self.seq += 1
        oid = f"cb-{self.seq:04d}"
        self.orders[oid] = {"product_id": body["product_id"], "open": kind == "limit_limit_gtc", "body": body}
        return reply(200, {"success": True, "success_response": {"order_id": oid, "product_id": body["product_id"],
                                                                 "side": body["side"],
                                                                 "client_order_id": body["client_order_id"]}})

    def batch_cancel(self, req):
        ids = req.json()["order_ids"]
        results = []
        for oid in ids:
            o = self.orders.get(oid)
            if oid in self.refuse_cancel:
                results.append({"success": False, "failure_reason": "COMMANDER_REJECTED_CANCEL_ORDER", "order_id": oid})
            elif not o or not o["open"]:
                results.append({"success": False, "failure_reason": "UNKNOWN_CANCEL_ORDER", "order_id": oid})
            else:
                o["open"] = False
                results.append({"success": True, "failure_reason": "UNKNOWN_CANCEL_FAILURE_REASON", "order_id": oid})
        return reply(200, {"results": results})

    def _page(self, items, req):
        p = req.params()
        limit = min(int(p.get("limit") or self.page_size), self.page_size)
        start = int(p.get("cursor") or 0)
        page = items[start:start + limit]
        nxt = start + len(page)
        more = nxt < len(items)
        return page, (str(nxt) if more else ""), more

    def list_orders(self, req):
        if req.params().get("order_status") != "OPEN":
            return reply(400, {"error": "INVALID_ARGUMENT"})
        open_ids = [{"order_id": k, "product_id": o["product_id"], "status": "OPEN"}
                    for k, o in sorted(self.orders.items()) if o["open"]]
        page, cursor, more = self._page(open_ids, req)
        return reply(200, {"orders": page, "sequence": "0", "has_next": more, "cursor": cursor})

    def list_fills(self, req):
        page, cursor, _ = self._page(self.fills, req)
        return reply(200, {"fills": page, "cursor": cursor})

    def list_accounts(self, req):
        return reply(200, {"accounts": self.accounts, "has_next": False, "cursor": "", "size": len(self.accounts)})

    # --- control (test side) -------------------------------------------------------------------
    def fill(self, oid, size, price, trade_id=None, side="BUY"):
        o = self.orders[oid]
        self.seq += 1
        f = {"entry_id": f"e{self.seq}", "order_id": oid, "product_id": o["product_id"], "price": str(price),
             "size": str(size), "commission": "0.05", "side": side, "trade_time": "2026-03-01T12:30:45.25Z"}
        if trade_id is not False:
            f["trade_id"] = trade_id or f"t-{self.seq}"
        self.fills.insert(0, f)
        return f.get("trade_id")

    def add_open(self, n, product_id="ETH-USD"):
        for _ in range(n):
            self.seq += 1
            self.orders[f"ext-{self.seq:04d}"] = {"product_id": product_id, "open": True}

    def open_count(self):
        return sum(1 for o in self.orders.values() if o["open"])

    def set_accounts(self, accounts):
        self.accounts = accounts

    def order_state(self, oid):
        return self.orders.get(oid)
