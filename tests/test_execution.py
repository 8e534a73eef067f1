import math
import threading

import numpy as np
import pytest

import _zorvane as z

NAN, INF = float("nan"), float("inf")
MAXF = 1.7976931348623157e308


def err(exc, call):
    with pytest.raises(exc) as e:
        call()
    return str(e.value)


# --- queue position ----------------------------------------------------------------------------

def test_queue_model_worked_example():
    assert z.QueueModel(100, 250).queue_position() == 100
    m = z.QueueModel(500, 200)
    m.update_book(480, 10, 25, 5)
    assert m.queue_position() == pytest.approx(195 * 480 / 505)
    assert (m.arrival_rate(), m.cancel_rate()) == (10, 25)
    assert repr(m) == "QueueModel(queue=480, ahead=185, arrival=10.00/t, cancel=25.00/t, updates=1)"
    assert m.fill_probability(1) == pytest.approx(0.12549, abs=1e-5)
    assert m.fill_probability(60) == pytest.approx(0.99968, abs=1e-5)
    assert m.expected_fill_time() == pytest.approx(7.4577, abs=1e-4)
    assert repr(m.fill_prob_result(1)) == "FillProbResult(prob=0.1255, expected_time=7.46, position=185.3)"
    assert m.fill_probability(0) == 0.0


def test_queue_model_edges():
    m = z.QueueModel(100, 50)
    m.update_book(100, 0, 0, 80)
    assert m.queue_position() == 0.0 and m.fill_probability(0) == 1.0 and m.expected_fill_time() == 0.0
    m = z.QueueModel(100, 50)
    m.update_book(20, 0, 0, 0)
    assert m.queue_position() == 20
    m.update_book(0, 0, 0, 0)
    assert m.queue_position() == 0.0
    fresh = z.QueueModel(10, 5)
    assert fresh.expected_fill_time() == pytest.approx(5e6)
    busy = z.QueueModel(10, 5)
    busy.update_book(10, 1e300, 0, 0)
    assert busy.fill_probability(10) == 0.0 and busy.expected_fill_time() == MAXF
    assert z.queue_fill_prob(0, 0, 1, 1, 0) == 1.0 and z.queue_fill_prob(0, 5, 1, 1, 10) == 0.0
    assert 0 < z.queue_fill_prob(10, 50, 1, 1, 10) < 1


@pytest.mark.parametrize("call,text", [
    (lambda: z.QueueModel(-1, 0), "initial_queue must be a non-negative finite number"),
    (lambda: z.QueueModel(1, NAN), "orders_ahead must be a non-negative finite number"),
    (lambda: z.QueueModel(1, 1).update_book(-1, NAN, 0, 0), "queue_size must be a non-negative finite number"),
    (lambda: z.QueueModel(1, 1).update_book(1, INF, 0, 0), "arrived must be a non-negative finite number"),
    (lambda: z.QueueModel(1, 1).update_book(1, 0, 0, -0.5), "filled must be a non-negative finite number"),
    (lambda: z.QueueModel(1, 1).fill_probability(NAN), "time_horizon must be a non-negative finite number"),
    (lambda: z.queue_fill_prob(1, 1, -1, 1, 1), "arrival_rate must be a non-negative finite number"),
    (lambda: z.queue_fill_prob(1, -1, 1, 1, 1), "position must be a non-negative finite number"),
])
def test_queue_validation(call, text):
    assert err(ValueError, call) == text


def test_queue_failed_update_changes_nothing():
    m = z.QueueModel(10, 5)
    with pytest.raises(ValueError):
        m.update_book(10, 1, 1, NAN)
    assert repr(m) == "QueueModel(queue=10, ahead=5, arrival=0.00/t, cancel=0.00/t, updates=0)"


# --- cross impact ------------------------------------------------------------------------------

def test_cross_impact_worked_example():
    a, b = [1, 0, 1, 0], [0, 1, 1, -1]
    r1 = [0.5 * x + 0.1 * y for x, y in zip(a, b)]
    r2 = [0.2 * x + 0.3 * y for x, y in zip(a, b)]
    c = z.estimate_cross_impact([r1, r2], [a, b], ["a", "b"])
    assert np.allclose(c.matrix, [[0.5, 0.15], [0.15, 0.3]], atol=1e-7)
    assert c.eigenvalues == pytest.approx([0.580278, 0.219722], abs=1e-6)
    assert c.is_psd and c.market_names == ["a", "b"]
    assert repr(c) == "CrossImpactMatrix(n_markets=2, eigenvalues=[0.5803, 0.2197], psd=true)"


def test_cross_impact_indefinite_estimate_is_not_psd():
    # symmetric estimate [[0.1, 0.3], [0.3, 0.1]]: eigenvalues 0.4 and -0.2, the
    # negative one's eigenvector orthogonal to the uniform vector
    a, b = [1, 0, 0], [0, 1, 0]
    r1 = [0.1 * x + 0.3 * y for x, y in zip(a, b)]
    r2 = [0.3 * x + 0.1 * y for x, y in zip(a, b)]
    c = z.estimate_cross_impact([r1, r2], [a, b], ["a", "b"])
    assert not c.is_psd
    w, v = np.linalg.eigh(np.array([[0.1, 0.3], [0.3, 0.1]]))
    proj = (v * np.maximum(w, 0)) @ v.T
    assert np.allclose(c.matrix, proj, atol=1e-7)
    assert c.eigenvalues == pytest.approx([0.4, 0.0], abs=1e-7)


