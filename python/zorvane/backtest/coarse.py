"""Backtests on data coarser than a recorded book, honest about it: what the
data can support (its grade) and fill models to match, each run as a band.

Grades (``result.data_grade``):

* ``"book"``: book changes (deltas) as they streamed: the book simulator as
  ever.
* ``"snapshots_<n>s"``: whole books only, about ``n`` seconds apart (a
  Kalshi poll, a 1-second L2 snapshot set): the book simulator as ever (the
  chosen model: by default the queue model); with ``bounds=True`` the band
  is widened for what happened between two books: the pessimistic lane is
  the queue moved only by prints, the optimistic lane is the queue whose
  every decrease comes from its front *and* takes each decrease of a best
  level that no print explains as a print at that price (a trade between
  two books that nobody recorded).
* ``"trades"``: prints only (a venue's trade history). A print-through model
  on a book made from the prints: after each print the touch is the
  print's price on the side it took (a buy took the ask at its price, the
  bid stands a tick below; a sell the other way round; a print without a
  side is classed by the tick before it) and every price of the grid up to
  100 ticks from the touch shows a size standing for "unknown" (10^9), so
  the queue ahead of a resting order is never known. A resting order at p:
  the optimistic lane fills on any print at p (up to its size); the middle
  lane (the run's own result) on half of each print at p; the pessimistic
  lane only on prints through p (then in whole), and in every lane when
  the next touch crosses it. A taker fills at the touch of the last print
  (its price on its side, a tick worse on the other).
* ``"candles"``: bars only (a venue's OHLC of the YES bid, ask and trades,
  the dataset's ``candles`` table). At each bar's end a book from the
  bar's closing bid and ask (the grid of unknown sizes beyond them, as
  above), after two prints standing for the bar's range: a sell at the
  lowest the ask or a trade reached and a buy at the highest the bid or a
  trade reached. An order fills only when the bar's range crossed it, in
  both lanes: the optimistic one when the range reached its price (in
  whole), the middle on half the bar's volume at its price, the
  pessimistic only when the range went through it.

In the ``trades`` and ``candles`` grades the books a strategy sees are the
model's (sizes 10^9 stand for "unknown"), a print's size is raised by that
unknown queue in the optimistic and middle lanes (the queue it passes), and
the fill model is the level-walking one (``fill_model="deterministic"``);
the data's own rows are what the dataset holds. The lanes run one after
another (each over its own rows, in a temporary dataset beside the data's
order rules and resolutions); only the run's own lane is journalled.
Memory: the chosen markets' rows of a coarse grade are read whole.
"""

from __future__ import annotations

import contextlib
import math
import os
import shutil
import tempfile
import threading
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

#: The size a model's level shows for "unknown" (and the queue a print passes to reach an order behind it).
UNKNOWN = 1e9
#: Ticks of the grid shown beyond a model's touch.
LADDER = 100
#: The grades a backtest names.
GRADES = ("book", "snapshots", "trades", "candles")

_inside = threading.local()


@dataclass(frozen=True)
class Grade:
    name: str  # one of GRADES
    label: str  # result.data_grade
    interval: float = math.nan  # seconds between snapshots or bars


def _np() -> Any:
    import numpy as np

    return np


def _pd() -> Any:
    import pandas as pd

    return pd


def inside() -> bool:
    """Whether a lane of a coarse run is running (its grade is decided)."""
    return bool(getattr(_inside, "on", False))


@contextlib.contextmanager
def _lane() -> Any:
    before = inside()
    _inside.on = True
    try:
        yield
    finally:
        _inside.on = before


def _snapshot_label(interval: float) -> str:
    if not interval == interval:
        return "snapshots"
    if interval >= 1:
        return f"snapshots_{int(round(interval))}s"
    return f"snapshots_{interval:.2g}s"


def _median_gap(ts: Any) -> float:
    np = _np()
    t = np.unique(np.asarray(ts, dtype=np.float64))
    t = t[np.isfinite(t)]
    return float(np.median(np.diff(t))) if len(t) > 2 else math.nan


# ---------------------------------------------------------------------------
# What the data holds


