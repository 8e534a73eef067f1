"""Stateless order tools: pairs statistics, parity result records, trigger rules
and the multi-leg toolkit, as Python sees them."""
import math

import numpy as np
import pytest

import _zorvane as z
from conftest import run_python

NAN, INF = float("nan"), float("inf")

TRIGGER_NAMES = ["TriggerCondition", "TriggerActionType", "TriggerRule", "TriggerResult",
                 "evaluate_trigger", "create_trigger"]
MULTI_LEG_NAMES = ["FillPolicy", "LegStatus", "Leg", "LegResult", "MultiLegResult",
                   "validate_legs", "aggregate_leg_risk", "build_mock_result"]
RESULT_RECORDS = ["ParityResult", "ArbitrageOpportunity", "EventArbitrageOpportunity",
                  "ParityArbitrageOpportunity", "LatencyArbOpportunity"]


def _run(names):
    """The names as one contiguous run of __all__."""
    i = z.__all__.index(names[0])
    return z.__all__[i:i + len(names)]


def test_registration_order():
    assert _run(TRIGGER_NAMES) == TRIGGER_NAMES
    assert _run(MULTI_LEG_NAMES) == MULTI_LEG_NAMES
    assert _run(["Event"] + RESULT_RECORDS + ["cointegration_test", "spread_zscore"]) == \
        ["Event"] + RESULT_RECORDS + ["cointegration_test", "spread_zscore"]
    assert z.__all__.index("TriggerCondition") < z.__all__.index("FillPolicy")


# --- enumerations -------------------------------------------------------------------

ENUMS = {
    "TriggerCondition": ["Above", "Below", "CrossAbove", "CrossBelow", "PercentChange", "AbsoluteChange",
                         "Between", "Outside"],
    "TriggerActionType": ["Alert", "Webhook", "Order", "Hedge", "KillSwitch"],
    "FillPolicy": ["AllOrNone", "BestEffort", "DeltaNeutral"],
    "LegStatus": ["Pending", "Submitted", "Filled", "PartiallyFilled", "Canceled", "Failed"],
}
MEMBERS = [(cls, name, value) for cls, names in ENUMS.items() for value, name in enumerate(names)]


@pytest.mark.parametrize("cls,name,value", MEMBERS)
def test_enum_member(cls, name, value):
    m = getattr(getattr(z, cls), name)
    assert repr(m) == str(m) == f"{cls}.{name}"
    assert int(m) == value
    assert m == value and not (m != value)
    assert m != value + 1
    assert m == getattr(getattr(z, cls), name)


@pytest.mark.parametrize("cls", ENUMS)
def test_enum_class_surface(cls):
    E = getattr(z, cls)
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
        E()
    first = getattr(E, ENUMS[cls][0])
    assert first != getattr(E, ENUMS[cls][1])
    assert first != z.Side.Yes and first != "0" and first != 0.0
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"a {op} b", {"a": first, "b": first})


def test_enum_hash_is_siphash13_of_the_value():
    # CPython hashes bytes with SipHash-1-3; with PYTHONHASHSEED=0 both keys are
    # zero, an independent reference for the 8-byte little-endian value.
    code = "print([hash(int(v).to_bytes(8, 'little')) for v in range(8)])"
    ref = [-2 if h == -1 else h for h in eval(run_python(code, env={"PYTHONHASHSEED": "0"}).stdout)]
    for cls, name, value in MEMBERS:
        assert hash(getattr(getattr(z, cls), name)) == ref[value], (cls, name)
    assert hash(z.LegStatus.Filled) == hash(z.OrderStatus.Accepted)  # same value, same hash


def test_enum_examples():
    assert z.FillPolicy.BestEffort == 1
    assert int(z.LegStatus.Failed) == 5
    assert repr(z.LegStatus.PartiallyFilled) == "LegStatus.PartiallyFilled"
    assert str(z.TriggerActionType.KillSwitch) == "TriggerActionType.KillSwitch"
    assert {z.FillPolicy.AllOrNone: 1}[z.FillPolicy.AllOrNone] == 1


