"""Resampling and labelling: fractional differencing with its ADF search,
CUSUM sampling and barrier labels, bootstrap, block bootstrap and inference,
checked against an independent Python stream and numpy/scipy/statsmodels."""

import math

import numpy as np
import pytest
from scipy import stats
from statsmodels.tsa.stattools import adfuller

import _zorvane as z
from conftest import needs_bad_alloc

NAN, INF = float("nan"), float("inf")
M64 = (1 << 64) - 1


def err(exc, fn, *args, **kw):
    with pytest.raises(exc) as e:
        fn(*args, **kw)
    return str(e.value)


# --- an independent model of the seeded stream ------------------------------------------

class Rng:
    """xoshiro256++ seeded through SplitMix64."""

    def __init__(self, seed):
        z_ = seed
        self.s = []
        for _ in range(4):
            z_ = (z_ + 0x9E3779B97F4A7C15) & M64
            v = z_
            v = ((v ^ (v >> 30)) * 0xBF58476D1CE4E5B9) & M64
            v = ((v ^ (v >> 27)) * 0x94D049BB133111EB) & M64
            self.s.append(v ^ (v >> 31))

    @staticmethod
    def rotl(x, k):
        return ((x << k) | (x >> (64 - k))) & M64

    def u64(self):
        s0, s1, s2, s3 = self.s
        r = (self.rotl((s0 + s3) & M64, 23) + s0) & M64
        t = (s1 << 17) & M64
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        s3 = self.rotl(s3, 45)
        self.s = [s0, s1, s2, s3]
        return r

    def uniform(self):
        return (self.u64() >> 11) * 2.0 ** -53

    def index(self, m):
        return int(self.uniform() * float(m)) % m


def py_sum(xs):
    s = -0.0
    for x in xs:
        s += x
    return s


def py_mean(xs):
    return py_sum(xs) / len(xs) if xs else 0.0


def py_summary(point, t, conf):
    r = len(t)
    mu = py_mean(t)
    se = math.sqrt(py_sum([(x - mu) ** 2 for x in t]) / (r - 1)) if r >= 2 else 0.0
    s = sorted(t)
    a = (1.0 - conf) * 0.5
    lo = min(max(math.floor(a * r), 0), r - 1)
    hi = min(max(math.ceil((1.0 - a) * r), 0), r - 1)
    bias = mu - point
    return point, s[lo], s[hi], se, bias if math.isfinite(bias) else 0.0


def fields(res):
    return res.point_estimate, res.ci_lower, res.ci_upper, res.std_error, res.bias


# --- fractional differencing ------------------------------------------------------------

def np_weights(d, thr=1e-5):
    w = [1.0]
    k = 1
    while True:
        wk = ((d - k) + 1) * (-w[-1]) / k
        if not math.isfinite(wk) or abs(wk) < max(abs(thr), 1e-15):
            break
        w.append(wk)
        if k == 100000:
            break
        k += 1
    return np.array(w)


@pytest.mark.parametrize("d,thr,expect", [(0.0, 1e-5, [1.0]), (1.0, 1e-5, [1.0, -1.0]),
                                          (2.0, 1e-5, [1.0, -2.0, 1.0]), (NAN, 1e-5, [1.0])])
def test_weights_table(d, thr, expect):
    assert z.frac_diff_weights(d, thr) == expect


def test_weights_reference_and_caps():
    w = z.frac_diff_weights(0.5)
    assert len(w) == 927 and w[:4] == [1.0, -0.5, -0.125, -0.0625]
    np.testing.assert_array_equal(w, np_weights(0.5))
    assert z.frac_diff_weights(0.5, -1e-5) == w
    assert len(z.frac_diff_weights(0.5, 0.0)) == 100001
    big = z.frac_diff_weights(-1.0)
    assert len(big) == 100001 and set(big) == {1.0}
    # Binomial-series check for a fractional order.
    from scipy.special import binom
    ks = np.arange(10)
    np.testing.assert_allclose(z.frac_diff_weights(0.4)[:10], (-1.0) ** ks * binom(0.4, ks), rtol=1e-12)


