"""The Coinbase Advanced Trade client against the loopback fake.

The fake (tests/fakes/coinbase.py) verifies every bearer token with PyJWT
(EdDSA under an Ed25519 key, the CDP default, or ES256 under an EC P-256 key,
as coinbase-advanced-py 1.8.4 coinbase/jwt_generator.py signs them; issuer
"cdp", 120 s lifetime, key name in "kid" and "sub", a uri of method, host and
path without the query) and checks the order body's shape.
Also here: cancels count only on the venue's per-order success, lost order
answers are looked up by client_order_id, and fill history starts at the
client's construction. Nothing here leaves 127.0.0.1.
"""
import base64
import calendar
import gc
import json
import re
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

import _zorvane as z
from fakes.journal import journal_fills, polls_one_fill
from fakes.kit import closed_port_url, fills_once_listed, hub, reply

hub()

_KEY = ec.generate_private_key(ec.SECP256R1())
PKCS8 = _KEY.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                           serialization.NoEncryption()).decode()
SEC1 = _KEY.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                          serialization.NoEncryption()).decode()
PUBLIC = _KEY.public_key().public_bytes(serialization.Encoding.PEM,
                                        serialization.PublicFormat.SubjectPublicKeyInfo).decode()
KEY_NAME = "organizations/0f9e-org/apiKeys/7c1d-key"

# A CDP Ed25519 key: the portal hands out the base64 of its seed and public
# key (64 bytes); coinbase-advanced-py also takes the 32-byte seed alone, and
# a PKCS#8 PEM.
_ED = ed25519.Ed25519PrivateKey.generate()
_ED_SEED = _ED.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())
_ED_RAW_PUBLIC = _ED.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
ED_KEY = base64.b64encode(_ED_SEED + _ED_RAW_PUBLIC).decode()
ED_PUBLIC = _ED.public_key().public_bytes(serialization.Encoding.PEM,
                                          serialization.PublicFormat.SubjectPublicKeyInfo).decode()
ED_FORMS = {
    "seed-and-public": ED_KEY,
    "seed": base64.b64encode(_ED_SEED).decode(),
    "with-newline": ED_KEY + "\n",
    "pkcs8-pem": _ED.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                   serialization.NoEncryption()).decode(),
}
PRODUCT = "BTC-USD"
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
LONG = z.Side.Long


@pytest.fixture
def cb():
    # An engine of an earlier test cancels all its venue's orders when it is
    # collected: let that happen before this test's orders exist.
    gc.collect()
    m = hub().mount("coinbase", "fakes.coinbase:FakeCoinbase", key_name=KEY_NAME, public_pem=PUBLIC)
    m.reset(page_size=100, refuse_cancel=[])
    return m


def engine(cb, **kw):
    args = dict(exchange_type="coinbase", api_url=cb.url, exchange_key=KEY_NAME, exchange_secret=PKCS8)
    args.update(kw)
    return z.Engine(**args)


def req(size=0.5, price=0.125, order_side=BUY, **kw):
    return z.OrderRequest(PRODUCT, LONG, order_side, size, price, **kw)


def token_ok(entry):
    return entry["verdict"]["token_ok"]


# --- tokens and bodies ---------------------------------------------------------------------------

@pytest.mark.parametrize("pem", [PKCS8, SEC1, SEC1.replace("\n", "\\n"), PKCS8.replace("\n", "\\n")],
                         ids=["pkcs8", "sec1", "sec1-escaped", "pkcs8-escaped"])
def test_every_request_carries_a_token_the_venue_accepts(cb, pem):
    e = engine(cb, exchange_secret=pem)
    oid = e.submit_order(req())
    assert e.poll_fills() == 0
    e.cancel_order(oid)
    log = cb.log()
    assert [r["method"] + " " + r["path"] for r in log] == \
        ["POST /orders", "GET /orders/historical/fills", "POST /orders/batch_cancel"]
    assert all(token_ok(r) for r in log), [r["verdict"] for r in log]
    # the fills query stays out of the token
    assert log[1]["query"] == "limit=100"
    assert log[1]["verdict"]["claims"]["uri"] == "GET api.coinbase.com/api/v3/brokerage/orders/historical/fills"
    assert log[0]["verdict"]["claim_keys"] == ["sub", "iss", "nbf", "exp", "uri"]
    assert list(log[0]["verdict"]["header"]) == ["typ", "alg", "kid", "nonce"]
    assert log[0]["verdict"]["header"]["nonce"] != log[2]["verdict"]["header"]["nonce"]


@pytest.mark.parametrize("form", list(ED_FORMS))
def test_an_ed25519_key_places_fills_and_cancels(cb, form):
    cb.reset(public_pem=ED_PUBLIC, page_size=100, refuse_cancel=[])
    e = engine(cb, exchange_secret=ED_FORMS[form])
    filled = e.submit_order(req(size=2.0, price=0.5))
    cb.call("fill", filled, 2.0, 0.5, trade_id="trade-ed")
    assert polls_one_fill(e) == (PRODUCT, LONG, 2.0, 0.5, "coinbase")
    resting = e.submit_order(req())
    e.cancel_order(resting)
    assert not cb.call("order_state", resting)["open"]
    log = cb.log()
    assert {r["method"] + " " + r["path"] for r in log} >= \
        {"POST /orders", "GET /orders/historical/fills", "POST /orders/batch_cancel"}
    assert all(token_ok(r) for r in log), [r["verdict"] for r in log]
    assert {r["verdict"]["header"]["alg"] for r in log} == {"EdDSA"}
    assert list(log[0]["verdict"]["header"]) == ["typ", "alg", "kid", "nonce"]
    assert log[0]["verdict"]["claim_keys"] == ["sub", "iss", "nbf", "exp", "uri"]


