import math
import re
import threading

import pytest

import _zorvane as z
from conftest import run_python

S = z.Severity
HEX12 = re.compile(r"^[0-9a-f]{12}$")
PHASES = ["contain", "preserve", "diagnose", "remediate", "learn"]


def recording_chain(chain, seen):
    """Registers one callback per phase that records what it saw, including the
    chain's own view of the active incidents at that moment."""
    for phase in PHASES:
        def cb(inc, phase=phase):
            active = chain.active_incidents()
            seen.append((phase, inc.state, inc.resolved_at, inc.incident_id,
                         [(a.incident_id, a.state) for a in active], chain.status()["active_count"]))
        getattr(chain, "on_" + phase)(cb)


def test_new_chain_is_empty():
    k = z.KillChain()
    assert k.status() == {"active_count": 0, "resolved_count": 0, "blacklisted_count": 0,
                          "callbacks_registered": 0}
    assert k.incident_history(10) == [] and k.active_incidents() == []
    assert k.critical_count(30) == 0
    assert not k.is_blacklisted("g1")
    with pytest.raises(TypeError):
        z.KillChain(1)


def test_trigger_without_callbacks_records_resolved_incident():
    k = z.KillChain()
    inc = k.trigger(S.Sev3Medium, "", ["a", "b", "a"], math.nan)
    assert inc.state == "resolved" and HEX12.match(inc.incident_id)
    assert inc.root_cause is None and inc.resolved_at is not None
    assert inc.created_at <= inc.resolved_at
    assert inc.severity == S.Sev3Medium and inc.trigger == "" and inc.affected_agents == ["a", "b", "a"]
    assert math.isnan(inc.pnl_impact)
    assert k.status()["resolved_count"] == 1 and k.status()["active_count"] == 0
    [h] = k.incident_history(10)
    assert h.incident_id == inc.incident_id and h.state == "resolved"
    assert k.trigger(S.Sev4Low, "t", [], 0.0).affected_agents == []


@pytest.mark.parametrize("sev,phases", [
    (S.Sev1Critical, PHASES),
    (S.Sev2High, PHASES),
    (S.Sev3Medium, ["contain", "preserve", "diagnose", "learn"]),
    (S.Sev4Low, ["contain", "preserve", "diagnose", "learn"]),
])
def test_phases_states_and_active_incidents(sev, phases):
    k = z.KillChain()
    seen = []
    recording_chain(k, seen)
    inc = k.trigger(sev, "drawdown", ["hv-1"], -100.0)
    assert [s[0] for s in seen] == phases
    states = {"contain": "contained", "preserve": "preserved", "diagnose": "diagnosed",
              "remediate": "remediated", "learn": "resolved"}
    for phase, state, resolved_at, iid, active, active_count in seen:
        assert state == states[phase] and iid == inc.incident_id
        if phase == "learn":
            # Resolved: no longer active, and stamped.
            assert resolved_at is not None and active == [] and active_count == 0
        else:
            # Mid-incident the chain lists the incident in its current phase.
            assert resolved_at is None
            assert active == [(inc.incident_id, state)] and active_count == 1
    assert k.active_incidents() == [] and k.status()["active_count"] == 0


def test_active_incidents_lists_concurrent_runs_from_two_threads():
    k = z.KillChain()
    a_inside, b_done = threading.Event(), threading.Event()
    seen_by_b = []

    def contain(inc):
        if inc.trigger == "A":
            a_inside.set()
            assert b_done.wait(20)        # keep A mid-incident while B runs

    def diagnose(inc):
        if inc.trigger == "B":
            seen_by_b.append(sorted((a.trigger, a.state) for a in k.active_incidents()))

    k.on_contain(contain)
    k.on_diagnose(diagnose)
    results = {}
    ta = threading.Thread(target=lambda: results.setdefault("A", k.trigger(S.Sev2High, "A", [], 0.0)))
    ta.start()
    assert a_inside.wait(20)
    results["B"] = k.trigger(S.Sev4Low, "B", [], 0.0)
    b_done.set()
    ta.join(20)
    assert seen_by_b == [[("A", "contained"), ("B", "diagnosed")]]
    assert [i.trigger for i in k.incident_history(5)] == ["A", "B"]
    assert k.active_incidents() == [] and k.status()["active_count"] == 0


