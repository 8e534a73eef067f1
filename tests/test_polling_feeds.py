"""Polled feeds against a loopback JSON endpoint: what each poll sends, how
each answer (values, error statuses, broken bodies, oversized bodies,
transport failures) lands in the feed's snapshot and metrics, the URL guard
applied again on every poll and redirects left unfollowed."""
import json
import threading
import time

import pytest

import _zorvane as z
from fakes.kit import closed_port_url, hub, reply
from helpers import point_at, until

pytestmark = pytest.mark.usefixtures("loopback_allowed")

FAST = 0.05  # seconds between polls of the generic REST feed in these tests


@pytest.fixture(scope="module")
def polled():
    return hub().mount("polled", "fakes.polled:FakePolled")


@pytest.fixture
def engine():
    e = z.Engine()
    yield e
    e.stop_feeds()


def metrics(e, name):
    return e.feed_metrics(name)


def polls_of(mount, path):
    return [r for r in mount.log() if r["path"] == path]


def snap_tuple(s):
    return (s.price, s.bid, s.ask, s.volume_24h, s.last_trade_size, s.last_trade_is_buy, s.source)


# ---------------------------------------------------------------- generic REST

REST_CASES = [
    # (id, reply, expected snapshot (price, bid, ask, vol) or None, counted error text or None)
    ("full", reply(200, {"price": 0.62, "bid": 0.61, "ask": 0.63, "volume": 1234}), (0.62, 0.61, 0.63, 1234.0), None),
    ("status_ignored", reply(500, {"price": 0.62}), (0.62, 0.0, 0.0, 0.0), None),
    ("optional_text_is_zero", reply(200, {"price": 0.5, "bid": "0.4", "ask": None}), (0.5, 0.0, 0.0, 0.0), None),
    ("raw_values_kept", reply(200, {"price": 2, "bid": -1, "ask": -3}), (2.0, -1.0, -3.0, 0.0), None),
    ("html", reply(404, body="<html>nope</html>"), None, "syntax error"),
    ("price_as_text", reply(200, {"price": "0.5"}), None, None),
    ("price_zero", reply(200, {"price": 0}), None, None),
    ("price_negative", reply(200, {"price": -1}), None, None),
    ("array_top", reply(200, [{"price": 0.5}]), None, None),
]


@pytest.mark.parametrize("case", REST_CASES, ids=[c[0] for c in REST_CASES])
def test_rest_answers(polled, engine, case):
    name, answer, want, error = case
    path = f"/rest/{name}"
    polled.reset()
    polled.call("stand", path, answer)
    engine.start_feed(name, "rest", url=polled.url + path, interval=FAST)
    until(lambda: len(polls_of(polled, path)) >= 3, "three polls")
    # the snapshot first: the feed keeps polling, and metrics read after it are as new or newer
    s = engine.feed_snapshot(name)
    m = metrics(engine, name)
    assert m.is_connected
    if want is None:
        assert s is None  # nothing applied: no snapshot
        assert m.update_count == 0
        if error:
            assert m.error_count >= 2 and m.last_error == error
        else:
            assert m.error_count == 0 and m.last_error == ""
    else:
        assert snap_tuple(s) == (*want, 0.0, False, name)
        assert m.update_count >= 2 and m.error_count == 0
        assert m.last_update_time >= s.timestamp > 0
    # Every request is a plain GET of the URL as given.
    assert all(r["method"] == "GET" and r["query"] == "" for r in polls_of(polled, path))


def test_rest_snapshot_replaced_whole_and_errors_kept(polled, engine):
    path = "/rest/sequence"
    polled.reset()
    polled.script("GET", path,
                  reply(200, {"price": 0.7, "bid": 0.69, "volume": 5}),
                  reply(200, body="not json"),
                  reply(200, {"price": 0.71}))
    polled.call("stand", path, reply(200, {"price": 0.71}))
    engine.start_feed("seq", "rest", url=polled.url + path + "?a=1&b=2", interval=FAST)
    until(lambda: metrics(engine, "seq").update_count >= 2, "two updates")
    m = metrics(engine, "seq")
    s = engine.feed_snapshot("seq")
    # The later answer holds only a price: bid and volume go back to 0.0.
    assert (s.price, s.bid, s.volume_24h) == (0.71, 0.0, 0.0)
    assert m.error_count == 1 and m.last_error  # kept after the later success
    assert polls_of(polled, path)[0]["query"] == "a=1&b=2"


def test_rest_transport_failure_and_invalid_interval(engine):
    url = closed_port_url() + "/x"
    engine.start_feed("down", "rest", url=url, interval=FAST)
    until(lambda: metrics(engine, "down").error_count >= 2, "two failures")
    m = metrics(engine, "down")
    # No request was answered: not connected.
    assert m.update_count == 0 and not m.is_connected
    # The text names the failure, never the URL's path.
    assert "/x" not in m.last_error and m.last_error
    # An interval the feed would not keep is refused, never replaced.
    for bad in (float("nan"), 0.0, -1.0, float("inf")):
        with pytest.raises(ValueError, match="^rest feed interval "):
            engine.start_feed("slow", "rest", url=url, interval=bad)
        assert metrics(engine, "slow") is None


def test_rest_body_limit(polled, engine):
    path_over, path_exact = "/rest/over", "/rest/exact"
    polled.reset()
    polled.call("stand", path_over, reply(200, oversize=10_000_001))
    head = '{"price": 0.5, "pad": "'
    exact = head + "x" * (10_000_000 - len(head) - 2) + '"}'
    assert len(exact) == 10_000_000
    polled.call("stand", path_exact, reply(200, body=exact))
    engine.start_feed("over", "rest", url=polled.url + path_over, interval=0.2)
    engine.start_feed("exact", "rest", url=polled.url + path_exact, interval=0.2)
    until(lambda: metrics(engine, "exact").update_count >= 1, "the exact-size body")
    until(lambda: len(polls_of(polled, path_over)) >= 2, "two oversized answers")
    m = metrics(engine, "over")
    assert (m.update_count, m.error_count, m.last_error) == (0, 0, "")
    assert engine.feed_snapshot("exact").price == 0.5


