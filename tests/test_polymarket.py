"""The Polymarket client against the loopback fake CLOB and data API.

The fake (tests/fakes/polymarket.py) checks each request as the venue would:
the HMAC recomputed, the EIP-712 signature recovered with eth-account, the
body's member order and JSON types. Nothing here leaves 127.0.0.1.
"""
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
API_KEY = "8d3c3a8f-api-key"
SECRET = "c2VjcmV0LXNlY3JldC1zZWNyZXQ="  # standard base64
PASSPHRASE = "pass-phrase-9f1b"
FUNDER = "0x" + "ab" * 20
WALLET = "0x" + "d3" * 20  # a new API user's deposit wallet, owned by KEY's address
TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
NEG_TOKEN = "52114319501245915516055106046884209969926127482827954674443846427813813222426"
ANSI = re.compile(r"\x1b\[[0-9;]*m")

Y, N = z.Side.Yes, z.Side.No
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell

# The library reads ZORVANE_ENDPOINTS once per process, at the first client it
# builds: start the hub (which sets it) while tests are being collected,
# before any test of any module can build one.
hub()


@pytest.fixture
def pm():
    """The fake venue, freshly reset, speaking order version 2."""
    m = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"],
                    api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE, neg_risk_tokens=[NEG_TOKEN])
    m.reset(version=2)
    return m


def engine(pm, **kw):
    args = dict(exchange_type="polymarket", clob_url=pm.url, exchange_key=API_KEY, exchange_secret=SECRET,
                exchange_passphrase=PASSPHRASE, private_key=KEY)
    args.update(kw)
    return z.Engine(**args)


def req(size=10.0, price=0.5, side=Y, order_side=BUY, token=TOKEN, **kw):
    return z.OrderRequest(token, side, order_side, size, price, token_id=token, **kw)


def log_lines(capfd):
    return [ANSI.sub("", l) for l in capfd.readouterr().out.splitlines()]


def order_posts(pm):
    return pm.requests("POST", "/order")


# --- construction ----------------------------------------------------------------------------

@pytest.mark.parametrize("kw,exc,text", [
    # checked in this order: signature type, key, funder, base URL
    ({"signature_type": 4, "private_key": "zz", "clob_url": "http://example.com"}, RuntimeError,
     "exchange error: polymarket: invalid signature_type 4. Must be 0 (EOA), 1 (POLY_PROXY), 2 (POLY_GNOSIS_SAFE), "
     "or 3 (POLY_1271, a deposit wallet)"),
    ({"signature_type": 3, "clob_url": "http://example.com"}, RuntimeError,
     "exchange error: polymarket: signature_type=3 requires a funder address (the deposit wallet, maker and signer "
     "of its orders)"),
    ({"private_key": "0X" + KEY[2:], "funder": "0x12"}, RuntimeError,
     "exchange error: polymarket: invalid private key: exchange error: invalid private key hex: "
     "Invalid character 'X' at position 1"),
    ({"private_key": KEY[:63]}, RuntimeError,
     "exchange error: polymarket: invalid private key: exchange error: invalid private key hex: Odd number of digits"),
    ({"private_key": "0" * 64}, RuntimeError,
     "exchange error: polymarket: invalid private key: exchange error: invalid private key: signature error"),
    ({"funder": "ab" * 19}, RuntimeError, "exchange error: polymarket: funder address must be 20 bytes, got 19"),
    ({"funder": "a" * 39}, RuntimeError, "exchange error: polymarket: invalid funder address hex: Odd number of digits"),
    ({"signature_type": 2}, RuntimeError,
     "exchange error: polymarket: signature_type=2 requires a funder address (the contract wallet that holds funds)"),
    ({"signature_type": 1}, RuntimeError,
     "exchange error: polymarket: signature_type=1 requires a funder address (the contract wallet that holds funds)"),
    # a blank credential is refused, not taken for an absent one
    ({"signature_type": 1, "funder": ""}, ValueError, "funder must not be empty"),
    ({"private_key": ""}, ValueError, "private_key must not be empty"),
    # credentials only over https or to loopback
    ({"clob_url": "http://clob.example.com"}, ValueError, "must use https"),
    ({"clob_url": "not a url"}, ValueError, "not a valid absolute URL"),
])
def test_construction_refusals(pm, kw, exc, text):
    with pytest.raises(exc) as info:
        engine(pm, **kw)
    assert str(info.value) == text if exc is RuntimeError else text in str(info.value)
    # the same checks through add_exchange, which then registers nothing
    e = z.Engine()
    args = dict(clob_url=pm.url, exchange_key=API_KEY, exchange_secret=SECRET, private_key=KEY)
    args.update(kw)
    with pytest.raises(exc):
        e.add_exchange("polymarket", **args)
    assert e.exchange_names() == ["paper"]


def test_add_exchange_registers_once(pm):
    e = z.Engine()
    assert e.add_exchange("polymarket", clob_url=pm.url, exchange_key=API_KEY, exchange_secret=SECRET,
                          exchange_passphrase=PASSPHRASE, private_key=KEY) == "polymarket"
    assert sorted(e.exchange_names()) == ["paper", "polymarket"] and e.exchange_name() == "paper"
    with pytest.raises(ValueError, match="^polymarket exchange already registered$"):
        e.add_exchange("polymarket", clob_url=pm.url)
    oid = e.submit_order(req(), exchange="polymarket")
    assert pm.call("order_state", oid)["open"]


def test_funder_with_and_without_0x_is_the_same_wallet(pm):
    pm.call("set_positions", [{"proxyWallet": FUNDER, "asset": TOKEN, "size": 3, "avgPrice": 0.4, "outcome": "Yes"}])
    for funder in (FUNDER, FUNDER[2:]):
        e = engine(pm, funder=funder, signature_type=2)
        assert e.sync_positions() == 1
    # the user queried is the funder even though a signing key is present
    assert {r["query"] for r in pm.requests("GET", "/positions", prefix="polymarket_data")} == \
        {f"user={FUNDER}&sizeThreshold=0"}


# --- submission -------------------------------------------------------------------------------

def test_submitted_order_verifies_at_the_venue(pm):
    e = engine(pm)
    oid = e.submit_order(req(size=10.0, price=0.5, post_only=False))
    [r] = order_posts(pm)
    v = r["verdict"]
    assert v["problems"] == [] and v["hmac_ok"] and v["key_ok"] and v["fresh"]
    assert v["signer"] == ADDRESS and v["version"] == 2 and not v["neg_risk"]
    # underscore names, in their order, after the content type
    names = [k for k, _ in r["headers"]]
    assert names[names.index("Content-Type"):][:6] == [
        "Content-Type", "POLY_API_KEY", "POLY_SIGNATURE", "POLY_TIMESTAMP", "POLY_PASSPHRASE", "POLY_ADDRESS"]
    assert v["address"] == ADDRESS
    o = v["order"]
    assert (o["makerAmount"], o["takerAmount"], o["side"], o["tokenId"]) == ("5000000", "10000000", "BUY", TOKEN)
    assert o["maker"] == o["signer"] == ADDRESS and o["signatureType"] == 0
    assert 0 <= o["salt"] < 2 ** 53
    assert v["top"] == {"owner": API_KEY, "orderType": "GTC", "deferExec": False, "postOnly": False}
    [order] = e.open_orders()
    assert (order.id, order.status, order.exchange) == (oid, z.OrderStatus.Submitted, "polymarket")


