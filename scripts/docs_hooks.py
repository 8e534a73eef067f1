"""MkDocs hooks (mkdocs.yml `hooks:`): the site's pictures, drawn from the
code at every build so none can go stale.

- ``assets/tear_sheet.png``: the tear sheet of a backtest run here, the demo's
  ``Quoter`` over an hour of one synthetic market (seeded: the same picture
  each build), drawn by ``Report.figure`` as ``zorvane report --out`` draws it.
- ``assets/benchmark_ratios.png``: every ratio of the benchmark page that
  carries a range (``1.18× [0.88, 1.35]``), read from the page as it stands,
  as bars with their range and the 1× line.

- ``assets/tutorials/*.png`` and ``tutorials/*.ipynb``: every tutorial run top to
  bottom in a fresh directory, its pictures the PNGs its own code saved, and the
  page as a notebook (scripts/tutorials.py).
- ``assets/concepts/*.png``: the concept pages' diagrams (scripts/diagrams.py).

``python scripts/docs_hooks.py DIR`` writes the first two into DIR (to look at them).
"""
from __future__ import annotations

import os
import pathlib
import re
import sys
import tempfile
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCHMARKS = ROOT / "docs" / "benchmarks.md"
# A ratio with its range over the rounds: 1.18× [0.88, 1.35]
RATIO = re.compile(r"(\d+(?:\.\d+)?)× \[(\d+(?:\.\d+)?), (\d+(?:\.\d+)?)\]")


def synthetic_market(seed: int = 11, seconds: int = 3600) -> Any:
    """An hour of one market as book snapshots every 2 s and prints at the touch, a seeded random walk."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    t0 = 1_767_261_600.0  # 2026-01-01 10:00 UTC
    rows: list[tuple[Any, ...]] = []
    mid = 0.50
    for k in range(seconds // 2):
        ts = t0 + 2.0 * k
        mid = float(np.clip(mid + rng.choice((-0.01, 0.0, 0.0, 0.01)), 0.2, 0.8))
        bid, ask = round(mid - 0.01, 2), round(mid + 0.02, 2)
        for depth in range(3):
            rows.append((ts, "snapshot", "bid", round(bid - 0.01 * depth, 2), float(rng.integers(20, 200)), ""))
            rows.append((ts, "snapshot", "ask", round(ask + 0.01 * depth, 2), float(rng.integers(20, 200)), ""))
        if rng.random() < 0.6:
            buy = bool(rng.random() < 0.5)
            rows.append((ts + 1.0, "trade", "", ask if buy else bid, float(rng.integers(5, 60)),
                         "buy" if buy else "sell"))
    frame = pd.DataFrame(rows, columns=["ts", "kind", "side", "price", "size", "aggressor"])
    frame["market"] = "demo-market"
    return frame


def tear_sheet_png(path: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    import zorvane
    from zorvane.demo import Quoter

    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "demo.db")
        result = zorvane.backtest(Quoter(), synthetic_market(), seed=7, cash=100.0, db_path=db, progress=False,
                                  resolutions={"demo-market": 1.0})
        try:
            fig = result.report().figure(result.run_id)
            fig.set_size_inches(12.0, fig.get_size_inches()[1] * 12.0 / fig.get_size_inches()[0])
            fig.savefig(path, dpi=80)
            plt.close(fig)
        finally:
            result.engine.close()


def benchmark_ratios(text: str) -> list[tuple[str, float, float, float]]:
    """(label, ratio, low, high) of each table row of the page whose cells hold a ratio with its range."""
    out = []
    section = ""
    for line in text.splitlines():
        if line.startswith("#"):
            section = line.lstrip("#").strip()
            continue
        if not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        found = next((RATIO.search(c) for c in cells if RATIO.search(c)), None)
        if found is None:
            continue
        words = [re.sub(r"[`*]", "", c) for c in cells[:2]]
        label = f"{words[0]} levels: {words[1]}" if words[0].isdigit() else words[0]
        head = label.split(" (")[0]
        label = head if len(head) >= 12 else label  # "serial (the 4-worker run)" keeps what tells it apart
        label = label if len(label) <= 60 else label[:57] + "..."
        out.append((f"{section}: {label}", float(found[1]), float(found[2]), float(found[3])))
    return out


def benchmark_png(path: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = benchmark_ratios(BENCHMARKS.read_text(encoding="utf-8"))
    if not rows:
        raise ValueError(f"{BENCHMARKS}: no ratio with a range (like 1.18× [0.88, 1.35]) to draw")
    labels = [r[0] for r in rows][::-1]
    ratio = [r[1] for r in rows][::-1]
    low = [r[1] - r[2] for r in rows][::-1]
    high = [r[3] - r[1] for r in rows][::-1]
    fig, ax = plt.subplots(figsize=(11.0, 0.34 * len(rows) + 1.4), constrained_layout=True)
    colours = ["#2a9d8f" if v >= 1.0 else "#e9a23b" for v in ratio]
    ax.barh(range(len(rows)), ratio, xerr=[low, high], color=colours, ecolor="#555555", capsize=2)
    ax.set_yticks(range(len(rows)), labels, fontsize=8)
    ax.axvline(1.0, color="#c0392b", lw=1.0, ls="--", label="1×: as fast as the peer")
    for y, (v, up) in enumerate(zip(ratio, high)):
        ax.annotate(f"{v:.2f}×", (v + up, y), xytext=(4, 0), textcoords="offset points", va="center", fontsize=7)
    ax.set_xlabel("ours / peer (higher is faster; bars: median, lines: range over the rounds)")
    ax.set_title("Benchmark ratios against the peers", fontsize=11)
    ax.legend(loc="lower right", fontsize=8)
    ax.grid(axis="x", alpha=0.3)
    fig.savefig(path, dpi=80)
    plt.close(fig)


PICTURES = {"assets/tear_sheet.png": tear_sheet_png, "assets/benchmark_ratios.png": benchmark_png}


def _scripts_module(name: str) -> Any:
    """A module of scripts/ (the hook is loaded from its path, not as part of a package)."""
    import importlib.util

    spec = importlib.util.spec_from_file_location(f"_docs_{name}", ROOT / "scripts" / f"{name}.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up by name
    spec.loader.exec_module(module)
    return module


def on_files(files: Any, config: Any, **kwargs: Any) -> Any:
    from mkdocs.structure.files import File

    with tempfile.TemporaryDirectory() as tmp:
        for uri, draw in PICTURES.items():
            out = pathlib.Path(tmp) / pathlib.Path(uri).name
            draw(out)
            files.append(File.generated(config, uri, content=out.read_bytes()))
    made = {**_scripts_module("tutorials").build_all(), **_scripts_module("diagrams").build_all()}
    for uri, content in made.items():
        files.append(File.generated(config, uri, content=content))
    return files


if __name__ == "__main__":
    target = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    target.mkdir(parents=True, exist_ok=True)
    for uri, draw in PICTURES.items():
        draw(target / pathlib.Path(uri).name)
        print(target / pathlib.Path(uri).name)
