"""Settlement of a resolved market: open orders cancelled, each Yes and No
position closed at its side's payout through the engine's fill path, the
journal's replay agreeing with the engine, and a second settlement doing
nothing."""
import math

import pytest

import _zorvane as z
import zorvane

Y, N = z.Side.Yes, z.Side.No
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
T = 1_709_337_600.0


def engine(venue="paper", **kw):
    return z.Engine(exchange_type=venue, risk_config=z.RiskConfig(dedup_window_ms=0), **kw)


def buy(e, side, size, price, market="m"):
    """Buys on the paper venue through the order road; returns the position."""
    e.submit_order(z.OrderRequest(market, side, BUY, size, price))
    assert e.tick(market, price - 0.05) == 1
    (p,) = [p for p in e.positions() if p.market_id == market and p.side == side]
    return p


def realized(e):
    return e.status().total_realized_pnl


CASES = [
    # side, YES payout, the side's payout per contract
    (Y, 1.0, 1.0),
    (Y, 0.0, 0.0),
    (N, 1.0, 0.0),
    (N, 0.0, 1.0),
    (Y, 0.3, 0.3),  # a scalar market's value
    (N, 0.3, 0.7),
]


@pytest.mark.parametrize("side, payout, paid", CASES, ids=[f"{'yes' if s == Y else 'no'}-{p}" for s, p, _ in CASES])
def test_each_side_settles_at_its_payout(side, payout, paid):
    e = engine()
    held = buy(e, side, 10.0, 0.40)
    before = realized(e)
    (f,) = e._settle_market("m", payout, T + 60)
    assert (f.fill_id.rsplit(":", 1)[0], f.order_id, f.market_id, f.side, f.order_side) == (
        f"settlement:m:{'yes' if side == Y else 'no'}", "settlement", "m", side, SELL)
    assert (f.price, f.size, f.fee, f.is_maker, f.exchange, f.timestamp) == (paid, 10.0, 0.0, False, "paper", T + 60)
    assert realized(e) - before == pytest.approx((paid - held.avg_entry_price) * 10.0, abs=1e-12)
    assert e.positions() == []
    assert e.recent_fills()[-1].fill_id == f.fill_id


def test_both_sides_and_other_markets():
    e = engine()
    yes = buy(e, Y, 10.0, 0.40)
    no = buy(e, N, 4.0, 0.50)
    other = buy(e, Y, 3.0, 0.20, market="m2")
    before = realized(e)
    fills = e._settle_market("m", 1.0, T)
    assert [(f.fill_id.rsplit(":", 1)[0], f.price, f.size) for f in fills] == [("settlement:m:yes", 1.0, 10.0),
                                                              ("settlement:m:no", 0.0, 4.0)]
    assert realized(e) - before == pytest.approx((1.0 - yes.avg_entry_price) * 10 + (0.0 - no.avg_entry_price) * 4)
    assert [(p.market_id, p.size) for p in e.positions()] == [("m2", other.size)]


def test_open_orders_of_the_market_are_cancelled_and_a_second_call_does_nothing():
    e = engine()
    buy(e, Y, 10.0, 0.40)
    rest = e.submit_order(z.OrderRequest("m", Y, BUY, 5.0, 0.10))
    kept = e.submit_order(z.OrderRequest("m2", Y, BUY, 5.0, 0.10))
    e._order_events(True)
    assert len(e._settle_market("m", 0.0, T)) == 1
    assert [o.id for o in e.open_orders()] == [kept]
    (ev,) = e._take_order_events()
    assert ev[:3] == ("cancelled", rest, "m") and ev[7] == "market resolved"
    after = realized(e)
    assert e._settle_market("m", 0.0, T) == []
    assert e._settle_market("m", 1.0, T + 1) == []  # a different answer later settles nothing either
    assert realized(e) == after
    assert e._take_order_events() == []


def test_the_journals_replay_gives_the_engines_pnl(tmp_path):
    path = str(tmp_path / "j.db")
    e = engine(db_path=path)
    e.start_run("settle")
    buy(e, Y, 10.0, 0.40)
    buy(e, N, 6.0, 0.35)
    buy(e, Y, 2.0, 0.70, market="m2")
    e.update_mark_price("m", Y, 0.55)
    e._settle_market("m", 1.0, T)
    e.update_mark_price("m2", Y, 0.65)
    e.snapshot_positions()  # the marks are written in batches: this one now
    e._flush_journal()
    status = e.status()
    report = zorvane.report(path)
    summary = report.summary()
    assert summary["realized_pnl"] == pytest.approx(status.total_realized_pnl, abs=1e-12)
    assert summary["unrealized_pnl"] == pytest.approx(status.total_unrealized_pnl, abs=1e-12)
    settled = report.fills[report.fills["fill_id"].str.startswith("settlement:")]
    assert sorted(settled["fill_id"].str.rsplit(":", n=1).str[0]) == ["settlement:m:no", "settlement:m:yes"]


