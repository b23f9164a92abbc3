"""The record sink: what it sends to the recorder, per event, in order."""
import datetime as dt
import gc
import os

import pytest

from ltengine.events import EVENT

from support.result_env import DAYS, Account, Env, Portfolio, Row

SINK = "corvane.mod.loomtide.streamsink"


class Trade(object):
    n = 0

    def __init__(self):
        Trade.n += 1
        self.id = Trade.n

    def output_json(self):
        return {"trade_id": self.id, "price": 10.5}


@pytest.fixture
def smod(recorder, monkeypatch):
    import importlib
    mod = importlib.import_module(SINK)
    monkeypatch.setattr(mod, "in_log", recorder.in_log)
    monkeypatch.setattr(mod, "log", recorder.log)
    return mod


def sent(recorder):
    return [(r["type"], r["datetime"], r["message"]) for r in recorder.in_log.records]


def run_day(env, trades=2):
    env.publish(EVENT.PRE_BEFORE_TRADING)
    for _ in range(trades):
        env.publish(EVENT.TRADE, trade=Trade())
    env.publish(EVENT.POST_SETTLEMENT)


@pytest.fixture
def env():
    stock = Account("STOCK", {"000001.XSHE": Row({"asset_code": "000001.XSHE", "pos_amount": 100})})
    return Env(Portfolio({"STOCK": stock}, units=100, total_value=110.0, cash=60.0))


def started(smod, env, user_loggers, **options):
    sink = smod.StreamSink(env, options.pop("daily_last_event", EVENT.POST_SETTLEMENT), **options)
    sink.register_event()
    env.publish(EVENT.POST_SYSTEM_INIT)
    env.publish(EVENT.POST_USER_INIT)
    return sink


def test_first_message_is_the_only_one_stamped(smod, env, recorder, user_loggers):
    started(smod, env, user_loggers)
    run_day(env)
    stamps = [stamp for _, stamp, _ in sent(recorder)]
    assert stamps[0] == dt.datetime(2024, 1, 2, 15, 30)
    assert stamps[1:] == [None] * (len(stamps) - 1)
    assert env.data_proxy.calls == [DAYS[1]]
    first = sent(recorder)[0][2]
    assert list(first) == ["tradelogs", "positions", "progress", "portfolio_value", "ending_cash", "pnl"]
    assert first["progress"] == 0.0 and isinstance(first["progress"], float)


@pytest.mark.parametrize("collect, style, trade_messages, day_rows", [
    (False, "NORMAL", 2, 0),
    (True, "NORMAL", 0, 2),
    (True, "PLAIN", 0, 0),
    (False, None, 2, 0),
])
def test_trades_go_out_at_once_or_with_the_settlement(smod, env, recorder, user_loggers, collect, style,
                                                      trade_messages, day_rows):
    sink = started(smod, env, user_loggers, collect_trade=collect, style=style)
    for day in range(2):
        run_day(env)
    messages = sent(recorder)[1:]
    per_day = len(messages) // 2
    for day in range(2):
        chunk = messages[day * per_day:(day + 1) * per_day]
        trades, (progress, full) = chunk[:-2], chunk[-2:]
        assert [t for t, _, _ in trades] == ["TRADE"] * trade_messages
        for _, _, m in trades:
            assert list(m) == ["tradelogs"] and len(m["tradelogs"]) == 1
        assert progress[0] is None and full[0] is None
        assert list(progress[2]) == ["progress", "portfolio_value", "ending_cash", "pnl"]
        assert {k: full[2][k] for k in progress[2]} == progress[2]
        assert len(full[2]["tradelogs"]) == day_rows
        ids = [r["trade_id"] for r in full[2]["tradelogs"]]
        assert ids == sorted(ids)
        if style == "NORMAL":
            assert full[2]["positions"] == {"000001.XSHE": {"asset_code": "000001.XSHE", "pos_amount": 100}}
        else:
            assert full[2]["positions"] == {}
        assert full[2]["portfolio_value"] == 110.0 and full[2]["ending_cash"] == 60.0
        assert full[2]["pnl"] == pytest.approx(10.0)
    # Collected rows stay with the sink even when the style does not send them.
    assert len(sink.trade_log) == (2 if collect else 0)


