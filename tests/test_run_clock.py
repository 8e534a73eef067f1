"""The run's clock: the risk checks' rate limit and duplicate window measured on
replayed time, the day's P&L starting anew at each UTC midnight the run's clock
passes, and the refusal texts naming the settings that change each limit;
orders, their terms and their fills stamped at the run's time they reach the
venue; a latency of zero, whatever its form, acting at once."""
import math

import pytest

import _zorvane as z
import zorvane

pd = pytest.importorskip("pandas")

Y = z.Side.Yes
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
T0 = 1_709_337_600.0  # 2024-03-02 00:00:00 UTC
RV = "risk violation: "
RATE = RV + ("rate limit exceeded: at most 60 per minute after a burst of 2 orders "
             "(RiskConfig rate_limit_sustained, rate_limit_burst)")
DUP = RV + ("duplicate order detected within dedup window: the same market, side, size and price again "
            "within 500 ms (RiskConfig dedup_window_ms)")


def bid(price, size=1.0, market="m"):
    return z.OrderRequest(market, Y, BUY, size, price)


def attempt(e, request):
    """The refusal's text, or None when the order went on."""
    try:
        e.submit_order(request)
    except ValueError as refusal:
        return str(refusal)
    return None


def engine(**risk):
    return z.Engine(risk_config=z.RiskConfig(**risk))


# (offset in seconds from the first order, price): a repeated price is the same order again.
SPACINGS = {
    "a burst, then a token a second": (
        [(0, .40), (0, .41), (0, .42), (0.5, .43), (1.0, .44), (1.5, .45), (3.0, .46), (3.0, .47), (3.0, .48)],
        [None, None, RATE, RATE, None, RATE, None, None, RATE]),
    "the same order within the window and at its end": (
        [(0, .40), (0.2, .40), (0.499, .40), (0.5, .40), (5, .40)],
        [None, DUP, DUP, None, None]),
    "spread out, nothing is refused": (
        [(i * 1.0, .40 + i / 100) for i in range(8)],
        [None] * 8),
}


@pytest.mark.parametrize("steps, expected", SPACINGS.values(), ids=SPACINGS.keys())
def test_replayed_spacing_refuses_what_that_spacing_refuses(steps, expected):
    e = engine(rate_limit_burst=2, rate_limit_sustained=60, dedup_window_ms=500)
    got = []
    for at, price in steps:
        e._set_run_time(T0 + at)
        got.append(attempt(e, bid(price)))
    assert got == expected


def test_back_to_back_orders_are_refused_alike_on_either_clock():
    """With no time between the orders, a wall-clock engine and one on a
    replayed clock standing still refuse the same orders with the same texts."""
    orders = [bid(.40), bid(.40), bid(.41), bid(.42), bid(.43)]
    wall = engine(rate_limit_burst=2, rate_limit_sustained=1, dedup_window_ms=60_000)
    run = engine(rate_limit_burst=2, rate_limit_sustained=1, dedup_window_ms=60_000)
    run._set_run_time(T0)
    assert [attempt(run, r) for r in orders] == [attempt(wall, r) for r in orders]
    assert attempt(run, bid(.44)).startswith(RV + "rate limit exceeded")


def test_a_replay_moves_the_clock_to_each_event():
    """Orders placed at replayed timers a second apart pass a rate limit of one
    a second, though the wall clock between them is microseconds; one more at
    the last event's time, with the clock standing, is refused."""
    times = [T0 + i * 0.25 for i in range(41)]  # ten replayed seconds
    bids = [[0.40, 10.0]] * len(times)
    asks = [[0.60, 10.0]] * len(times)
    e = z.Engine(exchange_type="book_sim",
                 risk_config=z.RiskConfig(rate_limit_burst=1, rate_limit_sustained=60, dedup_window_ms=0))
    seen = []

    def on_event(t, fills):
        seen.append((t, e._run_time(), attempt(e, bid(0.30 + len(seen) / 1000))))

    e._replay_book("m", times, bids, asks, on_event=on_event, timer=1.0)
    assert seen == [(T0 + i, T0 + i, None) for i in range(1, 11)]
    assert e._run_time() == times[-1]
    assert attempt(e, bid(0.20)) == RV + ("rate limit exceeded: at most 60 per minute after a burst of 1 orders "
                                          "(RiskConfig rate_limit_sustained, rate_limit_burst)")


