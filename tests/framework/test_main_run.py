"""The framework's run entry over the sample market: the strategy's
functions on each day and minute, orders through the broker, the events the
modules listen to, the trade log, saved and resumed state, and failures."""
import datetime
import json
import os
import stat

import pytest

from ltengine import main
from ltengine.environment import Environment
from ltengine.events import EVENT

STRATEGY = '''
def init(context):
    context.bars = 0
    context.days = []

def before_trading(context):
    context.days.append(str(context.now.date()))

def handle_bar(context, bar_dict):
    context.bars += 1
    if context.bars == 1:
        order_shares("000001.XSHE", 1000)
    elif context.bars == 3:
        order_shares("000001.XSHE", -400)
'''


@pytest.fixture
def market(sample_info_path, quickfeed):
    yield quickfeed
    Environment.del_instance()


def config(tmp_path, start="2024-06-03", end="2024-06-07", frequency="1d", persist=False, **base):
    values = {"start_date": start, "end_date": end, "frequency": frequency, "accounts": {"stock": 100000}}
    values.update(base)
    if persist:
        values.update(resume_mode=True, persist=True, persist_mode="on_normal_exit")
    return {"base": values, "extra": {"force_run_init_when_pt_resume": False},
            "mod": {"stock_paper": {"enabled": True},
                    "realtime": {"enabled": True, "persist_path": str(tmp_path / "persist" / "demo")}}}


def trade_log(tmp_path):
    path = tmp_path / "persist" / "demo" / "trade_logs"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def listen(*types):
    seen = []
    env_init = Environment.__init__

    def init(self, *a, **k):
        env_init(self, *a, **k)
        for t in types:
            self.event_bus.add_listener(t, lambda e, t=t: seen.append((t, Environment.get_instance().calendar_dt)))
    return seen, init


def test_daily_run_trades_and_books(market, tmp_path, monkeypatch):
    seen, init = listen(EVENT.BAR, EVENT.TRADE, EVENT.SETTLEMENT, EVENT.ORDER_CREATION_PASS, EVENT.POST_USER_INIT)
    monkeypatch.setattr(Environment, "__init__", init)
    main.run(config(tmp_path), source_code=STRATEGY)
    env = Environment.get_instance()
    closes = [datetime.datetime(2024, 6, d, 15) for d in (3, 4, 5, 6, 7)]
    assert [dt for t, dt in seen if t == EVENT.BAR] == closes
    assert [dt for t, dt in seen if t == EVENT.SETTLEMENT] == closes
    assert [dt for t, dt in seen if t == EVENT.TRADE] == [closes[0], closes[2]]
    assert [t for t, _ in seen if t in (EVENT.ORDER_CREATION_PASS, EVENT.TRADE)][:2] == [
        EVENT.ORDER_CREATION_PASS, EVENT.TRADE]
    position = env.portfolio.positions["000001.XSHE"]
    assert position._quantity == 600
    rows = trade_log(tmp_path)
    assert [(r["asset_code"], r["trade_amount"], r["operation_type"], r["dt"]) for r in rows] == [
        ("000001.XSHE", 1000, "BUY", "2024-06-03 15:00:00"), ("000001.XSHE", -400, "SALE", "2024-06-05 15:00:00")]
    bought = rows[0]["trade_price"] * 1000 + rows[0]["commissions"]
    sold = -rows[1]["trade_value"] - rows[1]["commissions"] - (rows[1]["cost"] or 0)
    assert env.portfolio.stock_account._total_cash == pytest.approx(100000 - bought + sold)


def test_minute_run_calls_every_minute(market, tmp_path):
    import builtins
    source = "def handle_bar(context, bar_dict):\n    __import__('builtins').rl_minutes.append(context.now)\n"
    main.run(config(tmp_path, "2024-06-28", "2024-06-28", "1m"), source_code=source)
    minutes = builtins.rl_minutes  # the strategy's own output
    assert len(minutes) == 240 and minutes[0] == datetime.datetime(2024, 6, 28, 9, 31)
    assert minutes[119] == datetime.datetime(2024, 6, 28, 11, 30) and minutes[-1] == datetime.datetime(2024, 6, 28, 15)


@pytest.fixture(autouse=True)
def minute_sink():
    import builtins
    builtins.rl_minutes = []
    yield
    del builtins.rl_minutes


