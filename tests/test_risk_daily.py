"""The daily drawdown limit on a trading engine: the capital set by
set_daily_baseline, the day's P&L that fills and mark prices feed to the risk
check by themselves, a figure the strategy pushes instead, and new days."""
import pytest

import _zorvane as z
from conftest import run_python

Y = z.Side.Yes
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
MARKET = "m1"


def drawdown(pct, capital):
    """The drawdown refusal's text: the limit, the capital and the settings that change it."""
    return (f"risk violation: daily drawdown exceeded: {pct} (max 5.0%) of the capital {capital:.2f} "
            "(RiskConfig max_daily_drawdown_pct, set_daily_baseline)")


def engine(**risk):
    risk.setdefault("dedup_window_ms", 0)
    return z.Engine(risk_config=z.RiskConfig(**risk))


def round_trip(e, buy=0.60, sell=0.40, size=10.0):
    """Buys and sells `size` on the paper venue through the order road: a loss
    of (buy - sell) * size plus fees (about 2.01 with the defaults)."""
    e.submit_order(z.OrderRequest(MARKET, Y, BUY, size, buy))
    assert e.tick(MARKET, buy - 0.05) == 1
    e.submit_order(z.OrderRequest(MARKET, Y, SELL, size, sell))
    assert e.tick(MARKET, sell + 0.05) == 1


def probe(e):
    """Places and withdraws one resting bid; returns the refusal text or None."""
    try:
        oid = e.submit_order(z.OrderRequest(MARKET, Y, BUY, 1.0, 0.10))
    except ValueError as refusal:
        return str(refusal)
    e.cancel(oid)
    return None


def test_a_capital_is_not_a_loss():
    e = engine()
    e.set_daily_baseline(100.0)
    assert e.status().daily_pnl == 0.0
    assert probe(e) is None
    round_trip(e, buy=0.50, sell=0.50)  # only the fees
    assert probe(e) is None


def test_losing_round_trips_stop_at_the_limit():
    e = engine(max_daily_drawdown_pct=5.0)
    e.set_daily_baseline(100.0)
    day = []
    for _ in range(4):
        refusal = probe(e)
        day.append((round(e.status().daily_pnl, 2), refusal))
        if refusal:
            break
        round_trip(e)
    assert day == [
        (0.0, None),
        (-2.01, None),
        (-4.02, None),
        (-6.03, drawdown("6.0%", 100)),
    ]
    # A sell with nothing left to reduce is refused too: the day is over.
    with pytest.raises(ValueError, match="daily drawdown exceeded"):
        e.submit_order(z.OrderRequest(MARKET, Y, SELL, 1.0, 0.5))
    # A new day starts at the current total.
    e.reset_daily_pnl()
    assert e.status().daily_pnl == 0.0 and probe(e) is None


def test_mark_prices_move_the_day_both_ways():
    e = engine()
    e.set_daily_baseline(10.0)
    e.process_fill(z.Fill("b1", "x", MARKET, Y, BUY, 0.50, 10.0))
    assert probe(e) is None
    e.update_mark_price(MARKET, Y, 0.44)  # unrealized -0.6: 6 % of 10
    assert probe(e) == drawdown("6.0%", 10)
    e.update_mark_price(MARKET, Y, 0.46)  # -0.4: 4 %
    assert probe(e) is None


def test_a_pushed_figure_rules_until_a_new_day():
    e = engine()
    e.set_daily_baseline(1000.0)
    e.update_daily_pnl(-1.0)  # 0.1 % of 1000
    assert probe(e) is None

    e.set_daily_baseline(100.0)
    e.update_daily_pnl(0.0)  # the strategy's own books say flat ...
    round_trip(e)
    round_trip(e)
    round_trip(e)  # ... while the engine's day is at -6.03
    assert round(e.status().daily_pnl, 2) == -6.03
    assert probe(e) is None
    e.update_daily_pnl(-5.5)
    assert probe(e) == drawdown("5.5%", 100)
    e.reset_high_water_mark()  # a new day: the engine's own figure again
    assert probe(e) is None
    round_trip(e)
    round_trip(e)
    round_trip(e)
    assert probe(e) == drawdown("6.0%", 100)


def test_setting_the_capital_keeps_the_day():
    e = engine()
    round_trip(e)
    round_trip(e)
    round_trip(e)
    e.set_daily_baseline(100.0)
    assert round(e.status().daily_pnl, 2) == -6.03
    assert probe(e) == drawdown("6.0%", 100)
    e.set_daily_baseline(200.0)  # 3 %
    assert probe(e) is None
    e.set_daily_baseline(0.0)  # no capital: the percentage cannot be measured
    assert probe(e) is None


NO_CAPITAL_SCRIPT = """
e = z.Engine(risk_config=z.RiskConfig(dedup_window_ms=0))
e.submit_order(z.OrderRequest("m1", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.1))
for _ in range(3):
    e.process_fill(z.Fill(f"b{_}", "x", "m1", z.Side.Yes, z.OrderSide.Buy, 0.6, 10.0))
    e.process_fill(z.Fill(f"s{_}", "x", "m1", z.Side.Yes, z.OrderSide.Sell, 0.4, 10.0))
    e.submit_order(z.OrderRequest("m1", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.1))
print("daily_pnl", round(e.status().daily_pnl, 2))
"""


