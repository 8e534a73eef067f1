"""State estimation and regimes: Kalman and unscented filters, the Markov
regime model, the particle filter, BOCPD and elastic-net regression, with
numpy/scipy/statsmodels/scikit-learn as peers."""

import math
import threading

import numpy as np
import pytest
from scipy import stats

import _zorvane as z

NAN, INF = float("nan"), float("inf")
LN2PI = 1.8378770664093453


def err(exc, fn, *args, **kw):
    with pytest.raises(exc) as e:
        fn(*args, **kw)
    return str(e.value)


# --- surface ----------------------------------------------------------------------------

@pytest.mark.parametrize("cls", [z.PFState, z.BocpdResult, z.ElasticNetResult])
def test_records_cannot_be_constructed(cls):
    assert err(TypeError, cls) == f"No constructor defined for {cls.__name__}"


def test_docstrings_and_signatures():
    assert z.KalmanFilter.predict.__text_signature__ == "($self)"
    assert z.KalmanFilter.predict.__doc__.startswith("Predict step: propagate state")
    assert z.UnscentedKF.__text_signature__ == "(state_dim, obs_dim, alpha=0.001, beta=2.0, kappa=0.0)"
    assert z.MarkovRegimeModel.fit.__text_signature__ == "($self, observations, max_iters=100, tol=1e-6)"
    assert "\u2014 call once per tick" in z.MarkovRegimeModel.filter_step.__doc__
    assert z.elastic_net_cv.__text_signature__ == "(x, y, alphas=None, l1_ratios=None, n_folds=5)"
    assert z.BocpdResult.is_changepoint.__doc__.endswith("(change_prob exceeds the implicit threshold based on run length).")
    assert z.BocpdDetector.__doc__.splitlines()[0] == "Bayesian Online Change Point Detector."


# --- Kalman filter ----------------------------------------------------------------------

@pytest.mark.parametrize("cls", [z.KalmanFilter, z.UnscentedKF])
@pytest.mark.parametrize("dims,msg", [((0, 3), ">= 1"), ((65, 0), ">= 1"), ((65, 1), "<= 64")])
def test_filter_dimensions_refused(cls, dims, msg):
    assert err(ValueError, cls, *dims) == f"state_dim and obs_dim must be {msg}"


@pytest.mark.parametrize("cls", [z.KalmanFilter, z.UnscentedKF])
def test_filter_worked_values(cls):
    f = cls(1, 1)
    assert f.predict() == [0.0]
    assert f.covariance()[0][0] == pytest.approx(1.01, rel=1e-10)
    assert f.log_likelihood([0.0]) == pytest.approx(-0.5 * (LN2PI + math.log(2.01)), rel=1e-10)
    assert f.update([1.0])[0] == pytest.approx(1.01 / 2.01, rel=1e-10)
    assert f.covariance()[0][0] == pytest.approx(0.5024875621890548, rel=1e-9)
    # Indefinite S: the jitter fails and the factor falls back to sqrt(|S|).
    g = cls(1, 1)
    g.set_measurement_noise([[-5.0]])
    assert g.log_likelihood([0.0]) == pytest.approx(-1.612085713764618, rel=1e-9)
    # Singular S falls back to 1e-6 * I.
    h = cls(1, 2)
    h.set_observation([[1.0], [1.0]])
    h.set_measurement_noise([[0.0, 0.0], [0.0, 0.0]])
    assert h.update([1.0, 1.0])[0] == pytest.approx(2e-6, rel=1e-6)


def test_kalman_exact_values_and_repr():
    k = z.KalmanFilter(1, 1)
    k.predict()
    assert k.log_likelihood([0.0]) == -1.2680058942401649
    assert k.update([1.0]) == [0.5024875621890548]
    assert repr(z.KalmanFilter(1, 2)) == "KalmanFilter(state_dim=1, obs_dim=2)"
    assert z.KalmanFilter(2, 1).log_likelihood([0.0]) == pytest.approx(-0.5 * (LN2PI + math.log(2.0)))


def numpy_kalman(F, H, Q, R, x, P, zs):
    out = []
    for zt in zs:
        x = F @ x
        P = F @ P @ F.T + Q
        S = H @ P @ H.T + R
        K = P @ H.T @ np.linalg.inv(S)
        x = x + K @ (zt - H @ x)
        IKH = np.eye(len(x)) - K @ H
        P = IKH @ P @ IKH.T + K @ R @ K.T
        out.append((x.copy(), P.copy()))
    return out


