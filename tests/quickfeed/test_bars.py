"""Bars, offset bars and history windows: which store or loader is asked,
with which times, and how the answer is shaped."""
import datetime

import numpy as np
import pandas as pd
import pytest

from support.market import Spy, instrument, ns, rows


@pytest.fixture
def feed(small_feed):
    """Instruments of every rough type, and daily and minute bars of one stock."""
    kinds = [instrument("600000.XSHG"), instrument("000001.XSHE"), instrument("510300.XSHG", "futures"),
             instrument("IF2401", "futures"), instrument("10006001", "Option"), instrument("159919.XSHE", "ETF"),
             instrument("150001.XSHE", "LOF"), instrument("160001.XSHE", "REPO"), instrument("184801.XSHE", "CS"),
             instrument("204001.XSHG", "REPO"), instrument("131810.XSHE", "REPO"), instrument("110001.XSHG", "CS"),
             instrument("120001.XSHG", "REPO"), instrument("6", "CS")]
    daily = {"600000.XSHG": rows(["trade_date", "open", "close"], [("2024-01-02", 10, 10.2), ("2024-01-03", 10.3, 10.6),
                                                                   ("2024-01-04", 10.6, 10.5)])}
    minute = {"600000.XSHG": rows(["trade_date", "close"], [("2024-01-03 09:31", 10.31), ("2024-01-03 09:32", 10.32),
                                                            ("2024-01-03 09:33", 10.33)])}
    return small_feed(kinds, daily, minute)


@pytest.mark.parametrize("order_book_id, rough", [
    ("600000.XSHG", "stock"), ("000001.XSHE", "stock"), ("6", "stock"),
    ("510300.XSHG", "futures"),  # a futures type wins over a fund code
    ("IF2401", "futures"), ("10006001", "option"),
    ("159919.XSHE", "fund"), ("150001.XSHE", "fund"), ("160001.XSHE", "fund"),  # the code wins over the repo type
    ("184801.XSHE", "fund"),
    ("204001.XSHG", "repo"), ("131810.XSHE", "repo"), ("120001.XSHG", "repo"), ("110001.XSHG", "stock"),
])
def test_rough_types(feed, order_book_id, rough):
    assert feed.get_symbol_type_rough(order_book_id) == rough


def test_rough_type_asked_again_while_a_type_compares(feed, monkeypatch):
    import gc
    import types
    from corvane.mod.stock.data import quickfeed as qf_module

    class Type(object):
        """Compared with the futures types, it changes them and has another id classified."""
        nested = []
        __hash__ = object.__hash__

        def __eq__(self, other):
            if not self.nested:
                monkeypatch.setattr(qf_module, "INST_TYPE_IN_FUTURE_ACCOUNT", frozenset())
                self.nested.append(feed.get_symbol_type_rough("IF2401"))
                gc.collect()
            return False

    mapping = dict(feed._instruments_dict, odd=types.SimpleNamespace(type=Type()))
    monkeypatch.setattr(feed, "_instruments_dict", mapping)
    assert feed.get_symbol_type_rough("odd") == "stock" and Type.nested == ["stock"]


def test_an_unknown_instrument_fails_to_classify(feed):
    with pytest.raises(AttributeError):
        feed.get_symbol_type_rough("nothing")
    with pytest.raises(AttributeError):
        feed.get_offset_bars("nothing", 0, "1d")


@pytest.mark.parametrize("frequency, key, step", [("1d", "stock_d", 1), ("5m", "stock_m", 5), ("15m", "stock_m", 15)])
def test_frequencies_select_store_and_step(feed, frequency, key, step):
    spy = Spy(lambda name, *a, **k: {"index": np.array([ns("2024-01-02")]), "data": {"close": [1.0]}})
    feed._frequncy_loader[key] = spy
    inst = feed._instruments_dict["600000.XSHG"]
    feed.history_bars(inst, 3, frequency, ["close"], datetime.datetime(2024, 1, 3))
    assert spy.calls[0][1][3] == step
    assert feed._convert_to_type_bar_obj("600000.XSHG", frequency[-1]) is feed._frequncy_bars[key]


