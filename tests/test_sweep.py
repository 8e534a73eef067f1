"""Parameter sweeps on Ray (the local two-worker Ray a sweep starts, on loopback),
on local processes and in-process, and the hive evolution helpers on top."""
import faulthandler
import importlib
import io
import os
import random
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import _zorvane as z
import zorvane
from zorvane import evolve
from zorvane.backtest import _settings
from zorvane.sweep import SweepError, _is_loopback, _Queue, grid, task_seed

from fakes.ray_nodes import beyond_loopback, driver_auth, listening, process_tree, write_token
from helpers import GridQuoter, write_recorded_market

ray = pytest.importorskip("ray")

# Each test starts pools of processes (and one Ray instance for the module):
# run on one worker, one after the other, they share the machine with the
# rest of the suite instead of each taking all of it at once.
pytestmark = pytest.mark.xdist_group("pools")

HERE = str(Path(__file__).parent)


@pytest.fixture(scope="module")
def ray_cluster(tmp_path_factory):
    """The local Ray a sweep starts itself (two worker CPUs) for this module's tests, stopped after
    them; token authentication with a token of the module's own (not one under ~/.ray)."""
    # Workers import this module's task functions by name: let them find it.
    old = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (HERE, old) if p)
    saved = {k: os.environ.pop(k) for k in ("RAY_ADDRESS",) if k in os.environ}
    if ray.is_initialized():
        ray.shutdown()
    token = write_token(str(tmp_path_factory.mktemp("ray-auth") / "auth_token"))
    try:
        with driver_auth(token):
            # Ray starts as any sweep starts it, and stays for the module's tests.
            first = zorvane.sweep(flaky, {"i": [1]}, inputs={"fail_on": ()}, backend="ray", num_workers=2,
                                  progress=False, ray_init={"logging_level": "ERROR", "log_to_driver": False,
                                                            "configure_logging": False})
            assert first["error"].isna().all() and "ray_init_secs" in first.attrs["sweep"]
            try:
                yield
            finally:
                ray.shutdown()
    finally:
        os.environ.update(saved)
        if old is None:
            os.environ.pop("PYTHONPATH", None)
        else:
            os.environ["PYTHONPATH"] = old


@pytest.fixture(autouse=True)
def bounded():
    """No test here may hang the suite: dump the stacks and end after 120 s."""
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def backtest(half_spread, size, *, seed, prices):
    """A small deterministic stand-in for a backtest: its own random draws,
    a shared input, and values that depend on the parameters."""
    rng = random.Random(seed)
    noise = np.random.default_rng(seed).normal(size=3)
    pnl = sum(p * half_spread * size for p in prices[: 10 + rng.randrange(10)])
    return {"pnl": round(pnl, 12), "draw": rng.random(), "noise": float(noise.sum())}


def flaky(i, *, fail_on):
    if i in fail_on:
        raise ValueError(f"parameter {i} is not allowed")
    return i * 10


def dies(i, *, seed, marker_dir, always):
    """Kills its own worker process: on its first attempt only (a marker file
    remembers it), or on every attempt."""
    if i == 1:
        marker = Path(marker_dir) / f"died-{i}"
        if always or not marker.exists():
            marker.touch()
            os._exit(7)
    return {"value": i * i, "seed": seed}


def quits(i):
    """Ends its own run the ways a script does: sys.exit(3), SystemExit with
    a text, and (in a worker only) a KeyboardInterrupt of its own."""
    if i == 1:
        sys.exit(3)
    if i == 2:
        raise SystemExit("giving up")
    if i == 3:
        raise KeyboardInterrupt
    return i * 10


def fitness(genes, *, seed):
    return -sum((g - 0.5) ** 2 for g in genes) + random.Random(seed).random() * 1e-9


def two_objectives(genes):
    return (sum(genes), -max(genes))


def score_genome(genome, *, seed):
    hp = genome["hyperparams"]
    return {"fitness": hp["edge"] * 10.0, "sharpe": hp["edge"], "num_trades": 12, "pnl": hp["edge"] * 3.0}


GRID = {"half_spread": [0.01, 0.02, 0.03], "size": [1.0, 5.0]}
PRICES = np.linspace(0.4, 0.6, 50)


def comparable(frame):
    return frame.drop(columns=["traceback"])