@pytest.mark.parametrize("cls", [z.KalmanFilter, z.UnscentedKF])
def test_filters_match_numpy_kalman(cls):
    rng = np.random.default_rng(7)
    F = np.array([[1.0, 1.0, 0.0], [0.0, 1.0, 0.1], [0.0, 0.0, 0.9]])
    H = np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])
    Q = np.diag([0.01, 0.02, 0.03])
    R = np.array([[0.5, 0.1], [0.1, 0.4]])
    zs = rng.normal(size=(40, 2)).cumsum(axis=0)
    f = cls(3, 2) if cls is z.KalmanFilter else cls(3, 2, alpha=1.0, kappa=0.0)
    f.set_transition(F.tolist())
    f.set_observation(H.tolist())
    f.set_process_noise(Q.tolist())
    f.set_measurement_noise(R.tolist())
    ref = numpy_kalman(F, H, Q, R, np.zeros(3), np.eye(3), zs)
    for zt, (x, P) in zip(zs, ref):
        f.predict()
        got = f.update(zt.tolist())
        np.testing.assert_allclose(got, x, rtol=1e-7, atol=1e-9)
        np.testing.assert_allclose(f.covariance(), P, rtol=1e-7, atol=1e-9)
    # The predictive log-likelihood is the density of N(Hx, S).
    f.predict()
    x, P = np.array(f.state()), np.array(f.covariance())
    S = H @ P @ H.T + R
    want = stats.multivariate_normal(H @ x, S).logpdf([1.0, 2.0])
    assert f.log_likelihood([1.0, 2.0]) == pytest.approx(want, rel=1e-8)


@pytest.mark.parametrize("method,arg,msg", [
    ("set_transition", [[1, 0]], "F must have 2 rows, got 1"),
    ("set_transition", [[1, 0], [0]], "F row 1 must have 2 cols, got 1"),
    ("set_process_noise", [[INF, 0], [0]], "Q contains non-finite values"),
    ("set_covariance", [[1, 0], [0]], "covariance row 1 must have 2 cols, got 1"),
    ("set_state", [1.0], "state must have 2 elements, got 1"),
    ("set_state", [1.0, NAN], "state contains non-finite values"),
    ("set_observation", [[1, 0], [0, 1]], "H must have 1 rows, got 2"),
    ("set_measurement_noise", [[1, 2]], "R row 0 must have 1 cols, got 2"),
    ("update", [1.0, 2.0], "measurement must have 1 elements, got 2"),
    ("update", [NAN], "measurement contains non-finite values"),
])
@pytest.mark.parametrize("cls", [z.KalmanFilter, z.UnscentedKF])
def test_setter_and_update_refusals_change_nothing(cls, method, arg, msg):
    f = cls(2, 1)
    f.set_state([1.0, 2.0])
    before = (f.state(), f.covariance())
    assert err(ValueError, getattr(f, method), arg) == msg
    assert (f.state(), f.covariance()) == before


def test_linear_filter_refuses_non_finite_model_but_unscented_takes_it():
    assert err(ValueError, z.KalmanFilter(2, 1).set_transition, [[INF, 0], [0]]) == "F contains non-finite values"
    z.UnscentedKF(2, 1).set_transition([[INF, 0], [0, 1]])
    z.KalmanFilter(2, 1).set_covariance([[NAN, 0], [0, 1]])
    assert math.isnan(z.KalmanFilter(1, 1).log_likelihood([NAN]))


def test_returned_lists_are_copies():
    f = z.KalmanFilter(2, 2)
    f.state()[0] = 5.0
    f.covariance()[0][0] = 5.0
    assert f.state() == [0.0, 0.0] and f.covariance() == [[1.0, 0.0], [0.0, 1.0]]


def test_unscented_construction_and_weights():
    for alpha in (0.0, -0.5, INF, NAN):
        assert err(ValueError, z.UnscentedKF, 1, 1, alpha=alpha) == "alpha must be > 0 and finite"
    assert err(ValueError, z.UnscentedKF, 0, 1, alpha=0.0) == "state_dim and obs_dim must be >= 1"
    assert repr(z.UnscentedKF(3, 1)) == "UnscentedKF(state_dim=3, obs_dim=1, alpha=0.0010, beta=2.0, kappa=0.0)"
    assert "beta=NaN" in repr(z.UnscentedKF(1, 1, beta=NAN))
    z.UnscentedKF(64, 64)
    # Two-state linear model: same as the linear filter up to rounding.
    u = z.UnscentedKF(2, 1, alpha=0.5, beta=2.0, kappa=1.0)
    u.set_transition([[1, 1], [0, 1]])
    assert u.predict() == [0.0, 0.0]
    np.testing.assert_allclose(u.covariance(), [[2.01, 1.0], [1.0, 1.01]], rtol=1e-12)
    np.testing.assert_allclose(u.update([1.0]), [0.6677740863787376, 0.3322259136212625], rtol=1e-12)


