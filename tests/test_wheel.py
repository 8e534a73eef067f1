"""The distribution as a user gets it: a self-contained wheel installed into a
fresh virtual environment, running the example strategy there."""

import glob
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer build is not what a wheel ships")


def run(cmd, **kw):
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=900, **kw)
    assert proc.returncode == 0, f"{cmd}\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}"
    return proc


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    # Reuses the set-up's build tree, so nothing compiles again.
    run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", str(out / "raw"),
         str(ROOT)])
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}")
    run([sys.executable, "-m", "auditwheel", "repair", "--plat", "auto", "-w", str(out / "fixed"),
         *glob.glob(str(out / "raw" / "*.whl"))], env=env)
    (fixed,) = glob.glob(str(out / "fixed" / "*.whl"))
    return Path(fixed)


def test_wheel_is_self_contained(wheel):
    assert "manylinux" in wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    assert "zorvane/__init__.py" in names and "zorvane/py.typed" in names
    assert any(n.startswith("_zorvane.") and n.endswith(".so") for n in names)
    libs = {Path(n).name.split("-")[0] for n in names if n.startswith("zorvane.libs/")}
    assert {"libsecp256k1", "libcurl", "libsqlite3", "libssl"} <= libs


def test_wheel_runs_the_example_in_a_fresh_venv(wheel, tmp_path):
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", str(venv)])
    py = venv / "bin" / "python"
    run([str(py), "-m", "pip", "install", "-q", str(wheel)])
    # From an empty folder, so nothing of the source tree can be imported.
    work = tmp_path / "work"
    work.mkdir()
    out = run([str(py), str(ROOT / "examples" / "paper_strategy.py"), "--db", "journal.db", "--steps", "120"],
              cwd=work)
    assert "fills" in out.stdout and (work / "journal.db").exists()
    where = run([str(py), "-c", "import _zorvane, zorvane; print(_zorvane.__file__); print(zorvane.__file__)"],
                cwd=work).stdout.split()
    assert all(str(venv) in w for w in where)
