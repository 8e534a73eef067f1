"""Order events: every way an order is accepted, refused, cancelled or expired
on the in-process venues, as (kind, order_id, market_id, side, order_side,
price, size, reason, timestamp, exchange); and refusals told as events instead
of raised."""
import pytest

import _zorvane as z
import zorvane

Y = z.Side.Yes
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
FOK = z.TimeInForce.FOK
T = 1_709_337_600.0


def engine(venue="paper", **risk):
    risk.setdefault("dedup_window_ms", 0)
    e = z.Engine(exchange_type=venue, risk_config=z.RiskConfig(**risk))
    e._set_run_time(T)
    e._order_events(True)
    return e


def req(price=0.40, size=5.0, side=BUY, market="m", **kw):
    return z.OrderRequest(market, Y, side, size, price, **kw)


def refusal_text(e, request):
    with pytest.raises(Exception) as got:
        e.submit_order(request)
    return str(got.value)


def accepted(oid, price=0.40, size=5.0, market="m", venue="paper"):
    return ("accepted", oid, market, Y, BUY, price, size, "", T, venue)


def closed(kind, oid, reason, price=0.40, size=5.0, venue="paper", at=T):
    return (kind, oid, "m", Y, BUY, price, size, reason, at, venue)


# Each case acts on a fresh engine (on the venue named) and returns the events it expects.
def user_cancel(e):
    oid = e.submit_order(req())
    e.cancel(oid)
    return [accepted(oid), closed("cancelled", oid, "user requested")]


def cancel_all(e):
    oid = e.submit_order(req())
    e.cancel_all()
    return [accepted(oid), closed("cancelled", oid, "cancel_all")]


def cancel_market(e):
    oid = e.submit_order(req())
    other = e.submit_order(req(market="m2"))
    e.cancel_market("m")
    return [accepted(oid), accepted(other, market="m2"), closed("cancelled", oid, "cancel_market")]


def kill_switch(e):
    oid = e.submit_order(req())
    e.activate_kill_switch("halt")
    text = refusal_text(e, req(price=0.41))
    assert text == "risk violation: kill switch active: halt"
    return [accepted(oid), closed("cancelled", oid, "cancel_all"),
            ("refused", "", "m", Y, BUY, 0.41, 5.0, text, T, "paper")]


def risk_refusal(e):
    text = refusal_text(e, req(size=1e9))
    assert text.startswith("risk violation: invalid size")
    return [("refused", "", "m", Y, BUY, 0.40, 1e9, text, T, "paper")]


def venue_refusal(e):
    # The paper venue sells only what it holds.
    text = refusal_text(e, req(side=SELL, size=3.0))
    assert text.startswith("order error: paper: sell of 3 exceeds the holding")
    return [("refused", "", "m", Y, SELL, 0.40, 3.0, text, T, "paper")]


def paper_expiry(e):
    oid = e.submit_order(req(time_in_force=FOK, post_only=False))
    e._set_run_time(T + 2)
    assert e.tick("m", 0.60) == 0  # above the bid: nothing fills, the FOK ends
    return [accepted(oid), closed("expired", oid, "tif_expired", at=T + 2)]


def book_sim_expiry(e):
    e.update_book("m", [(0.30, 10)], [(0.50, 10)], T)
    oid = e.submit_order(req(time_in_force=FOK, post_only=False))
    e._set_run_time(T + 3)
    assert e.tick("m", 0.0) == 0
    return [accepted(oid, venue="book_sim"), closed("expired", oid, "tif_expired", venue="book_sim", at=T + 3)]


def book_sim_post_only(e):
    e.update_book("m", [(0.30, 10)], [(0.35, 10)], T)
    text = refusal_text(e, req(post_only=True))  # would cross the ask
    assert text.startswith("order error: ")
    return [("refused", "", "m", Y, BUY, 0.40, 5.0, text, T, "book_sim")]


def book_sim_partial_then_cancel(e):
    e.update_book("m", [(0.30, 10)], [(0.40, 2)], T)
    oid = e.submit_order(req(post_only=False))
    assert e.tick("m", 0.0) == 1  # 2 of 5 filled
    e.cancel(oid)
    return [accepted(oid, venue="book_sim"), closed("cancelled", oid, "user requested", size=3.0, venue="book_sim")]


