import copy
import math
import pickle

import pytest

import _zorvane as z

Y, N, L = z.Side.Yes, z.Side.No, z.Side.Long
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
NAN, INF = float("nan"), float("inf")


def raises(exc, text=None):
    return (exc, text)


# --- constructors: arguments -> result or (exception, exact message) -----------------

RISK_CASES = [
    ({}, None),
    ({"max_position_per_market": 0}, raises(ValueError, "max_position_per_market must be positive and finite")),
    ({"max_position_per_market": -1}, raises(ValueError, "max_position_per_market must be positive and finite")),
    ({"max_position_per_market": NAN}, raises(ValueError, "max_position_per_market must be positive and finite")),
    ({"max_position_per_market": INF}, raises(ValueError, "max_position_per_market must be positive and finite")),
    ({"max_portfolio_notional": -0.0}, raises(ValueError, "max_portfolio_notional must be positive and finite")),
    ({"max_daily_drawdown_pct": 0}, raises(ValueError, "max_daily_drawdown_pct must be positive and finite")),
    ({"max_order_size": 0, "price_min": 0}, raises(ValueError, "max_order_size must be positive and finite")),
    ({"rate_limit_sustained": 0}, raises(ValueError, "rate_limit_sustained must be positive")),
    ({"rate_limit_burst": 0}, raises(ValueError, "rate_limit_burst must be positive")),
    ({"rate_limit_burst": -1}, raises(OverflowError)),
    ({"rate_limit_burst": 4294967296}, raises(OverflowError)),
    ({"dedup_window_ms": -1}, raises(OverflowError)),
    ({"rate_limit_sustained": 50.0}, raises(TypeError, "rate_limit_sustained")),
    ({"dedup_window_ms": "1"}, raises(TypeError, "dedup_window_ms")),
    ({"max_position_per_event": 0}, raises(ValueError, "max_position_per_event must be positive and finite")),
    ({"max_position_per_event": NAN}, raises(ValueError, "max_position_per_event must be positive and finite")),
    ({"price_min": 0.5, "price_max": 0.5}, raises(ValueError, "price_min (0.5) must be less than price_max (0.5)")),
    ({"price_min": 1, "price_max": 0.5}, raises(ValueError, "price_min (1) must be less than price_max (0.5)")),
    ({"price_min": 0, "price_max": 0.005}, raises(ValueError, "price_min must be positive and finite")),
    ({"price_max": INF}, raises(ValueError, "price_max must be positive and finite")),
    # conversion is checked for every argument before any value
    ({"max_position_per_market": -1, "price_max": "x"}, raises(TypeError, "price_max")),
    ({"price_max": 5.0, "dedup_window_ms": 0}, None),
    ({"rate_limit_burst": 4294967295}, None),
]


@pytest.mark.parametrize("kwargs,outcome", RISK_CASES)
def test_risk_config_constructor(kwargs, outcome):
    check_constructor(z.RiskConfig, (), kwargs, outcome)


def test_risk_config_defaults_and_conversions():
    rc = z.RiskConfig()
    assert [getattr(rc, f) for f in ("max_position_per_market", "max_portfolio_notional", "max_daily_drawdown_pct",
                                     "max_order_size", "rate_limit_sustained", "rate_limit_burst", "dedup_window_ms",
                                     "max_position_per_event", "price_min", "price_max")] == \
        [100.0, 1000.0, 5.0, 50.0, 50, 300, 1000, None, 0.01, 0.99]
    rc = z.RiskConfig(10, max_position_per_event=25)
    assert rc.max_position_per_market == 10.0 and isinstance(rc.max_position_per_market, float)
    assert rc.max_position_per_event == 25.0 and isinstance(rc.max_position_per_event, float)
    assert z.RiskConfig.price_min.__doc__ == "Minimum valid limit-order price (default 0.01 for prediction markets)."
    with pytest.raises(AttributeError):
        rc.max_order_size = 1.0
    assert rc.max_order_size == 50.0


REQ = ("m1", Y, BUY, 10, 0.55)

