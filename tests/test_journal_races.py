"""The journal under threads that race each other.

A position snapshot taken while another thread trades is a cut of the
journal: it holds exactly the fills journalled before the fill it marks, so a
recovery (also after a kill at any point) restores what a replay of every
journalled fill gives. A fill racing its order's cancel is journalled with
the order's row showing what was really filled. A fill the venue makes while
its order is still being placed is journalled only after the order's row,
also in what a kill leaves. recent_fills() lists the
fills in the order they were journalled. Every test runs with each journal
write committed on its own and with group commit (journal_modes.py).
"""
import gc
import inspect
import os
import random
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import _zorvane as z
from fakes.kit import hub
from journal_modes import GROUP, journal_mode, settle  # noqa: F401 - journal_mode is a fixture

pytestmark = pytest.mark.usefixtures("journal_mode")

Y, N = z.Side.Yes, z.Side.No
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
SIDES = {"yes": Y, "no": N}
RISK = dict(max_position_per_market=1e9, max_portfolio_notional=1e12, max_order_size=1e6,
            rate_limit_sustained=1_000_000, rate_limit_burst=1_000_000, dedup_window_ms=0)
ALPACA_KEY, ALPACA_SECRET = "AKTESTKEY", "alpaca-secret-123"
JOIN = 30  # seconds: the bound of every wait for a thread or a child

hub()


def query(db, sql, *args):
    con = sqlite3.connect(db)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def held(positions):
    return sorted((p.market_id, int(p.side), p.size, p.avg_entry_price, p.realized_pnl)
                  for p in positions if p.size > 0)


def journal_fills(db):
    """(rowid, Fill) of every journalled fill, in journal order."""
    rows = query(db, "SELECT rowid, fill_id, order_id, market_id, side, order_side, price, size, fee, timestamp, "
                     "exchange FROM fills ORDER BY rowid")
    return [(rowid, z.Fill(fid, oid, mid, SIDES[side], SELL if os_ == "sell" else BUY, price, size, fee=fee,
                           timestamp=ts, exchange=ex))
            for rowid, fid, oid, mid, side, os_, price, size, fee, ts, ex in rows]


def replayed(db):
    """A journal-less engine fed every journalled fill, oldest first."""
    ref = z.Engine()
    for _, f in journal_fills(db):
        ref.process_fill(f)
    return ref


def run_bounded(*workers):
    """Runs each worker(stop) on a thread of its own until the first returns
    (the others are then told to stop); returns the failures."""
    stop = threading.Event()
    failures = []

    def run(worker):
        try:
            worker(stop)
        except Exception as ex:  # noqa: BLE001 - every failure counts
            failures.append(repr(ex))
        finally:
            stop.set()

    threads = [threading.Thread(target=run, args=(w,), daemon=True) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN)
    assert not any(t.is_alive() for t in threads), "a thread did not finish in time"
    return failures


# --- a snapshot is a cut of the journal -----------------------------------------------------------------

def step(e, rng):
    """One trading step on a paper venue filling 40% of an order a tick;
    sells the venue refuses (more than is held) are skipped."""
    m = rng.choice("abc")
    order_side = z.OrderSide.Buy if rng.random() < 0.6 else z.OrderSide.Sell
    try:
        e.submit_order(z.OrderRequest(m, rng.choice([z.Side.Yes, z.Side.No]), order_side,
                                      rng.randint(1, 40) / 4, rng.randint(20, 80) / 100))
    except RuntimeError:
        return
    e.tick(m, rng.randint(20, 80) / 100)


def trading_engine(db):
    return z.Engine(db_path=db, paper_fee_rate=0.003, paper_partial_fill_ratio=0.4, risk_config=z.RiskConfig(**RISK))


