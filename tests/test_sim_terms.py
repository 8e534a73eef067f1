"""The in-process venue standing in for a live venue: that venue's order rules
with its live client's exact refusals, its fee schedule on real fills, and the
account's cash."""
import gc
import math

import pytest

import _zorvane as z
import zorvane
from fakes.kit import hub, reply
import test_kalshi as ks_t
import test_polymarket as pm_t

# Started while tests are collected: the library reads the fakes' endpoints once.
hub()

Y, N = z.Side.Yes, z.Side.No
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
PM_TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
KS_TICKER = "KXBTCD-26MAR01-T100000"


@pytest.fixture
def live():
    """A live engine against the venue's fake, by venue name."""
    made = []

    def make(venue):
        if venue == "polymarket":
            # The fakes are mounted once per process: the same credentials as
            # the venue's own tests, so whichever mounts first serves both.
            m = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"],
                            api_key=pm_t.API_KEY, secret=pm_t.SECRET, passphrase=pm_t.PASSPHRASE,
                            neg_risk_tokens=[pm_t.NEG_TOKEN])
            m.reset(version=2)
            e = pm_t.engine(m)
        else:
            m = hub().mount("kalshi", "fakes.kalshi:FakeKalshi", key_id=ks_t.KEY_ID, public_pem=ks_t.PUBLIC)
            m.reset(legacy_only=False, page_size=100, structure="linear_cent")
            e = ks_t.engine(m)
        made.append(e)
        return m, e

    # An engine cancels the account's orders when dropped: dropped here, not mid-way through a later test.
    gc.collect()
    yield make
    made.clear()
    gc.collect()


def sim(venue=None, **kw):
    e = z.Engine(exchange_type="book_sim", **kw)
    if venue:
        e._set_venue_rules(venue)
    return e


def order(venue, price, size, **kw):
    market = PM_TOKEN if venue == "polymarket" else KS_TICKER
    token = PM_TOKEN if venue == "polymarket" else None
    return z.OrderRequest(market, Y, BUY, size, price, token_id=token, **kw)


def buy(market, size, price):
    return z.OrderRequest(market, Y, BUY, size, price, post_only=False)


def refusal(engine, request):
    with pytest.raises(Exception) as info:
        engine.submit_order(request)
    return type(info.value), str(info.value)


# The fakes' terms: Polymarket's tick 0.01 and minimum 5 shares, Kalshi's cent grid on whole contracts.
TERMS = {"polymarket": dict(tick_size=0.01, min_size=5.0), "kalshi": dict(tick_size=0.01, fractional=False)}


@pytest.mark.parametrize("venue,price,size", [
    ("polymarket", 0.485, 10.0),   # off the tick grid
    ("polymarket", 0.50, 2.5),     # under the market's minimum
    ("polymarket", 0.50, 10.001),  # more decimals than the venue takes
    ("kalshi", 0.555, 10.0),       # off the cent grid
    ("kalshi", 0.55, 1.5),         # not whole contracts
])
def test_the_sim_refuses_as_the_live_client_refuses(live, venue, price, size):
    _, live_engine = live(venue)
    expected = refusal(live_engine, order(venue, price, size))
    e = sim(venue)
    market = PM_TOKEN if venue == "polymarket" else KS_TICKER
    e._set_market_rules(market, **TERMS[venue])
    assert refusal(e, order(venue, price, size)) == expected
    assert e.open_orders() == []
    # No venue named: today's venue takes it.
    assert sim().submit_order(order(venue, price, size)).startswith("bs")


@pytest.mark.parametrize("venue,path,body", [
    ("polymarket", "/order", '{"error":"not enough balance / allowance"}'),
    ("kalshi", "/portfolio/events/orders", '{"error":{"code":"insufficient_balance","message":"insufficient balance"}}'),
])
def test_cash_refusals_read_as_the_venues(live, venue, path, body):
    fake, live_engine = live(venue)
    fake.script("POST", path, reply(400, body=body))
    expected = refusal(live_engine, order(venue, 0.50, 10.0))
    e = sim(venue)
    e._set_cash(4.0)
    assert refusal(e, order(venue, 0.50, 10.0)) == expected
    assert e._cash() == (4.0, 0.0)


