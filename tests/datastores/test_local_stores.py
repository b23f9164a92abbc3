"""The local stores over the sample market: calendar, bars, history,
dividends, extra tables and the instrument file."""
import datetime
import os
import pickle

import numpy as np
import pandas as pd
import pytest

from corvane.mod.loomtide.data import local_tables
from corvane.mod.loomtide.data.extra_bcolz_store import ExtraBcolzStore
from corvane.mod.loomtide.data.instrument_store import InstrumentStore, load_records
from corvane.mod.loomtide.data.trading_dates_store import TradingDatesStore
from corvane.mod.stock.data.dividend_store import DividendStore
from corvane.mod.stock.data.history_loader import HistoryLoader
from corvane.mod.stock.data.stock_bar_data_store import StockBarBcolzStore
from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument


def ns(text):
    return pd.Timestamp(text).value


@pytest.fixture(scope="module")
def daily(sample_info_path):
    return StockBarBcolzStore("daily", {})


@pytest.fixture(scope="module")
def minute(sample_info_path):
    return StockBarBcolzStore("minute", {})


def test_calendar(sample_info_path):
    store = TradingDatesStore(os.path.join(sample_info_path, "stock", "trading_dates.bcolz"), "stock")
    days = store.get_trading_calendar()
    assert isinstance(days, pd.DatetimeIndex) and days.dtype == "datetime64[ns]"
    assert days.is_monotonic_increasing and (days == days.normalize()).all()
    assert days[0] == pd.Timestamp("2021-01-04") and days[-1] == pd.Timestamp("2024-06-28")
    closed = ["2021-02-12", "2022-10-07", "2023-01-24", "2024-02-09", "2024-05-01", "2023-06-23"]
    assert not any(pd.Timestamp(d) in days for d in closed)
    assert (days.day_of_week < 5).all()
    with pytest.raises(FileNotFoundError):
        TradingDatesStore(os.path.join(sample_info_path, "nothing.bcolz"), "stock")


def test_daily_bar_answers_for_any_moment_of_its_day(daily):
    noon = daily.get_bar("600036.XSHG", ns("2023-07-07 13:45"))
    assert noon == daily.get_bar("600036.XSHG", ns("2023-07-07"))
    assert noon["trade_date"] == ns("2023-07-07") and list(noon) == daily.fields
    assert daily.get_bar("600036.XSHG", ns("2023-07-08")) is None  # a Saturday
    assert daily.get_bar("nothing", ns("2023-07-07")) is None


def test_minute_bar_answers_for_its_own_minute(minute):
    assert minute.get_bar("000001.XSHE", ns("2024-06-28 09:31"))["trade_date"] == ns("2024-06-28 09:31")
    assert minute.get_bar("000001.XSHE", ns("2024-06-28 09:31:30")) is None
    assert minute.get_bar("000001.XSHE", ns("2024-06-28 12:00")) is None


def test_rows_of_get_bars(daily, minute):
    grid = daily.get_bars("000001.XSHE", ns("2024-01-02"))
    assert grid.ndim == 2 and grid.shape[1] == len(daily.fields)
    assert grid[-1, 0] == ns("2024-06-28") and isinstance(grid[-1, 0], int)
    times = minute.get_bars("000001.XSHE", ns("2024-06-28"), ["trade_date"])
    assert times.dtype == np.int64 and (np.diff(times) > 0).all()
    assert daily.get_bars("nothing", 0).shape == (0, len(daily.fields))


@pytest.mark.parametrize("name", ["", ".", "..", "../daily", "/etc", "a/b", "a\x00b", os.sep + "x"])
def test_unsafe_table_names_are_never_opened(daily, name, monkeypatch):
    opened = []
    monkeypatch.setattr(local_tables.bcolz, "open", lambda *a, **k: opened.append(a))
    assert local_tables.table_path(daily.path, name) is None
    assert daily.get_bar(name, 0) is None and len(daily.get_bars(name, 0)) == 0
    assert opened == []


def test_corporate_actions_and_flags(daily):
    st = daily.get_bars("600656.XSHG", 0, ["is_st"])
    assert (st == 1).all()
    paused = daily.get_columns("000166.XSHE")["is_paused"]
    times = daily.get_times("000166.XSHE")
    paused_days = pd.to_datetime(times[paused == 1])
    assert paused_days[0] == pd.Timestamp("2023-03-01") and paused_days[-1] == pd.Timestamp("2023-03-31")
    up = daily.get_bar("300750.XSHE", ns("2022-05-05"))
    down = daily.get_bar("601988.XSHG", ns("2024-06-27"))
    assert up["close"] == up["high_limit"] and round(up["high_limit"] / up["prev_close"], 2) == 1.2
    assert down["close"] == down["low_limit"]
    before, at = daily.get_bar("600519.XSHG", ns("2022-06-15")), daily.get_bar("600519.XSHG", ns("2022-06-16"))
    assert at["prev_close"] == round(before["close"] * 0.5, 2) and at["factor"] == 2 * before["factor"]


