"""Coinbase's user channel and Alpaca's trade_updates stream pushed into their
clients, against loopback fakes.

The REST fakes (tests/fakes/coinbase.py, tests/fakes/alpaca.py) run in the
hub and push each change of an account order on a WebSocket of their own;
every test counts the fill listings the client asked for. Coinbase pushes an
order's cumulative figures (filled quantity, average price, total fees), from
which each fill is derived; Alpaca pushes each execution.
"""
import os
import re
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

import _zorvane as z
import test_alpaca as alp
import test_coinbase as cbt
from fakes.kit import hub
from helpers import poll_until

hub()


def point(monkeypatch, name, url):
    """ZORVANE_ENDPOINTS with `name` at `url` (replacing the entry the hub gave it)."""
    entries = [x for x in os.environ["ZORVANE_ENDPOINTS"].split(",") if not x.startswith(name + "=")]
    monkeypatch.setenv("ZORVANE_ENDPOINTS", ",".join(entries + [f"{name}={url}"]))


ANSI = re.compile(r"\x1b\[[0-9;]*m")


class Coinbase:
    name = "coinbase"
    size, prices, fees = 4.0, (0.125, 0.25, 0.5), ("0.05", "0.07", "0.01")

    def __init__(self, monkeypatch):
        self.m = hub().mount("coinbase", "fakes.coinbase:FakeCoinbase", key_name=cbt.KEY_NAME, public_pem=cbt.PUBLIC)
        self.m.reset(page_size=100, refuse_cancel=[])
        point(monkeypatch, "coinbase_user_ws", self.m.call("stream_url"))

    def engine(self, bad_credentials=False):
        if not bad_credentials:
            return cbt.engine(self.m)
        other = ec.generate_private_key(ec.SECP256R1()).private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).decode()
        return cbt.engine(self.m, exchange_secret=other)

    def order(self, e):
        return e.submit_order(cbt.req(size=self.size, price=self.prices[0]))

    def fill(self, oid, size, n, push=True):
        """The n-th fill of the test: at prices[n], commission fees[n]; returns its listing id."""
        return self.m.call("fill", oid, size, self.prices[n], commission=self.fees[n], push=push)

    def push_again(self, oid, listed_id):
        self.m.call("push_order", oid)

    def fee(self, size, n):
        return float(self.fees[n])

    def listings(self):
        return len(self.m.requests("GET", "/orders/historical/fills"))

    def call(self, name, *args):
        return self.m.call(name, *args)


class Alpaca:
    name = "alpaca"
    size, prices = 10.0, (187.5, 187.25, 188.0)

    def __init__(self, monkeypatch):
        self.m = hub().mount("alpaca", "fakes.alpaca:FakeAlpaca", key_id=alp.KEY, secret=alp.SECRET)
        self.m.reset()
        point(monkeypatch, "alpaca_trade_stream", self.m.call("stream_url"))

    def engine(self, bad_credentials=False):
        return alp.engine(self.m, exchange_secret="not-the-secret" if bad_credentials else alp.SECRET)

    def order(self, e):
        return e.submit_order(alp.req(size=self.size, price=self.prices[0]))

    def fill(self, oid, size, n, push=True):
        return self.m.call("fill", oid, size, self.prices[n], push=push)

    def push_again(self, oid, listed_id):
        self.m.call("push_activity", listed_id)

    def fee(self, size, n):
        return 0.0  # Alpaca charges no commission

    def listings(self):
        return len(self.m.requests("GET", "/v2/account/activities/FILL"))

    def call(self, name, *args):
        return self.m.call(name, *args)


@pytest.fixture(params=[Coinbase, Alpaca], ids=["coinbase", "alpaca"])
def venue(request, monkeypatch):
    return request.param(monkeypatch)


def wait_for(check, timeout=10.0):
    end = time.time() + timeout
    while not check() and time.time() < end:
        time.sleep(0.01)
    return check()


def connected(e):
    return e._venue_stream()["connected"]


def started(venue):
    """An engine with the stream subscribed and its first reconciliation made."""
    e = venue.engine()
    assert wait_for(lambda: connected(e))
    assert e._venue_stream()["streaming"]
    assert e.poll_fills() == 0
    return e


def booked(e):
    return [(f.order_id, f.price, f.size, f.fee) for f in e.recent_fills()]


def test_pushed_fills_reach_poll_fills_without_a_listing(venue):
    e = started(venue)
    oid = venue.order(e)
    before = venue.listings()
    first, rest = venue.size * 3 / 8, venue.size * 5 / 8
    venue.fill(oid, first, 0)
    assert poll_until(e, 1) == 1
    # a second fill at another price: Coinbase gives it only as the order's new average
    venue.fill(oid, rest, 1)
    assert poll_until(e, 1) == 1
    time.sleep(0.05)
    assert e.poll_fills() == 0
    assert venue.listings() == before
    [a, b] = booked(e)
    assert a == (oid, venue.prices[0], first, venue.fee(first, 0))
    assert b[:1] == (oid,) and b[1] == pytest.approx(venue.prices[1], rel=1e-12) and b[2] == rest
    assert b[3] == pytest.approx(venue.fee(rest, 1), abs=1e-12)
    [pos] = e.positions()
    assert pos.size == venue.size
    assert e.open_orders() == []
    # the placement itself was confirmed by the stream
    assert ("accepted", oid) in [s[:2] for s in e._venue_pushed()["orders"]]


