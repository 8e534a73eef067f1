"""The Hyperliquid client against the loopback fake (tests/fakes/hyperliquid.py).

The fake recomputes each action's hash from its MessagePack form with the
``msgpack`` package and recovers the EIP-712 Agent signature with eth-account,
so an accepted action proves the bytes, the nonce, the vault flag and the
source letter. Nothing here leaves 127.0.0.1.
"""
import gc
import json
import re
import sqlite3
import time

import pytest
from eth_account import Account

import _zorvane as z
import zorvane
from fakes.kit import closed_port_url, hub, reply

KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
ADDRESS = Account.from_key(KEY).address.lower()
VAULT = "0x" + "AB12" * 10
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
ANSI = re.compile(r"\x1b\[[0-9;]*m")

hub()

RISK = dict(price_max=100000.0, max_portfolio_notional=1e9, max_position_per_market=1e6, max_order_size=1e6)


@pytest.fixture
def hl():
    # An engine cancels every order of the account when it is dropped: one an
    # earlier test left to the garbage collector (held by a traceback) must
    # not drop in the middle of the next test.
    gc.collect()
    yield hub().mount("hyperliquid", "fakes.hyperliquid:FakeHyperliquid", address=ADDRESS, source="a", vault=None)
    gc.collect()


def engine(hl, **kw):
    args = dict(exchange_type="hyperliquid", private_key=KEY, api_url=hl.url, risk_config=z.RiskConfig(**RISK))
    args.update(kw)
    return z.Engine(**args)


def order(coin="BTC", size=0.01, price=60000.0, order_side=BUY, **kw):
    return z.OrderRequest(coin, z.Side.Long, order_side, size, price, **kw)


def exchange_posts(hl):
    return hl.requests("POST", "/exchange")


# --- construction ----------------------------------------------------------------------------

@pytest.mark.parametrize("kw,text", [
    ({"private_key": None}, "hyperliquid requires private_key"),
    ({"private_key": KEY[:63]}, "hyperliquid init failed: exchange error: invalid private key hex: Odd number of digits"),
    ({"private_key": "0" * 64}, "hyperliquid init failed: exchange error: invalid private key: signature error"),
    ({"exchange_passphrase": "0X" + "ab" * 20},
     "hyperliquid init failed: exchange error: hyperliquid: invalid vault address hex: "
     "Invalid character 'X' at position 1"),
    ({"exchange_passphrase": "0x"}, "hyperliquid init failed: exchange error: hyperliquid: vault address must be 20 bytes, got 0"),
    ({"exchange_passphrase": "ab" * 19},
     "hyperliquid init failed: exchange error: hyperliquid: vault address must be 20 bytes, got 19"),
    ({"exchange_passphrase": "ab" * 21},
     "hyperliquid init failed: exchange error: hyperliquid: vault address must be 20 bytes, got 21"),
    # signed actions only over https or to loopback
    ({"api_url": "http://api.example.com"}, "must use https"),
])
def test_construction_refusals(hl, kw, text):
    with pytest.raises(ValueError) as info:
        engine(hl, **kw)
    assert str(info.value) == text or (text == "must use https" and text in str(info.value))
    e = z.Engine()
    args = dict(private_key=KEY, api_url=hl.url)
    args.update(kw)
    with pytest.raises(ValueError):
        e.add_exchange("hyperliquid", **args)
    assert e.exchange_names() == ["paper"]


def test_added_beside_paper_and_named(hl):
    e = z.Engine()
    e.add_exchange("hyperliquid", private_key="0x" + KEY, api_url=hl.url)
    assert sorted(e.exchange_names()) == ["hyperliquid", "paper"]
    with pytest.raises(ValueError, match="hyperliquid exchange already registered"):
        e.add_exchange("hyperliquid", private_key=KEY, api_url=hl.url)


# --- signed orders ---------------------------------------------------------------------------

@pytest.mark.parametrize("tif,kw,want_tif", [
    (z.TimeInForce.GTC, {}, "Gtc"),
    (z.TimeInForce.FAK, {}, "Ioc"),
    (z.TimeInForce.FOK, {}, "Gtc"),
    (z.TimeInForce.Day, {}, "Gtc"),
])
def test_limit_order_is_signed_as_the_venue_checks(hl, tif, kw, want_tif):
    e = engine(hl)
    oid = e.submit_order(order(size=0.5, price=60000.0, time_in_force=tif, **kw))
    [post] = exchange_posts(hl)
    v = post["verdict"]
    assert v["problems"] == [] and v["signer"] == ADDRESS
    [o] = v["action"]["orders"]
    assert list(v["action"]) == ["type", "orders", "grouping"]
    assert (o["a"], o["b"], o["p"], o["s"], o["r"], o["t"]) == (0, True, "60000", "0.5", False, {"limit": {"tif": want_tif}})
    assert re.fullmatch(r"0x[0-9a-f]{32}", o["c"])
    assert hl.call("order", int(oid))["open"]


