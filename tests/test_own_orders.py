"""Which fills are this account's own at a restart and after it: ours are
the orders this journal placed or adopted, open or closed, and those sent
under our client id that the venue later names; what an order has left is
its size less its fills, each counted once. Each case runs on the six live
venues against their loopback fakes: positions and fees equal what the venue
made of our orders, the account's cash moved by what the journal's fills
and fees say, and another program's fills on the same account are refused,
each told once at WARN."""
import http.client
import json
import re
import sqlite3
import time
import urllib.parse
from fractions import Fraction

import pytest

import zorvane
from fakes.kit import reply
from test_bulk_cancels import VENUES
from test_held_orders import lose_answer
from test_restart_adoption import FILL as ADOPTION_FILL

ANSI = re.compile(r"\x1b\[[0-9;]*m")


# How each fake fills `size` of an order at `when` (unix seconds), as the adoption tests fill it; `push`:
# whether its stream tells it (false: made while nothing of ours listened).
FILL = {**ADOPTION_FILL, "kalshi": lambda m, oid, size, when, push, n: m.call("fill", oid, size, at=when)}
# The fee each fake charges a fill (Polymarket's is a rate on the price, checked in its own module).
FEE = {"alpaca": 0.0, "ibkr": 1.05, "hyperliquid": 0.01, "coinbase": 0.05, "kalshi": 0.01, "polymarket": None}
# A part of an order of VENUES[venue].order(): two of them leave some of it open.
PART = {"alpaca": 4.0, "ibkr": 4.0, "hyperliquid": 0.01, "coinbase": 0.5, "polymarket": 4.0, "kalshi": 2.0}
LIVE = sorted(FILL)


# Venues whose fake keeps the account's cash: funded at the start of a case, its balance must move by
# exactly the journal's fills (-price*size - fee for a buy, +price*size - fee for a sell) plus the fills the
# venue made that the engine refused. The engine keeps no cash of a live venue, so the journal is its view.
FUNDS = "100000"


def _polymarket_cash(m):
    # a fee-charging market, so that the fees taken from the balance are part of what is checked
    import test_polymarket as pm_t

    m.call("set_fee_rate", pm_t.TOKEN, "0.03")


# How each such fake's account is set up before the case (after its funding).
CASH_KEPT = {"polymarket": _polymarket_cash}
NO_CASH = {
    "kalshi": "the fake settles the balance only for fills it matches (its book, `hit`); its `fill`, which this "
              "table's fills use, records a fill without moving the balance",
    "hyperliquid": "the fake keeps no balance (clearinghouseState answers withdrawable 0)",
    "alpaca": "the fake keeps buying power only as a limit on new buys, not moved by fills",
    "coinbase": "the fake's GET /accounts lists the balances a test sets; its fills do not move them",
    "ibkr": "the fake keeps no account balance (no ledger or summary route)",
}
assert CASH_KEPT.keys().isdisjoint(NO_CASH) and CASH_KEPT.keys() | NO_CASH.keys() == set(FILL)


class _Cash:
    """The account's cash at the venue over one case, set apart what fills the engine must refuse."""

    def __init__(self, venue, m):
        self.m, self.kept = m, venue in CASH_KEPT
        self.refused = Fraction(0)
        if self.kept:
            m.call("fund", FUNDS)
            CASH_KEPT[venue](m)
            self.start = self.now()

    def now(self):
        return Fraction(str(self.m.call("account")["cash"]))

    def not_ours(self, make):
        """Runs `make`, a fill the venue makes of an order that is not ours to book; its cash stays apart."""
        before = self.now() if self.kept else None
        out = make()
        if self.kept:
            self.refused += self.now() - before
        return out

    def check(self, db):
        if not self.kept:
            return
        con = sqlite3.connect(db)
        try:
            rows = con.execute("SELECT fill_id, order_side, price, size, fee FROM fills").fetchall()
            undone = set()
            if con.execute("SELECT 1 FROM sqlite_master WHERE name = 'fill_reversals'").fetchone():
                undone = {r[0] for r in con.execute("SELECT fill_id FROM fill_reversals")}
        finally:
            con.close()
        flow = Fraction(0)
        for fill_id, side, price, size, fee in rows:
            if fill_id in undone:
                continue
            assert side in ("buy", "sell"), side
            value = Fraction(str(price)) * Fraction(str(size))
            flow += (-value if side == "buy" else value) - Fraction(str(fee))
        moved = self.now() - self.start
        assert float(moved - self.refused) == pytest.approx(float(flow), abs=1e-9), \
            (f"the venue's cash moved {float(moved):.6f} ({float(self.refused):.6f} of it by fills not ours), "
             f"the journal's fills say {float(flow):.6f}")


