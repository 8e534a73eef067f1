"""Records and enumerations in Python's ecosystem: copy, deepcopy and pickle
round trips over the whole catalogue (every class in `_zorvane.__all__`),
across processes too, and a clear TypeError for classes whose state is not
in their attributes."""
import concurrent.futures
import copy
import math
import pickle
import multiprocessing

import pytest

import _zorvane as z
import zorvane

Y, N, L = z.Side.Yes, z.Side.No, z.Side.Long
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell


def engine_with_history():
    """A paper engine with an open order, a fill, a position and a contingent order."""
    e = z.Engine(risk_config=z.RiskConfig(dedup_window_ms=0))
    e.submit_order(z.OrderRequest("m", Y, BUY, 5.0, 0.5))
    e.tick("m", 0.45)
    e.submit_order(z.OrderRequest("m", Y, BUY, 2.0, 0.3, token_id="tok"))
    e.add_stop_loss("m", Y, SELL, 5.0, 0.2)
    return e


ENGINE = engine_with_history()
PRICES = [100 + math.sin(i / 3) * 3 + i * 0.05 for i in range(120)]
RETURNS = z.prices_to_returns(PRICES)
RETURNS2 = [r * 0.8 + 0.001 * math.cos(i) for i, r in enumerate(RETURNS)]
CORR = [[1.0, 0.8, 0.1], [0.8, 1.0, 0.2], [0.1, 0.2, 1.0]]
NAMES = ["a", "b", "c"]
U = [(i * 0.37) % 1 * 0.98 + 0.01 for i in range(60)]
V = [(u * 0.7 + (i * 0.11) % 1 * 0.3) for i, u in enumerate(U)]
GENOME = z.StrategyGenome(hyperparams={"x": 1.5})
LEGS = [z.Leg("a", "yes", 2.0, 0.4), z.Leg("b", "no", 2.0, 0.5)]
EVENT = z.Event("e", "Event", [z.Outcome("A", "ma", yes_price=0.4), z.Outcome("B", "mb", yes_price=0.5)])


def pf_state():
    p = z.ParticleFilter(50, 0.5, 0.01, 0.05)
    return p.update(0.52)


def causal_graph():
    c = z.CausalEngine()
    for i in range(60):
        c.update_price("a", math.sin(i / 4))
        c.update_price("b", math.sin((i - 1) / 4))
    return c.build_causal_graph(min_observations=30)


def plan():
    return z.MetamorphicExecutor().create_plan("m", "buy", 10.0, n_slices=3)


def archive():
    a = z.MAPElitesArchive()
    a.add(z.StrategyGenome(hyperparams={"x": 1.0}, holding_period=3600.0))
    a.add(z.StrategyGenome(volatility_pref=0.9, directional_bias=-0.5))
    return a


def from_fields(name, **fields):
    """Records only the network makes (fetches) or no function returns."""
    return z._restore(name, fields)


