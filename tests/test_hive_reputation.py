import math

import numpy as np
import pytest

import _zorvane as z

NAN, INF = math.nan, math.inf
ONE_SUCCESS = (0.6666666666666666, 0.10557280900008414)


def test_new_system_is_empty():
    r = z.ReputationSystem()
    assert r.ranking() == [] and r.top_agents(1.0) == [] and r.bottom_agents(0.5) == []
    assert r.get("a") == (0.5, 0.0)
    assert r.ranking() == []            # get creates nothing
    assert r.capital_weight("a") == 0.25 and r.pheromone_weight("a") == 1.0
    assert r.detect_style_drift("a", {"x": 1.0}, 0.0) is False
    assert r.ranking() == []


@pytest.mark.parametrize("success,magnitude,expected", [
    (True, 1.0, ONE_SUCCESS),
    (True, 5.0, ONE_SUCCESS),
    (True, -1.0, ONE_SUCCESS),
    (True, NAN, ONE_SUCCESS),
    (True, INF, ONE_SUCCESS),
    (True, -0.5, (1.5 / 2.5, 1 - 2 / math.sqrt(4.5))),
    (False, 1.0, (1 / 3, 1 - 2 / math.sqrt(5))),
    (True, 0.0, (0.5, 0.0)),
])
def test_update_table(success, magnitude, expected):
    r = z.ReputationSystem()
    r.update("a", success, magnitude)
    assert r.get("a") == pytest.approx(expected, abs=1e-15)
    assert [e[0] for e in r.ranking()] == ["a"]


def test_balanced_evidence():
    r = z.ReputationSystem()
    for ok in (True, True, False, False):
        r.update("a", ok, 1.0)
    assert r.get("a") == (0.5, 0.29289321881345254)


def decayed(alpha, beta, dt, h):
    f = math.exp((dt * -0.6931471805599453) / h)
    a, b = (alpha - 1) * f + 1, (beta - 1) * f + 1
    n = a + b
    return a / n, max(1 - 2 / math.sqrt(n + 2), 0.0)


@pytest.mark.parametrize("dt,halflife,changes", [
    (60.0, 60.0, True),                 # factor 0.5
    (30.0, 90.0, True),
    (INF, 60.0, True),                  # factor 0: back to the prior
    (60.0, INF, False),                 # factor 1
    (0.0, 60.0, False),
    (-5.0, 60.0, False),
    (60.0, 0.0, False),
    (60.0, -1.0, False),
    # No usable factor: nothing changes and no reputation turns NaN.
    (NAN, 60.0, False),
    (60.0, NAN, False),
    (NAN, NAN, False),
    (INF, INF, False),
])
def test_decay_table(dt, halflife, changes):
    r = z.ReputationSystem()
    r.update("a", True, 1.0)
    r.update("a", True, 1.0)            # alpha 3, beta 1
    r.update("b", False, 0.5)           # alpha 1, beta 1.5
    before = {aid: (s, c) for aid, s, c in r.ranking()}
    r.decay(dt, halflife)
    after = {aid: (s, c) for aid, s, c in r.ranking()}
    assert all(math.isfinite(v) for pair in after.values() for v in pair)
    if not changes:
        assert after == before
    else:
        assert after["a"] == pytest.approx(decayed(3.0, 1.0, dt, halflife), abs=1e-15)
        assert after["b"] == pytest.approx(decayed(1.0, 1.5, dt, halflife), abs=1e-15)
    # Evidence keeps counting afterwards.
    r.update("a", False, 1.0)
    assert all(math.isfinite(v) for v in r.get("a"))


def test_decay_halves_evidence():
    r = z.ReputationSystem()
    r.update("a", True, 1.0)
    r.update("a", True, 1.0)
    r.decay(10.0, 10.0)                 # alpha 3 -> 2, beta stays 1
    assert r.get("a") == ONE_SUCCESS
    r.decay(INF, 1.0)
    assert r.get("a") == (0.5, 0.0)


def test_weights():
    r = z.ReputationSystem()
    for _ in range(3):
        r.update("low", False, 1.0)     # score 0.2
    r.update("fresh", True, 0.0)        # created with score 0.5, confidence 0.0
    for _ in range(200):
        r.update("high", True, 1.0)
    assert r.capital_weight("low") == 0.1                 # 0.04 floored
    assert r.capital_weight("unknown") == 0.25
    s_high, c_high = r.get("high")
    assert r.capital_weight("high") == s_high * s_high
    assert r.pheromone_weight("unknown") == 1.0 and r.pheromone_weight("fresh") == 0.5
    assert r.pheromone_weight("low") == 0.5
    assert r.pheromone_weight("high") == (c_high + 1.0) * s_high
    r.update("one", True, 1.0)
    s1, c1 = r.get("one")
    assert r.pheromone_weight("one") == (c1 + 1.0) * s1 and 0.5 < r.pheromone_weight("one") < 2.0


