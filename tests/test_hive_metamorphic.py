"""MetamorphicExecutor: slicing, jitter, decoys, venues, entropy history."""
import math
import statistics

import pytest

import _zorvane as zv


def real(plan):
    return [s for s in plan.slices if not s.is_decoy]


def decoys(plan):
    return [s for s in plan.slices if s.is_decoy]


@pytest.mark.parametrize("total, n_slices, count", [
    (50.0, 0, 2), (250.0, 0, 3), (5000.0, 0, 20), (1e12, 0, 20), (0.0, 0, 2), (-30.0, 0, 2), (math.nan, 0, 2),
    (50.0, 1, 1), (50.0, 7, 7), (50.0, 150, 100),
])
def test_slice_count(total, n_slices, count):
    plan = zv.MetamorphicExecutor().create_plan("m", "buy", total, n_slices=n_slices)
    assert len(plan.slices) == count
    assert all(not s.is_decoy for s in plan.slices)


def test_plan_fields_and_sizes():
    ex = zv.MetamorphicExecutor(size_jitter=0.2)
    plan = ex.create_plan("mkt", "anything", 1000.0, urgency=-3.0, n_slices=10)
    assert (plan.market_id, plan.side, plan.total_size, plan.urgency) == ("mkt", "anything", 1000.0, -3.0)
    assert plan.plan_id.startswith("ep-") and len(plan.plan_id) == 11
    sizes = [s.size for s in plan.slices]
    assert sum(sizes) == pytest.approx(1000.0)
    # Renormalising keeps the ratios of the raw draws, each within [0.8, 1.2) of the base.
    assert max(sizes) / min(sizes) <= 1.2 / 0.8
    for s in plan.slices:
        assert s.slice_id.startswith("sl-") and len(s.slice_id) == 11
        assert s.venue == "default"
        assert 0.0 <= s.aggression <= 1.0
        assert s.delay_seconds >= 0.0
    equal = zv.MetamorphicExecutor(size_jitter=0.0).create_plan("m", "buy", 900.0, n_slices=9)
    assert [s.size for s in equal.slices] == pytest.approx([100.0] * 9)


def test_disabled_plans_are_deterministic():
    ex = zv.MetamorphicExecutor(enabled=False)
    plans = [ex.create_plan("m", "sell", 300.0, n_slices=4, add_decoys=True) for _ in range(2)]
    for plan in plans:
        assert [(s.size, s.delay_seconds, s.aggression, s.price_offset, s.is_decoy) for s in plan.slices] == \
            [(75.0, 0.0, 0.5, 0.0, False)] * 4
    assert ex.behavioral_entropy() == 0.0
    assert ex.status()["entropy_history_len"] == 2.0


def test_decoys():
    ex = zv.MetamorphicExecutor()
    seen = set()
    for _ in range(60):
        plan = ex.create_plan("m", "buy", 1000.0, n_slices=5, add_decoys=True)
        assert [s.is_decoy for s in plan.slices[:5]] == [False] * 5
        d = decoys(plan)
        seen.add(len(d))
        assert 1 <= len(d) <= 3 and len(plan.slices) == 5 + len(d)
        for s in d:
            assert 10.0 <= s.size <= 50.0
        assert sum(s.size for s in real(plan)) == pytest.approx(1000.0)
    assert seen == {1, 2, 3}


def test_delay_and_aggression_distributions():
    # Urgency at or below 0.01 acts as 0.01: mean delay 100 s (real) and 200 s (decoys).
    for urgency in (0.0, -5.0, 0.01):
        ex = zv.MetamorphicExecutor()
        delays, decoy_delays, aggr = [], [], []
        for _ in range(150):
            plan = ex.create_plan("m", "buy", 2000.0, urgency=urgency, n_slices=20, add_decoys=True)
            delays += [s.delay_seconds for s in real(plan)]
            decoy_delays += [s.delay_seconds for s in decoys(plan)]
            aggr += [s.aggression for s in plan.slices]
        assert statistics.fmean(delays) == pytest.approx(100.0, rel=0.12)
        assert statistics.fmean(decoy_delays) == pytest.approx(200.0, rel=0.25)
        # Beta(2, 5) has mean 2/7.
        assert statistics.fmean(aggr) == pytest.approx(2 / 7, abs=0.03)


