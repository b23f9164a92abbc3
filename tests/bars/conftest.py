"""A small market for the bar object, the bar map and the price board: a
stock, an ST stock, two futures, an option and the CSI 300 cash index, with
daily bars on three days and minute bars on 2024-01-03. Every bar test runs
twice, with the data source handing out dict records and with numpy
structured rows."""
import datetime

import numpy as np
import pandas as pd
import pytest

from corvane.mod.stock.data.data_proxy import DataProxy
from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from ltengine.const import RUN_TYPE
from ltengine.data.memory_data_source import MemoryDataSource
from ltengine.environment import Environment

STOCK = "000001.XSHE"
ST = "000002.XSHE"
IF = "IF2401"
RB = "RB2405"
OPTION = "10006001"
INDEX = "000300.XSHG"

DAYS = ["2024-01-02", "2024-01-03", "2024-01-04"]
MINUTES = ["09:31", "09:32", "09:33", "10:45", "11:01", "11:02", "15:00"]


def ns(text):
    return pd.Timestamp(text).value


def _future(order_book_id, family):
    # The bar object tells futures by the type name "futures".
    return Instrument({"order_book_id": order_book_id, "symbol": order_book_id, "type": "futures",
                       "enum_type": INSTRUMENT_TYPE.FUTURE, "underlying_symbol": family})


INSTRUMENTS = [
    Instrument({"order_book_id": STOCK, "symbol": "平安银行", "type": "stock", "enum_type": INSTRUMENT_TYPE.CS}),
    Instrument({"order_book_id": ST, "symbol": "ST万科", "type": "stock", "enum_type": INSTRUMENT_TYPE.CS}),
    _future(IF, "IF"),
    _future(RB, "RB"),
    Instrument({"order_book_id": OPTION, "symbol": "50ETF购1月2500", "type": "Option",
                "enum_type": INSTRUMENT_TYPE.OPTION}),
    Instrument({"order_book_id": INDEX, "symbol": "沪深300", "type": "index", "enum_type": INSTRUMENT_TYPE.INDX}),
]

STOCK_DAILY = ["trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit",
               "prev_close", "turnover", "is_st"]
STOCK_MINUTE = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "is_paused"]
FUTURE_DAILY = ["trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume", "turnover",
                "open_interest", "settle", "prev_settle", "prev_close"]
FUTURE_MINUTE = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "open_interest"]
OPTION_DAILY = ["date", "open", "high", "low", "close", "volume", "turnover", "settle", "prev_settle"]
INDEX_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "turnover"]


def bars(fields, rows):
    dtype = [(f, "i8" if f in ("trade_date", "date") else "f8") for f in fields]
    return np.array([tuple(r) for r in rows], dtype=dtype)


def _minutes(fields, base, extra):
    """One row per minute of 2024-01-03; prices rise by 0.01 a minute so
    each bar's close names its minute."""
    rows = []
    for i, m in enumerate(MINUTES):
        price = base + i / 100
        values = {"trade_date": ns("2024-01-03 " + m), "open": price - 0.005, "high": price + 0.01,
                  "low": price - 0.01, "close": price, "volume": 100 + i, "turnover": (100 + i) * price}
        values.update(extra)
        rows.append([values[f] for f in fields])
    return bars(fields, rows)


