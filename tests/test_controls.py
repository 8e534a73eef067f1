"""Order controls on a running engine: cancels, quotes, market orders, routing,
amendment, eviction, runtime parameters, kill switch, P&L baselines, netting,
status and the engine's Python surface for them."""
import json
import math
import sqlite3

import pytest

import _zorvane as z
from conftest import run_python

Y, N = z.Side.Yes, z.Side.No
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
NAN, INF = float("nan"), float("inf")


def req(market="m1", side=Y, order_side=BUY, size=10.0, price=0.55, **kw):
    return z.OrderRequest(market, side, order_side, size, price, **kw)


@pytest.fixture
def db_file(tmp_path):
    return str(tmp_path / "journal.db")


def events(db_file, order_id=None):
    """order_events rows (order_id, status, status_reason, filled_size, remaining_size), oldest first."""
    con = sqlite3.connect(db_file)
    try:
        sql = "SELECT order_id, status, status_reason, filled_size, remaining_size FROM order_events"
        if order_id is None:
            return con.execute(sql + " ORDER BY id").fetchall()
        return con.execute(sql + " WHERE order_id = ? ORDER BY id", (order_id,)).fetchall()
    finally:
        con.close()


def last_event(db_file, order_id):
    rows = events(db_file, order_id)
    return rows[-1][1:3] if rows else None


def open_ids(engine):
    return sorted(o.id for o in engine.open_orders())


def log_lines(code, directives="debug"):
    """Runs code in a fresh interpreter with logging on; returns (level, target, message+fields) per line."""
    proc = run_python("import _zorvane as z\n" + code, env={"ZORVANE_LOG": directives, "NO_COLOR": "1"})
    assert proc.returncode == 0, proc.stderr
    out = []
    for line in proc.stdout.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4 and parts[2].endswith(":"):
            out.append((parts[1], parts[2][:-1], parts[3]))
    return out


# --- cancellation -------------------------------------------------------------------------------------

def _three_orders(e):
    """Two orders in m1 and one in m2, all resting on the paper venue."""
    return [e.submit_order(req("m1", price=0.40)), e.submit_order(req("m1", price=0.41)),
            e.submit_order(req("m2", price=0.42))]


# (action, returned, {order index: (last status, reason)}; orders not named stay open)
CANCEL_CASES = [
    pytest.param(lambda e, ids: e.cancel(ids[0]), None, {0: ("canceled", "user requested")}, id="cancel"),
    pytest.param(lambda e, ids: e.cancel_order(ids[2]), None, {2: ("canceled", "user requested")}, id="cancel_order"),
    pytest.param(lambda e, ids: e.cancel_all(), 3,
                 {0: ("canceled", "cancel_all"), 1: ("canceled", "cancel_all"), 2: ("canceled", "cancel_all")},
                 id="cancel_all"),
    pytest.param(lambda e, ids: e.cancel_market("m1"), 2,
                 {0: ("canceled", "cancel_market"), 1: ("canceled", "cancel_market")}, id="cancel_market"),
    # market ids are compared exactly
    pytest.param(lambda e, ids: e.cancel_market("m"), 0, {}, id="cancel_market_prefix"),
    pytest.param(lambda e, ids: e.cancel_market("M1"), 0, {}, id="cancel_market_case"),
]


@pytest.mark.parametrize("action,returned,canceled", CANCEL_CASES)
def test_cancel_paths(db_file, action, returned, canceled):
    e = z.Engine(db_path=db_file)
    ids = _three_orders(e)
    assert action(e, ids) == returned
    assert open_ids(e) == sorted(oid for i, oid in enumerate(ids) if i not in canceled)
    assert e.status().open_orders == 3 - len(canceled)
    for i, oid in enumerate(ids):
        assert last_event(db_file, oid) == canceled.get(i, ("submitted", None))
    assert sorted(e.db_open_order_ids()) == open_ids(e)


@pytest.mark.parametrize("method", ["cancel", "cancel_order"])
def test_cancel_refusals_change_nothing(db_file, method):
    e = z.Engine(db_path=db_file)
    oid = e.submit_order(req())
    with pytest.raises(RuntimeError) as info:
        getattr(e, method)("never-issued")
    assert str(info.value) == "order error: order not found: never-issued"
    getattr(e, method)(oid)
    before = events(db_file)
    # the venue no longer holds it open: a second cancel is refused and nothing is written again
    with pytest.raises(RuntimeError) as info:
        getattr(e, method)(oid)
    assert str(info.value) == f"order error: order not found: {oid}"
    assert events(db_file) == before


def test_cancel_of_a_partially_filled_order_keeps_its_fill(db_file):
    e = z.Engine(db_path=db_file, paper_partial_fill_ratio=0.3)
    oid = e.submit_order(req(size=10, price=0.5))
    e.tick("m1", 0.4)
    e.cancel(oid)
    assert events(db_file, oid)[-1] == (oid, "canceled", "user requested", 3.0, 7.0)
    assert e.positions()[0].size == 3.0


# Each path on an order the engine already knows as Filled while the paper venue
# still rests it (the fill came in through process_fill).
FILLED_CASES = [
    pytest.param(lambda e, oid: e.cancel(oid), None, id="cancel"),
    pytest.param(lambda e, oid: e.cancel_all(), 1, id="cancel_all"),
    pytest.param(lambda e, oid: e.cancel_market("m1"), 1, id="cancel_market"),
]


@pytest.mark.parametrize("action,returned", FILLED_CASES)
def test_cancel_never_overwrites_a_filled_order(db_file, action, returned):
    e = z.Engine(db_path=db_file)
    oid = e.submit_order(req(size=10, price=0.3))
    e.process_fill(z.Fill("ext-1", oid, "m1", Y, BUY, 0.3, 10.0))
    assert e.status().open_orders == 0
    assert action(e, oid) == returned  # the venue did cancel its copy
    assert e.status().open_orders == 0
    assert all(row[1] != "canceled" for row in events(db_file, oid))


