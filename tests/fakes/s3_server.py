"""A real S3-compatible server for tests: moto's stand-alone server on
127.0.0.1, started in a temporary directory on a free port and stopped by the
caller, plus a small counting (and fault-injecting) proxy in front of it.

    with S3Server(tmp_path) as s3:
        s3.create_bucket("data")
        url = s3.url("data/market-data")          # s3://KEY:SECRET@data/market-data?endpoint_override=...&scheme=http
        with s3.proxy() as proxy:                  # counts each request the server gets through it
            ...proxy.url("data/market-data")...
            proxy.requests                         # [(method, path, query), ...]

Every wait is bounded; the server's output goes to a file in its directory.
"""

from __future__ import annotations

import contextlib
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Callable
from urllib.parse import urlsplit

ACCESS_KEY = "testing-access-key"
SECRET_KEY = "testing-secret-key-not-real"
REGION = "us-east-1"
_START_TIMEOUT = 60.0
_STOP_TIMEOUT = 10.0


def available() -> bool:
    """Whether moto's server can be started here."""
    try:
        import moto.server  # noqa: F401
    except ImportError:
        return False
    return True


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def _request(host: str, port: int, method: str, path: str, timeout: float = 5.0) -> int:
    con = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        con.request(method, path, headers={"Content-Length": "0"})
        resp = con.getresponse()
        resp.read()
        return resp.status
    finally:
        con.close()


class S3Server:
    """moto's server as a child process (its own process group) on 127.0.0.1."""

    def __init__(self, workdir: str | os.PathLike[str]) -> None:
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.host = "127.0.0.1"
        self.port = 0
        self._proc: subprocess.Popen[bytes] | None = None
        self._log = None

    # -- life -------------------------------------------------------------------
    def start(self) -> "S3Server":
        moto_server = shutil.which("moto_server", path=os.path.dirname(sys.executable))
        cmd = [moto_server] if moto_server else [sys.executable, "-m", "moto.server"]
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env.update(HOME=str(self.dir), TMPDIR=str(self.dir), AWS_ACCESS_KEY_ID=ACCESS_KEY,
                   AWS_SECRET_ACCESS_KEY=SECRET_KEY, AWS_DEFAULT_REGION=REGION)
        last_error: Exception | None = None
        for _ in range(3):  # another process may take the port between our look and the server's bind
            self.port = _free_port()
            self._log = open(self.dir / f"moto-{self.port}.log", "wb")  # noqa: SIM115 - closed in stop()
            self._proc = subprocess.Popen(cmd + ["-H", self.host, "-p", str(self.port)], cwd=self.dir, env=env,
                                          stdout=self._log, stderr=subprocess.STDOUT, start_new_session=True)
            try:
                self._wait_ready()
                return self
            except RuntimeError as exc:
                last_error = exc
                self.stop()
        raise RuntimeError(f"moto's server did not start: {last_error}")

    def _wait_ready(self) -> None:
        deadline = time.monotonic() + _START_TIMEOUT
        while time.monotonic() < deadline:
            assert self._proc is not None
            if self._proc.poll() is not None:
                raise RuntimeError(f"exited with {self._proc.returncode}: {self.log_text()[-2000:]}")
            with contextlib.suppress(OSError, http.client.HTTPException):
                if _request(self.host, self.port, "GET", "/", timeout=2.0) < 500:
                    return
            time.sleep(0.1)
        raise RuntimeError(f"not ready within {_START_TIMEOUT:.0f} s")

    def stop(self) -> None:
        proc, self._proc = self._proc, None
        if proc is not None and proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=_STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=_STOP_TIMEOUT)
        if self._log is not None:
            self._log.close()
            self._log = None

    def __enter__(self) -> "S3Server":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def log_text(self) -> str:
        try:
            return (self.dir / f"moto-{self.port}.log").read_text(errors="replace")
        except OSError:
            return ""

    # -- use --------------------------------------------------------------------
    @property
    def endpoint(self) -> str:
        return f"{self.host}:{self.port}"

    def env(self) -> dict[str, str]:
        """The standard AWS environment that points a client at this server."""
        return {"AWS_ACCESS_KEY_ID": ACCESS_KEY, "AWS_SECRET_ACCESS_KEY": SECRET_KEY, "AWS_DEFAULT_REGION": REGION,
                "AWS_REGION": REGION, "AWS_ENDPOINT_URL": f"http://{self.endpoint}"}

    def url(self, path: str, *, credentials: bool = True) -> str:
        """``s3://<path>`` with this server as the endpoint (and the keys before the bucket)."""
        keys = f"{ACCESS_KEY}:{SECRET_KEY}@" if credentials else ""
        return f"s3://{keys}{path.strip('/')}?endpoint_override={self.endpoint}&scheme=http&region={REGION}"

    def filesystem(self, endpoint: str | None = None, attempts: int = 3):  # -> pyarrow.fs.S3FileSystem
        """A pyarrow S3 file system on this server (or ``endpoint``, a proxy's), trying each request ``attempts`` times."""
        from pyarrow import fs

        return fs.S3FileSystem(access_key=ACCESS_KEY, secret_key=SECRET_KEY, region=REGION,
                               endpoint_override=endpoint or self.endpoint, scheme="http", allow_bucket_creation=True,
                               retry_strategy=fs.AwsStandardS3RetryStrategy(max_attempts=attempts),
                               connect_timeout=5, request_timeout=30)

    def create_bucket(self, name: str) -> None:
        self.filesystem().create_dir(name)

    def proxy(self, fault: Callable[[str, str, str], int | None] | None = None) -> "CountingProxy":
        """A counting proxy in front of this server (started; a context manager)."""
        return CountingProxy(self.host, self.port, fault).start()