@pytest.mark.parametrize("store, order_book_id, key", [
    ("daily_futures", "IF2406", "trade_date"),
    ("daily_option", "10007001", "date"),
    ("daily_fund", "510050.XSHG", "trade_date"),
    ("daily_repo", "204001.XSHG", "trade_date"),
    ("minute_option", "10007003", "trade_date"),
    ("minute_repo", "204001.XSHG", "trade_date"),
])
def test_every_kind_has_bars(sample_info_path, store, order_book_id, key):
    bars = StockBarBcolzStore(store, {})
    assert bars.fields[0] == key and len(bars.get_times(order_book_id)) > 0


def test_futures_carry_settlement_and_night_minutes(sample_info_path):
    bar = StockBarBcolzStore("daily_futures", {}).get_bar("IF2406", ns("2024-06-21"))
    assert bar["settle"] > 0 and bar["prev_settle"] > 0
    times = pd.to_datetime(StockBarBcolzStore("minute_futures", {}).get_times("RB2410"))
    assert pd.Timestamp("2024-06-27 21:01") in times and pd.Timestamp("2024-06-28 09:31") in times


class TestHistory:
    @pytest.fixture
    def loader(self, daily):
        return HistoryLoader(daily, DividendStore())

    def test_window_up_to_the_end(self, loader):
        got = loader.history("000001.XSHE", ns("2024-06-28"), 3, 1, ["close"])
        assert pd.to_datetime(got["index"]).strftime("%m-%d").tolist() == ["06-26", "06-27", "06-28"]
        assert list(got["data"]) == ["close"] and len(got["data"]["close"]) == 3

    def test_range_from_a_start(self, loader):
        got = loader.history("000001.XSHE", ns("2024-06-28"), None, 1, "close", False, None, ns("2024-06-20"))
        assert len(got["index"]) == 7
        assert len(loader.history("000001.XSHE", ns("2024-06-28"), 0, 1, None, start=ns("2024-06-27"))["index"]) == 2

    def test_suspended_bars_left_out(self, loader):
        kept = loader.history("000166.XSHE", ns("2023-04-03"), 5, 1, ["close"], True)
        assert pd.to_datetime(kept["index"])[-2] == pd.Timestamp("2023-02-28")

    def test_steps_merge_bars(self, minute):
        loader = HistoryLoader(minute, None)
        one = loader.history("000001.XSHE", ns("2024-06-28 15:00"), 10, 1, ["open", "high", "low", "close", "volume"])
        five = loader.history("000001.XSHE", ns("2024-06-28 15:00"), 2, 5, ["open", "high", "low", "close", "volume"])
        d = one["data"]
        assert five["index"].tolist() == one["index"][[4, 9]].tolist()
        assert five["data"]["open"].tolist() == d["open"][[0, 5]].tolist()
        assert five["data"]["high"].tolist() == [d["high"][:5].max(), d["high"][5:].max()]
        assert five["data"]["volume"].tolist() == [d["volume"][:5].sum(), d["volume"][5:].sum()]
        assert five["data"]["close"].tolist() == d["close"][[4, 9]].tolist()

    def test_adjustment_by_the_stored_factor(self, loader):
        end = ns("2022-06-16")
        raw = loader.history("600519.XSHG", end, 2, 1, ["close"])["data"]["close"]
        pre = loader.history("600519.XSHG", end, 2, 1, ["close"], False, "pre")["data"]["close"]
        post = loader.history("600519.XSHG", end, 2, 1, ["close"], False, "post")["data"]["close"]
        at_split = loader.history("600519.XSHG", end, 2, 1, ["close"], False, "pre", None, ns("2022-06-15"))
        assert pre.tolist() == pytest.approx([raw[0] / 2, raw[1]])
        assert post[1] == pytest.approx(raw[1] * 2 * post[0] / raw[0])
        assert at_split["data"]["close"].tolist() == pytest.approx([raw[0], raw[1] * 2])
        with pytest.raises(ValueError):
            loader.history("600519.XSHG", end, 2, 1, ["close"], False, "sideways")

    def test_unknown_fields_and_instruments(self, loader):
        with pytest.raises(KeyError):
            loader.history("000001.XSHE", ns("2024-06-28"), 2, 1, ["nothing"])
        assert len(loader.history("nothing", ns("2024-06-28"), 2, 1, ["close"])["index"]) == 0


