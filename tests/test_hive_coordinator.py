"""SwarmCoordinator: registry and operator controls, fleet snapshots, the
fitness ranking and the tick (fitness, culling, promotion, risk budget and
rebalance)."""

import inspect
import math
import threading
import time

import pytest

import _zorvane as z

NAN, INF = float("nan"), float("inf")
DAY = 86400.0
L = z.AgentLifecycle


def err(exc, fn, *args, **kw):
    with pytest.raises(exc) as e:
        fn(*args, **kw)
    return str(e.value)


def mk(lifecycle=L.Paper, age_days=0.0, **fields):
    a = z.HiveAgent(lifecycle=lifecycle)
    a.birth_time = time.time() - age_days * DAY
    for k, v in fields.items():
        setattr(a, k, v)
    return a


def coordinator_with(*agents, **settings):
    c = z.SwarmCoordinator(**settings)
    for a in agents:
        c.add_agent(a)
    return c


def run_to(c, n):
    r = None
    for _ in range(n):
        r = c.tick()
    return r


# --- surface ----------------------------------------------------------------------------

def test_class_documentation(catalogue):
    sig, doc = catalogue["SwarmCoordinator"]
    assert z.SwarmCoordinator.__doc__.endswith(doc)
    assert z.SwarmCoordinator.__text_signature__ == sig
    docs = {
        "add_agent": "Add an agent to the swarm.",
        "remove_agent": "Remove an agent and archive its genome. Returns the agent if found.",
        "get_agent": "Get a clone of an agent by ID.",
        "all_agents": "All agents (active + inactive).",
        "active_agents": "Active agents: Paper, Shadow, or Live lifecycle.",
        "tick": "Main tick loop.\n\nReturns a status dict with counts of actions taken.",
        "kill_agent": "Kill an agent by ID with a reason. Returns true if found.",
        "pause_agent": "Pause an agent. Returns true if found and successfully paused.",
        "resume_agent": "Resume a paused agent back to Paper. Returns true if found and resumed.",
        "scale_agent": "Scale an agent's capital. Returns true if found.",
        "deploy_reserves": "Deploy capital from reserves. Returns the amount actually deployed\n"
                           "(capped to available reserves).",
        "swarm_status": "Build a SwarmStatus snapshot.",
        "agent_ranking": "Agents sorted by fitness descending, each as a dict.",
        "can_spawn": "Whether new agents can be spawned (under max_agents limit).",
        "agent_count": "Current number of agents.",
    }
    for name, text in docs.items():
        assert inspect.getdoc(getattr(z.SwarmCoordinator, name)) == text, name
    assert z.SwarmCoordinator.remove_agent.__text_signature__ == "($self, agent_id, _reason)"
    assert z.SwarmCoordinator.scale_agent.__text_signature__ == "($self, agent_id, new_capital)"


def test_constructor_argument_errors():
    err(OverflowError, z.SwarmCoordinator, max_agents=-1)
    err(OverflowError, z.SwarmCoordinator, age_cull_days=-1)
    err(OverflowError, z.SwarmCoordinator, age_cull_days=2**32)
    assert "total_capital" in err(TypeError, z.SwarmCoordinator, total_capital="x")
    assert "max_agents" in err(TypeError, z.SwarmCoordinator, max_agents=1.5)
    # Settings are stored unvalidated.
    c = z.SwarmCoordinator(total_capital=200, avalanche_reserve_pct=NAN, max_agents=2**64 - 1)
    s = c.swarm_status()
    assert s.total_capital == 200.0 and math.isnan(s.reserve_capital)
    assert z.SwarmCoordinator(max_agents=0).can_spawn is False


@pytest.mark.parametrize("names,fn", [
    (("agent",), lambda c: c.add_agent("x")),
    (("agent_id",), lambda c: c.get_agent(1)),
    (("_reason",), lambda c: c.remove_agent("a", None)),
    (("agent_id",), lambda c: c.kill_agent(b"a", "r")),
    (("_reason",), lambda c: c.pause_agent("a", 3)),
    (("agent_id",), lambda c: c.resume_agent(None)),
    (("new_capital",), lambda c: c.scale_agent("a", "1")),
    (("amount",), lambda c: c.deploy_reserves(None)),
])
def test_argument_errors_name_the_argument_and_change_nothing(names, fn):
    a = mk(L.Live, capital=5.0)
    c = coordinator_with(a)
    text = err(TypeError, fn, c)
    assert any(n in text for n in names)
    got = c.get_agent(a.agent_id)
    assert c.agent_count == 1 and got.lifecycle == L.Live and got.capital == 5.0


