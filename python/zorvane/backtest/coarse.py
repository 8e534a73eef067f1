"""Backtests on data coarser than a recorded book, honest about it: what the
data can support (its grade) and fill models to match, each run as a band.

Grades (``result.data_grade``):

* ``"book"``: book changes (deltas) as they streamed: the book simulator as
  ever.
* ``"snapshots_<n>s"``: whole books only, about ``n`` seconds apart (a
  Kalshi poll, a 1-second L2 snapshot set): the book simulator as ever (the
  chosen model: by default the queue model); with ``bounds=True`` the band
  is widened for what happened between two books: the pessimistic lane is
  the queue moved only by prints; the optimistic lane puts a resting order
  at the front of its level when it joins (what the book showed may have
  gone at once after it was taken), takes every decrease from the front,
  and takes each decrease of a best level that no print explains as a
  print at that price (a trade between two books nobody recorded).
* ``"trades"``: prints only (a venue's trade history). A print-through
  model on a book made from the prints: after each print the touch is the
  print's price on the side it took (a buy took the ask at its price, the
  bid stands a tick below; a sell the other way round; a print without a
  side is classed by the tick before it), and every price of the grid
  within 100 ticks of it shows the depth the prints suggest (never seen):
  the median of the volume the market's last 50 touch levels traded before
  they gave way (a run of prints at one price and side is one level's
  life). The queue ahead of a
  resting order at p is unknown: the optimistic lane puts it at the front
  (any print at p fills it, up to the print's size), the middle lane (the
  run's own result) behind the size shown at p, the pessimistic lane
  behind everything (only a print through p fills it, then in whole). In
  every lane an order fills when a later touch crosses it, and a taker
  fills at the touch the last print left (its price on its side, a tick
  worse on the other), the sizes shown as its depth.
* ``"candles"``: bars only (a venue's OHLC of the YES bid, ask and trades,
  the dataset's ``candles`` table). At each bar's end two prints stand for
  the bar's range (a sell at the lowest the ask or a trade reached, a buy
  at the highest the bid or a trade reached, each of the bar's volume, a
  lot when it traded none), then a book of the bar's closing bid and ask,
  every price near them showing half the bar's volume. So an order fills
  only when the bar's range crossed it: the optimistic lane when the range
  reached its price, the middle when the range's volume at its price went
  past the size shown, the pessimistic only when the range went through it.

In the ``trades`` and ``candles`` grades the books a strategy sees are the
model's, and every lane runs the level-walking fill model
(``fill_model="deterministic"``: a print through an order's price fills
all of it); the lanes run in one pass over the model's rows (a temporary
dataset beside the data's order rules and resolutions). In the
``snapshots`` grade the optimistic lane runs on its own over the data with
the prints added. Only the run's own lane is journalled.
Memory: the chosen markets' rows of a coarse grade are read whole.
"""

from __future__ import annotations

import contextlib
import importlib
import math
import os
import shutil
import tempfile
import threading
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from .._time import _np
from .bounds import _OPTIMISTIC, _PESSIMISTIC, _bound_models, _copy_strategy

if TYPE_CHECKING:  # pragma: no cover
    from ..strategy import RunResult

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


#: Files of book rows a snapshot grade's spacing is measured on (a sample: the grade reads no more).
_SPACING_FILES = 8


def _read(loc: Any, table: str, ids: set[str] | None, columns: list[str] | None = None,
          limit: int | None = None) -> Any:
    """The rows of ``table`` of the markets ``ids`` (None: all) as a DataFrame,
    whole (of the first ``limit`` files only, when given)."""
    from ..data import list_files

    pd = _pd()
    files = list_files(loc, table, markets=sorted(ids) if ids is not None else None)[:limit]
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
        # The distinct kinds, not a compare with a str: pyarrow's compute wrapper given a Python
        # scalar imports pandas (most of a script's first backtest).
        if "delta" in kinds.unique().cast(pa.string()).to_pylist():
            return True
    return False


