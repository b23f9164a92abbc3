"""The analyser mod: what its listeners record and what its tear-down makes
of the records."""
import datetime as dt
import enum
import gc
import math
import os
import pickle
import re
import types

import numpy as np
import pandas as pd
import pytest

from ltengine.const import DEFAULT_ACCOUNT_TYPE, EXIT_CODE, POSITION_EFFECT, SIDE
from ltengine.events import EVENT

from support.result_env import DAYS, Account, Env, Portfolio, Row, StockPrices

STOCK, FUTURE, OPTION = (DEFAULT_ACCOUNT_TYPE.STOCK.name, DEFAULT_ACCOUNT_TYPE.FUTURE.name,
                         DEFAULT_ACCOUNT_TYPE.OPTION.name)
SYMBOLS = {"000001.XSHE": "平安银行", "IF2401": "沪深300股指2401", "IO2401-C-3500": "IO2401-C-3500"}


@pytest.fixture
def amod(kit):
    import importlib
    return importlib.import_module("corvane.mod.analyser.mod")


def settings(**values):
    base = dict(record=None, plot=None, output_file=None, plot_save_file=None, report_save_path=None)
    base.update(values)
    return types.SimpleNamespace(**base)


class Trade(object):
    def __init__(self, when=dt.datetime(2024, 1, 3, 9, 31, 5), order_book_id="000001.XSHE", price=10.123456,
                 quantity=100, side=SIDE.BUY, exec_id=1):
        self.datetime = when
        self.trading_datetime = when
        self.order_book_id = order_book_id
        self.side = side
        self.position_effect = POSITION_EFFECT.OPEN
        self.exec_id = exec_id
        self.tax = 0.0
        self.commission = 5.0123456
        self.last_quantity = quantity
        self.last_price = price
        self.order_id = 1000 + exec_id

    @property
    def transaction_cost(self):
        return self.tax + self.commission


def accounts():
    stock = Account(STOCK, {"000001.XSHE": Row({"asset_code": "000001.XSHE", "pos_amount": 100, "symbol": "x"})},
                    cash=50000.0, market_value=1000.0, total_value=51000.0, dividend_receivable=1.234567)
    future = Account(FUTURE, cash=49000.0, holding_pnl=1.0, realized_pnl=2.0, daily_pnl=3.0, margin=4.123456)
    return {STOCK: stock, FUTURE: future}


@pytest.fixture
def mod(amod):
    return amod.AnalyserMod()


def started(mod, env, **values):
    mod.start_up(env, settings(**(values or {"record": True})))
    return mod


# --- set-up --------------------------------------------------------------------------------

@pytest.mark.parametrize("values, enabled", [
    ({}, None),
    ({"record": False, "plot": 0, "output_file": "", "plot_save_file": None, "report_save_path": ""}, ""),
    ({"report_save_path": "/tmp/report"}, "/tmp/report"),
    ({"record": 0, "plot": True, "output_file": "x.pkl"}, True),
    ({"output_file": "x.pkl"}, "x.pkl"),
])
def test_recording_is_enabled_by_any_setting(mod, values, enabled):
    env = Env()
    mod.start_up(env, settings(**values))
    assert mod._enabled == enabled and type(mod._enabled) is type(enabled)
    listeners = env.event_bus._listeners
    if enabled:
        assert list(listeners) == [EVENT.POST_USER_INIT, EVENT.POST_SETTLEMENT, EVENT.TRADE,
                                   EVENT.ORDER_CREATION_PASS]
        assert [listeners[e][0].__name__ for e in listeners] == [
            "_process_init", "_collect_daily", "_collect_trade", "_collect_order"]
    else:
        assert not listeners


def test_settings_are_read_only_as_far_as_needed(mod):
    mod.start_up(Env(), types.SimpleNamespace(record=True))
    with pytest.raises(AttributeError):
        mod.start_up(Env(), types.SimpleNamespace(record=False))


def test_fresh_mod(amod, mod):
    assert vars(mod) == {"_env": None, "_mod_config": None, "_enabled": False, "_orders": [], "_trades": [],
                         "_total_portfolios": [], "_sub_accounts": {}, "_positions": {}}
    assert mod._sub_accounts.default_factory is list
    assert amod.AnalyserMod.ACCOUNT_FIELDS_MAP == {
        "STOCK": ["dividend_receivable"], "FUTURE": ["holding_pnl", "realized_pnl", "daily_pnl", "margin"]}
    from ltengine.interface import AbstractMod
    assert isinstance(mod, AbstractMod)
    assert mod.tear_down(EXIT_CODE.EXIT_SUCCESS) is None


class Colour(enum.Enum):
    RED = 1


@pytest.mark.parametrize("value, ndigits, expected", [
    (Colour.RED, 4, "RED"),
    (SIDE.SELL, 4, "SELL"),
    (0.123456, 4, 0.1235),
    (0.123456, 6, 0.123456),
    (2.675, 2, 2.67),  # the interpreter's round, not half-up
    (-0.00001, 4, -0.0),
    (np.float64(0.123456), 4, np.float64(0.1235)),
    (np.float32(0.123456), 4, np.float32(0.1235)),
    (np.float16(0.5), 4, np.float16(0.5)),
    (float("inf"), 4, float("inf")),
    (7, 4, 7),
    (True, 4, True),
    (None, 4, None),
    ("text", 4, "text"),
    (np.int64(3), 4, np.int64(3)),
    (dt.date(2024, 1, 2), 4, dt.date(2024, 1, 2)),
])
def test_safe_convert(amod, value, ndigits, expected):
    got = amod.AnalyserMod._safe_convert(value, ndigits)
    assert got == expected and type(got) is type(expected)
    if isinstance(expected, float) and expected == 0:
        assert math.copysign(1, got) == math.copysign(1, expected)


