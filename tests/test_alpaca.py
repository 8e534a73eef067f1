"""The Alpaca client against a loopback fake trading API (tests/fakes/alpaca.py),
which checks the key headers and the order body's members, order and types."""
import gc
import re
import sqlite3
import time

import pytest

import _zorvane as z
import zorvane
from fakes.kit import closed_port_url, fills_once_listed, hub, reply

KEY, SECRET = "AKTESTKEY", "alpaca-secret-123"
L, BUY, SELL = z.Side.Long, z.OrderSide.Buy, z.OrderSide.Sell
ANSI = re.compile(r"\x1b\[[0-9;]*m")

hub()

# Equities: prices and sizes far outside the prediction-market defaults.
RISK = z.RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6,
                    dedup_window_ms=0, price_min=1e-9, price_max=1e9)


@pytest.fixture
def ap():
    # An engine of an earlier test cancels all its venue's orders when it is
    # collected: let that happen before this test's orders exist.
    gc.collect()
    m = hub().mount("alpaca", "fakes.alpaca:FakeAlpaca", key_id=KEY, secret=SECRET)
    m.reset()
    return m


def engine(ap, **kw):
    args = dict(risk_config=RISK, exchange_type="alpaca", exchange_key=KEY, exchange_secret=SECRET, api_url=ap.url)
    args.update(kw)
    return z.Engine(**args)


def req(size=10.0, price=187.5, order_side=BUY, market="AAPL", **kw):
    return z.OrderRequest(market, L, order_side, size, price, **kw)


def orders_posted(ap):
    return [r for r in ap.requests("POST", "/v2/orders")]


def test_order_body_headers_and_formats(ap):
    e = engine(ap)
    oid = e.submit_order(req(size=10.0, price=0.5))
    [r] = orders_posted(ap)
    assert r["verdict"]["auth_ok"] and r["verdict"]["body_ok"], r["verdict"]
    assert r["verdict"]["ua"] == "zorvane-sdk/0.8.8"
    body = __import__("json").loads(r["body"])
    assert (body["qty"], body["side"], body["type"], body["time_in_force"], body["limit_price"]) == \
        ("10", "buy", "limit", "gtc", "0.5")
    assert [o.id for o in e.open_orders()] == [oid]
    # market order: no limit_price, its price is neither checked nor sent
    e.submit_order(req(size=1e-10, price=0.0, order_type=z.OrderType.Market,
                       time_in_force=z.TimeInForce.FAK))
    body = __import__("json").loads(orders_posted(ap)[-1]["body"])
    assert "limit_price" not in body and body["time_in_force"] == "ioc" and body["qty"] == "0"


@pytest.mark.parametrize("size,price,text", [
    (0.0, 1.0, "invalid size for Alpaca: 0"),
    (-1.0, 1.0, "invalid size for Alpaca: -1"),
    (float("inf"), 1.0, "invalid size for Alpaca: inf"),
    (1.0, float("nan"), "invalid price for Alpaca limit order: NaN"),
])
def test_bad_orders_send_nothing(ap, size, price, text):
    e = engine(ap)
    with pytest.raises((RuntimeError, ValueError)):
        e.submit_order(req(size=size, price=price))
    assert orders_posted(ap) == []


@pytest.mark.parametrize("replies,outcome", [
    ([reply(429, {"m": "slow"}), reply(200, {"id": "ord-1"})], "ord-1"),
    ([reply(403, body="forbidden")], "alpaca: forbidden (403) \u2014 check API key permissions: forbidden"),
    ([reply(422, body="bad qty")], "alpaca order rejected (422 Unprocessable Entity): bad qty"),
    ([reply(200, body="not json")], "alpaca parse error: "),
    ([reply(200, {"id": 123})], 'alpaca: response missing order id: {"id":123}'),
    ([reply(200, {"id": ""})], 'alpaca: response missing order id: {"id":""}'),
])
def test_submit_replies(ap, replies, outcome):
    e = engine(ap)
    ap.script("POST", "/v2/orders", *replies)
    if outcome.startswith("alpaca"):
        with pytest.raises(RuntimeError, match=re.escape(outcome)):
            e.submit_order(req())
        assert e.open_orders() == []
    else:
        assert e.submit_order(req()) == outcome
    sent = orders_posted(ap)
    assert len(sent) == len(replies)
    assert len({__import__("json").loads(r["body"])["client_order_id"] for r in sent}) == 1


