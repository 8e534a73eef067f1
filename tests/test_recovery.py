"""Restart safety: the journal an engine leaves behind (on shutdown or when the
process dies) and how a new engine rebuilds its positions from it. Every test
runs with each journal write committed on its own and with group commit
(journal_modes.py); the group-commit section shows what a kill loses then."""
import datetime
import gc
import json
import math
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time
import uuid

import pytest

import _zorvane as z
import zorvane
from conftest import run_python
from fakes.kit import closed_port_url, hub
from journal_modes import GROUP, journal_mode, settle  # noqa: F401 - journal_mode is a fixture

pytestmark = pytest.mark.usefixtures("journal_mode")

Y, N, L = z.Side.Yes, z.Side.No, z.Side.Long
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
SIDES = {"yes": Y, "no": N, "long": L}


def req(market="m1", side=Y, order_side=BUY, size=10.0, price=0.55, **kw):
    return z.OrderRequest(market, side, order_side, size, price, **kw)


@pytest.fixture
def db_file(tmp_path):
    return str(tmp_path / "journal.db")


def query(db_file, sql, *args):
    con = sqlite3.connect(db_file)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def book(engine):
    """Every held position as comparable tuples."""
    return sorted((p.market_id, int(p.side), p.size, p.avg_entry_price, p.realized_pnl)
                  for p in engine.positions())


def totals(engine):
    s = engine.status()
    return s.active_positions, s.total_realized_pnl, s.total_unrealized_pnl


def journal_fills(db_file):
    """The fills table as Fill records, in the order they were journalled."""
    rows = query(db_file, "SELECT fill_id, order_id, market_id, side, order_side, price, size, fee, timestamp, "
                          "token_id, exchange, is_maker, multiplier FROM fills ORDER BY rowid")
    return [z.Fill(fid, oid, mid, SIDES[side], SELL if os_ == "sell" else BUY, price, size, fee=fee,
                   timestamp=ts, token_id=tok, exchange=ex, is_maker=bool(maker), multiplier=mult)
            for fid, oid, mid, side, os_, price, size, fee, ts, tok, ex, maker, mult in rows]


def replayed(db_file):
    """A journal-less engine fed every stored fill, oldest first."""
    ref = z.Engine()
    for f in journal_fills(db_file):
        ref.process_fill(f)
    return ref


def last_event(db_file, order_id):
    rows = query(db_file, "SELECT status, status_reason, filled_size FROM order_events WHERE order_id = ? "
                          "ORDER BY id DESC LIMIT 1", order_id)
    return rows[0] if rows else None


# --- a trading process killed without warning ----------------------------------------------------------

TRADER = r"""
import os, random, sys
import _zorvane as z

rng = random.Random(int(sys.argv[2]))
e = z.Engine(db_path=sys.argv[1], paper_fee_rate=0.003, paper_partial_fill_ratio=0.4,
             risk_config=z.RiskConfig(max_position_per_market=1e9, max_portfolio_notional=1e12,
                                      rate_limit_sustained=1000000, rate_limit_burst=1000000,
                                      dedup_window_ms=0))
if os.environ.get("COMMIT_EVERY"):
    e._journal_group_commit(int(os.environ["COMMIT_EVERY"]))
e.start_run("crash")
markets = ["a", "b", "c"]
sides = [z.Side.Yes, z.Side.No]
step = 0
while True:
    step += 1
    m = rng.choice(markets)
    order_side = z.OrderSide.Buy if rng.random() < 0.6 else z.OrderSide.Sell
    try:
        e.submit_order(z.OrderRequest(m, rng.choice(sides), order_side, rng.randint(1, 40) / 4,
                                      rng.randint(20, 80) / 100))
    except RuntimeError:  # the venue sells only what it holds: no step taken
        step -= 1
        continue
    e.tick(m, rng.randint(20, 80) / 100)
    if step % 5 == 0:
        e.snapshot_positions()
    if step % 17 == 0:
        e.cancel_market(rng.choice(markets))
        e.evict_stale_orders(0.0)
    if step == 403:  # a few steps past a snapshot: fills to replay exist
        print("ready", flush=True)
"""