def test_safe_convert_defaults_and_nan(amod):
    assert amod.AnalyserMod._safe_convert(1.234567) == 1.2346
    assert math.isnan(amod.AnalyserMod._safe_convert(float("nan")))
    obj = object()
    assert amod.AnalyserMod._safe_convert(obj) is obj


def test_portfolio_record_rounding(mod):
    p = Portfolio(units=100000, cash=100000.123456, total_value=123456.789, market_value=23456.6654321,
                  static_unit_net_value=1.23456789)
    rec = mod._to_portfolio_record("d", p)
    assert rec == {"date": "d", "cash": 100000.1235, "total_value": 123456.789, "market_value": 23456.6654,
                   "unit_net_value": 1.234568, "units": 100000, "static_unit_net_value": 1.2346}
    assert list(rec) == ["date", "cash", "total_value", "market_value", "unit_net_value", "units",
                         "static_unit_net_value"]
    assert type(rec["units"]) is int


@pytest.mark.parametrize("type_, extra", [
    (STOCK, {"dividend_receivable": 1.2346}),
    (FUTURE, {"holding_pnl": 1.0, "realized_pnl": 2.0, "daily_pnl": 3.0, "margin": 4.1235}),
    (OPTION, {}),
])
def test_account_record_by_type(mod, type_, extra):
    acc = Account(type_, cash=1.000001, transaction_cost=0, market_value=2.5, total_value=3.50001,
                  dividend_receivable=1.234567, holding_pnl=1.0, realized_pnl=2.0, daily_pnl=3.0, margin=4.123456)
    rec = mod._to_account_record("d", acc)
    base = {"date": "d", "cash": 1.0, "transaction_cost": 0, "market_value": 2.5, "total_value": 3.5}
    assert list(rec) == list(base) + list(extra)
    assert rec == dict(base, **extra)


def test_account_lacking_a_listed_field(mod):
    with pytest.raises(AttributeError):
        mod._to_account_record("d", Account(FUTURE))


@pytest.mark.parametrize("rows, expected", [
    ([{"side": "LONG", "n": 1}, {"side": "SHORT", "n": 2}],
     [{"side": "LONG", "n": 1, "order_book_id": "K", "symbol": "S", "date": "d"},
      {"side": "SHORT", "n": 2, "order_book_id": "K", "symbol": "S", "date": "d"}]),
    ([], []),
    ({"n": 1}, [{"n": 1, "order_book_id": "K", "symbol": "S", "date": "d"}]),
    ({"date": "old", "n": 1, "order_book_id": "old"}, [{"date": "d", "n": 1, "order_book_id": "K", "symbol": "S"}]),
    (types.MappingProxyType({"n": 1}), [{"n": 1, "order_book_id": "K", "symbol": "S", "date": "d"}]),
    ([types.MappingProxyType({"n": 1})], [{"n": 1, "order_book_id": "K", "symbol": "S", "date": "d"}]),
])
def test_position_records(mod, rows, expected):
    mod._env = Env(symbols={"K": "S"})
    before = repr(rows)
    got = mod._to_position_record("d", "K", Row(rows))
    assert got == expected and [list(r) for r in got] == [list(r) for r in expected]
    assert repr(rows) == before  # the position's rows are not changed


@pytest.mark.parametrize("rows, text", [
    (None, "argument after ** must be a mapping, not NoneType"),
    ([{"n": 1}, None], "argument after ** must be a mapping, not NoneType"),
    ([("n", 1)], "argument after ** must be a mapping, not tuple"),
])
def test_position_rows_must_be_mappings(mod, rows, text):
    mod._env = Env(symbols={"K": "S"})
    with pytest.raises(TypeError) as err:
        mod._to_position_record("d", "K", Row(rows))
    assert str(err.value) == text


def test_trade_record(mod):
    mod._env = Env(symbols=SYMBOLS)
    rec = mod._to_trade_record(Trade(when=dt.datetime(2024, 1, 2, 9, 31, 5)))
    assert rec == {"datetime": "2024-01-02 09:31:05", "trading_datetime": "2024-01-02 09:31:05",
                   "order_book_id": "000001.XSHE", "symbol": "平安银行", "side": "BUY", "position_effect": "OPEN",
                   "exec_id": 1, "tax": 0.0, "commission": 5.0123456, "last_quantity": 100, "last_price": 10.1235,
                   "order_id": 1001, "transaction_cost": 5.0123456}
    assert list(rec) == ["datetime", "trading_datetime", "order_book_id", "symbol", "side", "position_effect",
                         "exec_id", "tax", "commission", "last_quantity", "last_price", "order_id",
                         "transaction_cost"]


def test_unknown_instrument_adds_no_record(mod):
    env = Env(symbols={})
    started(mod, env)
    with pytest.raises(AttributeError):
        env.publish(EVENT.TRADE, trade=Trade())
    assert mod._trades == []


