"""Small helpers the tests share: waiting on a condition that a background
task brings about, pointing fixed hosts elsewhere, and writing a market's
rows as the recorder lays them out."""
import os
import time

import _zorvane as z
import zorvane


def poll_until(e, n, timeout=5.0):
    """Polls the engine's venues until n fills arrived (or the time is up); how many did."""
    got, end = 0, time.time() + timeout
    while got < n and time.time() < end:
        got += e.poll_fills()
        if got < n:
            time.sleep(0.01)
    return got


def until(cond, what, limit=20.0, step=None):
    """Polls cond until it gives a true value, which is returned; fails the
    test naming `what` after `limit` seconds. ``step`` (e.g. taking what a
    stream pushed) runs before each look."""
    end = time.monotonic() + limit
    while True:
        if step is not None:
            step()
        v = cond()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.01)


def wait_for(cond, timeout=20.0):
    """Whether cond became true within `timeout` seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return False


def point_at(monkeypatch, **names):
    """ZORVANE_ENDPOINTS with `names` replaced or added (the hub's own kept)."""
    entries = dict(e.split("=", 1) for e in os.environ.get("ZORVANE_ENDPOINTS", "").split(",") if e)
    entries.update(names)
    monkeypatch.setenv("ZORVANE_ENDPOINTS", ",".join(f"{k}={v}" for k, v in entries.items()))


def write_recorded_market(root, market, books, trades, row_group_size):
    """One market's recorded rows into the dataset at `root` as the recorder
    writes them (one day's partition of book_updates and trades): `books`
    rows of (seq, kind, side, price, size, recorded_at), `trades` rows of
    (seq, aggressor, price, size, recorded_at)."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    part = f"date=2026-01-01/market=polymarket%3A{market}"
    for table, rows, names in (("book_updates", books, ["seq", "kind", "side", "price", "size", "recorded_at"]),
                               ("trades", trades, ["seq", "aggressor", "price", "size", "recorded_at"])):
        cols = dict(zip(names, map(list, zip(*rows))))
        cols.update(market_id=[market] * len(rows), exchange=["polymarket"] * len(rows),
                    source_id=["rec-s"] * len(rows))
        (root / table / part).mkdir(parents=True)
        pq.write_table(pa.table(cols), root / table / part / "part-rec-s-1-1.parquet", row_group_size=row_group_size)


class GridQuoter(zorvane.Strategy):
    """Quotes `size` a side `offset` around 0.50 of each of `markets` every
    20 minutes (fills and timers only): a sweep's strategy in the tests."""

    markets = ("a", "b")

    def __init__(self, offset, size):
        self.offset, self.size = offset, size

    def on_start(self):
        self.set_timer("quote", 1200.0)

    def on_timer(self, name):
        for m in self.markets:
            self.engine.cancel_market(m)
            held = sum(p.size for p in self.engine.positions_for_market(m))
            try:
                self.engine.submit_order(z.OrderRequest(m, z.Side.Yes, z.OrderSide.Buy, self.size,
                                                        round(0.5 - self.offset, 2), post_only=True))
                if held >= self.size:
                    self.engine.submit_order(z.OrderRequest(m, z.Side.Yes, z.OrderSide.Sell, self.size,
                                                            round(0.5 + self.offset, 2), post_only=True))
            except (ValueError, RuntimeError):
                pass
