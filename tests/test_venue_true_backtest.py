"""A backtest pays what the venue pays: the venue's order rules with its own
texts, the default risk limits on the replayed clock, fees by schedule,
settlement at resolution into the engine's accounting and journal, cash, and
order events for the strategy."""
import math
from fractions import Fraction

import numpy as np
import pytest

import zorvane as z

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

T0 = 1_767_225_600.0  # 2026-01-01 00:00 UTC
BUY, SELL, YES = z.OrderSide.Buy, z.OrderSide.Sell, z.Side.Yes
A, B = "tokA", "tokB"
RESOLVED_AT = T0 + 1800.0  # A resolves YES half way through
KALSHI_LIKE = {"kind": "curve", "taker": 0.07, "maker": 0.0, "round": 0.01, "rounding": "up", "per": "order"}

EVENT_COLUMNS = ["seq", "timestamp", "recorded_at", "market_id", "exchange", "source_id", "kind", "tick_size",
                 "min_size", "payout", "outcome", "fee_rate"]


def books(markets=(A, B), minutes=60):
    """A book a minute per market (0.45/0.46 bid, 0.55/0.56 ask), a print at the bid between."""
    rows, seq = [], 0
    for i in range(minutes):
        for m in markets:
            t = T0 + 60.0 * i + (1.0 if m == B else 0.0)
            seq += 1
            rows += [(t, m, "snapshot", side, p, 50.0, "", seq)
                     for side, prices in (("bid", (0.45, 0.44)), ("ask", (0.55, 0.56))) for p in prices]
            seq += 1
            rows.append((t + 30.0, m, "trade", "", 0.45, 1.0, "sell", seq))
    return pd.DataFrame(rows, columns=["ts", "market", "kind", "side", "price", "size", "aggressor", "seq"])


def write_dataset(root, data, events=(), venue="polymarket"):
    """The rows as the recorder lays them out, with its market_events table."""
    day = "2026-01-01"
    for market, part in data.groupby("market"):
        d = f"date={day}/market={venue}%3A{market}"
        bk, tr = part[part.kind != "trade"], part[part.kind == "trade"]
        for table, rows, cols in (("book_updates", bk, dict(kind=bk.kind, side=bk.side)),
                                  ("trades", tr, dict(aggressor=tr.aggressor))):
            out = root / table / d
            out.mkdir(parents=True, exist_ok=True)
            pq.write_table(pa.table(dict(id=np.arange(1, len(rows) + 1), seq=rows.seq, market_id=rows.market,
                                         exchange=[venue] * len(rows), **cols, price=rows.price, size=rows["size"],
                                         timestamp=rows.ts, recorded_at=rows.ts,
                                         source_id=["rec-x"] * len(rows))), out / "part-rec-x-1-1.parquet")
    frame = pd.DataFrame([{**dict.fromkeys(EVENT_COLUMNS, math.nan), "exchange": venue, "source_id": "rec-x",
                           "outcome": "", **e} for e in events], columns=EVENT_COLUMNS)
    frame["seq"] = np.arange(1, len(frame) + 1)
    for market, part in frame.groupby("market_id"):
        out = root / "market_events" / f"date={day}/market={venue}%3A{market}"
        out.mkdir(parents=True, exist_ok=True)
        pq.write_table(pa.Table.from_pandas(part, preserve_index=False), out / "part-rec-x-1-1.parquet")
    return root


def rules(market, t=T0, tick=0.01, min_size=5.0, fee_rate=math.nan):
    return {"timestamp": t, "recorded_at": t, "market_id": market, "kind": "rules", "tick_size": tick,
            "min_size": min_size, "fee_rate": fee_rate}


def resolution(market, t, payout):
    return {"timestamp": t, "recorded_at": t, "market_id": market, "kind": "resolution", "payout": payout,
            "outcome": "yes" if payout == 1.0 else "no"}


@pytest.fixture
def dataset(tmp_path):
    return write_dataset(tmp_path / "data", books(),
                         [rules(A), rules(B), resolution(A, RESOLVED_AT, 1.0)])