def test_cross_impact_against_numpy():
    rng = np.random.default_rng(3)
    n, t = 5, 200
    vol = rng.normal(size=(n, t))
    true = rng.normal(size=(n, n)) * 0.1
    ret = true @ vol + rng.normal(scale=0.01, size=(n, t))
    c = z.estimate_cross_impact(ret.tolist(), vol.tolist(), [f"m{i}" for i in range(n)])
    beta = np.linalg.lstsq(vol.T, ret.T, rcond=None)[0].T
    s = (beta + beta.T) / 2
    w, v = np.linalg.eigh(s)
    assert np.allclose(c.matrix, (v * np.maximum(w, 0)) @ v.T, atol=1e-8)
    assert c.is_psd == bool(w.min() >= -1e-10)
    assert sorted(c.eigenvalues, reverse=True) == pytest.approx(sorted(np.maximum(w, 0), reverse=True), abs=1e-8)
    assert repr(c).endswith(", ...], psd=" + ("true" if c.is_psd else "false") + ")")


@pytest.mark.parametrize("args,text", [
    (([[1.0] * 5], [[1.0] * 5], ["a"]), "need at least 2 markets"),
    (([[1.0] * 5] * 2, [[1.0] * 5], ["a", "b"]), "returns_matrix and volume_matrix must have same number of markets"),
    (([[1.0] * 5] * 2, [[1.0] * 5] * 2, ["a"]), "names must match number of markets"),
    (([[1.0] * 2] * 2, [[1.0] * 2] * 2, ["a", "b"]), "need more observations than number of markets"),
    (([[1.0] * 3, [1.0, NAN, 1.0]], [[1.0] * 2, [1.0] * 3], ["a", "b"]), "inconsistent length at market 0"),
    (([[1.0] * 3, [1.0, 1.0, INF]], [[1.0] * 3] * 2, ["a", "b"]), "non-finite value at market 1, index 2"),
])
def test_cross_impact_validation(args, text):
    assert err(ValueError, lambda: z.estimate_cross_impact(*args)) == text


def test_cross_impact_estimator():
    assert err(ValueError, lambda: z.CrossImpactEstimator(1, 5)) == "need at least 2 markets"
    assert err(ValueError, lambda: z.CrossImpactEstimator(2, 9)) == "lookback must be at least 10"
    e = z.CrossImpactEstimator(2, 10)
    assert err(ValueError, lambda: e.add_observation([1.0], [1.0, 2.0])) == "expected 2 returns, got 1"
    assert err(ValueError, lambda: e.add_observation([1.0, 2.0], [1.0])) == "expected 2 volumes, got 1"
    e.add_observation([0.1, 0.2], [1, 0])
    e.add_observation([NAN, INF], [0, 1])
    assert err(ValueError, e.estimate) == "need at least 3 observations (got 2)"
    rng = np.random.default_rng(1)
    for _ in range(20):
        v = rng.normal(size=2)
        e.add_observation([0.5 * v[0], 0.3 * v[1]], list(v))
    c = e.estimate()
    assert c.market_names == ["market_0", "market_1"]
    assert np.allclose(c.matrix, [[0.5, 0], [0, 0.3]], atol=1e-6)
    assert err(ValueError, z.CrossImpactEstimator(20, 10).estimate) == "need at least 21 observations (got 0)"


def test_cross_impact_zero_volumes():
    c = z.estimate_cross_impact([[0.1, 0.2, 0.3]] * 2, [[0.0] * 3] * 2, ["a", "b"])
    assert c.eigenvalues == [0.0, 0.0] and c.matrix == [[0.0, 0.0], [0.0, 0.0]] and c.is_psd


# --- invariance --------------------------------------------------------------------------------

def test_invariance_worked_example():
    assert z.trading_activity(1e6, 0.02) == pytest.approx(73680.62997)
    assert z.invariant_bet_size(1e6, 0.02, 100) == pytest.approx(81.577217)
    assert z.kyle_obizhaeva_impact(500, 1e6, 0.02) == pytest.approx(0.00164755, rel=1e-5)
    r = z.invariance_analysis(1e6, 0.02, 100, 500)
    assert r.normal_trade_size == pytest.approx(1757.52787)
    assert r.impact_per_bet == pytest.approx(0.00164755, rel=1e-5)
    assert r.market_efficiency_score == pytest.approx(0.355485, rel=1e-5)
    assert repr(r) == "InvarianceResult(trading_activity=73680.6300, bet_size=81.5772, efficiency=0.3555)"
    assert z.invariance_analysis(1e6, 0.02, 100, r.bet_size).market_efficiency_score == 1.0
    assert z.is_informed_trade(3600, 1e6, 0.02) and not z.is_informed_trade(3500, 1e6, 0.02)
    assert z.is_informed_trade(1, 1e6, 0.02, -1) and not z.is_informed_trade(1e9, 1e6, 0.02, NAN)


