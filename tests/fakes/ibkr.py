"""A loopback Interactive Brokers Client Portal gateway: bearer token, a
brokerage session that can lapse (401 until /iserver/auth/ssodh/init), order
confirmation prompts and the trades window (one account's: accountId's, else the
session's selected account's).

As the gateway does, it refuses a customer order id (cOID) already used
("Local order ID=... is already registered"), lists the session's orders with
their order_ref (the cOID) and status (a new brokerage session lists the
orders still working and its own, not what finished before it), and names an
order's executions in the trades window by order_ref only (the trades carry
no order id).

The gateway's WebSocket (``user_stream=True`` when mounted; else its upgrade
is answered 404) at /ws under the API base (tests/fakes/hub_ws.py): the
upgrade must carry the bearer token (401 otherwise); a connection is told
{"topic": "system", ...} and {"topic": "sts", "args": {"authenticated": ...}}
(false while the brokerage session has lapsed), then takes "sor+{}" (live
orders) and "str+{...}" (trades). Afterwards each change of an account's
order is pushed as {"topic": "sor", "args": [order as listed]} and each trade
as {"topic": "str", "args": [trade as the trades window lists it]};
``ws_drop`` cuts every connection without a close frame."""
import itertools
import json
import re
import time

from fakes.hub_ws import HubStream
from fakes.kit import FakeApp, reply

ORDER_MEMBERS = ["acctId", "conid", "cOID", "side", "orderType", "quantity", "tif"]
# The statuses of an order the gateway still works (a partly filled one stays
# "Submitted"); a cancel reaches any of them.
LIVE = ("PendingSubmit", "PreSubmitted", "Submitted")
COID = re.compile(r"^[A-Za-z0-9_-]{1,40}$")


