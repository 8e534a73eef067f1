"""The native quoter (zorvane.Quoter) against its Python twin (zorvane.PyQuoter),
its price rule, Engine._requote / Strategy.requote, and sweeps over its settings."""

import logging
import math
from types import SimpleNamespace

import numpy as np
import pytest

import _zorvane as z
import zorvane
from zorvane.backtest import _settings
from zorvane.sweep import grid, task_seed

from helpers import write_recorded_market

T0 = 1_767_225_600.0  # 2026-01-01 00:00 UTC
RISK = dict(rate_limit_sustained=10**9, rate_limit_burst=10**9, dedup_window_ms=0, max_position_per_market=1e9,
            max_portfolio_notional=1e12, max_order_size=1e6, max_daily_drawdown_pct=1e9)


def write_dataset(root, markets=("a", "b"), n=3000, seed=3):
    """A recorded dataset whose touch wanders: snapshots now and then, deltas
    at and near the touch (the touch moving), prints at and through it."""
    rng = np.random.default_rng(seed)
    seq = 0
    for m in markets:
        books, trades, t = [], [], T0
        mid = 50
        book = None
        for i in range(n):
            t += float(rng.exponential(0.2))
            seq += 1
            if book is None or i % 300 == 0:
                mid = int(np.clip(mid + rng.integers(-2, 3), 10, 90))
                book = {0: {round((mid - k) / 100, 2): float(rng.integers(5, 40)) for k in range(1, 6)},
                        1: {round((mid + k) / 100, 2): float(rng.integers(5, 40)) for k in range(1, 6)}}
                books += [(seq, "snapshot", "bid" if s == 0 else "ask", p, q, t) for s in (0, 1)
                          for p, q in sorted(book[s].items())]
            elif rng.random() < 0.35:
                sell = bool(rng.integers(0, 2))
                best = max(book[0]) if sell else min(book[1])
                through = rng.random() < 0.1
                price = round(best + (-0.01 if sell else 0.01), 2) if through else best
                trades.append((seq, "sell" if sell else "buy", price, float(rng.integers(1, 12)), t))
            else:
                s = int(rng.integers(0, 2))
                levels = sorted(book[s], reverse=(s == 0))
                r = rng.random()
                if r < 0.25 and len(levels) > 2:  # the best level goes: the touch moves away
                    p = levels[0]
                    del book[s][p]
                    books.append((seq, "delta", "bid" if s == 0 else "ask", p, 0.0, t))
                    continue
                if r < 0.5:  # a better level comes, inside the spread when there is room
                    p = round(levels[0] + (0.01 if s == 0 else -0.01), 2)
                    other = max(book[0]) if s == 1 else min(book[1])
                    if (s == 0 and p >= other) or (s == 1 and p <= other):
                        p = levels[0]
                else:
                    p = float(rng.choice(levels))
                book[s][p] = max(0.0, book[s].get(p, 0.0) + float(rng.choice([-6.0, 3.0, 8.0])))
                books.append((seq, "delta", "bid" if s == 0 else "ask", p, book[s][p], t))
                if book[s][p] == 0.0:
                    del book[s][p]
        write_recorded_market(root, m, books, trades, 512)


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    root = tmp_path_factory.mktemp("quoter-data")
    write_dataset(root)
    return root


def run(cls, root, settings, **kw):
    kw.setdefault("risk_config", z.RiskConfig(**RISK))
    r = zorvane.backtest(cls(**settings), root, seed=4, progress=False, **kw)
    fills = [(f.market_id, f.side, f.order_side, f.price, f.size, f.fee, f.timestamp, f.is_maker) for f in r.fills]
    out = {"fills": fills, "pnl": r.total_pnl(), "by_market": r.pnl_by_market().to_dict("list"),
           "equity": r.equity_rows, "cash": r.cash_rows, "refused": r.refused, "events": r.events,
           "open": sorted((o.market_id, o.order_side, o.price, o.remaining_size) for o in r.engine.open_orders()),
           "journal": _journal_orders(r.journal) if r.journal else None}
    r.engine.close()
    return out


def _journal_orders(path):
    """The journal's order rows (every state each order went through; their times are the wall clock's)."""
    import sqlite3

    con = sqlite3.connect(path)
    try:
        return sorted(con.execute("SELECT market_id, side, order_side, price, size, filled_size, remaining_size, "
                                  "status, status_reason FROM order_events").fetchall())
    finally:
        con.close()


CASES = [
    ("touch, 5 lots, band", dict(market="a", size=5.0, max_inventory=15.0), {}),
    ("touch a tick out, skewed, every market", dict(half_spread=1, skew=0.002, size=3.0), {}),
    ("re-quote after fills", dict(market="a", requote="fill", size=2.0), {}),
    ("re-quote every 20 s", dict(market="b", requote=20.0, size=4.0, half_spread=1), {}),
    ("re-quote every 5 s, one market replayed", dict(requote=5.0, size=4.0), dict(markets=["b"])),
    ("Avellaneda-Stoikov", dict(mode="as", gamma=0.5, kappa=150.0, sigma=0.002, horizon=300.0, size=3.0,
                                max_inventory=12.0), {}),
    ("GLFT under the queue model with latency", dict(mode="glft", gamma=0.05, kappa=200.0, sigma=0.003, A=2.0,
                                                     size=5.0, max_inventory=20.0),
     dict(fill_model="queue", entry_latency=0.05, cancel_latency=0.05)),
    ("with cash and a journal", dict(market="a", size=5.0), dict(cash=20.0, db_path=True)),
]


@pytest.mark.parametrize("name,settings,engine", CASES, ids=[c[0] for c in CASES])
def test_the_native_quoter_gives_what_its_python_twin_gives(dataset, tmp_path, name, settings, engine):
    def go(cls):
        kw = dict(engine)
        if kw.get("db_path"):
            kw["db_path"] = str(tmp_path / f"{cls.__name__}.db")
        return run(cls, dataset, settings, **kw)

    native, python = go(zorvane.Quoter), go(zorvane.PyQuoter)
    assert native == python
    buys = sum(1 for f in native["fills"] if f[2] == z.OrderSide.Buy)
    assert buys > 3 and len(native["fills"]) > buys, "the case must fill both sides"


class EveryBook(zorvane.PyQuoter):
    """PyQuoter given every book (it defines on_book), counting them."""

    def on_book(self, market_id, book):
        self.__dict__["books"] = self.__dict__.get("books", 0) + 1
        super().on_book(market_id, book)


class Counted(zorvane.PyQuoter):
    """PyQuoter as it stands, its books counted from outside its class."""

    def on_start(self):
        super().on_start()
        self.books = 0
        told = self.on_book

        def count(market_id, book):
            self.books += 1
            told(market_id, book)
        self.on_book = count


