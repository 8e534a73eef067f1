"""Risk refusals of submit_order: the exception's type and full text, with the
engine's state untouched, whether one refusal or a long run of them."""

import threading

import pytest

import _zorvane as z
import zorvane
from fakes.kit import reply

RV = "risk violation: "


def order(size=1.0, price=0.5, side=z.OrderSide.Buy, market="m"):
    return z.OrderRequest(market, z.Side.Yes, side, size, price)


def engine(**risk):
    return z.Engine(risk_config=z.RiskConfig(**risk))


def kill(e):
    e.activate_kill_switch("halt")


CASES = [
    ("size above the limit", dict(max_order_size=5.0), None, order(size=6), RV + "invalid size: 6 (must be > 0 and <= 5)"),
    ("price out of range", {}, None, order(price=1.5), RV + "invalid price: 1.5 (must be 0.01-0.99)"),
    ("position limit", dict(max_position_per_market=2.0), None, order(size=3),
     RV + "position limit exceeded: market m projected 3.0 (max 2.0)"),
    ("notional limit", dict(max_portfolio_notional=1.0), None, order(size=3, price=0.5),
     RV + "portfolio notional exceeded: projected 1.50 (max 1.00)"),
    ("kill switch", {}, kill, order(), RV + "kill switch active: halt"),
]


@pytest.mark.parametrize("what, risk, prepare, request_, text", CASES, ids=[c[0] for c in CASES])
def test_refusal_type_text_and_nothing_changed(what, risk, prepare, request_, text):
    e = engine(**risk)
    if prepare:
        prepare(e)
    for _ in range(300):  # a long run of refusals leaves nothing behind
        with pytest.raises(ValueError) as got:
            e.submit_order(request_)
        assert type(got.value) is zorvane.RiskError
        assert str(got.value) == text
        assert got.value.__cause__ is None and got.value.__context__ is None
    assert e.open_orders() == [] and e.positions() == [] and e.recent_fills() == []
    if prepare:
        e.deactivate_kill_switch()
    # The engine is free for the next call (no borrow left held) and takes a good order.
    assert e.submit_order(order(size=1, price=0.5)).startswith("p")
    assert len(e.open_orders()) == 1


def test_refusal_class_matches_the_thrown_one():
    # The rate limit's refusal (returned) and the event limit's (thrown) reach
    # Python as the same class.
    e = engine(rate_limit_burst=1, rate_limit_sustained=1, max_position_per_event=1.0)
    e.submit_order(order(price=0.4))
    with pytest.raises(ValueError) as returned:
        e.submit_order(order(price=0.41))
    e2 = engine(max_position_per_event=1.0)
    e2.register_event("ev", ["m"])
    with pytest.raises(ValueError) as thrown:
        e2.submit_order(order(size=2))
    assert type(returned.value) is type(thrown.value)
    assert str(returned.value).startswith(RV + "rate limit exceeded: at most 1 per minute after a burst of 1 orders ")


