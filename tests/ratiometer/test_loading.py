"""Benchmark loading: prices through the price hook, the trading calendar,
per-index series, the current index, and the failures of a load."""
import logging

import pandas as pd
import pytest

HS300, ZZ500 = "000300.SH", "000905.SH"
DAYS = ["20200102", "20200103", "20200106", "20200107"]


@pytest.fixture
def book(prices):
    prices.closes[HS300] = dict(zip(DAYS, [10.0, 11.0, 12.1, 12.1]))
    prices.closes[ZZ500] = dict(zip(DAYS, [20.0, 19.0, 19.0, 38.0]))
    return prices


def test_load_default_index(calc, book):
    assert calc.load(DAYS[0], DAYS[-1]) == (True, "load ok")
    assert calc.index_code_list == [HS300]
    assert calc.date_list == DAYS
    assert calc.market_price_list == [(d, c) for d, c in zip(DAYS, [10.0, 11.0, 12.1, 12.1])]
    assert [d for d, _ in calc.market_ratio_list] == DAYS[1:]
    assert calc.market_ratio_list[0] == (DAYS[1], pytest.approx(0.1))
    assert set(calc.market_ratio_dict) == set(DAYS[1:])
    assert calc.getBenchMarkValueList() == [] and calc.getAllBenchMarkValueList() == {}
    assert book.calls == [dict(securities=HS300, start_date=DAYS[0], end_date=DAYS[-1], fields=["close"],
                               fq="post")]


@pytest.mark.parametrize("code", [None, "", []])
def test_false_codes_use_the_default(calc, book, code):
    assert calc.load(DAYS[0], DAYS[-1], code) == (True, "load ok")
    assert calc.index_code_list == [HS300]


def test_two_codes_in_order_and_switching(calc, book):
    codes = [HS300, ZZ500]
    assert calc.load(DAYS[0], DAYS[-1], codes) == (True, "load ok")
    assert calc.index_code_list is codes
    assert calc.market_price_list[0] == (DAYS[0], 20.0)
    assert calc.checkAndPreIndexOk(HS300) is True
    assert calc.market_price_list[0] == (DAYS[0], 10.0)
    assert calc.market_price_dict is calc.market_price_dict_dict[HS300]
    before = calc.date_list
    assert calc.checkAndPreIndexOk("399001.SZ") is False
    assert calc.date_list is before


def test_days_off_the_calendar_are_dropped(calc, prices, calendar):
    prices.closes[HS300] = {"20200102": 10.0, "20200104": 99.0, "20200106": 12.0}  # 0104 is a Saturday
    assert calc.load("20200102", "20200106") == (True, "load ok")
    assert calc.date_list == ["20200102", "20200106"]
    assert calc.market_ratio_list == [("20200106", pytest.approx(0.2))]
    assert calendar.calls == 1


def test_no_day_on_the_calendar_still_registers(calc, prices):
    prices.closes[HS300] = {"20200104": 1.0, "20200105": 2.0}
    assert calc.load("20200104", "20200105") == (True, "load ok")
    assert calc.date_list == [] and calc.date_list_dict[HS300] == []


def test_end_on_or_after_today_drops_adjustment_for_good(calc, book):
    today = pd.Timestamp.now().strftime("%Y%m%d")
    calc.load(DAYS[0], today)
    assert calc.fq is None
    calc.load(DAYS[0], DAYS[-1])
    assert book.calls[-1]["fq"] is None


@pytest.mark.parametrize("codes", [[ZZ500, "NOPE"], ["NOPE"]])
def test_a_code_without_prices_ends_the_load(calc, book, codes):
    calc.risk_free_rate = 0.01
    assert calc.load(DAYS[0], DAYS[-1], codes) == (False, "getTargetIndexDateData wrong code:NOPE")
    assert calc.logger.records == []
    assert calc.risk_free_rate == 0.01
    assert (ZZ500 in calc.date_list_dict) == (ZZ500 in codes)


