"""Simulation and evolution: Monte Carlo of binary positions, adversarial agents
and metrics, and the evolutionary toolkit (selection, variation, statistics,
NSGA-II, islands), against independent Python models of the seeded streams."""

import itertools
import math

import numpy as np
import pytest

import _zorvane as z
from conftest import run_python

NAN, INF = float("nan"), float("inf")
M64 = (1 << 64) - 1
LCG_A, LCG_C = 6364136223846793005, 1442695040888963407


def err(exc, fn, *args, **kw):
    with pytest.raises(exc) as e:
        fn(*args, **kw)
    return str(e.value)


class Lcg:
    """The evolution module's stream: state seed + 1, stepped before each read."""

    def __init__(self, seed, inc=LCG_C, offset=1):
        self.s = (seed + offset) & M64
        self.inc = inc

    def draw(self):
        self.s = (self.s * LCG_A + self.inc) & M64
        return self.s

    def u(self):
        return (self.draw() >> 11) * 2.0 ** -53

    def index(self, n):
        return self.draw() % n

    def normal(self):
        a, b = self.u(), self.u()
        return math.cos(6.283185307179586 * b) * math.sqrt(-2.0 * math.log(max(a, 1e-15)))


class Xoshiro:
    def __init__(self, seed):
        z_, self.s = seed, []
        for _ in range(4):
            z_ = (z_ + 0x9E3779B97F4A7C15) & M64
            v = ((z_ ^ (z_ >> 30)) * 0xBF58476D1CE4E5B9) & M64
            v = ((v ^ (v >> 27)) * 0x94D049BB133111EB) & M64
            self.s.append(v ^ (v >> 31))

    def u(self):
        s0, s1, s2, s3 = self.s
        rot = lambda x, k: ((x << k) | (x >> (64 - k))) & M64  # noqa: E731
        r = (rot((s0 + s3) & M64, 23) + s0) & M64
        t = (s1 << 17) & M64
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        self.s = [s0, s1, s2, rot(s3, 45)]
        return (r >> 11) * 2.0 ** -53


def phi(x):
    a = abs(x) / 1.4142135623730951
    t = 1 / (1 + 0.3275911 * a)
    y = 1 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) \
        * math.exp(-a * a)
    return (1 + (-y if x < 0 else y)) * 0.5


def py_monte_carlo(positions, q, seed, chol=None):
    g = Xoshiro(seed)
    n = len(positions)
    out = []
    for _ in range(q):
        zs = [0.0] * n
        for i in range(0, n, 2):
            while True:
                u1, u2 = g.u(), g.u()
                if u1 > 1e-15:
                    break
            r, th = math.sqrt(-2 * math.log(u1)), u2 * 6.283185307179586
            zs[i] = r * math.cos(th)
            if i + 1 < n:
                zs[i + 1] = r * math.sin(th)
        if chol is not None:
            zs = [sum(chol[j][k] * zs[k] for k in range(j + 1)) for j in range(n)]
        pnl = 0.0
        for (side, size, entry, cur), zz in zip(positions, zs):
            o = 1.0 if phi(zz) < cur else 0.0
            v = o if side == "yes" else 1.0 - o
            pnl += (v - entry) * size
        out.append(pnl)
    return sorted(out)


# --- Monte Carlo -----------------------------------------------------------------------

BOOK = [("yes", 10.0, 0.4, 0.55), ("no", 5.0, 0.3, 0.6), ("yes", 2.0, 0.7, 0.9)]


def book():
    return [z.SimPosition(f"m{i}", s, size, e, c) for i, (s, size, e, c) in enumerate(BOOK)]


def test_sim_position():
    p = z.SimPosition("m1", "YES", 10, 0.4, 0.55)
    assert repr(p) == "SimPosition('m1', 'yes', size=10.0, entry=0.4000, current=0.5500)"
    assert z.SimPosition("m", "ÉÀ", 1, 0.5, 1.5).side == "éà"
    assert [z.SimPosition("m", "no", 1, 0.5, c).current_price for c in (0.0, 1.0, 0.5, 1.5)] == [0.001, 0.999, 0.5,
                                                                                                     0.999]
    for args, msg in [((INF, NAN, NAN), "size must be finite"), ((1, INF, 0.5), "entry_price must be finite"),
                      ((1, 0.5, NAN), "current_price must be finite")]:
        assert err(ValueError, z.SimPosition, "m", "yes", *args) == msg
    assert "market_id" in err(TypeError, z.SimPosition, 1, "yes", 1, 1, 1)
    with pytest.raises(AttributeError):
        p.size = 2.0


