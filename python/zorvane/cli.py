"""The ``zorvane`` command line.

    zorvane --version
    zorvane backtest DATA --strategy MODULE:CLASS [--param NAME=VALUE ...] [--db backtest.db] [--cash USD] ...
    zorvane report JOURNAL [--run RUN_ID] [--out sheet.png|sheet.html]
    zorvane venues [VENUE] [--json]
    zorvane feeds [FEED_TYPE] [--json]
    zorvane collect MARKET [MARKET ...] [--exchange kalshi] [--db collector.db | --no-db]
                    [--parquet DIR] [--duration SECS] [--shard K/N] ...
    zorvane record DIR --feed TYPE:SYMBOL [--feed ...] [--duration SECS] [--max-messages N] [--no-market-rules]
    zorvane sync DIR URL
    zorvane history kalshi|polymarket MARKET [MARKET ...] --out DIR [--no-trades] [--no-candles] ...
    zorvane import-archive FORMAT PATH [PATH ...] --to DIR [--market ID] [--venue NAME]
"""

from __future__ import annotations

import argparse
import json
import logging
import math
import os
import sys
import textwrap
import time
import zlib
from collections.abc import Sequence
from typing import Any


def _counted(n: int, noun: str) -> str:
    return f"{n:,} {noun}" + ("" if n == 1 else "s")


def _report(args: argparse.Namespace) -> int:
    from .reports import _summary_cells, report

    rep = report(args.journal)
    runs = rep.run_ids()
    run = args.run if args.run is not None else (runs[-1] if runs else None)
    print(f"{args.journal}: {_counted(len(runs), 'run')}, {_counted(rep.fill_count(), 'fill')}, "
          f"{_counted(rep.order_event_count(), 'order event')}")
    for run_id in runs:
        row = rep.runs[rep.runs["run_id"] == run_id].iloc[0]
        marker = "*" if run_id == run else " "
        fills = _counted(rep.fill_count(run_id), "fill")
        print(f" {marker} {run_id}  {row['strategy_name']}  {row['exchange']}  {fills}")
    print("  ".join(f"{k}: {v}" for k, v in _summary_cells(rep.summary(run))))
    per = rep.pnl_by_market(run)
    if not per.empty:
        print(per.to_string(index=False, float_format=lambda v: f"{v:.4f}"))
    if args.out:
        print(f"tear sheet: {rep.tear_sheet(args.out, run=run)}")
    return 0


# ---------------------------------------------------------------- venues and feeds

_WIDTH = 100


def _wrapped(text: str, indent: str, first: str = "") -> str:
    return textwrap.fill(text, _WIDTH, initial_indent=indent + first,
                         subsequent_indent=indent + " " * len(first), break_on_hyphens=False)


def _pick(rows: Sequence[dict[str, Any]], name: str | None, what: str) -> list[dict[str, Any]]:
    if name is None:
        return list(rows)
    chosen = [r for r in rows if r["name"] == name]
    if not chosen:
        known = ", ".join(r["name"] for r in rows)
        raise ValueError(f"unknown {what} {name!r} (known: {known})")
    return chosen


def _flags(arg: dict[str, Any]) -> str:
    marks = [m for m in ("required", "secret") if arg[m]]
    return f" [{', '.join(marks)}]" if marks else ""


def _endpoint_rows(names: Sequence[str]) -> list[dict[str, Any]]:
    import _zorvane

    known = {e["name"]: e for e in _zorvane._endpoints()}
    return [known[n] for n in names]


def _venue_rows(name: str | None) -> list[dict[str, Any]]:
    """The engine's own venue table (what its factory builds from), with each
    endpoint's host and, for the book simulator, its fill models."""
    import _zorvane

    rows = _pick(_zorvane._venues(), name, "venue")
    for row in rows:
        row["mode"] = "live" if row["live"] else "simulated"
        row["endpoints"] = _endpoint_rows(row["endpoints"])
        if row["name"] == "book_sim":
            row["fill_models"] = _zorvane._fill_models()
    return rows