# A long history of finished orders (filled, cancelled one by one, refused by
# the venue) in both markets, then a few orders left open in each: a bulk
# cancel reaches exactly the open ones, and every finished order is still
# known by id afterwards.
@pytest.mark.parametrize("first,returned,left", [
    (lambda e: e.cancel_market("m1"), 3, 2),
    (lambda e: e.cancel_all(), 5, 0),
], ids=["cancel_market", "cancel_all"])
def test_bulk_cancels_after_a_long_history_reach_exactly_the_open_orders(first, returned, left):
    e = z.Engine(risk_config=z.RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12,
                                          rate_limit_sustained=10**9, rate_limit_burst=10**9, dedup_window_ms=0))
    finished = []
    for i in range(70_000):
        market = "m1" if i % 2 else "m2"
        if i % 1000 == 1:
            oid = e.submit_order(req(market, size=1.0, price=0.2))
            e.cancel(oid)
        else:
            oid = e.submit_order(req(market, size=1.0, price=0.6))
            e.tick(market, 0.5)
        finished.append(oid)
    with pytest.raises(RuntimeError, match="exceeds the holding"):  # refused by the venue: Rejected
        e.submit_order(req("m3", order_side=SELL, size=1.0, price=0.2))
    assert e.status().open_orders == 0
    opened = {m: [e.submit_order(req(m, size=1.0, price=0.2 + k / 100)) for k in range(n)]
              for m, n in (("m1", 3), ("m2", 2))}
    assert first(e) == returned
    assert open_ids(e) == (sorted(opened["m2"]) if left else [])
    assert e.status().open_orders == left
    assert e.cancel_all() == left
    assert e.open_orders() == [] and e.status().open_orders == 0
    # finished orders are still known: the venue, not the table, refuses them
    for oid in (finished[0], finished[1], finished[33_333], finished[-1], opened["m1"][0]):
        with pytest.raises(RuntimeError, match=f"order not found for amendment: {oid}$"):
            e.amend_order(oid, new_price=0.4)
    assert e.evict_stale_orders(-1.0) == 70_000 + 1 + 5


def test_only_live_orders_block_an_identical_order():
    # A cancelled order, however it was cancelled, no longer blocks its re-quote;
    # a live one still does.
    e = z.Engine(risk_config=z.RiskConfig(dedup_window_ms=600_000))
    e.submit_order(req(price=0.40))
    e.submit_order(req(price=0.41))
    oid = e.submit_order(req(price=0.42))
    with pytest.raises(ValueError, match=r"^risk violation: duplicate order detected within dedup window: the same market, side, size and price again within 600000 ms \(RiskConfig dedup_window_ms\)$"):
        e.submit_order(req(price=0.42))
    e.cancel(oid)
    e.submit_order(req(price=0.42))
    e.cancel_all()
    for price in (0.40, 0.41, 0.42):
        e.submit_order(req(price=price))
    e.submit_order(req("m2", price=0.40))
    e.cancel_market("m2")
    e.submit_order(req("m2", price=0.40))
    with pytest.raises(ValueError, match="duplicate order"):
        e.submit_order(req("m2", price=0.40))


def test_refused_order_leaves_no_fingerprint():
    # Refused after the duplicate test (here by the rate limit): the identical
    # retry is judged afresh, not as a duplicate.
    e = z.Engine(risk_config=z.RiskConfig(rate_limit_burst=1, rate_limit_sustained=1, dedup_window_ms=600_000))
    e.submit_order(req(price=0.40))
    for _ in range(2):
        with pytest.raises(ValueError, match="rate limit exceeded"):
            e.submit_order(req(price=0.41))


def test_netting_a_market_against_itself_is_refused():
    e = z.Engine()
    with pytest.raises(ValueError, match="two different markets"):
        e.set_netting_pair("m1", "m1")
    assert e.netting_pairs() == []


def test_cancels_reach_every_venue():
    e = z.Engine(exchange_type="book_sim")
    e.add_exchange("paper")
    e.submit_order(req(price=0.40))
    e.submit_order(req(price=0.41), "paper")
    other = e.submit_order(req("m2", price=0.42), "paper")
    assert e.cancel_market("m1") == 2
    assert open_ids(e) == [other]
    e.submit_order(req(price=0.43))
    e.cancel(other)  # found on the venue that holds it, not the primary one
    assert e.cancel_all() == 1
    assert e.open_orders() == []


def test_cancels_without_a_database():
    e = z.Engine()
    ids = _three_orders(e)
    e.cancel(ids[0])
    assert e.cancel_market("m2") == 1
    assert e.cancel_all() == 1
    assert e.cancel_all() == 0
    assert e.db_open_order_ids() == [] and not e.has_persistence()


# --- quotes, market orders, routing --------------------------------------------------------------------

def hold(e, size, side=Y):
    """Buys `size` on the paper venue (p1), which sells only what it holds."""
    e.submit_order(req(side=side, size=size, price=0.5))
    assert e.tick("m1", 0.5) == 1


