"""Docs at run time: every public name of _zorvane carries its own docstring
(help() and editors read it from the module, the stub is generated from it),
none of them filler; signatures show the defaults a call really gets, never
Ellipsis."""
import inspect
import types
import math
import re
import sys
from pathlib import Path

import pytest

import _zorvane as z

ROOT = Path(__file__).resolve().parent.parent

# Short texts the module publishes word for word (other programs and users
# already know them by these words).
PUBLISHED = {"OrderType", "OrderStatus", "Community.id", "MarketGraph.communities", "AutonomyController.status",
             "KillChain.status"}

# Members every class gets from pybind11 or Python itself rather than from
# its binding.
INHERITED = {"__module__", "__dict__", "__weakref__", "__doc__", "__new__", "__signature__"}


def public_names():
    """(qualified name, object) for every public function, class, method,
    attribute and constructor of the module."""
    out = []
    for name in z.__all__:
        obj = getattr(z, name)
        out.append((name, obj))
        if not isinstance(obj, type):
            continue
        for member, value in vars(obj).items():
            if member in INHERITED or (member.startswith("_") and not member.startswith("__")):
                continue
            if type(value) is obj:  # an enumeration's member, documented by its class
                continue
            if isinstance(value, types.WrapperDescriptorType):  # a slot (int()), documented by Python
                continue
            out.append((f"{name}.{member}", value))
    return out


def words(text):
    return re.findall(r"[A-Za-z0-9]+", text.lower())


def test_the_surface_is_large():
    # guards the walk below against finding nothing
    names = public_names()
    assert len(names) > 1500
    assert {"Engine.start_run", "Engine.recent_fills", "OrderRequest.__init__", "Fill.size",
            "AutonomyMode.value", "Bar.__repr__"} <= {n for n, _ in names}


def test_every_public_name_has_a_docstring_that_says_something():
    missing, filler = [], []
    for qualname, obj in public_names():
        doc = inspect.getdoc(obj) or ""
        if not doc.strip():
            missing.append(qualname)
            continue
        said = words(doc.split("\n\n")[0])
        restated = words(qualname.rpartition(".")[2].strip("_"))
        # "Vega.", "Spread.", "Market id.", "The size." say nothing beyond the name
        if qualname in PUBLISHED:
            continue
        if len(said) < 3 or [w for w in said if w not in ("the", "a", "an")] == restated:
            filler.append(f"{qualname}: {doc!r}")
    assert not missing, f"{len(missing)} names without a docstring: {missing[:20]}"
    assert not filler, f"{len(filler)} docstrings that only restate the name: {filler[:20]}"


@pytest.mark.parametrize("qualname, fragment", [
    # a constructor tells what it builds; a getter what its value means, with its unit or range
    ("OrderRequest.__init__", "order request"),
    ("CriticalityReport.hurst_exponent", "0.7"),
    ("HiveConfig.port", "65535"),
    ("BinaryPrice.vega", "volatility"),
    ("AutonomyMode.value", "value"),
    ("Bar.__repr__", "repr"),
])
def test_docstrings_where_help_looks(qualname, fragment):
    cls, _, member = qualname.partition(".")
    obj = getattr(z, cls)
    if member:
        obj = vars(obj)[member]
    assert fragment in inspect.getdoc(obj).lower()


def callables():
    for qualname, obj in public_names():
        if callable(obj) or isinstance(obj, type):
            yield qualname, obj


def test_no_signature_shows_ellipsis():
    shown, ellipsis = 0, []
    for qualname, obj in callables():
        try:
            sig = inspect.signature(obj)
        except (TypeError, ValueError):
            continue
        shown += 1
        for p in sig.parameters.values():
            if p.default is Ellipsis:
                ellipsis.append(f"{qualname}({p.name}=...)")
    assert shown > 1000
    assert not ellipsis, ellipsis


def test_constructor_signature_shows_enumeration_defaults():
    params = inspect.signature(z.OrderRequest).parameters
    assert params["order_type"].default == z.OrderType.Limit
    assert params["time_in_force"].default == z.TimeInForce.GTC
    assert params["post_only"].default is True
    assert list(params)[:5] == ["market_id", "side", "order_side", "size", "price"]
    assert all(params[p].default is inspect.Parameter.empty for p in list(params)[:5])
    # and the request built with them written out is the one built without them
    given = dict(market_id="m1", side=z.Side.Yes, order_side=z.OrderSide.Buy, size=10.0, price=0.55)
    spelled = {n: p.default for n, p in params.items() if n not in given}
    assert z._fields(z.OrderRequest(**given, **spelled)) == z._fields(z.OrderRequest(**given))


