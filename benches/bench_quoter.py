"""Quoting strategies end to end, and what the Python path costs per event.

Over bench_backtest's recorded dataset (one market, book snapshots and
deltas, prints at the touch):

* our overhead per on_book: an empty on_book run by the native event loop and
  by the loop it replaced (a return to Python at every event), each less the
  native replay (no on_book) and less a bare Python call of the same method;
* a re-quote (cancel the market's quotes, place a bid and an ask): one
  Strategy.requote call against cancel_market and two submit_order;
* end to end, dataset on disk to the run's P&L: zorvane.Quoter (native),
  zorvane.PyQuoter (its Python twin, on_book), a touch quoter written by
  hand in Python (on_book comparing the touch with the last, the same
  orders and fills as Quoter) and hftbacktest's touch maker compiled with
  numba (a loop over wait_next_feed, the way its users write one), on the
  same messages. hftbacktest runs in this interpreter when it imports here
  (it needs numpy below 2.3), else in --hbt-python's, a round of it after
  each round of ours; its data
  are converted once to its event arrays (not timed; its run loads them
  from disk) and its exchange is the no-partial-fill one: its partial-fill
  exchange stops with InvalidOrderStatus (code 14) on this data (an order
  whose fill takes exactly what it has left stays in its book as filled
  and the next print fills it again). Each side is timed warm (a first
  round, numba's compile included, reported apart), interleaved, median
  and range of --repeat rounds.

The same rows, and an imbalance quoter (the top three levels of each side
read at every book, the quotes skewed by their size imbalance, re-quoted
after a fill) in four forms (Python reading bids(3)/asks(3), Python reading
imbalance(3), the first watching the top 3 levels, CompiledQuoter with a
numba cfunc) against hftbacktest's imbalance maker of the same rule, on
bench_backtest's day or (--day busy) its busy day, where the touch moves at
two book events in three; the calls each strategy gets a run are counted
in a run apart.

With --first N, also N rounds of each quoter's first backtest in a fresh
process (its imports timed apart) beside hftbacktest's first run in a fresh
process (numba compiled first on the data's first rows, timed apart), and
each process's peak RSS; run under `taskset -c 0` for one core.

    python benches/bench_quoter.py [--events 1000000] [--day page|busy] [--repeat 3] [--first 3]
        [--hbt-python /path/to/python] [--rows PREFIXES] [--json PATH]
"""

import argparse
import json
import logging
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("ZORVANE_LOG", "warn,_zorvane::engine=error,_zorvane::risk=error")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spinning beside the timed loops
os.environ["ZORVANE_READ_CACHE_MB"] = "0"  # every run reads its files: the timings are of reading, not of memory

import numpy as np  # noqa: E402

from bench_common import environment, load_line, permissive_risk  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TICK = 0.01
SIZE = 5.0
BAND = 50.0


def strategies():
    import zorvane

    class Native(zorvane.Strategy):
        """No callbacks: the native replay alone."""

    class EmptyOnBook(zorvane.Strategy):
        def on_book(self, market_id, book):
            pass

    return Native, EmptyOnBook


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def backtest(strategy, root, **kw):
    import zorvane

    r = zorvane.backtest(strategy, root, seed=1, progress=False, risk_config=permissive_risk(), **kw)
    out = (r.events, len(r.fills), r.total_pnl())
    r.engine.close()
    return out


def bare_call_ns(n=2_000_000):
    """A Python method of two arguments called n times from a loop, per call."""
    _, EmptyOnBook = strategies()
    s = EmptyOnBook()
    f = s.on_book
    book = object()
    t0 = time.perf_counter()
    for _ in range(n):
        f("m0", book)
    return (time.perf_counter() - t0) / n * 1e9


def overhead(root, repeat):
    from zorvane.backtest import _settings

    Native, EmptyOnBook = strategies()
    bare = bare_call_ns()
    rows = {"native": [], "loop": [], "stepped": []}
    events = 0
    for _ in range(repeat + 1):
        t, (events, _, _) = timed(lambda: backtest(Native(), root))
        rows["native"].append(t)
        t, _ = timed(lambda: backtest(EmptyOnBook(), root))
        rows["loop"].append(t)
        _settings.NATIVE_STEPS = False
        try:
            t, _ = timed(lambda: backtest(EmptyOnBook(), root))
        finally:
            _settings.NATIVE_STEPS = True
        rows["stepped"].append(t)
    med = {k: statistics.median(v[1:]) for k, v in rows.items()}
    print(f"per on_book, {events:,} events: a bare Python call {bare:.0f} ns")
    for name, label in (("loop", "native event loop"), ("stepped", "return to Python per event (before)")):
        per = (med[name] - med["native"]) / events * 1e9
        print(f"  {label:<40} {per:7.0f} ns over the native replay; our own beyond the call "
              f"{per - bare:7.0f} ns")


