"""The Kalshi client against the loopback fake trade API.

The fake (tests/fakes/kalshi.py) verifies each request as the venue would:
the RSA-PSS signature with `cryptography`, the KALSHI-ACCESS-* headers, one
Content-Type, the order body's member order and types. Nothing here leaves
127.0.0.1.
"""
import decimal
import gc
import re
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

import _zorvane as z
import zorvane
from fakes.journal import journal_fills, polls_one_fill
from fakes.kit import closed_port_url, hub, reply

hub()

_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
PKCS8 = _KEY.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                           serialization.NoEncryption()).decode()
PKCS1 = _KEY.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                           serialization.NoEncryption()).decode()
PUBLIC = _KEY.public_key().public_bytes(serialization.Encoding.PEM,
                                        serialization.PublicFormat.SubjectPublicKeyInfo).decode()
ENCRYPTED = _KEY.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                               serialization.BestAvailableEncryption(b"pw")).decode()
EC_PEM = ec.generate_private_key(ec.SECP256R1()).private_bytes(
    serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()).decode()
KEY_ID = "a952bcbe-ec3b-4b5b-b8f9-11dae589608c"
TICKER = "KXBTCD-26MAR01-T100000"
ANSI = re.compile(r"\x1b\[[0-9;]*m")
Y, N = z.Side.Yes, z.Side.No
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell


@pytest.fixture
def ks():
    # An engine cancels every order of the account when it is dropped: one an
    # earlier test left to the garbage collector (held by a traceback) must
    # not drop in the middle of the next test.
    gc.collect()
    m = hub().mount("kalshi", "fakes.kalshi:FakeKalshi", key_id=KEY_ID, public_pem=PUBLIC)
    m.reset(legacy_only=False, page_size=100, structure="linear_cent")
    yield m
    gc.collect()


def engine(ks, **kw):
    args = dict(exchange_type="kalshi", api_url=ks.url, exchange_key=KEY_ID, password=PKCS8)
    args.update(kw)
    return z.Engine(**args)


def req(size=10.0, price=0.55, side=Y, order_side=BUY, **kw):
    return z.OrderRequest(TICKER, side, order_side, size, price, **kw)


def log_lines(capfd):
    return [ANSI.sub("", l) for l in capfd.readouterr().out.splitlines()]


def signed_ok(entry):
    v = entry["verdict"]
    return v["key_ok"] and v["ts_ok"] and v["sig_ok"] and v["sig_len"] == 344


# --- signing and the order body ----------------------------------------------------------------

@pytest.mark.parametrize("pem", [PKCS8, PKCS1], ids=["pkcs8", "pkcs1"])
def test_orders_are_signed_and_shaped_as_the_venue_asks(ks, pem):
    e = engine(ks, password=pem)
    oid = e.submit_order(req())
    [post] = ks.requests("POST", "/portfolio/events/orders")
    assert signed_ok(post) and post["verdict"]["content_types"] == 1
    assert post["verdict"]["signed_path"] == "/trade-api/v2/portfolio/events/orders"
    body = post["verdict"]["body"]
    assert list(body) == ["ticker", "client_order_id", "side", "count", "price", "time_in_force",
                          "self_trade_prevention_type"]
    assert (body["ticker"], body["side"], body["count"], body["price"], body["time_in_force"]) == \
        (TICKER, "bid", "10.00", "0.5500", "good_till_canceled")
    assert re.fullmatch(r"[0-9a-f-]{36}", body["client_order_id"])
    assert ks.call("order_state", oid)["open"]


@pytest.mark.parametrize("side,order_side,price,kw,want", [
    (Y, SELL, 0.55, {}, ("ask", "0.5500", "good_till_canceled")),
    (N, BUY, 0.30, {}, ("ask", "0.7000", "good_till_canceled")),    # buying NO is selling YES at 1 - p
    (N, SELL, 0.30, {}, ("bid", "0.7000", "good_till_canceled")),
    # on a market priced in ten-thousandths, the price is sent to four decimals
    (Y, BUY, 0.0313, {"time_in_force": z.TimeInForce.FOK}, ("bid", "0.0313", "fill_or_kill")),
    (Y, BUY, 0.5, {"time_in_force": z.TimeInForce.FAK}, ("bid", "0.5000", "immediate_or_cancel")),
    (Y, BUY, 0.5, {"time_in_force": z.TimeInForce.Day}, ("bid", "0.5000", "good_till_canceled")),
    (Y, BUY, 0.5, {"order_type": z.OrderType.Market}, ("bid", "0.9900", "fill_or_kill")),
    (N, BUY, 0.5, {"order_type": z.OrderType.Market}, ("ask", "0.0100", "fill_or_kill")),
])
def test_side_price_and_time_in_force_map(ks, side, order_side, price, kw, want):
    ks.call("set_market", TICKER, ranges=[["0.0000", "1.0000", "0.0001"]])
    e = engine(ks)
    e.submit_order(req(side=side, order_side=order_side, price=price, **kw))
    [post] = ks.requests("POST", "/portfolio/events/orders")
    body = post["verdict"]["body"]
    assert (body["side"], body["price"], body["time_in_force"]) == want


def test_venue_without_the_current_endpoint_gets_the_older_one_and_is_remembered(ks):
    ks.reset(legacy_only=True)
    e = engine(ks)
    e.submit_order(req(side=N, price=0.3))
    e.submit_order(req(size=3))
    assert len(ks.requests("POST", "/portfolio/events/orders")) == 1  # asked once, then remembered
    first, second = ks.requests("POST", "/portfolio/orders")
    assert all(signed_ok(p) and p["verdict"]["content_types"] == 1 for p in (first, second))
    assert first["verdict"]["keys"] == ["ticker", "action", "side", "count", "time_in_force", "no_price_dollars",
                                        "client_order_id"]
    assert first["verdict"]["body"]["client_order_id"] != second["verdict"]["body"]["client_order_id"]
    assert first["verdict"]["body"]["no_price_dollars"] == "0.3000"
    assert second["verdict"]["body"]["count"] == 3