def lifecycle(e):
    e.set_market_expiry("m", T + 100)
    oid = e.submit_order(req())
    assert e.check_lifecycle() == ["m"]
    return [accepted(oid), closed("cancelled", oid, "lifecycle_expiry")]


def settlement(e):
    oid = e.submit_order(req())
    e._settle_market("m", 1.0, T)
    return [accepted(oid), closed("cancelled", oid, "market resolved")]


CASES = [
    ("paper", user_cancel), ("book_sim", user_cancel), ("paper", cancel_all), ("book_sim", cancel_market),
    ("paper", kill_switch), ("paper", risk_refusal), ("paper", venue_refusal), ("paper", paper_expiry),
    ("book_sim", book_sim_expiry), ("book_sim", book_sim_post_only), ("book_sim", book_sim_partial_then_cancel),
    ("paper", lifecycle), ("book_sim", settlement),
]


@pytest.mark.parametrize("venue, case", CASES, ids=[f"{v}-{c.__name__}" for v, c in CASES])
def test_each_kind_of_event(venue, case):
    e = engine(venue)
    expected = case(e)
    if venue == "book_sim":  # the cases above name paper where either venue would do
        expected = [ev[:9] + ("book_sim",) for ev in expected]
    assert e._take_order_events() == expected
    assert e._take_order_events() == []  # taken once


def test_a_replay_stamps_events_with_the_replayed_time():
    e = engine("book_sim")
    e.update_book("m", [(0.30, 10)], [(0.50, 10)], T)
    oid = e.submit_order(req(time_in_force=FOK, post_only=False))
    times = [T + 5.0, T + 6.0]
    e._replay_book("m", times, [[0.30, 10.0]] * 2, [[0.50, 10.0]] * 2)
    assert e._take_order_events() == [accepted(oid, venue="book_sim"),
                                      closed("expired", oid, "tif_expired", venue="book_sim", at=T + 5.0)]


def test_nothing_is_kept_while_off_and_turning_off_drops_what_is_kept():
    e = engine()
    e._order_events(False)
    e.cancel(e.submit_order(req()))
    assert e._take_order_events() == []
    e._order_events(True)
    e.submit_order(req(price=0.41))
    e._order_events(False)
    e._order_events(True)
    assert e._take_order_events() == []


RATE_1 = dict(rate_limit_burst=1, rate_limit_sustained=1)
REFUSALS = {
    "risk": ({}, lambda e: None, req(size=1e9)),
    "venue": ({}, lambda e: None, req(side=SELL, size=3.0)),
    "kill switch": ({}, lambda e: e.activate_kill_switch("halt"), req()),
    "rate limit": (RATE_1, lambda e: e.submit_order(req(price=0.30)), req()),
}


