"""A kit for loopback fake venues.

One server process per test session (the *hub*) listens on 127.0.0.1 at an
ephemeral port and hosts every venue fake, each mounted under a path prefix:
``http://127.0.0.1:<port>/<prefix>/...``. It runs in its own process so that
engine methods that keep the interpreter lock while they reach a venue (and
the engine's own shutdown, which cancels orders) never wait on a server that
needs that lock.

Fixed hosts of the clients (ZORVANE_ENDPOINTS names) all point at the hub:
the library reads that variable once per process, so :func:`hub` sets it for
every name in :data:`ENDPOINTS` before the first client is built.

A venue fake is a :class:`FakeApp` subclass with a route table; the test side
drives it through :class:`Mount`:

    pm = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", api_key=...)
    pm.script("POST", "/order", reply(503), reply(200, {"orderID": "x"}))
    ... exercise the client against pm.url ...
    [r["path"] for r in pm.log()]

Scripted replies are served first, in order, for their method and path; when
none is left the app's own route answers. Every request is logged with the
verdict the app reached about it (signatures, member order, ...).
"""
import gc
import json
import os
import subprocess
import sys
import threading
import time
import traceback
import urllib.parse
import urllib.request
from fractions import Fraction
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

# ZORVANE_ENDPOINTS name -> hub prefix. A venue fake adds its fixed hosts here.
ENDPOINTS = {
    "polymarket_clob": "polymarket",
    "polymarket_data": "polymarket_data",
    "polymarket_user": "polymarket",  # the user channel: /polymarket/ws/user, a WebSocket the app serves
    "kalshi_feed": "kalshi_feed",
    # nothing mounted: a Kalshi client's private stream stays down (fills listed over REST) unless a test
    # points it at the Kalshi fake's own stream
    "kalshi_ws": "kalshi_ws",
    "predictit": "predictit",
    "manifold": "manifold",
    "fred": "fred",
    "espn": "espn",
    # the venues' account streams: nothing is mounted here, so a client
    # built without its stream fake finds none
    "coinbase_user_ws": "coinbase_user_ws",
    "alpaca_trade_stream": "alpaca_trade_stream",
}

CONTROL = "/__fake__/"


def reply(status=200, json_body=None, *, body=None, headers=(), delay=0.0, oversize=None, close=False):
    """A scripted reply.

    json_body: serialised as the body (Content-Type application/json);
    body: raw text or bytes instead; headers: extra (name, value) pairs;
    delay: seconds to wait first; oversize: send a body of that many bytes;
    close: read the request, then drop the connection without a byte.
    """
    if isinstance(body, bytes):
        body = body.decode("latin-1")
        encoding = "latin-1"
    else:
        encoding = "utf-8"
    return {"status": status, "json": json_body, "body": body, "encoding": encoding,
            "headers": [list(h) for h in headers], "delay": delay, "oversize": oversize, "close": close}


# ---------------------------------------------------------------------------
# A venue's book, as the fakes that fill orders keep it

def book_sides(bids, asks):
    """{"bids": [[price, size], ...], "asks": [...]} as Fractions, best first, from (price, size) pairs given as
    texts or numbers; empty levels are left out."""
    def side(levels, high):
        out = [[Fraction(str(p)), Fraction(str(q))] for p, q in levels if Fraction(str(q)) > 0]
        return sorted(out, key=lambda lv: lv[0], reverse=high)
    return {"bids": side(bids, True), "asks": side(asks, False)}


def crossed(book, buy, limit):
    """The size of the other side an order at ``limit`` crosses."""
    levels = book["asks"] if buy else book["bids"]
    return sum((size for price, size in levels if (price <= limit if buy else price >= limit)), Fraction(0))


