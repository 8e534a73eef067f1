"""A loopback Alpaca trading API (v2): checks the key headers, the order
body's members, their order and JSON types, and serves fill activities by
the ``after`` / ``page_token`` rules of the venue. As the venue does, it
refuses a client_order_id it has seen (422), finds an order by it
(``/v2/orders:by_client_order_id``) and lists open orders oldest first by
``after`` / ``limit``. With a buying power set, a buy whose cost (limit price
times quantity) exceeds what the open buys leave of it is refused with 403 and
the venue's error object.

The account's trade_updates stream is served on a loopback port of its own
(``stream_url``, path /stream; started once, kept across resets). A
connection authenticates with {"action": "auth", "key", "secret"} (or the
older {"action": "authenticate", "data": {"key_id", "secret_key"}}): other
credentials are answered "unauthorized" and the connection closed. After a
listen message naming trade_updates, each change of an account order is
pushed: new, fill / partial_fill (with the execution's qty and price, and the
order's filled_qty after it), canceled (by the client or by the venue),
expired, rejected. As the paper environment does, frames are binary unless
``stream_text(True)``; ``drop_stream`` cuts every connection."""
import asyncio
import datetime
import itertools
import json
import re
import time
import uuid

from fakes.account_stream import AccountStream
from fakes.kit import FakeApp, reply