REFUSED_ORDER = "alpaca order rejected (403 Forbidden): "
REFUSED_KEY = "alpaca: forbidden (403) \u2014 check API key permissions: "


@pytest.mark.parametrize("answer, error, texts", [
    # The venue refused the order itself: the venue's error with its words.
    (None, "VenueError", [REFUSED_ORDER, '"message": "insufficient buying power"', '"buying_power": "1000.00"']),
    (reply(403, {"code": 40310000, "message": "account is not allowed to short"}), "VenueError",
     [REFUSED_ORDER, "account is not allowed to short"]),
    # The key was refused: a credentials problem, whatever the body's shape.
    (reply(403, body="forbidden"), "AuthError", [REFUSED_KEY + "forbidden"]),
    (reply(403, {"message": "forbidden."}), "AuthError", [REFUSED_KEY]),
    (reply(403, {"code": 40310000, "message": "request is not authorized"}), "AuthError", [REFUSED_KEY]),
], ids=["buying power", "short not allowed", "bare forbidden", "json forbidden", "not authorized"])
def test_a_403_is_a_refused_order_or_a_refused_key(ap, tmp_path, answer, error, texts):
    import zorvane
    ap.call("set_buying_power", 1000.0)  # 10 at 187.5 costs 1,875
    if answer is not None:
        ap.script("POST", "/v2/orders", answer)
    db = str(tmp_path / "j.db")
    e = engine(ap, db_path=db)
    try:
        with pytest.raises(RuntimeError) as got:
            e.submit_order(req(size=10.0, price=187.5))
        assert type(got.value) is getattr(zorvane, error)
        assert str(got.value).startswith("exchange error: ") and all(t in str(got.value) for t in texts)
        assert len(orders_posted(ap)) == 1 and ap.call("order_count") == 0
        if error == "VenueError":
            with sqlite3.connect(db) as con:
                rows = con.execute("SELECT status_reason FROM order_events WHERE status = 'rejected'").fetchall()
            assert len(rows) == 1 and texts[1] in rows[0][0]
        if answer is None:  # what the buying power covers is placed
            assert e.submit_order(req(size=5.0, price=187.5))
            assert ap.call("order_count") == 1
    finally:
        e._shutdown()


def test_connection_refused():
    e = z.Engine(risk_config=RISK, exchange_type="alpaca", exchange_key=KEY, exchange_secret=SECRET,
                 api_url=closed_port_url())
    with pytest.raises(RuntimeError, match="alpaca order failed for AAPL: "):
        e.submit_order(req())
    assert e.poll_fills() == 0  # a failed poll raises nothing


def test_plain_http_to_another_host_is_refused():
    with pytest.raises(ValueError, match="https"):
        z.Engine(exchange_type="alpaca", exchange_key=KEY, exchange_secret=SECRET, api_url="http://example.com")


def test_cancel_rules(ap):
    e = engine(ap)
    oid = e.submit_order(req())
    ap.script("DELETE", f"/v2/orders/{oid}", reply(422, body="locked"))
    with pytest.raises(RuntimeError, match=re.escape("alpaca cancel failed (422 Unprocessable Entity): locked")):
        e.cancel_order(oid)
    e.cancel_order(oid)
    e.cancel_order(oid)  # 404 at the venue: already gone counts as cancelled
    assert [r["path"] for r in ap.requests("DELETE")][-2:] == [f"/v2/orders/{oid}"] * 2


def test_bulk_cancel_keeps_failed_ids(ap):
    e = engine(ap)
    a, b = e.submit_order(req()), e.submit_order(req(market="MSFT"))
    ap.script("DELETE", "/v2/orders", reply(207, [{"id": a, "status": 200}, {"id": b, "status": 500},
                                                  {"status": 200}, {"id": "", "status": 500}]))
    assert e.cancel_all() == 1
    # b's cancel failed: the client still tracks it, so a market cancel reaches it
    assert e.cancel_market("MSFT") == 1
    assert ap.requests("DELETE", f"/v2/orders/{b}")


