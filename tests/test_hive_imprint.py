"""ImprintSystem: recording, status, training and predictions."""
import math

import pytest

import _zorvane as zv

NAMES = ["spawn", "kill", "pause", "resume", "scale", "approve", "reject", "evolve", "observe"]


def act(action_type="kill", **kw):
    return zv.ImprintAction(0.0, action_type, **kw)


def test_fresh_status():
    st = zv.ImprintSystem().status()
    assert st == {"enabled": True, "actions_observed": 0, "action_buffer_size": 0, "correction_buffer_size": 0,
                  "model_trained": False, "total_trained": 0, "train_epochs": 0, "min_actions": 100,
                  "action_distribution": {n: 0 for n in NAMES}}
    assert type(st["actions_observed"]) is int


def test_observe_and_correct():
    s = zv.ImprintSystem()
    for name in ["Kill", "kill ", "", "KILL"]:
        s.observe(act(name))
    assert s.status()["actions_observed"] == 0
    for name in NAMES + ["kill"]:
        s.observe(act(name))
    st = s.status()
    assert st["actions_observed"] == 10 and st["action_buffer_size"] == 10
    assert st["action_distribution"] == {n: (2 if n == "kill" else 1) for n in NAMES}
    s.record_correction(act("kill"), "Spawn")
    assert s.status()["correction_buffer_size"] == 0
    s.record_correction(act("not-an-action"), "spawn")
    assert s.status()["correction_buffer_size"] == 1
    assert s.status()["actions_observed"] == 10

    off = zv.ImprintSystem(enabled=False)
    off.observe(act("kill"))
    off.record_correction(act("kill"), "spawn")
    st = off.status()
    assert (st["enabled"], st["actions_observed"], st["correction_buffer_size"]) == (False, 0, 0)


def test_buffers_roll_over():
    s = zv.ImprintSystem()
    a_kill, a_spawn = act("kill"), act("spawn")
    s.observe(a_kill)
    for _ in range(50000):
        s.observe(a_spawn)
    for _ in range(10001):
        s.record_correction(a_kill, "pause")
    st = s.status()
    assert (st["action_buffer_size"], st["actions_observed"], st["correction_buffer_size"]) == (50000, 50001, 10000)
    # The first (kill) observation is gone; the counts describe the buffer.
    assert st["action_distribution"]["kill"] == 0 and st["action_distribution"]["spawn"] == 50000


@pytest.mark.parametrize("kwargs, n_obs, n_corr, force, reason", [
    ({}, 0, 0, False, -2.0),
    ({}, 0, 0, True, -3.0),
    (dict(min_actions=0), 0, 0, False, -3.0),
    (dict(enabled=False), 0, 0, True, -1.0),
    ({}, 0, 2, False, -2.0),
    (dict(min_actions=3), 2, 5, False, -2.0),
])
def test_train_refusals(kwargs, n_obs, n_corr, force, reason):
    s = zv.ImprintSystem(**kwargs)
    for _ in range(n_obs):
        s.observe(act("kill"))
    for _ in range(n_corr):
        s.record_correction(act("kill"), "spawn")
    stats = s.train(force=force)
    assert stats == {"total_samples": float(s.status()["action_buffer_size"] + s.status()["correction_buffer_size"]),
                     "trained": 0.0, "reason": reason}
    assert s.status()["model_trained"] is False
    assert s.predict_action(act("kill")) == ("observe", 0.0)
    assert s.suggest(act("kill")) is None