@pytest.mark.parametrize("t", [math.nan, math.inf, -math.inf])
def test_the_run_time_must_be_finite(t):
    e = engine()
    with pytest.raises(ValueError, match="_set_run_time: the time must be finite"):
        e._set_run_time(t)
    assert e._run_time() is None


def round_trip(e, market="m", buy=0.60, sell=0.40, size=10.0):
    """A losing round trip on the paper venue: (buy - sell) * size plus fees (2.01)."""
    e.submit_order(z.OrderRequest(market, Y, BUY, size, buy))
    assert e.tick(market, buy - 0.05) == 1
    e.submit_order(z.OrderRequest(market, Y, SELL, size, sell))
    assert e.tick(market, sell + 0.05) == 1


DRAWDOWN = RV + ("daily drawdown exceeded: 6.0% (max 5.0%) of the capital 100.00 "
                 "(RiskConfig max_daily_drawdown_pct, set_daily_baseline)")


def losing_day(rollover=True):
    """An engine at 23:59 UTC with 6.03 lost of a capital of 100: past the limit."""
    e = engine(dedup_window_ms=0)
    e.set_daily_baseline(100.0)
    e._set_run_time(T0 - 60)
    e._day_rollover(rollover)
    for _ in range(3):
        round_trip(e)
    assert round(e.status().daily_pnl, 2) == -6.03
    assert attempt(e, bid(0.10)) == DRAWDOWN
    return e


def test_a_new_day_starts_at_utc_midnight_of_the_replayed_time():
    e = losing_day()
    e._set_run_time(T0 - 0.001)
    assert attempt(e, bid(0.10)) == DRAWDOWN
    e._set_run_time(T0)
    assert e.status().daily_pnl == 0.0
    assert attempt(e, bid(0.11)) is None
    round_trip(e, market="m2")
    # An event stamped back in the old day, then the new day again: no second reset.
    e._set_run_time(T0 - 5)
    e._set_run_time(T0 + 5)
    assert round(e.status().daily_pnl, 2) == -2.01
    # Days later: one new day, whatever the number passed.
    e._set_run_time(T0 + 3 * 86_400 + 1)
    assert e.status().daily_pnl == 0.0


def test_without_the_rollover_the_day_runs_on():
    e = losing_day(rollover=False)
    e._set_run_time(T0 + 10)
    assert round(e.status().daily_pnl, 2) == -6.03
    assert attempt(e, bid(0.10)) == DRAWDOWN


def test_the_rollover_turned_on_mid_day_starts_no_day():
    e = engine(dedup_window_ms=0)
    e.set_daily_baseline(100.0)
    round_trip(e)
    e._set_run_time(T0 + 100)  # the run's first time replaces the wall clock's day
    e._day_rollover(True)
    e._set_run_time(T0 + 200)
    assert round(e.status().daily_pnl, 2) == -2.01


def test_the_lifecycle_runs_on_the_replayed_clock():
    e = engine(dedup_window_ms=0)
    e.set_market_expiry("m", T0 + 600)
    e.set_lifecycle_lead_secs(300)
    oid = e.submit_order(bid(0.10))
    e._set_run_time(T0)
    assert e.check_lifecycle() == [] and not e.is_market_expired("m")
    e._set_run_time(T0 + 400)
    assert e.check_lifecycle() == ["m"]
    assert oid not in [o.id for o in e.open_orders()]
    e._set_run_time(T0 + 600)
    assert e.is_market_expired("m")


# --- orders, their terms and their fills on the run's clock --------------------------------------------

def crossing(price=0.50, size=10.0, market="m", post_only=False):
    return z.OrderRequest(market, Y, BUY, size, price, post_only=post_only)


