"""A fake Hyperliquid API (/info and /exchange) that checks requests as the venue does.

Signed actions: the body's members in order (action, nonce, signature, then
vaultAddress), the connection id recomputed from the action's MessagePack form
with the Python ``msgpack`` package (+ nonce + vault flag), the EIP-712 Agent
signature recovered with eth-account; a reused nonce is refused. Orders are
held to the venue's rules and refused its way: prices off the grid (five
significant figures, (6 for perpetuals, 8 for spot) - szDecimals decimals),
sizes with more than szDecimals decimals, values under $10.

Info queries: meta, spotMeta, allMids, userFillsByTime, clearinghouseState,
openOrders (what is left of each open order, with origSz) and orderStatus (by
oid or cloid). A partly filled order stays open with what is left.

scheduleCancel (the dead-man's switch) as the venue documents it: a signed
{"type": "scheduleCancel", "time": ms} at least 5 s ahead of the venue's clock
cancels every open order of the account at that time (status
"scheduledCancel") unless scheduled again; the action without a time removes
the schedule; at most 10 firings a day. A real timer fires it; ``guard``
tells the schedule and the firings.

The account stream (``user_stream=True`` when mounted; else its upgrade is
answered 404): a WebSocket at /ws beside the API (tests/fakes/hub_ws.py)
taking {"method": "subscribe", "subscription": {"type": "orderUpdates" or
"userFills", "user": address}} and {"method": "ping"}. Each subscription is
answered with a "subscriptionResponse"; userFills then sends the account's
fills so far as one message with "isSnapshot": true. Afterwards every order
change of the account (placed, filled, cancelled by the account or by its
scheduleCancel) is pushed on orderUpdates and every fill on userFills, as the
venue pushes them; ``ws_drop`` cuts every connection without a close frame.

Test-side helpers (``fill``, ``set_mids``, ``set_positions``, ``after_apply``,
``place_direct``) go through ``Mount.call``; ``after_apply`` queues a reply
(a lost connection, a 5xx, a garbled body) that the next order action gets
*after* the venue applied it.
"""
import copy
import json
import threading
import time
from decimal import Decimal

import msgpack
from eth_account import Account
from eth_account.messages import encode_typed_data
from eth_utils import keccak

from fakes.hub_ws import HubStream
from fakes.kit import FakeApp, reply

PERPS = [{"name": "BTC", "szDecimals": 5}, {"name": "ETH", "szDecimals": 4}, {"maxLeverage": 3},
         {"name": "SOL", "szDecimals": 2}]
SPOT = {"tokens": [{"name": "USDC", "index": 0, "szDecimals": 8}, {"name": "PURR", "index": 1, "szDecimals": 0}],
        "universe": [{"name": "PURR/USDC", "index": 0, "tokens": [1, 0]}]}


def connection_id(action, nonce, vault):
    data = msgpack.packb(action) + nonce.to_bytes(8, "big")
    data += b"\x00" if vault is None else b"\x01" + bytes.fromhex(vault[2:])
    return keccak(data)


def recover_agent(action, nonce, vault, source, sig):
    msg = {
        "types": {
            "EIP712Domain": [{"name": "name", "type": "string"}, {"name": "version", "type": "string"},
                             {"name": "chainId", "type": "uint256"}, {"name": "verifyingContract", "type": "address"}],
            "Agent": [{"name": "source", "type": "string"}, {"name": "connectionId", "type": "bytes32"}],
        },
        "primaryType": "Agent",
        "domain": {"name": "Exchange", "version": "1", "chainId": 1337,
                   "verifyingContract": "0x0000000000000000000000000000000000000000"},
        "message": {"source": source, "connectionId": connection_id(action, nonce, vault)},
    }
    signature = bytes.fromhex(sig["r"][2:]) + bytes.fromhex(sig["s"][2:]) + bytes([sig["v"]])
    return Account.recover_message(encode_typed_data(full_message=msg), signature=signature).lower()


def size_on_grid(size_text, sz_decimals):
    d = Decimal(size_text).normalize()
    return max(0, -d.as_tuple().exponent) <= sz_decimals