def requote_cost(n=20_000):
    import zorvane
    import _zorvane as z

    e = zorvane.Engine(exchange_type="book_sim", risk_config=permissive_risk())
    e.update_book("m", [(0.45, 100.0)], [(0.55, 100.0)], 1.0)
    s = zorvane.Strategy()
    s.engine = e
    e._requote("m", [("buy", 0.55, 100.0)])  # stock to sell: taken from the book at the next tick
    e.tick("m", 0.5)
    bids = [(0.44, 1.0)]
    asks = [(0.56, 1.0)]
    t0 = time.perf_counter()
    for i in range(n):
        bids[0] = (0.40 + 0.01 * (i % 3), 1.0)
        s.requote("m", bids, asks)
        e.tick("m", 0.5)  # as a replay does between events: the venue drops its closed orders there
    one = (time.perf_counter() - t0) / n * 1e6
    Yes, Buy, Sell = z.Side.Yes, z.OrderSide.Buy, z.OrderSide.Sell
    t0 = time.perf_counter()
    for i in range(n):
        e.cancel_market("m")
        e.submit_order(z.OrderRequest("m", Yes, Buy, 1.0, 0.40 + 0.01 * (i % 3), post_only=False))
        e.submit_order(z.OrderRequest("m", Yes, Sell, 1.0, 0.56, post_only=False))
        e.tick("m", 0.5)
    three = (time.perf_counter() - t0) / n * 1e6
    e.close()
    print(f"a re-quote (cancel the market's 2 quotes, place 2) and a tick: Strategy.requote {one:.2f} us; "
          f"cancel_market + 2 submit_order {three:.2f} us")


# --- hftbacktest ---------------------------------------------------------------------------------

def hbt_events(root, out_path):
    """The dataset's messages as hftbacktest's event rows (snapshots turned
    into the level changes from the book before, as its feed would carry
    them), written to out_path."""
    import pyarrow.parquet as pq

    books = pq.read_table([p for p in _files(root, "book_updates")][0]).to_pandas()
    trades = pq.read_table([p for p in _files(root, "trades")][0]).to_pandas()
    EXCH, LOCAL, DEPTH, TRADE, BUY, SELL = 1 << 31, 1 << 30, 1, 2, 1 << 29, 1 << 28
    both = EXCH | LOCAL
    rows = []
    book = {0: {}, 1: {}}
    b_seq, b_kind, b_side = books["seq"].to_numpy(), books["kind"].to_numpy(), books["side"].to_numpy()
    b_px, b_sz, b_t = books["price"].to_numpy(), books["size"].to_numpy(), books["recorded_at"].to_numpy()
    t_seq, t_px, t_sz = trades["seq"].to_numpy(), trades["price"].to_numpy(), trades["size"].to_numpy()
    t_t, t_ag = trades["recorded_at"].to_numpy(), trades["aggressor"].to_numpy()
    i = j = 0
    nb, nt = len(b_seq), len(t_seq)
    while i < nb or j < nt:
        if j < nt and (i >= nb or t_seq[j] < b_seq[i]):
            ns = int(round(t_t[j] * 1e9))
            rows.append((both | TRADE | (BUY if t_ag[j] == "buy" else SELL), ns, ns, t_px[j], t_sz[j], 0, 0, 0.0))
            j += 1
            continue
        seq, ns = b_seq[i], int(round(b_t[i] * 1e9))
        k = i
        while k < nb and b_seq[k] == seq:
            k += 1
        if b_kind[i] == "snapshot":
            new = {0: {}, 1: {}}
            for r in range(i, k):
                new[0 if b_side[r] == "bid" else 1][b_px[r]] = b_sz[r]
            for s in (0, 1):
                for p in set(book[s]) | set(new[s]):
                    q = new[s].get(p, 0.0)
                    if book[s].get(p, 0.0) != q:
                        rows.append((both | DEPTH | (BUY if s == 0 else SELL), ns, ns, p, q, 0, 0, 0.0))
            book = new
        else:
            for r in range(i, k):
                s = 0 if b_side[r] == "bid" else 1
                book[s][b_px[r]] = b_sz[r]
                if b_sz[r] == 0:
                    del book[s][b_px[r]]
                rows.append((both | DEPTH | (BUY if s == 0 else SELL), ns, ns, b_px[r], b_sz[r], 0, 0, 0.0))
        i = k
    dtype = np.dtype([("ev", "u8"), ("exch_ts", "i8"), ("local_ts", "i8"), ("px", "f8"), ("qty", "f8"),
                      ("order_id", "u8"), ("ival", "i8"), ("fval", "f8")], align=True)
    np.savez_compressed(out_path, data=np.array(rows, dtype))
    # the first rows alone: numba compiles on them, so that a fresh process's first run is timed apart
    np.savez_compressed(out_path.replace(".npz", "_head.npz"), data=np.array(rows[:5000], dtype))
    return len(rows)


