"""The book-simulating venue as a strategy drives it: update_trades, update_book,
tick and the order methods of an Engine built with exchange_type="book_sim"."""
import math
import sqlite3

import pytest

import _zorvane as z

Y = z.Side.Yes
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
MARKET = z.OrderType.Market
GTC, FOK, FAK = z.TimeInForce.GTC, z.TimeInForce.FOK, z.TimeInForce.FAK
ST = z.OrderStatus
NAN, INF = float("nan"), float("inf")

MAKER, TAKER = 0.01, 0.02
NO_DEDUP = dict(dedup_window_ms=0)


def engine(**kw):
    kw.setdefault("risk_config", z.RiskConfig(**NO_DEDUP))
    kw.setdefault("paper_maker_fee_rate", MAKER)
    kw.setdefault("paper_taker_fee_rate", TAKER)
    return z.Engine(exchange_type="book_sim", **kw)


def req(market="m", order_side=BUY, size=1.0, price=0.5, side=Y, **kw):
    # Most cases here take liquidity on arrival, which a post-only order may
    # not: orders are plain unless a case makes them post-only.
    kw.setdefault("post_only", False)
    return z.OrderRequest(market, side, order_side, size, price, **kw)


def hold(e, size, market="m", price=0.30):
    """Buys `size` on the venue, so that there is something to sell; leaves the
    market's book empty. Returns the buy's fill."""
    for t in range(100):  # a fill model may let some books pass
        e.update_book(market, [], [(price, size)], 50.0)
        if t == 0:
            e.submit_order(req(market, size=size, price=price))
        if e.tick(market, 0.5):
            break
    else:
        raise AssertionError("the holding's buy never filled")
    e.update_book(market, [], [], 50.0)
    return e.recent_fills()[-1]


def fill_key(f):
    return (f.order_id, f.market_id, f.order_side, f.size, f.price, f.fee, f.is_maker, f.timestamp)


def order(e, oid):
    (o,) = [o for o in e.open_orders() if o.id == oid] or [None]
    return o


# --- uniform draws of a seed, computed independently of the module --------------------------

_M64 = (1 << 64) - 1


def _rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & _M64


def uniforms(seed):
    """SplitMix64 seeds four words of xoshiro256++; each draw is (x >> 11) * 2^-53."""
    s, state = seed, []
    for _ in range(4):
        s = (s + 0x9E3779B97F4A7C15) & _M64
        x = s
        x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & _M64
        x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & _M64
        state.append(x ^ (x >> 31))
    while True:
        s0, s1, s2, s3 = state
        out = (_rotl((s0 + s3) & _M64, 23) + s0) & _M64
        t = (s1 << 17) & _M64
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        s3 = _rotl(s3, 45)
        state = [s0, s1, s2, s3]
        yield (out >> 11) * 2.0 ** -53


def test_reference_generator_first_draw():
    # Guards the reference itself: the well-known first output of seed 12345.
    assert next(uniforms(12345)) == 0.5530478066930038


# --- worked walks -----------------------------------------------------------------------------

LADDER = [(0.50, 4), (0.54, 4), (0.56, 5)]
CROSSED_BIDS, CROSSED_ASKS = [(0.60, 5)], [(0.40, 5)]

# (engine kwargs, bids, asks, request kwargs, expected fills: one (size, price, is_maker) per level
# walked, or None). A taker walking several levels gets one fill per level, as the venues report it.
WALKS = {
    "the level above the limit stops the walk":
        ({}, [], LADDER, dict(size=10, price=0.55), [(4, 0.50, False), (4, 0.54, False)]),
    "temporary impact lifts the second level above the limit":
        (dict(impact_temporary_bps=100.0), [], LADDER, dict(size=10, price=0.55), [(4, 0.50, False)]),
    "market sell walks the bids":
        ({}, [(0.40, 1), (0.30, 5)], [], dict(order_side=SELL, size=3, price=0.0, order_type=MARKET),
         [(1, 0.40, False), (2, 0.30, False)]),
    # the second level's step is 1e6 bps x 1 lot before it: 0.30 - 100, floored at 0
    "a sell's execution price never goes below zero":
        (dict(impact_temporary_bps=1e6), [(0.40, 1), (0.30, 5)], [],
         dict(order_side=SELL, size=3, price=0.0, order_type=MARKET), [(1, 0.40, False), (2, 0.0, False)]),
    "FOK short of liquidity gets nothing":
        ({}, [], [(0.50, 4), (0.54, 4)], dict(size=10, price=0.99, time_in_force=FOK), None),
    "FOK with enough liquidity fills whole":
        ({}, [], [(0.50, 4), (0.54, 8)], dict(size=10, price=0.99, time_in_force=FOK),
         [(4, 0.50, False), (6, 0.54, False)]),
    "FAK takes what is there":
        ({}, [], [(0.50, 4)], dict(size=10, price=0.60, time_in_force=FAK), [(4, 0.50, False)]),
    # crossing on arrival takes liquidity, whatever side of the mid it is on
    "crossed book: a buy below the mid takes":
        ({}, CROSSED_BIDS, CROSSED_ASKS, dict(price=0.45), [(1, 0.40, False)]),
    "crossed book: a sell above the mid takes":
        ({}, CROSSED_BIDS, CROSSED_ASKS, dict(order_side=SELL, price=0.55), [(1, 0.60, False)]),
    "crossed book: a market buy is never a maker fill":
        ({}, CROSSED_BIDS, CROSSED_ASKS, dict(price=0.0, order_type=MARKET), [(1, 0.40, False)]),
    "no asks: a buy gets nothing":
        ({}, [(0.40, 5)], [], dict(price=0.99), None),
    "no asks: a sell at the bid takes it":
        ({}, [(0.40, 5)], [], dict(order_side=SELL, price=0.40), [(1, 0.40, False)]),
    "a buy below the best ask rests":
        ({}, [(0.40, 5)], [(0.50, 5)], dict(price=0.45), None),
    "a sell above the best bid rests":
        ({}, [(0.40, 5)], [(0.50, 5)], dict(order_side=SELL, price=0.42), None),
}

SEED_SIZE, SEED_PRICE = 10.0, 0.30


@pytest.mark.parametrize("kw,bids,asks,request_kw,expected", WALKS.values(), ids=list(WALKS))
def test_worked_walk(kw, bids, asks, request_kw, expected):
    e = engine(**kw)
    selling = request_kw.get("order_side") == SELL
    seed = hold(e, SEED_SIZE, price=SEED_PRICE) if selling else None  # something to sell
    e.update_book("m", bids, asks, 100.0)
    r = req(token_id="tok", **request_kw)
    oid = e.submit_order(r)
    assert oid == ("bs2" if selling else "bs1")
    assert e.tick("m", 0.5) == (0 if expected is None else len(expected))

    fills = [f for f in e.recent_fills() if f is not seed and f.order_id == oid]
    held = {(p.market_id, p.side): p for p in e.positions()}
    if expected is None:
        assert fills == []
        assert {k: v.size for k, v in held.items()} == ({("m", Y): SEED_SIZE} if selling else {})
        o = order(e, oid)
        if r.time_in_force == GTC:
            assert (o.status, o.filled_size, o.remaining_size) == (ST.Submitted, 0.0, r.size)
        assert o is None or o.filled_size == 0.0
        return

    assert len(fills) == len(expected)
    for f, (size, price, is_maker) in zip(fills, expected):
        assert (f.order_id, f.market_id, f.side, f.order_side, f.exchange) == \
            (oid, "m", Y, r.order_side, "book_sim")
        assert f.fill_id.startswith("bs_fill_")
        assert f.size == pytest.approx(size, abs=1e-12)
        assert f.price == pytest.approx(price, rel=1e-12, abs=1e-15)
        assert f.is_maker is is_maker
        assert f.fee == pytest.approx((MAKER if is_maker else TAKER) * size * price, rel=1e-12, abs=1e-15)
        assert (f.timestamp, f.multiplier, f.token_id) == (100.0, 1.0, None)
    size = sum(s for s, _, _ in expected)
    price = sum(s * p for s, p, _ in expected) / size
    fee = sum(f.fee for f in fills)

    # the engine's own record of the order follows the fills
    o = order(e, oid)
    expires = r.time_in_force in (FOK, FAK) or r.order_type == MARKET
    if size < r.size and not expires:
        assert (o.status, o.filled_size, o.remaining_size) == (ST.PartiallyFilled, size, r.size - size)
    else:
        assert o is None  # filled, or the rest expired at its tick: no longer open

    # and so does the position
    pos = held[("m", Y)]
    if selling:
        assert pos.size == pytest.approx(SEED_SIZE - size)
        assert pos.realized_pnl == pytest.approx((price - SEED_PRICE) * size - fee - seed.fee)
    else:
        assert (pos.size, pos.avg_entry_price) == (pytest.approx(size), pytest.approx(price))
        assert pos.realized_pnl == pytest.approx(-fee)


def test_expired_orders_never_trade_later():
    """FOK, FAK and market orders are withdrawn by the venue at the end of their
    first tradable tick, whatever they got; later liquidity does not reach them."""
    e = engine()
    hold(e, 3)
    e.update_book("m", [(0.40, 1)], [(0.50, 4)], 1.0)
    fok = e.submit_order(req(size=10, price=0.99, time_in_force=FOK))
    fak = e.submit_order(req(size=10, price=0.60, time_in_force=FAK))
    mkt = e.submit_order(req(order_side=SELL, size=3, price=0.0, order_type=MARKET))
    gtc = e.submit_order(req(size=10, price=0.60))
    # fak and the market sell; not the fok, nor the gtc: the 4 asks are the fak's
    assert e.tick("m", 0.5) == 2
    e.update_book("m", [(0.40, 100)], [(0.50, 100)], 2.0)
    assert e.tick("m", 0.5) == 1
    got = {}
    for f in e.recent_fills()[1:]:  # after the holding's buy
        got[f.order_id] = got.get(f.order_id, 0.0) + f.size
    assert got == {fak: 4.0, mkt: 1.0, gtc: 10.0}
    assert fok not in got


