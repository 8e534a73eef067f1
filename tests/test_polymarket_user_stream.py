"""Polymarket's user channel pushed into the client, against loopback fakes.

The CLOB fake (tests/fakes/polymarket.py, in the hub) lists trades over
REST; the user channel fake (tests/fakes/polymarket_user.py, in this process)
pushes them. Every test counts the REST trade listings the client made.
"""
import os
import time

import pytest

import _zorvane as z
from fakes.kit import hub
from fakes.polymarket_user import FakePolymarketUser
from helpers import poll_until, until
from test_polymarket import API_KEY, KEY, PASSPHRASE, SECRET, TOKEN, log_lines, req

BUY = z.OrderSide.Buy

hub()


@pytest.fixture
def pm():
    m = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"],
                    api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE)
    m.reset(version=2)
    return m


def channel(monkeypatch, api_key=API_KEY):
    """The user channel fake in this process, in place of the one the CLOB fake serves."""
    u = FakePolymarketUser(api_key, SECRET, PASSPHRASE)
    others = [e for e in os.environ["ZORVANE_ENDPOINTS"].split(",") if not e.startswith("polymarket_user=")]
    monkeypatch.setenv("ZORVANE_ENDPOINTS", ",".join([*others, f"polymarket_user={u.url}"]))
    return u


@pytest.fixture
def user(monkeypatch):
    u = channel(monkeypatch)
    yield u
    u.stop()


def engine(pm):
    return z.Engine(exchange_type="polymarket", clob_url=pm.url, exchange_key=API_KEY, exchange_secret=SECRET,
                    exchange_passphrase=PASSPHRASE, private_key=KEY)


def listings(pm):
    return len(pm.requests("GET", "/data/trades"))


def wait_connected(e, connected=True, timeout=10.0):
    end = time.time() + timeout
    while e._venue_stream()["connected"] != connected and time.time() < end:
        time.sleep(0.01)
    return e._venue_stream()["connected"] == connected


def started(pm, user):
    """An engine with the channel subscribed and its reconciliation made."""
    e = engine(pm)
    assert wait_connected(e)
    e.poll_fills()
    return e


@pytest.mark.parametrize("maker", [False, True])
def test_pushed_fills_reach_poll_fills_without_a_listing(pm, user, maker):
    e = started(pm, user)
    oid = e.submit_order(req(size=10.0, price=0.5))
    before = listings(pm)
    # a taker's push that carries its fee rate needs nothing from the listing
    user.fill(pm, oid, 4.0, maker=maker, push_rate=True)
    assert poll_until(e, 1) == 1
    for status in ("MINED", "CONFIRMED"):  # later statuses of the same trade are no new fill
        user.push_status(next(iter(user.trades)), status)
    user.fill(pm, oid, 6.0, maker=maker, push_rate=True)
    assert poll_until(e, 1) == 1
    time.sleep(0.1)
    assert e.poll_fills() == 0
    assert listings(pm) == before
    fills = e.recent_fills()
    assert [(f.order_id, f.price, f.size, f.order_side, f.is_maker) for f in fills] == \
        [(oid, 0.5, 4.0, BUY, maker), (oid, 0.5, 6.0, BUY, maker)]
    [pos] = e.positions()
    assert (pos.market_id, pos.size) == (TOKEN, 10.0)
    assert e.open_orders() == []


def test_a_dropped_stream_loses_and_doubles_nothing(pm, user):
    e = started(pm, user)
    oid = e.submit_order(req(size=10.0, price=0.5))
    user.fill(pm, oid, 1.0)
    assert poll_until(e, 1) == 1
    user.drop()
    # made while the channel is down: never pushed, found by the reconciliation
    missed = user.fill(pm, oid, 2.0, push=False)
    assert wait_connected(e, False)
    assert wait_connected(e)
    assert poll_until(e, 1) == 1
    # a venue that pushes a trade the listing already gave does not double it
    user.push(user.channel_trade(missed))
    user.fill(pm, oid, 3.0)
    assert poll_until(e, 1) == 1
    time.sleep(0.1)
    assert e.poll_fills() == 0
    ids = [f.fill_id for f in e.recent_fills()]
    assert len(ids) == len(set(ids)) == 3
    [pos] = e.positions()
    assert pos.size == 6.0 == pm.call("account")["holdings"][TOKEN]