@pytest.mark.parametrize("kwargs", [dict(kappa=-1.0), dict(alpha=1.0, kappa=-3.0), dict(kappa=INF),
                                    dict(alpha=5e-324)])
def test_unscented_refuses_weights_that_poison_the_state(kwargs):
    # n + lambda <= 0 (or not finite) gives infinite or negative weights and a NaN state.
    msg = err(ValueError, z.UnscentedKF, 1, 1, **kwargs)
    assert msg == "alpha and kappa must give state_dim + lambda > 0 and finite"


def test_filter_calls_from_threads_never_conflict():
    f = z.UnscentedKF(4, 2)
    errors = []

    def work():
        try:
            for _ in range(200):
                f.predict()
                f.update([0.1, 0.2])
                repr(f)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    ts = [threading.Thread(target=work) for _ in range(4)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    assert not errors and all(math.isfinite(v) for v in f.state())


# --- Markov regime model ----------------------------------------------------------------

def regime_series(seed=3):
    rng = np.random.default_rng(seed)
    states, s = [], 0
    for _ in range(600):
        if rng.random() < 0.02:
            s = 1 - s
        states.append(s)
    states = np.array(states)
    x = np.where(states == 0, rng.normal(0.001, 0.005, 600), rng.normal(-0.002, 0.03, 600))
    return x, states


def test_markov_construction_and_fresh_state():
    assert err(ValueError, z.MarkovRegimeModel, 1) == "n_states must be between 2 and 8, got 1"
    assert err(ValueError, z.MarkovRegimeModel, 9) == "n_states must be between 2 and 8, got 9"
    with pytest.raises(OverflowError):
        z.MarkovRegimeModel(-1)
    m = z.MarkovRegimeModel(3)
    assert m.emission_params() == [(0.0, 0.001), (0.0, 0.003), (0.0, 0.005)]
    assert m.transition_matrix() == [[1 / 3] * 3] * 3 and m.filtered_probs() == [1 / 3] * 3
    assert m.current_regime() == 2 and not m.is_trained() and m.n_states() == 3
    assert m.reset_filter() is None
    assert repr(z.MarkovRegimeModel()) == ("MarkovRegimeModel(n_states=2, trained=false, "
                                           "states=[s0(mu=0.0000, var=0.001000), s1(mu=0.0000, var=0.003000)])")
    for name, word in [("decode", "decoding"), ("smooth", "smoothing")]:
        assert err(RuntimeError, getattr(m, name), []) == f"model must be trained before {word} (call fit() first)"
    assert err(RuntimeError, m.predict) == "model must be trained before predicting (call fit() first)"
    assert err(RuntimeError, m.filter_step, 0.1) == "model must be trained before filtering (call fit() first)"
    assert err(ValueError, m.filter_step, NAN) == "observation must be finite"


def test_markov_fit_refusals_change_nothing():
    m = z.MarkovRegimeModel(3)
    for obs in ([], [1.0]):
        assert err(ValueError, m.fit, obs) == "need at least 2 observations to train"
    assert err(ValueError, m.fit, [0.1, 0.2, NAN]) == "observation[2] is not finite: NaN"
    assert err(ValueError, m.fit, [INF, 0.2]) == "observation[0] is not finite: inf"
    assert not m.is_trained() and m.emission_params()[2] == (0.0, 0.005)


def test_markov_initialisation_edges():
    m = z.MarkovRegimeModel(3)
    assert m.fit([0.5, -0.5], max_iters=0) == -INF
    assert m.is_trained() and m.transition_matrix() == [[1 / 3] * 3] * 3
    assert m.emission_params() == [(-0.5, 1e-12), (0.5, 1e-12), (0.0, 0.005)]
    c = z.MarkovRegimeModel(2)
    c.fit([0.2] * 6, max_iters=0)
    assert [v for _, v in c.emission_params()] == [1e-12, 1e-12]
    assert all(mu == pytest.approx(0.2, rel=1e-15) for mu, _ in c.emission_params())


def numpy_forward_ll(x, pi, A, mu, var):
    var = np.maximum(var, 1e-12)
    dens = lambda v: np.exp(-0.5 * (np.log(var) + LN2PI + (v - mu) ** 2 / var))
    a = pi * dens(x[0])
    ll = math.log(a.sum())
    a /= a.sum()
    for v in x[1:]:
        a = (a @ A) * dens(v)
        ll += math.log(a.sum())
        a /= a.sum()
    return ll


def test_markov_fit_decode_smooth_and_filter():
    x, states = regime_series()
    m = z.MarkovRegimeModel(2)
    ll = m.fit(x.tolist(), max_iters=200, tol=1e-8)
    (mu0, v0), (mu1, v1) = m.emission_params()
    assert v0 < v1
    assert math.sqrt(v0) == pytest.approx(0.005, rel=0.2) and math.sqrt(v1) == pytest.approx(0.03, rel=0.2)
    A = np.array(m.transition_matrix())
    np.testing.assert_allclose(A.sum(axis=1), 1.0)
    assert A[0, 0] > 0.9 and A[1, 1] > 0.9
    # The returned likelihood is that of the parameters before the last M-step,
    # which at convergence is within tol of the final parameters' likelihood.
    mu, var = np.array([mu0, mu1]), np.array([v0, v1])
    init = np.array(m.filtered_probs())
    assert ll == pytest.approx(numpy_forward_ll(x, init, A, mu, var), abs=1e-5)
    path = np.array(m.decode(x.tolist()))
    assert (path == states).mean() > 0.9
    sm = np.array(m.smooth(x.tolist()))
    np.testing.assert_allclose(sm.sum(axis=1), 1.0)
    assert ((sm[:, 1] > 0.5) == states).mean() > 0.9
    pred = m.predict()
    np.testing.assert_allclose(pred, init @ A, rtol=1e-12)
    m.filter_step(0.1)
    assert m.current_regime() == 1
    assert m.filter_step(1e6) == [0.5, 0.5]
    m.reset_filter()
    assert m.filtered_probs() == init.tolist()
    assert repr(m).startswith("MarkovRegimeModel(n_states=2, trained=true, states=[s0(mu=")


def test_markov_against_statsmodels():
    sm_mod = pytest.importorskip("statsmodels.tsa.regime_switching.markov_regression")
    x, _ = regime_series(5)
    m = z.MarkovRegimeModel(2)
    m.fit(x.tolist(), max_iters=500, tol=1e-10)
    res = sm_mod.MarkovRegression(x, k_regimes=2, trend="c", switching_variance=True).fit(disp=False)
    params = dict(zip(res.model.param_names, np.asarray(res.params)))
    peer_var = sorted(v for n, v in params.items() if n.startswith("sigma2"))
    ours = sorted(v for _, v in m.emission_params())
    np.testing.assert_allclose(ours, peer_var, rtol=0.05)


def test_markov_tolerance_and_iteration_cap():
    x, _ = regime_series(9)
    a, b = z.MarkovRegimeModel(2), z.MarkovRegimeModel(2)
    assert a.fit(x.tolist(), max_iters=100000, tol=-1.0) == b.fit(x.tolist(), max_iters=500, tol=NAN)


def test_decode_single_and_prices_to_returns():
    m = z.MarkovRegimeModel(2)
    m.fit([0.0, 0.0, 1.0, -1.0], max_iters=0)
    assert m.decode([]) == []
    # Both states score 0.0 alike (equal variances, means +-0.5): ties go to the higher index.
    assert m.decode([0.0]) == [1]
    assert m.decode([-0.6]) == [0]
    assert z.prices_to_returns([100, 110]) == [math.log(1.1)]
    assert z.prices_to_returns([100, 0, 50]) == [-INF, 0.0]
    assert z.prices_to_returns([-1, 2]) == [0.0]
    for p in ([], [1.0]):
        assert err(ValueError, z.prices_to_returns, p) == "need at least 2 prices"


# --- particle filter --------------------------------------------------------------------

@pytest.mark.parametrize("args,msg", [
    ((9, 0.0, 1.0, 1.0), "n_particles must be >= 10"),
    ((100001, 0.0, 1.0, 1.0), "n_particles must be <= 100000, got 100001"),
    ((5, 0.0, 0.0, 1.0), "n_particles must be >= 10"),
    ((10, 0.0, 0.0, -1.0), "process_noise must be > 0 and finite"),
    ((10, 0.0, 1.0, NAN), "measurement_noise must be > 0 and finite"),
    ((10, NAN, 1.0, 1.0), "initial_state must be finite"),
])
def test_particle_filter_refusals(args, msg):
    assert err(ValueError, z.ParticleFilter, *args) == msg


def test_particle_filter_determinism_and_refused_update():
    a, b = z.ParticleFilter(200, 1.0, 0.5, 1.0), z.ParticleFilter(200, 1.0, 0.5, 1.0)
    assert a.particles() == b.particles() and a.particles() != z.ParticleFilter(200, 1.0, 0.5, 1.0, seed=1).particles()
    assert a.weights() == [1 / 200] * 200 and a.effective_sample_size() == pytest.approx(200)
    assert err(ValueError, a.update, NAN) == "observation must be finite"
    for obs in (1.2, 0.7, 3.0):
        sa, sb = a.update(obs), b.update(obs)
        assert repr(sa) == repr(sb) and a.particles() == b.particles()
    assert a.n_particles() == 200 and z.ParticleFilter(100000, 0.0, 1.0, 1.0).n_particles() == 100000


def test_particle_filter_weights_resampling_and_summaries():
    pf = z.ParticleFilter(500, 0.0, 1.0, 0.05)
    before = np.array(pf.particles())
    st = pf.update(0.0)
    assert st.resampled and st.ess < 250
    assert pf.weights() == [1 / 500] * 500
    # The returned summaries describe the weighted cloud before resampling.
    assert repr(st).startswith("PFState(estimate=") and repr(st).endswith("resampled=true)")
    wide = z.ParticleFilter(100, 0.0, 1.0, 100.0)
    st = wide.update(0.5)
    assert not st.resampled
    x, w = np.array(wide.particles()), np.array(wide.weights())
    lw = -(0.5 - x) ** 2 / (2 * 100.0 ** 2)
    np.testing.assert_allclose(w, np.exp(lw - lw.max()) / np.exp(lw - lw.max()).sum(), rtol=1e-12)
    assert st.estimate == pytest.approx((x * w).sum(), rel=1e-12)
    assert st.variance == pytest.approx((w * (x - st.estimate) ** 2).sum(), rel=1e-10)
    assert wide.state_estimate() == pytest.approx(st.estimate) and wide.state_variance() == pytest.approx(st.variance)
    assert before.size == 500


def test_particle_filter_median_interval_reset_repr():
    pf = z.ParticleFilter(10, 0.0, 1.0, 1.0)
    xs = sorted(pf.particles())
    assert pf.state_median() == xs[4]
    assert pf.credible_interval() == (xs[0], xs[-1])
    for level in (0.0, 1.0, NAN):
        assert err(ValueError, pf.credible_interval, level) == "level must be in (0, 1)"
    old = pf.particles()
    pf.reset(0.0)
    assert pf.particles() != old and pf.weights() == [0.1] * 10
    assert err(ValueError, pf.reset, INF) == "initial_state must be finite"
    assert repr(z.ParticleFilter(100, 0.0, 1.0, 1.0)).endswith(", ess=100.0)")
    far = z.ParticleFilter(50, 0.0, 1.0, 1e-9)
    st = far.update(1e200)
    assert st.ess == pytest.approx(50) and not st.resampled


def test_particle_filter_tracks_the_latent_state():
    rng = np.random.default_rng(11)
    truth = np.cumsum(rng.normal(0, 0.3, 200))
    obs = truth + rng.normal(0, 0.5, 200)
    pf = z.ParticleFilter(5000, 0.0, 0.3, 0.5, seed=5)
    est = np.array([pf.update(float(o)).estimate for o in obs])
    assert np.abs(est - truth).mean() < 0.5 * np.abs(obs - truth).mean() + 0.2


# --- BOCPD ------------------------------------------------------------------------------

def test_bocpd_fresh_and_first_steps():
    d = z.BocpdDetector()
    assert (d.change_probability(), d.most_likely_run_length(), d.expected_run_length()) == (1.0, 0, 0.0)
    assert d.run_length_distribution() == [1.0] and d.n_observations() == 0
    assert repr(d) == "BocpdDetector(hazard_rate=250, n_obs=0, run_lengths=1, change_prob=1.0000)"
    r = d.update(1.0)
    assert r.change_prob == pytest.approx(0.004) and r.most_likely_run_length == 1 and not r.is_changepoint
    assert repr(r) == "BocpdResult(change_prob=0.004000, run_length=1, is_changepoint=false)"
    r = z.BocpdDetector(hazard_rate=2.0).update(0.0)
    assert (r.change_prob, r.most_likely_run_length, r.is_changepoint) == (0.5, 1, True)
    for h in (1.0, 0.5):
        d = z.BocpdDetector(hazard_rate=h)
        for v in (0.0, 1.0, 2.0):
            r = d.update(v)
        assert d.run_length_distribution() == [1.0] and (r.change_prob, r.is_changepoint) == (1.0, True)


@pytest.mark.parametrize("kwargs,msg", [
    (dict(hazard_rate=0.0), "hazard_rate must be > 0 and finite"),
    (dict(hazard_rate=-0.0), "hazard_rate must be > 0 and finite"),
    (dict(hazard_rate=NAN), "hazard_rate must be > 0 and finite"),
    (dict(kappa0=-1.0), "kappa0 must be > 0 and finite"),
    (dict(alpha0=INF), "alpha0 must be > 0 and finite"),
    (dict(beta0=0.0), "beta0 must be > 0 and finite"),
    (dict(mu0=INF), "mu0 must be finite"),
])
def test_bocpd_construction_refusals(kwargs, msg):
    assert err(ValueError, z.BocpdDetector, **kwargs) == msg
    z.BocpdDetector(kappa0=1e-310)


def numpy_bocpd(xs, hazard, mu0, k0, a0, b0):
    H = 1.0 / hazard
    P = np.array([1.0])
    mu, k, a, b = (np.array([v]) for v in (mu0, k0, a0, b0))
    out = []
    for x in xs:
        nu, s2 = 2 * a, b * (k + 1) / (a * k)
        ll = stats.t.logpdf(x, df=nu, loc=mu, scale=np.sqrt(s2))
        base = np.log(np.maximum(P, 1e-300)) + ll
        g, c = base + math.log(1 - H), base + math.log(H)
        m = max(g.max(), c.max())
        Q = np.concatenate([[np.exp(c - m).sum()], np.exp(g - m)])
        Q /= Q.sum()
        mu, k, a, b = (np.concatenate([[mu0], (k * mu + x) / (k + 1)]), np.concatenate([[k0], k + 1]),
                       np.concatenate([[a0], a + 0.5]), np.concatenate([[b0], b + k * (x - mu) ** 2 / (2 * (k + 1))]))
        keep = len(Q)
        while keep > 1 and Q[keep - 1] < 1e-30:
            keep -= 1
        P, mu, k, a, b = Q[:keep], mu[:keep], k[:keep], a[:keep], b[:keep]
        out.append(P.copy())
    return out


def test_bocpd_matches_numpy_student_t_and_finds_the_change():
    rng = np.random.default_rng(2)
    xs = np.concatenate([rng.normal(0, 1, 80), rng.normal(4, 1, 60)])
    d = z.BocpdDetector(hazard_rate=100.0, mu0=0.0, kappa0=0.5, alpha0=2.0, beta0=1.5)
    res = d.run_batch(xs.tolist())
    ref = numpy_bocpd(xs, 100.0, 0.0, 0.5, 2.0, 1.5)
    np.testing.assert_allclose(d.run_length_distribution(), ref[-1], rtol=1e-8, atol=1e-300)
    assert len(res) == 140 and d.n_observations() == 140
    rl = [r.most_likely_run_length for r in res]
    assert rl[79] >= 70 and rl[-1] < 70
    assert d.expected_run_length() == pytest.approx(sum(i * p for i, p in enumerate(ref[-1])), rel=1e-8)
    d.reset()
    assert d.run_length_distribution() == [1.0] and d.n_observations() == 0


def test_bocpd_batch_refusal_and_bound():
    d = z.BocpdDetector()
    d.update(0.5)
    before = d.run_length_distribution()
    assert err(ValueError, d.run_batch, [1.0, NAN, 2.0]) == "observation[1] is not finite: NaN"
    assert err(ValueError, d.update, -INF) == "observation must be finite"
    assert d.run_length_distribution() == before and d.n_observations() == 1
    assert d.run_batch([]) == []
    with pytest.raises(TypeError):
        d.run_batch("abc")
    big = z.BocpdDetector(hazard_rate=1e9, beta0=1e6)
    big.run_batch([0.0] * 2100)
    probs = big.run_length_distribution()
    assert len(probs) == 2000 and sum(probs) == pytest.approx(1.0)


# --- elastic net ------------------------------------------------------------------------

def design(seed=0, n=80, p=6):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 3, p) + rng.normal(size=p)
    beta = np.array([1.5, 0.0, -2.0, 0.0, 0.7, 0.0])[:p]
    y = X @ beta + 0.3 + rng.normal(0, 0.5, n)
    return X, y


