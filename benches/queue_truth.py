"""The exact queue: an order-by-order first-in-first-out simulator of a whole
limit order book, the truth the queue benches compare book simulators with.

Every order is kept: limit orders join the back of their price level, cancels
take a whole order out of wherever it stands (front, middle or back), market
orders take from the front of the opposite touch and sweep on to the next
levels while size is left. Market orders lean toward a hidden fair value, so a
quote at the touch is sometimes taken just before the price moves through it.

`generate(family, n_events, seed)` returns the stream as a feed would carry
it: per event, its time, the trade prints (price tick, size, aggressor) and
the level-2 changes (side, price tick, the level's new size), plus the outcome
of the quoter of `Quoter` run against the exact queue. The quoter's orders
take their place in the queue when they reach the venue and fill exactly with
the volume that passes every order ahead of them; like the simulators they
are compared with, they leave the stream unchanged (the stream is the market
without them). Pure Python, seeded: the same (family, n_events, seed) gives
the same stream and the same outcome.

Families (FAMILIES): the one-lot quoter on the three kinds of stream
(balanced, trending, toxic); a quoter of 5 lots (lots5); cancels always from
the front of the queue (front) or from its back (back) for half of them;
5 ms order and cancel latency on irregular event times (latency5ms); and two
markets on one clock, 5 ms latency, quoted with one inventory band over both
(two_markets).
"""

from __future__ import annotations

import math
import random
from collections import deque
from dataclasses import dataclass, field

TICK = 0.01
MIN_TICK, MAX_TICK = 1, 99
MAX_INVENTORY = 10  # the one-lot quoter's inventory stays within +-this many lots
WARM_UP = 3_000  # events run before the stream starts, to build a book
T0 = 1_700_000_000.0  # the clock at event 0, seconds (the simulators use it too)
STEP = 0.001  # one event per millisecond on the regular clock

# The three kinds of stream. fair: how the hidden fair value (in ticks) moves;
# lean: how strongly market orders follow it (logistic in fair - mid);
# rates: market orders, limit orders, and cancels per resting order (an
# event's kind is drawn in proportion, so the book keeps a steady depth);
# anchor: the share of limit orders priced from the fair value rather than
# from the opposite touch (liquidity that knows where the price belongs).
KINDS = {
    # Fair value wanders around the middle; prices revert to it.
    "balanced": dict(fair="ou", start=50.0, sigma=0.03, kappa=0.002, drift=0.0, jump_p=0.0,
                     lean=0.2, anchor=0.25, mu=0.12, lam=0.5, theta=0.01, big_p=0.05),
    # Fair value climbs steadily; the quoter is short into the move.
    "trending": dict(fair="drift", start=30.0, sigma=0.03, kappa=0.0, drift=0.0004, jump_p=0.0,
                     lean=0.6, anchor=0.3, mu=0.12, lam=0.5, theta=0.008, big_p=0.05),
    # Fair value jumps a few ticks at a time and informed market orders chase
    # it, sweeping the touch: the quoter is picked off.
    "toxic": dict(fair="jump", start=50.0, sigma=0.02, kappa=0.0005, drift=0.0, jump_p=0.004,
                  lean=3.0, anchor=0.1, mu=0.14, lam=0.5, theta=0.008, big_p=0.15),
}


@dataclass(frozen=True)
class Family:
    """What a stream family varies. kinds: one stream kind per market;
    lot: the quoter's order size in lots; max_inventory: its band (over all
    markets together); cancels: which order of the chosen level a cancel
    takes ("any": the drawn order; "front" or "back": that end of the drawn
    order's queue, for a share end_share of the cancels); clock:
    "ms" (one event per millisecond) or "irregular" (bursts and lulls, see
    irregular_times); latency: seconds from sending an order or a cancel to
    its reaching the venue."""
    kinds: tuple = ("balanced",)
    lot: int = 1
    max_inventory: int = MAX_INVENTORY
    cancels: str = "any"
    end_share: float = 0.5
    clock: str = "ms"
    latency: float = 0.0


