"""Analytics against the peer a quant would reach for, in one interleaved run.

Every row times one _zorvane analytics function and its natural peer (numpy,
pandas, statsmodels, networkx, igraph, pyvinecopulib, pymoo) on the same numpy
input. Rounds are interleaved (ours, peer, next row, ...) so background load
hits both sides alike, and the process is pinned to one core with the peers'
thread pools held to one thread. Each row prints the per-round speed
peer time / our time (above 1: _zorvane is faster) as a median and its
spread (min..max over the rounds).

The input path is shown per row: "ndarray" when the function takes the numpy
array as it is, "tolist" when it does not and the conversion is timed as part
of our call (that is what a caller holding numpy data pays).
Peers that are not installed are skipped.

    python benches/bench_analytics_peers.py [--rounds 7] [--n 1000000] [--no-pin]
"""

import argparse
import os
import statistics
import sys
import warnings

for _v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ.setdefault(_v, "1")

import numpy as np  # noqa: E402

import _zorvane as z  # noqa: E402

import bench_common as common  # noqa: E402

LN2 = float(np.log(2.0))


def takes_arrays(fn, *arrays):
    """True when fn accepts the ndarrays directly (no copy to lists needed)."""
    try:
        fn(*arrays)
        return True
    except TypeError:
        return False


def ours_on(fn, *arrays, extra=()):
    """Our call on numpy input, by the quicker of the two paths this build offers:
    the ndarray as it is (when accepted) or through tolist(). Also returns the
    call on lists made beforehand, which leaves out the numpy-to-list step."""
    lists = [a.tolist() for a in arrays]
    via_list = ("tolist", lambda: fn(*[a.tolist() for a in arrays], *extra))
    ready = lambda: fn(*lists, *extra)  # noqa: E731
    if not takes_arrays(lambda *a: fn(*a, *extra), *arrays):
        return via_list + (ready,)
    direct = ("ndarray", lambda: fn(*arrays, *extra))
    quick = direct if common.best(direct[1], 3) <= common.best(via_list[1], 3) else via_list
    return quick + (ready,)


def series_rows(n, rng):
    rows = []
    p = 100.0 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    path, f, ready = ours_on(z.estimate_volatility, p, extra=(False,))
    rows.append((f"estimate_volatility n={n}", path, f, ready, "numpy", lambda: np.std(np.log(p[1:] / p[:-1]))))

    mid = p
    h = mid * np.exp(np.abs(rng.normal(0, 0.005, n)))
    lo = mid * np.exp(-np.abs(rng.normal(0, 0.005, n)))
    o = mid * np.exp(rng.normal(0, 0.002, n))
    c = mid * np.exp(rng.normal(0, 0.002, n))
    path, f, ready = ours_on(z.parkinson_vol, h, lo, extra=(False,))
    rows.append((f"parkinson_vol n={n}", path, f, ready, "numpy",
                 lambda: np.sqrt(np.sum(np.log(h / lo) ** 2) / (4 * LN2 * n))))

    def gk_peer():
        hl, co = np.log(h / lo), np.log(c / o)
        return np.sqrt(max(np.mean(0.5 * hl * hl - (2 * LN2 - 1) * co * co), 0.0))
    path, f, ready = ours_on(z.garman_klass_vol, o, h, lo, c, extra=(False,))
    rows.append((f"garman_klass_vol n={n}", path, f, ready, "numpy", gk_peer))

    import pandas as pd
    path, f, ready = ours_on(z.rolling_vol, p, extra=(20, False))
    rows.append((f"rolling_vol n={n} w=20", path, f, ready, "pandas",
                 lambda: pd.Series(np.log(p[1:] / p[:-1])).rolling(20).std(ddof=0).to_numpy()))

    a = rng.standard_normal(n).cumsum() + 1000
    b = a + rng.standard_normal(n).cumsum()
    if hasattr(z, "rolling_correlation"):
        path, f, ready = ours_on(z.rolling_correlation, a, b, extra=(50,))
        rows.append((f"rolling_correlation n={n} w=50", path, f, ready, "pandas",
                     lambda: pd.Series(a).rolling(50).corr(pd.Series(b)).to_numpy()))

    x = np.log(p)
    w = np.array(z.frac_diff_weights(0.4, 1e-4))
    path, f, ready = ours_on(z.frac_diff_ffd, x, extra=(0.4, 1e-4))
    rows.append((f"frac_diff_ffd n={n} W={len(w)}", path, f, ready, "numpy convolve",
                 lambda: np.convolve(x, w, "valid")))

    r = rng.normal(size=n)

    def vr_peer():
        s = np.convolve(r, np.ones(5), "valid")
        return np.var(s, ddof=1) / (5 * np.var(r, ddof=1))
    path, f, ready = ours_on(z.variance_ratio, r, extra=(5,))
    rows.append((f"variance_ratio n={n} q=5", path, f, ready, "numpy", vr_peer))

    try:
        from statsmodels.stats.multitest import multipletests
        m = min(n, 100_000)
        pv = rng.uniform(0, 0.2, m)
        path, f, ready = ours_on(z.benjamini_hochberg, pv)
        rows.append((f"benjamini_hochberg m={m}", path, f, ready, "statsmodels",
                     lambda: multipletests(pv, 0.05, "fdr_bh")))
    except ImportError:
        print("statsmodels not installed: benjamini_hochberg row skipped")
    return rows