def test_snapshot_dates(mod):
    env = Env(Portfolio(accounts()), symbols=SYMBOLS)
    started(mod, env)
    mod._collect_daily(None)
    day = dt.date(2020, 5, 6)
    mod._collect_daily(None, day)
    assert [r["date"] for r in mod._total_portfolios] == [env.calendar_dt.date(), day]
    assert [r["date"] for r in mod._sub_accounts[STOCK]] == [env.calendar_dt.date(), day]
    assert [r["date"] for r in mod._positions[STOCK]] == [env.calendar_dt.date(), day]
    assert FUTURE not in mod._positions  # an account without positions adds none


def test_one_day_run_and_orders(mod):
    env = Env(Portfolio(accounts()), start=DAYS[1], end=DAYS[1], symbols=SYMBOLS)
    started(mod, env)
    env.publish(EVENT.POST_USER_INIT)
    order = object()
    env.publish(EVENT.ORDER_CREATION_PASS, order=order)
    env.publish(EVENT.POST_SETTLEMENT)
    assert [r["date"] for r in mod._total_portfolios] == [dt.datetime(2024, 1, 2), env.calendar_dt.date()]
    assert mod._orders == [order] and mod._trades == []
    assert len(mod._sub_accounts[STOCK]) == len(mod._sub_accounts[FUTURE]) == 2


def test_a_start_on_the_first_trading_day_records_each_day_once(mod):
    env = Env(Portfolio(accounts()), start=DAYS[0], end=DAYS[0], symbols=SYMBOLS)
    env.data_proxy.get_previous_trading_date = lambda date: None   # the calendar begins on the start
    started(mod, env)
    env.publish(EVENT.POST_USER_INIT)
    env.publish(EVENT.POST_SETTLEMENT)
    assert [r["date"] for r in mod._total_portfolios] == [env.calendar_dt.date()]
    assert len(mod._sub_accounts[STOCK]) == len(mod._sub_accounts[FUTURE]) == 1


def test_subclass_overrides_are_used(amod):
    class Mine(amod.AnalyserMod):
        def _symbol(self, order_book_id):
            return "mine:" + order_book_id

    mod = Mine()
    env = Env(Portfolio(accounts()))
    started(mod, env)
    env.publish(EVENT.TRADE, trade=Trade())
    env.publish(EVENT.POST_SETTLEMENT)
    assert mod._trades[0]["symbol"] == "mine:000001.XSHE"
    assert mod._positions[STOCK][0]["symbol"] == "mine:000001.XSHE"


class CountingAccount(Account):
    """An account whose valuations are counted."""

    reads = None

    def __init__(self, *args, **values):
        self.__dict__["reads"] = []
        super().__init__(*args, **values)

    def __setattr__(self, name, value):
        self.__dict__["_" + name if name in ("market_value", "total_value") else name] = value

    @property
    def market_value(self):
        self.reads.append("market_value")
        return self._market_value

    @property
    def total_value(self):
        self.reads.append("total_value")
        return self._total_value


def native_portfolio(accounts, cls=None):
    from corvane.mod.stock.portfolio import Portfolio as NativePortfolio
    return (cls or NativePortfolio)(dt.date(2024, 1, 2), 1.02, 100000, accounts, False)


def counted_accounts():
    return {STOCK: CountingAccount(STOCK, cash=50000.0, market_value=1000.125, total_value=51000.5,
                                   dividend_receivable=0.0),
            FUTURE: CountingAccount(FUTURE, cash=49000.0, market_value=0.1, total_value=49000.3, holding_pnl=1.0,
                                    realized_pnl=2.0, daily_pnl=3.0, margin=4.0)}


@pytest.mark.parametrize("override", [None, "total_value", "market_value", "unit_net_value", "units"])
def test_daily_figures_read_once_per_account(mod, override):
    from corvane.mod.stock.portfolio import Portfolio as NativePortfolio
    cls = None
    if override:
        cls = type("Mine", (NativePortfolio,), {override: property(lambda self: 7.0)})
    accounts = counted_accounts()
    for account in accounts.values():
        del account.reads[:]
    portfolio = native_portfolio(accounts, cls)
    env = Env(portfolio)
    started(mod, env)
    mod._collect_daily(None)
    record = mod._total_portfolios[0]
    expected = {"total_value": round(51000.5 + 49000.3, 4), "market_value": round(1000.125 + 0.1, 4),
                "units": 100000, "unit_net_value": round((51000.5 + 49000.3) / 100000, 6)}
    if override:
        expected[override] = 7.0
        if override in ("total_value", "units"):
            expected["unit_net_value"] = round(portfolio.unit_net_value, 6)
    assert {k: record[k] for k in expected} == expected
    for name, account in accounts.items():
        assert {k: mod._sub_accounts[name][0][k] for k in ("market_value", "total_value")} == \
            {"market_value": round(account._market_value, 4), "total_value": round(account._total_value, 4)}
        if not override:
            assert sorted(account.reads) == ["market_value", "total_value"]


# --- tear-down ---------------------------------------------------------------------------------

