"""Argument conversion against hostile inputs: an element whose conversion hook
mutates the very container being converted, an __array__ that misbehaves, or
an array another thread writes into must never crash the interpreter.
Results built under a memory limit fail with MemoryError."""
import math
import os
import subprocess
import sys

import pytest

import _zorvane as z


class Clearing:
    """A number whose conversion empties the list (or dict) that holds it."""

    def __init__(self, value):
        self.value = value
        self.owner = None

    def __float__(self):
        if self.owner is not None:
            self.owner.clear()
        return float(self.value)

    def __index__(self):
        if self.owner is not None:
            self.owner.clear()
        return int(self.value)


def hostile(values):
    """A list whose first element clears the list while being converted."""
    lst = [Clearing(v) for v in values]
    for item in lst:
        item.owner = lst
    return lst


def hostile_levels(levels):
    """Book levels where the first level's price clears the outer list, and the
    next level is a list cleared by its own price."""
    outer = []
    for i, (p, s) in enumerate(levels):
        price = Clearing(p)
        level = [price, s]
        price.owner = outer if i == 0 else level
        outer.append(level)
    return outer


def book_engine():
    return z.Engine(exchange_type="book_sim")


CASES = [
    ("cointegration_test a", lambda: z.cointegration_test(hostile([1.0 + i for i in range(40)]),
                                                          [2.0 + i * 1.1 for i in range(40)])),
    ("cointegration_test b", lambda: z.cointegration_test([1.0 + i for i in range(40)],
                                                          hostile([2.0 + i for i in range(40)]))),
    ("spread_zscore", lambda: z.spread_zscore(hostile([0.1, 0.2, 0.3, 0.4]), 3)),
    ("update_book bids", lambda: book_engine().update_book("m", hostile_levels([(0.4, 1.0), (0.39, 2.0)]),
                                                           [(0.5, 1.0)], 1.0)),
    ("update_book asks", lambda: book_engine().update_book("m", [(0.4, 1.0)],
                                                           hostile_levels([(0.5, 1.0), (0.51, 2.0)]), 1.0)),
]


@pytest.mark.parametrize("name,call", CASES, ids=[c[0] for c in CASES])
def test_self_clearing_sequence_converts_or_raises(name, call):
    # The snapshot is taken before any element is converted, so either the
    # whole original sequence is converted or a clean exception is raised.
    try:
        call()
    except (TypeError, ValueError):
        pass


class ArrayLike:
    """Not a buffer, but has __array__ (as a pandas object does)."""

    def __init__(self, make):
        self.make = make

    def __array__(self, dtype=None, copy=None):
        return self.make()


def test_hostile_array_sources():
    import numpy as np

    values = [0.1, 0.2, 0.3, 0.4, 0.5]
    want = z.spread_zscore(values, 3)
    # Plain floats first, then an element whose conversion clears the list:
    # the whole original list is still what gets converted.
    lst = values[:4] + [Clearing(0.5)]
    lst[-1].owner = lst
    assert z.spread_zscore(lst, 3) == want and lst == []
    # Objects in an object array convert one by one, whatever their hooks do.
    objs = hostile(values)
    assert z.spread_zscore(np.array(objs, dtype=object), 3) == want
    # __array__ that clears what it came from, returns something else, or fails.
    source = list(values)
    assert z.spread_zscore(ArrayLike(lambda: np.array([source.pop(0) for _ in range(5)])), 3) == want
    with pytest.raises(TypeError) as e:
        z.spread_zscore(ArrayLike(lambda: [1.0, 2.0]), 3)
    assert str(e.value) == ("argument 'residuals': __array__() of a 'ArrayLike' object returned a 'list' "
                            "object, which is not an array")

    def boom():
        raise ZeroDivisionError("from __array__")

    with pytest.raises(ZeroDivisionError):
        z.spread_zscore(ArrayLike(boom), 3)
    assert z.ledoit_wolf_shrinkage(ArrayLike(lambda: np.eye(3)))[1] == z.ledoit_wolf_shrinkage(np.eye(3).tolist())[1]