class Scripted(z.Strategy):
    """Submits the orders of ``script`` (a list of (minute, kwargs)) at those minutes and keeps every
    order event and fill."""

    def __init__(self, script):
        self.script = script
        self.events, self.got, self.returned = [], [], []

    def on_start(self):
        self.set_timer("go", 60.0)

    def on_timer(self, name):
        minute = round((self.now - T0) / 60.0)
        for at, kw in self.script:
            if at == minute:
                order = dict(market_id=A, side=YES, order_side=BUY, size=10.0, price=0.45, post_only=False)
                order.update(kw)
                self.returned.append(self.engine.submit_order(z.OrderRequest(**order)))

    def on_order(self, event):
        self.events.append(event)

    def on_fill(self, fill):
        self.got.append(fill)


def refused(strategy):
    return [e.reason for e in strategy.events if e.kind == "refused"]


def test_the_venue_comes_from_the_data_and_its_rules_refuse_as_the_live_client_does(dataset):
    s = Scripted([(1, dict(price=0.505)), (2, dict(size=2.0)), (3, dict(size=10.0, price=0.45))])
    result = z.backtest(s, str(dataset))
    # the live client's texts, as its exception carries them (the error kind first)
    assert refused(s) == ["validation error: polymarket: price 0.505 is not on the market's tick size 0.01",
                          "validation error: polymarket: size 2 is below the market's minimum order size of 5 shares"]
    assert s.returned[:2] == [None, None] and s.returned[2]  # refusals return None, the good order its id
    assert result.refused_reasons == {r: 1 for r in refused(s)}
    first = [e for e in s.events if e.kind == "refused"][0]
    assert (first.order_id, first.market_id, first.side, first.order_side, first.price, first.size) == \
        ("", A, YES, BUY, 0.505, 10.0)
    assert first.timestamp == T0 + 60.0 and first.exchange
    # Named otherwise, the venue's rules are another's; the same data with no venue is today's simulator.
    s = Scripted([(1, dict(price=0.505))])
    assert z.backtest(s, books()).refused == {}
    assert [e.kind for e in s.events if e.order_id == ""] == []


def test_a_recorded_tick_size_change_holds_from_its_time(tmp_path):
    root = write_dataset(tmp_path / "d", books(), [rules(A), rules(B),
                                                   {**rules(A, t=T0 + 150.0, tick=0.001), "kind": "tick_size",
                                                    "min_size": math.nan}])
    s = Scripted([(1, dict(price=0.455)), (3, dict(price=0.455))])
    z.backtest(s, str(root))
    assert refused(s) == ["validation error: polymarket: price 0.455 is not on the market's tick size 0.01"]
    # the caller's terms replace the data's for that market
    s = Scripted([(1, dict(price=0.455, size=1.0))])
    z.backtest(s, str(root), market_rules={A: {"tick_size": 0.005, "min_size": 1.0}})
    assert refused(s) == []


def test_the_default_risk_limits_run_on_the_replayed_clock(dataset):
    """RiskConfig() as live: a burst past the bucket is refused with the setting named; an hour of the
    data's time later the bucket is full again, however fast the replay ran."""

    class Burst(z.Strategy):
        def __init__(self):
            self.events = []

        def on_start(self):
            self.set_timer("burst", 1200.0)

        def on_timer(self, name):
            for i in range(320):
                oid = self.engine.submit_order(z.OrderRequest(B, YES, BUY, 5.0 + 0.01 * i, 0.30, post_only=True))
                if oid:
                    self.engine.cancel_order(oid)

        def on_order(self, event):
            self.events.append(event)

    s = Burst()
    result = z.backtest(s, str(dataset))
    per_burst = [sum(1 for e in s.events if e.kind == "refused" and t <= e.timestamp < t + 1200.0)
                 for t in (T0 + 1200.0, T0 + 2400.0)]
    assert per_burst == [20, 20]  # 300 of the bucket, then 20 refused, each time
    (reason,) = result.refused
    assert "rate_limit" in reason and result.refused[reason] == 40