@pytest.mark.parametrize("alpha,l1", [(0.1, 0.5), (0.05, 1.0), (0.5, 0.2), (0.01, 0.9)])
def test_elastic_net_matches_sklearn(alpha, l1):
    from sklearn.linear_model import ElasticNet
    X, y = design()
    ours = z.elastic_net_fit(X.tolist(), y.tolist(), alpha, l1, 10000, 1e-12)
    peer = ElasticNet(alpha=alpha, l1_ratio=l1, tol=1e-14, max_iter=100000).fit(X, y)
    np.testing.assert_allclose(ours.coefficients, peer.coef_, atol=1e-8)
    assert ours.intercept == pytest.approx(peer.intercept_, abs=1e-8)
    assert ours.r_squared == pytest.approx(peer.score(X, y), abs=1e-10)
    np.testing.assert_allclose(z.elastic_net_predict(X.tolist(), ours), peer.predict(X), atol=1e-8)


def test_lasso_and_ridge_match_sklearn():
    from sklearn.linear_model import Lasso, Ridge
    X, y = design(1)
    lasso = z.lasso_fit(X.tolist(), y.tolist(), 0.2)
    np.testing.assert_allclose(lasso.coefficients, Lasso(alpha=0.2, tol=1e-12).fit(X, y).coef_, atol=1e-5)
    assert lasso.l1_ratio == 1.0 and lasso.nonzero_count == sum(abs(c) > 1e-10 for c in lasso.coefficients)
    ridge = z.ridge_fit(X.tolist(), y.tolist(), 0.3)
    # Our ridge penalty is alpha/2 * |b|^2 on the 1/(2n) loss: sklearn's alpha is n * ours.
    np.testing.assert_allclose(ridge.coefficients, Ridge(alpha=0.3 * len(y)).fit(X, y).coef_, atol=1e-5)