def test_stop_ends_the_wait_and_keeps_the_snapshot(polled, engine):
    path = "/rest/stop"
    polled.reset()
    polled.call("stand", path, reply(200, {"price": 0.4}))
    engine.start_feed("st", "rest", url=polled.url + path, interval=FAST)
    until(lambda: metrics(engine, "st").update_count >= 1, "an update")
    engine.stop_feed("st")
    until(lambda: not engine.is_feed_running("st"), "the task to end")
    assert not metrics(engine, "st").is_connected
    assert engine.feed_snapshot("st").price == 0.4
    # A long interval: the first request waits a whole interval, and a stop
    # during that wait ends the task at once.
    engine.start_feed("long", "rest", url=polled.url + "/rest/long", interval=3600.0)
    assert engine.is_feed_running("long") and not metrics(engine, "long").is_connected  # nothing answered yet
    engine.stop_feed("long")
    until(lambda: not engine.is_feed_running("long"), "the task to end", limit=5.0)
    assert polls_of(polled, "/rest/long") == []


def test_silent_server_does_not_hold_a_stop(polled, engine):
    # The stop abandons the poll in flight; the task ends without counting it.
    path = "/rest/hang"
    polled.reset()
    polled.script("GET", path, reply(200, {"price": 0.3}, delay=1.0))
    engine.start_feed("hang", "rest", url=polled.url + path, interval=FAST)
    until(lambda: polls_of(polled, path), "the first request, now held by the server")
    engine.stop_feed("hang")
    until(lambda: not engine.is_feed_running("hang"), "the task to end", limit=15.0)
    assert len(polls_of(polled, path)) == 1
    assert metrics(engine, "hang").error_count == 0


def test_start_feed_replacing_a_held_poll_returns_promptly(polled, engine):
    # The old task's request is abandoned and the task ends before the new
    # one starts; the start waits for it without the interpreter lock.
    polled.reset()
    polled.call("stand", "/rest/held", reply(200, {"price": 0.1}, delay=6.0))
    polled.call("stand", "/rest/fresh", reply(200, {"price": 0.2}))
    engine.start_feed("swap", "rest", url=polled.url + "/rest/held", interval=FAST)
    until(lambda: polls_of(polled, "/rest/held"), "the held request")
    ticks = []
    quit = threading.Event()

    def ticker():
        while not quit.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    other = threading.Thread(target=ticker)
    other.start()
    try:
        began = time.monotonic()
        engine.start_feed("swap", "rest", url=polled.url + "/rest/fresh", interval=FAST)
        took = time.monotonic() - began
        seen = set()
        while metrics(engine, "swap").update_count < 5:
            s = engine.feed_snapshot("swap")
            seen.add(s.price if s else None)
            assert time.monotonic() - began < 20.0, "no updates from the new task"
            time.sleep(0.005)
    finally:
        quit.set()
        other.join()
    assert took < 2.0  # a hang guard: the held request alone lasts 6 s
    if took > 0.05:
        # Whenever the start had to wait, the other thread ran meanwhile.
        assert any(began < t < began + took for t in ticks)
    # Only the new task writes the name, and the old one polls no more.
    assert seen <= {None, 0.2}  # none until the new task's first update
    assert engine.feed_snapshot("swap").price == 0.2
    assert len(polls_of(polled, "/rest/held")) == 1
    assert metrics(engine, "swap").error_count == 0


# ---------------------------------------------------------------- guard and redirects

def test_guard_rechecked_on_every_poll(polled, engine, monkeypatch):
    path = "/rest/guard"
    polled.reset()
    polled.call("stand", path, reply(200, {"price": 0.5}))
    engine.start_feed("g", "rest", url=polled.url + path, interval=FAST)
    until(lambda: metrics(engine, "g").update_count >= 1, "an update")
    monkeypatch.delenv("ZORVANE_URL_GUARD_ALLOW")
    until(lambda: metrics(engine, "g").error_count >= 1, "a refused poll")
    seen = len(polls_of(polled, path))
    m = metrics(engine, "g")
    assert m.last_error.startswith("URL points to localhost (to reach it on purpose, add 127.0.0.1 to "
                                   "ZORVANE_URL_GUARD_ALLOW")
    assert not m.is_connected  # a refused request was never answered
    time.sleep(0.3)
    assert len(polls_of(polled, path)) <= seen + 1  # at most the one already in flight


def test_redirects_are_not_followed(polled, engine):
    polled.reset()
    target = polled.url + "/rest/target"
    polled.call("stand", "/rest/target", reply(200, {"price": 0.9}))
    polled.call("stand", "/rp/redirect", reply(302, headers=[("Location", target)], body=""))
    engine.start_feed("rp", "rest_json_path",
                      config_json=json.dumps({"url": polled.url + "/rp/redirect", "interval": 1.0}))
    until(lambda: metrics(engine, "rp").error_count >= 1, "the redirect answer")
    assert metrics(engine, "rp").last_error == "HTTP 302 Found"
    assert polls_of(polled, "/rest/target") == []


# ---------------------------------------------------------------- REST with JSON paths