DAILY = {
    STOCK: bars(STOCK_DAILY, [
        [ns(DAYS[0]), 10.0, 10.5, 9.8, 10.2, 1000, 0, 11.0, 9.0, 10.0, 10100, 0],
        [ns(DAYS[1]), 10.3, 11.22, 10.1, 10.6, 2000, 0, 11.22, 9.18, 10.2, 21400, 0],
        [ns(DAYS[2]), 10.6, 10.6, 10.6, 10.6, 0, 1, 11.66, 9.54, 10.6, 0, 0],
    ]),
    ST: bars(STOCK_DAILY, [
        [ns(DAYS[0]), 5.0, 5.1, 4.9, 5.0, 500, 0, 5.25, 4.75, 5.0, 2500, 1],
        [ns(DAYS[1]), 5.0, 5.2, 4.9, 5.1, 600, 0, 5.25, 4.75, 5.0, 3060, 1],
        [ns(DAYS[2]), 5.1, 5.2, 5.0, 5.1, 700, 0, 5.36, 4.85, 5.1, 3570, 1],
    ]),
    IF: bars(FUTURE_DAILY, [
        [ns(DAYS[0]), 3400, 3420, 3380, 3410, 3740, 3060, 100, 1e8, 2000, 3405, 3395, 3390],
        [ns(DAYS[1]), 3410, 3440, 3400, 3430, 3745.5, 3064.5, 120, 1.2e8, 2100, 3428, 3405, 3410],
        [ns(DAYS[2]), 3430, 3450, 3420, 3445, 3770.8, 3085.2, 90, 0.9e8, 2050, 3440, 3428, 3430],
    ]),
    RB: bars(FUTURE_DAILY, [
        [ns(DAYS[1]), 3900, 3920, 3880, 3910, 4200, 3600, 500, 1e7, 8000, 3905, 3890, 3895],
    ]),
    OPTION: bars(OPTION_DAILY, [
        [ns(DAYS[0]), 0.10, 0.12, 0.09, 0.11, 30, 3.3, 0.11, 0.10],
        [ns(DAYS[1]), 0.11, 0.13, 0.10, 0.12, 40, 4.8, 0.12, 0.11],
    ]),
    INDEX: bars(INDEX_FIELDS, [
        [ns(DAYS[0]), 3400, 3410, 3380, 3405, 1e9, 1e11],
        [ns(DAYS[1]), 3405, 3425, 3395, 3420, 1.1e9, 1.1e11],
        [ns(DAYS[2]), 3420, 3440, 3410, 3435, 1.2e9, 1.2e11],
    ]),
}
MINUTE = {
    STOCK: _minutes(STOCK_MINUTE, 10.3, {"is_paused": 0}),
    ST: _minutes(STOCK_MINUTE, 5.0, {"is_paused": 0}),
    IF: _minutes(FUTURE_MINUTE, 3410.0, {"open_interest": 2100}),
    OPTION: _minutes(["trade_date", "open", "high", "low", "close", "volume", "turnover"], 0.11, {}),
    INDEX: _minutes(INDEX_FIELDS, 3400.0, {}),
}


def _dtype_of(name, value):
    if name in ("trade_date", "date"):
        return "i8"
    return "f8" if isinstance(value, (int, float)) else "O"


@pytest.fixture(params=["dict", "row", "quickfeed"])
def kind(request):
    """Which data source serves the bars: the in-memory one handing out dicts
    or structured rows, or QuickFeed over the same market on disk."""
    return request.param


@pytest.fixture
def in_memory_only(kind):
    """For tests of the latest bar read without a time, which only the
    in-memory source serves (a stored source has no bar at no time)."""
    if kind == "quickfeed":
        pytest.skip("reads the latest bar without a time, which only the in-memory source serves")


def _record_of(instrument):
    return {k: v for k, v in instrument.__dict__.items() if k != "enum_type"}


@pytest.fixture(scope="session")
def market_feed(tmp_path_factory, sample_builder, quickfeed_over):
    """QuickFeed over this market, written into the local data layout."""
    root = tmp_path_factory.mktemp("bars-market")
    sample_builder.write_market(str(root), [_record_of(i) for i in INSTRUMENTS], DAILY, MINUTE)
    return quickfeed_over(root)


@pytest.fixture
def record(kind):
    """A record of the test's kind with the given fields: a dict, or a row
    of a one-row structured array."""

    def make(**fields):
        if kind != "row":
            return dict(fields)
        dtype = [(k, _dtype_of(k, v)) for k, v in fields.items()]
        return np.array([tuple(fields.values())], dtype=dtype)[0]

    return make


@pytest.fixture
def data_source(kind, request):
    if kind == "quickfeed":
        return request.getfixturevalue("market_feed")
    return MemoryDataSource(INSTRUMENTS, DAILY, MINUTE, records=kind)


@pytest.fixture
def run(data_source):
    """A daily backtest on 2024-01-03 after the close; tests switch to a
    minute run or paper trading through ``run.config.base``."""
    env = Environment({"base": {"frequency": "1d", "run_type": RUN_TYPE.BACKTEST}})
    env.data_source = data_source
    env.data_proxy = DataProxy(data_source)
    env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 3, 15, 0)
    env.universe = [STOCK, ST, IF, OPTION, INDEX]
    yield env
    Environment.del_instance()


@pytest.fixture
def instrument():
    by_id = {i.order_book_id: i for i in INSTRUMENTS}
    return by_id.__getitem__


class Calls(object):
    """Records the calls of the methods it wraps, then calls through."""

    def __init__(self, monkeypatch):
        self._monkeypatch = monkeypatch
        self.log = []

    def watch(self, obj, name, answer=None):
        real = getattr(obj, name)

        def wrapper(*args):
            self.log.append((name,) + args)
            if answer is not None:
                return answer(*args)
            return real(*args)

        self._monkeypatch.setattr(obj, name, wrapper)
        return self

    def of(self, name):
        return [c[1:] for c in self.log if c[0] == name]


@pytest.fixture
def calls(monkeypatch):
    return Calls(monkeypatch)
