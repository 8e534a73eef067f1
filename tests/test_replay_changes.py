"""Replay by level changes: the book a strategy sees is the market's book
after each message (as the rows rebuild it), a book given from outside gives
way to the stream's next one, and the dataset writer's bounded row groups
are read a group at a time with the same outcome as the rows themselves."""
import math

import numpy as np
import pytest

import zorvane as z
from zorvane import data as zdata

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

T0 = 1_767_225_600.0  # 2026-01-01 00:00 UTC
BUY, SELL = z.OrderSide.Buy, z.OrderSide.Sell
COLUMNS = ["ts", "market", "kind", "side", "price", "size", "aggressor", "seq"]


def stream(markets=("a", "b"), n=900, seed=3, depth=12):
    """Deep books: snapshots now and then (each a new set of levels, some
    kept, some moved), deltas that add, resize, restate and remove levels,
    prints at the touch; the markets interleaved in time."""
    rng = np.random.default_rng(seed)
    rows, seq, t = [], 0, T0
    books = {m: None for m in markets}
    for i in range(n):
        m = markets[int(rng.integers(0, len(markets)))]
        t += float(rng.exponential(2.0))
        seq += 1
        book = books[m]
        if book is None or rng.random() < 0.04:
            mid = 50 + int(rng.integers(-3, 4))
            book = books[m] = (
                {mid - k: float(rng.integers(1, 40)) for k in range(1, depth + 1) if rng.random() < 0.9},
                {mid + k: float(rng.integers(1, 40)) for k in range(1, depth + 1) if rng.random() < 0.9})
            rows += [(t, m, "snapshot", "bid" if s == 0 else "ask", tick / 100, q, "", seq)
                     for s in (0, 1) for tick, q in sorted(book[s].items())]
            continue
        bids, asks = book
        if rng.random() < 0.25 and bids and asks:
            sell = rng.random() < 0.5
            tick = max(bids) if sell else min(asks)
            rows.append((t, m, "trade", "", tick / 100, float(rng.integers(1, 10)), "sell" if sell else "buy", seq))
            continue
        for _ in range(int(rng.integers(1, 4))):  # a message of one to three levels
            s = int(rng.integers(0, 2))
            side = book[s]
            other = book[1 - s]
            if side and rng.random() < 0.6:
                tick = int(rng.choice(list(side)))
            else:
                best = (max(side) if s == 0 else min(side)) if side else 50
                tick = best + int(rng.integers(-1, depth)) * (-1 if s == 0 else 1)
                if other:  # never across the other side
                    tick = min(tick, min(other) - 1) if s == 0 else max(tick, max(other) + 1)
            r = rng.random()
            q = 0.0 if r < 0.25 else side.get(tick, 5.0) if r < 0.35 else float(rng.integers(1, 40))
            if q > 0:
                side[tick] = q
            else:
                side.pop(tick, None)
            rows.append((t, m, "delta", "bid" if s == 0 else "ask", tick / 100, q, "", seq))
    return pd.DataFrame(rows, columns=COLUMNS)


def rebuilt_books(frame, start=-math.inf):
    """(market, time, bids, asks) after each book message at or after `start`, by the rows alone."""
    out, books = [], {}
    for (seq, m, kind), msg in frame.groupby(["seq", "market", "kind"], sort=False):
        if kind == "trade":
            continue
        if kind == "snapshot":
            books[m] = ({}, {})
        elif m not in books:
            continue
        for side, p, q in zip(msg.side, msg.price, msg["size"]):
            levels = books[m][0 if side == "bid" else 1]
            if q > 0:
                levels[p] = q
            else:
                levels.pop(p, None)
        t = float(msg.ts.iloc[-1])
        if t >= start:
            bids, asks = books[m]
            out.append((m, t, sorted(bids.items(), reverse=True), sorted(asks.items())))
    return out


