"""What importing the research module makes, its argument checks, and its
names read at call time."""
import datetime as dt
import inspect
import os
import pathlib
import subprocess
import sys

import pandas as pd
import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent.parent
ALL = ["pd_Panel", "get_all_securities", "normalize_symbol", "get_security_info", "get_price", "get_candle_stick",
       "get_all_trade_days", "get_trade_days", "get_last_trade_day", "query", "run_query", "get_fundamentals",
       "read_file", "write_file", "get_future_code", "superreload", "notify_push", "get_api_usage", "upload_file",
       "download_file"]


def test_star_import_binds_the_public_names(studydesk):
    ns = {}
    exec("from %s import *" % studydesk.__name__, ns)
    assert studydesk.__all__ == ALL
    assert sorted(k for k in ns if k != "__builtins__") == sorted(ALL)
    from corvane.mod.loomtide.utils.autoreload import superreload
    from corvane.mod.loomtide.utils.compat import pd_Panel
    assert ns["pd_Panel"] is pd_Panel and ns["superreload"] is superreload
    for name in ("get_all_symbol_filter", "default_data_proxy", "MULTI_STEP_FIELDS", "alphalens", "alpha_obj",
                 "Symbol_Industry"):
        assert hasattr(studydesk, name) and name not in ns


IMPORT_CHECK = """
import sys
from corvane.mod.stock.data.quickfeed import QuickFeed
from corvane.mod.loomtide.utils.lazy_import import LazyImport
import corvane.mod.loomtide.research.studydesk as sd
feed = QuickFeed()
assert sd.default_data_proxy._data_source is feed
assert sd.Symbol_Industry.__name__ == "Symbol_Industry"
assert list(sd.Symbol_Industry._fields) == list(feed._extra_reader["symbol_industry"].fields), sd.Symbol_Industry
assert isinstance(sd.alphalens, LazyImport) and "alphalens" not in sys.modules
print("ok")
"""