def test_arrays_written_or_resized_by_another_thread_during_a_call():
    # Calls without the interpreter lock read the array in place: another
    # thread writing into it changes numbers, never memory safety, and cannot
    # resize it while the call holds it.
    import threading

    import numpy as np

    data = np.random.default_rng(3).normal(0, 0.01, 200_000)
    prices = 100 * np.exp(np.cumsum(data))
    stop = threading.Event()
    refused = []

    def writer():
        rng = np.random.default_rng(4)
        while not stop.is_set():
            data[rng.integers(0, len(data), 1000)] = rng.normal(size=1000) * 1e300
            prices[rng.integers(0, len(prices), 1000)] = np.nan
            try:  # between calls it works, and the length comes back
                prices.resize(len(prices) + 1)
                prices.resize(len(prices) - 1)
            except ValueError:
                refused.append(1)

    t = threading.Thread(target=writer)
    t.start()
    try:
        for _ in range(3):
            z.bootstrap_var(data, n_resamples=50)
            z.rolling_vol(prices, 2000)
            z.rolling_correlation(data, prices, 2000)
            z.frac_diff_ffd(prices, 0.4, 1e-4)
            z.variance_ratio(data, 3000)
            z.jackknife_bias(data[:3000], "var")
    finally:
        stop.set()
        t.join()
    assert refused


def test_update_params_batch_with_self_clearing_dict():
    e = z.Engine()
    params = {}
    for k in ("a", "b", "c"):
        v = Clearing(1.5)
        v.owner = params
        params[k] = v
    e.update_params_batch(params)
    assert e.get_all_params() == {"a": 1.5, "b": 1.5, "c": 1.5}


def test_snapshot_keeps_converted_values():
    lst = hostile([0.1, 0.2, 0.3, 0.4, 0.5])
    out = z.spread_zscore(lst, 3)
    assert lst == []  # the hook really ran
    assert out == z.spread_zscore([0.1, 0.2, 0.3, 0.4, 0.5], 3)


# --- results under a memory limit --------------------------------------------------------

