"""Arrays in and out.

Every numeric sequence or matrix parameter of the module's functions takes
buffers (numpy arrays of any real dtype, order and stride, memoryviews,
array.array) and __array__ objects (pandas), giving exactly what the same
numbers give as a list. The parameters are found from the table of arguments
below (one row per function, matched to the functions' text signatures);
`zorvane` returns numpy arrays for every function whose result holds numbers.
"""

import array
import inspect
import math

import numpy as np
import pandas as pd
import pytest

import _zorvane as z
import zorvane

N = 48
_rng = np.random.default_rng(7)
P = (100 * np.exp(np.cumsum(_rng.normal(0, 0.01, N)))).tolist()
P2 = (np.array(P) * 1.1 + _rng.normal(0, 0.3, N)).tolist()
H = [p * 1.01 for p in P]
L = [p * 0.99 for p in P]
O = [P[0]] + P[:-1]
R = _rng.normal(0, 0.01, N).tolist()
R2 = (np.array(R) * 0.6 + _rng.normal(0, 0.008, N)).tolist()
R3 = _rng.normal(0, 0.01, N).tolist()
PR = _rng.uniform(0.05, 0.95, N).tolist()
PR2 = _rng.uniform(0.05, 0.95, N).tolist()
OUT = [float(x) for x in _rng.integers(0, 2, N)]
TS = [1.7e9 + 60.0 * i for i in range(N)]
VOL = _rng.uniform(1, 50, N).tolist()
U = ((np.argsort(np.argsort(R)) + 0.5) / N).tolist()
V = ((np.argsort(np.argsort(R2)) + 0.5) / N).tolist()
MAT = np.column_stack([R, R2, R3, _rng.normal(0, 0.01, N)]).tolist()  # N x 4
COLS = np.array(MAT).T.tolist()  # 4 x N
COV = np.cov(np.array(MAT).T).tolist()
CORR = np.corrcoef(np.array(MAT).T).tolist()
ADJ = np.abs(np.array(CORR)).tolist()
NAMES = ["a", "b", "c", "d"]
W4 = [0.1, 0.2, 0.3, 0.4]
MU4 = [0.01, 0.02, 0.015, 0.005]
SIG4 = [0.01, 0.02, 0.01, 0.02]
FIT = _rng.normal(0, 1, 12).tolist()
OBJ = _rng.uniform(0, 1, (12, 2)).tolist()
PATHS = (100 * np.exp(np.cumsum(_rng.normal(0, 0.02, (12, 6)), axis=1))).tolist()
PAIRS_BID = [(0.45, 10.0), (0.44, 20.0), (0.43, 5.0)]
PAIRS_ASK = [(0.47, 8.0), (0.48, 12.0), (0.5, 30.0)]
KS = [80.0 + 2 * i for i in range(21)]
CALLS = [max(100.0 - k, 0.0) + 3 * math.exp(-((k - 100) / 10) ** 2) for k in KS]

