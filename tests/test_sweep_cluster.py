"""Sweeps on a real Ray cluster of two nodes (a head and a worker node, each
started by `ray start` on 127.0.0.1 in a temporary directory of its own, with
no PYTHONPATH to this directory, and token authentication with a token of its
own), over a dataset that lives only in an S3 bucket (moto's server on
127.0.0.1): the nodes get the bucket's URL, the functions of this module by
value (no node can import it), and a node killed mid-sweep loses no row.
Every result is checked against a serial run in this process over the local
copy of the dataset. Nothing of the cluster listens beyond loopback, and a
driver without the cluster's token is refused."""
import dataclasses
import faulthandler
import functools
import importlib.util
import os
import secrets
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import _zorvane as z
import zorvane
from zorvane.sweep import grid

import helpers
from helpers import write_recorded_market

ray = pytest.importorskip("ray")
from fakes import s3_server  # noqa: E402
from fakes.ray_nodes import RayNodes, beyond_loopback, listening, process_tree  # noqa: E402

if not s3_server.available():
    pytest.skip("moto's server is not installed (pip install 'moto[server]')", allow_module_level=True)

# One Ray cluster and one S3 server for the module, never beside the other Ray and pool tests.
pytestmark = pytest.mark.xdist_group("pools")

MARKETS = ("a", "b")


