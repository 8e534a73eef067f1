"""The IBKR client against a loopback Client Portal gateway (tests/fakes/ibkr.py):
credentials (exchange_key the account id, exchange_secret the access token),
bearer token, order body with its customer order id, session
re-initialisation on 401, retries and lost answers, the confirmation
allow-list, open orders, paged positions and the trades window."""
import gc
import json
import re
import sqlite3
import time

import pytest

import _zorvane as z
from fakes.kit import closed_port_url, hub, reply

TOKEN, ACCT = "ib-token-7f3a9c2e5b1d4f60", "U1234"
L, BUY, SELL = z.Side.Long, z.OrderSide.Buy, z.OrderSide.Sell
RISK = z.RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6,
                    dedup_window_ms=0, price_min=1e-9, price_max=1e9)

hub()


@pytest.fixture
def ib():
    # An engine of an earlier test cancels all its venue's orders when it is
    # collected: let that happen before this test's orders exist.
    gc.collect()
    m = hub().mount("ibkr", "fakes.ibkr:FakeIbkr", token=TOKEN, account=ACCT)
    m.reset()
    return m


def engine(ib, **kw):
    args = dict(risk_config=RISK, exchange_type="ibkr", exchange_key=ACCT, exchange_secret=TOKEN, api_url=ib.url)
    args.update(kw)
    return z.Engine(**args)


def req(size=10.0, price=150.25, order_side=BUY, market="8314", **kw):
    return z.OrderRequest(market, L, order_side, size, price, **kw)


ORDERS = f"/iserver/account/{ACCT}/orders"


def test_no_base_url_is_refused():
    # without a base there is no telling a paper gateway from a live one
    with pytest.raises(ValueError, match="ibkr: api_url is required"):
        z.Engine(exchange_type="ibkr", exchange_key=ACCT, exchange_secret=TOKEN)


def test_order_body_and_headers(ib):
    e = engine(ib)
    oid = e.submit_order(req())
    [r] = ib.requests("POST", ORDERS)
    assert r["verdict"]["auth_ok"] and r["verdict"]["body_ok"] and r["verdict"]["ua"] == "zorvane-sdk/0.8.8"
    order = json.loads(r["body"])["orders"][0]
    coid = order.pop("cOID")
    assert order == {"acctId": ACCT, "conid": 8314, "side": "BUY", "orderType": "LMT", "quantity": 10.0,
                     "tif": "GTC", "price": 150.25}
    assert re.fullmatch(r"zv-[0-9a-f]{24}", coid)
    assert [o.id for o in e.open_orders()] == [oid]
    e.submit_order(req(order_side=SELL, price=0.0, order_type=z.OrderType.Market, time_in_force=z.TimeInForce.FOK))
    order = json.loads(ib.requests("POST", ORDERS)[-1]["body"])["orders"][0]
    assert "price" not in order and order["tif"] == "IOC" and order["orderType"] == "MKT"
    assert order["cOID"] != coid  # one per order


@pytest.mark.parametrize("market,size,text", [
    ("AAPL", 1.0, "ibkr: market_id must be a valid integer conid, got 'AAPL'"),
    ("83 14", 1.0, "got '83 14'"),
    ("1.5", 1.0, "got '1.5'"),
])
def test_bad_orders_send_nothing(ib, market, size, text):
    e = engine(ib)
    with pytest.raises((RuntimeError, ValueError), match=re.escape(text)):
        e.submit_order(req(market=market, size=size))
    assert ib.requests("POST", ORDERS) == []


def test_bad_account_id_sends_nothing(ib):
    e = engine(ib, exchange_key="U1/../x")
    with pytest.raises(RuntimeError, match="ibkr: invalid characters in account_id"):
        e.submit_order(req())
    assert ib.log() == []


def test_429_then_401_interleaving(ib):
    e = engine(ib)
    ib.script("POST", ORDERS, reply(429), reply(401), reply(429), reply(401), reply(401))
    with pytest.raises(RuntimeError, match="ibkr: retry attempts exhausted for 8314"):
        e.submit_order(req())
    assert len(ib.requests("POST", "/iserver/auth/ssodh/init")) == 3
    assert len(ib.requests("POST", "/tickle")) == 3
    assert json.loads(ib.requests("POST", "/iserver/auth/ssodh/init")[0]["body"]) == {"publish": True, "compete": True}


def test_rate_limited_then_accepted(ib, capfd):
    e = engine(ib)
    ib.script("POST", ORDERS, reply(429, body="slow down"))
    assert e.submit_order(req())
    assert len(ib.requests("POST", ORDERS)) == 2
    assert "ibkr: rate limited (429), retrying" in capfd.readouterr().out


