import os
import pty
import re
import select
import subprocess
import sys
import time

import pytest

from conftest import run_python

# An engine session that emits events of several targets and levels:
#   _zorvane::db      INFO  "database opened"
#   _zorvane::engine  INFO  "order submitted", DEBUG "risk rejection", WARN "KILL SWITCH ACTIVATED"
SESSION = r"""
import _zorvane as z
e = z.Engine(db_path=":memory:")
e.submit_order(z.OrderRequest("m\n1 FAKE ERROR line\x1b[31m", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.5))
try:
    e.submit_order(z.OrderRequest("m1", z.Side.Yes, z.OrderSide.Buy, 1000.0, 0.5))
except ValueError:
    pass
e.activate_kill_switch("manual stop")
"""

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (\S+): (.*)$")


def events(log_value, no_color="1"):
    env = {"NO_COLOR": no_color}
    if log_value is not None:
        env["ZORVANE_LOG"] = log_value
    out = run_python(SESSION, env=env)
    assert out.returncode == 0, out.stderr
    lines = [l for l in out.stdout.splitlines() if l]
    parsed = []
    for line in lines:
        m = LINE.match(line)
        assert m, f"malformed line: {line!r}"
        parsed.append((m.group(1).strip(), m.group(2), m.group(3)))
    return parsed


def has(evts, level, target, prefix):
    return any(l == level and t == target and m.startswith(prefix) for l, t, m in evts)


@pytest.mark.parametrize("value,expect,absent", [
    (None, [("WARN", "_zorvane::engine", "KILL SWITCH ACTIVATED")],
     [("INFO", "_zorvane::engine", "order submitted"), ("INFO", "_zorvane::db", "database opened")]),
    ("info", [("INFO", "_zorvane::engine", "order submitted"), ("INFO", "_zorvane::db", "database opened")],
     [("DEBUG", "_zorvane::engine", "risk rejection")]),
    ("info,_zorvane::db=off", [("INFO", "_zorvane::engine", "order submitted")],
     [("INFO", "_zorvane::db", "database opened")]),
    ("_zorvane::engine=debug", [("DEBUG", "_zorvane::engine", "risk rejection")],
     [("INFO", "_zorvane::db", "database opened")]),
    ("debug,_zorvane::engine=verbose", [("WARN", "_zorvane::engine", "KILL SWITCH ACTIVATED")],
     [("INFO", "_zorvane::engine", "order submitted")]),   # one bad piece: the default applies
    ("", [], [("WARN", "_zorvane::engine", "KILL SWITCH ACTIVATED")]),
    (",", [], [("WARN", "_zorvane::engine", "KILL SWITCH ACTIVATED")]),
    ("WARN,_ZORVANE::ENGINE=info", [("WARN", "_zorvane::engine", "KILL SWITCH ACTIVATED")],
     [("INFO", "_zorvane::engine", "order submitted")]),   # targets are case-sensitive, levels are not
])
def test_directives(value, expect, absent):
    evts = events(value)
    for e in expect:
        assert has(evts, *e), (value, e)
    for a in absent:
        assert not has(evts, *a), (value, a)


def test_outside_text_cannot_forge_lines_or_colours():
    evts = events("info")
    submitted = [m for l, t, m in evts if m.startswith("order submitted")]
    assert submitted and '\\n1 FAKE ERROR line\\u{1b}[31m' in submitted[0]
    assert not any(m.startswith("1 FAKE") for _, _, m in evts)


def run_in_terminal(code, env, timeout=60):
    """Runs code with standard output on a pseudo-terminal; returns what it wrote."""
    master, slave = pty.openpty()
    full_env = dict(os.environ)
    full_env.update(env)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=slave, stderr=subprocess.PIPE, env=full_env)
    os.close(slave)
    chunks = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if not ready:
            if proc.poll() is not None:
                break
            continue
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO: the child closed the terminal
            break
        if not data:
            break
        chunks.append(data)
    proc.wait(timeout=max(1.0, deadline - time.monotonic()))
    os.close(master)
    return b"".join(chunks).decode("utf-8", "replace")


