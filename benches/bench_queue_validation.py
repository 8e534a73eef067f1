"""book_sim, hftbacktest and NautilusTrader against an exact queue: per
stream family and model, the lots and the P&L each simulator gives as a share
of the truth's, and whether the truth's P&L falls inside book_sim's band.

The truth (benches/queue_truth.py) is an order-by-order first-in-first-out
book: limit orders, cancels from anywhere in a queue, market orders that lean
toward a hidden fair value and sweep levels. It emits the level-2 book and the
trade prints per event, and runs a market maker (a bid at the best bid, an
ask at the best ask, re-quoted when the touch moves or an order fills
completely, within an inventory band) whose orders sit in the exact queues
and fill with exactly the volume that passes what is ahead of them. The same
quoter then runs on the emitted stream in book_sim through Engine (every
fill model; with the prints through update_trades, and the default model on
the book alone as a lower bound), in hftbacktest (its queue models, book +
prints, a numba loop as its users run it; the numba compile is timed apart
and left out) and in NautilusTrader where it can run the family.

Families (queue_truth.FAMILIES), --events each per market, --seeds seeds:
  balanced, trending, toxic  the one-lot quoter; prices revert to a wandering
                             fair value / the fair value climbs / it jumps and
                             informed orders sweep the touch
  lots5                      a quoter of 5 lots (band +-50) on balanced
  front, back                half the cancels from the front / the back of
                             the chosen level's queue, the rest from anywhere
  latency5ms                 5 ms order and cancel latency, irregular event
                             times (bursts and lulls)
  two_markets                two markets on one clock, 5 ms latency, one
                             inventory band over both

Per family, one row per simulator and model, as median [min, max] over the
seeds:
  lots %      lots filled, as a share of the truth's lots
  P&L %       P&L (cash plus inventory at the last mid) as a share of the
              truth's
  gap c/lot   (P&L - true P&L) per true lot, in ticks: the P&L gap on a
              scale that stays meaningful when the true P&L is near zero
  wait        mean events from posting to a fill
  inv RMS     root mean square gap of the inventory path to the truth's
  s/run       seconds in the replay loop
Then the band: book_sim's pessimistic model (queue, risk_averse: only prints
move the queue) and its optimistic one (queue, optimistic: cancels come off
the front), and in how many seeds the truth's lots and P&L fall inside
the band as RunResult.band gives it: [min, max] over the two and the default
model (P&L is not monotone in fills: where fills are adverse, the model with
the most fills need not make the most); "n/a" while the engine refuses
fill_queue_func="optimistic". Goals for the default model (queue, power 1,
with prints): within 3 % of the true lots and 5 % of the true P&L on every
family and seed; the band covers the truth on every family.

Last, a check of the harness and of book_sim's mechanics together: with every
cancel taken from the back of its queue only prints move an order up, so
book_sim's risk-averse queue must give the exact queue's fills one for one
(one lot, 5 ms latency on irregular times, 5 lots, two markets); the first
difference is printed where it does not.

    python benches/bench_queue_validation.py [--events 100000] [--seeds 5] [--workers 6]
    python benches/bench_queue_validation.py --fast      (20,000 events, 2 seeds)
"""

from __future__ import annotations

import argparse
import math
import os
import statistics
import sys
import time
from concurrent.futures import ProcessPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Each of the many engines warns as it shuts down with the quoter's lots open.
os.environ.setdefault("ZORVANE_LOG", "error")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import queue_sims as qs  # noqa: E402
import queue_truth as qt  # noqa: E402

GOAL_LOTS = 0.03
GOAL_PNL = 0.05
DEFAULT = "book_sim queue (default, power 1)"
PESSIMISTIC = "book_sim queue risk_averse"
OPTIMISTIC = "book_sim queue optimistic"


def takes_queue_func(name):
    """Whether this build's Engine accepts fill_queue_func=name."""
    import _zorvane as z
    try:
        z.Engine(exchange_type="book_sim", fill_model="queue", fill_queue_func=name)._shutdown()
        return True
    except (TypeError, ValueError):
        return False


