"""DateTime: a datetime.datetime that carries a bar name through its
constructor, `replace` and `make_dt`, and is otherwise a plain datetime."""
import copy
import datetime as dt
import gc
import inspect
import pickle
import types
import weakref

import numpy as np
import pandas as pd
import pytest

from corvane.mod.stock.utils.wickstamp import DateTime

CST = dt.timezone(dt.timedelta(hours=8))
UTC = dt.timezone.utc


class Sub(DateTime):
    pass


class OwnNew(DateTime):
    def __new__(cls, *args, **kwargs):
        kwargs.setdefault("bar_name", "default")
        return super().__new__(cls, *args, **kwargs)


@pytest.fixture
def named():
    return DateTime(2024, 1, 2, 9, 30, tzinfo=CST, bar_name="open_bar")


def fields(d):
    return (d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond, d.tzinfo)


# --- class shape ------------------------------------------------------------------

def test_class_shape():
    assert DateTime.__bases__ == (dt.datetime,)
    assert DateTime.__module__ == "corvane.mod.stock.utils.wickstamp"
    assert [k for k in vars(DateTime) if not k.startswith("__")] == ["replace", "make_dt"]
    assert DateTime.replace.__doc__ == "Return a new datetime with new values for the specified fields."
    assert list(inspect.signature(DateTime.replace).parameters) == [
        "self", "year", "month", "day", "hour", "minute", "second", "microsecond", "tzinfo"]
    assert inspect.signature(DateTime.replace).parameters["tzinfo"].default is True
    assert list(inspect.signature(DateTime.make_dt).parameters) == ["dt", "delta", "bar_name"]


# --- construction -----------------------------------------------------------------

@pytest.mark.parametrize("args,kwargs,expected,bar_name", [
    ((2024, 1, 2, 9, 30), {"bar_name": "open_bar"}, (2024, 1, 2, 9, 30, 0, 0, None), "open_bar"),
    ((2024, 1, 2, 9, 30), {}, (2024, 1, 2, 9, 30, 0, 0, None), None),
    ((), {"year": 2024, "month": 1, "day": 2, "tzinfo": CST, "bar_name": 7}, (2024, 1, 2, 0, 0, 0, 0, CST), 7),
    ((2024, 1, 2, 9, 30, 5, 6, CST), {"bar_name": None}, (2024, 1, 2, 9, 30, 5, 6, CST), None),
    ((2024, 1, 2), {"bar_name": ("a", 1), "hour": 15}, (2024, 1, 2, 15, 0, 0, 0, None), ("a", 1)),
], ids=["named", "unnamed", "keywords_only", "explicit_none", "any_value"])
def test_constructor(args, kwargs, expected, bar_name):
    d = DateTime(*args, **kwargs)
    assert type(d) is DateTime and isinstance(d, dt.datetime)
    assert fields(d) == expected
    assert d.bar_name == bar_name
    assert vars(d) == {"bar_name": bar_name}


def test_constructor_passes_keyword_only_fold_to_datetime():
    d = DateTime(2024, 1, 2, 9, 30, fold=1, bar_name="x")
    assert d.fold == 1 and d.bar_name == "x"


@pytest.mark.parametrize("args,kwargs,error", [
    ((2024, 2, 30), {"bar_name": "x"}, ValueError),
    ((2024, 1, 2, 24), {}, ValueError),
    ((2024, 1), {"bar_name": "x"}, TypeError),
    ((2024, 1, 2), {"bogus": 1}, TypeError),
    ((2024, 1, 2, 9, 30, 0, 0, None, "open_bar"), {}, TypeError),
], ids=["no_such_day", "hour_24", "missing_day", "unknown_keyword", "name_by_position"])
def test_constructor_errors_are_datetimes(args, kwargs, error):
    with pytest.raises(error):
        DateTime(*args, **kwargs)


def test_python_subclasses_construct_with_name():
    s = Sub(2024, 1, 2, bar_name="x")
    assert type(s) is Sub and s.bar_name == "x"
    o = OwnNew(2024, 1, 2)
    assert type(o) is OwnNew and o.bar_name == "default"


# --- a datetime in every other respect ----------------------------------------------

def test_name_takes_no_part_in_equality_hash_or_order():
    a = DateTime(2024, 1, 2, 9, 30, bar_name="open_bar")
    b = DateTime(2024, 1, 2, 9, 30, bar_name="open_auction")
    plain = dt.datetime(2024, 1, 2, 9, 30)
    assert a == b == plain and plain == a
    assert hash(a) == hash(b) == hash(plain)
    assert len({a, b, plain}) == 1
    assert a < DateTime(2024, 1, 2, 9, 31) and plain < DateTime(2024, 1, 2, 9, 31, bar_name="x")
    assert DateTime(2024, 1, 2, 1, 30, tzinfo=UTC, bar_name="x") == dt.datetime(2024, 1, 2, 9, 30, tzinfo=CST)


