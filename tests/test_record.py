"""The recorder against the loopback feed fakes: every message a feed applied
is in the dataset (its rows' distinct sequence numbers equal the feed's
update count), normalised as book updates and trades; a full native buffer
drops whole messages and counts them; a recorder killed with SIGKILL at
random moments and restarted leaves only readable files, numbers on without
a repeat and keeps every message its resume point acknowledged; `zorvane
record` stops at --max-messages and on SIGINT."""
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
from fakes.kit import hub, reply  # noqa: E402
from fakes.ws_stream import WsFake  # noqa: E402
from helpers import until  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture
def endpoints(monkeypatch):
    """Points fixed stream hosts at loopback servers for one test."""
    def point(name, url):
        base = os.environ.get("ZORVANE_ENDPOINTS", "")
        entries = [x for x in base.split(",") if x and not x.startswith(name + "=")]
        monkeypatch.setenv("ZORVANE_ENDPOINTS", ",".join(entries + [f"{name}={url}"]))
    return point


@pytest.fixture
def ws(endpoints):
    fakes = []

    def start(endpoint_name, *scripts):
        f = WsFake()
        f.script(*scripts)
        endpoints(endpoint_name, f.url)
        fakes.append(f)
        return f

    yield start
    for f in fakes:
        f.stop()


def read(root, table):
    files = sorted(Path(root, table).rglob("*.parquet"))
    if not files:
        return []
    return sorted(pa.concat_tables([pq.read_table(f) for f in files]).to_pylist(), key=lambda r: r["id"])


def messages_of(root):
    """Distinct message numbers in both tables."""
    return {r["seq"] for t in ("book_updates", "trades") for r in read(root, t)}


def env(stream, data):
    return json.dumps({"stream": stream, "data": data})


PM = "71321045679252212594626385532706912750332728571942532289631379312455583992563"

WELCOME = json.dumps([{"T": "success", "msg": "connected"}])
AUTHED = json.dumps([{"T": "success", "msg": "authenticated"}])


def cb_ticker(*entries, ts="2024-01-02T03:04:05.5Z"):
    return json.dumps({"channel": "ticker", "timestamp": ts, "events": [{"type": "update", "tickers": list(entries)}]})