def test_an_ed25519_token_is_refused_under_another_key(cb):
    # The fake holds the EC key's public half: the Ed25519 token does not verify.
    e = engine(cb, exchange_secret=ED_KEY)
    with pytest.raises(RuntimeError, match="401"):
        e.submit_order(req())
    [entry] = cb.log()
    assert not token_ok(entry)


@pytest.mark.parametrize("kw,conf,inner", [
    ({}, "limit_limit_gtc", {"base_size": "0.5", "limit_price": "0.125"}),
    ({"price": 0.0125, "size": 3.0}, "limit_limit_gtc", {"base_size": "3", "limit_price": "0.0125"}),
    ({"price": 0.987654321, "time_in_force": z.TimeInForce.FOK}, "limit_limit_fok",
     {"base_size": "0.5", "limit_price": "0.987654321"}),
    ({"price": 0.5, "time_in_force": z.TimeInForce.Day}, "limit_limit_gtc", {"base_size": "0.5", "limit_price": "0.5"}),
    ({"order_type": z.OrderType.Market}, "market_market_ioc", {"base_size": "0.5"}),
])
def test_order_bodies(cb, kw, conf, inner):
    e = engine(cb)
    e.submit_order(req(**kw))
    [post] = cb.requests("POST", "/orders")
    body = json.loads(post["body"])
    assert list(body) == ["client_order_id", "product_id", "side", "order_configuration"]
    assert (body["product_id"], body["side"], body["order_configuration"]) == (PRODUCT, "BUY", {conf: inner})
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", body["client_order_id"])


@pytest.mark.parametrize("secret,why", [
    (None, "the key is empty"),
    ("c2VjcmV0", "an Ed25519 key in base64 decodes to 32 or 64 bytes, not 6"),
    (base64.b64encode(_ED_SEED + _ED_RAW_PUBLIC[:16]).decode(), "decodes to 32 or 64 bytes, not 48"),
    ("not base64 at all: " + ED_KEY, "the key is neither PEM nor base64"),
    (rsa.generate_private_key(65537, 2048).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).decode(),
     "the key is not an EC key"),
    (_KEY.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                        serialization.BestAvailableEncryption(b"pw")).decode(), "PEM label is not PRIVATE KEY"),
], ids=["absent", "hmac", "48-bytes", "not-base64", "rsa", "encrypted"])
def test_unusable_keys_fail_each_request_without_showing_the_key(cb, secret, why):
    e = engine(cb, exchange_secret=secret)
    with pytest.raises(RuntimeError) as info:
        e.submit_order(req())
    text = str(info.value)
    assert text.startswith("exchange error: coinbase: exchange_secret is not a readable Coinbase API key (the base64 "
                           "of an Ed25519 key, or an EC P-256 key in PEM, from portal.cdp.coinbase.com/access/api): ")
    assert why in text
    for line in (secret or "").splitlines():
        if not line.startswith("-----") and len(line) > 8:
            assert line[:16] not in text and line[-16:] not in text
    assert cb.log() == []


def test_empty_secret_is_refused_before_any_request(cb):
    with pytest.raises(ValueError, match="^exchange_secret must not be empty$"):
        engine(cb, exchange_secret="")
    assert cb.log() == []


# --- replies to a submission ---------------------------------------------------------------------

@pytest.mark.parametrize("scripted,error", [
    ([reply(429, {"error": "slow"})], None),
    ([reply(403, body="no trade scope")], "exchange error: coinbase: forbidden (403) -- check API key permissions: "
                                          "no trade scope"),
    ([reply(400, {"error": "INVALID"})], 'exchange error: coinbase order rejected (400 Bad Request): {"error": "INVALID"}'),
    ([reply(200, body="<html>")], "exchange error: coinbase parse error: "),
    ([reply(200, {"success": False, "error_response": {"error": "INSUFFICIENT_FUND"}})],
     'exchange error: coinbase: response missing order_id: {"success":false,"error_response":{"error":"INSUFFICIENT_FUND"}}'),
    ([reply(200, {"order_id": "", "success_response": {"order_id": "from-success"}})], "from-success"),
])
def test_submission_replies(cb, scripted, error):
    e = engine(cb)
    cb.script("POST", "/orders", *scripted)
    if error is None:
        assert e.submit_order(req()).startswith("cb-")
        posts = cb.requests("POST", "/orders")
        assert len(posts) == 2 and all(token_ok(p) for p in posts)
        assert json.loads(posts[0]["body"])["client_order_id"] == json.loads(posts[1]["body"])["client_order_id"]
    elif not error.startswith("exchange error"):
        assert e.submit_order(req()) == error
    else:
        with pytest.raises(RuntimeError) as info:
            e.submit_order(req())
        assert str(info.value).startswith(error)
        assert len(cb.requests("POST", "/orders")) == 1


def test_connection_refused_and_bad_base(cb):
    e = engine(cb, api_url=closed_port_url())
    with pytest.raises(RuntimeError, match="^exchange error: coinbase order failed for BTC-USD: "):
        e.submit_order(req())
    with pytest.raises(ValueError, match="must use https"):
        engine(cb, api_url="http://api.example.com/api/v3/brokerage")


# --- cancels ---------------------------------------------------------------------------------------

def test_cancel_refused_keeps_the_order_tracked(cb):
    cb.reset(refuse_cancel=["cb-0001"], page_size=100)
    e = engine(cb)
    oid = e.submit_order(req())
    assert oid == "cb-0001"
    with pytest.raises(RuntimeError, match="coinbase cancel refused for order cb-0001: COMMANDER_REJECTED_CANCEL_ORDER"):
        e.cancel_order(oid)
    assert e.cancel_market(PRODUCT) == 0
    assert len(cb.requests("POST", "/orders/batch_cancel")) == 2  # still tracked, so tried again
    assert cb.call("order_state", oid)["open"]