# One row per function with numeric sequence parameters: its required
# arguments (and a few optional ones that keep the call quick or take numbers).
ARGS = {
    "cointegration_test": dict(prices_a=P, prices_b=P2),
    "spread_zscore": dict(residuals=R, lookback=10),
    "multi_kelly": dict(probs=PR[:8], prices=PR2[:8], max_total=1.0),
    "combine_signals": dict(signals=[(0.2, 1.0), (-0.1, 2.0), (0.4, 0.5)]),
    "ema": dict(values=R, span=5),
    "estimate_volatility": dict(prices=P),
    "parkinson_vol": dict(highs=H, lows=L),
    "garman_klass_vol": dict(opens=O, highs=H, lows=L, closes=P),
    "yang_zhang_vol": dict(opens=O, highs=H, lows=L, closes=P),
    "ewma_vol": dict(prices=P, span=5),
    "rolling_vol": dict(prices=P, window=5),
    "monte_carlo": dict(positions=[z.SimPosition("m1", "yes", 10.0, 0.4, 0.5),
                                   z.SimPosition("m2", "no", 5.0, 0.3, 0.6)],
                        scenarios=500, correlation_matrix=[[1.0, 0.3], [0.3, 1.0]], seed=3),
    "calibration_curve": dict(predictions=PR, outcomes=OUT),
    "log_loss": dict(predictions=PR, outcomes=OUT),
    "edge_decay": dict(entry_prices=PR, outcomes=OUT, entry_ts=TS, resolution_ts=[t + 3600.0 * 24 for t in TS]),
    "prices_to_returns": dict(prices=P),
    "joint_entropy": dict(probs=[0.1, 0.2, 0.3, 0.4]),
    "kl_divergence": dict(p=[0.1, 0.2, 0.3, 0.4], q=[0.25, 0.25, 0.25, 0.25]),
    "mutual_information": dict(x=R, y=R2),
    "transfer_entropy": dict(source=R, target=R2),
    "kyles_lambda": dict(price_changes=R, signed_volumes=R3),
    "amihud_ratio": dict(returns=R, volumes=VOL),
    "roll_spread": dict(returns=R),
    "lob_imbalance": dict(bids=PAIRS_BID, asks=PAIRS_ASK),
    "weighted_mid": dict(bids=PAIRS_BID, asks=PAIRS_ASK),
    "cornish_fisher_var": dict(returns=R),
    "cornish_fisher_cvar": dict(returns=R),
    "information_coefficient": dict(predictions=PR, outcomes=OUT),
    "signal_half_life": dict(values=P),
    "hurst_exponent": dict(series=P),
    "variance_ratio": dict(returns=R, period=3),
    "benjamini_hochberg": dict(p_values=PR),
    "ledoit_wolf_shrinkage": dict(returns=MAT),
    "tick_bars": dict(timestamps=TS, prices=P, volumes=VOL, threshold=5),
    "volume_bars": dict(timestamps=TS, prices=P, volumes=VOL, threshold=100.0),
    "dollar_bars": dict(timestamps=TS, prices=P, volumes=VOL, threshold=10000.0),
    "tick_imbalance_bars": dict(timestamps=TS, prices=P, volumes=VOL, initial_estimate=3.0),
    "volume_imbalance_bars": dict(timestamps=TS, prices=P, volumes=VOL, initial_estimate=50.0),
    "tick_run_bars": dict(timestamps=TS, prices=P, volumes=VOL, initial_estimate=3.0),
    "volume_run_bars": dict(timestamps=TS, prices=P, volumes=VOL, initial_estimate=50.0),
    "get_daily_vol": dict(prices=P, span=5),
    "cusum_filter": dict(prices=P, threshold=0.5),
    "triple_barrier_labels": dict(prices=P, timestamps=TS, events=[5, 10, 20, 30], pt_sl=[1.0, 1.0], min_ret=0.0,
                                  max_holding=10, vol_span=5),
    "meta_labels": dict(prices=P, timestamps=TS, primary_signals=[(5, 1), (10, -1)], pt_sl=[1.0, 2.0],
                        max_holding=10, vol_span=5),
    "frac_diff_ffd": dict(series=P, d=0.8, threshold=1e-2),
    "frac_diff_expanding": dict(series=P, d=0.4),
    "adf_statistic": dict(series=P),
    "min_frac_diff": dict(series=P, n_steps=4, weight_threshold=1e-3),
    "hrp_weights": dict(covariance=COV),
    "denoise_covariance": dict(covariance=COV, n_observations=N),
    "detone_covariance": dict(covariance=COV),
    "hayashi_yoshida": dict(ts_a=TS, prices_a=P, ts_b=[t + 30.0 for t in TS], prices_b=P2),
    "cross_correlation_lags": dict(x=R, y=R2, max_lag=3),
    "granger_causality": dict(x=R, y=R2, max_lag=3),
    "lead_lag_network": dict(series=COLS, names=NAMES, max_lag=2),
    "build_correlation_graph": dict(corr_matrix=CORR, names=NAMES, threshold=0.05),
    "minimum_spanning_tree": dict(corr_matrix=CORR, names=NAMES),
    "detect_communities": dict(adj_matrix=ADJ, names=NAMES),
    "contagion_risk": dict(adj_matrix=ADJ, names=NAMES, shock_node="a", decay=0.5),
    "fit_copula": dict(u=U, v=V, family=z.CopulaFamily.Gaussian),
    "best_copula": dict(u=U, v=V),
    "rank_transform": dict(data=R),
    "fit_vine": dict(data=[U, V, U[::-1]], vine_type=z.VineType.CVine),
    "estimate_cross_impact": dict(returns_matrix=COLS, volume_matrix=(np.array(COLS) * 100).tolist(), names=NAMES),
    "entropy_pool": dict(prior_probs=[0.1] * 10, scenarios=MAT[:10],
                         views=[z.ViewConstraint([1.0, 0.0, 0.0, 0.0], 0.001)]),
    "posterior_mean": dict(probs=PR[:10], scenarios=MAT[:10]),
    "posterior_covariance": dict(probs=PR[:10], scenarios=MAT[:10]),
    "robust_optimize": dict(expected_returns=MU4, covariance=COV, return_uncertainty=SIG4, uncertainty_budget=0.5),
    "worst_case_return": dict(weights=W4, expected_returns=MU4, return_uncertainty=SIG4, budget=0.5),
    "robust_efficient_frontier": dict(expected_returns=MU4, covariance=COV, return_uncertainty=SIG4, n_points=4),
    "longstaff_schwartz": dict(paths=PATHS, strike=100.0),
    "should_exit": dict(price=99.0, boundary=[95.0, 97.0, 99.5, 98.0], time_step=2),
    "acd_log_likelihood": dict(durations=VOL, omega=0.1, alpha=0.1, beta=0.8),
    "fit_acd": dict(durations=VOL),
    "elastic_net_fit": dict(x=MAT, y=R),
    "elastic_net_predict": dict(x=MAT, result=z.elastic_net_fit(MAT, R, 0.001)),
    "lasso_fit": dict(x=MAT, y=R),
    "ridge_fit": dict(x=MAT, y=R),
    "elastic_net_cv": dict(x=MAT, y=R, alphas=[0.001, 0.01], l1_ratios=[0.5], n_folds=3),
    "volatility_signature": dict(prices=P, n_points=4),
    "two_scale_realized_vol": dict(prices=P),
    "noise_variance_estimate": dict(prices=P),
    "optimal_sampling_frequency": dict(prices=P),
    "hedge_ratio_ols": dict(spot_prices=P, hedge_prices=P2, window=20),
    "rolling_correlation": dict(series_a=R, series_b=R2, window=10),
    "hedge_effectiveness": dict(spot_returns=R, hedge_returns=R2, hedge_ratio=0.5),
    "basis_risk": dict(spot_returns=R, hedge_returns=R2, hedge_ratio=0.5),
    "compute_hedge_sensitivities": dict(spot_prices=P, hedge_prices=P2, window=20),
    "multi_ticker_hedge": dict(spot_returns=R, hedge_returns_matrix=[R2, R3], tickers=["x", "y"]),
    "compute_index_level": dict(prices=P[:4], weights=W4),
    "compute_weights_inverse_vol": dict(volatilities=SIG4),
    "compute_weights_liquidity": dict(volumes=VOL[:4]),
    "rebalance_weights": dict(market_ids=NAMES, current_weights=W4, target_weights=W4[::-1]),
    "index_tracking_error": dict(portfolio_returns=R, index_returns=R2),
    "index_arb_signal": dict(index_level=100.0, prices=P[:4], weights=W4),
    "live_correlation_matrix": dict(market_ids=NAMES, returns_matrix=COLS),
    "detect_regime_shift": dict(historical_corrs=PR[:10], recent_corrs=PR2[:10]),
    "contagion_score": dict(source_market="a", market_ids=NAMES, correlations=[1.0, 0.8, -0.6, 0.1],
                            price_changes=[0.1, 0.05, -0.04, 0.0]),
    "find_decorrelated": dict(market_ids=NAMES, returns_matrix=COLS, top_n=2),
    "beta_decompose": dict(portfolio_returns=R, factor_returns=R2),
    "compute_factor_exposures": dict(portfolio_returns=R, factor_names=["f1", "f2"], factor_returns_matrix=[R2, R3]),
    "neutrality_adjustment": dict(current_betas=[0.4, -0.2], factor_names=["f1", "f2"], target_betas=[0.0, 0.0],
                                  tolerances=[0.1, 0.05]),
    "build_options_chain": dict(market_ids=NAMES, prices=PR[:4], expiry_days=[30.0, 60.0, 90.0, 120.0]),
    "vol_surface": dict(strikes=[0.4, 0.5, 0.6, 0.5], expiry_days=[30.0, 30.0, 30.0, 60.0], prices=PR[:4]),
    "term_structure": dict(expiry_days=[30.0, 60.0, 90.0, 120.0], prices=PR[:4]),
    "tournament_select": dict(fitnesses=FIT, count=5),
    "uniform_select": dict(fitnesses=FIT, count=5),
    "roulette_select": dict(fitnesses=FIT, count=5),
    "rank_select": dict(fitnesses=FIT, count=5),
    "ucb1_select": dict(fitnesses=FIT, selection_counts=list(range(1, 13)), total_selections=40, count=3),
    "epsilon_greedy_select": dict(fitnesses=FIT, count=5, epsilon=0.5),
    "gaussian_mutate": dict(genome=W4, bounds_min=[0.0] * 4, bounds_max=[1.0, 1.0, 5.0, 5.0],
                            is_discrete=[False, False, True, True], rate=0.9),
    "uniform_crossover": dict(parent_a=W4, parent_b=MU4),
    "init_population": dict(bounds_min=[0.0] * 4, bounds_max=[1.0, 1.0, 5.0, 5.0],
                            is_discrete=[False, False, True, True], pop_size=5),
    "non_dominated_sort": dict(objectives=OBJ),
    "crowding_distance_assign": dict(objectives=OBJ, front_indices=[0, 3, 5, 7, 11]),
    "nsga2_select": dict(objectives=OBJ, n_select=5),
    "pareto_front": dict(objectives=OBJ),
    "island_migrate": dict(islands=[OBJ[:4], OBJ[4:8]], fitnesses=[FIT[:4], FIT[4:8]], config=z.IslandConfig(2, 1, 1)),
    "population_diversity": dict(population=OBJ),
    "compute_generation_stats": dict(generation=1, fitnesses=FIT),
    "compute_simulation_metrics": dict(baseline_pnls=R, adversarial_pnls=R2),
    "bootstrap_mean": dict(data=R, n_resamples=200),
    "bootstrap_sharpe": dict(returns=R, n_resamples=200),
    "bootstrap_var": dict(returns=R, n_resamples=200),
    "bootstrap_correlation": dict(x=R, y=R2, n_resamples=200),
    "bootstrap_edge": dict(predictions=PR, outcomes=OUT, n_resamples=200),
    "block_bootstrap": dict(data=R, block_size=4, n_resamples=200),
    "circular_block_bootstrap": dict(data=R, block_size=4, n_resamples=200),
    "stationary_bootstrap": dict(data=R, expected_block_size=4.0, n_resamples=200),
    "bootstrap_hypothesis_test": dict(sample_a=R, sample_b=R2, n_resamples=200),
    "bootstrap_prediction_interval": dict(residuals=R, point_forecast=0.5, n_resamples=200),
    "jackknife_bias": dict(data=R),
    "risk_neutral_density": dict(strikes=KS, call_prices=CALLS),
    "implied_probability_above": dict(strikes=KS, call_prices=CALLS, threshold=100.0),
    "implied_probability_below": dict(strikes=KS, call_prices=CALLS, threshold=100.0),
    "implied_probability_between": dict(strikes=KS, call_prices=CALLS, lower=95.0, upper=105.0),
}

