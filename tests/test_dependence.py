"""Dependence and correlation: copulas, vines, correlation graphs, lead-lag
and live correlation regimes, with numpy/scipy/statsmodels/networkx as peers."""

import math
import signal
import subprocess
import sys
import time

import networkx as nx
import numpy as np
import pytest
from scipy import integrate, stats

import _zorvane as z
from conftest import needs_bad_alloc

F = z.CopulaFamily
FAMILIES = [F.Gaussian, F.StudentT, F.Clayton, F.Gumbel, F.Frank]
NAN, INF = float("nan"), float("inf")
LO, HI = 1e-10, 0.9999999999


def err(exc, fn, *args, **kw):
    with pytest.raises(exc) as e:
        fn(*args, **kw)
    return str(e.value)


# --- enumerations ---------------------------------------------------------------------

@pytest.mark.parametrize("cls,names", [(z.CopulaFamily, ["Gaussian", "StudentT", "Clayton", "Gumbel", "Frank"]),
                                       (z.VineType, ["CVine", "DVine"])])
def test_enumerations(cls, names):
    for i, name in enumerate(names):
        m = getattr(cls, name)
        assert repr(m) == str(m) == f"{cls.__name__}.{name}"
        assert int(m) == i and m == i and m != i + 1
    assert hash(cls.__dict__[names[0]]) == hash(z.OrderStatus.New)
    assert hash(getattr(cls, names[1])) == hash(z.OrderStatus.Submitted)
    assert (getattr(cls, names[0]) == "x") is False
    with pytest.raises(TypeError):
        getattr(cls, names[0]) < getattr(cls, names[1])
    assert err(TypeError, cls) == f"No constructor defined for {cls.__name__}"


# --- copula distribution functions ----------------------------------------------------

def test_copula_cdf_pinned_values_and_edges():
    assert z.copula_cdf(F.Gaussian, 0.0, 0.5, 0.5) == 0.25000000050000004
    for fam, p in [(F.Clayton, -0.5), (F.Gumbel, 1.0), (F.Frank, 0.0)]:
        assert z.copula_cdf(fam, p, 0.3, 0.6) == 0.3 * 0.6
    for fam in FAMILIES:
        assert z.copula_cdf(fam, 0.5 if fam in (F.Gaussian, F.StudentT) else 2.0, NAN, 0.5) == 0.0
        assert z.copula_cdf(fam, 0.5 if fam in (F.Gaussian, F.StudentT) else 2.0, 0.4, NAN) == 0.0
        c = z.copula_cdf(fam, 0.3 if fam in (F.Gaussian, F.StudentT) else 3.0, 1.0, 0.4)
        assert c == pytest.approx(0.4, abs=2e-6) and 0 <= c <= 1
    u, v = 0.3, 0.7
    a, b = stats.norm.ppf([u, v])
    assert z.copula_cdf(F.Gaussian, 1.5, u, v) == pytest.approx(u, abs=3e-7)
    assert z.copula_cdf(F.Gaussian, -1.0, u, v) == pytest.approx(max(u + v - 1, 0), abs=3e-7)
    assert z.copula_cdf(F.Gaussian, -1.0, 0.2, 0.3) == 0.0
    with pytest.raises(TypeError, match="family"):
        z.copula_cdf(0, 0.5, 0.5, 0.5)
    with pytest.raises(TypeError, match="u"):
        z.copula_cdf(F.Gaussian, 0.5, "0.5", 0.5)


def _bvn(a, b, rho):
    return integrate.quad(lambda s: stats.norm.pdf(s) * stats.norm.cdf((b - rho * s) / math.sqrt(1 - rho * rho)),
                          -np.inf, a, epsabs=1e-14)[0]


def _bvt4(x, y, rho):
    sc = lambda s: math.sqrt((4 + s * s) * (1 - rho * rho) / 5)
    return integrate.quad(lambda s: stats.t.pdf(s, 4) * stats.t.cdf((y - rho * s) / sc(s), 5), -np.inf, x,
                          epsabs=1e-14)[0]


def test_gaussian_and_student_t_cdfs_against_scipy():
    rng = np.random.default_rng(7)
    for rho in [-0.99, -0.95, -0.93, -0.5, 0.0, 0.3, 0.8, 0.93, 0.97, 0.995]:
        for u, v in rng.uniform(0.01, 0.99, (4, 2)):
            a, b = stats.norm.ppf([u, v])
            assert z.copula_cdf(F.Gaussian, rho, u, v) == pytest.approx(_bvn(a, b, rho), abs=5e-7)
            # The t copula's own distribution function (4 degrees of freedom).
            x, y = stats.t.ppf([u, v], 4)
            assert z.copula_cdf(F.StudentT, rho, u, v) == pytest.approx(_bvt4(x, y, rho), abs=1e-9)


def test_archimedean_cdfs_against_statsmodels():
    from statsmodels.distributions.copula.api import ClaytonCopula, FrankCopula, GumbelCopula
    pts = np.array([[0.1, 0.2], [0.5, 0.5], [0.9, 0.3], [0.77, 0.95]])
    for fam, cop, th in [(F.Clayton, ClaytonCopula, 2.5), (F.Gumbel, GumbelCopula, 1.7), (F.Frank, FrankCopula, 4.0),
                         (F.Frank, FrankCopula, -3.0)]:
        ref = cop(theta=th).cdf(pts)
        got = [z.copula_cdf(fam, th, u, v) for u, v in pts]
        assert got == pytest.approx(list(ref), abs=1e-12)


def test_kendall_taus_of_fits():
    u = [0.1, 0.25, 0.3, 0.45, 0.5, 0.62, 0.7, 0.81, 0.9, 0.95]
    v = [0.15, 0.2, 0.4, 0.35, 0.55, 0.6, 0.8, 0.75, 0.85, 0.97]
    for fam, tau in [(F.Gumbel, lambda p: 1 - 1 / p), (F.Clayton, lambda p: p / (p + 2)),
                     (F.Gaussian, lambda p: 2 / math.pi * math.asin(p)), (F.StudentT, lambda p: 2 / math.pi * math.asin(p))]:
        f = z.fit_copula(u, v, fam)
        assert f.family == fam
        assert f.kendall_tau == pytest.approx(tau(f.parameter), rel=1e-12)
        assert f.aic == 2 - 2 * f.log_likelihood
    g = z.fit_copula(u, v, F.Gumbel)
    assert 1.01 <= g.parameter <= 20
    f = z.fit_copula(u, v, F.Frank)
    tau_frank = 1 - 4 / f.parameter * (1 - integrate.quad(lambda t: t / math.expm1(t), 0, f.parameter)[0] / f.parameter)
    assert f.kendall_tau == pytest.approx(tau_frank, abs=1e-6)
    neg = z.fit_copula(u, [1 - x for x in v], F.Frank)
    assert neg.parameter < 0 and neg.kendall_tau < 0