# --- replies to a submission ---------------------------------------------------------------------

@pytest.mark.parametrize("replies,error", [
    ([reply(429, {"error": "slow"}), None], None),
    ([reply(400, {"error": "bad"})], 'exchange error: kalshi order rejected (400 Bad Request): {"error": "bad"}'),
])
def test_submission_replies(ks, replies, error):
    e = engine(ks)
    ks.script("POST", "/portfolio/events/orders", *[r for r in replies if r])
    if error is None:
        assert e.submit_order(req()).startswith("ord-")
        posts = ks.requests("POST", "/portfolio/events/orders")
        assert len(posts) == 2 and all(signed_ok(p) for p in posts)
        # each attempt is signed afresh
        assert posts[0]["headers"] != posts[1]["headers"]
    else:
        with pytest.raises(RuntimeError) as info:
            e.submit_order(req())
        assert str(info.value).startswith(error)


def test_connection_refused_is_an_exchange_error(ks):
    e = engine(ks, api_url=closed_port_url())
    with pytest.raises(RuntimeError, match="^exchange error: kalshi order failed for market " + TICKER):
        e.submit_order(req())


@pytest.mark.parametrize("kw,text", [
    ({"exchange_key": None}, "kalshi: api_key (key_id) required for authenticated requests"),
    ({"password": None}, "kalshi: RSA private key required."),
    ({"password": "not a key"}, "kalshi: RSA private key required."),
])
def test_missing_credentials_send_nothing(ks, kw, text):
    e = engine(ks, **kw)
    with pytest.raises(RuntimeError, match=re.escape("exchange error: " + text)):
        e.submit_order(req())
    assert e.poll_fills() == 0 and e.sync_positions() == 0
    assert ks.log() == []


@pytest.mark.parametrize("pem,warns", [
    (PKCS8, False), (PKCS1, False), (PUBLIC, False), ("plain text", False),
    (ENCRYPTED, True), (EC_PEM, True), ("-----BEGIN PRIVATE KEY-----\n!!!\n-----END PRIVATE KEY-----\n", True),
])
def test_key_reading_matrix(ks, capfd, pem, warns):
    capfd.readouterr()
    engine(ks, password=pem)
    lines = [l for l in log_lines(capfd) if "kalshi: failed to parse private_key as PEM, RSA auth disabled" in l]
    assert len(lines) == (1 if warns else 0)
    body = "".join(l for l in pem.splitlines() if not l.startswith("-----"))
    for line in lines:  # no key bytes in the warning
        assert body[:16] not in line


def test_credentials_only_over_https_or_loopback(ks):
    with pytest.raises(ValueError, match="must use https"):
        engine(ks, api_url="http://kalshi.example.com/trade-api/v2")


def test_redirects_are_not_followed(ks):
    ks.script("POST", "/portfolio/events/orders", reply(307, headers=[("Location", "http://127.0.0.1:9/steal")]))
    e = engine(ks)
    with pytest.raises(RuntimeError, match=r"kalshi order rejected \(307 Temporary Redirect\)"):
        e.submit_order(req())


# --- cancels ---------------------------------------------------------------------------------------

def test_cancel_and_cancel_all(ks):
    e = engine(ks)
    a, b, c = (e.submit_order(req(price=p)) for p in (0.51, 0.52, 0.53))
    e.cancel_order(a)
    # Cancel Order (V2), kalshi_python_sync 3.34.0 api/orders_api.py: the order's ticker routes it; the path
    # without the query is signed
    [d] = ks.requests("DELETE")
    assert d["path"] == f"/portfolio/events/orders/{a}" and signed_ok(d) and d["verdict"]["content_types"] == 1
    assert d["verdict"]["params"] == {"market_ticker": TICKER}
    ks.script("DELETE", f"/portfolio/events/orders/{c}", reply(500, body="busy"))
    assert e.cancel_all() == 1
    # the order whose cancel failed is still live and still tracked: a second cancel_all reaches it
    assert e.cancel_all() == 1
    assert not ks.call("order_state", c)["open"]
    assert e.cancel_all() == 0


# --- fills ---------------------------------------------------------------------------------------------

def test_partial_fill_keeps_the_order_cancellable(ks):
    e = engine(ks)
    oid = e.submit_order(req(size=10))
    ks.call("fill", oid, 4)
    assert e.poll_fills() == 1
    assert e.cancel_all() == 1  # the remainder is still reached
    assert not ks.call("order_state", oid)["open"]


def test_full_fill_leaves_the_tracker(ks):
    e = engine(ks)
    oid = e.submit_order(req(size=10))
    ks.call("fill", oid, 4)
    ks.call("fill", oid, 6)
    assert e.poll_fills() == 2
    assert e.cancel_all() == 0 and ks.requests("DELETE") == []


@pytest.mark.parametrize("answer", [
    reply(404, {"error": {"code": "not_found"}}),
    # the removed routes' error, even under a 2xx: no cancel
    reply(200, {"error": {"code": "deprecated_v1_order_endpoint", "message": "Please switch to the V2 endpoints"}}),
], ids=["404", "2xx-with-an-error"])
def test_a_cancel_answered_404_is_gone_only_when_the_order_says_so(ks, answer):
    """A 404 is also what a removed route answers: the kill switch takes an order for gone only when the
    venue's own status of it (GET /portfolio/orders/{id}) says it is finished."""
    e = engine(ks)
    live, done = e.submit_order(req(price=0.51)), e.submit_order(req(price=0.52))
    ks.call("fill", done, 10)  # executed at the venue, not yet polled
    for oid in (live, done):
        ks.script("DELETE", f"/portfolio/events/orders/{oid}", answer)
    e.activate_kill_switch("test")
    report = zorvane.last_cancel_report(e)
    assert report.still_live["kalshi"] == [live] and not report.all_confirmed
    assert ks.call("order_state", live)["status"] == "resting"
    assert [o.id for o in e.open_orders()] == [live]
    assert {r["path"] for r in ks.requests("GET") if r["path"].startswith("/portfolio/orders/")} == \
        {f"/portfolio/orders/{live}", f"/portfolio/orders/{done}"}


