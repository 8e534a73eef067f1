"""A live run recorded as it happens and replayed through zorvane.backtest
gives the same orders: one deterministic strategy class runs live
(zorvane.run_live) against the loopback Polymarket fakes while a
zorvane.Recorder records the same feed; the backtest of the recording must
place the same orders (market, side, price, size), in the same order. Once
with the fake waiting for the strategy after each message, once with the
messages sent back to back (the strategy must still see every one). And with
the venue's money: the Polymarket and Kalshi fakes charge their fee
schedules, keep the account's cash, enforce their rules and resolve the
market during the run; the backtest of the recording with the venue's terms
must accept and refuse the same orders and pay the same fees, settlement and
final cash."""
import json
import logging
import os
import random
import threading
import time

import pytest
from eth_account import Account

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


def run_recorded(data, strategy, ws, box=None, prepare=None, wallet=None, **run):
    """Runs ``strategy`` live on the Polymarket fake, its book feed from the
    stream fake ``ws``, while a recorder records that feed into ``data``
    (``box["rec"]``, when given, is the recorder; ``prepare(fake)`` sets the
    fresh fake up first; ``wallet``, when given, is a new API user's deposit
    wallet the key owns, which the account trades through). Returns (run
    result, recorder stats, venue fake)."""
    pm = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"],
                     api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE)
    pm.reset(api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE, version=2,
             deposit_wallet=None if wallet is None else (wallet, Account.from_key(KEY).address))
    if prepare is not None:
        prepare(pm)
    previous = os.environ["ZORVANE_ENDPOINTS"]
    os.environ["ZORVANE_ENDPOINTS"] = previous + f",polymarket_ws={ws.url}"
    engine = z.Engine(exchange_type="polymarket", clob_url=pm.url, exchange_key=API_KEY, exchange_secret=SECRET,
                      exchange_passphrase=PASSPHRASE, private_key=KEY, risk_config=risk(),
                      **({} if wallet is None else {"funder": wallet, "signature_type": 3}))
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


# ---------------------------------------------------------------------------
# Money: the venue's rules, fees, cash and settlement, live and replayed
#
# One deterministic strategy runs live against a venue fake that charges its
# fee schedule, keeps the account's cash, enforces its rules and resolves the
# market during the run, while a Recorder records the feed; the backtest of the
# recording (the venue's rules, the fee schedule, the recorded resolution and
# the same starting cash) must give the same accepted and refused orders with
# the same texts, the same fees, the same settlement and the same final cash.
#
# Fills are a function of the data in both worlds: every order that trades is
# marketable at the best level and sized within it, so the fake fills it
# against the book the feed shows at that moment, exactly as the simulator
# fills it against the recorded book (one taker fill at the level's price).

CASH = 40.0  # Polymarket's account; Kalshi's has K_CASH
NO_TOKEN = "52114319501245915516055106046884209969926127482827954674443846427813813222426"


def curve(rate, unit, rounding, per, exponent=1.0):
    """A fee model of the (p(1 - p))^exponent shape at ``rate`` for takers, nothing for makers."""
    return {"kind": "curve", "taker": rate, "maker": 0.0, "exponent": exponent, "round": unit, "rounding": rounding,
            "per": per}


def pm_fee(rate, exponent=1.0):
    # shares * rate * (p(1 - p))^exponent, floored to 0.00001 USDC, each fill on its own
    return curve(rate, 1e-5, "down", "fill", exponent)


def kalshi_fee(rate):
    # rate * C * P(1 - P), rounded up to the cent on the order's running total
    return curve(rate, 0.01, "up", "order")


def shape(bids, asks):
    return (tuple((round(float(p), 4), round(float(s), 6)) for p, s in bids),
            tuple((round(float(p), 4), round(float(s), 6)) for p, s in asks))


class Planned(z.Strategy):
    """A plan's orders, one step per book: step k's orders go out when the
    strategy is first shown step k's book, so what it sends is a function of
    the books alone (however often a poll shows the same book). It keeps
    every order event and fill."""

    def __init__(self, market, steps, token=None):
        self.market, self.token = market, token
        self.steps = [(shape(b, a), orders) for b, a, orders in steps]
        self.step = 0
        self.events = []
        self.fills = []

    def on_book(self, market_id, book):
        if self.step < len(self.steps) and shape(book.bids(), book.asks()) == self.steps[self.step][0]:
            for side, price, size in self.steps[self.step][1]:
                self.engine.submit_order(z.OrderRequest(self.market, z.Side.Yes, side, size, price,
                                                        token_id=self.token, post_only=False))
            self.step += 1  # once the venue has answered every order of the step

    def on_order(self, event):
        self.events.append((event.kind, event.market_id, event.order_side, round(event.price, 6), event.size,
                            event.reason))

    def on_fill(self, fill):
        self.fills.append(fill)


def trades(strategy):
    return [(f.order_side, round(f.price, 6), f.size, round(f.fee, 9), f.is_maker) for f in strategy.fills
            if not f.fill_id.startswith("settlement:")]


def settlements(strategy):
    return [(f.market_id, f.side, f.price, f.size) for f in strategy.fills if f.fill_id.startswith("settlement:")]


def venue_fills(strategy):
    """How many fills the venue listed: a fill that closed one side and opened the other reaches the
    strategy as two parts, the second under the venue's id + ":open"."""
    return sum(not f.fill_id.endswith(":open") for f in strategy.fills if not f.fill_id.startswith("settlement:"))


def as_replayed(event, replayed_event):
    """A live event as the replay must show it. An order the live venue refused after it was sent (a
    rule that changed since the client read it) raises the venue's error with the rule it broke after
    the venue's words; the replay knows the rule before sending and refuses it with that rule alone."""
    if event[0] != "refused" or replayed_event[0] != "refused" or event[:5] != replayed_event[:5]:
        return event
    live_reason, rule = event[5], replayed_event[5].removeprefix("validation error: ")
    if live_reason.startswith("exchange error: ") and live_reason.endswith(f"({rule}; the order was not resent)"):
        return replayed_event
    return event


def compare(live, replayed, live_result, bt, live_cash):
    """What the two runs must share; returns the figures compared."""
    kinds = ("accepted", "refused")
    live_events = [e for e in live.events if e[0] in kinds]
    replayed_events = [e for e in replayed.events if e[0] in kinds]
    assert replayed_events == [as_replayed(e, r) for e, r in zip(live_events, replayed_events)] + \
        live_events[len(replayed_events):]
    assert trades(replayed) == trades(live)
    assert settlements(replayed) == settlements(live) != []
    assert bt.settled == pytest.approx(live_result.settled, abs=1e-9)
    assert bt.final_cash == pytest.approx(live_cash, abs=1e-9)
    return {"accepted": sum(e[0] == "accepted" for e in live.events),
            "refused": sorted({e[5] for e in live.events if e[0] == "refused"}),
            "fees": round(sum(t[3] for t in trades(live)), 10), "settled": live_result.settled,
            "cash": (live_cash, bt.final_cash)}


