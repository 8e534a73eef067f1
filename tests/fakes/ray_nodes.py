"""A real multi-node Ray cluster on this machine's loopback address for tests
and benches: a head and worker nodes, each started by ``ray start --block``
as a child process group of its own, in a temporary directory of its own
(its working directory and Ray's temp dir), with an environment the caller
chooses (no PYTHONPATH, no RAY_* or AWS_* variable of this process), and
stopped by the caller.

    with RayNodes(env=s3.env()) as nodes:
        nodes.start_head(num_cpus=4)
        worker = nodes.start_worker(num_cpus=4)
        nodes.connect(); nodes.wait_ready(2); ray.shutdown()
        ...zorvane.sweep(..., backend="ray", address=nodes.address)...
        nodes.kill(worker)                     # the node's raylet and its agents, at once

Every node is pinned to 127.0.0.1 (``--node-ip-address`` and the head's
address), so its GCS, raylet, agents and workers listen there only. Ray
replaces a loopback address given to ``ray start`` (the node's, or the
head's to join) with the machine's own one; each node's ``ray start`` is run
through a small wrapper that keeps it as given, as Ray's own test clusters
pass their nodes' address straight to the node.

Token authentication is on, with a token of the cluster's own (a file in its
directory, given to every node by RAY_AUTH_MODE=token and
RAY_AUTH_TOKEN_PATH; ``env`` may name others); starting the head points this
process's Ray at the same token, and stopping the nodes puts back what it had. The head writes its
address into its own temp dir, never into /tmp/ray, so no other
``ray.init()`` on the machine joins this cluster. Every wait is bounded, and
a node ends with the process that started it (however that one ends).
"""

from __future__ import annotations

import contextlib
import ipaddress
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterable, Iterator

LOOPBACK = "127.0.0.1"
_START_TIMEOUT = 90.0
_STOP_TIMEOUT = 10.0

# Node loss is noticed within a couple of seconds, not Ray's default half minute.
_HEALTH = {"health_check_period_ms": 500, "health_check_timeout_ms": 1000, "health_check_failure_threshold": 3}

# `ray start`, run as `python -c _RAY_START <parent pid> start ...`.
_RAY_START = """
import ctypes, os, signal, sys
# The node ends with the process that started it (its SIGTERM stops the node's processes).
ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
if os.getppid() != int(sys.argv.pop(1)):
    sys.exit("the process that started this node has ended")
import ray._private.services as services
# Keep a loopback node address (and head address) as given, not the machine's own.
services.resolve_ip_for_localhost = lambda host: host
from ray.scripts.scripts import main
sys.argv[0] = "ray"
sys.exit(main())
"""

_AUTH_KEYS = ("RAY_AUTH_MODE", "RAY_AUTH_TOKEN_PATH", "RAY_AUTH_TOKEN")


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOOPBACK, 0))
        return int(s.getsockname()[1])


def write_token(path: str) -> str:
    """A new Ray authentication token (256 random bits, as `ray get-auth-token --generate` makes),
    readable by this user only."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(secrets.token_hex(32))
    return path


def _reset_ray_auth() -> None:
    """Ray reads the mode and token once per process: make it read them again."""
    try:
        from ray._private.authentication_test_utils import reset_auth_token_state
    except ImportError:  # pragma: no cover - a Ray without token authentication
        return
    reset_auth_token_state()


@contextlib.contextmanager
def driver_auth(token_path: str) -> Iterator[None]:
    """This process's Ray uses token authentication with the token in
    ``token_path`` within it (call with Ray not initialised); what the process
    had is put back after."""
    saved = {k: os.environ.get(k) for k in _AUTH_KEYS}
    os.environ.pop("RAY_AUTH_TOKEN", None)  # it would win over the file
    os.environ.update(RAY_AUTH_MODE="token", RAY_AUTH_TOKEN_PATH=token_path)
    _reset_ray_auth()
    try:
        yield
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        _reset_ray_auth()


# ---------------------------------------------------------------------------
# What processes listen on


def _proc_table() -> dict[int, tuple[int, int, str]]:
    """pid -> (parent pid, session id, name) of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), int(fields[3]), name)
    return table


def process_tree(roots: Iterable[int], sessions: Iterable[int] = ()) -> dict[int, str]:
    """pid -> name of ``roots``, their descendants and every process of ``sessions``."""
    table = _proc_table()
    sessions = set(sessions)
    children: dict[int, list[int]] = {}
    for pid, (ppid, _, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found = {pid for pid, (_, sid, _) in table.items() if sid in sessions}
    todo = [p for p in roots if p in table] + list(found)
    while todo:
        pid = todo.pop()
        found.add(pid)
        todo += [c for c in children.get(pid, ()) if c not in found]
    return {pid: table[pid][2] for pid in found if pid in table}


def _socket_inodes(pid: int) -> set[int]:
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def _address(hex_addr: str) -> str:
    raw = bytes.fromhex(hex_addr)
    if len(raw) == 4:
        return str(ipaddress.IPv4Address(raw[::-1]))
    # /proc prints an IPv6 address as four host-order 32-bit words.
    return str(ipaddress.IPv6Address(b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))))


