"""Small helpers the feed and collection tests share: waiting on a condition
that a background task brings about, and pointing fixed hosts elsewhere."""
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
