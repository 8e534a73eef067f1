"""The kalshi_ws feed against a loopback fake of Kalshi's WebSocket API v2:
the signed handshake (a bad signature is refused with 401 and the book stays
empty), the book kept from a snapshot and seq-numbered deltas (a gap
resubscribes for a fresh snapshot, a dropped connection reconnects), the
book equal to the venue's after every message of a long generated session
with gaps and drops, the start's refusals, and the market's lifecycle: its
determination is recorded as the resolution and settles a run_live."""
import json
import math
import random
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

import _zorvane as z
import zorvane
from fakes.kalshi_ws import FakeKalshiWs
from helpers import point_at, until

_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
PEM = _KEY.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                         serialization.NoEncryption()).decode()
PUBLIC = _KEY.public_key().public_bytes(serialization.Encoding.PEM,
                                        serialization.PublicFormat.SubjectPublicKeyInfo).decode()
OTHER_PEM = rsa.generate_private_key(public_exponent=65537, key_size=2048).private_bytes(
    serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
    serialization.NoEncryption()).decode()
KEY_ID = "a952bcbe-ec3b-4b5b-b8f9-11dae589608c"
TICKER = "KXHIGHNY-25DEC14-T45.5"


def config(key_id=KEY_ID, pem=PEM):
    return json.dumps({"api_key": key_id, "private_key": pem})


@pytest.fixture
def venue(monkeypatch):
    f = FakeKalshiWs(KEY_ID, PUBLIC)
    point_at(monkeypatch, kalshi_ws=f.url)
    yield f
    f.stop()


@pytest.fixture
def engine():
    e = z.Engine()
    yield e
    e.stop_feeds()


def feed_book(engine, name="k"):
    b = engine.orderbook_snapshot(name)
    return None if b is None else (b.bids(), b.asks())


def in_step(engine, venue, name="k", limit=10.0):
    """Waits until the feed's book is the venue's (polled closely: a long session waits once per message)."""
    want, end = venue.yes_book(TICKER), time.monotonic() + limit
    while feed_book(engine, name) != want:
        assert time.monotonic() < end, f"the feed's book {feed_book(engine, name)} never became the venue's {want}"
        time.sleep(0.0005)


def subscriptions(venue):
    return [c for c in venue.log()["commands"] if c["cmd"] == "subscribe"]


# ---------------------------------------------------------------- handshake and book


def test_signed_handshake_subscriptions_snapshot_and_deltas(venue, engine):
    venue.set_book(TICKER, yes=[("0.4500", "100"), ("0.4400", "25.5")], no=[("0.5200", "40"), ("0.5000", "10")])
    engine.start_feed("k", "kalshi_ws", TICKER, config_json=config())
    in_step(engine, venue)
    assert venue.log()["handshakes"] == [(101, None)]
    # The market's book and every market's lifecycle, in the venue's command form (the second may still
    # be on its way when the first one's snapshot has arrived).
    until(lambda: len(subscriptions(venue)) >= 2, "both subscriptions")
    assert [(c["id"], c["params"]) for c in subscriptions(venue)] == [
        (1, {"channels": ["orderbook_delta"], "market_ticker": TICKER}),
        (2, {"channels": ["market_lifecycle_v2"]})]
    # YES bids as given; NO bids at p as YES asks at 1 - p, lowest first.
    assert feed_book(engine) == ([(0.45, 100.0), (0.44, 25.5)], [(0.48, 40.0), (0.5, 10.0)])
    snap = engine.feed_snapshot("k")
    assert (snap.bid, snap.ask, snap.price, snap.source) == (0.45, 0.48, pytest.approx(0.465), f"kalshi:{TICKER}")
    # Deltas add to a level, take it away, make a new one.
    for side, price, change in [("yes", "0.4500", "-40"), ("no", "0.5200", "-40"), ("yes", "0.4600", "3.25"),
                                ("no", "0.5300", "7")]:
        assert venue.delta(TICKER, side, price, change) == 1
        in_step(engine, venue)
    assert feed_book(engine) == ([(0.46, 3.25), (0.45, 60.0), (0.44, 25.5)], [(0.47, 7.0), (0.5, 10.0)])
    m = engine.feed_metrics("k")
    assert m.is_connected and m.error_count == 0


