import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

DATA = Path(__file__).parent / "data"


@pytest.fixture(scope="session")
def catalogue():
    """The documented class catalogue: name -> (signature or None, docstring)."""
    rows = json.loads((DATA / "class_catalogue.json").read_text())
    return {r["name"]: (r["signature"], r["doc"]) for r in rows}


def run_python(code, env=None, timeout=60):
    """Runs code in a fresh interpreter; returns the completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=full_env, timeout=timeout)


# Tests send Ctrl-C to child processes. A shell that runs the suite in the
# background without job control starts it with SIGINT ignored, and an ignored
# signal stays ignored across exec, so those children would never see it.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def loopback_allowed(monkeypatch):
    """Lets the URL guard admit loopback (through its allow-list, read at each
    check) for tests that reach fakes on 127.0.0.1 by URL."""
    monkeypatch.setenv("ZORVANE_URL_GUARD_ALLOW", "127.0.0.1/32")


# The ASan+UBSan build (make test SANITIZE=1) runs with the sanitizer runtime
# preloaded. Its operator new aborts the process on a request it cannot serve
# instead of throwing std::bad_alloc, so a MemoryError that comes from one
# cannot show there.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
needs_bad_alloc = pytest.mark.skipif(
    UNDER_ASAN, reason="the address sanitizer aborts on an allocation it cannot serve instead of throwing")


# Tests that run for many seconds (mostly waiting on a venue fake's poll, a
# kill and restart, or a bound being waited out). Spread over workers
# (pytest-xdist), the queue hands tests out in collection order once the
# xdist_groups are placed: one of these handed out last would leave the other
# workers idle while it runs, so they are handed out first. Only the order
# changes; every test runs as it would.
LONG_FIRST = (
    "test_live_replay.py::test_kalshi_",
    "test_journal_races.py::",
    "test_stream_chaos.py::",
    "test_object_storage.py::test_ctrl_c_stops_a_blocked_remote_read_at_once",
    "test_interrupts.py::test_calls_on_an_object_meet_its_long_call_without_waiting_or_mixing",
    "test_arguments.py::test_allocation_failures_are_memory_errors",
    "test_archives.py::test_an_import_killed_again_and_again",
    "test_parquet.py::test_a_collector_killed_mid_file",
    "test_parquet.py::test_parquet_only_runs_",
    "test_polymarket_user_stream.py::test_pongs_in_the_handshake",
    "test_polymarket_user_stream.py::test_the_channel_is_kept_alive_with_pings",
    "test_streaming_feeds.py::test_stalled_openings_time_out_and_retry",
    "test_threads.py::",
    "test_hyperliquid.py::test_a_refreshed_guard_does_not_fire",
    "test_hyperliquid.py::test_a_run_whose_loop_hangs",
    "test_strategy.py::test_run_live_tells_order_events_and_settles_a_resolution",
    "test_live_replay.py::",
    "test_recovery.py::test_recovery_after_a_kill_matches_a_full_replay",
    "test_recovery.py::test_fills_made_while_the_trader_was_down_are_journalled_once",
)


def pytest_collection_modifyitems(config, items):
    if config.getoption("dist", "no") == "no":
        return

    def rank(item):
        name = item.nodeid.rpartition("/")[2]
        for i, prefix in enumerate(LONG_FIRST):
            if name.startswith(prefix):
                return i
        return len(LONG_FIRST)

    items.sort(key=rank)  # stable: each rank keeps its collection order
