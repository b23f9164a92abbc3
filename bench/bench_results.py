"""Speed of the analyser mod's records and tables, each against a baseline
in the same run.

(a) daily snapshots: 250 days x 3 accounts x 500 positions through
    `_collect_daily`, against a plain-Python mod of the same rules.
    Target: at least as fast.
(b) 100,000 trade records through `_collect_trade`, against the same
    plain-Python mod. Target: at least as fast.
(c) the tear-down's tables from 125,000 position rows (250 days x 500
    positions; the calculator is a stub, nothing is written), against
    building the same DataFrames directly with pandas. Target: within 1.2x.

Both sides read the same stand-in objects and must give equal records and
tables. Run: PYTHONPATH=. python3 bench/bench_results.py
"""
import datetime
import os
import sys
import types
from collections import defaultdict
from enum import Enum

import pandas as pd

from ltengine.const import EXIT_CODE, POSITION_EFFECT, SIDE

from _timing import best_of

# The tests' helpers come after everything else, so no name of theirs hides a module.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from support.market import ensure_local_market  # noqa: E402

DAYS, ACCOUNTS, POSITIONS = 250, 3, 500
TRADES = 100000
TABLE_DAYS, TABLE_POSITIONS = 250, 500
REPEAT = 5


# --- stand-ins --------------------------------------------------------------------------------

class Position(object):
    def __init__(self, order_book_id, i):
        self.row = {"order_book_id": order_book_id, "quantity": 100 + i, "avg_price": 10.0 + i / 7.0,
                    "last_price": 10.5 + i / 3.0, "market_value": (100 + i) * (10.5 + i / 3.0)}

    def output_json(self):
        return dict(self.row)


class Account(object):
    def __init__(self, type, n, prefix):
        self.type = type
        self.positions = {"%s%06d" % (prefix, i): Position("%s%06d" % (prefix, i), i) for i in range(n)}
        self.cash = 123456.789012
        self.transaction_cost = 12.3456789
        self.market_value = 987654.321098
        self.total_value = 1111111.11011
        self.dividend_receivable = 1.23456789
        self.holding_pnl = self.realized_pnl = self.daily_pnl = self.margin = 2.3456789


class Portfolio(object):
    def __init__(self, accounts):
        self.accounts = accounts
        self.cash = 370370.367036
        self.total_value = 3333333.33033
        self.market_value = 2962962.96329
        self.units = 3000000
        self.static_unit_net_value = 1.0987654321

    @property
    def unit_net_value(self):
        return self.total_value / self.units

    @property
    def total_returns(self):
        return self.unit_net_value - 1


class Instrument(object):
    def __init__(self, symbol):
        self.symbol = symbol


class DataProxy(object):
    def __init__(self):
        self._cache = {}

    def instruments(self, order_book_id):
        inst = self._cache.get(order_book_id)
        if inst is None:
            inst = self._cache[order_book_id] = Instrument("S" + order_book_id)
        return inst

    def get_previous_trading_date(self, date):
        return date - datetime.timedelta(days=1)


class Trade(object):
    def __init__(self, i):
        self.datetime = self.trading_datetime = datetime.datetime(2024, 1, 2, 9, 31) + datetime.timedelta(seconds=i)
        self.order_book_id = "A%06d" % (i % POSITIONS)
        self.side = SIDE.BUY if i % 2 else SIDE.SELL
        self.position_effect = POSITION_EFFECT.OPEN
        self.exec_id = i
        self.tax = 0.001 * i
        self.commission = 5.0 + 0.0001 * i
        self.last_quantity = 100
        self.last_price = 10.0 + i / 9999.0
        self.order_id = i
        self.transaction_cost = self.tax + self.commission