@pytest.mark.parametrize("request_kw,expect", [
    ({"order_side": SELL}, {"makerAmount": "10000000", "takerAmount": "5000000", "side": "SELL"}),
    ({"order_type": z.OrderType.Market, "time_in_force": z.TimeInForce.GTD, "post_only": False}, {"orderType": "FOK"}),
    ({"time_in_force": z.TimeInForce.Day}, {"orderType": "GTC"}),
    ({"token": NEG_TOKEN, "neg_risk": True}, {"neg_risk": True}),
])
def test_order_encoding(pm, request_kw, expect):
    e = engine(pm)
    e.submit_order(req(**request_kw))
    [r] = order_posts(pm)
    v = r["verdict"]
    assert v["problems"] == []
    seen = {**v["order"], **v["top"], "neg_risk": v["neg_risk"]}
    assert {k: seen[k] for k in expect} == expect


def test_funder_is_the_maker(pm):
    e = engine(pm, funder=FUNDER, signature_type=2)
    e.submit_order(req())
    o = order_posts(pm)[0]["verdict"]["order"]
    assert (o["maker"], o["signer"], o["signatureType"]) == (FUNDER, ADDRESS, 2)


# --- deposit wallets (signature type 3, POLY_1271) ------------------------------------------------
# https://docs.polymarket.com/trading/deposit-wallets; py-clob-client-v2 1.2.1
# order_utils/model/signature_type_v2.py, order_builder/builder.py `_v2_order_signer`,
# order_utils/exchange_order_builder_v2.py `_build_poly_1271_order_signature`.

@pytest.fixture
def new_user(pm):
    """The fake venue for a new API user: funds in a deposit wallet KEY's address owns."""
    pm.reset(version=2, deposit_wallet=(WALLET, ADDRESS))
    pm.call("fund", "100")
    return pm


@pytest.mark.parametrize("token,neg_risk", [(TOKEN, False), (NEG_TOKEN, True)], ids=["standard", "neg-risk"])
def test_a_deposit_wallet_places_fills_and_cancels(new_user, token, neg_risk):
    pm = new_user
    e = engine(pm, funder=WALLET, signature_type=3)
    assert e.get_balance_allowance() == (100.0, 100.0)  # the wallet's funds: asked with signature_type=3
    [q] = pm.requests("GET", "/balance-allowance")
    assert q["query"] == "asset_type=COLLATERAL&signature_type=3" and q["verdict"]["hmac_ok"]
    resting = e.submit_order(req(size=10.0, price=0.4, token=token, neg_risk=neg_risk))
    [post] = order_posts(pm)
    v = post["verdict"]
    # maker and signer the wallet; the envelope's inner signature recovers to its owner, whose API key this is
    assert v["problems"] == [] and v["signer"] == ADDRESS and v["address"] == ADDRESS and v["neg_risk"] is neg_risk
    assert (v["order"]["maker"], v["order"]["signer"], v["order"]["signatureType"]) == (WALLET, WALLET, 3)
    assert len(v["order"]["signature"]) == 2 + 2 * (65 + 32 + 32 + 186 + 2)
    assert resting == v["order_hash"]  # the id is still the order's own EIP-712 hash
    pm.call("fill", resting, 4.0, maker=True)
    pm.call("set_book", token, [], [(0.5, 100)])
    taker = e.submit_order(req(size=6.0, price=0.5, token=token, neg_risk=neg_risk, post_only=False))
    assert e.poll_fills() == 2
    assert sorted((f.order_id, f.size, f.is_maker) for f in e.recent_fills()) == \
        sorted([(resting, 4.0, True), (taker, 6.0, False)])
    assert e.cancel_market(token) == 1
    assert not pm.call("order_state", resting)["open"] and e.open_orders() == []
    [pos] = e.positions()
    assert pos.size == 10.0


@pytest.mark.parametrize("kw", [{}, {"funder": WALLET, "signature_type": 2}, {"funder": WALLET, "signature_type": 1}],
                         ids=["EOA", "safe", "proxy"])
def test_a_new_user_signing_another_type_is_refused_by_the_venue(new_user, kw):
    e = engine(new_user, **kw)
    with pytest.raises(RuntimeError, match=re.escape(
            'polymarket order rejected (400 Bad Request): {"error":"maker address not allowed, please use the deposit '
            'wallet flow"}')):
        e.submit_order(req())
    assert e.open_orders() == []


def test_a_deposit_wallet_order_signed_by_another_key_is_refused(new_user):
    pm = new_user
    other = Account.create().key.hex()
    e = engine(pm, funder=WALLET, signature_type=3, private_key=other)  # not the wallet's owner
    with pytest.raises(RuntimeError, match="invalid signature"):
        e.submit_order(req())
    assert order_posts(pm)[0]["verdict"]["problems"] == ["invalid signature"]


def test_neg_risk_flag_chooses_the_domain(pm):
    e = engine(pm)
    # signed for the standard exchange in a neg-risk market: refused here, the rule named
    with pytest.raises(ValueError, match="trades on the neg-risk exchange but the order has neg_risk=False"):
        e.submit_order(req(token=NEG_TOKEN, neg_risk=False))
    with pytest.raises(ValueError, match="is not a neg-risk market but the order has neg_risk=True"):
        e.submit_order(req(neg_risk=True))
    assert order_posts(pm) == []


def test_token_ids(pm):
    e = engine(pm)
    # "+5" is signed as 5 and sent as the decimal that was signed
    e.submit_order(req(token="+5"))
    assert order_posts(pm)[0]["verdict"]["order"]["tokenId"] == "5"
    assert order_posts(pm)[0]["verdict"]["problems"] == []
    # 2^256 would wrap onto token 0: refused before anything is sent
    with pytest.raises(ValueError, match="Token ID out of range"):
        e.submit_order(req(token=str(2 ** 256), size=11.0))
    with pytest.raises(ValueError, match="Token ID contains non-digit character: e"):
        e.submit_order(req(token="1e3", size=12.0))
    assert len(order_posts(pm)) == 1


def test_no_private_key_refuses_orders(pm):
    e = engine(pm, private_key=None)
    with pytest.raises(RuntimeError, match="cannot submit signed orders without a private key"):
        e.submit_order(req())
    assert order_posts(pm) == [] and e.open_orders() == []


