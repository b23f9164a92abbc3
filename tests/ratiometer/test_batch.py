"""Batch evaluation: selection, one memo per index, the reported form of
values, warnings, and failures."""
import math

import numpy as np
import pytest

D = ["20200102", "20200103", "20200106", "20200107"]
VL = [(D[0], 100.0), (D[1], 110.0), (D[2], 99.0), (D[3], 104.0)]
CLOSES = {D[0]: 100.0, D[1]: 105.0, D[2]: 105.0, D[3]: 102.0}


@pytest.fixture
def loaded(bench):
    return bench(CLOSES)


@pytest.mark.parametrize("white, black, expected", [
    ([], [], None),
    (["beta", "alpha", "beta"], ["alpha"], ["beta", "beta"]),
    (["nope", "yield"], [], ["nope", "yield"]),
    ([], ["standard", "futures_score"], "middle"),
])
def test_selection(calc, white, black, expected):
    got = calc.getWhiteMeasureList(white, black_list=black)
    if expected is None:
        assert got == calc.measure_list and got is not calc.measure_list
    elif expected == "middle":
        assert got == calc.measure_list[1:-1]
    else:
        assert got == expected
    assert white == white and black == black


def test_selection_follows_a_changed_catalogue(calc):
    calc.getAllMeaureList().remove("standard")
    assert "standard" not in calc.getWhiteMeasureList()


def test_whole_batch_for_one_index(loaded):
    flag, result = loaded.batchMeasure(VL)
    assert flag is True
    assert list(result) == ["000300.SH", None] and result[None] is result["000300.SH"]
    values = result["000300.SH"]
    assert sorted(values) == sorted(loaded.measure_list)
    assert all(v is None or type(v) is float for v in values.values())
    assert values["trade_times"] == 3.0 and values["win_times"] == 2.0
    assert values["yield"] == 0.04
    # dependencies come before the measure that stored them
    keys = list(values)
    assert keys.index("annual_yield") < keys.index("alpha") or keys.index("alpha") > keys.index("yield")
    assert loaded.logger.records == []


def test_two_indexes_each_with_its_own_memo(bench, calc, prices):
    prices.closes["000905.SH"] = {D[0]: 10.0, D[1]: 9.0, D[2]: 9.0, D[3]: 12.0}
    bench(CLOSES)
    calc.load(D[0], D[3], ["000300.SH", "000905.SH"])
    flag, result = calc.batchMeasure(VL, ["benchmark_yield", "yield"])
    assert list(result) == ["000300.SH", None, "000905.SH"]
    assert result[None] is result["000905.SH"]
    assert result["000300.SH"] == {"benchmark_yield": 0.02, "yield": 0.04}
    assert result["000905.SH"]["benchmark_yield"] == 0.2


def test_no_index_means_no_result(rmod, calendar, prices):
    c = rmod.Ratiometer()
    assert c.batchMeasure(VL) == (True, {})


def test_unprepared_codes_are_warned(calc):
    calc.index_code_list = ["A", "B"]
    assert calc.batchMeasure(VL) == (True, {})
    assert calc.logger.texts() == ["prepare index not ok,code:A", "prepare index not ok,code:B"]


def test_alignment_uses_the_callers_list_for_every_index(bench, calc, prices):
    prices.closes["X"] = {D[1]: 1.0, D[2]: 2.0}
    bench(CLOSES)
    calc.load(D[0], D[3], ["X", "000300.SH"])
    flag, result = calc.batchMeasure(VL, ["trade_times"])
    assert result["X"] == {"trade_times": 1.0} and result["000300.SH"] == {"trade_times": 3.0}


def test_callers_memo_is_copied_and_kept(loaded):
    memo = {"yield": 0.123456, "volatility": 9.0, "RatioList": [0.5]}
    flag, result = loaded.batchMeasure(VL, ["yield", "annual_yield", "average_yield"], [], memo)
    values = result["000300.SH"]
    assert values["yield"] == 0.1235
    assert list(values) == ["yield", "annual_yield", "average_yield"]
    assert values["average_yield"] == 0.5
    assert memo == {"yield": 0.123456, "volatility": 9.0, "RatioList": [0.5]}


def test_black_list_wins_over_the_memo(loaded):
    flag, result = loaded.batchMeasure(VL, ["yield", "beta"], ["yield"], {"yield": 1.0})
    assert list(result["000300.SH"]) == ["beta"]


def test_one_dual_key_reports_only_itself(loaded):
    flag, result = loaded.batchMeasure(VL, ["alpha-"])
    assert list(result["000300.SH"]) == ["alpha-"]


def test_dual_key_in_the_memo_alone_is_recomputed(loaded):
    flag, result = loaded.batchMeasure(VL, ["beta+", "beta-"], [], {"beta+": 5.0})
    assert result["000300.SH"]["beta+"] != 5.0