def test_grid_order_and_seeds():
    assert grid({"a": [1, 2], "b": ["x", "y"]}) == [{"a": 1, "b": "x"}, {"a": 1, "b": "y"},
                                                    {"a": 2, "b": "x"}, {"a": 2, "b": "y"}]
    assert grid(a=[]) == []
    with pytest.raises(TypeError):
        grid(a="xyz")
    # Seeds depend on (seed, index) only and differ between tasks and sweeps.
    seeds = [task_seed(7, i) for i in range(100)]
    assert len(set(seeds)) == 100 and all(0 <= s < 2**63 for s in seeds)
    assert seeds == [task_seed(7, i) for i in range(100)] and task_seed(8, 0) != seeds[0]


def hand_out_order(tasks, learned=()):
    """The order a queue of `tasks` hands them out, learning `learned` ((index, seconds), in turn,
    each once the queue has handed it out)."""
    q = _Queue([(p, 0) for p in tasks], range(len(tasks)))
    order = []
    for i, secs in learned:
        while i not in order:
            order.append(q.pop())
        q.learn(i, secs)
    while len(q):
        order.append(q.pop())
    return order


@pytest.mark.parametrize("tasks,learned,want", [
    # Nothing learned: the parameters' own order.
    (grid(a=[1, 2], b=[3, 4]), (), [0, 1, 2, 3]),
    # b=4 took longer: the tasks with b=4 go first, then the rest in order.
    (grid(a=[1, 2, 3], b=[3, 4]), ((0, 0.1), (1, 0.5)), [0, 1, 3, 5, 2, 4]),
    # Three axes learned: the sum of the effects ranks the rest (b=4 slow, a=2 fast, c=0 a little slow).
    (grid(a=[1, 2], b=[3, 4], c=[0, 1]), ((0, 1.0), (1, 1.0), (2, 3.0), (4, 0.2)),
     [0, 1, 2, 3, 4, 6, 7, 5]),
    # A population (not dicts) keeps its order, whatever was learned.
    ([[1], [2], [3], [4]], ((0, 9.0), (1, 0.1)), [0, 1, 2, 3]),
    # Unhashable and NaN values predict nothing and break nothing; a failed task's NaN time is not learned.
    (grid(a=[[1], [2], [3]], b=[float("nan"), 1.0]), ((0, float("nan")), (1, 0.3), (2, 0.1)), [0, 1, 2, 3, 5, 4]),
])
def test_tasks_expected_longest_are_handed_out_first(tasks, learned, want):
    assert hand_out_order(tasks, learned) == want


def test_tasks_put_back_are_handed_out_with_the_others():
    q = _Queue([({"a": a}, 0) for a in range(4)], range(4))
    assert [q.pop(), q.pop(), q.pop()] == [0, 1, 2]
    q.put_back([1, 0])  # a broken pool's unstarted tasks
    assert [q.pop() for _ in range(len(q))] == [0, 1, 3]


def starts_when(slow, k):
    t = time.monotonic_ns()
    if slow:
        time.sleep(0.1)
    return {"started": t}


def test_a_process_sweep_runs_the_longer_kind_of_task_first_once_it_has_seen_one():
    # One worker, so the order the tasks start in is the order they were handed out.
    frame = zorvane.sweep(starts_when, grid(k=range(5), slow=[False, True]), backend="process", num_workers=1)
    assert frame["error"].isna().all(), list(frame["traceback"])
    started = list(frame.sort_values("started")["slow"])
    # The first tasks go in parameter order (a fast one, then a slow one); once the slow one has ended,
    # the slow ones go before the fast ones, but for one fast task handed out before it ended.
    rest = started[2:]
    last_slow = len(rest) - 1 - rest[::-1].index(True)
    assert started[:2] == [False, True] and rest[:last_slow].count(False) <= 1, started
    serial = zorvane.sweep(starts_when, grid(k=range(5), slow=[False, True]), backend="serial")
    assert list(frame["k"]) == list(serial["k"]) and list(frame["slow"]) == list(serial["slow"])


@pytest.mark.parametrize("bad,error", [
    (dict(backend="gpu"), ValueError), (dict(seed=-1), ValueError), (dict(on_error="ignore"), ValueError),
    (dict(max_retries=-1), ValueError), (dict(num_workers=0), ValueError),
    (dict(inputs={"half_spread": 1}), ValueError),  # clashes with a parameter
])
def test_bad_settings_are_refused_before_anything_runs(bad, error):
    kwargs = dict(inputs={"prices": PRICES}, backend="serial")
    kwargs.update(bad)
    with pytest.raises(error):
        zorvane.sweep(backtest, GRID, **kwargs)
    with pytest.raises(TypeError):
        zorvane.sweep(backtest, "not parameters", backend="serial")


