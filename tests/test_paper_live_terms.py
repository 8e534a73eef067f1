"""Paper trading on live data under the venue's terms: run_live on an
in-process venue (book_sim, paper) fed by a Polymarket stream applies the
venue's rules as a backtest of the same data does. The market's tick size
and minimum size are read from the venue (the Polymarket fake's GET /book)
or given as market_rules=, changed by the stream's tick_size_change;
takers pay the venue's fee formula; the account's cash is kept."""
import json
import logging
import math
import os
import threading
import time

import pytest

import zorvane as z
from fakes.kit import hub, reply
from fakes.ws_stream import WsFake

hub()  # owns ZORVANE_ENDPOINTS before any client reads it

TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
MARKET = "0x" + "11" * 32
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell


def risk():
    return z.RiskConfig(dedup_window_ms=0, rate_limit_sustained=10**9, rate_limit_burst=10**9,
                        max_position_per_market=1000.0)


def book(bids, asks):
    # The market channel's documented book message.
    return json.dumps({"event_type": "book", "asset_id": TOKEN, "market": MARKET,
                       "bids": [{"price": p, "size": s} for p, s in bids],
                       "asks": [{"price": p, "size": s} for p, s in asks],
                       "timestamp": str(int(time.time() * 1000)), "hash": "0x" + "ab" * 20})


def last_trade(price, size, side):
    # The market channel's documented last_trade_price message.
    return json.dumps({"asset_id": TOKEN, "event_type": "last_trade_price", "fee_rate_bps": "0", "market": MARKET,
                       "price": price, "side": side, "size": size, "timestamp": str(int(time.time() * 1000))})


def tick_size_change(old, new):
    return json.dumps({"event_type": "tick_size_change", "asset_id": TOKEN, "market": MARKET,
                       "old_tick_size": old, "new_tick_size": new, "timestamp": str(int(time.time() * 1000))})


