import sqlite3
import threading

import pytest

import _zorvane as z
import zorvane

Y, N = z.Side.Yes, z.Side.No
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell


def req(market="m1", side=Y, order_side=BUY, size=10.0, price=0.55, **kw):
    return z.OrderRequest(market, side, order_side, size, price, **kw)


@pytest.fixture
def db_file(tmp_path):
    return str(tmp_path / "journal.db")


# --- construction ------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs,exc,text", [
    ({"paper_partial_fill_ratio": 0.0}, ValueError, "paper_partial_fill_ratio must be in (0.0, 1.0], got 0"),
    ({"paper_partial_fill_ratio": float("nan")}, ValueError,
     "paper_partial_fill_ratio must be in (0.0, 1.0], got NaN"),
    ({"paper_partial_fill_ratio": 2.0}, ValueError, "paper_partial_fill_ratio must be in (0.0, 1.0], got 2"),
    ({"paper_partial_fill_ratio": 0.0, "exchange_type": "kalshi"}, ValueError,
     "paper_partial_fill_ratio must be in (0.0, 1.0], got 0"),
    ({"paper_fee_rate": -0.01}, ValueError,
     "validation error: maker_fee_rate must be non-negative and finite, got -0.01"),
    ({"paper_taker_fee_rate": float("inf")}, ValueError,
     "validation error: taker_fee_rate must be non-negative and finite, got inf"),
    # a mistyped venue must not silently trade on paper
    ({"exchange_type": "Paper"}, ValueError, "unknown exchange type: Paper (valid exchange types: paper, polymarket, "
     "kalshi, book_sim, alpaca, coinbase, robinhood, hyperliquid, ibkr, limitless)"),
    ({"exchange_type": ""}, ValueError, "unknown exchange type:  (valid exchange types: paper, polymarket, kalshi, "
     "book_sim, alpaca, coinbase, robinhood, hyperliquid, ibkr, limitless)"),
    ({"exchange_type": None}, TypeError, "exchange_type"),
    ({"risk_config": 5}, TypeError, "risk_config"),
    ({"rng_seed": -1}, OverflowError, None),
    ({"latency_ticks": 1.5}, TypeError, "latency_ticks"),
    ({"signature_type": 256}, OverflowError, None),
])
def test_constructor_refusals(kwargs, exc, text):
    with pytest.raises(exc) as info:
        z.Engine(**kwargs)
    if text is not None:
        assert (str(info.value) == text) if exc is ValueError else (text in str(info.value))


def test_default_engine():
    e = z.Engine()
    assert (e.exchange_name(), e.exchange_names(), e.exchange_count(), e.has_persistence()) == \
        ("paper", ["paper"], 1, False)
    assert e.open_orders() == [] and e.positions() == [] and e.recent_fills() == []


def test_risk_config_is_copied():
    rc = z.RiskConfig(max_order_size=5.0)
    e = z.Engine(risk_config=rc)
    with pytest.raises(ValueError, match="invalid size: 6"):
        e.submit_order(req(size=6))


def test_unopenable_database_runs_without_persistence(tmp_path):
    garbage = tmp_path / "not_a.db"
    garbage.write_bytes(b"this is not a database" * 100)
    e = z.Engine(db_path=str(garbage))
    assert not e.has_persistence()
    e.submit_order(req())
    nested = z.Engine(db_path=str(tmp_path / "missing" / "dir" / "x.db"))  # parents are created
    assert nested.has_persistence()


