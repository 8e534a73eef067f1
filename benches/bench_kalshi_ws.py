"""A Kalshi book kept by its stream against the venue's, after every message
of an hour-long session compressed in time.

The venue is the loopback fake of Kalshi's WebSocket API v2
(tests/fakes/kalshi_ws.py: signed handshake, snapshot, seq-numbered deltas).
The session: MESSAGES order-book changes (an hour of a busy market at
RATE messages a second: 36,000 at the default 10/s) on a deci-cent grid,
levels added, changed and emptied at random (seeded); every GAP_EVERY-th
message (counted from the middle of the first GAP_EVERY) is lost on its way (the feed sees a gap in seq and must resubscribe
for a fresh snapshot) and every DROP_EVERY-th the connection is cut (the
feed must reconnect, sign again and take a new snapshot). The venue sends a
message only once the feed's book (Engine.orderbook_snapshot) is equal to
the venue's own after the message before, so every message is checked: a
mismatch that lasts CHECK_LIMIT seconds fails the run.

Run: python benches/bench_kalshi_ws.py [MESSAGES] [GAP_EVERY] [DROP_EVERY]
"""
import json
import os
import random
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

from fakes.kalshi_ws import FakeKalshiWs  # noqa: E402

TICKER = "KXBENCH-26JAN01-T50"
KEY_ID = "bench-key"
CHECK_LIMIT = 15.0


def main():
    messages = int(sys.argv[1]) if len(sys.argv) > 1 else 36_000
    gap_every = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    drop_every = int(sys.argv[3]) if len(sys.argv) > 3 else 9_000
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    venue = FakeKalshiWs(KEY_ID, public)
    os.environ["ZORVANE_ENDPOINTS"] = f"kalshi_ws={venue.url}"
    import _zorvane as z  # after the endpoint is set

    engine = z.Engine()
    rng = random.Random(2026)
    grid = [f"{k / 1000:.3f}" for k in range(1, 1000)]
    venue.set_book(TICKER, yes=[(p, "10") for p in grid[380:400]], no=[(p, "10") for p in grid[560:580]])

    def book():
        b = engine.orderbook_snapshot("k")
        return None if b is None else (b.bids(), b.asks())

    def in_step():
        want, end = venue.yes_book(TICKER), time.monotonic() + CHECK_LIMIT
        while book() != want:
            if time.monotonic() > end:
                raise SystemExit(f"mismatch: feed {book()} venue {want}")
            time.sleep(0.0002)

    engine.start_feed("k", "kalshi_ws", TICKER, config_json=json.dumps({"api_key": KEY_ID, "private_key": pem}))
    in_step()
    checked = gaps = drops = 0
    t0 = time.perf_counter()
    for i in range(1, messages + 1):
        side = rng.choice(("yes", "no"))
        held = venue.books[TICKER][side]
        if held and rng.random() < 0.55:
            price = rng.choice(sorted(held))
            size = held[price]
            change = -size if rng.random() < 0.3 else max(-size, rng.choice([-1, 1]) * rng.randint(1, 400) / 100)
            change = change or 1
        else:
            price, change = rng.choice(grid[300:700]), rng.randint(1, 5000) / 100
        if i % gap_every == gap_every // 2:  # never the last message: the next one tells the gap
            venue.delta(TICKER, side, price, str(change), lose=True)
            gaps += 1
            continue
        if i % drop_every == 0:
            venue.drop()
            drops += 1
        venue.delta(TICKER, side, price, str(change))
        in_step()
        checked += 1
    took = time.perf_counter() - t0
    log = venue.log()
    resubscribed = sum(1 for c in log["commands"] if c["cmd"] == "unsubscribe")
    m = engine.feed_metrics("k")
    engine.stop_feeds()
    venue.stop()
    print(f"{messages} messages ({messages / 10 / 60:.0f} min at 10/s): {checked} delivered, each followed by the "
          f"feed's book equal to the venue's; {gaps} lost (gaps), {resubscribed} resubscriptions; {drops} drops, "
          f"{len(log['handshakes'])} signed connections; {took:.1f} s "
          f"({took / max(checked, 1) * 1e3:.2f} ms per message, round trip and check); feed errors {m.error_count}, "
          f"reconnects {m.reconnect_count}; load {open('/proc/loadavg').read().split()[:3]}")
    assert resubscribed == gaps and len(log["handshakes"]) == drops + 1


if __name__ == "__main__":
    main()
