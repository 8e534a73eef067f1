"""Stream families the grades bench adds to queue_truth's kinds: markets whose
activity a coarse record hides most, each a seeded full-resolution stream on
queue_truth's exact book (so the grades bench cuts it down to every grade as
a recording or an archive would).

* ``bursts``: the balanced market, its events in bursts (30 to 150 events a
  few milliseconds apart, market orders three times as frequent) between
  lulls of half a second to four seconds: many changes inside one second.
* ``whales``: the balanced market, and now and then a whale: a market order
  of 40 to 120 lots sweeping several levels (leaning toward the fair value,
  as the others do), or a limit order of 40 to 100 lots at the touch.
* ``spoofing``: the balanced market with a spoofer: orders of 30 to 80 lots
  a tick or two behind the touch, cancelled 5 to 40 events later, never
  meant to trade (pulled when the touch comes to them).

``generate(family, n_events, seed)`` gives what the grades bench reads of a
stream (``tapes[0].times`` in queue_truth's units, ``per_event()``); its clock
is queue_truth's, slowed as the bench slows it.
"""

from __future__ import annotations

import math
import random

import queue_truth as qt

FAMILIES = ("bursts", "whales", "spoofing")


class _Stream:
    def __init__(self, kind, seed, n_events, tape):
        self.kind, self.seed, self.n_events, self.tapes = kind, seed, n_events, [tape]

    def per_event(self):
        return self.tapes[0].per_event()


class _Market(qt._Market):
    """queue_truth's balanced market with one family's extra actors."""

    def __init__(self, family, key):
        self.family = family
        self.extra = random.Random("extra:" + key)
        self.spoofs = []  # (order id, event to pull it at)
        self.calm = dict(qt.KINDS["balanced"])
        self.busy = {**self.calm, "mu": self.calm["mu"] * 3}
        self.bursting = False
        super().__init__("balanced", key)

    def _record_market(self, ev, buy, size):
        book = self.book
        side = 0 if buy else 1
        sizes = book.sizes[side]
        ticks = sorted(sizes, reverse=bool(side))
        room = sum(sizes[t] for t in ticks[:-1]) if len(ticks) > 1 else sizes[ticks[0]] - 1
        size = min(size, room)
        if size <= 0:
            return
        prints, _ = book.market(buy, size)
        if ev >= 1:
            for t, taken, left in prints:
                self.trades.append((ev, t, taken, 1 if buy else 0))
                self.depth.append((ev, side, t, left))

    def _record_add(self, ev, is_bid, tick, size):
        if not qt.MIN_TICK <= tick <= qt.MAX_TICK:
            return None
        new = self.book.add(is_bid, tick, size, ev + qt.WARM_UP - 1)
        if ev >= 1:
            self.depth.append((ev, is_bid, tick, new))
        return self.book.next_id

    def _record_cancel(self, ev, oid):
        is_bid, tick = self.book.orders[oid][0], self.book.orders[oid][1]
        if len(self.book.sizes[is_bid]) <= 1 and len(self.book.levels[is_bid][tick]) <= 1:
            return  # a side keeps an order
        _, t, _, left = self.book.cancel(oid)
        if ev >= 1:
            self.depth.append((ev, is_bid, t, left))

    def step(self, ev):
        book, x = self.book, self.extra
        if self.family == "bursts":
            self.p = self.busy if self.bursting else self.calm
        elif self.family == "whales":
            bb, ba = book.best(1), book.best(0)
            r = x.random()
            if bb is not None and ba is not None and r < 0.006:
                self.book.now = ev
                if r < 0.003:
                    buy = x.random() < 1.0 / (1.0 + math.exp(-self.p["lean"] * (self.fair - (bb + ba) / 2)))
                    self._record_market(ev, buy, x.randint(40, 120))
                else:
                    is_bid = x.random() < 0.5
                    self._record_add(ev, int(is_bid), bb if is_bid else ba, x.randint(40, 100))
                return
        elif self.family == "spoofing":
            bb, ba = book.best(1), book.best(0)
            for k, (oid, until) in enumerate(self.spoofs):
                if oid not in book.orders:
                    del self.spoofs[k]  # taken after all
                    return self.step(ev)
                is_bid, tick = book.orders[oid][0], book.orders[oid][1]
                near = bb is not None and ba is not None and (tick >= bb if is_bid else tick <= ba)
                if until <= ev or near:
                    del self.spoofs[k]
                    self.book.now = ev
                    self._record_cancel(ev, oid)
                    return
            if bb is not None and ba is not None and len(self.spoofs) < 3 and x.random() < 0.01:
                self.book.now = ev
                is_bid = x.random() < 0.5
                tick = bb - x.randint(1, 2) if is_bid else ba + x.randint(1, 2)
                oid = self._record_add(ev, int(is_bid), tick, x.randint(30, 80))
                if oid is not None:
                    self.spoofs.append((oid, ev + x.randint(5, 40)))
                return
        super().step(ev)


def _burst_times(n_events, rng):
    """Event times (queue_truth's units: the bench's seconds / 100), and per event whether it is in a burst."""
    times, busy = [0.0], [False]
    t = 0.0
    while len(times) <= n_events:
        for _ in range(rng.randint(30, 150)):
            t += rng.uniform(0.002, 0.015) / 100.0
            times.append(t)
            busy.append(True)
        t += rng.uniform(0.5, 4.0) / 100.0
        for _ in range(rng.randint(0, 6)):
            times.append(t)
            busy.append(False)
            t += rng.uniform(0.2, 1.0) / 100.0
    return times[:n_events + 1], busy[:n_events + 1]


def generate(family, n_events, seed):
    if family not in FAMILIES:
        raise ValueError(f"family must be one of {', '.join(FAMILIES)}, not {family!r}")
    key = f"{family}:{seed}"
    if family == "bursts":
        times, busy = _burst_times(n_events, random.Random("clock:" + key))
    else:
        times, busy = [k * qt.STEP for k in range(n_events + 1)], None
    m = _Market(family, key)  # warmed up, its opening book recorded as event 0
    for k in range(1, n_events + 1):
        m.bursting = bool(busy and busy[k])
        m.book.now = k
        m.step(k)
    return _Stream(family, seed, n_events, qt.Tape(family, times, m.trades, m.depth))