def _location(data: Any) -> Any:
    from .reading import _location as loc

    return loc(data)


def _market_ids(loc: Any, chosen: set[str] | None, tables: tuple[str, ...]) -> set[str]:
    from .reading import _chosen_markets

    return _chosen_markets(loc, tables, chosen, None, None)[0]


def _read(loc: Any, table: str, ids: set[str] | None, columns: list[str] | None = None) -> Any:
    """The rows of ``table`` of the markets ``ids`` (None: all) as a DataFrame, whole."""
    from ..data import list_files

    pd = _pd()
    files = list_files(loc, table, markets=sorted(ids) if ids is not None else None)
    parts = []
    for f in files:
        t = loc.parquet(f).read(columns=columns)
        parts.append(t.to_pandas())
    if not parts:
        return pd.DataFrame(columns=columns or [])
    frame = pd.concat(parts, ignore_index=True)
    if ids is not None and "market_id" in frame:
        frame = frame[frame["market_id"].isin(ids)]
    return frame


def _has_deltas(loc: Any, ids: set[str] | None) -> bool | None:
    """Whether the markets' book_updates hold a delta (None: no book rows at all)."""
    from ..data import list_files

    pa = _pa()
    files = list_files(loc, "book_updates", markets=sorted(ids) if ids is not None else None)
    if not files:
        return None
    for f in files:
        kinds = loc.parquet(f).read(columns=["kind"]).column("kind")
        if pa.compute.any(pa.compute.equal(kinds.cast(pa.string()), "delta")).as_py():
            return True
    return False


def _pa() -> Any:
    from ..data import _pyarrow

    pa = _pyarrow()
    import pyarrow.compute  # noqa: F401

    return pa


def grade_of(data: Any, chosen: set[str] | None, requested: str | None = None) -> Grade:
    """The grade of ``data`` for the markets ``chosen`` (None: all), or the
    one ``requested`` (a grade's name) when the data supports it."""
    if requested is not None and requested not in GRADES:
        raise ValueError(f"data_grade must be one of {', '.join(GRADES)} (or None: from the data), "
                         f"not {requested!r}")
    loc = _location(data)
    if loc is None:
        grade = _frame_grade(data)
    else:
        grade = _dataset_grade(loc, chosen)
    if requested is None or requested == grade.name:
        return grade
    order = {g: i for i, g in enumerate(GRADES)}
    if order[requested] < order[grade.name]:
        raise ValueError(f"data_grade={requested!r}: the data holds {grade.label} only, nothing finer")
    return Grade(requested, requested if requested != "snapshots" else _snapshot_label(grade.interval),
                 grade.interval)


def _frame_grade(data: Any) -> Grade:
    np = _np()
    kinds = None
    if isinstance(data, dict) or hasattr(data, "columns"):
        try:
            kinds = data["kind"]
        except (KeyError, TypeError, IndexError):
            kinds = None
    if kinds is None:
        return Grade("book", "book")
    k = np.asarray([str(x).strip().lower() for x in np.asarray(kinds, dtype=object)])
    if (k == "delta").any():
        return Grade("book", "book")
    book = np.isin(k, ["snapshot", "book"])
    if book.any():
        ts_name = "ts" if "ts" in data else "recorded_at"
        gap = _median_gap(np.asarray(data[ts_name], dtype=object)[book].astype(np.float64)) \
            if ts_name in data else math.nan
        return Grade("snapshots", _snapshot_label(gap), gap)
    if (k == "trade").any():
        return Grade("trades", "trades")
    return Grade("book", "book")