def test_dividend_store(sample_info_path):
    store = DividendStore()
    split = store.get_splits_with_ex_date("600519.XSHG", datetime.datetime(2022, 6, 16, 10))
    assert split.split_ratio == 0.5 and store.get_splits_with_ex_date("600519.XSHG", "2022-06-17") is None
    cash = store.get_dividends_with_ex_date("600036.XSHG", pd.Timestamp("2023-07-07"))
    assert cash["amount"].tolist() == [1.738]
    assert store.get_stock_dividends_with_ex_date("600036.XSHG", "2023-07-07") is None
    assert store.get_dividends_with_ex_date("000001.XSHE", "2023-07-07") is None
    records = store.get_pre_with_symbol("600036.XSHG", ns("2023-01-01"), ns("2023-12-31"))
    assert len(records) == 1 and records[0]._fields[0] == "dt" and len(records[0]) == 9
    assert store.get_pre_with_symbol("600036.XSHG", ns("2024-01-01"), ns("2024-12-31")) == []


@pytest.mark.parametrize("table, key, date_kind", [
    ("index_stocks", "000300.XSHG", "U"),
    ("index_weight", "000300.XSHG", "i"),
    ("mtss", "600519.XSHG", "i"),
    ("fund_net_value", "161725.XSHE", "i"),
])
def test_extra_tables(sample_info_path, table, key, date_kind):
    store = ExtraBcolzStore(table)
    block = store.get_bars(key, store.fields)
    assert block["date"].dtype.kind == date_kind and set(block) == set(store.fields)
    block["date"][:] = block["date"][0]  # a copy: the store is untouched
    again = store.get_bars(key, ["date"])
    assert len(set(again["date"].tolist())) > 1
    last = store.history_bars(key, store.fields[1:], 3, ns("2024-06-28"))
    assert all(len(v) == 3 for v in last.values())
    some = store.date_range_bars(key, ["date"], ns("2024-06-01"), ns("2024-06-28"))
    assert 0 < len(some["date"]) <= 20
    assert store.get_bar(key, ns("2000-01-01")) is None
    with pytest.raises(ValueError):
        ExtraBcolzStore("nothing")


def test_instrument_file(sample_info_path):
    path = os.path.join(sample_info_path, "stock", "instruments.pk")
    instruments = InstrumentStore(path, "stock", Instrument).get_all_instruments()
    by_id = {i.order_book_id: i for i in instruments}
    assert len(by_id) == len(instruments)
    assert by_id["IF2406"].enum_type is INSTRUMENT_TYPE.FUTURE and by_id["IF2406"].type == "futures"
    assert by_id["10007001"].option_type == "C" and by_id["000300.XSHG"].type == "index"
    assert by_id["600656.XSHG"].special_type == "ST"



@pytest.mark.parametrize("written, read, member", [
    ("CS", "stock", INSTRUMENT_TYPE.CS), ("INDX", "index", INSTRUMENT_TYPE.INDX), ("ETF", "etf", INSTRUMENT_TYPE.ETF),
    ("LOF", "lof", INSTRUMENT_TYPE.LOF), ("Future", "futures", INSTRUMENT_TYPE.FUTURE),
    ("stock", "stock", INSTRUMENT_TYPE.CS), ("Option", "Option", INSTRUMENT_TYPE.OPTION),
])
def test_older_type_texts_read_as_todays(tmp_path, written, read, member):
    path = str(tmp_path / "instruments.pk")
    with open(path, "wb") as f:
        pickle.dump([{"order_book_id": "X", "type": written}], f)
    (instrument,) = InstrumentStore(path, "stock", Instrument).get_all_instruments()
    assert (instrument.type, instrument.enum_type) == (read, member)


def test_instrument_file_runs_no_code(tmp_path):
    marker = tmp_path / "ran"

    class Boom(object):
        def __reduce__(self):
            return (os.system, ("touch %s" % marker,))

    bad = tmp_path / "instruments.pk"
    bad.write_bytes(pickle.dumps([{"order_book_id": "X", "payload": Boom()}]))
    with pytest.raises(pickle.UnpicklingError):
        InstrumentStore(str(bad), "stock", Instrument)
    assert not marker.exists()
    bad.write_bytes(pickle.dumps({"not": "a list"}))
    with pytest.raises(ValueError):
        load_records(str(bad))
