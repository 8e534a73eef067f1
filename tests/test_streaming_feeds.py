"""Streaming feeds against scripted loopback WebSocket fakes: the stream
URLs, the handshake frames (the Coinbase signature checked with hmac), the
judging of handshake replies, decoding and the snapshot writes, the
connection loop's metrics across closes, aborts, failed handshakes and
refused connections, stopping, start_feed's symbol check, and a process
that ends with feeds being replaced."""
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import _zorvane as z
from fakes.kit import closed_port_url
from fakes.ws_stream import WsFake


def wait_until(cond, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("condition not reached")


@pytest.fixture
def endpoints():
    """Points fixed stream hosts at loopback servers for one test."""
    previous = os.environ.get("ZORVANE_ENDPOINTS")

    def point(name, url):
        base = os.environ.get("ZORVANE_ENDPOINTS")
        entries = [x for x in (base or "").split(",") if x and not x.startswith(name + "=")]
        os.environ["ZORVANE_ENDPOINTS"] = ",".join(entries + [f"{name}={url}"])

    yield point
    if previous is None:
        os.environ.pop("ZORVANE_ENDPOINTS", None)
    else:
        os.environ["ZORVANE_ENDPOINTS"] = previous


@pytest.fixture
def fake(endpoints):
    f = WsFake()
    endpoints("binance_ws", f.url)
    yield f
    f.stop()


@pytest.fixture
def pm_fake(endpoints):
    f = WsFake()
    endpoints("polymarket_ws", f.url)
    yield f
    f.stop()


@pytest.fixture
def engine():
    e = z.Engine()
    yield e
    e.stop_feeds()


def env(stream, data):
    return json.dumps({"stream": stream, "data": data})


# ---------------------------------------------------------------- Binance

def test_binance_url_and_decoding(fake, engine):
    fake.script([
        ("send", env("BTCUSDT@bookTicker", {"b": "100", "a": "102"})),        # 1: price takes the mid
        ("send", env("btcusdt@trade", {"p": "0", "q": "1"})),                  # refused price
        ("send", env("btcusdt@trade", {"p": "-5", "q": "1"})),
        ("send", env("btcusdt@trade", {"p": "nan", "q": "1"})),
        ("send", env("btcusdt@trade", {"p": 101.5, "q": "1"})),                # number: invalid
        ("send", env("btcusdt@trade", {"p": "101.5", "q": "abc", "T": 1700000000123, "m": True})),  # 2
        ("send", env("btcusdt@ticker", {"v": "-1"})),
        ("send", env("btcusdt@ticker", {"v": "1234.5"})),                      # 3
        ("send", env("ethusdt@trade", {"p": "9", "q": "1"})),                  # other symbol
        ("send", env("btcusdt@depth", {"p": "9", "q": "1"})),
        ("send", env("btcusdt@bookticker", {"b": "nan", "a": "1"})),
        ("send", env("btcusdt@bookticker", {"b": "-1", "a": "1"})),
        ("binary", b"\x00\x01"),
        ("send", "not json"),
        ("send", env("btcusdt@trade", {"p": "101.5"}) + " x"),                # trailing text
        ("send", env("btcusdt@trade", ["102", "-2", None, None])),            # 4: array form
        ("send", json.dumps({"e": "trade", "p": "103", "q": "1.5", "m": False})),  # 5: bare trade
        ("send", json.dumps({"p": "104"})),                                   # bare, no q: dropped
        ("send", env("btcusdt@ticker", {"v": "7"})),                          # 6
        ("hold",),
    ])
    engine.start_feed("b", "binance_ws", "BTCUSDT")
    m = wait_until(lambda: (lambda m: m if m and m.update_count >= 6 else None)(engine.feed_metrics("b")))
    assert m.update_count == 6 and m.error_count == 0 and m.is_connected
    assert m.last_update_time == 0.0  # the last trade carried no time
    s = engine.feed_snapshot("b")
    assert (s.price, s.bid, s.ask) == (103.0, 100.0, 102.0)
    assert s.source == "binance:btcusdt"
    assert s.last_trade_size == 1.5 and s.last_trade_is_buy is True
    assert s.volume_24h == 7.0 and s.timestamp == 0.0
    assert fake.log()[0]["path"] == "/stream?streams=btcusdt@trade/btcusdt@bookTicker/btcusdt@ticker"


def test_binance_repeated_members(fake, engine):
    # Records read straight from the text (the envelope, a bare trade) refuse
    # a listed member given twice; inside "data" the last one wins.
    fake.script([
        ("send", '{"stream":"btcusdt@ticker","stream":"btcusdt@ticker","data":{"v":"5"}}'),
        ("send", '{"stream":"btcusdt@ticker","data":{"v":"5"},"data":{"v":"5"}}'),
        ("send", '{"p":"50","q":"1","p":"50"}'),
        ("send", '{"stream":"btcusdt@ticker","id":1,"id":2,"data":{"v":"1","v":"9"}}'),     # 1
        ("send", '{"stream":"btcusdt@trade","data":{"p":"60","q":"1","q":"3"}}'),           # 2
        ("hold",),
    ])
    engine.start_feed("b", "binance_ws", "btcusdt")
    wait_until(lambda: engine.feed_metrics("b").update_count >= 2)
    time.sleep(0.2)
    m = engine.feed_metrics("b")
    assert (m.update_count, m.error_count) == (2, 0)
    s = engine.feed_snapshot("b")
    assert (s.volume_24h, s.price, s.last_trade_size) == (9.0, 60.0, 3.0)


def test_binance_trade_fields_and_first_trade_sets_book(fake, engine):
    fake.script([
        ("send", env("btcusdt@trade", {"p": "101.5", "q": "inf", "T": 1700000000123, "m": True})),
        ("send", env("btcusdt@trade", {"p": "99", "q": "-2", "T": None})),
        ("send", env("btcusdt@ticker", {"v": "0"})),
        ("hold",),
    ])
    engine.start_feed("b", "binance_ws", "btcusdt")
    wait_until(lambda: (engine.feed_metrics("b") or None) and engine.feed_metrics("b").update_count >= 1)
    m = engine.feed_metrics("b")
    if m.update_count == 1:
        s = engine.feed_snapshot("b")
        assert (s.price, s.bid, s.ask, s.last_trade_size) == (101.5, 101.5, 101.5, 0.0)
        assert s.timestamp == pytest.approx(1700000000.123) and s.last_trade_is_buy is False
        assert m.last_update_time == pytest.approx(1700000000.123)
    wait_until(lambda: engine.feed_metrics("b").update_count == 3)
    s = engine.feed_snapshot("b")
    assert (s.price, s.bid, s.ask, s.last_trade_size, s.timestamp) == (99.0, 101.5, 101.5, -2.0, 0.0)
    assert s.last_trade_is_buy is True and s.volume_24h == 0.0


def test_binance_reconnects_after_close_and_abort(fake, engine):
    fake.script(
        [("send", "junk"), ("close",)],       # text, then a clean close
        [("ping",), ("abort",)],             # control frames only, then a dropped socket
        [("send", env("btcusdt@ticker", {"v": "5"})), ("hold",)],
    )
    engine.start_feed("b", "binance_ws", "btcusdt")
    wait_until(lambda: engine.feed_metrics("b").update_count == 1)
    m = engine.feed_metrics("b")
    assert len(fake.log()) == 3
    assert m.reconnect_count == 2 and m.is_connected
    assert engine.feed_snapshot("b").volume_24h == 5.0


def test_binance_refused_connection_counts_errors(endpoints, engine):
    endpoints("binance_ws", closed_port_url())
    engine.start_feed("b", "binance_ws", "btcusdt")
    m = wait_until(lambda: (lambda m: m if m and m.reconnect_count >= 2 else None)(engine.feed_metrics("b")))
    assert m.error_count >= 2 and m.last_error and not m.is_connected
    assert engine.is_feed_running("b")
    engine.stop_feed("b")
    wait_until(lambda: not engine.is_feed_running("b"))


def test_binance_stop_ends_a_quiet_connection(fake, engine):
    engine.start_feed("b", "binance_ws", "btcusdt")
    wait_until(lambda: engine.feed_metrics("b").is_connected)
    engine.stop_feed("b")
    wait_until(lambda: not engine.is_feed_running("b"))
    assert not engine.feed_metrics("b").is_connected


@pytest.mark.parametrize("symbol", ["", "btc/usdt", "btc usdt", "btc@trade", "btc?x=1", "bt\u00e7"])
def test_binance_symbol_refused_at_start(engine, symbol):
    with pytest.raises(ValueError, match="invalid binance symbol"):
        engine.start_feed("b", "binance_ws", symbol)
    assert engine.feed_metrics("b") is None


# ---------------------------------------------------------------- Polymarket book

BOOK = {"asset_id": "123",
        "bids": [{"price": "0.40", "size": "100"}, {"price": "0.45", "size": "5"},
                 {"price": "0.2", "size": "nan"}, {"price": "0.3", "size": "-1"}],
        "asks": [["0.55", "7"], [0.50, 2], ["0", "9"]]}


def test_polymarket_subscribes_and_keeps_the_book(pm_fake, engine):
    pm_fake.script([
        ("expect",),
        ("send", "PONG"),
        ("send", json.dumps({"asset_id": "123", "price": "0"})),       # no price at or below zero
        ("send", json.dumps({"asset_id": "123", "price": "nan"})),
        ("send", json.dumps([{"asset_id": "999", "bids": [["0.9", "1"]]}])),
        ("send", json.dumps(BOOK)),
        ("send", json.dumps({"price_changes": [{"asset_id": "123", "best_bid": "0.46", "best_ask": "0.5"}]})),
        ("hold",),
    ])
    engine.start_feed("p", "polymarket_book", "123")
    wait_until(lambda: engine.feed_metrics("p").update_count == 2)
    conn = pm_fake.log()[0]
    assert conn["path"] == "/ws/market"
    assert conn["received"] == ['{"assets_ids":["123"],"type":"market","custom_feature_enabled":true}']
    m = engine.feed_metrics("p")
    assert m.is_connected and m.error_count == 0 and m.last_update_time > 1.6e9
    s = engine.feed_snapshot("p")
    assert (s.price, s.bid, s.ask, s.source) == (0.48, 0.46, 0.5, "polymarket:123")
    book = engine.orderbook_snapshot("p")
    assert [tuple(x) for x in book.bids()] == [(0.45, 5.0), (0.40, 100.0)]
    assert [tuple(x) for x in book.asks()] == [(0.50, 2.0), (0.55, 7.0)]
    assert book.source == "polymarket:123"


def test_polymarket_price_changes_move_the_book_and_trades_fill_the_snapshot(pm_fake, engine):
    def change(*levels, asset="123", best=("0.46", "0.5")):
        return json.dumps({"event_type": "price_change", "price_changes": [
            {"asset_id": asset, "price": p, "size": q, "side": side, "best_bid": best[0], "best_ask": best[1]}
            for side, p, q in levels]})

    pm_fake.script([
        ("expect",),
        ("send", change(("BUY", "0.9", "1"))),                                   # 1: no book yet to move
        ("send", json.dumps(BOOK)),                                              # 2
        ("send", change(("BUY", "0.46", "3"), ("SELL", "0.50", "0"), ("BUY", "0.40", "60"),
                        ("SELL", "0.52", "4"), ("BUY", "0.3", "nan"), ("BUY", "0.2", "0"),
                        ("SELL", "-1", "4"), ("HOLD", "0.47", "1"))),            # 3
        ("send", change(("BUY", "0.47", "9"), asset="999", best=("0.47", "0.5"))),  # another asset's
        ("send", json.dumps({"event_type": "last_trade_price", "asset_id": "123", "price": "0.46",
                             "size": "12.5", "side": "SELL"})),                  # 4
        ("send", json.dumps({"event_type": "last_trade_price", "asset_id": "123", "price": "0.52",
                             "size": "2", "side": "BUY"})),                      # 5
        ("hold",),
    ])
    engine.start_feed("p", "polymarket_book", "123")
    wait_until(lambda: engine.feed_metrics("p").update_count == 5)
    book = engine.orderbook_snapshot("p")
    # The whole book with the changes applied: new levels in price order, size 0 removes,
    # a changed size replaces; a level that breaks a book's rules changes nothing.
    assert [tuple(x) for x in book.bids()] == [(0.46, 3.0), (0.45, 5.0), (0.40, 60.0)]
    assert [tuple(x) for x in book.asks()] == [(0.52, 4.0), (0.55, 7.0)]
    s = engine.feed_snapshot("p")
    assert (s.price, s.last_trade_size, s.last_trade_is_buy) == (0.52, 2.0, True)
    assert s.timestamp >= book.timestamp


def test_polymarket_repeated_members_last_one_counts(pm_fake, engine):
    # The book stream reads a message as a generic JSON value: of repeated
    # members the last one counts, at every level.
    pm_fake.script([
        ("expect",),
        ("send", '{"asset_id":"123","bids":[["0.1","1"]],"bids":[["0.40","2"]],'
                 '"asks":[{"price":"0.9","size":"1","price":"0.60"}]}'),                            # 1
        ("send", '{"price_changes":[{"asset_id":"123","asset_id":"999","best_bid":"0.1"}]}'),       # another asset's
        ("send", '{"asset_id":"123","price":"0.2","price":"0.55"}'),                                # 2
        ("hold",),
    ])
    engine.start_feed("p", "polymarket_book", "123")
    wait_until(lambda: engine.feed_metrics("p").update_count >= 2)
    time.sleep(0.2)
    assert engine.feed_metrics("p").update_count == 2
    s = engine.feed_snapshot("p")
    assert (s.price, s.bid, s.ask) == (0.55, 0.55, 0.55)
    book = engine.orderbook_snapshot("p")
    assert [tuple(x) for x in book.bids()] == [(0.40, 2.0)]
    assert [tuple(x) for x in book.asks()] == [(0.60, 1.0)]


def test_polymarket_retries_every_second_after_drops(pm_fake, engine):
    # Accepted then dropped: each open resets the back-off, so no doubling.
    pm_fake.script([("expect",), ("close",)], [("expect",), ("abort",)],
                   [("expect",), ("send", json.dumps({"price": "0.7"})), ("hold",)])
    engine.start_feed("p", "polymarket_book", "123")
    wait_until(lambda: engine.feed_metrics("p").update_count == 1)
    m = engine.feed_metrics("p")
    assert m.reconnect_count == 2 and m.is_connected
    sub = '{"assets_ids":["123"],"type":"market","custom_feature_enabled":true}'
    assert [c["received"] for c in pm_fake.log()] == [[sub]] * 3
    assert engine.feed_snapshot("p").price == 0.7


# ---------------------------------------------------------------- Alpaca

WELCOME = json.dumps([{"T": "success", "msg": "connected"}])
AUTHED = json.dumps([{"T": "success", "msg": "authenticated"}])


@pytest.fixture
def alpaca_fake(endpoints):
    f = WsFake()
    endpoints("alpaca_stream", f.url)
    yield f
    f.stop()


def alpaca_config(**extra):
    cfg = {"symbols": ["SPY"], "api_key": "key\"1", "api_secret": "sec"}
    cfg.update(extra)
    return json.dumps(cfg)


def test_alpaca_handshake_decoding_and_stamps(alpaca_fake, engine):
    alpaca_fake.script([
        ("send", WELCOME), ("expect",), ("send", AUTHED), ("expect",),
        ("send", json.dumps([{"T": "subscription", "trades": ["SPY"], "quotes": ["SPY"]}])),
        ("send", json.dumps([{"T": "q", "S": "SPY", "bp": 100, "ap": 100.5}])),                     # 1
        ("send", json.dumps([{"T": "q", "S": "SPY", "bp": 101, "ap": 102, "bs": None}])),           # 2
        ("send", json.dumps([
            {"T": "Q", "S": "SPY", "bp": 1, "ap": 1}, {"T": "qq", "S": "SPY", "bp": 1, "ap": 1},
            {"T": "q", "S": "SPY", "bp": 1, "ap": 1, "bs": "100"}, {"T": "q", "S": "SPY", "bp": "1", "ap": 1},
            {"T": "q", "S": "SPY", "bp": -1, "ap": 1},                                               # guard
            {"T": "t", "S": "SPY", "p": 0, "s": 1}, {"T": "t", "S": "SPY", "p": -2, "s": 1},
            {"T": "t", "S": "SPY", "p": 101.5, "s": 200, "t": "2024-01-01T00:00:00Z"},               # 3
        ])),
        ("send", json.dumps({"T": "t", "S": "SPY", "p": 5, "s": 1})),                               # not an array
        ("send", json.dumps([["t", "QQQ", 50.0, -5, None]])),                                       # 4: array form
        ("hold",),
    ])
    engine.start_feed("eq", "alpaca", config_json=alpaca_config())
    m = wait_until(lambda: (lambda m: m if m.update_count >= 4 else None)(engine.feed_metrics("eq")))
    conn = alpaca_fake.log()[0]
    assert conn["path"] == "/v2/iex"
    assert conn["received"] == ['{"action":"auth","key":"key\\"1","secret":"sec"}',
                                '{"action":"subscribe","trades":["SPY"],"quotes":["SPY"]}']
    assert m.update_count == 4 and m.is_connected and m.error_count == 0
    assert m.last_update_time > 1.6e9
    spy = engine.feed_snapshot("eq:SPY")
    assert (spy.price, spy.bid, spy.ask, spy.last_trade_size, spy.source) == (101.5, 101.0, 102.0, 200.0, "alpaca:SPY")
    qqq = engine.feed_snapshot("eq:QQQ")
    assert (qqq.price, qqq.bid, qqq.ask, qqq.last_trade_size, qqq.source) == (50.0, 50.0, 50.0, -5.0, "alpaca:QQQ")
    plain = engine.feed_snapshot("eq")
    assert (plain.price, plain.bid, plain.ask, plain.last_trade_size, plain.source) == (50.0, 101.0, 102.0, -5.0, "")
    # Entries carry their arrival time, so the feed has an age.
    for s in (spy, qqq, plain):
        assert s.timestamp > 1.6e9
    assert engine.feed_age("eq") is not None


def test_alpaca_repeated_members_spoil_the_item(alpaca_fake, engine):
    alpaca_fake.script([
        ("send", WELCOME), ("expect",), ("send", AUTHED), ("expect",),
        ("send", '[{"T":"q","S":"SPY","bp":1,"bp":2,"ap":3},{"T":"t","T":"t","S":"SPY","p":5,"s":1},'
                 '{"T":"t","S":"SPY","p":5,"s":1,"t":null,"t":"x"},'
                 '{"T":"q","S":"SPY","bp":100,"ap":101,"c":[1],"c":[2]}]'),                         # 1
        ("send", '[{"T":"t","S":"SPY","p":7,"p":8,"s":1}]'),
        ("send", '[{"T":"t","S":"SPY","p":102,"s":4}]'),                                            # 2
        ("hold",),
    ])
    engine.start_feed("eq", "alpaca", config_json=alpaca_config())
    wait_until(lambda: engine.feed_metrics("eq").update_count >= 2)
    time.sleep(0.2)
    m = engine.feed_metrics("eq")
    assert (m.update_count, m.error_count) == (2, 0)
    spy = engine.feed_snapshot("eq:SPY")
    assert (spy.price, spy.bid, spy.ask, spy.last_trade_size) == (102.0, 100.0, 101.0, 4.0)


@pytest.mark.parametrize("reply", [
    json.dumps([{"T": "error", "code": 402, "msg": "auth failed"}]),
    json.dumps([{"T": "error", "code": 401, "msg": "not authenticated"}]),
])
def test_alpaca_refused_credentials_end_the_task(alpaca_fake, engine, reply):
    # The welcome comes first; the refusal after it must still end the task.
    alpaca_fake.script([("send", WELCOME), ("expect",), ("send", reply), ("hold",)])
    engine.start_feed("eq", "alpaca", config_json=alpaca_config())
    wait_until(lambda: not engine.is_feed_running("eq"))
    m = engine.feed_metrics("eq")
    assert not m.is_connected and m.reconnect_count == 0 and m.error_count == 0
    assert len(alpaca_fake.log()[0]["received"]) == 1  # no subscription after a refusal


def test_alpaca_handshake_failures_wait_out_the_backoff(alpaca_fake, engine):
    alpaca_fake.script(
        [("send", WELCOME), ("expect",), ("close",)],                                 # close is no success
        [("expect",), ("send", json.dumps([{"x": "ok"}]))],                          # not an auth reply
        [("expect",), ("abort",)],                                                   # dropped
        [("send", WELCOME), ("ping",), ("expect",), ("binary", b"\x01"), ("send", AUTHED), ("expect",),
         ("send", json.dumps([{"T": "t", "S": "SPY", "p": 10, "s": 1}])), ("hold",)],
    )
    engine.start_feed("eq", "alpaca", config_json=alpaca_config(symbols=["SPY", "A\u00e9"]))
    m = wait_until(lambda: (lambda m: m if m.update_count == 1 else None)(engine.feed_metrics("eq")))
    # Every failed handshake went through the back-off wait, never a hot loop.
    assert m.reconnect_count == 3 and m.is_connected and m.error_count == 0
    log = alpaca_fake.log()
    assert [len(c["received"]) for c in log] == [1, 1, 1, 2]
    assert json.loads(log[3]["received"][1]) == {"action": "subscribe", "trades": ["SPY", "A\u00e9"],
                                                 "quotes": ["SPY", "A\u00e9"]}


@pytest.mark.parametrize("source,path", [("", "/v2/iex"), ("sip", "/v2/sip"), ("IEX", None), ("iex2", None),
                                         ("ab_c", None), ("../x", None)])
def test_alpaca_data_source(alpaca_fake, engine, source, path):
    engine.start_feed("eq", "alpaca", config_json=alpaca_config(data_source=source))
    if path is None:
        wait_until(lambda: not engine.is_feed_running("eq"))
        assert alpaca_fake.log() == []
        m = engine.feed_metrics("eq")
        assert (m.error_count, m.reconnect_count, m.update_count) == (0, 0, 0)
    else:
        wait_until(lambda: alpaca_fake.log())
        assert alpaca_fake.log()[0]["path"] == path


# ---------------------------------------------------------------- Coinbase

@pytest.fixture
def cb_fake(endpoints):
    f = WsFake()
    endpoints("coinbase_ws", f.url)
    yield f
    f.stop()


def ticker(*entries, channel="ticker"):
    return json.dumps({"channel": channel, "events": [{"type": "update", "tickers": list(entries)}]})


def test_coinbase_signed_subscription_and_tickers(cb_fake, engine):
    import hashlib
    import hmac
    cb_fake.script([
        ("expect",),
        ("send", ticker({"product_id": "BTC-USD", "price": "1"})),      # the reply: accepted, not applied
        ("send", ticker({"product_id": "BTC-USD", "price": "101.5", "best_bid": "101.4", "best_ask": "101.6",
                         "volume_24_h": "2500"})),                        # 1
        ("send", ticker({"product_id": "BTC-USD", "price": "102", "best_bid": "abc", "volume_24_h": "-5"})),  # 2
        ("send", ticker({"product_id": "ETH-USD", "price": "3", "best_bid": "0", "volume_24_h": "-5"})),      # 3
        ("send", ticker({"product_id": "BTC-USD", "price": "0"}, {"product_id": "BTC-USD", "price": "nan"},
                        {"product_id": "BTC-USD", "price": "1", "best_ask": "inf"}, {"price": "7"})),
        ("send", ticker({"product_id": "BTC-USD", "price": 101.5})),       # a number: the message is invalid
        ("send", ticker({"product_id": "BTC-USD", "price": "9"}, channel="Ticker")),
        ("send", json.dumps({"channel": "ticker"})),
        ("hold",),
    ])
    engine.start_feed("cb", "coinbase", config_json=json.dumps(
        {"product_ids": ["BTC-USD", "ETH-USD"], "api_key": "organizations/x", "api_secret": "s3cr\u00e9t"}))
    wait_until(lambda: engine.feed_metrics("cb").update_count >= 3)
    time.sleep(0.3)  # let the frames after the last applied one be handled too
    conn = cb_fake.log()[0]
    assert conn["path"] == "/"
    sent = json.loads(conn["received"][0])
    assert list(sent) == ["type", "product_ids", "channel", "api_key", "timestamp", "signature"]
    ts = sent["timestamp"]
    assert ts.isdigit() and abs(int(ts) - time.time()) < 60
    expected = hmac.new("s3cr\u00e9t".encode(), (ts + "tickerBTC-USD,ETH-USD").encode(), hashlib.sha256).hexdigest()
    assert sent == {"type": "subscribe", "product_ids": ["BTC-USD", "ETH-USD"], "channel": "ticker",
                    "api_key": "organizations/x", "timestamp": ts, "signature": expected}
    assert conn["received"][0] == json.dumps(sent, separators=(",", ":"), ensure_ascii=False)
    m = engine.feed_metrics("cb")
    assert m.update_count == 3 and m.is_connected and m.last_update_time > 1.6e9
    btc = engine.feed_snapshot("cb:BTC-USD")
    assert (btc.price, btc.bid, btc.ask, btc.volume_24h, btc.source) == (102.0, 101.4, 101.6, 2500.0, "coinbase:BTC-USD")
    eth = engine.feed_snapshot("cb:ETH-USD")
    assert (eth.price, eth.bid, eth.ask, eth.volume_24h) == (3.0, 3.0, 3.0, -5.0)  # new entry: seeded from price
    plain = engine.feed_snapshot("cb")
    assert (plain.price, plain.bid, plain.ask, plain.volume_24h, plain.source) == (3.0, 101.4, 101.6, 2500.0, "")
    assert min(btc.timestamp, eth.timestamp, plain.timestamp) > 1.6e9
    assert engine.feed_age("cb") is not None


@pytest.mark.parametrize("repeated", [
    '{"channel":"ticker","channel":"ticker","events":[{"tickers":[{"product_id":"BTC-USD","price":"9"}]}]}',
    '{"channel":"ticker","events":[{"tickers":[{"product_id":"BTC-USD","price":"9"}]}],"events":[]}',
    '{"channel":"ticker","events":[{"type":"u","type":"u","tickers":[{"product_id":"BTC-USD","price":"9"}]}]}',
    '{"channel":"ticker","events":[{"tickers":[{"product_id":"BTC-USD","price":"9"}],"tickers":[]}]}',
    '{"channel":"ticker","events":[{"tickers":[{"product_id":"BTC-USD","price":"9","price":"9"}]}]}',
])
def test_coinbase_repeated_member_drops_the_message(cb_fake, engine, repeated):
    cb_fake.script([
        ("expect",), ("send", "{}"),
        ("send", repeated),
        ("send", '{"channel":"ticker","x":1,"x":2,"events":[{"tickers":[{"product_id":"BTC-USD","price":"5"}]}]}'),
        ("hold",),
    ])
    engine.start_feed("cb", "coinbase", config_json='{"product_ids": ["BTC-USD"]}')
    wait_until(lambda: engine.feed_metrics("cb").update_count >= 1)
    time.sleep(0.2)
    m = engine.feed_metrics("cb")
    assert (m.update_count, m.error_count) == (1, 0)
    assert engine.feed_snapshot("cb:BTC-USD").price == 5.0


@pytest.mark.parametrize("reply", [json.dumps({"error": None}), json.dumps({"type": "error", "message": "bad"}),
                                   json.dumps({"type": "unauthorized", "x": 1})])
def test_coinbase_refusal_ends_the_task(cb_fake, engine, reply):
    cb_fake.script([("expect",), ("send", reply), ("hold",)])
    engine.start_feed("cb", "coinbase", config_json='{"product_ids": ["BTC-USD"]}')
    wait_until(lambda: not engine.is_feed_running("cb"))
    m = engine.feed_metrics("cb")
    assert not m.is_connected and m.error_count == 0 and m.reconnect_count == 0
    sent = json.loads(cb_fake.log()[0]["received"][0])
    # Empty credentials still sign, with the empty key.
    assert sent["api_key"] == ""
    assert sent["signature"] == hmac_hex(b"", sent["timestamp"] + "tickerBTC-USD")


def hmac_hex(key, text):
    import hashlib
    import hmac
    return hmac.new(key, text.encode(), hashlib.sha256).hexdigest()


def test_coinbase_handshake_failures_wait_out_the_backoff(cb_fake, engine):
    cb_fake.script(
        [("expect",), ("send", "not json")],
        [("expect",), ("close",)],           # a close is no acceptance
        [("expect",), ("abort",)],
        [("expect",), ("send", json.dumps({"type": "ERROR"})),
         ("send", ticker({"product_id": "BTC-USD", "price": "5"})), ("hold",)],
    )
    engine.start_feed("cb", "coinbase", config_json='{"product_ids": ["BTC-USD"], "api_secret": "x"}')
    m = wait_until(lambda: (lambda m: m if m.update_count == 1 else None)(engine.feed_metrics("cb")))
    assert m.reconnect_count == 3 and m.is_connected and m.error_count == 0
    assert [len(c["received"]) for c in cb_fake.log()] == [1, 1, 1, 1]


def test_coinbase_stream_reconnects_after_close(cb_fake, engine):
    cb_fake.script(
        [("expect",), ("send", "{}"), ("send", ticker({"product_id": "BTC-USD", "price": "5"})), ("close",)],
        [("expect",), ("send", "[]"), ("ping",), ("send", ticker({"product_id": "BTC-USD", "price": "6"})), ("hold",)],
    )
    engine.start_feed("cb", "coinbase", config_json='{"product_ids": ["BTC-USD"]}')
    wait_until(lambda: engine.feed_metrics("cb").update_count == 2)
    m = engine.feed_metrics("cb")
    assert m.reconnect_count == 1 and m.is_connected
    assert engine.feed_snapshot("cb:BTC-USD").price == 6.0
    engine.stop_feed("cb")
    wait_until(lambda: not engine.is_feed_running("cb"))
    assert not engine.feed_metrics("cb").is_connected


@pytest.mark.parametrize("kind,config", [("alpaca", '{"symbols": ["SPY"]}'), ("coinbase", '{"product_ids": ["X"]}')])
def test_refused_connections_count_errors(endpoints, engine, kind, config):
    endpoints("alpaca_stream" if kind == "alpaca" else "coinbase_ws", closed_port_url())
    engine.start_feed("f", kind, config_json=config)
    m = wait_until(lambda: (lambda m: m if m.reconnect_count >= 2 else None)(engine.feed_metrics("f")))
    assert m.error_count >= 2 and m.last_error and not m.is_connected and engine.is_feed_running("f")


# ---------------------------------------------------------------- every stream: text that is not UTF-8

# feed type, its stream host, start_feed arguments, client frames it sends
# before data (its subscription), server texts before data (a reply its
# handshake reads), a message of the stream (PAD marks the filler) and what
# that message shows once applied.
UTF8_STREAMS = {
    "binance_ws": ("binance_ws", {"symbol": "btcusdt"}, 0, [],
                   '{"stream":"btcusdt@ticker","data":{"v":"7","pad":"PAD"}}', ("f", "volume_24h", 7.0)),
    "polymarket_book": ("polymarket_ws", {"symbol": "123"}, 1, [],
                        '{"asset_id":"123","price":"0.7","pad":"PAD"}', ("f", "price", 0.7)),
    "coinbase": ("coinbase_ws", {"config_json": '{"product_ids": ["BTC-USD"]}'}, 1, [b"{}"],
                 '{"channel":"ticker","events":[{"tickers":[{"product_id":"BTC-USD","price":"7","p":"PAD"}]}]}',
                 ("f:BTC-USD", "price", 7.0)),
}


def padded(message, size, bad):
    """The message filled out to `size` bytes, its filler ending in `bad`."""
    head, tail = message.encode().split(b"PAD")
    fill = size - len(head) - len(tail) - len(bad)
    return head + b"x" * fill + bad + tail


@pytest.mark.parametrize("size", [100, 70_000], ids=["100B", "70KB"])
@pytest.mark.parametrize("kind", list(UTF8_STREAMS))
def test_text_that_is_not_utf8_fails_the_connection(endpoints, engine, kind, size):
    # The same rule for a frame read in place and for one the WebSocket layer
    # reads: the connection fails at once (close code 1007) even when the
    # server never answers the close, an error is counted, nothing of the
    # frame is applied, and the next connection comes after the back-off.
    from fakes.ws_stream import RawWsServer
    host, args, expect, before, message, (key, field, value) = UTF8_STREAMS[kind]
    bad = padded(message, size, b"\xff")
    good = padded(message, size, b"x")
    assert len(bad) == len(good) == size
    server = RawWsServer(scripts=[before + [bad], before + [good]], expect=expect)
    endpoints(host, server.url)
    try:
        engine.start_feed("f", kind, **args)
        wait_until(lambda: engine.feed_metrics("f").update_count >= 1)
        m = engine.feed_metrics("f")
        assert (m.update_count, m.error_count, m.reconnect_count) == (1, 1, 1)
        assert "utf8" in m.last_error.lower() and m.is_connected
        assert getattr(engine.feed_snapshot(key), field) == value
        first = server.received[0]
        assert first[expect][0] == 0x8 and first[expect][1][:2] == (1007).to_bytes(2, "big")
    finally:
        engine.stop_feeds()
        server.stop()


# ---------------------------------------------------------------- every stream: an opening that stalls

def test_stalled_openings_time_out_and_retry(endpoints, engine):
    # Servers that accept the TCP connection and then say nothing: neither
    # the WebSocket upgrade (ws) nor the TLS handshake (wss) can hold a feed;
    # after the opening time-out (10 s) each counts an error naming the step
    # and connects again after the back-off.
    from fakes.ws_stream import RawWsServer
    plain, tls = RawWsServer(mode="stall"), RawWsServer(mode="stall")
    endpoints("binance_ws", plain.url)
    endpoints("coinbase_ws", f"https://127.0.0.1:{tls.port}")
    try:
        engine.start_feed("ws", "binance_ws", "btcusdt")
        engine.start_feed("wss", "coinbase", config_json='{"product_ids": ["BTC-USD"]}')
        wait_until(lambda: plain.connections >= 2 and tls.connections >= 2, timeout=30.0)
        for name, step in (("ws", "WebSocket handshake"), ("wss", "TLS handshake")):
            m = engine.feed_metrics(name)
            assert m.error_count >= 1 and m.reconnect_count >= 1 and not m.is_connected, name
            assert m.last_error == f"{step} timed out after 10 s", name
            assert engine.is_feed_running(name) and engine.feed_snapshot(name) is None
    finally:
        engine.stop_feeds()
        plain.stop()
        tls.stop()


# ---------------------------------------------------------------- the process exit

# Replaces wss feeds in a tight loop (each connection refused at once, so the
# workers keep building TLS contexts), then ends with the feeds stopped or
# still running: the exit must not find a feed thread still at work.
EXIT_CHILD = textwrap.dedent("""
    import sys
    import _zorvane as z
    e = z.Engine()
    for i in range(100):
        e.start_feed("pm%d" % (i % 2), "polymarket_book", "123")
        e.start_feed("cb%d" % (i % 2), "coinbase", config_json='{"product_ids": ["BTC-USD"]}')
    if sys.argv[1] == "stop":
        e.stop_feeds()
""")


@pytest.mark.parametrize("end, runs", [("stop", 20), ("running", 6)])
def test_a_process_replacing_wss_feeds_exits_cleanly(end, runs):
    url = closed_port_url().replace("http://", "https://")
    env = dict(os.environ, ZORVANE_ENDPOINTS=f"polymarket_ws={url},coinbase_ws={url}")
    outcomes = []
    for batch in range(0, runs, 5):
        children = [subprocess.Popen([sys.executable, "-c", EXIT_CHILD, end], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True) for _ in range(min(5, runs - batch))]
        for child in children:
            try:
                _, err = child.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                child.kill()
                _, err = child.communicate()
            outcomes.append((child.returncode, err[-2000:]))
    assert [rc for rc, _ in outcomes] == [0] * runs, outcomes


@pytest.mark.parametrize("asked,hears", [
    ([], False),
    (['{"assets_ids":["123"],"type":"market"}'], False),
    (['{"assets_ids":["123"],"type":"market","custom_feature_enabled":false}'], False),
    (['{"assets_ids":["123"],"type":"market","custom_feature_enabled":true}'], True),
    # a later update asking for the optional events counts as the venue's does
    (['{"assets_ids":["123"],"type":"market"}',
      '{"assets_ids":["123"],"operation":"subscribe","custom_feature_enabled":true}'], True),
])
def test_polymarket_fake_sends_a_resolution_only_to_a_subscription_that_asked(asked, hears):
    # The fake the live tests stream from holds to the venue's rule, so a feed
    # that subscribed without the optional events misses the resolution there too.
    from websockets.sync.client import connect

    from fakes.ws_stream import pm_market_resolved

    f = WsFake()
    f.script([("expect",)] * len(asked) + [("send", pm_market_resolved(["123"], "123", "Yes", 1)), ("send", "END"),
                                            ("hold",)])
    try:
        with connect(f.url.replace("http://", "ws://") + "/ws/market") as c:
            for text in asked:
                c.send(text)
            got = []
            while not got or got[-1] != "END":
                got.append(c.recv(timeout=10))
    finally:
        f.stop()
    assert [json.loads(t)["event_type"] for t in got[:-1]] == (["market_resolved"] if hears else [])