def test_venues_round_robin_and_fallback():
    ex = zv.MetamorphicExecutor()
    plan = ex.create_plan("m", "buy", 500.0, n_slices=5, venues=["A", "B"])
    assert [s.venue for s in plan.slices] == ["A", "B", "A", "B", "A"]
    assert ex.status()["venues_count"] == 1.0
    # An empty list falls back to the executor's own venues.
    plan = ex.create_plan("m", "buy", 500.0, n_slices=3, venues=[], add_decoys=True)
    assert {s.venue for s in plan.slices} == {"default"}
    ex.set_venues(["X", "Y", "Z"])
    ex.set_venues([])  # ignored
    assert ex.status()["venues_count"] == 3.0
    assert [s.venue for s in ex.create_plan("m", "buy", 500.0, n_slices=4).slices] == ["X", "Y", "Z", "X"]
    assert [s.venue for s in ex.create_plan("m", "buy", 500.0, n_slices=4, venues=[]).slices] == ["X", "Y", "Z", "X"]
    single = ex.create_plan("m", "buy", 500.0, n_slices=4, venues=["only"], add_decoys=True)
    assert {s.venue for s in single.slices} == {"only"}
    off = zv.MetamorphicExecutor(enabled=False)
    assert [s.venue for s in off.create_plan("m", "buy", 10.0, n_slices=3, venues=[]).slices] == ["default"] * 3


def test_entropy_samples_and_history():
    ex = zv.MetamorphicExecutor(enabled=False)
    ex.create_plan("m", "buy", 100.0, n_slices=1)   # sample 0.0
    ex.create_plan("m", "buy", 100.0, n_slices=2)   # sample 1.0
    # Two distinct samples fall into bins 0 and 9: one bit.
    assert ex.behavioral_entropy() == pytest.approx(1.0)
    ex.create_plan("m", "buy", 100.0, n_slices=4)   # sample 2.0: bins 0, 5 (4.5 rounds up) and 9
    assert ex.behavioral_entropy() == pytest.approx(math.log2(3))
    ex.create_plan("m", "buy", 100.0, n_slices=4)
    assert ex.behavioral_entropy() == pytest.approx(1.5)
    fresh = zv.MetamorphicExecutor()
    assert fresh.behavioral_entropy() == 0.0
    fresh.create_plan("m", "buy", 100.0)
    assert fresh.behavioral_entropy() == 0.0
    for _ in range(1500):
        fresh.create_plan("m", "buy", 100.0, n_slices=3)
    st = fresh.status()
    assert st["entropy_history_len"] == 1000.0 and st["plans_created"] == 1501.0
    assert 0.0 <= st["entropy"] <= math.log2(10)


def test_randomization_and_construction():
    ex = zv.MetamorphicExecutor()
    cases = [("increase", 2.0, 0.3), ("decrease", -3.0, 0.1), ("increase", 10.0, 1.0), ("decrease", 0.0, 1.0),
             ("decrease", 4.0, 0.25), ("increase", -0.5, 0.125)]
    for kind, factor, want in cases:
        getattr(ex, kind + "_randomization")(factor)
        assert ex.status()["size_jitter"] == pytest.approx(want)
    st = zv.MetamorphicExecutor(size_jitter=-1, aggression_alpha=0, aggression_beta=-5, enabled=False).status()
    assert (st["size_jitter"], st["aggression_alpha"], st["aggression_beta"], st["enabled"]) == (0.0, 0.01, 0.01, 0.0)
    assert set(st) == {"size_jitter", "aggression_alpha", "aggression_beta", "enabled", "venues_count",
                       "plans_created", "entropy", "entropy_history_len"}
    assert zv.MetamorphicExecutor(size_jitter=5).status()["size_jitter"] == 1.0


@pytest.mark.parametrize("kwargs, exc, match", [
    (dict(venues="AB"), TypeError, "venues"),
    (dict(venues=["A", 1]), TypeError, "venues"),
    (dict(n_slices=-1), OverflowError, "negative"),
    (dict(n_slices=2.0), TypeError, "n_slices"),
    (dict(add_decoys=1), TypeError, "add_decoys"),
    (dict(urgency="x"), TypeError, "urgency"),
])
def test_create_plan_argument_errors(kwargs, exc, match):
    ex = zv.MetamorphicExecutor()
    with pytest.raises(exc, match=match):
        ex.create_plan("m", "buy", 100.0, **kwargs)
    assert ex.status()["plans_created"] == 0.0


def test_other_argument_errors():
    with pytest.raises(TypeError, match="enabled"):
        zv.MetamorphicExecutor(enabled=1)
    with pytest.raises(TypeError, match="size_jitter"):
        zv.MetamorphicExecutor(size_jitter="x")
    ex = zv.MetamorphicExecutor()
    with pytest.raises(TypeError, match="venues"):
        ex.set_venues("A")
    with pytest.raises(TypeError, match="factor"):
        ex.increase_randomization(None)
    with pytest.raises(TypeError, match="market_id"):
        ex.create_plan(1, "buy", 100.0)