def test_the_removed_order_routes_are_not_used(ks):
    """The legacy /portfolio/orders writes answer 404 as the venue's removed routes: every order operation
    goes by the V2 routes, and the kill switch leaves nothing resting."""
    e = engine(ks)
    ids = [e.submit_order(req(price=p)) for p in (0.51, 0.52)]
    ids.append(e.amend_order(ids.pop(), new_price=0.53))
    ks.call("place_direct", TICKER)  # one the client never placed
    e.activate_kill_switch("test")
    assert [o for o in ks.call("orders_listed") if o["status"] == "resting"] == []
    assert zorvane.last_cancel_report(e).all_confirmed and e.open_orders() == []
    assert ks.requests("POST", "/portfolio/orders") == []
    assert [r for r in ks.requests("DELETE") if not r["path"].startswith("/portfolio/events/orders/")] == []


# A NO buy 5 at 0.40 as the venue tells its fill now: long NO, an ask on the YES leg at 0.60, no action/side.
NO_BUY_FILL = {"fill_id": "f-no", "trade_id": "f-no", "ticker": TICKER, "market_ticker": TICKER,
               "outcome_side": "no", "book_side": "ask", "count_fp": "5.00", "yes_price_dollars": "0.6000",
               "no_price_dollars": "0.4000", "fee_cost": "0.0100", "is_taker": True}


@pytest.mark.parametrize("fields", [{}, {"action": "buy", "side": "no"}, {"outcome_side": None}],
                         ids=["current-fields", "with-the-deprecated-ones", "book-side-alone"])
def test_a_no_buy_fill_is_booked_no_at_its_no_price(ks, fields):
    e = engine(ks)
    oid = e.submit_order(req(side=N, price=0.40, size=5))
    fill = {k: v for k, v in {**NO_BUY_FILL, "order_id": oid, **fields}.items() if v is not None}
    ks.call("add_fills", [dict(fill, created_time=time.time() + 1)])
    assert e.poll_fills() == 1
    [f] = e.recent_fills()
    assert (f.side, f.order_side, f.price, f.size) == (N, BUY, pytest.approx(0.40, abs=1e-12), 5.0)
    [pos] = e.positions()
    assert (pos.side, pos.size) == (N, 5.0)


@pytest.mark.parametrize("change", [
    {"outcome_side": None, "book_side": None},  # no direction at all
    {"outcome_side": "no", "book_side": "bid"},  # two words for the one bit that disagree
    {"yes_price_dollars": "NaN", "no_price_dollars": None, "yes_price": 60},  # a dollars text that does not read
], ids=["no-direction", "disagreeing-direction", "unreadable-dollars"])
def test_a_fill_whose_direction_or_price_does_not_read_is_refused(ks, capfd, change):
    e = engine(ks)
    oid = e.submit_order(req(side=N, price=0.40, size=5))
    fill = {k: v for k, v in {**NO_BUY_FILL, "order_id": oid, **change}.items() if v is not None}
    ks.call("add_fills", [dict(fill, created_time=time.time() + 1)])
    assert e.poll_fills() == 0 and e.recent_fills() == [] and e.positions() == []
    assert [o.id for o in e.open_orders()] == [oid]  # still open: left to the reconciliation
    assert any("kalshi: fill refused" in line and "f-no" in line for line in log_lines(capfd))


def test_fill_of_a_no_order_placed_on_the_yes_leg_is_reported_in_its_own_terms(ks):
    e = engine(ks)
    oid = e.submit_order(req(side=N, price=0.3, size=5))
    ks.call("fill", oid, 5, price=0.7, side="yes", action="sell", fill_id="f-mirror")
    assert e.poll_fills() == 1
    [f] = [f for f in e.recent_fills() if f.fill_id == "f-mirror"]
    assert (f.side, f.order_side, f.price, f.size) == (N, BUY, 0.3, 5.0)
    [pos] = e.positions()
    assert (pos.side, pos.size, pos.avg_entry_price) == (N, 5.0, 0.3)


def test_fills_without_ids_are_handed_out_once(ks):
    e = engine(ks)
    oid = e.submit_order(req(size=10))
    ks.call("fill", oid, 2, fill_id=False)
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0


def test_every_poll_reads_from_the_newest_page(ks):
    ks.reset(page_size=2)
    e = engine(ks)
    oid = e.submit_order(req(size=40))
    for _ in range(5):
        ks.call("fill", oid, 1)
    assert e.poll_fills() == 5  # pages back through history
    gets = ks.requests("GET", "/portfolio/fills")
    assert [g["query"] for g in gets] == ["", "cursor=2", "cursor=4"]
    assert all(signed_ok(g) and g["verdict"]["signed_path"] == "/trade-api/v2/portfolio/fills" for g in gets)
    ks.call("fill", oid, 1)
    assert e.poll_fills() == 1  # a stored cursor would have hidden this one
    assert ks.requests("GET", "/portfolio/fills")[3]["query"] == ""


def test_a_polls_fills_over_several_pages_reach_the_engine_in_the_order_they_happened(ks):
    ks.reset(page_size=2)
    e = engine(ks)
    oid = e.submit_order(req(size=40))
    for k in range(5):  # the venue lists them newest first, two to a page
        ks.call("fill", oid, 1, price=0.50 + k / 100, fill_id=f"f-{k}")
    assert e.poll_fills() == 5
    assert [f.fill_id for f in e.recent_fills()] == [f"f-{k}" for k in range(5)]
    ks.call("fill", oid, 1, price=0.60, fill_id="f-5")
    ks.call("fill", oid, 1, price=0.61, fill_id="f-6")
    # the next poll meets a known fill on its first page and stops; what it hands over is again oldest first
    assert e.poll_fills() == 2 and e.poll_fills() == 0
    assert [f.fill_id for f in e.recent_fills()] == [f"f-{k}" for k in range(7)]
    [pos] = e.positions()
    assert pos.size == 7.0


