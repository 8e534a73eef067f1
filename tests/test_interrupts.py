"""Long calls release the interpreter lock and stop at Ctrl-C.

Each case runs in a child process (bounded in time, so that a call that keeps
the lock or ignores the signal fails the test instead of hanging it): a second
Python thread counts while the call runs, a third sends a real SIGINT to the
main thread, and the call must raise KeyboardInterrupt soon after.
"""
import json
import subprocess
import sys

import pytest

from conftest import UNDER_ASAN

# The sanitizer build is unoptimised, and its allocator poisons the shadow of
# every freed buffer: the call's unwinding after the signal takes longer there.
LATENCY = 5.0 if UNDER_ASAN else 0.2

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
}

call = CASES[sys.argv[1]]()
main = threading.main_thread().ident
state = {"count": 0, "stop": False}
report = {}


def counter():
    while not state["stop"]:
        state["count"] += 1


def interrupt():
    time.sleep(0.1)
    report["counted_before"] = state["count"]
    time.sleep(0.3)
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
print(json.dumps(report))
"""

CASES = ["bootstrap_sharpe", "bootstrap_mean", "block_bootstrap", "stationary_bootstrap", "bootstrap_hypothesis_test",
         "jackknife_bias", "monte_carlo", "generate_gbm_paths", "longstaff_schwartz",
         "copula_sample", "vine_sample", "vine_tail_risk", "tournament_select", "roulette_select", "init_population",
         "population_diversity", "nsga2_select", "rolling_vol", "rolling_correlation", "frac_diff_expanding",
         "frac_diff_ffd", "min_frac_diff", "variance_ratio", "denoise_covariance", "elastic_net_fit"]


@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_stops_a_long_call_while_other_threads_run(case):
    # Hang guard: a call that kept the lock would stop the sender thread too.
    out = subprocess.run([sys.executable, "-c", CHILD, case], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    report = json.loads(out.stdout.strip().splitlines()[-1])
    assert report["outcome"] == "KeyboardInterrupt", report
    assert report["latency"] < LATENCY, report
    # The other thread ran while the call computed (it barely moves when the lock is held).
    assert report["counted_during"] > 10_000, report
    assert report["after"] == 2.0