class FakeIbkr(HubStream, FakeApp):
    def reset(self, token="tok", account="U1", user_stream=False, **_):
        self.token, self.account = token, account
        # The account the brokerage session has selected (a login may hold several).
        self.selected = account
        self.ws_reset(user_stream)  # entries: {"conn", "topics": set(), "received": [...]}
        self.session_ok = True
        self.inits = 0
        self.prompts = []  # queued prompt replies for the next order
        # id -> {"conid", "size", "filled", "status", "side", "coid", "price", "type", "session"}
        self.orders = {}
        self.session = 0
        self.coids = {}  # cOID -> order id
        self.trades = []
        self.positions = {}  # page -> rows
        self.seq = itertools.count(1001)
        self.replies = {}  # reply id -> what confirming it yields
        self.after_apply = []  # replies sent instead of the answer to orders that were placed
        self.dup_status = 400
        self.fill_reads_failing = 0  # the next trade list reads answered 500

    def judge(self, req):
        v = req.verdict
        v["auth_ok"] = req.header("Authorization") == "Bearer " + self.token
        v["ua"] = req.header("User-Agent")
        if req.method == "POST" and req.path.endswith("/orders"):
            try:
                body = req.json()
                order = body["orders"][0]
                want = ORDER_MEMBERS + (["price"] if order.get("orderType") == "LMT" else [])
                v["members"] = list(order)
                v["body_ok"] = (list(body) == ["orders"] and len(body["orders"]) == 1 and list(order) == want
                                and isinstance(order["conid"], int) and isinstance(order["quantity"], float)
                                and order["acctId"] == self.account
                                and isinstance(order["cOID"], str) and bool(COID.match(order["cOID"]))
                                and (order.get("orderType") != "LMT" or isinstance(order["price"], float)))
            except (ValueError, KeyError, IndexError, TypeError):
                v["body_ok"] = False
        return v["auth_ok"]

    def handle(self, req):
        if not self.judge(req):
            return reply(401, {"error": "not authenticated"})
        path = req.path
        if req.method == "POST" and path == "/iserver/auth/ssodh/init":
            self.inits += 1
            self.session_ok = True
            return reply(200, {"authenticated": True, "connected": True})
        if req.method == "POST" and path == "/tickle":
            return reply(200, {"session": "x"})
        m = re.fullmatch(r"/iserver/account/([^/]+)/orders", path)
        if req.method == "POST" and m:
            if not self.session_ok:
                return reply(401, {"error": "no brokerage session"})
            if m.group(1) != self.account or not req.verdict.get("body_ok"):
                return reply(400, {"error": "bad order"})
            order = req.json()["orders"][0]
            coid = order["cOID"]
            if coid in self.coids:
                return reply(self.dup_status, {"error": f"Local order ID={coid} is already registered."})
            oid = str(next(self.seq))
            self.coids[coid] = oid
            self.orders[oid] = {"conid": order["conid"], "size": order["quantity"], "filled": 0.0,
                                "status": "Submitted", "side": order["side"], "coid": coid,
                                "price": order.get("price"), "type": order["orderType"], "session": self.session}
            if self.prompts:
                prompt = self.prompts.pop(0)
                self.replies[prompt["id"]] = oid
                self.orders[oid]["status"] = "PendingConfirmation"
                return reply(200, [prompt])
            self.push_order(oid)
            if self.after_apply:
                return self.after_apply.pop(0)
            return reply(200, [{"order_id": oid, "order_status": "Submitted", "local_order_id": coid}])
        m = re.fullmatch(r"/iserver/reply/([^/]+)", path)
        if req.method == "POST" and m:
            if req.json() != {"confirmed": True}:
                return reply(400, {"error": "bad reply body"})
            oid = self.replies.pop(m.group(1), None)
            if oid is None:
                return reply(404, {"error": "unknown reply id"})
            self.orders[oid]["status"] = "Submitted"
            self.push_order(oid)
            if self.after_apply:
                return self.after_apply.pop(0)
            return reply(200, [{"order_id": oid, "order_status": "Submitted"}])
        m = re.fullmatch(r"/iserver/account/([^/]+)/order/([^/]+)", path)
        if req.method == "DELETE" and m:
            refused = self.refused_reply([m.group(2)])
            if refused:
                return refused
            if self.refusal(m.group(2)) == "named":
                return reply(200, {"error": f"OrderID {m.group(2)} can't be cancelled."})
            o = self.orders.get(m.group(2))
            if m.group(1) != self.account or not o or o["status"] not in LIVE:
                return reply(404, {"error": "order not found"})
            o["status"] = "Cancelled"
            self.push_order(m.group(2))
            return reply(200, {"msg": "Request was submitted", "order_id": int(m.group(2))})
        if req.method == "GET" and path == "/iserver/account/orders":
            # The session's orders, open or done, and those of earlier
            # sessions still working, as the gateway lists them.
            return reply(200, {"orders": [self.listed(k, self.orders[k]) for k in self.listed_ids()],
                               "snapshot": True})
        if req.method == "GET" and path == "/iserver/account/trades":
            if self.fill_reads_failing > 0:
                self.fill_reads_failing -= 1
                return reply(500, {"error": "internal error"})
            # One account's trades: accountId's, else the session's selected account's (Web API
            # reference, GET /iserver/account/trades: days, accountId).
            want = req.params().get("accountId") or self.selected
            req.verdict["trades_account"] = want
            return reply(200, [t for t in self.trades if t.get("account", self.account) == want])
        m = re.fullmatch(r"/portfolio/([^/]+)/positions/(\d+)", path)
        if req.method == "GET" and m:
            return reply(200, self.positions.get(int(m.group(2)), []))
        return reply(404, {"error": "no route"})

    def listed_ids(self):
        return [k for k, o in self.orders.items() if o["status"] != "PendingConfirmation"
                and (o["session"] == self.session or o["status"] in LIVE)]

    def listed(self, oid, o):
        row = {"acct": self.account, "orderId": int(oid), "conid": o["conid"], "status": o["status"],
               "side": o["side"], "totalSize": o["size"], "filledQuantity": o["filled"],
               "remainingQuantity": max(o["size"] - o["filled"], 0.0), "orderType": o["type"],
               "order_ref": o["coid"]}
        if o["price"] is not None:
            row["price"] = str(o["price"])
        return row

    # ---- test controls

    def expire_session(self):
        self.session_ok = False

    def new_session(self):
        """The brokerage session resets (a gateway restart, the nightly reset)."""
        self.session += 1

    def queue_prompt(self, prompt):
        self.prompts.append(prompt)

    def apply_then(self, *replies):
        """The next orders are placed, but answered with these replies instead."""
        self.after_apply.extend(replies)

    def fail_fill_reads(self, n):
        """The next ``n`` trade list reads (GET /iserver/account/trades) fail with a 500."""
        self.fill_reads_failing = n

    def set_dup_status(self, status):
        self.dup_status = status

    def order_count(self):
        return len(self.orders)

    def order(self, order_id):
        return self.orders.get(order_id)

    def add_order(self, order_id, conid, size, side="BUY", price=None, status="Submitted", filled=0.0, coid=None,
                  account=None):
        """An order placed elsewhere (another session, the broker's own screens)."""
        self.orders[order_id] = {"conid": conid, "size": size, "filled": filled, "status": status, "side": side,
                                 "coid": coid, "price": price, "type": "LMT" if price is not None else "MKT",
                                 "session": self.session}
        if coid:
            self.coids[coid] = order_id

    def fill(self, order_id, size, price, execution_id=None, ts=None, push=True, pushed_without=(), **extra):
        """The order fills; the trade is pushed on the stream unless `push` is false (made while the
        stream is down), without the members named in `pushed_without`."""
        o = self.orders[order_id]
        o["filled"] += size
        if o["filled"] >= o["size"] - 1e-12:
            o["status"] = "Filled"
        trade = {"execution_id": execution_id or f"0000e0d5.{next(self.seq)}.01.01", "account": self.account,
                 "conid": o["conid"], "side": "B" if o["side"] == "BUY" else "S", "size": size, "price": str(price),
                 "commission": "1.05 USD", "order_ref": o["coid"],
                 "trade_time_r": int((ts if ts is not None else time.time()) * 1000), "sec_type": "STK"}
        trade.update(extra)
        self.trades.append(trade)
        if push:
            self.push_order(order_id)
            self.push_trade({k: v for k, v in trade.items() if k not in pushed_without})
        return trade

    def set_status(self, order_id, status, push=True):
        self.orders[order_id]["status"] = status
        if push:
            self.push_order(order_id)

    # ---- the WebSocket

    def ws_judge(self, req):
        if req.header("Authorization") != "Bearer " + self.token:
            req.verdict["auth_ok"] = False
            return reply(401, {"error": "not authenticated"})
        req.verdict["auth_ok"] = True
        return None

    def ws_entry(self):
        return {"topics": set()}

    def ws_greeting(self):
        return [{"topic": "system", "success": self.account, "isPaper": True},
                {"topic": "sts", "args": {"authenticated": self.session_ok, "competing": False}}]

    def ws_answer(self, entry, text):
        topic, _, args = text.partition("+")
        if topic in ("sor", "str") and self.session_ok:
            try:
                json.loads(args or "{}")
                entry["topics"].add(topic)
            except ValueError:
                return [{"topic": "system", "error": f"bad arguments: {text}"}]
        elif text == "tic":
            return [{"topic": "tic", "alive": True}]
        return []

    def ws_send(self, topic, message):
        self.ws_push(lambda e: topic in e["topics"], message)

    def push_order(self, order_id):
        o = self.orders.get(order_id)
        if o is not None and o["status"] != "PendingConfirmation":
            self.ws_send("sor", {"topic": "sor", "args": [self.listed(order_id, o)]})

    def push_trade(self, trade):
        self.ws_send("str", {"topic": "str", "args": [trade]})

    def ws_subscribed(self):
        """How many stream connections took both topics."""
        return sum(1 for e in self.ws_conns if e["topics"] == {"sor", "str"})

    def add_trade(self, trade, first=False):
        # The venue promises no order of its trades list.
        self.trades.insert(0, trade) if first else self.trades.append(trade)

    def select_account(self, account):
        """The session selects another account of the login (as POST /iserver/account does)."""
        self.selected = account

    def set_positions(self, pages):
        self.positions = {int(k): v for k, v in pages.items()}