# Parameters of integer elements (every other list of numbers holds reals).
INTEGER_PARAMS = {("triple_barrier_labels", "events"), ("ucb1_select", "selection_counts"),
                  ("crowding_distance_assign", "front_indices")}

# Functions that take no numbers in sequence (scalars, texts, records, or the network).
NO_NUMERIC_SEQUENCES = {
    "kelly", "kelly_no", "fractional_kelly", "kelly_size", "liquidity_adjusted_kelly", "edge", "yield_adjusted_kelly",
    "opportunity_cost", "breakeven_edge", "yield_adjusted_kelly_size", "zscore", "decay_weight", "reservation_price",
    "optimal_spread", "competitive_spread", "mm_size", "toxicity_adjusted_spread", "fetch_polymarket_prices",
    "fetch_polymarket_trades", "fetch_kalshi_book", "fetch_polymarket_book", "fetch_kalshi_market",
    "shannon_entropy", "effective_spread", "realized_spread", "prediction_greeks", "deflated_sharpe",
    "bonferroni_threshold", "drop_labels", "frac_diff_weights", "fetch_reward_markets", "gp_urgency",
    "gp_optimal_trajectory", "gp_execution_cost", "ac_kappa", "ac_optimal_schedule", "ac_efficient_frontier",
    "queue_fill_prob", "copula_sample", "copula_cdf", "vine_sample", "vine_tail_risk", "generate_gbm_paths",
    "trading_activity", "invariant_bet_size", "kyle_obizhaeva_impact", "is_informed_trade", "invariance_analysis",
    "binary_price_heston", "binary_price_merton", "binary_price_vg", "implied_vol_from_binary", "solve_hjb",
    "hjb_quote", "hjb_arrival_rate", "optimal_hedge_size", "hedge_scenario", "compute_weights_equal",
    "incremental_correlation_update", "incremental_beta_update", "evaluate_trigger", "create_trigger",
    "synthetic_butterfly", "synthetic_straddle", "calendar_spread_legs", "aggregate_books", "smart_route",
    "best_venue", "merged_mid_price", "validate_legs", "aggregate_leg_risk", "build_mock_result",
    "island_selection_methods", "check_convergence", "adapt_mutation_sigma", "whale_action", "front_runner_action",
    "spoofing_action", "liquidity_drainer_action", "vulnerability_score", "logit", "sigmoid", "sigmoid_prime",
    "sigmoid_double_prime", "logit_reservation_price", "logit_optimal_spread", "logit_greeks", "logit_pnl_decompose",
    "cross_asset_edge", "risk_premium_adjustment",
}