def test_unreadable_bulk_cancel_is_an_error(ap):
    e = engine(ap)
    oid = e.submit_order(req())
    ap.script("DELETE", "/v2/orders", reply(200, body="<html>"), reply(403, body="forbidden"))
    e.cancel_all()  # the engine reports per-venue failures in its log
    assert [o.id for o in e.open_orders()] == [oid]  # not taken for cancelled
    e.cancel_all()
    assert [o.id for o in e.open_orders()] == [oid]
    assert e.cancel_all() == 1


def after_of(r):
    return dict(__import__("urllib.parse").parse.parse_qsl(r["query"]))["after"]


def test_fill_watermark(ap):
    e = engine(ap)
    now = time.time()
    oid = e.submit_order(req(size=10.0, price=100.0))
    # history from before the client existed is never news
    ap.call("add_activity", {"id": "old", "activity_type": "FILL", "transaction_time": "2020-01-01T00:00:00Z",
                             "qty": "1", "price": "1", "side": "buy", "symbol": "AAPL", "order_id": "x"})
    ap.call("fill", oid, 4.0, 100.0, ts=now + 1.0)
    assert e.poll_fills() == 1
    first = ap.requests("GET", "/v2/account/activities/FILL")[0]
    # the first poll already starts at the client's birth (less the margin)
    assert first["query"].startswith("direction=asc&page_size=100&after=")
    # partially filled: still tracked and cancellable by market
    assert [o.id for o in e.open_orders()] == [oid]
    # a fill with the very same time as the last one, and one with an offset
    ap.call("fill", oid, 3.0, 100.0, ts=now + 1.0)
    ap.call("add_activity", {"id": "off", "activity_type": "fill", "qty": "3", "price": "100", "side": "buy",
                             "symbol": "AAPL", "order_id": oid,
                             "transaction_time": time.strftime("%Y-%m-%dT%H:%M:%S-05:00",
                                                               time.gmtime(now + 2 - 5 * 3600)),
                             "type": "fill"})
    assert e.poll_fills() == 2
    assert e.poll_fills() == 0
    last = ap.requests("GET", "/v2/account/activities/FILL")[-1]
    assert after_of(last).endswith("Z") and "." in after_of(last)
    [pos] = e.positions()
    assert (pos.size, pos.exchange) == (10.0, "alpaca")


def test_full_page_with_equal_times_is_paged(ap):
    e = engine(ap)
    oid = e.submit_order(req(size=130.0, price=2.0, market="SPY"))
    ts = time.time() + 1
    for i in range(130):
        ap.call("add_activity", {"id": f"a{i:03d}", "activity_type": "FILL", "transaction_time":
                                 time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ts)) + ".000Z",
                                 "qty": "1", "price": "2", "side": "buy", "symbol": "SPY", "order_id": oid})
    assert e.poll_fills() == 130
    polls = ap.requests("GET", "/v2/account/activities/FILL")
    assert "page_token=a099" in polls[1]["query"]


@pytest.mark.parametrize("status,body", [(500, {"m": "x"}), (200, "not json"), (200, {"not": "a list"})])
def test_fill_poll_failures_return_nothing(ap, status, body):
    e = engine(ap)
    if isinstance(body, str):
        ap.script("GET", "/v2/account/activities/FILL", reply(status, body=body))
    else:
        ap.script("GET", "/v2/account/activities/FILL", reply(status, body))
    assert e.poll_fills() == 0


def test_positions(ap):
    e = engine(ap)
    ap.call("set_positions", [
        {"symbol": "X", "qty": "5", "avg_entry_price": "10", "unrealized_pl": 2},
        {"symbol": "Y", "qty": "0"}, {"symbol": "Z", "qty": "abc"}, {"qty": 1}])
    assert e.sync_positions() == 2
    got = sorted((p.market_id, p.size, p.avg_entry_price) for p in e.positions())
    assert got == [("", 1.0, 0.0), ("X", 5.0, 10.0)]