def until(cond, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


# Polymarket steps, at ms after the run's first message: ("book", ms, bids, asks, orders), ("tick", ms, new
# tick), ("fee", rate), ("resolve", ms). Each message leaves at its own time, a second after the one before: a
# backtest replays books at their receive time, the venue's announcements at their time, and the terms the
# recorder reads from the venue at the feed's start at the time it read them.
PM_CASES = {
    "rules-cash-resolution": [
        ("book", 0, [("0.50", "80")], [("0.52", "100")], [(BUY, 0.52, 10.0)]),
        # off the tick, under the minimum size: refused by the rules in both worlds
        ("book", 1000, [("0.49", "80")], [("0.51", "100")], [(BUY, 0.505, 20.0), (BUY, 0.51, 4.0),
                                                             (BUY, 0.51, 30.0)]),
        # more than the free cash: refused as the venue refuses it; a smaller one fills
        ("book", 2000, [("0.47", "50")], [("0.48", "400")], [(BUY, 0.48, 50.0), (BUY, 0.48, 25.0)]),
        ("book", 3000, [("0.53", "40")], [("0.55", "60")], [(SELL, 0.53, 15.0)]),
        # the simulator takes a crossing order when the market's next book arrives: one comes before the
        # resolution, which would cancel the order instead
        ("book", 3500, [("0.60", "40")], [("0.62", "60")], []),
        ("resolve", 4000),
    ],
    "tick-size-change": [
        ("book", 0, [("0.48", "80")], [("0.49", "100")], [(BUY, 0.485, 10.0), (BUY, 0.49, 10.0)]),
        ("tick", 1000, "0.001"),  # a finer tick: the price it refused is on it now
        ("book", 2000, [("0.484", "80")], [("0.485", "100")], [(BUY, 0.485, 12.0), (BUY, 0.4855, 5.0)]),
        ("tick", 3000, "0.01"),  # and back: a coarser tick refuses what the finer one took
        ("book", 4000, [("0.47", "80")], [("0.48", "100")], [(BUY, 0.485, 14.0), (BUY, 0.48, 14.0)]),
        ("book", 4500, [("0.50", "80")], [("0.51", "100")], []),
        ("resolve", 5000),
    ],
    "fee-rate-change": [
        ("book", 0, [("0.40", "80")], [("0.42", "100")], [(BUY, 0.42, 20.0)]),
        ("fee", "0.072"),
        ("book", 2000, [("0.41", "80")], [("0.43", "100")], [(BUY, 0.43, 20.0)]),
        ("book", 3000, [("0.44", "80")], [("0.46", "100")], [(SELL, 0.44, 30.0)]),
        ("book", 3500, [("0.45", "80")], [("0.47", "100")], []),
        ("resolve", 4000),
    ],
}
# A new API user's account: its deposit wallet (signature type 3) trades markets whose fee curve's exponent
# is 2 (the published "fd.e"); the fee-rate case's steps.
PM_CASES["deposit-wallet-fee-exponent-2"] = PM_CASES["fee-rate-change"]
# A market on a curve of exponent 2 whose rate holds: the replay charges the rate and the exponent the recorder
# read of the venue beside the book (no fees= given).
PM_CASES["recorded-fee-exponent-2"] = [e for e in PM_CASES["fee-rate-change"] if e[0] != "fee"]
PM_WALLET = "0x" + "d3" * 20
PM_RATE = "0.03"


def pm_book(bids, asks, ms):
    return json.dumps({"event_type": "book", "asset_id": TOKEN, "market": "0x" + "11" * 32, "timestamp": str(ms),
                       "bids": [{"price": p, "size": s} for p, s in bids],
                       "asks": [{"price": p, "size": s} for p, s in asks]})


def pm_venue(exponent=1):
    """The Polymarket fake's mount (run_recorded resets it and calls ``prepare`` on it) and ``prepare``:
    the account funded with CASH, the market's taker rate PM_RATE on a curve of ``exponent``."""
    pm = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"],
                     api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE)

    def prepare(fake):
        fake.call("fund", str(CASH))
        fake.call("set_fee_rate", TOKEN, PM_RATE, exponent)

    return pm, prepare


def pm_resolves(pm, live, ms):
    """Script steps: the Polymarket fake resolves the market YES at ``ms``, the stream says so, and the
    strategy's settlement is awaited."""
    from fakes.polymarket import market_resolved_message

    return [("call", lambda: pm.call("resolve", TOKEN, [TOKEN, NO_TOKEN], ms)),
            ("send", market_resolved_message(TOKEN, [TOKEN, NO_TOKEN], ms)),
            ("call", lambda: until(lambda: settlements(live), "the settlement"))]


@pytest.mark.parametrize("case", list(PM_CASES))
def test_polymarket_live_and_its_replay_pay_the_same(tmp_path, case):
    from fakes.polymarket import tick_size_change_message

    events = PM_CASES[case]
    wallet = PM_WALLET if case.startswith("deposit-wallet") else None
    exponent = 2 if wallet or case == "recorded-fee-exponent-2" else 1
    plan = [(b, a, orders) for kind, *rest in events if kind == "book" for _, b, a, orders in [rest]]
    live = Planned(TOKEN, plan, token=TOKEN)
    # the mount run_recorded resets and prepares: the script's steps reach it through the hub
    pm, prepare = pm_venue(exponent)

    switches = []  # (ms between the messages around it, rate): the caller's override for the backtest
    tick = ["0.01"]
    last_ms = [0]

    def settled_step(k):
        def wait():
            until(lambda: live.step >= k, f"step {k} acted on")
            # every fill the venue made has reached the strategy
            until(lambda: len(trades(live)) == len(pm.call("account")["fees"]), f"step {k}'s fills polled")
        return wait

    def at(ms):
        return ("call", lambda: time.sleep(max(0.0, ms / 1000 - time.time())))

    script = [("expect",)]
    k = 0
    base = int(time.time() * 1000) + 3000
    for kind, *rest in [(e[0], base + e[1], *e[2:]) if e[0] != "fee" else e for e in events]:
        if kind == "book":
            ms, bids, asks, _ = rest
            script += [("call", lambda b=bids, a=asks: pm.call("set_book", TOKEN, b, a)), at(ms),
                       ("send", pm_book(bids, asks, ms))]
            k += 1
            script.append(("call", settled_step(k)))
            last_ms[0] = ms
        elif kind == "tick":
            ms, new = rest
            script += [at(ms), ("call", lambda n=new, m=ms: pm.call("change_tick_size", TOKEN, n, m)),
                       ("send", tick_size_change_message(TOKEN, tick[0], new, ms))]
            tick[0] = new
        elif kind == "fee":
            (rate,) = rest
            switches.append((last_ms[0] / 1000 + 0.5, float(rate)))
            script.append(("call", lambda r=rate: pm.call("set_fee_rate", TOKEN, r, exponent)))
        elif kind == "resolve":
            (ms,) = rest
            script += [at(ms)] + pm_resolves(pm, live, ms)

    def finish():
        time.sleep(0.3)
        live.stop()

    ws = WsFake()
    ws.script(script + [("call", finish), ("hold",)])
    data = tmp_path / "market-data"
    result, _, pm = run_recorded(data, live, ws, prepare=prepare, wallet=wallet, duration=60, poll_interval=0.01,
                                 fill_interval=0.1)
    assert not result.interrupted and live.step == len(plan)
    live_cash = pm.call("account")["cash"]
    if wallet:  # every order the wallet's, as the venue took it
        assert {(p["verdict"]["order"]["maker"], p["verdict"]["order"]["signatureType"])
                for p in pm.requests("POST", "/order") if "order" in p["verdict"]} == {(PM_WALLET, 3)}

    replayed = Planned(TOKEN, plan, token=TOKEN)
    fees = {TOKEN: [{"from": None, "model": pm_fee(float(PM_RATE), exponent)}] +
            [{"from": t, "model": pm_fee(rate, exponent)} for t, rate in switches]}
    bt = z.backtest(replayed, str(data), markets=[TOKEN], risk_config=risk(), venue="polymarket",
                    fees=None if case == "recorded-fee-exponent-2" else fees, cash=CASH)
    figures = compare(live, replayed, result, bt, live_cash)
    print(f"polymarket {case}: {figures}")
    # the case did what it is there for
    refusals = figures["refused"]
    if case == "rules-cash-resolution":
        assert any("tick size" in r for r in refusals) and any("minimum order size" in r for r in refusals)
        assert any("not enough balance / allowance" in r for r in refusals)
    if case == "tick-size-change":
        # before the finer tick, on it, and after the coarser one came back: live, that one left with the
        # finer tick the client held and the venue refused it (its words, then the rule); the replay knows
        # the coarser tick before sending
        first, finer, coarser = [e[5] for e in live.events if e[0] == "refused"]
        assert (first, finer) == ("validation error: polymarket: price 0.485 is not on the market's tick size 0.01",
                                  "validation error: polymarket: price 0.4855 is not on the market's tick size 0.001")
        assert coarser.startswith("exchange error: polymarket order rejected (400 Bad Request): ")
        assert "breaks minimum tick size rule: 0.01" in coarser
        assert [e[5] for e in replayed.events if e[0] == "refused"][2] == first
    if case == "fee-rate-change":
        assert [t[3] for t in trades(live)] == [0.14616, 0.35294, 0.53222]
    if case == "deposit-wallet-fee-exponent-2":
        # shares * rate * (p(1 - p))^2, floored: 20 * 0.03 * 0.2436^2, 20 * 0.072 * 0.2451^2, 30 * 0.072 * 0.2464^2
        assert [t[3] for t in trades(live)] == [0.0356, 0.0865, 0.13113]
    if case == "recorded-fee-exponent-2":
        # 20 * 0.03 * 0.2436^2, 20 * 0.03 * 0.2451^2, 30 * 0.03 * 0.2464^2, floored; the replay's the same (above)
        assert [t[3] for t in trades(live)] == [0.0356, 0.03604, 0.05464]
        assert [(r["fee_rate"], r["fee_exponent"]) for r in z.data.market_rules(str(data))[TOKEN]] == [(0.03, 2.0)]
        assert bt.unknown_terms == []