# One real instance per class: the constructor, or a real call that returns it.
FACTORIES = {
    "Market": lambda: z.Market("m", name="M", expiry="2026-01-01", multiplier=2.0, asset_class="equity"),
    "Quote": lambda: z.Quote(0.4, 0.6, 5.0),
    "RiskConfig": lambda: z.RiskConfig(max_position_per_event=30.0),
    "OrderRequest": lambda: z.OrderRequest("m", Y, BUY, 5.0, 0.5, token_id="t", neg_risk=True),
    "Order": lambda: ENGINE.open_orders()[0],
    "Position": lambda: ENGINE.positions()[0],
    "Fill": lambda: ENGINE.recent_fills()[0],
    "EngineStatus": lambda: ENGINE.status(),
    "ContingentOrder": lambda: ENGINE.pending_contingent_orders()[0],
    "FeedSnapshot": lambda: z.FeedSnapshot(),
    "FeedMetrics": lambda: from_fields("FeedMetrics", update_count=3, error_count=1, last_update_time=2.5,
                                       last_error="timeout", is_connected=True, reconnect_count=1),
    "OrderbookSnapshot": lambda: from_fields("OrderbookSnapshot", timestamp=1.0, source="s",
                                             bids=[(0.4, 10.0), (0.39, 2.0)], asks=[(0.6, 5.0)]),
    "Outcome": lambda: EVENT.outcomes[0],
    "MAPElitesArchive": archive,
    "Event": lambda: EVENT,
    "SimPosition": lambda: z.SimPosition("m", "yes", 5.0, 0.4, 0.5),
    "SimulationResult": lambda: z.monte_carlo([z.SimPosition("m", "yes", 5.0, 0.4, 0.5)], scenarios=100, seed=1),
    "CalibrationResult": lambda: z.calibration_curve([0.1, 0.4, 0.6, 0.9], [0.0, 0.0, 1.0, 1.0], n_bins=2),
    "EdgeDecayResult": lambda: z.edge_decay([0.4, 0.5], [1.0, 0.0], [0.0, 10.0], [3600.0, 7200.0], n_buckets=2),
    "HistoricalTrade": lambda: from_fields("HistoricalTrade", timestamp=1.0, price=0.5, size=2.0, side="BUY",
                                           market_id="m", trade_id="t-1"),
    "OHLCBar": lambda: from_fields("OHLCBar", timestamp=1.0, open=0.4, high=0.6, low=0.3, close=0.5, volume=9.0),
    "CollectorConfig": lambda: z.CollectorConfig(["m1", "m2"], max_book_levels=3),
    "PredictionGreeks": lambda: z.prediction_greeks(0.4, 10.0, True),
    "Bar": lambda: z.tick_bars([float(i) for i in range(10)], PRICES[:10], [1.0] * 10, 3)[0],
    "BarrierLabel": lambda: z.triple_barrier_labels(PRICES, [float(i) for i in range(len(PRICES))], [5, 20],
                                                    [1.0, 1.0], 0.0, 10, 5)[0],
    "HRPResult": lambda: z.hrp_weights(CORR),
    "DenoisedCov": lambda: z.denoise_covariance(CORR, 50),
    "RewardConfig": lambda: from_fields("RewardConfig", max_spread=3.0, min_size=20.0, rates="[]"),
    "PFState": pf_state,
    "BocpdResult": lambda: z.BocpdDetector().update(0.3),
    "GrangerResult": lambda: z.granger_causality(RETURNS, RETURNS2, 2),
    "LeadLagNetwork": lambda: z.lead_lag_network([RETURNS[:60], RETURNS2[:60]], ["a", "b"], 3),
    "MarketGraph": lambda: z.build_correlation_graph(CORR, NAMES, 0.15),
    "GraphNode": lambda: z.build_correlation_graph(CORR, NAMES, 0.15).nodes[0],
    "GraphEdge": lambda: z.minimum_spanning_tree(CORR, NAMES)[0],
    "Community": lambda: z.detect_communities(CORR, NAMES)[0],
    "GPTrajectory": lambda: z.gp_optimal_trajectory(0.0, 10.0, 0.1, 0.01, 0.001, 0.5, 5, 1.0),
    "ACTrajectory": lambda: z.ac_optimal_schedule(100.0, 5, 0.2, 0.001, 0.01, 0.5),
    "FillProbResult": lambda: z.QueueModel(100.0, 40.0).fill_prob_result(10.0),
    "CopulaFit": lambda: z.fit_copula(U, V, z.CopulaFamily.Gaussian),
    "PairCopula": lambda: z.fit_vine([U, V, [(a + b) / 2 for a, b in zip(U, V)]], z.VineType.CVine).pair_copulas[0],
    "VineCopulaResult": lambda: z.fit_vine([U, V, [(a + b) / 2 for a, b in zip(U, V)]], z.VineType.CVine),
    "CrossImpactMatrix": lambda: z.estimate_cross_impact([RETURNS[:50], RETURNS2[:50]],
                                                         [[1.0 + (i % 3) for i in range(50)]] * 2, ["a", "b"]),
    "EntropyPoolResult": lambda: z.entropy_pool([0.25] * 4, [[1.0], [2.0], [3.0], [4.0]],
                                                [z.ViewConstraint([1.0], 2.0)]),
    "ViewConstraint": lambda: z.ViewConstraint([1.0, 2.0], 1.5, is_equality=False),
    "RobustPortfolioResult": lambda: z.robust_optimize([0.05, 0.03], [[0.04, 0.01], [0.01, 0.02]], [0.01, 0.01],
                                                       1.0),
    "StopPolicy": lambda: z.longstaff_schwartz(z.generate_gbm_paths(1.0, 0.0, 0.2, 1.0, 5, 50, 1), 1.0),
    "AcdState": lambda: z.AcdModel().update(1.0),
    "ElasticNetResult": lambda: z.elastic_net_fit([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]], [1.0, 2.0, 3.0]),
    "InvarianceResult": lambda: z.invariance_analysis(1e6, 0.02, 100, 1e4),
    "SignaturePlot": lambda: z.volatility_signature(PRICES, n_points=5),
    "HestonParams": lambda: z.HestonParams(),
    "MertonParams": lambda: z.MertonParams(),
    "VGParams": lambda: z.VGParams(),
    "BinaryPrice": lambda: z.binary_price_merton(1.0, 0.5, 0.2, z.MertonParams()),
    "HJBConfig": lambda: z.HJBConfig(),
    "HJBSolution": lambda: z.solve_hjb(z.HJBConfig()),
    "HJBQuote": lambda: z.hjb_quote(z.solve_hjb(z.HJBConfig()), 0, 0.5),
    "HedgeSensitivities": lambda: z.compute_hedge_sensitivities(PRICES, [p * 1.1 for p in PRICES], window=20),
    "MultiHedgeResult": lambda: z.multi_ticker_hedge(RETURNS, [RETURNS2], ["h"]),
    "ScenarioOutcome": lambda: z.hedge_scenario(100.0, 1.0, -80.0, 1.0, 0.1),
    "IndexWeight": lambda: z.IndexWeight("m", 0.5),
    "IndexLevel": lambda: z.compute_index_level([0.4, 0.6], [0.5, 0.5]),
    "IndexRebalanceAction": lambda: z.rebalance_weights(["a"], [0.2], [0.5])[0],
    "IndexArbSignal": lambda: z.index_arb_signal(60.0, [0.4, 0.6], [0.5, 0.5]),
    "CorrelationEntry": lambda: z.live_correlation_matrix(["a", "b"], [RETURNS[:30], RETURNS2[:30]])[0],
    "RegimeShiftResult": lambda: z.detect_regime_shift([0.1, 0.2, 0.15, 0.12], [0.8, 0.9]),
    "DecorrelationResult": lambda: z.find_decorrelated(["a", "b"], [RETURNS[:30], RETURNS2[:30]])[0],
    "FactorExposure": lambda: z.compute_factor_exposures(RETURNS[:40], ["f"], [RETURNS2[:40]])[0],
    "AlphaDecomposition": lambda: z.beta_decompose(RETURNS[:40], RETURNS2[:40]),
    "NeutralityTarget": lambda: z.NeutralityTarget("f", 0.1),
    "NeutralityAdjustment": lambda: z.neutrality_adjustment([0.5], ["f"], [0.0], [0.05])[0],
    "TriggerRule": lambda: z.create_trigger("r", z.TriggerCondition.Above, 0.5, z.TriggerActionType.Alert),
    "TriggerResult": lambda: z.evaluate_trigger(
        z.create_trigger("r", z.TriggerCondition.Above, 0.5, z.TriggerActionType.Alert), 0.7, now=100.0),
    "SyntheticOption": lambda: z.build_options_chain(["a", "b"], [0.3, 0.6], [30.0, 30.0])[0],
    "VolSurfacePoint": lambda: z.vol_surface([0.4, 0.5], [30.0, 30.0], [0.3, 0.5])[0],
    "TermStructurePoint": lambda: z.term_structure([10.0, 30.0], [0.4, 0.5])[0],
    "AggregatedLevel": lambda: z.AggregatedLevel(0.5, 10.0, "v"),
    "AggregatedBook": lambda: z.aggregate_books([("v1", 0.4, 10.0)], [("v1", 0.6, 10.0)]),
    "SmartRouteDecision": lambda: z.smart_route(z.aggregate_books([("v1", 0.4, 10.0)], [("v1", 0.6, 10.0)]),
                                                "buy", 5.0),
    "VenueMapping": lambda: z.VenueMapping("c", [("v1", "m1")]),
    "Leg": lambda: LEGS[0],
    "LegResult": lambda: z.build_mock_result(LEGS, z.FillPolicy.AllOrNone, True).legs[0],
    "MultiLegResult": lambda: z.build_mock_result(LEGS, z.FillPolicy.AllOrNone, True),
    "Individual": lambda: z.Individual([0.1, 0.2], 1.5),
    "ParamBound": lambda: z.ParamBound("p", 0.0, 1.0),
    "EvolutionConfig": lambda: z.EvolutionConfig(),
    "GenerationStats": lambda: z.compute_generation_stats(3, [1.0, 2.0, 4.0]),
    "ConvergenceState": lambda: z.check_convergence(1.0, 0.5, 0.9, 2),
    "AdaptiveMutationState": lambda: z.adapt_mutation_sigma(0.1, 3, 10),
    "IslandConfig": lambda: z.IslandConfig(),
    "NsgaIndividual": lambda: z.NsgaIndividual(0, [1.0, 2.0]),
    "NsgaResult": lambda: z.nsga2_select([[1.0, 2.0], [2.0, 1.0], [3.0, 3.0]], 2),
    "AdversaryConfig": lambda: z.AdversaryConfig(z.AdversaryType.Whale, "m"),
    "AdversaryAction": lambda: z.whale_action("m", 0.5, 10.0),
    "SimulationMetrics": lambda: z.SimulationMetrics(),
    "AdversarialResult": lambda: z.compute_simulation_metrics([1.0, 2.0, -1.0], [0.5, 1.0, -2.0]),
    "BootstrapResult": lambda: z.bootstrap_mean(RETURNS[:40], n_resamples=200),
    "BootstrapHypothesisResult": lambda: z.bootstrap_hypothesis_test(RETURNS[:30], RETURNS2[:30],
                                                                     n_resamples=200),
    "JackknifeResult": lambda: z.jackknife_bias(RETURNS[:30]),
    "LogitGreeks": lambda: z.logit_greeks(0.4, 10.0, True),
    "LogitPnlAttribution": lambda: z.logit_pnl_decompose(0.4, 0.5, 10.0, True, 0.2, 0.25),
    "RiskNeutralDensity": lambda: z.risk_neutral_density([0.8, 0.9, 1.0, 1.1, 1.2], [0.22, 0.14, 0.08, 0.04, 0.02]),
    "CrossAssetEdge": lambda: z.cross_asset_edge(0.6, 0.5),
    "ChannelConfig": lambda: z.ChannelConfig(0.1, 2, 5.0, 1.0),
    "MarketPheromones": lambda: z.MarketPheromones(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9),
    "HiveConfig": lambda: z.HiveConfig(),
    "StrategyGenome": lambda: GENOME,
    "HiveAgent": lambda: z.HiveAgent(genome=GENOME),
    "CriticalityReport": lambda: z.CriticalityReport(),
    "HiveDecision": lambda: z.HiveDecision(),
    "ConsensusView": lambda: z.ConsensusView("a", 0.6, 0.8, 10.0),
    "ImprintAction": lambda: z.ImprintAction(1.0, "buy", pnl=2.0),
    "Incident": lambda: z.Incident(pnl_impact=-5.0),
    "SwarmStatus": lambda: z.SwarmStatus(),
    "ExecutionSlice": lambda: z.ExecutionSlice(1.0, 0.5, 0.3, "v", 0.01, False),
    "ExecutionPlan": plan,
    "CausalEdge": lambda: z.CausalEdge("a", "b", 0.01, 0.2, 1, 0.5),
    "CausalGraph": causal_graph,
}