def test_add_exchange_rules():
    e = z.Engine()
    with pytest.raises(ValueError, match=r"^unknown exchange type: Book_sim \(valid exchange types: paper, "
                                         r"polymarket, kalshi, book_sim, alpaca, coinbase, robinhood, hyperliquid, "
                                         r"ibkr, limitless\)$"):
        e.add_exchange("Book_sim")  # names are exact; "book_sim" itself can be added
    with pytest.raises(ValueError, match=r"^paper_partial_fill_ratio must be in \(0.0, 1.0\], got 0$"):
        e.add_exchange("paper", paper_partial_fill_ratio=0.0)
    with pytest.raises(ValueError, match="^paper exchange already registered$"):
        e.add_exchange("paper")
    assert e.exchange_count() == 1
    b = z.Engine(exchange_type="book_sim")
    assert b.add_exchange("paper", paper_fee_rate=0.002, paper_maker_fee_rate=0.0) == "paper"
    assert sorted(b.exchange_names()) == ["book_sim", "paper"] and b.exchange_name() == "book_sim"


# A blank credential is a mistake, not "no credential": every credential argument
# a venue reads is refused when empty, by the constructor and add_exchange alike.
EMPTY_CREDENTIALS = [
    ("polymarket", "exchange_key"), ("polymarket", "exchange_secret"), ("polymarket", "exchange_passphrase"),
    ("polymarket", "private_key"), ("polymarket", "funder"),
    ("kalshi", "email"), ("kalshi", "password"), ("kalshi", "exchange_key"),
    ("alpaca", "exchange_key"), ("alpaca", "exchange_secret"),
    ("coinbase", "exchange_key"), ("coinbase", "exchange_secret"),
    ("robinhood", "exchange_key"),
    ("hyperliquid", "private_key"), ("hyperliquid", "exchange_passphrase"),
    ("ibkr", "exchange_key"), ("ibkr", "exchange_secret"),
    ("limitless", "exchange_key"), ("limitless", "exchange_passphrase"), ("limitless", "private_key"),
]


@pytest.mark.parametrize("venue,argument", EMPTY_CREDENTIALS)
def test_empty_credentials_are_refused(venue, argument):
    message = f"^{argument} must not be empty$"
    with pytest.raises(ValueError, match=message):
        z.Engine(exchange_type=venue, **{argument: ""})
    e = z.Engine()
    with pytest.raises(ValueError, match=message):
        e.add_exchange(venue, **{argument: ""})
    assert e.exchange_names() == ["paper"]


def test_credentials_a_venue_does_not_read_are_not_checked():
    e = z.Engine(private_key="", funder="", exchange_key="", email="")
    assert e.add_exchange("kalshi", private_key="", funder="") == "kalshi"


# --- the road of one order -------------------------------------------------------------------

RISK = dict(max_position_per_market=100.0, max_portfolio_notional=1000.0, max_order_size=50.0)

# (request kwargs, exact refusal) in the risk manager's order of checks
RISK_CASES = [
    (dict(size=51), "risk violation: invalid size: 51 (must be > 0 and <= 50)"),
    (dict(price=0.995), "risk violation: invalid price: 0.995 (must be 0.01-0.99)"),
    (dict(price=0.005, size=60), "risk violation: invalid price: 0.005 (must be 0.01-0.99)"),  # price first
    (dict(size=50, price=0.5), None),
    (dict(size=50, price=0.99), None),
]


@pytest.mark.parametrize("kwargs,text", RISK_CASES)
def test_risk_checks_on_the_road(kwargs, text):
    e = z.Engine(risk_config=z.RiskConfig(**RISK))
    if text is None:
        e.submit_order(req(**kwargs))
        assert len(e.open_orders()) == 1
    else:
        with pytest.raises(ValueError) as info:
            e.submit_order(req(**kwargs))
        assert str(info.value) == text
        assert e.open_orders() == []


def test_position_and_notional_limits_use_filled_positions():
    e = z.Engine(risk_config=z.RiskConfig(max_position_per_market=15.0, max_portfolio_notional=1000.0,
                                          dedup_window_ms=0))
    e.submit_order(req(size=10, price=0.6))
    e.tick("m1", 0.5)
    with pytest.raises(ValueError, match=r"^risk violation: position limit exceeded: market m1 projected 20.0 \(max 15.0\)$"):
        e.submit_order(req(size=10, price=0.6))
    e.submit_order(req(order_side=SELL, size=10, price=0.4))  # a sell reduces the projection


