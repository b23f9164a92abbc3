"""BarObject: one instrument's bar over a dict record or a numpy structured
row, with the values derived from it, the instrument and the run."""
import datetime
import gc
import math

import numpy as np
import pandas as pd
import pytest

from corvane.mod.stock.bar import NAMES, NANDict, BarObject
from ltengine.const import BAR_STATUS, EXECUTION_PHASE, RUN_TYPE
from ltengine.environment import Environment
from ltengine.execution_context import ExecutionContext

STOCK, ST, IF, RB, OPTION, INDEX = "000001.XSHE", "000002.XSHE", "IF2401", "RB2405", "10006001", "000300.XSHG"
DAY = datetime.datetime(2024, 1, 3)
NS = pd.Timestamp(DAY).value
MINUTE = datetime.datetime(2024, 1, 3, 9, 32)
MINUTE_NS = pd.Timestamp(MINUTE).value


def is_nan(v):
    return isinstance(v, float) and math.isnan(v)


@pytest.fixture
def minute_run(run):
    run.config.base.frequency = "1m"
    run.calendar_dt = run.trading_dt = MINUTE
    return run


@pytest.fixture
def stored(run):
    """The bar the data proxy hands out for an instrument at a time."""

    def get(order_book_id, dt=DAY, frequency="1d"):
        return run.data_proxy.get_bar(order_book_id, dt, frequency)

    return get


# --- module constants and class shape --------------------------------------------------

def test_names_and_the_all_nan_record():
    assert NAMES == ["open", "close", "low", "high", "settle", "high_limit", "low_limit", "volume", "turnover",
                     "discount_rate", "acc_net_value", "unit_net_value", "open_interest", "basis_spread",
                     "prev_settle", "datetime"]
    assert list(NANDict) == NAMES
    assert all(v is np.nan for v in NANDict.values())
    assert BarObject.INDEX_MAP == {"IF": "000300.XSHG", "IH": "000016.XSHG", "IC": "000905.XSHG"}
    assert list(BarObject.INDEX_MAP) == ["IF", "IH", "IC"]


def test_namespace_order():
    names = [n for n in vars(BarObject) if n not in ("__module__", "__dict__", "__doc__", "__weakref__")]
    assert names == ["__init__", "daily_bar", "open", "close", "low", "high", "high_limit", "low_limit",
                     "prev_close", "_bar_status", "last", "volume", "turnover", "discount_rate", "acc_net_value",
                     "unit_net_value", "INDEX_MAP", "basis_spread", "settle", "prev_settle", "open_interest",
                     "datetime", "instrument", "symbol", "symbol_alias", "is_trading", "avg_price", "is_st",
                     "is_paused", "mavg", "vwap", "__repr__", "__getitem__"]


@pytest.mark.parametrize("name, text", [
    ("daily_bar", ":return:"), ("open", "[float] 当日开盘价"), ("low", "[float] 截止到当前的最低价"),
    ("high", "[float] 截止到当前的最高价"),
    ("_bar_status", "WARNING: 获取 bar_status 比较耗费性能，而且是lazy_compute，因此不要多次调用！！！！"),
    ("last", "[float] 当前最新价 日级当前最新价为当前open，分钟级当前最新价为close"),
    ("volume", "[float] 截止到当前的成交量"), ("turnover", "[float] 截止到当前的成交额"),
    ("settle", "[float] 结算价（期货专用）"), ("prev_settle", "[float] 昨日结算价（期货专用）"),
    ("open_interest", "[float] 截止到当前的持仓量（期货专用）"), ("symbol", "[str] 交易标的代码"),
    ("symbol_alias", "[str] 合约简称"),
])
def test_help_texts(name, text):
    assert vars(BarObject)[name].__doc__ == "\n        %s\n        " % text