def _files(root, table):
    for dirpath, _, names in os.walk(os.path.join(root, table)):
        for n in sorted(names):
            if n.endswith(".parquet"):
                yield os.path.join(dirpath, n)


HBT_SCRIPT = r'''
import json, sys, time
import numpy as np
from numba import njit
from hftbacktest import BacktestAsset, HashMapMarketDepthBacktest, GTX, LIMIT

LO, HI = 0.35, 0.65  # the imbalance quoter's skew thresholds (bench_quoter.py's SKEW)

@njit
def touch_maker(hbt, size, band):
    bid_id = 0; ask_id = 0; bid_px = 0.0; ask_px = 0.0; next_id = 0; pos = 0.0; feeds = 0
    while True:
        r = hbt.wait_next_feed(False, 1_000_000_000_000)
        if r == 1:
            break
        if r > 3:
            return -r  # the backtest's error code: it stays in it
        if r != 2:
            continue
        feeds += 1
        pos = hbt.position(0)
        bid_live = False
        ask_live = False
        values = hbt.orders(0).values()
        while values.has_next():
            o = values.get()
            if (o.status == 1 or o.status == 5) and o.req == 0:  # resting (new, partly filled), nothing in flight
                if o.order_id == bid_id:
                    bid_live = True
                elif o.order_id == ask_id:
                    ask_live = True
        if not bid_live:
            bid_id = 0
        if not ask_live:
            ask_id = 0
        hbt.clear_inactive_orders(0)
        depth = hbt.depth(0)
        bb = depth.best_bid; ba = depth.best_ask
        if not (bb == bb and ba == ba and bb < ba):
            continue
        want_bid = bb if pos < band else 0.0
        want_ask = ba if pos > 0 else 0.0
        if bid_id != 0 and bid_px != want_bid:
            hbt.cancel(0, bid_id, False); bid_id = 0
        if ask_id != 0 and ask_px != want_ask:
            hbt.cancel(0, ask_id, False); ask_id = 0
        if bid_id == 0 and want_bid > 0:
            next_id += 1
            hbt.submit_buy_order(0, next_id, want_bid, min(size, band - pos), GTX, LIMIT, False)
            bid_id = next_id; bid_px = want_bid
        if ask_id == 0 and want_ask > 0:
            next_id += 1
            hbt.submit_sell_order(0, next_id, want_ask, min(size, pos), GTX, LIMIT, False)
            ask_id = next_id; ask_px = want_ask
    return feeds

@njit
def imbalance_maker(hbt, size, band, lo, hi):
    # The top three levels of each side at every feed, the quotes skewed by their size imbalance (a tick
    # further from the touch on the lighter side's opposite), both cancelled and placed again after a fill.
    bid_id = 0; ask_id = 0; bid_px = 0.0; ask_px = 0.0; bid_q = 0.0; ask_q = 0.0; next_id = 0
    last_pos = 0.0; feeds = 0
    while True:
        r = hbt.wait_next_feed(False, 1_000_000_000_000)
        if r == 1:
            break
        if r > 3:
            return -r
        if r != 2:
            continue
        feeds += 1
        pos = hbt.position(0)
        filled = pos != last_pos
        last_pos = pos
        bid_live = False
        ask_live = False
        values = hbt.orders(0).values()
        while values.has_next():
            o = values.get()
            if (o.status == 1 or o.status == 5) and o.req == 0:
                if o.order_id == bid_id:
                    bid_live = True
                elif o.order_id == ask_id:
                    ask_live = True
        if not bid_live:
            bid_id = 0
        if not ask_live:
            ask_id = 0
        hbt.clear_inactive_orders(0)
        depth = hbt.depth(0)
        bb = depth.best_bid; ba = depth.best_ask
        if not (bb == bb and ba == ba and bb < ba):
            continue
        tick = depth.tick_size
        b = 0.0; n = 0; t = depth.best_bid_tick
        while n < 3 and t > depth.best_bid_tick - 200:
            q = depth.bid_qty_at_tick(t)
            if q > 0:
                b += q; n += 1
            t -= 1
        a = 0.0; n = 0; t = depth.best_ask_tick
        while n < 3 and t < depth.best_ask_tick + 200:
            q = depth.ask_qty_at_tick(t)
            if q > 0:
                a += q; n += 1
            t += 1
        imb = b / (b + a) if b + a > 0 else 0.5
        bid = bb; ask = ba
        if imb < lo:
            bid = bb - tick
        elif imb > hi:
            ask = ba + tick
        want_bid = bid if band - pos >= 1e-9 and bid > 0 else 0.0
        want_bq = min(size, band - pos)
        want_ask = ask if pos >= 1e-9 and ask < 1 else 0.0
        want_aq = min(size, pos)
        if bid_id != 0 and (filled or bid_px != want_bid or bid_q != want_bq):
            hbt.cancel(0, bid_id, False); bid_id = 0
        if ask_id != 0 and (filled or ask_px != want_ask or ask_q != want_aq):
            hbt.cancel(0, ask_id, False); ask_id = 0
        if bid_id == 0 and want_bid > 0:
            next_id += 1
            hbt.submit_buy_order(0, next_id, want_bid, want_bq, GTX, LIMIT, False)
            bid_id = next_id; bid_px = want_bid; bid_q = want_bq
        if ask_id == 0 and want_ask > 0:
            next_id += 1
            hbt.submit_sell_order(0, next_id, want_ask, want_aq, GTX, LIMIT, False)
            ask_id = next_id; ask_px = want_ask; ask_q = want_aq
    return feeds

def run(path, size, band, rule="touch"):
    t0 = time.perf_counter()
    asset = (BacktestAsset().data([path]).linear_asset(1.0).constant_order_latency(0, 0)
             .power_prob_queue_model(1.0).no_partial_fill_exchange().trading_value_fee_model(0.0, 0.0)
             .tick_size(0.01).lot_size(1.0))
    hbt = HashMapMarketDepthBacktest([asset])
    t1 = time.perf_counter()
    feeds = touch_maker(hbt, size, band) if rule == "touch" else imbalance_maker(hbt, size, band, LO, HI)
    t2 = time.perf_counter()
    sv = hbt.state_values(0)
    d = hbt.depth(0)
    mid = (d.best_bid + d.best_ask) / 2
    out = dict(wall=t2 - t0, loop=t2 - t1, feeds=int(feeds), trades=int(sv.num_trades),
               pnl=float(sv.balance + sv.position * mid))
    hbt.close()
    return out

if __name__ == "__main__" and sys.argv[1] == "--serve":
    # One run per line read (the line names the rule), its figures printed as a line: rounds interleaved
    # with another process's.
    path, size, band = sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
    for line in sys.stdin:
        print(json.dumps(run(path, size, band, line.strip() or "touch")), flush=True)
elif __name__ == "__main__":
    path, size, band, repeat = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    rule = sys.argv[6] if len(sys.argv) > 6 else "touch"
    compiled = None
    if len(sys.argv) > 5 and sys.argv[5] != "-":  # compiled on the first rows: `first` is then apart from it
        t0 = time.perf_counter()
        run(sys.argv[5], size, band, rule)
        compiled = time.perf_counter() - t0
    first = run(path, size, band, rule)  # else the JIT, compiled apart
    runs = [run(path, size, band, rule) for _ in range(repeat)]
    # The process's peak (ru_maxrss would carry the parent's over the fork), MiB.
    rss = next(int(x.split()[1]) for x in open("/proc/self/status") if x.startswith("VmHWM:")) / 1024
    print(json.dumps({"first": first, "compile": compiled, "runs": runs, "rss": rss}))
'''