def _venues(args: argparse.Namespace) -> int:
    venues = _venue_rows(args.venue)
    if args.json:
        print(json.dumps(venues, indent=2))
        return 0
    for i, v in enumerate(venues):
        if i:
            print()
        print(f"{v['name']} ({v['mode']}): {v['trades']}")
        print("  credentials (Engine / add_exchange arguments):" if v["live"] else "  settings (Engine arguments):")
        for a in v["arguments"]:
            print(_wrapped(a["meaning"] + _flags(a), "    ", f"{a['name']:<26}"))
        base = v["base_url"]
        if base is not None:
            print(_wrapped(base["meaning"] + _flags(base), "  ", f"base URL: {base['name']}: "))
        for e in v["endpoints"]:
            print(f"  endpoint {e['name']} = {e['default']}  (ZORVANE_ENDPOINTS)")
        if "fill_models" in v:
            print("  fill models (fill_model):")
            for m in v["fill_models"]:
                keywords = f" [reads {', '.join(m['keywords'])}]" if m["keywords"] else ""
                print(_wrapped(m["meaning"] + keywords, "    ", f"{m['name']:<16}"))
        print("  order rules:")
        for rule in v["rules"]:
            print(_wrapped(rule, "    ", "- "))
    return 0


def _add_venues(sub: Any) -> None:
    p = sub.add_parser("venues", help="list the venues: credentials, endpoints, order rules",
                       description="List each venue the engine builds (its exchange_type): the credential and "
                                   "setting arguments, the endpoints ZORVANE_ENDPOINTS can point elsewhere, the "
                                   "order rules its client checks before sending and, for the book simulator, "
                                   "its fill models. The engine's own table, the one it checks settings against.")
    p.add_argument("venue", nargs="?", help="show only this venue (its exchange_type)")
    p.add_argument("--json", action="store_true", help="machine-readable output")
    p.set_defaults(func=_venues)


_ENTRY = "the ZORVANE_ENDPOINTS entry "


def _feed_rows(name: str | None) -> list[dict[str, Any]]:
    """The table start_feed parses by, one row per feed type, with the fixed
    host a type reaches when its endpoint is a ZORVANE_ENDPOINTS entry."""
    import _zorvane

    rows = [{"name": feed_type, **info} for feed_type, info in _zorvane._feed_settings().items()]
    rows = _pick(rows, name, "feed type")
    for row in rows:
        source = row["endpoint"]
        row["endpoints"] = _endpoint_rows([source[len(_ENTRY):]] if source.startswith(_ENTRY) else [])
    return rows


def _feeds(args: argparse.Namespace) -> int:
    feeds = _feed_rows(args.feed_type)
    if args.json:
        print(json.dumps(feeds, indent=2))
        return 0
    for i, f in enumerate(feeds):
        if i:
            print()
        print(f"{f['name']}: {f['reads']}")
        floor = f["interval_floor"]
        print(f"  endpoint: {f['endpoint']}" + ("" if floor is None else f"; interval floor {floor:g} s"))
        for s in f["settings"]:
            print(f"    {s['key']:<17}{s['type']:<17}{'required' if s['default'] == 'required' else 'default ' + s['default']}"
                  f"  ({s['given_as']})")
            print(_wrapped(s["meaning"], " " * 21))
        for e in f["endpoints"]:
            print(f"  endpoint {e['name']} = {e['default']}  (ZORVANE_ENDPOINTS)")
    return 0


def _add_feeds(sub: Any) -> None:
    p = sub.add_parser("feeds", help="list the feed types of Engine.start_feed and their settings",
                       description="List each feed type Engine.start_feed takes: what it reads, its endpoint, "
                                   "its settings (config_json keys and arguments, with types, defaults and "
                                   "interval floors). The engine's own table, the one it checks settings against.")
    p.add_argument("feed_type", nargs="?", help="show only this feed type")
    p.add_argument("--json", action="store_true", help="machine-readable output")
    p.set_defaults(func=_feeds)