@pytest.mark.parametrize("backend", ["ray", "process"])
def test_parallel_results_equal_the_serial_run(request, backend):
    if backend == "ray":
        request.getfixturevalue("ray_cluster")
    serial = zorvane.sweep(backtest, GRID, inputs={"prices": PRICES}, seed=11, backend="serial")
    parallel = zorvane.sweep(backtest, GRID, inputs={"prices": PRICES}, seed=11, backend=backend, num_workers=2)
    assert list(serial.columns) == ["half_spread", "size", "pnl", "draw", "noise", "seed", "error", "traceback"]
    assert list(zip(serial.half_spread, serial["size"])) == [(h, s) for h in GRID["half_spread"] for s in GRID["size"]]
    pd.testing.assert_frame_equal(comparable(parallel), comparable(serial))
    assert serial["error"].isna().all() and parallel.attrs["sweep"]["backend"] == backend
    # Another seed, another draw.
    other = zorvane.sweep(backtest, GRID, inputs={"prices": PRICES}, seed=12, backend="serial")
    assert not other["draw"].equals(serial["draw"])


@pytest.mark.parametrize("backend", ["ray", "process", "serial"])
def test_a_task_that_raises_is_reported_with_its_parameters(request, backend):
    if backend == "ray":
        request.getfixturevalue("ray_cluster")
    params = [{"i": i} for i in range(6)]
    frame = zorvane.sweep(flaky, params, inputs={"fail_on": (2, 4)}, backend=backend, num_workers=2)
    assert list(frame["i"]) == list(range(6))  # every task, in parameter order
    failed = frame[frame["error"].notna()]
    assert list(failed["i"]) == [2, 4]
    assert list(failed["error"]) == ["ValueError: parameter 2 is not allowed", "ValueError: parameter 4 is not allowed"]
    assert all("in flaky" in tb for tb in failed["traceback"])
    assert frame.loc[frame["error"].isna(), "result"].tolist() == [0, 10, 30, 50]
    with pytest.raises(SweepError) as info:
        zorvane.sweep(flaky, params, inputs={"fail_on": (4,)}, backend=backend, num_workers=2, on_error="raise")
    err = info.value
    assert [(f["index"], f["params"]) for f in err.failures] == [(4, {"i": 4})]
    assert "task 4 {'i': 4}: ValueError: parameter 4 is not allowed" in str(err)
    assert len(err.results) == 6


@pytest.mark.parametrize("backend", ["ray", "process", "serial"])
def test_a_task_that_exits_is_a_failed_row(request, backend):
    if backend == "ray":
        request.getfixturevalue("ray_cluster")
    in_worker = backend != "serial"
    params = [0, 1, 2, 3, 4] if in_worker else [0, 1, 2, 4]
    frame = zorvane.sweep(quits, {"i": params}, backend=backend, num_workers=2)
    assert list(frame["i"]) == params
    assert frame.set_index("i")["error"].to_dict() == {
        0: None, 1: "SystemExit: 3", 2: "SystemExit: giving up", 4: None,
        **({3: "KeyboardInterrupt: "} if in_worker else {})}
    assert frame.loc[frame["error"].isna(), "result"].tolist() == [0, 40]
    assert all("in quits" in tb for tb in frame["traceback"].dropna())
    if not in_worker:
        # In the caller's own process a Ctrl-C still stops the sweep.
        with pytest.raises(KeyboardInterrupt):
            zorvane.sweep(quits, {"i": [3]}, backend="serial")


@pytest.mark.parametrize("backend", ["ray", "process"])
@pytest.mark.parametrize("always", [False, True])
def test_a_killed_worker_is_retried_or_reported_never_lost(request, tmp_path, backend, always):
    if backend == "ray":
        request.getfixturevalue("ray_cluster")
    frame = zorvane.sweep(dies, {"i": [0, 1, 2, 3]}, inputs={"marker_dir": str(tmp_path), "always": always},
                          backend=backend, num_workers=2, max_retries=1, seed=3)
    assert list(frame["i"]) == [0, 1, 2, 3]
    ok = frame[frame["error"].isna()]
    assert list(ok["value"]) == ([0, 4, 9] if always else [0, 1, 4, 9])
    assert list(ok["result_seed"]) == list(ok["seed"])  # the retry ran with the task's own seed
    if always:
        assert frame.loc[1, "error"].startswith("WorkerCrashedError")
    else:
        assert frame["error"].isna().all()