def test_help_texts_of_avg_price_and_undocumented_properties():
    assert BarObject.avg_price.__doc__ == "\n        [float] 成交均价\n        :return:\n        "
    for name in ("close", "high_limit", "low_limit", "prev_close", "basis_spread", "datetime", "instrument",
                 "is_trading", "is_st", "is_paused"):
        assert vars(BarObject)[name].__doc__ is None, name


def test_constructor_fields_in_order(instrument):
    record = {"close": 1.0}
    bar = BarObject(instrument(STOCK), record, DAY)
    assert list(vars(bar).items()) == [("_dt", DAY), ("_data", record), ("_prev_close", None),
                                      ("_prev_settlement", None), ("_basis_spread", None),
                                      ("_instrument", instrument(STOCK))]
    by_name = BarObject(data=record, instrument=instrument(STOCK))
    assert by_name._dt is None and by_name._data is record
    assert BarObject(instrument(STOCK), None)._data is NANDict


@pytest.mark.parametrize("args", [(), (1,), (1, 2, 3, 4)])
def test_constructor_argument_count(args):
    with pytest.raises(TypeError):
        BarObject(*args)


def test_subclass_keeps_its_own_init(instrument):
    class Tagged(BarObject):
        def __init__(self, instrument, data):
            super().__init__(instrument, data, DAY)
            self.tag = "mine"

    bar = Tagged(instrument(STOCK), {"close": 2.0})
    assert (bar.tag, bar.close, bar._dt) == ("mine", 2.0, DAY)


@pytest.mark.parametrize("name", ["open", "close", "last", "is_st", "high_limit", "datetime", "symbol"])
def test_properties_are_read_only(run, stored, name):
    with pytest.raises(AttributeError):
        setattr(stored(STOCK), name, 1)


# --- plain record fields ---------------------------------------------------------------------

def test_plain_fields_read_the_record(run, stored, kind):
    bar = stored(IF)
    assert (bar.open, bar.close, bar.low, bar.high) == (3410, 3430, 3400, 3440)
    assert (bar.volume, bar.turnover, bar.settle, bar.open_interest) == (120, 1.2e8, 3428, 2100)
    assert (bar.symbol, bar.symbol_alias, bar.instrument.order_book_id) == (IF, IF, IF)
    assert bar.is_trading


def test_missing_plain_field_is_the_records_own_error(run, stored, kind):
    with pytest.raises(KeyError if kind != "row" else ValueError, match="discount_rate"):
        stored(STOCK).discount_rate


def test_item_access_reads_instance_attributes(run, stored):
    bar = stored(STOCK)
    assert bar["_data"] is bar._data
    assert bar["_instrument"] is bar.instrument
    with pytest.raises(KeyError, match="open"):
        bar["open"]


def test_item_access_with_a_key_that_replaces_the_instance_dict(instrument):
    bar = BarObject(instrument(STOCK), None, DAY)

    class Key(object):
        def __hash__(self):
            return hash("_dt")  # meets the stored key, so the dict asks __eq__

        def __eq__(self, other):
            bar.__dict__ = {}
            gc.collect()
            return False

    with pytest.raises(KeyError):
        bar[Key()]


# --- the all-NaN bar -------------------------------------------------------------------------

def test_all_nan_bar(run, instrument):
    bar = BarObject(instrument(STOCK), NANDict, DAY)
    for name in ("open", "close", "low", "high", "volume", "turnover", "settle", "open_interest",
                 "discount_rate", "acc_net_value", "unit_net_value", "high_limit", "low_limit", "prev_settle",
                 "basis_spread", "avg_price"):
        assert is_nan(getattr(bar, name)), name
    assert bar.prev_close == 10.2  # from the data proxy: not a field of the record
    assert bar.is_paused is False and bar.is_st is False
    assert not bar.is_trading
    assert bar._bar_status == BAR_STATUS.ERROR
    assert bar.datetime == DAY


