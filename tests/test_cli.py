"""`zorvane venues` and `zorvane feeds`: the catalogue behind them agrees with
what the engine accepts (venue kinds, argument names, feed types, required
settings and their types), and the command line prints it as text and JSON."""
import inspect
import json
import os
import subprocess
import sys

import pytest

import zorvane as z
from fakes.kit import closed_port_url
from zorvane import cli
from zorvane.catalog import ENDPOINTS, FEEDS, VENUES

# The JSON types start_feed names when a required key is missing.
JSON_SAMPLES = {"string": "x", "integer": 1, "array of strings": ["x"], "number": 1.0}


def run_cli(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


# ---------------------------------------------------------------- the catalogue against the engine

@pytest.mark.parametrize("venue", [v for v in VENUES if not v.simulated], ids=lambda v: v.name)
def test_live_venue_names_are_engine_kinds(venue):
    e = z.Engine()
    url = closed_port_url()
    try:
        e.add_exchange(venue.name, clob_url=url, api_url=url)
    except ValueError as refusal:  # missing credentials may be refused, an unknown kind must not be
        assert "unknown exchange type" not in str(refusal)
    else:
        assert venue.name in e.exchange_names()


@pytest.mark.parametrize("venue", [v for v in VENUES if v.simulated], ids=lambda v: v.name)
def test_simulated_venue_names_are_engine_kinds(venue):
    assert z.Engine(exchange_type=venue.name).exchange_name() == venue.name


def test_venue_arguments_are_engine_keywords():
    params = set(inspect.signature(z.Engine).parameters)
    add_params = set(inspect.signature(z.Engine.add_exchange).parameters)
    for v in VENUES:
        names = {a.name for a in v.credentials} | ({v.base_url.name} if v.base_url else set())
        assert names <= params, (v.name, names - params)
        if not v.simulated:
            assert names <= add_params, (v.name, names - add_params)


def test_every_named_endpoint_is_listed():
    known = {e.name for e in ENDPOINTS}
    assert len(known) == len(ENDPOINTS)
    used = {n for v in VENUES for n in v.endpoints} | {n for f in FEEDS for n in f.endpoints}
    assert used <= known


def test_feed_types_are_start_feed_kinds():
    assert len({f.name for f in FEEDS}) == len(FEEDS) == 17
    e = z.Engine()
    with pytest.raises(ValueError, match=r"^unknown feed type: nope \(valid feed types: .*\)$"):
        e.start_feed("f", "nope")


@pytest.mark.parametrize("feed", [f for f in FEEDS if f.config_json_required], ids=lambda f: f.name)
def test_required_settings_match_start_feed(feed):
    e = z.Engine()
    with pytest.raises(ValueError, match=f"^{feed.name} feed requires config_json parameter$"):
        e.start_feed("f", feed.name)
    required = [s for s in feed.settings if s.required]
    assert all(s.source == "config_json" for s in feed.settings)
    # Each required key left out on its own is the one refused, named with its JSON type.
    for missing in required:
        given = {s.key: JSON_SAMPLES[s.type] for s in required if s is not missing}
        with pytest.raises(ValueError) as info:
            e.start_feed("f", feed.name, config_json=json.dumps(given))
        assert str(info.value) == f"{feed.name} feed requires '{missing.key}' ({missing.type}) in config_json"
    assert e.all_feed_metrics() == {}


def test_feeds_without_config_json_start_from_their_arguments(monkeypatch):
    # Their fixed hosts point at a closed loopback port: the feeds start and fail quietly.
    closed = closed_port_url()
    monkeypatch.setenv("ZORVANE_ENDPOINTS", ",".join(f"{n}={closed}" for n in ("binance_ws", "polymarket_ws",
                                                                                "kalshi_feed")))
    e = z.Engine()
    try:
        for feed in FEEDS:
            if feed.config_json_required:
                continue
            sources = {s.source for s in feed.settings}
            assert sources <= {"symbol", "url", "interval"}
            # A config_json that is not JSON is refused, never silently ignored.
            with pytest.raises(ValueError, match="invalid config_json|Invalid URL"):
                e.start_feed(feed.name, feed.name, config_json="{")
            if feed.name == "rest":  # no url: refused by the URL guard
                with pytest.raises(ValueError, match="Invalid URL"):
                    e.start_feed(feed.name, feed.name)
                continue
            e.start_feed(feed.name, feed.name, symbol="X" if "symbol" in sources else "")
            assert e.feed_metrics(feed.name) is not None
    finally:
        e.stop_feeds()


# ---------------------------------------------------------------- the command line

@pytest.mark.parametrize("command,rows", [("venues", VENUES), ("feeds", FEEDS)])
def test_text_lists_every_entry_and_argument(capsys, command, rows):
    code, out, err = run_cli(capsys, command)
    assert code == 0 and err == ""
    heads = [line.split(" (")[0] for line in out.splitlines() if line and not line.startswith(" ")]
    assert heads == [r.name for r in rows]
    for r in rows:
        for name in (a.name for a in getattr(r, "credentials", ())):
            assert f"    {name} " in out
        for s in getattr(r, "settings", ()):
            assert f"    {s.key} " in out


@pytest.mark.parametrize("argv", [["venues", "--json"], ["venues", "kalshi", "--json"],
                                  ["feeds", "--json"], ["feeds", "nws", "--json"]])
def test_json_output(capsys, argv):
    code, out, _ = run_cli(capsys, *argv)
    assert code == 0
    rows = json.loads(out)
    if len(argv) == 3:
        assert [r["name"] for r in rows] == [argv[1]]
    for r in rows:
        # Endpoint names come with the host they replace.
        for ep in r["endpoints"]:
            assert set(ep) == {"name", "default", "used_by"} and "://" in ep["default"]
        if argv[0] == "venues":
            assert r["mode"] in ("live", "simulated") and r["rules"]
            assert all({"name", "meaning", "required", "secret"} <= set(a) for a in r["credentials"])
        else:
            assert r["transport"] in ("streaming", "polled")
            assert all({"key", "type", "default", "meaning", "required", "source"} <= set(s) for s in r["settings"])
            json.dumps(r)  # defaults are plain JSON values


def test_kalshi_entry_names_each_credential(capsys):
    code, out, _ = run_cli(capsys, "venues", "kalshi", "--json")
    [kalshi] = json.loads(out)
    creds = {a["name"]: a for a in kalshi["credentials"]}
    assert creds["exchange_key"]["required"] and not creds["exchange_key"]["secret"]
    assert creds["password"]["required"] and creds["password"]["secret"] and "PEM" in creds["password"]["meaning"]
    assert kalshi["base_url"]["name"] == "api_url"
    assert [e["name"] for e in kalshi["endpoints"]] == ["kalshi"]


@pytest.mark.parametrize("argv,text", [
    (["venues", "kraken"], "zorvane: unknown venue 'kraken' (known: paper, book_sim, polymarket"),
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
    assert feed["settings"][0]["source"] == "symbol"
