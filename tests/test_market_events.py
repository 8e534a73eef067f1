"""Each market's order rules and resolution in the dataset's market_events
table: a recorder keeps a Polymarket book's rules (the CLOB's GET /book),
its tick-size changes and its resolution (market_resolved, asked for with
the subscription's custom-feature flag), and a Kalshi market's grid,
fractional trading and result; a collector keeps the same for what it
collects; a recorder killed mid-recording leaves whole files, market events
included; zorvane.data.resolutions and market_rules read them back."""
import json
import math
import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import _zorvane as z  # noqa: E402
import zorvane  # noqa: E402
from fakes.kit import hub  # noqa: E402
from fakes.ws_stream import WsFake, pm_market_resolved, pm_tick_size_change  # noqa: E402
from helpers import point_at, until  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
YES = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
NO = "52114319501245915516055106046884209969926127482827954674443846427813813222426"
TICKER = "KXRAIN-25DEC14"
COND = "0x" + "ab" * 32


def rows(root, table="market_events"):
    files = sorted(Path(root, table).rglob("*.parquet"))
    if not files:
        return []
    return sorted(pa.concat_tables([pq.read_table(f) for f in files]).to_pylist(), key=lambda r: r["seq"])


def nan(x):
    return isinstance(x, float) and math.isnan(x)


@pytest.fixture
def md(monkeypatch):
    """The public market-data fake: Polymarket's CLOB book and Kalshi's markets."""
    m = hub().mount("mdata", "fakes.market_data:FakeMarketData")
    m.reset()
    monkeypatch.setenv("ZORVANE_URL_GUARD_ALLOW", "127.0.0.1/32")
    point_at(monkeypatch, polymarket_clob=m.url + "/clob", polymarket_gamma=m.url + "/gamma",
             kalshi_data=m.url + "/kalshi", kalshi_feed=m.url + "/kalshi/trade-api/v2")
    return m


@pytest.fixture
def ws(monkeypatch):
    fakes = []

    def start(*scripts):
        f = WsFake()
        f.script(*scripts)
        point_at(monkeypatch, polymarket_ws=f.url)
        fakes.append(f)
        return f

    yield start
    for f in fakes:
        f.stop()


def pm_book(tick, size):
    return {"market": "0x" + "ab" * 32, "asset_id": YES, "timestamp": "1700000000000", "bids": [], "asks": [],
            "tick_size": tick, "min_order_size": size, "neg_risk": False}


# ---------------------------------------------------------------- recorder


