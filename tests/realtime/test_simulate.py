"""The simulation service: its market tables, the configuration it builds,
its trading-day test and the pass-through to the run entry."""
import sys
import types

import pandas as pd
import pytest

from ltengine.events import EVENT

from corvane.mod.loomtide import simulate
from corvane.mod.loomtide.simulate import SimulateService
from corvane.mod.loomtide.utils import paths

MARKETS = ["stock", "futures", "stkfus", "metal", "forex", "tick", "fund"]
STUDYDESK = "corvane.mod.loomtide.research.studydesk"


@pytest.fixture
def service():
    return SimulateService(None, None, None, None)


@pytest.mark.parametrize("frequency, delta", [
    ("MINUTE", pd.Timedelta(minutes=1)), ("minute", pd.Timedelta(days=1)), ("1m", pd.Timedelta(days=1)),
    (None, pd.Timedelta(days=1)), ("DAILY", pd.Timedelta(days=1)),
])
def test_only_minute_steps_by_the_minute(frequency, delta):
    assert SimulateService("STOCK", frequency, None, None).time_delta == delta


def test_tables_and_attribute_order(service):
    assert list(vars(service)) == ["stock_market", "time_delta", "start_time", "end_time", "map_frequncy",
                                   "market_accounts", "market_mod_config"]
    assert service.map_frequncy == {"DAILY": "1d", "MINUTE": "1m", "TICK": "tick"}
    assert list(service.market_accounts.items()) == [
        ("stock", "stock"), ("futures", "stock"), ("stkfus", "stock"), ("metal", "metal"), ("forex", "forex"),
        ("tick", "stock"), ("fund", "fund")]
    assert list(service.market_mod_config) == MARKETS
    paper = {"loomtide": {"enabled": True, "daily_collect_trade": False}, "stock_paper": {"enabled": True}}
    for market in ("stock", "futures", "stkfus"):
        entry = service.market_mod_config[market]
        assert list(entry) == ["base", "mod"]
        assert entry["base"] == {"data_bundle_path": paths.backtest_path(["ltengine", "stock"])}
        assert entry["mod"] == paper
    forex = service.market_mod_config["forex"]["mod"]
    assert list(forex["loomtide"]) == ["enabled", "daily_collect_trade", "daily_last_event"]
    assert forex["loomtide"]["daily_last_event"] is EVENT.POST_SETTLEMENT
    tick = service.market_mod_config["tick"]
    assert tick["base"] == {"data_bundle_path": paths.backtest_path(["ltengine", "tick"]), "frequency": "tick",
                            "matching_type": "last"}
    assert tick["mod"] == {"loomtide": {"enabled": True}, "tick": {"enabled": True}, "memory": {"enabled": False}}
    for market, bundle, mod in [("metal", "metal", "metal_paper"), ("fund", "fund", "fund_paper")]:
        assert service.market_mod_config[market]["base"]["data_bundle_path"] == paths.backtest_path(
            ["ltengine", bundle])
        assert service.market_mod_config[market]["mod"][mod] == {"enabled": True}


def test_futures_configuration_is_merged_and_parsed(service):
    base = {"base": {"frequency": "1d"}}
    config = service.gen_mod_config(base, "futures", 50000)
    assert base == {"base": {"frequency": "1d", "accounts": {"stock": 50000},
                             "data_bundle_path": paths.backtest_path(["ltengine", "stock"])},
                    "mod": {"loomtide": {"enabled": True, "daily_collect_trade": False},
                            "stock_paper": {"enabled": True}}}
    assert config.base.accounts == {"stock": 50000} and config.base.frequency == "1d"
    assert config.mod.stock_paper.enabled is True


def test_merge_keeps_the_callers_entries(service):
    base = {"base": {"frequency": "1m", "accounts": {"future": 7}},
            "mod": {"loomtide": {"enable_streamsink": False}, "realtime": {"enabled": True}}}
    service.gen_mod_config(base, "stock", 100)
    assert base["base"]["accounts"] == {"future": 7, "stock": 100}
    assert base["mod"]["loomtide"] == {"enable_streamsink": False, "enabled": True, "daily_collect_trade": False}
    assert base["mod"]["realtime"] == {"enabled": True}
    # The caller's dictionary shares nothing with the service's tables.
    base["mod"]["stock_paper"]["enabled"] = False
    assert service.market_mod_config["stock"]["mod"]["stock_paper"] == {"enabled": True}


def test_tick_overrides_the_frequency(service):
    base = {"base": {"frequency": "1d"}}
    config = service.gen_mod_config(base, "tick", 1)
    assert base["base"]["frequency"] == "tick" and base["base"]["matching_type"] == "last"
    assert config.mod.tick.enabled is True and config.mod.memory.enabled is False


def test_keyword_arguments_reach_the_parser(service):
    base = {}
    config = service.gen_mod_config(base, "fund", 5, strategy_file="s.py")
    assert config.base.strategy_file == "s.py" and "strategy_file" not in base["base"]
    assert config.base.accounts == {"fund": 5}


@pytest.mark.parametrize("market", ["STOCK", "Stock", "crypto"])
def test_unknown_market_key_leaves_the_configuration_alone(service, market):
    base = {"base": {"frequency": "1d"}}
    with pytest.raises(KeyError):
        service.gen_mod_config(base, market, 100)
    assert base == {"base": {"frequency": "1d"}}


@pytest.fixture
def research(monkeypatch):
    """A research module whose calendar counts its reads."""
    module = types.ModuleType(STUDYDESK)
    module.reads = 0
    days = pd.DatetimeIndex(["2024-01-02", "2024-01-03"])

    def get_all_trade_days():
        module.reads += 1
        return days

    module.get_all_trade_days = get_all_trade_days
    monkeypatch.setitem(sys.modules, STUDYDESK, module)
    return module


@pytest.mark.parametrize("market", ["STOCK", "FUND", "FUTURES", "STKFUS"])
@pytest.mark.parametrize("day, expected", [
    (pd.Timestamp("2024-01-02"), True), (pd.Timestamp("2024-01-06"), False),
    (pd.Timestamp("2024-01-02 10:00"), False),  # tested as given, time of day included
])
def test_trading_day_test(research, market, day, expected):
    service = SimulateService(market, "DAILY", None, None)
    assert service._is_trading_day(day) is expected
    assert service._is_trading_day(day) is expected
    assert research.reads == 2  # read afresh at every call


def test_markets_without_a_calendar_fail(research):
    with pytest.raises(KeyError):
        SimulateService("metal", "DAILY", None, None)._is_trading_day(pd.Timestamp("2024-01-02"))


def test_importing_does_not_import_research():
    import subprocess
    code = ("import sys, corvane.mod.loomtide.simulate as s; s.SimulateService(None, None, None, None); "
            "print('corvane.mod.loomtide.research.studydesk' in sys.modules)")
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_main_passes_through(monkeypatch, service):
    assert simulate.main is sys.modules["ltengine.main"]
    calls = []
    monkeypatch.setattr(simulate, "main", lambda *a, **k: calls.append((a, k)) or "ran")
    assert service.main(1, 2, source_code="x") == "ran"
    assert calls == [((1, 2), {"source_code": "x"})]