def hbt_in_process():
    """HBT_SCRIPT's run() in this interpreter, or None when hftbacktest cannot be imported here."""
    try:
        import hftbacktest  # noqa: F401
        import numba  # noqa: F401
    except ImportError:
        return None
    space = {"__name__": "zorvane_bench_hbt"}
    exec(compile(HBT_SCRIPT, "hbt_touch", "exec"), space)
    return space["run"]


def touch_quoter(size, band, touch_only=False):
    """A touch quoter written by hand in Python (on_book, on_fill): Quoter's
    touch rules (bid at the best bid for up to band - held, ask at the best
    ask for what is held, re-quoted with Strategy.requote(keep=True) when the
    touch or the inventory moved), its work per event kept to comparing the
    touch with the last one. touch_only: it watches the touch and its fills
    (Strategy.watch), so it is called only when the touch changed or after a
    fill."""
    import zorvane

    buy = zorvane.OrderSide.Buy

    class TouchQuoter(zorvane.Strategy):
        # after its fills too: it quotes again then, as at every book
        watching = {None: ("touch", "fills")} if touch_only else None

        def on_start(self):
            self.held = 0.0
            self.last = None

        def on_fill(self, fill):
            if fill.order_side == buy:
                self.held += fill.size
            else:
                self.held = max(self.held - fill.size, 0.0)
            self.last = None  # a fill: quote again at the next book, as Quoter does

        def on_book(self, market_id, book):
            bb, ba = book.best_bid(), book.best_ask()
            if bb is None or ba is None:
                return
            key = (bb[0], ba[0])
            if key == self.last or not bb[0] < ba[0]:
                return
            self.last = key
            q = self.held
            # inside (0, 1) on the cent grid, as Quoter keeps its quotes
            self.requote(market_id, bids=[(bb[0], min(size, band - q))] if band - q >= 1e-9 and bb[0] >= 0.01 else (),
                         asks=[(ba[0], min(size, q))] if q >= 1e-9 and ba[0] <= 0.99 else (), keep=True)

    return TouchQuoter()


