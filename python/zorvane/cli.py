"""The ``zorvane`` command line.

    zorvane report JOURNAL [--run RUN_ID] [--out sheet.png|sheet.html]
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence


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


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="zorvane", description="Prediction-market trading toolkit.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("report", help="summarise a journal and draw its tear sheet")
    p.add_argument("journal", help="the SQLite journal an Engine wrote (db_path)")
    p.add_argument("--run", help="run id (default: the newest run)")
    p.add_argument("--out", help="write the tear sheet here (.png or .html)")
    p.set_defaults(func=_report)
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