@pytest.mark.parametrize("settings,watches", [
    (dict(market="a", size=5.0, max_inventory=15.0), True),
    (dict(mode="as", gamma=0.5, kappa=150.0, sigma=0.002, horizon=300.0, size=3.0, requote="fill"), True),
    (dict(market="b", requote=20.0, size=4.0), False),  # a timed rule reads the clock at every book
])
def test_pyquoter_is_told_only_the_books_its_rules_read_and_quotes_the_same(dataset, settings, watches):
    every, told = EveryBook(**settings), Counted(**settings)
    runs = []
    for s in (every, told):
        r = zorvane.backtest(s, dataset, seed=4, progress=False, risk_config=z.RiskConfig(**RISK), fill_model="queue")
        runs.append(([(f.order_id, f.price, f.size, f.timestamp) for f in r.fills], r.total_pnl(), r.refused))
        r.engine.close()
    assert runs[0] == runs[1] and len(runs[0][0]) > 3
    assert (told.books < every.books) if watches else told.books == every.books


def test_the_native_quoter_replays_natively(dataset, monkeypatch):
    """No Python per event: the strategy's callbacks run only for fills."""
    calls = []
    orig = zorvane.Quoter.on_fill
    monkeypatch.setattr(zorvane.Quoter, "on_fill", lambda self, f: (calls.append(f), orig(self, f)))
    r = zorvane.backtest(zorvane.Quoter(market="a", size=2.0), dataset, progress=False, risk_config=z.RiskConfig(**RISK))
    assert r.events > 2000 and 0 < len(calls) == len(r.fills) < r.events / 10
    r.engine.close()


SPECS = [
    dict(mode="touch", size=3.0, half_spread=0, skew=0.0, max_inventory=10.0),
    dict(mode="touch", size=2.5, half_spread=2, skew=0.0013, max_inventory=math.inf),
    dict(mode="touch", size=1.0, half_spread=-1, skew=-0.004, max_inventory=4.0, tick=0.001),
    dict(mode="as", size=5.0, gamma=0.3, kappa=40.0, sigma=0.004, horizon=500.0, max_inventory=30.0),
    dict(mode="glft", size=5.0, gamma=0.08, kappa=120.0, sigma=0.002, A=0.7, skew=0.001, half_spread=1),
    dict(mode="glft", size=2.0, gamma=0.2, kappa=30.0, sigma=0.01, A=3.0, tick=0.05),
]


@pytest.mark.parametrize("spec", SPECS)
def test_the_twins_price_rule_is_the_native_one_to_the_bit(spec):
    # The twin prices with the rule read once from its settings: the same
    # quotes as the settings read at each call.
    rng = np.random.default_rng(7)
    full = zorvane.Quoter(**spec).spec
    rule = z._quote_rule(full)
    for _ in range(400):
        b = round(float(rng.uniform(0.01, 0.97)), 2)
        a = round(b + 0.01 * float(rng.integers(1, 6)), 2)
        q = float(rng.choice([0.0, 1.0, 2.5, 7.0, 35.0, float(rng.uniform(0, 20))]))
        assert z._quote_targets(rule, b, a, q) == z._quote_targets(full, b, a, q), (b, a, q)


def snapshot(bids, asks):
    """A book with these levels, as the engine hands one (Python builds only empty ones)."""
    restore, (name, state) = z.OrderbookSnapshot().__reduce_ex__(2)
    return restore(name, {**state, "bids": list(bids), "asks": list(asks)})


class DuckBook:
    """A book that is not an OrderbookSnapshot, read through best_bid() and best_ask()."""

    def __init__(self, bid, ask):
        self.bid, self.ask = bid, ask

    def best_bid(self):
        return self.bid

    def best_ask(self):
        return self.ask


def random_events(rng, markets, n):
    """Books on a coarse grid (touches come back), with the books a quoter must let pass (a side
    empty, a NaN price, crossed, locked) and fills (settlements too) between them."""
    out, t = [], T0
    for _ in range(n):
        t += float(rng.choice([0.5, 3.0, 11.0]))
        m = str(rng.choice(markets))
        r = rng.random()
        if r < 0.15:
            kind = str(rng.choice(["quote", "quote", "quote", "settlement", "no side"]))
            out.append(("fill", t, m, bool(rng.integers(0, 2)), float(rng.choice([1.0, 2.5, 4.0])), kind))
            continue
        b = round(0.40 + 0.01 * int(rng.integers(0, 3)), 2)
        a = round(b + 0.01 * int(rng.integers(1, 3)), 2)
        bid, ask = (b, float(rng.integers(1, 9))), (a, float(rng.integers(1, 9)))
        if r < 0.2:
            bid = None
        elif r < 0.25:
            ask = None
        elif r < 0.3:
            bid = (math.nan, 3.0)
        elif r < 0.35:
            bid, ask = (a, 2.0), (b, 2.0)  # crossed
        elif r < 0.38:
            ask = (b, 2.0)  # locked
        duck = rng.random() < 0.2
        book = DuckBook(bid, ask) if duck else snapshot([bid] if bid else [], [ask] if ask else [])
        out.append(("book", t, m, book, bid, ask))
    return out


def expected_requotes(spec, events):
    """The re-quotes the module's text asks for, worked out here step by step from the price rule."""
    rule = spec["requote"]
    state, held, out = {}, {}, []
    for ev in events:
        kind, t, m = ev[:3]
        if kind == "fill":
            _, _, _, buy, size, what = ev
            if what == "no side":  # the quoter holds and quotes the YES side only
                continue
            q = held.get(m, 0.0)
            held[m] = (q + size if q + size > 1e-10 else 0.0) if buy else max(q - size, 0.0)
            if what == "quote" and spec["market"] in (None, m):
                state.setdefault(m, [None, False, False, 0.0])[2] = True
            continue
        bid, ask = ev[4], ev[5]
        if spec["market"] not in (None, m) or bid is None or ask is None:
            continue
        b, a = bid[0], ask[0]
        if not (math.isfinite(b) and math.isfinite(a) and b < a):
            continue
        st = state.setdefault(m, [None, False, False, 0.0])
        want = z._quote_targets(spec, b, a, held.get(m, 0.0))
        due = not st[1] or (st[2] or want != st[0] if rule == "touch" else
                            st[2] if rule == "fill" else t - st[3] >= rule)
        if due:
            st[:] = [want, True, False, t]
            rows = ([("buy", want[0], want[1])] if want[0] is not None else []) + \
                   ([("sell", want[2], want[3])] if want[2] is not None else [])
            out.append((t, m, rows))
    return out


def as_fill(m, buy, size, what):
    return z.Fill("settlement:x" if what == "settlement" else "f", "o", m, z.Side.No if what == "no side" else
                  z.Side.Yes, z.OrderSide.Buy if buy else z.OrderSide.Sell, 0.5, size)