def test_fees_by_schedule_per_order_rounding_and_overrides(dataset):
    s = Scripted([(1, dict(price=0.55))])  # takes 10 at the ask
    z.backtest(s, str(dataset), fees=KALSHI_LIKE)
    fill, settled = s.got  # and A's settlement, fee-free
    assert settled.fill_id.startswith("settlement:") and settled.fee == 0.0
    # ceil to the cent of 0.07 x 10 x 0.55 x 0.45 = 0.17325
    assert (fill.price, fill.size, fill.fee) == (0.55, 10.0, pytest.approx(0.18, abs=1e-12))
    s = Scripted([(1, dict(price=0.55))])
    z.backtest(s, str(dataset), fees={"model": KALSHI_LIKE, "markets": {A: {"kind": "flat", "taker": 0.0}}})
    assert s.got[0].fee == 0.0


@pytest.mark.parametrize("fees, error, text", [
    ({"kind": "step"}, ValueError, "kind must be one of"),
    ({"kind": "curve", "taker": -0.1}, ValueError, "taker must be a finite number at or above 0"),
    ({"kind": "curve", "fee": 0.1}, ValueError, "unknown fee model key 'fee'"),
    ("nowhere", ValueError, "no fee schedule for venue 'nowhere'"),
    ({"nope": KALSHI_LIKE}, ValueError, "no market 'nope' among the replayed markets"),
    (0.07, TypeError, "fees must be"),
])
def test_a_bad_fee_schedule_is_refused_before_the_run(dataset, fees, error, text):
    with pytest.raises(error, match=text):
        z.backtest(Scripted([]), str(dataset), fees=fees)


def test_a_market_resolving_mid_run_settles_and_the_report_splits_it(dataset, tmp_path):
    db = tmp_path / "j.db"
    s = Scripted([(1, dict(price=0.55)), (2, dict(price=0.45, size=5.0)),  # 10 bought, 5 resting
                  (3, dict(market_id=B, price=0.55, size=6.0))])
    result = z.backtest(s, str(dataset), fees=KALSHI_LIKE, db_path=str(db), cash=100.0)
    settled = [f for f in s.got if f.fill_id.startswith("settlement:")]
    assert [(f.fill_id.rsplit(":", 1)[0], f.order_id, f.order_side, f.price, f.size, f.fee, f.timestamp)
            for f in settled] == \
        [(f"settlement:{A}:yes", "settlement", SELL, 1.0, 10.0, 0.0, RESOLVED_AT)]
    cancelled = [e for e in s.events if e.kind == "cancelled" and e.market_id == A]
    assert [(e.reason, e.size, e.timestamp) for e in cancelled] == [("market resolved", 5.0, RESOLVED_AT)]
    assert result.settled == {A: pytest.approx(10.0 * (1.0 - 0.55))}
    assert result.unresolved == [B]  # still held, marked at the last mid
    st = result.status
    rep = result.report()
    summ = rep.summary(result.run_id)
    fees = sum(f.fee for f in result.fills)
    assert summ["realized_pnl"] == pytest.approx(st.total_realized_pnl, abs=1e-9)
    assert summ["unrealized_pnl"] == pytest.approx(st.total_unrealized_pnl, abs=1e-9)
    assert summ["settlement_pnl"] == pytest.approx(result.settled[A], abs=1e-9)
    assert summ["trading_pnl"] == pytest.approx(st.total_realized_pnl - result.settled[A], abs=1e-9)
    assert summ["fees"] == pytest.approx(fees, abs=1e-9) and fees > 0
    assert rep.unresolved(result.run_id) == [B]
    per = rep.pnl_by_market(result.run_id).set_index("market_id")
    mine = result.pnl_by_market().set_index("market_id")
    for col in ("realized", "trading", "settlement", "fees"):
        assert per.loc[A, col] == pytest.approx(mine.loc[A, col], abs=1e-9), col
    assert bool(per.loc[A, "resolved"]) and not bool(per.loc[B, "resolved"])
    # Cash: the engine's balance, the result's and the journal's replay agree to 1e-9.
    balance, reserved = result.engine._cash()
    assert result.final_cash == pytest.approx(balance, abs=1e-9) and reserved == 0.0
    assert balance == pytest.approx(100.0 - 10 * 0.55 - 6 * 0.55 + 10 * 1.0 - fees, abs=1e-9)
    assert rep.cash(result.run_id)["balance"].iloc[-1] == pytest.approx(balance, abs=1e-9)
    assert rep.summary()["cash"] == pytest.approx(balance, abs=1e-9)  # the journal holds this run alone
    assert result.cash()["balance"].iloc[0] == 100.0
    assert "Cash" in {a.get_title() for a in rep.figure().axes}


