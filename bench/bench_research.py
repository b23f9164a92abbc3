"""Speed of the research helpers, native against plain implementations of
the same rules over the same inputs, in the same run.

(a) Calendar look-ups: 10,000 calls of getLastTradeDay, getDateCount and
    getDateRange over a 7,000-day calendar, against two baselines giving the
    same answers: the rules as written (a copy of the cached day list,
    extended, re-sorted and searched on every call) and numpy's searchsorted
    over a cached array of the day texts; then 10,000 calls of the research
    module's get_trade_days (day ranges and day counts) over the same
    calendar, against the rules as written (comparison masks over the
    calendar) and numpy's searchsorted over its int64 values.
(b) Factor cleaning of a 5,000 x 20 frame with each method, against the
    same pandas calls made from Python.

    PYTHONPATH=. python3 bench/bench_research.py [--n N] [--repeat R]
"""
import argparse
import copy
import datetime as dt
import functools
import importlib
import os
import random
import sys

# Idle BLAS worker threads only add noise to single-threaded timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import pandas as pd
from cachetools.func import lru_cache

# The tests' helpers come after everything else, so no name of theirs hides a module.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from _timing import best_times
from support.market import ensure_local_market

STUDYDESK = "corvane.mod.loomtide.research.studydesk"
CALENDAR = pd.bdate_range("1995-01-02", periods=7000)


class CalendarSource:
    """A data source holding only the calendar."""

    def get_trading_calendar(self):
        return CALENDAR

    def get_all_instruments(self):
        return []


def load_studydesk():
    """The research module with its data proxy over this calendar."""
    ensure_local_market()
    sd = importlib.import_module(STUDYDESK)
    from corvane.mod.stock.data.data_proxy import DataProxy
    sd.default_data_proxy = DataProxy(CalendarSource())
    return sd


def load_daybook():
    """The calendar module over this calendar."""
    load_studydesk()
    db = importlib.import_module("corvane.mod.loomtide.modules.qdcelery_utils.daybook")
    for key in list(db.Market_Calendar_API):
        db.Market_Calendar_API[key] = lambda: CALENDAR
    db.getAllTradeDays.__wrapped__.cache_clear()
    return db


# =============================================================================
# (a) Calendar look-ups
# =============================================================================

def copy_val(func):
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return copy.copy(func(*args, **kwargs))
    return wrapper


class RulesAsWritten:
    """Copy the cached day list, extend it, sort it, search it."""

    def __init__(self):
        self.getAllTradeDays = copy_val(lru_cache(maxsize=7)(self._days))

    @staticmethod
    def _days(market="A"):
        return list(CALENDAR.strftime("%Y%m%d"))

    def getLastTradeDay(self, myTime=None, market="A"):
        t = (myTime or dt.datetime.now()).strftime("%Y%m%d")
        days = self.getAllTradeDays(market)
        if t not in days:
            days.append(t)
        days.sort()
        i = days.index(t)
        if i == 0:
            raise IndexError(t)
        return days[i - 1]

    def getDateRange(self, startTime, endTime, market="A"):
        days = self.getAllTradeDays(market)
        s, e = startTime.strftime("%Y%m%d"), endTime.strftime("%Y%m%d")
        soff, eoff = 0, 1
        if s not in days:
            days.append(s)
            soff = 1
        if e not in days:
            days.append(e)
            eoff = 0
        days.sort()
        return days[days.index(s) + soff:days.index(e) + eoff]

    def getDateCount(self, startTime, count, market="A"):
        days = self.getAllTradeDays(market)
        s = startTime.strftime("%Y%m%d")
        offset = 1 if count < 0 else 0
        if s not in days:
            days.append(s)
            offset += (count > 0) - (count < 0)
        days.sort()
        ix = days.index(s) + offset
        return days[max(ix + count, 0):ix] if count < 0 else days[ix:ix + count]


