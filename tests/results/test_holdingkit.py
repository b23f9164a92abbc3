"""The market-to-calculator factory and the stock-market calculator."""
import inspect

import pandas as pd
import pytest



@pytest.mark.parametrize("args", [(), (None,), ("STOCK",), ("FUTURES",), ("STKFUS",)])
def test_listed_markets_get_a_fresh_stock_calculator(kit, lt, stock_prices, args):
    calc = kit.get_ratiometer(*args)
    assert type(calc) is lt.RatiometerSTOCK and isinstance(calc, lt.Ratiometer)
    assert calc.fq == "pre" and calc.hq_api is stock_prices
    assert calc.default_index == "000300.SH" and calc.risk_free_rate == 0.0325
    assert calc is not kit.get_ratiometer(*args)


@pytest.mark.parametrize("market", ["FUND", "METAL", "A", "stock"])
def test_unlisted_market_is_a_key_error(kit, market):
    with pytest.raises(KeyError) as err:
        kit.get_ratiometer(market=market)
    assert err.value.args == (market,)


def test_table_and_module_shape(kit, lt):
    assert list(kit.Market_Ratiometer.items()) == [(None, lt.RatiometerSTOCK), ("STOCK", lt.RatiometerSTOCK),
                                                   ("FUTURES", lt.RatiometerSTOCK), ("STKFUS", lt.RatiometerSTOCK)]
    assert lt.RatiometerSTOCK.__bases__ == (lt.Ratiometer,)
    assert [n for n in vars(lt.RatiometerSTOCK) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "get_index_price", "get_all_trade_days"]
    assert str(inspect.signature(kit.get_ratiometer)) == "(market='STOCK')"
    assert str(inspect.signature(lt.RatiometerSTOCK.get_index_price)) == "(self, /, symbol, start_date, end_date)"


def test_table_is_read_at_each_call(kit, monkeypatch):
    class Other(object):
        pass

    monkeypatch.setitem(kit.Market_Ratiometer, "FUND", Other)
    assert type(kit.get_ratiometer("FUND")) is Other


def test_two_calculators_do_not_share_benchmarks(kit, stock_prices, stock_calendar):
    stock_prices.closes["000300.SH"] = {"20240102": 10.0, "20240103": 11.0, "20240104": 12.1}
    one, two = kit.get_ratiometer(), kit.get_ratiometer()
    assert one.load("20240102", "20240104", "000300.SH") == (True, "load ok")
    assert one.getBenchMarkPriceList() == [("20240102", 10.0), ("20240103", 11.0), ("20240104", 12.1)]
    assert two.getBenchMarkPriceList() != one.getBenchMarkPriceList()
    # the inherited load reaches the price function as a list of one code, forward-adjusted
    assert stock_prices.calls[-1] == dict(securities=["000300.SH"], start_date="20240102", end_date="20240104",
                                          fields=["close"], fq="pre")


@pytest.mark.parametrize("fq", ["pre", None, "post"])
def test_get_index_price_passes_the_current_fq(kit, stock_prices, fq):
    stock_prices.closes["X"] = {"20240102": 3.0}
    calc = kit.get_ratiometer()
    calc.fq = fq
    series = calc.get_index_price(symbol="X", start_date="20240101", end_date="20240105")
    assert isinstance(series, pd.Series) and list(series) == [3.0]
    assert list(series.index) == [pd.Timestamp("2024-01-02")]
    assert stock_prices.calls == [dict(securities=["X"], start_date="20240101", end_date="20240105",
                                       fields=["close"], fq=fq)]


def test_get_index_price_without_bars_is_an_empty_series(kit, stock_prices):
    series = kit.get_ratiometer().get_index_price("NOPE", "20240101", "20240105")
    assert isinstance(series, pd.Series) and len(series) == 0


@pytest.mark.parametrize("result, error", [({}, KeyError), ({"X": pd.DataFrame({"open": [1.0]})}, KeyError),
                                           (RuntimeError("down"), RuntimeError)])
def test_get_index_price_catches_nothing(kit, lt, monkeypatch, result, error):
    def price(*args, **kwargs):
        if isinstance(result, Exception):
            raise result
        return result

    monkeypatch.setattr(lt, "get_price_stock", price)
    with pytest.raises(error):
        kit.get_ratiometer().get_index_price("X", "20240101", "20240105")


def test_calendar_is_the_stock_one(kit, lt, stock_calendar):
    calc = kit.get_ratiometer()
    days = calc.get_all_trade_days()
    assert stock_calendar == ["STOCK"]
    assert days == lt.Ratiometer.get_all_trade_days(calc)
    assert days[:2] == ["20230601", "20230602"]
    assert calc.countCalendarDays("20240102", "20240105") == (True, 3)


def _kit_objects(kit, lt):
    calc = lt.RatiometerSTOCK.__new__(lt.RatiometerSTOCK)
    return {"get_ratiometer": kit.get_ratiometer, "get_index_price": calc.get_index_price,
            "get_all_trade_days": calc.get_all_trade_days, "__init__": calc.__init__,
            "RatiometerSTOCK": lt.RatiometerSTOCK}


# Python functions of the same parameters, at module level so that their
# qualified names match.
class RatiometerSTOCK(object):
    def __init__(self):
        pass

    def get_index_price(self, symbol, start_date, end_date):
        pass

    def get_all_trade_days(self):
        pass


def get_ratiometer(market="STOCK"):
    pass


def _twins():
    obj = RatiometerSTOCK.__new__(RatiometerSTOCK)
    return {"get_ratiometer": get_ratiometer, "get_index_price": obj.get_index_price,
            "get_all_trade_days": obj.get_all_trade_days, "__init__": obj.__init__,
            "RatiometerSTOCK": RatiometerSTOCK}


@pytest.mark.parametrize("key, args, kwargs", [
    ("get_ratiometer", ("STOCK", "X"), {}),
    ("get_ratiometer", (), {"markets": "STOCK"}),
    ("get_ratiometer", ("STOCK",), {"market": "STOCK"}),
    ("get_ratiometer", ("STOCK", 1), {"market": "STOCK"}),
    ("get_index_price", ("X",), {}),
    ("get_index_price", ("X", 1), {}),
    ("get_index_price", (), {}),
    ("get_index_price", ("X", 1, 2, 3), {}),
    ("get_index_price", ("X", 1), {"end": 2}),
    ("get_index_price", ("X", 1, 2), {"symbol": "Y"}),
    ("get_all_trade_days", (1,), {}),
    ("get_all_trade_days", (), {"market": "STOCK"}),
    ("__init__", (1,), {}),
    ("RatiometerSTOCK", (1,), {}),
    ("RatiometerSTOCK", (), {"x": 1}),
])
def test_argument_errors_read_as_the_interpreters(kit, lt, key, args, kwargs):
    with pytest.raises(TypeError) as ours:
        _kit_objects(kit, lt)[key](*args, **kwargs)
    with pytest.raises(TypeError) as python:
        _twins()[key](*args, **kwargs)
    assert str(ours.value) == str(python.value)


def test_module_namespaces(kit, lt):
    assert [n for n in vars(lt) if not n.startswith("__")] == [
        "pd", "Ratiometer", "getAllTradeDays", "get_price_stock", "RatiometerSTOCK"]
    assert [n for n in vars(kit) if not n.startswith("__")] == [
        "RatiometerSTOCK", "Market_Ratiometer", "get_ratiometer"]
    from corvane.mod.stock import studydesk
    assert lt.pd is pd and lt.get_price_stock is studydesk.get_price_stock
