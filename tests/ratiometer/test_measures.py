"""The measures, one row each: method, value list, benchmark, expected value
(or failure), warnings logged. Expected values are worked out by hand from
the definitions; the trading calendar is every weekday, so a list from
20200102 to 20200106 spans two trading days (annualising exponent 125)."""
import math

import numpy as np
import pytest

D0, D1, D2, D3 = "20200102", "20200103", "20200106", "20200107"
RF = 0.0325
SQ250 = 250.0 ** 0.5

B2 = {D0: 100.0, D1: 105.0}
B3 = {D0: 100.0, D1: 105.0, D2: 105.0}  # benchmark returns 0.05, 0.0
B4 = {D0: 100.0, D1: 105.0, D2: 105.0, D3: 110.0}

V0 = []
V1 = [(D0, 100.0)]
V3 = [(D0, 100.0), (D1, 110.0), (D2, 99.0)]  # returns 0.1, -0.1; changes 10.0, -11.0
FLAT = [(D0, 100.0), (D1, 100.0), (D2, 100.0)]
ZERO_START = [(D0, 0.0), (D1, 1.0), (D2, 2.0)]
NOT_IN_BENCH = [(D0, 100.0), (D1, 110.0), (D3, 120.0)]
TRIPLE = [(D0, 100.0, 1), (D1, 110.0), (D2, 99.0)]
BACKWARDS = [(D2, 100.0), (D1, 110.0), (D0, 99.0)]  # no trading days from its first to its last date
RISING = [(D0, 100.0), (D1, 101.0), (D2, 102.0), (D3, 103.0)]
LOSS_BEYOND_ALL = [(D0, 100.0), (D1, 50.0), (D2, -20.0), (D3, -30.0)]  # total -130 %, 3 trading days

# Scenario V3 against B3, by hand.
A = 0.99 ** 125 - 1                       # annual yield
BA = 1.05 ** 125 - 1                      # benchmark annual yield
VOL = math.sqrt(0.02) * SQ250             # sqrt(5)
DD = 1 - 99.0 / 110.0
DOWN = math.sqrt(250 * 0.01 / 2)
BETA = 0.005 / 0.00125                    # cov / var of (0.05, 0.0) and (0.1, -0.1)
SHARPE = (A - RF) / VOL
WR = 1 / 2.001
AWLR = 0.1 / (0.1 + 1e-06)
TE = 0.075 * SQ250


class Fail(object):
    def __init__(self, message):
        self.message = message

    def __repr__(self):
        return "Fail(%r)" % (self.message,)


TRACE = object()  # (False, formatted traceback)
NAN = object()