def test_testnet_signs_with_source_b():
    m = hub().mount("hl-testnet", "fakes.hyperliquid:FakeHyperliquid", address=ADDRESS, source="b")
    e = z.Engine(exchange_type="hyperliquid", private_key=KEY, api_url=m.url, risk_config=z.RiskConfig(**RISK))
    e.submit_order(order())
    [post] = m.requests("POST", "/exchange")
    assert post["verdict"]["problems"] == []


def test_vault_is_hashed_and_sent(hl):
    hl.reset(vault=VAULT.lower())
    e = engine(hl, exchange_passphrase=VAULT)
    e.submit_order(order())
    [post] = exchange_posts(hl)
    assert post["verdict"]["problems"] == []
    assert list(json.loads(post["body"])) == ["action", "nonce", "signature", "vaultAddress"]


def test_market_orders_are_priced_on_the_grid(hl):
    e = engine(hl)
    # mid 67543.5: x 1.05 = 70920.675, which the venue refuses; five figures give 70921
    e.submit_order(order(order_type=z.OrderType.Market, price=1.0))
    e.submit_order(order(order_type=z.OrderType.Market, order_side=SELL, price=1.0))
    posts = exchange_posts(hl)
    prices = [p["verdict"]["action"]["orders"][0]["p"] for p in posts]
    tifs = [p["verdict"]["action"]["orders"][0]["t"]["limit"]["tif"] for p in posts]
    assert prices == ["70921", "64166"] and tifs == ["Ioc", "Ioc"]
    hl.call("set_mids", {"ETH": "3000.1"})
    with pytest.raises(RuntimeError, match=r"exchange error: hyperliquid: no mid price for 'BTC' \(market order\)"):
        e.submit_order(order(order_type=z.OrderType.Market, price=1.0))


def test_nonces_never_repeat(hl):
    e = engine(hl, risk_config=z.RiskConfig(**RISK, rate_limit_burst=1000, dedup_window_ms=0))
    ids = [e.submit_order(order(price=60000.0 + i)) for i in range(20)]
    nonces = [p["verdict"]["nonce"] for p in exchange_posts(hl)]
    assert len(set(ids)) == 20 and nonces == sorted(set(nonces))


@pytest.mark.parametrize("script,text", [
    (reply(429, body="rate limited"), "exchange error: hyperliquid exchange request failed (429 Too Many Requests): rate limited"),
    (reply(200, {"status": "err", "response": "Insufficient margin"}),
     "exchange error: hyperliquid: order rejected (top-level): Insufficient margin"),
    (reply(200, {"status": "ok", "response": {"type": "order", "data": {"statuses": [{"error": "Post only order would have immediately matched"}]}}}),
     "exchange error: hyperliquid: order rejected: Post only order would have immediately matched"),
    (reply(200, {"status": "ok", "response": {"type": "order", "data": {"statuses": [{"resting": {"oid": "42"}}]}}}),
     "exchange error: hyperliquid: order accepted but no oid in response: "),
])
def test_submit_reply_table(hl, script, text):
    e = engine(hl)
    hl.script("POST", "/exchange", script)
    with pytest.raises(RuntimeError) as info:
        e.submit_order(order())
    assert str(info.value).startswith(text)
    assert len(exchange_posts(hl)) == 1  # never retried
    assert e.open_orders() == []


def test_filled_at_once_reply_gives_the_oid(hl):
    e = engine(hl)
    hl.script("POST", "/exchange", reply(200, {"status": "ok", "response": {"type": "order", "data": {
        "statuses": [{"filled": {"oid": 77, "totalSz": "0.01", "avgPx": "60000"}}]}}}))
    assert e.submit_order(order()) == "77"


def test_connection_refused():
    e = z.Engine(exchange_type="hyperliquid", private_key=KEY, api_url=closed_port_url(), risk_config=z.RiskConfig(**RISK))
    with pytest.raises(RuntimeError, match="exchange error: hyperliquid info request failed: "):
        e.submit_order(order())
    assert e.poll_fills() == 0


def test_unknown_coin(hl):
    e = engine(hl)
    with pytest.raises(RuntimeError, match=r"hyperliquid: unknown coin 'btc'\. Call load_metadata or check symbol\."):
        e.submit_order(order(coin="btc"))


# --- cancels -------------------------------------------------------------------------------------

def test_cancel_needs_the_venues_confirmation(hl):
    e = engine(hl)
    oid = e.submit_order(order())
    hl.call("fill", int(oid), 0.01)  # the venue no longer holds it
    with pytest.raises(RuntimeError, match="hyperliquid: cancel rejected: Order was never placed, already canceled, or filled."):
        e.cancel_order(oid)
    # the default amend cancels first, so no second live order goes out
    posts_before = len(exchange_posts(hl))
    with pytest.raises(RuntimeError):
        e.amend_order(oid, new_price=61000.0)
    actions = [p["verdict"]["action"]["type"] for p in exchange_posts(hl)[posts_before:]]
    assert actions == ["cancel"]


