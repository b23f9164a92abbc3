import datetime as dt
import importlib
import json
import os
import pathlib
import random
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent.parent
NAME = "corvane.mod.loomtide.modules.qdcelery_utils.daybook"
STUDYDESK = "corvane.mod.loomtide.research.studydesk"
MARKETS = [None, "A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"]

# Trading days of early 2020: weekdays, without New Year's Day and the
# Spring Festival week (24 to 31 January).
CALENDAR = pd.DatetimeIndex([d for d in pd.bdate_range("2019-12-23", "2020-02-28")
                             if d != pd.Timestamp("2020-01-01")
                             and not pd.Timestamp("2020-01-24") <= d <= pd.Timestamp("2020-01-31")])
TEXTS = [d.strftime("%Y%m%d") for d in CALENDAR]
FIRST, LAST = CALENDAR[0], CALENDAR[-1]  # Mon 23 Dec 2019, Fri 28 Feb 2020


class Source:
    """A research calendar function: the same index object at every call."""

    def __init__(self, calendar):
        self.calendar = calendar
        self.calls = 0

    def __call__(self):
        self.calls += 1
        return self.calendar


@pytest.fixture(scope="module")
def module():
    """The module, imported over a stand-in research module when the real one is not loaded."""
    if NAME in sys.modules:
        return sys.modules[NAME]
    fake = types.ModuleType(STUDYDESK)
    fake.get_all_trade_days = Source(CALENDAR)
    with pytest.MonkeyPatch.context() as mp:
        mp.setitem(sys.modules, STUDYDESK, fake)
        return importlib.import_module(NAME)


CACHES = []


def clear(mod):
    if not CACHES:  # the loaders as loaded; tests may replace the module's names
        CACHES.extend([mod.getAllTradeDays.__wrapped__, mod.getRawTradeDays.__wrapped__])
    for cached in CACHES:
        cached.cache_clear()


@pytest.fixture
def source(module, monkeypatch):
    src = Source(CALENDAR)
    for key in MARKETS:
        monkeypatch.setitem(module.Market_Calendar_API, key, src)
    clear(module)
    yield src
    clear(module)


@pytest.fixture
def db(module, source):
    return module


def d(text):
    return dt.datetime.strptime(text, "%Y%m%d").date()


SET_UP_CHECK = """
import json, sys, types
fake = types.ModuleType(%(studydesk)r)
fake.get_all_trade_days = lambda: None
sys.modules[%(studydesk)r] = fake
import %(name)s as mod
table = mod.Market_Calendar_API
print(json.dumps({"markets": list(table), "shared": all(v is fake.get_all_trade_days for v in table.values()),
                  "bound": mod.get_all_trade_days is fake.get_all_trade_days,
                  "names": [n for n in vars(mod) if not n.startswith("_")][-9:]}))
""" % {"studydesk": STUDYDESK, "name": NAME}