def _dataset_grade(loc: Any, chosen: set[str] | None) -> Grade:
    has_book = loc.isdir("book_updates")
    has_trades = loc.isdir("trades")
    if has_book or has_trades:
        ids = _market_ids(loc, chosen, tuple(t for t in ("book_updates", "trades") if loc.isdir(t)))
        deltas = _has_deltas(loc, ids) if has_book else None
        if deltas:
            return Grade("book", "book")
        if deltas is False:
            times = _read(loc, "book_updates", ids, ["market_id", "seq", "recorded_at"])
            gaps = [_median_gap(g["recorded_at"]) for _, g in times.groupby("market_id")]
            gaps = [g for g in gaps if g == g]
            gap = float(_np().median(gaps)) if gaps else math.nan
            return Grade("snapshots", _snapshot_label(gap), gap)
        return Grade("trades", "trades")
    if loc.isdir("orderbook_snapshots"):
        # The collector's polled books: replayed as ever, named for what they are.
        return Grade("book", "snapshots")
    if loc.isdir("candles"):
        ids = _market_ids(loc, chosen, ("candles",))
        bars = _read(loc, "candles", ids, ["interval_s"])
        gap = float(bars["interval_s"].median()) if len(bars) else math.nan
        return Grade("candles", "candles", gap)
    return Grade("book", "book")  # the collector's tables, or nothing: the reader says what is missing


# ---------------------------------------------------------------------------
# The lanes' rows


def _tick_of(prices: Any, rules_tick: float | None) -> float:
    np = _np()
    if rules_tick and rules_tick == rules_tick and rules_tick > 0:
        return float(rules_tick)
    p = np.unique(np.round(np.asarray(prices, dtype=np.float64)[np.isfinite(prices)], 6))
    d = np.diff(p)
    d = d[d > 1e-9]
    if not len(d):
        return 0.01
    step = float(d.min())
    for tick in (0.0001, 0.001, 0.01, 0.1):
        if step < tick * 1.5:
            return tick
    return 0.01


def _ladder(bid: float, ask: float, tick: float) -> tuple[list[float], list[float]]:
    """The grid prices shown on each side of a touch, best first, within the price range (0, 1)."""
    np = _np()
    n_bid = int(min(LADDER, math.floor(bid / tick + 1e-9)))
    n_ask = int(min(LADDER, math.floor((1.0 - ask) / tick + 1e-9)))
    bids = [round(bid - i * tick, 10) for i in range(n_bid)]
    asks = [round(ask + i * tick, 10) for i in range(n_ask)]
    bids = [p for p in bids if p > tick / 2]
    asks = [p for p in asks if p < 1.0 - tick / 2]
    del np
    return bids, asks


class _Rows:
    """Rows in the recorder's columns, one message at a time."""

    def __init__(self) -> None:
        self.cols: dict[str, list[Any]] = {k: [] for k in ("seq", "market_id", "exchange", "kind", "side", "price",
                                                           "size", "timestamp", "recorded_at", "trade_id",
                                                           "aggressor", "table")}
        self.seq = 0

    def _add(self, table: str, market: str, venue: str, t: float, **kw: Any) -> None:
        c = self.cols
        c["seq"].append(self.seq)
        c["market_id"].append(market)
        c["exchange"].append(venue)
        c["timestamp"].append(t)
        c["recorded_at"].append(t)
        c["table"].append(table)
        for k in ("kind", "side", "trade_id", "aggressor"):
            c[k].append(kw.get(k, ""))
        c["price"].append(kw.get("price", math.nan))
        c["size"].append(kw.get("size", math.nan))

    def print_(self, market: str, venue: str, t: float, price: float, size: float, aggressor: str,
               trade_id: str = "") -> None:
        self._add("trades", market, venue, t, price=price, size=size, aggressor=aggressor, trade_id=trade_id)
        self.seq += 1

    def book(self, market: str, venue: str, t: float, bids: Iterable[tuple[float, float]],
             asks: Iterable[tuple[float, float]]) -> None:
        levels = [("bid", p, s) for p, s in bids] + [("ask", p, s) for p, s in asks] or [("", math.nan, math.nan)]
        for side, p, s in levels:
            self._add("book_updates", market, venue, t, kind="snapshot", side=side, price=p, size=s)
        self.seq += 1

    def tables(self) -> dict[str, Any]:
        pd = _pd()
        frame = pd.DataFrame(self.cols)
        out = {}
        for name, cols in (("book_updates", ["seq", "market_id", "exchange", "kind", "side", "price", "size",
                                             "timestamp", "recorded_at"]),
                           ("trades", ["seq", "market_id", "exchange", "trade_id", "price", "size", "aggressor",
                                       "timestamp", "recorded_at"])):
            part = frame[frame["table"] == name][cols].reset_index(drop=True)
            out[name] = part
        return out


