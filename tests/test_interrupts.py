"""Long calls release the interpreter lock and stop at Ctrl-C.

Each case runs in a child process (bounded in time, so that a call that keeps
the lock or ignores the signal fails the test instead of hanging it): a second
Python thread counts while the call runs, a third sends a real SIGINT to the
main thread, and the call must raise KeyboardInterrupt soon after. Calls on
objects that keep state must leave that state as it was before the call.
"""
import json
import os
import subprocess
import sys

import pytest

from conftest import UNDER_ASAN

# The sanitizer build is unoptimised, and its allocator poisons the shadow of
# every freed buffer: the call's unwinding after the signal takes longer there.
LATENCY = 5.0 if UNDER_ASAN else 0.2


def latency_bound():
    # On a machine busier than its cores the child waits for a core after the
    # signal; the bound grows with the excess so a missing check (seconds of
    # work before the call ends) still fails while a scheduling delay does not.
    load = os.getloadavg()[0] / (os.cpu_count() or 1)
    return LATENCY * max(1.0, load)

CHILD = r"""
import json, signal, sys, threading, time
import numpy as np
import _zorvane as z

rng = np.random.default_rng(1)
big = rng.normal(0, 0.01, 1_000_000)
prices = 100 * np.exp(np.cumsum(big))


def vine():
    u = [((np.argsort(np.argsort(rng.normal(size=200))) + 0.5) / 200).tolist() for _ in range(3)]
    return z.fit_vine(u, z.VineType.CVine)


def trained_markov():
    m = z.MarkovRegimeModel(3)
    m.fit(big[:2000], 20, 1e-9)
    m.filter_step(0.01)
    state = lambda: (m.transition_matrix(), m.emission_params(), m.filtered_probs(), m.is_trained(), repr(m))
    return (lambda: m.fit(big[:100_000], 100, 0.0)), state


def fed_bocpd():
    d = z.BocpdDetector(100.0)
    d.run_batch(big[:300])
    state = lambda: (d.run_length_distribution(), d.n_observations(), repr(d))
    return (lambda: d.run_batch(big[:100_000])), state


def uniforms(n):
    return rng.uniform(0.01, 0.99, n)


CASES = {
    "bootstrap_sharpe": lambda: (lambda x: lambda: z.bootstrap_sharpe(x, n_resamples=1_000_000_000))(big[:1000]),
    "bootstrap_mean": lambda: (lambda x: lambda: z.bootstrap_mean(x, n_resamples=1_000_000_000))(big[:1000].tolist()),
    "block_bootstrap": lambda: lambda: z.block_bootstrap(big, 50, n_resamples=100_000),
    "stationary_bootstrap": lambda: lambda: z.stationary_bootstrap(big, 20.0, n_resamples=100_000),
    "bootstrap_hypothesis_test": lambda: lambda: z.bootstrap_hypothesis_test(big[:500_000], big[500_000:], 100_000),
    "jackknife_bias": lambda: lambda: z.jackknife_bias(big, "sharpe"),
    "monte_carlo": lambda: (lambda ps: lambda: z.monte_carlo(ps, scenarios=1_000_000, seed=1))(
        [z.SimPosition(f"m{i}", "yes", 1.0, 0.4, 0.5) for i in range(2000)]),
    "generate_gbm_paths": lambda: lambda: z.generate_gbm_paths(100.0, 0.05, 0.2, 0.01, 100_000, 1_300, 1),
    "longstaff_schwartz": lambda: (lambda p: lambda: z.longstaff_schwartz(p, 100.0, 20))(
        100 * np.exp(np.cumsum(rng.normal(0, 0.01, (20_000, 400)), axis=1))),
    "copula_sample": lambda: lambda: z.copula_sample(z.CopulaFamily.StudentT, 0.5, 30_000_000, 1),
    "vine_sample": lambda: (lambda v: lambda: z.vine_sample(v, 10_000_000, 1))(vine()),
    "vine_tail_risk": lambda: (lambda v: lambda: z.vine_tail_risk(v, 0.9, 10_000_000, 1))(vine()),
    "tournament_select": lambda: (lambda f: lambda: z.tournament_select(f, 2**31, 100_000, 1))(big),
    "roulette_select": lambda: (lambda f: lambda: z.roulette_select(f, 100_000, 1))(big),
    "init_population": lambda: lambda: z.init_population([0.0] * 1000, [1.0] * 1000, [False] * 1000, 2**22),
    "population_diversity": lambda: (lambda p: lambda: z.population_diversity(p))(rng.uniform(size=(30_000, 20))),
    # One front (every point on the anti-diagonal): each row meets every row placed before it.
    "nsga2_select": lambda: (lambda u: lambda: z.nsga2_select(np.column_stack([u, 1.0 - u]), 10))(
        rng.uniform(size=60_000)),
    "rolling_vol": lambda: lambda: z.rolling_vol(prices, 100_000),
    "rolling_correlation": lambda: lambda: z.rolling_correlation(big, big[::-1], 100_000),
    "frac_diff_expanding": lambda: lambda: z.frac_diff_expanding(prices, 0.4),
    "frac_diff_ffd": lambda: lambda: z.frac_diff_ffd(prices, 0.1, 1e-9),
    "min_frac_diff": lambda: lambda: z.min_frac_diff(prices, n_steps=1000, weight_threshold=1e-9),
    "variance_ratio": lambda: lambda: z.variance_ratio(big, 100_000),
    "denoise_covariance": lambda: (lambda c: lambda: z.denoise_covariance(c, 1500))(
        np.cov(rng.normal(size=(1500, 1000)).T)),
    "elastic_net_fit": lambda: (lambda x: lambda: z.elastic_net_fit(x, x @ np.arange(50.0), 1e-4, 0.5, 10**9, 0.0))(
        rng.normal(size=(20_000, 50))),
    "markov_fit": trained_markov,
    "bocpd_run_batch": fed_bocpd,
    "cross_correlation_lags": lambda: lambda: z.cross_correlation_lags(big, big[::-1], 500),
    "granger_causality": lambda: lambda: z.granger_causality(big[:200_000], big[200_000:400_000], 10),
    "lead_lag_network": lambda: (lambda s: lambda: z.lead_lag_network(s, [f"s{i}" for i in range(30)], 50))(
        rng.normal(size=(30, 10_000))),
    # Unsorted timestamps: every pair of intervals is compared.
    "hayashi_yoshida": lambda: (lambda t: lambda: z.hayashi_yoshida(t, big[:50_000], t[::-1], big[50_000:100_000]))(
        uniforms(50_000)),
    "transfer_entropy": lambda: (lambda x: lambda: z.transfer_entropy(x, x[::-1], 1, 300))(np.tile(big, 8)),
    "ledoit_wolf_shrinkage": lambda: (lambda x: lambda: z.ledoit_wolf_shrinkage(x))(rng.normal(size=(8000, 500))),
    "fit_copula": lambda: (lambda u, v: lambda: z.fit_copula(u, v, z.CopulaFamily.StudentT))(
        uniforms(200_000), uniforms(200_000)),
    "best_copula": lambda: (lambda u, v: lambda: z.best_copula(u, v))(uniforms(100_000), uniforms(100_000)),
    "fit_vine": lambda: (lambda d: lambda: z.fit_vine(d, z.VineType.CVine))(rng.uniform(0.01, 0.99, (8, 5000))),
    "find_decorrelated": lambda: (lambda x: lambda: z.find_decorrelated([f"s{i}" for i in range(500)], x))(
        rng.normal(size=(500, 10_000))),
    "live_correlation_matrix": lambda: (lambda x: lambda: z.live_correlation_matrix(
        [f"s{i}" for i in range(500)], x))(rng.normal(size=(500, 10_000))),
    "detect_communities": lambda: (lambda a: lambda: z.detect_communities(a, [f"m{i}" for i in range(2000)]))(
        np.abs(rng.normal(size=(2000, 2000)))),
    "build_correlation_graph": lambda: (lambda c: lambda: z.build_correlation_graph(
        c, [f"m{i}" for i in range(1500)], 0.0))(np.corrcoef(rng.normal(size=(1500, 100)))),
    "robust_efficient_frontier": lambda: (lambda c: lambda: z.robust_efficient_frontier(
        np.full(300, 0.01), c, np.full(300, 0.001), 50))(np.cov(rng.normal(size=(300, 1000)))),
    "estimate_cross_impact": lambda: (lambda a, b: lambda: z.estimate_cross_impact(
        a, b, [f"s{i}" for i in range(300)]))(rng.normal(size=(300, 5000)), rng.normal(size=(300, 5000))),
    "fit_acd": lambda: (lambda d: lambda: z.fit_acd(d))(rng.exponential(1.0, 5_000_000)),
    # No barrier is ever touched and the vertical one is the end of the series.
    "triple_barrier_labels": lambda: lambda: z.triple_barrier_labels(
        prices, prices, np.arange(0, 1_000_000, 2), [50.0, 50.0], 0.0, 0, 100),
    "ac_efficient_frontier": lambda: lambda: z.ac_efficient_frontier(1e6, 100_000, 0.2, 1e-6, 1e-5, 1000),
    "multi_ticker_hedge": lambda: (lambda h: lambda: z.multi_ticker_hedge(big[:500_000], h, [f"t{i}" for i in range(40)]))(
        rng.normal(size=(40, 500_000))),
    "volatility_signature": lambda: lambda: z.volatility_signature(prices, None, 500),
}
# Cases whose whole call is short on plausible input get their signal sooner
# (seconds after the start: counting from 0.1 s until then).
SIGNAL_AT = {"transfer_entropy": 0.25}

made = CASES[sys.argv[1]]()
call, snapshot = made if isinstance(made, tuple) else (made, None)
before = snapshot() if snapshot else None
signal_at = SIGNAL_AT.get(sys.argv[1], 0.4)
main = threading.main_thread().ident
state = {"count": 0, "stop": False}
report = {}


def counter():
    while not state["stop"]:
        state["count"] += 1


def interrupt():
    time.sleep(0.1)
    report["counted_before"] = state["count"]
    time.sleep(signal_at - 0.1)
    report["counted_during"] = state["count"] - report["counted_before"]
    report["sent"] = time.perf_counter()
    signal.pthread_kill(main, signal.SIGINT)


threading.Thread(target=counter, daemon=True).start()
sender = threading.Thread(target=interrupt)
try:
    sender.start()
    call()
    report["outcome"] = "finished"
except KeyboardInterrupt:
    report["outcome"] = "KeyboardInterrupt"
report["latency"] = time.perf_counter() - report.get("sent", float("nan"))
state["stop"] = True
sender.join()
report["after"] = z.bootstrap_mean([1.0, 2.0, 3.0], 100).point_estimate  # the module still works
report["unchanged"] = snapshot() == before if snapshot else True  # nothing half-changed
print(json.dumps(report))
"""

