"""Orders held under their client id after a lost reply, settled once the
venue answers again: on each venue that looks an order up by its client id
(Alpaca, Coinbase, Hyperliquid, Kalshi), the next bulk cancel asks the venue
about the held order. Found, the order takes the venue's id (and closes when
the venue has finished it); unknown to a venue that answered the order's
request, it closes as never placed; while the venue cannot say, it stays
open and "still live"."""
import sqlite3

import pytest

import zorvane
from fakes.kit import reply
from test_bulk_cancels import VENUES

# How each venue loses the answer to an order request: the reply (the venue
# answered, so an order it does not know was never placed), and the request
# path the order is posted to.
LOST = {
    "alpaca": (reply(503, body="busy"), "/v2/orders"),
    "coinbase": (reply(503, body="busy"), "/orders"),
    "hyperliquid": (reply(200, body="<html>"), "/exchange"),
    "kalshi": (reply(503, body="busy"), "/portfolio/events/orders"),
}
# The look-up by client id: its request, and how many requests on that same
# path a bulk cancel sends before it (the venue's list of open orders).
LOOKUP = {
    "alpaca": (("GET", "/v2/orders:by_client_order_id"), 0),
    "coinbase": (("GET", "/orders/historical/batch"), 1),
    "hyperliquid": (("POST", "/info"), 1),
    "kalshi": (("GET", "/portfolio/orders"), 1),
}
HELD = sorted(LOST)


def fail_lookups(m, venue, times=1):
    (method, path), _ = LOOKUP[venue]
    m.script(method, path, *[reply(500, body="look-up down")] * times)


def lose_answer(m, venue, applied):
    """The next order's answer is lost and its look-up fails: the engine holds it."""
    answer, path = LOST[venue]
    if not applied:
        m.script("POST", path, answer)
    else:
        m.call("after_apply" if venue in ("hyperliquid", "kalshi") else "apply_then", answer)
    fail_lookups(m, venue)


def journal(db, order_id):
    """The order's journal rows as (status, status_reason), oldest first."""
    with sqlite3.connect(db) as con:
        return con.execute("SELECT status, status_reason FROM order_events WHERE order_id = ? ORDER BY id",
                           (order_id,)).fetchall()


@pytest.fixture
def held(request, tmp_path):
    """(venue, fake, engine, the held order's client id, an order placed before it)."""
    venue, applied = request.param
    v = VENUES[venue]
    m = v.mount()
    e = v.engine(m, db_path=str(tmp_path / "journal.db"))
    # Placed first: the venue's rules and metadata are read, so the next
    # requests are the held order's own.
    placed = e.submit_order(v.order())
    lose_answer(m, venue, applied)
    with pytest.raises(zorvane.OrderOutcomeUnknownError) as info:
        e.submit_order(v.order(1))
    [client_id] = [o.id for o in e.open_orders() if o.id != placed]
    assert client_id in str(info.value)
    yield venue, m, e, client_id, placed, str(tmp_path / "journal.db")
    e._shutdown()


def venue_id_of(report, venue, known):
    [venue_id] = [i for i in report.confirmed[venue] if i not in known]
    return venue_id


@pytest.mark.parametrize("held", [(v, True) for v in HELD], ids=HELD, indirect=True)
def test_a_held_order_the_venue_placed_is_settled_by_the_next_bulk_cancel(held):
    venue, m, e, client_id, placed, db = held
    e.cancel_all()
    report = zorvane.last_cancel_report(e)
    assert report.all_confirmed and report.still_live[venue] == []
    venue_id = venue_id_of(report, venue, {placed, client_id})
    assert not VENUES[venue].live(m, venue_id) and e.open_orders() == []
    # The client id's last row closes it as the venue's order; the venue id's rows carry on.
    status, reason = journal(db, client_id)[-1]
    assert status == "canceled" and reason.startswith(f"settled: {venue} holds it as order {venue_id}")
    assert journal(db, venue_id)[-1][0] == "canceled"


@pytest.mark.parametrize("held", [(v, True) for v in HELD], ids=HELD, indirect=True)
def test_a_held_order_the_venue_cancelled_meanwhile_is_no_longer_live(held):
    # The case: the account's orders were all cancelled elsewhere
    # (another session, the venue's site) while this engine held the order.
    venue, m, e, client_id, placed, db = held
    other = VENUES[venue].engine(m)
    try:
        other.cancel_all()
    finally:
        other._shutdown()
    market = [o for o in e.open_orders() if o.id == client_id][0].market_id
    e.cancel_market(market)
    report = zorvane.last_cancel_report(e)
    assert report.all_confirmed and client_id not in report.confirmed[venue]
    venue_id = venue_id_of(report, venue, {placed})
    assert e.open_orders() == [] and not VENUES[venue].live(m, venue_id)
    status, reason = journal(db, venue_id)[-1]
    assert status == "canceled" and reason.startswith("closed at the venue")