# Records no function returns without a network reply or a running feed: made
# from their typed fields, every field given a value of its type.
SYNTHESIZED = ["ParityResult", "ArbitrageOpportunity", "EventArbitrageOpportunity", "ParityArbitrageOpportunity",
               "LatencyArbOpportunity", "RewardMarket", "ContagionAlert", "EvolutionResult", "InternalMarket",
               "LeadLagResult", "CollectorStatus"]

# Classes whose state is not in their attributes, each with an instance.
REFUSED = {
    "Engine": lambda: z.Engine(),
    "Collector": lambda: z.Collector(z.CollectorConfig(["m"], db_path=":memory:")),
    "KalmanFilter": lambda: z.KalmanFilter(2, 1),
    "UnscentedKF": lambda: z.UnscentedKF(2, 1),
    "ParticleFilter": lambda: z.ParticleFilter(10, 0.5, 0.01, 0.05),
    "QueueModel": lambda: z.QueueModel(100.0, 40.0),
    "CrossImpactEstimator": lambda: z.CrossImpactEstimator(2, 10),
    "MarkovRegimeModel": lambda: z.MarkovRegimeModel(),
    "VpinDetector": lambda: z.VpinDetector(),
    "CusumDetector": lambda: z.CusumDetector(),
    "OfiTracker": lambda: z.OfiTracker(),
    "HawkesProcess": lambda: z.HawkesProcess(),
    "BocpdDetector": lambda: z.BocpdDetector(),
    "AcdModel": lambda: z.AcdModel(),
    "HedgeCostTracker": lambda: z.HedgeCostTracker(),
    "BeliefVolSurface": lambda: z.BeliefVolSurface(),
    "PheromoneField": lambda: z.PheromoneField(),
    "ReputationSystem": lambda: z.ReputationSystem(),
    "ConsensusEngine": lambda: z.ConsensusEngine(),
    "CriticalityMonitor": lambda: z.CriticalityMonitor(),
    "SelfImpactModel": lambda: z.SelfImpactModel(),
    "ImprintSystem": lambda: z.ImprintSystem(),
    "CausalEngine": lambda: z.CausalEngine(),
    "MetamorphicExecutor": lambda: z.MetamorphicExecutor(),
    "AutonomyController": lambda: z.AutonomyController(z.AutonomyMode.Observe),
    "KillChain": lambda: z.KillChain(),
    "AgentFactory": lambda: z.AgentFactory(),
    "SwarmCoordinator": lambda: z.SwarmCoordinator(),
}