def test_callbacks_are_replaced_and_counted():
    k = z.KillChain()
    calls = []
    k.on_contain(lambda inc: calls.append("first"))
    k.on_contain(lambda inc: calls.append("second"))
    k.on_learn(None)                     # registered, though not callable
    assert k.status()["callbacks_registered"] == 2
    k.trigger(S.Sev4Low, "t", [], 0.0)
    assert calls == ["second"]
    for name in PHASES:
        getattr(k, "on_" + name)(print)
    assert k.status()["callbacks_registered"] == 5


@pytest.mark.parametrize("phase", PHASES)
@pytest.mark.parametrize("bad", [42, "print", 1.5, [print]])
def test_a_callback_that_cannot_be_called_is_refused(phase, bad):
    k = z.KillChain()
    calls = []
    getattr(k, "on_" + phase)(lambda inc: calls.append(phase))
    with pytest.raises(TypeError, match="argument 'callback': '.*' object is not callable"):
        getattr(k, "on_" + phase)(bad)
    assert k.status()["callbacks_registered"] == 1      # the slot kept its callback
    k.trigger(S.Sev1Critical, "t", [], 0.0)             # every phase runs at this severity
    assert calls == [phase]


def test_callback_cannot_change_chain_records():
    k = z.KillChain()

    def meddle(inc):
        inc.root_cause = "meddled"
        inc.state = "hacked"
        inc.affected_agents = []

    for name in PHASES:
        getattr(k, "on_" + name)(meddle)
    inc = k.trigger(S.Sev1Critical, "t", ["x"], 1.0)
    [h] = k.incident_history(1)
    for r in (inc, h):
        assert r.root_cause is None and r.state == "resolved" and r.affected_agents == ["x"]
    inc.root_cause = "later"
    assert k.incident_history(1)[0].root_cause is None


@pytest.mark.parametrize("args,name", [
    ((1, "t", [], 0.0), "severity"),
    (("Sev1Critical", "t", [], 0.0), "severity"),
    ((S.Sev1Critical, 5, [], 0.0), "trigger"),
    ((S.Sev1Critical, "t", "hv-1", 0.0), "affected_agents"),
    ((S.Sev1Critical, "t", ["a", 1], 0.0), "affected_agents"),
    ((S.Sev1Critical, "t", [], "x"), "pnl_impact"),
])
def test_bad_trigger_arguments_change_nothing(args, name):
    k = z.KillChain()
    calls = []
    k.on_contain(calls.append)
    with pytest.raises(TypeError, match=name):
        k.trigger(*args)
    assert calls == [] and k.status()["resolved_count"] == 0 and k.active_incidents() == []


def test_history_is_bounded_and_newest_first():
    k = z.KillChain()
    first = k.trigger(S.Sev4Low, "t0", [], 0.0)
    for i in range(1, 501):
        k.trigger(S.Sev4Low, f"t{i}", [], 0.0)
    assert k.status()["resolved_count"] == 500
    hist = k.incident_history(1000)
    assert len(hist) == 500
    assert [h.trigger for h in hist[:3]] == ["t500", "t499", "t498"] and hist[-1].trigger == "t1"
    assert first.incident_id not in {h.incident_id for h in hist}
    assert k.incident_history(0) == []
    assert [h.trigger for h in k.incident_history(2)] == ["t500", "t499"]
    with pytest.raises(OverflowError):
        k.incident_history(-1)
    with pytest.raises(OverflowError):
        k.incident_history(2 ** 64)
    with pytest.raises(TypeError, match="limit"):
        k.incident_history(1.0)


def test_critical_count():
    k = z.KillChain()
    for sev in (S.Sev1Critical, S.Sev2High, S.Sev2High, S.Sev3Medium, S.Sev4Low):
        k.trigger(sev, "t", [], 0.0)
    assert k.critical_count(1) == 3 and k.critical_count(30) == 3
    assert k.critical_count(0) == 0     # only incidents created at or after this very reading
    for bad in (-1, 2 ** 32):
        with pytest.raises(OverflowError):
            k.critical_count(bad)
    with pytest.raises(TypeError, match="days"):
        k.critical_count("1")