@pytest.mark.parametrize("cls, param, default", [
    (z.CollectorConfig, "db_path", "collector.db"),
    (z.CollectorConfig, "exchange", "polymarket"),
    (z.HestonParams, "rho", -0.7),
    (z.HiveConfig, "host", "0.0.0.0"),
    (z.HiveConfig, "initial_mode", z.AutonomyMode.Observe),
    (z.StrategyGenome, "hyperparams", {}),
    (z.Individual, "fitness", -math.inf),
    (z.Collector.query_trades, "end_ts", sys.float_info.max),
    (z.optimal_hedge_size, "max_hedge_notional", sys.float_info.max),
])
def test_defaults_are_the_real_values(cls, param, default):
    assert inspect.signature(cls).parameters[param].default == default


def records_constructible_without_arguments():
    for name in z.__all__:
        cls = getattr(z, name)
        if not isinstance(cls, type) or name == "Engine":  # an engine starts threads: no record
            continue
        try:
            params = inspect.signature(cls).parameters.values()
        except (TypeError, ValueError):
            continue
        if params and all(p.default is not inspect.Parameter.empty for p in params):
            try:
                z._fields(cls())
            except TypeError:  # state of its own beside its attributes: not a record
                continue
            yield name


@pytest.mark.parametrize("name", sorted(records_constructible_without_arguments()))
def test_signature_defaults_build_what_the_bare_constructor_builds(name):
    cls = getattr(z, name)
    spelled = {p.name: p.default for p in inspect.signature(cls).parameters.values()}
    first, second = z._fields(cls()), z._fields(cls())
    given = z._fields(cls(**spelled))
    # fields that differ between two bare constructions (fresh ids, clocks) say nothing
    fixed = {k for k in first if first[k] == second[k] or first[k] != first[k]}
    assert {k: given[k] for k in fixed} == {k: first[k] for k in fixed}


def test_a_default_made_per_call_shows_what_it_makes():
    default = inspect.signature(z.HiveAgent).parameters["genome"].default
    assert repr(default) == "StrategyGenome()"
    # each agent built without a genome (or with the shown default) gets its own
    a, b = z.HiveAgent(), z.HiveAgent(genome=default)
    assert a.genome.genome_id != b.genome.genome_id
    assert z._fields(a.genome).keys() == z._fields(z.StrategyGenome()).keys()
    g = z.StrategyGenome(asset_focus="sol")
    assert z.HiveAgent(g).genome.genome_id == g.genome_id
    with pytest.raises(TypeError, match="argument 'genome'"):
        z.HiveAgent(None)


def test_stub_docstrings_come_from_the_module():
    sys.path.insert(0, str(ROOT / "scripts"))
    try:
        import stub_overrides
    finally:
        sys.path.pop(0)
    assert not hasattr(stub_overrides, "DOCS") and not hasattr(stub_overrides, "REWORDED")
    stub = (ROOT / "python" / "_zorvane.pyi").read_text()
    # the stub's text for a name is the module's
    for obj in (z.Engine.start_run, z.OrderRequest, vars(z.Fill)["size"], z.tick_bars, z.NeutralityTarget):
        assert inspect.getdoc(obj).splitlines()[0] in stub


@pytest.mark.parametrize("name, first, says", [
    ("NeutralityTarget", "Target neutrality specification.\n", ["neutrality_adjustment", "beta to reach"]),
    ("OrderStatus", "Order status.", ["New", "Submitted", "Accepted", "PartiallyFilled", "Filled", "Canceled",
                                      "Rejected", "status_reason", '"partially_filled"']),
    ("BocpdDetector", "Bayesian Online Change Point Detector.\n\nDetects abrupt changes",
     ["hazard_rate: expected run length between change points, in observations", "1 / hazard_rate", "ValueError"]),
    ("SwarmCoordinator", "Fleet management: lifecycle promotion, selection pressure, capital allocation.",
     ["max_capital_per_agent_pct", "fraction of the deployable budget (0.15 = 15 %, not 15.0)"]),
    ("compute_hedge_sensitivities", "Compute Greeks-style hedge sensitivities from price series.",
     ["Returns:", "sqrt(252)", "position_size", "window", "OverflowError"]),
    ("index_arb_signal", "Detect arbitrage signal between index and components.",
     ["Returns:", "(0.01 = 1 %)", "capped at 10.0", "positive: the index is above fair"]),
    ("vol_surface", "Build a volatility surface from prices at different strikes and expiries.",
     ["Returns:", "calendar days", "365", "annualised", "at 5.0"]),
])
def test_a_published_docstring_stays_first_and_the_lines_after_it_explain(name, first, says):
    # The short texts other programs and users know stay as they are; what a
    # caller needs beyond them (units, the result, what raises) follows.
    doc = getattr(z, name).__doc__
    assert doc.startswith(first)
    assert [s for s in says if s not in doc] == []


