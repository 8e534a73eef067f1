"""Public archives imported into the dataset: files of a venue's history,
local or in a bucket, read a batch at a time and written as the recorder
writes its tables, so ``backtest``, ``sweep``, :class:`zorvane.data.Dataset`
and ``sync`` take them as they take a recording.

    from zorvane.data.archives import import_archive
    import_archive("polymarket_book_archive", "s3://bucket/polymarket_orderbook_2026-04-17T12.parquet", "market-data/")
    import_archive("l2_snapshots", "books/will-it-rain/Yes/2025-01-31.csv.gz", "market-data/", market=token_id)
    import_archive("kalshi_trades", "data/kalshi/trades/", "market-data/")

    $ zorvane import-archive polymarket_book_archive FILE_OR_DIR_OR_URL ... --to market-data/

Formats (``FORMATS``), the versions read, and what each row becomes:

* ``polymarket_book_archive``: hourly Parquet files of Polymarket's CLOB
  market channel (``wss://ws-subscriptions-clob.polymarket.com/ws/market``),
  a message per row. Two layouts are read, told apart by their columns:

  - one column per field (the archive.pmxt.dev "v2" files, as its data
    overview documents them from 2026-04-13): ``timestamp_received`` and
    ``timestamp`` (timestamp[ms, UTC]), ``market`` (the condition id),
    ``event_type``, ``asset_id``, ``bids`` / ``asks`` (JSON levels of a
    ``book``), ``price``, ``size``, ``side`` (decimals or numbers),
    ``transaction_hash``, ``new_tick_size``; the rest are not read. A run of
    rows of one asset, event type and times is one message.
  - the message as JSON beside its times (the archive's earlier "v1" files):
    ``timestamp_received``, ``timestamp_created_at`` (or ``timestamp``) and
    ``data`` (or ``message``): the message as the WebSocket sent it (also a
    list of them), ``price_change`` in its current shape (``price_changes``,
    each with its ``asset_id``) and its earlier one (one ``asset_id`` and its
    ``changes``), a ``book``'s levels as ``bids``/``asks`` (or the earlier
    ``buys``/``sells``).

  ``book`` → ``book_updates`` snapshot rows (its levels' JSON read as
  ``json.loads`` and ``float()`` read it: numbers or their text; a side
  empty, missing or ``null`` has no level); ``price_change`` → delta rows
  (BUY a bid, SELL an ask; ``size`` the level's new size, 0 removes it);
  ``last_trade_price`` → ``trades`` (``side`` the taker's: BUY a buy);
  ``tick_size_change`` → ``market_events`` "tick_size". ``market_id`` is the
  token (``asset_id``), as the recorder names a Polymarket book;
  ``recorded_at`` the receive time, ``timestamp`` the venue's.
* ``l2_snapshots``: a row per whole book: ``bid_prices``, ``bid_sizes``,
  ``ask_prices``, ``ask_sizes`` as lists of numbers or as text "0.51,0.5"
  (predictiondata.dev's order-book files: ``exchange_timestamp``,
  ``local_timestamp`` in milliseconds, CSV or Parquet; the Hugging Face and
  Kaggle 1-second snapshot sets of the same columns), the receive time in
  ``local_timestamp`` (or ``timestamp_received``, ``recorded_at``, ``ts``,
  ``timestamp``), the venue's in ``exchange_timestamp`` when there. The
  market from ``asset_id`` / ``token_id`` / ``market_id`` / ``ticker`` /
  ``market``, else ``market=`` (such files are one market's each). →
  ``book_updates`` snapshots (an empty book: one row without a level).
  Datasets of the best bid and ask alone are not read: a book of one level
  says nothing of the queue.
* ``kalshi_trades``: Kalshi's ``GET /markets/trades`` rows: ``trade_id``,
  ``ticker``, ``count`` (or ``count_fp``), ``yes_price`` in cents (or
  ``yes_price_dollars``), ``taker_outcome_side`` (or ``taker_book_side``,
  bid for YES; or the older ``taker_side``), ``created_time`` (ISO text or a
  timestamp), as the API lists them and as the public Kalshi trade dataset
  of prediction-market-analysis stores them (``no_price`` and
  ``_fetched_at`` are not needed). → ``trades``: ``price`` the YES price in
  dollars, ``aggressor`` "buy" when the taker bought YES, "sell" for NO.
* ``polymarket_trades``: the data API's ``GET /trades`` rows: ``asset``,
  ``side``, ``size``, ``price``, ``timestamp`` (unix seconds),
  ``transactionHash`` (the trade's id). → ``trades``, ``side`` as the
  aggressor. The API lists a trade once per side it was asked for: import
  one listing of a market, not a maker's and a taker's.
* ``polymarket_order_filled``: the exchange contracts' ``OrderFilled``
  events (the columns of the public Polymarket ``orderfilled`` datasets:
  ``timestamp``, ``transaction_hash``, ``log_index``, ``maker``, ``taker``,
  ``maker_asset_id``, ``taker_asset_id``, ``maker_amount_filled``,
  ``taker_amount_filled`` in 1e-6 units). → ``trades``: the token is the
  side that is not collateral (asset id "0"), price = collateral ÷ tokens;
  a maker paying collateral bought, so the print is a sell. Events whose
  taker is the exchange contract (the taker order's own record of a match)
  are left out, as are token-for-token events.

* ``kalshi_candles``: Kalshi's candlesticks (``GET .../candlesticks``):
  ``end_period_ts``, ``price``, ``yes_bid``, ``yes_ask`` (each with
  ``open``, ``high``, ``low``, ``close`` in cents, or their ``*_dollars``
  text; as structs as the API nests them, or flattened ``yes_bid_close`` /
  ``yes_bid.close``), ``volume``, ``open_interest``, ``period_interval``
  (minutes; else the bars' spacing); the market from ``ticker`` or
  ``market=``. → the ``candles`` table (its bars' end as ``ts``, dollars).

Times: a timestamp column, numbers of seconds or milliseconds (told by
their size), or ISO 8601 text. Prices are dollars per contract.

Errors: a file that is not readable Parquet or CSV, or lacks a column its
format needs, or holds a column of the wrong type or twice, raises
:class:`ArchiveError` (a ValueError) naming the file and the column, before
any of its rows is written; a value found unreadable further in (text where
a number belongs, a book's levels that are not the venue's JSON, a damaged
page) raises it too, naming the row of the file where a row is at fault,
and the rows of the file already committed are taken back: a file imports
whole or not at all. Rows
the format cannot use (an unknown event type, a side that is neither BUY nor
SELL) and rows a backtest cannot take (a time that is none or outside any
market's life, before 2000 or after tomorrow; a trade whose size is not
positive or whose price is not in (0, 1); a bar of no length or whose high
is below its low) are counted in ``result.skipped`` and logged once per
reason. A CSV file's id columns (tokens, tickers, trade ids, hashes) are
read as text. Trades are written once by their venue's ids (Kalshi's
``trade_id``; an OrderFilled's transaction and log index; a data-API row's
transaction and whole print), whatever file they came from.

Memory and resuming: a file is read ``batch_rows`` rows at a time (small
Parquet row groups together, a large one in slices, a CSV streamed), so
memory stays flat in the file's size; rows are committed every
``commit_rows`` through :class:`zorvane.data.ParquetWriter` (the memory
they take, whatever the file's size; freed memory is handed back to the
system after each commit), each file as a source of its own
(``arc-<format>-c<digest of its content>``; a file an earlier version wrote
as ``arc-<format>-<hash of its name and size>`` goes on as that source,
bound to its content) with a resume point: an
import stopped anywhere (Ctrl-C, kill -9) and run again goes on from the
first batch not committed (a Parquet file's batches follow from its row
groups alone, so those before it are not read again), and a file imported
whole is skipped, so a re-run writes no row twice.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any

from ..layout import _codec
from ._formats import EXCHANGE_CONTRACTS as EXCHANGE_CONTRACTS
from ._formats import FORMATS as _FORMATS
from ._io import BATCH_ROWS, COMMIT_ROWS
from ._io import ArchiveError as ArchiveError
from ._io import ImportResult as ImportResult
from ._io import list_files, run_import, source_of

__all__ = ["import_archive", "ArchiveError", "ImportResult", "FORMATS"]

#: The archive formats :func:`import_archive` reads.
FORMATS: tuple[str, ...] = tuple(_FORMATS)


def import_archive(format: str, paths: Any, dataset: str | os.PathLike[str], *, market: str | None = None,
                   venue: str | None = None, batch_rows: int = BATCH_ROWS, commit_rows: int = COMMIT_ROWS,
                   compression: str = "zstd",
                   progress: Callable[[dict[str, Any]], None] | None = None) -> ImportResult:
    """Imports the archive files at ``paths`` (a file, a directory of them, a
    URL ``s3://...`` / ``gs://...``, or a list) in ``format`` into the local
    dataset ``dataset``; returns what was read and written. ``market``: the
    market of files that do not name it (``l2_snapshots``); ``venue``: the
    venue their rows name (default: the format's). ``progress(figures)`` is
    called after each batch. Formats, versions and mappings: below."""
    if format not in _FORMATS:
        raise ValueError(f"format must be one of {', '.join(_FORMATS)}, not {format!r}")
    for name, n in (("batch_rows", batch_rows), ("commit_rows", commit_rows)):
        if isinstance(n, bool) or not isinstance(n, int) or not 1 <= n <= 1 << 31:
            raise ValueError(f"{name} must be a whole number of rows from 1 to 2**31, not {n!r}")
    if market is not None and (not isinstance(market, str) or not market):
        raise ValueError(f"market must be a non-empty market id, not {market!r}")
    if venue is not None and (not isinstance(venue, str) or not venue):
        raise ValueError(f"venue must be a non-empty venue name, not {venue!r}")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be a function of the figures (or None), not {type(progress).__name__}")
    if not isinstance(dataset, (str, os.PathLike)):
        raise TypeError(f"dataset must be a local directory, not {type(dataset).__name__}")
    where = os.fspath(dataset)
    if os.path.exists(where) and not os.path.isdir(where):
        raise ValueError(f"dataset: {where!r} is not a directory (a dataset is one)")
    if len(os.fsencode(where)) >= 4096 or any(len(os.fsencode(p)) > 255 for p in os.fsencode(where).split(b"/")):
        raise ValueError(f"dataset: the path is too long for a directory ({len(where):,} characters, "
                         f"{where[:60]!r}...)")
    compression = _codec(compression)
    files = list_files(paths)
    prepare, convert = _FORMATS[format]
    return run_import(format, files, dataset, convert,
                      lambda schema, file: prepare(schema, file, market, venue or ""),
                      batch_rows=batch_rows, commit_rows=commit_rows, compression=compression, progress=progress)


if import_archive.__doc__ and __doc__:  # python -OO keeps neither
    import inspect

    import_archive.__doc__ = f"{inspect.cleandoc(import_archive.__doc__)}\n\n{__doc__}"

_ = source_of  # the source an archive file is written as (tests and the CLI name it)