def test_quotes_place_bid_then_ask(db_file):
    e = z.Engine(db_path=db_file)
    hold(e, 7.0, N)
    ids = e.submit_quotes("m1", [z.Quote(0.40, 0.60, 5.0), z.Quote(0.30, 0.70, 2.0)], N, token_id="tok")
    assert ids == ["p2", "p3", "p4", "p5"]
    by_id = {o.id: o for o in e.open_orders()}
    assert [(by_id[i].order_side, by_id[i].price, by_id[i].size, by_id[i].side, by_id[i].token_id,
             by_id[i].order_type, by_id[i].time_in_force) for i in ids] == [
        (BUY, 0.40, 5.0, N, "tok", z.OrderType.Limit, z.TimeInForce.GTC),
        (SELL, 0.60, 5.0, N, "tok", z.OrderType.Limit, z.TimeInForce.GTC),
        (BUY, 0.30, 2.0, N, "tok", z.OrderType.Limit, z.TimeInForce.GTC),
        (SELL, 0.70, 2.0, N, "tok", z.OrderType.Limit, z.TimeInForce.GTC),
    ]
    assert e.submit_quotes("m1", [], Y) == []


# (quotes, refusal, ids placed before it)
QUOTE_FAILURES = [
    pytest.param([(0.995, 0.996, 5.0)], "risk violation: invalid price: 0.995 (must be 0.01-0.99)", 0,
                 id="first-bid"),
    pytest.param([(0.40, 0.60, 5.0), (0.995, 0.996, 5.0)],
                 "risk violation: invalid price: 0.995 (must be 0.01-0.99)", 2, id="second-bid"),
    pytest.param([(0.40, 0.60, 5.0), (0.30, 0.995, 5.0)],
                 "risk violation: invalid price: 0.995 (must be 0.01-0.99)", 3, id="second-ask"),
    pytest.param([(0.40, 0.60, 5.0), (0.30, 0.70, 51.0)],
                 "risk violation: invalid size: 51 (must be > 0 and <= 50)", 2, id="second-size"),
]


@pytest.mark.parametrize("quotes,text,placed", QUOTE_FAILURES)
def test_failed_quote_reports_what_was_placed(quotes, text, placed):
    e = z.Engine()
    hold(e, 10.0)
    with pytest.raises(ValueError) as info:
        e.submit_quotes("m1", [z.Quote(*q) for q in quotes], Y)
    assert str(info.value) == text
    expected = [f"p{i}" for i in range(2, placed + 2)]
    assert info.value.order_ids == expected
    assert open_ids(e) == expected  # nothing is undone, nothing after the failure is sent


def test_quotes_argument_and_duplicate_refusals():
    e = z.Engine()
    with pytest.raises(TypeError, match="quotes"):
        e.submit_quotes("m1", "ab", Y)
    with pytest.raises(TypeError, match="quotes"):
        e.submit_quotes("m1", [z.Quote(0.4, 0.6, 1.0), (0.4, 0.6, 1.0)], Y)
    assert e.open_orders() == []
    hold(e, 5.0)
    quotes = [z.Quote(0.40, 0.60, 5.0)]
    e.submit_quotes("m1", quotes, Y)
    with pytest.raises(ValueError, match="duplicate order") as info:
        e.submit_quotes("m1", quotes, Y)
    assert info.value.order_ids == []


def test_market_order(db_file):
    e = z.Engine(db_path=db_file, paper_fee_rate=0.0)
    oid = e.submit_market_order("m1", Y, BUY, 10)
    again = e.submit_market_order("m1", Y, BUY, 10)  # market orders are never duplicates
    (o, _) = sorted(e.open_orders(), key=lambda o: o.id)
    assert (o.id, o.price, o.order_type, o.time_in_force, o.size) == (oid, 0.0, z.OrderType.Market,
                                                                       z.TimeInForce.FOK, 10.0)
    assert e.tick("m1", 0.45) == 2
    assert [(p.size, p.avg_entry_price) for p in e.positions()] == [(20.0, 0.45)]
    assert e.open_orders() == [] and again != oid


@pytest.mark.parametrize("limit,refusal", [
    (39.0, "risk violation: portfolio notional exceeded: projected 39.60 (max 39.00)"),
    (40.0, None),
])
def test_market_order_is_valued_at_the_price_ceiling(limit, refusal):
    e = z.Engine(risk_config=z.RiskConfig(max_portfolio_notional=limit))
    if refusal is None:
        e.submit_market_order("m1", Y, BUY, 40)
    else:
        with pytest.raises(ValueError) as info:
            e.submit_market_order("m1", Y, BUY, 40)
        assert str(info.value) == refusal


@pytest.mark.parametrize("primary,fallback,venue", [
    ("paper", None, "paper"),
    ("book_sim", None, "book_sim"),
    ("book_sim", "paper", "paper"),
])
def test_smart_routing_without_feeds_uses_the_fallback(primary, fallback, venue):
    e = z.Engine(exchange_type=primary)
    if primary != "paper":
        e.add_exchange("paper")
    oid = e.submit_order_smart(req(), fallback)
    assert [(o.id, o.exchange) for o in e.open_orders()] == [(oid, venue)]
    with pytest.raises(ValueError, match="^unknown exchange: nope$"):
        e.submit_order_smart(req(price=0.5), "nope")
    with pytest.raises(ValueError, match="duplicate order"):
        e.submit_order_smart(req(), fallback)


# --- amendment -------------------------------------------------------------------------------------------

@pytest.fixture
def partial(db_file):
    """A paper buy of 5 of which 3 have filled."""
    e = z.Engine(db_path=db_file, paper_partial_fill_ratio=0.6, paper_fee_rate=0.0)
    oid = e.submit_order(req(size=5, price=0.5))
    e.tick("m1", 0.4)
    (o,) = e.open_orders()
    assert (o.filled_size, o.remaining_size, o.status) == (3.0, 2.0, z.OrderStatus.PartiallyFilled)
    return e, oid


def order_view(e, oid):
    for o in e.open_orders():
        if o.id == oid:
            return (o.price, o.size, o.filled_size, o.remaining_size, o.status, o.amendment_count)
    return None