# --- registry and controls --------------------------------------------------------------

def test_empty_coordinator():
    c = z.SwarmCoordinator()
    assert c.agent_count == 0 and c.can_spawn is True
    assert c.all_agents() == [] and c.active_agents() == [] and c.agent_ranking() == []
    assert c.get_agent("nope") is None and c.remove_agent("nope", "r") is None
    assert c.kill_agent("nope", "r") is False
    assert c.pause_agent("nope", "r") is False and c.resume_agent("nope") is False
    assert c.scale_agent("nope", 1.0) is False
    s = c.swarm_status()
    assert (s.total_agents, s.active_agents, s.paper_agents, s.shadow_agents, s.live_agents) == (0,) * 5
    assert (s.total_capital, s.allocated_capital, s.reserve_capital) == (100000.0, 0.0, 15000.0)
    assert (s.total_pnl, s.aggregate_sharpe, s.aggregate_drawdown) == (0.0, 0.0, 0.0)
    assert s.autonomy_mode == z.AutonomyMode.Observe


def test_add_replaces_by_id_ignores_capacity_and_keeps_copies():
    c = z.SwarmCoordinator(max_agents=1)
    a = mk(L.Paper, sharpe=1.0)
    c.add_agent(a)
    assert c.can_spawn is False
    c.add_agent(mk(L.Paper))
    assert c.agent_count == 2
    a.sharpe = 9.0  # the caller's object is not the stored one
    assert c.get_agent(a.agent_id).sharpe == 1.0
    got = c.get_agent(a.agent_id)
    got.sharpe = 7.0
    got.markets = ["x"]
    assert c.get_agent(a.agent_id).sharpe == 1.0 and c.get_agent(a.agent_id).markets == []
    c.add_agent(a)  # same id: replaced, count unchanged
    assert c.agent_count == 2 and c.get_agent(a.agent_id).sharpe == 9.0


def test_kill_and_remove():
    live = mk(L.Live, capital=10.0)
    other = mk(L.Paper)
    c = coordinator_with(live, other)
    removed = c.remove_agent(live.agent_id, "why")
    assert removed.agent_id == live.agent_id and removed.lifecycle == L.Live and removed.capital == 10.0
    assert c.get_agent(live.agent_id) is None and c.remove_agent(live.agent_id, "") is None
    assert c.kill_agent(other.agent_id, "r") is True and c.kill_agent(other.agent_id, "r") is False
    assert c.agent_count == 0 and c.swarm_status().allocated_capital == 0.0


@pytest.mark.parametrize("start,pausable", [
    (L.Live, True), (L.Spawned, True), (L.Initializing, True), (L.Dying, True), (L.Mutating, True),
    (L.Terminated, False),
])
def test_pause_and_resume(start, pausable):
    a = mk(start)
    c = coordinator_with(a)
    assert c.resume_agent(a.agent_id) is False  # only a paused agent resumes
    assert c.get_agent(a.agent_id).lifecycle == start
    assert c.pause_agent(a.agent_id, "r") is pausable
    assert c.pause_agent(a.agent_id, "r") is False
    assert c.resume_agent(a.agent_id) is pausable
    assert c.get_agent(a.agent_id).lifecycle == (L.Paper if pausable else start)
    assert c.resume_agent(a.agent_id) is False


@pytest.mark.parametrize("value,stored", [(-5.0, 0.0), (NAN, 0.0), (0.0, 0.0), (1e9, 1e9), (INF, INF), (3, 3.0)])
def test_scale_agent(value, stored):
    a = mk(L.Paused, capital=100.0)
    c = coordinator_with(a)
    assert c.scale_agent(a.agent_id, value) is True
    assert c.get_agent(a.agent_id).capital == stored


