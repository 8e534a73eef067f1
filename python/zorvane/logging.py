"""Native log events in Python's :mod:`logging`.

By default ``_zorvane`` writes one line per event to standard output. After
:func:`use_python_logging`, every native event goes to the Python logger
``zorvane.<target>`` instead (``_zorvane::engine`` becomes ``zorvane.engine``),
with the matching level (TRACE is level 5, below DEBUG) and the event's time.
The record's message carries the fields as standard output shows them, so a
plain ``logging.basicConfig()`` prints ``fill processed order_id="o1"
price=0.5 size=2``; the bare message is ``record.zorvane_message``. The fields
are also attributes of the record (``record.order_id``; a field whose name a
LogRecord already uses is given as ``record.field_<name>``) and all together
``record.zorvane_fields``.

Events are carried by a background thread, so native code never waits on a
Python handler; :func:`flush` hands over everything emitted so far. Every
function here is safe to call from any thread: at most one background thread
(named ``zorvane-log``) runs, and events reach the handlers once each, in the
order they were emitted.
"""

from __future__ import annotations

import atexit
import logging as _logging
import os
import sys
import threading
from typing import Any

import _zorvane

__all__ = ["use_python_logging", "use_standard_output", "set_filter", "flush", "TRACE"]

#: The level number native TRACE events carry.
TRACE = 5
_logging.addLevelName(TRACE, "TRACE")

_RESERVED = frozenset(_logging.makeLogRecord({}).__dict__) | {"message", "asctime"}
_BATCH = 1024

# Taking events and handing them to logging happen together under this lock,
# so they reach the handlers in the order they were emitted whoever drains.
_deliver_lock = threading.Lock()
_here = threading.local()  # .delivering: this thread is inside a delivery
# Guards the switch: whether events are wanted in Python, the one drainer
# thread, and the generation that tells a waiting switch it was overtaken.
_switch = threading.Condition(threading.Lock())
_state: dict[str, Any] = {"wanted": False, "drainer": None, "last": None, "generation": 0}


def _logger_name(target: str) -> str:
    name = target.replace("::", ".")
    if name.startswith("_zorvane"):
        name = name[1:]
    elif not name.startswith("zorvane"):
        name = "zorvane." + name
    return name


def _deliver(events: list[tuple[float, int, str, str, dict[str, Any], str]], dropped: int) -> None:
    if dropped:
        _logging.getLogger("zorvane.log").warning(
            "%d native log events were dropped: the queue was full", dropped
        )
    for when, level, target, message, fields, line in events:
        logger = _logging.getLogger(_logger_name(target))
        if not logger.isEnabledFor(level):
            continue
        extra: dict[str, Any] = {"zorvane_fields": dict(fields), "zorvane_target": target,
                                 "zorvane_message": message}
        for key, value in fields.items():
            extra["field_" + key if key in _RESERVED or key in extra else key] = value
        # No args: a "%" in the text is never taken for a placeholder.
        record = logger.makeRecord(logger.name, level, "(native)", 0, line, (), None, extra=extra)
        record.created = when
        record.msecs = (when - int(when)) * 1000.0
        logger.handle(record)


def _drain(max_events: int) -> int:
    """Takes up to max_events queued events (waiting for none) and delivers them."""
    with _deliver_lock:
        _here.delivering = True
        try:
            events, dropped = _zorvane._log_take(0.0, max_events)
            _deliver(events, dropped)
        finally:
            _here.delivering = False
        return len(events)


def _delivering() -> bool:
    return getattr(_here, "delivering", False)


def _leave(me: threading.Thread) -> None:  # _switch held
    if _state["drainer"] is me:
        _state["drainer"] = None
    _switch.notify_all()