def take(book, buy, limit, size):
    """Takes up to ``size`` from the other side at prices crossing ``limit``, best level first, as a taker
    does: [(price, size taken), ...]; the book loses what was taken."""
    levels, fills = book["asks" if buy else "bids"], []
    while size > 0 and levels and (levels[0][0] <= limit if buy else levels[0][0] >= limit):
        got = min(levels[0][1], size)
        fills.append((levels[0][0], got))
        levels[0][1] -= got
        size -= got
        if levels[0][1] == 0:
            levels.pop(0)
    return fills


# ---------------------------------------------------------------------------
# Server side (runs in the hub process)

class Request:
    """One request as an app sees it: the path below the mount prefix."""

    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query  # raw query text, "" when none
        self.headers = headers  # [(name, value)] in arrival order
        self.body = body  # bytes
        self.verdict = {}  # what the app found; goes to the request log

    @property
    def full_path(self):
        return self.path + ("?" + self.query if self.query else "")

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def params(self):
        return dict(urllib.parse.parse_qsl(self.query, keep_blank_values=True))

    def json(self, **kwargs):
        return json.loads(self.body.decode("utf-8"), **kwargs)


# How a fake refuses to cancel an order (``FakeApp.refuse``): "refused", an
# HTTP 500 for the request that carries it (a whole batch when it rides in
# one); "named", the venue's own reply naming it not cancelled; "dropped",
# the connection closed without an answer.
CANCEL_REFUSALS = ("refused", "named", "dropped")


class FakeApp:
    """Base of the venue fakes. Subclasses fill ``routes`` with
    (METHOD, path) -> method(request) returning a reply() dict, and may
    override ``reset`` (called with the mount's keyword arguments)."""

    def __init__(self, **config):
        self.config = config
        self.lock = threading.RLock()
        self.routes = {}
        self.refusals = {}
        self.reset(**config)

    def reset(self, **config):
        pass

    def refuse(self, order_id, how):
        """Test side: the venue will not cancel the order, as ``how`` says
        (one of CANCEL_REFUSALS; None: it cancels it again)."""
        if how is None:
            self.refusals.pop(str(order_id), None)
        else:
            assert how in CANCEL_REFUSALS, how
            self.refusals[str(order_id)] = how

    def refusal(self, order_id):
        return self.refusals.get(str(order_id))

    def refused_reply(self, order_ids):
        """The reply for a cancel request carrying these orders when one of
        them is "refused" or "dropped" (that one answers for the request);
        None when none is."""
        for oid in order_ids:
            how = self.refusal(oid)
            if how == "dropped":
                return reply(close=True)
            if how == "refused":
                return reply(500, {"error": "internal error"})
        return None

    def handle(self, req):
        fn = self.routes.get((req.method, req.path))
        if fn is None:
            return reply(404, {"error": f"no route {req.method} {req.path}"})
        return fn(req)


