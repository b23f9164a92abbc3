import base64
import builtins
import datetime
import sys
import types

import cachetools
import numpy as np
import pandas as pd
import pytest

from corvane.mod.loomtide import setting
from corvane.mod.stock.data import liverelay
from corvane.mod.stock.data.liverelay import _real_factor, _real_pre_field, quotation_get_remote
from corvane.mod.stock.model import INSTRUMENT_TYPE
from support.fake_platform import PlatformError
from support.fake_quotes import BJ, FUTURE, OPTION, STOCK, UGF, instrument, minutes

TS = pd.Timestamp
DAY = datetime.datetime(2019, 8, 21)
NS_0931 = 1566379860000000000
NS_MIDNIGHT = 1566345600000000000
PREV_DAY_NS = TS(2019, 8, 20).value


class Clock(object):
    """pandas as the proxy sees it, with a wall clock the test sets."""

    def __init__(self, now):
        self.now = TS(now)

    def __getattr__(self, name):
        return getattr(pd, name)

    @property
    def Timestamp(self):
        clock = self

        class Timestamp(object):
            def __new__(cls, *args, **kwargs):
                return pd.Timestamp(*args, **kwargs)

            @staticmethod
            def now():
                return clock.now

        return Timestamp


@pytest.fixture
def clock(monkeypatch):
    c = Clock("2019-08-21 10:00")
    monkeypatch.setattr(liverelay, "pd", c)
    return c


@pytest.fixture
def factor_table(quotes, tmp_path, monkeypatch):
    """The platform's last_stock_factor table: day text -> frame, or an
    exception to raise; every query text the platform got is kept."""
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "info"))
    monkeypatch.setattr(liverelay, "real_factor_cache", cachetools.TTLCache(maxsize=10240, ttl=72000))
    tables = {}
    asked = []

    def answer(sql):
        text = base64.b64decode(sql).decode("utf-8")
        asked.append(text)
        day = text.split("'")[1]
        table = tables.get(day, pd.DataFrame({"symbol": [], "factor": []}))
        if isinstance(table, Exception):
            raise table
        return table

    quotes.platform.endpoint("sidecache", answer)
    return types.SimpleNamespace(tables=tables, asked=asked)


def factors(**by_symbol):
    return pd.DataFrame({"symbol": [k.replace("_", ".") for k in by_symbol], "factor": list(by_symbol.values())})


# -- today's factors ------------------------------------------------------------------------------------

def test_factor_loaded_once_a_day(clock, factor_table):
    factor_table.tables["2019-08-21"] = factors(**{"600000_SH": 1.25, "000001_SZ": 3.5})
    assert _real_factor("600000.SH") == 1.25
    assert _real_factor("000001.SZ") == 3.5
    assert _real_factor("601988.SH") is None
    assert factor_table.asked == ["select symbol, factor from last_stock_factor where trade_date = '2019-08-21';"]
    assert liverelay.real_factor_cache.date == "2019-08-21"
    assert dict(liverelay.real_factor_cache) == {"2019-08-21-600000.SH": 1.25, "2019-08-21-000001.SZ": 3.5}


def test_factor_columns_that_are_not_lists(clock, factor_table, monkeypatch):
    class Column(object):
        def __init__(self, values):
            self.values = values

        def tolist(self):
            return tuple(self.values)  # a sequence, not a list

    class Table(object):
        empty = False
        columns = ["symbol", "factor"]

        def __getitem__(self, name):
            return Column({"symbol": ["600000.SH", "000001.SZ"], "factor": [1.25, 3.5]}[name])

    class Side(object):
        """A cache side whose table is of another library than pandas."""

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return None

        def read(self, query):
            return Table()

    monkeypatch.setattr(liverelay, "SideCache", Side)
    assert _real_factor("000001.SZ") == 3.5


