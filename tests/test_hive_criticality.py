"""CriticalityMonitor: the fifteen indicators of compute_report, checked on
worked examples and against numpy (eigenvalues, correlations, regressions),
and the avalanche reserve."""

import math
import time
from collections import Counter

import numpy as np
import pytest

import _zorvane as z

NAN = float("nan")


def prices_from(returns, start=100.0):
    return list(start * np.exp(np.concatenate([[0.0], np.cumsum(returns)])))


def report(prices, volumes=None, spreads=None, monitor=None, **kw):
    m = monitor or z.CriticalityMonitor()
    return m.compute_report(prices, volumes or {}, spreads or {}, **kw)


def returns_of(prices):
    return np.diff(np.log(np.asarray(prices, dtype=float)))


def tail_corr(x, y):
    m = min(len(x), len(y))
    return float(np.corrcoef(x[len(x) - m:], y[len(y) - m:])[0, 1])


# --- surface ----------------------------------------------------------------------------

def test_surface():
    c = z.CriticalityMonitor
    assert c.__text_signature__ == "(avalanche_reserve_pct=0.15, avalanche_deploy_threshold=0.30, total_capital=100000.0)"
    assert c.compute_report.__text_signature__ == (
        "($self, price_series, volume_series, feed_spreads, vpin_aggregate=0.0, bocpd_probability=0.0, "
        "vine_tail_risk=0.0)")
    assert c.compute_report.__doc__ == "Compute a full 15-indicator criticality report."
    assert c.avalanche_check.__doc__ == (
        "Check if avalanche reserve should be deployed.\nReturns the amount to deploy (0.0 if below threshold).")
    assert c.replenish_reserve.__doc__ == "Replenish the avalanche reserve by the given amount."
    assert c.reserve_remaining.__doc__ == "Return the current avalanche reserve remaining."
    assert not hasattr(c(), "reserve")
    assert isinstance(report({}), z.CriticalityReport)


@pytest.mark.parametrize("call, arg", [
    (lambda m: m.compute_report([], {}, {}), "price_series"),
    (lambda m: m.compute_report({"a": "123"}, {}, {}), "price_series"),
    (lambda m: m.compute_report({"a": [1.0, "x"]}, {}, {}), "price_series"),
    (lambda m: m.compute_report({1: [1.0, 2.0]}, {}, {}), "price_series"),
    (lambda m: m.compute_report({}, {"a": None}, {}), "volume_series"),
    (lambda m: m.compute_report({}, {}, {"f": "wide"}), "feed_spreads"),
    (lambda m: m.compute_report({}, {}, {}, vpin_aggregate="x"), "vpin_aggregate"),
    (lambda m: m.avalanche_check("deep"), "market_drawdown"),
    (lambda m: m.replenish_reserve(None), "amount"),
])
def test_bad_arguments_raise_and_change_nothing(call, arg):
    m = z.CriticalityMonitor()
    first = m.compute_report({}, {}, {"f": 0.5})
    with pytest.raises(TypeError, match=arg):
        call(m)
    # Nothing was appended to the spread history: the trend still sees one entry before this call.
    nxt = m.compute_report({}, {}, {"f": 0.7})
    assert nxt.spread_widening == pytest.approx(0.2)
    assert m.reserve_remaining() == 15000.0
    assert first.liquidity_score == 0.5


# --- neutral values and pass-through ----------------------------------------------------

def test_empty_input_gives_neutral_report():
    before = time.time()
    r = report({}, vpin_aggregate=0.4, bocpd_probability=0.25, vine_tail_risk=0.125)
    assert (r.correlation_convergence, r.contagion_score, r.transfer_entropy_surge, r.amihud_ratio,
            r.vol_signature_noise, r.spread_widening) == (0.0,) * 6
    assert (r.hurst_exponent, r.two_scale_vol_ratio, r.market_entropy, r.liquidity_score) == (0.5, 1.0, 1.0, 1.0)
    assert r.cusum_trigger_count == 0 and r.regime_shift_detected is False
    assert (r.vpin_aggregate, r.bocpd_probability, r.vine_tail_risk) == (0.4, 0.25, 0.125)
    assert before - 1 <= r.timestamp <= time.time() + 1


def test_single_price_markets_have_no_returns():
    r = report({"a": [1.0], "b": []}, {"a": [5.0]})
    assert r.correlation_convergence == 0.0 and r.hurst_exponent == 0.5 and r.amihud_ratio == 0.0