def test_a_backtest_run_again_into_its_journal_keeps_its_own_settlement(dataset, tmp_path):
    """The journal keeps one row per fill id: a second run settling the same
    market into it must not have its settlement dropped as a repeat."""
    db = tmp_path / "j.db"
    runs = []
    for _ in range(2):
        s = Scripted([(1, dict(price=0.55))])
        runs.append(z.backtest(s, str(dataset), fees=KALSHI_LIKE, db_path=str(db), cash=100.0))
    rep = z.report(str(db))
    for result in runs:
        assert rep.summary(result.run_id)["settlement_pnl"] == pytest.approx(10.0 * (1.0 - 0.55), abs=1e-9)
        assert rep.cash(result.run_id)["balance"].iloc[-1] == pytest.approx(result.final_cash, abs=1e-9)


def test_the_callers_resolution_at_the_end_and_on_a_frame(dataset):
    s = Scripted([(1, dict(market_id=B, price=0.55))])
    result = z.backtest(s, books(), resolutions={B: 0.0})
    (settle,) = [f for f in s.got if f.fill_id.startswith("settlement:")]
    assert (settle.fill_id.rsplit(":", 1)[0], settle.price, settle.size) == (f"settlement:{B}:yes", 0.0, 10.0)
    assert result.settled[B] == pytest.approx(-5.5) and result.unresolved == []
    with pytest.raises(ValueError, match="no market 'zzz' among the replayed markets"):
        z.backtest(Scripted([]), books(), resolutions={"zzz": 1.0})
    with pytest.raises(ValueError, match="payout per YES contract must be a number from 0 to 1"):
        z.backtest(Scripted([]), books(), resolutions={B: 2.0})


def test_an_order_the_cash_cannot_cover_is_refused(dataset):
    s = Scripted([(1, dict(price=0.45, size=10.0)), (2, dict(price=0.45, size=10.0))])
    result = z.backtest(s, str(dataset), cash=6.0)
    assert [e.kind for e in s.events if e.market_id == A][:2] == ["accepted", "refused"]
    (reason,) = refused(s)
    assert "cash" in reason or "balance" in reason, reason
    assert result.cash_rows[0][1:] == (6.0, 0.0)
    with pytest.raises(ValueError, match="cash must be a finite amount"):
        z.backtest(Scripted([]), str(dataset), cash=-1.0)


def test_on_order_sees_every_kind_and_raise_refusals_raises(dataset):
    s = Scripted([(1, dict(price=0.40)), (2, dict(price=0.505)),
                  (3, dict(price=0.40, size=6.0, time_in_force=z.TimeInForce.FAK))])
    z.backtest(s, str(dataset))
    told = [(e.kind, e.price, e.size, e.reason.split(":")[0], e.timestamp - T0) for e in s.events]
    assert told == [("accepted", 0.40, 10.0, "", 60.0), ("refused", 0.505, 10.0, "validation error", 120.0),
                    ("accepted", 0.40, 6.0, "", 180.0), ("expired", 0.40, 6.0, "tif_expired", 180.0),
                    ("cancelled", 0.40, 10.0, "market resolved", RESOLVED_AT - T0)]
    assert s.events[0].order_id == s.events[-1].order_id and all(isinstance(e, z.OrderEvent) for e in s.events)

    class Raising(Scripted):
        raise_refusals = True

    with pytest.raises(z.ConfigError, match="not on the market.s tick size"):
        z.backtest(Raising([(1, dict(price=0.505))]), str(dataset))