class Watcher(z.Strategy):
    """Sees every book; quotes at the touch now and then so that the books are matched against."""

    def __init__(self, outside=False):
        self.books, self.outside, self.n = [], outside, 0

    def on_book(self, market_id, book):
        self.books.append((market_id, self.now, book.bids(), book.asks()))
        self.n += 1
        if self.outside and self.n % 7 == 0:
            # a book from outside the stream: it stands only until the stream's next event
            self.engine.update_book(market_id, [(0.02, 1.0)], [(0.98, 1.0)], self.now)
        if self.n % 11 == 0 and book.bids() and book.asks():
            self.engine.cancel_market(market_id)
            try:
                self.engine.submit_order(z.OrderRequest(market_id, z.Side.Yes, BUY, 1.0, book.bids()[0][0],
                                                        post_only=True))
            except (ValueError, RuntimeError):
                pass


@pytest.mark.parametrize("outside", [False, True], ids=["stream only", "outside books between"])
@pytest.mark.parametrize("start", [None, T0 + 600.0], ids=["from the first row", "from a later start"])
def test_every_book_seen_is_the_book_the_rows_give_after_the_message(outside, start):
    frame = stream()
    res = z.backtest(Watcher(outside), frame, start=start, fill_model="queue")
    try:
        want = rebuilt_books(frame, start if start is not None else -math.inf)
        assert len(want) > 300
        assert res.strategy.books == want
        assert len(res.fills) > 0
    finally:
        res.engine.close()


def fill_rows(result):
    return [(f.order_id, f.market_id, f.order_side, f.size, f.price, f.is_maker, f.timestamp, f.fee)
            for f in result.fills]


class Quoter(z.Strategy):
    """Fills and timers only: a lot at each touch every 30 s (the touch it last saw on a fill or the start)."""

    def on_start(self):
        self.set_timer("q", 30.0)

    def on_timer(self, name):
        for m in ("a", "b"):
            self.engine.cancel_market(m)
            held = sum(p.size for p in self.engine.positions_for_market(m))
            try:
                self.engine.submit_order(z.OrderRequest(m, z.Side.Yes, BUY, 2.0, 0.47, post_only=True))
                if held >= 2:
                    self.engine.submit_order(z.OrderRequest(m, z.Side.Yes, SELL, 2.0, 0.53, post_only=True))
            except (ValueError, RuntimeError):
                pass


def write_with_writer(root, frame, monkeypatch, rows_per_group):
    """The rows through the dataset writer, as the recorder commits them, its row groups of
    ZORVANE_ROW_GROUP_ROWS rows."""
    monkeypatch.setenv("ZORVANE_ROW_GROUP_ROWS", str(rows_per_group))
    books, trades = frame[frame.kind != "trade"], frame[frame.kind == "trade"]

    def table(rows, extra):
        n = len(rows)
        return pa.table(dict(id=np.arange(1, n + 1), seq=rows.seq.to_numpy(), market_id=rows.market.tolist(),
                             exchange=["polymarket"] * n, **extra, price=rows.price.to_numpy(),
                             size=rows["size"].to_numpy(), timestamp=rows.ts.to_numpy() - 0.01,
                             recorded_at=rows.ts.to_numpy(), source_id=["rec-w"] * n))

    with zdata.ParquetWriter(root, "rec-w") as w:
        assert w.row_group_size == rows_per_group
        w.commit_tables([
            ("book_updates", table(books, dict(kind=books.kind.tolist(), side=books.side.tolist())),
             np.arange(1, len(books) + 1)),
            ("trades", table(trades, dict(trade_id=trades.seq.astype(str).tolist(),
                                          aggressor=trades.aggressor.tolist())), np.arange(1, len(trades) + 1)),
        ])