class RequoteLog:
    """Stands in for the engine: keeps what the quoter asks to re-quote."""

    def __init__(self, quoter):
        self.quoter, self.calls = quoter, []

    def _market_terms(self, market_id, exchange):
        # An in-process venue without a venue's rules: no minimum order size.
        return {"exchange": "book_sim", "venue": None, "known": False, "tick_size": None, "min_size": None,
                "fractional": None, "price_ranges": [], "fee_model": None, "resolved": False,
                "time": self.quoter.now}

    def _requote(self, market_id, orders, exchange, keep):
        assert exchange is None and keep is True
        self.calls.append((self.quoter.now, market_id, [tuple(o) for o in orders]))
        return [None] * len(orders)


TWIN_CASES = [
    dict(size=3.0, max_inventory=6.0),
    dict(market="b", size=2.0, half_spread=1, skew=0.003),
    dict(requote="fill", size=2.5),
    dict(requote=7.0, size=1.5, max_inventory=4.0),
    dict(mode="glft", gamma=0.05, kappa=200.0, sigma=0.003, A=2.0, size=4.0, max_inventory=9.0),
]


@pytest.mark.parametrize("settings", TWIN_CASES)
def test_the_twin_requotes_book_by_book_as_the_rules_say(settings):
    # Driven by hand, with books a replay seldom makes (one-sided, NaN, crossed, not a snapshot).
    q = zorvane.PyQuoter(**settings)
    q.engine = log = RequoteLog(q)
    q.on_start()
    events = random_events(np.random.default_rng(11), ["a", "b"], 1500)
    for ev in events:
        q.__dict__["_now"] = ev[1]
        if ev[0] == "fill":
            q.on_fill(as_fill(*ev[2:]))
        else:
            q.on_book(ev[2], ev[3])
    want = expected_requotes(q.spec, events)
    assert log.calls == want
    # the case quotes both sides, and lets most books pass
    assert 20 < len(want) < len(events) / 2
    assert any(r[0] == "buy" for _, _, rows in want for r in rows) and any(
        r[0] == "sell" for _, _, rows in want for r in rows)


def test_the_twin_refuses_what_is_not_a_market_or_a_book_and_goes_on():
    q = zorvane.PyQuoter(size=1.0)
    q.engine = log = RequoteLog(q)
    q.on_start()
    q.__dict__["_now"] = T0
    book = snapshot([(0.40, 5.0)], [(0.43, 5.0)])
    for market, bad, exc in [(5, book, TypeError), ("a", object(), AttributeError),
                             ("a", DuckBook(("0.40", 1.0), (0.43, 1.0)), TypeError),
                             ("a", DuckBook(0.40, (0.43, 1.0)), TypeError)]:
        with pytest.raises(exc):
            q.on_book(market, bad)
    with pytest.raises(TypeError):
        q.on_fill(SimpleNamespace(market_id="a", side=z.Side.Yes, order_side=z.OrderSide.Buy, size=1.0, fill_id="f"))
    assert log.calls == []
    q.on_book("a", book)
    assert log.calls == [(T0, "a", [("buy", 0.40, 1.0)])]


@pytest.mark.parametrize("settings,error", [
    (dict(mode="stoikov"), "mode"),
    (dict(size=0), "size"),
    (dict(requote="sometimes"), "requote"),
    (dict(requote=-1.0), "requote"),
    (dict(mode="glft", A=0.0), "A"),
    (dict(mode="as", horizon=math.nan), "horizon"),
    (dict(max_inventory=-2), "max_inventory"),
    (dict(tick=0.0), "tick"),
])
def test_settings_out_of_range_are_refused_when_made(settings, error):
    for cls in (zorvane.Quoter, zorvane.PyQuoter):
        with pytest.raises(ValueError, match=error):
            cls(**settings)
    with pytest.raises(TypeError):
        zorvane.Quoter(size="5")


def book_engine():
    e = zorvane.Engine(exchange_type="book_sim", risk_config=z.RiskConfig(**RISK))
    e.update_book("m", [(0.45, 10.0)], [(0.47, 10.0)], T0)
    return e


def test_requote_keeps_what_it_may_and_replaces_the_rest():
    e = book_engine()
    a, b = e._requote("m", [("buy", 0.45, 2.0), (z.OrderSide.Buy, 0.44, 2.0)])
    c, a2 = e._requote("m", [("buy", 0.43, 2.0), ("buy", 0.45, 2.0)], keep=True)
    assert a2 == a and c not in (a, b)
    assert sorted(o.price for o in e.open_orders()) == [0.43, 0.45]
    # without keep every order is placed again
    (d,) = e._requote("m", [("buy", 0.45, 2.0)])
    assert d != a and [o.price for o in e.open_orders()] == [0.45]
    assert e._requote("m", []) == [] and e.open_orders() == []
    e.close()


REQUOTE_ROADS = {
    "as strategies call it": lambda e, rows: e._requote("m", rows, None, True),
    "by keyword": lambda e, rows: e._requote("m", tuple(rows), keep=True),
    "through Strategy.requote": lambda e, rows: _strategy_of(e).requote(
        "m", [(p, q) for side, p, q in rows if side == "buy"], [(p, q) for side, p, q in rows if side == "sell"],
        keep=True),
}


def _strategy_of(e):
    s = zorvane.Strategy()
    s.engine = e
    return s


# (rows of the re-quote after a bid of 2 at 0.45 rests, the index of the one over the size limit)
MIDWAY_REFUSALS = [
    ([("buy", 0.45, 2.0), ("buy", 0.44, 1.0), ("buy", 0.43, 5.0), ("buy", 0.42, 1.0)], 2),
    ([("buy", 0.43, 5.0), ("buy", 0.45, 2.0)], 0),
    ([("buy", 0.44, 1.0), ("buy", 0.45, 2.0), ("sell", 0.48, 5.0)], 2),
]


@pytest.mark.parametrize("rows,refused", MIDWAY_REFUSALS)
@pytest.mark.parametrize("road", list(REQUOTE_ROADS))
def test_a_requote_refused_midway_carries_the_ids_before_it_kept_or_placed(road, rows, refused):
    """The refusal raised names the orders before it in the rows, a kept one by its id too; the
    kept order stays wherever it stands in the rows, and nothing after the refused one is placed."""
    e = zorvane.Engine(exchange_type="book_sim", risk_config=z.RiskConfig(**{**RISK, "max_order_size": 2.0}))
    e.update_book("m", [(0.45, 10.0)], [(0.47, 10.0)], T0)
    (kept,) = e._requote("m", [("buy", 0.45, 2.0)])
    with pytest.raises(Exception) as info:
        REQUOTE_ROADS[road](e, rows)
    by_price = {o.price: o.id for o in e.open_orders()}
    assert sorted(by_price) == sorted({0.45, *(p for side, p, q in rows[:refused] if side == "buy")})
    assert by_price[0.45] == kept
    assert info.value.order_ids == [by_price[p] for side, p, q in rows[:refused]]
    e.close()