# Each case: the endpoint, the script, the feed start, the messages that the
# feed applies, and the rows expected (book rows as (kind, side, price, size,
# venue time), trades as (price, size, aggressor, trade id, venue time)).
CASES = {
    "polymarket": dict(
        endpoint="polymarket_ws",
        script=[
            ("expect",),
            ("send", json.dumps({"event_type": "book", "asset_id": PM, "timestamp": "1700000000123",
                                 "bids": [{"price": "0.40", "size": "10"}, {"price": "0.45", "size": "5"}],
                                 "asks": [{"price": "0.55", "size": "7"}]})),
            ("send", json.dumps({"event_type": "price_change", "timestamp": "1700000000200", "price_changes": [
                {"asset_id": "999", "price": "0.5", "size": "1", "side": "BUY", "best_bid": "0.5", "best_ask": "0.6"},
                {"asset_id": PM, "price": "0.46", "size": "3", "side": "BUY", "best_bid": "0.46", "best_ask": "0.55"},
                {"asset_id": PM, "price": "0.55", "size": "0", "side": "SELL", "best_bid": "0.46",
                 "best_ask": "0.56"}]})),
            ("send", json.dumps({"event_type": "price_change", "price_changes": [   # another asset only: not applied
                {"asset_id": "999", "price": "0.5", "size": "1", "side": "BUY", "best_bid": "0.5", "best_ask": "0.6"}]})),
            ("send", json.dumps({"event_type": "last_trade_price", "asset_id": PM, "price": "0.47", "size": "12.5",
                                 "side": "SELL", "timestamp": "1700000000300"})),
            ("send", "not json"),
            ("hold",),
        ],
        start=dict(feed_type="polymarket_book", symbol=PM), applied=3,
        book=[("snapshot", "bid", 0.45, 5.0, 1700000000.123), ("snapshot", "bid", 0.40, 10.0, 1700000000.123),
              ("snapshot", "ask", 0.55, 7.0, 1700000000.123), ("delta", "bid", 0.46, 3.0, 1700000000.2),
              ("delta", "ask", 0.55, 0.0, 1700000000.2)],
        trades=[(0.47, 12.5, "sell", "", 1700000000.3)],
        market=PM, exchange="polymarket"),
    "binance": dict(
        endpoint="binance_ws",
        script=[
            ("send", env("btcusdt@trade", {"e": "trade", "t": 901, "p": "43000.5", "q": "0.25", "T": 1700000000123,
                                           "m": True})),
            ("send", env("btcusdt@bookTicker", {"u": 1, "b": "43000.1", "B": "1.5", "a": "43000.9", "A": "2"})),
            ("send", env("btcusdt@trade", {"p": "0", "q": "1"})),                      # refused: not applied
            ("send", json.dumps({"e": "trade", "t": "902", "p": "43001", "q": "0.1", "m": False})),  # a bare trade
            ("hold",),
        ],
        start=dict(feed_type="binance_ws", symbol="BTCUSDT"), applied=3,
        book=[("snapshot", "bid", 43000.1, 1.5, None), ("snapshot", "ask", 43000.9, 2.0, None)],
        trades=[(43000.5, 0.25, "sell", "901", 1700000000.123), (43001.0, 0.1, "buy", "902", None)],
        market="btcusdt", exchange="binance"),
    "coinbase": dict(
        endpoint="coinbase_ws",
        script=[
            ("expect",),
            ("send", json.dumps({"channel": "subscriptions", "events": []})),
            ("send", cb_ticker({"product_id": "BTC-USD", "price": "101.5", "best_bid": "101.4",
                                "best_bid_quantity": "0.5", "best_ask": "101.6", "best_ask_quantity": "0.75",
                                "volume_24_h": "10"},
                               {"product_id": "ETH-USD", "price": "3000", "best_bid": "2999", "best_ask": "3001"})),
            ("hold",),
        ],
        start=dict(feed_type="coinbase", config_json=json.dumps(
            {"product_ids": ["BTC-USD", "ETH-USD"], "api_key": "k", "api_secret": "s"})), applied=2,
        book=[("snapshot", "bid", 101.4, 0.5, 1704164645.5), ("snapshot", "ask", 101.6, 0.75, 1704164645.5),
              ("snapshot", "bid", 2999.0, None, 1704164645.5), ("snapshot", "ask", 3001.0, None, 1704164645.5)],
        trades=[(101.5, None, "", "", 1704164645.5), (3000.0, None, "", "", 1704164645.5)],
        market=None, exchange="coinbase"),
    "alpaca": dict(
        endpoint="alpaca_stream",
        script=[
            ("send", WELCOME), ("expect",), ("send", AUTHED), ("expect",),
            ("send", json.dumps([{"T": "q", "S": "SPY", "bp": 500.1, "bs": 3, "ap": 500.2, "as": 4,
                                  "t": "2024-01-02T03:04:05.000000001Z"},
                                 {"T": "t", "S": "SPY", "i": 77, "p": 500.15, "s": 100,
                                  "t": "2024-01-02T03:04:06+01:00"},
                                 {"T": "t", "S": "SPY", "p": -1, "s": 1}])),          # refused
            ("hold",),
        ],
        start=dict(feed_type="alpaca", config_json=json.dumps({"symbols": ["SPY"], "api_key": "k",
                                                                "api_secret": "s"})), applied=2,
        book=[("snapshot", "bid", 500.1, 3.0, 1704164645.000000001),
              ("snapshot", "ask", 500.2, 4.0, 1704164645.000000001)],
        trades=[(500.15, 100.0, "", "77", 1704164646.0 - 3600)],
        market="SPY", exchange="alpaca"),
}


def _close(a, b):
    if a is None or b is None:
        return a is None and b is None
    return math.isclose(a, b, rel_tol=0, abs_tol=1e-6)


def _venue(x):
    return None if x is None or (isinstance(x, float) and math.isnan(x)) else x