# --- pairs statistics ---------------------------------------------------------------

def _series(seed, n, coupled):
    rng = np.random.RandomState(seed)
    b = 50.0 + np.cumsum(rng.normal(0, 1, n))
    if coupled:
        noise = np.zeros(n)
        for i in range(1, n):
            noise[i] = 0.3 * noise[i - 1] + rng.normal(0, 0.5)
        a = 1.7 * b + 3.0 + noise
    else:
        a = 20.0 + np.cumsum(rng.normal(0, 1, n))
    return a, b


@pytest.mark.filterwarnings("ignore:adfuller currently returns:FutureWarning")
@pytest.mark.parametrize("seed,n,coupled", [(1, 200, True), (2, 200, False), (3, 5, True), (4, 37, False)])
def test_cointegration_against_reference(seed, n, coupled):
    from statsmodels.tsa.stattools import adfuller

    a, b = _series(seed, n, coupled)
    beta, resid, stat = z.cointegration_test(list(a), list(b))
    ref_beta = np.polyfit(b, a, 1)[0]  # OLS slope with intercept: cov(a, b) / var(b)
    ref_resid = a - ref_beta * b       # the residuals carry no intercept
    # Dickey-Fuller with a constant and no lagged differences.
    ref_stat = adfuller(ref_resid, maxlag=0, regression="c", autolag=None)[0]
    assert beta == pytest.approx(ref_beta, rel=1e-10)
    assert isinstance(resid, list) and len(resid) == n
    np.testing.assert_allclose(resid, ref_resid, rtol=1e-9, atol=1e-9)
    assert stat == pytest.approx(ref_stat, rel=1e-8)
    if n == 200:
        assert (stat < -5) is coupled  # stationary residuals read strongly negative


