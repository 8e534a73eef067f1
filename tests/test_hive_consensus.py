"""ConsensusEngine: internal prediction markets (consensus, payouts, expiry,
unique ids) and the three combination rules."""

import math
import threading
import time

import pytest

import _zorvane as z

NAN = float("nan")


def market(engine, views, deadline=None):
    mid = engine.create_market("will it?", time.time() + 3600 if deadline is None else deadline)
    for agent, p, conf, cap in views:
        engine.submit_view(mid, agent, p, conf, cap)
    return mid


def test_surface_and_docstrings():
    e = z.ConsensusEngine()
    assert z.ConsensusEngine.create_market.__doc__.endswith("Create an internal prediction market. Returns market_id.")
    assert z.ConsensusEngine.submit_view.__text_signature__ == (
        "($self, market_id, agent_id, probability, confidence, capital_weight)")
    assert "stake = (probability - 0.5) * confidence * capital_weight" in z.ConsensusEngine.submit_view.__doc__
    assert z.ConsensusEngine.dempster_shafer_combine.__text_signature__ == "($self, beliefs)"
    with pytest.raises(TypeError):
        z.ConsensusEngine(1)
    assert not hasattr(e, "__dict__")


@pytest.mark.parametrize("views, want", [
    ([], 0.5),
    ([("a", 0.75, 1.0, 1.0)], 0.75),
    ([("a", 0.75, 1.0, 1.0), ("b", 0.25, 1.0, 3.0)], 0.375),
    ([("a", 0.3, 0.0, 1.0)], 0.3),          # zero weight still counts as 1e-15
    ([("a", 1.5, 1.0, 1.0)], 1.0),          # clamped
    ([("a", 0.9, -2.0, 1.0), ("b", 0.1, 2.0, 1.0)], 0.5),  # weight uses |conf * cap|
])
def test_consensus_follows_views(views, want):
    e = z.ConsensusEngine()
    mid = market(e, views)
    assert e.consensus_probability(mid) == pytest.approx(want, abs=1e-12)


def test_resubmission_replaces_view_and_unknown_ids():
    e = z.ConsensusEngine()
    mid = market(e, [("a", 0.75, 1.0, 1.0), ("b", 0.25, 1.0, 1.0)])
    assert e.consensus_probability(mid) == pytest.approx(0.5)
    assert e.submit_view(mid, "a", 0.25, 1.0, 1.0) is None
    assert e.consensus_probability(mid) == pytest.approx(0.25)
    # b alone wins with outcome False: a's replaced view is on the winning side too.
    payouts = e.resolve_market(mid, False)
    assert set(payouts) == {"a", "b"}
    assert e.submit_view("nope", "a", 0.9, 1.0, 1.0) is None
    assert e.consensus_probability("nope") == 0.5
    assert e.resolve_market("nope", True) == {}


@pytest.mark.parametrize("outcome, want", [
    (True, {"a": 0.125, "b": 0.375, "c": -0.5}),
    (False, {"a": -0.25, "b": -0.75, "c": 1.0}),
])
def test_resolution_payouts(outcome, want):
    e = z.ConsensusEngine()
    mid = market(e, [("a", 0.75, 1.0, 1.0), ("b", 0.75, 1.0, 3.0), ("c", 0.25, 1.0, 2.0)])
    before = e.consensus_probability(mid)
    payouts = e.resolve_market(mid, outcome)
    assert payouts == pytest.approx(want, abs=1e-12)
    assert sum(payouts.values()) == pytest.approx(0.0, abs=1e-12)
    # Resolved once: a second resolution and new views change nothing.
    assert e.resolve_market(mid, not outcome) == {}
    e.submit_view(mid, "d", 0.99, 5.0, 5.0)
    assert e.consensus_probability(mid) == before
    assert e.active_markets() == []


def test_half_probability_and_all_losers():
    e = z.ConsensusEngine()
    for outcome in (True, False):
        mid = market(e, [("a", 0.5, 1.0, 1.0)])
        p = e.resolve_market(mid, outcome)
        assert p == {"a": 0.0} and math.copysign(1.0, p["a"]) == -1.0
    mid = market(e, [("a", 0.2, 1.0, 1.0), ("b", 0.4, 1.0, 1.0), ("c", NAN, 1.0, 1.0)])
    p = e.resolve_market(mid, True)
    assert p["a"] == pytest.approx(-0.3) and p["b"] == pytest.approx(-0.1)
    assert math.isnan(p["c"])


def test_expiry_and_active_markets():
    e = z.ConsensusEngine()
    past = market(e, [("a", 0.9, 1.0, 1.0)], deadline=time.time() - 1.0)
    nan_deadline = market(e, [], deadline=NAN)
    future = market(e, [])
    ids = {m.market_id for m in e.active_markets()}
    assert ids == {past, nan_deadline, future}
    assert e.expire_markets() is None
    active = e.active_markets()
    assert {m.market_id for m in active} == {nan_deadline, future}
    assert e.resolve_market(past, True) == {}  # expired: no payouts, then or later
    m = next(m for m in active if m.market_id == future)
    assert (m.question, m.resolved, m.outcome, m.consensus_probability) == ("will it?", False, None, 0.5)
    assert abs(m.created_at - time.time()) < 60
    # Returned records are copies.
    m.question = "changed"
    assert all(x.question == "will it?" for x in e.active_markets())


