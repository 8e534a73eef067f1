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
* numpy results: the analytics functions return numpy arrays (see
  :mod:`zorvane.arrays`).
"""

from __future__ import annotations

from dataclasses import dataclass as _dataclass
from typing import TYPE_CHECKING

import _zorvane

if TYPE_CHECKING:
    # Type checkers take the context-manager Engine (below) over the native one,
    # and the analytics as arrays.pyi types them (numpy and pandas results) over
    # the native ones (lists): the first definition is the one they keep.
    from .engine import Engine as Engine
    from .arrays import *  # noqa: F403
from _zorvane import *  # type: ignore[assignment,no-redef]  # noqa: F403 - the native surface, name for name

__version__ = "0.1.0"

__all__ = list(_zorvane.__all__)

# "X as X": names this package exports (for type checkers, which cannot read
# the __all__ built above).
from .engine import Engine as Engine  # noqa: E402 - replaces the native class by its context-manager subclass
from .errors import AuthError as AuthError  # noqa: E402
from .errors import ConfigError as ConfigError  # noqa: E402
from .errors import InternalError as InternalError  # noqa: E402
from .errors import MarketNotFoundError as MarketNotFoundError  # noqa: E402
from .errors import OrderError as OrderError  # noqa: E402
from .errors import OrderOutcomeUnknownError as OrderOutcomeUnknownError  # noqa: E402
from .errors import RiskError as RiskError  # noqa: E402
from .errors import VenueError as VenueError  # noqa: E402
from .errors import ZorvaneError as ZorvaneError  # noqa: E402
from .records import enum_by_name as enum_by_name  # noqa: E402
from .records import enum_members as enum_members  # noqa: E402
from .records import to_dict as to_dict  # noqa: E402
from .reports import Report as Report  # noqa: E402
from .reports import report as report  # noqa: E402
from . import errors as _errors  # noqa: E402
from .arrays import *  # noqa: E402,F403 - the analytics functions, returning numpy arrays

__all__ += ["Report", "report"]
__all__ += _errors.__all__
__all__ += ["to_dict", "enum_by_name", "enum_members"]


def last_reconciliation(engine: _zorvane.Engine) -> dict[str, int]:
    """Counts from the engine's last ``recover_state`` comparison of its journal
    with the live venues: ``restored``, ``adopted``, ``closed``, ``fills`` and
    ``unlisted`` (all 0 without a journal or a live venue)."""
    return dict(engine._last_reconciliation())


@_dataclass(frozen=True)
class UnreadFills:
    """An order adopted at a restart whose fills from before it could not all
    be read (a page of the venue's fill list failed, or the venue lists fewer
    fills of it than its filled size). The order carries the venue's filled
    size ``venue_filled``; positions and the journal hold only ``booked`` of
    it and lack ``unread`` until later polls read those fills (booked to
    positions and the journal, not onto the order again) or positions are
    synced from the venue."""

    exchange: str
    order_id: str
    market_id: str
    venue_filled: float
    booked: float
    unread: float


def unread_fills(engine: _zorvane.Engine) -> list[UnreadFills]:
    """The adopted orders whose fills the engine's restart could not all read,
    found by its last ``recover_state`` or an earlier one of the same engine,
    as later polls left them: an order goes once its unread fills are booked
    (empty when every adopted order's fills were read in full)."""
    return [UnreadFills(*row) for row in engine._last_reconciliation_unread()]


__all__ += ["last_reconciliation", "UnreadFills", "unread_fills"]


@_dataclass(frozen=True)
class CancelReport:
    """What the engine's last bulk cancel left, venue by venue.

    ``operation`` is "cancel_all", "cancel_market", "kill_switch",
    "kill_switch_retry" or "shutdown" ("" before any). ``confirmed`` maps each
    venue to the ids of the engine's orders it confirmed cancelled (now
    closed); ``still_live`` to the ids it did not confirm (refused, no answer,
    or not named in its reply): those stay open in the engine and may still
    fill. ``errors`` holds the failure of each venue that cancelled nothing.
    """

    operation: str
    confirmed: dict[str, list[str]]
    still_live: dict[str, list[str]]
    errors: dict[str, str]

    @property
    def all_confirmed(self) -> bool:
        """True when no order of the operation's scope is left live."""
        return not any(self.still_live.values())


def last_cancel_report(engine: _zorvane.Engine) -> CancelReport:
    """The outcome of the engine's last ``cancel_all``, ``cancel_market``, kill
    switch (or the switch's retry on a later ``tick`` / ``poll_fills``) or
    shutdown: which of its orders each venue confirmed cancelled and which are
    still live."""
    operation, venues = engine._last_cancel_report()
    return CancelReport(
        operation=operation,
        confirmed={name: list(done) for name, (done, _, _) in venues.items()},
        still_live={name: list(live) for name, (_, live, _) in venues.items()},
        errors={name: error for name, (_, _, error) in venues.items() if error is not None},
    )


__all__ += ["CancelReport", "last_cancel_report"]

from . import data, evolve  # noqa: E402
from . import logging  # noqa: E402 - so zorvane.logging.use_python_logging() works after a bare import
from .collect import CollectStatus, ParquetCollector, collect  # noqa: E402
from .sweep import SweepError, sweep  # noqa: E402
from .strategy import MarketTerms, OrderEvent, RunResult, Strategy, Trade  # noqa: E402
from .live import run_live  # noqa: E402
from .backtest import backtest, fee_models  # noqa: E402
from .quoter import CompiledQuoter, PyQuoter, Quoter, book_rule_signature  # noqa: E402
from .record import Recorder, record  # noqa: E402

__all__ += ["data", "evolve", "logging", "collect", "ParquetCollector", "CollectStatus", "sweep", "SweepError"]
__all__ += ["Strategy", "Trade", "OrderEvent", "MarketTerms", "RunResult", "backtest", "run_live", "fee_models"]
__all__ += ["Recorder", "record", "Quoter", "PyQuoter", "CompiledQuoter", "book_rule_signature"]