def test_monte_carlo_stream_and_summary():
    g = Xoshiro(12345)
    assert [g.u() for _ in range(4)] == [0.5530478066930038, 0.20495565689034478, 0.08512324022636453,
                                         0.17552997631905642]
    r = z.monte_carlo(book(), 2000, seed=7)
    expect = py_monte_carlo(BOOK, 2000, 7)
    assert r.scenario_pnl == expect
    s = np.array(expect)
    assert r.mean_pnl == pytest.approx(s.mean(), rel=1e-12)
    assert r.std_dev == pytest.approx(s.std(), rel=1e-9)
    assert (r.median_pnl, r.var_95, r.var_99, r.max_loss, r.max_gain) == (s[1000], s[100], s[20], s[0], s[-1])
    assert r.cvar_95 == pytest.approx(s[:101].mean(), rel=1e-12)
    assert r.win_probability == (s > 0).mean()
    assert r.percentiles == [(p, s[min(2000 * int(p) // 100, 1999)]) for p in (5.0, 10.0, 25.0, 50.0, 75.0, 90.0, 95.0)]
    assert repr(r).startswith(f"SimulationResult(mean={r.mean_pnl:.2f}, var95={r.var_95:.2f}, win%=")
    # seed None is 12345; same arguments, same result.
    assert z.monte_carlo(book(), 500).scenario_pnl == z.monte_carlo(book(), 500, seed=12345).scenario_pnl
    one = z.monte_carlo([z.SimPosition("m", "yes", 1, 0.2, 0.7)], 1)
    assert one.scenario_pnl == [0.8] and one.std_dev == 0.0  # first normal about 0.304: resolves YES
    assert len(z.monte_carlo(book(), 0).scenario_pnl) == 1


def test_monte_carlo_correlated_against_numpy_factor():
    corr = [[1.0, 0.6, 0.2], [0.6, 1.0, 0.3], [0.2, 0.3, 1.0]]
    chol = np.linalg.cholesky(np.array(corr))
    r = z.monte_carlo(book(), 500, corr, 3)
    assert r.scenario_pnl == pytest.approx(py_monte_carlo(BOOK, 500, 3, chol.tolist()), abs=1e-12)
    # Only the lower triangle is read.
    upper = [[1.0, 9.0, 9.0], [0.6, 1.0, 9.0], [0.2, 0.3, 1.0]]
    assert z.monte_carlo(book(), 500, upper, 3).scenario_pnl == r.scenario_pnl
    ident = [[1.0 if i == j else 0.0 for j in range(3)] for i in range(3)]
    assert z.monte_carlo(book(), 500, ident, 3).scenario_pnl == z.monte_carlo(book(), 500, None, 3).scenario_pnl


def test_monte_carlo_shapes_and_empty():
    empty = z.monte_carlo([], 100, [[1, 2, 3]])
    assert repr(empty) == "SimulationResult(mean=0.00, var95=0.00, win%=0.0%, scenarios=0)"
    assert empty.scenario_pnl == [] and empty.percentiles == []
    two = book()[:2]
    assert err(ValueError, z.monte_carlo, two, 10, [[1, 0, 0]] * 3) == "correlation matrix must be 2x2, got 3x3"
    assert err(ValueError, z.monte_carlo, two, 10, [[1, 0.5], [0.5]]) == "correlation matrix must be 2x2, got 2x2"
    assert "positions" in err(TypeError, z.monte_carlo, "abc")
    assert "positions" in err(TypeError, z.monte_carlo, [1])
    with pytest.raises(OverflowError):
        z.monte_carlo(two, -1)


MC_WARN = """
import _zorvane as z
b = [z.SimPosition('a', 'yes', 1, 0.5, 0.5), z.SimPosition('b', 'yes', 1, 0.5, 0.5)]
base = z.monte_carlo(b, 300, None, 1).scenario_pnl
for m in ([[1, 2], [2, 1]], [[1, 0], [float('nan'), 1]], [[float('nan'), 0], [0, 1]], [[1, 0], [0, float('inf')]]):
    r = z.monte_carlo(b, 300, m, 1).scenario_pnl
    print('SAME' if r == base else 'DIFF', flush=True)
"""


def test_monte_carlo_unfactorisable_matrix_falls_back_with_warning():
    out = run_python(MC_WARN, env={"ZORVANE_LOG": "warn", "NO_COLOR": "1"})
    assert out.returncode == 0, out.stderr
    text = out.stdout + out.stderr
    # NaN and infinite pivots fall back like a non-positive one.
    assert text.count("SAME") == 4
    msg = ("cholesky: correlation matrix not positive definite \u2014 simulation treating positions as "
           "UNCORRELATED (risk may be underestimated)")
    assert text.count(msg) == 4 and "_zorvane::simulation" in text


# --- adversarial -----------------------------------------------------------------------

def test_adversary_enum_and_config():
    T = z.AdversaryType
    assert T.Whale == 0 and int(T.LiquidityDrainer) == 3 and str(T.Spoofing) == "AdversaryType.Spoofing"
    with pytest.raises(TypeError):
        T.Whale < T.Spoofing
    c = z.AdversaryConfig(T.Whale, "m")
    assert (c.intensity, c.size_multiplier, c.market_id) == (1.0, 5.0, "m") and c.adversary_type == T.Whale
    assert repr(c) == "AdversaryConfig(type=Whale, market='m', intensity=1.00)"
    with pytest.raises(TypeError):
        z.AdversaryConfig(0, "m")
    assert err(TypeError, z.AdversaryAction) == "No constructor defined for AdversaryAction"


def test_whale_action():
    a = z.whale_action("m", 0.5, 10)
    assert a.size == 64.30151702359296 and a.price == 0.48 and a.side == "sell"
    assert a.description == "Whale sell 64 @ 0.4800" and repr(a) == "AdversaryAction(Whale, sell, size=64.30, price=0.4800)"
    g = Lcg(42, inc=1, offset=0)
    assert g.draw() == 0x7D720F6E9086DD63
    for seed in range(30):
        g = Lcg(seed, inc=1, offset=0)
        u1, u2 = g.u(), g.u()
        w = z.whale_action("m", 0.5, 10, 1.0, seed)
        assert w.size == (u1 * 7 + 3) * 10.0 and w.side == ("buy" if u2 > 0.5 else "sell")
    assert z.whale_action("m", 0.5, 10, 0.0).size == 0.0


def test_other_adversaries():
    f = z.front_runner_action("m", "buy", 0.5, 100, 50)
    assert (f.price, f.size, f.description) == (0.495, 50.0, "Front-run buy 50 @ 0.4950")
    assert z.front_runner_action("m", "BUY", 0.5, 100, 50).description == "Front-run BUY 50 @ 0.5050"
    assert z.front_runner_action("m", "buy", NAN, 1, 1).price == 0.01
    s = z.spoofing_action("m", 0.03, 7.0, 4)
    assert [a.price for a in s] == pytest.approx([0.02, 0.01, 0.01, 0.01])
    assert [a.description for a in s] == [f"Spoof bid level {i}" for i in range(1, 5)]
    assert all(a.is_cancel and a.side == "buy" for a in s) and z.spoofing_action("m", 0.5, 1, 0) == []
    with pytest.raises(OverflowError):
        z.spoofing_action("m", 0.5, 1, 2**32)
    d = z.liquidity_drainer_action("m", 0.4, 0.6, 10)
    assert [(a.side, a.price, a.size) for a in d] == [("sell", 0.4, 10.0), ("buy", 0.6, 10.0)]
    assert d[0].description == "Drain bids: sell 10 @ 0.4000"
    assert z.liquidity_drainer_action("m", 0.4, 0.6, 0) == [] and len(z.liquidity_drainer_action("m", 0, 0.6, 1)) == 1


@pytest.mark.parametrize("args,score", [((1.0, 0.5, 100, 50), 0.5), ((1.0, 2.0, 100, 150), 0.0),
                                        ((1.0, -1.0, 100, -100), 1.0), ((0.0, -5.0, 100, 50), 0.25),
                                        ((1.0, NAN, 100, 0), 0.0)])
def test_vulnerability_score(args, score):
    assert z.vulnerability_score(*args) == pytest.approx(score)


def test_simulation_metrics():
    r = z.compute_simulation_metrics([], [])
    assert (r.pnl_impact, r.vulnerability_score, r.baseline.num_trades) == (0.0, 0.0, 0)
    assert z.compute_simulation_metrics([], [-1]).vulnerability_score == 1.0
    m = z.compute_simulation_metrics([1, -2, 1], [-1, -1])
    assert (m.baseline.total_pnl, m.baseline.max_drawdown, m.baseline.num_trades) == (0.0, 2.0, 3)
    assert m.baseline.win_rate == pytest.approx(2 / 3) and m.adversarial.max_drawdown == 2.0
    r = z.compute_simulation_metrics([1, 1], [1, 0])
    assert (r.pnl_impact, r.vulnerability_score) == (-1.0, 0.5)
    x = [0.5, -0.2, 0.3, 0.1]
    assert z.compute_simulation_metrics(x, []).baseline.sharpe_ratio == pytest.approx(np.mean(x) / np.std(x, ddof=1))
    assert z.compute_simulation_metrics([3.0], []).baseline.sharpe_ratio == 0.0
    assert r.baseline is not r.baseline and repr(r) == "AdversarialResult(pnl_impact=-1.0000, vuln_score=0.5000)"
    assert repr(z.SimulationMetrics()) == "SimulationMetrics(pnl=0.0000, dd=0.0000, sharpe=0.0000)"


# --- evolution: records and enumerations -------------------------------------------------

def test_evolution_records():
    assert repr(z.Individual([])) == "Individual(dim=0, fitness=-inf)"
    ind = z.Individual([1.0, 2.0], 0.5)
    assert repr(ind) == "Individual(dim=2, fitness=0.500000)" and ind.genome is not ind.genome
    assert repr(z.ParamBound("x", 3.0, 1.0)) == "ParamBound('x', [3.00, 1.00], discrete=false)"
    with pytest.raises(TypeError):
        z.ParamBound("x", 0, 1, 1)
    assert repr(z.EvolutionConfig()) == "EvolutionConfig(pop=50, gen=100, mut_rate=0.10, cx_rate=0.70)"
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            z.EvolutionConfig(pop_size=bad)
    assert repr(z.IslandConfig()) == "IslandConfig(islands=4, interval=5, topology=Ring)"
    n = z.NsgaIndividual(3, [0.5, 1.0])
    assert repr(n) == "NsgaIndividual(idx=3, rank=0, crowd=0.0000)"
    with pytest.raises(AttributeError):
        n.rank = 1
    for cls in (z.EvolutionResult, z.GenerationStats, z.ConvergenceState, z.AdaptiveMutationState, z.NsgaResult,
                z.SelectionMethod, z.MigrationTopology, z.ObjectiveDirection):
        assert err(TypeError, cls) == f"No constructor defined for {cls.__name__}"
    S = z.SelectionMethod
    assert S.Ucb1 == 4 and int(S.EpsilonGreedy) == 5 and str(S.Uniform) == "Uniform"
    assert repr(S.RouletteWheel) == "SelectionMethod.RouletteWheel" and z.ObjectiveDirection.Minimize == 1
    with pytest.raises(TypeError):
        S.Tournament < S.Rank


# --- selection ---------------------------------------------------------------------------

def test_seeded_selection_against_stream():
    f = [0.3, -1.0, 2.0, 2.0, 0.5, NAN, 1.0]
    n = len(f)
    for seed in (0, 42, M64):
        g = Lcg(seed)
        assert z.uniform_select(f, 20, seed) == [g.index(n) for _ in range(20)]
        g, exp = Lcg(seed), []
        for _ in range(20):
            w = g.index(n)
            for _ in range(2):
                c = g.index(n)
                if f[c] > f[w]:
                    w = c
            exp.append(w)
        assert z.tournament_select(f, 3, 20, seed) == exp
        # Best index: the last among maxima is 3, but the NaN at 5 replaces it and
        # is itself replaced by index 6.
        g = Lcg(seed)
        exp = [g.index(n) if g.u() < 0.3 else 6 for _ in range(20)]
        assert z.epsilon_greedy_select(f, 0.3, 20, seed) == exp
    assert z.tournament_select(f, 0, 9, 5) == z.uniform_select(f, 9, 5)
    g = Lcg(3)
    exp = []
    for _ in range(6):
        exp.append(g.index(2))
        g.index(2)  # an equal contender never replaces the first
    assert z.tournament_select([1.0, 1.0], 2, 6, 3) == exp


def test_roulette_and_rank_walks():
    f = [-5.0, 1.0, 3.0, 0.5]
    w = [(x - -5.0) + 1e-6 for x in f]
    total = -0.0
    for x in w:
        total += x
    g, exp = Lcg(9), []
    for _ in range(50):
        r = g.u() * total
        pick = 3
        for i, x in enumerate(w):
            r -= x
            if r <= 0:
                pick = i
                break
        exp.append(pick)
    assert z.roulette_select(f, 50, 9) == exp
    f = [3.0, 1.0, 2.0]
    order = sorted(range(3), key=lambda i: f[i])
    g, exp = Lcg(11), []
    for _ in range(50):
        r = g.u() * 6.0
        pick = order[-1]
        for k in range(3):
            r -= k + 1
            if r <= 0:
                pick = order[k]
                break
        exp.append(pick)
    assert z.rank_select(f, 50, 11) == exp
    # NaN ranks lowest: it never takes the best weight.
    picks = z.rank_select([NAN, 1.0], 4000, 1)
    assert 0.25 < picks.count(0) / 4000 < 0.42


def test_selection_edges():
    for fn in (z.uniform_select, z.roulette_select, z.rank_select):
        assert fn([], 5) == [] and fn([1.0, 2.0], 0) == []
    assert z.tournament_select([], 3, 5) == [] and z.epsilon_greedy_select([], 0.1, 5) == []
    assert z.ucb1_select([1.0, 1.0, 1.0], [0, 0, 0], 0, 3) == [2, 1, 0]
    assert z.ucb1_select([1.0, 1.0, 1.0], [0, 0, 0], 0, 5) == [2, 1, 0, 2, 2]
    assert z.ucb1_select([0.0, 1.0], [10, 10], 100) == [1]
    assert z.ucb1_select([0.0, 1.0], [1, 1000], 1000) == [0]
    # The largest total wraps to 0 when one is added: ln(0) makes every score
    # non-finite, so all become 0.0 and the last index wins first.
    assert z.ucb1_select([0.0, 1.0, 0.5], [1, 1, 1], M64, 3) == [2, 1, 0]
    assert z.epsilon_greedy_select([1.0, 3.0, 3.0], 0.0, 2) == [2, 2]


# --- variation, diversity, statistics ------------------------------------------------------

def test_variation_worked_examples():
    pop = z.init_population([0.0, 0.0], [1.0, 10.0], [False, True], 2, 42)
    assert pop[0][0] == pytest.approx(0.91323, abs=1e-5) and pop[1][0] == pytest.approx(0.45587, abs=1e-5)
    assert pop[0][1] == pop[1][1] == 6.0
    assert z.init_population([], [], [], 3) == [[], [], []] and z.init_population([0.0], [1.0], [], 0) == []
    assert z.uniform_crossover([0.0] * 6, [1.0] * 6, 0.5, 42) == [0.0, 0.0, 1.0, 0.0, 1.0, 0.0]
    assert z.uniform_crossover([0.0] * 3, [1.0] * 5, 1.0) == [1.0] * 3
    m = z.gaussian_mutate([0.5] * 3, [0.0] * 3, [1.0] * 3, [False] * 3, 0.1, 1.0, 42)
    assert m == pytest.approx([0.4080, 0.7135, 0.5265], abs=1e-4)
    g = Lcg(42)
    exp = []
    for _ in range(3):
        g.u()
        exp.append(min(1.0, max(0.0, (1.0 - 0.0) * (g.normal() * 0.1) + 0.5)))
    assert m == exp
    assert z.gaussian_mutate([0.5, 9.0], [0.0], [1.0], [], 0.1, 0.0) == [0.5, 9.0]
    assert z.gaussian_mutate([2.6, -3.0, 0.5], [0.0, 0.0], [5.0, 1.0], [True], 0.0, 1.0) == [3.0, 0.0, 0.5]


def test_gaussian_mutate_bad_bounds_are_defined():
    # Crossed bounds clamp into the range between them; NaN bounds clamp nothing on their side.
    out = z.gaussian_mutate([0.5] * 50, [1.0] * 50, [0.0] * 50, [], 5.0, 1.0, 3)
    assert all(0.0 <= v <= 1.0 for v in out)
    out = z.gaussian_mutate([0.5] * 20, [NAN] * 20, [1.0] * 20, [], 0.1, 1.0, 3)
    assert all(math.isnan(v) for v in out)  # a NaN width makes the step NaN, and NaN stays NaN
    out = z.gaussian_mutate([0.5] * 20, [0.0] * 20, [NAN] * 20, [True] * 20, 0.1, 1.0, 3)
    assert len(out) == 20


def test_diversity_and_stats():
    assert z.population_diversity([[0.0, 0.0], [3.0, 4.0]]) == 2.5
    assert z.population_diversity([[1.0]]) == 0.0 and z.population_diversity([[], [1.0]]) == 0.0
    pop = np.random.default_rng(1).normal(size=(6, 4))
    exp = np.mean([np.linalg.norm(a - b) / 4 for a, b in itertools.combinations(pop, 2)])
    assert z.population_diversity(pop.tolist()) == pytest.approx(exp, rel=1e-12)
    s = z.compute_generation_stats(7, [1.0, 2.0, 3.0, 4.0])
    assert (s.best_fitness, s.worst_fitness, s.median_fitness, s.mean_fitness, s.population_size, s.generation) == \
        (4.0, 1.0, 3.0, 2.5, 4, 7)
    assert s.std_fitness == pytest.approx(math.sqrt(1.25)) and s.diversity == pytest.approx(0.4472, abs=1e-4)
    assert repr(s) == "GenerationStats(gen=7, best=4.0000, median=3.0000, diversity=0.4472)"
    e = z.compute_generation_stats(2, [])
    assert (e.best_fitness, e.population_size, e.generation) == (0.0, 0, 2)
    assert z.compute_generation_stats(0, [-1.0, 1.0]).diversity == 0.0
    nan = z.compute_generation_stats(0, [NAN, 2.0, 1.0, 5.0])
    assert (nan.best_fitness, nan.worst_fitness, nan.mean_fitness) == (5.0, 0.0, 0.0)


def test_convergence_and_sigma():
    c = z.check_convergence(1.0, 0.5, 1.0, 19)
    assert c.converged and c.reason == "No improvement for 20 generations (patience=20)"
    assert c.generations_without_improvement == 20
    c = z.check_convergence(2.0, 0.005, 1.0, 19)
    assert c.reason == "Diversity collapsed to 0.005000 (threshold=0.010000)"
    assert (c.generations_without_improvement, c.best_fitness) == (0, 2.0)
    c = z.check_convergence(1.00005, 0.5, 1.0, 3)
    assert (c.converged, c.generations_without_improvement, c.best_fitness) == (False, 4, 1.0)
    assert repr(c) == "ConvergenceState(converged=False, stale_gens=4)"
    assert not z.check_convergence(2.0, -1.0, 1.0, 0).converged
    assert z.check_convergence(2.0, 0.5, 1.0, 0, patience=0).converged
    assert z.check_convergence(1.0, 0.5, 1.0, 2**32 - 1, patience=5).generations_without_improvement == 0
    for args, sigma in [((0.1, 3, 10), 0.15), ((0.1, 1, 10), 0.1 / 1.5), ((1.8, 5, 10), 2.0),
                        ((0.0012, 0, 10), 0.001), ((5.0, 2, 10), 5.0), ((0.1, 0, 0), 0.1)]:
        assert z.adapt_mutation_sigma(*args).sigma == pytest.approx(sigma)
    a = z.adapt_mutation_sigma(0.1, 3, 10)
    assert a.success_rate == 0.3 and repr(a) == "AdaptiveMutationState(sigma=0.1500, success_rate=0.30)"


# --- NSGA-II and islands -------------------------------------------------------------------

def ref_fronts(obj):
    def dom(a, b):
        m = min(len(a), len(b))
        return all(not (b[k] > a[k]) for k in range(m)) and any(a[k] > b[k] for k in range(m))
    left, fronts = set(range(len(obj))), []
    while left:
        f = sorted(p for p in left if not any(dom(obj[q], obj[p]) for q in left if q != p))
        fronts.append(f)
        left -= set(f)
    return fronts


def test_non_dominated_sort_against_reference():
    rng = np.random.default_rng(2)
    for n, m in [(30, 2), (40, 3), (25, 1)]:
        obj = np.round(rng.normal(size=(n, m)), 1).tolist()
        # Later fronts list members in the order the peeling meets them.
        assert [sorted(f) for f in z.non_dominated_sort(obj)] == ref_fronts(obj)
        assert z.pareto_front(obj) == ref_fronts(obj)[0]
    assert z.non_dominated_sort([]) == [] and z.pareto_front([]) == []
    assert z.non_dominated_sort([[1.0, 1.0], [2.0, 2.0]]) == [[1], [0]]
    assert z.non_dominated_sort([[1.0, 5.0], [2.0]]) == [[1], [0]]
    assert z.non_dominated_sort([[1.0]] * 3) == [[0, 1, 2]]
    cyc = [[1.0, NAN, 0.0], [0.0, 1.0, NAN], [NAN, 0.0, 1.0]]
    assert z.non_dominated_sort(cyc) == [[]] and z.pareto_front(cyc) == []
    assert z.nsga2_select(cyc, 3).selected_indices == []


def ref_crowding(obj, front):
    k = len(front)
    if k <= 2:
        return [INF] * k
    d = [0.0] * k
    for j in range(len(obj[front[0]])):
        vals = [obj[i][j] for i in front]
        order = sorted(range(k), key=lambda i: vals[i])
        d[order[0]] = d[order[-1]] = INF
        rng = vals[order[-1]] - vals[order[0]]
        if abs(rng) < 1e-12:
            continue
        for t in range(1, k - 1):
            d[order[t]] += (vals[order[t + 1]] - vals[order[t - 1]]) / rng
    return d


def test_crowding_and_nsga2_select():
    assert z.crowding_distance_assign([[1.0], [2.0], [4.0]], [0, 1, 2]) == [INF, 1.0, INF]
    assert z.crowding_distance_assign([[1.0]], [0]) == [INF] and z.crowding_distance_assign([], []) == []
    assert z.crowding_distance_assign([[1.0]] * 4, [0, 1, 2, 3]) == [INF, 0.0, 0.0, INF]
    assert z.crowding_distance_assign([[], [1.0], [2.0]], [0, 1, 2]) == [0.0, 0.0, 0.0]
    rng = np.random.default_rng(4)
    obj = rng.normal(size=(12, 3)).tolist()
    front = list(range(12))
    assert z.crowding_distance_assign(obj, front) == pytest.approx(ref_crowding(obj, front))
    assert len(z.crowding_distance_assign(obj, [0, 1, 99])) == 3  # a missing row reads as zeros
    obj = rng.normal(size=(40, 2)).tolist()
    res = z.nsga2_select(obj, 15)
    fronts = res.fronts
    assert [sorted(f) for f in fronts] == ref_fronts(obj) and res.pareto_front_indices == fronts[0]
    sel, i = [], 0
    while len(sel) + len(fronts[i]) <= 15:
        sel += fronts[i]
        i += 1
    d = ref_crowding(obj, fronts[i])
    order = sorted(range(len(fronts[i])), key=lambda t: -d[t])
    sel += [fronts[i][t] for t in order[:15 - len(sel)]]
    assert res.selected_indices == sel
    assert repr(res) == f"NsgaResult(selected=15, pareto_size={len(fronts[0])})"
    assert sorted(z.nsga2_select(obj, 100).selected_indices) == list(range(40))
    none = z.nsga2_select(obj, 0)
    assert none.selected_indices == [] and none.fronts == fronts
    assert repr(z.nsga2_select([], 3)) == "NsgaResult(selected=0, pareto_size=0)"


def test_island_migration():
    ring = z.IslandConfig(migration_count=1)
    full = z.IslandConfig(migration_count=1, topology=z.MigrationTopology.FullyConnected)
    assert z.island_migrate([[[0.0], [1.0]], [[2.0]]], [[1.0, 3.0], [5.0]], ring) == \
        [[[0.0], [1.0], [2.0]], [[2.0], [1.0]]]
    assert z.island_migrate([[[0.0]], [[1.0]], [[2.0]]], [[0.0]] * 3, full) == \
        [[[0.0], [1.0], [2.0]], [[1.0], [0.0], [2.0]], [[2.0], [0.0], [1.0]]]
    isl = [[[0.0], [1.0], [2.0]], [[5.0]]]
    assert z.island_migrate(isl, [[1.0, 1.0, 0.0], [0.0]], z.IslandConfig(migration_count=0)) == isl
    assert z.island_migrate(isl[:1], [], ring) == isl[:1]
    big = z.IslandConfig(migration_count=9)
    assert z.island_migrate(isl, [[1.0, 1.0, 0.0], [0.0]], big)[1] == [[5.0], [0.0], [1.0], [2.0]]
    assert z.island_migrate(isl, [[1.0]], big) == [[[0.0], [1.0], [2.0]], [[5.0], [0.0]]]
    # More fitness lists than islands, and fitness lists longer than an island, read nothing outside.
    assert z.island_migrate(isl, [[0.0], [1.0, 9.0, 9.0], [4.0]], big) == [[[0.0], [1.0], [2.0], [5.0]],
                                                                         [[5.0], [0.0]]]
    with pytest.raises(TypeError):
        z.island_migrate(isl, [[1.0]], 3)
    m = z.island_selection_methods(6)
    S = z.SelectionMethod
    assert m == [S.RouletteWheel, S.Rank, S.Ucb1, S.EpsilonGreedy, S.RouletteWheel, S.Rank]
    assert z.island_selection_methods(0) == []


def test_registration_order():
    names = list(z.__all__)
    for group in (["SimPosition", "SimulationResult", "monte_carlo"],
                  ["AdversaryType", "AdversaryConfig", "AdversaryAction", "SimulationMetrics", "AdversarialResult",
                   "whale_action", "front_runner_action", "spoofing_action", "liquidity_drainer_action",
                   "compute_simulation_metrics", "vulnerability_score"],
                  ["SelectionMethod", "MigrationTopology", "ObjectiveDirection", "EvolutionConfig", "Individual",
                   "ParamBound", "EvolutionResult", "GenerationStats", "ConvergenceState", "AdaptiveMutationState",
                   "IslandConfig", "NsgaIndividual", "NsgaResult", "tournament_select", "uniform_select",
                   "roulette_select", "rank_select", "ucb1_select", "epsilon_greedy_select", "gaussian_mutate",
                   "uniform_crossover", "init_population", "non_dominated_sort", "crowding_distance_assign",
                   "nsga2_select", "pareto_front", "island_migrate", "island_selection_methods", "check_convergence",
                   "adapt_mutation_sigma", "population_diversity", "compute_generation_stats"]):
        i = names.index(group[0])
        assert names[i:i + len(group)] == group
    assert z.monte_carlo.__doc__.splitlines()[0] == \
        "Run a Monte Carlo simulation over a portfolio of prediction market positions."


def counting_sort_fronts(obj):
    """The pairwise counting sort, member order included: S[p] ascending, fronts peeled in walk order."""
    def dom(a, b):
        m = min(len(a), len(b))
        return all(not (b[k] > a[k]) for k in range(m)) and any(a[k] > b[k] for k in range(m))
    n = len(obj)
    if n == 0:
        return []
    c, s, first = [0] * n, [[] for _ in range(n)], []
    for p in range(n):
        for q in range(n):
            if q != p:
                if dom(obj[p], obj[q]):
                    s[p].append(q)
                elif dom(obj[q], obj[p]):
                    c[p] += 1
        if c[p] == 0:
            first.append(p)
    fronts = [first]
    while True:
        nxt = []
        for p in fronts[-1]:
            for q in s[p]:
                c[q] -= 1
                if c[q] == 0:
                    nxt.append(q)
        if not nxt:
            return fronts
        fronts.append(nxt)


def nds_case(kind, rng):
    if kind == "ties":  # coarse grid: many equal values and duplicate rows
        return rng.integers(0, 4, size=(120, 3)).astype(float).tolist()
    if kind == "signed_zero":
        o = rng.integers(-1, 2, size=(60, 2)).astype(float)
        o[o == 0] = rng.choice([0.0, -0.0], size=int((o == 0).sum()))
        return o.tolist()
    if kind == "nan":
        o = np.round(rng.normal(size=(80, 3)), 1)
        o[rng.random(o.shape) < 0.1] = np.nan
        return o.tolist()
    if kind == "chain":  # one member per front
        return [[float(i), float(i)] for i in rng.permutation(50)]
    if kind == "one_front":
        t = rng.random(70)
        return np.column_stack([t, 1 - t]).tolist()
    if kind == "ragged":
        return [list(np.round(rng.normal(size=int(rng.integers(0, 4))), 1)) for _ in range(60)]
    return rng.normal(size=(300, 4)).tolist()


@pytest.mark.parametrize("kind", ["ties", "signed_zero", "nan", "chain", "one_front", "ragged", "wide"])
def test_non_dominated_sort_keeps_counting_sort_order(kind):
    # Fronts and the order of members inside each front match the counting sort exactly.
    obj = nds_case(kind, np.random.default_rng(len(kind)))
    assert z.non_dominated_sort(obj) == counting_sort_fronts(obj)
    assert z.pareto_front(obj) == counting_sort_fronts(obj)[0]


@pytest.mark.parametrize("m", [1, 2, 3, 4, 5, 7])
@pytest.mark.parametrize("rows", [1, 63, 64, 65, 200, 700])
def test_non_dominated_sort_counting_order_across_widths_and_block_sizes(m, rows):
    # Every objective count (the unrolled and the general comparison paths),
    # fronts wider than one block of 64 members, coarse values for ties: the
    # counting sort's fronts and member order.
    rng = np.random.default_rng(rows * 10 + m)
    obj = rng.normal(size=(rows, m))
    obj[:, 0] = -obj[:, 1:].sum(axis=1) if m > 1 else obj[:, 0]  # a wide first front
    obj[rng.random(rows) < 0.5] -= np.abs(rng.normal(size=m))
    obj = np.round(obj, 1)
    obj[obj == 0] = rng.choice([0.0, -0.0], size=int((obj == 0).sum()))  # signed zeros compare equal
    assert z.non_dominated_sort(obj.tolist()) == counting_sort_fronts(obj.tolist())
