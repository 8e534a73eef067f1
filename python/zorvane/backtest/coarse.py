"""Backtests on data coarser than a recorded book, honest about it: what the
data can support (its grade) and fill models to match, each run as a band.

Grades (``result.data_grade``):

* ``"book"``: book changes (deltas) as they streamed: the book simulator as
  ever.
* ``"snapshots_<n>s"``: whole books only, about ``n`` seconds apart (a
  Kalshi poll, a 1-second L2 snapshot set), with the trade listing beside
  them or not. The strategy sees each book and, between two books, what
  each print reveals when it happens, the prints of one time told together
  after the last of them (one sweep) (:func:`_touch_changes`: a buy at p
  took the asks below p and that much of the ask at p; a level used up by
  prints at it stands, more having joined it; a print where no level showed
  shows one of its size; only a print through a price takes its level
  away). The chosen model fills (by default the queue model, a level's net
  decrease between two books taken from ahead of a resting order: the
  newcomers, who queue behind it, make up for the cancels behind it); with
  ``bounds=True``, on books an archive sampled, the proven lane over the
  same rows stands behind everything at its level and fills only from a
  print through its price (the size a book showed is an old count by the
  time a print comes: the prints at the price may have gone to those who
  joined since); the pessimistic lane is
  pessimistic about adverse fills: a resting order stands behind everything
  at its level and fills only from a print through its price, and each
  print the market then went through comes a tick through its price
  (:func:`adverse_prints`: the move that followed it, taken at once), so an
  order the data cannot place in the queue is filled just before the price
  runs through it, never before the price comes back; the optimistic lane puts a resting order at the front of
  its level when it joins, takes every decrease from the front, takes each
  decrease of a best level that no print explains as a print at that price
  (a trade between two books nobody recorded) and shows the level a print
  traded with where the book had none just before the print. Sampled books
  without prints: the pessimistic lane's prints stand for the books'
  changes (each decrease of a best level a print at it,
  :func:`snapshot_prints`, each move of a touch through its price a sweep,
  :func:`swept_prints`, when the next book comes), moved as above. Recorded
  books (a stream replayed as it came) keep the queue moved only by prints
  as the pessimistic lane.
* ``"trades"``: prints only (a venue's trade history). A print-through
  model on a book made from the prints: each print comes after the book it
  leaves (so a taker sent on the print meets that touch): the touch at the
  print's price on the side it took (a buy took the ask at its price; a
  print without a side is classed by the tick before it), the other side a
  tick off (the pessimistic and proven lanes: where that side's own last
  print showed it, the widest touch the prints allow), and every price of
  the grid within 100 ticks of it showing the depth the prints suggest
  (never seen): the median of the volume the market's last 50 touch levels
  traded before they gave way (a run of prints at one price and side is one
  level's life). The queue ahead of a resting order at p is unknown: the
  optimistic lane puts it at the front (any print at p fills it, up to the
  print's size), the middle lane (the run's own result) behind the size
  shown at p, the proven lane behind everything (only a print through p
  fills it, then in whole), and the pessimistic lane behind everything with
  each print the market then went through moved a tick through its price
  (:func:`adverse_prints`; the book it leaves stays at the print's own
  price): every fill the prints cannot rule out that the price then ran
  through, none that it came back from. In every lane an order fills when a
  later touch crosses it, and a taker fills at the touch shown.
* ``"candles"``: bars only (a venue's OHLC of the YES bid, ask and trades,
  the dataset's ``candles`` table). The middle lane: at each bar's end two
  prints stand for the bar's range (a sell at the lowest the ask or a trade
  reached, a buy at the highest the bid or a trade reached, each of the
  bar's volume, a lot when it traded none), then a book of the bar's
  closing bid and ask, every price near them showing half the bar's volume:
  an order fills only when the bar's range's volume at its price went past
  the size shown. The bounding lanes offer each bar's volume at its
  extremes (:func:`candles_bound_rows`): bought at the bottom and sold at
  the top (optimistic), or the other way round (pessimistic).

In the ``trades`` and ``candles`` grades the books a strategy sees are the
model's, and every lane runs the level-walking fill model
(``fill_model="deterministic"``: a print through an order's price fills
all of it); the lanes sharing the middle lane's rows run in one pass over
them (a temporary dataset beside the data's order rules and resolutions),
the others (the trades grade's pessimistic and proven lanes, the candles
grade's bounding lanes) on their own. In the ``snapshots`` grade the
pessimistic and optimistic lanes run on their own. Only the run's own lane
is journalled. The band (``result.band``) is the least and the most of a
figure over every lane: the proven lane bounds the fills from below where
the pessimistic one, taking every adverse fill, has more.
Memory: the chosen markets' rows of a coarse grade are read whole.
"""

from __future__ import annotations

import contextlib
import importlib
import math
import os
import re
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
        parts.append(_read_file(loc, f, columns).to_pandas())
    if not parts:
        return pd.DataFrame(columns=columns or [])
    frame = pd.concat(parts, ignore_index=True)
    if ids is not None and "market_id" in frame:
        frame = frame[frame["market_id"].isin(ids)]
    return frame


def _read_file(loc: Any, path: str, columns: list[str] | None = None) -> Any:
    """A dataset file's rows, or ValueError naming it (a damaged page, a file cut short)."""
    from ..data import _pyarrow

    pa = _pyarrow()
    try:
        return loc.parquet(path).read(columns=columns)
    except (OSError, pa.ArrowException) as exc:
        from ..storage import redact

        raise ValueError(f"{path}: cannot be read as Parquet ({redact(str(exc))})") from None