def test_ffd_against_numpy():
    rng = np.random.default_rng(3)
    x = np.cumsum(rng.normal(size=400)) + 50
    for d in (0.3, 0.7):
        w = np_weights(d, 1e-3)
        expect = np.array([sum(w[l] * x[i - l] for l in range(len(w))) for i in range(len(w) - 1, len(x))])
        got = z.frac_diff_ffd(list(x), d, 1e-3)
        assert len(got) == len(x) - len(w) + 1
        np.testing.assert_allclose(got, expect, rtol=1e-12, atol=1e-12)
    assert z.frac_diff_ffd(list(x), 1.0) == pytest.approx(np.diff(x).tolist(), abs=1e-12)
    assert z.frac_diff_ffd([1.0, 2.5, -3.0], 0.0) == [1.0, 2.5, -3.0]
    assert z.frac_diff_ffd([1.0, NAN, 3.0, 4.0], 1.0) == [0.0, 0.0, 1.0]
    assert z.frac_diff_ffd([1.0, 2.0], 1.0) == [1.0]  # exactly as long as the weights


def test_expanding_against_numpy():
    x = [3.0, 5.0, 4.0, 8.0, 7.0]
    assert z.frac_diff_expanding(x, 1.0) == [3.0, 2.0, -1.0, 4.0, -1.0]
    d = 0.45
    w = [1.0]
    for k in range(1, len(x)):
        w.append(((d - k) + 1) * (-w[-1]) / k)
    expect = [sum(w[l] * x[t - l] for l in range(t + 1)) for t in range(len(x))]
    np.testing.assert_allclose(z.frac_diff_expanding(x, d), expect, rtol=1e-14)


@pytest.mark.parametrize("fn,args,msg", [
    (z.frac_diff_ffd, ([], -1.0), "series must not be empty"),
    (z.frac_diff_ffd, ([1.0], NAN), "d must be a non-negative finite number"),
    (z.frac_diff_ffd, ([1.0], -0.5), "d must be a non-negative finite number"),
    (z.frac_diff_ffd, ([1.0], 0.5, 0.0), "threshold must be a positive finite number"),
    (z.frac_diff_ffd, ([1.0], 0.5, INF), "threshold must be a positive finite number"),
    (z.frac_diff_ffd, ([1.0, 2.0], 0.5), "series too short for the given d and threshold (need more history)"),
    (z.frac_diff_expanding, ([], 0.5), "series must not be empty"),
    (z.frac_diff_expanding, ([1.0], INF), "d must be a non-negative finite number"),
    (z.adf_statistic, ([1.0, 2.0],), "series must have at least 3 observations for ADF test"),
    (z.adf_statistic, ([1.0, NAN, 2.0],), "series contains non-finite values (NaN or Inf)"),
    (z.min_frac_diff, ([1.0] * 9,), "series must have at least 10 observations for min_frac_diff"),
    (z.min_frac_diff, ([1.0] * 10, 0.05, 0.0), "max_d must be a positive finite number"),
])
def test_fracdiff_errors(fn, args, msg):
    assert err(ValueError, fn, *args) == msg


def test_fracdiff_conversions():
    assert z.frac_diff_ffd([1.0, 2.0], -0.0) == [1.0, 2.0]
    assert "n_steps" in err(TypeError, z.min_frac_diff, [1.0] * 10, n_steps=2.0)
    with pytest.raises(OverflowError):
        z.min_frac_diff([1.0] * 10, n_steps=-1)
    assert "p_threshold" in err(TypeError, z.min_frac_diff, [1.0] * 10, p_threshold="x")
    assert "series" in err(TypeError, z.adf_statistic, "abc")


@pytest.mark.filterwarnings("ignore::FutureWarning")
def test_adf_worked_and_statsmodels():
    assert z.adf_statistic([1, 3, 2, 4, 3]) == pytest.approx(-2.8284271, abs=1e-7)
    assert z.adf_statistic([2.0] * 5) == -INF
    assert z.adf_statistic([1, 2, 3, 4, 5]) == -INF
    rng = np.random.default_rng(11)
    for series in (rng.normal(size=300), np.cumsum(rng.normal(size=300)), 0.5 * np.arange(50) + rng.normal(size=50)):
        ref = adfuller(series, maxlag=0, regression="c", autolag=None)[0]
        assert z.adf_statistic(list(series)) == pytest.approx(ref, rel=1e-9)


def test_min_frac_diff():
    d, table = z.min_frac_diff([1.0] * 10)
    assert d == 0.0 and table[0] == (0.0, -INF) and len(table) >= 1
    rng = np.random.default_rng(5)
    walk = list(np.cumsum(rng.normal(size=600)) + 100)
    d, table = z.min_frac_diff(walk, max_d=1.0, n_steps=10, weight_threshold=1e-3)
    ds = [row[0] for row in table]
    assert ds == sorted(ds) and ds[0] == 0.0 and ds[-1] == pytest.approx(1.0)
    first_pass = next(row[0] for row in table if row[1] < -2.862)
    assert d == first_pass and 0.0 < d <= 1.0
    assert [row[0] for row in z.min_frac_diff(walk, n_steps=1, weight_threshold=1e-2)[1]] == [0.0, 0.5, 1.0]
    # No grid point passes: the given max_d comes back exactly.
    trend = [float(i) ** 2 for i in range(12)]
    d, table = z.min_frac_diff(trend, max_d=0.3, n_steps=3)
    assert d == 0.3 and all(s >= -2.862 for _, s in table)


