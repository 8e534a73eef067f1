"""SelfImpactModel: impact prediction, gating, calibration and internal crossing."""
import math
import time
from collections import defaultdict

import numpy as np
import pytest

import _zorvane as zv
from conftest import run_python


def test_prediction_and_gate_with_initial_coefficients():
    m = zv.SelfImpactModel()
    assert m.predict_impact("m", 10000.0) == pytest.approx(0.0102)
    for alpha, ok in [(0.02, False), (0.03, True), (-0.03, True), (math.nan, False)]:
        assert m.gate_order("m", 10000.0, alpha) is ok
    # A negative size makes the root NaN: no impact predicted, the gate refuses.
    assert m.predict_impact("m", -1.0) == 0.0
    assert m.gate_order("m", -1.0, 1.0) is False

    m.record_fill("m", 100.0, 100.0, 101.0, 10000.0, 0.02)
    assert m.predict_impact("m", 100.0) == pytest.approx(0.0001 + 0.1 * 0.1 + 0.01 * 0.02)
    assert m.predict_impact("other", 10000.0) == pytest.approx(0.0102)
    m.record_fill("z", 100.0, 100.0, 101.0, 0.0, 0.5)  # no ADV: no participation term
    assert m.predict_impact("z", 1e6) == pytest.approx(0.0001 + 0.01 * 0.5)
    st = zv.SelfImpactModel(impact_gate_margin=0.25, internal_crossing=False).status()
    assert st["impact_gate_margin"] == 0.25 and st["crossing_enabled"] == 0.0


def test_status_keys_and_fill_window():
    m = zv.SelfImpactModel()
    assert m.status() == {"alpha": 0.0001, "beta": 0.1, "gamma": 0.01, "total_fills": 0.0, "fill_records": 0.0,
                          "calibration_count": 0.0, "total_crossed": 0.0, "pending_orders": 0.0,
                          "crossing_enabled": 1.0, "impact_gate_margin": 0.5}
    for i in range(10001):
        m.record_fill("m", 1.0, 1.0, 1.0, 1.0, 0.0)
    st = m.status()
    assert (st["fill_records"], st["total_fills"]) == (10000.0, 10001.0)


def fit_reference(rows):
    x = np.array([[1.0, math.sqrt(s / adv) if adv > 1e-15 else 0.0, vol] for s, e, a, adv, vol in rows])
    y = np.array([abs((a - e) / e) if abs(e) > 1e-15 else 0.0 for s, e, a, adv, vol in rows])
    return np.linalg.lstsq(x, y, rcond=None)[0]


def calibrated(rows):
    m = zv.SelfImpactModel()
    for s, e, a, adv, vol in rows:
        m.record_fill("m", s, e, a, adv, vol)
    m.calibrate()
    return m.status()


def test_calibration_matches_least_squares():
    rng = np.random.default_rng(7)
    rows = []
    for _ in range(200):
        size, adv, vol = rng.uniform(10, 1000), rng.uniform(1e4, 1e5), rng.uniform(0.005, 0.05)
        impact = 0.002 + 0.3 * math.sqrt(size / adv) + 0.05 * vol + rng.normal(0, 1e-4)
        sign = 1 if rng.uniform() < 0.5 else -1  # adverse and favourable moves count alike
        rows.append((size, 50.0, 50.0 * (1 + sign * impact), adv, vol))
    a, b, c = fit_reference(rows)
    st = calibrated(rows)
    assert (st["alpha"], st["beta"], st["gamma"]) == pytest.approx((a, b, c), rel=1e-6)
    assert st["calibration_count"] == 1.0


def linear_rows(a, b, c):
    """Fills whose realised impact is exactly a + b * participation + c * volatility."""
    rows = []
    for s, v in [(1, 0.01), (4, 0.02), (9, 0.05), (16, 0.03), (25, 0.04), (36, 0.01)]:
        y = a + b * math.sqrt(s / 100.0) + c * v
        rows.append((s, 100.0, 100.0 * (1 + y), 100.0, v))
    return rows


@pytest.mark.parametrize("true, want", [
    ((0.5, -0.2, -1.0), (0.5, 0.0, 0.0)),       # negative slopes floor at 0
    ((-0.01, 0.2, 0.1), (-0.01, 0.2, 0.1)),     # a negative intercept stays
    ((0.01, 0.3, -0.05), (0.01, 0.3, 0.0)),
])
def test_calibration_clamps(true, want):
    st = calibrated(linear_rows(*true))
    assert (st["alpha"], st["beta"], st["gamma"]) == pytest.approx(want, abs=1e-9)
    assert st["calibration_count"] == 1.0


def test_calibration_refusals():
    three = calibrated([(1.0, 1.0, 1.1, 1.0, 0.1)] * 3)
    assert (three["calibration_count"], three["alpha"]) == (0.0, 0.0001)
    singular = calibrated([(1.0, 1.0, 1.1, 0.0, 0.0)] * 4)  # participation and volatility all zero
    assert (singular["calibration_count"], singular["beta"]) == (0.0, 0.1)
    # Zero expected prices record zero impact; the fit then runs on zeros.
    zero = calibrated([(s, 0.0, 5.0, 100.0, v) for s, v in [(1, 0.01), (4, 0.03), (9, 0.02), (16, 0.05)]])
    assert (zero["alpha"], zero["beta"], zero["gamma"]) == pytest.approx((0.0, 0.0, 0.0), abs=1e-12)
    assert zero["calibration_count"] == 1.0