FAMILIES = {
    "balanced": Family(("balanced",)),
    "trending": Family(("trending",)),
    "toxic": Family(("toxic",)),
    "lots5": Family(("balanced",), lot=5, max_inventory=5 * MAX_INVENTORY),
    "front": Family(("balanced",), cancels="front"),
    "back": Family(("balanced",), cancels="back"),
    "latency5ms": Family(("balanced",), clock="irregular", latency=0.005),
    # Two markets of the same kind, each its own stream: a trending one's P&L
    # passes through zero from seed to seed, which no share of it can score.
    "two_markets": Family(("balanced", "balanced"), clock="irregular", latency=0.005),
}


@dataclass
class Quote:
    """One of the quoter's orders in the exact queue (or a probe lot)."""
    tick: int
    post_event: int
    mark: int  # the last order id given out when it arrived: every order at or below is ahead
    ahead: int  # the volume ahead of it in its level
    left: int = 1  # lots still to fill
    is_bid: int = 1
    pid: int = 0


@dataclass
class QuoterResult:
    """A quoter's outcome on a stream: its fills as (event of its market,
    +1 buy / -1 sell, price tick, events from post to fill, size in lots,
    market index), and its inventory over all markets after each event of
    the stream's merged order."""
    fills: list = field(default_factory=list)
    inventory: list = field(default_factory=list)
    ahead: list = field(default_factory=list)  # the truth's trace, when asked for
    probe_fills: list = field(default_factory=list)
    lots_log: list = field(default_factory=list)  # a simulator's lots: [post, is_bid, tick, end, fill]
    last_mid_tick: float = 0.0  # of market 0
    mids: list = field(default_factory=list)  # the last mid tick of each market
    held: list = field(default_factory=list)  # the final inventory of each market

    @property
    def lots(self):
        return sum(f[4] for f in self.fills)

    def pnl(self):
        """Cash plus each market's inventory marked at its last mid, in price units."""
        cash = -sum(f[1] * f[2] * f[4] for f in self.fills)
        if self.held:
            marked = sum(h * m for h, m in zip(self.held, self.mids))
        else:
            marked = self.inventory[-1] * self.last_mid_tick
        return (cash + marked) * TICK


class Quoter:
    """The market maker every simulator runs on each market: a bid at the
    best bid and an ask at the best ask of the market's book (its own orders
    not in it), withdrawn and posted again when that touch price moves or the
    order fills completely; an order is `lot` lots, less where the inventory
    band (+-max_inventory, over every market quoted with it) leaves less
    room: no bid at +band, no ask at -band. Simulators call `decide` after
    each event and act on what it returns; the size of a post is in
    bid_size / ask_size."""

    def __init__(self, lot=1, max_inventory=MAX_INVENTORY):
        self.lot = lot
        self.max_inventory = max_inventory
        self.inventory = 0  # this market's lots; a simulator that fills fractions makes it fractional
        self.bid = None  # the working bid's price tick, or None
        self.ask = None
        self.bid_size = self.ask_size = 0

    def decide(self, best_bid, best_ask, inventory=None):
        """Returns (cancel_bid, post_bid_tick, cancel_ask, post_ask_tick):
        which orders to withdraw, and the ticks to post at (None: no post).
        inventory: the band's inventory (all markets; None: this one's)."""
        inv = self.inventory if inventory is None else inventory
        bid_room = math.floor(min(self.lot, self.max_inventory - inv) + 1e-9)
        ask_room = math.floor(min(self.lot, self.max_inventory + inv) + 1e-9)
        want_bid = best_bid if best_bid is not None and bid_room >= 1 else None
        want_ask = best_ask if best_ask is not None and ask_room >= 1 else None
        cancel_bid = self.bid is not None and self.bid != want_bid
        cancel_ask = self.ask is not None and self.ask != want_ask
        if cancel_bid:
            self.bid = None
        if cancel_ask:
            self.ask = None
        post_bid = want_bid if self.bid is None else None
        post_ask = want_ask if self.ask is None else None
        if post_bid is not None:
            self.bid = post_bid
            self.bid_size = bid_room
        if post_ask is not None:
            self.ask = post_ask
            self.ask_size = ask_room
        return cancel_bid, post_bid, cancel_ask, post_ask

    def filled(self, buy, size=1, done=True):
        """A fill of `size` lots of a bid (buy) or an ask; done: the working
        order is complete and no longer rests (False for a fill of an order
        whose cancel is still on its way: inventory only)."""
        if buy:
            self.inventory += size
            if done:
                self.bid = None
        else:
            self.inventory -= size
            if done:
                self.ask = None

    def gone(self, buy):
        """The working bid (buy) or ask is closed without a fill (a post-only
        order that would have crossed when it arrived)."""
        if buy:
            self.bid = None
        else:
            self.ask = None