def _held(e, market):
    return sum(p.size for p in e.positions_for_market(market))


def _warns(lines, order_id):
    """The refusals of a fill of the order told at WARN."""
    return [x for x in lines if " WARN " in x and f'order_id="{order_id}"' in x and ("refused" in x or "not booked" in x)]


def _poll(e, times=3):
    for _ in range(times):
        e.poll_fills()
        time.sleep(0.02)


def _check_fees(e, venue, market, n):
    """The fees of the venue's `n` fills of our orders in the market are all the position has realized."""
    if FEE[venue] is None:
        return
    realized = sum(p.realized_pnl for p in e.positions_for_market(market))
    assert realized == pytest.approx(-n * FEE[venue])


def _engines(*es):
    for e in reversed(es):
        if e is not None:
            e._shutdown()


def _case(venue, tmp_path):
    """The venue's set-up, its fake mounted, the fake's cash watched, and the journal's path."""
    v = VENUES[venue]
    m = v.mount()
    return v, m, _Cash(venue, m), str(tmp_path / "journal.db")


def _restarted(v, m, db):
    """A new process's engine on the journal: state recovered, the venue polled."""
    e = v.engine(m, db_path=db)
    e.recover_state()
    _poll(e)
    return e


def _clean_stop_after_an_unheard_fill(venue, tmp_path, capfd):
    # The first run books one part; the venue fills another the run never hears; the run stops cleanly
    # (its order cancelled at the venue and closed in the journal). The closed order is still ours.
    v, m, cash, db = _case(venue, tmp_path)
    first = v.engine(m, db_path=db)
    second = None
    try:
        mine = first.submit_order(v.order(1))
        market = first.open_orders()[0].market_id
        FILL[venue](m, mine, PART[venue], time.time(), True, 1)
        end = time.time() + 10
        while first.poll_fills() == 0 and time.time() < end:
            time.sleep(0.01)
        FILL[venue](m, mine, PART[venue], time.time() + 1, False, 2)
        first._shutdown()
        capfd.readouterr()
        second = _restarted(v, m, db)
        assert _held(second, market) == pytest.approx(2 * PART[venue])
        assert len([f for f in second.recent_fills() if f.order_id == mine]) == 1  # the new one, once
        _check_fees(second, venue, market, 2)
        assert _warns(capfd.readouterr().out.splitlines(), mine) == []
        cash.check(db)
    finally:
        _engines(first, second)


def _crash_with_fills_journalled(venue, tmp_path, capfd):
    # The first run books a part and then dies without its shutdown's cancel; the venue fills the rest of the
    # order; the next process reads it: the order's journalled part is counted once against its size.
    v, m, cash, db = _case(venue, tmp_path)
    crashed = v.engine(m, db_path=db)
    second = None
    try:
        mine = crashed.submit_order(v.order())
        [order] = crashed.open_orders()
        FILL[venue](m, mine, PART[venue], time.time(), True, 1)
        end = time.time() + 10
        while crashed.poll_fills() == 0 and time.time() < end:
            time.sleep(0.01)
        rest = order.size - PART[venue]
        FILL[venue](m, mine, rest, time.time() + 1, False, 2)
        capfd.readouterr()
        # The crashed process is never asked again: it only holds on to the account's orders.
        second = _restarted(v, m, db)
        assert _held(second, order.market_id) == pytest.approx(order.size)
        assert second.open_orders() == []
        _check_fees(second, venue, order.market_id, 2)
        out = capfd.readouterr().out
        assert "more than its order has left" not in out and _warns(out.splitlines(), mine) == []
        cash.check(db)
    finally:
        _engines(second, crashed)