@pytest.mark.parametrize("key_id,pem,reason", [
    ("someone-else", PEM, "unknown key"),
    (KEY_ID, OTHER_PEM, "bad signature"),
])
def test_a_refused_handshake_is_a_401_and_no_book(venue, engine, key_id, pem, reason):
    venue.set_book(TICKER, yes=[("0.45", "1")])
    engine.start_feed("k", "kalshi_ws", TICKER, config_json=config(key_id, pem))
    until(lambda: engine.feed_metrics("k").error_count >= 1, "the refusal counted")
    assert venue.log()["handshakes"][0] == (401, reason)
    assert "(HTTP 401)" in engine.feed_metrics("k").last_error
    assert feed_book(engine) is None and not engine.feed_metrics("k").is_connected
    assert venue.log()["commands"] == []


def test_a_seq_gap_resubscribes_for_a_fresh_snapshot(venue, engine):
    venue.set_book(TICKER, yes=[("0.40", "10")], no=[("0.55", "5")])
    engine.start_feed("k", "kalshi_ws", TICKER, config_json=config())
    in_step(engine, venue)
    venue.delta(TICKER, "yes", "0.41", "2", lose=True)   # never reaches the feed
    venue.delta(TICKER, "yes", "0.40", "-3")              # seq 3 after 1: a gap
    in_step(engine, venue)
    cmds = venue.log()["commands"]
    # The gapped subscription is dropped and the book subscribed again, on the same connection.
    assert [(c["cmd"], c["params"]) for c in cmds[2:]] == [
        ("unsubscribe", {"sids": [1]}), ("subscribe", {"channels": ["orderbook_delta"], "market_ticker": TICKER})]
    assert len(venue.log()["handshakes"]) == 1
    assert feed_book(engine) == ([(0.41, 2.0), (0.4, 7.0)], [(0.45, 5.0)])
    assert "sequence gap: expected 2, got 3" in engine.feed_metrics("k").last_error
    # The new subscription's deltas are applied from its own snapshot on.
    venue.delta(TICKER, "no", "0.55", "-5")
    in_step(engine, venue)
    assert feed_book(engine) == ([(0.41, 2.0), (0.4, 7.0)], [])


def test_a_dropped_connection_reconnects_signed_afresh_and_resnapshots(venue, engine):
    venue.set_book(TICKER, yes=[("0.40", "10")], no=[("0.55", "5")])
    engine.start_feed("k", "kalshi_ws", TICKER, config_json=config())
    in_step(engine, venue)
    venue.drop()
    venue.delta(TICKER, "no", "0.56", "4")  # while the feed is away
    in_step(engine, venue)
    hs = venue.log()["handshakes"]
    assert [h[0] for h in hs] == [101, 101] and engine.feed_metrics("k").reconnect_count >= 1
    assert feed_book(engine) == ([(0.4, 10.0)], [(0.44, 4.0), (0.45, 5.0)])


def test_a_long_session_with_gaps_and_drops_keeps_the_venues_book_after_every_message(venue, engine):
    """A generated session of a few thousand changes on a deci-cent grid:
    after every message the feed applied, its book is the venue's; lost
    messages (gaps) resubscribe and dropped connections reconnect."""
    rng = random.Random(73)
    grid = [f"{k / 1000:.3f}" for k in range(1, 1000)]
    venue.set_book(TICKER, yes=[(p, "10") for p in grid[380:400]], no=[(p, "10") for p in grid[560:580]])
    engine.start_feed("k", "kalshi_ws", TICKER, config_json=config())
    in_step(engine, venue)
    messages, gaps, drops = 3000, 0, 0
    for i in range(messages):
        side = rng.choice(("yes", "no"))
        held = venue.books[TICKER][side]
        if held and rng.random() < 0.55:
            price = rng.choice(sorted(held))
            size = held[price]
            change = -size if rng.random() < 0.3 else rng.choice([-1, 1]) * rng.randint(1, 400) / 100
            change = max(change, -size)
            if change == 0:
                change = 1
        else:
            price, change = rng.choice(grid[300:700]), rng.randint(1, 5000) / 100
        if i % 97 == 50:
            venue.delta(TICKER, side, price, str(change), lose=True)
            gaps += 1
            continue  # the feed cannot know until the next message
        if i % 1000 == 999:
            venue.drop()
            drops += 1
        venue.delta(TICKER, side, price, str(change))
        in_step(engine, venue)
    unsubscribes = [c for c in venue.log()["commands"] if c["cmd"] == "unsubscribe"]
    assert len(unsubscribes) == gaps and len(venue.log()["handshakes"]) == drops + 1


