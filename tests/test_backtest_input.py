"""Bad input to zorvane.backtest: rows the live path drops are left out and
counted, rows and files that cannot be read are refused naming where they
are, and timers the clock cannot advance are refused (none of it hangs)."""
import logging
import os
import math

import numpy as np
import pytest

import zorvane as z

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")
pq = pytest.importorskip("pyarrow.parquet")

T0 = 1_767_225_600.0  # 2026-01-01 00:00 UTC
TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
COLUMNS = ["ts", "market", "kind", "side", "price", "size", "aggressor", "seq"]


def clean(n=300, seed=3):
    """A book now and then, changes between, prints at the touch, on two markets."""
    rng = np.random.default_rng(seed)
    rows, seq = [], 0
    for m in ("a", TOKEN):
        t = T0
        for i in range(n):
            t += float(rng.integers(1, 60))
            seq += 1
            if i % 40 == 0:
                rows += [(t, m, "snapshot", side, p, 10.0, "", seq)
                         for side, prices in (("bid", (0.45, 0.44)), ("ask", (0.55, 0.56))) for p in prices]
            elif rng.random() < 0.4:
                rows.append((t, m, "trade", "", 0.45, float(rng.integers(1, 5)), "sell", seq))
            else:
                rows.append((t, m, "delta", "bid", 0.44, float(rng.integers(0, 20)), "", seq))
    return pd.DataFrame(rows, columns=COLUMNS).sort_values(["ts", "seq"], kind="stable").reset_index(drop=True)


#: Rows the live path drops, by the reason counted: (kind, side, price, size), the snapshot rows added to a
#: book of the clean data, the others as messages of their own.
DROPPED = [
    ("book levels priced at or below 0 or not finite",
     [("snapshot", "bid", -0.5, 3.0), ("snapshot", "ask", math.inf, 3.0), ("delta", "ask", math.nan, 1.0)]),
    ("book levels sized below 0 or not finite", [("snapshot", "bid", 0.40, -1.0), ("delta", "bid", 0.41, math.nan)]),
    ("prints priced at or below 0 or not finite",
     [("trade", "", math.nan, 2.0), ("trade", "", math.inf, 2.0), ("trade", "", -0.45, 2.0)]),
    ("prints sized below 0 or infinite", [("trade", "", 0.45, -2.0), ("trade", "", 0.45, math.inf)]),
    ("prints without a size (last prices: size 0 or NaN)", [("trade", "", 0.45, math.nan)]),
]


def dirty(data):
    """The clean rows with every dropped row added."""
    extra, seq = [], int(data.seq.max())
    snap = data[data.kind == "snapshot"].iloc[-1]
    for _, rows in DROPPED:
        for kind, side, price, size in rows:
            if kind == "snapshot":
                extra.append((snap.ts, snap.market, kind, side, price, size, "", snap.seq))
            else:
                seq += 1
                extra.append((T0 + 900.5 + seq, "a", kind, side, price, size, "sell" if kind == "trade" else "", seq))
    out = pd.concat([data, pd.DataFrame(extra, columns=COLUMNS)], ignore_index=True)
    return out.sort_values(["ts", "seq"], kind="stable").reset_index(drop=True)


def write_recorded(root, data):
    """The rows as the recorder lays them out (book_updates and trades by day and market); the files by
    (table, market)."""
    day = pd.to_datetime(data.ts.where(np.isfinite(data.ts) & (data.ts < 1e10), T0), unit="s", utc=True)
    data = data.assign(day=day.dt.strftime("%Y-%m-%d"))
    files = {}
    for (day, market), part in data.groupby(["day", "market"]):
        d = f"date={day}/market=polymarket%3A{market}"
        books, trades = part[part.kind != "trade"], part[part.kind == "trade"]
        for table, rows, cols in (("book_updates", books, dict(kind=books.kind, side=books.side)),
                                  ("trades", trades, dict(aggressor=trades.aggressor))):
            out = root / table / d
            out.mkdir(parents=True, exist_ok=True)
            t = pa.table(dict(id=np.arange(1, len(rows) + 1), seq=rows.seq, market_id=rows.market,
                              exchange=["polymarket"] * len(rows), **cols, price=rows.price, size=rows["size"],
                              timestamp=rows.ts, recorded_at=rows.ts, source_id=["rec-x"] * len(rows)))
            path = out / "part-rec-x-1-9.parquet"
            pq.write_table(t, path, row_group_size=64)
            files[(table, market)] = path
    return files