def _print_size(lane: str, size: float, at_price_share: float) -> float:
    """A print's size in a lane: the unknown queue ahead added where the lane lets prints at a price fill."""
    if lane == "pessimistic":
        return size
    return UNKNOWN + size * at_price_share


def _sides(prices: Any, aggressors: Any) -> list[str]:
    out, last, prev = [], "buy", math.nan
    for p, a in zip(prices, aggressors):
        a = str(a or "").lower()
        if a not in ("buy", "sell"):
            a = "buy" if p > prev else "sell" if p < prev else last
        out.append(a)
        last, prev = a, p
    return out


def trades_rows(trades: Any, ticks: dict[str, float], lane: str) -> dict[str, Any]:
    """The ``trades`` grade's rows of a lane: each print (its size as the
    lane takes it), then the book it leaves."""
    rows = _Rows()
    share = {"optimistic": 1.0, "middle": 0.5, "pessimistic": 0.0}[lane]
    frame = trades.sort_values(["recorded_at", "seq"], kind="stable") if "seq" in trades else \
        trades.sort_values(["recorded_at"], kind="stable")
    for (market, venue), g in frame.groupby(["market_id", "exchange"], sort=False):
        tick = ticks.get(market) or _tick_of(g["price"].to_numpy(), None)
        sides = _sides(g["price"].tolist(), g["aggressor"].tolist())
        for t, p, s, a, tid in zip(g["recorded_at"].tolist(), g["price"].tolist(), g["size"].tolist(), sides,
                                   g["trade_id"].tolist() if "trade_id" in g else [""] * len(g)):
            if not (p == p and 0 < p < 1 and s == s and s > 0):
                continue
            rows.print_(market, venue, t, p, _print_size(lane, s, share), a, tid or "")
            bid, ask = (p - tick, p) if a == "buy" else (p, p + tick)
            bids, asks = _ladder(bid, ask, tick)
            rows.book(market, venue, t, [(x, UNKNOWN) for x in bids], [(x, UNKNOWN) for x in asks])
    return _sorted(rows)


def candles_rows(bars: Any, ticks: dict[str, float], lane: str) -> dict[str, Any]:
    """The ``candles`` grade's rows of a lane: at each bar's end the two
    prints of its range, then the book of its closing bid and ask."""
    rows = _Rows()
    np = _np()
    for (market, venue), g in bars.sort_values("ts", kind="stable").groupby(["market_id", "exchange"], sort=False):
        prices = np.concatenate([g[c].to_numpy(dtype=np.float64) for c in ("yes_bid_close", "yes_ask_close",
                                                                             "price_close")])
        tick = ticks.get(market) or _tick_of(prices, None)
        last_bid = last_ask = math.nan
        for r in g.itertuples(index=False):
            t = float(r.ts)
            volume = float(r.volume) if r.volume == r.volume and r.volume > 0 else 0.0
            low = np.nanmin([r.yes_ask_low, r.price_low]) if not (r.yes_ask_low != r.yes_ask_low and
                                                                   r.price_low != r.price_low) else math.nan
            high = np.nanmax([r.yes_bid_high, r.price_high]) if not (r.yes_bid_high != r.yes_bid_high and
                                                                      r.price_high != r.price_high) else math.nan
            reach = {"optimistic": 2 * UNKNOWN, "middle": UNKNOWN + volume / 2, "pessimistic": max(volume, 1.0)}[lane]
            if low == low and 0 < low < 1:
                rows.print_(market, venue, t, float(low), reach, "sell")
            if high == high and 0 < high < 1:
                rows.print_(market, venue, t, float(high), reach, "buy")
            bid = r.yes_bid_close if r.yes_bid_close == r.yes_bid_close else last_bid
            ask = r.yes_ask_close if r.yes_ask_close == r.yes_ask_close else last_ask
            if not (bid == bid and ask == ask) and r.price_close == r.price_close:
                bid, ask = (bid if bid == bid else r.price_close - tick), (ask if ask == ask else r.price_close + tick)
            if not (bid == bid and ask == ask and 0 < bid < ask < 1):
                continue
            last_bid, last_ask = bid, ask
            bids, asks = _ladder(float(bid), float(ask), tick)
            rows.book(market, venue, t, [(x, UNKNOWN) for x in bids], [(x, UNKNOWN) for x in asks])
    return _sorted(rows)