@pytest.mark.parametrize("case", list(CASES))
def test_every_applied_message_is_recorded(case, ws, tmp_path):
    c = CASES[case]
    ws(c["endpoint"], c["script"])
    engine = z.Engine()
    # Message numbers are checked exactly: no REST answer may take one between them.
    rec = zorvane.Recorder(tmp_path, engine=engine, source="t1", commit_every=0.05, market_rules=False)
    rec.add_feed("f", **c["start"])
    rec.start()
    try:
        until(lambda: engine.feed_metrics("f") and engine.feed_metrics("f").update_count >= c["applied"],
              "the applied messages")
        time.sleep(0.2)  # frames after the last applied one are handled too
    finally:
        stats = rec.stop()
    assert rec.stop() == stats  # a second stop changes nothing
    updates = engine.feed_metrics("f").update_count
    assert updates == c["applied"]
    feed = stats["feeds"]["f"]
    # The rows are the messages decoded: one number per applied message, none lost or dropped.
    assert feed["messages"] == feed["committed_messages"] == updates and feed["dropped"] == 0
    assert messages_of(tmp_path) == set(range(updates))

    book = read(tmp_path, "book_updates")
    trades = read(tmp_path, "trades")
    got_book = [(r["kind"], r["side"], r["price"], _venue(r["size"]), _venue(r["timestamp"])) for r in book]
    got_trades = [(r["price"], _venue(r["size"]), r["aggressor"], r["trade_id"], _venue(r["timestamp"]))
                  for r in trades]
    assert len(got_book) == len(c["book"]) and len(got_trades) == len(c["trades"])
    for got, want in zip(got_book, c["book"]):
        assert got[:3] == want[:3] and _close(got[3], want[3]) and _close(got[4], want[4]), (got, want)
    for got, want in zip(got_trades, c["trades"]):
        assert got[0] == want[0] and _close(got[1], want[1]) and got[2:4] == want[2:4] and _close(got[4], want[4])
    now = time.time()
    for r in book + trades:
        assert r["exchange"] == c["exchange"] and r["source_id"] == "t1"
        assert now - 60 < r["recorded_at"] <= now
        if c["market"]:
            assert r["market_id"] == c["market"]
    # ids number each table's rows from 1.
    assert sorted(r["id"] for r in book) == list(range(1, len(book) + 1))
    assert sorted(r["id"] for r in trades) == list(range(1, len(trades) + 1))
    engine.stop_feeds()


def test_an_emptied_polymarket_book_is_one_row_and_empties_the_replayed_book(ws, tmp_path):
    # The venue empties the book (both sides []): the feed has no price to
    # apply, but the recorder keeps it as one snapshot row, side "" and NaN,
    # so a replay drops the liquidity that was gone. Messages that are no
    # book (another event, an empty batch, no price changes) leave no row.
    book = {"event_type": "book", "asset_id": PM, "timestamp": "1700000000100",
            "bids": [{"price": "0.40", "size": "10"}], "asks": [{"price": "0.55", "size": "7"}]}
    emptied = {"event_type": "book", "asset_id": PM, "timestamp": "1700000000200", "bids": [], "asks": []}
    ws("polymarket_ws", [
        ("expect",),
        ("send", json.dumps(book)),
        ("send", json.dumps(emptied)),
        ("send", json.dumps({"event_type": "tick_size_change", "asset_id": PM, "timestamp": "1700000000250"})),
        ("send", "[]"),
        ("send", json.dumps({"event_type": "price_change", "timestamp": "1700000000260", "price_changes": []})),
        ("send", json.dumps(dict(book, timestamp="1700000000300"))),
        ("send", json.dumps([{"asset_id": "999", "bids": [], "asks": []},        # another asset: passed over
                             {"asset_id": PM, "timestamp": "1700000000400", "bids": [], "asks": []}])),
        ("send", json.dumps({"event_type": "last_trade_price", "asset_id": PM, "price": "0.5", "size": "1",
                             "timestamp": "1700000000500"})),
        ("hold",),
    ])
    engine = z.Engine()
    # Message numbers are checked exactly: no REST answer may take one between them.
    rec = zorvane.Recorder(tmp_path, engine=engine, source="e1", commit_every=0.05,
                           market_rules=False)
    rec.add_feed("f", "polymarket_book", PM)
    rec.start()
    try:
        until(lambda: engine.feed_metrics("f") and engine.feed_metrics("f").update_count >= 3, "the last trade")
    finally:
        stats = rec.stop()
    engine.stop_feeds()
    assert stats["feeds"]["f"]["committed_messages"] == 5 and stats["feeds"]["f"]["dropped"] == 0
    rows = [(r["seq"], r["kind"], r["side"], r["price"], _venue(r["size"]), r["timestamp"])
            for r in read(tmp_path, "book_updates")]
    assert [r[:3] for r in rows] == [(0, "snapshot", "bid"), (0, "snapshot", "ask"), (1, "snapshot", ""),
                                     (2, "snapshot", "bid"), (2, "snapshot", "ask"), (3, "snapshot", "")]
    for seq, ts in ((1, 1700000000.2), (3, 1700000000.4)):
        [(_, _, _, price, size, venue)] = [r for r in rows if r[0] == seq]
        assert math.isnan(price) and size is None and _close(venue, ts)
    assert [r["seq"] for r in read(tmp_path, "trades")] == [4]

    class Books(zorvane.Strategy):
        seen = []

        def on_book(self, market_id, b):
            self.seen.append((len(b.bids()), len(b.asks())))

    zorvane.backtest(Books(), tmp_path)
    assert Books.seen == [(1, 1), (0, 0), (1, 1), (0, 0)]