def test_cancel_all_pages_until_nothing_is_open(cb):
    cb.reset(page_size=40, refuse_cancel=[])
    cb.call("add_open", 150)
    e = engine(cb)
    e.submit_order(req())
    assert e.cancel_all() == 151
    assert cb.call("open_count") == 0
    lists = cb.requests("GET", "/orders/historical/batch")
    assert all(token_ok(r) for r in lists)
    # four pages of OPEN orders, then the orders in the venue's other live states
    assert [r["query"].split("&")[0] for r in lists] == ["order_status=OPEN"] * 4 + ["order_status=PENDING"]
    assert lists[1]["verdict"]["claims"]["uri"] == "GET api.coinbase.com/api/v3/brokerage/orders/historical/batch"
    batches = [json.loads(r["body"])["order_ids"] for r in cb.requests("POST", "/orders/batch_cancel")]
    assert [len(b) for b in batches] == [100, 51]


@pytest.mark.parametrize("scripted,text", [
    (reply(200, body="not json"), "coinbase cancel-all list parse error: "),
    (reply(500, body="down"), "coinbase cancel-all list failed (500 Internal Server Error): down"),
])
def test_unreadable_open_order_list_is_an_error(cb, capfd, scripted, text):
    e = engine(cb)
    oid = e.submit_order(req())
    cb.script("GET", "/orders/historical/batch", scripted)
    capfd.readouterr()
    e.cancel_all()
    out = capfd.readouterr().out
    assert "cancel_all failed on exchange" in out and text in out
    # not "0 cancelled with the tracker cleared": the order is still reached later
    assert e.cancel_all() == 1 and not cb.call("order_state", oid)["open"]


# --- fills and positions ---------------------------------------------------------------------------

def test_partial_fill_keeps_the_order_and_full_fill_releases_it(cb):
    e = engine(cb)
    oid = e.submit_order(req(size=2.0, price=0.5))
    cb.call("fill", oid, 0.5, 0.5)
    assert e.poll_fills() == 1
    assert e.cancel_market(PRODUCT) == 1  # the remainder is still reached
    oid2 = e.submit_order(req(size=2.0, price=0.6))
    cb.call("fill", oid2, 1.5, 0.6)
    cb.call("fill", oid2, 0.5, 0.6)
    assert e.poll_fills() == 2
    n = len(cb.requests("POST", "/orders/batch_cancel"))
    assert e.cancel_market(PRODUCT) == 0 and len(cb.requests("POST", "/orders/batch_cancel")) == n


def test_fill_paging_ids_and_repeats(cb):
    cb.reset(page_size=2, refuse_cancel=[])
    e = engine(cb)
    oid = e.submit_order(req(size=40, price=0.5))
    later = time.time() + 60
    when = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(later)) + ".25Z"
    for _ in range(4):
        cb.call("fill", oid, 1, 0.5, trade_time=when)
    cb.call("fill", oid, 1, 0.5, trade_id=False, trade_time=when)
    assert e.poll_fills() == 5
    assert [r["query"] for r in cb.requests("GET", "/orders/historical/fills")] == \
        ["limit=100", "limit=100&cursor=2", "limit=100&cursor=4"]
    assert e.poll_fills() == 0  # the id-less fill is recognised by its content
    cb.call("fill", oid, 1, 0.5, trade_time=when)
    assert e.poll_fills() == 1
    fills = e.recent_fills()
    assert all(f.side == LONG and f.exchange == "coinbase" and not f.is_maker for f in fills)
    assert {f.timestamp for f in fills} == {calendar.timegm(time.gmtime(later)) + 0.25}


@pytest.mark.parametrize("scripted", [reply(500), reply(401), reply(200, body="nope"), reply(200, {"fills": 3})])
def test_fill_poll_never_fails(cb, scripted):
    e = engine(cb)
    cb.script("GET", "/orders/historical/fills", scripted)
    assert e.poll_fills() == 0


def test_accounts_become_positions(cb):
    e = engine(cb)
    cb.call("set_accounts", [
        {"currency": "BTC", "available_balance": {"value": "0.25", "currency": "BTC"}, "hold": {"value": "0.05"}},
        {"currency": "USD", "available_balance": {"value": "100"}, "hold": {"value": "0"}},
        {"currency": "ETH", "available_balance": {"value": "0"}, "hold": {"value": "0"}},
    ])
    assert e.sync_positions() == 1
    [p] = e.positions()
    assert (p.market_id, p.side, p.size, p.exchange) == ("BTC", LONG, 0.3, "coinbase")


# --- the whole road --------------------------------------------------------------------------------

def test_engine_trades_end_to_end(cb, tmp_path):
    db = str(tmp_path / "journal.db")
    e = engine(cb, db_path=db)
    assert e.exchange_name() == "coinbase"
    oid = e.submit_order(req(size=2.0, price=0.5))
    cb.call("fill", oid, 2.0, 0.5, trade_id="trade-c1")
    assert polls_one_fill(e) == (PRODUCT, LONG, 2.0, 0.5, "coinbase")
    assert journal_fills(db) == [("trade-c1", oid, PRODUCT, 0.5, 2.0, "coinbase")]


def test_add_exchange_coinbase(cb):
    e = z.Engine()
    assert e.add_exchange("coinbase", api_url=cb.url, exchange_key=KEY_NAME, exchange_secret=SEC1) == "coinbase"
    oid = e.submit_order(req(), exchange="coinbase")
    assert cb.call("order_state", oid)["open"]


# --- a cancel is done only on the venue's word ------------------------------------------------------

OID = "cb-0001"  # the first order of a freshly reset fake