def functions():
    return [n for n in z.__all__ if type(getattr(z, n)).__name__ == "builtin_function_or_method"]


def kind_of(fn, param, value):
    """'f'/'i'/'b' for a 1-D list, 'm' for rows of numbers, 'p' for number pairs, None otherwise."""
    if not isinstance(value, list) or not value:
        return None
    if all(isinstance(v, bool) for v in value):
        return "b"
    if all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in value):
        return "i" if (fn, param) in INTEGER_PARAMS else "f"
    if all(isinstance(v, tuple) and len(v) == 2 and all(isinstance(x, float) for x in v) for v in value):
        return "p"
    if all(isinstance(v, list) and v and all(isinstance(x, (int, float)) for x in v) for v in value):
        return "m"
    return None


SEQUENCE_PARAMS = [(fn, p, kind_of(fn, p, v)) for fn, args in ARGS.items() for p, v in args.items()
                   if kind_of(fn, p, v)]


def outcome(fn, kwargs):
    try:
        return "ok", repr(getattr(z, fn)(**kwargs))
    except Exception as e:  # noqa: BLE001 - the outcome is compared, whatever it is
        return type(e).__name__, str(e)


def unaligned(a):
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = raw[1:].view(a.dtype)
    out[:] = a
    assert not out.flags.aligned
    return out