# Venues that look a held order up by the client id it was sent under, and
# how each names its orders (the held one is the next after the one placed).
NEXT_ID = {
    "hyperliquid": lambda placed: str(int(placed) + 1),
    "coinbase": lambda placed: f"cb-{int(placed[3:]) + 1:04d}",
    "kalshi": lambda placed: f"ord-{int(placed[4:]) + 1}",
    "ibkr": lambda placed: str(int(placed) + 1),
}


def _alpaca_open_ids(m):
    """The account's open orders as Alpaca lists them (GET /v2/orders)."""
    import test_alpaca as ap_t

    url = urllib.parse.urlsplit(m.url)
    con = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
    try:
        con.request("GET", url.path.rstrip("/") + "/v2/orders?status=open",
                    headers={"APCA-API-KEY-ID": ap_t.KEY, "APCA-API-SECRET-KEY": ap_t.SECRET})
        return [o["id"] for o in json.loads(con.getresponse().read())]
    finally:
        con.close()


def _place_held(v, venue, m, e):
    """An order the venue placed whose answer and first look-up were lost: the engine holds it. Returns
    (the market, the venue's id of the held order, its size)."""
    placed = e.submit_order(v.order())
    market = e.open_orders()[0].market_id
    before = set(_alpaca_open_ids(m)) if venue == "alpaca" else None
    if venue == "polymarket":
        # The order is placed and its answer lost; its look-up by hash and the open orders fail meanwhile.
        m.call("apply_then", reply(500, body="boom"))
        m.call("fail_order_reads", 2)
    elif venue == "ibkr":
        # The order is placed and its answer lost; the look-up by its cOID (the session's orders) fails.
        m.call("apply_then", reply(500, body="boom"))
        m.script("GET", "/iserver/account/orders", reply(500, body="boom"))
    else:
        lose_answer(m, venue, True)
    with pytest.raises(zorvane.OrderOutcomeUnknownError):
        e.submit_order(v.order(1))
    [size] = [o.size for o in e.open_orders() if o.id != placed]
    if venue == "alpaca":
        [held] = set(_alpaca_open_ids(m)) - before
    elif venue == "polymarket":
        held = m.call("order_ids")[-1]
    else:
        held = NEXT_ID[venue](placed)
    return market, held, size


def _unknown_outcome_then_fill(venue, tmp_path, capfd):
    # The venue fills the held order: the next poll asks the venue about it first, and its fill is ours.
    v, m, cash, db = _case(venue, tmp_path)
    e = v.engine(m, db_path=db)
    try:
        market, held, _ = _place_held(v, venue, m, e)
        FILL[venue](m, held, PART[venue], time.time(), False, 1)
        capfd.readouterr()
        _poll(e)
        assert _held(e, market) == pytest.approx(PART[venue])
        assert [f.order_id for f in e.recent_fills()] == [held]
        _check_fees(e, venue, market, 1)
        assert _warns(capfd.readouterr().out.splitlines(), held) == []
        cash.check(db)
    finally:
        e._shutdown()


def _unknown_outcome_then_fill_while_down(venue, tmp_path, capfd):
    # The process dies with the order held and the venue fills all of it meanwhile: the restart asks the
    # venue about it again before reading fills, and its fill is ours.
    v, m, cash, db = _case(venue, tmp_path)
    crashed = v.engine(m, db_path=db)
    second = None
    try:
        market, held, size = _place_held(v, venue, m, crashed)
        FILL[venue](m, held, size, time.time(), False, 1)
        capfd.readouterr()
        second = _restarted(v, m, db)
        assert _held(second, market) == pytest.approx(size)
        assert [f.order_id for f in second.recent_fills()] == [held]
        assert held not in [o.id for o in second.open_orders()]
        _check_fees(second, venue, market, 1)
        assert _warns(capfd.readouterr().out.splitlines(), held) == []
        cash.check(db)
    finally:
        _engines(second, crashed)