# (amend kwargs, (price, size, filled, remaining, status, amendments) afterwards)
AMEND_OK = [
    pytest.param(dict(new_price=0.45), (0.45, 5.0, 3.0, 2.0, z.OrderStatus.PartiallyFilled, 1), id="price"),
    pytest.param(dict(new_size=10.0), (0.5, 10.0, 3.0, 7.0, z.OrderStatus.PartiallyFilled, 1), id="size-up"),
    pytest.param(dict(new_size=4.0), (0.5, 4.0, 3.0, 1.0, z.OrderStatus.PartiallyFilled, 1), id="size-down"),
    pytest.param(dict(new_price=0.3, new_size=6), (0.3, 6.0, 3.0, 3.0, z.OrderStatus.PartiallyFilled, 1), id="both"),
    # the same price and size again is not a duplicate of the order it amends
    pytest.param(dict(new_price=0.5, new_size=5.0), (0.5, 5.0, 3.0, 2.0, z.OrderStatus.PartiallyFilled, 1),
                 id="unchanged"),
]


@pytest.mark.parametrize("kwargs,after", AMEND_OK)
def test_amend_in_place(partial, kwargs, after):
    e, oid = partial
    assert e.amend_order(oid, **kwargs) == oid
    assert order_view(e, oid) == after
    assert e.status().open_orders == 1


def test_amend_writes_no_journal_rows(partial, db_file):
    e, oid = partial
    before = events(db_file)
    e.amend_order(oid, new_price=0.45, new_size=8)
    assert events(db_file) == before


def test_amend_down_to_the_filled_size_completes_the_order(partial, db_file):
    e, oid = partial
    assert e.amend_order(oid, new_size=3.0) == oid
    assert e.open_orders() == [] and e.status().open_orders == 0
    assert e.tick("m1", 0.4) == 0  # no further (empty) fill
    assert [(p.size, p.avg_entry_price) for p in e.positions()] == [(3.0, 0.5)]
    with pytest.raises(RuntimeError, match=f"^order error: order not found for amendment: {oid}$"):
        e.amend_order(oid, new_price=0.45)


# (kwargs, exception, exact text); the order must be left exactly as it was
AMEND_REFUSED = [
    pytest.param(dict(new_price=1.5), ValueError, "risk violation: invalid price: 1.5 (must be 0.01-0.99)",
                 id="price-range"),
    pytest.param(dict(new_price=NAN), ValueError, "risk violation: invalid price: NaN (must be 0.01-0.99)",
                 id="price-nan"),
    pytest.param(dict(new_size=2.0), RuntimeError, "order error: paper amend: new size 2 < filled_size 3",
                 id="size-below-filled"),
    pytest.param(dict(new_size=51.0), ValueError, "risk violation: invalid size: 51 (must be > 0 and <= 50)",
                 id="size-over-max"),
    pytest.param(dict(new_size=-1.0), ValueError, "risk violation: invalid size: -1 (must be > 0 and <= 50)",
                 id="size-negative"),
]


@pytest.mark.parametrize("kwargs,exc,text", AMEND_REFUSED)
def test_refused_amend_leaves_the_order_as_it_was(partial, db_file, kwargs, exc, text):
    e, oid = partial
    before, rows = order_view(e, oid), events(db_file)
    with pytest.raises(exc) as info:
        e.amend_order(oid, **kwargs)
    assert str(info.value) == text
    assert order_view(e, oid) == before
    assert events(db_file) == rows
    assert e.status().open_orders == 1


def test_amend_argument_refusals():
    e = z.Engine()
    with pytest.raises(ValueError, match=r"^must specify new_price, new_size, or both$"):
        e.amend_order("unknown")  # checked before the id is looked up
    with pytest.raises(ValueError, match="^order not found: unknown$"):
        e.amend_order("unknown", new_price=0.5)
    oid = e.submit_order(req())
    with pytest.raises(TypeError, match="new_price"):
        e.amend_order(oid, new_price="0.5")
    assert e.amend_order(oid, None, 12) == oid and order_view(e, oid)[:2] == (0.55, 12.0)


# (how the order was finished, its last journal status and reason)
FINISHED = [
    pytest.param(lambda e, oid: e.tick("m1", 0.4), ("filled", None), id="filled"),
    pytest.param(lambda e, oid: e.cancel(oid), ("canceled", "user requested"), id="canceled"),
    pytest.param(lambda e, oid: e.cancel_all(), ("canceled", "cancel_all"), id="canceled-all"),
]


@pytest.mark.parametrize("finish,last", FINISHED)
def test_amending_a_finished_order_is_refused(db_file, finish, last):
    e = z.Engine(db_path=db_file)
    oid = e.submit_order(req(size=10, price=0.5))
    finish(e, oid)
    rows = events(db_file)
    with pytest.raises(RuntimeError) as info:
        e.amend_order(oid, new_price=0.45)
    assert str(info.value) == f"order error: order not found for amendment: {oid}"
    assert events(db_file) == rows and last_event(db_file, oid) == last
    assert e.status().open_orders == 0


# 45 held in m1 and a resting buy of 5 more (limit 50 per market): the amended
# order is checked exactly like a fresh order of its new size against the
# filled position (an order's unfilled size is not in that position, so
# subtracting it would let an amend pass a limit a fresh order could not).
EXPOSURE_CASES = [
    pytest.param(dict(new_price=0.45), None, id="price"),
    pytest.param(dict(new_size=5), None, id="size-within"),
    pytest.param(dict(new_size=8), "risk violation: position limit exceeded: market m1 projected 53.0 (max 50.0)",
                 id="size-over"),
]


