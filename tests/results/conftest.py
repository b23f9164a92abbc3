"""Fresh recorder logs per test, and the framework loggers given back."""
import types

import pytest

from support.result_env import StockPrices


@pytest.fixture
def recorder(monkeypatch):
    """Fresh recorder logs, put in place of the shared ones for one test."""
    from corvane.mod.loomtide.utils import recorder as rec
    fresh = types.SimpleNamespace(in_log=rec.InLog(), log=rec.TextLog())
    monkeypatch.setattr(rec, "in_log", fresh.in_log)
    monkeypatch.setattr(rec, "log", fresh.log)
    return fresh


STUDYDESK = "corvane.mod.loomtide.research.studydesk"
DAYBOOK = "corvane.mod.loomtide.modules.qdcelery_utils.daybook"
HOLDINGKIT = "corvane.mod.loomtide.modules.qdcelery_utils.holdingkit"


def _unplayed(name):
    def call(*args, **kwargs):
        raise AssertionError("%s called without a fake in place" % name)
    return call


@pytest.fixture(scope="session")
def kit():
    """The factory module, imported with the research and calendar modules
    played by placeholders when they are not loaded yet; tests put their
    own price function and calendar on the modules."""
    import importlib
    import sys
    if HOLDINGKIT in sys.modules:
        return sys.modules[HOLDINGKIT]
    with pytest.MonkeyPatch.context() as mp:
        for name, attrs in {STUDYDESK: ("get_price", "get_all_trade_days"), DAYBOOK: ("getAllTradeDays",)}.items():
            if name not in sys.modules:
                mod = types.ModuleType(name)
                for attr in attrs:
                    setattr(mod, attr, _unplayed(attr))
                mp.setitem(sys.modules, name, mod)
        return importlib.import_module(HOLDINGKIT)


@pytest.fixture
def lt(kit):
    import importlib
    return importlib.import_module("corvane.mod.loomtide.modules.qdcelery_utils.RatiometerLT")


def weekdays():
    import pandas as pd
    return [d.strftime("%Y%m%d") for d in pd.bdate_range("2023-06-01", "2024-12-31")]


@pytest.fixture
def stock_prices(lt, monkeypatch):
    book = StockPrices()
    monkeypatch.setattr(lt, "get_price_stock", book)
    return book


@pytest.fixture
def stock_calendar(lt, monkeypatch):
    """The trading calendar on both calculator modules; records the markets asked."""
    import importlib
    asked = []
    days = weekdays()

    def getAllTradeDays(market="A"):
        asked.append(market)
        return list(days)

    monkeypatch.setattr(lt, "getAllTradeDays", getAllTradeDays)
    base = importlib.import_module("corvane.mod.loomtide.modules.qdcelery_utils.Ratiometer")
    monkeypatch.setattr(base, "getAllTradeDays", getAllTradeDays)
    return asked