def test_the_writers_row_groups_replay_as_the_rows_do(tmp_path, monkeypatch):
    frame = stream(n=1500)
    write_with_writer(tmp_path, frame, monkeypatch, 97)
    files = sorted((tmp_path / "book_updates").rglob("*.parquet"))
    assert files
    for f in files:
        md = pq.ParquetFile(f).metadata
        assert md.num_row_groups > 1 and all(md.row_group(g).num_rows <= 97 for g in range(md.num_row_groups))
        names = [md.schema.column(i).path for i in range(md.num_columns)]
        stats = md.row_group(0).column(names.index("recorded_at")).statistics
        assert stats is not None and stats.has_min_max  # so a backtest may read it a group at a time
    runs = [z.backtest(cls(), src, seed=1, fill_model="queue", venue="polymarket")
            for cls, src in ((Quoter, tmp_path), (Quoter, frame), (Watcher, tmp_path))]
    try:
        from_files, from_frame, watched = runs
        assert len(from_frame.fills) > 3
        assert fill_rows(from_files) == fill_rows(from_frame)
        assert from_files.events == from_frame.events == watched.events
        assert watched.strategy.books == rebuilt_books(frame)
    finally:
        for r in runs:
            r.engine.close()


@pytest.mark.parametrize("given, env, want", [
    (None, None, 65536),
    (None, "1000", 1000),
    (7, "1000", 7),  # the argument first
    (None, " ", 65536),
])
def test_row_group_rows_come_from_the_argument_then_the_environment(monkeypatch, given, env, want):
    if env is None:
        monkeypatch.delenv("ZORVANE_ROW_GROUP_ROWS", raising=False)
    else:
        monkeypatch.setenv("ZORVANE_ROW_GROUP_ROWS", env)
    assert zdata._row_group_rows(given) == want


@pytest.mark.parametrize("given, env", [(0, None), (-5, None), (True, None), (2.5, None), (1 << 40, None),
                                        (None, "lots"), (None, "0"), (None, "1e5")])
def test_row_group_rows_refuse_what_is_not_a_count(tmp_path, monkeypatch, given, env):
    if env is None:
        monkeypatch.delenv("ZORVANE_ROW_GROUP_ROWS", raising=False)
    else:
        monkeypatch.setenv("ZORVANE_ROW_GROUP_ROWS", env)
    with pytest.raises(ValueError, match="ZORVANE_ROW_GROUP_ROWS|row_group_size"):
        zdata.ParquetWriter(tmp_path, "src", row_group_size=given)
    # refused before the source's lock was taken: a writer of it opens at once
    monkeypatch.delenv("ZORVANE_ROW_GROUP_ROWS", raising=False)
    zdata.ParquetWriter(tmp_path, "src").close()
    with pytest.raises(ValueError, match="row_group"):
        z.Recorder(tmp_path, source="src", row_group_rows=given if given is not None else 0)


@pytest.fixture(scope="module", params=[61, 100_000], ids=["groups-of-61-rows", "one-group"])
def small_groups(tmp_path_factory, request):
    """Two markets' rows in row groups of 61 rows (many parts, read as the merge asks for them), or
    in one."""
    root = tmp_path_factory.mktemp("ahead")
    frame = stream(n=2500, seed=11)
    mp = pytest.MonkeyPatch()
    try:
        write_with_writer(root, frame, mp, request.param)
    finally:
        mp.undo()
    return root


def outcome(result):
    return fill_rows(result), result.events, result.equity().to_numpy().tolist(), result.status.total_pnl()


@pytest.mark.parametrize("make, kw", [
    (Quoter, {}),  # fills and timers, back to Python at each
    (Watcher, {}),  # every book in Python, event by event
    (lambda: z.Quoter(market="a", size=2.0), dict(bounds=True)),  # native, three lanes on one feed
], ids=["python-quoter", "watcher", "native-quoter-bounds"])
def test_events_built_ahead_on_a_thread_replay_as_those_built_in_turn(small_groups, monkeypatch, make, kw):
    from zorvane.backtest import _settings

    monkeypatch.setattr(_settings, "PIECE_CELLS", 300)  # batches of a few events: many built ahead
    runs = {}
    for ahead in ("0", "1"):
        monkeypatch.setenv("ZORVANE_BUILD_AHEAD", ahead)
        r = z.backtest(make(), small_groups, seed=1, fill_model="queue", venue="polymarket", progress=False, **kw)
        try:
            runs[ahead] = [outcome(r)] + [outcome(b) for _, b in sorted((r.bounds or {}).items())]
            if isinstance(r.strategy, Watcher):
                runs[ahead].append(r.strategy.books)
        finally:
            r.engine.close()
    assert runs["1"] == runs["0"]
    assert len(runs["1"][0][0]) > 3 and runs["1"][0][1] > 1000


