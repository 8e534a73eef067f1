"""The Hyperliquid client against the loopback fake (tests/fakes/hyperliquid.py).

The fake recomputes each action's hash from its MessagePack form with the
``msgpack`` package and recovers the EIP-712 Agent signature with eth-account,
so an accepted action proves the bytes, the nonce, the vault flag and the
source letter. Nothing here leaves 127.0.0.1.
"""
import re
import sqlite3

import pytest
from eth_account import Account

import _zorvane as z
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
    return hub().mount("hyperliquid", "fakes.hyperliquid:FakeHyperliquid", address=ADDRESS, source="a", vault=None)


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
    assert list(__import__("json").loads(post["body"])) == ["action", "nonce", "signature", "vaultAddress"]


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
    (reply(500, body="oops"), "exchange error: hyperliquid exchange request failed (500 Internal Server Error): oops"),
    (reply(200, body="<html>"), "exchange error: hyperliquid exchange parse error: "),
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
    hl.call("fill", int(a), 0.01)
    assert e.cancel_market("BTC") == 1
    assert not hl.call("order", int(b))["open"]
    # the refused one is still known to the client: a later cancel is sent again
    with pytest.raises(RuntimeError, match="cancel rejected"):
        e.cancel_order(a)