def test_ids_never_collide_or_replace_markets():
    """Markets made in one clock reading, on one thread or several, all survive."""
    e = z.ConsensusEngine()
    ids = [e.create_market(f"q{i}", 1e12) for i in range(2000)]
    out = []

    def worker():
        out.extend(e.create_market("t", 1e12) for _ in range(500))

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ids += out
    assert len(set(ids)) == len(ids) == 4000
    assert all(len(i) == 12 and all(c in "0123456789abcdef" for c in i) for i in ids)
    assert len(e.active_markets()) == 4000


@pytest.mark.parametrize("call, arg", [
    (lambda e: e.create_market(1, 2.0), "question"),
    (lambda e: e.create_market("q", "soon"), "deadline"),
    (lambda e: e.submit_view("m", "a", "0.5", 1.0, 1.0), "probability"),
    (lambda e: e.resolve_market("m", 1), "outcome"),
    (lambda e: e.ic_weighted_combine([("x", 1.0)], {}), "signals"),
    (lambda e: e.compute_expert_weights({"a": [1.0]}, None), "temperature"),
    (lambda e: e.compute_expert_weights({"a": "12"}, 1.0), "agent_returns"),
    (lambda e: e.dempster_shafer_combine("ab"), "beliefs"),
    (lambda e: e.dempster_shafer_combine([{"a": "x"}]), "beliefs"),
])
def test_argument_errors_name_the_argument(call, arg):
    e = z.ConsensusEngine()
    with pytest.raises(TypeError, match=arg):
        call(e)
    assert e.active_markets() == []


def test_ic_weighted_combine():
    e = z.ConsensusEngine()
    assert e.ic_weighted_combine({"x": 1.0, "y": -0.5}, {"x": 0.5, "y": -0.5, "z": 2.0}) == pytest.approx(0.75)
    assert e.ic_weighted_combine({"x": 1.0}, {"y": 1.0}) == 0.0
    assert e.ic_weighted_combine({"x": 1.0, "y": 2.0}, {"x": 0.0, "y": 0.0}) == 0.0
    assert e.ic_weighted_combine({"x": 3}, {"x": 2}) == 3.0  # ints accepted


def test_expert_weights():
    e = z.ConsensusEngine()
    assert e.compute_expert_weights({}, 1.0) == {}
    assert e.compute_expert_weights({"a": [1.0, 3.0], "b": [2.0]}, 1.0) == pytest.approx({"a": 0.5, "b": 0.5})
    w = e.compute_expert_weights({"a": [1.0], "b": [0.0]}, 1.0)
    assert w["a"] == pytest.approx(0.7310585786300049, abs=1e-15)
    assert w["b"] == pytest.approx(0.2689414213699951, abs=1e-15)
    assert e.compute_expert_weights({"a": [1.0], "b": [0.0]}, 0.0) == pytest.approx(w)
    assert e.compute_expert_weights({"a": [], "b": [0.0]}, 1.0) == pytest.approx({"a": 0.5, "b": 0.5})
    # Softmax formula, checked directly, also for a negative temperature.
    rets = {"a": [0.1, 0.3], "b": [-0.2], "c": [0.05, 0.05, 0.2]}
    for temp in (0.5, -0.5):
        means = {k: sum(v) / len(v) for k, v in rets.items()}
        ex = {k: math.exp(m / temp) for k, m in means.items()}
        want = {k: v / sum(ex.values()) for k, v in ex.items()}
        assert e.compute_expert_weights(rets, temp) == pytest.approx(want, rel=1e-12)
    # A negative temperature with far-apart means stays finite: the lowest mean wins.
    w = e.compute_expert_weights({"lo": [-1000.0], "hi": [1000.0]}, -1.0)
    assert w == pytest.approx({"lo": 1.0, "hi": 0.0})
    # A NaN mean is passed over for the reference but still poisons the sum.
    w = e.compute_expert_weights({"a": [NAN], "b": [1.0]}, 1.0)
    assert math.isnan(w["a"]) and math.isnan(w["b"])


@pytest.mark.parametrize("beliefs, want", [
    ([], {}),
    ([{"a": 0.3}], {"a": 0.3}),
    ([{"a": 0.75, "b": 0.25}, {"a": 0.5, "b": 0.5}], {"a": 0.75, "b": 0.25}),
    ([{"a": 1.0}, {"b": 1.0}], {"a": 0.5, "b": 0.5}),
    ([{"a": 1.0}, {"b": 1.0}, {"c": 1.0}], {"a": 1 / 3, "b": 1 / 3, "c": 1 / 3}),
    ([{"a": 0.5}, {"a": 0.5}], {"a": 0.25}),
    ([{"a": 1e-12}, {"a": 1e-12}], {}),
    ([{"a": 0.5, "b": 0.5}, {"a": 1.0}], {"a": 1.0}),
    (({"a": 0.6, "b": 0.4}, {"a": 0.2, "b": 0.8}), {"a": 0.12 / 0.44, "b": 0.32 / 0.44}),  # tuple accepted
    ([{"a": 2.0, "b": 0.5}], {"a": 2.0, "b": 0.5}),  # a lone map is not normalised
])
def test_dempster_shafer(beliefs, want):
    got = z.ConsensusEngine().dempster_shafer_combine(beliefs)
    assert got == pytest.approx(want, abs=1e-12)
