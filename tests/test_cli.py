"""`zorvane venues` and `zorvane feeds`: the tables behind them are the
engine's own (_zorvane._venues, _fill_models, _endpoints, _feed_settings) and
agree with what it accepts (venue kinds, argument names, fill models, feed
types, required settings and their types); the command line prints them as
text and JSON."""
import inspect
import json
import os
import re
import subprocess
import sys

import pytest

import _zorvane
import zorvane as z
from fakes.kit import closed_port_url
from zorvane import cli

VENUES = _zorvane._venues()
FILL_MODELS = _zorvane._fill_models()
ENDPOINTS = _zorvane._endpoints()
FEEDS = _zorvane._feed_settings()

# The JSON types start_feed names when a required key is missing.
JSON_SAMPLES = {"string": "x", "integer": 1, "array of strings": ["x"], "number": 1.0}


def run_cli(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def required_keys(feed_type):
    return [r for r in FEEDS[feed_type]["settings"] if r["default"] == "required" and r["given_as"] == "config_json"]


# ---------------------------------------------------------------- the tables against the engine

@pytest.mark.parametrize("venue", [v for v in VENUES if v["live"]], ids=lambda v: v["name"])
def test_live_venue_names_are_engine_kinds(venue):
    e = z.Engine()
    url = closed_port_url()
    try:
        e.add_exchange(venue["name"], clob_url=url, api_url=url)
    except ValueError as refusal:  # missing credentials may be refused, an unknown kind must not be
        assert "unknown exchange type" not in str(refusal)
    else:
        assert venue["name"] in e.exchange_names()


@pytest.mark.parametrize("venue", [v for v in VENUES if not v["live"]], ids=lambda v: v["name"])
def test_simulated_venue_names_are_engine_kinds(venue):
    assert z.Engine(exchange_type=venue["name"]).exchange_name() == venue["name"]


def test_every_engine_kind_is_listed():
    with pytest.raises(ValueError) as info:
        z.Engine(exchange_type="kraken")
    listed = str(info.value).split("(valid exchange types: ")[1].rstrip(")").split(", ")
    assert listed == [v["name"] for v in VENUES]


def test_venue_arguments_are_engine_keywords():
    params = set(inspect.signature(z.Engine).parameters)
    add_params = set(inspect.signature(z.Engine.add_exchange).parameters)
    for v in VENUES:
        names = {a["name"] for a in v["arguments"]} | ({v["base_url"]["name"]} if v["base_url"] else set())
        assert names <= params, (v["name"], names - params)
        if v["live"]:
            assert names <= add_params, (v["name"], names - add_params)
        assert v["rules"] and v["trades"], v["name"]


def test_simulated_venues_state_the_holding_rule():
    for v in VENUES:
        if not v["live"]:
            assert any("exceeds the holding of" in rule for rule in v["rules"]), v["name"]


def test_every_named_endpoint_is_listed():
    known = [e["name"] for e in ENDPOINTS]
    assert len(set(known)) == len(known)
    assert all("://" in e["default"] and e["used_by"] for e in ENDPOINTS)
    used = {n for v in VENUES for n in v["endpoints"]}
    used |= {info["endpoint"].rsplit(" ", 1)[1] for info in FEEDS.values()
             if info["endpoint"].startswith("the ZORVANE_ENDPOINTS entry ")}
    assert used <= set(known), used - set(known)


def test_fill_models_are_the_ones_book_sim_takes():
    params = set(inspect.signature(z.Engine).parameters)
    for m in FILL_MODELS:
        assert z.Engine(exchange_type="book_sim", fill_model=m["name"]).exchange_name() == "book_sim"
        assert set(m["keywords"]) <= params, m
    with pytest.raises(ValueError) as info:
        z.Engine(exchange_type="book_sim", fill_model="nope")
    assert str(info.value).endswith("(valid: " + ", ".join(m["name"] for m in FILL_MODELS) + ")")
    book_sim = next(v for v in VENUES if v["name"] == "book_sim")
    # Every keyword a model reads is a documented book_sim setting.
    documented = {a["name"] for a in book_sim["arguments"]}
    assert {k for m in FILL_MODELS for k in m["keywords"]} <= documented


def test_feed_types_are_start_feed_kinds():
    assert len(FEEDS) == 18
    e = z.Engine()
    with pytest.raises(ValueError, match=r"^unknown feed type: nope \(valid feed types: .*\)$"):
        e.start_feed("f", "nope")


@pytest.mark.parametrize("feed_type", [t for t in FEEDS if required_keys(t)])
def test_required_settings_match_start_feed(feed_type):
    e = z.Engine()
    with pytest.raises(ValueError, match=f"^{feed_type} feed requires config_json parameter$"):
        e.start_feed("f", feed_type)
    required = required_keys(feed_type)
    # Each required key left out on its own is the one refused, named with its JSON type.
    for missing in required:
        given = {s["key"]: JSON_SAMPLES[s["type"]] for s in required if s is not missing}
        with pytest.raises(ValueError) as info:
            e.start_feed("f", feed_type, config_json=json.dumps(given))
        assert str(info.value) == f"{feed_type} feed requires '{missing['key']}' ({missing['type']}) in config_json"
    assert e.all_feed_metrics() == {}


def test_feeds_without_config_json_start_from_their_arguments(monkeypatch):
    # Their fixed hosts point at a closed loopback port: the feeds start and fail quietly.
    closed = closed_port_url()
    monkeypatch.setenv("ZORVANE_ENDPOINTS", ",".join(f"{n}={closed}" for n in ("binance_ws", "polymarket_ws",
                                                                                "kalshi_feed")))
    e = z.Engine()
    try:
        for feed_type, info in FEEDS.items():
            sources = {s["given_as"] for s in info["settings"]}
            if any(g.startswith("config_json") for g in sources):
                continue
            assert sources <= {"symbol argument", "url argument", "interval argument"}
            # A config_json that is not JSON is refused, never silently ignored.
            with pytest.raises(ValueError, match="invalid config_json|Invalid URL|takes no config_json"):
                e.start_feed(feed_type, feed_type, config_json="{")
            if feed_type == "rest":  # no url: refused by the URL guard
                with pytest.raises(ValueError, match="Invalid URL"):
                    e.start_feed(feed_type, feed_type)
                continue
            e.start_feed(feed_type, feed_type, symbol="X" if "symbol argument" in sources else "")
            assert e.feed_metrics(feed_type) is not None
    finally:
        e.stop_feeds()


# ---------------------------------------------------------------- the command line

@pytest.mark.parametrize("command", ["venues", "feeds"])
def test_text_lists_every_entry_and_argument(capsys, command):
    code, out, err = run_cli(capsys, command)
    assert code == 0 and err == ""
    heads = [line.split(":")[0].split(" (")[0] for line in out.splitlines() if line and not line.startswith(" ")]
    if command == "venues":
        assert heads == [v["name"] for v in VENUES]
        for v in VENUES:
            for a in v["arguments"]:
                assert f"    {a['name']} " in out
        for m in FILL_MODELS:
            assert f"    {m['name']} " in out
    else:
        assert heads == list(FEEDS)
        for info in FEEDS.values():
            for s in info["settings"]:
                assert f"    {s['key']} " in out


@pytest.mark.parametrize("argv", [["venues", "--json"], ["venues", "kalshi", "--json"],
                                  ["feeds", "--json"], ["feeds", "nws", "--json"]])
def test_json_output_is_the_engine_table(capsys, argv):
    code, out, _ = run_cli(capsys, *argv)
    assert code == 0
    rows = json.loads(out)
    if len(argv) == 3:
        assert [r["name"] for r in rows] == [argv[1]]
    endpoints = {e["name"]: e for e in ENDPOINTS}
    for r in rows:
        # Endpoint names come with the host they replace.
        for ep in r["endpoints"]:
            assert ep == endpoints[ep["name"]]
        if argv[0] == "venues":
            [native] = [v for v in VENUES if v["name"] == r["name"]]
            assert r["mode"] == ("live" if native["live"] else "simulated")
            assert {k: r[k] for k in ("arguments", "base_url", "rules", "trades")} == \
                {k: native[k] for k in ("arguments", "base_url", "rules", "trades")}
            assert [e["name"] for e in r["endpoints"]] == native["endpoints"]
            assert r.get("fill_models") == (FILL_MODELS if r["name"] == "book_sim" else None)
        else:
            assert {k: v for k, v in r.items() if k not in ("name", "endpoints")} == FEEDS[r["name"]]


def test_book_sim_lists_its_fill_models(capsys):
    code, out, _ = run_cli(capsys, "venues", "book_sim", "--json")
    [book_sim] = json.loads(out)
    assert [m["name"] for m in book_sim["fill_models"]] == ["deterministic", "probabilistic", "glft", "queue"]
    queue = book_sim["fill_models"][3]
    assert queue["keywords"] == ["fill_lambda", "fill_queue_func"]
    assert {"fill_queue_func", "lot_size", "entry_latency", "cancel_latency"} <= {a["name"] for a in
                                                                                  book_sim["arguments"]}


def test_kalshi_entry_names_each_credential(capsys):
    code, out, _ = run_cli(capsys, "venues", "kalshi", "--json")
    [kalshi] = json.loads(out)
    creds = {a["name"]: a for a in kalshi["arguments"]}
    assert creds["exchange_key"]["required"] and not creds["exchange_key"]["secret"]
    assert creds["password"]["required"] and creds["password"]["secret"] and "PEM" in creds["password"]["meaning"]
    assert kalshi["base_url"]["name"] == "api_url"
    assert [e["name"] for e in kalshi["endpoints"]] == ["kalshi"]


def test_polled_feed_shows_its_floor(capsys):
    code, out, _ = run_cli(capsys, "feeds", "nws")
    assert code == 0
    assert f"interval floor {FEEDS['nws']['interval_floor']:g} s" in out
    assert "endpoint nws = https://api.weather.gov" in out


@pytest.mark.parametrize("argv,text", [
    (["venues", "kraken"], "zorvane: unknown venue 'kraken' (known: paper, polymarket, kalshi, book_sim"),
    (["feeds", "REST"], "zorvane: unknown feed type 'REST' (known: binance_ws, "),
])
def test_unknown_names_are_refused(capsys, argv, text):
    code, out, err = run_cli(capsys, *argv)
    assert code == 2 and out == "" and err.startswith(text)


def test_console_entry_runs_the_subcommands():
    env = dict(os.environ, ZORVANE_LOG="error")
    done = subprocess.run([sys.executable, "-m", "zorvane", "feeds", "kalshi_book", "--json"], capture_output=True,
                          text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    [feed] = json.loads(done.stdout)
    assert feed["settings"][0]["given_as"] == "symbol argument"
    assert feed["endpoints"][0]["name"] == "kalshi_feed"


# ---------------------------------------------------------------- record and report: what they say they did

def test_record_with_every_connection_refused_fails_with_the_reason(tmp_path):
    """Not a terminal: plain progress lines (no carriage return); nothing got through: exit 1 naming each feed
    and why, not "0 messages recorded" and success."""
    port = closed_port_url().rsplit(":", 1)[1]
    env = dict(os.environ, ZORVANE_LOG="error",
               ZORVANE_ENDPOINTS=f"binance_ws=ws://127.0.0.1:{port},polymarket_ws=ws://127.0.0.1:{port}")
    done = subprocess.run([sys.executable, "-m", "zorvane", "record", str(tmp_path / "ds"), "--feed",
                           "binance_ws:btcusdt", "--feed", "polymarket_book:123", "--duration", "2.5"],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 1, (done.stdout, done.stderr)
    assert "\r" not in done.stderr and "\r" not in done.stdout
    lines = done.stderr.splitlines()
    assert "0 messages, 0 written, 0 dropped, 0 files" in lines  # a whole line of its own
    assert "zorvane: 2 of 2 feeds recorded nothing:" in lines
    for feed in ("binance_ws:btcusdt", "polymarket_book:123"):
        assert any(line.startswith(f"  {feed}: ") and "refused" in line.lower() for line in lines), lines


def test_report_of_a_directory_says_what_it_expects(capsys, tmp_path):
    code, out, err = run_cli(capsys, "report", str(tmp_path))
    assert code == 2 and out == ""
    assert f"{tmp_path} is a directory, not a zorvane journal" in err and "db_path" in err and "I/O" not in err


# ---------------------------------------------------------------- zorvane backtest

@pytest.mark.parametrize("argv, says", [
    (["--strategy", "zorvane.demo"], "--strategy takes MODULE:CLASS"),
    (["--strategy", "no_such_module_here:Quoter"], "--strategy: no module 'no_such_module_here'"),
    (["--strategy", "zorvane.demo:Stream"], "zorvane.demo.Stream is not a zorvane.Strategy subclass"),
    (["--strategy", "zorvane.demo:Quoter", "--param", "spread"], "--param takes NAME=VALUE"),
    (["--strategy", "zorvane.demo:Quoter", "--param", "spread=2"], "--strategy zorvane.demo:Quoter:"),
], ids=["no class", "no module", "not a strategy", "param without value", "unknown param"])
def test_backtest_names_a_bad_strategy_or_parameter_and_writes_nothing(capsys, tmp_path, argv, says):
    db = tmp_path / "bt.db"
    code = cli.main(["backtest", str(tmp_path / "data"), *argv, "--db", str(db)])
    err = capsys.readouterr().err
    assert code == 2 and says in err, err
    assert not db.exists()


def test_backtest_runs_a_strategy_file_of_the_working_directory_with_its_parameters(capsys, tmp_path, monkeypatch):
    """`zorvane backtest DATA --strategy my_strategy:Buyer --param size=10` finds my_strategy.py where the user
    stands, builds the class with the JSON-read parameter and journals the run `zorvane report` then reads."""
    pytest.importorskip("pyarrow")
    from helpers import write_recorded_market

    (tmp_path / "my_strategy.py").write_text(
        "import zorvane\n\n"
        "class Buyer(zorvane.Strategy):\n"
        "    def __init__(self, size=1.0):\n"
        "        self.size = size\n"
        "    def on_book(self, market_id, book):\n"
        "        ask = book.best_ask()\n"
        "        if ask and not self.engine.positions_for_market(market_id):\n"
        "            self.engine.submit_order(zorvane.OrderRequest(market_id, zorvane.Side.Yes,\n"
        "                zorvane.OrderSide.Buy, self.size, ask[0], post_only=False))\n")
    t = 1_767_261_600.0
    write_recorded_market(tmp_path / "data", "tok", [(1, "snapshot", "bid", 0.48, 100.0, t),
                                                     (1, "snapshot", "ask", 0.52, 80.0, t),
                                                     (2, "delta", "ask", 0.52, 60.0, t + 1.0)],
                          [(3, "buy", 0.52, 5.0, t + 2.0)], row_group_size=100)
    monkeypatch.chdir(tmp_path)
    monkeypatch.delitem(sys.modules, "my_strategy", raising=False)
    code, out, err = run_cli(capsys, "backtest", "data", "--strategy", "my_strategy:Buyer", "--param", "size=10",
                             "--db", "bt.db")
    assert code == 0, err
    run_id = out.split("bt.db: run ")[1].split(",")[0]
    assert ", 1 fill, 0 refused" in out
    code, out, err = run_cli(capsys, "report", "bt.db")
    assert code == 0 and f"* {run_id}" in out, out + err
    assert len(z.report("bt.db").fills) == 1 and z.report("bt.db").fills["size"].iloc[0] == 10.0


@pytest.mark.parametrize("source, says", [
    ("import zorvane\n\nclass Bad(zorvane.Strategy)\n    pass\n", "bad_strategy.py, line 3: SyntaxError: "),
    ("import zorvane\nimport no_such_package_here\n", "bad_strategy.py, line 2: ModuleNotFoundError: "
                                                     "No module named 'no_such_package_here'"),
    ("import zorvane\n\nLIMIT = 1 / 0\n", "bad_strategy.py, line 3: ZeroDivisionError: division by zero"),
], ids=["syntax error", "missing import", "error while loading"])
def test_a_strategy_file_that_does_not_load_is_named_in_one_line(tmp_path, source, says):
    """Every mistake in a strategy named on the command line gets one `zorvane: ...` line naming the file,
    its line and the error, not the interpreter's traceback."""
    (tmp_path / "bad_strategy.py").write_text(source)
    done = subprocess.run([sys.executable, "-m", "zorvane", "backtest", "data", "--strategy", "bad_strategy:Bad"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr, done.stderr
    assert done.stderr.startswith("zorvane: --strategy bad_strategy:Bad: " + says), done.stderr
    assert not (tmp_path / "backtest.db").exists()


def test_the_commands_log_lines_go_to_standard_error(tmp_path):
    """A native WARN during `zorvane backtest` is on standard error, with the run's figures alone on standard
    output; a program calling the command line keeps the engine's own sink afterwards."""
    pytest.importorskip("pyarrow")
    from helpers import write_recorded_market

    (tmp_path / "switch.py").write_text(
        "import zorvane\n\n"
        "class Switch(zorvane.Strategy):\n"
        "    def on_start(self):\n"
        "        self.engine.activate_kill_switch('from the strategy')\n")
    t = 1_767_261_600.0
    write_recorded_market(tmp_path / "data", "tok", [(1, "snapshot", "bid", 0.48, 100.0, t),
                                                     (1, "snapshot", "ask", 0.52, 80.0, t)],
                          [(2, "buy", 0.52, 5.0, t + 1.0)], row_group_size=100)
    code = ("import sys, zorvane\nfrom zorvane import cli\n"
            "code = cli.main(['backtest', 'data', '--strategy', 'switch:Switch', '--db', 'bt.db'])\n"
            "print('after main', code, flush=True)\n"
            "zorvane.Engine().activate_kill_switch('the program itself')\n")
    env = {k: v for k, v in os.environ.items() if k != "ZORVANE_LOG"}
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                          env=env)
    assert done.returncode == 0, done.stderr
    out, err = done.stdout.split("after main 0\n")
    assert "KILL SWITCH" not in out and "bt.db: run " in out, out
    assert re.search(r'^\S+Z  WARN _zorvane::engine: KILL SWITCH ACTIVATED reason="from the strategy"$', done.stderr,
                     re.M), done.stderr
    assert 'KILL SWITCH ACTIVATED reason="the program itself"' in err  # the library's sink again: stdout