LOW_MEMORY = r"""
import resource, sys
import _zorvane as z

def vm_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

CALLS = {
    "compute_weights_equal": lambda n: z.compute_weights_equal(n),
    "island_selection_methods": lambda n: z.island_selection_methods(n),
    "copula_sample": lambda n: z.copula_sample(z.CopulaFamily.Gaussian, 0.5, n, 1),
    "uniform_select": lambda n: z.uniform_select(FITNESS, n, 1),
    # a list of class instances, one per tick
    "tick_bars": lambda n: z.tick_bars(ONES[:n], ONES[:n], ONES[:n], 1),
}
FITNESS = [0.0] * 1000  # indices above 256 are fresh int objects
ONES = [1.0] * (5 * 10**6)
call = CALLS[sys.argv[1]]
sizes = [10**6, 4 * 10**6, 10**7, 2 * 10**7, 4 * 10**7, 10**8, 10**9, 2**32 - 1]
# Room for the C++ result of the smaller sizes, not for it and its Python list.
room = 300 * 2**20
if sys.argv[1] == "tick_bars":
    # The limit is met at a different allocation for each size: in the bars'
    # objects, their list, the C++ result, and (the last size) the arguments'
    # conversion. Half the room and half the ticks meet it at the same places
    # (each step still moves the limit by more than one of the interpreter's
    # 1 MiB arenas of small objects) for half the work.
    sizes = list(range(5 * 10**5, 10**6, 10_000)) + [5 * 10**6]
    room = 150 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + room, resource.RLIM_INFINITY))
seen = []
for n in sizes:
    try:
        call(n)
        seen.append("ok")
    except MemoryError:
        seen.append("MemoryError")
    except BaseException as e:
        seen.append(type(e).__name__)
print(" ".join(seen))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer reserves more address space than the limit allows")
@pytest.mark.parametrize("name", ["compute_weights_equal", "island_selection_methods", "copula_sample",
                                  "uniform_select", "tick_bars"])
def test_allocation_failures_are_memory_errors(name):
    # Whether the C++ result, its Python list or the list's items (numbers,
    # tuples, enumeration members, class instances) run out of memory, the
    # caller sees MemoryError, which `except Exception` catches, and the
    # interpreter carries on.
    out = subprocess.run([sys.executable, "-c", LOW_MEMORY, name], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    seen = out.stdout.split()
    assert set(seen) <= {"ok", "MemoryError"}, seen
    assert seen[0] == "ok" and seen[-1] == "MemoryError", seen


# -- refusals that name the argument (never an internal error) -------------------

import zorvane  # noqa: E402

T0 = 1_750_000_000.0


class Idle(zorvane.Strategy):
    """Watches every book; does nothing."""

    def __init__(self):
        self.seen = []

    def on_book(self, market_id, book):
        self.seen.append((self.now, market_id))


class TinyTimer(Idle):
    def on_start(self):
        self.set_timer("t", 5e-324)  # the smallest float: no clock can step by it


def rows(n=4, **columns):
    """Book snapshots a second apart as a dict of columns, with ``columns`` replacing some."""
    base = {"ts": [T0 + i for i in range(n)], "market": ["m"] * n, "kind": ["snapshot"] * n,
            "side": ["bid", "ask"] * (n // 2), "price": [0.4, 0.6] * (n // 2), "size": [10.0] * n}
    return {**base, **columns}


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """A small recorded dataset on disk."""
    from fakes.s3_server import recorded_dataset

    root = tmp_path_factory.mktemp("recorded") / "ds"
    recorded_dataset(root, days=1, rows=100)
    return root


@pytest.fixture(scope="module")
def bucket(tmp_path_factory, recorded):
    """The recorded dataset copied to an S3 server on loopback; its URL."""
    from fakes import s3_server

    if not s3_server.available():
        pytest.skip("moto's server is not installed")
    with s3_server.S3Server(tmp_path_factory.mktemp("s3")) as server:
        server.create_bucket("data")
        url = server.url("data/ds")
        zorvane.data.sync(recorded, url)
        yield url


def terms_with(tick):
    return zorvane.MarketTerms("m", "book_sim", "polymarket", True, tick, 5.0, True, (), None, False, T0)


def without(key):
    return {k: v for k, v in zorvane.Quoter().spec.items() if k != key}


def np_scalar(kind, value):
    np = pytest.importorskip("numpy")
    return getattr(np, kind)(value)


def read_cache_of(request, value):
    request.getfixturevalue("monkeypatch").setenv("ZORVANE_READ_CACHE_MB", value)
    return zorvane.backtest(Idle(), str(request.getfixturevalue("recorded")))


def remote_query(request, sql):
    with zorvane.data.Dataset(request.getfixturevalue("bucket")) as ds:
        return ds.query(sql)


# (case, call, exception type, words the message holds, words it must not hold)
REFUSALS = [
    ("markets=5", lambda r: zorvane.backtest(Idle(), rows(), markets=5), TypeError, ["markets", "int"], []),
    ("markets='m'", lambda r: zorvane.backtest(Idle(), rows(), markets="m"), TypeError, ["markets=['m']"], []),
    ("cash=10**400", lambda r: zorvane.backtest(Idle(), rows(), cash=10**400), ValueError,
     ["cash", "finite", "401 characters"], []),
    ("end=2**63", lambda r: zorvane.backtest(Idle(), str(r.getfixturevalue("recorded")), end=2**63), ValueError,
     ["end", "9223372036854775808", "2262"], []),
    ("start=-10**400", lambda r: zorvane.backtest(Idle(), rows(), start=-10**400), ValueError, ["start", "1677"], []),
    ("ZORVANE_READ_CACHE_MB=1e308", lambda r: read_cache_of(r, "1e308"), ValueError,
     ["ZORVANE_READ_CACHE_MB", "'1e308'"], []),
    ("ZORVANE_READ_CACHE_MB=inf", lambda r: read_cache_of(r, "inf"), ValueError, ["ZORVANE_READ_CACHE_MB"], []),
    ("set_timer(5e-324)", lambda r: zorvane.backtest(TinyTimer(), rows()), ValueError,
     ["timer 't'", "interval of 5e-324 s"], []),
    ("set_timer(interval=10**400)", lambda r: TinyTimer().set_timer("t", 10**400), ValueError,
     ["timer interval"], []),
    ("a short column", lambda r: zorvane.backtest(Idle(), rows(price=[0.4, 0.6])), ValueError,
     ["'price'", "2 values for 4 rows"], ["broadcast"]),
    ("a short side column", lambda r: zorvane.backtest(Idle(), rows(side=["bid"])), ValueError,
     ["'side'", "1 values for 4 rows"], ["broadcast"]),
    ("a 2-D column", lambda r: zorvane.backtest(Idle(), rows(size=[[1.0, 2.0]] * 4)), ValueError,
     ["'size'", "one-dimensional", "(4, 2)"], ["broadcast"]),
    ("a scalar column", lambda r: zorvane.backtest(Idle(), rows(size=10.0)), TypeError,
     ["'size'", "one per row", "float"], ["unsized"]),
    ("a ts of things no time is", lambda r: zorvane.backtest(Idle(), rows(ts=[object()] * 4)), TypeError,
     ["'ts'", "row 0"], []),
    ("bounds with a negative entry_latency",
     lambda r: zorvane.backtest(Idle(), rows(), bounds=True, fill_model="queue", entry_latency=-1.0), ValueError,
     ["entry_latency"], ["pessimistic", "model"]),
    ("bounds with a NaN cancel_latency",
     lambda r: zorvane.backtest(Idle(), rows(), bounds=True, fill_model="queue", cancel_latency=math.nan),
     ValueError, ["cancel_latency"], ["pessimistic", "model"]),
    ("a latency function returning 10**400",
     lambda r: zorvane.backtest(Idle(), rows(), entry_latency=lambda t: 10**400), ValueError,
     ["entry_latency(", "401 characters", "finite"], []),
    ("a tick of 5e-324", lambda r: zorvane.backtest(Idle(), rows(), venue="polymarket",
                                                    market_rules={"m": {"tick_size": 5e-324}}), ValueError,
     ["tick_size must be from 0.000000001 to 1", "got 0.0000000"], []),
    ("round_price on a tick of 5e-324", lambda r: terms_with(5e-324).round_price(0.5), ValueError,
     ["price 0.5", "too far from the grid"], []),
    ("round_price(1e308) on a tick of 0.01", lambda r: terms_with(0.01).round_price(1e308), ValueError,
     ["price 1e+308", "too far from the grid"], []),
    ("Quoter.spec = None", lambda r: setattr(zorvane.Quoter(), "spec", None), TypeError,
     ["Quoter.spec", "dict of the quoter's settings", "NoneType"], []),
    ("Quoter.spec without its size", lambda r: setattr(zorvane.Quoter(), "spec", without("size")), ValueError,
     ["Quoter.spec", "missing 'size'"], []),
    ("Quoter.spec with a size of 0", lambda r: setattr(zorvane.Quoter(), "spec", dict(zorvane.Quoter().spec, size=0)),
     ValueError, ["size"], []),
    ("guard=np.int64(1)", lambda r: zorvane.run_live(Idle(), zorvane.Engine(), guard=np_scalar("int64", 1)),
     ValueError, ["guard must be", "from 5"], []),
    ("capacity=np.float64(10)", lambda r: zorvane.run_live(Idle(), zorvane.Engine(), capacity=np_scalar("float64", 10)),
     ValueError, ["capacity must be an int"], []),
    ("a remote query of an unknown table", lambda r: remote_query(r, "SELECT count(*) FROM nope"), ValueError,
     ["unknown table 'nope'", "book_updates"], []),
    ("a remote query of a table without files", lambda r: remote_query(r, "SELECT * FROM fills"), ValueError,
     ["no files of the table 'fills'"], []),
]


@pytest.mark.parametrize("call, kind, words, absent", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_a_refused_argument_is_named(request, call, kind, words, absent):
    with pytest.raises(kind) as info:
        call(request)
    text = str(info.value)
    assert all(w in text for w in words), text
    assert not any(w in text for w in absent), text


def test_a_remote_query_through_a_cte_reads_the_bucket(bucket, recorded):
    """A name the query makes itself (a CTE) is not a table to look for."""
    sql = "WITH x AS (SELECT * FROM trades) SELECT count(*) AS n FROM x"
    with zorvane.data.Dataset(bucket) as there, zorvane.data.Dataset(recorded) as here:
        assert there.query(sql)["n"][0] == here.query(sql)["n"][0] > 0


@pytest.mark.parametrize("times", ["naive Timestamps", "UTC Timestamps", "datetimes", "ISO text"])
def test_ts_as_a_list_of_times_replays_as_unix_seconds(times):
    pd = pytest.importorskip("pandas")
    import datetime as dt

    seconds = [T0 + i for i in range(4)]
    given = {"naive Timestamps": [pd.Timestamp(t, unit="s") for t in seconds],
             "UTC Timestamps": [pd.Timestamp(t, unit="s", tz="UTC") for t in seconds],
             "datetimes": [dt.datetime.fromtimestamp(t, dt.timezone.utc) for t in seconds],
             "ISO text": [dt.datetime.fromtimestamp(t, dt.timezone.utc).isoformat() for t in seconds]}[times]
    want, got = Idle(), Idle()
    zorvane.backtest(want, rows())
    zorvane.backtest(got, rows(ts=given))
    assert want.seen and got.seen == want.seen


class Takes(Idle):
    """Buys 10 at the ask of its first book, to see a latency act."""

    def on_book(self, market_id, book):
        ask = book.best_ask()
        if ask and not self.seen:
            self.engine.submit_order(zorvane.OrderRequest(market_id, zorvane.Side.Yes, zorvane.OrderSide.Buy, 10.0,
                                                          ask[0], post_only=False))
            super().on_book(market_id, book)


def two_sided(n=8):
    """Books of a bid and an ask a second apart."""
    return rows(n, ts=[T0 + i // 2 for i in range(n)])


# A numpy scalar is the number it holds: accepted wherever that number is, with the same result.
NUMBERS = [
    ("response_latency", 0.1, "float32"),
    ("entry_latency", 1, "int64"),
    ("cash", 100, "int64"),
    ("cash", 100.0, "float32"),
]


@pytest.mark.parametrize("key, value, kind", NUMBERS, ids=[f"{k}={t}" for k, _, t in NUMBERS])
def test_a_numpy_scalar_is_taken_as_its_number(key, value, kind):
    plain = zorvane.backtest(Takes(), two_sided(), **{key: value})
    scalar = zorvane.backtest(Takes(), two_sided(), **{key: np_scalar(kind, value)})
    assert plain.fills
    assert [(f.price, f.size, f.timestamp) for f in scalar.fills] == [(f.price, f.size, f.timestamp)
                                                                       for f in plain.fills]
    assert scalar.final_cash == plain.final_cash


def test_numpy_scalars_in_run_live_quoter_and_terms():
    np = pytest.importorskip("numpy")
    # run_live reads the guard (and its other numbers) as the seconds they hold.
    for guard in (60, np.int64(60), np.float64(60)):
        result = zorvane.run_live(Idle(), zorvane.Engine(), duration=np.int32(0), poll_interval=np.float32(0.01),
                                  capacity=np.int64(10), guard=guard)
        assert result.guards == {} and not result.interrupted
    q = zorvane.Quoter(size=np.int64(5), tick=np.float32(0.01), max_inventory=np.float64(20))
    assert q.spec["size"] == 5.0 and type(q.spec["size"]) is float and q.spec["max_inventory"] == 20.0
    q.spec = dict(q.spec, size=np.int16(7))
    assert q.spec["size"] == 7.0
    assert terms_with(0.01).round_price(np.float32(0.4567), "buy") == 0.45
    assert terms_with(0.01).round_price(np.int64(1), "sell") == 1.0