class CountingProxy:
    """Forwards HTTP requests to the server, recording each (method, path,
    query). ``fault(method, path, query)`` may return an HTTP status to
    answer with instead of forwarding (the request is still recorded)."""

    def __init__(self, host: str, port: int, fault: Callable[[str, str, str], int | None] | None = None) -> None:
        self.upstream = (host, port)
        self.fault = fault
        self.requests: list[tuple[str, str, str]] = []
        self._mu = threading.Lock()
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    def start(self) -> "CountingProxy":
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: object) -> None:  # quiet
                pass

            def _forward(self) -> None:
                parts = urlsplit(self.path)
                body = self._body()
                with owner._mu:
                    owner.requests.append((self.command, parts.path, parts.query))
                status = owner.fault(self.command, parts.path, parts.query) if owner.fault else None
                if status is not None:
                    self.send_response(status)
                    payload = (b"<?xml version='1.0' encoding='UTF-8'?><Error><Code>InternalError</Code>"
                               b"<Message>injected</Message></Error>")
                    self.send_header("Content-Type", "application/xml")
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                    return
                con = http.client.HTTPConnection(*owner.upstream, timeout=30)
                try:
                    # The body goes on whole, its length said (hop-by-hop headers stay here).
                    headers = {k: v for k, v in self.headers.items()
                               if k.lower() not in ("connection", "transfer-encoding", "expect", "content-length")}
                    if body or self.command in ("PUT", "POST"):
                        headers["Content-Length"] = str(len(body))
                    con.request(self.command, self.path, body=body or None, headers=headers)
                    resp = con.getresponse()
                    data = resp.read()
                    self.send_response(resp.status, resp.reason)
                    for k, v in resp.getheaders():
                        if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                            self.send_header(k, v)
                    # A HEAD's length is the object's, as the server said.
                    length_out = resp.getheader("Content-Length") if self.command == "HEAD" else None
                    self.send_header("Content-Length", length_out or str(len(data)))
                    self.end_headers()
                    if self.command != "HEAD":
                        self.wfile.write(data)
                finally:
                    con.close()

            def _body(self) -> bytes:
                if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
                    out = bytearray()
                    while True:
                        size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass  # trailers
                            return bytes(out)
                        out += self.rfile.read(size)
                        self.rfile.readline()
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length) if length else b""

            do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _forward

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, name="s3-proxy", daemon=True)
        self._thread.start()
        return self

    @property
    def endpoint(self) -> str:
        assert self._server is not None
        return f"127.0.0.1:{self._server.server_address[1]}"

    def url(self, path: str) -> str:
        return (f"s3://{ACCESS_KEY}:{SECRET_KEY}@{path.strip('/')}?endpoint_override={self.endpoint}"
                f"&scheme=http&region={REGION}")

    def reset(self) -> list[tuple[str, str, str]]:
        """The requests recorded so far, forgotten here."""
        with self._mu:
            out, self.requests = self.requests, []
        return out

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        if self._thread is not None:
            self._thread.join(timeout=_STOP_TIMEOUT)
            self._thread = None

    def __enter__(self) -> "CountingProxy":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


