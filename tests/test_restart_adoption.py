"""A restart adopts the orders a venue holds open that its journal never saw
(another session's on the same account, or one placed just before a crash)
and books what they filled while the engine was down: once, in their market,
with their fees, the order carrying the venue's filled size; a second
recovery, a later poll and the next restart on the same journal add nothing.
On each live venue that lists its open orders, against its loopback fake."""
import contextlib
import time
import types

import pytest

import zorvane

from fakes.coinbase import iso as coinbase_time
from fakes.journal import journal_fills
from test_bulk_cancels import VENUES


# How each fake fills `size` of an order at the time `when` (unix seconds);
# `push`: whether the account's stream is told (false: made while the trader
# was down). `n` tells apart the venue's fill ids where the test must.
def _hyperliquid_fill(m, oid, size, when, push, n):
    return m.call("fill", int(oid), size, tid=700 + n, at=int(when * 1000), push=push)


FILL = {
    "alpaca": lambda m, oid, size, when, push, n: m.call("fill", oid, size, 187.5, ts=when, push=push),
    "ibkr": lambda m, oid, size, when, push, n: m.call("fill", oid, size, 150.25, ts=when, push=push),
    "hyperliquid": _hyperliquid_fill,
    "coinbase": lambda m, oid, size, when, push, n: m.call("fill", oid, size, 0.5, trade_time=coinbase_time(when),
                                                           push=push),
    "polymarket": lambda m, oid, size, when, push, n: m.call("fill", oid, size, match_time=str(int(when)), push=push),
}
# (the size of the journal's own order, filled whole; the part of the other
# session's order filled while the trader was down)
SIZES = {
    "alpaca": (10.0, 4.0),
    "ibkr": (10.0, 4.0),
    "hyperliquid": (0.02, 0.01),
    "coinbase": (2.0, 0.5),
    "polymarket": (10.0, 4.0),
}


def _held(e, market):
    return sum(p.size for p in e.positions_for_market(market))


def _fills_of(e, order_id):
    return [f for f in e.recent_fills() if f.order_id == order_id]


@pytest.mark.parametrize("venue", sorted(FILL))
def test_an_adopted_order_books_what_it_filled_while_the_engine_was_down(venue, tmp_path, capfd):
    v = VENUES[venue]
    m = v.mount()
    db = str(tmp_path / "journal.db")
    mine_size, part = SIZES[venue]
    other = v.engine(m)  # another session on the same account
    first = v.engine(m, db_path=db)
    second = third = None
    try:
        theirs = other.submit_order(v.order(1))
        market = other.open_orders()[0].market_id
        # While the trader is down, the other session's order fills in part,
        # and another of its orders fills whole: that one is not open at the
        # restart, so nothing adopts it and its fill stays theirs.
        FILL[venue](m, theirs, part, time.time(), False, 1)
        gone = other.submit_order(v.order(2))
        FILL[venue](m, gone, [o.size for o in other.open_orders() if o.id == gone][0], time.time(), False, 3)
        # The journal's own order filled whole, later: the journal's newest
        # fill of the venue is after the other order's fill.
        mine = first.submit_order(v.order())
        FILL[venue](m, mine, mine_size, time.time() + 5, True, 2)
        assert first.poll_fills() == 1
        assert _held(first, market) == pytest.approx(mine_size)

        capfd.readouterr()
        second = v.engine(m, db_path=db)  # the restart
        second.recover_state()
        adopted = {o.id: o for o in second.open_orders()}
        assert list(adopted) == [theirs]
        assert adopted[theirs].filled_size == pytest.approx(part)
        assert zorvane_reconciliation(second)["adopted"] == 1
        assert zorvane.unread_fills(second) == []  # its fills were read in full
        booked = _fills_of(second, theirs)
        assert [f.size for f in booked] == [pytest.approx(part)]
        assert _held(second, market) == pytest.approx(mine_size + part)
        fees = sum(f.fee for f in second.recent_fills() if f.market_id == market)
        [position] = second.positions_for_market(market)
        assert position.realized_pnl == pytest.approx(-fees)
        assert booked[0].fee == pytest.approx(FILL_FEE[venue](booked[0]))

        # Once: a second recovery and later polls add nothing.
        second.recover_state()
        second.poll_fills()
        second.poll_fills()
        assert _held(second, market) == pytest.approx(mine_size + part)
        assert len(_fills_of(second, theirs)) == 1
        assert {o.id: o.filled_size for o in second.open_orders()} == {theirs: pytest.approx(part)}
        # The whole order's fill is told at WARN at most once (a venue may leave such history unread).
        assert len([x for x in capfd.readouterr().out.splitlines() if " WARN " in x and f'order_id="{gone}"' in x]) <= 1

        # The next restart on the same journal holds the same.
        third = v.engine(m, db_path=db)
        third.recover_state()
        third.poll_fills()
        assert _held(third, market) == pytest.approx(mine_size + part)
        assert {o.id: o.filled_size for o in third.open_orders()} == {theirs: pytest.approx(part)}
    finally:
        for e in (third, second, first, other):
            if e is not None:
                e._shutdown()