def test_elastic_net_edges():
    x = [[1.0], [2.0], [3.0], [4.0]]
    exact = z.ridge_fit(x, [3.0, 5.0, 7.0, 9.0], 0.0)
    assert exact.coefficients[0] == pytest.approx(2.0) and exact.intercept == pytest.approx(1.0)
    assert exact.r_squared == pytest.approx(1.0)
    flat = z.elastic_net_fit(x, [2.0] * 4)
    assert (flat.coefficients, flat.intercept, flat.nonzero_count, flat.r_squared) == ([0.0], 2.0, 0, 0.0)
    const_col = z.elastic_net_fit([[1.0, 5.0], [2.0, 5.0], [3.0, 5.0]], [1.0, 2.0, 4.0], 0.0)
    assert const_col.coefficients[1] == 0.0
    zero = z.elastic_net_fit(x, [1.0, 0.0, 4.0, 3.0], max_iter=0)
    assert zero.coefficients == [0.0] and zero.intercept == 2.0
    assert z.elastic_net_fit(x, [1, 2, 3, 5], l1_ratio=1.5).l1_ratio == 1.0
    assert z.elastic_net_fit(x, [1, 2, 3, 5], l1_ratio=-0.2).l1_ratio == 0.0
    nan = z.elastic_net_fit(x, [1, 2, 3, 5], alpha=NAN)
    assert math.isnan(nan.coefficients[0]) and (nan.intercept, nan.nonzero_count, nan.r_squared) == (0.0, 0, 0.0)
    big = z.lasso_fit(x, [1.0, 0.0, 4.0, 3.0], 100.0)
    assert big.nonzero_count == 0 and big.intercept == 2.0
    assert repr(exact).startswith("ElasticNetResult(alpha=0.000000, l1_ratio=0.00, nonzero=1, R\u00b2=1.0000")


