"""Set-up of the one data source per process: folders, stores, loaders,
normalisers and the instrument mapping."""
import datetime
import gc
import os

import pandas as pd
import pytest

from corvane.mod.loomtide import setting
from corvane.mod.loomtide.utils import wrap_utils
from corvane.mod.stock.data import quickfeed as qf_module
from corvane.mod.stock.data.quickfeed import QuickFeed
from ltengine.data.base_data_source import BaseDataSource
from support.market import instrument, ns, rows

KEYS = ["stock_d", "stock_m", "futures_d", "futures_m", "fund_d", "fund_m", "repo_d", "repo_m", "option_d",
        "option_m"]
EXTRA = ["index_stocks", "symbol_industry", "concept_stocks", "industry_stocks", "index_weight", "mtss",
         "money_flow", "fund_net_value"]


@pytest.fixture
def no_instance(sample_info_path, monkeypatch):
    """The class without its instance for the test, over the sample market;
    the instance and the settings are put back after."""
    held = QuickFeed.__dict__.get("_instance")
    if held is not None:
        del QuickFeed._instance
    monkeypatch.setattr(setting, "INFO_PATH", str(sample_info_path))
    yield
    if "_instance" in QuickFeed.__dict__:
        del QuickFeed._instance
    if held is not None:
        QuickFeed._instance = held


def test_one_instance_set_up_once(no_instance, monkeypatch):
    inits = []
    real = QuickFeed._init
    monkeypatch.setattr(QuickFeed, "_init", lambda self, *a, **k: inits.append(a) or real(self, *a, **k))
    first = QuickFeed()
    stores = first._frequncy_bars
    again = QuickFeed("elsewhere")
    assert again is first and QuickFeed(path="x") is first and inits == [()]
    assert first._frequncy_bars is stores and first._path == os.path.join(setting.INFO_PATH, "stock")
    assert isinstance(first, BaseDataSource) and QuickFeed.__doc__ is None


def test_a_named_folder_is_made_inside_info_path(no_instance, monkeypatch, tmp_path, sample_info_path):
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "deep" / "info"))
    made = []
    monkeypatch.setattr(qf_module, "TradingDatesStore", lambda *args: made.append(args) or "calendar")
    feed = QuickFeed("mine")
    assert feed._path == str(tmp_path / "deep" / "info" / "mine") and os.path.isdir(feed._path)
    assert made == [(os.path.join(feed._path, "trading_dates.bcolz"), "mine")]
    assert feed._frequncy_bars["stock_d"].folder == "daily"  # folder names, not paths
    del QuickFeed._instance
    assert QuickFeed("mine")._path == feed._path  # an existing folder is used as found


def test_a_failed_set_up_leaves_no_instance(no_instance, monkeypatch, tmp_path):
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        QuickFeed()
    # The folder it made for the attempt goes again.
    assert "_instance" not in QuickFeed.__dict__ and os.listdir(tmp_path) == []
    with pytest.raises(TypeError):
        QuickFeed(where="x")
    with pytest.raises(TypeError):
        QuickFeed("a", "b")
    assert "_instance" not in QuickFeed.__dict__


def test_a_failed_set_up_removes_only_the_folders_it_made(no_instance, monkeypatch, tmp_path):
    (tmp_path / "kept").mkdir()
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "deep" / "info"))
    with pytest.raises(FileNotFoundError):
        QuickFeed("2024-02-30")
    assert sorted(os.listdir(tmp_path)) == ["kept"]
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path))
    (tmp_path / "stock").mkdir()
    with pytest.raises(FileNotFoundError):
        QuickFeed()
    assert sorted(os.listdir(tmp_path)) == ["kept", "stock"]   # it was there before


@pytest.mark.parametrize("name, error", [(n, "not a plain folder name") for n in [
    "", ".", "..", "../evil", "a/b", "a\\b", "/abs", "x\0y", "..\\evil"]] + [
    (b"stock", "must be str, not bytes"), (5, "expected str, bytes or os.PathLike object")])
def test_a_name_that_is_not_one_plain_folder_is_refused_first(no_instance, monkeypatch, tmp_path, name, error):
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "info"))
    monkeypatch.setattr(qf_module, "TradingDatesStore", lambda *args: pytest.fail("opened a calendar"))
    with pytest.raises((ValueError, TypeError), match=error):
        QuickFeed(name)
    assert os.listdir(tmp_path) == [] and "_instance" not in QuickFeed.__dict__


def test_stores_and_loaders(quickfeed):
    bars, loaders = quickfeed._frequncy_bars, quickfeed._frequncy_loader
    assert list(bars) == KEYS and list(loaders) == KEYS
    assert bars["stock_m"] is not bars["fund_m"] and bars["stock_m"].folder == bars["fund_m"].folder == "minute"
    assert all(loaders[k].store is bars[k] and loaders[k].dividends is quickfeed._dividends for k in KEYS)
    assert list(quickfeed._extra_reader) == EXTRA
    assert [quickfeed._extra_reader[t].table for t in EXTRA] == EXTRA
    assert bars.get("stock_t") is None and bars.get("bond_d") is None