def test_module_set_up(tmp_path):
    # In a fresh interpreter: this process may have imported the module over
    # the real research module already.
    env = dict(os.environ)
    if not os.environ.get("CORVANE_TEST_INSTALLED"):
        env["PYTHONPATH"] = os.pathsep.join([str(REPO)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    done = subprocess.run([sys.executable, "-c", SET_UP_CHECK], cwd=str(tmp_path), env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    assert seen["markets"] == MARKETS and seen["shared"] and seen["bound"]
    assert seen["names"] == ["getRawTradeDays", "prev_trade_day", "next_trade_day", "getAllTradeDays",
                             "judgeTradeDay", "isMarketOpen", "getLastTradeDay", "getDateRange", "getDateCount"]


DOCS = [
    ("getRawTradeDays", "获取所有交易日,DatetimeIndex"), ("getAllTradeDays", "获取所有交易日,str形式"),
    ("prev_trade_day", "获取今天(或myTime)的前一个交易日期"), ("next_trade_day", "获取今天(或myTime)的下一个交易日期"),
    ("judgeTradeDay", "判断今天或者传入的日期是否为交易日"), ("isMarketOpen", "判断当前时间是否在开盘之后"),
    ("getLastTradeDay", "获取今天(或myTime)的前一个交易日期"), ("getDateRange", "获取开始和结束时间中的所有时间点"),
    ("getDateCount", "获取开始和结束时间中的所有时间点"),
]


@pytest.mark.parametrize("name,doc", DOCS)
def test_help_texts(module, name, doc):
    assert getattr(module, name).__doc__ == doc + "\n    "


def test_calendars_are_copies(db, source):
    days = db.getAllTradeDays()
    assert days == TEXTS and db.getAllTradeDays("STOCK") == days
    days.append("20990101")
    assert db.getAllTradeDays() == TEXTS
    raw = db.getRawTradeDays()
    assert raw is not CALENDAR and raw.equals(CALENDAR) and isinstance(raw, pd.DatetimeIndex)
    assert db.getRawTradeDays(market="FUND").equals(CALENDAR)


def test_loaders_are_cached_per_argument_list(db, source):
    for _ in range(3):
        db.getAllTradeDays()
        db.getAllTradeDays("A")
        db.getRawTradeDays("A")
        db.getLastTradeDay(d("20200110"))
        db.getDateCount(d("20200110"), 2, "A")
    # getAllTradeDays(), ("A",) and getRawTradeDays("A"): three loads, shared by the look-ups
    assert source.calls == 3
    info = db.getAllTradeDays.__wrapped__.cache_info()
    assert info.maxsize == len(MARKETS) and info.currsize == 2


def test_cache_keeps_up_to_seven_lists(db, source):
    for key in MARKETS:
        db.getAllTradeDays(key)
    db.getAllTradeDays(market="A")  # an eighth argument list drops the oldest
    assert db.getAllTradeDays.__wrapped__.cache_info().currsize == 7
    calls = source.calls
    db.getAllTradeDays(None)
    assert source.calls == calls + 1


def test_unknown_market_is_a_key_error_every_time(db):
    for _ in range(2):
        with pytest.raises(KeyError, match="'NOPE'"):
            db.getAllTradeDays("NOPE")
        with pytest.raises(KeyError):
            db.getDateCount(d("20200110"), 3, market="NOPE")
        with pytest.raises(KeyError):
            db.prev_trade_day(dt.datetime(2020, 1, 10), "NOPE")


def test_source_errors_are_not_cached(db, monkeypatch):
    state = {"fail": True}

    def flaky():
        if state["fail"]:
            state["fail"] = False
            raise RuntimeError("down")
        return CALENDAR

    monkeypatch.setitem(db.Market_Calendar_API, "METAL", flaky)
    with pytest.raises(RuntimeError):
        db.getAllTradeDays("METAL")
    assert db.getAllTradeDays("METAL") == TEXTS


@pytest.mark.parametrize("when,expected", [
    (dt.date(2020, 1, 4), False),                 # Saturday
    (dt.date(2020, 1, 1), False),                 # holiday
    (dt.date(2020, 1, 3), True),
    (dt.datetime(2020, 1, 3, 15, 0), True),
    (pd.Timestamp("2020-01-03 23:59"), True),
    (np.datetime64("2020-01-03").astype(object), True),
])
def test_judge_trade_day(db, when, expected):
    assert db.judgeTradeDay(when) is expected
    assert db.judgeTradeDay(myTime=when, market="FUTURES") is expected


@pytest.mark.parametrize("when,expected", [
    (dt.datetime(2020, 1, 3, 9, 29), False),
    (dt.datetime(2020, 1, 3, 9, 30), True),
    (dt.datetime(2020, 1, 3, 20, 0), True),
    (pd.Timestamp("2020-01-03 23:59"), True),
    (dt.date(2020, 1, 3), False),                 # no clock time: "0000"
    (dt.datetime(2020, 1, 4, 10, 0), False),
    (dt.datetime(2020, 1, 27, 10, 0), False),
])
def test_is_market_open(db, when, expected):
    assert db.isMarketOpen(when) is expected


def test_defaults_are_now(db, monkeypatch):
    today = pd.Timestamp.now().normalize()
    with_today = pd.DatetimeIndex([today - pd.Timedelta(days=3), today, today + pd.Timedelta(days=1)])
    without = pd.DatetimeIndex([today - pd.Timedelta(days=3), today + pd.Timedelta(days=1)])
    for cal, trading in [(with_today, True), (without, False)]:
        monkeypatch.setitem(db.Market_Calendar_API, "A", Source(cal))
        clear(db)
        assert db.judgeTradeDay() is trading and db.judgeTradeDay(None) is trading
        assert db.getLastTradeDay() == cal[0].strftime("%Y%m%d")
        assert db.next_trade_day() == cal[-1]
        assert db.prev_trade_day(0) == (today if trading else cal[0])


@pytest.mark.parametrize("when,prev,nxt", [
    (dt.datetime(2020, 1, 6), "2020-01-03", "2020-01-07"),
    (dt.datetime(2020, 1, 6, 10), "2020-01-06", "2020-01-07"),
    (dt.datetime(2020, 1, 4), "2020-01-03", "2020-01-06"),
    (pd.Timestamp("2020-01-24"), "2020-01-23", "2020-02-03"),
    (dt.datetime(2019, 1, 1), "2019-12-23", "2019-12-23"),
    (FIRST, "2019-12-23", "2019-12-24"),
    (dt.datetime(2020, 2, 27, 12), "2020-02-27", "2020-02-28"),
])
def test_prev_and_next_trade_day(db, when, prev, nxt):
    assert db.prev_trade_day(when) == pd.Timestamp(prev)
    assert db.next_trade_day(when, "A") == pd.Timestamp(nxt)


@pytest.mark.parametrize("when", [LAST, dt.datetime(2020, 2, 28, 10), dt.datetime(2021, 1, 1)])
def test_next_trade_day_past_the_end(db, when):
    with pytest.raises(IndexError):
        db.next_trade_day(when)


@pytest.mark.parametrize("when,expected", [
    ("20200106", "20200103"),   # Monday -> Friday
    ("20200105", "20200103"),   # Sunday -> Friday
    ("20200203", "20200123"),   # across the holiday week
    ("20200128", "20200123"),
    ("20191224", "20191223"),
    ("20200301", "20200228"),   # after the calendar: its last day
    ("20300101", "20200228"),
])
def test_get_last_trade_day(db, when, expected):
    assert db.getLastTradeDay(d(when)) == expected
    assert db.getLastTradeDay(dt.datetime.combine(d(when), dt.time(16)), "STOCK") == expected


@pytest.mark.parametrize("when", ["20191223", "20191222", "20000101"])
def test_get_last_trade_day_before_the_calendar(db, when):
    with pytest.raises(IndexError, match=when):
        db.getLastTradeDay(d(when))


@pytest.mark.parametrize("start,end,expected", [
    ("20200106", "20200106", ["20200106"]),
    ("20200104", "20200104", []),
    ("20200104", "20200107", ["20200106", "20200107"]),
    ("20200102", "20200105", ["20200102", "20200103"]),
    ("20200123", "20200203", ["20200123", "20200203"]),
    ("20200125", "20200131", []),
    ("20200110", "20200106", []),
    ("20200111", "20200106", []),
    ("20191201", "20191225", ["20191223", "20191224", "20191225"]),
    ("20200227", "20200401", ["20200227", "20200228"]),
    ("20180101", "20300101", TEXTS),
])
def test_get_date_range(db, start, end, expected):
    assert db.getDateRange(d(start), d(end)) == expected
    assert db.getDateRange(startTime=pd.Timestamp(start), endTime=pd.Timestamp(end), market="FUND") == expected


@pytest.mark.parametrize("start,count,expected", [
    ("20200106", 3, ["20200106", "20200107", "20200108"]),
    ("20200106", -3, ["20200102", "20200103", "20200106"]),
    ("20200104", 3, ["20200106", "20200107", "20200108"]),
    ("20200104", -3, ["20191231", "20200102", "20200103"]),
    ("20200106", 0, []),
    ("20200104", 0, []),
    ("20200123", 2, ["20200123", "20200203"]),
    ("20200125", -2, ["20200122", "20200123"]),
    ("20200227", 5, ["20200227", "20200228"]),       # forward past the end: the days that exist
    ("20200301", 2, []),
    ("20200301", -2, ["20200227", "20200228"]),
    ("20191224", -5, ["20191223", "20191224"]),      # backward past the start: the days that exist
    ("20191223", -1, ["20191223"]),
    ("20191201", -3, []),
    ("20191201", 2, ["20191223", "20191224"]),
    ("20200106", -10 ** 30, TEXTS[:TEXTS.index("20200106") + 1]),
    ("20200106", 10 ** 30, TEXTS[TEXTS.index("20200106"):]),
    ("20200106", True, ["20200106"]),
    ("20200106", np.int64(-2), ["20200103", "20200106"]),
])
def test_get_date_count(db, start, count, expected):
    assert db.getDateCount(d(start), count) == expected
    assert db.getDateCount(startTime=d(start), count=count, market=None) == expected


@pytest.mark.parametrize("call", [
    lambda db: db.getDateCount(d("20200106"), 2.0),
    lambda db: db.getDateCount(d("20200106"), "2"),
    lambda db: db.getDateCount(d("20200106")),
    lambda db: db.getDateRange(d("20200106")),
    lambda db: db.judgeTradeDay(d("20200106"), "A", 1),
    lambda db: db.getLastTradeDay(when=d("20200106")),
])
def test_bad_arguments(db, call):
    with pytest.raises(TypeError):
        call(db)


@pytest.mark.parametrize("call", [
    lambda db: db.judgeTradeDay("20200106"),
    lambda db: db.isMarketOpen("20200106"),
    lambda db: db.getLastTradeDay("20200106"),
    lambda db: db.getDateRange("20200106", d("20200107")),
    lambda db: db.getDateRange(d("20200106"), "20200107"),
    lambda db: db.getDateCount("20200106", 2),
])
def test_texts_are_not_dates(db, call):
    with pytest.raises(AttributeError):
        call(db)


def test_prev_and_next_take_what_the_index_compares(db):
    assert db.prev_trade_day("2020-01-06") == pd.Timestamp("2020-01-03")
    assert db.next_trade_day("2020-01-06") == pd.Timestamp("2020-01-07")


# The rules as they read, over a fresh copy of the day texts; the two edges
# at the start of the calendar answer an error and the days that exist.
def ref_last(days, t):
    days = list(days)
    if t not in days:
        days.append(t)
    days.sort()
    i = days.index(t)
    if i == 0:
        raise IndexError(t)
    return days[i - 1]


def ref_range(days, s, e):
    days = list(days)
    soff, eoff = 0, 1
    if s not in days:
        days.append(s)
        soff = 1
    if e not in days:
        days.append(e)
        eoff = 0
    days.sort()
    return days[days.index(s) + soff:days.index(e) + eoff]


def ref_count(days, s, n):
    days = list(days)
    offset = 1 if n < 0 else 0
    if s not in days:
        days.append(s)
        offset += (n > 0) - (n < 0)
    days.sort()
    ix = days.index(s) + offset
    return days[max(ix + n, 0):ix] if n < 0 else days[ix:ix + n]


def answers(db, days, when, other, n):
    out = []
    for f in (lambda: db.judgeTradeDay(when), lambda: db.getLastTradeDay(when),
              lambda: db.getDateRange(when, other), lambda: db.getDateCount(when, n)):
        try:
            out.append(f())
        except IndexError:
            out.append(IndexError)
    return out


def expected_answers(days, when, other, n):
    t, o = when.strftime("%Y%m%d"), other.strftime("%Y%m%d")
    try:
        last = ref_last(days, t)
    except IndexError:
        last = IndexError
    return [t in days, last, ref_range(days, t, o), ref_count(days, t, n)]


def moments(k, seed):
    rnd = random.Random(seed)
    base = dt.date(2019, 12, 1)
    for _ in range(k):
        yield (base + dt.timedelta(days=rnd.randrange(110)), base + dt.timedelta(days=rnd.randrange(110)),
               rnd.randrange(-40, 41))


def test_answers_follow_the_rules(db):
    for when, other, n in moments(400, 1):
        assert answers(db, TEXTS, when, other, n) == expected_answers(TEXTS, when, other, n), (when, other, n)


@pytest.mark.parametrize("days", [TEXTS[::-1], TEXTS + TEXTS[:5], TEXTS[:10]])
def test_replaced_day_list_is_used_under_the_same_rules(db, monkeypatch, days):
    given = []

    def all_days(market="A"):
        given.append(list(days))
        return given[-1]

    monkeypatch.setattr(db, "getAllTradeDays", all_days)
    for when, other, n in moments(150, 2):
        assert answers(db, days, when, other, n) == expected_answers(days, when, other, n), (when, other, n)
    assert all(g == days for g in given)  # the lists handed out are never changed


def test_unsorted_source_calendar_is_handled_by_the_rules(db, monkeypatch):
    shuffled = CALENDAR[::-1]
    monkeypatch.setitem(db.Market_Calendar_API, "FUND", Source(shuffled))
    days = list(shuffled.strftime("%Y%m%d"))
    for when, other, n in moments(100, 3):
        got = [db.judgeTradeDay(when, "FUND"), db.getDateRange(when, other, "FUND"),
               db.getDateCount(when, n, "FUND")]
        exp = expected_answers(days, when, other, n)
        assert got == [exp[0], exp[2], exp[3]]


def test_replaced_judge_and_raw_calendar_are_used(db, monkeypatch):
    monkeypatch.setattr(db, "judgeTradeDay", lambda t, m: True)
    assert db.isMarketOpen(dt.datetime(2020, 1, 4, 10)) is True
    monkeypatch.setattr(db, "getRawTradeDays", lambda market="A": pd.DatetimeIndex(["2030-01-01"]))
    assert db.prev_trade_day(dt.datetime(2020, 1, 6)) == pd.Timestamp("2030-01-01")