def holding_yes(venue, size=10.0, **risk):
    """A book simulator under ``venue``'s rules holding ``size`` YES of m1 bought at 0.45 (bid 0.40, ask 0.45)."""
    e = z.Engine(exchange_type="book_sim", risk_config=z.RiskConfig(dedup_window_ms=0, **risk))
    e._set_venue_rules(venue)
    e.update_book("m1", [(0.40, 100.0)], [(0.45, 100.0)], 1.0)
    e.submit_order(req(size=size, price=0.45, post_only=False))
    e.tick("m1", 0.425)
    assert [(p.side, p.size) for p in e.positions()] == [(Y, size)]
    return e


LIMIT = r"risk violation: position limit exceeded: market m1 projected {} \(max 15.0\)"
DRAWDOWN = "risk violation: daily drawdown exceeded"
# With 10 YES held: (venue, order (side, order side, size, price), the engine's refusal or None). Kalshi nets a
# market into one position: a YES sell beyond the holding opens NO, a NO buy first closes the YES held.
NETTED_RISK = {
    "kalshi: a YES sell beyond the holding opens NO past the limit": ("kalshi", (Y, SELL, 30.0, 0.40), LIMIT.format("20.0")),
    "kalshi: a NO buy closing the YES held reduces": ("kalshi", (N, BUY, 20.0, 0.60), None),
    "kalshi: a NO buy beyond the holding opens NO past the limit": ("kalshi", (N, BUY, 30.0, 0.60), LIMIT.format("20.0")),
    "kalshi: a YES buy adds": ("kalshi", (Y, BUY, 10.0, 0.45), LIMIT.format("20.0")),
    # elsewhere a sell never goes short (the venue refuses what is not held) and a NO buy adds to the market
    "polymarket: a NO buy adds": ("polymarket", (N, BUY, 10.0, 0.60), LIMIT.format("20.0")),
}


@pytest.mark.parametrize("venue, order, refusal", NETTED_RISK.values(), ids=list(NETTED_RISK))
def test_the_position_limit_projects_an_order_as_its_venue_nets_it(venue, order, refusal):
    e = holding_yes(venue, max_position_per_market=15.0)
    side, order_side, size, price = order
    if refusal is None:
        e.submit_order(req(side=side, order_side=order_side, size=size, price=price, post_only=False))
    else:
        with pytest.raises(ValueError, match="^" + refusal + "$"):
            e.submit_order(req(side=side, order_side=order_side, size=size, price=price, post_only=False))


# Past the drawdown limit only what reduces passes: at Kalshi a NO buy within the YES held reduces, a YES sell
# beyond it opens NO and does not; elsewhere a NO buy adds.
@pytest.mark.parametrize("venue, order, passes", [
    ("kalshi", (N, BUY, 10.0, 0.60), True),
    ("kalshi", (Y, SELL, 10.0, 0.40), True),
    ("kalshi", (Y, SELL, 11.0, 0.40), False),
    ("kalshi", (N, BUY, 11.0, 0.60), False),
    ("polymarket", (N, BUY, 10.0, 0.60), False),
    ("polymarket", (Y, SELL, 10.0, 0.40), True),
])
def test_reducing_only_is_what_reduces_at_the_venue(venue, order, passes):
    e = holding_yes(venue, max_daily_drawdown_pct=5.0)
    e.set_daily_baseline(100.0)
    e.update_daily_pnl(-10.0)
    side, order_side, size, price = order
    if passes:
        e.submit_order(req(side=side, order_side=order_side, size=size, price=price, post_only=False))
    else:
        with pytest.raises(ValueError, match=DRAWDOWN):
            e.submit_order(req(side=side, order_side=order_side, size=size, price=price, post_only=False))


