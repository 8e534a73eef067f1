"""Every example runs as a user runs it, `python examples/<name>.py` from an
empty working directory, and prints what shows it did its job. Examples that
need a server start their own loopback fakes. README's example and every
Python block of the documentation's getting-started and guide pages run as
printed; the guides' end-to-end example is checked against hand figures."""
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


# ---------------------------------------------------------------- the README's and the documentation's examples

ROOT = EXAMPLES.parent
README = ROOT / "README.md"
DOCS = ROOT / "docs"
TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"


def nav_pages():
    """Getting started and the guides, in the order the site's navigation gives a reader."""
    import yaml

    def walk(entries):
        for entry in entries:
            for value in (entry.values() if isinstance(entry, dict) else [entry]):
                yield from (walk(value) if isinstance(value, list) else [value])

    nav = yaml.safe_load((ROOT / "mkdocs.yml").read_text(encoding="utf-8"))["nav"]
    return [p for p in walk(nav) if p == "getting-started.md" or p.startswith("guides/")]


# The pages whose Python blocks run, in the order a reader follows them, all in one directory.
PAGES = nav_pages()
# A block that cannot run here (live credentials, a cluster, a bucket) says so on the line above it.
SKIP_MARK = re.compile(r"^[ ]*<!-- docs-test: skip \((?P<why>[^)]+)\) -->[ ]*$")
FENCE = re.compile(r"^(?P<indent>[ ]*)```(?P<lang>[a-z]*)[ ]*$")


def fenced_blocks(path):
    """(language, first line, code, skip reason or None) of every fenced block of a markdown file, in order."""
    lines, out, i = path.read_text().splitlines(), [], 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m or not m.group("lang"):
            i += 1
            continue
        indent, start = m.group("indent"), i + 1
        end = next(k for k in range(start, len(lines)) if lines[k].strip() == "```")
        mark = SKIP_MARK.match(lines[i - 1]) if i else None
        code = "\n".join(line[len(indent):] for line in lines[start:end]) + "\n"
        out.append((m.group("lang"), start + 1, code, mark.group("why") if mark else None))
        i = end + 1
    return out


def python_blocks(path):
    """(first line, code, skip reason or None) of every ```python block of a markdown file, in order."""
    return [(line, code, why) for lang, line, code, why in fenced_blocks(path) if lang == "python"]


def shown_output(path):
    """The lines a page says its blocks print: every ```text block that follows a ```python block."""
    out, after_python = [], False
    for lang, _, code, _ in fenced_blocks(path):
        if lang == "text" and after_python:
            out += [line for line in code.splitlines() if line.strip()]
        after_python = lang in ("python", "text") and (lang == "python" or after_python)
    return out


def loose(line):
    """A printed line with its numbers, a counted word's plural and spacing left out: figures depend on
    the recording ("1 fill" on the page may be "3 fills" here)."""
    line = re.sub(r"-?\d+(?:\.\d+)?(?:e[-+]?\d+)?", "#", line)
    return " ".join(re.sub(r"(# [a-z]+?)s\b", r"\1", line).split())


def missing_output(shown, printed):
    """The shown lines not printed, in order (each matched loosely, after the one before it)."""
    lines, at, missing = [loose(x) for x in printed.splitlines()], 0, []
    for want in shown:
        hit = next((k for k in range(at, len(lines)) if lines[k] == loose(want)), None)
        if hit is None:
            missing.append(want)
        else:
            at = hit + 1
    return missing


def unshown_output(shown, printed):
    """The printed lines a page does not show (each matched loosely; the runner's own count left out)."""
    wanted = {loose(line) for line in shown}
    return [line for line in printed.splitlines()
            if line.strip() and not line.startswith("blocks run: ") and loose(line) not in wanted]


