import copy
import math
import operator
import struct
import time

import numpy as np
import pytest

import _zorvane as z


# ---------------------------------------------------------------------------
# An independent SipHash-1-3 (zero key) to check enumeration hashes against.

M64 = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & M64


def siphash13(data: bytes) -> int:
    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def rnd():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & M64; v1 = _rotl(v1, 13); v1 ^= v0; v0 = _rotl(v0, 32)
        v2 = (v2 + v3) & M64; v3 = _rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & M64; v3 = _rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & M64; v1 = _rotl(v1, 17); v1 ^= v2; v2 = _rotl(v2, 32)

    n = len(data)
    full = n - n % 8
    for i in range(0, full, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m; rnd(); v0 ^= m
    last = int.from_bytes(data[full:] + b"\0" * (8 - n % 8), "little") | ((n & 0xFF) << 56)
    v3 ^= last; rnd(); v0 ^= last
    v2 ^= 0xFF
    for _ in range(3):
        rnd()
    return v0 ^ v1 ^ v2 ^ v3


def expected_hash(value):
    h = siphash13(struct.pack("<q", value))
    h = h - (1 << 64) if h >= 1 << 63 else h
    return -2 if h == -1 else h


# ---------------------------------------------------------------------------
# Enumerations

TEXT_ENUMS = {
    "SpawnSource": ["Evolution", "Template", "Clone", "User", "Imprint", "Opportunistic"],
    "AutonomyMode": ["Observe", "Suggest", "Supervised", "Autonomous", "Skynet"],
    "DecisionType": ["SpawnAgent", "KillAgent", "PauseAgent", "ResumeAgent", "ScaleAgent", "PromoteAgent",
                     "MutateAgent", "AllocateCapital", "RegimePosture", "EvolveGeneration", "DreamCycle", "RiskOff",
                     "RiskOn", "Graduation", "InternalCross"],
    "AgentLifecycle": ["Spawned", "Initializing", "Paper", "Shadow", "Live", "Paused", "Dying", "Mutating",
                       "Terminated"],
    "PheromoneChannel": ["Bullish", "Bearish", "Volatility", "Crowding", "Opportunity", "Toxicity", "Liquidity",
                         "RegimeTrend", "RegimeMR"],
    "StrategyArchetype": ["Momentum", "MeanReversion", "MarketMaker", "Arbitrage", "Volatility", "EventDriven",
                          "Macro", "Copy", "Liquidation"],
}
VALUE_TEXTS = {
    "SpawnSource": "evolution template clone user imprint opportunistic",
    "AutonomyMode": "observe suggest supervised autonomous skynet",
    "DecisionType": "spawn_agent kill_agent pause_agent resume_agent scale_agent promote_agent mutate_agent "
                    "allocate_capital regime_posture evolve_generation dream_cycle risk_off risk_on graduation "
                    "internal_cross",
    "AgentLifecycle": "spawned initializing paper shadow live paused dying mutating terminated",
    "PheromoneChannel": "bullish bearish volatility crowding opportunity toxicity liquidity regime_trend regime_mr",
    "StrategyArchetype": "momentum mean_reversion market_maker arbitrage volatility event_driven macro copy "
                         "liquidation",
}
EVENTS = {
    0: "AgentSpawned", 1: "AgentTerminated", 2: "AgentPromoted", 3: "AgentPaused", 4: "AgentMutated",
    5: "AgentScaled", 10: "TradeSubmitted", 11: "TradeFilled", 12: "TradeCanceled", 13: "InternalCross",
    20: "RegimeChanged", 21: "RegimeApproaching", 30: "DrawdownBreach", 31: "KillSwitch", 32: "VvarExceeded",
    33: "CriticalityWarning", 34: "AvalancheDeploy", 40: "FactAdded", 41: "OpportunitySurfaced",
    42: "CausalBreak", 50: "CrowdingAlert", 51: "OpportunityDetected", 60: "GenerationComplete",
    61: "NewSpecies", 62: "DreamComplete", 70: "Suggestion", 71: "ModelUpdated", 72: "GraduationProposed",
    80: "MarketResolved", 81: "ViewShift", 90: "ModeChanged", 91: "GraduationApproved",
    100: "IncidentDetected", 101: "IncidentContained", 102: "IncidentResolved",
}

# (class, member, int, value attribute or None when absent, str())
MEMBERS = (
    [(cls, name, i, text, text)
     for cls, names in TEXT_ENUMS.items()
     for (i, name), text in zip(enumerate(names), VALUE_TEXTS[cls].split())]
    + [("Severity", n, i, i, f"Severity.{n}")
       for i, n in enumerate(["Sev1Critical", "Sev2High", "Sev3Medium", "Sev4Low"], start=1)]
    + [("HiveEventType", n, i, None, f"HiveEventType.{n}") for i, n in EVENTS.items()]
)

DOCS = {
    "SpawnSource": "How an agent was created.",
    "AutonomyMode": "Progressive autonomy levels.",
    "DecisionType": "Decision types for audit.",
    "HiveEventType": "Hive event types.",
    "AgentLifecycle": "Agent lifecycle states.",
    "PheromoneChannel": "Nine pheromone channels for stigmergic coordination.",
    "StrategyArchetype": "Strategy archetype templates.",
    "Severity": "Incident severity levels.",
}


@pytest.mark.parametrize("cls,name,value,attr,text", MEMBERS)
def test_member_surface(cls, name, value, attr, text):
    m = getattr(getattr(z, cls), name)
    assert repr(m) == f"{cls}.{name}"
    assert str(m) == text and f"{m}" == text
    assert int(m) == value
    assert hash(m) == expected_hash(value)
    assert m == value and not (m != value)
    assert m is getattr(getattr(z, cls), name)
    if attr is None:
        with pytest.raises(AttributeError):
            m.value
    else:
        assert m.value == attr and type(m.value) is type(attr)
    with pytest.raises(AttributeError):
        m.value = attr
    with pytest.raises(AttributeError):
        m.other = 1


def test_member_order_and_count():
    for cls, names in TEXT_ENUMS.items():
        E = getattr(z, cls)
        assert [int(getattr(E, n)) for n in names] == list(range(len(names)))
    assert len(EVENTS) == 35
    assert int(z.HiveEventType.InternalCross) == 13 and int(z.DecisionType.InternalCross) == 14


def test_published_hashes():
    assert hash(z.SpawnSource.Evolution) == -4800647303603446203
    for zero in (z.AutonomyMode.Observe, z.DecisionType.SpawnAgent, z.HiveEventType.AgentSpawned,
                 z.AgentLifecycle.Spawned, z.PheromoneChannel.Bullish, z.StrategyArchetype.Momentum):
        assert hash(zero) == -4800647303603446203
    assert hash(z.Severity.Sev1Critical) == 2206609067086327257
    assert hash(z.SpawnSource.Evolution) != hash(0)


@pytest.mark.parametrize("cls", DOCS)
def test_enum_class_surface(cls):
    E = getattr(z, cls)
    assert E.__doc__ == DOCS[cls]
    assert E.__module__ == "_zorvane"
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
        E()
    with pytest.raises(TypeError):
        E.Extra = 1


@pytest.mark.parametrize("a,b,equal", [
    (z.SpawnSource.Clone, 2, True),
    (z.SpawnSource.Clone, 2.0, False),
    (z.SpawnSource.Clone, "clone", False),
    (z.SpawnSource.Clone, z.AgentLifecycle.Paper, False),  # same integer, other enumeration
    (z.SpawnSource.Template, True, True),
    (z.SpawnSource.Clone, np.int64(2), True),
    (z.SpawnSource.Clone, 2**70, False),
    (z.SpawnSource.Clone, None, False),
    (z.HiveEventType.IncidentResolved, 102, True),
    (z.Severity.Sev4Low, 4, True),
    (z.Severity.Sev4Low, z.Severity.Sev4Low, True),
    (z.Severity.Sev4Low, z.Severity.Sev3Medium, False),
])
def test_equality(a, b, equal):
    assert (a == b) is equal and (b == a) is equal
    assert (a != b) is (not equal)


def test_no_ordering_and_no_index():
    for op in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(TypeError):
            op(z.SpawnSource.Clone, z.SpawnSource.User)
        with pytest.raises(TypeError):
            op(z.Severity.Sev1Critical, 2)
    with pytest.raises(TypeError):
        [1, 2, 3][z.SpawnSource.Template]
    assert {z.Severity.Sev2High: "x"}[z.Severity.Sev2High] == "x"


def test_members_from_records_are_fresh_objects():
    g = z.StrategyGenome()
    assert g.source == z.SpawnSource.Template and g.source is not z.SpawnSource.Template
    assert g.source is not g.source


def test_registration_order_of_records():
    names = [
        "AutonomyMode", "AgentLifecycle", "SpawnSource", "PheromoneChannel", "Severity", "StrategyArchetype",
        "DecisionType", "HiveEventType", "ChannelConfig", "MarketPheromones", "HiveConfig", "StrategyGenome",
        "HiveAgent", "CriticalityReport", "HiveDecision", "ConsensusView", "InternalMarket", "ImprintAction",
        "Incident", "SwarmStatus", "ExecutionSlice", "ExecutionPlan", "CausalEdge", "CausalGraph",
    ]
    start = z.__all__.index("AutonomyMode")
    assert z.__all__[start:start + len(names)] == names
    for n in names:
        assert getattr(z, n).__name__ == n


# ---------------------------------------------------------------------------
# Shared record behaviour

def is_hex(s, n):
    return len(s) == n and all(c in "0123456789abcdef" for c in s)


RECORD_FACTORIES = {
    "StrategyGenome": lambda: z.StrategyGenome(),
    "HiveAgent": lambda: z.HiveAgent(),
    "HiveConfig": lambda: z.HiveConfig(),
    "HiveDecision": lambda: z.HiveDecision(),
    "Incident": lambda: z.Incident(),
    "SwarmStatus": lambda: z.SwarmStatus(),
    "ChannelConfig": lambda: z.ChannelConfig(0.1, 1, 1.0, 1.0),
    "MarketPheromones": lambda: z.MarketPheromones(),
    "ConsensusView": lambda: z.ConsensusView("a", 0.5, 0.5, 1.0),
    "InternalMarket": lambda: z.InternalMarket("q", 0),
    "CausalEdge": lambda: z.CausalEdge("a", "b", 0.01, 0.2, 1, 0.5),
    "CausalGraph": lambda: z.CausalGraph([], []),
    "CriticalityReport": lambda: z.CriticalityReport(),
    "ExecutionSlice": lambda: z.ExecutionSlice(1.0, 0.0, 0.5, "v", 0.0, False),
    "ExecutionPlan": lambda: z.ExecutionPlan("m", "buy", 1.0, 0.5, []),
    "ImprintAction": lambda: z.ImprintAction(1.0, "buy"),
}


@pytest.mark.parametrize("cls", RECORD_FACTORIES)
def test_records_have_field_repr_and_value_equality(cls):
    a, b = RECORD_FACTORIES[cls](), RECORD_FACTORIES[cls]()
    assert repr(a).startswith(f"{cls}(") and "object at 0x" not in repr(a)
    assert a == a and a == copy.deepcopy(a)
    assert not hasattr(a, "__dict__")


# ---------------------------------------------------------------------------
# StrategyGenome

def test_genome_defaults():
    g = z.StrategyGenome()
    assert is_hex(g.genome_id, 12)
    assert (g.source, g.archetype, g.generation) == (z.SpawnSource.Template, None, 0)
    assert (g.holding_period, g.directional_bias, g.volatility_pref, g.asset_focus) == (0.0, 0.0, 0.5, "cross")
    assert g.hyperparams == {} and g.pipeline_config == {}
    assert g.lineage == [] and g.target_markets == [] and g.target_exchanges == []
    assert (g.fitness, g.sharpe, g.max_drawdown, g.num_trades, g.complexity) == (0.0, 0.0, 0.0, 0, 0)
    assert g.behavior_cell() == (0, 2, 1, 3)
    assert z.StrategyGenome.behavior_cell.__doc__.endswith("Discretize behavioral descriptor for MAP-Elites grid.")


def test_genome_arguments_by_position_and_keyword():
    args = (z.SpawnSource.Clone, z.StrategyArchetype.Macro, 7, {"a": 1}, 3600, -0.5, 0.9, "pm", ("m1", "m2"),
            {"k": "v"})
    names = ["source", "archetype", "generation", "hyperparams", "holding_period", "directional_bias",
             "volatility_pref", "asset_focus", "target_markets", "pipeline_config"]
    for g in (z.StrategyGenome(*args), z.StrategyGenome(**dict(zip(names, args)))):
        assert g.source == z.SpawnSource.Clone and g.archetype == z.StrategyArchetype.Macro
        assert g.generation == 7 and g.hyperparams == {"a": 1.0} and g.holding_period == 3600.0
        assert g.target_markets == ["m1", "m2"] and g.pipeline_config == {"k": "v"}


@pytest.mark.parametrize("field,value,index,expected", [
    ("holding_period", -5.0, 0, 0), ("holding_period", 483839.0, 0, 3), ("holding_period", 483840.0, 0, 4),
    ("holding_period", 1e12, 0, 4), ("holding_period", math.nan, 0, 4),
    ("directional_bias", -1.0, 1, 0), ("directional_bias", 0.0, 1, 2), ("directional_bias", 1.0, 1, 4),
    ("directional_bias", 7.0, 1, 4), ("directional_bias", 0.6, 1, 4), ("directional_bias", math.nan, 1, 4),
    ("volatility_pref", 0.5, 2, 1), ("volatility_pref", 0.7, 2, 2), ("volatility_pref", -1.0, 2, 0),
    ("volatility_pref", math.nan, 2, 2),
    ("asset_focus", "pm", 3, 0), ("asset_focus", "crypto", 3, 1), ("asset_focus", "equity", 3, 2),
    ("asset_focus", "PM", 3, 3), ("asset_focus", "cross", 3, 3), ("asset_focus", "", 3, 3),
    ("asset_focus", "equity2", 3, 3),
])
def test_behavior_cell_bins(field, value, index, expected):
    g = z.StrategyGenome()
    setattr(g, field, value)
    assert g.behavior_cell()[index] == expected


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"source": "clone"}, TypeError, "argument 'source': 'str' object cannot be converted to 'SpawnSource'"),
    ({"source": z.AgentLifecycle.Paper}, TypeError,
     "argument 'source': 'AgentLifecycle' object cannot be converted to 'SpawnSource'"),
    ({"archetype": 1}, TypeError, "argument 'archetype': 'int' object cannot be converted to 'StrategyArchetype'"),
    ({"generation": -1}, OverflowError, None),
    ({"generation": 2**32}, OverflowError, "out of range integral type conversion attempted"),
    ({"generation": 1.0}, TypeError, "argument 'generation'"),
    ({"hyperparams": {"a": "x"}}, TypeError, "argument 'hyperparams'"),
    ({"hyperparams": {1: 1.0}}, TypeError, "argument 'hyperparams': 'int' object cannot be converted to 'str'"),
    ({"hyperparams": [("a", 1.0)]}, TypeError, "argument 'hyperparams'"),
    ({"holding_period": "1"}, TypeError, "argument 'holding_period'"),
    ({"holding_period": None}, TypeError, "argument 'holding_period'"),
    ({"asset_focus": None}, TypeError, "argument 'asset_focus'"),
    ({"target_markets": "m1"}, TypeError, "argument 'target_markets'"),
    ({"target_markets": ["m1", 2]}, TypeError, "argument 'target_markets'"),
    ({"pipeline_config": {"k": 1}}, TypeError, "argument 'pipeline_config'"),
    ({"nope": 1}, TypeError, None),
])
def test_genome_conversion_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        z.StrategyGenome(**kwargs)
    if text:
        assert str(info.value).startswith(text)