def test_cash_reserved_settled_and_refused_without_a_venue():
    e = sim(paper_fee_rate=0.0)
    e._set_cash(10.0)
    e.update_book("m", [(0.40, 10.0)], [(0.60, 10.0)], 1.0)
    oid = e.submit_order(buy("m", 10.0, 0.50))
    assert e._cash() == (10.0, 5.0)
    with pytest.raises(zorvane.OrderError, match=r"^order error: book_sim: order needs 6 but only 5 cash is free$"):
        e.submit_order(buy("m", 10.0, 0.60))
    e.cancel_order(oid)
    assert e._cash() == (10.0, 0.0)
    e.submit_order(buy("m", 10.0, 0.60))  # takes the ask
    e.tick("m", 0.0)
    assert e._cash() == pytest.approx((4.0, 0.0))
    e._set_cash(None)  # no limit; the balance is still kept
    e.submit_order(buy("m", 30.0, 0.50))
    assert e._cash() == pytest.approx((4.0, 15.0))


def test_tick_size_changes_at_a_time_keep_the_other_terms():
    e = sim("polymarket")
    e._set_market_rules("m", tick_size=0.01, min_size=5.0)
    e._set_market_rules("m", tick_size=0.001, from_time=100.0)
    e.update_book("m", [(0.40, 10.0)], [(0.60, 10.0)], 50.0)
    with pytest.raises(ValueError, match=r"price 0\.505 is not on the market's tick size 0\.01$"):
        e.submit_order(buy("m", 10.0, 0.505))
    e.update_book("m", [(0.40, 10.0)], [(0.60, 10.0)], 150.0)
    assert e.submit_order(buy("m", 10.0, 0.505)).startswith("bs")
    with pytest.raises(ValueError, match=r"size 2\.5 is below the market's minimum order size of 5 shares$"):
        e.submit_order(buy("m", 2.5, 0.50))


def fills_of(e, market):
    e.tick(market, 0.0)
    return [f for f in e.recent_fills() if f.market_id == market]


def test_fees_by_schedule_on_real_fills():
    e = sim()
    models = z._fee_models()
    schedule = dict(models["kalshi"])
    schedule["model"] = dict(schedule["model"], maker=0.0175)  # a market with maker fees
    schedule["markets"] = {"free": [{"from": None, "model": {"kind": "flat", "taker": 0.0, "maker": 0.0}}],
                           "poly": [{"from": None, "model": models["polymarket"]["model"]}]}
    e._set_fee_schedule(schedule)
    e._set_cash(100.0)
    # Kalshi's per order: the taker part and the maker part of one order pay
    # the rises of its rounded total, ceil(0.0525) then ceil(0.0525 + 0.030625).
    e.update_book("k", [(0.40, 10.0)], [(0.50, 3.0)], 1.0)
    e.submit_order(buy("k", 10.0, 0.50))
    e.update_book("k", [(0.40, 10.0)], [(0.50, 7.0)], 2.0)
    fees = [f.fee for f in fills_of(e, "k")]
    assert fees == pytest.approx([0.06, 0.03]) and math.isclose(sum(fees), 0.09)
    # Polymarket's per fill floor to 0.00001, at the default rate.
    e.update_book("poly", [], [(0.65, 10.0)], 3.0)
    e.submit_order(buy("poly", 10.0, 0.65))
    assert [f.fee for f in fills_of(e, "poly")] == pytest.approx([0.11375])  # 10 * 0.05 * 0.65 * 0.35
    e.update_book("free", [], [(0.50, 10.0)], 4.0)
    e.submit_order(buy("free", 10.0, 0.50))
    assert [f.fee for f in fills_of(e, "free")] == [0.0]
    assert e._cash()[0] == pytest.approx(100.0 - 5.0 - 0.09 - 6.5 - 0.11375 - 5.0)


@pytest.mark.parametrize("call,error", [
    (lambda e: e._set_venue_rules("nasdaq"), ValueError),
    (lambda e: e._set_fee_schedule({"model": {"kind": "steep"}}), ValueError),
    (lambda e: e._set_fee_schedule({"model": {"taker": float("nan")}}), ValueError),
    (lambda e: e._set_fee_schedule({"modle": {}}), ValueError),
    (lambda e: e._set_cash(float("inf")), ValueError),
    (lambda e: e._set_market_rules("m", tick_size=0.0), ValueError),
    (lambda e: e._cash(exchange="nope"), ValueError),
])
def test_bad_terms_are_refused(call, error):
    with pytest.raises(error):
        call(sim())