class _Hub:
    def __init__(self):
        self.lock = threading.RLock()
        self.apps = {}  # prefix -> app
        self.scripts = {}  # (prefix, method, path) -> [reply]
        self.logs = {}  # prefix -> [entry]

    def mount_for(self, path):
        prefix, _, rest = path.lstrip("/").partition("/")
        return prefix, "/" + rest

    def control(self, op, payload):
        with self.lock:
            if op == "mount":
                module, _, cls = payload["app"].partition(":")
                __import__(module)
                app = getattr(sys.modules[module], cls)(**payload.get("config", {}))
                self.apps[payload["prefix"]] = app
                for alias in payload.get("aliases", []):
                    self.apps[alias] = app
                    self.logs[alias] = []
                self.logs[payload["prefix"]] = []
                return {"ok": True}
            prefix = payload["prefix"]
            app = self.apps[prefix]
            if op == "reset":
                with app.lock:
                    app.refusals = {}
                    if payload.get("base"):
                        # mounted again: this configuration is the app's from now on, whatever an
                        # earlier test mounted it with
                        app.config = dict(payload.get("config", {}))
                    app.reset(**{**app.config, **payload.get("config", {})})
                for key in [k for k in self.scripts if self.apps.get(k[0]) is app]:
                    del self.scripts[key]
                for p, a in self.apps.items():
                    if a is app:
                        self.logs[p] = []
                return {"ok": True}
            if op == "script":
                key = (prefix, payload["method"], payload["path"])
                self.scripts.setdefault(key, []).extend(payload["replies"])
                return {"ok": True}
            if op == "log":
                return {"log": self.logs.get(prefix, [])}
            if op == "call":
                with app.lock:
                    result = getattr(app, payload["name"])(*payload.get("args", []), **payload.get("kwargs", {}))
                return {"result": result}
        raise KeyError(op)

    def upgrade(self, handler):
        """A WebSocket opening: the mounted app's ``websocket(path, handler)`` serves the connection on the
        handler's thread (404 when the app serves none)."""
        prefix, path = self.mount_for(urllib.parse.urlsplit(handler.path).path)
        with self.lock:
            app = self.apps.get(prefix)
        serve = getattr(app, "websocket", None)
        if serve is None:
            from fakes.hub_ws import serve_upgrade  # apps that list their routes (ws_routes)
            serve_upgrade(self, handler)
            return
        serve(path, handler)

    def serve(self, method, raw_path, headers, body):
        parsed = urllib.parse.urlsplit(raw_path)
        prefix, path = self.mount_for(parsed.path)
        with self.lock:
            app = self.apps.get(prefix)
            queue = self.scripts.get((prefix, method, path))
            scripted = queue.pop(0) if queue else None
        if app is None:
            return reply(404, {"error": f"nothing mounted at /{prefix}"}), None
        req = Request(method, path, parsed.query, headers, body)
        try:
            with app.lock:
                out = scripted if scripted is not None else app.handle(req)
                if scripted is not None:
                    # The app still judges the request (signatures, body) for the log.
                    judge = getattr(app, "judge", None)
                    if judge:
                        judge(req)
        except Exception:
            out = reply(500, {"error": "fake venue failure", "trace": traceback.format_exc()})
        entry = {"method": method, "path": path, "query": req.query, "headers": headers,
                 "body": body.decode("utf-8", "replace"), "verdict": req.verdict, "scripted": scripted is not None}
        with self.lock:
            self.logs.setdefault(prefix, []).append(entry)
        return out, entry