CUT = "é" * 300  # 600 bytes: byte 500 falls between characters, 499 inside one


@pytest.mark.parametrize("replies,error,posts", [
    ([reply(200, {"orderId": "0xabc"})], None, 1),
    ([reply(200, {"orderID": "", "id": "0xabc"})], 'polymarket: response missing order ID: {"orderID":"","id":"0xabc"}', 1),
    ([reply(200, {"success": "FALSE", "errorMsg": "not enough balance / allowance"})],
     "polymarket order rejected: not enough balance / allowance", 1),
    ([reply(200, {"success": False, "errorMsg": 7, "error": "x"})], "polymarket order rejected: unknown error", 1),
    ([reply(400, {"error": "invalid order payload"})],
     'polymarket order rejected (400 Bad Request): {"error": "invalid order payload"}', 1),
    ([reply(500, body="boom")], "polymarket order rejected (500 Internal Server Error): boom", 1),
    ([reply(401, body="x" + CUT)], "polymarket order rejected (401 Unauthorized): x" + "é" * 249, 1),
])
def test_order_replies(pm, replies, error, posts):
    # (a retryable status on every attempt runs at C++ level, with short waits)
    e = engine(pm)
    pm.script("POST", "/order", *replies)
    if error is None:
        assert e.submit_order(req()) == "0xabc"
    else:
        with pytest.raises(RuntimeError) as info:
            e.submit_order(req())
        assert str(info.value) == "exchange error: " + error
        assert e.open_orders() == []  # rejected, not open
    assert len(order_posts(pm)) == posts
    assert all(r["verdict"]["hmac_ok"] and r["verdict"]["problems"] == [] for r in order_posts(pm))


UNREADABLE = [
    pytest.param(reply(200, body="<html>oops</html>", headers=[("Content-Type", "text/html")]), id="html"),
    pytest.param(reply(200, body=""), id="empty"),
    pytest.param(reply(200, oversize=16 * 1024 * 1024 + 1), id="oversize"),  # past the 16 MiB cap
    pytest.param(reply(200, {"orderID": ""}), id="no-id"),
    pytest.param(reply(500, body="boom"), id="500"),
]


@pytest.mark.parametrize("answer", UNREADABLE + [pytest.param(reply(200, close=True), id="dropped")])
def test_an_order_applied_before_an_unreadable_answer_is_found(pm, capfd, answer):
    e = engine(pm)
    pm.call("apply_then", answer)  # the venue places the order, then the answer goes wrong
    capfd.readouterr()
    oid = e.submit_order(req())
    [post] = order_posts(pm)  # looked up, never resent
    assert oid == post["verdict"]["order_hash"] and pm.call("order_state", oid)["open"]
    [lookup] = pm.requests("GET", f"/data/order/{oid}")
    assert lookup["verdict"]["hmac_ok"]
    assert [o.id for o in e.open_orders()] == [oid]
    assert any("polymarket: order found at the venue after an unreadable answer" in l for l in log_lines(capfd))


@pytest.mark.parametrize("missing", ["404", "null"])
@pytest.mark.parametrize("answer", UNREADABLE)
def test_an_order_the_venue_does_not_know_after_its_answer_is_rejected(pm, capfd, answer, missing):
    pm.reset(missing_order=missing)
    e = engine(pm)
    pm.script("POST", "/order", answer, reply(200, {"orderID": "0xsecond"}))
    capfd.readouterr()
    with pytest.raises(RuntimeError) as info:
        e.submit_order(req())
    assert "outcome unknown" not in str(info.value)
    [post] = order_posts(pm)  # never resent
    assert pm.requests("GET", "/data/order/" + post["verdict"]["order_hash"])
    assert e.open_orders() == []
    lines = log_lines(capfd)
    if answer["status"] == 200 and answer["body"] is not None:
        assert any(" ERROR _zorvane::exchanges::polymarket: polymarket: " in l and "POSSIBLE PHANTOM ORDER" in l
                   for l in lines), lines
    if answer["body"] == "<html>oops</html>":
        assert any('content_type="text/html"' in l for l in lines)


def test_a_gateway_timeout_the_venue_applied_is_resent_and_refused_as_a_duplicate(pm):
    e = engine(pm)
    pm.call("apply_then", reply(504, body="gateway timeout"))
    oid = e.submit_order(req())
    first, second = order_posts(pm)
    assert first["body"] == second["body"]  # the same signed order: the venue refuses it the second time
    assert oid == first["verdict"]["order_hash"] and pm.call("order_state", oid)["open"]
    assert [o.id for o in e.open_orders()] == [oid]


def test_a_duplicate_refusal_names_the_order_that_landed(pm):
    e = engine(pm)
    pm.script("POST", "/order", reply(200, {"success": False, "errorMsg": "order is invalid. Duplicated."}))
    oid = e.submit_order(req())
    [post] = order_posts(pm)
    assert oid == post["verdict"]["order_hash"]  # its id at the venue, though the look-up did not show it


def test_connection_refused_fails_at_once(pm):
    e = engine(pm, clob_url=closed_port_url())
    with pytest.raises(RuntimeError, match=r"^exchange error: polymarket request failed for market \d+: ") as info:
        e.submit_order(req())
    assert "phantom" not in str(info.value)


def test_transient_status_is_retried_after_a_pause(pm, capfd):
    e = engine(pm)
    pm.script("POST", "/order", reply(503, body="busy"))
    capfd.readouterr()
    t0 = time.monotonic()
    oid = e.submit_order(req())
    waited = time.monotonic() - t0
    assert oid.startswith("0x") and pm.call("order_state", oid)["open"]
    posts = order_posts(pm)
    assert len(posts) == 2 and posts[0]["scripted"] and not posts[1]["scripted"]
    # both attempts carry their own, valid signature headers over the same body
    assert posts[0]["body"] == posts[1]["body"] and all(p["verdict"]["hmac_ok"] for p in posts)
    assert waited >= 1.0
    warn = [l for l in log_lines(capfd) if "polymarket: transient error, retrying" in l]
    assert len(warn) == 1 and "status=503" in warn[0] and "attempt=1" in warn[0] and "backoff_ms=1000" in warn[0]


# --- market rules ------------------------------------------------------------------------------