def _collect(args: argparse.Namespace) -> int:
    from .collect import collect

    if args.parquet:
        try:
            import pyarrow  # type: ignore[import-untyped]  # noqa: F401
        except ImportError:
            raise ValueError("--parquet needs pyarrow: pip install pyarrow") from None
    markets = args.markets
    if args.shard is not None:
        k, n = args.shard
        markets = [m for m in markets if shard_of(m, n) == k]
        if not markets:
            print(f"shard {k}/{n}: none of the {len(args.markets)} markets is this machine's", file=sys.stderr)
            return 0
    if args.no_db and not args.parquet:
        raise ValueError("--no-db needs --parquet: nothing would keep the rows")
    if "ZORVANE_LOG" not in os.environ:
        # Fetch failures repeat every pass; the progress line carries the latest.
        from .logging import set_filter

        set_filter("warn,_zorvane::collector=error")
    settings = dict(exchange=args.exchange, orderbook_interval_secs=args.ob_interval,
                    trade_poll_interval_secs=args.trade_interval, metadata_interval_secs=args.metadata_interval,
                    max_book_levels=args.levels, db_path=None if args.no_db else args.db, roll_secs=args.roll)
    sinks = [x for x in (None if args.no_db else args.db, args.parquet and f"{args.parquet}/ (Parquet)") if x]
    print(f"collecting {_counted(len(markets), args.exchange + ' market')} into {' and '.join(sinks)}; Ctrl-C stops",
          file=sys.stderr)
    status = collect(markets, args.parquet, duration=args.duration, progress=not args.quiet,
                     progress_every=args.every, **settings)
    print(status.line(400))
    for loop in status.failing_loops:
        where = f" {loop.market}" if loop.market else ""
        print(f"  failing: {loop.kind}{where}: {loop.last_error}")
    return 0


def _record(args: argparse.Namespace) -> int:
    from .record import RECORDED_FEEDS, record

    feeds = []
    shown_as = []  # each feed as it may be printed: a config_json given inline may hold keys
    for spec in args.feed:
        feed_type, sep, value = spec.partition(":")
        if not sep or feed_type not in RECORDED_FEEDS:
            raise ValueError(f"--feed takes TYPE:SYMBOL with TYPE one of {', '.join(RECORDED_FEEDS)}, not {spec!r}")
        inline = value.lstrip().startswith("{")
        shown_as.append(f"{feed_type} (config_json)" if inline else spec)
        symbol, at, path = ("", "", "") if inline else value.partition("@")
        if at:  # the feed's config_json from a file (credentials stay off the command line)
            with open(path, encoding="utf-8") as f:
                config = f.read()
            # SYMBOL@file: a feed that takes both (kalshi_ws: the ticker, and the key that signs the stream)
            feeds.append({"feed_type": feed_type, "symbol": symbol, "config_json": config} if symbol
                         else (feed_type, config))
            continue
        feeds.append((feed_type, value))

    # On a terminal one line redrawn in place; elsewhere (a log, a pipe) a
    # plain line now and then, never a carriage return.
    terminal = sys.stderr.isatty()
    printed = {"at": -math.inf}

    def progress(stats: dict[str, Any]) -> None:
        line = (f"{stats['messages']} messages, {stats['committed_messages']} written, "
                f"{stats['dropped']} dropped, {stats['files_written']} files")
        if terminal:
            print(f"\r{line}", end="", file=sys.stderr, flush=True)
        elif time.monotonic() - printed["at"] >= _PLAIN_PROGRESS_SECS:
            printed["at"] = time.monotonic()
            print(line, file=sys.stderr, flush=True)

    import _zorvane

    engine = _zorvane.Engine()  # kept to ask each feed, after the run, why it got nothing
    print(f"recording {len(feeds)} feeds into {args.out}; Ctrl-C stops", file=sys.stderr)
    stats = record(args.out, feeds, duration=args.duration, max_messages=args.max_messages,
                   on_progress=None if args.quiet else progress, commit_every=args.commit_every,
                   market_rules=args.market_rules, engine=engine,
                   **({"source": args.source} if args.source else {}))
    if terminal and not args.quiet:
        print(file=sys.stderr)
    rows = stats["committed_rows"]
    print(f"{_counted(stats['messages'], 'message')} recorded, {stats['committed_messages']:,} written "
          f"({_counted(rows['book_updates'], 'book row')}, {_counted(rows['trades'], 'trade')}) "
          f"in {_counted(stats['files_written'], 'file')}, {stats['dropped']:,} dropped; source {stats['source']}")
    from .storage import redact

    failed = []
    for (name, counts), shown in zip(stats["feeds"].items(), shown_as):
        metrics = engine.feed_metrics(name)
        if counts["messages"] == 0 and metrics is not None and metrics.last_error:
            failed.append(f"{shown}: {redact(metrics.last_error)} ({metrics.error_count} attempts failed)")
    if failed:
        # A feed that never got through is a failed recording, whatever the others wrote.
        print(f"zorvane: {len(failed)} of {len(args.feed)} feeds recorded nothing:", file=sys.stderr)
        for line in failed:
            print(f"  {line}", file=sys.stderr)
        return 1
    return 0


