"""Base URLs that carry user information are refused wherever a venue or feed
takes one: credentials in the text, and a host that depends on the parser."""
import base64
import json

import pytest

import _zorvane as z

# Each is http to a loopback host by one reading, so only the user
# information can refuse it.
USER_INFO_URLS = [
    pytest.param("http://user:pw@127.0.0.1:9", id="user-password"),
    pytest.param("http://a@127.0.0.1:9", id="user"),
    pytest.param("http://a\\@127.0.0.1:9", id="backslash-user"),
    pytest.param("http://127.0.0.1:9\\@example.com", id="backslash-host"),
    pytest.param("https://key@api.example.com", id="https-user"),
]

SEED_B64 = base64.b64encode(bytes(range(32))).decode()

# venue kind, the argument naming its base URL, the other arguments it needs
VENUES = [
    ("polymarket", "clob_url", {}),
    ("kalshi", "api_url", {}),
    ("alpaca", "api_url", {"exchange_key": "k", "exchange_secret": "s"}),
    ("coinbase", "api_url", {}),
    ("robinhood", "api_url", {"exchange_key": "k", "exchange_secret": SEED_B64}),
    ("hyperliquid", "api_url", {"private_key": "0x" + "0" * 63 + "1"}),
    ("ibkr", "api_url", {"exchange_key": "U1", "exchange_secret": "t"}),
    ("limitless", "api_url", {"exchange_key": "k"}),
]


@pytest.mark.parametrize("url", USER_INFO_URLS)
@pytest.mark.parametrize("kind,arg,kw", VENUES, ids=[v[0] for v in VENUES])
def test_venue_base_url_with_user_info_is_refused(kind, arg, kw, url):
    text = f"{kind} {arg} may not carry user information"
    with pytest.raises(ValueError, match=text):
        z.Engine(exchange_type=kind, **{arg: url}, **kw)
    e = z.Engine()
    with pytest.raises(ValueError, match=text):
        e.add_exchange(kind, **{arg: url}, **kw)
    assert e.exchange_names() == ["paper"]
    # the same base without user information is taken
    z.Engine(exchange_type=kind, **{arg: "http://127.0.0.1:9"}, **kw)


FEEDS = [
    ("robinhood", {"symbols": ["BTC-USD"], "api_key": "tok"}),
    ("ibkr", {"conids": ["1"], "access_token": "tok"}),
    ("calendar", {"events_json": "[]"}),
]


@pytest.mark.parametrize("url", USER_INFO_URLS)
@pytest.mark.parametrize("kind,cfg", FEEDS, ids=[f[0] for f in FEEDS])
def test_feed_api_url_with_user_info_is_refused(kind, cfg, url):
    e = z.Engine()
    try:
        with pytest.raises(ValueError, match=f"^validation error: {kind} feed 'api_url' may not carry user information"):
            e.start_feed("f", kind, config_json=json.dumps({**cfg, "api_url": url}))
        assert not e.is_feed_running("f")
    finally:
        e.stop_feeds()


@pytest.mark.parametrize("url", USER_INFO_URLS)
def test_endpoint_override_with_user_info_is_refused(monkeypatch, url):
    monkeypatch.setenv("ZORVANE_ENDPOINTS", "kalshi=" + url)
    with pytest.raises(ValueError, match='endpoint "kalshi": a base URL may not carry user information'):
        z.Engine(exchange_type="kalshi")


# A stream's base in ZORVANE_ENDPOINTS: ws:// (or http://) to a loopback host
# and wss:// (or https://) anywhere; plain to any other host is refused with the rule.
STREAM_BASES = [
    pytest.param("ws://127.0.0.1:{port}", None, id="ws-loopback"),
    pytest.param("WS://127.0.0.1:{port}", None, id="ws-upper-case"),
    pytest.param("http://127.0.0.1:{port}", None, id="http-loopback"),
    pytest.param("ws://stream.example.com:{port}", "got ws://stream.example.com", id="ws-elsewhere"),
    pytest.param("ws://10.0.0.1:{port}", "got ws://10.0.0.1", id="ws-private-address"),
    pytest.param("ws://127.0.0.1.example.com:{port}", "got ws://127.0.0.1.example.com", id="ws-lookalike"),
]


@pytest.mark.parametrize("base,refused", STREAM_BASES)
def test_stream_base_schemes(monkeypatch, base, refused):
    import time

    from fakes.ws_stream import WsFake

    trade = {"stream": "btcusdt@trade", "data": {"e": "trade", "t": 1, "p": "100.5", "q": "2", "m": True}}
    fake = WsFake()
    fake.script([("send", json.dumps(trade)), ("hold",)])
    monkeypatch.setenv("ZORVANE_ENDPOINTS", "binance_ws=" + base.format(port=fake.port))
    e = z.Engine()
    try:
        e.start_feed("b", "binance_ws", "BTCUSDT")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            m = e.feed_metrics("b")
            if m.update_count or m.last_error:
                break
            time.sleep(0.02)
        m = e.feed_metrics("b")
        if refused is None:
            assert m.update_count == 1 and e.feed_snapshot("b").price == 100.5, m.last_error
            assert fake.log() and fake.log()[0]["path"].startswith("/stream")
        else:
            rule = ("must use https or wss; plain http or ws is allowed only to a loopback host "
                    "(127.0.0.0/8, ::1, localhost), ")
            assert m.update_count == 0 and rule + refused in m.last_error
            assert fake.log() == []  # nothing was dialled
    finally:
        e.stop_feeds()
        fake.stop()
