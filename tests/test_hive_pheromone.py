"""PheromoneField: deposits, evaporation, diffusion, crowding and the reads,
on the field's worked examples and edge cases."""

import math

import pytest

import _zorvane as z

C = z.PheromoneChannel
NAMES = ["bullish", "bearish", "volatility", "crowding", "opportunity", "toxicity", "liquidity",
         "regime_trend", "regime_mr"]
NAN = float("nan")


def readings(f, m):
    s = f.sense(m)
    return [getattr(s, n) for n in NAMES]


def only(**kw):
    return [kw.get(n, 0.0) for n in NAMES]


def test_surface():
    f = z.PheromoneField
    assert f.__doc__.startswith("Stigmergic pheromone field over market space.")
    assert f.deposit.__text_signature__ == "($self, market_id, channel, amount, agent_fitness, avg_fitness=1.0)"
    assert f.tick.__text_signature__ == "($self, dt, neighbors, agent_markets, max_per_market)"
    docs = {
        "evaporate": "Evaporate all channels: value *= exp(-rate * dt). Snap to 0 if < 1e-10.",
        "sense": "Sense pheromone readings for a single market. Returns zeros if unknown.",
        "snapshot": "Serialize entire field to nested dict: market_id -> channel_name -> value.",
        "crowded_markets": "Markets where crowding exceeds threshold * saturation.",
    }
    for name, doc in docs.items():
        assert getattr(f, name).__doc__.splitlines()[0] == doc
    assert not hasattr(f(), "markets")


def test_new_field_reads_neutral():
    f = z.PheromoneField()
    assert readings(f, "m") == [0.0] * 9
    assert isinstance(f.sense("m"), z.MarketPheromones)
    assert f.snapshot() == {}  # sense created nothing
    assert (f.aggregate_opportunity(), f.aggregate_toxicity()) == (0.0, 0.0)
    assert f.crowded_markets(0.0) == [] and f.opportunity_markets(0.0) == []


@pytest.mark.parametrize("deposits, channel, expected", [
    ([(C.Toxicity, 10.0, 2.0, 1.0)], "toxicity", 30.0),                           # weight 1.5
    ([(C.Toxicity, 10.0, 2.0, 1.0)] * 2, "toxicity", 50.0),                       # saturation, not 60
    ([(C.Bullish, 10.0, 3.0, 0.0)], "bullish", 30.0),                             # avg 0 acts as 1
    ([(C.Bullish, 10.0, 3.0, 2.0)], "bullish", 15.0),
    ([(C.Bullish, -5.0, 1.0, 1.0)], "bullish", 0.0),                              # floor at 0
    ([(C.Bullish, 50.0, 1.0, 1.0), (C.Bullish, -20.0, 1.0, 1.0)], "bullish", 30.0),
    ([(C.RegimeMR, 4.0, 5.0, 1.0)], "regime_mr", 10.0),
    ([(C.Opportunity, NAN, 1.0, 1.0)], "opportunity", NAN),
])
def test_deposit(deposits, channel, expected):
    f = z.PheromoneField()
    for ch, amount, fit, avg in deposits:
        assert f.deposit("m", ch, amount, fit, avg) is None
    got = f.snapshot()["m"]
    assert set(got) == set(NAMES)
    if math.isnan(expected):
        assert math.isnan(got[channel])
    else:
        assert got[channel] == expected
    assert all(v == 0.0 for k, v in got.items() if k != channel)


def test_evaporate():
    f = z.PheromoneField()
    f.deposit("m", C.Opportunity, 10.0, 1.0)
    f.deposit("m", C.Liquidity, 5e-11, 1.0)
    f.evaporate(0.0)
    assert readings(f, "m") == only(opportunity=10.0)  # below 1e-10 snaps to 0
    f.evaporate(100.0)
    assert f.sense("m").opportunity == pytest.approx(10.0 * math.exp(-2.0), rel=1e-15)
    f.evaporate(1e6)
    assert readings(f, "m") == [0.0] * 9
    assert list(f.snapshot()) == ["m"]  # evaporated markets stay


@pytest.mark.parametrize("weights", [[("B", 1.0), ("C", 3.0)], [("B", -1.0), ("C", 3.0)]])
def test_diffuse_worked_example(weights):
    f = z.PheromoneField()
    f.deposit("A", C.Bullish, 100.0, 1.0)
    f.diffuse({"A": weights})
    assert f.sense("A").bullish == pytest.approx(80.0)
    assert f.sense("B").bullish == pytest.approx(5.0)
    assert f.sense("C").bullish == pytest.approx(15.0)


def test_diffuse_reads_every_source_before_the_call():
    f = z.PheromoneField()
    f.deposit("A", C.Volatility, 40.0, 1.0)
    f.deposit("B", C.Volatility, 10.0, 1.0)
    f.diffuse({"A": [("B", 1.0)], "B": [("A", 1.0)]})
    # Outflow fraction 0.3 of each reading before the call.
    assert f.sense("A").volatility == pytest.approx(40.0 - 12.0 + 3.0)
    assert f.sense("B").volatility == pytest.approx(10.0 - 3.0 + 12.0)