# -- help that says what is so ---------------------------------------------------

def object_default_classes():
    """The classes whose constructor has a default no text signature can show (an enumeration member)."""
    return [name for name in z.__all__ if isinstance(getattr(z, name), type)
            and "__signature__" in vars(getattr(z, name)) and "__init__" in vars(getattr(z, name))]


@pytest.mark.parametrize("name", object_default_classes())
def test_a_constructor_with_object_defaults_shows_its_parameters_in_help(name):
    import pydoc

    cls = getattr(z, name)
    init = inspect.signature(cls.__init__)
    assert list(init.parameters)[0] == "self"
    assert list(init.parameters.values())[1:] == list(inspect.signature(cls).parameters.values())
    page = pydoc.render_doc(cls.__init__, renderer=pydoc.plaintext)
    assert "*args" not in page and "**kwargs" not in page
    assert inspect.getdoc(cls.__init__)  # the constructor's own text, as before


def test_order_request_help_shows_its_defaults_and_builds_what_it_shows():
    import pydoc

    assert {"OrderRequest", "HiveConfig"} <= set(object_default_classes())
    page = pydoc.render_doc(z.OrderRequest, renderer=pydoc.plaintext)
    init = page[page.index("__init__("):]
    assert "order_type=OrderType.Limit" in init and "post_only=True" in init
    built = z.OrderRequest("m", z.Side.Yes, z.OrderSide.Buy, 2.0, 0.4)
    for p in inspect.signature(built.__init__).parameters.values():  # bound: self left out
        if p.default is not p.empty:
            assert getattr(built, p.name) == p.default, p.name
    with pytest.raises(TypeError, match="size"):
        z.OrderRequest("m", z.Side.Yes, z.OrderSide.Buy)


def test_start_feed_help_says_an_unlisted_config_json_key_is_refused():
    import json

    import zorvane

    doc = inspect.getdoc(z.Engine.start_feed)
    assert "ignore" not in doc and "ConfigError" in doc
    # The types the text names as taking no config_json keys are those the engine's table gives none.
    settings = z._feed_settings()
    keyless = sorted(t for t, info in settings.items()
                     if not any(s["given_as"] == "config_json" for s in info["settings"]))
    named = re.search(r"the types read from the arguments alone,\s+([a-z_, ]+?), take none", doc)
    assert named and sorted(re.split(r",\s*(?:and\s+)?|\s+and\s+", named[1])) == keyless
    engine = zorvane.Engine()
    for feed_type in keyless + ["manifold"]:
        with pytest.raises(zorvane.ConfigError, match='unknown config_json key "bogus"'):
            engine.start_feed("f", feed_type, url="https://127.0.0.1:9/" if feed_type == "rest" else "",
                              symbol="" if feed_type in ("rest", "manifold") else "x",
                              config_json=json.dumps({"bogus": 1, **({"slug": "s"} if feed_type == "manifold"
                                                                        else {})}))
    assert not engine.is_feed_running("f")


def test_help_of_zorvane_sweep_is_the_module_text_itself():
    import pydoc

    import zorvane

    module = sys.modules["zorvane.sweep"]  # zorvane.sweep is the function
    page = pydoc.render_doc(zorvane.sweep, renderer=pydoc.plaintext)
    assert "module text" not in page
    for paragraph in module.__doc__.split("\n\n"):
        first = paragraph.strip().splitlines()[0].strip()
        assert first in page, first


def test_the_sweeps_guides_task_seed_call_runs():
    import numpy as np

    text = (ROOT / "docs" / "guides" / "sweeps.md").read_text(encoding="utf-8")
    assert "zorvane.sweep.task_seed(" not in text  # zorvane.sweep is the function
    (line,) = set(re.findall(r"`(from zorvane\.sweep import task_seed)`", text))
    scope: dict = {}
    exec(line, scope)
    state = np.random.SeedSequence(7, spawn_key=(3,)).generate_state(1, np.uint64)[0]
    assert scope["task_seed"](7, 3) == int(state) >> 1


# ---------------------------------------------------------------- help() shows what the package's docs point to