def test_factor_columns_emptied_while_stored(clock, factor_table, monkeypatch):
    symbols = ["600000.SH", "000001.SZ", "601988.SH"]

    class Cache(cachetools.TTLCache):
        def __setitem__(self, key, value):
            super().__setitem__(key, value)
            del symbols[:]  # the table's own column list, emptied while the load walks it

    class Column(object):
        def __init__(self, values):
            self.values = values

        def tolist(self):
            return self.values

    class Table(object):
        empty = False
        columns = ["symbol", "factor"]

        def __getitem__(self, name):
            return Column(symbols if name == "symbol" else [1.25, 3.5, 2.0])

    class Side(object):
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return None

        def read(self, query):
            return Table()

    monkeypatch.setattr(liverelay, "SideCache", Side)
    monkeypatch.setattr(liverelay, "real_factor_cache", Cache(maxsize=10240, ttl=72000))
    assert _real_factor("600000.SH") == 1.25
    assert dict(liverelay.real_factor_cache) == {"2019-08-21-600000.SH": 1.25}


def test_empty_answer_is_asked_again(clock, factor_table):
    assert _real_factor("600000.SH") is None
    assert _real_factor("600000.SH") is None
    assert len(factor_table.asked) == 2
    assert not hasattr(liverelay.real_factor_cache, "date")
    factor_table.tables["2019-08-21"] = factors(**{"600000_SH": 2.0})
    assert _real_factor("600000.SH") == 2.0
    assert len(factor_table.asked) == 3


def test_failed_load_is_not_repeated_that_day(clock, factor_table):
    factor_table.tables["2019-08-21"] = PlatformError("表不存在", 500)
    assert _real_factor("600000.SH") is None
    assert _real_factor("600000.SH") is None
    assert len(factor_table.asked) == 1
    clock.now = TS("2019-08-22 00:01")
    factor_table.tables["2019-08-22"] = factors(**{"600000_SH": 1.5})
    assert _real_factor("600000.SH") == 1.5
    assert len(factor_table.asked) == 2


def test_new_day_reloads_and_forgets_yesterday(clock, factor_table):
    factor_table.tables["2019-08-21"] = factors(**{"600000_SH": 1.25, "000001_SZ": 3.5})
    assert _real_factor("000001.SZ") == 3.5
    clock.now = TS("2019-08-22 09:00")
    factor_table.tables["2019-08-22"] = factors(**{"600000_SH": 1.3})
    assert _real_factor("000001.SZ") is None
    assert _real_factor("600000.SH") == 1.3


@pytest.mark.parametrize("stored, expected", [(None, None), (float("nan"), "nan")])
def test_stored_factor_values(clock, factor_table, stored, expected):
    factor_table.tables["2019-08-21"] = pd.DataFrame({"symbol": ["600000.SH", "600000.SH"], "factor": [9.0, stored]},
                                                     dtype=object)
    got = _real_factor("600000.SH")
    assert (got != got) if expected == "nan" else got == expected


def test_table_without_factor_column(clock, factor_table):
    factor_table.tables["2019-08-21"] = pd.DataFrame({"symbol": ["600000.SH"]})
    assert _real_factor("600000.SH") is None
    assert liverelay.real_factor_cache.date == "2019-08-21"


class Dividends(object):
    def __init__(self, records):
        self.records = records
        self.asked = []

    def get_pre_with_symbol(self, symbol, start, end):
        self.asked.append((symbol, start, end))
        return self.records


@pytest.fixture
def dividends(monkeypatch):
    """A stand-in data source whose dividend store the test fills."""
    store = Dividends([])

    class QuickFeed(object):
        _dividends = store

    monkeypatch.setitem(sys.modules, "corvane.mod.stock.data.quickfeed", types.SimpleNamespace(QuickFeed=QuickFeed))
    return store


@pytest.mark.parametrize("record, price, expected", [
    ((0, 0.5, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0), 10.0, 9.5),
    ((0, 1.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.0, 1.0), 21.0, 10.0),          # 2-for-1 split after a 1.0 dividend
    ((0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 3.0), 10.0, 3.33),
    ((0, 0.0, 0.3, 1.0, 8.0, 0.1, 0.0, 0.0, 1.0), 12.0, 9.14),          # bonus shares and an allotment
    ((0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 8.0), 0.1, 0.01),           # 1.25 cents: halves go to even
])
def test_price_adjustment(clock, dividends, record, price, expected):
    dividends.records = [record, (0,) * 9]
    fn = _real_pre_field("600000.SH")
    assert fn(price) == expected
    assert dividends.asked == [("600000.SH", NS_MIDNIGHT, NS_MIDNIGHT)]