SKEW = (0.35, 0.65)  # imbalance (bid size / both, top 3 levels) below the first: bid a tick lower; above: ask higher


def imbalance_quoter(size, band, read="levels"):
    """An imbalance quoter written by hand in Python: at each book it reads
    the top three levels of each side, quotes at the touch, a tick further
    out on the side the size leans against (bid a tick lower when the top
    three bids hold under SKEW[0] of both sides' size, ask a tick higher
    above SKEW[1]), 5 lots within the band as the touch quoter, re-quoted
    (Strategy.requote(keep=True)) when the quotes wanted changed and after
    a fill: CompiledQuoter's re-quote rule, so that each form gives the same
    orders. read: "levels" reads bids(3) and asks(3); "depth" reads
    imbalance(3) and the touch; "watch" is "levels" called only when one of
    the top 3 levels of a side changed and after its fills
    (watching = {None: (3, "fills")})."""
    import zorvane

    buy = zorvane.OrderSide.Buy
    lo, hi = SKEW

    class Imbalance(zorvane.Strategy):
        def on_start(self):
            self.held = 0.0
            self.placed = None
            self.filled = True  # the first book quotes

        def on_fill(self, fill):
            if fill.order_side == buy:
                self.held += fill.size
            else:
                self.held = max(self.held - fill.size, 0.0)
            self.filled = True

    class ReadingLevels(Imbalance):
        watching = {None: (3, "fills")} if read == "watch" else None

        def on_book(self, market_id, book):
            bids, asks = book.bids(3), book.asks(3)
            if not bids or not asks:
                return
            bid, ask = bids[0][0], asks[0][0]
            if not bid < ask:
                return
            b = a = 0.0
            for level in bids:
                b += level[1]
            for level in asks:
                a += level[1]
            imb = b / (b + a) if b + a > 0 else 0.5
            if imb < lo:
                bid -= TICK
            elif imb > hi:
                ask += TICK
            q = self.held
            want = ((bid, min(size, band - q)) if band - q >= 1e-9 and bid > 0 else None,
                    (ask, min(size, q)) if q >= 1e-9 and ask < 1 else None)
            if want == self.placed and not self.filled:
                return
            self.placed, self.filled = want, False
            self.requote(market_id, bids=(want[0],) if want[0] else (), asks=(want[1],) if want[1] else (),
                         keep=True)

    class ReadingDepth(Imbalance):
        def on_book(self, market_id, book):
            bb, ba = book.best_bid(), book.best_ask()
            if bb is None or ba is None:
                return
            bid, ask = bb[0], ba[0]
            if not bid < ask:
                return
            imb = book.imbalance(3)
            if imb < lo:
                bid -= TICK
            elif imb > hi:
                ask += TICK
            q = self.held
            want = ((bid, min(size, band - q)) if band - q >= 1e-9 and bid > 0 else None,
                    (ask, min(size, q)) if q >= 1e-9 and ask < 1 else None)
            if want == self.placed and not self.filled:
                return
            self.placed, self.filled = want, False
            self.requote(market_id, bids=(want[0],) if want[0] else (), asks=(want[1],) if want[1] else (),
                         keep=True)

    return ReadingDepth() if read == "depth" else ReadingLevels()


def imbalance_rule(size, band):
    """The same rule as a numba cfunc for zorvane.CompiledQuoter (compiled here: the caller times it)."""
    import numba

    import zorvane

    lo, hi = SKEW
    nan = float("nan")

    @numba.cfunc(zorvane.book_rule_signature())
    def rule(bids, nb, asks, na, inventory, out):
        if nb == 0 or na == 0:
            return 1
        bid, ask = bids[0], asks[0]
        if not bid < ask:
            return 1
        b = 0.0
        for i in range(min(3, nb)):
            b += bids[2 * i + 1]
        a = 0.0
        for i in range(min(3, na)):
            a += asks[2 * i + 1]
        imb = b / (b + a) if b + a > 0 else 0.5
        if imb < lo:
            bid -= TICK
        elif imb > hi:
            ask += TICK
        out[0] = bid if band - inventory >= 1e-9 else nan
        out[1] = min(size, band - inventory)
        out[2] = ask if inventory >= 1e-9 else nan
        out[3] = min(size, inventory)
        return 0

    return rule


