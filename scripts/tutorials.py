"""The tutorials (docs/tutorials/, in the site's nav order): each page's
Python blocks run top to bottom in a fresh directory, the pictures the page
shows are the PNGs those blocks save there, and the page is also a Jupyter
notebook made from the same text.

The site build (scripts/docs_hooks.py) runs every tutorial, so no picture on
a page is older than its code; the tests run them the same way.

``python scripts/tutorials.py DIR`` runs every tutorial in a directory of its
own under DIR and writes its notebook there (to look at them).
"""
from __future__ import annotations

import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
# Where a tutorial's pictures land in the site; a page names them as ../assets/tutorials/NAME.png.
ASSETS = "assets/tutorials"
PICTURE = re.compile(r"!\[[^\]]*\]\(\.\./assets/tutorials/(?P<name>[\w-]+\.png)\)")
FENCE = re.compile(r"^```(?P<lang>[a-z]*)[ ]*$")
# A page's blocks are run in one interpreter, one after the other, as a reader pastes them.
RUN = """
import json, sys
blocks = json.load(open(sys.argv[1]))
scope = {"__name__": "__main__"}
for where, code in blocks:
    exec(compile(code, where, "exec"), scope)
print("blocks run:", len(blocks))
"""


def pages() -> list[str]:
    """The tutorials as the site's nav lists them (docs-relative paths), in order."""
    import yaml

    nav = yaml.safe_load((ROOT / "mkdocs.yml").read_text(encoding="utf-8"))["nav"]
    for entry in nav:
        if isinstance(entry, dict) and "Tutorials" in entry:
            return [next(iter(e.values())) for e in entry["Tutorials"]]
    return []


def cells(path: pathlib.Path) -> list[tuple[str, str]]:
    """The page as (kind, text) cells: "code" for a ```python block, "markdown" for everything
    between (other fenced blocks included), in order."""
    out: list[tuple[str, str]] = []
    prose: list[str] = []
    lines = path.read_text(encoding="utf-8").splitlines()
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if m and m.group("lang") == "python":
            end = next(k for k in range(i + 1, len(lines)) if lines[k].strip() == "```")
            if "".join(prose).strip():
                out.append(("markdown", "\n".join(prose).strip("\n") + "\n"))
            prose = []
            out.append(("code", "\n".join(lines[i + 1:end]) + "\n"))
            i = end + 1
            continue
        if m and m.group("lang"):  # another language's block: prose, kept whole
            end = next(k for k in range(i + 1, len(lines)) if lines[k].strip() == "```")
            prose += lines[i:end + 1]
            i = end + 1
            continue
        prose.append(lines[i])
        i += 1
    if "".join(prose).strip():
        out.append(("markdown", "\n".join(prose).strip("\n") + "\n"))
    return out


def code(path: pathlib.Path) -> list[str]:
    """The page's Python blocks, in order."""
    return [text for kind, text in cells(path) if kind == "code"]


def pictures(path: pathlib.Path) -> list[str]:
    """The file names of the pictures the page shows from its own run, in order."""
    return [m.group("name") for m in PICTURE.finditer(path.read_text(encoding="utf-8"))]


def notebook(path: pathlib.Path) -> dict[str, Any]:
    """The page as a Jupyter notebook (nbformat 4): its prose as markdown cells, its Python blocks as
    code cells in order. A picture is shown from the file the notebook's own run saves beside it."""
    out: list[dict[str, Any]] = []
    for kind, text in cells(path):
        if kind == "markdown":
            text = PICTURE.sub(lambda m: m.group(0).replace("../assets/tutorials/", ""), text)
            # Links to the site's other pages only work on the site: there they stay links.
            out.append({"cell_type": "markdown", "id": f"cell-{len(out) + 1}", "metadata": {},
                        "source": text.splitlines(keepends=True)})
        else:
            out.append({"cell_type": "code", "id": f"cell-{len(out) + 1}", "execution_count": None,
                        "metadata": {}, "outputs": [], "source": text.rstrip("\n").splitlines(keepends=True)})
    return {"cells": out, "metadata": {"kernelspec": {"display_name": "Python 3", "language": "python",
                                                      "name": "python3"},
                                       "language_info": {"name": "python"}},
            "nbformat": 4, "nbformat_minor": 5}


def notebook_name(page: str) -> str:
    """The notebook's file name beside the page: docs/tutorials/first-backtest.md -> first-backtest.ipynb."""
    return pathlib.PurePosixPath(page).with_suffix(".ipynb").name


def reader_env() -> dict[str, str]:
    """A reader's environment: the installed package, none of a test session's endpoints, plots to files."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("ZORVANE_ENDPOINTS", "ZORVANE_URL_GUARD_ALLOW", "PYTHONPATH")}
    env["MPLBACKEND"] = "Agg"
    return env


def run(page: str, cwd: pathlib.Path, timeout: float = 120.0) -> subprocess.CompletedProcess[str]:
    """Runs the page's Python blocks in order, in one fresh interpreter in ``cwd``."""
    path = DOCS / page
    blocks = [(f"docs/{page}:block {k + 1}", text) for k, text in enumerate(code(path))]
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(blocks, f)
    try:
        return subprocess.run([sys.executable, "-c", RUN, f.name], cwd=cwd, env=reader_env(),
                              capture_output=True, text=True, timeout=timeout)
    finally:
        os.unlink(f.name)


def build(page: str, cwd: pathlib.Path) -> dict[str, bytes]:
    """Runs the page in ``cwd`` and returns {site path: bytes} of its pictures and its notebook; a page
    that fails, or does not save a picture it shows, is an error naming it."""
    done = run(page, cwd)
    if done.returncode != 0:
        raise RuntimeError(f"docs/{page} failed when run:\n{done.stdout}{done.stderr}")
    out = {}
    for name in pictures(DOCS / page):
        made = cwd / name
        if not made.is_file():
            raise RuntimeError(f"docs/{page} shows {name}, which its code did not save")
        out[f"{ASSETS}/{name}"] = made.read_bytes()
    where = pathlib.PurePosixPath(page).parent / notebook_name(page)
    out[str(where)] = json.dumps(notebook(DOCS / page), indent=1).encode("utf-8")
    return out


def build_all() -> dict[str, bytes]:
    """Every tutorial's pictures and notebook, each tutorial run in a fresh directory (a few at once)."""
    from concurrent.futures import ThreadPoolExecutor

    def one(page: str) -> dict[str, bytes]:
        with tempfile.TemporaryDirectory() as tmp:
            return build(page, pathlib.Path(tmp))

    out: dict[str, bytes] = {}
    with ThreadPoolExecutor(max_workers=3) as pool:
        for files in pool.map(one, pages()):
            out.update(files)
    return out


if __name__ == "__main__":
    target = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "tutorials-run")
    for page in pages():
        where = target / pathlib.PurePosixPath(page).stem
        where.mkdir(parents=True, exist_ok=True)
        for uri, data in build(page, where).items():
            if uri.endswith(".ipynb"):
                (where / pathlib.PurePosixPath(uri).name).write_bytes(data)
        print(where)