CASES = ["bootstrap_sharpe", "bootstrap_mean", "block_bootstrap", "stationary_bootstrap", "bootstrap_hypothesis_test",
         "jackknife_bias", "monte_carlo", "generate_gbm_paths", "longstaff_schwartz",
         "copula_sample", "vine_sample", "vine_tail_risk", "tournament_select", "roulette_select", "init_population",
         "population_diversity", "nsga2_select", "rolling_vol", "rolling_correlation", "frac_diff_expanding",
         "frac_diff_ffd", "min_frac_diff", "variance_ratio", "denoise_covariance", "elastic_net_fit",
         "markov_fit", "bocpd_run_batch", "cross_correlation_lags", "granger_causality", "lead_lag_network",
         "hayashi_yoshida", "transfer_entropy", "ledoit_wolf_shrinkage", "fit_copula", "best_copula", "fit_vine",
         "find_decorrelated", "live_correlation_matrix", "detect_communities", "build_correlation_graph",
         "robust_efficient_frontier", "estimate_cross_impact", "fit_acd", "triple_barrier_labels",
         "ac_efficient_frontier", "multi_ticker_hedge", "volatility_signature"]


@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_stops_a_long_call_while_other_threads_run(case):
    # Hang guard: a call that kept the lock would stop the sender thread too.
    out = subprocess.run([sys.executable, "-c", CHILD, case], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    report = json.loads(out.stdout.strip().splitlines()[-1])
    assert report["outcome"] == "KeyboardInterrupt", report
    assert report["latency"] < latency_bound(), report
    # The other thread ran while the call computed (it barely moves when the lock is held).
    assert report["counted_during"] > 10_000, report
    assert report["after"] == 2.0
    assert report["unchanged"], report


SHARED_CHILD = r"""
import json, sys, threading, time
import numpy as np
import _zorvane as z

rng = np.random.default_rng(3)
x = rng.normal(0, 0.01, 200_000)
report = {}

if sys.argv[1] == "markov":
    def model():
        m = z.MarkovRegimeModel(3)
        m.fit(x[:2000], 20, 1e-9)
        return m

    m = model()
    before = (m.transition_matrix(), m.emission_params())
    worker = threading.Thread(target=lambda: report.update(ll=m.fit(x, 30, 0.0)))
    worker.start()
    seen, reads = [set(), set(), set()], 0
    while worker.is_alive():
        # Three calls, each seeing the model whole; the fit may end between two of them.
        for part, value in zip(seen, (m.transition_matrix(), m.emission_params(), m.predict())):
            part.add(json.dumps(value))
        reads += 1
    worker.join()
    after = (m.transition_matrix(), m.emission_params(), m.predict())
    serial = model()
    report["ll_serial"] = serial.fit(x, 30, 0.0)
    report["reads"] = reads
    # While the fit ran each call showed the old parameters, then the new ones, and nothing in between.
    old = before + (model().predict(),)
    report["seen_before_or_after"] = all(part - {json.dumps(a)} == {json.dumps(b)}
                                         for part, a, b in zip(seen, after, old))
    report["same_result"] = after == (serial.transition_matrix(), serial.emission_params(), serial.predict())
else:
    d = z.BocpdDetector(100.0)
    d.run_batch(x[:200])
    started = threading.Event()

    def batch():
        started.set()
        report["batch"] = [r.change_prob for r in d.run_batch(x[200:40_000])]

    worker = threading.Thread(target=batch)
    worker.start()
    started.wait()
    time.sleep(0.2)  # well into the batch, which runs for seconds
    report["update"] = d.update(0.05).change_prob
    report["batch_still_running"] = worker.is_alive()
    worker.join()
    serial = z.BocpdDetector(100.0)
    serial.run_batch(x[:200])
    # The update took effect first, the batch after it: as if run one after the other.
    report["same_update"] = serial.update(0.05).change_prob == report["update"]
    report["same_batch"] = [r.change_prob for r in serial.run_batch(x[200:40_000])] == report["batch"]
    report["same_state"] = (d.run_length_distribution(), d.n_observations()) == (
        serial.run_length_distribution(), serial.n_observations())
print(json.dumps(report))
"""


@pytest.mark.parametrize("kind", ["markov", "bocpd"])
def test_calls_on_an_object_meet_its_long_call_without_waiting_or_mixing(kind):
    # A fit or batch runs without the interpreter lock on one thread while the
    # main thread reads and changes the same object: no call waits for it (a
    # hang fails through the time-out), none sees a half-done state, and the
    # outcome is that of the calls run one after the other.
    out = subprocess.run([sys.executable, "-c", SHARED_CHILD, kind], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    report = json.loads(out.stdout.strip().splitlines()[-1])
    if kind == "markov":
        assert report["reads"] > 10 and report["seen_before_or_after"] and report["same_result"], report
        assert report["ll"] == report["ll_serial"]
    else:
        assert report["batch_still_running"], report
        assert report["same_update"] and report["same_batch"] and report["same_state"], report
