import re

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


def test_colour_follows_no_color():
    env_plain = run_python(SESSION, env={"NO_COLOR": "1"}).stdout
    env_colour = run_python(SESSION, env={"NO_COLOR": ""}).stdout
    assert "\x1b" not in env_plain
    assert "\x1b[33m" in env_colour     # WARN in yellow
    assert "KILL SWITCH ACTIVATED" in env_colour


def test_fields_follow_the_message():
    evts = events("info")
    line = next(m for l, t, m in evts if m.startswith("KILL SWITCH ACTIVATED"))
    assert line == 'KILL SWITCH ACTIVATED reason="manual stop"'
