"""CausalEngine: price and return buffers, graph building over pairs of
markets (checked against statsmodels' Granger F-test), break detection and
the graph queries."""

import math
import time
import warnings

import numpy as np
import pytest

import _zorvane as z

NAN = float("nan")


def feed(engine, market, returns, start=100.0):
    engine.update_price(market, start)
    price = start
    for r in returns:
        price *= math.exp(r)
        engine.update_price(market, price)


def leader_follower(n, seed=1, lead_extra=0):
    """Returns (leader, follower): follower[t] = 0.7 * leader[t-1] + noise,
    the leader holding `lead_extra` older returns than the follower."""
    rng = np.random.RandomState(seed)
    lead = rng.normal(0, 0.01, n + lead_extra)
    noise = rng.normal(0, 0.004, n)
    follow = np.empty(n)
    for t in range(n):
        follow[t] = 0.7 * lead[lead_extra + t - 1] + noise[t] if lead_extra + t >= 1 else noise[t]
    return lead, follow


def granger_reference(source, target):
    from statsmodels.tsa.stattools import grangercausalitytests
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = grangercausalitytests(np.column_stack([target, source]), maxlag=[5])
    f, p, _, _ = res[5][0]["ssr_ftest"]
    return f, p


def test_buffers_and_status():
    e = z.CausalEngine()
    assert e.status() == {"markets_tracked": 0, "min_observations": 0, "max_observations": 0,
                          "has_graph": False, "edge_count": 0, "has_prev_graph": False}
    for bad in (0.0, -1.0, NAN, math.inf):
        e.update_price("m", bad)
    e.update_price("m", 1.0)
    assert e.status()["markets_tracked"] == 0  # one price, no return yet
    e.update_price("m", 2)
    st = e.status()
    assert (st["markets_tracked"], st["min_observations"], st["max_observations"]) == (1, 1, 1)
    for i in range(499):
        e.update_price("m", 1.0 + (i % 7) * 0.01)
    assert e.status()["max_observations"] == 499  # 501 prices: 499 returns kept
    e.update_price("n", 5.0)
    e.update_price("n", 5.0)
    st = e.status()
    assert (st["markets_tracked"], st["min_observations"], st["max_observations"]) == (2, 1, 499)
    assert all(type(st[k]) is int for k in ("markets_tracked", "min_observations", "max_observations", "edge_count"))


def test_too_few_observations_give_no_edges():
    e = z.CausalEngine()
    rng = np.random.RandomState(3)
    for m in ("a", "b", "c"):
        feed(e, m, rng.normal(0, 0.01, 29))
    g = e.build_causal_graph()
    assert g.edges == [] and sorted(g.markets) == ["a", "b", "c"]
    assert abs(g.built_at - time.time()) < 60


def test_short_pairs_pass_only_through_transfer_entropy():
    e = z.CausalEngine()
    rng = np.random.RandomState(5)
    feed(e, "a", rng.normal(0, 0.01, 12))
    feed(e, "b", rng.normal(0, 0.01, 12))
    g = e.build_causal_graph(["a", "b"], min_observations=10, te_threshold=-1.0)
    assert len(g.edges) == 2
    for edge in g.edges:
        assert edge.granger_pvalue == 1.0
        assert edge.weight == min(edge.transfer_entropy, 1.0)
    # A p-value threshold above 1 admits every pair; without an F its weight is 0.
    g = e.build_causal_graph(["a", "b"], granger_pvalue_threshold=1.5, te_threshold=99.0, min_observations=10)
    assert [(x.source, x.target, x.weight) for x in g.edges] == [("a", "b", 0.0), ("b", "a", 0.0)]


def test_lead_follow_edge_matches_statsmodels():
    lead, follow = leader_follower(200)
    e = z.CausalEngine()
    feed(e, "lead", lead)
    feed(e, "follow", follow)
    g = e.build_causal_graph(["lead", "follow"])
    edge = next(x for x in g.edges if (x.source, x.target) == ("lead", "follow"))
    f, p = granger_reference(lead, follow)
    assert edge.granger_pvalue == pytest.approx(p, abs=1e-9)
    assert edge.weight == pytest.approx(min(f, 100.0) / 100.0, rel=1e-7)
    assert edge.lag == -1 and edge.transfer_entropy > 0.1
    assert e.causal_parents("follow").count("lead") == 1
    assert e.causal_parents("nobody") == []
    flows = e.information_flow_map()
    assert ("follow", edge.weight) in flows["lead"]
    assert all(isinstance(t, tuple) for v in flows.values() for t in v)


