"""run_live on what a venue's own stream pushes: Polymarket's user channel,
served by the CLOB fake in the hub (tests/fakes/polymarket.py). The runs poll
fills once an hour (fill_interval=3600), so whatever reaches the strategy
came by the stream; the fake counts every REST trade listing."""
import sqlite3
import threading
import time

import pytest

import _zorvane as z
import zorvane
from fakes.kit import hub
from test_polymarket import API_KEY, KEY, PASSPHRASE, SECRET, TOKEN, req

BUY = z.OrderSide.Buy
HOUR = 3600.0


@pytest.fixture
def pm():
    m = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"],
                    api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE)
    m.reset(api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE, version=2)
    return m


def listings(pm):
    return len(pm.requests("GET", "/data/trades"))


def wait(cond, what, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.01)
    raise AssertionError(f"timed out waiting for {what}")


def streaming_engine(pm, tmp_path=None):
    """An engine whose user channel is subscribed and whose first reconciliation is made."""
    e = z.Engine(exchange_type="polymarket", clob_url=pm.url, exchange_key=API_KEY, exchange_secret=SECRET,
                 exchange_passphrase=PASSPHRASE, private_key=KEY,
                 db_path=None if tmp_path is None else str(tmp_path / "live.db"))
    wait(lambda: (e._venue_stream() or {}).get("streaming"), "the user channel")
    e.poll_fills()
    return e


class Recorder(zorvane.Strategy):
    """Places `orders` at the start; records what it is told; stops once `until(events)` holds."""

    def __init__(self, orders, until):
        self.orders, self.until = orders, until
        self.events = []
        self.changed = threading.Condition()

    def note(self, *event):
        with self.changed:
            self.events.append(event)
            self.changed.notify_all()
        if self.until(self.events):
            self.stop()

    def on_start(self):
        for r in self.orders:
            self.engine.submit_order(r)

    def on_order(self, ev):
        self.note("order", ev.kind, ev.order_id, ev.reason)

    def on_fill(self, f):
        self.note("fill", f.fill_id, f.order_id, f.size, f.fee)

    def on_feed_status(self, feed, status):
        self.note("status", feed, status)

    def wait_for(self, cond, what, timeout=10.0):
        with self.changed:
            if not self.changed.wait_for(lambda: cond(self.events), timeout):
                raise AssertionError(f"timed out waiting for {what}: {self.events}")


def fills(events):
    return [e for e in events if e[0] == "fill"]


def accepted(events):
    return [e[2] for e in events if e[:2] == ("order", "accepted")]


def run(engine, strategy, venue_side):
    """run_live with the venue's moves made by `venue_side` on a helper thread."""
    failure = []

    def drive():
        try:
            venue_side()
        except BaseException as exc:  # said by the test, not lost in the thread
            failure.append(exc)
            strategy.stop()

    t = threading.Thread(target=drive, daemon=True)
    t.start()
    result = zorvane.run_live(strategy, engine, duration=30, fill_interval=HOUR)
    t.join(10)
    if failure:
        raise failure[0]
    return result


def test_a_pushed_fill_reaches_on_fill_without_a_poll(pm):
    e = streaming_engine(pm)
    s = Recorder([req(size=10.0, price=0.5)], lambda ev: len(fills(ev)) == 2)
    before = []

    def venue():
        s.wait_for(accepted, "the acceptance")
        [oid] = accepted(s.events)
        before.append(listings(pm))
        pm.call("fill", oid, 4.0, maker=True)
        s.wait_for(lambda ev: len(fills(ev)) == 1, "the first fill")
        pm.call("fill", oid, 6.0, push_rate=True)  # a taker's push with its fee rate

    result = run(e, s, venue)
    oid = accepted(s.events)[0]
    # told in the order it happened: the acceptance, then each fill as it was pushed
    assert [ev[0] for ev in s.events] == ["order", "fill", "fill"]
    assert [(ev[2], ev[3]) for ev in fills(s.events)] == [(oid, 4.0), (oid, 6.0)]
    assert len({ev[1] for ev in fills(s.events)}) == 2
    # nothing was listed over REST to learn of them
    assert listings(pm) == before[0]
    assert [f.size for f in result.fills] == [4.0, 6.0]
    [pos] = e.positions()
    assert pos.size == 10.0 and e.open_orders() == []


def test_a_venue_cancel_reaches_on_order_and_the_order_table(pm, tmp_path):
    e = streaming_engine(pm, tmp_path)
    s = Recorder([req(size=10.0, price=0.5)], lambda ev: any(x[:2] == ("order", "cancelled") for x in ev))

    def venue():
        s.wait_for(accepted, "the acceptance")
        pm.call("venue_cancel", accepted(s.events)[0])

    run(e, s, venue)
    oid = accepted(s.events)[0]
    assert s.events == [("order", "accepted", oid, ""), ("order", "cancelled", oid, "cancelled at the venue")]
    assert e.open_orders() == []
    con = sqlite3.connect(str(tmp_path / "live.db"))
    try:
        status, reason = con.execute("SELECT status, status_reason FROM order_events WHERE order_id = ? "
                                     "ORDER BY id DESC LIMIT 1", (oid,)).fetchone()
    finally:
        con.close()
    assert (status.lower(), reason) == ("canceled", "cancelled at the venue")


