"""A venue's fills and order closes heard late (response_latency): the fill
happens at the venue at its time, the engine and the strategy hear of it at
fill time + latency on the run's clock (positions, risk, on_fill, on_order,
a native quoter's re-quote), in every form the latency takes, in the band
and in a sweep; 0 changes nothing."""
import math

import pytest

import _zorvane as z
import zorvane

pd = pytest.importorskip("pandas")

Y = z.Side.Yes
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
T0 = 1_709_337_600.0  # 2024-03-02 00:00:00 UTC
LATE = 0.25
# The market's books: (time from T0, best bid, best ask), 100 lots a side. The touch moves at 1.25 s and 1.5 s,
# so what an order sent at 1.125 s (a fill), 1.375 s (its hearing) or 1.5 s (the next event) meets differs.
BOOKS = [(0.0, 0.40, 0.50), (0.5, 0.40, 0.50), (1.0, 0.40, 0.50), (1.25, 0.45, 0.55), (1.5, 0.48, 0.58),
         (2.0, 0.48, 0.58), (2.5, 0.48, 0.58), (3.0, 0.48, 0.58)]


def frame(books=BOOKS, prints=()):
    """Books (and prints: (time, price, size, aggressor)) of market m as recorded rows."""
    rows = []
    for k, (t, bid, ask) in enumerate(books):
        rows += [(T0 + t, "snapshot", "bid", bid, 100.0, "", 2 * k), (T0 + t, "snapshot", "ask", ask, 100.0, "", 2 * k)]
    for k, (t, price, size, aggressor) in enumerate(prints):
        rows.append((T0 + t, "trade", "", price, size, aggressor, 1 + 2 * k))
    out = pd.DataFrame(rows, columns=["ts", "kind", "side", "price", "size", "aggressor", "seq"])
    return out.sort_values(["ts", "seq"], kind="stable").reset_index(drop=True).assign(market="m")


def buy(size=10.0, price=0.50, post_only=False, **kw):
    return z.OrderRequest("m", Y, BUY, size, price, post_only=post_only, **kw)


class Logs(zorvane.Strategy):
    """Sends ``orders`` ((time from T0, request)) from timers; logs each fill
    (the run's time it is heard at, its own time, its price) and order event
    (kind, the run's time, its stamp), and the position at each ``looks`` time.
    ``again``: on its first fill, a buy of 1 at 0.60 (it takes the ask of the
    time it is sent)."""

    def __init__(self, orders, looks=(), again=False):
        self.orders, self.looks, self.again = list(orders), list(looks), again
        self.log, self.held = [], []

    def on_start(self):
        for i, (t, _) in enumerate(self.orders):
            self.set_timer(f"o{i}", 1e9, start=T0 + t)
        for i, t in enumerate(self.looks):
            self.set_timer(f"l{i}", 1e9, start=T0 + t)

    def on_timer(self, name):
        if name[0] == "o":
            self.engine.submit_order(self.orders[int(name[1:])][1])
        else:
            self.held.append((self.now - T0, sum(p.size for p in self.engine.positions())))

    def on_fill(self, fill):
        self.log.append(("fill", self.now - T0, fill.timestamp - T0, fill.price))
        if self.again:
            self.again = False
            self.engine.submit_order(buy(1.0, 0.60))

    def on_order(self, event):
        self.log.append((event.kind, self.now - T0, event.timestamp - T0))


class WithBook(Logs):
    """The same, every book given to on_book (the replay goes event by event)."""

    def on_book(self, market_id, book):
        pass


class FillsOnly(Logs):
    """No on_order: the replay keeps the fills natively."""
    on_order = zorvane.Strategy.on_order


class Untold(Logs):
    """Neither on_fill nor on_order: the replay keeps the fills natively and runs on past them."""
    on_fill = zorvane.Strategy.on_fill
    on_order = zorvane.Strategy.on_order


# The ways a replay runs a strategy: (its class, event by event from Python).
PATHS = {"timers": (Logs, False), "on_book": (WithBook, False), "on_book from Python": (WithBook, True),
         "no on_order": (FillsOnly, False)}


def fills_of(log):
    return [entry[1:] for entry in log if entry[0] == "fill"]