def test_book_sim_positions_settle_too():
    e = engine("book_sim", paper_taker_fee_rate=0.0)
    e.update_book("m", [(0.30, 50)], [(0.40, 50)], 1.0)
    e.submit_order(z.OrderRequest("m", Y, BUY, 5.0, 0.40, post_only=False))
    assert e.tick("m", 0.35) == 1
    (f,) = e._settle_market("m", 1.0, T, exchange="book_sim")
    assert (f.exchange, f.price, f.size) == ("book_sim", 1.0, 5.0)
    assert realized(e) == pytest.approx(0.6 * 5)


@pytest.mark.parametrize("args, text", [
    (("m", 1.5, T), "_settle_market: payout must be between 0 and 1 per YES contract, got 1.5"),
    (("m", -0.1, T), "_settle_market: payout must be between 0 and 1 per YES contract, got -0.1"),
    (("m", math.nan, T), "_settle_market: payout must be between 0 and 1 per YES contract, got NaN"),
    (("m", 1.0, math.inf), "_settle_market: timestamp must be finite, got inf"),
    (("m", 1.0, T, "nowhere"), "unknown exchange: nowhere"),
    (("_trade_before_settlement", "m", None, math.nan), "_trade_before_settlement: timestamp must be finite, got NaN"),
    (("_trade_before_settlement", "m", None, -math.inf),
     "_trade_before_settlement: timestamp must be finite, got -inf"),
])
def test_bad_arguments_change_nothing(args, text):
    e = engine()
    buy(e, Y, 10.0, 0.40)
    oid = e.submit_order(z.OrderRequest("m", Y, BUY, 5.0, 0.10))
    call = getattr(e, args[0]) if args[0].startswith("_") else e._settle_market
    with pytest.raises(ValueError) as got:
        call(*(args[1:] if args[0].startswith("_") else args))
    assert str(got.value) == text
    assert [o.id for o in e.open_orders()] == [oid] and len(e.positions()) == 1
    assert e.submit_order(z.OrderRequest("m", Y, BUY, 5.0, 0.11))  # the market is still open


def test_an_order_that_crossed_the_last_book_trades_before_the_market_settles():
    """Live, the venue fills a crossing order on arrival; the book simulator
    walks its book at the market's next tick, which a resolution brings
    forward instead of cancelling the order."""
    e = engine("book_sim")
    e.update_book("m", [(0.40, 100.0)], [(0.45, 100.0)], T)
    e.submit_order(z.OrderRequest("m", Y, BUY, 10.0, 0.45, post_only=False))
    (f,) = e._settle_market("m", 1.0, T + 1)
    (trade,) = [x for x in e.recent_fills() if not x.fill_id.startswith("settlement:")]
    assert (trade.price, trade.size) == (0.45, 10.0)
    assert (f.price, f.size) == (1.0, 10.0)
    assert realized(e) == pytest.approx((1.0 - 0.45) * 10.0 - trade.fee, abs=1e-12)
    assert e.open_orders() == []


# ---------------------------------------------------------------------------
# After the resolution the venue is closed to the market: new orders refused
# with the venue's own text, in the engine and in a backtest.

PM_CLOSED = ('exchange error: polymarket order rejected (400 Bad Request): '
             '{"error":"the orderbook does not exist"}')
KALSHI_CLOSED = ('exchange error: kalshi order rejected (400 Bad Request): '
                 '{"error":{"code":"market_closed","message":"market closed"}}')
CLOSED = [
    # engine, venue rules set on it, exception, text
    ("paper", None, zorvane.OrderError, "order error: paper: market m has resolved: it takes no new orders"),
    ("book_sim", None, zorvane.OrderError, "order error: book_sim: market m has resolved: it takes no new orders"),
    ("book_sim", "polymarket", zorvane.VenueError, PM_CLOSED),
    ("paper", "kalshi", zorvane.VenueError, KALSHI_CLOSED),
]