@pytest.mark.parametrize("road", list(REQUOTE_ROADS))
def test_each_id_a_requote_returns_names_the_order_of_its_row(road):
    """Round after round, kept and placed orders mixed in every place: the id in each place of the
    answer is the open order with that row's terms (never an id an earlier answer had there)."""
    e = book_engine()
    e._requote("m", [("buy", 0.47, 9.0)])  # bought: the sells are placed
    e.tick("m", 0.46)
    bids, asks = [0.44, 0.43, 0.44, 0.42, 0.42, 0.44], [0.48, 0.48, 0.49, 0.48, 0.49, 0.49]
    seen = set()
    for i, (bid, ask) in enumerate(zip(bids, asks)):
        rows = [("buy", bid, 1.0), ("sell", ask, 1.0)] if i % 2 else [("sell", ask, 1.0), ("buy", bid, 1.0)]
        ids = REQUOTE_ROADS[road](e, rows)
        side = {z.OrderSide.Buy: "buy", z.OrderSide.Sell: "sell"}
        by_id = {o.id: (side[o.order_side], o.price, o.size) for o in e.open_orders()}
        if road == "through Strategy.requote":  # bids first, then asks
            rows = sorted(rows)
        assert [by_id.get(i) for i in ids] == rows
        seen.update(ids)
    assert len(seen) > 4  # orders were replaced as well as kept
    e.close()


@pytest.mark.parametrize("positional", [True, False])
def test_requote_keeps_each_of_many_orders_once(positional):
    """More orders than a word has bits: each open order stands for one wanted order of its terms, the
    first not yet met, and the rest are placed or cancelled as with a few."""
    def requote(rows, keep):
        return e._requote("m", rows, None, keep) if positional else e._requote("m", tuple(rows), keep=keep)

    e = book_engine()
    rows = [("buy", 0.30, 1.0 + i) for i in range(70)] + [("buy", 0.30, 1.0)]  # the first and last alike
    first = requote(rows, False)
    again = requote(rows[::-1], True)
    assert again[1:-1] == first[1:-1][::-1]  # kept, each in its row's place
    assert sorted(again[::70]) == sorted(first[::70])  # the two alike: both kept, one for each
    changed = [("buy", 0.29, 1.0)] + rows[1:]
    third = requote(changed, True)
    assert third[1:-1] == first[1:-1] and third[0] not in first and third[-1] in first[::70]
    assert sorted(o.id for o in e.open_orders()) == sorted(third)
    e.close()


@pytest.mark.parametrize("orders,exc", [
    ([("buy", 0.45)], TypeError),
    ([("hold", 0.45, 1.0)], ValueError),
    ([("buy", math.nan, 1.0)], ValueError),
    ([("sell", 0.5, -1.0)], ValueError),
    ([("buy", 0.45, True)], TypeError),
    ([("buy", 0.45, 1.0, "yes")], TypeError),
    ("buy", TypeError),
])
@pytest.mark.parametrize("call", ["as strategies call it", "by keyword"])
def test_bad_requote_rows_raise_before_anything_is_cancelled(orders, exc, call):
    e = book_engine()
    (kept,) = e._requote("m", [("buy", 0.44, 1.0)])
    rows = [("buy", 0.45, 1.0), *orders] if isinstance(orders, list) else orders
    with pytest.raises(exc) as raised:
        if call == "by keyword":
            e._requote("m", rows, keep=True)
        else:
            e._requote("m", rows, None, True)
    assert [o.price for o in e.open_orders()] == [0.44]
    e.close()
    if call != "by keyword":  # the same error as the general call's
        e = book_engine()
        with pytest.raises(exc) as general:
            e._requote(market_id="m", orders=tuple(rows) if isinstance(rows, list) else rows, keep=True)
        assert str(raised.value) == str(general.value)
        e.close()


@pytest.mark.parametrize("keep", [False, True])
def test_a_requote_as_strategies_call_it_and_by_keyword_do_the_same(keep):
    """Engine._requote's every-event call (positional, a list of rows) against its general form."""
    rounds = [[("buy", 0.45, 2.0), ("sell", 0.47, 1.0)], [("buy", 0.44, 2.0), ("sell", 0.47, 1.0)],
              [("buy", 0.44, 2.0), ("buy", 0.43, 1.0)], [], [("buy", 0.45, 2.0)], [("buy", 0.45, 2.0)],
              [(z.OrderSide.Buy, 0.45, 2.0), ("buy", 0.46, 1)], [("buy", 0.45, 2.0, z.Side.Yes), ("BUY", 0.46, 1.0)]]
    runs = []
    for fast in (True, False):
        e = book_engine()
        e._requote("m", [("buy", 0.47, 3.0)])  # bought: the sells are placed
        e.tick("m", 0.46)
        got = []
        for rows in rounds:
            ids = e._requote("m", rows, None, keep) if fast else e._requote("m", tuple(rows), keep=keep)
            got.append([i is not None for i in ids])
            got.append(sorted((str(o.order_side), o.price, o.size) for o in e.open_orders()))
            if keep:  # an order kept keeps its id
                got.append([ids.index(i) for i in ids])
        runs.append(got)
        e.close()
    assert runs[0] == runs[1]


class RecordingEngine(zorvane.Engine):
    """An engine whose _requote is its own: every Strategy.requote goes through it."""

    __slots__ = ()
    calls: list = []

    def _requote(self, *args):
        RecordingEngine.calls.append(args)
        return super()._requote(*args)


def as_rows(bids, asks):
    return [("buy", p, s) for p, s in bids] + [("sell", p, s) for p, s in asks]