# --- labelling -------------------------------------------------------------------------

PRICES = [100, 101, 99, 102, 104, 103, 107, 100]


def test_daily_vol_worked_and_pandas():
    vol = z.get_daily_vol(PRICES, 2)
    expect = [0.0, 0.0, 0.0211786, 0.0204865, 0.0119042, 0.0149352, 0.0200447, 0.0453256]
    assert vol == pytest.approx(expect, abs=5e-7)
    assert z.get_daily_vol([100, 101], 5) == [0.0, 0.0]
    assert z.get_daily_vol(PRICES, 1) == [0.0] * len(PRICES)
    r = np.diff(np.log(PRICES))
    assert z.get_daily_vol(PRICES, 50)[2] == pytest.approx(np.std(r[:2], ddof=1), rel=1e-12)
    assert z.get_daily_vol(PRICES, 50)[5] == pytest.approx(np.std(r[:5], ddof=1), rel=1e-12)
    # Past the expanding window: pandas' recursive (adjust=False) biased EW variance.
    import pandas as pd
    prices = list(100 * np.exp(np.cumsum(np.random.default_rng(12).normal(0, 0.01, 300))))
    span = 20
    rets = pd.Series(np.diff(np.log(prices)))
    ew = np.sqrt(rets.ewm(alpha=2 / (span + 1), adjust=False).var(bias=True)).to_numpy()
    vol = z.get_daily_vol(prices, span)
    np.testing.assert_allclose(vol[span + 1:], ew[span:], rtol=1e-10)


def test_cusum_filter():
    assert z.cusum_filter([0, 1, 2, 3], 2) == [2]
    assert z.cusum_filter([1.0], -1) == []
    assert z.cusum_filter([0, -1, -2, 0, 2], 2) == [2, 3, 4]
    assert z.cusum_filter([0, 1, NAN, 2, 3], 2) == [4]  # the NaN's two changes are skipped
    for h in (-1.0, 0.0, NAN, INF):
        assert err(ValueError, z.cusum_filter, [1, 2], h) == "threshold must be a positive finite number"


def lab(label):
    return (label.event_idx, label.label, label.barrier, label.touch_idx)


def test_triple_barrier_worked_example():
    ts = list(range(len(PRICES)))
    got = z.triple_barrier_labels(PRICES, ts, [3, 4, 6], [1, 1], 0.0, 3, 2)
    assert [lab(g) for g in got] == [(3, 1, "pt", 6), (4, 1, "pt", 6), (6, -1, "sl", 7)]
    assert got[0].ret == pytest.approx(0.0478560, abs=1e-7)
    assert got[2].ret == pytest.approx(-0.0676586, abs=1e-7)
    got = z.triple_barrier_labels(PRICES, ts, [3, 4, 6], [0.5, 0.5], 0.0, 3, 2)
    assert [lab(g) for g in got] == [(3, 1, "pt", 4), (4, -1, "sl", 5), (6, -1, "sl", 7)]
    assert repr(got[0]) == f'BarrierLabel(event_idx=3, label=1, ret={got[0].ret:.6f}, barrier="pt", touch_idx=4)'
    meta = z.meta_labels(PRICES, ts, [(3, -1)], [1, 1], 3, 2)
    assert lab(meta[0]) == (3, 0, "sl", 6) and meta[0].ret == pytest.approx(0.0478560, abs=1e-7)


def test_triple_barrier_edges():
    ts = list(range(8))
    # Entry at the last price, entry at a bad price, sigma 0 at the first two indices.
    got = z.triple_barrier_labels(PRICES, ts, [7, 0, 1], [1, 1], 0.0, 0, 2)
    assert [lab(g) for g in got] == [(7, -1, "vb", 7), (0, -1, "vb", 7), (1, -1, "vb", 7)]
    assert got[0].ret == 0.0 and got[1].ret == 0.0  # 100 -> 100
    assert lab(z.triple_barrier_labels(PRICES, ts, [7], [1, 1], 0.01, 0, 2)[0]) == (7, 0, "vb", 7)
    bad = [100, 0.0, NAN, 101, 102]
    got = z.triple_barrier_labels(bad, range(5), [1, 2], [1, 1], 0.0, 0, 2)
    assert [(g.barrier, g.label, g.ret, g.touch_idx) for g in got] == [("vb", 0, 0.0, 1), ("vb", 0, 0.0, 2)]
    got = z.triple_barrier_labels(PRICES, ts, [3, 3], [0, 0], 0.0, 2, 2)
    assert [lab(g) for g in got] == [(3, 1, "vb", 5), (3, 1, "vb", 5)]
    # max_holding far past the end does not wrap.
    assert lab(z.triple_barrier_labels(PRICES, ts, [5], [0, 0], 0.0, 2**64 - 1, 2)[0]) == (5, -1, "vb", 7)