@dataclass
class Tape:
    """One market's events. Event 0 is the opening book (depth rows only);
    events 1..n each carry at most one market order's prints and the level
    changes of one action. times[k]: event k's time in seconds after T0.
    Rows are tuples:
      trades: (event, price tick, size, aggressor_buy 1/0), a market order's
              prints in the order it swept the levels;
      depth:  (event, is_bid 1/0, price tick, the level's new size; 0 = gone)."""
    kind: str
    times: list
    trades: list
    depth: list

    def per_event(self):
        """Per event k (0..n): (prints, level changes) as lists of tuples
        without the event column."""
        n = len(self.times)
        prints = [[] for _ in range(n)]
        changes = [[] for _ in range(n)]
        for e, t, q, b in self.trades:
            prints[e].append((t, q, b))
        for e, b, t, q in self.depth:
            changes[e].append((b, t, q))
        return prints, changes


@dataclass
class Stream:
    """A generated stream: one Tape per market, their events merged in time
    order (`order`: (market index, event) pairs; ties go to the lower market
    index), the family it belongs to and the truth quoter's outcome. trades,
    depth, times and per_event() are market 0's."""
    kind: str
    seed: int
    n_events: int
    tapes: list
    order: list
    family: Family
    truth: QuoterResult

    @property
    def trades(self):
        return self.tapes[0].trades

    @property
    def depth(self):
        return self.tapes[0].depth

    @property
    def times(self):
        return self.tapes[0].times

    def per_event(self):
        return self.tapes[0].per_event()


