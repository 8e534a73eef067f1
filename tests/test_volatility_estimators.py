"""The volatility estimators against numpy on numpy and list input: lengths
around the vector widths and the estimators' blocks of 512, invalid prices
(zero, negative, infinite, NaN) among valid ones, extreme but valid ratios."""

import math

import numpy as np
import pytest

import _zorvane as z

SIZES = [2, 3, 8, 9, 17, 511, 512, 513, 514, 1025, 4099]


def valid(x):
    return (x > 0) & np.isfinite(x)


def prices(n, seed, bad):
    rng = np.random.default_rng(seed)
    p = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    if bad:
        where = rng.random(n) < 0.05
        p[where] = rng.choice([0.0, -1.0, math.inf, -math.inf, math.nan], int(where.sum()))
    return p


@pytest.mark.parametrize("bad", [False, True])
@pytest.mark.parametrize("n", SIZES)
def test_estimate_volatility_is_numpys_std_of_the_valid_log_returns(n, bad):
    p = prices(n, n, bad)
    ok = valid(p[1:]) & valid(p[:-1])
    want = np.std(np.log(p[1:][ok] / p[:-1][ok])) if ok.any() else 0.0
    for arg in (p, p.tolist()):
        assert z.estimate_volatility(arg, False) == pytest.approx(want, rel=1e-12, abs=1e-300)


@pytest.mark.parametrize("bad", [False, True])
@pytest.mark.parametrize("n", SIZES)
def test_range_estimators_are_numpys(n, bad):
    p = prices(n, n + 1, bad)
    rng = np.random.default_rng(n)
    h = p * np.exp(np.abs(rng.normal(0, 0.005, n)))
    lo = p * np.exp(-np.abs(rng.normal(0, 0.005, n)))
    o = p * np.exp(rng.normal(0, 0.002, n))
    c = p * np.exp(rng.normal(0, 0.002, n))
    if bad:
        h[::7] = lo[::7] / 2  # high below low: the bar does not count for Parkinson
    ok = valid(h) & valid(lo) & (lo <= h)
    park = math.sqrt(np.sum(np.log(h[ok] / lo[ok]) ** 2) / (4 * math.log(2) * n))
    assert z.parkinson_vol(h, lo, False) == pytest.approx(park, rel=1e-12)
    bars = valid(o) & valid(h) & valid(lo) & valid(c)
    hl, co = np.log(h[bars] / lo[bars]), np.log(c[bars] / o[bars])
    gk = math.sqrt(max(np.mean(0.5 * hl * hl - 0.3862943611198906 * co * co), 0.0)) if bars.any() else 0.0
    assert z.garman_klass_vol(o, h, lo, c, False) == pytest.approx(gk, rel=1e-12)


def test_extreme_valid_ratios_keep_their_exact_logarithms():
    # Ratios far into the subnormal range and near the largest double.
    p = np.array([1e300, 1e-20, 1e-10, 1e298, 3.0, 2.0])
    r = np.log(p[1:] / p[:-1])
    assert z.estimate_volatility(p, False) == pytest.approx(np.std(r), rel=1e-12)
    h, lo = np.array([1e300, 2.0, 5e-300]), np.array([1e-8, 1.0, 5e-300])
    assert z.parkinson_vol(h, lo, False) == pytest.approx(
        math.sqrt(np.sum(np.log(h / lo) ** 2) / (12 * math.log(2))), rel=1e-12)
    # A ratio past the largest double is an infinite log, as numpy has it.
    assert z.parkinson_vol([1e300, 2.0], [1e-300, 1.0], False) == math.inf