def test_displayed_liquidity_is_used_once():
    """What a taker took of a level is gone until a book shows the level
    changed; the rest of the order waits at its limit for new liquidity."""
    e = engine()
    e.update_book("m", [], [(0.50, 3)], 1.0)
    a = e.submit_order(req(size=5, price=0.50))
    b = e.submit_order(req(size=2, price=0.50))
    assert e.tick("m", 0.5) == 1
    assert [(f.order_id, f.size, f.is_maker) for f in e.recent_fills()] == [(a, 3.0, False)]
    for t in range(3):  # the same book again: nothing new to take, and no maker fill of it
        e.update_book("m", [], [(0.50, 3)], 2.0 + t)
        assert e.tick("m", 0.5) == 0
    e.update_book("m", [], [(0.50, 4)], 9.0)  # the level changed: new liquidity
    assert e.tick("m", 0.5) == 2
    assert [(f.order_id, f.size, f.price, f.is_maker) for f in e.recent_fills()[1:]] == [
        (a, 2.0, 0.50, True), (b, 2.0, 0.50, True)]
    assert e.positions()[0].size == 7.0
    assert e.open_orders() == []


@pytest.mark.parametrize("temp_bps,fraction,shift", [
    (100.0, 0.5, 0.01),   # fills worth 2.0 add 100 * (2.0 * 0.5) / 10000
    (0.0, 0.5, 0.0),      # both settings must be above zero
    (100.0, 0.0, 0.0),
])
def test_permanent_impact_outlives_the_stored_book(temp_bps, fraction, shift):
    e = engine(impact_temporary_bps=temp_bps, impact_permanent_fraction=fraction)
    for market in ("m", "n"):
        e.update_book(market, [(0.40, 5)], [(0.50, 4)], 1.0)
    e.submit_order(req(size=4, price=0.99))
    assert e.tick("m", 0.5) == 1
    assert e.recent_fills()[-1].price == 0.50

    # A new book for the market keeps its impact; another market has none.
    e.update_book("m", [(0.40, 5)], [(0.50, 5)], 2.0)
    e.submit_order(req(size=1, price=0.0, order_type=MARKET))
    e.submit_order(req(order_side=SELL, size=1, price=0.0, order_type=MARKET))
    e.submit_order(req("n", size=1, price=0.0, order_type=MARKET))
    assert e.tick("m", 0.5) == 2
    assert e.tick("n", 0.5) == 1
    buy_m, sell_m, buy_n = e.recent_fills()[-3:]
    assert buy_m.price == pytest.approx(0.50 + shift, abs=1e-12)
    assert sell_m.price == pytest.approx(0.40 - shift, abs=1e-12)
    assert buy_n.price == 0.50


def test_impact_shifts_the_limit_test_too():
    e = engine(impact_temporary_bps=100.0, impact_permanent_fraction=0.5)
    e.update_book("m", [], [(0.50, 4)], 1.0)
    e.submit_order(req(size=4, price=0.99))
    e.tick("m", 0.5)  # permanent impact now 0.01
    e.update_book("m", [], [(0.50, 5)], 2.0)  # new liquidity at the level the buy used up
    rests = e.submit_order(req(size=1, price=0.505))
    takes = e.submit_order(req(size=1, price=0.52))
    assert e.tick("m", 0.5) == 1
    assert e.recent_fills()[-1].order_id == takes
    assert order(e, rests).status == ST.Submitted


# --- resting orders are reached at their own price ----------------------------------------------

# Every model fills the bid by the 7 displayed up to its price, which leaves
# nothing for the taker's rest: a crossing book is volume, used up once, not
# a fill of all that rests.
@pytest.mark.parametrize("model,rest_fill,taker_rest_fill", [(None, 7.0, 0.0), ("queue", 7.0, 0.0)])
def test_a_resting_bid_is_reached_at_its_price_as_a_maker(model, rest_fill, taker_rest_fill):
    """A bid resting at 0.49 when the asks fall to 0.45 buys at 0.49, paying the
    maker fee; only the order that crossed on arrival walked the book as a taker."""
    e = engine(fill_model=model)
    e.update_book("m", [(0.48, 5)], [(0.50, 5)], 1.0)
    bid = e.submit_order(req(size=10, price=0.49, post_only=True))
    taker = e.submit_order(req(size=10, price=0.55))
    assert e.tick("m", 0.5) == 1
    e.update_book("m", [(0.40, 5)], [(0.45, 4), (0.47, 3), (0.60, 9)], 2.0)
    assert e.tick("m", 0.5) == 1 + (taker_rest_fill > 0)
    got = [(f.order_id, f.size, f.price, f.is_maker, f.fee) for f in e.recent_fills()]
    assert got == [
        (taker, 5.0, 0.50, False, pytest.approx(TAKER * 5 * 0.50)),
        (bid, rest_fill, 0.49, True, pytest.approx(MAKER * rest_fill * 0.49)),
    ] + [(taker, 5.0, 0.55, True, pytest.approx(MAKER * 5 * 0.55))] * (taker_rest_fill > 0)  # its rest was resting
    (pos,) = e.positions()
    bought = 5 + rest_fill + taker_rest_fill
    assert pos.avg_entry_price == pytest.approx((0.50 * 5 + 0.49 * rest_fill + 0.55 * taker_rest_fill) / bought)


# Quotes at the touch: the bid joins the best bid, the ask the best ask.
BID, ASK = 0.48, 0.52
MODELS = [None, "probabilistic", "glft", "queue"]


def quote_at_the_touch(model, bid_sizes, ask_sizes, **kw):
    e = engine(fill_model=model, **kw)
    hold(e, 5)
    e.update_book("m", [(BID, bid_sizes[0]), (0.47, 20)], [(ASK, ask_sizes[0]), (0.53, 20)], 1.0)
    quotes = {e.submit_order(req(size=5, price=BID, post_only=True)),
              e.submit_order(req(order_side=SELL, size=5, price=ASK, post_only=True))}
    for t, (b, a) in enumerate(zip(bid_sizes, ask_sizes)):
        e.update_book("m", [(BID, b), (0.47, 20)], [(ASK, a), (0.53, 20)], 2.0 + t)
        e.tick("m", 0.5)
    fills = [f for f in e.recent_fills() if f.order_id in quotes]
    assert all(f.is_maker and f.price in (BID, ASK) for f in fills)
    return fills


@pytest.mark.parametrize("model", MODELS)
def test_quotes_at_the_touch_of_a_static_book_never_fill(model):
    assert quote_at_the_touch(model, [30] * 20, [30] * 20) == []


# The touch levels fluctuate: traders take from the front, others join behind.
FLUCTUATING_BIDS = [30, 24, 31, 18, 25, 9, 14, 3, 8, 0, 6, 2, 7, 1, 0, 5]
FLUCTUATING_ASKS = [30, 35, 22, 27, 12, 16, 6, 11, 0, 4, 1, 5, 0, 3, 2, 0]


@pytest.mark.parametrize("model", MODELS)
def test_without_prints_a_shrinking_level_never_fills_a_quote(model):
    """Book-only filling is a lower bound: a level's decrease may be cancels, so
    it only moves the quotes up their queues."""
    assert quote_at_the_touch(model, FLUCTUATING_BIDS, FLUCTUATING_ASKS,
                              fill_queue_position=0.0, fill_intensity=1.0) == []


@pytest.mark.parametrize("model,func", [(None, "power"), ("queue", "power"), ("queue", "log"),
                                        ("queue", "risk_averse")])
def test_with_prints_a_one_lot_quote_at_the_touch_fills_under_the_defaults(model, func):
    e = engine(fill_model=model, fill_queue_func=func)
    e.update_book("m", [(BID, 10)], [(ASK, 10)], 1.0)
    oid = e.submit_order(req(size=1, price=BID, post_only=True))
    e.tick("m", 0.5)
    for t, (printed, level) in enumerate([(6, 4), (4, 0), (1, 0)]):
        e.update_trades("m", [(BID, printed, SELL)], 2.0 + t)
        e.update_book("m", [(BID, level)], [(ASK, 10)], 2.0 + t)
        e.tick("m", 0.5)
    # 10 ahead: the first 10 printed reach the front, the 11th lot is the quote's
    assert [(f.order_id, f.size, f.price, f.is_maker, f.timestamp) for f in e.recent_fills()] == [
        (oid, 1.0, BID, True, 4.0)]


# --- each fault as a scripted book ----------------------------------------------------------------

def book(bids, asks=((0.60, 10),)):
    return ("book", list(bids), list(asks))


def trades(*rows):
    return ("trades", list(rows))


def submit(**kw):
    return ("submit", kw)


def tick(*sizes):
    return ("tick", list(sizes))