@pytest.mark.parametrize("x,y,msg", [
    ([], [], "x and y must not be empty"),
    ([[1.0]], [], "x and y must not be empty"),
    ([[1.0], [2.0]], [1.0], "x and y must have the same number of rows"),
    ([[], []], [1.0, 2.0], "x must have at least one feature"),
    ([[1.0, 2.0], [3.0]], [1.0, 2.0], "all rows in x must have the same length"),
])
@pytest.mark.parametrize("fn", [z.elastic_net_fit, z.lasso_fit, z.ridge_fit, z.elastic_net_cv])
def test_elastic_net_shape_errors(fn, x, y, msg):
    assert err(ValueError, fn, x, y) == msg


def test_elastic_net_argument_errors():
    x = [[1.0], [2.0], [3.0]]
    for fn in (z.elastic_net_fit, z.lasso_fit, z.ridge_fit):
        assert err(ValueError, fn, x, [1, 2, 3], -0.1) == "alpha must be non-negative"
    fit = z.lasso_fit(x, [1, 2, 3], 0.0)
    assert err(ValueError, z.elastic_net_predict, [[1.0], [1.0, 2.0]], fit) == "feature dimension mismatch"
    assert z.elastic_net_predict([], fit) == []
    with pytest.raises(TypeError, match="result"):
        z.elastic_net_predict(x, "nope")
    with pytest.raises(OverflowError):
        z.elastic_net_fit(x, [1, 2, 3], max_iter=-1)
    with pytest.raises(TypeError):
        z.elastic_net_fit("abc", [1, 2, 3])