# ---------------------------------------------------------------- the start's refusals


@pytest.mark.parametrize("symbol,cfg,message", [
    ("", config(), "kalshi_ws feed requires the market ticker as its symbol argument"),
    ("KX/../x", config(), "kalshi_ws feed symbol \"KX/../x\" is not a market ticker"),
    (TICKER, "", "kalshi_ws feed requires config_json parameter"),
    (TICKER, json.dumps({"private_key": PEM}), "kalshi_ws feed requires 'api_key' (string) in config_json"),
    (TICKER, json.dumps({"api_key": KEY_ID}), "kalshi_ws feed requires 'private_key' (string) in config_json"),
    (TICKER, config(pem="-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
     "kalshi_ws feed 'private_key' is not a usable RSA private key"),
    (TICKER, json.dumps({"api_key": KEY_ID, "private_key": PEM, "key": 1}),
     "kalshi_ws feed: unknown config_json key \"key\"; valid config_json keys: api_key, private_key"),
])
def test_the_start_refuses_what_cannot_connect(engine, symbol, cfg, message):
    with pytest.raises(ValueError) as info:
        engine.start_feed("k", "kalshi_ws", symbol, config_json=cfg)
    assert message in str(info.value)
    assert "BEGIN" not in str(info.value)  # never the key's text
    assert not engine.is_feed_running("k")


# ---------------------------------------------------------------- recording and the market's lifecycle


def rows(root, table):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    files = sorted(Path(root, table).rglob("*.parquet"))
    if not files:
        return []
    return sorted(pa.concat_tables([pq.read_table(f) for f in files]).to_pylist(), key=lambda r: (r["seq"], r["id"]))


def replayed(book_rows):
    """The book the recorded rows rebuild: a snapshot replaces it, a delta sets a level (size 0 removes)."""
    bids, asks, last = {}, {}, None
    for r in book_rows:
        if r["kind"] == "snapshot" and r["seq"] != last:
            bids, asks = {}, {}
        last = r["seq"]
        side = bids if r["side"] == "bid" else asks if r["side"] == "ask" else None
        if side is None:
            continue
        if r["size"] == 0:
            side.pop(r["price"], None)
        else:
            side[r["price"]] = r["size"]
    return sorted(bids.items(), reverse=True), sorted(asks.items())


@pytest.fixture
def market_record(monkeypatch):
    """The venue's REST market record (its grid); made before `venue`: the fake hub owns ZORVANE_ENDPOINTS."""
    from fakes.kit import hub
    m = hub().mount("mdata", "fakes.market_data:FakeMarketData")
    m.reset(kalshi_markets={TICKER: {"market": {
        "ticker": TICKER, "status": "active", "price_level_structure": "deci_cent", "result": "",
        "fractional_trading_enabled": True, "price_ranges": [{"start": "0.0000", "end": "1.0000", "step": "0.0010"}]}}})
    monkeypatch.setenv("ZORVANE_URL_GUARD_ALLOW", "127.0.0.1/32")
    point_at(monkeypatch, kalshi_feed=m.url + "/kalshi/trade-api/v2")
    return m


def test_the_recorder_keeps_the_streamed_book_the_rules_and_the_determination(market_record, venue, tmp_path):
    venue.set_book(TICKER, yes=[("0.450", "10")], no=[("0.520", "4")])
    engine = z.Engine()
    rec = zorvane.Recorder(tmp_path, engine=engine, source="kws", commit_every=0.05)
    rec.add_feed("k", "kalshi_ws", TICKER, config_json=config())
    rec.start()
    try:
        in_step(engine, venue)
        venue.delta(TICKER, "yes", "0.451", "2.5")
        venue.delta(TICKER, "no", "0.520", "-4")
        in_step(engine, venue)
        venue.delta(TICKER, "yes", "0.450", "-10", lose=True)
        venue.delta(TICKER, "no", "0.530", "6")  # the gap: a fresh snapshot follows
        in_step(engine, venue)
        # Lifecycle messages of other markets and other events pass by; the determination is the resolution.
        venue.lifecycle("KXOTHER-1", "determined", result="no", determination_ts=1765000000)
        venue.lifecycle(TICKER, "close_date_updated", close_ts=1765000000)
        venue.lifecycle(TICKER, "determined", result="yes", determination_ts=1765000123)
        venue.lifecycle(TICKER, "settled", result="yes", settled_ts=1765000999)
        until(lambda: len(rows(tmp_path, "market_events")) == 2, "the rules and the resolution recorded")
        until(lambda: rows(tmp_path, "book_updates") and
              replayed(rows(tmp_path, "book_updates")) == venue.yes_book(TICKER), "the book recorded")
    finally:
        rec.stop()
    engine.stop_feeds()
    events = rows(tmp_path, "market_events")
    assert [(e["kind"], e["tick_size"], e["min_size"], e["outcome"], e["market_id"], e["exchange"])
            for e in events][0] == ("rules", 0.001, 0.01, "deci_cent", TICKER, "kalshi")
    res = events[1]
    assert (res["kind"], res["payout"], res["outcome"], res["timestamp"]) == ("resolution", 1.0, "yes", 1765000123.0)
    assert zorvane.data.resolutions(tmp_path) == {TICKER: (res["recorded_at"], 1.0)}
    book = rows(tmp_path, "book_updates")
    # Snapshot, two one-level deltas, the fresh snapshot after the gap: four messages.
    assert list({r["seq"]: r["kind"] for r in book}.values()) == ["snapshot", "delta", "delta", "snapshot"]
    # A NO bid's delta is the YES ask at 1 - p with its new size (0: gone).
    assert [(r["side"], r["price"], r["size"]) for r in book[2:4]] == [("bid", 0.451, 2.5), ("ask", 0.48, 0.0)]
    # A backtest of the recording settles at the recorded determination.
    s = BuyThenSettle()
    bt = zorvane.backtest(s, str(tmp_path), markets=[TICKER], venue="kalshi")
    settle = [f for f in bt.fills if f.fill_id.startswith("settlement:")]
    assert [(f.price, f.size, f.timestamp) for f in settle] == [(1.0, 4.0, res["recorded_at"])]
    assert bt.unresolved == [] and TICKER in bt.settled


class BuyThenSettle(zorvane.Strategy):
    """Buys 4 YES at the first book (the paper venue fills it); stops once settled."""

    def __init__(self):
        self.fills = []

    def on_book(self, market_id, book):
        if not self.fills and not self.engine.open_orders():
            self.engine.submit_order(z.OrderRequest(TICKER, z.Side.Yes, z.OrderSide.Buy, 4.0, 0.50))

    def on_fill(self, fill):
        self.fills.append(fill)
        if fill.fill_id.startswith("settlement:"):
            self.stop()


def test_run_live_settles_at_the_streamed_determination(venue, engine):
    venue.set_book(TICKER, yes=[("0.44", "10")], no=[("0.52", "10")])
    engine.start_feed("k", "kalshi_ws", TICKER, config_json=config())
    in_step(engine, venue)
    s = BuyThenSettle()

    def drive():
        until(lambda: venue.subscribers(TICKER) and engine.open_orders(), "the strategy's bid")
        venue.delta(TICKER, "no", "0.55", "5")  # a YES ask at 0.45: the bid's price is reached
        until(lambda: s.fills, "the bid filled")
        venue.lifecycle("KXOTHER-1", "determined", result="yes", determination_ts=1765000000)
        venue.lifecycle(TICKER, "determined", result="no", determination_ts=1765000123)

    import threading
    threading.Thread(target=drive, daemon=True).start()
    result = zorvane.run_live(s, engine, feeds={"k": TICKER}, duration=20, fill_interval=0.1)
    bought = [f for f in s.fills if not f.fill_id.startswith("settlement:")]
    settle = [f for f in s.fills if f.fill_id.startswith("settlement:")]
    assert sum(f.size for f in bought) == 4.0
    # The YES contracts held settle at the NO result's payout, 0.
    assert [(f.fill_id.rsplit(":", 1)[0], f.price, f.size) for f in settle] == [(f"settlement:{TICKER}:yes", 0.0, 4.0)]
    # Bought at the fill prices, paid 0 at the NO result.
    cost = sum(f.size * f.price for f in bought)
    assert result.settled[TICKER] == pytest.approx(-cost) and result.unresolved == []


def test_the_record_command_takes_a_ticker_and_its_key_file(market_record, venue, tmp_path):
    import subprocess
    import sys
    import threading
    venue.set_book(TICKER, yes=[("0.45", "3")], no=[("0.52", "4")])
    keys = tmp_path / "kalshi.json"
    keys.write_text(config())
    out = tmp_path / "data"
    proc = subprocess.Popen([sys.executable, "-m", "zorvane", "record", str(out), "--feed", f"kalshi_ws:{TICKER}@{keys}",
                             "--max-messages", "3", "--commit-every", "0.05", "--quiet"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def changes():
        until(lambda: venue.subscribers(TICKER), "the recorder's subscription", 60)
        for k in range(2):
            venue.delta(TICKER, "yes", "0.44", "1")
    threading.Thread(target=changes, daemon=True).start()
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 0, stderr
    assert stdout.startswith("3 messages recorded, 3 written")
    assert replayed(rows(out, "book_updates")) == venue.yes_book(TICKER)


LIFECYCLE = [
    # (a lifecycle message of the market, then "settled yes" follows: the events recorded after the rules; a
    # settlement at another result than the one determined is the amended result, told again)
    (("determined", {"result": "scalar", "settlement_value": "0.3700", "determination_ts": 1765000100}),
     [("resolution", math.nan, 0.37, "scalar", 1765000100.0), ("resolution", math.nan, 1.0, "yes", 1765000999.0)]),
    (("determined", {"result": "scalar", "settlement_value": 37, "determination_ts": 1765000100}),  # cents
     [("resolution", math.nan, 0.37, "scalar", 1765000100.0), ("resolution", math.nan, 1.0, "yes", 1765000999.0)]),
    (("determined", {"result": "no", "determination_ts": 1765000100}),  # disputed, amended to yes
     [("resolution", math.nan, 0.0, "no", 1765000100.0), ("resolution", math.nan, 1.0, "yes", 1765000999.0)]),
    (("determined", {"result": "yes", "determination_ts": 1765000100}),  # the same result settled: told once
     [("resolution", math.nan, 1.0, "yes", 1765000100.0)]),
    (("determined", {"result": "void", "determination_ts": 1765000100}),  # stakes handed back: no payout
     [("resolution", math.nan, 1.0, "yes", 1765000999.0)]),
    (("settled", {"result": "no", "settled_ts": 1765000500}),
     [("resolution", math.nan, 0.0, "no", 1765000500.0)]),
    (("price_level_structure_updated", {"price_level_structure": "linear_cent"}),
     [("tick_size", 0.01, math.nan, "linear_cent", math.nan), ("resolution", math.nan, 1.0, "yes", 1765000999.0)]),
]


@pytest.mark.parametrize("message,want", LIFECYCLE)
def test_lifecycle_messages_as_recorded_events(market_record, venue, tmp_path, message, want):
    venue.set_book(TICKER, yes=[("0.45", "1")])
    engine = z.Engine()
    rec = zorvane.Recorder(tmp_path, engine=engine, source="kws", commit_every=0.05)
    rec.add_feed("k", "kalshi_ws", TICKER, config_json=config())
    rec.start()
    try:
        until(lambda: len(rows(tmp_path, "market_events")) == 1, "the market's rules")
        venue.lifecycle(TICKER, message[0], **message[1])
        venue.lifecycle(TICKER, "settled", result="yes", settled_ts=1765000999)
        venue.lifecycle(TICKER, "determined", result="no", determination_ts=1765001000)  # settled: final
        until(lambda: len(rows(tmp_path, "market_events")) == 1 + len(want), "the lifecycle's events")
        time.sleep(0.2)  # nothing more comes
    finally:
        rec.stop()
    engine.stop_feeds()
    got = [(r["kind"], r["tick_size"], r["payout"], r["outcome"], r["timestamp"]) for r in rows(tmp_path, "market_events")]
    same = lambda a, b: a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b))  # noqa: E731
    assert len(got) == 1 + len(want) and all(all(map(same, g, w)) for g, w in zip(got[1:], want)), got
    # a backtest of the recording pays the last result told (the amended one), from the first report's time
    told = [r for r in rows(tmp_path, "market_events") if r["kind"] == "resolution"]
    assert zorvane.data.resolutions(tmp_path) == {TICKER: (told[0]["recorded_at"], told[-1]["payout"])}
