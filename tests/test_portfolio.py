"""Portfolio construction and hedging: HRP and covariance cleaning, entropy
pooling, robust optimisation, portable alpha, hedging tools and index tools."""
import math

import numpy as np
import pytest
from scipy.cluster.hierarchy import linkage as scipy_linkage
from scipy.optimize import minimize
from scipy.spatial.distance import squareform

import _zorvane as z

NAN = float("nan")
INF = float("inf")


def spd(n, seed, t=None):
    """A random covariance matrix (sample covariance of t draws)."""
    rng = np.random.default_rng(seed)
    t = t or 4 * n
    x = rng.normal(size=(t, n)) @ rng.normal(size=(n, n)) * 0.1
    return np.cov(x, rowvar=False)


# ---------------------------------------------------------------------------
# Hierarchical risk parity

HRP_CASES = [
    ([[2.5]], [1.0], [0], []),
    ([[1.0, 0.0], [0.0, 4.0]], [0.8, 0.2], [0, 1], [(0, 1, math.sqrt(0.5))]),
    ([[1, .5, .5], [.5, 1, .5], [.5, .5, 1]], [3 / 7, 2 / 7, 2 / 7], [0, 1, 2], [(0, 1, 0.5), (3, 2, 0.5)]),
    ([[1, .9, .1, 0], [.9, 1, .2, .1], [.1, .2, 1, .8], [0, .1, .8, 1]], [0.2432, 0.2432, 0.2568, 0.2568],
     [0, 1, 2, 3], [(0, 1, math.sqrt(0.05)), (2, 3, math.sqrt(0.1)), (4, 5, math.sqrt(0.4))]),
    ([[0.0, 0.0], [0.0, 0.0]], [0.5, 0.5], [0, 1], [(0, 1, math.sqrt(0.5))]),
]


@pytest.mark.parametrize("cov,weights,order,link", HRP_CASES)
def test_hrp_worked_examples(cov, weights, order, link):
    r = z.hrp_weights(cov)
    assert r.weights == pytest.approx(weights, abs=1e-4)
    assert r.sorted_indices == order
    assert [(a, b) for a, b, _ in r.linkage] == [(a, b) for a, b, _ in link]
    assert [d for _, _, d in r.linkage] == pytest.approx([d for _, _, d in link], abs=1e-12)


def test_hrp_repr_and_result_lists():
    r = z.hrp_weights(HRP_CASES[3][0])
    assert repr(r) == "HRPResult(n_assets=4, weights=[0.2432, 0.2432, 0.2568, ...])"
    assert repr(z.hrp_weights([[3.0]])) == "HRPResult(n_assets=1, weights=[1.0000])"
    assert r.weights is not r.weights
    with pytest.raises(AttributeError):
        r.weights = []
    with pytest.raises(TypeError, match="No constructor defined for HRPResult"):
        z.HRPResult()


MATRIX_ERRORS = [
    ([], "matrix must not be empty"),
    ([[1.0, 0.0], [0.0]], "matrix must be square: row 1 has length 1 but expected 2"),
    ([[1.0, 0.0], [0.0, -0.5]], r"diagonal element [1][1] = -0.5 is negative (not a valid covariance matrix)"),
    ([[-1.0]], "diagonal element [0][0] = -1 is negative (not a valid covariance matrix)"),
    ([[NAN]], "diagonal element [0][0] is not finite"),
    ([[INF, 0.0], [0.0, -1.0]], "diagonal element [0][0] is not finite"),
]


@pytest.mark.parametrize("fn", [z.hrp_weights, z.detone_covariance, lambda c: z.denoise_covariance(c, 0)])
@pytest.mark.parametrize("cov,msg", MATRIX_ERRORS)
def test_matrix_checks_shared_by_the_module(fn, cov, msg):
    with pytest.raises(ValueError) as e:
        fn(cov)
    assert str(e.value) == msg


def test_hrp_argument_conversion_and_odd_values():
    with pytest.raises(TypeError, match="covariance"):
        z.hrp_weights("abc")
    # Non-finite off-diagonal entries are absorbed, never raised.
    r = z.hrp_weights([[1.0, NAN, INF], [NAN, 1.0, 0.0], [INF, 0.0, 1.0]])
    assert sum(r.weights) == pytest.approx(1.0)
    assert all(math.isfinite(d) and 0.0 <= d <= 1.0 for _, _, d in r.linkage)
    assert z.hrp_weights([[-0.0]]).weights == [1.0]


def members(link, n):
    """Cluster id -> frozenset of leaves, from a linkage list."""
    m = {i: frozenset([i]) for i in range(n)}
    for s, (a, b, *_rest) in enumerate(link):
        m[n + s] = m[int(a)] | m[int(b)]
    return {v for k, v in m.items() if k >= n}


def ivp_bisection(cov, order):
    """Recursive bisection with inverse-variance cluster variances (reference)."""
    w = np.ones(len(order))
    items = [list(order)]
    while items:
        nxt = []
        for it in items:
            if len(it) < 2:
                continue
            h = len(it) // 2
            parts = [it[:h], it[h:]]
            vs = []
            for p in parts:
                c = cov[np.ix_(p, p)]
                iv = 1 / np.diag(c)
                iv /= iv.sum()
                vs.append(iv @ c @ iv)
            alpha = 1 - vs[0] / (vs[0] + vs[1])
            w[parts[0]] *= alpha
            w[parts[1]] *= 1 - alpha
            nxt += parts
        items = nxt
    return w / w.sum()


@pytest.mark.parametrize("n,seed", [(5, 1), (12, 2), (30, 3)])
def test_hrp_against_scipy_single_linkage_and_reference_bisection(n, seed):
    cov = spd(n, seed)
    r = z.hrp_weights(cov.tolist())
    sd = np.sqrt(np.diag(cov))
    corr = np.clip(cov / np.outer(sd, sd), -1, 1)
    dist = np.sqrt(np.clip((1 - corr) / 2, 0, None))
    np.fill_diagonal(dist, 0)
    ref = scipy_linkage(squareform(dist, checks=False), method="single")
    assert [d for _, _, d in r.linkage] == pytest.approx(ref[:, 2], abs=1e-12)
    assert members(r.linkage, n) == members(ref, n)
    assert sorted(r.sorted_indices) == list(range(n))
    assert r.weights == pytest.approx(ivp_bisection(cov, r.sorted_indices), rel=1e-9)


# ---------------------------------------------------------------------------
# Denoising and detoning