def _pm_burst(n, rnd):
    """n Polymarket messages: books of several levels on the tick grid, price
    changes and last trades (repeating prices and names, as the venue's)."""
    out = []
    for i in range(n):
        ts = str(1700000000000 + 10 * i)
        if i % 3 == 0:
            levels = lambda lo: [{"price": f"{lo + k / 100:.2f}", "size": f"{rnd.uniform(0, 500):.2f}"}
                                 for k in range(rnd.randint(1, 6))]
            out.append({"event_type": "book", "asset_id": PM, "timestamp": ts, "bids": levels(0.30),
                        "asks": levels(0.60)})
        elif i % 3 == 1:
            out.append({"event_type": "price_change", "timestamp": ts, "price_changes": [
                {"asset_id": PM, "price": f"{rnd.randint(30, 45) / 100:.2f}", "size": str(rnd.randint(0, 50)),
                 "side": "BUY", "best_bid": "0.45", "best_ask": "0.60"},
                {"asset_id": PM, "price": f"{rnd.randint(60, 70) / 100:.2f}", "size": str(rnd.randint(0, 50)),
                 "side": "SELL", "best_bid": "0.45", "best_ask": "0.60"}]})
        else:
            out.append({"event_type": "last_trade_price", "asset_id": PM, "price": f"{rnd.randint(40, 60) / 100}",
                        "size": str(rnd.randint(1, 99)), "side": rnd.choice(["BUY", "SELL", "other"]),
                        "timestamp": ts})
    return [("expect",)] + [("send", json.dumps(m)) for m in out] + [("hold",)]


def test_every_reader_reads_recorded_rows_alike(ws, tmp_path):
    """The recorder's files (their own column encodings) read the same through
    pyarrow, pandas, DuckDB and polars, value for value."""
    n = 600
    ws("polymarket_ws", _pm_burst(n, random.Random(7)))
    engine = z.Engine()
    # Message numbers are checked exactly: no REST answer may take one between them.
    rec = zorvane.Recorder(tmp_path, engine=engine, source="rd", commit_every=0.05,
                           market_rules=False)
    rec.add_feed("f", "polymarket_book", PM)
    rec.start()
    try:
        until(lambda: rec.messages() >= n, "the burst")
    finally:
        rec.stop()
    engine.stop_feeds()
    import duckdb
    import pandas as pd

    polars = pytest.importorskip("polars")

    def same(a, b):
        return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))

    for table in ("book_updates", "trades"):
        root = tmp_path / table
        files = sorted(str(f) for f in root.rglob("*.parquet"))
        assert files
        want = read(tmp_path, table)
        cols = [c for c in want[0] if c not in ("market", "date")]
        assert {r["seq"] for r in want} <= set(range(n)) and len(want) >= n // 3
        readers = {
            "pandas": pd.concat([pd.read_parquet(f) for f in files]).to_dict("records"),
            "duckdb": duckdb.sql(f"SELECT * FROM read_parquet({files!r})").df().to_dict("records"),
            "polars": polars.read_parquet(files).to_dicts(),
        }
        for name, rows in readers.items():
            rows = sorted(rows, key=lambda r: r["id"])
            assert len(rows) == len(want), name
            for got, w in zip(rows, want):
                assert all(same(_plain(got[c]), w[c]) for c in cols), (name, got, w)