@pytest.mark.parametrize("kwargs,refusal", EXPOSURE_CASES)
def test_amend_exposure_excludes_the_order_being_amended(kwargs, refusal):
    e = z.Engine(risk_config=z.RiskConfig(max_position_per_market=50.0, dedup_window_ms=0))
    e.process_fill(z.Fill("f1", "ext", "m1", Y, BUY, 0.5, 45.0))
    oid = e.submit_order(req(size=5, price=0.4))
    if refusal is None:
        assert e.amend_order(oid, **kwargs) == oid
    else:
        with pytest.raises(ValueError) as info:
            e.amend_order(oid, **kwargs)
        assert str(info.value) == refusal
        assert order_view(e, oid)[:2] == (0.4, 5.0)


# --- eviction --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("max_age,evicted", [
    (300.0, 0),   # everything was created just now
    (0.0, 3),
    (-1.0, 3),
    (-INF, 3),
    (NAN, 0),     # no order is older than a NaN cut-off
])
def test_evict_stale_orders(max_age, evicted):
    e = z.Engine(paper_partial_fill_ratio=0.5)
    filled = e.submit_order(req(size=10, price=0.5, time_in_force=z.TimeInForce.FOK))
    canceled = e.submit_order(req(size=10, price=0.3))
    partly = e.submit_order(req(size=10, price=0.45))
    resting = e.submit_order(req(size=10, price=0.2))
    elsewhere = e.submit_order(req("m2", size=10, price=0.2))
    e.cancel(canceled)
    e.tick("m1", 0.44)
    e.cancel_market("m2")
    assert e.evict_stale_orders(max_age) == evicted
    # open orders are never evicted, however old
    assert open_ids(e) == sorted([partly, resting])
    assert e.status().open_orders == 2
    for oid in (filled, canceled, elsewhere):
        exc, text = ((ValueError, f"order not found: {oid}") if evicted
                     else (RuntimeError, f"order error: order not found for amendment: {oid}"))
        with pytest.raises(exc) as info:
            e.amend_order(oid, new_price=0.4)
        assert str(info.value) == text


def test_evict_arguments():
    e = z.Engine()
    assert e.evict_stale_orders() == 0
    with pytest.raises(TypeError, match="max_age_secs"):
        e.evict_stale_orders(None)


def test_evicted_orders_no_longer_match_on_the_venue():
    e = z.Engine(exchange_type="book_sim")
    e.add_exchange("paper")
    e.submit_order(req(size=5, price=0.5), "paper")
    b = e.submit_order(req(size=5, price=0.3), "paper")
    e.cancel(b)
    e.tick("m1", 0.4, "paper")
    assert e.evict_stale_orders(0.0) == 2
    e.submit_order(req(size=5, price=0.35), "paper")
    # the venue's own book was pruned and re-indexed: the survivor still matches
    assert e.tick("m1", 0.3, "paper") == 1
    assert [p.size for p in e.positions()] == [10.0]


# --- runtime parameters -----------------------------------------------------------------------------------

def test_params_round_trip():
    e = z.Engine()
    assert e.get_param("edge") is None and e.get_all_params() == {}
    e.update_param("edge", 2)
    got = e.get_param("edge")
    assert got == 2.0 and isinstance(got, float)
    e.update_param("edge", -0.5)                       # replaces
    e.update_param("", 1.0)                            # the empty key is a key
    e.update_param("Edge", INF)                        # case matters
    e.update_param("nan", NAN)
    params = e.get_all_params()
    assert {k: v for k, v in params.items() if k != "nan"} == {"edge": -0.5, "": 1.0, "Edge": INF}
    assert math.isnan(params["nan"]) and math.isnan(e.get_param("nan"))
    params["edge"] = 99.0                              # a copy
    assert e.get_param("edge") == -0.5
    assert e.remove_param("edge") is True
    assert e.remove_param("edge") is False
    assert e.get_param("edge") is None


@pytest.mark.parametrize("batch,stored", [
    ({}, {}),
    ({"a": 1, "b": 2.5}, {"a": 1.0, "b": 2.5}),
])
def test_params_batch(batch, stored):
    e = z.Engine()
    e.update_params_batch(batch)
    assert e.get_all_params() == stored


@pytest.mark.parametrize("call,name", [
    (lambda e: e.update_param("k", "1.0"), "value"),
    (lambda e: e.update_param(1, 1.0), "key"),
    (lambda e: e.update_params_batch({"a": 1.0, "b": "x"}), "params"),
    (lambda e: e.update_params_batch({"a": 1.0, 2: 1.0}), "params"),
    (lambda e: e.update_params_batch([("a", 1.0)]), "params"),
    (lambda e: e.get_param(None), "key"),
])
def test_params_type_errors_store_nothing(call, name):
    e = z.Engine()
    with pytest.raises(TypeError, match=name):
        call(e)
    assert e.get_all_params() == {}


# --- kill switch -------------------------------------------------------------------------------------------

def risk_rows(db_file):
    con = sqlite3.connect(db_file)
    try:
        return con.execute("SELECT event_type, details, timestamp FROM risk_events ORDER BY id").fetchall()
    finally:
        con.close()


@pytest.mark.parametrize("reason,details", [
    ("manual halt", '{"reason":"manual halt"}'),
    ("", '{"reason":""}'),
    ('say "stop"\n\\now', '{"reason":"say \\"stop\\"\\n\\\\now"}'),
])
def test_kill_switch_rows(db_file, reason, details):
    e = z.Engine(db_path=db_file)
    e.activate_kill_switch(reason)
    e.deactivate_kill_switch()
    rows = risk_rows(db_file)
    assert [(t, d) for t, d, _ in rows] == [("kill_switch_activated", details), ("kill_switch_deactivated", None)]
    assert json.loads(rows[0][1]) == {"reason": reason}
    assert all(isinstance(ts, float) and ts > 1e9 for _, _, ts in rows)


