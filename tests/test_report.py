"""Journal reports: DataFrames per run and a tear sheet a person can look at."""

import datetime
import math
import os
import re
import struct
import subprocess
import sys

import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("matplotlib")

import zorvane  # noqa: E402


def trade_run(db, name, buys, sells):
    """One strategy run on the paper venue: buys then sells at the given prices."""
    engine = zorvane.Engine(db_path=str(db), risk_config=zorvane.RiskConfig(dedup_window_ms=0))
    engine.start_run(name)
    for price in buys:
        engine.submit_order(zorvane.OrderRequest("mkt", zorvane.Side.Yes, zorvane.OrderSide.Buy, 2.0, price))
        engine.tick("mkt", price - 0.01)
    for price in sells:
        engine.submit_order(zorvane.OrderRequest("mkt", zorvane.Side.Yes, zorvane.OrderSide.Sell, 2.0, price))
        engine.tick("mkt", price + 0.01)
    run_id = engine.db_run_id()
    engine.end_run()
    del engine
    return run_id


@pytest.fixture(scope="module")
def journal(tmp_path_factory):
    db = tmp_path_factory.mktemp("report") / "journal.db"
    first = trade_run(db, "first", buys=[0.40, 0.42], sells=[0.50])
    second = trade_run(db, "second", buys=[0.60], sells=[0.55])
    return db, first, second


def test_tables_and_runs(journal):
    db, first, second = journal
    rep = zorvane.report(db)
    assert rep.run_ids() == [first, second]
    assert len(rep.fills) == 5
    assert {"fill_id", "market_id", "price", "size", "fee", "timestamp"} <= set(rep.fills.columns)
    assert len(rep.fills_of(first)) == 3 and len(rep.fills_of(second)) == 2
    assert not rep.orders_of(first).empty and not rep.runs.empty


def test_equity_is_average_cost_pnl_net_of_fees(journal):
    db, first, second = journal
    rep = zorvane.report(db)
    fills = rep.fills_of(first)
    eq = rep.equity(first)
    assert (eq["kind"] == "fill").sum() == len(fills)
    buys = fills[fills["order_side"].str.lower() == "buy"]
    avg = (buys["price"] * buys["size"]).sum() / buys["size"].sum()
    sell = fills[fills["order_side"].str.lower() == "sell"].iloc[0]
    # Realized is net of fees, as Position.realized_pnl is.
    assert eq["realized"].iloc[-1] == pytest.approx((sell["price"] - avg) * sell["size"] - fills["fee"].sum())
    assert eq["fees"].iloc[-1] == pytest.approx(fills["fee"].sum())
    assert eq["total"].equals(eq["realized"] + eq["unrealized"])
    assert (eq["drawdown"] <= 1e-12).all()
    per = rep.pnl_by_market(first)
    assert per["fills"].tolist() == [3]
    assert per["total"].iloc[0] == pytest.approx(eq["total"].iloc[-1])


@pytest.mark.parametrize("suffix", ["png", "html"])
def test_tear_sheet(journal, tmp_path, suffix):
    db, first, second = journal
    rep = zorvane.report(db)
    out = rep.tear_sheet(str(tmp_path / f"sheet.{suffix}"), run=second)
    data = open(out, "rb").read()
    if suffix == "png":
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
        width, height = struct.unpack(">II", data[16:24])
        assert width >= 800 and height >= 500
    else:
        assert b"<svg" not in data  # drawn by the page's own script
        assert b"<table" in data and b"report-data" in data
        assert b"http://" not in data.replace(b"http://www.w3.org/2000/svg", b"")
        assert b"https://" not in data and b"src=" not in data  # nothing fetched


def test_missing_journal_and_unknown_run(journal, tmp_path):
    with pytest.raises(FileNotFoundError):
        zorvane.report(tmp_path / "nothing.db")
    rep = zorvane.report(journal[0])
    with pytest.raises(ValueError, match="no run 'nope'"):
        rep.equity("nope")