@pytest.mark.parametrize("answer,text,gone", [
    (reply(200, {"results": [{"success": True, "failure_reason": "UNKNOWN_CANCEL_FAILURE_REASON", "order_id": OID}]}),
     None, True),
    (reply(200, body="<html>maintenance</html>"), "coinbase cancel failed for order cb-0001: unreadable reply", False),
    (reply(200, {"error": "INTERNAL", "message": "try later"}), "the reply carries no result for the order", False),
    (reply(200, {"results": []}), "the reply carries no result for the order", False),
    (reply(200, {"results": [{"success": True, "order_id": "cb-9999"}]}), "carries no result for the order", False),
    (reply(200, {"results": [{"success": False, "failure_reason": "UNKNOWN_CANCEL_ORDER", "order_id": OID}]}),
     "coinbase cancel refused for order cb-0001: UNKNOWN_CANCEL_ORDER", True),
    (reply(200, {"results": [{"success": False, "failure_reason": "ORDER_IS_FULLY_FILLED", "order_id": OID}]}),
     "coinbase cancel refused for order cb-0001: ORDER_IS_FULLY_FILLED", True),
    (reply(404, {"error": "NOT_FOUND"}), "coinbase cancel failed (404 Not Found)", False),
    (reply(500, body="down"), "coinbase cancel failed (500 Internal Server Error): down", False),
], ids=["success", "not-json", "error-without-results", "empty-results", "other-order", "unknown-order",
        "fully-filled", "404", "500"])
def test_cancel_replies(cb, answer, text, gone):
    e = engine(cb)
    assert e.submit_order(req()) == OID
    cb.script("POST", "/orders/batch_cancel", answer)
    if text is None:
        e.cancel_order(OID)
    else:
        with pytest.raises(RuntimeError, match=re.escape(text)):
            e.cancel_order(OID)
    if gone:
        # The scripted answer bypassed the fake: its own list agrees with it now.
        cb.call("set_status", OID, "CANCELLED")
    # an order the venue did not report gone is still reached by a market cancel
    n = len(cb.requests("POST", "/orders/batch_cancel"))
    assert e.cancel_market(PRODUCT) == (0 if gone else 1)
    assert len(cb.requests("POST", "/orders/batch_cancel")) == n + (0 if gone else 1)


def test_amend_of_a_fully_filled_order_places_nothing(cb):
    e = engine(cb)
    oid = e.submit_order(req(size=2.0, price=0.5))
    cb.call("fill", oid, 2.0, 0.5)  # the engine has not polled it yet
    with pytest.raises(RuntimeError, match="ORDER_IS_FULLY_FILLED"):
        e.amend_order(oid, new_price=0.55)
    assert len(cb.requests("POST", "/orders")) == 1
    assert cb.call("order_count") == 1


@pytest.mark.parametrize("answer", [reply(200, body="nope"), reply(200, {"error": "INTERNAL"})])
def test_cancel_all_counts_only_confirmed_cancels(cb, answer, capfd):
    e = engine(cb)
    oid = e.submit_order(req())
    cb.script("POST", "/orders/batch_cancel", answer)
    assert e.cancel_all() == 0
    assert "cancel-all reply carries no per-order results" in capfd.readouterr().out
    assert cb.call("order_state", oid)["open"]
    assert e.cancel_all() == 1 and not cb.call("order_state", oid)["open"]


# --- lost answers ------------------------------------------------------------------------------------

@pytest.mark.parametrize("lost", [reply(500, body="internal"), reply(504), reply(200, body="<html>"),
                                  reply(200, {"success": True}), reply(close=True)],
                         ids=["500", "504", "unreadable-2xx", "no-order-id", "connection-dropped"])
def test_placed_order_whose_answer_was_lost_is_found(cb, lost):
    e = engine(cb)
    cb.call("apply_then", lost)
    assert e.submit_order(req()) == OID
    assert len(cb.requests("POST", "/orders")) == 1 and cb.call("order_count") == 1
    [look] = cb.requests("GET", "/orders/historical/batch")
    assert token_ok(look) and "product_ids=BTC-USD" in look["query"] and "start_date=" in look["query"]
    assert e.cancel_market(PRODUCT) == 1  # tracked like any accepted order


@pytest.mark.parametrize("duplicates", ["return_existing", "reject"])
def test_retried_429_that_was_applied_places_one_order(cb, duplicates):
    e = engine(cb)
    cb.call("set_duplicates", duplicates)
    cb.call("apply_then", reply(429))
    assert e.submit_order(req()) == OID
    posts = cb.requests("POST", "/orders")
    assert len(posts) == 2 and cb.call("order_count") == 1
    assert len({json.loads(p["body"])["client_order_id"] for p in posts}) == 1


def test_lost_answer_of_an_order_the_venue_does_not_hold_is_a_rejection(cb):
    e = engine(cb)
    cb.script("POST", "/orders", reply(502, body="bad gateway"))
    with pytest.raises(RuntimeError, match=re.escape("coinbase order rejected (502 Bad Gateway): bad gateway")):
        e.submit_order(req())
    assert cb.call("order_count") == 0


def test_lost_answer_that_cannot_be_looked_up_is_outcome_unknown(cb, capfd):
    e = engine(cb)
    cb.call("apply_then", reply(503))
    cb.script("GET", "/orders/historical/batch", reply(500, body="busy"))
    with pytest.raises(RuntimeError, match="coinbase: order outcome unknown for BTC-USD"):
        e.submit_order(req())
    assert "coinbase: order may be live, outcome unknown" in capfd.readouterr().out
    assert len(cb.requests("POST", "/orders")) == 1


# --- fill history starts at the client's construction -----------------------------------------------

