#!/usr/bin/env python3
"""Writes the reference pages of the native module, one page per subsystem,
from the module's registration table (src/bindings/registration.def: each
binding area and the Python names it adds, in order), so a browser opens each
page at once and a new name lands on its area's page by itself.

    docs/reference/_zorvane.md           the index: each area with its names
    docs/reference/_zorvane/<area>.md    the area's names, each rendered from the stub
    mkdocs.yml                           the pages in the navigation (between its GENERATED markers)

    python scripts/ref_pages.py           write them
    python scripts/ref_pages.py --check   exit 1, naming the files, when any differs
"""

from __future__ import annotations

import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TABLE = ROOT / "src" / "bindings" / "registration.def"
PAGES = ROOT / "docs" / "reference"
MKDOCS = ROOT / "mkdocs.yml"
STUB = ROOT / "python" / "_zorvane.pyi"

# Each area's page title and what it holds, in the order the index lists them.
AREAS = {
    "core": ("Orders, positions and books", "sides, orders and their requests, fills, positions, books, events"),
    "engine": ("The engine", "the Engine, its arbitrage scans, triggers and multi-leg orders"),
    "feeds": ("Feeds", "what a feed reports of itself"),
    "collect": ("Collecting market data", "the Collector, the venues' public history and reward fetchers"),
    "pricing": ("Pricing and market making", "reservation prices, spreads, volatility estimators, binary option "
                "models, optimal quoting"),
    "statistics": ("Statistics and signals", "Kelly sizing, signals, calibration, information and liquidity "
                   "measures, detectors"),
    "estimation": ("Estimation and regimes", "regime models, Kalman and particle filters, change points, "
                   "regularised regression"),
    "dependence": ("Dependence", "lead-lag, Granger causality, market graphs, copulas"),
    "portfolio": ("Portfolios and hedging", "allocation, covariance cleaning, views, robust portfolios, hedges"),
    "execution": ("Execution and bars", "bars built from trades, execution schedules, queues, impact, exits"),
    "resampling": ("Resampling and labelling", "labels, fractional differencing, the bootstrap"),
    "simulation": ("Simulation and evolution", "Monte Carlo and the evolutionary search toolkit"),
    "hive": ("Hive, the multi-agent framework", "genomes, agents, swarms, autonomy"),
}
# An area too large for one page goes on several: each part starts at the name given
# (page name, title, what it holds, first name).
PARTS = {
    "hive": [("hive", "Hive, the multi-agent framework", "its enumerations: modes, lifecycles, channels, events",
              None),
             ("hive-records", "Hive, its records", "genomes, agents, configuration, decisions, incidents, plans",
              "ChannelConfig"),
             ("hive-systems", "Hive, its working parts", "pheromones, reputation, consensus, criticality, "
              "imprints, causality, archives, autonomy, the kill chain, the factory and the swarm",
              "PheromoneField")],
}
# The pages sit in the Reference section's "The native module" group, after its index.
BEGIN, END = "          # BEGIN GENERATED _zorvane pages: scripts/ref_pages.py", "          # END GENERATED _zorvane pages"
_STEP = re.compile(r'^ZV_STEP\((\w+),\s*\w+,\s*"([^"]*)"\)', re.MULTILINE)


def areas() -> dict[str, list[str]]:
    """Area -> its public names, in registration order."""
    out: dict[str, list[str]] = {}
    for area, names in _STEP.findall(TABLE.read_text(encoding="utf-8")):
        if area not in AREAS:
            raise SystemExit(f"{TABLE.relative_to(ROOT)}: area {area!r} has no title in scripts/ref_pages.py")
        out.setdefault(area, []).extend(n for n in names.split() if not n.startswith("_"))
    return {a: out[a] for a in AREAS if a in out}


def stub_names() -> list[str]:
    text = STUB.read_text(encoding="utf-8")
    block = text[text.index("__all__ = [") : text.index("]", text.index("__all__ = ["))]
    return re.findall(r"'(\w+)'", block)


def split(by_area: dict[str, list[str]]) -> dict[str, tuple[str, str, list[str]]]:
    """Page name -> (title, holds, names): an area per page, or its parts."""
    out: dict[str, tuple[str, str, list[str]]] = {}
    for area, names in by_area.items():
        parts = PARTS.get(area) or [(area, *AREAS[area], None)]
        starts = [names.index(first) if first else 0 for _, _, _, first in parts] + [len(names)]
        for k, (page, title, holds, _) in enumerate(parts):
            out[page] = (title, holds, names[starts[k]:starts[k + 1]])
    return out


def pages() -> dict[pathlib.Path, str]:
    by_area = areas()
    listed = {n for names in by_area.values() for n in names}
    left = [n for n in stub_names() if n not in listed]
    if left:
        raise SystemExit(f"names of the stub on no area's page: {', '.join(left)}")
    index = ["# `_zorvane`", "",
             "<!-- Generated by scripts/ref_pages.py from src/bindings/registration.def; do not edit. -->", "",
             "The native module, as its stub (`python/_zorvane.pyi`, generated from the module by",
             "`scripts/gen_stubs.py`) and its docstrings describe it, one page per subsystem. Every name here",
             "is also `zorvane.<name>` ([`zorvane`](zorvane.md)).", "",
             "::: _zorvane", "    options:", "      members: false", "      show_root_heading: false", "",
             "| subsystem | holds | names |", "|---|---|---|"]
    out: dict[pathlib.Path, str] = {}
    for area, (title, holds, names) in split(by_area).items():
        shown = ", ".join(f"[`{n}`](_zorvane/{area}.md#_zorvane.{n})" for n in names)
        index.append(f"| [{title}](_zorvane/{area}.md) | {holds} | {shown} |")
        body = [f"# {title}", "",
                "<!-- Generated by scripts/ref_pages.py from src/bindings/registration.def; do not edit. -->", "",
                f"Part of the native module [`_zorvane`](../_zorvane.md): {holds}.",
                "Every name here is also `zorvane.<name>`, after `import zorvane`.", ""]
        for name in names:
            body += [f"::: _zorvane.{name}", ""]
        out[PAGES / "_zorvane" / f"{area}.md"] = "\n".join(body).rstrip() + "\n"
    out[PAGES / "_zorvane.md"] = "\n".join(index) + "\n"
    return out


def nav(text: str) -> str:
    start, end = text.index(BEGIN), text.index(END)
    lines = [f"          - {title}: reference/_zorvane/{page}.md" for page, (title, _, _) in split(areas()).items()]
    return text[: start + len(BEGIN)] + "\n" + "\n".join(lines) + "\n" + text[end:]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="only compare; exit 1 when a file differs")
    args = parser.parse_args(argv)
    wanted = pages()
    wanted[MKDOCS] = nav(MKDOCS.read_text(encoding="utf-8"))
    stale = sorted(p for p in (PAGES / "_zorvane").glob("*.md") if p not in wanted)
    differ = [p for p, text in wanted.items() if not p.exists() or p.read_text(encoding="utf-8") != text]
    if args.check:
        for p in differ + stale:
            print(f"{p.relative_to(ROOT)}: out of date (python scripts/ref_pages.py)", file=sys.stderr)
        return 1 if differ or stale else 0
    for p in stale:
        p.unlink()
    for p in differ:
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(wanted[p], encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