def test_genome_setters_and_copies():
    g = z.StrategyGenome()
    lst = g.lineage
    lst.append("x")
    assert g.lineage == []
    g.lineage = ["p1"]
    g.hyperparams = {"lr": 0.1}
    g.archetype = z.StrategyArchetype.Copy
    g.sharpe = math.inf
    assert g.lineage == ["p1"] and g.hyperparams == {"lr": 0.1} and g.sharpe == math.inf
    g.archetype = None
    assert g.archetype is None
    with pytest.raises(TypeError, match=r"^argument 'num_trades': "):
        g.num_trades = "3"
    with pytest.raises(OverflowError):
        g.complexity = -1
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del g.sharpe
    assert g.sharpe == math.inf


# ---------------------------------------------------------------------------
# HiveAgent

def test_agent_defaults():
    before = time.time()
    a = z.HiveAgent()
    assert len(a.agent_id) == 11 and a.agent_id.startswith("hv-") and is_hex(a.agent_id[3:], 8)
    assert a.lifecycle == z.AgentLifecycle.Spawned
    assert before - 1 <= a.birth_time <= time.time() + 1
    assert (a.reputation, a.reputation_confidence) == (0.5, 0.0)
    assert (a.capital, a.sharpe, a.pnl, a.max_drawdown, a.alpha, a.fitness, a.num_trades) == (0, 0, 0, 0, 0, 0, 0)
    assert a.promotion_history == [] and a.markets == [] and a.hyperparams == {}
    g = a.genome
    assert is_hex(g.genome_id, 12) and g.behavior_cell() == (0, 2, 1, 3) and g.source == z.SpawnSource.Template
    # Each default genome is new.
    assert z.HiveAgent().genome.genome_id != z.HiveAgent().genome.genome_id