# Kalshi: its book feed polls the venue (every 2 s) and reads the market's record every 15th poll, where the
# recorder finds its result: a run here takes about half a minute.
TICKER = "KXLIVE-26DEC16-T50"
K_KEY_ID = "0d6f1e0c-live-replay-key"
K_CASH = 30.0
# ("book", bids, asks, orders), ("fee", taker rate), ("settle", result)
KALSHI_STEPS = [
    ("book", [("0.50", 80)], [("0.52", 100)], [(BUY, 0.52, 10.0)]),
    # off the price grid, a fraction on a whole-contract market, more than the free cash: refused in both worlds
    ("book", [("0.51", 80)], [("0.53", 400)], [(BUY, 0.525, 20.0), (BUY, 0.53, 2.5), (BUY, 0.53, 50.0),
                                               (BUY, 0.53, 30.0)]),
    ("fee", "0.035"),  # the market's taker rate halves from here on
    ("book", [("0.55", 40)], [("0.57", 60)], [(SELL, 0.55, 15.0)]),
    ("book", [("0.58", 40)], [("0.60", 60)], [(BUY, 0.60, 12.0)]),
    ("book", [("0.61", 40)], [("0.63", 60)], []),  # the simulator's take of the last order comes with it
    ("settle", "yes"),
]