def test_denoise_worked_examples():
    d = z.denoise_covariance([[5, 0, 0], [0, 2, 0], [0, 0, 1]], 100)
    assert d.covariance == [[5.0, 0.0, 0.0], [0.0, 1.5, 0.0], [0.0, 0.0, 1.5]]
    assert (d.eigenvalues, d.n_signals, d.n_noise) == ([5.0, 2.0, 1.0], 1, 2)
    assert repr(d) == "DenoisedCov(n=3, n_signals=1, n_noise=2)"
    one = z.denoise_covariance([[4.0]], 10)
    assert (one.covariance, one.eigenvalues, one.n_signals, one.n_noise) == ([[4.0]], [4.0], 1, 0)
    ident = z.denoise_covariance([[1.0, 0.0], [0.0, 1.0]], 10)
    assert (ident.covariance, ident.n_signals, ident.n_noise) == ([[1.0, 0.0], [0.0, 1.0]], 0, 2)
    two = z.denoise_covariance([[2.0, 1.0], [1.0, 2.0]], 100)
    assert two.eigenvalues == pytest.approx([3.0, 1.0])
    assert np.allclose(two.covariance, [[2, 1], [1, 2]])
    assert z.detone_covariance([[4.0]]) == [[0.0]]
    assert z.detone_covariance([[5, 0, 0], [0, 2, 0], [0, 0, 1]]) == [[0, 0, 0], [0, 2, 0], [0, 0, 1]]
    assert z.detone_covariance([[3, 0], [0, 3]]) == [[0.0, 0.0], [0.0, 3.0]]


@pytest.mark.parametrize("t", [0, 1])
def test_denoise_needs_two_observations(t):
    with pytest.raises(ValueError, match="^n_observations must be at least 2$"):
        z.denoise_covariance([[1.0]], t)
    with pytest.raises(OverflowError):
        z.denoise_covariance([[1.0]], -1)


@pytest.mark.parametrize("n,t,seed", [(6, 50, 4), (20, 60, 5), (40, 400, 6)])
def test_denoise_and_detone_against_numpy_eigh(n, t, seed):
    cov = spd(n, seed, t)
    lam, vec = np.linalg.eigh(cov)
    lam, vec = lam[::-1], vec[:, ::-1]
    d = z.denoise_covariance(cov.tolist(), t)
    assert d.eigenvalues == pytest.approx(lam.tolist(), rel=1e-8, abs=1e-12)
    edge = (math.sqrt(n / t) + 1) ** 2 * lam.sum() / n
    noise = lam <= edge
    assert (d.n_signals, d.n_noise) == (int((~noise).sum()), int(noise.sum()))
    clean = lam.copy()
    clean[noise] = lam[noise].mean()
    np.testing.assert_allclose(d.covariance, vec @ np.diag(clean) @ vec.T, atol=1e-10)
    assert np.array_equal(np.array(d.covariance), np.array(d.covariance).T)
    gone = lam.copy()
    gone[0] = 0.0
    np.testing.assert_allclose(z.detone_covariance(cov.tolist()), vec @ np.diag(gone) @ vec.T, atol=1e-10)


def test_indefinite_matrix_is_cleaned_without_error():
    c = [[1.0, 2.0], [2.0, 1.0]]  # eigenvalues 3 and -1
    d = z.denoise_covariance(c, 1000)
    assert d.eigenvalues == pytest.approx([3.0, -1.0])
    np.testing.assert_allclose(z.detone_covariance(c), [[-0.5, 0.5], [0.5, -0.5]], atol=1e-12)


# ---------------------------------------------------------------------------
# Entropy pooling

def kl_reference(prior, scen, views):
    """Posterior by scipy SLSQP on the primal problem."""
    p0 = np.asarray(prior)
    a = np.array([[np.dot(v.coefficients, s) for s in scen] for v in views])
    b = np.array([v.bound for v in views])
    cons = [{"type": "eq", "fun": lambda p: p.sum() - 1}, {"type": "eq", "fun": lambda p: a @ p - b}]
    res = minimize(lambda p: np.sum(p * np.log(p / p0)), p0, constraints=cons, method="SLSQP",
                   bounds=[(1e-12, 1)] * len(p0), options={"ftol": 1e-14, "maxiter": 500})
    return res.x


@pytest.mark.parametrize("seed,nviews", [(7, 1), (8, 2), (9, 3)])
def test_entropy_pool_against_scipy_primal(seed, nviews):
    rng = np.random.default_rng(seed)
    s, n = 40, 3
    scen = rng.normal(size=(s, n))
    prior = rng.uniform(0.5, 1.5, size=s)
    prior /= prior.sum()
    views = [z.ViewConstraint([1.0 if j == k else 0.0 for j in range(n)], float(prior @ scen[:, k]) + 0.2)
             for k in range(nviews)]
    r = z.entropy_pool(prior.tolist(), scen.tolist(), views)
    assert r.converged
    post = np.array(r.posterior_probs)
    assert post.sum() == pytest.approx(1.0)
    for k, v in enumerate(views):
        assert post @ scen[:, k] == pytest.approx(v.bound, abs=1e-9)
    np.testing.assert_allclose(post, kl_reference(prior, scen.tolist(), views), atol=1e-6)
    assert r.relative_entropy == pytest.approx(float(np.sum(post * np.log(post / prior))), rel=1e-9)
    assert r.effective_scenarios == pytest.approx(math.exp(-np.sum(post * np.log(post))), rel=1e-9)
    assert r.prior_probs == prior.tolist()
    assert repr(r).startswith(f"EntropyPoolResult(n_scenarios={s}, rel_entropy=")


def test_entropy_pool_views_already_met_and_prior_scaling():
    scen = [[0.0], [1.0]]
    met = z.entropy_pool([0.5, 0.5], scen, [z.ViewConstraint([1.0], 0.5)])
    assert met.posterior_probs == pytest.approx([0.5, 0.5]) and met.relative_entropy == pytest.approx(0.0, abs=1e-15)
    assert repr(met) == "EntropyPoolResult(n_scenarios=2, rel_entropy=0.0000, eff_scenarios=2.0)"
    short = z.entropy_pool([0.4975, 0.4975], scen, [z.ViewConstraint([1.0], 0.5)])
    assert short.relative_entropy == pytest.approx(-math.log(0.995))
    over = z.entropy_pool([0.50375, 0.50375], scen, [z.ViewConstraint([1.0], 0.5)])
    assert over.relative_entropy == 0.0 and over.prior_probs == [0.50375, 0.50375]
    zero = z.entropy_pool([1.0, 0.0], scen, [z.ViewConstraint([1.0], 0.0)])
    assert zero.posterior_probs[1] > 0.0
    assert zero.posterior_probs[1] / zero.posterior_probs[0] == pytest.approx(9.357623e-14, rel=1e-6)


