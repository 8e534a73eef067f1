"""Streaming feeds against scripted loopback WebSocket fakes: the stream
URL, decoding and the snapshot writes, the connection loop's metrics across
closes, aborts and refused connections, stopping, and start_feed's symbol
check."""
import json
import os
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
    assert conn["received"] == ['{"assets_ids":["123"],"type":"market"}']
    m = engine.feed_metrics("p")
    assert m.is_connected and m.error_count == 0 and m.last_update_time > 1.6e9
    s = engine.feed_snapshot("p")
    assert (s.price, s.bid, s.ask, s.source) == (0.48, 0.46, 0.5, "polymarket:123")
    book = engine.orderbook_snapshot("p")
    assert [tuple(x) for x in book.bids()] == [(0.45, 5.0), (0.40, 100.0)]
    assert [tuple(x) for x in book.asks()] == [(0.50, 2.0), (0.55, 7.0)]
    assert book.source == "polymarket:123"


def test_polymarket_retries_every_second_after_drops(pm_fake, engine):
    # Accepted then dropped: each open resets the back-off, so no doubling.
    pm_fake.script([("expect",), ("close",)], [("expect",), ("abort",)],
                   [("expect",), ("send", json.dumps({"price": "0.7"})), ("hold",)])
    engine.start_feed("p", "polymarket_book", "123")
    wait_until(lambda: engine.feed_metrics("p").update_count == 1)
    m = engine.feed_metrics("p")
    assert m.reconnect_count == 2 and m.is_connected
    assert [c["received"] for c in pm_fake.log()] == [['{"assets_ids":["123"],"type":"market"}']] * 3
    assert engine.feed_snapshot("p").price == 0.7