def test_reducing_only_at_kalshi_counts_the_open_orders_that_close_the_holding():
    e = holding_yes("kalshi", max_daily_drawdown_pct=5.0)
    e.set_daily_baseline(100.0)
    e.update_daily_pnl(-10.0)
    e.submit_order(req(side=N, order_side=BUY, size=6.0, price=0.50, post_only=False))  # rests: closes 6 of the 10 YES
    with pytest.raises(ValueError, match=DRAWDOWN):
        e.submit_order(req(side=Y, order_side=SELL, size=5.0, price=0.50, post_only=False))
    e.submit_order(req(side=Y, order_side=SELL, size=4.0, price=0.50, post_only=False))


def test_rate_limit_and_duplicate_window():
    e = z.Engine(risk_config=z.RiskConfig(rate_limit_burst=2, rate_limit_sustained=1, dedup_window_ms=60_000))
    e.submit_order(req(price=0.5))
    with pytest.raises(ValueError, match=r"^risk violation: duplicate order detected within dedup window: the same market, side, size and price again within 60000 ms \(RiskConfig dedup_window_ms\)$"):
        e.submit_order(req(price=0.5))
    e.submit_order(req(price=0.51))
    with pytest.raises(ValueError, match=r"^risk violation: rate limit exceeded: at most 1 per minute after a burst "
                                         r"of 2 orders \(RiskConfig rate_limit_sustained, rate_limit_burst\)$"):
        e.submit_order(req(price=0.52))


def test_unknown_exchange_changes_nothing():
    e = z.Engine(risk_config=z.RiskConfig(rate_limit_burst=1))
    with pytest.raises(ValueError, match="^unknown exchange: kalshi$"):
        e.submit_order(req(), "kalshi")
    e.submit_order(req(), exchange=None)  # the token was not taken
    assert len(e.open_orders()) == 1


def test_submit_signature_and_arguments():
    e = z.Engine()
    assert z.Engine.submit_order.__text_signature__ == "($self, request, exchange=None)"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'request'"):
        e.submit_order()
    with pytest.raises(TypeError, match="request"):
        e.submit_order("m1")
    assert e.submit_order(request=req()) == "p1"
    assert e.submit_order(req(price=0.56), None) == "p2"
    assert e.submit_order(req(price=0.57), exchange="paper") == "p3"


def test_event_limit_on_the_road():
    e = z.Engine(risk_config=z.RiskConfig(max_position_per_event=100.0, dedup_window_ms=0))
    e.register_event("E", ["a", "b"])
    for market, size in (("a", 50), ("a", 10), ("b", 30)):
        e.submit_order(req(market, size=size, price=0.6))
        e.tick(market, 0.5)
    with pytest.raises(ValueError, match=r"^risk violation: event position limit exceeded: projected 110.0 \(max 100.0\)$"):
        e.submit_order(req("a", size=20, price=0.6))
    e.submit_order(req("b", order_side=SELL, size=20, price=0.4))
    e.submit_order(req("unrelated", size=20, price=0.6))


def test_netting_pair_reduces_the_notional():
    e = z.Engine(risk_config=z.RiskConfig(max_portfolio_notional=10.0, max_position_per_market=100.0,
                                          dedup_window_ms=0))
    for market in ("a", "b"):
        e.submit_order(req(market, size=10, price=0.45))
        e.tick(market, 0.4)
    # 20 held at 0.45 -> 9.0 notional; buying 5 @ 0.5 would make 11.5
    with pytest.raises(ValueError, match="portfolio notional exceeded"):
        e.submit_order(req("c", size=5, price=0.5))
    e.set_netting_pair("a", "b")
    assert e.netting_pairs() == [("a", "b")]
    e.submit_order(req("c", size=5, price=0.5))  # 9.0 - 10 x 0.45 + 2.5 = 7.0


# --- paper scenario with the journal -------------------------------------------------------------