def test_entropy_pool_reports_infeasible_views():
    scen = [[0.0], [1.0], [2.0]]
    out_of_range = z.entropy_pool([1 / 3] * 3, scen, [z.ViewConstraint([1.0], 5.0)])
    assert not out_of_range.converged
    contradictory = z.entropy_pool([1 / 3] * 3, scen, [z.ViewConstraint([1.0], 0.5), z.ViewConstraint([1.0], 1.5)])
    assert not contradictory.converged
    assert z.entropy_pool([1 / 3] * 3, scen, [z.ViewConstraint([1.0], 1.5)]).converged


ENTROPY_ERRORS = [
    ([1.0], [[1.0]], [], "need at least 2 scenarios"),
    ([0.5, 0.5], [[1.0]], [z.ViewConstraint([1.0], 0.0)], "scenarios length must match prior_probs length"),
    ([0.5, 0.5], [[1.0], [2.0]], [], "need at least one view constraint"),
    ([0.5, 0.5], [[1.0, 2.0], [2.0]], [z.ViewConstraint([1.0], 0.0)], "scenario 1 has 1 variables, expected 2"),
    ([0.5, 0.5], [[1.0], [NAN]], [z.ViewConstraint([1.0], 0.0)], "non-finite value in scenario 1, variable 0"),
    ([0.5, -0.5], [[1.0], [2.0]], [z.ViewConstraint([1.0], 0.0)], "prior_probs[1] must be non-negative and finite"),
    ([0.51, 0.51], [[1.0], [2.0]], [z.ViewConstraint([1.0], 0.0)], "prior_probs must sum to ~1 (got 1.02)"),
    ([1.0, 1.0], [[1.0], [2.0]], [z.ViewConstraint([1.0], 0.0)], "prior_probs must sum to ~1 (got 2)"),
    ([0.5, 0.5], [[1.0, 0.0], [2.0, 0.0]], [z.ViewConstraint([1.0, 1.0, 1.0], 0.0)],
     "view 0 has 3 coefficients, expected 2 (one per variable)"),
]


@pytest.mark.parametrize("prior,scen,views,msg", ENTROPY_ERRORS)
def test_entropy_pool_checks(prior, scen, views, msg):
    with pytest.raises(ValueError) as e:
        z.entropy_pool(prior, scen, views)
    assert str(e.value) == msg


@pytest.mark.parametrize("args,msg", [
    (([], NAN), "coefficients must not be empty"),
    (([1.0], INF), "bound must be finite"),
    (([1.0, INF], 0.0), "non-finite coefficient at index 1"),
])
def test_view_constraint_checks(args, msg):
    with pytest.raises(ValueError) as e:
        z.ViewConstraint(*args)
    assert str(e.value) == msg


def test_view_constraint_record():
    v = z.ViewConstraint([1.0, 2.0], 0.5)
    assert repr(v) == "ViewConstraint(n_coeffs=2, bound=0.5000, ==)"
    assert repr(z.ViewConstraint([1.0], 2, is_equality=False)) == "ViewConstraint(n_coeffs=1, bound=2.0000, <=)"
    assert (v.coefficients, v.bound, v.is_equality) == ([1.0, 2.0], 0.5, True)
    with pytest.raises(TypeError, match="views"):
        z.entropy_pool([0.5, 0.5], [[1.0], [2.0]], "ab")


def test_posterior_moments():
    assert z.posterior_mean([], []) == [] and z.posterior_covariance([], []) == []
    assert z.posterior_mean([1.0], [[]]) == [] and z.posterior_covariance([1.0], [[]]) == []
    assert z.posterior_mean([2.0, 2.0], [[1.0], [3.0]]) == [8.0]
    assert z.posterior_mean([0.5, 0.5], [[0.0], [2.0]]) == [1.0]
    assert z.posterior_covariance([0.5, 0.5], [[0.0], [2.0]]) == [[1.0]]
    assert z.posterior_mean([0.5, 0.5], [[1.0, 2.0], [3.0, 4.0, 99.0]]) == [2.0, 3.0]
    nan_cov = z.posterior_covariance([0.5, 0.5], [[1.0, 1.0], [NAN, 3.0]])
    assert nan_cov == [[0.0, 0.0], [0.0, 1.0]]
    assert z.posterior_mean([0.5, 0.5], [[1.0, 1.0], [NAN, 3.0]]) == [0.0, 2.0]


@pytest.mark.parametrize("fn", [z.posterior_mean, z.posterior_covariance])
def test_posterior_moments_refuse_bad_shapes(fn):
    with pytest.raises(ValueError, match="^probs and scenarios must have same length$"):
        fn([1.0], [[1.0], [2.0]])
    with pytest.raises(ValueError, match="^scenario 1 has 1 variables, expected 2$"):
        fn([0.5, 0.5], [[1.0, 2.0], [3.0]])


def test_posterior_moments_against_numpy():
    rng = np.random.default_rng(10)
    scen = rng.normal(size=(200, 4))
    p = rng.uniform(size=200)
    p /= p.sum()
    assert z.posterior_mean(p.tolist(), scen.tolist()) == pytest.approx(np.average(scen, axis=0, weights=p))
    np.testing.assert_allclose(z.posterior_covariance(p.tolist(), scen.tolist()),
                               np.cov(scen, rowvar=False, aweights=p, bias=True), atol=1e-14)


# ---------------------------------------------------------------------------
# Robust optimisation

COV3 = [[0.04, 0.01, 0.0], [0.01, 0.09, 0.02], [0.0, 0.02, 0.16]]


def robust_reference(mu, cov, sig, kappa, lo, hi):
    mu, cov, sig = map(np.asarray, (mu, cov, sig))
    a = np.abs(mu).mean()
    lam = 0.5 / a if a > 1e-10 else 1.0
    obj = lambda w: -(mu @ w - kappa * np.sqrt(np.sum((sig * w) ** 2)) - lam * w @ cov @ w)
    n = len(mu)
    res = minimize(obj, np.full(n, 1 / n), method="SLSQP", bounds=[(lo, hi)] * n,
                   constraints=[{"type": "eq", "fun": lambda w: w.sum() - 1}], options={"ftol": 1e-14})
    return -res.fun, lam