def on_grid(price_text, sz_decimals, spot=False):
    d = Decimal(price_text)
    if d == d.to_integral_value():
        return True
    digits = d.normalize().as_tuple()
    decimals = -digits.exponent if digits.exponent < 0 else 0
    significant = len(digits.digits)
    return significant <= 5 and decimals <= (8 if spot else 6) - sz_decimals


ORDER_MEMBERS = ["a", "b", "p", "s", "r", "t", "c"]


class FakeHyperliquid(HubStream, FakeApp):
    MIN_SCHEDULE_MS = 5_000
    MAX_TRIGGERS_A_DAY = 10

    def reset(self, address="", source="a", vault=None, user_stream=False, **_):
        if getattr(self, "timer", None) is not None:
            self.timer.cancel()
        self.timer = None
        self.ws_reset(user_stream)  # entries: {"conn", "subs": {(type, user)}, "received": [...]}
        self.schedule = None  # ms the open orders are cancelled at
        self.schedules = []  # every time set or removed (None), in order
        self.fired = []  # (scheduled ms, oids cancelled)
        self.address = address.lower()
        self.source = source
        self.vault = vault
        self.nonces = set()
        self.orders = {}  # oid -> record
        self.fills = []
        self.mids = {"BTC": "67543.5", "ETH": "3000.1"}
        self.positions = []
        self.next_oid = 1000
        self.perps = copy.deepcopy(PERPS)
        self.after = []  # replies the next order actions get once applied
        self.fill_reads_failing = 0  # the next fill list reads answered 500
        self.routes = {("POST", "/info"): self.info, ("POST", "/exchange"): self.exchange}

    # ---- checks

    def judge(self, req):
        if req.path == "/exchange":
            self.check_action(req)

    def check_action(self, req):
        v = req.verdict
        problems = []
        try:
            pairs = req.json(object_pairs_hook=lambda p: p)
            body = req.json()
        except ValueError:
            v["problems"] = ["body is not JSON"]
            return None
        keys = [k for k, _ in pairs]
        want = ["action", "nonce", "signature"] + (["vaultAddress"] if self.vault else [])
        if keys != want:
            problems.append(f"members {keys}")
        if req.header("Content-Type") != "application/json":
            problems.append("content type")
        sig = body.get("signature") or {}
        if list(sig) != ["r", "s", "v"]:
            problems.append("signature members")
        nonce = body.get("nonce")
        if not isinstance(nonce, int) or abs(nonce - time.time() * 1000) > 60_000:
            problems.append("nonce")
        if not problems:
            try:
                signer = recover_agent(body["action"], nonce, body.get("vaultAddress"), self.source, sig)
            except Exception as exc:
                signer = f"unrecoverable: {exc}"
            v["signer"] = signer
            if signer != self.address:
                problems.append("invalid signature")
            if self.vault and body.get("vaultAddress") != self.vault.lower():
                problems.append("vault")
        v["problems"] = problems
        v["nonce"] = nonce
        v["action"] = body.get("action")
        return body

    # ---- routes

    def info(self, req):
        if req.header("Content-Type") != "application/json":
            return reply(422, body="Failed to deserialize the JSON body")
        q = req.json()
        t = q.get("type")
        req.verdict["type"] = t
        if t == "meta":
            return reply(200, {"universe": self.perps})
        if t == "spotMeta":
            return reply(200, SPOT)
        if t == "allMids":
            return reply(200, self.mids)
        if t in ("userFillsByTime", "clearinghouseState") and q.get("user") != self.address:
            return reply(200, [] if t == "userFillsByTime" else {"assetPositions": []})
        if t == "userFillsByTime":
            req.verdict["startTime"] = q.get("startTime")
            if self.fill_reads_failing > 0:
                self.fill_reads_failing -= 1
                return reply(500, body="internal error")
            return reply(200, [f for f in self.fills if f["time"] >= q["startTime"]])
        if t == "clearinghouseState":
            return reply(200, {"assetPositions": self.positions, "withdrawable": "0"})
        if t == "openOrders":
            if q.get("user") != self.address:
                return reply(200, [])
            return reply(200, [self.open_entry(o) for o in self.orders.values() if o["open"]])
        if t == "orderStatus":
            req.verdict["oid"] = q.get("oid")
            key = q.get("oid")
            o = None
            if q.get("user") == self.address:
                if isinstance(key, int):
                    o = self.orders.get(key)
                elif isinstance(key, str):
                    o = next((x for x in self.orders.values() if x["cloid"] == key), None)
            if o is None:
                return reply(200, {"status": "unknownOid"})
            entry = dict(self.open_entry(o), cloid=o["cloid"], orderType="Limit", tif=o["tif"], reduceOnly=False)
            return reply(200, {"status": "order", "order": {"order": entry, "status": o["status"],
                                                             "statusTimestamp": int(time.time() * 1000)}})
        return reply(422, body="Failed to deserialize the JSON body")

    @staticmethod
    def open_entry(o):
        entry = {"coin": o["coin"], "side": "B" if o["buy"] else "A", "limitPx": o["px"], "sz": o["left"],
                 "oid": o["oid"], "timestamp": o["time"], "origSz": o["sz"], "cloid": o["cloid"]}
        if "listed_time" in o:
            entry.pop("timestamp")
            if o["listed_time"] is not None:
                entry["timestamp"] = o["listed_time"]
        return entry

    def list_created(self, oid, when):
        """The order's listings give `when` (unix seconds) as its creation time; None: give none."""
        self.orders[int(oid)]["listed_time"] = None if when is None else int(when * 1000)

    def exchange(self, req):
        body = self.check_action(req)
        problems = req.verdict.get("problems", ["body is not JSON"])
        if problems:
            if "invalid signature" in problems:
                return reply(200, {"status": "err", "response": "User or API Wallet does not exist."})
            return reply(422, body="Failed to deserialize the JSON body: " + "; ".join(problems))
        nonce = body["nonce"]
        if nonce in self.nonces:
            return reply(200, {"status": "err", "response": "Invalid nonce: duplicate nonce"})
        self.nonces.add(nonce)
        action = body["action"]
        kind = action.get("type")
        if kind == "order":
            out = self.place(action)
            return self.after.pop(0) if self.after else out
        if kind in ("cancel", "cancelByCloid"):
            statuses = []
            for c in action["cancels"]:
                if kind == "cancel":
                    o = self.orders.get(c["o"])
                else:
                    o = next((x for x in self.orders.values() if x["cloid"] == c["cloid"]), None)
                oid = o["oid"] if o else c.get("o")
                refused = self.refused_reply([oid])
                if refused:
                    return refused
                if o and o["open"] and self.refusal(oid) == "named":
                    statuses.append({"error": "Order could not be canceled."})
                elif o and o["open"]:
                    o["open"] = False
                    o["status"] = "canceled"
                    self.push_order(o)
                    statuses.append("success")
                else:
                    statuses.append({"error": "Order was never placed, already canceled, or filled."})
            return reply(200, {"status": "ok", "response": {"type": "cancel", "data": {"statuses": statuses}}})
        if kind == "scheduleCancel":
            return self.schedule_cancel(action)
        return reply(422, body="Failed to deserialize the JSON body")

    # ---- the dead-man's switch

    def schedule_cancel(self, action):
        at = action.get("time")
        if list(action) not in (["type"], ["type", "time"]) or (
                "time" in action and (not isinstance(at, int) or isinstance(at, bool) or at < 0)):
            return reply(422, body="Failed to deserialize the JSON body")
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        if at is None:
            self.schedule = None
            self.schedules.append(None)
            return reply(200, {"status": "ok", "response": {"type": "default"}})
        if at < time.time() * 1000 + self.MIN_SCHEDULE_MS:
            return reply(200, {"status": "err", "response": "Scheduled cancel time too early, must be at least "
                                                            "5 seconds from now."})
        day = int(time.time() // 86400)
        if sum(1 for t, _ in self.fired if t // 86_400_000 == day) >= self.MAX_TRIGGERS_A_DAY:
            return reply(200, {"status": "err", "response": "Too many cancels scheduled today."})
        self.schedule = at
        self.schedules.append(at)
        self.timer = threading.Timer(max(0.0, at / 1000 - time.time()), self.fire, args=(at,))
        self.timer.daemon = True
        self.timer.start()
        return reply(200, {"status": "ok", "response": {"type": "default"}})

    def fire(self, at):
        with self.lock:
            if self.schedule != at:  # scheduled again or removed since
                return
            cancelled = []
            for o in self.orders.values():
                if o["open"]:
                    o["open"] = False
                    o["status"] = "scheduledCancel"
                    self.push_order(o)
                    cancelled.append(o["oid"])
            self.schedule = None
            self.timer = None
            self.fired.append((at, cancelled))

    def guard(self):
        return {"schedule": self.schedule, "schedules": list(self.schedules), "fired": list(self.fired)}

    def place(self, action):
        statuses = []
        for o in action["orders"]:
            if list(o) != ORDER_MEMBERS or list(action) != ["type", "orders", "grouping"]:
                return reply(422, body="Failed to deserialize the JSON body")
            asset = o["a"]
            spot = asset >= 10000
            if spot:
                pair = next(u for u in SPOT["universe"] if u["index"] == asset - 10000)
                base = next(t for t in SPOT["tokens"] if t["index"] == pair["tokens"][0])
                coin, sz_dec = pair["name"], base["szDecimals"]
            else:
                coin, sz_dec = self.perps[asset]["name"], self.perps[asset]["szDecimals"]
            if not on_grid(o["p"], sz_dec, spot=spot):
                statuses.append({"error": "Order has invalid price."})
                continue
            if not size_on_grid(o["s"], sz_dec):
                statuses.append({"error": "Order has invalid size."})
                continue
            if Decimal(o["p"]) * Decimal(o["s"]) < 10:
                statuses.append({"error": "Order must have minimum value of $10."})
                continue
            statuses.append({"resting": {"oid": self.add_order(coin, o["b"], o["p"], o["s"], o["c"],
                                                               o["t"]["limit"]["tif"])}})
        return reply(200, {"status": "ok", "response": {"type": "order", "data": {"statuses": statuses}}})

    def add_order(self, coin, buy, px, sz, cloid, tif="Gtc"):
        self.next_oid += 1
        oid = self.next_oid
        self.orders[oid] = {"oid": oid, "coin": coin, "buy": buy, "px": px, "sz": sz, "left": sz, "cloid": cloid,
                            "open": True, "status": "open", "tif": tif, "time": int(time.time() * 1000)}
        self.push_order(self.orders[oid])
        return oid

    # ---- test-side helpers

    def after_apply(self, scripted):
        self.after.append(scripted)

    def fail_fill_reads(self, n):
        """The next ``n`` fill list reads (userFillsByTime) fail with a 500."""
        self.fill_reads_failing = n

    def set_sz_decimals(self, coin, n):
        next(p for p in self.perps if p.get("name") == coin)["szDecimals"] = n

    def place_direct(self, coin, buy, px, sz, cloid=None):
        """An order the account holds that this client never placed (another
        session, or one whose reply was lost)."""
        return self.add_order(coin, buy, px, sz, cloid)

    def fill(self, oid, sz, *, px=None, tid=None, fee="0.01", crossed=True, at=None, push=True, builder_fee=None):
        """The account's order fills by `sz`; pushed on the stream unless `push` is false (a fill made
        while the stream is down). `fee` is in the fill's feeToken (see fill_entry)."""
        o = self.orders[oid]
        left = Decimal(o["left"]) - Decimal(str(sz))
        o["left"] = format(max(left, Decimal(0)).normalize(), "f")
        if left <= 0:
            o["open"] = False
            o["status"] = "filled"
        f = self.fill_entry(oid, str(sz), px=px, tid=tid, fee=fee, crossed=crossed, at=at, builder_fee=builder_fee)
        self.fills.append(f)
        if push:
            self.push_order(o)
            self.push_fills([f])
        return f

    def fill_entry(self, oid, sz, *, px=None, tid=None, fee="0.01", crossed=True, at=None, builder_fee=None):
        """The venue's entry (WsFill, as userFills and userFillsByTime give it; the info endpoint's
        "Retrieve a user's fills") of a fill of the order. The fee is in ``feeToken``: USDC, or on a
        spot buy the token bought; ``builderFee`` (the builder's share, part of the fee) is there only
        when not zero."""
        o = self.orders[oid]
        spot = next((u for u in SPOT["universe"] if u["name"] == o["coin"]), None)
        if spot is not None:
            base = next(t["name"] for t in SPOT["tokens"] if t["index"] == spot["tokens"][0])
            quote = next(t["name"] for t in SPOT["tokens"] if t["index"] == spot["tokens"][1])
            token, direction = (base, "Buy") if o["buy"] else (quote, "Sell")
        else:
            token, direction = "USDC", "Open Long" if o["buy"] else "Open Short"
        f = {"coin": o["coin"], "px": px or o["px"], "sz": sz, "side": "B" if o["buy"] else "A",
             "time": at if at is not None else int(time.time() * 1000), "oid": oid, "fee": fee,
             "crossed": crossed, "startPosition": "0.0", "dir": direction, "closedPnl": "0.0",
             "hash": "0x" + "00" * 32, "feeToken": token}
        if builder_fee is not None:
            f["builderFee"] = builder_fee
        if tid is not None:
            f["tid"] = tid
        return f

    def odd_fill(self, oid, tid, push=True, **fields):
        """An entry naming the order with `fields` in place of its own (a coin, a size no fill of the
        order could have), listed and, unless `push` is false, pushed; the order is left as it was."""
        f = self.fill_entry(oid, fields.pop("sz", "0.01"), tid=tid)
        f.update(fields)
        self.add_fill(f, push=push)
        return f

    def push_burst(self, oid, count):
        """One userFills message of `count` fills of the order (a busy account's burst, megabytes in one
        frame), pushed only; its length in bytes."""
        first = 900_000_000
        fills = [self.fill_entry(oid, "0.00001", tid=first + i) for i in range(count)]
        message = {"channel": "userFills", "data": {"user": self.address, "fills": fills}}
        self.ws_send("userFills", self.address, message)
        return len(json.dumps(message))

    def add_fill(self, f, push=False):
        self.fills.append(f)
        if push:
            self.push_fills([f])

    # ---- the account stream

    def ws_entry(self):
        return {"subs": set()}

    def ws_answer(self, entry, text):
        try:
            msg = json.loads(text)
        except ValueError:
            return [{"channel": "error", "data": f"Invalid message: {text}"}]
        if msg == {"method": "ping"}:
            return [{"channel": "pong"}]
        sub = msg.get("subscription") if isinstance(msg, dict) else None
        if (not isinstance(msg, dict) or msg.get("method") != "subscribe" or not isinstance(sub, dict)
                or sub.get("type") not in ("orderUpdates", "userFills") or not isinstance(sub.get("user"), str)):
            return [{"channel": "error", "data": f"Invalid subscription: {text}"}]
        user = sub["user"].lower()
        entry["subs"].add((sub["type"], user))
        out = [{"channel": "subscriptionResponse", "data": msg}]
        if sub["type"] == "userFills":
            fills = list(self.fills) if user == self.address else []
            out.append({"channel": "userFills", "data": {"isSnapshot": True, "user": user, "fills": fills}})
        return out

    def ws_send(self, kind, user, message):
        self.ws_push(lambda e: (kind, user) in e["subs"], message)

    def account(self):
        return (self.vault or self.address).lower()

    def push_order(self, o):
        update = {"order": self.open_entry(o), "status": o["status"], "statusTimestamp": int(time.time() * 1000)}
        self.ws_send("orderUpdates", self.account(), {"channel": "orderUpdates", "data": [update]})

    def push_fills(self, fills):
        self.ws_send("userFills", self.address,
                     {"channel": "userFills", "data": {"user": self.address, "fills": list(fills)}})

    def venue_cancel(self, oid, status="canceled"):
        """The venue cancels an open order itself (margin, a delisting, another session: `status`)."""
        o = self.orders[oid]
        o["open"] = False
        o["status"] = status
        self.push_order(o)

    def ws_subscribed(self):
        """How many stream connections hold both subscriptions."""
        return sum(1 for e in self.ws_conns if {t for t, _ in e["subs"]} == {"orderUpdates", "userFills"})


    def set_mids(self, mids):
        self.mids = mids

    def set_positions(self, positions):
        self.positions = positions

    def order(self, oid):
        return self.orders.get(oid)