class FakeCalc(object):
    """A calculator that answers what it was told and records its calls."""
    default_index = "000300.SH"

    def __init__(self, measures=None, flag=True, closes=None):
        self.measures = measures if measures is not None else {}
        self.flag = flag
        self.hq_api = StockPrices({"000300.SH": closes if closes is not None else CLOSES,
                                   "000905.SH": closes if closes is not None else CLOSES})
        self.loaded, self.batches = [], []

    def load(self, *args):
        self.loaded.append(args)
        return (True, "load ok")

    def batchMeasure(self, value_list, white_list=()):
        self.batches.append((list(value_list), list(white_list)))
        if not self.flag:
            return False, "failed"
        return True, {"000300.SH": dict(self.measures), "000905.SH": dict(self.measures)}


CLOSES = {"20240102": 3000.0, "20240103": 3030.0, "20240104": 2999.7, "20240105": 3060.0}
WHITE = ["alpha", "beta", "sharpe_ratio", "information_ratio", "max_drawdown", "sortino", "tracking_error",
         "downside_risk", "volatility", "annual_yield", "benchmark_yield", "benchmark_annual_yield"]
MEASURE_KEYS = ["alpha", "beta", "sharpe", "information_ratio", "downside_risk", "tracking_error", "sortino",
                "volatility", "max_drawdown", "annualized_returns", "benchmark_total_returns",
                "benchmark_annualized_returns"]


@pytest.fixture
def fake_calc(amod, monkeypatch):
    made = []

    def use(**kwargs):
        calc = FakeCalc(**kwargs)

        def get_ratiometer(market="STOCK"):
            if market not in (None, "STOCK", "FUTURES", "STKFUS"):
                raise KeyError(market)
            made.append(market)
            return calc

        monkeypatch.setattr(amod, "get_ratiometer", get_ratiometer)
        calc.made = made
        return calc

    return use


@pytest.fixture
def renderers(monkeypatch):
    """The report and plot renderers replaced by recorders of their calls."""
    from corvane.mod.analyser import plot, report
    calls = []
    monkeypatch.setattr(report, "generate_report", lambda *a: calls.append(("report",) + a))
    monkeypatch.setattr(plot, "plot_result", lambda *a: calls.append(("plot",) + a))
    return calls


def run(mod, env, days=3, trades=True, **values):
    """POST_USER_INIT, then `days` trading days of one trade and a settlement;
    the portfolio's value moves by GROWTH day by day."""
    started(mod, env, **(values or {"record": True}))
    env.publish(EVENT.POST_USER_INIT)
    for i in range(days):
        day = DAYS[1 + i]
        env.calendar_dt = dt.datetime.combine(day, dt.time(15))
        if trades:
            env.publish(EVENT.TRADE, trade=Trade(when=dt.datetime.combine(day, dt.time(9, 31)), exec_id=i))
        env.portfolio.total_value = env.portfolio.total_value * GROWTH[i]
        env.publish(EVENT.POST_SETTLEMENT)
    return mod


GROWTH = (1.01, 0.995, 1.02)
FINAL = 100000.0 * 1.01 * 0.995 * 1.02


def env_of(**base):
    return Env(Portfolio(accounts(), total_value=100000.0), symbols=SYMBOLS, **base)


@pytest.mark.parametrize("code, values, snapshots", [
    (EXIT_CODE.EXIT_USER_ERROR, {"record": True}, True),
    (EXIT_CODE.EXIT_SUCCESS, {"output_file": ""}, True),
    (EXIT_CODE.EXIT_SUCCESS, {"record": True}, False),
])
def test_tear_down_that_does_nothing(mod, fake_calc, tmp_path, code, values, snapshots):
    calc = fake_calc()
    values = dict(values, plot_save_file=None)
    env = env_of()
    started(mod, env, **values)
    mod._mod_config.output_file = mod._mod_config.output_file if "output_file" in values else str(
        tmp_path / "r.pkl")
    if snapshots:
        env.publish(EVENT.POST_USER_INIT)
    assert mod.tear_down(code) is None
    assert calc.made == [] and list(tmp_path.iterdir()) == []