def test_elastic_net_cv():
    X, y = design(4, n=60)
    best = z.elastic_net_cv(X.tolist(), y.tolist())
    assert best.alpha in (0.001, 0.01, 0.1, 1.0, 10.0) and best.l1_ratio in (0.1, 0.5, 0.7, 0.9, 1.0)
    # Recompute the grid by hand with the same contiguous folds.
    def score(a, r):
        folds, s = np.array_split(np.arange(60), 1), []
        k, size = 5, 12
        for f in range(k):
            test = np.arange(f * size, (f + 1) * size if f < k - 1 else 60)
            train = np.setdiff1d(np.arange(60), test)
            fit = z.elastic_net_fit(X[train].tolist(), y[train].tolist(), a, r, 500, 1e-5)
            pred = np.array(z.elastic_net_predict(X[test].tolist(), fit))
            yt = y[test]
            s.append(1 - ((yt - pred) ** 2).sum() / ((yt - yt.mean()) ** 2).sum())
        return np.mean(s)
    grid = [(a, r) for a in (0.001, 0.01, 0.1, 1.0, 10.0) for r in (0.1, 0.5, 0.7, 0.9, 1.0)]
    scores = [score(a, r) for a, r in grid]
    assert (best.alpha, best.l1_ratio) == grid[int(np.argmax(scores))]
    two = z.elastic_net_cv([[1.0], [2.0]], [1.0, 3.0], alphas=[0.5, 0.1], l1_ratios=[0.3])
    assert (two.alpha, two.l1_ratio) == (0.5, 0.3)
    tie = z.elastic_net_cv([[1.0], [2.0], [4.0]], [1.0, 3.0, 2.0], alphas=[0.2, 0.1], l1_ratios=[0.4, 0.6], n_folds=5)
    assert (tie.alpha, tie.l1_ratio) == (0.2, 0.4)
    assert err(ValueError, z.elastic_net_cv, X.tolist(), y.tolist(), []) == "alphas must not be empty"
    assert err(ValueError, z.elastic_net_cv, X.tolist(), y.tolist(), None, []) == "l1_ratios must not be empty"
    assert err(ValueError, z.elastic_net_cv, [[1.0], [2.0], [3.0]], [1, 2, 3], [-1.0]) == "alpha must be non-negative"