@pytest.mark.parametrize("mu,sig,kappa,lo,hi", [
    ([0.1, 0.15, 0.2], [0.05, 0.1, 0.2], 1.0, 0.0, 1.0),
    ([0.1, 0.15, 0.2], [0.05, 0.1, 0.2], 0.0, 0.0, 1.0),
    ([0.05, -0.02, 0.08], [0.01, 0.02, 0.05], 2.0, 0.1, 0.6),
])
def test_robust_optimize_matches_scipy_objective(mu, sig, kappa, lo, hi):
    r = z.robust_optimize(mu, COV3, sig, kappa, max_weight=hi, min_weight=lo)
    w = np.array(r.weights)
    assert w.sum() == pytest.approx(1.0) and w.min() >= lo - 1e-12 and w.max() <= hi + 1e-12
    best, lam = robust_reference(mu, COV3, sig, kappa, lo, hi)
    ours = r.worst_case_return - lam * w @ np.array(COV3) @ w
    assert ours == pytest.approx(best, abs=1e-6)
    assert r.nominal_return == pytest.approx(float(np.dot(mu, w)))
    assert r.worst_case_return == pytest.approx(z.worst_case_return(r.weights, mu, sig, kappa))
    assert r.uncertainty_budget == kappa
    if kappa == 0.0:
        assert r.worst_case_return == r.nominal_return


def test_robust_symmetric_assets_and_repr():
    r = z.robust_optimize([0.1, 0.1], [[0.04, 0.01], [0.01, 0.04]], [0.05, 0.05], 1.0)
    assert r.weights[0] == r.weights[1] == pytest.approx(0.5)
    assert repr(r).startswith("RobustPortfolioResult(n=2, weights=[0.5000, 0.5000], wc_ret=")
    five = z.robust_optimize([0.1] * 5, np.eye(5).tolist(), [0.0] * 5, 0.0)
    assert "weights=[0.2000, 0.2000, 0.2000, ...]" in repr(five)
    zero = z.robust_optimize([0.0, 0.0], [[1.0, 0.0], [0.0, 4.0]], [0.0, 0.0], 0.0)
    assert zero.weights == pytest.approx([0.8, 0.2], abs=1e-4)


ROBUST_ERRORS = [
    (([0.1], [[1.0]], [0.1], 1.0), {}, "need at least 2 assets"),
    (([0.1, 0.1], [[1.0, 0.0]], [0.1, 0.1], 1.0), {}, "covariance matrix rows must match number of assets"),
    (([0.1, 0.1], [[1.0, NAN], [0.0]], [0.1, 0.1], 1.0), {}, "non-finite value in covariance at (0, 1)"),
    (([0.1, 0.1], [[1.0, 0.0], [0.0]], [0.1, 0.1], 1.0), {}, "covariance matrix row 1 has wrong length"),
    (([0.1, 0.1], [[1, 0], [0, 1]], [0.1], 1.0), {}, "return_uncertainty must match number of assets"),
    (([0.1, INF], [[1, 0], [0, 1]], [0.1, 0.1], 1.0), {}, "non-finite expected return at index 1"),
    (([0.1, 0.1], [[1, 0], [0, 1]], [0.1, -0.1], 1.0), {}, "return_uncertainty[1] must be non-negative and finite"),
    (([0.1, 0.1], [[1, 0], [0, 1]], [0.1, 0.1], -1.0), {}, "uncertainty_budget must be non-negative and finite"),
    (([0.1, 0.1], [[1, 0], [0, 1]], [0.1, 0.1], 1.0), {"max_weight": NAN}, "weight bounds must be finite"),
    (([0.1, 0.1], [[1, 0], [0, 1]], [0.1, 0.1], 1.0), {"max_weight": 0.5, "min_weight": 0.6},
     "min_weight must be <= max_weight"),
    (([0.1] * 3, np.eye(3).tolist(), [0.1] * 3, 1.0), {"min_weight": 0.34}, "min_weight * n_assets > 1: infeasible"),
    (([0.1, 0.1], [[1, 0], [0, 1]], [0.1, 0.1], 1.0), {"max_weight": 0.4}, "max_weight * n_assets < 1: infeasible"),
]


@pytest.mark.parametrize("args,kw,msg", ROBUST_ERRORS)
def test_robust_optimize_checks(args, kw, msg):
    with pytest.raises(ValueError) as e:
        z.robust_optimize(*args, **kw)
    assert str(e.value) == msg


def test_robust_feasible_edges():
    r = z.robust_optimize([0.1] * 3, np.eye(3).tolist(), [0.1] * 3, -0.0, min_weight=1 / 3)
    assert r.weights == pytest.approx([1 / 3] * 3)


def test_worst_case_return_and_frontier():
    assert z.worst_case_return([], [], [], 1.0) == 0.0
    assert z.worst_case_return([0.5, 0.5], [0.1, 0.2], [0.1, 0.1], 1.0) == pytest.approx(0.15 - math.sqrt(0.005))
    assert z.worst_case_return([0.5, 0.5], [0.1, 0.2], [0.1, 0.1], 0.0) == pytest.approx(0.15)
    assert z.worst_case_return([0.5, 0.5], [0.1, 0.2], [0.1, 0.1], INF) == 0.0
    with pytest.raises(ValueError, match="^all vectors must have the same length$"):
        z.worst_case_return([1.0], [1.0, 2.0], [1.0], 1.0)
    mu, sig = [0.1, 0.15, 0.2], [0.05, 0.1, 0.4]
    pts = z.robust_efficient_frontier(mu, COV3, sig, n_points=2)
    assert len(pts) == 2 and all(isinstance(p, tuple) for p in pts)
    top = z.robust_optimize(mu, COV3, sig, 1.2)
    assert pts[1][0] == pytest.approx(top.worst_case_return, abs=1e-12)
    assert pts[0][0] == pytest.approx(z.robust_optimize(mu, COV3, sig, 0.0).worst_case_return, abs=1e-12)
    flat = z.robust_efficient_frontier(mu, COV3, [0.0] * 3, 4)
    assert len({p for p in flat}) == 1
    assert len(z.robust_efficient_frontier(mu, COV3, sig)) == 20
    for n in (0, 1):
        with pytest.raises(ValueError, match="^n_points must be at least 2$"):
            z.robust_efficient_frontier(mu, COV3, sig, n)
    with pytest.raises(OverflowError):
        z.robust_efficient_frontier(mu, COV3, sig, -1)
    with pytest.raises(MemoryError):
        z.robust_efficient_frontier(mu, COV3, sig, 2 ** 62)


