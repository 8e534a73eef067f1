"""A live run recorded as it happens and replayed through zorvane.backtest
gives the same orders: one deterministic strategy class runs live
(zorvane.run_live) against the loopback Polymarket fakes while a
zorvane.Recorder records the same feed; the backtest of the recording must
place the same orders (market, side, price, size), in the same order. Once
with the fake waiting for the strategy after each message, once with the
messages sent back to back (the strategy must still see every one)."""
import json
import logging
import os
import random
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


def run_recorded(data, strategy, ws, box=None, **run):
    """Runs ``strategy`` live on the Polymarket fake, its book feed from the
    stream fake ``ws``, while a recorder records that feed into ``data``
    (``box["rec"]``, when given, is the recorder). Returns (run result,
    recorder stats, venue fake)."""
    pm = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"],
                     api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE)
    pm.reset(api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE, version=2)
    previous = os.environ["ZORVANE_ENDPOINTS"]
    os.environ["ZORVANE_ENDPOINTS"] = previous + f",polymarket_ws={ws.url}"
    engine = z.Engine(exchange_type="polymarket", clob_url=pm.url, exchange_key=API_KEY, exchange_secret=SECRET,
                      exchange_passphrase=PASSPHRASE, private_key=KEY, risk_config=risk())
    try:
        rec = z.Recorder(data, engine=engine, source="live-run", commit_every=0.05)
        if box is not None:
            box["rec"] = rec
        rec.add_feed("pm", "polymarket_book", TOKEN)
        rec.start()
        try:
            result = z.run_live(strategy, engine, feeds={"pm": TOKEN}, **run)
        finally:
            stats = rec.stop()
    finally:
        engine.close()
        os.environ["ZORVANE_ENDPOINTS"] = previous
        ws.stop()
    return result, stats, pm


def test_a_recorded_live_run_replays_as_the_same_orders(tmp_path):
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
    data = tmp_path / "market-data"
    result, stats, pm = run_recorded(data, live, ws, duration=30, poll_interval=0.01, fill_interval=0.2)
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


def burst(rng, n):
    """n messages as a busy market sends them: a whole book, then changes of
    random levels, trades and now and then a whole book again."""
    bids = {round(0.30 + 0.01 * i, 2): 50.0 * (i + 1) for i in range(10)}
    asks = {round(0.60 + 0.01 * i, 2): 40.0 * (i + 1) for i in range(10)}

    def whole(ms):
        return book([(f"{p:.2f}", f"{s:g}") for p, s in sorted(bids.items(), reverse=True)],
                    [(f"{p:.2f}", f"{s:g}") for p, s in sorted(asks.items())], ms)

    ms = 1700000100000
    out = [whole(ms)]
    for _ in range(n - 1):
        ms += 7
        roll = rng.random()
        if roll < 0.6:
            side, levels = rng.choice((("BUY", bids), ("SELL", asks)))
            p = round((0.30 if side == "BUY" else 0.60) + 0.01 * rng.randrange(12), 2)
            s = 0.0 if rng.random() < 0.3 else float(rng.randrange(1, 600))
            if s:
                levels[p] = s
            else:
                levels.pop(p, None)
            if not bids or not asks:  # keep both sides: a change never empties one here
                levels[p] = 1.0
                s = 1.0
            best = (f"{max(bids):.2f}", f"{min(asks):.2f}")
            out.append(change(ms, best, (side, f"{p:.2f}", f"{s:g}")))
        elif roll < 0.9:
            out.append(trade(ms, f"{rng.choice((min(asks), max(bids))):.2f}", f"{rng.randrange(1, 25)}",
                             rng.choice(("BUY", "SELL"))))
        else:
            out.append(whole(ms))
    return out


def run_burst(tmp_path, strategy, messages, capacity, finish_after, poll_interval=0.05):
    """Runs ``strategy`` live while the fake sends ``messages`` back to back
    (from the moment the run has started) and a recorder records them;
    ``finish_after(rec)`` waits until the run may end. Returns (run result,
    recorder stats, fake)."""
    ws = WsFake()
    box = {}

    def finish():
        finish_after(box["rec"])
        strategy.stop()

    ws.script([("expect",), ("gate",)] + [("send", m) for m in messages] + [("call", finish), ("hold",)])
    strategy.on_start = ws.open_gate  # the burst starts once the run is live
    return run_recorded(tmp_path / "market-data", strategy, ws, box=box, duration=60, poll_interval=poll_interval,
                        fill_interval=0.5, capacity=capacity)


def test_a_burst_sent_back_to_back_reaches_the_strategy_whole_and_replays_as_the_same_orders(tmp_path):
    # it ends with prints after the last book: each must reach on_trade in both worlds
    messages = burst(random.Random(45), 400) + [trade(1700000200000, "0.35", "12", "SELL"),
                                                 trade(1700000200001, "0.61", "3", "BUY")]
    live = Follower(TOKEN)

    def all_seen(rec):
        deadline = time.monotonic() + 30.0
        while time.monotonic() < deadline and (rec.messages() < len(messages) or live.calls < rec.messages()):
            time.sleep(0.01)

    result, stats, pm = run_burst(tmp_path, live, messages, 1_000_000, all_seen)
    # Every message the feed decoded reached the strategy, none dropped.
    assert stats["feeds"]["pm"]["committed_messages"] == len(messages) == live.calls
    assert result.dropped == {"pm": 0} and not result.interrupted
    assert len(pm.requests("POST", "/order")) == len(live.placed) >= 20

    replayed = Follower(TOKEN)
    z.backtest(replayed, str(tmp_path / "market-data"), markets=[TOKEN], risk_config=risk())
    # The same books and prints in the same order, the trailing prints too, and so the same orders.
    assert [e[0] for e in live.seen[-2:]] == ["trade", "trade"]
    assert replayed.seen == live.seen
    assert replayed.placed == live.placed


class Counter(z.Strategy):
    def __init__(self):
        self.calls = 0

    def on_book(self, market_id, book):
        self.calls += 1

    def on_trade(self, market_id, trade):
        self.calls += 1


def test_messages_a_full_buffer_cannot_take_are_counted_and_logged(tmp_path, caplog):
    messages = burst(random.Random(7), 300)
    live = Counter()

    def taken_then_drained(rec):
        deadline = time.monotonic() + 30.0
        while time.monotonic() < deadline and rec.messages() < len(messages):
            time.sleep(0.01)
        time.sleep(0.6)  # the run's next drains deliver what its buffer holds

    with caplog.at_level(logging.WARNING, logger="zorvane.strategy"):
        result, stats, _ = run_burst(tmp_path, live, messages, 25, taken_then_drained, poll_interval=0.2)
    dropped = result.dropped["pm"]
    # The recorder (its own buffer) took every message; the run's small one
    # could not: each message was either given to the strategy or counted.
    assert stats["feeds"]["pm"]["committed_messages"] == len(messages)
    assert dropped > 0 and live.calls + dropped == len(messages)
    assert any("dropped" in r.getMessage() and "pm" in r.getMessage() for r in caplog.records)
    assert "messages dropped" in repr(result)