def test_polymarket_rules_tick_changes_and_resolution_are_recorded(md, ws, tmp_path):
    # Both assets of one market are recorded; the venue changes the YES
    # asset's tick, then resolves the market for YES.
    md.reset(books={YES: pm_book("0.01", "5"), NO: pm_book("0.01", "5")})
    t0 = int((time.time() + 30) * 1000)  # the venue's times: after the start's rules
    script = [("expect",), ("gate",),
              ("send", pm_tick_size_change(YES, "0.01", "0.001", t0 + 100)),
              ("send", pm_tick_size_change(YES, "0.01", "bad", t0 + 150)),            # no value: no event
              ("send", json.dumps({"event_type": "best_bid_ask", "asset_id": YES, "best_bid": "0.5"})),
              ("send", pm_market_resolved([YES, NO], YES, "Yes", t0 + 900)),
              ("hold",)]
    fake = ws(script, list(script))
    engine = z.Engine()
    rec = zorvane.Recorder(tmp_path, engine=engine, source="pm", commit_every=0.05)
    rec.add_feed("yes", "polymarket_book", symbol=YES)
    rec.add_feed("no", "polymarket_book", symbol=NO)
    rec.start()
    try:
        until(lambda: len(rows(tmp_path)) == 2, "the rules from the venue's book")
        fake.open_gate()
        until(lambda: len(rows(tmp_path)) == 5, "the tick change and both resolutions")
    finally:
        stats = rec.stop()
    engine.stop_feeds()
    # A recorded feed asks for the optional events: market_resolved is one.
    assert sorted(c["received"][0] for c in fake.log()) == sorted(
        f'{{"assets_ids":["{a}"],"type":"market","custom_feature_enabled":true}}' for a in (YES, NO))
    got = rows(tmp_path)
    assert stats["committed_rows"]["market_events"] == 5
    assert sorted(r["seq"] for r in got) == [r["seq"] for r in got] and len({r["seq"] for r in got}) == 5
    assert {r["exchange"] for r in got} == {"polymarket"} and {r["source_id"] for r in got} == {"pm"}
    by = {(r["market_id"], r["kind"]): r for r in got}
    assert set(by) == {(YES, "rules"), (NO, "rules"), (YES, "tick_size"), (YES, "resolution"), (NO, "resolution")}
    assert (by[YES, "rules"]["tick_size"], by[YES, "rules"]["min_size"]) == (0.01, 5.0)
    assert nan(by[YES, "rules"]["timestamp"]) and by[YES, "rules"]["recorded_at"] > 0
    assert by[YES, "tick_size"]["tick_size"] == 0.001 and nan(by[YES, "tick_size"]["min_size"])
    assert by[YES, "tick_size"]["timestamp"] == (t0 + 100) / 1000
    assert [(by[a, "resolution"]["payout"], by[a, "resolution"]["outcome"]) for a in (YES, NO)] == \
        [(1.0, "Yes"), (0.0, "Yes")]

    # Timed when received: the clock a backtest replays the recorded books on.
    assert zorvane.data.resolutions(tmp_path) == {a: (by[a, "resolution"]["recorded_at"], p)
                                                  for a, p in ((YES, 1.0), (NO, 0.0))}
    assert zorvane.data.resolutions(tmp_path, markets=[NO]) == {NO: (by[NO, "resolution"]["recorded_at"], 0.0)}
    rules = zorvane.data.market_rules(tmp_path)
    assert rules[NO] == [{"time": by[NO, "rules"]["recorded_at"], "tick_size": 0.01, "min_size": 5.0}]
    assert rules[YES] == [{"time": by[YES, "rules"]["recorded_at"], "tick_size": 0.01, "min_size": 5.0},
                          {"time": by[YES, "tick_size"]["recorded_at"], "tick_size": 0.001, "min_size": 5.0}]
    # The recorder's other tables read as before.
    assert rows(tmp_path, "book_updates") == [] and rows(tmp_path, "trades") == []


KALSHI_RESULTS = [
    # (market record, the events expected: (kind, tick_size, min_size, payout, outcome))
    ({"price_level_structure": "linear_cent", "fractional_trading_enabled": False, "result": "",
      "price_ranges": [{"start": "0.0000", "end": "1.0000", "step": "0.0100"}]},
     [("rules", 0.01, 1.0, None, "linear_cent")]),
    ({"price_level_structure": "tapered_deci_cent", "fractional_trading_enabled": True, "result": "yes",
      "settlement_ts": "2025-12-14T20:00:00Z",
      "price_ranges": [{"start": "0.0000", "end": "0.1000", "step": "0.0010"},
                       {"start": "0.1000", "end": "0.9000", "step": "0.0100"},
                       {"start": "0.9000", "end": "1.0000", "step": "0.0010"}]},
     [("rules", 0.01, 0.01, None, "tapered_deci_cent"), ("resolution", None, None, 1.0, "yes")]),
    ({"tick_size": 1, "result": "no"}, [("rules", 0.01, None, None, ""), ("resolution", None, None, 0.0, "no")]),
    ({"tick_size": 1, "result": "scalar", "settlement_value_dollars": "0.3700"},
     [("rules", 0.01, None, None, ""), ("resolution", None, None, 0.37, "scalar")]),
]