def test_kill_switch_non_ascii_reason_round_trips(db_file):
    e = z.Engine(db_path=db_file)
    e.activate_kill_switch("drawdown — 7 % ü")
    (row,) = risk_rows(db_file)
    compact = {"reason": "drawdown — 7 % ü"}
    assert row[1] in (json.dumps(compact, separators=(",", ":"), ensure_ascii=False),
                      json.dumps(compact, separators=(",", ":")))


def test_kill_switch_cycle(db_file):
    e = z.Engine(db_path=db_file, paper_partial_fill_ratio=0.5)
    a = e.submit_order(req("m1", price=0.5))
    b = e.submit_order(req("m2", price=0.3))
    e.tick("m1", 0.4)  # a is partly filled, still open
    e.activate_kill_switch("R1")
    s = e.status()
    assert (s.kill_switch_active, s.kill_switch_reason, s.open_orders) == (True, "R1", 0)
    assert e.open_orders() == []
    assert [last_event(db_file, oid) for oid in (a, b)] == [("canceled", "cancel_all")] * 2
    assert events(db_file, a)[-1][3:] == (5.0, 5.0)
    refusals = [
        lambda: e.submit_order(req(price=0.6)),
        lambda: e.submit_market_order("m1", Y, BUY, 1.0),
        lambda: e.submit_quotes("m1", [z.Quote(0.4, 0.6, 1.0)], Y),
        lambda: e.submit_order_smart(req(price=0.6)),
        # the kill switch comes before every other test
        lambda: e.submit_order(req(size=500, price=0.6)),
    ]
    for call in refusals:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "risk violation: kill switch active: R1"
    e.activate_kill_switch("R2")  # again: new reason, new row
    assert e.status().kill_switch_reason == "R2"
    with pytest.raises(ValueError, match="^risk violation: kill switch active: R2$"):
        e.submit_order(req(price=0.6))
    e.deactivate_kill_switch()
    e.deactivate_kill_switch()  # off stays off, with a row each time
    s = e.status()
    assert (s.kill_switch_active, s.kill_switch_reason) == (False, None)
    e.submit_order(req(price=0.6))
    assert [t for t, _, _ in risk_rows(db_file)] == ["kill_switch_activated", "kill_switch_activated",
                                                     "kill_switch_deactivated", "kill_switch_deactivated"]


def test_kill_switch_without_a_database_and_argument_check():
    e = z.Engine()
    e.submit_order(req())
    with pytest.raises(TypeError, match="reason"):
        e.activate_kill_switch(None)
    assert e.status().kill_switch_active is False and len(e.open_orders()) == 1
    e.activate_kill_switch("x")
    assert e.open_orders() == [] and e.status().kill_switch_active is True


# --- P&L baselines and the daily drawdown ------------------------------------------------------------------

def engine_with_pnl(**kw):
    """Realized 2.0 (4 sold at +0.5) and unrealized 1.5 (6 held, marked +0.25): total 3.5."""
    e = z.Engine(risk_config=z.RiskConfig(dedup_window_ms=0), **kw)
    e.process_fill(z.Fill("b1", "x", "m1", Y, BUY, 0.25, 10.0))
    e.process_fill(z.Fill("s1", "x", "m1", Y, SELL, 0.75, 4.0))
    e.update_mark_price("m1", Y, 0.5)
    s = e.status()
    assert (s.total_realized_pnl, s.total_unrealized_pnl, s.daily_pnl) == (2.0, 1.5, 3.5)
    return e


@pytest.mark.parametrize("reset", ["reset_daily_pnl", "reset_high_water_mark"])
def test_resets_start_a_new_day_at_the_total(reset):
    e = engine_with_pnl()
    e.set_daily_baseline(10.0)  # the capital
    e.update_daily_pnl(-1.0)  # the strategy's own figure: 10 % of 10
    with pytest.raises(ValueError, match=r"^risk violation: daily drawdown exceeded: 10.0% \(max 5.0%\) of the capital 10.00 "
                                                  r"\(RiskConfig max_daily_drawdown_pct, set_daily_baseline\)$"):
        e.submit_order(req())
    assert getattr(e, reset)() is None
    assert e.status().daily_pnl == 0.0
    e.submit_order(req())  # the pushed figure no longer rules: the new day is flat
    e.update_mark_price("m1", Y, 0.125)  # unrealized -0.75
    assert e.status().daily_pnl == -2.25
    with pytest.raises(ValueError, match=r"daily drawdown exceeded: 22.5%"):
        e.submit_order(req(price=0.5))  # mark prices feed the day's P&L


def test_daily_drawdown_against_a_capital():
    e = z.Engine(risk_config=z.RiskConfig(dedup_window_ms=0))
    e.set_daily_baseline(1000.0)
    assert e.status().daily_pnl == 0.0  # the capital is not a loss
    e.submit_order(req())
    e.update_daily_pnl(-60.0)
    with pytest.raises(ValueError) as info:
        e.submit_order(req())
    assert str(info.value) == ("risk violation: daily drawdown exceeded: 6.0% (max 5.0%) of the capital 1000.00 "
                               "(RiskConfig max_daily_drawdown_pct, set_daily_baseline)")
    e.update_daily_pnl(-40.0)
    e.submit_order(req())
    e.update_daily_pnl(NAN)  # ignored: the last finite value stands
    e.submit_order(req())
    e.update_daily_pnl(-100.0)
    with pytest.raises(ValueError, match="daily drawdown exceeded: 10.0%"):
        e.submit_order(req())