def test_fills_from_before_the_client_are_history(cb):
    cb.reset(page_size=2, refuse_cancel=[])
    old = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 3600))
    for n in range(3):
        cb.call("add_fill", {"trade_id": f"old-{n}", "order_id": "x", "product_id": PRODUCT, "price": "1",
                             "size": "1", "commission": "0", "side": "BUY", "trade_time": old})
    e = engine(cb)
    assert e.poll_fills() == 0
    assert len(cb.requests("GET", "/orders/historical/fills")) == 1  # paging stops at history
    oid = e.submit_order(req(size=2.0, price=0.5))
    cb.call("fill", oid, 2.0, 0.5, trade_id="new-1")
    assert e.poll_fills() == 1
    assert [f.fill_id for f in e.recent_fills()] == ["new-1"]


@pytest.mark.parametrize("stream", ["on", "off"])
def test_fills_of_orders_this_client_never_placed_are_not_booked(monkeypatch, capfd, stream):
    # Another session's order on the same account: its fills are theirs, told once at WARN, whether the
    # fill list or the user stream gives them first.
    from test_venue_user_streams import Coinbase, started
    gc.collect()
    v = Coinbase(monkeypatch)
    monkeypatch.setenv("ZORVANE_COINBASE_USER_STREAM", stream)
    other = engine(v.m)
    e = started(v) if stream == "on" else v.engine()
    try:
        oid = v.order(e)
        theirs = other.submit_order(req(size=1.0, price=0.125))
        capfd.readouterr()
        before = v.listings()
        v.m.call("fill", theirs, 1.0, 0.125, trade_id="theirs-1", push=stream == "on")
        v.m.call("fill", oid, v.size, 0.125, trade_id="ours-1", push=stream == "on")
        assert fills_once_listed(e, v.listings, before) == 1
        assert [(f.order_id, f.size) for f in e.recent_fills()] == [(oid, v.size)]
        [pos] = e.positions()
        assert (pos.market_id, pos.size) == (PRODUCT, v.size)
        lines = [re.sub(r"\x1b\[[0-9;]*m", "", x) for x in capfd.readouterr().out.splitlines() if "fill refused" in x]
        [line] = [x for x in lines if " WARN " in x]
        assert "coinbase: fill refused, it names no order of this client's" in line
        assert 'fill_id="theirs-1"' in line and f'order_id="{theirs}"' in line
    finally:
        e._shutdown()
        other._shutdown()


# --- the fill list's walks: what was read ends them, nothing of ours is skipped ---------------------

def listings(cb):
    return len(cb.requests("GET", "/orders/historical/fills"))


def iso_of(ts):
    from fakes.coinbase import iso
    return iso(ts)


@pytest.mark.parametrize("foreign", [300, 1500])
def test_other_programs_fills_are_read_once(cb, capfd, foreign):
    # Another program trades on the account: its fills are refused once (told at WARN), and then end later
    # walks as our own handed-out fills do, so each poll asks for the newest page alone however many there are.
    e = engine(cb)
    oid = e.submit_order(req(size=10.0, price=0.5))
    cb.call("set_clock_ahead", foreign + 500)  # every fill below is stamped in the venue's past
    start = time.time() + 1
    cb.call("fill_foreign", foreign, start, 1.0)
    assert e.poll_fills() == 0
    assert listings(cb) == foreign // 100
    for _ in range(3):
        assert e.poll_fills() == 0
    assert listings(cb) == foreign // 100 + 3
    # Ours, listed newest: one page.
    cb.call("fill", oid, 2.0, 0.5, trade_id="ours-1", push=False)
    assert e.poll_fills() == 1 and listings(cb) == foreign // 100 + 4
    # More of theirs above another of ours: the new pages and the one that holds a fill read before.
    cb.call("fill", oid, 1.0, 0.5, trade_id="ours-2", push=False)
    cb.call("fill_foreign", 250, start + foreign, 1.0)
    assert e.poll_fills() == 1 and listings(cb) == foreign // 100 + 4 + 3
    assert [f.fill_id for f in e.recent_fills()] == ["ours-1", "ours-2"]
    warned = [x for x in capfd.readouterr().out.splitlines() if " WARN " in x and "fill refused" in x]
    assert len(warned) == foreign + 250


def under_foreign_fills(cb):
    """An engine with one resting order of ours (10 at 0.5) on a venue whose clock runs 200 s ahead and
    whose fill list holds 100 fills of other programs from a second on (ten pages of 10); returns
    (engine, order id, the foreign fills' first time)."""
    cb.reset(page_size=10, refuse_cancel=[])
    e = engine(cb)
    oid = e.submit_order(req(size=10.0, price=0.5))
    cb.call("set_clock_ahead", 200)
    start = time.time() + 1
    cb.call("fill_foreign", 100, start, 1.0)
    return e, oid, start


def test_a_fill_listed_late_below_fills_already_read_is_booked(cb):
    # The list is sorted by creation: a fill that shows up late sits among fills of its own time, below ones
    # read before. Walks go on past fills read before while they are within a little of the newest.
    e, oid, start = under_foreign_fills(cb)
    assert e.poll_fills() == 0 and listings(cb) == 10
    late = cb.call("listed_fill", oid, PRODUCT, "0.5", "2", trade_time=iso_of(start + 74), trade_id="ours-late")
    cb.call("list_late", late, 25)  # page 3, among the fills made at its time
    assert e.poll_fills() == 1
    assert [(f.fill_id, f.size) for f in e.recent_fills()] == [("ours-late", 2.0)]
    assert listings(cb) <= 10 + 4
    before = listings(cb)
    assert e.poll_fills() == 0 and listings(cb) - before <= 4


def under_foreign_fills_after_ours(cb):
    """An engine with one order of ours (10 at 0.5) filled 2 at its start, then 250 fills of other programs
    (25 pages of 10) on a venue whose clock runs 400 s ahead; returns (engine, order id)."""
    cb.reset(page_size=10, refuse_cancel=[])
    e = engine(cb)
    oid = e.submit_order(req(size=10.0, price=0.5))
    cb.call("set_clock_ahead", 400)
    start = time.time() + 1
    cb.call("fill", oid, 2.0, 0.5, trade_id="ours-old", trade_time=iso_of(start), push=False)
    cb.call("fill_foreign", 250, start + 1, 1.0)
    return e, oid