@pytest.mark.parametrize("bad", [0.0, -1.0, NAN, INF])
def test_invariance_neutral_values(bad):
    assert z.trading_activity(bad, 0.02) == 0.0 and z.trading_activity(1e6, bad) == 0.0
    assert z.invariant_bet_size(bad, 0.02, 10) == 0.0
    assert z.kyle_obizhaeva_impact(500, 1e6, bad) == 0.0
    assert z.is_informed_trade(500, bad, 0.02) is False


def test_invariance_analysis_validation():
    assert z.invariant_bet_size(1e6, 0.02, 0) == 0.0
    assert err(ValueError, lambda: z.invariance_analysis(1e6, 0.02, 0, 1)) == "all inputs must be positive and n_trades > 0"
    assert err(ValueError, lambda: z.invariance_analysis(-INF, 0.02, 1, 1)) == "all inputs must be positive and n_trades > 0"
    assert err(ValueError, lambda: z.invariance_analysis(1e6, 0.02, 1, NAN)) == "inputs must be finite"
    with pytest.raises(OverflowError):
        z.invariant_bet_size(1e6, 0.02, -1)


# --- Almgren-Chriss ----------------------------------------------------------------------------

def test_ac_worked_example():
    t = z.ac_optimal_schedule(1000, 4, 0.3, 0.1, 0.05, 1.0)
    assert t.schedule == pytest.approx([1000, 665.5931858, 406.0656050, 192.2204047, 0], abs=1e-6)
    assert t.expected_cost == pytest.approx(102372.18725) and t.variance == pytest.approx(14509.17559)
    assert repr(t) == "ACTrajectory(steps=4, expected_cost=102372.187251, variance=14509.175591, frontier_points=10)"
    costs = [e for e, _ in t.efficient_frontier]
    assert costs == sorted(costs)
    assert z.ac_kappa(1.0, 0.0, 1.0, 2.0) == pytest.approx(math.acosh(2), abs=1e-15)
    assert z.ac_kappa(1.0, 5.0, 1.0, 2.0) == z.ac_kappa(1.0, 0.0, 1.0, 2.0)


def test_ac_matches_closed_form():
    x, n, s, g, e, lam = 5000.0, 50, 0.4, 0.01, 0.02, 0.5
    tau = 1 / n
    k = math.acosh(lam * s * s * tau * tau / (2 * e) + 1)
    want = [x * math.sinh((n - j) * k) / math.sinh(n * k) for j in range(n + 1)]
    t = z.ac_optimal_schedule(x, n, s, g, e, lam)
    assert t.schedule == pytest.approx(want, rel=1e-10, abs=1e-9)
    trades = np.diff(want)
    assert t.expected_cost == pytest.approx(0.5 * g * x * x + np.sum(e * trades ** 2 / tau), rel=1e-10)
    assert t.variance == pytest.approx(s * s * tau * np.sum(np.array(want[1:]) ** 2), rel=1e-10)


def test_ac_overflowing_sinh_keeps_a_real_schedule():
    # sinh(kappa N) overflows here: the schedule must still liquidate (front-loaded),
    # not collapse to all zeros with zero risk
    t = z.ac_optimal_schedule(1000, 1000, 10.0, 0.1, 1e-6, 1e6)
    assert t.schedule[0] == 1000 and t.schedule[-1] == 0
    assert all(a >= b for a, b in zip(t.schedule, t.schedule[1:]))
    assert t.expected_cost > 0.5 * 0.1 * 1000 ** 2
    n1 = z.ac_optimal_schedule(100, 1, 0.3, 0.1, 0.01, 1.0)
    assert n1.schedule == [100.0, 0.0] and n1.expected_cost == pytest.approx(600.0) and n1.variance == 0.0


def test_ac_caps_and_frontier():
    assert len(z.ac_efficient_frontier(100, 10, 0.3, 0.1, 0.01, 5000)) == 1000
    [(e1, v1)] = z.ac_efficient_frontier(100, 10, 0.3, 0.1, 0.01, 1)
    t = z.ac_optimal_schedule(100, 10, 0.3, 0.1, 0.01, 1.0)
    assert (e1, v1) == (t.expected_cost, t.variance)
    big = z.ac_optimal_schedule(100, 250000, 0.3, 0.1, 0.01, 1.0)
    assert len(big.schedule) == 100001 and repr(big).startswith("ACTrajectory(steps=100000,")


@pytest.mark.parametrize("args,text", [
    ((0, 4, 0.3, 0.1, 0.05, 1.0), "total_shares must be a positive finite number"),
    ((1, 0, 0.3, 0.1, 0.05, 1.0), "n_steps must be at least 1"),
    ((1, 4, NAN, 0.1, 0.05, 1.0), "volatility must be a positive finite number"),
    ((1, 4, 0.3, -0.1, 0.05, 1.0), "permanent_impact must be a non-negative finite number"),
    ((1, 4, 0.3, 0.1, 0.0, 1.0), "temporary_impact must be a positive finite number"),
    ((1, 4, 0.3, 0.1, 0.05, INF), "risk_aversion must be a positive finite number"),
])
def test_ac_validation(args, text):
    assert err(ValueError, lambda: z.ac_optimal_schedule(*args)) == text
    assert z.ac_optimal_schedule(1, 4, 0.3, -0.0, 0.05, 1.0).expected_cost >= 0