def listening(pids: dict[int, str]) -> list[tuple[int, str, str, int]]:
    """(pid, name, address, port) of each TCP socket the processes listen on
    and each UDP socket they have bound without a peer, from /proc/net."""
    owner = {}
    for pid in pids:
        for inode in _socket_inodes(pid):
            owner[inode] = pid
    found = []
    for table, listen_state in (("tcp", "0A"), ("tcp6", "0A"), ("udp", "07"), ("udp6", "07")):
        try:
            with open(f"/proc/net/{table}") as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            cols = line.split()
            local, remote, state, inode = cols[1], cols[2], cols[3], int(cols[9])
            if inode not in owner or state != listen_state:
                continue
            if table.startswith("udp") and int(remote.split(":")[1], 16) != 0:
                continue  # a connected UDP socket: a client's, not a server's
            addr, port = local.split(":")
            found.append((owner[inode], pids[owner[inode]], _address(addr), int(port, 16)))
    return sorted(found)


def beyond_loopback(sockets: Iterable[tuple[int, str, str, int]]) -> list[tuple[int, str, str, int]]:
    """The sockets whose address is not a loopback one (127.0.0.0/8, ::1, ::ffff:127.x)."""
    out = []
    for s in sockets:
        ip = ipaddress.ip_address(s[2])
        mapped = getattr(ip, "ipv4_mapped", None)
        if not (ip.is_loopback or (mapped is not None and mapped.is_loopback)):
            out.append(s)
    return out


# ---------------------------------------------------------------------------