def test_fitted_log_likelihoods_against_statsmodels():
    from statsmodels.distributions.copula.api import (ClaytonCopula, FrankCopula, GaussianCopula, GumbelCopula,
                                                      StudentTCopula)
    pairs = z.copula_sample(F.Clayton, 2.0, 300, 11)
    u = [p[0] for p in pairs]
    v = [p[1] for p in pairs]
    uv = np.column_stack([u, v])
    peers = {F.Clayton: lambda t: ClaytonCopula(theta=t), F.Gumbel: lambda t: GumbelCopula(theta=t),
             F.Frank: lambda t: FrankCopula(theta=t), F.Gaussian: lambda t: GaussianCopula(corr=t),
             F.StudentT: lambda t: StudentTCopula(corr=t, df=4)}
    for fam, peer in peers.items():
        f = z.fit_copula(u, v, fam)
        ref = float(np.sum(peer(f.parameter).logpdf(uv)))
        assert f.log_likelihood == pytest.approx(ref, rel=1e-6, abs=1e-6), fam
    best = z.best_copula(u, v)
    assert best.family == F.Clayton and best.parameter == pytest.approx(2.0, abs=0.4)
    same = z.fit_copula(u, v, best.family)
    assert (same.parameter, same.log_likelihood, same.aic, same.kendall_tau) == \
        (best.parameter, best.log_likelihood, best.aic, best.kendall_tau)
    assert all(best.aic <= z.fit_copula(u, v, fam).aic for fam in FAMILIES)


def test_copula_fit_repr_and_surface():
    u = [0.1, 0.3, 0.5, 0.7, 0.9, 0.2, 0.4, 0.6]
    f = z.fit_copula(u, u, F.Gaussian)
    assert repr(f).startswith("CopulaFit(family=Gaussian, param=0.9990, ll=")
    assert str(f) == repr(f)
    with pytest.raises(AttributeError):
        f.parameter = 1.0
    assert err(TypeError, z.CopulaFit) == "No constructor defined for CopulaFit"


VALIDATION = [
    (([0.5] * 4, [0.5] * 5), "u and v must have the same length"),
    (([0.5] * 4, [0.5] * 4), "need at least 5 observations"),
    (([0.5, 0.5, 1.0, 0.5, 0.5], [0.5] * 5), "values must be in (0, 1) at index 2 (got u=1, v=0.5)"),
    (([0.5, 0.5, 0.25, 0.5, 0.5], [0.5, 0.5, 0.0, 0.5, 0.5]), "values must be in (0, 1) at index 2 (got u=0.25, v=0)"),
    (([2.0, 0.5, 0.5, 0.5, 0.5], [NAN, 0.5, 0.5, 0.5, 0.5]), "non-finite value at index 0"),
    (([0.5, INF, 0.5, 0.5, 0.5], [0.5] * 5), "non-finite value at index 1"),
]


@pytest.mark.parametrize("args,msg", VALIDATION)
def test_pseudo_observation_checks(args, msg):
    assert err(ValueError, z.fit_copula, *args, F.Gaussian) == msg
    assert err(ValueError, z.best_copula, *args) == msg


def test_fit_argument_conversion():
    with pytest.raises(TypeError, match="u"):
        z.best_copula("abcde", [0.5] * 5)
    with pytest.raises(TypeError, match="family"):
        z.fit_copula([0.5] * 5, [0.5] * 5, 1)


# --- sampling and ranks -----------------------------------------------------------------

def test_copula_sample_rules():
    assert z.copula_sample(F.Gaussian, NAN, 0, 1) == []
    assert err(ValueError, z.copula_sample, F.Gaussian, NAN, 1, 1) == "parameter must be finite"
    assert err(ValueError, z.copula_sample, F.Clayton, INF, 3, 1) == "parameter must be finite"
    with pytest.raises(OverflowError):
        z.copula_sample(F.Gaussian, 0.5, -1, 1)
    with pytest.raises(OverflowError):
        z.copula_sample(F.Gaussian, 0.5, 1, -1)
    with pytest.raises(MemoryError):
        z.copula_sample(F.Gaussian, 0.5, 2 ** 63, 1)
    for fam in FAMILIES:
        a = z.copula_sample(fam, 0.5 if fam in (F.Gaussian, F.StudentT) else 2.0, 50, 0)
        assert a == z.copula_sample(fam, 0.5 if fam in (F.Gaussian, F.StudentT) else 2.0, 50, 0)
        assert a[:10] == z.copula_sample(fam, 0.5 if fam in (F.Gaussian, F.StudentT) else 2.0, 10, 0)
        assert all(LO <= x <= HI for p in a for x in p) and all(type(p) is tuple for p in a)
    assert z.copula_sample(F.Gaussian, 5, 20, 3) == z.copula_sample(F.Gaussian, 0.999, 20, 3)
    assert z.copula_sample(F.StudentT, -5, 20, 3) == z.copula_sample(F.StudentT, -0.999, 20, 3)
    assert z.copula_sample(F.Clayton, -1, 20, 3) == z.copula_sample(F.Clayton, 0.01, 20, 3)
    assert z.copula_sample(F.Gumbel, 1, 20, 3) == z.copula_sample(F.Gumbel, 1.01, 20, 3)


def test_frank_zero_is_two_independent_uniforms():
    # The generator: xoshiro256++ seeded from SplitMix64, uniforms from the top 53 bits.
    mask = (1 << 64) - 1

    def splitmix(s):
        while True:
            s = (s + 0x9E3779B97F4A7C15) & mask
            x = s
            x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & mask
            x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & mask
            yield x ^ (x >> 31)

    def rotl(x, k):
        return ((x << k) | (x >> (64 - k))) & mask

    sm = splitmix(9)
    s = [next(sm) for _ in range(4)]
    out = []
    for _ in range(10):
        r = (rotl((s[0] + s[3]) & mask, 23) + s[0]) & mask
        t = (s[1] << 17) & mask
        s[2] ^= s[0]; s[3] ^= s[1]; s[1] ^= s[2]; s[0] ^= s[3]; s[2] ^= t; s[3] = rotl(s[3], 45)
        out.append(min(max((r >> 11) * 2.0 ** -53, LO), HI))
    got = z.copula_sample(F.Frank, 0.0, 5, 9)
    assert got == [(out[2 * i], out[2 * i + 1]) for i in range(5)]


@pytest.mark.parametrize("fam,param", [(F.Gaussian, 0.6), (F.StudentT, -0.4), (F.Clayton, 3.0), (F.Gumbel, 2.5),
                                       (F.Frank, -6.0), (F.Frank, 8.0)])
def test_samples_carry_the_family_kendall_tau(fam, param):
    pairs = np.array(z.copula_sample(fam, param, 4000, 5))
    tau = stats.kendalltau(pairs[:, 0], pairs[:, 1])[0]
    f = z.fit_copula(list(pairs[:, 0]), list(pairs[:, 1]), fam)
    assert tau == pytest.approx(f.kendall_tau, abs=0.03)
    assert f.parameter == pytest.approx(param, rel=0.1, abs=0.05)
    for col in (0, 1):
        assert stats.kstest(pairs[:, col], "uniform").pvalue > 1e-3


