"""How the zorvane package is laid out: which of its modules import which (no
circle, so each can be imported first), no module changing another (or its
own module object) as it is imported, every public name importable where it
always was, and the names of zorvane.data and zorvane.backtest, each split over
one module per job, still found (and unpickled) where they were, the backtest's
switches set in the one module that holds them."""
import ast
import inspect
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
PKG = ROOT / "python" / "zorvane"

def _type_checking(node):
    test = node.test
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING")


def _imports(node):
    """Every import statement that can run: at module level and deferred
    inside functions alike (a deferred import hides a circle, it does not
    remove it); those under ``if TYPE_CHECKING:`` never run."""
    for child in ast.iter_child_nodes(node):
        if isinstance(child, (ast.Import, ast.ImportFrom)):
            yield child
        if isinstance(child, ast.If) and _type_checking(child):
            for stmt in child.orelse:
                yield from _imports(ast.Module(body=[stmt], type_ignores=[]))
            continue
        yield from _imports(child)


def import_graph(pkg_dir, top):
    """{module: set of the package's modules it imports}, read from the source.
    ``from a import b`` is an edge to ``a.b`` when that is a module, else to ``a``."""
    modules = {}
    for path in sorted(pkg_dir.rglob("*.py")):
        parts = (top, *path.relative_to(pkg_dir).with_suffix("").parts)
        is_package = parts[-1] == "__init__"
        modules[".".join(parts[:-1] if is_package else parts)] = (path, is_package)
    graph = {}
    for name, (path, is_package) in modules.items():
        package = name if is_package else name.rpartition(".")[0]
        targets = set()
        for node in _imports(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.Import):
                targets |= {a.name for a in node.names if a.name.split(".")[0] == top}
                continue
            if node.level:
                base = package.split(".")
                base = base[:len(base) - (node.level - 1)]
                source = ".".join(base + ([node.module] if node.module else []))
            else:
                source = node.module or ""
            if source.split(".")[0] != top:
                continue
            for alias in node.names:
                sub = f"{source}.{alias.name}"
                targets.add(sub if sub in modules else source)
        graph[name] = {t for t in targets if t != name and t in modules}
    return graph