# ---------------------------------------------------------------------------
# Portable alpha

REGRESSION_CASES = [
    ([1, 3, 2], [1, 2, 3], dict(beta=0.5, alpha=1.0, r_squared=0.25, tracking_error=0.8660254037844386,
                                information_ratio=1.1547005383792517), [-0.5, 1.0, -0.5]),
    ([1, 2, 3], [1, 2, 3], dict(beta=1.0, alpha=0.0, r_squared=1.0, tracking_error=0.0, information_ratio=0.0),
     [0.0, 0.0, 0.0]),
    ([0.1, 0.2, 0.3, 0.4], [0.1, 0.2], dict(beta=0.0, alpha=0.0, r_squared=0.0, tracking_error=0.0,
                                            information_ratio=0.0), [0.1, 0.2, 0.3, 0.4]),
    ([1, 2, 4], [5, 5, 5], dict(beta=0.0, alpha=2.3333333333333335, r_squared=0.0,
                                tracking_error=1.5275252316519468), None),
    ([], [], dict(beta=0.0, alpha=0.0, r_squared=0.0, tracking_error=0.0, information_ratio=0.0), []),
]


@pytest.mark.parametrize("port,factor,stats,resid", REGRESSION_CASES)
def test_beta_decompose_worked_examples(port, factor, stats, resid):
    d = z.beta_decompose(port, factor)
    for k, v in stats.items():
        assert getattr(d, k) == pytest.approx(v, abs=1e-15), k
    if resid is not None:
        assert d.residual_returns == pytest.approx(resid, abs=1e-15)


def test_beta_decompose_against_numpy_polyfit():
    rng = np.random.default_rng(11)
    f = rng.normal(size=100)
    p = 0.01 + 0.7 * f + rng.normal(scale=0.3, size=100)
    d = z.beta_decompose(p.tolist(), f.tolist())
    beta, alpha = np.polyfit(f, p, 1)
    assert (d.beta, d.alpha) == (pytest.approx(beta), pytest.approx(alpha))
    assert d.r_squared == pytest.approx(np.corrcoef(f, p)[0, 1] ** 2)
    resid = p - alpha - beta * f
    assert d.tracking_error == pytest.approx(np.std(resid, ddof=1))
    assert repr(d) == f"AlphaDecomposition(alpha={d.alpha:.4f}, beta={d.beta:.4f}, IR={d.information_ratio:.4f})"


def test_factor_exposures_and_records():
    (e,) = z.compute_factor_exposures([1, 3, 2], ["mkt"], [[1, 2, 3]])
    assert repr(e) == "FactorExposure(factor='mkt', beta=0.5000, R2=0.2500)"
    assert e.residual_vol == pytest.approx(0.8660254037844386)
    assert len(z.compute_factor_exposures([1, 3, 2], ["a", "b", "c"], [[1, 2, 3], [3, 1, 2]])) == 2
    (short,) = z.compute_factor_exposures([1, 2, 4, 8], ["x"], [[1, 2]])
    assert (short.beta, short.r_squared) == (0.0, 0.0)
    assert short.residual_vol == pytest.approx(np.std([1, 2, 4, 8], ddof=1))
    made = z.FactorExposure("x", 1.5, 2.0, -1.0)
    assert (made.factor_name, made.beta, made.r_squared, made.residual_vol) == ("x", 1.5, 2.0, -1.0)
    t = z.NeutralityTarget("mkt")
    assert (t.target_beta, t.tolerance) == (0.0, 0.05)
    assert repr(t) == "NeutralityTarget(factor='mkt', target=0.0000, tol=0.0500)"
    with pytest.raises(TypeError, match="No constructor defined for AlphaDecomposition"):
        z.AlphaDecomposition()


def test_neutrality_adjustment():
    (a,) = z.neutrality_adjustment([1.2], ["mkt"], [1.0], [0.05])
    assert a.hedge_ratio == -0.19999999999999996 and a.is_within_tolerance is False
    assert repr(a) == "NeutralityAdjustment(factor='mkt', hedge_ratio=-0.2000, ok=false)"
    (b,) = z.neutrality_adjustment([1.02], ["mkt"], [1.0], [0.05])
    assert b.is_within_tolerance and b.hedge_ratio == pytest.approx(-0.02)
    (c,) = z.neutrality_adjustment([1.0], ["mkt"], [1.0], [0.0])
    assert c.is_within_tolerance and math.copysign(1.0, c.hedge_ratio) == -1.0
    (d,) = z.neutrality_adjustment([NAN], ["mkt"], [1.0], [1.0])
    assert (d.hedge_ratio, d.is_within_tolerance) == (0.0, False)
    assert len(z.neutrality_adjustment([1, 2, 3], ["a", "b"], [0, 0, 0], [1, 1, 1])) == 2
    assert z.neutrality_adjustment([], [], [], []) == []


@pytest.mark.parametrize("args,want", [
    ((0.0, 0.0, 1.0, 2.0, 0.5), (1.0, 2.0, 0.5)),
    ((0.3, 0.6, 5.0, 7.0, 1.5), (0.3, 0.6, 0.5)),
    ((0.3, 0.6, 5.0, 7.0, -1.0), (35.0, 49.0, 5 / 7)),
    ((0.0, 0.0, 1.0, 0.0, 0.5), (0.0, 0.0, 0.0)),
])
def test_incremental_beta_update(args, want):
    assert z.incremental_beta_update(*args) == pytest.approx(want)
    cov, var, beta = z.incremental_beta_update(0.0, 0.0, 1.0, 2.0, NAN)
    assert math.isnan(cov) and math.isnan(var) and beta == 0.0


# ---------------------------------------------------------------------------
# Hedging