def test_recorder_keeps_a_copy_of_the_day_list(smod, env, recorder, user_loggers):
    started(smod, env, user_loggers, collect_trade=True)
    run_day(env)
    env.publish(EVENT.PRE_BEFORE_TRADING)  # empties the very list that was sent
    assert len(sent(recorder)[-1][2]["tradelogs"]) == 2


@pytest.mark.parametrize("length, settlements, progress", [(250, 3, 0.012), (2, 3, 1.5), (0, 2, 0)])
def test_progress(smod, recorder, user_loggers, length, settlements, progress):
    env = Env(calendar=[dt.date(2020, 1, 1)] * length)
    started(smod, env, user_loggers)
    for _ in range(settlements):
        env.publish(EVENT.POST_SETTLEMENT)
    last = sent(recorder)[-1][2]["progress"]
    assert last == progress and type(last) is type(progress)


def test_message_before_system_init_has_integer_progress(smod, env, recorder):
    sink = smod.StreamSink(env, EVENT.POST_SETTLEMENT)
    assert sink.get_backtest_data()["progress"] == 0 and type(sink.get_backtest_data()["progress"]) is int
    assert recorder.in_log.records == []


def test_positions_over_accounts(smod, recorder, user_loggers):
    stock = Account("STOCK", {"A": Row({"n": 1}), "B": Row({"n": 2})})
    option = Account("OPTION", {"A": Row([]), "C": Row([{"n": 3}, {"n": 4}])})
    sink = smod.StreamSink(Env(Portfolio({"STOCK": stock, "OPTION": option})), EVENT.POST_SETTLEMENT)
    positions = sink.get_backtest_data()["positions"]
    assert list(positions) == ["A", "B", "C"]
    assert positions == {"A": [], "B": {"n": 2}, "C": [{"n": 3}, {"n": 4}]}