def test_no_dividend_today_leaves_the_price(clock, dividends):
    assert _real_pre_field("600000.SH")(10.123456) == 10.123456


def test_price_adjustment_without_round(clock, dividends, monkeypatch):
    dividends.records = [(0, 0.5, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0)]
    fn = _real_pre_field("600000.SH")
    monkeypatch.delattr(builtins, "round")
    with pytest.raises(NameError, match="name 'round' is not defined"):
        fn(10.0)


def test_bad_dividend_records(clock, dividends):
    dividends.records = [(0, 1.0)]
    with pytest.raises(ValueError, match="unpack"):
        _real_pre_field("600000.SH")
    dividends.records = [(0, "x", 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0)]
    with pytest.raises(TypeError):
        _real_pre_field("600000.SH")(10.0)


@pytest.mark.parametrize("now, expected", [
    ("2019-08-21 10:00", 12.5),     # the sample market has no corporate action on this day
    ("2023-07-07 10:00", 10.76),    # its cash dividend of 1.738, without a split
])
def test_dividends_of_the_historical_data_source(quickfeed, clock, now, expected):
    clock.now = TS(now)
    assert _real_pre_field("600036.XSHG")(12.5) == expected


@pytest.mark.parametrize("records", [[], [(0, 0.5, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0)]])
@pytest.mark.parametrize("call, text", [
    (lambda f: f(), "missing 1 required positional argument: 'x'"),
    (lambda f: f(1.0, 2.0), "takes 1 positional argument but 2 were given"),
    (lambda f: f(x=1.0), "got some positional-only arguments passed as keyword arguments: 'x'"),
])
def test_price_functions_refuse_wrong_calls_as_a_closure_would(clock, dividends, records, call, text):
    dividends.records = records
    fn = _real_pre_field("600000.SH")
    with pytest.raises(TypeError) as e:
        call(fn)
    assert str(e.value) == "_real_pre_field.<locals>.price() " + text


def test_adjustment_docstrings():
    assert _real_factor.__doc__ == "获取当日复权因子"
    assert _real_pre_field.__doc__ == "历史数据prev_close都为前复权后的,实时也相应做该操作"
    with pytest.raises(TypeError):
        _real_factor(symbol="600000.SH")


# -- the proxy ---------------------------------------------------------------------------------------

STOCK_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "high_limit", "low_limit", "prev_close",
                "factor", "is_paused"]


def history_array(fields, **values):
    base = {"trade_date": PREV_DAY_NS, "open": 9.9, "high": 10.1, "low": 9.8, "close": 10.0, "volume": 5000.0,
            "high_limit": 10.89, "low_limit": 8.91, "prev_close": 9.9, "factor": 1.1, "is_paused": 0.0,
            "settle": 10.0, "open_interest": 100.0, "date": PREV_DAY_NS, "pos_change": 0.0, "prev_settle": 10.0}
    base.update(values)
    return np.array([[base[f] for f in fields]] * 2, dtype=object)


def stock_bars(*hhmm):
    return [{"trade_date": t, "open": 10.0, "high": 10.3, "low": 9.9, "close": 10.1 + i / 10, "volume": 100.0 * (i + 1),
             "turnover": 1010.0 * (i + 1)} for i, t in enumerate(minutes(DAY, *hhmm))]


