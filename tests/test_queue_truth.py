"""The exact-queue truth of the queue benches, and book_sim held to it.

The truth (benches/queue_truth.py) keeps every order of a book in first-in-
first-out queues with a one-lot quoter's lots in their exact places; the
comparison replays the stream it emits into book_sim with the trade prints
and scores the same quoter's lots and P&L against the truth's.
"""

import math
import sys
from pathlib import Path

import pytest

import _zorvane as z

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benches"))

import queue_sims as qs  # noqa: E402
import queue_truth as qt  # noqa: E402

BID, ASK = 1, 0


def book_with(levels):
    """An ExactBook from (is_bid, tick, [sizes in arrival order]) rows;
    returns the book and the order ids per row."""
    book = qt.ExactBook()
    ids = []
    for is_bid, tick, sizes in levels:
        row = []
        for s in sizes:
            book.add(is_bid, tick, s, 0)
            row.append(book.next_id)
        ids.append(row)
    return book, ids


def queue_of(book, is_bid, tick):
    return list(book.levels[is_bid].get(tick, {}).items())


class TestExactBook:
    def test_a_market_order_takes_from_the_front_in_arrival_order(self):
        book, [[a, b, c]] = book_with([(BID, 50, [3, 2, 4])])
        prints, reached = book.market(False, 4)
        assert prints == [(50, 4, 5)]
        assert queue_of(book, BID, 50) == [(b, 1), (c, 4)]  # a gone, b partly taken, c untouched
        assert reached == []
        assert a not in book.orders and book.orders[b][2] == 1

    def test_a_market_order_sweeps_levels_best_first(self):
        book, [[a, b], [c], _] = book_with([(ASK, 51, [3, 2]), (ASK, 52, [4]), (ASK, 54, [6])])
        prints, _ = book.market(True, 7)
        assert prints == [(51, 5, 0), (52, 2, 2)]  # level 51 emptied, 52 partly taken, 54 not reached
        assert 51 not in book.sizes[ASK] and book.sizes[ASK] == {52: 2, 54: 6}
        assert book.best(ASK) == 52 and queue_of(book, ASK, 52) == [(c, 2)]

    def test_a_cancel_from_the_middle_keeps_the_rest_in_order(self):
        book, [[a, b, c]] = book_with([(BID, 50, [3, 2, 4])])
        assert book.cancel(b) == (BID, 50, 2, 7)
        assert queue_of(book, BID, 50) == [(a, 3), (c, 4)]
        assert book.cancel(a) == (BID, 50, 3, 4) and book.cancel(c) == (BID, 50, 4, 0)
        assert book.sizes[BID] == {} and book.live == []

    @pytest.mark.parametrize("events, reached", [
        # (action, argument): cancels by row position, market sells by size.
        ([("sell", 5)], False),                            # exactly the volume ahead: the lot is next, not taken
        ([("sell", 6)], True),                             # one more reaches it
        ([("cancel", 1), ("sell", 3)], False),             # a cancel ahead of it moves it up by that order
        ([("cancel", 1), ("sell", 4)], True),
        ([("cancel", 2), ("sell", 5)], False),             # a cancel behind it does not
        ([("cancel", 2), ("sell", 6)], True),              # ... and sweeps on to the next level through it
        ([("sell", 2), ("sell", 3), ("sell", 1)], True),   # prints add up from the front
    ])
    def test_the_lot_is_reached_only_past_everything_ahead(self, events, reached):
        book, [[a, b]] = book_with([(BID, 50, [3, 2])])
        book.add(BID, 49, 10, 0)
        book.post(BID, 50, ev=0)  # behind a and b: 5 ahead
        book.add(BID, 50, 4, 0)  # behind the lot
        ids = [a, b, book.next_id]
        got = []
        for action, arg in events:
            if action == "cancel":
                book.cancel(ids[arg])
            else:
                got += [q.is_bid for q, _ in book.market(False, arg)[1]]
        assert got == ([BID] if reached else [])

    @pytest.mark.parametrize("sells, lots", [
        ([6], 2),         # 4 ahead: the 2 that pass them fill 2 of the 5 lots, the rest waits
        ([4, 3], 3),      # the first clears what is ahead, the second fills what passes
        ([10, 1], 5),     # the order is used up: no more than its size
        ([3], 0),
    ])
    def test_an_order_of_several_lots_fills_with_the_volume_that_passes_it(self, sells, lots):
        book, _ = book_with([(BID, 50, [4]), (BID, 49, [20])])
        quote = book.post(BID, 50, ev=0, size=5)
        book.add(BID, 50, 9, 0)  # behind it: takes nothing from it
        got = sum(n for s in sells for _, n in book.market(False, s)[1])
        assert got == lots and quote.left == 5 - lots

    def test_a_quote_alone_beyond_the_book_is_filled_by_what_reaches_its_price(self):
        book, _ = book_with([(BID, 49, [5]), (ASK, 52, [5])])
        quote = book.post(BID, 50, ev=0, size=3)  # nothing at 50: nothing ahead
        assert [n for _, n in book.market(False, 2)[1]] == [2]
        book.add(ASK, 50, 4, 0)  # an ask at its price trades with it
        assert book.hits[-1] == (quote, 1) and quote.left == 0 and quote.pid not in book.quotes

    def test_the_quoter_posts_at_the_touch_and_keeps_within_its_inventory(self):
        q = qt.Quoter()
        assert q.decide(50, 51) == (False, 50, False, 51)
        assert q.decide(50, 51) == (False, None, False, None)  # touch unchanged: lots stay
        assert q.decide(49, 51) == (True, 49, False, None)  # the bid moves with the touch
        q.inventory = qt.MAX_INVENTORY - 1
        q.filled(True)
        assert q.inventory == qt.MAX_INVENTORY
        assert q.decide(49, 51) == (False, None, False, None)  # at the limit: no new bid