@pytest.mark.parametrize("frequency", ["1t", "tick", "1w"])
def test_units_without_a_store(feed, frequency):
    inst = feed._instruments_dict["600000.XSHG"]
    calls = [lambda: feed.get_bar(inst, datetime.datetime(2024, 1, 3), frequency),
             lambda: feed.get_offset_bars("600000.XSHG", 0, frequency),
             lambda: feed.history_bars(inst, 1, frequency, None, datetime.datetime(2024, 1, 3)),
             lambda: feed.date_range_bars(inst, "2024-01-02", "2024-01-03", frequency, None),
             lambda: feed.history_window("600000.XSHG", 0, 1, frequency, None, False, None)]
    for call in calls:
        with pytest.raises(NotImplementedError) as caught:
            call()
        assert caught.value.args == ()


def test_a_frequency_without_a_step(feed):
    with pytest.raises(ValueError):
        feed.history_bars(feed._instruments_dict["600000.XSHG"], 1, "d", None, datetime.datetime(2024, 1, 3))


def test_get_bar_asks_for_the_instant_even_for_day_bars(feed):
    inst = feed._instruments_dict["600000.XSHG"]
    spy = Spy("bar")
    feed._frequncy_bars["stock_d"] = spy
    assert feed.get_bar(inst, datetime.datetime(2024, 1, 3, 13, 45), "1d") == "bar"
    assert spy.calls == [("get_bar", ("600000.XSHG", ns("2024-01-03 13:45")), {})]


def test_get_bar_reads_the_stored_bar(feed):
    inst = feed._instruments_dict["600000.XSHG"]
    assert feed.get_bar(inst, datetime.datetime(2024, 1, 3, 13, 45), "1d")["close"] == 10.6
    assert feed.get_bar(inst, pd.Timestamp("2024-01-03 09:32"), "1m")["close"] == 10.32
    assert feed.get_bar(inst, datetime.datetime(2024, 1, 5), "1d") is None


@pytest.mark.parametrize("index_dt, frequency, offset, close", [
    ("2024-01-03 09:32", "1m", 0, 10.32),
    ("2024-01-03 09:32:30", "1m", 0, 10.32),
    ("2024-01-03 09:32", "1m", 1, 10.33),
    ("2024-01-03 09:00", "1m", 0, 10.31),  # before the first row: position -1 becomes 0
    ("2024-01-03 09:31", "1m", -3, 10.31),
    ("2024-01-03 09:33", "1m", 1, 10.33),  # one past the last row: the last
    ("2024-01-03 09:33", "1m", 7, 10.33),
    ("2024-01-03 00:00", "1d", 0, 10.6),
    ("2024-01-03 15:00", "1d", 1, 10.5),
])
def test_offset_bars(feed, index_dt, frequency, offset, close):
    row = feed.get_offset_bars("600000.XSHG", ns(index_dt), frequency, offset)
    assert row["close"] == close
    assert list(row) == feed._frequncy_bars["stock_" + frequency[-1]].fields


def test_offset_bars_without_rows(feed):
    with pytest.raises(IndexError):
        feed.get_offset_bars("000001.XSHE", ns("2024-01-03"), "1d")


def test_offset_bars_pair_names_with_a_row_up_to_the_shorter(feed):
    feed._frequncy_bars["stock_d"] = Spy(np.array([[1, 2.0, 3.0, 4.0]], dtype=object), fields=["a", "b", "c"])
    assert feed.get_offset_bars("600000.XSHG", 1, "1d") == {"a": 1, "b": 2.0, "c": 3.0}
    feed._frequncy_bars["stock_d"] = Spy(np.array([[1, 2.0]], dtype=object), fields=["a", "b", "c"])
    assert feed.get_offset_bars("600000.XSHG", 1, "1d") == {"a": 1, "b": 2.0}


@pytest.mark.parametrize("found, row", [(-3, 0), (0, 0), (1, 1), (2, 2), (3, 2), (99, 2), (IndexError, 2)])
def test_offset_positions(feed, monkeypatch, found, row):
    from corvane.mod.stock.data import quickfeed as qf_module

    def search(bars, key, a, b):
        assert (a, b) == (5, 5)
        if found is IndexError:
            raise IndexError("no such row")
        return found

    monkeypatch.setattr(qf_module, "ensure_divider_fdx", search)
    got = feed.get_offset_bars("600000.XSHG", ns("2024-01-03"), "1d", 5)
    assert got["trade_date"] == ns(["2024-01-02", "2024-01-03", "2024-01-04"][row])


def test_other_search_errors_pass(feed, monkeypatch):
    from corvane.mod.stock.data import quickfeed as qf_module

    def search(*args):
        raise KeyError("broken")

    monkeypatch.setattr(qf_module, "ensure_divider_fdx", search)
    with pytest.raises(KeyError):
        feed.get_offset_bars("600000.XSHG", ns("2024-01-03"), "1d")


