"""Market data as a Parquet dataset: the collector's, the recorder's and the
journal's tables, hive-partitioned by date and market, written crash-safe,
queried with DuckDB through :class:`Dataset`, read as it is by pandas, pyarrow,
polars, DuckDB, Spark or anything else that reads hive-partitioned Parquet.

    ds = zorvane.data.Dataset("market-data/")                       # one DuckDB connection, kept
    ds.query("SELECT count(*), avg(mid_price) FROM orderbook_snapshots "
             "WHERE market_id = ? AND date = ?", [token, "2025-01-31"])  # opens that partition's files only
    zorvane.data.query("market-data/", "SELECT ...")                 # the same, through a shared Dataset
    zorvane.data.export("collector.db", "market-data/")              # an existing database

A live collector writes the same layout through :func:`zorvane.collect`;
public archives (the venues' order-book, snapshot, trade and bar files,
local or in a bucket) are imported into it by
:func:`zorvane.data.archives.import_archive` (``zorvane import-archive``).

Layout (one directory per table)::

    <root>/<table>/date=<YYYY-MM-DD>/market=<venue>%3A<market id>/part-<source>-<first>-<last>.parquet
    <root>/<run table>/part-<source>.parquet        (collector_runs, strategy_runs: one file per source, rewritten)
    <root>/_zorvane/                                 (writers' resume points and locks; readers skip it)

Tables: the collector's ``orderbook_snapshots`` (whole books, levels as JSON
text), ``market_trades`` and ``market_metadata`` (one row per update); the
recorder's ``book_updates`` (one row per book level: ``kind`` "snapshot" or
"delta", ``side`` "bid" or "ask", ``price``, ``size``; a snapshot's levels share
its ``seq``) and ``trades`` (``price``, ``size``, ``aggressor`` "buy", "sell" or
""); ``market_events``, written by both the recorder and the collector: each
market's order rules and resolution as the venue reported them (``kind``
"rules", "tick_size" or "resolution"; ``tick_size``, ``min_size``, ``payout``
per contract of that market, ``outcome``, ``fee_rate``, ``fee_exponent``; NaN
or "" where not given; files written before ``fee_exponent`` was kept have no
such column and read as NaN), read by :func:`resolutions` and :func:`market_rules`; the engine
journal's tables. Every table with market rows has
``market_id``, its venue (``exchange``, or ``feed_name`` for feed ticks), the
venue's own time ``timestamp`` (unix seconds; NaN where the venue gives none)
and the time the row was received ``recorded_at`` (unix seconds) — see
:data:`RECORDED_COLUMNS` for the recorder's columns.

* ``date`` is the UTC date of the row's receive or write time (``recorded_at``;
  ``updated_at`` for metadata, ``inserted_at`` for fills); a row without a
  usable time goes to ``date=__HIVE_DEFAULT_PARTITION__``.
* ``market`` is ``<venue>:<market id>`` (``:<market id>`` for a table without a
  venue column; an empty market id is ``__HIVE_DEFAULT_PARTITION__``), escaped
  as Hive escapes (anything but letters, digits, ``-``, ``_`` and ``.`` as %XX,
  so ``:`` is ``%3A``). The ``:`` keeps every value text for readers that guess
  partition types from the paths (pandas, pyarrow, polars and DuckDB all read
  it as a string without hints, 77-digit token ids included), and the venue
  keeps two venues' equal ids apart. ``market_id`` is a column of every file:
  filter on it (:class:`Dataset` turns it into the partitions to open).
* Every file holds the table's own columns with plain Parquet types (int64,
  double, UTF-8 string) and no Python-only metadata, plus ``source_id``: the
  source that wrote the row. A source is one SQLite database (its first run id)
  or one Parquet-only collector run (its run id), so ``(source_id, id)`` is
  unique across databases, machines and shards, though each numbers ``id``
  from 1. Partition values live only in the paths.
* Files are immutable once named: each is written under a hidden temporary
  name (``.part-....tmp``) in its final directory, flushed to disk and renamed;
  a batch's files become visible together with the writer's resume point (a
  write-ahead record under ``_zorvane/``), so after a crash or a kill a reader
  sees whole files only and a restarted writer neither loses nor repeats rows.
  Each writer holds a lock file on its source; the next writer to start on the
  dataset finishes or removes whatever a writer that no longer holds its lock
  left behind (temporary files, the lock, and the resume point of a run that
  cannot resume).

Needs pyarrow (writing), DuckDB and pandas (querying): ``pip install pyarrow duckdb pandas``
(the ``scale`` extra).

The code is one module per job: ``layout`` (the tables, their layout and
the writer), ``sqlite_export``, ``queries`` (the views and :class:`Dataset`),
``bucket_sync``, ``market_events``, ``delays`` and ``history`` (the venues'
public history imported: :func:`import_kalshi_history`,
:func:`import_polymarket_history`); every name is taken from
``zorvane.data`` itself, as it always was.
"""