@pytest.mark.parametrize("min_size, refused_fraction", [(1.0, True), (0.01, False)])
def test_kalshi_data_brings_kalshi_rules_and_fees(tmp_path, min_size, refused_fraction):
    """A Kalshi recording: whole contracts unless its terms say fractional trading (a minimum under one
    contract), and Kalshi's fee, rounded up to the cent per order."""
    root = write_dataset(tmp_path / "k", books(), [rules(A, min_size=min_size), rules(B)], venue="kalshi")
    s = Scripted([(1, dict(size=2.5, price=0.40)), (2, dict(size=10.0, price=0.55))])
    result = z.backtest(s, str(root))
    reasons = refused(s)
    assert bool(reasons) == refused_fraction and all("kalshi" in r for r in reasons), reasons
    (taken,) = [f for f in s.got if f.price == 0.55]
    assert taken.fee == pytest.approx(0.18, abs=1e-12)  # ceil to the cent of 0.07 x 10 x 0.55 x 0.45
    assert not result.unresolved or result.unresolved == [A]


# ---------------------------------------------------------------------------
# Matching as the venue matches: Kalshi's one YES book and netted position, a
# walk filled and charged per level, cash that never goes below zero. Hand
# figures from the venues' published formulas.

NO = z.Side.No
K_RATE, PM_RATE = Fraction(7, 100), Fraction(5, 100)
PM_LIKE = {"kind": "curve", "taker": 0.05, "maker": 0.0, "round": 1e-5, "rounding": "down", "per": "fill"}


def kalshi_fees(*levels):
    """Kalshi's fee per fill of one order: rate x C x P(1 - P) summed over the order's fills, rounded up
    to the cent on the running total; each fill pays the rise."""
    out, raw, charged = [], Fraction(0), Fraction(0)
    for price, count in levels:
        p = Fraction(str(price))
        raw += K_RATE * count * p * (1 - p)
        total = Fraction(math.ceil(raw * 100), 100)
        out.append(float(total - charged))
        charged = total
    return out


def pm_fees(*levels):
    """Polymarket's taker fee per fill: shares x rate x p(1 - p), floored to 0.00001."""
    return [float(Fraction(math.floor(count * PM_RATE * Fraction(str(p)) * (1 - Fraction(str(p))) * 10**5), 10**5))
            for p, count in levels]


def one_book(bids, asks, t=T0, market=A):
    return [(t, market, "snapshot", side, p, q, "") for side, p, q in
            [("bid", p, q) for p, q in bids] + [("ask", p, q) for p, q in asks]]


def frame(*books):
    """The books as a frame's rows: one seq per book (a snapshot's rows share it)."""
    rows = [(*r, k) for k, b in enumerate(books) for r in b]
    return pd.DataFrame(rows, columns=["ts", "market", "kind", "side", "price", "size", "aggressor", "seq"])


class OnFirstBook(z.Strategy):
    """Sends its orders (side, order side, price, size) at the market's first book at or after ``at``,
    one order after the other; keeps every order event and fill."""

    def __init__(self, orders, at=T0):
        self.orders, self.at = list(orders), at
        self.events, self.got = [], []

    def on_book(self, market_id, book):
        if self.orders and self.now >= self.at:
            for side, order_side, price, size in self.orders:
                self.engine.submit_order(z.OrderRequest(A, side, order_side, size, price, post_only=False))
            self.orders = []

    def on_order(self, event):
        self.events.append(event)

    def on_fill(self, fill):
        self.got.append(fill)


