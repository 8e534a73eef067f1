"""MAPElitesArchive: niches, replacement, queries, snapshot and restore."""
import math

import pytest

import _zorvane as zv

WEEK = 604800.0


def genome(hp=0.0, db=0.0, vp=0.0, af="pm", fitness=0.0, **kw):
    g = zv.StrategyGenome(holding_period=hp, directional_bias=db, volatility_pref=vp, asset_focus=af, **kw)
    g.fitness = fitness
    return g


def cell_of(archive, g):
    """The cell the archive files `g` under, found by probing every cell."""
    archive.clear()
    assert archive.add(g)
    hits = [(h, d, v, a) for h in range(5) for d in range(5) for v in range(3) for a in range(4)
            if archive.get(h, d, v, a) is not None]
    assert len(hits) == 1
    return hits[0]


@pytest.mark.parametrize("kw, cell", [
    (dict(hp=483839.0), (3, 2, 0, 0)),
    (dict(hp=483840.0), (4, 2, 0, 0)),
    (dict(hp=WEEK), (4, 2, 0, 0)),
    (dict(hp=-50.0), (0, 2, 0, 0)),
    (dict(hp=math.nan, db=math.nan, vp=math.nan), (4, 4, 2, 0)),
    (dict(db=-1.0), (0, 0, 0, 0)),
    (dict(db=1.0), (0, 4, 0, 0)),
    (dict(vp=0.5), (0, 2, 1, 0)),
    (dict(vp=0.9), (0, 2, 2, 0)),
    (dict(vp=1.0), (0, 2, 2, 0)),
    (dict(af="crypto"), (0, 2, 0, 1)),
    (dict(af="equity"), (0, 2, 0, 2)),
    (dict(af="cross"), (0, 2, 0, 3)),
    (dict(af=""), (0, 2, 0, 3)),
    (dict(af="Crypto"), (0, 2, 0, 3)),
])
def test_cell_of_genome(kw, cell):
    a = zv.MAPElitesArchive()
    g = genome(**kw)
    assert cell_of(a, g) == cell
    assert tuple(g.behavior_cell()) == cell


def test_add_keeps_the_fittest_and_nan_replaces():
    a = zv.MAPElitesArchive()
    first = genome(fitness=1.0)
    first.genome_id = "first"
    assert a.add(first)
    same = genome(fitness=1.0)
    same.genome_id = "same"
    assert not a.add(same)
    assert a.get(0, 2, 0, 0).genome_id == "first"
    better = genome(fitness=1.5)
    better.genome_id = "better"
    assert a.add(better)
    assert a.get(0, 2, 0, 0).genome_id == "better"
    assert a.add(genome(fitness=math.nan))
    assert a.add(genome(fitness=-10.0))  # a NaN occupant is replaced by anything
    assert a.cells_filled() == 1


def test_genomes_are_copies():
    a = zv.MAPElitesArchive()
    g = genome(fitness=2.0)
    g.genome_id = "orig"
    a.add(g)
    g.genome_id = "changed"
    out = a.get(0, 2, 0, 0)
    assert out.genome_id == "orig"
    out.genome_id = "changed"
    assert a.get(0, 2, 0, 0).genome_id == "orig"


def test_argument_checks():
    a = zv.MAPElitesArchive()
    a.add(genome())
    assert a.get(5, 0, 0, 0) is None
    assert a.get(255, 255, 255, 255) is None
    for bad in (256, -1):
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
            a.get(bad, 0, 0, 0)
    with pytest.raises(TypeError, match="vp"):
        a.get(0, 0, 1.5, 0)
    with pytest.raises(TypeError):
        zv.MAPElitesArchive(1)
    with pytest.raises(TypeError, match="genome"):
        a.add("genome")


def test_best_for_asset_and_regime():
    a = zv.MAPElitesArchive()
    a.add(genome(db=0.9, vp=0.9, af="crypto", fitness=1.0))   # db 4, vp 2
    a.add(genome(db=-0.9, vp=0.0, af="crypto", fitness=3.0))  # db 0, vp 0
    a.add(genome(db=0.0, vp=0.5, af="Crypto", fitness=5.0))   # db 2, vp 1, column 3
    a.add(genome(db=0.3, vp=0.0, af="pm", fitness=2.0))       # db 3, vp 0
    cases = [
        (a.get_best_for_asset, "crypto", 3.0),
        (a.get_best_for_asset, "cross", 5.0),
        (a.get_best_for_asset, "pm", 2.0),
        (a.get_best_for_asset, "equity", None),
        (a.get_best_for_asset, "Crypto", None),
        (a.get_best_for_regime, "trending", 2.0),
        (a.get_best_for_regime, "mean_reverting", 3.0),
        (a.get_best_for_regime, "volatile", 1.0),
        (a.get_best_for_regime, "quiet", 3.0),
        (a.get_best_for_regime, "sideways", None),
    ]
    for fn, name, want in cases:
        got = fn(name)
        assert (got.fitness if got is not None else None) == want, name
    with pytest.raises(TypeError, match="regime"):
        a.get_best_for_regime(1)
    with pytest.raises(TypeError, match="asset_class"):
        a.get_best_for_asset(None)