# Kalshi nets a market into one position. Orders placed one after the other, each filled whole at the YES price
# given: (side, order side, size, YES price). The last one's fills as the engine books them (side, order side,
# price, size, fee, id suffix), then the engine's holdings {side: (size, average entry)} and realized P&L (the
# fake charges 0.01 a fill).
NETTING = {
    "a YES sell with nothing held opens NO": (
        [(Y, SELL, 10, 0.40)],
        [(N, BUY, 0.60, 10, 0.01, "")], {N: (10, 0.60)}, -0.01),
    "a YES sell beyond the YES held closes it, then opens NO with the rest": (
        [(Y, BUY, 4, 0.45), (Y, SELL, 10, 0.40)],
        [(Y, SELL, 0.40, 4, 0.01, ""), (N, BUY, 0.60, 6, 0.0, ":open")], {N: (6, 0.60)},
        4 * (0.40 - 0.45) - 0.01 - 0.01),
    "a YES buy beyond the NO held closes it, then opens YES with the rest": (
        [(N, BUY, 4, 0.40), (Y, BUY, 10, 0.46)],
        [(N, SELL, 0.54, 4, 0.01, ""), (Y, BUY, 0.46, 6, 0.0, ":open")], {Y: (6, 0.46)},
        4 * (0.54 - 0.60) - 0.01 - 0.01),
    "a NO buy while holding more YES only closes YES": (
        [(Y, BUY, 10, 0.45), (N, BUY, 4, 0.40)],
        [(Y, SELL, 0.40, 4, 0.01, "")], {Y: (6, 0.45)}, 4 * (0.40 - 0.45) - 0.01 - 0.01),
    "a NO sell with nothing held opens YES": (
        [(N, SELL, 5, 0.47)],
        [(Y, BUY, 0.47, 5, 0.01, "")], {Y: (5, 0.47)}, -0.01),
}


# How the venue tells a fill's direction: now (outcome_side, book_side), with the deprecated (action, side)
# beside them, or those alone as an older venue did; each is booked the same.
SHAPES = {"current": False, "with-deprecated": True, "deprecated-only": "only"}


@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("orders, booked, held, realized", NETTING.values(), ids=list(NETTING))
def test_a_fill_is_booked_as_the_venue_nets_it(ks, orders, booked, held, realized, shape):
    ks.reset(legacy_fields=SHAPES[shape])
    e = engine(ks)
    for k, (side, order_side, size, yes_price) in enumerate(orders):
        price = yes_price if side == Y else round(1 - yes_price, 4)
        oid = e.submit_order(req(side=side, order_side=order_side, size=float(size), price=price))
        # the venue trades the YES leg: a YES buy or a NO sell is a bid
        bid = (side == Y) == (order_side == BUY)
        ks.call("fill", oid, size, price=yes_price, side="yes", action="buy" if bid else "sell", fill_id=f"f-{k}")
        assert e.poll_fills() >= 1
    last = f"f-{len(orders) - 1}"
    got = [f for f in e.recent_fills() if f.fill_id.startswith(last)]
    assert [(f.side, f.order_side, f.price, f.size, f.fee, f.fill_id) for f in got] == \
        [(s, os, pytest.approx(p, abs=1e-12), float(n), pytest.approx(fee, abs=1e-12), last + suffix)
         for s, os, p, n, fee, suffix in booked]
    assert {p.side: (p.size, pytest.approx(p.avg_entry_price, abs=1e-12)) for p in e.positions() if p.size > 0} == \
        {s: (float(n), pytest.approx(avg, abs=1e-12)) for s, (n, avg) in held.items()}
    assert e.status().total_realized_pnl == pytest.approx(realized, abs=1e-12)
    # the split keeps the order whole: its fills add up to its size and it is filled
    assert sum(f.size for f in got) == orders[-1][2]


def test_a_netted_fill_met_again_after_a_restart_is_not_booked_again(ks, tmp_path):
    """A restart reads the journal's newest second of fills again. Against the holding the engine has
    rebuilt (5 YES), the 10 YES sold there would now split into a sale of 5 and a NO buy of 5: neither
    part is booked again."""
    db = str(tmp_path / "journal.db")
    e = engine(ks, db_path=db)
    # fills stamped in whole seconds after the client's start and before the journal's snapshots
    now = int(time.time())

    def second(k):
        while time.time() < now + k + 0.2:
            time.sleep(0.05)
        return now + k

    buy = e.submit_order(req(size=15.0, price=0.45))
    ks.call("fill", buy, 15, price=0.45, fill_id="f-buy", at=second(1))
    assert e.poll_fills() == 1
    sell = e.submit_order(req(order_side=SELL, size=10.0, price=0.40))
    # the sale in a later second: the restart reads that one again
    ks.call("fill", sell, 10, price=0.40, action="sell", fill_id="f-sell", at=second(2))
    assert e.poll_fills() == 1
    assert [(p.side, p.size) for p in e.positions()] == [(Y, 5.0)]
    del e
    gc.collect()
    e = engine(ks, db_path=db)
    e.recover_state()
    assert e.poll_fills() == 0
    assert [(p.side, p.size) for p in e.positions() if p.size > 0] == [(Y, 5.0)]
    assert journal_fills(db) == [("f-buy", buy, TICKER, 0.45, 15.0, "kalshi"),
                                 ("f-sell", sell, TICKER, 0.40, 10.0, "kalshi")]


@pytest.mark.parametrize("scripted", [reply(500, body="x"), reply(401), reply(200, body="not json"),
                                      reply(200, {"fills": "nope"})])
def test_fill_poll_never_fails(ks, scripted):
    e = engine(ks)
    ks.script("GET", "/portfolio/fills", scripted)
    assert e.poll_fills() == 0