# Words that send the reader to a module's text without saying how to reach it.
POINTER = re.compile(r"(the|its|this) module(?:'s)? (text|documentation)|module's text", re.IGNORECASE)


def _package_docs():
    """(qualified name, docstring) of every public function, class and class member defined in the zorvane
    package's modules."""
    import zorvane  # noqa: F401 - loads every submodule the package imports

    out, seen = [], set()
    for modname, module in sorted(sys.modules.items()):
        if not (modname == "zorvane" or modname.startswith("zorvane.")) or module is None:
            continue
        for name, obj in vars(module).items():
            # The package's own objects (zorvane.Engine says it is zorvane's), each once.
            owner = getattr(obj, "__module__", None)
            if name.startswith("_") or id(obj) in seen or not (owner or "").startswith("zorvane"):
                continue
            seen.add(id(obj))
            out.append((f"{modname}.{name}", inspect.getdoc(obj) or ""))
            if isinstance(obj, type):
                for member, value in vars(obj).items():
                    if not member.startswith("_") and (value.__doc__ if not isinstance(value, type) else None):
                        out.append((f"{modname}.{name}.{member}", inspect.getdoc(value) or ""))
    return out


@pytest.mark.parametrize("name, passages", [
    ("backtest", ["How the data becomes events", "The venue's terms. The simulator applies",
                  "Bad rows, one rule for both"]),
    ("record", ["Tables (the dataset's ``book_updates`` and ``trades``", "Crash safety is the dataset writer's"]),
    ("collect", ["How the rows reach Parquet", "``market_events`` table"]),
    ("sweep", ["Backends (``backend=``)", "from zorvane.sweep import"]),
])
def test_help_of_a_function_that_hides_its_module_carries_the_module_text(name, passages):
    import pydoc

    import zorvane

    function, module = getattr(zorvane, name), sys.modules[f"zorvane.{name}"]
    assert function is not module and callable(function)  # help(zorvane.<name>) can only show the function
    page = pydoc.render_doc(function, renderer=pydoc.plaintext)
    # The function's own text leads, the module's follows it whole.
    assert page.index(inspect.getdoc(function).splitlines()[0]) < page.index(module.__doc__.splitlines()[0])
    for paragraph in module.__doc__.split("\n\n"):
        first = paragraph.strip().splitlines()[0].strip()
        assert first in page, first
    for passage in passages:
        assert passage in page, passage
    assert not POINTER.search(page), POINTER.search(page)


def test_no_package_docstring_points_to_text_help_cannot_show():
    """A docstring that sends the reader elsewhere names a ``help(zorvane.X)`` that shows that module's text."""
    import pydoc

    import zorvane

    docs = _package_docs()
    assert len(docs) > 50  # the scan reaches the package
    pointers = [(where, POINTER.search(doc).group(0)) for where, doc in docs if POINTER.search(doc)]
    assert not pointers
    named = {m for _, doc in docs for m in re.findall(r"help\((zorvane\.\w+)\)", doc)}
    assert {"zorvane.collect", "zorvane.engine"} <= named
    for target in sorted(named):
        module = sys.modules[target]
        page = pydoc.render_doc(getattr(zorvane, target.split(".")[1]), renderer=pydoc.plaintext)
        assert module.__doc__.splitlines()[0] in page, target


# ---------------------------------------------------------------- the benches' index

def test_benches_index_lists_every_bench_and_runs_only_files_that_exist():
    """benches/README.md: a row per file of benches/, every bench with a command, every command naming a bench
    file that is there (a C++ bench by the executable its source builds)."""
    benches = ROOT / "benches"
    index = (benches / "README.md").read_text(encoding="utf-8")
    rows = {}
    for line in index.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else []
        if cells and re.fullmatch(r"`[^`]+`", cells[0]):
            rows[cells[0].strip("`")] = cells
    files = {p.name for p in benches.iterdir() if p.is_file() and p.name != "README.md"}
    assert files - rows.keys() == set()
    assert rows.keys() - files == set()  # no row for a file that is gone

    commands = re.findall(r"`((?:python benches/|build/benches/benches/)\w[^`]*)`", index)
    named = set()
    for command in commands:
        target = command.split()[1] if command.startswith("python ") else command.split()[0]
        source = (ROOT / target if target.startswith("benches/")
                  else benches / (Path(target).name + ".cpp"))
        assert source.is_file(), command
        named.add(source.name)
    runnable = {f for f in files if re.fullmatch(r"(bench_\w+|queue_diverge)\.(py|cpp)", f)} - {"bench_common.py"}
    assert runnable - named == set()


