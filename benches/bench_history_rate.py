"""REST history imports against the packaged loopback venue
(``zorvane.demo.history_venue``): requests a second beside each venue's
documented limit (goal: within 5 % of it; the venue's limit is the only
bound), and the duplicates after an import killed half-way and resumed
(goal: 0).

* Kalshi: the basic tier's 20 reads a second; the venue answers a page of one
  trade, so the market's 120 trades take 120 listing requests.
* Polymarket: the data API's ``/trades``, 200 requests in 10 s (20 a second);
  pages of one row.

The rate is the listing's requests over the span from its first to its last
(the venue's own log of when each arrived).

    python benches/bench_history_rate.py
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_common import environment, load_line  # noqa: E402

_KILLED = """
import sys
from zorvane.data import import_kalshi_history
from zorvane.demo.history_venue import KALSHI_TICKER
print("go", flush=True)
import_kalshi_history([KALSHI_TICKER], sys.argv[1], commit_rows=3, candles=False)
"""


def rate_of(requests: list[tuple[float, str]], path: str) -> tuple[int, float]:
    times = sorted(t for t, p in requests if p.endswith(path))
    if len(times) < 2:
        return len(times), float("nan")
    return len(times), (len(times) - 1) / (times[-1] - times[0])


def trade_ids(root: Path) -> list[str]:
    import pyarrow.parquet as pq

    return [i for f in sorted((root / "trades").rglob("*.parquet")) for i in pq.read_table(f, columns=["trade_id"])
            .column("trade_id").to_pylist()]


def main() -> int:
    environment("REST history: requests a second beside the documented limits, duplicates after a resume", ())
    from zorvane.data import import_kalshi_history, import_polymarket_history
    from zorvane.data.history import kalshi, polymarket
    from zorvane.demo.history_venue import KALSHI_TICKER, POLYMARKET_CONDITION, HistoryVenue

    ok = True
    with tempfile.TemporaryDirectory(prefix="history-rate-") as tmp, HistoryVenue(page=1) as venue:
        tmp_path = Path(tmp)
        os.environ["ZORVANE_ENDPOINTS"] = venue.endpoints
        rows = []
        for name, limit, path, run in [
            ("Kalshi /markets/trades + /historical/trades", kalshi.RATE, "/trades",
             lambda: import_kalshi_history([KALSHI_TICKER], tmp_path / "k", candles=False)),
            ("Polymarket data API /trades", polymarket.RATES["data"], "/data/trades",
             lambda: import_polymarket_history([POLYMARKET_CONDITION], tmp_path / "p", prices=False, page_size=1)),
        ]:
            venue.requests.clear()
            t0 = time.perf_counter()
            run()
            wall = time.perf_counter() - t0
            n, rate = rate_of(list(venue.requests), path)
            within = abs(rate - limit) / limit <= 0.05
            ok &= within
            rows.append((name, n, rate, limit, within, wall))
        print(f"{'listing':46s} {'requests':>8s} {'req/s':>7s} {'limit':>6s}  within 5 %   wall")
        for name, n, rate, limit, within, wall in rows:
            print(f"{name:46s} {n:8d} {rate:7.2f} {limit:6.1f}  {'yes' if within else 'NO ':3s}       {wall:5.1f} s")

        # Killed half-way (kill -9), then resumed: each trade once.
        root = tmp_path / "killed"
        env = dict(os.environ)
        p = subprocess.Popen([sys.executable, "-c", _KILLED, str(root)], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        p.stdout.readline()
        time.sleep(120 / kalshi.RATE / 2)
        p.send_signal(signal.SIGKILL)
        p.wait()
        p.stdout.close()
        before = len(trade_ids(root)) if (root / "trades").is_dir() else 0
        venue.requests.clear()
        import_kalshi_history([KALSHI_TICKER], root, candles=False)
        ids = trade_ids(root)
        dups = len(ids) - len(set(ids))
        asked = sum(1 for _, path in venue.requests if path.endswith("/trades"))
        ok &= dups == 0 and len(set(ids)) == 120
        print(f"killed half-way with {before} trades written; resumed with {asked} listing requests (of 120 for "
              f"the whole): {len(ids)} trades, {dups} duplicates")
    print(load_line())
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