def test_the_ray_a_sweep_starts_listens_on_loopback_only(ray_cluster):
    """The local Ray the sweep started (its GCS, raylet, agents, idle and busy workers, and this
    driver) listens on 127.0.0.1 only: nothing of it is reachable from another machine."""
    frame = zorvane.sweep(flaky, {"i": [1, 2, 3]}, inputs={"fail_on": ()}, backend="ray", progress=False)
    assert frame["error"].isna().all()
    sockets = listening(process_tree([os.getpid()]))
    names = {name for _, name, _, _ in sockets}
    assert {"gcs_server", "raylet"} <= names and any(n.startswith("ray::") for n in names), sockets
    assert beyond_loopback(sockets) == []
    assert {n["NodeManagerAddress"] for n in ray.nodes()} == {"127.0.0.1"}


@pytest.mark.parametrize("address,loopback", [
    ("127.0.0.1:6379", True), ("localhost:6379", True), ("[::1]:6379", True), ("127.0.0.2:6379", True),
    ("10.0.0.5:6379", False), ("head.example.com:6379", False), ("[2001:db8::1]:6379", False),
    ("auto", False), ("ray://127.0.0.1:10001", False),  # Ray's own address file; a Ray Client URL
])
def test_a_loopback_cluster_address_is_told_apart(address, loopback):
    assert _is_loopback(address) is loopback


def test_without_ray_the_sweep_runs_on_processes(monkeypatch):
    monkeypatch.setitem(sys.modules, "ray", None)  # `import ray` now fails
    frame = zorvane.sweep(backtest, GRID, inputs={"prices": PRICES}, seed=5, num_workers=2)
    assert frame.attrs["sweep"]["backend"] == "process"
    serial = zorvane.sweep(backtest, GRID, inputs={"prices": PRICES}, seed=5, backend="serial")
    pd.testing.assert_frame_equal(comparable(frame), comparable(serial))


def test_population_results_and_progress():
    stream = io.StringIO()
    seen = []
    frame = zorvane.sweep(lambda genes: sum(genes), [[1.0, 2.0], (3.0,), np.array([0.5, 0.5])], backend="serial",
                          progress=True, progress_stream=stream, on_result=lambda i, row: seen.append((i, row)))
    assert frame["result"].tolist() == [3.0, 3.0, 1.0] and "params" in frame.columns
    assert [i for i, _ in seen] == [0, 1, 2] and seen[0][1]["result"] == 3.0
    assert "sweep: 3/3 done, 0 running, 0 failed" in stream.getvalue()
    # Not a terminal and not asked: silent.
    quiet = io.StringIO()
    zorvane.sweep(lambda x: x, [1], backend="serial", progress_stream=quiet)
    assert quiet.getvalue() == ""


# ---------------------------------------------------------------------------
# Evolution on the sweep


def test_genome_crosses_as_plain_data():
    g = z.StrategyGenome(source=z.SpawnSource.Evolution, archetype=z.StrategyArchetype.MarketMaker, generation=3,
                         hyperparams={"edge": 0.25}, holding_period=7200.0, directional_bias=-0.4,
                         asset_focus="crypto", target_markets=["m1"], pipeline_config={"k": "v"})
    g.fitness, g.num_trades, g.lineage = 1.5, 9, ["parent"]
    d = evolve.genome_to_dict(g)
    assert d["source"] == "evolution" and d["archetype"] == "market_maker" and d["lineage"] == ["parent"]
    back = evolve.genome_from_dict(d)
    assert evolve.genome_to_dict(back) == d and back.behavior_cell() == g.behavior_cell()
    with pytest.raises(ValueError, match="not genome fields"):
        evolve.genome_from_dict({**d, "fitnes": 1.0})
    with pytest.raises(ValueError, match="source must be one of"):
        evolve.genome_from_dict({**d, "source": "alien"})


