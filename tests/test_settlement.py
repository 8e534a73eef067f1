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
])
def test_bad_arguments_change_nothing(args, text):
    e = engine()
    buy(e, Y, 10.0, 0.40)
    oid = e.submit_order(z.OrderRequest("m", Y, BUY, 5.0, 0.10))
    with pytest.raises(ValueError) as got:
        e._settle_market(*args)
    assert str(got.value) == text
    assert [o.id for o in e.open_orders()] == [oid] and len(e.positions()) == 1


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