def test_refused_credentials_are_reported_and_polling_stays(pm, monkeypatch, capfd):
    u = channel(monkeypatch, api_key="someone-elses-key")
    try:
        e = engine(pm)
        end = time.time() + 5
        while u.refused == 0 and time.time() < end:
            time.sleep(0.01)
        assert u.refused >= 1 and u.subscribed == 0
        oid = e.submit_order(req(size=10.0, price=0.5))
        pm.call("fill", oid, 4.0)
        before = listings(pm)
        assert e.poll_fills() == 1  # the stream is down: fills are listed
        assert listings(pm) == before + 1
        status = e._venue_stream()
        assert not status["connected"] and status["errors"] >= 1
        assert status["last_error"].startswith("polymarket user stream: connection dropped after subscribing")
        assert any("polymarket user stream: connection dropped after subscribing" in l for l in log_lines(capfd))
    finally:
        u.stop()


def test_a_failed_trade_is_never_a_fill(pm, user):
    e = started(pm, user)
    oid = e.submit_order(req(size=10.0, price=0.5))
    # failed before it was applied (pushed): dropped
    trade = pm.call("fill", oid, 4.0)
    user.push(user.channel_trade(trade, status="FAILED"))
    # failed as the listing shows it: dropped too
    pm.call("add_trade", dict(pm.call("fill", oid, 1.0, trade_id="t-failed"), status="FAILED", id="t-failed-2"))
    time.sleep(0.2)
    user.drop()  # the reconciliation on reconnect lists them all
    assert wait_connected(e, False) and wait_connected(e)
    got = poll_until(e, 1)
    fills = e.recent_fills()
    assert [f.fill_id for f in fills] == ["t-failed"] and got == 1


@pytest.mark.parametrize("setting, on", [(None, True), ("1", True), ("0", False), ("off", False)])
def test_the_stream_is_on_by_default_and_off_when_switched_off(pm, user, monkeypatch, setting, on):
    if setting is None:
        monkeypatch.delenv("ZORVANE_POLYMARKET_USER_STREAM", raising=False)
    else:
        monkeypatch.setenv("ZORVANE_POLYMARKET_USER_STREAM", setting)
    e = engine(pm)
    if on:
        assert wait_connected(e) and len(user.subscriptions) == 1
        return
    assert e._venue_stream() is None
    oid = e.submit_order(req(size=10.0, price=0.5))
    user.fill(pm, oid, 4.0)
    assert e.poll_fills() == 1 and listings(pm) == 1
    assert user.subscriptions == []


def test_a_client_without_api_credentials_runs_no_stream(pm, user):
    e = z.Engine(exchange_type="polymarket", clob_url=pm.url, private_key=KEY)
    assert e._venue_stream() is None
    time.sleep(0.1)
    assert user.subscriptions == []


def test_a_trade_failed_after_its_fill_is_reported(pm, user, capfd):
    e = started(pm, user)
    oid = e.submit_order(req(size=10.0, price=0.5))
    trade = user.fill(pm, oid, 4.0)
    assert poll_until(e, 1) == 1
    user.push_status(trade["id"], "FAILED")
    end = time.time() + 5
    while not e._venue_stream()["failed_trades"] and time.time() < end:
        time.sleep(0.01)
    assert e._venue_stream()["failed_trades"] == [trade["id"]]
    assert any("trade FAILED at the venue after it was reported as a fill" in l and trade["id"] in l
               for l in log_lines(capfd))
    # the venue's word is handed to the engine once, however often it says it
    user.push_status(trade["id"], "FAILED")
    time.sleep(0.1)
    assert e._venue_pushed()["reversed"] == [(trade["id"], "trade FAILED at the venue")]
    user.drop()  # nor does the reconciliation bring it back
    assert wait_connected(e, False) and wait_connected(e)
    assert e.poll_fills() == 0
    assert [f.fill_id for f in e.recent_fills()] == [trade["id"]]