def test_fill_fields_are_read_in_both_forms(ks):
    e = engine(ks)
    # Fills of two orders of ours (a fill of no order of ours is another program's, not booked).
    o1, o2 = e.submit_order(req()), e.submit_order(req(size=11.0))
    ks.call("add_fills", [
        # (times after the client's construction: older fills are not reported)
        {"fill_id": "f-fp", "order_id": o2, "ticker": TICKER, "side": "YES", "action": "Buy", "count_fp": "2.50",
         "count": 2, "yes_price_dollars": "0.5600", "fee_cost": "0.0200", "ts": 1961700000},
        {"fill_id": "f-legacy", "order_id": o1, "ticker": TICKER, "side": "no", "action": "sell", "count": 3,
         "no_price": 44, "fee": 2, "is_taker": False, "created_time": "2032-02-29T00:00:00Z"},
    ])
    assert e.poll_fills() == 2
    got = {f.fill_id: f for f in e.recent_fills()}
    a, b = got["f-legacy"], got["f-fp"]
    # NO sold at 0.44 with none held opens YES at the venue: a YES buy at 1 - 0.44
    assert (a.side, a.order_side, a.size, a.price, a.fee, a.is_maker, a.timestamp) == \
        (Y, BUY, 3.0, 0.56, 0.02, True, 1961625600.0)
    assert (b.side, b.order_side, b.size, b.price, b.fee, b.is_maker, b.timestamp) == \
        (Y, BUY, 2.5, 0.56, 0.02, False, 1961700000.0)


# --- positions ---------------------------------------------------------------------------------------

def test_positions_in_both_forms(ks):
    e = engine(ks)
    ks.call("set_positions", [
        {"ticker": "T-NO", "position": -5, "total_traded_dollars": "2.5", "realized_pnl_dollars": "0.1",
         "market_exposure_dollars": "3.0"},
        {"ticker": "T-FP", "position_fp": "0.00", "position": 3},
        {"ticker": "T-FP2", "position_fp": "7.00"},
        {"ticker": "", "position": 4},
        {"ticker": "T-ZERO", "position": 0},
    ])
    assert e.sync_positions() == 3
    got = {p.market_id: (p.side, p.size, p.avg_entry_price) for p in e.positions()}
    assert got == {"T-NO": (N, 5.0, 0.5), "T-FP": (Y, 3.0, 0.0), "T-FP2": (Y, 7.0, 0.0)}
    [g] = ks.requests("GET", "/portfolio/positions")
    assert signed_ok(g)


# --- the whole road -----------------------------------------------------------------------------------

def test_engine_trades_end_to_end(ks, tmp_path):
    db = str(tmp_path / "journal.db")
    e = engine(ks, db_path=db)
    assert e.exchange_name() == "kalshi"
    oid = e.submit_order(req(size=10.0, price=0.55))
    ks.call("fill", oid, 10, price=0.55, fill_id="trade-k1")
    assert polls_one_fill(e) == (TICKER, Y, 10.0, 0.55, "kalshi")
    assert journal_fills(db) == [("trade-k1", oid, TICKER, 0.55, 10.0, "kalshi")]


def test_add_exchange_kalshi(ks):
    e = z.Engine()
    assert e.add_exchange("kalshi", api_url=ks.url, exchange_key=KEY_ID, password=PKCS1) == "kalshi"
    oid = e.submit_order(req(), exchange="kalshi")
    assert ks.call("order_state", oid)["open"]
    with pytest.raises(ValueError, match="^kalshi exchange already registered$"):
        e.add_exchange("kalshi", api_url=ks.url)


# --- the market's price grid ---------------------------------------------------------------------------

def wide_engine(ks, **kw):
    # Risk limits that let every price and size through to the venue's own rules.
    risk = z.RiskConfig(price_min=1e-9, price_max=2.0, max_order_size=1e6, max_position_per_market=1e7,
                        max_portfolio_notional=1e9, dedup_window_ms=0)
    return engine(ks, risk_config=risk, **kw)


def sent_order(ks):
    """The one order the fake received, as (side, count, price) texts."""
    [post] = ks.requests("POST", "/portfolio/events/orders")
    body = post["verdict"]["body"]
    return body["side"], body["count"], body["price"]


GRID = "kalshi: price {p} is not on the price grid of {t} (steps of {step} from {a} to {b}, {s})"
OUTSIDE = "kalshi: price {p} is outside the venue's prices (above 0 and below 1)"
FINER = "kalshi: price {p} is finer than the venue's price resolution of 0.0001"


