"""Bulk cancels reach every order a venue holds as live, in each of its live
states: cancel_all, the kill switch and the engine's shutdown, on each live
venue against its loopback fake, for an order partly filled (under the
state name the venue gives it) and for the venue's other live states; on
Robinhood also after the trader was killed and a new process recovered its
journal. An order whose cancel the venue refused, named as not cancelled or
never answered stays open in the engine (and its later fill lands on it);
the kill switch asks again until the venue confirms. Each venue's
credentials and order come from its own test module."""
import gc
import re
import signal
import subprocess
import sys
import time

import pytest

import _zorvane as z
import zorvane
import test_alpaca as ap_t
import test_coinbase as cb_t
import test_hyperliquid as hl_t
import test_ibkr as ib_t
import test_kalshi as ks_t
import test_limitless as lm_t
import test_polymarket as pm_t
import test_robinhood as rh_t
from fakes.kit import CANCEL_REFUSALS, hub, reply


ANSI = re.compile(r"\x1b\[[0-9;]*m")


class Venue:
    """One venue's fake and how its orders are placed, moved and read there."""

    def __init__(self, mount, engine, order, fill, put=None, live=None):
        self.mount, self.engine, self.order, self.fill, self.put, self.live = mount, engine, order, fill, put, live


def _mount(prefix, app, aliases=(), **config):
    m = hub().mount(prefix, app, aliases=aliases, **config)
    m.reset(**config)
    return m


VENUES = {
    "robinhood": Venue(
        lambda: _mount("robinhood", "fakes.robinhood:FakeRobinhood", api_key=rh_t.API_KEY, public_key=rh_t.PUB_B64),
        rh_t.engine, lambda k=0: rh_t.req(size=1.0 + k, price=60000.0),
        lambda m, oid: m.call("fill", oid, 60000.0, ts=time.time() + 1, quantity=0.25),
        live=lambda m, oid: m.call("order", oid)["state"] in ("open", "partially_filled")),
    "alpaca": Venue(
        lambda: _mount("alpaca", "fakes.alpaca:FakeAlpaca", key_id=ap_t.KEY, secret=ap_t.SECRET),
        ap_t.engine, lambda k=0: ap_t.req(size=10.0 + k),
        lambda m, oid: m.call("fill", oid, 4.0, 187.5),
        put=lambda m, oid, state: m.call("set_status", oid, state),
        live=lambda m, oid: m.call("status", oid) not in ("canceled", "filled")),
    "coinbase": Venue(
        lambda: _mount("coinbase", "fakes.coinbase:FakeCoinbase", key_name=cb_t.KEY_NAME, public_pem=cb_t.PUBLIC),
        cb_t.engine, lambda k=0: cb_t.req(size=2.0 + k, price=0.5),
        lambda m, oid: m.call("fill", oid, 0.5, 0.5),
        put=lambda m, oid, state: m.call("set_status", oid, state),
        live=lambda m, oid: m.call("order_state", oid)["open"]),
    "ibkr": Venue(
        lambda: _mount("ibkr", "fakes.ibkr:FakeIbkr", token=ib_t.TOKEN, account=ib_t.ACCT),
        ib_t.engine, lambda k=0: ib_t.req(size=10.0 + k),
        lambda m, oid: m.call("fill", oid, 4.0, 150.25),
        put=lambda m, oid, state: m.call("set_status", oid, state),
        live=lambda m, oid: m.call("order", oid)["status"] not in ("Cancelled", "Filled")),
    "kalshi": Venue(
        lambda: _mount("kalshi", "fakes.kalshi:FakeKalshi", key_id=ks_t.KEY_ID, public_pem=ks_t.PUBLIC),
        ks_t.engine, lambda k=0: ks_t.req(size=10.0 + k, price=0.55),
        lambda m, oid: m.call("fill", oid, 4),
        live=lambda m, oid: m.call("order_state", oid)["status"] == "resting"),
    "polymarket": Venue(
        lambda: _mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"],
                       api_key=pm_t.API_KEY, secret=pm_t.SECRET, passphrase=pm_t.PASSPHRASE,
                       neg_risk_tokens=[pm_t.NEG_TOKEN], version=2),
        pm_t.engine, lambda k=0: pm_t.req(size=10.0 + k, price=0.5),
        lambda m, oid: m.call("fill", oid, 4.0),
        live=lambda m, oid: m.call("order_state", oid)["open"]),
    "hyperliquid": Venue(
        lambda: _mount("hyperliquid", "fakes.hyperliquid:FakeHyperliquid", address=hl_t.ADDRESS, source="a",
                       vault=None),
        hl_t.engine, lambda k=0: hl_t.order(size=0.02 + 0.01 * k, price=60000.0),
        lambda m, oid: m.call("fill", int(oid), 0.01, tid=7),
        live=lambda m, oid: m.call("order", int(oid))["open"]),
    "limitless": Venue(
        lambda: _mount("limitless", "fakes.limitless:FakeLimitless", api_key=lm_t.API_KEY, owner_id=int(lm_t.OWNER),
                       contracts={lm_t.SLUG: lm_t.CONTRACT}),
        lm_t.engine, lambda k=0: lm_t.req(size=10.0 + k, price=0.55),
        lambda m, oid: m.call("fill", oid, 4.0),
        live=lambda m, oid: m.call("order", oid)["open"]),
}