class Node:
    def __init__(self, name: str, proc: subprocess.Popen[bytes], directory: str) -> None:
        self.name, self.proc, self.dir = name, proc, directory

    def log_text(self) -> str:
        try:
            with open(os.path.join(self.dir, "ray-start.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class RayNodes:
    def __init__(self, env: dict[str, str] | None = None, object_store_bytes: int = 100 * 1024 * 1024) -> None:
        self.extra_env = dict(env or {})
        self.object_store_bytes = object_store_bytes
        self.nodes: list[Node] = []
        self.address: str | None = None
        # Short: Ray's socket paths live under it (a Unix socket path has a small limit).
        self.root = tempfile.mkdtemp(prefix="zrn-")
        self.token_path = write_token(os.path.join(self.root, "auth_token"))
        self._driver_auth: contextlib.ExitStack | None = None
        self._sessions: set[int] = set()  # every node's session: what stop() ends

    @property
    def auth_env(self) -> dict[str, str]:
        """What a node, or a driver, needs to be let in."""
        return {"RAY_AUTH_MODE": "token", "RAY_AUTH_TOKEN_PATH": self.token_path}

    def _env(self) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("RAY_", "AWS_")) and k not in ("PYTHONPATH", "ZORVANE_LOG")}
        # A node told to stop stops at once: there is nothing to drain here.
        env.update(RAY_USAGE_STATS_ENABLED="0", RAY_GRACEFUL_SHUTDOWN_DRAIN_TIMEOUT_S="0", **self.auth_env)
        env.update(self.extra_env)
        return env

    def _start(self, name: str, args: list[str], num_cpus: int, resources: dict[str, float] | None) -> Node:
        directory = os.path.join(self.root, name)
        os.makedirs(directory)
        cmd = [sys.executable, "-c", _RAY_START, str(os.getpid()), "start", "--block", "--temp-dir", directory,
               "--disable-usage-stats", f"--node-ip-address={LOOPBACK}", f"--num-cpus={num_cpus}",
               f"--object-store-memory={self.object_store_bytes}", "--include-log-monitor=false",
               f"--dashboard-agent-listen-port={_free_port()}", f"--metrics-export-port={_free_port()}",
               f"--runtime-env-agent-port={_free_port()}", *args]
        if resources:
            cmd.append(f"--resources={json.dumps(resources)}")
        with open(os.path.join(directory, "ray-start.log"), "wb") as log:
            proc = subprocess.Popen(cmd, cwd=directory, env=self._env(), stdout=log, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        node = Node(name, proc, directory)
        self.nodes.append(node)
        self._sessions.add(proc.pid)
        return node

    def start_head(self, num_cpus: int = 4, resources: dict[str, float] | None = None) -> Node:
        if self._driver_auth is None:  # this process's Ray speaks to the cluster with its token
            self._driver_auth = contextlib.ExitStack()
            self._driver_auth.enter_context(driver_auth(self.token_path))
        node = self._start("head", ["--head", f"--port={_free_port()}", "--include-dashboard=false",
                                    f"--system-config={json.dumps(_HEALTH)}"], num_cpus, resources)
        address_file = os.path.join(node.dir, "ray_current_cluster")
        deadline = time.monotonic() + _START_TIMEOUT
        while time.monotonic() < deadline:
            if node.proc.poll() is not None:
                raise RuntimeError(f"the head node exited: {node.log_text()[-3000:]}")
            if os.path.exists(address_file):
                with open(address_file) as f:
                    self.address = f.read().strip() or None
                if self.address:
                    return node
            time.sleep(0.1)
        raise RuntimeError(f"the head node did not start within {_START_TIMEOUT:.0f} s: {node.log_text()[-3000:]}")

    def start_worker(self, num_cpus: int = 4, resources: dict[str, float] | None = None) -> Node:
        if self.address is None:
            raise RuntimeError("start the head first")
        count = sum(1 for n in self.nodes if n.name.startswith("worker"))
        node = self._start(f"worker{count}", [f"--address={self.address}"], num_cpus, resources)
        return node

    def connect(self, **kwargs: object) -> None:
        """``ray.init`` of this process to the cluster, as a sweep joins it (on loopback)."""
        import ray

        from zorvane.sweep import _loopback_ray

        with _loopback_ray(True):
            ray.init(address=self.address, **{"logging_level": "ERROR", "log_to_driver": False, **kwargs})

    def wait_alive(self, count: int) -> None:
        """Until ``count`` nodes are alive in the cluster (this process connected to it)."""
        import ray

        deadline = time.monotonic() + _START_TIMEOUT
        while time.monotonic() < deadline:
            if sum(1 for n in ray.nodes() if n["Alive"]) == count:
                return
            for node in self.nodes:
                if node.proc.poll() is not None and node.proc.returncode not in (-signal.SIGKILL,):
                    raise RuntimeError(f"node {node.name} exited: {node.log_text()[-3000:]}")
            time.sleep(0.1)
        raise RuntimeError(f"{count} nodes not alive within {_START_TIMEOUT:.0f} s")

    def wait_ready(self, count: int) -> None:
        """Until ``count`` nodes are alive and each has run a task (its first worker started), so
        that tasks handed out next go to any of them, not all to the first one ready."""
        import ray
        from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

        self.wait_alive(count)

        def here() -> str:
            return str(ray.get_runtime_context().get_node_id())

        alive = [n["NodeID"] for n in ray.nodes() if n["Alive"]]
        probe = ray.remote(here)
        refs = [probe.options(num_cpus=1, max_retries=0, scheduling_strategy=NodeAffinitySchedulingStrategy(
            node, soft=False)).remote() for node in alive]
        if sorted(ray.get(refs, timeout=_START_TIMEOUT)) != sorted(alive):
            raise RuntimeError("a task did not run on the node it was sent to")

    def processes(self) -> dict[int, str]:
        """pid -> name of every process of the cluster's nodes (running ones)."""
        return process_tree([n.proc.pid for n in self.nodes], self._sessions)

    def kill(self, node: Node) -> None:
        """The node's raylet, object store and agents at once (SIGKILL to its
        process group); its workers end as their raylet goes."""
        with contextlib.suppress(ProcessLookupError):
            os.killpg(node.proc.pid, signal.SIGKILL)
        node.proc.wait(timeout=_STOP_TIMEOUT)

    def stop(self) -> None:
        """Each node by its own processes (never `ray stop`, which ends every Ray on the machine)."""
        ray = sys.modules.get("ray")
        if ray is not None and ray.is_initialized():
            ray.shutdown()  # this process's connection goes before the cluster (and its token) does
        try:
            for node in reversed(self.nodes):
                if node.proc.poll() is None:
                    with contextlib.suppress(ProcessLookupError):
                        os.killpg(node.proc.pid, signal.SIGTERM)
            deadline = time.monotonic() + 3.0  # a moment to end in order, then whatever is left is killed
            for node in reversed(self.nodes):
                try:
                    node.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    pass
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(node.proc.pid, signal.SIGKILL)  # what the TERM left behind in the group
                with contextlib.suppress(subprocess.TimeoutExpired):
                    node.proc.wait(timeout=_STOP_TIMEOUT)
            # A process of a node's session that left its process group (none should) ends too.
            for pid in process_tree((), self._sessions):
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.kill(pid, signal.SIGKILL)
        finally:
            self.nodes.clear()
            if self._driver_auth is not None:
                self._driver_auth.close()
                self._driver_auth = None
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self) -> "RayNodes":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()