def test_cointegration_degenerate_and_errors():
    b = [1.0, 1.5, 0.7, 2.2, 3.1]
    beta, resid, stat = z.cointegration_test([2 * x for x in b], b)
    assert beta == 2.0 and resid == [0.0] * 5 and stat == -INF

    cases = [
        (([1, 2, 3, 4, 5], [1, 2, 3, 4, 5, 6]), "prices_a and prices_b must have the same length"),
        (([1, 2, 3, 4], [1, 2, 3, 4]), "need at least 5 observations for cointegration test"),
        (([1, 2, 3], [1, 2]), "prices_a and prices_b must have the same length"),
        (([1, 2, NAN, 4, 5], [1, 2, 3, 4, 5]), "price series contain non-finite values"),
        (([1, 2, 3, 4, 5], [1, 2, 3, 4, -INF]), "price series contain non-finite values"),
        (([1, 2, 3, 4, 5], [2, 2, 2, 2, 2]), "prices_b has zero variance"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as e:
            z.cointegration_test(*args)
        assert str(e.value) == message


@pytest.mark.parametrize("residuals,lookback,expected", [
    ([1, 2, 3, 4, 5], 3, 1.0),
    ([1, 2, 3, 4, 5], 10, None),
    ([1, 2, 3, 4, 5], 1, 0.0),
    ([1, 2, 3, 4, 5], 0, 0.0),
    ([4.0], 3, 0.0),
    ([], 3, 0.0),
    ([0.5] * 6, 4, 0.0),
    ([0.3, -1.2, 2.5, 0.7, 0.1, -0.4, 1.9], 5, None),
    ((2.0, 1.0, 7.5), 2, None),
])
def test_spread_zscore(residuals, lookback, expected):
    got = z.spread_zscore(residuals, lookback)
    if expected is None:
        w = np.asarray(residuals[-lookback:], dtype=float)
        expected = (w[-1] - w.mean()) / w.std(ddof=1)
    assert got == pytest.approx(expected, rel=1e-12, abs=1e-15)


def test_spread_zscore_nan_propagates():
    assert math.isnan(z.spread_zscore([1.0, NAN, 2.0], 3))


@pytest.mark.parametrize("call,exc,arg", [
    (lambda: z.spread_zscore([1, 2, 3], -1), OverflowError, None),
    (lambda: z.spread_zscore([1, 2, 3], 2.0), TypeError, "lookback"),
    (lambda: z.spread_zscore("123", 2), TypeError, "residuals"),
    (lambda: z.spread_zscore([1, "x"], 2), TypeError, "residuals"),
    (lambda: z.cointegration_test("abcde", [1, 2, 3, 4, 5]), TypeError, "prices_a"),
    (lambda: z.cointegration_test([1, 2, 3, 4, 5], 5), TypeError, "prices_b"),
    (lambda: z.cointegration_test(prices_b=[1, 2, 3, 4, 5]), TypeError, None),
])
def test_statistics_argument_conversion(call, exc, arg):
    with pytest.raises(exc) as e:
        call()
    if arg:
        assert f"'{arg}'" in str(e.value)


def test_statistics_accept_keywords_and_tuples():
    beta, _, _ = z.cointegration_test(prices_b=(1, 2, 3, 4, 6), prices_a=(2, 4, 6, 8, 12))
    assert beta == 2.0
    assert z.spread_zscore(lookback=3, residuals=(1, 2, 3, 4, 5)) == 1.0


# --- result records -----------------------------------------------------------------

RECORD_DOCS = {
    "ParityResult": {"market_id": None,
                     "yes_price": "Best YES price (ask for buying YES, or feed price).",
                     "no_price": "Best NO price (1.0 - yes_price, or actual NO price if available).",
                     "deviation": "Deviation from parity: |yes + no - 1.0|.",
                     "is_violation": "True if deviation exceeds threshold.",
                     "exchange": "The exchange this data is from."},
    "ArbitrageOpportunity": {"market_id": None,
                             "buy_exchange": "Exchange where you would buy.",
                             "sell_exchange": "Exchange where you would sell.",
                             "buy_price": "Price to buy at (ask on buy exchange).",
                             "sell_price": "Price to sell at (bid on sell exchange).",
                             "raw_edge": "Raw edge before fees: sell_price - buy_price.",
                             "net_edge": "Net edge after estimated fees.",
                             "max_size": "Maximum executable size (min of available liquidity on both sides).",
                             "is_executable": "Whether this opportunity is executable (net_edge > 0 and max_size > 0)."},
    "EventArbitrageOpportunity": {"event_id": None, "exchange": None,
                                  "price_sum": "Sum of all outcome YES prices.",
                                  "overround": "Overround: sum - 1.0.",
                                  "direction": '"buy_all" if sum < 1 (outcomes underpriced), "sell_all" if sum > 1.',
                                  "net_edge": None, "is_executable": None},
    "ParityArbitrageOpportunity": dict.fromkeys(["market_id", "exchange", "yes_ask", "no_ask", "total_cost",
                                                 "raw_edge", "net_edge", "max_size", "is_executable"]),
    "LatencyArbOpportunity": {"direction": '"buy" or "sell"', "expected_price": None, "market_price": None,
                              "edge": None, "staleness_ms": None, "ref_price_change": None},
}


@pytest.mark.parametrize("name", RESULT_RECORDS)
def test_result_record_surface(name):
    cls = getattr(z, name)
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()
    for field, doc in RECORD_DOCS[name].items():
        d = cls.__dict__[field]
        # None: no published text; the field documents itself (tests/test_docs.py)
        assert (d.__doc__ == doc if doc is not None else d.__doc__), (name, field)
        assert type(d).__name__ == "getset_descriptor", (name, field)


# --- trigger rules ------------------------------------------------------------------

C, A = z.TriggerCondition, z.TriggerActionType


def test_trigger_rule_construction():
    r = z.TriggerRule("r", C.Above, 1.0, A.Alert)
    assert (r.name, r.condition, r.threshold, r.action_type, r.threshold_upper, r.cooldown_secs, r.hysteresis) == \
        ("r", C.Above, 1.0, A.Alert, 0.0, 60.0, 0.0)
    assert repr(r) == "TriggerRule(name='r', condition=Above, threshold=1.0000)"
    c = z.create_trigger("r", C.Above, 1.0, A.Alert)
    assert repr(c) == repr(r) and (c.cooldown_secs, c.threshold_upper, c.hysteresis) == (60.0, 0.0, 0.0)
    # nothing is validated
    w = z.create_trigger(name="w", condition=C.Between, threshold=2, action_type=A.KillSwitch,
                         threshold_upper=-1, cooldown_secs=-5, hysteresis=NAN)
    assert (w.threshold, w.threshold_upper, w.cooldown_secs) == (2.0, -1.0, -5.0) and math.isnan(w.hysteresis)
    assert isinstance(w.threshold, float)
    with pytest.raises(AttributeError):
        r.threshold = 2.0
    with pytest.raises(AttributeError):
        del r.name


@pytest.mark.parametrize("call,arg", [
    (lambda: z.TriggerRule("r", 0, 1.0, A.Alert), "condition"),
    (lambda: z.TriggerRule("r", C.Above, 1.0, C.Above), "action_type"),
    (lambda: z.TriggerRule(1, C.Above, 1.0, A.Alert), "name"),
    (lambda: z.create_trigger("r", C.Above, "1", A.Alert), "threshold"),
    (lambda: z.create_trigger("r", C.Above, 1.0, A.Alert, cooldown_secs=None), "cooldown_secs"),
    (lambda: z.evaluate_trigger("rule", 1.0), "rule"),
    (lambda: z.evaluate_trigger(z.TriggerRule("r", C.Above, 1.0, A.Alert), None), "current_value"),
    (lambda: z.evaluate_trigger(z.TriggerRule("r", C.Above, 1.0, A.Alert), 1.0, armed=1), "armed"),
])
def test_trigger_argument_conversion(call, arg):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        call()


# (condition, threshold, upper, hysteresis, current, previous, fired, reason)
TRIGGER_CASES = [
    (C.Above, 0.5, 0.0, 0.0, 0.4, 0.0, False, "0.4000 > 0.5000"),
    (C.Above, 0.5, 0.0, 0.1, 0.55, 0.0, True, "0.5500 > 0.4000"),
    (C.Above, 0.5, 0.0, 0.1, 0.45, 0.0, False, "0.4500 > 0.5000"),
    (C.Below, 0.5, 0.0, 0.1, 0.45, 0.0, True, "0.4500 < 0.6000"),
    (C.Below, 0.5, 0.0, 0.0, 0.7, 0.0, False, "0.7000 < 0.5000"),
    (C.CrossAbove, 0.5, 0.0, 0.0, 0.51, 0.5, True, "0.5100 crossed above 0.5000"),
    (C.CrossAbove, 0.5, 0.0, 0.0, 0.53, 0.52, False, "0.5300 crossed above 0.5000"),
    (C.CrossBelow, 0.5, 0.0, 0.0, 0.49, 0.5, True, "0.4900 crossed below 0.5000"),
    (C.CrossBelow, 0.5, 0.0, 0.0, 0.45, 0.48, False, "0.4500 crossed below 0.5000"),
    (C.PercentChange, 0.05, 0.0, 0.0, 110.0, 100.0, True, "10.00% change > 5.00%"),
    (C.PercentChange, 0.0, 0.0, 0.0, 3.0, 0.0, False, "0.00% change > 0.00%"),
    (C.PercentChange, 0.0, 0.0, 0.0, 3.0, -5e-11, False, "0.00% change > 0.00%"),
    (C.AbsoluteChange, 0.1, 0.0, 0.0, 0.2, 0.5, True, "0.3000 abs change > 0.1000"),
    (C.Between, 0.4, 0.0, 0.0, 0.5, 0.0, False, "0.5000 in [0.4000, 0.0000]"),
    (C.Between, 0.4, 0.6, 0.0, 0.6, 0.0, True, "0.6000 in [0.4000, 0.6000]"),
    (C.Outside, 0.4, 0.6, 0.0, 0.39, 0.0, True, "0.3900 outside [0.4000, 0.6000]"),
    (C.Outside, 0.4, 0.6, 0.0, NAN, 0.0, False, "NaN outside [0.4000, 0.6000]"),
    (C.Above, 0.5, 0.0, 0.0, INF, 0.0, True, "inf > 0.5000"),
]


@pytest.mark.parametrize("cond,t,u,h,cur,prev,fired,reason", TRIGGER_CASES)
def test_evaluate_trigger_conditions(cond, t, u, h, cur, prev, fired, reason):
    rule = z.create_trigger("rule-1", cond, t, A.Webhook, threshold_upper=u, hysteresis=h)
    res = z.evaluate_trigger(rule, cur, prev)
    assert (res.fired, res.reason) == (fired, reason)
    assert res.rule_name == "rule-1" and res.threshold == t and res.action_type == A.Webhook
    assert res.current_value == cur or math.isnan(cur)
    assert repr(res) == f"TriggerResult(rule='rule-1', fired={str(fired).lower()}, reason='{reason}')"


@pytest.mark.parametrize("last,now,armed,reason", [
    (100.0, 130.0, True, "cooldown active"),
    (100.0, 130.0, False, "cooldown active"),
    (100.0, 160.0, True, None),
    (100.0, 1000.0, False, "not armed"),
    (0.0, 0.0, False, "not armed"),
    (0.0, 130.0, True, None),
])
def test_evaluate_trigger_cooldown_and_arming(last, now, armed, reason):
    for cond in (C.Above, C.Outside, C.PercentChange):
        rule = z.TriggerRule("r", cond, 0.5, A.Order)
        res = z.evaluate_trigger(rule, 0.9, previous_value=0.1, last_fire_time=last, now=now, armed=armed)
        if reason:
            assert (res.fired, res.reason) == (False, reason)
        else:
            assert res.fired


# --- multi-leg toolkit --------------------------------------------------------------

def leg(m, size, price, exchange="paper"):
    return z.Leg(m, "yes", size, price, exchange)


def test_leg_record():
    l = z.Leg("m1", "yes", 10, 0.4)
    assert (l.market_id, l.side, l.size, l.price, l.exchange) == ("m1", "yes", 10.0, 0.4, "paper")
    assert repr(l) == "Leg(market='m1', side='yes', size=10.00, price=0.4000)"
    assert l.notional() == pytest.approx(4.0)
    assert z.Leg(market_id="", side="whatever", size=-3, price=7, exchange="k").size == -3.0  # no checks
    with pytest.raises(AttributeError):
        l.size = 2.0
    with pytest.raises(TypeError, match="'size'"):
        z.Leg("m1", "yes", "10", 0.4)
    with pytest.raises(TypeError, match="'side'"):
        z.Leg("m1", z.Side.Yes, 10, 0.4)


@pytest.mark.parametrize("legs,message", [
    ([], "no legs provided"),
    ([leg("m1", 0, 0.5)], "leg 0 has invalid size: 0"),
    ([leg("m1", 10, 0.5), leg("m2", 5, 1.0)], "leg 1 has invalid price: 1"),
    ([leg("m1", 10, 0.5), leg("m2", 5, 0.5), leg("", 10, 0.5)], "leg 2 has empty market_id"),
    ([leg("m1", -1, 2)], "leg 0 has invalid size: -1"),
    ([leg("m1", 2.5, -0.25)], "leg 0 has invalid price: -0.25"),
    ([leg("m1", 10, 0.5), leg("m2", 1, 0.99)], ""),
    ((leg("m1", 10, 0.5),), ""),
    # not-a-number sizes and prices are refused rather than passed as valid
    ([leg("m1", NAN, 0.5)], "leg 0 has invalid size: NaN"),
    ([leg("m1", INF, 0.5)], "leg 0 has invalid size: inf"),
    ([leg("m1", 1, NAN)], "leg 0 has invalid price: NaN"),
])
def test_validate_legs(legs, message):
    assert z.validate_legs(legs) == message


def test_aggregate_leg_risk():
    legs = [leg("a", 10, 0.4), leg("b", 5, 0.6), leg("c", 2, 0.5, "kalshi")]
    total, largest, venues = z.aggregate_leg_risk(legs)
    assert (total, largest, venues) == (pytest.approx(8.0), pytest.approx(4.0), 2)
    assert isinstance(venues, int)
    assert z.aggregate_leg_risk([leg("a", 1, 0.5, "Kalshi"), leg("b", 1, 0.5, "kalshi")])[2] == 2
    assert z.aggregate_leg_risk([]) == (0.0, 0.0, 0)
    assert z.aggregate_leg_risk([leg("a", -2, 0.5)]) == (-1.0, 0.0, 1)


def test_build_mock_result():
    legs = [leg("m1", 10, 0.4), leg("m2", 5, 0.6)]
    m = z.build_mock_result(legs, z.FillPolicy.AllOrNone, False)
    assert [r.status for r in m.legs] == [z.LegStatus.Failed] * 2
    assert [(r.filled_size, r.filled_price, r.order_id, r.leg_index, r.error) for r in m.legs] == \
        [(0.0, 0.0, "mock_0", 0, ""), (0.0, 0.0, "mock_1", 1, "")]
    assert (m.total_filled, m.total_legs, m.success, m.error) == (0, 2, False, "")
    assert m.total_notional == pytest.approx(7.0)
    assert m.fill_rate() == 0.0
    assert m.policy == z.FillPolicy.AllOrNone
    assert repr(m) == "MultiLegResult(policy=AllOrNone, filled=0/2, success=false)"

    m = z.build_mock_result(legs, z.FillPolicy.BestEffort, True)
    assert [r.status for r in m.legs] == [z.LegStatus.Filled] * 2
    assert [(r.market_id, r.filled_size, r.filled_price) for r in m.legs] == [("m1", 10.0, 0.4), ("m2", 5.0, 0.6)]
    assert (m.total_filled, m.fill_rate()) == (2, 1.0)
    assert repr(m.legs[0]) == "LegResult(idx=0, market='m1', status=Filled, filled=10.00)"
    assert repr(m) == "MultiLegResult(policy=BestEffort, filled=2/2, success=true)"
    # each read is a fresh list of copies
    assert m.legs is not m.legs and m.legs[0] is not m.legs[0]
    m.legs.clear()
    assert len(m.legs) == 2

    m = z.build_mock_result([], z.FillPolicy.DeltaNeutral, True)
    assert (m.total_legs, m.success, m.fill_rate(), m.legs) == (0, True, 0.0, [])
    for cls in ("LegResult", "MultiLegResult"):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
            getattr(z, cls)()


@pytest.mark.parametrize("call,arg", [
    (lambda: z.validate_legs("legs"), "legs"),
    (lambda: z.validate_legs(5), "legs"),
    (lambda: z.validate_legs([leg("m", 1, 0.5), "x"]), "legs"),
    (lambda: z.aggregate_leg_risk([None]), "legs"),
    (lambda: z.build_mock_result([], 0, True), "policy"),
    (lambda: z.build_mock_result([], z.LegStatus.Filled, True), "policy"),
    (lambda: z.build_mock_result([], z.FillPolicy.AllOrNone, 1), "success"),
])
def test_multi_leg_argument_conversion(call, arg):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        call()