def test_formatting_and_arithmetic_are_datetimes(named):
    assert named.isoformat() == "2024-01-02T09:30:00+08:00"
    assert named.strftime("%H:%M") == "09:30"
    assert named - dt.timedelta(minutes=30) == dt.datetime(2024, 1, 2, 9, 0, tzinfo=CST)
    assert named - dt.datetime(2024, 1, 2, 9, 0, tzinfo=CST) == dt.timedelta(minutes=30)


@pytest.mark.parametrize("make", [
    lambda d: d + dt.timedelta(days=1),
    lambda d: d.astimezone(UTC),
    lambda d: DateTime.now(),
    lambda d: DateTime.fromtimestamp(0),
    lambda d: DateTime.fromisoformat("2024-01-02T09:30:00"),
    lambda d: DateTime.combine(dt.date(2024, 1, 2), dt.time(9, 30)),
    lambda d: DateTime.strptime("2024-01-02", "%Y-%m-%d"),
    lambda d: copy.copy(d),
    lambda d: copy.deepcopy(d),
    lambda d: pickle.loads(pickle.dumps(d)),
], ids=["add", "astimezone", "now", "fromtimestamp", "fromisoformat", "combine", "strptime", "copy",
        "deepcopy", "pickle"])
def test_other_datetime_operations_give_instances_with_the_attribute(named, make):
    # The price board tells named times apart by the attribute's presence.
    r = make(named)
    assert type(r) is DateTime
    assert "bar_name" in vars(r)


@pytest.mark.parametrize("make", [copy.copy, copy.deepcopy, lambda d: pickle.loads(pickle.dumps(d))],
                         ids=["copy", "deepcopy", "pickle"])
def test_copies_keep_the_time(named, make):
    r = make(named)
    assert fields(r) == fields(named) and r.fold == named.fold


def test_instances_in_reference_cycles_are_collected():
    d = DateTime(2024, 1, 2, bar_name=[])
    d.bar_name.append(d)
    ref = weakref.ref(d)
    del d
    gc.collect()
    assert ref() is None


# --- replace ----------------------------------------------------------------------------

@pytest.mark.parametrize("args,kwargs,expected", [
    ((), {"minute": 0}, (2024, 1, 2, 9, 0, 0, 0, CST)),
    ((), {}, (2024, 1, 2, 9, 30, 0, 0, CST)),
    ((), {"tzinfo": None}, (2024, 1, 2, 9, 30, 0, 0, None)),
    ((), {"tzinfo": UTC}, (2024, 1, 2, 9, 30, 0, 0, UTC)),
    ((), {"tzinfo": True}, (2024, 1, 2, 9, 30, 0, 0, CST)),
    ((None, None, None, None, None, None, None, True), {}, (2024, 1, 2, 9, 30, 0, 0, CST)),
    ((2025, 6, 7, 10, 11, 12, 13, None), {}, (2025, 6, 7, 10, 11, 12, 13, None)),
    ((2025,), {"day": 3, "microsecond": 0, "second": 59}, (2025, 1, 3, 9, 30, 59, 0, CST)),
    ((), {"hour": 0, "year": None}, (2024, 1, 2, 0, 30, 0, 0, CST)),
], ids=["minute_0", "nothing", "drop_tz", "other_tz", "true_keeps_tz", "all_none_positional", "all_positional",
        "mixed", "zero_is_a_value"])
def test_replace_keeps_the_name(named, args, kwargs, expected):
    r = named.replace(*args, **kwargs)
    assert type(r) is DateTime
    assert fields(r) == expected
    assert r.bar_name == "open_bar"


def test_replace_without_arguments_is_an_equal_named_copy(named):
    r = named.replace()
    assert r == named and r is not named and r.bar_name == named.bar_name


def test_replace_tz_is_kept_only_for_true_itself(named):
    # 1 == True, but only the True object means "keep the time zone".
    with pytest.raises(TypeError):
        named.replace(tzinfo=1)


def test_replace_on_a_subclass_gives_that_subclass():
    s = Sub(2024, 1, 2, 9, 30, bar_name="open_bar")
    r = s.replace(minute=0)
    assert type(r) is Sub and r.bar_name == "open_bar"
    o = OwnNew(2024, 1, 2, bar_name=None).replace(day=3)
    assert type(o) is OwnNew and o.bar_name is None


@pytest.mark.parametrize("args,kwargs,error", [
    ((), {"fold": 1}, TypeError),
    ((), {"bar_name": "x"}, TypeError),
    ((1, 2, 3, 4, 5, 6, 7, None, 9), {}, TypeError),
    ((2024,), {"year": 2025}, TypeError),
    ((), {"hour": 24}, ValueError),
    ((), {"month": 2, "day": 30}, ValueError),
], ids=["fold", "bar_name", "nine_positional", "year_twice", "hour_24", "no_such_day"])
def test_replace_errors(named, args, kwargs, error):
    with pytest.raises(error):
        named.replace(*args, **kwargs)