def test_all_nan_bar_in_a_minute_run(minute_run, instrument, calls):
    calls.watch(minute_run.data_source, "is_st")
    bar = BarObject(instrument(ST), NANDict)
    # No time to ask the data source about: not ST, and no bar time.
    assert bar.is_st is False
    assert bar.datetime is None
    assert bar._bar_status == BAR_STATUS.ERROR
    assert "NaN BAR" not in repr(bar)
    assert calls.of("is_st") == []


# --- limits ----------------------------------------------------------------------------------

@pytest.mark.parametrize("stored_limit, expected", [(0, np.nan), (np.nan, np.nan), (11.0, 11.0)])
def test_limit_of_zero_or_nan_is_nan(run, instrument, record, stored_limit, expected):
    bar = BarObject(instrument(STOCK), record(high_limit=stored_limit, low_limit=stored_limit))
    for value in (bar.high_limit, bar.low_limit):
        assert (is_nan(value) if is_nan(expected) else value == expected)


def test_daily_run_without_limits_reads_the_bar_itself(run, instrument, record, calls):
    calls.watch(run.data_proxy, "get_bar")
    bar = BarObject(instrument(STOCK), record(close=10.0))
    assert bar.daily_bar is bar
    assert is_nan(bar.high_limit) and is_nan(bar.low_limit)
    assert calls.of("get_bar") == []


def test_minute_run_limits_come_from_the_days_bar(minute_run, stored, calls):
    bar = stored(STOCK, MINUTE, "1m")
    calls.watch(minute_run.data_proxy, "get_bar")
    assert (bar.high_limit, bar.low_limit) == (11.22, 9.18)
    assert bar.high_limit == 11.22
    # Fetched afresh at each read, for the calendar time of the moment.
    assert calls.of("get_bar") == [(STOCK, MINUTE, "1d")] * 3
    assert bar.daily_bar is not bar.daily_bar


def test_minute_run_limits_without_a_daily_bar_are_nan(minute_run, stored):
    minute_run.calendar_dt = datetime.datetime(2024, 1, 5, 9, 32)
    bar = stored(STOCK, MINUTE, "1m")
    assert is_nan(bar.high_limit) and is_nan(bar.low_limit)


def test_minute_run_limits_missing_from_the_days_bar_too_are_nan(minute_run, stored):
    # The index's daily record has no limits either: the default 0, so NaN.
    bar = stored(INDEX, MINUTE, "1m")
    assert is_nan(bar.high_limit) and is_nan(bar.low_limit)


# --- previous close, settlement, basis spread ------------------------------------------------------

def test_prev_close_from_the_record_never_asks(run, stored, calls):
    calls.watch(run.data_proxy, "get_prev_close")
    assert stored(STOCK).prev_close == 10.2
    assert calls.of("get_prev_close") == []


def test_prev_close_asked_once_per_bar(minute_run, stored, calls):
    calls.watch(minute_run.data_proxy, "get_prev_close")
    bar = stored(STOCK, MINUTE, "1m")
    assert (bar.prev_close, bar.prev_close) == (10.2, 10.2)
    assert calls.of("get_prev_close") == [(STOCK, MINUTE, "1m")]
    assert stored(STOCK, MINUTE, "1m").prev_close == 10.2
    assert len(calls.of("get_prev_close")) == 2


def test_prev_close_none_is_asked_again(run, instrument, record, calls):
    calls.watch(run.data_proxy, "get_prev_close", answer=lambda *a: None)
    bar = BarObject(instrument(STOCK), record(close=1.0))
    assert bar.prev_close is None and bar.prev_close is None
    assert len(calls.of("get_prev_close")) == 2


def test_prev_settle(minute_run, stored, calls):
    calls.watch(minute_run.data_proxy, "get_prev_settlement")
    assert stored(IF).prev_settle == 3405  # the daily record has it
    bar = stored(IF, MINUTE, "1m")
    assert (bar.prev_settle, bar.prev_settle) == (3405, 3405)
    assert calls.of("get_prev_settlement") == [(IF, MINUTE)]