class ExactBook:
    """Both sides of the book, order by order, and the quoter's orders in
    their exact places. A level is a dict order id -> remaining size; dicts
    keep insertion order, so the first key is the front. Sides are indexed
    0 (asks) and 1 (bids).

    A quoter's order (a Quote, in `quotes` by its id) is reached by what
    passes everything ahead of it: a market order arriving at its level with
    more than the volume ahead fills it with the excess, up to what is left
    of it; the rest waits at the front. A quote better than every real order
    of its side has nothing ahead: a market order or an opposite limit order
    at or through its price fills it with its size. Fills land in `hits` as
    (Quote, lots)."""

    def __init__(self):
        self.quotes = {}  # quote id -> Quote
        self.hits = []
        # Probe lots, for diagnostics: [is_bid, Quote, index] of lots another
        # simulator posted, followed in the exact queue; reached ones land in
        # probe_hits as (index, event).
        self.probes = []
        self.probe_hits = []
        self.now = 0
        self.levels = ({}, {})  # [0] asks, [1] bids: tick -> {order id: size}
        self.sizes = ({}, {})  # tick -> total size
        self.orders = {}  # order id -> [is_bid, tick, size, born]
        self.live = []  # order ids, for picking one at random
        self.where = {}  # order id -> index in live
        self.next_id = 0

    def best(self, is_bid):
        sizes = self.sizes[is_bid]
        if not sizes:
            return None
        return max(sizes) if is_bid else min(sizes)

    def add(self, is_bid, tick, size, now):
        """A limit order joins the back of its level; returns the level's size.
        An opposite quote at or through its price (alone there: the stream's
        limit orders never cross real ones) is filled by it."""
        self.next_id += 1
        oid = self.next_id
        level = self.levels[is_bid].get(tick)
        if level is None:
            level = self.levels[is_bid][tick] = {}
        level[oid] = size
        self.sizes[is_bid][tick] = self.sizes[is_bid].get(tick, 0) + size
        self.orders[oid] = [is_bid, tick, size, now]
        self.where[oid] = len(self.live)
        self.live.append(oid)
        if self.quotes:
            for qt in list(self.quotes.values()):
                if qt.is_bid != is_bid and (qt.tick >= tick if qt.is_bid else qt.tick <= tick):
                    self._fill(qt, size)
        return self.sizes[is_bid][tick]

    def _forget(self, oid):
        i = self.where.pop(oid)
        last = self.live.pop()
        if last != oid:
            self.live[i] = last
            self.where[last] = i
        del self.orders[oid]

    def _fill(self, quote, passing):
        lots = min(quote.left, passing)
        if lots <= 0:
            return
        quote.left -= lots
        quote.ahead = 0
        self.hits.append((quote, lots))
        if quote.left == 0:
            self.quotes.pop(quote.pid, None)

    def post(self, is_bid, tick, ev, size=1, pid=None):
        """A quote of `size` lots joins the back of its level (pid: its id;
        by default the side index, one quote a side)."""
        pid = is_bid if pid is None else pid
        self.quotes[pid] = Quote(tick, ev, self.next_id, self.sizes[is_bid].get(tick, 0), size, is_bid, pid)
        return self.quotes[pid]

    def withdraw(self, pid):
        self.quotes.pop(pid, None)

    def cancel(self, oid):
        """Takes a whole order out of its level, wherever it stands; returns
        (is_bid, tick, size, the level's size left)."""
        is_bid, tick, size, _ = self.orders[oid]
        for qt in self.quotes.values():
            if qt.is_bid == is_bid and qt.tick == tick and oid <= qt.mark:
                qt.ahead -= size  # it stood ahead of the quote
        for pb in self.probes:
            if pb[0] == is_bid and pb[1].tick == tick and oid <= pb[1].mark:
                pb[1].ahead -= size
        level = self.levels[is_bid][tick]
        del level[oid]
        left = self.sizes[is_bid][tick] - size
        if level:
            self.sizes[is_bid][tick] = left
        else:
            del self.levels[is_bid][tick]
            del self.sizes[is_bid][tick]
            left = 0
        self._forget(oid)
        return is_bid, tick, size, left

    def take(self, is_bid, tick, size):
        """Takes `size` from the front of a level (at most the level); returns
        (taken, the level's size left)."""
        level = self.levels[is_bid][tick]
        taken = 0
        while size > 0 and level:
            oid = next(iter(level))
            q = level[oid]
            if q <= size:
                del level[oid]
                self._forget(oid)
                size -= q
                taken += q
            else:
                level[oid] = q - size
                self.orders[oid][2] = q - size
                taken += size
                size = 0
        left = self.sizes[is_bid][tick] - taken
        if level:
            self.sizes[is_bid][tick] = left
        else:
            del self.levels[is_bid][tick]
            del self.sizes[is_bid][tick]
            left = 0
        return taken, left

    def market(self, buy, size):
        """A market order of `size` sweeping the opposite side from its best
        level. Returns (prints, hits): prints as (tick, size taken, the
        level's size left) in sweep order, hits as the quotes it filled,
        (Quote, lots), each by the size arriving at its level beyond the
        volume ahead of it."""
        side = 0 if buy else 1
        prints = []
        first_hit = len(self.hits)
        quotes = sorted((qt for qt in self.quotes.values() if qt.is_bid == side),
                        key=lambda qt: -qt.tick if side else qt.tick)
        better = (lambda a, b: a > b) if side else (lambda a, b: a < b)
        for t in sorted(self.sizes[side], reverse=bool(side)):
            if size <= 0:
                break
            while quotes and better(quotes[0].tick, t):  # alone in front of the book
                self._fill(quotes.pop(0), size)
            while quotes and quotes[0].tick == t:
                qt = quotes.pop(0)
                if size > qt.ahead:
                    self._fill(qt, size - qt.ahead)
                else:
                    qt.ahead -= size
            if self.probes:
                self._probe_market(side, t, size)
            taken, left = self.take(side, t, size)
            size -= taken
            prints.append((t, taken, left))
        return prints, self.hits[first_hit:]

    def _probe_market(self, side, t, size):
        keep = []
        for pb in self.probes:
            if pb[0] == side and pb[1].tick == t:
                if size > pb[1].ahead:
                    self.probe_hits.append((pb[2], self.now))
                    continue
                pb[1].ahead -= size
            keep.append(pb)
        self.probes = keep


