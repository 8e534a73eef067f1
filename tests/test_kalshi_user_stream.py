"""Kalshi's private stream (fill and user_orders channels) in the Kalshi client.

The trade API fake (tests/fakes/kalshi.py, in the hub) serves the account's
channels on a signed WebSocket of its own and pushes a fill and an order
change whenever it fills, cancels or expires one of the account's orders.
Every test counts the REST fill listings the client made.
"""
import gc
import json
import os
import threading
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

import _zorvane as z
from fakes.kit import hub
from helpers import point_at
from test_kalshi import BUY, KEY_ID, N, NETTING, PKCS8, PUBLIC, SELL, SHAPES, TICKER, Y, req

hub()

OTHER_PEM = rsa.generate_private_key(public_exponent=65537, key_size=2048).private_bytes(
    serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).decode()


@pytest.fixture
def ks(monkeypatch):
    gc.collect()  # an engine an earlier test left cancels its orders now, not mid-test
    m = hub().mount("kalshi", "fakes.kalshi:FakeKalshi", key_id=KEY_ID, public_pem=PUBLIC)
    m.reset(legacy_only=False, page_size=100, structure="linear_cent")
    monkeypatch.delenv("ZORVANE_KALSHI_USER_STREAM", raising=False)
    point_at(monkeypatch, kalshi_ws=m.call("stream_url"))
    yield m
    gc.collect()


def engine(ks, **kw):
    args = dict(exchange_type="kalshi", api_url=ks.url, exchange_key=KEY_ID, password=PKCS8)
    args.update(kw)
    return z.Engine(**args)


def listings(ks):
    return len(ks.requests("GET", "/portfolio/fills"))


def until(check, timeout=10.0):
    end = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.01)


def poll_until(e, n, timeout=10.0):
    """Polls until n fills arrived (or the time is up); how many did."""
    got, end = 0, time.monotonic() + timeout
    while got < n and time.monotonic() < end:
        got += e.poll_fills()
        if got < n:
            time.sleep(0.01)
    return got


def started(ks, **kw):
    """An engine whose stream is subscribed, its subscription's reconciliation made."""
    e = engine(ks, **kw)
    until(lambda: e._venue_stream()["streaming"])
    e.poll_fills()
    return e


def booked(e):
    return [(f.fill_id, f.order_id, f.side, f.order_side, round(f.price, 6), f.size, round(f.fee, 6), f.is_maker)
            for f in e.recent_fills()]


def venue_fills(ks):
    """The venue's fills as its REST listing gives them, oldest first."""
    return ks.call("fills_listed")


# ---------------------------------------------------------------- fills by push


def test_pushed_fills_reach_poll_fills_without_a_listing(ks):
    e = started(ks)
    before = listings(ks)
    assert before == 1  # the subscription's reconciliation
    ks.call("set_book", TICKER, [], [("0.55", 4), ("0.56", 20)])
    taker = e.submit_order(req(size=6.0, price=0.56))  # two levels at once: 4 at 0.55, 2 at 0.56
    resting = e.submit_order(req(size=5.0, price=0.40))
    ks.call("hit", resting, 5)
    assert poll_until(e, 3) == 3
    time.sleep(0.05)
    assert e.poll_fills() == 0
    assert listings(ks) == before
    # each one as the venue lists it: its fill id, price, size, fee and liquidity
    assert booked(e) == [(f["fill_id"], f["order_id"], Y, BUY, float(f["yes_price_dollars"]), float(f["count_fp"]),
                          float(f["fee_cost"]), not f["is_taker"]) for f in venue_fills(ks)]
    assert [(f.order_id, f.size) for f in e.recent_fills()] == [(taker, 4.0), (taker, 2.0), (resting, 5.0)]
    [pos] = e.positions()
    assert (pos.side, pos.size) == (Y, 11.0) and e.open_orders() == []
    status = e._venue_stream()
    assert status["connected"] and status["updates"] >= 3


def test_a_fill_pushed_and_listed_is_booked_once(ks):
    e = started(ks)
    oid = e.submit_order(req(size=10.0, price=0.40))
    ks.call("hit", oid, 4)
    assert poll_until(e, 1) == 1
    before = listings(ks)
    # the reconnection's reconciliation lists the fill the stream gave
    ks.call("stream_drop")
    until(lambda: e._venue_stream()["reconnects"] >= 1 and e._venue_stream()["streaming"])
    assert e.poll_fills() == 0 and listings(ks) == before + 1
    # and a venue that pushes a fill the listing gave again does not double it
    [listed] = venue_fills(ks)
    assert ks.call("push_fill", listed) == 1
    time.sleep(0.1)
    assert e.poll_fills() == 0
    assert [f.fill_id for f in e.recent_fills()] == [listed["fill_id"]]
    [pos] = e.positions()
    assert pos.size == 4.0 == ks.call("account")["held"][TICKER]["yes"]