@pytest.fixture(autouse=True)
def bounded():
    """No test here may hang the suite: dump the stacks and end after 300 s."""
    faulthandler.dump_traceback_later(300, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def write_dataset(root, n=500, seed=3):
    """Snapshots now and then, deltas between, prints at the touch, for each market."""
    rng = np.random.default_rng(seed)
    seq = 0
    for m in MARKETS:
        books, trades, t, book = [], [], 1_767_225_600.0, None
        for i in range(n):
            t += rng.exponential(150.0)
            seq += 1
            if book is None or i % 50 == 0:
                book = {s: {round(0.5 + (2 * s - 1) * 0.01 * k, 2): float(rng.integers(5, 30)) for k in (1, 2, 3)}
                        for s in (0, 1)}
                books += [(seq, "snapshot", ("bid", "ask")[s], p, q, t) for s in (0, 1) for p, q in book[s].items()]
            elif rng.random() < 0.4:
                sell = bool(rng.integers(0, 2))
                trades.append((seq, "sell" if sell else "buy", max(book[0]) if sell else min(book[1]),
                               float(rng.integers(1, 6)), t))
            else:
                s = int(rng.integers(0, 2))
                p = float(rng.choice(list(book[s])))
                book[s][p] = max(0.0, book[s][p] + float(rng.choice([-4.0, 4.0])))
                books.append((seq, "delta", ("bid", "ask")[s], p, book[s][p], t))
        write_recorded_market(root, m, books, trades, 64)


@pytest.fixture(scope="module")
def bucket(tmp_path_factory):
    """The dataset written locally (for the serial truth) and copied to a bucket; the bucket's plain URL
    (the nodes have the server's endpoint and keys in their environment, as a team's would)."""
    base = tmp_path_factory.mktemp("cluster-data")
    local = base / "market-data"
    write_dataset(local)
    with s3_server.S3Server(base / "s3") as s3:
        s3.create_bucket("data")
        copied = zorvane.data.sync(local, s3.url("data/market-data"))
        assert copied.copied
        yield {"s3": s3, "local": local, "url": "s3://data/market-data"}


@pytest.fixture(scope="module")
def cluster(bucket):
    """A head and a worker node of four CPUs each; this process connects only through the sweeps."""
    saved = {k: os.environ.pop(k) for k in ("RAY_ADDRESS",) if k in os.environ}
    if ray.is_initialized():
        ray.shutdown()
    nodes = RayNodes(env=bucket["s3"].env())
    try:
        # Set up before any test's own bound: a connection that never comes
        # must end the run too. The bound ends with the set-up, however it
        # ends (left armed, a failed set-up would end a later test's process).
        faulthandler.dump_traceback_later(300, exit=True)
        try:
            nodes.start_head(num_cpus=4)
            nodes.worker = nodes.start_worker(num_cpus=4)
            nodes.connect(configure_logging=False)
            nodes.wait_ready(2)
            ray.shutdown()  # each test's sweep joins the cluster itself, by its address
        finally:
            faulthandler.cancel_dump_traceback_later()
        yield nodes
    finally:
        ray.shutdown()
        nodes.stop()
        os.environ.update(saved)


def node_id():
    import ray

    return ray.get_runtime_context().get_node_id() if ray.is_initialized() else None


# ---------------------------------------------------------------------------
# What the tasks run: this module's own code, which no node can import


@dataclasses.dataclass
class Genome:
    edge: float
    scale: int


def weight(genome):
    return genome.edge * genome.scale


def where_it_ran():
    """Where the calling task runs: its node, working directory and whether this module imports there."""
    return {"node": node_id(), "cwd": os.getcwd(), "importable": importlib.util.find_spec(__name__) is not None}


def score(genome, *, seed, factor=1.0):
    time.sleep(0.3)  # long enough for tasks handed out together to overlap, on a busy machine too
    rng = np.random.default_rng(seed)
    return {"score": round(factor * weight(genome) + rng.normal(), 12), **where_it_ran()}


class GridQuoter(helpers.GridQuoter):
    """The tests' grid quoter; notes each start of its task in `marks`."""

    markets = MARKETS

    def __init__(self, offset, size, marks=None):
        super().__init__(offset, size)
        if marks is not None:
            Path(marks, f"{offset}-{size}@{node_id()}@{os.getpid()}").touch()


def hold(genome, *, seed):
    """Holds its node (a task of 4 CPUs) long enough that the one handed out beside it runs on the other."""
    time.sleep(0.5)
    return where_it_ran()


def fills_and_pnl(result):
    return {"fills": [(f.order_id, f.market_id, f.size, f.price, f.timestamp) for f in result.fills],
            "pnl": result.total_pnl(), "events": result.events, **where_it_ran()}


def slow_fills_and_pnl(result):
    import time

    time.sleep(1.0)  # long enough that a node killed after the first result still has tasks running
    return fills_and_pnl(result)


GRID = {"offset": [0.01, 0.02, 0.03, 0.04], "size": [1.0, 2.0, 3.0, 5.0]}
PLACE = ["node", "cwd", "importable", "traceback"]


def truth(bucket, params, summary=fills_and_pnl):
    """The same sweep serially in this process over the local copy."""
    frame = zorvane.sweep(GridQuoter, params, data=bucket["local"], seed=5, backend="serial", summary=summary,
                          engine_settings={"fill_model": "queue"})
    assert frame["error"].isna().all(), list(frame["traceback"])
    return frame


def ran_on_the_nodes(cluster, frame):
    assert frame["error"].isna().all(), list(frame["traceback"].dropna())[:2]
    # No node could import this module, and none ran in this process's directory: they got it by value.
    assert not frame["importable"].any()
    assert all(Path(cwd).is_relative_to(cluster.root) for cwd in frame["cwd"])


# ---------------------------------------------------------------------------


def test_a_sweep_over_the_bucket_on_two_nodes_equals_the_serial_run(cluster, bucket):
    # A task takes a whole node: tasks handed out together run on both.
    frame = zorvane.sweep(GridQuoter, GRID, data=bucket["url"], seed=5, backend="ray", address=cluster.address,
                          summary=fills_and_pnl, engine_settings={"fill_model": "queue"},
                          task_options={"scheduling_strategy": "SPREAD", "num_cpus": 4})
    ran_on_the_nodes(cluster, frame)
    assert frame["node"].nunique() == 2
    assert frame.attrs["sweep"]["workers"] == 2  # the 8 CPUs of both nodes, 4 a task
    want = truth(bucket, GRID)
    pd.testing.assert_frame_equal(frame.drop(columns=PLACE), want.drop(columns=PLACE))
    assert sum(map(len, want["fills"])) > 0 and (want["events"] > 500).all()
    # The default summary: a small record per task, the same figures.
    plain = zorvane.sweep(GridQuoter, GRID, data=bucket["url"], seed=5, backend="ray", address=cluster.address,
                          engine_settings={"fill_model": "queue"})
    assert plain["error"].isna().all(), list(plain["traceback"].dropna())[:2]
    assert list(plain["fills"]) == list(map(len, want["fills"])) and list(plain["total_pnl"]) == list(want["pnl"])


def test_nothing_of_the_cluster_listens_beyond_loopback(cluster):
    """With a sweep's workers busy on both nodes: the GCS, both raylets, their agents and workers,
    and this driver listen on 127.0.0.1 only, and the nodes advertise that address."""
    frame = zorvane.sweep(hold, [Genome(edge=0.1 * k, scale=1) for k in range(4)], seed=1, backend="ray",
                          address=cluster.address, task_options={"scheduling_strategy": "SPREAD", "num_cpus": 4})
    ran_on_the_nodes(cluster, frame)
    assert frame["node"].nunique() == 2
    sockets = listening({**cluster.processes(), **process_tree([os.getpid()])})
    names = [name for _, name, _, _ in sockets]
    assert names.count("gcs_server") >= 1 and names.count("raylet") >= 2, sockets
    assert sum(n.startswith("ray::") for n in names) >= 2, sockets  # workers of both nodes
    assert beyond_loopback(sockets) == []
    assert {n["NodeManagerAddress"] for n in ray.nodes() if n["Alive"]} == {"127.0.0.1"}


DRIVER = """
import sys
import zorvane

def double(x):
    return 2 * x

frame = zorvane.sweep(double, [1, 2], backend="ray", address=sys.argv[1], progress=False,
                      ray_init={"logging_level": "ERROR", "log_to_driver": False})
print("results", list(frame["result"]))
"""


@pytest.mark.parametrize("token,refused", [
    ("none", True),       # token authentication off on this side: it sends no token
    ("another", True),    # a token of its own
    ("the cluster's", False),
])
def test_a_driver_without_the_clusters_token_is_refused(cluster, tmp_path, token, refused):
    """Another program on the machine (its own home, no token of this cluster's) runs a sweep on the
    cluster: the cluster refuses it unless it has the cluster's token."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("RAY_", "AWS_")) and k != "PYTHONPATH"}
    env.update(HOME=str(tmp_path), RAY_USAGE_STATS_ENABLED="0")  # no ~/.ray/auth_token to fall back on
    env.update({"none": {"RAY_AUTH_MODE": "disabled"},
                "another": {"RAY_AUTH_MODE": "token", "RAY_AUTH_TOKEN": secrets.token_hex(32)},
                "the cluster's": cluster.auth_env}[token])
    run = subprocess.run([sys.executable, "-c", DRIVER, cluster.address], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120)
    if refused:
        assert run.returncode != 0 and "results" not in run.stdout
        assert "AuthenticationError" in run.stderr and "token" in run.stderr, run.stderr[-2000:]
    else:
        assert run.returncode == 0, run.stderr[-2000:]
        assert run.stdout.split("\n")[-2] == "results [2, 4]"


@pytest.mark.parametrize("fn", [score, functools.partial(score, factor=2.0)], ids=["function", "partial"])
def test_a_function_and_population_of_this_module_reach_the_nodes(cluster, fn):
    population = [Genome(edge=0.1 * k, scale=k % 3 + 1) for k in range(16)]
    # A task takes a whole node (its 4 CPUs) for a moment: the next one handed
    # out while it runs can only go to the other node, so both get tasks.
    frame = zorvane.sweep(fn, population, seed=9, backend="ray", address=cluster.address,
                          task_options={"scheduling_strategy": "SPREAD", "num_cpus": 4})
    ran_on_the_nodes(cluster, frame)
    assert frame["node"].nunique() == 2
    serial = zorvane.sweep(fn, population, seed=9, backend="serial")
    assert list(frame["score"]) == list(serial["score"]) and list(frame["params"]) == population
    # Nothing of this module stays registered to go by value after the sweep.
    assert __name__ not in ray.cloudpickle.list_registry_pickle_by_value()


@pytest.mark.parametrize("where,refused", [
    ("local", False),     # a directory every node sees (one machine here): run as it is
    ("relative", False),  # relative to this process's directory: made absolute for the nodes
    ("driver-only", True),  # only this process sees it: refused before any task starts
])
def test_a_local_dataset_path_is_checked_on_every_node(cluster, bucket, tmp_path, monkeypatch, where, refused):
    data = str(bucket["local"])
    if where == "relative":
        monkeypatch.chdir(bucket["local"].parent)
        data = bucket["local"].name
    elif where == "driver-only":
        # A directory on a disk this process alone has: it sees it, the nodes do not.
        data = str(tmp_path / "on-the-laptop")
        real = os.path.isdir
        monkeypatch.setattr(os.path, "isdir", lambda p: True if os.fspath(p) == data else real(p))
    started = []
    run = lambda: zorvane.sweep(GridQuoter, grid(offset=[0.01, 0.02], size=[1.0]), data=data, seed=5,  # noqa: E731
                                backend="ray", address=cluster.address, summary=fills_and_pnl,
                                engine_settings={"fill_model": "queue"}, on_result=lambda i, row: started.append(i))
    if refused:
        with pytest.raises(FileNotFoundError, match="not visible on 2 of the cluster's 2 nodes.*s3://"):
            run()
        assert started == []
        return
    frame = run()
    ran_on_the_nodes(cluster, frame)
    want = truth(bucket, grid(offset=[0.01, 0.02], size=[1.0]))
    pd.testing.assert_frame_equal(frame.drop(columns=PLACE), want.drop(columns=PLACE))


def test_a_node_killed_mid_sweep_loses_no_row(cluster, bucket, tmp_path):
    marks = tmp_path / "marks"  # each start of a task, by node (observed here only: the data is in the bucket)
    marks.mkdir()
    params = grid(offset=[0.01, 0.02, 0.03, 0.04], size=[1.0, 2.0, 3.0, 5.0], marks=[str(marks)])
    killed = []

    def kill_after_first(i, row):
        if not killed:
            killed.append(i)
            cluster.kill(cluster.worker)

    try:
        frame = zorvane.sweep(GridQuoter, params, data=bucket["url"], seed=5, backend="ray",
                              address=cluster.address, summary=slow_fills_and_pnl, max_retries=3,
                              engine_settings={"fill_model": "queue"}, on_result=kill_after_first,
                              task_options={"scheduling_strategy": "SPREAD"})
        dead = [n["NodeID"] for n in ray.nodes() if not n["Alive"]]
        assert killed and len(dead) == 1
        # Every row, no failure, the serial run's results.
        assert len(frame) == len(params)
        ran_on_the_nodes(cluster, frame)
        want = truth(bucket, params)
        pd.testing.assert_frame_equal(frame.drop(columns=PLACE), want.drop(columns=PLACE))
        # Tasks had started on the killed node and ended on the other one: run again there.
        started_there = {p.name.split("@")[0] for p in marks.iterdir() if p.name.split("@")[1] == dead[0]}
        ended_elsewhere = {f"{o}-{s}" for o, s, n in zip(frame["offset"], frame["size"], frame["node"])
                           if n != dead[0]}
        assert started_there & ended_elsewhere, (started_there, ended_elsewhere)
    finally:
        # The next tests find two nodes again.
        cluster.worker = cluster.start_worker(num_cpus=4)
        if ray.is_initialized():
            cluster.wait_ready(2)