@pytest.mark.parametrize("shape", ["lists", "tuples", "generators", "ints", "numpy floats", "a venue named"])
@pytest.mark.parametrize("keep", [False, True])
def test_strategy_requote_does_what_its_rows_through_requote_do(shape, keep):
    """Strategy.requote re-quotes natively for the call strategies make at every book (lists or tuples of
    float pairs): the same ids kept, orders and errors as the rows through Engine._requote, whatever shape."""
    import numpy as np

    rounds = [([(0.45, 2.0)], [(0.47, 1.0)]), ([(0.44, 2.0)], [(0.47, 1.0)]), ([(0.44, 2.0), (0.43, 1.0)], []),
              ([], []), ([(0.45, 2.0)], []), ([(0.45, 2.0)], []), ([], [(0.47, 50.0)])]
    make = {"lists": list, "tuples": tuple, "generators": iter, "ints": list, "numpy floats": list,
            "a venue named": list}[shape]
    conv = {"ints": lambda p, s: (p, int(s)), "numpy floats": lambda p, s: (np.float64(p), s)}.get(
        shape, lambda p, s: (p, s))
    exchange = "book_sim" if shape == "a venue named" else None
    runs = []
    for road in ("strategy", "rows"):
        e = book_engine()
        e._order_events(True, True)
        e._refusals_as_events(True)
        e._requote("m", [("buy", 0.47, 3.0)])  # bought: the sells are placed
        e.tick("m", 0.46)
        s = zorvane.Strategy()
        s.engine = e
        got = []
        for bids, asks in rounds:
            bids, asks = [conv(*b) for b in bids], [conv(*a) for a in asks]
            if road == "strategy":
                ids = s.requote("m", make(bids), make(asks), keep=keep, exchange=exchange)
            else:
                ids = e._requote("m", as_rows(bids, asks), exchange, keep)
            got.append([i is not None for i in ids])
            got.append(sorted((str(o.order_side), o.price, o.size) for o in e.open_orders()))
            if keep:  # an order kept keeps its id
                got.append([ids.index(i) if i is not None else None for i in ids])
        runs.append(got)
        e.close()
    assert runs[0] == runs[1]
    assert [False] in runs[0]  # the sell of more than is held: refused, None in its place


@pytest.mark.parametrize("rows,exc", [
    (([(0.45,)], []), ValueError),
    (([(0.45, 1.0)], [(math.nan, 1.0)]), ValueError),
    (([(0.45, -1.0)], []), ValueError),
    (([(0.45, True)], []), TypeError),
    (([0.45], []), TypeError),
])
def test_strategy_requote_refuses_bad_rows_as_before_cancelling_nothing(rows, exc):
    e = book_engine()
    (kept,) = e._requote("m", [("buy", 0.44, 1.0)])
    s = zorvane.Strategy()
    s.engine = e
    with pytest.raises(exc):
        s.requote("m", *rows, keep=True)
    assert [o.id for o in e.open_orders()] == [kept]
    e.close()


# Strategy.requote called in each shape Python allows: (call, the rows it places)
REQUOTE_CALLS = [
    (lambda s: s.requote("m", [(0.44, 1.0)], [(0.47, 1.0)], keep=True), [("buy", 0.44, 1.0), ("sell", 0.47, 1.0)]),
    (lambda s: s.requote(market_id="m", bids=[(0.44, 1.0)]), [("buy", 0.44, 1.0)]),
    (lambda s: s.requote("m", asks=((0.47, 1.0),), keep=False, exchange=None), [("sell", 0.47, 1.0)]),
    (lambda s: s.requote("m", **{"bi" + "ds": [(0.43, 2.0)], "keep": True}), [("buy", 0.43, 2.0)]),
    (lambda s: zorvane.Strategy.requote(s, "m", [(0.44, 1.0)]), [("buy", 0.44, 1.0)]),
    (lambda s: s.requote("m"), []),
]


@pytest.mark.parametrize("call,rows", REQUOTE_CALLS)
def test_strategy_requote_takes_its_arguments_in_every_shape(call, rows):
    e = book_engine()
    e._requote("m", [("buy", 0.47, 3.0)])  # bought: the sells are placed
    e.tick("m", 0.46)
    s = zorvane.Strategy()
    s.engine = e
    ids = call(s)
    assert len(ids) == len(rows) and None not in ids
    side = {z.OrderSide.Buy: "buy", z.OrderSide.Sell: "sell"}
    assert sorted((side[o.order_side], o.price, o.size) for o in e.open_orders()) == sorted(rows)
    e.close()


class _RequoteSignature:
    """A Python method of Strategy.requote's signature: the errors a wrong call gets."""

    def requote(self, market_id, bids=(), asks=(), *, keep=False, exchange=None):
        pass


@pytest.mark.parametrize("call", [
    lambda s: s.requote(),
    lambda s: s.requote("m", [], [], True),
    lambda s: s.requote("m", bid=[]),
    lambda s: s.requote("m", market_id="n"),
    lambda s: s.requote("m", **{"keep": True, "bids": [], "asks": [], "other": 1}),
])
def test_a_wrong_strategy_requote_call_raises_as_a_python_method_would(call):
    e = book_engine()
    s = zorvane.Strategy()
    s.engine = e
    with pytest.raises(TypeError) as got:
        call(s)
    with pytest.raises(TypeError) as want:
        call(_RequoteSignature())
    assert str(got.value).replace("Strategy.", "") == str(want.value).replace("_RequoteSignature.", "")
    e.close()


def test_strategy_requote_goes_through_an_engine_subclass_own_requote():
    e = RecordingEngine(exchange_type="book_sim", risk_config=z.RiskConfig(**RISK))
    e.update_book("m", [(0.45, 10.0)], [(0.47, 10.0)], T0)
    s = zorvane.Strategy()
    s.engine = e
    RecordingEngine.calls.clear()
    ids = s.requote("m", [(0.44, 1.0)], [], keep=True)
    assert RecordingEngine.calls == [("m", [("buy", 0.44, 1.0)], None, True)] and ids[0] is not None
    e.close()


@pytest.mark.parametrize("change", ["the class", "its base"])
def test_strategy_requote_follows_a_requote_set_on_the_class_after_a_native_call(change):
    """A subclass that keeps Engine's _requote is re-quoted natively; one given its own _requote
    afterwards (on the class or on a base between it and Engine) is called through it from then on."""

    class Base(zorvane.Engine):
        __slots__ = ()

    class Plain(Base):
        __slots__ = ()

    e = Plain(exchange_type="book_sim", risk_config=z.RiskConfig(**RISK))
    e.update_book("m", [(0.45, 10.0)], [(0.47, 10.0)], T0)
    s = zorvane.Strategy()
    s.engine = e
    calls = []
    first = s.requote("m", [(0.44, 1.0)], [], keep=True)  # native: nothing of Python's called

    def _requote(self, *args):
        calls.append(args)
        return zorvane.Engine._requote(self, *args)

    setattr(Plain if change == "the class" else Base, "_requote", _requote)
    again = s.requote("m", [(0.44, 1.0)], [], keep=True)
    assert calls == [("m", [("buy", 0.44, 1.0)], None, True)] and again == first
    e.close()