def circles(graph):
    """The strongly connected components with more than one module (Tarjan)."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = set()
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.add(w)
                if w == v:
                    break
            if len(component) > 1:
                out.append(frozenset(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def test_the_package_has_no_import_circle():
    graph = import_graph(PKG, "zorvane")
    assert "zorvane.data.layout" in graph["zorvane.data"]  # the graph sees the subpackages
    assert "zorvane.backtest.run" in graph["zorvane.backtest"]
    found = circles(graph)
    assert found == [], {m: sorted(graph[m]) for c in found for m in sorted(c)}


@pytest.mark.parametrize("files, expected", [
    # a circle closed by an import deferred into a function
    ({"a.py": "from .b import x\n", "b.py": "def f():\n    from .a import y\n"}, [{"p.a", "p.b"}]),
    # the same import for the type checker only never runs
    ({"a.py": "from .b import x\n",
      "b.py": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from .a import y\n"}, []),
    # a subpackage's module taking a name from its package's __init__, which imports it
    ({"s/__init__.py": "from .m import f\nX = 1\n", "s/m.py": "from . import X\n"}, [{"p.s", "p.s.m"}]),
    # ... and taking a sibling module through the package is no circle
    ({"s/__init__.py": "from .m import f\n", "s/m.py": "from . import n\n", "s/n.py": ""}, []),
    # three modules round, one of them by absolute name
    ({"a.py": "import p.b\n", "b.py": "from .c import z\n", "c.py": "from p import a\n"}, [{"p.a", "p.b", "p.c"}]),
], ids=["deferred", "type-checking", "package-init", "sibling", "three-absolute"])
def test_the_graph_finds_circles(tmp_path, files, expected):
    for name, text in {"__init__.py": "", **files}.items():
        path = tmp_path / "p" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    assert sorted(map(sorted, circles(import_graph(tmp_path / "p", "p")))) == sorted(map(sorted, expected))


def _import_time(body):
    """The statements of ``body`` that run when the module is imported: those
    of a function run only when it is called."""
    for stmt in body:
        if isinstance(stmt, (ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        yield stmt
        for field in ("body", "orelse", "finalbody", "handlers", "cases"):
            for child in getattr(stmt, field, None) or ():
                yield from _import_time([child] if not isinstance(child, (ast.ExceptHandler, ast.match_case))
                                        else child.body)


def rebinds_at_import(pkg_dir, top):
    """``[(module, line)]``: each statement run at import that rebinds a
    module object's class or sets a name on another module (``mod.x = ...``,
    ``setattr(mod, ...)``, ``sys.modules[...].x = ...``): what a reader of the
    other module would have to discover."""
    modules = {}
    for path in sorted(pkg_dir.rglob("*.py")):
        parts = (top, *path.relative_to(pkg_dir).with_suffix("").parts)
        is_package = parts[-1] == "__init__"
        modules[".".join(parts[:-1] if is_package else parts)] = (path, is_package)
    found = []
    for name, (path, is_package) in modules.items():
        package = name if is_package else name.rpartition(".")[0]
        tree = ast.parse(path.read_text(), str(path))
        held = set()  # names bound to module objects by the module's imports
        for node in _imports(tree):
            if isinstance(node, ast.Import):
                held |= {a.asname or a.name.split(".")[0] for a in node.names}
                continue
            base = package.split(".")
            base = base[:len(base) - (node.level - 1)] if node.level else []
            source = ".".join(base + ([node.module] if node.module else []))
            held |= {a.asname or a.name for a in node.names if f"{source}.{a.name}" in modules}

        def a_module(expr):
            while isinstance(expr, ast.Attribute):
                expr = expr.value
            if isinstance(expr, ast.Subscript):  # sys.modules[...]
                return isinstance(expr.value, ast.Attribute) and expr.value.attr == "modules"
            return isinstance(expr, ast.Name) and expr.id in held

        for stmt in _import_time(tree.body):
            targets = (stmt.targets if isinstance(stmt, ast.Assign)
                       else [stmt.target] if isinstance(stmt, (ast.AugAssign, ast.AnnAssign)) else [])
            for target in targets:
                if isinstance(target, ast.Attribute) and (target.attr == "__class__" or a_module(target.value)):
                    found.append((name, stmt.lineno))
            calls = [n for n in ast.walk(stmt) if isinstance(n, ast.Call) and isinstance(n.func, ast.Name)
                     and n.func.id == "setattr" and n.args and a_module(n.args[0])]
            if calls and not isinstance(stmt, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                found.append((name, stmt.lineno))
    return found


def test_no_module_rebinds_a_module_as_it_is_imported():
    # A module object behaving as a plain module, and each name found where its
    # module defines or imports it: nothing set on one module by another.
    assert rebinds_at_import(PKG, "zorvane") == []


@pytest.mark.parametrize("files, expected", [
    # a package turning its module object into a subclass that forwards what is set on it
    ({"s/__init__.py": "import sys, types\nclass P(types.ModuleType):\n    pass\n"
                       "sys.modules[__name__].__class__ = P\n"}, [("p.s", 4)]),
    # a module putting one of its functions into a sibling, by setattr and by assignment
    ({"a.py": "from . import b as _b\ndef run_live():\n    pass\nsetattr(_b, 'run_live', run_live)\n",
      "b.py": ""}, [("p.a", 4)]),
    ({"a.py": "import p.b\nif True:\n    p.b.x = 1\n", "b.py": ""}, [("p.a", 3)]),
    ({"a.py": "import sys\nsys.modules['p.b'].x = 1\n"}, [("p.a", 2)]),
    # set when a function is called, a function's own text, the module's own names: none
    ({"a.py": "from . import b\ndef f():\n    b.x = 1\n", "b.py": ""}, []),
    ({"a.py": "from .b import f\nf.__doc__ = 'x'\nX = 1\nglobals()['Y'] = 2\n", "b.py": "def f():\n    pass\n"}, []),
], ids=["module-class", "setattr-sibling", "assign-sibling", "sys-modules", "at-call-time", "own-names"])
def test_the_rebind_check_finds_them(tmp_path, files, expected):
    for name, text in {"__init__.py": "", **files}.items():
        path = tmp_path / "p" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    assert rebinds_at_import(tmp_path / "p", "p") == expected


def test_every_module_imports_first_and_every_public_name_imports():
    # In a fresh interpreter: each module imported before any other of the
    # package (the package forgotten in between), then every name of
    # zorvane.__all__, zorvane.data.__all__ and zorvane.backtest's __all__ taken from where it always was.
    code = textwrap.dedent("""
        import importlib, pkgutil, sys
        import zorvane
        names = ["zorvane"] + [m.name for m in pkgutil.walk_packages(zorvane.__path__, "zorvane.")
                               if not m.name.endswith("__main__")]
        failed = []
        for name in names:
            for k in [k for k in sys.modules if k == "zorvane" or k.startswith("zorvane.")]:
                del sys.modules[k]
            try:
                importlib.import_module(name)
            except Exception as exc:
                failed.append(f"{name}: {exc!r}")
        for k in [k for k in sys.modules if k == "zorvane" or k.startswith("zorvane.")]:
            del sys.modules[k]
        import zorvane, zorvane.data
        for module in (zorvane, zorvane.data, sys.modules["zorvane.backtest"]):
            for name in module.__all__:
                try:
                    exec(f"from {module.__name__} import {name}", {})
                except Exception as exc:
                    failed.append(f"from {module.__name__} import {name}: {exc!r}")
        print(len(names))
        print("\\n".join(failed))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=ROOT)
    assert out.returncode == 0, out.stderr
    count, *failed = out.stdout.splitlines()
    assert int(count) > 20 and [f for f in failed if f] == []