# --- make_dt ----------------------------------------------------------------------------

DAY = dt.datetime(2024, 3, 1, 14, 35, 12, 500000)


@pytest.mark.parametrize("day,delta,expected", [
    (DAY, "09:25:00", (2024, 3, 1, 9, 25, 0)),
    (DAY, None, (2024, 3, 1, 14, 35, 12)),
    (DAY, "", (2024, 3, 1, 14, 35, 12)),
    (DAY, "9:5:7", (2024, 3, 1, 9, 5, 7)),
    (DAY, " 9:30: 1", (2024, 3, 1, 9, 30, 1)),
    (DAY.replace(tzinfo=CST), "15:00:00", (2024, 3, 1, 15, 0, 0)),
    (DAY.replace(tzinfo=CST), None, (2024, 3, 1, 14, 35, 12)),
    (pd.Timestamp("2024-03-01 14:35:12.5"), "09:25:00", (2024, 3, 1, 9, 25, 0)),
    (pd.Timestamp("2024-03-01 14:35:12.5"), None, (2024, 3, 1, 14, 35, 12)),
    (DateTime(2024, 3, 1, 14, 35, 12, 5, bar_name="other"), None, (2024, 3, 1, 14, 35, 12)),
    (dt.date(2024, 3, 1), "10:00:00", (2024, 3, 1, 10, 0, 0)),
    (types.SimpleNamespace(year=2024, month=3, day=1), "10:00:00", (2024, 3, 1, 10, 0, 0)),
    (types.SimpleNamespace(year=np.int64(2024), month=3, day=1, hour=np.int64(9), minute=2.0, second=True),
     None, (2024, 3, 1, 9, 2, 1)),
], ids=["delta", "none", "empty", "short_fields", "blanks", "aware_delta", "aware_none", "timestamp_delta",
        "timestamp_none", "named_time", "date", "day_only_object", "int_conversion"])
def test_make_dt(day, delta, expected):
    r = DateTime.make_dt(day, delta, "open_auction")
    assert type(r) is DateTime
    assert fields(r) == expected + (0, None)
    assert r.bar_name == "open_auction"


def test_make_dt_keywords_and_defaults():
    r = DateTime.make_dt(dt=DAY, delta="09:25:00", bar_name="open_auction")
    assert r == dt.datetime(2024, 3, 1, 9, 25) and r.bar_name == "open_auction"
    r = DateTime.make_dt(DAY)
    assert r == dt.datetime(2024, 3, 1, 14, 35, 12) and r.bar_name is None
    assert "bar_name" in vars(r)


@pytest.mark.parametrize("cls", [Sub, OwnNew])
def test_make_dt_on_a_subclass_gives_that_subclass(cls):
    r = cls.make_dt(DAY, "09:25:00", "open_auction")
    assert type(r) is cls and r.bar_name == "open_auction"


@pytest.mark.parametrize("day,delta,error,text", [
    (DAY, "9:30", ValueError, "not enough values to unpack (expected 3, got 2)"),
    (DAY, "09:30:00:00", ValueError, "too many values to unpack (expected 3)"),
    (DAY, "0930", ValueError, "not enough values to unpack (expected 3, got 1)"),
    (DAY, "09:3x:00", ValueError, "invalid literal for int()"),
    (DAY, "09:30:", ValueError, "invalid literal for int()"),
    (DAY, "24:00:00", ValueError, "hour must be in 0..23"),
    (DAY, "09:60:00", ValueError, "minute must be in 0..59"),
    (dt.date(2024, 3, 1), None, AttributeError, "hour"),
    (types.SimpleNamespace(month=3, day=1), "09:30:00", AttributeError, "year"),
    (DAY, 930, AttributeError, "split"),
], ids=["two_fields", "four_fields", "one_field", "not_an_int", "empty_field", "hour_24", "minute_60",
        "date_without_time", "no_year", "delta_not_text"])
def test_make_dt_errors(day, delta, error, text):
    with pytest.raises(error) as info:
        DateTime.make_dt(day, delta, "open_auction")
    assert text in str(info.value)


@pytest.mark.parametrize("args,kwargs", [
    ((), {}),
    ((DAY, "09:25:00", "x", 4), {}),
    ((DAY,), {"dt": DAY}),
    ((DAY,), {"tz": None}),
], ids=["no_dt", "four_positional", "dt_twice", "unknown_keyword"])
def test_make_dt_arguments(args, kwargs):
    with pytest.raises(TypeError):
        DateTime.make_dt(*args, **kwargs)