CASES = [
    # return measures
    ("calculateYield", V3, B3, -0.01, []),
    ("calculateYield", V1, B3, 0.0, []),
    ("calculateYield", V0, B3, TRACE, []),
    ("calculateYield", ZERO_START, B3, TRACE, []),
    ("calculateAnnualizedReturns", V3, B3, A, []),
    ("calculateAnnualizedReturns", V1, B3, 0.0, []),
    ("calculateAnnualizedReturns", V0, B3, 0.0, []),
    ("calculateAnnualizedReturns", ZERO_START, B3, Fail("getcalculateYield error"), ["getcalculateYield error"]),
    ("calculateAnnualizedReturns", LOSS_BEYOND_ALL, B4, NAN, []),
    ("calculateBenchYield", V3, B3, 0.05, []),
    ("calculateBenchYield", V0, B3, 0.05, []),
    ("calculateBenchYield", V3, {D0: 100.0}, 0.0, []),
    ("calculateBenchAnnuaReturns", V3, B3, BA, []),
    ("calculateBenchAnnuaReturns", V3, {D0: 100.0}, 0.0, []),
    ("calcExceedAnnualYield", V3, B3, (1 + -0.01 - 0.05) ** 125 - 1, []),
    ("calcExceedAnnualYield", V1, B3, 0.0, []),
    ("calcExceedAnnualYield", V0, B3, 0.0, []),
    ("calcExceedAnnualYield", ZERO_START, B3, Fail("getcalculateYield error"), []),
    ("calcExceedAnnualYield", LOSS_BEYOND_ALL, B4, NAN, []),
    ("calculateAverageYield", V3, B3, 0.0, []),
    ("calculateAverageYield", V1, B3, NAN, []),
    ("calculateAverageYield", TRIPLE, B3, Fail("getShouyiList error"), []),
    ("calculateAverage_Extra_Yield", V3, B3, -0.025, []),
    ("calculateAverage_Extra_Yield", TRIPLE, B3, Fail("get getDeltaShouyiList error"), []),
    ("calculateStandard", V3, B3, 0.075, []),
    ("calculateMaxDrawdown", V3, B3, DD, []),
    ("calculateMaxDrawdown", V1, B3, 0.0, []),
    ("calculateMaxDrawdown", FLAT, B3, 0.0, []),
    ("calculateMaxDrawdown", V0, B3, TRACE, []),
    # volatility and risk-adjusted ratios
    ("calculateVolatility", V3, B3, VOL, []),
    ("calculateVolatility", V1, B3, 0.0, []),
    ("calculateVolatility", V3[:2], B3, 0.0, []),
    ("calculateVolatility", TRIPLE, B3, Fail("getShouyiList error"), []),
    ("calculateBenchmarkVolatility", V3, B3, math.sqrt(0.3125), []),
    ("calculateBenchmarkVolatility", V0, B3, math.sqrt(0.3125), []),
    ("calculateBenchmarkVolatility", V3, B2, 0.0, []),
    ("calculateMaxVolatility", V3, B3, 11.0 / 99.0, []),
    ("calculateMaxVolatility", [(D0, 100.0), (D1, 150.0), (D2, 120.0)], B3, 0.5, []),
    ("calculateMaxVolatility", [(D0, 0.0), (D1, 1.0)], B3, float("inf"), []),
    ("calculateMaxVolatility", V0, B3, TRACE, []),
    ("calculateTrackingError", V3, B3, TE, []),
    ("calculateTrackingError", V1, B3, Fail("no trading days"), []),
    ("calculateTrackingError", NOT_IN_BENCH, B3, TRACE, []),
    ("calculateInformationRatio", V3, B3, -0.025 * 250 / TE, []),
    ("calculateInformationRatio", [(D0, 100.0), (D1, 105.0), (D2, 105.0)], B3, NAN, []),
    ("calculateInformationRatio", V1, B3, Fail("no trading days"), []),
    ("calculateDownsideRisk", V3, B3, DOWN, []),
    ("calculateDownsideRisk", [(D0, 100.0), (D1, 90.0), (D2, 99.0)], {D0: 1.0, D1: 1.0, D2: 1.0},
     1.118033988749895, []),
    ("calculateDownsideRisk", [(D0, 100.0), (D1, 120.0), (D2, 132.0)], B3, 0.0, []),
    ("calculateDownsideRisk", V1, B3, TRACE, []),
    ("calculateSortino", V3, B3, (A - RF) / DOWN, []),
    ("calculateSortino", FLAT, B3, (0.0 - RF) / math.sqrt(250 * 0.05 ** 2 / 2), []),
    ("calculateSortino", [(D0, 100.0), (D1, 120.0), (D2, 132.0)], B3, TRACE, []),
    ("calculateSortino", BACKWARDS, B3, Fail("getAnnualYield error"), ["getTradeDays error"]),
    ("calculateSharpeRatio", V3, B3, SHARPE, []),
    ("calculateSharpeRatio", V3[:2], B3, TRACE, []),
    ("calculateSharpeRatio", ZERO_START, B3, Fail("calculateVolatility error"), []),
    ("calculateSharpeRatio", BACKWARDS, B3, Fail("calculateAnnualizedReturns error"),
     ["getTradeDays error", "calculateAnnualizedReturns error"]),
    ("calculateSharpeRatio", LOSS_BEYOND_ALL, B4, NAN, []),
    ("calculateCalmarRatio", V3, B3, A / DD, []),
    ("calculateCalmarRatio", RISING[:3], B3, float("inf"), []),
    ("calculateCalmarRatio", FLAT, B3, NAN, []),
    ("calculateCalmarRatio", ZERO_START, B3, Fail("calculateAnnualizedReturns error"),
     ["getcalculateYield error", "calculateAnnualizedReturns error"]),
    # alpha and beta
    ("calculateBeta", V3, B3, BETA, []),
    ("calculateBeta", V3[:2], B3, NAN, []),
    ("calculateBeta", FLAT, B3, 0.0, []),
    ("calculateBeta", V3, {D0: 100.0, D1: 100.0, D2: 100.0}, NAN, []),
    ("calculateBeta", NOT_IN_BENCH, B3, Fail(None), []),
    ("calculateBeta", [(D0, 100.0), (D1, 0.0), (D2, 1.0)], B3, Fail(None), []),
    ("calculateAlpha", V3, B3, A - (RF + (BA - RF) * BETA), []),
    ("calculateAlpha", FLAT, B3, -RF, []),
    ("calculateAlpha", V3[:2], B3, NAN, []),
    ("calculateAlpha", NOT_IN_BENCH, B3, Fail("calculateBeta error"), []),
    ("calculateAlpha", ZERO_START, B3, Fail("calculateAnnualizedReturns error"),
     ["getcalculateYield error", "calculateAnnualizedReturns error"]),
    ("calculateTreynorRatio", V3, B3, (A - RF) / BETA, []),
    ("calculateTreynorRatio", FLAT, B3, float("-inf"), []),
    ("calculateTreynorRatio", NOT_IN_BENCH, B3, Fail(None), []),
    ("calculateTreynorRatio", ZERO_START, B3, Fail("calculateAnnualizedReturns error"),
     ["getcalculateYield error", "calculateAnnualizedReturns error"]),
    ("calculateDualBeta", V3, B3, (NAN, NAN), []),
    ("calculateDualBeta", NOT_IN_BENCH, B3, Fail(None), []),
    ("calculateDualAlpha", V3, B3, (NAN, NAN), []),
    ("calculateDualAlpha", NOT_IN_BENCH, B3, TRACE, []),
    # win and loss statistics
    ("calculateWinRate", V3, B3, WR, []),
    ("calculateWinRate", RISING, B4, 3 / 3.001, []),
    ("calculateWinRate", FLAT, B3, 0.0, []),
    ("calculateWinRate", V1, B3, Fail("no shouyi list"), []),
    ("calculateWinRate", TRIPLE, B3, Fail("getShouyiList error"), []),
    ("calculateBenchmarkWinRate", V3, B3, 0.5, []),
    ("calculateBenchmarkWinRate", V1, B2, Fail("no delta shouyi list"), []),
    ("calculateBenchmarkWinRate", V1, B3, Fail("getDeltaShouyiList error"), []),
    ("calculateWinTimes", V3, B3, 1, []),
    ("calculateWinTimes", V1, B3, 0, []),
    ("calculateWinTimes", TRIPLE, B3, TRACE, []),
    ("calculateLossTimes", V3, B3, 1, []),
    ("calculateLossTimes", FLAT, B3, 2, []),
    ("calculateLossTimes", RISING, B4, 0, []),
    ("calculateLossTimes", TRIPLE, B3, TRACE, []),
    ("calculateTradeTimes", V3, B3, 2, []),
    ("calculateTradeTimes", V1, B3, 0, []),
    ("calculateTradeTimes", V0, B3, 0, []),
    ("calculateAverageWinYield", V3, B3, 0.1, []),
    ("calculateAverageWinYield", FLAT, B3, NAN, []),
    ("calculateAverageWinYield", TRIPLE, B3, Fail("getShouyiList error"), ["getShouyiList error"]),
    ("calculateAverageLossYield", V3, B3, -0.1, []),
    ("calculateAverageLossYield", FLAT, B3, 0.0, []),
    ("calculateAverageLossYield", RISING, B4, NAN, []),
    ("calculateAverageLossYield", TRIPLE, B3, Fail("getShouyiList error"), ["getShouyiList error"]),
    ("calculateAverageWinLossRatio", V3, B3, AWLR, []),
    ("calculateAverageWinLossRatio", FLAT, B3, NAN, []),
    ("calculateAverageWinLossRatio", TRIPLE, B3, Fail("calculateAverageWinYield error"),
     ["getShouyiList error", "calculateAverageWinYield error"]),
    ("calculateAssetWinLossRatio", V3, B3, 10.0 / 11.001, []),
    ("calculateAssetWinLossRatio", RISING, B4, 3.0 / 0.001, []),
    ("calculateAssetWinLossRatio", V1, B3, 0.0, []),
    ("calculateAssetWinLossRatio", TRIPLE, B3, Fail("getShouyiList error"), ["getShouyiList error"]),
    ("calculateKellyScore", V3, B3, WR - (1 - WR) / AWLR, []),
    ("calculateKellyScore", FLAT, B3, NAN, []),
    ("calculateKellyScore", V1, B3, Fail("calculateWinRate error"), ["calculateWinRate error"]),
    ("calculateTopPercentIncomeRatio", V3, B3, 100.0, []),
    ("calculateTopPercentIncomeRatio", V1, B3, Fail("No Trade list"), []),
    ("calculateTopPercentIncomeRatio", FLAT, B3, Fail("No Trade list"), []),
    ("calculateTopPercentIncomeRatio", TRIPLE, B3, Fail("getShouyiList error"), ["getShouyiList error"]),
    # composite scores
    ("calculateStockScore", V3, B3, 0.3 * SHARPE + 0.3 * (-0.01 - 0.05) + 0.15 * VOL + 0.25 * DD, []),
    ("calculateStockScore", V3[:2], B3, Fail("calculateSharpeRatio error"), []),
    ("calculateFuturesScore", V3, B3, 0.4 * SHARPE + 0.4 * A + 0.2 * DD, []),
    ("calculateFuturesScore", V3[:2], B3, Fail("calculateSharpeRatio error"), []),
    ("calculateFuturesScore", LOSS_BEYOND_ALL, B4, NAN, []),
]