def test_engine_trades_end_to_end(ap, tmp_path):
    db = str(tmp_path / "journal.db")
    e = engine(ap, db_path=db)
    oid = e.submit_order(req(size=10.0, price=187.5))
    aid = ap.call("fill", oid, 10.0, 187.5, ts=time.time() + 1)
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0
    [pos] = e.positions()
    assert (pos.market_id, pos.side, pos.size, pos.avg_entry_price, pos.exchange) == ("AAPL", L, 10.0, 187.5, "alpaca")
    assert e.open_orders() == []
    with sqlite3.connect(db) as con:
        rows = con.execute("SELECT fill_id, order_id, market_id, price, size, exchange FROM fills").fetchall()
    assert rows == [(aid, oid, "AAPL", 187.5, 10.0, "alpaca")]


def test_add_exchange_beside_paper(ap):
    e = z.Engine(risk_config=RISK)
    assert e.add_exchange("alpaca", exchange_key=KEY, exchange_secret=SECRET, api_url=ap.url) == "alpaca"
    e.submit_order(req(), exchange="alpaca")
    assert orders_posted(ap)[0]["verdict"]["body_ok"]


# --- lost answers ------------------------------------------------------------------------------------

@pytest.mark.parametrize("lost", [reply(500, body="internal"), reply(504), reply(200, body="<html>"),
                                  reply(200, {"status": "accepted"}), reply(close=True)],
                         ids=["500", "504", "unreadable-2xx", "no-order-id", "connection-dropped"])
def test_placed_order_whose_answer_was_lost_is_found(ap, lost, capfd):
    e = engine(ap)
    ap.call("apply_then", lost)
    oid = e.submit_order(req())
    assert ap.call("order_count") == 1 and len(orders_posted(ap)) == 1
    [look] = ap.requests("GET", "/v2/orders:by_client_order_id")
    assert look["verdict"]["auth_ok"]
    sent = __import__("json").loads(orders_posted(ap)[0]["body"])["client_order_id"]
    assert look["query"] == "client_order_id=" + sent
    assert [o.id for o in e.open_orders()] == [oid]
    assert "alpaca: order found by its client order id" in capfd.readouterr().out


def test_retried_429_that_was_applied_places_one_order(ap):
    e = engine(ap)
    ap.call("apply_then", reply(429))  # placed, then "slow down"; the retry is refused as a duplicate (422)
    oid = e.submit_order(req())
    assert ap.call("order_count") == 1 and len(orders_posted(ap)) == 2
    assert [o.id for o in e.open_orders()] == [oid]


@pytest.mark.parametrize("lost,text", [
    (reply(502, body="bad gateway"), "alpaca order rejected (502 Bad Gateway): bad gateway"),
    (reply(close=True), "alpaca order failed for AAPL: "),
])
def test_lost_answer_of_an_order_the_venue_does_not_hold_is_a_rejection(ap, lost, text):
    e = engine(ap)
    ap.script("POST", "/v2/orders", lost)
    with pytest.raises(RuntimeError, match=re.escape(text)) as info:
        e.submit_order(req())
    assert "order outcome unknown" not in str(info.value)
    assert ap.call("order_count") == 0


def test_lost_answer_that_cannot_be_looked_up_is_outcome_unknown(ap, capfd):
    e = engine(ap)
    ap.call("apply_then", reply(503))
    ap.script("GET", "/v2/orders:by_client_order_id", reply(500, body="busy"))
    with pytest.raises(RuntimeError, match="alpaca: order outcome unknown for AAPL"):
        e.submit_order(req())
    assert "alpaca: order may be live, outcome unknown" in capfd.readouterr().out
    assert len(orders_posted(ap)) == 1


@pytest.mark.parametrize("stream", ["on", "off"])
def test_fills_of_orders_this_client_never_placed_are_not_booked(monkeypatch, capfd, stream):
    # Another session's or program's order on the same account: its fills are theirs, told once at WARN.
    from test_venue_user_streams import Alpaca, started
    v = Alpaca(monkeypatch)
    monkeypatch.setenv("ZORVANE_ALPACA_USER_STREAM", stream)
    e = started(v) if stream == "on" else v.engine()
    oid = v.order(e)
    theirs = v.call("add_order", "AAPL", 5.0, "buy", "187.5")
    capfd.readouterr()
    before = v.listings()
    v.m.call("fill", theirs, 5.0, 187.5, time.time(), "theirs-1", stream == "on")
    v.m.call("fill", oid, 10.0, 187.5, time.time(), "ours-1", stream == "on")
    assert fills_once_listed(e, v.listings, before) == 1
    assert [(f.order_id, f.size) for f in e.recent_fills()] == [(oid, 10.0)]
    [pos] = e.positions()
    assert (pos.market_id, pos.size) == ("AAPL", 10.0)
    lines = [ANSI.sub("", x) for x in capfd.readouterr().out.splitlines() if "fill refused" in x]
    [line] = [x for x in lines if " WARN " in x]
    assert "alpaca: fill refused, it names no order of this client's" in line
    assert 'fill_id="theirs-1"' in line and f'order_id="{theirs}"' in line