# ---------------------------------------------------------------- the documentation site

@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """The documentation site as `mkdocs build --strict` writes it (pictures drawn, reference rendered)."""
    import os
    import shutil
    import subprocess

    mkdocs = shutil.which("mkdocs", path=str(Path(sys.executable).parent)) or shutil.which("mkdocs")
    if mkdocs is None:
        pytest.skip("mkdocs is not installed (requirements-docs.txt, installed by scripts/setup.sh)")
    site = tmp_path_factory.mktemp("site") / "site"
    done = subprocess.run([mkdocs, "build", "--strict", "--config-file", str(ROOT / "mkdocs.yml"), "--site-dir",
                           str(site)], cwd=ROOT, capture_output=True, text=True, timeout=600,
                          env={**os.environ, "NO_MKDOCS_2_WARNING": "1", "MPLBACKEND": "Agg"})
    assert done.returncode == 0, done.stdout + done.stderr
    assert "WARNING" not in done.stderr, done.stderr
    return site


@pytest.mark.xdist_group("site")
def test_the_site_builds_strictly_and_its_links_land(site):
    """mkdocs.yml builds in strict mode (a warning fails: a broken link or anchor in a page, a page
    left out of the nav, a docstring the reference cannot render), and every link of the built site
    that stays inside it reaches a page that is there and, with a fragment, an element with that id."""
    from html.parser import HTMLParser
    from urllib.parse import unquote, urlsplit

    class Page(HTMLParser):
        def __init__(self):
            super().__init__()
            self.ids, self.links = set(), []

        def handle_starttag(self, tag, attrs):
            a = dict(attrs)
            if a.get("id"):
                self.ids.add(a["id"])
            if tag == "a" and a.get("href"):
                self.links.append(a["href"])

    pages = {}
    for path in site.rglob("*.html"):
        parser = Page()
        parser.feed(path.read_text(encoding="utf-8"))
        pages[path.resolve()] = parser
    assert {site / "index.html", site / "settings" / "index.html", site / "reference" / "_zorvane" / "index.html",
            site / "guides" / "live" / "index.html"} <= set(pages)
    broken = []
    for path, parser in pages.items():
        if path.name == "404.html":
            continue  # served at any depth, so its links are absolute
        for href in parser.links:
            url = urlsplit(href)
            if url.scheme or url.netloc or href.startswith("mailto:"):
                continue
            target = (path.parent / unquote(url.path)).resolve() if url.path else path
            if target.is_dir():
                target = target / "index.html"
            if target.suffix != ".html":
                if not target.exists():
                    broken.append((str(path.relative_to(site)), href))
                continue
            if target not in pages or (url.fragment and unquote(url.fragment) not in pages[target].ids):
                broken.append((str(path.relative_to(site)), href))
    assert not broken, broken[:20]


def _text(path):
    """A built page's text with its tags left out (a role written in a docstring shows there as it stands)."""
    import html

    return html.unescape(re.sub(r"<[^>]+>", "", path.read_text(encoding="utf-8")))


@pytest.mark.xdist_group("site")
def test_the_reference_shows_no_raw_role_and_every_enum_member(site):
    """The docstrings' roles (":class:`OrderEvent`") are links to the site's own entries, or code where the
    site has none; every enumeration's members are listed on its subsystem's page."""
    pages = sorted((site / "reference").rglob("*.html"))
    assert len(pages) > 10  # the native module's subsystems, each a page
    raw = [(str(p.relative_to(site)), m.group(0)) for p in pages
           for m in re.finditer(r":(?:py:)?(?:class|func|meth|mod|attr|data|exc|obj|const):`?\w", _text(p))]
    assert raw == [], raw[:10]
    # a role naming an object of the site is a link to its entry
    package = (site / "reference" / "zorvane" / "backtest" / "index.html").read_text(encoding="utf-8")
    assert re.search(r'<a class="autorefs autorefs-internal"[^>]*href="[^"]*#zorvane\.strategy\.RunResult"', package)
    shown = " ".join("\n".join(_text(p) for p in pages).split())
    # every member is shown with its meaning beside it (its own docstring, as one table row)
    enums = enumerations()
    assert enums["_zorvane.Side"][1] == ["Yes", "No", "Long"] and enums["_zorvane.OrderSide"][1] == ["Buy", "Sell"]
    missing = [f"{qualname}.{member}" for qualname, (cls, members) in enums.items() for member in members
               if f"{cls.__name__}.{member} {' '.join(getattr(cls, member).__doc__.split())}" not in shown]
    assert missing == [], missing[:20]


