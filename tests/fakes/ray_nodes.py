"""A real multi-node Ray cluster on this machine for tests and benches: a
head and worker nodes, each started by ``ray start --block`` as a child
process group of its own, in a temporary directory of its own (its working
directory and Ray's temp dir), with an environment the caller chooses
(no PYTHONPATH, no RAY_ADDRESS of this process), and stopped by the caller.

    with RayNodes(env=s3.env()) as nodes:
        nodes.start_head(num_cpus=4)
        worker = nodes.start_worker(num_cpus=4)
        ...zorvane.sweep(..., backend="ray", address=nodes.address)...
        nodes.kill(worker)                     # the node's raylet and its agents, at once

Ray does not run a cluster of several nodes on the loopback address: its
nodes advertise the machine's own address, and the head's port is a free
one. The head writes its address into its own temp dir, never into
/tmp/ray, so no other ``ray.init()`` on the machine joins this cluster.
Every wait is bounded.
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

_START_TIMEOUT = 90.0
_STOP_TIMEOUT = 10.0

# Node loss is noticed within a couple of seconds, not Ray's default half minute.
_HEALTH = {"health_check_period_ms": 500, "health_check_timeout_ms": 1000, "health_check_failure_threshold": 3}


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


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

    def _env(self) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("RAY_", "AWS_")) and k not in ("PYTHONPATH", "ZORVANE_LOG")}
        env.update(RAY_USAGE_STATS_ENABLED="0", **self.extra_env)
        return env

    def _start(self, name: str, args: list[str], num_cpus: int, resources: dict[str, float] | None) -> Node:
        directory = os.path.join(self.root, name)
        os.makedirs(directory)
        ray = os.path.join(os.path.dirname(sys.executable), "ray")
        cmd = [ray, "start", "--block", "--temp-dir", directory, "--disable-usage-stats", f"--num-cpus={num_cpus}",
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
        return node

    def start_head(self, num_cpus: int = 4, resources: dict[str, float] | None = None) -> Node:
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

    def kill(self, node: Node) -> None:
        """The node's raylet, object store and agents at once (SIGKILL to its
        process group); its workers end as their raylet goes."""
        with contextlib.suppress(ProcessLookupError):
            os.killpg(node.proc.pid, signal.SIGKILL)
        node.proc.wait(timeout=_STOP_TIMEOUT)

    def stop(self) -> None:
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
        self.nodes.clear()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self) -> "RayNodes":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()
