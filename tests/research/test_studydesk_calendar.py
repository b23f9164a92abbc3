"""Calendar and contract functions of the research module, over a 2017
calendar (weekdays without 2017-01-02 and 2018-01-01)."""
import pandas as pd
import pytest

from support.research_desk import CALENDAR


def T(text):
    return pd.Timestamp(text)


def days(*texts):
    return [T(t) for t in texts]


def between(lo, hi):
    return [d for d in CALENDAR if T(lo) <= d <= T(hi)]


CASES = [
    # (start, end, count) -> days; end omitted = the default end 2018-01-01
    (dict(start_date="2017-01-01"), between("2017-01-01", "2018-01-01")),
    (dict(start_date="2019-01-01"), []),
    (dict(start_date="2017-03-01", end_date="2017-03-03"), days("2017-03-01", "2017-03-02", "2017-03-03")),
    (dict(start_date="2017-03-04", end_date="2017-03-01"), []),
    (dict(count=5), days("2017-12-25", "2017-12-26", "2017-12-27", "2017-12-28", "2017-12-29")),
    (dict(end_date="2017-03-05", count=2), days("2017-03-02", "2017-03-03")),
    (dict(start_date="2017-03-04", end_date=None, count=3), days("2017-03-06", "2017-03-07", "2017-03-08")),
    (dict(start_date="2017-03-06", end_date=None, count=2), days("2017-03-06", "2017-03-07")),
    (dict(start_date="2017-03-01", end_date="2017-03-02", count=9), days("2017-03-01", "2017-03-02")),
    (dict(start_date="2017-03-01 09:30", end_date="2017-03-03"), days("2017-03-02", "2017-03-03")),
    (dict(end_date="2016-12-05", count=30), days("2016-12-01", "2016-12-02", "2016-12-05")),
    (dict(start_date="2018-02-27", end_date=None, count=30), days("2018-02-27", "2018-02-28")),
]


@pytest.mark.parametrize("kwargs,expected", CASES)
def test_get_trade_days(cal_sd, kwargs, expected):
    out = cal_sd.get_trade_days(**kwargs)
    assert isinstance(out, pd.DatetimeIndex)
    assert list(out) == expected


@pytest.mark.parametrize("kwargs", [dict(end_date=None), dict(start_date=None, end_date=None, count=3),
                                    dict(count=0)])
def test_get_trade_days_without_a_branch(cal_sd, kwargs):
    assert cal_sd.get_trade_days(**kwargs) is None


def test_get_trade_days_moves_the_ends_onto_the_calendar(cal_sd):
    cal_sd.get_trade_days(count=5)
    cal_sd.get_trade_days("2017-03-04", None, 3)
    assert cal_sd.proxy.calls == [("ensure_execution_day", (T("2018-01-01"), -1)),
                                  ("ensure_execution_day", (T("2017-03-04"), 1))]


def test_get_trade_days_reads_a_bad_date_as_an_error(cal_sd):
    with pytest.raises(ValueError):
        cal_sd.get_trade_days("not a day")


@pytest.mark.parametrize("kwargs,passed,answer", [
    (dict(date="2017-03-08"), (T("2017-03-08"), -1, -1), T("2017-03-07")),
    (dict(date="2017-03-05 13:00"), (T("2017-03-05"), -1, -1), T("2017-03-03")),
    (dict(date="2017-03-08", n=2), (T("2017-03-08"), 2, 2), T("2017-03-10")),
    (dict(date="2017-03-08", n=-1, match_n=0), (T("2017-03-08"), -1, 0), T("2017-03-08")),
    (dict(date="2017-03-05", n=1, match_n=0), (T("2017-03-05"), 1, 0), T("2017-03-06")),
    (dict(date="2016-12-01"), (T("2016-12-01"), -1, -1), None),
    (dict(date="2018-02-28", n=1), (T("2018-02-28"), 1, 1), None),
])
def test_get_last_trade_day(cal_sd, kwargs, passed, answer):
    assert cal_sd.get_last_trade_day(**kwargs) == answer
    assert cal_sd.proxy.calls == [("ensure_execution_day", passed)]


def test_get_last_trade_day_defaults_to_today(cal_sd):
    assert cal_sd.get_last_trade_day() == CALENDAR[-1]  # today lies after the calendar
    assert cal_sd.proxy.calls == [("ensure_execution_day", (pd.Timestamp("now").normalize(), -1, -1))]


def test_get_last_trade_day_lets_other_errors_through(cal_sd):
    with pytest.raises(ValueError):
        cal_sd.get_last_trade_day("2017-13-45")


class Run(object):
    def __init__(self, trading_dt):
        self.trading_dt = trading_dt


@pytest.mark.parametrize("env,date,asked", [
    (Run(T("2017-03-06 09:31")), None, T("2017-03-03")),   # Monday's run: the Friday before
    (None, "2016-01-04", T("2016-01-04")),                   # a given day, used as it is
    (Run(T("2017-03-06")), "2017-03-05", T("2017-03-05")),
])
def test_get_future_code(cal_sd, monkeypatch, env, date, asked):
    from ltengine.environment import Environment
    monkeypatch.setattr(Environment, "_env", env)
    assert cal_sd.get_future_code("IF", date) == []
    assert cal_sd.proxy.calls[-1] == ("get_future_contracts", ("IF", asked))


def test_get_future_code_outside_a_run(cal_sd, monkeypatch):
    from ltengine.environment import Environment
    monkeypatch.setattr(Environment, "_env", None)
    cal_sd.get_future_code("IF")
    assert cal_sd.proxy.calls[-1] == ("get_future_contracts", ("IF", CALENDAR[-1]))
    assert cal_sd.proxy.calls[0][0] == "previous_execution_day"


def test_get_future_code_over_the_sample(sd):
    assert sd.get_future_code("IF", "2024-06-03") == ["IF2406", "IF2407"]
    assert sd.get_future_code("IF", "2024-06-24") == ["IF2407"]
    assert sd.get_future_code("RB", "2022-01-04") == []


def test_get_all_trade_days_is_the_proxys_object(sd, quickfeed):
    first = sd.get_all_trade_days()
    assert first is sd.get_all_trade_days() is sd.default_data_proxy.all_execution_days
    assert isinstance(first, pd.DatetimeIndex) and first.is_monotonic_increasing