def book_sim_models(book_only=False):
    """(label, Engine keywords, with prints) for every book_sim model this
    build offers, with the prints; the default model also on the book alone
    (a lower bound), every model with book_only."""
    models = [("deterministic", {}), ("probabilistic", dict(fill_model="probabilistic")),
              ("queue (default, power 1)", dict(fill_model="queue"))]
    models += [(f"queue power {n}", dict(fill_model="queue", fill_lambda=float(n))) for n in (2, 3)]
    for func in ("log", "risk_averse", "optimistic"):
        if takes_queue_func(func):
            models.append((f"queue {func}", dict(fill_model="queue", fill_queue_func=func)))
    out = [(f"book_sim {label}", kw, True) for label, kw in models]
    only = models if book_only else [m for m in models if m[0].startswith("queue (default")]
    out += [(f"book_sim {label} (book only)", kw, False) for label, kw in only]
    return out


def hbt_models():
    return [(f"hftbacktest {m}", m, True) for m in qs.HBT_MODELS]


def have(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def score(res, truth):
    """The comparison figures of one run against the truth."""
    n = min(len(res.inventory), len(truth.inventory))
    rms = math.sqrt(sum((res.inventory[i] - truth.inventory[i]) ** 2 for i in range(n)) / n) if n else math.nan
    waits = [f[3] for f in res.fills]
    true_pnl = truth.pnl()
    return dict(
        lots=res.lots / truth.lots if truth.lots else math.nan,
        lots_abs=res.lots,
        wait=statistics.fmean(waits) if waits else math.nan,
        rms=rms,
        pnl=res.pnl(),
        ratio=res.pnl() / true_pnl if true_pnl else math.nan,
        gap=(res.pnl() - true_pnl) / qt.TICK / truth.lots if truth.lots else math.nan,
    )


_compile_seconds = None


def _worker_init(with_hbt):
    """Compiles hftbacktest's numba loop once per worker, before any timed run."""
    global _compile_seconds
    if with_hbt:
        _compile_seconds = qs.compile_hftbacktest(qt.generate("balanced", 500, 0))


def run_one(family, seed, n_events, with_hbt, with_nautilus, book_only):
    t0 = time.perf_counter()
    stream = qt.generate(family, n_events, seed)
    gen_seconds = time.perf_counter() - t0
    truth = stream.truth
    notes = []
    rows = {"truth (exact FIFO queue)": (dict(lots=1.0, lots_abs=truth.lots, rms=0.0, pnl=truth.pnl(), ratio=1.0,
                                              gap=0.0, wait=statistics.fmean(f[3] for f in truth.fills)
                                              if truth.fills else math.nan), gen_seconds)}
    for label, kw, prints in book_sim_models(book_only):
        res, secs = qs.run_book_sim(stream, kw, prints)
        rows[label] = (score(res, truth), secs)
    if with_hbt:
        data = qs.hbt_data(stream, True)
        for label, model, prints in hbt_models():
            try:
                res, secs = qs.run_hftbacktest(stream, model, prints, data)
            except qs.PeerStopped as stop:
                notes.append(("hftbacktest", str(stop).split(" at event")[0]))
                continue
            rows[label] = (score(res, truth), secs)
    if with_nautilus:
        import queue_nautilus as qn
        why = qn.cannot_run(stream)
        if why:
            notes.append(("NautilusTrader", why))
        else:
            res, secs = qn.run_nautilus(stream)
            rows["NautilusTrader L2 + trades, queue_position"] = (score(res, truth), secs)
    return family, seed, rows, notes, (os.getpid(), _compile_seconds)


# With every cancel from the back of its queue only prints move an order up,
# so book_sim's risk-averse queue must give the exact queue's fills one for one.
BACK_ONLY = dict(cancels="back", end_share=1.0)
EXACT_CASES = {
    "one lot": qt.Family(**BACK_ONLY),
    "5 ms latency, irregular times": qt.Family(clock="irregular", latency=0.005, **BACK_ONLY),
    "5 lots": qt.Family(lot=5, max_inventory=50, **BACK_ONLY),
    "two markets, 5 ms latency": qt.Family(("balanced", "balanced"), clock="irregular", latency=0.005, **BACK_ONLY),
}


def exact_check(name, seed=3, events=5000):
    """(name, whether book_sim risk_averse gives the truth's fills exactly, first difference)."""
    stream = qt.generate(EXACT_CASES[name], events, seed)
    got, _ = qs.run_book_sim(stream, dict(fill_model="queue", fill_queue_func="risk_averse"))
    fills = [tuple(f) for f in got.fills]
    if fills == stream.truth.fills:
        return name, True, ""
    i = next((i for i, (a, b) in enumerate(zip(fills, stream.truth.fills)) if a != b),
             min(len(fills), len(stream.truth.fills)))
    a = fills[i] if i < len(fills) else None
    b = stream.truth.fills[i] if i < len(stream.truth.fills) else None
    return name, False, f"fill {i}: book_sim {a}, truth {b} (event, side, tick, wait, lots, market)"


def fmt_range(values, spec, scale=1.0):
    vals = [v * scale for v in values if not math.isnan(v)]
    if not vals:
        return "-"
    med = statistics.median(vals)
    lo, hi = min(vals), max(vals)
    if len(vals) == 1 or lo == hi:
        return format(med, spec)
    return f"{format(med, spec)} [{format(lo, spec)}, {format(hi, spec)}]"


def covered(value, a, b, tol=1e-9):
    return min(a, b) - tol <= value <= max(a, b) + tol


def band_of(runs, key):
    """(least, most) of a figure over the band's runs."""
    vals = [g[key] for g in runs]
    return min(vals), max(vals)


def band_table(families, results, seeds):
    """Per family: the truth against book_sim's band, [min, max] over the
    pessimistic, the optimistic and the default model (as RunResult.band)."""
    print()
    print("Band: least .. most over book_sim queue risk_averse (pessimistic), queue optimistic and the default "
          "model (RunResult.band); the truth inside it, seeds")
    print("| family | lots band % of truth | lots covered | P&L band % of truth | P&L covered | true P&L |")
    print("|---|---|---|---|---|---|")
    verdict = []
    for fam in families:
        runs = results[fam]
        truth_pnl = [r["truth (exact FIFO queue)"][0]["pnl"] for r in runs]
        if PESSIMISTIC not in runs[0]:
            print(f"| {fam} | - | n/a | - | n/a | {fmt_range(truth_pnl, '+.2f')} |")
            continue
        low = [r[PESSIMISTIC][0] for r in runs]
        if OPTIMISTIC not in runs[0]:
            at_least = sum(g["pnl"] <= t + 1e-9 for g, t in zip(low, truth_pnl))
            print(f"| {fam} | {fmt_range([g['lots'] for g in low], '.1f', 100)} .. n/a | n/a | "
                  f"{fmt_range([g['ratio'] for g in low], '.1f', 100)} .. n/a | n/a (pessimistic <= truth "
                  f"{at_least}/{len(runs)}) | {fmt_range(truth_pnl, '+.2f')} |")
            continue
        high = [r[OPTIMISTIC][0] for r in runs]
        mid = [r[DEFAULT][0] for r in runs] if DEFAULT in runs[0] else high
        trio = list(zip(low, high, mid))
        lots_in = sum(covered(1.0, *band_of(g, "lots")) for g in trio)
        pnl_in = sum(covered(t, *band_of(g, "pnl")) for t, g in zip(truth_pnl, trio))
        lo_r = [band_of(g, "ratio")[0] for g in trio]
        hi_r = [band_of(g, "ratio")[1] for g in trio]
        lo_l = [band_of(g, "lots")[0] for g in trio]
        hi_l = [band_of(g, "lots")[1] for g in trio]
        print(f"| {fam} | {fmt_range(lo_l, '.1f', 100)} .. {fmt_range(hi_l, '.1f', 100)} | {lots_in}/{len(runs)} | "
              f"{fmt_range(lo_r, '.1f', 100)} .. {fmt_range(hi_r, '.1f', 100)} | {pnl_in}/{len(runs)} | "
              f"{fmt_range(truth_pnl, '+.2f')} |")
        if pnl_in < len(runs):
            verdict.append(fam)
    return verdict


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=None, help="events per market (100,000; --fast 20,000)")
    parser.add_argument("--seeds", type=int, default=None, help="seeds per family (5; --fast 2)")
    parser.add_argument("--workers", type=int, default=6, help="processes (the machine may be shared)")
    parser.add_argument("--families", default=",".join(qt.FAMILIES))
    parser.add_argument("--fast", action="store_true", help="20,000 events and 2 seeds unless given")
    parser.add_argument("--book-only", action="store_true", help="every book_sim model on the book alone too")
    parser.add_argument("--no-peers", action="store_true", help="book_sim only")
    args = parser.parse_args()
    events = args.events or (20_000 if args.fast else 100_000)
    seeds = args.seeds or (2 if args.fast else 5)

    with_hbt = have("hftbacktest") and not args.no_peers
    with_nautilus = have("nautilus_trader") and have("queue_nautilus") and not args.no_peers
    families = args.families.split(",")
    unknown = [f for f in families if f not in qt.FAMILIES]
    if unknown:
        parser.error(f"unknown families {unknown}; known: {', '.join(qt.FAMILIES)}")
    load_start = os.getloadavg()
    t0 = time.perf_counter()
    results, notes = {}, {}
    compile_times = {}  # worker pid -> seconds
    # The two-market family's seeds go first: they take longest.
    jobs = sorted(((fam, seed) for fam in families for seed in range(1, seeds + 1)),
                  key=lambda j: -len(qt.FAMILIES[j[0]].kinds))
    with ProcessPoolExecutor(args.workers, initializer=_worker_init, initargs=(with_hbt,)) as pool:
        futures = [pool.submit(run_one, fam, seed, events, with_hbt, with_nautilus, args.book_only)
                   for fam, seed in jobs]
        checks = [pool.submit(exact_check, name) for name in EXACT_CASES]
        for f in futures:
            fam, seed, rows, why, (pid, compile_s) = f.result()
            results.setdefault(fam, []).append(rows)
            notes.setdefault(fam, set()).update(why)
            if compile_s is not None:
                compile_times[pid] = compile_s
    wall = time.perf_counter() - t0
    load_end = os.getloadavg()

    from bench_common import version_of
    print(f"{events} events per market and stream, seeds 1..{seeds}; book_sim prints: "
          f"{'yes' if qs.has_prints() else 'no (this build has no update_trades)'}; "
          f"optimistic queue function: {'yes' if takes_queue_func('optimistic') else 'n/a (the engine refuses it)'}; "
          f"hftbacktest: {version_of('hftbacktest') if with_hbt else 'not run (pip install -r requirements-bench.txt)'}; "
          f"NautilusTrader: {version_of('nautilus_trader') if with_nautilus else 'not run'}")
    cols = ("lots %", "P&L %", "gap c/lot", "wait", "inv RMS", "lots", "P&L", "s/run")
    print(f"| family | simulator / model | {' | '.join(cols)} |")
    print("|---|---|" + "---|" * len(cols))
    misses = {}
    for fam in families:
        runs = results[fam]
        for label in runs[0]:
            got = [r[label][0] for r in runs]
            secs = [r[label][1] for r in runs]
            cells = (fmt_range([g["lots"] for g in got], ".1f", 100), fmt_range([g["ratio"] for g in got], ".1f", 100),
                     fmt_range([g["gap"] for g in got], "+.3f"), fmt_range([g["wait"] for g in got], ".1f"),
                     fmt_range([g["rms"] for g in got], ".2f"), fmt_range([g["lots_abs"] for g in got], ".0f"),
                     fmt_range([g["pnl"] for g in got], "+.2f"), fmt_range(secs, ".2f"))
            print(f"| {fam} | {label} | {' | '.join(cells)} |")
            if label == DEFAULT:
                bad = [g for g in got if not (abs(g["lots"] - 1) <= GOAL_LOTS and abs(g["ratio"] - 1) <= GOAL_PNL)]
                if bad:
                    misses[fam] = len(bad)
        for who, why in sorted(notes.get(fam, ())):
            print(f"| {fam} | {who}: not run | {why} |" + " |" * (len(cols) - 1))
    uncovered = band_table(families, results, seeds)
    print()
    print("Harness check, cancels only from the back (5,000 events): book_sim risk_averse fills = the exact queue's?")
    for f in checks:
        name, same, why = f.result()
        print(f"  {name}: {'yes' if same else 'no, ' + why}")
    print()
    if compile_times:
        print(f"hftbacktest numba compile (excluded above): {statistics.median(compile_times.values()):.2f} s per process "
              f"(median of {len(compile_times)} workers)")
    if not with_nautilus and not args.no_peers:
        print("NautilusTrader: not run (" + ("not installed" if not have("nautilus_trader") else
                                             "benches/queue_nautilus.py missing") + ")")
    print(f"goal, {DEFAULT} (book + prints) within {GOAL_LOTS:.0%} of true lots and {GOAL_PNL:.0%} of true P&L, "
          f"every seed: " + ("met on every family" if not misses else
                             "missed on " + ", ".join(f"{f} ({n} of {seeds} seeds)" for f, n in misses.items())))
    if takes_queue_func("optimistic"):
        print("goal, the band covers the true P&L on every family and seed: " +
              ("met" if not uncovered else "missed on " + ", ".join(uncovered)))
    else:
        print("goal, the band covers the true P&L: n/a (the engine refuses fill_queue_func='optimistic')")
    print(f"wall {wall:.1f} s with {args.workers} workers; load average "
          f"{load_start[0]:.2f} at start, {load_end[0]:.2f} at end (1 min), {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