@pytest.mark.parametrize("cut", ["a page fails", "the page limit"])
def test_a_walk_cut_short_goes_on_at_the_next_poll(cb, cut):
    # A walk that stops before it reaches what was read (a page that fails, more new fills than a poll's
    # pages) leaves its place: the next poll reads the newest page, then goes on from there.
    e, oid = under_foreign_fills_after_ours(cb)
    if cut == "a page fails":
        cb.call("serve_fill_pages", 5)
    assert e.poll_fills() == 0
    cb.call("serve_fill_pages", None)
    first = listings(cb)
    assert first == {"a page fails": 6, "the page limit": 20}[cut]
    cb.call("fill", oid, 1.0, 0.5, trade_id="ours-new", push=False)
    # 20 pages a poll: the newest ones, then on from where the cut walk stopped.
    assert sum(e.poll_fills() for _ in range(3)) == 2
    assert sorted(f.fill_id for f in e.recent_fills()) == ["ours-new", "ours-old"]
    before = listings(cb)
    assert e.poll_fills() == 0 and listings(cb) - before == 1


def test_an_adopted_orders_fills_read_after_a_restart_walk_cut_short_count_once(cb, tmp_path):
    # Another session's order filled twice while the trader was down; the restart's walk reads the newest
    # page (one fill of it) and fails at the next: the order carries the venue's 1.0, positions 0.5. The
    # next polls go on from the cut and read the other fill, and a fill made since: the old one goes to
    # positions and the journal alone, the new one onto the order too, in whichever order they come.
    import zorvane
    cb.reset(page_size=10, refuse_cancel=[])
    db = str(tmp_path / "journal.db")
    other = engine(cb)
    theirs = other.submit_order(req(size=3.0, price=0.5))
    made = time.time()  # after its placing, before the restart's listing
    cb.call("fill", theirs, 0.5, 0.5, trade_id="old-1", trade_time=iso_of(made), push=False)
    cb.call("fill_foreign", 15, made, 0.0)
    cb.call("fill", theirs, 0.5, 0.5, trade_id="old-2", trade_time=iso_of(made), push=False)
    cb.call("serve_fill_pages", 1)
    e = engine(cb, db_path=db)
    e.recover_state()
    cb.call("serve_fill_pages", None)
    assert {o.id: o.filled_size for o in e.open_orders()} == {theirs: 1.0}
    assert [p.size for p in e.positions()] == [0.5]
    [short] = zorvane.unread_fills(e)
    assert (short.order_id, short.venue_filled, short.booked, short.unread) == (theirs, 1.0, 0.5, 0.5)

    cb.call("fill", theirs, 0.25, 0.5, trade_id="new", trade_time=iso_of(time.time() + 1), push=False)
    end = time.time() + 10
    while sum(p.size for p in e.positions()) < 1.25 and time.time() < end:
        e.poll_fills()
    e.poll_fills()
    assert cb.call("order_state", theirs)["filled"] == 1.25
    assert {o.id: o.filled_size for o in e.open_orders()} == {theirs: 1.25}
    assert [p.size for p in e.positions()] == [1.25]
    assert sorted(f.fill_id for f in e.recent_fills()) == ["new", "old-1", "old-2"]
    assert sorted((r[0], r[4]) for r in journal_fills(db)) == [("new", 0.25), ("old-1", 0.5), ("old-2", 0.5)]
    assert zorvane.unread_fills(e) == []


def test_a_fill_of_an_order_whose_answer_was_lost_is_booked_once_it_is_found(cb, capfd):
    # The venue placed the order but its answer was lost and the look-up failed: the engine holds it. Its
    # fill, listed among other programs' fills, is parked (not refused as another's) while it is held, and
    # booked once the venue names the order, though later walks no longer reach it.
    import zorvane
    e = engine(cb)
    e.submit_order(req(size=10.0, price=0.5))
    cb.call("apply_then", reply(503, body="busy"))
    # Down for the placement's look-up and for the one the next poll makes first.
    cb.script("GET", "/orders/historical/batch", reply(500, body="look-up down"), reply(500, body="look-up down"))
    with pytest.raises(zorvane.OrderOutcomeUnknownError):
        e.submit_order(req(size=2.0, price=0.5))
    [client_id] = [o.id for o in e.open_orders() if not o.id.startswith("cb-")]
    venue_id = cb.call("order_id_for", json.loads(cb.requests("POST", "/orders")[-1]["body"])["client_order_id"])
    cb.call("set_clock_ahead", 400)
    start = time.time() + 1
    cb.call("fill", venue_id, 1.0, 0.5, trade_id="held-1", trade_time=iso_of(start), push=False)
    cb.call("fill_foreign", 300, start + 1, 1.0)
    capfd.readouterr()
    assert e.poll_fills() == 0  # a poll asks about a held order at most once a second: this one, not found
    assert listings(cb) == 4  # 301 fills: four pages
    out = capfd.readouterr().out
    assert "held-1" not in "".join(x for x in out.splitlines() if " WARN " in x)
    e.cancel(client_id)  # looks the order up: the venue names it
    assert e.poll_fills() == 1
    [f] = [f for f in e.recent_fills() if f.fill_id == "held-1"]
    assert (f.order_id, f.size) == (venue_id, 1.0)
    assert e.poll_fills() == 0
    [pos] = e.positions()
    assert pos.size == 1.0


# --- fills the walks cannot meet: listed long late, or hidden by a fill stamped far ahead -------------

