import inspect
import json
import re
import sys
from pathlib import Path

import pytest

import _zorvane as z
from conftest import DATA, run_python

ENUM_ORDER = ["Side", "OrderSide", "OrderType", "TimeInForce", "OrderStatus", "AlertLevel", "AssetClass",
              "OptionType"]


def test_module_identity():
    assert z.__name__ == "_zorvane"
    assert z.__doc__ == "Zorvane \u2014 Prediction Market Trading SDK"


def test_all_lists_every_registered_name_in_order():
    expected = json.loads((DATA / "registration_order.json").read_text())
    assert z.__all__[:len(ENUM_ORDER)] == ENUM_ORDER
    # Whatever is registered appears in the documented order, nothing else appears.
    assert z.__all__ == [n for n in expected if n in set(z.__all__)]
    for name in z.__all__:
        assert hasattr(z, name)
    public = {n for n in dir(z) if not n.startswith("_")}
    assert public == set(z.__all__)


SRC_PYTHON = Path(__file__).parent.parent / "src" / "bindings"


def registration_steps():
    """(area, step, names) per line of the module's registration order file."""
    text = (SRC_PYTHON / "registration.def").read_text()
    return [(a, s, n.split()) for a, s, n in re.findall(r'^ZV_STEP\((\w+), (\w+), "([^"]*)"\)', text, re.M)]


def built_areas():
    text = (SRC_PYTHON / "areas.hpp").read_text()
    return set(re.findall(r"^#define ZV_AREA_(\w+)\(step\) ZV_CALL\(step\)", text, re.M))


def test_registration_file_matches_the_documented_order():
    expected = json.loads((DATA / "registration_order.json").read_text())
    assert [n for _, _, names in registration_steps() for n in names] == expected
    assert len(registration_steps()) == 80


def test_every_name_of_a_built_area_is_registered():
    # An area switched on in areas.hpp must register all its names, in order;
    # an area not built yet registers none.
    areas = built_areas()
    assert {"core", "engine"} <= areas
    want = [n for area, _, names in registration_steps() if area in areas for n in names]
    assert z.__all__ == want
    for area, step, _ in registration_steps():
        assert (SRC_PYTHON / area).is_dir() or area not in areas, f"{step}: no folder for area {area}"


def test_star_import_brings_every_name():
    ns = {}
    exec("from _zorvane import *", ns)
    assert set(z.__all__) <= set(ns)


def test_repeated_initialisation_returns_the_same_module():
    code = """
import sys, importlib
import _zorvane as a
side = a.Side
del sys.modules['_zorvane']
import _zorvane as b
print(a is b, b.Side is side)
"""
    out = run_python(code)
    assert out.stdout.split() == ["True", "True"], out.stderr


def test_second_interpreter_is_refused():
    code = r"""
import _interpreters, os, tempfile
import _zorvane
path = tempfile.mktemp()
interp = _interpreters.create('legacy')
_interpreters.run_string(interp, f'''
try:
    import _zorvane
    r = "imported"
except ImportError as e:
    r = "ImportError: " + str(e)
open({path!r}, "w").write(r)
''')
print(open(path).read())
os.unlink(path)
print("first still works:", _zorvane.Side.Yes)
"""
    out = run_python(code)
    assert "ImportError:" in out.stdout and "sub-interpreters" in out.stdout, out.stdout + out.stderr
    assert "first still works: YES" in out.stdout


def test_enum_classes_report_no_signature(catalogue):
    for name in ENUM_ORDER:
        cls = getattr(z, name)
        assert cls.__text_signature__ is None


def test_every_built_class_matches_the_catalogue(catalogue):
    classes = [n for n in z.__all__ if isinstance(getattr(z, n), type)]
    assert classes
    for name in classes:
        cls = getattr(z, name)
        sig, doc = catalogue[name]
        assert cls.__module__ == "_zorvane", name
        assert cls.__qualname__ == name
        assert cls.__text_signature__ == sig, name
        assert cls.__doc__ == (doc or None), name
        if sig is not None and sig != "()":
            # inspect sees the constructor's parameters and their defaults
            params = list(inspect.signature(cls).parameters)
            expected = [p.split("=")[0].strip() for p in sig[1:-1].split(",") if p.strip()]
            assert params == expected, name


def test_functions_carry_text_signatures():
    funcs = [getattr(z, n) for n in z.__all__ if not isinstance(getattr(z, n), type)]
    for f in funcs:
        assert f.__module__ == "_zorvane"
        assert f.__text_signature__ is not None, f.__name__


# The Engine class's method table, in its documented order.
ENGINE_METHODS = [
    "add_exchange", "exchange_names", "exchange_count", "set_netting_pair", "netting_pairs",
    "start_feed", "feed_snapshot", "feed_age", "all_feed_snapshots", "orderbook_snapshot",
    "all_orderbook_snapshots", "record_tick", "query_ticks", "tick_count", "purge_old_ticks", "feed_metrics",
    "all_feed_metrics", "stop_feed", "restart_feed", "is_feed_running", "stop_feeds",
    "update_book", "update_trades", "set_lot_size", "submit_order", "submit_quotes", "submit_market_order", "cancel", "cancel_order", "cancel_all",
    "cancel_market", "tick", "poll_fills", "process_fill", "update_mark_price", "open_orders",
    "open_orders_for_market", "positions", "positions_for_market", "recent_fills", "status", "reset_daily_pnl",
    "reset_high_water_mark", "amend_order", "add_stop_loss", "add_take_profit", "submit_bracket",
    "check_contingent_triggers", "cancel_contingent", "pending_contingent_orders", "submit_order_smart",
    "register_event", "event_exposure", "event_positions", "event_parity_check", "market_event_id",
    "registered_events", "parity_check", "scan_arbitrage", "scan_parity_arb", "execute_parity_arb",
    "scan_event_arb", "execute_event_arb", "scan_latency_arb", "set_market_expiry", "set_lifecycle_lead_secs",
    "check_lifecycle", "market_expiries", "is_market_expired", "activate_kill_switch", "deactivate_kill_switch",
    "update_daily_pnl", "set_daily_baseline", "exchange_name", "sync_positions", "check_order_scoring",
    "get_balance_allowance", "get_token_balance_allowance", "register_limitless_exchange_address",
    "evict_stale_orders", "update_param", "update_params_batch", "get_param", "get_all_params", "remove_param",
    "snapshot_positions", "recover_state", "start_run", "end_run", "db_run_id", "has_persistence",
    "db_open_order_ids", "execute_arbitrage",
]


def test_engine_method_table_is_in_the_documented_order():
    assert len(ENGINE_METHODS) == 93
    methods = [n for n, v in z.Engine.__dict__.items() if not n.startswith("_") and callable(v)]
    assert methods == ENGINE_METHODS