@pytest.mark.parametrize("venue, rules, exc, text", CLOSED, ids=[f"{v}-{r}" for v, r, _, _ in CLOSED])
def test_a_settled_market_takes_no_new_orders(venue, rules, exc, text):
    e = engine(venue)
    e._set_run_time(T)
    if rules:
        e._set_venue_rules(rules)
    if venue == "book_sim":
        for m in ("m", "m2"):
            e.update_book(m, [(0.30, 50)], [(0.50, 50)], T)
    e._settle_market("m", 1.0, T)
    e._order_events(True)
    crossing = z.OrderRequest("m", Y, BUY, 5.0, 0.50, post_only=False)
    with pytest.raises(exc) as got:
        e.submit_order(crossing)
    assert str(got.value) == text
    with pytest.raises(exc):
        e.submit_order(z.OrderRequest("m", N, BUY, 5.0, 0.40))  # the other side is closed too
    # As a value (a running strategy's way), told as the venue's refusal.
    e._refusals_as_events(True)
    assert e.submit_order(crossing) is None
    assert e.submit_quotes("m", [z.Quote(0.30, 0.70, 5.0)], Y) == [None, None]
    other = e.submit_order(z.OrderRequest("m2", Y, BUY, 5.0, 0.40))  # other markets trade on
    assert other and [o.id for o in e.open_orders()] == [other]
    events = e._take_order_events(True)
    refusals = [ev for ev in events if ev[0] == "refused"]
    assert len(refusals) == 5 and {(ev[2], ev[7], ev[10]) for ev in refusals} == {("m", text, "venue")}
    if venue == "book_sim":
        assert e.tick("m", 0.0) == 0 and e.positions() == []


def test_settling_one_venue_leaves_the_market_open_on_the_others():
    e = engine()
    sim = e.add_exchange("book_sim")
    e._settle_market("m", 0.0, T, exchange="paper")
    with pytest.raises(zorvane.OrderError, match="paper: market m has resolved"):
        e.submit_order(z.OrderRequest("m", Y, BUY, 5.0, 0.40))
    assert e.submit_order(z.OrderRequest("m", Y, BUY, 5.0, 0.40), sim)


def frame(seconds=60):
    """One market, a book a second: bid 0.45, ask 0.55."""
    pd = pytest.importorskip("pandas")
    rows = [(T + i, "m", "snapshot", side, p, 50.0) for i in range(seconds)
            for side, p in (("bid", 0.45), ("ask", 0.55))]
    return pd.DataFrame(rows, columns=["ts", "market", "kind", "side", "price", "size"])


class Taker(zorvane.Strategy):
    """Buys one at the ask on every book, resolved market or not; keeps its order events."""

    def __init__(self):
        self.events = []

    def on_book(self, market_id, book):
        self.engine.submit_order(z.OrderRequest(market_id, Y, BUY, 1.0, 0.55, post_only=False))

    def on_order(self, event):
        self.events.append(event)


@pytest.mark.parametrize("latency", [0.0, 0.7])
def test_a_backtest_stops_trading_a_market_at_its_resolution(latency):
    resolved_at = T + 30.5
    s = Taker()
    result = zorvane.backtest(s, frame(), resolutions={"m": (resolved_at, 1.0)}, venue="polymarket",
                              market_rules={"m": {"tick_size": 0.01, "min_size": 1.0, "fee_rate": 0.0}},
                              entry_latency=latency)
    trades = [f for f in result.fills if not f.fill_id.startswith("settlement:")]
    (settled,) = [f for f in result.fills if f.fill_id.startswith("settlement:")]
    assert trades and max(f.timestamp for f in trades) <= resolved_at
    assert settled.size == len(trades) and settled.timestamp == resolved_at
    assert result.positions == [] and result.unresolved == []
    after = [ev for ev in s.events if ev.timestamp > resolved_at]
    # every book after the resolution brought an order, each refused by the venue as closed
    assert len(after) == 29 and {(ev.kind, ev.reason, ev.refused_by) for ev in after} == {
        ("refused", PM_CLOSED, "venue")}
    assert result.refused == {PM_CLOSED: 29}
    # an order still on its way when the market resolved is cancelled by the resolution, never filled
    cancelled = [ev for ev in s.events if ev.kind == "cancelled"]
    assert [(ev.reason, ev.timestamp) for ev in cancelled] == ([("market resolved", resolved_at)] if latency else [])
    assert result.settled["m"] == pytest.approx(sum(1.0 - f.price for f in trades) - sum(f.fee for f in trades))


def test_a_holding_left_after_a_settlement_is_reported_unresolved(tmp_path):
    """A journal whose market settled and was bought again afterwards (a later
    run of another engine): held at the end, unsettled, it is listed (it used
    to pass as resolved because it had settled once)."""
    path = str(tmp_path / "j.db")
    first = engine(db_path=path)
    first.start_run("settles")
    buy(first, Y, 10.0, 0.40)
    first._settle_market("m", 1.0, T)
    first.end_run()
    first._flush_journal()
    second = engine(db_path=path)
    second.start_run("holds again")
    buy(second, Y, 4.0, 0.40)
    second.update_mark_price("m", Y, 0.45)
    second.snapshot_positions()
    second._flush_journal()
    report = zorvane.report(path)
    per = report.pnl_by_market()
    assert per["resolved"].tolist() == [True]  # it settled once ...
    assert report.unresolved() == ["m"] and report.summary()["unresolved"] == 1  # ... and is held again


