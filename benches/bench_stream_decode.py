"""Streaming-feed decode throughput: messages decoded and applied per second
for the Polymarket book and Binance trade streams, from a local replay.

A loopback server (its own process) answers the WebSocket upgrade and then
writes a recorded-shape burst of N pre-framed text messages in one go, so the
reader is the bottleneck. The same burst is read by:
  - the engine's feed (start_feed pointed at the server with ZORVANE_ENDPOINTS),
    timed until its update_count reaches N;
  - a Python client built from `websockets` + `json` applying the same
    updates to a dict.

Run: PYTHONPATH=<build dir> python benches/bench_stream_decode.py [N]
"""
import asyncio
import json
import os
import random
import struct
import subprocess
import sys
import time

from bench_common import line


# ---------------------------------------------------------------- the burst

def polymarket_burst(n, asset="123"):
    rnd = random.Random(7)
    out = []
    for i in range(n):
        mid = 0.30 + 0.4 * rnd.random()
        if i % 2 == 0:
            bids = [{"price": f"{mid - 0.01 * (k + 1):.2f}", "size": f"{rnd.uniform(1, 500):.2f}"} for k in range(10)]
            asks = [{"price": f"{mid + 0.01 * (k + 1):.2f}", "size": f"{rnd.uniform(1, 500):.2f}"} for k in range(10)]
            rnd.shuffle(bids)
            msg = {"event_type": "book", "asset_id": asset, "market": "0x" + "ab" * 32, "bids": bids,
                   "asks": asks, "timestamp": str(1700000000000 + i), "hash": "0x" + "cd" * 20}
        else:
            msg = {"market": "0x" + "ab" * 32, "timestamp": str(1700000000000 + i), "event_type": "price_change",
                   "price_changes": [{"asset_id": "999", "price": "0.5", "size": "10", "side": "BUY",
                                      "best_bid": "0.49", "best_ask": "0.51"},
                                     {"asset_id": asset, "price": f"{mid:.2f}", "size": "25", "side": "SELL",
                                      "best_bid": f"{mid - 0.01:.2f}", "best_ask": f"{mid + 0.01:.2f}"}]}
        out.append(json.dumps(msg, separators=(",", ":")))
    return out


def binance_burst(n, symbol="btcusdt"):
    rnd = random.Random(11)
    out = []
    for i in range(n):
        data = {"e": "trade", "E": 1700000000000 + i, "s": symbol.upper(), "t": 3000000000 + i,
                "p": f"{43000 + rnd.uniform(-50, 50):.2f}", "q": f"{rnd.uniform(0.0001, 2):.5f}",
                "T": 1700000000000 + i, "m": rnd.random() < 0.5, "M": True}
        out.append(json.dumps({"stream": f"{symbol}@trade", "data": data}, separators=(",", ":")))
    return out


def frame(text):
    payload = text.encode()
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x81, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x81, 126, n)
    else:
        head = struct.pack("!BBQ", 0x81, 127, n)
    return head + payload


# ---------------------------------------------------------------- server process

def serve(kind, n):
    from websockets.asyncio.server import serve as ws_serve
    burst = b"".join(frame(m) for m in (polymarket_burst(n) if kind == "poly" else binance_burst(n)))

    async def handle(ws):
        if kind == "poly":
            await ws.recv()  # the subscription
        ws.transport.write(burst)
        try:
            await ws.wait_closed()
        except Exception:
            pass

    async def main():
        async with ws_serve(handle, "127.0.0.1", 0, ping_interval=None, max_size=None) as server:
            print(server.sockets[0].getsockname()[1], flush=True)
            await asyncio.Future()

    asyncio.run(main())


class Server:
    def __init__(self, kind, n):
        self.proc = subprocess.Popen([sys.executable, __file__, "--serve", kind, str(n)], stdout=subprocess.PIPE,
                                     text=True)
        self.port = int(self.proc.stdout.readline())

    def close(self):
        self.proc.kill()
        self.proc.wait()


# ---------------------------------------------------------------- the two readers

def run_engine(kind, n, port):
    import _zorvane as z
    name = "polymarket_ws" if kind == "poly" else "binance_ws"
    os.environ["ZORVANE_ENDPOINTS"] = f"{name}=http://127.0.0.1:{port}"
    e = z.Engine()
    t0 = time.perf_counter()
    if kind == "poly":
        e.start_feed("f", "polymarket_book", "123")
    else:
        e.start_feed("f", "binance_ws", "btcusdt")
    while e.feed_metrics("f").update_count < n:
        time.sleep(0.0005)
    elapsed = time.perf_counter() - t0
    e.stop_feeds()
    return elapsed


def py_apply_book(state, msg, asset="123"):
    if "price_changes" in msg:
        for pc in msg["price_changes"]:
            if pc.get("asset_id") == asset:
                b, a = float(pc.get("best_bid", 0)), float(pc.get("best_ask", 0))
                state["bid"], state["ask"], state["price"] = b, a, (b + a) * 0.5
                break
        return
    bids = sorted(((float(l["price"]), float(l["size"])) for l in msg.get("bids", [])), key=lambda x: -x[0])
    asks = sorted(((float(l["price"]), float(l["size"])) for l in msg.get("asks", [])), key=lambda x: x[0])
    state["bids"], state["asks"] = bids, asks
    if bids and asks:
        state["bid"], state["ask"] = bids[0][0], asks[0][0]
        state["price"] = (state["bid"] + state["ask"]) * 0.5


def py_apply_trade(state, msg):
    d = msg["data"]
    p = float(d["p"])
    if p > 0:
        state["price"] = p
        state["size"] = float(d["q"])
        state["ts"] = d.get("T", 0) / 1000.0
        state["is_buy"] = not d.get("m", False)
        state["count"] = state.get("count", 0) + 1


def run_python(kind, n, port):
    from websockets.asyncio.client import connect

    async def main():
        state = {}
        t0 = time.perf_counter()
        async with connect(f"ws://127.0.0.1:{port}", max_size=None, ping_interval=None) as ws:
            if kind == "poly":
                await ws.send(json.dumps({"assets_ids": ["123"], "type": "market"}, separators=(",", ":")))
            for _ in range(n):
                msg = json.loads(await ws.recv())
                if kind == "poly":
                    py_apply_book(state, msg)
                else:
                    py_apply_trade(state, msg)
        return time.perf_counter() - t0

    return asyncio.run(main())


def measure(kind, n, reader, repeat=3):
    best_time = float("inf")
    for _ in range(repeat):
        server = Server(kind, n)
        try:
            best_time = min(best_time, reader(kind, n, server.port))
        finally:
            server.close()
    return best_time


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    print(f"{n} messages per run, best of 3; times include connecting and the handshake")
    for kind, label in (("poly", "polymarket book stream"), ("binance", "binance trade stream")):
        ours = measure(kind, n, run_engine)
        peer = measure(kind, n, run_python)
        line(label, ours, peer, "websockets+json")
        print(f"{'':38} ours {n / ours:12,.0f} msg/s   python {n / peer:12,.0f} msg/s")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        serve(sys.argv[2], int(sys.argv[3]))
    else:
        main()