@pytest.mark.parametrize("held", [(v, False) for v in HELD], ids=HELD, indirect=True)
def test_a_held_order_the_venue_never_placed_closes_as_never_placed(held):
    venue, m, e, client_id, placed, db = held
    e.cancel_all()
    report = zorvane.last_cancel_report(e)
    assert report.all_confirmed and report.confirmed[venue] == [placed]
    assert e.open_orders() == []
    status, reason = journal(db, client_id)[-1]
    assert status == "rejected" and reason.startswith(f"never placed: {venue} does not know its client order id ")


@pytest.mark.parametrize("held", [(v, True) for v in HELD], ids=HELD, indirect=True)
def test_a_held_order_stays_live_while_the_venue_cannot_say(held):
    venue, m, e, client_id, placed, db = held
    fail_lookups(m, venue, times=1 + LOOKUP[venue][1])
    e.cancel_all()
    report = zorvane.last_cancel_report(e)
    assert client_id in report.still_live[venue] and not report.all_confirmed
    assert client_id in [o.id for o in e.open_orders()]
    status, reason = journal(db, client_id)[-1]
    assert status == "submitted" and "cancel not confirmed" in reason
    # The venue's next answer settles it.
    e.cancel_all()
    report = zorvane.last_cancel_report(e)
    assert report.all_confirmed and e.open_orders() == []
    assert client_id not in report.confirmed[venue] and report.confirmed[venue]
    assert journal(db, client_id)[-1][1].startswith(f"settled: {venue} holds it as order ")


def test_a_hyperliquid_order_whose_request_went_unanswered_is_not_called_never_placed(tmp_path):
    # No answer at all: the request may still have been on its way, so an
    # order the venue does not know (yet) stays held rather than guessed gone.
    v = VENUES["hyperliquid"]
    m = v.mount()
    e = v.engine(m)
    try:
        e.submit_order(v.order())
        m.script("POST", "/exchange", reply(close=True))
        with pytest.raises(zorvane.OrderOutcomeUnknownError):
            e.submit_order(v.order(1))
        [client_id] = [o.id for o in e.open_orders() if not o.id.isdigit()]
        e.cancel_all()
        report = zorvane.last_cancel_report(e)
        assert report.still_live["hyperliquid"] == [client_id]
        assert [o.id for o in e.open_orders()] == [client_id]
    finally:
        e._shutdown()


@pytest.mark.parametrize("held", [(v, True) for v in HELD] + [(v, False) for v in HELD],
                         ids=[f"{v}-placed" for v in HELD] + [f"{v}-never-placed" for v in HELD], indirect=True)
def test_cancelling_a_held_order_by_its_client_id_asks_the_venue_first(held, request):
    # The venue knows the order by another id: a cancel of the client id
    # must neither miss the live order nor take it for gone.
    venue, m, e, client_id, placed, db = held
    applied = request.node.callspec.params["held"][1]
    e.cancel(client_id)
    assert [o.id for o in e.open_orders()] == [placed]
    status, reason = journal(db, client_id)[-1]
    if applied:
        assert status == "canceled" and reason.startswith(f"settled: {venue} holds it as order ")
        venue_id = reason.removeprefix(f"settled: {venue} holds it as order ").split(" ")[0]
        assert not VENUES[venue].live(m, venue_id) and journal(db, venue_id)[-1][0] == "canceled"
    else:
        assert status == "rejected" and reason.startswith("never placed: ")


@pytest.mark.parametrize("held", [(v, True) for v in HELD], ids=HELD, indirect=True)
def test_a_held_order_the_venue_cannot_say_about_is_not_cancelled_blind(held):
    venue, m, e, client_id, placed, db = held
    fail_lookups(m, venue)
    with pytest.raises(zorvane.VenueError, match="order outcome unknown: .* so it was not cancelled"):
        e.cancel(client_id)
    assert client_id in [o.id for o in e.open_orders()]
    e.cancel(client_id)  # the venue answers now
    assert [o.id for o in e.open_orders()] == [placed]