def trade_until_killed(db_file, seed, mode="each"):
    env = {**os.environ, "ZORVANE_LOG": "error", "COMMIT_EVERY": str(GROUP) if mode == "grouped" else ""}
    proc = subprocess.Popen([sys.executable, "-c", TRADER, db_file, str(seed)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        for line in proc.stdout:
            if line.strip() == "ready":
                break
        else:
            pytest.fail("trader ended early: " + proc.stderr.read())
        proc.send_signal(signal.SIGKILL)
    finally:
        proc.kill()
        proc.wait(30)
        proc.stdout.close()
        proc.stderr.close()
    assert proc.returncode == -signal.SIGKILL


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_recovery_after_a_kill_matches_a_full_replay(db_file, seed, journal_mode):
    trade_until_killed(db_file, seed, journal_mode)
    assert query(db_file, "SELECT COUNT(*) FROM fills")[0][0] > 50
    assert query(db_file, "SELECT COUNT(DISTINCT snapshot_batch) FROM position_snapshots")[0][0] >= 80
    # the run was never ended: nobody got to shut it down
    assert query(db_file, "SELECT strategy_name, ended_at FROM strategy_runs") == [("crash", None)]

    e = z.Engine(db_path=db_file)
    count = e.recover_state()
    ref = replayed(db_file)
    assert book(e) == book(ref)
    assert count == len(book(ref)) == e.status().active_positions
    active, realized, _ = totals(e)
    assert realized == pytest.approx(ref.status().total_realized_pnl, abs=1e-9)

    # a second recovery gives exactly the same state
    first = (book(e), totals(e))
    assert e.recover_state() == count
    assert (book(e), totals(e)) == first


# --- which fills are replayed -----------------------------------------------------------------------------

NOW = time.time()

# Own timestamps of the fills journalled before and after the snapshot: the
# venue's clock must not decide what the snapshot already holds.
TIMESTAMP_CASES = [
    pytest.param(NOW, NOW + 1, id="in-order"),
    pytest.param(NOW, 1.0, id="later-fills-stamped-long-ago"),
    pytest.param(NOW, 0.0, id="later-fills-unstamped"),
    pytest.param(NOW + 1e6, NOW + 1e6, id="earlier-fills-stamped-in-the-future"),
    pytest.param(0.0, 0.0, id="all-unstamped"),
]


@pytest.mark.parametrize("before_ts,after_ts", TIMESTAMP_CASES)
def test_replay_follows_the_journal_not_fill_timestamps(db_file, before_ts, after_ts):
    live = z.Engine(db_path=db_file)
    live.process_fill(z.Fill("a1", "o1", "m1", Y, BUY, 0.5, 10.0, fee=0.01, timestamp=before_ts))
    live.process_fill(z.Fill("b1", "o2", "m2", N, BUY, 0.4, 4.0, timestamp=before_ts))
    assert live.snapshot_positions() == 2
    live.process_fill(z.Fill("a2", "o3", "m1", Y, BUY, 0.6, 5.0, timestamp=after_ts))
    live.process_fill(z.Fill("a3", "o4", "m1", Y, SELL, 0.7, 3.0, fee=0.02, timestamp=after_ts))
    # the live engine stays up, so nothing is written at shutdown before the restart
    settle(live)
    restarted = z.Engine(db_path=db_file)
    assert restarted.recover_state() == 2
    assert book(restarted) == book(live) == book(replayed(db_file))
    assert [f.fill_id for f in restarted.recent_fills()] == ["a2", "a3"]
    assert restarted.recover_state() == 2
    assert book(restarted) == book(live)


def test_replayed_fills_are_not_applied_again(db_file):
    live = z.Engine(db_path=db_file)
    live.process_fill(z.Fill("a1", "o1", "m1", Y, BUY, 0.5, 10.0))
    live.snapshot_positions()
    late = z.Fill("a2", "o2", "m1", Y, BUY, 0.3, 10.0, timestamp=1.0)
    live.process_fill(late)
    settle(live)
    restarted = z.Engine(db_path=db_file)
    restarted.recover_state()
    before = book(restarted)
    assert before == [("m1", int(Y), 20.0, 0.4, 0.0)]
    restarted.process_fill(late)  # the venue reports it once more
    assert book(restarted) == before


def test_recovery_without_a_snapshot_replays_every_fill(db_file):
    live = z.Engine(db_path=db_file, paper_fee_rate=0.002, risk_config=z.RiskConfig(dedup_window_ms=0))
    for market, price in (("m1", 0.5), ("m2", 0.45), ("m1", 0.55)):
        live.submit_order(req(market, price=price))
        live.tick(market, 0.4)
    live.submit_order(req("m2", order_side=SELL, size=10, price=0.6))
    live.tick("m2", 0.7)
    settle(live)
    restarted = z.Engine(db_path=db_file)
    assert restarted.recover_state() == 1
    assert book(restarted) == book(live) == book(replayed(db_file))
    assert restarted.status().total_realized_pnl == pytest.approx(live.status().total_realized_pnl, abs=1e-12)


def test_recovery_on_an_empty_journal_or_without_one(db_file):
    e = z.Engine(db_path=db_file)
    assert e.recover_state() == 0
    assert e.positions() == [] and e.recent_fills() == []
    bare = z.Engine()
    bare.process_fill(z.Fill("x1", "o", "m1", Y, BUY, 0.5, 2.0))
    bare.process_fill(z.Fill("x2", "o", "m2", Y, BUY, 0.5, 2.0))
    held = book(bare)
    assert bare.recover_state() == 2
    assert book(bare) == held and len(bare.recent_fills()) == 2


def test_recovery_after_a_clean_shutdown_uses_the_final_snapshot(db_file):
    e = z.Engine(db_path=db_file, paper_fee_rate=0.002, risk_config=z.RiskConfig(dedup_window_ms=0))
    for market, side, price in (("m1", Y, 0.5), ("m2", N, 0.45), ("m1", Y, 0.3)):
        e.submit_order(req(market, side=side, price=price))
        e.tick(market, 0.25)
    e.submit_order(req("m1", order_side=SELL, size=5, price=0.6))
    e.tick("m1", 0.7)
    held = book(e)
    del e
    restarted = z.Engine(db_path=db_file)
    assert restarted.recover_state() == 2
    assert book(restarted) == held == book(replayed(db_file))
    assert restarted.recent_fills() == []  # nothing was journalled after the final snapshot


RECOVERY_LOG = """
import sys
path = sys.argv[1]
live = z.Engine(db_path=path)
live.process_fill(z.Fill("a1", "o1", "m1", z.Side.Yes, z.OrderSide.Buy, 0.5, 10.0))
live.process_fill(z.Fill("b1", "o2", "m2", z.Side.No, z.OrderSide.Buy, 0.4, 4.0))
live.snapshot_positions()
live.process_fill(z.Fill("a2", "o3", "m1", z.Side.Yes, z.OrderSide.Buy, 0.6, 5.0, timestamp=1.0))
live.process_fill(z.Fill("a3", "o4", "m1", z.Side.Yes, z.OrderSide.Sell, 0.7, 3.0, timestamp=1.0))
print("RESTART", flush=True)
z.Engine(db_path=path).recover_state()
print("EMPTY", flush=True)
z.Engine(db_path=path + ".other").recover_state()
"""


def test_recovery_log_lines(db_file):
    proc = subprocess.run([sys.executable, "-c", "import _zorvane as z\n" + RECOVERY_LOG, db_file],
                          capture_output=True, text=True, timeout=60,
                          env={**os.environ, "ZORVANE_LOG": "info", "NO_COLOR": "1"})
    assert proc.returncode == 0, proc.stderr
    restart, empty = proc.stdout.split("RESTART\n", 1)[1].split("EMPTY\n", 1)
    said = [line.split(None, 1)[1] for line in restart.splitlines()
            if "restor" in line or "replaying" in line]
    expected = ["INFO _zorvane::engine: restoring positions from snapshot count=2 snapshot_ts=",
                "INFO _zorvane::positions: positions restored from snapshot count=2",
                "INFO _zorvane::engine: replaying fills for recovery count=2 since="]
    assert len(said) == 3 and all(line.startswith(prefix) for line, prefix in zip(said, expected)), said
    # nothing to restore: nothing said
    assert not any("restor" in line or "replaying" in line for line in empty.splitlines())


# --- shutdown -----------------------------------------------------------------------------------------------

def test_shutdown_records_the_cancellations_it_makes(db_file):
    e = z.Engine(db_path=db_file, exchange_type="book_sim", risk_config=z.RiskConfig(dedup_window_ms=0))
    e.add_exchange("paper", paper_partial_fill_ratio=0.5)
    resting = e.submit_order(req(price=0.3), "paper")
    partly = e.submit_order(req(price=0.5), "paper")
    e.tick("m1", 0.4, "paper")
    filled = e.submit_order(req("m2", size=4, price=0.5, time_in_force=z.TimeInForce.FOK), "paper")
    e.tick("m2", 0.4, "paper")
    canceled = e.submit_order(req(price=0.35), "paper")
    e.cancel(canceled)
    on_sim = e.submit_order(req(price=0.2))
    assert sorted(e.db_open_order_ids()) == sorted([resting, partly, on_sim])
    del e
    assert last_event(db_file, resting) == ("canceled", "shutdown", 0.0)
    assert last_event(db_file, partly) == ("canceled", "shutdown", 5.0)
    assert last_event(db_file, on_sim) == ("canceled", "shutdown", 0.0)
    assert last_event(db_file, filled) == ("filled", None, 4.0)
    assert last_event(db_file, canceled) == ("canceled", "user requested", 0.0)
    assert z.Engine(db_path=db_file).db_open_order_ids() == []


def test_shutdown_snapshot_and_end_of_run(db_file):
    e = z.Engine(db_path=db_file, paper_fee_rate=0.0)
    e.start_run("s1")
    run_id = e.db_run_id()
    e.submit_order(req("m1", size=4, price=0.5))
    e.submit_order(req("m2", side=N, size=6, price=0.25))
    e.tick("m1", 0.4)
    e.tick("m2", 0.2)
    del e
    rows = query(db_file, "SELECT market_id, side, size, avg_entry_price FROM position_snapshots "
                          "WHERE snapshot_batch = (SELECT MAX(snapshot_batch) FROM position_snapshots) "
                          "ORDER BY market_id")
    assert rows == [("m1", "yes", 4.0, 0.5), ("m2", "no", 6.0, 0.25)]
    ((rid, started, ended),) = query(db_file, "SELECT run_id, started_at, ended_at FROM strategy_runs")
    assert rid == run_id and ended is not None and ended >= started


@pytest.mark.parametrize("sell_price,rows", [
    (0.5, 0),   # flat without realized P&L: nothing worth keeping
    (0.6, 1),   # flat with realized P&L: kept
])
def test_shutdown_snapshot_skips_empty_positions(db_file, sell_price, rows):
    e = z.Engine(db_path=db_file, paper_fee_rate=0.0, risk_config=z.RiskConfig(dedup_window_ms=0))
    e.submit_order(req(size=5, price=0.5))
    e.tick("m1", 0.4)
    e.submit_order(req(order_side=SELL, size=5, price=sell_price))
    e.tick("m1", 0.7)
    assert e.positions() == []
    del e
    assert query(db_file, "SELECT COUNT(*) FROM position_snapshots")[0][0] == rows
    # no run was started: ending it changes nothing
    assert query(db_file, "SELECT COUNT(*) FROM strategy_runs")[0][0] == 0


SHUTDOWN_LOG = """
e = z.Engine(db_path=DB)
e.start_run("s")
e.submit_order(z.OrderRequest("m1", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.4))
e.submit_order(z.OrderRequest("m2", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.4))
del e
print("SECOND", flush=True)
e = z.Engine()
del e
"""


def test_shutdown_log_lines(db_file):
    proc = run_python("import _zorvane as z\n" + SHUTDOWN_LOG.replace("DB", repr(db_file)),
                      env={"ZORVANE_LOG": "info", "NO_COLOR": "1"})
    assert proc.returncode == 0, proc.stderr
    first, second = proc.stdout.split("SECOND\n", 1)
    msgs = [line.split(None, 1)[1] for line in first.splitlines()]
    ended = msgs.index(next(m for m in msgs if m.startswith("INFO _zorvane::db: strategy run ended")))
    notice = msgs.index("INFO _zorvane::engine: engine shutting down, attempting to cancel all orders")
    dropped = msgs.index('INFO _zorvane::engine: canceled orders on engine drop exchange="paper" count=2')
    assert ended < notice < dropped
    # nothing to cancel: only the notice
    assert [line.split(None, 1)[1] for line in second.splitlines()] == [
        "INFO _zorvane::engine: engine shutting down, attempting to cancel all orders"]


# --- the journal's view of open orders, snapshots and runs -----------------------------------------------------

def test_journal_open_orders_follow_the_last_event(db_file):
    e = z.Engine(db_path=db_file, paper_partial_fill_ratio=0.5, risk_config=z.RiskConfig(dedup_window_ms=0))
    partly = e.submit_order(req(price=0.5))
    canceled = e.submit_order(req(price=0.3))
    by_market = e.submit_order(req("m2", price=0.5))
    filled = e.submit_order(req("m3", price=0.5, time_in_force=z.TimeInForce.FOK))
    assert sorted(e.db_open_order_ids()) == sorted([partly, canceled, by_market, filled])
    e.tick("m1", 0.4)
    e.tick("m3", 0.4)
    e.cancel(canceled)
    e.cancel_market("m2")
    assert e.db_open_order_ids() == [partly]


def test_snapshot_positions_counts(db_file):
    bare = z.Engine(paper_fee_rate=0.0)
    bare.process_fill(z.Fill("x1", "o", "m1", Y, BUY, 0.5, 2.0))
    bare.process_fill(z.Fill("x2", "o", "m2", Y, BUY, 0.5, 2.0))
    bare.process_fill(z.Fill("x3", "o", "m2", Y, SELL, 0.6, 2.0))   # flat with realized P&L
    bare.process_fill(z.Fill("x4", "o", "m3", Y, BUY, 0.5, 2.0))
    bare.process_fill(z.Fill("x5", "o", "m3", Y, SELL, 0.5, 2.0))   # flat, nothing realized
    assert bare.snapshot_positions() == 2 and not bare.has_persistence()

    e = z.Engine(db_path=db_file)
    assert e.snapshot_positions() == 0
    assert query(db_file, "SELECT COUNT(*) FROM position_snapshots")[0][0] == 0
    e.process_fill(z.Fill("y1", "o", "m1", L, BUY, 0.5, 2.0))
    assert e.snapshot_positions() == 1
    assert e.snapshot_positions() == 1
    settle(e)
    assert query(db_file, "SELECT COUNT(DISTINCT snapshot_batch), COUNT(*) FROM position_snapshots") == [(2, 2)]


def test_runs(db_file):
    e = z.Engine(db_path=db_file)
    e.end_run()  # before any start: no row to end
    assert query(db_file, "SELECT COUNT(*) FROM strategy_runs")[0][0] == 0
    run_id = e.db_run_id()
    assert str(uuid.UUID(run_id, version=4)) == run_id
    e.start_run("first")
    e.start_run("second")  # the run already has its row
    e.end_run()
    settle(e)
    assert query(db_file, "SELECT run_id, strategy_name, exchange FROM strategy_runs") == [(run_id, "first", "paper")]
    assert query(db_file, "SELECT ended_at IS NOT NULL FROM strategy_runs") == [(1,)]
    with pytest.raises(TypeError, match="strategy_name"):
        e.start_run(5)
    other = z.Engine(db_path=db_file)
    assert other.db_run_id() != run_id
    bare = z.Engine()
    assert (bare.db_run_id(), bare.has_persistence(), bare.start_run("x"), bare.end_run(),
            bare.db_open_order_ids()) == (None, False, None, None, [])


# --- live venues across a restart -------------------------------------------------------------------------

def write_journal(db_file, fills=(), orders=()):
    """Journal rows a previous run left: fills (id, exchange, timestamp) and open orders (id, exchange)."""
    z.Engine(db_path=db_file)  # the file and its schema
    con = sqlite3.connect(db_file)
    with con:
        for fid, exchange, ts in fills:
            con.execute("INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, fee, "
                        "timestamp, exchange, inserted_at) VALUES (?, 'o', 'm1', 'yes', 'buy', 0.5, 1.0, 0.0, ?, ?, ?)",
                        (fid, ts, exchange, time.time()))
        for oid, exchange in orders:
            con.execute("INSERT INTO order_events (order_id, market_id, side, order_side, price, size, filled_size, "
                        "remaining_size, order_type, time_in_force, status, exchange, created_at, recorded_at) "
                        "VALUES (?, 'm1', 'yes', 'buy', 0.5, 4.0, 1.0, 3.0, 'limit', 'gtc', 'partially_filled', ?, ?, ?)",
                        (oid, exchange, time.time(), time.time()))
    con.close()


def kalshi_engine(db_file, how):
    """A kalshi venue that answers nothing, built as the primary venue or added beside paper."""
    if how == "primary":
        return z.Engine(db_path=db_file, exchange_type="kalshi", api_url=closed_port_url())
    e = z.Engine(db_path=db_file)
    e.add_exchange("kalshi", api_url=closed_port_url())
    return e


def kfill(fid, ts, exchange="kalshi"):
    return z.Fill(fid, "o", "m1", Y, BUY, 0.5, 1.0, timestamp=ts, exchange=exchange)


@pytest.mark.parametrize("how", ["primary", "added"])
def test_a_live_venue_resumes_at_the_journals_newest_fill(db_file, how):
    write_journal(db_file, fills=[("k1", "kalshi", 100.0), ("k2", "kalshi", 200.0), ("a1", "alpaca", 300.0)])
    e = kalshi_engine(db_file, how)
    # The client starts at 200: the journalled fill there is reported again
    # and known already; older ones and other venues' are not its concern.
    for f in (kfill("k2", 200.0), kfill("k1", 100.0), kfill("a1", 300.0, "alpaca"), kfill("k3", 200.0)):
        e.process_fill(f)
    assert [f.fill_id for f in e.recent_fills()] == ["k1", "a1", "k3"]


def test_recovery_trusts_the_journal_for_a_venue_that_cannot_list(db_file, capfd):
    write_journal(db_file, orders=[("j1", "kalshi"), ("p1", "paper")])
    e = kalshi_engine(db_file, "primary")
    capfd.readouterr()
    assert e.recover_state() == 0
    assert zorvane.last_reconciliation(e) == {"restored": 1, "adopted": 0, "closed": 0, "fills": 0, "unlisted": 1}
    (order,) = e.open_orders()  # the simulated venue's orders died with their run
    assert (order.id, order.exchange, order.filled_size, order.remaining_size) == ("j1", "kalshi", 1.0, 3.0)
    warned = [re.sub(r"\x1b\[[0-9;]*m", "", l) for l in capfd.readouterr().out.splitlines()
              if "venue could not list its open orders; trusting the journal for them" in l]
    assert len(warned) == 1 and " WARN " in warned[0] and "kalshi" in warned[0], warned
    # once back in the table, a second recovery restores nothing more
    e.recover_state()
    assert zorvane.last_reconciliation(e)["restored"] == 0 and len(e.open_orders()) == 1


def test_recovery_reconciles_nothing_without_live_venues(db_file):
    write_journal(db_file, orders=[("p1", "paper")])
    e = z.Engine(db_path=db_file)
    assert zorvane.last_reconciliation(e) == {"restored": 0, "adopted": 0, "closed": 0, "fills": 0, "unlisted": 0}
    assert e.recover_state() == 0
    assert zorvane.last_reconciliation(e) == {"restored": 0, "adopted": 0, "closed": 0, "fills": 0, "unlisted": 0}
    assert e.open_orders() == [] and e.db_open_order_ids() == ["p1"]


# --- live venues: fills made while the trader was down ------------------------------------------------

VENUE_TRADER = r"""
import json, sys
import _zorvane as z
import zorvane

cfg = json.loads(sys.argv[1])
kw = dict(cfg["engine"])
kw["risk_config"] = z.RiskConfig(**cfg["risk"])
e = z.Engine(db_path=cfg["db"], **kw)
if cfg.get("register"):
    e.register_limitless_exchange_address(*cfg["register"])
sides = {"yes": z.Side.Yes, "no": z.Side.No, "long": z.Side.Long}
if cfg["mode"] == "trade":
    ids = [e.submit_order(z.OrderRequest(m, sides[s], z.OrderSide.Buy, size, price, token_id=token))
           for m, s, size, price, token in cfg["orders"]]
    print(json.dumps(ids), flush=True)
else:
    e.recover_state()
    print(json.dumps({
        "reconciliation": zorvane.last_reconciliation(e),
        "positions": sorted([p.market_id, str(p.side), p.size] for p in e.positions() if p.size),
        "filled": {o.id: o.filled_size for o in e.open_orders()},
    }), flush=True)
for line in sys.stdin:  # the test's commands, until it kills this process
    command, _, arg = line.strip().partition(" ")
    if command == "poll":
        print(e.poll_fills(), flush=True)
    elif command == "cancel_market":
        n = e.cancel_market(arg)
        print(json.dumps({"canceled": n, "open": [o.id for o in e.open_orders()]}), flush=True)
"""


class Trader:
    """A trading process on a venue fake, killed with SIGKILL when done."""

    def __init__(self, cfg):
        self.proc = subprocess.Popen([sys.executable, "-c", VENUE_TRADER, json.dumps(cfg)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env={**os.environ, "ZORVANE_LOG": "error"})

    def read(self):
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(30)
            pytest.fail("trader ended early: " + self.proc.stderr.read())
        return json.loads(line)

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.read()

    def kill(self):
        running = self.proc.poll() is None
        if running:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(30)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            pipe.close()
        assert not running or self.proc.returncode == -signal.SIGKILL


def iso_z(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


WIDE = dict(max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6, dedup_window_ms=0,
            price_min=1e-9, price_max=1e9)


def venue_setup(venue):
    """The venue's fake (mounted, reset), the trader's engine settings and orders, and how the venue fills
    `size` of an order at a time: (mount, cfg, fill(mount, order_id, size, price, fill_id, at)). A venue
    name may carry a variant: "polymarket/maker" (our resting order matched as one of several makers),
    "kalshi/no" (NO orders, which the venue trades as their YES mirror), "robinhood/totals" (orders listed
    with their filled totals only, no executions)."""
    if venue == "polymarket/maker":
        m, cfg, _ = venue_setup("polymarket")
        return m, cfg, lambda m, oid, size, price, fid, at: m.call("fill", oid, size, trade_id=fid, maker=True,
                                                                    match_time=str(int(at)))
    if venue == "kalshi/no":
        m, cfg, _ = venue_setup("kalshi")
        cfg["orders"] = [(market, "no", size, price, token) for market, _, size, price, token in cfg["orders"]]
        return m, cfg, lambda m, oid, size, price, fid, at: m.call("fill", oid, size, round(1 - price, 4),
                                                                    fill_id=fid, side="yes", action="sell", at=at)
    if venue == "robinhood/totals":
        m, cfg, _ = venue_setup("robinhood")
        return m, cfg, lambda m, oid, size, price, fid, at: m.call("fill", oid, price, ts=at, quantity=size,
                                                                    executions=False)
    if venue == "polymarket":
        import test_polymarket as t
        m = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"],
                        api_key=t.API_KEY, secret=t.SECRET, passphrase=t.PASSPHRASE, neg_risk_tokens=[t.NEG_TOKEN])
        m.reset(version=2)
        cfg = dict(engine=dict(exchange_type="polymarket", clob_url=m.url, exchange_key=t.API_KEY,
                               exchange_secret=t.SECRET, exchange_passphrase=t.PASSPHRASE, private_key=t.KEY),
                   orders=[(t.TOKEN, "yes", 10.0, p, t.TOKEN) for p in (0.5, 0.45, 0.4)])
        return m, cfg, lambda m, oid, size, price, fid, at: m.call("fill", oid, size, trade_id=fid,
                                                                    match_time=str(int(at)))
    if venue == "kalshi":
        import test_kalshi as t
        m = hub().mount("kalshi", "fakes.kalshi:FakeKalshi", key_id=t.KEY_ID, public_pem=t.PUBLIC)
        m.reset(legacy_only=False, page_size=100, structure="linear_cent")
        cfg = dict(engine=dict(exchange_type="kalshi", api_url=m.url, exchange_key=t.KEY_ID, password=t.PKCS8),
                   orders=[(t.TICKER, "yes", 10.0, p, None) for p in (0.55, 0.5, 0.45)])
        return m, cfg, lambda m, oid, size, price, fid, at: m.call("fill", oid, size, price, fill_id=fid, at=at)
    if venue == "hyperliquid":
        import test_hyperliquid as t
        m = hub().mount("hyperliquid", "fakes.hyperliquid:FakeHyperliquid", address=t.ADDRESS, source="a",
                        vault=None)
        cfg = dict(engine=dict(exchange_type="hyperliquid", private_key=t.KEY, api_url=m.url),
                   orders=[("BTC", "long", 10.0, p, None) for p in (60000.0, 59000.0, 58000.0)])
        return m, cfg, lambda m, oid, size, price, fid, at: m.call("fill", int(oid), size, tid=abs(hash(fid)) % 10**9,
                                                                    at=int(at * 1000))
    if venue == "alpaca":
        import test_alpaca as t
        m = hub().mount("alpaca", "fakes.alpaca:FakeAlpaca", key_id=t.KEY, secret=t.SECRET)
        m.reset()
        cfg = dict(engine=dict(exchange_type="alpaca", exchange_key=t.KEY, exchange_secret=t.SECRET, api_url=m.url),
                   orders=[("AAPL", "long", 10.0, p, None) for p in (187.5, 186.0, 185.0)])
        return m, cfg, lambda m, oid, size, price, fid, at: m.call("fill", oid, size, price, ts=at, activity_id=fid)
    if venue == "coinbase":
        import test_coinbase as t
        m = hub().mount("coinbase", "fakes.coinbase:FakeCoinbase", key_name=t.KEY_NAME, public_pem=t.PUBLIC)
        m.reset(page_size=100, refuse_cancel=[])
        cfg = dict(engine=dict(exchange_type="coinbase", api_url=m.url, exchange_key=t.KEY_NAME,
                               exchange_secret=t.PKCS8),
                   orders=[(t.PRODUCT, "long", 10.0, p, None) for p in (0.125, 0.12, 0.115)])
        return m, cfg, lambda m, oid, size, price, fid, at: m.call("fill", oid, size, price, trade_id=fid,
                                                                    trade_time=iso_z(at))
    if venue == "robinhood":
        import test_robinhood as t
        m = hub().mount("robinhood", "fakes.robinhood:FakeRobinhood", api_key=t.API_KEY, public_key=t.PUB_B64)
        m.reset()
        cfg = dict(engine=dict(exchange_type="robinhood", exchange_key=t.API_KEY, exchange_secret=t.SEED_B64,
                               api_url=m.url),
                   orders=[("BTC-USD", "long", 10.0, p, None) for p in (65000.0, 64000.0, 63000.0)])
        return m, cfg, lambda m, oid, size, price, fid, at: m.call("fill", oid, price, ts=at, quantity=size)
    if venue == "ibkr":
        import test_ibkr as t
        m = hub().mount("ibkr", "fakes.ibkr:FakeIbkr", token=t.TOKEN, account=t.ACCT)
        m.reset()
        cfg = dict(engine=dict(exchange_type="ibkr", exchange_key=t.ACCT, exchange_secret=t.TOKEN, api_url=m.url),
                   orders=[("8314", "long", 10.0, p, None) for p in (150.25, 150.0, 149.75)])
        return m, cfg, lambda m, oid, size, price, fid, at: m.call("fill", oid, size, price, execution_id=fid, ts=at)
    assert venue == "limitless"
    import test_limitless as t
    m = hub().mount("limitless", "fakes.limitless:FakeLimitless", api_key=t.API_KEY, owner_id=int(t.OWNER),
                    contracts={t.SLUG: t.CONTRACT})
    cfg = dict(engine=dict(exchange_type="limitless", exchange_key=t.API_KEY, exchange_passphrase=t.OWNER,
                           private_key=t.KEY, api_url=m.url),
               orders=[(t.SLUG, "yes", 10.0, p, t.TOKEN) for p in (0.55, 0.5, 0.45)],
               register=[t.SLUG, t.CONTRACT])
    return m, cfg, lambda m, oid, size, price, fid, at: m.call("fill", oid, size, trade_id=fid, at=int(at))


LIVE_VENUES = ["polymarket", "kalshi", "hyperliquid", "alpaca", "coinbase", "robinhood", "ibkr", "limitless",
               "polymarket/maker", "kalshi/no", "robinhood/totals"]


@pytest.mark.parametrize("before_kill", [0.0, 2.0], ids=["no fill before the kill", "a fill before the kill"])
@pytest.mark.parametrize("venue", LIVE_VENUES)
def test_fills_made_while_the_trader_was_down_are_journalled_once(db_file, venue, before_kill):
    gc.collect()  # an engine an earlier test left behind cancels its venue's orders when collected
    fake, cfg, fill = venue_setup(venue)
    cfg.update(db=db_file, risk=WIDE)
    trader = Trader(dict(cfg, mode="trade"))
    try:
        ids = trader.read()
        assert len(set(ids)) == 3
        if before_kill:
            fill(fake, ids[0], before_kill, cfg["orders"][0][3], "f-before", time.time())
            assert trader.ask("poll") == 1
    finally:
        trader.kill()
    assert len(journal_fills(db_file)) == (1 if before_kill else 0)
    # While the trader is down the venue fills part of an order. A restart in
    # a later second than the fill's stamp: history taken from the restart on
    # would miss it.
    at = time.time()
    fill(fake, ids[1], 4.0, cfg["orders"][1][3], "f-down", at)
    time.sleep(max(0.0, math.floor(at) + 1.05 - time.time()))
    market, side = cfg["orders"][0][:2]
    expected = {"positions": [[market, side.upper(), before_kill + 4.0]], "filled": {ids[0]: before_kill, ids[1]: 4.0, ids[2]: 0.0}}
    for restart, new_fills in ((1, 1), (2, 0)):  # a second restart journals nothing again
        recovered = Trader(dict(cfg, mode="recover"))
        try:
            got = recovered.read()
        finally:
            recovered.kill()
        assert got["reconciliation"] == {"restored": 3, "adopted": 0, "closed": 0, "fills": new_fills,
                                         "unlisted": 0}, (restart, got)
        assert {k: got[k] for k in expected} == expected, restart
        rows = journal_fills(db_file)
        assert sorted(f.size for f in rows) == sorted([4.0] + ([before_kill] if before_kill else [])), restart
        assert sorted(f.order_id for f in rows) == sorted([ids[1]] + ([ids[0]] if before_kill else [])), restart


@pytest.mark.parametrize("venue", ["polymarket", "kalshi", "hyperliquid", "alpaca", "coinbase", "robinhood", "ibkr",
                                   "limitless"])
def test_cancel_market_after_a_restart_reaches_the_orders_of_the_killed_run(db_file, venue):
    # The engine marks every open order of the market cancelled once the
    # venue answers: an order the new process's client did not know would
    # stay live at the venue while the journal calls it cancelled.
    from test_bulk_cancels import VENUES
    gc.collect()
    fake, cfg, _ = venue_setup(venue)
    cfg.update(db=db_file, risk=WIDE)
    trader = Trader(dict(cfg, mode="trade"))
    try:
        ids = trader.read()
    finally:
        trader.kill()
    live = VENUES[venue].live
    assert all(live(fake, oid) for oid in ids)
    recovered = Trader(dict(cfg, mode="recover"))
    try:
        assert recovered.read()["reconciliation"]["restored"] == 3
        got = recovered.ask("cancel_market " + cfg["orders"][0][0])
    finally:
        recovered.kill()
    assert [oid for oid in ids if live(fake, oid)] == []
    assert got == {"canceled": 3, "open": []}


def test_ibkr_trades_without_an_execution_id_are_journalled_once_across_a_restart(db_file):
    # Such a trade is named by its content: a name by running number would
    # start over in the new process and meet the journal's.
    gc.collect()
    fake, cfg, _ = venue_setup("ibkr")
    cfg.update(db=db_file, risk=WIDE)

    def trade(oid, size, price, first=False):
        o = fake.call("order", oid)
        fake.call("add_trade", {"account": cfg["engine"]["exchange_key"], "conid": o["conid"],
                                "side": "B", "size": size, "price": str(price), "commission": "1.05 USD",
                                "order_ref": o["coid"], "trade_time_r": int(time.time() * 1000), "sec_type": "STK"}, first)

    trader = Trader(dict(cfg, mode="trade"))
    try:
        ids = trader.read()
        trade(ids[0], 2.0, 150.25)
        assert trader.ask("poll") == 1
    finally:
        trader.kill()
    trade(ids[1], 3.0, 150.0, first=True)  # while the trader is down, listed before the older trade
    for new_fills in (1, 0):
        recovered = Trader(dict(cfg, mode="recover"))
        try:
            got = recovered.read()
        finally:
            recovered.kill()
        assert got["reconciliation"]["fills"] == new_fills
        assert got["filled"] == {ids[0]: 2.0, ids[1]: 3.0, ids[2]: 0.0}
        assert sorted((f.order_id, f.size) for f in journal_fills(db_file)) == sorted([(ids[0], 2.0), (ids[1], 3.0)])


# -- figures that are not finite ----------------------------------------------


@pytest.mark.parametrize("table, column", [
    ("position_snapshots", "realized_pnl"), ("position_snapshots", "size"), ("position_snapshots", "avg_entry_price"),
    ("fills", "price"), ("fills", "size"), ("fills", "fee"),
])
def test_a_figure_that_is_not_finite_is_refused_by_name(db_file, table, column):
    # Before: a realized_pnl of 9e999 in position_snapshots was recovered as inf without a word.
    live = z.Engine(db_path=db_file)
    live.process_fill(z.Fill("a1", "o1", "m1", Y, BUY, 0.5, 10.0))
    live.process_fill(z.Fill("a2", "o2", "m1", Y, SELL, 0.6, 4.0))
    settle(live)
    del live  # its last snapshot holds both fills
    con = sqlite3.connect(db_file)
    with con:
        if table == "fills":
            con.execute("DELETE FROM position_snapshots")  # recovery replays every fill
        row = con.execute(f"SELECT MAX(rowid) FROM {table}").fetchone()[0]
        con.execute(f"UPDATE {table} SET {column} = 9e999 WHERE rowid = ?", (row,))
    con.close()
    named = rf"journal table {table}, column {column}, row {row}: inf is not a finite number"
    e = z.Engine(db_path=db_file)
    with pytest.raises(zorvane.InternalError, match=named):
        e.recover_state()
    assert e.positions() == [] and e.status().total_realized_pnl == 0.0
    with pytest.raises(ValueError, match=named):
        zorvane.report(db_file).summary()