# The fee each venue charges the fill (as its fake does).
FILL_FEE = {
    "alpaca": lambda f: 0.0,
    "ibkr": lambda f: 1.05,
    "hyperliquid": lambda f: 0.01,
    "coinbase": lambda f: 0.05,
    "polymarket": lambda f: f.fee,  # a rate on the price: checked in the Polymarket module
}


def zorvane_reconciliation(e):
    return e._last_reconciliation()


@pytest.mark.parametrize("venue", sorted(FILL))
def test_a_journalled_order_books_its_fill_made_while_the_engine_was_down(venue, tmp_path):
    # The journal's own open order, filled in two parts while the engine ran and once more while it was
    # down: the restart reads its fills again from its placing, and still books the last one (once).
    v = VENUES[venue]
    m = v.mount()
    db = str(tmp_path / "journal.db")
    _, part = SIZES[venue]
    first = v.engine(m, db_path=db)
    second = None
    try:
        # Three parts of `part` leave some of it open; its two fills counted twice would not.
        mine = first.submit_order(v.order({"hyperliquid": 2, "coinbase": 0}.get(venue, 3)))
        market = first.open_orders()[0].market_id
        FILL[venue](m, mine, part, time.time(), True, 1)
        FILL[venue](m, mine, part, time.time(), True, 2)
        got, end = 0, time.time() + 10
        while got < 2 and time.time() < end:
            got += first.poll_fills()
            time.sleep(0.01)
        assert got == 2
        FILL[venue](m, mine, part, time.time(), False, 3)  # while the trader is down

        second = v.engine(m, db_path=db)
        second.recover_state()
        second.poll_fills()
        assert _held(second, market) == pytest.approx(3 * part)
        assert {o.id: o.filled_size for o in second.open_orders()} == {mine: pytest.approx(3 * part)}
        assert zorvane.unread_fills(second) == []  # every fill it counts is journalled
        second.recover_state()
        second.poll_fills()
        assert _held(second, market) == pytest.approx(3 * part)
        assert {o.id: o.filled_size for o in second.open_orders()} == {mine: pytest.approx(3 * part)}
    finally:
        for e in (second, first):
            if e is not None:
                e._shutdown()


def test_an_adopted_order_whose_fills_could_not_be_read_is_listed_short(tmp_path):
    # The venue lists the other session's order with what it filled while the trader was down, but its fill
    # list fails at the restart: the order carries the venue's filled size, positions lack it, and
    # zorvane.unread_fills names the order and the size not booked.
    v = VENUES["coinbase"]
    m = v.mount()
    other = v.engine(m)
    second = None
    try:
        theirs = other.submit_order(v.order(1))
        market = other.open_orders()[0].market_id
        _, part = SIZES["coinbase"]
        FILL["coinbase"](m, theirs, part, time.time(), False, 1)
        m.call("serve_fill_pages", 0)
        second = v.engine(m, db_path=str(tmp_path / "journal.db"))
        second.recover_state()
        assert {o.id: o.filled_size for o in second.open_orders()} == {theirs: pytest.approx(part)}
        assert _held(second, market) == 0
        [short] = zorvane.unread_fills(second)
        assert (short.exchange, short.order_id, short.market_id) == ("coinbase", theirs, market)
        assert (short.venue_filled, short.booked, short.unread) == (pytest.approx(part), 0, pytest.approx(part))
        assert zorvane.last_reconciliation(second)["adopted"] == 1
    finally:
        for e in (second, other):
            if e is not None:
                e._shutdown()


# How each fake's fill list fails from now on (True) or is read again (False).
FAIL_FILL_READS = {
    "alpaca": lambda m, on: m.call("serve_activity_pages", 0 if on else None),
    "coinbase": lambda m, on: m.call("serve_fill_pages", 0 if on else None),
    "hyperliquid": lambda m, on: m.call("fail_fill_reads", 1000 if on else 0),
    "ibkr": lambda m, on: m.call("fail_fill_reads", 1000 if on else 0),
    "polymarket": lambda m, on: m.call("fail_fill_reads", 1000 if on else 0),
}


def _poll_until(e, done):
    end = time.time() + 10
    while not done() and time.time() < end:
        e.poll_fills()
        time.sleep(0.01)


