"""Every example runs as a user runs it, `python examples/<name>.py` from an
empty working directory, and prints what shows it did its job. Examples that
need a server start their own loopback fakes. README's end-to-end example
runs as printed over a recording of the test's own."""
import math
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
                           "trade rows", "2 rules rows (order rules of 2 markets from http://127.0.0.1:",
                           "events of 2 markets", "report: total P&L"],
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


def offline_command():
    """A command prefix that runs in a network of its own with only loopback up
    (a user and network namespace): any other connection fails at once. None
    where the system allows no such namespace."""
    import shutil

    if not shutil.which("unshare") or not shutil.which("ip"):
        return None
    probe = subprocess.run(["unshare", "-rn", "ip", "link", "set", "lo", "up"], capture_output=True, timeout=30)
    return ["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$@"', "offline"] if probe.returncode == 0 \
        else None


def test_the_offline_research_loop_stays_on_this_machine(tmp_path):
    """polymarket_stream.py records, backtests and reports with no network but
    loopback: the recorder asks the example's own server for the order rules,
    nothing is asked of the venue's hosts (any such request, and the rules it
    failed to get, would be logged at info)."""
    prefix = offline_command()
    if prefix is None:
        pytest.skip("no user network namespace here (unshare -rn): cannot cut the network off")
    env = {k: v for k, v in os.environ.items() if k not in ("ZORVANE_ENDPOINTS", "ZORVANE_URL_GUARD_ALLOW")}
    env["ZORVANE_LOG"] = "info"
    run = ("import logging, runpy, sys; logging.basicConfig(level=logging.INFO); sys.argv = [sys.argv[1]]; "
           "runpy.run_path(sys.argv[0], run_name='__main__')")
    done = subprocess.run([*prefix, sys.executable, "-c", run, str(EXAMPLES / "polymarket_stream.py")],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=180)
    out = done.stdout + done.stderr
    assert done.returncode == 0, out
    assert "2 rules rows (order rules of 2 markets from http://127.0.0.1:" in done.stdout, out
    for attempt in ("Could not resolve host", "polymarket.com", "no order rules"):
        assert attempt not in out
    assert "report: total P&L" in done.stdout


# ---------------------------------------------------------------- README's examples

README = EXAMPLES.parent / "README.md"
TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"


def readme_block(after):
    """The first Python block of README.md after the text `after`."""
    text = README.read_text()
    at = text.index(after)
    start = text.index("```python\n", at) + len("```python\n")
    return text[start:text.index("```", start)]


def test_readmes_end_to_end_taker_trades(tmp_path, monkeypatch):
    """README's "End to end" example, as printed, over a small Polymarket recording of its own:
    its buy at the ask must take (OrderRequest is post-only by default) and settle."""
    pytest.importorskip("pandas")
    sys.path.insert(0, str(EXAMPLES.parent / "tests"))
    try:
        from helpers import write_recorded_market
    finally:
        sys.path.pop(0)
    import zorvane

    t = 1_767_261_600.0  # 2026-01-01 10:00 UTC, before the example's resolution at 18:00
    books = [(1, "snapshot", "bid", 0.48, 100.0, t), (1, "snapshot", "ask", 0.52, 80.0, t),
             (1, "snapshot", "ask", 0.53, 40.0, t), (2, "delta", "ask", 0.52, 60.0, t + 1.0),
             (4, "snapshot", "bid", 0.49, 90.0, t + 60.0), (4, "snapshot", "ask", 0.51, 30.0, t + 60.0)]
    trades = [(3, "buy", 0.52, 20.0, t + 2.0)]
    write_recorded_market(tmp_path / "market-data", TOKEN, books, trades, row_group_size=100)
    monkeypatch.chdir(tmp_path)
    scope = {"zorvane": zorvane, "token": TOKEN}
    exec(compile(readme_block("End to end, on a recording of Polymarket markets."), "README.md", "exec"), scope)
    result = scope["result"]
    try:
        taken = [f for f in result.fills if not f.fill_id.startswith("settlement:")]
        assert len(taken) > 0 and result.refused == {}
        (fill,) = taken  # 10 bought at the first book's ask, then held to the resolution
        assert (fill.price, fill.size, fill.is_maker) == (0.52, 10.0, False)
        # Polymarket's taker fee: rate × shares × p(1 − p), the example's rate 0.02, rounded down to 1e-5
        fee = math.floor(0.02 * 10.0 * 0.52 * 0.48 * 1e5 + 1e-9) / 1e5
        assert fill.fee == pytest.approx(fee, abs=1e-12)
        # cash: 500 less the cost and fee, plus the YES payout of 1.0 a share at 18:00
        assert result.final_cash == pytest.approx(500.0 - 0.52 * 10.0 - fee + 10.0, abs=1e-9)
        assert result.settled[TOKEN] == pytest.approx(10.0 * (1.0 - 0.52), abs=1e-9)
        assert (tmp_path / "bt.html").is_file()
    finally:
        result.engine.close()