def until(cond, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


class Orders(z.Strategy):
    """At the first book: the market's terms read, then each planned order
    sent (a price given as ("round", p) is the terms' round_price(p) for
    its side). It stops once ``fills`` fills came."""

    def __init__(self, plan, fills):
        self.plan, self.want = plan, fills
        self.terms = self.rounded = None
        self.events, self.fills = [], []
        self.sent = False

    def on_book(self, market_id, book):
        if self.sent:
            return
        self.sent = True
        self.terms = self.market_terms(market_id)
        self.rounded = (self.terms.round_price(0.515, "buy"), self.terms.round_price(0.485, "sell"))
        for side, price, size in self.plan:
            if isinstance(price, tuple):
                price = self.terms.round_price(price[1], "buy" if side == BUY else "sell")
            self.engine.submit_order(z.OrderRequest(market_id, z.Side.Yes, side, size, price, post_only=False))

    def on_order(self, event):
        self.events.append((event.kind, event.order_side, round(event.price, 6), event.size, event.reason))

    def on_fill(self, fill):
        self.fills.append(fill)
        if len(self.fills) >= self.want:
            self.stop()


def paper_run(strategy, venue, steps, *, rules=None, fee=None, engine_settings=None, **run):
    """run_live of ``strategy`` on an in-process ``venue`` fed by the stream
    fake (``steps`` after the subscription; ``("gate",)`` waits until the
    strategy has sent its orders), the Polymarket fake answering the
    market's rules (``rules``: set_rules of the token; ``fee``: its fee
    curve's (rate, exponent)). Returns the result."""
    pm = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"])
    pm.reset()
    if rules is not None:
        pm.call("set_rules", TOKEN, **rules)
    if fee is not None:
        pm.call("set_fee_rate", TOKEN, *fee)
    ws = WsFake()
    previous = os.environ["ZORVANE_ENDPOINTS"]
    os.environ["ZORVANE_ENDPOINTS"] = previous + f",polymarket_ws={ws.url}"
    ws.script([("expect",), *steps, ("hold",)])
    engine = z.Engine(exchange_type=venue, risk_config=risk(), **(engine_settings or {}))
    try:
        engine.start_feed("pm", "polymarket_book", TOKEN)

        def once_sent():
            until(lambda: strategy.sent and len(strategy.events) >= len(strategy.plan), "the strategy's orders")
            ws.open_gate()

        threading.Thread(target=once_sent, daemon=True).start()
        return z.run_live(strategy, engine, feeds={"pm": TOKEN}, duration=20, poll_interval=0.01,
                          fill_interval=0.1, **run)
    finally:
        engine.stop_feeds()
        engine.close()
        os.environ["ZORVANE_ENDPOINTS"] = previous
        ws.stop()


def pm_fee(shares, price, rate=0.05, exponent=1):
    # Polymarket's taker fee: shares * rate * (p(1 - p))^exponent, floored to 0.00001 USDC.
    return math.floor(shares * rate * (price * (1 - price)) ** exponent * 10**5 + 1e-9) / 10**5


OFF_TICK = "validation error: polymarket: price 0.515 is not on the market's tick size 0.01"
UNDER_MIN = "minimum order size"
# Off the tick, under the minimum, rounded onto the tick by the terms, and a resting bid a print fills.
PLAN = [(BUY, 0.515, 10.0), (BUY, 0.52, 4.0), (BUY, ("round", 0.515), 10.0), (BUY, 0.495, 8.0),
        (BUY, 0.49, 6.0)]
BOOK = book([("0.48", "50")], [("0.51", "100"), ("0.52", "100")])


def test_paper_trading_on_a_polymarket_stream_applies_the_venues_rules_fees_and_cash():
    # book_sim: the crossing buy fills at the ask when the next book comes; a 40-lot SELL print at 0.49 fills
    # the resting bid at 0.49 (a maker: no fee). Before, 0.515 and 0.495 were taken and the 4-lot too. The
    # market's fee curve, read of the venue's market info as a recorder reads it: rate 0.05, exponent 2.
    s = Orders(PLAN, fills=2)
    result = paper_run(s, "book_sim", [("send", BOOK), ("gate",), ("send", BOOK),
                                       ("send", last_trade("0.49", "40", "SELL"))], fee=("0.05", 2), cash=100.0)
    assert (s.terms.known, s.terms.venue, s.terms.tick_size, s.terms.min_size) == (True, "polymarket", 0.01, 5.0)
    assert s.rounded == (0.51, 0.49)
    refused = [e for e in s.events if e[0] == "refused"]
    assert [e[4] for e in refused][0] == OFF_TICK
    assert UNDER_MIN in refused[1][4]
    assert [(e[2], e[3]) for e in refused] == [(0.515, 10.0), (0.52, 4.0), (0.495, 8.0)]
    fills = [(f.price, f.size, f.fee, f.is_maker) for f in result.fills]
    assert fills == [(0.51, 10.0, pm_fee(10, 0.51, exponent=2), False), (0.49, 6.0, 0.0, True)]
    assert pm_fee(10, 0.51, exponent=2) == 0.03122  # 10 * 0.05 * (0.51 * 0.49)^2 = 0.031225005
    assert all(abs(f.price * 100 - round(f.price * 100)) < 1e-9 for f in result.fills)  # on the grid
    assert result.final_cash == pytest.approx(100.0 - 5.1 - pm_fee(10, 0.51, exponent=2) - 6 * 0.49, abs=1e-9)
    assert result.unknown_terms == []  # its rules and its own fee curve known


@pytest.mark.parametrize("how, rules, run, tick, refused", [
    # the caller's terms replace the venue's: a finer tick takes 0.515 and 0.495
    ("given", None, dict(market_rules={TOKEN: {"tick_size": 0.001, "min_size": 5.0}}), 0.001,
     [(0.52, 4.0)]),
    # the venue's own market with a coarser minimum
    ("read", {"tick_size": "0.01", "min_order_size": "15"}, {}, 0.01,
     [(0.515, 10.0), (0.52, 4.0), (0.51, 10.0), (0.495, 8.0), (0.49, 6.0)]),
])
def test_a_markets_terms_come_from_the_caller_or_the_venue(how, rules, run, tick, refused):
    s = Orders(PLAN, fills=99)
    paper_run(s, "book_sim", [("send", BOOK), ("gate",), ("call", s.stop)], rules=rules, **run)
    assert (s.terms.known, s.terms.tick_size) == (True, tick)
    assert [(e[2], e[3]) for e in s.events if e[0] == "refused"] == refused


def took_between_the_drains(monkeypatch):
    # The stream's gate opens (the tick change and the next book sent) right after a turn of the run
    # drained the market events, and the turn goes on once the feed took both: they come between its
    # drain of the events and its drain of the books, as a busy machine may have it.
    from zorvane import live

    drain, open_gate, gates = live._LiveFeeds.market_events, WsFake.open_gate, []

    def market_events(self, *args):
        tap = next(iter(self.taps.values()))
        before = int(self.z._record_counts(tap)["next_seq"])
        rows = drain(self, *args)
        if gates and not gates[0]._gate.is_set():
            open_gate(gates[0])
            until(lambda: int(self.z._record_counts(tap)["next_seq"]) >= before + 2, "the tick change and the book")
        return rows

    monkeypatch.setattr(WsFake, "open_gate", lambda ws: gates.append(ws))
    monkeypatch.setattr(live._LiveFeeds, "market_events", market_events)


@pytest.mark.parametrize("timing", ["as it comes", "between the drains"])
def test_a_tick_size_change_on_the_stream_applies_from_when_it_came(monkeypatch, timing):
    class Twice(Orders):
        def on_book(self, market_id, book):
            if not self.sent:
                return super().on_book(market_id, book)
            if self.terms.tick_size == 0.01:
                self.terms = self.market_terms(market_id)
                if self.terms.tick_size == 0.001:
                    self.engine.submit_order(z.OrderRequest(market_id, z.Side.Yes, BUY, 10.0, 0.485))
                    self.stop()

    s = Twice([(BUY, 0.485, 10.0)], fills=99)
    if timing == "between the drains":
        took_between_the_drains(monkeypatch)
    paper_run(s, "book_sim", [("send", BOOK), ("gate",), ("send", tick_size_change("0.01", "0.001")),
                              ("send", BOOK)])
    assert [(e[0], e[2]) for e in s.events] == [("refused", 0.485), ("accepted", 0.485)], (s.terms, s.events)
    assert s.terms.tick_size == 0.001


def test_terms_the_venue_cannot_give_are_warned_and_listed(caplog):
    pm = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"])
    s = Orders([(BUY, 0.495, 3.0)], fills=99)

    def failing_rules():
        pm.script("GET", "/book", reply(500, {"error": "down"}))

    with caplog.at_level(logging.WARNING, logger="zorvane.strategy"):
        failing_rules()
        result = paper_run_scripted(s, pm)
    assert result.unknown_terms == [TOKEN]
    assert not s.terms.known
    assert [e[0] for e in s.events] == ["accepted"]  # unchecked, as the live client sends it when it cannot read
    assert any("could not be read from polymarket" in r.getMessage() for r in caplog.records)
    assert any("give its terms with market_rules=" in r.getMessage() for r in caplog.records)


def paper_run_scripted(s, pm):
    # paper_run without the reset that would drop the scripted reply.
    ws = WsFake()
    previous = os.environ["ZORVANE_ENDPOINTS"]
    os.environ["ZORVANE_ENDPOINTS"] = previous + f",polymarket_ws={ws.url}"
    ws.script([("expect",), ("send", BOOK), ("gate",), ("call", s.stop), ("hold",)])
    engine = z.Engine(exchange_type="book_sim", risk_config=risk())
    try:
        engine.start_feed("pm", "polymarket_book", TOKEN)
        threading.Thread(target=lambda: (until(lambda: s.events, "the order"), ws.open_gate()), daemon=True).start()
        return z.run_live(s, engine, feeds={"pm": TOKEN}, duration=20, poll_interval=0.01)
    finally:
        engine.stop_feeds()
        engine.close()
        os.environ["ZORVANE_ENDPOINTS"] = previous
        ws.stop()


@pytest.mark.parametrize("exchange_type, kwargs, error, text", [
    ("book_sim", dict(venue=""), ValueError, "venue must be a venue name"),
    ("book_sim", dict(market_rules={"other": {"tick_size": 0.01}}), ValueError,
     "market_rules: no market 'other' among the run's markets"),
    ("book_sim", dict(market_rules={TOKEN: {"tick": 0.01}}), ValueError, "market_rules['" + TOKEN[:8]),
    ("book_sim", dict(market_rules={TOKEN: 0.01}), TypeError, "market_rules"),
    ("book_sim", dict(cash=-1.0), ValueError, "cash must be a finite amount"),
    ("book_sim", dict(fees="nowhere"), ValueError, "no fee schedule for venue 'nowhere'"),
    ("book_sim", dict(venue="nowhere"), ValueError, "nowhere"),
])
def test_bad_terms_are_refused_by_name_before_the_run_starts(exchange_type, kwargs, error, text):
    engine = z.Engine(exchange_type=exchange_type, risk_config=risk())
    s = Orders([], fills=1)
    try:
        with pytest.raises(error, match=None) as got:
            z.run_live(s, engine, feeds={"pm": TOKEN}, duration=0, **kwargs)
        assert text in str(got.value)
        assert not s.sent and engine.open_orders() == []
    finally:
        engine.close()


def test_terms_on_a_live_venue_are_refused():
    engine = z.Engine(exchange_type="polymarket", clob_url="http://127.0.0.1:9", private_key="1" * 64)
    try:
        with pytest.raises(ValueError, match="in-process venue"):
            z.run_live(Orders([], fills=1), engine, feeds={}, duration=0, cash=10.0)
    finally:
        engine.close()