def _has_deltas(loc: Any, ids: set[str] | None, footers: dict[str, Any] | None = None) -> bool | None:
    """Whether the markets' book_updates hold a delta (None: no book rows at all); the
    footers read natively are added to ``footers`` (by path)."""
    from ..data import _pyarrow, list_files
    from .reading import _native_kinds

    files = list_files(loc, "book_updates", markets=sorted(ids) if ids is not None else None)
    if not files:
        return None
    pa = None
    for f in files:
        # A local file the native reader reads: no pyarrow import (most of a first run's wait for its data).
        native = _native_kinds(f, loc, footers)
        if native is not None:
            if native:
                return True
            continue
        pa = pa or _pyarrow()
        try:
            kinds = loc.parquet(f, read_dictionary=["kind"]).read(columns=["kind"]).column("kind")
        except (OSError, pa.ArrowException) as exc:
            from ..storage import redact

            raise ValueError(f"{f}: cannot be read as Parquet ({redact(str(exc))})") from None
        for chunk in kinds.chunks:
            if _holds_delta(pa, chunk):
                return True
    return False


def _holds_delta(pa: Any, chunk: Any) -> bool:
    """Whether a chunk of the kind column holds "delta". Read as a dictionary (the
    files store it so), only its few values are compared: comparing a text with
    pyarrow's compute imports pandas, half a second of a script's first backtest."""
    if pa.types.is_dictionary(chunk.type):
        # As text or as bytes (a cast would import pyarrow's compute too)
        wanted = [k for k, v in enumerate(chunk.dictionary.to_pylist()) if v in ("delta", b"delta")]
        if not wanted:
            return False
        from .reading import _numbers

        return bool(_np().isin(_numbers(chunk.indices, "float64"), wanted).any())
    pa = _pa()
    return bool(pa.compute.any(pa.compute.equal(chunk.cast(pa.string()), "delta")).as_py())


def _pa() -> Any:
    from ..data import _pyarrow

    pa = _pyarrow()
    importlib.import_module("pyarrow.compute")

    return pa


def grade_of(data: Any, chosen: set[str] | None, requested: str | None = None,
             footers: dict[str, Any] | None = None) -> Grade:
    """The grade of ``data`` for the markets ``chosen`` (None: all), or the
    one ``requested`` (a grade's name) when the data supports it. The local
    files' footers it reads natively are added to ``footers`` (by path), for
    the run's reader."""
    if requested is not None and requested not in GRADES:
        raise ValueError(f"data_grade must be one of {', '.join(GRADES)} (or None: from the data), "
                         f"not {requested!r}")
    loc = _location(data)
    if loc is None:
        grade = _frame_grade(data)
    else:
        grade = _dataset_grade(loc, chosen, footers)
    if requested is None or requested == grade.name:
        return grade
    if requested == "book" and grade.name == "snapshots":
        # Whole books replayed as a book (as every backtest of them did): the band as ever, the label kept.
        return Grade("book", grade.label, grade.interval)
    order = {g: i for i, g in enumerate(GRADES)}
    if order[requested] < order[grade.name]:
        raise ValueError(f"data_grade={requested!r}: the data holds {grade.label} only, nothing finer")
    # A coarser grade replays its own table: the data must hold it.
    table = {"trades": "trades", "candles": "candles"}.get(requested)
    if table is not None and loc is not None and not loc.isdir(table):
        raise ValueError(f"data_grade={requested!r}: the data holds no {table} table (it holds {grade.label}); "
                         f"import the venue's {'bars' if table == 'candles' else 'trades'} or leave data_grade "
                         "unset")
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


def _dataset_grade(loc: Any, chosen: set[str] | None, footers: dict[str, Any] | None = None) -> Grade:
    has_book = loc.isdir("book_updates")
    has_trades = loc.isdir("trades")
    if has_book or has_trades:
        ids = _market_ids(loc, chosen, tuple(t for t in ("book_updates", "trades") if loc.isdir(t)))
        deltas = _has_deltas(loc, ids, footers) if has_book else None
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
        c["timestamp"].append(kw.get("venue_t", t))
        c["recorded_at"].append(t)
        c["table"].append(table)
        for k in ("kind", "side", "trade_id", "aggressor"):
            c[k].append(kw.get(k, ""))
        c["price"].append(kw.get("price", math.nan))
        c["size"].append(kw.get("size", math.nan))

    def print_(self, market: str, venue: str, t: float, price: float, size: float, aggressor: str,
               trade_id: str = "", venue_t: float | None = None) -> None:
        self._add("trades", market, venue, t, price=price, size=size, aggressor=aggressor, trade_id=trade_id,
                  venue_t=t if venue_t is None else venue_t)
        self.seq += 1

    def book(self, market: str, venue: str, t: float, bids: Iterable[tuple[float, float]],
             asks: Iterable[tuple[float, float]], venue_t: float | None = None) -> None:
        levels = [("bid", p, s) for p, s in bids] + [("ask", p, s) for p, s in asks] or [("", math.nan, math.nan)]
        for side, p, s in levels:
            self._add("book_updates", market, venue, t, kind="snapshot", side=side, price=p, size=s,
                      venue_t=t if venue_t is None else venue_t)
        self.seq += 1

    def changes(self, market: str, venue: str, t: float, levels: Iterable[tuple[str, float, float]],
                venue_t: float | None = None) -> None:
        """One delta message: (side, price, size) levels, size 0 removing one."""
        for side, p, s in levels:
            self._add("book_updates", market, venue, t, kind="delta", side=side, price=p, size=s,
                      venue_t=t if venue_t is None else venue_t)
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