B = 0.48
# (engine kwargs, events); each tick names the sizes of the fills it delivers
FAULTS = {
    "n=1: a level shrinking by prints fills the order": (dict(fill_model="queue"), [
        book([(B, 10)]), submit(size=1, price=B, post_only=True), tick(),
        trades((B, 6, SELL)), book([(B, 4)]), tick(),
        trades((B, 5, SELL)), book([(B, 0)]), tick(1.0)]),
    "nothing ahead: a decrease of the level is those behind leaving": (dict(fill_model="queue"), [
        book([(B, 0)]), submit(size=3, price=B, post_only=True), tick(),
        book([(B, 8)]), tick(), book([(B, 2)]), tick(), book([(B, 0)]), tick(),
        trades((B, 2, SELL)), book([(B, 0)]), tick(2.0)]),
    "a decrease is no trade once the estimate ahead reached zero": (dict(fill_model="queue", fill_lambda=2.0), [
        book([(B, 10)]), submit(size=2, price=B, post_only=True), tick(),
        book([(B, 4)]), tick(), book([(B, 0)]), tick(), book([(B, 6)]), tick(), book([(B, 1)]), tick(),
        trades((B, 1, SELL)), book([(B, 0)]), tick(1.0)]),
    "a level swept by a market order fills the order": (dict(fill_model="queue"), [
        book([(B, 5), (B - 0.01, 5)]), submit(size=2, price=B, post_only=True), tick(),
        trades((B, 5, SELL), (B - 0.01, 3, SELL)), book([(B - 0.01, 2)]), tick(2.0)]),
    "a sweep fills under the default model too": ({}, [
        book([(B, 5), (B - 0.01, 5)]), submit(size=2, price=B, post_only=True), tick(),
        trades((B, 5, SELL), (B - 0.01, 3, SELL)), book([(B - 0.01, 2)]), tick(2.0)]),
    "fills are whole lots; what passed the order beyond them is not kept": (dict(fill_model="queue"), [
        book([(B, 2)]), submit(size=3, price=B, post_only=True), tick(),
        trades((B, 3.7, SELL)), tick(1.0),
        trades((B, 0.4, SELL)), tick(),
        trades((B, 0.6, SELL)), tick(1.0),
        trades((B, 0.999999999999, SELL)), tick(1.0)]),
    "a remainder below one lot never fills": (dict(fill_model="queue"), [
        book([(B, 0)]), submit(size=1.5, price=B, post_only=True), tick(),
        trades((B, 5, SELL)), tick(1.0), trades((B, 5, SELL), (B - 0.05, 5, SELL)), tick()]),
    "a print of the order's own side leaves its queue alone": (dict(fill_model="queue"), [
        book([(B, 0)]), submit(size=1, price=B, post_only=True), tick(),
        trades((B, 5, BUY), (B - 0.05, 5, BUY)), tick(), trades((B, 1, SELL)), tick(1.0)]),
    "risk-averse: only prints move the queue": (dict(fill_model="queue", fill_queue_func="risk_averse"), [
        book([(B, 10)]), submit(size=1, price=B, post_only=True), tick(),
        book([(B, 6)]), tick(),                     # ahead capped at 6
        trades((B, 6, SELL)), book([(B, 0)]), tick(),
        book([(B, 9)]), trades((B, 1, SELL)), tick(1.0)]),
    "a taker's rest fills only from new liquidity": ({}, [
        book([(0.40, 5)], [(0.50, 7)]), submit(size=10, price=0.50), tick(7.0),
        book([(0.40, 5)], [(0.50, 7)]), tick(),
        book([(0.40, 5)], [(0.50, 9)]), tick(3.0)]),
    "an order meets the book it arrived at, even when the next comes before the tick": ({}, [
        book([(0.40, 5)], [(0.50, 2)]), submit(size=5, price=0.55, time_in_force=FAK),
        book([(0.40, 5)], [(0.50, 9)]), tick(2.0), book([(0.40, 5)], [(0.50, 8)]), tick()]),
    "a taker's rest fills from prints at its price": (dict(fill_model="queue"), [
        book([(0.40, 5)], [(0.50, 7)]), submit(size=10, price=0.50), tick(7.0),
        book([(0.40, 5)], [(0.50, 7)]), tick(),
        trades((0.50, 2, SELL)), book([(0.40, 5)], [(0.51, 7)]), tick(2.0)]),
}


def run_events(e, events):
    got = []
    t = 1.0
    for kind, *args in events:
        t += 1.0
        if kind == "book":
            e.update_book("m", args[0], args[1], t)
        elif kind == "trades":
            e.update_trades("m", args[0], t)
        elif kind == "submit":
            e.submit_order(req(**args[0]))
        else:
            before = len(e.recent_fills())
            e.tick("m", 0.5)
            got.append([f.size for f in e.recent_fills()[before:]])
    return got


@pytest.mark.parametrize("kw,events", FAULTS.values(), ids=list(FAULTS))
def test_scripted_book(kw, events):
    e = engine(**kw)
    got = run_events(e, events)
    assert got == [args[0] for kind, *args in events if kind == "tick"]
    assert all(f.size == int(f.size) for f in e.recent_fills())  # whole lots, no dust


# --- the queue models against a transcription of the reference rules --------------------------------

class ReferenceQueue:
    """hftbacktest's level-2 queue models as their documentation states them:
    prints at the price take from the front; a depth change caps the front at
    the new size (risk-averse), or, net of the prints since the last depth
    change, splits a decrease with p = f(back) / (f(back) + f(front)). Here a
    depth change never fills (the front stays at or above zero) and fills are
    whole lots (lot 1)."""

    def __init__(self, func, n, level):
        self.func, self.n = func, n
        self.front = self.prev = level
        self.cum = 0.0

    def f(self, x):
        return math.log1p(x) if self.func == "log" else x ** self.n

    def trade(self, size, remaining):
        self.front -= size
        self.cum += size
        if self.front < 0:
            lots = min(math.floor(-self.front + 1e-9), math.floor(remaining + 1e-9))
            if lots > 0:
                self.front = 0.0
                return float(lots)
        return 0.0

    def depth(self, new):
        prev, cum = self.prev, self.cum
        self.prev, self.cum = new, 0.0
        if self.front <= 0:
            return
        if self.func == "risk_averse":
            self.front = min(self.front, new)
            return
        chg = prev - new - cum
        if chg <= 0:
            self.front = min(self.front, new)
            return
        if self.func == "optimistic":
            self.front = min(max(self.front - chg, 0.0), new)
            return
        front, back = self.front, max(prev - self.front, 0.0)
        p = self.f(back) / (self.f(back) + self.f(front))
        est = front - (1 - p) * chg + min(back - p * chg, 0.0)
        self.front = min(max(est, 0.0), new)


def queue_stream(seed, events=300):
    """Prints at the bid (most from sellers, some from buyers) and the bid
    level's size after each, in halves of a lot."""
    import random
    rnd = random.Random(seed)
    level, out = 20.0, []
    for _ in range(events):
        prints = []
        for _ in range(rnd.choice([0, 0, 1, 1, 2])):
            size = min(rnd.randint(1, 8) / 2, level) if level > 0 else 0.5
            prints.append((B, size, SELL if rnd.random() < 0.85 else BUY))
            level = max(level - size, 0.0)
        level = max(level + rnd.randint(-6, 7) / 2, 0.0)
        out.append((prints, level))
    return out


@pytest.mark.parametrize("func,n", [("power", 1.0), ("power", 2.0), ("power", 3.0), ("power", 0.0),
                                    ("log", 1.0), ("risk_averse", 1.0), ("optimistic", 1.0)])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_queue_models_follow_the_reference_rules(func, n, seed):
    size = 6.0
    e = engine(fill_model="queue", fill_lambda=n, fill_queue_func=func)
    e.update_book("m", [(B, 20.0)], [(0.60, 10)], 1.0)
    oid = e.submit_order(req(size=size, price=B, post_only=True))
    ref, remaining, want, got = ReferenceQueue(func, n, 20.0), size, [], []
    for t, (prints, level) in enumerate(queue_stream(seed)):
        step = 0.0
        for price, qty, aggressor in prints:
            if aggressor == SELL and remaining > 0:
                filled = ref.trade(qty, remaining)
                remaining -= filled
                step += filled
        ref.depth(level)
        want.append(step)
        before = len(e.recent_fills())
        if prints:
            e.update_trades("m", prints, 2.0 + t)
        e.update_book("m", [(B, level)], [(0.60, 10)], 2.0 + t)
        e.tick("m", 0.5)
        got.append(sum(f.size for f in e.recent_fills()[before:]))
        if remaining <= 0:
            break
    assert got == want
    assert sum(got) > 0 and all(f.order_id == oid and f.is_maker for f in e.recent_fills())


@pytest.mark.parametrize("power", [-1.0, NAN, INF])
def test_queue_model_power_is_checked(power):
    with pytest.raises(ValueError, match=r"^validation error: fill_lambda \(the queue model's power\) must be "
                                         r"finite and not negative, got "):
        engine(fill_model="queue", fill_lambda=power)


# --- mid price, books and the simulated clock -------------------------------------------------

@pytest.mark.parametrize("mid", [NAN, INF, -INF, 0.0, -1.0, 0.5, 7.0])
def test_tick_mid_is_neither_checked_nor_used(mid):
    e = engine()
    e.update_book("m", [(0.40, 5)], [(0.45, 2), (0.47, 5)], 1.0)
    e.submit_order(req(size=4, price=0.50))
    assert e.tick("m", mid) == 2  # one fill per level walked
    assert [(f.size, f.price) for f in e.recent_fills()] == [(2.0, 0.45), (2.0, 0.47)]


BAD = {
    "NaN price": (NAN, 5.0),
    "infinite price": (INF, 5.0),
    "negative price": (-0.5, 5.0),
    "NaN size": (0.45, NAN),
    "infinite size": (0.45, INF),
    "negative size": (0.45, -1.0),
    "-inf size": (0.45, -INF),
}


@pytest.mark.parametrize("bad", BAD.values(), ids=list(BAD))
def test_unusable_book_levels_are_skipped(bad):
    """Kept, the bad level would be the best of both sides: it would be walked
    first."""
    e = engine()
    hold(e, 2)
    e.update_book("m", [bad] + CROSSED_BIDS, [bad] + CROSSED_ASKS, 1.0)
    buy = e.submit_order(req(size=1, price=0.45))
    sell = e.submit_order(req(order_side=SELL, size=2, price=0.0, order_type=MARKET))
    assert e.tick("m", 0.5) == 2
    got = {f.order_id: (f.size, f.price, f.is_maker) for f in e.recent_fills()[1:]}
    assert got == {buy: (1.0, 0.40, False), sell: (2.0, 0.60, False)}
    assert all(math.isfinite(f.fee) for f in e.recent_fills())


def test_book_of_only_unusable_levels_trades_nothing():
    e = engine()
    seed = hold(e, 1)
    e.update_book("m", [(NAN, NAN), (0.4, -INF)], [(0.5, -1.0), (-INF, 3.0)], 1.0)
    e.submit_order(req(size=1, price=0.0, order_type=MARKET))
    e.submit_order(req(order_side=SELL, size=1, price=0.0, order_type=MARKET))
    assert e.tick("m", 0.5) == 0
    assert [f.fill_id for f in e.recent_fills()] == [seed.fill_id]
    assert [p.size for p in e.positions()] == [1.0]