class Watcher(z.Strategy):
    """Bids at the touch of each market now and then; sees every book and print."""

    def __init__(self):
        self.seen = []

    def on_start(self):
        self.set_timer("bid", 600.0)

    def on_timer(self, name):
        for m in ("a", TOKEN):
            self.engine.cancel_market(m)
            try:
                self.engine.submit_order(z.OrderRequest(m, z.Side.Yes, z.OrderSide.Buy, 2.0, 0.45, post_only=True))
            except (ValueError, RuntimeError):
                pass

    def on_book(self, market_id, book):
        self.seen.append(("book", self.now, market_id, book.bids(), book.asks()))

    def on_trade(self, market_id, trade):
        self.seen.append(("trade", self.now, market_id, trade.price, trade.size))


def fills(result):
    return [(f.order_id, f.market_id, f.size, f.price, f.timestamp) for f in result.fills]


@pytest.mark.parametrize("source", ["frame", "dataset"])
def test_rows_the_live_path_drops_are_left_out_counted_and_warned_once(tmp_path, caplog, source):
    data = clean()
    bad = dirty(data)
    want = {reason: len(rows) for reason, rows in DROPPED}
    if source == "dataset":
        bad.loc[len(bad)] = (math.nan, "a", "delta", "bid", 0.44, 1.0, "", 10**6)  # a row without a time
        want["rows without a time (NaN or infinite)"] = 1
        write_recorded(tmp_path, bad)
        bad = tmp_path
    base = z.backtest(Watcher(), data, seed=1)
    with caplog.at_level(logging.WARNING, logger="zorvane.backtest"):
        got = z.backtest(Watcher(), bad, seed=1)
    assert got.skipped == want and base.skipped == {}
    warned = [r.getMessage() for r in caplog.records if "left out" in r.getMessage()]
    assert len(warned) == len(want) and all(any(reason in w for w in warned) for reason in want)
    # Nothing of them reaches the strategy or the simulator: the run is the clean data's.
    assert got.strategy.seen == base.strategy.seen and got.events == base.events
    assert fills(got) == fills(base) and len(base.fills) > 0
    books = [entry for entry in got.strategy.seen if entry[0] == "book"]
    assert books and all(math.isfinite(p) and p > 0 and s >= 0 for e in books for p, s in e[3] + e[4])
    got.engine.close()
    base.engine.close()


def one_row(kind="delta", side="bid", price=0.44, size=1.0, ts=T0 + 30.0):
    data = clean(n=40)
    row = pd.DataFrame([(ts, TOKEN, kind, side, price, size, "", 10**6)], columns=COLUMNS)
    return pd.concat([data, row], ignore_index=True).sort_values(["ts", "seq"], kind="stable").reset_index(drop=True)


UNREADABLE = {
    "unknown kind": (dict(kind="book?"), "kind is not snapshot, delta or trade"),
    "level without a side": (dict(side="middle"), "side is neither bid nor ask"),
    "milliseconds": (dict(ts=T0 * 1e3), "looks like milliseconds"),
    "nanoseconds": (dict(ts=T0 * 1e9), "looks like nanoseconds"),
}


@pytest.mark.parametrize("case", UNREADABLE, ids=list(UNREADABLE))
def test_a_row_that_cannot_be_read_names_the_file_row_market_and_time(tmp_path, case):
    change, text = UNREADABLE[case]
    data = one_row(**change)
    files = write_recorded(tmp_path, data)
    path = files[("book_updates", TOKEN)]
    row = int(np.flatnonzero(pq.read_table(path).column("seq").to_numpy() == 10**6)[0])
    with pytest.raises(ValueError, match=text) as info:
        z.backtest(Watcher(), tmp_path, seed=1)
    message = str(info.value)
    assert str(path) in message and f"row {row} " in message and TOKEN in message
    assert repr(float(data.ts[data.seq == 10**6].iloc[0])) in message
    if case != "unknown kind":  # a frame refuses an unknown kind by its name
        with pytest.raises(ValueError, match=text) as info:
            z.backtest(Watcher(), data, seed=1)
        assert f"data: row {int(np.flatnonzero(data.seq == 10**6)[0])} " in str(info.value)