def test_crossing_worked_example():
    m = zv.SelfImpactModel()
    assert m.submit_for_crossing("m", "buy", 10.0) == 0.0
    assert m.submit_for_crossing("m", "sell", 4.0) == 4.0
    assert m.take_crossings()[0][:3] == ("m", "buy", 4.0)
    assert m.submit_for_crossing("m", "sell", 10.0) == 6.0
    st = m.status()
    assert (st["total_crossed"], st["pending_orders"]) == (10.0, 1.0)
    assert [c[:3] for c in m.take_crossings()] == [("m", "buy", 6.0)]
    assert m.take_crossings() == []
    # Other markets, other spellings and bad sizes never cross.
    for market, side, size in [("n", "buy", 4.0), ("m", "Buy", 4.0), ("m", "buy", 0.0), ("m", "buy", -1.0),
                               ("m", "buy", math.nan), ("m", "hold", 4.0)]:
        assert m.submit_for_crossing(market, side, size) == 0.0
    assert m.status()["pending_orders"] == 2.0  # sell 4 on m, buy 4 on n
    off = zv.SelfImpactModel(internal_crossing=False)
    assert off.submit_for_crossing("m", "buy", 5.0) == 0.0
    assert off.submit_for_crossing("m", "sell", 5.0) == 0.0
    assert off.status()["pending_orders"] == 0.0


def test_no_residual_fills_twice():
    """A caller that routes every residual and reduces it by each reported
    crossing fills every order exactly once, never more."""
    m = zv.SelfImpactModel()
    venue = defaultdict(list)   # (market, side) -> open venue residuals, oldest first: [order, amount]
    filled = defaultdict(float)  # order -> amount filled, internally or at a venue
    sizes = {}
    reported = 0.0
    script = [("a", "buy", 10.0), ("a", "buy", 5.0), ("a", "sell", 3.0), ("b", "sell", 7.0), ("a", "sell", 9.0),
              ("b", "buy", 2.0), ("a", "sell", 8.0), ("a", "buy", 1.0), ("b", "buy", 9.0), ("a", "buy", 0.5)]
    for k, (market, side, size) in enumerate(script):
        sizes[k] = size
        crossed = m.submit_for_crossing(market, side, size)
        filled[k] += crossed
        for c_market, c_side, amount, _ in m.take_crossings():
            reported += amount
            q = venue[(c_market, c_side)]
            while amount > 1e-12:  # reduce the waiting residuals first in, first out
                take = min(q[0][1], amount)
                q[0][1] -= take
                filled[q[0][0]] += take
                amount -= take
                if q[0][1] <= 1e-12:
                    q.pop(0)
        if size - crossed > 1e-12:
            venue[(market, side)].append([k, size - crossed])
    # Whatever stays on a venue fills there at most once.
    for q in venue.values():
        for k, rest in q:
            filled[k] += rest
    for k, size in sizes.items():
        assert filled[k] == pytest.approx(size), k
    # Each crossed unit was reported against exactly one waiting residual.
    assert reported == pytest.approx(m.status()["total_crossed"]) and reported > 0


UNREAD_CROSSINGS = r"""
import _zorvane as zv
m = zv.SelfImpactModel()
def fill_up(market):
    for _ in range(10000):
        m.submit_for_crossing(market, "buy", 1.0)
        assert m.submit_for_crossing(market, "sell", 1.0) == 1.0
fill_up("m")
# Full: nothing more crosses, twice, but both orders wait in the queue.
print(m.submit_for_crossing("m", "buy", 2.0), m.submit_for_crossing("m", "sell", 0.5),
      m.submit_for_crossing("m", "sell", 0.5), m.status()["pending_orders"])
taken = m.take_crossings()
print(len(taken), sum(c[2] for c in taken), {c[:2] for c in taken} == {("m", "buy")}, m.status()["total_crossed"])
# Drained: crossing resumes against what waited, and a second fill-up warns again.
print(m.submit_for_crossing("m", "sell", 2.5), m.take_crossings()[0][:3])
fill_up("n")
print(m.submit_for_crossing("m", "buy", 1.0), len(m.take_crossings()))
"""


def test_unread_crossings_are_bounded_without_dropping_one():
    out = run_python(UNREAD_CROSSINGS, env={"ZORVANE_LOG": "warn", "NO_COLOR": "1"})
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    warnings = [l for l in lines if " WARN _zorvane::hive::impact: internal crossing paused" in l]
    results = [l for l in lines if "_zorvane::" not in l]
    assert results == ["0.0 0.0 0.0 3.0",
                       "10000 10000.0 True 10000.0",
                       "2.0 ('m', 'buy', 2.0)",
                       "0.0 10000"]
    assert len(warnings) == 2 and all("waiting=10000" in l for l in warnings), lines


def test_flush_stale():
    m = zv.SelfImpactModel()
    m.submit_for_crossing("m", "buy", 1.0)
    m.submit_for_crossing("n", "sell", 1.0)
    m.flush_stale()
    assert m.status()["pending_orders"] == 2.0
    time.sleep(0.01)
    m.flush_stale(0.0)
    assert m.status()["pending_orders"] == 0.0
    assert m.submit_for_crossing("m", "sell", 1.0) == 0.0


def test_argument_errors():
    with pytest.raises(TypeError, match="internal_crossing"):
        zv.SelfImpactModel(internal_crossing=1)
    m = zv.SelfImpactModel()
    with pytest.raises(TypeError, match="market_id"):
        m.record_fill(1, 1.0, 1.0, 1.0, 1.0, 1.0)
    with pytest.raises(TypeError, match="size"):
        m.submit_for_crossing("m", "buy", "1")
    assert m.status()["total_fills"] == 0.0