def make_env(portfolio):
    env = types.SimpleNamespace()
    env.portfolio = portfolio
    env.data_proxy = DataProxy()
    env.calendar_dt = datetime.datetime(2024, 1, 2, 15)
    env.plot_store = None
    env.config = types.SimpleNamespace(base=types.SimpleNamespace(
        start_date=datetime.date(2024, 1, 2), end_date=datetime.date(2024, 12, 31), strategy_file="bench.py",
        run_type=types.SimpleNamespace(value="b"), benchmark="000300.SH", accounts={"STOCK": 1000000},
        stock_market="STOCK"))
    return env


# --- the plain-Python baseline: the same rules ----------------------------------------------------

class PyAnalyser(object):
    ACCOUNT_FIELDS_MAP = {"STOCK": ["dividend_receivable"],
                          "FUTURE": ["holding_pnl", "realized_pnl", "daily_pnl", "margin"]}

    def __init__(self, env):
        self._env = env
        self._trades = []
        self._total_portfolios = []
        self._sub_accounts = defaultdict(list)
        self._positions = defaultdict(list)

    @staticmethod
    def _safe_convert(value, ndigits=4):
        if isinstance(value, Enum):
            return value.name
        if isinstance(value, float):
            return round(value, ndigits)
        return value

    def _symbol(self, order_book_id):
        return self._env.data_proxy.instruments(order_book_id).symbol

    def _collect_daily(self, event, date=None):
        date = date or self._env.calendar_dt.date()
        portfolio = self._env.portfolio
        self._total_portfolios.append(self._to_portfolio_record(date, portfolio))
        for name, account in portfolio.accounts.items():
            self._sub_accounts[name].append(self._to_account_record(date, account))
            for order_book_id, position in account.positions.items():
                self._positions[name].extend(self._to_position_record(date, order_book_id, position))

    def _collect_trade(self, event):
        self._trades.append(self._to_trade_record(event.trade))

    def _to_portfolio_record(self, date, portfolio):
        c = self._safe_convert
        return {"date": date, "cash": c(portfolio.cash), "total_value": c(portfolio.total_value),
                "market_value": c(portfolio.market_value), "unit_net_value": c(portfolio.unit_net_value, 6),
                "units": portfolio.units, "static_unit_net_value": c(portfolio.static_unit_net_value)}

    def _to_account_record(self, date, account):
        c = self._safe_convert
        rec = {"date": date, "cash": c(account.cash), "transaction_cost": c(account.transaction_cost),
               "market_value": c(account.market_value), "total_value": c(account.total_value)}
        for f in self.ACCOUNT_FIELDS_MAP.get(account.type, []):
            rec[f] = c(getattr(account, f))
        return rec

    def _to_position_record(self, date, order_book_id, position):
        extra = {"order_book_id": order_book_id, "symbol": self._symbol(order_book_id), "date": date}
        rows = position.output_json()
        if isinstance(rows, list):
            return [dict(row, **extra) for row in rows]
        return [dict(rows, **extra)]

    def _to_trade_record(self, trade):
        c = self._safe_convert
        return {"datetime": trade.datetime.strftime("%Y-%m-%d %H:%M:%S"),
                "trading_datetime": trade.trading_datetime.strftime("%Y-%m-%d %H:%M:%S"),
                "order_book_id": trade.order_book_id, "symbol": self._symbol(trade.order_book_id),
                "side": c(trade.side), "position_effect": c(trade.position_effect), "exec_id": trade.exec_id,
                "tax": trade.tax, "commission": trade.commission, "last_quantity": trade.last_quantity,
                "last_price": c(trade.last_price), "order_id": trade.order_id,
                "transaction_cost": trade.transaction_cost}


def pandas_tables(mod, accounts):
    """The tear-down's tables built directly with pandas."""
    def by_date(records):
        t = pd.DataFrame(records)
        t["date"] = pd.to_datetime(t["date"])
        return t.set_index("date").sort_index()

    trades = pd.DataFrame(mod._trades)
    out = {"trades": trades.set_index("datetime") if len(trades) else trades,
           "portfolio": by_date(mod._total_portfolios)}
    for name in accounts:
        out[name.lower() + "_account"] = by_date(mod._sub_accounts[name])
        out[name.lower() + "_positions"] = by_date(mod._positions[name])
    return out