def enumerations():
    """Every enumeration a program reaches, as "module.Class" -> (class, member names): the native module's
    (a member is an instance set on its class) and the package's own (enum.Enum)."""
    import enum

    import zorvane  # noqa: F401 - loads the package's modules

    out = {}
    for modname, module in sorted(sys.modules.items()):
        if module is None or not (modname in ("_zorvane", "zorvane") or modname.startswith("zorvane.")):
            continue
        for name, cls in vars(module).items():
            if name.startswith("_") or not isinstance(cls, type):
                continue
            if issubclass(cls, enum.Enum):
                members = list(cls.__members__)
            else:
                members = [m for m, v in vars(cls).items() if type(v) is cls]
            if members:
                out.setdefault(f"{cls.__module__}.{cls.__qualname__}", (cls, members))
    return out


def test_every_enum_member_says_what_it_means():
    """Each member of an enumeration carries its own docstring, one that says more than its name; the class
    keeps its own text, and a member still pickles and copies as itself."""
    import copy
    import pickle

    enums = enumerations()
    assert len(enums) >= 30 and "_zorvane.OrderStatus" in enums
    said_nothing = []
    for qualname, (cls, members) in enums.items():
        for member in members:
            value = getattr(cls, member)
            doc = value.__doc__ if isinstance(value.__doc__, str) else ""
            said = [w for w in words(doc) if w not in ("the", "a", "an")]
            if doc == cls.__doc__ or len(said) < 3 or set(said) <= set(words(member)) | set(words(cls.__name__)):
                said_nothing.append(f"{qualname}.{member}: {doc!r}")
            assert pickle.loads(pickle.dumps(value)) is value and copy.copy(value) is value
    assert said_nothing == [], said_nothing[:20]
    # the class' text is unchanged where help() and inspect read it
    assert inspect.getdoc(z.OrderStatus).startswith("Order status.\n\nOpen (the order can still fill")
    assert inspect.getdoc(z.OrderStatus.Filled) == "Final. The whole size filled."
    assert z.Side.Yes.__doc__ != z.Side.No.__doc__ and "pays 1" in z.Side.Yes.__doc__


@pytest.mark.parametrize("source", [
    # a Python enumeration: each member's docstring under it
    'import enum\nclass Color(enum.Enum):\n    """Colours."""\n    RED = "red"\n    """Stop | wait."""\n'
    '    GREEN = "green"\n    """Go on."""\n',
    # the native module's, as its stub gives them: members typed as their class
    'from typing import ClassVar\nclass Color:\n    """Colours."""\n    RED: ClassVar[Color]\n    """Stop | wait."""\n'
    '    GREEN: ClassVar[Color]\n    """Go on."""\n    def __int__(self) -> int: ...\n',
])
def test_the_reference_shows_each_member_with_its_meaning(source, tmp_path):
    import griffe

    sys.path.insert(0, str(ROOT / "scripts" / "docs_stubs"))
    try:
        from published_text import PublishedText
    finally:
        sys.path.pop(0)
    (tmp_path / "pkgx").mkdir()
    (tmp_path / "pkgx" / "__init__.py").write_text(source)
    pkg = griffe.load("pkgx", search_paths=[str(tmp_path)], extensions=griffe.load_extensions(PublishedText))
    assert pkg["Color"].docstring.value == ("Colours.\n\n| member | meaning |\n|---|---|\n"
                                            "| `Color.RED` | Stop \\| wait. |\n| `Color.GREEN` | Go on. |")
    # the table says what the members' own entries would: they are not listed again
    assert pkg["Color"]["RED"].docstring is None


# The reference's first pages, in the order a program meets them (mkdocs.yml's Reference section).
USER_FACING = [("backtest", "backtest"), ("Strategy", "strategy"), ("Quoter", "quoter"), ("Engine", "engine"),
               ("record", "record"), ("history", "history"), ("sweep", "sweep"), ("report", "report")]


def _nav_pages(entries):
    for entry in entries:
        for title, value in (entry.items() if isinstance(entry, dict) else [(None, entry)]):
            if isinstance(value, list):
                yield from _nav_pages(value)
            else:
                yield title, value


