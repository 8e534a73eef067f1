"""The run: :func:`backtest` over the feed, with the venue's terms, the
latencies and the bounds' lanes."""

from __future__ import annotations

import math
import os
import sys
import time
from collections.abc import Iterable, Mapping
from typing import Any, cast

import _zorvane

from .._time import _np, _seconds
from ..strategy import RunResult, Strategy, Trade, _Runner, _Stopped, _run_state
from . import _settings
from . import coarse as _coarse
from .bounds import _Lane, _RUN_SETTINGS, _bound_models, _copy_strategy, _refusal_without_model
from .feed import _Feed, _Progress
from .latency import _LATENCIES, _heard_late, _latency_rows
from .reading import _iso, _Source
from .terms import (_apply_terms, _cash, _fee_schedule, _fees_assumed, _market_terms, _resolutions, _unknown_terms,
                    _venue)


# ---------------------------------------------------------------------------
# The run


_SIDE_OF = (_zorvane.OrderSide.Buy, _zorvane.OrderSide.Sell)
#: A journalled backtest's group commit: writes per commit.
_COMMIT_EVERY = 1000
#: The fill model a backtest runs without one named: the one validated
#: against an exact queue (benches/bench_queue_validation.py).
_FILL_MODEL = "queue"
#: Events the native event loop calls back before it returns (progress, Ctrl-C, order events).
_CHECK_EVERY = 1024
#: The engine setting of a coarse grade's lane (backtest/coarse.py): where
#: resting orders join queues its books cannot show; not an Engine keyword.
_QUEUE_JOIN = "_queue_join"


def _market_ids(markets: Any) -> set[str] | None:
    """``markets`` as the set of ids replayed (None: all)."""
    if markets is None:
        return None
    if isinstance(markets, (str, bytes)) or not isinstance(markets, Iterable):
        raise TypeError(f"markets must be a list of market ids, not {type(markets).__name__}"
                        + (f" (one market: markets=[{markets!r}])" if isinstance(markets, str) else ""))
    return {str(m) for m in markets}


