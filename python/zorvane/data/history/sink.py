"""Where imported history goes: the dataset's tables through its writer, and
a checkpoint per market and stream that moves with the rows it covers."""

from __future__ import annotations

import contextlib
import json
import logging
import math
import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from ..layout import CANDLE_COLUMNS, RECORDED_COLUMNS, ParquetWriter, _arrow_type, _pyarrow, _write_atomic_text

_log = logging.getLogger("zorvane.data")

COLUMNS: dict[str, dict[str, str]] = {"trades": RECORDED_COLUMNS["trades"],
                                      "market_events": RECORDED_COLUMNS["market_events"],
                                      "candles": CANDLE_COLUMNS}
#: The column each table's rows are put in order by within a commit.
_TIME = {"trades": "recorded_at", "market_events": "recorded_at", "candles": "ts"}
_SEQ_MARK = "seq"
_NAN = float("nan")


class Checkpoint:
    """Each market's and stream's resume point (``key`` -> a JSON object),
    in one file under the dataset's ``_zorvane/``, replaced whole and atomically.

    A commit of rows is bracketed: first the states the rows lead to are
    written as pending with the writer's marks they will leave, then the rows
    are committed, then the states are made current. A process killed in
    between is settled by the next one from the writer's marks (which move with
    the files): the rows are there, the pending states hold; they are not, the
    states before hold and the pages are read again."""

    def __init__(self, root: Path, source: str) -> None:
        self.path = root / "_zorvane" / f"history-{source}.json"
        self.states: dict[str, dict[str, Any]] = {}
        self.pending: dict[str, Any] | None = None
        # A process killed while it replaced the checkpoint left its temporary copy (the checkpoint
        # itself is whole: the old one or the new). Ours alone: the source's writer lock is held.
        for tmp in self.path.parent.glob(f".{self.path.name}.*.tmp"):
            with contextlib.suppress(FileNotFoundError):
                tmp.unlink()
        if self.path.exists():
            try:
                data = json.loads(self.path.read_text(encoding="utf-8"))
            except (OSError, ValueError) as exc:
                raise ValueError(f"{self.path}: the import's checkpoint cannot be read ({exc}); remove it to "
                                 "import again from the start (rows already imported are then read again "
                                 "and de-duplicated only within this run)") from None
            self.states = dict(data.get("states", {}))
            self.pending = data.get("pending")

    def settle(self, marks: Mapping[str, int]) -> None:
        """The pending states kept if the writer's marks say their rows are in."""
        if self.pending is None:
            return
        wanted = {k: int(v) for k, v in self.pending.get("marks", {}).items()}
        done = all(int(marks.get(k, 0)) >= v for k, v in wanted.items())
        if done:
            self.states.update(self.pending.get("states", {}))
        self.pending = None
        self.save()

    def save(self, pending: dict[str, Any] | None = None) -> None:
        self.path.parent.mkdir(parents=True, exist_ok=True)
        body = {"states": self.states}
        if pending is not None:
            body["pending"] = pending
        _write_atomic_text(self.path, json.dumps(body, sort_keys=True, separators=(",", ":")))