def test_the_build_ahead_setting_is_read_as_every_switch(small_groups, monkeypatch):
    monkeypatch.setenv("ZORVANE_BUILD_AHEAD", "maybe")
    with pytest.raises(ValueError, match=r"ZORVANE_BUILD_AHEAD must be 1/true/on/yes or 0/false/off/no \(or empty\), "
                                         r"not 'maybe'"):
        z.backtest(Watcher(), small_groups, progress=False)


def feed_columns(frame):
    """A frame of stream()'s rows as the feed's columns."""
    market = frame.market.map({"a": 0, "b": 1}).to_numpy(np.int32)
    kind = frame.kind.map({"snapshot": 0, "delta": 1, "trade": 2}).to_numpy(np.int8)
    side = np.where(kind == 2, np.where(frame.aggressor == "buy", 0, 1),
                    np.where(frame.side == "bid", 0, 1)).astype(np.int8)
    return (frame.ts.to_numpy(float), market, kind, side, frame.price.to_numpy(float),
            frame["size"].to_numpy(float), frame.seq.to_numpy(np.int64))


def feed_events(streams, stage_rows, cells, ahead, offered=False):
    """The events of a feed of `streams` (each a list of parts of row
    columns, added as the merge asks for them, the stream ended when its
    parts are used up; `offered`: besides, each stream's next part offered
    after every event while it holds fewer than two): (time, market, top of
    the book after it or None, its prints or None) each."""
    import _zorvane

    f = _zorvane._book_feed_new(-math.inf, stage_rows, cells, 1, ahead)
    engine = z.Engine(exchange_type="book_sim")
    left = {sid: list(parts) for sid, parts in streams.items()}

    def take(sid, queued=False):
        if left[sid]:
            add = _zorvane._book_feed_offer if queued else _zorvane._book_feed_add
            add(f, *left[sid].pop(0), sid, ["a", "b"])
        else:
            (_zorvane._book_feed_offer_end if queued else _zorvane._book_feed_end)(f, sid)
            del left[sid]

    for sid in list(left):
        take(sid)
    out = []
    try:
        while True:
            for sid in list(left) if offered else ():
                if _zorvane._book_feed_held(f, sid) < 2:
                    take(sid, queued=True)
            got = _zorvane._book_feed_step(f, engine, math.inf, True, True, 0)
            if isinstance(got, float):
                sid = _zorvane._book_feed_starved(f)
                if sid < 0:
                    return out
                take(sid)
                continue
            t, market, _, book, prints, _ = got
            out.append((t, market, None if book is None else (book.best_bid(), book.best_ask()),
                        None if prints is None else tuple(prints)))
    finally:
        engine.close()


@pytest.mark.parametrize("stage_rows, cells", [(1, 3), (5, 50), (1 << 14, 1 << 15), (7, 1 << 15)])
@pytest.mark.parametrize("ahead", [False, True], ids=["in-turn", "ahead"])
@pytest.mark.parametrize("offered", [False, True], ids=["added-when-waited-for", "offered-ahead"])
def test_the_feed_gives_every_message_once_in_order_however_its_rows_are_split(stage_rows, cells, ahead, offered):
    """Three streams (each market's books, the prints) cut into parts of 1
    to 40 rows (a message may go on in the next part, and a stream's last
    one is waited for until the stream ends), added when the merge waits for
    them or offered before, give the events of their rows merged into one
    part: one per message, in time order."""
    frame = stream(n=700, seed=5)
    cols = feed_columns(frame)
    market, kind = cols[1], cols[2]
    whole = feed_events({0: [cols]}, 1 << 14, 1 << 15, False)
    assert len(whole) == frame.seq.nunique()
    rng = np.random.default_rng(stage_rows * 31 + cells)
    streams = {}
    for sid, rows in enumerate([(kind != 2) & (market == 0), (kind != 2) & (market == 1), kind == 2]):
        idx = np.flatnonzero(rows)
        cuts = np.cumsum(rng.integers(1, 41, size=len(idx)))
        pieces = np.split(idx, cuts[cuts < len(idx)])
        streams[sid] = [tuple(np.ascontiguousarray(c[p]) for c in cols) for p in pieces if len(p)]
    assert feed_events(streams, stage_rows, cells, ahead, offered) == whole