# --- correlation, contagion (numpy eigenvalues) -----------------------------------------

ALT = [0.01, -0.01] * 10
SQ = [0.01, 0.01, -0.01, -0.01] * 5


@pytest.mark.parametrize("b_returns, convergence, contagion", [
    (ALT, 1.0, 1.0),                       # moving in perfect step
    ([-x for x in ALT], 1.0, 1.0),         # perfectly opposed: top eigenvalue 2 of [[1,-1],[-1,1]]
    (SQ, 0.0, 0.5),                        # uncorrelated
])
def test_two_market_worked_examples(b_returns, convergence, contagion):
    r = report({"a": prices_from(ALT), "b": prices_from(b_returns)})
    assert r.correlation_convergence == pytest.approx(convergence, abs=1e-9)
    assert r.contagion_score == pytest.approx(contagion, abs=1e-9)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_contagion_is_top_eigenvalue_of_newest_aligned_correlations(seed):
    rng = np.random.default_rng(seed)
    common = rng.normal(0, 0.01, 60)
    series = {}
    for i, n in enumerate([61, 45, 30, 52, 40]):
        sign = -1.0 if i % 2 else 1.0
        r = sign * common[-(n - 1):] * rng.uniform(0.5, 2) + rng.normal(0, 0.01, n - 1)
        series[f"m{i}"] = prices_from(r)
    rets = [returns_of(series[k]) for k in sorted(series)]
    k = len(rets)
    c = np.eye(k)
    for i in range(k):
        for j in range(i + 1, k):
            c[i, j] = c[j, i] = tail_corr(rets[i], rets[j])
    r = report(series)
    iu = np.triu_indices(k, 1)
    assert r.correlation_convergence == pytest.approx(np.abs(c[iu]).mean(), rel=1e-9)
    assert r.contagion_score == pytest.approx(np.linalg.eigvalsh(c).max() / k, rel=1e-9)
    assert r.contagion_score > 0.5


def test_series_of_different_lengths_are_compared_over_their_newest_values():
    rng = np.random.default_rng(7)
    shared = rng.normal(0, 0.01, 30)
    early = rng.normal(0, 0.05, 25)  # only the longer market has this older stretch
    long = prices_from(np.concatenate([early, shared]))
    short = prices_from(shared)
    r = report({"long": long, "short": short})
    assert r.correlation_convergence == pytest.approx(1.0, abs=1e-9)
    trimmed = report({"long": prices_from(shared, 7.0), "short": short})
    assert r.transfer_entropy_surge == pytest.approx(trimmed.transfer_entropy_surge, abs=1e-12)


def test_regime_shift_compares_with_the_previous_call():
    m = z.CriticalityMonitor()
    step = {"a": prices_from(ALT), "b": prices_from(ALT)}
    flags = [m.compute_report(p, {}, {}).regime_shift_detected for p in (step, step, {}, {})]
    assert flags == [True, False, True, False]


# --- persistence, volatility signature, entropy, tail counts ----------------------------