@contextlib.contextmanager
def _adopted_with_a_failed_fill_read(venue, tmp_path):
    """Another session's order filled in part while the trader was down; the fill list fails at the restart
    that adopts it (and works again after). Yields the run's parts; every engine made is shut down at the end."""
    v = VENUES[venue]
    m = v.mount()
    run = types.SimpleNamespace(v=v, m=m, db=str(tmp_path / "journal.db"), part=SIZES[venue][1], engines=[])
    try:
        other = v.engine(m)
        run.engines.append(other)
        run.theirs = other.submit_order(v.order(1))
        run.market = other.open_orders()[0].market_id
        FILL[venue](m, run.theirs, run.part, time.time(), False, 1)
        FAIL_FILL_READS[venue](m, True)
        run.second = v.engine(m, db_path=run.db)
        run.engines.append(run.second)
        run.second.recover_state()
        FAIL_FILL_READS[venue](m, False)
        yield run
    finally:
        for e in reversed(run.engines):
            e._shutdown()


@pytest.mark.parametrize("venue", sorted(FILL))
def test_an_adopted_orders_fills_read_after_a_failed_restart_poll_count_once(venue, tmp_path):
    # The order carries the venue's filled size from its listing, so the fill read by the next polls goes to
    # positions and the journal alone (not onto the order a second time) and the order is no longer listed
    # short; a fill made since goes onto the order as well. The next restart on the journal holds the same.
    with _adopted_with_a_failed_fill_read(venue, tmp_path) as run:
        v, m, db, part, theirs, market, second = run.v, run.m, run.db, run.part, run.theirs, run.market, run.second
        assert {o.id: o.filled_size for o in second.open_orders()} == {theirs: pytest.approx(part)}
        assert _held(second, market) == 0
        [short] = zorvane.unread_fills(second)
        assert (short.order_id, short.booked, short.unread) == (theirs, 0, pytest.approx(part))

        _poll_until(second, lambda: _held(second, market) > 0)
        second.poll_fills()
        second.poll_fills()
        assert _held(second, market) == pytest.approx(part)
        assert {o.id: o.filled_size for o in second.open_orders()} == {theirs: pytest.approx(part)}
        assert zorvane.unread_fills(second) == []
        assert [f.size for f in _fills_of(second, theirs)] == [pytest.approx(part)]
        assert [row[4] for row in journal_fills(db) if row[1] == theirs] == [pytest.approx(part)]

        FILL[venue](m, theirs, part, time.time() + 1, True, 2)
        _poll_until(second, lambda: _held(second, market) > 1.5 * part)
        assert _held(second, market) == pytest.approx(2 * part)
        assert {o.id: o.filled_size for o in second.open_orders()} == {theirs: pytest.approx(2 * part)}
        assert sorted(row[4] for row in journal_fills(db) if row[1] == theirs) == [pytest.approx(part)] * 2

        third = v.engine(m, db_path=db)
        run.engines.append(third)
        third.recover_state()
        third.poll_fills()
        assert _held(third, market) == pytest.approx(2 * part)
        assert {o.id: o.filled_size for o in third.open_orders()} == {theirs: pytest.approx(2 * part)}
        assert zorvane.unread_fills(third) == []


@pytest.mark.parametrize("venue", sorted(FILL))
def test_an_adopted_orders_unread_fills_count_once_after_a_second_restart(venue, tmp_path):
    # The engine that adopted the order stops before reading its fill; at the next restart the journal's order
    # carries the venue's filled size but not the fill, so the fill read then goes to positions and the journal
    # alone, and one made since onto the order too.
    with _adopted_with_a_failed_fill_read(venue, tmp_path) as run:
        v, m, db, part, theirs, market = run.v, run.m, run.db, run.part, run.theirs, run.market
        assert [u.order_id for u in zorvane.unread_fills(run.second)] == [theirs]
        # It reads nothing more, as if it had crashed (a shutdown would cancel the order).
        FILL[venue](m, theirs, part, time.time() + 1, False, 2)  # while no engine runs

        third = v.engine(m, db_path=db)
        run.engines.append(third)
        third.recover_state()
        _poll_until(third, lambda: _held(third, market) > 1.5 * part)
        third.poll_fills()
        assert _held(third, market) == pytest.approx(2 * part)
        assert {o.id: o.filled_size for o in third.open_orders()} == {theirs: pytest.approx(2 * part)}
        assert zorvane.unread_fills(third) == []
        assert sorted(f.size for f in _fills_of(third, theirs)) == [pytest.approx(part)] * 2
        assert sorted(row[4] for row in journal_fills(db) if row[1] == theirs) == [pytest.approx(part)] * 2