def test_hedge_ratio_ols():
    rng = np.random.default_rng(12)
    f = np.exp(np.cumsum(rng.normal(scale=0.01, size=80))) * 50
    s = np.exp(np.cumsum(rng.normal(scale=0.01, size=80)) + 0.8 * np.log(f / 50)) * 100
    rs, rf = np.diff(np.log(s)), np.diff(np.log(f))
    want = np.cov(rs[-60:], rf[-60:])[0, 1] / np.var(rf[-60:], ddof=1)
    assert z.hedge_ratio_ols(s.tolist(), f.tolist()) == pytest.approx(want)
    assert z.hedge_ratio_ols(s.tolist(), f.tolist(), window=500) == pytest.approx(
        np.cov(rs, rf)[0, 1] / np.var(rf, ddof=1))
    pairs = np.cov(rs[:49], rf[:49])
    assert z.hedge_ratio_ols(s.tolist(), f[:50].tolist(), window=100) == pytest.approx(pairs[0, 1] / pairs[1, 1])
    for w in (0, 1):
        assert z.hedge_ratio_ols(s.tolist(), f.tolist(), w) == 0.0
    assert z.hedge_ratio_ols([1.0, 2.0], [1.0, 3.0]) == 0.0
    assert z.hedge_ratio_ols(s.tolist(), [5.0] * 80) == 0.0
    with pytest.raises(OverflowError):
        z.hedge_ratio_ols([1.0], [1.0], -1)


def test_rolling_correlation_against_numpy():
    rng = np.random.default_rng(13)
    a, b = rng.normal(size=30), rng.normal(size=30)
    got = z.rolling_correlation(a.tolist(), b.tolist(), 5)
    want = [np.corrcoef(a[s:s + 5], b[s:s + 5])[0, 1] for s in range(26)]
    assert got == pytest.approx(want)
    assert z.rolling_correlation(a.tolist(), b.tolist(), 0) == z.rolling_correlation(a.tolist(), b.tolist(), 2)
    assert all(abs(abs(v) - 1) < 1e-12 for v in z.rolling_correlation(a.tolist(), b.tolist(), 1))
    assert z.rolling_correlation([1.0, 2.0], [1.0, 2.0], 3) == []
    assert z.rolling_correlation([1.0, 1.0, 1.0], [1.0, 2.0, 3.0], 3) == [0.0]


def test_effectiveness_basis_risk_and_size():
    s, f = [0.01, -0.02, 0.03, 0.0], [0.02, -0.04, 0.06, 0.0]
    assert z.hedge_effectiveness(s, f, 0.0) == 0.0
    assert z.hedge_effectiveness(s, f, 0.5) == pytest.approx(1.0)
    assert z.hedge_effectiveness(s, f, 3.0) < 0.0
    assert z.basis_risk(s, f, 0.0) == pytest.approx(np.var(s, ddof=1))
    assert z.basis_risk([1.0], [1.0], 1.0) == z.hedge_effectiveness([1.0], [1.0], 1.0) == 0.0
    assert z.optimal_hedge_size(100.0, -0.5) == 50.0
    assert z.optimal_hedge_size(100.0, 0.5, max_hedge_notional=20.0) == 20.0
    assert z.optimal_hedge_size(100.0, 0.5, -20.0) == 20.0
    assert z.optimal_hedge_size(1e200, 1e200) == 1.7976931348623157e308
    assert z.optimal_hedge_size(1e200, 1e200, INF) == 0.0
    assert z.optimal_hedge_size(100.0, 0.5, NAN) == 50.0


@pytest.mark.parametrize("notional,ratio", [(NAN, 0.5), (100.0, NAN), (INF, 0.0)])
def test_optimal_hedge_size_nan_gives_zero(notional, ratio):
    assert z.optimal_hedge_size(notional, ratio) == 0.0
    assert z.optimal_hedge_size(notional, ratio, 10.0) == 0.0


def test_hedge_sensitivities():
    assert repr(z.compute_hedge_sensitivities([1, 2, 3], [1, 2, 3])) == (
        "HedgeSensitivities(delta=0.0000, cross_gamma=0.000000, beta=0.0000, tracking_error=0.0000, "
        "hedge_decay=0.0000)")
    four = z.compute_hedge_sensitivities([1.0, 1.1, 1.3, 1.2], [2.0, 2.1, 2.2, 2.5])
    assert four.cross_gamma == 0.0 and four.hedge_decay == 0.0
    assert four.delta == pytest.approx(0.3 / -0.1)
    rng = np.random.default_rng(14)
    s = 100 * np.exp(np.cumsum(rng.normal(scale=0.01, size=40)))
    one = z.compute_hedge_sensitivities(s.tolist(), (2 * s).tolist())
    assert (one.beta, one.tracking_error) == (pytest.approx(1.0), pytest.approx(0.0, abs=1e-9))
    assert one.delta == pytest.approx(2.0)
    two = z.compute_hedge_sensitivities(s.tolist(), (2 * s).tolist(), position_size=2.0)
    assert (two.delta, two.cross_gamma, two.beta) == (pytest.approx(2 * one.delta), pytest.approx(2 * one.cross_gamma),
                                                      one.beta)
    flat = z.compute_hedge_sensitivities(s.tolist(), [5.0] * 40)
    rs = np.diff(np.log(s))
    assert (flat.beta, flat.delta) == (0.0, 0.0)
    assert flat.tracking_error == pytest.approx(np.std(rs, ddof=1) * math.sqrt(252))
    w1 = z.compute_hedge_sensitivities(s.tolist(), (2 * s).tolist(), window=1)
    assert (w1.beta, w1.tracking_error, w1.hedge_decay) == (0.0, 0.0, 0.0) and w1.delta == pytest.approx(2.0)


def test_hedge_sensitivities_against_numpy():
    rng = np.random.default_rng(17)
    sp = 100 * np.exp(np.cumsum(rng.normal(scale=0.01, size=90)))
    hp = 50 * np.exp(np.cumsum(rng.normal(scale=0.01, size=80)))
    got = z.compute_hedge_sensitivities(sp.tolist(), hp.tolist(), position_size=3.0, window=30)
    h = 79
    rs, rh = np.diff(np.log(sp))[:h][-30:], np.diff(np.log(hp))[-30:]
    c = np.cov(rh, rs)
    q = c[0, 1] / c[0, 0]
    assert got.beta == pytest.approx(c[0, 1] / c[1, 1])
    assert got.tracking_error == pytest.approx(np.std(rs - rh * q, ddof=1) * math.sqrt(252))
    rc = np.cov(rh[15:], rs[15:])
    assert got.hedge_decay == pytest.approx(rc[0, 1] / rc[0, 0] - q)
    delta = 3.0 * (hp[-1] - hp[-2]) / (sp[-1] - sp[-2])
    assert got.delta == pytest.approx(delta)
    assert got.cross_gamma == pytest.approx(delta - 3.0 * (hp[-2] - hp[-3]) / (sp[-2] - sp[-3]))