def test_stock_minute_fetch(quotes, clock, factor_table, system_log):
    factor_table.tables["2019-08-21"] = factors(**{"600000_SH": 1.2})
    quotes.add("SH(600000)", stock_bars("0930", "0931", "0932"))
    hist = history_array(STOCK_FIELDS)
    fields = list(STOCK_FIELDS)
    got = quotation_get_remote(STOCK, "2019-08-21 09:30", "2019-08-21 15:00", hist, "1m", fields)
    assert fields == STOCK_FIELDS
    assert got.shape == (4, len(STOCK_FIELDS)) and (got[:2] == hist).all()
    new = pd.DataFrame(got[2:], columns=STOCK_FIELDS)
    assert list(new["trade_date"]) == [NS_0931, NS_0931 + 60 * 10 ** 9]
    assert list(new["high_limit"]) == [11.0, 11.0] and list(new["factor"]) == [1.2, 1.2]
    assert list(new["prev_close"]) == [10.0, 10.2]           # the 09:30 bar was dropped
    assert quotes.asked[0][2]["datetime"] == "12289(125348446-125348800)"
    assert [r[1] for r in system_log.records] == ["get_data_real_start", "get_livequote_end"]


def test_stock_daily_fetch(quotes, clock, factor_table, dividends, system_log):
    quotes.add("SH(600000)", [{"trade_date": DAY, "open": 10.0, "high": 10.3, "low": 9.9, "close": 10.1,
                               "volume": 100.0, "turnover": 1010.0}])
    dividends.records = [(0, 0.5, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0)]
    hist = history_array(STOCK_FIELDS)
    got = quotation_get_remote(STOCK, TS("2019-08-21"), TS("2019-08-21 15:00"), hist, "1d", STOCK_FIELDS)
    new = dict(zip(STOCK_FIELDS, got[-1]))
    assert new["trade_date"] == NS_MIDNIGHT
    assert new["prev_close"] == 9.5                          # adjusted for today's dividend
    assert new["factor"] == 1.1                              # no factor today: the historical one
    assert new["high_limit"] == 11.0                         # limits from the unadjusted close
    assert quotes.asked[0][2]["datetime"] == "16384(20190821-20190821)"


def test_futures_minute_fetch(quotes, system_log):
    fields = ["trade_date", "close", "settle", "open_interest", "pos_change", "prev_settle"]
    bars = [{"trade_date": t, "close": 3500.0 + i, "open_interest": 2000.0 + i, "settle": 0.0}
            for i, t in enumerate(minutes(DAY, "0930", "0931", "0932"))]
    quotes.add("UGFF(CL2402)", bars)
    got = quotation_get_remote(UGF, "2019-08-21 09:30", "2019-08-21 15:00", history_array(fields), "5m", fields)
    new = pd.DataFrame(got[2:], columns=fields)
    assert list(new["trade_date"]) == [NS_0931, NS_0931 + 60 * 10 ** 9]
    assert list(new["settle"]) == [3501.0, 3502.0] and list(new["pos_change"]) == [1901.0, 1902.0]
    assert quotes.asked[0][0] == "vbkhq-serv-ugf"


def test_option_daily_fetch_converts_date(quotes, system_log):
    quotes.add("SHOP(10006789)", [{"trade_date": DAY.replace(hour=15), "close": 0.25, "volume": 10.0,
                                   "turnover": 25000.0}])
    got = quotation_get_remote(OPTION, "2019-08-21", "2019-08-21", history_array(["date"]), "1d", ["date"])
    assert got[-1, 0] == NS_MIDNIGHT and got.shape == (3, 1)


@pytest.mark.parametrize("inst, fre, kind", [
    (FUTURE, "1d", "futures_daily"), (FUTURE, "1m", "futures_minute"),
    (STOCK, "1d", "stock_daily"), (BJ, "15m", "stock_minute"),
    (OPTION, "1d", "option_daily"), (OPTION, "day", "option_minute"),
])
def test_dispatch(monkeypatch, inst, fre, kind):
    called = []
    for name in ("futures", "stock", "option"):
        for freq in ("daily", "minute"):
            fetcher = "%s_%s_quotation_get" % (name, freq)
            monkeypatch.setattr(liverelay, fetcher, lambda *a, _k="%s_%s" % (name, freq): called.append((_k, a)) or "new")
    hist = history_array(["close"])
    assert quotation_get_remote(inst, "s", "e", hist, fre, ["close"]) == "new"
    assert called == [(kind, (inst, "s", "e", ["close"], hist))]


