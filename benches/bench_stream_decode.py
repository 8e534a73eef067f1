"""Streaming-feed decode throughput: messages decoded and applied per second
for the Polymarket book and Binance trade streams, from a local replay.

A loopback server (its own process) answers the WebSocket upgrade and then
writes a recorded-shape burst of N pre-framed text messages in one go, into a
send buffer that holds all of it, so the reader is the bottleneck. The same
burst is read by:
  - the engine's feed (start_feed pointed at the server with ZORVANE_ENDPOINTS),
    timed until its update_count reaches N;
  - Python clients applying the same updates to a dict (trades routed by
    stream name, as the feed and the limit route them): `websockets` + `json`,
    and `picows` + `msgspec` (typed structs), the fastest Python pair, when
    installed (requirements-bench.txt);
  - the bare C++ limit: a reader that takes the WebSocket frames in place
    from its receive buffer (no allocation or copy per message) and parses
    each with simdjson, DOM and On-Demand, pulling the same fields
    (benches/bench_stream_decode.cpp, built by `make bench`; skipped when
    that program is missing). That program also times every reader on the
    same frames without a socket.
Each round starts a fresh server per reader, in the same order every round;
the table shows each reader's median rate and spread ((max - min) / median)
and our rate over each other reader's, taken round by round.

Run: python benches/bench_stream_decode.py [N] [rounds]
"""
import asyncio
import json
import os
import random
import socket
import statistics
import struct
import subprocess
import sys
import time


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

SO_SNDBUFFORCE = getattr(socket, "SO_SNDBUFFORCE", 32)  # Linux: past wmem_max, for root

def serve(kind, n):
    from websockets.asyncio.server import serve as ws_serve
    burst = b"".join(frame(m) for m in (polymarket_burst(n) if kind == "poly" else binance_burst(n)))

    async def handle(ws):
        if kind == "poly":
            await ws.recv()  # the subscription
        # A send buffer that holds the whole burst: the kernel then feeds the
        # reader as fast as it drains, whether or not this process gets the
        # processor (on a busy machine a fast reader would otherwise wait for
        # this server's event loop to wake and refill the socket).
        sock = ws.transport.get_extra_info("socket")
        try:
            sock.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, len(burst) + (1 << 20))
        except OSError:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, len(burst) + (1 << 20))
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
    # The combined stream carries three streams: a reader routes by name (as
    # the feed and the C++ limit do).
    if msg["stream"] != "btcusdt@trade":
        return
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


def run_picows(kind, n, port):
    import msgspec
    from picows import WSListener, WSMsgType, ws_connect

    class Level(msgspec.Struct):
        price: str
        size: str

    class Change(msgspec.Struct):
        asset_id: str = ""
        best_bid: str = "0"
        best_ask: str = "0"

    class BookMsg(msgspec.Struct):
        asset_id: str = ""
        bids: list[Level] = []
        asks: list[Level] = []
        price_changes: list[Change] | None = None

    class Trade(msgspec.Struct):
        p: str
        q: str
        T: int = 0
        m: bool = False

    class Envelope(msgspec.Struct):
        stream: str
        data: Trade

    decoder = msgspec.json.Decoder(BookMsg if kind == "poly" else Envelope)
    asset = "123"

    def apply_book(state, msg):
        if msg.price_changes is not None:
            for pc in msg.price_changes:
                if pc.asset_id == asset:
                    b, a = float(pc.best_bid), float(pc.best_ask)
                    state["bid"], state["ask"], state["price"] = b, a, (b + a) * 0.5
                    break
            return
        bids = sorted(((float(x.price), float(x.size)) for x in msg.bids), key=lambda x: -x[0])
        asks = sorted(((float(x.price), float(x.size)) for x in msg.asks), key=lambda x: x[0])
        state["bids"], state["asks"] = bids, asks
        if bids and asks:
            state["bid"], state["ask"] = bids[0][0], asks[0][0]
            state["price"] = (state["bid"] + state["ask"]) * 0.5

    def apply_trade(state, msg):
        if msg.stream != "btcusdt@trade":  # routed by stream name, as every reader here does
            return
        d = msg.data
        p = float(d.p)
        if p > 0:
            state["price"] = p
            state["size"] = float(d.q)
            state["ts"] = d.T / 1000.0
            state["is_buy"] = not d.m

    class Listener(WSListener):
        def __init__(self):
            self.count = 0
            self.state = {}

        def on_ws_connected(self, transport):
            if kind == "poly":
                transport.send(WSMsgType.TEXT, b'{"assets_ids":["123"],"type":"market"}')

        def on_ws_frame(self, transport, frame):
            if frame.msg_type != WSMsgType.TEXT:
                return
            msg = decoder.decode(frame.get_payload_as_memoryview())
            if kind == "poly":
                apply_book(self.state, msg)
            else:
                apply_trade(self.state, msg)
            self.count += 1
            if self.count == n:
                transport.disconnect()

    async def main():
        t0 = time.perf_counter()
        transport, _ = await ws_connect(Listener, f"ws://127.0.0.1:{port}/", max_frame_size=64 << 20)
        await transport.wait_disconnected()
        return time.perf_counter() - t0

    return asyncio.run(main())


