"""Extra tables as date-indexed frames, and the instrument table with its
queries by listing date and by code."""
import datetime

import numpy as np
import pandas as pd
import pytest

from support.market import Spy, instrument, ns, rows

TABLES = ["index_stocks", "symbol_industry", "concept_stocks", "industry_stocks", "index_weight", "mtss",
          "money_flow", "fund_net_value"]


def test_all_rows_with_every_field(quickfeed):
    frame = quickfeed.extra_bars("mtss", "600519.XSHG")
    fields = quickfeed._extra_reader["mtss"].fields
    assert list(frame.columns) == fields[1:] and frame.index.dtype == "datetime64[ns]" and frame.index.name is None
    assert frame.index[0] == pd.Timestamp("2021-01-04")
    assert list(quickfeed.extra_bars("mtss", "600519.XSHG", ("margin_balance",)).columns) == fields[1:]
    one = quickfeed.extra_bars("mtss", "600519.XSHG", ["margin_balance"])
    assert list(one.columns) == ["margin_balance"]


def test_text_dates_and_kept_types(quickfeed):
    members = quickfeed.extra_bars("index_stocks", "000300.XSHG")
    assert members.index[0] == pd.Timestamp("2021-01-04") and members["order_book_id"].iloc[0] == "000001.XSHE"
    industry = quickfeed.extra_bars("symbol_industry", "600036.XSHG")
    assert industry["industry_name"].tolist() == ["银行"] and industry["industry_level"].tolist() == [1]


def test_windows_of_rows(quickfeed):
    last = quickfeed.extra_history_bars("fund_net_value", "510050.XSHG", ["unit_net_value"], 3,
                                        datetime.datetime(2024, 6, 27, 15))
    assert last.index.strftime("%m-%d").tolist() == ["06-25", "06-26", "06-27"]
    between = quickfeed.extra_date_range_bars("money_flow", "000001.XSHE", ["inflow", "outflow"],
                                              "2024-06-26", pd.Timestamp("2024-06-28"))
    assert between.index.strftime("%m-%d").tolist() == ["06-26", "06-27", "06-28"]
    assert list(between.columns) == ["inflow", "outflow"]
    bar = quickfeed.extra_bar("fund_net_value", "510050.XSHG", datetime.datetime(2024, 6, 28))
    assert bar["date"] == ns("2024-06-28")


@pytest.mark.parametrize("call", [
    lambda q: q.extra_bar("nothing", "A", 0),
    lambda q: q.extra_bars("nothing", "A"),
    lambda q: q.extra_history_bars("nothing", "A", ["x"], 1, 0),
    lambda q: q.extra_date_range_bars("nothing", "A", ["x"], 0, 0),
])
def test_unknown_tables(quickfeed, call):
    with pytest.raises(NotImplementedError) as caught:
        call(quickfeed)
    assert caught.value.args == ()


@pytest.mark.parametrize("call, error", [
    (lambda q: q.extra_history_bars("mtss", "600519.XSHG", ("margin_balance",), 1, 0), TypeError),
    (lambda q: q.extra_date_range_bars("mtss", "600519.XSHG", None, 0, 0), TypeError),
    (lambda q: q.extra_bars("mtss", "600519.XSHG", ["nothing"]), KeyError),
])
def test_bad_field_lists(quickfeed, call, error):
    with pytest.raises(error):
        call(quickfeed)


@pytest.mark.parametrize("dates", [np.array([str(ns("2020-01-01"))]), np.array([ns("2020-01-01")])])
def test_both_date_forms_give_the_same_index(quickfeed, monkeypatch, dates):
    spy = Spy(lambda name, *a: {"date": dates.copy(), "v": np.array(["x"])}, fields=["date", "v"])
    monkeypatch.setitem(quickfeed._extra_reader, "mtss", spy)
    frame = quickfeed.extra_bars("mtss", "A", ["date", "v"])
    assert frame.index.tolist() == [pd.Timestamp("2020-01-01")] and frame["v"].tolist() == ["x"]
    assert spy.calls[0][1] == ("A", ["date", "date", "v"])  # a given "date" is asked for twice