# (venue, the venue's live state the order is in); None: partly filled, in the
# state the venue gives a partly filled order.
CASES = [(v, None) for v in VENUES] + [
    ("alpaca", "accepted"), ("alpaca", "pending_new"), ("alpaca", "held"), ("alpaca", "pending_replace"),
    ("coinbase", "PENDING"), ("coinbase", "QUEUED"), ("coinbase", "EDIT_QUEUED"),
    ("ibkr", "PreSubmitted"), ("ibkr", "PendingSubmit"),
]
HOWS = ["cancel_all", "kill_switch", "shutdown"]


def bulk_cancel(e, how):
    if how == "cancel_all":
        e.cancel_all()
    elif how == "kill_switch":
        e.activate_kill_switch("test")
    else:
        e._shutdown()


@pytest.fixture(autouse=True)
def collected():
    # An engine an earlier test left to the collector cancels its venue's
    # orders when it goes: not in the middle of this test.
    gc.collect()
    yield
    gc.collect()


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("venue,state", CASES, ids=[f"{v}-{s or 'partly-filled'}" for v, s in CASES])
def test_a_live_order_in_any_live_state_is_cancelled(venue, state, how):
    v = VENUES[venue]
    m = v.mount()
    e = v.engine(m)
    try:
        oid = e.submit_order(v.order())
        if state is None:
            v.fill(m, oid)
            assert e.poll_fills() == 1
        else:
            v.put(m, oid, state)
        assert v.live(m, oid)  # the rest still works at the venue
        bulk_cancel(e, how)
        assert not v.live(m, oid)
        if how != "shutdown":
            assert e.open_orders() == []
    finally:
        e._shutdown()


# --- orders the venue did not cancel ----------------------------------------------------------------

def bulk_cancel_market(e, how, market):
    if how == "cancel_market":
        e.cancel_market(market)
    else:
        bulk_cancel(e, how)


@pytest.mark.parametrize("refusal", CANCEL_REFUSALS)
@pytest.mark.parametrize("how", ["cancel_all", "kill_switch", "cancel_market"])
@pytest.mark.parametrize("venue", list(VENUES))
def test_an_order_the_venue_did_not_cancel_stays_open_and_fills(venue, how, refusal):
    v = VENUES[venue]
    m = v.mount()
    e = v.engine(m)
    kept = None
    try:
        kept = e.submit_order(v.order())
        other = e.submit_order(v.order(1))
        market = e.open_orders()[0].market_id
        m.call("refuse", kept, refusal)
        bulk_cancel_market(e, how, market)
        open_ids = {o.id for o in e.open_orders()}
        assert kept in open_ids and v.live(m, kept)
        # The engine closed exactly what the venue cancelled (a refused batch
        # may keep the other order live too).
        assert (other in open_ids) == v.live(m, other)
        report = zorvane.last_cancel_report(e)
        assert report.operation == ("kill_switch" if how == "kill_switch" else how)
        assert kept in report.still_live[venue] and not report.all_confirmed
        assert other in report.still_live[venue] + report.confirmed[venue]
        # The order still fills, and the fill lands on the open order.
        v.fill(m, kept)
        assert e.poll_fills() == 1
        (order,) = [o for o in e.open_orders() if o.id == kept]
        assert order.filled_size > 0
        if how == "kill_switch":
            # Once the venue takes the cancel, the next poll closes the order.
            m.call("refuse", kept, None)
            e.poll_fills()
            assert not v.live(m, kept) and not v.live(m, other)
            assert e.open_orders() == []
            assert zorvane.last_cancel_report(e).all_confirmed
    finally:
        m.call("refuse", kept, None)
        e._shutdown()


@pytest.mark.parametrize("venue", list(VENUES))
def test_a_shutdown_whose_cancel_failed_warns_naming_the_orders_still_live(venue, capfd):
    v = VENUES[venue]
    m = v.mount()
    e = v.engine(m)
    kept = e.submit_order(v.order())
    m.call("refuse", kept, "refused")
    capfd.readouterr()
    e._shutdown()
    lines = [ANSI.sub("", line) for line in capfd.readouterr().out.splitlines()]
    warns = [line for line in lines if " WARN " in line and "still live" in line]
    assert len(warns) == 1 and venue in warns[0] and kept in warns[0], lines
    assert v.live(m, kept)
    m.call("refuse", kept, None)


# --- Robinhood after a restart ---------------------------------------------------------------------

TRADER = r"""
import time
import _zorvane as z
risk = z.RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6, price_max=1e9)
e = z.Engine(risk_config=risk, exchange_type="robinhood", exchange_key={key!r}, exchange_secret={seed!r},
             api_url={url!r}, db_path={db!r})
print(e.submit_order(z.OrderRequest("BTC-USD", z.Side.Long, z.OrderSide.Buy, 1.0, 60000.0)), flush=True)
time.sleep(60)
"""


