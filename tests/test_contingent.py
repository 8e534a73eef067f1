import sqlite3
import time

import pytest

import _zorvane as z

Y, N = z.Side.Yes, z.Side.No
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell


def engine(**kw):
    kw.setdefault("risk_config", z.RiskConfig(dedup_window_ms=0))
    return z.Engine(**kw)


def hold(e, market="m1", size=10.0, price=0.5):
    e.submit_order(z.OrderRequest(market, Y, BUY, size, price + 0.05))
    e.tick(market, price)


# --- stop-loss and take-profit ------------------------------------------------------------------

# (kind, exit side, trigger, price, fires)
TRIGGERS = [
    ("sl", SELL, 0.40, 0.41, False),
    ("sl", SELL, 0.40, 0.40, True),    # at the level
    ("sl", SELL, 0.40, 0.30, True),
    ("sl", BUY, 0.60, 0.59, False),    # a short's stop fires on the way up
    ("sl", BUY, 0.60, 0.60, True),
    ("tp", SELL, 0.60, 0.59, False),
    ("tp", SELL, 0.60, 0.60, True),
    ("tp", BUY, 0.40, 0.41, False),
    ("tp", BUY, 0.40, 0.40, True),
    ("sl", SELL, 0.40, float("nan"), False),
]


@pytest.mark.parametrize("kind,side,trigger,price,fires", TRIGGERS)
def test_trigger_table(kind, side, trigger, price, fires):
    e = engine()
    hold(e)
    if kind == "sl":
        cid = e.add_stop_loss("m1", Y, side, 5.0, trigger)
    else:
        cid = e.add_take_profit("m1", Y, side, 5.0, trigger)
    assert e.check_contingent_triggers("m1", price) == int(fires)
    pending = [c.id for c in e.pending_contingent_orders()]
    assert (cid not in pending) is fires
    if fires:
        (child,) = [o for o in e.open_orders() if o.order_type == z.OrderType.Market]
        assert (child.order_side, child.size, child.time_in_force) == (side, 5.0, z.TimeInForce.FOK)


def test_take_profit_on_profit():
    e = engine()
    hold(e, price=0.5)
    entry = e.positions()[0].avg_entry_price
    tp = e.add_take_profit("m1", Y, SELL, 10.0, 0.9, trigger_pnl=0.5)
    e.update_mark_price("m1", Y, entry + 0.04)   # unrealized 0.4: below the profit level
    assert e.check_contingent_triggers("m1", entry + 0.04) == 0
    e.update_mark_price("m1", Y, entry + 0.06)   # 0.6: fires on profit, far below the price level
    assert e.check_contingent_triggers("m1", entry + 0.06) == 1
    assert tp not in [c.id for c in e.pending_contingent_orders()]


def test_profit_trigger_needs_a_position():
    # With nothing held there is no profit to take: a trigger_pnl of 0 must not
    # send a sell that would open a position.
    e = engine()
    e.add_take_profit("m1", Y, SELL, 5.0, 0.9, trigger_pnl=0.0)
    assert e.check_contingent_triggers("m1", 0.5) == 0
    assert e.open_orders() == [] and e.positions() == []
    assert len(e.pending_contingent_orders()) == 1


def test_ids_records_and_cancel():
    e = engine()
    a = e.add_stop_loss("m1", Y, SELL, 5.0, 0.4)
    b = e.add_take_profit("m1", Y, SELL, 5.0, 0.6, trigger_pnl=2.0)
    assert (a, b) == ("contingent_1", "contingent_2")
    sl, tp = e.pending_contingent_orders()
    assert repr(sl) == "ContingentOrder(id='contingent_1', StopLoss m1 Sell 5.0 @ trigger=0.4000)"
    assert (tp.trigger_type, tp.trigger_pnl, sl.trigger_pnl, sl.exchange, sl.triggered) == \
        (z.TriggerType.TakeProfit, 2.0, None, "paper", False)
    assert e.cancel_contingent(a) is True
    assert e.cancel_contingent(a) is False
    assert [c.id for c in e.pending_contingent_orders()] == [b]
    with pytest.raises(ValueError, match="invalid stop-loss size: 0"):
        e.add_stop_loss("m1", Y, SELL, 0.0, 0.4)


