"""The tutorials and concept pages (docs/tutorials/, docs/concepts/): each
tutorial runs top to bottom from a fresh directory as a reader runs it, the
pictures it shows are the ones its own code saves, and its notebook holds its
code in order; each concept page shows a diagram drawn from code; code on
both fits the page."""
import json
import re
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"
sys.path.insert(0, str(ROOT / "scripts"))
try:
    import diagrams
    import tutorials
finally:
    sys.path.pop(0)

from test_examples import fenced_blocks, loose, missing_output, shown_output  # noqa: E402

TUTORIALS = tutorials.pages()
CONCEPTS = sorted(p.name for p in (DOCS / "concepts").glob("*.md"))
WIDTH = 88
PNG = b"\x89PNG\r\n\x1a\n"


def unshown(shown, printed):
    """The printed lines the page does not show (matched loosely; the runner's count left out)."""
    wanted = {loose(line) for line in shown}
    return [line for line in printed.splitlines()
            if line.strip() and not line.startswith("blocks run: ") and loose(line) not in wanted]


def test_the_tutorials_come_right_after_getting_started_in_order():
    import yaml

    nav = yaml.safe_load((ROOT / "mkdocs.yml").read_text(encoding="utf-8"))["nav"]
    titles = [next(iter(e)) if isinstance(e, dict) else e for e in nav]
    assert titles.index("Tutorials") == titles.index("Getting started") + 1
    assert 4 <= len(TUTORIALS) <= 6
    numbers = [next(iter(e)) for e in nav[titles.index("Tutorials")]["Tutorials"]]
    assert [n.split(".")[0] for n in numbers] == [str(k) for k in range(1, len(TUTORIALS) + 1)]
    for page in TUTORIALS:
        assert (DOCS / page).is_file(), page


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Each tutorial run once, in a fresh directory of its own."""
    out = {}
    for page in TUTORIALS:
        where = tmp_path_factory.mktemp(Path(page).stem)
        out[page] = (where, tutorials.run(page, where))
    return out


@pytest.mark.xdist_group("tutorials")
@pytest.mark.parametrize("page", TUTORIALS)
def test_a_tutorial_runs_from_a_fresh_directory_and_saves_what_it_shows(page, runs):
    """Every block runs, in order, in one interpreter; what the page shows them printing is printed, and
    nothing else (numbers aside); each picture the page shows is a PNG its code saved there, and it saves no
    picture the page leaves out."""
    where, done = runs[page]
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"blocks run: {len(tutorials.code(DOCS / page))}" in done.stdout
    assert missing_output(shown_output(DOCS / page), done.stdout) == [], done.stdout
    assert unshown(shown_output(DOCS / page), done.stdout) == [], done.stdout
    shown = tutorials.pictures(DOCS / page)
    assert shown, f"{page} shows no picture of its own"
    for name in shown:
        data = (where / name).read_bytes()
        assert data.startswith(PNG) and len(data) > 5_000, name
    assert sorted(p.name for p in where.glob("*.png")) == sorted(shown)


@pytest.mark.parametrize("page", TUTORIALS)
def test_the_notebook_holds_the_pages_code_in_order(page):
    text = (DOCS / page).read_text(encoding="utf-8")
    name = tutorials.notebook_name(page)
    assert f"]({name})" in text, f"{page} links its notebook {name}"
    notebook = json.loads(json.dumps(tutorials.notebook(DOCS / page)))
    assert notebook["nbformat"] == 4
    cells = notebook["cells"]
    code = ["".join(c["source"]) for c in cells if c["cell_type"] == "code"]
    blocks = [c for lang, _, c, _ in fenced_blocks(DOCS / page) if lang == "python"]
    assert code == [b.rstrip("\n") for b in blocks] and code
    prose = "".join("".join(c["source"]) for c in cells if c["cell_type"] == "markdown")
    assert prose.startswith("# ")  # the title first, then the text between the blocks
    for picture in tutorials.pictures(DOCS / page):  # shown from the file the notebook's run saves
        assert f"]({picture})" in prose
    assert "../assets/tutorials/" not in prose
    for cell in cells:
        assert cell["metadata"] == {} and (cell["cell_type"] == "markdown" or cell["outputs"] == [])
    nbformat = pytest.importorskip("nbformat")  # requirements-docs.txt
    nbformat.validate(nbformat.reads(json.dumps(notebook), as_version=4))


def test_the_notebook_keeps_a_pages_prose_and_code_apart(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("# T\n\nText.\n\n```python\nx = 1\n```\n\n```text\n1\n```\n\n"
                    "![a](../assets/tutorials/a.png)\n\n```python\nprint(x)\n```\n")
    assert tutorials.cells(page) == [("markdown", "# T\n\nText.\n"), ("code", "x = 1\n"),
                                     ("markdown", "```text\n1\n```\n\n![a](../assets/tutorials/a.png)\n"),
                                     ("code", "print(x)\n")]
    assert tutorials.pictures(page) == ["a.png"]
    sources = ["".join(c["source"]) for c in tutorials.notebook(page)["cells"]]
    assert sources[2] == "```text\n1\n```\n\n![a](a.png)\n"


def long_code_lines(path):
    """(line number, length) of every line of a fenced block longer than the page's width."""
    out = []
    for _, first, code, _ in fenced_blocks(path):
        for k, line in enumerate(code.splitlines()):
            if len(line) > WIDTH:
                out.append((first + k, len(line)))
    return out


