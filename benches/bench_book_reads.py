"""What a strategy's reads of the book cost per book event.

Over bench_backtest's recorded day (one market, books of some 58 levels;
--day busy: its busy day, 45 levels a side, the touch moving at two book
events in three): a
backtest whose on_book makes one kind of read at every book event, less the
same backtest with an empty on_book, per book event, round by round
(interleaved). The reads: best_bid() + best_ask() (the floor a depth read is
held to), imbalance(3), bid_depth(3), vwap_mid(3), depth_within(0.02), the
top three levels of each side (bids(3) + asks(3); on a build without the
argument, bids()[:3] + asks()[:3]), the whole book's levels (bids() +
asks()) and, where the book has it, the whole book as arrays (arrays()).
Also how many of the book events a strategy watching the touch, or the top
3 levels (Strategy.watching), is called at.

    python benches/bench_book_reads.py [--events 1000000] [--rounds 5]
"""

import argparse
import logging
import os
import shutil
import statistics
import sys
import tempfile
import time

os.environ.setdefault("ZORVANE_LOG", "warn,_zorvane::engine=error,_zorvane::risk=error")
os.environ["ZORVANE_READ_CACHE_MB"] = "0"  # every run reads its files, as the one it is compared with

from bench_common import environment, load_line, permissive_risk, spread  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def reads(top_n):
    """name -> on_book body (a function of the book)."""
    def top(b):
        return b.bids(3), b.asks(3)

    def top_sliced(b):
        return b.bids()[:3], b.asks()[:3]

    return {
        "best_bid() + best_ask()": lambda b: (b.best_bid(), b.best_ask()),
        "imbalance(3)": lambda b: b.imbalance(3),
        "bid_depth(3)": lambda b: b.bid_depth(3),
        "vwap_mid(3)": lambda b: b.vwap_mid(3),
        "depth_within(0.02)": lambda b: b.depth_within(0.02),
        "bids(3) + asks(3)" if top_n else "bids()[:3] + asks()[:3]": top if top_n else top_sliced,
        "bids() + asks()": lambda b: (b.bids(), b.asks()),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--day", choices=("page", "busy"), default="page",
                    help="bench_backtest's day (market_rows) or the busy one (busy_market_rows)")
    args = ap.parse_args()
    sys.path.insert(0, HERE)
    logging.getLogger("zorvane.backtest").setLevel(logging.ERROR)
    from bench_backtest import write_dataset

    import zorvane

    class Counting(zorvane.Strategy):
        def __init__(self):
            self.books = 0

        def on_book(self, market_id, book):
            self.books += 1

    class Empty(zorvane.Strategy):
        def on_book(self, market_id, book):
            pass

    def reader(body):
        class Reader(zorvane.Strategy):
            def on_book(self, market_id, book):
                body(book)
        return Reader

    environment("a strategy's reads of the book, per book event over an empty on_book", peers=("zorvane", "numpy"))
    base = tempfile.mkdtemp(prefix="zorvane-bench-book-reads-")
    try:
        root = os.path.join(base, "day")
        write_dataset(root, args.events, ["m0"], busy=args.day == "busy")

        def run(cls):
            t0 = time.perf_counter()
            r = zorvane.backtest(cls(), root, seed=1, progress=False, risk_config=permissive_risk())
            wall = time.perf_counter() - t0
            r.engine.close()
            return wall

        c = Counting()
        zorvane.backtest(c, root, seed=1, progress=False, risk_config=permissive_risk()).engine.close()
        books = c.books

        class Probe(zorvane.Strategy):
            """What the book given to on_book offers: bids(n), arrays()."""
            top_n = arrays = False

            def on_book(self, market_id, book):
                try:
                    book.bids(3)
                    Probe.top_n = True
                except TypeError:  # a build whose bids() takes no n
                    pass
                Probe.arrays = hasattr(book, "arrays")
                self.stop()

        told = {}
        for what in ("touch", 3):
            class Watching(Counting):
                watching = {None: what}
            w = Watching()
            zorvane.backtest(w, root, seed=1, progress=False, risk_config=permissive_risk()).engine.close()
            told[what] = w.books

        zorvane.backtest(Probe(), root, seed=1, progress=False, risk_config=permissive_risk()).engine.close()
        table = reads(Probe.top_n)
        if Probe.arrays:
            table["arrays()"] = lambda b: b.arrays()
        classes = {name: reader(body) for name, body in table.items()}
        run(Empty)  # warm-up
        rows = {name: [] for name in ["empty", *classes]}
        load0 = os.getloadavg()[0]
        for _ in range(args.rounds):
            rows["empty"].append(run(Empty))
            for name, cls in classes.items():
                rows[name].append(run(cls))
        load1 = os.getloadavg()[0]
        print(f"{books:,} book events ({args.day} day); {args.rounds} rounds, load {load0:.1f} before, {load1:.1f} after")
        print(f"  empty on_book, whole run s        {spread(rows['empty'], '.3f')}")
        per = {}
        for name in classes:
            per[name] = [(t - e) / books * 1e9 for t, e in zip(rows[name], rows["empty"])]
            print(f"  {name:<32} {spread(per[name], '.0f')} ns a book event over an empty on_book")
        for what, n in told.items():
            print(f"  watching {what!r:<8} called at {n:,} of the {books:,} book events ({n / books:.1%})")
        floor = statistics.median(per["best_bid() + best_ask()"])
        for name in ("imbalance(3)", "bid_depth(3)"):
            print(f"  {name} / (best_bid() + best_ask())  {statistics.median(per[name]) / floor:.2f} (goal <= 1.5)")
        print(f"after: {load_line()}")
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