def test_three_day_run(amod, mod, kit, stock_prices, stock_calendar, tmp_path, renderers):
    """The whole road with the real calculator: records, summary, tables, file."""
    stock_prices.closes["000300.SH"] = CLOSES
    env = env_of()
    out = tmp_path / "result.pkl"
    run(mod, env, output_file=str(out))
    result = mod.tear_down(EXIT_CODE.EXIT_SUCCESS, None)

    assert list(result) == ["summary", "trades", "portfolio", "benchmark_portfolio", "stock_account",
                            "stock_positions", "future_account", "future_positions"]
    summary = result["summary"]
    assert list(summary) == ["strategy_name", "start_date", "end_date", "strategy_file", "run_type", "benchmark",
                             "STOCK"] + MEASURE_KEYS + ["total_value", "cash", "total_returns", "unit_net_value",
                                                        "units"]
    assert summary["strategy_name"] == "demo" and summary["start_date"] == "2024-01-03"
    assert summary["end_date"] == "2024-01-05" and summary["STOCK"] == 100000 and summary["run_type"] == "b"

    # the measures are the calculator's, rounded to 4 digits
    value_list = [(d.strftime("%Y%m%d"), v) for d, v in result["portfolio"]["total_value"].items()]
    assert [v for _, v in value_list] == [100000.0, 101000.0, 100495.0, 102504.9]
    calc = kit.get_ratiometer()
    calc.load("20240102", "20240105", "000300.SH")
    ok, expected = calc.batchMeasure(value_list, white_list=WHITE)
    assert ok
    names = dict(zip(MEASURE_KEYS, ["alpha", "beta", "sharpe_ratio", "information_ratio", "downside_risk",
                                    "tracking_error", "sortino", "volatility", "max_drawdown", "annual_yield",
                                    "benchmark_yield", "benchmark_annual_yield"]))
    for key, measure in names.items():
        want = expected["000300.SH"][measure]
        if want is None:
            assert math.isnan(summary[key]), key
        else:
            assert summary[key] == round(want, 4), key
    assert summary["benchmark_total_returns"] == round(3060.0 / 3000.0 - 1, 4)
    assert sum(not math.isnan(summary[k]) for k in MEASURE_KEYS) >= 10, summary
    assert summary["unit_net_value"] == round(FINAL / 100000, 4)

    portfolio = result["portfolio"]
    assert portfolio.index.name == "date" and list(portfolio.index) == [pd.Timestamp(d) for d in
                                                                        ["2024-01-02"] + DAYS[1:]]
    assert list(portfolio.columns) == ["cash", "total_value", "market_value", "unit_net_value", "units",
                                       "static_unit_net_value"]
    assert portfolio["unit_net_value"].iloc[-1] == round(FINAL / 100000, 6)
    trades = result["trades"]
    assert trades.index.name == "datetime" and list(trades.index) == [
        "2024-01-03 09:31:00", "2024-01-04 09:31:00", "2024-01-05 09:31:00"]
    assert list(trades["exec_id"]) == [0, 1, 2]
    bench = result["benchmark_portfolio"]
    assert list(bench["close"]) == [3000.0, 3030.0, 2999.7, 3060.0] and bench["unit_net_value"].iloc[0] == 1.0
    assert list(result["stock_account"].columns) == ["cash", "transaction_cost", "market_value", "total_value",
                                                     "dividend_receivable"]
    assert len(result["stock_positions"]) == 4 and result["stock_positions"].index.name == "date"
    assert list(result["stock_positions"]["symbol"]) == ["平安银行"] * 4
    assert result["future_positions"].empty and list(result["future_positions"].columns) == []

    with open(out, "rb") as f:
        loaded = pickle.load(f)
    assert list(loaded) == list(result) and loaded["summary"] == pytest.approx(summary, nan_ok=True)
    for key in list(result)[1:]:
        pd.testing.assert_frame_equal(loaded[key], result[key])
    assert renderers == []


@pytest.mark.parametrize("path, name", [("/a/b/demo.final.txt", "demo"), ("demo", "demo"), ("x/.hidden", "")])
def test_strategy_name(mod, fake_calc, path, name):
    fake_calc()
    env = env_of(strategy_file=path)
    assert run(mod, env, days=1).tear_down(EXIT_CODE.EXIT_SUCCESS)["summary"]["strategy_name"] == name


@pytest.mark.parametrize("configured", ["", None])
def test_no_benchmark_reads_the_default_index(mod, fake_calc, configured):
    calc = fake_calc(measures={"alpha": 0.5})
    env = env_of(benchmark=configured)
    result = run(mod, env).tear_down(EXIT_CODE.EXIT_SUCCESS)
    assert result["summary"]["benchmark"] == configured
    assert calc.loaded == [("20240102", "20240105", configured)]
    assert calc.hq_api.calls == [dict(securities=["000300.SH"], start_date="20240102", end_date="20240105",
                                      fields=["close"], fq="pre")]
    assert result["summary"]["alpha"] == 0.5
    assert calc.batches[0][1] == WHITE


@pytest.mark.parametrize("measures, flag", [({"alpha": 0.123456, "beta": None}, True), ({"alpha": 1.0}, False)])
def test_measures_missing_failed_or_rounded(mod, fake_calc, measures, flag):
    fake_calc(measures=measures, flag=flag)
    env = env_of()
    summary = run(mod, env).tear_down(EXIT_CODE.EXIT_SUCCESS)["summary"]
    if flag:
        assert summary["alpha"] == 0.1235
    for key in MEASURE_KEYS[0 if not flag else 1:]:
        assert math.isnan(summary[key]), key
    assert summary["STOCK"] == 100000 and summary["units"] == 100000
    assert summary["unit_net_value"] == round(FINAL / 100000, 4)


def test_run_without_trades(mod, fake_calc):
    fake_calc()
    result = run(mod, env_of(), trades=False).tear_down(EXIT_CODE.EXIT_SUCCESS)
    assert result["trades"].empty and list(result["trades"].columns) == []


class PlotStore(object):
    def __init__(self, plots):
        self.plots = plots

    def get_plots(self):
        return self.plots


def test_plots_table(mod, fake_calc):
    fake_calc()
    env = env_of()
    env.plot_store = PlotStore({"ma": {dt.date(2024, 1, 4): 1.5, dt.date(2024, 1, 3): 1.0},
                                "rsi": {dt.date(2024, 1, 5): 70, dt.date(2024, 1, 3): 30}})
    plots = run(mod, env).tear_down(EXIT_CODE.EXIT_SUCCESS)["plots"]
    assert plots.index.name == "date" and list(plots.columns) == ["ma", "rsi"]
    assert list(plots.index) == [pd.Timestamp(d) for d in ("2024-01-03", "2024-01-04", "2024-01-05")]
    assert plots["ma"].tolist()[:2] == [1.0, 1.5] and math.isnan(plots["ma"].iloc[2])
    assert math.isnan(plots["rsi"].iloc[1]) and plots["rsi"].iloc[2] == 70


