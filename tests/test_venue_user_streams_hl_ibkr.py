"""Hyperliquid's and IBKR's account streams pushed into their clients, against the loopback fakes.

Hyperliquid pushes on its WebSocket beside the API (orderUpdates, userFills);
the IBKR gateway on its /ws under the API base (sor, str). Both fakes serve
the stream on the hub's port (tests/fakes/hub_ws.py), push as their matching
fills or cancels an account order, and count the REST fill reads the client
makes.
"""
import gc
import re
import time

import pytest
from eth_account import Account

import _zorvane as z
from fakes.kit import hub
from helpers import poll_until

BUY = z.OrderSide.Buy
ANSI = re.compile(r"\x1b\[[0-9;]*m")
RISK = z.RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6,
                    dedup_window_ms=0, price_min=1e-9, price_max=1e9)

hub()


class Hyperliquid:
    name = "hyperliquid"
    key = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
    price = 60000.0
    # The venue's base perpetuals taker rate (0.045 % of the notional).
    taker_rate = 0.00045

    def __init__(self):
        self.m = hub().mount("hyperliquid", "fakes.hyperliquid:FakeHyperliquid",
                             address=Account.from_key(self.key).address.lower(), source="a", vault=None,
                             user_stream=True)
        self.tids = iter(range(50_000, 60_000))

    def engine(self):
        return z.Engine(exchange_type="hyperliquid", private_key=self.key, api_url=self.m.url, risk_config=RISK)

    def order(self, size):
        return z.OrderRequest("BTC", z.Side.Long, BUY, size, self.price)

    def fee(self, size):
        return round(size * self.price * self.taker_rate, 8)

    def fill(self, oid, size, push=True, unnamed=False):
        tid = None if unnamed else next(self.tids)
        return self.m.call("fill", int(oid), size, tid=tid, fee=repr(self.fee(size)), push=push)

    def push_again(self, trade):
        self.m.call("push_fills", [trade])

    def rest_reads(self):
        return sum(1 for r in self.m.requests("POST", "/info") if r["verdict"].get("type") == "userFillsByTime")


class Ibkr:
    name = "ibkr"
    token, account = "ib-token-7f3a9c2e5b1d4f60", "U1234"
    price = 150.0

    def __init__(self):
        self.m = hub().mount("ibkr", "fakes.ibkr:FakeIbkr", token=self.token, account=self.account, user_stream=True)

    def engine(self):
        return z.Engine(risk_config=RISK, exchange_type="ibkr", exchange_key=self.account,
                        exchange_secret=self.token, api_url=self.m.url)

    def order(self, size):
        return z.OrderRequest("8314", z.Side.Long, BUY, size, self.price)

    @staticmethod
    def fee(size):
        # Fixed pricing: USD 0.005 a share, at least USD 1.00, at most 1 % of the trade's value.
        return round(min(max(0.005 * size, 1.0), 0.01 * size * Ibkr.price), 2)

    def fill(self, oid, size, push=True, pushed_without=()):
        return self.m.call("fill", oid, size, self.price, push=push, pushed_without=list(pushed_without),
                           commission=f"{self.fee(size):.2f} USD")

    def push_again(self, trade):
        self.m.call("push_trade", trade)

    def rest_reads(self):
        return len(self.m.requests("GET", "/iserver/account/trades"))


VENUES = {"hyperliquid": Hyperliquid, "ibkr": Ibkr}


@pytest.fixture(params=sorted(VENUES))
def venue(request):
    # An engine of an earlier test cancels its venue's orders when collected:
    # that happens now, not in the middle of this test.
    gc.collect()
    yield VENUES[request.param]()
    gc.collect()