def _plain(v):
    return v.item() if hasattr(v, "item") else v


@pytest.fixture
def kalshi(monkeypatch):
    monkeypatch.setenv("ZORVANE_URL_GUARD_ALLOW", "127.0.0.1/32")
    return hub().mount("kalshi_feed", "fakes.polled:FakePolled")


def test_kalshi_polls_are_snapshots(kalshi, tmp_path):
    kalshi.reset()
    book = {"orderbook": {"yes": [[30, 1], [40, 10]], "no": [[50, 5], [20, 2]]}}
    kalshi.call("stand", "/markets/KX-REC/orderbook", reply(200, book))
    engine = z.Engine()
    rec = zorvane.Recorder(tmp_path, engine=engine, source="k1", commit_every=0.05)
    rec.add_feed("k", "kalshi_book", "KX-REC")
    rec.start()
    try:
        until(lambda: engine.feed_metrics("k") and engine.feed_metrics("k").update_count >= 1, "a poll")
    finally:
        stats = rec.stop()
    updates = engine.feed_metrics("k").update_count
    assert stats["feeds"]["k"]["committed_messages"] == updates >= 1
    rows = read(tmp_path, "book_updates")
    assert {r["seq"] for r in rows} == set(range(updates))
    first = [(r["side"], r["price"], r["size"]) for r in rows if r["seq"] == 0]
    assert first == [("bid", 0.40, 10.0), ("bid", 0.30, 1.0), ("ask", 0.5, 5.0), ("ask", 0.8, 2.0)]
    assert {(r["kind"], r["market_id"], r["exchange"]) for r in rows} == {("snapshot", "KX-REC", "kalshi")}
    assert all(r["timestamp"] != r["timestamp"] for r in rows)  # polls carry no venue time: NaN
    engine.stop_feeds()


def test_full_buffer_drops_whole_messages_and_counts_them(ws, tmp_path):
    n = 40
    ws("binance_ws", [("send", env("btcusdt@trade", {"t": i, "p": "100", "q": "1"})) for i in range(n)] + [("hold",)])
    engine = z.Engine()
    # Room for three rows and no drain until the stop: the rest must be dropped, counted.
    rec = zorvane.Recorder(tmp_path, engine=engine, source="d1", capacity=3, drain_every=3600, commit_every=3600,
                           market_rules=False)  # the buffer holds the stream's rows alone
    rec.add_feed("b", "binance_ws", "btcusdt")
    rec.start()
    try:
        until(lambda: engine.feed_metrics("b") and engine.feed_metrics("b").update_count >= n, "the burst")
    finally:
        stats = rec.stop()
    feed = stats["feeds"]["b"]
    assert (feed["messages"], feed["dropped"], feed["committed_messages"]) == (3, n - 3, 3)
    assert feed["messages"] + feed["dropped"] == engine.feed_metrics("b").update_count
    assert [r["trade_id"] for r in read(tmp_path, "trades")] == ["0", "1", "2"]
    engine.stop_feeds()


def test_refusals(tmp_path):
    engine = z.Engine()
    rec = zorvane.Recorder(tmp_path, engine=engine, source="r1")
    try:
        with pytest.raises(ValueError, match="not recorded"):
            rec.add_feed("x", "rest", url="http://127.0.0.1:1/")
        with pytest.raises(RuntimeError, match="another writer"):
            zorvane.Recorder(tmp_path, source="r1")
    finally:
        rec.stop()
    for bad in (dict(commit_every=0), dict(capacity=0), dict(max_rows=-1), dict(drain_every=float("nan"))):
        with pytest.raises(ValueError):
            zorvane.Recorder(tmp_path, source="r2", **bad)


# ---------------------------------------------------------------- killed and restarted


