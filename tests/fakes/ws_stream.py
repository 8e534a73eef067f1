"""A scripted loopback WebSocket server for the streaming feeds.

Each accepted connection takes the next script from the queue (a list of
steps); with none left the connection is held open silently. Steps:

    ("send", text)      send a text frame
    ("send_many", char, n)  send a text frame of n times char
    ("fragments", [text, ...])  send one text message in several frames
    ("invalid_utf8",)   send a text frame whose bytes are not UTF-8
    ("binary", bytes)   send a binary frame
    ("ping",)           send a ping
    ("expect",)         wait for one client frame (logged)
    ("sleep", seconds)
    ("close",)          close with a close frame
    ("abort",)          drop the TCP connection without a close frame
    ("hold",)           keep the connection open until the client leaves

Every connection's request path and received frames are logged.

Run as a program (for the C++ tests), it serves the scripts given as one JSON
list of step lists on its command line, prints its port, writes one line
"connection <path>" per accepted connection and stops when its standard input
closes.
"""
import asyncio
import threading

import websockets
from websockets.asyncio.server import serve


class WsFake:
    def __init__(self, on_connection=None):
        self.on_connection = on_connection
        self.scripts = []
        self.connections = []  # dicts: path, received
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait(10)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def script(self, *steps_lists):
        with self._lock:
            self.scripts.extend(list(s) for s in steps_lists)

    def log(self):
        with self._lock:
            return [dict(c, received=list(c["received"])) for c in self.connections]

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._main())

    async def _main(self):
        self._stop = asyncio.Event()
        async with serve(self._handle, "127.0.0.1", 0, ping_interval=None) as server:
            self.port = server.sockets[0].getsockname()[1]
            self._ready.set()
            await self._stop.wait()

    async def _handle(self, ws):
        entry = {"path": ws.request.path, "received": []}
        with self._lock:
            self.connections.append(entry)
            if self.on_connection:
                self.on_connection(entry["path"])
            steps = self.scripts.pop(0) if self.scripts else [("hold",)]
        try:
            for step in steps:
                kind = step[0]
                if kind == "send":
                    await ws.send(step[1])
                elif kind == "send_many":
                    await ws.send(step[1] * step[2])
                elif kind == "fragments":
                    await ws.send(list(step[1]))
                elif kind == "invalid_utf8":
                    await ws.send(b'{"x":"\xff"}', text=True)
                elif kind == "binary":
                    await ws.send(step[1] if isinstance(step[1], bytes) else step[1].encode())
                elif kind == "ping":
                    await ws.ping()
                elif kind == "expect":
                    msg = await ws.recv()
                    with self._lock:
                        entry["received"].append(msg)
                elif kind == "sleep":
                    await asyncio.sleep(step[1])
                elif kind == "close":
                    await ws.close()
                    return
                elif kind == "abort":
                    ws.transport.abort()
                    return
                elif kind == "hold":
                    async for msg in ws:
                        with self._lock:
                            entry["received"].append(msg)
                    return
            await ws.wait_closed()
        except (websockets.ConnectionClosed, ConnectionError):
            pass  # the client went away, possibly without a close frame

    def stop(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)


if __name__ == "__main__":
    import json
    import sys

    def announce(path):
        print("connection", path, flush=True)

    fake = WsFake(on_connection=announce)
    fake.script(*json.loads(sys.argv[1]))
    print(fake.port, flush=True)
    sys.stdin.read()
    fake.stop()
