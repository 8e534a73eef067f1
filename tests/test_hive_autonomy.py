import math
import time

import pytest

import _zorvane as z

M, D = z.AutonomyMode, z.DecisionType
ROUTINE = {"PauseAgent", "ResumeAgent", "ScaleAgent"}
ALL_TYPES = ["SpawnAgent", "KillAgent", "PauseAgent", "ResumeAgent", "ScaleAgent", "PromoteAgent", "MutateAgent",
             "AllocateCapital", "RegimePosture", "EvolveGeneration", "DreamCycle", "RiskOff", "RiskOn", "Graduation",
             "InternalCross"]


def decision(did, ts=None):
    d = z.HiveDecision()
    d.decision_id = did
    if ts is not None:
        d.timestamp = ts
    return d


def test_new_controller_status():
    c = z.AutonomyController(M.Supervised)
    st = c.status()
    assert set(st) == {"mode", "time_in_mode", "pending_count", "total_suggestions", "total_approvals",
                       "acceptance_rate_14d", "resolved_14d", "approval_rate_28d", "decisions_28d"}
    assert st["mode"] == "supervised" and 0.0 <= st["time_in_mode"] < 60.0
    assert (st["pending_count"], st["total_suggestions"], st["total_approvals"]) == (0, 0, 0)
    assert (st["acceptance_rate_14d"], st["resolved_14d"], st["approval_rate_28d"], st["decisions_28d"]) == (0.0, 0, 0.0, 0)
    assert c.pending() == []


@pytest.mark.parametrize("mode,text,allowed", [
    (M.Observe, "Observe mode: all actions denied", False),
    (M.Suggest, "Suggest mode: suggestions only, no execution", False),
    (M.Autonomous, "Autonomous mode: allowed", True),
    (M.Skynet, "Skynet mode: full autonomy", True),
])
@pytest.mark.parametrize("pct", [0.0, 0.5, math.nan, -1.0])
def test_permission_outside_supervised_ignores_type_and_capital(mode, text, allowed, pct):
    c = z.AutonomyController(mode)
    for name in ALL_TYPES:
        assert c.check_permission(getattr(D, name), pct) == (allowed, text)


@pytest.mark.parametrize("name", ALL_TYPES)
def test_supervised_decision_types(name):
    c = z.AutonomyController(M.Supervised)
    got = c.check_permission(getattr(D, name), 0.1)      # the limit itself passes
    if name in ROUTINE:
        assert got == (True, "Supervised mode: routine type auto-approved")
    else:
        assert got == (False, f"Supervised mode: {name} requires human approval")


@pytest.mark.parametrize("pct,shown", [
    (0.25, "25.0"),
    (0.10000000000000002, "10.0"),
    (1.0, "100.0"),
    (math.inf, "inf"),
    # An unknown share fails closed, even for a routine decision.
    (math.nan, "NaN"),
])
def test_supervised_capital_limit(pct, shown):
    c = z.AutonomyController(M.Supervised)
    for name in ("ScaleAgent", "SpawnAgent"):
        assert c.check_permission(getattr(D, name), pct) == (
            False, f"Supervised mode: capital_pct {shown}% exceeds 10% limit")


def test_pending_queue():
    c = z.AutonomyController(M.Supervised)
    first, second = decision("d1"), decision("d1")
    second.reasoning = "second"
    assert c.request_approval(first) == "d1"
    assert c.request_approval(second) == "d1"
    first.reasoning = "changed after"                # the queue holds its own copy
    [p] = c.pending()
    assert p.reasoning == "second"
    c.request_approval(decision("d2"))
    got = c.approve("d1")
    assert got.decision_id == "d1" and got.reasoning == "second" and got.outcome is None
    assert c.approve("d1") is None
    r = c.reject("d2", "too risky")
    assert r.outcome == "rejected: too risky"
    assert c.reject("d2", "again") is None
    st = c.status()
    assert st["total_approvals"] == 2 and st["pending_count"] == 0
    assert st["decisions_28d"] == 2 and st["approval_rate_28d"] == 0.5


def test_expire_stale():
    c = z.AutonomyController(M.Supervised)
    now = time.time()
    c.request_approval(decision("old", now - 1000.0))
    c.request_approval(decision("older", now - 5000.0))
    c.request_approval(decision("future", now + 1000.0))
    assert c.expire_stale(math.nan) == 0
    assert c.expire_stale(2000.0) == 1
    assert sorted(d.decision_id for d in c.pending()) == ["future", "old"]
    assert c.expire_stale(0.0) == 1
    assert c.expire_stale(-2000.0) == 1                # cutoff in the future
    assert c.pending() == [] and c.status()["total_approvals"] == 0


