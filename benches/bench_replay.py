"""Replaying a recorded stream beside hftbacktest's numba loop on the same
stream, doing the same work, on books of 10 and of 20 levels a side: bare,
and with a one-lot quoter re-quoting at the touch every 25 ms with fills.

The stream is one market of queue_truth's generator (a whole order-by-order
book that emits the level-2 changes and the trade prints, one event per
millisecond): --events events after the opening book. A feed of the N best
levels is cut from it (`--depths`, 10 and 20 by default): the book is the
generator's plus a standing ladder of deep levels, so that N levels a side
always show; the levels that enter or leave the window are changes like any
other. Each side gets the window in its own form, built before the clock
starts:
  replay_book   each event's whole book as (n, 2N) arrays of (price, size)
                pairs and the prints as (event, price, size, aggressor) rows
                (its input is depth-bound: 2N values an event);
  the feed      recorded rows, as a recorder writes them: per event its
                prints (a message each), then one message of the levels
                that changed (the first event's whole window a snapshot);
  hftbacktest   its event rows (each event's prints, then the levels that
                changed).

Runs per depth, interleaved round by round (a fresh engine or backtest each
time; its construction not timed except where said):
  replay_book bare / + re-quoter   Engine.replay_book; the re-quoter a
                Python callable called on fills and on a 25 ms timer, which
                withdraws its quotes and posts one at the best bid
                (inventory below --max-inv) and one at the best ask
                (anything held), by Engine._requote (one call)
  feed bare / + zorvane.Quoter     the rows through backtest's native feed
                straight (_book_feed_new/_add/_end/_run, as backtest's
                loop calls them for a strategy without a fill callback:
                fills kept natively; timed from the rows added), with
                zorvane.Quoter(requote=0.025, size=1,
                max_inventory=--max-inv) attached natively; the feed
                builds its next batch of events on a thread of its own
                while the current one replays (a second core), and the
                "one thread" rows the same without it (ahead=False)
  backtest() bare / + Quoter / + Python on_book   zorvane.backtest over
                the rows written as a dataset with zorvane.data.ParquetWriter
                (book_updates and trades): its replay time (result.wall_secs:
                rows read, merged and replayed after the set-up) and the
                whole call's; the Python quoter follows Quoter's rules in
                on_book and re-quotes with Strategy.requote(keep=True)
  hftbacktest bare        one elapse over the whole stream, no orders
  hftbacktest quoter      an @njit loop over HashMapMarketDepthBacktest
                stepping one event at a time, re-quoting on a fill or the
                timer as replay_book's re-quoter does
  hftbacktest timer       an @njit loop of elapse(25 ms) and a re-quote by
                Quoter's rules (an order resting at the price and size
                wanted is left in place): the peer of the Quoter runs
All use the queue model of power 2 with the prints (hftbacktest's
no-partial-fill exchange; one-lot orders), zero latency, no fees. numba's
compile and our first calls (on a short stream) are timed apart and left
out. Printed: median events/s (the stream's events over the time) with its
range over the rounds, the fills each made (a check that both did the same
work), the load average before and after, and ours as a share of the
hftbacktest run set against it, per round (above 1: faster; the goal is
1.2x).

    python benches/bench_replay.py [--events 100000] [--rounds 7] [--depths 10,20] [--timer 0.025] [--only feed,hbt]
    python benches/bench_replay.py --fast      (30,000 events, 3 rounds)
"""

from __future__ import annotations

import argparse
import logging
import math
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import permissive_risk  # noqa: E402
os.environ.setdefault("ZORVANE_LOG", "error")  # engines closed with lots open warn
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spinning beside the timed loops
os.environ["ZORVANE_READ_CACHE_MB"] = "0"  # every run reads its files: the timings are of reading, not of memory

import numpy as np  # noqa: E402

import queue_truth as qt  # noqa: E402

MARKET = "m"
T0 = qt.T0  # seconds, event 0
STEP = 0.001  # one event per millisecond
HBT_BASE_NS = 1_000_000_000
HBT_STEP_NS = 1_000_000
GOAL = 1.2
# The standing deep levels: far from where the balanced stream's prices go
# (its fair value stays within a few ticks of 50).
LADDER_SIZE = 100
BID_LADDER = range(11, 31)
ASK_LADDER = range(70, 90)


