"""The Limitless client against the loopback fake (tests/fakes/limitless.py).

The fake checks the X-API-Key header on every request, the order body's
member order and JSON types, and recovers the EIP-712 order signature with
eth-account against the market's registered exchange contract. Nothing here
leaves 127.0.0.1.
"""
import base64
import json
import re
import sqlite3
import time

import pytest
from eth_account import Account

import _zorvane as z
from fakes.kit import closed_port_url, hub, reply

KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
ADDRESS = Account.from_key(KEY).address.lower()
API_KEY = "lmts-test-key-7f3a"
OWNER = "4242"
SLUG = "btc-above-100k"
TOKEN = "19633204485790857949828516737993423758628930235371629943999544859324645414627"
CONTRACT = "0xa4409D988CA2218d956BeEFD3874100F444f0DC3"
Y, N = z.Side.Yes, z.Side.No
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell

hub()


@pytest.fixture
def lm():
    return hub().mount("limitless", "fakes.limitless:FakeLimitless", api_key=API_KEY, owner_id=int(OWNER),
                       contracts={SLUG: CONTRACT, "eth-5k": CONTRACT})


def engine(lm, register=True, **kw):
    args = dict(exchange_type="limitless", exchange_key=API_KEY, exchange_passphrase=OWNER, private_key=KEY,
                api_url=lm.url)
    args.update(kw)
    e = z.Engine(**args)
    if register:
        e.register_limitless_exchange_address(SLUG, CONTRACT)
    return e


def req(size=10.0, price=0.55, side=Y, order_side=BUY, slug=SLUG, token=TOKEN, **kw):
    return z.OrderRequest(slug, side, order_side, size, price, token_id=token, **kw)


def order_posts(lm):
    return lm.requests("POST", "/orders")


# --- construction and registration ----------------------------------------------------------------

def test_add_exchange_once(lm):
    e = z.Engine()
    e.add_exchange("limitless", exchange_key=API_KEY, exchange_passphrase=OWNER, private_key=KEY, api_url=lm.url)
    with pytest.raises(ValueError, match="^limitless exchange already registered$"):
        e.add_exchange("limitless", exchange_key=API_KEY, api_url=lm.url)
    assert sorted(e.exchange_names()) == ["limitless", "paper"]
    with pytest.raises(ValueError, match="must use https"):
        z.Engine().add_exchange("limitless", exchange_key=API_KEY, api_url="http://api.example.com")


@pytest.mark.parametrize("address,text", [
    ("0X" + "ab" * 20, "failed to register exchange address: exchange error: limitless: invalid exchange address hex "
                       "'0X" + "ab" * 20 + "': Invalid character 'X' at position 1"),
    ("a" * 39, "failed to register exchange address: exchange error: limitless: invalid exchange address hex "
               "'" + "a" * 39 + "': Odd number of digits"),
    ("ab" * 19, "failed to register exchange address: exchange error: limitless: exchange address must be 20 bytes, got 19"),
])
def test_register_refusals(lm, address, text):
    e = engine(lm, register=False)
    with pytest.raises(ValueError) as info:
        e.register_limitless_exchange_address(SLUG, address)
    assert str(info.value) == text


def test_register_needs_a_limitless_venue():
    with pytest.raises(ValueError, match="^exchange 'limitless' not registered$"):
        z.Engine().register_limitless_exchange_address(SLUG, CONTRACT)
    with pytest.raises(ValueError, match="^exchange 'paper' is not a Limitless exchange$"):
        z.Engine().register_limitless_exchange_address(SLUG, CONTRACT, exchange="paper")


def test_register_accepts_both_spellings(lm):
    e = engine(lm, register=False)
    e.register_limitless_exchange_address(SLUG, CONTRACT)
    e.register_limitless_exchange_address("eth-5k", CONTRACT[2:])
    e.submit_order(req())
    e.submit_order(req(slug="eth-5k"))
    assert [p["verdict"]["problems"] for p in order_posts(lm)] == [[], []]


# --- orders ---------------------------------------------------------------------------------------

