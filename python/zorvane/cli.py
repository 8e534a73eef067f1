"""The ``zorvane`` command line.

    zorvane report JOURNAL [--run RUN_ID] [--out sheet.png|sheet.html]
    zorvane venues [VENUE] [--json]
    zorvane feeds [FEED_TYPE] [--json]
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import sys
import textwrap
from collections.abc import Sequence
from typing import Any


def _report(args: argparse.Namespace) -> int:
    from .reports import report

    rep = report(args.journal)
    runs = rep.run_ids()
    run = args.run if args.run is not None else (runs[-1] if runs else None)
    print(f"{args.journal}: {len(runs)} runs, {len(rep.fills)} fills, {len(rep.orders)} order events")
    for run_id in runs:
        row = rep.runs[rep.runs["run_id"] == run_id].iloc[0]
        marker = "*" if run_id == run else " "
        print(f" {marker} {run_id}  {row['strategy_name']}  {row['exchange']}  {len(rep.fills_of(run_id))} fills")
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


def _pick(rows: Sequence[Any], name: str | None, what: str) -> list[Any]:
    if name is None:
        return list(rows)
    chosen = [r for r in rows if r.name == name]
    if not chosen:
        known = ", ".join(r.name for r in rows)
        raise ValueError(f"unknown {what} {name!r} (known: {known})")
    return chosen


def _flags(arg: Any) -> str:
    marks = [m for m, on in (("required", arg.required), ("secret", arg.secret)) if on]
    return f" [{', '.join(marks)}]" if marks else ""


def _venues(args: argparse.Namespace) -> int:
    from .catalog import ENDPOINTS, VENUES

    endpoints = {e.name: e for e in ENDPOINTS}
    venues = _pick(VENUES, args.venue, "venue")
    if args.json:
        out = []
        for v in venues:
            row = dataclasses.asdict(v)
            row["mode"] = "simulated" if v.simulated else "live"
            row["endpoints"] = [dataclasses.asdict(endpoints[n]) for n in v.endpoints]
            out.append(row)
        print(json.dumps(out, indent=2))
        return 0
    for i, v in enumerate(venues):
        if i:
            print()
        print(f"{v.name} ({'simulated' if v.simulated else 'live'}): {v.trades}")
        print("  settings (Engine arguments):" if v.simulated else
              "  credentials (Engine / add_exchange arguments):")
        for a in v.credentials:
            print(_wrapped(a.meaning + _flags(a), "    ", f"{a.name:<26}"))
        if v.base_url is not None:
            print(_wrapped(v.base_url.meaning + _flags(v.base_url), "  ", f"base URL: {v.base_url.name}: "))
        for n in v.endpoints:
            print(f"  endpoint {n} = {endpoints[n].default}  (ZORVANE_ENDPOINTS)")
        print("  order rules:")
        for rule in v.rules:
            print(_wrapped(rule, "    ", "- "))
    return 0


def _add_venues(sub: Any) -> None:
    p = sub.add_parser("venues", help="list the venues: credentials, endpoints, order rules")
    p.add_argument("venue", nargs="?", help="show only this venue (its exchange_type)")
    p.add_argument("--json", action="store_true", help="machine-readable output")
    p.set_defaults(func=_venues)


def _feeds(args: argparse.Namespace) -> int:
    from .catalog import ENDPOINTS, FEEDS

    endpoints = {e.name: e for e in ENDPOINTS}
    feeds = _pick(FEEDS, args.feed_type, "feed type")
    if args.json:
        out = []
        for f in feeds:
            row = dataclasses.asdict(f)
            row["endpoints"] = [dataclasses.asdict(endpoints[n]) for n in f.endpoints]
            out.append(row)
        print(json.dumps(out, indent=2))
        return 0
    for i, f in enumerate(feeds):
        if i:
            print()
        print(f"{f.name} ({f.transport}): {f.summary}")
        print("  config_json: " + ("required (a JSON object)" if f.config_json_required else "not read"))
        for s in f.settings:
            where = "config_json key" if s.source == "config_json" else f"start_feed {s.source}="
            default = "required" if s.required else f"default {json.dumps(s.default)}"
            print(f"    {s.key:<17}{s.type:<17}{default}  ({where})")
            print(_wrapped(s.meaning + (" [secret]" if s.secret else ""), " " * 21))
        for n in f.endpoints:
            print(f"  endpoint {n} = {endpoints[n].default}  (ZORVANE_ENDPOINTS)")
    return 0


def _add_feeds(sub: Any) -> None:
    p = sub.add_parser("feeds", help="list the feed types of Engine.start_feed and their settings")
    p.add_argument("feed_type", nargs="?", help="show only this feed type")
    p.add_argument("--json", action="store_true", help="machine-readable output")
    p.set_defaults(func=_feeds)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="zorvane", description="Prediction-market trading toolkit.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("report", help="summarise a journal and draw its tear sheet")
    p.add_argument("journal", help="the SQLite journal an Engine wrote (db_path)")
    p.add_argument("--run", help="run id (default: the newest run)")
    p.add_argument("--out", help="write the tear sheet here (.png or .html)")
    p.set_defaults(func=_report)
    _add_venues(sub)
    _add_feeds(sub)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return int(args.func(args))
    except (FileNotFoundError, ValueError) as exc:
        print(f"zorvane: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("zorvane: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
