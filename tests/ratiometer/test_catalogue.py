"""The calculator's fields, its catalogue of measures and its documentation."""
import inspect

import pytest

CATALOGUE = [
    "standard", "win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha", "win_loss_ratio",
    "beta", "sharpe_ratio", "information_ratio", "volatility", "benchmark_volatility", "max_volatility",
    "trade_times", "win_times", "loss_times", "average_loss_yield", "average_win_yield", "average_win_loss_ratio",
    "top5Win_ratio", "beta+", "beta-", "alpha+", "alpha-", "treynor_ratio", "kelly_score", "calmar_ratio",
    "benchmark_annual_yield", "benchmark_yield", "yield", "tracking_error", "downside_risk", "sortino",
    "average_yield", "average_extra_yield", "exceed_annual_yield", "stock_score", "futures_score",
]


def test_new_calculator_fields(rmod, calc):
    fresh = rmod.Ratiometer()
    assert list(vars(fresh))[:8] == ["index_code_list", "market_ratio_dict", "market_price_dict",
                                     "market_price_list", "market_value_list", "market_ratio_list", "date_list",
                                     "market_ratio_dict_dict"]
    assert fresh.index_code_list == [] and fresh.date_list == [] and fresh.market_price_dict == {}
    assert fresh.hq_api is rmod.get_price
    assert fresh.logger is rmod.system_log
    assert (fresh.fq, fresh.default_index, fresh.calculate_no_index, fresh.calendarDays) == (
        "post", "000300.SH", False, None)
    assert fresh.risk_free_rate == 0.0325 and type(fresh.risk_free_rate) is float
    for lazy in ("percent_key_list", "measure_name_dict", "measure_descp"):
        assert not hasattr(fresh, lazy)
    assert type(rmod.Ratiometer).__name__ == "type" and rmod.Ratiometer.__bases__ == (object,)


def test_catalogue_order_and_methods(calc):
    assert calc.getAllMeaureList() is calc.measure_list
    assert calc.measure_list == CATALOGUE
    assert list(calc.measure_function)[:4] == ["standard", "alpha", "alpha+", "alpha-"]
    assert sorted(calc.measure_function) == sorted(CATALOGUE)
    assert calc.getMeasureFunction("alpha+") == calc.getMeasureFunction("alpha-") == calc.calculateDualAlpha
    assert calc.getMeasureFunction("beta+") == calc.getMeasureFunction("beta-") == calc.calculateDualBeta
    assert calc.getMeasureFunction("top5Win_ratio") == calc.calculateTopPercentIncomeRatio
    assert len({f.__name__ for f in calc.measure_function.values()}) == 36


@pytest.mark.parametrize("key", ["RatioList", "Alpha", "", None])
def test_unknown_measure_has_no_function(calc, key):
    assert calc.getMeasureFunction(key) is None


def test_unhashable_measure_is_a_type_error(calc):
    with pytest.raises(TypeError):
        calc.getMeasureFunction(["alpha"])


def test_names_descriptions_and_percent_keys(calc):
    names = calc.getMeasureNameDict()
    assert names is calc.measure_name_dict and len(names) == 38
    assert list(names)[:5] == ["standard", "yield", "annual_yield", "average_yield", "win_rate"]
    assert names["top5Win_ratio"] == "前5%收益占比" and names["benchmark_annual_yield"] == "沪深300基准年收益率"
    assert calc.getMeasureNameDict() is not names
    descp = calc.getMeasureDescription()
    assert descp is calc.measure_descp and len(descp) == 38 and list(descp)[-1] == "futures_score"
    assert descp["treynor_ratio"] == "含有系统风险的考虑, T = [策略年化收益率 − 策略无风险收益] / beta"
    assert "f = p – q/b" in descp["kelly_score"]
    first, second = calc.getPercentKeyList(), calc.getPercentKeyList()
    assert first == second == ["win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha"]
    assert first is not second and calc.percent_key_list is second
    assert calc.clearMeasure() is None


@pytest.mark.parametrize("method, doc", [
    ("getAllMeaureList", "\n        现在支持的指标\n        "),
    ("getPercentKeyList", "返回需要转换为百分比的字段名称"),
    ("getWhiteMeasureList", "获取需要计算的指标列表，顺序很重要"),
    ("raw_load", "如果无需计算指数相关指标，可直接调用该函数加快速度"),
    ("modValueList", "删除与指数不一样的日期, 如果无指数数据直接返回"),
    ("countCalendarDays", "计算开始和计算之间内的交易天数"),
    ("calculateMaxDrawdown", "\n        计算最大回撤率:value_list=[(date, value), (date, value)]\n        "),
    ("calculateSharpeRatio", "\n        计算夏普律\n        "),
    ("calculateDualBeta", "\n        计算beta的几种形式，\n        正确返回True, (beta+, beta-)\n        错误返回False, None\n        "),
    ("calculateTrackingError",
     "\n        计算跟踪误差 =\n        跟踪误差是指组合收益率与基准收益率(大盘指数收益率)之间的差异的收益率标准差。\n        "),
    ("__init__", None),
    ("clearMeasure", None),
    ("load", None),
    ("_Ratiometer__calculateBetaMeta", None),
])
def test_docstrings(rmod, method, doc):
    assert getattr(rmod.Ratiometer, method).__doc__ == doc


@pytest.mark.parametrize("method, params", [
    ("batchMeasure", ["value_list", "white_list", "black_list", "measure_dict"]),
    ("calculateAlpha", ["value_list", "market_value_list", "measure_dict"]),
    ("calculateTopPercentIncomeRatio", ["value_list", "percent", "measure_dict"]),
    ("getShouyiList", ["value_list", "ratio", "measure_dict"]),
    ("simulateBenchMark", ["cache", "buy_commission", "sell_commission"]),
    ("load", ["start_date_str", "end_date_str", "index_code"]),
])
def test_signatures(rmod, method, params):
    sig = inspect.signature(getattr(rmod.Ratiometer, method))
    assert list(sig.parameters)[1:] == params


@pytest.mark.parametrize("call", [
    lambda c: c.calculateYield(),
    lambda c: c.calculateYield([], None, None),
    lambda c: c.calculateYield([], measure=None),
    lambda c: c.calculateYield([], value_list=[]),
    lambda c: c.batchMeasure(),
    lambda c: c.getAllMeaureList(1),
    lambda c: c.load("20200101"),
    lambda c: type(c)(1),
    lambda c: type(c)(fq="pre"),
])
def test_bad_calls_raise_type_error(calc, call):
    with pytest.raises(TypeError):
        call(calc)


def test_subclass_overrides_are_in_the_table(rmod, calendar, prices):
    class Mine(rmod.Ratiometer):
        def calculateYield(self, value_list, measure_dict=None):
            return True, 42.0

    m = Mine()
    assert m.measure_function["yield"] == m.calculateYield
    assert m.calculateAnnualizedReturns([("20200102", 1.0), ("20200106", 1.0)])[1] == pytest.approx(43.0 ** 125 - 1)