@pytest.mark.parametrize("watching", [None, {None: ("touch", "fills")}], ids=["every book", "the touch"])
@pytest.mark.parametrize("where", ["on_book", "on_fill"])
def test_an_engine_shut_down_by_a_callback_ends_the_native_replay_with_its_error(dataset, where, watching):
    """A callback that shuts the engine down in the middle of a native replay: the run raises the
    engine's own RuntimeError, the replay touching nothing of the engine it let go."""

    class Closing(zorvane.Strategy):
        def on_start(self):
            self.books = 0

        def on_book(self, market_id, book):
            self.books += 1
            if where == "on_book" and self.books == 3:
                self.engine.close()
            self.requote(market_id, bids=[(0.45, 1.0)], asks=(), keep=True)

        def on_fill(self, fill):
            if where == "on_fill":
                self.engine.close()

    Closing.watching = watching
    with pytest.raises(RuntimeError, match="^engine is shut down$"):
        zorvane.backtest(Closing(), dataset, progress=False, risk_config=z.RiskConfig(**RISK))


def test_a_refused_requote_order_is_none_and_an_order_event_in_a_run(dataset):
    class Refused(zorvane.Strategy):
        def on_start(self):
            self.got, self.events = None, []

        def on_book(self, market_id, book):
            if self.got is None:  # a sell of nothing held is refused; the bid is placed
                self.got = self.requote(market_id, bids=[(0.05, 1.0)], asks=[(0.95, 3.0)])

        def on_order(self, event):
            self.events.append(event.kind)

    s = Refused()
    r = zorvane.backtest(s, dataset, markets=["a"], progress=False, risk_config=z.RiskConfig(**RISK),
                         end=T0 + 30)
    assert s.got[0] is not None and s.got[1] is None
    assert s.events[:2] == ["accepted", "refused"] and sum(r.refused.values()) == 1
    r.engine.close()


class Ladder(zorvane.Strategy):
    """Quotes a fixed ladder in both markets on a timer: bids below the
    middle, and asks (refused while nothing is held) above it."""

    def __init__(self, every=4.0, size=3.0):
        super().__init__()
        self.every, self.size = every, size

    def on_start(self):
        self.set_timer("quote", self.every)

    def on_timer(self, name):
        for m in ("a", "b"):
            self.requote(m, bids=[(0.49, self.size), (0.47, self.size)], asks=[(0.52, self.size)], keep=True)


class LadderTold(Ladder):
    def on_fill(self, fill):  # a fill callback: the replay returns to Python at each fill
        pass


@pytest.mark.parametrize("engine", [{}, dict(cash=40.0, db_path=True, fill_model="queue", entry_latency=0.02)],
                         ids=["plain", "cash, journal, latency"])
def test_fills_kept_natively_equal_fills_told_one_by_one(dataset, tmp_path, engine):
    """A strategy without a fill callback has its fills kept inside the native
    replay (no return to Python per fill): the same fills, P&L by market,
    equity and cash rows, refusals and journal as with one."""
    def go(cls):
        kw = dict(engine)
        if kw.get("db_path"):
            kw["db_path"] = str(tmp_path / f"{cls.__name__}.db")
        return run(cls, dataset, {}, **kw)

    native, told = go(Ladder), go(LadderTold)
    assert native == told
    markets = {f[0] for f in native["fills"]}
    assert markets == {"a", "b"} and len(native["fills"]) > 20 and sum(native["refused"].values()) > 0


def fills_and_pnl(result):
    return {"fills": len(result.fills), "pnl": result.total_pnl()}


QUOTER_GRID = {"half_spread": [0, 1], "size": [1.0, 4.0]}


@pytest.mark.parametrize("backend", ["serial", "process"])
def test_a_sweep_over_quoter_settings_equals_the_backtests_one_by_one(dataset, backend):
    swept = zorvane.sweep(zorvane.Quoter, QUOTER_GRID, data=dataset, markets=["a"], seed=5, backend=backend,
                          num_workers=2, summary=fills_and_pnl,
                          engine_settings={"fill_model": "queue", "risk_config": z.RiskConfig(**RISK)})
    assert swept["error"].isna().all(), list(swept["traceback"])
    expected = []
    for i, params in enumerate(grid(QUOTER_GRID)):
        r = zorvane.backtest(zorvane.PyQuoter(**params), dataset, markets=["a"], seed=task_seed(5, i),
                             fill_model="queue", risk_config=z.RiskConfig(**RISK), progress=False)
        expected.append(fills_and_pnl(r))
        r.engine.close()
    assert list(swept["fills"]) == [e["fills"] for e in expected]
    assert list(swept["pnl"]) == [e["pnl"] for e in expected]
    assert len(set(swept["pnl"])) > 1 and min(swept["fills"]) > 0


class Recorder(zorvane.Strategy):
    """Everything the callbacks see, with a re-quote now and then (fills, order events), a timer and a stop."""

    def on_start(self):
        self.seen, self.kept, self.n = [], [], 0
        self.set_timer("t", 7.0)

    def on_book(self, market_id, book):
        self.n += 1
        self.seen.append(("book", market_id, self.now, book.timestamp, book.best_bid(), book.best_ask(),
                          len(book.bids()), len(book.asks())))
        if self.n % 97 == 0:
            self.kept.append((book, book.best_bid(), book.best_ask(), book.timestamp))
        if self.n % 13 == 0 and book.best_bid() and book.best_ask():
            self.requote(market_id, bids=[(book.best_bid()[0], 2.0)], keep=True)
        if self.n == 2500:
            self.stop()

    def on_trade(self, market_id, trade):
        self.seen.append(("trade", market_id, self.now, trade))

    def on_fill(self, fill):
        self.seen.append(("fill", fill.market_id, self.now, fill.price, fill.size))

    def on_timer(self, name):
        self.seen.append(("timer", self.now))

    def on_order(self, event):
        self.seen.append(("order", event.kind, event.price, event.timestamp))


class FillsTold(Recorder):
    """Fills told one at a time, order events not: the native loop keeps and tells them itself."""

    on_order = zorvane.Strategy.on_order


class FillsUntold(FillsTold):
    on_fill = zorvane.Strategy.on_fill


LOOP_CASES = [
    ("order events told", Recorder, {}, {"book", "trade", "fill", "timer", "order"}),
    ("fills told, order events not", FillsTold, {}, {"book", "trade", "fill", "timer"}),
    # refusals for want of cash wait at events with fills: those go back to the runner
    ("fills told, cash short, journal", FillsTold, dict(cash=30.0, db_path=True), {"book", "trade", "fill", "timer"}),
    ("fills untold", FillsUntold, dict(cash=30.0), {"book", "trade", "timer"}),
]


