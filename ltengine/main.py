"""The run entry: ``main.run(config, source_code=...)`` performs one whole
run on the caller's thread and raises when it fails.

A run builds the environment over the local market data, starts the mods,
runs the strategy's ``init``, then for each trading day ``before_trading``
and ``handle_bar`` on each bar (the day's bar, or each minute), publishing
the framework's events, and settles the day. With ``base.persist`` the
portfolio and the strategy's context are saved in the realtime mod's
``persist_path`` when the run ends normally ("on_normal_exit"), and with
``base.resume_mode`` a run starts from what is saved there. A run whose
start and end are the same moment of a day (a realtime step) covers just
that moment; the day's ``before_trading`` and settlement then happen once,
in the first step of the day and in the first step from the close on.
"""
import datetime
import json
import sys
import types

import jsonpickle
import pandas as pd

from ltengine.const import EXECUTION_PHASE, EXIT_CODE
from ltengine.environment import Environment
from ltengine.events import EVENT, Event
from ltengine.execution_context import ExecutionContext
from ltengine.mod import ModHandler
from ltengine.model.bar import BarMap
from ltengine.utils.config import parse_config
from ltengine.utils.disk_persist_provider import DiskPersistProvider
from ltengine.utils.logger import set_log_level, user_log

CLOSE = datetime.time(15, 0)
# The stock market's minutes: the bar of a minute is stamped with its end.
_SESSIONS = ((datetime.time(9, 31), datetime.time(11, 30)), (datetime.time(13, 1), datetime.time(15, 0)))


def _minutes(day):
    out = []
    for first, last in _SESSIONS:
        t = datetime.datetime.combine(day, first)
        end = datetime.datetime.combine(day, last)
        while t <= end:
            out.append(t)
            t += datetime.timedelta(minutes=1)
    return out


class StrategyContext(object):
    """The strategy's ``context``: its own attributes are saved with the
    run's state; ``portfolio`` and ``now`` come from the environment."""

    @property
    def portfolio(self):
        return Environment.get_instance().portfolio

    @property
    def now(self):
        return Environment.get_instance().calendar_dt

    @property
    def stock_account(self):
        return Environment.get_instance().portfolio.stock_account


def _strategy_scope(source_code, file_name):
    from ltengine.api import data_api, order_api
    scope = {"__name__": "strategy", "__file__": file_name, "logger": user_log}
    scope.update({name: getattr(order_api, name) for name in order_api.__all__})
    scope.update({name: getattr(data_api, name) for name in data_api.__all__})
    try:
        from corvane.mod.loomtide.api import verbset
    except ImportError:  # a checkout without the package's API module built
        verbset = None
    if verbset is not None:
        scope.update({name: getattr(verbset, name) for name in getattr(verbset, "__all__", ())})
    exec(compile(source_code, file_name, "exec"), scope)
    return scope