def _run() -> None:
    me = threading.current_thread()
    left = False
    try:
        while True:
            with _switch:
                if not _state["wanted"]:
                    # Leaving is decided under the switch lock: a switch
                    # sees this thread either still draining or gone (and
                    # may join it, so nothing after this takes the lock).
                    _leave(me)
                    left = True
                    return
            try:
                # Waits without holding the delivery lock, so flush() never
                # queues behind an idle wait.
                _zorvane._log_wait(0.2)
                _drain(_BATCH)
            except BaseException:  # a failing handler (even sys.exit) must not end the bridge
                try:
                    _logging.getLogger("zorvane.log").exception("delivering native log events failed")
                except BaseException:
                    pass
    finally:
        # Should the thread still end some other way, the next switch to
        # Python's logging starts another and no switch back waits for it.
        if not left:
            with _switch:
                _leave(me)


def flush() -> None:
    """Hands every native event emitted so far to Python's logging, now.

    Safe from any thread. Events emitted while it runs are left to the
    background thread (or the next flush), so it returns however fast they come.
    """
    if _delivering():
        return  # called from a handler: the delivery under way carries on
    # Whatever a drainer took before is delivered once the lock is ours; one
    # take then holds everything queued by now.
    _drain(sys.maxsize)


def use_python_logging(directives: str | None = None) -> None:
    """Routes every native log event to Python's logging.

    ``directives``, when given, replaces the native filter (``ZORVANE_LOG``
    syntax, e.g. ``"info,_zorvane::feeds=debug"``); events the native filter
    drops never reach Python. Calling it again only changes the filter.
    """
    if directives is not None:
        set_filter(directives)
    with _switch:
        _state["generation"] += 1
        _state["wanted"] = True
        _zorvane._log_route(True)
        if _state["drainer"] is not None:
            return  # the running drainer stays (it may have been told to stop: it has not left)
        old = _state.get("last")
        if old is not None and old is not threading.current_thread():
            # It has given up its place under this lock; wait for its last
            # instructions so that two drainers are never alive at once.
            old.join()
        thread = threading.Thread(target=_run, name="zorvane-log", daemon=True)
        _state.update(drainer=thread, last=thread)
        thread.start()


def use_standard_output() -> None:
    """Sends native events back to standard output, after delivering those queued.

    Safe from any thread; returns once the background thread has stopped (or
    another thread has switched back to Python's logging meanwhile).
    """
    with _switch:
        if not _state["wanted"] and _state["drainer"] is None:
            return
        _state["generation"] += 1
        generation = _state["generation"]
        _state["wanted"] = False
        _zorvane._log_route(False)
        drainer = _state["drainer"]
        # From a handler the drainer may be waiting for this very delivery:
        # it leaves by itself once that is over.
        if drainer is not None and drainer is not threading.current_thread() and not _delivering():
            _switch.wait_for(lambda: _state["drainer"] is None or _state["generation"] != generation)
    flush()


def set_filter(directives: str) -> None:
    """Replaces the native log filter at run time (``ZORVANE_LOG`` syntax).

    Raises ValueError naming the first directive that does not parse; the
    filter is then unchanged.
    """
    _zorvane._log_set_filter(directives)
    _state["filter"] = directives


def _chosen_filter() -> str | None:
    """The filter last set through :func:`set_filter`, or None."""
    return _state.get("filter")


def _after_fork_in_child() -> None:
    # Only the forking thread lives on in the child: the locks may be held by
    # threads that are gone, and the parent's drainer is not there.
    global _deliver_lock, _switch, _here
    _deliver_lock = threading.Lock()
    _switch = threading.Condition(threading.Lock())
    _here = threading.local()
    _state.update(drainer=None, last=None)
    if _state["wanted"]:
        _state["wanted"] = False
        use_python_logging()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


@atexit.register
def _deliver_the_rest() -> None:
    with _switch:
        wanted, drainer = _state["wanted"], _state["drainer"]
        # The drainer leaves now, while the interpreter still runs threads: a
        # daemon thread the interpreter stops inside native code cannot unwind
        # and takes the process down. Events stay routed to the queue, as the
        # program asked, and are delivered below.
        _state["wanted"] = False
    if drainer is not None and drainer is not threading.current_thread():
        drainer.join(5.0)
    if wanted:
        try:
            flush()
        except Exception:
            pass