def vine_rows(rng):
    try:
        import pyvinecopulib as pv
    except ImportError:
        print("pyvinecopulib not installed: vine_sample row skipped")
        return []
    d, n = 5, 1000
    cov = np.array([[0.6 ** abs(i - j) for j in range(d)] for i in range(d)])
    data = rng.multivariate_normal(np.zeros(d), cov, n).T
    lists = [list(x) for x in data]
    u = np.column_stack([z.rank_transform(x) for x in lists])
    fm = getattr(pv, "families", pv)
    controls = pv.FitControlsVinecop(family_set=[fm.gaussian, fm.student, fm.clayton, fm.gumbel, fm.frank],
                                     parametric_method="mle", allow_rotations=False, preselect_families=False)
    structure = pv.DVineStructure(order=list(range(1, d + 1)))
    vine = z.fit_vine(lists, z.VineType.DVine)
    pvine = pv.Vinecop.from_data(u, structure=structure, controls=controls)
    draw = pvine.sample if hasattr(pvine, "sample") else pvine.simulate
    m = 100_000
    ours = lambda: z.vine_sample(vine, m, 7)  # noqa: E731
    return [(f"vine_sample d={d} n={m}", "scalars", ours, ours, "pyvinecopulib",
             lambda: draw(m, seeds=[7]))]


def nds_rows(rng):
    try:
        from pymoo.util.nds.non_dominated_sorting import NonDominatedSorting
    except ImportError:
        print("pymoo not installed: non_dominated_sort rows skipped")
        return []
    rows = []
    for size in (1000, 5000):
        obj = rng.normal(size=(size, 3))
        path, f, ready = ours_on(z.non_dominated_sort, obj)
        # pymoo minimises; ours maximises, so the peer sorts the negated matrix.
        neg = -obj
        rows.append((f"non_dominated_sort n={size} M=3", path, f, ready, "pymoo",
                     lambda neg=neg: NonDominatedSorting().do(neg)))
    return rows


def louvain_rows(rng):
    n = 300
    x = rng.standard_normal((n, 60)) + rng.standard_normal(60) * 0.4
    corr = np.corrcoef(x)
    corr = (corr + corr.T) / 2
    adj = np.where(np.abs(corr) >= 0.25, np.abs(corr), 0.0)
    np.fill_diagonal(adj, 0.0)
    names = [f"m{i}" for i in range(n)]
    path, f, ready = ours_on(z.detect_communities, adj, extra=(names,))
    rows = []
    try:
        import igraph as ig
        gi = ig.Graph.Weighted_Adjacency(adj.tolist(), mode="undirected")
        rows.append((f"louvain n={n}", path, f, ready, "igraph", lambda: gi.community_multilevel(weights="weight")))
    except ImportError:
        print("igraph not installed: igraph row skipped")
    import networkx as nx
    g = nx.from_numpy_array(adj)
    rows.append((f"louvain n={n}", path, f, ready, "networkx",
                 lambda: nx.community.louvain_communities(g, weight="weight", seed=1)))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--no-pin", action="store_true", help="do not pin the process to one core")
    args = ap.parse_args()
    if not args.no_pin and hasattr(os, "sched_setaffinity"):
        core = max(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {core})
        print(f"pinned to core {core}")
    rng = np.random.default_rng(11)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        rows = series_rows(args.n, rng) + vine_rows(rng) + nds_rows(rng) + louvain_rows(rng)
        for _, _, ours, ready, _, peer in rows:  # warm-up: first calls pay imports and caches
            ours()
            ready()
            peer()
        speeds = [[] for _ in rows]
        ready_speeds = [[] for _ in rows]
        ours_t = [[] for _ in rows]
        peer_t = [[] for _ in rows]
        for _ in range(args.rounds):
            for i, (_, _, ours, ready, _, peer) in enumerate(rows):
                t_o = common.best(ours, 1)
                t_p = common.best(peer, 1)
                t_r = common.best(ready, 1)
                ours_t[i].append(t_o)
                peer_t[i].append(t_p)
                speeds[i].append(t_p / t_o)
                ready_speeds[i].append(t_p / t_r)
    print(f"{args.rounds} interleaved rounds; speed = peer time / our time (above 1: _zorvane faster);")
    print("'lists ready' is the speed when the caller already holds Python lists (no numpy-to-list step)")
    print(f"{'function':<34} {'input':<8} {'ours ms':>9} {'peer':<15} {'peer ms':>9} {'speed':>7} {'spread':<11}"
          f" {'lists ready':>11}")
    slow = []
    for (name, path, _, _, peer_name, _), s, rs, to, tp in zip(rows, speeds, ready_speeds, ours_t, peer_t):
        med = statistics.median(s)
        print(f"{name:<34} {path:<8} {statistics.median(to) * 1e3:9.3f} {peer_name:<15} "
              f"{statistics.median(tp) * 1e3:9.3f} {med:6.2f}x {min(s):.2f}..{max(s):<5.2f} "
              f"{statistics.median(rs):10.2f}x")
        if med < 1.0:
            slow.append(name)
    if slow:
        print("below 1x:", ", ".join(slow))
    return 0


if __name__ == "__main__":
    sys.exit(main())