def _pa() -> Any:
    from ..data import _pyarrow

    pa = _pyarrow()
    importlib.import_module("pyarrow.compute")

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
    if requested == "book" and grade.name == "snapshots":
        # Whole books replayed as a book (as every backtest of them did): the band as ever, the label kept.
        return Grade("book", grade.label, grade.interval)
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
        gap = math.nan
        if ts_name in data:
            # Times as the replay reads them (datetimes, ISO text, numbers); times
            # it cannot read are refused by the replay itself, by name.
            from .inputs import _float_times

            try:
                gap = _median_gap(np.asarray(_float_times(data[ts_name]), dtype=np.float64)[book])
            except (TypeError, ValueError):
                gap = math.nan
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
            times = _read(loc, "book_updates", ids, ["market_id", "seq", "recorded_at"], limit=_SPACING_FILES)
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
    """A market's tick: its rules' when known, else the coarsest grid every
    price seen lies on (0.01 when none does)."""
    np = _np()
    if rules_tick and rules_tick == rules_tick and rules_tick > 0:
        return float(rules_tick)
    p = np.asarray(prices, dtype=np.float64)
    p = p[np.isfinite(p)]
    for tick in (0.1, 0.01, 0.001, 0.0001):
        steps = p / tick
        if len(p) and np.all(np.abs(steps - np.round(steps)) < 1e-6):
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


#: Prints whose median size a trades grade's book shows at each price (the depth it stands for).
_DEPTH_PRINTS = 50


def _sides(prices: Any, aggressors: Any) -> list[str]:
    out, last, prev = [], "buy", math.nan
    for p, a in zip(prices, aggressors):
        a = str(a or "").lower()
        if a not in ("buy", "sell"):
            a = "buy" if p > prev else "sell" if p < prev else last
        out.append(a)
        last, prev = a, p
    return out


def _level_depths(prices: list[float], sizes: list[float], sides: list[str]) -> list[float]:
    """Before each print, the depth a touch level is taken to have: the
    median of the volume the market's last levels traded before they gave
    way (a run of prints at one price and side is one level's life; what
    traded there stood in its queue). Until a level has given way, the
    median size of the prints so far."""
    import statistics

    out: list[float] = []
    lives: list[float] = []
    seen: list[float] = []
    run_key: tuple[float, str] | None = None
    run = 0.0
    for p, s, a in zip(prices, sizes, sides):
        key = (p, a)
        if run_key is not None and key != run_key:
            lives.append(run)
            del lives[:-_DEPTH_PRINTS]
            run = 0.0
        run_key = key
        out.append(statistics.median(lives) if lives else (statistics.median(seen) if seen else s))
        run += s
        seen.append(s)
        del seen[:-_DEPTH_PRINTS]
    return out


def trades_rows(trades: Any, ticks: dict[str, float]) -> dict[str, Any]:
    """The ``trades`` grade's rows: each print as it was, then the book it
    leaves (the touch from the print, every price of the grid near it
    showing the depth the market's levels had, as :func:`_level_depths`
    reads it from the prints)."""
    rows = _Rows()
    frame = trades.sort_values(["recorded_at", "seq"] if "seq" in trades else ["recorded_at"], kind="stable")
    for (market, venue), g in frame.groupby(["market_id", "exchange"], sort=False):
        ok = (g["price"] > 0) & (g["price"] < 1) & (g["size"] > 0)
        g = g[ok.fillna(False)]
        if not len(g):
            continue
        tick = ticks.get(market) or _tick_of(g["price"].to_numpy(), None)
        prices, sizes = g["price"].tolist(), g["size"].tolist()
        sides = _sides(prices, g["aggressor"].tolist())
        depth = _level_depths(prices, sizes, sides)
        ids = g["trade_id"].fillna("").tolist() if "trade_id" in g else [""] * len(g)
        for t, p, s, a, tid, d in zip(g["recorded_at"].tolist(), prices, sizes, sides, ids, depth):
            rows.print_(market, venue, t, p, s, a, tid)
            bid, ask = (p - tick, p) if a == "buy" else (p, p + tick)
            bids, asks = _ladder(bid, ask, tick)
            rows.book(market, venue, t, [(x, d) for x in bids], [(x, d) for x in asks])
    return rows.tables()