def rs_hurst(x):
    x = np.asarray(x)
    pts = []
    for w in [10, 20, 40, 80, 160, 320]:
        if w > len(x):
            continue
        chunks = x[: len(x) // w * w].reshape(-1, w)
        sd = chunks.std(axis=1)
        dev = np.cumsum(chunks - chunks.mean(axis=1, keepdims=True), axis=1)
        keep = sd >= 1e-15
        if keep.any():
            pts.append((math.log(w), math.log(((dev.max(1) - dev.min(1))[keep] / sd[keep]).mean())))
    xs, ys = np.array(pts).T
    return float(np.clip(np.polyfit(xs, ys, 1)[0], 0, 1))


def test_indicators_of_pooled_returns_match_numpy():
    rng = np.random.default_rng(11)
    a = prices_from(rng.standard_t(3, 130) * 0.01)
    b = prices_from(rng.normal(0, 0.02, 90))
    pooled = np.concatenate([returns_of(a), returns_of(b)])  # market order "a" then "b"
    r = report({"b": b, "a": a})
    assert r.hurst_exponent == pytest.approx(rs_hurst(pooled), abs=1e-9)
    vs = [math.sqrt(np.mean(pooled[::s] ** 2)) for s in (1, 2, 5, 10, 20)]
    assert r.vol_signature_noise == pytest.approx(np.std(vs), rel=1e-9)
    assert r.two_scale_vol_ratio == pytest.approx(vs[0] / vs[4], rel=1e-9)
    bins = np.floor((pooled - pooled.min()) / np.ptp(pooled) * 19 + 0.5).astype(int)
    p = np.bincount(bins, minlength=20) / len(pooled)
    p = p[p > 0]
    assert r.market_entropy == pytest.approx(-(p * np.log(p)).sum() / math.log(20), rel=1e-9)
    assert r.cusum_trigger_count == int((np.abs(pooled) > 2 * pooled.std()).sum())


@pytest.mark.parametrize("n_returns, hurst, ratio", [
    (19, 0.5, 1.0),      # too short for rescaled range; vs(20) is 0.0
    (20, None, None),    # windows 10 and 20; vs(20) is the first return
])
def test_short_pooled_series(n_returns, hurst, ratio):
    rng = np.random.default_rng(3)
    rets = rng.normal(0, 0.01, n_returns)
    r = report({"a": prices_from(rets)})
    pooled = returns_of(prices_from(rets))
    if hurst is None:
        assert r.hurst_exponent == pytest.approx(rs_hurst(pooled), abs=1e-9)
        assert r.two_scale_vol_ratio == pytest.approx(math.sqrt(np.mean(pooled ** 2)) / abs(pooled[0]), rel=1e-9)
    else:
        assert (r.hurst_exponent, r.two_scale_vol_ratio) == (hurst, ratio)


def test_constant_prices_and_equal_returns():
    flat = report({"a": [5.0] * 30})
    assert flat.market_entropy == 0.0 and flat.cusum_trigger_count == 0
    # Equal non-zero returns: sigma is rounding noise around them, so they exceed 2 sigma.
    equal = report({"a": [1.0, 2.0, 4.0, 8.0, 16.0, 32.0]})
    assert equal.cusum_trigger_count == 5 and equal.market_entropy == 0.0


def test_zero_and_bad_prices_give_zero_returns():
    r = report({"a": [1.0, 0.0, 2.0, -1.0, NAN, 3.0]}, {"a": [1.0] * 6})
    assert r.amihud_ratio == 0.0 and r.market_entropy == 0.0


# --- transfer entropy -------------------------------------------------------------------

def te_by_entropies(source, target):
    """TE as H(T1 | T0) - H(T1 | T0, S0) over three-state symbols."""
    def sym(x):
        th = 0.5 * np.std(x)
        return [0 if v < -th else 2 if v > th else 1 for v in x]
    s, t = sym(source), sym(target)
    n = len(t) - 1

    def cond_entropy(joint, given):
        return -sum(c / n * math.log(c / given[k[:-1]]) for k, c in joint.items())
    tt = Counter((t[i - 1], t[i]) for i in range(1, len(t)))
    t0 = Counter((t[i - 1],) for i in range(1, len(t)))
    tst = Counter((t[i - 1], s[i - 1], t[i]) for i in range(1, len(t)))
    ts = Counter((t[i - 1], s[i - 1]) for i in range(1, len(t)))
    return max(cond_entropy(tt, t0) - cond_entropy(tst, ts), 0.0)


def test_transfer_entropy_surge_matches_conditional_entropies():
    rng = np.random.default_rng(5)
    src = rng.normal(0, 0.01, 80)
    tgt = np.concatenate([[0.0], src[:-1]]) + rng.normal(0, 0.002, 80)  # follows the source by one step
    r = report({"src": prices_from(src), "tgt": prices_from(tgt)})
    rs, rt = returns_of(prices_from(src)), returns_of(prices_from(tgt))
    expected = max(te_by_entropies(rs, rt), te_by_entropies(rt, rs))
    assert expected > 0.3
    assert r.transfer_entropy_surge == pytest.approx(expected, rel=1e-9)


def test_transfer_entropy_needs_ten_common_returns():
    rng = np.random.default_rng(9)
    src = rng.normal(0, 0.01, 9)
    r = report({"a": prices_from(src), "b": prices_from(np.roll(src, 1))})
    assert r.transfer_entropy_surge == 0.0


# --- feeds, spread trend, Amihud --------------------------------------------------------

@pytest.mark.parametrize("spreads, liquidity", [
    ({}, 1.0), ({"x": 0.25, "y": 0.75}, 0.5), ({"x": 1.5}, 0.0), ({"x": -0.5}, 1.0),
])
def test_liquidity_score(spreads, liquidity):
    assert report({}, spreads=spreads).liquidity_score == liquidity


def test_spread_widening_is_the_trend_of_the_last_120_calls():
    m = z.CriticalityMonitor()
    assert m.compute_report({}, {}, {"f": 9.0}).spread_widening == 0.0
    history = [9.0]
    for i in range(120):
        history.append(0.01 * i)
        r = m.compute_report({}, {}, {"f": 0.01 * i})
        window = history[-120:]
        slope = np.polyfit(np.arange(len(window)), window, 1)[0]
        assert r.spread_widening == pytest.approx(max(slope, 0.0), abs=1e-12)
    assert r.spread_widening == pytest.approx(0.01, rel=1e-9)  # the 121st call dropped the 9.0


def test_nan_spread_blocks_the_trend_while_remembered():
    m = z.CriticalityMonitor()
    r = m.compute_report({}, {}, {"f": NAN})
    assert math.isnan(r.liquidity_score)
    assert m.compute_report({}, {}, {"f": 0.5}).spread_widening == 0.0


LN2, LN11, LN09 = math.log(2.0), math.log(1.1), abs(math.log(0.9))


@pytest.mark.parametrize("prices,volumes,want", [
    # return t (price t -> t+1) over volume t, both series read from their start
    ({"a": [1.0, 2.0, 4.0]}, {"a": [1.0, 10.0, 100.0]}, (LN2 / 1 + LN2 / 10) / 2),
    ({"a": [100.0, 110.0, 99.0]}, {"a": [5.0, 10.0, 20.0], "ghost": [1.0]}, (LN11 / 5 + LN09 / 10) / 2),
    # a shorter volume series covers the first returns; zero volumes are skipped
    ({"a": [100.0, 110.0, 99.0, 99.0]}, {"a": [0.0, 4.0]}, LN09 / 4),
    ({"a": [100.0, 110.0, 99.0, 99.0]}, {"a": [4.0, 0.0]}, LN11 / 4),
    ({"a": [100.0, 110.0, 99.0]}, {"a": [0.0, 0.0, 0.0]}, 0.0),
    # the terms of all markets are averaged together
    ({"a": [1.0, 2.0, 4.0], "b": [1.0, 2.0]}, {"a": [1.0, 10.0], "b": [2.0]}, (LN2 + LN2 / 10 + LN2 / 2) / 3),
])
def test_amihud_pairs_return_t_with_volume_t(prices, volumes, want):
    assert report(prices, volumes).amihud_ratio == pytest.approx(want, rel=1e-12, abs=0.0)


# --- avalanche reserve ------------------------------------------------------------------

def test_avalanche_reserve_walkthrough():
    m = z.CriticalityMonitor()
    steps = [
        (m.reserve_remaining, (), 15000.0, 15000.0),
        (m.avalanche_check, (0.30,), 0.0, 15000.0),
        (m.avalanche_check, (-0.45,), 7500.0, 7500.0),
        (m.avalanche_check, (0.45,), 3750.0, 3750.0),
        (m.replenish_reserve, (1000.0,), None, 4750.0),
        (m.avalanche_check, (0.9,), 4750.0, 0.0),
        (m.avalanche_check, (0.9,), 0.0, 0.0),
        (m.replenish_reserve, (1e9,), None, 15000.0),
        (m.replenish_reserve, (NAN,), None, 15000.0),
        (m.replenish_reserve, (-20000.0,), None, -5000.0),
        (m.avalanche_check, (0.9,), 0.0, -5000.0),
    ]
    for fn, args, result, remaining in steps:
        got = fn(*args)
        assert got is None if result is None else got == pytest.approx(result)
        assert m.reserve_remaining() == pytest.approx(remaining)


@pytest.mark.parametrize("kwargs, drawdown, released", [
    ({"avalanche_reserve_pct": 0.1, "total_capital": 1000.0}, 0.6, 100.0),
    ({"avalanche_deploy_threshold": 0.0}, 0.01, 15000.0),
    ({"avalanche_deploy_threshold": NAN}, 0.9, 0.0),
    ({"total_capital": 0.0}, 0.9, 0.0),
])
def test_avalanche_constructor_values_are_stored_unchanged(kwargs, drawdown, released):
    assert z.CriticalityMonitor(**kwargs).avalanche_check(drawdown) == released
