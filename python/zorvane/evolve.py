"""Hive evolution on :func:`zorvane.sweep`: a generation scored in parallel,
a MAP-Elites archive filled as the scores arrive.

    fitness = evaluate_population(backtest_fitness, population, seed=gen)     # lists of genes
    chosen = z.nsga2_select([list(f) for f in fitness], 20).selected_indices  # several objectives

    archive = z.MAPElitesArchive()
    filled = fill_archive(archive, candidates, score, seed=7)                 # StrategyGenomes

The native records (:class:`_zorvane.StrategyGenome`, :class:`_zorvane.Individual`)
do not pickle, so they cross to the workers as plain data: a genome as the dict
of :func:`genome_to_dict` (every field; enumerations as their ``value`` texts),
an individual as its list of genes. :func:`genome_from_dict` makes the genome
again. The functions run by the workers receive and return plain data only.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import _zorvane

from .sweep import SweepError, _takes_seed, sweep

if TYPE_CHECKING:  # pragma: no cover
    import pandas as pd

__all__ = [
    "genome_to_dict", "genome_from_dict", "evaluate_population", "individuals", "fill_archive", "FillResult",
    "GENOME_FIELDS",
]

#: The fields of a :class:`_zorvane.StrategyGenome`, in declaration order.
GENOME_FIELDS = (
    "genome_id", "source", "archetype", "generation", "lineage", "hyperparams", "holding_period",
    "directional_bias", "volatility_pref", "asset_focus", "fitness", "sharpe", "max_drawdown", "num_trades",
    "complexity", "target_markets", "target_exchanges", "pipeline_config",
)
_SET_AFTER = ("genome_id", "lineage", "fitness", "sharpe", "max_drawdown", "num_trades", "complexity",
              "target_exchanges")


def _members(cls: type) -> dict[str, Any]:
    members: dict[str, Any] = {}
    for k in dir(cls):
        v: Any = getattr(cls, k)
        if not k.startswith("_") and isinstance(v, cls):
            members[getattr(v, "value")] = v
    return members


def _enum(cls: type, value: Any, name: str) -> Any:
    if isinstance(value, cls):
        return value
    members = _members(cls)
    if value not in members:
        raise ValueError(f"{name} must be one of {sorted(members)}, not {value!r}")
    return members[value]


def genome_to_dict(genome: Any) -> dict[str, Any]:
    """Every field of a :class:`_zorvane.StrategyGenome` as plain data."""
    if not isinstance(genome, _zorvane.StrategyGenome):
        raise TypeError(f"expected a StrategyGenome, not {type(genome).__name__}")
    out: dict[str, Any] = {}
    for name in GENOME_FIELDS:
        v = getattr(genome, name)
        if name in ("source", "archetype"):
            v = None if v is None else v.value
        out[name] = v
    return out


def genome_from_dict(d: Mapping[str, Any]) -> Any:
    """A :class:`_zorvane.StrategyGenome` from :func:`genome_to_dict`'s dict
    (missing fields keep the constructor's defaults; unknown keys are refused)."""
    if isinstance(d, _zorvane.StrategyGenome):
        return d
    if not isinstance(d, Mapping):
        raise TypeError(f"expected a dict of genome fields, not {type(d).__name__}")
    unknown = [k for k in d if k not in GENOME_FIELDS]
    if unknown:
        raise ValueError(f"not genome fields: {unknown}")
    kwargs: dict[str, Any] = {}
    if "source" in d:
        kwargs["source"] = _enum(_zorvane.SpawnSource, d["source"], "source")
    if d.get("archetype") is not None:
        kwargs["archetype"] = _enum(_zorvane.StrategyArchetype, d["archetype"], "archetype")
    for name in ("generation", "hyperparams", "holding_period", "directional_bias", "volatility_pref",
                 "asset_focus", "target_markets", "pipeline_config"):
        if name in d:
            kwargs[name] = d[name]
    genome = _zorvane.StrategyGenome(**kwargs)
    for name in _SET_AFTER:
        if name in d:
            setattr(genome, name, d[name])
    return genome


def _plain(genome: Any) -> Any:
    if isinstance(genome, _zorvane.StrategyGenome):
        return genome_to_dict(genome)
    if isinstance(genome, _zorvane.Individual):
        return list(genome.genome)
    if hasattr(genome, "tolist"):  # a numpy array
        return genome.tolist()
    return genome


class _Whole:
    """Calls ``fn`` with a genome passed whole (a dict genome is one argument,
    not keyword arguments), ``seed`` only when ``fn`` takes it."""

    def __init__(self, fn: Callable[..., Any]) -> None:
        self.fn = fn
        self.pass_seed = _takes_seed(fn)

    def __call__(self, boxed: tuple[Any], *, seed: int, **inputs: Any) -> Any:
        if self.pass_seed:
            return self.fn(boxed[0], seed=seed, **inputs)
        return self.fn(boxed[0], **inputs)


def evaluate_population(fitness_fn: Callable[..., Any], genomes: Sequence[Any], *, seed: int = 0,
                        inputs: Mapping[str, Any] | None = None, failed_fitness: Any = None,
                        **sweep_options: Any) -> list[Any]:
    """Scores a population with :func:`zorvane.sweep`; returns the scores in
    population order.

    ``genomes``: lists of genes (or numpy arrays), :class:`_zorvane.Individual`
    objects (their genes are passed) or :class:`_zorvane.StrategyGenome` objects
    (passed as :func:`genome_to_dict` dicts). ``fitness_fn(genome, seed=...,
    **inputs)`` returns a number, or a sequence of numbers for several
    objectives (``_zorvane.nsga2_select`` takes the list of those). Member ``i``
    is seeded ``task_seed(seed, i)``: use the generation number as ``seed``
    for a new draw per generation.

    A failed evaluation raises :class:`SweepError` after all have run, unless
    ``failed_fitness`` is given: it then stands for the failed members' scores
    (``float("-inf")`` for a maximised fitness, say).
    """
    population = [(_plain(g),) for g in genomes]
    frame = sweep(_Whole(_AsRecord(fitness_fn)), population, seed=seed, inputs=inputs,
                  on_error="raise" if failed_fitness is None else "record", **sweep_options)
    scores = []
    for i in range(len(frame)):
        if frame["error"].iat[i] is not None:
            scores.append(failed_fitness)
            continue
        scores.append(_score(frame["result"].iat[i]))
    return scores


def _score(value: Any) -> Any:
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    if isinstance(value, Sequence) and not isinstance(value, (str, bytes)):
        return tuple(float(v) for v in value)
    if hasattr(value, "tolist"):
        return _score(value.tolist())
    raise TypeError(f"a fitness must be a number or a sequence of numbers, not {type(value).__name__}")


def individuals(genomes: Sequence[Any], fitnesses: Sequence[float]) -> list[Any]:
    """:class:`_zorvane.Individual` objects from genes and their (single) fitness."""
    if len(genomes) != len(fitnesses):
        raise ValueError(f"{len(genomes)} genomes but {len(fitnesses)} fitness values")
    return [_zorvane.Individual([float(x) for x in _plain(g)], float(f)) for g, f in zip(genomes, fitnesses)]


@dataclass
class FillResult:
    """What :func:`fill_archive` did: candidates evaluated, genomes the archive
    took, the failures (index, genome_id, error), and the sweep's DataFrame."""

    evaluated: int = 0
    added: int = 0
    failures: list[dict[str, Any]] = field(default_factory=list)
    frame: "pd.DataFrame | None" = None


def fill_archive(archive: Any, candidates: Sequence[Any], evaluate_fn: Callable[..., Any], *, seed: int = 0,
                 inputs: Mapping[str, Any] | None = None, **sweep_options: Any) -> FillResult:
    """Evaluates candidate genomes in parallel and offers each to ``archive``
    (a :class:`_zorvane.MAPElitesArchive`) as soon as its result arrives.

    ``candidates`` are :class:`_zorvane.StrategyGenome` objects or their
    :func:`genome_to_dict` dicts. ``evaluate_fn(genome_dict, seed=...,
    **inputs)`` returns the genome's fitness (a number) or a dict of genome
    fields to set (it must hold ``fitness``; ``sharpe``, ``max_drawdown``,
    ``num_trades``, and behaviour fields such as ``holding_period`` that decide
    the archive cell, may come too); other keys stay in the DataFrame only.

    A candidate whose evaluation fails is listed in ``failures`` and not
    offered. Archive ties (equal fitness in one cell) go to the first to
    arrive.
    """
    if not hasattr(archive, "add"):
        raise TypeError(f"archive must be a MAPElitesArchive, not {type(archive).__name__}")
    plain = [genome_to_dict(c) if isinstance(c, _zorvane.StrategyGenome) else dict(c) for c in candidates]
    for d in plain:
        genome_from_dict(d)  # refuse a malformed candidate before anything runs
    result = FillResult()

    def arrived(index: int, row: dict[str, Any]) -> None:
        result.evaluated += 1
        error = row.get("error")
        if error is None:
            updates: Any = row.get("result")
            if isinstance(updates, Mapping):
                updates = {k: v for k, v in updates.items() if k in GENOME_FIELDS}
            elif isinstance(updates, (int, float)) and not isinstance(updates, bool):
                updates = {"fitness": float(updates)}
            else:
                updates = None
            if not updates or "fitness" not in updates or not isinstance(updates["fitness"], (int, float)):
                error = "ValueError: the evaluation gave no fitness (a number, or a dict with 'fitness')"
            else:
                try:
                    genome = genome_from_dict({**plain[index], **updates})
                except (TypeError, ValueError) as exc:
                    error = f"{type(exc).__name__}: {exc}"
                else:
                    if archive.add(genome):
                        result.added += 1
                    return
        result.failures.append({"index": index, "genome_id": plain[index].get("genome_id"), "error": error})

    try:
        frame = sweep(_Whole(_AsRecord(evaluate_fn)), [(d,) for d in plain], seed=seed, inputs=inputs,
                      on_result=arrived, on_error="record", **sweep_options)
    except SweepError as exc:  # pragma: no cover - on_error is "record"
        frame = exc.results
    result.failures.sort(key=lambda f: f["index"])
    result.frame = frame
    return result


class _AsRecord:
    """Keeps a result whole in one ``result`` column (a dict would otherwise
    be spread over columns): the helpers read it back."""

    def __init__(self, fn: Callable[..., Any]) -> None:
        self.fn = fn
        self.pass_seed = _takes_seed(fn)

    def __call__(self, genome: Any, *, seed: int, **inputs: Any) -> dict[str, Any]:
        out = self.fn(genome, seed=seed, **inputs) if self.pass_seed else self.fn(genome, **inputs)
        return {"result": dict(out) if isinstance(out, Mapping) else out}