def test_basis_spread_of_an_index_future_in_paper_trading(minute_run, stored, calls, in_memory_only):
    minute_run.config.base.run_type = RUN_TYPE.PAPER_TRADING
    bar = stored(IF, MINUTE, "1m")
    calls.watch(minute_run.data_proxy, "get_bar")
    # The cash index's latest minute bar closes at 3400.06.
    assert bar.basis_spread == pytest.approx(3410.01 - 3400.06)
    assert bar.basis_spread == pytest.approx(3410.01 - 3400.06)
    assert calls.of("get_bar") == [(INDEX, None, "1m")]


def test_basis_spread_of_another_family_is_nan_once(run, stored, calls):
    run.config.base.run_type = RUN_TYPE.PAPER_TRADING
    bar = stored(RB)
    calls.watch(run.data_proxy, "get_bar")
    assert is_nan(bar.basis_spread) and is_nan(bar.basis_spread)
    assert bar._basis_spread is not None
    assert calls.of("get_bar") == []


@pytest.mark.parametrize("order_book_id, run_type", [(STOCK, RUN_TYPE.PAPER_TRADING), (IF, RUN_TYPE.BACKTEST)])
def test_basis_spread_missing_outside_paper_traded_futures(run, stored, kind, order_book_id, run_type):
    run.config.base.run_type = run_type
    with pytest.raises(KeyError if kind != "row" else ValueError):
        stored(order_book_id).basis_spread


def test_basis_spread_from_the_record(run, instrument, record):
    assert BarObject(instrument(STOCK), record(basis_spread=1.5)).basis_spread == 1.5


# --- flags, last price, time --------------------------------------------------------------------

def test_st_and_paused_flags_of_stocks(run, stored):
    assert (stored(ST).is_st, stored(STOCK).is_st) == (True, False)
    paused = stored(STOCK, datetime.datetime(2024, 1, 4))
    assert (paused.is_paused, stored(STOCK).is_paused) == (True, False)


@pytest.mark.parametrize("flag", [1, "not a number"])
def test_futures_are_never_st_or_paused(run, instrument, record, flag):
    bar = BarObject(instrument(IF), record(is_st=flag, is_paused=flag, close=1.0))
    assert bar.is_st is False and bar.is_paused is False


def test_unreadable_flag_of_a_stock_fails(run, instrument, record):
    bar = BarObject(instrument(STOCK), record(is_st="not a number", is_paused="not a number"))
    with pytest.raises(ValueError):
        bar.is_st
    with pytest.raises(ValueError):
        bar.is_paused


def test_flags_default_to_off_when_the_record_lacks_them(run, instrument, record):
    bar = BarObject(instrument(STOCK), record(close=1.0))
    assert bar.is_st is False and bar.is_paused is False


def test_minute_run_st_flag_asks_the_data_source(minute_run, stored, calls):
    calls.watch(minute_run.data_source, "is_st")
    assert stored(ST, MINUTE, "1m").is_st is True
    assert stored(STOCK, MINUTE, "1m").is_st is False
    assert calls.of("is_st") == [(ST, MINUTE_NS), (STOCK, MINUTE_NS)]


@pytest.mark.parametrize("frequency, order_book_id, expected_field", [
    ("1d", STOCK, "open"), ("1m", STOCK, "close"), ("1d", OPTION, "open"), ("1m", OPTION, "open"),
])
def test_last(run, instrument, record, frequency, order_book_id, expected_field):
    run.config.base.frequency = frequency
    bar = BarObject(instrument(order_book_id), record(open=1.0, close=2.0))
    assert bar.last == getattr(bar, expected_field)


class _FixedFrequency(object):
    def __get__(self, obj, owner=None):
        return "1m"

    def __set__(self, obj, value):
        raise AttributeError("read-only")


def _new_frequency(run):
    run.config.base.frequency = "1m"