def _cli(root, *extra, env_extra):
    env = dict(os.environ, **env_extra)
    return subprocess.Popen([sys.executable, "-m", "zorvane", "record", str(root), "--feed", "binance_ws:btcusdt",
                             "--source", "crash", "--quiet", *extra], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=ROOT)


def _mark(root):
    try:
        state = json.loads(Path(root, "_zorvane", "state-crash.json").read_text())
    except (FileNotFoundError, ValueError):
        return 0
    return int(state.get("marks", {}).get("seq", 0))


def _stream(run, n=3000, chunk=100):
    """One connection's script: n trades with ids unique across runs, in chunks."""
    steps = []
    for i in range(n):
        steps.append(("send", env("btcusdt@trade", {"t": run * 1_000_000 + i, "p": "100", "q": "1"})))
        if i % chunk == chunk - 1:
            steps.append(("sleep", 0.01))
    return steps + [("hold",)]


def test_sigkill_at_random_moments_then_restart(ws, tmp_path):
    rnd = random.Random(4501)
    kills = 3
    fake = ws("binance_ws", *[_stream(run) for run in range(kills + 1)])
    extra = {"ZORVANE_ENDPOINTS": os.environ["ZORVANE_ENDPOINTS"]}
    acknowledged = []
    for run in range(kills):
        p = _cli(tmp_path, "--commit-every", "0.05", env_extra=extra)
        try:
            start = _mark(tmp_path)
            until(lambda: _mark(tmp_path) > start, "a first commit", limit=30.0)
            time.sleep(rnd.uniform(0.0, 0.4))
            acknowledged.append(_mark(tmp_path))
            p.send_signal(signal.SIGKILL)
            p.wait(timeout=10)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        until(lambda: len(fake.log()) == run + 1, "the connection")
    # The last run ends by itself and cleans up after the killed ones.
    p = _cli(tmp_path, "--commit-every", "0.05", "--max-messages", "500", env_extra=extra)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    assert "messages recorded" in out

    # Every file whole and readable, nothing half-written left behind.
    assert not [f for f in tmp_path.rglob("*") if f.name.endswith(".tmp")]
    files = list(tmp_path.rglob("*.parquet"))
    assert files
    for f in files:
        pq.read_table(f)
    trades = read(tmp_path, "trades")
    seqs = sorted(r["seq"] for r in trades)
    final = _mark(tmp_path)
    # Numbered on without a repeat or a gap, and everything acknowledged is there.
    assert seqs == list(range(final))
    assert all(a <= final for a in acknowledged) and acknowledged == sorted(acknowledged)
    ids = [r["trade_id"] for r in trades]
    assert len(ids) == len(set(ids))
    assert sorted(r["id"] for r in trades) == list(range(1, len(trades) + 1))


def test_cli_stops_cleanly_on_sigint(ws, tmp_path):
    ws("binance_ws", _stream(0, n=200))
    p = _cli(tmp_path, "--commit-every", "0.05", env_extra={"ZORVANE_ENDPOINTS": os.environ["ZORVANE_ENDPOINTS"]})
    try:
        until(lambda: _mark(tmp_path) > 0, "a first commit", limit=30.0)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, err
    line = out.strip().splitlines()[-1]
    recorded = int(line.split()[0])
    assert recorded == _mark(tmp_path) == len(read(tmp_path, "trades"))
    assert not list(Path(tmp_path, "_zorvane").glob("lock-*"))


@pytest.mark.parametrize("flag, asked", [([], 1), (["--no-market-rules"], 0), (["--market-rules"], 1)],
                         ids=["default", "no-market-rules", "market-rules"])
