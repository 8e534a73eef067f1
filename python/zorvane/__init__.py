"""zorvane: a prediction-market trading toolkit.

The whole native surface of ``_zorvane`` is re-exported here, so
``from zorvane import Engine, RiskConfig`` works as ``from _zorvane import ...``
does, together with the Python conveniences around it:

* ``zorvane.logging``: native log events into Python's :mod:`logging`.
* ``zorvane.Engine``: the native engine, also a context manager whose exit
  shuts it down at once (``zorvane.engine``).
* Exceptions by kind (``RiskError``, ``VenueError``, ``ConfigError``, ...;
  ``zorvane.errors``), each a subclass of the built-in exception raised before.
* Records as data: :func:`to_dict`, :func:`enum_by_name`, :func:`enum_members`
  (``zorvane.records``); records and enumerations copy and pickle.
"""

from __future__ import annotations

import _zorvane
from _zorvane import *  # noqa: F403 - the native surface, name for name

__version__ = "0.1.0"

__all__ = list(_zorvane.__all__)

from .engine import Engine  # noqa: E402 - replaces the native class by its context-manager subclass
from .errors import (  # noqa: E402
    AuthError,
    ConfigError,
    InternalError,
    MarketNotFoundError,
    OrderError,
    OrderOutcomeUnknownError,
    RiskError,
    VenueError,
    ZorvaneError,
)
from .errors import __all__ as _errors_all  # noqa: E402
from .records import enum_by_name, enum_members, to_dict  # noqa: E402
from .reports import Report, report  # noqa: E402

__all__ += ["Report", "report"]
__all__ += _errors_all
__all__ += ["to_dict", "enum_by_name", "enum_members"]


def last_reconciliation(engine: _zorvane.Engine) -> dict[str, int]:
    """Counts from the engine's last ``recover_state`` comparison of its journal
    with the live venues: ``restored``, ``adopted``, ``closed``, ``fills`` and
    ``unlisted`` (all 0 without a journal or a live venue)."""
    return dict(engine._last_reconciliation())


__all__ += ["last_reconciliation"]

del _errors_all