def test_order_is_signed_as_the_venue_checks(lm):
    e = engine(lm)
    oid = e.submit_order(req(size=10.0, price=0.55, time_in_force=z.TimeInForce.Day))
    [post] = order_posts(lm)
    v = post["verdict"]
    assert v["problems"] == [] and v["key_ok"] and v["json_type"] and v["signer"] == ADDRESS
    o = v["order"]
    assert (o["makerAmount"], o["takerAmount"], o["side"], o["tokenId"]) == ("5500000", "10000000", "BUY", TOKEN)
    top = dict(v["top"])
    cid = top.pop("clientOrderId")  # the venue's idempotency key, fresh for each order
    assert top == {"ownerId": 4242, "orderType": "GTC", "marketSlug": SLUG}
    assert re.fullmatch(r"zv-[0-9a-f]{32}", cid)
    assert lm.call("order", oid)["open"]


TOKEN_ID = "8b1f0c2a-scoped-token"
TOKEN_SECRET = base64.b64encode(b"scoped-token-secret-0123456789ab").decode()


def test_a_scoped_api_token_signs_every_request(lm, capfd):
    # limitless-sdk 1.3.0 api/hmac.py: base64 HMAC-SHA256 of timestamp, method, path with query and body.
    lm.reset(token=(TOKEN_ID, TOKEN_SECRET))
    e = engine(lm, exchange_key=TOKEN_ID, exchange_secret=TOKEN_SECRET)
    filled = e.submit_order(req())
    lm.call("fill", filled, 10.0, trade_id="t-token", at=int(time.time()) + 1)
    assert e.poll_fills() == 1
    resting = e.submit_order(req(price=0.4))
    e.cancel_order(resting)
    assert not lm.call("order", resting)["open"]
    log = lm.log()
    assert {r["method"] for r in log} >= {"GET", "POST", "DELETE"}
    assert all(r["verdict"]["key_ok"] for r in log), [(r["method"], r["path"]) for r in log]
    out = capfd.readouterr()
    assert TOKEN_SECRET not in out.out + out.err


@pytest.mark.parametrize("secret", ["not base64!", ""], ids=["not-base64", "empty"])
def test_a_scoped_token_secret_that_is_not_base64_is_refused_without_showing_it(lm, secret):
    with pytest.raises((ValueError, RuntimeError)) as info:
        engine(lm, exchange_key=TOKEN_ID, exchange_secret=secret)
    text = str(info.value)
    assert "exchange_secret" in text and (not secret or secret not in text)
    assert lm.log() == []


@pytest.mark.parametrize("profile_fee,collateral,signed,profile_reads", [
    (150, (), "150", 1),  # a legacy venue: the profile's rank.feeRateBps
    (None, (), "300", 1),  # a profile without a rank: the SDK's 300
    (150, (SLUG,), "0", 0),  # a collateral fee venue: 0, the profile is not asked
], ids=["profile-rank", "no-rank", "collateral-venue"])
def test_the_fee_rate_signed_is_the_one_the_venue_expects(lm, profile_fee, collateral, signed, profile_reads):
    # limitless-sdk 1.3.0 orders/builder.py (apply_venue_fee_rate) and orders/client.py (_ensure_user_data).
    lm.reset(fee_rate_bps=profile_fee, collateral=collateral)
    e = engine(lm)
    e.submit_order(req())
    e.submit_order(req(price=0.5))
    posts = order_posts(lm)
    assert [p["verdict"]["problems"] for p in posts] == [[], []]
    assert [p["verdict"]["order"]["feeRateBps"] for p in posts] == [signed, signed]
    # each read once, for every order after it
    assert len(lm.requests("GET", f"/markets/{SLUG}")) == 1
    profiles = lm.requests("GET", f"/profiles/{Account.from_key(KEY).address}")
    assert len(profiles) == profile_reads
    assert all(r["verdict"].get("key_ok") for r in lm.log())


@pytest.mark.parametrize("route,answer,text", [
    (f"/markets/{SLUG}", reply(503, {"message": "down"}), "limitless: market btc-above-100k read (for its fee rate) "
                                                         "failed (503 Service Unavailable)"),
    (f"/markets/{SLUG}", reply(200, {"slug": SLUG}), "limitless: market btc-above-100k names no venue"),
    (f"/profiles/{Account.from_key(KEY).address}", reply(200, {"id": 4242, "rank": {"feeRateBps": "3%"}}),
     "limitless: the profile's rank.feeRateBps is not a whole number of basis points"),
])
def test_an_unknown_fee_rate_sends_no_order(lm, route, answer, text):
    e = engine(lm)
    lm.script("GET", route, answer)
    with pytest.raises(RuntimeError, match=re.escape(text)):
        e.submit_order(req())
    assert order_posts(lm) == []
    assert e.open_orders() == []