def check(got, expected):
    if expected is NAN:
        assert math.isnan(float(got)), got
    elif isinstance(expected, tuple):
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            check(g, e)
    elif math.isinf(expected):
        assert got == expected
    else:
        assert float(got) == pytest.approx(expected, rel=1e-9, abs=1e-12)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("method, value_list, closes, expected, logged", CASES,
                         ids=["%s-%d" % (c[0], i) for i, c in enumerate(CASES)])
def test_measure(calc, bench, method, value_list, closes, expected, logged):
    bench(closes)
    flag, value = getattr(calc, method)(value_list)
    if isinstance(expected, Fail):
        assert (flag, value) == (False, expected.message)
    elif expected is TRACE:
        assert flag is False
        assert value.startswith("Traceback (most recent call last):\n"), value
    else:
        assert flag is True, value
        check(value, expected)
    assert calc.logger.texts() == logged


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("method, value_list, closes, expected, logged", CASES,
                         ids=["%s-%d" % (c[0], i) for i, c in enumerate(CASES)])
def test_measure_memo(calc, bench, method, value_list, closes, expected, logged):
    """With a memo a success is stored under its key (both keys for the duals)
    and a second call answers from it; a failure stores nothing of its own."""
    bench(closes)
    keys = sorted(k for k, v in calc.measure_function.items() if v.__name__ == method)
    memo = {}
    flag, value = getattr(calc, method)(value_list, measure_dict=memo)
    if flag is True:
        stored = tuple(memo[k] for k in keys) if len(keys) == 2 else memo[keys[0]]
        if len(keys) == 2:
            assert stored == tuple(memo[k] for k in ("%s+" % keys[0][:-1], "%s-" % keys[0][:-1]))
        again = getattr(calc, method)([("x", "not a value")], measure_dict=memo)
        assert again[0] is True
    else:
        assert not any(k in memo for k in keys)