@pytest.mark.parametrize("held,amount,want", [
    ([], 20000.0, 15000.0),
    ([], -1.0, 0.0),
    ([], NAN, 15000.0),
    ([], 500, 500.0),
    ([50000.0, 40000.0], 20000.0, 10000.0),
    ([90000.0, 20000.0], 20000.0, 0.0),
    ([NAN], 20000.0, 15000.0),
])
def test_deploy_reserves(held, amount, want):
    c = coordinator_with(*[mk(L.Paused, capital=x) for x in held])
    assert c.deploy_reserves(amount) == want
    assert c.deploy_reserves(amount) == want  # a calculation only


def test_deploy_reserves_never_nan():
    c = z.SwarmCoordinator(total_capital=NAN)
    assert c.deploy_reserves(NAN) == 0.0
    assert c.deploy_reserves(5.0) == 5.0


def test_swarm_status_counts_and_aggregates():
    c = coordinator_with(
        mk(L.Paper, sharpe=1.0, max_drawdown=-0.1, capital=10.0, pnl=1.0),
        mk(L.Shadow, sharpe=3.0, max_drawdown=NAN, capital=20.0, pnl=2.0),
        mk(L.Live, sharpe=2.0, max_drawdown=0.05, capital=30.0, pnl=3.0),
        mk(L.Paused, sharpe=2.0, max_drawdown=0.07, capital=40.0, pnl=4.0),
    )
    s = c.swarm_status()
    assert (s.total_agents, s.active_agents, s.paper_agents, s.shadow_agents, s.live_agents) == (4, 3, 1, 1, 1)
    assert (s.allocated_capital, s.total_pnl, s.aggregate_sharpe, s.aggregate_drawdown) == (100.0, 10.0, 2.0, 0.07)
    assert sorted(a.sharpe for a in c.active_agents()) == [1.0, 2.0, 3.0]

    c2 = coordinator_with(mk(max_drawdown=-0.1, sharpe=NAN, pnl=INF), mk(max_drawdown=NAN, pnl=1.0))
    s2 = c2.swarm_status()
    assert (s2.aggregate_drawdown, s2.aggregate_sharpe, s2.total_pnl) == (0.0, 0.0, 0.0)


def test_agent_ranking():
    g = z.StrategyGenome(archetype=z.StrategyArchetype.MeanReversion, source=z.SpawnSource.Clone, generation=4)
    best = z.HiveAgent(genome=g, lifecycle=L.Shadow)
    best.fitness, best.markets, best.num_trades, best.capital = 2.0, ["m1", "m2"], 7, 5.5
    best.birth_time = time.time() - 2 * DAY
    mid = mk(L.Paper, fitness=0.5)
    low = mk(L.Paused, fitness=-1.0)
    odd = mk(L.Live, fitness=NAN)  # may sit anywhere, but must not break the sort
    c = coordinator_with(low, odd, best, mid)
    rows = c.agent_ranking()
    assert len(rows) == 4
    assert [r["fitness"] for r in rows if not math.isnan(r["fitness"])] == [2.0, 0.5, -1.0]
    top = rows[0]
    assert set(top) == {"agent_id", "genome_id", "lifecycle", "capital", "markets", "sharpe", "pnl",
                        "max_drawdown", "fitness", "reputation", "num_trades", "age_days", "generation",
                        "archetype", "source"}
    assert (top["agent_id"], top["genome_id"], top["lifecycle"]) == (best.agent_id, g.genome_id, "shadow")
    assert (top["markets"], top["num_trades"], top["capital"], top["reputation"]) == (["m1", "m2"], 7, 5.5, 0.5)
    assert (top["archetype"], top["source"], top["generation"]) == ("mean_reversion", "clone", 4)
    assert top["age_days"] == pytest.approx(2.0, abs=1e-3)
    plain = z.HiveAgent(genome=z.StrategyGenome(archetype=None, source=z.SpawnSource.User))
    row = coordinator_with(plain).agent_ranking()[0]
    assert "archetype" not in row and row["source"] == "user"


# --- tick -------------------------------------------------------------------------------

def test_first_ticks_and_rebalance_period():
    c = z.SwarmCoordinator()
    assert c.tick() == {"tick": 1, "fitness_updated": 0, "culled": 0, "promoted": 0, "scaled": 0,
                        "rebalanced": False, "total_agents": 0}
    flags = {r["tick"]: r["rebalanced"] for r in (c.tick() for _ in range(2, 122))}
    assert [t for t, f in flags.items() if f] == [60, 120]
    assert flags[61] is False