def _another_programs_order_filled_while_down(venue, tmp_path, capfd):
    # Another program on the same account fills an order whole while the trader is down: not open at the
    # restart, so nothing adopts it. Its fill is refused, told once; ours is booked.
    v, m, cash, db = _case(venue, tmp_path)
    other = v.engine(m)
    first = v.engine(m, db_path=db)
    second = None
    try:
        mine = first.submit_order(v.order(1))
        market = first.open_orders()[0].market_id
        FILL[venue](m, mine, PART[venue], time.time(), True, 1)
        end = time.time() + 10
        while first.poll_fills() == 0 and time.time() < end:
            time.sleep(0.01)
        first._shutdown()
        theirs = other.submit_order(v.order(2))
        [size] = [o.size for o in other.open_orders() if o.id == theirs]
        # On Polymarket as a maker: the trade's maker entry then carries the account's owner id.
        if venue == "polymarket":
            cash.not_ours(lambda: m.call("fill", theirs, size, maker=True, match_time=str(int(time.time() + 1)),
                                         push=False))
        else:
            cash.not_ours(lambda: FILL[venue](m, theirs, size, time.time() + 1, False, 2))
        capfd.readouterr()
        second = _restarted(v, m, db)
        assert _held(second, market) == pytest.approx(PART[venue])
        assert [f for f in second.recent_fills() if f.order_id == theirs] == []
        lines = [ANSI.sub("", x) for x in capfd.readouterr().out.splitlines()]
        told = [x for x in lines if " WARN " in x and theirs in x]
        assert len(told) == 1, told
        cash.check(db)
    finally:
        _engines(other, first, second)


def _adopted_order_with_early_fills(venue, tmp_path, capfd):
    # Another session's order, filled in part before the journal's newest fill and again while the trader
    # was down: the restart adopts it and reads both of its fills.
    v, m, cash, db = _case(venue, tmp_path)
    other = v.engine(m)
    first = v.engine(m, db_path=db)
    second = None
    try:
        theirs = other.submit_order(v.order(1))
        market = other.open_orders()[0].market_id
        FILL[venue](m, theirs, PART[venue], time.time(), False, 1)
        mine = first.submit_order(v.order())
        [size] = [o.size for o in first.open_orders()]
        FILL[venue](m, mine, size, time.time() + 5, True, 2)
        end = time.time() + 10
        while first.poll_fills() == 0 and time.time() < end:
            time.sleep(0.01)
        FILL[venue](m, theirs, PART[venue], time.time() + 6, False, 3)
        second = _restarted(v, m, db)
        assert zorvane.unread_fills(second) == []
        assert _held(second, market) == pytest.approx(size + 2 * PART[venue])
        assert {o.id: o.filled_size for o in second.open_orders()} == {theirs: pytest.approx(2 * PART[venue])}
        _check_fees(second, venue, market, 3)
        cash.check(db)
    finally:
        _engines(other, first, second)


# How a fake lists an order placed outside any engine of ours with a given
# creation time (None: the venue gives none); returns its id. Alpaca's is one
# the venue holds; on the others another session places it and the venue's
# listings give the time asked.
def _alpaca_listed(m, when, other):
    return m.call("add_order", "AAPL", 10.0, limit_price=187.5, submitted_at=None if when is None else
                  time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(when)) + "Z")


def _listed_by_another(venue):
    def listed(m, when, other):
        theirs = other.submit_order(VENUES[venue].order(1))
        m.call("list_created", theirs, when)
        return theirs
    return listed


LISTED_AT = {"alpaca": _alpaca_listed, **{v: _listed_by_another(v) for v in ("hyperliquid", "kalshi", "polymarket",
                                                                             "coinbase")}}
