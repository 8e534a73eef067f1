"""The concept pages' diagrams (docs/concepts/), drawn at each site build from
the small descriptions below: boxes where they sit, arrows between them,
groups around them. A page shows one as ../assets/concepts/NAME.png.

``python scripts/diagrams.py DIR`` writes every diagram into DIR.
"""
from __future__ import annotations

import pathlib
import sys
from dataclasses import dataclass, field

ASSETS = "assets/concepts"
PALETTE = {"python": "#dbeafe", "native": "#fde68a", "venue": "#bbf7d0", "store": "#e9d5ff",
           "data": "#fecaca", "plain": "#f3f4f6", "lane": "#ccfbf1"}


@dataclass
class Box:
    """A box centred at (x, y) in the diagram's units, its text in lines."""
    name: str
    x: float
    y: float
    text: str
    kind: str = "plain"
    w: float = 2.2
    h: float = 0.9


@dataclass
class Group:
    """A labelled frame around a part of the diagram (x0, y0, x1, y1)."""
    label: str
    x0: float
    y0: float
    x1: float
    y1: float
    kind: str = "plain"


@dataclass
class Diagram:
    title: str
    width: float
    height: float
    boxes: list[Box]
    arrows: list[tuple[str, str, str]] = field(default_factory=list)
    groups: list[Group] = field(default_factory=list)