def test_cancel_and_cancel_all(hl):
    e = engine(hl, risk_config=z.RiskConfig(**RISK, dedup_window_ms=0))
    a = e.submit_order(order(price=60000.0))
    b = e.submit_order(order(price=60001.0))
    c = e.submit_order(order(coin="ETH", price=3000.0))
    e.cancel_order(a)
    assert not hl.call("order", int(a))["open"]
    hl.call("fill", int(b), 0.01)
    assert e.cancel_all() == 1  # c; b's cancel is refused by the venue
    cancels = [p["verdict"]["action"] for p in exchange_posts(hl) if p["verdict"]["action"]["type"] == "cancel"]
    assert sorted(x["cancels"][0]["o"] for x in cancels) == sorted([int(a), int(b), int(c)])
    assert not hl.call("order", int(c))["open"]


# --- fills, positions and the whole road ----------------------------------------------------------

def test_engine_trades_end_to_end(hl, tmp_path):
    db = str(tmp_path / "journal.db")
    e = engine(hl, db_path=db)
    oid = e.submit_order(order(size=0.02, price=60000.0))
    hl.call("fill", int(oid), 0.02, tid=555, fee="-0.12", crossed=False)
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0
    [pos] = e.positions()
    assert (pos.market_id, pos.side, pos.size, pos.avg_entry_price, pos.exchange) == ("BTC", z.Side.Long, 0.02, 60000.0,
                                                                                     "hyperliquid")
    [fill] = e.recent_fills()
    assert (fill.fill_id, fill.fee, fill.is_maker) == ("555", -0.12, True)  # a rebate keeps its sign
    with sqlite3.connect(db) as con:
        rows = con.execute("SELECT fill_id, order_id, market_id, price, size, exchange FROM fills").fetchall()
    assert rows == [("555", oid, "BTC", 60000.0, 0.02, "hyperliquid")]
    [q1, q2] = [r["verdict"]["startTime"] for r in hl.requests("POST", "/info") if r["verdict"].get("type") == "userFillsByTime"]
    assert q2 >= q1
    hl.call("set_positions", [{"type": "oneWay", "position": {"coin": "BTC", "szi": "0.5", "entryPx": "61000.0",
                                                               "unrealizedPnl": "12.5"}},
                              {"type": "oneWay", "position": {"coin": "ETH", "szi": "0.0", "entryPx": "1"}}])
    assert e.sync_positions() == 1
    [pos] = e.positions()
    assert (pos.size, pos.avg_entry_price) == (0.5, 61000.0)


@pytest.mark.parametrize("coin,size,price,side,fee,builder_fee,booked", [
    # A spot buy pays its fee in the token bought (PURR): booked at the fill's price.
    ("PURR/USDC", 40.0, 0.5, BUY, "0.04", None, 0.02),
    ("PURR/USDC", 40.0, 0.5, BUY, "0.04", "0.01", 0.02),  # the builder's share is part of the fee
    ("PURR/USDC", 40.0, 0.5, SELL, "0.013", None, 0.013),  # a spot sell pays USDC
    ("BTC", 0.02, 60000.0, BUY, "0.3", "0.05", 0.3),  # perpetuals pay USDC
], ids=["spot-buy", "spot-buy-builder", "spot-sell", "perp"])
def test_a_fills_fee_is_booked_in_the_quote_live_and_after_a_restart(hl, tmp_path, coin, size, price, side, fee,
                                                                    builder_fee, booked):
    # The fee is in the fill's feeToken (info endpoint, "Retrieve a user's fills"; hyperliquid-python-sdk 0.24.0
    # hyperliquid/utils/types.py Fill): USDC, or the token bought on a spot buy.
    db = str(tmp_path / "journal.db")
    e = engine(hl, db_path=db)
    if side == SELL:  # the tokens sold, bought first without a fee
        held = e.submit_order(order(coin=coin, size=size, price=price))
        hl.call("fill", int(held), size, tid=776, fee="0.0")
        assert e.poll_fills() == 1
    oid = e.submit_order(order(coin=coin, size=size, price=price, order_side=side))
    hl.call("fill", int(oid), size, tid=777, fee=fee, builder_fee=builder_fee)
    assert e.poll_fills() == 1
    fill = next(f for f in e.recent_fills() if f.fill_id == "777")
    assert fill.fee == pytest.approx(booked, rel=1e-12)
    live_pnl = e.status().total_realized_pnl
    assert live_pnl == pytest.approx(-booked, rel=1e-9)  # bought and sold at one price: the fee alone
    with sqlite3.connect(db) as con:
        [(journalled,)] = con.execute("SELECT fee FROM fills WHERE fill_id = '777'").fetchall()
    assert journalled == pytest.approx(booked, rel=1e-12)
    del e
    gc.collect()
    again = engine(hl, db_path=db)
    again.recover_state()
    assert again.status().total_realized_pnl == pytest.approx(live_pnl, rel=1e-12)