def _new_base(run):
    run.config.base = type(run.config.base)({"frequency": "1m"})


def _new_config(run):
    run.config = type(run.config)({"base": {"frequency": "1m"}})


def _new_environment(run):
    Environment({"base": {"frequency": "1m"}})


def _base_dict_replaced(run):
    run.config.base.__dict__ = {"frequency": "1m"}


def _class_descriptor(run):
    section = type("Section", (type(run.config.base),), {})
    base = run.config.base = section({"frequency": "1d"})
    assert BarObject(None, {"open": 1.0, "close": 2.0}).last == 1.0  # read once as "1d"
    section.frequency = _FixedFrequency()
    assert base.__dict__["frequency"] == "1d"


@pytest.mark.parametrize("change", [_new_frequency, _new_base, _new_config, _new_environment, _base_dict_replaced,
                                    _class_descriptor])
def test_run_frequency_is_read_anew_at_each_read(run, instrument, record, change):
    bar = BarObject(instrument(STOCK), record(open=1.0, close=2.0))
    assert bar.last == 1.0
    change(run)
    assert bar.last == 2.0


def test_datetime_given_is_returned_unchanged(run, instrument):
    dt = datetime.datetime(2024, 1, 3, 9, 31)
    assert BarObject(instrument(STOCK), {}, dt).datetime is dt


@pytest.mark.parametrize("frequency, order_book_id, expected", [
    ("1d", OPTION, datetime.datetime(2024, 1, 2)), ("1m", OPTION, DAY), ("1d", STOCK, DAY),
])
def test_datetime_from_the_record(run, instrument, record, frequency, order_book_id, expected):
    run.config.base.frequency = frequency
    bar = BarObject(instrument(order_book_id), record(date=pd.Timestamp("2024-01-02").value, trade_date=NS))
    assert bar.datetime == expected
    assert type(bar.datetime) is datetime.datetime


# --- averages and status ----------------------------------------------------------------------------

@pytest.mark.parametrize("volume, turnover, expected", [(0, 0, 0), (200, 2100.0, 10.5)])
def test_avg_price(run, instrument, record, volume, turnover, expected):
    value = BarObject(instrument(STOCK), record(volume=volume, turnover=turnover)).avg_price
    assert value == expected
    assert (type(value) is int) == (volume == 0)  # no division: the int 0, not 0.0 or NaN


@pytest.mark.parametrize("fields, expected", [
    ({"close": 11.0, "high_limit": 11.0, "low_limit": 9.0}, BAR_STATUS.LIMIT_UP),
    ({"close": 10.0, "high_limit": 10.0, "low_limit": 10.0}, BAR_STATUS.LIMIT_UP),
    ({"close": 9.0, "high_limit": 11.0, "low_limit": 9.0}, BAR_STATUS.LIMIT_DOWN),
    ({"close": 10.0, "high_limit": 11.0, "low_limit": 9.0}, BAR_STATUS.NORMAL),
    ({"close": np.nan, "high_limit": 11.0, "low_limit": 9.0}, BAR_STATUS.NORMAL),
    ({"close": 10.0, "high_limit": 0, "low_limit": 9.0}, BAR_STATUS.ERROR),
    ({"close": 10.0, "high_limit": 11.0, "low_limit": 9.0, "is_st": 1}, BAR_STATUS.ERROR),
])
def test_bar_status(run, instrument, record, fields, expected):
    assert BarObject(instrument(STOCK), record(**fields))._bar_status == expected


def test_bar_status_of_stored_bars(run, stored):
    assert stored(STOCK)._bar_status == BAR_STATUS.NORMAL
    assert stored(ST)._bar_status == BAR_STATUS.ERROR


