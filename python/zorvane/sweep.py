"""Parameter sweeps: one backtest function over many parameter sets, in
parallel on Ray or local processes, with results a DataFrame.

    def backtest(half_spread, size, *, seed, book):
        ...                                   # one book_sim run
        return {"pnl": pnl, "fills": n}

    results = zorvane.sweep(backtest, {"half_spread": [0.01, 0.02], "size": [1, 5]},
                            inputs={"book": book}, seed=7)

Parameter sets: a dict of lists (every combination, the last key varying
fastest), a list of dicts, or a population (a list of anything else, such as
genomes: each item is passed whole as the one positional argument). A dict is
passed as keyword arguments, together with ``seed`` when the function takes a
``seed`` parameter, and the ``inputs`` (large read-only values such as recorded
books: stored once and shared by every task, in Ray's object store or once per
worker process).

Seeds: task ``i`` gets ``task_seed(seed, i)`` (``from zorvane.sweep import
task_seed``), drawn from ``numpy.random.SeedSequence(seed, spawn_key=(i,))``,
whatever runs it, so a sweep gives the same results run to run, on any backend,
and serially.

Backends (``backend=``):

* ``"ray"``: tasks on Ray. Without a running Ray, ``ray.init`` starts a local
  one (``num_workers`` CPUs, all by default; on the loopback address, so nothing
  of it listens beyond this machine) or joins the cluster at ``address`` (or
  ``RAY_ADDRESS``; a ``127.0.0.1:port`` address stays on loopback), and leaves
  it running for later sweeps (``ray.shutdown()`` ends it; it ends with the
  interpreter); an already initialised Ray is used as it is. A task whose
  worker dies is retried up to ``max_retries`` times by Ray, then reported.
  On a cluster whose nodes share no disk with this process, the tasks
  get what they need over Ray: the function (and strategy class and
  ``summary``) pickled by value when the module defining it is not an
  installed package (a script, a notebook, a test module: the nodes could
  not import it; what it imports from installed packages is imported on
  the nodes by name), the ``inputs`` through the object store, and with
  ``data`` the dataset's URL (``s3://bucket/prefix``), which each task
  reads itself. A local dataset path is made absolute and first checked on
  every node: when a node cannot see it the sweep stops with an error
  before any task starts. A node lost mid-sweep loses only the tasks it
  was running: Ray runs them again on the other nodes (``max_retries``).
* ``"process"``: a pool of ``num_workers`` local processes (spawned, not
  forked). A task whose process dies is run again in a process of its own, up
  to ``max_retries`` more times, then reported.
* ``"serial"``: in this process, in order.

On Ray and processes the tasks are handed out a few at a time: first in
parameter order, then, once some have finished, those whose parameter values
have taken longest go first (the mean run time of each value so far), so
that no long task starts last while the other workers sit idle. Only the
order the work starts in changes: seeds and results do not.
* ``"auto"`` (default): Ray when it is installed, else processes.

Failures are never dropped: a task that raises (or whose worker keeps dying)
becomes a row whose ``error`` column holds "ExceptionType: message" and whose
``traceback`` column holds the traceback; ``on_error="raise"`` raises
:class:`SweepError` listing them after the whole sweep has run.

The result: a pandas DataFrame with one row per parameter set, in parameter
order: the parameters (a ``params`` column for a population), the function's
result (a dict or dataclass gives one column per key, anything else a ``result``
column; a key that clashes with another column is prefixed ``result_``), then
``seed``, ``error`` and ``traceback``. ``df.attrs["sweep"]`` holds the backend,
worker count, wall time, the part of it spent starting the workers
(``startup_secs``: Ray's ``ray.init`` when the sweep starts Ray
(``ray_init_secs``), and each worker started and warmed, the modules its tasks
import loaded before the first task) and each task's run time.

A progress line (tasks done, running, failed) goes to standard error when it is
a terminal, or always with ``progress=True``. Tasks run with the native log
filter at ``error``: the engines a sweep builds would each print their own
warnings (a daily drawdown limit not applied, ...), one set per task, burying
what the sweep is for; a failure still reaches the task's row. Set
``ZORVANE_LOG`` (or call :func:`zorvane.logging.set_filter`) to choose the
filter yourself: the sweep then leaves it as it is. A serial sweep sets it in
this process for the sweep's duration.

Backtests over a dataset: with ``data=`` (a path to the Parquet dataset, or a
DataFrame or dict of arrays), ``fn`` makes a :class:`zorvane.Strategy` from
each parameter set (a Strategy class, or any callable taking the parameters)
and each task runs :func:`zorvane.backtest` of it over ``data`` with the
task's seed, ``markets``, ``start``, ``end`` and ``engine_settings``::

    if __name__ == "__main__":  # the worker processes import this file afresh
        results = zorvane.sweep(Quoter, {"half_spread": [0.01, 0.02], "size": [1, 5]},
                                data="market-data/", markets=[token], start="2025-01-31", backend="process")

The dataset is given once: a path is all a task receives, and each worker
reads only the partitions of its own backtest's markets and days (arrays are
shared as ``inputs`` are). On local processes, the sweep reads a local
dataset's chosen files once itself (as much as a worker's read cache keeps,
``ZORVANE_READ_CACHE_MB``) and the workers map that copy instead of each
decoding the same Parquet (the time it takes is in the wall time, as
``shared_read_secs``). A task's result is ``summary(result)`` when given,
else the run's figures: total, realized and unrealized P&L, fees, fills,
events and the backtest's wall time.
"""

from __future__ import annotations

import collections
import concurrent.futures as cf
import contextlib
import dataclasses
import functools
import importlib
import inspect
import ipaddress
import itertools
import math
import multiprocessing as mp
import os
import pickle
import sys
import time
import traceback as _tb
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any, TextIO

import _zorvane

if TYPE_CHECKING:  # pragma: no cover
    import pandas as pd
    from pandas import DataFrame as _Frame  # a name the parameter `pd` of _frame does not hide

__all__ = ["sweep", "SweepError", "grid", "task_seed", "BACKENDS"]

