"""What the two simulated venues (paper and book_sim) refuse or allow, seen
through an Engine and its journal: sells of what the account does not hold,
post-only orders that would take, and a book simulator added beside the
primary venue."""
import sqlite3

import pytest

import _zorvane as z

Y, N = z.Side.Yes, z.Side.No
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
MARKET = z.OrderType.Market
ST = z.OrderStatus


def req(market="m", order_side=BUY, size=1.0, price=0.5, side=Y, **kw):
    kw.setdefault("post_only", False)
    return z.OrderRequest(market, side, order_side, size, price, **kw)


class Venue:
    """Drives one simulated venue the same way whatever its kind: `trade_at`
    makes the market trade at a price (a mid for paper, a book on both sides
    of it for book_sim) and ticks it."""

    def __init__(self, kind, tmp_path, **kw):
        self.kind = kind
        self.path = str(tmp_path / f"{kind}.db")
        self.e = z.Engine(exchange_type=kind, db_path=self.path, paper_fee_rate=0.0,
                          risk_config=z.RiskConfig(dedup_window_ms=0), **kw)

    def trade_at(self, price, market="m"):
        if self.kind == "book_sim":
            self.e.update_book(market, [(price, 100.0)], [(price, 100.0)], 1.0)
        return self.e.tick(market, price)

    def buy(self, size, price=0.5, market="m", side=Y):
        if self.kind == "book_sim":
            self.e.update_book(market, [], [(price, size)], 1.0)
        self.e.submit_order(req(market, size=size, price=price, side=side))
        assert self.e.tick(market, price) == 1

    def journal(self):
        con = sqlite3.connect(self.path)
        return con.execute("SELECT status, status_reason FROM order_events ORDER BY id").fetchall()


VENUES = ["paper", "book_sim"]


def refusal(kind, size, market="m", side="Yes", held=0, offered=0):
    return (f"order error: {kind}: sell of {size:g} exceeds the holding of {market} {side} "
            f"({held:g} held, {offered:g} offered by open sells)")


@pytest.mark.parametrize("kind", VENUES)
@pytest.mark.parametrize("order", [
    dict(price=0.4),
    dict(price=0.0, order_type=MARKET),
    dict(price=0.4, time_in_force=z.TimeInForce.FAK),
])
def test_a_sell_of_nothing_held_is_refused_and_changes_nothing(kind, order, tmp_path):
    v = Venue(kind, tmp_path)
    with pytest.raises(RuntimeError) as info:
        v.e.submit_order(req(order_side=SELL, size=5, **order))
    assert str(info.value) == refusal(kind, 5)
    assert v.journal() == [("rejected", refusal(kind, 5))]
    for mid in (0.4, 0.3, 0.6):
        assert v.trade_at(mid) == 0
    assert v.e.recent_fills() == [] and v.e.positions() == [] and v.e.open_orders() == []
    assert v.e.status().total_pnl() == 0.0


@pytest.mark.parametrize("kind", VENUES)
def test_sells_are_covered_by_the_venues_own_fills(kind, tmp_path):
    v = Venue(kind, tmp_path)
    v.buy(3)
    # A position the engine was told of by hand is not a holding at the venue.
    v.e.process_fill(z.Fill("outside", "x", "m", Y, BUY, 0.5, 10.0))
    # The other outcome and other markets hold nothing.
    for r, text in [(req(order_side=SELL, size=1, price=0.9, side=N), refusal(kind, 1, side="No")),
                    (req("n", order_side=SELL, size=1, price=0.9), refusal(kind, 1, market="n"))]:
        with pytest.raises(RuntimeError, match="^" + text.replace("(", r"\(").replace(")", r"\)") + "$"):
            v.e.submit_order(r)
    offer = v.e.submit_order(req(order_side=SELL, size=2, price=0.9))  # rests
    with pytest.raises(RuntimeError) as info:
        v.e.submit_order(req(order_side=SELL, size=1.5, price=0.9))
    assert str(info.value) == refusal(kind, 1.5, held=3, offered=2)
    v.e.cancel_order(offer)
    assert v.e.submit_order(req(order_side=SELL, size=3, price=0.9))  # what cancelling freed
    assert v.trade_at(0.95) == 1
    assert {p.side: p.size for p in v.e.positions()} == {Y: pytest.approx(10.0)}  # the 3 bought are sold
    with pytest.raises(RuntimeError, match="0 held"):
        v.e.submit_order(req(order_side=SELL, size=0.5, price=0.9))