def test_market_order_and_plus_token(lm):
    e = engine(lm)
    e.submit_order(req(order_side=SELL, token="+0012345", order_type=z.OrderType.Market))
    [post] = order_posts(lm)
    v = post["verdict"]
    assert v["problems"] == []  # the "+" is not sent: the signed decimal is
    assert (v["order"]["tokenId"], v["top"]["orderType"], v["order"]["side"]) == ("12345", "FOK", "SELL")


@pytest.mark.parametrize("kw,exc,text", [
    ({"slug": "no-such-market"}, RuntimeError,
     "exchange error: limitless: no exchange address registered for slug 'no-such-market'. "
     "Call register_limitless_exchange_address() first."),
    ({"token": "12x"}, ValueError, "validation error: Token ID contains non-digit character: x"),
])
def test_refused_before_sending(lm, kw, exc, text):
    e = engine(lm)
    with pytest.raises(exc) as info:
        e.submit_order(req(**kw))
    assert str(info.value) == text
    assert order_posts(lm) == []


def test_without_key_orders_are_refused_but_reads_work(lm):
    e = engine(lm, private_key="zz")
    with pytest.raises(RuntimeError, match="limitless: cannot submit signed orders without a private key"):
        e.submit_order(req())
    assert e.poll_fills() == 0 and e.sync_positions() == 0


@pytest.mark.parametrize("scripts,text,posts", [
    ([reply(429, body="slow"), reply(201, {"order": {"id": "after-retry"}})], None, 2),
    ([reply(403, body="nope")], "exchange error: limitless: forbidden (403) -- check API key: nope", 1),
    ([reply(500, body="boom")], "exchange error: limitless order rejected (500 Internal Server Error): boom", 1),
    ([reply(200, body="<html>")], "exchange error: limitless parse error: ", 1),
    ([reply(200, {"orderId": 7, "id": "x"})],
     'exchange error: limitless: response missing order ID: {"orderId":7,"id":"x"}', 1),
])
def test_submit_reply_table(lm, scripts, text, posts):
    e = engine(lm)
    lm.script("POST", "/orders", *scripts)
    if text is None:
        assert e.submit_order(req()) == "after-retry"
    else:
        with pytest.raises(RuntimeError) as info:
            e.submit_order(req())
        assert str(info.value).startswith(text)
    sent = order_posts(lm)
    assert len(sent) == posts
    # a retried order is the same signed order
    assert len({p["body"] for p in sent}) == 1


UNREADABLE = [
    pytest.param(reply(200, body="<html>"), id="html"),
    pytest.param(reply(201, body=""), id="empty"),
    pytest.param(reply(201, {"order": {}}), id="no-id"),
    pytest.param(reply(200, oversize=16 * 1024 * 1024 + 1), id="oversize"),
    pytest.param(reply(500, body="boom"), id="500"),
]


def status_lookups(lm):
    return [json.loads(r["body"]) for r in lm.requests("POST", "/orders/status/batch")]


@pytest.mark.parametrize("answer", UNREADABLE + [pytest.param(reply(201, close=True), id="dropped")])
def test_an_order_applied_before_an_unreadable_answer_is_found(lm, answer):
    e = engine(lm)
    lm.call("apply_then", answer)  # the venue places the order, then the answer goes wrong
    oid = e.submit_order(req())
    [post] = order_posts(lm)  # looked up, never resent
    cid = post["verdict"]["top"]["clientOrderId"]
    assert status_lookups(lm) == [{"items": [{"clientOrderId": cid}]}]
    assert lm.call("order", oid)["open"] and lm.call("order", oid)["client_order_id"] == cid
    assert [o.id for o in e.open_orders()] == [oid]
    assert e.cancel_market(SLUG) == 1  # tracked like any accepted order


@pytest.mark.parametrize("answer", UNREADABLE)
def test_an_order_the_venue_does_not_know_after_its_answer_is_rejected(lm, answer):
    e = engine(lm)
    lm.script("POST", "/orders", answer)
    with pytest.raises(RuntimeError) as info:
        e.submit_order(req())
    assert "outcome unknown" not in str(info.value)
    assert len(order_posts(lm)) == 1 and len(status_lookups(lm)) == 1
    assert e.open_orders() == []