def test_state_is_saved_owner_only_and_resumed(market, tmp_path):
    cfg = config(tmp_path, persist=True)
    cfg["extra"]["force_run_init_when_pt_resume"] = True
    main.run(cfg, source_code=STRATEGY)
    folder = tmp_path / "persist" / "demo"
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    assert {"portfolio", "user_context", "trade_logs"} <= set(os.listdir(folder))
    # The next week resumes: no init, the counter goes on, the holding stays.
    cfg = config(tmp_path, "2024-06-11", "2024-06-12", persist=True)
    main.run(cfg, source_code=STRATEGY)
    env = Environment.get_instance()
    assert env.portfolio.positions["000001.XSHE"]._quantity == 600
    import jsonpickle
    context = jsonpickle.decode((folder / "user_context").read_text(encoding="utf-8"), keys=True)
    assert context["bars"] == 7 and context["days"][-2:] == ["2024-06-11", "2024-06-12"]
    assert len(trade_log(tmp_path)) == 2


def test_forced_init_runs_although_resuming(market, tmp_path):
    main.run(config(tmp_path, persist=True), source_code=STRATEGY)
    cfg = config(tmp_path, "2024-06-11", "2024-06-11", persist=True)
    cfg["extra"]["force_run_init_when_pt_resume"] = True
    main.run(cfg, source_code=STRATEGY)
    import jsonpickle
    context = jsonpickle.decode((tmp_path / "persist" / "demo" / "user_context").read_text(encoding="utf-8"), keys=True)
    assert context["bars"] == 1  # init started it again; the first bar ordered again
    assert len(trade_log(tmp_path)) == 3


def test_one_moment_runs_make_one_trading_day(market, tmp_path):
    moments = ["2024-06-03 09:31", "2024-06-03 10:00", "2024-06-03 15:15", "2024-06-03 15:30", "2024-06-04 09:31"]
    source = STRATEGY.replace("context.days.append(", "__import__('builtins').rl_minutes.append(")
    for moment in moments:
        cfg = config(tmp_path, moment, moment, persist=True)
        cfg["extra"]["force_run_init_when_pt_resume"] = not os.path.exists(tmp_path / "persist" / "demo")
        main.run(cfg, source_code=source)
    import builtins
    assert builtins.rl_minutes == ["2024-06-03", "2024-06-04"]  # before_trading once a day
    rows = trade_log(tmp_path)
    assert [r["dt"] for r in rows] == ["2024-06-03 09:31:00", "2024-06-03 15:15:00"]


@pytest.mark.parametrize("source, error", [
    ("def handle_bar(context, bar_dict):\n    raise RuntimeError('strategy broke')\n", RuntimeError),
    ("def init(context):\n    order_shares('NO.SUCH', 100)\n", ValueError),
    ("def handle_bar(:\n", SyntaxError),
])
def test_failures_raise_and_save_nothing(market, tmp_path, source, error):
    with pytest.raises(error):
        main.run(config(tmp_path, persist=True), source_code=source)
    assert not (tmp_path / "persist" / "demo" / "portfolio").exists()


@pytest.mark.parametrize("change, error", [
    ({"frequency": "tick"}, ValueError), ({"accounts": {"metal": 1}}, ValueError), ({"accounts": {}}, ValueError),
    ({"start_date": None}, ValueError), ({"start_date": "2024-06-07", "end_date": "2024-06-03"}, ValueError),
])
def test_bad_configurations(market, tmp_path, change, error):
    cfg = config(tmp_path)
    cfg["base"].update(change)
    with pytest.raises(error):
        main.run(cfg, source_code=STRATEGY)


HISTORY = '''
import builtins

def handle_bar(context, bar_dict):
    builtins.seen.append((context.now, history_bars("000001.XSHE", 3, FREQUENCY, "close"),
                          history_bars("000001.XSHE", 2, FREQUENCY, ["open", "close"], skip_suspended=True)))
'''


@pytest.mark.parametrize("frequency, start, end", [("1d", "2024-06-03", "2024-06-05"),
                                                   ("1m", "2024-06-27", "2024-06-27")])
