"""Types: the stub of _zorvane is generated from the module's own description of
its surface and must match what is committed; mypy's stubtest checks it
against the built module; the package and every example pass mypy --strict.
zorvane's analytics are typed as they behave with numpy and pandas (their stub
is generated from the native types and arrays.py's label table): a research
script passing arrays and pandas objects type-checks with pandas-stubs, and
each overload's result is what the call gives at run time."""
import ast
import os
import subprocess
import sys
from pathlib import Path

import pytest

import _zorvane as z

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "python" / "_zorvane.pyi"
ALLOWLIST = Path(__file__).parent / "data" / "stubtest_allowlist.txt"
ARRAYS_STUB = ROOT / "python" / "zorvane" / "arrays.pyi"
RESEARCH = Path(__file__).parent / "data" / "types" / "research_arrays.py"

# The package (its pandas code included), the examples, the analytics' stub
# and the research scripts are all checked against pandas-stubs; matplotlib
# has no types of its own.
MYPY_INI = f"""[mypy]
mypy_path = {ROOT / "python"}
follow_imports_for_stubs = True
[mypy-matplotlib,matplotlib.*]
ignore_missing_imports = True
"""


@pytest.fixture
def mypy_config(tmp_path):
    path = tmp_path / "mypy.ini"
    path.write_text(MYPY_INI)
    return str(path)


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
    assert (Path(zorvane.__file__).parent / "arrays.pyi").read_text() == ARRAYS_STUB.read_text()


def test_stubtest_against_the_built_module(mypy_config):
    # Both modules: the native one against its stub, the package (its .py
    # files and arrays.pyi) against what it is at run time.
    out = run(["-m", "mypy.stubtest", "_zorvane", "zorvane", "--allowlist", str(ALLOWLIST),
               "--mypy-config-file", mypy_config])
    assert out.returncode == 0, out.stdout[-20000:] + out.stderr[-5000:]


# What a user's own files see of the installed package, outside the repository:
# every such file is checked in one mypy run (each run reads numpy's, pandas'
# and the module's stubs anew, most of its time), and each test reads its file's
# lines. The tests share a worker so the run is made once.
RESEARCH_SCRIPTS = [RESEARCH, ROOT / "examples" / "research.py"]
USER_FILES = {
    "reveal.py": (
        "import numpy as np\nimport pandas as pd\nimport zorvane\nimport _zorvane\n"
        "x = np.arange(20.0)\ns = pd.Series(x)\n"
        "reveal_type(zorvane.rolling_correlation(x, x, 10))\n"
        "reveal_type(zorvane.rolling_correlation(x, s, 10))\n"
        "reveal_type(zorvane.sweep(lambda a: {'y': a}, [{'a': 1}]))\n"
        "reveal_type(_zorvane.rolling_correlation(x, s, 10))\n"
        "reveal_type(zorvane.estimate_volatility(s))\n"),
    "quoter.py": (
        "import zorvane\n"
        "class Quoter(zorvane.Strategy):\n"
        "    def on_start(self) -> None:\n"
        "        self.engine.submit_order(zorvane.OrderRequest('m', zorvane.Side.Yes, zorvane.OrderSide.Buy, 1.0, 0.5))\n"
        "        self.engine.submit_order('m', 1.0)\n"
        "r = zorvane.backtest(Quoter(), {})\n"
        "reveal_type(r.engine)\n"
        "reveal_type(r.fills)\n"
        "reveal_type(r.status)\n"
        "reveal_type(r.fills[0].price)\n"),
}
# misuse file: (source, the one error mypy must report in it)
MISUSE = {
    "misuse_kelly.py": ("import zorvane\nzorvane.kelly('0.6', 0.5)\n", "incompatible type"),
    "misuse_assign.py": ("import zorvane\nx: str = zorvane.RiskConfig().max_order_size\n",
                         "Incompatible types in assignment"),
    "misuse_attribute.py": ("import zorvane\nwith zorvane.Engine() as e:\n    e.no_such_method()\n",
                            "has no attribute"),
}