# name -> (how a fresh process makes it, the peer's rule it is set against)
ROWS = {"Quoter (native)": ("zorvane.Quoter(size=SIZE, max_inventory=BAND)", "touch"),
        "PyQuoter (Python on_book)": ("zorvane.PyQuoter(size=SIZE, max_inventory=BAND)", "touch"),
        "Python touch quoter (on_book)": ("touch_quoter(SIZE, BAND)", "touch"),
        "Python touch quoter, touch only": ("touch_quoter(SIZE, BAND, True)", "touch"),
        "imbalance, Python bids(3)/asks(3)": ("imbalance_quoter(SIZE, BAND)", "imbalance"),
        "imbalance, Python imbalance(3)": ("imbalance_quoter(SIZE, BAND, 'depth')", "imbalance"),
        "imbalance, Python watching top 3": ("imbalance_quoter(SIZE, BAND, 'watch')", "imbalance"),
        "imbalance, CompiledQuoter (numba)": ("zorvane.CompiledQuoter(RULE)", "imbalance")}
GOALS = {"Quoter (native)": 1.3, "PyQuoter (Python on_book)": 0.8, "Python touch quoter (on_book)": 0.8,
         "Python touch quoter, touch only": 1.0, "imbalance, Python bids(3)/asks(3)": 0.6,
         "imbalance, Python imbalance(3)": 0.6, "imbalance, Python watching top 3": 0.6,
         "imbalance, CompiledQuoter (numba)": 1.2}
HBT_NAMES = {"touch": "hftbacktest touch maker (numba)", "imbalance": "hftbacktest imbalance maker (numba)"}


def make(name):
    """A fresh strategy of the row (a compiled rule compiled once a process)."""
    import zorvane  # noqa: F401

    global RULE
    if "RULE" in ROWS[name][0] and RULE is None:
        RULE = imbalance_rule(SIZE, BAND)
    return eval(ROWS[name][0])


RULE = None


def count_calls(name, root):
    """How often the row's strategy is called in a run: on_book calls of a Python row (one untimed run with a
    counting subclass), the compiled rule's calls (every book event), None for the native Quoter."""
    if name == "Quoter (native)":
        return None
    strategy = make(name)
    if isinstance(strategy, __import__("zorvane").CompiledQuoter):
        return "book"
    cls = type(strategy)

    class Counted(cls):
        calls = 0
        # PyQuoter watches the touch and its fills itself unless a subclass defines on_book: as it would
        watching = {None: ("touch", "fills")} if isinstance(strategy, __import__("zorvane").PyQuoter) else cls.watching

        def on_book(self, market_id, book):
            Counted.calls += 1
            return cls.on_book(self, market_id, book)

    strategy.__class__ = Counted
    backtest(strategy, root, fill_model="queue")
    return Counted.calls