# zorvane.data's names as they were before it became a package: each must
# still be there, the same object wherever it is reached from.
DATA_NAMES = ["TableLayout", "TABLES", "SOURCE_COLUMN", "COLLECTOR_COLUMNS", "RECORDED_COLUMNS",
              "DEFAULT_PARTITION", "escape_partition_value", "market_value", "partition_path", "Batch",
              "ParquetWriter", "source_key", "ExportResult", "export", "table_views", "connect", "list_files",
              "Dataset", "dataset", "query", "SyncResult", "sync", "market_events_table", "resolutions",
              "market_rules", "recorded_delays"]


def test_data_names_are_where_they_were():
    import importlib
    import pkgutil

    import zorvane
    from zorvane import data

    assert zorvane.data is data
    assert data.__all__ == ["ParquetWriter", "Batch", "Dataset", "export", "query", "list_files", "TABLES",
                            "partition_path", "RECORDED_COLUMNS", "resolutions", "market_rules",
                            "recorded_delays", "sync", "SyncResult"]
    subs = [importlib.import_module(m.name) for m in pkgutil.iter_modules(data.__path__, "zorvane.data.")]
    for name in DATA_NAMES:
        assert hasattr(data, name), name
        homes = [m for m in subs if getattr(m, name, None) is getattr(data, name)]
        assert homes, f"zorvane.data.{name} is no submodule's {name}"
    # Every submodule imported, the functions that share a job's name are still the functions.
    for name in ("export", "query", "sync", "dataset", "connect"):
        assert callable(getattr(data, name)) and not isinstance(getattr(data, name), type(data)), name
    # The logger keeps its name: a handler or level set on "zorvane.data" still applies.
    assert all(m._log.name == "zorvane.data" for m in subs if hasattr(m, "_log"))


def _made_before(obj, at="zorvane.data"):
    """``obj`` pickled as a pickle made before the package ``at`` was split
    holds it: its class (or itself, a function) named at ``at``."""
    target = obj if inspect.isfunction(obj) else type(obj)
    raw = pickle.dumps(obj, protocol=2)  # the class as text: "c<module>\n<name>\n"
    here = f"c{target.__module__}\n{target.__qualname__}\n".encode()
    assert here in raw
    return raw.replace(here, f"c{at}\n{target.__qualname__}\n".encode())


@pytest.mark.parametrize("make", [
    lambda d: d.SyncResult(copied=["trades/a.parquet"], skipped=["b.parquet"], bytes_copied=123),
    lambda d: d.ExportResult(source="abc123def456", rows={"fills": 2}, files=["fills/x.parquet"]),
    lambda d: d.Batch("trades", ["id", "price"], ["INTEGER", "REAL"], [1, 2], [(1, 0.5), (2, 0.25)]),
    lambda d: d.TABLES["book_updates"],
    lambda d: d.recorded_delays,
], ids=["SyncResult", "ExportResult", "Batch", "TableLayout", "function"])
def test_pickles_made_before_the_split_still_load(make):
    from zorvane import data

    obj = make(data)
    assert pickle.loads(_made_before(obj)) == obj
    assert pickle.loads(pickle.dumps(obj)) == obj


def test_the_reference_page_shows_every_class_and_function_of_zorvane_data():
    # The page renders the names re-exported from the job modules only when it lists them.
    import re

    from zorvane import data

    page = (ROOT / "docs" / "reference" / "zorvane" / "data.md").read_text(encoding="utf-8")
    block = re.search(r"^::: zorvane\.data\n    options:\n      members: \[([^\]]*)\]", page, re.M)
    assert block, "the zorvane.data block lists its members"
    listed = {n.strip() for n in block[1].split(",")}
    # The history importers have their own page, which renders their module whole (its __all__).
    from zorvane.data import history

    history_page = (ROOT / "docs" / "reference" / "zorvane" / "history.md").read_text(encoding="utf-8")
    assert re.search(r"^::: zorvane\.data\.history$", history_page, re.M)
    listed |= set(history.__all__)
    # dir(), not vars(): the history importers are loaded on first use, whatever ran before
    wanted = {n for n in dir(data)
              if not n.startswith("_") and (inspect.isclass(v := getattr(data, n)) or inspect.isfunction(v))}
    assert listed == wanted