def test_idless_fills_are_reported_once(hl):
    e = engine(hl)
    oid = e.submit_order(order(size=0.02, price=60000.0))
    at = hl.call("fill", int(oid), 0.01)["time"]
    hl.call("fill", int(oid), 0.01, at=at)  # alike in every field: two trades all the same
    assert e.poll_fills() == 2
    # the venue repeats fills at the watermark; their ids do not move, so nothing counts twice
    assert e.poll_fills() == 0
    assert e.poll_fills() == 0
    [pos] = e.positions()
    assert pos.size == pytest.approx(0.02)


def test_cancel_market_keeps_refused_orders(hl):
    e = engine(hl, risk_config=z.RiskConfig(**RISK, dedup_window_ms=0))
    a = e.submit_order(order(price=60000.0))
    b = e.submit_order(order(price=60001.0))
    c = e.submit_order(order(price=60002.0))
    hl.call("refuse", a, "named")
    hl.call("fill", int(c), 0.01)  # filled at the venue, the fill not polled yet
    assert e.cancel_market("BTC") == 1
    assert not hl.call("order", int(b))["open"]
    # the venue answered the filled one "already canceled, or filled": gone
    assert [o.id for o in e.open_orders()] == [a]
    # the refused one is still known to the client: a later cancel is sent again
    with pytest.raises(RuntimeError, match="cancel rejected"):
        e.cancel_order(a)


# --- market orders ----------------------------------------------------------------------------

def test_market_orders_from_submit_market_order_are_priced_from_the_mid(hl):
    # submit_market_order hands the venue a price of 0: the mid prices the order
    e = engine(hl)
    oid = e.submit_market_order("BTC", z.Side.Long, SELL, 0.01)
    [post] = exchange_posts(hl)
    [o] = post["verdict"]["action"]["orders"]
    assert (o["p"], o["t"]["limit"]["tif"], o["b"]) == ("64166", "Ioc", False)  # 67543.5 x 0.95 on the grid
    assert hl.call("order", int(oid))["px"] == "64166"


# --- the venue's rules, checked before an order leaves --------------------------------------------

@pytest.mark.parametrize("req,text", [
    (order(coin="ETH", size=0.12345, price=3000.0), "hyperliquid: size 0.12345 has more than 4 decimals allowed for ETH"),
    (order(coin="PURR/USDC", size=20.5, price=1.0), "hyperliquid: size 20.5 has more than 0 decimals allowed for PURR/USDC"),
    (order(price=60000.5), "hyperliquid: price 60000.5 has more than 5 significant figures allowed for BTC"),
    (order(coin="SOL", size=100.0, price=0.12345), "hyperliquid: price 0.12345 has more than 4 decimals allowed for SOL"),
    (order(size=0.0001, price=60000.0), "hyperliquid: order value $6.00 is below the venue's minimum of $10 for BTC"),
    (order(coin="ETH", size=0.003, price=1.0, order_type=z.OrderType.Market),
     "hyperliquid: order value $9.45 is below the venue's minimum of $10 for ETH"),  # at the price sent: 3150.1
])
def test_orders_breaking_the_venues_rules_are_refused_before_sending(hl, req, text):
    e = engine(hl)
    with pytest.raises(ValueError, match="^validation error: " + re.escape(text) + "$"):
        e.submit_order(req)
    assert exchange_posts(hl) == []


def test_the_fake_refuses_what_the_rules_refuse(hl):
    # the fake venue enforces the same rules: prices and sizes on the grid pass
    e = engine(hl, risk_config=z.RiskConfig(**RISK, dedup_window_ms=0))
    for req in (order(coin="ETH", size=0.1234, price=3000.1), order(coin="PURR/USDC", size=20.0, price=0.51234),
                order(coin="SOL", size=100.0, price=0.1234), order(size=0.00017, price=60000.0)):
        assert hl.call("order", int(e.submit_order(req)))["open"]


def test_rules_are_read_again_when_the_venue_refuses_an_order_for_them(hl):
    e = engine(hl, risk_config=z.RiskConfig(**RISK, dedup_window_ms=0))
    e.submit_order(order(coin="ETH", size=0.05, price=3000.0))
    hl.call("set_sz_decimals", "ETH", 1)  # the venue changes the asset's size decimals
    with pytest.raises(RuntimeError, match=re.escape("hyperliquid: order rejected: Order has invalid size.")):
        e.submit_order(order(coin="ETH", size=0.05, price=3001.0))
    with pytest.raises(ValueError, match=re.escape("size 0.05 has more than 1 decimals allowed for ETH")):
        e.submit_order(order(coin="ETH", size=0.05, price=3002.0))
    metas = [r for r in hl.requests("POST", "/info") if r["verdict"].get("type") == "meta"]
    assert len(metas) == 2  # once, then once more after the refusal
    assert len(exchange_posts(hl)) == 2