@pytest.mark.parametrize("latency", [0.0, 0.25])
def test_an_order_sent_between_its_markets_books_is_stamped_at_the_runs_time(latency):
    """Sent at 15 s (a timer's, another market's book at 15 s) on a market whose
    last book is from 14 s: the order, and its walk of that book, are stamped
    when it reaches the venue, not at its market's last book."""
    e = z.Engine(exchange_type="book_sim", entry_latency=latency,
                 risk_config=z.RiskConfig(dedup_window_ms=0))
    e.update_book("m", [(0.40, 100)], [(0.50, 100)], T0 + 14)
    e.update_book("other", [(0.40, 100)], [(0.50, 100)], T0 + 15)
    e._set_run_time(T0 + 15)
    e.submit_order(crossing())
    resting = e.submit_order(crossing(price=0.30, post_only=True))
    assert [o.created_at for o in e.open_orders_for_market("m") if o.id == resting] == [T0 + 15]
    e.update_book("m", [(0.40, 100)], [(0.60, 100)], T0 + 16)  # after the arrival: not the book it walked
    e.tick("m", 0.0)
    assert [(f.timestamp, f.price) for f in e.recent_fills()] == [(T0 + 15 + latency, 0.50)]



def books_frame(markets):
    """{market: [times]}: a book at each time, bid 0.40 x 100, ask 0.50 x 100."""
    rows, seq = [], 0
    for market, times in markets.items():
        for t in times:
            seq += 1
            rows += [(t, market, "snapshot", "bid", 0.40, 100.0, seq), (t, market, "snapshot", "ask", 0.50, 100.0, seq)]
    frame = pd.DataFrame(rows, columns=["ts", "market", "kind", "side", "price", "size", "seq"])
    return frame.sort_values(["ts", "seq"], kind="stable").reset_index(drop=True)


class SendsAt(zorvane.Strategy):
    """Sends each order of ``orders`` ((time, OrderRequest)) from a timer at its time."""

    def __init__(self, orders):
        self.orders = orders

    def on_start(self):
        for i, (t, _) in enumerate(self.orders):
            self.set_timer(str(i), 1e9, start=t)

    def on_timer(self, name):
        self.engine.submit_order(self.orders[int(name)][1])


def polymarket_fee(rate, price, size):
    """Polymarket's taker fee: size x rate x p(1 - p), rounded down to 1e-05."""
    return math.floor(size * rate * price * (1 - price) * 1e5 + 1e-6) / 1e5


# (books, the market's terms over time, the order's time): a buy of 10 at the ask of 0.50.
FEE_CHANGES = {
    "a busy market, the rate rising between two books": (
        {"m": [T0 + i for i in range(31)]},
        [{"tick_size": 0.01, "fee_rate": 0.05}, {"time": T0 + 14.5, "fee_rate": 0.10}], T0 + 15, 0.10),
    "a quiet market turned fee-free between its two books": (
        {"m": [T0, T0 + 100], "busy": [T0 + i for i in range(101)]},
        [{"tick_size": 0.01, "fee_rate": 0.05}, {"time": T0 + 30, "fee_rate": 0.0}], T0 + 50, 0.0),
}


@pytest.mark.parametrize("books, terms, at, rate", FEE_CHANGES.values(), ids=FEE_CHANGES.keys())
def test_a_fill_pays_the_fee_rate_in_force_when_its_order_arrives(books, terms, at, rate):
    result = zorvane.backtest(SendsAt([(at, crossing())]), books_frame(books), venue="polymarket",
                              market_rules={"m": terms})
    assert [(f.timestamp, f.price, f.size, f.fee) for f in result.fills] == \
        [(at, 0.50, 10.0, pytest.approx(polymarket_fee(rate, 0.50, 10.0), abs=1e-12))]


