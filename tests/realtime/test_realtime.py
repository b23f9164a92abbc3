"""The realtime paper-trading day: the schedule table, the day and target
loops under a simulated clock, one step's configuration, records and
failures, the persistence folder and the user context."""
import datetime
import os
import sys
import time
import types

import pandas as pd
import pytest

from ltengine.utils import logger

from corvane.mod.loomtide import setting, simulate
from corvane.mod.loomtide.utils import paths
from corvane.mod.realtime import realtime
from corvane.mod.realtime.realtime import RealtimeService, RunTime, realtime_trade, runtime_conf

STUDYDESK = "corvane.mod.loomtide.research.studydesk"
DAY = pd.Timestamp("2024-06-28")   # a Friday of the sample market with minute bars
RECORD_KEYS = ["run_delta", "run_target_dt", "run_end_dt", "backtest_id", "usetime", "user_id", "market",
               "frequency", "status"]


class Clock(object):
    """The wall clock the service reads; sleeping moves it on. Each step can
    take `step_cost` seconds of clock time."""

    def __init__(self, at):
        self.t = pd.Timestamp(at)
        self.sleeps = []
        self.step_cost = 0

    def now(self, tz=None):
        return self.t

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.t = self.t + pd.Timedelta(seconds=seconds)


@pytest.fixture
def calendar(monkeypatch):
    """The research module's calendar: the weekdays of June 2024 but the 10th."""
    module = types.ModuleType(STUDYDESK)
    days = pd.DatetimeIndex([d for d in pd.bdate_range("2024-06-01", "2024-07-31") if d != pd.Timestamp("2024-06-10")])
    module.get_all_trade_days = lambda: days
    monkeypatch.setitem(sys.modules, STUDYDESK, module)
    return days


@pytest.fixture
def clock(monkeypatch, calendar):
    c = Clock(DAY + pd.Timedelta("03:59:30"))
    monkeypatch.setattr(pd.Timestamp, "now", classmethod(lambda cls, tz=None: c.now()))
    monkeypatch.setattr(time, "sleep", c.sleep)
    return c


@pytest.fixture
def user(monkeypatch, tmp_path):
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path / "root"))
    monkeypatch.setattr(paths.User, "user_id", "u1")
    return tmp_path / "root" / "users" / "u1"


@pytest.fixture
def logs(monkeypatch):
    seen = []
    monkeypatch.setattr(logger.basic_system_log, "info", lambda msg, extra=None: seen.append(("info", msg, extra)))
    monkeypatch.setattr(logger.basic_system_log, "warn", lambda msg: seen.append(("warn", msg, None)))
    return seen


@pytest.fixture
def steps(monkeypatch, clock):
    """The run entry played by a recorder: each step takes the clock's step cost."""
    ran = []

    def run(config, source_code=None):
        ran.append((config, source_code))
        clock.t = clock.t + pd.Timedelta(seconds=clock.step_cost)

    monkeypatch.setattr(simulate, "main", types.SimpleNamespace(run=run))
    return ran


def service(market="STOCK", frequency="DAILY", **kw):
    values = dict(name="demo", source_code="pass", capital_base=100000, benchmark=None)
    values.update(kw)
    return realtime_trade(market, frequency, dry_run=True, **values)


def step_times(ran):
    return [c.base.current_dt for c, _ in ran]


def test_schedule_table():
    assert list(runtime_conf) == ["STOCK", "FUTURES", "STKFUS", "FUND"]
    assert runtime_conf["STOCK"]["DAILY"] == ["04:00:00", "15:30:00", [
        "04:00:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00", "09:31:00", "15:15:00", "15:30:00"]]
    assert runtime_conf["STOCK"]["MINUTE"] == ["04:00:00", "15:30:00", []]
    assert runtime_conf["FUTURES"]["DAILY"][2][-3:] == ["15:30:00", "20:30:00", "21:01:00"]
    assert runtime_conf["STKFUS"]["DAILY"] == runtime_conf["FUTURES"]["DAILY"]
    assert runtime_conf["STKFUS"]["DAILY"] is not runtime_conf["FUTURES"]["DAILY"]
    assert runtime_conf["FUND"] == {"DAILY": ["09:00:00", "15:30:00", ["09:00:00", "09:31:00", "15:15:00",
                                                                         "15:30:00"]]}


def test_construction(user):
    s = service(trade_api="api")
    assert isinstance(s, simulate.SimulateService) and RealtimeService.__doc__ == "只能当天运行，运行完指定时间就退出\n    "
    assert (s.start_time, s.end_time) == (pd.Timedelta("04:00:00"), pd.Timedelta("15:30:00"))
    assert list(vars(s))[-7:] == ["name", "frequency", "source_code", "capital_base", "benchmark", "trade_api",
                                  "signal_mode"]
    assert s.trade_api == "api" and s.signal_mode is True and s.time_delta == pd.Timedelta(days=1)
    assert s.persist_path == str(user / "persist" / "demo")