@pytest.mark.parametrize("name,cls,engine,kinds", LOOP_CASES, ids=[c[0] for c in LOOP_CASES])
def test_the_native_event_loop_calls_back_as_a_return_to_python_per_event_does(dataset, tmp_path, monkeypatch,
                                                                               name, cls, engine, kinds):
    def go(tag):
        kw = dict(engine)
        if kw.get("db_path"):
            kw["db_path"] = str(tmp_path / f"{tag}.db")
        s = cls()
        r = zorvane.backtest(s, dataset, progress=False, risk_config=z.RiskConfig(**RISK), **kw)
        fills = [(f.market_id, f.order_side, f.price, f.size, f.timestamp) for f in r.fills]
        out = (s.seen, r.events, r.total_pnl(), r.equity_rows, r.cash_rows, r.refused, fills,
               r.pnl_by_market().to_dict("list"), _journal_orders(r.journal) if r.journal else None)
        # a book a strategy keeps stays as it was given (a book no one keeps is filled again)
        for book, bid, ask, t in s.kept:
            assert (book.best_bid(), book.best_ask(), book.timestamp) == (bid, ask, t)
        r.engine.close()
        return out

    native = go("native")
    monkeypatch.setattr(_settings, "NATIVE_STEPS", False)
    assert go("stepped") == native
    assert {row[0] for row in native[0]} == kinds and native[1] < 3000 * 2
    assert len(native[6]) > 10
    assert (sum(native[5].values()) > 0) == ("cash" in engine)


class FailsAtAFill(FillsTold):
    def on_fill(self, fill):
        super().on_fill(fill)
        if sum(1 for row in self.seen if row[0] == "fill") == 7:
            self.failed_at = fill.fill_id
            raise KeyError("boom in on_fill")


def test_a_failing_on_fill_in_the_native_loop_ends_the_run_as_the_runner_does(dataset, monkeypatch, caplog):
    def go():
        s = FailsAtAFill()
        caplog.clear()
        with caplog.at_level(logging.ERROR, logger="zorvane.strategy"):
            with pytest.raises(KeyError, match="boom"):
                zorvane.backtest(s, dataset, progress=False, risk_config=z.RiskConfig(**RISK))
        (record,) = [r for r in caplog.records if r.name == "zorvane.strategy"]
        e = s.engine
        said = record.getMessage().split(" raised ")[0]
        assert f"on_fill(fill {s.failed_at} of " in said  # fill ids differ from engine to engine
        out = (said.replace(s.failed_at, "<id>"), s.seen, e.status().total_pnl(),
               [(p.market_id, p.size, p.realized_pnl) for p in e.positions()], e.open_orders())
        e.close()
        return out

    native = go()
    monkeypatch.setattr(_settings, "NATIVE_STEPS", False)
    assert go() == native
    said, seen = native[0], native[1]
    fill = [row for row in seen if row[0] == "fill"][-1]
    assert f"on_fill(fill <id> of {fill[1]!r})" in said and f"market {fill[1]!r}" in said
    assert native[4] == []  # the end's cancel-all ran


def test_a_failing_on_book_ends_the_run_and_says_where(dataset, caplog):
    class Fails(zorvane.Strategy):
        def on_book(self, market_id, book):
            if book.timestamp > T0 + 50:
                raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        zorvane.backtest(Fails(), dataset, markets=["b"], progress=False)
    assert any("on_book('b')" in r.getMessage() and "market 'b'" in r.getMessage() for r in caplog.records)


# -- the venue's minimum order size ----------------------------------------------------------

# (size, max_inventory, held, minimum) -> (bid size, ask size); 0: no quote on that side
MINIMUMS = [
    ((5.0, math.inf, 3.0, 5.0), (5.0, 0.0)),    # 3 held under a minimum of 5: no ask
    ((5.0, math.inf, 7.0, 5.0), (5.0, 5.0)),
    ((2.0, math.inf, 7.0, 5.0), (5.0, 5.0)),    # a size under the minimum: the minimum, where there is room
    ((2.0, math.inf, 4.0, 5.0), (5.0, 0.0)),
    ((5.0, 20.0, 17.0, 5.0), (0.0, 5.0)),       # the band leaves room for 3: no bid
    ((5.0, 20.0, 15.0, 5.0), (5.0, 5.0)),
    ((2.0, 20.0, 16.0, 5.0), (0.0, 5.0)),
    ((5.0, math.inf, 3.0, 0.0), (5.0, 3.0)),    # no minimum: what is held
]


@pytest.mark.parametrize("settings, want", MINIMUMS, ids=[str(c[0]) for c in MINIMUMS])
def test_no_quote_is_sized_under_the_venues_minimum(settings, want):
    size, band, held, least = settings
    spec = zorvane.Quoter(size=size, max_inventory=band).spec
    bid, bid_size, ask, ask_size = z._quote_targets(spec, 0.40, 0.45, held, least)
    assert (bid_size if bid is not None else 0.0, ask_size if ask is not None else 0.0) == want


def test_min_size_must_be_a_number_at_or_above_0():
    spec = zorvane.Quoter().spec
    for bad in (-1.0, math.nan, math.inf):
        with pytest.raises(ValueError, match="min_size"):
            z._quote_targets(spec, 0.40, 0.45, 0.0, bad)


MIN_RULES = {m: {"tick_size": 0.01, "min_size": 5.0, "fee_rate": 0.0} for m in ("a", "b")}


@pytest.mark.parametrize("cls", [zorvane.Quoter, zorvane.PyQuoter])
def test_a_quoter_on_a_venue_with_a_minimum_is_never_refused_for_it(dataset, cls):
    # Partial fills leave holdings under the minimum of 5: the quoter sells them only once they reach it.
    r = zorvane.backtest(cls(size=5.0, max_inventory=15.0), dataset, seed=4, progress=False, venue="polymarket",
                         market_rules=MIN_RULES, risk_config=z.RiskConfig(**RISK))
    try:
        sells = [f for f in r.fills if f.order_side == z.OrderSide.Sell]
        assert any(f.size < 5.0 for f in r.fills), "the case must fill in parts"
        assert sells and r.refused == {}
    finally:
        r.engine.close()


def test_the_quoters_agree_on_a_venue_with_a_minimum(dataset):
    kw = dict(venue="polymarket", market_rules=MIN_RULES)
    assert run(zorvane.Quoter, dataset, dict(size=5.0, max_inventory=15.0), **kw) == \
        run(zorvane.PyQuoter, dataset, dict(size=5.0, max_inventory=15.0), **kw)


class _TermsRead(zorvane.PyQuoter):
    def market_terms(self, market_id, exchange=None):  # read as a subclass's own would: the record made
        return super().market_terms(market_id, exchange)


# (venue's rules, the market's terms) -> the minimum a quoter applies
TERMS_CASES = [
    (None, dict(tick_size=0.01, min_size=5.0)),        # no venue's rules: none
    ("polymarket", None),                              # the market's terms not known: none
    ("polymarket", dict(tick_size=0.01, min_size=5.0)),
    ("polymarket", dict(tick_size=0.01, min_size=0.0)),
    ("kalshi", dict(price_ranges=[(0.0, 1.0, 0.01)], min_size=2.0)),
    ("polymarket", dict(min_size=3.0)),                # a minimum without a grid: terms not known
]


