"""Whole realtime days over the sample market with the real run entry under
a simulated clock: the steps taken, the trades in the trade log, the state
the next day's run resumes from, the paper account view, and the
statistics and their chart from the day's trade log."""
import sys
import time
import types

import pandas as pd
import pytest

from ltengine.environment import Environment
from ltengine.utils import logger

from corvane.mod.loomtide import setting
from corvane.mod.loomtide.utils import paths
from corvane.mod.realtime.realtime import realtime_trade

STUDYDESK = "corvane.mod.loomtide.research.studydesk"

STRATEGY = '''
def init(context):
    context.steps = 0
    context.days = []

def before_trading(context):
    context.days.append(str(context.now.date()))

def handle_bar(context, bar_dict):
    context.steps += 1
    now = context.now.strftime("%H:%M")
    if now == "09:31":
        order_shares("000001.XSHE", 200)
    elif now == "14:00" or now == "15:15":
        order_shares("000001.XSHE", -100)
'''


class Clock(object):
    def __init__(self):
        self.t = None

    def sleep(self, seconds):
        self.t = self.t + pd.Timedelta(seconds=seconds)


@pytest.fixture
def day(monkeypatch, tmp_path, sample_info_path, quickfeed):
    """run_day(date, frequency): one realtime day of the strategy for user
    u1, the clock starting before the day's start time."""
    module = types.ModuleType(STUDYDESK)
    module.get_all_trade_days = quickfeed.get_trading_calendar
    monkeypatch.setitem(sys.modules, STUDYDESK, module)
    clock = Clock()
    monkeypatch.setattr(pd.Timestamp, "now", classmethod(lambda cls, tz=None: clock.t))
    monkeypatch.setattr(time, "sleep", clock.sleep)
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path / "root"))
    monkeypatch.setattr(paths.User, "user_id", "u1")
    records = []
    monkeypatch.setattr(logger.basic_system_log, "info",
                        lambda msg, extra=None: extra is not None and records.append(extra))

    def run_day(date, frequency):
        clock.t = pd.Timestamp(date) + pd.Timedelta("03:59:50")
        records.clear()
        service = realtime_trade("STOCK", frequency, name="演示策略", source_code=STRATEGY, capital_base=100000,
                                 benchmark=None)
        return service, list(records)

    yield run_day
    Environment.del_instance()


def context_of(service):
    import jsonpickle
    import os
    with open(os.path.join(service.persist_path, "user_context"), encoding="utf-8") as f:
        return jsonpickle.decode(f.read(), keys=True)


def test_daily_days_trade_persist_and_resume(day, tmp_path):
    service, records = day("2024-06-27", "DAILY")
    import os
    import stat
    for folder in (tmp_path / "root" / "users" / "u1" / "persist", service.persist_path):
        assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    assert len(records) == 8 and {r["status"] for r in records} == {"success"}
    trades = service.get_tradelogs()
    assert [(t["trade_amount"], str(t["dt"])) for t in trades] == [(200, "2024-06-27 09:31:00"),
                                                                   (-100, "2024-06-27 15:15:00")]
    ledger = service.persist
    assert [(r["order_book_id"], r["quantity"]) for r in ledger.positions] == [("000001.XSHE", 100)]
    cash_after_day1 = ledger.ending_cash
    assert cash_after_day1 == pytest.approx(100000 - 200 * trades[0]["trade_price"] - trades[0]["commissions"]
                                            + 100 * trades[1]["trade_price"] - trades[1]["commissions"]
                                            - (trades[1]["cost"] or 0))
    del ledger

    service, records = day("2024-06-28", "DAILY")
    context = context_of(service)
    assert context["steps"] == 16 and context["days"] == ["2024-06-27", "2024-06-28"]  # init ran once
    assert len(service.get_tradelogs()) == 4
    assert len(service.get_tradelogs("2024-06-28")) == 2
    assert [(r["order_book_id"], r["quantity"]) for r in service.persist.positions] == [("000001.XSHE", 200)]

    profit = service.calcu_symbol_profit()
    table = profit.df()
    assert list(table.columns) == ["时间", "盈亏", "总盈亏"] and len(table) == 4
    plt = pytest.importorskip("matplotlib.pyplot")
    plt.close("all")
    profit.plot()
    out = tmp_path / "day.png"
    plt.gcf().savefig(out)
    plt.close("all")
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_minute_day(day):
    service, records = day("2024-06-28", "MINUTE")
    assert len(records) == 691 and records[0]["run_target_dt"] == "2024-06-28 04:00:00"
    assert records[-1]["run_target_dt"] == "2024-06-28 15:30:00"
    trades = service.get_tradelogs()
    assert [(t["trade_amount"], str(t["dt"])) for t in trades] == [(200, "2024-06-28 09:31:00"),
                                                                   (-100, "2024-06-28 14:00:00")]
    context = context_of(service)
    assert context["steps"] == 691 and context["days"] == ["2024-06-28"]
    assert [(r["order_book_id"], r["quantity"]) for r in service.persist.positions] == [("000001.XSHE", 100)]
    assert len(service.calcu_symbol_profit().df()) == 2


def test_script_check_runs_for_its_test_user(day, monkeypatch, tmp_path, capsys):
    import os
    from corvane.mod.realtime import realtime
    sys.modules[STUDYDESK].get_all_trade_days = lambda: pd.DatetimeIndex([])  # today is no trading day
    pd.Timestamp.now = classmethod(lambda cls, tz=None: pd.Timestamp("2024-06-29 10:00"))
    monkeypatch.setenv("CORVANE_REALTIME_TEST_USER", "tester")
    monkeypatch.setattr(sys, "path", list(sys.path))
    before = os.getcwd()
    assert realtime._script_check() == 10000
    assert capsys.readouterr().out.strip() == "10000"
    assert paths.User.user_id == "tester" and os.getcwd() == before