class _PairPositions(object):
    """Positions whose items() gives [code, position] lists."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return iter(self.pairs)


class _Emptying(object):
    """A position whose report empties the pair that names it."""

    def __init__(self, pair):
        self.pair = pair

    def output_json(self):
        pair, self.pair = self.pair, None
        del pair[:]
        gc.collect()
        return {"n": 5}


def test_positions_whose_pairs_empty_while_reported(smod, recorder, user_loggers):
    pair = ["".join(["00", "07"])]
    pair.append(_Emptying(pair))
    stock = Account("STOCK")
    stock.positions = _PairPositions([pair])
    del pair
    sink = smod.StreamSink(Env(Portfolio({"STOCK": stock})), EVENT.POST_SETTLEMENT)
    assert sink.get_backtest_data()["positions"] == {"0007": {"n": 5}}


def test_trade_none_is_ignored(smod, env, recorder, user_loggers):
    sink = started(smod, env, user_loggers, collect_trade=False)
    n = len(recorder.in_log.records)
    env.publish(EVENT.TRADE, trade=None)
    assert len(recorder.in_log.records) == n and sink.trade_log == []


@pytest.mark.parametrize("last_event", [EVENT.POST_SETTLEMENT, EVENT.BEFORE_TRADING])
def test_user_records_once_per_filling(smod, env, recorder, user_loggers, last_event):
    started(smod, env, user_loggers, daily_last_event=last_event)
    records = env.record_dict = {"x": 1}
    env.publish(EVENT.POST_SETTLEMENT)
    env.publish(EVENT.BEFORE_TRADING)
    env.publish(EVENT.POST_SETTLEMENT)
    env.publish(EVENT.BEFORE_TRADING)
    typed = [(i, m) for i, (t, _, m) in enumerate(sent(recorder)) if t == "RECORD"]
    assert [m for _, m in typed] == [{"x": 1}]
    assert env.record_dict == {} and env.record_dict is not records and records == {"x": 1}
    if last_event == EVENT.POST_SETTLEMENT:
        # registered after the settlement message: it follows the full message
        assert typed[0][0] == 3


def test_register_event_listens_in_order_and_twice_means_twice(smod, env, recorder, user_loggers):
    sink = smod.StreamSink(env, EVENT.BEFORE_TRADING)
    sink.register_event()
    listeners = env.event_bus._listeners
    order = [EVENT.POST_USER_INIT, EVENT.POST_SYSTEM_INIT, EVENT.PRE_BEFORE_TRADING, EVENT.TRADE,
             EVENT.POST_SETTLEMENT, EVENT.BEFORE_TRADING, EVENT.ON_LINE_PROFILER_RESULT]
    assert list(listeners) == order
    assert [listeners[e][0].__name__ for e in order] == [
        "process_init", "system_init", "trade_init", "trade_add", "backtest_trade_data", "output_record",
        "output_profile"]
    sink.register_event()
    env.publish(EVENT.POST_SETTLEMENT)
    assert sink._process == 2


def test_user_log_lines_reach_the_recorder(smod, env, recorder, user_loggers):
    from ltengine.utils.logger import user_log, user_system_log
    smod.StreamSink(env, EVENT.POST_SETTLEMENT).register_event()
    user_log.info("bought %s", "000001")
    user_system_log.warn("careful")
    user_log.error("bad")
    assert recorder.log.records == [("info", "bought 000001"), ("warning", "careful"), ("error", "bad")]


def test_register_event_without_the_loggers_touches_nothing(smod, env, recorder, user_loggers, monkeypatch):
    from ltengine.utils import logger
    monkeypatch.delattr(logger, "user_system_log")
    with pytest.raises(ImportError):
        smod.StreamSink(env, EVENT.POST_SETTLEMENT).register_event()
    assert "info" not in vars(logger.user_log)
    assert not env.event_bus._listeners


class Profiler(object):
    def __init__(self, fail=False):
        self.fail = fail
        self.cwd = None

    def print_stats(self, stream):
        self.cwd = os.getcwd()
        if self.fail:
            raise RuntimeError("no stats")
        stream.write("Timer unit: 1e-06 s\n\n  line 1\n\n")


@pytest.fixture
def root(tmp_path, monkeypatch):
    from corvane.mod.loomtide import setting
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path / "user"))
    return str(tmp_path / "user")


def test_profile_report_is_logged_inside_the_user_folder(smod, env, recorder, user_loggers, root):
    env.profile_deco = Profiler()
    before = os.getcwd()
    started(smod, env, user_loggers)
    env.publish(EVENT.ON_LINE_PROFILER_RESULT)
    assert recorder.log.records == [("info", "Timer unit: 1e-06 s\n\n  line 1")]
    assert env.profile_deco.cwd == root and os.getcwd() == before


@pytest.mark.parametrize("profiler", [Profiler(fail=True), None])
def test_profile_failure_passes_on_and_the_folder_comes_back(smod, env, recorder, root, profiler):
    env.profile_deco = profiler
    before = os.getcwd()
    with pytest.raises((RuntimeError, AttributeError)):
        smod.StreamSink(env, EVENT.POST_SETTLEMENT).output_profile(None)
    assert os.getcwd() == before and recorder.log.records == []


def test_profile_failure_that_the_context_handles_is_dropped(smod, env, recorder, monkeypatch):
    seen = []

    class Swallow(object):
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            seen.append(exc[0])
            return True

    monkeypatch.setattr(smod, "UseDir", Swallow)
    env.profile_deco = Profiler(fail=True)
    assert smod.StreamSink(env, EVENT.POST_SETTLEMENT).output_profile(None) is None
    assert seen == [RuntimeError]


def test_class_shape(smod):
    import inspect
    cls = smod.StreamSink
    assert cls.__bases__ == (object,)
    assert [n for n in vars(cls) if callable(vars(cls)[n])] == [
        "__init__", "register_event", "process_init", "system_init", "trade_init", "trade_add", "output_record",
        "backtest_trade_data", "output_profile", "get_backtest_data"]
    assert str(inspect.signature(cls)) == "(env, daily_last_event, collect_trade=True, style='NORMAL')"
    sink = cls(env=None, daily_last_event=1)
    assert vars(sink) == {"_env": None, "_trading_length": 0, "_process": 0, "_daily_last_event": 1,
                          "_collect_trade": True, "_style": "NORMAL", "trade_log": []}