def test_meta_labels_sides():
    ts = list(range(8))
    got = z.meta_labels(PRICES, ts, [(6, -1), (6, 1), (3, 1)], [1, 1], 3, 2)
    assert [lab(g) for g in got] == [(6, 1, "pt", 7), (6, 0, "sl", 7), (3, 1, "pt", 6)]
    flat = z.meta_labels([100, 100, 100], [0, 1, 2], [(0, 1), (0, -1)], [1, 1], 0, 1)
    assert [g.label for g in flat] == [0, 0]


@pytest.mark.parametrize("fn,args,exc,msg", [
    (z.get_daily_vol, ([1.0], 2), ValueError, "prices must have at least 2 elements"),
    (z.get_daily_vol, ([1.0, 2.0], 0), ValueError, "span must be > 0"),
    (z.triple_barrier_labels, ([1.0], [0], [], [1, 1], 0.0, 0, 1), ValueError, "prices must have at least 2 elements"),
    (z.triple_barrier_labels, ([1.0, 2.0], [0], [], [1, 1], 0.0, 0, 1), ValueError,
     "timestamps length (1) must match prices length (2)"),
    (z.triple_barrier_labels, ([1.0, 2.0], [0, 1], [], [1, 1], 0.0, 0, 0), ValueError, "vol_span must be > 0"),
    (z.triple_barrier_labels, ([1.0, 2.0], [0, 1], [0, 5, 9], [1, 1], 0.0, 0, 1), ValueError,
     "event index 5 is out of bounds (prices length 2)"),
    (z.triple_barrier_labels, ([1.0, 2.0], [0, 1], [0], [1, 1, 1], 0.0, 0, 1), ValueError,
     "expected a sequence of length 2 (got 3)"),
    (z.meta_labels, ([1.0, 2.0], [0, 1], [(2, 1)], [1, 1], 0, 1), ValueError,
     "signal index 2 is out of bounds (prices length 2)"),
    (z.meta_labels, ([1.0, 2.0], [0, 1], [(0, 0)], [1, 1], 0, 1), ValueError, "signal side must be +1 or -1, got 0"),
    (z.meta_labels, ([1.0, 2.0], [0, 1], [(0, 1, 2)], [1, 1], 0, 1), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (z.drop_labels, ([], 1.5), ValueError, "min_pct must be in [0.0, 1.0]"),
    (z.drop_labels, ([], NAN), ValueError, "min_pct must be in [0.0, 1.0]"),
])
def test_labeling_errors(fn, args, exc, msg):
    assert err(exc, fn, *args) == msg


def test_labeling_type_errors():
    with pytest.raises(TypeError):
        z.meta_labels([1.0, 2.0], [0, 1], [[0, 1]], [1, 1], 0, 1)
    with pytest.raises(OverflowError):
        z.meta_labels([1.0, 2.0], [0, 1], [(0, 2**31)], [1, 1], 0, 1)
    with pytest.raises(TypeError):
        z.triple_barrier_labels([1.0, 2.0], [0, 1], [0], 1.0, 0.0, 0, 1)
    assert "labels" in err(TypeError, z.drop_labels, [1], 0.5)
    assert err(TypeError, z.BarrierLabel) == "No constructor defined for BarrierLabel"


def test_drop_labels():
    ts = list(range(8))
    pos = z.triple_barrier_labels(PRICES, ts, [3] * 93, [1, 1], 0.0, 3, 2)
    neg = z.triple_barrier_labels(PRICES, ts, [6] * 7, [1, 1], 0.0, 3, 2)
    labels = pos + neg
    kept = z.drop_labels(labels, 0.07)  # ceil(0.07 * 100) = 8 > 7
    assert len(kept) == 93 and all(k.label == 1 for k in kept)
    assert len(z.drop_labels(labels, 0.0)) == 100 and z.drop_labels(labels, 1.0) == []
    assert len(z.drop_labels(pos, 1.0)) == 93 and z.drop_labels([], 0.5) == []
    copy = z.drop_labels(pos[:1], -0.0)[0]
    assert copy is not pos[0] and lab(copy) == lab(pos[0]) and copy.ret == pos[0].ret
    with pytest.raises(AttributeError):
        copy.label = 3


# --- bootstrap -------------------------------------------------------------------------

def test_stream_and_bootstrap_mean_bit_exact():
    data = [0.3, -1.2, 2.5, 0.7, -0.4, 1.1, 0.0]
    for seed, r, conf in [(42, 50, 0.95), (7, 1, 0.9), (2**64 - 1, 40, 0.5)]:
        g = Rng(seed)
        t = []
        for _ in range(r):
            idx = [g.index(len(data)) for _ in data]
            t.append(py_sum([data[i] for i in idx]) / len(data))
        expect = py_summary(py_mean(data), t, conf)
        assert fields(z.bootstrap_mean(data, r, conf, seed)) == expect
    # Block size 1 draws the same indices as the independent scheme.
    a = z.bootstrap_mean(data, 200, seed=9)
    for fn in (z.block_bootstrap, z.circular_block_bootstrap):
        assert fields(fn(data, 1, 200, seed=9)) == fields(a)


def test_block_schemes_bit_exact():
    data = [1.0, 2.0, 3.0, 4.0, 5.0]
    n, r = len(data), 30
    g = Rng(42)
    mb, cb, sb = [], [], []
    for _ in range(r):
        res = []
        while len(res) < n:
            s = g.index(n - 2 + 1)
            res += [data[min(n - 1, s + k)] for k in range(2)]
        mb.append(py_sum(res[:n]) / n)
    g = Rng(42)
    for _ in range(r):
        res = []
        while len(res) < n:
            s = g.index(n)
            res += [data[(s + k) % n] for k in range(3)]
        cb.append(py_sum(res[:n]) / n)
    g = Rng(42)
    p = 1.0 / 2.5
    for _ in range(r):
        res, i = [], g.index(n)
        while len(res) < n:
            res.append(data[i])
            i = g.index(n) if g.uniform() < p else (i + 1) % n
        sb.append(py_sum(res) / n)
    assert fields(z.block_bootstrap(data, 2, r)) == py_summary(3.0, mb, 0.95)
    assert fields(z.circular_block_bootstrap(data, 3, r)) == py_summary(3.0, cb, 0.95)
    assert fields(z.stationary_bootstrap(data, 2.5, r)) == py_summary(3.0, sb, 0.95)


def test_block_edges():
    data = [2.0, 4.0, 9.0]
    full = z.block_bootstrap(data, 10, 50)
    assert full.ci_lower == full.ci_upper == 5.0 and abs(full.std_error) < 1e-12
    for eb in (INF, NAN):
        rot = z.stationary_bootstrap(data, eb, 50)
        assert rot.ci_lower == pytest.approx(5.0) and rot.ci_upper == pytest.approx(5.0)
    rot = z.circular_block_bootstrap(data, 3, 50)
    assert rot.ci_lower == pytest.approx(5.0) and rot.ci_upper == pytest.approx(5.0)
    for res in (z.block_bootstrap(data, 0, 7), z.circular_block_bootstrap([], 2, 7),
                z.stationary_bootstrap(data, 0.0, 7), z.stationary_bootstrap(data, -1.0, 7)):
        assert fields(res) == (0.0,) * 5 and res.n_resamples == 7
    for fn, arg in ((z.block_bootstrap, 2), (z.circular_block_bootstrap, 2), (z.stationary_bootstrap, 0.5)):
        one = fn([3.5], arg, 20)
        assert (one.point_estimate, one.ci_lower, one.ci_upper) == (3.5, 3.5, 3.5)


def test_bootstrap_statistics_and_edges():
    empty = z.bootstrap_mean([], 5)
    assert repr(empty) == "BootstrapResult(est=0.000000, ci=[0.000000, 0.000000], se=0.000000, n=5, bias=0.000000)"
    one = z.bootstrap_mean([2.5], 30)
    assert (one.point_estimate, one.ci_lower, one.ci_upper, one.std_error, one.bias) == (2.5, 2.5, 2.5, 0.0, 0.0)
    r1 = z.bootstrap_mean([1.0, 5.0, 9.0], 1)
    assert r1.std_error == 0.0 and r1.ci_lower == r1.ci_upper
    r0 = z.bootstrap_mean([1.0, 5.0, 9.0], 0)
    assert (r0.ci_lower, r0.ci_upper, r0.std_error, r0.bias) == (0.0, 0.0, 0.0, -5.0) and "n=0" in repr(r0)
    nan = z.bootstrap_mean([1.0, NAN], 20)
    assert math.isnan(nan.point_estimate) and nan.bias == 0.0
    assert fields(z.bootstrap_sharpe([0.1], 10)) == (0.0,) * 5
    assert z.bootstrap_sharpe([0.2] * 5, 10).point_estimate == 0.0
    x = [0.01, -0.02, 0.03, 0.015, -0.005]
    assert z.bootstrap_sharpe(x, 10).point_estimate == pytest.approx(np.mean(x) / np.std(x, ddof=1), rel=1e-12)
    rets = list(np.random.default_rng(2).normal(size=100))
    assert z.bootstrap_var(rets, 0.05, 10).point_estimate == sorted(rets)[5]
    assert z.bootstrap_var(rets, 0.0, 10).point_estimate == min(rets)
    assert z.bootstrap_var(rets, 1.5, 10).point_estimate == max(rets)
    assert z.bootstrap_var(rets, -1.0, 10).point_estimate == min(rets)
    assert z.bootstrap_correlation([1, 2, 3], [2, 4, 6, 100], 10).point_estimate == pytest.approx(1.0)
    assert z.bootstrap_correlation([1, 1, 1], [2, 4, 6], 10).point_estimate == 0.0
    assert fields(z.bootstrap_correlation([1], [2], 10)) == (0.0,) * 5
    a, b = list(np.random.default_rng(4).normal(size=(2, 40)))
    assert z.bootstrap_correlation(list(a), list(b), 10).point_estimate == pytest.approx(np.corrcoef(a, b)[0, 1])
    e = z.bootstrap_edge([0.6], [1.0], 10)
    assert e.point_estimate == pytest.approx(0.4) and e.ci_lower == e.ci_upper == e.point_estimate
    assert fields(z.bootstrap_edge([], [1.0], 10)) == (0.0,) * 5
    # Same arguments, same result; another seed, other draws.
    assert fields(z.bootstrap_mean(rets, 300)) == fields(z.bootstrap_mean(rets, 300, seed=42))
    assert fields(z.bootstrap_mean(rets, 300, seed=1)) != fields(z.bootstrap_mean(rets, 300))
    wide = z.bootstrap_mean(rets, 200, 1.0)
    assert wide.ci_lower < wide.ci_upper
    inv = z.bootstrap_mean(rets, 200, -1.0)
    assert inv.ci_lower >= inv.ci_upper


def test_percentile_positions():
    # A single observation per resample makes t_r the drawn value itself, so the
    # interval ends are order statistics of a stream we can replay.
    data = list(range(1000))
    g = Rng(42)
    t = sorted(float(data[g.index(1000)]) for _ in range(10000))
    res = z.bootstrap_prediction_interval([float(v) for v in data], 0.0, 10000, 0.9)
    assert (res.ci_lower, res.ci_upper) == (t[499], t[9500])
    res = z.bootstrap_prediction_interval([float(v) for v in data], 0.0, 10000, 0.95)
    assert (res.ci_lower, res.ci_upper) == (t[250], t[9750])


def test_bootstrap_against_scipy():
    x = np.random.default_rng(8).normal(1.0, 2.0, size=200)
    ours = z.bootstrap_mean(list(x), 10000)
    ref = stats.bootstrap((x,), np.mean, n_resamples=10000, method="percentile",
                          random_state=np.random.default_rng(1)).confidence_interval
    assert ours.ci_lower == pytest.approx(ref.low, abs=0.05)
    assert ours.ci_upper == pytest.approx(ref.high, abs=0.05)
    assert ours.std_error == pytest.approx(np.std(x, ddof=1) / math.sqrt(len(x)), rel=0.05)


def test_nan_ordering_is_total():
    # NaN statistics sort after every number: the interval ends stay numbers.
    data = [1.0, 2.0, 3.0, NAN] + [2.0] * 60
    res = z.bootstrap_var(data, 0.05, 200)
    assert math.isfinite(res.point_estimate) and math.isfinite(res.ci_lower)
    j = z.jackknife_bias([NAN, 1.0, 2.0, 3.0] * 10, "var")
    assert j.estimate == 1.0


def test_hypothesis_test():
    same = z.bootstrap_hypothesis_test([1, 2, 3], [1, 2, 3], 200)
    assert (same.test_statistic, same.p_value, same.reject) == (0.0, 1.0, False)
    empty = z.bootstrap_hypothesis_test([], [1.0])
    assert repr(empty) == "BootstrapHypothesisResult(stat=0.000000, p=1.000000, reject=false)"
    assert (empty.ci_lower, empty.ci_upper) == (0.0, 0.0)
    a = [0.1 * i for i in range(10)]
    b = [10 + 0.1 * i for i in range(10)]
    far = z.bootstrap_hypothesis_test(a, b, 2000)
    assert far.p_value < 0.05 and far.reject and far.test_statistic == pytest.approx(-10.0)
    assert far.ci_lower < 0 < far.ci_upper
    none = z.bootstrap_hypothesis_test(a, b, 0)
    assert math.isnan(none.p_value) and not none.reject and (none.ci_lower, none.ci_upper) == (0.0, 0.0)
    assert "p=NaN" in repr(none)
    # Replay the partial Fisher-Yates permutations.
    sa, sb = [1.0, 4.0, 2.0], [3.0, 7.0]
    g, diffs = Rng(5), []
    for _ in range(100):
        w = sa + sb
        for i in range(3):
            j = i + g.index(5 - i)
            w[i], w[j] = w[j], w[i]
        diffs.append(py_mean(w[:3]) - py_mean(w[3:]))
    stat = py_mean(sa) - py_mean(sb)
    res = z.bootstrap_hypothesis_test(sa, sb, 100, 5)
    assert res.test_statistic == stat
    assert res.p_value == sum(abs(d) >= abs(stat) for d in diffs) / 100
    s = sorted(diffs)
    assert (res.ci_lower, res.ci_upper) == (s[2], s[98])
    # Against scipy's permutation test on a larger sample (Monte Carlo tolerance).
    x = np.random.default_rng(6).normal(0.0, 1.0, 30)
    y = np.random.default_rng(7).normal(0.6, 1.0, 25)
    ref = stats.permutation_test((x, y), lambda u, v: abs(np.mean(u) - np.mean(v)), n_resamples=20000,
                                 alternative="greater", random_state=1).pvalue
    assert z.bootstrap_hypothesis_test(list(x), list(y), 20000).p_value == pytest.approx(ref, abs=0.01)


def test_hypothesis_test_nan_statistic_is_not_significant():
    for sample in ([1.0, NAN, 2.0], [1.0, INF]):
        res = z.bootstrap_hypothesis_test(sample, [0.5, 1.5], 100)
        assert not math.isfinite(res.test_statistic)
        assert math.isnan(res.p_value) and res.reject is False


def test_prediction_interval():
    res = z.bootstrap_prediction_interval([], 0.7, 9)
    assert (res.point_estimate, res.ci_lower, res.ci_upper, res.std_error, res.bias) == (0.7, 0.7, 0.7, 0.0, 0.0)
    assert res.n_resamples == 9
    res = z.bootstrap_prediction_interval([0.0], 0.7, 50)
    assert (res.ci_lower, res.ci_upper) == (0.7, 0.7) and abs(res.bias) < 1e-15
    resid = [-0.2, 0.1, 0.05, -0.05, 0.3]
    g = Rng(3)
    t = [resid[g.index(5)] + 1.5 for _ in range(80)]
    assert fields(z.bootstrap_prediction_interval(resid, 1.5, 80, 0.8, 3)) == py_summary(1.5, t, 0.8)


def test_jackknife():
    j = z.jackknife_bias([1.0, 2.0, 3.0, 4.0])
    assert (j.estimate, j.bias, j.pseudovalues) == (2.5, 0.0, [1.0, 2.0, 3.0, 4.0])
    assert j.std_error == pytest.approx(0.6454972243679028, abs=1e-15)
    assert repr(j) == "JackknifeResult(est=2.500000, bias=0.000000, se=0.645497, n=4)"
    one = z.jackknife_bias([5.0])
    assert (one.estimate, one.pseudovalues, one.bias, one.std_error) == (5.0, [], 0.0, 0.0)
    assert z.jackknife_bias([]).estimate == 0.0
    data = [0.3, 1.7, -0.4, 2.2, 0.9]
    assert fields_j(z.jackknife_bias(data, "Mean")) == fields_j(z.jackknife_bias(data, "median")) \
        == fields_j(z.jackknife_bias(data))
    sh = z.jackknife_bias([1.0, 2.0], "sharpe")
    assert sh.estimate == pytest.approx(1.5 / math.sqrt(0.5)) and sh.bias == pytest.approx(-1.5 / math.sqrt(0.5))
    # Jackknife variance of the sample variance-free statistic matches scipy's.
    x = np.random.default_rng(9).normal(size=30)
    ref = stats.jackknife = None  # noqa: F841  (scipy has no jackknife; use the closed form)
    loo = np.array([np.mean(np.delete(x, i)) for i in range(30)])
    se = math.sqrt(((loo - loo.mean()) ** 2).sum() * 29 / 30)
    assert z.jackknife_bias(list(x)).std_error == pytest.approx(se, rel=1e-12)


def fields_j(j):
    return j.estimate, j.bias, j.std_error, j.pseudovalues


def test_records_and_conversion():
    res = z.bootstrap_mean([1.0, 2.0], 10)
    with pytest.raises(AttributeError):
        res.bias = 1.0
    assert isinstance(res.n_resamples, int)
    for cls in (z.BootstrapResult, z.BootstrapHypothesisResult, z.JackknifeResult):
        assert err(TypeError, cls) == f"No constructor defined for {cls.__name__}"
    j = z.jackknife_bias([1.0, 2.0, 3.0])
    pv = j.pseudovalues
    pv.append(9.0)
    assert len(j.pseudovalues) == 3
    with pytest.raises(OverflowError):
        z.bootstrap_mean([1.0], -1)
    with pytest.raises(OverflowError):
        z.bootstrap_mean([1.0], 2**64)
    assert "data" in err(TypeError, z.bootstrap_mean, "123")
    assert "seed" in err(TypeError, z.bootstrap_mean, [1.0], seed=1.5)
    with pytest.raises(TypeError):
        z.bootstrap_mean([1.0], n_resamples=None)
    assert z.bootstrap_mean.__text_signature__ == "(data, n_resamples=10000, confidence=0.95, seed=42)"
    assert z.jackknife_bias.__text_signature__ == '(data, statistic="mean")'


@needs_bad_alloc
@pytest.mark.parametrize("call", [
    lambda r: z.bootstrap_mean([1.0, 2.0], r),
    lambda r: z.block_bootstrap([1.0, 2.0], 1, r),
    lambda r: z.stationary_bootstrap([1.0, 2.0], 2.0, r),
    lambda r: z.bootstrap_hypothesis_test([1.0], [2.0], r),
    lambda r: z.bootstrap_prediction_interval([1.0], 0.0, r),
])
def test_oversize_resample_counts_are_memory_errors(call):
    for r in (2**62, 2**59):
        with pytest.raises(MemoryError):
            call(r)


def test_registration_order():
    names = list(z.__all__)
    for group in (["BarrierLabel", "get_daily_vol", "cusum_filter", "triple_barrier_labels", "meta_labels",
                   "drop_labels"],
                  ["frac_diff_weights", "frac_diff_ffd", "frac_diff_expanding", "adf_statistic", "min_frac_diff"],
                  ["BootstrapResult", "BootstrapHypothesisResult", "JackknifeResult", "bootstrap_mean",
                   "bootstrap_sharpe", "bootstrap_var", "bootstrap_correlation", "bootstrap_edge", "block_bootstrap",
                   "circular_block_bootstrap", "stationary_bootstrap", "bootstrap_hypothesis_test",
                   "bootstrap_prediction_interval", "jackknife_bias"]):
        i = names.index(group[0])
        assert names[i:i + len(group)] == group
    assert z.frac_diff_weights.__doc__.splitlines()[0] == \
        "Compute the fractional differentiation weights for order `d`."
    assert z.BarrierLabel.__doc__.startswith("Result of triple barrier labeling for a single event.")


@pytest.mark.parametrize("n,d,thr", [(3000, 0.4, 1e-3), (257, 0.7, 1e-2), (40, 1.0, 1e-5)])
def test_frac_diff_ffd_sums_each_output_in_lag_order(n, d, thr):
    # Every output is exactly the left-to-right sum over lags, whatever the block it falls in.
    rng = np.random.default_rng(n)
    x = rng.normal(size=n).cumsum()
    x[n // 3: n // 3 + 30] = 5.0
    x = x.tolist()
    w = z.frac_diff_weights(d, thr)
    want = []
    for i in range(len(w) - 1, n):
        y = 0.0
        for lag, wl in enumerate(w):
            y += wl * x[i - lag]
        want.append(y if math.isfinite(y) else 0.0)
    assert z.frac_diff_ffd(x, d, thr) == want


def test_frac_diff_ffd_zeroes_only_outputs_touched_by_nan():
    x = [float(i % 7) for i in range(100)]
    x[50] = math.nan
    w = z.frac_diff_weights(0.5, 1e-2)
    out = z.frac_diff_ffd(x, 0.5, 1e-2)
    hit = [i - (len(w) - 1) for i in range(len(w) - 1, 100) if 50 in range(i - len(w) + 1, i + 1)]
    assert all(out[j] == 0.0 for j in hit)
    assert all(math.isfinite(v) for v in out)