def snapshot_prints(book: Any, trades: Any) -> Any:
    """Prints standing for what no recorded print explains between two books
    of a market: each decrease of the best bid's (ask's) size, or the level
    gone from the top, less the prints at that price since the book before,
    as a sell (buy) print at that price when the next book comes."""
    np = _np()
    pd = _pd()
    out: dict[str, list[Any]] = {k: [] for k in ("market_id", "exchange", "price", "size", "aggressor",
                                                 "recorded_at", "timestamp", "trade_id")}
    snaps = book.sort_values(["recorded_at", "seq"], kind="stable")
    for (market, venue), g in snaps.groupby(["market_id", "exchange"], sort=False):
        tr = trades[trades["market_id"] == market] if len(trades) else trades
        tr_t = tr["recorded_at"].to_numpy(dtype=np.float64) if len(tr) else np.zeros(0)
        tr_p = tr["price"].to_numpy(dtype=np.float64) if len(tr) else np.zeros(0)
        tr_s = tr["size"].to_numpy(dtype=np.float64) if len(tr) else np.zeros(0)
        prev = None
        for (seq, t), b in g.groupby(["seq", "recorded_at"], sort=False):
            bids = {round(p, 9): s for p, s, side in zip(b["price"], b["size"], b["side"]) if side == "bid" and p == p}
            asks = {round(p, 9): s for p, s, side in zip(b["price"], b["size"], b["side"]) if side == "ask" and p == p}
            if prev is not None:
                t0, pbids, pasks = prev
                window = (tr_t > t0) & (tr_t <= t)
                for side_levels, now_levels, best, aggressor in ((pbids, bids, max, "sell"),
                                                                  (pasks, asks, min, "buy")):
                    if not side_levels:
                        continue
                    p = best(side_levels)
                    gone = side_levels[p] - now_levels.get(p, 0.0)
                    traded = float(tr_s[window & (np.abs(tr_p - p) < 1e-9)].sum())
                    extra = gone - traded
                    if extra > 1e-9:
                        for k, v in (("market_id", market), ("exchange", venue), ("price", p), ("size", extra),
                                     ("aggressor", aggressor), ("recorded_at", t), ("timestamp", t),
                                     ("trade_id", "")):
                            out[k].append(v)
            prev = (t, bids, asks)
    return pd.DataFrame(out)


def _sorted(rows: _Rows) -> dict[str, Any]:
    return rows.tables()


# ---------------------------------------------------------------------------
# Writing a lane's rows beside the data's terms


def _write_lane(root: str, loc: Any, ids: set[str], tables: dict[str, Any]) -> None:
    """A temporary dataset at ``root``: the lane's tables and the data's market events of ``ids``."""
    from ..data import ParquetWriter, list_files

    pa = _pa()
    np = _np()
    writer = ParquetWriter(root, "coarse", resumable=False)
    try:
        out = []
        for name, frame in tables.items():
            if not len(frame):
                continue
            t = pa.Table.from_pandas(frame.reset_index(drop=True), preserve_index=False)
            ids_col = np.arange(1, t.num_rows + 1, dtype=np.int64)
            out.append((name, t.add_column(0, "id", pa.array(ids_col)), ids_col))
        if loc is not None:
            for f in list_files(loc, "market_events", markets=sorted(ids)):
                t = loc.parquet(f).read()
                if "source_id" in t.column_names:
                    t = t.drop_columns(["source_id"])
                keep = pa.compute.is_in(t.column("market_id").cast(pa.string()), pa.array(sorted(ids)))
                t = t.filter(keep)
                if t.num_rows:
                    out.append(("market_events", t, np.arange(1, t.num_rows + 1, dtype=np.int64)))
        # One commit per table: the writer names files by their first and last number.
        for item in out:
            writer.commit_tables([item])
    finally:
        writer.close()