def fresh_rolling_vol(prices, w):
    r = [math.log(b / a) if a > 0 and b > 0 and math.isfinite(a) and math.isfinite(b) else 0.0
         for a, b in zip(prices, prices[1:])]
    out = []
    for j in range(len(prices) - w):
        win = r[j:j + w]
        m = math.fsum(win) / w
        out.append(math.sqrt(math.fsum((x - m) ** 2 for x in win) / w))
    return out


@pytest.mark.parametrize("w", [2, 7, 8, 20, 33])
def test_rolling_vol_long_series_with_flat_and_invalid_stretches(w):
    rng = np.random.default_rng(w)
    p = (100 * np.exp(np.cumsum(rng.normal(0, 0.01, 3000)))).tolist()
    p[400:600] = [p[400]] * 200
    p[1000] = 0.0
    p[2000] = math.nan
    got = z.rolling_vol(p, w, False)
    want = fresh_rolling_vol(p, w)
    assert len(got) == len(want)
    assert got == pytest.approx(want, rel=1e-10, abs=1e-15)
    assert got[400:600 - w] == [0.0] * (200 - w)


def test_volatility_estimators_long_series_against_numpy():
    rng = np.random.default_rng(4)
    n = 200_001
    p = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    p[[10, 5000, 5001]] = [0.0, -1.0, math.inf]
    ok = (p[1:] > 0) & (p[:-1] > 0) & np.isfinite(p[1:]) & np.isfinite(p[:-1])
    r = np.log(p[1:][ok] / p[:-1][ok])
    assert z.estimate_volatility(p.tolist()) == pytest.approx(np.std(r), rel=1e-10)
    h, lo = p * 1.003, p / 1.002
    valid = (lo > 0) & np.isfinite(lo) & (h > 0) & np.isfinite(h)
    park = np.sqrt(np.sum(np.log(h[valid] / lo[valid]) ** 2) / (4 * math.log(2) * n))
    assert z.parkinson_vol(h.tolist(), lo.tolist(), False) == pytest.approx(park, rel=1e-10)
    o, c = p * 1.001, p / 1.0005
    gk = np.mean(0.5 * np.log(h[valid] / lo[valid]) ** 2 - 0.3862943611198906 * np.log(c[valid] / o[valid]) ** 2)
    assert z.garman_klass_vol(o.tolist(), h.tolist(), lo.tolist(), c.tolist(), False) == pytest.approx(
        math.sqrt(gk), rel=1e-10)