def test_every_snapshot_holds_exactly_the_fills_before_its_mark(tmp_path):
    db = str(tmp_path / "journal.db")
    e = trading_engine(db)
    rng = random.Random(7)

    def trade(stop):
        for _ in range(400):
            step(e, rng)

    def snapshot(stop):
        while not stop.is_set():
            e.snapshot_positions()

    assert run_bounded(trade, snapshot) == []
    settle(e)

    batches = query(db, "SELECT snapshot_batch, MIN(fills_through) , MAX(fills_through) FROM position_snapshots "
                        "GROUP BY snapshot_batch ORDER BY MIN(id)")
    assert len(batches) > 20
    assert all(lo == hi for _, lo, hi in batches)
    fills = journal_fills(db)
    # Some snapshots fell between fills, not only before or after all of them.
    assert len({through for _, through, _ in batches} - {0, fills[-1][0]}) > 5
    ref, at = z.Engine(), 0
    for batch, through, _ in batches:
        while at < len(fills) and fills[at][0] <= through:
            ref.process_fill(fills[at][1])
            at += 1
        rows = query(db, "SELECT market_id, side, size, avg_entry_price, realized_pnl FROM position_snapshots "
                         "WHERE snapshot_batch = ?", batch)
        snap = sorted((m, int(SIDES[s]), size, avg, realized) for m, s, size, avg, realized in rows if size > 0)
        assert snap == held(ref.positions()), f"snapshot {batch} through fill {through}"

    restored = z.Engine(db_path=db)
    restored.recover_state()
    assert held(restored.positions()) == held(replayed(db).positions()) == held(e.positions())


SNAPSHOT_WAIT = 10  # seconds of trading, well within JOIN

TRADER = r"""
import os, random, sys, threading, time
import _zorvane as z
""" + inspect.getsource(step) + r"""
db, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
e = z.Engine(db_path=db, paper_fee_rate=0.003, paper_partial_fill_ratio=0.4,
             risk_config=z.RiskConfig(**""" + repr(RISK) + r"""))
if os.environ.get("COMMIT_EVERY"):
    e._journal_group_commit(int(os.environ["COMMIT_EVERY"]))

snapped = threading.Event()

def snapshots():
    e.snapshot_positions()
    e._flush_journal()  # committed (also in a group): a kill from here on leaves it
    snapped.set()
    while True:
        e.snapshot_positions()

threading.Thread(target=snapshots, daemon=True).start()
# Ready after 20 to 80 steps and once a snapshot is in the journal, trading on
# meanwhile: the snapshots take their turns at the journal's lock while the
# trader writes in a tight loop. A snapshot not in within SNAPSHOT_WAIT is the fault.
ready = rng.randint(20, 80)
deadline = time.monotonic() + """ + repr(SNAPSHOT_WAIT) + r"""
for i in range(10**9):
    step(e, rng)
    if i >= ready and snapped.is_set():
        print("ready", flush=True)
        break
    if time.monotonic() > deadline:
        sys.stderr.write(f"no snapshot in the journal after {i + 1} steps\n")
        sys.stderr.flush()
        os._exit(1)  # not through the interpreter's shutdown while the snapshot thread is in the engine
for i in range(10**9):
    step(e, rng)
"""

TRIALS = 40
AT_ONCE = 4