class TestFamilies:
    @pytest.mark.parametrize("where", ["front", "back"])
    def test_cancels_take_the_chosen_end_of_a_level(self, where):
        stream = qt.generate(where, 3000, 2, quoter=False)
        m = qt._Market("balanced", "balanced:2", where, end_share=1.0)
        book = m.book
        taken = []
        orig = book.cancel

        def spy(oid):
            is_bid, tick = book.orders[oid][:2]
            level = list(book.levels[is_bid][tick])
            taken.append(oid == (level[0] if where == "front" else level[-1]))
            return orig(oid)
        book.cancel = spy
        for ev in range(1, 2001):
            m.step(ev)
        assert taken and all(taken)
        assert stream.tapes[0].depth[:50] != qt.generate("balanced", 3000, 2, quoter=False).depth[:50]

    def test_latency_holds_orders_and_cancels_back_on_the_run_clock(self):
        stream = qt.generate("latency5ms", 4000, 1)
        times = stream.times
        assert all(b > a for a, b in zip(times, times[1:]))
        gaps = sorted(b - a for a, b in zip(times, times[1:]))
        assert gaps[len(gaps) // 10] < 0.001 < gaps[-len(gaps) // 10] and gaps[-1] > 0.05  # bursts and lulls
        # No fill comes within the latency of the post it belongs to.
        for k, _, _, wait, _, _ in stream.truth.fills:
            assert times[k] - times[k - wait] > 0.005

    def test_two_markets_share_one_band_and_one_clock(self):
        stream = qt.generate("two_markets", 4000, 1)
        assert len(stream.tapes) == 2 and len(stream.order) == 2 * 4001
        when = [stream.tapes[i].times[k] for i, k in stream.order]
        assert when == sorted(when)
        truth = stream.truth
        assert {f[5] for f in truth.fills} == {0, 1}
        assert max(abs(i) for i in truth.inventory) <= qt.MAX_INVENTORY + 2  # the band, passed only by fills in flight
        assert truth.held[0] + truth.held[1] == truth.inventory[-1]


# When every cancel leaves from the back of its queue, only prints move an
# order up: the risk-averse queue function is then the exact queue, fill for
# fill, whatever the lot, latency or number of markets. With several lots
# and a latency, the rest of an order left alone at its price (its level
# traded away, its cancel on its way) meets an opposite order arriving at
# that price: it fills by that order's size, in both.
BACK_ONLY = dict(cancels="back", end_share=1.0)


@pytest.mark.skipif(not hasattr(z.Engine, "update_trades"),
                    reason="this build of Engine takes no trade prints (update_trades)")
@pytest.mark.parametrize("family", [
    pytest.param(qt.Family(**BACK_ONLY), id="one lot"),
    pytest.param(qt.Family(clock="irregular", latency=0.005, **BACK_ONLY), id="5 ms latency"),
    pytest.param(qt.Family(lot=5, max_inventory=50, **BACK_ONLY), id="5 lots"),
    pytest.param(qt.Family(("balanced", "balanced"), clock="irregular", latency=0.005, **BACK_ONLY),
                 id="two markets"),
    pytest.param(qt.Family(lot=5, max_inventory=50, clock="irregular", latency=0.005, **BACK_ONLY),
                 id="5 lots, 5 ms latency"),
])
def test_book_sim_risk_averse_is_the_exact_queue_when_cancels_leave_from_the_back(family):
    stream = qt.generate(family, 5000, 3)
    got, _ = qs.run_book_sim(stream, dict(fill_model="queue", fill_queue_func="risk_averse"))
    assert [tuple(f) for f in got.fills] == stream.truth.fills
    assert got.inventory == stream.truth.inventory


class TestStreams:
    @pytest.mark.parametrize("kind", list(qt.KINDS))
    def test_a_seed_gives_the_same_stream_and_truth(self, kind):
        a, b = qt.generate(kind, 2000, 7), qt.generate(kind, 2000, 7)
        assert a.trades == b.trades and a.depth == b.depth
        assert a.truth.fills == b.truth.fills and a.truth.inventory == b.truth.inventory
        assert qt.generate(kind, 2000, 8).depth != a.depth

    @pytest.mark.parametrize("kind", list(qt.KINDS))
    def test_the_stream_is_a_consistent_book_with_its_prints(self, kind):
        stream = qt.generate(kind, 3000, 1)
        prints, changes = stream.per_event()
        book = ({}, {})
        for k in range(stream.n_events + 1):
            before = {(b, t): book[b].get(t, 0) for b, t, _ in changes[k]}
            for is_bid, t, s in changes[k]:
                if s > 0:
                    book[is_bid][t] = s
                else:
                    book[is_bid].pop(t, None)
            if book[0] and book[1]:
                assert max(book[1]) < min(book[0]), f"crossed book after event {k}"
            for t, s, buy in prints[k]:
                side = 0 if buy else 1
                assert before[(side, t)] - book[side].get(t, 0) == s, f"print {t}x{s} at event {k}"
        truth = stream.truth
        assert len(truth.inventory) == stream.n_events + 1
        assert max(abs(i) for i in truth.inventory) <= qt.MAX_INVENTORY
        assert truth.lots > 0 and all(f[3] > 0 for f in truth.fills)


# The goals: with trade prints, book_sim fills at least 97 % of the truth's
# lots and makes the truth's P&L within 5 %, on every kind of stream. A stream
# must be long enough for its P&L to mean something: on 30,000 events the
# trending stream's true P&L is within a few ticks of zero, so a one-lot
# difference swings the ratio by more than 5 % (hftbacktest's own models miss
# there too). The queue model with its default power (fill_lambda 1) is held
# to the goals.
EVENTS = 100_000


@pytest.mark.skipif(not hasattr(z.Engine, "update_trades"),
                    reason="this build of Engine takes no trade prints (update_trades)")
@pytest.mark.parametrize("kind", list(qt.KINDS))
def test_book_sim_queue_model_with_prints_meets_the_truth(kind):
    stream = qt.generate(kind, EVENTS, 1)
    truth = stream.truth
    got, _ = qs.run_book_sim(stream, dict(fill_model="queue"), prints=True)
    assert all(f[4] == math.floor(f[4]) for f in got.fills), "fills of whole lots only"
    assert got.lots >= 0.97 * truth.lots, f"{got.lots} lots of the truth's {truth.lots}"
    assert abs(got.pnl() - truth.pnl()) <= 0.05 * abs(truth.pnl()), f"P&L {got.pnl():+.2f}, truth {truth.pnl():+.2f}"
    # Without the prints the same quotes fill only when the book crosses them:
    # a lower bound, never more than with them.
    book_only, _ = qs.run_book_sim(stream, dict(fill_model="queue"), prints=False)
    assert book_only.lots <= got.lots


@pytest.mark.skipif(not hasattr(z.Engine, "update_trades"),
                    reason="this build of Engine takes no trade prints (update_trades)")
@pytest.mark.parametrize("latency", [
    pytest.param({}, id="none given"),
    pytest.param(dict(entry_latency=0.0, cancel_latency=0.0), id="0 s"),
    pytest.param(dict(entry_latency=[(qt.T0, 0.0), (qt.T0 + 1e6, 0.0)],
                      cancel_latency=[(qt.T0, 0.0), (qt.T0 + 1e6, 0.0)]), id="rows of zeros"),
])
def test_a_latency_of_zero_in_any_form_is_the_exact_queue_on_shared_milliseconds(latency):
    """The irregular clock cut to whole milliseconds, so that bursts share
    their times: with no latency the truth's quoter acts between any two
    events, and so does book_sim's, whatever form the zero takes."""
    stream = qt.generate(qt.Family(clock="irregular", **BACK_ONLY), 5000, 3)
    for tape in stream.tapes:
        tape.times = [math.floor(t * 1000.0) / 1000.0 for t in tape.times]
    times = stream.tapes[0].times
    assert sum(a == b for a, b in zip(times, times[1:])) > 0.3 * len(times)  # many share a millisecond
    got, _ = qs.run_book_sim(stream, dict(fill_model="queue", fill_queue_func="risk_averse", **latency))
    assert [tuple(f) for f in got.fills] == stream.truth.fills
    assert got.inventory == stream.truth.inventory