@pytest.mark.parametrize("at, refused", [(T0 + 20, True), (T0 + 50, False)], ids=["before", "after"])
def test_a_quiet_markets_tick_change_holds_from_its_time(at, refused):
    """The tick moves from 0.01 to 0.001 at 30 s, between the market's books at 0 and 100 s."""
    terms = [{"tick_size": 0.01}, {"time": T0 + 30, "tick_size": 0.001}]
    result = zorvane.backtest(SendsAt([(at, crossing(price=0.405, post_only=True))]),
                              books_frame({"m": [T0, T0 + 100], "busy": [T0 + i for i in range(101)]}),
                              venue="polymarket", market_rules={"m": terms})
    assert result.refused_reasons == (
        {"validation error: polymarket: price 0.405 is not on the market's tick size 0.01": 1} if refused else {})


LATE = "book_sim: an event is stamped before the run's time"

# (the calls, how many warnings)
FEEDS = {
    "every market in time order": ("e.update_book('a', B, A, 100.0); e.update_book('b', B, A, 100.0); "
                                   "e.update_trades('b', [], 101.0); e.update_book('a', B, A, 0.0)", 0),
    "a market behind another, twice": ("e.update_book('a', B, A, 100.0); e.update_book('b', B, A, 50.0); "
                                       "e.update_trades('b', [], 60.0)", 1),
    "a book behind the run's clock": ("e._set_run_time(200.0); e.update_book('a', B, A, 150.0)", 1),
}


@pytest.mark.parametrize("calls, warnings", FEEDS.values(), ids=FEEDS.keys())
def test_an_event_before_the_runs_time_is_warned_of_once(calls, warnings):
    from conftest import run_python
    code = ("import _zorvane as z\n"
            "e = z.Engine(exchange_type='book_sim')\n"
            "B, A = [(0.4, 1)], [(0.5, 1)]\n" + calls + "\n")
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert (done.stdout + done.stderr).count(LATE) == warnings


# --- a latency of zero, whatever its form ---------------------------------------------------------------

def shared_millisecond_frame():
    """Events that share their times: a book, then more bids at 0.40 at the
    same time; a 6-lot sell print at 0.40 a second later; a book at 2 s, then a
    one-lot sell print at 0.39 at the same time. Venue times equal receive
    times (recorded delays of 0)."""
    rows = [(T0, "snapshot", "bid", 0.40, 5.0, "", 1), (T0, "snapshot", "ask", 0.50, 5.0, "", 1),
            (T0, "delta", "bid", 0.40, 10.0, "", 2),
            (T0 + 1, "trade", "", 0.40, 6.0, "sell", 3),
            (T0 + 2, "snapshot", "bid", 0.40, 5.0, "", 4), (T0 + 2, "snapshot", "ask", 0.50, 5.0, "", 4),
            (T0 + 2, "trade", "", 0.39, 1.0, "sell", 5)]
    frame = pd.DataFrame(rows, columns=["ts", "kind", "side", "price", "size", "aggressor", "seq"])
    return frame.assign(market="m", timestamp=frame.ts)


class QuotesOnTheFirstBook(zorvane.Strategy):
    """On the first book: bids 1 at 0.40 (behind the 5 lots there) and 1 at
    0.39; on the book at 2 s cancels the bid at 0.39."""

    def on_start(self):
        self.books, self.low = 0, None

    def on_book(self, market_id, book):
        self.books += 1
        if self.books == 1:
            self.engine.submit_order(crossing(price=0.40, size=1.0, post_only=True))
            self.low = self.engine.submit_order(crossing(price=0.39, size=1.0, post_only=True))
        elif book.timestamp == T0 + 2:
            self.engine.cancel_order(self.low)


# Acting at once: the bid at 0.40 joined before the 5 more lots and fills a lot of the print of 6; the bid at
# 0.39 is cancelled before the print at 0.39. Delayed by any time at all: neither; both fill from that print.
AT_ONCE = [(T0 + 1, 0.40, 1.0)]
DELAYED = [(T0 + 2, 0.40, 1.0), (T0 + 2, 0.39, 1.0)]
ZERO_FORMS = {
    "no latency": (None, AT_ONCE),
    "0 s": (0.0, AT_ONCE),
    "rows of zeros": ([(T0, 0.0), (T0 + 10, 0.0)], AT_ONCE),
    "rows zero when sent": ([(T0 - 5, 0.0), (T0 + 2, 0.0), (T0 + 3, 0.5)], AT_ONCE),
    "a function returning 0": (lambda t: 0.0, AT_ONCE),
    "recorded delays of 0": ("recorded", AT_ONCE),
    "1 ms (the stream tells the two apart)": (0.001, DELAYED),
}


