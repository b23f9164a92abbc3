"""Mods of the run: the system mod that builds the simulated market, the
realtime mod that keeps the trade log, and the package's own mods, each
started when its section of ``config.mod`` enables it."""
import importlib
import json
import os

from ltengine.const import DEFAULT_ACCOUNT_TYPE, RUN_TYPE
from ltengine.events import EVENT
from ltengine.interface import AbstractMod
from ltengine.utils.disk_persist_provider import make_private_dirs
from ltengine.utils.logger import system_log

# Framework account names (lower case, as run configurations give them) ->
# the account type that holds their capital.
ACCOUNT_TYPES = {
    "stock": DEFAULT_ACCOUNT_TYPE.STOCK.name,
    "fund": DEFAULT_ACCOUNT_TYPE.STOCK.name,
    "future": DEFAULT_ACCOUNT_TYPE.FUTURE.name,
    "futures": DEFAULT_ACCOUNT_TYPE.FUTURE.name,
}


class SystemMod(AbstractMod):
    """Always started first: the data proxy over the local market data, the
    price board, the account and position models, the broker and the
    portfolio (made on the broker's first ``get_portfolio``)."""

    def start_up(self, env, mod_config):
        from corvane.mod.stock.account_model.future_account import FutureAccount
        from corvane.mod.stock.account_model.stock_account import StockAccount
        from corvane.mod.stock.data.data_proxy import DataProxy
        from corvane.mod.stock.data.quickfeed import QuickFeed
        from corvane.mod.stock.data.tickerslate import TickerSlate
        from corvane.mod.stock.decider.commission import FutureCommission, StockCommission
        from corvane.mod.stock.decider.tax import FutureTax, StockTax
        from corvane.mod.stock.position_model.future_position import FuturePosition
        from corvane.mod.stock.position_model.stock_position import StockPosition
        from ltengine.broker import SimulationBroker

        base = env.config.base
        capitals = {}
        for name, capital in base.accounts.items():
            account_type = ACCOUNT_TYPES.get(str(name).lower())
            if account_type is None:
                raise ValueError("account %r cannot be simulated here; known accounts: %s"
                                 % (name, ", ".join(sorted(ACCOUNT_TYPES))))
            capitals[account_type] = capitals.get(account_type, 0) + capital
        if not capitals:
            raise ValueError("the run configuration names no account (base.accounts)")
        if env.data_proxy is None:
            if env.data_source is None:
                env.data_source = QuickFeed()
            env.data_proxy = DataProxy(env.data_source)
        if env.price_board is None:
            env.price_board = TickerSlate()
        stock, future = DEFAULT_ACCOUNT_TYPE.STOCK.name, DEFAULT_ACCOUNT_TYPE.FUTURE.name
        env.set_account_model(stock, StockAccount)
        env.set_account_model(future, FutureAccount)
        env.set_position_model(stock, StockPosition)
        env.set_position_model(future, FuturePosition)
        env.broker = SimulationBroker(env, {stock: (StockCommission(1), StockTax()),
                                            future: (FutureCommission(1), FutureTax())})
        env.broker.portfolio_factory = lambda: _make_portfolio(env, capitals)


def _make_portfolio(env, capitals):
    from ltengine.model import Positions
    from corvane.mod.stock.portfolio import Portfolio

    accounts = {}
    for account_type, capital in capitals.items():
        positions = Positions(env.get_position_model(account_type))
        account = env.get_account_model(account_type)(capital, positions)
        account.register_event()
        accounts[account_type] = account
    start = env.config.base.start_date
    total = sum(capitals.values())
    return Portfolio(start.date() if start is not None else None, 1, total, accounts)