def test_levels_are_sorted_best_first():
    e = engine()
    hold(e, 2)
    e.update_book("m", [(0.30, 1), (0.45, 1), (NAN, 9), (0.40, 1)], [(0.60, 1), (0.50, 1), (INF, 9), (0.55, 1)], 1.0)
    buy = e.submit_order(req(size=2, price=0.0, order_type=MARKET))
    sell = e.submit_order(req(order_side=SELL, size=2, price=0.0, order_type=MARKET))
    assert e.tick("m", 0.5) == 4  # each walks two levels, best first
    got = [(f.order_id, f.price) for f in e.recent_fills()[1:]]
    assert got == [(buy, 0.50), (buy, 0.55), (sell, 0.45), (sell, 0.40)]


def test_tick_says_what_each_venue_does_with_the_price():
    doc = z.Engine.tick.__doc__
    assert doc.startswith("Tick the paper exchange with a new price and process fills.\n"
                          "`exchange`: target exchange name (None = primary). Only paper exchanges support tick.")
    assert "BookSim ignores `mid_price`" in doc and "update_book()" in doc
    assert "live exchange matches nothing" in doc


def test_simulated_clock_follows_the_stored_book():
    e = engine()
    e.update_book("m", [], [(0.50, 100)], 500.0)
    e.submit_order(req(price=0.50))
    e.tick("m", 0.5)
    e.update_book("other", [], [], timestamp=750.0)  # any market's book sets the clock
    e.submit_order(req(price=0.50, size=2))
    e.tick("m", 0.5)
    e.update_book("m", [], [(0.50, 100)])  # no timestamp: back to the wall clock
    e.submit_order(req(price=0.50, size=3))
    e.tick("m", 0.5)
    stamps = [f.timestamp for f in e.recent_fills()]
    assert stamps[:2] == [500.0, 750.0]
    assert stamps[2] > 1.5e9  # a current Unix time, not 0


def test_market_without_a_book_returns_zero():
    e = engine()
    oid = e.submit_order(req(price=0.99))
    assert e.tick("m", 0.5) == 0
    assert e.tick("elsewhere", 0.5) == 0
    assert order(e, oid).status == ST.Submitted
    e.update_book("m", [], [(0.50, 1)], 1.0)
    assert e.tick("m", 0.5) == 1
    assert e.poll_fills() == 0  # the simulated venue delivers only through tick


# --- latency ------------------------------------------------------------------------------------

# (latency_ticks, steps): "submit" places a buy on market m; ("tick", market, n)
# ticks that market and expects n fills. Market m and o have books, x has none.
LATENCY = {
    "no latency: tradable at once": (0, ["submit", ("m", 1)]),
    "one tick: released and filled at the first": (1, ["submit", ("m", 1)]),
    "two ticks": (2, ["submit", ("m", 0), ("m", 1)]),
    "three ticks": (3, ["submit", ("m", 0), ("m", 0), ("m", 1)]),
    # only ticks of the order's own market count
    "a tick of a market without a book does not count": (2, ["submit", ("x", 0), ("m", 0), ("m", 1)]),
    "a tick of another booked market does not count": (2, ["submit", ("o", 0), ("x", 0), ("m", 0), ("m", 1)]),
    "ticks before the submission do not count": (2, [("m", 0), ("x", 0), "submit", ("m", 0), ("m", 1)]),
    "released orders wait for their own market": (1, ["submit", ("o", 0), ("x", 0), ("m", 1)]),
}


@pytest.mark.parametrize("latency,steps", LATENCY.values(), ids=list(LATENCY))
def test_latency(latency, steps):
    e = engine(latency_ticks=latency)
    e.update_book("m", [], [(0.50, 10)], 1.0)
    e.update_book("o", [], [(0.50, 10)], 1.0)
    for step in steps:
        if step == "submit":
            e.submit_order(req(price=0.50))
        else:
            market, n = step
            assert e.tick(market, 0.5) == n, step


def test_latency_counts_ticks_per_order():
    e = engine(latency_ticks=2)
    e.update_book("m", [], [(0.50, 10)], 1.0)
    first = e.submit_order(req(price=0.50))
    assert e.tick("m", 0.5) == 0
    second = e.submit_order(req(price=0.50, size=2))
    assert e.tick("m", 0.5) == 1
    assert e.recent_fills()[-1].order_id == first
    assert e.tick("m", 0.5) == 1
    assert e.recent_fills()[-1].order_id == second


def test_a_cancel_travels_behind_its_order():
    """With a latency a cancel reaches the venue as late as an order does: the
    order that takes on arrival fills before its cancel gets there."""
    e = engine(latency_ticks=2)
    e.update_book("m", [], [(0.50, 10)], 1.0)
    taker = e.submit_order(req(price=0.50))
    rest = e.submit_order(req(price=0.40))
    assert e.tick("m", 0.5) == 0
    e.cancel_order(taker)
    e.cancel_order(rest)
    assert e.open_orders() == []  # the engine's record closes at once
    assert e.tick("m", 0.5) == 1  # both arrive; the taker fills
    assert e.tick("m", 0.5) == 0  # the cancels arrive
    e.update_book("m", [], [(0.35, 10)], 2.0)  # would have reached the rest
    for _ in range(3):
        assert e.tick("m", 0.5) == 0
    assert [f.order_id for f in e.recent_fills()] == [taker]
    assert e.positions()[0].size == 1.0
    for oid in (taker, rest):
        with pytest.raises(RuntimeError, match=f"^order error: order not found: {oid}$"):
            e.cancel_order(oid)  # the venue holds neither open


def test_cancel_all_counts_pending_orders():
    e = engine(latency_ticks=1)
    e.submit_order(req("a", price=0.40))
    e.submit_order(req("b", price=0.40))
    assert e.tick("a", 0.5) == 0 and e.tick("b", 0.5) == 0  # both tradable now
    e.submit_order(req("a", price=0.41))  # still pending
    assert e.cancel_all() == 3
    assert e.open_orders() == []
    assert e.cancel_all() == 0  # their cancels are on their way


def test_cancel_market_counts_its_pending_orders_only():
    e = engine(latency_ticks=1)
    e.update_book("a", [], [(0.40, 10)], 1.0)
    e.update_book("b", [], [(0.40, 10)], 1.0)
    e.submit_order(req("a", price=0.30))
    e.submit_order(req("b", price=0.30))
    e.tick("a", 0.5)
    e.tick("b", 0.5)
    sent = e.submit_order(req("a", price=0.40))  # pending
    kept = e.submit_order(req("b", price=0.40))  # pending
    assert e.cancel_market("a") == 2
    assert e.cancel_market("a") == 0
    assert e.tick("a", 0.5) == 1  # the order reaches the venue before its cancel and takes
    assert e.tick("b", 0.5) == 1
    assert [f.order_id for f in e.recent_fills()] == [sent, kept]
    e.update_book("a", [], [(0.20, 10)], 2.0)
    e.update_book("b", [], [(0.20, 10)], 2.0)
    assert e.tick("a", 0.5) == 0  # the resting a order was cancelled
    assert e.tick("b", 0.5) == 1


# --- fill models and seeds ------------------------------------------------------------------

# Parameters under which the probabilistic and GLFT models never trade:
# queue position 1 gives chance 0, intensity 0 gives chance 0.
NEVER = dict(fill_queue_position=1.0, fill_intensity=0.0)


@pytest.mark.parametrize("name,kw,trades", [
    (None, NEVER, True),
    ("deterministic", NEVER, True),
    ("probabilistic", NEVER, False),
    ("glft", NEVER, False),
    # the queue model takes every level a crossing order reaches
    ("queue", NEVER, True),
    # each model takes its own parameters: chance 1 from one, 0 from the other's
    ("probabilistic", dict(fill_queue_position=0.0, fill_lambda=0.0, fill_intensity=0.0, fill_kappa=1e3), True),
    ("probabilistic", dict(fill_queue_position=0.0, fill_lambda=1e3, fill_intensity=5.0, fill_kappa=0.0), False),
    ("glft", dict(fill_intensity=1.0, fill_kappa=0.0, fill_queue_position=1.0, fill_lambda=1e3), True),
    ("glft", dict(fill_intensity=1.0, fill_kappa=1e3, fill_queue_position=0.0, fill_lambda=0.0), False),
    # an intensity of 2 caps the chance at 1 while 2 exp(-kappa d) >= 1
    ("glft", dict(fill_intensity=2.0, fill_kappa=1.5), True),
])
def test_fill_model_selection(name, kw, trades):
    e = engine(fill_model=name, **kw)
    # the one level sits 0.05 below the limit, so the distance is 0.05
    e.update_book("m", [], [(0.45, 5)], 1.0)
    e.submit_order(req(size=5, price=0.50))
    fills = sum(e.tick("m", 0.5) for _ in range(20))
    assert fills == (1 if trades else 0)


# Names are exact and case-sensitive; a mistyped one must not trade under another model.
@pytest.mark.parametrize("name", ["GLFT", "Glft", "Probabilistic", "glft ", "", "book", "Queue"])
def test_unknown_fill_model_is_refused(name):
    with pytest.raises(ValueError) as info:
        engine(fill_model=name)
    assert str(info.value) == (f'unknown fill_model: "{name}" '
                               "(valid: deterministic, probabilistic, glft, queue)")


ASKS = [(0.50, 1), (0.52, 1), (0.55, 1), (0.60, 1)]   # the last is beyond the buy's limit
BIDS = [(0.48, 1), (0.46, 1), (0.40, 1)]               # the last is beyond the sell's limit
BUY_LIMIT, SELL_LIMIT = 0.55, 0.45


def expected_session(model, params, seed, ticks):
    """Fills of test_seeded_draws_decide_each_level, level by level from the draws:
    the orders cross on arrival, so they first walk the book as takers
    (a fill per level taken); then each book reaches them resting, at their
    limit. A level taken is used up (the book never changes): it draws no more."""
    draw = uniforms(seed)

    def chance(d):
        if model == "probabilistic":
            c = (1 - params["fill_queue_position"]) * math.exp(-params["fill_lambda"] * d)
        else:
            c = min(params["fill_intensity"] * math.exp(-params["fill_kappa"] * d), 1.0)
        return min(max(c, 0.0), 1.0)

    while not chance(0.0) > next(draw):  # the holding's buy: one draw per book until it trades
        pass
    open_levels = {"bs2": [p for p, _ in ASKS if p <= BUY_LIMIT], "bs3": [p for p, _ in BIDS if p >= SELL_LIMIT]}
    limits = {"bs2": BUY_LIMIT, "bs3": SELL_LIMIT}
    out = []
    for t in range(ticks + 1):  # the takers' walks, then one resting walk per book
        for oid in ("bs2", "bs3"):
            taken = [p for p in open_levels[oid] if chance(abs(p - limits[oid])) > next(draw)]
            for p in taken:
                open_levels[oid].remove(p)
            if taken and t == 0:
                out += [(oid, 1.0, p) for p in taken]
            elif taken:
                out.append((oid, float(len(taken)), limits[oid]))
    return out