@pytest.mark.parametrize("rules,kw,text", [
    ({}, {"price": 0.123}, "polymarket: price 0.123 is not on the market's tick size 0.01"),
    ({"tick_size": "0.1"}, {"price": 0.55}, "polymarket: price 0.55 is not on the market's tick size 0.1"),
    ({"tick_size": "0.1"}, {"price": 0.95}, "polymarket: price 0.95 is outside the market's range 0.1 to 0.9"),
    ({}, {"size": 4.0}, "polymarket: size 4 is below the market's minimum order size of 5 shares"),
    ({"min_order_size": "15"}, {"size": 10.0}, "size 10 is below the market's minimum order size of 15 shares"),
    ({}, {"size": 10.001}, "polymarket: size 10.001 has more than 2 decimals, the venue's limit for order sizes"),
    ({}, {"time_in_force": z.TimeInForce.GTD}, "polymarket: a GTD order needs an expiration at least 60 seconds"),
    ({}, {"order_type": z.OrderType.Market, "size": 1.5, "post_only": False},
     "polymarket: a market buy of 0.75 (price * size) is below the venue's minimum of 1"),
    ({}, {"order_type": z.OrderType.Market, "price": 0.33, "size": 10.01, "post_only": False},
     "polymarket: a market buy's collateral (price * size) 3.3033 has more than 2 decimals"),
])
def test_orders_breaking_the_market_rules_are_refused_before_they_leave(pm, rules, kw, text):
    if rules:
        pm.call("set_rules", TOKEN, **rules)
    e = engine(pm)
    with pytest.raises(ValueError, match=re.escape(text)):
        e.submit_order(req(**kw))
    assert order_posts(pm) == [] and e.open_orders() == []


def test_the_tick_size_follows_the_venue(pm):
    e = engine(pm)
    e.submit_order(req(price=0.5))
    pm.call("set_rules", TOKEN, tick_size="0.001")  # the book went one-sided: a finer tick
    oid = e.submit_order(req(price=0.975, size=11.0))
    assert pm.call("order_state", oid)["open"]
    pm.call("set_rules", TOKEN, tick_size="0.01")  # and back: the venue refuses the kept tick's price ...
    # ... in its own words: the order left, so never the ValueError of the
    # check before sending; the rule it broke follows the venue's words
    with pytest.raises(RuntimeError) as sent:
        e.submit_order(req(price=0.975, size=12.0))
    assert type(sent.value) is zorvane.VenueError
    assert str(sent.value).startswith("exchange error: polymarket order rejected (400 Bad Request): ")
    assert "breaks minimum tick size rule: 0.01" in str(sent.value)
    assert str(sent.value).endswith("(polymarket: price 0.975 is not on the market's tick size 0.01; "
                                    "the order was not resent)")
    # the next one is refused before it leaves, by the tick read again
    with pytest.raises(ValueError, match=re.escape("price 0.975 is not on the market's tick size 0.01")):
        e.submit_order(req(price=0.975, size=13.0))
    assert len(order_posts(pm)) == 3
    assert len(pm.requests("GET", "/book")) == 1  # the rules were fetched once, then refreshed by tick


# --- order versions ----------------------------------------------------------------------------

# The client asks the venue which order version it runs (GET /version), as py-clob-client-v2 1.2.1 client.py
# does, builds that one, and asks again after an order_version_mismatch (order_builder/builder.py, config.py).

@pytest.mark.parametrize("version", [1, 2, 3])
def test_the_first_order_goes_out_in_the_version_the_venue_names(pm, version):
    pm.reset(version=version)
    pm.call("set_fee_rate", TOKEN, "0.03")
    e = engine(pm)
    oid = e.submit_order(req(size=10.0))
    [post] = order_posts(pm)
    assert post["verdict"]["version"] == version and post["verdict"]["problems"] == []
    assert post["verdict"]["signer"] == ADDRESS and pm.call("order_state", oid)["version"] == version
    if version == 1:  # the market's base fee, signed as GET /fee-rate gives it (no longer "0")
        assert json.loads(post["body"])["order"]["feeRateBps"] == "300"
    assert len(pm.requests("GET", "/version")) == 1


def test_version_switch_both_ways(pm, capfd):
    e = engine(pm)
    e.submit_order(req(size=10.0))
    pm.call("set_version", 1)
    capfd.readouterr()
    first = e.submit_order(req(size=11.0))
    posts = order_posts(pm)
    assert [p["verdict"]["version"] for p in posts] == [2, 2, 1]
    assert posts[2]["verdict"]["problems"] == [] and posts[2]["verdict"]["signer"] == ADDRESS
    assert pm.call("order_state", first)["version"] == 1
    # remembered: the next order goes out in version 1 at once
    e.submit_order(req(size=12.0))
    assert [p["verdict"]["version"] for p in order_posts(pm)] == [2, 2, 1, 1]
    # the venue moves to version 3: the client follows
    pm.call("set_version", 3)
    e.submit_order(req(size=13.0))
    posts = order_posts(pm)
    assert [p["verdict"]["version"] for p in posts][-2:] == [1, 3]
    assert posts[-1]["verdict"]["problems"] == [] and posts[-1]["verdict"]["signer"] == ADDRESS
    warns = [l for l in log_lines(capfd) if "switching" in l]
    assert len(warns) == 2 and "from=2 to=1" in warns[0] and "from=1 to=3" in warns[1]
    assert len(pm.requests("GET", "/version")) == 3


def test_mismatch_while_the_venue_names_the_same_version_is_a_rejection(pm):
    e = engine(pm)
    pm.script("POST", "/order", *[reply(400, {"error": "order_version_mismatch"})] * 2)
    with pytest.raises(RuntimeError, match=r"\(400 Bad Request\): .*order_version_mismatch.* \(the order was signed "
                                           r"in version 2; the venue names version 2\)$"):
        e.submit_order(req())
    assert len(order_posts(pm)) == 1  # nothing resent in a version the venue does not name


@pytest.mark.parametrize("version,kw,text", [
    (4, {}, "exchange error: polymarket: the venue runs order version 4, which this client cannot build "
            "(versions 1, 2 and 3); no order was sent"),
    (1, {"funder": "WALLET", "signature_type": 3},
     "exchange error: polymarket: the venue asks for order version 1, which a deposit wallet (signature_type 3, "
     "POLY_1271) cannot sign; no order was sent"),
])
def test_a_version_the_client_cannot_build_is_refused_naming_it(pm, version, kw, text):
    pm.reset(version=version, deposit_wallet=(WALLET, ADDRESS))
    e = engine(pm, **{k: WALLET if v == "WALLET" else v for k, v in kw.items()})
    with pytest.raises(RuntimeError) as info:
        e.submit_order(req())
    assert str(info.value) == text and order_posts(pm) == [] and e.open_orders() == []


# --- cancellation ------------------------------------------------------------------------------