def kill_while_trading(script, db, seed, mode):
    """Starts a trader script; returns it."""
    env = {**os.environ, "ZORVANE_LOG": "error", "COMMIT_EVERY": str(GROUP) if mode == "grouped" else ""}
    return subprocess.Popen([sys.executable, "-c", script, db, str(seed)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def killed_journals(tmp_path, script, mode, seed):
    """TRIALS journals of `script`, each killed at a random point after it printed "ready"."""
    rng = random.Random(seed)
    dbs = []
    for first in range(0, TRIALS, AT_ONCE):
        procs, timers = [], []
        try:
            for seed in range(first, first + AT_ONCE):
                db = str(tmp_path / f"journal{seed}.db")
                dbs.append(db)
                procs.append(kill_while_trading(script, db, seed, mode))
                timers.append(threading.Timer(JOIN, procs[-1].kill))  # a trader that hangs ends all the same
                timers[-1].start()
            for proc in procs:
                line = proc.stdout.readline()  # printed after 20 to 80 steps and a snapshot
                assert line.strip() == "ready", proc.stderr.read()
                time.sleep(rng.random() * 0.05)  # a random point in the trading
                proc.send_signal(signal.SIGKILL)
        finally:
            for timer in timers:
                timer.cancel()
            for proc in procs:
                proc.kill()
                proc.wait(JOIN)
                proc.stdout.close()
                proc.stderr.close()
        assert [p.returncode for p in procs] == [-signal.SIGKILL] * len(procs)
    return dbs


def test_recovery_after_a_kill_while_another_thread_snapshots(tmp_path, journal_mode):
    wrong = []
    for db in killed_journals(tmp_path, TRADER, journal_mode, 11):
        assert query(db, "SELECT COUNT(DISTINCT snapshot_batch) FROM position_snapshots")[0][0] > 0
        e = z.Engine(db_path=db)
        e.recover_state()
        if held(e.positions()) != held(replayed(db).positions()):
            wrong.append(os.path.basename(db))
    assert wrong == []


def test_a_journal_without_snapshot_marks_recovers_by_its_clock(tmp_path):
    # Batches written before the mark was kept: the fills journalled after
    # the newest batch's time are replayed on it, as they always were.
    db = str(tmp_path / "journal.db")
    e = trading_engine(db)
    rng = random.Random(3)
    for i in range(60):
        step(e, rng)
        if i == 30:
            e.snapshot_positions()
    settle(e)
    want = held(e.positions())
    del e
    con = sqlite3.connect(db)
    with con:
        con.execute("UPDATE position_snapshots SET fills_through = NULL")
        # only the batch written mid-run is left
        con.execute("DELETE FROM position_snapshots WHERE snapshot_batch != (SELECT MIN(snapshot_batch) "
                    "FROM position_snapshots)")
    con.close()
    restored = z.Engine(db_path=db)
    restored.recover_state()
    assert held(restored.positions()) == want == held(replayed(db).positions())


# --- a fill racing its order's cancel ----------------------------------------------------------------------


def order_rows(db):
    """order id -> its rows (status, filled_size), oldest first."""
    out = {}
    for oid, status, filled in query(db, "SELECT order_id, status, filled_size FROM order_events ORDER BY id"):
        out.setdefault(oid, []).append((status, filled))
    return out


def test_a_fill_racing_its_cancel_is_journalled_with_its_orders_row(tmp_path):
    db = str(tmp_path / "journal.db")
    e = z.Engine(db_path=db, paper_fee_rate=0.0, paper_partial_fill_ratio=0.5, risk_config=z.RiskConfig(**RISK))
    placed = []
    deadline = time.monotonic() + 15

    def raced():
        # orders whose cancel row came before a fill's row
        rows = order_rows(db)
        return sum(1 for oid in placed
                   if any(s == "canceled" and f < later for i, (s, f) in enumerate(rows.get(oid, []))
                          for _, later in rows[oid][i + 1:]))

    def trade(stop):
        # At least 300 orders, then on until a cancel has raced a fill. Three
        # orders a tick, shown to the canceller as the tick starts: the newest
        # one's fill is journalled after the other two's, so a cancel reaching
        # the venue after the tick filled it can be journalled first (the
        # journal's writers take turns in the order they come).
        i = 0
        while time.monotonic() < deadline:
            m = f"m{i % 4}"
            batch = [e.submit_order(z.OrderRequest(m, Y, BUY, 10.0, 0.5)) for _ in range(3)]
            placed.extend(batch)
            e.tick(m, 0.5)
            e.tick(m, 0.5)
            i += 1
            if i >= 100 and i % 33 == 0:
                settle(e)
                if raced():
                    return

    def cancel(stop):
        while not stop.is_set():
            if placed:
                try:
                    e.cancel(placed[-1])
                except RuntimeError:  # filled or cancelled already
                    pass

    assert run_bounded(trade, cancel) == []
    settle(e)
    assert raced() > 0, "no cancel raced a fill within the time given"

    filled = {}
    for _, f in journal_fills(db):
        filled[f.order_id] = filled.get(f.order_id, 0.0) + f.size
    rows = order_rows(db)
    wrong = {oid: (size, rows.get(oid)) for oid, size in filled.items()
             if not rows.get(oid) or rows[oid][-1][1] != pytest.approx(size)}
    assert wrong == {}
    for oid, size in filled.items():
        status = rows[oid][-1][0]
        assert status in (("filled",) if size == pytest.approx(10.0) else ("canceled", "partially_filled")), \
            (oid, rows[oid])


@pytest.mark.usefixtures("loopback_allowed")
def test_fills_a_venue_reports_after_the_cancel_update_the_orders_row(tmp_path):
    # The venue filled part of one order and all of another before their
    # cancels reached it; the fills come in only after the cancels.
    gc.collect()  # an earlier engine's shutdown cancels on the shared fake: not during this test
    ap = hub().mount("alpaca", "fakes.alpaca:FakeAlpaca", key_id=ALPACA_KEY, secret=ALPACA_SECRET)
    ap.reset()
    db = str(tmp_path / "journal.db")
    e = z.Engine(db_path=db, risk_config=z.RiskConfig(**RISK, price_max=1e9), exchange_type="alpaca",
                 exchange_key=ALPACA_KEY, exchange_secret=ALPACA_SECRET, api_url=ap.url)
    part, whole = (e.submit_order(z.OrderRequest("AAPL", z.Side.Long, BUY, 10.0, 187.5)) for _ in range(2))
    e.cancel(part)
    e.cancel(whole)
    ap.call("fill", part, 4.0, 187.5)
    ap.call("fill", whole, 6.0, 187.5)
    ap.call("fill", whole, 4.0, 187.5)
    assert e.poll_fills() == 3
    settle(e)
    rows = order_rows(db)
    assert rows[part][1:] == [("canceled", 0.0), ("canceled", 4.0)]
    assert rows[whole][1:] == [("canceled", 0.0), ("canceled", 6.0), ("filled", 10.0)]
    assert e.open_orders() == [] and e.status().open_orders == 0


# --- a fill of an order still being placed ------------------------------------------------------------------

# Run inside the engine's own write: a fill row journalled while its order has
# no "submitted" row yet is noted, whatever later commits bring.
BEFORE_ITS_ORDER = """
CREATE TABLE fills_before_their_order (fill_id TEXT);
CREATE TRIGGER fill_before_its_order AFTER INSERT ON fills
WHEN NOT EXISTS (SELECT 1 FROM order_events WHERE order_id = NEW.order_id AND status = 'submitted')
BEGIN INSERT INTO fills_before_their_order VALUES (NEW.fill_id); END;
"""
# Committed fills whose order has no "submitted" row (every order here is accepted).
ORPHANS = ("SELECT COUNT(*) FROM fills f WHERE NOT EXISTS "
           "(SELECT 1 FROM order_events o WHERE o.order_id = f.order_id AND o.status = 'submitted')")
# Fills the venue made before their order's "submitted" row was written: made while it was in flight.
IN_FLIGHT = ("SELECT COUNT(*) FROM fills f JOIN order_events o ON o.order_id = f.order_id "
             "AND o.status = 'submitted' WHERE f.timestamp < o.recorded_at")


def test_a_fill_made_while_its_order_is_placed_is_journalled_after_the_orders_row(tmp_path):
    db = str(tmp_path / "journal.db")
    z.Engine(db_path=db)  # makes the journal's tables for the trigger to watch; freed at once
    con = sqlite3.connect(db)
    con.executescript(BEFORE_ITS_ORDER)
    con.close()
    e = z.Engine(db_path=db, paper_fee_rate=0.0, risk_config=z.RiskConfig(**RISK))
    deadline = time.monotonic() + 20
    placed = [0]
    seen = {"checks": 0, "orphans": 0}

    def place(stop):
        # At least 300 crossing buys, then on until a fill was made while its order was in flight.
        while time.monotonic() < deadline and not stop.is_set():
            e.submit_order(z.OrderRequest("m", Y, BUY, 1.0, 0.6))
            placed[0] += 1
            if placed[0] >= 300 and placed[0] % 100 == 0:
                settle(e)
                if query(db, IN_FLIGHT)[0][0] > 0:
                    return

    def tick(stop):
        while not stop.is_set():
            e.tick("m", 0.5)

    def read(stop):
        # What another connection sees committed, checked over and over while the others trade.
        con = sqlite3.connect(db, timeout=JOIN)
        try:
            while not stop.is_set():
                seen["orphans"] += con.execute(ORPHANS).fetchone()[0] > 0
                seen["checks"] += 1
        finally:
            con.close()

    assert run_bounded(place, tick, read) == []
    e.tick("m", 0.5)  # the last orders placed, if the ticks stopped first
    settle(e)
    assert query(db, IN_FLIGHT)[0][0] > 0, "no fill was made while its order was in flight within the time given"
    assert seen["checks"] > 10 and seen["orphans"] == 0
    assert query(db, "SELECT fill_id FROM fills_before_their_order") == []
    assert query(db, ORPHANS) == [(0,)]
    # Nothing waited for good: every order filled whole, once, in positions as in the journal.
    assert query(db, "SELECT COUNT(*), SUM(size) FROM fills") == [(placed[0], float(placed[0]))]
    assert [p.size for p in e.positions()] == [float(placed[0])]
    assert e.open_orders() == [] and query(db, "SELECT COUNT(*) FROM order_events WHERE status = 'filled'") == \
        [(placed[0],)]


ORDER_TRADER = r"""
import os, random, sys, threading, time
import _zorvane as z
db, seed = sys.argv[1], int(sys.argv[2])
e = z.Engine(db_path=db, paper_fee_rate=0.0, risk_config=z.RiskConfig(**""" + repr(RISK) + r"""))
if os.environ.get("COMMIT_EVERY"):
    e._journal_group_commit(int(os.environ["COMMIT_EVERY"]))
placed = [0]

def place():
    while True:
        e.submit_order(z.OrderRequest("m", z.Side.Yes, z.OrderSide.Buy, 1.0, 0.6))
        placed[0] += 1

def tick():
    while True:
        e.tick("m", 0.5)

for work in (place, place, tick):
    threading.Thread(target=work, daemon=True).start()
ready = random.Random(seed).randint(20, 80)
while placed[0] < ready:
    time.sleep(0.001)
print("ready", flush=True)
threading.Event().wait()
"""


def test_a_kill_leaves_no_fill_without_its_orders_row(tmp_path, journal_mode):
    dbs = killed_journals(tmp_path, ORDER_TRADER, journal_mode, 13)
    fills = [query(db, "SELECT COUNT(*) FROM fills")[0][0] for db in dbs]
    assert sum(1 for n in fills if n > 0) > TRIALS // 2  # killed while trading, not before
    assert {os.path.basename(db): query(db, ORPHANS)[0][0] for db in dbs} == \
        {os.path.basename(db): 0 for db in dbs}


# --- recent_fills ----------------------------------------------------------------------------------------------


def test_recent_fills_lists_the_newest_thousand_in_journal_order(tmp_path):
    db = str(tmp_path / "journal.db")
    e = z.Engine(db_path=db, paper_fee_rate=0.0, risk_config=z.RiskConfig(**RISK))

    def trader(tag):
        def work(stop):
            for i in range(520):
                m = f"{tag}{i % 3}"
                e.submit_order(z.OrderRequest(m, Y, BUY, 1.0, 0.5))
                e.tick(m, 0.5)
        return work

    assert run_bounded(trader("a"), trader("b")) == []
    settle(e)
    journalled = [f.fill_id for _, f in journal_fills(db)]
    assert len(journalled) == 1040
    assert [f.fill_id for f in e.recent_fills()] == journalled[-1000:]
    doc = z.Engine.recent_fills.__doc__.splitlines()
    assert doc[0] == "Copies of the most recent fills, oldest first." and "1,000" in doc[1]