PATH_CASES = [
    # (id, config, reply, (price, bid, ask, vol) or None, last_error)
    ("array_index", {"price_path": "data.0.last"}, reply(200, {"data": [{"last": 0.4}, {"last": 0.5}]}),
     (0.4, 0.0, 0.0, 0.0), ""),
    ("object_index", {"price_path": "data.0.last"}, reply(200, {"data": {"0": {"last": 0.45}}}),
     (0.45, 0.0, 0.0, 0.0), ""),
    ("defaults_read_text", {}, reply(200, {"price": "0.61", "bid": " 0.6", "ask": "NaN", "volume": 7}),
     (0.61, 0.0, 0.0, 7.0), ""),
    ("top_level", {"price_path": ""}, reply(200, body="0.33"), (0.33, 0.0, 0.0, 0.0), ""),
    ("all_paths", {"price_path": "q.p", "bid_path": "q.b", "ask_path": "q.a", "volume_path": "q.v"},
     reply(200, {"q": {"p": -2, "b": 1, "a": 3, "v": "9"}}), (-2.0, 1.0, 3.0, 9.0), ""),
    # A price (or a value whose path is given) that is not there is an error
    # naming the path, never a price of 0.
    ("past_end", {"price_path": "data.5", "bid_path": "data.1"}, reply(200, {"data": [1, 2, 3]}), None,
     'price_path "data.5" matches nothing: index 5 at "data" is past the end of an array of 3'),
    ("jsonpath_dollar", {"price_path": "$.price"}, reply(200, {"price": 0.5}), None,
     'price_path "$.price" matches nothing: no member "$" at the top level (a path is member names and array '
     'indexes joined by dots, e.g. data.0.last; no $ or [])'),
    ("jsonpath_brackets", {"price_path": "bids[0].price"}, reply(200, {"bids": [{"price": 0.5}]}), None,
     'price_path "bids[0].price" matches nothing: no member "bids[0]" at the top level (a path is member names '
     'and array indexes joined by dots, e.g. data.0.last; no $ or [])'),
    ("no_price_member", {}, reply(200, {"last": 0.5}), None,
     'price (no price_path given) matches nothing: no member "price" at the top level'),
    ("price_null", {"price_path": "p"}, reply(200, {"p": None}), None, 'price_path "p" leads to null, not a number'),
    ("price_word", {"price_path": "p"}, reply(200, {"p": "n/a"}), None,
     'price_path "p" leads to a string that is not a finite number'),
    ("given_bid_missing", {"price_path": "p", "bid_path": "b"}, reply(200, {"p": 0.5}), None,
     'bid_path "b" matches nothing: no member "b" at the top level'),
    ("unavailable", {}, reply(503, {"price": 0.5}), None, "HTTP 503 Service Unavailable"),
    ("rate_limited", {}, reply(429, {"price": 0.5}), None, "HTTP 429 Too Many Requests"),
    ("not_json", {}, reply(200, body="{oops"), None, "syntax error"),  # the JSON reader's text
    ("oversized", {}, reply(200, oversize=10_000_001), None, ""),
]


def test_rest_json_path_answers(polled, engine):
    # All cases run side by side.
    polled.reset()
    for name, cfg, answer, _, _ in PATH_CASES:
        path = f"/jp/{name}"
        polled.call("stand", path, answer)
        engine.start_feed(name, "rest_json_path",
                          config_json=json.dumps({"url": polled.url + path, "interval": 0.3, **cfg}))
    until(lambda: all(len(polls_of(polled, f"/jp/{c[0]}")) >= 2 for c in PATH_CASES), "two polls each")
    for name, _, _, want, error in PATH_CASES:
        m = metrics(engine, name)
        s = engine.feed_snapshot(name)
        if want is None:
            assert m.update_count == 0, name
            assert s is None, name
            if error == "":
                assert m.error_count == 0 and m.last_error == "", name
            else:
                assert m.error_count >= 1, name
                assert m.last_error == error, name
        else:
            assert m.update_count >= 1 and m.error_count == 0, name
            assert snap_tuple(s) == (*want, 0.0, False, name), name
        # Every case got its answer: connected.
        assert m.is_connected, name


def test_rest_json_path_url_argument(polled, engine):
    # The URL may come as start_feed's url argument, alone or equal to the
    # settings' one; two different URLs are refused.
    polled.reset()
    polled.call("stand", "/jp/arg", reply(200, {"price": 0.42}))
    url = polled.url + "/jp/arg"
    engine.start_feed("arg", "rest_json_path", url=url, interval=0.1)
    engine.start_feed("both", "rest_json_path", url=url, interval=0.1, config_json=json.dumps({"url": url}))
    until(lambda: metrics(engine, "arg").update_count and metrics(engine, "both").update_count, "updates")
    assert engine.feed_snapshot("arg").price == 0.42 and engine.feed_snapshot("both").price == 0.42
    with pytest.raises(ValueError, match="two different URLs"):
        engine.start_feed("two", "rest_json_path", url=url, config_json=json.dumps({"url": url + "?x=1"}))
    assert metrics(engine, "two") is None


def test_short_intervals_are_kept(polled, engine):
    # 0.1 s and 0.5 s are kept, not stretched to a second: counted at the
    # fake over one window, with wide bounds either way.
    polled.reset()
    for name in ("tenth", "half"):
        polled.call("stand", f"/iv/{name}", reply(200, {"price": 0.5}))
    began = time.monotonic()
    engine.start_feed("tenth", "rest_json_path", url=polled.url + "/iv/tenth", interval=0.1)
    engine.start_feed("half", "rest_json_path", url=polled.url + "/iv/half", interval=0.5)
    time.sleep(4.0)
    engine.stop_feeds()
    window = time.monotonic() - began
    tenth, half = len(polls_of(polled, "/iv/tenth")), len(polls_of(polled, "/iv/half"))
    # A one-second floor would allow at most 4 of each.
    assert 10 <= tenth <= window / 0.1 + 1, tenth
    assert 5 <= half <= window / 0.5 + 1, half