@pytest.mark.parametrize("structure,side,price,outcome", [
    ("linear_cent", Y, 0.55, ("bid", "0.5500")),
    ("linear_cent", Y, 0.01, ("bid", "0.0100")),
    ("linear_cent", N, 0.99, ("ask", "0.0100")),
    ("linear_cent", Y, 0.555, GRID.format(p="0.555", t="{t}", step="0.01", a="0.00", b="1.00", s="linear_cent")),
    ("linear_cent", Y, 0.005, GRID.format(p="0.005", t="{t}", step="0.01", a="0.00", b="1.00", s="linear_cent")),
    # the fine grids down to their last step
    ("deci_cent", Y, 0.555, ("bid", "0.5550")),
    ("deci_cent", Y, 0.001, ("bid", "0.0010")),
    ("deci_cent", Y, 0.999, ("bid", "0.9990")),
    ("deci_cent", N, 0.001, ("ask", "0.9990")),
    ("deci_cent", Y, 0.0005, GRID.format(p="0.0005", t="{t}", step="0.001", a="0.00", b="1.00", s="deci_cent")),
    ("tapered_deci_cent", Y, 0.005, ("bid", "0.0050")),
    ("tapered_deci_cent", Y, 0.995, ("bid", "0.9950")),
    ("tapered_deci_cent", Y, 0.055, ("bid", "0.0550")),
    ("tapered_deci_cent", Y, 0.955, ("bid", "0.9550")),
    ("tapered_deci_cent", N, 0.005, ("ask", "0.9950")),
    ("tapered_deci_cent", N, 0.945, ("ask", "0.0550")),  # YES at 0.055: the fine tail
    ("tapered_deci_cent", Y, 0.105, GRID.format(p="0.105", t="{t}", step="0.01", a="0.10", b="0.90", s="tapered_deci_cent")),
    ("tapered_deci_cent", N, 0.9455, GRID.format(p="0.9455", t="{t}", step="0.001", a="0.90", b="1.00", s="tapered_deci_cent")),
    ("tapered_deci_cent", N, 0.505, GRID.format(p="0.505", t="{t}", step="0.01", a="0.10", b="0.90", s="tapered_deci_cent")),
    # never at the ends, never rounded to the venue's four decimals
    ("deci_cent", Y, 1.0, OUTSIDE.format(p="1")),
    ("deci_cent", N, 1.5, OUTSIDE.format(p="1.5")),
    ("deci_cent", Y, 0.03125, FINER.format(p="0.03125")),
    ("deci_cent", Y, 0.55501, FINER.format(p="0.55501")),
])
def test_limit_prices_are_held_to_the_markets_grid(ks, structure, side, price, outcome):
    ks.call("set_market", TICKER, structure=structure)
    e = wide_engine(ks)
    if isinstance(outcome, tuple):
        oid = e.submit_order(req(side=side, price=price))
        assert ks.call("order_state", oid)["open"]
        assert sent_order(ks) == (outcome[0], "10.00", outcome[1])
        [o] = e.open_orders()
        assert (o.id, o.price, o.size) == (oid, price, 10.0)
        return
    with pytest.raises(ValueError, match="^validation error: " + re.escape(outcome.format(t=TICKER)) + "$"):
        e.submit_order(req(side=side, price=price))
    assert ks.requests("POST") == []
    assert e.open_orders() == []


@pytest.mark.parametrize("side", [Y, N])
@pytest.mark.parametrize("price", [5e-324, 1e-12, 1 - 1e-12, 0.99999999999])
def test_a_price_that_rounds_onto_an_end_is_refused_before_sending(ks, side, price):
    # Within the rounding noise of 0 or 1 yet strictly inside: whole ten-thousandths would make it 0 or 1.
    risk = z.RiskConfig(price_min=5e-324, price_max=2.0, max_order_size=1e6, max_position_per_market=1e7,
                        max_portfolio_notional=1e9, dedup_window_ms=0)
    e = engine(ks, risk_config=risk)
    shown = format(decimal.Decimal(repr(price)), "f")  # the price as the refusal writes it, in full
    with pytest.raises(ValueError, match="^validation error: " + re.escape(FINER.format(p=shown)) + "$"):
        e.submit_order(req(side=side, price=price))
    assert ks.requests("POST") == []
    assert e.open_orders() == []


WHOLE = ("kalshi: size {} is not a whole number of contracts (fractions of a contract only on markets with "
         "fractional trading enabled)")
HUNDREDTHS = "kalshi: size {} is not a whole number of hundredths of a contract (the venue's smallest fraction)"


@pytest.mark.parametrize("fractional,size,count", [
    (False, 10.0, "10.00"),
    (False, 1.0, "1.00"),
    (False, 0.7 * 10, "7.00"),  # 7.000000000000001: a whole size computed in floating point
    (False, 0.5, WHOLE.format("0.5")),
    (False, 10.5, WHOLE.format("10.5")),
    (False, 10.4, WHOLE.format("10.4")),
    (False, 0.4, WHOLE.format("0.4")),
    (True, 0.5, "0.50"),
    (True, 10.5, "10.50"),
    (True, 0.29, "0.29"),
    (True, 12.0, "12.00"),
    (True, 10.555, HUNDREDTHS.format("10.555")),
    (True, 0.005, HUNDREDTHS.format("0.005")),
])
@pytest.mark.parametrize("structure", ["linear_cent", "deci_cent", "tapered_deci_cent"])
@pytest.mark.parametrize("endpoint", ["current", "older"])
def test_sizes_go_out_as_asked_or_are_refused_before_the_order_leaves(ks, endpoint, structure, fractional, size,
                                                                       count):
    ks.reset(legacy_only=endpoint == "older")
    ks.call("set_market", TICKER, structure=structure, fractional=fractional)
    e = wide_engine(ks)
    if count.startswith("kalshi:"):
        with pytest.raises(ValueError, match="^validation error: " + re.escape(count) + "$"):
            e.submit_order(req(size=size, price=0.55))
        assert ks.requests("POST") == []
        assert e.open_orders() == [] and e.positions() == []
        return
    oid = e.submit_order(req(size=size, price=0.55))
    if endpoint == "current":
        assert sent_order(ks) == ("bid", count, "0.5500")
    else:
        body = ks.requests("POST", "/portfolio/orders")[0]["verdict"]["body"]
        whole = count.endswith(".00")
        assert body.get("count" if whole else "count_fp") == (int(float(count)) if whole else count)
    # what the engine holds is what the venue holds
    [o] = e.open_orders()
    assert o.id == oid and o.size == ks.call("order_state", oid)["count"] == float(count)
    ks.call("fill", oid, float(count), price=0.55)
    assert e.poll_fills() == 1
    [pos] = e.positions()
    assert pos.size == float(count)


@pytest.mark.parametrize("change,error", [
    ({"new_size": 10.5}, WHOLE.format("10.5")),
    ({"new_price": 0.555}, GRID.format(p="0.555", t=TICKER, step="0.01", a="0.00", b="1.00", s="linear_cent")),
    ({"new_price": 0.55501}, FINER.format(p="0.55501")),
    ({"new_price": 0.56}, None),
    ({"new_size": 12.0}, None),
])
def test_an_amendment_is_held_to_the_same_rules_before_the_order_is_cancelled(ks, change, error):
    e = wide_engine(ks)
    oid = e.submit_order(req(size=10.0, price=0.55))
    if error:
        with pytest.raises(ValueError, match="^validation error: " + re.escape(error) + "$"):
            e.amend_order(oid, **change)
        # the order stands as it was, at the venue and in the engine
        assert ks.requests("DELETE") == [] and len(ks.requests("POST")) == 1
        assert ks.call("order_state", oid)["open"]
        [o] = e.open_orders()
        assert (o.id, o.size, o.price) == (oid, 10.0, 0.55)
        return
    new = e.amend_order(oid, **change)
    assert not ks.call("order_state", oid)["open"] and ks.call("order_state", new)["open"]
    [_, replacement] = ks.requests("POST", "/portfolio/events/orders")
    body = replacement["verdict"]["body"]
    [o] = e.open_orders()
    assert (o.id, o.size, o.price) == (new, float(body["count"]), float(body["price"]))
    assert (body["count"], body["price"]) == ("%.2f" % change.get("new_size", 10.0), "%.4f" % change.get("new_price", 0.55))