def many_agents(n):
    r = z.ReputationSystem()
    for i in range(n):
        r.update(f"a{i}", True, (i % 10) / 10)
    return r


def test_ranking_order_and_ties():
    r = many_agents(30)
    ranked = r.ranking()
    scores = [s for _, s, _ in ranked]
    assert scores == sorted(scores, reverse=True) and len(ranked) == 30
    assert all(r.get(aid) == (s, c) for aid, s, c in ranked)
    assert r.bottom_agents(1.0) == list(reversed(r.top_agents(1.0)))
    assert r.top_agents(1.0) == [aid for aid, _, _ in ranked]


@pytest.mark.parametrize("n,fraction,k", [
    (3, 0.5, 2), (3, 0.0, 0), (3, 1.0, 3), (3, 2.0, 3), (3, -0.5, 0), (3, NAN, 0),
    (3, 1e-9, 1), (3, INF, 3), (3, -INF, 0), (100, 0.07, 8), (0, 0.5, 0),
])
def test_top_and_bottom_fractions(n, fraction, k):
    r = many_agents(n)
    top, bottom = r.top_agents(fraction), r.bottom_agents(fraction)
    assert len(top) == k and len(bottom) == k
    ranked = [aid for aid, _, _ in r.ranking()]
    assert top == ranked[:k] and bottom == list(reversed(ranked))[:k]


def test_fingerprint_worked_example():
    r = z.ReputationSystem()
    r.update_fingerprint("a", {"x": 1.0})
    r.update_fingerprint("a", {"x": 3.0})
    # EMA 1.2000000000000002, population std 1.0
    assert r.detect_style_drift("a", {"x": 3.5}, 2.0) is True
    assert r.detect_style_drift("a", {"x": 3.0}, 2.0) is False
    assert r.detect_style_drift("a", {"x": -0.81}, 2.0) is True
    assert r.detect_style_drift("a", {"y": 100.0}, 2.0) is False      # not in the fingerprint
    assert r.detect_style_drift("a", {"x": NAN}, 2.0) is False
    assert r.detect_style_drift("a", {"x": 1.2000000000000002}, -1.0) is True
    assert r.detect_style_drift("b", {"x": 100.0}, 2.0) is False
    assert [e[0] for e in r.ranking()] == ["a"]                      # "b" not created


def test_fingerprint_against_numpy():
    rng = np.random.default_rng(7)
    xs = rng.normal(3.0, 2.0, 50)
    r = z.ReputationSystem()
    ema = None
    for x in xs:
        r.update_fingerprint("a", {"v": float(x), "const": 4.0})
        ema = x if ema is None else ema
        ema = ema * 0.9 + x * 0.1
    s = float(np.std(xs))              # population form
    thr = 1.5
    assert r.detect_style_drift("a", {"v": float(ema + s * thr * (1 + 1e-9))}, thr) is True
    assert r.detect_style_drift("a", {"v": float(ema - s * thr * (1 + 1e-9))}, thr) is True
    assert r.detect_style_drift("a", {"v": float(ema + s * thr * (1 - 1e-9))}, thr) is False
    # A statistic that never varies never signals, however far off.
    assert r.detect_style_drift("a", {"const": 1e9}, 0.0) is False


def test_single_observation_never_drifts_and_empty_stats_create_agent():
    r = z.ReputationSystem()
    r.update_fingerprint("a", {"x": 1.0})
    assert r.detect_style_drift("a", {"x": 1e9}, 0.0) is False
    r.update_fingerprint("new", {})
    assert ("new", 0.5, 0.0) in r.ranking()
    assert r.get("a") == (0.5, 0.0)


@pytest.mark.parametrize("call,name", [
    (lambda r: r.update(1, True, 1.0), "agent_id"),
    (lambda r: r.update("a", 1, 1.0), "success"),
    (lambda r: r.update("a", True, "1"), "magnitude"),
    (lambda r: r.get(None), "agent_id"),
    (lambda r: r.decay("1", 1.0), "dt_seconds"),
    (lambda r: r.decay(1.0, None), "halflife"),
    (lambda r: r.capital_weight(b"a"), "agent_id"),
    (lambda r: r.pheromone_weight(1), "agent_id"),
    (lambda r: r.detect_style_drift("a", [("x", 1.0)], 1.0), "current_stats"),
    (lambda r: r.detect_style_drift("a", {"x": "y"}, 1.0), "current_stats"),
    (lambda r: r.detect_style_drift("a", {}, "1"), "threshold"),
    (lambda r: r.update_fingerprint("a", {1: 1.0}), "stats"),
    (lambda r: r.update_fingerprint("a", "x"), "stats"),
    (lambda r: r.top_agents("0.5"), "fraction"),
    (lambda r: r.bottom_agents(None), "fraction"),
])
def test_argument_errors_change_nothing(call, name):
    r = z.ReputationSystem()
    with pytest.raises(TypeError, match=name):
        call(r)
    assert r.ranking() == []