def test_train_counts_and_probabilities():
    s = zv.ImprintSystem()
    for i in range(5):
        s.observe(act(NAMES[i], regime="trending", pnl=float(i)))
    s.record_correction(act("kill"), "spawn")
    s.record_correction(act("kill"), "pause")
    stats = s.train(force=True)
    assert {k: stats[k] for k in ("total_samples", "trained", "samples", "epochs", "total_trained", "train_epochs")} \
        == {"total_samples": 7.0, "trained": 1.0, "samples": 11.0, "epochs": 10.0, "total_trained": 11.0,
            "train_epochs": 10.0}
    assert math.isfinite(stats["avg_loss"]) and math.isfinite(stats["final_loss"]) and stats["final_loss"] > 0
    again = s.train(force=True)
    assert (again["total_trained"], again["train_epochs"]) == (22.0, 20.0)
    st = s.status()
    assert (st["model_trained"], st["total_trained"], st["train_epochs"]) == (True, 22, 20)
    for a in [act("kill"), act("spawn", regime="mr", volatility=3.0, day_of_week=4), act("x", pnl=-100.0)]:
        name, p = s.predict_action(a)
        assert name in NAMES and 1 / 9 - 1e-12 <= p <= 1.0

    only_corrections = zv.ImprintSystem()
    only_corrections.record_correction(act("kill"), "spawn")
    stats = only_corrections.train(force=True)
    assert (stats["samples"], stats["total_samples"]) == (3.0, 1.0)


def test_learns_a_dominant_action_and_suggests():
    s = zv.ImprintSystem(min_actions=10)
    for _ in range(400):
        s.observe(act("evolve", regime="trending", volatility=0.5, feed_snapshots={"x": 1.0}))
    losses = [s.train()["final_loss"] for _ in range(4)]
    assert losses[-1] < losses[0]
    name, p = s.predict_action(act("evolve", regime="trending", volatility=0.5, feed_snapshots={"x": 1.0}))
    assert name == "evolve" and p >= 0.7
    sug = s.suggest(act("evolve", regime="trend", volatility=0.5, feed_snapshots={"x": 1.0}))
    assert set(sug) == {"action", "confidence", "regime", "alt_1", "alt_2", "alt_3"}
    assert sug["action"] == "evolve" and sug["regime"] == "trend"
    conf = float(sug["confidence"])
    assert len(sug["confidence"].split(".")[1]) == 4 and conf >= 0.7
    assert sug["alt_1"] == "evolve:" + sug["confidence"]
    alts = [sug[f"alt_{i}"].split(":") for i in (1, 2, 3)]
    probs = [float(p) for _, p in alts]
    assert probs == sorted(probs, reverse=True) and len({n for n, _ in alts}) == 3


def test_feature_equivalences():
    """Actions whose feature vectors coincide get identical predictions."""
    s = zv.ImprintSystem(min_actions=0)
    for i, name in enumerate(NAMES * 3):
        s.observe(act(name, regime=["trend", "mr", "volatile"][i % 3], pnl=i * 0.1, volatility=0.2,
                      time_of_day=1000.0 * i, day_of_week=i % 8, feed_snapshots={"f": 1.0} if i % 2 else {}))
    s.train()
    same = [
        [dict(regime="trend"), dict(regime="trending")],
        [dict(regime="mr"), dict(regime="mean_reverting"), dict(regime="mean_reversion")],
        [dict(regime="Trending"), dict(regime=""), dict(regime="volatile"), dict(regime="quiet")],
        [dict(day_of_week=6), dict(day_of_week=200)],
        [dict(time_of_day=90000.0), dict(time_of_day=86400.0)],
        [dict(time_of_day=-5.0), dict(time_of_day=0.0)],
        [dict(feed_snapshots={"a": 1.0}), dict(feed_snapshots={"a": 1.0, "b": 2.0})],
    ]
    for group in same:
        preds = [s.predict_action(act("kill", **g)) for g in group]
        assert all(p == preds[0] for p in preds), group
    # Different action types with the same context are the same input too.
    assert s.predict_action(act("kill")) == s.predict_action(act("spawn"))


def test_argument_errors():
    with pytest.raises(TypeError, match="enabled"):
        zv.ImprintSystem(enabled=1)
    with pytest.raises(OverflowError):
        zv.ImprintSystem(min_actions=-1)
    with pytest.raises(TypeError, match="min_actions"):
        zv.ImprintSystem(min_actions=1.5)
    s = zv.ImprintSystem()
    for call, match in [(lambda: s.observe("kill"), "action"), (lambda: s.train(force=1), "force"),
                        (lambda: s.predict_action(None), "action"), (lambda: s.suggest({}), "action"),
                        (lambda: s.record_correction("a", "kill"), "action"),
                        (lambda: s.record_correction(act(), 1), "correct_action")]:
        with pytest.raises(TypeError, match=match):
            call()