def test_cancel_confirmed_and_refused(pm):
    e = engine(pm)
    a = e.submit_order(req(size=10.0))
    b = e.submit_order(req(size=11.0))
    e.cancel(a)
    [r] = pm.requests("DELETE", "/order")
    assert json.loads(r["body"]) == {"orderID": a} and r["verdict"]["hmac_ok"]
    assert not pm.call("order_state", a)["open"]
    # 2xx with the id under not_canceled for another reason: a failure, the order stays open here
    pm.script("DELETE", "/order", reply(200, {"canceled": [], "not_canceled": {b: "order cannot be canceled now"}}))
    with pytest.raises(RuntimeError, match=f"cancel not confirmed for order {b}: order cannot be canceled now"):
        e.cancel(b)
    pm.script("DELETE", "/order", reply(404, body="no such order"))
    with pytest.raises(RuntimeError, match=r"polymarket cancel rejected \(404 Not Found\): no such order"):
        e.cancel(b)
    assert [o.id for o in e.open_orders()] == [b]
    # the documented reason for an order with nothing left to cancel ends it
    pm.script("DELETE", "/order", reply(200, {"canceled": [], "not_canceled": {b: "already canceled or matched"}}))
    e.cancel(b)
    assert e.open_orders() == []


@pytest.mark.parametrize("reason", ["order cannot be canceled now", "already canceled or matched"])
def test_amend_never_leaves_two_live_orders(pm, reason):
    e = engine(pm)
    a = e.submit_order(req(size=10.0))
    # refused, or gone (it may have filled): no replacement either way
    pm.script("DELETE", "/order", reply(200, {"canceled": [], "not_canceled": {a: reason}}))
    with pytest.raises(RuntimeError):
        e.amend_order(a, new_price=0.45)
    assert len(order_posts(pm)) == 1  # nothing new placed
    new = e.amend_order(a, new_price=0.45)
    assert new != a and not pm.call("order_state", a)["open"] and pm.call("order_state", new)["open"]


def test_cancel_all_counts_the_listed_ids(pm):
    e = engine(pm)
    for s in (10.0, 11.0, 12.0):
        e.submit_order(req(size=s))
    assert e.cancel_all() == 3
    [r] = pm.requests("DELETE", "/cancel-all")
    assert r["body"] == "" and r["verdict"]["hmac_ok"]
    assert not any("Content-Type" == k for k, _ in r["headers"])
    assert e.open_orders() == []


def test_cancel_market_after_a_partial_fill(pm):
    e = engine(pm)
    oid = e.submit_order(req(size=10.0))
    pm.call("fill", oid, 4.0, maker=True)
    assert e.poll_fills() == 1
    [o] = e.open_orders()
    assert o.status == z.OrderStatus.PartiallyFilled and o.filled_size == 4.0
    # the remainder is still known to the client, so it can be cancelled
    assert e.cancel_market(TOKEN) == 1
    assert not pm.call("order_state", oid)["open"]


@pytest.mark.parametrize("stream", [True, False], ids=["pushed", "unseen"])
@pytest.mark.parametrize("cancel", ["cancel_market", "cancel_all", "cancel"])
def test_a_cancel_of_an_order_the_venue_filled_ends_it_and_its_fill_is_booked_once(pm, capfd, tmp_path, stream,
                                                                                    cancel):
    # BUY 5 @ 0.48 filled whole as a maker at the venue, no poll between: the fill was pushed (and read by
    # the client, not yet handed over) or not seen at all; the venue answers a cancel of it
    # "already canceled or matched" (https://docs.polymarket.com/developers/CLOB/orders/cancel-orders)
    pm.reset(version=2, user_channel=stream)
    db = str(tmp_path / "journal.db")
    e = engine(pm, db_path=db)
    oid = e.submit_order(req(size=5.0, price=0.48))
    end = time.time() + 10
    while stream and pm.call("user_channel")["subscribed"] < 1 and time.time() < end:
        time.sleep(0.01)
    pm.call("fill", oid, 5.0, maker=True)  # pushed to a subscribed client, which reads it before this returns
    capfd.readouterr()
    for _ in range(4):
        {"cancel_market": lambda: e.cancel_market(TOKEN), "cancel_all": e.cancel_all,
         "cancel": lambda: e.cancel(oid)}[cancel]()
        assert e.open_orders() == []
    assert not [l for l in log_lines(capfd) if "cancel not confirmed" in l]
    assert e.poll_fills() == 1 and e.poll_fills() == 0
    [f] = e.recent_fills()
    assert (f.order_id, f.size, f.price, f.is_maker) == (oid, 5.0, 0.48, True)
    [pos] = e.positions()
    assert pos.size == 5.0
    with sqlite3.connect(db) as con:
        statuses = [r[0] for r in con.execute("SELECT status FROM order_events WHERE order_id = ?", (oid,))]
        fills = con.execute("SELECT COUNT(*) FROM fills").fetchone()[0]
    assert statuses[-1] == "filled" and fills == 1


# --- fills -------------------------------------------------------------------------------------

def test_maker_fill_takes_its_own_maker_order_fields(pm):
    e = engine(pm)
    oid = e.submit_order(req(size=10.0, price=0.5))
    pm.call("fill", oid, 4.0, maker=True)
    pm.call("fill", oid, 6.0, maker=True)
    assert e.poll_fills() == 2
    fills = e.recent_fills()
    assert [(f.order_id, f.price, f.size, f.order_side, f.side, f.is_maker) for f in fills] == \
        [(oid, 0.5, 4.0, BUY, Y, True), (oid, 0.5, 6.0, BUY, Y, True)]
    [pos] = e.positions()
    assert (pos.market_id, pos.size, pos.avg_entry_price) == (TOKEN, 10.0, 0.5)
    assert e.open_orders() == []
    # the poll is signed over the path alone and its cursor is percent-encoded
    r = pm.requests("GET", "/data/trades")[0]
    assert r["query"].split("&")[0] == "next_cursor=MA%3D%3D" and r["verdict"]["hmac_ok"]


@pytest.mark.parametrize("made", [
    [("t-0", 0), ("t-1", 1), ("t-2", 2)],  # listed newest first
    [("t-0", 0), ("t-1", 0), ("t-2", 0)],  # in one second: the listing's order, newest first, is all that tells
    [("t-2", 2), ("t-0", 0), ("t-1", 0)],  # the venue made known a later match first
])
def test_a_polls_trades_reach_the_engine_in_the_order_they_happened(pm, monkeypatch, made):
    monkeypatch.setenv("ZORVANE_POLYMARKET_USER_STREAM", "0")  # one listing of them all, as polling reads it
    e = engine(pm)
    oid = e.submit_order(req(size=10.0))
    now = int(time.time())
    for tid, later in made:
        pm.call("fill", oid, 1.0, trade_id=tid, match_time=str(now + later))
    assert e.poll_fills() == 3
    assert [f.fill_id for f in e.recent_fills()] == ["t-0", "t-1", "t-2"]