ENUMS = [n for n in z.__all__ if isinstance(getattr(z, n), type)
         and any(type(v) is getattr(z, n) for v in vars(getattr(z, n)).values())]
CLASSES = [n for n in z.__all__ if isinstance(getattr(z, n), type) and n not in ENUMS]
ATTR_TYPES = {(o, n): t[-1] for k, o, n, _, _, t in z._signatures() if k == "attribute"}


def value_of(t):
    """A value of a stub type text, for synthesized records."""
    if t.endswith(" | None"):
        return value_of(t[: -len(" | None")])
    simple = {"float": 1.25, "int": 3, "str": "s", "bool": True}
    if t in simple:
        return simple[t]
    if t.startswith(("list[", "dict[")):
        return [] if t.startswith("list[") else {}
    if t.startswith("tuple["):
        return tuple(value_of(x.strip()) for x in t[6:-1].split(","))
    if t in ENUMS:
        return next(iter(zorvane.enum_members(getattr(z, t)).values()))
    return make(t)


def make(name):
    if name in FACTORIES:
        return FACTORIES[name]()
    if name in REFUSED:
        return REFUSED[name]()
    assert name in SYNTHESIZED, f"{name}: no way to make one in this test"
    fields = {n: value_of(t) for (o, n), t in ATTR_TYPES.items() if o == name}
    return z._restore(name, fields)