@pytest.mark.parametrize("model,params", [
    ("probabilistic", dict(fill_lambda=10.0, fill_queue_position=0.2)),
    ("glft", dict(fill_intensity=0.7, fill_kappa=8.0)),
])
@pytest.mark.parametrize("seed", [None, 12345, 7, 2 ** 64 - 1])
def test_seeded_draws_decide_each_level(model, params, seed):
    """One draw per level with size left reached within the limit, orders in
    submission order, levels best first; levels beyond the limit or used up
    and ticks of markets without orders or without a book draw nothing."""
    ticks = 15
    e = engine(fill_model=model, rng_seed=seed, **params)
    hold(e, 45)  # the holding the sell needs
    e.update_book("idle", [(0.45, 1)], [(0.50, 1)], 1.0)
    e.update_book("m", BIDS, ASKS, 1.0)
    e.submit_order(req(size=45, price=BUY_LIMIT))
    e.submit_order(req(order_side=SELL, size=45, price=SELL_LIMIT))
    for _ in range(ticks):
        e.update_book("m", BIDS, ASKS, 1.0)
        e.tick("m", 0.5)
        e.tick("idle", 0.5)
        e.tick("nobook", 0.5)
    got = [(f.order_id, f.size, f.price) for f in e.recent_fills()[1:]]
    want = expected_session(model, params, 12345 if seed is None else seed, ticks)
    assert len(want) > 2 and any(s < 3 for _, s, _ in want)  # the draws do decide
    assert [(o, s) for o, s, _ in got] == [(o, s) for o, s, _ in want]
    assert [p for _, _, p in got] == pytest.approx([p for _, _, p in want], rel=1e-12)


def session(**kw):
    """A scripted run over two markets with impact; returns its fills."""
    e = engine(impact_temporary_bps=20.0, impact_permanent_fraction=0.3, **kw)
    for t in range(40):
        shift = 0.002 * (t % 5)
        e.update_book("a", [(0.48 - shift, 3), (0.46, 4)], [(0.52 + shift, 3), (0.55, 4), (0.60, 10)], 1000.0 + t)
        e.update_book("b", [(0.30, 5)], [(0.35, 5), (0.40, 5)], 1000.0 + t)
        if t % 3 == 0:
            e.submit_order(req("a", size=4, price=0.58))
        held = sum(p.size for p in e.positions_for_market("a"))
        if t % 4 == 0 and held >= 2:  # sells only what the account holds
            e.submit_order(req("a", order_side=SELL, size=2, price=0.45, time_in_force=FAK))
        if t % 5 == 0:
            e.submit_order(req("b", size=6, price=0.40))
        e.tick("a", 0.5)
        e.tick("b", 0.5)
    return e.recent_fills()


@pytest.mark.parametrize("model,params", [
    ("probabilistic", dict(fill_lambda=5.0, fill_queue_position=0.3)),
    ("glft", dict(fill_intensity=0.8, fill_kappa=6.0)),
])
def test_same_seed_same_fills(model, params):
    first = session(fill_model=model, rng_seed=99, **params)
    second = session(fill_model=model, rng_seed=99, **params)
    assert len(first) > 5
    assert [fill_key(f) for f in first] == [fill_key(f) for f in second]
    ids = [f.fill_id for f in first + second]
    assert len(set(ids)) == len(ids)  # the fills repeat, their ids do not
    other = session(fill_model=model, rng_seed=100, **params)
    assert [fill_key(f) for f in other] != [fill_key(f) for f in first]


def test_default_seed_is_12345():
    kw = dict(fill_model="probabilistic", fill_lambda=5.0, fill_queue_position=0.3)
    assert [fill_key(f) for f in session(**kw)] == [fill_key(f) for f in session(rng_seed=12345, **kw)]
    assert [fill_key(f) for f in session(**kw)] != [fill_key(f) for f in session(rng_seed=12346, **kw)]


# --- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("kw,names", [
    (dict(paper_fee_rate=NAN), "maker_fee_rate"),
    (dict(paper_fee_rate=INF, paper_maker_fee_rate=0.0), "taker_fee_rate"),
    (dict(paper_maker_fee_rate=-INF), "maker_fee_rate"),
    (dict(paper_taker_fee_rate=NAN), "taker_fee_rate"),
    (dict(impact_temporary_bps=NAN), "impact_temporary_bps"),
    (dict(impact_temporary_bps=-INF), "impact_temporary_bps"),
    (dict(impact_permanent_fraction=INF), "impact_permanent_fraction"),
    (dict(fill_model="probabilistic", fill_lambda=NAN), "fill_lambda"),
    (dict(fill_model="probabilistic", fill_queue_position=INF), "fill_queue_position"),
    (dict(fill_model="glft", fill_intensity=NAN), "fill_intensity"),
    (dict(fill_model="glft", fill_kappa=-INF), "fill_kappa"),
])
def test_non_finite_settings_are_refused(kw, names):
    with pytest.raises(ValueError) as info:
        z.Engine(exchange_type="book_sim", **kw)
    text = str(info.value)
    assert text.startswith("validation error: ") and names in text


def test_negative_fee_rates_are_rebates():
    e = engine(paper_maker_fee_rate=-0.001, paper_taker_fee_rate=-0.002)
    e.update_book("m", [(0.40, 5)], [(0.50, 5)], 1.0)
    e.submit_order(req(size=2, price=0.45))                      # rests: a maker when reached
    e.update_book("m", CROSSED_BIDS, CROSSED_ASKS, 2.0)
    e.submit_order(req(size=2, price=0.0, order_type=MARKET))    # taker
    assert e.tick("m", 0.5) == 2
    fees = [f.fee for f in e.recent_fills()]
    assert fees == [pytest.approx(-0.001 * 2 * 0.45), pytest.approx(-0.002 * 2 * 0.40)]
    assert e.positions()[0].realized_pnl == pytest.approx(-sum(fees))


def test_fee_rates_default_to_paper_fee_rate():
    e = z.Engine(exchange_type="book_sim", paper_fee_rate=0.005, paper_maker_fee_rate=0.0,
                 risk_config=z.RiskConfig(**NO_DEDUP))
    e.update_book("m", [(0.40, 5)], [(0.50, 5)], 1.0)
    e.submit_order(req(size=2, price=0.45))
    e.update_book("m", CROSSED_BIDS, CROSSED_ASKS, 2.0)
    e.submit_order(req(size=2, price=0.50))
    e.tick("m", 0.5)
    maker, taker = e.recent_fills()
    assert (maker.is_maker, maker.fee) == (True, 0.0)
    assert (taker.is_maker, taker.fee) == (False, pytest.approx(0.005 * 2 * 0.40))


# --- amendment --------------------------------------------------------------------------------

@pytest.fixture
def partly_filled():
    """A buy of 10 with 4 filled against a book of 4 at 0.50."""
    e = engine()
    e.update_book("m", [], [(0.50, 4)], 1.0)
    oid = e.submit_order(req(size=10, price=0.50))
    assert e.tick("m", 0.5) == 1
    return e, oid


def test_amend_down_to_the_filled_size_completes_the_order(partly_filled):
    e, oid = partly_filled
    assert e.amend_order(oid, new_size=4.0) == oid
    assert e.open_orders() == []
    e.update_book("m", [], [(0.50, 100)], 2.0)
    for _ in range(3):
        assert e.tick("m", 0.5) == 0
    assert [f.size for f in e.recent_fills()] == [4.0]
    assert e.positions()[0].size == 4.0
    with pytest.raises(RuntimeError, match=f"^order error: order not found: {oid}$"):
        e.cancel_order(oid)  # the venue holds it as finished too


@pytest.mark.parametrize("amend,fills,status", [
    (dict(new_size=6.0), [4.0, 2.0], None),                      # 2 left, filled by the next book
    (dict(new_size=20.0), [4.0, 5.0], ST.PartiallyFilled),       # the next book holds only 5
    (dict(new_price=0.45), [4.0], ST.PartiallyFilled),           # now below the ask
    (dict(new_price=0.45, new_size=5.0), [4.0], ST.PartiallyFilled),
])
def test_amend_in_place_reaches_the_venue(partly_filled, amend, fills, status):
    e, oid = partly_filled
    assert e.amend_order(oid, **amend) == oid
    e.update_book("m", [], [(0.50, 5)], 2.0)  # the 4 the order took are used up; 5 new
    e.tick("m", 0.5)
    assert [f.size for f in e.recent_fills()] == fills
    o = order(e, oid)
    if status is None:
        assert o is None
    else:
        assert o.status == status and o.amendment_count == 1
        assert o.price == amend.get("new_price", 0.50)
        assert o.remaining_size == amend.get("new_size", 10.0) - sum(fills)


def test_amend_below_the_filled_size_is_refused_by_the_venue(partly_filled):
    e, oid = partly_filled
    with pytest.raises(RuntimeError, match=r"^order error: book_sim amend: new size 3.5 < filled_size 4$"):
        e.amend_order(oid, new_size=3.5)


def test_amend_of_a_pending_order_is_refused():
    e = engine(latency_ticks=2)
    e.update_book("m", [], [(0.45, 5)], 1.0)
    oid = e.submit_order(req(price=0.40))
    with pytest.raises(RuntimeError, match=f"^order error: order not found for amendment: {oid}$"):
        e.amend_order(oid, new_price=0.45)
    # the venue's copy kept its price: released, it rests below the ask
    assert e.tick("m", 0.5) == 0
    assert e.tick("m", 0.5) == 0
    assert e.recent_fills() == []