def test_agent_keeps_its_own_genome_copy():
    g = z.StrategyGenome(generation=3)
    a = z.HiveAgent(g, z.AgentLifecycle.Paper)
    g.generation = 9
    assert a.genome.generation == 3 and a.genome.genome_id == g.genome_id
    assert a.lifecycle == z.AgentLifecycle.Paper
    copy = a.genome
    copy.fitness = 2.5
    assert a.genome.fitness == 0.0
    a.genome = copy
    assert a.genome.fitness == 2.5
    a.promotion_history = [{"from": "paper", "to": "shadow"}]
    assert a.promotion_history == [{"from": "paper", "to": "shadow"}]


@pytest.mark.parametrize("args,kwargs,exc,text", [
    ((None,), {}, TypeError, "argument 'genome': 'NoneType' object cannot be converted to 'StrategyGenome'"),
    ((), {"lifecycle": 2}, TypeError, "argument 'lifecycle': 'int' object cannot be converted to 'AgentLifecycle'"),
    ((), {"lifecycle": None}, TypeError, "argument 'lifecycle'"),
    ((z.StrategyGenome(), z.AgentLifecycle.Live, 1), {}, TypeError, None),
])
def test_agent_conversion_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        z.HiveAgent(*args, **kwargs)
    if text:
        assert str(info.value).startswith(text)


