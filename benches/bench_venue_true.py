"""What paying as the venue pays costs a backtest: the same recorded dataset
(bench_backtest's generator: one Polymarket-shaped market over a day) and the
same quoting strategy, run end to end (dataset on disk to the report) twice
per round, interleaved:

* plain: the same files under partitions that name no venue: no venue
  rules, the flat default fee, no resolution, no cash (and the permissive
  risk limits a backtest had before);
* venue-true: Polymarket's order rules (tick 0.01, minimum 5 shares), its
  fee curve on a fee-enabled market, the default RiskConfig on the replayed
  clock, a starting cash balance with collateral reserved for open buys, and
  the market resolving at the end of the day.

Per event cost is wall time over events; the ratio venue-true / plain is
taken round by round (median and range). The machine, its load and the
libraries' versions are printed before, the load again after.

    python benches/bench_venue_true.py [--events 1300000] [--repeat 5]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_common import environment, load_line  # noqa: E402
from bench_backtest import T0, FillsAndTimers, write_dataset  # noqa: E402

import zorvane  # noqa: E402

PLAIN_RISK = dict(dedup_window_ms=0, rate_limit_sustained=10**9, rate_limit_burst=10**9,
                  max_daily_drawdown_pct=sys.float_info.max)


def venue_true_settings():
    fees = {"model": {"kind": "curve", "taker": 0.03, "maker": 0.0, "exponent": 1.0, "round": 1e-5,
                      "rounding": "down", "per": "fill"}}
    return dict(venue="polymarket", fees=fees, cash=1_000_000.0,
                market_rules={"m0": {"tick_size": 0.01, "min_size": 5.0}},
                resolutions={"m0": (T0 + 86_399.5, 1.0)})


def run_once(root, venue_true):
    s = FillsAndTimers(["m0"])
    kw = venue_true_settings() if venue_true else dict(risk_config=zorvane.RiskConfig(**PLAIN_RISK))
    t0 = time.perf_counter()
    result = zorvane.backtest(s, root, seed=1, progress=False, **kw)
    result.pnl_by_market()  # the report, as a user reads it
    wall = time.perf_counter() - t0
    out = (wall, result.events, len(result.fills))
    result.engine.close()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--events", type=int, default=1_300_000)
    ap.add_argument("--repeat", type=int, default=5, help="rounds (after one warm-up round)")
    args = ap.parse_args()
    environment("venue rules, fees, settlement and cash in a backtest: cost per event",
                peers=("zorvane", "pyarrow", "numpy"))
    base = tempfile.mkdtemp(prefix="zorvane-bench-venue-")
    try:
        root = os.path.join(base, "venue")
        write_dataset(root, args.events, ["m0"])
        # The same files under partitions that name no venue: the simulator
        # then applies no venue's terms (the backtest as it was).
        plain = os.path.join(base, "plain")
        for table in ("book_updates", "trades"):
            src = os.path.join(root, table, "date=2026-01-01", "market=polymarket%3Am0")
            shutil.copytree(src, os.path.join(plain, table, "date=2026-01-01", "market=m0"))
        got = {False: [], True: []}
        for r in range(args.repeat + 1):
            for vt in (False, True):
                out = run_once(root if vt else plain, vt)
                if r > 0:
                    got[vt].append(out)
        for vt, rows in got.items():
            walls = sorted(w for w, _, _ in rows)
            ev, fills = rows[0][1], rows[0][2]
            per = [w / ev * 1e9 for w in walls]
            print(f"{'venue-true' if vt else 'plain':<12} {ev:>9,} events {fills:>5} fills  "
                  f"{statistics.median(per):7.1f} ns/event ({per[0]:.1f}..{per[-1]:.1f})")
        ratios = sorted(b[0] / b[1] * a[1] / a[0] for a, b in zip(got[False], got[True]))
        print(f"venue-true / plain, time per event, round by round: {statistics.median(ratios):.3f}x "
              f"({ratios[0]:.3f}..{ratios[-1]:.3f})")
        print(f"after: {load_line()}")
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