class NumpySearch:
    """numpy's searchsorted over a cached array of the day texts."""

    def __init__(self):
        self.days = lru_cache(maxsize=7)(self._days)

    @staticmethod
    def _days(market="A"):
        return np.asarray(CALENDAR.strftime("%Y%m%d"), dtype="U8")

    def getLastTradeDay(self, myTime=None, market="A"):
        t = (myTime or dt.datetime.now()).strftime("%Y%m%d")
        days = self.days(market)
        i = int(np.searchsorted(days, t))
        if i == 0:
            raise IndexError(t)
        return str(days[i - 1])

    def getDateRange(self, startTime, endTime, market="A"):
        days = self.days(market)
        lo = int(np.searchsorted(days, startTime.strftime("%Y%m%d")))
        hi = int(np.searchsorted(days, endTime.strftime("%Y%m%d"), side="right"))
        return days[lo:hi].tolist()

    def getDateCount(self, startTime, count, market="A"):
        days = self.days(market)
        s = startTime.strftime("%Y%m%d")
        if count < 0:
            ix = int(np.searchsorted(days, s, side="right"))
            return days[max(ix + count, 0):ix].tolist()
        ix = int(np.searchsorted(days, s))
        return days[ix:ix + count].tolist()


def calendar_calls(n, seed=7):
    rnd = random.Random(seed)
    first = CALENDAR[0].date() - dt.timedelta(days=30)
    span = (CALENDAR[-1].date() - first).days + 60
    calls = []
    for i in range(n):
        day = first + dt.timedelta(days=rnd.randrange(span))
        kind = i % 3
        if kind == 0:
            calls.append(("getLastTradeDay", (day,)))
        elif kind == 1:
            calls.append(("getDateCount", (day, rnd.choice([-20, -5, -1, 1, 5, 20]))))
        else:
            calls.append(("getDateRange", (day, day + dt.timedelta(days=rnd.randrange(1, 30)))))
    return calls


def run_calendar(impl, calls):
    out = []
    for name, args in calls:
        try:
            out.append(getattr(impl, name)(*args))
        except IndexError:
            out.append(None)
    return out


def bench_calendar(n, repeat):
    db = load_daybook()
    calls = calendar_calls(n)
    impls = {"native": db, "rules as written": RulesAsWritten(), "numpy searchsorted": NumpySearch()}
    answers = {k: run_calendar(v, calls) for k, v in impls.items()}
    assert answers["native"] == answers["rules as written"] == answers["numpy searchsorted"]
    best = best_times({k: functools.partial(run_calendar, v, calls) for k, v in impls.items()}, repeat)
    print("(a) %d calendar look-ups over a %d-day calendar" % (n, len(CALENDAR)))
    for k in impls:
        print("    %-20s %8.2f ms" % (k, best[k] * 1e3))
    for k in ("rules as written", "numpy searchsorted"):
        print("    native is %.1fx faster than %s" % (best[k] / best["native"], k))


class TradeDaysAsWritten:
    """get_trade_days by comparison masks over the calendar; the end of a
    count moved onto the calendar the same way."""

    def __init__(self, proxy):
        self.proxy = proxy

    def get_trade_days(self, start_date=None, end_date="20180101", count=None):
        days = CALENDAR
        start = pd.Timestamp(start_date) if start_date else start_date
        end = pd.Timestamp(end_date) if end_date else end_date
        if start and end:
            return days[(days <= end) & (days >= start)]
        if end and count:
            end = self.proxy.ensure_execution_day(end, -1)
            i = days.searchsorted(end, side="right")
            return days[max(i - count, 0):i]
        return None


class TradeDaysNumpy:
    """get_trade_days by numpy's searchsorted over the calendar's int64 values."""

    def __init__(self):
        self.values = CALENDAR.as_unit("ns").asi8

    def get_trade_days(self, start_date=None, end_date="20180101", count=None):
        v = self.values
        start = pd.Timestamp(start_date) if start_date else None
        end = pd.Timestamp(end_date) if end_date else None
        if start is not None and end is not None:
            lo = int(np.searchsorted(v, start.value))
            hi = int(np.searchsorted(v, end.value, side="right"))
            return CALENDAR[lo:max(lo, hi)]
        if end is not None and count:
            hi = int(np.searchsorted(v, end.value, side="right"))   # on or before the end
            return CALENDAR[max(hi - count, 0):hi]
        return None