ORDER_MEMBERS = ["symbol", "qty", "side", "type", "time_in_force", "client_order_id"]
# The statuses the venue's "open" filter and bulk cancel cover: every order it
# still works (received, routed, resting, partly filled, held, or waiting on a
# cancel or replace).
LIVE = ("new", "partially_filled", "accepted", "pending_new", "accepted_for_bidding", "held", "pending_cancel",
        "pending_replace", "done_for_day", "stopped", "suspended", "calculated")
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def iso(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def parse_iso(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


class FakeAlpaca(FakeApp):
    def reset(self, key_id="key", secret="secret", **_):
        if getattr(self, "channel", None) is None:
            self.channel = None  # the trade_updates stream, started by stream_url()
        else:
            self.channel.clear()
        self.text_frames = False
        self.key_id, self.secret = key_id, secret
        self.orders = {}  # id -> {"symbol", "qty", "filled", "status", "side", "client_order_id", ...}
        self.by_client_id = {}
        self.activities = []
        self.positions = []
        self.seq = itertools.count(1)
        self.after_apply = []  # replies sent instead of the answer to orders that were placed
        self.buying_power = None  # None: unlimited
        self.activity_pages_left = None  # None: every fill activity page is served

    def judge(self, req):
        v = req.verdict
        names = [k for k, _ in req.headers if k.upper().startswith("APCA")]
        v["auth_ok"] = (names == ["APCA-API-KEY-ID", "APCA-API-SECRET-KEY"]
                        and req.header("APCA-API-KEY-ID") == self.key_id
                        and req.header("APCA-API-SECRET-KEY") == self.secret)
        v["ua"] = req.header("User-Agent")
        if req.method == "POST" and req.path == "/v2/orders":
            try:
                body = req.json()
            except ValueError:
                v["body_ok"] = False
                return v["auth_ok"]
            want = ORDER_MEMBERS + (["limit_price"] if body.get("type") == "limit" else [])
            v["members"] = list(body)
            v["body_ok"] = (list(body) == want and all(isinstance(x, str) for x in body.values())
                            and bool(UUID4.match(body.get("client_order_id", "")))
                            and req.header("Content-Type") == "application/json")
        return v["auth_ok"]

    def handle(self, req):
        if not self.judge(req):
            return reply(401, {"code": 40110000, "message": "request is not authorized"})
        if req.method == "POST" and req.path == "/v2/orders":
            if not req.verdict.get("body_ok"):
                return reply(422, {"code": 42210000, "message": "invalid order body"})
            body = req.json()
            if body["client_order_id"] in self.by_client_id:
                return reply(422, {"code": 40010001, "message": "client_order_id must be unique"})
            short = self.buying_power_short(body)
            if short is not None:
                return reply(403, short)
            oid = str(uuid.uuid4())
            self.by_client_id[body["client_order_id"]] = oid
            self.orders[oid] = {"symbol": body["symbol"], "qty": float(body["qty"]), "filled": 0.0,
                                "status": "new", "side": body["side"], "client_order_id": body["client_order_id"],
                                "limit_price": body.get("limit_price"), "type": body["type"],
                                "submitted_at": iso(time.time() + next(self.seq) * 1e-6)}
            self.push_event(oid, "new")
            if self.after_apply:
                return self.after_apply.pop(0)
            return reply(200, self.view(oid))
        if req.method == "GET" and req.path == "/v2/orders:by_client_order_id":
            oid = self.by_client_id.get(req.params().get("client_order_id"))
            if oid is None:
                return reply(404, {"code": 40410000, "message": "order not found"})
            return reply(200, self.view(oid))
        if req.method == "GET" and req.path == "/v2/orders":
            p = req.params()
            if p.get("status") != "open":
                return reply(422, {"message": "the fake lists open orders only"})
            rows = sorted((o["submitted_at"], k) for k, o in self.orders.items()
                          if o["status"] in LIVE)
            if "after" in p:
                after = parse_iso(p["after"])
                rows = [r for r in rows if parse_iso(r[0]) > after]
            return reply(200, [self.view(k) for _, k in rows[:int(p.get("limit", 50))]])
        m = re.fullmatch(r"/v2/orders/([^/]+)", req.path)
        if req.method == "DELETE" and m:
            refused = self.refused_reply([m.group(1)])
            if refused:
                return refused
            if self.refusal(m.group(1)) == "named":
                return reply(422, {"code": 42210000, "message": "order is not cancelable"})
            o = self.orders.get(m.group(1))
            if not o or o["status"] not in LIVE:
                return reply(404, {"code": 40410000, "message": "order not found"})
            o["status"] = "canceled"
            self.push_event(m.group(1), "canceled")
            return reply(204, body="")
        if req.method == "DELETE" and req.path == "/v2/orders":
            refused = self.refused_reply([k for k, o in self.orders.items() if o["status"] in LIVE])
            if refused:
                return refused
            out = []
            for oid, o in self.orders.items():
                if o["status"] in LIVE and self.refusal(oid) == "named":
                    # Multi-status: this one's own cancel failed.
                    out.append({"id": oid, "status": 500, "body": {"code": 50010000, "message": "internal error"}})
                elif o["status"] in LIVE:
                    o["status"] = "canceled"
                    self.push_event(oid, "canceled")
                    out.append({"id": oid, "status": 200})
            return reply(207, out)
        if req.method == "GET" and req.path == "/v2/account/activities/FILL":
            if self.activity_pages_left is not None:
                if self.activity_pages_left <= 0:
                    return reply(500, {"code": 50010000, "message": "internal server error"})
                self.activity_pages_left -= 1
            p = req.params()
            rows = self.activities
            if "after" in p:
                after = parse_iso(p["after"])
                rows = [a for a in rows if parse_iso(a["transaction_time"]) > after]
            if "page_token" in p:
                ids = [a["id"] for a in rows]
                rows = rows[ids.index(p["page_token"]) + 1:] if p["page_token"] in ids else []
            return reply(200, rows[:int(p.get("page_size", 100))])
        if req.method == "GET" and req.path == "/v2/positions":
            return reply(200, self.positions)
        return reply(404, {"message": "no route"})

    def view(self, oid):
        o = self.orders[oid]
        return {"id": oid, "client_order_id": o["client_order_id"], "status": o["status"], "symbol": o["symbol"],
                "qty": str(o["qty"]), "filled_qty": str(o["filled"]), "side": o["side"], "type": o["type"],
                "limit_price": o["limit_price"], "submitted_at": o["submitted_at"]}

    def buying_power_short(self, body):
        """The venue's refusal of a buy its buying power does not cover (open
        buys hold theirs until they execute), or None."""
        if self.buying_power is None or body["side"] != "buy" or body["type"] != "limit":
            return None
        held = sum(float(o["limit_price"]) * (o["qty"] - o["filled"]) for o in self.orders.values()
                   if o["status"] in LIVE and o["side"] == "buy" and o["limit_price"] is not None)
        free = self.buying_power - held
        cost = float(body["limit_price"]) * float(body["qty"])
        if cost <= free + 1e-9:
            return None
        return {"buying_power": f"{max(free, 0.0):.2f}", "code": 40310000, "cost_basis": f"{cost:.2f}",
                "message": "insufficient buying power"}

    # ---- test controls

    def set_buying_power(self, amount):
        """The account's buying power (None: unlimited)."""
        self.buying_power = amount

    def apply_then(self, *replies):
        """The next orders are placed, but answered with these replies instead."""
        self.after_apply.extend(replies)

    def order_count(self):
        return len(self.orders)

    def add_order(self, symbol, qty, side="buy", limit_price=None, filled=0.0, submitted_at=None):
        """An order placed elsewhere; returns its id."""
        oid = str(uuid.uuid4())
        self.orders[oid] = {"symbol": symbol, "qty": float(qty), "filled": float(filled),
                            "status": "partially_filled" if filled else "new", "side": side,
                            "client_order_id": str(uuid.uuid4()), "limit_price": limit_price,
                            "type": "limit" if limit_price else "market",
                            "submitted_at": submitted_at or iso(time.time() + next(self.seq) * 1e-6)}
        return oid

    def fill(self, order_id, qty, price, ts=None, activity_id=None, push=True):
        """The venue fills the order; its event is pushed on the stream unless ``push`` is false."""
        o = self.orders[order_id]
        o["filled"] += qty
        full = o["filled"] >= o["qty"] - 1e-12
        o["status"] = "filled" if full else "partially_filled"
        aid = activity_id or f"2024{next(self.seq):010d}::fill"
        when = iso(ts if ts is not None else time.time())
        self.activities.append({
            "id": aid, "activity_type": "FILL", "transaction_time": when,
            "type": "fill" if full else "partial_fill", "price": str(price), "qty": str(qty),
            "side": o["side"], "symbol": o["symbol"], "leaves_qty": str(max(o["qty"] - o["filled"], 0)),
            "order_id": order_id, "cum_qty": str(o["filled"]), "order_status": o["status"]})
        self.activities.sort(key=lambda a: parse_iso(a["transaction_time"]))
        if push:
            self.push_event(order_id, "fill" if full else "partial_fill", timestamp=when, price=str(price),
                            qty=str(qty), execution_id=str(uuid.uuid4()))
        return aid

    def serve_activity_pages(self, n):
        """Only the next ``n`` fill activity pages are served; later ones get a 500 (None: all again)."""
        self.activity_pages_left = n

    def fill_many(self, order_id, count, qty, price, start, step):
        """``count`` executions of ``qty`` each, made at ``start``, ``start + step``, ... (unix seconds) while
        nobody listened (nothing pushed); returns the order's filled quantity after them."""
        o = self.orders[order_id]
        for n in range(count):
            o["filled"] += qty
            full = o["filled"] >= o["qty"] - 1e-12
            o["status"] = "filled" if full else "partially_filled"
            self.activities.append({
                "id": f"2024{next(self.seq):010d}::fill", "activity_type": "FILL",
                "transaction_time": iso(start + n * step), "type": "fill" if full else "partial_fill",
                "price": str(price), "qty": str(qty), "side": o["side"], "symbol": o["symbol"],
                "leaves_qty": str(max(o["qty"] - o["filled"], 0)), "order_id": order_id,
                "cum_qty": str(o["filled"]), "order_status": o["status"]})
        self.activities.sort(key=lambda a: parse_iso(a["transaction_time"]))
        return o["filled"]

    def fill_as(self, order_id, qty, price, symbol, push=True):
        """A fill of the order naming another `symbol`, listed so and (unless ``push`` is false) pushed so;
        the order itself is left as it was."""
        o = self.orders[order_id]
        aid = f"2024{next(self.seq):010d}::fill"
        when = iso(time.time())
        cum = o["filled"] + qty
        self.activities.append({
            "id": aid, "activity_type": "FILL", "transaction_time": when, "type": "partial_fill",
            "price": str(price), "qty": str(qty), "side": o["side"], "symbol": symbol,
            "leaves_qty": str(max(o["qty"] - cum, 0)), "order_id": order_id, "cum_qty": str(cum),
            "order_status": "partially_filled"})
        if push:
            self.push_event(order_id, "partial_fill", timestamp=when, price=str(price), qty=str(qty),
                            execution_id=str(uuid.uuid4()),
                            order=dict(self.view(order_id), symbol=symbol, filled_qty=str(cum)))
        return aid

    # ---- the trade_updates stream

    def stream_url(self):
        if self.channel is None:
            self.channel = TradeUpdates(self)
        return self.channel.url

    def stream_text(self, on=True):
        """Text frames (the live environment's) instead of binary ones."""
        self.text_frames = on

    def push_event(self, order_id, event, **fields):
        if self.channel is None:
            return
        data = {"event": event, "timestamp": fields.pop("timestamp", iso(time.time())), "order": self.view(order_id)}
        data.update(fields)
        self.channel.push({"stream": "trade_updates", "data": data})

    def push_activity(self, activity_id):
        """Pushes a fill again as its event said then (a venue that sends late what was listed)."""
        a = next(x for x in self.activities if x["id"] == activity_id)
        data = {"event": a["type"], "timestamp": a["transaction_time"], "price": a["price"], "qty": a["qty"],
                "execution_id": str(uuid.uuid4()), "order": dict(self.view(a["order_id"]), filled_qty=a["cum_qty"])}
        if self.channel is not None:
            self.channel.push({"stream": "trade_updates", "data": data})

    def venue_cancel(self, order_id):
        """The venue (or another session of the account) cancels the order."""
        self.orders[order_id]["status"] = "canceled"
        self.push_event(order_id, "canceled")

    def expire(self, order_id):
        self.orders[order_id]["status"] = "expired"
        self.push_event(order_id, "expired")

    def drop_stream(self):
        if self.channel is not None:
            self.channel.drop()

    def stream_counts(self):
        c = self.channel
        return {"opened": c.opened, "refused": c.refused, "subscribed": c.subscribed, "pushed": c.pushed} if c else {}

    def set_status(self, order_id, status):
        """The venue moves an order to another state (e.g. "held", "accepted")."""
        self.orders[order_id]["status"] = status

    def status(self, order_id):
        return self.orders[order_id]["status"]

    def add_activity(self, activity):
        self.activities.append(activity)

    def set_positions(self, rows):
        self.positions = rows


class TradeUpdates(AccountStream):
    """The trade_updates stream (see the module's text)."""

    def _frame(self, state, event):
        text = json.dumps(event)
        return text if self.venue.text_frames else text.encode()

    async def _reply(self, ws, msg):
        await ws.send(self._frame(None, msg))

    async def _open(self, ws, state):
        if ws.request.path != "/stream":
            return False
        authorized = False
        while True:
            msg = await asyncio.wait_for(ws.recv(), 10)
            try:
                m = json.loads(msg)
            except ValueError:
                continue
            if not isinstance(m, dict):
                continue
            if m.get("action") in ("auth", "authenticate"):
                data = m.get("data") or {}
                key = m.get("key", data.get("key_id"))
                secret = m.get("secret", data.get("secret_key"))
                authorized = (key, secret) == (self.venue.key_id, self.venue.secret)
                await self._reply(ws, {"stream": "authorization", "data": {
                    "action": "authenticate", "status": "authorized" if authorized else "unauthorized"}})
                if not authorized:
                    return False
            elif m.get("action") == "listen":
                if not authorized:
                    await self._reply(ws, {"stream": "authorization", "data": {
                        "action": "listen", "status": "unauthorized"}})
                    return False
                streams = [s for s in (m.get("data") or {}).get("streams", []) if s == "trade_updates"]
                await self._reply(ws, {"stream": "listening", "data": {"streams": streams}})
                if streams:
                    return True

    async def _message(self, ws, state, msg):
        # A listen message again (the client's keep-alive) is acknowledged.
        try:
            m = json.loads(msg)
        except ValueError:
            return
        if isinstance(m, dict) and m.get("action") == "listen":
            streams = [s for s in (m.get("data") or {}).get("streams", []) if s == "trade_updates"]
            await self._reply(ws, {"stream": "listening", "data": {"streams": streams}})
