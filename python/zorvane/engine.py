"""The engine with a deterministic end.

``zorvane.Engine`` is the native ``_zorvane.Engine`` (a subclass: every method,
argument and result is the same) that also works as a context manager::

    with zorvane.Engine(db_path="journal.db") as engine:
        engine.start_run("my-strategy")
        ...
    # here the engine has shut down

Leaving the ``with`` block, or calling :meth:`Engine.close`, runs the engine's
shutdown at once instead of whenever the object is freed: a final position
snapshot and the end of the run in the journal, a cancel-all on every venue,
and the feeds stopped, then everything the engine holds is released. After it
every method raises RuntimeError "engine is shut down"; closing again does
nothing. Closing while other threads are inside engine calls waits for them
to end; closing from inside an engine call of the same thread (a callback)
raises RuntimeError "Already borrowed" and leaves the engine running.

Group commit (opt-in)
---------------------
``Engine(db_path=..., journal_commit_every=N)`` gathers the journal's writes
into one SQLite commit per ``N`` of them, instead of a commit (and, in a file,
an fsync) for each. A write is one step the engine journals: an order's row,
a fill with its order's row, a snapshot, a run's start or end. A round trip
(an order submitted, then filled) is two writes, so ``N = 2 * k`` commits
once every ``k`` round trips. The open group commits on its ``N``-th write,
at :meth:`Engine.flush_journal`, and when the engine closes or is freed.

What a crash can lose: a process killed, or a machine that loses power,
loses the writes since the last group commit (at most ``N - 1``); so does a
failure that makes SQLite roll the open transaction back (disk full, an I/O
error), which is logged as "journal group rolled back, its writes are lost".
Each write is kept or lost whole (a fill never without its order's row), and
everything committed before stays. Until the group commits, other connections
to the file (reports, a second process) do not see its rows, and the file's
write lock stays with this engine. ``journal_commit_every=None`` (the
default), ``0`` or ``1`` commit every write on its own.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
import inspect
from types import TracebackType
from typing import Any

import _zorvane

__all__ = ["Engine"]


class Engine(_zorvane.Engine):
    # Set below the class: the native keywords plus journal_commit_every.
    __signature__: inspect.Signature
    __doc__ = (_zorvane.Engine.__doc__ or "") + (
        "\n\nAlso a context manager: leaving the `with` block (or close()) shuts the engine down at once."
        "\n\njournal_commit_every=N (zorvane only): one journal commit per N writes; flush_journal() commits"
        " the rest now. A crash loses the writes since the last commit (see the zorvane.engine module)."
    )
    __slots__ = ()

    def __init__(self, *args: Any, journal_commit_every: int | None = None, **kwargs: Any) -> None:
        # Checked first: a bad value must not leave an engine (and its journal) half set up.
        if journal_commit_every is not None:
            if isinstance(journal_commit_every, bool) or not isinstance(journal_commit_every, int):
                raise TypeError("journal_commit_every must be an int or None")
            if not 0 <= journal_commit_every <= 1_000_000:
                raise ValueError("journal_commit_every must be between 0 and 1000000")
        super().__init__(*args, **kwargs)
        if journal_commit_every is not None:
            self._journal_group_commit(journal_commit_every)

    def flush_journal(self) -> None:
        """Commits the journal's open group now (group commit: ``help(zorvane.engine)``).

        Does nothing without a journal or with no write waiting; a failure of
        the commit raises RuntimeError and the writes stay waiting.
        """
        self._flush_journal()

    def __enter__(self) -> Engine:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    def close(self) -> None:
        """Shuts the engine down now (what that does: ``help(zorvane.engine)``); idempotent."""
        self._shutdown()

    def replay_book(
        self,
        market_id: str,
        times: Sequence[float],
        bids: Sequence[Sequence[float]],
        asks: Sequence[Sequence[float]],
        trades: Sequence[Sequence[float]] | None = None,
        on_event: Callable[[float, list[_zorvane.Fill]], object] | None = None,
        timer: float | None = None,
        exchange: str | None = None,
    ) -> list[_zorvane.Fill]:
        """Replays a recorded stream of one market on a book_sim venue in one native call.

        The same as, for each event ``i``::

            engine.update_trades(market_id, prints_of_event_i, times[i])   # when it has prints
            engine.update_book(market_id, bids_of_row_i, asks_of_row_i, times[i])
            engine.tick(market_id, 0.0)

        ``times`` is (n,); ``bids`` and ``asks`` are (n, 2k) arrays whose rows hold the
        event's levels as (price, size) pairs side by side, NaN pairs being padding;
        ``trades`` is (m, 4): (event index, price, size, aggressor 0 = Buy, 1 = Sell),
        in event order, each print given before its event's book. After an event whose
        tick delivered fills, or whose time reached the next multiple of ``timer``
        seconds, ``on_event(time, fills)`` runs: the strategy can place, amend and cancel
        orders there as it would between events. An exception from it stops the replay
        after that event and propagates. Returns every fill of the run, in order.

        C-contiguous float64 arrays are read where they are, without a copy (the
        run holds them: they cannot be resized meanwhile); lists and other arrays
        are converted once. Between fills and timers the venue runs the events
        natively, each book applied in place.
        """
        return self._replay_book(market_id, times, bids, asks, trades, on_event, timer, exchange)


Engine.__module__ = "zorvane"
# The native methods as this class's own descriptors: the interpreter calls a
# method directly only on instances of the class its descriptor belongs to.
_zorvane._own_methods(Engine)


def _signature() -> inspect.Signature:
    # The native constructor's parameters and the one this class adds, so
    # that inspect (and what is built on it) sees every keyword.
    native = inspect.signature(_zorvane.Engine)
    extra = inspect.Parameter("journal_commit_every", inspect.Parameter.KEYWORD_ONLY, default=None)
    return native.replace(parameters=[*native.parameters.values(), extra])


Engine.__signature__ = _signature()