def test_cli_asks_the_market_rules_only_when_told(ws, endpoints, monkeypatch, tmp_path, flag, asked):
    # The rules come from the polymarket_clob endpoint (here a loopback fake);
    # --no-market-rules sends nothing beside the stream.
    md = hub().mount("mdata", "fakes.market_data:FakeMarketData")
    md.reset(books={PM: {"market": "0x" + "ab" * 32, "asset_id": PM, "timestamp": "1700000000000", "bids": [],
                         "asks": [], "tick_size": "0.001", "min_order_size": "5", "neg_risk": False}})
    endpoints("polymarket_clob", md.url + "/clob")
    book = json.dumps({"event_type": "book", "asset_id": PM, "bids": [{"price": "0.48", "size": "10"}],
                       "asks": [{"price": "0.52", "size": "10"}], "timestamp": "1700000000000"})
    ws("polymarket_ws", [("expect",), ("send", book), ("hold",)])
    p = subprocess.run([sys.executable, "-m", "zorvane", "record", str(tmp_path), "--feed", f"polymarket_book:{PM}",
                        "--source", "rules", "--quiet", "--commit-every", "0.05", "--duration", "2", *flag],
                       env=dict(os.environ, ZORVANE_URL_GUARD_ALLOW="127.0.0.1/32"), capture_output=True, text=True,
                       timeout=60, cwd=ROOT)
    assert p.returncode == 0, p.stderr
    assert len(md.requests("GET", "/clob/book")) == asked
    rules = [r for r in read(tmp_path, "market_events") if r["kind"] == "rules"]
    assert [(r["market_id"], r["tick_size"], r["min_size"]) for r in rules] == [(PM, 0.001, 5.0)] * asked


CONDITION = "0x" + "ab" * 32


_INFO = {"t": [{"t": PM, "o": "Yes"}], "mos": 5, "mts": 0.001, "mbf": 0, "tbf": 0}


@pytest.mark.parametrize("info, fee, exponent", [
    ({**_INFO, "fd": {"r": 0.04, "e": 1, "to": True}}, 0.04, 1.0),
    ({**_INFO, "fd": {"r": 0.02, "e": 2, "to": True}}, 0.02, 2.0),
    ({**_INFO, "fd": {"r": "0.02", "e": "0.5", "to": True}}, 0.02, 0.5),
    ({**_INFO, "fd": {"r": 0.02, "to": True}}, 0.02, None),
    ({**_INFO, "fd": {"r": 0.02, "e": -1, "to": True}}, None, None),
    (_INFO, 0.0, None),
    (None, None, None),
], ids=["fee details", "exponent 2", "as text", "no exponent: the default", "an exponent below 0: unknown",
        "no fee details: no fee", "no market info: unknown"])
def test_a_polymarket_recording_keeps_the_markets_fee_rate(ws, endpoints, tmp_path, info, fee, exponent):
    """The recorder reads a market's taker fee rate and its curve's exponent from the CLOB's market info
    (its fee details' "r" and "e"; none given: the market charges none, as the venue's SDK reads it) beside
    the book's tick and minimum size; a market info that cannot be had, or a curve that does not read, leaves
    the rate unknown and the rules as the book gave them; an exponent not given is the venue's default."""
    md = hub().mount("mdata", "fakes.market_data:FakeMarketData")
    md.reset(books={PM: {"market": CONDITION, "asset_id": PM, "timestamp": "1700000000000", "bids": [],
                         "asks": [], "tick_size": "0.001", "min_order_size": "5", "neg_risk": False}},
             clob_markets={CONDITION: info} if info is not None else {})
    endpoints("polymarket_clob", md.url + "/clob")
    book = json.dumps({"event_type": "book", "asset_id": PM, "bids": [{"price": "0.48", "size": "10"}],
                       "asks": [{"price": "0.52", "size": "10"}], "timestamp": "1700000000000"})
    ws("polymarket_ws", [("expect",), ("send", book), ("hold",)])
    zorvane.record(str(tmp_path), [("polymarket_book", PM)], duration=1.5, commit_every=0.05)
    assert len(md.requests("GET", f"/clob/clob-markets/{CONDITION}")) == 1
    (rules,) = [r for r in read(tmp_path, "market_events") if r["kind"] == "rules"]
    assert (rules["tick_size"], rules["min_size"]) == (0.001, 5.0)
    assert rules["fee_rate"] == fee if fee is not None else math.isnan(rules["fee_rate"])
    assert rules["fee_exponent"] == exponent if exponent is not None else math.isnan(rules["fee_exponent"])
    terms = zorvane.data.market_rules(str(tmp_path))[PM]
    assert terms[0].get("fee_rate") == fee
    assert terms[0].get("fee_exponent") == exponent


