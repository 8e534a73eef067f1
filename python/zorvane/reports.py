"""Journal reports: a strategy's SQLite journal as pandas DataFrames and a tear sheet.

    rep = zorvane.report("zorvane_paper.db")
    rep.fills, rep.orders, rep.positions, rep.runs      # DataFrames
    rep.equity()                                         # P&L over time
    rep.pnl_by_market(), rep.summary()
    rep.tear_sheet("run.png")                            # or .html

The P&L is the engine's own: the journal's fills, mark prices and position
snapshots are replayed natively through the engine's position accounting
(``_zorvane._replay_journal``), so at the end of a run the report says what
``Engine.status()`` said. Realized P&L is net of fees, as ``Position``'s is;
unrealized P&L is at the marks the engine was given (``update_mark_price``).

Realized P&L splits into trading and settlement: a market that resolved
during a run settled its positions by fills whose ids start "settlement:"
(``pnl_by_market``'s ``trading`` and ``settlement``, ``summary``'s
``trading_pnl`` and ``settlement_pnl``); :meth:`Report.unresolved` names the
markets still held at the end, marked at the engine's last marks (a market
that resolved among them when something was held after its settlement). With the
run's starting cash (``report(..., cash=...)``, or ``RunResult.report()`` of
a backtest with ``cash``), :meth:`Report.cash` gives the balance after each
fill and the tear sheet draws it.

Every view can be narrowed to one strategy run (``run=`` a run id; the newest
run by default for the tear sheet). One run's figures are the engine's own
(a run that recovered positions starts from them); the whole journal's count
each run from what it started with, so they add up the P&L of all runs. Fills
and order events belong to a run by their ``run_id`` column where the journal
has one, else by time (between the run's start and end). Needs pandas and
matplotlib (``pip install pandas matplotlib``, the ``report`` extra).
"""

from __future__ import annotations

import datetime
import html
import json
import math
import os
import pathlib
import sqlite3
from typing import TYPE_CHECKING, Any, Callable, cast

import _zorvane

if TYPE_CHECKING:  # pragma: no cover
    import pandas as pd
    from pandas import DataFrame as _Frame  # a name no function's local `pd` hides

__all__ = ["Report", "report"]

# The native replay (a private helper of this module, not in the public stub).
_replay_journal: Callable[..., dict[str, Any]] = getattr(_zorvane, "_replay_journal")


def _pandas() -> Any:
    try:
        import pandas
    except ImportError as exc:  # pragma: no cover - depends on the install
        raise ImportError("zorvane reports need pandas: pip install pandas") from exc
    return pandas


# The tables a report reads; a file holding none of them is not a journal.
_TABLES = {"fills": "fills", "orders": "order_events", "positions": "position_snapshots", "runs": "strategy_runs",
           "reversals": "fill_reversals"}
#: A backtest's bands (``bounds=``), one row per run and figure; written
#: beside the engine's tables when the run ends.
_BANDS = "run_bands"
#: What a backtest's data could support (``RunResult.data_grade``), one row
#: per run whose grade is not "book"; written beside the engine's tables.
_GRADES = "run_grades"

#: What a coarse grade's run says beside a P&L band it cannot be decided on.
TOO_WIDE = "this band is too wide to rank strategies"
#: A coarse grade's P&L band is too wide to decide on when it spans more than this many times the run's
#: own P&L (either way): two strategies whose P&L differ by less than the band cannot be told apart.
_TOO_WIDE_RATIO = 2.0


def _too_wide(low: float, value: float, high: float) -> bool:
    """Whether a P&L band (low, value, high) is too wide to rank strategies by."""
    width = high - low
    return width == width and width > _TOO_WIDE_RATIO * abs(value) + 1e-9


# Column types of the native replay's result.
_INT8 = ("kind", "buy", "settlement", "side", "undone")
_INT32 = ("market",)
_INT64 = ("market_fills",)
_KINDS = ("fill", "mark", "snapshot", "reversal")

# Times a report can place: what pandas' datetime64[ns] holds (the years 1677 to 2262), in unix seconds.
_TIME_LIMIT = 9.2e9

# A tear sheet draws at most this many points per line and fills in its
# scatter; longer runs are thinned keeping each bucket's extremes.
_LINE_POINTS = 2000
_SCATTER_POINTS = 20000
# Markets with a colour of their own; the rest share grey.
_COLOURED_MARKETS = 10


def _standing_fills(r: dict[str, Any]) -> Any:
    """The replay's fill rows that no reversal among its rows undid (a
    reversal row takes back its fill's P&L where it was journalled; the two
    add nothing to counts or cash)."""
    return (r["kind"] == 0) & (r["undone"] == 0)


def _check_run(run: object) -> None:
    if run is not None and not isinstance(run, str):
        raise TypeError(f"run must be a run id (str) or None, not {type(run).__name__}")


def _connect(path: str) -> sqlite3.Connection:
    # Read-only: a report never changes the journal it reads.
    return sqlite3.connect(pathlib.Path(path).absolute().as_uri() + "?mode=ro", uri=True)


def _read(path: str, table: str) -> "pd.DataFrame":
    pd = _pandas()
    try:
        con = _connect(path)
        try:
            exists = con.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", (table,)).fetchone()
            if not exists:
                empty: _Frame = pd.DataFrame()
                return empty
            # The table name is one of ours, never the caller's.
            read: _Frame = pd.read_sql_query(f"SELECT * FROM {table}", con)
            return read
        finally:
            con.close()
    except (sqlite3.Error, pd.errors.DatabaseError) as exc:
        raise ValueError(f"{path} cannot be read as a zorvane journal: {exc}") from exc


