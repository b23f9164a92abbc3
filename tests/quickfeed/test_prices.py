"""Daily prices with their fallbacks, ST and suspension flags, corporate
actions, margin descriptions and the live-quote test."""
import datetime
import math
import sys

import numpy as np
import pandas as pd
import pytest

from support.market import Spy, instrument, ns, rows

NAN = float("nan")
DAYS = ["2020-01-02", "2020-01-03", "2020-01-06"]
FIELDS = ["trade_date", "close", "is_st", "is_paused"]


@pytest.fixture
def feed(small_feed):
    futures = ["trade_date", "close", "settle", "prev_settle"]
    daily = {
        "A": rows(FIELDS, [(DAYS[0], 10.5, 0, 0), (DAYS[1], NAN, 1, 1), (DAYS[2], NAN, 0, 0)]),
        "B": rows(FIELDS, [(DAYS[1], NAN, 0, 0), (DAYS[2], NAN, 0, 0)]),
        "C": rows(FIELDS, [(DAYS[1], 9.0, 0, 0)]),
        "F": rows(futures, [(DAYS[0], 3000, 3.0, 2.9), (DAYS[1], 3010, 3.1, 3.2), (DAYS[2], 3020, 3.3, NAN)]),
        "G": rows(futures, [(DAYS[0], 3000, 4.0, 3.9), (DAYS[2], 3020, 4.2, 4.1)]),
    }
    kinds = [instrument("A"), instrument("B"), instrument("C"), instrument("F", "futures", margin=0.12,
                                                                          account_type="FUTURE"),
             instrument("G", "futures")]
    return small_feed(kinds, daily)


def price(value):
    return "nan" if value != value else value


@pytest.mark.parametrize("order_book_id, day, close, pre_close", [
    ("A", DAYS[2], 10.5, 10.5),  # NaN closes walk back to the last close
    ("A", DAYS[1], 10.5, 10.5),
    ("A", DAYS[0], 10.5, "nan"),  # the first calendar date has no day before
    ("B", DAYS[2], "nan", "nan"),  # NaN back to a day without a bar
    ("C", DAYS[2], "nan", 9.0),  # no bar on the day itself: NaN at once
    ("C", "2020-01-04", "nan", 9.0),
])
def test_close_prices(feed, order_book_id, day, close, pre_close):
    inst = feed._instruments_dict[order_book_id]
    moment = pd.Timestamp(day).to_pydatetime()
    assert price(feed.get_close_price(inst, moment)) == close
    assert price(feed.get_pre_close_price(inst, trade_date=moment)) == pre_close


def test_a_long_run_of_missing_closes_walks_back_in_a_loop(small_feed):
    days = pd.bdate_range("2010-01-04", periods=3000)
    closes = [(d, 7.25 if i == 0 else NAN, 0, 0) for i, d in enumerate(days)]
    feed = small_feed([instrument("L")], {"L": rows(FIELDS, closes)})
    inst = feed._instruments_dict["L"]
    depth = sys.getrecursionlimit()
    try:
        sys.setrecursionlimit(200)
        assert feed.get_close_price(inst, days[-1].to_pydatetime()) == 7.25
        assert feed.get_pre_close_price(inst, days[-1].to_pydatetime()) == 7.25
    finally:
        sys.setrecursionlimit(depth)


@pytest.mark.parametrize("order_book_id, day, settle, pre_settle", [
    ("F", DAYS[1], 3.1, 3.2),
    ("F", DAYS[2], 3.3, "nan"),  # a NaN previous settlement is the answer
    ("F", "2020-01-05", "nan", 3.1),  # no bar: the settlement of the trading date before
    ("G", DAYS[1], "nan", 4.0),
    ("F", DAYS[0], 3.0, 2.9),
])
def test_settlement_prices(feed, order_book_id, day, settle, pre_settle):
    inst = feed._instruments_dict[order_book_id]
    moment = pd.Timestamp(day).to_pydatetime()
    assert price(feed.get_settle_price(inst, moment)) == settle
    assert price(feed.get_pre_settle_price(inst, moment)) == pre_settle