def windows(stream, depth):
    """Per event: (prints, bids, asks, changes), the book's N best levels a
    side as (tick, size) lists best first, and the changes of that window
    from the event before as (is_bid, tick, new size; 0 = gone)."""
    out = []
    prev = ({}, {})
    for _, prints, bids, asks in qt.replay_books(stream):
        b = dict.fromkeys(BID_LADDER, LADDER_SIZE)
        for t, s in bids.items():
            b[t] = b.get(t, 0) + s
        a = dict.fromkeys(ASK_LADDER, LADDER_SIZE)
        for t, s in asks.items():
            a[t] = a.get(t, 0) + s
        wb = sorted(b.items(), reverse=True)[:depth]
        wa = sorted(a.items())[:depth]
        now = (dict(wa), dict(wb))
        changes = []
        for is_bid in (1, 0):
            old, new = prev[is_bid], now[is_bid]
            for t, s in new.items():
                if old.get(t) != s:
                    changes.append((is_bid, t, s))
            for t in old:
                if t not in new:
                    changes.append((is_bid, t, 0))
        prev = now
        out.append((prints, wb, wa, changes))
    return out


def replay_arrays(stream, win, depth):
    """times (n,), bids and asks (n, 2N) with each event's window (NaN
    padding), trades (m, 4): what replay_book takes."""
    n = len(win)
    bids = np.full((n, 2 * depth), np.nan)
    asks = np.full((n, 2 * depth), np.nan)
    for i, (_, b, a, _) in enumerate(win):
        for k, (t, s) in enumerate(b):
            bids[i, 2 * k] = t * qt.TICK
            bids[i, 2 * k + 1] = s
        for k, (t, s) in enumerate(a):
            asks[i, 2 * k] = t * qt.TICK
            asks[i, 2 * k + 1] = s
    # (event, price, size, aggressor: 0 Buy, 1 Sell)
    trades = np.array([(e, t * qt.TICK, float(q), 0.0 if b else 1.0) for e, t, q, b in stream.trades],
                      dtype=float).reshape(-1, 4)
    times = T0 + STEP * np.arange(n)
    return times, bids, asks, trades


def hbt_rows(win):
    """The window as hftbacktest's event rows: each event's prints, then its
    changed levels, at BASE + k ms."""
    from hftbacktest import BUY_EVENT, DEPTH_EVENT, EXCH_EVENT, LOCAL_EVENT, SELL_EVENT, TRADE_EVENT
    from hftbacktest.types import event_dtype

    both = EXCH_EVENT | LOCAL_EVENT
    rows = []
    for k, (prints, _, _, changes) in enumerate(win):
        ts = HBT_BASE_NS + k * HBT_STEP_NS
        for t, s, b in prints:
            rows.append((both | TRADE_EVENT | (BUY_EVENT if b else SELL_EVENT), ts, ts, t * qt.TICK, float(s), 0, 0,
                         0.0))
        for is_bid, t, s in changes:
            rows.append((both | DEPTH_EVENT | (BUY_EVENT if is_bid else SELL_EVENT), ts, ts, t * qt.TICK, float(s), 0,
                         0, 0.0))
    return np.array(rows, event_dtype)


# ---------------------------------------------------------------- replay_book

def new_engine():
    import zorvane
    return zorvane.Engine(exchange_type="book_sim", paper_fee_rate=0.0, fill_model="queue", fill_lambda=2.0,
                          risk_config=permissive_risk())


def has_requote():
    import zorvane
    return hasattr(zorvane.Engine, "_requote")


class Requote:
    """The quoter replay_book calls on its fills and timers; its quotes are
    post-only (OrderRequest's default)."""

    def __init__(self, e, times, bids, asks, max_inv, one_call):
        import zorvane
        self.e = e
        self.t0 = float(times[0])
        self.bid = bids[:, 0].tolist()
        self.ask = asks[:, 0].tolist()
        self.max_inv = max_inv
        self.inv = 0.0
        self.calls = 0
        self.buy = zorvane.OrderSide.Buy
        self.sell = zorvane.OrderSide.Sell
        self.yes = zorvane.Side.Yes
        self.request = zorvane.OrderRequest
        self.requote = getattr(e, "_requote", None) if one_call else None

    def __call__(self, t, fills):
        self.calls += 1
        for f in fills:
            self.inv += f.size if f.order_side == self.buy else -f.size
        i = round((t - self.t0) / STEP)
        bid, ask = self.bid[i], self.ask[i]
        quotes = []
        if self.inv < self.max_inv and not math.isnan(bid):
            quotes.append((self.buy, bid, 1.0))
        if self.inv >= 1.0 and not math.isnan(ask):
            quotes.append((self.sell, ask, 1.0))
        if self.requote is not None:
            self.requote(MARKET, quotes)
            return
        e = self.e
        e.cancel_market(MARKET)
        for side, price, size in quotes:
            e.submit_order(self.request(MARKET, self.yes, side, size, price))