def test_type_in_two_collections_is_served_as_futures(monkeypatch):
    monkeypatch.setattr(liverelay, "INST_TYPE_IN_STOCK_ACCOUNT", frozenset([INSTRUMENT_TYPE.FUTURE]))
    monkeypatch.setattr(liverelay, "futures_minute_quotation_get", lambda *a: "futures")
    monkeypatch.setattr(liverelay, "stock_minute_quotation_get", lambda *a: "stock")
    assert quotation_get_remote(FUTURE, "s", "e", history_array(["close"]), "1m", ["close"]) == "futures"


def test_unhandled_type_returns_the_history(system_log):
    hist = history_array(["close"])
    odd = types.SimpleNamespace(order_book_id="X", enum_type="bond")
    assert quotation_get_remote(odd, "s", "e", hist, "1d", ["close"]) is hist
    assert system_log.records == []


def failures(system_log):
    return system_log.of("quotation_get_remote_fail")


def test_nothing_came_returns_the_history(quotes, clock, system_log):
    hist = history_array(STOCK_FIELDS)
    fields = list(STOCK_FIELDS)
    assert quotation_get_remote(STOCK, "2019-08-21 09:30", "2019-08-21 15:00", hist, "1m", fields) is hist
    assert fields == STOCK_FIELDS and failures(system_log) == []


@pytest.mark.parametrize("case", ["empty history", "missing column", "request fails", "bad reply"])
def test_failures_are_logged_once(quotes, clock, system_log, case):
    fields = ["trade_date", "close"]
    hist = history_array(fields)
    quotes.add("CFFEX(IF2401)", [{"trade_date": t, "close": 1.0} for t in minutes(DAY, "0931")])
    inst = FUTURE
    if case == "empty history":
        hist = hist[:0]
    elif case == "missing column":
        fields = ["trade_date", "factor"]
        hist = history_array(fields)
    elif case == "request fails":
        inst = STOCK
        quotes.then(*[PlatformError("行情服务不可用", 503)] * 3)
    else:
        inst = STOCK
        quotes.then(*[b"<broken"] * 3)
    got = quotation_get_remote(inst, TS("2019-08-21 09:30"), "2019-08-21 15:00", hist, "1m", fields)
    assert got is hist
    (extra,) = failures(system_log)
    assert list(extra) == ["symbol", "start_date", "end_date", "reason"]
    assert extra["symbol"] == inst.order_book_id
    assert (extra["start_date"], extra["end_date"]) == ("2019-08-21 09:30:00", "2019-08-21 15:00")
    reasons = {"empty history": "out of bounds", "missing column": "factor", "request fails": "行情服务不可用",
               "bad reply": "unclosed token"}
    assert reasons[case] in extra["reason"]
    if case in ("request fails", "bad reply"):
        assert len(system_log.of("get_livequote_retry")) == 3


def test_refused_futures_call_adds_nothing(quotes, system_log):
    quotes.then(PlatformError("无权限", 403))
    hist = history_array(["trade_date", "close"])
    assert quotation_get_remote(FUTURE, "2019-08-21", "2019-08-21", hist, "1m", ["trade_date", "close"]) is hist
    assert len(system_log.of("get_livequote_fail")) == 1 and failures(system_log) == []


def test_interrupts_pass_through(monkeypatch, system_log):
    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(liverelay, "stock_minute_quotation_get", interrupted)
    with pytest.raises(KeyboardInterrupt):
        quotation_get_remote(STOCK, "s", "e", history_array(["close"]), "1m", ["close"])
    assert failures(system_log) == []


def test_log_failure_reaches_the_caller(system_log):
    odd = types.SimpleNamespace(enum_type=INSTRUMENT_TYPE.CS)
    with pytest.raises(AttributeError):
        quotation_get_remote(odd, "s", "e", history_array(["close"])[:0], "1m", ["close"])