class _Market:
    """One market's stream generator over its own exact book: step(ev) runs
    one event (ev < 1: the warm-up, not recorded)."""

    def __init__(self, kind, key, cancels="any", end_share=1.0):
        self.p = KINDS[kind]
        self.kind = kind
        self.cancels = cancels
        self.end_share = end_share
        self.rng = random.Random(key)
        self.book = ExactBook()
        self.fair = self.p["start"]
        self.center = self.p["start"]
        self.trades, self.depth = [], []
        rng = self.rng
        # An opening book around the fair value.
        f0 = int(round(self.fair))
        for k in range(1, 6):
            for _ in range(rng.randint(2, 4)):
                self.book.add(1, f0 - k, rng.randint(1, 10), -WARM_UP)
                self.book.add(0, f0 + k, rng.randint(1, 10), -WARM_UP)
        for ev in range(1 - WARM_UP, 1):
            self.step(ev)
        for is_bid in (1, 0):  # the opening book, as event 0
            for t, s in sorted(self.book.sizes[is_bid].items()):
                self.depth.append((0, is_bid, t, s))

    def mid(self):
        bb, ba = self.book.best(1), self.book.best(0)
        if bb is None or ba is None:
            return self.fair
        return (bb + ba) / 2

    def step(self, ev):
        p, rng, book = self.p, self.rng, self.book
        rand = rng.random
        step = ev + WARM_UP - 1
        recording = ev >= 1
        book.now = ev
        # The hidden fair value.
        fair = self.fair
        if p["fair"] == "ou":
            fair += p["kappa"] * (self.center - fair) + p["sigma"] * rng.gauss(0.0, 1.0)
        elif p["fair"] == "drift":
            fair += p["drift"] + p["sigma"] * rng.gauss(0.0, 1.0)
        else:
            fair += p["kappa"] * (self.center - fair) + p["sigma"] * rng.gauss(0.0, 1.0)
            if rand() < p["jump_p"]:
                fair += rng.choice((-1, 1)) * rng.randint(2, 5)
        fair = self.fair = min(max(fair, 12.0), 88.0)
        mu, lam, theta, anchor = p["mu"], p["lam"], p["theta"], p["anchor"]

        r = rand() * (mu + lam + theta * len(book.live))
        bb, ba = book.best(1), book.best(0)
        if r < mu and bb is not None and ba is not None:
            m = (bb + ba) / 2
            x = p["lean"] * (fair - m)
            buy = rand() < 1.0 / (1.0 + math.exp(-x))
            size = rng.randint(1, 8)
            if rand() < p["big_p"]:  # now and then an order that sweeps the touch
                size = rng.randint(10, 40)
            side = 0 if buy else 1  # the side it takes from
            # It never empties the other side: the last level stays.
            sizes = book.sizes[side]
            ticks = sorted(sizes, reverse=bool(side))
            room = sum(sizes[t] for t in ticks[:-1]) if len(ticks) > 1 else sizes[ticks[0]] - 1
            size = min(size, room)
            if size > 0:
                prints, _ = book.market(buy, size)
                if recording:
                    for t, taken, left in prints:
                        self.trades.append((ev, t, taken, 1 if buy else 0))
                        self.depth.append((ev, side, t, left))
        elif r < mu + lam or not book.live:
            is_bid = 1 if rand() < 0.5 else 0
            other = book.best(1 - is_bid)
            if other is None or rand() < anchor:
                other = int(math.floor(fair)) + 1 if is_bid else int(math.ceil(fair)) - 1
            d = 0
            while d < 9 and rand() < 0.55:
                d += 1
            t = other - 1 - d if is_bid else other + 1 + d
            t = min(max(t, MIN_TICK), MAX_TICK)
            if (is_bid and book.best(0) is not None and t >= book.best(0)) or \
               (not is_bid and book.best(1) is not None and t <= book.best(1)):
                t = book.best(0) - 1 if is_bid else book.best(1) + 1
            if MIN_TICK <= t <= MAX_TICK:
                new = book.add(is_bid, t, rng.randint(1, 10), step)
                if recording:
                    self.depth.append((ev, is_bid, t, new))
        else:
            # A cancel: deep orders and young orders go most often.
            live = book.live
            orders = book.orders
            for _ in range(64):
                oid = live[int(rand() * len(live))]
                is_bid, t, s, born = orders[oid]
                best = book.best(is_bid)
                k = (best - t) if is_bid else (t - best)
                w = min(1.0, 0.15 + 0.12 * k) * (0.35 + 0.65 * math.exp(-(step - born) / 300.0))
                if rand() < w:
                    break
            # A side keeps at least one order.
            if len(book.sizes[is_bid]) > 1 or len(book.levels[is_bid][t]) > 1:
                if self.cancels != "any" and rand() < self.end_share:
                    level = book.levels[is_bid][t]
                    # The level's oldest order goes instead, or its newest.
                    oid = next(iter(level)) if self.cancels == "front" else next(reversed(level))
                _, t, s, left = book.cancel(oid)
                if recording:
                    self.depth.append((ev, is_bid, t, left))


