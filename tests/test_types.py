"""Types: the stub of _zorvane is generated from the module's own description of
its surface and must match what is committed; mypy's stubtest checks it
against the built module; the package and every example pass mypy --strict."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import _zorvane as z

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "python" / "_zorvane.pyi"
ALLOWLIST = Path(__file__).parent / "data" / "stubtest_allowlist.txt"


def run(args, timeout=600, cwd=ROOT, repo_stub=True):
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if repo_stub:
        env["MYPYPATH"] = str(ROOT / "python")
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, env=env,
                          timeout=timeout)


def test_committed_stub_is_what_the_module_describes():
    out = run(["scripts/gen_stubs.py", "--check"])
    assert out.returncode == 0, out.stderr + out.stdout


def test_every_name_is_typed_and_documented():
    # No parameter or result the kit could not name, and no empty docstring.
    text = STUB.read_text()
    assert "?" not in "".join(line.split('"""')[0] for line in text.splitlines() if "def " in line)
    assert '""""""' not in text
    for name in z.__all__:
        assert (f"\nclass {name}:" in text) or (f"\ndef {name}(" in text), name
    out = run(["scripts/gen_stubs.py", "--count"])
    typed, documented = (int(w) for w in out.stdout.split() if w.isdigit())
    assert typed == documented > 1500


def test_kit_describes_every_callable():
    described = {(owner, name) for _, owner, name, _, _, _ in z._signatures()}
    for name in z.__all__:
        obj = getattr(z, name)
        if not isinstance(obj, type):
            assert ("", name) in described, name
            continue
        for member, value in vars(obj).items():
            if member.startswith("__") or type(value) is obj or member == "value":
                continue
            assert (name, member) in described, f"{name}.{member}"


def test_stub_installed_beside_the_module():
    site = Path(z.__file__).parent
    assert (site / "_zorvane.pyi").read_text() == STUB.read_text()
    # the stub-only package mypy reads from site-packages
    assert (site / "_zorvane-stubs" / "__init__.pyi").read_text() == STUB.read_text()
    import zorvane
    assert (Path(zorvane.__file__).parent / "py.typed").exists()


def test_stubtest_against_the_built_module():
    out = run(["-m", "mypy.stubtest", "_zorvane", "--allowlist", str(ALLOWLIST)])
    assert out.returncode == 0, out.stdout[-20000:] + out.stderr[-5000:]


def test_package_and_examples_pass_mypy_strict():
    examples = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "examples").glob("*.py"))
    assert examples
    out = run(["-m", "mypy", "--strict", "--no-incremental", "python/zorvane", *examples])
    assert out.returncode == 0, out.stdout[-20000:] + out.stderr[-5000:]


@pytest.mark.parametrize("snippet,error", [
    ("import zorvane\nzorvane.kelly('0.6', 0.5)\n", "incompatible type"),
    ("import zorvane\nx: str = zorvane.RiskConfig().max_order_size\n", "Incompatible types in assignment"),
    ("import zorvane\nwith zorvane.Engine() as e:\n    e.no_such_method()\n", "has no attribute"),
])
def test_mypy_catches_misuse(tmp_path, snippet, error):
    f = tmp_path / "misuse.py"
    f.write_text(snippet)
    # as a user's program sees the installed package, outside the repository
    out = run(["-m", "mypy", "--strict", "--no-incremental", str(f)], cwd=tmp_path, repo_stub=False)
    assert out.returncode == 1 and error in out.stdout, out.stdout
    assert out.stdout.count("error:") == 1, out.stdout
