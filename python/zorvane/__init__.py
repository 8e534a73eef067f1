"""zorvane: a prediction-market trading toolkit.

The whole native surface of ``_zorvane`` is re-exported here, so
``from zorvane import Engine, RiskConfig`` works as ``from _zorvane import ...``
does, together with the Python conveniences around it:

* ``zorvane.logging``: native log events into Python's :mod:`logging`.
* numpy results: the analytics functions return numpy arrays (see
  :mod:`zorvane.arrays`).
"""

from __future__ import annotations

import _zorvane
from _zorvane import *  # noqa: F403 - the native surface, name for name

__version__ = "0.1.0"

__all__ = list(_zorvane.__all__)

from .arrays import *  # noqa: E402,F403 - the analytics functions, returning numpy arrays

from .reports import Report, report  # noqa: E402

__all__ += ["Report", "report"]


def last_reconciliation(engine: Engine) -> dict[str, int]:  # noqa: F405
    """Counts from the engine's last ``recover_state`` comparison of its journal
    with the live venues: ``restored``, ``adopted``, ``closed``, ``fills`` and
    ``unlisted`` (all 0 without a journal or a live venue)."""
    return dict(engine._last_reconciliation())


__all__ += ["last_reconciliation"]