def test_connected_means_the_last_request_was_answered(polled, engine):
    polled.reset()
    path = "/jp/flaky"
    # Any answer counts, an error status included; no answer does not.
    polled.call("stand", path, reply(503, {}))
    engine.start_feed("flaky", "rest_json_path", url=polled.url + path, interval=0.1)
    engine.start_feed("down", "rest_json_path", url=closed_port_url() + "/x", interval=0.1)
    assert not metrics(engine, "flaky").is_connected  # nothing answered yet
    until(lambda: metrics(engine, "flaky").error_count >= 1, "the 503")
    until(lambda: metrics(engine, "down").error_count >= 2, "failures")
    assert metrics(engine, "flaky").is_connected
    m = metrics(engine, "down")
    assert not m.is_connected and m.update_count == 0
    # Once the endpoint answers again, the feed reads as connected.
    engine.start_feed("down", "rest_json_path", url=polled.url + path, interval=0.1)
    until(lambda: metrics(engine, "down").is_connected, "an answer")
    engine.stop_feed("down")
    until(lambda: not engine.is_feed_running("down"), "the task to end")
    assert not metrics(engine, "down").is_connected


# ---------------------------------------------------------------- Kalshi order book

@pytest.fixture(scope="module")
def kalshi():
    # The feed's fixed host (ZORVANE_ENDPOINTS name kalshi_feed) points here.
    return hub().mount("kalshi_feed", "fakes.polled:FakePolled")


def test_kalshi_book(kalshi, engine):
    kalshi.reset()
    book = {"orderbook": {"yes": [[30, 1], [40, 10], [40, 3]], "no": [[50, 5], [20, 2], ["x", 1], [0, 4]]}}
    kalshi.call("stand", "/markets/KX-A/orderbook", reply(200, book))
    # Failures first, then a book without the "orderbook" wrapper and only a no side.
    kalshi.script("GET", "/markets/KX-B/orderbook", reply(429, {}), reply(503, {}))
    kalshi.call("stand", "/markets/KX-B/orderbook", reply(200, {"yes": None, "no": [[30, 1]]}))
    # Nothing usable: a lone no level at 100 cents.
    kalshi.call("stand", "/markets/KX-C/orderbook", reply(200, {"orderbook": {"no": [[100, 1]]}}))
    for name, ticker in (("a", "KX-A"), ("b", "KX-B"), ("c", "KX-C"), ("bad", "KX.A/../x")):
        engine.start_feed(name, "kalshi_book", ticker)

    until(lambda: metrics(engine, "a").update_count >= 1, "the first book")
    s = engine.feed_snapshot("a")
    assert (s.price, s.bid, s.ask, s.source) == (0.45, 0.40, 0.50, "kalshi:KX-A")
    ob = engine.orderbook_snapshot("a")
    assert ob.bids() == [(0.40, 10), (0.40, 3), (0.30, 1)]
    assert ob.asks() == [(0.5, 5), (0.8, 2)]
    assert ob.source == "kalshi:KX-A" and ob.timestamp == s.timestamp == metrics(engine, "a").last_update_time

    # 429 at 2 s, then 4 s later a 503, then 8 s later the book: errors count
    # and the back-off stretches the wait.
    until(lambda: metrics(engine, "b").error_count >= 2, "two failures", limit=15.0)
    m = metrics(engine, "b")
    assert m.last_error == "HTTP 503 Service Unavailable" and m.update_count == 0
    stamps = [r for r in kalshi.log() if r["path"] == "/markets/KX-B/orderbook"]
    assert len(stamps) == 2

    mc = metrics(engine, "c")
    assert (mc.update_count, mc.error_count) == (0, 0) and engine.orderbook_snapshot("c") is None
    # A ticker with other characters ends the task before any request.
    assert not engine.is_feed_running("bad") and not metrics(engine, "bad").is_connected
    assert all("KX.A" not in r["path"] for r in kalshi.log())
    # Requests carry no query and no credentials.
    assert all(r["query"] == "" and r["method"] == "GET" for r in kalshi.log())


# ---------------------------------------------------------------- JSON-RPC feeds

def round_data(answer, updated_at):
    from eth_abi import encode
    words = encode(["uint80", "int256", "uint256", "uint256", "uint80"], [7, answer, 1, updated_at, 7])
    return "0x" + words.hex()


def rpc_result(result):
    return reply(200, {"jsonrpc": "2.0", "id": 1, "result": result})


CHAINLINK_CASES = [
    # (id, decimals, answer reply, (price, timestamp) or None, last_error)
    ("one", 8, rpc_result(round_data(100_000_000, 1_710_000_000)), (1.0, 1710000000.0), ""),
    ("wei", 18, rpc_result(round_data(2 * 10**18, 5)), (2.0, 5.0), ""),
    ("fractional_decimals", 18.0, rpc_result(round_data(300_000_000, 0)), (3.0, 0.0), ""),
    ("wrapped_decimals", 264, rpc_result(round_data(400_000_000, 9)), (4.0, 9.0), ""),
    ("negative", 8, rpc_result(round_data(-5, 9)), None, ""),
    ("zero", 8, rpc_result(round_data(0, 9)), None, ""),
    ("reverted", 8, reply(200, {"jsonrpc": "2.0", "id": 1, "error": {"code": 3, "message": "execution reverted"}}),
     None, "RPC error: execution reverted"),
    ("no_code", 8, rpc_result("0x"), None, "failed to decode latestRoundData"),
    ("bad_gateway", 8, reply(502, {}), None, "HTTP 502 Bad Gateway"),
]


