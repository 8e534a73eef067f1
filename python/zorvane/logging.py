"""Native log events in Python's :mod:`logging`.

By default ``_zorvane`` writes one line per event to standard output. After
:func:`use_python_logging`, every native event goes to the Python logger
``zorvane.<target>`` instead (``_zorvane::engine`` becomes ``zorvane.engine``),
with the matching level (TRACE is level 5, below DEBUG), the event's time, and
its fields as attributes of the record (``record.order_id``; a field whose name
a LogRecord already uses is given as ``record.field_<name>``) and all together
as ``record.zorvane_fields``.

Events are carried by a background thread, so native code never waits on a
Python handler; :func:`flush` hands over everything emitted so far.
"""

from __future__ import annotations

import atexit
import logging as _logging
import threading
from typing import Any

import _zorvane

__all__ = ["use_python_logging", "use_standard_output", "set_filter", "flush", "TRACE"]

#: The level number native TRACE events carry.
TRACE = 5
_logging.addLevelName(TRACE, "TRACE")

_RESERVED = frozenset(_logging.makeLogRecord({}).__dict__) | {"message", "asctime"}
_BATCH = 1024

_lock = threading.Lock()  # one drainer at a time keeps events in order
_state: dict[str, Any] = {"thread": None, "stop": None}


def _logger_name(target: str) -> str:
    name = target.replace("::", ".")
    if name.startswith("_zorvane"):
        name = name[1:]
    elif not name.startswith("zorvane"):
        name = "zorvane." + name
    return name


def _deliver(events: list[tuple[float, int, str, str, dict[str, Any]]], dropped: int) -> None:
    if dropped:
        _logging.getLogger("zorvane.log").warning(
            "%d native log events were dropped: the queue was full", dropped
        )
    for when, level, target, message, fields in events:
        logger = _logging.getLogger(_logger_name(target))
        if not logger.isEnabledFor(level):
            continue
        extra: dict[str, Any] = {"zorvane_fields": dict(fields), "zorvane_target": target}
        for key, value in fields.items():
            extra["field_" + key if key in _RESERVED or key in extra else key] = value
        record = logger.makeRecord(logger.name, level, "(native)", 0, message, (), None, extra=extra)
        record.created = when
        record.msecs = (when - int(when)) * 1000.0
        logger.handle(record)


def _drain(timeout: float) -> int:
    with _lock:
        events, dropped = _zorvane._log_take(timeout, _BATCH)
        _deliver(events, dropped)
        return len(events)


def _run(stop: threading.Event) -> None:
    while not stop.is_set():
        try:
            _drain(0.2)
        except Exception:  # a failing handler must not end the bridge
            _logging.getLogger("zorvane.log").exception("delivering native log events failed")


def flush() -> None:
    """Hands every native event emitted so far to Python's logging, now."""
    while _drain(0.0):
        pass


def use_python_logging(directives: str | None = None) -> None:
    """Routes every native log event to Python's logging.

    ``directives``, when given, replaces the native filter (``ZORVANE_LOG``
    syntax, e.g. ``"info,_zorvane::feeds=debug"``); events the native filter
    drops never reach Python. Calling it again only changes the filter.
    """
    if directives is not None:
        set_filter(directives)
    if _state["thread"] is not None:
        return
    stop = threading.Event()
    thread = threading.Thread(target=_run, args=(stop,), name="zorvane-log", daemon=True)
    _zorvane._log_route(True)
    _state.update(thread=thread, stop=stop)
    thread.start()


def use_standard_output() -> None:
    """Sends native events back to standard output, after delivering those queued."""
    thread, stop = _state["thread"], _state["stop"]
    if thread is None:
        return
    _zorvane._log_route(False)
    stop.set()
    thread.join()
    _state.update(thread=None, stop=None)
    flush()


def set_filter(directives: str) -> None:
    """Replaces the native log filter at run time (``ZORVANE_LOG`` syntax).

    Raises ValueError naming the first directive that does not parse; the
    filter is then unchanged.
    """
    _zorvane._log_set_filter(directives)


@atexit.register
def _deliver_the_rest() -> None:
    if _state["thread"] is not None:
        try:
            flush()
        except Exception:
            pass