@pytest.mark.parametrize("backend", ["ray", "process"])
def test_a_population_is_scored_in_parallel(request, backend):
    if backend == "ray":
        request.getfixturevalue("ray_cluster")
    genes = z.init_population([0.0, 0.0], [1.0, 1.0], [False, False], pop_size=8, seed=42)
    pop = evolve.individuals(genes, [float("-inf")] * len(genes))
    scores = evolve.evaluate_population(fitness, pop, seed=1, backend=backend, num_workers=2)
    assert scores == evolve.evaluate_population(fitness, genes, seed=1, backend="serial")
    best = max(range(len(genes)), key=scores.__getitem__)
    assert scores[best] == pytest.approx(-sum((g - 0.5) ** 2 for g in genes[best]), abs=1e-8)
    objectives = evolve.evaluate_population(two_objectives, genes, backend=backend, num_workers=2)
    chosen = z.nsga2_select([list(o) for o in objectives], 3)
    assert len(chosen.selected_indices) == 3
    # A failed member raises unless a stand-in score is given.
    with pytest.raises(SweepError):
        evolve.evaluate_population(lambda g: 1 / 0, [[1.0]], backend="serial")
    assert evolve.evaluate_population(lambda g: 1 / 0, [[1.0]], backend="serial",
                                      failed_fitness=float("-inf")) == [float("-inf")]


def test_the_archive_fills_from_parallel_results():
    archive = z.MAPElitesArchive()
    candidates = []
    for k in range(6):
        g = z.StrategyGenome(hyperparams={"edge": 0.1 * (k + 1)}, holding_period=120960.0 * (k % 3) + 1.0,
                             asset_focus="pm")
        candidates.append(g)
    bad = evolve.genome_to_dict(candidates[0])
    bad["hyperparams"] = {}  # score_genome fails on it
    filled = evolve.fill_archive(archive, candidates + [bad], score_genome, backend="process", num_workers=2)
    assert filled.evaluated == 7 and len(filled.failures) == 1
    assert filled.failures[0]["index"] == 6 and filled.failures[0]["error"].startswith("KeyError")
    # Three holding-period bins, the fittest of each kept.
    assert archive.cells_filled() == 3 and filled.added >= 3
    assert sorted(round(g.fitness, 9) for g in archive.get_all()) == [4.0, 5.0, 6.0]
    assert {g.num_trades for g in archive.get_all()} == {12}
    assert filled.frame["result"].iloc[0]["pnl"] == pytest.approx(0.3)


# --- backtests over a dataset ------------------------------------------------------------------

T0 = 1_767_225_600.0  # 2026-01-01 00:00 UTC


def write_dataset(root, markets=("a", "b"), n=400, seed=3):
    """A small recorded dataset: snapshots now and then, deltas between, prints at the touch."""
    rng = np.random.default_rng(seed)
    seq = 0
    for m in markets:
        books, trades, t = [], [], T0
        book = None
        for i in range(n):
            t += rng.exponential(80_000.0 / n)
            seq += 1
            if book is None or i % 40 == 0:
                book = {0: {round(0.5 - 0.01 * k, 2): float(rng.integers(5, 30)) for k in range(1, 4)},
                        1: {round(0.5 + 0.01 * k, 2): float(rng.integers(5, 30)) for k in range(1, 4)}}
                books += [(seq, "snapshot", "bid" if s == 0 else "ask", p, q, t) for s in (0, 1)
                          for p, q in book[s].items()]
            elif rng.random() < 0.4:
                sell = bool(rng.integers(0, 2))
                price = max(book[0]) if sell else min(book[1])
                trades.append((seq, "sell" if sell else "buy", price, float(rng.integers(1, 6)), t))
            else:
                s = int(rng.integers(0, 2))
                p = float(rng.choice(list(book[s])))
                book[s][p] = max(0.0, book[s][p] + float(rng.choice([-4.0, 4.0])))
                books.append((seq, "delta", "bid" if s == 0 else "ask", p, book[s][p], t))
        write_recorded_market(root, m, books, trades, 64)


def fills_and_pnl(result):
    return {"fills": [(f.order_id, f.market_id, f.size, f.price, f.timestamp) for f in result.fills],
            "pnl": result.total_pnl(), "events": result.events}


SWEEP_GRID = {"offset": [0.01, 0.02], "size": [1.0, 3.0]}


