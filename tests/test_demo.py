"""zorvane.demo.venue, the loopback CLOB of the first live run: it listens on 127.0.0.1 only, serves no
request without the demo account's L2 credentials and signature, answers a malformed order with a 400
that places nothing, and refuses a post-only order that would cross the stream's book as the venue does."""
import base64
import hashlib
import hmac
import json
import time
import urllib.error
import urllib.request

import pytest

pytest.importorskip("websockets")

from zorvane.demo import TOKENS, Stream  # noqa: E402
from zorvane.demo import venue as demo  # noqa: E402


@pytest.fixture(scope="module")
def venue():
    stream = Stream()
    v = demo.Venue(stream)
    yield v
    v.stop()
    stream.stop()


def call(v, method, path, body=None, *, key=demo.API_KEY, secret=demo.SECRET):
    text = "" if body is None else (body if isinstance(body, str) else json.dumps(body))
    stamp = str(int(time.time()))
    mac = hmac.new(base64.urlsafe_b64decode(secret), f"{stamp}{method}{path}{text}".encode(), hashlib.sha256)
    headers = {"POLY_API_KEY": key, "POLY_PASSPHRASE": demo.PASSPHRASE, "POLY_TIMESTAMP": stamp,
               "POLY_SIGNATURE": base64.urlsafe_b64encode(mac.digest()).decode(), "Content-Type": "application/json"}
    request = urllib.request.Request(v.url + path, data=text.encode() or None, method=method, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as refused:
        return refused.code, json.loads(refused.read())


def order(token, side, price, size, post_only=True):
    usd, shares = round(price * size * 1e6), round(size * 1e6)
    maker, taker = (usd, shares) if side == "BUY" else (shares, usd)
    return {"order": {"tokenId": token, "side": side, "makerAmount": str(maker), "takerAmount": str(taker)},
            "owner": demo.API_KEY, "orderType": "GTC", "postOnly": post_only}


def test_the_venue_listens_on_loopback_only(venue):
    assert venue.server.server_address[0] == "127.0.0.1"
    assert all(f"=http://127.0.0.1:" in part for part in venue.endpoints().split(","))


@pytest.mark.parametrize("body, how", [
    ('{"order": ', "not JSON"),
    ({"owner": "demo-key"}, "no order"),
    ({"order": {"tokenId": TOKENS[0], "side": "BUY", "makerAmount": "x", "takerAmount": "1"}}, "amount not a number"),
    ({"order": {"tokenId": TOKENS[0], "side": "BUY", "makerAmount": "5000000", "takerAmount": "0"}}, "no shares"),
    ({"order": []}, "order not an object"),
], ids=lambda v: v if isinstance(v, str) and " " in v else None)
def test_a_malformed_order_is_refused_and_places_nothing(venue, body, how):
    before = len(venue.orders)
    status, answer = call(venue, "POST", "/order", body)
    assert status == 400 and "error" in answer, how
    assert len(venue.orders) == before


@pytest.mark.parametrize("who", ["key", "secret"])
def test_a_request_without_the_accounts_credentials_is_unauthorised(venue, who):
    wrong = {"key": "someone-else"} if who == "key" else {"secret": base64.b64encode(b"x" * 24).decode()}
    status, answer = call(venue, "POST", "/order", order(TOKENS[0], "BUY", 0.01, 5), **wrong)
    assert status == 401 and answer == {"error": "Unauthorized/Invalid api key"}


def test_orders_rest_cross_or_are_refused_as_the_venue_does(venue):
    market = venue.stream.markets[TOKENS[0]]
    ask = market.best("SELL")
    status, answer = call(venue, "POST", "/order", order(TOKENS[0], "BUY", ask, 5))
    assert status == 400 and answer["error"] == "invalid post-only order: order crosses book"
    status, answer = call(venue, "POST", "/order", order(TOKENS[0], "BUY", 0.01, 5))
    assert status == 200 and answer["success"] and answer["status"] == "live"
    oid = answer["orderID"]
    status, shown = call(venue, "GET", f"/data/order/{oid}")
    assert shown["status"] == "LIVE" and shown["price"] == "0.01"
    assert call(venue, "DELETE", "/order", {"orderID": oid}) == (200, {"canceled": [oid], "not_canceled": {}})
    status, answer = call(venue, "POST", "/order", order(TOKENS[0], "BUY", 0.01, 2))
    assert status == 400 and "minimum size" in answer["error"]