BACKENDS = ("auto", "ray", "process", "serial")
_RESERVED = ("seed", "error", "traceback")


class SweepError(RuntimeError):
    """Tasks of a sweep failed. ``failures`` lists them (index, params, seed,
    error, traceback); ``results`` is the whole sweep's DataFrame."""

    def __init__(self, failures: list[dict[str, Any]], results: "pd.DataFrame") -> None:
        self.failures = failures
        self.results = results
        lines = [f"{len(failures)} of {len(results)} sweep tasks failed:"]
        for f in failures[:10]:
            lines.append(f"  task {f['index']} {f['params']!r}: {f['error']}")
        if len(failures) > 10:
            lines.append(f"  ... and {len(failures) - 10} more (see .failures)")
        super().__init__("\n".join(lines))


def grid(axes: Mapping[str, Iterable[Any]] | None = None, **more: Iterable[Any]) -> list[dict[str, Any]]:
    """Every combination of the axes' values, the last axis varying fastest."""
    merged: dict[str, list[Any]] = {}
    for source in (axes or {}, more):
        for name, values in source.items():
            if not isinstance(name, str):
                raise TypeError(f"grid axis names must be str, not {type(name).__name__}")
            if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
                raise TypeError(f"grid axis {name!r} must be a list of values, not {type(values).__name__}")
            merged[name] = list(values)
    names = list(merged)
    return [dict(zip(names, combo)) for combo in itertools.product(*(merged[n] for n in names))]


def task_seed(seed: int, index: int) -> int:
    """The seed of task ``index`` of a sweep seeded with ``seed``: 63 bits from
    ``SeedSequence(seed, spawn_key=(index,))``, usable by :mod:`random` and numpy."""
    import numpy as np

    state = np.random.SeedSequence(seed, spawn_key=(index,)).generate_state(1, np.uint64)[0]
    return int(state) >> 1


# ---------------------------------------------------------------------------
# Running one task (in whatever process runs it)


# What a task may raise and still be only a failed row. A SystemExit is the
# task's own doing (sys.exit in a backtest), never a reason to end the caller
# and lose every result. In a worker even a KeyboardInterrupt is the task's
# row: the caller's own Ctrl-C reaches the caller; in this process it must
# stop the sweep.
_IN_PROCESS = (Exception, SystemExit)
_IN_WORKER = (BaseException,)


def _call(fn: Callable[..., Any], params: Any, seed: int, inputs: Mapping[str, Any],
          pass_seed: bool, caught: tuple[type[BaseException], ...] = _IN_WORKER) -> tuple[Any, ...]:
    """("ok", result, seconds) or ("error", "Type: message", traceback, seconds)."""
    t0 = time.perf_counter()
    try:
        extra = dict(inputs)
        if pass_seed:
            extra["seed"] = seed
        out = fn(**params, **extra) if isinstance(params, Mapping) else fn(params, **extra)
        return ("ok", out, time.perf_counter() - t0)
    except caught as exc:
        return ("error", f"{type(exc).__name__}: {exc}", _tb.format_exc(), time.perf_counter() - t0)


def _dumps(obj: Any) -> bytes:
    try:
        import cloudpickle  # type: ignore[import-untyped]
    except ImportError:  # pragma: no cover - cloudpickle comes with Ray
        return pickle.dumps(obj)
    return bytes(cloudpickle.dumps(obj))


_WORKER: dict[str, Any] = {}


# What a sweep's tasks log natively, unless the user chose a filter; the
# native default (no ZORVANE_LOG) is restored after a serial sweep.
_TASK_FILTER = "error"
_DEFAULT_FILTER = "warn"


def _quiet_tasks() -> bool:
    """Sets the native filter for tasks; False when the user's choice stands."""
    from . import logging as zlog

    if "ZORVANE_LOG" in os.environ or zlog._chosen_filter() is not None:
        return False
    _zorvane._log_set_filter(_TASK_FILTER)
    return True


def _one_thread() -> None:
    """A pool's workers run a backtest a core: the feed's thread that builds
    the next events ahead (ZORVANE_BUILD_AHEAD) would only take a core from
    another worker's backtest (8 workers on 8 cores: 11.1 ms a backtest with
    it, 8.3 ms without), so a worker goes without it unless the user chose."""
    os.environ.setdefault("ZORVANE_BUILD_AHEAD", "0")


def _warm(fn: Any) -> None:
    """Loads what the tasks of ``fn`` import (a backtest's reader and
    engine), so that a worker's start-up is not counted in its first task."""
    warm = getattr(fn, "_warm", None)
    if callable(warm):
        warm()


def _init_worker(fn_blob: bytes, inputs_blob: bytes, started: Any, pass_seed: bool, ready: Any = None) -> None:
    _quiet_tasks()
    _one_thread()
    fn = pickle.loads(fn_blob)
    _WORKER.update(fn=fn, inputs=pickle.loads(inputs_blob), started=started, pass_seed=pass_seed)
    _warm(fn)
    if ready is not None:
        _WORKER["ready"] = ready
        with ready.get_lock():
            ready.value += 1


# How long the workers of a pool may take to start, all of them, before the
# sweep goes on without waiting (their tasks then wait for them instead).
_START_TIMEOUT = 120.0


def _await_workers(count: int) -> int:
    """Runs in a worker: returns once ``count`` workers have started (each
    worker then holds one of these calls, so every worker has started)."""
    ready = _WORKER["ready"]
    deadline = time.monotonic() + _START_TIMEOUT
    while ready.value < count and time.monotonic() < deadline:
        time.sleep(0.002)
    return os.getpid()


def _process_task(index: int, params: Any, seed: int) -> tuple[Any, ...]:
    _WORKER["started"][index] = 1
    return _call(_WORKER["fn"], params, seed, _WORKER["inputs"], _WORKER["pass_seed"])


def _ray_task(fn: Callable[..., Any], params: Any, seed: int, pass_seed: bool, names: tuple[str, ...],
              *inputs: Any) -> tuple[Any, ...]:
    _quiet_tasks()
    _one_thread()
    return _call(fn, params, seed, dict(zip(names, inputs)), pass_seed)


