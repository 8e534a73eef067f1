"""What a Polymarket trade books, with the trades as the venue documents them.

Each case runs on both roads a trade reaches the client: pushed on the user
channel (the `trade` event: maker orders carry order_id, owner,
matched_amount, price, asset_id and outcome, and no side; the top level is the
taker's, without a fee rate) and listed by GET /data/trades (the top level the
taker's again, trader_side saying which we were). The CLOB fake in the hub
(tests/fakes/polymarket.py) makes the trades, keeps the account's holdings
and serves its user channel.
"""
import os
import subprocess
import sys
import time

import pytest

import _zorvane as z
from fakes.kit import hub
from helpers import until
from fakes.polymarket import condition_of
from fakes.polymarket_user import channel_trade_of
from test_polymarket import API_KEY, KEY, PASSPHRASE, SECRET, TOKEN, log_lines, req

Y, N = z.Side.Yes, z.Side.No
BUY = z.OrderSide.Buy
# The market's other outcome token.
OTHER = "52114319501245915516055106046884209969926127482827954674443846427813813222426"

hub()


@pytest.fixture
def pm():
    m = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"],
                    api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE)
    m.reset(api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE, version=2)
    return m


@pytest.fixture(params=["pushed", "listed"])
def road(request, monkeypatch):
    if request.param == "listed":
        monkeypatch.setenv("ZORVANE_POLYMARKET_USER_STREAM", "0")
    return request.param


def streaming(e, pm):
    return (e._venue_stream() or {}).get("streaming") and pm.call("user_channel")["subscribed"] >= 1


def engine(pm, road):
    e = z.Engine(exchange_type="polymarket", clob_url=pm.url, exchange_key=API_KEY, exchange_secret=SECRET,
                 exchange_passphrase=PASSPHRASE, private_key=KEY)
    if road == "pushed":
        until(lambda: streaming(e, pm), "the user channel")
    e.poll_fills()
    return e


def held(e, market=TOKEN):
    return sum(p.size for p in e.positions() if p.market_id == market)


def listings(pm):
    return len(pm.requests("GET", "/data/trades"))


def relist(e, pm):
    """The channel drops and comes back: its reconciliation lists every trade again."""
    before = listings(pm)
    pm.call("drop_user_channel")
    until(lambda: listings(pm) > before and streaming(e, pm), "a listing after the reconnection", step=e.poll_fills)


def maker_trade(tid, entries, asset=TOKEN, side="SELL", price="0.4", size="4", taker="0xtheirs"):
    """A trade as the listing documents it, in which someone else's order took `entries` (maker order
    entries: order_id, owner, matched_amount, price, asset_id, outcome; no side)."""
    now = str(int(time.time()))
    return {"id": tid, "taker_order_id": taker, "market": condition_of(asset), "asset_id": asset, "side": side,
            "size": size, "fee_rate_bps": "0", "price": price, "status": "MATCHED", "match_time": now,
            "last_update": now, "outcome": "Yes", "bucket_index": 0, "owner": "someone-else",
            "maker_address": "0x" + "99" * 20, "transaction_hash": "", "trader_side": "MAKER",
            "maker_orders": entries}


def entry(oid, amount="4", price="0.4", asset=TOKEN, owner=API_KEY, outcome="Yes"):
    return {"order_id": oid, "owner": owner, "maker_address": "0x" + "00" * 20, "matched_amount": amount,
            "fee_rate_bps": "0", "price": price, "asset_id": asset, "outcome": outcome}


def test_a_resting_buy_matched_as_maker_is_booked_as_our_buy(pm, road):
    """BUY 10 @ 0.40 rests; a taker's SELL matches 4 of it. The trade's top level says SELL (the taker's);
    our entry names no side: +4 YES at 0.40, no fee."""
    e = engine(pm, road)
    oid = e.submit_order(req(size=10.0, price=0.4))
    trade = pm.call("fill", oid, 4.0, maker=True)
    assert trade["side"] == "SELL" and all("side" not in m for m in trade["maker_orders"])
    until(lambda: held(e) == 4.0, "the maker fill", step=e.poll_fills)
    [f] = e.recent_fills()
    assert (f.order_id, f.order_side, f.side, f.price, f.size, f.fee, f.is_maker) == (oid, BUY, Y, 0.4, 4.0, 0.0, True)
    [pos] = e.positions()
    assert (pos.side, pos.size, pos.avg_entry_price) == (Y, 4.0, 0.4)
    assert pm.call("account")["holdings"] == {TOKEN: 4.0}
    [o] = e.open_orders()
    assert (o.filled_size, o.remaining_size) == (4.0, 6.0)