@pytest.mark.parametrize("no_color,terminal,coloured", [
    ("", True, True),        # an empty NO_COLOR counts as unset
    ("1", True, False),      # NO_COLOR wins even on a terminal
    ("", False, False),      # a pipe is never coloured
])
def test_colour_only_on_a_terminal(no_color, terminal, coloured):
    env = {"NO_COLOR": no_color}
    out = run_in_terminal(SESSION, env) if terminal else run_python(SESSION, env=env).stdout
    assert "KILL SWITCH ACTIVATED" in out
    assert ("\x1b[33m" in out) == coloured     # WARN in yellow
    assert ("\x1b" in out) == coloured


@pytest.mark.parametrize("value,bad", [
    ("debug,_zorvane::engine=verbose", "_zorvane::engine=verbose"),
    ("=debug", "=debug"),
    ("info,a[b=info", "a[b=info"),
])
def test_invalid_directive_is_reported_once(value, bad):
    evts = events(value)
    reports = [(l, m) for l, t, m in evts if t == "_zorvane::log"]
    assert reports == [("WARN", f'invalid ZORVANE_LOG directive, using the default "warn" directive="{bad}"')]
    assert has(evts, "WARN", "_zorvane::engine", "KILL SWITCH ACTIVATED")   # the default still applies


BRIDGE = r"""
import logging, sys
import zorvane, zorvane.logging as zl

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record)
logging.getLogger("zorvane").addHandler(Keep())
logging.getLogger("zorvane").setLevel(1)

zl.use_python_logging("info")
e = zorvane.Engine(db_path=":memory:")
e.submit_order(zorvane.OrderRequest("m1", zorvane.Side.Yes, zorvane.OrderSide.Buy, 1.0, 0.5))
zl.flush()
n_info = len([r for r in records if r.levelno == logging.INFO])
try:
    zl.set_filter("info,_zorvane::engine=verbose")
except ValueError as err:
    print("refused:", err)
zl.set_filter("warn")
e.submit_order(zorvane.OrderRequest("m2", zorvane.Side.Yes, zorvane.OrderSide.Buy, 1.0, 0.5))
e.activate_kill_switch("manual stop")
zl.flush()
kill = [r for r in records if r.zorvane_message == "KILL SWITCH ACTIVATED"]
print("names:", sorted({r.name for r in records}))
print("info before:", n_info > 0, "info after:", len([r for r in records if r.levelno == logging.INFO]) == n_info)
print("kill:", len(kill), kill[0].levelno, kill[0].reason, kill[0].zorvane_fields, kill[0].zorvane_target)
print("submitted:", [r.order_id[:0] + r.market for r in records if r.zorvane_message == "order submitted"])
"""


def test_python_logging_bridge():
    out = run_python(BRIDGE, env={"NO_COLOR": "1"})
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    # Nothing native reached standard output once routed.
    assert not [l for l in lines if LINE.match(l)], lines
    assert "refused: invalid log filter directive: _zorvane::engine=verbose" in lines
    names = next(l for l in lines if l.startswith("names:"))
    assert "'zorvane.engine'" in names and "'zorvane.db'" in names
    assert "info before: True info after: True" in lines
    assert "kill: 1 30 manual stop {'reason': 'manual stop'} _zorvane::engine" in lines
    assert "submitted: ['m1']" in lines


def test_fields_follow_the_message():
    evts = events("info")
    line = next(m for l, t, m in evts if m.startswith("KILL SWITCH ACTIVATED"))
    assert line == 'KILL SWITCH ACTIVATED reason="manual stop"'