def test_fee_models_name_their_sources():
    models = z._fee_models()
    assert {"polymarket", "kalshi"} <= set(models)
    for entry in models.values():
        assert entry["source"].startswith("https://") and len(entry["as_of"]) == 10
    assert models["kalshi"]["model"] == {"kind": "curve", "taker": 0.07, "maker": 0.0, "exponent": 1.0,
                                         "round": 0.01, "rounding": "up", "per": "order"}


# -- every price checked before any reserve, the reserve never overflowing -----------------

# The engine's limits let every limit price through but 0 (its range starts above 0); a market
# order skips the price range and is valued at price_max, so it keeps the default range.
WIDE = dict(price_min=5e-324, price_max=1e308, max_portfolio_notional=1.7976931348623157e308, dedup_window_ms=0)
NARROW = dict(dedup_window_ms=0)
LIMIT, MARKET = z.OrderType.Limit, z.OrderType.Market
# What each venue takes, by order type and price (the rest refused before anything is reserved):
# no venue takes any finite price not below 0 (a cash limit refuses what no cash covers);
# Polymarket, its market's tick not known, only prices inside its finest tick's range;
# Kalshi a market order without a price (it goes at the extreme), and no limit price outside (0, 1).
TAKEN = {
    None: {(LIMIT, 2.0), (LIMIT, 5e-324), (MARKET, 0.0), (MARKET, 5e-324)},
    "polymarket": set(),
    "kalshi": {(MARKET, 0.0)},
}
PRICES = [1e308, 2.0, 0.0, 5e-324]


def cash_case(exchange, venue, kind, price, side):
    risk = z.RiskConfig(**(WIDE if kind == LIMIT else NARROW))
    e = sim(venue, paper_fee_rate=0.0, risk_config=risk) if exchange == "book_sim" else \
        z.Engine(exchange_type="paper", paper_fee_rate=0.0, risk_config=risk)
    if exchange == "paper" and venue:
        e._set_venue_rules(venue)
    e._set_cash(10.0)
    # A market order is sized so that its reserve at the top of the range is all the cash; a limit
    # order of one contract (the risk check values it at its price).
    size = 10.0 if kind == MARKET else 1.0
    request = z.OrderRequest("m", Y, side, size, price, order_type=kind, post_only=False,
                             time_in_force=z.TimeInForce.FAK if kind == MARKET else z.TimeInForce.GTC)
    return e, request


def trade_on(e, exchange, t):
    if exchange == "book_sim":
        e.update_book("m", [(0.40, 100.0)], [(0.60, 100.0)], t)
        e.tick("m", 0.0)
    else:
        e.tick("m", 0.60)


@pytest.mark.parametrize("exchange", ["book_sim", "paper"])
@pytest.mark.parametrize("venue", [None, "polymarket", "kalshi"])
@pytest.mark.parametrize("kind", [LIMIT, MARKET], ids=["limit", "market"])
@pytest.mark.parametrize("price", PRICES, ids=["1e308", "2.0", "0", "5e-324"])
@pytest.mark.parametrize("side", [BUY, SELL], ids=["buy", "sell"])
def test_a_price_out_of_the_venues_range_is_refused_before_any_reserve(exchange, venue, kind, price, side):
    if exchange == "paper" and venue == "kalshi":
        pytest.skip("the paper venue does not net positions")
    e, request = cash_case(exchange, venue, kind, price, side)
    # A sell of what is not held: refused at every venue but Kalshi's, which opens the NO side.
    taken = (kind, price) in TAKEN[venue] and (side == BUY or venue == "kalshi")
    if taken:
        e.submit_order(request)
    else:
        with pytest.raises(Exception) as got:
            e.submit_order(request)
        # The venue's refusal, not the engine's limits (but for a limit price of 0, below any range they take).
        assert isinstance(got.value, zorvane.RiskError) == (kind == LIMIT and price == 0.0), got.value
        assert e._cash() == (10.0, 0.0) and e.open_orders() == []
    for t in (1.0, 2.0, 3.0):
        trade_on(e, exchange, t)
        balance, reserved = e._cash()
        assert balance >= 0.0 and 0.0 <= reserved <= balance + 1e-9


@pytest.mark.parametrize("price", [math.nan, math.inf, -1.0])
def test_a_price_no_venue_takes_is_refused_when_the_order_is_made(price):
    for kind in (LIMIT, MARKET):
        with pytest.raises(ValueError, match=r"^invalid price: .* \(must be finite and >= 0\)$"):
            z.OrderRequest("m", Y, BUY, 1.0, price, order_type=kind)


