"""The run's clock: the risk checks' rate limit and duplicate window measured on
replayed time, the day's P&L starting anew at each UTC midnight the run's clock
passes, and the refusal texts naming the settings that change each limit."""
import math

import pytest

import _zorvane as z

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