class _Run(object):
    def __init__(self, env, source_code):
        self.env = env
        base = env.config.base
        self.frequency = base.frequency
        if self.frequency not in ("1d", "1m"):
            raise ValueError("runs here are daily (\"1d\") or by the minute (\"1m\"), not %r" % (self.frequency,))
        if base.start_date is None or base.end_date is None:
            raise ValueError("a run needs base.start_date and base.end_date")
        if base.end_date < base.start_date:
            raise ValueError("the run ends (%s) before it starts (%s)" % (base.end_date, base.start_date))
        self.scope = _strategy_scope(source_code or "", getattr(base, "strategy_file", None) or "strategy.py")
        self.context = StrategyContext()
        self.persist = None
        realtime = getattr(env.config.mod, "realtime", None)
        path = getattr(realtime, "persist_path", None) if realtime is not None else None
        if (base.persist or base.resume_mode) and path:
            self.persist = DiskPersistProvider(path)
        self.system_state = {}

    # --- state ---------------------------------------------------------------------
    def resume(self):
        """Restores the saved state; True when there was one."""
        if self.persist is None or not self.env.config.base.resume_mode:
            return False
        saved = self.persist.load("portfolio")
        if saved is None:
            return False
        self.env.portfolio.set_state(saved)
        broker = self.persist.load("broker")
        if broker is not None and hasattr(self.env.broker, "set_state_conf"):
            self.env.broker.set_state_conf(broker)
        user = self.persist.load("user_context")
        if user is not None:
            self.context.__dict__.update(jsonpickle.decode(user.decode("utf-8"), keys=True))
        system = self.persist.load("system")
        if system is not None:
            self.system_state = json.loads(system.decode("utf-8"))
        return True

    def save(self):
        if self.persist is None or not self.env.config.base.persist:
            return
        mode = self.env.config.base.persist_mode
        if mode != "on_normal_exit":
            raise ValueError("persist_mode %r is not supported; use \"on_normal_exit\"" % (mode,))
        self.persist.store("portfolio", self.env.portfolio.get_state())
        self.persist.store("user_context", jsonpickle.encode(self.context.__dict__, keys=True).encode("utf-8"))
        self.persist.store("system", json.dumps(self.system_state).encode("utf-8"))

    # --- the schedule ------------------------------------------------------------------
    def days(self):
        base = self.env.config.base
        calendar = self.env.data_source.get_trading_calendar()
        first, last = pd.Timestamp(base.start_date.date()), pd.Timestamp(base.end_date.date())
        return [d.date() for d in calendar[(calendar >= first) & (calendar <= last)]]

    def moments(self, day):
        base = self.env.config.base
        if self.one_moment:
            return [base.start_date]
        if self.frequency == "1d":
            return [datetime.datetime.combine(day, CLOSE)]
        return _minutes(day)

    def call(self, name, phase, *args):
        func = self.scope.get(name)
        if func is None:
            return
        with ExecutionContext.in_phase(phase):
            func(self.context, *args)

    def publish(self, event_type, **kwargs):
        self.env.event_bus.publish_event(Event(event_type, **kwargs))

    def run(self):
        env = self.env
        base = env.config.base
        self.one_moment = base.start_date == base.end_date and base.start_date.time() != datetime.time(0)
        env.portfolio = env.broker.get_portfolio()
        if base.benchmark:
            self._benchmark()
        days = self.days()
        # The run's trading days, as the framework offers them to the mods.
        base.trading_calendar = pd.DatetimeIndex(days)
        self.publish(EVENT.POST_SYSTEM_INIT)
        resumed = self.resume()
        if not resumed or env.config.extra.force_run_init_when_pt_resume:
            env.calendar_dt = env.trading_dt = base.start_date
            self.call("init", EXECUTION_PHASE.ON_INIT)
        self.publish(EVENT.POST_USER_INIT)
        bar_dict = BarMap(env.data_proxy, self.frequency)
        env.set_bar_dict(bar_dict)
        for day in days:
            stamp = day.isoformat()
            moments = self.moments(day)
            if self.system_state.get("before_trading") != stamp:
                env.calendar_dt = env.trading_dt = moments[0] if self.one_moment else \
                    datetime.datetime.combine(day, datetime.time(9, 0))
                self.publish(EVENT.PRE_BEFORE_TRADING)
                self.publish(EVENT.BEFORE_TRADING)
                self.call("before_trading", EXECUTION_PHASE.BEFORE_TRADING)
                self.system_state["before_trading"] = stamp
            for moment in moments:
                env.calendar_dt = env.trading_dt = moment
                bar_dict.update_dt(moment)
                self.publish(EVENT.PRE_BAR, bar_dict=bar_dict)
                self.call("handle_bar", EXECUTION_PHASE.ON_BAR, bar_dict)
                self.publish(EVENT.BAR, bar_dict=bar_dict)
            settles = not self.one_moment or moments[-1].time() >= CLOSE
            if settles and self.system_state.get("settled") != stamp:
                self.call("after_trading", EXECUTION_PHASE.AFTER_TRADING)
                self.publish(EVENT.SETTLEMENT)
                self.publish(EVENT.POST_SETTLEMENT)
                self.system_state["settled"] = stamp
        self.save()

    def _benchmark(self):
        from ltengine.model import Positions
        from corvane.mod.stock.account_model.yardstick import Yardstick
        from corvane.mod.stock.position_model.stock_position import StockPosition
        env = self.env
        account = Yardstick(env.portfolio.total_value, Positions(StockPosition))
        account.register_event()
        env.benchmark_account = account


def run(config, source_code=None):
    """One whole run of ``source_code`` under ``config`` (a dictionary of
    sections, or what ``parse_config`` made of one). Returns the mods'
    results by mod name; raises what failed."""
    if isinstance(config, dict):
        config = parse_config(config)
    set_log_level(config.extra.log_level)
    env = Environment(config)
    handler = ModHandler()
    handler.set_env(env)
    try:
        handler.start_up()
        _Run(env, source_code).run()
    except BaseException as exc:
        code = EXIT_CODE.EXIT_USER_ERROR if getattr(exc, "_user_exc", False) else EXIT_CODE.EXIT_INTERNAL_ERROR
        try:
            handler.tear_down(code, exc)
        except Exception as teardown:  # the run's own error is the one to see
            user_log.warn("tear-down after a failed run failed too: %r" % (teardown,))
        raise
    return handler.tear_down(EXIT_CODE.EXIT_SUCCESS)


class _Entry(types.ModuleType):
    """The module is the run entry itself: ``main(config, source_code=...)``
    is ``main.run(...)``."""

    def __call__(self, *args, **kwargs):
        return run(*args, **kwargs)


sys.modules[__name__].__class__ = _Entry