AGENT_KEYS = ["agent_id", "genome_id", "lifecycle", "capital", "markets", "sharpe", "pnl", "max_drawdown",
              "fitness", "reputation", "num_trades", "age_days", "generation", "archetype", "source"]


def test_agent_to_dict():
    a = z.HiveAgent(z.StrategyGenome(z.SpawnSource.Evolution, z.StrategyArchetype.MeanReversion, 4))
    a.lifecycle = z.AgentLifecycle.Shadow
    a.markets = ["m1"]
    a.num_trades = 12
    d = a.to_dict()
    assert list(d) == AGENT_KEYS
    assert d["lifecycle"] == "shadow" and d["archetype"] == "mean_reversion" and d["source"] == "evolution"
    assert d["genome_id"] == a.genome.genome_id and d["generation"] == 4 and d["num_trades"] == 12
    assert d["markets"] == ["m1"] and type(d["capital"]) is float
    d2 = z.HiveAgent().to_dict()
    assert list(d2) == [k for k in AGENT_KEYS if k != "archetype"]


def test_agent_ages():
    a = z.HiveAgent()
    a.birth_time = time.time() - 86400.0
    assert a.age_days() == pytest.approx(a.age_seconds() / 86400.0, abs=1e-4)
    assert a.age_days() == pytest.approx(1.0, abs=1e-3)
    a.birth_time = time.time() + 1000.0
    assert a.age_seconds() < 0