def test_a_resend_refused_as_a_duplicate_returns_the_order_that_landed(lm):
    e = engine(lm)
    lm.call("apply_then", reply(429, body="slow down"))  # placed, yet answered as if not
    oid = e.submit_order(req())
    first, second = order_posts(lm)
    assert first["body"] == second["body"]  # the same client order id: the venue answers 409
    assert lm.call("order_ids") == [oid]  # placed once
    assert [o.id for o in e.open_orders()] == [oid]


def test_connection_refused():
    e = z.Engine(exchange_type="limitless", exchange_key=API_KEY, private_key=KEY, api_url=closed_port_url())
    e.register_limitless_exchange_address(SLUG, CONTRACT)
    # the market's fee rate is read first: the order is not signed, nor sent
    with pytest.raises(RuntimeError, match=re.escape(f"exchange error: limitless: market {SLUG} read (for its fee "
                                                     "rate) failed: connection failed")):
        e.submit_order(req())
    assert e.open_orders() == []
    with pytest.raises(RuntimeError, match="exchange error: limitless: position fetch failed: "):
        e.sync_positions()
    assert e.poll_fills() == 0


# --- cancels ------------------------------------------------------------------------------------

def test_cancels(lm):
    e = engine(lm)
    a = e.submit_order(req(price=0.40))
    b = e.submit_order(req(price=0.41))
    e.cancel_order(a)
    assert not lm.call("order", a)["open"]
    e.cancel_order(a)  # the venue no longer knows it (404): no error
    assert e.cancel_market(SLUG) == 1
    assert not lm.call("order", b)["open"]
    deletes = [r["path"] for r in lm.requests("DELETE")]
    assert deletes == [f"/orders/{a}", f"/orders/{a}", f"/orders/all/{SLUG}"]
    assert all(r["verdict"]["key_ok"] for r in lm.requests("DELETE"))


@pytest.mark.parametrize("stop", ["cancel_all", "cancel_market", "kill_switch"])
def test_the_remainder_of_a_partly_filled_order_is_cancelled_in_bulk(lm, stop):
    e = engine(lm)
    oid = e.submit_order(req(size=10.0))
    lm.call("fill", oid, 4.0, trade_id="part-1", at=int(time.time()) + 1)
    assert e.poll_fills() == 1
    assert lm.call("order", oid)["open"]  # six shares still rest at the venue
    if stop == "cancel_all":
        assert e.cancel_all() == 1
    elif stop == "cancel_market":
        assert e.cancel_market(SLUG) == 1
    else:
        e.activate_kill_switch("test")
    assert not lm.call("order", oid)["open"]
    assert lm.requests("DELETE") and lm.requests("DELETE")[-1]["path"] == f"/orders/all/{SLUG}"


@pytest.mark.parametrize("stop", ["cancel_all", "kill_switch", "shutdown"])
def test_bulk_cancels_reach_an_earlier_sessions_orders_in_registered_markets(lm, stop):
    # after a restart the client tracks nothing; the markets are registered again
    e = engine(lm)
    e.register_limitless_exchange_address("eth-5k", CONTRACT)
    part = lm.call("place_direct", SLUG, 10.0, filled=4.0)
    other = lm.call("place_direct", "eth-5k", 5.0)
    if stop == "cancel_all":
        assert e.cancel_all() == 2
    elif stop == "kill_switch":
        e.activate_kill_switch("test")
    else:
        e._shutdown()
    assert not lm.call("order", part)["open"] and not lm.call("order", other)["open"]
    assert sorted(r["path"] for r in lm.requests("DELETE")) == [f"/orders/all/{SLUG}", "/orders/all/eth-5k"]


def test_a_fully_filled_order_leaves_the_books(lm):
    e = engine(lm)
    oid = e.submit_order(req(size=10.0))
    now = int(time.time()) + 1
    lm.call("fill", oid, 4.0, trade_id="f-1", at=now)
    lm.call("fill", oid, 6.0, trade_id="f-2", at=now)
    assert e.poll_fills() == 2
    assert e.cancel_all() == 0
    assert lm.requests("DELETE") == []  # nothing left to cancel, nothing sent