def test_an_offered_part_brings_its_market_names_and_is_checked_in_its_stream():
    """Names offered with a part name the events of its rows; a part offered
    out of its stream's order, or after its end, is refused at once, as
    when added, and the parts offered before replay in full."""
    import _zorvane

    def rows(ts, market, msg):
        n = len(ts)
        return (np.asarray(ts, float), np.asarray(market, np.int32), np.zeros(n, np.int8),
                np.asarray([0, 1] * (n // 2), np.int8), np.asarray([0.4, 0.6] * (n // 2)), np.ones(n),
                np.asarray(msg, np.int64))

    engine = z.Engine(exchange_type="book_sim")
    try:
        for ahead in (False, True):
            f = _zorvane._book_feed_new(-math.inf, 4, 64, 1, ahead)
            _zorvane._book_feed_add(f, *rows([1.0, 1.0], [0, 0], [1, 1]), 0, ["a"])
            _zorvane._book_feed_offer(f, *rows([2.0, 2.0], [1, 1], [2, 2]), 0, ["a", "b"])
            with pytest.raises(ValueError, match="begins before the end of its part before"):
                _zorvane._book_feed_offer(f, *rows([1.5, 1.5], [0, 0], [9, 9]), 0)
            _zorvane._book_feed_offer_end(f, 0)
            with pytest.raises(ValueError, match="stream that has ended"):
                _zorvane._book_feed_offer(f, *rows([3.0, 3.0], [0, 0], [3, 3]), 0)
            sources = []
            while True:
                got = _zorvane._book_feed_step(f, engine, math.inf, True, False, 0)
                if isinstance(got, float):
                    assert got != got and _zorvane._book_feed_starved(f) == -1
                    break
                sources.append((got[0], got[3].source))
            assert sources == [(1.0, "a"), (2.0, "b")]
    finally:
        engine.close()


@pytest.mark.parametrize("ahead", [False, True], ids=["in-turn", "ahead"])
def test_a_run_returns_at_the_end_of_a_batch_when_called_back_or_a_part_is_used_up(ahead):
    """So that the next part is offered before the merge waits for it: a run
    asked back (a part was read) or that used a part up returns where its
    batch ends, and the next run goes on from there."""
    import _zorvane

    cols = feed_columns(stream(n=700, seed=6))
    n = len(cols[0])
    first, second = (tuple(c[:n // 2] for c in cols), tuple(c[n // 2:] for c in cols))
    engine = z.Engine(exchange_type="book_sim")
    try:
        f = _zorvane._book_feed_new(-math.inf, 64, 256, 1, ahead)
        _zorvane._book_feed_add(f, *first, 0, ["a", "b"])
        _zorvane._book_feed_call_back(f)
        runs = []
        while True:
            got = _zorvane._book_feed_run(f, engine, math.inf, 0, [], 0.0, False)
            runs.append(got[0])
            if got[4] != got[4]:
                if _zorvane._book_feed_starved(f) < 0:
                    break
                if len(runs) < 3:
                    _zorvane._book_feed_offer(f, *second, 0)
                    continue
                _zorvane._book_feed_end(f, 0)
            elif len(runs) == 1:
                _zorvane._book_feed_offer(f, *second, 0)
        total = len(np.unique(cols[6]))
        assert sum(runs) == total
        assert 0 < runs[0] <= 256  # asked back: one batch (of at most 256 cells)
        assert runs[1] < total - runs[0]  # the first part used up: back before the second's rows ran out
    finally:
        engine.close()
