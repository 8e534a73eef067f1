"""A fake Limitless API that checks requests as the venue does.

Every request: the X-API-Key header, or with a scoped API token (``token``:
its id and base64 secret) the lmts-api-key, lmts-timestamp (ISO-8601 UTC
with milliseconds) and lmts-signature headers, the signature the base64
HMAC-SHA256 under the secret of "{timestamp}\n{METHOD}\n{path with
query}\n{body}" (limitless-sdk 1.3.0 api/hmac.py). Orders: the body's member order and
JSON types, the salt below 2^53, canonical decimal amounts and token id, and
the EIP-712 order signature recovered with eth-account in the domain
"Limitless CTF Exchange" v1 on chain 8453 with the market's exchange contract
as verifying contract. Cancels, trades and positions as the venue serves them.

Orders are signed with the fee rate the venue expects, as limitless-sdk
1.3.0 signs it (orders/builder.py apply_venue_fee_rate): 0 on a market whose
venue takes the fee in collateral (GET /markets/{slug} answers its venue
with feeModuleType "COLLATERAL" and a feeModule), else the profile's
rank.feeRateBps (GET /profiles/{address}; ``fee_rate_bps`` None: a profile
without a rank, signed as 300). Another rate is refused.

An order may carry a clientOrderId, the venue's idempotency key: the same
key again is refused with 409, and orders are looked up by it (POST
/orders/status/batch). Open orders are listed per market (GET
/markets/{slug}/user-orders, LIVE by default, at most `limit`).

Test-side helpers (``fill``, ``apply_then``, ``set_positions``, ``order``)
go through ``Mount.call``.
"""
import base64
import hashlib
import hmac
import re
import time
import uuid

from fakes import ctf_orders
from fakes.kit import FakeApp, reply

ORDER_TYPES = [("salt", "uint256"), ("maker", "address"), ("signer", "address"), ("taker", "address"),
               ("tokenId", "uint256"), ("makerAmount", "uint256"), ("takerAmount", "uint256"),
               ("expiration", "uint256"), ("nonce", "uint256"), ("feeRateBps", "uint256"), ("side", "uint8"),
               ("signatureType", "uint8")]
BODY_MEMBERS = [("salt", int), ("maker", str), ("signer", str), ("taker", str), ("tokenId", str),
                ("makerAmount", str), ("takerAmount", str), ("expiration", str), ("nonce", str), ("feeRateBps", str),
                ("side", str), ("signatureType", int), ("signature", str)]
TOP_MEMBERS = ["order", "ownerId", "orderType", "marketSlug"]


def domain(contract):
    return {"name": "Limitless CTF Exchange", "version": "1", "chainId": 8453, "verifyingContract": contract}