def run_replay(data, timer, max_inv, strategy, one_call=True):
    times, bids, asks, trades = data
    e = new_engine()
    q = Requote(e, times, bids, asks, max_inv, one_call) if strategy else None
    t0 = time.perf_counter()
    fills = e.replay_book(MARKET, times, bids, asks, trades, q, timer if strategy else None)
    secs = time.perf_counter() - t0
    e.close()
    return secs, len(fills), (q.calls if q else 0)


# ---------------------------------------------------------------- hftbacktest

_loops = None


def hbt_loops():
    global _loops
    if _loops is not None:
        return _loops
    from hftbacktest import GTX, LIMIT
    from numba import njit

    filled = 3  # hftbacktest.order.FILLED

    @njit
    def quoter(hbt, n_events, step, timer_ns, max_inv):
        next_id = 0
        bid_id = 0
        ask_id = 0
        inv = 0.0
        nfills = 0
        calls = 0
        hbt.elapse(0)  # the opening book
        next_timer = (hbt.current_timestamp // timer_ns) * timer_ns + timer_ns
        for k in range(n_events + 1):
            if k > 0 and hbt.elapse(step) > 1:
                break
            due = False
            values = hbt.orders(0).values()
            while values.has_next():
                o = values.get()
                if o.status == filled:
                    if o.order_id == bid_id or o.order_id == ask_id:
                        inv += o.qty if o.order_id == bid_id else -o.qty
                        nfills += 1
                        due = True
                        if o.order_id == bid_id:
                            bid_id = 0
                        else:
                            ask_id = 0
            hbt.clear_inactive_orders(0)
            now = hbt.current_timestamp
            if now >= next_timer:
                due = True
                next_timer = (now // timer_ns) * timer_ns + timer_ns
            if not due:
                continue
            calls += 1
            if bid_id != 0:
                hbt.cancel(0, bid_id, False)
                bid_id = 0
            if ask_id != 0:
                hbt.cancel(0, ask_id, False)
                ask_id = 0
            depth = hbt.depth(0)
            bb = depth.best_bid_tick
            ba = depth.best_ask_tick
            if inv < max_inv and 0 < bb < 100_000:
                next_id += 1
                hbt.submit_buy_order(0, next_id, bb * depth.tick_size, 1.0, GTX, LIMIT, False)
                bid_id = next_id
            if inv >= 1.0 and 0 < ba < 100_000:
                next_id += 1
                hbt.submit_sell_order(0, next_id, ba * depth.tick_size, 1.0, GTX, LIMIT, False)
                ask_id = next_id
        return nfills, calls

    @njit
    def timer_quoter(hbt, timer_ns, max_inv):
        """zorvane.Quoter's rule: every timer_ns, quotes at the touch (one
        lot a side within the band), leaving an order that rests at the
        price and size wanted in its place."""
        next_id = 0
        bid_id = 0
        ask_id = 0
        bid_tick = 0
        ask_tick = 0
        bid_q = 0.0
        ask_q = 0.0
        nfills = 0
        calls = 0
        hbt.elapse(0)  # the opening book
        while True:
            bid_live = False
            ask_live = False
            values = hbt.orders(0).values()
            while values.has_next():
                o = values.get()
                if o.status == filled:
                    nfills += 1
                elif o.status == 1 and o.req == 0:  # resting, nothing in flight
                    if o.order_id == bid_id:
                        bid_live = True
                    elif o.order_id == ask_id:
                        ask_live = True
            hbt.clear_inactive_orders(0)
            if not bid_live:
                bid_id = 0
            if not ask_live:
                ask_id = 0
            depth = hbt.depth(0)
            bb = depth.best_bid_tick
            ba = depth.best_ask_tick
            if 0 < bb < ba < 100_000:
                calls += 1
                inv = hbt.position(0)
                want_b = min(1.0, max_inv - inv) if inv < max_inv else 0.0
                want_a = min(1.0, inv) if inv >= 1.0 else 0.0
                if bid_id != 0 and (bid_tick != bb or bid_q != want_b):
                    hbt.cancel(0, bid_id, False)
                    bid_id = 0
                if ask_id != 0 and (ask_tick != ba or ask_q != want_a):
                    hbt.cancel(0, ask_id, False)
                    ask_id = 0
                if bid_id == 0 and want_b > 0.0:
                    next_id += 1
                    hbt.submit_buy_order(0, next_id, bb * depth.tick_size, want_b, GTX, LIMIT, False)
                    bid_id, bid_tick, bid_q = next_id, bb, want_b
                if ask_id == 0 and want_a > 0.0:
                    next_id += 1
                    hbt.submit_sell_order(0, next_id, ba * depth.tick_size, want_a, GTX, LIMIT, False)
                    ask_id, ask_tick, ask_q = next_id, ba, want_a
            if hbt.elapse(timer_ns) != 0:
                break
        return nfills, calls

    @njit
    def bare(hbt, span):
        hbt.elapse(span)
        return 0

    _loops = (quoter, bare, timer_quoter)
    return _loops


def new_backtest(rows):
    from hftbacktest import BacktestAsset, HashMapMarketDepthBacktest
    asset = (BacktestAsset().data(rows).linear_asset(1.0).constant_order_latency(0, 0).no_partial_fill_exchange()
             .trading_value_fee_model(0.0, 0.0).tick_size(qt.TICK).lot_size(1.0).power_prob_queue_model(2.0))
    return HashMapMarketDepthBacktest([asset])


def run_hbt(rows, n_events, timer, max_inv, strategy):
    quoter, bare, timer_quoter = hbt_loops()
    hbt = new_backtest(rows)
    t0 = time.perf_counter()
    if strategy == "timer":
        nfills, calls = timer_quoter(hbt, int(round(timer * 1e9)), float(max_inv))
    elif strategy:
        nfills, calls = quoter(hbt, n_events, HBT_STEP_NS, int(round(timer * 1e9)), float(max_inv))
    else:
        bare(hbt, (n_events + 1) * HBT_STEP_NS)
        nfills = calls = 0
    secs = time.perf_counter() - t0
    hbt.close()
    return secs, nfills, calls


# ---------------------------------------------------------------- the feed

def feed_columns(stream, win):
    """The window as recorded rows, the columns backtest's feed takes (time,
    market index, kind 0 snapshot / 1 delta / 2 trade, side 0 bid or buy /
    1 ask or sell, price, size, message number): per event its prints (a
    message each), then one message of the levels that changed (the first
    event's whole window as a snapshot)."""
    t, kind, side, price, size, seq = [], [], [], [], [], []
    msg = 0
    for k, (prints, b, a, changes) in enumerate(win):
        ts = T0 + STEP * k
        for tick, s, is_buy in prints:
            msg += 1
            t.append(ts), kind.append(2), side.append(0 if is_buy else 1), price.append(tick * qt.TICK)
            size.append(float(s)), seq.append(msg)
        rows = ([(1, tk, s) for tk, s in b] + [(0, tk, s) for tk, s in a]) if k == 0 else changes
        if not rows:
            continue
        msg += 1
        for is_bid, tick, s in rows:
            t.append(ts), kind.append(0 if k == 0 else 1), side.append(0 if is_bid else 1)
            price.append(tick * qt.TICK), size.append(float(s)), seq.append(msg)
    return (np.array(t), np.zeros(len(t), np.int32), np.array(kind, np.int8), np.array(side, np.int8),
            np.array(price), np.array(size), np.array(seq, np.int64))


def write_dataset(root, cols):
    """The rows as a recorded dataset (book_updates and trades, written by
    zorvane.data.ParquetWriter as the recorder writes them)."""
    import pyarrow as pa
    from zorvane.data import ParquetWriter

    t, _, kind, side, price, size, seq = cols
    book, trade = kind != 2, kind == 2
    nb, nt = int(book.sum()), int(trade.sum())
    books = pa.table({
        "id": np.arange(1, nb + 1, dtype=np.int64), "seq": seq[book], "market_id": pa.array([MARKET] * nb),
        "kind": pa.array(np.where(kind[book] == 0, "snapshot", "delta")),
        "side": pa.array(np.where(side[book] == 0, "bid", "ask")), "price": price[book], "size": size[book],
        "timestamp": t[book], "recorded_at": t[book]})
    trades = pa.table({
        "id": np.arange(1, nt + 1, dtype=np.int64), "seq": seq[trade], "market_id": pa.array([MARKET] * nt),
        "trade_id": pa.array([f"t{i}" for i in range(nt)]), "price": price[trade], "size": size[trade],
        "aggressor": pa.array(np.where(side[trade] == 0, "buy", "sell")), "timestamp": t[trade],
        "recorded_at": t[trade]})
    with ParquetWriter(root, "bench", resumable=False) as w:
        w.commit_tables([("book_updates", books, books.column("id").to_numpy()),
                         ("trades", trades, trades.column("id").to_numpy())])


def native_quoter(timer, max_inv):
    """zorvane.Quoter at the touch, one lot a side within the band, re-quoting
    at the first event `timer` seconds after its last re-quote."""
    import zorvane
    return zorvane.Quoter(MARKET, size=1.0, max_inventory=float(max_inv), requote=timer, tick=qt.TICK)


def py_requoter(timer, max_inv):
    """The same rules as a Python strategy: on_book re-quotes through
    Strategy.requote (keep=True) at the first book `timer` seconds after the
    last re-quote; on_fill keeps the inventory."""
    import zorvane

    class PyRequote(zorvane.Strategy):
        def on_start(self):
            self.inv = 0.0
            self.last = -math.inf
            self.buy = zorvane.OrderSide.Buy

        def on_fill(self, fill):
            self.inv += fill.size if fill.order_side == self.buy else -fill.size

        def on_book(self, market_id, book):
            now = self.now
            if now - self.last < timer:
                return
            bb, ba = book.best_bid(), book.best_ask()
            if bb is None or ba is None:
                return
            self.last = now
            inv = self.inv
            self.requote(market_id, bids=[(bb[0], min(1.0, max_inv - inv))] if inv < max_inv else (),
                         asks=[(ba[0], min(1.0, inv))] if inv >= 1.0 else (), keep=True)

    return PyRequote()


def run_feed(cols, spec, ahead=True):
    """The rows through backtest's native feed straight (its _book_feed_*
    calls, as backtest's loop makes them for a strategy without a fill
    callback: fills kept natively, no return per fill), the native
    quoter attached when `spec`: (seconds, fills, events). Timed from the
    rows added to the last event replayed."""
    import _zorvane as z
    new, add, end, run, peek, starved = (getattr(z, f"_book_feed_{n}") for n in
                                        ("new", "add", "end", "run", "peek", "starved"))
    e = new_engine()
    e._set_run_time(float(cols[0][0]))
    if spec is not None:
        e._set_quoter(spec)
    fills = events = 0
    t0 = time.perf_counter()
    feed = new(-math.inf, 1 << 14, 1 << 15, 1, ahead)
    add(feed, *cols, 0, [MARKET])
    end(feed, 0)
    nxt = peek(feed)
    realized = 0.0
    while nxt == nxt:
        # As backtest runs a strategy that takes no fill one at a time: its
        # fills kept natively (P&L shares, marks, equity), the quoter's turn after each.
        ran, _, got, _, nxt, _, _, _, realized = run(feed, e, math.inf, 0, [], realized, False)
        events += ran
        fills += len(got)
    secs = time.perf_counter() - t0
    assert starved(feed) < 0
    e.close()
    return secs, fills, events


def run_backtest(root, strategy):
    """zorvane.backtest over the dataset: (replay seconds (result.wall_secs:
    rows read, merged and replayed, after the set-up), fills, events, whole
    call's seconds)."""
    import zorvane
    t0 = time.perf_counter()
    r = zorvane.backtest(strategy, root, progress=False, fill_model="queue", fill_lambda=2.0, paper_fee_rate=0.0,
                         risk_config=permissive_risk())
    whole = time.perf_counter() - t0
    out = (r.wall_secs, len(r.fills), r.events, whole)
    r.engine.close()
    return out


# ---------------------------------------------------------------- main

def rate(events, runs):
    rates = [events / r[0] for r in runs]
    return rates, statistics.median(rates)


# (key, label, hftbacktest's run it is set against)
OURS = (
    ("replay_book bare", "replay_book, whole books", "hbt bare"),
    ("feed bare", "feed of changes (_book_feed_*)", "hbt bare"),
    ("feed 1t bare", "feed of changes, one thread", "hbt bare"),
    ("backtest bare", "backtest() over Parquet", "hbt bare"),
    ("replay_book quoter", "replay_book + Python on_event (_requote)", "hbt quoter"),
    ("feed Quoter", "feed + zorvane.Quoter (native)", "hbt timer"),
    ("feed 1t Quoter", "feed + zorvane.Quoter, one thread", "hbt timer"),
    ("backtest Quoter", "backtest() + zorvane.Quoter", "hbt timer"),
    ("backtest PyRequote", "backtest() + Python on_book, Strategy.requote", "hbt timer"),
)
HBT = (
    ("hbt bare", "hftbacktest elapse over the stream"),
    ("hbt quoter", "hftbacktest @njit, each event: fills or timer"),
    ("hbt timer", "hftbacktest @njit, elapse(25 ms) + re-quote"),
)


def one_round(runs, data, cols, root, rows, n_events, timer, max_inv, one_call, only):
    """Each run once, ours and hftbacktest's alternating."""
    spec = native_quoter(timer, max_inv)._native_quoter()
    todo = [
        ("replay_book bare", lambda: run_replay(data, timer, max_inv, False)),
        ("hbt bare", lambda: run_hbt(rows, n_events, timer, max_inv, False)),
        ("feed bare", lambda: run_feed(cols, None)),
        ("feed 1t bare", lambda: run_feed(cols, None, False)),
        ("backtest bare", lambda: run_backtest(root, __import__("zorvane").Strategy())),
        ("replay_book quoter", lambda: run_replay(data, timer, max_inv, True, one_call)),
        ("hbt quoter", lambda: run_hbt(rows, n_events, timer, max_inv, True)),
        ("feed Quoter", lambda: run_feed(cols, spec)),
        ("feed 1t Quoter", lambda: run_feed(cols, spec, False)),
        ("hbt timer", lambda: run_hbt(rows, n_events, timer, max_inv, "timer")),
        ("backtest Quoter", lambda: run_backtest(root, native_quoter(timer, max_inv))),
        ("backtest PyRequote", lambda: run_backtest(root, py_requoter(timer, max_inv))),
    ]
    for key, fn in todo:
        if key.startswith("hbt") and rows is None:
            continue
        if only and not any(key.startswith(o) for o in only):
            continue
        runs.setdefault(key, []).append(fn())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, default=None, help="events (100,000; --fast 30,000)")
    ap.add_argument("--rounds", type=int, default=None, help="interleaved rounds (7; --fast 3)")
    ap.add_argument("--depths", default="10,20", help="levels a side of the feed, comma separated")
    ap.add_argument("--kind", default="balanced", choices=sorted(qt.KINDS))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timer", type=float, default=0.025, help="the re-quoter's timer, seconds (events are 1 ms apart)")
    ap.add_argument("--max-inv", type=float, default=float(qt.MAX_INVENTORY))
    ap.add_argument("--only", default="", help="runs whose names start so, comma separated (e.g. 'feed,hbt')")
    ap.add_argument("--fast", action="store_true")
    args = ap.parse_args()
    events = args.events or (30_000 if args.fast else 100_000)
    rounds = args.rounds or (3 if args.fast else 7)
    depths = [int(d) for d in args.depths.split(",")]
    only = [o for o in args.only.split(",") if o]
    # The dataset names no venue, so no venue's order rules apply (said once per backtest otherwise).
    logging.getLogger("zorvane.backtest").setLevel(logging.ERROR)

    import shutil
    import tempfile

    from bench_common import environment, load_line
    environment("replay vs hftbacktest: N-level books, bare and with a re-quoter",
                peers=("hftbacktest", "numba", "numpy", "pyarrow"))
    stream = qt.generate(args.kind, events, args.seed, quoter=False)
    n = stream.n_events + 1
    try:
        import hftbacktest  # noqa: F401
        with_hbt = True
    except ImportError:
        with_hbt = False
        print("hftbacktest is not installed (pip install -r requirements-bench.txt): ours only")
    one_call = has_requote()
    print(f"stream: {args.kind}, seed {args.seed}: {n} events, {len(stream.trades)} prints; re-quoter timer "
          f"{args.timer * 1e3:g} ms; replay_book's Python re-quoter by "
          f"{'Engine._requote (one call)' if one_call else 'cancel_market + submit_order x2'}")

    tmp = tempfile.mkdtemp(prefix="zorvane-bench-replay-")
    try:
        # Warm-up, timed apart: numba's compile (the first calls), and our first calls (imports, first engine).
        warm = qt.generate(args.kind, 300, args.seed + 1000, quoter=False)
        t0 = time.perf_counter()
        for depth in depths:
            win = windows(warm, depth)
            cols = feed_columns(warm, win)
            root = os.path.join(tmp, f"warm{depth}")
            write_dataset(root, cols)
            scratch = {}
            one_round(scratch, replay_arrays(warm, win, depth), cols, root, None, warm.n_events, args.timer,
                      args.max_inv, one_call, only)
        print(f"our warm-up (first calls of every run on a 300-event stream, imports included) "
              f"{time.perf_counter() - t0:.2f} s, not counted")
        if with_hbt:
            t0 = time.perf_counter()
            win = windows(warm, depths[0])
            for strat in (True, False, "timer"):
                run_hbt(hbt_rows(win), warm.n_events, args.timer, args.max_inv, strat)
            print(f"numba compile (first calls, on a 300-event stream) {time.perf_counter() - t0:.2f} s, not counted")

        table = []
        for depth in depths:
            win = windows(stream, depth)
            data = replay_arrays(stream, win, depth)
            rows = hbt_rows(win) if with_hbt else None
            cols = feed_columns(stream, win)
            root = os.path.join(tmp, f"d{depth}")
            write_dataset(root, cols)
            changes = sum(len(w[3]) for w in win)
            print(f"\n{depth} levels a side: {changes / n:.2f} changed levels per event; the feed's rows "
                  f"{len(cols[0]):,} ({int((cols[2] == 2).sum()):,} prints)"
                  + (f"; {len(rows):,} hftbacktest rows" if rows is not None else ""))
            runs = {}
            load0 = os.getloadavg()
            for _ in range(rounds):
                one_round(runs, data, cols, root, rows, stream.n_events, args.timer, args.max_inv, one_call, only)
            load1 = os.getloadavg()
            print(f"  median (min-max) over {rounds} interleaved rounds of the {n:,} stream events; load average "
                  f"{load0[0]:.2f} before, {load1[0]:.2f} after")
            for key, label in HBT:
                if key in runs:
                    rates, med = rate(n, runs[key])
                    print(f"  {label:<48} {med / 1e6:6.2f}M ev/s ({min(rates) / 1e6:.2f}-{max(rates) / 1e6:.2f}) "
                          f"fills {runs[key][0][1]:>5}")
            for key, label, peer in OURS:
                if key not in runs:
                    continue
                rates, med = rate(n, runs[key])
                line = (f"  {label:<48} {med / 1e6:6.2f}M ev/s ({min(rates) / 1e6:.2f}-{max(rates) / 1e6:.2f}) "
                        f"fills {runs[key][0][1]:>5}")
                if key.startswith("backtest"):
                    whole = [n / r[3] for r in runs[key]]
                    line += f"; whole call {statistics.median(whole) / 1e6:.2f}M ev/s"
                if peer in runs:
                    hbt, hbt_med = rate(n, runs[peer])
                    ratios = [x / y for x, y in zip(rates, hbt)]
                    r_med = statistics.median(ratios)
                    line += f" | {r_med:.2f}x ({min(ratios):.2f}-{max(ratios):.2f}) of {peer}"
                    table.append((depth, label, med, hbt_med, r_med, min(ratios), max(ratios),
                                  runs[key][0][1], runs[peer][0][1]))
                print(line)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    if table:
        print("\n| levels | ours | ours M ev/s | hftbacktest M ev/s | ratio (median [min, max]) | fills ours / hbt "
              "| goal 1.2x |")
        print("|---|---|---|---|---|---|---|")
        for depth, label, ours, hbt, r, lo, hi, f1, f2 in table:
            print(f"| {depth} | {label} | {ours / 1e6:.2f} | {hbt / 1e6:.2f} | {r:.2f}x [{lo:.2f}, {hi:.2f}] | "
                  f"{f1} / {f2} | {'met' if r >= GOAL else 'missed'} |")
    print(load_line())


if __name__ == "__main__":
    main()