# --- bulk cancels reach every open order ------------------------------------------------------------

def bulk_cancel(e, how):
    if how == "kill_switch":
        e.activate_kill_switch("test")
        return None
    return e.cancel_all() if how == "cancel_all" else e.cancel_market("BTC")


@pytest.mark.parametrize("how", ["cancel_all", "cancel_market", "kill_switch"])
def test_the_rest_of_a_partly_filled_order_is_cancelled(hl, how):
    e = engine(hl)
    oid = e.submit_order(order(size=0.02, price=60000.0))
    hl.call("fill", int(oid), 0.01, tid=1)
    assert e.poll_fills() == 1
    assert hl.call("order", int(oid))["open"]  # 0.01 still rests at the venue
    assert bulk_cancel(e, how) in (1, None)
    assert not hl.call("order", int(oid))["open"]


def test_a_fully_filled_order_is_not_sent_a_cancel(hl):
    e = engine(hl)
    oid = e.submit_order(order(size=0.02, price=60000.0))
    hl.call("fill", int(oid), 0.01, tid=1)
    hl.call("fill", int(oid), 0.01, tid=2)
    assert e.poll_fills() == 2
    assert e.cancel_all() == 0
    assert [p for p in exchange_posts(hl) if p["verdict"]["action"]["type"] != "order"] == []


@pytest.mark.parametrize("how", ["cancel_all", "cancel_market", "kill_switch"])
def test_bulk_cancels_reach_orders_the_client_does_not_track(hl, how):
    # orders the account holds without this client knowing them: a lost reply,
    # or an earlier session's
    e = engine(hl)
    mine = e.submit_order(order(price=60000.0))
    btc = hl.call("place_direct", "BTC", True, "59000", "0.01")
    eth = hl.call("place_direct", "ETH", False, "3100", "0.01")
    n = bulk_cancel(e, how)
    assert not hl.call("order", int(mine))["open"] and not hl.call("order", btc)["open"]
    # cancel_market reaches its own market only
    assert hl.call("order", eth)["open"] == (how == "cancel_market")
    assert n in (None, 2 if how == "cancel_market" else 3)
    [q] = [r for r in hl.requests("POST", "/info") if r["verdict"].get("type") == "openOrders"]
    assert json.loads(q["body"]) == {"type": "openOrders", "user": ADDRESS}


def test_bulk_cancels_still_reach_tracked_orders_when_the_venue_cannot_list(hl):
    e = engine(hl)
    mine = e.submit_order(order(price=60000.0))
    hl.script("POST", "/info", reply(500, body="busy"))
    assert e.cancel_all() == 1
    assert not hl.call("order", int(mine))["open"]


# --- an order whose reply is lost --------------------------------------------------------------------

LOST = {
    "dropped": (reply(close=True), "exchange error: hyperliquid exchange request failed: "),
    "5xx": (reply(500, body="oops"), "exchange error: hyperliquid exchange request failed (500 Internal Server Error): oops"),
    "504": (reply(504, body="gateway"), "exchange error: hyperliquid exchange request failed (504 Gateway Timeout): gateway"),
    "garbled": (reply(200, body="<html>"), "exchange error: hyperliquid exchange parse error: "),
    "no oid": (reply(200, {"status": "ok", "response": {"type": "order", "data": {"statuses": [{"resting": {"oid": "42"}}]}}}),
               "exchange error: hyperliquid: order accepted but no oid in response: "),
}


@pytest.mark.parametrize("lost", sorted(LOST))
def test_an_order_the_venue_applied_is_found_by_its_cloid(hl, lost):
    e = engine(hl)
    hl.call("after_apply", LOST[lost][0])
    oid = e.submit_order(order(price=60000.0))
    [post] = exchange_posts(hl)  # never resent
    cloid = post["verdict"]["action"]["orders"][0]["c"]
    assert hl.call("order", int(oid))["cloid"] == cloid
    [status] = [r for r in hl.requests("POST", "/info") if r["verdict"].get("type") == "orderStatus"]
    assert json.loads(status["body"]) == {"type": "orderStatus", "user": ADDRESS, "oid": cloid}
    # the order is the client's own from then on
    assert e.cancel_market("BTC") == 1
    assert not hl.call("order", int(oid))["open"]