# Scenarios run once with the stream and once without it (REST alone): the fills booked must be the same.
# Each places orders and has the venue fill them, pausing (yield) for the engine to take the fills.
def netting_scenario(orders):
    def run(e, ks):
        for k, (side, order_side, size, yes_price) in enumerate(orders):
            price = yes_price if side == Y else round(1 - yes_price, 4)
            oid = e.submit_order(req(side=side, order_side=order_side, size=float(size), price=price))
            bid = (side == Y) == (order_side == BUY)
            ks.call("fill", oid, size, price=yes_price, side="yes", action="buy" if bid else "sell", fill_id=f"f-{k}")
            yield
    return run


def no_buy_taken_by_the_book(e, ks):
    # a NO buy at 0.40 is a YES ask at 0.60: it takes 3 at 0.62 and 5 at 0.60, a NO buy at 0.38 and 0.40
    ks.call("set_book", TICKER, [("0.62", 3), ("0.60", 10)], [])
    e.submit_order(req(side=N, size=8.0, price=0.40))
    yield


def resting_no_order_hit_twice(e, ks):
    oid = e.submit_order(req(side=N, size=10.0, price=0.45))  # rests as a YES ask at 0.55
    ks.call("set_fees", TICKER, taker="0.07", maker="0.0175")
    ks.call("hit", oid, 4)
    yield
    ks.call("hit", oid, 6)
    yield


def yes_sell_beyond_what_is_held_at_once(e, ks):
    # 4 YES bought, then 10 sold into the book: 4 close the YES held, 6 open NO (the ":open" part)
    ks.call("set_book", TICKER, [("0.40", 50)], [("0.45", 4)])
    e.submit_order(req(size=4.0, price=0.45))
    yield
    e.submit_order(req(order_side=SELL, size=10.0, price=0.40))
    yield


SCENARIOS = {**{f"netting: {name}": netting_scenario(case[0]) for name, case in NETTING.items()},
             "a NO buy filled at once by the book, level by level": no_buy_taken_by_the_book,
             "a resting NO order hit twice as maker": resting_no_order_hit_twice,
             "a YES sell beyond what is held, filled at once": yes_sell_beyond_what_is_held_at_once}


@pytest.mark.parametrize("shape", ["current", "deprecated-only"])
@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_no_orders_and_netting_give_the_fills_rest_gives(ks, monkeypatch, scenario, shape):
    # the venue's fills and orders as it tells them now, or with the deprecated direction fields alone
    def run(streamed):
        ks.reset(legacy_fields=SHAPES[shape])  # the same order and fill ids both times
        e = started(ks) if streamed else engine(ks)
        before = listings(ks)
        for _ in SCENARIOS[scenario](e, ks):
            venue = {f["fill_id"] for f in venue_fills(ks)}
            if streamed:
                until(lambda: e.poll_fills() >= 0 and venue <= {f.fill_id for f in e.recent_fills()})
            else:
                e.poll_fills()
                assert venue <= {f.fill_id for f in e.recent_fills()}
        if streamed:
            assert listings(ks) == before  # every fill came by push
        held = {p.side: (p.size, round(p.avg_entry_price, 6)) for p in e.positions() if p.size > 0}
        return booked(e), held, round(e.status().total_realized_pnl, 6)

    pushed = run(True)
    monkeypatch.setenv("ZORVANE_KALSHI_USER_STREAM", "0")
    listed = run(False)
    assert pushed == listed
    assert len(pushed[0]) >= 1


def test_fills_pushed_before_the_order_is_recorded_wait_for_it(ks):
    """The venue pushes an order's fills before its reply comes: a poll meanwhile must leave them until
    the order is recorded, or they would not count towards it (a filled order then stays tracked, and
    a NO order's fill is not told in its terms)."""
    ks.reset(create_delay=0.3)
    e = started(ks)
    ks.call("set_book", TICKER, [("0.60", 4)], [])
    stop, polled = threading.Event(), []

    def poller():
        while not stop.is_set():
            polled.append(e.poll_fills())
            time.sleep(0.005)

    t = threading.Thread(target=poller)
    t.start()
    try:
        oid = e.submit_order(req(side=N, size=10.0, price=0.40))  # a YES ask at 0.60: 4 taken at once
        ks.call("hit", oid, 6)
        until(lambda: len(e.recent_fills()) == 2)
    finally:
        stop.set()
        t.join()
    assert len(polled) > 10  # the poller ran while the reply was held back
    assert [(f.order_id, f.side, f.order_side, round(f.price, 6), f.size) for f in e.recent_fills()] == \
        [(oid, N, BUY, 0.4, 4.0), (oid, N, BUY, 0.4, 6.0)]
    # filled whole: nothing of it is left to cancel
    assert e.cancel_all() == 0 and ks.requests("DELETE") == []