def test_failure_texts_name_the_error(calc, bench):
    bench(B3)
    flag, text = calc.calculateYield(ZERO_START)
    assert flag is False
    assert "ZeroDivisionError: float division by zero" in text
    flag, text = calc.calculateDualAlpha(NOT_IN_BENCH)
    assert text.rstrip().endswith("KeyError: '%s'" % D3)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("method, kind", [
    ("calculateYield", float),
    ("calculateAnnualizedReturns", float),
    ("calculateVolatility", float),
    ("calculateDownsideRisk", float),
    ("calculateSharpeRatio", float),
    ("calculateSortino", float),
    ("calculateWinRate", float),
    ("calculateAverageYield", np.float64),
    ("calculateAverage_Extra_Yield", np.float64),
    ("calculateStandard", np.float64),
    ("calculateMaxDrawdown", np.float64),
    ("calculateMaxVolatility", np.float64),
    ("calculateTrackingError", np.float64),
    ("calculateInformationRatio", np.float64),
    ("calculateCalmarRatio", np.float64),
    ("calculateBeta", np.float64),
    ("calculateWinTimes", int),
    ("calculateLossTimes", int),
    ("calculateTradeTimes", int),
])
def test_value_kinds(calc, bench, method, kind):
    """Interpreter floats where the interpreter computes, numpy scalars where
    numpy does, integer counts."""
    bench(B3)
    flag, value = getattr(calc, method)(V3)
    assert flag is True
    assert type(value) is kind


@pytest.mark.parametrize("percent, expected", [
    (0.05, 100.0),                  # the best day of one
    (0, 100.0),                     # the worst (only) losing day
    (-0.5, 100.0),
    (1, 100.0),
])
def test_top_percent_sides(calc, bench, percent, expected):
    bench(B3)
    memo = {}
    flag, value = calc.calculateTopPercentIncomeRatio(V3, percent, memo)
    assert flag is True and value == pytest.approx(expected)
    assert ("top5Win_ratio" in memo) == (percent > 0)
    assert ("Low5WinRatio" in memo) == (percent <= 0)