# Threads switching the bridge on and off while another thread emits: a
# watcher counts the drainer threads by name the whole time. Each event is a
# DEBUG "risk rejection" carrying market="m<i>", so where it went can be told.
SWITCHING = r"""
import logging, threading
import _zorvane as z
import zorvane.logging as zl

seen = []
class Keep(logging.Handler):
    def emit(self, record):
        if record.zorvane_message == "risk rejection":
            seen.append(record.market)
logging.getLogger("zorvane").addHandler(Keep())
logging.getLogger("zorvane").setLevel(1)
zl.set_filter("warn,_zorvane::engine=debug")
e = z.Engine()
e.activate_kill_switch("halt")

def drainers():
    return sum(1 for t in threading.enumerate() if t.name == "zorvane-log")
errors, most, done = [], [0], threading.Event()
def watch():
    while not done.is_set():
        most[0] = max(most[0], drainers())
def switch():
    for k in range(100):
        try:
            (zl.use_python_logging if k % 2 == 0 else zl.use_standard_output)()
        except Exception as err:
            errors.append(repr(err))
def produce():
    for i in range(3000):
        try:
            e.submit_order(z.OrderRequest(f"m{i}", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.5))
        except ValueError:
            pass
watcher = threading.Thread(target=watch)
watcher.start()
workers = [threading.Thread(target=switch) for _ in range(4)] + [threading.Thread(target=produce)]
for t in workers: t.start()
for t in workers: t.join(60)
zl.use_standard_output()
left = drainers()
done.set()
watcher.join()
print("hung:", [t.is_alive() for t in workers].count(True))
print("errors:", errors[:3], len(errors))
print("drainers at most:", most[0], "after:", left)
print("python:", " ".join(seen))
"""