def test_paper_scenario_journal(db_file):
    e = z.Engine(db_path=db_file, paper_fee_rate=0.01, risk_config=z.RiskConfig(dedup_window_ms=0))
    assert e.has_persistence()
    buy = e.submit_order(req(size=10, price=0.55))
    assert [o.status for o in e.open_orders()] == [z.OrderStatus.Submitted]
    assert e.tick("m1", 0.50) == 1          # the buy crosses
    sell = e.submit_order(req(order_side=SELL, size=4, price=0.60))  # the venue sells only what it holds
    assert e.tick("m1", 0.50) == 0          # the sell rests
    (pos,) = e.positions()
    assert (pos.market_id, pos.side, pos.size) == ("m1", Y, 10.0)
    assert e.tick("m1", 0.62) == 1
    assert e.positions()[0].size == 6.0
    assert e.tick("m1", 0.62) == 0
    fills = e.recent_fills()
    assert [f.order_id for f in fills] == [buy, sell]
    assert len({f.fill_id for f in fills}) == 2 and all(f.fill_id.startswith("paper_fill_") for f in fills)
    del e

    con = sqlite3.connect(db_file)
    rows = con.execute("SELECT order_id, status, filled_size, remaining_size, side, order_side, order_type, "
                       "time_in_force, status_reason, exchange FROM order_events ORDER BY id").fetchall()
    assert rows == [
        (buy, "submitted", 0.0, 10.0, "yes", "buy", "limit", "gtc", None, "paper"),
        (buy, "filled", 10.0, 0.0, "yes", "buy", "limit", "gtc", None, "paper"),
        (sell, "submitted", 0.0, 4.0, "yes", "sell", "limit", "gtc", None, "paper"),
        (sell, "filled", 4.0, 0.0, "yes", "sell", "limit", "gtc", None, "paper"),
    ]
    fill_rows = con.execute("SELECT order_id, market_id, side, order_side, size, exchange FROM fills "
                            "ORDER BY rowid").fetchall()
    assert fill_rows == [(buy, "m1", "yes", "buy", 10.0, "paper"), (sell, "m1", "yes", "sell", 4.0, "paper")]


def test_two_runs_on_one_database_keep_every_fill(db_file):
    for _ in range(2):
        e = z.Engine(db_path=db_file)
        e.submit_order(req(size=1, price=0.6))
        assert e.tick("m1", 0.5) == 1
        del e
    con = sqlite3.connect(db_file)
    assert con.execute("SELECT COUNT(DISTINCT fill_id) FROM fills").fetchone()[0] == 2


def test_schema_and_pragmas(db_file):
    z.Engine(db_path=db_file)
    con = sqlite3.connect(db_file)
    tables = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    assert {"fills", "order_events", "position_snapshots", "risk_events", "feed_ticks", "strategy_runs",
            "orderbook_snapshots", "market_trades", "market_metadata", "event_metadata",
            "collector_runs"} <= tables
    assert con.execute("PRAGMA journal_mode").fetchone()[0] == "wal"


def test_outside_text_is_stored_verbatim(db_file):
    nasty = "m'); DROP TABLE fills; --"
    e = z.Engine(db_path=db_file)
    e.submit_order(req(nasty, size=1, price=0.6))
    e.tick(nasty, 0.5)
    del e
    con = sqlite3.connect(db_file)
    assert con.execute("SELECT market_id FROM fills").fetchall() == [(nasty,)]


# --- fills ------------------------------------------------------------------------------------------

def test_process_fill_dedup_and_order_update():
    e = z.Engine()
    oid = e.submit_order(req(size=10, price=0.5))
    f1 = z.Fill("x1", oid, "m1", Y, BUY, 0.5, 4.0)
    e.process_fill(f1)
    e.process_fill(f1)  # seen: ignored
    (o,) = e.open_orders()
    assert (o.filled_size, o.remaining_size, o.status) == (4.0, 6.0, z.OrderStatus.PartiallyFilled)
    e.process_fill(z.Fill("x2", oid, "m1", Y, BUY, 0.5, 6.0))
    assert e.open_orders() == []
    e.process_fill(z.Fill("x3", "not-an-order", "m1", Y, BUY, 0.5, 1.0))
    assert e.positions()[0].size == 11.0
    assert [f.fill_id for f in e.recent_fills()] == ["x1", "x2", "x3"]