def test_kalshi_market_sells_reserve_the_collateral_of_what_they_open():
    # Five contracts of NO collateral in the cash: a market sell of YES opens NO at up to 1 each,
    # whatever price it carries, so a second sell of 5 does not fit; the balance never goes below 0.
    e = sim("kalshi", paper_fee_rate=0.0)
    e._set_cash(5.0)
    sell = z.OrderRequest(KS_TICKER, Y, SELL, 5.0, 0.0, order_type=MARKET, post_only=False)
    with pytest.raises(ValueError, match=r"kalshi: price 2 is outside the venue's prices"):
        e.submit_order(z.OrderRequest(KS_TICKER, Y, SELL, 5.0, 2.0, order_type=MARKET, post_only=False))
    e.submit_order(sell)  # rests: the market has no book yet
    assert e._cash() == (5.0, 5.0)
    with pytest.raises(zorvane.VenueError, match="insufficient_balance"):
        e.submit_order(sell)
    e.update_book(KS_TICKER, [(0.40, 100.0)], [(0.60, 100.0)], 1.0)
    e.tick(KS_TICKER, 0.0)
    balance, reserved = e._cash()
    assert balance == pytest.approx(5.0 - 5 * 0.60) and balance >= 0.0 and reserved == 0.0
    assert [(p.side, p.size) for p in e.positions() if p.size] == [(N, 5.0)]


def test_a_resting_buy_reserves_its_maker_fee_and_a_taker_rate_step_leaves_free_cash_above_zero():
    """Cash 10, Polymarket's rules, a book 0.39 / 0.41 every second; a buy of 24 @ 0.40 rests from 1 s; the
    taker rate is 0.02 until 10 s, then 0.10. A resting order fills only as a maker, and Polymarket's makers
    pay nothing: it holds back 24 × 0.40 = 9.6, before and after the step. (Before: the reserve was re-priced
    at the taker rate, 9.76619 then 10.23095 at 10 s, free cash -0.23095, and a 5 @ 0.01 probe at 12 s was
    refused.)"""
    e = sim("polymarket")
    poly = z._fee_models()["polymarket"]["model"]
    at = [{"from": None, "model": dict(poly, taker=0.02, maker=0.0)},
          {"from": 10.0, "model": dict(poly, taker=0.10, maker=0.0)}]
    e._set_fee_schedule({"model": dict(poly, maker=0.0), "markets": {"m": at}})
    e._set_cash(10.0)
    held = []
    for t in range(13):
        e.update_book("m", [(0.39, 100.0)], [(0.41, 100.0)], float(t))
        if t == 1:
            e.submit_order(buy("m", 24.0, 0.40))
        if t >= 1:
            held.append(e._cash())
    assert held == [pytest.approx((10.0, 9.6), abs=1e-12)] * 12
    # The probe takes the ask's side of nothing (0.01 rests too), and is covered: 5 × 0.01 and at most
    # 5 × 0.10 × 0.01 × 0.99 of taker fee, rounded to Polymarket's 0.00001, of the 0.4 free.
    e.submit_order(buy("m", 5.0, 0.01))
    assert e._cash() == pytest.approx((10.0, 9.6 + 0.05), abs=1e-12)
    balance, reserved = e._cash()
    assert balance - reserved >= 0.0


def test_an_order_on_its_way_reserves_the_taker_fee_in_force_and_makers_fees_to_come():
    """An order not yet resting may take liquidity as it arrives, at the rule in force then; once resting,
    only a later maker rate can apply: hand figures from the curve fee = shares × rate × p × (1 − p)."""
    e = sim("polymarket")
    poly = z._fee_models()["polymarket"]["model"]
    # Maker fees rise at 10 s: the resting order holds back the most it can yet be charged, from the start.
    at = [{"from": None, "model": dict(poly, taker=0.02, maker=0.0)},
          {"from": 10.0, "model": dict(poly, taker=0.02, maker=0.05)}]
    e._set_fee_schedule({"model": dict(poly, maker=0.0), "markets": {"m": at}})
    e._set_cash(10.0)
    e.update_book("m", [(0.39, 100.0)], [(0.41, 100.0)], 1.0)
    e.submit_order(buy("m", 20.0, 0.40))
    maker_later = 20 * 0.05 * 0.40 * 0.60
    assert e._cash() == pytest.approx((10.0, 8.0 + maker_later), abs=1e-9)
    e.update_book("m", [(0.39, 100.0)], [(0.41, 100.0)], 11.0)
    assert e._cash() == pytest.approx((10.0, 8.0 + maker_later), abs=1e-9)