def test_chainlink_answers(polled, engine):
    polled.reset()
    for name, decimals, answer, _, _ in CHAINLINK_CASES:
        polled.call("stand", f"/cl/{name}", answer)
        cfg = {"contract_address": "5F4eC3Df9cbd43714FE2740f5E3616155c5b8419", "decimals": decimals,
               "rpc_url": polled.url + f"/cl/{name}", "interval": 0.1}
        engine.start_feed(name, "chainlink", config_json=json.dumps(cfg))
    until(lambda: all(polls_of(polled, f"/cl/{c[0]}") for c in CHAINLINK_CASES), "a poll each")
    until(lambda: all(metrics(engine, c[0]).update_count + metrics(engine, c[0]).error_count >= 1
                      for c in CHAINLINK_CASES if c[3] or c[4]), "the outcomes")
    address = "0x5f4ec3df9cbd43714fe2740f5e3616155c5b8419"
    for name, _, _, want, error in CHAINLINK_CASES:
        m = metrics(engine, name)
        s = engine.feed_snapshot(name)
        if want:
            assert (s.price, s.timestamp, s.source) == (*want, "chainlink:" + address), name
            assert m.update_count >= 1 and m.error_count == 0 and m.last_update_time > 1e9, name
        else:
            assert m.update_count == 0 and s is None, name
            assert m.last_error == error and (m.error_count >= 1) == bool(error), name
    req = polls_of(polled, "/cl/one")[0]
    assert req["method"] == "POST"
    assert dict((k.lower(), v) for k, v in req["headers"])["content-type"] == "application/json"
    assert list(json.loads(req["body"]).items()) == [
        ("jsonrpc", "2.0"), ("id", 1), ("method", "eth_call"),
        ("params", [{"to": address, "data": "0xfeaf968c"}, "latest"])]


def test_rpc_errors_keep_url_secrets_out(engine):
    # A provider key in the RPC URL's path or query never reaches last_error.
    url = closed_port_url() + "/v3/SECRETKEY?apikey=SECRETKEY"
    engine.start_feed("cl", "chainlink", config_json=json.dumps(
        {"contract_address": "0x1", "rpc_url": url, "interval": 0.1}))
    engine.start_feed("mp", "mempool", config_json=json.dumps({"rpc_url": url, "interval": 0.1}))
    until(lambda: metrics(engine, "cl").error_count and metrics(engine, "mp").error_count, "failures")
    for name in ("cl", "mp"):
        assert metrics(engine, name).last_error and "SECRETKEY" not in metrics(engine, name).last_error


WATCHED = "0x4bfb41d5b3570defd03c39a9a4d8de6bd8b8982e"


def call_data(selector, amount, side=None, words=8):
    args = ["0" * 64] * words
    args[6] = f"{amount:064x}" if amount < 2**256 else "f" * 64
    if side is not None:
        args.append(f"{side:064x}")
    return "0x" + selector + "".join(args)


def tx(to, data):
    return {"hash": "0x01", "to": to, "input": data}


def block(*txs):
    return reply(200, {"jsonrpc": "2.0", "id": 1, "result": {"number": "0x1", "transactions": list(txs)}})


MEMPOOL_CASES = [
    # (id, config, reply, (price, bid, ask, volume, largest, last_is_buy))
    ("buy_then_sell", {}, block(tx(WATCHED.upper().replace("0X", "0x"), call_data("fe729aaf", 2_500_000)),
                                tx(WATCHED, call_data("d798eff6", 1_000_000, side=1))),
     (2.0, 2.5, 1.0, 3.5, 2.5, False)),
    ("nothing_watched", {}, block(tx("0x" + "1" * 40, call_data("fe729aaf", 1_000_000)), {"to": None, "input": "0x"}),
     (0.0, 0.0, 0.0, 0.0, 0.0, False)),
    ("rpc_error", {}, reply(200, {"jsonrpc": "2.0", "id": 1, "error": {"message": "x"}}),
     (0.0, 0.0, 0.0, 0.0, 0.0, False)),
    ("not_json", {}, reply(200, body="<html>"), (0.0, 0.0, 0.0, 0.0, 0.0, False)),
    ("upper_selector", {}, block(tx(WATCHED, call_data("FE729AAF", 1_000_000))), (0.0, 0.0, 0.0, 0.0, 0.0, False)),
    ("short_input", {}, block(tx(WATCHED, call_data("fe729aaf", 1_000_000)[:-1])), (0.0, 0.0, 0.0, 0.0, 0.0, False)),
    ("side_zero_and_huge_amount", {}, block(tx(WATCHED, call_data("fe729aaf", 2**129, side=0))),
     (1.0, 0.0, 0.0, 0.0, 0.0, True)),
    ("configured_upper", {"ctf_addresses": [WATCHED.upper().replace("0X", "0x"), 5]},
     block(tx(WATCHED, call_data("fe729aaf", 3_000_000))), (1.0, 3.0, 0.0, 3.0, 3.0, True)),
    ("configured_without_prefix", {"ctf_addresses": [WATCHED[2:]]},
     block(tx(WATCHED, call_data("fe729aaf", 3_000_000))), (0.0, 0.0, 0.0, 0.0, 0.0, False)),
    ("empty_list", {"ctf_addresses": []}, block(tx(WATCHED, call_data("fe729aaf", 3_000_000))),
     (0.0, 0.0, 0.0, 0.0, 0.0, False)),
]


def test_mempool_answers(polled, engine):
    polled.reset()
    for name, cfg, answer, _ in MEMPOOL_CASES:
        polled.call("stand", f"/mp/{name}", answer)
        engine.start_feed(name, "mempool",
                          config_json=json.dumps({"rpc_url": polled.url + f"/mp/{name}", "interval": 0.1, **cfg}))
    polled.script("POST", "/mp/failing", reply(503, {}))
    polled.call("stand", "/mp/failing", block())
    engine.start_feed("failing", "mempool", config_json=json.dumps({"rpc_url": polled.url + "/mp/failing",
                                                                     "interval": 0.1}))
    until(lambda: all(metrics(engine, c[0]).update_count >= 1 for c in MEMPOOL_CASES), "an update each")
    for name, _, _, want in MEMPOOL_CASES:
        s = engine.feed_snapshot(name)
        assert (s.price, s.bid, s.ask, s.volume_24h, s.last_trade_size, s.last_trade_is_buy) == want, name
        assert s.source == "mempool:" + name and metrics(engine, name).error_count == 0, name
    body = json.loads(polls_of(polled, "/mp/nothing_watched")[0]["body"])
    assert body == {"jsonrpc": "2.0", "id": 1, "method": "eth_getBlockByNumber", "params": ["pending", True]}
    until(lambda: metrics(engine, "failing").update_count >= 1, "recovery")
    m = metrics(engine, "failing")
    assert m.error_count == 1 and m.last_error == "HTTP 503 Service Unavailable"