def test_order_events_become_order_states(pm, user):
    e = started(pm, user)
    oid = e.submit_order(req(size=10.0, price=0.5))
    base = {"event_type": "order", "id": oid, "asset_id": TOKEN, "side": "BUY", "price": "0.5",
            "original_size": "10", "size_matched": "0", "timestamp": "1700000000"}
    for what, status in [("PLACEMENT", "LIVE"), ("UPDATE", "MATCHED"), ("CANCELLATION", "CANCELED"),
                         ("CANCELLATION", "EXPIRED")]:
        user.push(dict(base, type=what, status=status))
    end = time.time() + 5
    got = []
    while len(got) < 3 and time.time() < end:
        got += e._venue_pushed()["orders"]
        time.sleep(0.01)
    assert got == [("accepted", oid, "", 1700000000.0), ("cancelled", oid, "cancelled at the venue", 1700000000.0),
                   ("expired", oid, "expired at the venue", 1700000000.0)]


def test_the_channel_is_kept_alive_with_pings(pm, user):
    e = started(pm, user)
    # one PING confirms the subscription; the venue wants one every 10 s after
    end = time.time() + 20
    while user.pings < 2 and time.time() < end:
        time.sleep(0.05)
    assert user.pings >= 2
    assert e._venue_stream()["connected"] and len(user.subscriptions) == 1


def test_pongs_in_the_handshake_and_mid_stream_only_keep_the_channel_and_a_drop_loses_nothing(pm, user, capfd):
    """The channel's PONG tells a subscription taken and says nothing more: what the venue sends before it is
    the account's news, one mid-stream is no frame to reconcile over, and a dropped connection subscribes
    again the same way."""
    e = started(pm, user)
    oid = e.submit_order(req(size=10.0, price=0.5))
    after_start = listings(pm)
    until(lambda: listings(pm) > after_start, "the follow-up listing after the subscription", step=e.poll_fills)
    until(lambda: 2 in user.pongs, "a PONG mid-stream")
    before = listings(pm)
    user.fill(pm, oid, 4.0, push_rate=True)  # behind the PONG on the same connection
    assert poll_until(e, 1) == 1
    assert e.poll_fills() == 0 and listings(pm) == before
    assert e._venue_stream()["connected"] and len(user.subscriptions) == 1
    # what the next connection is sent before its first PONG: a placement and a trade never pushed before
    other = e.submit_order(req(size=5.0, price=0.4))
    missed = user.fill(pm, oid, 2.0, push=False)
    user.before_pong[:] = [
        {"event_type": "order", "type": "PLACEMENT", "id": other, "asset_id": TOKEN, "side": "BUY", "price": "0.4",
         "original_size": "5", "size_matched": "0", "status": "LIVE", "timestamp": "1700000000"},
        user.channel_trade(missed)]
    user.drop()
    assert wait_connected(e, False) and wait_connected(e)
    assert ("accepted", other, "", 1700000000.0) in e._venue_pushed()["orders"]
    assert poll_until(e, 1) == 1  # pushed in the handshake and listed at the reconciliation: once
    time.sleep(0.1)
    assert e.poll_fills() == 0
    ids = [f.fill_id for f in e.recent_fills()]
    assert len(ids) == len(set(ids)) == 2 and missed["id"] in ids
    [pos] = e.positions()
    assert pos.size == 6.0 == pm.call("account")["holdings"][TOKEN]
    assert len(user.subscriptions) == 2 and user.pongs.count(1) == 2
    assert not any("does not read" in l for l in log_lines(capfd))


def test_a_maker_fill_of_another_sessions_order_is_theirs_and_the_placers_own_not_the_first_makers(pm, user, capfd):
    placer = engine(pm)
    oid = placer.submit_order(req(size=10.0, price=0.5))
    e = started(pm, user)  # a second client on the same account: it never placed the order
    user.fill(pm, oid, 4.0, maker=True)  # the channel lists another owner's maker order first
    # Not the second session's: no journal of its holds the order. Told once, naming it.
    assert poll_until(e, 1, timeout=1.0) == 0 and e.recent_fills() == []
    assert len([l for l in log_lines(capfd) if " WARN " in l and "not booked" in l and oid in l]) == 1
    # The placer's own: its maker entry, not the first one listed.
    assert poll_until(placer, 1) == 1
    [f] = placer.recent_fills()
    assert (f.order_id, f.price, f.size, f.is_maker) == (oid, 0.5, 4.0, True)