def test_fill_history_keeps_the_newest_thousand():
    e = z.Engine()
    for i in range(1001):
        e.process_fill(z.Fill(f"f{i}", "o", "m", Y, BUY, 0.5, 1.0))
    fills = e.recent_fills()
    assert len(fills) == 1000 and fills[0].fill_id == "f1"


@pytest.mark.parametrize("count", [999, 1000, 1001, 2000, 2537])
def test_fill_history_lists_the_newest_oldest_first(count):
    e = z.Engine()
    for i in range(count):
        e.process_fill(z.Fill(f"f{i}", "o", "m", Y, BUY, 0.5, 1.0))
    assert [f.fill_id for f in e.recent_fills()] == [f"f{i}" for i in range(max(0, count - 1000), count)]


def test_tick_errors():
    e = z.Engine()
    oid = e.submit_order(req())
    with pytest.raises(ValueError, match="^validation error: mid_price must be finite and positive, got 0$"):
        e.tick("m1", 0.0)
    with pytest.raises(ValueError, match="^unknown exchange: nope$"):
        e.tick("m1", 0.5, "nope")
    with pytest.raises(ValueError, match="^update_book is only supported on BookSim exchanges$"):
        e.update_book("m1", [(0.5, 1.0)], [(0.6, 1.0)])
    assert e.open_orders()[0].id == oid
    assert e.poll_fills() == 0


# --- threads -----------------------------------------------------------------------------------------

def test_submit_releases_the_interpreter_lock_and_borrows_shared(db_file):
    e = z.Engine(db_path=db_file)
    blocker = sqlite3.connect(db_file, isolation_level=None, timeout=0)
    blocker.execute("BEGIN EXCLUSIVE")  # the engine's journal write waits on this lock
    result, added = {}, threading.Event()
    t = threading.Thread(target=lambda: result.setdefault("id", e.submit_order(req())))
    t.start()
    adder = None
    try:
        # While the submitting thread waits inside the engine, this thread runs
        # Python (so the lock was released), a shared call goes through, and an
        # exclusive call on a third thread waits for the submission instead of
        # failing.
        for _ in range(100_000):
            if e.open_orders():
                break
        else:
            pytest.fail("never observed the submission in progress")
        assert e.status().open_orders == 1
        adder = threading.Thread(target=lambda: (e.set_netting_pair("a", "b"), added.set()))
        adder.start()
        assert not added.wait(0.2) and t.is_alive()
    finally:
        blocker.execute("COMMIT")
    t.join(10)
    assert adder is not None
    adder.join(10)
    assert result["id"] == "p1" and added.is_set()
    assert e.netting_pairs() == [("a", "b")]