@pytest.mark.parametrize("record,want", KALSHI_RESULTS)
def test_kalshi_polls_record_the_markets_rules_and_result(md, tmp_path, record, want):
    md.reset(kalshi_books={TICKER: {"orderbook": {"yes": [[40, 10]], "no": [[55, 5]]}}},
             kalshi_markets={TICKER: {"market": dict(record, ticker=TICKER, status="active")}})
    engine = z.Engine()
    rec = zorvane.Recorder(tmp_path, engine=engine, source="k1", commit_every=0.05)
    rec.add_feed("k", "kalshi_book", TICKER)
    rec.start()
    try:
        until(lambda: len(rows(tmp_path)) == len(want) and rows(tmp_path, "book_updates"), "the market's events")
    finally:
        rec.stop()
    engine.stop_feeds()
    got = rows(tmp_path)
    assert [(r["kind"], None if nan(r["tick_size"]) else r["tick_size"], None if nan(r["min_size"]) else r["min_size"],
             None if nan(r["payout"]) else r["payout"], r["outcome"]) for r in got] == want
    assert {(r["market_id"], r["exchange"]) for r in got} == {(TICKER, "kalshi")}
    # Message numbers are one run across the tables.
    seqs = [r["seq"] for r in got] + list({r["seq"] for r in rows(tmp_path, "book_updates")})
    assert len(seqs) == len(set(seqs))
    resolved = zorvane.data.resolutions(tmp_path)
    if want[-1][0] == "resolution":
        assert resolved == {TICKER: (got[-1]["recorded_at"], want[-1][3])}
    else:
        assert resolved == {}
    assert zorvane.data.market_rules(tmp_path)[TICKER] == [
        {"time": got[0]["recorded_at"], "tick_size": want[0][1], "min_size": want[0][2]}]


def test_datasets_without_market_events_read_as_before(tmp_path):
    assert zorvane.data.resolutions(tmp_path) == {} and zorvane.data.market_rules(tmp_path) == {}
    with pytest.raises(TypeError):
        zorvane.data.resolutions(tmp_path, markets="abc")
    assert "market_events" in zorvane.data.RECORDED_COLUMNS and "market_events" in zorvane.data.TABLES


# ---------------------------------------------------------------- collector


@pytest.mark.parametrize("db", ["sqlite", "parquet only"])
def test_collector_keeps_rules_changes_and_results(md, tmp_path, db):
    md.reset(books={YES: pm_book("0.01", "5")},
             kalshi_books={TICKER: {"orderbook": {"yes": [[40, 10]], "no": [[55, 5]]}}},
             kalshi_markets={TICKER: {"market": {"ticker": TICKER, "status": "active", "tick_size": 1,
                                                 "fractional_trading_enabled": False, "result": ""}}})
    out = tmp_path / "data"
    db_path = None if db == "parquet only" else str(tmp_path / "c.db")
    pm = zorvane.ParquetCollector([YES, COND], out, orderbook_interval_secs=0.05, metadata_interval_secs=0.05,
                                  db_path=db_path and db_path + "-pm", poll_secs=0.05, roll_secs=0.1)
    ks = zorvane.ParquetCollector([TICKER], out, exchange="kalshi", orderbook_interval_secs=3600,
                                  metadata_interval_secs=0.05, db_path=db_path and db_path + "-k",
                                  poll_secs=0.05, roll_secs=0.1)
    with pm, ks:
        until(lambda: len(rows(out)) == 2, "both markets' rules")
        md.reset(books={YES: pm_book("0.001", "5")},
                 kalshi_books={TICKER: {"orderbook": {"yes": [[40, 10]], "no": [[55, 5]]}}},
                 kalshi_markets={TICKER: {"market": {"ticker": TICKER, "status": "settled", "tick_size": 1,
                                                     "fractional_trading_enabled": False, "result": "no"}}},
                 markets={COND: [{"condition_id": COND, "closed": True, "tokens": [
                     {"token_id": YES, "outcome": "Yes", "winner": True},
                     {"token_id": NO, "outcome": "No", "winner": False}]}]})
        until(lambda: len(rows(out)) == 6, "the tick change and the results")
        time.sleep(0.3)  # later passes repeat nothing
    got = rows(out)
    assert len(got) == 6
    by = {(r["market_id"], r["kind"]): r for r in got}
    assert set(by) == {(YES, "rules"), (YES, "tick_size"), (TICKER, "rules"), (TICKER, "resolution"),
                       (YES, "resolution"), (NO, "resolution")}
    assert (by[YES, "rules"]["exchange"], by[TICKER, "rules"]["exchange"]) == ("polymarket", "kalshi")
    assert (by[YES, "tick_size"]["tick_size"], by[YES, "tick_size"]["min_size"]) == (0.001, 5.0)
    assert (by[TICKER, "rules"]["tick_size"], by[TICKER, "rules"]["min_size"]) == (0.01, 1.0)
    # Each collector numbers its events from 1.
    assert sorted(r["id"] for r in got if r["exchange"] == "kalshi") == [1, 2]
    assert zorvane.data.resolutions(out) == {TICKER: (by[TICKER, "resolution"]["recorded_at"], 0.0),
                                             YES: (by[YES, "resolution"]["recorded_at"], 1.0),
                                             NO: (by[NO, "resolution"]["recorded_at"], 0.0)}
    assert zorvane.data.market_rules(out, markets=[YES]) == {YES: [
        {"time": by[YES, "rules"]["recorded_at"], "tick_size": 0.01, "min_size": 5.0},
        {"time": by[YES, "tick_size"]["recorded_at"], "tick_size": 0.001, "min_size": 5.0}]}
    # A Dataset's queries see the table too.
    with zorvane.data.Dataset(out) as ds:
        assert ds.fetch("SELECT count(*) FROM market_events WHERE market_id = ?", [TICKER]) == [(2,)]


