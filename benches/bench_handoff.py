"""What a Python on_book costs per book event, against what plain Python
pays for the same objects.

Over bench_backtest's recorded day (one market): a backtest whose strategy
has an empty on_book, less the same backtest without one (the native replay
alone), per book event; beside it, round by round, the plain-Python floor:
a loop that per event makes a float (the clock), a small object with
__slots__ holding a time and two levels (the book), a two-float tuple (a
level) and calls an empty method with the market and the book. Also the
same backtest watching the touch only (Strategy.watch): the book events it
is called for, and its cost per book event of the stream.

    python benches/bench_handoff.py [--events 1000000] [--rounds 5]
"""

import argparse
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


class _Book:
    __slots__ = ("timestamp", "bid", "ask")

    def __init__(self, timestamp, bid, ask):
        self.timestamp, self.bid, self.ask = timestamp, bid, ask


class _Strategy:
    def on_book(self, market_id, book):
        pass


def floor_ns(n, times):
    """Plain Python per event: a float, a __slots__ book, a two-float tuple, an empty call."""
    s = _Strategy()
    f = s.on_book
    t0 = time.perf_counter()
    for i in range(n):
        t = float(times[i])
        level = (t, 1.0)
        f("m0", _Book(t, level, level))
    return (time.perf_counter() - t0) / n * 1e9


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    sys.path.insert(0, HERE)
    import logging

    logging.getLogger("zorvane.backtest").setLevel(logging.ERROR)
    from bench_backtest import write_dataset

    import zorvane

    class Native(zorvane.Strategy):
        pass

    class Empty(zorvane.Strategy):
        def __init__(self):
            self.books = 0

        def on_book(self, market_id, book):
            pass

    class Counting(zorvane.Strategy):
        def __init__(self):
            self.books = 0

        def on_book(self, market_id, book):
            self.books += 1

    class TouchOnly(Empty):
        watching = {None: "touch"}

    class TouchCounting(Counting):
        watching = {None: "touch"}

    environment("the book hand-off: an empty on_book against plain Python", peers=("zorvane",))
    base = tempfile.mkdtemp(prefix="zorvane-bench-handoff-")
    try:
        root = os.path.join(base, "day")
        write_dataset(root, args.events, ["m0"])

        def run(cls):
            s = cls()
            t0 = time.perf_counter()
            r = zorvane.backtest(s, root, seed=1, progress=False, risk_config=permissive_risk())
            wall = time.perf_counter() - t0
            out = (wall, r.events, getattr(s, "books", 0))
            r.engine.close()
            return out

        _, events, books = run(Counting)  # warm-up; the book events of the stream
        _, _, touches = run(TouchCounting)
        times = [float(i) for i in range(books)]
        rows = {"native": [], "empty": [], "touch": [], "floor": []}
        load0 = os.getloadavg()[0]
        for _ in range(args.rounds):
            rows["native"].append(run(Native)[0])
            rows["empty"].append(run(Empty)[0])
            rows["touch"].append(run(TouchOnly)[0])
            rows["floor"].append(floor_ns(books, times))
        load1 = os.getloadavg()[0]
        per = [(e - n) / books * 1e9 for e, n in zip(rows["empty"], rows["native"])]
        touch = [(e - n) / books * 1e9 for e, n in zip(rows["touch"], rows["native"])]
        ratio = sorted(p / f for p, f in zip(per, rows["floor"]))
        print(f"{events:,} events, {books:,} book events ({touches:,} touch changes); {args.rounds} rounds, "
              f"load {load0:.1f} before, {load1:.1f} after")
        print(f"  native replay, no on_book      {spread(rows['native'], '.3f')} s")
        print(f"  empty on_book, ns a book event {spread(per, '.0f')}")
        print(f"  plain-Python floor, ns         {spread(rows['floor'], '.0f')}")
        print(f"  ours / floor, round by round   {statistics.median(ratio):.2f} ({ratio[0]:.2f}..{ratio[-1]:.2f}) "
              f"(goal <= 1.2)")
        print(f"  touch only, ns a book event    {spread(touch, '.0f')} (called at {touches / books:.1%} of them)")
        print(f"after: {load_line()}")
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