def test_import_made_objects(sample_info_path, tmp_path):
    # In a fresh interpreter: this process may hold the module made over other data.
    env = dict(os.environ, CORVANE_INFO_PATH=str(sample_info_path))
    if not os.environ.get("CORVANE_TEST_INSTALLED"):
        env["PYTHONPATH"] = os.pathsep.join([str(REPO)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    done = subprocess.run([sys.executable, "-c", IMPORT_CHECK], cwd=str(tmp_path), env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


def test_module_names(studydesk):
    assert studydesk.MULTI_STEP_FIELDS == frozenset(
        ["open", "close", "high", "low", "volume", "turnover", "settle", "open_interest"])
    for name in ("os", "re", "six", "pd", "namedtuple", "LazyImport", "accepts", "DateValidator", "Environment",
                 "log", "lt_api", "get_user_path", "QuickFeed", "DataProxy", "StrQuery"):
        assert hasattr(studydesk, name), name
    from ltengine.utils.logger import user_system_log
    from corvane.mod.loomtide.utils.hubcall import lt_api
    assert studydesk.log is user_system_log and studydesk.lt_api is lt_api


def test_a_missing_market_fails_the_import(tmp_path):
    env = dict(os.environ, CORVANE_INFO_PATH=str(tmp_path / "none"))
    if not os.environ.get("CORVANE_TEST_INSTALLED"):
        env["PYTHONPATH"] = str(REPO)
    done = subprocess.run([sys.executable, "-c", "import corvane.mod.loomtide.research.studydesk"],
                          cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode != 0 and "FileNotFoundError" in done.stderr


SIGNATURES = [
    ("get_all_securities", "(ty=None, date=None)"),
    ("normalize_symbol", "(symbol, ty=None)"),
    ("get_price", "(securities, start_date=None, end_date='20180101', fre_step='1d', fields=None, "
                  "skip_paused=False, fq='pre', bar_count=0, is_panel=False)"),
    ("get_candle_stick", "(securities, end_date='20180101', fre_step='1d', fields=None, skip_paused=False, "
                         "fq='pre', bar_count=0, is_panel=False)"),
    ("get_trade_days", "(start_date=None, end_date='20180101', count=None)"),
    ("get_last_trade_day", "(date=None, n=-1, match_n=None)"),
    ("query", "(*args)"),
    ("notify_push", "(content, channel='wxpusher', subject='Corvane消息提醒', email_list=None, uids=None, "
                    "topic_ids=None, group_id=None)"),
    ("write_file", "(path, content, append=False)"),
    ("download_file", "(file, path='')"),
    ("get_all_symbol_filter", "(date, symbol_type='stock')"),
]


@pytest.mark.parametrize("name,sig", SIGNATURES)
def test_signatures(studydesk, name, sig):
    assert str(inspect.signature(getattr(studydesk, name))) == sig


DOCS = {
    "get_price": "\n    start_date 和 bar_count只能传一个\n    ",
    "get_all_symbol_filter": "\n    通过类型获取该类型下的证券代码\n    :param date: 该日期下的证券代码\n"
                             "    :param symbol_type: 需要获取的证券类型\n    :return: 证券代码或证券代码列表\n    ",
    "get_last_trade_day": "\n    获取日期上(n)个交易日\n\n    :param str date: 日期\n"
                          "    :param int n: 偏移日期,默认-1,可大于0表示获取下(n)个交易日\n"
                          "    :param int match_n: 匹配偏移日期,默认==n值\n\n    :return: date\n    ",
    "get_future_code": "\n    获取某一期货品种在策略当前日期的可交易合约order_book_id列表。按照到期月份，下标从小到大排列，"
                       "返回列表中第一个合约对应的就是该品种的近月合约。\n\n"
                       "    :param str underlying_symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
                       "    :param date 20160101\n    :return: list[`str`]\n\n    :example:\n    ",
    "get_security_info": "\n    证券代码的合约信息; 数据中没有该代码时返回 None (normalize_symbol 可找到写法不同的代码)\n    ",
    "get_trade_days": "\n    交易日列表\n\n"
                      "    start_date 和 end_date 都给出时: 两日之间(含两端)的交易日, count 不起作用\n"
                      "    只给出 end_date 和 count 时: end_date 及之前的 count 个交易日\n"
                      "    给出 start_date 和 count 且 end_date=None 时: start_date 起的 count 个交易日\n"
                      "    end_date 默认为 '20180101'; 其余情况返回 None\n    ",
    "upload_file": "\n    上传本地文件到云端\n    :param file: 本地文件路径\n    :param path: 云端保存目录\n"
                   "    :return: 写入数据大小\n    ",
    "download_file": "\n    下载云端文件到本地\n    :param file: 云端文件路径\n    :param path: 本地保存目录\n"
                     "    :return: 写入数据大小\n    ",
}


@pytest.mark.parametrize("name", ["get_all_securities", "normalize_symbol", "get_security_info", "get_price",
                                  "get_candle_stick", "get_all_trade_days", "get_trade_days", "get_last_trade_day",
                                  "get_future_code", "query", "run_query", "get_fundamentals", "write_file",
                                  "read_file", "get_all_symbol_filter", "notify_push", "get_api_usage",
                                  "upload_file", "download_file"])
def test_help_texts(studydesk, name):
    assert getattr(studydesk, name).__doc__ == DOCS.get(name)


# (function, args, kwargs): calls the checks refuse before the body runs.
REFUSED = [
    ("get_price", (5,), {}),
    ("get_price", ("000001.XSHE",), {"fq": "none"}),
    ("get_price", ("000001.XSHE",), {"bar_count": "3"}),
    ("get_price", ("000001.XSHE",), {"skip_paused": 2}),
    ("get_price", ("000001.XSHE",), {"end_date": 20180101}),
    ("get_price", ("000001.XSHE", None, "20230110", "1d", "close"), {}),
    ("get_candle_stick", ("000001.XSHE",), {"fq": "qfq"}),
    ("get_trade_days", (), {"count": 2.0}),
    ("get_last_trade_day", (), {"n": "1"}),
    ("get_all_securities", (5,), {}),
    ("get_security_info", (600000,), {}),
    ("get_future_code", ("IF", 20240603), {}),
    ("write_file", (b"a.txt", "x"), {}),
    ("read_file", (3,), {}),
    ("notify_push", ("hi",), {"channel": "sms"}),
    ("notify_push", ("hi",), {"email_list": 5}),
    ("upload_file", ("a.txt", 3), {}),
]


@pytest.mark.parametrize("name,args,kwargs", REFUSED)
def test_argument_checks_refuse(studydesk, name, args, kwargs):
    from corvane.mod.loomtide.utils.pyvalid import ArgumentValidationError
    with pytest.raises(ArgumentValidationError):
        getattr(studydesk, name)(*args, **kwargs)


# Each parameter's own default and None pass the checks, also when given explicitly.
ADMITTED = [
    ("get_price", dict(fq="pre")), ("get_price", dict(fq="post")), ("get_price", dict(fq=None)),
    ("get_price", dict(skip_paused=True)), ("get_price", dict(skip_paused=0)), ("get_price", dict(is_panel=False)),
    ("get_price", dict(fields=None)), ("get_price", dict(bar_count=0, start_date="20230105")),
    ("get_price", dict(end_date=dt.datetime(2023, 1, 10))), ("get_price", dict(end_date=pd.Timestamp("2023-01-10"))),
    ("get_price", dict(end_date=dt.date(2023, 1, 10))),
]


@pytest.mark.parametrize("name,kwargs", ADMITTED)
def test_argument_checks_admit(sd, name, kwargs):
    kw = dict(end_date="20230110", bar_count=2, fields=["close"])
    kw.update(kwargs)
    sd.get_price(["000001.XSHE"], **kw)  # reaches the body; its answer is checked elsewhere


@pytest.mark.parametrize("kwargs", [dict(), dict(channel="wxpusher"), dict(channel="email"), dict(channel=None),
                                    dict(email_list=["a@b.c"], uids="u1"), dict(topic_ids=5, group_id=object())])
def test_push_checks_admit(studydesk, platform, kwargs):
    platform.endpoint("all_api", lambda **kw: "ok")
    assert studydesk.notify_push("hi", **kwargs) == "ok"


@pytest.mark.parametrize("name,attr,replacement,call", [
    ("get_all_symbol_filter", "get_all_securities",
     lambda ty, date: pd.DataFrame(index=pd.Index(["X." + ty], name="symbol")), ("20200101", "stock")),
    ("get_price", "get_all_symbol_filter", lambda date, t: 42, ("000001.XSHE",)),
    ("get_candle_stick", "lt_api", type("Api", (), {"all_api": lambda self, **kw: kw["end_date"]})(),
     ("000001.XSHE", "20200102")),
    ("get_all_trade_days", "default_data_proxy", type("P", (), {"all_execution_days": "days"})(), ()),
    ("query", "StrQuery", lambda *a: ("q",) + a, (1, 2)),
])
def test_names_are_read_at_call_time(studydesk, monkeypatch, name, attr, replacement, call):
    monkeypatch.setattr(studydesk, attr, replacement)
    expected = {"get_all_symbol_filter": ["X.stock"], "get_price": None, "get_candle_stick": "20200102 00:00:00",
                "get_all_trade_days": "days", "query": ("q", 1, 2)}[name]
    assert getattr(studydesk, name)(*call) == expected