@pytest.mark.parametrize("lost,outcome", [
    ("dropped", "unknown"), ("5xx", "unknown"), ("504", "unknown"),
    ("garbled", "rejected"), ("no oid", "rejected"),  # the venue answered: what it does not know was not placed
])
def test_an_order_the_venue_does_not_know(hl, capfd, lost, outcome):
    e = engine(hl)
    script, text = LOST[lost]
    hl.script("POST", "/exchange", script)  # answered without the venue applying it
    with pytest.raises(RuntimeError) as info:
        e.submit_order(order(price=60000.0))
    message = str(info.value)
    if outcome == "unknown":  # the engine keeps the order open and says so before the venue's words
        assert message.startswith("exchange error: order outcome unknown: it may be live at hyperliquid")
        assert text.removeprefix("exchange error: ") in message
    else:
        assert message.startswith(text)
    [post] = exchange_posts(hl)  # never resent
    cloid = post["verdict"]["action"]["orders"][0]["c"]
    if outcome == "unknown":
        assert "outcome unknown" in message and cloid in message
        assert any("order outcome unknown, the order may be live" in ANSI.sub("", l) for l in capfd.readouterr().out.splitlines())
        # should the venue place it after all, the bulk cancels reach it
        late = hl.call("place_direct", "BTC", True, "60000", "0.01", cloid)
        assert e.cancel_all() == 1 and not hl.call("order", late)["open"]
    else:
        assert "outcome unknown" not in message


def test_an_order_the_venue_reports_rejected_after_a_lost_reply(hl):
    e = engine(hl, risk_config=z.RiskConfig(**RISK, dedup_window_ms=0))
    e.submit_order(order(price=60000.0))  # metadata loaded: the next /info is the look-up
    hl.script("POST", "/exchange", reply(500, body="oops"))
    hl.script("POST", "/info", reply(200, {"status": "order", "order": {
        "order": {"coin": "BTC", "oid": 77, "cloid": "0x" + "0" * 32}, "status": "minTradeNtlRejected",
        "statusTimestamp": 1}}))
    with pytest.raises(RuntimeError, match="^exchange error: hyperliquid: order rejected: minTradeNtlRejected$"):
        e.submit_order(order(price=60001.0))


def test_an_order_whose_look_up_fails_is_unknown(hl):
    e = engine(hl, risk_config=z.RiskConfig(**RISK, dedup_window_ms=0))
    e.submit_order(order(price=60000.0))
    hl.script("POST", "/exchange", reply(close=True))
    hl.script("POST", "/info", reply(500, body="info down"))
    with pytest.raises(RuntimeError, match="outcome unknown.*the look-up failed: hyperliquid info request failed"):
        e.submit_order(order(price=60001.0))


# --- an error-shaped answer is not a rejection until the venue is asked ------------------------------

ERROR_SHAPED = {
    "status-err": ({"status": "err", "response": "Insufficient margin"},
                   "exchange error: hyperliquid: order rejected (top-level): Insufficient margin"),
    "top-level-error": ({"error": "internal error"},
                        'exchange error: hyperliquid: order rejected (top-level): {"error":"internal error"}'),
}


@pytest.mark.parametrize("outcome", ["placed", "not placed", "look-up fails"])
@pytest.mark.parametrize("shape", sorted(ERROR_SHAPED))
def test_an_error_shaped_answer_is_settled_by_the_cloid(hl, capfd, shape, outcome):
    e = engine(hl, risk_config=z.RiskConfig(**RISK, dedup_window_ms=0))
    e.submit_order(order(price=59000.0))  # metadata loaded: the next /info is the look-up
    body, text = ERROR_SHAPED[shape]
    if outcome == "not placed":
        hl.script("POST", "/exchange", reply(200, body))
    else:
        hl.call("after_apply", reply(200, body))  # the venue applied the order, then answered so
    if outcome == "look-up fails":
        hl.script("POST", "/info", reply(500, body="info down"))
    posts = len(exchange_posts(hl))
    if outcome == "placed":
        oid = e.submit_order(order(price=60000.0))
        assert hl.call("order", int(oid))["open"]
        assert oid in [o.id for o in e.open_orders()]
        assert e.cancel_market("BTC") == 2 and not hl.call("order", int(oid))["open"]
    else:
        with pytest.raises(RuntimeError) as info:
            e.submit_order(order(price=60000.0))
        message = str(info.value)
        if outcome == "not placed":
            assert message == text
        else:
            assert message.startswith("exchange error: order outcome unknown: it may be live at hyperliquid")
            assert text.removeprefix("exchange error: ") in message and "the look-up failed" in message
            assert any("order outcome unknown, the order may be live" in ANSI.sub("", l)
                       for l in capfd.readouterr().out.splitlines())
    [post] = [p for p in exchange_posts(hl)[posts:] if p["verdict"]["action"]["type"] == "order"]  # never resent
    cloid = post["verdict"]["action"]["orders"][0]["c"]
    looks = [json.loads(r["body"]) for r in hl.requests("POST", "/info") if r["verdict"].get("type") == "orderStatus"
             or r["scripted"]]
    assert looks and all(q == {"type": "orderStatus", "user": ADDRESS, "oid": cloid} for q in looks)