@pytest.mark.parametrize("backend", ["serial", "process"])
def test_a_sweep_over_data_equals_the_backtests_run_one_by_one(tmp_path, backend):
    write_dataset(tmp_path)
    # other markets' partitions are never opened by a task: spoil them
    for path in (tmp_path / "book_updates").glob("date=*/market=polymarket%3Ab/*.parquet"):
        path.write_bytes(b"not parquet")
    swept = zorvane.sweep(GridQuoter, SWEEP_GRID, data=tmp_path, markets=["a"], seed=5, backend=backend,
                          num_workers=2, summary=fills_and_pnl, engine_settings={"fill_model": "queue"})
    assert swept["error"].isna().all(), list(swept["traceback"])
    expected = []
    for i, params in enumerate(grid(SWEEP_GRID)):
        r = zorvane.backtest(GridQuoter(**params), tmp_path, markets=["a"], seed=task_seed(5, i), fill_model="queue")
        expected.append(fills_and_pnl(r))
        r.engine.close()
    assert [list(map(tuple, f)) for f in swept["fills"]] == [e["fills"] for e in expected]
    assert list(swept["pnl"]) == [e["pnl"] for e in expected] and list(swept["events"]) == [e["events"]
                                                                                           for e in expected]
    assert sum(len(e["fills"]) for e in expected) > 0 and expected[0]["events"] > 100
    # the default summary: the run's figures
    plain = zorvane.sweep(GridQuoter, SWEEP_GRID, data=str(tmp_path), markets=["a"], seed=5, backend=backend,
                          num_workers=2)
    assert list(plain.columns[:2]) == ["offset", "size"]
    assert {"total_pnl", "realized_pnl", "unrealized_pnl", "fees", "fills", "events"} <= set(plain.columns)
    assert list(plain["fills"]) == [len(e["fills"]) for e in expected]
    assert list(plain["total_pnl"]) == [e["pnl"] for e in expected]


_LOADED_AT_START = {}


class LoadedQuoter(GridQuoter):
    """Notes, when the task makes it, whether the backtest's reader is already loaded in its process."""

    def __init__(self, offset, size):
        super().__init__(offset, size)
        _LOADED_AT_START["reader"] = "pyarrow.parquet" in sys.modules and "zorvane.backtest" in sys.modules


def loaded_summary(result):
    return {"pid": os.getpid(), "reader_loaded": _LOADED_AT_START.get("reader"), "fills": len(result.fills)}


@pytest.mark.parametrize("backend", ["ray", "process"])
def test_a_sweep_over_data_starts_its_workers_before_the_first_task(request, tmp_path, backend):
    """Every worker is started, with the backtest's modules loaded, before any task runs: start-up is
    reported apart from the sweep and never lands in a task's own time."""
    if backend == "ray":
        request.getfixturevalue("ray_cluster")
    write_dataset(tmp_path)
    frame = zorvane.sweep(LoadedQuoter, SWEEP_GRID, data=tmp_path, markets=["a"], seed=5, backend=backend,
                          num_workers=2, summary=loaded_summary)
    assert frame["error"].isna().all(), list(frame["traceback"])
    assert frame["reader_loaded"].all() and os.getpid() not in set(frame["pid"])
    info = frame.attrs["sweep"]
    assert 0.0 < info["startup_secs"] < info["wall_secs"]
    serial = zorvane.sweep(GridQuoter, SWEEP_GRID, data=tmp_path, markets=["a"], seed=5, backend="serial")
    assert serial.attrs["sweep"]["startup_secs"] == 0.0
    assert list(frame["fills"]) == list(serial["fills"])


@pytest.mark.parametrize("kwargs,error", [
    (dict(data="{tmp}/missing"), FileNotFoundError),
    (dict(data="{tmp}", inputs={"x": 1}), ValueError),
    (dict(markets=["a"]), ValueError),  # markets without data
    (dict(data="{tmp}", markets="a"), TypeError),
])
def test_a_sweep_over_data_refuses_bad_settings(kwargs, error, tmp_path):
    if "data" in kwargs:  # paths under the test's own directory
        kwargs = dict(kwargs, data=kwargs["data"].format(tmp=tmp_path))
    with pytest.raises(error):
        zorvane.sweep(GridQuoter, SWEEP_GRID, backend="serial", **kwargs)


def test_a_sweep_over_data_reports_a_factory_that_makes_no_strategy(tmp_path):
    write_dataset(tmp_path, markets=("a",), n=50)
    frame = zorvane.sweep(lambda offset, size: offset, SWEEP_GRID, data=tmp_path, backend="serial")
    assert frame["error"].str.startswith("TypeError: fn must make a zorvane.Strategy").all()


# ---------------------------------------------------------------------------
# A sweep prints what it is for: no engine warnings per task


def losing_run(x, *, seed):
    """A paper engine that loses on the default RiskConfig: it logs the
    daily drawdown warning once."""
    e = z.Engine(risk_config=z.RiskConfig(dedup_window_ms=0))
    e.submit_order(z.OrderRequest("m", z.Side.Yes, z.OrderSide.Buy, 5.0, 0.5))
    e.tick("m", 0.45 - x)
    e.submit_order(z.OrderRequest("m", z.Side.Yes, z.OrderSide.Buy, 2.0, 0.3))
    return {"pnl": e.status().total_pnl()}