@pytest.mark.parametrize("value,text", [
    (NAN, "baseline must be finite, got NaN"),
    (INF, "baseline must be finite, got inf"),
    (-INF, "baseline must be finite, got -inf"),
    (-5.0, "baseline must not be negative, got -5"),
])
def test_unusable_baseline_is_refused_and_changes_nothing(value, text):
    e = engine_with_pnl()
    e.set_daily_baseline(1000.0)
    e.update_daily_pnl(-60.0)
    with pytest.raises(ValueError) as info:
        e.set_daily_baseline(value)
    assert str(info.value) == text
    assert e.status().daily_pnl == 3.5
    with pytest.raises(ValueError, match=r"daily drawdown exceeded: 6.0%"):
        e.submit_order(req())


@pytest.mark.parametrize("call,name", [
    (lambda e: e.set_daily_baseline("1000"), "baseline"),
    (lambda e: e.update_daily_pnl(None), "pnl"),
])
def test_baseline_type_errors(call, name):
    e = z.Engine()
    with pytest.raises(TypeError, match=name):
        call(e)
    assert e.status().daily_pnl == 0.0


# --- netting pairs -----------------------------------------------------------------------------------------

def test_netting_pairs_registry():
    e = z.Engine()
    assert e.netting_pairs() == []
    for a, b in [("a", "b"), ("b", "a"), ("a", "b"), ("a", "c"), ("", "x")]:
        assert e.set_netting_pair(a, b) is None
    assert e.netting_pairs() == [("a", "b"), ("a", "c"), ("", "x")]
    with pytest.raises(TypeError, match="market_b"):
        e.set_netting_pair("x", None)
    for same in ("a", ""):
        with pytest.raises(ValueError, match="two different markets"):
            e.set_netting_pair(same, same)
    assert len(e.netting_pairs()) == 3


# --- status -----------------------------------------------------------------------------------------------

def test_status_of_a_new_engine():
    s = z.Engine().status()
    assert (s.running, s.kill_switch_active, s.kill_switch_reason, s.open_orders, s.active_positions,
            s.total_realized_pnl, s.total_unrealized_pnl, s.daily_pnl) == (True, False, None, 0, 0, 0.0, 0.0, 0.0)
    assert isinstance(s.uptime_secs, int) and 0 <= s.uptime_secs <= 1


def test_status_is_a_detached_copy():
    e = z.Engine(paper_fee_rate=0.0)
    first = e.status()
    e.submit_order(req("m1", size=10, price=0.5))
    e.submit_order(req("m2", size=4, price=0.5))
    e.submit_order(req("m3", size=4, price=0.2))
    e.tick("m1", 0.4)
    e.tick("m2", 0.4)
    e.update_mark_price("m1", Y, 0.75)
    s = e.status()
    assert (s.open_orders, s.active_positions, s.total_unrealized_pnl, s.daily_pnl) == (1, 2, 2.5, 2.5)
    assert (first.open_orders, first.active_positions) == (0, 0)
    with pytest.raises(AttributeError):
        s.open_orders = 5


# --- position reconciliation on simulated venues -------------------------------------------------------

@pytest.mark.parametrize("primary,name", [("paper", None), ("paper", "paper"), ("book_sim", None)])
def test_sync_positions_on_simulated_venues_changes_nothing(primary, name):
    e = z.Engine(exchange_type=primary)
    e.process_fill(z.Fill("f1", "x", "m1", Y, BUY, 0.4, 5.0))
    e.process_fill(z.Fill("f2", "x", "m2", N, BUY, 0.3, 2.0))
    before = sorted((p.market_id, p.size, p.avg_entry_price) for p in e.positions())
    assert e.sync_positions(name) == 0
    assert sorted((p.market_id, p.size, p.avg_entry_price) for p in e.positions()) == before
    with pytest.raises(ValueError, match="^unknown exchange: kalshi$"):
        e.sync_positions("kalshi")


# --- log lines ---------------------------------------------------------------------------------------------

CONTROL_SCRIPT = """
e = z.Engine()
for p in (0.40, 0.41, 0.42):
    e.submit_order(z.OrderRequest("m1", z.Side.Yes, z.OrderSide.Buy, 1.0, p))
e.amend_order("p1", new_price=0.43)
e.cancel("p2")
e.cancel_market("m9")
e.cancel_all()
e.submit_order_smart(z.OrderRequest("m3", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.5))
e.activate_kill_switch("halt")
e.deactivate_kill_switch()
e.reset_daily_pnl()
e.reset_high_water_mark()
e.set_netting_pair("a", "b")
e.set_netting_pair("b", "a")
e.update_daily_pnl(float("nan"))
"""


@pytest.fixture(scope="module")
def control_log():
    return log_lines(CONTROL_SCRIPT)


@pytest.mark.parametrize("level,target,text,times", [
    ("INFO", "_zorvane::engine", 'order amended old_id="p1" new_id="p1" exchange="paper"', 1),
    ("DEBUG", "_zorvane::orders", 'order amended in-place order_id="p1"', 1),
    ("DEBUG", "_zorvane::engine", 'order canceled order_id="p2"', 1),
    ("DEBUG", "_zorvane::engine", 'canceled orders for market market_id="m9" count=0', 1),
    ("INFO", "_zorvane::engine", "canceled all orders across all exchanges count=2", 1),
    ("INFO", "_zorvane::engine", "canceled all orders across all exchanges count=1", 1),
    ("INFO", "_zorvane::engine", 'smart routing target="paper"', 1),
    ("WARN", "_zorvane::engine", 'KILL SWITCH ACTIVATED reason="halt"', 1),
    ("INFO", "_zorvane::engine", "kill switch deactivated", 1),
    ("INFO", "_zorvane::engine", "daily PnL baseline reset baseline=0", 1),
    ("INFO", "_zorvane::engine", "high-water mark reset to current P&L baseline=0", 1),
    ("INFO", "_zorvane::engine", 'netting pair registered market_a="a" market_b="b"', 1),
    ("WARN", "_zorvane::risk", "ignoring non-finite daily PnL update", 1),
])
def test_control_log_lines(control_log, level, target, text, times):
    hits = [m for lv, tg, m in control_log if lv == level and tg == target and m.startswith(text)]
    assert len(hits) == times, control_log