# ---------------------------------------------------------------------------
# The run


_BOUND_NAMES = ("pessimistic", "optimistic")


def run(grade: Grade, backtest: Any, strategy: Any, data: Any, markets: Any, chosen: set[str] | None,
        bounds: Any, kwargs: dict[str, Any]) -> Any:
    """``backtest`` (the function) of a coarse grade: the middle lane as the
    result, the pessimistic and optimistic lanes as its bounds."""
    from .bounds import _bound_models, _copy_strategy

    models = _bound_models(bounds)
    copies = {name: _copy_strategy(strategy, name) for name in models}
    loc = _location(data)
    lanes: dict[str, tuple[Any, dict[str, Any]]] = {}
    tmp = tempfile.mkdtemp(prefix="zorvane-coarse-")
    try:
        if grade.name == "snapshots":
            lanes["middle"] = (data, {})
            for name, over in models.items():
                if name == "optimistic" and bounds is True:
                    lanes[name] = (_snapshot_lane(tmp, data, loc, chosen), dict(over))
                else:
                    lanes[name] = (data, dict(over))
        else:
            ticks = _ticks(data, loc, chosen)
            want = ["middle", *(n for n in models if bounds is not True or n in _BOUND_NAMES)]
            for name in want:
                lane = name if name in ("middle", *_BOUND_NAMES) else "middle"
                lane_data = _coarse_lane(tmp, grade, data, loc, chosen, ticks, lane, name)
                over = {} if name == "middle" else {k: v for k, v in models[name].items()
                                                    if k not in ("fill_model", "fill_queue_func")}
                over["fill_model"] = "deterministic"
                lanes[name] = (lane_data, over)
        results: dict[str, Any] = {}
        with _lane():
            for name in [n for n in lanes if n != "middle"]:
                lane_data, over = lanes[name]
                kw = {k: v for k, v in kwargs.items() if k not in ("db_path", "journal_commit_every", "progress")}
                kw.update(over)
                results[name] = backtest(copies[name], lane_data, markets=markets, bounds=False, progress=False,
                                         **kw)
            lane_data, over = lanes["middle"]
            kw = dict(kwargs)
            kw.update(over)
            main = backtest(strategy, lane_data, markets=markets, bounds=False, **kw)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    main.data_grade = grade.label
    for r in results.values():
        r.data_grade = grade.label
    if models:
        main.bounds = {name: results[name] for name in models}
        if main.journal is not None and main.run_id is not None:
            from ..reports import _write_bands

            _write_bands(main.journal, main.run_id, main._bands())
    if main.journal is not None and main.run_id is not None:
        from ..reports import _write_grade

        _write_grade(main.journal, main.run_id, grade.label)
    return main


def _ids(loc: Any, chosen: set[str] | None) -> set[str]:
    tables = tuple(t for t in ("book_updates", "trades", "candles") if loc.isdir(t))
    return _market_ids(loc, chosen, tables)


def _ticks(data: Any, loc: Any, chosen: set[str] | None) -> dict[str, float]:
    """Each market's tick from its recorded order rules (the last one known), where the data has them."""
    if loc is None:
        return {}
    from ..data import market_rules

    out: dict[str, float] = {}
    try:
        rules = market_rules(data, sorted(_ids(loc, chosen)))
    except (ValueError, OSError):
        return out
    for market, rows in rules.items():
        for r in rows:
            tick = r.get("tick_size")
            if tick is not None and tick == tick and tick > 0:
                out[market] = float(tick)
    return out


def _frame_of(data: Any, kinds: tuple[str, ...]) -> Any:
    """A frame given as data, in the recorder's columns, its rows of ``kinds``."""
    pd = _pd()
    frame = pd.DataFrame(data) if isinstance(data, dict) else data.copy()
    frame = frame.rename(columns={"ts": "recorded_at", "market": "market_id"})
    if "exchange" not in frame:
        frame["exchange"] = ""
    for col, default in (("aggressor", ""), ("trade_id", ""), ("seq", None), ("side", "")):
        if col not in frame:
            frame[col] = range(len(frame)) if col == "seq" else default
    frame["recorded_at"] = frame["recorded_at"].astype("float64")
    frame["timestamp"] = frame["recorded_at"]
    frame["kind"] = frame["kind"].astype(str).str.lower()
    return frame[frame["kind"].isin(kinds)]