def test_switching_from_several_threads():
    out = run_python(SWITCHING, env={"NO_COLOR": "1"}, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert "hung: 0" in lines
    assert "errors: [] 0" in lines
    assert "drainers at most: 1 after: 0" in lines
    python = next(l for l in lines if l.startswith("python:")).split()[1:]
    printed = [m.group(1) for l in lines for m in [re.search(r'risk rejection market="(m\d+)"', l)] if m]
    # Each event went one way or the other, exactly once.
    assert sorted(python + printed) == sorted(f"m{i}" for i in range(3000))


# Two threads flush while a third emits without pause: each flush hands over
# everything emitted before it, and both threads get through all their
# flushes while the events keep coming.
FLUSHING = r"""
import logging, threading, time
import _zorvane as z
import zorvane.logging as zl

seen, dropped, other = [], [0], []
class Keep(logging.Handler):
    def emit(self, record):
        if record.name == "zorvane.log" and "were dropped" in record.getMessage():
            dropped[0] += record.args[0]  # a full queue drops the oldest and says how many
        elif getattr(record, "zorvane_message", None) == "risk rejection":
            seen.append(int(record.market[1:]))
        else:
            other.append(record.getMessage())
logging.getLogger("zorvane").addHandler(Keep())
logging.getLogger("zorvane").setLevel(1)
zl.use_python_logging("warn,_zorvane::engine=debug")
e = z.Engine()
e.activate_kill_switch("halt")
zl.flush()
before = len(other)

emitted, stop = [0], threading.Event()
def produce():
    i = 0
    while not stop.is_set():
        if i % 64 == 0:
            time.sleep(0.001)  # events come about as fast as a handler takes them, not in a flood
        try:
            e.submit_order(z.OrderRequest(f"m{i}", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.5))
        except ValueError:
            pass
        i += 1
        emitted[0] = i
late = []
def flusher():
    n = 0
    while n < 50 or emitted[0] < 20000:  # flushes while at least 20,000 events come
        n += 1
        k = emitted[0]
        zl.flush()
        # Delivered in order: the last one emitted before the flush is enough.
        if k and (not seen or seen[-1] < k - 1):
            late.append(k)
producer = threading.Thread(target=produce)
flushers = [threading.Thread(target=flusher) for _ in range(2)]
for t in [producer] + flushers: t.start()
for t in flushers: t.join(30)
stop.set()
producer.join()
zl.use_standard_output()
print("stuck flushers:", [t.is_alive() for t in flushers].count(True))
print("late:", late[:5])
# Each refusal's event delivered once and in order, or counted as dropped (the producer can
# outrun the handler and fill the queue); the last one always arrives.
print("once each, in order:", all(a < b for a, b in zip(seen, seen[1:])) and len(other) == before
      and len(seen) + dropped[0] == emitted[0] and (not seen or seen[-1] == emitted[0] - 1))
"""


def test_flush_from_two_threads_while_events_come():
    out = run_python(FLUSHING, env={"NO_COLOR": "1"}, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert "stuck flushers: 0" in lines
    assert "late: []" in lines
    assert "once each, in order: True" in lines
    assert not [l for l in lines if "risk rejection" in l]  # nothing fell back to standard output


# The bridge is on when the program ends (at several moments of the drainer's
# wait) or forks: the process ends cleanly with the last events delivered, and
# a forked child switches back without waiting for a drainer it does not have.
ENDING = r"""
import logging, os, sys, time
import _zorvane as z
import zorvane.logging as zl

class Say(logging.Handler):
    def emit(self, record):
        if record.zorvane_message == "KILL SWITCH ACTIVATED":
            print("got:", record.reason, flush=True)
logging.getLogger("zorvane").addHandler(Say())
zl.use_python_logging("warn")
if {fork}:
    pid = os.fork()
    if pid == 0:
        z.Engine().activate_kill_switch("child")
        zl.use_standard_output()
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
time.sleep({pause})
z.Engine().activate_kill_switch("parent")
"""


@pytest.mark.parametrize("pause", [0.0, 0.1, 0.25])
@pytest.mark.parametrize("fork", [False, True])
def test_ending_or_forking_with_the_bridge_on(pause, fork):
    out = run_python(ENDING.format(pause=pause, fork=fork), env={"NO_COLOR": "1"}, timeout=60)
    assert out.returncode == 0, out.stderr
    got = [l for l in out.stdout.splitlines() if l.startswith("got:")]
    assert got == ["got: child"] * fork + ["got: parent"]


# Quiet by default, and the fields in the message text: through the bridge, a
# clean `with Engine()` block and a losing engine without a capital.
QUIET = r"""
import logging
import zorvane
import zorvane.logging as zl

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record)
logging.getLogger("zorvane").addHandler(Keep())
logging.getLogger("zorvane").setLevel(1)
zl.use_python_logging("info")
Y, BUY, SELL = zorvane.Side.Yes, zorvane.OrderSide.Buy, zorvane.OrderSide.Sell
with zorvane.Engine(risk_config=zorvane.RiskConfig(dedup_window_ms=0)) as e:
    e.submit_order(zorvane.OrderRequest("m", Y, BUY, 1.0, 0.2))   # left open: cancelled on the way out
    e.submit_order(zorvane.OrderRequest("m", Y, BUY, 2.0, 0.5))
    e.tick("m", 0.45)                      # the buy at 0.5 fills
zl.flush()
print("clean warn:", [r.getMessage() for r in records if r.levelno >= logging.WARNING])
print("clean info:", [r.zorvane_message for r in records if r.levelno == logging.INFO][-2:])
fill = next(r for r in records if r.zorvane_message == "fill processed")
print("fill message:", fill.getMessage())
print("fill fields:", fill.price, fill.size, fill.zorvane_fields["order_id"] == fill.order_id)

del records[:]
for _ in range(2):   # two losing engines on the default RiskConfig, several losing orders each
    with zorvane.Engine(risk_config=zorvane.RiskConfig(dedup_window_ms=0)) as e:
        for k in range(4):
            e.submit_order(zorvane.OrderRequest("m", Y, BUY, 1.0, 0.6))
            e.tick("m", 0.6)
            e.submit_order(zorvane.OrderRequest("m", Y, SELL, 1.0, 0.4))
            e.tick("m", 0.4)
zl.flush()
print("drawdown:", len([r for r in records if r.zorvane_message.startswith("daily drawdown limit not applied")]))
"""


def test_quiet_by_default_and_fields_in_the_message():
    out = run_python(QUIET, env={"NO_COLOR": "1"})
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert "clean warn: []" in lines, lines
    assert "clean info: ['engine shutting down, attempting to cancel all orders', 'canceled orders on engine drop']" \
        in lines, lines
    msg = next(l for l in lines if l.startswith("fill message:"))[len("fill message: "):]
    assert re.fullmatch(r'fill processed fill_id="[^"]+" order_id="[^"]+" market="m" exchange="paper" side=Buy '
                        r'price=0\.5 size=2', msg), msg
    assert "fill fields: 0.5 2.0 True" in lines
    assert "drawdown: 2" in lines  # once per engine, not once per losing order