# --- Python surface -----------------------------------------------------------------------------------------

SURFACE = [
    ("set_netting_pair", "($self, market_a, market_b)",
     "Register a netting pair — two market IDs whose positions offset for risk purposes.\n"
     "This reduces the portfolio notional for hedged positions across exchanges."),
    ("netting_pairs", "($self)", "Get all registered netting pairs."),
    ("submit_quotes", "($self, market_id, quotes, side, token_id=None, neg_risk=False, exchange=None)",
     "Submit quotes (bid+ask pairs) for a market.\n`exchange`: target exchange name (None = primary exchange).\n"
     "Releases the GIL during exchange HTTP calls so Python threads aren't blocked."),
    ("submit_market_order", "($self, market_id, side, order_side, size, token_id=None, neg_risk=False, exchange=None)",
     "Submit a market order (convenience method)."),
    ("cancel", "($self, order_id)",
     "Cancel an order by ID. Looks up which exchange the order belongs to.\n"
     "Releases the GIL during exchange HTTP calls."),
    ("cancel_order", "($self, order_id)", "Alias for `cancel(order_id)`. Some docs and examples use this name."),
    ("cancel_all", "($self)",
     "Cancel all orders across ALL exchanges.\nOnly marks orders as canceled locally for exchanges that succeeded."),
    ("cancel_market", "($self, market_id)",
     "Cancel all orders for a specific market across ALL exchanges.\n"
     "Only marks orders as canceled locally for exchanges that succeeded."),
    ("update_mark_price", "($self, market_id, side, mark_price)", None),
    ("open_orders", "($self)", None),
    ("open_orders_for_market", "($self, market_id)", None),
    ("positions", "($self)", None),
    ("positions_for_market", "($self, market_id)",
     "Get positions for a specific market (O(1) — avoids cloning all positions)."),
    ("status", "($self)", None),
    ("reset_daily_pnl", "($self)", "Reset daily P&L baseline to current total P&L (call at midnight)."),
    ("reset_high_water_mark", "($self)",
     "Reset the high-water mark for drawdown tracking to current P&L.\n\n"
     "Call this when the engine is restarted with restored positions whose\n"
     "cumulative P&L differs from the previous session. Without resetting,\n"
     "the stale baseline (default 0.0) may immediately trigger the drawdown\n"
     "limit if the restored P&L is lower than the old high-water mark."),
    ("amend_order", "($self, order_id, new_price=None, new_size=None)",
     "Amend an order's price and/or size. Returns the (possibly new) order ID.\n"
     "On paper exchange: same ID returned (in-place). On live: cancel+resubmit (new ID)."),
    ("submit_order_smart", "($self, request, fallback_exchange=None)",
     "Submit an order to the exchange with the best price based on feed data.\n"
     "For Buy: route to exchange with lowest ask.\nFor Sell: route to exchange with highest bid."),
    ("activate_kill_switch", "($self, reason)", None),
    ("deactivate_kill_switch", "($self)", None),
    ("update_daily_pnl", "($self, pnl)", None),
    ("set_daily_baseline", "($self, baseline)", None),
    ("sync_positions", "($self, exchange=None)",
     "Fetch positions from an exchange and reconcile.\nReleases the GIL during exchange HTTP calls."),
    ("evict_stale_orders", "($self, max_age_secs=300.0)", "Evict terminal orders and paper exchange bookkeeping."),
    ("update_param", "($self, key, value)",
     "Set a runtime parameter (hot-reload). Strategy reads these via ctx.params."),
    ("update_params_batch", "($self, params)", "Set multiple runtime parameters at once."),
    ("get_param", "($self, key)", "Get a runtime parameter. Returns None if not set."),
    ("get_all_params", "($self)", "Get all runtime parameters."),
    ("remove_param", "($self, key)", "Remove a runtime parameter."),
    ("snapshot_positions", "($self)", None),
    ("recover_state", "($self)", None),
    ("start_run", "($self, strategy_name)", None),
    ("end_run", "($self)", None),
    ("db_run_id", "($self)", None),
    ("has_persistence", "($self)", None),
    ("db_open_order_ids", "($self)", None),
]


@pytest.mark.parametrize("name,signature,doc", SURFACE, ids=[row[0] for row in SURFACE])
def test_method_signature_and_doc(name, signature, doc):
    method = getattr(z.Engine, name)
    assert method.__text_signature__ == signature
    # None: no published text; the method documents itself (tests/test_docs.py)
    assert method.__doc__ == doc if doc is not None else method.__doc__


@pytest.mark.parametrize("call,name", [
    (lambda e: e.cancel(), "order_id"),
    (lambda e: e.cancel(5), "order_id"),
    (lambda e: e.cancel_market(None), "market_id"),
    (lambda e: e.submit_market_order("m1", Y, BUY, "10"), "size"),
    (lambda e: e.submit_market_order("m1", BUY, BUY, 10), "side"),
    (lambda e: e.submit_quotes("m1", [], Y, neg_risk=1), "neg_risk"),
    (lambda e: e.submit_order_smart("m1"), "request"),
    (lambda e: e.amend_order("p1", new_size=[1]), "new_size"),
])
def test_argument_type_errors_send_nothing(call, name):
    e = z.Engine()
    e.submit_order(req())
    with pytest.raises(TypeError, match=name):
        call(e)
    assert open_ids(e) == ["p1"]