def test_a_listing_cut_short_hands_over_what_it_read_and_reaches_back_for_the_rest(pm, monkeypatch):
    # Its pages' trades (the newer ones) come at once, oldest first; the missed page's at the next
    # listing, which asks from the same point (the watermark stays), each trade once.
    monkeypatch.setenv("ZORVANE_POLYMARKET_USER_STREAM", "0")
    e = engine(pm)
    oid = e.submit_order(req(size=10.0))
    now = str(int(time.time()))
    trades = [pm.call("fill", oid, 1.0, trade_id=f"t-{k}", match_time=now) for k in range(3)]
    newest_first = trades[::-1]
    pm.script("GET", "/data/trades", reply(200, {"data": newest_first[:2], "next_cursor": "Mg=="}), reply(500))
    assert e.poll_fills() == 2
    assert [f.fill_id for f in e.recent_fills()] == ["t-1", "t-2"]
    pm.script("GET", "/data/trades", reply(200, {"data": newest_first[:2], "next_cursor": "Mg=="}),
              reply(200, {"data": newest_first[2:], "next_cursor": "LTE="}))
    assert e.poll_fills() == 1
    assert [f.fill_id for f in e.recent_fills()] == ["t-1", "t-2", "t-0"]
    [pos] = e.positions()
    assert pos.size == 3.0
    after = [dict(p.split("=") for p in r["query"].split("&")).get("after") for r in pm.requests("GET", "/data/trades")]
    assert after[0] == after[2]


def test_fills_from_before_the_client_are_not_replayed(pm):
    pm.call("add_trade", {"id": "t-old", "match_time": str(int(time.time()) - 3600), "asset_id": TOKEN,
                          "price": "0.5", "size": "5", "side": "BUY", "taker_order_id": "0xolder", "outcome": "Yes"})
    e = engine(pm)
    assert e.poll_fills() == 0
    oid = e.submit_order(req(size=10.0))
    pm.call("fill", oid, 10.0, trade_id="t-new")
    assert e.poll_fills() == 1
    assert [f.fill_id for f in e.recent_fills()] == ["t-new"]
    # the venue is asked for trades from the client's start on, not from the beginning
    assert all("after=" in r["query"] for r in pm.requests("GET", "/data/trades"))


def test_poisoned_trade_times_do_not_move_the_watermark(pm, monkeypatch):
    monkeypatch.setenv("ZORVANE_POLYMARKET_USER_STREAM", "0")  # every poll a listing: the watermark is the REST one
    e = engine(pm)
    oid = e.submit_order(req(size=10.0))
    pm.call("fill", oid, 1.0)
    assert e.poll_fills() == 1
    pm.call("add_trade", {"id": "t-inf", "match_time": "inf", "asset_id": TOKEN, "price": "0.5", "size": "1",
                          "side": "BUY", "taker_order_id": oid, "outcome": "Yes"})
    pm.call("add_trade", {"id": "t-far", "match_time": str(int(time.time()) + 10 ** 9), "asset_id": TOKEN,
                          "price": "0.5", "size": "1", "side": "BUY", "taker_order_id": oid, "outcome": "Yes"})
    assert e.poll_fills() == 2
    pm.call("fill", oid, 2.0)
    assert e.poll_fills() == 1  # a later, ordinary trade still arrives
    after = [dict(p.split("=") for p in r["query"].split("&")).get("after") for r in pm.requests("GET", "/data/trades")]
    assert after[0] is not None and after[1] == after[2] and float(after[0]) <= float(after[2]) < time.time()


def test_next_cursor_is_encoded(pm):
    e = engine(pm)
    pm.script("GET", "/data/trades", reply(200, {"data": [], "next_cursor": "a+b/c="}))
    e.poll_fills()
    cursors = [r["query"].split("&")[0] for r in pm.requests("GET", "/data/trades")]
    assert cursors == ["next_cursor=MA%3D%3D", "next_cursor=a%2Bb%2Fc%3D"]


@pytest.mark.parametrize("scripted", [
    reply(500, body="down"), reply(200, body="not json"), reply(200, {"no": "trades"}), reply(200, close=True),
])
def test_fill_poll_never_fails(pm, scripted):
    e = engine(pm)
    pm.script("GET", "/data/trades", scripted)
    assert e.poll_fills() == 0


# --- positions, scoring, balances --------------------------------------------------------------

def test_positions(pm, capfd):
    e = engine(pm)
    pm.call("set_positions", [
        {"asset": TOKEN, "size": "12.5", "avgPrice": 0.4, "realizedPnl": 1, "cashPnl": 0.5, "outcome": "YES"},
        {"asset_id": "222", "size": 3, "avg_price": 0.41, "outcome": "no"},
        {"asset": "333", "size": "Infinity", "avgPrice": 0.4},   # non-finite: skipped with a WARN
        {"asset": "444", "size": 2, "avgPrice": "NaN"},           # likewise
        {"asset": 5, "asset_id": "555", "size": 1},               # "asset" present but not text: skipped
        {"asset": "666", "size": 0},
    ])
    capfd.readouterr()
    assert e.sync_positions() == 2
    got = sorted((p.market_id, p.side, p.size, p.avg_entry_price) for p in e.positions())
    assert got == [("222", N, 3.0, 0.41), (TOKEN, Y, 12.5, 0.4)]
    [r] = pm.requests("GET", "/positions", prefix="polymarket_data")
    assert r["query"] == f"user={ADDRESS}&sizeThreshold=0" and r["verdict"]["l2_names"] == []
    warns = [l for l in log_lines(capfd) if "skipping position with non-finite value" in l]
    assert len(warns) == 2


def test_positions_error_status_is_empty(pm):
    e = engine(pm)
    pm.script("GET", "/positions", reply(404, body="nope"))
    assert e.sync_positions() == 0


def test_positions_without_wallet_send_nothing(pm):
    e = engine(pm, private_key=None)
    assert e.sync_positions() == 0
    assert pm.requests(prefix="polymarket_data") == []


@pytest.mark.parametrize("scripted,expect", [
    (reply(200, {"scoring": True}), True),
    (reply(200, {"is_scoring": True}), True),
    (reply(200, {"scoring": "yes"}), False),
    (reply(200, {"scoring": False, "is_scoring": True}), False),
    (reply(200, {"error": "order not found"}),
     "order scoring check failed: exchange error: polymarket: order-scoring error reply: order not found"),
    (reply(500, body="E" * 2000), "order scoring check failed: exchange error: polymarket: order-scoring HTTP "
                                  "500 Internal Server Error: " + "E" * 500),
    (reply(200, body="{"), "order scoring check failed: exchange error: polymarket: order-scoring JSON parse failed"),
])
def test_order_scoring(pm, scripted, expect):
    e = engine(pm)
    pm.script("GET", "/order-scoring", scripted)
    if isinstance(expect, bool):
        assert e.check_order_scoring("0x1") is expect
    else:
        with pytest.raises(RuntimeError) as info:
            e.check_order_scoring("0x1")
        assert str(info.value).startswith(expect)