NOT_LISTED_AT = {
    "ibkr": "the venue lists no creation time: the adopted-order case above is its absent time",
}


def _listed_creation_time(venue, tmp_path, ahead):
    if venue not in LISTED_AT:
        pytest.skip(NOT_LISTED_AT[venue])
    v, m, cash, db = _case(venue, tmp_path)
    other = None if venue == "alpaca" else v.engine(m)
    first = v.engine(m, db_path=db)
    second = None
    try:
        theirs = LISTED_AT[venue](m, time.time() + 3600 if ahead else None, other)
        FILL[venue](m, theirs, PART[venue], time.time(), False, 1)
        mine = first.submit_order(v.order())
        [order] = first.open_orders()
        FILL[venue](m, mine, order.size, time.time() + 5, True, 2)
        end = time.time() + 10
        while first.poll_fills() == 0 and time.time() < end:
            time.sleep(0.01)
        second = _restarted(v, m, db)
        assert zorvane.unread_fills(second) == []
        assert _held(second, order.market_id) == pytest.approx(order.size + PART[venue])
        cash.check(db)
    finally:
        _engines(other, first, second)


# How a fake lists an order open again after its cancel was answered as taken
# (Alpaca's DELETE /v2/orders/{id} only accepts the request; Coinbase's
# batch_cancel and IBKR's DELETE answer a request, not the order's end: the
# order may still rest). None of the others' cancel answers name an order
# cancelled before it is.
LISTED_OPEN_AGAIN = {
    "alpaca": lambda m, oid: m.call("set_status", oid, "partially_filled"),
    "coinbase": lambda m, oid: m.call("set_status", oid, "OPEN"),
    "ibkr": lambda m, oid: m.call("set_status", oid, "Submitted", push=False),
}
NOT_LISTED_OPEN_AGAIN = {
    "hyperliquid": "the venue's cancel answers the order's end (status canceled); the fake keeps no order "
                   "resting after it",
    "kalshi": "the venue's cancel answers the order itself in its canceled state; the fake keeps no order "
              "resting after it",
    "polymarket": "the venue's cancel answers the hashes it cancelled; the fake keeps no order resting after it",
}


def _journal_closed_order_listed_open(venue, tmp_path, capfd):
    # The clean stop's cancel was answered as done and journalled, yet the venue still lists the order open:
    # the restart takes it back under its own id and fills (not adopted as another program's); its next fill
    # lands on it and the kill switch reaches it.
    if venue not in LISTED_OPEN_AGAIN:
        pytest.skip(NOT_LISTED_OPEN_AGAIN[venue])
    v, m, cash, db = _case(venue, tmp_path)
    first = v.engine(m, db_path=db)
    second = None
    try:
        mine = first.submit_order(v.order())
        [order] = first.open_orders()
        FILL[venue](m, mine, PART[venue], time.time(), True, 1)
        end = time.time() + 10
        while first.poll_fills() == 0 and time.time() < end:
            time.sleep(0.01)
        first._shutdown()
        assert not v.live(m, mine)
        LISTED_OPEN_AGAIN[venue](m, mine)
        capfd.readouterr()
        second = v.engine(m, db_path=db)
        second.recover_state()
        [back] = second.open_orders()
        assert (back.id, back.size, back.filled_size) == (mine, order.size, pytest.approx(PART[venue]))
        assert zorvane.last_reconciliation(second)["adopted"] == 0
        FILL[venue](m, mine, PART[venue], time.time() + 1, False, 2)
        _poll(second)
        [back] = second.open_orders()
        assert back.filled_size == pytest.approx(2 * PART[venue])
        assert _held(second, order.market_id) == pytest.approx(2 * PART[venue])
        _check_fees(second, venue, order.market_id, 2)
        second.activate_kill_switch("test")
        assert not v.live(m, mine) and second.open_orders() == []
        out = ANSI.sub("", capfd.readouterr().out)
        assert "adopted" not in out and _warns(out.splitlines(), mine) == []
        cash.check(db)
    finally:
        _engines(first, second)