# The backtest's switches and shared read cache, set by tests and benches in
# zorvane.backtest._settings: the one place every module reads them.
SETTINGS = ["NATIVE_STEPS", "PIECE_CELLS", "PIECE_ROWS", "READ_CACHE", "cache_bytes"]


def _backtest_package():
    """zorvane.backtest the package (zorvane's own ``backtest`` is the
    function), with every one of its modules imported."""
    import importlib
    import pkgutil

    package = importlib.import_module("zorvane.backtest")
    subs = [importlib.import_module(m.name) for m in pkgutil.iter_modules(package.__path__, "zorvane.backtest.")]
    return package, subs


def test_backtest_is_the_function_where_it_was_and_its_names_are_there():
    import zorvane

    package, subs = _backtest_package()
    # Every module imported, zorvane.backtest is still the function, not the package.
    assert callable(zorvane.backtest) and not isinstance(zorvane.backtest, type(sys))
    assert package.backtest is zorvane.backtest and package.fee_models is zorvane.fee_models
    assert package.__all__ == ["backtest", "fee_models"]
    from zorvane.backtest import backtest, fee_models

    assert (backtest, fee_models) == (zorvane.backtest, zorvane.fee_models)
    import zorvane.backtest as imported

    assert imported is zorvane.backtest  # as it always was: the name zorvane binds
    assert not {m.__name__.rpartition(".")[2] for m in subs} & set(package.__all__)
    if package.__doc__:  # python -OO keeps no docstrings
        assert zorvane.backtest.__doc__.endswith(package.__doc__)  # help() on the function gives the package's text
    # A switch set on the package would reach nothing: it holds none (monkeypatch refuses a name not there).
    assert [n for n in SETTINGS + [f"_{n}" for n in SETTINGS] if hasattr(package, n)] == []
    # The logger keeps its name: a handler or level set on "zorvane.backtest" still applies.
    assert {m._log.name for m in subs if hasattr(m, "_log")} == {"zorvane.backtest"}


@pytest.mark.parametrize("name", ["backtest", "fee_models"])
def test_backtest_pickles_made_before_the_split_still_load(name):
    import zorvane

    obj = getattr(zorvane, name)
    assert pickle.loads(_made_before(obj, at="zorvane.backtest")) is obj


def _settings_read(path):
    """``(names read as _settings.NAME, names imported from _settings)`` by the code at ``path``."""
    tree = ast.parse(path.read_text())
    read = {n.attr for n in ast.walk(tree) if isinstance(n, ast.Attribute) and isinstance(n.value, ast.Name)
            and n.value.id == "_settings"}
    copied = {a.name for n in ast.walk(tree) if isinstance(n, ast.ImportFrom) and (n.module or "").endswith("_settings")
              for a in n.names}
    return read, copied


@pytest.mark.parametrize("name", SETTINGS)
def test_a_setting_is_read_from_its_module_at_call_time(name):
    # Read as _settings.NAME when used, never copied by ``from ._settings import NAME``: a value a
    # test sets there is the one every module uses.
    from zorvane.backtest import _settings

    found = {p.relative_to(PKG).as_posix(): _settings_read(p) for p in sorted(PKG.rglob("*.py"))}
    assert [p for p, (read, _) in found.items() if name in read], f"no module reads _settings.{name}"
    assert {p: copied for p, (_, copied) in found.items() if copied} == {}
    assert hasattr(_settings, name)


def test_every_public_function_of_zorvane_backtest_is_in_its_all():
    # The reference page renders the names of __all__ of a package whose names come from its modules.
    package, _ = _backtest_package()
    public = {n for n, v in vars(package).items()
              if not n.startswith("_") and (inspect.isclass(v) or inspect.isfunction(v))}
    assert public == set(package.__all__)


def test_each_module_s_public_names_import_from_it_when_it_is_imported_first():
    # Every name a module lists in __all__ is there as soon as that module is
    # imported, in a fresh interpreter; run_live is where it is defined.
    code = textwrap.dedent("""
        import importlib, pkgutil, sys
        import zorvane
        names = [m.name for m in pkgutil.walk_packages(zorvane.__path__, "zorvane.")
                 if not m.name.endswith("__main__")]
        failed = []
        for name in names:
            for k in [k for k in sys.modules if k == "zorvane" or k.startswith("zorvane.")]:
                del sys.modules[k]
            module = importlib.import_module(name)
            failed += [f"{name}.{n}" for n in getattr(module, "__all__", []) if not hasattr(module, n)]
        import zorvane.live, zorvane.strategy
        assert zorvane.live.run_live is zorvane.run_live and not hasattr(zorvane.strategy, "run_live")
        print("\\n".join(failed))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=ROOT)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == []
