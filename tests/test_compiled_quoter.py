"""A quoting rule compiled to machine code (zorvane.CompiledQuoter): called by
the replay through its C address at each book event, it gives the same
orders, fills and P&L as the same rule written in Python and read in
on_book; a rule of the wrong shape is refused before a run starts."""

import ctypes
import math
import shutil
import subprocess

import numpy as np
import pytest

import zorvane as z
from test_strategy import stream

import _zorvane

pd = pytest.importorskip("pandas")

TICK = 0.01


def decide(b, a, inventory):
    """The rule: the touch, the bid a tick lower while the top three bid levels hold less size than the
    top three asks; 5 lots a side, no bid past 20 held, an ask only of what is held. b, a: (n, 2) arrays
    of (price, size), best first; None: leave the quotes as they stand."""
    nb, na = b.shape[0], a.shape[0]
    if nb == 0 or na == 0:
        return None
    bid_size = 0.0
    for i in range(min(3, nb)):
        bid_size += b[i, 1]
    ask_size = 0.0
    for i in range(min(3, na)):
        ask_size += a[i, 1]
    bid, ask = b[0, 0], a[0, 0]
    if not bid < ask:
        return None
    if bid_size < ask_size:
        bid = bid - TICK
    return (bid if inventory < 20.0 else math.nan, 5.0, ask if inventory > 0.0 else math.nan,
            min(5.0, inventory))


def usable(price, size):
    return math.isfinite(price) and 0.0 < price < 1.0 and math.isfinite(size) and size > 0.0


class PythonForm(z.Strategy):
    """The rule read in on_book, re-quoted as CompiledQuoter re-quotes: at a market's first answer, when
    the quotes wanted changed, and after a fill."""

    def __init__(self):
        self.placed, self.filled = {}, set()

    def on_fill(self, fill):
        self.filled.add(fill.market_id)

    def on_book(self, market_id, book):
        bp, bs, ap, asz = book.arrays()
        held = sum(p.size for p in self.engine.positions_for_market(market_id) if p.side == _zorvane.Side.Yes)
        got = decide(np.stack([bp, bs], 1), np.stack([ap, asz], 1), held)
        if got is None:
            return
        bid = (got[0], got[1]) if usable(got[0], got[1]) else None
        ask = (got[2], got[3]) if usable(got[2], got[3]) else None
        if market_id in self.placed and market_id not in self.filled and self.placed[market_id] == (bid, ask):
            return
        self.filled.discard(market_id)
        self.placed[market_id] = (bid, ask)
        self.requote(market_id, bids=[bid] if bid else [], asks=[ask] if ask else [], keep=True)


def outcome(strategy, data):
    r = z.backtest(strategy, data, seed=3, fill_model="queue")
    fills = [(f.market_id, f.order_side, f.price, f.size, f.timestamp) for f in r.fills]
    out = (fills, r.total_pnl(), r.equity()["total"].tolist())
    r.engine.close()
    return out


C_RULE = r"""
#include <math.h>
#include <stdint.h>
int64_t rule(const double* b, int64_t nb, const double* a, int64_t na, double inventory, double* out) {
  if (nb == 0 || na == 0) return 1;
  double bid_size = 0.0, ask_size = 0.0;
  for (int64_t i = 0; i < (nb < 3 ? nb : 3); ++i) bid_size += b[2 * i + 1];
  for (int64_t i = 0; i < (na < 3 ? na : 3); ++i) ask_size += a[2 * i + 1];
  double bid = b[0], ask = a[0];
  if (!(bid < ask)) return 1;
  if (bid_size < ask_size) bid = bid - 0.01;
  out[0] = inventory < 20.0 ? bid : NAN;
  out[1] = 5.0;
  out[2] = inventory > 0.0 ? ask : NAN;
  out[3] = inventory < 5.0 ? inventory : 5.0;
  return 0;
}
/* What no order can be: prices off (0, 1) or not numbers, sizes not finite or not above 0. */
int64_t garbage(const double* b, int64_t nb, const double* a, int64_t na, double inventory, double* out) {
  static int64_t k = 0;
  const double prices[4] = {1.5, -0.2, INFINITY, 0.0};
  const double sizes[4] = {INFINITY, -1.0, NAN, 0.0};
  out[0] = prices[k % 4]; out[1] = 5.0; out[2] = 0.5; out[3] = sizes[k % 4];
  ++k;
  return 0;
}
"""


