import pytest

import _zorvane as z
from conftest import run_python

ENUMS = {
    "Side": [("Yes", 0, "YES"), ("No", 1, "NO"), ("Long", 2, "LONG")],
    "OrderSide": [("Buy", 0, None), ("Sell", 1, None)],
    "OrderType": [("Limit", 0, None), ("Market", 1, None)],
    "TimeInForce": [("GTC", 0, None), ("GTD", 1, None), ("FOK", 2, None), ("FAK", 3, None), ("Day", 4, None)],
    "OrderStatus": [("New", 0, None), ("Submitted", 1, None), ("Accepted", 2, None), ("PartiallyFilled", 3, None),
                    ("Filled", 4, None), ("Canceled", 5, None), ("Rejected", 6, None)],
    "TriggerType": [("StopLoss", 0, None), ("TakeProfit", 1, None)],
    "AlertLevel": [("Info", 0, None), ("Warning", 1, None), ("Critical", 2, None)],
    "AssetClass": [("PredictionMarket", 0, "prediction_market"), ("Equity", 1, "equity"), ("Option", 2, "option"),
                   ("Crypto", 3, "crypto"), ("Future", 4, "future")],
    "OptionType": [("Call", 0, "call"), ("Put", 1, "put")],
}

MEMBERS = [(cls, name, value, text) for cls, ms in ENUMS.items() for name, value, text in ms]


@pytest.mark.parametrize("cls,name,value,text", MEMBERS)
def test_member_texts_and_value(cls, name, value, text):
    member = getattr(getattr(z, cls), name)
    assert repr(member) == f"{cls}.{name}"
    assert str(member) == (text if text is not None else f"{cls}.{name}")
    assert int(member) == value
    assert member == value and not (member != value)
    assert member is getattr(getattr(z, cls), name)


@pytest.mark.parametrize("cls", ENUMS)
def test_class_surface(cls):
    E = getattr(z, cls)
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
        E()
    assert E.__module__ == "_zorvane"
    for attr in ("name", "value", "__iter__", "__dict__"):
        assert not hasattr(getattr(E, ENUMS[cls][0][0]), attr)
    with pytest.raises(TypeError):  # members cannot be replaced
        E.Extra = 1


@pytest.mark.parametrize("a,b,equal", [
    (z.OrderStatus.PartiallyFilled, 3, True),
    (z.OrderStatus.Filled, 4, True),
    (z.Side.No, True, True),        # a bool is an integer
    (z.Side.No, 1.0, False),        # a float has no integer index
    (z.Side.Yes, z.OrderSide.Buy, False),
    (z.Side.Yes, "Yes", False),
    (z.Side.Yes, None, False),
    (z.Side.Yes, 2**80, False),
    (z.Side.Long, z.Side.Long, True),
])
def test_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)


def test_integer_index_objects_compare_by_value():
    np = pytest.importorskip("numpy")
    assert z.TimeInForce.Day == np.int64(4)
    assert z.TimeInForce.Day != np.float64(4.0)


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_no_ordering(op):
    with pytest.raises(TypeError):
        eval(f"a {op} b", {"a": z.Side.Yes, "b": z.Side.No})
    with pytest.raises(TypeError):
        eval(f"a {op} b", {"a": z.Side.Yes, "b": 1})


def test_hash_is_siphash13_of_the_value_with_zero_keys():
    # CPython hashes bytes with SipHash-1-3; PYTHONHASHSEED=0 makes its keys zero,
    # which gives an independent reference for the 8-byte little-endian value.
    code = "print([hash(int(v).to_bytes(8, 'little')) for v in range(7)])"
    ref = eval(run_python(code, env={"PYTHONHASHSEED": "0"}).stdout)
    ref = [-2 if h == -1 else h for h in ref]
    for cls, members in ENUMS.items():
        for name, value, _ in members:
            assert hash(getattr(getattr(z, cls), name)) == ref[value], (cls, name)
    assert hash(z.OrderStatus.New) == hash(z.Side.Yes)
    assert len({hash(m) for m in (z.OrderStatus.New, z.OrderStatus.Filled, z.OrderStatus.Rejected)}) == 3


def test_hash_is_stable_across_processes():
    code = "import _zorvane as z; print(hash(z.OrderStatus.Rejected))"
    assert run_python(code).stdout == run_python(code, env={"PYTHONHASHSEED": "123"}).stdout


def test_members_work_as_keys():
    d = {z.Side.Yes: "y", z.Side.No: "n"}
    assert d[z.Side.No] == "n"
    assert {z.Side.Yes, z.Side.Yes, z.Side.No} == {z.Side.Yes, z.Side.No}