KALSHI_BOOK = ([(0.40, 100)], [(0.45, 100)])
WALK_BOOK = ([(0.28, 100)], [(0.30, 10), (0.50, 10)])
# venue, fees, book, orders, YES payout at the end, expected (side, order side, price, size, fee) per fill,
# the hand figure of the final cash from 50
MATCHES = {
    # the venue matches a NO buy at 0.60 as a YES sell at 0.40 against the YES bid, and tells it at the NO price
    "kalshi NO buy meets the YES bid": (
        "kalshi", KALSHI_LIKE, KALSHI_BOOK, [(NO, BUY, 0.60, 10.0)], 0.0,
        [(NO, BUY, 0.60, 10.0, kalshi_fees((0.60, 10))[0])],
        50 - 10 * 0.60 - kalshi_fees((0.60, 10))[0] + 10 * 1.0),
    # a NO sell at 0.55 is a YES bid at 0.45: it takes the ask, and with no NO held it opens YES, booked as
    # the venue holds it: a YES buy at 0.45
    "kalshi NO sell without holding opens YES": (
        "kalshi", KALSHI_LIKE, KALSHI_BOOK, [(NO, SELL, 0.55, 10.0)], 1.0,
        [(YES, BUY, 0.45, 10.0, kalshi_fees((0.55, 10))[0])],
        50 - 10 * 0.45 - kalshi_fees((0.55, 10))[0] + 10 * 1.0),
    # Kalshi nets a market into one position: a YES sell with nothing held opens NO, collateral 1 - 0.40,
    # booked as a NO buy at 0.60
    "kalshi YES sell without holding opens NO": (
        "kalshi", KALSHI_LIKE, KALSHI_BOOK, [(YES, SELL, 0.40, 10.0)], 0.0,
        [(NO, BUY, 0.60, 10.0, kalshi_fees((0.40, 10))[0])],
        50 - 10 * (1 - 0.40) - kalshi_fees((0.40, 10))[0] + 10 * 1.0),
    # a NO buy while holding YES closes the YES at 0.40 (booked as that sale): at the resolution nothing is
    # held to pay
    "kalshi NO buy closes the YES held": (
        "kalshi", KALSHI_LIKE, KALSHI_BOOK, [(YES, BUY, 0.45, 10.0), (NO, BUY, 0.60, 10.0)], 1.0,
        [(YES, BUY, 0.45, 10.0, kalshi_fees((0.45, 10))[0]), (YES, SELL, 0.40, 10.0, kalshi_fees((0.60, 10))[0])],
        50 - 10 * 0.45 - kalshi_fees((0.45, 10))[0] + 10 * 0.40 - kalshi_fees((0.60, 10))[0]),
    # a taker walking two levels: a fill per level, ceil(0.07 x (10 x 0.21 + 10 x 0.25)) = 0.33 in all
    "kalshi walk of two levels": (
        "kalshi", KALSHI_LIKE, WALK_BOOK, [(YES, BUY, 0.50, 20.0)], 1.0,
        [(YES, BUY, 0.30, 10.0, kalshi_fees((0.30, 10), (0.50, 10))[0]),
         (YES, BUY, 0.50, 10.0, kalshi_fees((0.30, 10), (0.50, 10))[1])],
        50 - 10 * 0.30 - 10 * 0.50 - sum(kalshi_fees((0.30, 10), (0.50, 10))) + 20 * 1.0),
    # Polymarket: 0.105 + 0.125 = 0.23
    "polymarket walk of two levels": (
        "polymarket", PM_LIKE, WALK_BOOK, [(YES, BUY, 0.50, 20.0)], 0.0,
        [(YES, BUY, 0.30, 10.0, pm_fees((0.30, 10))[0]), (YES, BUY, 0.50, 10.0, pm_fees((0.50, 10))[0])],
        50 - 10 * 0.30 - 10 * 0.50 - sum(pm_fees((0.30, 10), (0.50, 10)))),
}


@pytest.mark.parametrize("venue, fees, book, orders, payout, fills, cash", MATCHES.values(), ids=list(MATCHES))
def test_orders_are_matched_netted_and_charged_as_the_venue_does(venue, fees, book, orders, payout, fills, cash):
    s = OnFirstBook(orders)
    data = frame(one_book(*book), one_book(*book, t=T0 + 1.0))
    result = z.backtest(s, data, venue=venue, fees=fees, cash=50.0, resolutions={A: payout})
    assert [e.kind for e in s.events if e.kind == "refused"] == []
    trades = [f for f in s.got if not f.fill_id.startswith("settlement:")]
    assert [(f.side, f.order_side, f.price, f.size, f.fee, f.is_maker) for f in trades] == \
        [(side, os, pytest.approx(p, abs=1e-12), n, pytest.approx(fee, abs=1e-12), False)
         for side, os, p, n, fee in fills]
    assert result.final_cash == pytest.approx(cash, abs=1e-9)
    balance, reserved = result.engine._cash()
    assert balance == pytest.approx(cash, abs=1e-9) and reserved == 0.0
    # the engine's books agree with the venue's account: everything was settled, and its P&L is the cash's
    assert [p for p in result.positions if p.size > 0] == []
    assert result.realized[A] == pytest.approx(cash - 50, abs=1e-9)