def test_mavg_and_vwap_over_daily_bars(run, stored):
    bar = stored(STOCK)
    # Up to the calendar time 2024-01-03 15:00: the closes 10.2 and 10.6.
    assert bar.mavg(2) == pytest.approx(10.4)
    assert bar.mavg(2, "day") == bar.mavg(2, "1d") == bar.mavg(intervals=2, frequency="1d")
    assert bar.vwap(2) == pytest.approx((10.2 * 1000 + 10.6 * 2000) / 3000)


@pytest.mark.parametrize("frequency, phase, expected_end", [
    ("1d", EXECUTION_PHASE.ON_BAR, datetime.datetime(2024, 1, 2)),
    ("1m", EXECUTION_PHASE.ON_BAR, MINUTE),
    ("minute", EXECUTION_PHASE.ON_BAR, MINUTE),
    ("1m", EXECUTION_PHASE.BEFORE_TRADING, datetime.datetime(2024, 1, 2)),
])
def test_history_end_in_a_minute_run(minute_run, stored, calls, frequency, phase, expected_end):
    history = np.array([(10.0, 5.0)], dtype=[("close", "f8"), ("volume", "f8")])
    calls.watch(minute_run.data_proxy, "fast_history",
                answer=lambda *a: history["close"] if a[3] == "close" else history)
    bar = stored(STOCK, MINUTE, "1m")
    with ExecutionContext.in_phase(phase):
        assert (bar.mavg(3, frequency), bar.vwap(3, frequency)) == (10.0, 10.0)
    unit = "1m" if frequency in ("1m", "minute") else "1d"
    assert calls.of("fast_history") == [(STOCK, 3, unit, "close", expected_end),
                                        (STOCK, 3, unit, ["close", "volume"], expected_end)]


def test_daily_run_before_trading_ends_at_the_previous_trading_date(run, stored, calls):
    calls.watch(run.data_proxy, "fast_history")
    with ExecutionContext.in_phase(EXECUTION_PHASE.BEFORE_TRADING):
        assert stored(STOCK).mavg(5) == 10.2
    assert calls.of("fast_history")[0][-1] == datetime.datetime(2024, 1, 2)


def test_vwap_of_bars_without_volume_is_int_zero(run, stored):
    run.calendar_dt = datetime.datetime(2024, 1, 4, 15)
    bar = stored(STOCK, datetime.datetime(2024, 1, 4))
    assert bar.vwap(1) == 0 and type(bar.vwap(1)) is int


# --- text form ----------------------------------------------------------------------------------------

def test_text_form_of_an_st_stock(run, stored):
    text = repr(stored(ST))
    assert text.startswith("Bar(symbol: '000002.XSHE', datetime: datetime.datetime(2024, 1, 3, 0, 0), ")
    assert text.endswith(", is_st: True, is_paused: False, error: 'DATA UNAVAILABLE' NaN BAR)")
    assert "open:" not in text


def test_text_form_of_a_stock_lists_the_records_shown_fields(run, instrument, kind, record):
    bar = BarObject(instrument(STOCK), record(trade_date=NS, close=10.5, high_limit=11.0, low_limit=9.0,
                                              prev_close=10.0, volume=100.0, turnover=1050.0, settle=1.0))
    r = repr if kind != "row" else (lambda v: repr(np.float64(v)))
    assert repr(bar) == (
        "Bar(symbol: '000001.XSHE', datetime: datetime.datetime(2024, 1, 3, 0, 0), high_limit: %s, "
        "low_limit: %s, prev_close: %s, avg_price: %s, is_st: False, is_paused: False, close: 10.5, "
        "high_limit: 11.0, low_limit: 9.0, prev_close: 10.0, volume: 100.0, turnover: 1050.0)"
        % (r(11.0), r(9.0), r(10.0), r(10.5)))


def test_text_form_of_a_future_in_a_daily_run(run, stored):
    text = repr(stored(IF))
    assert ", avg_price: " in text and ", settle: " in text and ", prev_settle: " in text
    assert "is_st" not in text
    run.config.base.frequency = "1m"
    assert "settle" not in repr(stored(IF)).split(", open:")[0]