def polymarket_fee(size, price, rate):
    """Polymarket's taker fee: size * rate * p * (1 - p), rounded down to 0.00001."""
    raw = size * rate * price * (1 - price)
    return int(raw * 100_000 + 1e-9) / 100_000


def test_a_trade_failed_after_its_fill_is_booked_back_and_journalled(pm, tmp_path):
    pm.call("set_fee_rate", TOKEN, "0.03")
    e = streaming_engine(pm, tmp_path)
    s = Recorder([req(size=6.0, price=0.4), req(size=10.0, price=0.5)], lambda ev: len(fills(ev)) == 3)
    failed = []

    def venue():
        s.wait_for(lambda ev: len(accepted(ev)) == 2, "both acceptances")
        a, b = accepted(s.events)
        pm.call("fill", a, 6.0)
        failed.append(pm.call("fill", b, 4.0)["id"])
        s.wait_for(lambda ev: len(fills(ev)) == 2, "both fills")
        pm.call("fail_trade", failed[0])

    result = run(e, s, venue)
    fee_a, fee_b = polymarket_fee(6.0, 0.4, 0.03), polymarket_fee(4.0, 0.5, 0.03)
    kept, lost, undone = fills(s.events)
    assert (lost[1], lost[3]) == (failed[0], 4.0) and lost[4] == pytest.approx(fee_b, abs=1e-12)
    # the strategy hears of the reversal as the same fill with negative size and fee
    assert (undone[1], undone[2], undone[3]) == (failed[0], lost[2], -4.0)
    assert undone[4] == pytest.approx(-fee_b, abs=1e-12)
    # as if the failed trade never happened: 6 at 0.40, only the first fee paid
    [pos] = e.positions()
    assert (pos.size, pos.avg_entry_price) == (6.0, pytest.approx(0.4, abs=1e-12))
    assert e.status().total_realized_pnl == pytest.approx(-fee_a, abs=1e-12)
    assert sum(f.size for f in result.fills) == 6.0
    con = sqlite3.connect(str(tmp_path / "live.db"))
    try:
        rows = con.execute("SELECT fill_id, size, fee, reason FROM fill_reversals").fetchall()
        journalled = {r[0] for r in con.execute("SELECT fill_id FROM fills")}
    finally:
        con.close()
    assert rows == [(failed[0], 4.0, pytest.approx(fee_b, abs=1e-12), "trade FAILED at the venue")]
    assert failed[0] in journalled  # the fills table keeps what the venue reported
    r = zorvane.report(str(tmp_path / "live.db"))
    assert list(r.fills_of()["fill_id"]) == [kept[1]]
    assert list(r.reversals["fill_id"]) == [failed[0]]
    assert r.fill_count() == 1
    # the report replays the engine's accounting without the undone fill
    replay = r._replay(None)
    assert replay["realized"][-1] == pytest.approx(-fee_a, abs=1e-12)


def test_a_stream_dropped_mid_fill_loses_and_doubles_nothing(pm):
    e = streaming_engine(pm)
    # The status and the fills reach the strategy by separate queues: under load the third fill can
    # come before the channel's "reconnected" is told, so the run lasts until both are in.
    s = Recorder([req(size=10.0, price=0.5)],
                 lambda ev: len(fills(ev)) == 3 and ("status", "polymarket:orders", "reconnected") in ev)

    def venue():
        s.wait_for(accepted, "the acceptance")
        oid = accepted(s.events)[0]
        pm.call("fill", oid, 1.0)
        s.wait_for(lambda ev: len(fills(ev)) == 1, "the first fill")
        pm.call("drop_user_channel")
        # made while the channel is down: pushed to nobody, listed by the reconciliation on reconnect
        pm.call("fill", oid, 2.0)
        s.wait_for(lambda ev: len(fills(ev)) == 2, "the fill missed while down")
        pm.call("fill", oid, 3.0)

    result = run(e, s, venue)
    ids = [ev[1] for ev in fills(s.events)]
    assert [ev[3] for ev in fills(s.events)] == [1.0, 2.0, 3.0] and len(set(ids)) == 3
    assert [f.fill_id for f in e.recent_fills()] == ids
    [pos] = e.positions()
    assert pos.size == 6.0 == pm.call("account")["holdings"][TOKEN]
    told = [(feed, status) for _, feed, status in result.feed_events]
    assert told[:2] == [("polymarket:orders", "disconnected"), ("polymarket:orders", "reconnected")]
    statuses = [ev[1:] for ev in s.events if ev[0] == "status"]
    assert statuses[:2] == told[:2]