# ---------------------------------------------------------------- PredictIt and Manifold

def test_predictit_contract_and_rate_limit_backoff(engine):
    pi = hub().mount("predictit", "fakes.polled:FakePolled")
    path = "/api/marketdata/markets/123"
    contracts = {"contracts": [{"id": 5, "lastTradePrice": 0.3},
                               {"id": 7, "lastTradePrice": 0.6, "bestBuyYesCost": 0.61, "bestSellYesCost": 0.59}]}
    pi.script("GET", path, reply(429, {}), reply(200, {"contracts": [{"id": 7, "lastTradePrice": None}]}))
    pi.call("stand", path, reply(200, contracts))
    engine.start_feed("pi", "predictit", config_json=json.dumps({"market_id": 123, "contract_id": 7, "interval": 1}))
    engine.start_feed("pi0", "predictit", config_json=json.dumps({"market_id": 123, "interval": 1}))
    until(lambda: metrics(engine, "pi").update_count >= 1 and metrics(engine, "pi0").update_count >= 1, "updates")
    s = engine.feed_snapshot("pi")
    assert (s.price, s.bid, s.ask, s.source) == (0.6, 0.61, 0.59, "predictit:123/7")
    assert engine.feed_snapshot("pi0").source == "predictit:123/0" and engine.feed_snapshot("pi0").price in (0.3, 0.6)
    # Between them the two feeds met the 429 and the unusable contract once each.
    errors = sorted(metrics(engine, n).last_error for n in ("pi", "pi0") if metrics(engine, n).error_count)
    assert errors and set(errors) <= {"429 Too Many Requests", "parse failed"}
    assert sum(metrics(engine, n).error_count for n in ("pi", "pi0")) == 2


def test_manifold_slug_and_probability(engine):
    mf = hub().mount("manifold", "fakes.polled:FakePolled")
    mf.call("stand", "/v0/slug/will-it-rain", reply(200, {"probability": 0.25, "volume": 1500}))
    mf.call("stand", "/v0/slug/certain", reply(200, {"probability": 1}))
    mf.call("stand", "/v0/slug/broken", reply(200, {"probability": 1.0000001, "volume": 3}))
    for name, slug in (("rain", "will-it-rain"), ("certain", "certain"), ("broken", "broken"),
                       ("unknown", "nope"), ("bad", "Will_It"), ("dots", "../x")):
        engine.start_feed(name, "manifold", config_json=json.dumps({"slug": slug, "interval": 1}))
    until(lambda: all(metrics(engine, n).update_count + metrics(engine, n).error_count
                      for n in ("rain", "certain", "broken", "unknown")), "an outcome each")
    s = engine.feed_snapshot("rain")
    assert (s.price, s.volume_24h, s.bid, s.ask, s.source) == (0.25, 1500.0, 0.0, 0.0, "manifold:will-it-rain")
    assert engine.feed_snapshot("certain").price == 1.0
    assert metrics(engine, "broken").last_error == "parse failed"
    assert metrics(engine, "unknown").last_error == "HTTP 404 Not Found"
    for name in ("bad", "dots"):
        assert not engine.is_feed_running(name) and not metrics(engine, name).is_connected
    assert all(r["path"].startswith("/v0/slug/") and ".." not in r["path"] for r in mf.log())


# ---------------------------------------------------------------- ESPN

def scoreboard(home, away, status="STATUS_IN"):
    return reply(200, {"events": [{"id": "401", "status": {"type": {"name": status}, "period": 3},
                                   "competitions": [{"competitors": [{"homeAway": "home", "score": home},
                                                                     {"homeAway": "away", "score": away}]}]}]})


def test_espn_scores_and_retries(engine):
    es = hub().mount("espn", "fakes.polled:FakePolled")
    ok, retried, gone = ("/apis/site/v2/sports/football/nfl/scoreboard",
                         "/apis/site/v2/sports/basketball/NBA/scoreboard",
                         "/apis/site/v2/sports/hockey/nhl/scoreboard")
    es.call("stand", ok, scoreboard("24", "17"))
    # A transient 503 is retried within the poll and counts nothing.
    es.script("GET", retried, reply(503, {}))
    es.call("stand", retried, scoreboard("99", "98", "STATUS_FINAL"))
    es.call("stand", gone, reply(404, {}))
    for name, sport, league in (("nfl", "football", "nfl"), ("nba", "basketball", "NBA"), ("nhl", "hockey", "nhl"),
                                ("bad", "foot.ball", "nfl"), ("bad2", "football", "n_f_l")):
        engine.start_feed(name, "espn", config_json=json.dumps({"sport": sport, "league": league, "interval": 5}))
    until(lambda: metrics(engine, "nfl").update_count and metrics(engine, "nba").update_count
          and metrics(engine, "nhl").error_count, "an outcome each")
    s = engine.feed_snapshot("nfl")
    assert (s.price, s.bid, s.volume_24h, s.source) == (24.0, 17.0, 3.0, "espn:football:nfl:401:in")
    assert engine.feed_snapshot("nba").source == "espn:basketball:NBA:401:final"
    assert metrics(engine, "nba").error_count == 0 and len(polls_of(es, retried)) == 2
    # A 404 is not retried.
    m = metrics(engine, "nhl")
    assert m.last_error == "HTTP 404 Not Found" and len(polls_of(es, gone)) == 1
    for name in ("bad", "bad2"):
        assert not engine.is_feed_running(name) and not metrics(engine, name).is_connected


# ---------------------------------------------------------------- Robinhood