# --- fills from before the client ---------------------------------------------------------------------

def test_a_new_client_does_not_replay_older_fills(hl):
    old = int(time.time() * 1000) - 10 * 60 * 1000
    hl.call("add_fill", {"coin": "BTC", "px": "60000", "sz": "0.01", "side": "B", "time": old, "oid": 5,
                         "tid": 900, "fee": "0.01", "crossed": True})
    before = int(time.time() * 1000)
    e = engine(hl)
    assert e.poll_fills() == 0
    oid = e.submit_order(order(price=60000.0))
    hl.call("fill", int(oid), 0.01, tid=901)
    assert e.poll_fills() == 1
    assert [f.fill_id for f in e.recent_fills()] == ["901"]
    starts = [r["verdict"]["startTime"] for r in hl.requests("POST", "/info") if r["verdict"].get("type") == "userFillsByTime"]
    assert starts[0] >= before


# --- the venue's guard against a lost client (scheduleCancel) --------------------------------

def guard_state(hl):
    return hl.call("guard")


def wait_for(check, limit=15.0):
    end = time.time() + limit
    while time.time() < end:
        if check():
            return True
        time.sleep(0.1)
    return False


def test_the_guard_is_signed_and_fires_when_the_client_goes_silent(hl):
    e = engine(hl)
    oid = int(e.submit_order(order()))
    before = int(time.time() * 1000)
    assert e._arm_guard(6.0) == 6.0
    post = exchange_posts(hl)[-1]
    assert post["verdict"]["problems"] == [] and post["verdict"]["signer"] == ADDRESS
    action = post["verdict"]["action"]
    assert list(action) == ["type", "time"] and action["type"] == "scheduleCancel"
    assert before + 6000 <= action["time"] <= time.time() * 1000 + 6000
    assert hl.call("order", oid)["open"]
    # Nothing refreshes it: the venue cancels the account's open orders at the time.
    assert wait_for(lambda: guard_state(hl)["fired"])
    [(at, cancelled)] = guard_state(hl)["fired"]
    assert at == action["time"] and cancelled == [oid]
    assert hl.call("order", oid)["status"] == "scheduledCancel"


def test_a_refreshed_guard_does_not_fire_and_a_removed_one_never_does(hl):
    e = engine(hl)
    oid = int(e.submit_order(order()))
    e._arm_guard(6.0)
    time.sleep(3.0)
    e._arm_guard(6.0)  # the first schedule's time passes while this one stands
    time.sleep(4.0)
    assert guard_state(hl)["fired"] == [] and hl.call("order", oid)["open"]
    e._disarm_guard()
    [post] = exchange_posts(hl)[-1:]
    assert post["verdict"]["problems"] == [] and post["verdict"]["action"] == {"type": "scheduleCancel"}
    time.sleep(3.0)
    assert guard_state(hl)["schedule"] is None and guard_state(hl)["fired"] == []
    assert hl.call("order", oid)["open"]


def test_a_window_under_the_venues_minimum_is_refused_before_sending(hl):
    e = engine(hl)
    with pytest.raises(RuntimeError, match="guard's window must be at least 5 s"):
        e._arm_guard(4.0)
    assert exchange_posts(hl) == []


class Resting(zorvane.Strategy):
    """One resting bid placed at the start; raises in on_start when told."""

    def __init__(self, fail=False):
        self.fail = fail

    def on_start(self):
        self.oid = self.engine.submit_order(order())
        if self.fail:
            raise RuntimeError("strategy failed")


def test_run_live_arms_refreshes_and_disarms_the_guard(hl):
    e = engine(hl)
    s = Resting()
    result = zorvane.run_live(s, e, duration=4.5, guard=6.0)
    g = guard_state(hl)
    armed, last = g["schedules"][:-1], g["schedules"][-1]
    # armed before the first order, again every third of the window, removed at the clean stop
    first_action = next(p["verdict"]["action"] for p in exchange_posts(hl))
    assert first_action["type"] == "scheduleCancel"
    assert len(armed) >= 3 and armed == sorted(armed) and last is None
    assert g["fired"] == [] and result.guards == {"hyperliquid": "disarmed"}
    # the run's own cancel came before the guard was removed
    kinds = [p["verdict"]["action"]["type"] for p in exchange_posts(hl)]
    assert kinds.index("cancel") < len(kinds) - 1 and kinds[-1] == "scheduleCancel"
    assert hl.call("order", int(s.oid))["status"] == "canceled"


class Hanging(Resting):
    """Its one timer hangs the run's loop past the guard's window."""

    def on_start(self):
        super().on_start()
        self.set_timer("hang", 0.5)

    def on_timer(self, name):
        self.cancel_timer("hang")
        time.sleep(7.5)
        self.stop()


