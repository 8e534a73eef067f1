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
    """Waits until the feed's book is the venue's."""
    until(lambda: feed_book(engine, name) == venue.yes_book(TICKER), "the feed's book equal to the venue's", limit)


def subscriptions(venue):
    return [c for c in venue.log()["commands"] if c["cmd"] == "subscribe"]


# ---------------------------------------------------------------- handshake and book


def test_signed_handshake_subscriptions_snapshot_and_deltas(venue, engine):
    venue.set_book(TICKER, yes=[("0.4500", "100"), ("0.4400", "25.5")], no=[("0.5200", "40"), ("0.5000", "10")])
    engine.start_feed("k", "kalshi_ws", TICKER, config_json=config())
    in_step(engine, venue)
    assert venue.log()["handshakes"] == [(101, None)]
    # The market's book and every market's lifecycle, in the venue's command form.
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