@pytest.mark.parametrize("winners, top", [(100, 6), (20, 2), (19, 1), (1, 1)])
def test_top_percent_takes_one_more_than_the_share(calc, winners, top):
    # Winning days of 1, 2, ... percent of the previous value: the best `top`
    # days against all of them.
    values, v = [("d0", 1.0)], 1.0
    rets = [(i + 1) / 1000.0 for i in range(winners)]
    for i, r in enumerate(rets):
        v = v * (1 + r)
        values.append(("d%d" % (i + 1), v))
    flag, value = calc.calculateTopPercentIncomeRatio(values)
    got = [(b - a) * 1.0 / a for (_, a), (_, b) in zip(values, values[1:])]
    best = sorted(got, reverse=True)[:top]
    assert flag is True
    assert value == pytest.approx(sum(best) * 100.0 / sum(got))


def test_memo_answers_without_computing(calc):
    """A stored value is the answer, whatever the list (an empty one included)."""
    for method, key, stored in [("calculateYield", "yield", 0.5), ("calculateSortino", "sortino", None),
                                ("calculateVolatility", "volatility", "x"), ("calculateBeta", "beta", 7)]:
        assert getattr(calc, method)([], measure_dict={key: stored}) == (True, stored)


def test_seeded_memo_feeds_dependent_measures(calc, bench):
    bench(B3)
    assert calc.calculateSortino(V3, {"annual_yield": 0.1325, "downside_risk": 2.0}) == (True, pytest.approx(0.05))
    assert calc.calculateCalmarRatio(V3, {"annual_yield": 0.2, "max_drawdown": 0.1}) == (True, pytest.approx(2.0))
    assert calc.calculateKellyScore(V3, {"average_win_loss_ratio": 0}) == (False, None)
    flag, annual = calc.calculateAnnualizedReturns(V3, {"yield": 0.21})
    assert flag is True and annual == pytest.approx(1.21 ** 125 - 1)
    # the Sharpe ratio takes no memo for its parts
    assert calc.calculateSharpeRatio(V3, {"volatility": 1.0, "annual_yield": 1.0}) == (True, pytest.approx(SHARPE))


def test_dual_pairs_need_both_keys(calc, bench):
    bench(B3)
    memo = {"alpha+": 1.0}
    flag, pair = calc.calculateDualAlpha(V3, memo)
    assert flag is True and math.isnan(memo["alpha+"]) and math.isnan(memo["alpha-"])
    assert calc.calculateDualBeta(V3, {"beta+": 1.0, "beta-": 2.0}) == (True, (1.0, 2.0))


def test_dual_sides_split_at_the_mean(calc, bench):
    """Benchmark returns 0.1, 0.0, 0.1, 0.0, 0.05 (mean 0.05): the day equal to
    the mean goes with the falling side."""
    days = ["20200102", "20200103", "20200106", "20200107", "20200108", "20200109"]
    closes = [100.0, 110.0, 110.0, 121.0, 121.0, 127.05]
    bench(dict(zip(days, closes)))
    pv = [100.0, 120.0, 120.0, 144.0, 150.0, 165.0]
    value_list = list(zip(days, pv))
    flag, (bplus, bminus) = calc.calculateDualBeta(value_list)
    assert flag is True
    # up days 0103 and 0107: market 0.1, 0.1 -> zero variance, NaN beta
    assert math.isnan(bplus)
    # low days 0106, 0108, 0109: market 0.0, 0.0, 0.05; portfolio 0.0, 150/144-1, 0.1
    m = np.array([0.0, 0.0, 0.05])
    p = np.array([0.0, 150.0 / 144.0 - 1, 0.1])
    assert bminus == pytest.approx(np.cov(m, p)[0, 1] / np.var(m, ddof=1))


def test_treynor_passes_on_the_beta_message(calc, bench, rmod):
    bench(B3)

    class BetaFails(rmod.Ratiometer):
        def calculateBeta(self, value_list, measure_dict=None):
            return False, "why"

    sub = BetaFails()
    sub.logger = calc.logger
    sub.market_price_list, sub.market_ratio_dict = calc.market_price_list, calc.market_ratio_dict
    assert sub.calculateTreynorRatio(V3) == (False, "why")
    assert sub.calculateAlpha(V3) == (False, "calculateBeta error")
