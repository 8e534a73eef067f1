"""Argument conversion against hostile inputs: an element whose conversion hook
mutates the very container being converted must never crash the interpreter."""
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