def test_best_n_get_all_and_coverage():
    a = zv.MAPElitesArchive()
    assert a.coverage() == 0.0
    assert a.best_n(3) == []
    fits = [0.5, 3.0, -1.0, 2.0]
    for i, f in enumerate(fits):
        a.add(genome(hp=(i + 0.5) * WEEK / 5, fitness=f))
    assert [g.fitness for g in a.best_n(2)] == [3.0, 2.0]
    assert [g.fitness for g in a.best_n(10)] == sorted(fits, reverse=True)
    assert a.best_n(0) == []
    assert sorted(g.fitness for g in a.get_all()) == sorted(fits)
    with pytest.raises(OverflowError):
        a.best_n(-1)
    with pytest.raises(TypeError, match="n"):
        a.best_n(1.0)

    for hp in range(5):
        for db in range(5):
            for vp in range(3):
                for af in ("pm", "crypto", "equity", "cross"):
                    a.add(genome(hp=(hp + 0.5) * WEEK / 5, db=(db + 0.5) / 2.5 - 1, vp=(vp + 0.5) / 3, af=af,
                                 fitness=100.0))
    assert a.cells_filled() == 300
    assert a.coverage() == 1.0
    a.clear()
    assert a.cells_filled() == 0


def filled_archive():
    a = zv.MAPElitesArchive()
    g1 = genome(hp=100000.0, db=0.7, vp=0.2, af="crypto", fitness=1.25, archetype=zv.StrategyArchetype.Momentum,
                generation=7, source=zv.SpawnSource.Clone)
    g1.genome_id = "abc123"
    g1.sharpe = 1.5
    g1.max_drawdown = 0.1
    g1.num_trades = 42
    g1.complexity = 3
    g2 = genome(hp=500000.0, db=-0.5, vp=0.95, af="", fitness=-2.0)
    g2.genome_id = "noarch"
    a.add(g1)
    a.add(g2)
    return a


def test_snapshot_format():
    snap = filled_archive().snapshot()
    assert set(snap) == {"0_4_0_1", "4_1_2_3"}
    s = snap["0_4_0_1"]
    assert s == {
        "genome_id": "abc123", "fitness": 1.25, "sharpe": 1.5, "max_drawdown": 0.1, "holding_period": 100000.0,
        "directional_bias": 0.7, "volatility_pref": 0.2, "asset_focus": "crypto", "generation": 7,
        "num_trades": 42, "complexity": 3, "archetype": "momentum", "source": "clone",
    }
    assert type(s["generation"]) is int and type(s["fitness"]) is float
    assert "archetype" not in snap["4_1_2_3"]
    assert snap["4_1_2_3"]["source"] == "template"
    assert snap["4_1_2_3"]["asset_focus"] == ""


def test_snapshot_restore_round_trip():
    a = filled_archive()
    snap = a.snapshot()
    b = zv.MAPElitesArchive()
    b.add(genome(hp=WEEK, fitness=99.0))  # replaced by the restore
    assert b.restore(snap) is None
    assert b.snapshot() == snap
    g = b.get(0, 4, 0, 1)
    assert (g.genome_id, g.archetype, g.source, g.generation) == ("abc123", zv.StrategyArchetype.Momentum,
                                                                    zv.SpawnSource.Clone, 7)
    # A second trip changes nothing either.
    c = zv.MAPElitesArchive()
    c.restore(b.snapshot())
    assert c.snapshot() == snap
    # An empty archive round-trips to an empty one.
    c.restore(zv.MAPElitesArchive().snapshot())
    assert c.cells_filled() == 0


def test_restore_numeric_entries():
    a = zv.MAPElitesArchive()
    a.restore({"+1_02_0_3": {}})
    g = a.get(1, 2, 0, 3)
    assert g.genome_id == "restored_1_2_0_3"
    assert g.holding_period == pytest.approx(120960.0)
    assert g.directional_bias == pytest.approx(-0.2)
    assert g.volatility_pref == 0.0
    assert g.asset_focus == "cross"
    assert g.source == zv.SpawnSource.Template and g.archetype is None
    assert g.lineage == [] and g.hyperparams == {}

    # A descriptor outside the key's bin resets all three to the bin centres.
    a.restore({"0_0_0_0": {"holding_period": 600000}})
    g = a.get(0, 0, 0, 0)
    assert a.cells_filled() == 1
    assert g.holding_period == pytest.approx(60480.0)
    assert g.directional_bias == pytest.approx(-0.8)
    assert g.volatility_pref == pytest.approx(1 / 6)

    a.restore({"2_2_1_2": {"fitness": 3, "generation": -5.0, "num_trades": 1e20, "complexity": math.nan,
                           "ignored": 1.0, "asset_focus": "crypto"}})
    g = a.get(2, 2, 1, 2)
    assert (g.fitness, g.generation, g.num_trades, g.complexity) == (3.0, 0, 4294967295, 0)
    assert g.asset_focus == "equity"  # a text of another column never moves a genome

    a.restore({})
    assert a.cells_filled() == 0


@pytest.mark.parametrize("data, match", [
    ({"5_0_0_0": {}}, "5_0_0_0"),
    ({"0_0_0": {}}, "0_0_0"),
    ({"0_0_0_0_0": {}}, "0_0_0_0_0"),
    ({"-0_0_0_0": {}}, "-0_0_0_0"),
    ({"0_0__0": {}}, "0_0__0"),
    ({"0_0_0_x": {}}, "0_0_0_x"),
    ({"0_0_0_256": {}}, "0_0_0_256"),
    ({"0_0_0_0": {}, "0_0_3_0": {}}, "0_0_3_0"),
    ({"0_0_0_0": {"fitness": "high"}}, "fitness"),
    ({"0_0_0_0": {"archetype": "sniper"}}, "sniper"),
    ({"0_0_0_0": {"source": "Clone"}}, "Clone"),
    ({"0_0_0_0": {"fitness": None}}, "data"),
    ({"0_0_0_0": []}, "data"),
    ({1: {}}, "data"),
    ([], "data"),
])
def test_restore_refuses_bad_data_and_keeps_contents(data, match):
    a = filled_archive()
    before = a.snapshot()
    with pytest.raises(TypeError, match=match):
        a.restore(data)
    assert a.snapshot() == before