def test_command_line_report(journal, tmp_path):
    db, first, second = journal
    out = tmp_path / "sheet.png"
    proc = subprocess.run([sys.executable, "-m", "zorvane", "report", str(db), "--run", first, "--out", str(out)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert f"* {first}  first  paper  3 fills" in proc.stdout
    assert out.read_bytes()[:4] == b"\x89PNG"
    bad = subprocess.run([sys.executable, "-m", "zorvane", "report", str(tmp_path / "none.db")],
                         capture_output=True, text=True, timeout=120)
    assert bad.returncode == 2 and "no journal at" in bad.stderr
    (tmp_path / "notes.txt").write_text("not a journal\n")
    bad = subprocess.run([sys.executable, "-m", "zorvane", "report", str(tmp_path / "notes.txt")],
                         capture_output=True, text=True, timeout=120)
    assert bad.returncode == 2 and f"{tmp_path / 'notes.txt'} cannot be read as a zorvane journal" in bad.stderr
    assert "Traceback" not in bad.stderr


def not_journals(journal, tmp_path):
    whole = journal[0].read_bytes()
    other = tmp_path / "other.db"
    import sqlite3
    with sqlite3.connect(other) as con:
        con.execute("CREATE TABLE prices (t REAL, p REAL)")
    con.close()
    files = {
        "text": b"time,price\n1,0.5\n" * 40,
        "empty": b"",
        "truncated-early": whole[: len(whole) // 10],
        "truncated-late": whole[: len(whole) * 9 // 10],
    }
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    return {**{name: tmp_path / name for name in files}, "other-sqlite": other, "directory": tmp_path}


@pytest.mark.parametrize("name", ["text", "empty", "truncated-early", "truncated-late", "other-sqlite", "directory"])
def test_a_file_that_is_not_a_journal_is_named(journal, tmp_path, name):
    path = not_journals(journal, tmp_path)[name]
    with pytest.raises(ValueError, match="zorvane journal") as info:
        zorvane.report(path)
    assert str(path) in str(info.value)
    assert journal[0].read_bytes()[:16] == b"SQLite format 3\x00"  # the real journal untouched


@pytest.mark.parametrize("run", [5, 1.5, b"run", ["run"]])
def test_a_run_that_is_not_text_is_refused(journal, tmp_path, run):
    rep = zorvane.report(journal[0])
    for view in (rep.fills_of, rep.orders_of, rep.equity, rep.pnl_by_market, rep.figure):
        with pytest.raises(TypeError, match=r"^run must be a run id \(str\) or None, not "):
            view(run)
    with pytest.raises(TypeError, match="run"):
        rep.tear_sheet(str(tmp_path / "sheet.png"), run=run)
    assert not (tmp_path / "sheet.png").exists()


# -- one P&L: the report is the engine's own accounting ----------------------

Y, N, BUY, SELL = zorvane.Side.Yes, zorvane.Side.No, zorvane.OrderSide.Buy, zorvane.OrderSide.Sell


def trade(engine, market, side, order_side, size, price, ticks):
    engine.submit_order(zorvane.OrderRequest(market, side, order_side, size, price))
    for tick in ticks:
        engine.tick(market, tick)


def busy_run(engine, marks=True, names=("m1", "m2", "m3")):
    """Fees, partial fills (half of what is left per tick), three markets, both sides, marks."""
    m1, m2, m3 = names
    trade(engine, m1, Y, BUY, 10.0, 0.40, [0.39, 0.38, 0.37])
    trade(engine, m2, N, BUY, 8.0, 0.55, [0.54, 0.53])
    if marks:
        engine.update_mark_price(m1, Y, 0.47)
        engine.update_mark_price(m2, N, 0.50)
    trade(engine, m1, Y, SELL, 4.0, 0.45, [0.46, 0.47])
    trade(engine, m3, Y, BUY, 6.0, 0.20, [0.19])
    trade(engine, m3, Y, SELL, 3.0, 0.25, [0.26])
    if marks:
        engine.update_mark_price(m3, Y, 0.31)
        engine.update_mark_price(m1, Y, 0.52)
        engine.update_mark_price("nothing-held", Y, 0.5)  # no position: no effect, nothing journalled


# Real Polymarket token ids (77 digits); the first two differ only in the middle.
TOKENS = ("71321045679252212594626385532706912750332728571942532289631379312455583992563",
          "71321045679252212594626385532706912750392728571942532289631379312455583992563",
          "52114319501245915516055106046884209969926127482827954674443846427813813222426")


def new_engine(db):
    return zorvane.Engine(db_path=str(db), risk_config=zorvane.RiskConfig(dedup_window_ms=0),
                          paper_fee_rate=0.01, paper_partial_fill_ratio=0.5)


def assert_report_is_status(rep, run, status, positions):
    eq = rep.equity(run)
    per = rep.pnl_by_market(run)
    summary = rep.summary(run)
    assert eq["realized"].iloc[-1] == pytest.approx(status.total_realized_pnl, abs=1e-9)
    assert eq["unrealized"].iloc[-1] == pytest.approx(status.total_unrealized_pnl, abs=1e-9)
    assert eq["total"].iloc[-1] == pytest.approx(status.total_pnl(), abs=1e-9)
    assert summary["total_pnl"] == pytest.approx(status.total_pnl(), abs=1e-9)
    assert per["total"].sum() == pytest.approx(status.total_pnl(), abs=1e-9)
    for p in positions:  # the open ones, market by market
        row = per[per["market_id"] == p.market_id].iloc[0]
        assert row["unrealized"] == pytest.approx(p.unrealized_pnl, abs=1e-9), p.market_id


@pytest.mark.parametrize("ending", ["end_run", "dropped"])
def test_report_equals_status_at_the_end_of_a_run(tmp_path, ending):
    db = tmp_path / "busy.db"
    engine = new_engine(db)
    engine.start_run("busy")
    busy_run(engine)
    status, positions, run = engine.status(), engine.positions(), engine.db_run_id()
    assert status.total_unrealized_pnl != 0.0 and len(positions) == 3
    assert zorvane.report(db).fill_count() > 6  # partial fills
    if ending == "end_run":
        engine.end_run()  # the engine still holds its positions: the journal's marks carry them
    else:
        del engine  # its shutdown snapshot is the journal's last word
    rep = zorvane.report(db)
    assert_report_is_status(rep, run, status, positions)
    assert_report_is_status(rep, None, status, positions)  # one run: the whole journal is that run
    fees = rep.fills_of(run)["fee"].sum()
    assert fees > 0 and rep.summary(run)["fees"] == pytest.approx(fees)


def test_settlement_is_split_from_trading_and_cash_is_replayed(tmp_path):
    """A market settled at resolution: its settlement fills' realized P&L is the settlement column, the rest
    trading; the market still held is unresolved; cash replayed from the fills is the venue's balance."""
    db = tmp_path / "settled.db"
    engine = new_engine(db)
    engine._set_cash(100.0)
    engine.start_run("settled")
    busy_run(engine)
    before = engine.status().total_realized_pnl
    settled = engine._settle_market("m1", 1.0, 1_767_300_000.0)  # m1: 6 Yes held, paid 1 each
    assert [f.fill_id.rsplit(":", 1)[0] for f in settled] == ["settlement:m1:yes"]  # then the engine's token
    engine._settle_market("m2", 0.0, 1_767_300_000.0)  # m2: No held, pays 1 - 0
    status, balance = engine.status(), engine._cash()[0]
    run = engine.db_run_id()
    engine.end_run()
    rep = zorvane.report(db, cash=100.0)
    per = rep.pnl_by_market(run).set_index("market_id")
    summary = rep.summary(run)
    assert summary["settlement_pnl"] == pytest.approx(status.total_realized_pnl - before, abs=1e-9)
    assert summary["trading_pnl"] + summary["settlement_pnl"] == pytest.approx(status.total_realized_pnl, abs=1e-9)
    assert (per["trading"] + per["settlement"]).to_dict() == pytest.approx(per["realized"].to_dict(), abs=1e-12)
    assert per.loc["m3", "settlement"] == 0.0 and per.loc["m1", "settlement"] > 0
    assert list(per["resolved"].items()) == [("m1", True), ("m2", True), ("m3", False)]
    assert rep.unresolved(run) == ["m3"] and summary["unresolved"] == 1
    cash = rep.cash(run)
    assert cash["balance"].iloc[-1] == pytest.approx(balance, abs=1e-9) == summary["cash"]
    assert len(cash) == rep.fill_count(run)
    for suffix in ("png", "html"):  # the tear sheet draws the cash
        path = rep.tear_sheet(str(tmp_path / f"sheet.{suffix}"), run)
        assert os.path.getsize(path) > 0
    assert "Cash" in {a.get_title() for a in rep.figure(run).axes}
    # The run journalled the cash it started with: the journal alone draws the same balance.
    alone = zorvane.report(db)
    assert alone.cash(run)["balance"].iloc[-1] == pytest.approx(balance, abs=1e-9)
    assert "Cash" in {a.get_title() for a in alone.figure(run).axes}


def test_report_equals_status_after_a_restart(tmp_path):
    db = tmp_path / "restart.db"
    first = new_engine(db)
    first.start_run("before")
    busy_run(first)
    before = first.status()
    first_run = first.db_run_id()
    del first
    second = new_engine(db)
    second.start_run("after")
    second.recover_state()
    # The paper venue starts empty; a fill of the recovered holding comes as a venue would report it.
    second.process_fill(zorvane.Fill("late-1", "late", "m2", N, SELL, 0.60, 5.0, 0.03, 0.0, None, "paper"))
    trade(second, "m4", Y, BUY, 2.0, 0.70, [0.69])
    second.update_mark_price("m4", Y, 0.66)
    second.update_mark_price("m1", Y, 0.35)
    status, positions, run = second.status(), second.positions(), second.db_run_id()
    second.end_run()  # the end of the run: marks still waiting are written
    rep = zorvane.report(db)
    # The run that recovered starts from what it recovered, as the engine did.
    assert_report_is_status(rep, run, status, positions)
    assert rep.equity(first_run)["total"].iloc[-1] == pytest.approx(before.total_pnl(), abs=1e-9)
    # Each run counted from what it started with: the journal's P&L adds up to the engine's.
    assert rep.equity()["total"].iloc[-1] == pytest.approx(status.total_pnl(), abs=1e-9)


def test_runs_that_do_not_recover_add_up(journal):
    db, first, second = journal
    rep = zorvane.report(db)
    whole = rep.equity()["total"].iloc[-1]
    assert whole == pytest.approx(rep.equity(first)["total"].iloc[-1] + rep.equity(second)["total"].iloc[-1])
    per = rep.pnl_by_market()
    assert per["fills"].sum() == 5 and per["total"].sum() == pytest.approx(whole)


def test_marks_are_journalled_and_old_journals_stay_readable(tmp_path):
    import sqlite3

    db = tmp_path / "marks.db"
    engine = new_engine(db)
    busy_run(engine)
    engine.snapshot_positions()  # writes the marks still waiting
    with sqlite3.connect(db) as con:
        marks = con.execute("SELECT market_id, mark_price FROM position_marks ORDER BY id").fetchall()
        snap_runs = {r[0] for r in con.execute("SELECT run_id FROM position_snapshots")}
    con.close()
    assert marks == [("m1", 0.47), ("m2", 0.50), ("m3", 0.31), ("m1", 0.52)]
    assert snap_runs == {engine.db_run_id()}
    del engine

    # A journal from before marks, snapshot run ids and fill run ids: read by time, from its fills.
    old = tmp_path / "old.db"
    with sqlite3.connect(old) as con:
        con.execute("CREATE TABLE fills (fill_id TEXT PRIMARY KEY, order_id TEXT NOT NULL, market_id TEXT NOT NULL,"
                    " side TEXT NOT NULL, order_side TEXT NOT NULL, price REAL NOT NULL, size REAL NOT NULL,"
                    " fee REAL NOT NULL DEFAULT 0.0, timestamp REAL NOT NULL, token_id TEXT,"
                    " exchange TEXT NOT NULL DEFAULT '', inserted_at REAL NOT NULL)")
        con.execute("CREATE TABLE strategy_runs (run_id TEXT PRIMARY KEY, strategy_name TEXT NOT NULL,"
                    " exchange TEXT NOT NULL, started_at REAL NOT NULL, ended_at REAL, config TEXT)")
        con.executemany("INSERT INTO fills VALUES (?,?,?,?,?,?,?,?,?,NULL,'paper',?)", [
            ("a", "o1", "m1", "yes", "buy", 0.40, 10.0, 0.1, 100.0, 100.0),
            ("b", "o2", "m1", "yes", "sell", 0.50, 10.0, 0.1, 200.0, 200.0),
            ("c", "o3", "m1", "NO", "Buy", 0.30, 5.0, 0.0, 300.0, 300.0),  # another writer's case
        ])
        con.execute("INSERT INTO strategy_runs VALUES ('r1', 's', 'paper', 50.0, 250.0, NULL)")
        con.execute("INSERT INTO strategy_runs VALUES ('r2', 's', 'paper', 250.0, NULL, NULL)")
    con.close()
    rep = zorvane.report(old)
    assert rep.equity("r1")["realized"].iloc[-1] == pytest.approx(1.0 - 0.2)
    assert rep.fill_count("r2") == 1 and rep.equity("r2")["realized"].iloc[-1] == 0.0
    assert rep.equity()["total"].iloc[-1] == pytest.approx(0.8)
    # The engine opening it migrates it in place; the report reads it the same.
    zorvane.Engine(db_path=str(old))
    assert zorvane.report(old).equity("r1")["realized"].iloc[-1] == pytest.approx(0.8)


def test_summary_figures(tmp_path):
    db = tmp_path / "summary.db"
    engine = zorvane.Engine(db_path=str(db))
    day = 86400.0
    t0 = 1_750_000_000.0 - (1_750_000_000.0 % day) + 3600.0
    fills = [("a", BUY, 0.5, t0), ("b", SELL, 0.6, t0 + 600),            # day 1: +1.0 - 0.2 fees
             ("c", BUY, 0.5, t0 + day), ("d", SELL, 0.4, t0 + day + 60),  # day 2: -1.0 - 0.2
             ("e", BUY, 0.5, t0 + 3 * day), ("f", SELL, 0.55, t0 + 3 * day + 1)]  # day 4: +0.5 - 0.2
    for fid, side, price, ts in fills:
        engine.process_fill(zorvane.Fill(fid, "o" + fid, "m", Y, side, price, 10.0, 0.1, ts))
    s = zorvane.report(db).summary()
    assert s["fills"] == 6 and s["markets"] == 1
    assert s["fees"] == pytest.approx(0.6)
    assert s["total_pnl"] == pytest.approx(0.5 - 0.6)
    assert s["hit_rate"] == pytest.approx(2 / 3)
    # Peak 0.8 after the first sell, low -0.5 after the second buy's fee and the loss.
    assert s["max_drawdown"] == pytest.approx(-0.5 - 0.8 + 0.1 - 0.1)
    daily = [0.8, -1.2, 0.0, 0.3]  # day 3 had no fills: no change
    import statistics
    assert s["sharpe_daily"] == pytest.approx(statistics.mean(daily) / statistics.stdev(daily) * 365 ** 0.5)


@pytest.mark.parametrize("span", [0.0, 45.0, 3 * 3600.0, 40 * 86400.0])
def test_time_axes_fit_the_span(tmp_path, span):
    import matplotlib.pyplot as plt

    db = tmp_path / "span.db"
    engine = zorvane.Engine(db_path=str(db))
    t0 = 1_750_000_000.4
    times = [t0] if span == 0.0 else [t0, t0 + span / 3, t0 + span]
    for i, ts in enumerate(times):
        engine.process_fill(zorvane.Fill(f"f{i}", "o", f"m{i}", Y, BUY, 0.5, 1.0, 0.0, ts))
    fig = zorvane.report(db).figure()
    try:
        fig.canvas.draw()
        axes = [ax for ax in fig.axes if ax.get_xlabel().startswith("Time (UTC)")]
        assert len(axes) == 2
        for ax in axes:
            lo, hi = ax.get_xlim()
            # fitted to the span as the journal guide says: a single fill spans seconds, not a minute or years
            assert (hi - lo) * 86400.0 <= max(span * 1.1, 5.0)
            labels = [t.get_text() for t in ax.get_xticklabels() if t.get_text()]
            assert len(labels) >= 2
            assert all(len(text) <= 10 and "0000" not in text for text in labels), labels
            # every tick in one format (not "50, 14:17, 10, 20"), distinct, read back as the times they mark
            fmt = {0.0: "%H:%M:%S", 45.0: "%H:%M:%S", 3 * 3600.0: "%H:%M", 40 * 86400.0: "%b %d"}[span]
            parsed = [datetime.datetime.strptime(f"2025 {text}", f"%Y {fmt}") for text in labels]
            assert len(set(labels)) == len(labels) and parsed == sorted(parsed), labels
            assert str(datetime.datetime.fromtimestamp(t0, datetime.UTC).year) in ax.get_xlabel()
        # One colour per market among the fills.
        ax = [a for a in fig.axes if a.get_title().startswith("Fill prices")][0]
        colours = {tuple(c.get_facecolor()[0]) for c in ax.collections}
        assert len(colours) == len(times)
    finally:
        plt.close(fig)


def chromium():
    import shutil

    return shutil.which("chromium") or shutil.which("chromium-browser")


@pytest.mark.skipif(chromium() is None, reason="no chromium binary (Debian package 'chromium', see scripts/setup.sh)")
@pytest.mark.parametrize("names", [("m1", "m2", "m3"), TOKENS], ids=["short ids", "token ids"])
def test_html_tear_sheet_loads_in_a_browser(tmp_path, names):
    import numpy as np
    from PIL import Image

    db = tmp_path / "page.db"
    engine = new_engine(db)
    engine.start_run("page")
    busy_run(engine, names=names)
    del engine
    page = zorvane.report(db).tear_sheet(str(tmp_path / "sheet.html"))
    base = [chromium(), "--headless", "--disable-gpu", "--no-sandbox", "--no-first-run",
            f"--user-data-dir={tmp_path / 'profile'}", "--enable-logging=stderr", "--v=0",
            "--window-size=1280,2200"]
    url = (tmp_path / "sheet.html").as_uri()
    # The browser runs without the sanitizer runtime a sanitizer build preloads.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    dom = subprocess.run(base + ["--dump-dom", url], capture_output=True, text=True, timeout=120, env=env)
    assert dom.returncode == 0, dom.stderr[-2000:]
    console = [line for line in dom.stderr.splitlines() if "CONSOLE" in line or "Uncaught" in line]
    assert console == [], console
    # The script ran: charts drawn, a toggle per market with fills, tables filled.
    assert dom.stdout.count("<svg") == 3
    assert dom.stdout.count('type="checkbox"') == 3
    assert "Total P&amp;L" in dom.stdout
    # Each market shown by a label short enough for a toggle and a table cell, all told apart; the
    # whole id on the table row's hover.
    toggles = re.findall(r'<label><input type="checkbox"><span class="sw"[^>]*></span>([^<]*)</label>', dom.stdout)
    assert len(toggles) == len(set(toggles)) == 3 and all(len(t) <= 26 for t in toggles), toggles
    for name in names:
        assert f"title=\"{name}\"" in dom.stdout
    shot = tmp_path / "sheet.png"
    png = subprocess.run(base + [f"--screenshot={shot}", url], capture_output=True, text=True, timeout=120, env=env)
    assert png.returncode == 0 and shot.exists(), png.stderr[-2000:]
    pixels = np.asarray(Image.open(shot).convert("L"), dtype=float)
    assert pixels.std() > 10.0  # not a blank page
    assert page.endswith("sheet.html")


def test_png_tear_sheet_with_token_ids_keeps_its_layout(tmp_path):
    """Ids of 77 digits are shown as head and tail: the panels keep their size, nothing overlaps."""
    import matplotlib.pyplot as plt

    sheets = {}
    for label, names in (("short", ("m1", "m2", "m3")), ("tokens", TOKENS)):
        db = tmp_path / f"{label}.db"
        engine = new_engine(db)
        engine.start_run(label)
        busy_run(engine, names=names)
        del engine
        fig = zorvane.report(db).figure()
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        axes = {a.get_title().split(" (")[0]: a for a in fig.axes if a.get_title()}
        sheets[label] = {t: a.get_position().width for t, a in axes.items()}
        shown = [t.get_text() for t in axes["P&L per market"].get_yticklabels()]
        legend = [t.get_text() for t in axes["Fill prices"].get_legend().get_texts()]
        for texts in (shown, legend):
            assert len(set(texts)) == 3 and all(len(t) <= 26 for t in texts), texts
        if label == "tokens":  # head…tail of an id, numbered where two look alike
            parts = [re.fullmatch(r"(\d+)\u2026(\d+)( \(\d\))?", t) for t in shown]
            assert all(p and any(n.startswith(p[1]) and n.endswith(p[2]) for n in names) for p in parts), shown
        # Panels and their labels stay inside the page and apart from each other.
        page = fig.bbox
        boxes = [a.get_tightbbox(renderer) for a in fig.axes if a.get_title()]
        assert all(b.x0 >= page.x0 - 1 and b.x1 <= page.x1 + 1 for b in boxes)
        for i, a in enumerate(boxes):
            for b in boxes[i + 1:]:
                assert not a.overlaps(b) or min(a.x1, b.x1) - max(a.x0, b.x0) < 2 or \
                    min(a.y1, b.y1) - max(a.y0, b.y0) < 2
        fig.savefig(tmp_path / f"{label}.png", dpi=100)
        plt.close(fig)
    # The panels keep their width with token ids (77-digit labels left them a quarter of it).
    for title, width in sheets["short"].items():
        assert sheets["tokens"][title] == pytest.approx(width, rel=0.2), title


@pytest.mark.parametrize("time", [1e308, 1.7e18])
def test_a_fill_time_no_date_holds_is_named(tmp_path, time):
    import sqlite3

    db = tmp_path / "far.db"
    engine = new_engine(db)
    engine.start_run("far")
    busy_run(engine)
    del engine
    with sqlite3.connect(db) as con:
        rowid, fill_id = con.execute("SELECT rowid, fill_id FROM fills ORDER BY rowid LIMIT 1 OFFSET 2").fetchone()
        con.execute("UPDATE fills SET timestamp = ? WHERE rowid = ?", (time, rowid))
    con.close()
    rep = zorvane.report(db)
    views = {"equity": rep.equity, "summary": rep.summary, "pnl_by_market": rep.pnl_by_market,
             "png": lambda: rep.tear_sheet(str(tmp_path / "s.png")),
             "html": lambda: rep.tear_sheet(str(tmp_path / "s.html"))}
    for name, view in views.items():
        with pytest.raises(ValueError, match="outside the years 1677 to 2262") as info:
            view()
        assert str(db) in str(info.value) and repr(fill_id) in str(info.value) and f"row {rowid}" in str(info.value)


def test_a_backtests_band_is_journalled_for_the_report_and_the_command_line(tmp_path):
    # A band computed at the end of a backtest used to live only in the
    # RunResult: the journal alone (a report read later, `zorvane report`)
    # must show it too.
    from test_strategy import Quoter, stream

    db = tmp_path / "bands.db"
    res = zorvane.backtest(Quoter(), stream(n=400), bounds=True, db_path=str(db))
    res.engine.close()
    low, value, high = res.band()
    rep = zorvane.report(str(db))
    assert rep.bands[res.run_id]["total_pnl"] == pytest.approx((low, value, high))
    bands = rep.summary()["bands"]
    assert sorted(bands) == ["fees", "fills", "total_pnl"]
    for figure, (lo, hi) in bands.items():
        assert (lo, hi) == pytest.approx(res.band(figure)[::2])
    proc = subprocess.run([sys.executable, "-m", "zorvane", "report", str(db)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert f"P&L band: {low:+,.2f} USD to {high:+,.2f} USD" in proc.stdout


# -- a backtest's journal ends at the run's last time ------------------------------------------------------

T0 = 1_767_225_600.0  # 2026-01-01 00:00 UTC
LAST = 42.0  # the data's last second


def two_crossings():
    """A book a second from T0 to T0 + LAST; the ask comes down to 0.46 at 10 s and 30 s."""
    rows = [(T0 + i, "a", "snapshot", side, price, 50.0, "", 2 * i + k)
            for i in range(int(LAST) + 1)
            for k, (side, price) in enumerate((("bid", 0.45), ("ask", 0.46 if i in (10, 30) else 0.52)))]
    return pd.DataFrame(rows, columns=["ts", "market", "kind", "side", "price", "size", "aggressor", "seq"])


class TwoBids(zorvane.Strategy):
    """A bid resting from the start and one from 20 s, each filled when the ask comes down: held to the end."""

    def on_start(self):
        self.bid(3.0)
        self.set_timer("again", 20.0)

    def on_timer(self, name):
        if len(self.engine.positions()) and self.now < T0 + 25:
            self.bid(2.0)

    def bid(self, size):
        self.engine.submit_order(zorvane.OrderRequest("a", Y, BUY, size, 0.47, post_only=True))


def what_a_reader_sees(db, run):
    """The run's end in the journal, the report's summary and last equity row, and `zorvane report`'s text."""
    import contextlib
    import io
    import sqlite3

    from zorvane.cli import main

    with sqlite3.connect(db) as con:
        ended = con.execute("SELECT ended_at FROM strategy_runs WHERE run_id = ?", (run,)).fetchone()[0]
    con.close()
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        assert main(["report", str(db)]) == 0
    rep = zorvane.report(db)
    last = rep.equity(run).iloc[-1]
    return ended, rep.summary(run), (last["timestamp"], last["total"]), text.getvalue()


def test_a_backtests_journal_ends_at_the_runs_last_time_however_late_the_engine_closes(tmp_path):
    import sqlite3
    import time

    db = tmp_path / "backtest.db"
    result = zorvane.backtest(TwoBids(), two_crossings(), db_path=str(db))
    assert [(f.timestamp - T0, f.size) for f in result.fills] == [(10.0, 3.0), (30.0, 2.0)]
    assert result.engine._run_time() == T0 + LAST
    before = what_a_reader_sees(db, result.run_id)
    time.sleep(1.5)  # the wall clock runs on; the run's does not
    result.engine.close()  # its closing snapshot is the journal's last word
    after = what_a_reader_sees(db, result.run_id)

    ended, summary, _, text = after
    assert ended == pytest.approx(T0 + LAST, abs=1e-6)
    # From the run's start (its data's first time), not its first fill's.
    assert (summary["start"], summary["end"]) == pytest.approx((T0, T0 + LAST), abs=1e-6)
    assert summary["total_pnl"] == pytest.approx(result.total_pnl(), abs=1e-9)
    assert f"Span: {LAST:.1f} s" in text
    assert after == before
    with sqlite3.connect(db) as con:  # the closing snapshot was written, at the run's end
        assert con.execute("SELECT COUNT(DISTINCT snapshot_batch), MAX(snapshot_batch) FROM position_snapshots"
                           ).fetchone() == (1, pytest.approx(T0 + LAST, abs=1e-6))
    con.close()


def test_the_run_journalled_last_is_the_reports_default_whatever_its_datas_time(tmp_path):
    # A backtest's runs carry their data's times: a second backtest over older data still ran last, and a
    # report without a run names it.
    import contextlib
    import io

    from zorvane.cli import main

    db = tmp_path / "two.db"
    older = two_crossings().assign(ts=lambda f: f["ts"] - 86_400.0)
    runs = []
    for data in (two_crossings(), older):
        result = zorvane.backtest(TwoBids(), data, db_path=str(db))
        result.engine.close()
        runs.append(result.run_id)
    assert zorvane.report(db).run_ids() == runs
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        assert main(["report", str(db)]) == 0
    assert f" * {runs[1]}" in text.getvalue()


# -- the PNG's summary and drawdown -------------------------------------------

def summary_sheet(tmp_path, cash, bands, settle):
    db = tmp_path / "summary.db"
    engine = new_engine(db)
    if cash:
        engine._set_cash(1_250_000.0)  # wide balances: the widest cells a run shows
    engine.start_run("summary")
    busy_run(engine, names=TOKENS)
    if settle:
        engine._settle_market(TOKENS[0], 1.0, 1_767_300_000.0)
    run = engine.db_run_id()
    engine.end_run()
    rep = zorvane.report(db)
    if bands:  # as a backtest with bounds leaves them: figure -> (low, value, high)
        rep.bands[run] = {"total_pnl": (-12_345.67, 0.69, 15_690.25), "fees": (1_234.5, 0.09, 9_876.54),
                          "fills": (1_000.0, 9.0, 250_000.0)}
    return rep, run


@pytest.mark.parametrize("cash, bands, settle", [(False, False, False), (True, True, False), (True, True, True)],
                         ids=["plain", "cash and bands", "cash, bands and settlement"])
def test_png_summary_shows_every_label_and_value_whole(tmp_path, cash, bands, settle):
    """Each label and value of the summary lies inside its own cell, apart from every other, on the page."""
    import matplotlib.pyplot as plt
    from zorvane.reports import _summary_cells

    rep, run = summary_sheet(tmp_path, cash, bands, settle)
    fig = rep.figure(run)
    try:
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        (table,) = fig.axes[0].tables
        shown = [(cell.get_text().get_text(), cell.get_window_extent(renderer),
                  cell.get_text().get_window_extent(renderer))
                 for cell in table.get_celld().values() if cell.get_visible()]
        expected = _summary_cells(rep.summary(run))
        assert sorted(t for t, _, _ in shown) == sorted(t for pair in expected for t in pair)
        if bands:
            assert "-12,345.67 USD to +15,690.25 USD" in [t for t, _, _ in shown]
        page = fig.bbox
        for text, cell, box in shown:
            assert cell.x0 - 0.5 <= box.x0 and box.x1 <= cell.x1 + 0.5, f"{text!r} overflows its cell"
            assert cell.y0 - 0.5 <= box.y0 and box.y1 <= cell.y1 + 0.5, f"{text!r} overflows its cell"
            assert page.x0 <= cell.x0 and cell.x1 <= page.x1 and page.y0 <= cell.y0 and cell.y1 <= page.y1, text
        for i, (a, _, x) in enumerate(shown):
            for b, _, y in shown[i + 1:]:
                assert min(x.x1, y.x1) <= max(x.x0, y.x0) or min(x.y1, y.y1) <= max(x.y0, y.y0), (a, b)
        # The summary keeps clear of the panels below it.
        summary = table.get_window_extent(renderer)
        for ax in fig.axes[1:]:
            assert ax.get_tightbbox(renderer).y1 <= summary.y0 + 1, ax.get_title()
    finally:
        plt.close(fig)


def test_png_drawdown_draws_the_drop_at_the_last_row(tmp_path):
    """A loss taken by the last fill is the maximum drawdown: the panel's area reaches it, with width."""
    import matplotlib.pyplot as plt
    import numpy as np
    from matplotlib.dates import date2num

    db = tmp_path / "drop.db"
    engine = zorvane.Engine(db_path=str(db))
    t0 = 1_750_000_000.0
    engine.process_fill(zorvane.Fill("a", "oa", "m", Y, BUY, 0.50, 10.0, 0.0, t0))
    engine.process_fill(zorvane.Fill("b", "ob", "m", Y, SELL, 0.40, 10.0, 0.0, t0 + 600.0))
    del engine
    rep = zorvane.report(db)
    drop = (0.40 - 0.50) * 10.0  # sold ten bought at 0.50 for 0.40, no fees
    assert rep.summary()["max_drawdown"] == pytest.approx(drop)
    fig = rep.figure()
    try:
        ax = [a for a in fig.axes if a.get_title().startswith("Drawdown")][0]
        (area,) = ax.collections
        last = date2num(np.datetime64(int((t0 + 600.0) * 1e6), "us"))
        right = ax.get_xlim()[1]
        assert right > last
        path = area.get_paths()[0]
        # Inside the area: just after the last fill, at half the drop and near its depth.
        for y in (drop / 2.0, drop * 0.99):
            assert path.contains_point((last + (right - last) / 2.0, y)), y
        assert path.vertices[:, 1].min() == pytest.approx(drop)
    finally:
        plt.close(fig)


def thirty_seconds():
    """A book a second from T0 to T0 + 29 s: bid 0.45, ask 0.46 (a buy and a sell both cross)."""
    rows = [(T0 + i, "a", "snapshot", side, price, 50.0, "", i) for i in range(30)
            for side, price in (("bid", 0.45), ("ask", 0.46))]
    return pd.DataFrame(rows, columns=["ts", "market", "kind", "side", "price", "size", "aggressor", "seq"])


class BuysThenMaybeSells(zorvane.Strategy):
    """Buys 2 at 2 s; sells them at 20 s when ``sells`` (the run ends flat), else holds them to the end."""

    def __init__(self, sells):
        self.sells = sells

    def on_book(self, market_id, book):
        if self.now == T0 + 2:
            self.engine.submit_order(zorvane.OrderRequest("a", Y, BUY, 2.0, 0.46, post_only=False))
        elif self.now == T0 + 20 and self.sells:
            self.engine.submit_order(zorvane.OrderRequest("a", Y, zorvane.OrderSide.Sell, 2.0, 0.45,
                                                          post_only=False))


@pytest.mark.parametrize("sells", [True, False], ids=["ends-flat", "ends-holding"])
def test_the_reports_span_is_the_runs_and_the_close_does_not_move_it(tmp_path, sells):
    # A run ending flat read 18.0 s (its fills') before the close and 27.0 s after it (the closing snapshot's).
    db = tmp_path / "span.db"
    result = zorvane.backtest(BuysThenMaybeSells(sells), thirty_seconds(), db_path=str(db))
    assert [f.timestamp - T0 for f in result.fills] == ([2.0, 20.0] if sells else [2.0])
    before = what_a_reader_sees(db, result.run_id)
    result.engine.close()
    after = what_a_reader_sees(db, result.run_id)
    for ended, summary, _, text in (before, after):
        assert ended == pytest.approx(T0 + 29.0, abs=1e-6)
        # From the run's start to its end (the data's first and last time), as the runs table says.
        assert (summary["start"], summary["end"]) == pytest.approx((T0, T0 + 29.0), abs=1e-6)
        assert "Span: 29.0 s" in text
    assert after[1] == before[1]


# -- a damaged fill_reversals table ------------------------------------------------------------------------


def sixty_fills(db):
    """A journal of one paper run with 60 fills (30 buys, 30 sells); returns its fill ids."""
    import sqlite3

    trade_run(db, "sixty", buys=[0.40 + i / 1000 for i in range(30)], sells=[0.50 + i / 1000 for i in range(30)])
    with sqlite3.connect(db) as con:
        ids = [r[0] for r in con.execute("SELECT fill_id FROM fills ORDER BY rowid")]
    con.close()
    assert len(ids) == 60
    return ids


def damage(db, *sql, params=()):
    import sqlite3

    con = sqlite3.connect(db)
    with con:
        for statement in sql:
            con.execute(statement, params if "?" in statement else ())
    con.close()


# The table as the engine writes it (an engine before the journal's schema held it made it on first need).
REVERSALS = ("CREATE TABLE IF NOT EXISTS fill_reversals (fill_id TEXT PRIMARY KEY, order_id TEXT NOT NULL, "
             "market_id TEXT NOT NULL, side TEXT NOT NULL, order_side TEXT NOT NULL, price REAL NOT NULL, "
             "size REAL NOT NULL, fee REAL NOT NULL, exchange TEXT NOT NULL, reason TEXT NOT NULL, "
             "reversed_at REAL NOT NULL, run_id TEXT)")
REVERSAL = ("INSERT INTO fill_reversals (fill_id, order_id, market_id, side, order_side, price, size, fee, exchange, "
            "reason, reversed_at) VALUES (?, 'o', 'mkt', 'yes', 'buy', 0.4, 2.0, 0.0, 'paper', 'failed', 1.0)")


def test_a_reversal_row_without_an_id_hides_no_fill(tmp_path):
    # One NULL fill_id used to make summary()["fills"] 0 (a NOT IN meeting the NULL) while fill_count() said 60.
    db = tmp_path / "null.db"
    ids = sixty_fills(db)
    damage(db, REVERSALS, REVERSAL, params=(None,))
    rep = zorvane.report(str(db))
    assert (rep.summary()["fills"], rep.fill_count(), len(rep.fills_of())) == (60, 60, 60)
    damage(db, REVERSAL, params=(ids[-1],))  # a real reversal beside it still leaves its fill out
    rep = zorvane.report(str(db))
    assert (rep.summary()["fills"], rep.fill_count(), len(rep.fills_of())) == (59, 59, 59)
    assert ids[-1] not in set(rep.fills_of()["fill_id"])


@pytest.mark.parametrize("view", ["fills_of", "fill_count", "summary", "pnl_by_market"])
def test_a_reversals_table_without_its_id_column_is_refused_by_name(tmp_path, view):
    # Without a fill_id column fills_of() raised a bare KeyError: which fills never happened cannot be told.
    db = tmp_path / "no_id.db"
    sixty_fills(db)
    damage(db, "DROP TABLE IF EXISTS fill_reversals",
           "CREATE TABLE fill_reversals (order_id TEXT, reason TEXT)",
           "INSERT INTO fill_reversals VALUES ('o', 'failed')")
    rep = zorvane.report(str(db))
    with pytest.raises(ValueError, match="fill_reversals has no fill_id column") as info:
        getattr(rep, view)()
    assert str(db) in str(info.value) and "damaged" in str(info.value)


@pytest.mark.parametrize("fills", [1, 3])
def test_png_cash_panel_starts_at_the_starting_cash_and_draws_one_fill(tmp_path, fills):
    """The Cash panel's line begins at the starting cash, before the first fill, and a single fill draws a
    step held to the axis' end rather than a lone point."""
    import matplotlib.pyplot as plt
    from matplotlib.dates import date2num

    db = tmp_path / "cash.db"
    engine = zorvane.Engine(db_path=str(db))
    t0 = 1_750_000_000.0
    for i in range(fills):
        engine.process_fill(zorvane.Fill(f"f{i}", f"o{i}", "m", Y, BUY, 0.5, 10.0, 0.0, t0 + 30.0 * i))
    del engine
    fig = zorvane.report(db, cash=100.0).figure()
    try:
        ax = [a for a in fig.axes if a.get_title() == "Cash"][0]
        (line,) = [ln for ln in ax.get_lines() if ln.get_label() == "balance"]
        xs, ys = line.get_xdata(), line.get_ydata()
        assert ys[0] == pytest.approx(100.0)  # from the starting cash
        assert xs[0] <= date2num(datetime.datetime.fromtimestamp(t0, datetime.UTC))
        assert ys[-1] == pytest.approx(100.0 - 5.0 * fills)
        assert len(set(xs)) >= 2 and xs[-1] > xs[0]  # a line with width, not one point
        assert xs[-1] == pytest.approx(ax.get_xlim()[1])
    finally:
        plt.close(fig)


# -- one time axis: the run's ------------------------------------------------------------------------------


def ten_seconds():
    """A book a second from T0 to T0 + 10 s: bid 0.45, ask 0.46."""
    rows = [(T0 + i, "a", "snapshot", side, price, 50.0, "", i) for i in range(11)
            for side, price in (("bid", 0.45), ("ask", 0.46))]
    return pd.DataFrame(rows, columns=["ts", "market", "kind", "side", "price", "size", "aggressor", "seq"])


class BuysAtEight(zorvane.Strategy):
    """Takes 5 at the ask at second 8: one fill, late in the run."""

    def on_book(self, market_id, book):
        if self.now == T0 + 8:
            self.engine.submit_order(zorvane.OrderRequest("a", Y, BUY, 5.0, 0.46, post_only=False))


@pytest.fixture(scope="module")
def late_fill(tmp_path_factory):
    db = tmp_path_factory.mktemp("axis") / "late.db"
    result = zorvane.backtest(BuysAtEight(), ten_seconds(), db_path=str(db), cash=100.0)
    assert [f.timestamp - T0 for f in result.fills] == [8.0]
    result.engine.close()
    return db, result.run_id


def test_the_span_and_the_curves_run_from_the_runs_start_to_its_end(late_fill, tmp_path):
    # 10 s of books with one fill at second 8 read (T0 + 8, T0 + 10) and a curve from the fill on.
    import matplotlib.pyplot as plt
    from matplotlib.dates import date2num

    db, run = late_fill
    rep = zorvane.report(db)
    s = rep.summary(run)
    assert (s["start"], s["end"]) == pytest.approx((T0, T0 + 10.0), abs=1e-6)
    fig = rep.figure(run)
    try:
        lo, hi = (date2num(datetime.datetime.fromtimestamp(t, datetime.UTC)) for t in (T0, T0 + 10.0))
        margin = (hi - lo) * zorvane.reports._TIME_MARGIN  # the run's ends drawn whole
        panels = [ax for ax in fig.axes if ax.get_title().startswith(("Equity", "Drawdown", "Cash", "Fill prices"))]
        assert len(panels) == 4
        for ax in panels:
            assert ax.get_xlim() == pytest.approx((lo - margin, hi + margin), abs=1e-9), ax.get_title()
        (equity,) = [ax for ax in fig.axes if ax.get_title().startswith("Equity")]
        xs = equity.get_lines()[0].get_xdata()
        assert xs[0] == pytest.approx(lo, abs=1e-9) and xs[-1] == pytest.approx(hi + margin, abs=1e-9)
        assert any(abs(v - hi) < 1e-9 for v in xs)  # the run's end is a row of the curve
    finally:
        plt.close(fig)


def drawn_page(page, tmp_path):
    """The tear sheet's DOM once its script ran in headless Chromium."""
    base = [chromium(), "--headless", "--disable-gpu", "--no-sandbox", "--no-first-run",
            f"--user-data-dir={tmp_path / 'profile'}", "--window-size=1280,2200"]
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    dom = subprocess.run(base + ["--dump-dom", page.as_uri()], capture_output=True, text=True, timeout=120, env=env)
    assert dom.returncode == 0, dom.stderr[-2000:]
    return dom.stdout


def svg_of(dom, host):
    return re.search(rf'<div class="chart" id="{host}"[^>]*>(<svg.*?</svg>)', dom, re.S).group(1)


@pytest.mark.skipif(chromium() is None, reason="no chromium binary (Debian package 'chromium', see scripts/setup.sh)")
def test_html_panels_share_the_runs_time_axis(late_fill, tmp_path):
    """Every panel of the page on the run's axis: the one fill drawn at one x in the equity, cash and fill
    panels; time ticks at a round step, each label once and whole inside the picture; the cash axis fitted
    to the balance (100 down to 97.70), not stretched to 0."""
    import json

    db, run = late_fill
    page = tmp_path / "sheet.html"
    zorvane.report(db).tear_sheet(str(page), run=run)
    data = json.loads(re.search(r'<script id="report-data" type="application/json">(.*?)</script>',
                                page.read_text(), re.S).group(1))
    assert data["axis"] == [T0 * 1000, (T0 + 10) * 1000]
    assert (data["t"][0], data["t"][-1]) == (T0 * 1000, (T0 + 10) * 1000)  # the curve spans the run
    dom = drawn_page(page, tmp_path)
    width = 1100
    fill_x = None
    for host in ("equity", "drawdown", "cash", "fills"):
        svg = svg_of(dom, host)
        assert (re.search(r'data-x0="([^"]+)"', svg).group(1), re.search(r'data-x1="([^"]+)"', svg).group(1)) == \
            (str(int(T0 * 1000)), str(int((T0 + 10) * 1000))), host
        ticks = re.findall(r'<text x="([^"]+)" y="[^"]+" text-anchor="(\w+)"[^>]*class="tick"[^>]*>([^<]+)</text>', svg)
        labels = [t[2] for t in ticks]
        assert len(labels) >= 3 and len(set(labels)) == len(labels), (host, labels)
        seconds = [datetime.datetime.strptime(text, "%H:%M:%S") for text in labels]
        steps = {(b - a).total_seconds() for a, b in zip(seconds, seconds[1:])}
        assert len(steps) == 1 and steps.pop() in (1, 2, 5), (host, labels)
        assert all(s.second % 1 == 0 for s in seconds)
        for x, anchor, text in ticks:  # 11 px text: at most 7 px a character
            left = {"start": 0.0, "middle": 0.5, "end": 1.0}[anchor] * 7 * len(text)
            assert 0 <= float(x) - left and float(x) - left + 7 * len(text) <= width, (host, x, anchor, text)
        if host == "fills":
            (marker,) = re.findall(r'<path d="M([\d.]+),[\d.]+l4,7h-8Z"', svg)
            fill_x = float(marker)
        elif host in ("equity", "cash"):
            line = re.search(r'<path d="(M[^"]+)" fill="none"', svg).group(1)
            steps_x = [float(v) for v in re.findall(r"[MH]([\d.]+)", line)]
            # a step at the fill: the curve changes there, at the same x in each panel
            assert any(abs(x - (70 + 0.8 * (width - 90))) < 0.6 for x in steps_x), (host, steps_x)
    assert fill_x == pytest.approx(70 + 0.8 * (width - 90), abs=0.6)
    cash = svg_of(dom, "cash")
    y0, y1 = (float(re.search(rf'data-{k}="([^"]+)"', cash).group(1)) for k in ("y0", "y1"))
    assert 97.0 < y0 < 97.7 and 100.0 < y1 < 100.5, (y0, y1)


def test_trades_and_their_figures_by_hand(tmp_path):
    """A trade is a round trip of one market's side, flat to flat; its P&L the realized of its fills, every
    fee in. Worked by hand: Yes of m1 bought 10 @ 0.40 and sold 4 @ 0.50 then 6 @ 0.45 (+0.40 + 0.30 less
    three fees of 0.10: +0.40); No of m1 held meanwhile, 10 @ 0.30 to 0.35 (+0.50); the next day Yes of m1
    again, 5 @ 0.60 to 0.50 (-0.50 - 0.20: -0.70); a position of m2 opened on the third day and still held
    is no trade."""
    import statistics

    db = tmp_path / "trades.db"
    engine = zorvane.Engine(db_path=str(db))
    day = 86400.0
    t0 = 1_750_000_000.0 - (1_750_000_000.0 % day) + 3600.0
    fills = [("f1", "m1", Y, BUY, 0.40, 10.0, 0.1, t0), ("f6", "m1", N, BUY, 0.30, 10.0, 0.0, t0 + 30),
             ("f2", "m1", Y, SELL, 0.50, 4.0, 0.1, t0 + 60), ("f3", "m1", Y, SELL, 0.45, 6.0, 0.1, t0 + 120),
             ("f7", "m1", N, SELL, 0.35, 10.0, 0.0, t0 + 180),
             ("f4", "m1", Y, BUY, 0.60, 5.0, 0.1, t0 + day), ("f5", "m1", Y, SELL, 0.50, 5.0, 0.1, t0 + day + 60),
             ("f8", "m2", Y, BUY, 0.50, 3.0, 0.0, t0 + 2 * day)]
    for fid, market, side, order_side, price, size, fee, ts in fills:
        engine.process_fill(zorvane.Fill(fid, "o" + fid, market, side, order_side, price, size, fee, ts))
    rep = zorvane.report(db)
    trades = rep.trades()
    assert trades[["market_id", "side", "fills"]].values.tolist() == [["m1", "yes", 3], ["m1", "no", 2],
                                                                        ["m1", "yes", 2]]
    assert trades["pnl"].tolist() == pytest.approx([0.40, 0.50, -0.70], abs=1e-9)
    assert (trades["opened"] - t0).tolist() == [0.0, 30.0, day] and (trades["closed"] - t0).tolist() == \
        [120.0, 180.0, day + 60]
    s = rep.summary()
    assert s["trades"] == 3 and s["win_rate"] == pytest.approx(2 / 3)
    assert s["profit_factor"] == pytest.approx(0.90 / 0.70) and s["expectancy"] == pytest.approx(0.20 / 3)
    daily = [0.90, -0.70, 0.0]  # the third day's buy changes nothing yet
    downside = (sum(min(d, 0.0) ** 2 for d in daily) / len(daily)) ** 0.5
    assert s["sortino_daily"] == pytest.approx(statistics.mean(daily) / downside * 365 ** 0.5)
    assert s["sharpe_daily"] == pytest.approx(statistics.mean(daily) / statistics.stdev(daily) * 365 ** 0.5)
    cells = dict(zorvane.reports._summary_cells(s))
    assert (cells["Trades"], cells["Win rate"], cells["Profit factor"], cells["Expectancy"]) == \
        ("3", "66.7%", "1.29", "+0.07 USD")


@pytest.mark.parametrize("pnl, figures", [
    ([], (0, math.nan, math.nan, math.nan)),
    ([0.5, 0.25], (2, 1.0, math.inf, 0.375)),
    ([-0.5, 0.0], (2, 0.0, 0.0, -0.25)),
])
def test_trade_figures_at_their_edges(pnl, figures):
    from zorvane.reports import _trade_figures

    got = _trade_figures(pnl)
    assert [got[k] for k in ("trades", "win_rate", "profit_factor", "expectancy")] == \
        pytest.approx(list(figures), nan_ok=True)


@pytest.mark.parametrize("held, shown", [(1, "1 market"), (2, "2 markets")])
def test_counts_on_the_cards_and_the_summary_line_say_their_plural_right(late_fill, held, shown):
    from zorvane.reports import _summary_cells

    db, run = late_fill
    s = zorvane.report(db).summary(run)
    assert s["unresolved"] == 1  # the late buy is held to the end
    cells = dict(_summary_cells({**s, "unresolved": held}))
    assert cells["Unresolved"] == shown


def test_a_starting_cash_that_is_not_finite_is_refused_by_name(tmp_path):
    # A venue's cash of 9e999 in the run's settings read back as infinity: every balance drawn from it with it.
    import json
    import sqlite3

    db = tmp_path / "cash.db"
    engine = zorvane.Engine(db_path=str(db))
    engine._set_cash(10.0)
    engine.start_run("cash")
    run_id = engine.db_run_id()
    engine.end_run()
    del engine
    con = sqlite3.connect(db)
    with con:
        config = json.loads(con.execute("SELECT config FROM strategy_runs").fetchone()[0])
        assert [v["cash"] for v in config["venues"]] == [10.0]
        config["venues"][0]["cash"] = "CASH"
        text = json.dumps(config).replace('"CASH"', "9e999")
        con.execute("UPDATE strategy_runs SET config = ?", (text,))
    con.close()
    with pytest.raises(ValueError, match=rf"strategy_runs, column config, run '{run_id}': a venue's cash inf is not "
                                         r"a finite number; the journal is damaged"):
        zorvane.report(str(db)).summary()