REQUEST_CASES = [
    (REQ, {}, None),
    (("", Y, BUY, 10, -1.0), {}, raises(ValueError, "market_id must not be empty")),
    (("m1", Y, BUY, 0, -0.5), {}, raises(ValueError, "invalid price: -0.5 (must be finite and >= 0)")),
    (("m1", Y, BUY, 0, 0.0), {}, raises(ValueError, "invalid size: 0 (must be finite and > 0)")),
    (("m1", Y, BUY, 1, NAN), {}, raises(ValueError, "invalid price: NaN (must be finite and >= 0)")),
    (("m1", Y, BUY, INF, 0.5), {}, raises(ValueError, "invalid size: inf (must be finite and > 0)")),
    (("m1", Y, BUY, 1e-7, 0.5), {}, None),
    (("m1", Y, BUY, 1, 0), {}, None),
    (("m1", Y, BUY, 1, 1.5), {}, None),
    (("m1", Y, BUY, 1, -0.0), {}, None),
    (REQ, {"order_type": 0}, raises(TypeError, "order_type")),
    ((None, Y, BUY, 1, 0.5), {}, raises(TypeError, "market_id")),
    (REQ, {"post_only": 1}, raises(TypeError, "post_only")),
    (("m1", 0, BUY, 1, 0.5), {}, raises(TypeError, "side")),
    (("m1", Y, Y, 1, 0.5), {}, raises(TypeError, "order_side")),
    (("m1", Y, BUY, "1", 0.5), {}, raises(TypeError, "size")),
    (REQ, {"token_id": 5}, raises(TypeError, "token_id")),
    (("m1", Y), {}, raises(TypeError, "missing 3 required positional arguments: 'order_side', 'size', and 'price'")),
    (REQ, {"bogus": 1}, raises(TypeError, "unexpected keyword argument 'bogus'")),
    (REQ, {"market_id": "x"}, raises(TypeError, "multiple values for argument 'market_id'")),
]


@pytest.mark.parametrize("args,kwargs,outcome", REQUEST_CASES)
def test_order_request_constructor(args, kwargs, outcome):
    check_constructor(z.OrderRequest, args, kwargs, outcome)


def test_order_request_defaults_and_numpy_bool():
    r = z.OrderRequest(*REQ)
    assert (r.order_type, r.time_in_force, r.post_only, r.token_id, r.neg_risk) == \
        (z.OrderType.Limit, z.TimeInForce.GTC, True, None, False)
    assert repr(r) == str(r) == "OrderRequest(Yes Buy m1 x 10.0 @ 0.5500)"
    np = pytest.importorskip("numpy")
    assert z.OrderRequest(*REQ, post_only=np.bool_(False)).post_only is False


FILL = ("f1", "o1", "m1", N, SELL, 0.4, 2.5)

FILL_CASES = [
    (FILL, {}, None),
    (FILL, {"fee": -0.01}, None),
    (FILL, {"fee": INF}, raises(ValueError, "invalid fill fee: inf (must be finite)")),
    (FILL, {"multiplier": 0}, raises(ValueError, "invalid fill multiplier: 0 (must be finite and > 0)")),
    (("f", "o", "m", Y, BUY, -1, 0), {}, raises(ValueError, "invalid fill price: -1 (must be finite and >= 0)")),
    (("f", "o", "m", Y, BUY, 0.5, 0), {}, raises(ValueError, "invalid fill size: 0 (must be finite and > 0)")),
    (("f", "o", "m", Y, BUY, 0.5, 0.25), {"multiplier": NAN},
     raises(ValueError, "invalid fill multiplier: NaN (must be finite and > 0)")),
    (FILL, {"exchange": None}, raises(TypeError, "exchange")),
    (FILL, {"is_maker": 0}, raises(TypeError, "is_maker")),
    (FILL, {"timestamp": NAN}, None),  # timestamps are not validated
]


@pytest.mark.parametrize("args,kwargs,outcome", FILL_CASES)
def test_fill_constructor(args, kwargs, outcome):
    check_constructor(z.Fill, args, kwargs, outcome)