def test_expired_session_is_reinitialised(ib):
    e = engine(ib)
    ib.call("expire_session")
    assert e.submit_order(req())
    assert [r["path"] for r in ib.log()][:4] == [ORDERS, "/iserver/auth/ssodh/init", "/tickle", ORDERS]


def test_fourth_401_gives_up(ib):
    e = engine(ib)
    ib.script("POST", ORDERS, *[reply(401, body="expired")] * 4)
    with pytest.raises(RuntimeError, match="after 3 session refresh attempts \u2014 check access token: expired"):
        e.submit_order(req())
    assert len(ib.requests("POST", "/iserver/auth/ssodh/init")) == 3


@pytest.mark.parametrize("replies,text", [
    ([reply(403, body="no perms")], "ibkr: forbidden (403) \u2014 check account permissions: no perms"),
    ([reply(200, body="nope")], "ibkr parse error: "),
    ([reply(200, {"order_id": "1"})], 'ibkr: response missing order id: {"order_id":"1"}'),
    ([reply(200, [{"order_id": None, "orderId": 5}])], "ibkr: response missing order id"),
    ([reply(500, body="down")], "ibkr order rejected (500 Internal Server Error): down"),
])
def test_order_replies(ib, replies, text):
    e = engine(ib)
    ib.script("POST", ORDERS, *replies)
    with pytest.raises(RuntimeError, match=re.escape(text)):
        e.submit_order(req())
    assert e.open_orders() == []


def test_integer_order_id(ib):
    e = engine(ib)
    ib.script("POST", ORDERS, reply(200, [{"orderId": -42, "message": ["x"]}]))
    assert e.submit_order(req()) == "-42"


def test_benign_prompt_is_confirmed(ib):
    e = engine(ib)
    ib.call("queue_prompt", {"id": "r7a", "message": ["no market data"], "messageIds": ["o354"]})
    oid = e.submit_order(req())
    [r] = ib.requests("POST", "/iserver/reply/r7a")
    assert json.loads(r["body"]) == {"confirmed": True}
    assert [o.id for o in e.open_orders()] == [oid]


@pytest.mark.parametrize("prompt", [
    {"id": "r1", "message": ["price exceeds the percentage constraint"], "messageIds": ["o163"]},
    {"id": "r1", "message": ["size limit"], "messageIds": ["o354", "o383"]},
    {"id": "r1", "message": ["no ids given"]},
])
def test_guard_prompts_refuse_the_order(ib, prompt, capfd):
    e = engine(ib)
    ib.call("queue_prompt", prompt)
    with pytest.raises(RuntimeError, match="ibkr: order refused, the venue asks for a confirmation"):
        e.submit_order(req())
    assert ib.requests("POST", "/iserver/reply/r1") == []
    assert "not confirmed automatically" in capfd.readouterr().out


def test_cancels(ib):
    e = engine(ib)
    a, b = e.submit_order(req()), e.submit_order(req(market="9000"))
    ib.script("DELETE", f"/iserver/account/{ACCT}/order/{b}", reply(500, body="busy"))
    assert e.cancel_all() == 1
    # b's cancel failed and it stays tracked: a market cancel still reaches it
    assert e.cancel_market("9000") == 1
    e.cancel_order(a)  # 404 now: already gone counts as cancelled
    ib.script("GET", "/iserver/account/orders", reply(200, body="<html>"))
    c = e.submit_order(req())
    e.cancel_all()  # unreadable list: an error, so c is not taken for cancelled
    assert [o.id for o in e.open_orders()] == [c]


def test_fills_watermark_and_partials(ib):
    e = engine(ib)
    oid = e.submit_order(req(size=10.0, price=150.0))
    ib.call("add_trade", {"execution_id": "old", "account": ACCT, "conid": 8314, "side": "B", "size": 1,
                          "price": 1, "trade_time": "20230101-00:00:00"})
    ib.call("fill", oid, 4.0, 150.0, ts=time.time() + 1)
    ib.call("add_trade", {"execution_id": "other", "account": "U999", "conid": 8314, "side": "B", "size": 1,
                          "price": 1, "trade_time_r": int(time.time() * 1000) + 1000})
    assert e.poll_fills() == 1
    assert [o.id for o in e.open_orders()] == [oid]  # partly filled: still open
    # a trade without execution id and with a null order_ref falls through to orderId
    ib.call("add_trade", {"account": ACCT, "conid": 8314, "side": "BOT", "size": "6", "price": 150.0,
                          "order_ref": None, "orderId": int(oid), "trade_time_r": int(time.time() * 1000) + 2000})
    assert e.poll_fills() == 1
    assert e.open_orders() == []  # the id came from orderId: the order is whole now
    assert e.poll_fills() == 0  # the same trade again in the window: not news
    [pos] = e.positions()
    assert (pos.market_id, pos.size, pos.exchange) == ("8314", 10.0, "ibkr")


