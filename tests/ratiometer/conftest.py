"""Fakes of the research price function and the trading calendar, as the
calculator calls them, and the calculator fixtures built on them."""
import importlib
import sys
import types

import pandas as pd
import pytest

MARKETS = (None, "A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND")


class PriceBook(object):
    """`get_price` over {code: {date text: close}}; records each call."""

    def __init__(self, closes=None):
        self.closes = dict(closes or {})
        self.calls = []

    def frame(self, code, start_date, end_date, fields):
        rows = sorted(self.closes.get(code, {}).items())
        lo = pd.Timestamp(start_date) if start_date else None
        hi = pd.Timestamp(end_date)
        index, values = [], []
        for day, close in rows:
            ts = pd.Timestamp(day)
            if (lo is None or ts >= lo) and ts <= hi:
                index.append(ts)
                values.append(close)
        fields = fields or ["close"]
        return pd.DataFrame({f: pd.Series(values, index=pd.DatetimeIndex(index), dtype=float) for f in fields},
                            index=pd.DatetimeIndex(index))

    def __call__(self, securities, start_date=None, end_date="20180101", fre_step="1d", fields=None,
                 skip_paused=False, fq="pre", bar_count=0, is_panel=False):
        self.calls.append(dict(securities=securities, start_date=start_date, end_date=end_date, fields=fields,
                               fq=fq))
        if isinstance(securities, (list, tuple)):
            return {c: self.frame(c, start_date, end_date, fields) for c in securities}
        return self.frame(securities, start_date, end_date, fields)


class Calendar(object):
    """`getAllTradeDays`: a fresh copy of the trading days at every call."""

    def __init__(self, days=()):
        self.days = list(days)
        self.calls = 0

    def __call__(self, market="A"):
        if market not in MARKETS:
            raise KeyError(market)
        self.calls += 1
        return list(self.days)


def fake_modules():
    """Module objects standing in for the research and calendar modules."""
    studydesk = types.ModuleType("corvane.mod.loomtide.research.studydesk")
    studydesk.get_price = PriceBook()
    daybook = types.ModuleType("corvane.mod.loomtide.modules.qdcelery_utils.daybook")
    daybook.getAllTradeDays = Calendar()
    return {studydesk.__name__: studydesk, daybook.__name__: daybook}


MODULE = "corvane.mod.loomtide.modules.qdcelery_utils.Ratiometer"

# Weekdays, no holidays: 20200102 .. 20200106 spans two trading days.
TRADING_DAYS = [d.strftime("%Y%m%d") for d in pd.bdate_range("2019-06-03", "2021-12-31")]


@pytest.fixture(scope="session")
def rmod():
    """The calculator module, imported with the research and calendar modules
    played by fakes (the test's own data is patched in per test)."""
    if MODULE in sys.modules:
        return sys.modules[MODULE]
    with pytest.MonkeyPatch.context() as mp:
        for name, mod in fake_modules().items():
            if name not in sys.modules:
                mp.setitem(sys.modules, name, mod)
        return importlib.import_module(MODULE)


@pytest.fixture
def calendar(rmod, monkeypatch):
    cal = Calendar(TRADING_DAYS)
    monkeypatch.setattr(rmod, "getAllTradeDays", cal)
    return cal


@pytest.fixture
def prices(rmod, monkeypatch):
    book = PriceBook()
    monkeypatch.setattr(rmod, "get_price", book)
    return book


class Recorder(object):
    """A logger that keeps its calls: [(level, text)]."""

    def __init__(self):
        self.records = []

    def warn(self, text):
        self.records.append(("warn", text))

    def info(self, text):
        self.records.append(("info", text))

    def texts(self, level="warn"):
        return [t for lv, t in self.records if lv == level]


@pytest.fixture
def calc(rmod, calendar, prices):
    """A new calculator over the fake calendar and price book, logging to a recorder."""
    c = rmod.Ratiometer()
    c.logger = Recorder()
    return c


@pytest.fixture
def bench(calc, prices):
    """bench(closes, code=...) loads {date: close} as the benchmark `code`."""

    def load(closes, code="000300.SH"):
        prices.closes[code] = dict(closes)
        days = sorted(closes)
        status = calc.load(days[0], days[-1], code)
        assert status == (True, "load ok"), status
        return calc

    return load