@pytest.mark.parametrize("latency, fills", ZERO_FORMS.values(), ids=ZERO_FORMS.keys())
def test_a_latency_of_zero_in_any_form_acts_at_once(latency, fills):
    settings = {} if latency is None else dict(entry_latency=latency, cancel_latency=latency)
    # the level-walking model: a print through the bid at 0.40 fills what is left of it
    result = zorvane.backtest(QuotesOnTheFirstBook(), shared_millisecond_frame(), fill_model="deterministic",
                              **settings)
    assert [(f.timestamp, f.price, f.size) for f in result.fills] == fills


# --- what an order sent between its market's events did, heard of at once ------------------------------

QUIET = {"m": [T0, T0 + 100], "busy": [T0 + i for i in range(101)]}  # m's books 100 s apart


class SendsBetweenBooks(zorvane.Strategy):
    """Sends ``action`` on the quiet market m from ``caller`` ("timer" at
    50.5 s, "other" at busy's book at 50 s, "start"); logs each on_order
    and on_fill as (kind, the run's time, its stamp), and m's position at 60 s."""

    def __init__(self, caller, action):
        self.caller, self.action = caller, action
        self.log, self.held = [], None

    def act(self):
        if self.action == "taker":
            self.engine.submit_order(crossing())
        elif self.action == "taker beyond the book":
            self.engine.submit_order(z.OrderRequest("m", Y, BUY, 150.0, 0.50, time_in_force=z.TimeInForce.FAK))
        elif self.action == "post-only rest":
            self.engine.submit_order(crossing(price=0.30, post_only=True))
        else:
            self.engine.cancel_order(self.engine.submit_order(crossing(price=0.30, post_only=True)))

    def on_start(self):
        self.set_timer("look", 1e9, start=T0 + 60)
        if self.caller == "timer":
            self.set_timer("act", 1e9, start=T0 + 50.5)
        elif self.caller == "start":
            self.act()

    def on_timer(self, name):
        if name == "act":
            self.act()
        else:
            self.held = sum(p.size for p in self.engine.positions() if p.market_id == "m")

    def on_fill(self, fill):
        self.log.append(("fill", self.now - T0, fill.timestamp - T0))

    def on_order(self, event):
        self.log.append((event.kind, self.now - T0, event.timestamp - T0))


class SendsFromOtherBook(SendsBetweenBooks):
    def on_book(self, market_id, book):
        if market_id == "busy" and book.timestamp == T0 + 50:
            self.act()


# What each order does, at the callback's time t: (its events, m's position at 60 s).
ACTIONS = {
    "taker": (lambda t: [("accepted", t, t), ("fill", t, t)], 10.0),
    "taker beyond the book": (lambda t: [("accepted", t, t), ("expired", t, t), ("fill", t, t)], 100.0),
    "post-only rest": (lambda t: [("accepted", t, t)], 0.0),
    "cancel": (lambda t: [("accepted", t, t), ("cancelled", t, t)], 0.0),
}
# The caller, its time (on_start: before m's first book, at 0 s, which the taker meets).
CALLERS = {"timer": (SendsBetweenBooks, 50.5), "other": (SendsFromOtherBook, 50.0), "start": (SendsBetweenBooks, 0.0)}