@pytest.mark.parametrize("rules, terms", TERMS_CASES)
def test_pyquoters_minimum_read_natively_is_the_one_market_terms_gives(rules, terms):
    e = zorvane.Engine(exchange_type="book_sim")
    try:
        if rules is not None:
            e._set_venue_rules(rules)
        if terms is not None:
            e._set_market_rules("m", **terms)
        fast, slow = zorvane.PyQuoter(), _TermsRead()
        for q in (fast, slow):
            q.engine = e
            q.on_start()
        assert fast._terms_min is not None and slow._terms_min is None
        assert fast._min_size("m") == slow._min_size("m")
        assert fast._min_size("other") == slow._min_size("other") == 0.0
    finally:
        e.close()


class _OwnMinimum(zorvane.PyQuoter):
    """A PyQuoter whose _min_size is its own: asked at every re-quote worked out (here twice the venue's)."""

    asked = 0

    def _min_size(self, market_id):
        type(self).asked += 1
        return 2.0 * super()._min_size(market_id)


def test_a_pyquoter_asks_its_own_min_size_and_the_engine_answers_for_the_default(dataset):
    kw = dict(venue="polymarket", market_rules=MIN_RULES)
    settings = dict(size=5.0, max_inventory=15.0)
    default = run(zorvane.PyQuoter, dataset, settings, **kw)
    assert default == run(zorvane.Quoter, dataset, settings, **kw)
    _OwnMinimum.asked = 0
    own = run(_OwnMinimum, dataset, settings, **kw)
    assert _OwnMinimum.asked > 0
    assert len(own["fills"]) < len(default["fills"])  # a minimum of 10: quotes of 5 left out


class _MinimumEngine(zorvane.Engine):
    """An engine whose _quote_min_size is its own (twice the venue's), each call counted."""

    __slots__ = ()
    asked: list = []

    def _quote_min_size(self, market_id):
        _MinimumEngine.asked.append(market_id)
        return 2.0 * super()._quote_min_size(market_id)


@pytest.mark.parametrize("cls", [zorvane.Engine, _MinimumEngine])
def test_the_twins_minimum_is_the_engines_own_answer(cls):
    e = cls(exchange_type="book_sim", risk_config=z.RiskConfig(**RISK))
    try:
        e._set_venue_rules("polymarket")
        e._set_market_rules("m", tick_size=0.01, min_size=3.0)
        e.update_book("m", [(0.45, 10.0)], [(0.47, 10.0)], T0)
        book = z._restore("OrderbookSnapshot", {"timestamp": T0, "source": "m", "bids": [(0.45, 10.0)],
                                                       "asks": [(0.47, 10.0)]})
        _MinimumEngine.asked.clear()
        spec = zorvane.PyQuoter(size=4.0, max_inventory=10.0).spec
        step = z._quote_twin(spec, e._requote, e, e._quote_min_size)[0]
        rows = step("m", book, zorvane.Strategy())
        # a bid of 4 meets the venue's minimum of 3, not the subclass's 6
        assert (rows == [("buy", 0.45, 4.0)]) == (cls is zorvane.Engine)
        assert _MinimumEngine.asked == ([] if cls is zorvane.Engine else ["m"])
    finally:
        e.close()


class _ViaRows(zorvane.PyQuoter):
    """PyQuoter re-quoting through the engine's _requote with rows, as before the twin placed quotes itself."""

    def on_start(self):
        super().on_start()
        self._step, self._fill, self._quote, self._native_quotes = z._quote_twin(self.spec, self._requote)


@pytest.mark.parametrize("settings, kw", [
    (dict(size=3.0, max_inventory=6.0), {}),
    (dict(size=5.0, max_inventory=15.0), dict(venue="polymarket", market_rules=MIN_RULES)),
    (dict(requote="fill", size=2.0), dict(journal=True)),
])
def test_pyquoter_placing_its_quotes_natively_does_what_rows_through_requote_do(dataset, tmp_path, settings, kw):
    journal = kw.pop("journal", False)
    got = {}
    for cls in (zorvane.PyQuoter, _ViaRows):
        k = dict(kw, db_path=str(tmp_path / f"{cls.__name__}.db")) if journal else kw
        got[cls] = run(cls, dataset, settings, **k)
    assert got[zorvane.PyQuoter] == got[_ViaRows]
    assert got[zorvane.PyQuoter]["fills"]


class _CountingEngine(zorvane.Engine):
    calls = 0

    def _requote(self, *args):
        type(self).calls += 1
        return super()._requote(*args)


@pytest.mark.parametrize("engine_cls, native", [(zorvane.Engine, True), (_CountingEngine, False)])
def test_pyquoter_places_quotes_natively_only_through_the_engines_own_requote(engine_cls, native):
    e = engine_cls(exchange_type="book_sim", risk_config=z.RiskConfig(**RISK))
    try:
        q = zorvane.PyQuoter(size=2.0)
        q.engine = e
        q.on_start()
        assert q._native_quotes is native
        e.update_book("m", [(0.45, 10.0)], [(0.55, 10.0)], T0)
        q.on_book("m", snapshot([(0.45, 10.0)], [(0.55, 10.0)]))
        assert sorted((o.order_side, o.price) for o in e.open_orders()) == [(z.OrderSide.Buy, 0.45)]
        assert _CountingEngine.calls == (0 if native else 1)
    finally:
        e.close()


def test_pyquoter_raises_a_refusal_placed_natively_as_through_requote(dataset):
    # raise_refusals: the risk limit's refusal raises out of on_book, with the ids placed before it.
    caught = {}
    for cls in (zorvane.PyQuoter, _ViaRows):
        q = type("Raising", (cls,), {"raise_refusals": True})(size=3.0)
        with pytest.raises(Exception) as info:
            zorvane.backtest(q, dataset, seed=4, progress=False,
                             risk_config=z.RiskConfig(**{**RISK, "max_order_size": 2.0}))
        caught[cls] = (type(info.value), str(info.value), getattr(info.value, "order_ids", None))
    assert caught[zorvane.PyQuoter] == caught[_ViaRows]
    assert caught[zorvane.PyQuoter][2] == []


def test_a_scripts_first_backtest_does_not_import_pandas(dataset):
    # pandas' import is most of what a script's first backtest pays: nothing on the replay's road pulls it in.
    import subprocess
    import sys

    code = ("import sys, zorvane\n"
            f"r = zorvane.backtest(zorvane.PyQuoter(size=2.0), {str(dataset)!r}, progress=False)\n"
            "r.engine.close()\n"
            "print('pandas' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip().splitlines()[-1] == "False"
