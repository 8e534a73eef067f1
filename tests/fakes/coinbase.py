"""A loopback fake of Coinbase Advanced Trade (the parts the client uses).

Each request's bearer token is verified as the venue does, with PyJWT:
under the key's public half (``public_pem``), EdDSA for an Ed25519 key (the
CDP default, as coinbase-advanced-py 1.8.4 coinbase/jwt_generator.py signs
it) or ES256 for an EC P-256 one, the header's "alg" naming that algorithm,
issuer "cdp", "sub" and header "kid" the key name, a 32-hex-digit header nonce, a lifetime of 120 s, and a "uri" of
method, API host and path without the query. A bad token gets 401.

Orders keep their client_order_id (a repeated one gets the order it first
placed, as the venue answers), their configuration, status and filled size;
the order list filters by status, product and start date. batch_cancel
answers per order: success, UNKNOWN_CANCEL_ORDER, ORDER_IS_FULLY_FILLED or a
refusal. Fills are stamped with the time they are made unless given one,
and listed as the venue documents its fill list: its members in their order,
newest created first, filtered by ``order_ids``, ``trade_ids`` and
``product_ids`` (each repeatable) and by trade time after
``start_sequence_timestamp`` and before ``end_sequence_timestamp``, ``limit``
a page (100 unless asked for fewer) and an opaque ``cursor`` that goes on
after the page ("" on the last). The order list also filters by
``order_ids``. The venue's clock may run ahead of ours (``set_clock_ahead``):
its replies' Date and the times it stamps follow it.

The WebSocket API's user channel is served on a loopback port of its own
(``stream_url``; started once, kept across resets). A connection sends one
subscribe message per channel, {"type": "subscribe", "channel", "jwt"}; the
token is checked as the venue checks a stream token (as a request's, without
the "uri" claim), and a bad one is answered {"type": "error"} and the
connection closed. A "user" subscription is answered with the
"subscriptions" message and a snapshot of the open orders; after it each
change of an order (placed, filled, cancelled by the client or by the venue,
expired) is pushed as an "update". Every message carries the connection's
next sequence number; ``skip_sequence`` makes the next one skip a number and
``drop_stream`` cuts every connection.
"""
import asyncio
import datetime
import email.utils
import json
import re
import time
import urllib.parse

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from fakes.account_stream import AccountStream
from fakes.kit import FakeApp, reply

HOST = "api.coinbase.com"
ROOT = "/api/v3/brokerage"
ORDER_KEYS = ["client_order_id", "product_id", "side", "order_configuration"]