def test_a_maker_on_the_complementary_token_is_minted_on_its_own(pm, road):
    """Our BUY of NO 10 @ 0.40 rests; someone buys YES at 0.60: the venue mints the pair, and our order
    gets 4 NO at 0.40 (the trade's top level names the YES token, the taker's BUY at 0.60)."""
    e = engine(pm, road)
    oid = e.submit_order(req(size=10.0, price=0.4, side=N, token=OTHER))
    trade = pm.call("fill", oid, 4.0, maker=True, complement=TOKEN, outcome="No")
    assert (trade["asset_id"], trade["side"], trade["price"]) == (TOKEN, "BUY", "0.6")
    until(lambda: held(e, OTHER) == 4.0, "the maker fill", step=e.poll_fills)
    [f] = e.recent_fills()
    assert (f.market_id, f.order_side, f.side, f.price, f.size, f.fee) == (OTHER, BUY, N, 0.4, 4.0, 0.0)
    assert held(e, TOKEN) == 0 and pm.call("account")["holdings"] == {OTHER: 4.0}


def test_two_of_our_makers_in_one_trade_are_two_fills_and_fail_together(pm, road):
    """A taker's SELL takes 4 of A (BUY @ 0.40) and 2 of B (BUY @ 0.39) in one trade: two fills, each its
    order's; listed again, nothing doubles; the trade FAILS: both are booked back."""
    e = engine(pm, road)
    a = e.submit_order(req(size=10.0, price=0.4))
    b = e.submit_order(req(size=10.0, price=0.39))
    trade = pm.call("fill_makers", [[a, 4.0], [b, 2.0]])
    until(lambda: held(e) == 6.0, "both maker fills", step=e.poll_fills)
    fills = sorted(e.recent_fills(), key=lambda f: f.order_id == b)
    assert [(f.order_id, f.price, f.size, f.order_side, f.fee) for f in fills] == \
        [(a, 0.4, 4.0, BUY, 0.0), (b, 0.39, 2.0, BUY, 0.0)]
    assert len({f.fill_id for f in fills}) == 2
    [pos] = e.positions()
    assert pos.avg_entry_price == pytest.approx((4 * 0.4 + 2 * 0.39) / 6, abs=1e-12)
    if road == "pushed":
        relist(e, pm)
    for _ in range(3):
        e.poll_fills()
    assert len(e.recent_fills()) == 2
    assert {(o.id, o.filled_size) for o in e.open_orders()} == {(a, 4.0), (b, 2.0)}
    pm.call("fail_trade", trade["id"])
    until(lambda: held(e) == 0.0, "the reversal", step=lambda: (e.poll_fills(), e._take_pushed()))
    assert e.positions() == []
    assert e._venue_stream() is None or e._venue_stream()["failed_trades"] == [trade["id"]]
    assert pm.call("account")["holdings"] == {}


def test_a_trade_failed_after_the_last_snapshot_is_booked_back_by_recovery_and_the_report(pm, road, tmp_path):
    """The fills are in the last snapshot, the trade FAILS after it, and the process dies before another: a
    recovery and a report of the journal both take the failed fills back out, as the engine did. (Before,
    recovery ignored a reversal whose fill the snapshot held and kept the position.)"""
    import sqlite3

    import zorvane

    db = tmp_path / "live.db"
    e = z.Engine(exchange_type="polymarket", clob_url=pm.url, exchange_key=API_KEY, exchange_secret=SECRET,
                 exchange_passphrase=PASSPHRASE, private_key=KEY, db_path=str(db))
    if road == "pushed":
        until(lambda: streaming(e, pm), "the user channel")
    e.poll_fills()
    a = e.submit_order(req(size=10.0, price=0.4))
    b = e.submit_order(req(size=10.0, price=0.39))
    trade = pm.call("fill_makers", [[a, 4.0], [b, 2.0]])
    until(lambda: held(e) == 6.0, "both maker fills", step=e.poll_fills)
    e.update_mark_price(TOKEN, Y, 0.5)
    assert e.snapshot_positions() == 1  # holds both fills, and their mark
    pm.call("fail_trade", trade["id"])
    until(lambda: held(e) == 0.0, "the reversal", step=lambda: (e.poll_fills(), e._take_pushed()))
    status = e.status()
    # The journal as a kill -9 here leaves it: no snapshot after the reversal.
    killed = tmp_path / "killed.db"
    src, dst = sqlite3.connect(db), sqlite3.connect(killed)
    try:
        src.backup(dst)
    finally:
        src.close()
        dst.close()
    del e
    summary = zorvane.report(str(killed)).summary()
    assert (summary["fills"], summary["unresolved"]) == (0, 0)
    assert (summary["realized_pnl"], summary["unrealized_pnl"]) == pytest.approx(
        (status.total_realized_pnl, status.total_unrealized_pnl), abs=1e-12)
    r = z.Engine(db_path=str(killed))
    r.recover_state()
    assert [p for p in r.positions() if p.size > 0] == []
    assert (r.status().total_realized_pnl, r.status().total_unrealized_pnl) == pytest.approx(
        (status.total_realized_pnl, status.total_unrealized_pnl), abs=1e-12)


