"""A market settled again when the venue changes its result (Kalshi: determined,
disputed, amended, then settled and paid): each settlement at the old payout is
undone and booked at the new one, in positions, cash, the journal and a
recovery from it."""
import math
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time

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


# -- killed during a re-settlement ----------------------------------------------------------------------------------

# A trading process that holds YES 10 @ 0.40 and NO 5 @ 0.30 of each market, settles them YES, then has each
# market's result amended back and forth (NO, YES, NO, ...) until it is killed.
KILLED = r"""
import os, sys
import _zorvane as z
db, n, ready = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
T = 1_765_000_000.0
e = z.Engine(exchange_type="paper", risk_config=z.RiskConfig(dedup_window_ms=0), db_path=db)
e._set_cash(1000.0)
markets = [f"m{i}" for i in range(n)]
for m in markets:
    for side, size, price in ((z.Side.Yes, 10.0, 0.40), (z.Side.No, 5.0, 0.30)):
        e.submit_order(z.OrderRequest(m, side, z.OrderSide.Buy, size, price))
        assert e.tick(m, price - 0.05) == 1
    e._settle_market(m, 1.0, T)
os.write(ready, b"r")
payout, t = 0.0, T
while True:
    t += 1.0
    for m in markets:
        e._resettle_market(m, payout, t)
    payout = 1.0 - payout
"""

# Each market's realized P&L (net of the paper venue's fees) at either result.
REALIZED = {1.0: 4.4945, 0.0: -0.5055}


def kill_during_resettlements(db, markets, delay):
    read, write = os.pipe()
    try:
        # Its log goes nowhere (a full pipe would stall it); it says it is ready on its own pipe.
        child = subprocess.Popen([sys.executable, "-c", KILLED, db, str(markets), str(write)], pass_fds=(write,),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        try:
            assert os.read(read, 1) == b"r", "the trading process ended before its re-settlements"
            time.sleep(delay)
        finally:
            child.kill()  # SIGKILL: no shutdown, no last snapshot
            child.wait()
    finally:
        os.close(read)
    assert child.returncode == -signal.SIGKILL


def venue_results(db):
    """Each market's result as the settlements that stand in the journal pay it: the venue pays one result
    per market, both sides at it."""
    con = sqlite3.connect(db)
    try:
        rows = con.execute("SELECT market_id, side, price FROM fills WHERE fill_id LIKE 'settlement:%' "
                           "AND fill_id NOT IN (SELECT fill_id FROM fill_reversals)").fetchall()
    finally:
        con.close()
    sides = {}
    for market, side, price in rows:
        sides.setdefault(market, []).append((side, price))
    results = {}
    for market, paid in sides.items():
        assert sorted(s for s, _ in paid) == ["no", "yes"], (market, paid)  # one settlement per side stands
        yes = dict(paid)["yes"]
        assert yes in REALIZED and dict(paid)["no"] == 1.0 - yes, (market, paid)  # both at one result
        results[market] = yes
    return results


@pytest.mark.parametrize("markets", [1, 4])
def test_a_kill_during_resettlements_recovers_what_the_venue_and_the_report_say(tmp_path, markets):
    # Before: each side was its own transaction and a reversal the last snapshot covered was ignored by
    # recovery: 11 of 20 runs recovered -5.5055 or +9.4945 for one market.
    rng = random.Random(markets)
    for run in range(20):
        db = str(tmp_path / f"killed{run}.db")
        kill_during_resettlements(db, markets, rng.uniform(0.0, 0.04))
        results = venue_results(db)
        assert sorted(results) == [f"m{i}" for i in range(markets)]
        expected = {m: REALIZED[p] for m, p in results.items()}
        per = zorvane.report(db).pnl_by_market().set_index("market_id")["realized"].to_dict()
        assert per == pytest.approx(expected, abs=1e-9), (run, results)
        e = engine(db_path=db)
        e.recover_state()
        assert [p for p in e.positions() if p.size > 0] == []
        assert e.status().total_realized_pnl == pytest.approx(sum(expected.values()), abs=1e-9), (run, results)
        del e
        assert recovered_by_market(db) == pytest.approx(expected, abs=1e-9), (run, results)


def recovered_by_market(db):
    """Each market's realized P&L as the recovery's own snapshot (the journal's newest) holds it."""
    con = sqlite3.connect(db)
    try:
        rows = con.execute("SELECT market_id, TOTAL(realized_pnl) FROM position_snapshots WHERE snapshot_batch = "
                           "(SELECT snapshot_batch FROM position_snapshots ORDER BY id DESC LIMIT 1) "
                           "GROUP BY market_id").fetchall()
    finally:
        con.close()
    return dict(rows)
