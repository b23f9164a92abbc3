"""BarMap: the run's bar dictionary, from an order book id or a symbol to
that instrument's bar at the current bar time, fetched once per bar time."""
import datetime
import logging
import math

import pytest

from corvane.mod.stock.bar import NANDict, BarMap, BarObject

STOCK, ST, IF, OPTION, INDEX = "000001.XSHE", "000002.XSHE", "IF2401", "10006001", "000300.XSHG"
DAY = datetime.datetime(2024, 1, 3)


@pytest.fixture
def bar_map(run):
    return BarMap(run.data_proxy, "1d")


@pytest.fixture
def fetches(run, calls):
    calls.watch(run.data_proxy, "get_bar")
    return calls


def test_namespace_order_and_nothing_else():
    names = [n for n in vars(BarMap) if n not in ("__module__", "__dict__", "__doc__", "__weakref__")]
    assert names == ["__init__", "update_dt", "items", "keys", "values", "__contains__", "__len__",
                     "__getitem__", "dt", "__repr__"]
    for name in ("__iter__", "get", "__setitem__", "__delitem__"):
        assert not hasattr(BarMap, name), name


def test_constructor_and_update_dt(run):
    bar_map = BarMap(data_proxy=run.data_proxy, frequency="1d")
    assert list(vars(bar_map)) == ["_data_proxy", "_frequency", "_dt", "_cache"]
    assert bar_map._data_proxy is run.data_proxy and bar_map._frequency == "1d"
    assert bar_map.dt is None and bar_map._cache == {}
    cache = bar_map._cache
    assert bar_map.update_dt(dt=DAY) is None
    assert bar_map.dt is DAY and bar_map._cache is cache
    with pytest.raises(AttributeError):
        bar_map.dt = DAY


@pytest.mark.parametrize("call", [lambda m: BarMap(), lambda m: BarMap(1), lambda m: BarMap(1, 2, 3),
                                  lambda m: m.update_dt(), lambda m: m.update_dt(1, 2)])
def test_argument_counts(bar_map, call):
    with pytest.raises(TypeError):
        call(bar_map)


def test_before_any_update_the_time_is_none(bar_map, fetches):
    bar_map[STOCK]
    assert fetches.of("get_bar") == [(STOCK, None, "1d")]


def test_symbol_and_id_share_one_fetch(bar_map, fetches):
    bar_map.update_dt(DAY)
    bar = bar_map["平安银行"]
    assert bar_map[STOCK] is bar
    assert bar.close == 10.6
    assert fetches.of("get_bar") == [(STOCK, DAY, "1d")]
    assert list(bar_map._cache) == [STOCK]


def test_update_dt_to_the_same_time_still_empties_the_cache(bar_map, fetches):
    bar_map.update_dt(DAY)
    first = bar_map[STOCK]
    bar_map.update_dt(DAY)
    assert bar_map._cache == {}
    assert bar_map[STOCK] is not first
    assert len(fetches.of("get_bar")) == 2


@pytest.mark.parametrize("key, shown", [(b"000001.XSHE", "b'000001.XSHE'"), (1, "1"), (None, "None")])
def test_keys_that_are_not_text(bar_map, key, shown):
    with pytest.raises(ValueError) as caught:
        bar_map[key]
    assert str(caught.value) == "invalid key %s (use order_book_id please)" % shown
    assert caught.value._user_exc is True


def test_an_instrument_object_is_not_a_key(bar_map, instrument):
    with pytest.raises(ValueError, match=r"^invalid key Instrument\(.* \(use order_book_id please\)$"):
        bar_map[instrument(STOCK)]


def test_unknown_id_or_symbol(bar_map, fetches):
    with pytest.raises(ValueError) as caught:
        bar_map["999999.XSHE"]
    assert str(caught.value) == "invalid order book id or symbol: 999999.XSHE"
    assert caught.value._user_exc is True
    assert fetches.of("get_bar") == []