def test_settlement_without_a_bar_or_a_field(feed):
    inst = feed._instruments_dict["F"]
    assert math.isnan(feed.get_settle_price(inst, None))  # not-a-time has no bar
    assert math.isnan(feed.get_pre_settle_price(feed._instruments_dict["G"], datetime.datetime(2019, 12, 31)))
    feed._frequncy_bars["futures_d"] = Spy({"close": 1.0})
    with pytest.raises(KeyError):
        feed.get_settle_price(inst, datetime.datetime(2020, 1, 3))
    # A bar without "prev_settle" falls back to the day before, whose bar lacks "settle".
    with pytest.raises(KeyError):
        feed.get_pre_settle_price(inst, datetime.datetime(2020, 1, 3))


def test_flags(feed):
    assert feed.is_st("A", pd.Timestamp("2020-01-03 14:00").value) == 1
    assert feed.is_st("A", datetime.datetime(2020, 1, 2, 9, 30)) == 0
    assert feed.is_st(order_book_id="A", trading_dates="2020-01-03") == 1
    assert feed.is_suspended("A", [DAYS[2], DAYS[1], datetime.datetime(2020, 1, 2, 10)]) == (0, 1, 0)
    assert feed.is_suspended("A", []) == ()
    for call in (lambda: feed.is_st("A", "2020-01-04"), lambda: feed.is_suspended("A", ["2020-01-04"])):
        with pytest.raises(AttributeError):
            call()


def test_flags_read_the_day_of_the_moment(feed):
    spy = Spy({"is_st": 1})
    feed._frequncy_bars["stock_d"] = spy
    feed.is_st("A", datetime.datetime(2024, 1, 5, 14))
    feed.is_st("A", 20240105)  # nanoseconds: a moment of 1970-01-01
    assert [c[1] for c in spy.calls] == [("A", ns("2024-01-05")), ("A", 0)]
    spy.answer = {}
    assert feed.is_st("A", 0) is None and feed.is_suspended("A", [0]) == (None,)


class Record(object):
    def __init__(self, **fields):
        self.__dict__.update(fields)


@pytest.mark.parametrize("split, dividend, expected", [
    (None, None, None),
    (Record(split_ratio=0.5), None, 2.0),
    (None, Record(dividend_ratio=0.3), 1.3),
    (Record(split_ratio=0.5), Record(dividend_ratio=0.3), 2.3),
    (Record(split_ratio=-1.0), Record(dividend_ratio=1.0), None),  # a sum of zero
    (Record(split_ratio=4), None, 0.25),
])
def test_split_factor(feed, split, dividend, expected):
    answers = {"get_splits_with_ex_date": split, "get_stock_dividends_with_ex_date": dividend}
    feed._dividends = spy = Spy(lambda name, *a: answers[name])
    assert feed.get_split("A", "2020-01-03") == (pytest.approx(expected) if expected else None)
    assert [c[1] for c in spy.calls] == [("A", "2020-01-03")] * 2


def test_split_ratio_zero(feed):
    feed._dividends = Spy(lambda name, *a: Record(split_ratio=0) if name == "get_splits_with_ex_date" else None)
    with pytest.raises(ZeroDivisionError):
        feed.get_split("A", "2020-01-03")


def test_dividends_pass_through(feed):
    feed._dividends = spy = Spy("records")
    assert feed.get_dividend("A", 5) == "records"
    assert spy.calls == [("get_dividends_with_ex_date", ("A", 5), {})]


def test_corporate_actions_of_the_sample(quickfeed):
    assert quickfeed.get_split("600519.XSHG", datetime.datetime(2022, 6, 16)) == 2.0
    assert quickfeed.get_split("600519.XSHG", datetime.datetime(2022, 6, 17)) is None
    assert quickfeed.get_dividend("600036.XSHG", pd.Timestamp("2023-07-07"))["amount"].tolist() == [1.738]


def test_margin_info(feed):
    info = feed.get_margin_info(feed._instruments_dict["F"])
    assert info == {"margin_type": "FUTURE", "long_margin_ratio": 0.12, "short_margin_ratio": 0.12}
    assert list(info) == ["margin_type", "long_margin_ratio", "short_margin_ratio"]


def test_live_quote(feed):
    now = datetime.datetime.now()
    assert feed.is_livequote(now - datetime.timedelta(minutes=1)) is True
    assert feed.is_livequote(now + datetime.timedelta(days=1)) is False
    with pytest.raises(TypeError):
        feed.is_livequote(pd.Timestamp("2020-01-01", tz="UTC"))