DIAGRAMS: dict[str, Diagram] = {
    "architecture": Diagram(
        "The package around the engine", 12.4, 7.2,
        boxes=[
            Box("strategy", 1.6, 6.0, "your strategy\nzorvane.Strategy", "python"),
            Box("runners", 4.6, 6.0, "backtest, run_live,\nsweep", "python"),
            Box("record", 7.6, 6.0, "record (taps feeds),\nhistory importers", "python", w=2.4),
            Box("reports", 10.7, 6.0, "report,\ntear sheet", "python"),
            Box("engine", 4.6, 3.6, "Engine\nrisk, orders, positions", "native", w=2.8),
            Box("feeds", 1.6, 1.2, "feeds\nstreams and polls", "native"),
            Box("venues", 4.6, 1.2, "venues\npaper, book_sim, live", "native", w=2.6),
            Box("dataset", 7.9, 3.6, "dataset\nParquet", "store"),
            Box("journal", 10.7, 1.6, "journal\nSQLite", "store"),
        ],
        arrows=[("strategy", "runners", "callbacks"), ("runners", "engine", "orders"),
                ("engine", "venues", "orders"), ("venues", "engine", "fills"),
                ("feeds", "engine", "books, prints"),
                ("record", "dataset", "rows"), ("dataset", "runners", "replay"),
                ("engine", "journal", "orders, fills"), ("journal", "reports", "figures")],
        groups=[Group("zorvane (Python)", 0.2, 5.2, 12.1, 7.0, "python"),
                Group("_zorvane (native)", 0.2, 0.4, 6.3, 4.5, "native")]),
    "order-life": Diagram(
        "An order's life", 14.0, 4.6,
        boxes=[
            Box("strategy", 1.3, 3.4, "strategy\nsubmit_order", "python", w=2.0),
            Box("risk", 4.5, 3.4, "risk checks\nlimits, rate, drawdown", "native", w=2.6),
            Box("venue", 7.9, 3.4, "venue\nrules, cash, book", "venue", w=2.4),
            Box("fills", 11.2, 3.4, "fills\nmaker or taker", "venue", w=2.0),
            Box("positions", 11.2, 1.0, "positions\nP&L", "native", w=2.0),
            Box("journal", 7.9, 1.0, "journal\norders, fills, marks", "store", w=2.4),
            Box("refused", 4.5, 1.0, "order event\n\"refused\"", "data", w=2.2),
        ],
        arrows=[("strategy", "risk", "request"), ("risk", "venue", "passes"),
                ("venue", "fills", "matched"), ("fills", "positions", "applied"),
                ("positions", "journal", "snapshots"), ("fills", "journal", ""),
                ("risk", "refused", "denied"), ("venue", "refused", "rejected")]),
    "grades": Diagram(
        "From data to a grade, lanes and a band", 12.4, 5.2,
        boxes=[
            Box("book", 1.6, 4.3, "book changes\ngrade: book", "data", w=2.4),
            Box("snap", 1.6, 3.1, "whole books\ngrade: snapshots_Ns", "data", w=2.4),
            Box("trades", 1.6, 1.9, "prints only\ngrade: trades", "data", w=2.4),
            Box("candles", 1.6, 0.7, "bars only\ngrade: candles", "data", w=2.4),
            Box("backtest", 5.2, 2.5, "backtest\nbounds=True", "python", w=2.0),
            Box("pess", 8.2, 4.2, "pessimistic lane", "lane", w=2.2, h=0.6),
            Box("middle", 8.2, 3.1, "middle lane\n(the result)", "lane", w=2.2),
            Box("proven", 8.2, 2.0, "proven lane", "lane", w=2.2, h=0.6),
            Box("opt", 8.2, 1.0, "optimistic lane", "lane", w=2.2, h=0.6),
            Box("band", 11.1, 2.5, "band\n(low, value, high)", "plain", w=2.0, h=1.2),
        ],
        arrows=[("book", "backtest", ""), ("snap", "backtest", ""), ("trades", "backtest", ""),
                ("candles", "backtest", ""), ("backtest", "pess", ""), ("backtest", "middle", ""),
                ("backtest", "proven", ""), ("backtest", "opt", ""), ("pess", "band", ""),
                ("middle", "band", ""), ("proven", "band", ""), ("opt", "band", "")]),
    "fills-and-queue": Diagram(
        "A resting bid in its queue at one price", 12.4, 4.6,
        boxes=[
            Box("print", 1.2, 3.4, "sell print\ntakes the front", "data", w=2.0),
            Box("ahead", 4.2, 3.4, "lots ahead\n(the level when\nthe bid joined)", "plain", w=2.6, h=1.2),
            Box("bid", 7.0, 3.4, "our bid", "python", w=1.6),
            Box("behind", 9.8, 3.4, "lots behind\n(joined later)", "plain", w=2.4),
            Box("optimistic", 3.4, 1.0, "optimistic: every\ncancel from ahead", "lane", w=2.8),
            Box("power", 7.0, 1.0, "power, log: a share\nfrom each side", "lane", w=2.8),
            Box("averse", 10.6, 1.0, "risk_averse: every\ncancel from behind", "lane", w=2.8),
        ],
        arrows=[("print", "ahead", "volume"), ("ahead", "bid", "then"),
                ("optimistic", "ahead", "cancels"), ("power", "ahead", ""), ("power", "behind", ""),
                ("averse", "behind", "cancels")]),
    "settlement": Diagram(
        "Cash through a run", 12.8, 4.6,
        boxes=[
            Box("balance", 1.6, 3.4, "cash balance\nfree + reserved", "store", w=2.2),
            Box("reserved", 5.8, 3.4, "reserved\nlimit x size + fee", "store", w=2.4),
            Box("position", 10.0, 3.4, "position\ncontracts held", "native", w=2.2),
            Box("resolution", 10.0, 1.0, "resolution\npayout a contract", "data", w=2.4),
            Box("settle", 5.8, 1.0, "settlement fill\nfee 0", "venue", w=2.4),
        ],
        arrows=[("balance", "reserved", "buy placed"), ("reserved", "balance", "cancel frees"),
                ("reserved", "position", "fill pays"), ("position", "resolution", ""),
                ("resolution", "settle", "closes it"), ("settle", "balance", "pays in")]),
    "live-and-replay": Diagram(
        "The same strategy, replayed and live", 12.0, 5.6,
        boxes=[
            Box("data", 2.2, 4.4, "dataset or frame\nrows in time order", "data", w=2.6),
            Box("rbook", 2.2, 2.9, "book builder", "native", w=2.6, h=0.7),
            Box("rsim", 2.2, 1.4, "book simulator\nfills by a model", "venue", w=2.6),
            Box("strategy", 6.0, 2.9, "the same\nStrategy class", "python", w=2.2),
            Box("feeds", 9.8, 4.4, "feeds\nmessages as they come", "data", w=2.6),
            Box("lbook", 9.8, 2.9, "book builder", "native", w=2.6, h=0.7),
            Box("venue", 9.8, 1.4, "the venue\nfills it makes", "venue", w=2.6),
        ],
        arrows=[("data", "rbook", "data's clock"), ("rbook", "strategy", "on_book"),
                ("strategy", "rsim", "orders"), ("rsim", "strategy", ""),
                ("feeds", "lbook", "wall clock"), ("lbook", "strategy", ""),
                ("strategy", "venue", "orders"), ("venue", "strategy", "polled fills")],
        groups=[Group("backtest", 0.6, 0.6, 3.8, 5.3, "plain"), Group("run_live", 8.2, 0.6, 11.4, 5.3, "plain")]),
}