def test_error_labelled_series_is_a_wrong_code(calc, monkeypatch):
    calc.get_index_price = lambda symbol, start_date, end_date: pd.Series({"error_msg": "x"})
    assert calc.load(DAYS[0], DAYS[-1]) == (False, "getTargetIndexDateData wrong code:000300.SH")


def test_price_function_error_is_logged_and_returned(calc):
    def broken(*args, **kwargs):
        raise RuntimeError("no data source")

    calc.hq_api = broken
    flag, text = calc.load(DAYS[0], DAYS[-1])
    assert flag is False
    assert text.startswith("Traceback (most recent call last):\n")
    assert text.rstrip().endswith("RuntimeError: no data source")
    assert calc.logger.texts() == [text]


def test_failed_risk_free_rate_is_only_a_warning(calc, book, rmod):
    class NoRate(rmod.Ratiometer):
        def getRiskFreeRate(self, start_date, end_date):
            return False, "down"

    n = NoRate()
    n.logger = calc.logger
    assert n.load(DAYS[0], DAYS[-1]) == (True, "load ok")
    assert calc.logger.texts() == ["getRiskFreeRate error"]
    assert n.risk_free_rate == 0.0325


def test_risk_free_rate_that_does_not_unpack_fails_the_load(calc, book):
    calc.getRiskFreeRate = lambda s, e: (True, 0.03, "extra")
    flag, text = calc.load(DAYS[0], DAYS[-1])
    assert flag is False and "ValueError: too many values to unpack" in text


def test_raw_load_registers_shared_empty_series(calc):
    assert calc.raw_load([HS300, ZZ500]) == (True, "load ok")
    assert calc.calculate_no_index is True
    assert calc.date_list_dict[HS300] is calc.date_list_dict[ZZ500] is calc.date_list
    assert calc.checkAndPreIndexOk(ZZ500) is True
    assert calc.raw_load() == (True, "load ok") and calc.index_code_list == [HS300]


def test_get_index_price(calc, book):
    closes = calc.get_index_price(HS300, start_date=DAYS[0], end_date=DAYS[1])
    assert list(closes) == [10.0, 11.0]
    empty = calc.get_index_price("NOPE", DAYS[0], DAYS[1])
    assert isinstance(empty, pd.Series) and len(empty) == 0


def test_series_of_other_shapes_are_walked(calc, prices):
    """Tz-aware stamps, integer closes and a Series subclass go through the
    item-by-item walk with each stamp's own date text."""
    class Closes(pd.Series):
        pass

    idx = pd.DatetimeIndex(["2020-01-02 15:00", "2020-01-03 15:00"], tz="Asia/Shanghai")
    calc.get_index_price = lambda symbol, start_date, end_date: Closes([10, 11], index=idx)
    assert calc.load("20200102", "20200103") == (True, "load ok")
    assert calc.market_price_list == [("20200102", 10), ("20200103", 11)]
    assert type(calc.market_price_list[0][1]) is int
    assert calc.market_ratio_list == [("20200103", pytest.approx(0.1))]


def test_stamp_units_give_the_same_dates(calc, prices):
    for unit in ("s", "ms", "us", "ns"):
        idx = pd.DatetimeIndex(["1969-12-31 23:00", "2020-01-02 09:30"]).as_unit(unit)
        calc.get_index_price = lambda symbol, start_date, end_date, idx=idx: pd.Series([1.0, 2.0], index=idx)
        calc.getAllTradeDays = None
        calc.get_all_trade_days = lambda: ["19691231", "20200102"]
        assert calc.load("19691231", "20200102") == (True, "load ok")
        assert calc.date_list == ["19691231", "20200102"], unit


def test_warnings_reach_the_framework_log(rmod, calendar, prices, caplog):
    c = rmod.Ratiometer()
    prices.closes[HS300] = {"20200102": 1.0}
    c.getRiskFreeRate = lambda s, e: (False, None)
    with caplog.at_level(logging.WARNING, logger="ltengine.system"):
        c.load("20200102", "20200102")
    assert [r.getMessage() for r in caplog.records] == ["getRiskFreeRate error"]