# --- an order adopted at a restart, with more fills than one poll's pages ----------------------------

def _booked(e, db, oid):
    """The order's filled size, the positions held and the journal's fills of the order."""
    [o] = [x for x in e.open_orders() if x.id == oid]
    with sqlite3.connect(db) as con:
        journal = con.execute("SELECT COALESCE(SUM(size), 0) FROM fills WHERE order_id = ?", (oid,)).fetchone()[0]
    return o.filled_size, sum(p.size for p in e.positions_for_market("AAPL")), journal


@pytest.mark.parametrize("pages, early, unread", [(None, 0, 0), (22, 0, 300), (0, 0, 2500), (None, 1, 1)],
                         ids=["read through", "a page fails", "the first page fails", "a fill before its placing"])
def test_an_adopted_order_with_more_fills_than_one_poll_reads(ap, tmp_path, capfd, pages, early, unread):
    # Another session's order, filled 2,500 times (25 pages) while no engine ran, is adopted at the restart:
    # the engine takes the venue's filled quantity as the order's and books the restart's fills of it beside
    # it. That poll reads on until they make it up; what it could not read is told, and its fills read by
    # later polls go to positions and the journal but never onto the order (it would count twice there).
    # A fill stamped before the order's placing is never read.
    from fakes.alpaca import iso
    db = str(tmp_path / "j.db")
    now = time.time()
    oid = ap.call("add_order", "AAPL", 5000.0, "buy", "187.5", 0.0, iso(now - 900))
    if early:  # stamped before its placing, further back than a venue clock's skew
        ap.call("fill_many", oid, early, 1.0, 187.5, now - 1000, 0.01)
    filled = ap.call("fill_many", oid, 2500 - early, 1.0, 187.5, now - 890, 0.2)
    ap.call("serve_activity_pages", pages)
    e = engine(ap, db_path=db)
    try:
        capfd.readouterr()
        e.recover_state()
        ap.call("serve_activity_pages", None)
        assert _booked(e, db, oid) == (filled, filled - unread, filled - unread)
        out = ANSI.sub("", capfd.readouterr().out).splitlines()
        short = [x for x in out if "could not all be read" in x]
        if unread:
            [line] = short
            assert " ERROR " in line and f'order_id="{oid}"' in line and f"unread={unread} " in line
        else:
            assert short == []
        # Told where a user looks after a restart too: the order, the venue's figure and the part not booked.
        told = [zorvane.UnreadFills("alpaca", oid, "AAPL", filled, filled - unread, unread)] if unread else []
        assert zorvane.unread_fills(e) == told
        # The rest, read by a later recovery (which finds the order in its table and keeps it listed while
        # any is unread) and later polls, is told and booked to positions and the journal alone.
        e.recover_state()
        late = unread if pages is not None else 0
        for _ in range(10):
            e.poll_fills()
        assert _booked(e, db, oid) == (filled, filled - unread + late, filled - unread + late)
        left = unread - late
        assert zorvane.unread_fills(e) == (
            [zorvane.UnreadFills("alpaca", oid, "AAPL", filled, filled - left, left)] if left else [])
        out = ANSI.sub("", capfd.readouterr().out).splitlines()
        held = [x for x in out if "alpaca: fill of an adopted order made before the restart read late" in x]
        assert len(held) == late and all(" WARN " in x and f'order_id="{oid}"' in x for x in held)
        # A fill made after the restart lands on the order and in positions alike.
        ap.call("fill", oid, 3.0, 187.5, ts=time.time() + 1, push=False)
        assert e.poll_fills() == 1
        assert _booked(e, db, oid) == (filled + 3, filled - left + 3, filled - left + 3)
    finally:
        e._shutdown()