# The modules are named apart from the functions they hold (export, query,
# sync): a submodule of the same name would be bound over the function.

from .layout import CANDLE_COLUMNS as CANDLE_COLUMNS
from .layout import COLLECTOR_COLUMNS as COLLECTOR_COLUMNS
from .layout import DEFAULT_PARTITION as DEFAULT_PARTITION
from .layout import RECORDED_COLUMNS as RECORDED_COLUMNS
from .layout import SOURCE_COLUMN as SOURCE_COLUMN
from .layout import TABLES as TABLES
from .layout import Batch as Batch
from .layout import ParquetWriter as ParquetWriter
from .layout import TableLayout as TableLayout
from .layout import escape_partition_value as escape_partition_value
from .layout import market_value as market_value
from .layout import partition_path as partition_path
from .sqlite_export import ExportResult as ExportResult
from .sqlite_export import export as export
from .sqlite_export import source_key as source_key
from .queries import Dataset as Dataset
from .queries import connect as connect
from .queries import dataset as dataset
from .queries import list_files as list_files
from .queries import query as query
from .queries import table_views as table_views
from .bucket_sync import SyncResult as SyncResult
from .bucket_sync import sync as sync
from .market_events import market_events_table as market_events_table
from .market_events import market_rules as market_rules
from .market_events import resolutions as resolutions
from .delays import recorded_delays as recorded_delays
from typing import TYPE_CHECKING as _TYPE_CHECKING

if _TYPE_CHECKING:
    from .history import HistoryError as HistoryError
    from .history import HistoryResult as HistoryResult
    from .history import import_history as import_history
    from .history import import_kalshi_history as import_kalshi_history
    from .history import import_polymarket_history as import_polymarket_history

# The private helpers the rest of the package (and its tests) take from here.
from .layout import _codec as _codec
from .layout import _market_of_dir as _market_of_dir
from .layout import _pyarrow as _pyarrow
from .layout import _row_group_rows as _row_group_rows
from .queries import _day_of as _day_of
from .queries import _day_of_dir as _day_of_dir
from .delays import _delay_rows as _delay_rows

__all__ = ["ParquetWriter", "Batch", "Dataset", "export", "query", "list_files", "TABLES", "partition_path",
           "RECORDED_COLUMNS", "resolutions", "market_rules", "recorded_delays", "sync", "SyncResult"]


#: Names loaded on first use, by the module that holds them: the history
#: importers bring in the HTTP client (a fifth of what ``import zorvane``
#: costs), which a script that only backtests or records never calls.
_LATER = {name: "history" for name in ("HistoryError", "HistoryResult", "import_history", "import_kalshi_history",
                                       "import_polymarket_history")}


def __getattr__(name: str) -> object:
    import importlib

    if name in _LATER.values():  # the module itself, as when it was imported with the package
        return importlib.import_module(f".{name}", __name__)
    module = _LATER.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    # the names loaded on first use are the module's as much as the others
    return sorted({*globals(), *_LATER})
