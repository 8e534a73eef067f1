"""Trading statistics and signals: Kelly sizing, signal combination, forecast
calibration, logit-space pricing and the quant measures and detectors, with
numpy/scipy/statsmodels/scikit-learn as peers."""

import math

import numpy as np
import pytest
from scipy import stats

import _zorvane as z

NAN, INF = float("nan"), float("inf")
U64_MAX = 2**64 - 1


def err(exc, fn, *args, **kw):
    with pytest.raises(exc) as e:
        fn(*args, **kw)
    return str(e.value)


# --- surface ----------------------------------------------------------------------------

@pytest.mark.parametrize("cls", [z.CalibrationResult, z.EdgeDecayResult, z.LogitGreeks, z.LogitPnlAttribution,
                                 z.PredictionGreeks])
def test_records_cannot_be_constructed(cls):
    assert err(TypeError, cls) == f"No constructor defined for {cls.__name__}"


def test_signatures_and_docstrings():
    assert z.yield_adjusted_kelly_size.__text_signature__ == (
        "(prob, price, rfr, duration_days, bankroll, fraction=0.5, max_size=1000.0)")
    assert z.kelly_no.__doc__.startswith("Kelly fraction for the NO side \u2014 buying NO at `1 - market_price`.\n\n")
    assert z.combine_signals.__text_signature__ == '(signals, method="weighted_avg")'
    assert z.calibration_curve.__doc__.endswith("\n    n_bins: number of calibration bins")
    assert z.logit_pnl_decompose.__text_signature__ == (
        "(p_before, p_after, size, is_yes, vol_before, vol_after, corr_before=0.0, corr_after=0.0)")
    assert z.logit.__doc__.startswith("The log-odds ln(p / (1 - p)) of a probability")
    assert z.HawkesProcess.__text_signature__ == "(mu=0.1, alpha=0.5, beta=1.0, max_events=1000)"
    assert z.VpinDetector.update.__text_signature__ == "($self, _price, volume, is_buy)"
    assert z.ledoit_wolf_shrinkage.__doc__.endswith(
        "Args:\n    returns: T x N matrix (each inner Vec is one time-step of N assets).")
    assert z.CalibrationResult.ece.__doc__ == "Expected Calibration Error."


@pytest.mark.parametrize("call, exc, text", [
    (lambda: z.kelly("x", 0.5), TypeError, "argument 'prob'"),
    (lambda: z.multi_kelly("ab", [0.5], 1.0), TypeError, "argument 'probs'"),
    (lambda: z.ema([1.0], -1), OverflowError, ""),
    (lambda: z.combine_signals([[0.3, 1.0]]), TypeError, "argument 'signals'"),
    (lambda: z.combine_signals([(0.3, 1.0, 2.0)]), TypeError, "argument 'signals'"),
    (lambda: z.combine_signals([], method=3), TypeError, "argument 'method'"),
    (lambda: z.weighted_mid([[0.4, 1.0]], [(0.6, 1.0)]), TypeError, "argument 'bids'"),
    (lambda: z.logit_greeks(0.5, 1.0, 1), TypeError, "argument 'is_yes'"),
    (lambda: z.lob_imbalance([], [], -1), OverflowError, ""),
    (lambda: z.edge_decay([], [], [], [], n_buckets="x"), TypeError, "argument 'n_buckets'"),
])
def test_argument_conversion_errors(call, exc, text):
    assert text in err(exc, call)


# --- Kelly sizing -----------------------------------------------------------------------

