"""Small helpers the tests share: waiting on a condition that a background
task brings about, pointing fixed hosts elsewhere, and writing a market's
rows as the recorder lays them out."""
import os
import time


def until(cond, what, limit=20.0):
    """Polls cond until it gives a true value, which is returned; fails the
    test naming `what` after `limit` seconds."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.02)
    raise AssertionError(f"gave up waiting for {what}")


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