def wait_for(check, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        if check():
            return True
        time.sleep(0.01)
    return check()


def streaming(e):
    return e._venue_stream()["streaming"]


def subscribed(v, e):
    """The client's stream is up and the venue has taken its subscriptions."""
    assert wait_for(lambda: streaming(e) and v.m.call("ws_subscribed") == 1)


def started(v):
    """An engine whose stream is subscribed, its first reconciliation made."""
    e = v.engine()
    assert e._venue_stream() is None  # building the client sends nothing
    e.poll_fills()  # the first operation that reaches the venue starts it
    subscribed(v, e)
    e.poll_fills()
    return e


def reconnected(v, e):
    """The venue drops the stream; the client is back, subscribed."""
    v.m.call("ws_drop")
    assert wait_for(lambda: not e._venue_stream()["connected"])
    subscribed(v, e)


def booked(e):
    return [(f.order_id, f.size, f.price, round(f.fee, 8)) for f in e.recent_fills()]


def test_pushed_fills_reach_poll_fills_without_a_rest_read(venue):
    e = started(venue)
    oid = e.submit_order(venue.order(300.0 if venue.name == "ibkr" else 0.03))
    part = 100.0 if venue.name == "ibkr" else 0.01
    before = venue.rest_reads()
    venue.fill(oid, part)
    assert poll_until(e, 1) == 1
    venue.fill(oid, 2 * part)
    assert poll_until(e, 1) == 1
    assert e.poll_fills() == 0
    assert venue.rest_reads() == before
    assert booked(e) == [(oid, part, venue.price, venue.fee(part)), (oid, 2 * part, venue.price, venue.fee(2 * part))]
    [pos] = e.positions()
    assert pos.size == pytest.approx(3 * part)
    assert e.open_orders() == []


def test_a_fill_pushed_then_listed_is_booked_once(venue):
    e = started(venue)
    oid = e.submit_order(venue.order(10.0 if venue.name == "ibkr" else 0.01))
    size = 10.0 if venue.name == "ibkr" else 0.01
    venue.fill(oid, size)
    assert poll_until(e, 1) == 1
    before = venue.rest_reads()
    reconnected(venue, e)  # each subscription is reconciled over REST
    assert e.poll_fills() == 0
    assert venue.rest_reads() == before + 1
    assert booked(e) == [(oid, size, venue.price, venue.fee(size))]
    [pos] = e.positions()
    assert pos.size == pytest.approx(size)


def test_a_dropped_stream_loses_and_doubles_nothing(venue):
    e = started(venue)
    unit = 10.0 if venue.name == "ibkr" else 0.01
    oid = e.submit_order(venue.order(6 * unit))
    venue.fill(oid, unit)
    assert poll_until(e, 1) == 1
    venue.m.call("ws_drop")
    assert wait_for(lambda: not e._venue_stream()["connected"])
    # made while the stream is down: never pushed, found on the way back
    missed = venue.fill(oid, 2 * unit, push=False)
    subscribed(venue, e)
    assert poll_until(e, 1) == 1
    # the venue pushing a fill the reconciliation already took does not double it
    venue.push_again(missed)
    venue.fill(oid, 3 * unit)
    assert poll_until(e, 1) == 1
    time.sleep(0.05)
    assert e.poll_fills() == 0
    ids = [f.fill_id for f in e.recent_fills()]
    assert len(ids) == len(set(ids)) == 3
    assert sorted(f.size for f in e.recent_fills()) == pytest.approx([unit, 2 * unit, 3 * unit])
    [pos] = e.positions()
    assert pos.size == pytest.approx(6 * unit)
    assert e.open_orders() == []


@pytest.mark.parametrize("name,pushed_without", [
    ("hyperliquid", "tid"),  # no trade id to name it by as the listing does
    ("ibkr", "commission"),  # the listing carries the fee
    ("ibkr", "execution_id"),
])
def test_a_pushed_fill_that_cannot_be_taken_as_it_stands_is_read_over_rest(name, pushed_without):
    gc.collect()
    v = VENUES[name]()
    e = started(v)
    size = 10.0 if name == "ibkr" else 0.01
    oid = e.submit_order(v.order(size))
    before = v.rest_reads()
    if name == "hyperliquid":
        v.fill(oid, size, unnamed=True)
    else:
        v.fill(oid, size, pushed_without=[pushed_without])
    assert poll_until(e, 1) == 1
    assert v.rest_reads() == before + 1
    time.sleep(0.05)
    assert e.poll_fills() == 0
    assert booked(e) == [(oid, size, v.price, v.fee(size))]


def pushed_orders(e, n):
    got = []
    wait_for(lambda: got.extend(e._venue_pushed()["orders"]) or len(got) >= n, timeout=5.0)
    return got


@pytest.mark.parametrize("name,how,kind", [
    ("hyperliquid", "guard", "cancelled"),  # the account's scheduleCancel fires
    ("hyperliquid", "marginCanceled", "cancelled"),
    ("ibkr", "Cancelled", "cancelled"),
    ("ibkr", "Inactive", "rejected"),
])
def test_a_venue_cancel_is_pushed_for_the_clients_own_orders(name, how, kind):
    gc.collect()
    v = VENUES[name]()
    e = started(v)
    size = 10.0 if name == "ibkr" else 0.01
    oid = e.submit_order(v.order(size))
    assert pushed_orders(e, 1)[0][:2] == ("accepted", oid)
    # an order of another session of the account is not this client's to report
    if name == "hyperliquid":
        other = v.m.call("place_direct", "BTC", True, "60000", "0.01")
    else:
        other = "999001"
        v.m.call("add_order", other, 8314, 5.0, price=150.0)
    if how == "guard":
        assert e._arm_guard(6.0) == 6.0
        v.m.call("fire", v.m.call("guard")["schedule"])  # its time has come
        reason = "scheduledCancel"
    elif name == "hyperliquid":
        v.m.call("venue_cancel", int(oid), how)
        v.m.call("venue_cancel", other, how)
        reason = how
    else:
        v.m.call("set_status", oid, how)
        v.m.call("set_status", other, how)
        reason = how
    [(got_kind, got_id, got_reason, at)] = pushed_orders(e, 1)
    assert (got_kind, got_id, got_reason) == (kind, oid, reason)
    assert at == 0.0 or abs(at - time.time()) < 60
    time.sleep(0.05)
    assert e._venue_pushed()["orders"] == []


@pytest.mark.parametrize("name", sorted(VENUES))
def test_the_stream_is_off_when_its_variable_says_0(name, monkeypatch):
    monkeypatch.setenv("ZORVANE_HYPERLIQUID_USER_STREAM" if name == "hyperliquid" else "ZORVANE_IBKR_USER_STREAM",
                       "0")
    gc.collect()
    v = VENUES[name]()
    e = v.engine()
    oid = e.submit_order(v.order(10.0 if name == "ibkr" else 0.01))
    assert e._venue_stream() is None
    v.fill(oid, 10.0 if name == "ibkr" else 0.01)
    before = v.rest_reads()
    assert e.poll_fills() == 1
    assert v.rest_reads() == before + 1
    assert v.m.call("ws_tries") == []


def test_hyperliquid_snapshot_is_a_reconciliation_not_news():
    gc.collect()
    v = Hyperliquid()
    # the account's fills from before this client: the snapshot lists them
    old = v.m.call("place_direct", "BTC", True, "60000", "0.01")
    v.m.call("fill", old, 0.01, tid=7, at=int(time.time() * 1000) - 600_000, push=False)
    e = started(v)
    time.sleep(0.05)
    assert e.poll_fills() == 0 and e.recent_fills() == []
    [received] = [r for r in v.m.call("ws_received") if r]
    assert sorted(received) == sorted([
        '{"method":"subscribe","subscription":{"type":"orderUpdates","user":"%s"}}' % v.m.call("account"),
        '{"method":"subscribe","subscription":{"type":"userFills","user":"%s"}}' % v.m.call("account"),
    ])


def test_ibkr_stream_of_a_logged_out_session_leaves_fills_to_rest():
    gc.collect()
    v = Ibkr()
    v.m.call("expire_session")
    e = v.engine()
    e.poll_fills()
    # the gateway says the session is not authenticated: the stream retries, fills are polled
    assert wait_for(lambda: e._venue_stream()["errors"] > 0)
    assert not streaming(e)
    oid = e.submit_order(v.order(10.0))  # re-initialises the session over REST
    v.fill(oid, 10.0, push=False)
    before = v.rest_reads()
    assert e.poll_fills() == 1
    assert v.rest_reads() == before + 1
    tries = v.m.call("ws_tries")
    assert tries and all(t["verdict"]["auth_ok"] and t["query"] == "" for t in tries)


def warnings(capfd):
    return [ANSI.sub("", line) for line in capfd.readouterr().out.splitlines() if " WARN " in ANSI.sub("", line)]


def polled_until_listed(v, e, before):
    """Polls until the client has read the listing once more; how many fills the polls booked."""
    got, end = 0, time.time() + 10
    while v.rest_reads() == before and time.time() < end:
        got += e.poll_fills()
        time.sleep(0.01)
    assert v.rest_reads() == before + 1
    return got + e.poll_fills()


@pytest.mark.parametrize("fields,why", [
    # our SOL order's id on a BTC fill at BTC's price
    (dict(coin="BTC", px="67000"), "it names another market than its order's (SOL)"),
    (dict(sz="NaN"), "its size is not a positive number"),
    (dict(sz="-0.5"), "its size is not a positive number"),
    (dict(sz="2.5"), "it is larger than what is left of its order (1)"),
    (dict(px="0"), "its price is not a positive number"),
], ids=["another-market", "nan-size", "negative-size", "beyond-the-order", "zero-price"])
def test_hyperliquid_fill_no_order_of_ours_could_make_is_refused_with_a_warning(capfd, fields, why):
    gc.collect()
    v = Hyperliquid()
    e = started(v)
    oid = e.submit_order(z.OrderRequest("SOL", z.Side.Long, BUY, 1.0, 150.0))
    capfd.readouterr()
    before = v.rest_reads()
    v.m.call("odd_fill", int(oid), 77_001, True, **fields)  # pushed, and listed the same way
    # refused as pushed, so the listing is asked; it says the same and is refused again
    assert polled_until_listed(v, e, before) == 0
    assert e.recent_fills() == [] and e.positions() == []
    [line] = [w for w in warnings(capfd) if "fill refused" in w]  # said once, not at every listing
    assert f"hyperliquid: fill refused, {why}" in line
    assert 'fill_id="77001"' in line and f'order_id="{oid}"' in line
    # the order is still whole: a real fill of it is booked
    v.fill(int(oid), 1.0)
    assert poll_until(e, 1) == 1
    [pos] = e.positions()
    assert (pos.market_id, pos.size) == ("SOL", 1.0)


def test_hyperliquid_frame_too_large_to_read_is_told_and_reconciled(capfd):
    gc.collect()
    v = Hyperliquid()
    e = started(v)
    oid = e.submit_order(v.order(0.01))
    capfd.readouterr()
    before = v.rest_reads()
    size = v.m.call("push_burst", int(oid), 17_000)
    assert size > 5_000_000
    assert polled_until_listed(v, e, before) == 0  # the listing has none of them
    assert e.recent_fills() == []
    [line] = [w for w in warnings(capfd) if "too large" in w]
    assert "hyperliquid user stream: a frame too large to read, reconciling" in line
    assert f"bytes={size}" in line


@pytest.mark.parametrize("push", [True, False], ids=["pushed", "listed"])
def test_ibkr_trade_naming_another_contract_than_its_order_is_refused(capfd, push):
    gc.collect()
    v = Ibkr()
    e = started(v)
    oid = e.submit_order(v.order(10.0))
    capfd.readouterr()
    before = v.rest_reads()
    v.m.call("fill", oid, 10.0, v.price, push=push, conid=265598)  # our order's reference, another contract
    if not push:
        reconnected(v, e)  # the listing is read to reconcile a new subscription
    assert polled_until_listed(v, e, before) == 0
    assert e.recent_fills() == [] and e.positions() == []
    lines = [w for w in warnings(capfd) if "fill refused" in w]
    assert lines and all(f'order_id="{oid}"' in x and 'market="265598"' in x for x in lines)