def fill_requests(cb):
    """The fill list requests by kind: the walks' (unfiltered) and the reads of one order's fills."""
    walks = [r for r in cb.requests("GET", "/orders/historical/fills") if "order_ids=" not in r["query"]]
    by_order = [r for r in cb.requests("GET", "/orders/historical/fills") if "order_ids=" in r["query"]]
    return walks, by_order


def status_reads(cb):
    return [r for r in cb.requests("GET", "/orders/historical/batch") if "order_ids=" in r["query"]]


def booked(e):
    return sorted((f.fill_id, f.size) for f in e.recent_fills())


def test_a_fill_of_ours_listed_a_minute_late_below_fills_read_before_is_booked_once(cb):
    # Made 60 s before the newest fill and listed only now, among the fills of its time: below fills read
    # before that are older than the walks' margin, so no walk meets it. The venue's filled size of its
    # order says it is missing; that order's own fills are read and the missing one booked, once; the one
    # a walk booked before is listed there too and not booked again.
    e, oid, start = under_foreign_fills(cb)
    cb.call("fill", oid, 1.0, 0.5, trade_id="ours-early", trade_time=iso_of(start + 100), push=False)
    assert e.poll_fills() == 1 and listings(cb) == 11
    cb.call("fill", oid, 2.0, 0.5, trade_id="ours-late", trade_time=iso_of(start + 40), push=False, at=60)
    assert e.poll_fills() == 0  # the walk ends above it
    end = time.time() + 20
    while booked(e) != [("ours-early", 1.0), ("ours-late", 2.0)] and time.time() < end:
        e.poll_fills()
        time.sleep(0.1)
    assert booked(e) == [("ours-early", 1.0), ("ours-late", 2.0)]
    walks, by_order = fill_requests(cb)
    assert [r["query"] for r in by_order] == [f"order_ids={oid}&limit=100"]
    assert all(token_ok(r) for r in by_order + status_reads(cb))
    assert status_reads(cb)[0]["query"] == f"order_ids={oid}&limit=100"
    # Later checks find nothing lacking: nothing is booked twice, no order's fills read again.
    end = time.time() + 6
    while len(status_reads(cb)) < 2 and time.time() < end:
        assert e.poll_fills() == 0
        time.sleep(0.1)
    assert len(status_reads(cb)) == 2 and len(fill_requests(cb)[1]) == 1
    assert booked(e) == [("ours-early", 1.0), ("ours-late", 2.0)]
    [pos] = e.positions()
    assert pos.size == 3.0


def test_a_fill_booked_from_its_orders_own_fills_is_not_booked_again_when_a_walk_meets_it(cb):
    # The first walk is cut short high up (its later pages fail) and stays so while the order's status
    # shows its fill far below lacking: that order's own fills book it. Then the cut walk goes on down
    # and meets it: read before, it is not booked again.
    e, oid = under_foreign_fills_after_ours(cb)
    end = time.time() + 20
    while not booked(e) and time.time() < end:
        cb.call("serve_fill_pages", 1)  # the newest page alone: the walk cannot go on
        e.poll_fills()
        time.sleep(0.1)
    assert booked(e) == [("ours-old", 2.0)] and len(fill_requests(cb)[1]) == 1
    cb.call("serve_fill_pages", None)
    before = listings(cb)
    for _ in range(3):
        assert e.poll_fills() == 0
    assert listings(cb) - before >= 25  # down to the bottom, where the fill is
    assert booked(e) == [("ours-old", 2.0)]
    [pos] = e.positions()
    assert pos.size == 2.0


def test_a_rate_limited_order_read_waits_then_books_the_late_fill_once(cb, capfd):
    # The venue answers the first status read with 429: the next one comes after a longer wait, not at
    # the next poll, and finds the order lacking the fill listed late.
    e, oid, start = under_foreign_fills(cb)
    assert e.poll_fills() == 0
    cb.call("fill", oid, 2.0, 0.5, trade_id="ours-late", trade_time=iso_of(start + 40), push=False, at=60)
    cb.script("GET", "/orders/historical/batch", reply(429, {"error": "RATE_LIMIT_EXCEEDED"}))
    capfd.readouterr()
    end = time.time() + 30
    while not booked(e) and time.time() < end:
        e.poll_fills()
        time.sleep(0.1)
    assert booked(e) == [("ours-late", 2.0)]
    assert len(status_reads(cb)) == 2 and len(fill_requests(cb)[1]) == 1
    [line] = [x for x in capfd.readouterr().out.splitlines() if "rate limited (429) reading orders" in x]
    assert " WARN " in line and "wait_secs=10" in line


def test_a_fill_stamped_a_day_ahead_does_not_hide_fills_listed_late_below(cb):
    # Another program's fill stamped a day past the venue's clock sits on top. Taken as the newest fill,
    # every fill read before would end the walks at once, and ours, listed 25 s late a few pages down
    # (within the walks' margin), would be met by no walk.
    e, oid, start = under_foreign_fills(cb)
    cb.call("fill_foreign", 1, start + 86_400, 0.0)
    assert e.poll_fills() == 0
    before = listings(cb)
    cb.call("fill", oid, 2.0, 0.5, trade_id="ours-late", trade_time=iso_of(start + 75), push=False, at=26)
    assert e.poll_fills() == 1  # by the walk itself: no order's fills read
    assert booked(e) == [("ours-late", 2.0)]
    assert listings(cb) - before <= 5 and fill_requests(cb)[1] == []


def test_a_quiet_account_asks_one_page_a_poll_and_reads_no_orders_fills(cb):
    # Another program trades, ours rests unfilled: each poll asks for the newest page alone; the one
    # status read of our order finds nothing lacking, so none of its fills are read.
    e = engine(cb)
    e.submit_order(req(size=10.0, price=0.5))
    cb.call("set_clock_ahead", 400)
    cb.call("fill_foreign", 300, time.time() + 1, 1.0)
    assert e.poll_fills() == 0
    first = listings(cb)
    assert first == 3
    polls, end = 0, time.time() + 7
    while time.time() < end:
        assert e.poll_fills() == 0
        polls += 1
        time.sleep(0.1)
    walks, by_order = fill_requests(cb)
    assert len(walks) - first == polls and by_order == []
    assert len(status_reads(cb)) == 1