# --- Garleanu-Pedersen -------------------------------------------------------------------------

def test_gp_worked_examples():
    g = z.gp_optimal_trajectory(0, 100, 0.5, 0.1, 0.01, 0.2, 4, 1.0)
    assert g.times == [0, 1, 2, 3, 4] and g.rate == 1.0 and g.target == 100.0
    assert g.positions == pytest.approx([0, 96.0278726, 88.1260406, 65.9482225, 100])
    assert g.total_cost == pytest.approx(596.3474579)
    assert repr(g) == "GPTrajectory(steps=5, target=100.0000, rate=1.0000, cost=596.347458)"
    assert z.gp_execution_cost(g, 0.1, 0.01) == pytest.approx(596.3474579)
    h = z.gp_optimal_trajectory(0, 100, 0.5, 0.1, 0.01, 0.2, 4, 0.5)
    assert h.positions == pytest.approx([0, 41.7397244, 56.1947261, 52.5459100, 76.2729550])
    assert h.total_cost == pytest.approx(146.9234213)
    assert z.gp_execution_cost(h, 0.1, 0.01) == pytest.approx(273.2953308)
    one = z.gp_optimal_trajectory(-10, 10, 0.5, 0.1, 0.0, 0.2, 1, 0.5)
    assert one.times == [0, 0.5] and one.positions[1] == pytest.approx(-10 + 20 * 1.0 * 0.5)
    assert len(z.gp_optimal_trajectory(0, 1, 0.5, 0.1, 0, 0.2, 10 ** 6, 1.0).times) == 100001
    assert z.gp_urgency(0.5, 0.1, 0.2, 0.3) == pytest.approx(0.3)
    assert z.gp_urgency(1e300, 1e-300, 1e300, 1e300) == 0.0
    assert z.gp_execution_cost(g, 0.0, 0.01) > 0


@pytest.mark.parametrize("call,text", [
    (lambda: z.gp_urgency(0.5, 0.0, 0.2, 0.3), "temporary_impact must be a positive finite number"),
    (lambda: z.gp_optimal_trajectory(NAN, 1, 0.5, 0.1, 0, 0.2, 4, 1), "current_position must be finite"),
    (lambda: z.gp_optimal_trajectory(0, INF, 0.5, 0.1, 0, 0.2, 4, 1), "target_position must be finite"),
    (lambda: z.gp_optimal_trajectory(0, 1, 0.5, 0.1, -1, 0.2, 4, 1), "permanent_impact must be a non-negative finite number"),
    (lambda: z.gp_optimal_trajectory(0, 1, 0.5, 0.1, 0, 0.2, 0, 1), "n_steps must be at least 1"),
    (lambda: z.gp_optimal_trajectory(0, 1, 0.5, 0.1, 0, 0.2, 4, 0), "dt must be a positive finite number"),
    (lambda: z.gp_execution_cost(z.gp_optimal_trajectory(0, 1, 0.5, 0.1, 0, 0.2, 4, 1), -1, 0),
     "temporary_impact must be a non-negative finite number"),
])
def test_gp_validation(call, text):
    assert err(ValueError, call) == text


def test_gp_trajectory_type():
    with pytest.raises(TypeError, match="argument 'trajectory'"):
        z.gp_execution_cost(None, 0.1, 0.1)
    with pytest.raises(TypeError):
        z.GPTrajectory()


# --- optimal stopping --------------------------------------------------------------------------

def test_gbm_paths_seeded():
    got = z.generate_gbm_paths(100, 0.05, 0.2, 1 / 252, 4, 2, 42)
    want = [[100, 99.674023746, 99.617513513, 98.905779096], [100, 98.004509273, 100.036850006, 100.850577373]]
    assert np.allclose(got, want, rtol=1e-10)
    assert z.generate_gbm_paths(100, 0.05, 0.2, 1 / 252, 10 ** 9, 0, 1) == []


def test_gbm_paths_statistics():
    # log-returns are normal with the GBM drift and diffusion
    p = np.array(z.generate_gbm_paths(100, 0.1, 0.3, 0.01, 2, 200000, 7))
    r = np.log(p[:, 1] / p[:, 0])
    assert r.mean() == pytest.approx((0.1 - 0.045) * 0.01, abs=4 * 0.03 / math.sqrt(200000))
    assert r.std() == pytest.approx(0.03, rel=0.01)


@pytest.mark.parametrize("args,text", [
    ((0, 0, 0.2, 1, 4, 1, 1), "s0 must be positive and finite"),
    ((1, NAN, 0.2, 1, 4, 1, 1), "mu must be finite"),
    ((1, 0, 0, 1, 4, 1, 1), "sigma must be positive and finite"),
    ((1, 0, 0.2, INF, 4, 1, 1), "dt must be positive and finite"),
    ((1, 0, 0.2, 1, 1, 1, 1), "n_steps must be at least 2"),
    ((1, 0, 0.2, 1, 4, 1000001, 1), "n_paths * n_steps too large (max 1M paths, 100K steps)"),
    ((1, 0, 0.2, 1, 100001, 1, 1), "n_paths * n_steps too large (max 1M paths, 100K steps)"),
])
def test_gbm_validation(args, text):
    assert err(ValueError, lambda: z.generate_gbm_paths(*args)) == text