def test_refusals_from_several_threads():
    e = engine(max_order_size=5.0)
    texts = []
    lock = threading.Lock()

    def refused():
        for _ in range(200):
            try:
                e.submit_order(order(size=6))
            except ValueError as err:
                with lock:
                    texts.append(str(err))

    threads = [threading.Thread(target=refused) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert texts == [RV + "invalid size: 6 (must be > 0 and <= 5)"] * 800
    assert e.open_orders() == []


UNLIMITED = dict(rate_limit_burst=1_000_000, rate_limit_sustained=1_000_000)


def paper_engine():
    return z.Engine(risk_config=z.RiskConfig(**UNLIMITED))


def book_sim_engine():
    e = z.Engine(exchange_type="book_sim", risk_config=z.RiskConfig(**UNLIMITED))
    e.update_book("m", [(0.48, 10.0)], [(0.50, 10.0)])
    return e


OE = "order error: "
VENUE_CASES = [
    ("paper sell not covered", paper_engine, order(side=z.OrderSide.Sell),
     OE + "paper: sell of 1 exceeds the holding of m Yes (0 held, 0 offered by open sells)"),
    ("book_sim sell not covered", book_sim_engine, order(side=z.OrderSide.Sell),
     OE + "book_sim: sell of 1 exceeds the holding of m Yes (0 held, 0 offered by open sells)"),
    ("book_sim post-only cross", book_sim_engine,
     z.OrderRequest("m", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.51, post_only=True),
     OE + "book_sim: post-only buy at 0.51 would cross the best ask 0.5 (the order is post-only, OrderRequest's "
          "default; to take liquidity, build it with post_only=False)"),
]


@pytest.mark.parametrize("what, make, request_, text", VENUE_CASES, ids=[c[0] for c in VENUE_CASES])
def test_venue_refusals_handed_back_as_the_venue_raised_them(what, make, request_, text):
    # The simulated venues hand their refusals back rather than throwing them:
    # the same class and text as the path that still throws (a smart order
    # goes through it), the order closed as rejected each time, nothing else.
    e = make()
    for _ in range(300):
        with pytest.raises(zorvane.OrderError) as got:
            e.submit_order(request_)
        assert str(got.value) == text
        assert got.value.__cause__ is None and got.value.__context__ is None
    with pytest.raises(zorvane.OrderError) as thrown:
        e.submit_order_smart(request_)
    assert type(thrown.value) is type(got.value) and str(thrown.value) == text
    assert e.open_orders() == [] and e.positions() == [] and e.recent_fills() == []
    good = order(price=0.45)
    assert e.submit_order(good)
    assert len(e.open_orders()) == 1


# --- what a live venue refused after the order was sent -------------------------------------------
# A ValueError says the order never left; an order the venue answered no to
# left, so it raises the venue's error (a RuntimeError) carrying the venue's
# own words, is journalled rejected, and as an event is refused by "venue".

def _venues():
    from test_bulk_cancels import VENUES
    return VENUES


def _pm_tick_changed(m, e):
    import test_polymarket as pm_t
    e.submit_order(pm_t.req(price=0.5))  # the market's rules read: tick 0.01
    m.call("set_rules", pm_t.TOKEN, tick_size="0.1")  # the venue's tick moved since
    return pm_t.req(price=0.55, size=11.0)


def _pm_scripted(body_reply):
    def prepare(m, e):
        import test_polymarket as pm_t
        e.submit_order(pm_t.req(price=0.5))
        m.script("POST", "/order", body_reply)
        return pm_t.req(price=0.5, size=11.0)
    return prepare


def _kalshi_grid_changed(m, e):
    import test_kalshi as ks_t
    m.call("set_market", ks_t.TICKER, structure="deci_cent")
    e.submit_order(ks_t.req(price=0.555))  # the market's grid read: steps of 0.001
    m.call("set_market", ks_t.TICKER, structure="linear_cent")  # now whole cents
    return ks_t.req(price=0.555, size=11.0)


def _hyperliquid_size_decimals_changed(m, e):
    import test_hyperliquid as hl_t
    e.submit_order(hl_t.order(size=0.02, price=60000.0))  # the asset's size decimals read
    m.call("set_sz_decimals", "BTC", 1)
    return hl_t.order(size=0.02, price=60001.0)


def _scripted(path, answer, make):
    def prepare(m, e):
        m.script("POST", path, answer)
        return make()
    return prepare


def _alpaca_order():
    import test_alpaca as ap_t
    return ap_t.req(size=10.0)


def _alpaca_beyond_buying_power(m, e):
    m.call("set_buying_power", 1000.0)
    return _alpaca_order()  # 10 at 187.5 costs 1,875


def _coinbase_order():
    import test_coinbase as cb_t
    return cb_t.req(size=2.0, price=0.5)


# (case, venue, the request's path, how the venue comes to refuse the order, the venue's words)
SENT_REFUSALS = [
    ("polymarket tick size changed", "polymarket", "/order", _pm_tick_changed,
     "breaks minimum tick size rule: 0.1"),
    ("polymarket tick refusal in a 200", "polymarket", "/order",
     _pm_scripted(reply(200, {"success": False, "errorMsg": "order has an invalid tick size for this market"})),
     "order has an invalid tick size for this market"),
    ("polymarket balance", "polymarket", "/order",
     _pm_scripted(reply(400, {"error": "not enough balance / allowance"})), "not enough balance / allowance"),
    ("kalshi price grid changed", "kalshi", "/portfolio/events/orders", _kalshi_grid_changed,
     "price is not a valid price level"),
    ("hyperliquid size decimals changed", "hyperliquid", "/exchange", _hyperliquid_size_decimals_changed,
     "Order has invalid size."),
    ("alpaca unprocessable", "alpaca", "/v2/orders",
     _scripted("/v2/orders", reply(422, {"code": 42210000, "message": "qty must be > 0"}), _alpaca_order),
     "qty must be > 0"),
    ("alpaca beyond the buying power", "alpaca", "/v2/orders", _alpaca_beyond_buying_power,
     "alpaca order rejected (403 Forbidden): "),
    ("alpaca shares not held (403)", "alpaca", "/v2/orders",
     _scripted("/v2/orders", reply(403, {"code": 40310000, "existing_qty": "0", "held_for_orders": "0",
                                         "message": "insufficient qty available for order (requested: 10, "
                                                    "available: 0)", "symbol": "AAPL"}), _alpaca_order),
     "insufficient qty available for order"),
    ("coinbase refusal in a 200", "coinbase", "/orders",
     _scripted("/orders", reply(200, {"success": False, "failure_reason": "UNKNOWN_FAILURE_REASON",
                                      "error_response": {"error": "INSUFFICIENT_FUND",
                                                         "message": "Insufficient balance in source account"}}),
               _coinbase_order),
     "Insufficient balance in source account"),
    ("coinbase bad request", "coinbase", "/orders",
     _scripted("/orders", reply(400, {"error": "INVALID_ARGUMENT", "message": "limit price is too precise"}),
               _coinbase_order),
     "limit price is too precise"),
]


@pytest.mark.parametrize("as_event", [False, True], ids=["raised", "as-event"])
@pytest.mark.parametrize("what, venue, path, prepare, words", SENT_REFUSALS, ids=[c[0] for c in SENT_REFUSALS])
def test_a_refusal_after_sending_is_the_venues_error(tmp_path, what, venue, path, prepare, words, as_event):
    import sqlite3
    v = _venues()[venue]
    m = v.mount()
    db = str(tmp_path / "journal.db")
    e = v.engine(m, db_path=db)
    try:
        request_ = prepare(m, e)
        sent = len(m.requests("POST", path))
        if as_event:
            e._order_events(True)
            e._refusals_as_events(True)
            assert e.submit_order(request_) is None
            [event] = [ev for ev in e._take_order_events(refused_by=True) if ev[0] == "refused"]
            assert event[-1] == "venue" and words in event[7] and event[7].startswith("exchange error: ")
        else:
            with pytest.raises(RuntimeError) as got:
                e.submit_order(request_)
            assert type(got.value) is zorvane.VenueError and not isinstance(got.value, ValueError)
            assert str(got.value).startswith("exchange error: ") and words in str(got.value)
        assert len(m.requests("POST", path)) == sent + 1  # it left, once
        with sqlite3.connect(db) as con:
            rows = con.execute("SELECT status, status_reason FROM order_events WHERE status = 'rejected'").fetchall()
        assert len(rows) == 1 and words in rows[0][1]
        assert all(o.status != z.OrderStatus.Rejected for o in e.open_orders())
    finally:
        e._shutdown()