def _ray_warm(fn: Callable[..., Any], hold: float) -> int:
    # Held a moment so that each of the warm-up tasks lands on a worker of its own.
    _quiet_tasks()
    _warm(fn)
    time.sleep(hold)
    return os.getpid()


# ---------------------------------------------------------------------------
# Progress


class _Progress:
    def __init__(self, total: int, stream: TextIO | None, every: float) -> None:
        self.total = total
        self.stream = stream
        self.tty = bool(stream is not None and getattr(stream, "isatty", lambda: False)())
        self.every = 0.2 if self.tty else every
        self.t0 = time.monotonic()
        self.next_at = 0.0
        self.shown = False

    def show(self, done: int, running: int, failed: int, force: bool = False) -> None:
        if self.stream is None:
            return
        now = time.monotonic()
        if not force and now < self.next_at:
            return
        self.next_at = now + self.every
        text = (f"sweep: {done}/{self.total} done, {running} running, {failed} failed, "
                f"{now - self.t0:.1f} s")
        self.stream.write(("\r" + text + "\x1b[K") if self.tty else text + "\n")
        self.stream.flush()
        self.shown = True

    def end(self) -> None:
        if self.stream is not None and self.tty and self.shown:
            self.stream.write("\n")
            self.stream.flush()


class _Outcomes:
    """Task outcomes as they arrive; tells the caller's callback."""

    def __init__(self, tasks: list[tuple[Any, int]], progress: _Progress,
                 on_result: Callable[[int, dict[str, Any]], None] | None) -> None:
        self.tasks = tasks
        self.out: list[tuple[Any, ...] | None] = [None] * len(tasks)
        self.failed = 0
        self.done = 0
        self.progress = progress
        self.on_result = on_result

    def put(self, index: int, outcome: tuple[Any, ...], running: int) -> None:
        self.out[index] = outcome
        self.done += 1
        if outcome[0] != "ok":
            self.failed += 1
        if self.on_result is not None:
            self.on_result(index, _row_of(self.tasks[index], outcome))
        self.progress.show(self.done, running, self.failed)


class _Queue:
    """The tasks not yet handed to a worker, the longest expected first.

    A sweep's run times follow its parameters (a shorter requote interval
    means more orders), and a long task handed out last keeps the sweep
    running while the other workers sit idle. The mean run time of each
    parameter value among the finished tasks predicts the others (an
    additive model over a grid's axes). Before any task has finished, and
    for parameter sets that are not dicts, the order is the parameters'
    own. The order changes only when the work starts, never a result."""

    def __init__(self, tasks: list[tuple[Any, int]], indices: Iterable[int]) -> None:
        self.params = [p if isinstance(p, Mapping) else None for p, _ in tasks]
        self.waiting: list[int] = list(indices)  # the next to hand out last
        self.waiting.reverse()
        self.by_value: dict[tuple[str, Any], list[float]] = {}
        self.total = 0.0
        self.count = 0
        self.ranked_at = 0  # tasks learned when the waiting ones were last ranked

    def __len__(self) -> int:
        return len(self.waiting)

    def put_back(self, indices: Iterable[int]) -> None:
        self.waiting.extend(indices)
        self.ranked_at = -1  # ranked again at the next pop

    def learn(self, index: int, seconds: float) -> None:
        p = self.params[index]
        if p is None or not math.isfinite(seconds):
            return
        self.total += seconds
        self.count += 1
        for key, value in p.items():
            try:
                acc = self.by_value.setdefault((key, value), [0.0, 0])
            except TypeError:  # an unhashable value predicts nothing
                continue
            acc[0] += seconds
            acc[1] += 1

    def _expected(self, index: int) -> float:
        p = self.params[index]
        if p is None:
            return 0.0
        mean = self.total / self.count
        guess = mean
        for key, value in p.items():
            try:
                acc = self.by_value.get((key, value))
            except TypeError:
                continue
            if acc is not None:
                guess += acc[0] / acc[1] - mean
        return guess

    def pop(self) -> int:
        # Ranked again each time the tasks learned have doubled: the
        # estimates settle fast, and a sweep of many tasks is not re-sorted
        # at every hand-out.
        if len(self.waiting) > 1 and (self.ranked_at < 0 or (self.count and self.count >= 2 * self.ranked_at)):
            self.ranked_at = self.count
            if self.count:
                # Ascending, so that the longest expected (then the first in
                # parameter order) is popped from the end.
                self.waiting.sort(key=lambda i: (self._expected(i), -i))
            else:
                self.waiting.sort(reverse=True)
        return self.waiting.pop()


def _crash(kind: str, detail: str) -> tuple[Any, ...]:
    return ("error", f"{kind}: {detail}", f"{kind}: {detail}\n", float("nan"))


# ---------------------------------------------------------------------------
# Backends


def _run_serial(fn: Callable[..., Any], tasks: list[tuple[Any, int]], inputs: Mapping[str, Any], pass_seed: bool,
                outcomes: _Outcomes) -> int:
    quieted = _quiet_tasks()
    try:
        for i, (params, seed) in enumerate(tasks):
            outcomes.put(i, _call(fn, params, seed, inputs, pass_seed, _IN_PROCESS), running=0)
    finally:
        if quieted:
            _zorvane._log_set_filter(_DEFAULT_FILTER)
    return 1


def _kill_pool(pool: cf.ProcessPoolExecutor) -> None:
    # A task that never returns would otherwise keep its process: end them.
    for proc in list(getattr(pool, "_processes", {}).values()):
        try:
            proc.terminate()
        except Exception:  # pragma: no cover - already gone
            pass
    pool.shutdown(wait=False, cancel_futures=True)