# ---------------------------------------------------------------------------
# HiveConfig

CONFIG_DEFAULTS = [
    ("host", "0.0.0.0"), ("port", 8780), ("auth_token", None), ("max_agents", 50), ("total_capital", 100000.0),
    ("max_capital_per_agent_pct", 0.15), ("max_drawdown_pct", 0.2), ("population_size", 100),
    ("generations_per_cycle", 10), ("island_count", 5), ("migration_interval", 50), ("migration_fraction", 0.05),
    ("gp_max_depth", 8), ("gp_tournament_size", 5), ("gp_crossover_rate", 0.7), ("gp_mutation_rate", 0.2),
    ("pheromone_tick_interval", 1.0), ("initial_mode", z.AutonomyMode.Observe), ("graduation_cooldown_days", 7),
    ("imprint_enabled", True), ("imprint_min_actions", 100), ("imprint_train_interval_hours", 24.0),
    ("fitness_gamma", 1.5), ("diversity_tax_threshold", 0.7), ("age_cull_days", 30), ("min_sharpe_paper", 1.0),
    ("min_sharpe_shadow", 1.2), ("criticality_check_interval", 60.0), ("avalanche_reserve_pct", 0.15),
    ("avalanche_deploy_threshold", 0.3), ("pbt_interval_hours", 24.0), ("pbt_exploit_fraction", 0.2),
    ("pbt_explore_magnitude", 0.2), ("dream_enabled", True), ("dream_generations", 10000),
    ("consensus_prediction_market_enabled", True), ("impact_gate_margin", 0.5), ("internal_crossing_enabled", True),
    ("metamorphic_enabled", True), ("metamorphic_size_jitter", 0.15), ("metamorphic_aggression_alpha", 2.0),
    ("metamorphic_aggression_beta", 5.0), ("db_path", "hive.db"),
]


def test_config_defaults():
    assert len(CONFIG_DEFAULTS) == 43
    c = z.HiveConfig()
    for name, value in CONFIG_DEFAULTS:
        got = getattr(c, name)
        assert got == value and type(got) is type(value), name


def test_config_positional_and_keyword_agree():
    a = z.HiveConfig("127.0.0.1", 9000)
    b = z.HiveConfig(host="127.0.0.1", port=9000)
    for name, value in CONFIG_DEFAULTS:
        assert getattr(a, name) == getattr(b, name)
    assert (a.host, a.port, a.db_path) == ("127.0.0.1", 9000, "hive.db")
    assert type(z.HiveConfig(total_capital=100000).total_capital) is float


@pytest.mark.parametrize("name,value,exc,text", [
    ("port", 65536, OverflowError, "out of range integral type conversion attempted"),
    ("port", -1, OverflowError, None),
    ("max_agents", 2**64, OverflowError, "out of range integral type conversion attempted"),
    ("max_agents", 5.0, TypeError, None),
    ("graduation_cooldown_days", 2**32, OverflowError, "out of range integral type conversion attempted"),
    ("imprint_enabled", 1, TypeError, "argument 'imprint_enabled': 'int' object cannot be converted to 'bool'"),
    ("host", None, TypeError, "argument 'host': 'NoneType' object cannot be converted to 'str'"),
    ("initial_mode", "skynet", TypeError,
     "argument 'initial_mode': 'str' object cannot be converted to 'AutonomyMode'"),
    ("total_capital", "1", TypeError, "argument 'total_capital': must be real number, not str"),
])
def test_config_conversion_errors(name, value, exc, text):
    with pytest.raises(exc) as info:
        z.HiveConfig(**{name: value})
    if text:
        assert str(info.value) == text
    if exc is TypeError:
        assert str(info.value).startswith(f"argument '{name}': ")
    c = z.HiveConfig()
    before = getattr(c, name)
    with pytest.raises(exc) as info:
        setattr(c, name, value)
    if text:
        assert str(info.value) == text
    assert getattr(c, name) == before