def with_nan(a):
    a = a.copy()
    a[len(a) // 3] = np.nan
    return a


def real_variants(values):
    """(name, array-like, the same numbers as a list) for a list of reals."""
    a = np.array(values, dtype=np.float64)
    out = []
    for dt in ["float64", "float32", "float16", ">f8", "<f4", "longdouble", "int64", "int32", "uint8", "bool"]:
        with np.errstate(over="ignore", invalid="ignore"):  # uint8 wraps negative values: still numbers
            v = a > np.median(a) if dt == "bool" else a.astype(dt)
        out.append((dt, v, v.tolist()))
    out += [
        ("strided", np.repeat(a, 3)[::3], a.tolist()),
        ("reversed", a[::-1], a[::-1].tolist()),
        ("unaligned", unaligned(a), a.tolist()),
        ("nan", with_nan(a), with_nan(a).tolist()),
        ("memoryview", memoryview(a), a.tolist()),
        ("array.array", array.array("d", a.tolist()), a.tolist()),
        ("array.array-f", array.array("f", a.tolist()), array.array("f", a.tolist()).tolist()),
        ("series", pd.Series(a, index=np.arange(len(a)) * 2), a.tolist()),
        ("numpy-scalars", list(a), a.tolist()),
        ("tuple", tuple(a.tolist()), a.tolist()),
    ]
    return out


def integer_variants(values):
    a = np.array(values, dtype=np.int64)
    out = [(dt, a.astype(dt), a.tolist()) for dt in ["int64", "int32", "uint32", "uint8", ">i8", "int16"]]
    out += [("strided", np.repeat(a, 2)[::2], a.tolist()), ("memoryview", memoryview(a), a.tolist()),
            ("array.array", array.array("q", a.tolist()), a.tolist()), ("series", pd.Series(a), a.tolist()),
            ("bool", a > 5, (a > 5).tolist())]
    return out


def bool_variants(values):
    a = np.array(values, dtype=bool)
    return [("bool", a, a.tolist()), ("strided", np.repeat(a, 2)[::2], a.tolist()),
            ("memoryview", memoryview(a), a.tolist())]


def matrix_variants(rows):
    m = np.array(rows, dtype=np.float64)
    out = [
        ("C", m, m.tolist()),
        ("F", np.asfortranarray(m), m.tolist()),
        ("float32", m.astype(np.float32), m.astype(np.float32).tolist()),
        ("int64", (m * 100).astype(np.int64), (m * 100).astype(np.int64).tolist()),
        ("reversed-columns", m[:, ::-1], m[:, ::-1].tolist()),
        ("strided-rows", np.repeat(m, 2, axis=0)[::2], m.tolist()),
        ("transposed-view", np.ascontiguousarray(m.T).T, m.tolist()),
        ("dataframe", pd.DataFrame(m), m.tolist()),
        ("rows-of-arrays", list(m), m.tolist()),
        ("memoryview", memoryview(m), m.tolist()),
    ]
    return out


def pair_variants(pairs):
    m = np.array(pairs, dtype=np.float64)
    as_pairs = lambda x: [tuple(r) for r in x.tolist()]  # noqa: E731
    return [("C", m, as_pairs(m)), ("F", np.asfortranarray(m), as_pairs(m)),
            ("float32", m.astype(np.float32), as_pairs(m.astype(np.float32))),
            ("dataframe", pd.DataFrame(m, columns=["price", "size"]), as_pairs(m)),
            ("memoryview", memoryview(m), as_pairs(m))]


VARIANTS = {"f": real_variants, "i": integer_variants, "b": bool_variants, "m": matrix_variants, "p": pair_variants}


def test_table_covers_every_function():
    # A function added to the module must get a row (or be listed as taking no
    # numbers in sequence), and every row must match its text signature.
    missing = [n for n in functions() if n not in ARGS and n not in NO_NUMERIC_SEQUENCES]
    assert missing == []
    for fn, args in ARGS.items():
        params = inspect.signature(getattr(z, fn)).parameters
        assert set(args) <= set(params), fn
        required = {p for p, v in params.items() if v.default is inspect.Parameter.empty}
        assert required <= set(args), fn


@pytest.mark.parametrize("fn,param,kind", SEQUENCE_PARAMS, ids=[f"{f}-{p}" for f, p, _ in SEQUENCE_PARAMS])
def test_arrays_give_what_lists_give(fn, param, kind):
    args = ARGS[fn]
    base = outcome(fn, args)
    assert base[0] == "ok", base
    for name, given, as_list in VARIANTS[kind](args[param]):
        got = outcome(fn, {**args, param: given})
        want = outcome(fn, {**args, param: as_list})
        assert got == want, (name, got, want)


@pytest.mark.parametrize("fn,param,kind", [c for c in SEQUENCE_PARAMS if c[2] in "fim"],
                         ids=[f"{f}-{p}" for f, p, k in SEQUENCE_PARAMS if k in "fim"])
def test_bad_arrays_are_refused_naming_the_argument(fn, param, kind):
    args = ARGS[fn]
    value = np.array(args[param])
    wrong_ndim = value[np.newaxis] if kind == "m" else value.reshape(1, -1)
    cases = [
        (wrong_ndim, "-dimensional array, got a"),
        (value.astype(str), "expected an array of numbers, got dtype <U"),
        (value.astype(complex),
         ("expected an array of integers" if kind == "i" else "expected an array of real numbers")
         + ", got dtype complex128"),
        (np.array(1.5), None if kind == "m" else "expected a 1-dimensional array, got a 0-dimensional array"),
    ]
    if kind == "i":
        cases.append((value.astype(float), "expected an array of integers, got dtype float64"))
    for bad, text in cases:
        if text is None:
            continue
        with pytest.raises(TypeError) as e:
            getattr(z, fn)(**{**args, param: bad})
        assert str(e.value).startswith(f"argument '{param}': "), str(e.value)
        assert text in str(e.value), str(e.value)


def test_error_texts_for_arrays():
    x = np.arange(12.0).reshape(3, 4)
    cases = [
        (lambda: z.estimate_volatility(x), "argument 'prices': expected a 1-dimensional array, got a 2-dimensional "
                                            "array of shape (3, 4)"),
        (lambda: z.ledoit_wolf_shrinkage(x[0]), "argument 'returns': expected a 2-dimensional array, got a "
                                                 "1-dimensional array of shape (4,)"),
        (lambda: z.lob_imbalance(x, x), "argument 'bids': expected an array of shape (n, 2), got shape (3, 4)"),
        (lambda: z.estimate_volatility(np.array(["a", "b"])), "argument 'prices': expected an array of numbers, "
                                                               "got dtype <U1"),
        (lambda: z.ucb1_select([1.0, 2.0], np.array([1.5, 2.0]), 3),
         "argument 'selection_counts': expected an array of integers, got dtype float64"),
        (lambda: z.init_population([0.0], [1.0], np.array([1])),
         "argument 'is_discrete': expected an array of bools, got dtype int64"),
        (lambda: z.estimate_volatility(array.array("w", "ab")), "argument 'prices': expected an array of numbers, "
                                                                 "got buffer format 'w'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == text


def test_integer_ranges_as_for_lists():
    # Negative counts and counts beyond the parameter's type fail as they do in a list.
    for bad in ([-1, 2], [2 ** 64 - 1, 1]):
        arr = np.array(bad, dtype=np.int64 if bad[0] < 0 else np.uint64)
        with pytest.raises(OverflowError) as from_array:
            z.crowding_distance_assign(OBJ, arr)
        with pytest.raises(OverflowError) as from_list:
            z.crowding_distance_assign(OBJ, bad)
        assert str(from_array.value) == str(from_list.value)


def test_objects_and_other_sequences_keep_the_sequence_rules():
    # An array of Python objects is read element by element, with the texts of lists.
    objs = np.array([1.0, "x"], dtype=object)
    with pytest.raises(TypeError) as e:
        z.estimate_volatility(objs)
    assert str(e.value) == "argument 'prices': must be real number, not str"
    assert z.estimate_volatility(np.array(P, dtype=object)) == z.estimate_volatility(P)
    # datetimes offer no buffer: their elements are refused one by one
    with pytest.raises(TypeError):
        z.estimate_volatility(np.array(["2024-01-01"], dtype="datetime64[D]"))
    with pytest.raises(TypeError) as e:
        z.estimate_volatility("1.0")
    assert str(e.value) == "argument 'prices': a str is not accepted as a sequence"
    assert z.estimate_volatility(bytes([1, 2, 3])) == z.estimate_volatility([1, 2, 3])


def test_dataframes_and_series():
    df = pd.DataFrame(MAT, columns=NAMES, index=pd.date_range("2024-01-01", periods=N))
    assert z.ledoit_wolf_shrinkage(df) == z.ledoit_wolf_shrinkage(MAT)
    assert z.elastic_net_fit(df, pd.Series(R, index=df.index)).coefficients == z.elastic_net_fit(MAT, R).coefficients
    s = pd.Series(P, index=pd.date_range("2024-01-01", periods=N), name="px")
    assert z.rolling_vol(s, 5) == z.rolling_vol(P, 5)
    assert z.parkinson_vol(df["a"] + 2, df["b"] + 1) == z.parkinson_vol([a + 2 for a in df["a"]],
                                                                          [b + 1 for b in df["b"]])
    # A one-column DataFrame is two-dimensional.
    with pytest.raises(TypeError) as e:
        z.estimate_volatility(df[["a"]])
    assert str(e.value).startswith("argument 'prices': expected a 1-dimensional array, got a 2-dimensional array")
    # A Series is read as the array it gives: pandas turns a missing value into NaN there.
    na = pd.Series([1.0, None, 2.0, 2.5], dtype="Float64")
    assert z.estimate_volatility(na) == z.estimate_volatility(np.asarray(na).tolist())


def test_book_levels_as_arrays():
    def book(bids, asks):
        e = z.Engine(exchange_type="book_sim", risk_config=z.RiskConfig(dedup_window_ms=0))
        order = lambda side, size, price: z.OrderRequest("m", z.Side.Yes, side, size, price,  # noqa: E731
                                                         post_only=False)
        e.update_book("m", [], [(0.3, 30.0)], 1.0)  # something to sell first
        e.submit_order(order(z.OrderSide.Buy, 30.0, 0.3))
        assert any(e.tick("m", 0.3) for _ in range(100))
        e.update_book("m", bids, asks, 2.0)
        e.submit_order(order(z.OrderSide.Buy, 15.0, 0.5))
        e.submit_order(order(z.OrderSide.Sell, 12.0, 0.4))
        for _ in range(200):
            e.tick("m", 0.46)
        return [(f.order_side, f.price, f.size) for f in e.recent_fills()[1:]]

    bids = np.array(PAIRS_BID)
    asks = np.array(PAIRS_ASK)
    want = book(PAIRS_BID, PAIRS_ASK)
    assert {side for side, _, _ in want} == {z.OrderSide.Buy, z.OrderSide.Sell}  # both sides of the book traded
    assert book(bids, asks) == want
    assert book(pd.DataFrame(bids, columns=["price", "size"]), np.asfortranarray(asks)) == want
    b32 = bids.astype(np.float32)
    assert book(b32, asks.tolist()) == book([tuple(r) for r in b32.tolist()], PAIRS_ASK)
    assert book(np.empty((0, 2)), asks) == book([], PAIRS_ASK)
    with pytest.raises(TypeError) as e:
        z.Engine(exchange_type="book_sim").update_book("m", bids[:, :1], asks, 1.0)
    assert str(e.value) == "argument 'bids': expected an array of shape (n, 2), got shape (3, 1)"


def test_a_held_buffer_is_released_after_the_call():
    # numpy refuses to resize an array while anything else refers to it,
    # the buffer a call holds included.
    a = np.array(P)
    z.estimate_volatility(a)
    a.resize(10)
    with pytest.raises(TypeError):
        z.estimate_volatility(a.reshape(2, 5))
    a.resize(5)


def test_module_results_stay_lists():
    assert type(z.rolling_vol(np.array(P), 5)) is list
    assert type(z.ledoit_wolf_shrinkage(np.array(MAT))[0]) is list


def assert_same(got, want):
    if isinstance(want, tuple):
        assert isinstance(got, tuple) and len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
    elif isinstance(want, list) and want and isinstance(want[0], list) and len({len(r) for r in want}) > 1:
        assert isinstance(got, list) and len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
    elif isinstance(want, list):
        assert isinstance(got, np.ndarray), type(got)
        expected = np.array(want)
        assert got.shape == expected.shape
        if want:  # positions may be unsigned; values keep their kind
            assert got.dtype.kind == expected.dtype.kind or {got.dtype.kind, expected.dtype.kind} == {"i", "u"}
        np.testing.assert_array_equal(got, expected)
        assert got.flags.writeable and got.flags.c_contiguous
    else:
        assert repr(got) == repr(want)


ARRAY_CASES = sorted(set(z._array_functions) & set(ARGS))


def test_every_array_function_is_covered():
    # Functions with numeric results but no numeric sequence parameter.
    extra = {"frac_diff_weights": dict(d=0.4), "ac_efficient_frontier": dict(
        total_shares=1000.0, n_steps=10, volatility=0.2, permanent_impact=0.01, temporary_impact=0.01, n_points=5),
             "copula_sample": dict(family=z.CopulaFamily.Clayton, parameter=2.0, n=20, seed=1),
             "vine_sample": dict(vine=z.fit_vine(**ARGS["fit_vine"]), n=20, seed=1),
             "generate_gbm_paths": dict(s0=100.0, mu=0.05, sigma=0.2, dt=0.01, n_steps=5, n_paths=3, seed=1),
             "compute_weights_equal": dict(n=4)}
    assert set(z._array_functions) == set(ARRAY_CASES) | set(extra)
    for fn, args in extra.items():
        assert_same(getattr(zorvane, fn)(**args), getattr(z, fn)(**args))


@pytest.mark.parametrize("fn", ARRAY_CASES)
def test_zorvane_returns_arrays(fn):
    args = {k: (np.array(v) if kind_of(fn, k, v) in ("f", "m") else v) for k, v in ARGS[fn].items()}
    assert_same(getattr(zorvane, fn)(**args), getattr(z, fn)(**ARGS[fn]))


def test_zorvane_arrays_come_straight_from_the_result():
    r = zorvane.rolling_vol(np.array(P), 5)
    assert isinstance(r.base, z._ArrayResult) or isinstance(getattr(r.base, "obj", None), z._ArrayResult)
    r[0] = -1.0  # writable, owned by the array
    assert inspect.signature(zorvane.rolling_vol) == inspect.signature(z.rolling_vol)
    assert zorvane.rolling_vol.__name__ == "rolling_vol" and zorvane.rolling_vol.__doc__ == z.rolling_vol.__doc__
    with pytest.raises(TypeError) as e:
        zorvane.rolling_vol("abc")
    assert str(e.value) == "argument 'prices': a str is not accepted as a sequence"
    with pytest.raises(TypeError):
        z._call_array(len, [1])


def test_zorvane_labels_pandas_results():
    idx = pd.date_range("2024-01-01", periods=N)
    s = pd.Series(P, index=idx, name="px")
    rv = zorvane.rolling_vol(s, 5)
    assert isinstance(rv, pd.Series) and rv.name == "px"
    assert list(rv.index) == list(idx[5:])
    np.testing.assert_array_equal(rv.to_numpy(), z.rolling_vol(P, 5))
    rc = zorvane.rolling_correlation(pd.Series(R, index=idx), pd.Series(R2, index=idx), 10)
    assert list(rc.index) == list(idx[9:])
    assert list(zorvane.prices_to_returns(s).index) == list(idx[1:])
    assert list(zorvane.rank_transform(pd.Series(R, index=idx)).index) == list(idx)
    hedge, residuals, adf = zorvane.cointegration_test(s, pd.Series(P2, index=idx))
    assert isinstance(residuals, pd.Series) and list(residuals.index) == list(idx)
    df = pd.DataFrame(MAT, columns=NAMES, index=idx)
    cov, shrink = zorvane.ledoit_wolf_shrinkage(df)
    assert isinstance(cov, pd.DataFrame) and list(cov.columns) == NAMES and list(cov.index) == NAMES
    pred = zorvane.elastic_net_predict(df, z.elastic_net_fit(MAT, R, 0.001))
    assert list(pred.index) == list(idx)
    # positions are never labelled
    events = zorvane.cusum_filter(s, 0.5)
    assert isinstance(events, np.ndarray) and events.dtype == np.uint64
    # no pandas argument: a plain array
    assert type(zorvane.rolling_vol(P, 5)) is np.ndarray