def test_failed_trigger_rearms():
    e = engine(risk_config=z.RiskConfig(max_order_size=4.0))
    cid = e.add_stop_loss("m1", Y, SELL, 5.0, 0.4)     # too large for the risk check
    assert e.check_contingent_triggers("m1", 0.3) == 0
    assert [c.id for c in e.pending_contingent_orders()] == [cid]


# --- brackets: one-cancels-other ----------------------------------------------------------------

def test_bracket_exit_cancels_its_partner():
    e = engine()
    entry, sl, tp = e.submit_bracket(z.OrderRequest("m1", Y, BUY, 10.0, 0.55), 0.40, 0.70)
    e.tick("m1", 0.5)
    pend = {c.id: c for c in e.pending_contingent_orders()}
    assert set(pend) == {sl, tp} and pend[sl].linked_order_id == tp and pend[tp].linked_order_id == sl
    assert pend[sl].order_side == SELL
    assert e.check_contingent_triggers("m1", 0.75) == 1   # take-profit
    assert e.pending_contingent_orders() == []            # the stop-loss went with it
    assert e.check_contingent_triggers("m1", 0.30) == 0


def test_bracket_never_sells_twice():
    # A price that satisfies both exits at once (a take-profit priced below
    # the stop) must still send only one of them.
    e = engine()
    e.submit_bracket(z.OrderRequest("m1", Y, BUY, 10.0, 0.55), 0.50, 0.45)
    e.tick("m1", 0.5)
    assert e.check_contingent_triggers("m1", 0.48) == 1
    sells = [o for o in e.open_orders() if o.order_side == SELL]
    assert len(sells) == 1 and sells[0].size == 10.0


# --- market-expiry lifecycle ---------------------------------------------------------------------

@pytest.mark.parametrize("offset,lead,acted", [
    (200, None, True),
    (400, None, False),
    (-10, None, False),
    (299.0, 300.0, True),
    (50, -5.0, False),        # a negative lead is stored as 0: never acts
    (50, float("nan"), False),
])
def test_lifecycle_window(offset, lead, acted, tmp_path):
    db = str(tmp_path / "j.db")
    e = engine(db_path=db)
    oid = e.submit_order(z.OrderRequest("m1", Y, BUY, 5.0, 0.4))
    e.submit_order(z.OrderRequest("m2", Y, BUY, 5.0, 0.4))
    if lead is not None:
        e.set_lifecycle_lead_secs(lead)
    e.set_market_expiry("m1", time.time() + offset)
    assert e.check_lifecycle() == (["m1"] if acted else [])
    assert e.is_market_expired("m1") is (offset < 0)
    open_ids = {o.id for o in e.open_orders()}
    assert (oid in open_ids) is (not acted)
    assert len(open_ids) == (1 if acted else 2)
    if acted:
        del e
        row = sqlite3.connect(db).execute(
            "SELECT status, status_reason FROM order_events WHERE order_id=? ORDER BY id DESC LIMIT 1",
            (oid,)).fetchone()
        assert row == ("canceled", "lifecycle_expiry")


def test_lifecycle_registry():
    e = engine()
    assert e.check_lifecycle() == []
    e.set_market_expiry("m1", 100.0)
    e.set_market_expiry("m1", 200.0)
    assert e.market_expiries() == {"m1": 200.0}
    assert e.is_market_expired("never") is False
    e.set_market_expiry("later", time.time() + 100)
    assert e.check_lifecycle() == []   # in the window, but no open orders


# --- event registry ------------------------------------------------------------------------------

def test_event_registry():
    e = engine()
    e.register_event("E", ["A", "B"])
    e.register_event("E", ["B", "C"])
    e.register_event("E2", ["A"])
    assert e.registered_events() == {"E": ["B", "C"], "E2": ["A"]}
    assert (e.market_event_id("A"), e.market_event_id("B"), e.market_event_id("zz")) == ("E2", "E", None)
    with pytest.raises(TypeError, match="market_ids"):
        e.register_event("E3", "AB")
    assert "E3" not in e.registered_events()


def test_event_exposure_and_positions_match_ids_exactly():
    e = engine()
    e.register_event("E", ["m1", "m1", "m2"])
    hold(e, "m1", 10.0)
    hold(e, "m10", 7.0)      # shares a prefix with m1 but is not in the event
    assert e.event_exposure("E") == 20.0      # a listed-twice market counts twice
    assert [p.market_id for p in e.event_positions("E")] == ["m1"]
    assert (e.event_exposure("nope"), e.event_positions("nope")) == (0.0, [])