def test_a_failed_bulk_cancel_keeps_the_orders_tracked(lm):
    e = engine(lm)
    oid = e.submit_order(req(size=10.0))
    lm.script("DELETE", f"/orders/all/{SLUG}", reply(503, body="busy"))
    assert e.cancel_all() == 0
    assert lm.call("order", oid)["open"]
    assert e.cancel_all() == 1  # the next one still reaches the order
    assert not lm.call("order", oid)["open"]


# --- fills, positions and the whole road ----------------------------------------------------------

def test_engine_trades_end_to_end(lm, tmp_path):
    db = str(tmp_path / "journal.db")
    e = engine(lm, db_path=db)
    oid = e.submit_order(req(size=10.0, price=0.55, side=N))
    lm.call("fill", oid, 10.0, trade_id="t-1")
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0
    [pos] = e.positions()
    assert (pos.market_id, pos.side, pos.size, pos.avg_entry_price, pos.exchange) == (SLUG, N, 10.0, 0.55, "limitless")
    with sqlite3.connect(db) as con:
        rows = con.execute("SELECT fill_id, order_id, market_id, price, size, exchange FROM fills").fetchall()
    assert rows == [("t-1", oid, SLUG, 0.55, 10.0, "limitless")]
    lm.call("set_positions", [{"slug": SLUG, "size": "12.5", "avgPrice": 0.5, "outcome": "NO", "tokenId": TOKEN},
                              {"slug": "other", "size": 0}])
    assert e.sync_positions() == 1
    [pos] = e.positions()
    assert (pos.size, pos.avg_entry_price, pos.side) == (12.5, 0.5, N)


def test_idless_trades_are_reported_once(lm):
    e = engine(lm)
    oid = e.submit_order(req(size=10.0, price=0.55))
    now = int(time.time()) + 1
    lm.call("fill", oid, 4.0, at=now)
    lm.call("fill", oid, 6.0, at=now)
    assert e.poll_fills() == 2
    assert e.poll_fills() == 0  # same trades at the watermark keep their ids
    [pos] = e.positions()
    assert pos.size == 10.0


@pytest.mark.parametrize("when", [
    {"matchTime": 1_000_000_000},
    {"timestamp": 1_000_000_000_000},                    # milliseconds
    {"blockTimestamp": "2001-09-09T01:46:40.000Z"},      # the venue's ISO form
])
def test_fills_from_before_the_client_are_not_replayed(lm, when):
    lm.call("add_trade", {"tradeId": "t-old", "orderId": "o-old", "slug": SLUG, "price": 0.5, "size": 3,
                          "side": "buy", **when})
    e = engine(lm)
    assert e.poll_fills() == 0
    oid = e.submit_order(req(size=10.0))
    lm.call("fill", oid, 10.0, trade_id="t-new", at=int(time.time()) + 1)
    assert e.poll_fills() == 1
    assert [f.fill_id for f in e.recent_fills()] == ["t-new"]


def test_refused_reads_are_errors(lm):
    e = engine(lm, exchange_key="wrong-key")
    with pytest.raises(RuntimeError, match=r"exchange error: limitless: position fetch failed \(401 Unauthorized\): "):
        e.sync_positions()
    assert e.poll_fills() == 0  # the refusal is logged as a fill polling error
    assert [r["verdict"]["key_ok"] for r in lm.log()] == [False, False]


def test_cancel_all_and_the_per_order_fallback(lm):
    e = engine(lm)
    e.register_limitless_exchange_address("eth-5k", CONTRACT)
    a = e.submit_order(req(price=0.40))
    b = e.submit_order(req(price=0.41))
    c = e.submit_order(req(slug="eth-5k", price=0.42))
    # the bulk cancel fails: each tracked order of the market is cancelled on its own
    lm.script("DELETE", f"/orders/all/{SLUG}", reply(500, body="bulk down"))
    assert e.cancel_market(SLUG) == 2
    assert [r["path"] for r in lm.requests("DELETE")] == [f"/orders/all/{SLUG}", f"/orders/{a}", f"/orders/{b}"]
    assert e.cancel_all() == 1  # eth-5k's bulk cancel reports one
    assert not lm.call("order", c)["open"]
