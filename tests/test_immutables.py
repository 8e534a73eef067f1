"""What the replay hands a Python strategy (the clock's float, the best levels' tuples, the books) is
never changed afterwards, whoever holds it and however: a float or a tuple says what it said when read."""

import math

import numpy as np
import pytest

import zorvane as z

pd = pytest.importorskip("pandas")

T0 = 1_767_225_600.0
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell


def stream(n=1500, seed=11):
    """One market's book: a snapshot now and then, changes at the touch and behind it between, prints at
    the touch; the touch moves often, so consecutive books often show other best levels."""
    rng = np.random.default_rng(seed)
    rows, t, mid, book = [], T0, 0.5, None
    for i in range(n):
        t += float(rng.exponential(2.0))
        if book is None or i % 60 == 0:
            mid = min(0.8, max(0.2, mid + float(rng.choice([-0.01, 0.0, 0.01]))))
            book = {0: {round(mid - 0.01 * k, 2): float(rng.integers(5, 40)) for k in range(1, 4)},
                    1: {round(mid + 0.01 * k, 2): float(rng.integers(5, 40)) for k in range(1, 4)}}
            rows += [(t, "m", "snapshot", "bid" if s == 0 else "ask", p, q, "", i)
                     for s in (0, 1) for p, q in book[s].items()]
        elif rng.random() < 0.3:
            s = int(rng.integers(0, 2))
            best = max(book[s]) if s == 0 else min(book[s])
            rows.append((t, "m", "trade", "", best, float(rng.integers(1, 6)), "sell" if s == 0 else "buy", i))
        else:
            s = int(rng.integers(0, 2))
            p = max(book[s]) if rng.random() < 0.7 else float(rng.choice(list(book[s])))
            q = max(1.0, book[s][p] + float(rng.choice([-4.0, -2.0, 2.0, 4.0])))
            book[s][p] = q
            rows.append((t, "m", "delta", "bid" if s == 0 else "ask", p, q, "", i))
    cols = ["ts", "market", "kind", "side", "price", "size", "aggressor", "seq"]
    return pd.DataFrame(rows, columns=cols)


class Watcher(z.Strategy):
    """Reads the clock (Strategy.now) at every event, and the touch at every book,
    keeping none of the objects: only their identity and what they said. Between two consecutive reads the previous object
    is still held (by the strategy's dict, by the book's cache of its level) when the next one is made, so
    one identity read twice is one object, and it must say the same both times."""

    def __init__(self):
        self.last = {}
        self.changed = []  # (what, then, now): one object read saying two things
        self.moved = 0     # reads that found another value (so the check had something to check)

    def look(self, what, obj):
        said = repr(obj) if not isinstance(obj, tuple) else repr(tuple(obj))
        ident = id(obj)
        prev = self.last.get(what)
        if prev is not None:
            if prev[0] == ident and prev[1] != said:
                self.changed.append((what, prev[1], said))
            self.moved += prev[1] != said
        self.last[what] = (ident, said)

    def on_book(self, market_id, book):
        self.look("now", self.now)
        bb, ba = book.best_bid(), book.best_ask()
        self.look("bid", bb)
        self.look("ask", ba)
        if bb is not None:
            self.look("bid price", bb[0])
            self.look("bid size", bb[1])
        del bb, ba

    def on_trade(self, market_id, trade):
        self.look("now", self.now)  # every event's clock, so reads of it are consecutive


def test_an_object_read_at_one_book_says_the_same_at_the_next():
    s = Watcher()
    r = z.backtest(s, stream(), seed=3)
    assert s.moved > 500
    assert s.changed == []
    r.engine.close()


class Keeper(z.Strategy):
    """A touch quoter that keeps (or not) everything it reads: the clock, both levels, the book."""

    def __init__(self, keep):
        self.keep, self.kept, self.last = keep, [], None

    def on_book(self, market_id, book):
        bb, ba = book.best_bid(), book.best_ask()
        if self.keep:
            self.kept.append(((self.now, bb, ba, book), repr((self.now, bb, ba, book.timestamp, book.bids()))))
        if bb is None or ba is None or (bb[0], ba[0]) == self.last:
            return
        self.last = (bb[0], ba[0])
        held = sum(p.size for p in self.engine.positions_for_market(market_id))
        self.requote(market_id, bids=[(bb[0], 2.0)] if held < 6 else (), asks=[(ba[0], 2.0)] if held > 0 else (),
                     keep=True)


def outcome(r):
    return ([(f.order_side, f.size, f.price, f.timestamp) for f in r.fills], r.total_pnl(),
            [(p.market_id, p.size, p.realized_pnl) for p in r.positions])


@pytest.mark.parametrize("settings", [{}, dict(fill_model="queue")], ids=["deterministic", "queue"])
def test_a_strategy_keeping_what_it_reads_trades_as_one_keeping_nothing_and_its_kept_values_stay(settings):
    data = stream()
    keeper, plain = Keeper(True), Keeper(False)
    runs = [z.backtest(s, data, seed=3, **settings) for s in (keeper, plain)]
    assert len(runs[0].fills) > 10
    assert outcome(runs[0]) == outcome(runs[1])
    assert len(keeper.kept) > 1000
    assert [repr((now, bb, ba, book.timestamp, book.bids())) for (now, bb, ba, book), _ in keeper.kept] == \
        [then for _, then in keeper.kept]
    assert all(math.isfinite(now) for (now, *_), _ in keeper.kept)
    for r in runs:
        r.engine.close()