def candles_rows(bars: Any, ticks: dict[str, float]) -> dict[str, Any]:
    """The ``candles`` grade's rows: at each bar's end the two prints of its
    range (its volume each, a lot when it traded none), then the book of its
    closing bid and ask, every price near them showing half the bar's volume."""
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
            low = np.nanmin([r.yes_ask_low, r.price_low, np.inf])
            high = np.nanmax([r.yes_bid_high, r.price_high, -np.inf])
            reach = volume if volume > 0 else 1.0
            if 0 < low < 1:
                rows.print_(market, venue, t, float(low), reach, "sell")
            if 0 < high < 1:
                rows.print_(market, venue, t, float(high), reach, "buy")
            bid = r.yes_bid_close if r.yes_bid_close == r.yes_bid_close else last_bid
            ask = r.yes_ask_close if r.yes_ask_close == r.yes_ask_close else last_ask
            if not (bid == bid and ask == ask) and r.price_close == r.price_close:
                bid = bid if bid == bid else r.price_close - tick
                ask = ask if ask == ask else r.price_close + tick
            if not (bid == bid and ask == ask and 0 < bid < ask < 1):
                continue
            last_bid, last_ask = bid, ask
            bids, asks = _ladder(float(bid), float(ask), tick)
            d = max(volume / 2.0, 1.0)
            rows.book(market, venue, t, [(x, d) for x in bids], [(x, d) for x in asks])
    return rows.tables()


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


#: The lanes of a trades or candles grade: where a resting order joins the
#: queue its book cannot show, on the level-walking model.
_COARSE_LANES = {"pessimistic": "behind", "optimistic": "front"}
_COARSE_MODEL = "deterministic"


def run(grade: Grade, backtest: Callable[..., RunResult], strategy: Any, data: Any, markets: Any,
        chosen: set[str] | None, bounds: Any, kwargs: dict[str, Any]) -> RunResult:
    """``backtest`` (the function) of a coarse grade: the middle lane as the
    result, the pessimistic and optimistic lanes as its bounds."""
    models = _bound_models(bounds)
    loc = _location(data)
    tmp = tempfile.mkdtemp(prefix="zorvane-coarse-")
    try:
        with _lane():
            if grade.name == "snapshots":
                # The chosen model and the pessimistic queue over the data as it is, in one pass; the
                # optimistic one over the data with the prints nobody recorded, on its own.
                spread = {"pessimistic": dict(_PESSIMISTIC)} if bounds is True else models
                copy = _copy_strategy(strategy, "optimistic") if bounds is True else None
                main = backtest(strategy, data, markets=markets, bounds=spread or False, **kwargs)
                if copy is not None:
                    kw = {k: v for k, v in kwargs.items() if k not in ("db_path", "journal_commit_every", "progress")}
                    # The most the data allows: every decrease a trade, and the order at the front of its
                    # level when it joins (the size shown may have gone at once after the book was taken).
                    kw.update(_OPTIMISTIC, _queue_join="front")
                    opt = backtest(copy, _snapshot_lane(tmp, data, loc, chosen), markets=markets, bounds=False,
                                   progress=False, **kw)
                    main.bounds = {**(main.bounds or {}), "optimistic": opt}
            else:
                lane_data = _coarse_lane(tmp, grade, data, loc, chosen, _ticks(data, loc, chosen))
                joins = dict(_COARSE_LANES) if bounds is True else {name: "level" for name in models}
                spread = {name: {**({} if bounds is True else models[name]), "fill_model": _COARSE_MODEL,
                                 "_queue_join": join} for name, join in joins.items()}
                kw = {**kwargs, "fill_model": _COARSE_MODEL, "_queue_join": "level"}
                main = backtest(strategy, lane_data, markets=markets, bounds=spread or False, **kw)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    main.data_grade = grade.label
    for r in (main.bounds or {}).values():
        r.data_grade = grade.label
    if main.journal is not None and main.run_id is not None:
        from ..reports import _write_bands, _write_grade

        if main.bounds:
            _write_bands(main.journal, main.run_id, main._bands())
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
    """A frame given as data, in the recorder's columns, its rows of ``kinds``
    (without ``seq``: a run of rows of one market and kind at one time is one
    message, as the backtest reads a frame)."""
    pd = _pd()
    frame = pd.DataFrame(data) if isinstance(data, dict) else data.copy()
    frame = frame.rename(columns={"ts": "recorded_at", "market": "market_id"})
    if "exchange" not in frame:
        frame["exchange"] = ""
    for col in ("aggressor", "trade_id", "side"):
        if col not in frame:
            frame[col] = ""
    frame["recorded_at"] = frame["recorded_at"].astype("float64")
    frame["timestamp"] = frame["recorded_at"]
    frame["kind"] = frame["kind"].astype(str).str.lower()
    if "seq" not in frame:
        key = frame[["recorded_at", "market_id", "kind"]]
        frame["seq"] = (key != key.shift()).any(axis=1).cumsum() - 1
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


