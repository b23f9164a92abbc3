"""Trading-day counts, the risk-free rate, date texts and backtest-report readers."""
import pytest


@pytest.mark.parametrize("start, end, expected", [
    ("20200102", "20200103", (True, 1)),
    ("20200104", "20200106", (True, 1)),     # Saturday to Monday: the start counts once
    ("20200102", "20200106", (True, 2)),
    ("20200102", "20200102", (False, "no trading days")),
    ("20200106", "20200102", (False, "no trading days")),
])
def test_count_calendar_days(calc, start, end, expected):
    assert calc.countCalendarDays(start, end) == expected
    assert calc.calendarDays == (expected[1] if expected[0] else None)


def test_count_is_cached_for_good(calc, calendar):
    assert calc.countCalendarDays("20200102", "20200103") == (True, 1)
    assert calc.countCalendarDays("20200102", "20201231") == (True, 1)
    assert calendar.calls == 1


def test_count_reports_calendar_errors(calc, calendar):
    calendar.days = None
    flag, text = calc.countCalendarDays("20200102", "20200103")
    assert flag is False and "TypeError" in text


def test_calendar_hook_hands_out_fresh_lists(calc):
    first = calc.get_all_trade_days()
    first.append("x")
    assert "x" not in calc.get_all_trade_days()


def test_risk_free_rate(calc):
    assert calc.getRiskFreeRate("a", "b") == (True, 0.0325)
    del calc.risk_free_rate
    flag, text = calc.getRiskFreeRate("a", "b")
    assert flag is False and "AttributeError" in text


@pytest.mark.parametrize("text, expected", [
    ("20200102", "2020-01-02 00:00:00"),
    ("20200102,20200103", "2020-01-02 00:00:00"),
    ("2020", "2020-- 00:00:00"),
    ("2020010299", "2020-01-02 00:00:00"),
])
def test_norm2standar(calc, text, expected):
    assert calc.norm2standar(text) == expected


def test_norm2standar_needs_text(calc):
    with pytest.raises(TypeError):
        calc.norm2standar(b"20200102")


def test_value_list_from_report(calc):
    doc = {"everydayIncomeStr": "20200102;1.5,20200103;2,"}
    assert calc.getValueListFromBackTestJson(doc) == (True, [("20200102", 1.5), ("20200103", 2.0)])


@pytest.mark.parametrize("doc", [{}, {"everydayIncomeStr": "20200102;1;2"}, {"everydayIncomeStr": "d;x"}])
def test_value_list_from_bad_report(calc, doc):
    flag, text = calc.getValueListFromBackTestJson(doc)
    assert flag is False and text.startswith("Traceback")


@pytest.mark.parametrize("method, doc, expected", [
    ("minIncomeRatio", {"minIncome": -500, "averageLoseYield": -100, "lossesTimes": 10}, (True, 50.0)),
    ("minIncomeRatio", {"minIncome": -500, "averageLoseYield": -100, "lossesTimes": 0}, (False, None)),
    ("minIncomeRatio", {"minIncome": -500, "averageLoseYield": -0.0, "lossesTimes": 3}, (False, None)),
    ("minIncomeRatio", {"averageLoseYield": -100, "lossesTimes": 10}, (False, None)),
    ("maxIncomeRatio", {"maxIncome": 30, "averageProfitYield": 10, "profitTimes": 6}, (True, 50.0)),
    ("maxIncomeRatio", {"maxIncome": "x", "averageProfitYield": 10, "profitTimes": 6}, (False, None)),
])
def test_income_ratios(calc, method, doc, expected):
    assert getattr(calc, method)(doc) == expected