def test_the_reference_opens_with_what_a_program_calls():
    """The Reference section starts with the user-facing topics, in order, each a page of its own that opens
    with a few plain sentences; the package's internals come last; every zorvane page is in the nav."""
    import yaml

    nav = yaml.safe_load((ROOT / "mkdocs.yml").read_text(encoding="utf-8"))["nav"]
    (section,) = [entry["Reference"] for entry in nav if isinstance(entry, dict) and "Reference" in entry]
    pages = list(_nav_pages(section))
    assert pages[: len(USER_FACING)] == [(title, f"reference/zorvane/{page}.md") for title, page in USER_FACING]
    assert [p for _, p in pages[-3:]] == [f"reference/zorvane/{p}.md" for p in ("restart", "storage", "errors")]
    listed = {p for _, p in pages}
    on_disk = {f"reference/{p.relative_to(ROOT / 'docs' / 'reference').as_posix()}"
               for p in (ROOT / "docs" / "reference").rglob("*.md")}
    assert on_disk - listed == set()
    for _, page in USER_FACING:
        text = (ROOT / "docs" / "reference" / "zorvane" / f"{page}.md").read_text(encoding="utf-8")
        opening = text.split("\n\n")[1]  # after the title
        sentences = [s for s in re.split(r"(?<=[.!?])\s+", opening.strip()) if s]
        assert 2 <= len(sentences) <= 4, (page, sentences)


@pytest.mark.xdist_group("site")
def test_no_reference_page_is_a_dump(site):
    """No page of the reference grows past what a browser opens at once: each page's own content (its
    article, without the navigation every page carries) stays under 150 KB, and the whole page under twice
    that. Every public name of the package has its entry."""
    import zorvane

    sizes = {}
    for page in (site / "reference").rglob("index.html"):
        html_text = page.read_text(encoding="utf-8")
        (article,) = re.findall(r"<article\b.*?</article>", html_text, re.S)
        sizes[str(page.relative_to(site))] = (len(article.encode()), len(html_text.encode()))
    assert len(sizes) > 25
    big = {p: s for p, s in sizes.items() if s[0] > 150_000 or s[1] > 300_000}
    assert big == {}, big
    ids = set()
    for page in (site / "reference" / "zorvane").rglob("index.html"):
        ids |= set(re.findall(r'id="(zorvane\.[\w.]+)"', page.read_text(encoding="utf-8")))
    own = [n for n in zorvane.__all__ if n not in z.__all__]
    assert len(own) > 20
    import types

    def entered(name):
        if isinstance(getattr(zorvane, name), types.ModuleType):  # a module: its own heading
            return f"zorvane.{name}" in ids
        # a function, class or value: its entry in its module ("zorvane.backtest.backtest"), or the package's own
        return f"zorvane.{name}" in ids and name in ("last_reconciliation", "UnreadFills", "unread_fills",
                                                       "CancelReport", "last_cancel_report") \
            or any(i.count(".") >= 2 and i.endswith(f".{name}") for i in ids)

    unlisted = [n for n in own if not entered(n)]
    assert unlisted == [], unlisted


@pytest.mark.xdist_group("site")
def test_the_native_reference_is_one_page_per_subsystem(site):
    """Every public name of _zorvane has its entry on one subsystem's page, none of them a page a browser
    struggles with; the index links each."""
    pages = {p.parent.name: p for p in (site / "reference" / "_zorvane").glob("*/index.html")}
    assert len(pages) >= 10
    anchors = {}
    for area, page in pages.items():
        assert page.stat().st_size < 600_000, (area, page.stat().st_size)
        for name in re.findall(r'id="_zorvane\.(\w+)"', page.read_text(encoding="utf-8")):
            anchors.setdefault(name, area)
    assert [n for n in z.__all__ if n not in anchors] == []
    index = (site / "reference" / "_zorvane" / "index.html").read_text(encoding="utf-8")
    assert all(f"{area}/" in index for area in pages)


def test_the_reference_pages_are_generated_from_the_registration_table():
    import subprocess

    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "ref_pages.py"), "--check"], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr


@pytest.mark.xdist_group("site")
def test_search_finds_the_guide_that_explains_an_api_name(site):
    """An API name is a word of the search index: "market_terms" finds the backtests guide, where the text
    reads `self.market_terms(market_id, exchange=None)`."""
    import json

    index = json.loads((site / "search" / "search_index.json").read_text(encoding="utf-8"))
    separator = re.compile(index["config"]["separator"])

    def words(text):
        return {w.lower() for w in separator.split(re.sub(r"<[^>]+>", " ", text)) if w}

    for name, guide in [("market_terms", "guides/backtests/"), ("run_live", "guides/live/"),
                        ("tear_sheet", "guides/journal/")]:
        found = {doc["location"].split("#")[0] for doc in index["docs"] if name in words(doc["text"])}
        assert guide in found, (name, sorted(found)[:10])