def test_python_blocks_are_read_with_their_skip_marks(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("text\n\n```python\nx = 1\n```\n\n```sh\nmake\n```\n\n"
                    "<!-- docs-test: skip (needs a venue) -->\n```python\nlive()\n```\n\n"
                    "1. a step:\n\n   ```python\n   y = x\n   ```\n\n```text\n3 rows, 0.5 USD\n```\n")
    assert python_blocks(page) == [(4, "x = 1\n", None), (13, "live()\n", "needs a venue"), (19, "y = x\n", None)]
    assert shown_output(page) == ["3 rows, 0.5 USD"]
    assert missing_output(["3 rows, 0.5 USD", "done"], "start\n12 rows,  7.25 USD\ndone\n") == []
    assert missing_output(["3 rows, 0.5 USD"], "3 rows, 0.5 EUR\n") == ["3 rows, 0.5 USD"]
    # and the other way: a printed line the page does not show is found
    assert unshown_output(["3 rows, 0.5 USD"], "1 row, 2 USD\n\nblocks run: 1\n") == []
    assert unshown_output(["3 rows, 0.5 USD"], "3 rows, 0.5 USD\nmkt 0.25\n") == ["mkt 0.25"]


RUN_BLOCKS = """
import json, sys
blocks = json.load(open(sys.argv[1]))
scope = {"__name__": "__main__"}
for where, code in blocks:
    exec(compile(code, where, "exec"), scope)
print("blocks run:", len(blocks))
"""


def reader_env():
    """The environment of a reader who installed the package: nothing of the repository on the path, none of
    the test session's endpoints."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("ZORVANE_ENDPOINTS", "ZORVANE_URL_GUARD_ALLOW", "PYTHONPATH")}
    env["MPLBACKEND"] = "Agg"
    return env


def run_blocks(blocks, cwd, timeout=180):
    """Runs `blocks` of (where, code) one after the other in one namespace, in a fresh interpreter in `cwd`
    with only the installed package to import (as a reader runs them)."""
    import json

    script = cwd / ".blocks.json"
    script.write_text(json.dumps(blocks))
    try:
        return subprocess.run([sys.executable, "-c", RUN_BLOCKS, str(script)], cwd=cwd, env=reader_env(),
                              capture_output=True, text=True, timeout=timeout)
    finally:
        script.unlink()


def small_recording(root):
    """A recording of one Polymarket market (the examples' second token) on 2026-01-01: a few books,
    a change and a print, as the recorder writes them."""
    sys.path.insert(0, str(ROOT / "tests"))
    try:
        from helpers import write_recorded_market
    finally:
        sys.path.pop(0)
    t = 1_767_261_600.0  # 2026-01-01 10:00 UTC
    books = [(1, "snapshot", "bid", 0.48, 100.0, t), (1, "snapshot", "ask", 0.52, 80.0, t),
             (1, "snapshot", "ask", 0.53, 40.0, t), (2, "delta", "ask", 0.52, 60.0, t + 1.0),
             (4, "snapshot", "bid", 0.49, 90.0, t + 60.0), (4, "snapshot", "ask", 0.51, 30.0, t + 60.0)]
    trades = [(3, "buy", 0.52, 20.0, t + 2.0)]
    write_recorded_market(root / "market-data", TOKEN, books, trades, row_group_size=100)


def test_the_readme_example_runs(tmp_path):
    """README's example, as printed, from an empty directory, three times at once: each records the demo's
    stream, backtests it with the venue's terms (all published by the stream: no warning), trades, prints the
    line README shows and writes the tear sheet."""
    pytest.importorskip("websockets")
    import json

    blocks = python_blocks(README)
    assert len(blocks) == 1 and blocks[0][2] is None
    runs = []
    for k in range(3):
        where = tmp_path / f"run{k}"
        where.mkdir()
        (where / ".blocks.json").write_text(json.dumps([("README.md:%d" % blocks[0][0], blocks[0][1])]))
        runs.append((where, subprocess.Popen([sys.executable, "-c", RUN_BLOCKS, str(where / ".blocks.json")],
                                             cwd=where, env=reader_env(), stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, text=True)))
    for where, proc in runs:
        out, err = proc.communicate(timeout=180)
        assert proc.returncode == 0, out + err
        assert err == "", err  # the demo's markets' terms are known: nothing to warn of
        assert unshown_output(shown_output(README), out) == [] and missing_output(shown_output(README), out) == []
        fills = int(re.search(r"^fills: (\d+), ", out, re.M).group(1))
        assert fills > 0, out
        assert (where / "tear_sheet.html").is_file() and (where / "market-data" / "book_updates").is_dir()


@pytest.fixture(scope="module")
def walkthrough(tmp_path_factory):
    """A reader's walk through the pages: Getting started, then each guide in the site's order, in one fresh
    directory, each page's blocks in one interpreter of its own, each on what the pages before it made."""
    pytest.importorskip("pandas")
    pytest.importorskip("websockets")
    where = tmp_path_factory.mktemp("reader")
    done = {}
    for page in PAGES:
        blocks = [(f"docs/{page}:{line}", code) for line, code, why in python_blocks(DOCS / page) if why is None]
        done[page] = run_blocks(blocks, where) if blocks else None
    return where, done


@pytest.mark.xdist_group("walkthrough")
@pytest.mark.parametrize("page", PAGES)
def test_every_python_block_of_a_page_runs(page, walkthrough):
    """Each page's Python blocks, in order, as one program, after the pages before it, on the data Getting
    started recorded; what the page shows them printing is printed (numbers aside). Blocks marked not to run
    are counted and named in the skip message."""
    _, done = walkthrough
    blocks = python_blocks(DOCS / page)
    skipped = [f"docs/{page}:{line} ({why})" for line, _, why in blocks if why is not None]
    ran = done[page]
    if ran is not None:
        assert ran.returncode == 0, ran.stdout + ran.stderr
        assert f"blocks run: {len(blocks) - len(skipped)}" in ran.stdout
        assert missing_output(shown_output(DOCS / page), ran.stdout) == [], ran.stdout
        assert unshown_output(shown_output(DOCS / page), ran.stdout) == [], ran.stdout
    else:
        assert shown_output(DOCS / page) == []
    if skipped:
        pytest.skip(f"ran {len(blocks) - len(skipped)} block(s); {len(skipped)} marked not to run here: "
                    + "; ".join(skipped))


@pytest.mark.xdist_group("walkthrough")
def test_the_command_line_loop_of_getting_started_closes(walkthrough):
    """Getting started's commands after its recording: `zorvane backtest` of a strategy named module:Class
    writes the journal `zorvane report` then reads, tear sheet and all."""
    import shlex
    import shutil

    where, _ = walkthrough
    zorvane_cmd = shutil.which("zorvane", path=str(Path(sys.executable).parent))
    assert zorvane_cmd, "the zorvane command is installed beside the interpreter"
    commands = [line.strip() for lang, _, code, _ in fenced_blocks(DOCS / "getting-started.md") if lang == "sh"
                for line in code.splitlines() if line.strip().startswith(("zorvane backtest", "zorvane report"))]
    assert [c.split()[1] for c in commands] == ["backtest", "report"]
    out = {}
    for command in commands:
        argv = shlex.split(command)
        done = subprocess.run([zorvane_cmd, *argv[1:]], cwd=where, env=reader_env(), capture_output=True,
                              text=True, timeout=180)
        assert done.returncode == 0, command + "\n" + done.stdout + done.stderr
        out[argv[1]] = done.stdout
    run_id = re.search(r"backtest\.db: run (\S+),", out["backtest"]).group(1)
    assert re.search(rf"\* {re.escape(run_id)}\s", out["report"]), out["report"]  # the newest run, shown
    backtest_total = re.search(r"Total P&L: (\S+)", out["backtest"]).group(1)
    assert f"Total P&L: {backtest_total}" in out["report"]
    assert (where / "sheet.png").stat().st_size > 10_000


@pytest.mark.xdist_group("walkthrough")
def test_the_home_pages_example_runs_on_the_recording(walkthrough):
    """The home page's fifteen lines, as printed, where Getting started left its recording."""
    where, _ = walkthrough
    (block,) = python_blocks(DOCS / "index.md")
    assert block[2] is None and len([line for line in block[1].splitlines() if line.strip()]) <= 15
    done = run_blocks([(f"docs/index.md:{block[0]}", block[1])], where)
    assert done.returncode == 0, done.stdout + done.stderr
    assert (where / "tear_sheet.png").stat().st_size > 10_000


def test_the_pages_that_run_have_python_blocks():
    # Getting started and the guides that show code have blocks that run; a page losing all of them
    # (a fence miswritten, say) would pass the test above without running anything.
    counts = {page: sum(1 for *_, why in python_blocks(DOCS / page) if why is None) for page in PAGES}
    for page in ("getting-started.md", "guides/backtests.md", "guides/market-making.md",
                 "guides/book-simulator.md", "guides/sweeps.md", "guides/first-live-run.md", "guides/venues.md",
                 "guides/recording.md", "guides/feeds.md", "guides/python.md", "guides/hive.md"):
        assert counts[page] > 0, page


def docs_block(page, after):
    """The first Python block of a documentation page after the text `after`."""
    text = (DOCS / page).read_text()
    at = text.index(after)
    start = text.index("```python\n", at) + len("```python\n")
    return text[start:text.index("```", start)]


def test_the_guides_end_to_end_taker_trades(tmp_path, monkeypatch):
    """The backtests guide's "End to end" example, as printed, over a small Polymarket recording of its own:
    its buy at the ask must take (OrderRequest is post-only by default) and settle."""
    pytest.importorskip("pandas")
    import zorvane

    small_recording(tmp_path)  # 2026-01-01 from 10:00 UTC; the example resolves the token at the data's end
    monkeypatch.chdir(tmp_path)
    scope = {"zorvane": zorvane, "token": TOKEN}
    exec(compile(docs_block("guides/backtests.md", "## End to end, on a recording of Polymarket markets"),
                 "docs/guides/backtests.md", "exec"), scope)
    result = scope["result"]
    try:
        taken = [f for f in result.fills if not f.fill_id.startswith("settlement:")]
        assert len(taken) > 0 and result.refused == {}
        (fill,) = taken  # 10 bought at the first book's ask, then held to the resolution
        assert (fill.price, fill.size, fill.is_maker) == (0.52, 10.0, False)
        # Polymarket's taker fee: rate × shares × p(1 − p), the example's rate 0.02, rounded down to 1e-5
        fee = math.floor(0.02 * 10.0 * 0.52 * 0.48 * 1e5 + 1e-9) / 1e5
        assert fill.fee == pytest.approx(fee, abs=1e-12)
        # cash: 500 less the cost and fee, plus the YES payout of 1.0 a share at the end
        assert result.final_cash == pytest.approx(500.0 - 0.52 * 10.0 - fee + 10.0, abs=1e-9)
        assert result.settled[TOKEN] == pytest.approx(10.0 * (1.0 - 0.52), abs=1e-9)
        assert (tmp_path / "bt.html").is_file()
    finally:
        result.engine.close()


# ---------------------------------------------------------------- the reference's examples

REFERENCE_PAGES = sorted(p.name for p in (DOCS / "reference" / "zorvane").glob("*.md"))


@pytest.mark.parametrize("page", REFERENCE_PAGES)
def test_a_reference_pages_example_runs_on_its_own(page, tmp_path):
    """A reference page's example needs nothing from the pages before it: its blocks run in an empty
    directory, as one program, and print what the page shows."""
    path = DOCS / "reference" / "zorvane" / page
    blocks = [(f"docs/reference/zorvane/{page}:{line}", code) for line, code, why in python_blocks(path)
              if why is None]
    if not blocks:
        assert shown_output(path) == []
        return
    ran = run_blocks(blocks, tmp_path)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert missing_output(shown_output(path), ran.stdout) == [], ran.stdout
    assert unshown_output(shown_output(path), ran.stdout) == [], ran.stdout


def test_the_user_facing_reference_pages_carry_examples():
    have = [page for page in ("backtest", "strategy", "quoter", "engine", "report")
            if not python_blocks(DOCS / "reference" / "zorvane" / f"{page}.md")]
    assert have == []