RANKS = [
    ([], []),
    ([3.0, 1.0, 2.0], [0.625, 0.125, 0.375]),
    ([5.0, 5.0, 1.0], [0.5, 0.5, 0.125]),
    ([7.0], [0.25]),
    ([0.0, 0.6e-15, 1.2e-15], [1 / 4, 1 / 4, 2.5 / 4]),
]


@pytest.mark.parametrize("data,want", RANKS)
def test_rank_transform(data, want):
    assert z.rank_transform(data) == pytest.approx(want, abs=0)


def test_rank_transform_orders_nan_last_and_keeps_the_rest():
    got = z.rank_transform([2.0, NAN, 1.0, NAN, 3.0])
    assert got == [1.5 / 6, 3.5 / 6, 0.5 / 6, 4.5 / 6, 2.5 / 6]
    # the numbers rank as they would without the NaNs, whatever the NaNs' places
    assert z.rank_transform([NAN, 2.0, 1.0])[1:] == [1.5 / 4, 0.5 / 4]
    assert stats.rankdata([4.0, 1.0, 4.0, 2.0]).tolist() == [x * 5 + 0.5 for x in z.rank_transform([4.0, 1.0, 4.0, 2.0])]
    with pytest.raises(TypeError, match="data"):
        z.rank_transform("123")


# --- vines ------------------------------------------------------------------------------

def gaussian_data(d, n, seed, rho=0.5):
    rng = np.random.default_rng(seed)
    cov = np.array([[rho ** abs(i - j) if (i + j) % 3 else -0.3 ** abs(i - j) for j in range(d)] for i in range(d)])
    cov = (cov + cov.T) / 2
    np.fill_diagonal(cov, 1.0)
    w, vecs = np.linalg.eigh(cov)
    cov = vecs @ np.diag(np.maximum(w, 0.05)) @ vecs.T
    sd = np.sqrt(np.diag(cov))
    cov = cov / np.outer(sd, sd)
    return rng.multivariate_normal(np.zeros(d), cov, n).T


def structure(v):
    return [(p.var1, p.var2, p.conditioning) for p in v.pair_copulas]


def test_vine_structures():
    data3 = [list(x) for x in gaussian_data(3, 10, 1)]
    assert structure(z.fit_vine(data3, z.VineType.CVine)) == [(0, 1, []), (0, 2, []), (1, 2, [0])]
    assert structure(z.fit_vine(data3, z.VineType.DVine)) == [(0, 1, []), (1, 2, []), (0, 2, [1])]
    data4 = [list(x) for x in gaussian_data(4, 30, 2)]
    assert structure(z.fit_vine(data4, z.VineType.CVine)) == [
        (0, 1, []), (0, 2, []), (0, 3, []), (1, 2, [0]), (1, 3, [0]), (2, 3, [0, 1])]
    assert structure(z.fit_vine(data4, z.VineType.DVine)) == [
        (0, 1, []), (1, 2, []), (2, 3, []), (0, 2, [1]), (1, 3, [2]), (0, 3, [1, 2])]
    v = z.fit_vine(data3, z.VineType.DVine)
    assert repr(v) == f"VineCopulaResult(type=DVine, n_vars=3, n_pairs=3, ll={v.log_likelihood:.4f})"
    assert v.vine_type == z.VineType.DVine and v.n_variables == 3
    c = z.fit_vine(data3, z.VineType.CVine).pair_copulas[2]
    assert repr(c) == f"PairCopula(family={repr(c.family).split('.')[1]}, param={c.parameter:.4f}, var1=1, var2=2, cond=[0])"
    assert v.pair_copulas is not v.pair_copulas and v.pair_copulas[0].conditioning is not v.pair_copulas[0].conditioning
    # tree-0 pairs are plain pair fits of the ranks
    p0 = v.pair_copulas[0]
    best = z.best_copula(z.rank_transform(data3[0]), z.rank_transform(data3[1]))
    assert (p0.family, p0.parameter) == (best.family, best.parameter)
    for cls in (z.PairCopula, z.VineCopulaResult):
        assert err(TypeError, cls) == f"No constructor defined for {cls.__name__}"


VINE_ERRORS = [
    ([[1.0] * 20, [2.0] * 20], "vine copula requires at least 3 variables"),
    ([[1.0] * 9, [1.0] * 20, [1.0] * 20], "need at least 10 observations per variable"),
    ([[1.0] * 12, [1.0] * 12, [1.0] * 11], "variable 2 has 11 observations, expected 12"),
    ([[1.0] * 12, [1.0] * 4 + [NAN] + [1.0] * 7, [1.0] * 3], "non-finite value at variable 1, index 4"),
    ([[1.0] * 12, [1.0] * 12, [1.0] * 11 + [-INF]], "non-finite value at variable 2, index 11"),
]


@pytest.mark.parametrize("data,msg", VINE_ERRORS)
def test_vine_errors(data, msg):
    assert err(ValueError, z.fit_vine, data, z.VineType.CVine) == msg


def test_vine_argument_errors():
    with pytest.raises(TypeError, match="vine_type"):
        z.fit_vine([[1.0] * 10] * 3, 0)
    v = z.fit_vine([list(x) for x in gaussian_data(3, 20, 3)], z.VineType.CVine)
    for bad in (0.0, 1.0, NAN, -0.5, 2.0):
        assert err(ValueError, z.vine_tail_risk, v, bad, 0, 1) == "threshold must be in (0, 1)"
    with pytest.raises(OverflowError):
        z.vine_sample(v, -1, 1)
    with pytest.raises(MemoryError):
        z.vine_sample(v, 2 ** 62, 1)


def test_vine_sample_basics():
    data = [list(x) for x in gaussian_data(4, 60, 4)]
    c = z.fit_vine(data, z.VineType.CVine)
    d = z.fit_vine(data, z.VineType.DVine)
    assert z.vine_sample(c, 0, 1) == [[], [], [], []]
    one = z.vine_sample(c, 1, 1)
    assert [len(x) for x in one] == [1, 1, 1, 1]
    a, b = z.vine_sample(c, 200, 8), z.vine_sample(d, 200, 8)
    assert a == z.vine_sample(c, 200, 8) and a[0] == b[0]
    assert all(LO <= x <= HI for col in a + b for x in col)
    for vine, s in ((c, a), (d, b)):
        share = sum(all(col[i] > 0.3 for col in s) for i in range(200)) / 200
        assert z.vine_tail_risk(vine, 0.3, 200, 8) == share
    assert z.vine_tail_risk(c, 0.5, 0, 1) == 0.0