def test_robinhood_cycle_quotes_and_rate_limit(polled, engine):
    polled.reset()
    base = polled.url + "/rh"
    polled.call("stand", "/rh/crypto/trading/pairs/BTC-USD/quote/",
                reply(200, {"mark_price": "65000.5", "bid_price": "64999", "ask_price": -1, "volume": 7}))
    polled.call("stand", "/rh/crypto/trading/pairs/ETH-USD/quote/", reply(200, {"last_trade_price": 3000}))
    polled.script("GET", "/rh/crypto/trading/pairs/ETH-USD/quote/", reply(429, {}))
    polled.call("stand", "/rh/crypto/trading/pairs/SOL-USD/quote/", reply(404, {}))
    cfg = {"symbols": ["btc-usd", "ETH-USD", "sol-usd"], "api_key": "tok", "api_url": base, "interval": 1}
    engine.start_feed("rh", "robinhood", config_json=json.dumps(cfg))
    # The first cycle starts at once; its 429 on ETH ends it before SOL.
    until(lambda: metrics(engine, "rh").update_count >= 3, "the second cycle's quotes")
    btc = engine.feed_snapshot("rh:BTC-USD")
    assert (btc.price, btc.bid, btc.ask, btc.volume_24h, btc.source) == (65000.5, 64999.0, 0.0, 7.0, "robinhood:BTC-USD")
    assert engine.feed_snapshot("rh:ETH-USD").price == 3000.0
    own = engine.feed_snapshot("rh")
    assert own.source.startswith("robinhood:") and own.volume_24h == 0.0
    paths = [r["path"] for r in polled.log()]
    assert paths[:3] == ["/rh/crypto/trading/pairs/BTC-USD/quote/", "/rh/crypto/trading/pairs/ETH-USD/quote/",
                         "/rh/crypto/trading/pairs/BTC-USD/quote/"]
    assert all(dict(r["headers"]).get("Authorization") == "Bearer tok" for r in polled.log())
    until(lambda: metrics(engine, "rh").last_error == "HTTP 404", "the 404 of the third pair")


def test_robinhood_refusals_and_stop_during_request(polled, engine):
    polled.reset()
    polled.script("GET", "/rh/crypto/trading/pairs/BTC-USD/quote/", reply(200, {"mark_price": 1}, delay=5.0))
    # A symbol that could steer the path, and a base that would carry the key
    # in clear, are refused by start_feed itself.
    for name, cfg, text in (("path", {"symbols": ["BTC-USD", "BTC/../x"]}, "must match [A-Z0-9-]"),
                            ("clear", {"symbols": ["BTC-USD"], "api_url": "http://example.org/api"},
                             "must use https")):
        with pytest.raises(ValueError, match=text.replace("[", r"\[").replace("]", r"\]")):
            engine.start_feed(name, "robinhood", config_json=json.dumps({"api_key": "tok", **cfg}))
        assert metrics(engine, name) is None and not engine.is_feed_running(name)
    engine.start_feed("hang", "robinhood", config_json=json.dumps(
        {"symbols": ["BTC-USD"], "api_key": "tok", "api_url": polled.url + "/rh"}))
    until(lambda: polls_of(polled, "/rh/crypto/trading/pairs/BTC-USD/quote/"), "the request")
    engine.stop_feed("hang")
    until(lambda: not engine.is_feed_running("hang"), "the task to end", limit=3.0)
    assert metrics(engine, "hang").update_count == 0


# ---------------------------------------------------------------- IBKR

def test_ibkr_snapshot_answers(polled, engine):
    polled.reset()
    path = "/ib/iserver/marketdata/snapshot"
    answer = [{"conid": 4391, "31": "C187.50", "84": "187.45", "86": "187.55"},
              {"conid": "8314", "31": "H", "84": "1"},
              {"conid": "8314", "31": 50.25, "84": "-1"},
              {"conid": -3, "31": 9}]
    polled.script("GET", path, reply(200, answer), reply(401, {}))
    polled.call("stand", path, reply(200, []))
    engine.start_feed("ib", "ibkr", config_json=json.dumps(
        {"conids": ["4391", "8314"], "access_token": "tok", "api_url": polled.url + "/ib", "interval": 1}))
    # The first poll goes out at once.
    until(lambda: metrics(engine, "ib").update_count >= 1, "the first answer")
    a = engine.feed_snapshot("ib:4391")
    assert (a.price, a.bid, a.ask, a.source) == (187.5, 187.45, 187.55, "ibkr:4391")
    b = engine.feed_snapshot("ib:8314")
    assert (b.price, b.bid, b.ask, b.source) == (50.25, 0.0, 0.0, "ibkr:8314")
    own = engine.feed_snapshot("ib")
    assert (own.price, own.bid, own.ask, own.source) == (50.25, 187.45, 187.55, "")
    req = polls_of(polled, path)[0]
    assert req["query"] == "conids=4391,8314&fields=31,84,85,86,88"
    assert dict(req["headers"]).get("Authorization") == "Bearer tok"
    until(lambda: metrics(engine, "ib").update_count >= 2, "the empty answer after the 401")
    m = metrics(engine, "ib")
    assert m.error_count == 1 and m.last_error == "HTTP 401 Unauthorized"
    assert engine.feed_snapshot("ib:4391").price == 187.5

    with pytest.raises(ValueError, match="^ibkr feed interval 0.5 s is below its floor of 1 s$"):
        engine.start_feed("fast", "ibkr", config_json=json.dumps({"conids": ["1"], "interval": 0.5}))
    engine.start_feed("bad", "ibkr", config_json=json.dumps({"access_token": "tok", "conids": ["43a1"]}))
    until(lambda: not engine.is_feed_running("bad"), "the refusal")
    assert not metrics(engine, "bad").is_connected and metrics(engine, "bad").error_count == 0
    with pytest.raises(ValueError, match="must use https"):
        engine.start_feed("clear", "ibkr", config_json=json.dumps(
            {"access_token": "tok", "conids": ["1"], "api_url": "http://example.org/v1/api"}))
    assert metrics(engine, "clear") is None


