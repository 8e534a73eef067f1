"""The package as installed: its submodules after a bare import, extras that hold
what their features import, install advice that names installable things, and a
command line that stays quiet when its reader closes the pipe."""
import ast
import os
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
PKG = ROOT / "python" / "zorvane"
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())

# Which extra serves each module's optional imports (modules not named need none).
EXTRA_OF = {"reports": "report", "sweep": "scale", "data": "scale", "storage": "scale", "collect": "scale", "evolve": "scale",
            "backtest": "scale", "strategy": "scale",
            "cli": "scale", "demo": "demo", "quoter": "compiled"}
# Imported only to do better when present, with a fallback when not.
OPTIONAL = {"cloudpickle"}


def dist_name(requirement):
    return re.match(r"[A-Za-z0-9_.-]+", requirement).group(0).lower().replace("_", "-")


def third_party_imports(path):
    names = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            names |= {a.name.split(".")[0] for a in node.names}
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module.split(".")[0])
    return {n for n in names if n not in sys.stdlib_module_names and n not in ("_zorvane", "zorvane")} - OPTIONAL


def test_submodules_are_there_after_a_bare_import():
    code = ("import zorvane; zorvane.logging.use_python_logging(); zorvane.logging.use_standard_output(); "
            "zorvane.data, zorvane.evolve; print('ok')")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr


# Every module of the package, subpackages' included (a subpackage's modules serve its extra).
MODULES = {".".join(p.relative_to(PKG).with_suffix("").parts): p for p in PKG.rglob("*.py")}


@pytest.mark.parametrize("module", sorted(MODULES))
def test_extras_hold_what_their_features_import(module):
    core = {dist_name(r) for r in PYPROJECT["project"]["dependencies"]}
    extras = PYPROJECT["project"]["optional-dependencies"]
    extra = EXTRA_OF.get(module.split(".")[0])
    allowed = core | {dist_name(r) for r in extras.get(extra or "", [])}
    missing = third_party_imports(MODULES[module]) - allowed
    assert not missing, f"zorvane.{module} imports {sorted(missing)}, not in its extra {extra!r}"


def test_install_advice_names_what_can_be_installed():
    # zorvane itself is on no index, so advice names the libraries (declared in
    # pyproject.toml) or installs the extra from a checkout or a wheel file.
    declared = {dist_name(r) for reqs in PYPROJECT["project"]["optional-dependencies"].values() for r in reqs}
    declared |= {dist_name(r) for r in PYPROJECT["project"]["dependencies"]}
    texts = {str(p.relative_to(PKG)): p.read_text() for p in MODULES.values()}
    docs = {"README.md": (ROOT / "README.md").read_text()}
    docs.update({str(p.relative_to(ROOT)): p.read_text() for p in (ROOT / "docs").rglob("*.md")})
    texts.update(docs)
    for name, text in texts.items():
        assert not re.search(r"pip install ['\"]?zorvane\[", text), f"{name} advises a distribution no index has"
    for name, text in texts.items():
        if name in docs:
            continue
        for advice in re.findall(r"pip install ((?:[a-z][a-z0-9_-]* ?)+)", text):
            assert set(advice.split()) <= declared, f"{name}: 'pip install {advice}' names an undeclared package"


@pytest.mark.parametrize("argv, code", [(["feeds", "--json"], 1), (["feeds"], 1), (["venues", "--json"], 1),
                                        (["venues"], 1), (["--help"], 0)], ids=lambda v: " ".join(v) if isinstance(v, list) else str(v))
def test_no_traceback_when_the_reader_closes_the_pipe(argv, code):
    read, write = os.pipe()
    os.close(read)  # the reader is gone before a byte is written: every write meets a closed pipe
    try:
        proc = subprocess.run([sys.executable, "-m", "zorvane", *argv], stdout=write, stderr=subprocess.PIPE,
                              text=True, timeout=120)
    finally:
        os.close(write)
    assert proc.stderr == "", proc.stderr
    assert proc.returncode == code  # argparse's help ignores a failed write itself