# ---------------------------------------------------------------- order states


@pytest.mark.parametrize("end, kind", [("venue_cancel", "cancelled"), ("expire", "expired")])
def test_an_order_the_venue_ends_is_pushed_as_its_state(ks, end, kind):
    e = started(ks)
    t0 = time.time()
    oid = e.submit_order(req(size=10.0, price=0.40))
    ks.call("place_direct", TICKER)  # the account's, not this client's: nothing of it is reported
    ks.call(end, oid)
    states = []

    def arrived():
        states.extend(e._venue_pushed()["orders"])
        return len(states) >= 2

    until(arrived)
    time.sleep(0.05)
    states.extend(e._venue_pushed()["orders"])
    assert [(k, o, r) for k, o, r, _ in states] == [("accepted", oid, "resting"), (kind, oid, "canceled")]
    assert all(t0 - 1 <= t <= time.time() + 1 for *_, t in states)


# ---------------------------------------------------------------- outages


def test_a_connection_dropped_mid_fill_is_reconciled_nothing_lost_or_doubled(ks):
    e = started(ks)
    oid = e.submit_order(req(size=10.0, price=0.40))
    ks.call("stream_cut_next", "fill")
    ks.call("hit", oid, 4)  # its push cuts the connection instead
    until(lambda: e._venue_stream()["reconnects"] >= 1 and e._venue_stream()["streaming"])
    before = listings(ks)
    assert poll_until(e, 1) == 1 and listings(ks) == before + 1  # found by the reconciliation
    ks.call("hit", oid, 6)
    assert poll_until(e, 1) == 1 and listings(ks) == before + 1  # pushed again
    time.sleep(0.05)
    assert e.poll_fills() == 0
    ids = [f.fill_id for f in e.recent_fills()]
    assert sorted(ids) == sorted(f["fill_id"] for f in venue_fills(ks)) and len(set(ids)) == 2
    [pos] = e.positions()
    assert pos.size == 10.0 == ks.call("account")["held"][TICKER]["yes"]


def test_a_skipped_message_number_is_reconciled_over_rest(ks):
    e = started(ks)
    oid = e.submit_order(req(size=10.0, price=0.40))
    ks.call("stream_lose_next", "fill")
    ks.call("hit", oid, 4)  # numbered, never delivered
    before = listings(ks)
    time.sleep(0.1)
    assert e.poll_fills() == 0 and listings(ks) == before  # nothing tells the client yet
    ks.call("hit", oid, 6)  # its number shows the gap
    assert poll_until(e, 2) == 2
    assert listings(ks) == before + 1
    assert sorted(f.size for f in e.recent_fills()) == [4.0, 6.0]
    assert e.poll_fills() == 0


# ---------------------------------------------------------------- the connection


def test_a_bad_signature_is_refused_and_the_stream_stays_down(ks):
    e = engine(ks, password=OTHER_PEM)  # the account's key id, another key
    until(lambda: ks.call("stream_log")["handshakes"])
    assert ks.call("stream_log")["handshakes"][0] == [401, "bad signature"]
    status = e._venue_stream()
    assert not status["connected"] and not status["streaming"] and ks.call("stream_subscribers", "fill") == 0
    until(lambda: e._venue_stream()["errors"] >= 1)


def test_the_stream_is_off_when_switched_off(ks, monkeypatch):
    monkeypatch.setenv("ZORVANE_KALSHI_USER_STREAM", "0")
    e = engine(ks)
    assert e._venue_stream() is None
    oid = e.submit_order(req(size=10.0, price=0.40))
    ks.call("hit", oid, 4)
    assert e.poll_fills() == 1 and e.poll_fills() == 0 and listings(ks) == 2
    assert ks.call("stream_log")["handshakes"] == []