def state(obj):
    """What must survive a round trip: every attribute's value (records as dicts)."""
    if type(obj).__name__ == "MAPElitesArchive":
        return obj.snapshot()
    return {n: zorvane.records._plain(getattr(obj, n)) for n, v in vars(type(obj)).items()
            if type(v).__name__ == "getset_descriptor"} | zorvane.to_dict(obj)


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def test_every_class_is_classified():
    modes = z._pickle_modes()
    assert set(modes) == set(CLASSES)
    refused = {n for n, m in modes.items() if m.startswith("refused")}
    assert refused == set(REFUSED)
    assert {n for n, m in modes.items() if m == "state"} == {"MAPElitesArchive"}
    assert set(FACTORIES) | set(SYNTHESIZED) == set(CLASSES) - set(REFUSED)


ROUND_TRIPS = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    **{f"pickle{p}": (lambda o, p=p: pickle.loads(pickle.dumps(o, protocol=p)))
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
}


@pytest.mark.parametrize("name", sorted(set(FACTORIES) | set(SYNTHESIZED)))
def test_record_round_trips_field_by_field(name):
    obj = make(name)
    assert type(obj) is getattr(z, name)
    want = state(obj)
    for how, trip in ROUND_TRIPS.items():
        got = trip(obj)
        assert type(got) is type(obj) and (got is not obj or how in ("copy", "deepcopy")), how
        assert same(state(got), want), f"{name} after {how}"
    # The copy is independent of the original.
    if name == "MarketPheromones":
        c = copy.copy(obj)
        c.bullish = 0.99
        assert obj.bullish == 0.1


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_class_with_own_state_refuses_clearly(name):
    obj = make(name)
    for what, call in [("pickled", pickle.dumps), ("copied", copy.copy), ("copied", copy.deepcopy)]:
        with pytest.raises(TypeError, match=f"^{name} cannot be {what}: .+"):
            call(obj)
    with pytest.raises(TypeError, match=f"^{name} is not a record"):
        zorvane.to_dict(obj)