class FakeLimitless(FakeApp):
    def reset(self, api_key="key", owner_id=1, contracts=None, fee_rate_bps=300, collateral=(), token=None, **_):
        self.api_key = api_key
        self.token = tuple(token) if token else None  # (token id, base64 secret)
        self.owner_id = owner_id
        self.contracts = dict(contracts or {})  # slug -> contract
        self.fee_rate_bps = fee_rate_bps  # the profile's rank.feeRateBps (None: no rank)
        self.collateral = set(collateral)  # slugs on collateral fee venues
        self.orders = {}
        self.by_client_id = {}  # clientOrderId -> order id
        self.after_apply = []  # replies sent instead of the answer, after the order is placed
        self.trades = []
        self.positions = []
        self.routes = {("POST", "/orders"): self.post_order, ("GET", "/portfolio/trades"): self.get_trades,
                       ("GET", "/portfolio/positions"): self.get_positions,
                       ("POST", "/orders/status/batch"): self.order_status}

    def handle(self, req):
        if req.method == "GET" and req.path.startswith("/markets/") and req.path.endswith("/user-orders"):
            return self.user_orders(req, req.path[len("/markets/"):-len("/user-orders")])
        # Public reads: the key, when sent, is still checked.
        if req.method == "GET" and req.path.startswith("/markets/") and "/" not in req.path[len("/markets/"):]:
            self.authorised(req)
            return self.market(req.path[len("/markets/"):])
        if req.method == "GET" and req.path.startswith("/profiles/"):
            self.authorised(req)
            return self.profile(req.path[len("/profiles/"):])
        if req.method == "DELETE" and req.path.startswith("/orders/all/"):
            return self.cancel_slug(req, req.path[len("/orders/all/"):])
        if req.method == "DELETE" and req.path.startswith("/orders/"):
            return self.cancel_one(req, req.path[len("/orders/"):])
        return super().handle(req)

    # ---- checks

    def authorised(self, req):
        if self.token is not None:
            req.verdict["key_ok"] = self.token_signed(req)
            req.verdict["json_type"] = req.header("Content-Type") == "application/json"
            return req.verdict["key_ok"]
        req.verdict["key_ok"] = req.header("X-API-Key") == self.api_key
        req.verdict["json_type"] = req.header("Content-Type") == "application/json"
        return req.verdict["key_ok"]

    def token_signed(self, req):
        token_id, secret = self.token
        stamp = req.header("lmts-timestamp") or ""
        message = f"{stamp}\n{req.method}\n{req.full_path}\n{req.body.decode()}"
        want = base64.b64encode(hmac.new(base64.b64decode(secret), message.encode(), hashlib.sha256).digest()).decode()
        return (req.header("lmts-api-key") == token_id and req.header("X-API-Key") is None
                and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", stamp) is not None
                and hmac.compare_digest(req.header("lmts-signature") or "", want))

    def judge(self, req):
        self.authorised(req)
        if req.method == "POST" and req.path == "/orders":
            self.check_order(req)

    def check_order(self, req):
        v = req.verdict
        body = ctf_orders.read_order_body(req)
        if body is None:
            v["problems"] = ["body is not JSON"]
            return v["problems"]
        pairs, top, order_pairs, order = body
        top_members = TOP_MEMBERS + (["clientOrderId"] if "clientOrderId" in top else [])
        problems = ctf_orders.shape_problems(pairs, order_pairs, order, top_members, BODY_MEMBERS)
        if "clientOrderId" in top and not (isinstance(top["clientOrderId"], str)
                                           and 0 < len(top["clientOrderId"]) <= 128):
            problems.append("clientOrderId")
        if not problems:
            problems += ctf_orders.amount_problems(order)
            if top["ownerId"] != self.owner_id:
                problems.append("ownerId")
            if top["orderType"] not in ("GTC", "FOK", "GTD", "FAK"):
                problems.append("orderType")
            contract = self.contracts.get(top.get("marketSlug"))
            if contract is None:
                problems.append("unknown market")
            elif order["feeRateBps"] != str(self.signed_fee(top.get("marketSlug"))):
                problems.append("feeRateBps")
        if not problems:
            signer = ctf_orders.recover_signer(ORDER_TYPES, domain(contract), order)
            v["signer"] = signer
            if signer != order["signer"].lower() or signer != order["maker"].lower():
                problems.append("invalid signature")
        v["problems"] = problems
        v["order"] = order
        v["top"] = {k: val for k, val in top.items() if k != "order"}
        return problems

    def signed_fee(self, slug):
        if slug in self.collateral:
            return 0
        return 300 if self.fee_rate_bps is None else self.fee_rate_bps

    # ---- routes

    def market(self, slug):
        contract = self.contracts.get(slug)
        if contract is None:
            return reply(404, {"message": "Market not found"})
        venue = {"exchange": contract, "adapter": None}
        if slug in self.collateral:
            venue.update(feeModule="0x" + "fe" * 20, feeModuleType="COLLATERAL")
        return reply(200, {"slug": slug, "venue": venue, "tradeType": "clob"})

    def profile(self, address):
        # The profile of a wallet (public): its numeric id and its rank's fee rate.
        body = {"id": self.owner_id, "account": address}
        if self.fee_rate_bps is not None:
            body["rank"] = {"id": 1, "name": "Bronze", "feeRateBps": self.fee_rate_bps}
        return reply(200, body)

    def post_order(self, req):
        if not self.authorised(req):
            return reply(401, {"message": "Unauthorized"})
        problems = self.check_order(req)
        if problems:
            return reply(400, {"message": "; ".join(problems)})
        o = req.verdict["order"]
        cid = req.verdict["top"].get("clientOrderId")
        if cid is not None and cid in self.by_client_id:
            return reply(409, {"message": "Order with this clientOrderId already exists"})
        oid = str(uuid.uuid4())
        if cid is not None:
            self.by_client_id[cid] = oid
        buy = o["side"] == "BUY"
        size = int(o["takerAmount"] if buy else o["makerAmount"]) / 1e6
        cash = int(o["makerAmount"] if buy else o["takerAmount"]) / 1e6
        self.orders[oid] = {"id": oid, "slug": req.verdict["top"]["marketSlug"], "token": o["tokenId"],
                            "side": o["side"], "size": size, "price": cash / size if size else 0.0, "open": True,
                            "filled": 0.0, "client_order_id": cid}
        if self.after_apply:
            return self.after_apply.pop(0)
        return reply(201, {"order": {"id": oid, "salt": o["salt"], "tokenId": o["tokenId"], "side": 0 if buy else 1,
                                     "orderType": req.verdict["top"]["orderType"]}, "makerMatches": []})

    def cancel_one(self, req, oid):
        if not self.authorised(req):
            return reply(401, {"message": "Unauthorized"})
        refused = self.refused_reply([oid])
        if refused:
            return refused
        if self.refusal(oid) == "named":
            return reply(503, {"message": "Order cannot be canceled right now"})
        o = self.orders.get(oid)
        if not o or not o["open"]:
            return reply(404, {"message": "Order not found"})
        o["open"] = False
        return reply(200, {"message": "Order canceled"})

    def cancel_slug(self, req, slug):
        if not self.authorised(req):
            return reply(401, {"message": "Unauthorized"})
        ids = [k for k, o in self.orders.items() if o["slug"] == slug and o["open"]]
        refused = self.refused_reply(ids)
        if refused:
            return refused
        if any(self.refusal(k) == "named" for k in ids):
            return reply(503, {"message": "Service temporarily unavailable"})
        n = 0
        for k in ids:
            self.orders[k]["open"] = False
            n += 1
        return reply(200, {"message": "Orders canceled", "canceled": n})

    def order_status(self, req):
        if not self.authorised(req):
            return reply(401, {"message": "Unauthorized"})
        results = []
        for i, item in enumerate(req.json().get("items", [])):
            oid = item.get("orderId") or self.by_client_id.get(item.get("clientOrderId"))
            o = self.orders.get(oid)
            if o is None:
                results.append({"index": i, "status": "not_found", "clientOrderId": item.get("clientOrderId")})
            else:
                results.append({"index": i, "status": "found", "orderId": oid, "clientOrderId": o["client_order_id"],
                                "data": {"order": {"id": oid}, "execution": {"matched": o["filled"] > 0}}})
        return reply(200, {"results": results})

    def user_orders(self, req, slug):
        if not self.authorised(req):
            return reply(401, {"message": "Unauthorized"})
        p = req.params()
        limit = int(p.get("limit", 100))
        rows = [{"id": o["id"], "side": o["side"], "price": repr(o["price"]), "quantity": repr(o["size"]),
                 "status": "LIVE"} for o in self.orders.values() if o["slug"] == slug and o["open"]]
        return reply(200, {"orders": rows[:limit]})

    def get_trades(self, req):
        if not self.authorised(req):
            return reply(401, {"message": "Unauthorized"})
        return reply(200, self.trades)

    def get_positions(self, req):
        if not self.authorised(req):
            return reply(401, {"message": "Unauthorized"})
        return reply(200, {"positions": self.positions})

    # ---- test-side helpers

    def fill(self, order_id, size, *, trade_id=None, at=None, maker=False):
        """Records a trade of `size` against one of our orders; it stays open until fully filled."""
        o = self.orders[order_id]
        o["filled"] += size
        o["open"] = o["filled"] < o["size"] - 1e-9
        t = {"orderId": order_id, "slug": o["slug"], "price": o["price"], "size": size, "side": o["side"].lower(),
             "matchTime": at if at is not None else int(time.time()), "isMaker": maker, "fee": 0}
        if trade_id is not None:
            t["tradeId"] = trade_id
        self.trades.append(t)
        return t

    def place_direct(self, slug, size, price=0.5, filled=0.0):
        """An order the account holds that this client never placed (an
        earlier session's); partly filled when `filled` is given."""
        oid = str(uuid.uuid4())
        self.orders[oid] = {"id": oid, "slug": slug, "token": "1", "side": "BUY", "size": size, "price": price,
                            "open": filled < size, "filled": filled, "client_order_id": None}
        return oid

    def apply_then(self, answer):
        """The next order that passes is placed, then answered with `answer` (a reply())."""
        self.after_apply.append(answer)

    def add_trade(self, trade):
        self.trades.append(trade)

    def set_positions(self, positions):
        self.positions = positions

    def order_ids(self):
        return list(self.orders)

    def order(self, order_id):
        return self.orders.get(order_id)