@pytest.mark.parametrize("how", HOWS)
def test_robinhood_cancels_a_partly_filled_order_after_a_restart(tmp_path, how):
    m = VENUES["robinhood"].mount()
    db = str(tmp_path / "journal.db")
    code = TRADER.format(key=rh_t.API_KEY, seed=rh_t.SEED_B64, url=m.url, db=db)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        oid = proc.stdout.readline().strip()
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)
    assert proc.returncode == -signal.SIGKILL and oid
    # while the trader is down the venue fills part of the order
    m.call("fill", oid, 60000.0, ts=time.time() + 1, quantity=0.25)
    assert m.call("order", oid)["state"] == "partially_filled"
    e = rh_t.engine(m, db_path=db)
    try:
        e.recover_state()
        assert [o.id for o in e.open_orders()] == [oid]
        bulk_cancel(e, how)
        assert m.call("order", oid)["state"] == "canceled"
    finally:
        e._shutdown()


# --- orders adopted at a restart, and the venue's own orders of the market ---------------------------

# How the venue loses an order's answer so that looking it up cannot tell
# either: the engine holds it under its client id, open, outcome unknown.
LOSE_ANSWER = {
    "alpaca": lambda m: m.script("GET", "/v2/orders:by_client_order_id", reply(500, body="busy")),
    "ibkr": lambda m: m.script("GET", "/iserver/account/orders", reply(500, body="busy")),
    "coinbase": lambda m: m.script("GET", "/orders/historical/batch", reply(500, body="busy")),
}


@pytest.mark.parametrize("venue", ["alpaca", "ibkr", "coinbase", "polymarket"])
def test_orders_adopted_at_a_restart_are_cancelled_by_market_and_journalled_only_then(venue, tmp_path):
    v = VENUES[venue]
    m = v.mount()
    db = str(tmp_path / "journal.db")
    other = v.engine(m)  # another session on the same account
    first = v.engine(m, db_path=db)
    second = None
    try:
        venue_orders = {other.submit_order(v.order(1))}
        market = other.open_orders()[0].market_id
        if venue in LOSE_ANSWER:
            # The first run's own order, its outcome unknown: live at the venue
            # under the venue's id, journalled under its client id.
            m.call("apply_then", reply(503))
            LOSE_ANSWER[venue](m)
            with pytest.raises(RuntimeError, match="outcome unknown"):
                first.submit_order(v.order())
        else:
            venue_orders.add(other.submit_order(v.order(2)))
        second = v.engine(m, db_path=db)  # the restart (the first run never cancelled anything)
        second.recover_state()
        adopted = {o.id for o in second.open_orders()}
        assert len(adopted) == 2 and venue_orders <= adopted
        assert all(v.live(m, oid) for oid in adopted)
        assert adopted <= set(second.db_open_order_ids())
        second.cancel_market(market)
        assert not any(v.live(m, oid) for oid in adopted)
        assert second.open_orders() == [] and adopted.isdisjoint(second.db_open_order_ids())
        assert sorted(zorvane.last_cancel_report(second).confirmed[venue]) == sorted(adopted)
    finally:
        for e in (second, first, other):
            if e is not None:
                e._shutdown()


@pytest.mark.parametrize("venue", sorted(LOSE_ANSWER))
def test_the_kill_switch_asks_again_only_for_orders_the_venue_refused(venue):
    # An order whose outcome is unknown is held under its client id: no
    # venue answer can confirm it, so it must not keep the kill switch
    # cancelling on every poll; the refused order does, until it is cancelled.
    v = VENUES[venue]
    m = v.mount()
    e = v.engine(m)
    kept = None
    try:
        m.call("apply_then", reply(503))
        LOSE_ANSWER[venue](m)
        with pytest.raises(RuntimeError, match="outcome unknown"):
            e.submit_order(v.order())
        kept = e.submit_order(v.order(1))
        m.call("refuse", kept, "refused")
        e.activate_kill_switch("test")
        e.poll_fills()
        report = zorvane.last_cancel_report(e)
        assert report.operation == "kill_switch_retry" and kept in report.still_live[venue]
        m.call("refuse", kept, None)
        e.poll_fills()
        assert not v.live(m, kept) and kept not in {o.id for o in e.open_orders()}
        # The retry is over: polls no longer ask the venue to cancel.
        e.cancel_all()
        e.poll_fills()
        e.poll_fills()
        assert zorvane.last_cancel_report(e).operation == "cancel_all"
    finally:
        m.call("refuse", kept, None)
        e._shutdown()


@pytest.mark.parametrize("venue", list(VENUES))
def test_cancel_market_reaches_the_venues_own_orders_of_the_market(venue):
    v = VENUES[venue]
    m = v.mount()
    other = v.engine(m)  # another session's order on the market
    e = v.engine(m)
    try:
        theirs = other.submit_order(v.order(1))
        e.cancel_market(other.open_orders()[0].market_id)
        assert not v.live(m, theirs)
    finally:
        e._shutdown()
        other._shutdown()