def test_blacklist():
    k = z.KillChain()
    k.blacklist_genome("abc123")
    k.blacklist_genome("abc123")
    assert k.is_blacklisted("abc123") and not k.is_blacklisted("ABC123") and not k.is_blacklisted("abc12")
    assert k.status()["blacklisted_count"] == 1
    with pytest.raises(TypeError, match="genome_id"):
        k.blacklist_genome(1)
    with pytest.raises(TypeError, match="genome_id"):
        k.is_blacklisted(None)


# Callbacks that re-enter the chain run in a child interpreter, so a deadlock
# fails the test instead of hanging the suite.
REENTRANT = r"""
import _zorvane as z
S = z.Severity
k = z.KillChain()
order = []
views = []

def contain(inc):
    order.append(("contain", inc.trigger))
    # Every method of the same chain works from inside a callback.
    k.status(); k.incident_history(5); k.critical_count(1); k.is_blacklisted("g")
    k.blacklist_genome("g-" + inc.trigger)
    views.append(sorted((a.trigger, a.state) for a in k.active_incidents()))
    if inc.trigger == "outer":
        views.append(k.trigger(S.Sev4Low, "inner", [], 0.0).state)

def learn(inc):
    order.append(("learn", inc.trigger))
    k.on_preserve(lambda i: order.append(("preserve", i.trigger)))   # only affects later runs

k.on_contain(contain)
k.on_learn(learn)
out = k.trigger(S.Sev1Critical, "outer", [], 0.0)
assert order == [("contain", "outer"), ("contain", "inner"), ("learn", "inner"), ("learn", "outer")], order
# Mid-run the outer incident is active; inside the nested run both are.
assert views == [[("outer", "contained")], [("inner", "contained"), ("outer", "contained")], "resolved"], views
# The nested run finished first, so it entered the history first.
assert [h.trigger for h in k.incident_history(5)] == ["outer", "inner"]
assert k.status() == {"active_count": 0, "resolved_count": 2, "blacklisted_count": 2, "callbacks_registered": 3}

# A replaced callback whose finaliser uses the chain: it is released outside the lock.
class Noisy:
    def __call__(self, inc):
        pass
    def __del__(self):
        order.append(("del", k.status()["callbacks_registered"]))

k.on_diagnose(Noisy())
k.on_diagnose(lambda i: None)
assert order[-1] == ("del", 4), order

# A callback that drops its own slot (the run keeps its reference to the end).
class SelfDropping:
    def __call__(self, inc):
        k.on_remediate(None)
        order.append(("dropped", inc.state))
    def __del__(self):
        k.active_incidents()
k.on_remediate(SelfDropping())
k.trigger(S.Sev2High, "x", [], 0.0)
assert ("dropped", "remediated") in order
print("OK")
"""


def test_callbacks_reentering_the_chain_do_not_deadlock():
    out = run_python(REENTRANT, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "OK"


FAILING = r"""
import _zorvane as z
k = z.KillChain()
calls = []
def boom(inc):
    calls.append("contain")
    raise ValueError("boom")
class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")
def bad_str(inc):
    calls.append("preserve")
    raise BadStr()
k.on_contain(boom)
k.on_preserve(bad_str)
k.on_diagnose(None)
k.on_learn(lambda inc: calls.append("learn"))
inc = k.trigger(z.Severity.Sev3Medium, "t", [], 0.0)
assert inc.state == "resolved" and calls == ["contain", "preserve", "learn"], calls
assert k.status()["resolved_count"] == 1
print("DONE")
"""


def test_callback_errors_are_logged_and_swallowed():
    out = run_python(FAILING, env={"ZORVANE_LOG": "warn", "NO_COLOR": "1"})
    assert out.returncode == 0, out.stderr
    lines = [l for l in out.stdout.splitlines() if "_zorvane::hive::kill_chain" in l]
    assert len(lines) == 3, out.stdout
    assert all(" WARN _zorvane::hive::kill_chain: KillChain callback error: " in l for l in lines)
    assert lines[0].endswith("KillChain callback error: ValueError: boom")
    assert lines[1].endswith("KillChain callback error: BadStr: <exception str() failed>")
    assert "KillChain callback error: TypeError: " in lines[2] and "not callable" in lines[2]
    assert out.stdout.rstrip().endswith("DONE")
    quiet = run_python(FAILING, env={"ZORVANE_LOG": "_zorvane::hive::kill_chain=off", "NO_COLOR": "1"})
    assert quiet.returncode == 0 and "KillChain callback error" not in quiet.stdout