VINE_CHILD = r"""
import os, resource, sys
import numpy as np
import _zorvane as z
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    # A run that ignored Ctrl-C would go on to build its whole result: keep that bounded.
    resource.setrlimit(resource.RLIMIT_AS, (3 * 2**30 + os.sysconf("SC_PAGE_SIZE") * int(open(
        "/proc/self/statm").read().split()[0]), resource.RLIM_INFINITY))
rng = np.random.default_rng(5)
x = rng.normal(size=(3, 60))
vine = z.fit_vine([list(x[0]), list(x[0] + x[1]), list(x[1] - x[2])], z.VineType.CVine)
call = {"tail": lambda n: z.vine_tail_risk(vine, 0.5, n, 1),
        "sample": lambda n: z.vine_sample(vine, n, 1),
        "copula": lambda n: z.copula_sample(z.CopulaFamily.Clayton, 2.0, n, 1)}[sys.argv[1]]
before = call(500)
for n in (2**62, 2**50, 2**64 - 1):
    try:
        call(n)
        print("returned")
    except MemoryError:
        print("MemoryError")
print("calling", flush=True)
try:
    call(int(sys.argv[2]))
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
print("same" if call(500) == before else "changed")
"""


@pytest.mark.parametrize("kind,n", [("tail", 10**7), pytest.param("sample", 10**7, marks=needs_bad_alloc),
                                    pytest.param("copula", 10**8, marks=needs_bad_alloc)])