class Report:
    """A journal read for reporting. Times are unix seconds (float).

    ``runs`` is read at once; ``fills``, ``orders`` and ``positions`` when
    first used (a long journal's tables are large, and the P&L views do not
    need them)."""

    def __init__(self, path: str, runs: "pd.DataFrame", run: str | None = None,
                 cash: float | None = None) -> None:
        _check_run(run)
        self.path = path
        self.runs = runs
        self.run = run
        #: The cash each run started with (run id -> amount; None: the
        #: ``cash`` given for whichever run is shown).
        self.starting_cash: dict[str | None, float] = {} if cash is None else {None: _amount(cash)}
        #: A backtest run with bounds (``backtest(..., bounds=True)``, its
        #: journal's ``run_bands`` table): run id -> {figure: (low, value,
        #: high)} over the chosen, pessimistic and optimistic models
        #: (``RunResult.band``); the summary and tear sheet show them.
        self.bands: dict[str, dict[str, tuple[float, float, float]]] = {}
        #: A backtest on data coarser than a book (its journal's
        #: ``run_grades`` table): run id -> ``RunResult.data_grade``; the
        #: summary and tear sheet show it beside the band.
        self.grades: dict[str, str] = {}
        self._tables: dict[str, "pd.DataFrame"] = {}
        self._replays: dict[str | None, dict[str, Any]] = {}

    def __repr__(self) -> str:
        return f"Report({self.path!r}, runs={len(self.runs)})"

    def _table(self, name: str) -> "pd.DataFrame":
        if name not in self._tables:
            self._tables[name] = _read(self.path, _TABLES[name])
        return self._tables[name]

    @property
    def fills(self) -> "pd.DataFrame":
        """The ``fills`` table."""
        return self._table("fills")

    @property
    def reversals(self) -> "pd.DataFrame":
        """The ``fill_reversals`` table: fills a venue undid after reporting
        them (a trade that failed on chain), each with its reason and time;
        empty when there were none. The engine booked each one's reverse:
        the fills and P&L views leave them out."""
        return self._table("reversals")

    def _reversed_ids(self) -> "pd.Series":
        """The ids of the fills their venue undid; a reversal row without an
        id names none. A reversals table without its id column is damage:
        which fills never happened cannot be told, so the report refuses it."""
        rev = self.reversals
        if len(rev.columns) and "fill_id" not in rev.columns:
            raise ValueError(f"{self.path}: the journal is damaged: its table {_TABLES['reversals']} has no fill_id "
                             "column (the fills its venues undid cannot be told)")
        if not len(rev.columns):  # no such table: nothing was undone
            none: "pd.Series" = _pandas().Series([], dtype=object)
            return none
        ids: "pd.Series" = rev["fill_id"].dropna()
        return ids

    def _unreversed(self, fills: "pd.DataFrame") -> "pd.DataFrame":
        ids = self._reversed_ids()
        if ids.empty or fills.empty:
            return fills
        return fills[~fills["fill_id"].isin(ids)]

    @property
    def orders(self) -> "pd.DataFrame":
        """The ``order_events`` table."""
        return self._table("orders")

    @property
    def positions(self) -> "pd.DataFrame":
        """The ``position_snapshots`` table."""
        return self._table("positions")

    # -- runs ---------------------------------------------------------------
    def run_ids(self) -> list[str]:
        """Run ids in the order they were journalled, oldest first (a
        backtest's start is its data's time, so times do not tell which ran
        last)."""
        if self.runs.empty:
            return []
        return list(self.runs["run_id"])

    def _run(self, run: str | None) -> str | None:
        _check_run(run)
        return run if run is not None else self.run

    def _known(self, run: str) -> bool:
        return not self.runs.empty and bool((self.runs["run_id"] == run).any())

    def _window(self, run: str) -> tuple[float, float]:
        row = self.runs[self.runs["run_id"] == run] if not self.runs.empty else self.runs
        if row.empty:
            raise ValueError(f"no run {run!r} in {self.path} (runs: {', '.join(self.run_ids()) or 'none'})")
        start = float(row["started_at"].iloc[0])
        end = row["ended_at"].iloc[0]
        if end is None or end != end:  # a run still going, or ended by a crash
            later = self.runs[self.runs["started_at"] > start]["started_at"]
            end = float(later.min()) if not later.empty else float("inf")
        return start, float(end)

    def _of_run(self, frame: "pd.DataFrame", run: str | None, time_column: str) -> "pd.DataFrame":
        run = self._run(run)
        if run is None or frame.empty:
            return frame
        stamped = frame["run_id"].notna() if "run_id" in frame.columns else None
        known = self._known(run)
        if stamped is not None and (stamped.all() or not known):
            mine = stamped & (frame["run_id"] == run)
            if not known and not mine.any():
                self._window(run)  # says which runs there are
            return frame[mine]
        start, end = self._window(run)
        times = frame[time_column]
        in_window = (times >= start) & (times < end)
        if stamped is None:
            return frame[in_window]
        # Rows written before the journal kept run ids have none: by time.
        return frame[(stamped & (frame["run_id"] == run)) | (~stamped & in_window)]

    def fills_of(self, run: str | None = None) -> "pd.DataFrame":
        """Fills, oldest first; one run's with ``run``. A fill the venue
        undid (see ``reversals``) is left out."""
        return self._unreversed(self._of_run(self.fills, run, "inserted_at")).sort_values("timestamp", kind="stable")

    def orders_of(self, run: str | None = None) -> "pd.DataFrame":
        """Order events, oldest first; one run's with ``run``."""
        return self._of_run(self.orders, run, "recorded_at").sort_values("recorded_at", kind="stable")

    # -- P&L ----------------------------------------------------------------
    def _replay(self, run: str | None) -> dict[str, Any]:
        """The engine's accounting replayed over the run (or every run): numpy columns."""
        import numpy as np

        run = self._run(run)
        if run in self._replays:
            return self._replays[run]
        try:
            if run is None:
                raw = _replay_journal(self.path)
            else:
                since, until = self._window(run) if self._known(run) else (math.inf, math.inf)
                raw = _replay_journal(self.path, run, since, until)
        except ValueError as exc:
            raise ValueError(f"{self.path} cannot be read as a zorvane journal: {exc}") from exc
        if run is not None:
            if not self._known(run) and len(raw["kind"]) == 0 and not self._stamped(run):
                self._window(run)  # says which runs there are
        out: dict[str, Any] = {}
        for key, value in raw.items():
            if isinstance(value, bytes):
                dtype = np.int8 if key in _INT8 else np.int32 if key in _INT32 else np.int64 if key in _INT64 \
                    else np.float64
                value = np.frombuffer(value, dtype=dtype)
            out[key] = value
        self._check_times(out)
        self._replays[run] = out
        return out

    def _check_times(self, r: dict[str, Any]) -> None:
        """Refuses a journal whose replay has a time no date can hold. Such a
        fill is damage (or a clock not in seconds): left out, the P&L would be
        wrong; kept, no curve or day could place it. So the report names it."""
        import numpy as np

        bad = np.flatnonzero(~(np.abs(r["time"]) <= _TIME_LIMIT))
        if not len(bad):
            return
        i = int(bad[0])
        m = int(r["market"][i])
        what = f"a {_KINDS[int(r['kind'][i])]} of market {r['markets'][m] if m >= 0 else ''!r}"
        try:
            con = _connect(self.path)
            try:
                row = con.execute("SELECT rowid, fill_id, market_id, timestamp FROM fills "
                                  "WHERE NOT (timestamp BETWEEN ? AND ?) ORDER BY rowid LIMIT 1",
                                  (-_TIME_LIMIT, _TIME_LIMIT)).fetchone()
            finally:
                con.close()
        except sqlite3.Error:
            row = None
        if row is not None:
            what = f"fill {row[1]!r} of market {row[2]!r} (fills row {row[0]}) at {row[3]!r}"
        raise ValueError(f"{self.path}: {what} has a time outside the years 1677 to 2262 "
                         f"({float(r['time'][i])!r} s): the journal is damaged or its clock was not in seconds")

    def _counts(self, table: str, time_column: str) -> dict[str | None, int] | None:
        """Rows of a table per run id, counted by the journal; None when some
        rows carry no run id (those go by time: see ``_of_run``)."""
        try:
            con = _connect(self.path)
            try:
                cols = {r[1] for r in con.execute(f"PRAGMA table_info({table})")}
                if not cols:
                    return {}
                if "run_id" not in cols:
                    return None
                counts = dict(con.execute(f"SELECT run_id, COUNT(*) FROM {table} GROUP BY run_id").fetchall())
            finally:
                con.close()
        except sqlite3.Error as exc:
            raise ValueError(f"{self.path} cannot be read as a zorvane journal: {exc}") from exc
        return None if None in counts else counts

    def fill_count(self, run: str | None = None) -> int:
        """Number of fills, one run's with ``run``, without reading the fills."""
        run = self._run(run)
        counts = self._counts("fills", "inserted_at")
        if counts is None or not self._reversed_ids().empty:
            return len(self._unreversed(self._of_run(self.fills, run, "inserted_at")))
        return sum(counts.values()) if run is None else counts.get(run, 0)

    def order_event_count(self) -> int:
        """Number of order events in the journal, without reading them."""
        counts = self._counts("order_events", "recorded_at")
        return len(self.orders) if counts is None else sum(counts.values())

    def _stamped(self, run: str) -> bool:
        """Whether any row of the journal carries the run id (a run never started with start_run)."""
        try:
            con = _connect(self.path)
            try:
                for table in ("fills", "order_events"):
                    cols = {r[1] for r in con.execute(f"PRAGMA table_info({table})")}
                    if "run_id" in cols and con.execute(f"SELECT 1 FROM {table} WHERE run_id = ? LIMIT 1",
                                                        (run,)).fetchone():
                        return True
            finally:
                con.close()
        except sqlite3.Error:
            return False
        return False

    def equity(self, run: str | None = None) -> "pd.DataFrame":
        """P&L after each fill, mark and snapshot the engine journalled, as the
        engine's own accounting had it: ``realized`` (net of fees, as
        ``Position.realized_pnl``), ``unrealized`` (at the engine's marks),
        ``fees`` paid so far, ``total`` (realized + unrealized, as
        ``EngineStatus.total_pnl()``) and ``drawdown`` from the running peak.
        ``kind`` says which row it is; ``timestamp`` is the fill's own time
        (marks and snapshots placed on the fills' clock), never earlier than
        the row before."""
        pd = _pandas()
        r = self._replay(run)
        markets = r["markets"]
        names = [markets[i] if i >= 0 else "" for i in r["market"].tolist()]
        frame: _Frame = pd.DataFrame({
            "timestamp": r["time"],
            "kind": pd.Categorical.from_codes(r["kind"].astype("int64"), categories=list(_KINDS)),
            "market_id": names,
            "realized": r["realized"],
            "unrealized": r["unrealized"],
            "fees": r["fees"],
        })
        frame["total"] = frame["realized"] + frame["unrealized"]
        frame["drawdown"] = frame["total"] - frame["total"].cummax().clip(lower=0.0)
        frame["time"] = pd.to_datetime(frame["timestamp"], unit="s", utc=True)
        return frame

    def _settled(self, r: dict[str, Any]) -> Any:
        """Each market's realized P&L at its settlement fills."""
        import numpy as np

        out = np.zeros(len(r["markets"]))
        rows = np.flatnonzero(r["settlement"] == 1)
        np.add.at(out, r["market"][rows], r["realized_change"][rows])
        return out

    def pnl_by_market(self, run: str | None = None) -> "pd.DataFrame":
        """Per market: realized (net of fees), unrealized (at the engine's
        marks), fees, total P&L (realized + unrealized), fills (settlements
        among them), bought and sold size, realized split into ``trading``
        and ``settlement`` (at the market's resolution), and whether it
        ``resolved`` during the selection. Markets with neither fills nor
        P&L are left out."""
        pd = _pandas()
        import numpy as np

        r = self._replay(run)
        frame: _Frame = pd.DataFrame({
            "market_id": r["markets"],
            "realized": r["market_realized"],
            "unrealized": r["market_unrealized"],
            "fees": r["market_fees"],
        })
        frame["total"] = frame["realized"] + frame["unrealized"]
        frame["fills"] = r["market_fills"]
        frame["bought"] = r["market_bought"]
        frame["sold"] = r["market_sold"]
        settled = self._settled(r)
        frame["trading"] = frame["realized"] - settled
        frame["settlement"] = settled
        resolved = np.zeros(len(r["markets"]), dtype=bool)
        resolved[r["market"][r["settlement"] == 1]] = True
        frame["resolved"] = resolved
        keep = (frame["fills"] > 0) | (frame["realized"] != 0.0) | (frame["unrealized"] != 0.0)
        return frame[keep].reset_index(drop=True)

    def unresolved(self, run: str | None = None) -> list[str]:
        """Markets held at the end that no settlement closed (their P&L is at
        the engine's last marks), by id: those that did not resolve during
        the selection, and any that did with a holding left after it."""
        per = self.pnl_by_market(run)
        held = ((per["bought"] - per["sold"]).abs() > _HELD) | (per["unrealized"] != 0.0)
        return sorted(per["market_id"][held].astype(str).tolist())

    def cash(self, run: str | None = None, start: float | None = None) -> "pd.DataFrame":
        """The account's cash after each fill, from the fills in the journal:
        a buy pays price × size and its fee, a sell (a settlement among them)
        is paid price × size less its fee. ``start``: the cash the selection
        began with (default: the one known for the run, else 0: the column
        is then the change of cash). Columns: timestamp, market_id, change,
        balance, time."""
        pd = _pandas()
        import numpy as np

        r = self._replay(run)
        start = self._start_cash(run) if start is None else _amount(start)
        rows = np.flatnonzero(_standing_fills(r))
        fee = np.nan_to_num(r["fee"][rows])
        notional = r["price"][rows] * r["size"][rows]
        change = np.where(r["buy"][rows] == 1, -notional, notional) - fee
        markets = r["markets"]
        frame: _Frame = pd.DataFrame({
            "timestamp": r["time"][rows],
            "market_id": [markets[i] for i in r["market"][rows].tolist()],
            "change": change,
            "balance": start + np.cumsum(change),
        })
        frame["time"] = pd.to_datetime(frame["timestamp"], unit="s", utc=True)
        return frame

    def _cash_line(self, run: str | None, cash: "pd.DataFrame", start: float) -> tuple[Any, Any]:
        """The balance over time as drawn: the starting cash at the run's
        start (the earliest run's when all are shown), then after each fill."""
        import numpy as np

        times, balances = cash["timestamp"].to_numpy(dtype=np.float64), cash["balance"].to_numpy(dtype=np.float64)
        began = [float(v) for v in (self.runs["started_at"] if run is None or not self._known(run)
                                    else self.runs[self.runs["run_id"] == run]["started_at"]) if v == v]
        first = min(began) if began else (float(times[0]) if len(times) else None)
        if first is None:
            return np.zeros(0), np.zeros(0)
        if len(times):
            first = min(first, float(times[0]))
        return np.r_[first, times], np.r_[start, balances]

    def _known_cash(self, run: str | None) -> float | None:
        """The cash the selection started with, when known: the one given to
        ``report``, else the one the run journalled (a journal of one run:
        its run's)."""
        run = self._run(run)
        if run is None:
            ids = self.run_ids()
            run = ids[0] if len(ids) == 1 else None
        if run in self.starting_cash or None in self.starting_cash:
            return self.starting_cash.get(run, self.starting_cash.get(None))
        return None if run is None else self._journal_cash(run)

    def _journal_cash(self, run: str) -> float | None:
        """The cash the run's venues started with, as its engine journalled
        them in the run's settings (None: no cash limit was set)."""
        import json

        if "config" not in self.runs.columns:
            return None
        rows = self.runs.loc[self.runs["run_id"] == run, "config"]
        try:
            venues = json.loads(rows.iloc[0]).get("venues", []) if len(rows) and rows.iloc[0] else []
        except (ValueError, AttributeError):
            return None
        cash = [v["cash"] for v in venues if isinstance(v, dict) and isinstance(v.get("cash"), (int, float))]
        for amount in cash:
            if not math.isfinite(amount):
                # 9e999 reads back as infinity: every balance drawn from it would be too.
                raise ValueError(f"{self.path}: journal table strategy_runs, column config, run {run!r}: a venue's "
                                 f"cash {amount!r} is not a finite number; the journal is damaged")
        return float(sum(cash)) if cash else None

    def _start_cash(self, run: str | None) -> float:
        known = self._known_cash(run)
        return 0.0 if known is None else known

    def _has_cash(self, run: str | None) -> bool:
        return self._known_cash(run) is not None

    def summary(self, run: str | None = None) -> dict[str, Any]:
        """The figures a trader reads first: total, realized and unrealized
        P&L, fees, fills, markets, max drawdown (≤ 0, from the running peak
        of total P&L), daily Sharpe (mean over standard deviation of the
        total P&L's change per UTC day, × √365; NaN under two days), hit
        rate (share of the fills that closed something whose realized P&L,
        net of their fee, was positive; NaN without one), first and last time
        (``start``: the first row's; ``end``: the run's end as journalled, or
        its last row when later; the same before and after the engine's close);
        realized split into ``trading_pnl`` and ``settlement_pnl``, the
        number of ``unresolved`` markets, and ``cash`` at the end when the
        starting cash is known; for a backtest run with bounds (see
        :attr:`bands`), ``bands``: {figure: (low, high)} over its models; on
        coarse data (``data_grade``), ``band_too_wide``: whether its P&L band
        spans more than twice its P&L either way (too wide to rank strategies
        by: the report says so beside the band)."""
        import numpy as np

        r = self._replay(run)
        per = self.pnl_by_market(run)
        total = r["realized"] + r["unrealized"]
        fills = _standing_fills(r)
        closing = fills & (r["closed"] > 0)
        peak = np.maximum.accumulate(np.maximum(total, 0.0)) if len(total) else total
        realized = float(r["realized"][-1]) if len(total) else 0.0
        settled = float(r["realized_change"][r["settlement"] == 1].sum())
        start, end = self._bounds(run, r["time"])
        out: dict[str, Any] = {
            "total_pnl": float(total[-1]) if len(total) else 0.0,
            "realized_pnl": realized,
            "trading_pnl": realized - settled,
            "settlement_pnl": settled,
            "unrealized_pnl": float(r["unrealized"][-1]) if len(total) else 0.0,
            "fees": float(r["fees"][-1]) if len(total) else 0.0,
            "fills": int(fills.sum()),
            "markets": len(per),
            "max_drawdown": float((total - peak).min()) if len(total) else 0.0,
            "sharpe_daily": _daily_ratio(r["time"], total, "sharpe"),
            "sortino_daily": _daily_ratio(r["time"], total, "sortino"),
            "hit_rate": float((r["realized_change"][closing] > 0).mean()) if closing.any() else math.nan,
            **_trade_figures(self._trade_pnl(r)),
            "start": start,
            "end": end,
            "unresolved": len(self.unresolved(run)),
        }
        if self._has_cash(run):
            balance = self.cash(run)["balance"]
            out["cash"] = float(balance.iloc[-1]) if len(balance) else self._start_cash(run)
        shown = self._run(run)
        if shown is None and self.bands:
            ids = self.run_ids()
            shown = ids[0] if len(ids) == 1 else None  # the whole journal is one run's
        if shown in self.bands:
            out["bands"] = {k: (low, high) for k, (low, _, high) in self.bands[shown].items()}
        if shown is None and self.grades:
            ids = self.run_ids()
            shown = ids[0] if len(ids) == 1 else None
        if shown in self.grades:
            out["data_grade"] = self.grades[shown]
            if shown in self.bands and "total_pnl" in self.bands[shown]:
                # A coarse grade's P&L band too wide to decide on: the report says so beside it.
                out["band_too_wide"] = _too_wide(*self.bands[shown]["total_pnl"])
        return out

    def _bounds(self, run: str | None, times: Any) -> tuple[float, float]:
        """The run's span: from its journalled start (the earliest run's when
        all are shown; a backtest's is its data's first time) to its end (see
        :meth:`_end`), widened to the rows when they lie outside; the rows'
        own first and last time for a journal without runs; NaN when there is
        neither."""
        import numpy as np

        run = self._run(run)
        rows = self.runs if run is None or self.runs.empty else self.runs[self.runs["run_id"] == run]
        began = math.nan
        if not rows.empty and "started_at" in rows.columns:
            started = _pandas().to_numeric(rows["started_at"], errors="coerce").to_numpy(dtype=np.float64)
            started = started[np.abs(started) <= _TIME_LIMIT]
            began = float(started.min()) if len(started) else math.nan
        if len(times):
            first, last = float(times[0]), float(times[-1])
            return (first if not began <= first else began), self._end(run, last)
        if began != began:
            return math.nan, math.nan
        end = self._end(run, began)
        return began, end

    def trades(self, run: str | None = None) -> "pd.DataFrame":
        """The round trips: one market's position on one side (Yes or No)
        from the fill that opens it from flat to the fill that brings it back
        to flat (a sell, or the settlement at the market's resolution), in the
        order they closed. ``pnl`` is the realized P&L of its fills, net of
        all their fees (the opening fills' too), as the engine booked it. A
        position still held at the end is no trade yet (its P&L is
        unrealized); one held when the run began counts from the run's start.
        Columns: market_id, side, opened, closed (times), fills, pnl."""
        pd = _pandas()
        r = self._replay(run)
        frame: _Frame = pd.DataFrame(self._trade_rows(r))
        return frame

    def _trade_rows(self, r: dict[str, Any]) -> dict[str, Any]:
        import numpy as np

        # A fill booked back (a reversal row) takes its P&L back within the trade it was in; only
        # fills that stand count as the trade's fills.
        rows = np.flatnonzero((r["kind"] == 0) | (r["kind"] == 3))
        side = r["side"][rows].astype(np.int64)
        key = r["market"][rows].astype(np.int64) * 4 + side
        flat = (np.abs(r["held"][rows]) <= _HELD).astype(np.int64)
        names = ("yes", "no", "long")
        frame = _pandas().DataFrame({"key": key, "flat": flat, "time": r["time"][rows],
                                     "change": r["realized_change"][rows],
                                     "standing": _standing_fills(r)[rows].astype(np.int64)})
        # The trade a fill belongs to: the flats before it in its market and side.
        frame["trade"] = frame.groupby("key")["flat"].cumsum() - frame["flat"]
        groups = frame.groupby(["key", "trade"], sort=False)
        done = groups.agg(opened=("time", "first"), closed=("time", "last"), fills=("standing", "sum"),
                          pnl=("change", "sum"), flat=("flat", "last")).reset_index()
        done = done[done["flat"] == 1].sort_values(["closed", "opened"], kind="stable")
        markets = r["markets"]
        return {"market_id": [markets[int(v) // 4] for v in done["key"]],
                "side": [names[int(v) % 4] for v in done["key"]],
                "opened": done["opened"].to_numpy(), "closed": done["closed"].to_numpy(),
                "fills": done["fills"].to_numpy(dtype=np.int64), "pnl": done["pnl"].to_numpy()}

    def _trade_pnl(self, r: dict[str, Any]) -> Any:
        return self._trade_rows(r)["pnl"]

    def _end(self, run: str | None, last: float) -> float:
        """The run's last time: its journalled end (a backtest's is its data's
        last time), or ``last`` (the replay's last row) when later or when the
        run has no end. The closing snapshot an engine writes at its close is
        stamped at the run's end, so the span reads the same before and after
        the close, whether the run ends flat or holding."""
        run = self._run(run)
        if self.runs.empty or "ended_at" not in self.runs.columns:
            return last
        rows = self.runs if run is None else self.runs[self.runs["run_id"] == run]
        import numpy as np

        ended = _pandas().to_numeric(rows["ended_at"], errors="coerce").to_numpy(dtype=np.float64)
        ended = ended[np.abs(ended) <= _TIME_LIMIT]  # a run still going (NULL) has no end yet
        return max(last, float(ended.max())) if len(ended) else last

    # -- pictures -----------------------------------------------------------
    def _default_run(self, run: str | None) -> str | None:
        run = self._run(run)
        if run is None:
            ids = self.run_ids()
            run = ids[-1] if ids else None
        return run

    def figure(self, run: str | None = None) -> Any:
        """The tear sheet as a matplotlib Figure: the summary, equity with
        realized and unrealized P&L, drawdown, P&L per market and fill prices
        over time (a colour per market)."""
        run = self._default_run(run)
        import matplotlib

        matplotlib.use("Agg", force=False)
        import matplotlib.dates as mdates
        import matplotlib.pyplot as plt
        import numpy as np

        r = self._replay(run)
        s = self.summary(run)
        per = self.pnl_by_market(run)
        colours = _market_colours(r)
        shown_as = _labels(r["markets"])
        cash = self.cash(run) if self._has_cash(run) else None
        panels = [1.5, 0.8] + ([0.8] if cash is not None else []) + [1.4]
        fig = plt.figure(figsize=(14.0, 10.5 + (2.0 if cash is not None else 0.0)), constrained_layout=True)
        # The summary's rows are sized once the layout has given it its width.
        grid = fig.add_gridspec(len(panels) + 1, 2, height_ratios=[0.55] + panels)
        last = len(panels)
        title = os.path.basename(self.path) + (f" \u2014 run {run}" if run else " \u2014 all runs")
        fig.suptitle(title, fontsize=13, fontweight="bold")
        ax_summary = fig.add_subplot(grid[0, :])
        ax_summary.axis("off")

        # Every panel on one time axis: the run's span (see summary's start and end).
        line = _over_span(r, s["start"], s["end"])
        total = line["realized"] + line["unrealized"]
        x = _date_numbers(line["time"])
        x_fills = _date_numbers(r["time"])
        limits = _time_limits(_date_numbers(np.array([s["start"], s["end"]])) if s["start"] == s["start"] else x)
        ax_eq = fig.add_subplot(grid[1, :])
        ax_dd = fig.add_subplot(grid[2, :], sharex=ax_eq)
        if len(x):
            lines: list[tuple[Any, str, str, float]] = [
                (total, "total", "#1f3b73", 1.6),
                (line["realized"], "realized (net of fees)", "#2a9d8f", 1.0),
                (line["unrealized"], "unrealized (at marks)", "#e9a23b", 1.0)]
            for series, label, colour, width in lines:
                xs, ys = _thin(x, series, _LINE_POINTS)
                if limits is not None:  # the last figures hold to the axis' end: a change at the run's end shows
                    xs, ys = np.r_[xs, limits[1]], np.r_[ys, ys[-1]]
                ax_eq.plot(xs, ys, label=label, drawstyle="steps-post", color=colour, lw=width)
            ax_eq.axhline(0.0, color="#888888", lw=0.6)
            ax_eq.legend(loc="upper left", fontsize=9)
            peak = np.maximum.accumulate(np.maximum(total, 0.0))
            xs, dd = _thin(x, total - peak, _LINE_POINTS)
            # A step holds its value until the next row: the last row's holds to
            # the axis' end, else a drop at the last row is drawn without width.
            end = limits[1] if limits is not None else xs[-1]
            xs, dd = np.r_[xs, end], np.r_[dd, dd[-1]]
            ax_dd.fill_between(xs, dd, 0.0, step="post", color="#c0392b", alpha=0.45, lw=0)
            ax_dd.set_ylim(top=0.0 if dd.min() < 0 else 1.0)
        else:
            ax_eq.text(0.5, 0.5, "no fills", ha="center", va="center", transform=ax_eq.transAxes)
        ax_eq.set_title("Equity: P&L over time")
        ax_eq.set_ylabel("P&L (USD)")
        ax_eq.grid(alpha=0.3)
        ax_dd.set_title("Drawdown from the running peak")
        ax_dd.set_ylabel("Drawdown (USD)")
        ax_dd.grid(alpha=0.3)
        plt.setp(ax_eq.get_xticklabels(), visible=False)
        ax_eq.xaxis.get_offset_text().set_visible(False)
        _time_axis(ax_dd, limits, mdates)
        if cash is not None:
            plt.setp(ax_dd.get_xticklabels(), visible=False)
            ax_dd.xaxis.get_offset_text().set_visible(False)
            ax_dd.set_xlabel("")
            ax_cash = fig.add_subplot(grid[3, :], sharex=ax_eq)
            start = self._start_cash(run)
            # From the starting cash at the run's start, each fill a step, the
            # last balance held to the axis' end: one fill still draws a line.
            ct, cb = self._cash_line(run, cash, start)
            xs, ys = _thin(_date_numbers(ct), cb, _LINE_POINTS)
            if len(xs) and limits is not None:
                xs, ys = np.r_[xs, limits[1]], np.r_[ys, ys[-1]]
            ax_cash.plot(xs, ys, drawstyle="steps-post", color="#6c5ce7", lw=1.4, label="balance")
            ax_cash.axhline(start, color="#888888", lw=0.6, ls="--", label=f"start {start:,.2f}")
            ax_cash.legend(loc="upper left", fontsize=9)
            ax_cash.set_title("Cash")
            ax_cash.set_ylabel("Cash (USD)")
            ax_cash.grid(alpha=0.3)
            _time_axis(ax_cash, limits, mdates)

        ax = fig.add_subplot(grid[last, 0])
        shown = per.reindex(per["total"].abs().sort_values(ascending=False).index)[:15]
        if not shown.empty:
            shown = shown.iloc[::-1]
            ax.barh([shown_as[str(m)] for m in shown["market_id"]], shown["total"],
                    color=[colours.get(m, "#2a9d8f" if v >= 0 else "#c0392b")
                           for m, v in zip(shown["market_id"], shown["total"])])
            ax.axvline(0.0, color="#555555", lw=0.8)
            for y, value in enumerate(shown["total"]):
                ax.annotate(f"{value:+,.2f}", (value, y), xytext=(3 if value >= 0 else -3, 0),
                            textcoords="offset points", va="center", ha="left" if value >= 0 else "right",
                            fontsize=8)
            ax.margins(x=0.2)
        more = len(per) - len(shown)
        ax.set_title("P&L per market" + (f" (largest 15 of {len(per)})" if more > 0 else ""))
        ax.set_xlabel("P&L (USD)")
        ax.grid(axis="x", alpha=0.3)

        ax = fig.add_subplot(grid[last, 1])
        fills = np.flatnonzero(_standing_fills(r))
        step = max(1, math.ceil(len(fills) / _SCATTER_POINTS))
        picked = fills[::step]
        if len(picked):
            market = r["market"][picked]
            names = r["markets"]
            buys = r["buy"][picked] == 1
            others = np.ones(len(picked), dtype=bool)
            for name, colour in colours.items():
                idx = names.index(name)
                mine = market == idx
                others &= ~mine
                for mask, marker in ((mine & buys, "^"), (mine & ~buys, "v")):
                    if mask.any():
                        ax.scatter(x_fills[picked][mask], r["price"][picked][mask], s=14, marker=marker, color=colour,
                                   label=shown_as[name] if marker == "^" or not (mine & buys).any() else None,
                                   alpha=0.8)
            if others.any():
                ax.scatter(x_fills[picked][others], r["price"][picked][others], s=8, color="#9e9e9e", alpha=0.5,
                           label="other markets")
            ax.legend(loc="best", fontsize=7, ncol=2, title="\u25b2 buy  \u25bc sell", title_fontsize=7)
        ax.set_title("Fill prices" + (f" (every {step}th of {len(fills):,} fills)" if step > 1 else ""))
        ax.set_ylabel("Price (USD per contract)")
        ax.grid(alpha=0.3)
        _time_axis(ax, limits, mdates)
        _summary_table(fig, grid, ax_summary, _summary_cells(s))
        return fig

    def tear_sheet(self, path: str, run: str | None = None) -> str:
        """Writes the tear sheet to ``path`` and returns the path: ``.png``
        (the figure), or ``.html``, a page that needs nothing from the network:
        the summary, charts with values on hover, fill prices with a toggle
        per market, and sortable per-market and per-run tables."""
        run = self._default_run(run)
        if path.lower().endswith((".html", ".htm")):
            page = self._html(run)
            with open(path, "w", encoding="utf-8") as fh:
                fh.write(page)
            return path
        import matplotlib.pyplot as plt

        fig = self.figure(run)
        try:
            fig.savefig(path, dpi=100)
        finally:
            plt.close(fig)
        return path

    def _html(self, run: str | None) -> str:
        import numpy as np

        r = self._replay(run)
        s = self.summary(run)
        per = self.pnl_by_market(run).sort_values("total", ascending=False)
        colours = _market_colours(r)
        line = _over_span(r, s["start"], s["end"])
        t, total = line["time"], line["realized"] + line["unrealized"]
        peak = np.maximum.accumulate(np.maximum(total, 0.0)) if len(total) else total
        idx = _thin_index(t, total, _LINE_POINTS)
        fills = np.flatnonzero(_standing_fills(r))
        step = max(1, math.ceil(len(fills) / 5000))
        picked = fills[::step]
        names = r["markets"]
        shown_as = _labels(names)
        data = {
            "t": _rounded(t[idx] * 1000.0, 0),
            "total": _rounded(total[idx], 6),
            "realized": _rounded(line["realized"][idx], 6),
            "unrealized": _rounded(line["unrealized"][idx], 6),
            "fees": _rounded(line["fees"][idx], 6),
            "drawdown": _rounded((total - peak)[idx], 6),
            "axis": _rounded(np.array([s["start"], s["end"]]) * 1000.0, 0),
            "fills": {
                "t": _rounded(r["time"][picked] * 1000.0, 0),
                "price": _rounded(r["price"][picked], 6),
                "size": _rounded(r["size"][picked], 6),
                "buy": r["buy"][picked].astype(int).tolist(),
                "market": r["market"][picked].astype(int).tolist(),
            },
            "markets": [shown_as[m] for m in names],
            "colours": [colours.get(m, "#9e9e9e") for m in names],
            "fill_step": step,
            "cash": None,
        }
        if self._has_cash(run):
            ct, cb = self._cash_line(run, self.cash(run), self._start_cash(run))
            if len(ct) and s["end"] > ct[-1]:  # the last balance holds to the run's end
                ct, cb = np.r_[ct, s["end"]], np.r_[cb, cb[-1]]
            ci = _thin_index(ct, cb, _LINE_POINTS)
            data["cash"] = {"t": _rounded(ct[ci] * 1000.0, 0), "balance": _rounded(cb[ci], 6)}
        title = os.path.basename(self.path) + (f" \u2014 run {run}" if run else " \u2014 all runs")
        summary = "".join(f"<div class='card'><div class='k'>{html.escape(k)}</div>"
                          f"<div class='v'>{html.escape(v)}</div></div>" for k, v in _summary_cells(s))
        # Columns as plain lists: one value type per column, as the cells need.
        per_cols = {c: per[c].tolist() for c in ("market_id", "total", "realized", "settlement", "unrealized", "fees",
                                                  "fills", "bought", "sold")}
        rows = "".join(
            "<tr>" + f"<td title='{html.escape(str(mid))}'><span class='sw' "
            f"style='background:{colours.get(str(mid), '#9e9e9e')}'></span>{html.escape(shown_as[str(mid)])}</td>"
            + "".join(f"<td data-v='{v!r}'>{v:,.4f}</td>" for v in (total, realized, settlement, unrealized, fees))
            + f"<td data-v='{int(fills)}'>{int(fills):,}</td>"
            + "".join(f"<td data-v='{v!r}'>{v:,.4f}</td>" for v in (bought, sold)) + "</tr>"
            for mid, total, realized, settlement, unrealized, fees, fills, bought, sold in zip(*per_cols.values()))
        ordered = self.runs.sort_values("started_at")
        runs = "".join(
            f"<tr><td>{html.escape(str(run_id))}</td><td>{html.escape(str(strategy))}</td>"
            f"<td>{html.escape(str(exchange))}</td><td data-v='{float(started)!r}'>"
            f"{html.escape(_iso(started))}</td><td>{html.escape(_iso(ended))}</td></tr>"
            for run_id, strategy, exchange, started, ended in zip(
                *(ordered[c].tolist() for c in ("run_id", "strategy_name", "exchange", "started_at", "ended_at")))
        ) if not self.runs.empty else ""
        payload = json.dumps(data, separators=(",", ":"), allow_nan=False).replace("</", "<\\/")
        return _PAGE.format(title=html.escape(title), summary=summary, market_rows=rows, run_rows=runs,
                            data=payload)


# -- helpers ---------------------------------------------------------------

#: A position at or below this size is none (what floating sums of fills leave of a closed one).
_HELD = 1e-9


def _amount(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError(f"cash must be a finite amount, not {value!r}")
    return float(value)


def _trade_figures(pnl: Any) -> dict[str, Any]:
    """What the closed trades (see :meth:`Report.trades`) add up to: their
    number, the share that made money (``win_rate``), what the winners made
    over what the losers lost (``profit_factor``; inf without a loser) and
    the mean P&L of a trade (``expectancy``, USD). NaN without a trade."""
    import numpy as np

    pnl = np.asarray(pnl, dtype=np.float64)
    if not len(pnl):
        return {"trades": 0, "win_rate": math.nan, "profit_factor": math.nan, "expectancy": math.nan}
    won, lost = float(pnl[pnl > 0].sum()), float(-pnl[pnl < 0].sum())
    return {"trades": int(len(pnl)), "win_rate": float((pnl > 0).mean()),
            "profit_factor": won / lost if lost > 0 else (math.inf if won > 0 else math.nan),
            "expectancy": float(pnl.mean())}


def _daily_ratio(times: Any, total: Any, kind: str) -> float:
    """The total P&L's change per UTC day (days without a row: no change),
    its mean over its standard deviation (``sharpe``) or over its downside
    deviation (``sortino``: the root mean square of the losing days' change,
    every day counted), × √365. NaN under two days or without deviation
    (a Sortino without a losing day and a positive mean: inf)."""
    import numpy as np

    if len(times) == 0:
        return math.nan
    days = np.floor(times / 86400.0).astype(np.int64)
    last = np.flatnonzero(np.r_[days[1:] != days[:-1], True])  # the last row of each day
    if days[-1] - days[0] < 1:
        return math.nan
    # Days without a row keep the previous day's P&L: their change is zero.
    closes = np.full(int(days[-1] - days[0]) + 1, np.nan)
    closes[days[last] - days[0]] = total[last]
    for i in range(1, len(closes)):
        if closes[i] != closes[i]:
            closes[i] = closes[i - 1]
    change = np.diff(np.r_[0.0, closes])
    if kind == "sortino":
        down = math.sqrt(float(np.mean(np.minimum(change, 0.0) ** 2)))
        if down == 0:
            return math.inf if change.mean() > 0 else math.nan
        return float(change.mean() / down * math.sqrt(365.0))
    sd = change.std(ddof=1)
    return float(change.mean() / sd * math.sqrt(365.0)) if sd > 0 else math.nan


def _summary_cells(s: dict[str, Any]) -> list[tuple[str, str]]:
    def money(v: float) -> str:
        return f"{v:+,.2f} USD"

    def number(v: float, fmt: str) -> str:
        return "n/a" if v != v else "\u221e" if v == math.inf else format(v, fmt)

    def percent(v: float) -> str:
        return "n/a" if v != v else f"{v * 100.0:.1f}%"

    span = s["end"] - s["start"]
    settled = [("Trading (net)", money(s["trading_pnl"])), ("Settlement", money(s["settlement_pnl"]))] \
        if s.get("settlement_pnl") or s.get("unresolved") else []
    bands = s.get("bands", {})

    def band(key: str, label: str, show: Callable[[float], str]) -> list[tuple[str, str]]:
        # The spread over the queue models a backtest ran beside the chosen one.
        if key not in bands:
            return []
        low, high = bands[key]
        wide = key == "total_pnl" and s.get("band_too_wide")
        return [(label, f"{show(low)} to {show(high)}{f' ({TOO_WIDE})' if wide else ''}")]

    return [
        ("Total P&L", money(s["total_pnl"])),
        *band("total_pnl", "P&L band", money),
        # What the data could support, beside the band it widens.
        *([("Data", str(s["data_grade"]))] if s.get("data_grade") else []),
        ("Realized (net)", money(s["realized_pnl"])),
        *settled,
        ("Unrealized", money(s["unrealized_pnl"])),
        *([("Unresolved", _counted(s["unresolved"], "market"))] if s.get("unresolved") else []),
        ("Fees", f"{s['fees']:,.2f} USD"),
        *band("fees", "Fees band", lambda v: f"{v:,.2f} USD"),
        *([("Cash", f"{s['cash']:,.2f} USD")] if "cash" in s else []),
        ("Max drawdown", money(s["max_drawdown"])),
        ("Fills", f"{s['fills']:,}"),
        *band("fills", "Fills band", lambda v: f"{v:,.0f}"),
        ("Markets", f"{s['markets']:,}"),
        ("Daily Sharpe", number(s["sharpe_daily"], ".2f")),
        ("Daily Sortino", number(s["sortino_daily"], ".2f")),
        ("Hit rate", percent(s["hit_rate"])),
        ("Trades", f"{s['trades']:,}"),
        ("Win rate", percent(s["win_rate"])),
        ("Profit factor", number(s["profit_factor"], ".2f")),
        ("Expectancy", "n/a" if s["expectancy"] != s["expectancy"] else money(s["expectancy"])),
        ("Span", _span_text(span)),
    ]


#: The tear sheet's summary: font size (points), and the height of a row of
#: labels with its row of values (inches).
_SUMMARY_FONT = 10
_SUMMARY_ROW_PAIR = 0.72


def _summary_table(fig: Any, grid: Any, ax: Any, cells: list[tuple[str, str]]) -> None:
    """The summary as a table in ``ax`` (the grid's first row): as many
    figures to a row as the widest one leaves room for, every label and value
    whole in its cell; the page grows by the rows needed."""
    from matplotlib.font_manager import FontProperties
    from matplotlib.table import Cell

    fig.get_layout_engine().execute(fig)  # the width the panels' labels leave the summary
    usable = ax.get_position().width * fig.get_figwidth()
    renderer = fig.canvas.get_renderer()
    fonts = (FontProperties(size=_SUMMARY_FONT, weight="bold"), FontProperties(size=_SUMMARY_FONT))
    widest = max(renderer.get_text_width_height_descent(text, font, ismath=False)[0]
                 for pair in cells for text, font in zip(pair, fonts))
    # A little beyond the cell's own padding: hinting moves text a pixel or two between sizes.
    needed = widest / fig.dpi * (1.0 + 2.0 * Cell.PAD) + 0.12
    per_row = max(1, min(len(cells), int(usable // needed)))
    rows = math.ceil(len(cells) / per_row)
    per_row = math.ceil(len(cells) / rows)  # the rows evenly filled
    ratios = list(grid.get_height_ratios())
    unit = fig.get_figheight() / sum(ratios)  # about the inches a unit of panel height is
    grow = _SUMMARY_ROW_PAIR * rows - ratios[0] * unit
    grid.set_height_ratios([_SUMMARY_ROW_PAIR * rows / unit] + ratios[1:])
    fig.set_figheight(fig.get_figheight() + grow)

    padded = cells + [("", "")] * (rows * per_row - len(cells))
    text: list[list[str]] = []
    for i in range(rows):
        chunk = padded[i * per_row:(i + 1) * per_row]
        text += [[k for k, _ in chunk], [v for _, v in chunk]]
    table = ax.table(cellText=text, cellLoc="center", bbox=(0.0, 0.0, 1.0, 1.0))
    table.auto_set_font_size(False)
    table.set_fontsize(_SUMMARY_FONT)
    for (row, col), cell in table.get_celld().items():
        cell.set_edgecolor("#cccccc")
        if row % 2 == 0:
            cell.set_facecolor("#eef1f5")
            cell.set_text_props(fontweight="bold")
        if (row // 2) * per_row + col >= len(cells):  # the last row's spare cells
            cell.set_visible(False)


def _counted(n: int, noun: str) -> str:
    """``n`` things, the noun plural unless there is one."""
    return f"{n:,} {noun}" + ("" if n == 1 else "s")


def _span_text(seconds: float) -> str:
    if seconds != seconds:
        return "n/a"
    for unit, size in (("d", 86400.0), ("h", 3600.0), ("min", 60.0)):
        if seconds >= size:
            return f"{seconds / size:,.1f} {unit}"
    return f"{seconds:.1f} s"


def _iso(t: Any) -> str:
    import datetime

    if t is None or t != t:
        return ""
    try:
        return datetime.datetime.fromtimestamp(float(t), datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    except (OverflowError, OSError, ValueError):
        return f"{float(t)!r} s"  # no date holds it: the number as it is


def _labels(ids: Any) -> dict[str, str]:
    """Market ids as they are shown: a long id (a 77-digit token id) as its
    head and tail around an ellipsis, longer where two would look alike, and
    numbered where even that does not tell them apart."""
    ids = [str(m) for m in ids]
    for keep in (6, 8, 10):
        out = {m: m if len(m) <= 2 * keep + 1 else f"{m[:keep]}\u2026{m[-keep:]}" for m in ids}
        if len(set(out.values())) == len(out):
            return out
    seen: dict[str, int] = {}
    for m in ids:
        seen[out[m]] = seen.get(out[m], 0) + 1
        if seen[out[m]] > 1:
            out[m] = f"{out[m]} ({seen[out[m]]})"
    return out


def _market_colours(r: dict[str, Any]) -> dict[str, str]:
    """A colour for each of the markets with the most fills (the rest grey)."""
    import numpy as np

    palette = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#17becf",
               "#bcbd22", "#393b79"]
    counts = np.asarray(r["market_fills"])
    order = sorted(range(len(counts)), key=lambda i: (-int(counts[i]), i))
    return {r["markets"][i]: palette[k] for k, i in enumerate(order[:_COLOURED_MARKETS]) if counts[i] > 0}


def _date_numbers(t: Any) -> Any:
    import matplotlib.dates as mdates
    import numpy as np

    epoch: float = cast(Any, mdates).date2num(np.datetime64("1970-01-01T00:00:00"))
    return np.asarray(t, dtype=np.float64) / 86400.0 + epoch


def _time_axis(ax: Any, limits: tuple[float, float] | None, mdates: Any) -> None:
    """Dates that fit the span ``limits`` (date numbers; None: nothing to
    show): ticks chosen for it, every label in one format fitted to the span
    (seconds for a short run, days for a long one), in UTC; the date (or
    year) the labels leave out is in the axis' label."""
    locator = mdates.AutoDateLocator(minticks=3, maxticks=8)
    ax.xaxis.set_major_locator(locator)
    label = "Time (UTC)"
    if limits is not None:
        lo, hi = limits
        ax.set_xlim(lo, hi)
        fmt = _time_format((hi - lo) * 86400.0)
        if fmt == "%H:%M:%S":
            # Whole seconds at a round step: a label to the second never repeats.
            span = (hi - lo) * 86400.0
            step = next((k for k in (1, 2, 5, 10, 15, 30, 60, 120, 300) if span / k <= 7), 600)
            ax.xaxis.set_major_locator(mdates.SecondLocator(bysecond=range(0, 60, step), tz=datetime.timezone.utc)
                                       if step < 60 else
                                       mdates.MinuteLocator(byminute=range(0, 60, step // 60), tz=datetime.timezone.utc))
        ax.xaxis.set_major_formatter(mdates.DateFormatter(fmt, tz=datetime.timezone.utc))
        first, last = mdates.num2date(lo), mdates.num2date(hi)
        if "%d" not in fmt:
            label += ", " + first.strftime("%Y-%m-%d") + ("" if first.date() == last.date()
                                                          else " to " + last.strftime("%Y-%m-%d"))
        else:
            label += ", " + str(first.year) + ("" if first.year == last.year else f" to {last.year}")
    ax.set_xlabel(label)


def _time_format(span: float) -> str:
    """One strftime format for every tick of an axis ``span`` seconds wide."""
    if span < 600.0:
        return "%H:%M:%S"
    if span < 86400.0:
        return "%H:%M"
    if span < 4 * 86400.0:
        return "%b %d %Hh"
    return "%b %d"


#: The picture's time axis reaches this share of the span beyond the run's
#: start and end: a fill at either is drawn whole, a change at the end with width.
_TIME_MARGIN = 0.015


def _time_limits(x: Any) -> tuple[float, float] | None:
    """The time axis' ends for date numbers ``x``: from the first to the
    last (the run's start and end) and a small margin; a single instant gets
    two seconds either side. None when ``x`` is empty."""
    if not len(x):
        return None
    lo, hi = float(x.min()), float(x.max())
    if hi > lo:
        pad = (hi - lo) * _TIME_MARGIN
        return lo - pad, hi + pad
    second = 1.0 / 86400.0
    return lo - 2 * second, hi + 2 * second


def _over_span(r: dict[str, Any], start: float, end: float) -> dict[str, Any]:
    """The replay's running P&L columns (time, realized, unrealized, fees)
    as drawn over the run's span: nothing made before the first row (a row
    at the run's start when that is earlier), the last row's figures held to
    the run's end."""
    import numpy as np

    cols = ("time", "realized", "unrealized", "fees")
    out = {k: np.asarray(r[k], dtype=np.float64) for k in cols}
    if not len(out["time"]):
        return out
    if start < out["time"][0]:
        out = {k: np.r_[start if k == "time" else 0.0, v] for k, v in out.items()}
    if end > out["time"][-1]:
        out = {k: np.r_[v, end if k == "time" else v[-1]] for k, v in out.items()}
    return out


def _thin_index(x: Any, y: Any, points: int) -> Any:
    """Row indexes keeping at most about ``points`` rows: per bucket its first,
    lowest, highest and last row, so peaks and drawdowns survive."""
    import numpy as np

    n = len(x)
    if n <= points:
        return np.arange(n)
    buckets = max(1, points // 4)
    edges = np.linspace(0, n, buckets + 1).astype(np.int64)
    keep = [edges[:-1], edges[1:] - 1]
    starts = edges[:-1]
    mins = np.minimum.reduceat(y, starts)
    maxs = np.maximum.reduceat(y, starts)
    # The row of each bucket's extreme: the first row equal to it from the bucket's start.
    bucket = np.repeat(np.arange(buckets), np.diff(edges))
    for extreme in (mins, maxs):
        hit = np.flatnonzero(y == extreme[bucket])
        first = np.unique(bucket[hit], return_index=True)[1]
        keep.append(hit[first])
    return np.unique(np.concatenate(keep))


def _thin(x: Any, y: Any, points: int) -> tuple[Any, Any]:
    idx = _thin_index(x, y, points)
    return x[idx], y[idx]


def _rounded(values: Any, digits: int) -> list[float | None]:
    return [None if v != v or v in (math.inf, -math.inf) else round(v, digits) for v in values.tolist()]


_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>
body{{font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;margin:24px;color:#1d2430;background:#fafbfc}}
h1{{font-size:20px;margin:0 0 16px}} h2{{font-size:15px;margin:22px 0 8px}}
.cards{{display:flex;flex-wrap:wrap;gap:10px}}
.card{{background:#fff;border:1px solid #dde2ea;border-radius:6px;padding:8px 14px;min-width:110px}}
.card .k{{font-size:11px;color:#5b6578;text-transform:uppercase;letter-spacing:.04em}}
.card .v{{font-size:17px;font-weight:600;margin-top:2px}}
.chart{{background:#fff;border:1px solid #dde2ea;border-radius:6px;padding:6px;position:relative}}
svg{{display:block;width:100%;height:auto}}
.tip{{position:absolute;pointer-events:none;background:rgba(29,36,48,.92);color:#fff;font-size:12px;
padding:6px 8px;border-radius:4px;display:none;white-space:nowrap}}
table{{border-collapse:collapse;background:#fff;font-size:13px}}
th,td{{border:1px solid #dde2ea;padding:4px 10px;text-align:right}} td:first-child,th:first-child{{text-align:left}}
th{{background:#eef1f5;cursor:pointer;user-select:none}} th.sorted-asc::after{{content:" \\25b2"}}
th.sorted-desc::after{{content:" \\25bc"}}
.sw{{display:inline-block;width:10px;height:10px;border-radius:2px;margin-right:6px}}
.toggles label{{margin-right:12px;font-size:13px;white-space:nowrap}}
.note{{font-size:12px;color:#5b6578}}
</style></head><body>
<h1>{title}</h1>
<div class="cards" id="summary">{summary}</div>
<p class="note">P&amp;L in USD from the engine's own accounting replayed from the journal: realized is net of fees
(as Position.realized_pnl), unrealized is at the engine's marks. Times in UTC.</p>
<h2>Equity</h2><div class="chart" id="equity"></div>
<h2>Drawdown</h2><div class="chart" id="drawdown"></div>
<h2 id="cash-title" hidden>Cash</h2><div class="chart" id="cash" hidden></div>
<h2>Fill prices</h2><div class="toggles" id="toggles"></div><div class="chart" id="fills"></div>
<h2>P&amp;L per market</h2>
<table class="sortable"><thead><tr><th>market</th><th>total (USD)</th><th>realized (USD)</th>
<th>of it at settlement (USD)</th><th>unrealized (USD)</th><th>fees (USD)</th><th>fills</th><th>bought</th><th>sold</th>
</tr></thead>
<tbody>{market_rows}</tbody></table>
<h2>Runs</h2>
<table class="sortable"><thead><tr><th>run</th><th>strategy</th><th>venues</th><th>started</th><th>ended</th></tr>
</thead><tbody>{run_rows}</tbody></table>
<script id="report-data" type="application/json">{data}</script>
<script>
"use strict";
(function () {{
  const D = JSON.parse(document.getElementById("report-data").textContent);
  const NS = "http://www.w3.org/2000/svg";
  const W = 1100, H = 300, L = 70, R = 20, T = 14, B = 40;
  function el(name, attrs, parent) {{
    const e = document.createElementNS(NS, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }}
  // Every panel on one time axis: the run, from its start to its end.
  let X0 = D.axis[0], X1 = D.axis[1];
  if (!(X1 > X0)) {{ X0 -= 1000; X1 += 1000; }}
  const DAY = 86400000;
  const STEPS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000, 300000,
                 600000, 900000, 1800000, 3600000, 7200000, 10800000, 21600000, 43200000, DAY, 2 * DAY, 7 * DAY,
                 14 * DAY, 28 * DAY, 56 * DAY, 91 * DAY, 182 * DAY, 364 * DAY];
  // Ticks at whole multiples of a round step (at most 7 of them), each label
  // as precise as the step: no two alike.
  function timeTicks(x0, x1) {{
    const span = x1 - x0;
    let step = STEPS.find(function (s) {{ return span / s <= 6; }});
    if (step === undefined) step = Math.ceil(span / 6 / (364 * DAY)) * 364 * DAY;
    const iso = function (v) {{ return new Date(v).toISOString(); }};
    const oneDay = iso(x0).slice(0, 10) === iso(x1).slice(0, 10);
    const label = function (v) {{
      const t = iso(v);
      if (step < 100) return t.slice(11, 23);
      if (step < 1000) return t.slice(11, 21);
      if (step < 60000) return t.slice(11, 19);
      if (step < DAY) return oneDay ? t.slice(11, 16) : t.slice(5, 10) + " " + t.slice(11, 16);
      return t.slice(0, 10);
    }};
    const out = [];
    for (let k = Math.ceil(x0 / step); k * step <= x1; k++) out.push({{v: k * step, text: label(k * step)}});
    return {{ticks: out, day: step < DAY && oneDay ? iso(x0).slice(0, 10) : ""}};
  }}
  function niceTicks(lo, hi, n) {{
    if (!(hi > lo)) {{ hi = lo + 1; lo = lo - 1; }}
    const raw = (hi - lo) / n, mag = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 5, 10].map(function (m) {{ return m * mag; }}).find(function (s) {{ return s >= raw; }});
    const out = [];
    for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) out.push(Math.abs(v) < step * 1e-9 ? 0 : v);
    return out;
  }}
  // A label's width at the axes' 11 px font, a little over (digits are about 6.2 px).
  function textWidth(text) {{ return text.length * 6.8; }}
  // ys: the values drawn; withZero: the axis keeps 0 in view (P&L, drawdown),
  // else it is fitted to the values (cash).
  function frame(host, ys, yLabel, withZero) {{
    const svg = el("svg", {{viewBox: "0 0 " + W + " " + H, role: "img"}}, host);
    const x0 = X0, x1 = X1;
    const base = withZero ? [0] : [];
    let y0 = Math.min.apply(null, ys.concat(base)), y1 = Math.max.apply(null, ys.concat(base));
    if (!(y1 > y0)) {{ const m = Math.max(Math.abs(y0) * 0.01, 0.01); y0 -= withZero ? 0 : m; y1 += m; }}
    const pad = (y1 - y0) * 0.06; y0 -= pad; y1 += pad;
    const sx = function (v) {{ return L + (v - x0) / (x1 - x0) * (W - L - R); }};
    const sy = function (v) {{ return T + (y1 - v) / (y1 - y0) * (H - T - B); }};
    niceTicks(y0, y1, 5).forEach(function (v) {{
      if (v < y0 || v > y1) return;
      el("line", {{x1: L, x2: W - R, y1: sy(v), y2: sy(v), stroke: v === 0 ? "#999" : "#e6e9ef"}}, svg);
      el("text", {{x: L - 6, y: sy(v) + 4, "text-anchor": "end", "font-size": 11, fill: "#5b6578"}}, svg)
        .textContent = v.toLocaleString(undefined, {{maximumFractionDigits: 4}});
    }});
    const times = timeTicks(x0, x1);
    times.ticks.forEach(function (tick) {{
      const x = sx(tick.v), half = textWidth(tick.text) / 2;
      // A label at an edge is kept whole inside the picture.
      const anchor = x + half > W - 2 ? "end" : x - half < 2 ? "start" : "middle";
      el("line", {{x1: x, x2: x, y1: H - B, y2: H - B + 4, stroke: "#999"}}, svg);
      el("text", {{x: anchor === "end" ? Math.min(x, W - 2) : anchor === "start" ? Math.max(x, 2) : x,
        y: H - B + 16, "text-anchor": anchor, "font-size": 11, fill: "#5b6578", "class": "tick"}}, svg)
        .textContent = tick.text;
    }});
    el("text", {{x: (L + W - R) / 2, y: H - 6, "text-anchor": "middle", "font-size": 11, fill: "#5b6578"}}, svg)
      .textContent = "time (UTC)" + (times.day ? ", " + times.day : "");
    el("text", {{x: 14, y: (T + H - B) / 2, "text-anchor": "middle", "font-size": 11, fill: "#5b6578",
      transform: "rotate(-90 14 " + (T + H - B) / 2 + ")"}}, svg).textContent = yLabel;
    svg.setAttribute("data-x0", x0); svg.setAttribute("data-x1", x1);
    svg.setAttribute("data-y0", y0); svg.setAttribute("data-y1", y1);
    return {{svg: svg, sx: sx, sy: sy, x0: x0, x1: x1}};
  }}
  function path(f, xs, ys) {{
    let d = "";
    for (let i = 0; i < xs.length; i++) {{
      if (ys[i] === null) continue;
      d += (d ? "H" + f.sx(xs[i]).toFixed(1) + "V" : "M" + f.sx(xs[i]).toFixed(1) + ",") + f.sy(ys[i]).toFixed(1);
    }}
    return d;
  }}
  function hover(host, f, xs, lines) {{
    const tip = document.createElement("div"); tip.className = "tip"; host.appendChild(tip);
    const cursor = el("line", {{y1: T, y2: H - B, stroke: "#888", "stroke-dasharray": "3,3", visibility: "hidden"}}, f.svg);
    f.svg.addEventListener("mousemove", function (ev) {{
      const box = f.svg.getBoundingClientRect();
      const px = (ev.clientX - box.left) / box.width * W;
      const want = f.x0 + (px - L) / (W - L - R) * (f.x1 - f.x0);
      let lo = 0, hi = xs.length - 1;
      while (lo < hi) {{ const mid = (lo + hi + 1) >> 1; if (xs[mid] <= want) lo = mid; else hi = mid - 1; }}
      cursor.setAttribute("x1", f.sx(xs[lo])); cursor.setAttribute("x2", f.sx(xs[lo]));
      cursor.setAttribute("visibility", "visible");
      tip.innerHTML = new Date(xs[lo]).toISOString().replace("T", " ").slice(0, 23) + " UTC" +
        lines.map(function (l) {{ return "<br>" + l[0] + ": " + (l[1][lo] === null ? "n/a" : l[1][lo].toFixed(4)) + " USD"; }}).join("");
      tip.style.display = "block";
      tip.style.left = Math.min(ev.clientX - host.getBoundingClientRect().left + 12, host.clientWidth - 220) + "px";
      tip.style.top = (ev.clientY - host.getBoundingClientRect().top + 12) + "px";
    }});
    f.svg.addEventListener("mouseleave", function () {{ tip.style.display = "none"; cursor.setAttribute("visibility", "hidden"); }});
  }}
  function empty(host) {{ host.innerHTML = "<p class='note' style='padding:12px'>no fills</p>"; }}
  const eqHost = document.getElementById("equity"), ddHost = document.getElementById("drawdown");
  if (D.t.length) {{
    const f = frame(eqHost, D.total.concat(D.realized, D.unrealized).filter(function (v) {{ return v !== null; }}), "P&L (USD)", true);
    const series = [["total", D.total, "#1f3b73", 2], ["realized (net)", D.realized, "#2a9d8f", 1.2],
                    ["unrealized", D.unrealized, "#e9a23b", 1.2]];
    series.forEach(function (s, i) {{
      el("path", {{d: path(f, D.t, s[1]), fill: "none", stroke: s[2], "stroke-width": s[3]}}, f.svg);
      el("rect", {{x: L + 10 + i * 130, y: T + 4, width: 12, height: 4, fill: s[2]}}, f.svg);
      el("text", {{x: L + 26 + i * 130, y: T + 10, "font-size": 11}}, f.svg).textContent = s[0];
    }});
    hover(eqHost, f, D.t, [["total", D.total], ["realized", D.realized], ["unrealized", D.unrealized], ["fees", D.fees]]);
    const g = frame(ddHost, D.drawdown.filter(function (v) {{ return v !== null; }}), "drawdown (USD)", true);
    el("path", {{d: path(g, D.t, D.drawdown) + "V" + g.sy(0) + "H" + g.sx(D.t[0]) + "Z", fill: "rgba(192,57,43,.45)",
      stroke: "#c0392b", "stroke-width": 1}}, g.svg);
    hover(ddHost, g, D.t, [["drawdown", D.drawdown]]);
  }} else {{ empty(eqHost); empty(ddHost); }}
  if (D.cash && D.cash.t.length) {{
    const cHost = document.getElementById("cash");
    cHost.hidden = false; document.getElementById("cash-title").hidden = false;
    const c = frame(cHost, D.cash.balance.filter(function (v) {{ return v !== null; }}), "cash (USD)", false);
    el("path", {{d: path(c, D.cash.t, D.cash.balance), fill: "none", stroke: "#6c5ce7", "stroke-width": 1.6}}, c.svg);
    hover(cHost, c, D.cash.t, [["balance", D.cash.balance]]);
  }}
  const fHost = document.getElementById("fills"), toggles = document.getElementById("toggles");
  const F = D.fills;
  if (F.t.length) {{
    const f = frame(fHost, F.price.filter(function (v) {{ return v !== null; }}), "price (USD per contract)", false);
    const groups = {{}};
    const tip = document.createElement("div"); tip.className = "tip"; fHost.appendChild(tip);
    for (let i = 0; i < F.t.length; i++) {{
      const m = F.market[i];
      if (!groups[m]) groups[m] = el("g", {{"data-market": D.markets[m]}}, f.svg);
      const x = f.sx(F.t[i]), y = f.sy(F.price[i]), c = D.colours[m];
      const shape = F.buy[i] === 1 ? "M" + x + "," + (y - 4) + "l4,7h-8Z" : "M" + x + "," + (y + 4) + "l4,-7h-8Z";
      const p = el("path", {{d: shape, fill: c, "fill-opacity": 0.8}}, groups[m]);
      p.addEventListener("mouseenter", function (ev) {{
        tip.innerHTML = D.markets[m] + "<br>" + (F.buy[i] === 1 ? "buy " : "sell ") + F.size[i] + " @ " + F.price[i] +
          " USD<br>" + new Date(F.t[i]).toISOString().replace("T", " ").slice(0, 23) + " UTC";
        tip.style.display = "block";
        tip.style.left = (ev.clientX - fHost.getBoundingClientRect().left + 12) + "px";
        tip.style.top = (ev.clientY - fHost.getBoundingClientRect().top + 12) + "px";
      }});
      p.addEventListener("mouseleave", function () {{ tip.style.display = "none"; }});
    }}
    Object.keys(groups).forEach(function (m) {{
      const label = document.createElement("label");
      const box = document.createElement("input"); box.type = "checkbox"; box.checked = true;
      box.addEventListener("change", function () {{ groups[m].style.display = box.checked ? "" : "none"; }});
      const sw = document.createElement("span"); sw.className = "sw"; sw.style.background = D.colours[m];
      label.appendChild(box); label.appendChild(sw); label.appendChild(document.createTextNode(D.markets[m]));
      toggles.appendChild(label);
    }});
    if (D.fill_step > 1) {{
      const n = document.createElement("p"); n.className = "note";
      n.textContent = "every " + D.fill_step + "th fill shown"; toggles.appendChild(n);
    }}
  }} else {{ empty(fHost); }}
  document.querySelectorAll("table.sortable").forEach(function (table) {{
    table.querySelectorAll("th").forEach(function (th, col) {{
      th.addEventListener("click", function () {{
        const body = table.tBodies[0], rows = Array.from(body.rows);
        const asc = !th.classList.contains("sorted-asc");
        table.querySelectorAll("th").forEach(function (h) {{ h.classList.remove("sorted-asc", "sorted-desc"); }});
        th.classList.add(asc ? "sorted-asc" : "sorted-desc");
        const key = function (r) {{ const c = r.cells[col]; return c.dataset.v !== undefined ? parseFloat(c.dataset.v) : c.textContent; }};
        rows.sort(function (a, b) {{
          const x = key(a), y = key(b);
          const c = typeof x === "number" && typeof y === "number" ? x - y : String(x).localeCompare(String(y));
          return asc ? c : -c;
        }});
        rows.forEach(function (r) {{ body.appendChild(r); }});
      }});
    }});
  }});
}})();
</script></body></html>
"""


def report(journal: str | os.PathLike[str], run: str | None = None, cash: float | None = None) -> Report:
    """Reads a journal (the SQLite file an Engine's ``db_path`` wrote);
    ``run`` is the run the views show when given none (default: every run,
    and the newest for the tear sheet); ``cash``: the cash the run started
    with, for :meth:`Report.cash` and the tear sheet's cash.

    Raises FileNotFoundError when there is no such file, and ValueError naming
    the path when the file is not a journal or cannot be read as one (not
    SQLite, truncated, damaged).
    """
    _check_run(run)
    if cash is not None:
        _amount(cash)
    path = os.fspath(journal)
    if not os.path.exists(path):
        raise FileNotFoundError(f"no journal at {path}")
    if os.path.isdir(path):  # SQLite's own word for it is "disk I/O error"
        raise ValueError(f"{path} is a directory, not a zorvane journal: give the SQLite file an Engine's "
                         "db_path wrote (a recorded or exported Parquet dataset is read by zorvane.backtest)")
    pd = _pandas()
    try:
        con = _connect(path)
        try:
            known = {row[0] for row in con.execute("SELECT name FROM sqlite_master WHERE type='table'")}
            if not known & set(_TABLES.values()):
                raise ValueError(f"{path} is not a zorvane journal: it has none of the tables "
                                 f"{', '.join(_TABLES.values())}")
            # A damaged or cut-off file is found now, not when a view first reads it.
            problems = [row[0] for row in con.execute("PRAGMA quick_check")]
            if problems != ["ok"]:
                raise sqlite3.DatabaseError("; ".join(str(p) for p in problems[:3]))
            runs = pd.read_sql_query("SELECT * FROM strategy_runs ORDER BY rowid", con) if "strategy_runs" in known \
                else pd.DataFrame()
            bands = con.execute(f"SELECT run_id, figure, low, value, high FROM {_BANDS}").fetchall() \
                if _BANDS in known else []
            grades = con.execute(f"SELECT run_id, grade FROM {_GRADES}").fetchall() if _GRADES in known else []
        finally:
            con.close()
    except (sqlite3.Error, pd.errors.DatabaseError) as exc:
        raise ValueError(f"{path} cannot be read as a zorvane journal: {exc}") from exc
    out = Report(path, runs, run, cash)
    for run_id, figure, low, value, high in bands:
        out.bands.setdefault(str(run_id), {})[str(figure)] = (_band_value(low), _band_value(value), _band_value(high))
    out.grades = {str(run_id): str(grade) for run_id, grade in grades}
    return out


def _write_grade(journal: str, run_id: str, grade: str) -> None:
    """Journals a run's data grade in the journal's ``run_grades`` table."""
    con = sqlite3.connect(journal, timeout=30.0)
    try:
        with con:
            con.execute(f"CREATE TABLE IF NOT EXISTS {_GRADES} (run_id TEXT NOT NULL PRIMARY KEY, grade TEXT NOT NULL)")
            con.execute(f"INSERT OR REPLACE INTO {_GRADES} VALUES (?, ?)", (run_id, grade))
    finally:
        con.close()


def _band_value(v: Any) -> float:
    return math.nan if v is None else float(v)  # SQLite keeps a NaN as NULL


def _write_bands(journal: str, run_id: str, bands: dict[str, tuple[float, float, float]]) -> None:
    """Journals a run's bands ({figure: (low, value, high)}) in the journal's
    ``run_bands`` table, replacing what the run had there."""
    con = sqlite3.connect(journal, timeout=30.0)
    try:
        with con:
            con.execute(f"CREATE TABLE IF NOT EXISTS {_BANDS} (run_id TEXT NOT NULL, figure TEXT NOT NULL, "
                        "low REAL, value REAL, high REAL, PRIMARY KEY (run_id, figure))")
            con.executemany(f"INSERT OR REPLACE INTO {_BANDS} VALUES (?, ?, ?, ?, ?)",
                            [(run_id, k, *(float(x) for x in v)) for k, v in bands.items()])
    finally:
        con.close()