@pytest.mark.parametrize("store, key_present", [(None, False), (PlotStore({}), True),
                                                 (PlotStore({"ma": {}}), True)])
def test_plots_without_values(mod, fake_calc, store, key_present):
    fake_calc()
    env = env_of()
    env.plot_store = store
    result = run(mod, env).tear_down(EXIT_CODE.EXIT_SUCCESS)
    assert ("plots" in result) == key_present
    if key_present:
        assert result["plots"].empty and list(result["plots"].columns) == []


@pytest.mark.parametrize("closes", [{}, None])
def test_benchmark_without_prices_still_gives_a_result(amod, mod, fake_calc, tmp_path, renderers, monkeypatch,
                                                       closes):
    calc = fake_calc(closes={})
    if closes is None:  # the price function has no entry for the code at all
        calc.hq_api = lambda codes, **kw: {}
    warned = []
    from ltengine.utils import logger
    monkeypatch.setattr(logger.system_log, "warn", lambda text: warned.append(text))
    out = tmp_path / "r.pkl"
    result = run(mod, env_of(), output_file=str(out), report_save_path=str(tmp_path / "rep"),
                 plot_save_file=str(tmp_path / "p.png")).tear_down(EXIT_CODE.EXIT_SUCCESS)
    bench = result["benchmark_portfolio"]
    assert bench.empty and list(bench.columns) == ["close", "unit_net_value"]
    assert len(warned) == 1 and "000300.SH" in warned[0]
    assert [c[0] for c in renderers] == ["report", "plot"]
    with open(out, "rb") as f:
        assert list(pickle.load(f)) == list(result)


def test_unknown_market_writes_nothing(mod, fake_calc, tmp_path):
    fake_calc()
    out = tmp_path / "r.pkl"
    with pytest.raises(KeyError):
        run(mod, env_of(stock_market="FUND"), output_file=str(out)).tear_down(EXIT_CODE.EXIT_SUCCESS)
    assert not out.exists()


def test_account_tables_follow_the_accounts(mod, fake_calc):
    fake_calc()
    env = env_of()
    option = Account(OPTION, {"IO2401-C-3500": Row([])}, cash=1.0)
    env.portfolio.accounts[OPTION] = option
    result = run(mod, env).tear_down(EXIT_CODE.EXIT_SUCCESS)
    assert list(result)[4:] == ["stock_account", "stock_positions", "future_account", "future_positions",
                                "option_account", "option_positions"]
    assert list(result["option_account"].columns) == ["cash", "transaction_cost", "market_value", "total_value"]
    assert result["option_positions"].empty


class MappingRow(object):
    """A row that is a mapping but no dict."""

    def __init__(self, values):
        self.values = values

    def keys(self):
        return self.values.keys()

    def __getitem__(self, key):
        return self.values[key]


@pytest.mark.parametrize("rows", [
    [{"pos_amount": 100, "avg": 1.5}],
    [{"pos_amount": 100}, {"avg": 2.5, "note": "x"}],           # keys missing from some rows
    [{"pos_amount": 1, "when": dt.datetime(2024, 1, 3, 9, 31)}, {"pos_amount": None, "when": None}],
    [MappingRow({"pos_amount": 100, "avg": 1.5})],               # rows that are no dicts
    [{}],                                                          # rows with no columns of their own
], ids=["plain", "missing-keys", "mixed-values", "mapping", "empty"])
@pytest.mark.parametrize("order", ["in-order", "reversed"])
def test_position_table_is_what_pandas_builds(mod, fake_calc, rows, order):
    fake_calc()
    env = env_of()
    env.portfolio.accounts[STOCK].positions = {"000001.XSHE": Row(rows)}
    run(mod, env)
    if order == "reversed":
        mod._positions[STOCK].reverse()
    expected = pd.DataFrame([dict(r) for r in mod._positions[STOCK]])
    expected["date"] = pd.to_datetime(expected["date"])
    expected = expected.set_index("date").sort_index()
    pd.testing.assert_frame_equal(mod.tear_down(EXIT_CODE.EXIT_SUCCESS)["stock_positions"], expected)


def test_result_file_replaces_the_old_one(mod, fake_calc, tmp_path, renderers):
    fake_calc()
    out = tmp_path / "r.pkl"
    out.write_bytes(b"old")
    os.chmod(out, 0o640)
    result = run(mod, env_of(), output_file=str(out)).tear_down(EXIT_CODE.EXIT_SUCCESS)
    with open(out, "rb") as f:
        assert pickle.load(f)["summary"] == pytest.approx(result["summary"], nan_ok=True)
    assert os.stat(out).st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.pkl"] and renderers == []


def test_failed_dump_keeps_the_old_file(mod, fake_calc, tmp_path, renderers):
    fake_calc()
    out = tmp_path / "r.pkl"
    out.write_bytes(b"old")
    env = env_of(accounts={"STOCK": lambda: 0})  # a starting cash that pickle cannot write
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        run(mod, env, output_file=str(out), report_save_path=str(tmp_path)).tear_down(EXIT_CODE.EXIT_SUCCESS)
    assert out.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.pkl"] and renderers == []


