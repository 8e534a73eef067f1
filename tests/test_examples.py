"""Every example runs as a user runs it, `python examples/<name>.py` from an
empty working directory, and prints what shows it did its job. Examples that
need a server start their own loopback fakes."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

# example -> texts its output must hold, and files it must leave in its
# working directory
EXPECTED = {
    "paper_strategy": (["fills, last few:", "P&L total", "journal zorvane_paper.db:"], ["zorvane_paper.db"]),
    "kalshi_client": (["venue: kalshi (local fake)", "placed ord-1", "new fills: 1", "position KXRAIN-NYC-25DEC14",
                       "refused locally: validation error: kalshi: price 0.4205 is not on the price grid",
                       "cancelled: 1", "open orders now: 0"], []),
    "feed_monitor": (["round 1:\n  cross-venue  fed-cut: buy polymarket @ 0.52, sell kalshi @ 0.56",
                      "  parity       recession:", "  event        mayor: outcomes sum to 0.93, buy_all",
                      "  latency      btc-above-100k: reference moved +1000, buy",
                      "12 opportunities in 3 rounds"], []),
    "collector": (["book snapshots", "0 errors", "trade t0:", "market: 'Will it snow in NYC on Christmas?'"],
                  ["zorvane_collect.db"]),
    "research": (["Yang-Zhang", "cointegrated at 5%", "model price (Merton)", "quarter-Kelly contracts",
                  "Sharpe (annualised):"], []),
    "market_maker": (["recorded dataset:", "backtest:", "backtest P&L", "live (local fake):", "1 fills",
                      "open orders at the end: 0"], []),
    "hive_evolution": (["generation 0:", "generation 4:", "behaviour cells filled", "elite: P&L",
                        "(market_maker): now paper"], []),
    "polymarket_stream": (["serving 2 markets on http://127.0.0.1:", "of 2 markets into market-data/", "book rows",
                           "trade rows", "events of 2 markets", "report: total P&L"],
                          ["backtest.db", "market-data"]),
}


def test_every_example_is_run():
    assert sorted(p.stem for p in EXAMPLES.glob("*.py")) == sorted(EXPECTED)


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_example_runs(name, tmp_path):
    texts, files = EXPECTED[name]
    # The examples set up their own endpoints and URL guard; nothing of the
    # test session's may leak into them.
    env = {k: v for k, v in os.environ.items() if k not in ("ZORVANE_ENDPOINTS", "ZORVANE_URL_GUARD_ALLOW")}
    done = subprocess.run([sys.executable, str(EXAMPLES / f"{name}.py")], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Traceback" not in done.stderr
    # Quiet by default: an example prints what it is for, not the engine's warnings.
    noisy = [line for line in (done.stdout + done.stderr).splitlines() if re.search(r"\b(WARN|ERROR)\b", line)]
    assert not noisy, noisy
    for text in texts:
        assert text in done.stdout, (text, done.stdout)
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.endswith(("-wal", "-shm"))) == sorted(files)