@pytest.mark.parametrize("call, error", [
    (lambda: realtime_trade("FUND", "MINUTE", dry_run=True), KeyError),
    (lambda: realtime_trade("NOPE", dry_run=True), KeyError),
    (lambda: service(start_time=1), TypeError),
    (lambda: service(end_time=1), TypeError),
    (lambda: realtime_trade(dry_run=True, name="x", source_code="", capital_base=1), TypeError),
])
def test_bad_calls(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("name", ["", "/abs", "a/b", "a\\b", "nul\0x", "..", "a..b", ".", " ", "\t \u3000",
                                  "a\nb", "a\rb", "a\u2028b"])
def test_unsafe_strategy_names_are_refused(user, name):
    with pytest.raises(ValueError):
        service(name=name)
    s = service()
    s.name = name
    with pytest.raises(ValueError):
        s.persist_path
    assert not user.exists()


def test_not_a_trading_day(clock, steps, logs):
    clock.t = pd.Timestamp("2024-06-10 03:00")
    for s in (service(), service(frequency="MINUTE")):
        assert s.run() is False and s.run_target([pd.Timedelta("04:00:00")]) is False
    assert {m for _, m, _ in logs} == {"start listen realtime service."} and steps == [] and clock.sleeps == []
    assert service().start([]) is not None


def test_daily_day_runs_at_its_target_times(user, clock, steps, logs):
    s = realtime_trade("STOCK", "DAILY", name="demo", source_code="src", capital_base=5, benchmark="000300.XSHG")
    assert isinstance(s, RealtimeService)
    targets = [DAY + pd.Timedelta(t) for t in runtime_conf["STOCK"]["DAILY"][2]]
    assert step_times(steps) == targets
    assert clock.sleeps[:30] == [1] * 30  # polled once a second up to the start
    # No sleep after the last minute: the service returns at the end time.
    assert clock.t == DAY + pd.Timedelta("15:30:00")
    records = [e for _, m, e in logs if m == "realtime_run_time_delta"]
    assert len(records) == 8 and list(records[0]) == RECORD_KEYS
    assert records[0]["status"] == "success" and records[0]["run_target_dt"] == "2024-06-28 04:00:00"
    assert records[0]["backtest_id"] == "demo" and records[0]["user_id"] == "u1"
    assert (records[0]["market"], records[0]["frequency"]) == ("STOCK", "DAILY")
    assert [m for _, m, _ in logs][:3] == ["start listen realtime service.",
                                            "start run realtime(demo, 2024-06-28 04:00:00, u1)",
                                            "end run realtime(demo, 2024-06-28 04:00:00, u1)"]
    assert logs[-1][1] == "end listen realtime service."


def test_minute_day_steps_every_minute(user, clock, steps):
    service(frequency="MINUTE").start([])
    times = step_times(steps)
    assert len(times) == 691 and times[0] == DAY + pd.Timedelta("04:00:00") and times[-1] == DAY + pd.Timedelta(
        "15:30:00")
    assert clock.t == DAY + pd.Timedelta("15:30:00")


def test_daily_day_without_targets_steps_a_day(user, clock, steps):
    s = service()
    s.run()
    assert step_times(steps) == [DAY + pd.Timedelta("04:00:00")]
    assert clock.t < DAY + pd.Timedelta("04:01:00")  # no sleep into the next day


def test_started_late(user, clock, steps, logs):
    clock.t = DAY + pd.Timedelta("10:17:42")
    service().start([pd.Timedelta(t) for t in runtime_conf["STOCK"]["DAILY"][2]])
    assert step_times(steps) == [DAY + pd.Timedelta("15:15:00"), DAY + pd.Timedelta("15:30:00")]
    clock.t, steps[:] = DAY + pd.Timedelta("10:17:42"), []
    service(frequency="MINUTE").run()
    assert step_times(steps)[0] == DAY + pd.Timedelta("10:17:00")
    clock.t, steps[:], logs[:] = DAY + pd.Timedelta("16:00:00"), [], []
    assert service().run() is None and steps == []
    assert [m for _, m, _ in logs] == ["start listen realtime service.", "end listen realtime service."]


def test_a_long_step_runs_the_next_target_late(user, clock, steps, logs):
    clock.step_cost = 0
    s = service()

    def run(config, source_code=None):
        steps.append((config, source_code))
        if config.base.current_dt == DAY + pd.Timedelta("09:26:00"):
            clock.t = clock.t + pd.Timedelta(minutes=7)

    simulate.main.run = run
    s.start([pd.Timedelta(t) for t in runtime_conf["STOCK"]["DAILY"][2]])
    assert step_times(steps)[3:6] == [DAY + pd.Timedelta(t) for t in ("09:26:00", "09:30:00", "09:31:00")]
    late = [e for _, m, e in logs if m == "realtime_run_time_delta" and e["run_target_dt"] == "2024-06-28 09:30:00"]
    assert late[0]["run_delta"] == pytest.approx(180.0)


def test_day_change_stops_at_a_holiday(user, clock, steps):
    clock.t = pd.Timestamp("2024-06-07 23:58:10")  # Friday night; the 8th is a Saturday
    s = RealtimeService("STOCK", "MINUTE", pd.Timedelta("00:00:00"), pd.Timedelta("1 days 00:30:00"), "demo", "",
                        1, None)
    s.run()
    assert step_times(steps) == [pd.Timestamp("2024-06-07 23:58"), pd.Timestamp("2024-06-07 23:59")]


def test_step_configuration(user, clock, steps):
    s = service(frequency="MINUTE", trade_api="API", signal_mode=False)
    dt = DAY + pd.Timedelta("09:31:00")
    s.run_one(dt)
    os.makedirs(s.persist_path)
    s.run_one(dt)
    (first, source), (second, _) = steps
    assert source == "pass"
    base = first.base
    assert (base.frequency, base.start_date, base.end_date, base.current_dt) == ("1m", dt, dt, dt)
    assert (base.resume_mode, base.persist, base.persist_mode, base.benchmark) == (True, True, "on_normal_exit", None)
    assert base.accounts == {"stock": 100000}
    assert first.extra.force_run_init_when_pt_resume is True and second.extra.force_run_init_when_pt_resume is False
    assert first.mod.loomtide.enable_streamsink is False and first.mod.stock_paper.enabled is True
    rt = first.mod.realtime
    assert (rt.enabled, rt.persist_path, rt.trade_api, rt.signal_mode) == (True, s.persist_path, "API", False)


def test_a_failing_step_ends_the_day(user, clock, steps, logs):
    def run(config, source_code=None):
        steps.append(config)
        if len(steps) == 2:
            raise ZeroDivisionError("strategy failed")

    simulate.main.run = run
    with pytest.raises(ZeroDivisionError):
        service().start([pd.Timedelta(t) for t in runtime_conf["STOCK"]["DAILY"][2]])
    assert len(steps) == 2
    messages = [m for _, m, _ in logs]
    assert "fail run realtime(demo, 2024-06-28 09:00:00, u1)" in messages
    assert "end listen realtime service." not in messages
    warn = [m for lvl, m, _ in logs if lvl == "warn"]
    assert len(warn) == 1 and "ZeroDivisionError: strategy failed" in warn[0] and "Traceback" in warn[0]
    assert logs[-1][1] == "realtime_run_time_delta" and logs[-1][2]["status"] == "fail"


def test_tradelogs_and_persist(user, clock):
    s = service()
    assert s.get_tradelogs() == []  # no file yet: no trades
    os.makedirs(s.persist_path)
    with open(os.path.join(s.persist_path, "trade_logs"), "w", encoding="utf-8") as f:
        f.write('{"dt": "2024-06-28 09:31:00", "asset_code": "平安银行"}\n{"dt": "2024-06-28 09:30:00"}\n')
    rows = s.get_tradelogs()
    assert [r["dt"] for r in rows] == [pd.Timestamp("2024-06-28 09:30"), pd.Timestamp("2024-06-28 09:31")]
    assert s.get_tradelogs("2024-06-28 09:31", "2024-06-28 09:31")[0]["asset_code"] == "平安银行"
    a, b = s.persist, s.persist
    assert a is not b and (a.stock_market, a.frequency, a.paper_id, a.capital_base) == ("STOCK", "DAILY", "demo",
                                                                                        100000)


def test_runtime_switches_user_folder_and_gives_it_back(monkeypatch, tmp_path):
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path / "root"))
    monkeypatch.setattr(paths.User, "user_id", None)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p != ""])
    before = os.getcwd()
    runtime = RunTime("u7")
    assert paths.User.user_id == "u7"  # set already by construction
    with runtime as entered:
        assert entered is None
        assert os.getcwd() == str(tmp_path / "root" / "users" / "u7")
        assert os.stat(os.getcwd()).st_mode & 0o077 == 0
        with RunTime("u7"):
            assert sys.path.count("") == 1
        assert sys.path.count("") == 1
    assert os.getcwd() == before and "" not in sys.path and paths.User.user_id == "u7"
    with pytest.raises(RuntimeError):
        with RunTime("u8"):
            raise RuntimeError("inside")
    assert os.getcwd() == before and "" not in sys.path and paths.User.user_id == "u8"


def test_script_check_needs_its_test_user(monkeypatch):
    monkeypatch.delenv("CORVANE_REALTIME_TEST_USER", raising=False)
    assert realtime._script_check() is None


@pytest.mark.parametrize("name", ["RunTime", "realtime_trade"])
def test_script_check_without_its_module_names(monkeypatch, name):
    monkeypatch.setenv("CORVANE_REALTIME_TEST_USER", "u9")
    monkeypatch.delattr(realtime, name)
    with pytest.raises(NameError, match="^name '%s' is not defined$" % name):
        realtime._script_check()
