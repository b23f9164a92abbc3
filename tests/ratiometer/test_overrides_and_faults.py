"""A stock-market style subclass that replaces the data hooks, calls through
`self`, and the faults that are mended: only ordinary errors become failure
pairs, and a loss beyond everything annualises to NaN."""
import math

import pandas as pd
import pytest

D = ["20200102", "20200103", "20200106", "20200107"]


@pytest.fixture
def stock_class(rmod, calendar):
    """Like the stock variant: a list-taking price function and the STOCK calendar."""
    listed = {}

    def get_price_stock(codes, start_date=None, end_date=None, fields=None, fq=None):
        listed.setdefault("calls", []).append((codes, fq))
        idx = pd.DatetimeIndex([pd.Timestamp(d) for d in D])
        return {c: pd.DataFrame({"close": [100.0, 101.0, 99.0, 103.0]}, index=idx) for c in codes}

    class RatiometerSTOCK(rmod.Ratiometer):
        def __init__(self):
            super(RatiometerSTOCK, self).__init__()
            self.hq_api = get_price_stock
            self.fq = "pre"

        def get_index_price(self, symbol, start_date, end_date):
            table = self.hq_api([symbol], start_date=start_date, end_date=end_date, fields=["close"], fq=self.fq)[symbol]
            return pd.Series() if table.empty else table["close"]

        def get_all_trade_days(self):
            return rmod.getAllTradeDays("STOCK")

    RatiometerSTOCK.listed = listed
    return RatiometerSTOCK


def test_stock_subclass_loads_and_evaluates(stock_class, calendar):
    s = stock_class()
    assert (s.fq, s.default_index, s.risk_free_rate) == ("pre", "000300.SH", 0.0325)
    assert s.load(D[0], D[-1]) == (True, "load ok")
    assert stock_class.listed["calls"] == [(["000300.SH"], "pre")]
    flag, result = s.batchMeasure([(d, v) for d, v in zip(D, [1.0, 1.1, 1.0, 1.2])], ["alpha", "beta", "yield"])
    assert flag is True and set(result["000300.SH"]) == {"alpha", "beta", "yield"}
    assert calendar.calls >= 2   # the load and the trading-day count both asked the subclass hook


def test_calls_go_through_self(rmod, calendar, prices):
    seen = []

    class Spy(rmod.Ratiometer):
        def getShouyiList(self, value_list, ratio=True, measure_dict=None):
            seen.append(ratio)
            return super().getShouyiList(value_list, ratio, measure_dict=measure_dict)

        def _Ratiometer__calculateBetaMeta(self, market_ratio_list, portfoilo_ratio_list):
            seen.append("beta")
            return True, 1.5

    s = Spy()
    s.market_ratio_dict = {D[1]: 0.1, D[2]: 0.2}
    vl = [(D[0], 1.0), (D[1], 2.0), (D[2], 3.0)]
    s.calculateWinTimes(vl, {})
    assert s.calculateBeta(vl) == (True, 1.5)
    assert seen == [False, "beta"]


class Stop(BaseException):
    pass


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, Stop])
def test_interrupts_are_not_turned_into_results(rmod, calendar, prices, exc):
    class Interrupted(rmod.Ratiometer):
        def getShouyiList(self, value_list, ratio=True, measure_dict=None):
            raise exc()

    c = Interrupted()
    c.raw_load()
    with pytest.raises(exc):
        c.batchMeasure([(D[0], 1.0), (D[1], 2.0)])
    with pytest.raises(exc):
        c.calculateVolatility([(D[0], 1.0), (D[1], 2.0)])
    c.hq_api = lambda *a, **k: (_ for _ in ()).throw(exc())
    with pytest.raises(exc):
        c.load(D[0], D[1])


def test_ordinary_errors_still_become_results(calc):
    calc.hq_api = lambda *a, **k: 1 / 0
    flag, text = calc.load(D[0], D[1])
    assert flag is False and "ZeroDivisionError" in text


def test_loss_beyond_everything_is_nan_not_complex(bench, calc):
    bench({d: 100.0 for d in D})
    vl = [(D[0], 100.0), (D[1], 60.0), (D[2], -10.0), (D[3], -30.0)]   # -130 % over 3 trading days
    flag, annual = calc.calculateAnnualizedReturns(vl)
    assert flag is True and type(annual) is float and math.isnan(annual)
    flag, result = calc.batchMeasure(vl, ["annual_yield", "sharpe_ratio", "alpha", "calmar_ratio",
                                          "exceed_annual_yield", "futures_score", "sortino", "yield"])
    values = result["000300.SH"]
    assert values["yield"] == -1.3
    for k in ("annual_yield", "sharpe_ratio", "alpha", "calmar_ratio", "exceed_annual_yield", "futures_score",
              "sortino"):
        assert values[k] is None, k
    assert calc.logger.records == []


def test_whole_periods_of_a_loss_stay_real(bench, calc):
    """An integral exponent has a real power: -120 % over two trading days."""
    bench({d: 100.0 for d in D[:3]})
    flag, annual = calc.calculateAnnualizedReturns([(D[0], 100.0), (D[1], 50.0), (D[2], -20.0)])
    assert annual == pytest.approx((-0.2) ** 125 - 1)