@pytest.mark.parametrize("risk, prepare, request_", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals_as_events_return_none_with_the_exceptions_text(risk, prepare, request_):
    raising = engine(**risk)
    prepare(raising)
    text = refusal_text(raising, request_)
    e = engine(**risk)
    prepare(e)
    e._take_order_events()
    open_before = e.open_orders()
    e._refusals_as_events(True)
    assert e.submit_order(request_) is None
    assert e._take_order_events() == [("refused", "", "m", Y, request_.order_side, request_.price, request_.size,
                                       text, T, "paper")]
    assert e.open_orders() == open_before
    e._refusals_as_events(False)
    assert refusal_text(e, request_) == text


def test_a_refusal_is_never_dropped_unheard():
    e = engine()
    e._order_events(False)
    e._refusals_as_events(True)
    with pytest.raises(ValueError, match="invalid size"):
        e.submit_order(req(size=1e9))


def test_what_is_no_refusal_still_raises():
    e = engine()
    e._refusals_as_events(True)
    with pytest.raises(ValueError, match="^unknown exchange: nowhere$"):
        e.submit_order(req(), "nowhere")
    with pytest.raises(TypeError):
        e.submit_order("not a request")
    assert e._take_order_events() == []
    e._shutdown()
    with pytest.raises(RuntimeError, match="engine is shut down"):
        e.submit_order(req())


def test_quotes_keep_their_places_with_a_refused_leg():
    def quoting():
        """A holding of 10 to quote around, with three orders left in the rate limit."""
        e = engine(rate_limit_burst=4, rate_limit_sustained=1)
        e.submit_order(req(price=0.50, size=10.0))
        assert e.tick("m", 0.45) == 1
        e._take_order_events()
        return e

    quotes = [z.Quote(0.30, 0.70, 5.0), z.Quote(0.31, 0.69, 5.0)]
    e = quoting()
    e._refusals_as_events(True)
    ids = e.submit_quotes("m", quotes, Y)
    assert len(ids) == 4 and ids[3] is None and all(ids[:3])
    events = e._take_order_events()
    assert [ev[0] for ev in events] == ["accepted", "accepted", "accepted", "refused"]
    assert events[3][4:7] == (SELL, 0.69, 5.0) and events[3][7].startswith("risk violation: rate limit exceeded")
    # Raising, the quotes stop at the refusal as before and name what was placed.
    with pytest.raises(ValueError, match="rate limit exceeded") as got:
        quoting().submit_quotes("m", quotes, Y)
    assert len(got.value.order_ids) == 3


# Who refused: the engine's pre-trade checks ("risk", denied) or the venue ("venue", rejected: its answer,
# or its rules, cash or closed market applied before sending).
WHO = {
    "size limit": ("paper", {}, lambda e: None, req(size=1e9), "risk"),
    "kill switch": ("paper", {}, lambda e: e.activate_kill_switch("halt"), req(), "risk"),
    "rate limit": ("paper", RATE_1, lambda e: e.submit_order(req(price=0.30)), req(), "risk"),
    "event limit": ("paper", dict(max_position_per_event=1.0), lambda e: e.register_event("ev", ["m"]), req(),
                    "risk"),
    "paper sell not held": ("paper", {}, lambda e: None, req(side=SELL, size=3.0), "venue"),
    "post-only cross": ("book_sim", {}, lambda e: e.update_book("m", [(0.30, 10)], [(0.35, 10)], T),
                        req(post_only=True), "venue"),
    "venue rule": ("book_sim", {}, lambda e: (e._set_venue_rules("polymarket"),
                                              e._set_market_rules("m", tick_size=0.01)), req(price=0.405), "venue"),
    "venue cash": ("book_sim", {}, lambda e: (e._set_venue_rules("kalshi"), e._set_cash(1.0)), req(), "venue"),
    "resolved market": ("paper", {}, lambda e: e._settle_market("m", 1.0, T), req(), "venue"),
}


@pytest.mark.parametrize("venue, risk, prepare, request_, by", WHO.values(), ids=WHO.keys())
def test_a_refusal_says_who_refused_it(venue, risk, prepare, request_, by):
    e = engine(venue, **risk)
    prepare(e)
    e._take_order_events()
    text = refusal_text(e, request_)
    got = e._take_order_events(refused_by=True)
    assert got == [("refused", "", "m", Y, request_.order_side, request_.price, request_.size, text, T, venue, by)]
    # As a value (a running strategy's way) too.
    e._refusals_as_events(True)
    assert e.submit_order(request_) is None
    assert e._take_order_events(True)[-1][10] == by


def test_other_kinds_name_nobody_and_the_plain_rows_stay_as_they_were():
    e = engine()
    oid = e.submit_order(req())
    e.cancel(oid)
    assert [ev[10] for ev in e._take_order_events(True)] == ["", ""]
    e.cancel(e.submit_order(req(price=0.41)))
    assert [len(ev) for ev in e._take_order_events()] == [10, 10]


class Told(zorvane.Strategy):
    def __init__(self):
        self.events = []

    def on_book(self, market_id, book):
        if not self.events:
            self.engine.submit_order(req(size=1e9))  # above the size limit: denied
            self.engine.submit_order(req(price=0.405))  # off the tick: the venue's rule
            self.engine.submit_order(req())

    def on_order(self, event):
        self.events.append((event.kind, event.refused_by))


def test_a_strategy_tells_denied_from_rejected_without_reading_the_text():
    pd = pytest.importorskip("pandas")
    data = pd.DataFrame([(T, "m", "snapshot", "bid", 0.38, 10.0), (T, "m", "snapshot", "ask", 0.42, 10.0)],
                        columns=["ts", "market", "kind", "side", "price", "size"])
    s = Told()
    zorvane.backtest(s, data, venue="polymarket", market_rules={"m": {"tick_size": 0.01, "fee_rate": 0.0}})
    assert s.events[:3] == [("refused", "risk"), ("refused", "venue"), ("accepted", "")]