def test_long_interval_kinds_start_and_stop(polled, engine):
    # Long intervals (treasury polls at most once a minute): here only their
    # start-up and stop (their poll mapping is covered by the C++ tests).
    engine.start_feed("cal", "calendar", config_json=json.dumps(
        {"events_json": json.dumps([{"name": "FOMC", "type": "fomc", "timestamp": 4e9}]),
         "api_url": polled.url + "/cal", "interval": 3600}))
    engine.start_feed("tsy", "treasury", config_json=json.dumps({"series_ids": ["DGS10"]}))
    with pytest.raises(ValueError, match="^treasury feed interval 1 s is below its floor of 60 s$"):
        engine.start_feed("tsy1", "treasury", config_json=json.dumps({"interval": 1}))
    # Nothing was asked yet, so nothing answered.
    assert not metrics(engine, "cal").is_connected and not metrics(engine, "tsy").is_connected
    for name in ("cal", "tsy"):
        assert engine.is_feed_running(name)
        engine.stop_feed(name)
        until(lambda: not engine.is_feed_running(name), "the task to end", limit=5.0)
        assert metrics(engine, name).update_count == 0
    assert polls_of(polled, "/cal") == []


# ---------------------------------------------------------------- NWS

def test_nws_start_checks(engine):
    # Polls come at most once a minute: here the start-up rules (the poll,
    # its retries and mappings are covered by the C++ tests).
    with pytest.raises(ValueError, match="'user_agent' must not contain control characters"):
        engine.start_feed("ua", "nws", config_json=json.dumps({"office": "OKX", "user_agent": "a\r\nX-Evil: 1"}))
    assert metrics(engine, "ua") is None
    good = {"ok": {"office": "OKX", "grid_x": 33, "grid_y": 37, "interval": 90},
            "ca": {"mode": "alerts", "state": "CA"},
            # Only the exact "alerts" selects alerts mode: the office is judged.
            "alert": {"mode": "Alerts", "state": "CA", "office": "BOX"}}
    bad = {"lower": {"office": "okx"}, "short": {"office": "OK"}, "long": {"office": "OKXX"}, "none": {},
           "state_lower": {"mode": "alerts", "state": "ca"}, "state_long": {"mode": "alerts", "state": "CAL"},
           "state_ignored": {"mode": "Alerts", "state": "CA"}}
    for name, cfg in {**good, **bad}.items():
        engine.start_feed(name, "nws", config_json=json.dumps(cfg))
    until(lambda: not any(engine.is_feed_running(n) for n in bad), "the refusals")
    assert all(engine.is_feed_running(n) for n in good)
    for name in bad:
        m = metrics(engine, name)
        assert (m.update_count, m.error_count, m.is_connected) == (0, 0, False)
    for name in good:
        engine.stop_feed(name)
        until(lambda: not engine.is_feed_running(name), "the task to end", limit=5.0)
        assert metrics(engine, name).update_count == 0


def test_user_url_by_name_goes_to_the_checked_address(polled, engine, monkeypatch):
    # A host name admitted by the guard is connected at the address the guard
    # resolved and checked (IPv4 first), while the request still names the host.
    monkeypatch.setenv("ZORVANE_URL_GUARD_ALLOW", "localhost")
    path = "/rest/named"
    polled.reset()
    polled.call("stand", path, reply(200, {"price": 0.5}))
    url = polled.url.replace("127.0.0.1", "localhost") + path
    engine.start_feed("named", "rest", url=url, interval=FAST)
    until(lambda: metrics(engine, "named").update_count >= 1, "an update")
    host = {k.lower(): v for k, v in polls_of(polled, path)[0]["headers"]}["host"]
    assert host == url.split("/")[2]


# ---------------------------------------------------------------- Kalshi tickers, one check for both book feeds

KALSHI_TICKERS = [
    # (ticker, taken): a strike in a ticker may carry a decimal point
    ("KXHIGHNY-25DEC14-T45.5", True),
    ("KXINX-25DEC31-B6012.5", True),
    ("KXBTC-25DEC31-B100000", True),
    ("kx_low-1", True),
    ("KX.A/../x", False),   # a path
    ("..", False),          # path steps
    (".", False),
    ("KX..A", False),
    ("KX A", False),
    ("KX?x=1", False),
    ("KX\u00e9", False),
]


@pytest.fixture(scope="module")
def kalshi_pem():
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


@pytest.mark.parametrize("ticker,taken", KALSHI_TICKERS)
def test_kalshi_tickers_the_polled_and_the_streamed_book_take(kalshi, engine, monkeypatch, kalshi_pem, ticker, taken):
    kalshi.reset()
    if taken:
        kalshi.call("stand", f"/markets/{ticker}/orderbook", reply(200, {"orderbook": {"yes": [[40, 1]], "no": []}}))
    engine.start_feed("k", "kalshi_book", ticker)
    # The stream's host is a closed port: nothing leaves the machine.
    point_at(monkeypatch, kalshi_ws=closed_port_url())
    ws_config = json.dumps({"api_key": "key-id", "private_key": kalshi_pem})
    if taken:
        until(lambda: metrics(engine, "k").update_count >= 1, "the polled book")
        assert engine.feed_snapshot("k").source == f"kalshi:{ticker}"
        engine.start_feed("w", "kalshi_ws", ticker, config_json=ws_config)
        assert engine.is_feed_running("w")
    else:
        # Ended before any request; the stream refuses it at the start, naming the symbol.
        until(lambda: not engine.is_feed_running("k"), "the polled feed to end")
        assert kalshi.log() == []
        with pytest.raises(ValueError, match="kalshi_ws feed symbol .* is not a market ticker"):
            engine.start_feed("w", "kalshi_ws", ticker, config_json=ws_config)