def test_multi_ticker_hedge():
    rng = np.random.default_rng(15)
    f = rng.normal(size=(2, 200))
    s = 0.6 * f[0] - 0.3 * f[1] + rng.normal(scale=0.1, size=200)
    r = z.multi_ticker_hedge(s.tolist(), f.tolist(), ["A", "B"])
    x = f.T - f.T.mean(axis=0)
    want = np.linalg.lstsq(x, s - s.mean(), rcond=None)[0]
    assert r.weights == pytest.approx(want)
    resid = s - want @ f
    assert r.portfolio_variance == pytest.approx(np.var(resid, ddof=1))
    assert r.hedge_effectiveness == pytest.approx(1 - np.var(resid, ddof=1) / np.var(s, ddof=1))
    assert repr(r) == (f"MultiHedgeResult(weights=[A={r.weights[0]:.4f}, B={r.weights[1]:.4f}], "
                       f"HE={r.hedge_effectiveness:.4f}, tracking_error={r.tracking_error:.4f})")
    same = z.multi_ticker_hedge(s.tolist(), [s.tolist()], ["S"])
    assert same.weights == pytest.approx([1.0]) and same.hedge_effectiveness == pytest.approx(1.0)
    fallback = z.multi_ticker_hedge(s.tolist(), [f[0].tolist(), [0.0] * 200], ["A", "Z"])
    assert fallback.weights[1] == 0.0
    assert fallback.weights[0] == pytest.approx(np.cov(f[0], s)[0, 1] / np.var(f[0], ddof=1))
    empty = z.multi_ticker_hedge(s.tolist(), [], ["A"])
    assert (empty.weights, empty.tickers, empty.hedge_effectiveness) == ([], ["A"], 0.0)
    assert z.multi_ticker_hedge(s.tolist(), f.tolist(), ["A", "B", "C"]).weights == [0.0, 0.0]
    assert z.multi_ticker_hedge(s.tolist(), [[1.0, 2.0], [1.0, 2.0]], ["A", "B"]).weights == [0.0, 0.0]


def test_hedge_scenario():
    o = z.hedge_scenario(100, 1, -100, 1, 0.1, correlation=1.0)
    assert (o.unhedged_pnl, o.portfolio_pnl, o.hedge_benefit) == pytest.approx((10.0, 0.0, 10.0))
    o = z.hedge_scenario(100, 1, -300, 1, 0.1, correlation=1.0)
    assert (o.portfolio_pnl, o.hedge_benefit) == pytest.approx((-20.0, -10.0))
    assert z.hedge_scenario(1, 1, 1, 1, 0.10).hedge_move_pct == pytest.approx(0.08)
    assert z.hedge_scenario(1, 1, 1, 1, 0.10, 1.0, 0.5, 0.0).hedge_move_pct == pytest.approx(0.1)
    assert repr(z.hedge_scenario(100, 1, -100, 1, -0.05, 1.0)).startswith("ScenarioOutcome(spot=-5.00%, hedge=-5.00%,")
    assert repr(z.hedge_scenario(100, 1, -100, 1, 0.05, 1.0)).startswith("ScenarioOutcome(spot=+5.00%, hedge=+5.00%,")


def test_hedge_cost_tracker():
    t = z.HedgeCostTracker()
    assert repr(t) == "HedgeCostTracker(trades=0, total_cost=0.0000, cost_pct=0.0000%)"
    assert (t.total_cost(), t.cost_as_pct_of_notional(), t.avg_cost_per_rebalance()) == (0.0, 0.0, 0.0)
    t.record_trade(-1000, -2, 1)
    assert (t.total_cost(), t.cost_as_pct_of_notional(), t.avg_cost_per_rebalance()) == pytest.approx((3.0, 0.3, 3.0))
    z0 = z.HedgeCostTracker()
    z0.record_trade(0.0, 1.0, 0.0)
    assert (z0.cost_as_pct_of_notional(), z0.avg_cost_per_rebalance()) == (0.0, 1.0)
    with pytest.raises(TypeError):
        z.HedgeCostTracker(1)


@pytest.mark.parametrize("args,name", [((NAN, 1.0, 1.0), "notional"), ((1.0, INF, 1.0), "commission"),
                                       ((1.0, 1.0, -INF), "slippage")])
def test_hedge_cost_tracker_refuses_non_finite_amounts(args, name):
    t = z.HedgeCostTracker()
    t.record_trade(100.0, 1.0, 1.0)
    with pytest.raises(ValueError, match=f"^{name} must be finite$"):
        t.record_trade(*args)
    assert repr(t) == "HedgeCostTracker(trades=1, total_cost=2.0000, cost_pct=2.0000%)"


def test_hedge_cost_tracker_borrow_on_reentry():
    t = z.HedgeCostTracker()

    class Sneaky:
        def __float__(self):
            t.total_cost()
            return 1.0

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        t.record_trade(Sneaky(), 1.0, 1.0)
    t.record_trade(1.0, 1.0, 1.0)
    assert t.total_cost() == 2.0


# ---------------------------------------------------------------------------
# Index tools

@pytest.mark.parametrize("prices,weights,base,level,total,count", [
    ([1.0, 2.0], [1.0, 3.0], 100.0, 175.0, 4.0, 2),
    ([1.0, 2.0], [0.5, 0.5], 1.0, 1.5, 1.0, 2),
    ([], [], 100.0, 100.0, 0.0, 0),
    ([1.0, 2.0], [0.0, 0.0], 100.0, 100.0, 0.0, 2),
    ([1.0, 2.0, 3.0], [1.0, 1.0], 100.0, 150.0, 2.0, 2),
    ([1.0, 2.0], [NAN, 1.0], 100.0, 0.0, 0.0, 2),
])
def test_index_level(prices, weights, base, level, total, count):
    r = z.compute_index_level(prices, weights, base_level=base)
    assert (r.level, r.total_weight, r.num_components) == (level, total, count)
    assert r.timestamp > 1.7e9


def test_index_level_repr():
    assert repr(z.compute_index_level([1.0, 2.0], [1.0, 3.0])) == (
        "IndexLevel(level=175.0000, components=2, total_weight=4.0000)")