@pytest.mark.parametrize("accepted,rejected,expected", [
    (10, 0, M.Supervised),
    (9, 0, None),
    (8, 2, M.Supervised),                # rate 0.8
    (8, 3, None),
])
def test_suggest_graduation(accepted, rejected, expected):
    c = z.AutonomyController(M.Suggest)
    for i in range(accepted + rejected):
        c.record_suggestion(f"s{i}")
    for i in range(accepted):
        c.record_suggestion_accepted(f"s{i}")
    for i in range(accepted, accepted + rejected):
        c.record_suggestion_rejected(f"s{i}")
    c.record_suggestion("unresolved")
    got = c.evaluate_graduation(0, 0.0, 0.0, 0, 0)
    assert got == expected
    st = c.status()
    assert st["mode"] == "suggest" and st["resolved_14d"] == accepted + rejected
    assert st["total_suggestions"] == accepted + rejected + 1


def test_suggestion_resolution_targets_newest_record():
    c = z.AutonomyController(M.Suggest)
    c.record_suggestion("s")
    c.record_suggestion("s")
    c.record_suggestion_accepted("s")
    c.record_suggestion_accepted("missing")
    st = c.status()
    assert st["resolved_14d"] == 1 and st["acceptance_rate_14d"] == 1.0 and st["total_suggestions"] == 2
    c.record_suggestion_rejected("s")               # re-resolving overwrites
    assert c.status()["acceptance_rate_14d"] == 0.0 and c.status()["resolved_14d"] == 1


def supervised_with(approved, rejected):
    c = z.AutonomyController(M.Supervised)
    for i in range(approved + rejected):
        c.request_approval(decision(f"d{i}"))
    for i in range(approved):
        c.approve(f"d{i}")
    for i in range(approved, approved + rejected):
        c.reject(f"d{i}", "no")
    return c


@pytest.mark.parametrize("approved,rejected,sharpe,expected", [
    (10, 0, 0.0, None),
    (10, 0, 0.5, M.Autonomous),
    (10, 0, math.nan, None),
    (9, 0, 0.5, None),
    (19, 1, 0.5, M.Autonomous),          # rate 0.95
    (18, 2, 0.5, None),
])
def test_supervised_graduation(approved, rejected, sharpe, expected):
    c = supervised_with(approved, rejected)
    assert c.evaluate_graduation(0, sharpe, 0.0, 0, 0) == expected


@pytest.mark.parametrize("critical,months,hive,user,expected", [
    (0, 6, 1.0, 0.5, M.Skynet),
    (0, 5, 1.0, 0.5, None),
    (1, 6, 1.0, 0.5, None),
    (0, 6, 1.0, 1.0, None),
    (0, 6, math.nan, 0.5, None),
    (0, 6, 1.0, math.nan, None),
])
def test_autonomous_graduation(critical, months, hive, user, expected):
    c = z.AutonomyController(M.Autonomous)
    assert c.evaluate_graduation(0, hive, user, critical, months) == expected


def test_observe_and_skynet_graduation_and_set_mode():
    c = z.AutonomyController(M.Observe)
    assert c.evaluate_graduation(99, 9.0, 0.0, 0, 99) is None
    got = c.evaluate_graduation(100, 0.0, 0.0, 0, 0)
    assert got == M.Suggest and isinstance(got, M)
    assert c.status()["mode"] == "observe"          # advice only
    c.set_mode(M.Skynet)
    assert c.status()["mode"] == "skynet" and c.status()["time_in_mode"] < 60.0
    assert c.evaluate_graduation(10 ** 6, 9.0, 0.0, 0, 99) is None
    c.set_mode(M.Observe)
    assert c.check_permission(D.PauseAgent, 0.0)[0] is False


@pytest.mark.parametrize("call,name,exc", [
    (lambda: z.AutonomyController("observe"), "initial_mode", TypeError),
    (lambda: z.AutonomyController(0), "initial_mode", TypeError),
    (lambda c: c.check_permission("SpawnAgent", 0.0), "decision_type", TypeError),
    (lambda c: c.check_permission(D.SpawnAgent, "0"), "capital_pct", TypeError),
    (lambda c: c.request_approval("d1"), "decision", TypeError),
    (lambda c: c.approve(1), "decision_id", TypeError),
    (lambda c: c.reject("d", None), "reason", TypeError),
    (lambda c: c.expire_stale("1"), "max_age_seconds", TypeError),
    (lambda c: c.evaluate_graduation(-1, 0.0, 0.0, 0, 0), None, OverflowError),
    (lambda c: c.evaluate_graduation(0, 0.0, 0.0, 2 ** 64, 0), None, OverflowError),
    (lambda c: c.evaluate_graduation(0, 0.0, 0.0, 0, 1.5), "months_profitable", TypeError),
    (lambda c: c.set_mode(3), "mode", TypeError),
    (lambda c: c.record_suggestion(3), "suggestion_id", TypeError),
])
def test_argument_errors(call, name, exc):
    c = z.AutonomyController(M.Supervised)
    with pytest.raises(exc, match=name):
        call(c) if call.__code__.co_argcount else call()
    assert c.status()["mode"] == "supervised" and c.pending() == []