def test_a_fill_both_pushed_and_listed_is_booked_once(venue):
    e = started(venue)
    oid = venue.order(e)
    venue.fill(oid, venue.size / 4, 0)
    assert poll_until(e, 1) == 1
    # made while the stream says nothing of it: found by the reconciliation
    # after the next subscription, then pushed late by the venue
    listed = venue.fill(oid, venue.size / 4, 1, push=False)
    before = venue.listings()
    venue.call("drop_stream")
    assert wait_for(lambda: not connected(e))
    assert wait_for(lambda: connected(e))
    assert poll_until(e, 1) == 1
    assert venue.listings() > before
    venue.push_again(oid, listed)
    time.sleep(0.1)
    assert e.poll_fills() == 0
    ids = [f.fill_id for f in e.recent_fills()]
    assert len(ids) == len(set(ids)) == 2
    [pos] = e.positions()
    assert pos.size == venue.size / 2


def test_a_connection_dropped_mid_fill_loses_and_doubles_nothing(venue):
    e = started(venue)
    oid = venue.order(e)
    quarter = venue.size / 4
    venue.fill(oid, quarter, 0)
    assert poll_until(e, 1) == 1
    venue.call("drop_stream")
    assert wait_for(lambda: not connected(e))
    # while the stream is down: pushed to no one
    venue.fill(oid, 2 * quarter, 1)
    assert wait_for(lambda: connected(e))
    assert poll_until(e, 1) == 1
    venue.fill(oid, quarter, 2)
    assert poll_until(e, 1) == 1
    time.sleep(0.1)
    assert e.poll_fills() == 0
    fills = e.recent_fills()
    assert sorted(f.size for f in fills) == sorted([quarter, 2 * quarter, quarter])
    assert len({f.fill_id for f in fills}) == 3
    [pos] = e.positions()
    assert pos.size == venue.size
    assert e.open_orders() == []


@pytest.mark.parametrize("action,kind", [("venue_cancel", "cancelled"), ("expire", "expired")])
def test_an_order_ended_at_the_venue_is_pushed(venue, action, kind):
    e = started(venue)
    oid = venue.order(e)
    venue.call(action, oid)
    seen = []
    assert wait_for(lambda: seen.extend(s[:2] for s in e._venue_pushed()["orders"]) or (kind, oid) in seen)
    assert seen.count((kind, oid)) == 1


def test_a_cancel_by_the_client_is_pushed_back(venue):
    e = started(venue)
    oid = venue.order(e)
    e.cancel_order(oid)
    seen = []
    assert wait_for(lambda: seen.extend(s[:2] for s in e._venue_pushed()["orders"]) or ("cancelled", oid) in seen)


def test_bad_credentials_are_refused_and_fills_still_polled(venue):
    e = venue.engine(bad_credentials=True)
    assert wait_for(lambda: venue.call("stream_counts")["refused"] >= 1)
    state = e._venue_stream()
    assert not state["connected"] and not state["streaming"]
    assert "refused" in state["last_error"]
    before = venue.listings()
    e.poll_fills()
    assert venue.listings() == before + 1


@pytest.mark.parametrize("cls,variable", [(Coinbase, "ZORVANE_COINBASE_USER_STREAM"),
                                          (Alpaca, "ZORVANE_ALPACA_USER_STREAM")], ids=["coinbase", "alpaca"])
def test_the_stream_can_be_switched_off(monkeypatch, cls, variable):
    v = cls(monkeypatch)
    monkeypatch.setenv(variable, "0")
    e = v.engine()
    assert e._venue_stream() is None
    e.poll_fills()
    assert v.listings() == 1
    time.sleep(0.05)
    assert v.call("stream_counts")["opened"] == 0


def test_coinbase_sequence_gap_reconciles_fills(monkeypatch):
    v = Coinbase(monkeypatch)
    e = started(v)
    oid = v.order(e)
    before = v.listings()
    v.call("skip_sequence")
    v.fill(oid, 1.0, 0)
    assert poll_until(e, 1) == 1
    # the gap asked the fill list once, which gave the pushed fill again
    time.sleep(0.05)
    assert e.poll_fills() == 0
    assert v.listings() == before + 1
    [pos] = e.positions()
    assert pos.size == 1.0


