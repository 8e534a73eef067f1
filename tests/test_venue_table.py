"""The venues page's table of what each client follows (docs/guides/venues.md,
"What each client follows") has one row per venue kind the engine builds: the
names come from the engine's own list of venues, so a venue added without its
row fails here."""
import pathlib
import re

import pytest

import _zorvane as z

PAGE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "guides" / "venues.md"
COLUMNS = ["venue", "API followed", "documentation pages", "SDK checked against", "no longer relies on", "checked"]


def table_rows(text):
    """The table's rows under its heading, as lists of cells."""
    section = text.split("## What each client follows", 1)[1].split("\n## ", 1)[0]
    lines = [line for line in section.splitlines() if line.startswith("|")]
    cells = [[c.strip() for c in line.strip().strip("|").split("|")] for line in lines]
    assert cells[0] == COLUMNS, cells[0]
    return cells[2:]


def problems(text):
    venues = [v["name"] for v in z._venues()]
    rows = {row[0].strip("`"): row for row in table_rows(text)}
    out = [f"no row for {name}" for name in venues if name not in rows]
    out += [f"{name}: not a venue kind" for name in rows if name not in venues]
    for name, row in rows.items():
        if len(row) != len(COLUMNS) or not re.fullmatch(r"\d{4}-\d{2}-\d{2}", row[-1]):
            out.append(f"{name}: incomplete row")
    return out


def test_every_venue_kind_has_a_row():
    assert len(z._venues()) >= 10  # the eight live venues, paper and the book simulator
    assert problems(PAGE.read_text()) == []


@pytest.mark.parametrize("venue", [v["name"] for v in z._venues()][:3] + ["limitless"])
def test_a_missing_row_is_found(venue):
    text = PAGE.read_text()
    without = "\n".join(line for line in text.splitlines() if not line.startswith(f"| `{venue}` |"))
    assert problems(without) == [f"no row for {venue}"]