def history_spy(feed, key):
    spy = Spy({"index": np.array([ns("2024-01-03")]), "data": {"close": np.array([10.6])}})
    feed._frequncy_loader[key] = spy
    return spy


def test_history_bars_arguments(feed):
    spy = history_spy(feed, "stock_d")
    inst = feed._instruments_dict["600000.XSHG"]
    feed.history_bars(inst, 3, "1d", ["close"], datetime.datetime(2024, 1, 3, 14), True, True, "pre",
                      datetime.datetime(2024, 1, 2, 9))
    feed.history_bars(inst, 3, "1d", "close", datetime.datetime(2024, 1, 3, 14))
    (_, args, kwargs), (_, plain, plain_kw) = spy.calls
    assert args == ("600000.XSHG", ns("2024-01-03"), 3, 1, ["close"], True, "pre")
    assert kwargs == {"fq_date": ns("2024-01-02"), "include_now": True}
    assert plain == ("600000.XSHG", ns("2024-01-03"), 3, 1, "close", False, None)
    assert plain_kw == {"fq_date": pd.NaT.value, "include_now": False}


def test_date_range_bars_arguments(feed):
    spy = history_spy(feed, "stock_m")
    inst = feed._instruments_dict["600000.XSHG"]
    orig = datetime.datetime(2024, 1, 2, 9)
    assert feed.date_range_bars(inst, "2024-01-02 09:31", "2024-01-03 09:32", "1m", ["close"], False, True, None,
                                orig) is spy.answer
    (_, args, kwargs), = spy.calls
    assert args == ("600000.XSHG", ns("2024-01-03 09:32"), None, 1, ["close"], False, None, ns("2024-01-02 09:31"))
    assert kwargs == {"fq_date": orig}


def test_history_window_arguments_and_frame(feed):
    spy = history_spy(feed, "stock_d")
    frame = feed.history_window("600000.XSHG", "2024-01-03", 3, "1d", ["close"], True, "post")
    assert spy.calls[0][1] == ("600000.XSHG", "2024-01-03", 3, 1, ["close"], True, "post", None, None)
    assert frame.index.dtype == "datetime64[ns]" and frame.index[0] == pd.Timestamp("2024-01-03")
    assert list(frame.columns) == ["close"] and frame["close"].tolist() == [10.6]
    assert feed.history_window("600000.XSHG", "2024-01-03", 3, "1d", ["close"], True, "post", 1, 2, False) \
        is spy.answer["data"]
    assert spy.calls[1][1][7:] == (1, 2)


def test_history_from_the_stores(feed):
    inst = feed._instruments_dict["600000.XSHG"]
    got = feed.history_bars(inst, 2, "1d", ["open", "close"], datetime.datetime(2024, 1, 4, 10))
    assert pd.to_datetime(got["index"]).strftime("%m-%d").tolist() == ["01-03", "01-04"]
    frame = feed.history_window("600000.XSHG", ns("2024-01-03 09:33"), 0, "1m", ["close"], False, None,
                                ns("2024-01-03 09:32"))
    assert frame["close"].tolist() == [10.32, 10.33]
    both = feed.date_range_bars(inst, datetime.date(2024, 1, 2), datetime.date(2024, 1, 3), "1d", ["close"])
    assert both["data"]["close"].tolist() == [10.2, 10.6]


def test_futures_info(small_feed):
    def future(order_book_id, code, fee):
        return instrument(order_book_id, "futures", underlying_symbol=code, futures_variety_code=code,
                          futures_variety_name=code + " name", transaction_fee=fee, margin=0.12,
                          contract_multiplier=300, exchange="CCFX", min_price_change=0.2)

    feed = small_feed([instrument("A"), future("IF2401", "IF", 1.0), future("IF2402", "IF", 2.0)],
                      {"A": rows(["trade_date", "close"], [("2024-01-02", 1.0)])})
    expected = {"symbol": "IF", "name": "IF name", "commission": 1.0, "margin_rate": 0.12,
                "contract_multiplier": 300, "exchange": "CCFX", "unit": 0.2}
    for symbol_date in (None, "2024-01-02", datetime.date(2030, 1, 1)):
        got = feed.get_futures_info("IF", symbol_date)
        assert got == expected and list(got) == list(expected)
    assert feed.get_futures_info("IH", None) is None
    with pytest.raises(ValueError):
        feed.get_futures_info("IF", np.array([1, 2]))