def _handler(hub):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # One write per reply (head and body together), sent at once.
        wbufsize = -1
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def _read_body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n else b""

        def _do(self):
            if (self.headers.get("Upgrade") or "").lower() == "websocket" and not self.path.startswith(CONTROL):
                self.close_connection = True
                hub.upgrade(self)
                return
            body = self._read_body()
            headers = [(k, v) for k, v in self.headers.items()]
            if self.path.startswith(CONTROL):
                op = self.path[len(CONTROL):].split("?")[0]
                try:
                    out = reply(200, hub.control(op, json.loads(body or b"{}")))
                except Exception:
                    out = reply(500, {"error": traceback.format_exc()})
            else:
                out, _ = hub.serve(self.command, self.path, headers, body)
            self._send(out)

        def _send(self, out):
            if out.get("delay"):
                time.sleep(out["delay"])
            if out.get("close"):
                self.close_connection = True
                return
            status = out["status"]
            extra = [tuple(h) for h in out.get("headers", [])]
            names = {k.lower() for k, _ in extra}
            if "date" in names:
                # The app's own clock (a venue's running ahead of ours): its Date alone.
                self.send_response_only(status)
                self.send_header("Server", self.version_string())
            else:
                self.send_response(status)
            for k, v in extra:
                self.send_header(k, v)
            if out.get("oversize"):
                n = out["oversize"]
                if "content-type" not in names:
                    self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(n))
                self.end_headers()
                chunk = b"x" * 65536
                try:
                    while n > 0:
                        self.wfile.write(chunk[:min(n, len(chunk))])
                        n -= len(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.close_connection = True
                return
            if out.get("json") is not None or out.get("body") is None:
                data = json.dumps(out.get("json")).encode() if out.get("json") is not None else b""
                if "content-type" not in names and data:
                    self.send_header("Content-Type", "application/json")
            else:
                data = out["body"].encode(out.get("encoding", "utf-8"))
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = _do

    return Handler


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that hangs up mid-reply (a feed stopped with its request in
        # flight) is normal traffic, not a fault of the fake worth a traceback.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


def serve():
    """Entry point of the hub process: prints its port, serves until stdin closes."""
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    hub = _Hub()
    server = _Server(("127.0.0.1", 0), _handler(hub))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()  # the parent closing our stdin (or dying) ends us
    server.shutdown()


# ---------------------------------------------------------------------------
# Test side

_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback only, never a proxy


class Hub:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, str(Path(__file__).resolve())], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            raise RuntimeError(f"fake hub did not start: {line!r}")
        self.port = int(line)
        self.root = f"http://127.0.0.1:{self.port}"
        self._mounts = {}

    def url(self, prefix):
        return f"{self.root}/{prefix}"

    def control(self, op, **payload):
        req = urllib.request.Request(self.root + CONTROL + op, data=json.dumps(payload).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with _OPENER.open(req, timeout=30) as r:
            return json.loads(r.read())

    def mount(self, prefix, app, aliases=(), **config):
        """Mounts the app (``"module:Class"``) once per session; later calls
        reset it with the given configuration."""
        # An engine an earlier test left to the collector cancels its venue's
        # orders when it goes: it goes now, not in the middle of the next test.
        gc.collect()
        if prefix in self._mounts:
            m = self._mounts[prefix]
            self.control("reset", prefix=prefix, config=config, base=True)
            return m
        self.control("mount", prefix=prefix, app=app, aliases=list(aliases), config=config)
        m = self._mounts[prefix] = Mount(self, prefix)
        return m

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Mount:
    """The test side of one mounted app."""

    def __init__(self, hub, prefix):
        self.hub = hub
        self.prefix = prefix
        self.url = hub.url(prefix)

    def reset(self, **config):
        self.hub.control("reset", prefix=self.prefix, config=config)

    def script(self, method, path, *replies):
        self.hub.control("script", prefix=self.prefix, method=method, path=path, replies=list(replies))

    def log(self, prefix=None):
        return self.hub.control("log", prefix=prefix or self.prefix)["log"]

    def requests(self, method=None, path=None, prefix=None):
        return [r for r in self.log(prefix) if (method is None or r["method"] == method)
                and (path is None or r["path"] == path)]

    def call(self, name, *args, **kwargs):
        return self.hub.control("call", prefix=self.prefix, name=name, args=list(args), kwargs=kwargs)["result"]


_HUB = None
_HUB_LOCK = threading.Lock()


def hub():
    """The session's hub, started on first use; points every fixed host of
    ENDPOINTS at it (before any client reads ZORVANE_ENDPOINTS)."""
    global _HUB
    with _HUB_LOCK:
        if _HUB is None:
            h = Hub()
            value = ",".join(f"{name}={h.url(prefix)}" for name, prefix in ENDPOINTS.items())
            previous = os.environ.get("ZORVANE_ENDPOINTS")
            if previous not in (None, value):
                h.stop()
                raise RuntimeError("ZORVANE_ENDPOINTS is already set; the fake hub needs to own it")
            os.environ["ZORVANE_ENDPOINTS"] = value
            _HUB = h
            import atexit
            atexit.register(h.stop)
        return _HUB


def closed_port_url():
    """An http://127.0.0.1 URL where nothing listens (connection refused)."""
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}"


if __name__ == "__main__":
    serve()


def fills_once_listed(engine, listings, before, timeout=10.0):
    """Fills booked by polling until the venue's fills were listed again (a pushed fill of an
    order the client does not know sends it to the listing), then by two more polls."""
    got, end = 0, time.time() + timeout
    while listings() == before and time.time() < end:
        got += engine.poll_fills()
        time.sleep(0.01)
    return got + engine.poll_fills() + engine.poll_fills()