class Sink:
    """Rows of the history tables held until ``commit_rows`` are, then
    committed with the checkpoint states set since (:meth:`step`)."""

    def __init__(self, root: str | os.PathLike[str], source: str, *, commit_rows: int = 20_000,
                 compression: str = "zstd") -> None:
        self.root = Path(os.fspath(root))
        self.writer = ParquetWriter(self.root, source, compression=compression, resumable=True)
        try:
            self.checkpoint = Checkpoint(self.root, source)
            self.checkpoint.settle(self.writer.marks)
        except BaseException:
            self.writer.close()
            raise
        self.commit_rows = commit_rows
        self.held: dict[str, list[dict[str, Any]]] = {t: [] for t in COLUMNS}
        self.held_rows = 0
        self.steps: dict[str, dict[str, Any]] = {}
        #: The rows held per table when a state was last set: rows after it are not yet covered by any.
        self.covered: dict[str, int] = {t: 0 for t in COLUMNS}
        self.rows_written: dict[str, int] = {t: 0 for t in COLUMNS}

    def state(self, key: str) -> dict[str, Any]:
        """The stream's state as it will be once what is held is committed."""
        if key in self.steps:
            return dict(json.loads(json.dumps(self.steps[key])))
        return dict(json.loads(json.dumps(self.checkpoint.states.get(key, {}))))

    def add(self, table: str, rows: list[dict[str, Any]]) -> None:
        self.held[table].extend(rows)
        self.held_rows += len(rows)

    def step(self, key: str, state: dict[str, Any]) -> None:
        """The stream ``key`` is at ``state`` once the rows added so far are in."""
        self.steps[key] = json.loads(json.dumps(state))  # a copy, and JSON-able now rather than at commit
        self.covered = {t: len(rows) for t, rows in self.held.items()}
        if self.held_rows >= self.commit_rows:
            self.flush()

    def flush(self) -> None:
        if not self.held_rows:
            if self.steps:
                self.checkpoint.states.update(self.steps)
                self.steps = {}
                self.checkpoint.save()
            return
        pa = _pyarrow()
        marks = self.writer.marks
        seq = int(marks.get(_SEQ_MARK, 0))
        tables = []
        new_marks: dict[str, int] = {}
        for name, rows in self.held.items():
            if not rows:
                continue
            time_col = _TIME[name]
            rows.sort(key=lambda r: (_key(r.get(time_col)), _key(r.get("timestamp"))))
            cols = COLUMNS[name]
            first = int(marks.get(name, 0)) + 1
            ids = list(range(first, first + len(rows)))
            values: dict[str, list[Any]] = {c: [r.get(c) for r in rows] for c in cols if c not in ("id", "seq")}
            values["id"] = ids
            if "seq" in cols:
                values["seq"] = list(range(seq, seq + len(rows)))
                seq += len(rows)
            names = list(cols)
            table = pa.Table.from_arrays([pa.array(values[c], _arrow_type(pa, cols[c])) for c in names], names=names)
            tables.append((name, table, ids))
            new_marks[name] = ids[-1]
        new_marks[_SEQ_MARK] = seq
        pending = {"marks": new_marks, "states": self.steps}
        self.checkpoint.save(pending)
        self.writer.commit_tables(tables, new_marks)
        self.checkpoint.states.update(self.steps)
        self.checkpoint.save()
        for name, table, _ in tables:
            self.rows_written[name] += table.num_rows
        self.held = {t: [] for t in COLUMNS}
        self.held_rows = 0
        self.covered = {t: 0 for t in COLUMNS}
        self.steps = {}

    def close(self, whole: bool = True) -> None:
        """Commits what is held and lets the dataset go. After a failure
        (``whole`` False) only the rows some state covers are kept: a page
        taken without its state would be read again on resume, and twice."""
        try:
            if not whole:
                for t, n in self.covered.items():
                    del self.held[t][n:]
                self.held_rows = sum(len(r) for r in self.held.values())
            self.flush()
        finally:
            self.writer.close()


def _key(x: Any) -> float:
    return float(x) if isinstance(x, (int, float)) and math.isfinite(x) else math.inf


def event_row(market: str, exchange: str, kind: str, t: float, *, tick_size: float = _NAN, min_size: float = _NAN,
              payout: float = _NAN, outcome: str = "", fee_rate: float = _NAN,
              fee_exponent: float = _NAN) -> dict[str, Any]:
    """A market_events row of imported history: the venue's time is both its
    time and its receive time (the clock a backtest replays imported rows on)."""
    return {"timestamp": t, "recorded_at": t, "market_id": market, "exchange": exchange, "kind": kind,
            "tick_size": tick_size, "min_size": min_size, "payout": payout, "outcome": outcome,
            "fee_rate": fee_rate, "fee_exponent": fee_exponent}