def test_a_fractional_amendment_on_a_market_that_trades_fractions(ks):
    ks.call("set_market", TICKER, structure="deci_cent", fractional=True)
    e = wide_engine(ks)
    oid = e.submit_order(req(size=10.0, price=0.55))
    new = e.amend_order(oid, new_size=10.25, new_price=0.555)
    [_, replacement] = ks.requests("POST", "/portfolio/events/orders")
    assert (replacement["verdict"]["body"]["count"], replacement["verdict"]["body"]["price"]) == ("10.25", "0.5550")
    [o] = e.open_orders()
    assert (o.id, o.size, o.price) == (new, 10.25, 0.555)


def test_the_grid_is_read_once_per_market_and_again_after_a_refusal(ks):
    ks.call("set_market", TICKER, structure="deci_cent")
    e = engine(ks)
    e.submit_order(req(price=0.555))
    e.submit_order(req(price=0.565, size=3))
    markets = ks.requests("GET", f"/markets/{TICKER}")
    assert len(markets) == 1 and signed_ok(markets[0])
    ks.call("set_market", TICKER, structure="linear_cent")  # the venue changes the market's grid
    with pytest.raises(RuntimeError, match=r"kalshi order rejected \(400 Bad Request\)"):
        e.submit_order(req(price=0.575))
    with pytest.raises(ValueError, match=re.escape("price 0.575 is not on the price grid")):
        e.submit_order(req(price=0.575, size=4))
    assert len(ks.requests("GET", f"/markets/{TICKER}")) == 2
    assert len(ks.requests("POST", "/portfolio/events/orders")) == 3


def test_an_unreadable_market_leaves_the_check_to_the_venue(ks):
    ks.script("GET", f"/markets/{TICKER}", reply(503, body="busy"))
    e = engine(ks)
    with pytest.raises(RuntimeError, match=r"kalshi order rejected \(400 Bad Request\)"):
        e.submit_order(req(price=0.555))  # the fake venue refuses it itself
    with pytest.raises(ValueError, match="not on the price grid"):
        e.submit_order(req(price=0.555, size=2))  # asked again, and now known


# --- bulk cancels reach every resting order -------------------------------------------------------------

def bulk_cancel(e, how):
    if how == "kill_switch":
        e.activate_kill_switch("test")
        return None
    return e.cancel_all() if how == "cancel_all" else e.cancel_market(TICKER)


@pytest.mark.parametrize("how", ["cancel_all", "cancel_market", "kill_switch"])
def test_bulk_cancels_reach_orders_the_client_does_not_track(ks, how):
    ks.reset(page_size=2)  # the venue's list comes in pages
    e = engine(ks)
    mine = e.submit_order(req())
    theirs = [ks.call("place_direct", TICKER, price=f"0.{40 + i}00") for i in range(3)]
    other = ks.call("place_direct", "OTHER-MKT")
    n = bulk_cancel(e, how)
    assert all(not ks.call("order_state", o)["open"] for o in [mine, *theirs])
    assert ks.call("order_state", other)["open"] == (how == "cancel_market")
    assert n in (None, 4 if how == "cancel_market" else 5)
    listings = ks.requests("GET", "/portfolio/orders")
    assert all(signed_ok(g) and g["verdict"]["signed_path"] == "/trade-api/v2/portfolio/orders" for g in listings)
    want = {"status": "resting", **({"ticker": TICKER} if how == "cancel_market" else {})}
    assert {k: v for k, v in listings[0]["verdict"]["params"].items() if k != "cursor"} == want
    assert len(listings) == (2 if how == "cancel_market" else 3)  # every page


def test_bulk_cancels_still_reach_tracked_orders_when_the_venue_cannot_list(ks):
    e = engine(ks)
    mine = e.submit_order(req())
    ks.script("GET", "/portfolio/orders", reply(500, body="busy"))
    assert e.cancel_all() == 1
    assert not ks.call("order_state", mine)["open"]


# --- an order whose reply is lost -----------------------------------------------------------------------

LOST = {
    "dropped": (reply(close=True), "exchange error: kalshi order failed for market " + TICKER + ": "),
    "5xx": (reply(503, body="down"),
            "exchange error: kalshi order failed for market " + TICKER + " (503 Service Unavailable): down"),
    "garbled": (reply(201, body="<html>"), "exchange error: kalshi parse error: "),
    "no id": (reply(201, {"order_id": ""}), 'exchange error: kalshi: response missing order_id: {"order_id":""}'),
    "id not text": (reply(201, {"order": {"order_id": 5}}), "exchange error: kalshi: response missing order_id: "),
}


@pytest.mark.parametrize("lost", sorted(LOST))
def test_an_order_the_venue_took_is_found_by_its_client_order_id(ks, lost):
    e = engine(ks)
    ks.call("after_apply", LOST[lost][0])
    oid = e.submit_order(req())
    [post] = ks.requests("POST", "/portfolio/events/orders")  # never resent
    assert ks.call("order_state", oid)["client_order_id"] == post["verdict"]["body"]["client_order_id"]
    [look] = ks.requests("GET", "/portfolio/orders")
    assert look["verdict"]["params"]["ticker"] == TICKER and int(look["verdict"]["params"]["min_ts"]) <= time.time()
    assert e.cancel_market(TICKER) == 1  # tracked from then on
    assert not ks.call("order_state", oid)["open"]


