"""A live run recorded as it happens and replayed through zorvane.backtest
gives the same orders: one deterministic strategy class runs live
(zorvane.run_live) against the loopback Polymarket fakes while a
zorvane.Recorder records the same feed; the backtest of the recording must
place the same orders (market, side, price, size), in the same order."""
import json
import os
import time

import pytest

import zorvane as z
from fakes.kit import hub
from fakes.ws_stream import WsFake

pytest.importorskip("pyarrow")

hub()  # owns ZORVANE_ENDPOINTS before any client reads it

API_KEY, SECRET, PASSPHRASE = "8d3c3a8f-api-key", "c2VjcmV0LXNlY3JldC1zZWNyZXQ=", "pass-phrase-9f1b"
KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell


def risk():
    # The same limits in both worlds (a backtest runs a day in seconds: no wall-clock rate limit).
    return z.RiskConfig(dedup_window_ms=0, rate_limit_sustained=10**9, rate_limit_burst=10**9,
                        max_position_per_market=1000.0)


class Follower(z.Strategy):
    """Orders from books and prints only: a bid 5 cents under the best bid,
    sized by the depth it sees, moved whenever that changes; a small bid
    under each large print. No timers, no fills: its orders are a function
    of the market's messages alone."""

    def __init__(self, token):
        self.token = token
        self.placed = []
        self.seen = []
        self.calls = 0
        self.quote = None

    def on_book(self, market_id, book):
        self.calls += 1
        bids, asks = book.bids(), book.asks()
        self.seen.append(("book", market_id, book.timestamp, bids, asks))
        if not bids or not asks:
            return
        price = round(bids[0][0] - 0.05, 2)
        size = 10.0 if sum(s for _, s in bids) >= 400 else 5.0
        if (price, size) != self.quote:
            self.engine.cancel_market(market_id)
            self.place(market_id, BUY, size, price)
            self.quote = (price, size)

    def on_trade(self, market_id, trade):
        self.calls += 1
        self.seen.append(("trade", market_id, trade.timestamp, trade.price, trade.size, trade.aggressor))
        if trade.size >= 10:
            self.place(market_id, BUY, 5.0 + (trade.aggressor == SELL), round(trade.price - 0.10, 2))

    def place(self, market_id, side, size, price):
        self.engine.submit_order(z.OrderRequest(market_id, z.Side.Yes, side, size, price, token_id=self.token))
        self.placed.append((market_id, side, price, size))


def book(bids, asks, ms):
    return json.dumps({"event_type": "book", "asset_id": TOKEN, "timestamp": str(ms),
                       "bids": [{"price": p, "size": s} for p, s in bids],
                       "asks": [{"price": p, "size": s} for p, s in asks]})


def change(ms, best, *levels, asset=TOKEN):
    # Each change carries the best bid and ask after it, as the venue's do.
    return json.dumps({"event_type": "price_change", "timestamp": str(ms), "price_changes": [
        {"asset_id": asset, "price": p, "size": s, "side": side, "best_bid": best[0], "best_ask": best[1]}
        for side, p, s in levels]})


def trade(ms, price, size, side):
    return json.dumps({"event_type": "last_trade_price", "asset_id": TOKEN, "price": price, "size": size,
                       "side": side, "timestamp": str(ms)})


# (message, callbacks the strategy gets from it)
MESSAGES = [
    (book([("0.48", "100"), ("0.47", "300")], [("0.52", "90"), ("0.53", "250")], 1700000000100), 1),
    # a better bid: the quote moves up
    (change(1700000000200, ("0.49", "0.52"), ("BUY", "0.49", "40")), 1),
    (trade(1700000000300, "0.49", "15", "SELL"), 1),                        # a large print
    (change(1700000000400, ("0.48", "0.52"), ("BUY", "0.49", "0")), 1),  # the better bid is gone again
    (change(1700000000500, ("0.48", "0.51"), ("SELL", "0.51", "20"), ("BUY", "0.46", "70")), 1),
    (change(1700000000550, ("0.5", "0.6"), ("BUY", "0.5", "1"), asset="999"), 0),  # another asset's: nothing
    (trade(1700000000600, "0.51", "20", "BUY"), 1),
    (trade(1700000000650, "0.50", "3", "SELL"), 1),                         # too small to act on
    (book([("0.45", "50")], [("0.50", "60")], 1700000000700), 1),           # a whole book again
    (change(1700000000800, ("0", "0.50"), ("BUY", "0.45", "0")), 1),  # a side emptied: no quote
    (change(1700000000900, ("0.44", "0.50"), ("BUY", "0.44", "500")), 1),
]


def test_a_recorded_live_run_replays_as_the_same_orders(tmp_path):
    pm = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"],
                     api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE)
    pm.reset(api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE, version=2)
    live = Follower(TOKEN)
    expected = [0]

    def acted(n):
        # The next frame goes once the strategy has acted on this one (bounded:
        # a frame it never sees shows as a difference below, not a hang).
        def wait():
            expected[0] += n
            deadline = time.monotonic() + 5.0
            while live.calls < expected[0] and time.monotonic() < deadline:
                time.sleep(0.005)
            time.sleep(0.05)
        return wait

    def finish():
        time.sleep(0.2)
        live.stop()

    script = [("expect",)]
    for text, callbacks in MESSAGES:
        script += [("send", text), ("call", acted(callbacks))]
    ws = WsFake()
    ws.script(script + [("call", finish), ("hold",)])
    previous = os.environ["ZORVANE_ENDPOINTS"]
    os.environ["ZORVANE_ENDPOINTS"] = previous + f",polymarket_ws={ws.url}"
    data = tmp_path / "market-data"
    engine = z.Engine(exchange_type="polymarket", clob_url=pm.url, exchange_key=API_KEY, exchange_secret=SECRET,
                      exchange_passphrase=PASSPHRASE, private_key=KEY, risk_config=risk())
    try:
        rec = z.Recorder(data, engine=engine, source="live-run", commit_every=0.05)
        rec.add_feed("pm", "polymarket_book", TOKEN)
        rec.start()
        try:
            result = z.run_live(live, engine, feeds={"pm": TOKEN}, duration=30, poll_interval=0.01,
                                fill_interval=0.2)
        finally:
            stats = rec.stop()
    finally:
        engine.close()
        os.environ["ZORVANE_ENDPOINTS"] = previous
        ws.stop()
    applied = sum(1 for _, n in MESSAGES if n)
    assert stats["feeds"]["pm"]["committed_messages"] == applied and not result.interrupted
    assert live.calls == applied
    # Every order the strategy placed live reached the venue.
    assert len(pm.requests("POST", "/order")) == len(live.placed) >= 5

    replayed = Follower(TOKEN)
    bt = z.backtest(replayed, str(data), markets=[TOKEN], risk_config=risk())
    # The same books (whole, at the times the feed stored them) and prints, in the same order ...
    assert replayed.seen == live.seen
    # ... and so the same orders.
    assert replayed.placed == live.placed
    assert bt.fills == [] and result.fills == []