def test_longstaff_schwartz_worked_example():
    paths = z.generate_gbm_paths(100, 0, 0.2, 0.25, 5, 20, 42)
    s = z.longstaff_schwartz(paths, 100)
    assert s.exercise_boundary == pytest.approx([100, 83.7577549, 81.6002889, 97.0532777, 100])
    assert s.expected_payoff == pytest.approx(9.040773053) and s.optimal_stop_time == 0.95
    assert repr(s) == "StopPolicy(n_steps=5, payoff=9.040773, stop_time=0.9500)"
    flat = z.longstaff_schwartz([[100, 105, 90]] * 10, 100)
    assert flat.exercise_boundary == [100, 100, 100] and flat.expected_payoff == 10 and flat.optimal_stop_time == 1.0


def test_longstaff_schwartz_american_put_bound():
    # the policy's payoff lies between the European put (exercise at the end only)
    # and the perfect-foresight maximum
    paths = np.array(z.generate_gbm_paths(100, 0, 0.3, 1 / 50, 51, 5000, 11))
    s = z.longstaff_schwartz(paths.tolist(), 100)
    european = np.maximum(100 - paths[:, -1], 0).mean()
    foresight = np.maximum(100 - paths, 0).max(axis=1).mean()
    assert european - 0.5 <= s.expected_payoff <= foresight


@pytest.mark.parametrize("paths,strike,nb,text", [
    ([], 100, 4, "paths must not be empty"),
    ([[1, 2]] * 10, 100, 4, "paths must have at least 3 time steps"),
    ([[1, 2, 3]] * 9, 100, 4, "need at least 10 paths"),
    ([[1, 2, 3]] * 4 + [[1, 2]] + [[1, 2, 3]] * 5, 100, 4, "path 4 has 2 steps, expected 3"),
    ([[1, 2, -1]] + [[1, 2, 3]] * 9, 100, 4, "path 0[2] must be positive and finite (got -1)"),
    ([[1, 2, 3]] * 10, NAN, 4, "strike must be positive and finite"),
    ([[1, 2, 3]] * 10, 100, 21, "n_basis must be in [2, 20]"),
])
def test_longstaff_schwartz_validation(paths, strike, nb, text):
    assert err(ValueError, lambda: z.longstaff_schwartz(paths, strike, nb)) == text


def test_should_exit():
    b = [100, 95, 100]
    assert z.should_exit(95, b, 1) and not z.should_exit(95.01, b, 1) and z.should_exit(1e9, b, 3)
    assert not z.should_exit(NAN, b, 1)


# --- liquidity aggregation and routing ---------------------------------------------------------

BIDS = [("A", 0.52, 100), ("B", 0.53, 50), ("C", 0.52, 70), ("D", 0.0, 10)]
ASKS = [("A", 0.55, 80), ("B", 0.54, 30), ("C", 0.56, 0)]


def test_aggregate_books_worked_example():
    bk = z.aggregate_books(BIDS, ASKS)
    assert [(l.venue, l.price, l.size) for l in bk.bids] == [("B", 0.53, 50), ("A", 0.52, 100), ("C", 0.52, 70)]
    assert [(l.venue, l.price, l.size) for l in bk.asks] == [("B", 0.54, 30), ("A", 0.55, 80)]
    assert bk.mid_price == 0.535 and (bk.total_bid_size, bk.total_ask_size) == (220, 110)
    assert repr(bk) == "AggregatedBook(bid=0.5300, ask=0.5400, mid=0.5350, bid_depth=220.00, ask_depth=110.00)"
    assert bk.spread() == 0.010000000000000009
    assert z.best_venue(bk, "buy") == ("B", 0.54) and z.best_venue(bk, "sell") == ("B", 0.53)
    assert z.best_venue(bk, "BUY") == ("B", 0.53)
    assert z.merged_mid_price(BIDS, ASKS) == 0.535
    assert repr(bk.bids[0]) == "AggregatedLevel(price=0.5300, size=50.00, venue='B')"


def test_smart_route():
    bk = z.aggregate_books(BIDS, ASKS)
    d = z.smart_route(bk, "buy", 50)
    assert d.fills_across_venues == [("B", 0.54, 30.0), ("A", 0.55, 20.0)]
    assert (d.size, d.expected_cost, d.price) == (50, 27.200000000000003, 0.544)
    assert repr(d) == "SmartRouteDecision(venue='B', price=0.5440, cost=27.2000)"
    d = z.smart_route(bk, "buy", 200)
    assert (d.size, d.expected_cost, d.price) == (110.0, 60.2, 0.5472727272727272)
    # no size, or a size that is not a number, routes nothing
    for size in (0, -5, NAN, INF):
        d = z.smart_route(bk, "sell", size)
        assert (d.venue, d.fills_across_venues, d.price, d.size, d.expected_cost) == ("", [], 0.0, 0.0, 0.0)