class UserMypy:
    def __init__(self, directory, stdout):
        self.dir, self.stdout = directory, stdout
        self.lines = stdout.splitlines()

    def _of(self, name):
        return [line for line in self.lines if line.startswith(name + ":")]

    def checked(self, name):
        return (self.dir / name).exists()

    def errors(self, name):
        return [line for line in self._of(name) if ": error:" in line]

    def revealed(self, name):
        return [line.split("Revealed type is ")[1].strip('"') for line in self._of(name) if "Revealed type is" in line]


@pytest.fixture(scope="module")
def user_mypy(tmp_path_factory):
    d = tmp_path_factory.mktemp("user_mypy")
    for script in RESEARCH_SCRIPTS:
        (d / script.name).write_text(script.read_text())
    for name, text in USER_FILES.items():
        (d / name).write_text(text)
    for name, (text, _) in MISUSE.items():
        (d / name).write_text(text)
    names = sorted(p.name for p in d.glob("*.py"))
    out = run(["-m", "mypy", "--strict", "--no-incremental", *names], cwd=d, repo_stub=False)
    # every file was read: a crash or a config error would show no file's lines at all
    assert out.returncode in (0, 1) and f" {len(names)} source files" in out.stdout, out.stdout + out.stderr
    return UserMypy(d, out.stdout)


def test_package_and_examples_pass_mypy_strict(mypy_config):
    examples = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "examples").glob("*.py"))
    assert examples
    out = run(["-m", "mypy", "--strict", "--no-incremental", "--config-file", mypy_config,
               "python/zorvane", *examples])
    assert out.returncode == 0, out.stdout[-20000:] + out.stderr[-5000:]


@pytest.mark.xdist_group("user_mypy")
def test_research_with_numpy_and_pandas(user_mypy):
    # As a user's scripts see the installed package, with pandas-stubs: no
    # error, and every assert_type holds (the script checks the same at run time).
    for script in RESEARCH_SCRIPTS:
        assert user_mypy.checked(script.name) and not user_mypy.errors(script.name), user_mypy.stdout
    # the stub itself, with pandas typed (the rest of the package silently)
    out = run(["-m", "mypy", "--strict", "--no-incremental", "--follow-imports=silent", str(ARRAYS_STUB),
               "python/zorvane/__init__.py"])
    assert out.returncode == 0, out.stdout
    done = run([str(user_mypy.dir / RESEARCH.name)], cwd=user_mypy.dir, repo_stub=False)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.xdist_group("user_mypy")
def test_what_mypy_infers(user_mypy):
    # reveal_type of typical calls, including the sweep's table and the
    # native module's functions called with arrays.
    assert user_mypy.revealed("reveal.py") == ["numpy.ndarray[tuple[int], numpy.dtype[numpy.float64]]",
                                               "pandas.core.series.Series[float]",
                                               "pandas.core.frame.DataFrame",
                                               "list[float]",
                                               "float"], user_mypy.stdout
    assert not user_mypy.errors("reveal.py"), user_mypy.stdout


@pytest.mark.xdist_group("user_mypy")
def test_a_strategy_s_calls_on_its_engine_are_checked(user_mypy):
    # The engine a runner gives a strategy, and a run's fills and status, are typed:
    # a wrong call on them is an error, the right ones are not.
    assert user_mypy.revealed("quoter.py") == ["zorvane.engine.Engine", "list[_zorvane.Fill]",
                                               "_zorvane.EngineStatus | None", "float"], user_mypy.stdout
    errors = user_mypy.errors("quoter.py")
    assert errors and all("quoter.py:5:" in e and "submit_order" in e for e in errors), user_mypy.stdout


def _overloads():
    """Per function of arrays.pyi: (pandas parameter or None, its kind, result annotation) per overload."""
    tree = ast.parse(ARRAYS_STUB.read_text())
    out: dict[str, list[tuple[str | None, str | None, ast.expr]]] = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            pandas = [(a.arg, ast.unparse(a.annotation)) for a in node.args.args
                      if a.annotation is not None and ast.unparse(a.annotation).startswith("pd.")]
            param, kind = pandas[0] if pandas else (None, None)
            out.setdefault(node.name, []).append((param, kind, node.returns))
    return out


