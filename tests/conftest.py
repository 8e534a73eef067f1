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