def test_the_trades_window_read_is_this_clients_account(ib):
    # A login may hold several accounts and its session have another selected: the gateway lists the
    # selected account's trades unless accountId names one (Web API reference, GET /iserver/account/trades).
    e = engine(ib)
    oid = e.submit_order(req(size=4.0, price=150.0))
    ib.call("select_account", "U2")
    ib.call("fill", oid, 4.0, 150.0)
    assert e.poll_fills() == 1
    [pos] = e.positions()
    assert (pos.market_id, pos.size) == ("8314", 4.0)
    reads = ib.requests("GET", "/iserver/account/trades")
    assert reads and {r["query"] for r in reads} == {f"days=7&accountId={ACCT}"}



def test_a_listed_trade_of_another_account_is_not_booked(ib):
    # What the gateway sends is still checked: a trade naming another account than the one asked for.
    e = engine(ib)
    oid = e.submit_order(req(size=4.0, price=150.0))
    theirs = {"execution_id": "x-other", "account": "U999", "conid": 8314, "side": "B", "size": 4.0,
              "price": "150.0", "commission": "1.05 USD", "order_ref": ib.call("order", oid)["coid"],
              "trade_time_r": int(time.time() * 1000) + 1000, "sec_type": "STK"}
    ib.script("GET", "/iserver/account/trades", reply(200, [theirs]))
    assert e.poll_fills() == 0 and e.positions() == []


@pytest.mark.parametrize("status,body", [(500, {"e": 1}), (200, "not json"), (200, {"not": "list"})])
def test_fill_poll_failures(ib, status, body):
    e = engine(ib)
    ib.script("GET", "/iserver/account/trades", reply(status, body=body) if isinstance(body, str) else reply(status, body))
    assert e.poll_fills() == 0


def test_paged_positions(ib):
    e = engine(ib)
    ib.call("set_positions", {"0": [{"conid": 265598, "position": 5, "avgPrice": 0, "avgCost": 12.5},
                                    {"conid": 1, "position": 0}],
                              "1": [{"conid": "777", "position": 2, "avgPrice": "101.5", "assetClass": "opt"}]})
    assert e.sync_positions() == 2
    got = sorted((p.market_id, p.size, p.avg_entry_price, p.multiplier) for p in e.positions())
    assert got == [("265598", 5.0, 12.5, 1.0), ("777", 2.0, 101.5, 100.0)]
    assert [r["path"] for r in ib.requests("GET")][-3:] == [f"/portfolio/{ACCT}/positions/{i}" for i in range(3)]


def test_connection_refused():
    e = z.Engine(risk_config=RISK, exchange_type="ibkr", exchange_key=ACCT, exchange_secret=TOKEN,
                 api_url=closed_port_url())
    with pytest.raises(RuntimeError, match="ibkr order failed for 8314: "):
        e.submit_order(req())


def test_engine_trades_end_to_end(ib, tmp_path):
    db = str(tmp_path / "journal.db")
    e = engine(ib, db_path=db)
    oid = e.submit_order(req(size=10.0, price=150.25))
    ib.call("fill", oid, 10.0, 150.25, execution_id="exec-1", ts=time.time() + 1)
    assert e.poll_fills() == 1
    [pos] = e.positions()
    assert (pos.market_id, pos.side, pos.size, pos.avg_entry_price, pos.exchange) == ("8314", L, 10.0, 150.25, "ibkr")
    assert e.open_orders() == []
    with sqlite3.connect(db) as con:
        rows = con.execute("SELECT fill_id, order_id, market_id, price, size, fee, exchange FROM fills").fetchall()
    assert rows == [("exec-1", oid, "8314", 150.25, 10.0, 1.05, "ibkr")]


# --- credentials ---------------------------------------------------------------------------------

def test_token_travels_only_in_the_authorization_header(ib, capfd):
    e = engine(ib)
    oid = e.submit_order(req())
    e.cancel_order(oid)
    e.submit_order(req())
    e.cancel_all()
    e.poll_fills()
    e.sync_positions()
    log = ib.log()
    assert log and all(r["verdict"]["auth_ok"] for r in log)
    assert all(TOKEN not in r["path"] + "?" + r["query"] for r in log)
    assert ORDERS in [r["path"] for r in log]
    assert TOKEN not in capfd.readouterr().out


