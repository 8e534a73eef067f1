"""History imports killed (kill -9) at random points and resumed: the
dataset must equal one clean import, row for row.

Two imports, each tried ``--runs`` times (20 by default) on a fresh dataset:

* REST: ``zorvane.data.import_kalshi_history`` of the packaged loopback venue's
  market (``zorvane.demo.history_venue``, small pages so the import spans many
  requests and commits), in a child process killed after a random delay
  within the clean import's duration, then run again to the end;
* archive: ``zorvane.data.archives.import_archive`` of a Polymarket book
  archive file (the flat hourly layout, as benches/bench_archive_import.py
  writes it), killed and resumed the same way.

Each run prints where it was killed (seconds, and the rows the dataset held
then) and whether the resumed dataset equals the clean one: every table's
rows compared whole (the archive's row numbers too; the REST import's rows
without the numbers a writer gives them), and no temporary file left.

    python benches/bench_history_resume.py [--runs 20] [--rows 300000] [--seed 79]
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_common import environment, load_line  # noqa: E402

_REST_CHILD = """
import sys
from zorvane.data import import_kalshi_history
from zorvane.demo.history_venue import KALSHI_TICKER
print("go", flush=True)
import_kalshi_history([KALSHI_TICKER], sys.argv[1], commit_rows=7, rate=float(sys.argv[2]))
"""

_ARCHIVE_CHILD = """
import sys
from zorvane.data.archives import import_archive
print("go", flush=True)
import_archive("polymarket_book_archive", sys.argv[2], sys.argv[1], batch_rows=4096, commit_rows=20_000)
"""


def table_rows(root: Path, table: str, numbered: bool) -> object:
    """The table's rows (pyarrow), sorted; without id, seq and source_id unless ``numbered``."""
    import pyarrow as pa
    import pyarrow.compute  # noqa: F401
    import pyarrow.parquet as pq

    files = sorted((root / table).rglob("*.parquet")) if (root / table).is_dir() else []
    if not files:
        return None
    t = pa.concat_tables([pq.read_table(f) for f in files], promote_options="permissive")
    drop = [c for c in ("id", "seq", "source_id") if c in t.column_names and not (numbered and c != "source_id")]
    t = t.drop_columns(drop)
    for i, f in enumerate(t.schema):  # NaN as null: equal to itself
        if pa.types.is_floating(f.type):
            col = t.column(i)
            t = t.set_column(i, f.name, pa.compute.if_else(pa.compute.is_nan(col), pa.scalar(None, f.type), col))
    return t.sort_by([(c, "ascending") for c in t.column_names])


def differences(a: Path, b: Path, numbered: bool) -> list[str]:
    """What differs between the datasets at a and b (nothing: [])."""
    out = []
    for table in ("trades", "book_updates", "market_events", "candles"):
        x, y = table_rows(a, table, numbered), table_rows(b, table, numbered)
        if (x is None) != (y is None):
            out.append(f"{table}: {'no rows' if x is None else 'rows'} here, {'none' if y is None else 'rows'} there")
        elif x is not None and not x.equals(y):
            mine, theirs = set(map(repr, x.to_pylist())), set(map(repr, y.to_pylist()))
            out.append(f"{table}: {x.num_rows} rows against {y.num_rows}; only here: {sorted(mine - theirs)[:2]}; "
                       f"only there: {sorted(theirs - mine)[:2]}")
    out += [f"left behind: {p}" for p in a.rglob("*.tmp")]
    return out


def count_rows(root: Path) -> int:
    import pyarrow.parquet as pq

    return sum(pq.ParquetFile(f).metadata.num_rows for f in root.rglob("*.parquet") if "_zorvane" not in f.parts)


def child(code: str, *args: str, env: dict[str, str]) -> subprocess.Popen:
    """The import in a child process, returned once it has loaded its modules and begun."""
    p = subprocess.Popen([sys.executable, "-c", code, *args], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    p.stdout.readline()
    return p


def trial(name: str, code: str, args: list[str], env: dict[str, str], clean: Path, tmp: Path, runs: int,
          rng: random.Random, numbered: bool) -> int:
    p = child(code, str(clean), *args, env=env)
    t0 = time.perf_counter()
    if p.wait():
        raise SystemExit(f"{name}: the clean import failed")
    p.stdout.close()
    span = time.perf_counter() - t0  # from the import's start: the kills land in it, not in the start-up
    print(f"{name}: clean import {span:.2f} s, {count_rows(clean):,} rows")
    good = 0
    for i in range(runs):
        root = tmp / f"{name}-{i}"
        delay = rng.uniform(0.0, span)
        p = child(code, str(root), *args, env=env)
        time.sleep(delay)
        killed = p.poll() is None
        if killed:
            p.send_signal(signal.SIGKILL)
        p.wait()
        p.stdout.close()
        held = count_rows(root) if root.exists() else 0
        again = subprocess.run([sys.executable, "-c", code, str(root), *args], env=env, capture_output=True,
                               text=True)
        diff = [f"the resumed import failed: {again.stderr[-1500:]}"] if again.returncode else \
            differences(root, clean, numbered)
        good += not diff
        print(f"  run {i + 1:2d}: killed at {delay:5.2f} s{'' if killed else ' (had finished)'}, "
              f"{held:,} rows then; resumed: {'DIFFERENT' if diff else 'equal to the clean import'}")
        for line in diff:
            print(f"          {line}")
        shutil.rmtree(root, ignore_errors=True)
    print(f"{name}: {good}/{runs} resumed datasets equal the clean import row for row")
    return good


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--rows", type=int, default=300_000, help="rows of the archive file")
    ap.add_argument("--seed", type=int, default=79)
    ap.add_argument("--only", choices=("rest", "archive"), help="one of the two imports")
    args = ap.parse_args(argv)
    environment("history imports killed at random points and resumed", ("pyarrow",))
    from bench_archive_import import write_file
    from zorvane.demo.history_venue import HistoryVenue

    rng = random.Random(args.seed)
    total = ok = 0
    with tempfile.TemporaryDirectory(prefix="history-resume-") as tmp, HistoryVenue(page=4) as venue:
        tmp_path = Path(tmp)
        env = {k: v for k, v in os.environ.items() if k != "ZORVANE_URL_GUARD_ALLOW"}
        env["ZORVANE_ENDPOINTS"] = venue.endpoints
        if args.only in (None, "rest"):
            ok += trial("REST (Kalshi, loopback venue)", _REST_CHILD, ["40"], env, tmp_path / "rest-clean",
                        tmp_path, args.runs, rng, numbered=False)
            total += args.runs
        if args.only in (None, "archive"):
            src = write_file(tmp_path / "archive.parquet", args.rows)
            ok += trial("archive (polymarket_book_archive)", _ARCHIVE_CHILD, [str(src)], env,
                        tmp_path / "archive-clean", tmp_path, args.runs, rng, numbered=True)
            total += args.runs
    print(f"all: {ok}/{total} equal")
    print(load_line())
    return 0 if ok == total else 1


if __name__ == "__main__":
    sys.exit(main())