def test_a_run_whose_loop_hangs_has_its_orders_cancelled_by_the_venue(hl):
    e = engine(hl)
    s = Hanging()
    result = zorvane.run_live(s, e, duration=30, guard=6.0)
    [(at, cancelled)] = guard_state(hl)["fired"]
    assert cancelled == [int(s.oid)] and hl.call("order", int(s.oid))["status"] == "scheduledCancel"
    # the clean stop after it found nothing left to cancel and removed the schedule
    assert result.guards == {"hyperliquid": "disarmed"} and guard_state(hl)["schedules"][-1] is None


def test_a_failed_run_leaves_the_guard_armed(hl):
    e = engine(hl)
    with pytest.raises(RuntimeError, match="strategy failed"):
        zorvane.run_live(Resting(fail=True), e, duration=30, guard=6.0)
    g = guard_state(hl)
    assert g["schedule"] is not None and None not in g["schedules"]
    e._disarm_guard()


@pytest.mark.parametrize("guard", [0, 4.9, -10, 86_401, float("nan"), float("inf"), True, "30"])
def test_run_live_refuses_a_guard_that_is_not_a_window(hl, guard):
    with pytest.raises(ValueError, match="guard must be None or a number of seconds from 5 to 86400"):
        zorvane.run_live(Resting(), engine(hl), duration=1, guard=guard)
    assert exchange_posts(hl) == []


def test_a_venue_without_a_guard_is_refused_and_in_process_venues_need_none():
    class Idle(zorvane.Strategy):
        pass

    result = zorvane.run_live(Idle(), zorvane.Engine(), duration=0.2, guard=10)
    assert result.guards == {}


# --- fills of orders this client never placed ---------------------------------------------------------

@pytest.mark.parametrize("push", [False, True], ids=["listed", "pushed"])
def test_fills_of_orders_this_client_never_placed_are_not_booked(capfd, push):
    # Another session's or program's order on the same account: its fills are theirs, told once at WARN.
    from test_venue_user_streams_hl_ibkr import Hyperliquid, polled_until_listed, reconnected, started, warnings
    gc.collect()
    v = Hyperliquid()
    e = started(v)
    oid = e.submit_order(v.order(0.01))
    theirs = v.m.call("place_direct", "BTC", True, "60000", "0.01")
    capfd.readouterr()
    before = v.rest_reads()
    v.m.call("fill", theirs, 0.01, tid=801, push=push)
    v.m.call("fill", int(oid), 0.01, tid=802, push=push)
    if not push:
        reconnected(v, e)  # the listing is read to reconcile a new subscription
    assert polled_until_listed(v, e, before) == 1
    assert [(f.fill_id, f.order_id, f.size) for f in e.recent_fills()] == [("802", oid, 0.01)]
    [pos] = e.positions()
    assert (pos.market_id, pos.size) == ("BTC", 0.01)
    reconnected(v, e)  # listed again: still not booked, not told again
    assert polled_until_listed(v, e, v.rest_reads()) == 0
    [line] = [w for w in warnings(capfd) if "fill refused" in w]
    assert "hyperliquid: fill refused, it names no order of this client's" in line
    assert 'fill_id="801"' in line and f'order_id="{theirs}"' in line


def test_a_pushed_fill_of_another_programs_order_is_told_at_warn_as_it_arrives(capfd):
    # One WARN per fill, from the stream itself: no poll is needed for it.
    from test_venue_user_streams_hl_ibkr import Hyperliquid, started, warnings
    gc.collect()
    v = Hyperliquid()
    e = started(v)
    theirs = v.m.call("place_direct", "BTC", True, "60000", "0.01")
    capfd.readouterr()
    v.m.call("fill", theirs, 0.01, tid=901)
    lines, end = [], time.time() + 10
    while not lines and time.time() < end:
        lines += [w for w in warnings(capfd) if "fill refused" in w]
        time.sleep(0.01)
    [line] = lines
    assert 'fill_id="901"' in line and f'order_id="{theirs}"' in line
    assert e.recent_fills() == []


@pytest.mark.parametrize("side", ["X", None], ids=["unknown", "absent"])
def test_a_fill_without_a_side_is_refused(hl, capfd, side):
    e = engine(hl)
    oid = e.submit_order(order(size=0.02, price=60000.0))
    f = hl.call("fill_entry", int(oid), "0.02", tid=778)
    f["side"] = side
    if side is None:
        del f["side"]
    hl.call("add_fill", f)
    capfd.readouterr()
    assert e.poll_fills() == 0 and e.positions() == []
    out = ANSI.sub("", capfd.readouterr().out)
    assert "hyperliquid: fill refused, its side is neither B nor A" in out and 'fill_id="778"' in out