@pytest.mark.parametrize("name", ENUMS)
def test_enum_members_pickle_by_value_and_copy_as_themselves(name):
    cls = getattr(z, name)
    for member_name, member in zorvane.enum_members(cls).items():
        for how, trip in ROUND_TRIPS.items():
            assert trip(member) is member, f"{name}.{member_name} after {how}"
        assert zorvane.enum_by_name(cls, member_name) is member


def test_engine_refusal_names_the_way_forward():
    with pytest.raises(TypeError, match="Engine cannot be pickled: .*recover_state"):
        pickle.dumps(z.Engine())
    with pytest.raises(TypeError, match="Engine cannot be pickled"):
        pickle.dumps(zorvane.Engine())  # the context-manager subclass too


def echo(obj):
    return obj


def test_round_trip_across_processes():
    objs = [make(n) for n in ["Order", "Fill", "Position", "RiskConfig", "Event", "OrderbookSnapshot", "HiveAgent",
                             "MAPElitesArchive", "HJBSolution", "CausalGraph"]]
    objs += [z.Side.Yes, z.OrderStatus.Filled, z.AutonomyMode.Observe]
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as ex:
        back = list(ex.map(copy.copy, objs, timeout=120))
    for a, b in zip(objs, back):
        if type(a).__name__ in ENUMS:
            assert b is a
        else:
            assert type(b) is type(a) and same(state(b), state(a))


def test_pickle_without_the_package():
    code = ("import pickle, _zorvane as z, sys\n"
            "o = z.OrderRequest('m', z.Side.Yes, z.OrderSide.Buy, 2.0, 0.5)\n"
            "b = pickle.loads(pickle.dumps([o, z.Side.No]))\n"
            "print(b[0].size, b[1] is z.Side.No, 'zorvane' in sys.modules)\n")
    from conftest import run_python
    out = run_python(code)
    assert out.stdout.split() == ["2.0", "True", "False"], out.stderr


@pytest.mark.parametrize("name,state_,exc,text", [
    ("NoSuchClass", {}, ValueError, "_zorvane has no class named 'NoSuchClass'"),
    ("Side", 99, ValueError, "Side has no member with the value 99"),
    ("Quote", {"bid": 0.4, "ask": 0.6}, TypeError, "Quote state lacks the field 'size'"),
    ("Quote", {"bid": 0.4, "ask": 0.6, "size": 1.0, "x": 1}, TypeError, "Quote has no field 'x'"),
    ("Quote", [0.4, 0.6, 1.0], TypeError, "Quote state must be a dict of its fields"),
    ("Quote", {"bid": "0.4", "ask": 0.6, "size": 1.0}, TypeError, "argument 'bid'"),
    # through the constructor: its checks apply
    ("RiskConfig", {**zorvane.to_dict(z.RiskConfig()), "max_order_size": -1.0}, ValueError,
     "max_order_size must be positive and finite"),
    ("Engine", {}, TypeError, "Engine cannot be unpickled"),
])
def test_restore_refuses_bad_state(name, state_, exc, text):
    with pytest.raises(exc, match=text):
        z._restore(name, state_)