@pytest.mark.parametrize("lost", sorted(LOST))
def test_an_order_the_venue_does_not_list_is_unknown(ks, capfd, lost):
    e = engine(ks)
    script, text = LOST[lost]
    ks.script("POST", "/portfolio/events/orders", script)  # answered without the venue taking it
    with pytest.raises(RuntimeError) as info:
        e.submit_order(req())
    message = str(info.value)
    [post] = ks.requests("POST", "/portfolio/events/orders")  # never resent
    cid = post["verdict"]["body"]["client_order_id"]
    # The engine keeps the order open and says so before the venue's words.
    assert message.startswith("exchange error: order outcome unknown: it may be live at kalshi")
    assert text.removeprefix("exchange error: ") in message
    assert "order outcome unknown (client_order_id " + cid + ")" in message
    assert any("kalshi: order outcome unknown, the order may be live" in l for l in log_lines(capfd))


def test_an_order_whose_look_up_fails_is_unknown(ks):
    e = engine(ks)
    ks.script("POST", "/portfolio/events/orders", reply(502, body="gateway"))
    ks.script("GET", "/portfolio/orders", reply(500, body="busy"))
    with pytest.raises(RuntimeError, match="order outcome unknown .*the look-up failed: kalshi: order listing failed"):
        e.submit_order(req())


def test_a_retry_answered_duplicate_finds_the_first_attempt(ks):
    # the first attempt was taken though its answer said otherwise; the
    # retry carries the same client_order_id and is refused as a duplicate
    e = engine(ks)
    ks.call("after_apply", reply(429, {"error": "slow"}))
    oid = e.submit_order(req())
    first, second = ks.requests("POST", "/portfolio/events/orders")
    assert first["verdict"]["body"] == second["verdict"]["body"]
    assert ks.call("order_state", oid)["client_order_id"] == first["verdict"]["body"]["client_order_id"]


# --- fills from before the client --------------------------------------------------------------------------

def test_a_new_client_does_not_replay_older_fills(ks):
    older = ks.call("place_direct", TICKER)
    ks.call("fill", older, 1, fill_id="old-fill", at=time.time() - 600)
    e = engine(ks)
    assert e.poll_fills() == 0
    oid = e.submit_order(req(size=10))
    ks.call("fill", oid, 2, fill_id="new-fill")
    assert e.poll_fills() == 1
    assert [f.fill_id for f in e.recent_fills()] == ["new-fill"]


# --- money: fees, cash, settlement -------------------------------------------------------------

def test_fills_keep_the_fee_the_venue_reports_rounded_up_per_order(ks):
    e = engine(ks)
    ks.call("set_book", TICKER, [], [("0.55", 50)])
    taker = e.submit_order(req(size=10.0, price=0.55))  # ceil(0.07 * 10 * 0.55 * 0.45 = 0.17325) = 0.18
    resting = e.submit_order(req(size=9.0, price=0.40))
    ks.call("hit", resting, 3)  # a market without maker fees: nothing
    ks.call("set_fees", TICKER, taker="0.07", maker="0.0175")  # from now on makers pay too
    ks.call("hit", resting, 3)  # 0.0126 on the order: 0.02
    ks.call("hit", resting, 3)  # 0.0252 on the order: 0.03, so this fill pays 0.01 (0.02 alone)
    assert e.poll_fills() == 4
    got = sorted((f.order_id, f.is_maker, f.size, f.fee) for f in e.recent_fills())
    assert got == sorted([(taker, False, 10.0, 0.18), (resting, True, 3.0, 0.0), (resting, True, 3.0, 0.02),
                          (resting, True, 3.0, 0.01)])
    assert [fee for _, fee in ks.call("account")["fees"]] == [0.18, 0.0, 0.02, 0.01]


def test_the_balance_reserves_resting_bids_and_refuses_what_it_cannot_cover(ks):
    e = engine(ks)
    ks.call("fund", "10")
    first = e.submit_order(req(size=10.0, price=0.55))  # rests: 5.50 + its most fee 0.18 reserved
    refusal = ('kalshi order rejected (400 Bad Request): '
               '{"error":{"code":"insufficient_balance","message":"insufficient balance"}}')
    with pytest.raises(RuntimeError, match=re.escape(refusal) + "$"):
        e.submit_order(req(size=10.0, price=0.50))  # 5.00 + 0.18 more than the 4.32 free
    e.cancel_order(first)
    ks.call("set_book", TICKER, [], [("0.50", 50)])
    e.submit_order(req(size=9.0, price=0.50))  # covered now: filled at once, 4.50 and ceil(0.1575) = 0.16
    assert ks.call("account")["cash"] == pytest.approx(10 - 4.5 - 0.16, abs=1e-12)
    assert ks.call("balance", None)["json"]["balance"] == 534  # cents
    assert len(ks.requests("POST", "/portfolio/events/orders")) == 3


def test_a_settled_market_cancels_its_orders_pays_its_contracts_and_says_its_result(ks):
    e = engine(ks)
    ks.call("fund", "20")
    ks.call("set_book", TICKER, [], [("0.60", 50)])
    e.submit_order(req(size=10.0, price=0.60))  # 6.00 and ceil(0.168) = 0.17
    resting = e.submit_order(req(size=5.0, price=0.30))
    ks.call("settle", TICKER, "yes")
    assert ks.call("order_state", resting)["status"] == "canceled"
    account = ks.call("account")
    assert account["cash"] == pytest.approx(20 - 6 - 0.17 + 10, abs=1e-12)
    assert account["settled"] == [[TICKER, 1.0, 10.0, 0.0]] and account["held"] == {}
    market = ks.call("market", TICKER)["json"]["market"]  # GET /markets/{ticker}
    assert {k: market[k] for k in ("status", "result", "settlement_value_dollars")} == \
        {"status": "finalized", "result": "yes", "settlement_value_dollars": "1.0000"}