def draw(diagram: Diagram, path: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import FancyBboxPatch

    fig, ax = plt.subplots(figsize=(diagram.width * 0.8, diagram.height * 0.8))
    ax.set_xlim(0, diagram.width)
    ax.set_ylim(0, diagram.height)
    ax.axis("off")
    for g in diagram.groups:
        ax.add_patch(FancyBboxPatch((g.x0, g.y0), g.x1 - g.x0, g.y1 - g.y0, boxstyle="round,pad=0.05",
                                    fc=PALETTE[g.kind], ec="#6b7280", alpha=0.35, ls="--"))
        ax.text(g.x0 + 0.12, g.y1 - 0.12, g.label, va="top", fontsize=9, style="italic", color="#374151")
    patches = {}
    for b in diagram.boxes:
        patch = FancyBboxPatch((b.x - b.w / 2, b.y - b.h / 2), b.w, b.h, boxstyle="round,pad=0.04",
                               fc=PALETTE[b.kind], ec="#374151", lw=1.0)
        ax.add_patch(patch)
        ax.text(b.x, b.y, b.text, ha="center", va="center", fontsize=9)
        patches[b.name] = (b, patch)
    for a, b, label in diagram.arrows:
        (ba, pa), (bb, pb) = patches[a], patches[b]
        ax.annotate("", xy=(bb.x, bb.y), xytext=(ba.x, ba.y),
                    arrowprops=dict(arrowstyle="-|>", color="#1f2937", lw=1.1, patchA=pa, patchB=pb,
                                    shrinkA=2, shrinkB=2, connectionstyle="arc3,rad=0.08"))
        if label:
            # Beside the arrow, on its own side, so the labels of a pair of opposite arrows stay apart.
            dx, dy = bb.x - ba.x, bb.y - ba.y
            x, y = (ba.x + bb.x) / 2, (ba.y + bb.y) / 2
            if abs(dx) < abs(dy):
                x += (-1 if dy < 0 else 1) * (0.25 + 0.05 * len(label))
            else:
                y += 0.18 if dx > 0 else -0.3
            ax.text(x, y, label, ha="center", fontsize=8, color="#1f2937",
                    bbox=dict(fc="white", ec="none", alpha=0.8, pad=1))
    ax.set_title(diagram.title, fontsize=11)
    fig.savefig(path, dpi=80, bbox_inches="tight")
    plt.close(fig)


def build_all() -> dict[str, bytes]:
    """{site path: PNG bytes} of every diagram."""
    import tempfile

    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, diagram in DIAGRAMS.items():
            path = pathlib.Path(tmp) / f"{name}.png"
            draw(diagram, path)
            out[f"{ASSETS}/{name}.png"] = path.read_bytes()
    return out


if __name__ == "__main__":
    target = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    target.mkdir(parents=True, exist_ok=True)
    for name, diagram in DIAGRAMS.items():
        draw(diagram, target / f"{name}.png")
        print(target / f"{name}.png")