def iso(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def parse_iso(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


# The statuses of an order the venue still holds live: OPEN (a partly filled
# one too), PENDING (not yet confirmed), QUEUED (waiting to be placed), and
# EDIT_QUEUED / CANCEL_QUEUED (a change waiting to apply).
LIVE = ("OPEN", "PENDING", "QUEUED", "EDIT_QUEUED", "CANCEL_QUEUED")
CONFIGS = {"market_market_ioc": ["base_size"], "limit_limit_gtc": ["base_size", "limit_price"],
           "limit_limit_fok": ["base_size", "limit_price"]}


class FakeCoinbase(FakeApp):
    def reset(self, key_name="organizations/org/apiKeys/key", public_pem="", page_size=100, refuse_cancel=(), **_):
        if getattr(self, "channel", None) is None:
            self.channel = None  # the user channel, started by stream_url()
        else:
            self.channel.clear()
        self.key_name = key_name
        self.public = serialization.load_pem_public_key(public_pem.encode()) if public_pem else None
        # The one algorithm the key signs: a token naming another is refused.
        self.algorithm = "EdDSA" if isinstance(self.public, ed25519.Ed25519PublicKey) else "ES256"
        self.page_size = page_size
        self.refuse_cancel = set(refuse_cancel)
        self.orders = {}  # order_id -> dict
        self.by_client_id = {}
        self.fills = []  # newest first
        self.accounts = []
        self.seq = 0
        self.after_apply = []  # replies sent instead of the answer to orders that were placed
        self.duplicates = "return_existing"  # or "reject"
        self.fill_pages_left = None  # None: every fill list page is served
        self.ahead = 0.0  # seconds the venue's clock runs ahead of ours
        self.muted = False  # order updates lost on the way (the connection stays up)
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
            claims = jwt.decode(token, self.public, algorithms=[self.algorithm], issuer="cdp",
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
            "alg": header.get("alg") == self.algorithm,
            "kid": header.get("kid") == self.key_name,
            "nonce": bool(re.fullmatch(r"[0-9a-f]{32}", header.get("nonce", ""))),
            "sub": claims.get("sub") == self.key_name,
            "lifetime": claims["exp"] - claims["nbf"] == 120,
            "uri": claims.get("uri") == want_uri,
        }
        v["failed"] = [k for k, ok in checks.items() if not ok]
        v["token_ok"] = not v["failed"]
        return v

    def stream_token_problem(self, token):
        """Why a user channel subscription's token is refused, or None."""
        if self.public is None or not isinstance(token, str):
            return "no token"
        try:
            header = jwt.get_unverified_header(token)
            claims = jwt.decode(token, self.public, algorithms=[self.algorithm], issuer="cdp",
                                options={"require": ["exp", "nbf", "iss", "sub"]})
        except jwt.PyJWTError as e:
            return str(e)
        checks = {
            "alg": header.get("alg") == self.algorithm,
            "kid": header.get("kid") == self.key_name,
            "nonce": bool(re.fullmatch(r"[0-9a-f]{32}", header.get("nonce", ""))),
            "sub": claims.get("sub") == self.key_name,
            "lifetime": claims["exp"] - claims["nbf"] == 120,
            "no uri": "uri" not in claims,
        }
        failed = [k for k, ok in checks.items() if not ok]
        return ", ".join(failed) or None

    def now(self):
        """The venue's clock."""
        return time.time() + self.ahead

    def handle(self, req):
        if not self.judge(req)["token_ok"]:
            out = reply(401, {"error": "UNAUTHENTICATED", "message": "invalid token"})
        else:
            out = super().handle(req)
        out["headers"] = list(out.get("headers") or []) + [["Date", email.utils.formatdate(self.now(), usegmt=True)]]
        return out

    def create(self, req):
        body = req.json()
        req.verdict["body"] = body
        conf = body.get("order_configuration") or {}
        [(kind, inner)] = conf.items() if len(conf) == 1 else [(None, {})]
        if list(body) != ORDER_KEYS or kind not in CONFIGS or list(inner) != CONFIGS[kind] or \
                not all(isinstance(x, str) for x in [body["client_order_id"], body["product_id"], body["side"],
                                                      *inner.values()]):
            return reply(400, {"error": "INVALID_ARGUMENT"})
        cid = body["client_order_id"]
        if cid in self.by_client_id:
            if self.duplicates == "reject":
                return reply(400, {"error": "INVALID_ARGUMENT", "message": "duplicate client_order_id"})
            return reply(200, self.created(self.by_client_id[cid]))
        self.seq += 1
        oid = f"cb-{self.seq:04d}"
        self.by_client_id[cid] = oid
        self.orders[oid] = {"product_id": body["product_id"], "open": kind == "limit_limit_gtc", "body": body,
                            "size": float(inner["base_size"]), "filled": 0.0,
                            "status": "OPEN" if kind == "limit_limit_gtc" else "FILLED", "created": self.now()}
        if kind != "limit_limit_gtc":
            self.orders[oid]["filled"] = self.orders[oid]["size"]
        else:
            self.push_order(oid)
        if self.after_apply:
            return self.after_apply.pop(0)
        return reply(200, self.created(oid))

    def created(self, oid):
        body = self.orders[oid]["body"]
        return {"success": True, "success_response": {"order_id": oid, "product_id": body["product_id"],
                                                      "side": body["side"],
                                                      "client_order_id": body["client_order_id"]}}

    def listed(self, oid):
        o = self.orders[oid]
        row = {"order_id": oid, "product_id": o["product_id"], "status": o["status"],
               "filled_size": str(o.get("filled", 0.0)), "created_time": iso(o.get("created", self.now()))}
        if "listed_created" in o:
            row.pop("created_time")
            if o["listed_created"] is not None:
                row["created_time"] = iso(o["listed_created"])
        if "body" in o:
            row.update(client_order_id=o["body"]["client_order_id"], side=o["body"]["side"],
                       order_configuration=o["body"]["order_configuration"])
        else:
            row.update(client_order_id="", side=o.get("side", "BUY"),
                       order_configuration={"limit_limit_gtc": {"base_size": str(o.get("size", 1.0)),
                                                                "limit_price": "1"}})
        return row

    def batch_cancel(self, req):
        ids = req.json()["order_ids"]
        refused = self.refused_reply(ids)
        if refused:
            return refused
        results = []
        for oid in ids:
            o = self.orders.get(oid)
            if oid in self.refuse_cancel or self.refusal(oid) == "named":
                results.append({"success": False, "failure_reason": "COMMANDER_REJECTED_CANCEL_ORDER", "order_id": oid})
            elif o and o["status"] == "FILLED":
                results.append({"success": False, "failure_reason": "ORDER_IS_FULLY_FILLED", "order_id": oid})
            elif not o or not o["open"]:
                results.append({"success": False, "failure_reason": "UNKNOWN_CANCEL_ORDER", "order_id": oid})
            else:
                o["open"] = False
                o["status"] = "CANCELLED"
                o["cancel_reason"] = "User requested cancel"
                self.push_order(oid)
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
        p = req.params()
        statuses = [v for k, v in urllib.parse.parse_qsl(req.query) if k == "order_status"]
        if any(s not in LIVE + ("FILLED", "CANCELLED", "EXPIRED", "FAILED") for s in statuses) or \
                ("OPEN" in statuses and len(statuses) > 1):
            return reply(400, {"error": "INVALID_ARGUMENT"})
        rows = [k for k, o in sorted(self.orders.items()) if not statuses or o["status"] in statuses]
        wanted = [v for k, v in urllib.parse.parse_qsl(req.query) if k == "order_ids"]
        if wanted:
            rows = [k for k in rows if k in wanted]
        if "product_ids" in p:
            rows = [k for k in rows if self.orders[k]["product_id"] == p["product_ids"]]
        if "start_date" in p:
            start = parse_iso(p["start_date"])
            rows = [k for k in rows if self.orders[k].get("created", 0) >= start]
        page, cursor, more = self._page([self.listed(k) for k in rows], req)
        return reply(200, {"orders": page, "sequence": "0", "has_next": more, "cursor": cursor})

    def list_fills(self, req):
        pairs = urllib.parse.parse_qsl(req.query)
        filtered = any(k not in ("limit", "cursor") for k, _ in pairs)
        if self.fill_pages_left is not None and not filtered:
            if self.fill_pages_left <= 0:
                return reply(500, {"error": "INTERNAL", "message": "internal error"})
            self.fill_pages_left -= 1
        listed = self.fills
        for key, member in (("order_ids", "order_id"), ("trade_ids", "trade_id"), ("product_ids", "product_id")):
            wanted = [v for k, v in pairs if k == key]
            if wanted:
                listed = [f for f in listed if f.get(member) in wanted]
        p = req.params()
        if "start_sequence_timestamp" in p:
            start = parse_iso(p["start_sequence_timestamp"])
            listed = [f for f in listed if parse_iso(f["trade_time"]) > start]
        if "end_sequence_timestamp" in p:
            end = parse_iso(p["end_sequence_timestamp"])
            listed = [f for f in listed if parse_iso(f["trade_time"]) < end]
        page, cursor, _ = self._page(listed, req)
        return reply(200, {"fills": page, "cursor": cursor})

    def list_accounts(self, req):
        return reply(200, {"accounts": self.accounts, "has_next": False, "cursor": "", "size": len(self.accounts)})

    # --- control (test side) -------------------------------------------------------------------
    def fill(self, oid, size, price, trade_id=None, side="BUY", trade_time=None, commission="0.05", push=True,
             product_id=None, at=0, listed=True):
        """The venue fills the order; its update is pushed on the user channel unless ``push`` is false.
        ``product_id``: another product than the order's named on the fill and its update; ``at``: the fill's
        place in the newest-first list (0: the newest; more: listed late, below fills listed before it);
        ``listed`` false: the order's filled size counts it but the fill list does not show it (yet)."""
        o = self.orders[oid]
        o["filled"] = o.get("filled", 0.0) + float(size)
        o["notional"] = o.get("notional", 0.0) + float(size) * float(price)
        o["fees"] = o.get("fees", 0.0) + float(commission)
        o["fills_n"] = o.get("fills_n", 0) + 1
        if o["filled"] >= o.get("size", float("inf")) - 1e-12:
            o["open"] = False
            o["status"] = "FILLED"
        f = self.listed_fill(oid, product_id or o["product_id"], price, size, commission, side,
                             trade_time or iso(self.now()), trade_id)
        if listed:
            self.fills.insert(at, f)
        if push:
            self.push_order(oid, product_id)
        return f.get("trade_id")

    def listed_fill(self, oid, product_id, price, size, commission="0.05", side="BUY", trade_time=None, trade_id=None):
        """A fill as the venue's fill list shows it (the documented members, in their order); ``trade_id``
        False leaves the id out."""
        self.seq += 1
        when = trade_time or iso(self.now())
        f = {"entry_id": f"e{self.seq}", "trade_id": trade_id or f"t-{self.seq}", "order_id": oid,
             "trade_time": when, "trade_type": "FILL", "price": str(price), "size": str(size),
             "commission": str(commission), "product_id": product_id, "sequence_timestamp": when,
             "liquidity_indicator": "MAKER", "size_in_quote": False, "user_id": "3333-333333-3333333", "side": side,
             "retail_portfolio_id": "", "fillSource": "FILL_SOURCE_UNKNOWN",
             "commission_detail_total": {"total_commission": str(commission), "gst_commission": "0",
                                         "withholding_commission": "0", "client_commission": "0"}}
        if trade_id is False:
            del f["trade_id"]
        return f

    def fill_foreign(self, count, start, step, product_id="BTC-USD", at=0):
        """``count`` fills of other programs' orders on the account (one order each), made at ``start``,
        ``start + step``, ... (unix seconds), listed at position ``at`` (0: the newest)."""
        rows = [self.listed_fill(f"foreign-{self.seq + n:06d}", product_id, "0.5", "1", trade_time=iso(start + n * step))
                for n in range(count)]
        self.fills[at:at] = rows[::-1]

    def list_late(self, fill, at):
        """A fill listed late: put at position ``at`` of the newest-first list, below fills listed before it."""
        self.fills.insert(at, fill)

    def set_clock_ahead(self, secs):
        """The venue's clock runs ``secs`` ahead of ours from now on."""
        self.ahead = float(secs)

    def serve_fill_pages(self, n):
        """Only the next ``n`` pages of the whole fill list are served; later ones get a 500 (None: all
        again). Filtered listings (one order's fills) are served all the same."""
        self.fill_pages_left = n

    # --- the user channel ----------------------------------------------------------------------
    def stream_url(self):
        if self.channel is None:
            self.channel = UserChannel(self)
        return self.channel.url

    def channel_order(self, oid):
        """An order as the user channel shows it."""
        o = self.orders[oid]
        body = o.get("body") or {}
        filled = o.get("filled", 0.0)
        conf = next(iter((body.get("order_configuration") or {"limit_limit_gtc": {}}).keys()))
        return {"order_id": oid, "client_order_id": body.get("client_order_id", ""),
                "cumulative_quantity": str(filled), "leaves_quantity": str(max(o.get("size", 0.0) - filled, 0.0)),
                "avg_price": str(o.get("notional", 0.0) / filled) if filled else "0",
                "total_fees": str(o.get("fees", 0.0)), "status": o["status"], "product_id": o["product_id"],
                "creation_time": iso(o.get("created", self.now())),
                "order_side": body.get("side", o.get("side", "BUY")),
                "order_type": "Market" if conf.startswith("market") else "Limit",
                "cancel_reason": o.get("cancel_reason", ""), "reject_reason": o.get("reject_reason", ""),
                "number_of_fills": str(o.get("fills_n", 0)), "product_type": "SPOT"}

    def push_order(self, oid, product_id=None):
        if self.channel is not None and not self.muted:
            order = self.channel_order(oid)
            if product_id:
                order["product_id"] = product_id
            self.channel.push({"type": "update", "orders": [order]})

    def push_odd(self, oid, **fields):
        """The order's update pushed with `fields` in place of its own (a garbled figure)."""
        order = self.channel_order(oid)
        order.update(fields)
        self.channel.push({"type": "update", "orders": [order]})

    def venue_cancel(self, oid, reason="Cancelled by the venue"):
        """The venue (or another session of the account) cancels the order."""
        o = self.orders[oid]
        o.update(open=False, status="CANCELLED", cancel_reason=reason)
        self.push_order(oid)

    def expire(self, oid):
        o = self.orders[oid]
        o.update(open=False, status="EXPIRED")
        self.push_order(oid)

    def mute_stream(self, on):
        """Order updates are lost on the way while ``on`` (heartbeats and the connection carry on)."""
        self.muted = bool(on)

    def drop_stream(self):
        if self.channel is not None:
            self.channel.drop()

    def skip_sequence(self):
        """The next message of every connection skips a sequence number (a message lost on the way)."""
        if self.channel is not None:
            self.channel.each(lambda state: state.update(seq=state["seq"] + 1))

    def stream_counts(self):
        c = self.channel
        return {"opened": c.opened, "refused": c.refused, "subscribed": c.subscribed, "pushed": c.pushed} if c else {}

    def add_fill(self, fill):
        """A fill as the venue lists it (newest first)."""
        self.fills.insert(0, fill)

    def apply_then(self, *replies):
        """The next orders are placed, but answered with these replies instead."""
        self.after_apply.extend(replies)

    def set_duplicates(self, mode):
        self.duplicates = mode

    def order_count(self):
        return len(self.orders)

    def order_id_for(self, client_order_id):
        """The venue's id of the order placed under that client_order_id (None: none)."""
        return self.by_client_id.get(client_order_id)

    def add_open(self, n, product_id="ETH-USD"):
        for _ in range(n):
            self.seq += 1
            self.orders[f"ext-{self.seq:04d}"] = {"product_id": product_id, "open": True, "status": "OPEN",
                                                  "size": 1.0, "filled": 0.0, "created": self.now()}

    def list_created(self, oid, when):
        """The order's listings give `when` (unix seconds) as its creation time; None: give none."""
        self.orders[oid]["listed_created"] = when

    def set_status(self, oid, status):
        """The venue moves an order to another state (e.g. "QUEUED")."""
        self.orders[oid]["status"] = status
        self.orders[oid]["open"] = status in LIVE

    def open_count(self):
        return sum(1 for o in self.orders.values() if o["open"])

    def set_accounts(self, accounts):
        self.accounts = accounts

    def order_state(self, oid):
        return self.orders.get(oid)


class UserChannel(AccountStream):
    """The user channel of the WebSocket API (see the module's text)."""

    def _frame(self, state, event, channel="user"):
        state["seq"] += 1
        return json.dumps({"channel": channel, "client_id": "", "timestamp": iso(self.venue.now()),
                           "sequence_num": state["seq"] - 1, "events": [event]})

    async def _open(self, ws, state):
        state["seq"] = 0
        channels = []
        while "user" not in channels:
            # The venue drops a connection that subscribes to nothing within 5 s.
            msg = await asyncio.wait_for(ws.recv(), 5)
            try:
                sub = json.loads(msg)
            except ValueError:
                sub = None
            if not isinstance(sub, dict) or sub.get("type") != "subscribe":
                continue
            if self.venue.stream_token_problem(sub.get("jwt")):
                await ws.send(json.dumps({"type": "error", "message": "authentication failure"}))
                return False
            channels.append(sub.get("channel"))
            await ws.send(self._frame(state, {"subscriptions": {c: [] for c in channels}}, channel="subscriptions"))
        with self.venue.lock:
            open_orders = [self.venue.channel_order(k) for k, o in sorted(self.venue.orders.items()) if o["open"]]
        await ws.send(self._frame(state, {"type": "snapshot", "orders": open_orders}))
        return True