def test_fitness_is_recomputed_for_every_agent():
    cases = [(1.5, 0.1, 250, 1.4), (NAN, 0.1, 500, -0.1), (1.0, -0.5, 0, 1.0), (INF, 0.0, 3, 0.003)]
    agents = [mk(L.Paused, sharpe=s, max_drawdown=d, num_trades=n, fitness=99.0) for s, d, n, _ in cases]
    c = coordinator_with(*agents)
    assert c.tick()["fitness_updated"] == 4
    for a, (*_, want) in zip(agents, cases):
        assert c.get_agent(a.agent_id).fitness == pytest.approx(want, abs=1e-12)


def test_spawned_agent_becomes_paper_without_history():
    a = mk(L.Spawned)
    c = coordinator_with(a)
    r = c.tick()
    got = c.get_agent(a.agent_id)
    assert r["promoted"] == 1 and got.lifecycle == L.Paper and got.promotion_history == []


@pytest.mark.parametrize("start,age,trades,sharpe,want", [
    (L.Paper, 14.0 + 10 / DAY, 50, 1.0, L.Shadow),
    (L.Paper, 14.0 + 10 / DAY, 49, 1.0, L.Paper),
    (L.Paper, 13.9, 50, 1.0, L.Paper),
    (L.Paper, 14.5, 50, 0.99, L.Paper),
    (L.Paper, 14.5, 50, NAN, L.Paper),
    (L.Shadow, 21.0 + 1 / DAY, 0, 1.2, L.Live),
    (L.Shadow, 20.9, 0, 1.2, L.Shadow),
    (L.Shadow, 22.0, 0, 1.19, L.Shadow),
    (L.Live, 25.0, 500, 9.0, L.Live),
])
def test_promotion_table(start, age, trades, sharpe, want):
    a = mk(start, age, num_trades=trades, sharpe=sharpe)
    c = coordinator_with(a)
    before = time.time()
    r = c.tick()
    after = time.time()
    got = c.get_agent(a.agent_id)
    assert got.lifecycle == want
    moved = want != start
    assert r["promoted"] == int(moved)
    assert len(got.promotion_history) == int(moved)
    if moved:
        rec = got.promotion_history[0]
        assert set(rec) == {"from", "to", "at"}
        assert (rec["from"], rec["to"]) == (start.value, want.value)
        assert rec["at"].isdigit() and round(before) <= int(rec["at"]) <= round(after)


def test_one_stage_per_tick_and_history_grows_oldest_first():
    a = mk(L.Paper, 30.0, num_trades=80, sharpe=2.0)
    c = coordinator_with(a)
    c.tick()
    assert c.get_agent(a.agent_id).lifecycle == L.Shadow
    c.tick()
    got = c.get_agent(a.agent_id)
    assert got.lifecycle == L.Live
    assert [(h["from"], h["to"]) for h in got.promotion_history] == [("paper", "shadow"), ("shadow", "live")]
    assert c.tick()["promoted"] == 0


@pytest.mark.parametrize("lifecycle,age,sharpe,dd,culled", [
    (L.Spawned, 0.0, 5.0, 0.25, True),
    (L.Paused, 0.0, 5.0, 0.25, True),
    (L.Live, 0.0, 5.0, 0.20, False),
    (L.Live, 0.0, 5.0, NAN, False),
    (L.Live, 31.0, 0.5, 0.0, True),
    (L.Shadow, 31.0, 0.5, 0.0, True),
    (L.Live, 29.0, 0.5, 0.0, False),
    (L.Paused, 31.0, 0.5, 0.0, False),
    (L.Live, 31.0, NAN, 0.0, False),
    (L.Live, 31.0, 1.0, 0.0, False),
])
def test_cull_conditions(lifecycle, age, sharpe, dd, culled):
    a = mk(lifecycle, age, sharpe=sharpe, max_drawdown=dd)
    keep = mk(L.Paused)
    c = coordinator_with(a, keep)
    r = c.tick()
    assert r["culled"] == int(culled)
    assert (c.get_agent(a.agent_id) is None) == culled
    assert c.agent_count == r["total_agents"] == (1 if culled else 2)


