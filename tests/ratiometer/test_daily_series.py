"""Daily returns, changes, excess returns and the excess value curve, and how
the memo keeps them."""
import numpy as np
import pytest

D = ["20200102", "20200103", "20200106"]
VL = [(D[0], 100.0), (D[1], 110.0), (D[2], 99.0)]


@pytest.fixture
def loaded(bench):
    return bench({D[0]: 100.0, D[1]: 105.0, D[2]: 105.0})  # returns 0.05, 0.0


def test_returns_and_changes(calc):
    memo = {}
    flag, r = calc.getShouyiList(VL, measure_dict=memo)
    assert flag is True and r == pytest.approx([0.1, -0.1]) and memo["RatioList"] is r
    flag, d = calc.getShouyiList(VL, False, memo)
    assert d == [10.0, -11.0] and memo["DetaList"] is d
    assert calc.getShouyiList([(D[0], 3), (D[1], 5)], False) == (True, [2])


@pytest.mark.parametrize("value_list", [[], [(D[0], 1.0)]])
def test_short_lists_have_no_returns(calc, value_list):
    assert calc.getShouyiList(value_list) == (True, [])


def test_memo_hits_by_identity_of_the_flag(calc):
    memo = {"RatioList": ["stored"], "DetaList": ["changes"]}
    assert calc.getShouyiList([], measure_dict=memo) == (True, ["stored"])
    assert calc.getShouyiList([], False, memo) == (True, ["changes"])
    flag, r = calc.getShouyiList(VL, 1, memo)
    assert r == pytest.approx([0.1, -0.1]) and memo["RatioList"] == ["stored"]


@pytest.mark.parametrize("value_list", [[(D[0], 0.0), (D[1], 1.0)], [(D[0], 1.0), (D[1], 2.0, 3)], [1, 2]])
def test_failed_returns_store_nothing(calc, value_list):
    memo = {}
    flag, text = calc.getShouyiList(value_list, measure_dict=memo)
    assert flag is False and text.startswith("Traceback") and memo == {}
    assert calc.getDeltaShouyiList(value_list) == (False, "getShouyiList error")


def test_excess_returns_and_curve(loaded):
    memo = {}
    flag, e = loaded.getDeltaShouyiList(VL, measure_dict=memo)
    assert e == pytest.approx([0.05, -0.1]) and all(type(x) is np.float64 for x in e)
    assert memo["DeltaShouyiList"] == e and memo["DeltaShouyiList"] is not e and "RatioList" in memo
    flag, curve = loaded.getDeltaValueList(VL, memo)
    assert curve[0] is VL[0]
    assert curve[1:] == [(D[1], pytest.approx(105.0)), (D[2], pytest.approx(94.5))]
    assert memo["DeltaValueList"] is curve


@pytest.mark.parametrize("bench_ratios, expected", [
    ([("d", 0.05)], [0.05, -0.15]),     # one ratio is paired with every day
    ([("d", 0.05), ("e", 0.0)], [0.05, -0.1]),
    ([("d", 0.05), ("e", 0.0), ("f", 1.0)], None),   # lengths that do not broadcast
    ([], None),
])
def test_excess_pairs_by_position(calc, bench_ratios, expected):
    calc.market_ratio_list = bench_ratios
    flag, e = calc.getDeltaShouyiList(VL)
    if expected is None:
        assert flag is False and "ValueError" in e
    else:
        assert flag is True and e == pytest.approx(expected)


def test_excess_of_other_numbers_goes_through_numpy(calc):
    calc.market_ratio_list = [("d", np.float32(0.5)), ("e", 1)]
    flag, e = calc.getDeltaShouyiList([(D[0], 1), (D[1], 2), (D[2], 3)])
    assert flag is True and e == pytest.approx([0.5, -0.5])


def test_excess_curve_edges(calc):
    calc.market_ratio_list = []
    assert calc.getDeltaValueList([(D[0], 5.0)]) == (True, [(D[0], 5.0)])
    flag, text = calc.getDeltaValueList([])
    assert flag is False and "IndexError" in text


# Int values around the largest a double holds exactly (2**53), on both sides
# of zero: returns and drawdowns are the interpreter's, whichever way the
# calculator works them out.
BIG = [2**52 - 1, 2**52, 2**52 + 1, 2**53 - 1, 2**53, 2**53 + 1, 2**53 + 3]


@pytest.mark.parametrize("values", [
    [BIG[0], BIG[1], BIG[2]],
    [BIG[3], 3, BIG[4]],
    [BIG[5], 3, BIG[6]],
    [3, BIG[5], 7],
    [-BIG[5], -3, -BIG[3]],
    [BIG[6], BIG[5], BIG[4], BIG[3]],
    [float(BIG[4]), BIG[5], 3],
    [BIG[5], 3.0, BIG[6]],
])
def test_returns_and_drawdown_of_big_ints_as_python(calc, values):
    vl = [("2020%04d" % (101 + i), v) for i, v in enumerate(values)]
    returns = [(v - pv) * 1.0 / pv for pv, v in zip(values, values[1:])]
    flag, r = calc.getShouyiList(vl)
    assert flag is True and [repr(x) for x in r] == [repr(x) for x in returns]
    drawdowns, peak = [], values[0]
    for x in values:
        if x > peak:
            peak = x
        drawdowns.append(1 - x * 1.0 / peak)
    flag, dd = calc.calculateMaxDrawdown(vl)
    assert flag is True and repr(dd) == repr(np.max(drawdowns))