@pytest.mark.parametrize("fn, args, want", [
    (z.kelly, (0.6, 0.5), 0.2), (z.kelly, (0.5, 0.5), 0.0), (z.kelly, (0.4, 0.5), 0.0),
    (z.kelly, (0.6, 0.0), 0.0), (z.kelly, (0.6, 1.0), 0.0), (z.kelly, (1.2, 0.5), 0.0),
    (z.kelly, (NAN, 0.5), 0.0), (z.kelly, (1.0, 0.5), 1.0),
    (z.kelly_no, (0.4, 0.5), 0.2), (z.kelly_no, (0.6, 0.5), 0.0), (z.kelly_no, (0.4, NAN), 0.0),
    (z.edge, (0.3, 0.5), -0.2),
    (z.fractional_kelly, (0.6, 0.5, 2.0), 0.2), (z.fractional_kelly, (0.6, 0.5, -1.0), 0.0),
    (z.kelly_size, (0.6, 0.5, 1000, 0.5, 1000), 200.0), (z.kelly_size, (0.6, 0.5, 1000, 0.5, 100), 100.0),
    (z.kelly_size, (0.6, 0.5, 0, 0.5, 1000), 0.0), (z.kelly_size, (0.6, 0.5, 1000, 0.5, NAN), 200.0),
    (z.breakeven_edge, (0.05, 365), 0.05), (z.breakeven_edge, (0.05, -1), 0.0), (z.breakeven_edge, (1e308, 1e308), 0.0),
    (z.opportunity_cost, (1000, 0.05, 73), 10.0), (z.opportunity_cost, (-1000, 0.05, 73), 0.0),
    (z.yield_adjusted_kelly, (0.6, 0.5, 0.05, 365), 0.15), (z.yield_adjusted_kelly, (0.6, 0.5, 0.05, 365, 0.5), 0.075),
    (z.yield_adjusted_kelly, (0.4, 0.5, -0.05, 365), 0.05),
    (z.yield_adjusted_kelly_size, (0.6, 0.5, 0.05, 365, 1000), 150.0),
    (z.liquidity_adjusted_kelly, (0.6, 0.5, 1000, 0.5, 50, 1000), 50.0),
    (z.liquidity_adjusted_kelly, (0.6, 0.5, 1000, 0.5, 500, 1000), 200.0),
    (z.liquidity_adjusted_kelly, (0.6, 0.5, 1000, 0.5, 0, 1000), 0.0),
])
def test_kelly_worked_values(fn, args, want):
    assert fn(*args) == pytest.approx(want, abs=1e-12)


def test_multi_kelly_scales_to_budget():
    assert z.multi_kelly([0.6, 0.7], [0.5, 0.5], 0.5) == pytest.approx([0.5 / 3, 1.0 / 3])
    assert z.multi_kelly([0.6, 0.7], [0.5, 0.5], 1.0) == pytest.approx([0.2, 0.4])
    assert len(z.multi_kelly([0.6, 0.7, 0.8], [0.5, 0.5], 1.0)) == 2
    assert z.multi_kelly([], [0.5], 1.0) == []


@pytest.mark.parametrize("fn, args", [
    (z.kelly_size, (0.6, NAN, 1000, 0.5, 1000)),
    (z.kelly_size, (0.6, 0.5, NAN, 0.5, 1000)),
    (z.kelly_size, (0.6, 0.5, 1000, NAN, 1000)),
    (z.kelly_size, (0.6, 0.5, INF, 0.5, 1000)),
    (z.liquidity_adjusted_kelly, (0.6, NAN, 1000, 0.5, 500, 1000)),
    (z.liquidity_adjusted_kelly, (0.6, 0.5, NAN, 0.5, 500, 1000)),
    (z.liquidity_adjusted_kelly, (0.6, 0.5, 1000, NAN, 500, 1000)),
    (z.yield_adjusted_kelly_size, (0.6, NAN, 0.05, 365, 1000)),
    (z.yield_adjusted_kelly_size, (0.6, 0.5, 0.05, 365, NAN)),
    (z.yield_adjusted_kelly_size, (0.6, 0.5, 0.05, 365, 1000, NAN)),
])
def test_nan_never_becomes_the_maximum_size(fn, args):
    assert fn(*args) == 0.0


# --- signals ----------------------------------------------------------------------------

@pytest.mark.parametrize("fn, args, want", [
    (z.ema, ([], 3), 0.0), (z.ema, ([1.0], 0), 0.0), (z.ema, ([5.0], 3), 5.0), (z.ema, ([NAN], 3), 0.0),
    (z.ema, ([2.0, 4.0], 3), 3.0), (z.ema, ([1.0, NAN, 3.0], 1), 3.0), (z.ema, ([NAN, 4.0], 1), 4.0),
    (z.ema, ([1.0, 2.0], U64_MAX), 1.0),
    (z.zscore, (3.0, 1.0, 2.0), 1.0), (z.zscore, (3.0, 1.0, -2.0), -1.0), (z.zscore, (3.0, 1.0, 1e-13), 0.0),
    (z.zscore, (NAN, 1.0, 2.0), 0.0), (z.zscore, (3.0, INF, 2.0), 0.0),
    (z.decay_weight, (0.0, 10.0), 1.0), (z.decay_weight, (10.0, 10.0), 0.5), (z.decay_weight, (7200.0, 3600.0), 0.25),
    (z.decay_weight, (-1.0, 10.0), 0.0), (z.decay_weight, (1.0, 0.0), 0.0), (z.decay_weight, (1.0, INF), 0.0),
    (z.decay_weight, (INF, 10.0), 0.0),
])
def test_signal_helpers(fn, args, want):
    assert fn(*args) == pytest.approx(want, abs=1e-15)


