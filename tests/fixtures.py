"""Recorded or scripted venue and feed replies, shared with the C++ tests.

Layout: tests/data/venues/<venue>/<name> and tests/data/feeds/<feed>/<name>.
C++ tests read the same files through tests/cpp/fixtures.hpp.
"""
import json
from pathlib import Path

DATA = Path(__file__).parent / "data"
KINDS = ("venues", "feeds")


def fixture_path(kind, owner, name):
    if kind not in KINDS:
        raise ValueError(f"fixture kind must be one of {KINDS}, got {kind!r}")
    path = (DATA / kind / owner / name).resolve()
    # Names come from tests, but keep them inside the data folder all the same.
    if DATA.resolve() not in path.parents:
        raise ValueError(f"fixture outside {DATA}: {owner}/{name}")
    return path


def fixture_bytes(kind, owner, name):
    return fixture_path(kind, owner, name).read_bytes()


def fixture_json(kind, owner, name):
    return json.loads(fixture_path(kind, owner, name).read_text(encoding="utf-8"))