def test_history_bars_read_the_data_sources_history(market, tmp_path, monkeypatch, frequency, start, end):
    import builtins
    monkeypatch.setattr(builtins, "seen", [], raising=False)
    main.run(config(tmp_path, start, end, frequency), source_code=HISTORY.replace("FREQUENCY", repr(frequency)))
    instrument = market._instruments_dict["000001.XSHE"]
    assert len(builtins.seen) == (3 if frequency == "1d" else 240)
    for now, closes, rows in builtins.seen:
        expected = market.history_bars(instrument, 3, frequency, "close", now)["data"]["close"]
        assert list(closes) == list(expected)
        both = market.history_bars(instrument, 2, frequency, ["open", "close"], now, True)["data"]
        assert rows.dtype.names == ("open", "close")
        assert list(rows["open"]) == list(both["open"]) and list(rows["close"]) == list(both["close"])
    assert builtins.seen[-1][1][-1] == market.get_bar(instrument, builtins.seen[-1][0], frequency)["close"]


@pytest.mark.parametrize("call, message", [
    ("history_bars('000001.XSHE', 3, '1w')", "history_bars(): frequency '1w' is none of the known ones"),
    ("history_bars('000001.XSHE', 3, 'daily')", "history_bars(): frequency 'daily' is none of the known ones"),
    ("history_bars('NO.SUCH', 3, '1d')", "history_bars(): no instrument 'NO.SUCH'"),
])
def test_history_bars_refusals_say_what_is_wrong(market, tmp_path, call, message):
    with pytest.raises(ValueError) as e:
        main.run(config(tmp_path), source_code="def handle_bar(context, bar_dict):\n    %s\n" % call)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("level, shown", [(None, True), ("info", True), ("warning", False)])
def test_strategy_info_lines_show_at_the_default_level(market, tmp_path, caplog, level, shown):
    cfg = config(tmp_path, "2024-06-03", "2024-06-03")
    if level is not None:
        cfg["extra"]["log_level"] = level
    main.run(cfg, source_code="def handle_bar(context, bar_dict):\n    logger.info('bar seen')\n")
    assert ("bar seen" in caplog.messages) is shown


def test_the_module_is_the_entry(market, tmp_path):
    assert main(config(tmp_path), source_code="") == {}


class RecordingMod(object):
    """A mod that records what the handler gives it."""
    seen = []

    def start_up(self, env, mod_config):
        RecordingMod.seen.append(("start", mod_config.option))

    def tear_down(self, code, exception=None):
        RecordingMod.seen.append(("tear_down", code.name, type(exception).__name__ if exception else None))
        return {"done": True}


@pytest.mark.parametrize("source, expected, outcome", [
    ("", ("tear_down", "EXIT_SUCCESS", None), {"recording": {"done": True}}),
    ("def init(context):\n    raise KeyError('x')\n", ("tear_down", "EXIT_INTERNAL_ERROR", "KeyError"), KeyError),
])
def test_enabled_mods_are_started_and_torn_down(market, tmp_path, monkeypatch, source, expected, outcome):
    from ltengine import mod
    monkeypatch.setitem(mod.MOD_TABLE, "recording", RecordingMod)
    RecordingMod.seen = []
    cfg = config(tmp_path)
    cfg["mod"]["recording"] = {"enabled": True, "option": 7}
    cfg["mod"]["not_here"] = {"enabled": True}
    cfg["mod"]["off"] = {"enabled": False}
    if isinstance(outcome, dict):
        assert main.run(cfg, source_code=source) == outcome
    else:
        with pytest.raises(outcome):
            main.run(cfg, source_code=source)
    assert RecordingMod.seen == [("start", 7), expected]


def test_benchmark_account_follows_the_index(market, tmp_path):
    main.run(config(tmp_path, benchmark="000300.XSHG"), source_code="")
    bench = Environment.get_instance().benchmark_account
    assert list(bench._positions) == ["000300.XSHG"] and bench._positions["000300.XSHG"]._quantity > 0


def test_stream_sink_runs_through_the_framework(market, tmp_path, monkeypatch, user_loggers):
    from corvane.mod.loomtide import streamsink
    from corvane.mod.loomtide.utils.recorder import InLog, TextLog

    in_log, log = InLog(), TextLog()
    monkeypatch.setattr(streamsink, "in_log", in_log)
    monkeypatch.setattr(streamsink, "log", log)
    cfg = config(tmp_path)
    cfg["mod"]["loomtide"] = {"enabled": True, "enable_streamsink": True}
    main.run(cfg, source_code=STRATEGY)
    first = in_log.records[0]
    # stamped at 15:30 of the trading day before the start (a Monday)
    assert first["datetime"] == datetime.datetime(2024, 5, 31, 15, 30)
    assert [r["datetime"] for r in in_log.records[1:]] == [None] * (len(in_log.records) - 1)
    # the last message reports the whole run done
    assert in_log.records[-1]["message"]["progress"] == 1