def trades_rows(trades: Any, ticks: dict[str, float], sided: bool = False) -> dict[str, Any]:
    """The ``trades`` grade's rows: each print as it was, after the book it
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
        sides = _sides(g["book_price"].tolist() if "book_price" in g else prices, g["aggressor"].tolist())
        # The touch each print leaves (a pessimistic lane's print moved through its price leaves the touch at it).
        touches = g["book_price"].tolist() if "book_price" in g else prices
        depth = _level_depths(prices, sizes, sides)
        ids = g["trade_id"].fillna("").tolist() if "trade_id" in g else [""] * len(g)
        times = g["recorded_at"].tolist()
        venue_times = g["timestamp"].tolist() if "timestamp" in g else times
        last = {"buy": math.nan, "sell": math.nan}
        for t, vt, p, s, a, tid, d, at in zip(times, venue_times, prices, sizes, sides, ids, depth, touches):
            # The book the print leaves comes first: a strategy acting on the print (a taker sent from
            # on_trade) meets the touch the print left, not the one before it.
            bid, ask = (at - tick, at) if a == "buy" else (at, at + tick)
            last[a] = at
            if sided:
                # Each side where its own last print showed it (a sell shows the bid, a buy the ask), as wide
                # as the prints allow: the other side only a tick off when its last print is through this one.
                if a == "buy" and last["sell"] < at - tick / 2:
                    bid = last["sell"]
                elif a == "sell" and last["buy"] > at + tick / 2:
                    ask = last["buy"]
            bids, asks = _ladder(bid, ask, tick)
            rows.book(market, venue, t, [(x, d) for x in bids], [(x, d) for x in asks], vt)
            rows.print_(market, venue, t, p, s, a, tid, vt)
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


#: The most turns a bar's bounding lanes give a strategy: one a second of the bar.
_TURNS_PER_SECOND = 1.0


def candles_bound_rows(bars: Any, ticks: dict[str, float], lane: str) -> dict[str, Any]:
    """A ``candles`` grade's bounding lanes: each bar's volume offered to the
    strategy at the bar's extremes, as turns spread over the bar (one a
    second, one a lot of the volume at most: the bar cannot show more). A
    turn is a book then one print, alternating sides, each side's prints
    adding up to the bar's volume (either side may have taken all of it). ``"optimistic"``: the book shows the lowest price a
    seller could have met (the bid's or a trade's low) as the bid and the
    highest a buyer could have met (the ask's or a trade's high) as the ask,
    and the sells print at the low, the buys at the high: a maker there buys
    at the bar's bottom and sells at its top, as often as the volume allows.
    ``"pessimistic"``: the other way round: the book stands at the bar's top
    (the highest bid or trade) when a sell prints there and at its bottom
    (the lowest ask or trade) when a buy prints there: bought at the top,
    sold at the bottom. Each bar ends with its closing book."""
    rows = _Rows()
    np = _np()

    def num(v: Any) -> float:
        return float(v) if v is not None and v == v else math.nan

    for (market, venue), g in bars.sort_values("ts", kind="stable").groupby(["market_id", "exchange"], sort=False):
        prices = np.concatenate([g[c].to_numpy(dtype=np.float64) for c in ("yes_bid_close", "yes_ask_close",
                                                                             "price_close")])
        tick = ticks.get(market) or _tick_of(prices, None)
        last_t = math.nan
        for r in g.itertuples(index=False):
            t = float(r.ts)
            span = num(getattr(r, "interval_s", math.nan))
            start = t - span if span == span and span > 0 else (last_t if last_t == last_t else t)
            start = max(start, last_t) if last_t == last_t else start
            last_t = t
            volume = num(r.volume)
            if lane == "optimistic":
                low = np.nanmin([num(r.yes_bid_low), num(r.price_low), np.inf])
                high = np.nanmax([num(r.yes_ask_high), num(r.price_high), -np.inf])
            else:
                low = np.nanmin([num(r.yes_ask_low), num(r.price_low), np.inf])
                high = np.nanmax([num(r.yes_bid_high), num(r.price_high), -np.inf])
            if volume > 0 and 0 < low < 1 and 0 < high < 1:
                # Each side may have had the whole volume (the bar does not say which side took it).
                turns = int(max(2, min(2 * math.ceil(volume), math.floor((t - start) * _TURNS_PER_SECOND))))
                per_side = {True: volume / ((turns + 1) // 2), False: volume / (turns // 2)}
                for k in range(turns):
                    at = start + (t - start) * (k + 1) / (turns + 1)
                    sell = k % 2 == 0
                    size = per_side[sell]
                    if lane == "optimistic":
                        bid, ask = min(low, high - tick), max(high, low + tick)
                        p = low if sell else high
                    elif sell:
                        bid, ask, p = high, high + tick, high
                    else:
                        bid, ask, p = low - tick, low, low
                    if not (0 < bid < ask < 1):
                        continue
                    d = max(size, 1.0)
                    bids, asks = _ladder(float(bid), float(ask), tick)
                    rows.book(market, venue, at, [(x, d) for x in bids], [(x, d) for x in asks])
                    rows.print_(market, venue, at, float(p), size, "sell" if sell else "buy")
            bid, ask = num(r.yes_bid_close), num(r.yes_ask_close)
            if 0 < bid < ask < 1:
                d = max(volume / 2.0, 1.0) if volume == volume else 1.0
                bids, asks = _ladder(bid, ask, tick)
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


def swept_prints(book: Any) -> Any:
    """Prints standing for each move of a touch through its price between
    two books of a market with no prints beside them (a pessimistic lane's):
    where the best bid (ask) of a book is gone from the next and the next
    one's best stands below (above) it, a sell (buy) at that next best price
    (a tick through the old one when that side is empty) of all the size the
    book before showed above (below) it, when the next book comes: every
    order the move went through taken by it, at its own price."""
    pd = _pd()
    out: dict[str, list[Any]] = {k: [] for k in ("market_id", "exchange", "price", "size", "aggressor",
                                                 "recorded_at", "timestamp", "trade_id")}
    snaps = book.sort_values(["recorded_at", "seq"], kind="stable")
    for (market, venue), g in snaps.groupby(["market_id", "exchange"], sort=False):
        tick = _tick_of(g["price"].to_numpy(), None)
        prev = None
        for (_seq, t), b in g.groupby(["seq", "recorded_at"], sort=False):
            levels = [(side, p, q) for side, p, q in zip(b["side"], b["price"], b["size"])
                      if p == p and q == q and q > 0]
            bids = {round(p, 9): q for side, p, q in levels if side == "bid"}
            asks = {round(p, 9): q for side, p, q in levels if side == "ask"}
            if prev is not None:
                pbids, pasks = prev
                for before, now, aggressor in ((pbids, bids, "sell"), (pasks, asks, "buy")):
                    if not before:
                        continue
                    sign = 1.0 if aggressor == "sell" else -1.0  # a bid's better prices are higher
                    best = max(before) if aggressor == "sell" else min(before)
                    if best in now:
                        continue
                    if now:
                        to = max(now) if aggressor == "sell" else min(now)
                        if sign * (to - best) >= 0:
                            continue  # the touch moved the other way: no move through it
                    else:
                        to = round(best - sign * tick, 9)
                        if not 0 < to < 1:
                            continue
                    size = sum(q for p, q in before.items() if sign * (p - to) > 1e-9)
                    for k, v in (("market_id", market), ("exchange", venue), ("price", to), ("size", size),
                                 ("aggressor", aggressor), ("recorded_at", float(t)), ("timestamp", float(t)),
                                 ("trade_id", "")):
                        out[k].append(v)
            prev = (bids, asks)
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
                t = _read_file(loc, f)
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
#: The queue function of a snapshot grade's middle lane when the run names no model of its own. A level's
#: change between two books is net: newcomers (who queue behind a resting order) make up for cancels, and
#: the proportional split of what is left, meant for one cancel at a time, then moves the order up too
#: little. Where the orders behind it turn over (the cancels behind made up by newcomers), the net decrease
#: of its level is what left ahead of it: all of it taken from the front.
_SNAPSHOT_QUEUE_FUNC = "optimistic"
#: A snapshot grade's proven lane (sampled books beside prints): the fills the prints prove.
_PROVEN = {"fill_model": _COARSE_MODEL, "_queue_join": "behind"}


def _snapshot_middle(kwargs: dict[str, Any], spread: dict[str, dict[str, Any]]) -> tuple[dict[str, Any],
                                                                                         dict[str, dict[str, Any]]]:
    """A snapshot grade's middle lane's settings (and its bounds' beside it):
    the queue model's cancels as whole books show them, unless the run names
    its own model or queue function; a bound that names no queue function
    keeps the queue model's usual one."""
    if kwargs.get("fill_model", "queue") != "queue" or "fill_queue_func" in kwargs:
        return kwargs, spread
    return ({**kwargs, "fill_queue_func": _SNAPSHOT_QUEUE_FUNC},
            {name: over if over.get("fill_model", "queue") != "queue" else {"fill_queue_func": "power", **over}
             for name, over in spread.items()})
#: The bounding lanes of a grade that run on rows of their own (with bounds=True), and where they join queues:
#: the trades grade's pessimistic lane (the prints it went through moved through, see adverse_prints) and its
#: proven lane (the prints as they are) on the widest touch the prints allow, behind everything; the candles
#: grade's lanes on the bar's extremes, at the front of the level (the turns stand for the bar's volume).
_OWN_ROWS = {("trades", "pessimistic"): "behind", ("trades", "proven"): "behind",
             ("candles", "pessimistic"): "front", ("candles", "optimistic"): "front"}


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
                # The chosen model and the queue moved only by prints over the books and what the prints between
                # them reveal, in one pass; the pessimistic lane (the moves the prints went on to make taken at
                # once) and the optimistic one (the prints nobody recorded too) each on its own.
                copy = _copy_strategy(strategy, "optimistic") if bounds is True else None
                # The prints between two books move the touch; without prints the data is replayed as it is.
                try:
                    # Whose books they are matters to the rows when prints come between them, and to the bounds.
                    has_prints = _has_prints(data, loc, chosen)
                    sampled = (has_prints or bounds is True) and _reveals_prints(data, loc, chosen)
                    reveal = sampled and has_prints
                    rows = _snapshot_lane(tmp, data, loc, chosen) if reveal else data
                except _Unreadable:
                    sampled = reveal = False
                    rows = data  # times the replay cannot read: its own refusal names them
                if bounds is not True:
                    spread = models
                elif sampled:
                    # Behind everything at its level: only a print through its price fills it (then in whole).
                    # The size a book shows at a price is an old count (others join between two books) and
                    # prints at the price may have gone to them: the queue moved by those prints fills the
                    # order sooner than the market did, where books are far apart next to the prints.
                    spread = {"proven": dict(_PROVEN)}
                else:
                    spread = {"pessimistic": dict(_PESSIMISTIC)}
                adverse = _copy_strategy(strategy, "pessimistic") if bounds is True and sampled else None
                middle, spread = _snapshot_middle(kwargs, spread)
                main = backtest(strategy, rows, markets=markets, bounds=spread or False, **middle)
                lanes = dict(main.bounds or {})
                quiet = {k: v for k, v in kwargs.items() if k not in ("db_path", "journal_commit_every", "progress")}
                if adverse is not None:
                    # Behind everything at its level, filled only by a print through its price, each print the
                    # market then went through taken as going through at once.
                    kw = {**quiet, "fill_model": _COARSE_MODEL, "_queue_join": "behind"}
                    lanes["pessimistic"] = backtest(adverse, _snapshot_lane(tmp, data, loc, chosen, lane="pessimistic"),
                                                    markets=markets, bounds=False, progress=False, **kw)
                if copy is not None:
                    # The most the data allows: every decrease a trade, and the order at the front of its
                    # level when it joins (the size shown may have gone at once after the book was taken).
                    kw = {**quiet, **_OPTIMISTIC, "_queue_join": "front"}
                    lanes["optimistic"] = backtest(copy, _snapshot_lane(tmp, data, loc, chosen, lane="optimistic"),
                                                   markets=markets, bounds=False, progress=False, **kw)
                if lanes:
                    main.bounds = {name: lanes[name] for name in ("pessimistic", "optimistic", *lanes)
                                   if name in lanes}
            else:
                ticks = _ticks(data, loc, chosen)
                lane_data = _coarse_lane(tmp, grade, data, loc, chosen, ticks)
                joins = dict(_COARSE_LANES) if bounds is True else {name: "level" for name in models}
                if bounds is True and grade.name == "trades":
                    joins["proven"] = "behind"
                # With bounds=True a lane with rows of its own (the prints' widest touch, a bar's extremes) runs
                # on its own after the middle one; the others share the middle lane's pass.
                own = [name for name in list(joins) if bounds is True and (grade.name, name) in _OWN_ROWS]
                for name in own:
                    del joins[name]
                spread = {name: {**({} if bounds is True else models[name]), "fill_model": _COARSE_MODEL,
                                 "_queue_join": join} for name, join in joins.items()}
                copies = {name: _copy_strategy(strategy, name) for name in own}
                kw = {**kwargs, "fill_model": _COARSE_MODEL, "_queue_join": "level"}
                main = backtest(strategy, lane_data, markets=markets, bounds=spread or False, **kw)
                quiet = {k: v for k, v in kw.items() if k not in ("db_path", "journal_commit_every", "progress")}
                lanes = dict(main.bounds or {})
                for name in own:
                    rows = _coarse_lane(tmp, grade, data, loc, chosen, ticks, name)
                    lanes[name] = backtest(copies[name], rows, markets=markets, bounds=False, progress=False,
                                           **{**quiet, "_queue_join": _OWN_ROWS[grade.name, name]})
                if lanes:
                    main.bounds = {name: lanes[name] for name in ("pessimistic", "optimistic", *lanes)
                                   if name in lanes}
    except ValueError as exc:
        # A lane's rows are made in a directory of our own: a row it refuses is the dataset's.
        if tmp not in str(exc):
            raise
        raise ValueError(_dataset_named(str(exc), tmp, data, grade.name)) from None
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


def _dataset_named(message: str, tmp: str, data: Any, grade: str) -> str:
    """A refusal naming a file of a lane's own rows, told of the dataset's
    rows they were made from: its partition (same table, day and market) in
    the dataset, as this grade replays it."""
    base = str(data).rstrip("/") if isinstance(data, (str, os.PathLike)) else "the dataset"

    def where(m: "re.Match[str]") -> str:
        parts = [p for p in m.group(1).split("/") if p]
        if parts and parts[0].startswith("rows-"):
            parts = parts[1:]  # the lane's own directory
        if parts and parts[-1].endswith(".parquet"):
            parts = parts[:-1]
        if parts and grade in ("trades", "candles"):
            parts[0] = grade  # the lane's books are made from the grade's table, partitioned alike
        return f"{base}/{'/'.join(parts)}/ (its rows as the {grade} grade replays them)"

    if re.match(re.escape(tmp) + r"(/rows-[^/\s]*)?/? holds no market data", message):
        # The lane made no row at all: every one of the dataset's was one a replay cannot take.
        return (f"{base}: its {grade} hold no row a backtest can replay (a {grade[:-1]} needs a finite price, "
                f"and a {'print a size above 0' if grade == 'trades' else 'bar its high, low and close'}); "
                "re-import them or choose other markets")
    return re.sub(re.escape(tmp) + r"(/[^:\s]*)?", lambda m: where(m) if m.group(1) else base, message)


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


class _Unreadable(Exception):
    """A frame's times the replay will refuse (by name) when it reads them."""


def _frame_of(data: Any, kinds: tuple[str, ...]) -> Any:
    """A frame given as data, in the recorder's columns, its rows of ``kinds``
    (without ``seq``: a run of rows of one market and kind at one time is one
    message, as the backtest reads a frame)."""
    pd = _pd()
    try:
        frame = pd.DataFrame(data) if isinstance(data, dict) else data.copy()
    except (TypeError, ValueError) as exc:
        raise _Unreadable from exc
    frame = frame.rename(columns={"ts": "recorded_at", "market": "market_id"})
    if "exchange" not in frame:
        frame["exchange"] = ""
    for col in ("aggressor", "trade_id", "side"):
        if col not in frame:
            frame[col] = ""
    from .inputs import _float_times

    # Times as the replay reads them (datetimes, ISO text, numbers).
    try:
        frame["recorded_at"] = _np().asarray(_float_times(frame["recorded_at"]), dtype="float64")
    except (TypeError, ValueError) as exc:
        raise _Unreadable from exc
    if "timestamp" in frame:
        try:
            frame["timestamp"] = _np().asarray(_float_times(frame["timestamp"]), dtype="float64")
        except (TypeError, ValueError) as exc:
            raise _Unreadable from exc
    else:
        frame["timestamp"] = math.nan  # the venue's time, not given
    frame["kind"] = frame["kind"].astype(str).str.lower()
    if "seq" not in frame:
        key = frame[["recorded_at", "market_id", "kind"]]
        frame["seq"] = (key != key.shift()).any(axis=1).cumsum() - 1
    return frame[frame["kind"].isin(kinds)]


def _as_frame(tables: dict[str, Any]) -> Any:
    """A lane's tables as rows a backtest takes from a frame."""
    pd = _pd()
    book = tables["book_updates"]
    trades = tables["trades"].assign(kind="trade", side="")
    cols = ["seq", "recorded_at", "timestamp", "market_id", "exchange", "kind", "side", "price", "size", "aggressor"]
    book = book.assign(aggressor="")
    frame = pd.concat([trades[cols], book[cols]], ignore_index=True).sort_values(["recorded_at", "seq"],
                                                                                 kind="stable")
    return frame.rename(columns={"recorded_at": "ts", "market_id": "market"}).reset_index(drop=True)


def adverse_prints(trades: Any, ticks: dict[str, float]) -> Any:
    """The prints a pessimistic lane fills by: each print the market then
    went through (the first later print at another price is beyond it: below a
    sell's price, above a buy's) moved a tick through its price, as if the
    move had come with it: a resting order at the print's price is taken by
    it, just before the move that runs through it."""
    np = _np()
    if not len(trades):
        return trades
    out = trades.sort_values(["recorded_at", "seq"] if "seq" in trades else ["recorded_at"], kind="stable")
    out = out.reset_index(drop=True)
    prices = out["price"].to_numpy(dtype=np.float64).copy()
    markets = out["market_id"].astype(str).to_numpy()
    aggressors = out["aggressor"].tolist() if "aggressor" in out else [""] * len(out)
    for market in dict.fromkeys(markets.tolist()):
        idx = np.flatnonzero((markets == market) & np.isfinite(prices) & (prices > 0) & (prices < 1))
        if not len(idx):
            continue
        p = prices[idx]
        tick = ticks.get(market) or _tick_of(p, None)
        sides = _sides(p.tolist(), [aggressors[i] for i in idx])
        # Backwards: the first later price other than each print's.
        beyond = np.full(len(p), np.nan)
        for k in range(len(p) - 2, -1, -1):
            beyond[k] = p[k + 1] if abs(p[k + 1] - p[k]) > 1e-9 else beyond[k + 1]
        for k in range(len(p)):
            if sides[k] == "sell" and beyond[k] < p[k] - 1e-9 and p[k] - tick > tick / 2:
                prices[idx[k]] = round(p[k] - tick, 10)
            elif sides[k] == "buy" and beyond[k] > p[k] + 1e-9 and p[k] + tick < 1 - tick / 2:
                prices[idx[k]] = round(p[k] + tick, 10)
    return out.assign(price=prices, book_price=out["price"])


def _coarse_lane(tmp: str, grade: Grade, data: Any, loc: Any, chosen: set[str] | None,
                 ticks: dict[str, float], lane: str = "middle") -> Any:
    """The rows of a trades or candles grade's ``lane`` (the middle one's
    are shared by the lanes without rows of their own): a frame for a frame,
    a dataset (beside the data's market events) for a dataset."""
    sided = lane in ("pessimistic", "proven")
    moved = adverse_prints if lane == "pessimistic" else (lambda prints, _tick_sizes: prints)
    if loc is None:
        return _as_frame(trades_rows(moved(_frame_of(data, ("trade",)), ticks), ticks, sided))
    ids = _ids(loc, chosen)
    if grade.name == "trades":
        tables = trades_rows(moved(_read(loc, "trades", ids), ticks), ticks, sided)
    elif lane == "middle":
        tables = candles_rows(_read(loc, "candles", ids), ticks)
    else:
        tables = candles_bound_rows(_read(loc, "candles", ids), ticks, lane)
    root = os.path.join(tmp, "rows-" + lane)
    _write_lane(root, loc, ids, tables)
    return root


def _touch_changes(bids: dict[float, float], asks: dict[float, float], price: float, size: float,
                   aggressor: str) -> list[tuple[str, float, float]]:
    """What one print reveals of the book when it happens, applied to
    ``bids`` and ``asks`` (price -> size) and returned as delta levels: a buy
    at p took the asks below p and ``size`` of the ask at p (an ask at p the
    book did not show stood there, ``size`` at least), and no bid at or above
    p can have stood (it would have met that ask); a sell the other way
    round. Nothing else is known until the next book."""
    out: list[tuple[str, float, float]] = []
    eps = 1e-9
    if aggressor == "buy":
        took, took_side, other, other_side = asks, "ask", bids, "bid"
        through = [q for q in took if q < price - eps]
        beyond = [q for q in other if q > price - eps]
    else:
        took, took_side, other, other_side = bids, "bid", asks, "ask"
        through = [q for q in took if q > price + eps]
        beyond = [q for q in other if q < price + eps]
    for q in through:
        del took[q]
        out.append((took_side, q, 0.0))
    for q in beyond:
        del other[q]
        out.append((other_side, q, 0.0))
    at = next((q for q in took if abs(q - price) <= eps), None)
    if at is None:
        # A level the book did not show stood there (a newcomer, or the touch moved): at least the print's
        # size did; that is all that is known of it.
        took[round(price, 9)] = size
        out.append((took_side, price, size))
    elif took[at] - size > eps:
        took[at] -= size
        out.append((took_side, at, took[at]))
    # A print of all the level showed, or more, says more had joined it since (what is left is not known): the
    # level stands as shown until a print goes through its price.
    return out


def _print_side(aggressor: Any, price: float, bids: dict[float, float], asks: dict[float, float]) -> str | None:
    """A print's taker side: as given, else from the book it met (at or
    through the ask: a buy; at or through the bid: a sell; inside: unknown)."""
    a = str(aggressor or "").lower()
    if a in ("buy", "sell"):
        return a
    if asks and price >= min(asks) - 1e-9:
        return "buy"
    if bids and price <= max(bids) + 1e-9:
        return "sell"
    return None


def snapshot_rows(book: Any, trades: Any, extra: Any = None, reveal: bool = False) -> dict[str, Any]:
    """A snapshot grade's rows: each book as it was, each print, and after a
    print between two books the touch changes it reveals
    (:func:`_touch_changes` on the last book and the prints since) as a
    delta, once the prints of its time are all told (one sweep); ``extra`` prints (the optimistic lane's
    unexplained decreases) come just before the book that showed them."""
    np = _np()
    rows = _Rows()
    cols = ["market_id", "exchange", "price", "size", "aggressor", "recorded_at", "timestamp", "trade_id"]
    parts = [trades[cols].assign(_e=0)] if len(trades) else []
    if extra is not None and len(extra):
        parts.append(extra[cols].assign(_e=1))
    pd = _pd()
    prints = pd.concat(parts, ignore_index=True) if parts else pd.DataFrame(columns=[*cols, "_e"])
    snaps = book.sort_values(["recorded_at", "seq"], kind="stable")
    for (market, venue), g in snaps.groupby(["market_id", "exchange"], sort=False):
        tr = prints[prints["market_id"] == market].sort_values("recorded_at", kind="stable")
        tr_t = tr["recorded_at"].to_numpy(dtype=np.float64)
        tr_rows = list(zip(tr_t.tolist(), tr["price"].tolist(), tr["size"].tolist(), tr["aggressor"].tolist(),
                           tr["trade_id"].fillna("").tolist(), tr["_e"].tolist(),
                           tr["timestamp"].to_numpy(dtype=np.float64).tolist()))
        k = 0
        bids: dict[float, float] = {}
        asks: dict[float, float] = {}
        shown = False

        # The touch changes of the prints of one time, told once they are all done: prints at one time are one
        # taker's sweep (or takers nobody could act between), which no order sent on its first print could have
        # met the rest of. Told print by print, a strategy re-quoting on each was filled again by the same sweep.
        told: dict[tuple[str, float], float] = {}
        told_at = [math.nan, math.nan]

        def tell() -> None:
            if told:
                rows.changes(market, venue, told_at[0], [(sd, q, sz) for (sd, q), sz in told.items()], told_at[1])
                told.clear()

        def flush(until: float) -> None:
            # The prints up to `until`: each, then what they reveal of the last book.
            nonlocal k
            while k < len(tr_rows) and tr_rows[k][0] <= until:
                t, p, size, a, tid, is_extra, vt = tr_rows[k]
                k += 1
                if t != told_at[0]:
                    tell()
                if not (p == p and size == size and size > 0):
                    continue
                side = _print_side(a, p, bids, asks)
                if reveal and shown and side is not None and not is_extra:
                    # The level the print traded with, where the book shows none: it stood there just before.
                    took = asks if side == "buy" else bids
                    if not any(abs(q - p) <= 1e-9 for q in took):
                        took[round(p, 9)] = size
                        rows.changes(market, venue, t, [("ask" if side == "buy" else "bid", p, size)], vt)
                rows.print_(market, venue, t, p, size, side or "", tid, vt)
                # A print at the next book's very time is in that book already.
                if shown and side is not None and not is_extra and t < until:
                    for sd, q, sz in _touch_changes(bids, asks, p, size, side):
                        told[sd, q] = sz
                    told_at[:] = [t, vt]
            tell()

        for (_seq, t), b in g.groupby(["seq", "recorded_at"], sort=False):
            flush(float(t))
            levels = [(side, p, sz) for side, p, sz in zip(b["side"], b["price"], b["size"])
                      if side in ("bid", "ask") and p == p and sz == sz and sz > 0]
            bids = {round(p, 9): sz for side, p, sz in levels if side == "bid"}
            asks = {round(p, 9): sz for side, p, sz in levels if side == "ask"}
            shown = True
            vt = float(b["timestamp"].iloc[0]) if "timestamp" in b else float(t)
            rows.book(market, venue, float(t), sorted(bids.items(), reverse=True), sorted(asks.items()), vt)
        flush(math.inf)
    return rows.tables()


def _has_prints(data: Any, loc: Any, chosen: set[str] | None) -> bool:
    """Whether the markets' data holds a print."""
    if loc is None:
        return len(_frame_of(data, ("trade",))) > 0
    from ..data import list_files

    return loc.isdir("trades") and bool(list_files(loc, "trades", markets=sorted(_ids(loc, chosen))))


def _reveals_prints(data: Any, loc: Any, chosen: set[str] | None) -> bool:
    """Whether prints between the books reveal touch changes nobody saw: books
    sampled by someone else (an archive's snapshots). A recording of a venue's
    stream is what the strategy would have been told, books and prints each when
    they came, however whole its books are: replayed as it is, as live ran."""
    if loc is None:
        return True  # a frame says nothing of where its books came from
    from ..data import list_files
    from ..data.archives._io import SOURCE_PREFIX

    for f in list_files(loc, "book_updates", markets=sorted(_ids(loc, chosen))):
        if _holds_source(loc.parquet(f, read_dictionary=["source_id"]), SOURCE_PREFIX, str(f)):
            return True
    return False


def _text(v: Any) -> str | None:
    if isinstance(v, bytes):
        try:
            return v.decode("utf-8")
        except UnicodeDecodeError:
            return None
    return v if isinstance(v, str) else None


#: A dataset writer's file: ``part-<source>.parquet`` or ``part-<source>-<first>-<last>.parquet``, its rows all
#: of that one source.
_PART = re.compile(r"part-(?P<source>[A-Za-z0-9_-]+?)(?:-\d+-\d+)?\.parquet")


def _holds_source(pq: Any, prefix: str, path: str = "") -> bool:
    """Whether a Parquet file's ``source_id`` column holds a name starting with
    ``prefix``, reading no more than it must. The names with a prefix sort
    together, so a row group's statistics (its least and greatest name, in the
    footer) settle it unless they straddle the prefix with neither end of it;
    only such a row group's column is read (a dictionary of a few names). A
    dataset writer's file holds one source and is named for it: when its first
    row group holds that one name, the file is settled by it."""
    names = pq.schema_arrow.names
    if "source_id" not in names:
        return False
    meta = pq.metadata
    col = next((j for j in range(meta.num_columns) if meta.schema.column(j).path == "source_id"), None)
    # Names of the prefix sort from the prefix up to (not including) the prefix with its last character raised.
    upper = prefix[:-1] + chr(ord(prefix[-1]) + 1)
    for i in range(meta.num_row_groups):
        group = meta.row_group(i)
        if group.num_rows == 0:
            continue
        stats = group.column(col).statistics if col is not None else None
        if stats is not None and stats.has_min_max:
            low, high = _text(stats.min), _text(stats.max)
            exact = getattr(stats, "is_min_value_exact", True) and getattr(stats, "is_max_value_exact", True)
            if low is not None and high is not None:
                if high < prefix or low >= upper:
                    continue  # every name of the group sorts before or after the prefix's
                if exact and (low.startswith(prefix) or high.startswith(prefix)):
                    return True
        elif stats is not None and stats.has_null_count and stats.null_count == group.num_rows:
            continue
        used: set[Any] = set()
        for chunk in pq.read_row_group(i, columns=["source_id"]).column("source_id").chunks:
            if hasattr(chunk, "dictionary"):
                # Only the names the rows use (a dictionary may keep names no row has).
                used.update(chunk.dictionary.take(chunk.indices.unique().drop_null()).to_pylist())
            else:
                used.update(chunk.unique().to_pylist())
        if any(isinstance(n, str) and n.startswith(prefix) for n in used):
            return True
        if i == 0:
            named = _PART.fullmatch(path.rsplit("/", 1)[-1])
            if named is not None and used == {named.group("source")}:
                return False  # the writer's file of one source, not one of the prefix's
    return False


def _snapshot_lane(tmp: str, data: Any, loc: Any, chosen: set[str] | None, lane: str = "middle") -> Any:
    """A snapshot grade's rows (:func:`snapshot_rows`): the middle lane's, the
    optimistic lane's (with the prints no recorded print explains) or the
    pessimistic lane's (the prints as :func:`adverse_prints` moves them)."""
    pd = _pd()
    trade_cols = ["seq", "market_id", "exchange", "trade_id", "price", "size", "aggressor", "timestamp",
                  "recorded_at"]
    if loc is None:
        ids: set[str] = set()
        book = _frame_of(data, ("snapshot", "book")).assign(kind="snapshot")
        trades = _frame_of(data, ("trade",))
    else:
        ids = _ids(loc, chosen)
        book = _read(loc, "book_updates", ids)
        trades = _read(loc, "trades", ids) if loc.isdir("trades") else pd.DataFrame(columns=trade_cols)
    for col in ("trade_id", "aggressor"):
        if col not in trades:
            trades[col] = ""
    if lane == "optimistic":
        tables = snapshot_rows(book, trades, snapshot_prints(book, trades), reveal=True)
    elif lane == "pessimistic" and len(trades):
        tables = snapshot_rows(book, adverse_prints(trades, _ticks(data, loc, chosen)))
    elif lane == "pessimistic":
        # No prints: each decrease of a best level stands for one, each move of a touch through its price for a
        # sweep; those the market then went through are taken as going through at once.
        implied = pd.concat([snapshot_prints(book, trades), swept_prints(book)], ignore_index=True)
        tables = snapshot_rows(book, trades, adverse_prints(implied, _ticks(data, loc, chosen)))
    else:
        tables = snapshot_rows(book, trades)
    if loc is None:
        return _as_frame(tables)
    root = os.path.join(tmp, "rows-" + lane)
    _write_lane(root, loc, ids, tables)
    return root