def spoil(path, how):
    whole = path.read_bytes()
    if how == "truncated":
        path.write_bytes(whole[: len(whole) // 2])
    elif how == "empty":
        path.write_bytes(b"")
    elif how == "overwritten":
        path.write_bytes(b"\x00" * len(whole))
    elif how == "no recorded_at":
        pq.write_table(pq.read_table(path).drop(["recorded_at"]), path)


@pytest.mark.parametrize("how", ["truncated", "empty", "overwritten", "no recorded_at"])
@pytest.mark.parametrize("table", ["book_updates", "trades"])
def test_a_file_that_cannot_be_read_is_named(tmp_path, how, table):
    files = write_recorded(tmp_path, clean(n=60))
    path = files[(table, "a")]
    spoil(path, how)
    text = "no recorded_at column" if how == "no recorded_at" else "cannot be read as Parquet"
    with pytest.raises(ValueError, match=text) as info:
        z.backtest(Watcher(), tmp_path, seed=1)
    assert str(path) in str(info.value)


def test_the_read_cache_changes_nothing_and_a_file_written_anew_is_read_anew(tmp_path, monkeypatch):
    """The backtests of one process share the row groups they read: a run
    from the cache sees what a run with no cache sees, and a file written
    over (another modification time) is read again."""
    files = write_recorded(tmp_path, clean(n=120))

    def run():
        w = Watcher()
        r = z.backtest(w, tmp_path, seed=1)
        out = (w.seen, fills(r), r.events)
        r.engine.close()
        return out

    first, cached = run(), run()
    monkeypatch.setenv("ZORVANE_READ_CACHE_MB", "0")
    assert first == cached == run()
    monkeypatch.delenv("ZORVANE_READ_CACHE_MB")

    path = files[("book_updates", "a")]
    before = os.stat(path)
    t = pq.read_table(path)
    t = t.set_column(t.schema.get_field_index("price"), "price", pc.subtract(t["price"], 0.01))
    pq.write_table(t, path, row_group_size=64)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns + 10**9))  # whatever the clock's grain
    moved = run()
    books = lambda seen: [s for s in seen if s[0] == "book" and s[2] == "a"]  # noqa: E731
    assert books(moved[0]) and books(moved[0]) != books(first[0])


class TinyTimer(z.Strategy):
    """A timer of the given interval; stops the run itself after many calls (a fault cannot hang the test)."""

    def __init__(self, interval):
        self.interval, self.calls = interval, 0

    def on_start(self):
        self.set_timer("t", self.interval)

    def on_timer(self, name):
        self.calls += 1
        if self.calls >= 10_000:
            self.stop()


@pytest.mark.parametrize("interval,unit,text", [
    (1e-9, 1.0, "timer 't'.*cannot advance the clock"),
    (1e-7, 1.0, "timer 't'.*cannot advance the clock"),
    (60.0, 1e9, "looks like nanoseconds"),
    (60.0, 1e6, "looks like microseconds"),
])
def test_a_timer_the_clock_cannot_advance_is_refused(interval, unit, text):
    data = clean(n=40)
    data["ts"] = data.ts * unit
    s = TinyTimer(interval)
    with pytest.raises(ValueError, match=text):
        z.backtest(s, data, seed=1)
    assert s.calls < 10


def test_a_timer_set_in_a_callback_the_clock_cannot_advance_is_refused_there():
    class Late(TinyTimer):
        def on_book(self, market_id, book):
            self.set_timer("late", 1e-9)

    s = Late(60.0)
    with pytest.raises(ValueError, match="timer 'late'.*cannot advance"):
        z.backtest(s, clean(n=40), seed=1)


class Counted:
    """A latency function that counts its calls and refuses to be called more than ``most`` times."""

    def __init__(self, most):
        self.most, self.times = most, []

    def __call__(self, t):
        self.times.append(t)
        if len(self.times) > self.most:
            raise AssertionError(f"latency function called more than {self.most} times")
        return 0.01


def a_minute(stray_at=None):
    """A book a second for a minute on one market (bid 0.45, ask 0.55), and a
    stray print at ``stray_at`` (the data's only row that far from the rest)."""
    rows = [(T0 + i, "a", "snapshot", side, p, 10.0, "", i + 1)
            for i in range(61) for side, p in (("bid", 0.45), ("ask", 0.55))]
    if stray_at is not None:
        rows.append((stray_at, "a", "trade", "", 0.45, 1.0, "sell", 0))
    return pd.DataFrame(rows, columns=COLUMNS).sort_values(["ts", "seq"], kind="stable").reset_index(drop=True)


@pytest.mark.parametrize("stray_at", [None, -1.0, 0.0, T0 - 86_400.0 * 365], ids=["none", "-1", "0", "a year early"])
def test_a_latency_function_is_sampled_where_the_data_is_not_over_its_span(stray_at):
    """One stray row decades before a minute of data costs two samples, not
    one per second between."""
    f = Counted(most=200)
    z.backtest(z.Strategy(), a_minute(stray_at), entry_latency=f, seed=1)
    data_seconds = [T0 + i for i in range(62)]  # each second of a row, and the one after the last
    stray = [] if stray_at is None else [math.floor(stray_at), math.floor(stray_at) + 1.0]
    assert sorted(f.times) == sorted(stray + data_seconds)