# --- engine-level errors ------------------------------------------------------------------------

def test_update_book_needs_a_book_sim_venue():
    with pytest.raises(ValueError, match="^update_book is only supported on BookSim exchanges$"):
        z.Engine().update_book("m", [(0.4, 1)], [(0.5, 1)])
    e = engine()
    e.add_exchange("paper")
    with pytest.raises(ValueError, match="^update_book is only supported on BookSim exchanges$"):
        e.update_book("m", [(0.4, 1)], [(0.5, 1)], 1.0, "paper")
    with pytest.raises(ValueError, match="^unknown exchange: nope$"):
        e.update_book("m", [(0.4, 1)], [(0.5, 1)], exchange="nope")
    e.update_book("m", [], [(0.5, 1)], exchange="book_sim")
    e.submit_order(req(price=0.5))
    assert e.tick("m", NAN, "book_sim") == 1


def test_paper_tick_still_checks_its_mid_beside_book_sim():
    e = engine()
    e.add_exchange("paper")
    with pytest.raises(ValueError, match="^validation error: mid_price must be finite and positive, got NaN$"):
        e.tick("m", NAN, "paper")
    assert e.tick("m", NAN) == 0


def test_tick_with_an_unknown_exchange_matches_nothing():
    e = engine()
    e.update_book("m", [], [(0.50, 1)], 1.0)
    e.submit_order(req(price=0.50))
    with pytest.raises(ValueError, match="^unknown exchange: Book_sim$"):
        e.tick("m", 0.5, "Book_sim")
    assert e.recent_fills() == []
    assert e.tick("m", 0.5) == 1


@pytest.mark.parametrize("args,name", [
    (("m", "0.4,1", []), "bids"),
    (("m", [(0.4,)], []), "bids"),
    (("m", [], [(0.5, 1, 2)]), "asks"),
    (("m", [], [("0.5", 1)]), "asks"),
    (("m", [], None), "asks"),
    (("m", [], [], "now"), "timestamp"),
    ((5, [], []), "market_id"),
])
def test_update_book_argument_types(args, name):
    with pytest.raises(TypeError, match=name):
        engine().update_book(*args)


# --- fill ids and the journal -----------------------------------------------------------------

def run_three_fills(e):
    e.update_book("m", [], [(0.50, 100)], 1.0)
    for k in range(3):
        e.submit_order(req(size=1 + k, price=0.50))
        assert e.tick("m", 0.5) == 1
    return [f.fill_id for f in e.recent_fills()]


def test_fill_ids_are_unique_across_engines_on_one_file(tmp_path):
    path = str(tmp_path / "j.db")
    ids = []
    for _ in range(2):  # two runs one after the other, same seed and same calls
        e = engine(db_path=path)
        ids += run_three_fills(e)
        del e
    a, b = engine(db_path=path), engine(db_path=path)  # two at once
    ids += run_three_fills(a) + run_three_fills(b)
    del a, b
    assert all(i.startswith("bs_fill_") for i in ids)
    assert len(set(ids)) == 12
    con = sqlite3.connect(path)
    assert sorted(r[0] for r in con.execute("SELECT fill_id FROM fills")) == sorted(ids)


def test_journal_of_a_book_sim_run(tmp_path):
    path = str(tmp_path / "j.db")
    e = engine(db_path=path)
    e.update_book("m", [(0.40, 5)], [(0.50, 4), (0.54, 4)], 500.0)
    big = e.submit_order(req(size=10, price=0.55))
    fok = e.submit_order(req(size=20, price=0.99, time_in_force=FOK))
    assert e.tick("m", 0.5) == 2                      # 4 at 0.50 and 4 at 0.54, the FOK gets nothing
    e.update_book("m", [(0.60, 5)], [(0.40, 5)], 600.0)
    taker = e.submit_order(req(size=1, price=0.45))
    assert e.tick("m", 0.5) == 2                      # big's last 2 reached at 0.55; the new buy takes 0.40
    rest = e.submit_order(req(size=2, price=0.30, token_id="tok"))
    e.cancel_order(rest)
    assert (big, fok, taker, rest) == ("bs1", "bs2", "bs3", "bs4")
    fills = e.recent_fills()

    con = sqlite3.connect(path)  # read while the engine lives: its shutdown is another matter
    rows = con.execute("SELECT order_id, status, filled_size, remaining_size, time_in_force, status_reason, "
                       "exchange FROM order_events ORDER BY id").fetchall()
    assert rows == [
        ("bs1", "submitted", 0.0, 10.0, "gtc", None, "book_sim"),
        ("bs2", "submitted", 0.0, 20.0, "fok", None, "book_sim"),
        ("bs1", "partially_filled", 4.0, 6.0, "gtc", None, "book_sim"),
        ("bs1", "partially_filled", 8.0, 2.0, "gtc", None, "book_sim"),
        ("bs2", "canceled", 0.0, 20.0, "fok", "tif_expired", "book_sim"),   # closed in the engine too
        ("bs3", "submitted", 0.0, 1.0, "gtc", None, "book_sim"),
        ("bs1", "filled", 10.0, 0.0, "gtc", None, "book_sim"),
        ("bs3", "filled", 1.0, 0.0, "gtc", None, "book_sim"),
        ("bs4", "submitted", 0.0, 2.0, "gtc", None, "book_sim"),
        ("bs4", "canceled", 0.0, 2.0, "gtc", "user requested", "book_sim"),
    ]
    stored = con.execute("SELECT fill_id, order_id, market_id, side, order_side, price, size, fee, timestamp, "
                         "token_id, exchange, multiplier, is_maker FROM fills ORDER BY timestamp, order_id, rowid").fetchall()
    assert [r[0] for r in stored] == [f.fill_id for f in fills]
    assert [r[1:] for r in stored] == [
        ("bs1", "m", "yes", "buy", 0.50, 4.0, pytest.approx(TAKER * 4 * 0.50), 500.0, None, "book_sim", 1.0, 0),
        ("bs1", "m", "yes", "buy", 0.54, 4.0, pytest.approx(TAKER * 4 * 0.54), 500.0, None, "book_sim", 1.0, 0),
        ("bs1", "m", "yes", "buy", 0.55, 2.0, pytest.approx(MAKER * 2 * 0.55), 600.0, None, "book_sim", 1.0, 1),
        ("bs3", "m", "yes", "buy", 0.40, 1.0, pytest.approx(TAKER * 1 * 0.40), 600.0, None, "book_sim", 1.0, 0),
    ]


def test_shutdown_journals_the_cancellation_of_open_orders(tmp_path):
    # The venue's cancel-all is confirmed, so the journal must not list the
    # order as open after a restart.
    path = str(tmp_path / "j.db")
    e = engine(db_path=path)
    oid = e.submit_order(req(size=2, price=0.30))
    del e
    con = sqlite3.connect(path)
    rows = con.execute("SELECT order_id, status, status_reason FROM order_events ORDER BY id").fetchall()
    assert rows == [(oid, "submitted", None), (oid, "canceled", "shutdown")]
    assert z.Engine(exchange_type="book_sim", db_path=path).db_open_order_ids() == []


# --- trade prints: the inputs ----------------------------------------------------------------------

def resting_bid(**kw):
    """An engine with a one-lot bid at B and nothing ahead of it."""
    e = engine(fill_model="queue", **kw)
    e.update_book("m", [(B, 0)], [(0.60, 10)], 1.0)
    oid = e.submit_order(req(size=1, price=B, post_only=True))
    e.tick("m", 0.5)
    return e, oid


@pytest.mark.parametrize("prints", [
    [(B, 1, SELL)],
    [(B, 1.0, 1)],                                   # the aggressor as OrderSide's integer
    ((B, 1, SELL),),
    [[B, 1, SELL]],
    "array",                                        # an (n, 3) array, aggressor column 0 / 1
])
def test_update_trades_takes_tuples_and_arrays(prints):
    if prints == "array":
        np = pytest.importorskip("numpy")
        prints = np.array([[B, 0.5, 0], [B, 1.0, 1]])  # a buyer's print does not reach a bid
    e, oid = resting_bid()
    e.update_trades("m", prints, 2.0)
    assert e.tick("m", 0.5) == 1
    (f,) = e.recent_fills()
    assert (f.order_id, f.size, f.price, f.is_maker, f.timestamp) == (oid, 1.0, B, True, 2.0)


@pytest.mark.parametrize("prints,error,text", [
    ([(B, NAN, SELL)], ValueError, r"^validation error: trade 0: price and size must be finite and not negative"),
    ([(B, 1, SELL), (-0.1, 1, SELL)], ValueError, r"^validation error: trade 1: "),
    ([(INF, 1, SELL)], ValueError, r"^validation error: trade 0: "),
    ([(B, 1, 2)], ValueError, r"^trades: the aggressor must be OrderSide.Buy \(0\) or OrderSide.Sell \(1\), got 2$"),
    ([(B, 1)], TypeError, "trades"),
    ([B, 1, SELL], TypeError, "trades"),
    ([(B, 1, z.Side.Yes)], TypeError, "trades"),
    ("B,1,Sell", TypeError, "trades"),
])
def test_unusable_prints_are_refused_and_change_nothing(prints, error, text):
    e, oid = resting_bid()
    with pytest.raises(error, match=text):
        e.update_trades("m", prints, 2.0)
    assert e.tick("m", 0.5) == 0  # not even the good print before the bad one
    e.update_trades("m", [(B, 1, SELL)])
    assert e.tick("m", 0.5) == 1


def test_update_trades_on_other_venues():
    e = z.Engine(risk_config=z.RiskConfig(**NO_DEDUP))  # paper: prints are ignored
    oid = e.submit_order(req(size=1, price=0.40))
    e.update_trades("m", [(0.30, 100, SELL)], 1.0)
    assert e.tick("m", 0.5) == 0 and order(e, oid).filled_size == 0.0
    with pytest.raises(ValueError, match="^unknown exchange: nope$"):
        e.update_trades("m", [], exchange="nope")