def test_smart_route_matches_python_walk():
    rng = np.random.default_rng(5)
    asks = [(f"v{i % 4}", float(p), float(s)) for i, (p, s) in enumerate(zip(rng.uniform(0.4, 0.6, 60), rng.uniform(1, 50, 60)))]
    bk = z.aggregate_books([], asks)
    levels = sorted(asks, key=lambda x: x[1])
    for size in (1.0, 37.5, 500.0, 1e6):
        remaining, fills = size, []
        for v, p, s in levels:
            if remaining <= 0:
                break
            take = min(remaining, s)
            fills.append((v, p, take))
            remaining -= take
        d = z.smart_route(bk, "buy", size)
        assert d.fills_across_venues == fills and d.size == pytest.approx(size - remaining)


def test_empty_books_and_mapping():
    bk = z.aggregate_books([], [])
    assert (bk.best_bid, bk.best_ask, bk.mid_price, bk.spread()) == (0.0, 0.0, 0.0, 0.0)
    assert math.copysign(1, bk.total_bid_size) == -1 and "bid_depth=-0.00" in repr(bk)
    assert z.best_venue(bk, "buy") == ("", 0.0)
    one = z.aggregate_books([("A", 0.4, 1)], [])
    assert one.mid_price == 0.0 and one.spread() == -0.4
    m = z.VenueMapping("X", [("A", "m1"), ("B", "K1")])
    assert repr(m) == "VenueMapping(id='X', venues=2)" and m.venue_market_ids == [("A", "m1"), ("B", "K1")]
    with pytest.raises(TypeError, match="argument 'venue_market_ids'"):
        z.VenueMapping("X", "abc")
    with pytest.raises(TypeError, match="argument 'venue_bids'"):
        z.aggregate_books([("A", 0.5)], [])
    with pytest.raises(TypeError, match="argument 'book'"):
        z.smart_route(None, "buy", 1)


# --- volatility signature ----------------------------------------------------------------------

def rv_k(p, k):
    p = np.asarray(p, float)
    total = 0.0
    for s in range(k):
        q = p[s::k]
        a, b = q[:-1], q[1:]
        ok = (a > 0) & (b > 0) & np.isfinite(a) & np.isfinite(b)
        total += np.sum(np.log(b[ok] / a[ok]) ** 2)
    return total / k


def test_signature_steps():
    assert z.volatility_signature([1.0 + 0.01 * i for i in range(10)]).frequencies == [1, 2]
    assert repr(z.volatility_signature([1.0 + 0.01 * i for i in range(10)])).startswith("SignaturePlot(n_points=2,")
    assert z.volatility_signature([1.0 + 0.01 * i for i in range(100)]).frequencies == \
        [1, 2, 3, 4, 5, 6, 8, 9, 11, 13, 15, 18, 21, 25]
    assert z.volatility_signature(list(range(1, 1001)), n_points=5).frequencies == [1, 4, 16, 63, 250]
    assert z.volatility_signature(list(range(1, 21)), max_freq=100).frequencies == [1, 2, 3, 4, 5, 6, 8, 10]
    base = z.volatility_signature(list(range(1, 101))).frequencies
    assert z.volatility_signature(list(range(1, 101)), max_freq=0, n_points=0).frequencies == \
        z.volatility_signature(list(range(1, 101)), max_freq=2, n_points=3).frequencies
    assert base[0] == 1


def test_signature_against_numpy():
    rng = np.random.default_rng(9)
    eff = 100 * np.exp(np.cumsum(rng.normal(0, 1e-3, 2000)))
    obs = eff * np.exp(rng.normal(0, 5e-4, 2000))
    sp = z.volatility_signature(list(obs))
    assert sp.realized_vols == pytest.approx([math.sqrt(rv_k(obs, k)) for k in sp.frequencies], rel=1e-10)
    k = max(sp.optimal_frequency, 2)
    n = len(obs)
    tsrv = math.sqrt(max(rv_k(obs, k) - ((n - 1) / k) / (n - 1) * rv_k(obs, 1), 0))
    assert sp.two_scale_rv == pytest.approx(tsrv, rel=1e-10)
    assert z.two_scale_realized_vol(list(obs), 5) == pytest.approx(
        math.sqrt(max(rv_k(obs, 5) - ((n - 1) / 5) / (n - 1) * rv_k(obs, 1), 0)), rel=1e-10)
    r = np.diff(np.log(obs))
    d = r - r.mean()
    assert sp.noise_variance == pytest.approx(max(-np.sum(d[1:] * d[:-1]) / (len(r) - 1), 0), rel=1e-10)
    # the true noise variance is 2.5e-7; the estimate finds its order of magnitude
    assert 1e-7 < sp.noise_variance < 5e-7
    assert 1 <= z.optimal_sampling_frequency(list(obs)) <= n // 4


def test_signature_skips_non_positive_prices():
    rng = np.random.default_rng(2)
    p = list(100 * np.exp(np.cumsum(rng.normal(0, 1e-3, 200))))
    bad = list(p)
    bad[50] = 0.0
    bad[120] = -3.0
    # a bad price removes its pairs; it neither zeroes the estimate nor adds a fake return
    sp = z.volatility_signature(bad, n_points=5)
    assert sp.realized_vols == pytest.approx([math.sqrt(rv_k(bad, k)) for k in sp.frequencies], rel=1e-10)
    assert sp.realized_vols[0] > 0
    assert z.two_scale_realized_vol(bad) == pytest.approx(
        math.sqrt(max(rv_k(bad, 5) - ((len(bad) - 1) / 5) / (len(bad) - 1) * rv_k(bad, 1), 0)), rel=1e-10)