class StubCalc(object):
    default_index = "000300.SH"

    def load(self, *args):
        return True, "load ok"

    def batchMeasure(self, value_list, white_list=()):
        return True, {}

    def hq_api(self, codes, **kwargs):
        return {codes[0]: pd.DataFrame({"close": [1.0, 2.0]})}


def main():
    # Importing the modules opens the local market: the sample one when none is there.
    ensure_local_market()
    from corvane.mod.analyser import mod as amod

    def snapshot_env(n_accounts, n_positions):
        names = ["STOCK", "FUTURE", "OPTION"][:n_accounts]
        accounts = {name: Account(name, n_positions, name[0]) for name in names}
        return make_env(Portfolio(accounts))

    days = [datetime.date(2024, 1, 2) + datetime.timedelta(days=i) for i in range(DAYS)]
    env = snapshot_env(ACCOUNTS, POSITIONS)

    def native_snapshots():
        m = amod.AnalyserMod()
        m._env = env
        for d in days:
            m._collect_daily(None, d)
        return m

    def python_snapshots():
        m = PyAnalyser(env)
        for d in days:
            m._collect_daily(None, d)
        return m

    a, b = native_snapshots(), python_snapshots()
    assert a._total_portfolios == b._total_portfolios and a._sub_accounts == b._sub_accounts
    assert a._positions == b._positions
    tn, tp = best_of(REPEAT, native_snapshots, python_snapshots)
    print("(a) %d snapshots x %d accounts x %d positions: native %.3fs, plain Python %.3fs, %.2fx"
          % (DAYS, ACCOUNTS, POSITIONS, tn, tp, tp / tn))

    events = [types.SimpleNamespace(trade=Trade(i)) for i in range(TRADES)]

    def native_trades():
        m = amod.AnalyserMod()
        m._env = env
        for e in events:
            m._collect_trade(e)
        return m

    def python_trades():
        m = PyAnalyser(env)
        for e in events:
            m._collect_trade(e)
        return m

    assert native_trades()._trades == python_trades()._trades
    tn, tp = best_of(REPEAT, native_trades, python_trades)
    print("(b) %d trade records: native %.3fs, plain Python %.3fs, %.2fx" % (TRADES, tn, tp, tp / tn))

    tenv = snapshot_env(1, TABLE_POSITIONS)
    tenv.config.base.start_date = days[0]
    m = amod.AnalyserMod()
    m.start_up(types.SimpleNamespace(event_bus=types.SimpleNamespace(add_listener=lambda *a: None), **vars(tenv)),
               types.SimpleNamespace(record=True, plot=None, output_file=None, plot_save_file=None,
                                     report_save_path=None))
    m._env = tenv
    for d in days[:TABLE_DAYS]:
        m._collect_daily(None, d)
    for e in events[:1000]:
        m._collect_trade(e)
    rows = sum(len(v) for v in m._positions.values())
    assert rows == TABLE_DAYS * TABLE_POSITIONS
    amod.get_ratiometer = lambda market="STOCK": StubCalc()

    def native_tables():
        return m.tear_down(EXIT_CODE.EXIT_SUCCESS)

    def pandas_direct():
        return pandas_tables(m, tenv.portfolio.accounts)

    got, want = native_tables(), pandas_direct()
    pd.testing.assert_frame_equal(got["stock_positions"], want["stock_positions"])
    pd.testing.assert_frame_equal(got["portfolio"], want["portfolio"])
    tn, tp = best_of(REPEAT, native_tables, pandas_direct)
    print("(c) tear-down tables from %d position rows: tear_down %.3fs, pandas directly %.3fs, %.2fx of pandas"
          % (rows, tn, tp, tn / tp))


if __name__ == "__main__":
    main()