def hbt_server(hbt_python, base, path):
    """hftbacktest in its own interpreter serving one run a line (the line names the rule)."""
    script = os.path.join(base, "hbt_touch.py")
    with open(script, "w") as f:
        f.write(HBT_SCRIPT)
    server = subprocess.Popen([hbt_python, script, "--serve", path, str(SIZE), str(BAND)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env={**os.environ, "PYTHONPATH": ""})

    def run(rule):
        server.stdin.write(rule + "\n")
        server.stdin.flush()
        return json.loads(server.stdout.readline())
    return server, run


def ratios_line(name, ours, peer, goal):
    ratios = sorted(h / o for h, o in zip(peer, ours))
    med = statistics.median(ratios)
    return med, ratios[0], ratios[-1], (f"  {name}: hftbacktest's time / ours {med:.2f}x ({ratios[0]:.2f}.."
                                        f"{ratios[-1]:.2f}) round by round; goal {goal:g}x: "
                                        f"{'met' if med >= goal else 'missed'}")


def end_to_end(root, repeat, hbt_python, base, rows, report):
    """Each row and hftbacktest's maker of the same rule in interleaved rounds (a first round warms each,
    numba's compile included, and is reported apart): median (min..max) of the wall clock from the data on
    disk to the run's P&L."""
    path = os.path.join(base, "hbt_events.npz")
    if not os.path.exists(path):
        hbt_events(root, path)
    server = hbt_run = None
    if hbt_python:
        server, hbt_run = hbt_server(hbt_python, base, path)
    elif (in_process := hbt_in_process()) is not None:
        def hbt_run(rule):
            return in_process(path, SIZE, BAND, rule)
    else:
        print("  hftbacktest: not run (not importable here; give --hbt-python, an interpreter with it installed)")
    rules = sorted({ROWS[n][1] for n in rows})
    got = {k: [] for k in rows}
    hbt = {r: [] for r in rules}
    first = {}
    load0 = os.getloadavg()[0]
    for r in range(repeat + 1):
        for name in rows:
            strategy = make(name)
            t, out = timed(lambda: backtest(strategy, root, fill_model="queue"))
            (got[name].append((t, out)) if r else first.setdefault(name, t))
        for rule in rules if hbt_run else ():
            out = hbt_run(rule)
            if out["feeds"] < 0:
                raise SystemExit(f"hftbacktest {rule} maker: wait_next_feed returned error code {-out['feeds']}")
            (hbt[rule].append(out) if r else first.setdefault(HBT_NAMES[rule], out["wall"]))
    load1 = os.getloadavg()[0]
    if server is not None:
        server.stdin.close()
        server.wait()
        print(f"  (hftbacktest in its own interpreter, {hbt_python}, a round of it after each of ours)")
    print(f"  warm: {repeat} rounds after a warm-up round on {len(os.sched_getaffinity(0))} core(s); load average "
          f"{load0:.1f} before, {load1:.1f} after; warm-up rounds: " + ", ".join(f"{k} {v:.2f} s" for k, v in first.items()))
    warm = report.setdefault("warm", {})
    for name, runs in got.items():
        walls = [x[0] for x in runs]
        ev, fills, pnl = runs[0][1]
        line = f"  {name:<36} median {statistics.median(walls):6.3f} s ({min(walls):.3f}..{max(walls):.3f})  {fills} fills  P&L {pnl:.2f}"
        warm[name] = {"walls": walls, "events": ev, "fills": fills, "pnl": pnl}
        print(line)
    for rule, runs in hbt.items():
        if not runs:
            continue
        walls = [x["wall"] for x in runs]
        print(f"  {HBT_NAMES[rule]:<36} median {statistics.median(walls):6.3f} s ({min(walls):.3f}..{max(walls):.3f}) "
              f"(its loop {statistics.median(x['loop'] for x in runs):.3f} s; {runs[0]['feeds']:,} feeds)  "
              f"{runs[0]['trades']} trades  P&L {runs[0]['pnl']:.2f}")
        warm[HBT_NAMES[rule]] = {"walls": walls, "feeds": runs[0]["feeds"], "trades": runs[0]["trades"],
                                 "pnl": runs[0]["pnl"]}
    for name in rows:
        peer = hbt[ROWS[name][1]]
        if peer:
            med, lo, hi, line = ratios_line(name, [x[0] for x in got[name]], [x["wall"] for x in peer], GOALS[name])
            warm[name]["ratio"] = [med, lo, hi]
            print(line)
    report["warm_load"] = [load0, load1]


def peak_rss_mib():
    """This process's peak resident memory (ru_maxrss would carry a parent's over the fork)."""
    with open("/proc/self/status") as f:
        return next(int(x.split()[1]) for x in f if x.startswith("VmHWM:")) / 1024


def one_first_run(name, root):
    """In a fresh process (--one): the imports, then (a compiled rule) numba's import and compile, then the
    first backtest, each timed apart; printed as JSON."""
    t0 = time.perf_counter()
    import zorvane  # noqa: F401

    t1 = time.perf_counter()
    strategy = make(name)
    t2 = time.perf_counter()
    out = backtest(strategy, root, fill_model="queue")
    t3 = time.perf_counter()
    print(json.dumps({"import": t1 - t0, "compile": t2 - t1, "run": t3 - t2, "out": out, "rss": peak_rss_mib()}))


def first_runs(root, rounds, hbt_python, base, rows, report):
    """Each row's first backtest in a fresh process (its imports and any compile timed apart), round by round
    beside hftbacktest's first run of the same rule in a fresh process (numba compiled first on the data's
    first rows, timed apart)."""
    path = os.path.join(base, "hbt_events.npz")
    if not os.path.exists(path):
        hbt_events(root, path)
    script = os.path.join(base, "hbt_touch.py")
    with open(script, "w") as f:
        f.write(HBT_SCRIPT)
    if not hbt_python and hbt_in_process() is not None:
        hbt_python = sys.executable
    rules = sorted({ROWS[n][1] for n in rows})
    ours = {k: [] for k in rows}
    rss = {k: [] for k in [*rows, *rules]}
    compiles = {k: [] for k in [*rows, *rules]}
    imports = []
    hbt = {r: [] for r in rules}
    outs = {}
    load0 = os.getloadavg()[0]
    for _ in range(rounds):
        for name in rows:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", name, root], check=True,
                                 capture_output=True, text=True).stdout
            res = json.loads(out.strip().splitlines()[-1])
            ours[name].append(res["run"])
            rss[name].append(res["rss"])
            compiles[name].append(res["compile"])
            imports.append(res["import"])
            outs[name] = res["out"]
        for rule in rules if hbt_python else ():
            out = subprocess.run([hbt_python, script, path, str(SIZE), str(BAND), "0", path.replace(".npz", "_head.npz"),
                                  rule], check=True, capture_output=True, text=True,
                                 env={**os.environ, "PYTHONPATH": ""}).stdout
            res = json.loads(out.strip().splitlines()[-1])
            hbt[rule].append(res["first"]["wall"])
            compiles[rule].append(res["compile"])
            rss[rule].append(res["rss"])
            outs[rule] = res["first"]
    load1 = os.getloadavg()[0]
    cpus = len(os.sched_getaffinity(0))
    print(f"  first runs, each in a fresh process, {rounds} rounds on {cpus} core(s); load {load0:.1f} before, "
          f"{load1:.1f} after; our imports {statistics.median(imports):.3f} s (apart)")
    first = report.setdefault("first", {})
    for name in rows:
        walls = ours[name]
        comp = statistics.median(compiles[name])
        line = (f"  {name:<36} first run {statistics.median(walls):6.3f} s ({min(walls):.3f}..{max(walls):.3f}), "
                f"peak RSS {statistics.median(rss[name]):.0f} MiB" + (f", numba import + compile {comp:.2f} s apart"
                                                                    if comp > 0.05 else ""))
        first[name] = {"walls": walls, "rss": rss[name], "compile": compiles[name], "out": outs[name]}
        peer = hbt[ROWS[name][1]]
        if peer:
            med, lo, hi, text = ratios_line(name, walls, peer, GOALS[name])
            first[name]["ratio"] = [med, lo, hi]
            line += "\n  " + text.strip()
        print(line)
    for rule in rules:
        if hbt[rule]:
            walls = hbt[rule]
            print(f"  {HBT_NAMES[rule]:<36} first run {statistics.median(walls):6.3f} s ({min(walls):.3f}.."
                  f"{max(walls):.3f}), peak RSS {statistics.median(rss[rule]):.0f} MiB, its compile "
                  f"{statistics.median(compiles[rule]):.2f} s apart; {outs[rule]['trades']} trades, "
                  f"P&L {outs[rule]['pnl']:.2f}, {outs[rule]['feeds']:,} feeds")
            first[HBT_NAMES[rule]] = {"walls": walls, "rss": rss[rule], "compile": compiles[rule], "out": outs[rule]}
    report["first_load"] = [load0, load1]
    report["imports"] = imports


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--one":
        logging.getLogger("zorvane.backtest").setLevel(logging.ERROR)
        one_first_run(sys.argv[2], sys.argv[3])
        return 0
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--day", choices=("page", "busy"), default="page",
                    help="the page's day (bench_backtest.market_rows) or the busy one (busy_market_rows)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--hbt-python", help="an interpreter with hftbacktest installed")
    ap.add_argument("--keep", help="write the dataset here and leave it")
    ap.add_argument("--e2e-only", action="store_true", help="only the end-to-end runs")
    ap.add_argument("--first", type=int, default=0, help="also this many rounds of first runs in fresh processes")
    ap.add_argument("--no-warm", action="store_true", help="no warm end-to-end rounds (with --first)")
    ap.add_argument("--rows", help="only these rows (comma-separated prefixes of their names)")
    ap.add_argument("--json", help="write the figures here as JSON")
    args = ap.parse_args()
    # The page's day has a few book levels at price 0, left out and said once per backtest.
    logging.getLogger("zorvane.backtest").setLevel(logging.ERROR)
    sys.path.insert(0, HERE)
    from bench_backtest import write_dataset

    rows = [n for n in ROWS if not args.rows or any(n.startswith(p.strip()) for p in args.rows.split(","))]
    environment("quoting end to end, and the per-event Python path", peers=("zorvane", "numpy", "pyarrow", "numba"))
    base = args.keep or tempfile.mkdtemp(prefix="zorvane-bench-quoter-")
    report = {"day": args.day, "events": args.events, "cores": len(os.sched_getaffinity(0)), "load_before": load_line()}
    try:
        root = os.path.join(base, args.day)
        if not os.path.isdir(root):
            write_dataset(root, args.events, ["m0"], busy=args.day == "busy")
        if not args.e2e_only:
            overhead(root, args.repeat)
            requote_cost()
        print(f"end to end, {args.events:,} messages ({args.day} day), {SIZE:g} lots a side, band {BAND:g}:")
        calls = {n: count_calls(n, root) for n in rows}
        report["calls"] = calls
        print("  calls a run: " + "; ".join(f"{n} {c if c is not None else 'none (native)'}" for n, c in calls.items()))
        if not args.no_warm:
            end_to_end(root, args.repeat, args.hbt_python, base, rows, report)
        if args.first:
            first_runs(root, args.first, args.hbt_python, base, rows, report)
        report["load_after"] = load_line()
        print(f"after: {load_line()}")
        if args.json:
            with open(args.json, "w") as f:
                json.dump(report, f, indent=1)
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