def test_without_a_capital_the_limit_says_once_that_it_is_off():
    proc = run_python("import _zorvane as z\n" + NO_CAPITAL_SCRIPT,
                      env={"ZORVANE_LOG": "warn", "NO_COLOR": "1"})
    assert proc.returncode == 0, proc.stderr
    assert "daily_pnl -6.0" in proc.stdout  # every order went through
    warnings = [line for line in proc.stdout.splitlines() if "daily drawdown limit not applied" in line]
    assert len(warnings) == 1, proc.stdout
    assert "no capital set" in warnings[0] and "_zorvane::risk" in warnings[0]


# Past the limit the book is "reducing only": a sell that only takes off part
# of what is held passes, anything that opens or adds risk is refused.
WIDE = dict(max_position_per_market=1e6, max_portfolio_notional=1e9, max_order_size=1e6, dedup_window_ms=0)
BREACH = drawdown("6.0%", 100)


def breached():
    """Holds 100 Yes of m bought at 0.50, marked at 0.44: a 6 % loss of 100."""
    e = z.Engine(z.RiskConfig(max_daily_drawdown_pct=5.0, **WIDE), paper_fee_rate=0.0)
    e.set_daily_baseline(100.0)
    e.submit_order(z.OrderRequest("m", Y, BUY, 100.0, 0.5, post_only=False))
    assert e.tick("m", 0.5) == 1
    e.update_mark_price("m", Y, 0.44)
    return e


def test_a_stop_loss_still_exits_after_the_limit_is_reached():
    e = breached()
    e.add_stop_loss("m", Y, SELL, 100, 0.45)
    assert e.check_contingent_triggers("m", 0.44) == 1
    assert e.pending_contingent_orders() == []
    assert e.tick("m", 0.44) == 1
    assert e.positions() == []
    assert probe_buy(e, "m") == BREACH  # the loss stays on the day


def probe_buy(e, market):
    try:
        e.submit_order(z.OrderRequest(market, Y, BUY, 1.0, 0.10))
    except ValueError as refusal:
        return str(refusal)
    return None


@pytest.mark.parametrize("resting, market, side, order_side, size, kill, refusal", [
    pytest.param(None, "m", Y, SELL, 100.0, False, None, id="sell-all-held"),
    pytest.param(None, "m", Y, SELL, 30.0, False, None, id="sell-part"),
    pytest.param(40.0, "m", Y, SELL, 60.0, False, None, id="sell-rest-beside-open-sell"),
    pytest.param(None, "m", Y, SELL, 100.5, False, BREACH, id="sell-more-than-held"),
    pytest.param(40.0, "m", Y, SELL, 61.0, False, BREACH, id="sell-more-than-held-less-open-sells"),
    pytest.param(None, "m", Y, BUY, 1.0, False, BREACH, id="buy"),
    pytest.param(None, "m", z.Side.No, SELL, 1.0, False, BREACH, id="sell-other-side-not-held"),
    pytest.param(None, "other", Y, SELL, 1.0, False, BREACH, id="sell-market-not-held"),
    pytest.param(None, "m", Y, SELL, 10.0, True, "risk violation: kill switch active: halt", id="kill-switch"),
])
def test_orders_after_the_limit(resting, market, side, order_side, size, kill, refusal):
    e = breached()
    if resting:
        e.submit_order(z.OrderRequest("m", Y, SELL, resting, 0.90))
    if kill:
        e.activate_kill_switch("halt")
    try:
        e.submit_order(z.OrderRequest(market, side, order_side, size, 0.95 if order_side == SELL else 0.10))
        got = None
    except ValueError as error:
        got = str(error)
    assert got == refusal


def test_an_amended_sell_counts_only_the_other_open_sells():
    e = breached()
    rest = e.submit_order(z.OrderRequest("m", Y, SELL, 40.0, 0.90))
    e.submit_order(z.OrderRequest("m", Y, SELL, 20.0, 0.92))
    with pytest.raises(ValueError, match="daily drawdown exceeded"):
        e.amend_order(rest, new_size=81.0)  # 81 + 20 open beside it > 100 held
    rest = e.amend_order(rest, new_size=80.0)
    assert sorted(o.size for o in e.open_orders()) == [20.0, 80.0]


LOSING_BACKTEST = """
import zorvane as z

class Loser(z.Strategy):
    def on_start(self):
        self.engine.process_fill(z.Fill("f1", "x", "m", z.Side.Yes, z.OrderSide.Buy, 0.9, 10.0))
        self.set_timer("t", 10.0)

    def on_timer(self, name):  # the positions are marked at the mid first: a loss of 4
        self.engine.submit_order(z.OrderRequest("m", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.1))

rows = {"ts": [0.0, 0.0, 30.0, 30.0], "market": ["m"] * 4, "kind": ["snapshot"] * 4,
        "side": ["bid", "ask"] * 2, "price": [0.48, 0.52] * 2, "size": [5.0] * 4}
result = z.backtest(Loser(), rows, %s)
print("pnl", round(result.total_pnl(), 2))
"""


@pytest.mark.parametrize("settings,warnings", [
    ("", 0),  # the backtest's own limits: no drawdown limit, so nothing to say about one
    ("risk_config=z.RiskConfig(dedup_window_ms=0)", 1),  # a limit the caller chose: said once that it is off
])
def test_a_losing_backtest_warns_of_the_drawdown_limit_only_when_the_caller_set_one(settings, warnings):
    proc = run_python(LOSING_BACKTEST % settings, env={"ZORVANE_LOG": "warn", "NO_COLOR": "1"})
    assert proc.returncode == 0, proc.stderr
    assert "pnl -4.0" in proc.stdout, proc.stdout
    said = [line for line in proc.stdout.splitlines() if "daily drawdown limit not applied" in line]
    assert len(said) == warnings, proc.stdout
