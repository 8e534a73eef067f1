"""AgentFactory: template, clone, user and evolution spawns, the template
table, clone mutation bounds and the spawn counter."""

import inspect
import re
import threading

import pytest

import _zorvane as z

NAN = float("nan")
S = z.SpawnSource
A = z.StrategyArchetype

TEMPLATES = {
    "momentum": {"signal_threshold": 0.5, "position_size_mult": 1.0, "stop_loss_pct": 0.05,
                 "take_profit_pct": 0.15, "rebalance_interval": 3600.0, "max_position_pct": 0.1},
    "mean_reversion": {"signal_threshold": 1.5, "position_size_mult": 0.8, "stop_loss_pct": 0.03,
                       "take_profit_pct": 0.08},
    "market_maker": {"signal_threshold": 0.1, "position_size_mult": 1.5, "stop_loss_pct": 0.02,
                     "take_profit_pct": 0.04, "spread_mult": 2.0},
    "arbitrage": {"signal_threshold": 0.01, "position_size_mult": 2.0, "stop_loss_pct": 0.01},
    "volatility": {"signal_threshold": 0.3, "position_size_mult": 0.7, "stop_loss_pct": 0.08},
    "event_driven": {"signal_threshold": 0.7, "position_size_mult": 1.2, "stop_loss_pct": 0.04},
    "macro": {"signal_threshold": 0.4, "position_size_mult": 0.6, "stop_loss_pct": 0.1},
    "copy": {"signal_threshold": 0.0, "position_size_mult": 0.5, "stop_loss_pct": 0.05},
    "liquidation": {"signal_threshold": 0.0, "position_size_mult": 1.0, "stop_loss_pct": 0.0},
}
HEX12 = re.compile(r"[0-9a-f]{12}")


def err(exc, fn, *args, **kw):
    with pytest.raises(exc) as e:
        fn(*args, **kw)
    return str(e.value)


def test_surface(catalogue):
    sig, doc = catalogue["AgentFactory"]
    assert z.AgentFactory.__doc__.endswith(doc)
    docs = {
        "spawn_from_template": ("($self, archetype, markets, capital)",
                                "Spawn an agent from one of the 9 archetype templates."),
        "spawn_from_clone": ("($self, parent, mutate, mutation_magnitude)",
                             "Clone an agent, optionally mutating hyperparameters.\n\n"
                             "When `mutate` is true, each hyperparameter is perturbed by\n"
                             "`value * uniform(1 - magnitude, 1 + magnitude)`."),
        "spawn_from_user": ("($self, markets, capital)", "Spawn a user-created agent (blank slate)."),
        "spawn_from_evolution": ("($self, genome, markets)",
                                 "Spawn from an evolved StrategyGenome (from the evolutionary engine)."),
        "available_templates": ("($self)", "List available archetype template names."),
        "template_config": ("($self, archetype)", "Get the hyperparameter dictionary for a given archetype template."),
        "agents_spawned": ("($self)", "Total number of agents spawned by this factory."),
    }
    for name, (params, text) in docs.items():
        m = getattr(z.AgentFactory, name)
        assert m.__text_signature__ == params, name
        assert inspect.getdoc(m) == text, name
    err(TypeError, z.AgentFactory, 1)


def test_templates_table():
    f = z.AgentFactory()
    assert f.available_templates() == ["arbitrage", "copy", "event_driven", "liquidation", "macro",
                                       "market_maker", "mean_reversion", "momentum", "volatility"]
    assert f.agents_spawned() == 0
    for name, hp in TEMPLATES.items():
        assert f.template_config(name) == hp
    for other in ["Momentum", "", "momentum ", "nope"]:
        assert f.template_config(other) == {}
    cfg = f.template_config("momentum")
    cfg["signal_threshold"] = 9.0  # a copy: the table is unchanged
    assert f.template_config("momentum")["signal_threshold"] == 0.5


@pytest.mark.parametrize("name", sorted(TEMPLATES))
def test_spawn_from_template(name):
    f = z.AgentFactory()
    a = f.spawn_from_template(name, ["m1", "m2"], 2500.0)
    g = a.genome
    assert HEX12.fullmatch(g.genome_id) and re.fullmatch(r"hv-[0-9a-f]{8}", a.agent_id)
    assert (g.source, g.archetype, g.generation, g.lineage) == (S.Template, getattr(A, _member(name)), 0, [])
    assert (g.holding_period, g.directional_bias, g.volatility_pref, g.asset_focus) == (0.0, 0.0, 0.5, "cross")
    assert (g.fitness, g.sharpe, g.max_drawdown, g.num_trades, g.complexity) == (0.0, 0.0, 0.0, 0, 0)
    assert (g.target_markets, g.target_exchanges, g.pipeline_config) == (["m1", "m2"], [], {})
    assert g.hyperparams == TEMPLATES[name] and a.hyperparams == TEMPLATES[name]
    assert (a.capital, a.markets, a.lifecycle) == (2500.0, ["m1", "m2"], z.AgentLifecycle.Spawned)
    assert f.agents_spawned() == 1


def _member(text):
    return "".join(p.capitalize() for p in text.split("_"))


def test_unknown_archetype_is_refused_and_not_counted():
    f = z.AgentFactory()
    text = err(ValueError, f.spawn_from_template, "Momentum", ["m"], 1.0)
    head, listed = text.split("; available: ")
    assert head == "unknown archetype 'Momentum'"
    assert listed.startswith("[") and listed.endswith("]")
    assert sorted(listed[1:-1].split(", ")) == sorted(f'"{n}"' for n in TEMPLATES)
    assert f.agents_spawned() == 0