def test_failing_fetch_is_logged_and_raised_as_key_error(run, bar_map, calls, caplog):
    def fail(*args):
        raise RuntimeError("store offline")

    calls.watch(run.data_proxy, "get_bar", answer=fail)
    bar_map.update_dt(DAY)
    with caplog.at_level(logging.ERROR, logger="ltengine.system"):
        with pytest.raises(KeyError) as caught:
            bar_map["平安银行"]
    # The key as the caller gave it, not the resolved id.
    assert caught.value.args == ("id_or_symbols 平安银行 does not exist",)
    assert caught.value._user_exc is True
    assert isinstance(caught.value.__context__, RuntimeError)
    [entry] = caplog.records
    assert entry.getMessage() == "id_or_symbols 平安银行 does not exist"
    assert entry.exc_info[1] is caught.value.__context__
    assert bar_map._cache == {} and bar_map.dt is DAY


def test_errors_outside_the_exception_family_pass_unchanged(run, bar_map, calls):
    def interrupt(*args):
        raise KeyboardInterrupt

    calls.watch(run.data_proxy, "get_bar", answer=interrupt)
    with pytest.raises(KeyboardInterrupt):
        bar_map[STOCK]


def test_missing_bar_is_a_new_all_nan_bar_each_time(bar_map, fetches):
    day = datetime.datetime(2024, 1, 4)
    bar_map.update_dt(day)
    first, second = bar_map[OPTION], bar_map[OPTION]  # no option bar that day
    assert first is not second
    assert first._data is NANDict and first.datetime is day
    assert first.symbol == OPTION
    assert all(math.isnan(getattr(first, f)) for f in ("open", "close", "volume"))
    assert bar_map._cache == {}
    assert len(fetches.of("get_bar")) == 2


def test_contains_and_len_follow_the_universe(run, bar_map):
    bar_map.update_dt(DAY)
    assert "IF2401" in bar_map and "000300.XSHG" in bar_map
    run.universe = [STOCK]
    assert IF not in bar_map and bar_map[IF].close == 3430  # a bar, though outside the universe
    assert len(bar_map) == 1
    assert 5 not in bar_map


def test_keys_values_items_walk_the_universe(run, bar_map):
    bar_map.update_dt(DAY)
    run.universe = [IF, STOCK]
    keys, values, items = bar_map.keys(), bar_map.values(), bar_map.items()
    run.universe = [STOCK, IF]  # asked for at the first step, like a generator
    assert list(keys) == [STOCK, IF]
    bars = list(values)
    assert [b.symbol for b in bars] == [STOCK, IF]
    assert list(items) == [(STOCK, bars[0]), (IF, bars[1])]


def test_values_surface_the_refusal_at_its_step(run, bar_map):
    bar_map.update_dt(DAY)
    run.universe = [STOCK, "NOPE", IF]
    values = bar_map.values()
    assert next(values).symbol == STOCK
    with pytest.raises(ValueError, match="NOPE"):
        next(values)
    with pytest.raises(StopIteration):
        next(values)


def test_iterating_the_map_itself_is_refused(bar_map):
    with pytest.raises(ValueError, match=r"^invalid key 0 \(use order_book_id please\)$"):
        iter(bar_map).__next__()


@pytest.mark.parametrize("count, expected", [
    (0, "BarMap()"),
    (10, "BarMap(S0, S1, S2, S3, S4, S5, S6, S7, S8, S9)"),
    (11, "BarMap(S0, S1, S2, S3, S4, S5, S6, S7, S8, S9 ...)"),
])
def test_repr(run, bar_map, count, expected):
    run.universe = ["S%d" % i for i in range(count)]
    assert repr(bar_map) == expected


def test_repr_uses_the_subclass_name(run):
    class Bars(BarMap):
        pass

    run.universe = [STOCK]
    assert repr(Bars(run.data_proxy, "1d")) == "Bars(000001.XSHE)"


def test_minute_map_fetches_minute_bars(run):
    bar_map = BarMap(run.data_proxy, "1m")
    minute = datetime.datetime(2024, 1, 3, 9, 32)
    bar_map.update_dt(minute)
    bar = bar_map[STOCK]
    assert isinstance(bar, BarObject)
    assert bar.close == pytest.approx(10.31) and bar.datetime == minute