def test_config_stores_unchecked_values_and_setters_touch_one_field():
    c = z.HiveConfig(max_capital_per_agent_pct=5.0, total_capital=-1.0, max_agents=0, gp_crossover_rate=math.nan)
    assert (c.max_capital_per_agent_pct, c.total_capital, c.max_agents) == (5.0, -1.0, 0)
    assert math.isnan(c.gp_crossover_rate)
    c.port = 65535
    c.auth_token = "t"
    c.imprint_enabled = np.bool_(False)
    c.initial_mode = z.AutonomyMode.Skynet
    assert (c.port, c.auth_token, c.imprint_enabled, c.initial_mode) == (65535, "t", False, z.AutonomyMode.Skynet)
    c.auth_token = None
    assert c.auth_token is None
    changed = {"port", "auth_token", "imprint_enabled", "initial_mode", "max_capital_per_agent_pct",
               "total_capital", "max_agents", "gp_crossover_rate"}
    for name, value in CONFIG_DEFAULTS:
        if name not in changed:
            assert getattr(c, name) == value
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del c.db_path
    assert c.db_path == "hive.db"
    with pytest.raises(TypeError):
        z.HiveConfig(*range(44))


# ---------------------------------------------------------------------------
# Decisions, incidents, swarm status

def test_decision_defaults_and_to_dict():
    d = z.HiveDecision()
    assert is_hex(d.decision_id, 16) and abs(d.timestamp - time.time()) < 1.0
    assert d.decision_type == z.DecisionType.SpawnAgent and d.autonomy_mode == z.AutonomyMode.Observe
    assert (d.action_taken, d.reasoning, d.regime, d.confidence) == ("", "", "", 0.0)
    assert d.user_approved is None and d.outcome is None and d.was_correct is None
    k = z.HiveDecision(z.DecisionType.KillAgent, confidence=0.9, reasoning="dd")
    out = k.to_dict()
    assert list(out) == ["decision_id", "timestamp", "decision_type", "action_taken", "reasoning", "confidence",
                         "autonomy_mode"]
    assert (out["decision_type"], out["autonomy_mode"], out["confidence"]) == ("kill_agent", "observe", 0.9)
    assert out["decision_id"] == k.decision_id and out["reasoning"] == "dd"


def test_decision_setters():
    d = z.HiveDecision()
    d.user_approved = True
    assert d.user_approved is True
    d.user_approved = None
    assert d.user_approved is None
    d.outcome = "ok"
    d.was_correct = np.bool_(True)
    assert d.outcome == "ok" and d.was_correct is True
    with pytest.raises(TypeError, match=r"^argument 'regime': 'NoneType' object cannot be converted to 'str'$"):
        d.regime = None
    with pytest.raises(TypeError, match=r"^argument 'user_approved': 'int' object cannot be converted to 'bool'$"):
        d.user_approved = 1
    with pytest.raises(TypeError, match=r"^argument 'decision_type': "):
        d.decision_type = z.AutonomyMode.Observe
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del d.outcome


def test_incident_defaults_and_setters():
    i = z.Incident()
    assert is_hex(i.incident_id, 12) and i.severity == z.Severity.Sev4Low
    assert (i.trigger, i.affected_agents, i.state, i.pnl_impact) == ("", [], "detected", 0.0)
    assert i.root_cause is None and i.resolved_at is None
    assert abs(i.created_at - time.time()) < 1.0
    j = z.Incident(z.Severity.Sev1Critical, "dd", ("hv-1", "hv-2"), -50)
    assert j.affected_agents == ["hv-1", "hv-2"] and j.pnl_impact == -50.0
    with pytest.raises(TypeError, match=r"^argument 'affected_agents'"):
        z.Incident(affected_agents="hv-1")
    with pytest.raises(TypeError, match=r"^argument 'severity': 'str' object cannot be converted to 'Severity'$"):
        z.Incident("high")
    j.resolved_at = 5
    assert j.resolved_at == 5.0 and type(j.resolved_at) is float
    j.state = "anything at all"
    j.root_cause = "fat finger"
    assert (j.state, j.root_cause) == ("anything at all", "fat finger")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del j.state


def test_swarm_status():
    s = z.SwarmStatus()
    for name in ("total_agents", "active_agents", "paper_agents", "shadow_agents", "live_agents"):
        assert getattr(s, name) == 0 and type(getattr(s, name)) is int
    for name in ("total_capital", "allocated_capital", "reserve_capital", "total_pnl", "aggregate_sharpe",
                 "aggregate_drawdown"):
        assert getattr(s, name) == 0.0 and type(getattr(s, name)) is float
    assert s.autonomy_mode == z.AutonomyMode.Observe
    with pytest.raises(AttributeError):
        s.total_agents = 1
    with pytest.raises(TypeError):
        z.SwarmStatus(1)


# ---------------------------------------------------------------------------
# Consensus and pheromone records

CHANNELS = ["bullish", "bearish", "volatility", "crowding", "opportunity", "toxicity", "liquidity", "regime_trend",
            "regime_mr"]


