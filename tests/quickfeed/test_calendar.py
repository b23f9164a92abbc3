"""The trading calendar: neighbouring trading dates, the trading date of a
moment, a trading day's minutes with the night before, and the data range."""
import datetime

import numpy as np
import pandas as pd
import pytest

from support.market import instrument, ns, rows

DAYS = ["2020-01-02", "2020-01-03", "2020-01-06"]  # Thursday, Friday, Monday
RB_MINUTES = ["2020-01-02 08:59", "2020-01-02 09:00", "2020-01-02 09:01", "2020-01-02 21:00",
              "2020-01-03 01:00", "2020-01-03 09:01", "2020-01-03 15:30", "2020-01-03 21:00",
              "2020-01-04 01:00", "2020-01-06 09:01", "2020-01-06 15:30", "2020-01-06 15:31", "2020-01-06 21:00"]
AG_MINUTES = ["2020-01-03 09:01", "2020-01-03 10:29", "2020-01-03 10:30", "2020-01-03 11:00", "2020-01-03 15:00",
              "2020-01-03 15:30", "2020-01-03 15:31", "2020-01-06 09:01", "2020-01-06 10:30"]


@pytest.fixture
def feed(small_feed):
    daily = {"RB2005": rows(["trade_date", "close"], [(d, 3500.0) for d in DAYS])}
    minute = {"RB2005": rows(["trade_date", "close"], [(m, 1.0) for m in RB_MINUTES]),
              "AG2006": rows(["trade_date", "close"], [(m, 1.0) for m in AG_MINUTES])}
    return small_feed([instrument("RB2005", "futures"), instrument("AG2006", "futures")], daily, minute)


def day(text):
    return None if text is None else pd.Timestamp(text)


@pytest.mark.parametrize("moment, before, after", [
    (datetime.datetime(2020, 1, 3, 12), "2020-01-02", "2020-01-06"),
    (pd.Timestamp("2020-01-06"), "2020-01-03", None),
    (datetime.datetime(2020, 1, 5, 23, 59), "2020-01-03", "2020-01-06"),  # a Sunday
    (datetime.datetime(2020, 1, 2, 9), None, "2020-01-03"),
    (datetime.datetime(2019, 6, 1), None, "2020-01-02"),
    (datetime.datetime(2021, 1, 6), "2020-01-06", None),  # a year after the calendar
    (datetime.datetime(1700, 1, 1), None, "2020-01-02"),
    (datetime.datetime(2250, 1, 1), "2020-01-06", None),
])
def test_neighbouring_trading_dates(feed, moment, before, after):
    assert feed.get_pre_trade_date(moment) == day(before)
    assert feed.get_after_trade_date(moment) == day(after)
    if before:
        assert feed.get_pre_trade_date(trading_dt=moment) == pd.Timestamp(before)


@pytest.mark.parametrize("moment, expected", [
    (datetime.datetime(2020, 1, 3, 20, 0, 30), datetime.date(2020, 1, 3)),
    (pd.Timestamp("2020-01-03 20:00:59.999999999"), datetime.date(2020, 1, 3)),
    (datetime.datetime(2020, 1, 3, 20, 1), datetime.date(2020, 1, 6)),
    (datetime.datetime(2020, 1, 4, 10), datetime.date(2020, 1, 4)),
    (datetime.datetime(2020, 1, 4, 21), datetime.date(2020, 1, 6)),
])
def test_trading_date_of_a_moment(feed, moment, expected):
    assert feed.get_trading_date(moment) == expected


@pytest.mark.parametrize("call, error", [
    (lambda f: f.get_trading_date(datetime.datetime(2020, 1, 6, 21)), AttributeError),  # no later date
    (lambda f: f.get_pre_trade_date("2020-01-03"), AttributeError),
    (lambda f: f.get_after_trade_date(20200103), AttributeError),
    (lambda f: f.get_trading_date("not a time"), ValueError),
    (lambda f: f.get_pre_trade_date(), TypeError),
])
def test_calendar_errors(feed, call, error):
    with pytest.raises(error):
        call(feed)


def test_an_empty_calendar(small_feed):
    feed = small_feed([instrument("A")], {})
    for call in (feed.get_pre_trade_date, feed.get_after_trade_date):
        with pytest.raises(IndexError):
            call(datetime.datetime(2020, 1, 3))


def test_calendars(feed):
    calendar = feed.get_trading_calendar()
    assert calendar is feed._trading_dates.get_trading_calendar()
    nano = feed.trading_calendar_nano
    assert nano.dtype == np.int64 and nano.tolist() == [ns(d) for d in DAYS] and feed.trading_calendar_nano is nano


def minutes(feed, order_book_id, moment, fill_miss=False):
    got = feed.get_trading_minutes_for(feed._instruments_dict[order_book_id], moment, fill_miss)
    assert isinstance(got, set) and all(isinstance(t, pd.Timestamp) for t in got)
    return sorted(t.strftime("%m-%d %H:%M:%S") for t in got)


def test_a_days_minutes_take_the_night_before(feed):
    assert minutes(feed, "RB2005", "2020-01-06") == [
        "01-03 21:00:00", "01-04 01:00:00", "01-06 09:01:00", "01-06 15:30:00"]
    assert minutes(feed, "RB2005", datetime.datetime(2020, 1, 3)) == [
        "01-02 21:00:00", "01-03 01:00:00", "01-03 09:01:00", "01-03 15:30:00"]


def test_the_first_calendar_date_starts_at_nine(feed):
    assert minutes(feed, "RB2005", "2020-01-02") == ["01-02 09:00:00", "01-02 09:01:00"]
    assert minutes(feed, "RB2005", "2020-01-02", True) == ["01-02 09:00:00", "01-02 09:01:00"]


FILLED = ["01-06 09:01:00", "01-06 10:30:00", "01-06 11:00:00", "01-06 15:00:00", "01-06 15:30:00"]


def test_missing_minutes_are_copied_from_the_day_before(feed):
    assert minutes(feed, "AG2006", "2020-01-06") == ["01-06 09:01:00", "01-06 10:30:00"]
    assert minutes(feed, "AG2006", "2020-01-06", True) == FILLED


def test_seconds_move_the_window_but_not_the_copied_minutes(feed):
    assert minutes(feed, "RB2005", "2020-01-06 10:15:42")[-1] == "01-06 15:30:00"
    assert minutes(feed, "AG2006", "2020-01-06 10:15:42", True) == FILLED


def test_a_day_without_minutes_copies_the_whole_day_before(small_feed):
    daily = {"AG2006": rows(["trade_date", "close"], [(d, 1.0) for d in DAYS])}
    minute = {"AG2006": rows(["trade_date", "close"], [(m, 1.0) for m in
                                                       ["2020-01-02 20:30", "2020-01-02 21:00", "2020-01-03 09:01",
                                                        "2020-01-03 15:30"]])}
    feed = small_feed([instrument("AG2006", "futures")], daily, minute)
    # Nothing stored for 2020-01-06: 2020-01-02 20:00 to 2020-01-03 15:30, three days on.
    assert minutes(feed, "AG2006", "2020-01-06", True) == [
        "01-05 20:30:00", "01-05 21:00:00", "01-06 09:01:00", "01-06 15:30:00"]


@pytest.mark.parametrize("frequency", ["1d", "1m", None, "tick"])
def test_available_data_range(feed, frequency):
    this_year = datetime.date.today().year
    assert feed.available_data_range(frequency) == (datetime.date(2005, 1, 1), datetime.date(this_year, 12, 31))