def irregular_times(n_events, key):
    """Event times (seconds after event 0) shaped like a prediction market's
    feed: bursts of messages a fraction of a millisecond apart, quieter
    stretches of a few milliseconds, now and then a lull of up to half a
    second; on a microsecond grid."""
    rng = random.Random(key)
    times = [0.0]
    us = 0
    for _ in range(n_events):
        r = rng.random()
        if r < 0.55:
            gap = rng.expovariate(1 / 400.0)
        elif r < 0.99:
            gap = rng.expovariate(1 / 4_000.0)
        else:
            gap = rng.uniform(50_000.0, 400_000.0)
        us += 1 + int(gap)
        times.append(us * 1e-6)
    return times


def merged_order(tapes):
    """(market index, event) in time order over every tape; ties go to the
    lower market index."""
    if len(tapes) == 1:
        return [(0, k) for k in range(len(tapes[0].times))]
    order = [(t, i, k) for i, tape in enumerate(tapes) for k, t in enumerate(tape.times)]
    order.sort()
    return [(i, k) for _, i, k in order]


def generate(kind, n_events, seed, quoter=True, trace=False, probes=None):
    """Generates a stream of family `kind` (a name of FAMILIES, which holds
    the three kinds of stream too, or a Family) with n_events events per market after the
    opening book, and runs the truth quoter on it.
    trace: also keep, per event, the volume ahead of each working order
    (truth.ahead[k] = (bid's, ask's), None without one), before the quoter
    re-quotes (one market only).
    probes: lots another simulator posted, as (post event, is_bid, tick, last
    event it rested through); each is followed in the exact queue and
    truth.probe_fills[i] is the event that would have filled it, or None
    (one market only)."""
    fam = kind if isinstance(kind, Family) else FAMILIES[kind]
    n_markets = len(fam.kinds)
    markets = []
    tapes = []
    for i, market_kind in enumerate(fam.kinds):
        # One market of a stream kind draws as it always has; a second one its own.
        key = f"{market_kind}:{seed}" if i == 0 else f"{market_kind}:{seed}:{i}"
        m = _Market(market_kind, key, fam.cancels, fam.end_share)
        markets.append(m)
        if fam.clock == "ms":
            times = [k * STEP for k in range(n_events + 1)]
        else:
            times = irregular_times(n_events, f"clock:{kind}:{seed}:{i}")
        tapes.append(Tape(market_kind, times, m.trades, m.depth))
    order = merged_order(tapes)

    truth = QuoterResult()
    qs = [Quoter(fam.lot, fam.max_inventory) for _ in range(n_markets)]
    work = [[None, None] for _ in range(n_markets)]  # per market: [ask id, bid id] of the working orders
    pending = [deque() for _ in range(n_markets)]  # (arrive_at, action) per market, in sending order
    last_k = [0] * n_markets
    next_pid = [1]
    latency = fam.latency
    starts = {}
    if probes and n_markets == 1:
        for i, (post_ev, is_bid, tick, end_ev) in enumerate(probes):
            starts.setdefault(post_ev, []).append(i)

    def fills_of(i, k):
        book = markets[i].book
        for qt, lots in book.hits:
            buy = qt.is_bid
            truth.fills.append((k, 1 if buy else -1, qt.tick, k - qt.post_event, lots, i))
            done = qt.left == 0
            working = work[i][buy] == qt.pid
            qs[i].filled(buy, lots, done and working)
            if done and working:
                work[i][buy] = None
        book.hits.clear()

    def arrive(i, action):
        book = markets[i].book
        if action[0] == "cancel":
            book.withdraw(action[1])
            return
        _, pid, is_bid, tick, size, post_ev = action
        opp = book.best(1 - is_bid)
        if opp is not None and (tick >= opp if is_bid else tick <= opp):  # post-only: refused
            if work[i][is_bid] == pid:
                work[i][is_bid] = None
                qs[i].gone(is_bid)
            return
        book.post(is_bid, tick, post_ev, size, pid)

    def release(i, until, strict):
        box = pending[i]
        while box and (box[0][0] < until if strict else box[0][0] <= until):
            arrive(i, box.popleft()[1])

    def send(i, now, action):
        if latency > 0.0:
            pending[i].append((now + latency, action))
        else:
            arrive(i, action)

    def requote(now):
        total = sum(q.inventory for q in qs)
        for i, q in enumerate(qs):
            book = markets[i].book
            cb, pb, ca, pa = q.decide(book.best(1), book.best(0), total)
            for is_bid, cancel, post in ((1, cb, pb), (0, ca, pa)):
                if cancel:
                    send(i, now, ("cancel", work[i][is_bid]))
                    work[i][is_bid] = None
                if post is not None:
                    pid = next_pid[0]
                    next_pid[0] += 1
                    work[i][is_bid] = pid
                    size = q.bid_size if is_bid else q.ask_size
                    send(i, now, ("post", pid, is_bid, post, size, last_k[i]))

    for i, k in order:
        now = T0 + tapes[i].times[k]
        m = markets[i]
        m.book.now = k
        last_k[i] = k
        if pending[i]:
            release(i, now, True)  # what reached the venue before this event
        if k > 0:
            m.step(k)
            fills_of(i, k)
        if pending[i]:
            release(i, now, False)  # what reaches it at the event's time
        if starts or (probes and n_markets == 1):
            _move_probes(m.book, probes, starts, k)
        if trace and n_markets == 1:
            quotes = m.book.quotes
            truth.ahead.append(tuple(None if work[0][s] not in quotes else quotes[work[0][s]].ahead
                                     for s in (1, 0)))
        if quoter:
            requote(now)
        truth.inventory.append(sum(q.inventory for q in qs))
    truth.mids = [m.mid() for m in markets]
    truth.held = [q.inventory for q in qs]
    truth.last_mid_tick = truth.mids[0]
    if probes and n_markets == 1:
        truth.probe_fills = [None] * len(probes)
        for i, e in markets[0].book.probe_hits:
            truth.probe_fills[i] = e
    return Stream(kind, seed, n_events, tapes, order, fam, truth)


def _move_probes(book, probes, starts, ev):
    """After event ev: probes posted then join their level's back; probes
    that rested through their last event leave."""
    book.probes = [pb for pb in book.probes if probes[pb[2]][3] is None or probes[pb[2]][3] > ev]
    for i in starts.get(ev, ()):
        _, is_bid, tick, end_ev = probes[i]
        if end_ev is None or end_ev > ev:
            book.probes.append([is_bid, Quote(tick, ev, book.next_id, book.sizes[is_bid].get(tick, 0)), i])


def replay_books(stream, market=0):
    """Yields (event, prints, bids, asks) per event of one market, the book
    as dicts tick -> size after the event's changes."""
    tape = stream.tapes[market]
    prints, changes = tape.per_event()
    bids, asks = {}, {}
    for k in range(len(tape.times)):
        for is_bid, t, s in changes[k]:
            side = bids if is_bid else asks
            if s > 0:
                side[t] = s
            else:
                side.pop(t, None)
        yield k, prints[k], bids, asks