@pytest.mark.parametrize("fn,arg,want", [
    (z.compute_weights_equal, 4, [0.25] * 4),
    (z.compute_weights_equal, 0, []),
    (z.compute_weights_liquidity, [100.0, 300.0, -5.0, NAN], [0.25, 0.75, 0.0, 0.0]),
    (z.compute_weights_liquidity, [0.0, 0.0], [0.5, 0.5]),
    (z.compute_weights_liquidity, [], []),
    (z.compute_weights_inverse_vol, [0.1, 0.2], [0.6666666666666666, 0.3333333333333333]),
    (z.compute_weights_inverse_vol, [0.0, 0.2], [0.0, 1.0]),
    (z.compute_weights_inverse_vol, [0.0, -1.0, NAN], [1 / 3] * 3),
    (z.compute_weights_inverse_vol, [], []),
])
def test_weighting_schemes(fn, arg, want):
    assert fn(arg) == want


@pytest.mark.parametrize("n", [2 ** 62, 2 ** 64 - 1])
def test_compute_weights_equal_refuses_impossible_sizes(n):
    with pytest.raises(MemoryError):
        z.compute_weights_equal(n)


def test_compute_weights_equal_conversion_errors():
    with pytest.raises(OverflowError):
        z.compute_weights_equal(-1)
    with pytest.raises(TypeError, match="'n'"):
        z.compute_weights_equal(2.5)


def test_weighting_method_and_index_weight():
    wm = z.WeightingMethod
    assert int(wm.InverseVol) == 1 and wm.Custom == 3 and wm.Custom != wm.Liquidity
    assert str(wm.Equal) == repr(wm.Equal) == "WeightingMethod.Equal"
    with pytest.raises(TypeError):
        wm()
    w = z.IndexWeight("abc", 0.25)
    assert repr(w) == "IndexWeight(market='abc', weight=0.2500)" and (w.market_id, w.weight) == ("abc", 0.25)


def test_rebalance_and_tracking_error():
    a, b = z.rebalance_weights(["a", "b"], [0.5, 0.5], [0.6, 0.4])
    assert (a.delta, b.delta) == (0.09999999999999998, -0.09999999999999998)
    assert repr(a) == "IndexRebalanceAction(market='a', delta=+0.1000)"
    assert repr(b) == "IndexRebalanceAction(market='b', delta=-0.1000)"
    assert [x.delta for x in z.rebalance_weights(["a", "b"], [0.3, 0.7], [0.3, 0.7])] == [0.0, 0.0]
    assert len(z.rebalance_weights(["a", "b"], [1, 2, 3], [1, 2, 3])) == 2
    assert z.rebalance_weights([], [], []) == []
    assert z.index_tracking_error([0.01, 0.02, 0.03], [0.0, 0.0, 0.0]) == pytest.approx(0.01)
    assert z.index_tracking_error([0.01, 0.02], [0.01, 0.02]) == 0.0
    assert z.index_tracking_error([0.01], [0.0]) == 0.0
    rng = np.random.default_rng(16)
    p, x = rng.normal(size=50), rng.normal(size=50)
    assert z.index_tracking_error(p.tolist(), x.tolist()) == pytest.approx(np.std(p - x, ddof=1))


@pytest.mark.parametrize("level,prices,weights,fair,dev,strength", [
    (1.02, [1.0, 1.0], [0.5, 0.5], 1.0, 0.020000000000000018, 2.0000000000000018),
    (1.005, [1.0, 1.0], [0.5, 0.5], 1.0, pytest.approx(0.005), 0.0),
    (1.5, [1.0], [1.0], 1.0, 0.5, 10.0),
    (1.5, [1.0, 2.0], [0.0, 0.0], 1.5, 0.0, 0.0),
    (1.5, [0.0], [1.0], 0.0, 1.5, 0.0),
    (1.5, [], [], 1.5, 0.0, 0.0),
])
def test_index_arb_signal(level, prices, weights, fair, dev, strength):
    s = z.index_arb_signal(level, prices, weights)
    assert (s.index_level, s.fair_level, s.deviation, s.signal_strength) == (level, fair, dev, strength)


def test_index_arb_signal_repr_and_zero_threshold():
    assert repr(z.index_arb_signal(1.02, [1.0, 1.0], [0.5, 0.5])) == (
        "IndexArbSignal(index=1.0200, fair=1.0000, dev=+0.0200, strength=2.0000)")
    assert z.index_arb_signal(1.02, [1.0], [1.0], threshold=0.0).signal_strength == 0.0


# ---------------------------------------------------------------------------
# Surface

SURFACE = {
    "hrp_weights": "(covariance)",
    "denoise_covariance": "(covariance, n_observations)",
    "entropy_pool": "(prior_probs, scenarios, views)",
    "robust_optimize": ("(expected_returns, covariance, return_uncertainty, uncertainty_budget, max_weight=1.0, "
                        "min_weight=0.0)"),
    "robust_efficient_frontier": "(expected_returns, covariance, return_uncertainty, n_points=20)",
    "optimal_hedge_size": "(spot_notional, hedge_ratio, max_hedge_notional=1.7976931348623157e+308)",
    "hedge_scenario": ("(spot_position, spot_price, hedge_position, hedge_price, spot_move_pct, correlation=0.8, "
                       "hedge_vol=0.2, spot_vol=0.2)"),
    "incremental_beta_update": "(prev_cov, prev_var, new_port_ret, new_factor_ret, decay=0.94)",
    "index_arb_signal": "(index_level, prices, weights, threshold=0.01)",
}


@pytest.mark.parametrize("name,sig", SURFACE.items())
def test_text_signatures(name, sig):
    assert getattr(z, name).__text_signature__ == sig


def test_registration_order_of_the_area():
    names = z.__all__
    hedge = ["hedge_ratio_ols", "rolling_correlation", "hedge_effectiveness", "basis_risk", "optimal_hedge_size",
             "compute_hedge_sensitivities", "multi_ticker_hedge", "hedge_scenario", "HedgeSensitivities",
             "MultiHedgeResult", "ScenarioOutcome", "HedgeCostTracker"]
    i = names.index(hedge[0])
    assert names[i:i + len(hedge)] == hedge
    i = names.index("HRPResult")
    assert names[i:i + 5] == ["HRPResult", "DenoisedCov", "hrp_weights", "denoise_covariance", "detone_covariance"]
    assert z.HedgeCostTracker.record_trade.__text_signature__ == "($self, notional, commission, slippage)"
    assert z.hrp_weights.__doc__.splitlines()[0] == "Compute Hierarchical Risk Parity portfolio weights."
