"""Risk refusals of submit_order: the exception's type and full text, with the
engine's state untouched, whether one refusal or a long run of them."""

import threading

import pytest

import _zorvane as z
import zorvane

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