@pytest.mark.parametrize("suffix", ["/trade-api/v2", "/trade-api/v2/", ""])
def test_the_stream_follows_a_configured_base(ks, monkeypatch, suffix):
    # without a kalshi_ws host named, a base other than the venue's own has its stream on its host
    entries = [x for x in os.environ["ZORVANE_ENDPOINTS"].split(",") if not x.startswith("kalshi_ws=")]
    monkeypatch.setenv("ZORVANE_ENDPOINTS", ",".join(entries))
    e = engine(ks, api_url=ks.call("stream_url") + suffix)
    until(lambda: ks.call("stream_log")["handshakes"])
    # signed, and at the venue's path (the fake answers any other with 404)
    assert ks.call("stream_log")["handshakes"][0] == [101, None]
    until(lambda: ks.call("stream_subscribers", "fill") == 1 and ks.call("stream_subscribers", "user_orders") == 1)
    # the stream's status is set on its own thread, not necessarily before the fake has counted the subscriptions
    until(lambda: e._venue_stream()["connected"])


# ---------------------------------------------------------------- fees, foreign fills, amended results

FEES = [
    # (the fill: taker across the book or maker hit at rest; the fee by hand, to the cent)
    ("taker", 0.17),  # ceil(0.07 x 10 x 0.40 x 0.60 = 0.168)
    ("maker", 0.05),  # ceil(0.0175 x 10 x 0.40 x 0.60 = 0.042)
]


@pytest.mark.parametrize("liquidity, fee", FEES)
def test_a_pushed_fill_without_its_fee_is_booked_with_the_listed_fee(ks, liquidity, fee):
    # The fill channel's documented example carries no fee_cost: the fill is booked from the listing.
    ks.call("set_push_fee", False)
    ks.call("set_fees", TICKER, taker="0.07", maker="0.0175")
    e = started(ks)
    before = listings(ks)
    if liquidity == "taker":
        ks.call("set_book", TICKER, [], [("0.40", 10)])
        e.submit_order(req(size=10.0, price=0.40))
    else:
        ks.call("hit", e.submit_order(req(size=10.0, price=0.40)), 10)
    assert poll_until(e, 1) == 1
    time.sleep(0.05)
    assert e.poll_fills() == 0
    [listed] = venue_fills(ks)
    assert float(listed["fee_cost"]) == fee
    assert booked(e) == [(listed["fill_id"], listed["order_id"], Y, BUY, 0.40, 10.0, fee, liquidity == "maker")]
    assert listings(ks) > before
    assert e.status().total_realized_pnl == pytest.approx(-fee, abs=1e-12)


def foreign(f, case):
    """The venue's fill of our order, changed into one no order of ours could have made."""
    f = dict(f, fill_id=f["fill_id"] + "-x", trade_id=f["fill_id"] + "-x")
    if case.startswith("other market"):
        f.update(ticker="KXOTHER-26DEC31", market_ticker="KXOTHER-26DEC31")
    elif case == "beyond the order":
        f.update(count_fp="7.00")  # 3 of the 10 were filled: 7 left would fit, 7 more after the 3 do not
    elif case == "size not finite":
        f.update(count_fp="NaN")
    elif case == "price out of range":
        f.update(yes_price_dollars="1.5000", no_price_dollars="-0.5000")
    elif case == "direction not said":
        f = {k: v for k, v in f.items() if k not in ("outcome_side", "book_side")}
    elif case == "dollars price unreadable":
        # a present fixed-point price that does not read is never passed over for the integer cents
        f.update(yes_price_dollars="NaN", no_price_dollars="NaN", yes_price=40)
    elif case == "another program's order":
        f.update(order_id="o-unknown", yes_price_dollars="0.4000", no_price_dollars="0.6000")
    return f


@pytest.mark.parametrize("path", ["stream", "listing"])
@pytest.mark.parametrize("case", ["other market", "other market, order filled on arrival", "beyond the order",
                                  "size not finite", "price out of range", "direction not said",
                                  "dollars price unreadable", "another program's order"])
def test_a_fill_no_order_of_ours_could_make_is_refused(ks, monkeypatch, capfd, path, case):
    if path == "listing":
        monkeypatch.setenv("ZORVANE_KALSHI_USER_STREAM", "0")
        e = engine(ks)
        e.poll_fills()
    else:
        e = started(ks)
    if case.endswith("on arrival"):  # a taker filled whole at once: never tracked as resting
        ks.call("set_book", TICKER, [], [("0.40", 3)])
        oid = e.submit_order(req(size=3.0, price=0.40))
    else:
        oid = e.submit_order(req(size=10.0, price=0.40))
        ks.call("hit", oid, 3)
    assert poll_until(e, 1) == 1
    [real] = venue_fills(ks)
    bad = foreign(real, case)
    if case == "beyond the order":
        ks.call("hit", oid, 5)  # 8 of 10 filled: the next 7 are more than the order has left
        assert poll_until(e, 1) == 1
    if path == "listing":
        ks.call("add_fills", [bad])
    else:
        ks.call("push_fill", bad)
    time.sleep(0.1)
    assert e.poll_fills() == 0
    # nothing of it booked, in no market; the order still holds what is left of it
    assert bad["fill_id"] not in [f.fill_id for f in e.recent_fills()]
    held = {(p.market_id, p.side): p.size for p in e.positions() if p.size > 0}
    assert held == {(TICKER, Y): 8.0 if case == "beyond the order" else 3.0}
    assert any("kalshi: fill refused" in line and bad["fill_id"] in line for line in log_lines(capfd))