def _as_frame(tables: dict[str, Any]) -> Any:
    """A lane's tables as rows a backtest takes from a frame."""
    pd = _pd()
    book = tables["book_updates"].assign(kind="snapshot")
    trades = tables["trades"].assign(kind="trade", side="")
    cols = ["seq", "recorded_at", "market_id", "exchange", "kind", "side", "price", "size", "aggressor"]
    book = book.assign(aggressor="")
    frame = pd.concat([trades[cols], book[cols]], ignore_index=True).sort_values(["recorded_at", "seq"],
                                                                                 kind="stable")
    return frame.rename(columns={"recorded_at": "ts", "market_id": "market"}).reset_index(drop=True)


def _coarse_lane(tmp: str, grade: Grade, data: Any, loc: Any, chosen: set[str] | None, ticks: dict[str, float],
                 lane: str, name: str) -> Any:
    if loc is None:
        frame = _frame_of(data, ("trade",))
        return _as_frame(trades_rows(frame, ticks, lane))
    ids = _ids(loc, chosen)
    if grade.name == "trades":
        tables = trades_rows(_read(loc, "trades", ids), ticks, lane)
    else:
        tables = candles_rows(_read(loc, "candles", ids), ticks, lane)
    root = os.path.join(tmp, name)
    _write_lane(root, loc, ids, tables)
    return root


def _snapshot_lane(tmp: str, data: Any, loc: Any, chosen: set[str] | None) -> Any:
    """The data with the prints no recorded print explains added (the optimistic lane of a snapshot grade)."""
    pd = _pd()
    if loc is None:
        book = _frame_of(data, ("snapshot", "book"))
        trades = _frame_of(data, ("trade",))
        extra = snapshot_prints(book, trades)
        cols = ["recorded_at", "market_id", "exchange", "kind", "side", "price", "size", "aggressor", "seq"]
        extra = extra.assign(kind="trade", side="", seq=-1)
        frame = pd.concat([book[cols], trades[cols], extra[cols]], ignore_index=True)
        frame = frame.sort_values(["recorded_at"], kind="stable")
        frame = frame.assign(seq=range(len(frame)))
        return frame.rename(columns={"recorded_at": "ts", "market_id": "market"}).reset_index(drop=True)
    ids = _ids(loc, chosen)
    book = _read(loc, "book_updates", ids)
    trades = _read(loc, "trades", ids) if loc.isdir("trades") else pd.DataFrame(
        columns=["market_id", "exchange", "price", "size", "aggressor", "recorded_at", "timestamp", "trade_id"])
    extra = snapshot_prints(book, trades)
    book_cols = ["seq", "market_id", "exchange", "kind", "side", "price", "size", "timestamp", "recorded_at"]
    trade_cols = ["seq", "market_id", "exchange", "trade_id", "price", "size", "aggressor", "timestamp",
                  "recorded_at"]
    # Numbered after the book they close: one numbering over both tables.
    book = book.sort_values(["recorded_at", "seq"], kind="stable").reset_index(drop=True)
    all_trades = pd.concat([trades.assign(_o=0), extra.assign(_o=1)], ignore_index=True) if len(extra) else \
        trades.assign(_o=0)
    merged = pd.concat([book.assign(_t=0, _k=book["seq"]), all_trades.assign(_t=1, _k=0)], ignore_index=True)
    merged = merged.sort_values(["recorded_at", "_t", "_k"], kind="stable").reset_index(drop=True)
    msg = (merged["_t"] != merged["_t"].shift()) | (merged["_k"] != merged["_k"].shift()) | (merged["_t"] == 1)
    merged["seq"] = msg.cumsum() - 1
    tables = {"book_updates": merged[merged["_t"] == 0][book_cols],
              "trades": merged[merged["_t"] == 1][trade_cols].fillna({"trade_id": "", "aggressor": ""})}
    root = os.path.join(tmp, "optimistic")
    _write_lane(root, loc, ids, tables)
    return root