def _coarse_lane(tmp: str, grade: Grade, data: Any, loc: Any, chosen: set[str] | None,
                 ticks: dict[str, float]) -> Any:
    """The rows of a trades or candles grade: a frame for a frame, a dataset
    (beside the data's market events) for a dataset."""
    if loc is None:
        return _as_frame(trades_rows(_frame_of(data, ("trade",)), ticks))
    ids = _ids(loc, chosen)
    if grade.name == "trades":
        tables = trades_rows(_read(loc, "trades", ids), ticks)
    else:
        tables = candles_rows(_read(loc, "candles", ids), ticks)
    root = os.path.join(tmp, "rows")
    _write_lane(root, loc, ids, tables)
    return root


def _snapshot_lane(tmp: str, data: Any, loc: Any, chosen: set[str] | None) -> Any:
    """The data with the prints no recorded print explains added (the optimistic lane of a snapshot grade)."""
    pd = _pd()
    trade_cols = ["seq", "market_id", "exchange", "trade_id", "price", "size", "aggressor", "timestamp",
                  "recorded_at"]
    book_cols = ["seq", "market_id", "exchange", "kind", "side", "price", "size", "timestamp", "recorded_at"]
    if loc is None:
        ids: set[str] = set()
        book = _frame_of(data, ("snapshot", "book")).assign(kind="snapshot")
        trades = _frame_of(data, ("trade",))
    else:
        ids = _ids(loc, chosen)
        book = _read(loc, "book_updates", ids)
        trades = _read(loc, "trades", ids) if loc.isdir("trades") else pd.DataFrame(columns=trade_cols)
    extra = snapshot_prints(book, trades)
    # One numbering over both tables, each book one message after the prints before it.
    book = book.sort_values(["recorded_at", "seq"], kind="stable").reset_index(drop=True)
    all_trades = pd.concat([trades[trade_cols[1:]], extra[trade_cols[1:]]], ignore_index=True)
    merged = pd.concat([book[book_cols].assign(_t=1, _k=book["seq"]), all_trades.assign(_t=0, _k=0)],
                       ignore_index=True)
    merged = merged.sort_values(["recorded_at", "_t", "_k"], kind="stable").reset_index(drop=True)
    msg = (merged["_t"] != merged["_t"].shift()) | (merged["_k"] != merged["_k"].shift()) | (merged["_t"] == 0)
    merged["seq"] = msg.cumsum() - 1
    tables = {"book_updates": merged[merged["_t"] == 1][book_cols],
              "trades": merged[merged["_t"] == 0][trade_cols].fillna({"trade_id": "", "aggressor": ""})}
    if loc is None:
        return _as_frame(tables)
    root = os.path.join(tmp, "optimistic")
    _write_lane(root, loc, ids, tables)
    return root