def test_scoring_query_is_form_encoded_and_signed_without_query(pm):
    e = engine(pm)
    pm.call("set_scoring", "a b+c", True)
    assert e.check_order_scoring("a b+c") is True
    [r] = pm.requests("GET", "/order-scoring")
    assert r["query"] == "order_id=a+b%2Bc" and r["verdict"]["hmac_ok"]


@pytest.mark.parametrize("method,args,scripted,expect,query", [
    ("get_balance_allowance", (), reply(200, {"balance": "2500000", "allowance": "1000000000"}), (2.5, 1000.0),
     "asset_type=COLLATERAL&signature_type=0"),
    ("get_balance_allowance", (), reply(200, {"balance": 2500000}), (2.5, 0.0), None),
    ("get_token_balance_allowance", ("123",), reply(200, {"balance": "1e6", "allowance": "x"}), (1.0, 0.0),
     "asset_type=CONDITIONAL&signature_type=0&token_id=123"),
    ("get_balance_allowance", (), reply(401, body="bad key"),
     "balance allowance check failed: exchange error: polymarket: balance-allowance HTTP 401 Unauthorized: bad key",
     None),
    ("get_token_balance_allowance", ("123",), reply(200, {"error": "not enough"}),
     "token balance allowance check failed: exchange error: polymarket: balance-allowance error reply: not enough",
     None),
])
def test_balance_allowance(pm, method, args, scripted, expect, query):
    e = engine(pm)
    pm.script("GET", "/balance-allowance", scripted)
    if isinstance(expect, tuple):
        assert getattr(e, method)(*args) == expect
    else:
        with pytest.raises(RuntimeError) as info:
            getattr(e, method)(*args)
        assert str(info.value) == expect
    if query:
        [r] = pm.requests("GET", "/balance-allowance")
        assert r["query"] == query and r["verdict"]["hmac_ok"]


def test_account_methods_on_other_venues():
    e = z.Engine()
    assert e.check_order_scoring("x") is False
    with pytest.raises(ValueError, match="^get_balance_allowance is only supported for Polymarket$"):
        e.get_balance_allowance()
    with pytest.raises(ValueError, match="^get_token_balance_allowance is only supported for Polymarket$"):
        e.get_token_balance_allowance("1")
    for call in (lambda: e.check_order_scoring("x", "nowhere"), lambda: e.get_balance_allowance("nowhere"),
                 lambda: e.get_token_balance_allowance("1", exchange="nowhere")):
        with pytest.raises(ValueError, match="^unknown exchange: nowhere$"):
            call()
    with pytest.raises(TypeError, match="order_id"):
        e.check_order_scoring(5)


def test_invalid_secret_sends_nothing(pm):
    e = engine(pm, exchange_secret="not+base64")
    with pytest.raises(RuntimeError, match=r"invalid api_secret \(not valid base64 or URL-safe base64\)"):
        e.get_balance_allowance()
    with pytest.raises(RuntimeError, match="invalid api_secret"):
        e.submit_order(req())
    assert pm.log() == []


def test_credentials_never_reach_logs_or_errors(pm, capfd):
    e = engine(pm)
    pm.script("POST", "/order", reply(400, {"error": "bad"}), reply(200, body="<html/>"))
    capfd.readouterr()
    texts = []
    for _ in range(2):
        try:
            e.submit_order(req(size=10.0 + len(texts)))
        except RuntimeError as exc:
            texts.append(str(exc))
    out = "\n".join(log_lines(capfd) + texts)
    assert texts and "PHANTOM" in out
    for secret in (SECRET, PASSPHRASE, API_KEY, KEY):
        assert secret not in out


# --- the whole road -----------------------------------------------------------------------------

def test_engine_trades_end_to_end(pm, tmp_path):
    db = str(tmp_path / "journal.db")
    e = engine(pm, db_path=db)
    oid = e.submit_order(req(size=10.0, price=0.5))
    pm.call("fill", oid, 10.0, trade_id="trade-xyz")
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0  # never twice
    [pos] = e.positions()
    assert (pos.market_id, pos.side, pos.size, pos.avg_entry_price, pos.exchange) == (TOKEN, Y, 10.0, 0.5, "polymarket")
    assert e.open_orders() == []
    with sqlite3.connect(db) as con:
        rows = con.execute("SELECT fill_id, order_id, market_id, price, size, exchange FROM fills").fetchall()
        statuses = [r[0] for r in con.execute("SELECT status FROM order_events WHERE order_id = ?", (oid,))]
    assert rows == [("trade-xyz", oid, TOKEN, 0.5, 10.0, "polymarket")]
    assert statuses[-1] == "filled"
    # the venue reports the position grown elsewhere; reconciliation takes the venue's word
    pm.call("set_positions", [{"asset": TOKEN, "size": 15, "avgPrice": 0.52, "outcome": "Yes"}])
    assert e.sync_positions() == 1
    [pos] = e.positions()
    assert (pos.size, pos.avg_entry_price) == (15.0, 0.52)


# --- money: fees, cash, resolution -------------------------------------------------------------

def crossing_buy(pm, e, size, price, rate=None, **kw):
    """A buy at the ask of a one-level book, filled there at once as a taker."""
    pm.call("set_book", TOKEN, [], [(price, 100)])
    if rate is not None:
        pm.call("set_fee_rate", TOKEN, rate)
    return e.submit_order(req(size=size, price=price, post_only=False, **kw))


# fee = shares * rate * (p * (1 - p)) ** exponent, floored to 0.00001, the market's rate and exponent its
# published fee curve (GET /clob-markets/{condition} "fd": https://docs.polymarket.com/trading/fees,
# https://docs.polymarket.com/api-reference/markets/get-clob-market-info; py-clob-client-v2 1.2.1 client.py `fd.e`)
@pytest.mark.parametrize("rate,exponent,price,size,fee", [
    ("0.03", 1, 0.5, 10.0, 0.075),     # 10 * 0.03 * 0.25
    ("0.072", 1, 0.37, 7.5, 0.12587),  # 0.125874: floored to the venue's 0.00001
    ("0.01", 1, 0.3, 5.0, 0.0105),     # a whole unit that binary arithmetic lands under
    ("0", 1, 0.5, 10.0, 0.0),          # a fee-free market
    ("0.25", 2, 0.4, 10.0, 0.144),     # 10 * 0.25 * 0.24^2 = 0.144
    ("0.072", 2, 0.37, 7.5, 0.02934),  # 7.5 * 0.072 * 0.2331^2 = 0.0293412...
    ("0.02", 2, 0.5, 40.0, 0.05),      # 40 * 0.02 * 0.0625 (the docs' example curve, r 0.02, e 2)
])
def test_a_taker_fill_keeps_the_fee_the_venue_charges(pm, rate, exponent, price, size, fee):
    e = engine(pm)
    pm.call("set_fee_rate", TOKEN, rate, exponent)
    oid = crossing_buy(pm, e, size, price)
    assert e.poll_fills() == 1
    [f] = e.recent_fills()
    charged = pm.call("account")["fees"]
    assert (f.order_id, f.is_maker, f.price, f.size) == (oid, False, price, size)
    assert f.fee == charged[0][1] == fee