def test_loaders_made_while_a_loader_empties_the_stores(no_instance, monkeypatch):
    held = {}
    monkeypatch.setattr(QuickFeed, "_frequncy_bars", property(lambda self: held["bars"],
                                                              lambda self, bars: held.update(bars=bars)),
                        raising=False)

    def loader(store, dividends):
        held["bars"].clear()
        gc.collect()
        return store

    monkeypatch.setattr(qf_module, "HistoryLoader", loader)
    feed = QuickFeed()
    # Made from the stores as they were when the loaders were asked for.
    assert list(feed._frequncy_loader) == KEYS and feed._frequncy_bars == {}


@pytest.mark.parametrize("value, day, instant", [
    (datetime.datetime(2020, 1, 2, 13, 45), "2020-01-02", "2020-01-02 13:45"),
    (pd.Timestamp("2020-01-02 13:45"), "2020-01-02", "2020-01-02 13:45"),
    ("2020-01-02 13:45", "2020-01-02", "2020-01-02 13:45"),
    (datetime.date(2020, 1, 2), "2020-01-02", "2020-01-02"),
    (ns("2020-01-02 13:45"), "2020-01-02", "2020-01-02 13:45"),
    (ns("1969-12-31 23:00"), "1969-12-31", "1969-12-31 23:00"),
])
def test_normalisers(quickfeed, value, day, instant):
    normal = quickfeed._frequncy_dt_normal
    assert list(normal) == ["d", "m", "t"]
    assert normal["d"](value) == ns(day)
    assert normal["m"](value) == normal["t"](value) == ns(instant)


@pytest.mark.parametrize("call, text", [
    (lambda f: f(), "missing 1 required positional argument: 'dt'"),
    (lambda f: f(1, 2), "takes 1 positional argument but 2 were given"),
    (lambda f: f(dt=1), "got some positional-only arguments passed as keyword arguments: 'dt'"),
])
def test_normalisers_refuse_wrong_calls_as_functions_of_init_would(quickfeed, call, text):
    for unit, normal in quickfeed._frequncy_dt_normal.items():
        with pytest.raises(TypeError) as e:
            call(normal)
        assert str(e.value) == "QuickFeed._init.<locals>._normal_%s() %s" % (unit, text)


@pytest.mark.parametrize("name", ["_instruments", "instrument_dict", "_instruments_dict", "instruments_df",
                                  "trading_calendar_nano"])
def test_cached_getters_refuse_wrong_calls_as_methods_would(name):
    getter = QuickFeed.__dict__[name].getter
    for args, text in [((), "missing 1 required positional argument: 'self'"),
                       ((1, 2), "takes 1 positional argument but 2 were given")]:
        with pytest.raises(TypeError) as e:
            getter(*args)
        assert str(e.value) == "QuickFeed.%s() %s" % (name, text)


@pytest.mark.parametrize("kwargs", [{}, {"path": "x"}])
def test_new_called_without_its_class(kwargs):
    with pytest.raises(TypeError) as e:
        QuickFeed.__new__(**kwargs)
    assert str(e.value) == "QuickFeed.__new__() missing 1 required positional argument: 'cls'"


def test_the_day_of_a_zoned_time_and_of_no_time(quickfeed):
    day = quickfeed._frequncy_dt_normal["d"]
    zoned = pd.Timestamp("2020-01-02 01:30", tz="Asia/Shanghai")
    assert day(zoned) == zoned.normalize().value
    assert day(None) == pd.NaT.value


def test_instrument_mapping(quickfeed):
    mapping = quickfeed._instruments_dict
    assert mapping.get("nothing") is None and mapping["IF2406"].order_book_id == "IF2406"
    assert list(quickfeed.instrument_dict) == [i.order_book_id for i in quickfeed.get_all_instruments()]


def test_a_later_instrument_of_the_same_id_wins(small_feed):
    daily = {"A": rows(["trade_date", "close"], [("2020-01-02", 1.0)])}
    feed = small_feed([instrument("A", symbol="first"), instrument("A", symbol="second")], daily)
    assert feed.instrument_dict["A"].symbol == "second" and len(feed.get_all_instruments()) == 2


def test_instruments_are_read_again_after_eight_hours(small_feed, monkeypatch):
    clock = [1000.0]
    monkeypatch.setattr(wrap_utils.time, "monotonic", lambda: clock[0])
    daily = {"A": rows(["trade_date", "close"], [("2020-01-02", 1.0)])}
    feed = small_feed([instrument("A")], daily)
    store, mapping = feed._instruments, feed._instruments_dict
    first = feed.instrument_dict
    clock[0] += 28799
    assert feed._instruments is store and feed.instrument_dict is first
    clock[0] += 1
    assert feed._instruments is not store and feed.instrument_dict is not first
    # The stores hold the live mapping: they see the renewed one.
    assert feed._frequncy_bars["stock_d"].instruments is mapping and mapping["A"] is feed.instrument_dict["A"]
    assert feed.instruments_df is feed.instruments_df