def test_signature_edges():
    sp = z.volatility_signature([5.0] * 50)
    assert set(sp.realized_vols) == {0.0} and sp.optimal_frequency == 1 and sp.two_scale_rv == 0.0
    assert sp.noise_variance == 0.0
    assert err(ValueError, lambda: z.volatility_signature([1.0] * 9)) == "need at least 10 prices for signature plot"
    assert err(ValueError, lambda: z.two_scale_realized_vol([1.0] * 9)) == "need at least 10 prices"
    assert z.two_scale_realized_vol(list(range(1, 21)), 20) == 0.0
    assert z.two_scale_realized_vol(list(range(1, 21)), 2 ** 64 - 1) == 0.0
    assert z.two_scale_realized_vol(list(range(1, 21)), 0) == z.two_scale_realized_vol(list(range(1, 21)), 2)
    assert z.noise_variance_estimate([1.0, 2.0]) == 0.0
    assert z.noise_variance_estimate([1, 2, 1, 2, 1, 2]) > 0
    assert z.noise_variance_estimate([1, 2, 4, 8, 16, 32]) == 0.0
    assert z.optimal_sampling_frequency([1.0] * 9) == 1


# --- ACD ---------------------------------------------------------------------------------------

def ll_ref(x, o, a, b):
    psi = o / max((1 - a) - b, 1e-10)
    ll = 0.0
    for i, xi in enumerate(x):
        if not (math.isfinite(xi) and xi > 0):
            continue
        if i >= 1:
            psi = o + a * x[i - 1] + b * psi
            if not (math.isfinite(psi) and psi > 0):
                psi = o
        ll += -math.log(psi) - xi / psi
    return ll


def test_acd_model():
    m = z.AcdModel()
    assert m.expected_duration() == 1.0000000000000002 and m.surprise() == 0.0
    assert repr(m) == "AcdModel(omega=0.1000, alpha=0.1000, beta=0.8000, events=0)"
    s = m.update(10.0)
    assert (s.expected_duration, s.actual_duration, s.surprise, s.is_unusual) == (1.0000000000000002, 0.0, 1.0, False)
    s = m.update(11.5)
    assert s.expected_duration == pytest.approx(0.1 + 0.8 * 1.0000000000000002) and s.actual_duration == 1.5
    assert m.surprise() == pytest.approx(1.5 / s.expected_duration)
    s = m.update(11.0)
    assert (s.actual_duration, s.surprise, s.is_unusual) == (0.0, 0.0, True)
    assert repr(s) == f"AcdState(expected={s.expected_duration:.4f}, actual=0.0000, surprise=0.0000, unusual=true)"
    assert m.hazard_rate(-1.0) == 0.0 and m.hazard_rate(0.0) == pytest.approx(1 / m.expected_duration())
    assert err(ValueError, lambda: m.update(NAN)) == "event_time must be finite"


@pytest.mark.parametrize("kw,text", [
    ({"alpha": 0.5, "beta": 0.5}, "alpha + beta must be < 1 for stationarity"),
    ({"omega": 0.0}, "omega must be positive, alpha and beta must be non-negative"),
    ({"omega": NAN}, "omega must be positive, alpha and beta must be non-negative"),
    ({"alpha": NAN}, "omega must be positive, alpha and beta must be non-negative"),
    ({"beta": NAN}, "omega must be positive, alpha and beta must be non-negative"),
])
def test_acd_refuses(kw, text):
    assert err(ValueError, lambda: z.AcdModel(**kw)) == text


def test_acd_likelihood_and_fit():
    rng = np.random.default_rng(4)
    x = list(rng.exponential(2.0, 300))
    x[10] = 0.0
    x[20] = NAN
    assert z.acd_log_likelihood(x, 0.2, 0.1, 0.8) == pytest.approx(ll_ref(x, 0.2, 0.1, 0.8), rel=1e-12)
    assert z.acd_log_likelihood([1.0], 0.1, 0.1, 0.8) == -INF
    assert z.acd_log_likelihood([1.0, 2.0], 0.1, 0.5, 0.5) == -INF
    assert z.acd_log_likelihood([0.0, -1.0], 0.1, 0.1, 0.8) == 0.0
    fitted = z.fit_acd(x)
    assert isinstance(fitted, z.AcdModel) and repr(fitted).endswith("events=0)")
    # the fit is the grid point of highest likelihood
    mu = np.mean([v for v in x if math.isfinite(v) and v > 0])
    grid = [(((1 - a) - b) * (m * mu), a, b) for m in (0.01, 0.05, 0.1, 0.2) for a in (0.05, 0.1, 0.15, 0.2, 0.3)
            for b in (0.5, 0.6, 0.7, 0.8, 0.85, 0.9) if a + b < 0.99]
    assert len(grid) == 80
    o, a, b = max(grid, key=lambda g: ll_ref(x, *g))
    assert repr(fitted) == f"AcdModel(omega={o:.4f}, alpha={a:.4f}, beta={b:.4f}, events=0)"
    assert fitted.expected_duration() == pytest.approx(o / ((1 - a) - b))
    assert err(ValueError, lambda: z.fit_acd([1, 2, 3, 4])) == "need at least 5 durations to fit ACD model"
    assert err(ValueError, lambda: z.fit_acd([0, -1, NAN, 0, 0])) == "no valid durations"
    assert z.fit_acd([0, -1, 2.0, 0, 0]).expected_duration() > 0