def test_threads_keep_open_orders_and_fills_in_line_with_the_venue(db_file):
    # Submitters race ticks and bulk cancels on the paper venue. Whatever the
    # interleaving, every open order carries all of its journalled fills, and
    # the engine's open orders are the venue's: a last cancel_all finds the
    # venue cancelling exactly that many.
    rc = z.RiskConfig(rate_limit_burst=1_000_000, rate_limit_sustained=1_000_000, dedup_window_ms=0,
                      max_position_per_market=1e12, max_portfolio_notional=1e12)
    e = z.Engine(db_path=db_file, risk_config=rc, paper_partial_fill_ratio=0.5)
    markets = ["m0", "m1"]
    stop = threading.Event()
    errors = []

    def guarded(fn):
        def run():
            try:
                fn()
            except Exception as err:  # surfaced below
                errors.append(err)
        return run

    def submitter(t):
        # Sells the paper account does not cover are refused by the venue
        # (recorded Rejected); the race under test is unaffected.
        for i in range(300):
            try:
                e.submit_order(req(markets[i % 2], order_side=BUY if i % 2 else SELL, size=2.0,
                                   price=0.40 + 0.01 * ((i + t) % 20)))
            except RuntimeError as err:
                if "exceeds the holding" not in str(err):
                    raise

    def ticker():
        i = 0
        while not stop.is_set():
            e.tick(markets[i % 2], 0.5)
            i += 1

    def canceller():
        i = 0
        while not stop.is_set():
            e.cancel_all() if i % 2 else e.cancel_market(markets[i % 4 // 2])
            i += 1

    submitters = [threading.Thread(target=guarded(lambda t=t: submitter(t))) for t in range(2)]
    others = [threading.Thread(target=guarded(f)) for f in (ticker, canceller)]
    for t in submitters + others:
        t.start()
    for t in submitters:
        t.join()
    stop.set()
    for t in others:
        t.join()
    assert errors == []

    con = sqlite3.connect(db_file)
    try:
        fills = dict(con.execute("SELECT order_id, SUM(size) FROM fills GROUP BY order_id").fetchall())
    finally:
        con.close()
    open_now = e.open_orders()
    for o in open_now:
        assert o.filled_size == pytest.approx(fills.get(o.id, 0.0), abs=1e-9), o.id
    assert e.status().open_orders == len(open_now)
    assert e.cancel_all() == len(open_now)
    assert e.open_orders() == []


def test_fills_of_unknown_orders_never_land_on_later_orders():
    # Paper ids restart in every engine: a fill fed in from an old session for
    # "p1" must not be applied to this session's unrelated order "p1".
    e = z.Engine()
    e.process_fill(z.Fill("old-1", "p1", "OLD", Y, BUY, 0.4, 5.0))
    oid = e.submit_order(req("NEW", size=5, price=0.4))
    assert oid == "p1"
    (o,) = e.open_orders()
    assert (o.filled_size, o.status, e.status().open_orders) == (0.0, z.OrderStatus.Submitted, 1)
    assert e.tick("NEW", 0.3) == 1
    assert e.open_orders() == [] and e.status().open_orders == 0


def test_database_errors_are_logged_with_the_library_message(tmp_path):
    from conftest import run_python
    garbage = tmp_path / "bad.db"
    garbage.write_bytes(b"x" * 4096)
    out = run_python(f"import _zorvane as z; z.Engine(db_path={str(garbage)!r})",
                     env={"ZORVANE_LOG": "error", "NO_COLOR": "1"})
    assert "failed to open database, running without persistence" in out.stdout
    assert "error=file is not a database" in out.stdout


class _Further(zorvane.Engine):
    __slots__ = ()


@pytest.mark.parametrize("cls", [z.Engine, zorvane.Engine, _Further])
def test_order_entry_from_the_package_classes(cls):
    # zorvane.Engine holds its own descriptors of the native methods: calls on
    # it and on its subclasses bind, convert and refuse as the native class does.
    e = cls()
    req = z.OrderRequest("m", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.6)
    oid = e.submit_order(req)
    assert e.submit_order(request=z.OrderRequest("m", z.Side.Yes, z.OrderSide.Buy, 2.0, 0.55), exchange=None) != oid
    assert oid in {o.id for o in e.open_orders()}
    assert e.tick("m", 0.5) == 2 and e.tick(market_id="m", mid_price=0.5) == 0
    for call, text in [(lambda: e.submit_order(), "missing 1 required positional argument: 'request'"),
                       (lambda: e.submit_order("m"), "argument 'request'"),
                       (lambda: e.tick("m", 0.5, None, 1), "takes from 2 to 3 positional arguments but 4 were given"),
                       (lambda: e.tick("m", mid=0.5), "unexpected keyword argument 'mid'")]:
        with pytest.raises(TypeError, match=text):
            call()