@pytest.mark.parametrize("action", ACTIONS)
@pytest.mark.parametrize("caller", CALLERS)
def test_what_an_order_sent_between_its_markets_books_did_is_heard_of_at_once(caller, action):
    """A taker sent at 50 s on a market whose books are at 0 and 100 s fills
    then: on_fill, on_order and the position have it before the market's
    next book, not at 100 s."""
    cls, t = CALLERS[caller]
    events, held = ACTIONS[action]
    strategy = cls(caller, action)
    result = zorvane.backtest(strategy, books_frame(QUIET), risk_config=z.RiskConfig(max_order_size=150, max_position_per_market=150))
    assert strategy.log == events(t)
    assert strategy.held == held
    assert [(f.timestamp - T0, f.price) for f in result.fills] == [(t, 0.50)] * (held > 0)


class FillsOnly(zorvane.Strategy):
    """No on_order: the replay keeps the fills natively and tells on_fill itself."""

    def __init__(self, caller):
        self.caller, self.heard = caller, []

    def on_start(self):
        if self.caller == "timer":
            self.set_timer("act", 1e9, start=T0 + 50.5)

    def on_timer(self, name):
        self.engine.submit_order(crossing())

    def on_book(self, market_id, book):
        if self.caller == "other" and market_id == "busy" and book.timestamp == T0 + 50:
            self.engine.submit_order(crossing())

    def on_fill(self, fill):
        self.heard.append(self.now - T0)


@pytest.mark.parametrize("caller, t", [("timer", 50.5), ("other", 50.0)])
def test_a_strategy_without_on_order_hears_of_the_fill_at_once(caller, t):
    strategy = FillsOnly(caller)
    result = zorvane.backtest(strategy, books_frame(QUIET))
    assert strategy.heard == [t]
    assert [row[0] - T0 for row in result.equity_rows[:1]] == [t]


def test_replay_book_tells_on_event_of_its_own_orders_fills_at_once():
    """An order that crosses, sent from on_event at the 5 s timer, comes back
    in an on_event at 5 s, not with the next event."""
    times = [T0 + i for i in range(10)]
    e = z.Engine(exchange_type="book_sim")
    calls = []

    def on_event(t, fills):
        calls.append((t - T0, [(f.timestamp - T0, f.price, f.size) for f in fills]))
        if t == T0 + 5 and not fills:
            e.submit_order(crossing())

    e._replay_book("m", times, [[0.40, 100.0]] * 10, [[0.50, 100.0]] * 10, on_event=on_event, timer=5.0)
    assert calls == [(5.0, []), (5.0, [(5.0, 0.50, 10.0)])]


class Ticks(zorvane.Strategy):
    """A timer of ``interval`` (from ``start`` when given); logs the run's clock at each firing."""

    def __init__(self, interval, start=None):
        self.interval, self.start, self.times = interval, start, []

    def on_start(self):
        self.set_timer("t", self.interval, start=self.start)

    def on_timer(self, name):
        self.times.append(self.now)


def two_books(span):
    """Market m's book at T0 and again ``span`` seconds later: the run's clock crosses the span between them."""
    return books_frame({"m": [T0, T0 + span]})


HOUR = 3600.0


@pytest.mark.parametrize("interval, start", [(0.1, None), (0.1, T0 + 0.05), (0.3, None), (1 / 3, T0 + 1e-3)],
                         ids=["0.1", "0.1-from-start", "0.3", "third-from-start"])
def test_a_sub_second_timer_fires_on_its_grid_for_an_hour(interval, start):
    # The due times used to be summed step by step: a 0.1 s timer fired 3.4 ms early after an hour.
    s = Ticks(interval, start)
    zorvane.backtest(s, two_books(HOUR))
    origin = start if start is not None else 0.0
    first = s.times[0]
    k0 = round((first - origin) / interval)
    assert first == origin + k0 * interval
    assert s.times == [origin + (k0 + k) * interval for k in range(len(s.times))]
    # Every firing within the clock's float step of its true time, the last one too.
    step = math.ulp(T0 + HOUR)
    for k, t in enumerate(s.times):
        assert abs(t - (T0 + (first - T0) + k * interval)) <= 2 * step
    assert s.times[-1] <= T0 + HOUR and s.times[-1] > T0 + HOUR - interval - 2 * step