def test_ema_matches_pandas_recursion():
    xs = list(np.random.default_rng(1).normal(size=50))
    alpha = 2.0 / 11.0
    e = xs[0]
    for x in xs[1:]:
        e = e * (1 - alpha) + x * alpha
    assert z.ema(xs, 10) == pytest.approx(e, rel=1e-14)


@pytest.mark.parametrize("signals, method, want", [
    ([(0.3, 1.0), (0.7, 3.0)], "weighted_avg", 0.6),
    ([(0.3, 1.0), (0.7, 3.0)], "rank", 0.75),
    ([(0.3, 1.0), (0.7, 3.0)], "zscore", 1 / (1 + math.exp(-0.5))),
    ([(0.42, 2.0)], "rank", 0.42),
    ([(1.0, 1.0), (1.0, 1.0), (2.0, 1.0)], "rank", 0.5),
    ([(0.7, 1.0), (0.7, 2.0)], "zscore", 0.7),
    ([(0.3, 1.0), (0.7, 3.0)], "Rank", 0.6),
    ([(0.3, 1.0), (0.7, 3.0)], "", 0.6),
    ([(0.3, 0.0), (0.7, -1.0), (0.5, NAN), (INF, 1.0)], "weighted_avg", 0.0),
    ([], "zscore", 0.0),
])
def test_combine_signals(signals, method, want):
    assert z.combine_signals(signals, method) == pytest.approx(want, abs=1e-12)


# --- calibration analytics ----------------------------------------------------------------

def test_log_loss_values_and_peer():
    from sklearn.metrics import log_loss
    assert z.log_loss([0.5], [1.0]) == pytest.approx(math.log(2))
    assert z.log_loss([1.0], [1.0]) == pytest.approx(1e-15, abs=1e-15)
    assert z.log_loss([0.0], [1.0]) == pytest.approx(-math.log(1e-15), rel=1e-9)
    assert z.log_loss([0.3], [2.0]) == z.log_loss([0.3], [1.0])
    rng = np.random.default_rng(3)
    p, y = rng.uniform(0.01, 0.99, 200), rng.integers(0, 2, 200).astype(float)
    assert z.log_loss(list(p), list(y)) == pytest.approx(log_loss(y, p), rel=1e-12)


@pytest.mark.parametrize("fn", [z.log_loss, z.calibration_curve])
def test_calibration_validation_texts(fn):
    assert err(ValueError, fn, [0.1, 0.2, 0.3], [1.0, 0.0]) == "predictions (3) and outcomes (2) must have same length"
    assert err(ValueError, fn, [], []) == "predictions must not be empty"


def test_calibration_curve():
    from sklearn.metrics import brier_score_loss
    r = z.calibration_curve([0.1, 0.9], [0.0, 1.0])
    assert r.brier_score == pytest.approx(0.01) and r.ece == pytest.approx(0.1)
    assert len(r.bins) == 10 and r.bins[1] == pytest.approx((0.15, 0.0, 1)) and r.bins[9] == pytest.approx((0.95, 1.0, 1))
    assert r.bins[0] == (0.05, 0.0, 0)
    assert repr(r) == "CalibrationResult(bins=10, brier=0.0100, log_loss=0.1054, ece=0.1000)"
    assert z.calibration_curve([0.3], [1.0], 0).bins == [(0.5, 1.0, 1)]
    assert z.calibration_curve([1.0, INF], [1.0, 1.0], 4).bins[3][2] == 2
    rng = np.random.default_rng(5)
    p, y = rng.uniform(0, 1, 300), rng.integers(0, 2, 300).astype(float)
    assert z.calibration_curve(list(p), list(y)).brier_score == pytest.approx(brier_score_loss(y, p), rel=1e-12)


def test_edge_decay():
    r = z.edge_decay([], [], [], [])
    assert r.decay_curve == [] and r.half_life_hours == 0.0
    assert repr(r) == "EdgeDecayResult(buckets=0, half_life=0.0h)"
    assert err(ValueError, z.edge_decay, [0.5], [1.0], [0.0], []) == "all input vectors must have the same length"
    # All resolve within the hour: span 1 h, buckets of 1/B h; a negative gap counts as 0 hours.
    r = z.edge_decay([0.4, 0.5], [1.0, 1.0], [0.0, 100.0], [1800.0, 0.0], n_buckets=4)
    assert [h for h, _ in r.decay_curve] == pytest.approx([0.125, 0.375, 0.625, 0.875])
    assert r.decay_curve[0][1] == pytest.approx(0.5) and r.decay_curve[2][1] == pytest.approx(0.6)
    assert r.half_life_hours == pytest.approx(0.375)  # 0.5 > 0.3, then the empty bucket 1 qualifies
    flat = z.edge_decay([0.5] * 4, [1.0] * 4, [0.0] * 4, [3600.0 * h for h in (0.5, 1.5, 2.5, 3.5)], n_buckets=4)
    assert flat.half_life_hours == 3.5  # no bucket falls to half: the span
    zero = z.edge_decay([1.0] * 3, [1.0] * 3, [0.0] * 3, [3600.0] * 3)
    assert zero.half_life_hours == 0.0