@pytest.mark.xdist_group("site")
def test_the_pictures_are_drawn_at_build_time_and_shown(site):
    """The home page shows the tear sheet and the benchmark page its ratios' chart, both drawn by the
    build from the code and the page's own figures: real PNGs of a readable size."""
    for page, picture in [("index.html", "assets/tear_sheet.png"),
                          ("benchmarks/index.html", "assets/benchmark_ratios.png")]:
        text = (site / page).read_text(encoding="utf-8")
        assert re.search(r'<img[^>]+src="(\.\./)?' + re.escape(picture) + '"', text), page
        data = (site / picture).read_bytes()
        assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 20_000
        width, height = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
        assert 600 <= width <= 1600 and height >= 400, (picture, width, height)


def test_the_benchmark_chart_reads_every_ratio_with_its_range():
    sys.path.insert(0, str(ROOT / "scripts"))
    try:
        import docs_hooks
    finally:
        sys.path.pop(0)
    page = "## Replay\n\n| levels | ours | x | y | z | ratio |\n|---|---|---|---|---|---|\n" \
           "| 10 | `replay_book`, bare | 1 | 2 | 3 | 1.18× [0.88, 1.35] |\n| 10 | no ratio | 1 | 2 | 3 | – |\n" \
           "## Sweeps\n\n| run | a | ratio |\n|---|---|---|\n| serial (the 4-worker run) | 1 | 1.94× [1.84, 2.10] (met) |\n"
    assert docs_hooks.benchmark_ratios(page) == [("Replay: 10 levels: replay_book, bare", 1.18, 0.88, 1.35),
                                                 ("Sweeps: serial (the 4-worker run)", 1.94, 1.84, 2.10)]
    rows = docs_hooks.benchmark_ratios((ROOT / "docs" / "benchmarks.md").read_text(encoding="utf-8"))
    assert len(rows) >= 10


def test_every_command_is_described_listed_and_versioned(capsys):
    """`zorvane --version` names the version; every subcommand's --help opens with what it does; the
    Python guide's command table names every subcommand."""
    import argparse

    import zorvane
    from zorvane import cli

    with pytest.raises(SystemExit) as done:
        cli.build_parser().parse_args(["--version"])
    assert done.value.code == 0 and capsys.readouterr().out.strip() == f"zorvane {zorvane.__version__}"
    parser = cli.build_parser()
    (sub,) = [a for a in parser._actions if isinstance(a, argparse._SubParsersAction)]
    assert {"backtest", "report", "record", "collect", "sync", "history", "venues", "feeds"} <= set(sub.choices)
    undescribed = [name for name, p in sub.choices.items() if not (p.description or "").strip()]
    assert undescribed == []
    guide = (ROOT / "docs" / "guides" / "python.md").read_text(encoding="utf-8")
    unlisted = [name for name in sub.choices if f"`zorvane {name}" not in guide]
    assert unlisted == []


def test_the_readmes_links_reach_the_site_pages():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    links = re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", text)
    assert any(link.startswith("docs/") for link in links)
    missing = [link for link in links if not link.startswith(("http://", "https://")) and not (ROOT / link).exists()]
    assert not missing, missing
    assert len(text.splitlines()) <= 60  # one screenful: the rest lives on the site


def test_no_help_text_sends_the_reader_to_the_readme():
    """The README is one screen now: help() texts point to the documentation's pages instead."""
    native = [(name, inspect.getdoc(obj) or "") for name, obj in public_names()]
    pointing = [where for where, doc in native + _package_docs() if "README" in doc]
    assert not pointing, pointing



def test_the_build_size_is_said_once_and_holds():
    """How many C++ files the first build compiles is said in one place, rounded so that a few files more or
    less keep it true; it is within a tenth of the count."""
    pages = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
    said = [(page.name, int(m.group(1))) for page in pages
            for m in re.finditer(r"C\+\+ files, some (\d+) of them|(?<![\w.])(\d+) C\+\+ files", page.read_text(
                encoding="utf-8")) if m.group(1)]
    stray = [(page.name, m.group(0)) for page in pages
             for m in re.finditer(r"(?<![\w.])\d+ C\+\+ files", page.read_text(encoding="utf-8"))]
    assert stray == [] and [name for name, _ in said] == ["getting-started.md"], (said, stray)
    count = len(list((ROOT / "src").rglob("*.cpp")))
    assert abs(count - said[0][1]) <= said[0][1] / 10, (count, said)