def test_long_sampling_is_refused_or_interruptible(kind, n):
    # Counts whose samples could never be stored are refused at once; a long
    # but possible run stops on Ctrl-C and leaves later calls unchanged.
    p = subprocess.Popen([sys.executable, "-c", VINE_CHILD, kind, str(n)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        for line in p.stdout:
            lines.append(line.strip())
            if line.strip() == "calling":
                time.sleep(0.5)
                p.send_signal(signal.SIGINT)
                break
        out, errs = p.communicate(timeout=120)
    finally:
        p.kill()
    lines += out.split()
    assert p.returncode == 0, errs
    assert lines == ["MemoryError"] * 3 + ["calling", "interrupted", "same"]


@pytest.mark.parametrize("vt", [z.VineType.CVine, z.VineType.DVine])
@pytest.mark.parametrize("d", [3, 4, 5])
def test_vine_samples_have_uniform_margins_and_the_data_dependence(vt, d):
    data = gaussian_data(d, 600, 20 + d)
    vine = z.fit_vine([list(x) for x in data], vt)
    s = np.array(z.vine_sample(vine, 2500, 3))
    for k in range(d):
        assert stats.kstest(s[k], "uniform").pvalue > 1e-3, k
    for i in range(d):
        for j in range(i + 1, d):
            want = stats.kendalltau(data[i], data[j])[0]
            got = stats.kendalltau(s[i], s[j])[0]
            assert got == pytest.approx(want, abs=0.07), (i, j)
    # tree-0 pairs reproduce their own fitted taus
    for p in vine.pair_copulas[:d - 1]:
        got = stats.kendalltau(s[p.var1], s[p.var2])[0]
        fit = z.fit_copula(list(s[p.var1]), list(s[p.var2]), p.family)
        assert got == pytest.approx(fit.kendall_tau, abs=0.05)


# --- minimum spanning tree ------------------------------------------------------------------

def edges(es):
    return [(e.source, e.target, e.weight) for e in es]


def test_minimum_spanning_tree_examples():
    assert z.minimum_spanning_tree([[1.0, 2.0]], []) == []
    assert z.minimum_spanning_tree([[1.0]], ["A"]) == []
    corr = [[1, 0.9, 0.5], [0.9, 1, 0.1], [0.5, 0.1, 1]]
    got = z.minimum_spanning_tree(corr, ["A", "B", "C"])
    assert edges(got) == [("A", "B", 0.9), ("A", "C", 0.5)]
    assert repr(got[0]) == "GraphEdge('A' -> 'B', weight=0.9000)"
    n = 5
    flat = [[1.0 if i == j else 0.3 for j in range(n)] for i in range(n)]
    assert [(e.source, e.target) for e in z.minimum_spanning_tree(flat, list("ABCDE"))] == [
        ("A", "B"), ("A", "C"), ("A", "D"), ("A", "E")]
    assert edges(z.minimum_spanning_tree([[1, -1], [5, 1]], ["X", "Y"])) == [("X", "Y", -1.0)]
    assert edges(z.minimum_spanning_tree([[1, 1.5, 0.2], [0, 1, 0.1], [0, 0, 1]], list("ABC"))) == [
        ("A", "B", 1.5), ("A", "C", 0.2)]
    assert edges(z.minimum_spanning_tree([[1, INF, -INF], [0, 1, 0.5], [0, 0, 1]], list("ABC"))) == [
        ("A", "B", 0.0), ("B", "C", 0.5)]


def test_minimum_spanning_tree_skips_nan_correlations():
    corr = [[1, NAN, 0.2], [NAN, 1, 0.3], [0.2, 0.3, 1]]
    assert edges(z.minimum_spanning_tree(corr, list("ABC"))) == [("B", "C", 0.3), ("A", "C", 0.2)]
    # a pair known only as NaN leaves a forest rather than a made-up link
    assert z.minimum_spanning_tree([[1, NAN], [NAN, 1]], ["A", "B"]) == []


def test_minimum_spanning_tree_errors():
    assert err(ValueError, z.minimum_spanning_tree, [[1.0]], ["A", "B"]) == \
        "correlation matrix rows must match names length"
    assert err(ValueError, z.minimum_spanning_tree, [[1.0, 0], [0.0]], ["A", "B"]) == \
        "correlation matrix row 1 has incorrect length"
    with pytest.raises(TypeError, match="names"):
        z.minimum_spanning_tree([[1.0]], "A")


def random_corr(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 40)) + rng.standard_normal(40) * 0.5
    return np.corrcoef(x)


def test_minimum_spanning_tree_against_networkx():
    c = random_corr(12, 3)
    names = [f"m{i}" for i in range(12)]
    got = z.minimum_spanning_tree(c.tolist(), names)
    g = nx.Graph()
    for i in range(12):
        for j in range(i + 1, 12):
            g.add_edge(names[i], names[j], weight=math.sqrt(2 * (1 - c[i, j])))
    want = {frozenset(e) for e in nx.minimum_spanning_tree(g, algorithm="kruskal").edges()}
    assert {frozenset((e.source, e.target)) for e in got} == want
    dists = [math.sqrt(2 * (1 - e.weight)) for e in got]
    assert dists == sorted(dists)


# --- communities --------------------------------------------------------------------------

def test_detect_communities_examples():
    assert z.detect_communities([[1.0]], []) == []
    got = z.detect_communities([[0] * 3] * 3, list("ABC"))
    assert [(c.id, c.members, c.modularity) for c in got] == [(0, ["A"], 0.0), (1, ["B"], 0.0), (2, ["C"], 0.0)]
    pairs = [[0, 1, 0, 0], [1, 0, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]]
    got = z.detect_communities(pairs, list("ABCD"))
    assert [(c.id, c.members, c.modularity) for c in got] == [(0, ["A", "B"], 0.25), (1, ["C", "D"], 0.25)]
    assert repr(got[0]) == 'Community(id=0, members=["A", "B"], modularity=0.2500)'
    iso = [[0, 0, 0], [0, 0, 1], [0, 1, 0]]
    assert [c.members for c in z.detect_communities(iso, list("ABC"))] == [["A"], ["B", "C"]]
    for w in (0.0, 2.0):
        one = z.detect_communities([[w]], ["solo"])
        assert [(c.id, c.members, c.modularity) for c in one] == [(0, ["solo"], 0.0)]
    odd = z.detect_communities([[0, 1], [1, 0]], ['q"\\\n\t\x01\x00é', "b"])
    assert repr(odd[0]) == 'Community(id=0, members=["q\\"\\\\\\n\\t\\u{1}\\0é", "b"], modularity=0.0000)'


def test_detect_communities_errors():
    assert err(ValueError, z.detect_communities, [[0.0]], ["A", "B"]) == \
        "adjacency matrix rows must match names length"
    assert err(ValueError, z.detect_communities, [[0.0, NAN], [0.0]], ["A", "B"]) == \
        "adjacency matrix row 1 has incorrect length"
    assert err(ValueError, z.detect_communities, [[0.0, 1], [INF, 0]], ["A", "B"]) == "adj_matrix[1][0] is not finite"


def planted(blocks, size, seed):
    rng = np.random.default_rng(seed)
    n = blocks * size
    a = np.zeros((n, n))
    for i in range(n):
        for j in range(i + 1, n):
            same = i // size == j // size
            if rng.random() < (0.8 if same else 0.05):
                a[i, j] = a[j, i] = rng.uniform(0.5, 1.0)
    return a


def test_communities_against_networkx_modularity():
    a = planted(3, 8, 5)
    names = [str(i) for i in range(24)]
    got = z.detect_communities(a.tolist(), names)
    part = [set(c.members) for c in got]
    g = nx.from_numpy_array(a)
    g = nx.relabel_nodes(g, {i: str(i) for i in range(24)})
    q = nx.community.modularity(g, part, weight="weight")
    assert sum(c.modularity for c in got) == pytest.approx(q, abs=1e-12)
    assert sorted(map(sorted, part)) == sorted(sorted(str(i) for i in range(b * 8, b * 8 + 8)) for b in range(3))
    ref = max(nx.community.modularity(g, nx.community.louvain_communities(g, seed=s), weight="weight") for s in range(3))
    assert q >= ref - 1e-9


# --- contagion ---------------------------------------------------------------------------

def test_contagion_examples():
    chain = [[0, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0]]
    assert z.contagion_risk(chain, list("ABC"), "A", 0.5) == [("A", 1.0625), ("B", 0.265625), ("C", 0.0625)]
    assert z.contagion_risk([[1.0]], [], "nobody", 0.5) == []
    assert z.contagion_risk(chain, list("ABC"), "B", 0.0) == [("B", 1.0), ("A", 0.0), ("C", 0.0)]
    assert z.contagion_risk(chain, list("ABC"), "B", -1.0) == [("B", 1.0), ("A", 0.0), ("C", 0.0)]
    assert z.contagion_risk(chain, list("ABC"), "A", 7.0) == z.contagion_risk(chain, list("ABC"), "A", 1.0)
    assert z.contagion_risk([[0, 1e-11], [0, 0]], ["A", "B"], "A", 1.0) == [("A", 1.0), ("B", 0.0)]
    assert z.contagion_risk([[5, 0.5], [0, 9]], ["A", "B"], "A", 1.0) == [("A", 1.0), ("B", 0.5)]
    assert z.contagion_risk([[0, 0.5], [0.5, 0]], ["A", "A"], "A", 1.0) == [("A", 1.25), ("A", 0.5)]
    nan = z.contagion_risk([[0, 0.5, 0], [0, 0, 0.5], [0, 0, 0]], list("ABC"), "A", NAN)
    assert nan == [("A", 1.0), ("B", 0.0), ("C", 0.0)]


def test_contagion_errors():
    assert err(ValueError, z.contagion_risk, [[0.0]], ["A", "B"], "A", 0.5) == \
        "adjacency matrix rows must match names length"
    assert err(ValueError, z.contagion_risk, [[0.0, 0], [0.0]], ["A", "B"], "A", 0.5) == \
        "adjacency matrix row 1 has incorrect length"
    assert err(ValueError, z.contagion_risk, [[0.0]], ["A"], "Z'", 0.5) == "shock_node 'Z'' not found in names"


# --- correlation graph -----------------------------------------------------------------

def test_build_correlation_graph_example():
    corr = [[1, 0.9, 0.8], [0.9, 1, 0.1], [0.8, 0.1, 1]]
    g = z.build_correlation_graph(corr, list("ABC"), 0.5)
    assert repr(g) == "MarketGraph(nodes=3, edges=2, communities=1, density=0.6667)"
    assert edges(g.edges) == [("A", "B", 0.9), ("A", "C", 0.8)]
    assert [(n.name, n.degree, n.betweenness) for n in g.nodes] == [("A", 2, 1.0), ("B", 1, 0.0), ("C", 1, 0.0)]
    assert [n.closeness for n in g.nodes] == pytest.approx([1.0, 2 / 3, 2 / 3])
    assert repr(g.nodes[0]) == "GraphNode('A', degree=2, betweenness=1.0000, closeness=1.0000)"
    assert g.communities[0].members == ["A", "B", "C"] and g.communities[0].modularity == pytest.approx(0.0, abs=1e-12)
    assert edges(g.mst_edges) == [("A", "B", 0.9), ("A", "C", 0.8)]
    for cls in (z.GraphNode, z.GraphEdge, z.Community, z.MarketGraph):
        assert err(TypeError, cls) == f"No constructor defined for {cls.__name__}"


def test_build_correlation_graph_edges_and_thresholds():
    assert repr(z.build_correlation_graph([[1.0]], [], 0.5)) == \
        "MarketGraph(nodes=0, edges=0, communities=0, density=0.0000)"
    one = z.build_correlation_graph([[1.0]], ["A"], 0.5)
    assert (len(one.nodes), one.edges, one.mst_edges, one.density) == (1, [], [], 0.0)
    assert [(c.members, c.modularity) for c in one.communities] == [(["A"], 0.0)]
    c = [[1, 0.0, 0.3], [0.0, 1, -0.2], [0.3, -0.2, 1]]
    full = z.build_correlation_graph(c, list("ABC"), 0.0)
    assert full.density == 1.0 and [(n.degree, n.betweenness, n.closeness) for n in full.nodes] == [(2, 0.0, 1.0)] * 3
    assert z.build_correlation_graph(c, list("ABC"), -0.25).edges[0].weight == 0.3
    assert len(z.build_correlation_graph([[1, 1.0], [1.0, 1]], list("AB"), 1.7).edges) == 1
    neg = z.build_correlation_graph(c, list("ABC"), 0.2)
    assert edges(neg.edges) == [("A", "C", 0.3), ("B", "C", -0.2)]
    none = z.build_correlation_graph(c, list("ABC"), NAN)
    assert (none.edges, none.density, len(none.communities), len(none.mst_edges)) == ([], 0.0, 3, 2)


def test_build_correlation_graph_errors():
    assert err(ValueError, z.build_correlation_graph, [[1.0]], ["A", "B"], 0.5) == \
        "correlation matrix has 1 rows, expected 2"
    assert err(ValueError, z.build_correlation_graph, [[1.0, 0], [0.0]], ["A", "B"], 0.5) == \
        "correlation matrix row 1 has 1 columns, expected 2"
    assert err(ValueError, z.build_correlation_graph, [[NAN, 0], [0, 1]], ["A", "B"], 0.5) == \
        "corr_matrix[0][0] is not finite"
    assert err(ValueError, z.build_correlation_graph, [[1, 0], [INF, 1]], ["A", "B"], 0.5) == \
        "corr_matrix[1][0] is not finite"


def test_centralities_against_networkx():
    c = random_corr(15, 8)
    names = [f"n{i}" for i in range(15)]
    t = 0.35
    got = z.build_correlation_graph(c.tolist(), names, t)
    g = nx.Graph()
    g.add_nodes_from(names)
    g.add_edges_from((names[i], names[j]) for i in range(15) for j in range(i + 1, 15) if abs(c[i, j]) >= t)
    bc = nx.betweenness_centrality(g, normalized=True)
    cc = nx.closeness_centrality(g, wf_improved=False)
    assert [n.betweenness for n in got.nodes] == pytest.approx([bc[n] for n in names], abs=1e-12)
    assert [n.closeness for n in got.nodes] == pytest.approx([cc[n] for n in names], abs=1e-12)
    assert [n.degree for n in got.nodes] == [g.degree(n) for n in names]
    assert got.density == pytest.approx(nx.density(g))


# --- lead-lag ---------------------------------------------------------------------------------

def test_cross_correlation_lags_against_numpy():
    rng = np.random.default_rng(1)
    x = rng.standard_normal(50)
    y = np.roll(x, 2) + 0.3 * rng.standard_normal(50)
    prof = z.cross_correlation_lags(list(x), list(y), 4)
    assert [k for k, _ in prof] == list(range(-4, 5))
    for k, r in prof:
        xs, ys = (x[:50 - k], y[k:]) if k >= 0 else (x[-k:], y[:50 + k])
        assert r == pytest.approx(np.corrcoef(xs, ys)[0, 1], abs=1e-12)
    assert max(prof, key=lambda p: abs(p[1]))[0] == 2
    assert z.cross_correlation_lags(list(x), list(y), 0) == [(0, pytest.approx(np.corrcoef(x, y)[0, 1], abs=1e-12))]


def test_cross_correlation_lags_edges():
    assert [k for k, _ in z.cross_correlation_lags([1.0, 3.0, 2.0], [2.0, 1.0, 5.0], 5)] == [-1, 0, 1]
    assert all(r == 0.0 for _, r in z.cross_correlation_lags([2.0] * 6, [1.0, 2, 3, 4, 5, 6], 3))
    x = [1.0, 4.0, 2.0, 8.0, 5.0, 7.0]
    y = [0.0] + x[:-1]
    assert dict(z.cross_correlation_lags(x, y, 2))[1] == pytest.approx(1.0, abs=1e-15)
    got = dict(z.cross_correlation_lags([NAN] + x[1:], y, 2))
    assert got[0] == got[1] == got[2] == 0.0 and got[-1] != 0.0
    assert err(ValueError, z.cross_correlation_lags, [1.0], [1.0, 2.0], 1) == "x and y must have the same length"
    assert err(ValueError, z.cross_correlation_lags, [1.0], [1.0], -1) == "max_lag must be non-negative"
    assert err(ValueError, z.cross_correlation_lags, [1.0, 2], [1.0, 2], 1) == "series must have at least 3 observations"
    with pytest.raises(OverflowError):
        z.cross_correlation_lags([1.0] * 3, [1.0] * 3, 2 ** 31)


def hy_reference(ta, pa, tb, pb):
    s = 0.0
    for k in range(len(ta) - 1):
        for l in range(len(tb) - 1):
            if min(ta[k + 1], tb[l + 1]) > max(ta[k], tb[l]):
                s += (pa[k + 1] - pa[k]) * (pb[l + 1] - pb[l])
    return s


def test_hayashi_yoshida():
    rng = np.random.default_rng(4)
    for trial in range(6):
        ta = np.sort(rng.uniform(0, 100, 40)).tolist()
        tb = np.sort(rng.uniform(0, 100, 30)).tolist()
        if trial == 1:
            tb = ta[:30]
        if trial == 2:
            ta[5] = ta[6]  # a zero-length interval
        if trial == 3:
            rng.shuffle(tb)  # unsorted: every pair is scanned
        pa = np.cumsum(rng.standard_normal(40)).tolist()
        pb = np.cumsum(rng.standard_normal(30)).tolist()
        assert z.hayashi_yoshida(ta, pa, tb, pb) == hy_reference(ta, pa, tb, pb)
    t = [0.0, 1.0, 2.5, 4.0]
    p = [1.0, 1.5, 1.2, 2.0]
    assert z.hayashi_yoshida(t, p, t, p) == pytest.approx(sum(d * d for d in np.diff(p)), abs=1e-15)
    assert z.hayashi_yoshida([0.0, 1.0], [1.0, 2.0], [1.0, 2.0], [3.0, 5.0]) == 0.0


HY_ERRORS = [
    (([0.0], [1.0, 2.0], [0.0, 1.0], [1.0, 2.0]), "ts_a and prices_a must have the same length"),
    (([0.0, 1.0], [1.0, 2.0], [0.0, 1.0], [1.0]), "ts_b and prices_b must have the same length"),
    (([0.0], [1.0], [0.0, NAN], [1.0, 2.0]), "each series must have at least 2 observations"),
    (([0.0, 1.0], [1.0, INF], [0.0, 1.0], [1.0, 2.0]), "ts_a/prices_a[1] is not finite"),
    (([0.0, 1.0], [1.0, 2.0], [NAN, 1.0], [1.0, 2.0]), "ts_b/prices_b[0] is not finite"),
]


@pytest.mark.parametrize("args,msg", HY_ERRORS)
def test_hayashi_yoshida_errors(args, msg):
    assert err(ValueError, z.hayashi_yoshida, *args) == msg


def test_granger_against_statsmodels():
    from statsmodels.tsa.stattools import grangercausalitytests
    rng = np.random.default_rng(2)
    x = rng.standard_normal(200)
    y = np.zeros(200)
    for t in range(2, 200):
        y[t] = 0.3 * y[t - 1] + 0.25 * x[t - 2] + rng.standard_normal()
    res = grangercausalitytests(np.column_stack([y, x]), maxlag=4)
    got = z.granger_causality(list(x), list(y), 4)
    f_ref, p_ref = res[got.lag][0]["ssr_ftest"][:2]
    assert got.f_statistic == pytest.approx(f_ref, rel=1e-9)
    assert got.p_value == pytest.approx(p_ref, abs=5e-3)
    best = min(range(1, 5), key=lambda p: res[p][0]["ssr_ftest"][1])
    assert got.lag == best and got.is_significant
    for p in range(1, 5):
        one = z.granger_causality(list(x), list(y), p)
        assert one.p_value <= res[1][0]["ssr_ftest"][1] + 5e-3


def test_granger_edges():
    g = z.granger_causality([1.0, 2.0, 3.0, 5.0], [2.0, 1.0, 4.0, 3.0], 1)
    assert repr(g) == "GrangerResult(F=0.0000, p=1.0000, lag=1, significant=false)"
    assert err(ValueError, z.granger_causality, [1.0] * 5, [1.0] * 5, 3) == "series too short for the given max_lag"
    assert err(ValueError, z.granger_causality, [1.0] * 5, [1.0] * 5, 2 ** 64 - 1) == \
        "series too short for the given max_lag"
    assert z.granger_causality([1.0, 3, 2, 5, 4, 7], [2.0, 1, 5, 3, 4, 6], 3).lag == 1
    assert err(ValueError, z.granger_causality, [1.0] * 3, [1.0] * 4, 1) == "x and y must have the same length"
    assert err(ValueError, z.granger_causality, [1.0] * 9, [1.0] * 9, 0) == "max_lag must be at least 1"
    y = [1.0] * 9
    y[4] = NAN
    assert err(ValueError, z.granger_causality, [1.0] * 9, y, 1) == "x[4] or y[4] is not finite"
    with pytest.raises(OverflowError):
        z.granger_causality([1.0] * 9, [1.0] * 9, -1)
    rng = np.random.default_rng(3)
    x = rng.standard_normal(60)
    yy = [0.0] + [x[t - 1] + 0.01 * rng.standard_normal() for t in range(1, 60)]
    strong = z.granger_causality(list(x), yy, 2)
    assert strong.p_value < 1e-6 and strong.is_significant
    assert err(TypeError, z.GrangerResult) == "No constructor defined for GrangerResult"


def test_lead_lag_network():
    rng = np.random.default_rng(9)
    x = rng.standard_normal(80).tolist()
    assert repr(z.lead_lag_network([x, x], ["a", "b"], 3)) == "LeadLagNetwork(edges=0, leaders=[], laggers=[])"
    lagged = [0.0] + x[:-1]
    net = z.lead_lag_network([x, lagged], ["a", "b"], 3)
    assert [(e[0], e[1]) for e in net.edges] == [("a", "b")] and net.edges[0][2] == pytest.approx(1.0, abs=1e-2)
    assert (net.leaders, net.laggers) == (["a"], ["b"])
    rev = z.lead_lag_network([lagged, x], ["b", "a"], 3)
    assert [(e[0], e[1]) for e in rev.edges] == [("a", "b")]
    a = x
    b = [0.0] + a[:-1]
    c = [0.0, 0.0] + a[:-2]
    net = z.lead_lag_network([a, b, c], ["A", "B", "C"], 3)
    assert (net.leaders, net.laggers) == (["A"], ["C"])
    assert repr(net) == 'LeadLagNetwork(edges=3, leaders=["A"], laggers=["C"])'
    assert net.edges is not net.edges


LLN_ERRORS = [
    (([[1.0] * 5], ["a", "b"], 1), "series and names must have the same length"),
    (([[1.0] * 5], ["a"], 1), "need at least 2 series to build a network"),
    (([[1.0] * 5, [1.0] * 5], ["a", "b"], 0), "max_lag must be at least 1"),
    (([[1.0] * 5, [1.0] * 4], ["a", "b"], 1), "series[1] has length 4, expected 5"),
    (([[1.0] * 2, [1.0] * 2], ["a", "b"], 1), "series must have at least 3 observations"),
]


@pytest.mark.parametrize("args,msg", LLN_ERRORS)
def test_lead_lag_network_errors(args, msg):
    assert err(ValueError, z.lead_lag_network, *args) == msg


def test_lead_lag_result_class():
    assert err(TypeError, z.LeadLagResult) == "No constructor defined for LeadLagResult"
    assert [n for n in dir(z.LeadLagResult) if not n.startswith("_")] == \
        sorted(["correlation", "leader", "lagger", "lag_periods", "p_value"])


# --- live correlations and regimes ------------------------------------------------------------

def test_live_correlation_matrix():
    assert z.live_correlation_matrix([], []) == [] and z.live_correlation_matrix(["a"], [[1.0, 2.0]]) == []
    rows = [[1.0, 2, 3, 4, 5], [2.0, 1, 4, 9, 9], [5.0, 3, 1]]
    got = z.live_correlation_matrix(["a", "b", "c", "ignored"], rows)
    assert [(e.market_a, e.market_b, e.num_observations) for e in got] == [("a", "b", 5), ("a", "c", 3), ("b", "c", 3)]
    assert got[0].correlation == pytest.approx(np.corrcoef(rows[0], rows[1])[0, 1], abs=1e-14)
    assert got[1].correlation == pytest.approx(np.corrcoef(rows[0][:3], rows[2])[0, 1], abs=1e-14)
    short = z.live_correlation_matrix(["a", "b"], [[1.0], list(range(9))])
    assert (short[0].correlation, short[0].num_observations) == (0.0, 1)
    const = z.live_correlation_matrix(["a", "b"], [[2.0] * 4, [1.0, 2, 3, 4]])
    assert const[0].correlation == 0.0
    e = z.CorrelationEntry("x", "y", 0.5, 3)
    assert repr(e) == "CorrelationEntry(x<->y, corr=0.5000, n=3)"
    with pytest.raises(OverflowError):
        z.CorrelationEntry("x", "y", 0.5, -3)


def test_find_decorrelated():
    one = z.find_decorrelated(["a"], [[1.0, 2.0, 3.0]])
    assert [(r.market_id, r.avg_correlation, r.max_correlation, r.diversification_score) for r in one] == \
        [("a", 0.0, 0.0, 1.0)]
    two = z.find_decorrelated(["a", "b"], [[1.0, 2, 4], [1.0, 3, 2]], 10)
    assert [r.market_id for r in two] == ["a", "b"] and two[0].avg_correlation == two[1].avg_correlation
    rng = np.random.default_rng(0)
    base = rng.standard_normal(30)
    rows = [list(base + 0.1 * rng.standard_normal(30)) for _ in range(3)] + [list(rng.standard_normal(30))]
    got = z.find_decorrelated(list("abcd"), rows, 2)
    assert len(got) == 2 and got[0].market_id == "d"
    cm = np.abs(np.corrcoef(rows))
    assert got[0].avg_correlation == pytest.approx((cm[3].sum() - 1) / 3, abs=1e-12)
    assert got[0].max_correlation == pytest.approx(max(cm[3][:3]), abs=1e-12)
    assert repr(got[0]).startswith("DecorrelationResult(market='d', avg_corr=")
    assert z.find_decorrelated(list("abcd"), rows, 0) == []


def test_incremental_correlation_update():
    assert z.incremental_correlation_update(0, 0, 0, 0, 0, 0, 1.0, 2.0) == (1, 1.0, 2.0, 2.0, 1.0, 4.0, 0.0)
    s = (0, 0.0, 0.0, 0.0, 0.0, 0.0)
    for x, y in [(1, 2), (2, 4), (3, 6)]:
        s = z.incremental_correlation_update(*s, float(x), float(y))[:6]
    assert z.incremental_correlation_update(*s, 4.0, 8.0)[6] == pytest.approx(1.0)
    with pytest.raises(OverflowError):
        z.incremental_correlation_update(-1, 0, 0, 0, 0, 0, 1.0, 2.0)


def test_detect_regime_shift():
    r = z.detect_regime_shift([0.3], [0.5])
    assert (r.shifted, r.confidence) == (True, 10.0)
    r = z.detect_regime_shift([0.3], [0.3])
    assert (r.shifted, r.confidence) == (False, 0.0)
    assert z.detect_regime_shift([0.2, 0.2, 0.2], [0.25]).confidence == 10.0
    e = z.detect_regime_shift([], [0.5])
    assert (e.shifted, e.old_mean_corr, e.new_mean_corr, e.change_magnitude, e.confidence) == (False, 0, 0, 0, 0)
    h = [0.1, 0.3]
    sd = float(np.std(h, ddof=1))
    five = z.detect_regime_shift(h, [0.2 + 5 * sd])
    assert five.confidence == pytest.approx(5.0) and five.shifted
    assert z.detect_regime_shift(h, [0.2 + 50 * sd]).confidence == 10.0
    two = z.detect_regime_shift([0.0, 2.0], [1.0 + math.sqrt(2.0) * 2])
    assert two.confidence == 2.0 and not two.shifted
    down = z.detect_regime_shift(h, [0.0])
    assert down.change_magnitude < 0 and repr(down) == "RegimeShiftResult(shifted=false, change=-0.2000, conf=1.4142)"
    up = z.detect_regime_shift(h, [0.25], threshold=0.1)
    assert repr(up) == "RegimeShiftResult(shifted=true, change=+0.0500, conf=0.3536)"
    assert not z.detect_regime_shift(h, [0.9], NAN).shifted


@pytest.mark.parametrize("hist,recent", [([0.1, 0.3], [NAN]), ([0.1, NAN], [0.5]), ([0.3], [NAN]), ([0.1, 0.3], [INF])])
def test_regime_shift_is_not_reported_for_missing_correlations(hist, recent):
    r = z.detect_regime_shift(hist, recent)
    assert (r.shifted, r.confidence, r.change_magnitude) == (False, 0.0, 0.0)


def test_contagion_score():
    ids = list("ABCD")
    a = z.contagion_score("A", ids, [1.0, 0.5, -0.7, 0.2], [-0.04, 0.01, 0.02, 0.0])
    assert a.affected_markets == ["B", "C"] and a.avg_correlation == pytest.approx(0.6)
    assert a.contagion_score == pytest.approx(0.048)
    assert repr(a) == "ContagionAlert(source='A', score=0.0480, affected=2)"
    b = z.contagion_score("A", ids[1:], [0.5, -0.7, 0.2], [0.01, 0.02, 0.0])
    assert (b.affected_markets, b.contagion_score) == (["B", "C"], 0.0)
    n = z.contagion_score("A", ["A", "B"], [NAN, NAN], [0.1, 0.2])
    assert (n.affected_markets, n.avg_correlation, n.contagion_score) == ([], 0.0, 0.0)
    assert z.contagion_score("A", ["A", "B", "C"], [0.9, 0.8], [0.1, 0.2, 0.3]).affected_markets == ["B"]
    for cls in (z.RegimeShiftResult, z.ContagionAlert, z.DecorrelationResult):
        assert err(TypeError, cls) == f"No constructor defined for {cls.__name__}"


def _implied_tau(family, p):
    if family in (F.Gaussian, F.StudentT):
        return 2 / math.pi * math.asin(p)
    if family == F.Clayton:
        return p / (p + 2)
    if family == F.Gumbel:
        return 1 - 1 / p
    a = abs(p)
    tau = 1 - 4 / a * (1 - integrate.quad(lambda t: t / math.expm1(t), 0, a)[0] / a)
    return tau if p > 0 else -tau


@pytest.mark.parametrize("vt", [z.VineType.CVine, z.VineType.DVine])
def test_every_vine_edge_carries_its_partial_correlation(vt):
    # Gaussian data: the pair copula of (a, b | S) is Gaussian with the partial
    # correlation of a and b given S, so each fitted edge's Kendall's tau is
    # known whatever tree it sits in.
    d = 5
    rng = np.random.default_rng(17)
    a = rng.uniform(-1, 1, (d, d))
    cov = a @ a.T + 0.3 * np.eye(d)
    sd = np.sqrt(np.diag(cov))
    corr = cov / np.outer(sd, sd)
    data = rng.multivariate_normal(np.zeros(d), corr, 3000).T
    vine = z.fit_vine([list(x) for x in data], vt)
    for p in vine.pair_copulas:
        idx = [p.var1] + list(p.conditioning) + [p.var2]
        prec = np.linalg.inv(corr[np.ix_(idx, idx)])
        partial = -prec[0, -1] / math.sqrt(prec[0, 0] * prec[-1, -1])
        want = 2 / math.pi * math.asin(partial)
        assert _implied_tau(p.family, p.parameter) == pytest.approx(want, abs=0.04), repr(p)


def fresh_window_correlation(a, b, w):
    """Each window summed afresh, left to right, as plain floats."""
    def total(xs):
        s = 0.0
        for v in xs:
            s += v
        return s
    w = w if w >= 3 else 2
    out = []
    for s in range(min(len(a), len(b)) - w + 1):
        x, y = a[s:s + w], b[s:s + w]
        mx, my = total(x) / w, total(y) / w
        c = total([(u - mx) * (v - my) for u, v in zip(x, y)])
        sx = total([(u - mx) * (u - mx) for u in x])
        sy = total([(v - my) * (v - my) for v in y])
        d = math.sqrt(sx / (w - 1)) * math.sqrt(sy / (w - 1))
        v = 0.0 if d < 1e-15 else (c / (w - 1)) / d
        out.append(v if math.isfinite(v) else 0.0)
    return out


@pytest.mark.parametrize("w", [0, 2, 3, 7, 8, 9, 60])
def test_rolling_correlation_equals_fresh_windows(w):
    # Long series with a constant stretch and a level shift: same bits as the fresh per-window sums.
    rng = np.random.default_rng(w)
    a = (rng.normal(size=2500).cumsum() + 1e4).tolist()
    b = rng.normal(size=2493).cumsum().tolist()
    a[700:900] = [42.0] * 200
    b[1500:1600] = [b[1500]] * 100
    got = z.rolling_correlation(a, b, w)
    assert got == fresh_window_correlation(a, b, w)
    assert got[700:900 - max(w, 2) + 1] == [0.0] * (200 - max(w, 2) + 1)