# ---------------------------------------------------------------------------
# A recorded dataset to put in the bucket

T0 = 1_767_225_600.0  # 2026-01-01 00:00 UTC
#: A long Polymarket token id, a Kalshi-style ticker with characters the partition names escape, and a plain id.
MARKETS = ("71321045679252212594626385532706912750332728571942532289631379312455583992563", "KX/RAIN 5.0", "a")


def recorded_dataset(root, *, days: int = 2, rows: int = 1500, markets=MARKETS, row_group_size: int = 256,
                     seed: int = 1, step: int = 30) -> None:
    """A dataset as the recorder writes it (``zorvane.data.ParquetWriter``):
    ``book_updates`` and ``trades`` of each market and day (a book snapshot
    every 50 messages, changes between, prints at the touch, several row
    groups per file), ``market_events`` (each market's rules with a fee rate;
    the first market resolves on the last day) and a ``collector_runs`` row.
    Rows come 1 to ``step`` - 1 seconds apart (a day's rows may run into the next days)."""
    import numpy as np
    import pyarrow as pa

    from zorvane import data

    rng = np.random.default_rng(seed)
    with data.ParquetWriter(root, "rec-s3", row_group_size=row_group_size) as w:
        seq0 = 0
        for d in range(days):
            for m in markets:
                n = rows
                seq = np.arange(1, n + 1) + seq0
                t = T0 + d * 86400 + np.cumsum(rng.integers(1, step, n)).astype(float)
                kind = np.where(np.arange(n) % 50 == 0, "snapshot", "delta")
                side = np.where(rng.random(n) < 0.5, "bid", "ask")
                price = np.round(np.where(side == "bid", 0.44, 0.56) + rng.integers(-2, 3, n) * 0.01, 2)
                size = rng.integers(0, 20, n).astype(float)
                books = pa.table({"id": seq, "seq": seq, "market_id": [m] * n, "exchange": ["polymarket"] * n,
                                  "kind": kind, "side": side, "price": price, "size": size,
                                  "timestamp": t - rng.random(n) * 0.2, "recorded_at": t})
                k = n // 4
                tt = np.sort(rng.choice(t, k, replace=False)) + 0.5
                tid = np.arange(1, k + 1) + seq0
                trades = pa.table({"id": tid, "seq": tid + 10**7, "market_id": [m] * k,
                                   "exchange": ["polymarket"] * k, "trade_id": [f"t{i}" for i in tid],
                                   "price": np.full(k, 0.45), "size": rng.integers(1, 5, k).astype(float),
                                   "aggressor": np.where(rng.random(k) < 0.5, "buy", "sell"),
                                   "timestamp": tt - 0.1, "recorded_at": tt})
                seq0 += n
                w.commit_tables([("book_updates", books, seq), ("trades", trades, tid)])
        events = [(i + 1, m, "rules", T0 - 60.0, T0 - 60.0, 0.01, 1.0, float("nan"), "", 0.02)
                  for i, m in enumerate(markets)]
        events.append((len(events) + 1, markets[0], "resolution", T0 + (days - 1) * 86400 + 80_000.0,
                       T0 + (days - 1) * 86400 + 80_000.0, float("nan"), float("nan"), 1.0, "Yes", float("nan")))
        table = data.market_events_table(events, "polymarket")
        ids = np.arange(1, len(events) + 1)
        w.commit_tables([("market_events", table.append_column("id", pa.array(ids)), ids)])
        runs = pa.table({"run_id": ["run-s3"], "started_at": [T0], "ended_at": [T0 + days * 86400.0],
                         "config_json": ["{}"], "market_count": [len(markets)], "ob_snapshot_count": [0],
                         "trade_count": [0]})
        w.commit_tables([("collector_runs", runs, [1])])