def test_series_of_different_lengths_pair_their_newest_returns():
    """The leader has 150 more old returns than the follower: the pair must be
    compared over the same, most recent, span."""
    lead, follow = leader_follower(120, seed=9, lead_extra=150)
    e = z.CausalEngine()
    feed(e, "lead", lead)
    feed(e, "follow", follow)
    assert e.status()["max_observations"] == 270
    g = e.build_causal_graph(["lead", "follow"])
    edge = next(x for x in g.edges if (x.source, x.target) == ("lead", "follow"))
    f, p = granger_reference(lead[-120:], follow)
    assert edge.granger_pvalue == pytest.approx(p, abs=1e-9)
    assert edge.weight == pytest.approx(min(f, 100.0) / 100.0, rel=1e-7)
    assert edge.lag == -1
    back = next(x for x in g.edges if (x.source, x.target) == ("follow", "lead"))
    assert back.lag == 1


def test_duplicates_and_unknown_markets():
    e = z.CausalEngine()
    feed(e, "a", np.random.RandomState(2).normal(0, 0.01, 40))
    g = e.build_causal_graph(["a", "a", "ghost"], te_threshold=-1.0)
    assert g.markets == ["a", "a", "ghost"]
    assert [(x.source, x.target) for x in g.edges] == [("a", "a"), ("a", "a")]
    assert all(x.transfer_entropy == 0.0 for x in g.edges)
    assert e.build_causal_graph(["a", "a", "ghost"]).edges == []  # default thresholds: no self edge


def test_break_detection_and_graph_history():
    e = z.CausalEngine()
    assert e.detect_causal_break() is False
    assert e.information_flow_map() == {}
    lead, follow = leader_follower(100, seed=4)
    feed(e, "lead", lead)
    feed(e, "follow", follow)
    e.build_causal_graph(granger_pvalue_threshold=0.0, te_threshold=99.0)  # no edges
    assert e.detect_causal_break(0.5) is False  # one graph only
    e.build_causal_graph(granger_pvalue_threshold=0.0, te_threshold=99.0)
    assert e.detect_causal_break(0.5) is False  # two empty graphs
    g = e.build_causal_graph()
    assert g.edges
    assert e.detect_causal_break(1e-9) is True  # J = 0 after an empty graph
    e.build_causal_graph()
    assert e.detect_causal_break(1.0) is False  # same pairs: J = 1
    st = e.status()
    assert st["has_graph"] and st["has_prev_graph"] and st["edge_count"] == len(g.edges)


@pytest.mark.parametrize("call, exc, arg", [
    (lambda e: e.update_price(1, 1.0), TypeError, "market_id"),
    (lambda e: e.update_price("m", "1.0"), TypeError, "price"),
    (lambda e: e.build_causal_graph("ab"), TypeError, "markets"),
    (lambda e: e.build_causal_graph([1]), TypeError, "markets"),
    (lambda e: e.build_causal_graph(None, "x"), TypeError, "granger_pvalue_threshold"),
    (lambda e: e.build_causal_graph(te_threshold=None), TypeError, "te_threshold"),
    (lambda e: e.build_causal_graph(min_observations=-1), OverflowError, None),
    (lambda e: e.build_causal_graph(min_observations=2.5), TypeError, "min_observations"),
    (lambda e: e.detect_causal_break("x"), TypeError, "jaccard_threshold"),
    (lambda e: e.causal_parents(None), TypeError, "market_id"),
])
def test_argument_errors(call, exc, arg):
    e = z.CausalEngine()
    with pytest.raises(exc, match=arg):
        call(e)
    assert e.status()["has_graph"] is False
    with pytest.raises(TypeError):
        z.CausalEngine(1)