def test_diffuse_cases_that_move_nothing():
    f = z.PheromoneField()
    f.deposit("A", C.Crowding, 10.0, 1.0)
    f.deposit("A", C.Liquidity, 10.0, 1.0)
    f.diffuse({"ghost": [("A", 1.0)], "A": [("B", 1.0)]})
    assert readings(f, "A") == only(crowding=10.0, liquidity=10.0)
    assert "ghost" not in f.snapshot() and "B" not in f.snapshot()
    f.deposit("A", C.Bullish, 10.0, 1.0)
    f.diffuse({"A": []})
    f.diffuse({"A": [("B", 0.0), ("C", 0.0)]})
    assert f.sense("A").bullish == 10.0 and set(f.snapshot()) == {"A"}


def test_diffuse_into_a_saturated_neighbour_loses_the_excess():
    f = z.PheromoneField()
    f.deposit("A", C.Bullish, 50.0, 1.0)
    f.deposit("B", C.Bullish, 100.0, 1.0)
    f.diffuse({"A": [("B", 1.0), ("Z", 0.0)]})
    assert (f.sense("A").bullish, f.sense("B").bullish) == (pytest.approx(40.0), 100.0)
    assert readings(f, "Z") == [0.0] * 9 and "Z" in f.snapshot()  # zero-weight neighbour is entered


def test_diffuse_to_itself_and_to_a_repeated_neighbour():
    f = z.PheromoneField()
    f.deposit("A", C.Opportunity, 100.0, 1.0)
    f.diffuse({"A": [("A", 1.0), ("B", 1.0), ("B", 2.0)]})
    # outflow 10: a quarter flows back to A, three quarters go to B
    assert f.sense("A").opportunity == pytest.approx(92.5)
    assert f.sense("B").opportunity == pytest.approx(7.5)


@pytest.mark.parametrize("agents, max_per, crowding", [
    ({"a1": ["m"], "a2": ["m"]}, 4, 25.0),
    ({"a1": ["m"], "a2": ["m"]}, 0, 50.0),
    ({"a1": ["m", "m", "m"]}, 2, 50.0),
    ({"a1": ["m"]}, 3, 50.0 / 3),
])
def test_update_crowding(agents, max_per, crowding):
    f = z.PheromoneField()
    f.deposit("other", C.Crowding, 20.0, 1.0)
    f.deposit("other", C.Bullish, 5.0, 1.0)
    f.update_crowding(agents, max_per)
    assert f.sense("m").crowding == pytest.approx(crowding)
    assert readings(f, "other") == only(bullish=5.0)  # recomputed from scratch; other channels kept
    f.update_crowding({}, max_per)
    assert f.sense("m").crowding == 0.0 and set(f.snapshot()) == {"m", "other"}


def test_threshold_queries_and_aggregates():
    f = z.PheromoneField()
    f.update_crowding({"a": ["m1", "m2"], "b": ["m2"]}, 4)  # crowding 12.5 and 25.0
    assert f.crowded_markets(0.5) == [] and sorted(f.crowded_markets(0.2)) == ["m1", "m2"]
    assert f.crowded_markets(0.25) == ["m2"]
    f.deposit("m1", C.Opportunity, 50.5, 1.0)
    assert f.opportunity_markets(0.5) == ["m1"] and f.opportunity_markets(0.505) == []
    f.deposit("m1", C.Toxicity, 10.0, 1.0, 1.5)
    assert f.aggregate_toxicity() == pytest.approx(5.0)
    assert f.aggregate_opportunity() == pytest.approx(25.25)
    f.clear()
    assert f.aggregate_toxicity() == 0.0 and f.snapshot() == {}


def test_tick_runs_evaporate_diffuse_and_crowding_in_order():
    f = z.PheromoneField()
    f.deposit("A", C.Bullish, 100.0, 1.0)
    f.tick(10.0, {"A": [("B", 1.0)]}, {"x": ["B"]}, 2)
    decayed = 100.0 * math.exp(-0.1)
    assert f.sense("A").bullish == pytest.approx(0.8 * decayed)
    assert f.sense("B").bullish == pytest.approx(0.2 * decayed)
    assert f.sense("B").crowding == 25.0


@pytest.mark.parametrize("call, exc, arg", [
    (lambda f: f.deposit("m", "bullish", 1.0, 1.0), TypeError, "channel"),
    (lambda f: f.deposit("m", 0, 1.0, 1.0), TypeError, "channel"),
    (lambda f: f.deposit(1, C.Bullish, 1.0, 1.0), TypeError, "market_id"),
    (lambda f: f.diffuse({"A": [("B",)]}), TypeError, "neighbors"),
    (lambda f: f.diffuse({"A": [("B", "x")]}), TypeError, "neighbors"),
    (lambda f: f.update_crowding({"a": "m1"}, 1), TypeError, "agent_markets"),
    (lambda f: f.update_crowding({"a": ["m"]}, -1), OverflowError, None),
    (lambda f: f.tick(1e9, {"A": [("B", 1.0)]}, {}, -1), OverflowError, None),
    (lambda f: f.tick(1e9, {"A": [("B", 1.0)]}, [], 1), TypeError, "agent_markets"),
    (lambda f: f.crowded_markets("x"), TypeError, "threshold"),
])
def test_bad_arguments_raise_and_change_nothing(call, exc, arg):
    f = z.PheromoneField()
    f.deposit("A", C.Bullish, 100.0, 1.0)
    f.update_crowding({"x": ["A"]}, 1)
    before = f.snapshot()
    with pytest.raises(exc, match=arg):
        call(f)
    assert f.snapshot() == before