@pytest.mark.parametrize("call,arg", [
    (lambda f: f.spawn_from_template(1, [], 1.0), "archetype"),
    (lambda f: f.spawn_from_template("momentum", "m1", 1.0), "markets"),
    (lambda f: f.spawn_from_template("momentum", [1], 1.0), "markets"),
    (lambda f: f.spawn_from_template("momentum", [], "1"), "capital"),
    (lambda f: f.spawn_from_clone(z.StrategyGenome(), False, 0.1), "parent"),
    (lambda f: f.spawn_from_clone(z.HiveAgent(), 1, 0.1), "mutate"),
    (lambda f: f.spawn_from_clone(z.HiveAgent(), True, None), "mutation_magnitude"),
    (lambda f: f.spawn_from_user("abc", 1.0), "markets"),
    (lambda f: f.spawn_from_evolution(z.HiveAgent(), []), "genome"),
    (lambda f: f.template_config(None), "archetype"),
])
def test_wrong_types_fail_before_counting(call, arg):
    f = z.AgentFactory()
    assert arg in err(TypeError, call, f)
    assert f.agents_spawned() == 0


def test_spawn_from_user():
    f = z.AgentFactory()
    a = f.spawn_from_user(("x",), NAN)
    g = a.genome
    assert (g.archetype, g.source, g.generation, g.hyperparams, a.hyperparams) == (None, S.User, 0, {}, {})
    assert (g.volatility_pref, g.asset_focus, g.target_markets, a.markets) == (0.5, "cross", ["x"], ["x"])
    assert a.capital != a.capital  # NaN stored unchanged
    assert f.spawn_from_user([], -3.0).capital == -3.0


def test_clone_without_mutation_copies_the_parent():
    f = z.AgentFactory()
    parent = f.spawn_from_template("market_maker", ["m"], 700.0)
    parent.hyperparams = {"a": 1.5, "b": -2.0}  # the agent's own map, not the genome's, is cloned
    g = parent.genome
    g.generation, g.lineage, g.asset_focus, g.target_exchanges = 3, ["root"], "pm", ["ex"]
    parent.genome = g
    child = f.spawn_from_clone(parent, False, 0.5)
    cg = child.genome
    assert HEX12.fullmatch(cg.genome_id) and cg.genome_id != g.genome_id
    assert (cg.source, cg.archetype, cg.generation) == (S.Clone, A.MarketMaker, 3)
    assert cg.lineage == ["root", g.genome_id]
    assert (cg.asset_focus, cg.target_exchanges, cg.target_markets) == ("pm", ["ex"], ["m"])
    assert child.hyperparams == cg.hyperparams == {"a": 1.5, "b": -2.0}
    assert (child.capital, child.markets) == (700.0, ["m"])
    assert child.agent_id != parent.agent_id
    grandchild = f.spawn_from_clone(child, False, 0.0)
    assert grandchild.genome.lineage == ["root", g.genome_id, cg.genome_id]
    assert parent.genome.lineage == ["root"] and parent.hyperparams == {"a": 1.5, "b": -2.0}
    assert f.agents_spawned() == 3


@pytest.mark.parametrize("magnitude", [0.2, -0.2])
def test_clone_mutation_stays_in_bounds(magnitude):
    f = z.AgentFactory()
    parent = f.spawn_from_template("momentum", ["m"], 1.0)
    parent.hyperparams = dict(TEMPLATES["momentum"], zero=0.0, neg=-4.0)
    moved = False
    for _ in range(50):
        child = f.spawn_from_clone(parent, True, magnitude)
        assert child.hyperparams == child.genome.hyperparams
        assert set(child.hyperparams) == set(parent.hyperparams)
        for k, v in parent.hyperparams.items():
            ratio = child.hyperparams[k] / v if v else None
            if ratio is None:
                assert child.hyperparams[k] == 0.0
            else:
                assert 0.8 <= ratio < 1.2 + 1e-12
                moved |= ratio != 1.0
    assert moved


def test_clone_mutation_with_nan_magnitude():
    f = z.AgentFactory()
    parent = f.spawn_from_template("arbitrage", [], 1.0)
    child = f.spawn_from_clone(parent, True, NAN)
    assert all(v != v for v in child.hyperparams.values())


def test_spawn_from_evolution_keeps_the_genome():
    g = z.StrategyGenome(source=S.Imprint, archetype=A.Macro, generation=9, hyperparams={"k": 2.0})
    f = z.AgentFactory()
    a = f.spawn_from_evolution(g, ["m"])
    ag = a.genome
    assert (ag.genome_id, ag.source, ag.archetype, ag.generation) == (g.genome_id, S.Imprint, A.Macro, 9)
    assert (a.capital, a.markets, a.hyperparams, ag.hyperparams) == (0.0, ["m"], {"k": 2.0}, {"k": 2.0})
    assert ag.target_markets == g.target_markets
    g.hyperparams = {"k": 5.0}
    assert a.hyperparams == {"k": 2.0}


def test_counter_across_threads():
    f = z.AgentFactory()

    def spawn():
        for _ in range(250):
            f.spawn_from_user([], 1.0)
            f.spawn_from_clone(z.HiveAgent(), True, 0.1)

    ts = [threading.Thread(target=spawn) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert f.agents_spawned() == 2000