def test_fill_defaults_and_repr():
    f = z.Fill(*FILL)
    assert (f.fee, f.timestamp, f.token_id, f.exchange, f.is_maker, f.multiplier) == (0.0, 0.0, None, "", False, 1.0)
    assert repr(f) == "Fill(No Sell m1 2.5 @ 0.4000)"


QUOTE_CASES = [
    ((0.5, 0.5, 1), None),
    ((0.6, 0.5, 1), raises(ValueError, "Quote bid (0.6) must not exceed ask (0.5)")),
    ((2.0, 1.0, 1.0), raises(ValueError, "Quote bid (2) must not exceed ask (1)")),
    ((NAN, -1, 0), raises(ValueError, "Quote values must be finite")),
    ((-0.1, 0.5, 0), raises(ValueError, "Quote bid and ask must be non-negative")),
    ((-0.0, 0.5, 1), None),
    ((0.1, 0.5, 0), raises(ValueError, "Quote size must be positive")),
    (("0.1", 0.5, 1), raises(TypeError, "bid")),
]


@pytest.mark.parametrize("args,outcome", QUOTE_CASES)
def test_quote_constructor(args, outcome):
    check_constructor(z.Quote, args, {}, outcome)


def test_quote_helpers():
    q = z.Quote(0.5, 0.5, 1)
    assert (q.mid(), q.spread()) == (0.5, 0.0)
    assert repr(z.Quote(0.45, 0.55, 10)) == "Quote(bid=0.4500, ask=0.5500, size=10.0)"
    assert z.Quote(bid=1, ask=2, size=3).bid == 1.0


def check_constructor(cls, args, kwargs, outcome):
    if outcome is None:
        cls(*args, **kwargs)
        return
    exc, text = outcome
    with pytest.raises(exc) as info:
        cls(*args, **kwargs)
    if text is not None:
        if exc is ValueError:
            assert str(info.value) == text
        else:
            assert text in str(info.value)


# --- representations: rounding edges on the exact binary value ------------------------

@pytest.mark.parametrize("size,price,text", [
    (10, 0.55, "OrderRequest(Yes Buy m1 x 10.0 @ 0.5500)"),
    (0.05, 0.12345, "OrderRequest(Yes Buy m1 x 0.1 @ 0.1235)"),   # 0.05 is above the tie in binary
    (0.25, 0.00005, "OrderRequest(Yes Buy m1 x 0.2 @ 0.0001)"),   # 0.25 is an exact tie: to even
    (0.35, 0.00015, "OrderRequest(Yes Buy m1 x 0.3 @ 0.0001)"),   # both just below their ties in binary
])
def test_request_repr_rounding(size, price, text):
    assert repr(z.OrderRequest("m1", Y, BUY, size, price)) == text


@pytest.mark.parametrize("value", [0.05, 0.15, 0.25, 2.675, 1.005, 1e300, 123456.78125, 5e-5, 0.00015,
                                   1.00005, 2.5e-16, 7.0, 1e22])
def test_repr_decimals_match_pythons_exact_rounding(value):
    # Python's own fixed formatting rounds the exact binary value, ties to even.
    r = z.OrderRequest("m1", Y, BUY, value, value)
    assert repr(r) == f"OrderRequest(Yes Buy m1 x {value:.1f} @ {value:.4f})"
    p = z.Fill("f", "o", "m1", Y, BUY, value, value)
    assert repr(p) == f"Fill(Yes Buy m1 {value:.1f} @ {value:.4f})"


def test_records_without_constructor():
    for cls in (z.Order, z.Position, z.ContingentOrder, z.EngineStatus):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
        with pytest.raises(TypeError):
            cls.__new__(cls)


def test_record_attributes_are_read_only_and_undeletable():
    r = z.OrderRequest(*REQ)
    with pytest.raises(AttributeError, match="^attribute 'size' of '[\\w.]*OrderRequest' objects is not writable$"):
        r.size = 1.0
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del r.size
    with pytest.raises(AttributeError):
        r.extra = 1  # no __dict__
    assert r.size == 10.0