class Sequence(z.Strategy):
    """Order k (side, order side, price, size) goes out at the k-th book; every book first notes the
    engine's holdings {side: (size, average entry)}: what the orders before it left."""

    def __init__(self, orders):
        self.orders, self.held, self.got = list(orders), [], []

    def on_book(self, market_id, book):
        self.held.append({p.side: (p.size, round(p.avg_entry_price, 12))
                          for p in self.engine.positions() if p.size > 0})
        if self.orders:
            side, order_side, price, size = self.orders.pop(0)
            self.engine.submit_order(z.OrderRequest(A, side, order_side, size, price, post_only=False))

    def on_fill(self, fill):
        self.got.append(fill)


def test_kalshi_positions_follow_the_venues_netting_fill_by_fill(tmp_path):
    """YES bid 0.40 / ask 0.45 throughout. Each order crosses the holding: what it closes is booked as a
    sale of the side held, what it opens as a buy of the other side (its fee once, on the first part);
    the positions after each are the venue's netted one, and the NO left at the end is paid at the
    resolution (NO wins)."""
    orders = [(YES, BUY, 0.45, 4.0), (YES, SELL, 0.40, 10.0), (YES, BUY, 0.45, 10.0), (NO, BUY, 0.60, 10.0)]
    fees = [kalshi_fees((0.45, 4))[0], kalshi_fees((0.40, 10))[0], kalshi_fees((0.45, 10))[0],
            kalshi_fees((0.60, 10))[0]]
    s = Sequence(orders)
    result = z.backtest(s, frame(*[one_book(*KALSHI_BOOK, t=T0 + k) for k in range(6)]), venue="kalshi",
                        fees=KALSHI_LIKE, cash=50.0, resolutions={A: 0.0}, db_path=str(tmp_path / "j.db"))
    trades = [f for f in s.got if not f.fill_id.startswith("settlement:")]
    assert [(f.side, f.order_side, f.price, f.size, f.fee) for f in trades] == [
        (YES, BUY, 0.45, 4.0, fees[0]),
        (YES, SELL, 0.40, 4.0, fees[1]), (NO, BUY, 0.60, 6.0, 0.0),
        (NO, SELL, 0.55, 6.0, fees[2]), (YES, BUY, 0.45, 4.0, 0.0),
        (YES, SELL, 0.40, 4.0, fees[3]), (NO, BUY, 0.60, 6.0, 0.0)]
    # fill ids stay unique: a split's second part is the venue's id marked as the opening part
    ids = [f.fill_id for f in trades]
    assert len(set(ids)) == len(ids) and [i.endswith(":open") for i in ids] == [False] + [False, True] * 3
    assert s.held[1:5] == [{YES: (4.0, 0.45)}, {NO: (6.0, 0.60)}, {YES: (4.0, 0.45)}, {NO: (6.0, 0.60)}]
    assert [(f.side, f.price, f.size) for f in s.got if f.fill_id.startswith("settlement:")] == [(NO, 1.0, 6.0)]
    # hand figures: three round trips each losing 0.05 a contract, the NO bought at 0.60 paid 1.00
    trading = 4 * (0.40 - 0.45) + 6 * (0.55 - 0.60) + 4 * (0.40 - 0.45)
    settled = 6 * (1.0 - 0.60)
    assert result.settled[A] == pytest.approx(settled, abs=1e-9)
    assert result.realized[A] == pytest.approx(trading + settled - sum(fees), abs=1e-9)
    assert [p for p in result.positions if p.size > 0] == []
    # the venue's cash: each order pays what it opens, is paid what it closes
    cash = 50 - 4 * 0.45 + (4 * 0.40 - 6 * 0.60) + (6 * 0.55 - 4 * 0.45) + (4 * 0.40 - 6 * 0.60) + 6 * 1.0
    assert result.final_cash == pytest.approx(cash - sum(fees), abs=1e-9)
    assert result.final_cash - 50 == pytest.approx(result.realized[A], abs=1e-9)
    # the journal reads the same: its cash from the fills, its P&L, nothing left unresolved
    rep = result.report()
    assert rep.cash(start=50.0)["balance"].iloc[-1] == pytest.approx(result.final_cash, abs=1e-9)
    summary = rep.summary()
    assert summary["realized_pnl"] == pytest.approx(result.realized[A], abs=1e-9)
    assert summary["settlement_pnl"] == pytest.approx(settled, abs=1e-9) and rep.unresolved() == []