def test_arguments_given_the_other_way_round_send_nothing(ib, capfd):
    # the token in exchange_key would otherwise become a request path
    e = engine(ib, exchange_key=TOKEN, exchange_secret=ACCT)
    hint = "exchange_key is the account id, exchange_secret the access token"
    for call in (lambda: e.submit_order(req()), lambda: e.cancel_order("1001")):
        with pytest.raises(RuntimeError, match=hint) as info:
            call()
        assert TOKEN not in str(info.value)
    e.cancel_all()  # the engine logs a venue's cancel-all failure
    out = capfd.readouterr().out
    assert hint in out and TOKEN not in out
    assert ib.log() == []


# --- retries and lost answers --------------------------------------------------------------------

@pytest.mark.parametrize("dup_status", [400, 200])
def test_retried_429_that_was_applied_places_one_order(ib, dup_status):
    e = engine(ib)
    ib.call("set_dup_status", dup_status)
    ib.call("apply_then", reply(429))  # placed, but answered "slow down"
    oid = e.submit_order(req())
    posts = ib.requests("POST", ORDERS)
    assert len(posts) == 2
    assert len({json.loads(p["body"])["orders"][0]["cOID"] for p in posts}) == 1
    assert ib.call("order_count") == 1
    assert ib.call("order", oid)["status"] == "Submitted"
    assert [o.id for o in e.open_orders()] == [oid]


@pytest.mark.parametrize("lost", [reply(500, body="internal"), reply(504), reply(200, body="<html>"),
                                  reply(200, {"orders": "?"}), reply(close=True)],
                         ids=["500", "504", "unreadable-2xx", "no-order-id", "connection-dropped"])
def test_placed_order_whose_answer_was_lost_is_found(ib, lost, capfd):
    e = engine(ib)
    ib.call("apply_then", lost)
    oid = e.submit_order(req())
    assert ib.call("order_count") == 1 and len(ib.requests("POST", ORDERS)) == 1  # looked up, not resent
    assert ib.requests("GET", "/iserver/account/orders")
    assert [o.id for o in e.open_orders()] == [oid]
    assert "ibkr: order found by its client order id" in capfd.readouterr().out


@pytest.mark.parametrize("lost,text", [
    (reply(502, body="bad gateway"), "ibkr order rejected (502 Bad Gateway): bad gateway"),
    (reply(close=True), "ibkr order failed for 8314: "),
])
def test_lost_answer_of_an_order_the_venue_does_not_hold_is_a_rejection(ib, lost, text):
    e = engine(ib)
    ib.script("POST", ORDERS, lost)  # answered before anything was placed
    with pytest.raises(RuntimeError, match=re.escape(text)) as info:
        e.submit_order(req())
    assert "order outcome unknown" not in str(info.value)
    assert ib.call("order_count") == 0


@pytest.mark.parametrize("order_list", [reply(500, body="busy"), reply(200, body="<html>")])
def test_lost_answer_that_cannot_be_looked_up_is_outcome_unknown(ib, order_list, capfd):
    e = engine(ib)
    ib.call("apply_then", reply(503))
    ib.script("GET", "/iserver/account/orders", order_list)
    with pytest.raises(RuntimeError, match="outcome unknown") as info:
        e.submit_order(req())
    assert "8314" in str(info.value)
    assert "ibkr: order may be live, outcome unknown" in capfd.readouterr().out
    assert len(ib.requests("POST", ORDERS)) == 1  # never resent


def test_duplicate_answer_without_a_listed_order_is_outcome_unknown(ib):
    e = engine(ib)
    ib.script("POST", ORDERS, reply(400, {"error": "Local order ID=zv-x is already registered."}))
    with pytest.raises(RuntimeError, match="outcome unknown"):
        e.submit_order(req())


def test_lost_confirmation_answer_is_looked_up(ib):
    e = engine(ib)
    ib.call("queue_prompt", {"id": "r9", "message": ["no market data"], "messageIds": ["o354"]})
    ib.call("apply_then", reply(500))  # the confirmation released the order, then failed
    oid = e.submit_order(req())
    assert ib.call("order", oid)["status"] == "Submitted"
    assert [o.id for o in e.open_orders()] == [oid]


# --- fills name their order by the customer order id -----------------------------------------------