def test_update_trades_docstring_states_the_order_of_events():
    import inspect
    assert str(inspect.signature(z.Engine.update_trades)) == "(self, /, market_id, trades, timestamp=None, exchange=None)"
    doc = z.Engine.update_trades.__doc__
    assert "update_trades, then update_book, then tick" in doc and "0 = Buy, 1 = Sell" in doc
    assert "lower bound" in doc


@pytest.mark.parametrize("name", ["Power", "exp", "", "risk-averse"])
def test_unknown_queue_function_is_refused(name):
    with pytest.raises(ValueError) as info:
        engine(fill_model="queue", fill_queue_func=name)
    assert str(info.value) == f'unknown fill_queue_func: "{name}" (valid: power, log, risk_averse, optimistic)'


# --- whole lots --------------------------------------------------------------------------------------

@pytest.mark.parametrize("kw,lot,asks,size,want", [
    ({}, None, [(0.50, 2.7)], 5, [2.0]),                      # default lot 1: 2.7 displayed gives 2
    ({}, None, [(0.50, 0.4), (0.51, 0.7)], 5, [1.0]),         # the lots of a walk, not of each level
    (dict(lot_size=0.5), None, [(0.50, 2.7)], 5, [2.5]),
    ({}, 10.0, [(0.50, 25)], 40, [20.0]),                     # set for the market
    ({}, 10.0, [(0.50, 9.9)], 40, []),                        # less than a lot displayed
    ({}, None, [(0.50, 10)], 0.7, []),                        # an order below one lot never fills
    ({}, None, [(0.50, 0.1)] * 10, 5, [1.0]),                 # sums of tenths make the lot, no dust
])
def test_taker_fills_are_whole_lots(kw, lot, asks, size, want):
    e = engine(**kw)
    if lot is not None:
        e.set_lot_size("m", lot)
        e.set_lot_size("other", 0.25)
    e.update_book("m", [], asks, 1.0)
    e.submit_order(req(size=size, price=0.55))
    e.tick("m", 0.5)
    got = [f.size for f in e.recent_fills()]
    assert got == pytest.approx(want, abs=0)
    lot = lot or kw.get("lot_size", 1.0)
    assert all(g / lot == int(g / lot) for g in got)


def test_fok_of_a_size_not_in_whole_lots_never_fills():
    e = engine()
    e.update_book("m", [], [(0.50, 10)], 1.0)
    e.submit_order(req(size=2.5, price=0.55, time_in_force=FOK))
    assert e.tick("m", 0.5) == 0


@pytest.mark.parametrize("lot", [0.0, -1.0, NAN, INF])
def test_lot_sizes_are_checked(lot):
    with pytest.raises(ValueError, match=r"^validation error: lot_size must be finite and positive, got "):
        engine(lot_size=lot)
    with pytest.raises(ValueError, match=r"^validation error: lot size must be finite and positive, got "):
        engine().set_lot_size("m", lot)


def test_set_lot_size_needs_a_simulated_venue():
    with pytest.raises(ValueError, match="^unknown exchange: nope$"):
        engine().set_lot_size("m", 1.0, exchange="nope")


@pytest.mark.parametrize("lot,want", [(None, [0.7]), (0.5, [0.5]), (1.0, [])])
def test_paper_fills_whole_lots_when_given_a_lot_size(lot, want):
    e = z.Engine(risk_config=z.RiskConfig(**NO_DEDUP), lot_size=lot)
    e.submit_order(req(size=0.7, price=0.60))
    e.tick("m", 0.5)
    assert [f.size for f in e.recent_fills()] == want


# --- latency in time ---------------------------------------------------------------------------------

def test_entry_latency_counts_the_clock_of_the_orders_market_only():
    """Sent at 100.0 with 0.5 s of latency, the buy reaches the venue at 100.5,
    meets the book of 100.4 there and takes it, before the book of 100.6 is
    applied; another market's later events move nothing."""
    e = engine(entry_latency=0.5)
    e.update_book("m", [], [(0.50, 10)], 100.0)
    e.update_book("o", [], [(0.50, 10)], 100.0)
    oid = e.submit_order(req(price=0.50))
    assert e.tick("m", 0.5) == 0
    e.update_book("o", [], [(0.50, 10)], 105.0)
    e.update_trades("o", [(0.50, 1, BUY)], 106.0)
    assert e.tick("o", 0.5) == 0 and e.tick("m", 0.5) == 0
    e.update_book("m", [], [(0.50, 10)], 100.4)
    assert e.tick("m", 0.5) == 0
    e.update_book("m", [], [(0.53, 10)], 100.6)
    assert e.tick("m", 0.5) == 1
    (f,) = e.recent_fills()
    assert (f.order_id, f.price, f.is_maker, f.timestamp) == (oid, 0.50, False, 100.5)


@pytest.mark.parametrize("rows", [[(0.0, 1.0), (10.0, 3.0)], "array"])
@pytest.mark.parametrize("book_at,arrived", [(6.9, False), (7.1, True)])
def test_entry_latency_interpolated_in_time(rows, book_at, arrived):
    if rows == "array":
        np = pytest.importorskip("numpy")
        rows = np.array([[0.0, 1.0], [10.0, 3.0]])
    e = engine(entry_latency=rows)
    e.update_book("m", [], [(0.50, 10)], 5.0)
    e.submit_order(req(price=0.50))  # at 5.0 the latency is 2.0
    e.update_book("m", [], [(0.50, 10)], book_at)
    e.tick("m", 0.5)
    assert [f.timestamp for f in e.recent_fills()] == ([7.0] if arrived else [])


@pytest.mark.parametrize("print_at,fills", [(10.5, 1), (11.5, 0)])
def test_a_resting_order_fills_until_its_cancel_arrives(print_at, fills):
    e = engine(fill_model="queue", cancel_latency=1.0)
    e.update_book("m", [(B, 0)], [(0.60, 10)], 9.0)
    oid = e.submit_order(req(size=1, price=B, post_only=True))
    e.update_book("m", [(B, 0)], [(0.60, 10)], 10.0)
    e.cancel_order(oid)  # sent at 10.0, at the venue at 11.0
    e.update_trades("m", [(B, 1, SELL)], print_at)
    assert e.tick("m", 0.5) == fills


@pytest.mark.parametrize("kw,text", [
    (dict(entry_latency=-1.0), r"^validation error: entry_latency must be finite and not negative, got -1$"),
    (dict(cancel_latency=NAN), r"^validation error: cancel_latency must be finite and not negative, got NaN$"),
    (dict(entry_latency=[]), r"^validation error: entry_latency needs at least one \(time, latency\) row$"),
    (dict(entry_latency=[(2.0, 1.0), (1.0, 1.0)]), r"^validation error: entry_latency row 1: times must not go back$"),
    (dict(cancel_latency=[(1.0, -1.0)]), r"^validation error: cancel_latency row 0: "),
    (dict(entry_latency=0.1, latency_ticks=1), r"^validation error: latency_ticks and a latency in time "),
])
def test_latency_settings_are_checked(kw, text):
    with pytest.raises(ValueError, match=text):
        engine(**kw)


def test_no_look_ahead():
    """A book is matched when it is given: the strategy that sees the book
    which fills its bid cannot cancel the bid out of that fill."""
    e = engine()
    e.update_book("m", [(0.40, 5)], [(0.50, 5)], 1.0)
    oid = e.submit_order(req(size=2, price=0.45, post_only=True))
    e.tick("m", 0.5)
    e.update_book("m", [(0.40, 5)], [(0.44, 5)], 2.0)  # the asks come down through the bid
    with pytest.raises(RuntimeError, match=f"^order error: order not found: {oid}$"):
        e.cancel_order(oid)  # too late: the venue filled it with this book
    assert e.tick("m", 0.5) == 1
    assert [(f.order_id, f.size, f.price, f.timestamp) for f in e.recent_fills()] == [(oid, 2.0, 0.45, 2.0)]


def test_an_order_sent_after_a_book_meets_the_next_one_only_with_latency():
    """With a latency, an order decided on book k reaches the venue after it,
    however soon the strategy acts."""
    e = engine(entry_latency=0.001)
    e.update_book("m", [(0.40, 5)], [(0.50, 5)], 1.0)
    e.submit_order(req(size=2, price=0.50))
    assert e.tick("m", 0.5) == 0
    e.update_book("m", [(0.40, 5)], [(0.55, 5)], 2.0)
    assert e.tick("m", 0.5) == 1
    assert [(f.price, f.timestamp) for f in e.recent_fills()] == [(0.50, 1.001)]


def test_book_only_filling_is_logged_once_as_a_lower_bound():
    from conftest import run_python
    code = ("import _zorvane as z\n"
            "e = z.Engine(exchange_type='book_sim')\n"
            "for t in range(3): e.update_book('m', [(0.4, 1)], [(0.5, 1)], 1.0 + t)\n"
            "f = z.Engine(exchange_type='book_sim')\n"
            "f.update_trades('m', [], 1.0)\n"
            "f.update_book('m', [(0.4, 1)], [(0.5, 1)], 1.0)\n")
    done = run_python(code, env={"ZORVANE_LOG": "info"})
    assert done.returncode == 0, done.stderr
    assert (done.stdout + done.stderr).count("book_sim: no trade prints given so far; resting orders fill only when the book "
                             "crosses their price, a lower bound of their fills") == 1


# --- the native replay of a recorded stream ----------------------------------------------------------

def recorded_stream(seed, n=3000, depth=3):
    """A wandering touch in ticks of 0.01 with prints at it: times (n,), bids and
    asks (n, 2 depth) as (price, size) pairs, trades (m, 4) rows of (event
    index, price, size, aggressor)."""
    np = pytest.importorskip("numpy")
    rnd = np.random.default_rng(seed)
    times = 100.0 + 0.01 * np.arange(n)
    bids, asks, trades = np.full((n, 2 * depth), np.nan), np.full((n, 2 * depth), np.nan), []
    mid = 50
    for i in range(n):
        mid = min(max(mid + int(rnd.integers(-1, 2)) * (rnd.random() < 0.1), 5), 95)
        for k in range(depth - int(rnd.random() < 0.1)):  # now and then a level is missing: NaN padding
            bids[i, 2 * k:2 * k + 2] = ((mid - 1 - k) / 100, float(rnd.integers(1, 30)))
            asks[i, 2 * k:2 * k + 2] = ((mid + 1 + k) / 100, float(rnd.integers(1, 30)))
        for _ in range(int(rnd.integers(0, 3))):
            sell = rnd.random() < 0.5
            trades.append((i, (mid - 1) / 100 if sell else (mid + 1) / 100, float(rnd.integers(1, 12)), int(sell)))
    return times, bids, asks, np.array(trades, dtype=float).reshape(-1, 4)