def test_market_pheromones():
    p = z.MarketPheromones()
    assert p.as_dict() == dict.fromkeys(CHANNELS, 0.0)
    q = z.MarketPheromones(crowding=0.4)
    assert q.get_channel(z.PheromoneChannel.Crowding) == 0.4 and q.bullish == 0.0
    r = z.MarketPheromones(*[float(i) for i in range(9)])
    for i, (name, member) in enumerate(zip(CHANNELS, TEXT_ENUMS["PheromoneChannel"])):
        assert r.get_channel(getattr(z.PheromoneChannel, member)) == float(i) == getattr(r, name)
    assert r.as_dict() == r.as_dict() == {n: float(i) for i, n in enumerate(CHANNELS)}
    r.toxicity = 7
    assert r.toxicity == 7.0
    with pytest.raises(TypeError, match=r"^argument 'regime_mr'"):
        z.MarketPheromones(regime_mr=None)
    for bad, tn in (("bullish", "str"), (0, "int")):
        with pytest.raises(TypeError, match=rf"^argument 'channel': '{tn}' object cannot be converted to "
                                            r"'PheromoneChannel'$"):
            r.get_channel(bad)


def test_channel_config_and_consensus_view():
    c = z.ChannelConfig(0.1, 2, 100, 1.5)
    assert c.diffusion_radius == 2 and type(c.diffusion_radius) is int
    assert c.saturation == 100.0 and type(c.saturation) is float
    assert z.ChannelConfig(0.1, -3, 1.0, 1.0).diffusion_radius == -3
    with pytest.raises(TypeError, match=r"^argument 'diffusion_radius'"):
        z.ChannelConfig(0.1, 2.5, 1.0, 1.0)
    with pytest.raises(OverflowError):
        z.ChannelConfig(0.1, 2**31, 1.0, 1.0)
    with pytest.raises(AttributeError):
        c.saturation = 1.0
    v = z.ConsensusView("hv-1", 1.5, math.nan, -2.0)
    assert (v.agent_id, v.probability, v.stake) == ("hv-1", 1.5, -2.0) and math.isnan(v.confidence)
    with pytest.raises(AttributeError):
        v.stake = 1.0
    with pytest.raises(TypeError, match=r"^argument 'agent_id'"):
        z.ConsensusView(1, 0.5, 0.5, 0.5)


def test_internal_market():
    m = z.InternalMarket("Will it rain?", 0)
    assert is_hex(m.market_id, 12) and m.deadline == 0.0 and type(m.deadline) is float
    assert (m.resolved, m.outcome, m.consensus_probability) == (False, None, 0.5)
    assert abs(m.created_at - time.time()) < 1.0
    m.outcome = True
    m.outcome = None
    assert m.outcome is None
    with pytest.raises(TypeError, match=r"^argument 'outcome': 'int' object cannot be converted to 'bool'$"):
        m.outcome = 1
    with pytest.raises(TypeError, match=r"^argument 'deadline'"):
        z.InternalMarket("q", "tomorrow")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.question


# ---------------------------------------------------------------------------
# Causal-graph and criticality records

INDICATORS = {
    "correlation_convergence": 0.0, "contagion_score": 0.0, "regime_shift_detected": 0.0, "hurst_exponent": 0.5,
    "vol_signature_noise": 0.0, "two_scale_vol_ratio": 1.0, "market_entropy": 1.0, "transfer_entropy_surge": 0.0,
    "vpin_aggregate": 0.0, "liquidity_score": 1.0, "spread_widening": 0.0, "amihud_ratio": 0.0,
    "bocpd_probability": 0.0, "cusum_trigger_count": 0.0, "vine_tail_risk": 0.0,
}


def test_neutral_criticality_report():
    r = z.CriticalityReport()
    d = r.to_dict()
    assert d == INDICATORS and all(type(v) is float for v in d.values())
    assert list(d) == list(INDICATORS)
    assert r.warning_count() == 0
    assert r.is_critical(0) is True and r.is_critical(1) is False
    assert r.regime_shift_detected is False and type(r.cusum_trigger_count) is int
    assert abs(r.timestamp - time.time()) < 1.0
    with pytest.raises(OverflowError):
        r.is_critical(-1)
    with pytest.raises(OverflowError):
        r.is_critical(2**32)
    with pytest.raises(TypeError, match=r"^argument 'threshold'"):
        r.is_critical(1.0)
    with pytest.raises(AttributeError):
        r.hurst_exponent = 0.9