def test_instrument_table(quickfeed):
    df = quickfeed.instruments_df
    assert df is quickfeed.instruments_df and len(df) == len(quickfeed._instruments.get_all_instruments())
    assert {"order_book_id", "type", "listed_date", "de_listed_date"} <= set(df.columns)


@pytest.mark.parametrize("day, included, excluded", [
    ("2024-06-21", ["IF2406", "IF2407"], []),  # listed and de-listed days are both inside
    ("2024-06-22", ["IF2407"], ["IF2406"]),
    ("2023-10-23", ["IF2406"], ["IF2407"]),
    ("2023-10-22", [], ["IF2406", "IF2407"]),
])
def test_instruments_listed_on_a_date(quickfeed, day, included, excluded):
    ids = set(quickfeed.date_instryments(pd.Timestamp(day)).order_book_id)
    assert set(included) <= ids and not (set(excluded) & ids)
    assert "000001.XSHE" in ids


def test_last_tradable_day(quickfeed):
    far = pd.Timestamp("2200-01-01 00:00:00")
    assert quickfeed._get_de_list_date(far) is far
    assert quickfeed._get_de_list_date(pd.Timestamp("2024-06-21")) == pd.Timestamp("2024-06-20")


@pytest.mark.parametrize("order_book_id, ty, expected", [
    ("600036", None, "600036.XSHG"),
    ("sh600036", None, "sh600036"),  # letters before the digits belong to the code, which no id holds
    # This method leaves out the types "FUTURE" and "INDX"; the data's "index"
    # and "futures" stay candidates.
    ("000300", None, "000300.XSHG"),
    ("000300", "index", "000300.XSHG"),
    ("IF2406.CCFX", "futures", "IF2406"),
    ("IF2406", None, "IF2406"),
    ("999999", None, "999999"),
    ("600036.XSHG", None, "600036.XSHG"),
])
def test_normalize_instrument(quickfeed, order_book_id, ty, expected):
    assert quickfeed.normalize_instryment(order_book_id, ty) == expected


def test_normalize_needs_a_digit(quickfeed):
    with pytest.raises(AttributeError):
        quickfeed.normalize_instryment("ABC")


def test_candidates_in_table_order(small_feed):
    daily = {"000001.XSHE": rows(["trade_date", "close"], [("2020-01-02", 1.0)])}
    feed = small_feed([instrument("X000001.A"), instrument("000001.XSHE"), instrument("000001.IDX", "INDX")], daily)
    assert feed.normalize_instryment("000001") == "X000001.A"
    assert feed.normalize_instryment("000001", ty="index") == "000001.IDX"  # the file's "INDX" reads as "index"


@pytest.mark.parametrize("value, expected", [("12", 12), ("12.5", -1), ("", -1), (float("nan"), -1), (7, 7)])
def test_convert_int(quickfeed, value, expected):
    target = {"a": value, "b": "3"}
    assert quickfeed._convert_int(target, {"a": -1, "b": 0}) is target
    assert target == {"a": expected, "b": 3} and type(target["a"]) is int


@pytest.mark.parametrize("value, expected", [("12.5", 0.125), ("x", 0), (50, 0.5)])
def test_convert_percentage(quickfeed, value, expected):
    target = {"a": value}
    assert quickfeed._convert_percentage(target, {"a": (0, 100)}) == {"a": expected}


@pytest.mark.parametrize("target, mapping, error", [
    ({"a": None}, {"a": 0}, TypeError),
    ({"a": float("inf")}, {"a": 0}, OverflowError),
    ({}, {"a": 0}, KeyError),
])
def test_convert_int_errors_keep_what_was_converted(quickfeed, target, mapping, error):
    target = dict(target, z="5")
    with pytest.raises(error):
        quickfeed._convert_int(target, dict({"z": 0}, **mapping))
    assert target["z"] == 5


def test_convert_percentage_errors(quickfeed):
    with pytest.raises(ZeroDivisionError):
        quickfeed._convert_percentage({"a": "1"}, {"a": (0, 0)})
    with pytest.raises(TypeError):
        quickfeed._convert_percentage({"a": "1"}, {"a": 5})