@pytest.fixture(scope="module")
def c_lib(tmp_path_factory):
    """The rule in C (and one writing what no order can be), compiled here and loaded through ctypes."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    where = tmp_path_factory.mktemp("rule")
    (where / "rule.c").write_text(C_RULE)
    subprocess.run([cc, "-O2", "-ffp-contract=off", "-shared", "-fPIC", "-o", str(where / "rule.so"),
                    str(where / "rule.c")], check=True, capture_output=True, timeout=120)
    lib = ctypes.CDLL(str(where / "rule.so"))
    for fn in (lib.rule, lib.garbage):
        fn.restype = ctypes.c_int64
        fn.argtypes = z.quoter.BOOK_RULE._argtypes_
    return lib


@pytest.fixture
def c_rule(c_lib):
    return c_lib.rule


def test_quotes_no_order_could_be_are_left_out(c_lib):
    # Every quote the rule writes has a price off (0, 1) or a size that is no size: none reaches the venue
    # (neither placed nor refused), and the run goes on to its end.
    r = z.backtest(z.CompiledQuoter(c_lib.garbage, market="a"), stream(markets=("a",), n=200), seed=3)
    assert r.events > 100 and r.fills == [] and not r.refused
    assert r.engine.open_orders() == []
    r.engine.close()


def numba_rule():
    numba = pytest.importorskip("numba")
    core = numba.njit(decide)

    @numba.cfunc(z.book_rule_signature())
    def rule(bids, nb, asks, na, inventory, out):
        got = core(numba.carray(bids, (nb, 2)), numba.carray(asks, (na, 2)), inventory)
        if got is None:
            return 1
        out[0], out[1], out[2], out[3] = got
        return 0

    return rule


@pytest.mark.parametrize("form", ["numba", "C through ctypes"])
def test_a_compiled_rule_trades_as_the_same_rule_written_in_python(form, request):
    rule = numba_rule() if form == "numba" else request.getfixturevalue("c_rule")
    data = stream(n=500)
    compiled = outcome(z.CompiledQuoter(rule), data)
    python = outcome(PythonForm(), data)
    assert len(compiled[0]) >= 10  # the rule trades: both sides fill
    assert {f[1] for f in compiled[0]} == {z.OrderSide.Buy, z.OrderSide.Sell}
    assert compiled == python


class Counting(z.CompiledQuoter):
    """The class around the rule: a strategy like any other."""

    def __init__(self, rule):
        super().__init__(rule, market="a")
        self.fills = []

    def on_fill(self, fill):
        self.fills.append(fill.market_id)


def test_the_strategy_around_a_compiled_rule_gets_its_callbacks_and_quotes_only_its_market(c_rule):
    s = Counting(c_rule)
    r = z.backtest(s, stream(n=500), seed=3, fill_model="queue")
    assert s.fills and set(s.fills) == {"a"} and len(s.fills) == len(r.fills)
    r.engine.close()


def test_a_rule_of_another_shape_is_refused_before_the_run(c_rule):
    wrong = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_double)(lambda x: 0)
    for rule, text in [(lambda *a: 0, "rule must be a numba cfunc or a ctypes function pointer"),
                       (wrong, "rule must have the C signature"), (7, "not int")]:
        with pytest.raises(TypeError, match=text):
            z.CompiledQuoter(rule)
    with pytest.raises(TypeError, match="market must be a market id"):
        z.CompiledQuoter(c_rule, market=3)
    e = z.Engine(exchange_type="book_sim")
    try:
        for spec, error, text in [
            ({"mode": "compiled"}, ValueError, "a compiled quoter needs its book rule"),
            ({"mode": "touch", "book_rule": c_rule}, ValueError, "book_rule is for mode \"compiled\""),
            ({"mode": "compiled", "book_rule": wrong}, TypeError, "book_rule must have the C signature"),
            ({"mode": "compiled", "book_rule": 140000000}, TypeError, "book_rule must be a ctypes function pointer"),
        ]:
            with pytest.raises(error, match=text):
                e._set_quoter(spec)
    finally:
        e.close()
    # Live nothing calls the rule: a run refuses it rather than quote nothing.
    e = z.Engine()
    try:
        with pytest.raises(TypeError, match="CompiledQuoter, whose rule runs in backtests only"):
            z.run_live(z.CompiledQuoter(c_rule), e, duration=0.1)
    finally:
        e.close()
    # The Python twin and the touch pricer price a touch: a compiled rule is none of theirs.
    with pytest.raises(ValueError, match="mode must be"):
        getattr(_zorvane, "_quote_rule")({"mode": "compiled", "book_rule": c_rule})