@pytest.mark.parametrize("value, reported", [
    (0.03125, 0.0312), (0.09375, 0.0938), (0.123456, 0.1235), (12, 12.0), (-0.00001, -0.0),
    (float("nan"), None), (float("inf"), None), (-np.inf, None), (np.float64(2.5), 2.5), (np.int64(3), 3.0),
    (True, 1.0),
])
def test_reported_values(loaded, value, reported):
    flag, result = loaded.batchMeasure(VL, ["yield"], [], {"yield": value})
    got = result["000300.SH"]["yield"]
    assert got == reported and type(got) is type(reported)
    if reported == 0.0 and value < 0:
        assert math.copysign(1, got) == -1
    assert loaded.logger.records == []


@pytest.mark.parametrize("value, error", [
    (None, "ufunc 'isnan' not supported"),
    ("0.5", "ufunc 'isnan' not supported"),
    ([1.0, 2.0], "truth value of an array"),
    ((1.0, 2.0), "truth value of an array"),
    (1j, "must be real number, not complex"),
])
def test_values_that_do_not_convert(loaded, value, error):
    flag, result = loaded.batchMeasure(VL, ["yield"], [], {"yield": value})
    assert result["000300.SH"] == {"yield": None}
    [text] = loaded.logger.texts()
    assert text.startswith("convert measure yield fail-warn: ") and error in text and text.endswith(".")


def test_failing_and_unknown_measures_are_warned(loaded):
    flag, result = loaded.batchMeasure([(D[0], 100.0)], ["win_rate", "nope", "alpha+", "alpha-"])
    assert flag is True
    assert loaded.logger.texts() == ["calculate measure win_rate fail-warn", "unknown function for measure:nope"]


def test_dual_failure_is_tried_for_each_key(loaded):
    loaded.market_ratio_dict_dict["000300.SH"] = {}
    flag, result = loaded.batchMeasure(VL, ["alpha+", "alpha-"])
    assert loaded.logger.texts() == ["calculate measure alpha+ fail-warn", "calculate measure alpha- fail-warn"]
    assert result["000300.SH"] == {}


@pytest.mark.parametrize("breakage", ["white", "method", "memo"])
def test_errors_end_the_batch_with_a_traceback(loaded, breakage):
    args = dict(value_list=VL)
    if breakage == "white":
        args["white_list"] = None
    elif breakage == "method":
        loaded.measure_function["yield"] = lambda value_list, measure_dict=None: None
        args["white_list"] = ["yield"]
    else:
        class NoCopy(object):
            def __deepcopy__(self, memo):
                raise RuntimeError("no copies")

        args["measure_dict"] = {"x": NoCopy()}
    flag, text = loaded.batchMeasure(**args)
    assert flag is False and text.startswith("Traceback (most recent call last):\n")
    assert loaded.logger.records == []


def test_dates_written_with_dashes_are_the_benchmarks_days(loaded):
    dashed = [("%s-%s-%s" % (d[:4], d[4:6], d[6:]), v) for d, v in VL]
    assert loaded.batchMeasure(dashed) == loaded.batchMeasure(VL)
    assert dashed[0][0] == "2020-01-02"  # the caller's list is left as it was


@pytest.mark.parametrize("first_date", ["2020/01/02", "2020-1-2", "02.01.2020", 20200102, "2019-01-02"])
def test_values_on_none_of_the_benchmarks_days_are_refused(loaded, first_date):
    # Nothing in common with the benchmark would be measured as zeros.
    values = [(first_date, 100.0)] + [(("2019-01-%02d" % (i + 3)), v) for i, (_, v) in enumerate(VL[1:])]
    flag, text = loaded.batchMeasure(values)
    assert flag is False and text.startswith("Traceback (most recent call last):\n")
    assert "ValueError: no date of value_list is a trading day of the benchmark '000300.SH'" in text
    assert repr(first_date) in text


def test_batch_after_raw_load(calc):
    calc.raw_load(["A"])
    flag, result = calc.batchMeasure(VL, ["yield", "trade_times", "win_rate"])
    assert result["A"] == {"yield": 0.04, "trade_times": 3.0, "win_rate": round(2 / 3.001, 4)}


@pytest.fixture
def random_run(bench):
    rng = np.random.default_rng(11)
    days = [d.strftime("%Y%m%d") for d in __import__("pandas").bdate_range("2020-01-02", periods=60)]
    closes = (3000 * np.cumprod(1 + rng.normal(0, 0.01, 60))).tolist()
    values = (1e6 * np.cumprod(1 + rng.normal(0, 0.012, 60))).tolist()
    return bench(dict(zip(days, closes))), days, values


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_numpy_scalar_values_report_the_same(random_run):
    """numpy doubles take the interpreter's arithmetic all the way; plain
    floats the quick road. The reported values agree."""
    calc, days, values = random_run
    flag, plain = calc.batchMeasure(list(zip(days, values)))
    flag2, scalars = calc.batchMeasure([(d, np.float64(v)) for d, v in zip(days, values)])
    assert flag and flag2
    assert plain["000300.SH"] == scalars["000300.SH"]


def test_dual_alpha_sorts_each_side_by_date(random_run):
    calc, days, values = random_run
    pairs = list(zip(days, values))
    rest = pairs[1:]
    shuffled = [pairs[0]] + rest[::2] + rest[1::2]
    assert calc.calculateDualAlpha(shuffled) == calc.calculateDualAlpha(pairs)