def test_enum_attributes_are_fresh_members():
    r = z.OrderRequest(*REQ)
    a, b = r.side, r.side
    assert a == b == Y and a is not b and a is not Y
    assert {Y: 1, N: 2}[r.side] == 1


def test_records_compare_by_value():
    assert z.OrderRequest(*REQ) == z.OrderRequest(*REQ)
    assert hash(z.OrderRequest(*REQ)) == hash(z.OrderRequest(*REQ))
    assert z.OrderRequest(*REQ) != z.OrderRequest(*REQ, token_id="t")
    assert z.Market("m1") == z.Market("m1") and z.Market("m1") != z.Market("m2")
    with pytest.raises(TypeError, match="unhashable"):
        hash(z.Market("m1"))  # its attributes can be assigned


# --- market, outcome, event ------------------------------------------------------------

def test_market_defaults_and_conversions():
    m = z.Market("m1")
    assert (m.name, m.slug, m.exchange, m.active, m.neg_risk) == ("", "", "paper", True, False)
    for f in ("expiry", "yes_token_id", "no_token_id", "condition_id", "ticker", "event_id", "outcome_name",
              "asset_class", "underlying", "strike_price", "option_type", "multiplier"):
        assert getattr(m, f) is None
    assert repr(m) == "Market(id='m1', name='', exchange='paper')"
    assert z.Market("m", strike_price=100).strike_price == 100.0
    for kwargs in ({"expiry": 1.5}, {"active": 1}, {"name": None}):
        with pytest.raises(TypeError, match=list(kwargs)[0]):
            z.Market("m", **kwargs)
    m.name = "renamed"
    m.strike_price = None
    assert (m.name, m.strike_price) == ("renamed", None)
    with pytest.raises(TypeError):
        m.active = 1
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.name
    assert m.name == "renamed"


@pytest.mark.parametrize("cls", [z.Market, z.Outcome])
def test_token_id_by_side(cls):
    both = cls("m", "x", yes_token_id="ty", no_token_id="tn") if cls is z.Outcome else \
        cls("m", yes_token_id="ty", no_token_id="tn")
    assert [both.token_id(s) for s in (Y, N, L)] == ["ty", "tn", None]
    none = cls("m", "x") if cls is z.Outcome else cls("m")
    assert [none.token_id(s) for s in (Y, N, L)] == [None, None, None]
    with pytest.raises(TypeError, match="side"):
        both.token_id(0)


@pytest.mark.parametrize("given,stored", [(1.5, 1.0), (-0.2, 0.0), (NAN, 0.0), (INF, 0.0), (-INF, 0.0), (0.25, 0.25)])
def test_outcome_clamps_yes_price_at_construction(given, stored):
    o = z.Outcome("A", "m-a", yes_price=given)
    assert o.yes_price == stored
    o.yes_price = 0.75
    assert o.yes_price == 0.75


# An assignment takes only a price the constructor keeps as given: anything
# else is refused and the price stays, so a pickled or copied outcome always
# comes back with the same price.
@pytest.mark.parametrize("bad", [NAN, INF, -INF, -1.0, 1e308, 1.0000001, -0.0000001, 5])
def test_outcome_refuses_an_assigned_price_outside_zero_to_one(bad):
    o = z.Outcome("A", "m-a", yes_price=0.25)
    with pytest.raises(ValueError, match=r"yes_price must be a finite number in \[0, 1\]"):
        o.yes_price = bad
    assert o.yes_price == 0.25
    with pytest.raises(TypeError):
        o.yes_price = None
    for good in (0.0, 1.0, 0.3, 1):
        o.yes_price = good
        assert o.yes_price == good
        assert pickle.loads(pickle.dumps(o)).yes_price == good
        assert copy.deepcopy(o).yes_price == good


def test_outcome_repr_and_type_checks():
    o = z.Outcome("A", "m-a", yes_price=0.25)
    assert repr(o) == "Outcome(name='A', market_id='m-a', yes_price=0.2500)"
    o.yes_price = 1
    assert repr(o) == "Outcome(name='A', market_id='m-a', yes_price=1.0000)"
    with pytest.raises(TypeError):
        z.Outcome("A", "m", yes_price=None)