def test_to_dict_turns_nested_records_into_dicts():
    d = zorvane.to_dict(EVENT)
    assert d["outcomes"][0] == {"name": "A", "market_id": "ma", "yes_token_id": None, "no_token_id": None,
                                "yes_price": 0.4}
    assert list(d) == [n for n in z._fields(EVENT)]
    book = zorvane.to_dict(make("OrderbookSnapshot"))
    assert book["bids"] == [(0.4, 10.0), (0.39, 2.0)]


def test_enum_lookup_by_name():
    assert zorvane.enum_by_name(z.Side, "Yes") is z.Side.Yes
    assert list(zorvane.enum_members(z.OrderSide)) == ["Buy", "Sell"]
    with pytest.raises(KeyError, match="Side has no member named 'Maybe'"):
        zorvane.enum_by_name(z.Side, "Maybe")
    with pytest.raises(TypeError, match="Quote is not an enumeration"):
        zorvane.enum_members(z.Quote)


# ---------------------------------------------------------------------------
# Records as values: equality field by field, a hash where they cannot change

RECORDS = sorted(n for n, m in z._pickle_modes().items() if m == "record")
# Records with attributes that can be assigned, or methods that change them.
MUTABLE_RECORDS = {"AggregatedBook", "CollectorConfig", "Event", "HiveAgent", "HiveConfig", "HiveDecision",
                   "Incident", "InternalMarket", "Market", "MarketPheromones", "Outcome", "StrategyGenome"}
# Records whose binding gives no repr of its own: theirs lists every field.
FIELD_REPRS = ["RiskConfig", "ChannelConfig", "MarketPheromones", "HiveConfig", "StrategyGenome", "HiveAgent",
               "CriticalityReport", "HiveDecision", "ConsensusView", "InternalMarket", "ImprintAction", "Incident",
               "SwarmStatus", "ExecutionSlice", "ExecutionPlan", "CausalEdge", "CausalGraph"]


def variants(value):
    """Other values of the same type as a field's value."""
    if isinstance(value, bool):
        return [not value]
    if isinstance(value, float):
        return [0.5] if math.isnan(value) else [value + 1.0, value / 2 if value else 0.25, value - 0.001]
    if isinstance(value, int):
        return [value + 1, value - 1 if value > 0 else 2]
    if isinstance(value, str):
        return [value + "x"]
    if type(value).__name__ in ENUMS:
        return [m for m in zorvane.enum_members(type(value)).values() if m != value][:1]
    return []


@pytest.mark.parametrize("name", RECORDS)
def test_record_is_a_value(name):
    obj = make(name)
    fields = z._fields(obj)
    back = pickle.loads(pickle.dumps(obj))
    assert back == obj and not (back != obj) and obj == obj
    assert copy.copy(obj) == obj and copy.deepcopy(obj) == obj
    assert obj != object() and obj != None  # noqa: E711
    # Every field that can take another value takes part in equality.
    varied = 0
    for field, value in fields.items():
        for other in variants(value):
            try:
                changed = z._restore(name, {**fields, field: other})
            except (ValueError, TypeError, OverflowError):
                continue  # the constructor refuses that value
            assert changed != obj and not (changed == obj), f"{name}.{field}: {value!r} -> {other!r}"
            varied += 1
            break
    assert varied or not any(variants(v) for v in fields.values()), name
    text = repr(obj)
    assert text.startswith(f"{name}(") and text.endswith(")") and "object at 0x" not in text
    if name in MUTABLE_RECORDS:
        assert type(obj).__hash__ is None
        with pytest.raises(TypeError, match="unhashable"):
            hash(obj)
    else:
        assert hash(back) == hash(obj) == hash(copy.deepcopy(obj))
        assert {obj, back} == {obj}


def test_mutable_records_are_exactly_those_that_can_change():
    writable = {o for k, o, _, _, w, _ in z._signatures() if k == "attribute" and w}
    assert writable <= MUTABLE_RECORDS | set(REFUSED) | {"MAPElitesArchive"}
    assert {n for n in RECORDS if getattr(z, n).__hash__ is None} == MUTABLE_RECORDS


@pytest.mark.parametrize("name", FIELD_REPRS)
def test_record_repr_lists_every_field(name):
    obj = make(name)
    fields = z._fields(obj)
    shown = {k: "'***'" if k == "auth_token" and v is not None else repr(v) for k, v in fields.items()}
    assert repr(obj) == f"{name}(" + ", ".join(f"{k}={v}" for k, v in shown.items()) + ")"