def test_culled_spawned_agent_is_not_promoted():
    doomed = mk(L.Spawned, max_drawdown=0.5)
    c = coordinator_with(doomed)
    c.add_agent(doomed)  # queued twice
    r = c.tick()
    assert (r["culled"], r["promoted"], r["total_agents"]) == (1, 0, 0)


@pytest.mark.parametrize("held,want,scaled", [
    ([60000.0, 40000.0], [51000.0, 34000.0], 2),
    ([50000.0, 35000.0], [50000.0, 35000.0], 0),
    ([0.0, 0.0], [0.0, 0.0], 0),
])
def test_risk_budget(held, want, scaled):
    agents = [mk(L.Paused, capital=x) for x in held]
    c = coordinator_with(*agents)
    assert c.tick()["scaled"] == scaled
    assert [c.get_agent(a.agent_id).capital for a in agents] == pytest.approx(want)


def test_negative_budget_flips_capital_sign():
    a = mk(L.Paused, capital=10.0)
    c = coordinator_with(a, avalanche_reserve_pct=2.0)
    assert c.tick()["scaled"] == 1
    assert c.get_agent(a.agent_id).capital == pytest.approx(-100000.0)


def test_rebalance_caps_and_skips_inactive():
    a = mk(L.Live, sharpe=1.0)
    b = mk(L.Live, sharpe=3.0)
    p = mk(L.Paused, capital=123.0)
    c = coordinator_with(a, b, p)
    assert run_to(c, 60)["rebalanced"] is True
    assert c.get_agent(a.agent_id).capital == 12750.0
    assert c.get_agent(b.agent_id).capital == 12750.0
    assert c.get_agent(p.agent_id).capital == 123.0


def test_rebalance_shares_follow_power_weights():
    # Weights 1 and 3**1.5 under a generous cap: shares of the 85000 budget.
    a = mk(L.Paper, sharpe=1.0)
    b = mk(L.Shadow, sharpe=3.0)
    c = coordinator_with(a, b, max_capital_per_agent_pct=1.0)
    run_to(c, 60)
    wa, wb = 1.0, 3.0 ** 1.5
    assert c.get_agent(a.agent_id).capital == pytest.approx(wa / (wa + wb) * 85000.0)
    assert c.get_agent(b.agent_id).capital == pytest.approx(wb / (wa + wb) * 85000.0)
    eight = [mk(L.Paper) for _ in range(8)]
    c8 = coordinator_with(*eight)
    run_to(c8, 60)
    assert [c8.get_agent(x.agent_id).capital for x in eight] == [10625.0] * 8


def test_rebalance_never_stores_non_finite_capital():
    a = mk(L.Live, sharpe=1.0)
    c = coordinator_with(a, total_capital=INF, max_capital_per_agent_pct=NAN)
    run_to(c, 60)
    assert math.isfinite(c.get_agent(a.agent_id).capital)


# --- ids and threads --------------------------------------------------------------------

def test_agents_made_in_a_loop_all_stay_registered():
    f = z.AgentFactory()
    c = z.SwarmCoordinator()
    made = [f.spawn_from_user(["m"], 1.0) for _ in range(1000)]
    made += [z.HiveAgent() for _ in range(1000)]
    for a in made:
        c.add_agent(a)
    assert len({a.agent_id for a in made}) == 2000
    assert c.agent_count == 2000
    assert c.tick()["promoted"] == 2000


def test_calls_from_several_threads():
    c = z.SwarmCoordinator()
    f = z.AgentFactory()
    errors = []

    def guarded(body):
        def run():
            try:
                body()
            except Exception as e:  # reported below
                errors.append(e)
        return run

    def adder():
        for _ in range(200):
            c.add_agent(f.spawn_from_user([], 1.0))

    def ticker():
        for _ in range(100):
            c.tick()
            c.agent_ranking()
            c.swarm_status()

    ts = [threading.Thread(target=guarded(adder)) for _ in range(4)] + [threading.Thread(target=guarded(ticker))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert errors == []
    assert c.agent_count == 800 and f.agents_spawned() == 800
    c.tick()
    assert c.swarm_status().paper_agents == 800