def test_causal_graph_copies():
    e1 = z.CausalEdge("a", "b", 0.01, 0.3, 2, 0.8)
    e2 = z.CausalEdge("b", "c", 1.5, 0.1, -4, -1.0)
    g = z.CausalGraph([e1, e2], ("a", "b", "z"))
    edges = g.edges
    assert [(e.source, e.target, e.granger_pvalue, e.lag, e.weight) for e in edges] == [
        ("a", "b", 0.01, 2, 0.8), ("b", "c", 1.5, -4, -1.0)]
    assert edges[0] is not e1 and g.edges[0] is not edges[0]
    edges.append(e1)
    assert len(g.edges) == 2 and g.markets == ["a", "b", "z"]
    assert abs(g.built_at - time.time()) < 1.0
    empty = z.CausalGraph([], [])
    assert empty.edges == [] and empty.markets == []
    assert math.isnan(z.CausalEdge("a", "b", math.nan, 0, 0, 0).granger_pvalue)
    with pytest.raises(TypeError, match=r"^argument 'markets'"):
        z.CausalGraph([], "abc")
    with pytest.raises(TypeError, match=r"^argument 'edges': 'int' object cannot be converted to 'CausalEdge'$"):
        z.CausalGraph([e1, 3], [])
    with pytest.raises(TypeError, match=r"^argument 'lag'"):
        z.CausalEdge("a", "b", 0.1, 0.1, 1.0, 0.1)
    with pytest.raises(OverflowError):
        z.CausalEdge("a", "b", 0.1, 0.1, 2**31, 0.1)
    with pytest.raises(AttributeError):
        g.markets = []


# ---------------------------------------------------------------------------
# Execution plans, slices and imprints

def test_slices_and_plans():
    real = [z.ExecutionSlice(1.0, 0.5, 0.3, "poly", 0.001, False) for _ in range(3)]
    decoys = [z.ExecutionSlice(0.1, 0.0, 0.1, "poly", 0.0, True) for _ in range(2)]
    s = real[0]
    assert s.slice_id.startswith("sl-") and is_hex(s.slice_id[3:], 8)
    assert (s.size, s.delay_seconds, s.aggression, s.venue, s.price_offset, s.is_decoy) == (
        1.0, 0.5, 0.3, "poly", 0.001, False)
    assert len({x.slice_id for x in real + decoys}) == 5
    plan = z.ExecutionPlan("m1", "whatever", 3.2, 0.7, real + decoys)
    assert plan.plan_id.startswith("ep-") and is_hex(plan.plan_id[3:], 8)
    assert plan.n_slices == 3 and len(plan.slices) == 5
    assert [x.slice_id for x in plan.slices] == [x.slice_id for x in real + decoys]
    a, b = plan.slices, plan.slices
    assert a is not b and a[0] is not b[0] and a[0].size == b[0].size
    with pytest.raises(AttributeError):
        a[0].size = 2.0
    with pytest.raises(AttributeError):
        plan.side = "sell"
    empty = z.ExecutionPlan("m", "buy", 0, 0, [])
    assert empty.n_slices == 0 and empty.slices == []
    with pytest.raises(TypeError, match=r"^argument 'slices'"):
        z.ExecutionPlan("m", "buy", 1, 1, "abc")
    with pytest.raises(TypeError, match=r"^argument 'slices': 'str' object cannot be converted to 'ExecutionSlice'$"):
        z.ExecutionPlan("m", "buy", 1, 1, ["abc"])
    with pytest.raises(TypeError, match=r"^argument 'is_decoy': 'int' object cannot be converted to 'bool'$"):
        z.ExecutionSlice(1, 1, 1, "v", 0, 0)


def test_ids_unique_in_a_tight_loop():
    # Records made back to back must never share an identifier.
    ids = [z.HiveDecision().decision_id for _ in range(20000)]
    assert len(set(ids)) == len(ids)
    ids = [z.StrategyGenome().genome_id for _ in range(5000)]
    assert len(set(ids)) == len(ids)


def test_imprint_action():
    a = z.ImprintAction(12.5, "buy")
    assert (a.timestamp, a.action_type, a.action_params, a.feed_snapshots) == (12.5, "buy", {}, {})
    assert (a.pnl, a.regime, a.volatility, a.time_of_day, a.day_of_week) == (0.0, "", 0.0, 0.0, 0)
    b = z.ImprintAction(1, "sell", {"size": "3"}, {"vpin": 1}, -2, "trend", 0.3, 3600, 6)
    assert b.action_params == {"size": "3"} and b.feed_snapshots == {"vpin": 1.0} and b.day_of_week == 6
    b.action_params["x"] = "y"
    assert b.action_params == {"size": "3"}
    with pytest.raises(AttributeError):
        b.pnl = 1.0
    for dow in (256, -1):
        with pytest.raises(OverflowError):
            z.ImprintAction(1, "a", day_of_week=dow)
    with pytest.raises(TypeError, match=r"^argument 'action_params': 'int' object cannot be converted to 'str'$"):
        z.ImprintAction(1, "a", {"k": 1})
    with pytest.raises(TypeError, match=r"^argument 'feed_snapshots'"):
        z.ImprintAction(1, "a", feed_snapshots={"k": "x"})
    with pytest.raises(TypeError, match=r"^argument 'regime'"):
        z.ImprintAction(1, "a", regime=None)
    with pytest.raises(TypeError, match=r"^argument 'timestamp'"):
        z.ImprintAction("x", 1)  # converted in order: timestamp first