def _conforms(value, annotation):
    """Whether a run-time value is what a result annotation of arrays.pyi says."""
    import numpy as np
    import pandas as pd
    text = ast.unparse(annotation)
    if text in ("float", "int"):
        return type(value) is (float if text == "float" else int)
    if text == "pd.DataFrame":
        return type(value) is pd.DataFrame
    if text.startswith("pd.Series["):
        return type(value) is pd.Series and value.dtype.kind == ("f" if text.endswith("[float]") else "b")
    assert isinstance(annotation, ast.Subscript), text
    head, inner = ast.unparse(annotation.value), annotation.slice
    if head == "tuple":
        return type(value) is tuple and len(value) == len(inner.elts) and all(
            _conforms(v, a) for v, a in zip(value, inner.elts))
    if head == "list":
        return type(value) is list and all(_conforms(v, inner) for v in value)
    kinds = {"np.float64": "f", "np.bool_": "b", "np.integer[Any]": "iu"}[ast.unparse(inner)]
    ndim = {"_Vector": 1, "_Matrix": 2}[head]
    return type(value) is np.ndarray and value.ndim == ndim and value.dtype.kind in kinds


def test_each_overload_gives_what_the_call_gives():
    # Every array function called as each of its overloads says (plain
    # arguments; each labelled parameter as a Series or DataFrame) returns
    # what that overload's result type says.
    import numpy as np
    import pandas as pd
    sys.path.insert(0, str(Path(__file__).parent))
    from test_arrays import ARGS, OBJ  # noqa: F401 - the table of arguments per function
    import zorvane
    extra = {"frac_diff_weights": dict(d=0.4), "compute_weights_equal": dict(n=4),
             "ac_efficient_frontier": dict(total_shares=1000.0, n_steps=10, volatility=0.2, permanent_impact=0.01,
                                           temporary_impact=0.01, n_points=5),
             "copula_sample": dict(family=z.CopulaFamily.Clayton, parameter=2.0, n=20, seed=1),
             "vine_sample": dict(vine=z.fit_vine(**ARGS["fit_vine"]), n=20, seed=1),
             "generate_gbm_paths": dict(s0=100.0, mu=0.05, sigma=0.2, dt=0.01, n_steps=5, n_paths=3, seed=1)}
    overloads = _overloads()
    assert set(overloads) == set(z._array_functions)
    for fn, variants in overloads.items():
        args = ARGS.get(fn) or extra[fn]
        plain = {k: (np.array(v) if isinstance(v, list) and v and not isinstance(v[0], (tuple, str)) else v)
                 for k, v in args.items()}
        for param, kind, result in variants:
            given = dict(plain)
            if kind == "pd.DataFrame":
                given[param] = pd.DataFrame(given[param], columns=[f"c{i}" for i in range(given[param].shape[1])])
            elif kind is not None:
                given[param] = pd.Series(given[param], index=np.arange(len(given[param])) * 3 + 7, name="x")
            got = getattr(zorvane, fn)(**given)
            assert _conforms(got, result), (fn, param, ast.unparse(result), got)
    # Rows of one length are still the list of fronts.
    assert _conforms(zorvane.non_dominated_sort([[1.0, 2.0], [2.0, 1.0]]), overloads["non_dominated_sort"][0][2])


def test_labels_come_from_the_argument_the_table_names():
    # A Series argument whose length happens to match the result labels
    # nothing unless the table says its labels are the result's: posterior_mean
    # gives one value per scenario column, not per probability.
    import numpy as np
    import pandas as pd
    import zorvane
    scenarios = np.random.default_rng(1).normal(size=(4, 4))
    probs = pd.Series([0.25] * 4, index=list("wxyz"))
    assert type(zorvane.posterior_mean(probs, scenarios)) is np.ndarray
    frame = pd.DataFrame(scenarios, columns=list("abcd"))
    assert list(zorvane.posterior_mean(probs, frame).index) == list("abcd")
    # a labelled parameter named by keyword, the other positionally
    s = pd.Series([0.5, 0.6, 0.7], index=["p", "q", "r"])
    assert list(zorvane.multi_kelly([0.4, 0.5, 0.6], prices=s, max_total=1.0).index) == ["p", "q", "r"]


@pytest.mark.xdist_group("user_mypy")
@pytest.mark.parametrize("name", sorted(MISUSE))
def test_mypy_catches_misuse(user_mypy, name):
    errors = user_mypy.errors(name)
    assert len(errors) == 1 and MISUSE[name][1] in errors[0], user_mypy.stdout

