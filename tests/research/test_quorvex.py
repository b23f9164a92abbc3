"""The stock-screening question client against a fake service on 127.0.0.1."""
import datetime as dt
import inspect
import socket

import pandas as pd
import pytest

from support.fake_platform import fake_screening  # noqa: F401  (fixture)

START, END = dt.datetime(2021, 3, 5), pd.Timestamp("2021-04-09 15:00")
FAIL = "初始化quorvex股票池失败."


@pytest.fixture
def qv():
    import corvane.mod.stock.utils.quorvex as mod
    return mod


@pytest.fixture
def log(qv, monkeypatch):
    from corvane.mod.loomtide.utils.recorder import TextLog
    fresh = TextLog()
    monkeypatch.setattr(qv, "log", fresh)
    return fresh


@pytest.fixture
def service(qv, fake_screening, monkeypatch, log):
    from corvane.mod.loomtide import setting
    monkeypatch.setattr(setting, "QUORVEX_URL", fake_screening.url)
    return fake_screening


def ask(qv, version=None, start=START, end=END):
    return qv.Quorvex(version).question("市盈率小于10", start, end)


def test_class_shape(qv):
    assert qv.Quorvex.__bases__ == (object,)
    assert str(inspect.signature(qv.Quorvex)) == "(version=None)"
    assert str(inspect.signature(qv.Quorvex().question)) == "(question_str, start_dt, end_dt)"
    assert qv.Quorvex.__init__.__doc__ == (
        "\n        params str version: 使用的解析版本,默认None或者'stable'为稳定版，其他'online'为正式版\n        ")
    assert qv.Quorvex.question.__doc__ == "\n        查询问句，筛选股票\n        "


@pytest.mark.parametrize("version,sent", [(None, ""), ("", ""), ("online", "online"), ("stable", "stable")])
def test_request_parameters(qv, service, version, sent):
    service.reply({"status_code": 0, "result": {}})
    assert qv.Quorvex(version).version == sent
    assert ask(qv, version) == {}
    assert service.requests == [{"query": "市盈率小于10", "startDate": "20210305", "endDate": "20210409",
                                 "parserVersion": sent}]


@pytest.mark.parametrize("value,codes", [
    ("000001.XSHE,600000.XSHG,", ["000001.XSHE", "600000.XSHG"]),
    (",000001.XSHE,600000.XSHG", ["000001.XSHE", "600000.XSHG"]),
    ("000001.XSHE,,600000.XSHG", ["000001.XSHE", "", "600000.XSHG"]),
    (",", [""]),
    ("", []),
    (None, []),
    (0, []),
])
def test_result_values(qv, service, value, codes):
    service.reply({"status_code": 0, "result": {"k": value}})
    assert ask(qv) == {"k": codes}


def test_keys_keep_the_reply_order(qv, service):
    service.reply(b'{"status_code": 0, "result": {"z": "a", "b": "c,d", "m": ""}}')
    out = ask(qv)
    assert list(out) == ["z", "b", "m"] and out["b"] == ["c", "d"]


def test_result_pairs_that_make_their_items_anew(qv, service, monkeypatch):
    import types

    class Pair(object):
        def __getitem__(self, i):
            return "".join(["k", "ey"]) if i == 0 else "".join(["a", ",b"])

    class Result(object):
        def items(self):
            return [Pair()]

    monkeypatch.setattr(qv, "json", types.SimpleNamespace(loads=lambda text: {"status_code": 0, "result": Result()}))
    service.reply({"status_code": 0, "result": {}})
    assert ask(qv) == {"key": ["a", "b"]}


@pytest.mark.parametrize("code", [0, 0.0, False])
def test_zero_status_forms(qv, service, code):
    service.reply({"status_code": code})
    assert ask(qv) == {}
    assert len(service.requests) == 1


@pytest.mark.parametrize("reply,status,warning", [
    ({"status_code": 1, "status_msg": "解析失败"}, 200, "初始化quorvex股票池失败: 解析失败."),
    ({"status_code": "0"}, 200, "初始化quorvex股票池失败: None."),
    ({"result": {"k": "a"}}, 200, "初始化quorvex股票池失败: None."),
    ({"status_code": 0}, 500, FAIL),
    (b"not json", 200, FAIL),
    ("\u4e2d".encode("gbk"), 200, FAIL),
    ([0], 200, FAIL),
    ({"status_code": 0, "result": None}, 200, FAIL),
    ({"status_code": 0, "result": {"k": 5}}, 200, FAIL),
])
def test_failures_end_as_an_empty_mapping_after_two_calls(qv, service, log, reply, status, warning):
    service.reply(reply, status)
    assert ask(qv) == {}
    assert len(service.requests) == 2
    assert log.texts("warning")[:2] == [warning, warning]


def test_dates_without_strftime(qv, service, log):
    assert ask(qv, start="20210305") == {}
    assert service.requests == [] and log.texts("warning")[0] == FAIL


def test_unreachable_service(qv, monkeypatch, log):
    from corvane.mod.loomtide import setting
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setattr(setting, "QUORVEX_URL", "http://127.0.0.1:%d/question" % port)
    assert ask(qv) == {}
    assert log.texts("warning")[:2] == [FAIL, FAIL]


def test_each_failure_is_a_mapping_of_its_own(qv, service):
    service.reply({"status_code": 2})
    first = ask(qv)
    first["mine"] = ["000001.XSHE"]
    second = ask(qv)
    assert second == {} and second is not first


def test_second_call_answers_after_a_failed_first(qv, service, monkeypatch):
    replies = iter([None, {"k": "a,b"}])
    monkeypatch.setattr(qv, "requests", type("R", (), {"get": staticmethod(lambda *a, **k: Reply(next(replies)))}))
    assert ask(qv) == {"k": ["a", "b"]}


class Reply(object):
    def __init__(self, result):
        self.status_code = 200
        import json
        self.content = json.dumps({"status_code": 0 if result else 3, "result": result or {}}).encode()


class Interrupting(object):
    def strftime(self, fmt):
        raise KeyboardInterrupt


def test_interrupts_pass_through(qv, service):
    with pytest.raises(KeyboardInterrupt):
        ask(qv, start=Interrupting())