@pytest.mark.parametrize("call", [
    lambda: z.calibration_curve([0.5], [1.0], 2**63),
    lambda: z.edge_decay([0.5], [1.0], [0.0], [1.0], U64_MAX),
    lambda: z.VpinDetector(100.0, U64_MAX),
    lambda: z.HawkesProcess(0.1, 0.5, 1.0, U64_MAX),
    lambda: z.mutual_information([1.0, 2.0], [1.0, 2.0], 2**40),
    lambda: z.transfer_entropy([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1, 2**22),  # B^3 = 2^66 would wrap
])
def test_oversized_tables_are_memory_errors(call):
    with pytest.raises(MemoryError):
        call()


# --- logit ------------------------------------------------------------------------------------

def test_logit_functions():
    assert z.logit(0.5) == 0.0
    assert z.logit(0.0) == pytest.approx(-34.538776, abs=1e-6) and z.logit(1.0) == pytest.approx(34.539576, abs=1e-6)
    assert math.isnan(z.logit(NAN))
    assert (z.sigmoid(0.0), z.sigmoid_prime(0.0), z.sigmoid_double_prime(0.0)) == (0.5, 0.25, 0.0)
    assert (z.sigmoid(-800.0), z.sigmoid(800.0)) == (0.0, 1.0)
    xs = np.linspace(-30, 30, 61)
    assert [z.sigmoid(x) for x in xs] == pytest.approx(list(stats.logistic.cdf(xs)), rel=1e-12)
    xs = xs[xs <= 5]  # (1 - s) * s cancels for large positive x
    assert [z.sigmoid_prime(x) for x in xs] == pytest.approx(list(stats.logistic.pdf(xs)), rel=1e-9)


def test_logit_reservation_and_spread():
    assert z.logit_reservation_price(0.5, 0, 0.1, 0.2, 1) == 0.5
    assert z.logit_reservation_price(0.5, 10, 0.1, 0.2, 1) == pytest.approx(1 / (1 + math.exp(0.04)))
    assert z.logit_reservation_price(0.5, -10, 0.1, 0.2, 1) > 0.5
    assert z.logit_reservation_price(0.999, 0, 0.1, 0.2, 1) == 0.99
    assert z.logit_reservation_price(0.7, INF, 0.1, 0.2, 1) == 0.7
    assert z.logit_optimal_spread(0.2, 0, 0.1, 1.5, 1) == pytest.approx(0.323693, abs=1e-6)
    assert z.logit_optimal_spread(0.2, 0, 0.0, 1.5, 1) == 0.0 and z.logit_optimal_spread(0.2, 0, 0.1, 0.0, 1) == 0.0
    assert z.logit_optimal_spread(10.0, 0, 0.1, 1.5, 1000) == 1.0


def test_logit_greeks_and_attribution():
    g = z.logit_greeks(0.5, 100, True)
    assert (g.delta, g.gamma, g.belief_vega) == (25.0, 0.0, 240.0) and g.theta == pytest.approx(-1 / 48)
    n = z.logit_greeks(0.5, 100, False)
    assert (n.delta, n.theta, n.belief_vega) == (-25.0, -g.theta, -240.0)
    assert math.isfinite(z.logit_greeks(0.5, 100, True, t_hours=0.0).theta)
    assert repr(z.logit_greeks(NAN, 1, True)) == "LogitGreeks(delta=0.000000, gamma=0.000000, theta=0.000000, belief_vega=0.000000)"
    a = z.logit_pnl_decompose(0.5, 0.6, 100, True, 0.2, 0.2)
    assert a.directional == pytest.approx(25 * math.log(1.5)) and a.curvature == 0.0
    assert a.residual == pytest.approx(10.0 - 25 * math.log(1.5))
    assert repr(z.logit_pnl_decompose(0.4, 0.4, 10, True, 0.2, 0.2)) == (
        "LogitPnlAttribution(dir=0.000000, curv=0.000000, vega=0.000000, corr=0.000000, res=0.000000)")


# --- quant: detectors and Hawkes ---------------------------------------------------------------

def test_ofi_tracker():
    t = z.OfiTracker()
    assert repr(t) == "OfiTracker(cumulative=0.0000)"
    assert [t.update(100, 50), t.update(120, 40), t.update(120, 40)] == [0.0, 30.0, 0.0]
    assert t.cumulative() == 30.0
    t.reset()
    assert t.update(1, 1) == 0.0 and t.cumulative() == 0.0


def test_vpin_detector():
    d = z.VpinDetector(100, 2)
    assert d.update(0.5, 60, True) == 0.0
    assert d.update(0.5, 50, False) == pytest.approx(10 / 110)
    assert d.update(0.5, 500, True) == pytest.approx(510 / 610)
    assert d.update(0.5, -100, True) == 1.0
    assert repr(d) == "VpinDetector(buckets=2/2, vpin=1.0000)"
    d.reset()
    assert d.current_vpin() == 0.0
    assert repr(z.VpinDetector(0.0, 0)) == "VpinDetector(buckets=0/1, vpin=0.0000)"


def test_cusum_detector():
    c = z.CusumDetector()
    assert not c.update(1.0)
    assert not any(c.update(1.0) for _ in range(50))
    # 0, 1, 2: z = 0, then 0.5 / sqrt(0.5), then 1 / 1: the upper sum passes 1.0 on the third value.
    c = z.CusumDetector(threshold=1.0)
    assert [c.update(x) for x in (0.0, 1.0)] == [False, False]
    assert c.upper() == pytest.approx(math.sqrt(0.5))
    assert c.update(2.0) and (c.upper(), c.lower()) == (0.0, 0.0)
    assert repr(z.CusumDetector(-3.0)) == "CusumDetector(upper=0.0000, lower=0.0000, threshold=0.0)"
    assert z.CusumDetector(1.0, -5.0).update(0.0)


def test_hawkes_process():
    h = z.HawkesProcess()
    assert h.intensity(123.0) == 0.1 and h.expected_events(0.0, 2.0) == pytest.approx(0.2)
    assert h.branching_ratio() == 0.5
    h.add_event(0.0)
    assert h.intensity(1.0) == pytest.approx(0.1 + 0.5 * math.exp(-1))
    assert h.intensity(0.0) == 0.1 and h.intensity(-1.0) == 0.1
    assert h.expected_events(0.0, 1.0) == pytest.approx(0.1 + 0.5 * (1 - math.exp(-1)))
    assert h.expected_events(0.0, 0.0) == 0.0 and h.expected_events(0.0, -5.0) == 0.0
    assert h.intensity_now() == pytest.approx(0.1, abs=1e-12)
    capped = z.HawkesProcess(max_events=5)
    for ts in [100.0, 1.0] + [float(i) for i in range(10)]:
        capped.add_event(ts)
    assert capped.event_count() == 10
    assert z.HawkesProcess(beta=0.0).branching_ratio() == pytest.approx(0.5 / 1e-10)
    h.reset()
    assert repr(h) == "HawkesProcess(mu=0.1000, alpha=0.5000, beta=1.0000, events=0)"


# --- quant: microstructure ---------------------------------------------------------------------

def test_microstructure():
    assert z.roll_spread([0.01, -0.01, 0.01, -0.01]) == pytest.approx(0.02)
    assert z.roll_spread([1.0]) == 0.0 and z.roll_spread([1.0, 2.0, 3.0, 4.0]) == 0.0
    assert z.amihud_ratio([0.1, NAN, 0.2], [1.0, 5.0, 0.0]) == pytest.approx(0.1)
    assert err(ValueError, z.amihud_ratio, [1.0], []) == "returns and volumes must have the same length"
    assert err(ValueError, z.kyles_lambda, [1.0], []) == "price_changes and signed_volumes must have the same length"
    rng = np.random.default_rng(7)
    sv = rng.normal(size=100)
    dp = 0.3 * sv + rng.normal(scale=0.1, size=100)
    assert z.kyles_lambda(list(dp), list(sv)) == pytest.approx(np.polyfit(sv, dp, 1)[0], rel=1e-10)
    assert z.kyles_lambda([1.0, 2.0], [3.0, 3.0]) == 0.0
    assert z.weighted_mid([(0.40, 0.0)], [(0.60, 0.0)]) == 0.5
    assert z.weighted_mid([(0.40, 100.0), (0.1, 1e9)], [(0.60, 300.0)]) == pytest.approx(0.45)
    assert z.weighted_mid([], [(0.6, 1.0)]) == 0.0
    bids = [(0.5 - i / 100, 1.0) for i in range(5)]
    assert z.lob_imbalance(bids, [(0.6, 1.0), (0.61, 1.0)]) == pytest.approx(3 / 7)
    assert z.lob_imbalance(bids, [(0.6, 1.0), (0.61, 1.0)], 0) == 0.0
    assert z.lob_imbalance(bids, []) == 1.0
    assert z.effective_spread(0.52, 0.50, True) == pytest.approx(0.04)
    assert z.realized_spread(0.52, 0.50, False) == pytest.approx(-0.04)


# --- quant: information measures ---------------------------------------------------------------

def test_entropies_and_divergence():
    assert z.shannon_entropy(0.5) == 1.0 and z.shannon_entropy(0.1) == pytest.approx(stats.entropy([0.1, 0.9], base=2))
    assert [z.shannon_entropy(p) for p in (0.0, 1.0, -0.3, 1.7, NAN)] == [0.0] * 5
    assert z.joint_entropy([0.25] * 4) == 2.0 and z.joint_entropy([0.5, 0.0, -1.0, 0.5]) == 1.0
    p, q = [0.2, 0.3, 0.5], [0.4, 0.4, 0.2]
    assert z.kl_divergence(p, q) == pytest.approx(stats.entropy(p, q), rel=1e-12)
    assert z.kl_divergence([0.5, 0.5], [1.0, 0.0]) == pytest.approx(0.5 * math.log(0.5) + 0.5 * math.log(0.5 / 1e-15))
    assert err(ValueError, z.kl_divergence, [1.0], []) == "p and q must have the same length"


def _bins(v, b):
    lo, hi = np.nanmin(v), np.nanmax(v)
    w = max(hi - lo, 1e-15)
    return np.minimum(np.floor((v - lo) / w * b), b - 1).astype(int)


def test_mutual_information_against_sklearn():
    from sklearn.metrics import mutual_info_score
    rng = np.random.default_rng(11)
    x = rng.normal(size=500)
    y = x + rng.normal(scale=0.5, size=500)
    assert z.mutual_information(list(x), list(y), 8) == pytest.approx(
        mutual_info_score(_bins(x, 8), _bins(y, 8)), rel=1e-10)
    assert z.mutual_information(list(range(10)), list(range(10))) == pytest.approx(math.log(10))
    assert z.mutual_information([1.0] * 5, [2.0] * 5) == 0.0 and z.mutual_information([1.0], [1.0]) == 0.0
    assert z.mutual_information(list(x), list(y), 0) == z.mutual_information(list(x), list(y), 2)
    assert err(ValueError, z.mutual_information, [1.0], []) == "x and y must have the same length"


def test_transfer_entropy():
    rng = np.random.default_rng(13)
    src = list(rng.normal(size=400))
    tgt = [0.0] + src[:-1]
    assert z.transfer_entropy(src, tgt) > 0.5
    assert z.transfer_entropy(src, tgt, 0) == z.transfer_entropy(src, tgt, 1)
    assert z.transfer_entropy([1.0] * 400, tgt) == 0.0
    assert z.transfer_entropy([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 2) == 0.0
    assert z.transfer_entropy(src, tgt, U64_MAX) == 0.0  # no lag + 1 wrap
    assert err(ValueError, z.transfer_entropy, [1.0], []) == "source and target must have the same length"


# --- quant: time-series diagnostics ----------------------------------------------------------

def test_hurst_and_half_life():
    assert z.hurst_exponent([1.0] * 10) == 0.5 and z.hurst_exponent(list(range(25))) == 0.5
    assert z.hurst_exponent([3.0] * 100) == 0.5
    assert z.hurst_exponent([float(i) for i in range(64)]) == pytest.approx(0.9947, abs=1e-4)
    noise = list(np.random.default_rng(2).normal(size=2048))
    assert 0.0 <= z.hurst_exponent(noise) <= 1.0
    assert z.signal_half_life([1.0, 0.5, 0.25, 0.125]) == pytest.approx(1.0)
    assert [z.signal_half_life(v) for v in ([1, 2, 3, 4], [1, -1, 1, -1, 1], [1, 2])] == [0.0, 0.0, 0.0]


def test_variance_ratio():
    rng = np.random.default_rng(17)
    r = rng.normal(size=300)
    s = np.convolve(r, np.ones(3), "valid")
    want = np.var(s, ddof=1) / (3 * np.var(r, ddof=1))
    assert z.variance_ratio(list(r), 3) == pytest.approx(want, rel=1e-10)
    assert z.variance_ratio([1.0, -1.0] * 10) == 0.0
    assert z.variance_ratio([1.0, 2.0], 2) == 1.0 and z.variance_ratio([5.0] * 10) == 1.0
    assert z.variance_ratio(list(r), 0) == z.variance_ratio(list(r), 2)
    assert z.variance_ratio(list(r), U64_MAX) == 1.0  # no period + 1 wrap


# --- quant: Greeks and risk statistics -------------------------------------------------------

def test_prediction_greeks():
    g = z.prediction_greeks(0.5, 100, True)
    assert repr(g) == "PredictionGreeks(delta=39.8942, gamma=199.4711, theta=-0.1662, vega=39.8942)"
    assert z.prediction_greeks(0.5, 100, False).delta == -g.delta
    assert repr(z.prediction_greeks(-1.0, 1, True)) == repr(z.prediction_greeks(0.001, 1, True))
    assert repr(z.prediction_greeks(0.5, 100, True, vol=0.0)).endswith("gamma=0.0000, theta=-0.0000, vega=39.8942)")
    nan = z.prediction_greeks(NAN, 100, True)
    assert (nan.delta, nan.gamma, nan.theta, nan.vega) == (0.0, 0.0, 0.0, 0.0)
    # The quantile's accuracy shows through the density: compare with scipy.
    g = z.prediction_greeks(0.8, 1.0, True)
    assert g.delta == pytest.approx(stats.norm.pdf(stats.norm.ppf(0.8)), rel=1e-8)


def test_deflated_sharpe():
    assert z.deflated_sharpe(1.0, 1, 5, 0, 3) == 1.0 and z.deflated_sharpe(1.0, 100, 0, 0, 3) == 1.0
    # One trial: nothing to deflate, the plain one-sided test of the Sharpe ratio.
    sr, n = 0.1, 100
    v = (1 + 0.5 * sr * sr) / (n - 1)
    assert z.deflated_sharpe(sr, n, 1, 0.0, 3.0) == pytest.approx(stats.norm.sf(sr / math.sqrt(v)), abs=1e-6)
    assert z.deflated_sharpe(0.0, n, 1, 0.0, 3.0) == pytest.approx(0.5, abs=1e-6)
    # More trials raise the bar.
    assert z.deflated_sharpe(2.0, n, 100, 0.0, 3.0) > z.deflated_sharpe(2.0, n, 10, 0.0, 3.0)
    emax = 0.4227843351 * stats.norm.ppf(1 - 1 / 10) + 0.5772156649 * stats.norm.ppf(1 - 1 / (10 * math.e))
    assert z.deflated_sharpe(2.0, n, 10, 0.0, 3.0) == pytest.approx(
        stats.norm.sf((2.0 - emax) / math.sqrt((1 + 0.5 * 4.0) / 99)), abs=1e-6)


def test_multiple_testing_against_statsmodels():
    from statsmodels.stats.multitest import multipletests
    assert z.benjamini_hochberg([0.01, 0.04, 0.03, 0.2]) == [True, False, False, False]
    assert z.benjamini_hochberg([0.01, 0.026, 0.03, 0.9]) == [True, True, True, False]
    assert z.benjamini_hochberg([]) == []
    p = list(np.random.default_rng(19).uniform(0, 0.1, 40))
    assert z.benjamini_hochberg(p, 0.05) == list(multipletests(p, 0.05, "fdr_bh")[0])
    assert z.benjamini_hochberg([NAN, 0.001]) == [False, True]
    assert z.bonferroni_threshold(0.05, 0) == 0.05 and z.bonferroni_threshold(0.05, 10) == pytest.approx(0.005)


def test_cornish_fisher():
    rng = np.random.default_rng(23)
    r = rng.standard_t(5, size=500) * 0.01
    mu, sd = r.mean(), r.std()
    s, k = stats.skew(r), stats.kurtosis(r, fisher=False)
    zq = stats.norm.ppf(0.05)
    zcf = zq + (zq**2 - 1) * s / 6 + (zq**3 - 3 * zq) * (k - 3) / 24 - (2 * zq**3 - 5 * zq) * s**2 / 36
    var = z.cornish_fisher_var(list(r))
    assert var == pytest.approx(-(mu + sd * zcf), rel=1e-7)
    assert z.cornish_fisher_cvar(list(r)) == pytest.approx(-r[r <= -var].mean(), rel=1e-12)
    assert z.cornish_fisher_var([0.1, 0.2]) == 0.0 and z.cornish_fisher_var([0.1] * 5) == 0.0
    assert z.cornish_fisher_cvar([-0.02] * 5) == pytest.approx(0.02) and z.cornish_fisher_cvar([0.02] * 5) == 0.0


def test_information_coefficient_against_scipy():
    rng = np.random.default_rng(29)
    a = rng.integers(0, 5, 60).astype(float)
    b = a + rng.normal(size=60)
    assert z.information_coefficient(list(a), list(b)) == pytest.approx(stats.spearmanr(a, b)[0], rel=1e-12)
    assert z.information_coefficient([1.0], [2.0]) == 0.0 and z.information_coefficient([1.0] * 4, [1, 2, 3, 4]) == 0.0
    assert z.information_coefficient([1, 2, 3], [1, 8, 27]) == pytest.approx(1.0)
    assert err(ValueError, z.information_coefficient, [1.0], []) == "predictions and outcomes must have the same length"


def test_ledoit_wolf():
    rng = np.random.default_rng(31)
    x = rng.normal(size=(40, 4)) @ rng.normal(size=(4, 4))
    cov, d = z.ledoit_wolf_shrinkage(x.tolist())
    s = np.cov(x, rowvar=False)
    cov = np.array(cov)
    assert 0.0 <= d <= 1.0
    assert np.allclose(cov[~np.eye(4, dtype=bool)], (1 - d) * s[~np.eye(4, dtype=bool)], rtol=1e-12)
    assert np.trace(cov) == pytest.approx(np.trace(s), rel=1e-12)
    assert np.array_equal(cov, cov.T)
    one, d1 = z.ledoit_wolf_shrinkage([[1.0], [3.0], [2.0]])
    assert one == [[pytest.approx(1.0)]] and d1 == 1.0
    zero, d0 = z.ledoit_wolf_shrinkage([[1.0, 2.0]] * 3)
    assert zero == [[0.0, 0.0], [0.0, 0.0]] and d0 == 1.0
    for rows, text in [([], "Need at least 2 observations"), ([[1.0]], "Need at least 2 observations"),
                       ([[], []], "Empty returns"), ([[1.0, 2.0], [1.0, 2.0, 3.0]], "All rows must have the same length")]:
        assert err(ValueError, z.ledoit_wolf_shrinkage, rows) == text


def test_variance_ratio_matches_fresh_period_sums():
    rng = np.random.default_rng(9)
    r = rng.normal(size=5003)
    r[1000:1400] = 0.25
    for q in (2, 5, 13):
        s = np.array([math.fsum(r[i:i + q]) for i in range(len(r) - q + 1)])
        want = np.var(s, ddof=1) / (q * np.var(r, ddof=1))
        assert z.variance_ratio(r.tolist(), q) == pytest.approx(want, rel=1e-12)


def bh_reference(p, alpha):
    m = len(p)
    key = [(1, 0.0) if math.isnan(v) else (0, v) for v in p]
    idx = sorted(range(m), key=lambda i: key[i])  # stable: ties keep input order
    k = 0
    for j in range(1, m + 1):
        if p[idx[j - 1]] <= (j / m) * alpha:
            k = j
    out = [False] * m
    for j in range(k):
        out[idx[j]] = True
    return out


@pytest.mark.parametrize("m", [10, 600, 5000])
def test_benjamini_hochberg_long_inputs_with_ties_nan_and_signed_zero(m):
    rng = np.random.default_rng(m)
    p = np.round(rng.uniform(0, 0.05, m), 4)
    p[rng.random(m) < 0.05] = np.nan
    p[rng.random(m) < 0.02] = 0.0
    p[rng.random(m) < 0.02] = -0.0
    p = p.tolist()
    for alpha in (0.01, 0.05, 0.2):
        assert z.benjamini_hochberg(p, alpha) == bh_reference(p, alpha)


@pytest.mark.parametrize("alpha", [0.0, -0.05, 1e-300, 0.05, 1.0, 1.5, math.inf, -math.inf, math.nan])
@pytest.mark.parametrize("m", [1, 7, 513, 4099])
def test_benjamini_hochberg_values_on_their_thresholds_negative_and_any_alpha(m, alpha):
    # p-values sitting exactly on the step-up thresholds (j / m) * alpha, just
    # beside them, negative, infinite and NaN: the rejections match the
    # sorted step-up rule for every alpha.
    rng = np.random.default_rng(m)
    a = alpha if math.isfinite(alpha) and alpha != 0 else 0.05
    j = rng.integers(1, m + 1, m)
    p = (j / m) * a
    p = np.where(rng.random(m) < 0.3, np.nextafter(p, np.inf), p)
    p = np.where(rng.random(m) < 0.1, -p, p)
    p[rng.random(m) < 0.03] = np.nan
    p[rng.random(m) < 0.02] = -np.inf
    p[rng.random(m) < 0.02] = np.inf
    p = p.tolist()
    assert z.benjamini_hochberg(p, alpha) == bh_reference(p, alpha)