def poll_until(e, done, secs):
    end = time.time() + secs
    while not done() and time.time() < end:
        e.poll_fills()
        time.sleep(0.1)


def test_a_fill_naming_our_order_on_the_other_side_is_not_booked(cb, capfd):
    # The venue lists a fill of our buy order as a sell: not that order's, so not booked (as a sell or at
    # all), told at WARN; read again, it is not told again.
    e = engine(cb)
    oid = e.submit_order(req(size=10.0, price=0.5))
    cb.call("fill", oid, 2.0, 0.5, trade_id="wrong-side", side="SELL", push=False)
    cb.call("fill", oid, 1.0, 0.5, trade_id="ours", push=False)
    capfd.readouterr()
    assert e.poll_fills() == 1
    assert [(f.fill_id, f.order_side) for f in e.recent_fills()] == [("ours", BUY)]
    warned = [x for x in capfd.readouterr().out.splitlines() if "on the other side" in x]
    assert len(warned) == 1 and " WARN " in warned[0] and 'fill_id="wrong-side"' in warned[0]
    cb.call("fill", oid, 1.0, 0.5, trade_id="ours-2", push=False)
    assert e.poll_fills() == 1
    assert not [x for x in capfd.readouterr().out.splitlines() if "on the other side" in x]


@pytest.mark.parametrize("kw", [{"side": "SELL"}, {"product_id": "ETH-USD"}], ids=["other-side", "other-product"])
def test_an_orders_own_fills_book_only_what_is_that_orders(cb, kw):
    # The order's status counts a fill listed late (no walk meets it); the order's own fills show it on the
    # other side or product than the order's: read, and not booked.
    e, oid, start = under_foreign_fills(cb)
    assert e.poll_fills() == 0
    cb.call("fill", oid, 2.0, 0.5, trade_id="late", trade_time=iso_of(start + 40), push=False, at=60, **kw)
    poll_until(e, lambda: fill_requests(cb)[1], 20)
    assert len(fill_requests(cb)[1]) == 1
    e.poll_fills()
    assert booked(e) == [] and e.positions() == []


def test_a_figure_from_before_the_cancel_does_not_show_a_cancelled_order_complete(cb):
    # The open-order listing of a cancel-all says the order filled nothing (a listing from just before its
    # fill); the cancel's reply carries no figure, and the next status read fails. The order filled 2 before
    # its cancel, a fill no walk can read: the old figure does not close the order's check, the next status
    # read finds it lacking and its own fills book the fill.
    e = engine(cb)
    oid = e.submit_order(req(size=10.0, price=0.5))
    cb.call("fill", oid, 2.0, 0.5, trade_id="before-cancel", push=False)
    cb.call("serve_fill_pages", 0)  # the whole fill list fails: only the order's own fills are served
    row = cb.call("listed", oid)
    row.update(filled_size="0", status="OPEN")
    cb.script("GET", "/orders/historical/batch", reply(200, {"orders": [row], "has_next": False, "cursor": ""}),
              reply(200, {"orders": [], "has_next": False, "cursor": ""}),
              reply(500, body="busy"))
    assert e.cancel_all() == 1
    poll_until(e, lambda: booked(e), 30)
    assert booked(e) == [("before-cancel", 2.0)]
    assert [r["query"].split("&")[0] for r in status_reads(cb)] == [f"order_ids={oid}"] * 2


def test_an_order_whose_fills_never_list_does_not_keep_the_others_unread(cb):
    # Eleven orders count fills that the fill list does not show; a twelfth's fill is listed, late. A check
    # reads ten orders' own fills: the next reads the others, and the twelfth's fill is booked.
    cb.reset(page_size=10, refuse_cancel=[])
    e = engine(cb)
    stuck = [e.submit_order(req(size=10.0 + n, price=0.5)) for n in range(11)]
    late = e.submit_order(req(size=30.0, price=0.5))
    cb.call("set_clock_ahead", 200)
    start = time.time() + 1
    cb.call("fill_foreign", 100, start, 1.0)
    assert e.poll_fills() == 0
    for oid in stuck:
        cb.call("fill", oid, 1.0, 0.5, push=False, listed=False)
    cb.call("fill", late, 2.0, 0.5, trade_id="late", trade_time=iso_of(start + 40), push=False, at=60)
    poll_until(e, lambda: booked(e), 30)
    assert booked(e) == [("late", 2.0)]
    assert len(fill_requests(cb)[1]) <= 20  # ten a check


def test_an_order_whose_last_update_was_lost_is_read_while_the_user_channel_is_up(monkeypatch):
    # With the channel up, orders are held to the figures its updates give. The update of a fill and the one
    # of the order's cancel are lost on the way: the cancel's reply says it finished, with no figure. Its
    # status is read, not taken from the channel's last word (nothing filled), and the fill is booked well
    # before the next reconciling walk (60 s).
    from test_venue_user_streams import Coinbase, started
    gc.collect()
    v = Coinbase(monkeypatch)
    e = started(v)
    try:
        oid = v.order(e)
        v.call("mute_stream", True)
        v.m.call("fill", oid, 1.0, 0.125, trade_id="unheard")
        e.cancel_order(oid)
        poll_until(e, lambda: booked(e), 20)
        assert booked(e) == [("unheard", 1.0)]
        assert [r["query"].split("&")[0] for r in status_reads(v.m)] == [f"order_ids={oid}"]
    finally:
        e._shutdown()