def test_a_long_code_line_is_found(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("text " * 40 + "\n\n```python\nx = 1\n" + "y = " + "1" * 85 + "\n```\n")
    assert long_code_lines(page) == [(5, 89)]


@pytest.mark.parametrize("page", [f"tutorials/{Path(p).name}" for p in TUTORIALS]
                         + [f"concepts/{p}" for p in CONCEPTS])
def test_code_lines_fit_the_page(page):
    assert long_code_lines(DOCS / page) == [], f"docs/{page}: code lines over {WIDTH} characters"


def test_every_concept_page_shows_a_diagram_drawn_from_code(tmp_path):
    shown = {}
    for page in CONCEPTS:
        names = re.findall(r"!\[[^\]]*\]\(\.\./assets/concepts/([\w-]+)\.png\)",
                           (DOCS / "concepts" / page).read_text(encoding="utf-8"))
        shown[page] = names
    assert {p for p, names in shown.items() if not names} == {"glossary.md"}
    assert sorted(n for names in shown.values() for n in names) == sorted(diagrams.DIAGRAMS)
    name = next(iter(diagrams.DIAGRAMS))
    diagrams.draw(diagrams.DIAGRAMS[name], tmp_path / "d.png")
    assert (tmp_path / "d.png").read_bytes().startswith(PNG)


def test_the_glossary_is_linked_from_the_pages_and_every_link_lands():
    glossary = (DOCS / "concepts" / "glossary.md").read_text(encoding="utf-8")
    anchors = {re.sub(r"[^a-z0-9 -]", "", h.lower()).replace(" ", "-")
               for h in re.findall(r"^### (.+)$", glossary, re.M)}
    pages = [DOCS / p for p in TUTORIALS] + [DOCS / "concepts" / p for p in CONCEPTS if p != "glossary.md"]
    for path in pages:
        text = path.read_text(encoding="utf-8")
        targets = re.findall(r"\]\((?:\.\./concepts/)?glossary\.md#([\w-]+)\)", text)
        assert targets, f"{path.name} links no term of the glossary"
        assert set(targets) <= anchors, (path.name, set(targets) - anchors)


def test_the_tutorials_that_use_the_demo_market_make_it_alike():
    # Each tutorial runs on its own, so each makes its data; the pages say it is the first one's.
    blocks = {page: next((b for b in tutorials.code(DOCS / page) if "def demo_market(" in b), None)
              for page in TUTORIALS}
    made = {page: b for page, b in blocks.items() if b is not None}
    assert len(made) >= 4 and TUTORIALS[0] in made
    first = made[TUTORIALS[0]]
    for page, block in made.items():
        # a page may import more before it (numpy for a heat map); the function and its call are the same
        assert block[block.index("def demo_market("):] == first[first.index("def demo_market("):], page