# What no order of ours could produce: not booked, said at WARN with the trade's id, and nothing of the
# order taken (a fill of the whole order still books after it).
REFUSED = {
    "none of our orders or owner ids": lambda oid: maker_trade(
        "t-others", [entry("0xsomeone", owner="someone-else")], taker="0xtheirs"),
    "a matched amount of 1e300": lambda oid: maker_trade("t-huge", [entry(oid, amount="1e300")]),
    "a price of 1.5": lambda oid: maker_trade("t-price", [entry(oid, price="1.5")]),
    "a price of 0": lambda oid: maker_trade("t-zero", [entry(oid, price="0")]),
    "more than the order has left": lambda oid: maker_trade("t-over", [entry(oid, amount="10.5")], size="10.5"),
    "another asset than our order's": lambda oid: maker_trade("t-asset", [entry(oid, asset="999")], asset="999"),
    "a taker order of someone else's with our owner id": lambda oid: dict(
        maker_trade("t-taker", [], side="BUY"), trader_side="TAKER", owner=API_KEY, taker_order_id="0xnotours"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_what_no_order_of_ours_could_produce_is_not_booked(pm, road, capfd, case):
    e = engine(pm, road)
    oid = e.submit_order(req(size=10.0, price=0.4))
    bad = REFUSED[case](oid)
    pm.call("add_trade", bad)
    for _ in range(3):
        e.poll_fills()
    if road == "pushed":
        relist(e, pm)  # the listing of it is refused too
    assert e.recent_fills() == [] and e.positions() == []
    lines = [l for l in log_lines(capfd) if bad["id"] in l and "not booked" in l]
    assert lines and all("WARN" in l for l in lines)
    pm.call("fill", oid, 10.0, maker=True)
    until(lambda: held(e) == 10.0, "the order's whole fill", step=e.poll_fills)
    assert e.open_orders() == []


def back_subscribed(e, pm):
    """The channel drops and subscribes again; the engine has not yet taken the listing that is now due."""
    before = pm.call("user_channel")["subscriptions"]
    pm.call("drop_user_channel")
    until(lambda: pm.call("user_channel")["subscriptions"] > before and streaming(e, pm), "the channel back")


# How each of two maker fills of one order, made in one second, reaches the client: "missed" the channel
# never pushes (the venue had not taken its subscription), so only the listing due at the resubscription
# shows it; "pushed" its MATCHED (handled before the fake goes on); "mined" first heard as MINED;
# "thrice" MATCHED, MINED and CONFIRMED.
@pytest.mark.parametrize("first,second", [("missed", "pushed"), ("pushed", "missed"), ("missed", "mined"),
                                          ("missed", "thrice"), ("pushed", "thrice")])
def test_an_orders_fills_reach_the_engine_in_the_order_they_happened_whichever_road_brings_them(pm, first,
                                                                                               second):
    e = engine(pm, "pushed")
    oid = e.submit_order(req(size=10.0, price=0.5))
    now = str(int(time.time()))

    def make(tid, size, road, resubscribe):
        trade = pm.call("fill", oid, size, maker=True, trade_id=tid, match_time=now, push=road in ("pushed", "thrice"))
        if resubscribe:
            back_subscribed(e, pm)
        statuses = {"mined": ["MINED"], "thrice": ["MINED", "CONFIRMED"]}.get(road, [])
        for status in statuses:
            assert pm.call("push_event", channel_trade_of(trade, API_KEY, status=status)) == 1

    make("t-1", 4.0, first, resubscribe=True)
    make("t-2", 6.0, second, resubscribe=False)
    assert e.poll_fills() == 2
    assert [(f.fill_id, f.size) for f in e.recent_fills()] == [(f"t-1:{oid}", 4.0), (f"t-2:{oid}", 6.0)]
    # every later word of both trades, on either road, books nothing more
    for tid in ("t-1", "t-2"):
        pm.call("confirm_trade", tid)
    relist(e, pm)
    for _ in range(3):
        e.poll_fills()
    assert len(e.recent_fills()) == 2 and held(e) == 10.0 and e.open_orders() == []


def test_a_push_refused_is_booked_when_the_listing_shows_it_right(pm, capfd):
    """The channel's word on a trade names another asset for our order: refused, and not remembered as seen,
    so the listing of the same trade books it."""
    e = engine(pm, "pushed")
    oid = e.submit_order(req(size=10.0, price=0.4))
    trade = pm.call("fill", oid, 4.0, maker=True, push=False)
    bad = channel_trade_of(trade, API_KEY)
    bad["maker_orders"][-1]["asset_id"] = "999"
    assert pm.call("push_event", bad) == 1
    e.poll_fills()
    assert any(trade["id"] in l and "not booked" in l for l in log_lines(capfd))
    relist(e, pm)
    until(lambda: held(e) == 4.0, "the listed fill", step=e.poll_fills)
    [f] = e.recent_fills()
    assert (f.order_id, f.size, f.price) == (oid, 4.0, 0.4)


def test_a_taker_push_without_its_fee_rate_is_booked_from_the_listing_with_the_fee(pm):
    """The channel's trade carries no fee rate: the taker fill is taken from the listing at once, with the
    venue's fee: 10 x 0.03 x 0.5 x 0.5 = 0.075."""
    pm.call("set_fee_rate", TOKEN, "0.03")
    e = engine(pm, "pushed")
    oid = e.submit_order(req(size=10.0, price=0.5))
    before = listings(pm)
    pm.call("fill", oid, 10.0)
    until(lambda: held(e) == 10.0, "the taker fill", step=e._take_pushed)
    assert listings(pm) > before
    [f] = e.recent_fills()
    assert (f.order_id, f.size, f.is_maker) == (oid, 10.0, False)
    assert f.fee == pytest.approx(0.075, abs=1e-12)
    assert pm.call("account")["fees"][-1][1] == pytest.approx(0.075, abs=1e-12)


@pytest.mark.parametrize("levels", [
    [("0.5", 6), ("0.52", 4)],
    [("0.5", 6), ("0.48", 4, OTHER)],  # a NO buy at 0.48: the venue mints the pair, 0.52 for our YES
], ids=["same-token", "complementary-token"])
def test_a_taker_walking_the_book_is_booked_at_what_it_paid(pm, road, levels):
    """BUY 10 @ 0.55 takes 6 @ 0.50 and 4 @ 0.52 in one trade whose top level says 0.50: booked at 0.508 a
    share, the maker orders' size-weighted prices, the fee on that: 10 x 0.03 x 0.508 x 0.492, floored to
    0.07498."""
    pm.call("set_fee_rate", TOKEN, "0.03")
    e = engine(pm, road)
    oid = e.submit_order(req(size=10.0, price=0.55))
    trade = pm.call("fill", oid, 10.0, levels=levels)
    assert trade["price"] == "0.5" and [m["price"] for m in trade["maker_orders"]] == [str(x[0]) for x in levels]
    until(lambda: held(e) == 10.0, "the taker fill", step=e.poll_fills)
    [f] = e.recent_fills()
    assert (f.order_id, f.size, f.is_maker) == (oid, 10.0, False)
    assert f.price == pytest.approx(0.508, abs=1e-12)
    assert f.fee == pytest.approx(0.07498, abs=1e-12)
    assert pm.call("account")["fees"][-1][1] == pytest.approx(0.07498, abs=1e-12)
    [pos] = e.positions()
    assert pos.avg_entry_price == pytest.approx(0.508, abs=1e-12)


def test_a_client_pointed_at_a_test_server_never_dials_the_venues_user_channel(pm, tmp_path):
    """Without the user channel's endpoint set, a client whose clob_url is a local server subscribes there,
    not at the venue's host."""
    env = dict(os.environ)
    env["ZORVANE_ENDPOINTS"] = f"polymarket_data={pm.url}"
    env.pop("ZORVANE_POLYMARKET_USER_STREAM", None)
    script = (
        "import time, _zorvane as z\n"
        f"e = z.Engine(exchange_type='polymarket', clob_url={pm.url!r}, exchange_key={API_KEY!r},"
        f" exchange_secret={SECRET!r}, exchange_passphrase={PASSPHRASE!r}, private_key={KEY!r})\n"
        "end = time.time() + 10\n"
        "while not (e._venue_stream() or {}).get('streaming') and time.time() < end: time.sleep(0.02)\n"
        "print('streaming' if e._venue_stream()['streaming'] else 'down')\n")
    before = pm.call("user_channel")["subscriptions"]
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().splitlines()[-1] == "streaming"
    assert pm.call("user_channel")["subscriptions"] > before
    assert "ws-subscriptions-clob.polymarket.com" not in out.stdout + out.stderr