LIMIT = os.environ.get("ZORVANE_STREAM_LIMIT") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "build", "benches", "benches", "bench_stream_decode")


def limit_reader(parser):
    def run(kind, n, port):
        out = subprocess.run([LIMIT, "--limit", kind, str(port), str(n), parser], capture_output=True, text=True,
                             check=True, timeout=600)
        return float(out.stdout.split()[0])
    return run


def available_readers():
    readers = [("ours", "zorvane feed", run_engine), ("websockets", "websockets + json", run_python)]
    try:
        import msgspec  # noqa: F401
        import picows  # noqa: F401
        readers.append(("picows", "picows + msgspec", run_picows))
    except ImportError:
        print("picows + msgspec not installed: that peer is left out (pip install -r requirements-bench.txt)")
    if os.access(LIMIT, os.X_OK):
        readers.append(("limit_dom", "C++ bare + simdjson DOM", limit_reader("dom")))
        readers.append(("limit_ondemand", "C++ bare + On-Demand", limit_reader("ondemand")))
    else:
        print(f"{LIMIT} not built: the C++ limit is left out (make bench builds it)")
    return readers


def load():
    try:
        return "load average " + ", ".join(f"{x:.2f}" for x in os.getloadavg()) + f" on {os.cpu_count()} CPUs"
    except OSError:
        return "load average unknown"


def spread(xs):
    m = statistics.median(xs)
    return (max(xs) - min(xs)) / m if m else 0.0


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    readers = available_readers()
    print(f"{n} messages per run, {rounds} interleaved rounds; times include connecting and the handshake")
    print(f"before: {load()}")
    for kind, label in (("poly", "polymarket book stream"), ("binance", "binance trade stream")):
        rates = {key: [] for key, _, _ in readers}
        for _ in range(rounds):
            for key, _, reader in readers:
                server = Server(kind, n)
                try:
                    rates[key].append(n / reader(kind, n, server.port))
                finally:
                    server.close()
        print(f"\n{label}")
        print(f"  {'reader':<24} {'median msg/s':>14} {'spread':>8}   {'ours / reader (median, min-max)':>34}")
        for key, name, _ in readers:
            ratios = [o / r for o, r in zip(rates["ours"], rates[key])]
            ratio = "" if key == "ours" else \
                f"{statistics.median(ratios):8.2f}  ({min(ratios):.2f}-{max(ratios):.2f})"
            print(f"  {name:<24} {statistics.median(rates[key]):14,.0f} {100 * spread(rates[key]):7.1f}%   {ratio:>34}")
        peers = [k for k in ("websockets", "picows") if k in rates]
        limits = [k for k in ("limit_dom", "limit_ondemand") if k in rates]
        if peers:
            best = max(peers, key=lambda k: statistics.median(rates[k]))
            print(f"  ours / best Python peer ({best}): {statistics.median(rates['ours']) / statistics.median(rates[best]):.2f}")
        if limits:
            best = max(limits, key=lambda k: statistics.median(rates[k]))
            print(f"  ours / best C++ limit ({best}): {statistics.median(rates['ours']) / statistics.median(rates[best]):.2f}")
    print(f"\nafter: {load()}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        serve(sys.argv[2], int(sys.argv[3]))
    else:
        import bench_common  # the peers' versions and the machine

        bench_common.environment("Streaming decode", ("picows", "msgspec", "websockets"))
        main()
