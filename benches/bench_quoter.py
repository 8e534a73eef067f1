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

With --first N, also N rounds of each quoter's first backtest in a fresh
process (its imports timed apart) beside hftbacktest's first run in a fresh
process (numba compiled first on the data's first rows, timed apart), and
each process's peak RSS; run under `taskset -c 0` for one core.

    python benches/bench_quoter.py [--events 1000000] [--repeat 3] [--first 3] [--hbt-python /path/to/python]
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

def run(path, size, band):
    t0 = time.perf_counter()
    asset = (BacktestAsset().data([path]).linear_asset(1.0).constant_order_latency(0, 0)
             .power_prob_queue_model(1.0).no_partial_fill_exchange().trading_value_fee_model(0.0, 0.0)
             .tick_size(0.01).lot_size(1.0))
    hbt = HashMapMarketDepthBacktest([asset])
    t1 = time.perf_counter()
    feeds = touch_maker(hbt, size, band)
    t2 = time.perf_counter()
    sv = hbt.state_values(0)
    d = hbt.depth(0)
    mid = (d.best_bid + d.best_ask) / 2
    out = dict(wall=t2 - t0, loop=t2 - t1, feeds=int(feeds), trades=int(sv.num_trades),
               pnl=float(sv.balance + sv.position * mid))
    hbt.close()
    return out

if __name__ == "__main__" and sys.argv[1] == "--serve":
    # One run per line read, its figures printed as a line: rounds interleaved with another process's.
    path, size, band = sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
    for _ in sys.stdin:
        print(json.dumps(run(path, size, band)), flush=True)
elif __name__ == "__main__":
    path, size, band, repeat = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    compiled = None
    if len(sys.argv) > 5:  # compiled on the first rows: `first` is then the process's first run apart from it
        t0 = time.perf_counter()
        run(sys.argv[5], size, band)
        compiled = time.perf_counter() - t0
    first = run(path, size, band)  # else the JIT, compiled apart
    runs = [run(path, size, band) for _ in range(repeat)]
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


def end_to_end(root, repeat, hbt_python, base):
    """Quoter, PyQuoter and hftbacktest's touch maker in interleaved rounds
    (a first round warms each, numba's compile included, and is reported
    apart): median (min..max) of the wall clock from the data on disk to
    the run's P&L."""
    import zorvane

    runs = {"Quoter (native)": lambda: zorvane.Quoter(size=SIZE, max_inventory=BAND),
            "PyQuoter (Python on_book)": lambda: zorvane.PyQuoter(size=SIZE, max_inventory=BAND),
            "Python touch quoter (on_book)": lambda: touch_quoter(SIZE, BAND),
            "Python touch quoter, touch only": lambda: touch_quoter(SIZE, BAND, True)}
    path = os.path.join(base, "hbt_events.npz")
    n_rows = hbt_events(root, path)
    hbt_run = hbt_in_process()
    server = None
    if hbt_run is None and hbt_python:
        # hftbacktest in its own interpreter, a round of it after each round of ours.
        script = os.path.join(base, "hbt_touch.py")
        with open(script, "w") as f:
            f.write(HBT_SCRIPT)
        server = subprocess.Popen([hbt_python, script, "--serve", path, str(SIZE), str(BAND)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env={**os.environ, "PYTHONPATH": ""})

        def hbt_run(*_):
            server.stdin.write("run\n")
            server.stdin.flush()
            return json.loads(server.stdout.readline())
    if hbt_run is None and not hbt_python:
        print("  hftbacktest: not run (not importable here; give --hbt-python, an interpreter with it installed)")
    got = {k: [] for k in runs}
    hbt = []
    first = {}
    load0 = os.getloadavg()[0]
    for r in range(repeat + 1):
        for name, make in runs.items():
            t, out = timed(lambda: backtest(make(), root, fill_model="queue"))
            (got[name].append((t, out)) if r else first.setdefault(name, t))
        if hbt_run is not None:
            out = hbt_run(path, SIZE, BAND)
            (hbt.append(out) if r else first.setdefault("hbt", out["wall"]))
            if out["feeds"] < 0:
                print(f"  hftbacktest touch maker: its wait_next_feed returned error code {-out['feeds']} part way")
                hbt_run = None
                hbt = []
    load1 = os.getloadavg()[0]
    if server is not None:
        server.stdin.close()
        server.wait()
        print(f"  (hftbacktest in its own interpreter, {hbt_python}, a round of it after each of ours)")
    events = got["Quoter (native)"][0][1][0]
    print(f"  {repeat} rounds after a warm-up round; load average {load0:.1f} before, {load1:.1f} after; first "
          f"(cold) runs: " + ", ".join(f"{k} {v:.2f} s" for k, v in first.items()))
    for name, rows in got.items():
        walls = [x[0] for x in rows]
        ev, fills, pnl = rows[0][1]
        print(f"  {name:<34} {ev / statistics.median(walls):>11,.0f} events/s ({ev / max(walls):,.0f}.."
              f"{ev / min(walls):,.0f})  median {statistics.median(walls):6.3f} s  {fills} fills  P&L {pnl:.2f}")
    if not hbt or hbt[0]["feeds"] < 0:
        if hbt:
            print(f"  hftbacktest touch maker: error code {-hbt[0]['feeds']} part way (not timed)")
        return
    walls = [r["wall"] for r in hbt]
    loop = statistics.median(r["loop"] for r in hbt)
    print(f"  {'hftbacktest touch maker (numba)':<34} {events / statistics.median(walls):>11,.0f} events/s "
          f"({events / max(walls):,.0f}..{events / min(walls):,.0f})  median {statistics.median(walls):6.3f} s "
          f"(its loop {loop:.3f} s; {n_rows:,} of its event rows, {hbt[0]['feeds']:,} feeds)  {hbt[0]['trades']} "
          f"trades  P&L {hbt[0]['pnl']:.2f}")
    for name, goal in (("Quoter (native)", 1.5), ("PyQuoter (Python on_book)", 0.8),
                       ("Python touch quoter (on_book)", 0.7), ("Python touch quoter, touch only", 1.0)):
        ours = [x[0] for x in got[name]]
        if len(ours) == len(walls):
            ratios = sorted(h / o for h, o in zip(walls, ours))
            print(f"  {name}: hftbacktest's time / ours {statistics.median(ratios):.2f}x "
                  f"({ratios[0]:.2f}..{ratios[-1]:.2f}) round by round; goal {goal:g}x: "
                  f"{'met' if statistics.median(ratios) >= goal else 'missed'}")
        else:
            print(f"  {name}: hftbacktest's time / ours {statistics.median(walls) / statistics.median(ours):.2f}x "
                  f"(medians); goal {goal:g}x")


FIRST = {"Quoter (native)": "zorvane.Quoter(size=SIZE, max_inventory=BAND)",
         "PyQuoter (Python on_book)": "zorvane.PyQuoter(size=SIZE, max_inventory=BAND)",
         "Python touch quoter (on_book)": "touch_quoter(SIZE, BAND)",
         "Python touch quoter, touch only": "touch_quoter(SIZE, BAND, True)"}


def peak_rss_mib():
    """This process's peak resident memory (ru_maxrss would carry a parent's over the fork)."""
    with open("/proc/self/status") as f:
        return next(int(x.split()[1]) for x in f if x.startswith("VmHWM:")) / 1024


def one_first_run(name, root):
    """In a fresh process (--one): the imports, then the first backtest, timed apart; printed as JSON."""
    t0 = time.perf_counter()
    import zorvane  # noqa: F401

    t1 = time.perf_counter()
    strategy = eval(FIRST[name])
    t2 = time.perf_counter()
    out = backtest(strategy, root, fill_model="queue")
    t3 = time.perf_counter()
    print(json.dumps({"import": t1 - t0, "run": t3 - t2, "out": out, "rss": peak_rss_mib()}))


def first_runs(root, rounds, hbt_python, base):
    """Each quoter's first backtest in a fresh process (its imports timed apart), round by round
    beside hftbacktest's first run in a fresh process (numba compiled first on the data's first
    rows, timed apart)."""
    path = os.path.join(base, "hbt_events.npz")
    if not os.path.exists(path):
        hbt_events(root, path)
    script = os.path.join(base, "hbt_touch.py")
    with open(script, "w") as f:
        f.write(HBT_SCRIPT)
    ours = {k: [] for k in FIRST}
    rss = {k: [] for k in [*FIRST, "hbt"]}
    imports = []
    hbt, compiles = [], []
    load0 = os.getloadavg()[0]
    for _ in range(rounds):
        for name in FIRST:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", name, root], check=True,
                                 capture_output=True, text=True).stdout
            res = json.loads(out.strip().splitlines()[-1])
            ours[name].append(res["run"])
            rss[name].append(res["rss"])
            imports.append(res["import"])
        if hbt_python:
            out = subprocess.run([hbt_python, script, path, str(SIZE), str(BAND), "0", path.replace(".npz", "_head.npz")],
                                 check=True, capture_output=True, text=True, env={**os.environ, "PYTHONPATH": ""}).stdout
            res = json.loads(out.strip().splitlines()[-1])
            hbt.append(res["first"]["wall"])
            compiles.append(res["compile"])
            rss["hbt"].append(res["rss"])
    load1 = os.getloadavg()[0]
    cpus = len(os.sched_getaffinity(0))
    print(f"  first runs, each in a fresh process, {rounds} rounds on {cpus} core(s); load {load0:.1f} before, "
          f"{load1:.1f} after; our imports {statistics.median(imports):.3f} s"
          + (f", hftbacktest's compile {statistics.median(compiles):.2f} s (both apart)" if hbt else ""))
    for name, goal in (("Quoter (native)", 1.2), ("PyQuoter (Python on_book)", 0.8),
                       ("Python touch quoter (on_book)", 0.7), ("Python touch quoter, touch only", 1.0)):
        walls = ours[name]
        line = (f"  {name:<34} first run {statistics.median(walls):6.3f} s ({min(walls):.3f}..{max(walls):.3f}), "
                f"peak RSS {statistics.median(rss[name]):.0f} MiB")
        if hbt:
            ratios = sorted(h / o for h, o in zip(hbt, walls))
            line += (f"; hftbacktest's first / ours {statistics.median(ratios):.2f}x ({ratios[0]:.2f}..{ratios[-1]:.2f})"
                     f" round by round; goal {goal:g}x")
        print(line)
    if hbt:
        print(f"  {'hftbacktest touch maker (numba)':<34} first run {statistics.median(hbt):6.3f} s "
              f"({min(hbt):.3f}..{max(hbt):.3f}), peak RSS {statistics.median(rss['hbt']):.0f} MiB (its compile "
              f"on the first rows in the same process)")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--one":
        logging.getLogger("zorvane.backtest").setLevel(logging.ERROR)
        one_first_run(sys.argv[2], sys.argv[3])
        return 0
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--hbt-python", help="an interpreter with hftbacktest installed")
    ap.add_argument("--keep", help="write the dataset here and leave it")
    ap.add_argument("--e2e-only", action="store_true", help="only the end-to-end runs")
    ap.add_argument("--first", type=int, default=0, help="also this many rounds of first runs in fresh processes")
    ap.add_argument("--no-warm", action="store_true", help="no warm end-to-end rounds (with --first)")
    args = ap.parse_args()
    # The generated day has a few book levels at price 0, left out and said once per backtest.
    logging.getLogger("zorvane.backtest").setLevel(logging.ERROR)
    sys.path.insert(0, HERE)
    from bench_backtest import write_dataset

    environment("quoting end to end, and the per-event Python path", peers=("zorvane", "numpy", "pyarrow"))
    base = args.keep or tempfile.mkdtemp(prefix="zorvane-bench-quoter-")
    try:
        root = os.path.join(base, "one")
        if not os.path.isdir(root):
            write_dataset(root, args.events, ["m0"])
        if not args.e2e_only:
            overhead(root, args.repeat)
            requote_cost()
        print(f"end to end, {args.events:,} messages, touch quoter {SIZE:g} lots a side, band {BAND:g}:")
        if not args.no_warm:
            end_to_end(root, args.repeat, args.hbt_python, base)
        if args.first:
            first_runs(root, args.first, args.hbt_python, base)
        print(f"after: {load_line()}")
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