def test_makers_pay_nothing_and_a_new_rate_charges_from_its_time_on(pm):
    e = engine(pm)
    pm.call("set_fee_rate", TOKEN, "0.04")
    resting = e.submit_order(req(size=10.0, price=0.4))
    pm.call("fill", resting, 10.0, maker=True)
    crossing_buy(pm, e, 5.0, 0.5)  # 5 * 0.04 * 0.25
    pm.call("set_fee_rate", TOKEN, "0.02")
    crossing_buy(pm, e, 6.0, 0.5)  # 6 * 0.02 * 0.25
    with pytest.raises(RuntimeError, match=re.escape('{"error":"invalid post-only order: order crosses book"}')):
        e.submit_order(req(size=7.0, price=0.5, post_only=True))  # a maker's order would take
    assert e.poll_fills() == 3
    assert [(f.is_maker, f.fee) for f in sorted(e.recent_fills(), key=lambda f: f.fill_id)] == \
        [(True, 0.0), (False, 0.05), (False, 0.03)]
    assert [fee for _, fee in pm.call("account")["fees"]] == [0.0, 0.05, 0.03]


def test_the_balance_reserves_open_buys_and_refuses_what_it_cannot_cover(pm):
    e = engine(pm)
    pm.call("fund", "10")
    pm.call("set_fee_rate", TOKEN, "0.03")
    first = e.submit_order(req(size=10.0, price=0.5))  # rests: 5 + its most fee 0.075 reserved
    refusal = 'polymarket order rejected (400 Bad Request): {"error":"not enough balance / allowance"}'
    with pytest.raises(RuntimeError, match=re.escape(refusal) + "$"):
        e.submit_order(req(size=9.9, price=0.5))  # 4.95 + 0.07425 more than the 4.925 free
    with pytest.raises(RuntimeError, match=re.escape(refusal)):
        e.submit_order(req(size=5.0, price=0.5, order_side=SELL))  # no shares to sell
    e.cancel_order(first)
    crossing_buy(pm, e, 10.2, 0.5)  # now covered: filled at once, paid with its fee 0.0765
    assert pm.call("account")["cash"] == pytest.approx(10 - 5.1 - 0.0765, abs=1e-12)
    assert e.get_balance_allowance() == (pytest.approx(4.8235), pytest.approx(4.8235))
    assert len(order_posts(pm)) == 4


def test_a_resolution_cancels_the_markets_orders_and_pays_its_shares(pm):
    e = engine(pm)
    pm.call("fund", "20")
    crossing_buy(pm, e, 10.0, 0.6, "0.03")  # 6 + 10 * 0.03 * 0.24 = 6.072
    resting = e.submit_order(req(size=5.0, price=0.3))
    message = json.loads(pm.call("resolve", TOKEN, [TOKEN, NEG_TOKEN], 1700000000000))
    assert {k: message[k] for k in ("event_type", "winning_asset_id", "assets_ids", "timestamp")} == \
        {"event_type": "market_resolved", "winning_asset_id": TOKEN, "assets_ids": [TOKEN, NEG_TOKEN],
         "timestamp": "1700000000000"}
    assert not pm.call("order_state", resting)["open"]
    account = pm.call("account")
    assert account["cash"] == pytest.approx(20 - 6.072 + 10, abs=1e-12)
    assert account["settled"] == [[TOKEN, 1.0, 10.0]] and account["holdings"] == {}


def test_a_tick_size_change_is_announced_served_and_enforced(pm):
    e = engine(pm)
    e.submit_order(req(price=0.5))
    message = json.loads(pm.call("change_tick_size", TOKEN, "0.001", 1700000000500))
    assert {k: message[k] for k in ("event_type", "asset_id", "old_tick_size", "new_tick_size")} == \
        {"event_type": "tick_size_change", "asset_id": TOKEN, "old_tick_size": "0.01", "new_tick_size": "0.001"}
    e.submit_order(req(price=0.485))  # on the new grid
    with pytest.raises(ValueError, match=re.escape("polymarket: price 0.4855 is not on the market's tick size 0.001")):
        e.submit_order(req(price=0.4855))


# --- the venue's heartbeats: a guard against a lost client ------------------------------------

def heartbeat_posts(pm):
    return pm.requests("POST", "/heartbeats")


def test_heartbeats_chain_their_ids_and_a_silent_client_loses_its_orders(pm):
    pm.reset(version=2, heartbeat_window=1.5)
    e = engine(pm)
    oid = e.submit_order(req())
    # the venue's own window, whatever is asked
    assert e._arm_guard(30.0) == 10.0 and e._arm_guard(30.0) == 10.0
    first, second = heartbeat_posts(pm)
    assert all(p["verdict"]["hmac_ok"] and p["verdict"]["key_ok"] for p in (first, second))
    assert (first["verdict"]["heartbeat_id"], second["verdict"]["heartbeat_id"]) == (None, "hb-1")
    assert pm.call("order_state", oid)["open"]
    end = time.time() + 10
    while not pm.call("heartbeats")["fired"] and time.time() < end:
        time.sleep(0.1)
    assert pm.call("heartbeats")["fired"] == [[oid]]
    assert not pm.call("order_state", oid)["open"]


def test_a_stale_heartbeat_id_is_replaced_by_the_venues_current_one(pm):
    engine(pm)._arm_guard(30.0)  # another session of the key
    again = engine(pm)
    assert again._arm_guard(30.0) == 10.0
    sent = [(p["verdict"]["heartbeat_id"], json.loads(p["body"]).get("heartbeat_id")) for p in heartbeat_posts(pm)]
    assert [s for s, _ in sent] == [None, None, "hb-1"]
    assert pm.call("heartbeats")["id"] == "hb-2"


def test_run_live_keeps_heartbeats_going_and_lets_them_lapse_at_a_clean_stop(pm):
    import zorvane

    class Resting(zorvane.Strategy):
        def on_start(self):
            self.oid = self.engine.submit_order(req())

    s = Resting()
    result = zorvane.run_live(s, engine(pm), duration=4.0, guard=30)
    ids = [p["verdict"]["heartbeat_id"] for p in heartbeat_posts(pm)]
    # before the first order, then every third of the venue's 10 s
    assert ids[:2] == [None, "hb-1"] and len(ids) == 2
    assert pm.requests()[0]["path"] == "/heartbeats"
    assert result.guards == {"polymarket": "lapsing"}
    assert not pm.call("order_state", s.oid)["open"] and pm.call("heartbeats")["fired"] == []