DRAWDOWN = "daily drawdown limit not applied"


@pytest.fixture
def default_log_filter(monkeypatch):
    monkeypatch.delenv("ZORVANE_LOG", raising=False)
    monkeypatch.setitem(zorvane.logging._state, "filter", None)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(p for p in (HERE, os.environ.get("PYTHONPATH")) if p))
    yield
    z._log_set_filter("warn")


@pytest.mark.parametrize("backend", ["serial", "process"])
def test_sweep_over_losing_engines_prints_no_warnings(backend, capfd, default_log_filter):
    df = zorvane.sweep(losing_run, {"x": [0.0, 0.01, 0.02]}, backend=backend, num_workers=2, progress=False)
    assert df["error"].isna().all() and (df["pnl"] < 0).all()
    zorvane.logging.flush()
    out, err = capfd.readouterr()
    assert DRAWDOWN not in out + err and "WARN" not in out + err
    # the process's own engines still warn after a serial sweep: the filter is back
    losing_run(0.0, seed=1)
    zorvane.logging.flush()
    out, err = capfd.readouterr()
    assert (out + err).count(DRAWDOWN) == 1


@pytest.mark.parametrize("backend", ["serial", "process"])
def test_sweep_keeps_a_filter_the_user_chose(backend, capfd, default_log_filter, monkeypatch):
    monkeypatch.setenv("ZORVANE_LOG", "warn")
    zorvane.sweep(losing_run, {"x": [0.0, 0.01]}, backend=backend, num_workers=2, progress=False)
    zorvane.logging.flush()
    out, err = capfd.readouterr()
    assert (out + err).count(DRAWDOWN) == 2
    monkeypatch.delenv("ZORVANE_LOG")
    zorvane.logging.set_filter("warn")  # chosen in Python: kept too
    zorvane.sweep(losing_run, {"x": [0.0]}, backend="serial", progress=False)
    zorvane.logging.flush()
    assert capfd.readouterr()[0].count(DRAWDOWN) == 1


def build_ahead(i):
    import os

    return {"ahead": os.environ.get("ZORVANE_BUILD_AHEAD")}


@pytest.mark.parametrize("backend, chosen, want", [
    ("process", None, "0"),  # a backtest a core: a second thread per backtest takes another's core
    ("ray", None, "0"),
    ("process", "1", "1"),  # the user's choice stands
    ("serial", None, None),  # one backtest at a time: the process's own setting
])
def test_pool_workers_build_events_on_one_thread_unless_the_user_chose(request, backend, chosen, want, monkeypatch):
    if backend == "ray":
        request.getfixturevalue("ray_cluster")
    if chosen is None:
        monkeypatch.delenv("ZORVANE_BUILD_AHEAD", raising=False)
    else:
        monkeypatch.setenv("ZORVANE_BUILD_AHEAD", chosen)
    df = zorvane.sweep(build_ahead, {"i": [0, 1]}, backend=backend, num_workers=2, progress=False)
    assert df["error"].isna().all()
    assert list(df["ahead"]) == [want, want]


class Seer(zorvane.Strategy):
    """Sees every book and print (and bids now and then on market a): what a run replays."""

    def __init__(self):
        self.seen = []

    def on_start(self):
        self.set_timer("bid", 1800.0)

    def on_timer(self, name):
        self.engine.cancel_market("a")
        try:
            self.engine.submit_order(z.OrderRequest("a", z.Side.Yes, z.OrderSide.Buy, 2.0, 0.49, post_only=True))
        except (ValueError, RuntimeError):
            pass

    def on_book(self, market_id, book):
        self.seen.append(("book", self.now, market_id, book.bids(), book.asks()))

    def on_trade(self, market_id, trade):
        self.seen.append(("trade", self.now, market_id, trade.price, trade.size))


def write_with_bad_rows(root):
    """write_dataset's two markets, with rows a replay leaves out (and counts) on market b."""
    write_dataset(root, markets=("a",))
    rng = np.random.default_rng(9)
    t = T0 + np.cumsum(rng.exponential(200.0, 300))
    books = [(i, "snapshot" if i % 50 == 0 else "delta", "bid" if i % 2 else "ask",
              0.0 if i % 37 == 5 else round(0.45 + 0.01 * (i % 3) + (0.1 if i % 2 == 0 else 0.0), 2),
              float(i % 7), float(t[i])) for i in range(300)]
    trades = [(1000 + i, "buy", 0.55, 0.0 if i % 11 == 0 else 1.0, float(t[i]) + 0.5) for i in range(0, 300, 3)]
    write_recorded_market(root, "b", books, trades, 64)


