"""A fake of Polymarket's authenticated user channel (/ws/user) on 127.0.0.1.

A client opens the WebSocket and sends its subscription, a JSON object
{"auth": {"apiKey", "secret", "passphrase"}, "type": "user", "markets": [...]}.
Credentials that are not the account's are answered as the venue answers
them: the connection is dropped, nothing said. A text "PING" is answered
"PONG" (the channel's keep-alive). Once subscribed, a connection is sent the
account's `order` and `trade` events as the test makes them.

Trades are the CLOB fake's (tests/fakes/polymarket.py, in the hub process):
``fill`` makes one there through its mount and pushes it here in the
channel's documented form (channel_trade_of: event_type "trade", status
MATCHED, matchtime; no trader_side, no fee rate, maker orders without a
side); ``push_status`` sends a later status of one (MINED,
CONFIRMED, FAILED). ``drop`` cuts every connection without a close frame;
``refuse_connections`` makes new connections fail as a refused subscription
does, until it is turned off. Events put in ``before_pong`` are sent to each
new connection once its subscription is taken and before the answer to its
first PING (what the account did in that moment reaches the client before
the PONG does).
"""
import asyncio
import json
import threading
import time

import websockets

from fakes.ws_stream import LoopbackWsServer


class FakePolymarketUser(LoopbackWsServer):
    def __init__(self, api_key, secret, passphrase):
        self.auth = {"apiKey": api_key, "secret": secret, "passphrase": passphrase}
        self.subscriptions = []  # every subscription message received, parsed
        self.refused = 0  # connections dropped over their credentials
        self.pings = 0
        self.pongs = []  # for each PONG sent: the connection's count of PONGs so far (1: its first)
        self.before_pong = []
        self.sent = []  # every event sent (to at least one connection)
        self.trades = {}  # id -> the channel's form of each trade pushed
        self._refusing = False
        self._live = set()
        self._lock = threading.Lock()
        self._serve()

    @property
    def subscribed(self):
        with self._lock:
            return len(self._live)

    async def _handle(self, ws):
        try:
            if ws.request.path != "/ws/user":
                await ws.close(1008, "unknown channel")
                return
            first = await ws.recv()
            try:
                sub = json.loads(first)
            except ValueError:
                sub = None
            with self._lock:
                self.subscriptions.append(sub)
                ok = (not self._refusing and isinstance(sub, dict) and sub.get("auth") == self.auth
                      and str(sub.get("type", "")).lower() == "user")
                if not ok:
                    self.refused += 1
            if not ok:
                ws.transport.abort()
                return
            with self._lock:
                self._live.add(ws)
                early = [json.dumps(e) for e in self.before_pong]
            answered = 0
            async for msg in ws:
                if msg == "PING":
                    if answered == 0:
                        for text in early:
                            await ws.send(text)
                    answered += 1
                    with self._lock:
                        self.pings += 1
                    await ws.send("PONG")
                    with self._lock:
                        self.pongs.append(answered)
        except (websockets.ConnectionClosed, ConnectionError):
            pass
        finally:
            with self._lock:
                self._live.discard(ws)

    # ---- test side

    def _send_all(self, text):
        async def send():
            with self._lock:
                targets = list(self._live)
            for ws in targets:
                try:
                    await ws.send(text)
                except websockets.ConnectionClosed:
                    pass
            return len(targets)
        return asyncio.run_coroutine_threadsafe(send(), self._loop).result(10)

    def push(self, event):
        """Sends one event (a dict) to every subscribed connection; how many got it."""
        with self._lock:
            self.sent.append(event)
        return self._send_all(json.dumps(event))

    def channel_trade(self, trade, status="MATCHED", owner=None, with_rate=False):
        """The user channel's form of a trade the CLOB fake lists (channel_trade_of)."""
        return channel_trade_of(trade, owner or self.auth["apiKey"], status=status, with_rate=with_rate)

    def fill(self, pm, order_id, size, push=True, **kw):
        """The CLOB fake fills our order (Mount ``pm``); the trade is pushed here when ``push``."""
        trade = pm.call("fill", order_id, size, **kw)
        t = self.channel_trade(trade, with_rate=kw.get("push_rate", False))
        with self._lock:
            self.trades[t["id"]] = t
        if push:
            self.push(t)
        return trade

    def push_status(self, trade_id, status):
        """A later status of a pushed trade (MINED, CONFIRMED, FAILED)."""
        with self._lock:
            t = dict(self.trades[trade_id], status=status, last_update=str(int(time.time())))
        return self.push(t)

    def drop(self):
        """Every connection is cut without a close frame."""
        def cut():
            with self._lock:
                for ws in self._live:
                    ws.transport.abort()
        self._loop.call_soon_threadsafe(cut)

    def refuse_connections(self, on=True):
        with self._lock:
            self._refusing = on

    def wait_subscribed(self, n=1, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            if self.subscribed >= n:
                return True
            time.sleep(0.01)
        return False



# ---------------------------------------------------------------------------
# The CLOB fake's own user channel, served by the hub (tests/fakes/kit.py) on
# the handler thread of each connection: plain RFC 6455 framing over the
# handler's socket. Every trade and order event the CLOB fake makes is pushed
# to each subscribed connection, followed by a WebSocket ping; the push waits
# for the client's pong, which a client sends only after it read (and
# handled) the event before it. So whatever the fake did is in the client
# when the fake's answer arrives, as it would be a moment later at the venue,
# and a test's next poll sees it.

import base64 as _b64
import hashlib as _hashlib
import struct as _struct

_WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
# How long a push waits for the client's pong before it goes on without it.
_PONG_WAIT = 2.0


class _Conn:
    def __init__(self, sock):
        self.sock = sock
        self.write_lock = threading.Lock()
        self.pongs = {}  # ping payload -> threading.Event
        self.pongs_lock = threading.Lock()
        self.counter = 0

    def send(self, opcode, payload):
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([n])
        elif n < 1 << 16:
            head += bytes([126]) + _struct.pack(">H", n)
        else:
            head += bytes([127]) + _struct.pack(">Q", n)
        with self.write_lock:
            self.sock.sendall(head + payload)

    def push(self, text):
        """Sends the event, then a ping; waits for its pong (the client has read the event)."""
        with self.pongs_lock:
            self.counter += 1
            token = f"push-{self.counter}".encode()
            done = self.pongs[token] = threading.Event()
        try:
            self.send(0x1, text.encode())
            self.send(0x9, token)
        except OSError:
            return False
        done.wait(_PONG_WAIT)
        with self.pongs_lock:
            self.pongs.pop(token, None)
        return done.is_set()

    def pong(self, payload):
        with self.pongs_lock:
            ev = self.pongs.get(payload)
        if ev is not None:
            ev.set()


def _read_exact(rfile, n):
    data = rfile.read(n)
    if data is None or len(data) < n:
        raise ConnectionError("closed")
    return data


def _read_frame(rfile):
    b0, b1 = _read_exact(rfile, 2)
    opcode, masked, n = b0 & 0x0F, b1 & 0x80, b1 & 0x7F
    if n == 126:
        n = _struct.unpack(">H", _read_exact(rfile, 2))[0]
    elif n == 127:
        n = _struct.unpack(">Q", _read_exact(rfile, 8))[0]
    mask = _read_exact(rfile, 4) if masked else b"\0\0\0\0"
    data = bytearray(_read_exact(rfile, n))
    for i in range(n):
        data[i] ^= mask[i % 4]
    return opcode, bytes(data)


class HubUserChannel:
    """The user channel of a CLOB fake in the hub: ``serve`` runs one connection; ``push`` sends an event to
    every subscribed one. The credentials are the fake's (``auth()``); ``on`` False refuses every
    subscription as refused credentials are (the connection dropped)."""

    def __init__(self, auth):
        self.auth = auth
        self.on = True
        self.lock = threading.Lock()
        self.live = []
        self.subscriptions = 0
        self.refused = 0
        # Subscriptions received but not yet taken: answered (PING/PONG) yet sent no event, as the venue does
        # before it has taken a subscription it never confirms.
        self.holding = False
        self.held = []

    def serve(self, path, handler):
        key = handler.headers.get("Sec-WebSocket-Key")
        if path != "/ws/user" or not key:
            handler.send_response(404)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return
        accept = _b64.b64encode(_hashlib.sha1((key + _WS_GUID).encode()).digest()).decode()
        handler.send_response(101, "Switching Protocols")
        handler.send_header("Upgrade", "websocket")
        handler.send_header("Connection", "Upgrade")
        handler.send_header("Sec-WebSocket-Accept", accept)
        handler.end_headers()
        handler.wfile.flush()
        conn = _Conn(handler.connection)
        try:
            opcode, first = _read_frame(handler.rfile)
            try:
                sub = json.loads(first)
            except ValueError:
                sub = None
            ok = (self.on and opcode == 0x1 and isinstance(sub, dict) and sub.get("auth") == self.auth()
                  and str(sub.get("type", "")).lower() == "user")
            with self.lock:
                self.subscriptions += 1
                if not ok:
                    self.refused += 1
            if not ok:
                return  # dropped without a word, as the venue drops refused credentials
            with self.lock:
                (self.held if self.holding else self.live).append(conn)
            while True:
                opcode, data = _read_frame(handler.rfile)
                if opcode == 0x8:
                    break
                if opcode == 0x9:
                    conn.send(0xA, data)
                elif opcode == 0xA:
                    conn.pong(data)
                elif opcode == 0x1 and data == b"PING":
                    conn.send(0x1, b"PONG")
        except (ConnectionError, OSError, ValueError):
            pass
        finally:
            with self.lock:
                if conn in self.live:
                    self.live.remove(conn)
                if conn in self.held:
                    self.held.remove(conn)

    def push(self, event):
        """Sends one event to every subscribed connection, each read by its client before this returns."""
        with self.lock:
            targets = list(self.live)
        text = json.dumps(event)
        return sum(1 for c in targets if c.push(text))

    def subscribed(self):
        with self.lock:
            return len(self.live)

    def hold(self, on):
        """On: new subscriptions are not taken until it is turned off (then every held one is)."""
        with self.lock:
            self.holding = bool(on)
            if not on:
                self.live.extend(self.held)
                self.held = []

    def drop(self):
        import socket
        with self.lock:
            targets, self.live, self.held = self.live + self.held, [], []
        for c in targets:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def channel_order(order, what, owner, status=None):
    """The user channel's ``order`` event of one of the CLOB fake's orders."""
    return {"event_type": "order", "type": what, "id": order["id"], "asset_id": order["token"],
            "side": order["side"], "price": str(order["price"]), "original_size": str(order["size"]),
            "size_matched": str(order.get("filled", 0.0)), "owner": owner, "status": status or
            ("CANCELED" if what == "CANCELLATION" else "LIVE"), "timestamp": str(int(time.time()))}


# The members of the user channel's documented `trade` event and of each of its maker orders.
CHANNEL_TRADE = ("asset_id", "id", "maker_orders", "market", "outcome", "price", "side", "size", "status",
                 "taker_order_id")
CHANNEL_MAKER = ("asset_id", "matched_amount", "order_id", "outcome", "owner", "price")


def channel_trade_of(trade, api_key, status=None, with_rate=False):
    """The user channel's `trade` event of a trade the CLOB fake lists, as the venue documents it: its own
    members only (no trader_side, match_time or fee_rate_bps; matchtime, timestamp, last_update, owner the
    event's owner, trade_owner the taker's key) and maker orders without side or fee rate. ``with_rate``: the
    taker's fee_rate_bps rides along."""
    when = trade.get("match_time") or str(int(time.time()))
    t = {k: trade[k] for k in CHANNEL_TRADE if k in trade}
    t["maker_orders"] = [{k: m[k] for k in CHANNEL_MAKER if k in m} for m in trade.get("maker_orders", [])]
    t.update({"event_type": "trade", "type": "TRADE", "matchtime": when, "timestamp": when,
              "last_update": str(int(time.time())), "owner": api_key,
              "trade_owner": trade.get("owner", api_key)})
    t.setdefault("status", "MATCHED")
    if status is not None:
        t["status"] = status
    if with_rate and "fee_rate_bps" in trade:
        t["fee_rate_bps"] = trade["fee_rate_bps"]
    return t