def _fill_past_a_closed_orders_left(venue, tmp_path, capfd):
    # The clean stop cancelled the order with a part booked; the venue then tells a fill of all its size:
    # past what the closed order has left, refused and told once at WARN; the booked part stands.
    v, m, cash, db = _case(venue, tmp_path)
    first = v.engine(m, db_path=db)
    second = None
    try:
        mine = first.submit_order(v.order())
        [order] = first.open_orders()
        FILL[venue](m, mine, PART[venue], time.time(), True, 1)
        end = time.time() + 10
        while first.poll_fills() == 0 and time.time() < end:
            time.sleep(0.01)
        first._shutdown()
        # past what the closed order has left: the venue's ledger moves, the engine must not book it
        cash.not_ours(lambda: FILL[venue](m, mine, order.size, time.time() + 1, False, 2))
        capfd.readouterr()
        second = _restarted(v, m, db)
        assert _held(second, order.market_id) == pytest.approx(PART[venue])
        assert [f for f in second.recent_fills() if f.order_id == mine] == []
        lines = [ANSI.sub("", x) for x in capfd.readouterr().out.splitlines()]
        assert len(_warns(lines, mine)) == 1, lines
        cash.check(db)
    finally:
        _engines(first, second)


def _another_programs_order_cancelled_with_ours(venue, tmp_path, capfd):
    # A cancel by market reaches another program's order in the market too (the venue lists it): its answer
    # closes only ours in the engine, and that order's fill (made before the cancel) is still not ours.
    v, m, cash, db = _case(venue, tmp_path)
    other = v.engine(m)
    e = v.engine(m, db_path=db)
    try:
        mine = e.submit_order(v.order())
        market = e.open_orders()[0].market_id
        theirs = other.submit_order(v.order(1))
        if venue == "polymarket":
            cash.not_ours(lambda: m.call("fill", theirs, PART[venue], maker=True, match_time=str(int(time.time())),
                                         push=False))
        else:
            cash.not_ours(lambda: FILL[venue](m, theirs, PART[venue], time.time(), False, 1))
        capfd.readouterr()
        e.cancel_market(market)
        assert not v.live(m, mine) and e.open_orders() == []
        report = zorvane.last_cancel_report(e)
        assert report.confirmed[venue] == [mine]
        _poll(e)
        assert e.recent_fills() == [] and _held(e, market) == 0.0
        lines = [ANSI.sub("", x) for x in capfd.readouterr().out.splitlines()]
        told = [x for x in lines if " WARN " in x and theirs in x and ("refused" in x or "not booked" in x)]
        assert len(told) == 1, lines
        cash.check(db)
    finally:
        _engines(other, e)


# The table: each case on each live venue.
CASES = {
    "clean_stop_after_an_unheard_fill": _clean_stop_after_an_unheard_fill,
    "crash_with_fills_journalled": _crash_with_fills_journalled,
    "unknown_outcome_then_fill": _unknown_outcome_then_fill,
    "unknown_outcome_then_fill_while_down": _unknown_outcome_then_fill_while_down,
    "another_programs_order_filled_while_down": _another_programs_order_filled_while_down,
    "adopted_order_with_early_fills": _adopted_order_with_early_fills,
    "listed_creation_time_future": lambda venue, tmp_path, capfd: _listed_creation_time(venue, tmp_path, True),
    "listed_creation_time_absent": lambda venue, tmp_path, capfd: _listed_creation_time(venue, tmp_path, False),
    "journal_closed_order_listed_open": _journal_closed_order_listed_open,
    "fill_past_a_closed_orders_left": _fill_past_a_closed_orders_left,
    "another_programs_order_cancelled_with_ours": _another_programs_order_cancelled_with_ours,
}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("venue", LIVE)
def test_restart_books_exactly_the_accounts_own_fills(venue, case, tmp_path, capfd):
    CASES[case](venue, tmp_path, capfd)