def trade_days_calls(n, seed=11):
    rnd = random.Random(seed)
    first = CALENDAR[0] + pd.Timedelta(days=10)
    span = (CALENDAR[-1] - first).days
    calls = []
    for i in range(n):
        day = first + pd.Timedelta(days=rnd.randrange(span))
        if i % 2:
            calls.append(dict(start_date=day, end_date=day + pd.Timedelta(days=rnd.randrange(1, 60))))
        else:
            calls.append(dict(end_date=day, count=rnd.choice([1, 5, 20])))
    return calls


def run_trade_days(impl, calls):
    return [impl.get_trade_days(**kw) for kw in calls]


def bench_trade_days(n, repeat):
    sd = load_studydesk()
    calls = trade_days_calls(n)
    impls = {"native": sd, "rules as written": TradeDaysAsWritten(sd.default_data_proxy),
             "numpy searchsorted": TradeDaysNumpy()}
    answers = {k: [list(x) for x in run_trade_days(v, calls)] for k, v in impls.items()}
    assert answers["native"] == answers["rules as written"] == answers["numpy searchsorted"]
    best = best_times({k: functools.partial(run_trade_days, v, calls) for k, v in impls.items()}, repeat)
    print("(a) %d get_trade_days calls over a %d-day calendar" % (n, len(CALENDAR)))
    for k in impls:
        print("    %-20s %8.2f ms" % (k, best[k] * 1e3))
    for k in ("rules as written", "numpy searchsorted"):
        print("    native is %.1fx faster than %s" % (best[k] / best["native"], k))


# =============================================================================
# (b) Factor cleaning
# =============================================================================

def plain_clean(df, method):
    work = df.select_dtypes(include=float)
    other = df.select_dtypes(exclude=float)
    work = PLAIN[method](work)
    return other.join(work)


def _clip(df, lo, hi):
    return df.clip(lo, hi, axis=1)


PLAIN = {
    "median_extremum": lambda df: (lambda m: (lambda d: _clip(df, m - 5.2 * d, m + 5.2 * d))(
        (df - m).abs().median()))(df.median()),
    "triple_deviation": lambda df: _clip(df, df.mean() - 3 * df.std(), df.mean() + 3 * df.std()),
    "four_point": lambda df: (lambda m, q1, q3: _clip(df, q1 - 1.5 * (m - q1), q3 + 1.5 * (q3 - m)))(
        df.median(), df.quantile(0.25), df.quantile(0.75)),
    "standardize": lambda df: (df - df.mean()) / df.std(),
    "range_standardize": lambda df: (df - df.mean()) / (df.max() - df.min()),
    "range_normalization": lambda df: (df - df.min()) / (df.max() - df.min()),
    "percentage_score": lambda df: df.rank(pct=True),
}


def bench_factors(repeat):
    fw = importlib.import_module("corvane.mod.loomtide.utils.factorwash")
    rng = np.random.default_rng(3)
    data = rng.standard_t(3, size=(5000, 20))
    data[rng.random(data.shape) < 0.01] = np.nan
    df = pd.DataFrame(data, columns=["f%02d" % i for i in range(20)])
    df.insert(0, "code", np.arange(5000))
    print("(b) factor cleaning of a %d x %d frame (plus one integer column)" % (len(df), 20))
    for method in PLAIN:
        pd.testing.assert_frame_equal(fw.factor_clean(df, method), plain_clean(df, method))
        best = best_times({"native": lambda: fw.factor_clean(df, method),
                           "pandas": lambda: plain_clean(df, method)}, repeat)
        print("    %-20s native %7.2f ms  pandas %7.2f ms  ratio %.2f" % (
            method, best["native"] * 1e3, best["pandas"] * 1e3, best["native"] / best["pandas"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=10000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    bench_calendar(args.n, args.repeat)
    bench_trade_days(args.n, args.repeat)
    bench_factors(args.repeat * 4)


if __name__ == "__main__":
    main()