def backtest(strategy: Strategy, data: Any, markets: Iterable[str] | None = None, start: Any = None,
             end: Any = None, seed: int = 0, *, progress: bool | None = None, run_name: str | None = None,
             venue: str | None = None, fees: Any = None, resolutions: Mapping[str, Any] | None = None,
             cash: float | None = None, market_rules: Mapping[str, Any] | None = None, bounds: Any = False,
             data_grade: str | None = None, **engine_settings: Any) -> RunResult:
    """Runs ``strategy`` over ``data`` on a book-simulator engine and returns
    the run's :class:`~zorvane.strategy.RunResult` (the data and how it is
    replayed: below, after the arguments).

    ``markets``: market ids to replay (None: all; a dataset's
    ``<venue>:<id>`` partition names too). ``start`` / ``end``: the
    replayed time range, start included, end excluded (unix seconds, datetime,
    date or ISO text; naive times are UTC; within the years 1677 to 2262). ``seed``: the simulator's random
    seed. ``progress``: a progress bar on standard error (default: when it is
    a terminal). ``engine_settings``: passed to :class:`zorvane.Engine`
    (``fill_model``, ``entry_latency``, ``db_path`` for a journal, ...).

    ``fill_model`` defaults to ``"queue"`` (the queue model at its default
    power), the model checked against an exact order-by-order queue (within
    a few percent of the true fills); ``"deterministic"`` (the engine's own
    default: only prints move a resting order up its queue, a lower bound)
    and the others are chosen by name.

    ``response_latency``: seconds from when the venue made a fill (or
    closed an order on its own: an expiry, a post-only order that would
    cross, a cash refusal on arrival) until the engine and the strategy
    hear of it (default 0: at once). The fill happens at the venue at its
    time (its book, queue, holdings and cash move then, and the fill keeps
    that timestamp), but the engine's positions, P&L, risk checks and
    journal, ``on_fill``, ``on_order`` and a native quoter's re-quote see it
    only at fill time + latency, on the run's clock, as a timer fires:
    what the strategy sends then meets the book of that time. Until then
    the engine holds the order open (a cancel of it may be refused: the
    venue filled it) and the old position. Responses arrive in the order
    the venue made them. A market's settlement hears its fills first; those
    still on their way when the data ends are heard after it, each at its
    time.

    ``entry_latency``, ``cancel_latency`` and ``response_latency`` (seconds,
    as the engine takes them: a constant or ``(time, latency)`` rows) may
    also be:

    * ``"recorded"``: the feed's delay observed in the data
      (:func:`zorvane.data.recorded_delays`: per second, the median of
      ``recorded_at - timestamp`` over the replayed markets' rows),
      interpolated in time. It assumes an order takes as long to reach the
      venue as the venue's messages took to reach the recorder at that
      time (one-way, the same path both ways) and that the venue's clock and
      the recorder's agree (a constant offset between them is counted as
      delay; rows received before their venue time are left out). The data
      needs rows with both times, else ValueError.
    * a function ``f(t) -> seconds``: sampled once a second (whole seconds)
      where the data is (rows given as a frame: each second holding a
      replayed row and the one after it; a dataset: each second of the days
      it holds), interpolated in between; a value that is not finite seconds
      at or above 0 raises ValueError.

    The venue's terms ("The venue's terms" below): ``venue`` (default:
    the venue the data names), ``fees`` (default: the venue's schedule),
    ``market_rules`` (over the data's), ``resolutions`` (over the data's)
    and ``cash`` (default: no limit).

    ``bounds=True``: a P&L band. Beside the chosen model, the same run on the
    pessimistic queue (``fill_model="queue", fill_queue_func="risk_averse"``:
    only prints move a resting order up its queue) and on the optimistic one
    (``fill_queue_func="optimistic"``: every decrease of a level is taken from
    its front), in the same pass over the data: the rows are read and the
    books rebuilt once, and each model's engine replays every event. Each
    model runs its own copy of the strategy (``copy.deepcopy`` before the run
    starts, so the strategy must be copyable and must not share state it
    changes with anything outside it), with its own engine, timers, venue
    terms and seed. The result's ``bounds`` holds their results
    (``{"pessimistic": RunResult, "optimistic": RunResult}``) and
    ``result.band("total_pnl")`` gives (low, value, high) over the three.
    Only the chosen model's run is journalled (``db_path``); the others have
    no journal. A run that stops (``Strategy.stop()``) ends on its own; the
    others go on. ``bounds`` may also name the models: ``{name: engine
    settings over the run's}``.
    """
    from ..engine import Engine

    np = _np()
    if not isinstance(strategy, Strategy):
        raise TypeError(f"strategy must be a zorvane.Strategy, not {type(strategy).__name__}")
    chosen = _market_ids(markets)
    grade = None
    footers: dict[str, Any] = {}  # read once: by the grade's look at the book files, then by the reader
    if not _coarse.inside():
        grade = _coarse.grade_of(data, chosen, data_grade, footers)
        if grade.name != "book":
            _bound_models(bounds)  # refused before any lane runs
            return _coarse.run(grade, backtest, strategy, data, markets, chosen, bounds, dict(
                start=start, end=end, seed=seed, progress=progress, run_name=run_name, venue=venue, fees=fees,
                resolutions=resolutions, cash=cash, market_rules=market_rules, **engine_settings))
    elif data_grade is not None:
        raise ValueError("data_grade: a lane of a coarse run takes its rows as they are")
    models = _bound_models(bounds)
    # Copied before the run touches the strategy: each model starts from what the caller gave.
    copies = {name: _copy_strategy(strategy, name) for name in models}
    lo, hi = _seconds(start, "start"), _seconds(end, "end")
    if lo is not None and hi is not None and hi <= lo:
        raise ValueError(f"end ({end!r}) must be after start ({start!r})")
    if isinstance(seed, bool) or not isinstance(seed, int) or not 0 <= seed < 1 << 64:
        raise ValueError(f"seed must be an int from 0 to 2**64 - 1, not {seed!r}")
    if "exchange_type" in engine_settings or "rng_seed" in engine_settings:
        raise ValueError("a backtest's engine is always exchange_type='book_sim' seeded with seed=")
    engine_settings.setdefault("fill_model", _FILL_MODEL)
    cash = _cash(cash)
    if cash is None and "risk_config" not in engine_settings:
        # No cash, no capital: the daily drawdown limit has nothing to measure
        # against (live it is not applied either), so the default's is off
        # rather than warned about.
        engine_settings["risk_config"] = _zorvane.RiskConfig(max_daily_drawdown_pct=sys.float_info.max)
    if engine_settings.get("db_path") is not None:
        # A crashed backtest is run again (same data, seed, fills): a commit per write buys nothing.
        engine_settings.setdefault("journal_commit_every", _COMMIT_EVERY)
    source = _Source(data, chosen, lo, hi, footers)
    names = source.registry.names
    # Every term is read and checked before an engine (and its journal) exists.
    the_venue, named = _venue(source, venue)
    terms, rates = _market_terms(source, market_rules, the_venue)
    schedule = _fee_schedule(fees, the_venue, source.market_ids, rates, engine_settings)
    unknown_terms = _unknown_terms(the_venue, source.market_ids, terms, rates, fees, engine_settings)
    fees_assumed = _fees_assumed(the_venue, source.market_ids, rates, fees, engine_settings)
    settle = _resolutions(source, resolutions, lo, hi)
    stream = sys.stderr
    show = progress if progress is not None else bool(getattr(stream, "isatty", lambda: False)())
    bar = _Progress(source.total, stream if show else None)
    peek = getattr(_zorvane, "_book_feed_peek")
    feed = _Feed(lo, source.registry, bar, source.by_files, 1 + len(models))
    lanes: list[_Lane] = []

    def new_lane(name: str | None, strat: Strategy, settings: dict[str, Any], first_t: float) -> _Lane:
        settings = dict(settings)
        join = settings.pop(_QUEUE_JOIN, None)  # a coarse grade's lane: where orders join queues it cannot see
        engine = Engine(exchange_type="book_sim", rng_seed=seed, **settings)
        try:
            native: Any = engine  # private engine methods: not in the typed surface
            if join is not None:
                native._queue_join(join)
            _apply_terms(native, the_venue, named, schedule, terms, cash)
            # Risk runs on the replayed clock (the native replay moves it at each event), days by its UTC midnights.
            native._set_run_time(first_t)
            native._day_rollover(True)
            runner = _Runner(strat, engine, "backtest")
            _run_state(strat)["_fees_assumed"] = fees_assumed  # read by market_terms: fee_known
            runner.has_cash = cash is not None
            runner.resolve(settle)
            # A native quoter (zorvane.Quoter) runs inside the replay: no Python per event.
            quoting = getattr(strat, "_native_quoter", None)
            spec = quoting() if callable(quoting) else None
            if spec is not None:
                native._set_quoter(spec)
        except BaseException:
            engine.close()
            raise
        lane = _Lane(-1, name, strat, engine, runner)
        lane.quoting = spec is not None
        if _heard_late(settings.get("response_latency")):
            lane.hears = True
            native._response_stops(True)  # the replay stops at each response's time for the lane to hear it
        return lane

    try:
        days = source.chunks()
        first_t = math.nan
        for streams in days:  # up to the day of the first event: the clock starts there
            feed.open(streams)
            first_t = peek(feed.handle)
            while first_t != first_t and feed.refill():
                first_t = peek(feed.handle)
            if first_t == first_t:
                break
        if first_t != first_t:  # found before an engine (and its journal) exists
            span = f" from {_iso(lo) if lo is not None else 'the start'} to {_iso(hi) if hi is not None else 'the end'}"
            raise ValueError(f"no data in the time range{span}: the data holds {source.held}")
        for key in _LATENCIES:
            if key in engine_settings:
                engine_settings[key] = _latency_rows(engine_settings[key], key, data, source, lo, hi, first_t)
        # The bounds' engines first: a model the engine refuses leaves no journal behind.
        plain = {k: v for k, v in engine_settings.items() if k not in _RUN_SETTINGS}
        bare = {k: v for k, v in plain.items() if k != _QUEUE_JOIN}
        try:
            for name, over in models.items():
                try:
                    lanes.append(new_lane(name, copies[name], {**plain, **over}, first_t))
                except ValueError as exc:
                    shared = _refusal_without_model(bare, seed)
                    if shared is not None:  # a setting every model shares is the caller's, not this model's
                        raise shared from None
                    raise ValueError(f"bounds: the {name} model ({', '.join(f'{k}={v!r}' for k, v in over.items())}) "
                                     f"cannot run: {exc}") from exc
            lanes.insert(0, new_lane(None, strategy, engine_settings, first_t))
        except BaseException:
            for lane in lanes:
                lane.engine.close()
            raise
        for i, lane in enumerate(lanes):
            lane.index = i  # the feed's lane: the chosen model's is 0
    except BaseException:
        feed.close()
        if show:
            bar.end()
        raise

    main = lanes[0]
    ok = False
    t0 = time.perf_counter()

    steps = getattr(_zorvane, "_book_feed_steps")
    step = getattr(_zorvane, "_book_feed_step")

    def next_due(lane: _Lane) -> float:
        """When the lane's replay stops next: its timers and resolutions, and
        the engine's next response due."""
        due = lane.runner.next_due()
        if lane.hears:
            due = min(due, cast(Any, lane.engine)._response_due())
        return due

    def hear(lane: _Lane, t: float, tell: bool = True) -> None:
        """The engine hears the responses due at ``t``, on the run's clock
        moved there: fills accounted and told to on_fill (``tell``), closes
        to on_order, then a native quoter's re-quote."""
        runner, z = lane.runner, cast(Any, lane.engine)
        runner.set_now(t)
        if runner.replayed_clock:
            z._set_run_time(t)
        fills = z._hear_responses(t)
        if not lane.last_t >= t:
            lane.last_t = t
        if not fills:
            runner.drain()
            return
        runner.market = fills[-1].market_id
        if tell:
            runner.filled(fills, t)
        else:
            runner.account(fills)
            runner.mark()
            runner.sample(t)
            runner.fills.extend(fills)
        if lane.quoting and tell:
            z._quote_pending()

    def fire(lane: _Lane, until: float) -> None:
        """The lane's timers, resolutions and responses due at or before
        ``until``, in time order (a timer before a response due at its time)."""
        runner = lane.runner
        if not lane.hears:
            runner.fire_timers(until)
            return
        z = cast(Any, lane.engine)
        while not runner.stop_requested():
            due, heard = runner.next_due(), z._response_due()
            if due <= heard:
                if not due <= until:
                    return
                runner.fire_timers(due)
            else:
                if not heard <= until:
                    return
                hear(lane, heard)

    def hear_rest(lane: _Lane, until: float) -> None:
        """After the data: the responses still on their way heard, each at its
        time, after the resolutions before it (before ``until``); a lane whose
        strategy stopped accounts them without calling it back."""
        runner, z = lane.runner, cast(Any, lane.engine)
        while True:
            heard = z._response_due()
            if not heard < math.inf:
                return
            if lane.stopped or runner.stop_requested():
                hear(lane, heard, tell=False)
                continue
            while runner.resolutions and runner.resolutions[0][0] < min(heard, until) and \
                    not runner.stop_requested():
                t, market, payout = runner.resolutions.pop(0)
                runner.settle(market, payout, t)
                if not lane.last_t >= t:
                    lane.last_t = t
            hear(lane, heard, tell=not runner.stop_requested())

    def one_event(lane: _Lane, out: tuple[Any, ...], watched: bool = True) -> None:
        """One event from Python: its fills first (marks, equity, on_fill), then its callbacks (a
        book or prints the strategy does not watch left out unless `watched`: the native loop did)."""
        runner = lane.runner
        t, code, mid, book, prints, fills = out[:6]
        m = names[code]
        runner.run_state["_now"] = t
        runner.market = m
        if mid == mid:
            runner.marks[m] = mid
        if len(out) > 6:  # the native loop kept the fills' account, marks and equity
            shares, row, cash_row, realized = out[6:]
            runner.kept(fills, shares, [row], [cash_row] if cash_row is not None else [], realized, True)
            if lane.quoting:
                cast(Any, lane.engine)._quote_pending()
        elif fills:
            runner.filled(fills, t)
            if lane.quoting:
                # The quoter's turn at this event comes after its fills, as on_book's does.
                cast(Any, lane.engine)._quote_pending()
        if prints is not None:
            for pt, p, sz, g in prints:
                trade = Trade(pt, p, sz, _SIDE_OF[g] if g >= 0 else None)
                runner.call("on_trade", m, trade) if watched else runner.trade(m, trade)
        if book is not None:
            runner.call("on_book", m, book) if watched else runner.book(m, book)
        lane.counted += 1
        lane.last_t = t

    def show_progress(lane: _Lane) -> None:
        if lane is main:
            bar.events = lane.counted
            bar.show()

    def one_by_one(feed: _Feed, lane: _Lane) -> None:
        """The lane's events of the feed replayed on their own (natively,
        as the batch does) and given to every callback: the native loop calls
        the callbacks straight (an event's fills too: kept and told to on_fill
        as one_event would), and comes back here for an event with fills of a
        strategy that takes order events (or while order events wait), a
        timer, a callback's stop, timer change or order events, and every
        _CHECK_EVERY events."""
        strategy, engine, runner, idx = lane.strategy, lane.engine, lane.runner, lane.index
        d = runner.run_state
        due_of = runner.next_due if not lane.hears else lambda: next_due(lane)
        on_book = strategy.on_book if lane.wants_book else None
        on_trade = strategy.on_trade if lane.wants_trade else None
        wants_order = runner.wants_order
        # Without on_order (and a native quoter's turn), an event with fills is the runner's kept() and
        # on_fill done inside the native loop, which goes on after it.
        account = None if wants_order or lane.quoting else \
            (runner, strategy.on_fill if runner.overrides("on_fill") else None)
        where: list[Any] = [0, "", 0, None, math.nan]
        shown = lane.counted
        while not d["_stop_requested"]:
            where[1] = ""
            try:
                ran, out = steps(feed.handle, engine, due_of(), on_book, on_trade, Trade, d, names, runner.marks,
                                 where, wants_order, _CHECK_EVERY, idx, (runner.last_realized, runner.has_cash),
                                 account, runner.watching())
            except (_Stopped, KeyboardInterrupt):
                raise
            except BaseException as exc:
                if where[1]:  # a callback's: said as the runner says any callback's failure
                    lane.counted += where[2]
                    if where[4] == where[4]:  # the events with fills done natively move the run's last time
                        lane.last_t = where[4]
                    runner.market = names[where[0]]
                    runner.failure(where[1], (where[3],) if where[3] is not None else (runner.market,), exc)
                raise
            if ran:
                lane.counted += ran
                lane.last_t = d["_now"]
            if out is None:  # a callback's stop, timers, order events or orders to settle, or the check point
                if wants_order:
                    runner.drain()
                runner.settle_sent()
                if lane.counted - shown >= _CHECK_EVERY:
                    shown = lane.counted
                    runner.drain()
                    show_progress(lane)
                continue
            if type(out) is float:
                if out != out:
                    return  # the rows added ran out (or the other lanes have this batch's events left)
                fire(lane, out)  # timers and responses due at or before the next event come first
                continue
            one_event(lane, out)

    def one_by_one_stepped(feed: _Feed, lane: _Lane) -> None:
        """one_by_one with a return to Python at every event (each event's
        callbacks called from here): what the native loop replaces, kept for
        the benches' before-and-after and the tests that both agree."""
        d = lane.runner.run_state
        runner = lane.runner
        due_of = runner.next_due if not lane.hears else lambda: next_due(lane)
        while not d["_stop_requested"]:
            out = step(feed.handle, lane.engine, due_of(), lane.wants_book, lane.wants_trade, lane.index)
            if type(out) is float:
                if out != out:
                    return
                fire(lane, out)
                continue
            one_event(lane, out, False)
            if lane.counted % _CHECK_EVERY == 0:
                runner.drain()
                show_progress(lane)

    replay = getattr(_zorvane, "_book_feed_replay")
    run = getattr(_zorvane, "_book_feed_run")
    codes = source.registry.codes

    def replay_added(feed: _Feed, lane: _Lane) -> None:
        """The lane's events of the feed, replayed natively across markets in
        time order, calling back only at timers and, for a strategy that takes
        fills one at a time (on_fill, on_order), at each event with fills;
        else the native replay keeps each event's fills (P&L shares, marks,
        equity and cash rows) as runner.filled would and runs on."""
        engine, runner, idx = lane.engine, lane.runner, lane.index
        nxt = peek(feed.handle, idx)
        while nxt == nxt and not runner.stop_requested():
            due = next_due(lane)
            if due <= nxt:
                fire(lane, nxt)
                continue
            if lane.ledger:
                marks = [(codes[m], mid) for m, mid in runner.marks.items() if m in codes]
                ran, t, fills, taken, nxt, shares, equity, cash_rows, realized = run(
                    feed.handle, engine, due, idx, marks, runner.last_realized, runner.has_cash)
            else:
                ran, t, fills, taken, nxt = replay(feed.handle, engine, due, idx)
            if feed.pool is not None:
                feed.take_ready()
            for code, mid in taken:
                runner.marks[names[code]] = mid
            if ran:
                lane.counted += ran
                lane.last_t = t
            if fills:
                runner.set_now(t)
                if lane.ledger:
                    runner.kept(fills, shares, equity, cash_rows, realized, False)
                else:
                    runner.market = fills[-1].market_id
                    runner.filled(fills, t)
                    if lane.quoting:
                        cast(Any, engine)._quote_pending()
            else:
                runner.drain()
            if lane is main:
                bar.events = lane.counted
                bar.show()

    leave = getattr(_zorvane, "_book_feed_leave")

    def running() -> list[_Lane]:
        """The lanes still running; a lane whose strategy stopped leaves the feed."""
        for lane in lanes:
            if not lane.stopped and lane.runner.stop_requested():
                lane.stopped = True
                leave(feed.handle, lane.index)
        return [lane for lane in lanes if not lane.stopped]

    try:
        def drain() -> None:
            """The open day's events, every lane in turn as far as the rows
            built allow; more of the day's rows are read as the merge needs them."""
            while True:
                for lane in running():
                    if lane.wants_book or lane.wants_trade:
                        (one_by_one if _settings.NATIVE_STEPS else one_by_one_stepped)(feed, lane)
                    else:
                        replay_added(feed, lane)
                live = running()
                if not live:
                    return
                # Every lane has finished the batch: the next one is built, else rows are read.
                nxt = peek(feed.handle, live[0].index)
                if nxt != nxt and not feed.refill():
                    return

        for lane in lanes:
            lane.runner.set_now(first_t)
            lane.runner.start(run_name)
        drain()
        for streams in days:
            if not running():
                break
            feed.open(streams)
            drain()
        for lane in lanes:
            if lane.hears:
                running()  # a strategy stopped since is told no more
                hear_rest(lane, hi if hi is not None else math.inf)
        for lane in running():
            last = lane.last_t if lane.last_t == lane.last_t else first_t
            lane.last_t = lane.runner.settle_rest(hi if hi is not None else math.inf, last)
        ok = True
    finally:
        feed.close()
        bar.events = main.counted
        if show:
            bar.end()
        wall = time.perf_counter() - t0
        results: dict[int, RunResult] = {}
        failure: BaseException | None = None
        for lane in reversed(lanes):  # the chosen model's last: its journal ends whatever the others did
            try:
                lane.runner.set_now(lane.last_t)
                res = lane.runner.finish(ok and not lane.runner.failed, lane.last_t)
            except BaseException as exc:
                failure = failure or exc
                continue
            res.events = lane.counted
            res.skipped = dict(source.skipped.counts)
            res.unknown_terms = list(unknown_terms)
            res.wall_secs = wall
            results[lane.index] = res
        if failure is not None:
            raise failure
        result = results[0]
        if grade is not None:
            result.data_grade = grade.label
            for r in results.values():
                r.data_grade = grade.label
        db = engine_settings.get("db_path")
        result.journal = os.fspath(db) if db is not None and result.run_id is not None else None
        if models:
            result.bounds = {str(lane.name): results[lane.index] for lane in lanes[1:]}
            if result.journal is not None and result.run_id is not None:
                # The band beside the run it belongs to: a report read from the journal alone shows it.
                from ..reports import _write_bands

                _write_bands(result.journal, result.run_id, result._bands())
        if grade is not None and grade.label != "book" and result.journal is not None and result.run_id is not None:
            from ..reports import _write_grade

            _write_grade(result.journal, result.run_id, grade.label)
    return result