# ---------------------------------------------------------------- killed


def _stream(run, n=2000, chunk=100):
    """One connection's script: books with a tick change every tenth message."""
    steps = [("expect",)]
    for i in range(n):
        if i % 10 == 9:
            tick = ("0.01", "0.001") if (i // 10) % 2 else ("0.001", "0.01")
            steps.append(("send", pm_tick_size_change(YES, tick[0], tick[1], 1_700_000_000_000 + run * 10**6 + i)))
        else:
            steps.append(("send", json.dumps({"event_type": "book", "asset_id": YES,
                                              "timestamp": str(1_700_000_000_000 + i),
                                              "bids": [{"price": "0.40", "size": str(i + 1)}],
                                              "asks": [{"price": "0.60", "size": "5"}]})))
        if i % chunk == chunk - 1:
            steps.append(("sleep", 0.01))
    return steps + [("hold",)]


def _mark(root):
    try:
        state = json.loads(Path(root, "_zorvane", "state-crash.json").read_text())
    except (FileNotFoundError, ValueError):
        return 0
    return int(state.get("marks", {}).get("seq", 0))


def test_sigkill_mid_recording_leaves_whole_files_with_market_events(md, ws, tmp_path):
    md.reset(books={YES: pm_book("0.01", "5")})
    rnd = random.Random(5701)
    kills = 2
    fake = ws(*[_stream(run) for run in range(kills + 1)])
    env = dict(os.environ)

    def cli(*extra):
        return subprocess.Popen([sys.executable, "-m", "zorvane", "record", str(tmp_path), "--feed",
                                 f"polymarket_book:{YES}", "--source", "crash", "--quiet", "--commit-every", "0.05",
                                 *extra], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=ROOT)

    for run in range(kills):
        p = cli()
        try:
            start = _mark(tmp_path)
            until(lambda: _mark(tmp_path) > start + 50, "commits", limit=30.0)
            time.sleep(rnd.uniform(0.0, 0.3))
            p.send_signal(signal.SIGKILL)
            p.wait(timeout=10)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        until(lambda: len(fake.log()) == run + 1, "the connection")
    p = cli("--max-messages", "300")
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err

    assert not [f for f in tmp_path.rglob("*") if f.name.endswith(".tmp")]
    for f in tmp_path.rglob("*.parquet"):
        pq.read_table(f)
    events = rows(tmp_path)
    assert {r["kind"] for r in events} == {"rules", "tick_size"}
    # One numbering across the tables: no message twice, none acknowledged lost.
    seqs = sorted({r["seq"] for r in rows(tmp_path, "book_updates")} | {r["seq"] for r in events})
    assert seqs == list(range(_mark(tmp_path)))
    assert sorted(r["id"] for r in events) == list(range(1, len(events) + 1))
    rules = zorvane.data.market_rules(tmp_path)[YES]
    assert {(e["tick_size"], e["min_size"]) for e in rules} == {(0.01, 5.0), (0.001, 5.0)}