class BuysOnceAt(zorvane.Strategy):
    """Buys ``size`` at ``price`` on the book at ``at`` (time from T); keeps its order events."""

    def __init__(self, at, size=10.0, price=0.50):
        self.at, self.size, self.price = at, size, price
        self.events = []

    def on_book(self, market_id, book):
        if self.now == T + self.at:
            self.engine.submit_order(z.OrderRequest(market_id, Y, BUY, self.size, self.price, post_only=False))

    def on_order(self, event):
        self.events.append(event)


def tight_frame(seconds=30):
    """One market, a book a second: bid 0.49, ask 0.50."""
    pd = pytest.importorskip("pandas")
    rows = [(T + i, "m", "snapshot", side, p, 50.0) for i in range(seconds)
            for side, p in (("bid", 0.49), ("ask", 0.50))]
    return pd.DataFrame(rows, columns=["ts", "market", "kind", "side", "price", "size"])


# Buy 10 @ 0.50 sent at 10 s; the market resolves YES at 10.7 s. Polymarket's fee at rate 0.05 on 10 @ 0.50 is
# 0.05 * 0.50 * 0.50 * 10 = 0.125, so an order that reaches the venue before the resolution ends with
# 100 - 5.00 - 0.125 + 10 = 104.875; one still on its way then is cancelled by it and the cash stays 100.
IN_FLIGHT = [
    # settings, filled
    ({}, True),
    ({"entry_latency": 0.5}, True),  # reaches the book at 10.5 s, before the resolution
    ({"entry_latency": 0.5, "response_latency": 0.1}, True),  # heard at 10.6 s
    ({"entry_latency": 0.5, "response_latency": 0.4}, True),  # made at 10.5 s, heard at the settlement
    ({"entry_latency": 0.5, "response_latency": 3.0}, True),
    ({"entry_latency": 0.5, "cancel_latency": 0.5}, True),
    ({"entry_latency": 0.69}, True),
    ({"entry_latency": 0.9}, False),  # reaches the venue at 10.9 s: the market is closed
    ({"entry_latency": 0.9, "cancel_latency": 0.5}, False),  # the venue's own close, not our cancel's latency
    ({"entry_latency": 0.9, "response_latency": 0.3}, False),
]


@pytest.mark.parametrize("settings, filled", IN_FLIGHT, ids=[",".join(f"{k}={v}" for k, v in s.items()) or "none"
                                                            for s, _ in IN_FLIGHT])
def test_an_order_in_flight_at_a_resolution_is_settled_or_cancelled_as_the_venue_does(settings, filled):
    resolved_at = T + 10.7
    s = BuysOnceAt(10.0)
    result = zorvane.backtest(s, tight_frame(), resolutions={"m": (resolved_at, 1.0)}, venue="polymarket",
                              market_rules={"m": {"tick_size": 0.01, "min_size": 1.0, "fee_rate": 0.05}},
                              cash=100.0, **settings)
    trades = [f for f in result.fills if not f.fill_id.startswith("settlement:")]
    settlements = [f for f in result.fills if f.fill_id.startswith("settlement:")]
    assert result.unresolved == [] and result.positions == []
    if filled:
        (f,) = trades
        arrival = T + settings.get("entry_latency", 0.0)
        assert (f.timestamp, f.price, f.size, f.fee) == (pytest.approx(arrival), 0.50, 10.0, pytest.approx(0.125))
        (sf,) = settlements
        assert (sf.timestamp, sf.price, sf.size) == (resolved_at, 1.0, 10.0)
        assert result.settled == {"m": pytest.approx(10.0 - 5.0)}  # the fee was paid when it traded
        assert result.final_cash == pytest.approx(104.875, abs=1e-9)
        # the fill reached the strategy before its settlement did
        ids = [x.fill_id for x in result.fills]
        assert ids.index(f.fill_id) < ids.index(sf.fill_id)
    else:
        assert trades == [] and settlements == [] and result.settled == {}
        assert result.final_cash == pytest.approx(100.0, abs=1e-9)
        (ev,) = [ev for ev in s.events if ev.kind != "accepted"]
        assert (ev.kind, ev.reason) == ("cancelled", "market resolved")