def test_the_issues_hand_fees_of_a_walk():
    assert sum(kalshi_fees((0.30, 10), (0.50, 10))) == pytest.approx(0.33, abs=1e-12)
    assert sum(pm_fees((0.30, 10), (0.50, 10))) == pytest.approx(0.23, abs=1e-12)


@pytest.mark.parametrize("venue, cash, order, refused_text", [
    # Polymarket sells only the tokens held, refused as the venue refuses it
    ("polymarket", 50.0, (YES, SELL, 0.40, 10.0), "not enough balance / allowance"),
    # Kalshi takes the sell, but the NO it opens needs 10 x 0.60 of collateral and the fee
    ("kalshi", 6.0, (YES, SELL, 0.40, 10.0), "insufficient_balance"),
    ("kalshi", 6.0, (NO, BUY, 0.60, 10.0), "insufficient_balance"),
])
def test_what_the_venue_refuses_it_refuses_with_its_own_text(venue, cash, order, refused_text):
    s = OnFirstBook([order])
    result = z.backtest(s, frame(one_book(*KALSHI_BOOK), one_book(*KALSHI_BOOK, t=T0 + 1.0)), venue=venue,
                        fees=KALSHI_LIKE if venue == "kalshi" else PM_LIKE, cash=cash)
    (reason,) = [e.reason for e in s.events if e.kind == "refused"]
    assert refused_text in reason and "book_sim" not in reason, reason
    assert s.got == [] and result.final_cash == cash


def test_an_order_arriving_after_a_fee_rise_is_held_to_the_cash_then():
    """Cash 5.0, a buy of 10 at 0.50 sent at 2.0 s with a latency of 0.1 s; the market is fee-free until
    2.05 s and charges 0.05 x C x p(1 - p) after: covered at the fee of 2.0 s, 0.125 short at the fee in
    force when it arrives. The venue refuses it (the placement's answer, or a close once it arrives); the
    balance never goes below zero."""
    fee_free = {"kind": "flat", "taker": 0.0, "maker": 0.0}
    fees = {"model": fee_free, "markets": {A: [{"from": None, "model": fee_free},
                                               {"from": T0 + 2.05, "model": PM_LIKE}]}}
    books = [one_book([(0.48, 100)], [(0.50, 100)], t=T0 + k) for k in range(5)]
    s = OnFirstBook([(YES, BUY, 0.50, 10.0)], at=T0 + 2.0)
    result = z.backtest(s, frame(*books), venue="polymarket", fees=fees, cash=5.0, entry_latency=0.1)
    assert s.got == []
    reasons = [e.reason for e in s.events if e.reason]
    assert len(reasons) == 1 and "not enough balance / allowance" in reasons[0], reasons
    assert result.final_cash == 5.0
    assert min(balance for _, balance, _ in result.cash_rows) >= 0.0
    # with room for the fee it fills on arrival, charged the fee in force then: 10 x 0.05 x 0.25
    s = OnFirstBook([(YES, BUY, 0.50, 10.0)], at=T0 + 2.0)
    result = z.backtest(s, frame(*books), venue="polymarket", fees=fees, cash=5.125, entry_latency=0.1)
    (f,) = s.got
    assert (f.price, f.size, f.fee) == (0.50, 10.0, pytest.approx(pm_fees((0.50, 10))[0], abs=1e-12))
    assert result.final_cash == pytest.approx(0.0, abs=1e-9)
