"""A market settled again when the venue changes its result (Kalshi: determined,
disputed, amended, then settled and paid): each settlement at the old payout is
undone and booked at the new one, in positions, cash, the journal and a
recovery from it."""
import math
import sqlite3

import pytest

import _zorvane as z
import zorvane

Y, N = z.Side.Yes, z.Side.No
BUY = z.OrderSide.Buy
T = 1_765_000_000.0


def engine(**kw):
    e = z.Engine(exchange_type="paper", risk_config=z.RiskConfig(dedup_window_ms=0), **kw)
    e._set_cash(1000.0)
    return e


def hold(e):
    """YES 10 at 0.40 and NO 5 at 0.30 of market m, bought on the paper venue."""
    for side, size, price in ((Y, 10.0, 0.40), (N, 5.0, 0.30)):
        e.submit_order(z.OrderRequest("m", side, BUY, size, price))
        assert e.tick("m", price - 0.05) == 1


def money(e):
    return e.status().total_realized_pnl, e._cash()[0]


def test_each_side_is_settled_again_at_the_amended_result_and_back():
    e = engine()
    hold(e)
    e._settle_market("m", 1.0, T)
    realized, cash = money(e)
    undone, again = e._resettle_market("m", 0.0, T + 10)
    # YES 10 paid 0 instead of 1, NO 5 paid 1 instead of 0
    assert sorted((f.side == Y, f.price, f.size, f.fee) for f in undone) == [(False, 0.0, -5.0, 0.0),
                                                                           (True, 1.0, -10.0, 0.0)]
    assert sorted((f.side == Y, f.price, f.size, f.fill_id.rsplit(":", 1)[1]) for f in again) == [
        (False, 1.0, 5.0, "amended1"), (True, 0.0, 10.0, "amended1")]
    assert {f.fill_id.rsplit(":", 1)[0] for f in again} == {f.fill_id for f in undone}
    assert all(f.timestamp == T + 10 for f in [*undone, *again])
    moved = -10.0 + 5.0
    assert money(e) == (pytest.approx(realized + moved, abs=1e-12), pytest.approx(cash + moved, abs=1e-12))
    assert [p for p in e.positions() if p.size > 0] == []
    # the same result again changes nothing; back to YES restores the first figures under new ids
    assert e._resettle_market("m", 0.0, T + 20) == ([], [])
    undone, again = e._resettle_market("m", 1.0, T + 30)
    assert sorted(f.fill_id.rsplit(":", 1)[1] for f in again) == ["amended2", "amended2"]
    assert money(e) == (pytest.approx(realized, abs=1e-12), pytest.approx(cash, abs=1e-12))


@pytest.mark.parametrize("args, text", [
    (("m", 1.5, T), "payout must be between 0 and 1"),
    (("m", math.nan, T), "payout must be between 0 and 1"),
    (("m", 0.0, math.inf), "timestamp must be finite"),
])
def test_a_bad_resettlement_is_refused_by_name(args, text):
    e = engine()
    hold(e)
    e._settle_market("m", 1.0, T)
    before = money(e)
    with pytest.raises(ValueError, match=text):
        e._resettle_market(*args)
    assert money(e) == before


def test_a_market_settled_before_a_restart_is_settled_again_from_the_journal(tmp_path):
    db = str(tmp_path / "j.db")
    e = engine(db_path=db)
    hold(e)
    e._settle_market("m", 1.0, T)
    first = money(e)[0]
    del e
    # restarted: the settlement is in the journal only
    e = engine(db_path=db)
    e.recover_state()
    assert e.status().total_realized_pnl == pytest.approx(first, abs=1e-12)
    undone, again = e._resettle_market("m", 0.0, T + 10)
    assert len(undone) == len(again) == 2
    assert e.status().total_realized_pnl == pytest.approx(first - 5.0, abs=1e-12)
    del e
    con = sqlite3.connect(db)
    try:
        reasons = con.execute("SELECT reason FROM fill_reversals").fetchall()
    finally:
        con.close()
    assert reasons == [("result amended",)] * 2
    # the report and another recovery read the same account
    assert zorvane.report(db).summary()["realized_pnl"] == pytest.approx(first - 5.0, abs=1e-12)
    e = engine(db_path=db)
    e.recover_state()
    assert e.status().total_realized_pnl == pytest.approx(first - 5.0, abs=1e-12)