def test_result_file_in_a_missing_folder(mod, fake_calc, tmp_path, renderers):
    fake_calc()
    with pytest.raises(OSError):
        run(mod, env_of(), output_file=str(tmp_path / "no" / "r.pkl"),
            plot=True).tear_down(EXIT_CODE.EXIT_SUCCESS)
    assert renderers == []


@pytest.mark.parametrize("values, calls", [
    ({"report_save_path": "rep"}, [("report", "rep")]),
    ({"plot": False, "plot_save_file": "p.png"}, [("plot", False, "p.png")]),
    ({"plot": True, "report_save_path": "rep"}, [("report", "rep"), ("plot", True, None)]),
    ({"record": True}, []),
])
def test_renderers_get_the_settings(mod, fake_calc, renderers, values, calls):
    fake_calc()
    result = run(mod, env_of(), **values).tear_down(EXIT_CODE.EXIT_SUCCESS)
    assert [c[:1] + tuple(staged_for(a) if isinstance(a, str) else a for a in c[2:]) for c in renderers] == calls
    assert all(c[1] is result for c in renderers)


def staged_for(path):
    """The target (relative to the working folder) of a path a renderer was
    given: it writes into a fresh folder beside the target, gone afterwards."""
    folder = os.path.dirname(path)
    assert re.fullmatch(r"\.output-\w+\.tmp", os.path.basename(folder)) and not os.path.exists(folder), path
    return os.path.relpath(os.path.join(os.path.dirname(folder), os.path.basename(path)))


def test_real_renderers_write_csv_and_png(mod, fake_calc, tmp_path):
    fake_calc(measures={"alpha": 0.1})
    rep, png = tmp_path / "report", tmp_path / "plot.png"
    run(mod, env_of(), report_save_path=str(rep), plot=False,
        plot_save_file=str(png)).tear_down(EXIT_CODE.EXIT_SUCCESS)
    assert sorted(p.name for p in rep.iterdir()) == [
        "benchmark_portfolio.csv", "future_account.csv", "future_positions.csv", "portfolio.csv",
        "stock_account.csv", "stock_positions.csv", "summary.csv", "trades.csv"]
    summary = pd.read_csv(rep / "summary.csv", index_col="key")["value"]
    assert summary["strategy_name"] == "demo" and float(summary["alpha"]) == 0.1
    assert len(pd.read_csv(rep / "portfolio.csv")) == 4
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_of_empty_tables(tmp_path):
    from corvane.mod.analyser.plot import plot_result
    png = tmp_path / "empty.png"
    plot_result({"summary": {}, "portfolio": pd.DataFrame([]),
                 "benchmark_portfolio": pd.DataFrame(columns=["close", "unit_net_value"])}, False, str(png))
    assert png.read_bytes()[:4] == b"\x89PNG"


def test_plot_title_in_chinese_keeps_the_user_font_settings(tmp_path, caplog):
    import warnings

    import matplotlib
    from corvane.mod.analyser.plot import plot_result
    keys = ("font.family", "font.sans-serif", "font.serif")
    before = {k: list(matplotlib.rcParams[k]) for k in keys}
    png = tmp_path / "plot.png"
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        plot_result({"summary": {"strategy_name": "双均线择时"}, "portfolio": pd.DataFrame({"unit_net_value": [1.0, 1.1]})},
                    False, str(png))
    assert [str(w.message) for w in seen if "missing from font" in str(w.message)] == []
    assert not [r for r in caplog.records if r.name.startswith("matplotlib") and r.levelname == "WARNING"]
    assert {k: list(matplotlib.rcParams[k]) for k in keys} == before
    assert png.read_bytes()[:4] == b"\x89PNG"


def _floats(seed, count):
    """Floats of every kind: wide and narrow ranges, near-ties at several
    digits, and random bit patterns (NaN and infinities among them)."""
    import random
    import struct
    rnd = random.Random(seed)
    for i in range(count):
        kind = i % 4
        if kind == 0:
            yield rnd.uniform(-1e6, 1e6)
        elif kind == 1:
            yield rnd.uniform(-1, 1) * 10 ** rnd.randint(-12, 12)
        elif kind == 2:
            yield round(rnd.uniform(-1e4, 1e4), rnd.randint(0, 8)) + rnd.choice([0, 5e-5, -5e-5, 5e-7, 5e-3])
        else:
            yield struct.unpack("d", struct.pack("Q", rnd.getrandbits(64)))[0]


@pytest.mark.parametrize("ndigits", [0, 2, 4, 6, 15, 16, -1])
def test_rounding_is_the_interpreters_bit_for_bit(amod, ndigits):
    convert = amod.AnalyserMod._safe_convert
    extra = [0.125, 0.375, 2.5, -2.5, 2.675, -0.00001, 5e-324, 4503599627370495.5, 1e300, -0.0]
    for x in list(_floats(ndigits + 100, 20000)) + extra:
        got, want = convert(x, ndigits), round(x, ndigits)
        assert type(got) is float
        assert struct_bits(got) == struct_bits(want), (x, ndigits, got, want)


def struct_bits(x):
    import struct
    return struct.pack("d", x)


class Stamp(dt.datetime):
    def strftime(self, fmt):
        return "stamp:" + fmt


class Plain(dt.datetime):
    pass