def log_lines(capfd):
    import re
    return [re.sub(r"\x1b\[[0-9;]*m", "", line) for line in capfd.readouterr().out.splitlines()]


def test_a_result_amended_after_determined_is_settled_as_the_venue_pays(ks, tmp_path):
    """YES 10 bought at 0.40 (taker fee 0.17), determined YES, disputed, amended NO and settled NO: the venue pays
    nothing, so the account lost 4.00 + 0.17. The settlement at the determination is undone and booked again at
    the amended result, in the journal, the report, a recovery and the strategy's fills."""
    import zorvane

    db = str(tmp_path / "live.db")
    ks.call("fund", "100")
    ks.call("set_fees", TICKER, taker="0.07", maker="0")
    ks.call("set_book", TICKER, [], [("0.40", 10)])
    heard, failure = [], []

    class Hold(zorvane.Strategy):
        def on_start(self):
            self.engine.submit_order(req(size=10.0, price=0.40))

        def on_fill(self, fill):
            heard.append((fill.fill_id, fill.price, fill.size))

    s = Hold()

    def settlements():
        return [h for h in heard if h[0].startswith("settlement:")]

    def drive():
        try:
            until(lambda: len(heard) == 1 and ks.call("stream_subscribers", "market_lifecycle_v2"), 20)
            at = int(time.time())
            ks.call("determine", TICKER, "yes", at)
            ks.call("stream_lifecycle", TICKER, "determined", result="yes", determination_ts=at)
            until(lambda: len(settlements()) == 1)
            ks.call("dispute", TICKER)
            ks.call("amend", TICKER, "no", at + 1)
            ks.call("settle", TICKER, "no", at + 2)  # paid now: the NO result, nothing for YES
            ks.call("stream_lifecycle", TICKER, "settled", result="no", settled_ts=at + 2)
            until(lambda: len(settlements()) == 3)
            # settled for good: a later word changes nothing
            ks.call("stream_lifecycle", TICKER, "determined", result="yes", determination_ts=at + 3)
            time.sleep(0.3)
        except BaseException as exc:  # noqa: BLE001 - reported by the test below
            failure.append(exc)
        finally:
            s.stop()

    e = engine(ks, db_path=db)
    config = json.dumps({"api_key": KEY_ID, "private_key": PKCS8})
    e.start_feed("k", "kalshi_ws", TICKER, config_json=config)
    threading.Thread(target=drive, daemon=True).start()
    result = zorvane.run_live(s, e, feeds={"k": TICKER}, duration=30, fill_interval=0.1)
    assert not failure, failure
    [buy] = [h for h in heard if not h[0].startswith("settlement:")]
    assert buy[1:] == (0.40, 10.0)
    first, undone, again = settlements()
    assert first[1:] == (1.0, 10.0) and undone == (first[0], 1.0, -10.0)
    assert again == (first[0] + ":amended1", 0.0, 10.0)
    # the venue's money: 100 - 4.00 - 0.17, paid nothing at the NO settlement
    assert ks.call("account")["cash"] == pytest.approx(95.83, abs=1e-9)
    assert e.status().total_realized_pnl == pytest.approx(-4.17, abs=1e-9)
    assert result.settled[TICKER] == pytest.approx(-4.0, abs=1e-9)
    assert [p for p in e.positions() if p.size > 0] == []
    e.stop_feeds()
    del e
    gc.collect()
    # the journal: the first settlement reversed, the amended one standing; a report and a recovery agree
    summary = zorvane.report(db).summary()
    assert (summary["realized_pnl"], summary["settlement_pnl"]) == (pytest.approx(-4.17, abs=1e-9),
                                                                  pytest.approx(-4.0, abs=1e-9))
    again_engine = z.Engine(db_path=db)
    again_engine.recover_state()
    assert again_engine.status().total_realized_pnl == pytest.approx(-4.17, abs=1e-9)