@pytest.mark.parametrize("stamp", ["whole-second", "venue-clock-behind"])
def test_alpaca_fill_stamped_before_the_client_started_is_booked_once_by_id(monkeypatch, stamp):
    v = Alpaca(monkeypatch)
    built = time.time()
    e = started(v)
    oid = v.order(e)
    # the venue stamps in whole seconds, or its clock is a little behind ours
    at = float(int(built)) if stamp == "whole-second" else built - 3.0
    v.m.call("fill", oid, 4.0, v.prices[0], at)
    assert poll_until(e, 1) == 1
    # the reconciliation after a new subscription lists it again: not booked twice
    before = v.listings()
    v.call("drop_stream")
    assert wait_for(lambda: not connected(e))
    assert wait_for(lambda: connected(e))
    end = time.time() + 10
    while v.listings() == before and time.time() < end:
        assert e.poll_fills() == 0
        time.sleep(0.01)
    assert v.listings() > before
    assert e.poll_fills() == 0
    [f] = e.recent_fills()
    assert (f.order_id, f.size, f.price) == (oid, 4.0, v.prices[0])
    [pos] = e.positions()
    assert pos.size == 4.0


def test_alpaca_fill_stamped_before_the_client_started_is_listed_by_id_without_the_stream(monkeypatch):
    v = Alpaca(monkeypatch)
    monkeypatch.setenv("ZORVANE_ALPACA_USER_STREAM", "off")
    built = time.time()
    e = v.engine()
    oid = v.order(e)
    v.m.call("fill", oid, 4.0, v.prices[0], built - 3.0, None, False)
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0
    [pos] = e.positions()
    assert pos.size == 4.0


@pytest.mark.parametrize("stream", ["on", "off"])
def test_alpaca_fill_naming_another_symbol_than_its_order_is_refused(monkeypatch, capfd, stream):
    v = Alpaca(monkeypatch)
    monkeypatch.setenv("ZORVANE_ALPACA_USER_STREAM", stream)
    e = started(v) if stream == "on" else v.engine()
    oid = v.order(e)
    capfd.readouterr()
    before = v.listings()
    v.m.call("fill_as", oid, 4.0, v.prices[0], "MSFT", stream == "on")  # listed, and pushed when streaming
    # refused as pushed, so the activities are asked for; refused there too
    got, end = 0, time.time() + 10
    while v.listings() == before and time.time() < end:
        got += e.poll_fills()
        time.sleep(0.01)
    got += e.poll_fills()
    assert got == 0 and e.recent_fills() == [] and e.positions() == []
    lines = [x for x in capfd.readouterr().out.splitlines() if "fill refused" in x]
    assert lines and all("another market than its order's" in x and f'order_id="{oid}"' in x and 'market="MSFT"' in x
                         for x in lines)
    # the order itself is untouched: its real fill is booked
    v.fill(oid, 4.0, 0, push=stream == "on")
    assert poll_until(e, 1) == 1
    [pos] = e.positions()
    assert (pos.market_id, pos.size) == ("AAPL", 4.0)


@pytest.mark.parametrize("stream", ["on", "off"])
def test_coinbase_fill_naming_another_product_than_its_order_is_refused(monkeypatch, capfd, stream):
    v = Coinbase(monkeypatch)
    monkeypatch.setenv("ZORVANE_COINBASE_USER_STREAM", stream)
    e = started(v) if stream == "on" else v.engine()
    oid = v.order(e)
    capfd.readouterr()
    before = v.listings()
    # our order's id on another product's fill: pushed (when streaming) and listed so
    v.m.call("fill", oid, 1.0, v.prices[0], push=stream == "on", product_id="ETH-USD")
    got, end = 0, time.time() + 10
    while v.listings() == before and time.time() < end:
        got += e.poll_fills()
        time.sleep(0.01)
    got += e.poll_fills()
    assert got == 0 and e.recent_fills() == [] and e.positions() == []
    lines = [x for x in capfd.readouterr().out.splitlines() if "fill refused" in x]
    assert lines and all("another market than its order's" in x and f'order_id="{oid}"' in x and 'market="ETH-USD"' in x
                         for x in lines)


@pytest.mark.parametrize("cumulative", ["NaN", "-1", "a lot", {"n": 1}], ids=["nan", "negative", "text", "object"])
def test_coinbase_update_with_an_unreadable_filled_quantity_is_refused_at_warn(monkeypatch, capfd, cumulative):
    v = Coinbase(monkeypatch)
    e = started(v)
    oid = v.order(e)
    v.m.call("fill", oid, 1.0, v.prices[0], commission=v.fees[0], push=False)  # its update lost
    capfd.readouterr()
    before = v.listings()
    v.m.call("push_odd", oid, cumulative_quantity=cumulative)
    # the figure says nothing of the order's fills: told, and the fill list asked, which books the fill once
    got, end = 0, time.time() + 10
    while v.listings() == before and time.time() < end:
        got += e.poll_fills()
        time.sleep(0.01)
    got += e.poll_fills()
    assert got == 1 and booked(e) == [(oid, v.prices[0], 1.0, v.fee(1.0, 0))]
    out = [ANSI.sub("", x) for x in capfd.readouterr().out.splitlines()]
    [line] = [x for x in out if "cumulative_quantity is not a number" in x]
    assert " WARN " in line and f'order_id="{oid}"' in line