def replayed(root, markets, end):
    s = Seer()
    r = zorvane.backtest(s, root, markets=markets, end=end, seed=1, progress=False)
    out = (s.seen, fills_and_pnl(r), dict(r.skipped))
    r.engine.close()
    return out


def test_runs_from_the_read_cache_replay_exactly_what_a_fresh_read_does(tmp_path, monkeypatch):
    """The read cache keeps each row group, and what a run made of it, beside it: runs with other
    markets or another end, in any order, replay and count (skipped rows) what an uncached run does."""
    write_with_bad_rows(tmp_path)
    end = T0 + 30_000.0
    cases = [(None, None), (["b"], None), (["a"], end), (None, end), (["b", "a"], None)]
    monkeypatch.setenv("ZORVANE_READ_CACHE_MB", "0")
    truth = [replayed(tmp_path, m, e) for m, e in cases]
    assert truth[0][2] and truth[1][2] == truth[0][2]  # rows left out, on market b
    assert all(t[0] for t in truth) and truth[2][1]["fills"]
    monkeypatch.setenv("ZORVANE_READ_CACHE_MB", "64")
    for _ in range(3):  # read, from the cache, from what was made of it
        assert [replayed(tmp_path, m, e) for m, e in cases] == truth
    for m, e in reversed(cases):
        assert replayed(tmp_path, m, e) == truth[cases.index((m, e))]


class CacheSeen(GridQuoter):
    """Notes, when the task makes it, how many files its process's read cache holds (before its backtest)."""

    def __init__(self, offset, size):
        super().__init__(offset, size)
        _LOADED_AT_START["cached"] = len(_settings.READ_CACHE.items)


def cached_summary(result):
    return {"cached": _LOADED_AT_START.get("cached"), **fills_and_pnl(result)}


@pytest.mark.parametrize("spoil", [None, "a"])
def test_a_process_sweep_reads_the_day_once_for_its_workers(tmp_path, monkeypatch, spoil):
    """A sweep over data on processes reads the day itself and hands it to the workers, mapped into
    their read caches: every task finds it there, the results are the serial sweep's, a file that
    cannot be read is each task's error as before, and nothing is left behind."""
    zs = importlib.import_module("zorvane.sweep")  # the package's `sweep` is the function
    data = tmp_path / "day"
    write_dataset(data)
    if spoil:
        for path in (data / "trades").glob(f"date=*/market=polymarket%3A{spoil}/*.parquet"):
            path.write_bytes(b"not parquet")
    shm = tmp_path / "shm"
    shm.mkdir()
    monkeypatch.setattr(zs, "_SHM", str(shm))
    kw = dict(data=data, seed=5, summary=cached_summary, engine_settings={"fill_model": "queue"})
    swept = zorvane.sweep(CacheSeen, SWEEP_GRID, backend="process", num_workers=2, **kw)
    assert list(shm.iterdir()) == []
    if spoil:
        assert swept["error"].str.contains("cannot be read as Parquet").all()
        return
    assert swept["error"].isna().all(), list(swept["traceback"])
    assert (swept["cached"] > 0).all()  # even each worker's first task
    serial = zorvane.sweep(GridQuoter, SWEEP_GRID, backend="serial", **kw)
    for col in ("fills", "pnl", "events"):
        assert list(swept[col]) == list(serial[col])


def test_a_worker_reads_a_file_changed_since_the_sweep_read_it(tmp_path, monkeypatch):
    import pyarrow.parquet as pq

    zs = importlib.import_module("zorvane.sweep")
    write_dataset(tmp_path, markets=("a",))
    monkeypatch.setattr(zs, "_SHM", str(tmp_path))
    where, shared = zs._share_reads(str(tmp_path), {})
    assert where is not None and len(shared[1]) == 2  # the book file and the trade file
    book = next(p for _, p, _ in shared[1] if "book_updates" in p)
    pq.write_table(pq.read_table(book), book, row_group_size=64)
    os.utime(book, ns=(os.stat(book).st_atime_ns, os.stat(book).st_mtime_ns + 10**9))
    monkeypatch.setattr(_settings, "READ_CACHE", _settings.ReadCache())
    zs._map_shared(shared)
    assert [k[0][0] for k in _settings.READ_CACHE.items] == [p for _, p, _ in shared[1] if p != book]