def _run_processes(fn: Callable[..., Any], tasks: list[tuple[Any, int]], inputs: Mapping[str, Any], pass_seed: bool,
                   outcomes: _Outcomes, workers: int, max_retries: int, mp_context: str,
                   timing: dict[str, float]) -> int:
    ctx = mp.get_context(mp_context)
    n = len(tasks)
    started = ctx.Array("b", max(n, 1), lock=False)
    ready = ctx.Value("i", 0)
    blobs = (_dumps(fn), _dumps(dict(inputs)), started, pass_seed)
    deaths = [0] * n
    shared = _Queue(tasks, range(n))
    suspects: collections.deque[int] = collections.deque()
    first = True

    def lane(size: int, counted: bool = False) -> cf.ProcessPoolExecutor:
        return cf.ProcessPoolExecutor(size, mp_context=ctx, initializer=_init_worker,
                                      initargs=blobs + ((ready,) if counted else ()))

    def start(pool: cf.ProcessPoolExecutor, size: int) -> None:
        # Every worker started and warmed before the first task: start-up is
        # timed apart from the sweep, and no task waits behind another's imports.
        t0 = time.perf_counter()
        try:
            for fut in [pool.submit(_await_workers, size) for _ in range(size)]:
                fut.result()
        except cf.process.BrokenProcessPool:
            pass  # the tasks submitted next find the pool broken and are retried as usual
        timing["startup_secs"] = time.perf_counter() - t0

    def died(i: int) -> None:
        # A death that is surely this task's own: retried, or reported at last.
        deaths[i] += 1
        if deaths[i] > max_retries:
            outcomes.put(i, _crash("WorkerCrashedError",
                                   f"the worker process running the task died {deaths[i]} times"), running=0)
        else:
            suspects.append(i)

    while shared or suspects:
        if suspects:
            # Each suspect in a process of its own, so a death is attributed exactly.
            batch = [suspects.popleft() for _ in range(min(len(suspects), workers))]
            pools = {i: lane(1) for i in batch}
            try:
                futs = {}
                for i in batch:
                    started[i] = 0
                    futs[pools[i].submit(_process_task, i, *tasks[i])] = i
                for fut in cf.as_completed(futs):
                    i = futs[fut]
                    try:
                        outcome = fut.result()
                    except cf.process.BrokenProcessPool:
                        died(i)
                        continue
                    except Exception as exc:  # the result could not come back (pickling)
                        outcome = _crash(type(exc).__name__, str(exc))
                    if outcome[0] == "ok":
                        shared.learn(i, outcome[-1])
                    outcomes.put(i, outcome, running=len(futs) - 1)
            finally:
                for p in pools.values():
                    _kill_pool(p)
            continue
        size = min(workers, len(shared))
        pool = lane(size, counted=first)
        broken = False
        # Tasks are handed to the pool a few at a time, so that each next one
        # is chosen with what the finished ones have taught (_Queue); the
        # extra few keep every worker busy while this process hands out more.
        ahead = size + max(1, size // 4)
        inflight: dict[cf.Future[tuple[Any, ...]], int] = {}

        def hand_out() -> bool:
            """False when the pool is found broken."""
            while shared and len(inflight) < ahead:
                i = shared.pop()
                started[i] = 0
                try:
                    inflight[pool.submit(_process_task, i, *tasks[i])] = i
                except cf.process.BrokenProcessPool:
                    shared.put_back([i])
                    return False
            return True

        def take(fut: cf.Future[tuple[Any, ...]], running: int) -> None:
            i = inflight.pop(fut)
            exc = fut.exception()
            if exc is None:
                outcome = fut.result()
                if outcome[0] == "ok":
                    shared.learn(i, outcome[-1])
            else:  # the result could not come back (pickling)
                outcome = _crash(type(exc).__name__, str(exc))
            outcomes.put(i, outcome, running=running)

        try:
            if first:
                first = False
                start(pool, size)
            broken = not hand_out()
            while inflight and not broken:
                done, _ = cf.wait(inflight, return_when=cf.FIRST_COMPLETED)
                for fut in done:
                    if isinstance(fut.exception(), cf.process.BrokenProcessPool):
                        broken = True
                    else:
                        take(fut, min(workers, len(inflight) + len(shared)))
                broken = broken or not hand_out()
            if broken:
                # A broken pool ends every task in it; the ones that did finish are taken.
                cf.wait(inflight)
                for fut in list(inflight):
                    if not isinstance(fut.exception(), cf.process.BrokenProcessPool):
                        take(fut, 0)
        finally:
            _kill_pool(pool)
        if broken:
            # The pool is gone with every task in it: those that had started are
            # suspects (run alone next); the others simply go again.
            remaining = sorted(inflight.values())
            in_flight = [i for i in remaining if started[i]]
            waiting = [i for i in remaining if not started[i]]
            if len(in_flight) == 1:
                died(in_flight[0])
            else:
                suspects.extend(in_flight)
            shared.put_back(waiting)
    return workers


def _installed_roots() -> tuple[str, ...]:
    import site
    import sysconfig

    roots = set(site.getsitepackages() + [site.getusersitepackages()])
    roots.update(v for k, v in sysconfig.get_paths().items() if k in ("stdlib", "platstdlib", "purelib", "platlib"))
    return tuple(os.path.join(os.path.realpath(r), "") for r in roots if r)


def _own_modules(objs: Iterable[Any]) -> list[str]:
    """The modules defining ``objs`` (functions, classes and their bases,
    the classes of instances) that are not installed packages: the user's
    script, notebook or test module, which a cluster's nodes cannot import."""
    roots = _installed_roots()
    names: set[str] = set()
    seen: set[int] = set()
    stack = list(objs)
    while stack:
        obj = stack.pop()
        if id(obj) in seen or obj is None:
            continue
        seen.add(id(obj))
        name: str | None
        if isinstance(obj, type):
            stack.extend(obj.__mro__[1:])
            name = obj.__module__
        elif inspect.isfunction(obj) or inspect.ismethod(obj):
            name = getattr(obj, "__module__", None)
            if inspect.ismethod(obj):
                stack.append(obj.__self__)
        else:
            stack.append(type(obj))
            if isinstance(obj, functools.partial):
                stack.append(obj.func)
            continue
        module = sys.modules.get(name) if name else None
        path = getattr(module, "__file__", None)
        if not name or module is None or name == "__main__" or not path \
                or name.split(".")[0] in ("zorvane", "_zorvane"):
            continue  # __main__ goes by value anyway; a module without a file is built in
        if not os.path.realpath(path).startswith(roots):
            names.add(name)
    return sorted(names)


class _ByValue:
    """Ray pickles the user's own modules' functions and classes by value
    while it is entered (and only those it registered, then)."""

    def __init__(self, pickler: Any, modules: list[str]) -> None:
        self.pickler, self.modules = pickler, modules
        self.added: list[Any] = []

    def __enter__(self) -> "_ByValue":
        listed = getattr(self.pickler, "list_registry_pickle_by_value", None)
        already = set(listed()) if callable(listed) else set()
        for name in self.modules:
            module = sys.modules[name]
            if name in already:
                continue  # the caller's own registration stays
            try:
                self.pickler.register_pickle_by_value(module)
            except (ValueError, TypeError):  # pragma: no cover - not a module cloudpickle takes
                continue
            self.added.append(module)
        return self

    def __exit__(self, *exc: Any) -> None:
        for module in self.added:
            try:
                self.pickler.unregister_pickle_by_value(module)
            except (ValueError, TypeError):  # pragma: no cover
                pass


def _node_sees(path: str) -> tuple[str, bool]:
    import ray

    return ray.get_runtime_context().get_node_id(), os.path.isdir(path)


def _check_nodes_see(ray: Any, path: str) -> None:
    """Every node that can run a task sees the dataset directory ``path``;
    else a clear error, before any task starts."""
    from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

    nodes = [n for n in ray.nodes() if n.get("Alive") and n.get("Resources", {}).get("CPU", 0) > 0]
    if len(nodes) < 2:
        return  # one node: this machine's (a local Ray), or one that fails each task with its reason
    probe = ray.remote(_node_sees)
    refs = [probe.options(num_cpus=0, max_retries=0, scheduling_strategy=NodeAffinitySchedulingStrategy(
        n["NodeID"], soft=False)).remote(path) for n in nodes]
    ready, late = ray.wait(refs, num_returns=len(refs), timeout=60.0)
    for ref in late:  # a node too busy or going away: its tasks say for themselves
        ray.cancel(ref, force=True)
    blind = []
    for ref in ready:
        try:
            node, sees = ray.get(ref)
        except ray.exceptions.RayError:
            continue  # a node going away: its tasks run elsewhere
        if not sees:
            blind.append(node)
    if blind:
        raise FileNotFoundError(
            f"the dataset directory {path} is not visible on {len(blind)} of the cluster's {len(nodes)} nodes "
            f"(node {blind[0][:12]}...): give the sweep a URL every node reads (s3://bucket/prefix; "
            f"zorvane.data.sync copies a dataset there) or a path on a disk every node mounts")


def _is_loopback(address: str) -> bool:
    """Whether a Ray address (``host:port``) names this machine's loopback interface."""
    if "://" in address:
        return False  # a Ray Client URL: not joined as a node of this machine
    host = address.rpartition(":")[0] if address.count(":") == 1 or address.startswith("[") else address
    host = host.strip("[]")
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


@contextlib.contextmanager
def _loopback_ray(on: bool) -> Iterator[None]:
    """Within it (when ``on``), ``ray.init`` keeps this machine's Ray on the
    loopback address: a local Ray it starts takes 127.0.0.1 as its node's
    address, so its GCS, raylet and workers listen there only, and a loopback
    cluster address stays one. Without it Ray on Linux advertises the
    machine's own address, listens on every interface, and rewrites 127.0.0.1
    to that address (so a cluster kept on loopback cannot be joined). Ray's
    own switch for this is its machine-local mode (its default on macOS and
    Windows), read only while ``ray.init`` runs."""
    try:
        from ray._private import ray_constants
    except ImportError:  # pragma: no cover - a Ray without the switch: its own defaults
        on = False
    if not on or not isinstance(getattr(ray_constants, "ENABLE_RAY_CLUSTER", None), bool):
        yield
        return
    saved = ray_constants.ENABLE_RAY_CLUSTER
    ray_constants.ENABLE_RAY_CLUSTER = False
    try:
        yield
    finally:
        ray_constants.ENABLE_RAY_CLUSTER = saved


def _run_ray(fn: Callable[..., Any], tasks: list[tuple[Any, int]], inputs: Mapping[str, Any], pass_seed: bool,
             outcomes: _Outcomes, workers: int | None, max_retries: int, address: str | None,
             ray_init: Mapping[str, Any], task_options: Mapping[str, Any], timing: dict[str, float]) -> int:
    try:
        import ray
    except ImportError as exc:
        raise ImportError("backend 'ray' needs Ray: pip install ray") from exc
    t_init = time.perf_counter()
    if not ray.is_initialized():
        kwargs: dict[str, Any] = {"include_dashboard": False, "logging_level": "WARNING"}
        kwargs.update(ray_init)
        target = address or os.environ.get("RAY_ADDRESS")
        if target and target != "local":
            with _loopback_ray(_is_loopback(target)):
                ray.init(address=target, **kwargs)
        else:
            if workers is not None:
                kwargs.setdefault("num_cpus", workers)
            # A Ray of this sweep's own serves this machine alone: nothing of it listens beyond loopback
            # (unless the caller chose the node's address).
            with _loopback_ray("_node_ip_address" not in kwargs):
                ray.init(**kwargs)
    timing["ray_init_secs"] = time.perf_counter() - t_init
    import ray.cloudpickle

    handed = [fn, *getattr(fn, "_handed", ())] + [p for p, _ in tasks]
    handed += [v for p, _ in tasks if isinstance(p, Mapping) for v in p.values()]
    with _ByValue(ray.cloudpickle, _own_modules(handed)):
        return _run_ray_tasks(ray, fn, tasks, inputs, pass_seed, outcomes, max_retries, task_options, timing,
                              t_init)


def _run_ray_tasks(ray: Any, fn: Callable[..., Any], tasks: list[tuple[Any, int]], inputs: Mapping[str, Any],
                   pass_seed: bool, outcomes: _Outcomes, max_retries: int, task_options: Mapping[str, Any],
                   timing: dict[str, float], t_init: float) -> int:
    opts = {"num_cpus": 1, "max_retries": max_retries, "retry_exceptions": False}
    opts.update(task_options)
    data = inputs.get("_sweep_data") if isinstance(fn, _BacktestTask) else None
    if isinstance(data, str) and "://" not in data:
        _check_nodes_see(ray, data)
    remote = ray.remote(_ray_task).options(**opts)
    fn_ref = ray.put(fn)
    names = tuple(inputs)
    refs_in = [ray.put(v) for v in inputs.values()]
    slots = max(1, int(ray.cluster_resources().get("CPU", 1) // max(opts.get("num_cpus", 1) or 1, 1e-9)))
    if callable(getattr(fn, "_warm", None)):
        # The workers that will run the tasks load what the tasks import
        # first: their start-up is timed apart from the sweep. Only a
        # head start: a worker (or node) lost now costs no task.
        warm = ray.remote(_ray_warm).options(**{**opts, "max_retries": 0})
        try:
            ray.get([warm.remote(fn_ref, 0.05) for _ in range(min(slots, len(tasks)))])
        except ray.exceptions.RayError:
            pass
    timing["startup_secs"] = time.perf_counter() - t_init
    # Handed out a few at a time, the next chosen with what the finished
    # tasks have taught (_Queue); the extra few keep every slot busy.
    queue = _Queue(tasks, range(len(tasks)))
    ahead = slots + max(1, slots // 4)
    pending: dict[Any, int] = {}

    def hand_out() -> None:
        while queue and len(pending) < ahead:
            i = queue.pop()
            params, seed = tasks[i]
            pending[remote.remote(fn_ref, params, seed, pass_seed, names, *refs_in)] = i

    try:
        hand_out()
        while pending:
            ready, _ = ray.wait(list(pending), num_returns=1, timeout=0.2)
            if not ready:
                outcomes.progress.show(outcomes.done, min(slots, len(pending)), outcomes.failed)
            for ref in ready:
                i = pending.pop(ref)
                try:
                    outcome = ray.get(ref)
                except ray.exceptions.RayError as exc:
                    # Not the function's own exception (those come back as
                    # outcomes): the worker died more often than retried, the
                    # result was lost, or it could not be sent.
                    outcome = ("error", f"{type(exc).__name__}: {str(exc).splitlines()[0] if str(exc) else ''}",
                               str(exc), float("nan"))
                if outcome[0] == "ok":
                    queue.learn(i, outcome[-1])
                outcomes.put(i, outcome, running=min(slots, len(pending) + len(queue)))
            hand_out()
    except BaseException:
        for ref in pending:
            try:
                ray.cancel(ref, force=True)
            except Exception:  # pragma: no cover - already finished
                pass
        raise
    return slots


# ---------------------------------------------------------------------------
# Backtests over a dataset


def _summary(result: Any) -> dict[str, Any]:
    st = result.status
    return {
        "total_pnl": result.total_pnl(),
        "realized_pnl": float(st.total_realized_pnl) if st is not None else 0.0,
        "unrealized_pnl": float(st.total_unrealized_pnl) if st is not None else 0.0,
        "fees": float(sum(f.fee for f in result.fills)),
        "fills": len(result.fills),
        "events": result.events,
        "backtest_secs": result.wall_secs,
    }


#: Where the row groups a sweep shares with its workers are written (memory, not disk), when there.
_SHM = "/dev/shm"
#: What _share_reads hands the workers: the dataset's root and, per file read,
#: (its read-cache key, its path, [(first row, Arrow IPC file)]).
_Shared = tuple[str, list[tuple[Any, str, list[tuple[int, str]]]]]


class _BacktestTask:
    """One task of a sweep over data: the strategy made from the parameters,
    backtested over the shared dataset with the task's seed."""

    def __init__(self, make: Callable[..., Any], options: Mapping[str, Any],
                 summary: Callable[[Any], Any] | None) -> None:
        self.make, self.options, self.summary = make, dict(options), summary
        #: The day's row groups read once by the sweep's process (_share_reads), for the workers to map.
        self.shared: _Shared | None = None

    @property
    def _handed(self) -> tuple[Any, ...]:
        # What goes to the workers inside this task (see _own_modules).
        return (self.make, self.summary)

    def _warm(self) -> None:
        import concurrent.futures  # noqa: F401
        import datetime  # noqa: F401
        import json  # noqa: F401

        from . import data, engine  # noqa: F401
        from ._time import _np

        _np()
        for name in ("pyarrow.compute", "pyarrow.parquet", "pandas"):
            try:
                importlib.import_module(name)
            except ImportError:  # pragma: no cover - a backtest of arrays needs neither
                pass
        if self.shared:
            _map_shared(self.shared)

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        from .backtest import backtest
        from .strategy import Strategy

        seed = kwargs.pop("seed")
        data = kwargs.pop("_sweep_data")
        strategy = self.make(*args, **kwargs)
        if not isinstance(strategy, Strategy):
            raise TypeError(f"fn must make a zorvane.Strategy from the parameters, not {type(strategy).__name__}")
        opts = dict(self.options)
        settings = dict(opts.pop("engine_settings") or {})
        result = backtest(strategy, data, seed=seed, progress=False, **opts, **settings)
        try:
            return self.summary(result) if self.summary is not None else _summary(result)
        finally:
            result.engine.close()


def _share_reads(data: str, options: Mapping[str, Any]) -> tuple[str | None, _Shared | None]:
    """The row groups the tasks of a sweep over the local dataset ``data``
    read, read once here and written as Arrow IPC files (in shared memory
    where there is one), for each worker process to map into its read cache
    instead of decoding the same Parquet itself: workers started together,
    each decoding the day at once on a pool of threads apiece, made their
    first task several times slower than the next. Only what a worker's read
    cache keeps is shared; what cannot be read or written is left to the
    tasks (which report it as they would). (directory, shared) or (None, None)."""
    import shutil
    import tempfile

    from ._time import _seconds
    from .backtest import _settings
    from .backtest.reading import _as_arrow, _Source

    cap = _settings.cache_bytes()
    if not cap:
        return None, None
    markets = options.get("markets")
    try:
        source = _Source(data, None if markets is None else set(markets), _seconds(options.get("start"), "start"),
                         _seconds(options.get("end"), "end"))
        reader = source._reader if source.by_files and source._loc.is_local else None
    except Exception:
        return None, None  # each task says what is wrong with it
    if reader is None:
        return None, None
    import pyarrow as pa  # type: ignore[import-untyped]

    where = tempfile.mkdtemp(prefix="zorvane-sweep-",
                             dir=_SHM if os.path.isdir(_SHM) and os.access(_SHM, os.W_OK) else None)
    files: list[tuple[Any, str, list[tuple[int, str]]]] = []
    total = n = 0
    try:
        for _, day in source._days:
            for path, columns, needed, by_row_group in reader.reads(day):
                key = reader._key(path, columns, by_row_group)
                if key is None:
                    continue
                parts = [(first, _as_arrow(b)) for first, b in reader.batches(path, columns, needed, by_row_group)]
                size = sum(int(b.nbytes) for _, b in parts)
                if size > cap // 4 or total + size > cap:
                    continue  # a worker's read cache would not keep it either
                written = []
                for first, batch in parts:
                    name = os.path.join(where, f"{n}.arrow")
                    n += 1
                    with pa.OSFile(name, "wb") as sink, pa.ipc.new_file(sink, batch.schema) as out:
                        out.write_batch(batch)
                    written.append((first, name))
                files.append((key, path, written))  # only a file written whole
                total += size
    except Exception:
        pass  # a file that cannot be read is the tasks' to report; a full disk only a slower start
    except BaseException:
        shutil.rmtree(where, ignore_errors=True)
        raise
    if not files:
        shutil.rmtree(where, ignore_errors=True)
        return None, None
    return where, (data, files)


def _map_shared(shared: _Shared) -> None:
    """Puts the row groups the sweep's process read (_share_reads) into this
    worker's read cache, mapped rather than copied; a file changed since, or
    one whose copy is gone, is left for the tasks to read."""
    import pyarrow as pa

    from .backtest import _settings
    from .storage import locate

    root, files = shared
    loc = locate(root)
    for key, path, written in files:
        if loc.version(path) != key[0]:
            continue
        try:
            parts = [(first, pa.ipc.open_file(pa.memory_map(name)).get_batch(0)) for first, name in written]
        except (OSError, pa.ArrowException):
            continue
        _settings.READ_CACHE.put(key, parts)


# ---------------------------------------------------------------------------
# The sweep


def _takes_seed(fn: Callable[..., Any]) -> bool:
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return True
    return "seed" in sig.parameters or any(p.kind is p.VAR_KEYWORD for p in sig.parameters.values())


def _param_sets(params: Any) -> list[Any]:
    if isinstance(params, Mapping):
        return grid(params)
    if isinstance(params, (str, bytes)) or not isinstance(params, Iterable):
        raise TypeError("params must be a dict of lists (a grid), a list of dicts, or a population (a list)")
    return list(params)


def _row_of(task: tuple[Any, int], outcome: tuple[Any, ...]) -> dict[str, Any]:
    params, seed = task
    row: dict[str, Any] = dict(params) if isinstance(params, Mapping) else {"params": params}
    if outcome[0] == "ok":
        result = outcome[1]
        if dataclasses.is_dataclass(result) and not isinstance(result, type):
            result = dataclasses.asdict(result)
        values = dict(result) if isinstance(result, Mapping) else {"result": result}
        for k, v in values.items():
            key = str(k)
            row["result_" + key if key in row or key in _RESERVED else key] = v
        row.update(seed=seed, error=None, traceback=None)
    else:
        row.update(seed=seed, error=outcome[1], traceback=outcome[2])
    return row


def _frame(pd: Any, rows: list[dict[str, Any]]) -> "pd.DataFrame":
    names: dict[str, None] = {}
    for row in rows:
        names.update(dict.fromkeys(row))
    names.update(dict.fromkeys(name for name in _RESERVED if name not in names))
    columns: dict[str, Any] = {}
    missing = object()
    for name in names:
        values = [row.get(name, missing) for row in rows]
        present = [v for v in values if v is not missing and v is not None]
        gaps = len(present) < len(values)
        if gaps and present and all(isinstance(v, int) and not isinstance(v, bool) for v in present) \
                and all(-(2**63) <= v < 2**63 for v in present):
            # Whole numbers stay exact where a failed task left a gap (not float NaN).
            columns[name] = pd.array([None if v is missing else v for v in values], dtype="Int64")
        else:
            columns[name] = [None if v is missing else v for v in values]
    frame: _Frame = pd.DataFrame(columns, index=pd.RangeIndex(len(rows)))
    return frame


def sweep(fn: Callable[..., Any], params: Any, *, inputs: Mapping[str, Any] | None = None, seed: int = 0,
          backend: str = "auto", address: str | None = None, num_workers: int | None = None,
          max_retries: int = 3, on_error: str = "record", progress: bool | None = None,
          progress_stream: TextIO | None = None, progress_every: float = 10.0,
          on_result: Callable[[int, dict[str, Any]], None] | None = None, mp_context: str = "spawn",
          ray_init: Mapping[str, Any] | None = None, task_options: Mapping[str, Any] | None = None,
          data: Any = None, markets: Iterable[str] | None = None, start: Any = None, end: Any = None,
          engine_settings: Mapping[str, Any] | None = None,
          summary: Callable[[Any], Any] | None = None) -> "pd.DataFrame":
    """Runs ``fn`` once per parameter set and returns the results as a
    DataFrame in parameter order (the whole of it below). With ``data``,
    each task backtests the strategy ``fn`` makes from its parameters over
    ``data`` (``markets``, ``start``, ``end``, ``engine_settings`` and
    ``summary`` as "Backtests over a dataset" below says).

    ``on_result(index, row)`` is called in this process as each task ends (in
    the order they end), ``row`` being the task's row as a dict. ``ray_init``
    is passed to ``ray.init`` (``runtime_env``, ``namespace``, ...) and
    ``task_options`` to the Ray tasks (``num_cpus``, ``resources``, ``memory``).
    """
    try:
        import pandas as pd
    except ImportError as exc:  # pragma: no cover - depends on the install
        raise ImportError("sweep results are DataFrames: pip install pandas") from exc
    if not callable(fn):
        raise TypeError(f"fn must be callable, not {type(fn).__name__}")
    if backend not in BACKENDS:
        raise ValueError(f"backend must be one of {', '.join(BACKENDS)}, not {backend!r}")
    if on_error not in ("record", "raise"):
        raise ValueError(f"on_error must be 'record' or 'raise', not {on_error!r}")
    if not isinstance(seed, int) or isinstance(seed, bool) or seed < 0:
        raise ValueError(f"seed must be a non-negative int, not {seed!r}")
    if not isinstance(max_retries, int) or isinstance(max_retries, bool) or max_retries < 0:
        raise ValueError(f"max_retries must be a non-negative int, not {max_retries!r}")
    if num_workers is not None and (not isinstance(num_workers, int) or isinstance(num_workers, bool)
                                    or num_workers < 1):
        raise ValueError(f"num_workers must be a positive int, not {num_workers!r}")
    inputs = dict(inputs or {})
    if data is not None:
        if inputs:
            raise ValueError("a sweep over data takes no inputs: the strategy gets its parameters, the backtest data")
        if isinstance(markets, str):
            raise TypeError("markets must be a list of market ids, not a str")
        if isinstance(data, (str, os.PathLike)):
            data = os.fspath(data)  # the path alone goes to the workers: each reads its own partitions
            if "://" not in data:
                if not os.path.isdir(data):
                    raise FileNotFoundError(f"no dataset at {data}")
                data = os.path.abspath(data)  # a worker's working directory is not this one
        options = {"markets": None if markets is None else [str(m) for m in markets], "start": start, "end": end,
                   "engine_settings": dict(engine_settings or {})}
        fn = _BacktestTask(fn, options, summary)
        inputs = {"_sweep_data": data}
    elif any(v is not None for v in (markets, start, end, engine_settings, summary)):
        raise ValueError("markets, start, end, engine_settings and summary go with data=")
    for name in inputs:
        if not isinstance(name, str) or not name.isidentifier():
            raise ValueError(f"input names must be identifiers, not {name!r}")
    pass_seed = _takes_seed(fn)
    sets = _param_sets(params)
    for i, p in enumerate(sets):
        if isinstance(p, Mapping):
            bad = [k for k in p if not isinstance(k, str)]
            clash = [k for k in p if k in inputs or (pass_seed and k == "seed")]
            if bad or clash:
                raise ValueError(f"parameter set {i}: names {bad or clash} are not str or clash with seed/inputs")
    tasks = [(p, task_seed(seed, i)) for i, p in enumerate(sets)]

    if backend == "auto":
        try:
            import ray  # noqa: F401

            backend = "ray"
        except ImportError:
            backend = "process"
    stream = progress_stream if progress_stream is not None else sys.stderr
    if progress is None:
        progress = bool(getattr(stream, "isatty", lambda: False)())
    bar = _Progress(len(tasks), stream if progress else None, progress_every)
    outcomes = _Outcomes(tasks, bar, on_result)
    timing: dict[str, float] = {"startup_secs": 0.0}
    shared_dir: str | None = None
    t0 = time.perf_counter()
    try:
        if not tasks:
            used = 0
        elif backend == "serial":
            used = _run_serial(fn, tasks, inputs, pass_seed, outcomes)
        elif backend == "process":
            workers = min(num_workers or os.cpu_count() or 1, len(tasks))
            data_path = inputs.get("_sweep_data")
            if isinstance(fn, _BacktestTask) and workers > 1 and isinstance(data_path, str) and "://" not in data_path:
                t_read = time.perf_counter()
                shared_dir, fn.shared = _share_reads(data_path, fn.options)
                timing["shared_read_secs"] = time.perf_counter() - t_read
            used = _run_processes(fn, tasks, inputs, pass_seed, outcomes, min(workers, len(tasks)), max_retries,
                                  mp_context, timing)
        else:
            used = _run_ray(fn, tasks, inputs, pass_seed, outcomes, num_workers, max_retries, address,
                            ray_init or {}, task_options or {}, timing)
        bar.show(outcomes.done, 0, outcomes.failed, force=True)
    finally:
        bar.end()
        if shared_dir is not None:
            import shutil

            shutil.rmtree(shared_dir, ignore_errors=True)
    wall = time.perf_counter() - t0

    rows = [_row_of(t, o) for t, o in zip(tasks, outcomes.out) if o is not None]
    if len(rows) != len(tasks):  # pragma: no cover - every path above puts every task
        raise RuntimeError("sweep lost tasks: this is a bug")
    frame = _frame(pd, rows)
    tail = [c for c in _RESERVED if c in frame.columns]
    frame = frame[[c for c in frame.columns if c not in _RESERVED] + tail]
    for c in ("error", "traceback"):
        # None, not NaN, where a task did not fail: `row.error is None` reads as meant.
        frame[c] = frame[c].astype(object).where(frame[c].notna(), None)
    frame.attrs["sweep"] = {
        "backend": backend, "workers": used, "wall_secs": wall, "seed": seed, **timing,
        "task_secs": [o[-1] if o is not None else math.nan for o in outcomes.out],
    }
    if on_error == "raise" and outcomes.failed:
        failures = [{"index": i, "params": t[0], "seed": t[1], "error": o[1], "traceback": o[2]}
                    for i, (t, o) in enumerate(zip(tasks, outcomes.out)) if o is not None and o[0] != "ok"]
        raise SweepError(failures, frame)
    return frame


# ``zorvane.sweep`` is this function (the package's name for it hides this
# module), so help() on it is the only help most users see: it carries the
# module's text whole.
if sweep.__doc__ and __doc__:  # python -OO keeps neither
    sweep.__doc__ = f"{inspect.cleandoc(sweep.__doc__)}\n\n{__doc__}"