# A taker sent at 1.125 s walks the 1.0 s book (ask 0.50); its refill order is sent when the fill is heard.
HEARD = {
    # latency: (when heard, the refill's fill (its time, price))
    0.0: (1.125, (1.125, 0.50)),       # at once: the refill meets the same book
    LATE: (1.375, (1.375, 0.55)),      # 0.25 s on, between events: the book of 1.25 s, not the next event's
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("latency", HEARD)
def test_a_fill_is_heard_latency_after_it_happened_and_what_it_sends_meets_that_times_book(latency, path,
                                                                                          monkeypatch):
    from zorvane.backtest import _settings
    cls, stepped = PATHS[path]
    monkeypatch.setattr(_settings, "NATIVE_STEPS", not stepped)
    heard, refill = HEARD[latency]
    strategy = cls([(1.125, buy())], looks=[1.1875, 1.4375], again=True)
    result = zorvane.backtest(strategy, frame(), response_latency=latency)
    # The fill keeps the venue's time; on_fill runs at the run's time it is heard at.
    assert fills_of(strategy.log) == [(heard, 1.125, 0.50), (refill[0] + latency, refill[0], refill[1])]
    assert [(f.timestamp - T0, f.price, f.size) for f in result.fills] == [(1.125, 0.50, 10.0),
                                                                           (*refill, 1.0)]
    # The engine's position moves when it hears, not when the venue filled.
    assert strategy.held == [(1.1875, 11.0 if latency == 0 else 0.0), (1.4375, 11.0 if latency == 0 else 10.0)]


@pytest.mark.parametrize("latency, held", [(0.0, [10.0, 10.0]), (LATE, [0.0, 10.0])], ids=["at once", "late"])
def test_a_strategy_told_no_fills_holds_the_position_from_its_hearing(latency, held):
    strategy = Untold([(1.125, buy())], looks=[1.1875, 1.4375])
    result = zorvane.backtest(strategy, frame(), response_latency=latency)
    assert [size for _, size in strategy.held] == held
    assert [(f.timestamp - T0, f.size) for f in result.fills] == [(1.125, 10.0)]


def test_the_simulator_holds_its_responses_until_their_time():
    """Driven by hand: a taker's fill at 0 s is due at 0.25 s; ticks before then
    hand over nothing; the first at or after it hands it over (at its own time);
    so does hearing it by its time."""
    for hear in (False, True):
        e = z.Engine(exchange_type="book_sim", response_latency=LATE)
        e.update_book("m", [(0.40, 100)], [(0.50, 100)], T0)
        e.submit_order(buy())
        e.tick("m", 0.0)
        assert (e.recent_fills(), e.positions(), e._response_due()) == ([], [], T0 + LATE)
        e.update_book("m", [(0.40, 100)], [(0.50, 100)], T0 + 0.125)
        assert e.tick("m", 0.0) == 0 and e.recent_fills() == []
        if hear:
            assert [f.timestamp for f in e._hear_responses(T0 + LATE)] == [T0]
        else:
            e.update_book("m", [(0.40, 100)], [(0.50, 100)], T0 + 0.5)
            assert e.tick("m", 0.0) == 1
        assert [(f.timestamp, f.size) for f in e.recent_fills()] == [(T0, 10.0)]
        assert [p.size for p in e.positions()] == [10.0] and e._response_due() == math.inf


class Limited(Logs):
    """Each order refused by the risk checks is logged with the run's time."""

    def on_order(self, event):
        if event.kind == "refused":
            self.log.append(("refused", self.now - T0))


@pytest.mark.parametrize("latency, refused", [(0.0, [1.25, 1.75]), (LATE, [1.75])], ids=["at once", "late"])
def test_the_risk_check_between_fill_and_hearing_sees_the_old_position(latency, refused):
    """A limit of 10 lots: a taker of 10 fills at 1.125 s; a resting bid of 10
    sent at 1.25 s passes while the engine has not heard of the fill, and is
    refused once it has (1.75 s)."""
    strategy = Limited([(1.125, buy()), (1.25, buy(price=0.30, post_only=True)),
                        (1.75, buy(price=0.31, post_only=True))])
    zorvane.backtest(strategy, frame(), response_latency=latency,
                     risk_config=z.RiskConfig(max_position_per_market=10.0))
    assert [entry[1] for entry in strategy.log if entry[0] == "refused"] == refused


# A FAK buy of 150 against 100 offered: 100 fill, the rest expires. A post-only bid of 0.52 sent at 1.125 s
# with an entry latency of 1/16 s reaches the 1.0 s book (ask 0.50) at 1.1875 s: the venue closes it.
# The events' stamps are the run's time the engine heard of each; a fill's own time stays the venue's.
CLOSES = {
    "FAK expiry": (dict(), buy(150.0, time_in_force=z.TimeInForce.FAK),
                   lambda late: [("accepted", 1.125), ("expired", 1.125 + late), ("fill", 1.125)]),
    # at once it is heard at the market's event it reached the venue at (1.25 s)
    "post-only crossing on arrival": (dict(entry_latency=0.0625), buy(10.0, 0.52, post_only=True),
                                      lambda late: [("accepted", 1.125),
                                                    ("cancelled", 1.1875 + late if late else 1.25)]),
}


@pytest.mark.parametrize("latency", [0.0, LATE])
@pytest.mark.parametrize("case", CLOSES)
def test_an_order_the_venue_closes_is_heard_of_late_as_its_fills(case, latency):
    settings, request, events = CLOSES[case]
    strategy = Logs([(1.125, request)])
    zorvane.backtest(strategy, frame(), response_latency=latency,
                     risk_config=z.RiskConfig(max_order_size=150.0, max_position_per_market=150.0), **settings)
    assert [entry[::2] for entry in strategy.log] == events(latency)
    if latency:  # each told on the run's clock at its hearing
        assert [entry[1] for entry in strategy.log[1:]] == [events(latency)[1][1]] * (len(strategy.log) - 1)


class LoggedQuoter(zorvane.Quoter):
    """The native quoter, its orders' acceptances logged (their run times)."""

    def on_start(self):
        self.placed = []

    def on_order(self, event):
        if event.kind == "accepted":
            self.placed.append(event.timestamp - T0)


@pytest.mark.parametrize("latency, requoted", [(0.0, 1.5), (LATE, 1.375)], ids=["at once", "late"])
def test_the_native_quoter_requotes_when_it_hears_of_its_fill(latency, requoted):
    """Quoting the bid at 0.40 from the first book (re-quoting on fills only),
    filled by a sell print through it at 1.125 s: heard at once, it re-quotes at
    the market's next book (1.5 s); heard 0.25 s late, at 1.375 s."""
    books = [(t, 0.40, 0.50) for t in (0.0, 0.5, 1.0, 1.5, 2.0)]
    strategy = LoggedQuoter("m", requote="fill", size=1.0, max_inventory=5.0)
    # The books replayed as a book (data_grade="book"): read as 0.5 s snapshots, the print through 0.40 would
    # itself move the touch at 1.125 s, a book of its own.
    result = zorvane.backtest(strategy, frame(books, prints=[(1.125, 0.39, 500.0, "sell")]),
                              fill_model="deterministic", response_latency=latency, data_grade="book")
    assert [(f.timestamp - T0, f.price) for f in result.fills] == [(1.125, 0.40)]
    assert strategy.placed[0] == 0.0
    assert set(strategy.placed[1:]) == {requoted}


# Every form of 0.25 s ("recorded": the venue's messages reached the recorder 0.25 s after their time), and
# the values refused naming the setting.
FORMS = {
    "seconds": LATE,
    "rows": [(T0, LATE), (T0 + 100, LATE)],
    "a function": lambda t: LATE,
    "recorded": "recorded",
}


@pytest.mark.parametrize("latency", FORMS.values(), ids=FORMS.keys())
def test_every_form_of_the_latency_delays_alike(latency):
    strategy = Logs([(1.125, buy())])
    data = frame()
    zorvane.backtest(strategy, data.assign(timestamp=data.ts - LATE), response_latency=latency)
    assert fills_of(strategy.log) == [(1.375, 1.125, 0.50)]


BAD = {
    "negative": -0.25,
    "not finite": math.nan,
    "a name": "fast",
    "a negative row": [(T0, 0.1), (T0 + 1, -0.1)],
    "rows going back": [(T0 + 1, 0.1), (T0, 0.1)],
    "a function giving a negative": lambda t: -1.0,
    "a function giving text": lambda t: "0.1",
}


@pytest.mark.parametrize("latency", BAD.values(), ids=BAD.keys())
def test_a_bad_latency_is_refused_naming_it(latency):
    with pytest.raises(ValueError, match="response_latency"):
        zorvane.backtest(Logs([]), frame(), response_latency=latency)


@pytest.mark.parametrize("latency", [-1.0, math.inf, [(0.0, math.nan)]], ids=["negative", "infinite", "NaN row"])
def test_the_engine_refuses_a_bad_latency_naming_it(latency):
    with pytest.raises(ValueError, match="response_latency"):
        z.Engine(exchange_type="book_sim", response_latency=latency)


def test_the_band_and_a_sweep_carry_the_latency():
    strategy = Logs([(1.125, buy())])
    result = zorvane.backtest(strategy, frame(), bounds=True, response_latency=LATE)
    for run in (result, *result.bounds.values()):
        assert fills_of(run.strategy.log) == [(1.375, 1.125, 0.50)]
    table = zorvane.sweep(lambda at: Logs([(at, buy(price=0.60))]), {"at": [1.125, 2.125]}, data=frame(),
                          backend="serial", engine_settings={"response_latency": LATE},
                          summary=lambda r: {"heard": fills_of(r.strategy.log)[0][0]})
    assert list(table["heard"]) == [1.375, 2.375]


class Trader(zorvane.Strategy):
    """Rests a bid and an ask at the touch on every book, taking at 1.125 s:
    fills from prints, walks and requotes on fills."""

    def on_start(self):
        self.set_timer("take", 1e9, start=T0 + 1.125)

    def on_timer(self, name):
        self.engine.submit_order(buy(5.0))

    def on_book(self, market_id, book):
        self.requote(market_id, bids=[(book.best_bid()[0], 2.0)],
                     asks=[(book.best_ask()[0], 1.0)] if self.position(market_id) >= 1 else [], keep=True)

    def on_fill(self, fill):
        self.fills_seen = getattr(self, "fills_seen", 0) + 1

    def position(self, market_id):
        return sum(p.size for p in self.engine.positions() if p.market_id == market_id)


@pytest.mark.parametrize("zero", [0, 0.0, [(T0, 0.0), (T0 + 5, 0.0)], lambda t: 0.0],
                         ids=["int", "float", "rows", "function"])
def test_a_latency_of_zero_changes_nothing(zero):
    prints = [(0.75, 0.40, 150.0, "sell"), (1.75, 0.58, 120.0, "buy"), (2.25, 0.48, 300.0, "sell")]
    runs = [zorvane.backtest(Trader(), frame(prints=prints), fill_model="queue", cash=100.0, **settings)
            for settings in ({}, {"response_latency": zero})]
    plain, zeroed = ([(f.timestamp, f.order_side, f.price, f.size, f.fee) for f in r.fills] for r in runs)
    assert plain == zeroed and len(plain) >= 3
    assert runs[0].cash_rows == runs[1].cash_rows
    assert runs[0].total_pnl() == runs[1].total_pnl() and runs[0].final_cash == runs[1].final_cash


class StopsAt(Logs):
    """Logs, and stops the run from a timer at ``stop`` (from T0)."""

    def __init__(self, orders, stop):
        super().__init__(orders)
        self.stop_at = stop

    def on_start(self):
        super().on_start()
        self.set_timer("stop", 1e9, start=T0 + self.stop_at)

    def on_timer(self, name):
        if name == "stop":
            self.stop()
        else:
            super().on_timer(name)


# A buy of 10 at 2.875 s (ask 0.58) heard at 3.125 s, after the data's last event (3.0 s).
ENDS = {
    "heard after the data": (Logs([(2.875, buy(price=0.60))]), [(3.125, 2.875, 0.58)]),
    "the strategy stopped before": (StopsAt([(2.875, buy(price=0.60))], stop=2.9375), []),
}


@pytest.mark.parametrize("strategy, told", ENDS.values(), ids=ENDS.keys())
def test_fills_still_on_their_way_at_the_end_count(strategy, told):
    result = zorvane.backtest(strategy, frame(), response_latency=LATE)
    assert fills_of(strategy.log) == told
    assert [(f.timestamp - T0, f.size) for f in result.fills] == [(2.875, 10.0)]
    assert [(p.market_id, p.size) for p in result.positions if p.size] == [("m", 10.0)]


def test_a_settlement_hears_the_markets_fills_first():
    """m resolves YES at 1.25 s, while the fill of 1.125 s is on its way (due
    at 1.375 s): the venue tells it first, so the settlement pays its 10 lots."""
    strategy = Logs([(1.125, buy())])
    result = zorvane.backtest(strategy, frame(), response_latency=LATE, resolutions={"m": (T0 + 1.25, 1.0)})
    assert fills_of(strategy.log)[0] == (1.25, 1.125, 0.50)
    assert [(f.fill_id.startswith("settlement:"), f.price, f.size) for f in result.fills] == [
        (False, 0.50, 10.0), (True, 1.0, 10.0)]
    assert result.unresolved == []


class CancelsLate(Logs):
    """Rests a bid at 0.40 from the start and cancels it at 1.25 s, logging the venue's answer."""

    def on_start(self):
        self.bid = self.engine.submit_order(buy(price=0.40, post_only=True))
        self.set_timer("cancel", 1e9, start=T0 + 1.25)

    def on_timer(self, name):
        try:
            self.engine.cancel_order(self.bid)
            self.log.append(("cancel taken", self.now - T0))
        except RuntimeError as refusal:
            self.log.append(("cancel refused", self.now - T0, str(refusal)))


def test_a_cancel_that_loses_the_race_to_an_unheard_fill_is_refused():
    """A sell print through the bid fills it at 1.125 s; the cancel sent at
    1.25 s, before the fill is heard (1.375 s), finds nothing open at the
    venue: refused as the venue refuses it, and the fill still arrives."""
    strategy = CancelsLate([])
    result = zorvane.backtest(strategy, frame(prints=[(1.125, 0.39, 500.0, "sell")]), fill_model="deterministic",
                              response_latency=LATE)
    assert [entry[:2] for entry in strategy.log] == [("accepted", 0.0), ("cancel refused", 1.25), ("fill", 1.375)]
    assert "order not found" in strategy.log[1][2]
    assert [(p.market_id, p.size) for p in result.positions if p.size] == [("m", 10.0)]
