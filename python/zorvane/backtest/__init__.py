"""Backtests: a :class:`zorvane.Strategy` over recorded market data on the
book simulator.

    result = zorvane.backtest(MyStrategy(), "market-data/", markets=[token],
                              start="2025-01-31", end="2025-02-01", seed=7, fill_model="queue")
    result.fills, result.pnl_by_market(), result.equity()

``data`` is one of:

* a path to the Parquet dataset (:mod:`zorvane.data`), a URL of one in
  object storage (``s3://bucket/prefix``: see :mod:`zorvane.storage` for
  the endpoint and keys), or a :class:`zorvane.data.Dataset` (one opened
  with ``filesystem=``, pyarrow or fsspec, included): the recorder's
  ``book_updates`` and ``trades`` tables when it has them, else the
  collector's ``orderbook_snapshots`` and ``market_trades``. Only the
  partitions of the chosen markets and days are opened, one day at a time,
  and each recorded file is read a row group at a time as the replay
  reaches it (whole when its row groups overlap in time by their
  statistics; the collector's files whole): in memory, at most a row group
  of each of the day's files and the next one read ahead. Rows are replayed
  at their receive time ``recorded_at`` (a collected trade at its venue time
  ``timestamp``, when it has one).
* a pandas DataFrame, or a dict of equal-length arrays, one row per book
  level or trade print, with the columns

  ========== ==============================================================
  ts         unix seconds (float) or datetime64; also read from ``recorded_at``
  market     the market id; also read from ``market_id``
  kind       "snapshot" (a whole book: its levels share ``ts`` or ``seq``),
             "delta" (changed levels; size 0 removes one) or "trade"
  side       "bid" or "ask" for book rows
  price      float
  size       float
  aggressor  "buy", "sell" or "" (unknown) for trades; optional
  seq        optional: rows of one message share it (else: rows of one
             market and kind with the same ``ts`` in a row are one message)
  ========== ==============================================================

How the data becomes events: each market's book is rebuilt from its
snapshots and deltas; every book message is one event (``update_book``,
``tick`` at its time; ``on_book`` with the whole book after it) and every
trade message is one event of its own at its own time, the book left as it
stands (``update_trades``, ``tick``; ``on_trade`` for each print, with the
engine's clock at the print's time): the order of the recording, by receive
time then message number, prints after a market's last book included. A
market's books begin at its first snapshot (deltas before it have no book to
apply to); a print before it still reaches ``on_trade`` and the simulator
(where it can fill nothing: no order rests on a book of the market yet).
Rows before ``start`` build the books without being replayed. A print
without an aggressor is classed by the book it traded against: at or above
the mid a buy, below a sell; before the market's first book its
``aggressor`` is None (and the simulator does not get it).

Bad rows, one rule for both: rows the live path would drop (a book level or
print whose price is not a finite number above 0 or whose size is negative
or not finite, a print without a size, a row without a time) are left out,
counted by reason in ``result.skipped`` and logged once per reason; rows that
cannot be read (a kind or side that is none of the above, times that are not
unix seconds) raise ValueError naming the file (or ``data``), row, market and
time; a file that is not readable Parquet or lacks a needed column raises
ValueError naming it. A frame's row without a time is refused too.

Speed: rows are read by row group into columns (text columns as Arrow
dictionaries), merged natively in time order (at equal times by message,
then in the order read: what a stable sort of the day's rows would give) and
the books rebuilt natively (no Python per row). When the strategy overrides
neither ``on_book`` nor ``on_trade``, the events of every market go through
the book simulator natively in time order, returning to Python only for
fills (each seen before the next event of any market) and at timers;
otherwise each event is replayed natively on its own and then given to the
callbacks, so every callback sees every event in order. Both give the same
fills.

The engine is ``Engine(exchange_type="book_sim", rng_seed=seed,
**engine_settings)``, with the risk limits of its ``risk_config`` (default:
``RiskConfig()``, as live; without ``cash`` no capital, so no daily
drawdown limit) measured on the replayed clock: the rate limit's
token bucket and the duplicate window count the data's seconds, and the
daily drawdown's day turns at each UTC midnight of the data. So a backtest
refuses what the same strategy would have had refused live, whatever the
machine's speed. Same data, strategy and seed give the same fills.

The venue's terms. The simulator applies the terms of the venue the data
came from (its partitions' ``<venue>:<id>`` names or a frame's ``exchange``
column; ``venue=`` names it, and markets of several venues need it):

* order rules: the venue's live client's own checks, with its texts (tick
  grid, minimum size, whole contracts or the venue's fractions, price
  range), at the market's terms recorded in the dataset (a tick-size change
  from its time) and ``market_rules={market: {"tick_size": ...,
  "min_size": ..., "fractional": ..., "price_ranges": ..., "fee_rate": ...,
  "fee_exponent": ..., "time": ...}}`` (or a list of such, in time order; a
  market's replace the data's; ``fee_rate`` is the market's taker rate on a
  curve schedule, ``fee_exponent`` its curve's exponent where the venue
  publishes one, Polymarket's "fd.e"; without it, the schedule's). A venue
  whose rules the simulator does not know applies none (logged). A market
  whose terms are not known (no tick size or price grid; on a venue charging
  each market's own rate, no ``fee_rate``) is warned of once and listed in
  ``result.unknown_terms``: Polymarket's orders are then not checked against a
  grid or minimum size, Kalshi's only against the venue-wide checks, and
  takers pay the venue's default rate. ``Strategy.market_terms(market)``
  reads the terms in force (tick, minimum size, fee model, resolved).
* fees: the venue's schedule (``zorvane.fee_models()``; on a curve, a
  market's taker rate from its terms' ``fee_rate`` where they give one), or
  ``fees=``: a schedule
  ``{"model": model, "markets": {market: [{"from": time or None, "model":
  model}, ...]}}``, one model for every market, a venue name, or ``{market:
  model}`` over the venue's schedule. A model is ``{"kind": "flat" or
  "curve", "taker": rate, "maker": rate, "exponent": 1.0, "round":
  increment, "rounding": "up"/"down"/"nearest", "per": "order"/"fill"}``
  (flat: rate × price × size; curve: rate × size × (p(1 − p))^exponent;
  "per order": a fill pays the rise of its order's rounded total). Setting
  the engine's ``paper_fee_rate`` / ``paper_maker_fee_rate`` /
  ``paper_taker_fee_rate`` keeps its flat rates instead.
* resolutions: a market the dataset saw resolve (``zorvane.data.resolutions``)
  or ``resolutions={market: (time, payout)}`` (``{market: payout}``: at the
  end of the run) settles at its time, between events as timers do: its open
  orders are cancelled and each position closes at its payout (``payout``
  per YES contract, ``1 − payout`` per NO) through the engine's accounting
  and journal, with fills whose ids start "settlement:". From then on the
  venue is closed to the market: every new order of it is refused with the
  venue's text for a closed market, so nothing of it trades after its
  resolution. Markets still held at the end, unsettled, are listed in
  ``result.unresolved`` (marked at the last mid).
* ``cash``: the account's balance; buys reserve collateral while open (an
  order resting on the book its cost and the most maker fee any fee rule
  from then on can charge, since it fills only as a maker), fills
  and settlements move it, and an order the free cash cannot cover is
  refused as the venue refuses it (``result.cash()``, ``result.final_cash``;
  the daily drawdown limit measures against it). None: no limit.

Refused orders: while the strategy runs, a refused submission returns None
and reaches ``on_order`` as a "refused" event with the refusal's text and
``refused_by`` ("risk" or "venue"; ``result.refused`` counts them);
``Strategy.raise_refusals = True`` raises instead.

With a ``db_path`` the journal commits once per 1000 writes
(``journal_commit_every=1000``: a backtest's crash guarantee is that of a
rerun, which gives the same fills; pass ``journal_commit_every=1`` for a
commit per write). The journal is complete when ``backtest`` returns: its
last marks and open group are committed, so ``result.report()`` shows what
the engine holds.

A selection that holds nothing is an error: a market the data does not
hold (a ValueError naming it and a few it does hold; a dataset's market is
chosen by its id or by its partition's own name ``<venue>:<id>``), or a
time range without a row of the chosen markets.
"""

# The code is one module per job: ``inputs`` (a frame's rows and the screen
# every row passes), ``reading`` (the Parquet dataset and its read-ahead),
# ``feed`` (the native feed), ``terms`` (the venue's terms), ``latency``,
# ``bounds`` (the models run beside the chosen one), ``run`` (backtest itself)
# and ``_settings`` (the switches and the read cache they share, read there at
# call time: a test sets them on it). The modules are named apart from the
# functions they hold (backtest, fee_models): a submodule of the same name
# would be bound over the function.

from __future__ import annotations

from .terms import fee_models as fee_models
from .run import backtest as backtest

__all__ = ["backtest", "fee_models"]

# ``zorvane.backtest`` is this function (zorvane's name for it hides this
# package), so help() on it is the only help most users see: it carries the
# package's text whole.
if backtest.__doc__ and __doc__:  # python -OO keeps neither
    import inspect

    backtest.__doc__ = f"{inspect.cleandoc(backtest.__doc__)}\n\n{__doc__}"