class Quoter:
    """Keeps a one-lot bid at the best bid and, while it holds something, a
    one-lot ask at the best ask; re-quotes after a fill and at every timer."""

    def __init__(self, e, bids, asks, times):
        self.e, self.bids, self.asks = e, bids, asks
        self.index = {t: i for i, t in enumerate(times)}
        self.calls = 0

    def __call__(self, t, fills):
        self.calls += 1
        i = self.index[t]
        self.e.cancel_market("m")
        self.e.submit_order(req(size=1, price=float(self.bids[i, 0]), post_only=False))
        held = sum(p.size for p in self.e.positions_for_market("m"))
        if held >= 1:
            try:
                self.e.submit_order(req(order_side=SELL, size=1, price=float(self.asks[i, 0]), post_only=False))
            except RuntimeError:  # with a cancel latency, the last ask may still hold what it would sell
                pass


def replay_engine(**kw):
    e = engine(risk_config=z.RiskConfig(dedup_window_ms=0, max_position_per_market=1e9, max_portfolio_notional=1e12,
                                        max_daily_drawdown_pct=100.0, rate_limit_sustained=10**9,
                                        rate_limit_burst=10**9), **kw)
    return e


REPLAYS = {
    "default model": {},
    "queue n=2": dict(fill_model="queue", fill_lambda=2.0),
    "log queue with latency": dict(fill_model="queue", fill_queue_func="log", entry_latency=0.025,
                                   cancel_latency=0.015),
    "risk-averse, lots of 0.5": dict(fill_model="queue", fill_queue_func="risk_averse", lot_size=0.5),
}


@pytest.mark.parametrize("kw", REPLAYS.values(), ids=list(REPLAYS))
def test_replay_equals_the_per_event_path(kw):
    times, bids, asks, trades = recorded_stream(7)
    timer = 0.5

    def fill_row(f):
        return (f.order_id, f.order_side, f.size, f.price, f.is_maker, f.timestamp, f.fee)

    # event by event, from Python
    a = replay_engine(**kw)
    qa = Quoter(a, bids, asks, times)
    got_a, next_timer = [], math.floor(times[0] / timer) * timer + timer
    for i, t in enumerate(times):
        prints = [(p, s, BUY if side == 0 else SELL) for _, p, s, side in trades[trades[:, 0] == i]]
        if prints:
            a.update_trades("m", prints, float(t))
        row_b = [(bids[i, k], bids[i, k + 1]) for k in range(0, bids.shape[1], 2)]
        row_a = [(asks[i, k], asks[i, k + 1]) for k in range(0, asks.shape[1], 2)]
        a.update_book("m", row_b, row_a, float(t))
        k = a.tick("m", 0.0)
        fills = a.recent_fills()[-k:] if k else []
        got_a += fills
        due = bool(fills)
        if t >= next_timer:
            due, next_timer = True, math.floor(t / timer) * timer + timer
        if due:
            qa(float(t), fills)

    # in one native call
    b = replay_engine(**kw)
    qb = Quoter(b, bids, asks, times)
    got_b = b._replay_book("m", times, bids, asks, trades, qb, timer)
    assert isinstance(got_b, list)

    assert len(got_a) > 50 and qa.calls > len(times) * 0.01 / timer
    assert [fill_row(f) for f in got_b] == [fill_row(f) for f in got_a]
    assert qb.calls == qa.calls
    pa, pb = a.positions_for_market("m"), b.positions_for_market("m")
    assert [(p.size, p.realized_pnl) for p in pb] == [(p.size, p.realized_pnl) for p in pa]
    assert sorted(o.id for o in b.open_orders()) == sorted(o.id for o in a.open_orders())


def replay_rows(form, rows):
    """The same rows of (price, size) pairs in one of the forms replay_book reads."""
    np = pytest.importorskip("numpy")
    if form == "C-ordered float64":
        return np.ascontiguousarray(rows)
    if form == "Fortran-ordered":
        return np.asfortranarray(rows)
    if form == "strided view":  # every other column of a wider array
        wide = np.full((rows.shape[0], 2 * rows.shape[1]), -1.0)
        wide[:, ::2] = rows
        return wide[:, ::2]
    # lists of rows of different lengths, the NaN padding left out
    return [[float(v) for k in range(0, len(r), 2) if not math.isnan(r[k]) for v in r[k:k + 2]] for r in rows]


@pytest.mark.parametrize("form", ["Fortran-ordered", "strided view", "ragged lists"])
def test_replay_reads_every_form_of_the_rows_alike(form):
    times, bids, asks, trades = recorded_stream(11)

    def run(b, a, t):
        e = replay_engine(fill_model="queue", fill_lambda=2.0)
        got = e._replay_book("m", t, b, a, trades, Quoter(e, bids, asks, times), 0.5)
        return [(f.order_id, f.size, f.price, f.timestamp) for f in got]

    want = run(replay_rows("C-ordered float64", bids), replay_rows("C-ordered float64", asks), times)
    assert len(want) > 50
    assert run(replay_rows(form, bids), replay_rows(form, asks), times.tolist()) == want


def test_replay_timer_is_due_once_per_multiple():
    # 1 ms events from a large clock: t / timer rounds below t's own multiple
    # now and then, which must not make that multiple due a second time.
    np = pytest.importorskip("numpy")
    t0 = 1_700_000_000.0
    times = t0 + 0.001 * np.arange(5001)
    e = engine()
    calls = []
    e._replay_book("m", times, [[0.40, 5.0]] * len(times), [[0.60, 5.0]] * len(times),
                   on_event=lambda t, fills: calls.append(t), timer=0.1)
    assert len(calls) == 50
    assert np.allclose(np.diff(calls), 0.1, atol=0.0015)


def test_replay_gives_each_events_book_after_the_strategy_gave_its_own():
    # Every recorded row is the same; the strategy gives the market a book of
    # its own (ask 0.70) and bids 0.65 under it. The next event's row puts the
    # ask back at 0.60, through the bid, which then fills there.
    times = [1.0, 2.0, 3.0, 4.0]
    e = engine(fill_model="queue")
    seen = []

    def strategy(t, fills):
        seen.append((t, [(f.price, f.size) for f in fills]))
        if t == 2.0:
            e.update_book("m", [(0.40, 5.0)], [(0.70, 5.0)], t)
            e.submit_order(req(size=1, price=0.65))

    e._replay_book("m", times, [[0.40, 5.0]] * 4, [[0.60, 5.0]] * 4, on_event=strategy, timer=1.0)
    assert seen == [(2.0, []), (3.0, [(0.65, 1.0)]), (4.0, [])]


def test_replay_through_the_package_and_its_refusals():
    import zorvane
    np = pytest.importorskip("numpy")
    e = zorvane.Engine(exchange_type="book_sim", fill_model="queue", risk_config=z.RiskConfig(**NO_DEDUP))
    e.update_book("m", [(B, 0)], [(0.60, 10)], 1.0)
    oid = e.submit_order(req(size=1, price=B, post_only=True))
    seen = []
    fills = e.replay_book("m", [2.0, 3.0], [[B, 0.0], [B, 0.0]], [[0.60, 10], [0.60, 10]],
                          trades=np.array([[1, B, 1.0, 1]]), on_event=lambda t, f: seen.append((t, len(f))))
    assert [(f.order_id, f.size, f.timestamp) for f in fills] == [(oid, 1.0, 3.0)]
    assert seen == [(3.0, 1)]
    assert e.positions()[0].size == 1.0

    def stop(t, f):
        raise KeyError("stop here")

    e.submit_order(req(size=1, price=B, post_only=True))
    with pytest.raises(KeyError, match="stop here"):
        e.replay_book("m", [4.0, 5.0, 6.0], [[B, 0]] * 3, [[0.60, 10]] * 3, trades=[[0, B, 1, 1]], on_event=stop)
    assert len(e.recent_fills()) == 2  # the event before the callback stopped it ran

    bad = [
        (dict(times=[1.0], bids=[[B, 1]], asks=[]), ValueError, "one row per time"),
        (dict(times=[1.0], bids=[[B, 1, 2]], asks=[[0.6, 1]]), TypeError, "even number of columns"),
        (dict(times=[1.0], bids=[[B, 1]], asks=[[0.6, 1]], trades=[[1, B, 1, 1]]), ValueError, "event index"),
        (dict(times=[1.0, 2.0], bids=[[B, 1]] * 2, asks=[[0.6, 1]] * 2, trades=[[1, B, 1, 1], [0, B, 1, 1]]),
         ValueError, "in order"),
        (dict(times=[1.0], bids=[[B, 1]], asks=[[0.6, 1]], trades=[[0, B, 1, 3]]), ValueError, "aggressor"),
        (dict(times=[1.0], bids=[[B, 1]], asks=[[0.6, 1]], trades=np.zeros((1, 3))), TypeError, "4 columns"),
        (dict(times=[1.0, 2.0], bids=[[B, 1]] * 2, asks=[[0.6, 1]] * 2, trades=np.array([[1, B, 1, 1], [0, B, 1, 1]])),
         ValueError, "in order"),
        (dict(times=[1.0], bids=[[B, 1]], asks=[[0.6, 1]], trades=[[0, B, NAN, 1]]), ValueError, "event 0: "),
        (dict(times=[1.0], bids=[[B, 1]], asks=[[0.6, 1]], timer=0.0), ValueError, "timer must be"),
    ]
    for args, error, text in bad:
        with pytest.raises(error, match=text):
            e.replay_book("m", **args)
    with pytest.raises(ValueError, match="^replay_book is only supported on BookSim exchanges$"):
        zorvane.Engine().replay_book("m", [], [], [])