def kalshi_venue(monkeypatch):
    """The Kalshi fake with a fresh RSA key, funded with K_CASH, serving the polled book feed too;
    returns (mount, the key's PEM)."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    ks = hub().mount("kalshi", "fakes.kalshi:FakeKalshi", key_id=K_KEY_ID, public_pem=public)
    ks.reset(key_id=K_KEY_ID, public_pem=public, legacy_only=False, page_size=100, structure="linear_cent")
    ks.call("fund", str(K_CASH))
    # The book feed's host is the same fake; polled feeds reach loopback only when allowed.
    monkeypatch.setenv("ZORVANE_URL_GUARD_ALLOW", "127.0.0.1/32")
    monkeypatch.setenv("ZORVANE_ENDPOINTS", ",".join(
        e for e in os.environ["ZORVANE_ENDPOINTS"].split(",") if not e.startswith("kalshi_feed=")) +
        f",kalshi_feed={ks.url}")
    return ks, pem


def run_kalshi_live(tmp_path, ks, pem, live, steps, books):
    """Runs ``live`` against the Kalshi fake while a Recorder records its polled book: ("book", bids, asks,
    orders) shows a book and waits until the strategy acted on it and its fills were polled, ("fee", rate)
    changes the market's taker rate from now on, ("settle", result) settles the market and waits for the
    settlement. Returns (result, the recording, the venue's final cash, [(time, rate)] of the fee changes)."""
    switches, failure = [], []

    def drive():
        try:
            k = 0
            for kind, *rest in steps:
                if kind == "book":
                    bids, asks, _ = rest
                    ks.call("set_book", TICKER, bids, asks)
                    k += 1
                    until(lambda: live.step >= k, f"step {k} acted on")
                    until(lambda: venue_fills(live) == len(ks.call("account")["fees"]), f"step {k}'s fills polled")
                elif kind == "fee":
                    switches.append((time.time(), float(rest[0])))
                    ks.call("set_fees", TICKER, taker=rest[0])
                else:
                    ks.call("settle", TICKER, rest[0])
                    until(lambda: settlements(live), "the settlement read from the market's record", timeout=60.0)
        except BaseException as exc:  # the run ends either way; the test reports it
            failure.append(exc)
        finally:
            time.sleep(0.3)
            live.stop()

    live.on_start = lambda: threading.Thread(target=drive, daemon=True).start()
    engine = z.Engine(exchange_type="kalshi", api_url=ks.url, exchange_key=K_KEY_ID, password=pem,
                      risk_config=risk())
    data = tmp_path / "market-data"
    try:
        rec = z.Recorder(data, engine=engine, source="live-run", commit_every=0.05)
        rec.add_feed("k", "kalshi_book", TICKER)
        rec.start()
        try:
            result = z.run_live(live, engine, feeds={"k": TICKER}, duration=120, poll_interval=0.01,
                                fill_interval=0.1)
        finally:
            rec.stop()
    finally:
        engine.close()
    assert not failure, failure
    assert not result.interrupted and live.step == books
    return result, data, ks.call("account")["cash"], switches


def test_kalshi_live_and_its_replay_pay_the_same(tmp_path, monkeypatch):
    ks, pem = kalshi_venue(monkeypatch)
    plan = [(b, a, orders) for kind, *rest in KALSHI_STEPS if kind == "book" for b, a, orders in [rest]]
    live = Planned(TICKER, plan)
    result, data, live_cash, switches = run_kalshi_live(tmp_path, ks, pem, live, KALSHI_STEPS, len(plan))

    replayed = Planned(TICKER, plan)
    fees = {TICKER: [{"from": None, "model": kalshi_fee(0.07)}] +
            [{"from": t, "model": kalshi_fee(rate)} for t, rate in switches]}
    bt = z.backtest(replayed, str(data), markets=[TICKER], risk_config=risk(), venue="kalshi", fees=fees,
                    cash=K_CASH)
    figures = compare(live, replayed, result, bt, live_cash)
    print(f"kalshi: {figures}")
    assert ks.call("deprecated_sent") == []  # the venue's current shapes only
    assert any("insufficient_balance" in r for r in figures["refused"]) and len(figures["refused"]) == 3
    # 0.07 * C * P(1 - P) rounded up to the cent, then the halved rate
    assert [t[3] for t in trades(live)] == [0.18, 0.53, 0.13, 0.11]


# ---------------------------------------------------------------------------
# Matching as the venue matches, live and replayed: a taker walking two levels
# (one fill per level, each charged its fee), a Kalshi NO buy (matched as a
# YES sell on the YES book) and a Kalshi YES sell with nothing held (netted:
# it opens NO, with cash as collateral). Each case's final cash is also held
# to its hand figure, computed here from the venue's published formulas.

from fractions import Fraction  # noqa: E402
import math  # noqa: E402

NO, YES = z.Side.No, z.Side.Yes


def kalshi_fee_total(*fills):
    """One order's fees: ceil to the cent of rate x C x P(1 - P) summed over its fills (price, count, rate)."""
    return float(Fraction(math.ceil(sum(Fraction(r) * n * Fraction(p) * (1 - Fraction(p)) for p, n, r in fills)
                                    * 100), 100))


def pm_fee_of(price, shares, rate):
    """Polymarket's taker fee of one fill: shares x rate x p(1 - p), floored to 0.00001."""
    p = Fraction(price)
    return float(Fraction(math.floor(shares * Fraction(rate) * p * (1 - p) * 10**5), 10**5))


PM_CASES["taker-walks-two-levels"] = [
    ("book", 0, [("0.28", "100")], [("0.30", "10"), ("0.50", "10")], [(BUY, 0.50, 20.0)]),
    ("book", 1000, [("0.29", "100")], [("0.51", "10")], []),  # the simulator's walk comes with it
    ("resolve", 2000),
]
# 20 bought over two levels, each fill charged its own fee, then the YES paid out
PM_WALK_HAND = CASH - 10 * 0.30 - 10 * 0.50 - pm_fee_of("0.30", 10, PM_RATE) - pm_fee_of("0.50", 10, PM_RATE) + 20


def test_polymarket_taker_walking_two_levels_live_and_replayed(tmp_path, monkeypatch):
    seen, held_to = {}, compare

    def kept(live, replayed, live_result, bt, live_cash):
        seen.update(live=live, bt=bt, live_cash=live_cash)
        return held_to(live, replayed, live_result, bt, live_cash)

    monkeypatch.setitem(globals(), "compare", kept)
    test_polymarket_live_and_its_replay_pay_the_same(tmp_path, "taker-walks-two-levels")
    # the run held the backtest to the live run; here both to the hand figure: a fill and a fee per level
    assert [(t[1], t[2], t[3]) for t in trades(seen["live"])] == \
        [(0.3, 10.0, pm_fee_of("0.30", 10, PM_RATE)), (0.5, 10.0, pm_fee_of("0.50", 10, PM_RATE))]
    assert seen["live_cash"] == pytest.approx(PM_WALK_HAND, abs=1e-9)
    assert seen["bt"].final_cash == pytest.approx(PM_WALK_HAND, abs=1e-9)
    print(f"polymarket walk: hand {PM_WALK_HAND:.5f}, live {seen['live_cash']:.5f}, "
          f"backtest {seen['bt'].final_cash:.5f}")


class PlannedSides(Planned):
    """Planned with each order's contract side: (side, order side, price, size)."""

    def on_book(self, market_id, book):
        if self.step < len(self.steps) and shape(book.bids(), book.asks()) == self.steps[self.step][0]:
            for side, order_side, price, size in self.steps[self.step][1]:
                self.engine.submit_order(z.OrderRequest(self.market, side, order_side, size, price, post_only=False))
            self.step += 1

    def on_order(self, event):
        self.events.append((event.kind, event.market_id, event.side, event.order_side, round(event.price, 6),
                            event.size, event.reason))


def side_trades(strategy):
    return [(f.side, f.order_side, round(f.price, 6), f.size, round(f.fee, 9), f.is_maker) for f in strategy.fills
            if not f.fill_id.startswith("settlement:")]


# ("book", bids, asks, orders (side, order side, price, size)), ("settle", result); the hand figure of the cash
# from K_CASH; the engine's fills as the venue nets them (side, order side, price, size); its realized P&L from
# trading (fees aside) and at the settlement
KALSHI_MATCH_CASES = {
    # NO 10 at 0.60 is a YES ask at 0.40: it meets the YES bid, and fills as NO at 0.60
    "no-buy": ([
        ("book", [("0.40", 100)], [("0.45", 100)], [(NO, BUY, 0.60, 10.0)]),
        ("book", [("0.41", 100)], [("0.46", 100)], []),  # the simulator's take comes with it
        ("settle", "no"),
    ], K_CASH - 10 * 0.60 - kalshi_fee_total(("0.40", 10, "0.07")) + 10 * 1.0,
        [(NO, BUY, 0.60, 10.0)], 0.0, 10 * (1 - 0.60)),
    # YES sold with nothing held opens NO (collateral 1 - 0.40): the engine books a NO buy at 0.60; a later
    # YES buy closes 4 of it (a NO sale at 0.54), and the other 6 NO are paid at the settlement
    "yes-sell-unheld": ([
        ("book", [("0.40", 100)], [("0.45", 100)], [(YES, SELL, 0.40, 10.0)]),
        ("book", [("0.41", 100)], [("0.46", 100)], [(YES, BUY, 0.46, 4.0)]),
        ("book", [("0.42", 100)], [("0.47", 100)], []),
        ("settle", "no"),
    ], K_CASH - 10 * (1 - 0.40) - kalshi_fee_total(("0.40", 10, "0.07")) + 4 * (1 - 0.46)
        - kalshi_fee_total(("0.46", 4, "0.07")) + 6 * 1.0,
        [(NO, BUY, 0.60, 10.0), (NO, SELL, 0.54, 4.0)], 4 * (0.54 - 0.60), 6 * (1 - 0.60)),
    # YES sold beyond the 4 held: the venue closes the 4 (a YES sale at 0.40) and opens NO with the other 6
    # (a NO buy at 0.60, one fee for the order, on its first part); the NO is paid at the settlement
    "yes-sell-beyond-held": ([
        ("book", [("0.40", 100)], [("0.45", 100)], [(YES, BUY, 0.45, 4.0)]),
        ("book", [("0.40", 100)], [("0.46", 100)], [(YES, SELL, 0.40, 10.0)]),
        ("book", [("0.41", 100)], [("0.47", 100)], []),
        ("settle", "no"),
    ], K_CASH - 4 * 0.45 - kalshi_fee_total(("0.45", 4, "0.07")) + 4 * 0.40 - 6 * (1 - 0.40)
        - kalshi_fee_total(("0.40", 10, "0.07")) + 6 * 1.0,
        [(YES, BUY, 0.45, 4.0), (YES, SELL, 0.40, 4.0), (NO, BUY, 0.60, 6.0)], 4 * (0.40 - 0.45), 6 * (1 - 0.60)),
    # a taker walking two levels: one fill per level, ceil(0.07 x (10 x 0.21 + 10 x 0.25)) = 0.33 for the order
    "walk": ([
        ("book", [("0.28", 100)], [("0.30", 10), ("0.50", 10)], [(YES, BUY, 0.50, 20.0)]),
        ("book", [("0.29", 100)], [("0.51", 10)], []),
        ("settle", "yes"),
    ], K_CASH - 10 * 0.30 - 10 * 0.50 - kalshi_fee_total(("0.30", 10, "0.07"), ("0.50", 10, "0.07")) + 20 * 1.0,
        [(YES, BUY, 0.30, 10.0), (YES, BUY, 0.50, 10.0)], 0.0, 10 * (1 - 0.30) + 10 * (1 - 0.50)),
}


@pytest.mark.parametrize("case", list(KALSHI_MATCH_CASES))
def test_kalshi_matching_live_and_its_replay_pay_the_same(tmp_path, monkeypatch, case):
    steps, hand, booked, trading, settled = KALSHI_MATCH_CASES[case]
    ks, pem = kalshi_venue(monkeypatch)
    plan = [(b, a, orders) for kind, *rest in steps if kind == "book" for b, a, orders in [rest]]
    live = PlannedSides(TICKER, plan)
    result, data, live_cash, _ = run_kalshi_live(tmp_path, ks, pem, live, steps, len(plan))

    replayed = PlannedSides(TICKER, plan)
    bt = z.backtest(replayed, str(data), markets=[TICKER], risk_config=risk(), venue="kalshi",
                    fees={TICKER: kalshi_fee(0.07)}, cash=K_CASH)
    kinds = ("accepted", "refused")
    assert [e for e in replayed.events if e[0] in kinds] == [e for e in live.events if e[0] in kinds]
    assert [e[0] for e in live.events if e[0] == "refused"] == []
    # in the order they happened, a walk's fills level by level
    assert side_trades(replayed) == side_trades(live) != []
    assert settlements(replayed) == settlements(live) != []
    assert bt.settled == pytest.approx(result.settled, abs=1e-9)
    assert bt.final_cash == pytest.approx(live_cash, abs=1e-9)
    assert live_cash == pytest.approx(hand, abs=1e-9)
    # the engine's books follow the venue's netting, live and replayed alike: the fills as the venue nets
    # them, nothing held after the settlement (nor at the venue), and its P&L the hand figures: trading,
    # settlement and the fees, which add up to the change of the venue's cash
    assert [t[:4] for t in side_trades(live)] == [(s, os, pytest.approx(p, abs=1e-9), n) for s, os, p, n in booked]
    fees = sum(t[4] for t in side_trades(live))
    assert ks.call("account")["held"] == {}
    for run in (result, bt):
        assert [p for p in run.positions if p.size > 0] == []
        assert run.settled[TICKER] == pytest.approx(settled, abs=1e-9)
        assert run.realized[TICKER] == pytest.approx(trading + settled - fees, abs=1e-9)
    assert result.realized[TICKER] == pytest.approx(live_cash - K_CASH, abs=1e-9)
    print(f"kalshi {case}: hand {hand:.2f}, live {live_cash:.2f}, backtest {bt.final_cash:.2f}; "
          f"realized hand {trading + settled - fees:.2f}, live {result.realized[TICKER]:.2f}, "
          f"backtest {bt.realized[TICKER]:.2f}; fills {side_trades(live)}")
    assert ks.call("deprecated_sent") == []  # the venue's current shapes only
    if case == "no-buy":
        assert side_trades(live) == [(NO, BUY, 0.6, 10.0, 0.17, False)]
    if case == "walk":
        assert side_trades(replayed) == [(YES, BUY, 0.3, 10.0, 0.15, False), (YES, BUY, 0.5, 10.0, 0.18, False)]
        assert sum(t[4] for t in side_trades(live)) == pytest.approx(0.33, abs=1e-9)


# A market that resolves while the strategy keeps sending orders: from the
# resolution on the venue is closed to it, live and replayed alike: every
# later order is refused with the venue's text (refused_by "venue"), nothing
# trades after the settlement, and fees, settlement and cash agree to the cent.

class PlannedTerms(Planned):
    """Planned, keeping who refused each order and whether the market read as resolved at each book."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.resolved_seen = []

    def on_book(self, market_id, book):
        terms = self.market_terms(market_id)
        self.resolved_seen.append(terms.resolved)
        self.terms = terms
        super().on_book(market_id, book)

    def on_order(self, event):
        super().on_order(event)
        self.events[-1] += (event.refused_by,)


PM_CLOSED_TEXT = ('exchange error: polymarket order rejected (400 Bad Request): '
                  '{"error":"the orderbook does not exist"}')
RESOLVING = [
    ("book", 0, [("0.50", "80")], [("0.52", "100")], [(BUY, 0.52, 10.0)]),
    ("book", 1000, [("0.55", "80")], [("0.57", "100")], []),
    ("resolve", 2000),
    # the strategy goes on quoting the resolved market: a taker and a resting bid, then another taker
    ("book", 3000, [("0.97", "80")], [("0.99", "100")], [(BUY, 0.99, 5.0), (BUY, 0.97, 3.0)]),
    ("book", 4000, [("0.98", "80")], [("0.99", "100")], [(BUY, 0.99, 5.0)]),
]


def test_a_market_resolving_while_orders_keep_coming_closes_it_live_and_replayed(tmp_path):
    import math

    plan = [(b, a, orders) for kind, *rest in RESOLVING if kind == "book" for _, b, a, orders in [rest]]
    live = PlannedTerms(TOKEN, plan, token=TOKEN)
    pm, prepare = pm_venue()

    def at(ms):
        return ("call", lambda: time.sleep(max(0.0, ms / 1000 - time.time())))

    script = [("expect",)]
    base = int(time.time() * 1000) + 3000
    k = 0
    for kind, ms, *rest in RESOLVING:
        ms += base
        if kind == "book":
            bids, asks, _ = rest
            k += 1
            script += [("call", lambda b=bids, a=asks: pm.call("set_book", TOKEN, b, a)), at(ms),
                       ("send", pm_book(bids, asks, ms)),
                       ("call", lambda n=k: until(lambda: live.step >= n, f"step {n} acted on")),
                       ("call", lambda: until(lambda: len(trades(live)) == len(pm.call("account")["fees"]),
                                              "the fills polled"))]
        else:
            script += [at(ms)] + pm_resolves(pm, live, ms)

    def finish():
        time.sleep(0.3)
        live.stop()

    ws = WsFake()
    ws.script(script + [("call", finish), ("hold",)])
    result, _, pm = run_recorded(tmp_path / "market-data", live, ws, prepare=prepare, duration=60,
                                 poll_interval=0.01, fill_interval=0.1)
    assert not result.interrupted and live.step == len(plan)
    live_cash = pm.call("account")["cash"]

    replayed = PlannedTerms(TOKEN, plan, token=TOKEN)
    bt = z.backtest(replayed, str(tmp_path / "market-data"), markets=[TOKEN], risk_config=risk(),
                    venue="polymarket", fees={TOKEN: [{"from": None, "model": pm_fee(float(PM_RATE))}]}, cash=CASH)
    figures = compare(live, replayed, result, bt, live_cash)
    print(f"polymarket resolving while orders keep coming: {figures}")
    # After the resolution: every order refused by the venue as closed, in both worlds; none reached the fake.
    refused = [e for e in live.events if e[0] == "refused"]
    assert [(e[3], e[4], e[5], e[6]) for e in refused] == [
        (0.99, 5.0, PM_CLOSED_TEXT, "venue"), (0.97, 3.0, PM_CLOSED_TEXT, "venue"),
        (0.99, 5.0, PM_CLOSED_TEXT, "venue")]
    assert len(pm.requests("POST", "/order")) == 1
    assert live.resolved_seen == replayed.resolved_seen == [False, False, True, True]
    # The terms read: the live client's of the market (read from its book), the replay's as recorded.
    assert (live.terms.known, live.terms.tick_size, live.terms.exchange) == (True, 0.01, "polymarket")
    assert (replayed.terms.known, replayed.terms.tick_size, replayed.terms.venue) == (True, 0.01, "polymarket")
    # One trade, before the resolution; the position settled at 1 and nothing is left held.
    assert trades(live) == trades(replayed) and len(trades(live)) == 1
    assert result.unresolved == bt.unresolved == [] and bt.positions == []
    # The hand figure: 10 bought at 0.52, the taker fee 10 x 0.03 x 0.52 x 0.48 floored to 0.00001, paid 1 each.
    fee = math.floor(10 * float(PM_RATE) * 0.52 * 0.48 / 1e-5 + 1e-9) * 1e-5
    assert trades(live)[0][3] == pytest.approx(fee, abs=1e-12)
    assert live_cash == pytest.approx(CASH - 10 * 0.52 - fee + 10 * 1.0, abs=1e-9)
    assert bt.final_cash == pytest.approx(live_cash, abs=1e-9)


# A fee change between two books of a quiet market, the strategy trading on a timer after it: the backtest
# settles the timer's order at its time on the book standing then, at the fee in force then, and tells on_fill
# at once, so what the strategy sends on hearing of the fill meets that same book, as it does live.

class TradesOnTimer(Planned):
    """Planned, and a timer ``after`` seconds past the first book's time that
    sends ``timed``; hearing of the first fill of it sends ``then``."""

    def __init__(self, market, steps, token, after, timed, then):
        super().__init__(market, steps, token)
        self.after, self.timed, self.then = after, timed, then

    def on_book(self, market_id, book):
        first = self.step == 0
        super().on_book(market_id, book)
        if first and self.step == 1:
            self.set_timer("trade", 1e9, start=book.timestamp + self.after)

    def send(self, orders):
        for side, price, size in orders:
            self.engine.submit_order(z.OrderRequest(self.market, z.Side.Yes, side, size, price, token_id=self.token,
                                                    post_only=False))

    def on_timer(self, name):
        self.cancel_timer(name)
        self.send(self.timed)

    def on_fill(self, fill):
        super().on_fill(fill)
        if self.then and not fill.fill_id.startswith("settlement:"):
            orders, self.then = self.then, []
            self.send(orders)


def test_polymarket_fee_change_on_a_quiet_market_traded_on_a_timer_pays_the_same(tmp_path):
    from fakes.polymarket import market_resolved_message

    # books 6 s apart; the rate moves 0.03 -> 0.072 at 1 s; the timer buys at 2 s, then sells on the fill
    plan = [([("0.40", "80")], [("0.42", "100")], []), ([("0.45", "80")], [("0.47", "100")], [])]
    timed, then = [(BUY, 0.42, 20.0)], [(SELL, 0.40, 10.0)]
    live = TradesOnTimer(TOKEN, plan, TOKEN, 2.0, timed, then)
    pm = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"],
                     api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE)
    base = int(time.time() * 1000) + 3000
    switch = base / 1000 + 1.0

    def prepare(fake):
        fake.call("fund", str(CASH))
        fake.call("set_fee_rate", TOKEN, PM_RATE)
        fake.call("set_fee_rate", TOKEN, "0.072", 1, switch)

    def at(ms):
        return ("call", lambda: time.sleep(max(0.0, ms / 1000 - time.time())))

    def book_step(k, ms):
        bids, asks, _ = plan[k - 1]
        return [("call", lambda: pm.call("set_book", TOKEN, bids, asks)), at(ms), ("send", pm_book(bids, asks, ms)),
                ("call", lambda: until(lambda: live.step >= k, f"step {k} acted on"))]

    def both_filled():
        until(lambda: len(trades(live)) == 2 == len(pm.call("account")["fees"]), "the timer's and the follow-up's fills")

    def finish():
        time.sleep(0.3)
        live.stop()

    ms_end = base + 7000
    script = [("expect",)] + book_step(1, base) + [("call", both_filled)] + book_step(2, base + 6000) + [
        at(ms_end), ("call", lambda: pm.call("resolve", TOKEN, [TOKEN, NO_TOKEN], ms_end)),
        ("send", market_resolved_message(TOKEN, [TOKEN, NO_TOKEN], ms_end)),
        ("call", lambda: until(lambda: settlements(live), "the settlement")), ("call", finish), ("hold",)]
    ws = WsFake()
    ws.script(script)
    data = tmp_path / "market-data"
    result, _, pm = run_recorded(data, live, ws, prepare=prepare, duration=60, poll_interval=0.01, fill_interval=0.1)
    assert not result.interrupted and live.step == len(plan)
    live_cash = pm.call("account")["cash"]

    replayed = TradesOnTimer(TOKEN, plan, TOKEN, 2.0, timed, then)
    fees = {TOKEN: [{"from": None, "model": pm_fee(float(PM_RATE))}, {"from": switch, "model": pm_fee(0.072)}]}
    bt = z.backtest(replayed, str(data), markets=[TOKEN], risk_config=risk(), venue="polymarket", fees=fees,
                    cash=CASH)
    figures = compare(live, replayed, result, bt, live_cash)
    print(f"polymarket fee change on a quiet market: {figures}")

    def fee(size, price):  # shares x 0.072 x p(1 - p), floored to 0.00001
        return int(size * 0.072 * price * (1 - price) * 1e5 + 1e-6) / 1e5

    # both at the new rate, each at the price of the first book (the second's bid would have given 0.45)
    assert [(t[0], t[1], t[2], t[3]) for t in trades(live)] == [(BUY, 0.42, 20.0, fee(20, 0.42)),
                                                                  (SELL, 0.40, 10.0, fee(10, 0.40))]
    hand_cash = CASH - 20 * 0.42 - fee(20, 0.42) + 10 * 0.40 - fee(10, 0.40) + 10 * 1.0
    assert live_cash == pytest.approx(hand_cash, abs=1e-9) and bt.final_cash == pytest.approx(hand_cash, abs=1e-9)


# ---------------------------------------------------------------------------
# A strategy that reacts to its own fills, its fills pushed by the venue's
# stream: a quoter that re-quotes and skews on every fill, live against the
# venue fake while the book moves and takers hit its quotes, then the
# recording backtested with the fills heard as late as they were heard live.
#
# The takers appear in the recording as the market shows them: Polymarket's
# feed prints the trade (last_trade_price, the taker's side as aggressor, at
# the quote's price and the size taken). The quotes rest inside the spread,
# at levels the recorded book does not show, so nothing is queued ahead of
# them and a print at their price fills them in the simulator as the venue
# filled them.
#
# A fill's own time at Polymarket is its match_time, which the venue gives in
# whole seconds: a latency measured from it carries up to a second of that
# rounding. The fake's takers here stamp their match_time to the microsecond,
# so what is measured is the stream's latency alone.

QUOTE = 5.0  # a quote's size: Polymarket's minimum order


class SkewQuoter(z.Strategy):
    """A bid (and an ask while it holds a quote's size) a tick either side of
    the book's mid, both moved down a tick per QUOTE held; on every fill it
    cancels, and re-posts at the new skew; holding three quotes' worth it
    sells one at the best bid (a taker). Re-quotes on a book only when the
    quotes move. Its orders are a function of the books and its fills."""

    def __init__(self, market, token=None, side=z.Side.Yes, tick=0.01):
        self.market, self.token, self.side, self.tick = market, token, side, tick
        self.inventory = 0.0
        self.best = None
        self.quote = None
        self.placed = []
        self.events = []
        self.fills = []
        self.heard = []  # (fill id, seconds from the fill's own time to on_fill)
        self.resting = {}  # order side -> the id of its last accepted quote

    def on_book(self, market_id, book):
        bids, asks = book.bids(), book.asks()
        if not bids or not asks:
            return
        self.best = (bids[0][0], asks[0][0])
        if self.quotes() != self.quote:
            self.requote()

    def on_fill(self, fill):
        self.heard.append((fill.fill_id, self.now - fill.timestamp))
        self.fills.append(fill)
        if fill.fill_id.startswith("settlement:"):
            return
        self.inventory += fill.size if fill.order_side == BUY else -fill.size
        self.requote(dump=self.inventory >= 3 * QUOTE)

    def on_order(self, event):
        self.events.append((event.kind, event.market_id, event.order_side, round(event.price, 6), event.size,
                            event.reason))
        if event.kind == "accepted" and self.quote is not None and \
                round(event.price, 6) == self.quote[0 if event.order_side == BUY else 1]:
            self.resting[event.order_side] = (round(event.price, 6), event.order_id)

    def quotes(self):
        mid = round((self.best[0] + self.best[1]) / 2, 2)
        units = int(self.inventory // QUOTE)
        bid = round(mid - self.tick * (1 + units), 2)
        ask = round(mid + self.tick * (1 - units), 2) if self.inventory >= QUOTE else None
        return bid, ask

    def requote(self, dump=False):
        if self.best is None:
            return
        self.engine.cancel_market(self.market)
        if dump:
            self.send(SELL, self.best[0], QUOTE, post_only=False)
        self.quote = bid, ask = self.quotes()
        self.send(BUY, bid, QUOTE)
        if ask is not None:
            self.send(SELL, ask, QUOTE)

    def send(self, order_side, price, size, post_only=True):
        self.placed.append((order_side, price, size))
        self.engine.submit_order(z.OrderRequest(self.market, self.side, order_side, size, price, token_id=self.token,
                                                post_only=post_only))


def quoter_trades(strategy):
    return [(f.order_side, round(f.price, 6), f.size, round(f.fee, 9), f.is_maker) for f in strategy.fills
            if not f.fill_id.startswith("settlement:")]


# ("book", bids, asks) or ("hit", the quote's order side, size, its price by hand): a taker trades against the
# quote. The quotes: mid -/+ a tick, both a tick lower per 5 held, the ask only while 5 are held.
QUOTER_STEPS = [
    ("book", [("0.40", "100")], [("0.60", "100")]),   # bid 0.49
    ("hit", BUY, 5.0, 0.49),                          # 5 held: 0.48 / 0.50
    ("book", [("0.42", "100")], [("0.62", "100")]),   # 0.50 / 0.52
    ("hit", BUY, 3.0, 0.50),                          # a part: cancelled and re-posted whole, 8 held
    ("hit", SELL, 5.0, 0.52),                         # 3 held: 0.51 alone
    ("hit", BUY, 5.0, 0.51),                          # 8 held: 0.50 / 0.52
    ("book", [("0.38", "100")], [("0.58", "100")]),   # 0.46 / 0.48
    ("hit", BUY, 5.0, 0.46),                          # 13 held: 0.45 / 0.47
    ("hit", BUY, 5.0, 0.45),                          # 18 held: 5 sold at the bid, 0.38 (a taker); 0.45 / 0.47
    ("book", [("0.39", "100")], [("0.59", "100")]),   # 0.46 / 0.48
    ("hit", SELL, 5.0, 0.48),                         # 8 held, paid 1 each at the resolution
]


def test_a_quoter_reacting_to_its_pushed_fills_replays_as_the_same_orders_and_money(tmp_path):
    live = SkewQuoter(TOKEN, token=TOKEN)
    pm, prepare = pm_venue()
    posted = lambda: len(pm.requests("POST", "/order"))  # noqa: E731

    def settled():
        # every fill the venue made was heard and every order the strategy sent reached the venue
        # ... and told accepted: the next taker hits the quote the strategy rests now, not one it cancelled
        until(lambda: len(quoter_trades(live)) == len(pm.call("account")["fees"]) and posted() == len(live.placed)
              and sum(e[0] == "accepted" for e in live.events) == len(live.placed),
              "the fills heard and the re-quotes sent and accepted")
        time.sleep(0.05)

    stamped = set()

    def hit(order_side, size, price):
        def go():
            # the quote at this price accepted (the last message's re-quote may still be on its way)
            until(lambda: live.resting.get(order_side, (None,))[0] == price, f"the {price} quote")
            assert live.quote[0 if order_side == BUY else 1] == price, (live.quote, order_side, price)
            oid = live.resting[order_side][1]
            made = pm.call("fill", oid, size, maker=True, match_time=f"{time.time():.6f}")
            stamped.add(f"{made['id']}:{oid}")  # a maker fill's id: the trade's and our order's
        return go

    def streaming():
        return live.engine is not None and (live.engine._venue_stream() or {}).get("streaming")

    script = [("expect",), ("call", lambda: until(streaming, "the user channel"))]
    # The messages' own times a second apart (the script is written before it runs): a fill heard some
    # milliseconds after its print is heard before the next message, live and replayed alike.
    start = int(time.time() * 1000)
    for step, (kind, *rest) in enumerate(QUOTER_STEPS):
        ms = start + 1000 * step
        if kind == "book":
            bids, asks = rest
            script += [("call", lambda b=bids, a=asks: pm.call("set_book", TOKEN, b, a)),
                       ("send", pm_book(bids, asks, ms))]
        else:
            order_side, size, price = rest
            # the venue's trade, then the market's print of it (the taker's side as aggressor)
            script += [("call", hit(order_side, size, price)),
                       ("send", trade(ms, f"{price:.2f}", f"{size:g}", "SELL" if order_side == BUY else "BUY"))]
        script.append(("call", settled))
    end = start + 1000 * len(QUOTER_STEPS)
    script += pm_resolves(pm, live, end)

    def finish():
        time.sleep(0.3)
        live.stop()

    ws = WsFake()
    ws.script(script + [("call", finish), ("hold",)])
    result, _, pm = run_recorded(tmp_path / "market-data", live, ws, prepare=prepare, duration=60,
                                 poll_interval=0.01, fill_interval=0.5)
    assert not result.interrupted
    live_cash = pm.call("account")["cash"]
    # how late the pushed maker fills were heard (the taker's match time is whole seconds: left out)
    lags = sorted(lag for fid, lag in live.heard if fid in stamped)
    assert len(lags) == 7
    latency = lags[len(lags) // 2]
    assert 0 <= latency < 0.5

    replayed = SkewQuoter(TOKEN, token=TOKEN)
    bt = z.backtest(replayed, str(tmp_path / "market-data"), markets=[TOKEN], risk_config=risk(),
                    venue="polymarket", fees={TOKEN: [{"from": None, "model": pm_fee(float(PM_RATE))}]}, cash=CASH,
                    response_latency=latency)
    figures = compare(live, replayed, result, bt, live_cash)
    print(f"polymarket quoter on its fills: latency {latency * 1000:.1f} ms, {figures}")
    assert replayed.placed == live.placed
    assert quoter_trades(replayed) == quoter_trades(live)
    # the replay heard each maker fill that late after its print (the run's clock; live it is the wall clock)
    makers = [lag for f, (_, lag) in zip(replayed.fills, replayed.heard) if f.is_maker]
    assert makers == [pytest.approx(latency, abs=1e-6)] * 7
    # the taker's fee by hand: 5 sold at the best bid of 0.38
    assert [t for t in quoter_trades(live) if not t[4]] == [(SELL, 0.38, 5.0, pm_fee_of("0.38", 5, PM_RATE), False)]
    assert sum(not t[4] for t in quoter_trades(live)) == 1 and len(quoter_trades(live)) == 8
    held = sum(t[2] if t[0] == BUY else -t[2] for t in quoter_trades(live))
    hand = CASH - sum(t[1] * t[2] if t[0] == BUY else -t[1] * t[2] for t in quoter_trades(live)) \
        - pm_fee_of("0.38", 5, PM_RATE) + held * 1.0
    assert live_cash == pytest.approx(hand, abs=1e-9) and bt.final_cash == pytest.approx(hand, abs=1e-9)


# ---------------------------------------------------------------------------
# The quoter on Kalshi, its fills pushed over the account's "fill" channel and
# the market's book recorded from the venue's orderbook stream. Kalshi's book
# feed has no prints: a taker shows in it as a level at the quote's price
# (an ask at the bid, a bid at the ask) that the venue's next message takes
# away again; the simulator fills a resting quote when the book crosses it,
# as the venue filled it. Such a passing level leaves a narrow book: this
# quoter re-centres only on the market's usual 0.20 spread, so what it sends
# is a function of the books and its fills in both worlds.
#
# The "fill" channel stamps a fill in whole seconds: the latency is measured
# from when the fake made the fill (taken by the test just before).

K_SPREAD = 0.20


class KalshiSkewQuoter(SkewQuoter):
    def __init__(self, market):
        super().__init__(market)
        self.heard_at = {}  # fill id -> wall time on_fill ran

    def on_book(self, market_id, book):
        bids, asks = book.bids(), book.asks()
        if bids and asks and round(asks[0][0] - bids[0][0], 2) == K_SPREAD:
            super().on_book(market_id, book)

    def on_fill(self, fill):
        self.heard_at[fill.fill_id] = time.time()
        super().on_fill(fill)


def book_moves(old, new):
    """The orderbook channel's deltas from the YES book ``old`` = (bid, ask) to ``new``: YES bids on "yes",
    a YES ask at p as a NO bid at 1 - p; each intermediate book is narrower or the old one."""
    out = []
    if new[0] != (old[0] if old else None):
        out.append(("yes", new[0], 100))
        if old:
            out.append(("yes", old[0], -100))
    if new[1] != (old[1] if old else None):
        out.append(("no", round(1 - new[1], 2), 100))
        if old:
            out.append(("no", round(1 - old[1], 2), -100))
    return out


def test_a_kalshi_quoter_reacting_to_its_pushed_fills_replays_as_the_same_orders_and_money(tmp_path, monkeypatch):
    from helpers import point_at

    ks, pem = kalshi_venue(monkeypatch)
    monkeypatch.delenv("ZORVANE_KALSHI_USER_STREAM", raising=False)
    point_at(monkeypatch, kalshi_ws=ks.call("stream_url"))
    live = KalshiSkewQuoter(TICKER)
    made, failure = {}, []
    clock = [int(time.time()) * 1000]

    def delta(side, price, change):
        clock[0] += 1000  # each message its own second
        ks.call("stream_delta", TICKER, side, f"{price:.4f}", f"{change:g}", clock[0])

    def settled():
        # every fill the venue made was heard and every order sent was told accepted
        until(lambda: len(quoter_trades(live)) == len(ks.call("account")["fees"])
              and sum(e[0] == "accepted" for e in live.events) == len(live.placed),
              "the fills heard and the re-quotes sent and accepted")
        time.sleep(0.05)

    def streaming():
        return live.engine is not None and (live.engine._venue_stream() or {}).get("streaming")

    def drive():
        try:
            until(streaming, "the fill channel")
            until(lambda: ks.call("stream_subscribers", "fill") and live.engine is not None, "subscribed")
            time.sleep(0.3)  # the book feed subscribed too
            shown, crossing = None, None
            for kind, *rest in QUOTER_STEPS:
                if crossing:  # the taker's level leaves the book
                    delta(*crossing)
                    crossing = None
                if kind == "book":
                    bids, asks = rest
                    new = (float(bids[0][0]), float(asks[0][0]))
                    ks.call("set_book", TICKER, bids, asks)  # where the venue matches a taker of ours
                    for side, price, change in book_moves(shown, new):
                        delta(side, price, change)
                    shown = new
                else:
                    order_side, size, price = rest
                    until(lambda: live.resting.get(order_side, (None,))[0] == price, f"the {price} quote")
                    assert live.quote[0 if order_side == BUY else 1] == price, (live.quote, order_side, price)
                    oid = live.resting[order_side][1]
                    at = time.time()
                    f = ks.call("hit", oid, size)
                    made[f["fill_id"]] = at
                    if order_side == BUY:  # a YES ask at the bid: a NO bid at 1 - price
                        delta("no", round(1 - price, 2), size)
                        crossing = ("no", round(1 - price, 2), -size)
                    else:
                        delta("yes", price, size)
                        crossing = ("yes", price, -size)
                settled()
            # the market settles YES: the venue pays the contracts held and says so on the stream
            clock[0] += 1000
            ks.call("settle", TICKER, "yes", clock[0] / 1000)
            ks.call("stream_lifecycle", TICKER, "determined", result="yes", determination_ts=clock[0] // 1000)
            until(lambda: settlements(live), "the settlement")
        except BaseException as exc:
            failure.append(exc)
        finally:
            time.sleep(0.3)
            live.stop()

    live.on_start = lambda: threading.Thread(target=drive, daemon=True).start()
    engine = z.Engine(exchange_type="kalshi", api_url=ks.url, exchange_key=K_KEY_ID, password=pem,
                      risk_config=risk())
    data = tmp_path / "market-data"
    config = json.dumps({"api_key": K_KEY_ID, "private_key": pem})
    try:
        rec = z.Recorder(data, engine=engine, source="live-run", commit_every=0.05)
        rec.add_feed("k", "kalshi_ws", TICKER, config_json=config)
        rec.start()
        try:
            result = z.run_live(live, engine, feeds={"k": TICKER}, duration=60, poll_interval=0.01,
                                fill_interval=0.5)
        finally:
            rec.stop()
    finally:
        engine.close()
    assert not failure, failure
    assert not result.interrupted
    live_cash = ks.call("account")["cash"]
    lags = sorted(live.heard_at[fid] - at for fid, at in made.items())
    assert len(lags) == 7
    latency = lags[len(lags) // 2]
    assert 0 <= latency < 0.5

    replayed = KalshiSkewQuoter(TICKER)
    bt = z.backtest(replayed, str(data), markets=[TICKER], risk_config=risk(), venue="kalshi",
                    fees={TICKER: [{"from": None, "model": kalshi_fee(0.07)}]}, cash=K_CASH,
                    response_latency=latency)
    figures = compare(live, replayed, result, bt, live_cash)
    print(f"kalshi quoter on its fills: latency {latency * 1000:.1f} ms, {figures}")
    assert replayed.placed == live.placed
    assert quoter_trades(replayed) == quoter_trades(live)
    assert not any(e[0] == "refused" for e in live.events)
    # the replay heard each maker fill that late after the book crossed it
    makers = [lag for f, (_, lag) in zip(replayed.fills, replayed.heard) if f.is_maker]
    assert makers == [pytest.approx(latency, abs=1e-6)] * 7
    # the one taker: 5 sold at the best bid of 0.38, ceil to the cent of 0.07 x 5 x 0.38 x 0.62; makers pay none
    assert [t for t in quoter_trades(live) if not t[4]] == [(SELL, 0.38, 5.0, kalshi_fee_total(("0.38", 5, "0.07")),
                                                              False)]
    assert len(quoter_trades(live)) == 8
    held = sum(t[2] if t[0] == BUY else -t[2] for t in quoter_trades(live))
    assert settlements(live) == [(TICKER, YES, 1.0, held)] and held == 8
    hand = K_CASH - sum(t[1] * t[2] if t[0] == BUY else -t[1] * t[2] for t in quoter_trades(live)) \
        - kalshi_fee_total(("0.38", 5, "0.07")) + held * 1.0
    assert live_cash == pytest.approx(hand, abs=1e-9) and bt.final_cash == pytest.approx(hand, abs=1e-9)


# Paper trading on live data: the book simulator fed by the Polymarket stream, under the venue's terms read from
# the venue (the fake's GET /book: tick 0.01, minimum 5), its fee formula at its default rate and the account's
# cash. (book ms, bids, asks, orders); the crossing orders fill when the market's next book arrives.
PAPER_STEPS = [
    (0, [("0.50", "80")], [("0.52", "100")], [(BUY, 0.52, 10.0), (BUY, 0.515, 10.0), (BUY, 0.52, 4.0)]),
    # more than the free cash: refused; a crossing sell of part of the holding
    (1000, [("0.49", "80")], [("0.51", "100")], [(BUY, 0.51, 200.0), (SELL, 0.49, 5.0)]),
    (2000, [("0.55", "40")], [("0.57", "60")], [(BUY, 0.57, 6.0)]),
    (2500, [("0.58", "40")], [("0.60", "60")], []),
]


def test_paper_trading_on_live_data_and_its_replay_pay_the_same(tmp_path):
    plan = [(b, a, orders) for _, b, a, orders in PAPER_STEPS]
    live = Planned(TOKEN, plan, token=TOKEN)
    pm = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"])
    pm.reset()  # the market's rules: the fake's defaults, read from its GET /book
    # A fee-enabled market: the rate is read from the venue's market info, as recorded and replayed.
    pm.call("set_fee_rate", TOKEN, "0.05")

    def at(ms):
        return ("call", lambda: time.sleep(max(0.0, ms / 1000 - time.time())))

    base = int(time.time() * 1000) + 3000
    script = [("expect",)]
    for k, (ms, bids, asks, _) in enumerate(PAPER_STEPS, 1):
        script += [at(base + ms), ("send", pm_book(bids, asks, base + ms)),
                   ("call", lambda n=k: until(lambda: live.step >= n, f"step {n} acted on"))]
    from fakes.polymarket import market_resolved_message

    ms = base + 3000
    script += [at(ms), ("send", market_resolved_message(TOKEN, [TOKEN, NO_TOKEN], ms)),
               ("call", lambda: until(lambda: settlements(live), "the settlement")),
               ("call", lambda: (time.sleep(0.3), live.stop()))]
    ws = WsFake()
    ws.script(script + [("hold",)])
    data = tmp_path / "market-data"
    previous = os.environ["ZORVANE_ENDPOINTS"]
    os.environ["ZORVANE_ENDPOINTS"] = previous + f",polymarket_ws={ws.url}"
    engine = z.Engine(exchange_type="book_sim", risk_config=risk())
    try:
        rec = z.Recorder(data, engine=engine, source="paper-run", commit_every=0.05)
        rec.add_feed("pm", "polymarket_book", TOKEN)
        rec.start()
        try:
            result = z.run_live(live, engine, feeds={"pm": TOKEN}, duration=60, poll_interval=0.01,
                                fill_interval=0.1, cash=CASH)
        finally:
            rec.stop()
    finally:
        engine.close()
        os.environ["ZORVANE_ENDPOINTS"] = previous
        ws.stop()
    assert not result.interrupted and live.step == len(plan)

    replayed = Planned(TOKEN, plan, token=TOKEN)
    bt = z.backtest(replayed, str(data), markets=[TOKEN], risk_config=risk(), venue="polymarket", cash=CASH)
    figures = compare(live, replayed, result, bt, result.final_cash)
    print(f"paper trading on live data: {figures}")
    assert any("tick size 0.01" in r for r in figures["refused"])
    assert any("minimum order size" in r for r in figures["refused"])
    assert len(figures["refused"]) == 3  # the tick, the minimum and the cash
    # The venue's formula at the market's rate: shares x 0.05 x p(1 - p), floored to 0.00001, takers only.
    assert [(t[0], t[2], t[4]) for t in trades(live)] == [(BUY, 10.0, False), (SELL, 5.0, False), (BUY, 6.0, False)]
    assert [t[3] for t in trades(live)] == [pm_fee_of(repr(t[1]), t[2], "0.05") for t in trades(live)]
    assert all(abs(t[1] * 100 - round(t[1] * 100)) < 1e-9 for t in trades(live))  # every fill on the grid
    assert result.unknown_terms == bt.unknown_terms == []  # the market's own fee rate, read from the venue