@pytest.mark.parametrize("when, text", [
    (dt.datetime(2024, 1, 2, 9, 31, 5, 999999), "2024-01-02 09:31:05"),
    (Plain(2024, 12, 31, 23, 59, 59), "2024-12-31 23:59:59"),
    (Stamp(2024, 1, 2), "stamp:%Y-%m-%d %H:%M:%S"),
    (dt.datetime(999, 1, 2, 3, 4, 5), dt.datetime(999, 1, 2, 3, 4, 5).strftime("%Y-%m-%d %H:%M:%S")),
    (pd.Timestamp("2024-01-02 09:31:05"), "2024-01-02 09:31:05"),
])
def test_trade_times_are_formatted_as_strftime_does(mod, when, text):
    mod._env = Env(symbols=SYMBOLS)
    rec = mod._to_trade_record(Trade(when=when))
    assert rec["datetime"] == rec["trading_datetime"] == text


def test_positions_changing_during_a_snapshot(mod):
    stock = Account(STOCK, dividend_receivable=0)
    stock.positions = {"000001.XSHE": Row(lambda: stock.positions.update(X=Row({})) or {"n": 1})}
    mod._env = Env(Portfolio({STOCK: stock}), symbols=SYMBOLS)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        mod._collect_daily(None, "d")


# --- containers changed by the code the collectors call ----------------------------------

def fresh(text):
    """A str object of its own, freed with the last container holding it."""
    return "".join(list(text))


def test_account_fields_emptied_while_they_are_read(mod):
    names = [fresh("holding_pnl"), fresh("realized_pnl")]

    class Emptying(Account):
        @property
        def holding_pnl(self):
            del names[:]
            gc.collect()
            return 1.0

    mod.ACCOUNT_FIELDS_MAP = {FUTURE: names}
    rec = mod._to_account_record("d", Emptying(FUTURE, realized_pnl=2.0))
    # As a for loop over the list: the walk ends where the list now ends.
    assert list(rec)[-1] == "holding_pnl" and "realized_pnl" not in rec


def test_accounts_whose_item_pairs_the_reader_empties(mod):
    pairs = []

    class Dropping(Account):
        @property
        def cash(self):
            for pair in pairs:
                pair.clear()
            gc.collect()
            return 1.0

        @cash.setter
        def cash(self, value):
            pass

    class Accounts(object):
        def items(self):
            pairs[:] = [[fresh(STOCK), Dropping(STOCK, dividend_receivable=0)]]
            return iter(pairs)

    mod._env = Env(Portfolio(), symbols=SYMBOLS)
    mod._env.portfolio.accounts = Accounts()
    mod._collect_daily(None, "d")
    assert [r["cash"] for r in mod._sub_accounts[STOCK]] == [1.0]


def test_module_namespace(amod):
    import collections
    import six
    from ltengine.interface import AbstractMod
    assert [n for n in vars(amod) if not n.startswith("__")] == [
        "six", "os", "pickle", "np", "pd", "defaultdict", "Enum", "EXIT_CODE", "DEFAULT_ACCOUNT_TYPE", "EVENT",
        "AbstractMod", "get_ratiometer", "AnalyserMod"]
    assert amod.six is six and amod.defaultdict is collections.defaultdict and amod.AbstractMod is AbstractMod
    assert amod.AnalyserMod.__bases__ == (AbstractMod,)


class _FailingRename(object):
    """The os module, with the ``fail_at``-th rename failing."""

    def __init__(self, fail_at):
        self._calls = 0
        self._fail_at = fail_at

    def __getattr__(self, name):
        return getattr(os, name)

    def rename(self, src, dst):
        self._calls += 1
        if self._calls == self._fail_at:
            raise PermissionError(13, "Permission denied", dst)
        return os.rename(src, dst)


def _outputs(tmp_path):
    return dict(output_file=str(tmp_path / "result.pkl"), report_save_path=str(tmp_path / "report"), plot=False,
                plot_save_file=str(tmp_path / "plot.png"))


def _files(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("fail_at", range(1, 7))  # two renames for each of the three outputs
def test_a_failed_move_puts_the_previous_outputs_back(amod, mod, fake_calc, tmp_path, monkeypatch, fail_at):
    fake_calc()
    for name, text in (("result.pkl", "old result"), ("report/summary.csv", "old,summary"), ("plot.png", "old")):
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(text)
    before = _files(tmp_path)
    monkeypatch.setattr(amod, "os", _FailingRename(fail_at))
    with pytest.raises(PermissionError):
        run(mod, env_of(), **_outputs(tmp_path)).tear_down(EXIT_CODE.EXIT_SUCCESS)
    assert _files(tmp_path) == before
    assert sorted(os.listdir(tmp_path)) == ["plot.png", "report", "result.pkl"]


@pytest.mark.parametrize("error", [KeyboardInterrupt, OSError])
def test_an_interrupted_write_leaves_the_previous_outputs(mod, fake_calc, tmp_path, monkeypatch, error):
    from corvane.mod.analyser import plot
    fake_calc()
    (tmp_path / "result.pkl").write_text("old result")
    (tmp_path / "plot.png").write_text("old plot")

    def interrupted(*args):
        raise error()

    monkeypatch.setattr(plot, "plot_result", interrupted)
    with pytest.raises(error):
        run(mod, env_of(), **_outputs(tmp_path)).tear_down(EXIT_CODE.EXIT_SUCCESS)
    assert _files(tmp_path) == {"result.pkl": b"old result", "plot.png": b"old plot"}