def test_acd_threads():
    m = z.AcdModel()
    ts = [threading.Thread(target=lambda: [m.update(float(i)) for i in range(500)]) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert repr(m).endswith("events=2000)")


# --- bars --------------------------------------------------------------------------------------

def test_fixed_bars():
    ts, ps, vs = list(range(10)), [10.0 + i for i in range(10)], [1.0] * 10
    assert [b.n_ticks for b in z.volume_bars(ts, ps, vs, 3.0)] == [3, 3, 3, 1]
    assert [b.n_ticks for b in z.tick_bars(ts, ps, vs, 3)] == [3, 3, 3, 1]
    [b] = z.tick_bars([0, 1, 2], [10, 11, 10], [1, 2, 1], 3)
    assert (b.open, b.high, b.low, b.close, b.volume, b.vwap) == (10, 11, 10, 10, 4.0, 10.5)
    assert repr(b) == "Bar(ts=0.000, o=10.000000, h=11.000000, l=10.000000, c=10.000000, vol=4.00, vwap=10.500000, ticks=3)"
    [b] = z.tick_bars([0, 1], [10, 12], [1, -1], 5)
    assert b.vwap == 12
    assert [b.n_ticks for b in z.dollar_bars(ts, ps, vs, 25.0)] == [3, 2, 2, 2, 1]
    assert [b.n_ticks for b in z.dollar_bars([0], [10], [100], 5.0)] == [1]
    assert z.tick_bars(ts, ps, vs, 0) == [] and z.volume_bars([], [], [], 1.0) == []
    assert len(z.volume_bars(ts, ps, vs, NAN)) == 1
    assert err(ValueError, lambda: z.tick_bars([1], [], [], 1)) == "timestamps, prices, and volumes must have the same length"


def test_bars_against_pandas_groups():
    import pandas as pd
    rng = np.random.default_rng(8)
    n = 1000
    ps = 100 + np.cumsum(rng.normal(0, 0.1, n))
    vs = rng.uniform(0.5, 2.0, n)
    bars = z.tick_bars(list(range(n)), list(ps), list(vs), 7)
    df = pd.DataFrame({"p": ps, "v": vs, "g": np.arange(n) // 7})
    agg = df.groupby("g").agg(o=("p", "first"), h=("p", "max"), l=("p", "min"), c=("p", "last"), v=("v", "sum"))
    vwap = (df.p * df.v).groupby(df.g).sum() / agg.v
    assert [b.open for b in bars] == list(agg.o) and [b.high for b in bars] == list(agg.h)
    assert [b.low for b in bars] == list(agg.l) and [b.close for b in bars] == list(agg.c)
    assert [b.volume for b in bars] == pytest.approx(list(agg.v)) and [b.vwap for b in bars] == pytest.approx(list(vwap))


def test_adaptive_bars():
    ts = list(range(7))
    assert [b.n_ticks for b in z.tick_imbalance_bars(ts, [1, 2, 1, 2, 1, 2, 1], [1] * 7, 1.0)] == [1] * 7
    assert [b.n_ticks for b in z.tick_run_bars(ts, list(range(7)), [1] * 7, 3.0)] == [3, 3, 1]
    assert [b.n_ticks for b in z.volume_run_bars(ts, list(range(7)), [1] * 7, 3.0)] == [3, 3, 1]
    assert [b.n_ticks for b in z.tick_imbalance_bars(ts, list(range(7)), [1] * 7, NAN)] == [7]
    assert [b.n_ticks for b in z.volume_imbalance_bars(ts, list(range(7)), [1] * 7, INF)] == [7]
    assert z.tick_run_bars(ts, list(range(7)), [1] * 7, 0.0) == []
    # the threshold adapts: an EWM of bar lengths with the previous length as span
    bars = z.tick_imbalance_bars(list(range(12)), [1, 2, 3, 4, 3, 2, 1, 0, 1, 2, 3, 4], [1] * 12, 2.0)
    e, w, lengths, theta, count, sign, prev = 2.0, 2.0, [], 0, 0, 1, None
    for p in [1, 2, 3, 4, 3, 2, 1, 0, 1, 2, 3, 4]:
        if prev is not None:
            sign = 1 if p > prev else (-1 if p < prev else sign)
        prev = p
        theta += sign
        count += 1
        if abs(theta) >= e:
            lengths.append(count)
            a = 2 / (w + 1)
            e = e * (1 - a) + count * a
            w = count
            theta, count = 0, 0
    if count:
        lengths.append(count)
    assert [b.n_ticks for b in bars] == lengths


def test_gbm_paths_beyond_memory_budget_is_memory_error():
    with pytest.raises(MemoryError):
        z.generate_gbm_paths(100, 0, 0.2, 1, 100000, 1000000, 1)