def test_record_repr_hides_a_credential():
    cfg = z.HiveConfig(auth_token="s3cr3t-token")
    assert "s3cr3t" not in repr(cfg) and "auth_token='***'" in repr(cfg)
    assert "auth_token=None" in repr(z.HiveConfig())


def bar(close):
    return from_fields("OHLCBar", timestamp=1.0, open=0.4, high=0.6, low=0.3, close=close, volume=9.0)


@pytest.mark.parametrize("a,b,equal", [
    # NaN fields: a copy equals its original, and NaN equals NaN field by field
    (lambda: bar(float("nan")), lambda: bar(float("nan")), True),
    (lambda: bar(float("nan")), lambda: bar(0.5), False),
    (lambda: z.Quote(-0.0, 0.6, 1.0), lambda: z.Quote(0.0, 0.6, 1.0), True),
    (lambda: z.Quote(0.4, 0.6, 1.0), lambda: z.Quote(0.4, 0.6, 1.0 + 1e-15), False),
    # nested lists of floats and of records
    (lambda: z.Individual([0.1, float("nan")], 1.5), lambda: z.Individual([0.1, float("nan")], 1.5), True),
    (lambda: z.Individual([0.1, 0.2], 1.5), lambda: z.Individual([0.1], 1.5), False),
    (lambda: z.VenueMapping("c", [("v1", "m1")]), lambda: z.VenueMapping("c", [("v1", "m2")]), False),
    (lambda: EVENT, lambda: z.Event("e", "Event", [z.Outcome("A", "ma", yes_price=0.4),
                                                    z.Outcome("B", "mb", yes_price=0.5)]), True),
    (lambda: EVENT, lambda: z.Event("e", "Event", [z.Outcome("A", "ma", yes_price=0.4),
                                                    z.Outcome("B", "mb", yes_price=0.6)]), False),
    # dict fields compare by content, not insertion order
    (lambda: z._restore("StrategyGenome", {**z._fields(GENOME), "hyperparams": {"x": 1.0, "y": 2.0}}),
     lambda: z._restore("StrategyGenome", {**z._fields(GENOME), "hyperparams": {"y": 2.0, "x": 1.0}}), True),
    # another class with the same fields is not equal
    (lambda: z.MertonParams(), lambda: z.MertonParams(jump_vol=0.3), False),
    (lambda: z.HestonParams(), lambda: z.MertonParams(), False),
])
def test_record_equality_cases(a, b, equal):
    x, y = a(), b()
    assert (x == y) is equal and (x != y) is not equal
    if equal and type(x).__hash__ is not None:
        assert hash(x) == hash(y)


def test_python_subclass_of_a_record_is_another_class():
    class Q(z.Quote):
        pass

    q = Q(0.4, 0.6, 1.0)
    assert q == Q(0.4, 0.6, 1.0) and q != z.Quote(0.4, 0.6, 1.0)


def found_at_its_module(cls):
    import importlib
    return getattr(importlib.import_module(cls.__module__), cls.__qualname__, None) is cls


@pytest.mark.parametrize("module", [z, zorvane])
def test_every_class_is_found_where_its_module_says(module):
    classes = [v for n in dir(module) if isinstance(v := getattr(module, n), type)]
    assert len(classes) > 20
    for cls in classes:
        if cls.__module__ == "builtins" and module is zorvane and cls.__name__ in dir(__builtins__):
            continue  # the interpreter's own (none expected, but not ours to judge)
        assert cls.__module__ != "builtins", cls
        assert found_at_its_module(cls), f"{cls!r}: {cls.__module__}.{cls.__qualname__}"
    for name in z.__all__:
        if isinstance(getattr(z, name), type):
            assert getattr(z, name).__module__ == "_zorvane", name
    assert repr(z.Position) == "<class '_zorvane.Position'>"
    assert repr(z.Side) == "<class '_zorvane.Side'>"


def test_records_pickle_by_reference_to_their_class_too():
    # pickle finds the classes themselves (by module and name).
    assert pickle.loads(pickle.dumps(z.Fill)) is z.Fill
    assert pickle.loads(pickle.dumps(z.Side)) is z.Side