@pytest.mark.parametrize("kind", VENUES)
def test_a_sell_grown_beyond_the_holding_is_refused(kind, tmp_path):
    v = Venue(kind, tmp_path)
    v.buy(3)
    oid = v.e.submit_order(req(order_side=SELL, size=2, price=0.9))
    with pytest.raises(RuntimeError) as info:
        v.e.amend_order(oid, new_size=4.0)
    assert str(info.value) == refusal(kind, 4, held=3)
    assert v.e.amend_order(oid, new_size=3.0) == oid


#: What the refusal adds after the venue's own words: how to take instead.
POST_ONLY_HINT = " (the order is post-only, OrderRequest's default; to take liquidity, build it with post_only=False)"


def test_post_only_orders_that_would_take_are_rejected(tmp_path):
    v = Venue("book_sim", tmp_path)
    v.e.update_book("m", [(0.40, 5)], [(0.50, 5)], 1.0)
    with pytest.raises(RuntimeError, match=r"^order error: book_sim: post-only buy at 0.5 would cross "
                                           r"the best ask 0.5 \(.*post_only=False\)$"):
        v.e.submit_order(req(price=0.50, post_only=True))
    rests = v.e.submit_order(req(price=0.45, post_only=True))
    takes = v.e.submit_order(req(price=0.50, size=2))  # not post-only: takes
    assert v.e.tick("m", 0.5) == 1
    assert [(f.order_id, f.is_maker) for f in v.e.recent_fills()] == [(takes, False)]
    assert [o.id for o in v.e.open_orders()] == [rests]
    assert v.journal()[0] == ("rejected", "order error: book_sim: post-only buy at 0.5 would cross the best ask 0.5"
                                          + POST_ONLY_HINT)


def test_post_only_order_crossing_when_it_reaches_the_book_is_closed(tmp_path):
    v = Venue("book_sim", tmp_path, latency_ticks=1)
    v.e.update_book("m", [(0.40, 5)], [(0.50, 5)], 1.0)
    oid = v.e.submit_order(req(price=0.45, post_only=True))
    v.e.update_book("m", [(0.40, 5)], [(0.44, 5)], 2.0)  # the ask moved through it meanwhile
    assert v.e.tick("m", 0.5) == 0
    assert v.e.open_orders() == [] and v.e.recent_fills() == []
    assert v.journal() == [("submitted", None), ("canceled", "post_only_would_cross")]
    with pytest.raises(RuntimeError, match=f"order not found: {oid}"):
        v.e.cancel_order(oid)


def test_book_sim_can_be_added_beside_the_primary_venue(tmp_path):
    e = z.Engine(risk_config=z.RiskConfig(dedup_window_ms=0))
    assert e.add_exchange("book_sim", paper_fee_rate=0.002, paper_maker_fee_rate=0.0) == "book_sim"
    assert sorted(e.exchange_names()) == ["book_sim", "paper"] and e.exchange_name() == "paper"
    with pytest.raises(ValueError, match="^book_sim exchange already registered$"):
        e.add_exchange("book_sim")
    e.update_book("m", [(0.40, 5)], [(0.50, 5)], 1.0, "book_sim")
    resting = e.submit_order(req(price=0.45), exchange="book_sim")
    taking = e.submit_order(req(price=0.50, size=2), exchange="book_sim")
    assert e.tick("m", 0.5) == 0  # the paper venue holds nothing of it
    assert e.tick("m", float("nan"), "book_sim") == 1
    e.update_book("m", [(0.40, 5)], [(0.42, 5)], 2.0, "book_sim")
    assert e.tick("m", 0.5, "book_sim") == 1
    fills = [(f.order_id, f.exchange, f.price, f.is_maker, f.fee) for f in e.recent_fills()]
    assert fills == [(taking, "book_sim", 0.50, False, pytest.approx(0.002 * 2 * 0.50)),
                     (resting, "book_sim", 0.45, True, 0.0)]
    with pytest.raises(ValueError, match="^update_book is only supported on BookSim exchanges$"):
        e.update_book("m", [], [], exchange="paper")