#: Seconds between progress lines of `record` when standard error is not a terminal.
_PLAIN_PROGRESS_SECS = 10.0


def _seconds(text: str) -> float:
    v = float(text)
    if not math.isfinite(v) or v < 0:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text}")
    return v


def shard_of(market: str, shards: int) -> int:
    """The shard (0 to shards - 1) a market belongs to: the same on every machine and run."""
    return zlib.crc32(market.encode("utf-8")) % shards


def _shard(text: str) -> tuple[int, int]:
    try:
        k, n = (int(x) for x in text.split("/"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not K/N: {text}") from None
    if n < 1 or not 0 <= k < n:
        raise argparse.ArgumentTypeError(f"K/N needs 0 <= K < N: {text}")
    return k, n


def _count(text: str) -> int:
    v = int(text)
    if v < 0:
        raise argparse.ArgumentTypeError(f"not a count: {text}")
    return v


def build_parser() -> argparse.ArgumentParser:
    from . import __version__

    parser = argparse.ArgumentParser(prog="zorvane", description="Prediction-market trading toolkit.")
    parser.add_argument("--version", action="version", version=f"zorvane {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)
    _backtest_parser(sub)
    p = sub.add_parser("report", help="summarise a journal and draw its tear sheet",
                       description="Summarise the runs of a journal (the SQLite database an Engine, a backtest "
                                   "or a live run wrote): each run, the chosen run's P&L, fees, settlement and "
                                   "cash, its P&L by market, and with --out its tear sheet (equity, drawdown, "
                                   "cash) as a PNG or a self-contained HTML page.")
    p.add_argument("journal", help="the SQLite journal an Engine wrote (db_path)")
    p.add_argument("--run", help="run id (default: the newest run)")
    p.add_argument("--out", help="write the tear sheet here (.png or .html)")
    p.set_defaults(func=_report)
    _add_venues(sub)
    _add_feeds(sub)

    c = sub.add_parser("collect", help="record order books, trades and metadata (Ctrl-C stops)",
                       description="Record order books, trades and market metadata of the given markets into a "
                                   "SQLite database and/or a Parquet dataset, with a progress line. Ctrl-C stops "
                                   "cleanly: every row fetched is written and every file whole.")
    c.add_argument("markets", nargs="+", help="Polymarket token ids or Kalshi tickers")
    import _zorvane

    exchanges = _zorvane._collector_exchanges()
    c.add_argument("--exchange", default=exchanges[0], choices=exchanges,
                   help=f"{exchanges[0]} (default) or {' or '.join(exchanges[1:])}")
    c.add_argument("--db", default="collector.db", help="SQLite database (default collector.db)")
    c.add_argument("--no-db", action="store_true",
                   help="no database: rows go straight to Parquet (needs --parquet); a restart never repeats a "
                        "trade, and leftovers of killed runs are cleaned at the next start")
    c.add_argument("--parquet", metavar="DIR", help="also write a hive-partitioned Parquet dataset here")
    c.add_argument("--duration", type=_seconds, help="stop after this many seconds (default: until Ctrl-C)")
    c.add_argument("--ob-interval", type=float, default=5.0, help="seconds between book polls (default 5)")
    c.add_argument("--trade-interval", type=float, default=10.0, help="seconds between trade polls (default 10)")
    c.add_argument("--metadata-interval", type=float, default=300.0, help="seconds between metadata passes")
    c.add_argument("--levels", type=_count, default=0, help="book levels kept per side (default 0: all)")
    c.add_argument("--roll", type=_seconds, default=3600.0, help="seconds between Parquet files (default 3600)")
    c.add_argument("--every", type=_seconds, default=10.0,
                   help="seconds between progress lines when not on a terminal (default 10)")
    c.add_argument("--shard", type=_shard, metavar="K/N",
                   help="collect only the markets of shard K of N (by a hash of the id): run one machine per shard")
    c.add_argument("--quiet", action="store_true", help="no progress line")
    c.set_defaults(func=_collect)

    r = sub.add_parser("record", help="record every book change and trade of streaming feeds (Ctrl-C stops)",
                       description="Record every message of the given feeds (book snapshots and changes, trades, "
                                   "quotes) into the Parquet dataset DIR. Ctrl-C stops cleanly: every message "
                                   "taken is written and every file whole.")
    r.add_argument("out", metavar="DIR", help="the Parquet dataset")
    r.add_argument("--feed", action="append", required=True, metavar="TYPE:SYMBOL",
                   help="a feed: polymarket_book:<token id>, binance_ws:<symbol>, kalshi_book:<ticker>, "
                        "coinbase:@config.json / alpaca:@config.json (the feed's config_json from a file), or "
                        "kalshi_ws:<ticker>@config.json (its key id and private key); repeat")
    r.add_argument("--duration", type=_seconds, help="stop after this many seconds (default: until Ctrl-C)")
    r.add_argument("--max-messages", type=_count, help="stop once this many messages were recorded")
    r.add_argument("--commit-every", type=_seconds, default=10.0, help="seconds between commits (default 10)")
    r.add_argument("--source", help="this recorder's name in the dataset (default rec-<host>)")
    r.add_argument("--market-rules", action=argparse.BooleanOptionalAction, default=True,
                   help="ask the Polymarket CLOB's GET /book (the polymarket_clob endpoint of ZORVANE_ENDPOINTS) "
                        "for each Polymarket market's tick size and minimum size when its feed starts (default); "
                        "--no-market-rules asks nothing beside the streams and keeps only what they announce")
    r.add_argument("--quiet", action="store_true", help="no progress line")
    r.set_defaults(func=_record)

    y = sub.add_parser("sync", help="copy a dataset's finished files to object storage (s3://bucket/prefix)",
                       description="Copy the finished Parquet files of the local dataset DIR to URL (s3://bucket/"
                                   "prefix, or a local directory), skipping hidden and underscore-prefixed paths "
                                   "(writers' temporary files and state) and files already there with the same "
                                   "size. No reader sees a partial file. Keys and endpoint come from the AWS "
                                   "environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_ENDPOINT_URL) or "
                                   "the URL's query (?endpoint_override=HOST:PORT&scheme=http).")
    y.add_argument("source", metavar="DIR", help="the local Parquet dataset")
    y.add_argument("url", metavar="URL", help="where to copy it: s3://bucket/prefix")
    y.add_argument("--quiet", action="store_true", help="print nothing but errors")
    y.set_defaults(func=_sync)
    _history_parser(sub)
    _add_import_archive(sub)
    return parser


def _backtest_parser(sub: Any) -> None:
    b = sub.add_parser("backtest", help="backtest a strategy class over a recorded dataset into a journal",
                       description="Backtest a zorvane.Strategy subclass, named as MODULE:CLASS (a module on "
                                   "the path or a .py file in the current directory), over the Parquet dataset "
                                   "DATA with the venue's rules, fees and settlement, journalled to --db for "
                                   "`zorvane report`. Prints the run's figures and its P&L by market.")
    b.add_argument("data", metavar="DATA", help="the Parquet dataset (as `zorvane record` or `history` wrote it)")
    b.add_argument("--strategy", required=True, metavar="MODULE:CLASS",
                   help="the strategy class, e.g. zorvane.demo:Quoter or my_strategy:MyStrategy")
    b.add_argument("--param", action="append", default=[], metavar="NAME=VALUE",
                   help="a keyword argument of the class's constructor (VALUE read as JSON, else as text); repeat")
    b.add_argument("--market", action="append", dest="markets", metavar="MARKET",
                   help="replay only this market (repeat; default: every market of the dataset)")
    b.add_argument("--start", help="replay from this time (ISO text or unix seconds, UTC)")
    b.add_argument("--end", help="replay until this time, excluded")
    b.add_argument("--seed", type=int, default=0, help="the simulator's random seed (default 0)")
    b.add_argument("--fill-model", default="queue", help="the book simulator's fill model (default queue)")
    b.add_argument("--cash", type=float, help="the account's starting cash in USD (default: no cash limit)")
    b.add_argument("--venue", help="the venue whose terms apply (default: the one the dataset names)")
    b.add_argument("--db", default="backtest.db", help="the journal to write (default backtest.db)")
    b.set_defaults(func=_backtest)


def _strategy_class(spec: str) -> Any:
    import importlib

    from .strategy import Strategy

    module_name, sep, class_name = spec.partition(":")
    if not sep or not module_name or not class_name.isidentifier():
        raise ValueError(f"--strategy takes MODULE:CLASS (e.g. zorvane.demo:Quoter), not {spec!r}")
    # A strategy file in the current directory is found as a reader expects.
    if os.getcwd() not in sys.path and "" not in sys.path:
        sys.path.insert(0, os.getcwd())
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as exc:
        if exc.name and module_name.startswith(exc.name):
            raise ValueError(f"--strategy: no module {module_name!r} (on the path or in the current "
                             f"directory)") from None
        raise ValueError(f"--strategy {spec}: {_failed_at(exc)}") from None
    except Exception as exc:  # noqa: BLE001 - whatever the user's file raised while it loaded
        raise ValueError(f"--strategy {spec}: {_failed_at(exc)}") from None
    cls = getattr(module, class_name, None)
    if not (isinstance(cls, type) and issubclass(cls, Strategy)):
        raise ValueError(f"--strategy: {module_name}.{class_name} is not a zorvane.Strategy subclass")
    return cls


def _failed_at(exc: BaseException) -> str:
    """Where a strategy's module failed to load, on one line: the file and
    line (a syntax error's own, else the deepest frame outside the import
    machinery: the user's line, or the library line it called) and the error."""
    import traceback

    if isinstance(exc, SyntaxError) and exc.filename:
        where = f"{_shown_path(exc.filename)}, line {exc.lineno}"
        return f"{where}: {type(exc).__name__}: {exc.msg}"
    frames = [f for f in traceback.extract_tb(exc.__traceback__) if not f.filename.startswith("<frozen ")]
    where = f"{_shown_path(frames[-1].filename)}, line {frames[-1].lineno}: " if frames else ""
    text = " ".join(str(exc).split())  # one line, whatever the message holds
    return f"{where}{type(exc).__name__}" + (f": {text}" if text else "")


def _shown_path(path: str) -> str:
    """A file as the user named it: relative to the working directory when under it."""
    try:
        rel = os.path.relpath(path)
    except ValueError:  # another drive
        return path
    return path if rel.startswith("..") else rel


def _param(text: str) -> tuple[str, Any]:
    name, sep, value = text.partition("=")
    if not sep or not name.isidentifier():
        raise ValueError(f"--param takes NAME=VALUE, not {text!r}")
    try:
        return name, json.loads(value)
    except ValueError:
        return name, value


def _backtest(args: argparse.Namespace) -> int:
    from . import backtest
    from .reports import _summary_cells

    cls = _strategy_class(args.strategy)
    params = dict(_param(p) for p in args.param)
    try:
        strategy = cls(**params)
    except TypeError as exc:
        raise ValueError(f"--strategy {args.strategy}: {exc}") from None
    start, end = (float(t) if t is not None and t.replace(".", "", 1).isdigit() else t for t in (args.start, args.end))
    result = backtest(strategy, args.data, markets=args.markets, start=start, end=end, seed=args.seed,
                      venue=args.venue, cash=args.cash, fill_model=args.fill_model, db_path=args.db)
    try:
        print(f"{args.db}: run {result.run_id}, {_counted(result.events, 'event')}, "
              f"{_counted(len(result.fills), 'fill')}, {sum(result.refused.values())} refused")
        print("  ".join(f"{k}: {v}" for k, v in _summary_cells(result.report().summary(result.run_id))))
        per = result.pnl_by_market()
        if not per.empty:
            print(per.to_string(index=False, float_format=lambda v: f"{v:.4f}"))
    finally:
        result.engine.close()
    return 0


def _history_parser(sub: Any) -> None:
    h = sub.add_parser("history", help="import a venue's public history (trades, bars, terms, results) into a dataset",
                       description="Import Kalshi or Polymarket markets' public history into the Parquet dataset "
                                   "DIR: each market's terms and result (market_events), its trades (trades) and "
                                   "the venue's bars (candles), as `zorvane backtest` reads them. Resumable: "
                                   "run it again after an interruption and it goes on where it stopped, adding no "
                                   "row twice. Says how far back each source reached.")
    h.add_argument("venue", choices=["kalshi", "polymarket"])
    h.add_argument("markets", nargs="+", metavar="MARKET",
                   help="Kalshi market tickers, or Polymarket condition ids (0x...) or token ids")
    h.add_argument("--out", required=True, metavar="DIR", help="the Parquet dataset")
    h.add_argument("--no-trades", dest="trades", action="store_false", help="skip the trades")
    h.add_argument("--no-candles", dest="candles", action="store_false",
                   help="skip the bars (Kalshi's candlesticks, Polymarket's price history)")
    h.add_argument("--interval", type=int, action="append", choices=[1, 60, 1440],
                   help="Kalshi candlestick minutes (repeat; default 1, 60 and 1440)")
    h.add_argument("--fidelity", type=int, default=1, help="Polymarket price-history minutes (default 1)")
    h.add_argument("--rate", type=float,
                   help="requests a second, from 0.1 to 1,000,000 (default: the venue's published limit)")
    h.add_argument("--source", help="the import's name in the dataset (default hist-<venue>)")
    h.add_argument("--quiet", action="store_true", help="no progress")
    h.set_defaults(func=_history)


def _history(args: argparse.Namespace) -> int:
    from .data import HistoryError, import_history

    options: dict[str, Any] = {"rate": args.rate, "trades": args.trades,
                               "progress": False if args.quiet else sys.stderr,
                               "source": args.source or f"hist-{args.venue}"}
    if args.venue == "kalshi":
        options.update(candles=args.candles, intervals=tuple(args.interval or (1, 60, 1440)))
    else:
        options.update(prices=args.candles, fidelity=args.fidelity)
    try:
        result = import_history(args.venue, args.markets, args.out, **options)
    except HistoryError as exc:
        print(f"zorvane: {exc}", file=sys.stderr)
        return 1
    except OSError as exc:  # the dataset cannot be written there (a file, no room, no right)
        print(f"zorvane: --out {args.out[:200]!r}: {exc.strerror or exc}", file=sys.stderr)
        return 1
    rows = ", ".join(f"{n:,} {t}" for t, n in result.rows.items() if n) or "no new rows"
    print(f"{args.out}: {rows} ({result.requests:,} requests"
          + "".join(f", {n} waits on {k}" for k, n in result.waits.items() if n) + ")")
    for line in result.lines():
        print(f"  {line}")
    if result.stopped_short:
        print(f"zorvane: stopped short: {', '.join(result.stopped_short)}; run the same command again to go on",
              file=sys.stderr)
        return 1
    return 0


def _add_import_archive(sub: Any) -> None:
    # The formats are checked by import_archive (its error lists them): the
    # archives' modules (pyarrow among them) load only when this command runs.
    a = sub.add_parser("import-archive", help="import public archive files (local or s3:// gs://) into a dataset",
                       description="Import archive files into the Parquet dataset DIR as the recorder writes its "
                                   "tables, a batch at a time. A file imported whole is skipped when run again; "
                                   "one stopped part way (Ctrl-C, a kill) goes on where it stopped. Formats and "
                                   "the versions read: help(zorvane.data.archives).")
    a.add_argument("format", metavar="FORMAT",
                   help="the archive's format: polymarket_book_archive, l2_snapshots, kalshi_trades, "
                        "polymarket_trades, polymarket_order_filled or kalshi_candles")
    a.add_argument("paths", nargs="+", metavar="PATH", help="a file, a directory of files, or a URL (s3://, gs://)")
    a.add_argument("--to", required=True, metavar="DIR", help="the Parquet dataset (a local directory)")
    a.add_argument("--market", help="the market of files that do not name it (l2_snapshots)")
    a.add_argument("--venue", help="the venue the rows name (default: the format's)")
    a.add_argument("--quiet", action="store_true", help="print nothing but errors")
    a.set_defaults(func=_import_archive)


def _import_archive(args: argparse.Namespace) -> int:
    from .data.archives import import_archive
    from .storage import redact

    shown = [0.0]

    def progress(p: dict[str, Any]) -> None:
        now = time.monotonic()
        if not args.quiet and now - shown[0] >= 1.0:
            shown[0] = now
            print(f"{redact(p['file'])}: {p['rows']:,} rows read, {p['written']:,} written", file=sys.stderr)

    try:
        r = import_archive(args.format, args.paths, args.to, market=args.market, venue=args.venue,
                           progress=progress)
    except OSError as exc:
        print(f"zorvane: {redact(str(exc))}", file=sys.stderr)
        return 1
    if not args.quiet:
        written = ", ".join(f"{v:,} {k}" for k, v in sorted(r.rows_written.items())) or "no rows"
        print(f"{args.to}: {len(r.files)} files imported ({r.rows_read:,} rows read: {written}), "
              f"{len(r.done_before)} imported before")
        for reason, n in sorted(r.skipped.items()):
            print(f"  left out {n:,}: {reason}")
    return 0


def _sync(args: argparse.Namespace) -> int:
    from .data import sync
    from .storage import redact

    try:
        result = sync(args.source, args.url)
    except (FileNotFoundError, ValueError) as exc:
        # Messages here may quote the URL: each goes out redacted.
        print(f"zorvane: {redact(str(exc))}", file=sys.stderr)
        return 2
    except OSError as exc:
        print(f"zorvane: {redact(str(exc))}", file=sys.stderr)
        return 1
    if not args.quiet:
        print(f"{redact(args.url)}: copied {len(result.copied)} files ({result.bytes_copied:,} bytes), "
              f"skipped {len(result.skipped)} already there")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    try:
        try:
            code = _main(argv)
        finally:
            sys.stdout.flush()  # a closed pipe shows here, not in the interpreter's exit flush
    except BrokenPipeError:
        # The reader went away (`zorvane feeds --json | head`): nothing left to
        # tell it. Point stdout at /dev/null so the exit flush is quiet too.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 1
    return code


class _LogLine(logging.Formatter):
    """A log event as one line on standard error, as the native sink writes
    it: time (UTC), level, where it came from, the message with its fields."""

    def format(self, record: logging.LogRecord) -> str:
        import datetime

        when = datetime.datetime.fromtimestamp(record.created, datetime.timezone.utc)
        target = getattr(record, "zorvane_target", record.name)
        level = "WARN" if record.levelname == "WARNING" else record.levelname
        line = f"{when:%Y-%m-%dT%H:%M:%S.%f}Z {level:>5} {target}: {record.getMessage()}"
        return line + ("\n" + self.formatException(record.exc_info) if record.exc_info else "")


def _logs_to_stderr() -> Any:
    """The command's log lines (the engine's and the package's) go to
    standard error, apart from the results it prints on standard output. Only
    here: a program using the library keeps the sink it chose."""
    from . import logging as zlogging

    root = logging.getLogger("zorvane")
    before = (root.propagate, root.level, bool(zlogging._state["wanted"]))
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(_LogLine())
    root.addHandler(handler)
    root.propagate = False
    if os.environ.get("ZORVANE_LOG"):
        root.setLevel(zlogging.TRACE)  # the native filter chose what comes; all of it is shown
    zlogging.use_python_logging()
    return handler, before


def _main(argv: Sequence[str] | None) -> int:
    args = build_parser().parse_args(argv)
    sink = _logs_to_stderr()
    try:
        return int(args.func(args))
    except (FileNotFoundError, ValueError) as exc:
        print(f"zorvane: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("zorvane: interrupted", file=sys.stderr)
        return 130
    finally:
        _logs_back(sink)


def _logs_back(sink: tuple[logging.Handler, tuple[bool, int, bool]]) -> None:
    """Delivers what was logged and restores the sinks as they were (main()
    may be called in a program, or again by a test)."""
    from . import logging as zlogging

    handler, (propagate, level, in_python) = sink
    if in_python:
        zlogging.flush()
    else:
        zlogging.use_standard_output()
    root = logging.getLogger("zorvane")
    root.removeHandler(handler)
    root.propagate = propagate
    root.setLevel(level)


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
