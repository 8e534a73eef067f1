"""A fake of Polymarket's authenticated user channel (/ws/user) on 127.0.0.1.

A client opens the WebSocket and sends its subscription, a JSON object
{"auth": {"apiKey", "secret", "passphrase"}, "type": "user", "markets": [...]}.
Credentials that are not the account's are answered as the venue answers
them: the connection is dropped, nothing said. A text "PING" is answered
"PONG" (the channel's keep-alive). Once subscribed, a connection is sent the
account's `order` and `trade` events as the test makes them.

Trades are the CLOB fake's (tests/fakes/polymarket.py, in the hub process):
``fill`` makes one there through its mount and pushes it here in the
channel's form (event_type "trade", status MATCHED, matchtime, no
trader_side); ``push_status`` sends a later status of one (MINED,
CONFIRMED, FAILED). ``drop`` cuts every connection without a close frame;
``refuse_connections`` makes new connections fail as a refused subscription
does, until it is turned off.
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
            async for msg in ws:
                if msg == "PING":
                    with self._lock:
                        self.pings += 1
                    await ws.send("PONG")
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

    def channel_trade(self, trade, status="MATCHED", owner=None):
        """The user channel's form of a trade the CLOB fake lists."""
        t = {k: v for k, v in trade.items() if k not in ("trader_side", "match_time")}
        when = trade.get("match_time") or str(int(time.time()))
        owner = owner or self.auth["apiKey"]
        t.update({"event_type": "trade", "type": "TRADE", "status": status, "matchtime": when,
                  "timestamp": when, "last_update": str(int(time.time())), "owner": owner, "trade_owner": owner})
        t["maker_orders"] = [dict(m, owner=owner if trade.get("trader_side") == "MAKER" and m.get("order_id")
                                  and not m["order_id"].startswith("0xsomeone") else "someone-else")
                             for m in trade.get("maker_orders", [])]
        return t

    def fill(self, pm, order_id, size, push=True, **kw):
        """The CLOB fake fills our order (Mount ``pm``); the trade is pushed here when ``push``."""
        trade = pm.call("fill", order_id, size, **kw)
        t = self.channel_trade(trade)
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

