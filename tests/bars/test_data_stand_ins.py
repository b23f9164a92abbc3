"""The in-memory data source and the data proxy the bars are read through:
the data-source services the bar object and the price board rely on."""
import datetime

import numpy as np
import pandas as pd
import pytest

from corvane.mod.stock.data.data_proxy import DataProxy
from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from ltengine.data.memory_data_source import MemoryDataSource

STOCK, ST, IF, INDEX = "000001.XSHE", "000002.XSHE", "IF2401", "000300.XSHG"


def ns(text):
    return pd.Timestamp(text).value


@pytest.fixture(params=["dict", "row"])
def kind(request):
    """Only the in-memory data source is tested here."""
    return request.param


@pytest.mark.parametrize("index_dt, offset, close", [
    (ns("2024-01-03 09:32"), 0, 10.31),
    (ns("2024-01-03 09:32:30"), 0, 10.31),  # the last row at or before the time
    (ns("2024-01-03 09:32"), 1, 10.32),
    (ns("2024-01-03 09:00"), 0, 10.30),  # before the first row: the first
    (ns("2024-01-03 09:31"), -3, 10.30),
    (ns("2024-01-03 15:00"), 1, 10.36),  # past the end: the last
    (ns("2024-01-04 10:00"), 5, 10.36),
])
def test_offset_bars(data_source, index_dt, offset, close):
    row = data_source.get_offset_bars(STOCK, index_dt, "1m", offset)
    assert row["close"] == pytest.approx(close)
    assert list(row) == ["trade_date", "open", "high", "low", "close", "volume", "turnover", "is_paused"]


def test_offset_bars_by_store_letter(data_source):
    assert data_source.get_offset_bars(STOCK, ns("2024-01-03 09:25"), "1d")["open"] == 10.3
    with pytest.raises(NotImplementedError) as caught:
        data_source.get_offset_bars(STOCK, ns("2024-01-03 09:25"), "tick")
    assert caught.value.args == ()
    with pytest.raises(IndexError):
        data_source.get_offset_bars("RB2405", ns("2024-01-03 09:25"), "1m")  # no minute bars at all


def test_is_st_reads_the_daily_row_of_the_moments_day(data_source):
    assert data_source.is_st(ST, ns("2024-01-03 14:59")) == 1
    assert data_source.is_st(STOCK, datetime.datetime(2024, 1, 3, 9, 31)) == 0
    assert data_source.is_st(IF, ns("2024-01-03")) is None  # futures rows have no such field
    with pytest.raises(KeyError):
        data_source.is_st(STOCK, ns("2024-01-06"))


def test_bars_by_time(data_source):
    day = data_source.get_bar(data_source._instruments_dict[STOCK], datetime.datetime(2024, 1, 3, 13, 45), "1d")
    assert day["close"] == 10.6
    minute = data_source._instruments_dict[INDEX]
    assert data_source.get_bar(minute, datetime.datetime(2024, 1, 3, 9, 32), "1m")["close"] == pytest.approx(3400.01)
    assert data_source.get_bar(minute, datetime.datetime(2024, 1, 3, 9, 32, 30), "1m") is None
    assert data_source.get_bar(minute, None, "1m")["close"] == pytest.approx(3400.06)  # the latest
    with pytest.raises(NotImplementedError):
        data_source.get_bar(minute, None, "tick")


def test_records_of_each_kind(data_source, kind):
    record = data_source.get_bar(data_source._instruments_dict[STOCK], datetime.datetime(2024, 1, 3), "1d")
    assert isinstance(record, dict if kind == "dict" else np.void)
    with pytest.raises(ValueError):
        MemoryDataSource([], records="list")


def test_data_proxy(data_source, instrument):
    proxy = DataProxy(data_source)
    assert proxy.instruments(STOCK) is proxy.instruments("平安银行") is instrument(STOCK)
    assert proxy.instruments("nothing") is None and proxy.instruments(None) is None
    assert proxy.get_bar(STOCK, datetime.datetime(2024, 1, 5), "1d") is None
    assert proxy.get_bar("nothing", datetime.datetime(2024, 1, 3), "1d") is None
    assert proxy.get_prev_close(STOCK, datetime.datetime(2024, 1, 3, 15), "1d") == 10.2
    assert np.isnan(proxy.get_prev_close(STOCK, datetime.datetime(2024, 1, 2, 15), "1d"))
    assert proxy.get_prev_settlement(IF, datetime.datetime(2024, 1, 3)) == 3405
    assert proxy.get_settle_price(IF, datetime.date(2024, 1, 3)) == 3428
    assert proxy.get_previous_trading_date(datetime.date(2024, 1, 3)) == datetime.datetime(2024, 1, 2)
    assert proxy.get_previous_trading_date(datetime.date(2024, 1, 2)) is None
    closes = proxy.fast_history(STOCK, 2, "1d", "close", datetime.date(2024, 1, 4))
    assert closes.tolist() == [10.6, 10.6]
    window = proxy.fast_history(STOCK, 5, "1m", ["close", "volume"], datetime.datetime(2024, 1, 3, 9, 33))
    assert window["volume"].tolist() == [100, 101, 102]


def test_public_fund_fee_rates():
    fund = Instrument({"order_book_id": "110022.OF", "symbol": "易方达消费", "type": "PublicFund",
                       "enum_type": INSTRUMENT_TYPE.PUBLIC_FUND, "purchase_fee": 0.015, "redemption_fee": 0.005})
    proxy = DataProxy(MemoryDataSource([fund]))
    assert (proxy.public_fund_commission("110022.OF", True), proxy.public_fund_commission("110022.OF", False)) == \
        (0.015, 0.005)
    with pytest.raises(KeyError):
        proxy.public_fund_commission("nothing", True)