def test_event_holds_outcomes_by_value():
    a = z.Outcome("A", "m-a", "ya", "na")
    e = z.Event("E1", "Election", [a, z.Outcome("B", "m-b"), z.Outcome("A", "m-a2")], neg_risk=True)
    assert repr(e) == "Event(id='E1', name='Election', outcomes=3, exchange='polymarket')"
    a.name = "changed"
    e.outcomes.append(z.Outcome("C", "m-c"))
    assert e.outcome_count() == 3 and e.outcome_names() == ["A", "B", "A"]
    assert e.outcome_by_name("A").market_id == "m-a"      # first match in list order
    assert e.outcome_by_name("a") is None
    e.outcomes = (z.Outcome("Z", "m-z"),)
    assert e.outcome_names() == ["Z"]
    assert e.outcomes[0] is not e.outcomes[0]


def test_event_to_markets():
    e = z.Event("E1", "Election", [z.Outcome("A", "m-a", "ya", "na", 0.3)], neg_risk=True, condition_id="c",
                expiry="2026-12-31")
    (m,) = e.to_markets()
    assert (m.id, m.slug, m.name, m.exchange, m.active, m.neg_risk, m.event_id, m.outcome_name) == \
        ("m-a", "m-a", "Election - A", "polymarket", True, True, "E1", "A")
    assert (m.yes_token_id, m.no_token_id, m.condition_id, m.expiry) == ("ya", "na", "c", "2026-12-31")
    assert all(getattr(m, f) is None for f in ("ticker", "asset_class", "underlying", "strike_price",
                                                "option_type", "multiplier"))


def test_empty_event_and_bad_outcomes():
    e = z.Event("E", "n", [])
    assert (e.outcome_count(), e.outcome_names(), e.outcome_by_name("x"), e.to_markets()) == (0, [], None, [])
    for bad in ("AB", [z.Outcome("A", "m"), "x"], iter([z.Outcome("A", "m")])):
        with pytest.raises(TypeError, match="outcomes"):
            z.Event("E", "n", bad)


# --- order book --------------------------------------------------------------------------

def test_empty_orderbook():
    s = z.OrderbookSnapshot()
    assert (s.timestamp, s.source, s.bids(), s.asks(), s.best_bid(), s.best_ask()) == (0.0, "", [], [], None, None)
    assert (s.mid(), s.spread(), s.vwap_mid(), s.imbalance()) == (0.0, 0.0, 0.0, 0.5)
    assert math.copysign(1, s.bid_depth()) == -1.0
    assert s.depth_within(0.1) == (0.0, 0.0)
    assert repr(s) == "OrderbookSnapshot(bids=0 asks=0 spread=0.0000 mid=0.0000)"
    assert z.OrderbookSnapshot(5, source="feed").timestamp == 5.0
    for call in (lambda: s.vwap_mid(None), lambda: s.imbalance("1"), lambda: z.OrderbookSnapshot(source=1)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(OverflowError):
        s.bid_depth(-1)
    with pytest.raises(AttributeError):
        s.source = "x"


@pytest.mark.parametrize("cls", [z.RiskConfig, z.OrderRequest, z.Fill, z.Quote, z.Market, z.Outcome, z.Event,
                                 z.OrderbookSnapshot, z.Engine])
def test_uninitialised_instances_are_refused(cls):
    # Cls.__new__(Cls) skips the constructor: using such an object must raise,
    # never read unconstructed memory or pass validation it never had.
    raw = cls.__new__(cls)
    probe = {z.Engine: lambda: raw.status(), z.RiskConfig: lambda: raw.price_min}.get(cls, lambda: repr(raw))
    with pytest.raises(TypeError, match="was never initialized"):
        probe()
    if cls is z.RiskConfig:
        with pytest.raises(TypeError, match="was never initialized"):
            z.Engine(risk_config=raw)
