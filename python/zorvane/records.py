"""Records and enumerations as plain Python data.

Every record class of the native module (``Order``, ``Fill``, ``Position``,
``RiskConfig``, the analytics results, ...) copies with :mod:`copy` and
pickles, also across processes; enumerations pickle by value and copy as
themselves. Classes whose state is not all in their attributes (``Engine``,
the stateful analytics and hive engines) refuse with TypeError
``"<Class> cannot be pickled: ..."``; ``MAPElitesArchive`` pickles through its
``snapshot()``/``restore()``.
"""

from __future__ import annotations

from typing import Any, TypeVar

import _zorvane

__all__ = ["to_dict", "enum_members", "enum_by_name"]

E = TypeVar("E")


def _plain(value: Any) -> Any:
    if isinstance(value, list):
        return [_plain(v) for v in value]
    if isinstance(value, tuple):
        return tuple(_plain(v) for v in value)
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if _is_record(value):
        return to_dict(value)
    return value


def _is_record(value: Any) -> bool:
    try:
        _zorvane._fields(value)
    except TypeError:
        return False
    return True


def to_dict(record: Any) -> dict[str, Any]:
    """The record's fields as a dict, in their declared order.

    Records inside it (a field holding an ``Outcome``, a list of ``Leg``, ...)
    become dicts too; enumeration members, numbers, texts and None stay as they
    are. TypeError for an object that is not a record.
    """
    return {name: _plain(value) for name, value in _zorvane._fields(record).items()}


def enum_members(cls: type[E]) -> dict[str, E]:
    """The members of an enumeration class by name, in declaration order."""
    members = {name: value for name, value in vars(cls).items() if type(value) is cls}
    if not members:
        raise TypeError(f"{cls.__name__} is not an enumeration")
    return members


def enum_by_name(cls: type[E], name: str) -> E:
    """The member of an enumeration class with that name (``enum_by_name(Side, "Yes")``).

    KeyError naming the class and the name when it has no such member.
    """
    members = enum_members(cls)
    try:
        return members[name]
    except KeyError:
        raise KeyError(f"{cls.__name__} has no member named {name!r}") from None