def test_fill_of_an_earlier_runs_order_names_its_order(ib, tmp_path):
    db = str(tmp_path / "journal.db")
    first = engine(ib, db_path=db)
    oid = first.submit_order(req(size=5.0))
    later = engine(ib, db_path=db)  # a restarted strategy: this client never placed the order
    later.recover_state()  # the journal's open order is its own again
    ib.call("fill", oid, 5.0, 150.0, execution_id="exec-r1", ts=time.time() + 1)
    assert later.poll_fills() == 1
    [f] = later.recent_fills()
    assert (f.fill_id, f.order_id) == ("exec-r1", oid)


def test_cancel_all_leaves_finished_orders_alone(ib):
    e = engine(ib)
    done, live = e.submit_order(req()), e.submit_order(req(market="9000"))
    ib.call("fill", done, 10.0, 150.25, ts=time.time() + 1)
    assert e.cancel_all() == 1
    assert [r["path"] for r in ib.requests("DELETE")] == [f"/iserver/account/{ACCT}/order/{live}"]


@pytest.mark.parametrize("fill_size,venue_cancels,status", [(10.0, False, "filled"), (4.0, True, "canceled")],
                         ids=["filled", "partly-filled-then-cancelled"])
def test_fill_made_while_down_names_its_order_after_a_session_reset(tmp_path, fill_size, venue_cancels, status):
    # The trades name an order only by its cOID, and the new brokerage session
    # no longer lists an order that finished before it: the journal keeps what
    # maps the one to the other. Journalled under another name, the order
    # would be closed "canceled" with nothing filled while its fill counts in
    # the position, and a strategy re-placing cancelled orders would double up.
    from test_recovery import WIDE, Trader, venue_setup
    gc.collect()
    fake, cfg, _ = venue_setup("ibkr")
    db = str(tmp_path / "journal.db")
    cfg.update(db=db, risk=WIDE)
    trader = Trader(dict(cfg, mode="trade"))
    try:
        ids = trader.read()
    finally:
        trader.kill()
    fake.call("fill", ids[1], fill_size, 150.0, execution_id="exec-down", ts=time.time())
    if venue_cancels:
        fake.call("set_status", ids[1], "Cancelled")
    fake.call("new_session")
    assert fake.call("listed_ids") == [ids[0], ids[2]]
    recovered = Trader(dict(cfg, mode="recover"))
    try:
        got = recovered.read()
    finally:
        recovered.kill()
    assert got["reconciliation"] == {"restored": 3, "adopted": 0, "closed": int(venue_cancels), "fills": 1,
                                     "unlisted": 0}
    assert got["positions"] == [["8314", "LONG", fill_size]]
    with sqlite3.connect(db) as con:
        fills = con.execute("SELECT fill_id, order_id, size FROM fills").fetchall()
        last = con.execute("SELECT status, filled_size FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                           (ids[1],)).fetchone()
    assert fills == [("exec-down", ids[1], fill_size)]
    assert last == (status, fill_size)


@pytest.mark.parametrize("push", [False, True], ids=["listed", "pushed"])
def test_fills_of_orders_this_client_never_placed_are_not_booked(capfd, push):
    # Another session's order (a customer order id of ours in form) and one from the broker's own
    # screens, on the same account: their fills are theirs, each told once at WARN.
    from test_venue_user_streams_hl_ibkr import Ibkr, polled_until_listed, reconnected, started, warnings
    gc.collect()
    v = Ibkr()
    e = started(v)
    oid = e.submit_order(v.order(10.0))
    v.m.call("add_order", "9001", 8314, 5.0, price=150.0, coid="zv-0123456789ab")
    v.m.call("add_order", "9002", 8314, 5.0, price=150.0)
    capfd.readouterr()
    before = v.rest_reads()
    v.m.call("fill", "9001", 5.0, v.price, execution_id="exec-9001", push=push)
    v.m.call("fill", "9002", 5.0, v.price, execution_id="exec-9002", push=push)
    v.m.call("fill", oid, 10.0, v.price, execution_id="exec-ours", push=push)
    if not push:
        reconnected(v, e)
    assert polled_until_listed(v, e, before) == 1
    assert [(f.fill_id, f.order_id, f.size) for f in e.recent_fills()] == [("exec-ours", oid, 10.0)]
    [pos] = e.positions()
    assert (pos.market_id, pos.size) == ("8314", 10.0)
    reconnected(v, e)
    assert polled_until_listed(v, e, v.rest_reads()) == 0
    lines = [w for w in warnings(capfd) if "fill refused" in w]
    assert len(lines) == 2 and all("it names no order of this client's" in x for x in lines)
    assert {re.search(r'fill_id="([^"]*)"', x).group(1) for x in lines} == {"exec-9001", "exec-9002"}