class RealtimeMod(AbstractMod):
    """Paper trading step by step: the run matches at the current price and
    appends one JSON line per trade to "trade_logs" in ``persist_path``."""

    def start_up(self, env, mod_config):
        self._env = env
        self._path = getattr(mod_config, "persist_path", None)
        env.config.base.run_type = RUN_TYPE.PAPER_TRADING
        env.event_bus.add_listener(EVENT.TRADE, self._on_trade)

    def _on_trade(self, event):
        if not self._path:
            return
        # The trade's own report row, its time as text.
        row = dict(event.trade.output_json())
        row["dt"] = str(row["dt"])
        make_private_dirs(self._path)
        with open(os.path.join(self._path, "trade_logs"), "a", encoding="utf-8") as f:
            f.write(json.dumps(row, ensure_ascii=False, default=_plain) + "\n")


def _plain(value):
    item = getattr(value, "item", None)
    if item is not None:
        return item()
    return str(value)


class _PaperMod(AbstractMod):
    """A market's paper-trading mod: orders match at the current price."""

    def start_up(self, env, mod_config):
        env.config.base.run_type = RUN_TYPE.PAPER_TRADING


class _StreamSinkMod(AbstractMod):
    """The package's "loomtide" mod: the stream sink, when asked for."""

    def start_up(self, env, mod_config):
        if not getattr(mod_config, "enable_streamsink", False):
            return
        from corvane.mod.loomtide.streamsink import StreamSink
        last = getattr(mod_config, "daily_last_event", None) or EVENT.POST_SETTLEMENT
        sink = StreamSink(env, last, getattr(mod_config, "daily_collect_trade", True))
        sink.register_event()


class ProgressMod(AbstractMod):
    """A progress bar over the run's trading days on the terminal; quiet
    when the output is not a terminal."""

    def __init__(self):
        self._bar = None

    def start_up(self, env, mod_config):
        self._env = env
        env.event_bus.add_listener(EVENT.POST_SYSTEM_INIT, self._on_init)
        env.event_bus.add_listener(EVENT.POST_SETTLEMENT, self._on_day)

    def _on_init(self, event):
        from tqdm import tqdm
        # The run publishes its trading days before this event.
        days = len(self._env.config.base.trading_calendar)
        # disable=None: no bar unless the output is a terminal.
        self._bar = tqdm(total=days, unit="day", disable=None, leave=False)

    def _on_day(self, event):
        if self._bar is not None:
            self._bar.set_description(str(self._env.calendar_dt.date()), refresh=False)
            self._bar.update(1)

    def tear_down(self, code, exception=None):
        if self._bar is not None:
            self._bar.close()
            self._bar = None


# Mod name -> "module:class" (or the class), in start order.
MOD_TABLE = {
    "progress": ProgressMod,
    "loomtide": _StreamSinkMod,
    "stock_paper": _PaperMod,
    "fund_paper": _PaperMod,
    "realtime": RealtimeMod,
    "analyser": "corvane.mod.analyser.mod:AnalyserMod",
}


def _mod_class(spec):
    if isinstance(spec, str):
        module, _, name = spec.partition(":")
        return getattr(importlib.import_module(module), name)
    return spec


class ModHandler(object):
    """Starts the system mod and the enabled mods of ``config.mod``, and
    tears them down in the reverse order."""

    def __init__(self):
        self._env = None
        self._mods = []

    def set_env(self, environment):
        self._env = environment

    def start_up(self):
        env = self._env
        mods = [("sys", SystemMod(), None)]
        mod_section = env.config.mod
        for name, options in vars(mod_section).items():
            if not getattr(options, "enabled", False):
                continue
            spec = MOD_TABLE.get(name)
            if spec is None:
                system_log.warn("mod %s is not available here; it is left out" % name)
                continue
            mods.append((name, _mod_class(spec)(), options))
        for name, mod, options in mods:
            env.mod_dict[name] = mod
            mod.start_up(env, options)
            self._mods.append((name, mod))

    def tear_down(self, code, exception=None):
        """Tears every started mod down, last first; gives {name: result}."""
        results = {}
        for name, mod in reversed(self._mods):
            result = mod.tear_down(code, exception)
            if result is not None:
                results[name] = result
        self._mods = []
        return results