class _Plan(zorvane.Strategy):
    """Sends the orders planned for each book it is told of, in turn; keeps its fills."""

    def __init__(self, plan):
        self.plan, self.books, self.fills = plan, 0, []

    def on_book(self, market_id, book):
        if self.books < len(self.plan):
            for side, price, size in self.plan[self.books]:
                self.engine.submit_order(zorvane.OrderRequest(market_id, zorvane.Side.Yes, side, size, price,
                                                                 post_only=False))
        self.books += 1

    def on_fill(self, fill):
        self.fills.append(fill)


def _without_fee_exponent(root):
    """The dataset's market_events files as written before the fee curve's exponent was kept."""
    for f in Path(root, "market_events").rglob("*.parquet"):
        t = pq.read_table(f)
        pq.write_table(t.drop_columns(["fee_exponent"]), f)


def test_a_recorded_fee_exponent_is_charged_by_a_backtest_of_the_recording(ws, endpoints, tmp_path):
    """A market whose published fee curve has exponent 2 (the venue's "fd" {"r": 0.02, "e": 2}) is recorded
    with it, and a backtest of the recording charges it: shares * rate * (p (1 - p))^2, floored to 0.00001.
    The same recording as a dataset written before the exponent was kept (no such column) backtests at the
    venue's default exponent (1), and a dataset holding both kinds of files reads."""
    pm = hub().mount("polymarket", "fakes.polymarket:FakePolymarket")
    pm.reset()
    pm.call("set_fee_rate", PM, "0.02", 2)
    endpoints("polymarket_clob", pm.url)

    def book(bids, asks, ms):
        return ("send", json.dumps({"event_type": "book", "asset_id": PM, "market": "0x" + "11" * 32,
                                    "timestamp": str(ms), "bids": [{"price": p, "size": "100"} for p in bids],
                                    "asks": [{"price": p, "size": "100"} for p in asks]}))

    ws("polymarket_ws", [("expect",), book(["0.40"], ["0.42"], 1700000000000),
                         book(["0.44"], ["0.46"], 1700000001000), ("hold",)])
    data = tmp_path / "data"
    zorvane.record(str(data), [("polymarket_book", PM)], duration=1.5, commit_every=0.05)
    assert [(e["fee_rate"], e["fee_exponent"]) for e in zorvane.data.market_rules(str(data))[PM]] == [(0.02, 2.0)]
    plan = [[(zorvane.OrderSide.Buy, 0.42, 20.0)], [(zorvane.OrderSide.Sell, 0.44, 10.0)]]

    def fees():
        s = _Plan(plan)
        result = zorvane.backtest(s, str(data), cash=100.0)
        assert result.unknown_terms == []
        assert [(f.price, f.size, f.is_maker) for f in s.fills] == [(0.42, 20.0, False), (0.44, 10.0, False)]
        return [f.fee for f in s.fills]

    # 20 * 0.02 * (0.42 * 0.58)^2 = 0.023736384 -> 0.02373; 10 * 0.02 * (0.44 * 0.56)^2 = 0.012142592 -> 0.01214
    assert fees() == pytest.approx([0.02373, 0.01214], abs=1e-12)
    (written,) = Path(data, "market_events").rglob("*.parquet")
    recorded = pq.read_table(written)
    _without_fee_exponent(data)
    assert [e.get("fee_exponent") for e in zorvane.data.market_rules(str(data))[PM]] == [None]
    # 20 * 0.02 * 0.2436 = 0.09744; 10 * 0.02 * 0.2464 = 0.04928
    assert fees() == pytest.approx([0.09744, 0.04928], abs=1e-12)
    # an old file beside a new one (terms read again a second later, after an upgrade): both read, the later
    # terms with the exponent
    later = recorded.set_column(recorded.schema.get_field_index("recorded_at"), "recorded_at",
                                pa.compute.add(recorded.column("recorded_at"), 1.0))
    pq.write_table(later, written.with_name("part-later.parquet"))
    assert [(e["fee_rate"], e.get("fee_exponent")) for e in zorvane.data.market_rules(str(data))[PM]] == \
        [(0.02, None), (0.02, 2.0)]
    assert zorvane.data.query(str(data), "SELECT count(*) AS n, count(fee_exponent) AS e FROM market_events") \
        .to_dict("records") == [{"n": 2, "e": 1}]
