import datetime
import gc
import json
import math
import sys
import types
import xml.etree.ElementTree as ET

import numpy as np
import pandas as pd
import pytest

from corvane.mod.stock.data import livequote as lq
from corvane.mod.stock.data.livequote import (FutureBaseDataRequest, LiveQuote, OptionBaseDataRequest,
                                              StockBaseDataRequest, _convert_dt, trans_loomtide_code)
from corvane.utils.exception import APIException
from support.fake_platform import PlatformError
from support.fake_quotes import (FUTURE, OPTION, STOCK, UGF, Recorder, decimal_code, instrument, json_reply,
                                 minutes, xml_reply)

DAY = datetime.datetime(2019, 8, 21)
TS = pd.Timestamp


def windowed(request, start="20190821093000", end="20190821150000"):
    request.set_start(start)
    request.set_end(end)
    return request


# -- time codes and field tables --------------------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    (("2019-08-21 09:30:00",), 125348446),
    (("20190821093000",), 125348446),
    (("2019-08-21 09:30:45",), 125348446),
    (("2019-08-21 00:00",), 125347840),
    (("2019-08-21 15:00",), 125348800),
    (("2019-08-21 23:59",), 125349371),
    (("2024-01-02 09:31",), 130093663),
    (("1900-01-01 00:00",), 67584),
    (("2155-12-31 23:59",), 268238331),
    (("20190821093000", 1), 125348446),          # a text is always encoded
    ((125348446, 1), TS(2019, 8, 21, 9, 30)),
    ((2908210930,), TS(2019, 8, 21, 9, 30)),
    ((3401020931,), TS(2024, 1, 2, 9, 31)),
    ((501020304,), TS(1995, 1, 2, 3, 4)),
])
def test_convert_dt(args, expected):
    got = _convert_dt(*args)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("args", [
    ("1899-12-31 23:59",),     # before the packed code's first year
    (21020304,),               # eight digits: no year
    (125348446,),              # a packed code read as decimal: month 25
    (None,),
    (-5, 1),
    ("not a time",),
])
def test_convert_dt_refuses(args):
    with pytest.raises(ValueError):
        _convert_dt(*args)


@pytest.mark.parametrize("inst, with_market, expected", [
    (STOCK, True, "SH(600000)"),
    (STOCK, False, "600000"),
    (instrument("000300.SH"), True, "000300"),          # no quote codes: the order book id's head
    (instrument("000300.SH", market_hq="SH"), False, "000300"),
    (instrument("IF2401", symbol_hq="IF2401"), True, "IF2401"),
])
def test_trans_loomtide_code(inst, with_market, expected):
    assert trans_loomtide_code(inst, with_market) == expected


def test_field_tables_pair_by_position():
    pairs = [(lq.STOCK_FIELDS_REMOTE, lq.STOCK_FIELDS_REMOTE_ID), (lq.FUTURE_FIELDS_REMOTE, lq.FUTURE_FIELDS_ID),
             (lq.FUTURE_DAILY_REMOTE, lq.FUTURE_DAILY_REMOTE_ID), (lq.OPTION_FIELDS_REMOTE, lq.OPTION_FIELDS_REMOTE_ID)]
    for names, ids in pairs:
        assert len(names) == len(ids)
    assert lq.FUTURE_FIELDS_REMOTE[lq.FUTURE_FIELDS_ID.index("18")] == "deal_cnt"
    assert lq.OPTION_FIELDS_REMOTE[lq.OPTION_FIELDS_REMOTE_ID.index("18")] == "volume_num"
    assert (lq.FIXED_YEAR, lq.FIXED_YEAR_OLD) == (1900, 1990)


# -- the stock request ---------------------------------------------------------------------------------

def bars(day, *hhmm, **columns):
    out = []
    for i, t in enumerate(minutes(day, *hhmm)):
        bar = {"trade_date": t, "open": 10.0 + i, "high": 10.5 + i, "low": 9.5 + i, "close": 10.2 + i,
               "volume": 1000.0 * (i + 1), "turnover": 10200.0 * (i + 1)}
        bar.update(columns)
        out.append(bar)
    return out


def test_stock_minute_query_and_rows(quotes, system_log):
    quotes.add("SH(600000)", bars(DAY, "0930", "0931", "0932") + bars(DAY + datetime.timedelta(days=1), "0930"))
    frame = windowed(StockBaseDataRequest(STOCK)).handle_minute()
    assert quotes.asked == [("quotation-level2.quota", "vantor", {
        "method": "quote", "codelist": "SH(600000)", "datetime": "12289(125348446-125348800)",
        "datatype": "5,1,7,8,9,11,13,19"})]
    assert list(frame.columns) == ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"]
    assert list(frame.index) == [0, 1, 2]
    assert list(frame["trade_date"]) == [TS(2019, 8, 21, 9, 30), TS(2019, 8, 21, 9, 31), TS(2019, 8, 21, 9, 32)]
    assert list(frame["ticker"]) == ["600000"] * 3
    assert list(frame["open"]) == [10.0, 11.0, 12.0]
    (end,) = system_log.of("get_livequote_end")
    assert list(end) == ["usetime", "size", "tradeType"]
    assert end["tradeType"] == "stock" and end["usetime"] >= 0
    assert end["size"] == sys.getsizeof(quotes.sent[0])


def test_stock_daily_query(quotes, system_log):
    quotes.add("SH(600000)", [{"trade_date": DAY, "open": 10.0, "close": 10.4}])
    request = windowed(StockBaseDataRequest(STOCK), end="20190821000000")
    daily = request.handle_daily()
    other = request.handle_minute("1d")
    assert [a[2]["datetime"] for a in quotes.asked] == ["16384(20190821-20190821)"] * 2
    pd.testing.assert_frame_equal(daily, other)
    assert daily.loc[0, "trade_date"] == TS(2019, 8, 21)
    assert daily.loc[0, "close"] == 10.4


def test_stock_without_quote_codes_is_asked_by_code(quotes, system_log):
    windowed(StockBaseDataRequest(instrument("000001.SZ"))).handle_minute()
    assert quotes.asked[0][2]["code"] == "000001" and "codelist" not in quotes.asked[0][2]


def record(t, *items):
    return [("1", decimal_code(t))] + list(items)


@pytest.mark.parametrize("items, expected", [
    ([("7", "10.5")], {"open": 10.5}),
    ([("7", "abc")], {"open": None}),
    ([("7", "")], {"open": None}),
    ([("7", None)], {"open": None}),                      # an Item without Value
    ([("5", "ignored"), ("7", "1e1")], {"open": 10.0}),
    ([("7", "1"), ("7", "2")], {"open": 2.0}),           # a later Item wins
    ([("7", " 3 ")], {"open": 3.0}),
    ([("7", "inf")], {"open": math.inf}),
])
def test_stock_item_values(quotes, system_log, items, expected):
    quotes.then(xml_reply([("600000", [record(DAY.replace(hour=9, minute=31), *items)])]))
    frame = windowed(StockBaseDataRequest(STOCK)).handle_minute()
    assert "5" not in frame.columns and list(frame["ticker"]) == ["600000"]
    for column, value in expected.items():
        got = frame.loc[0, column]
        assert (pd.isna(got) if value is None else got == value), (column, got)


@pytest.mark.parametrize("text", ["21020304", "abc", "", "2913210930", "2902300930"])
def test_stock_bad_minute_time_is_missing(quotes, system_log, text):
    quotes.then(xml_reply([("600000", [[("1", text), ("7", "1.0")]])]))
    frame = windowed(StockBaseDataRequest(STOCK)).handle_minute()
    assert pd.isna(frame.loc[0, "trade_date"]) and frame.loc[0, "open"] == 1.0


def test_stock_unknown_item_fails_the_fetch(quotes, system_log):
    quotes.then(xml_reply([("600000", [record(DAY.replace(hour=9, minute=31), ("7", "1")),
                                       record(DAY.replace(hour=9, minute=32), ("99", "1"))])]))
    with pytest.raises(ValueError, match="'99' is not in list"):
        windowed(StockBaseDataRequest(STOCK)).handle_minute()


@pytest.mark.parametrize("reply", [
    xml_reply([]),
    b'<?xml version="1.0" encoding="gb2312"?><Response><Other/></Response>',
    b"<Response><Other><DataResult><CodeIndex Code='x'><Record/></CodeIndex></DataResult></Other></Response>",
])
def test_stock_empty_reply(quotes, system_log, reply):
    quotes.then(reply)
    frame = windowed(StockBaseDataRequest(STOCK)).handle_minute()
    assert frame.empty and list(frame.columns) == []
    assert len(system_log.of("get_livequote_end")) == 1


def test_stock_reply_in_gb2312(quotes, system_log):
    quotes.then(xml_reply([("浦发银行", [record(DAY.replace(hour=9, minute=31), ("7", "1"))])]))
    frame = windowed(StockBaseDataRequest(STOCK)).handle_minute()
    assert frame.loc[0, "ticker"] == "浦发银行"


def test_only_the_first_data_result_and_direct_children_count(quotes, system_log):
    t = decimal_code(DAY.replace(hour=9, minute=31))
    quotes.then((
        "<R><DataResult><CodeIndex Code='a'><Record><Item Id='1'><Value>%s</Value></Item>"
        "<Wrap><Item Id='7'><Value>5</Value></Item></Wrap>"
        "<Item Id='8'><Extra/><Value>6<b/>7</Value><Value>9</Value></Item></Record></CodeIndex>"
        "<Wrap><CodeIndex Code='b'><Record/></CodeIndex></Wrap></DataResult>"
        "<DataResult><CodeIndex Code='c'><Record/></CodeIndex></DataResult></R>" % t).encode("ascii"))
    frame = windowed(StockBaseDataRequest(STOCK)).handle_minute()
    assert list(frame.columns) == ["ticker", "trade_date", "high"]
    assert frame.loc[0, "ticker"] == "a" and frame.loc[0, "high"] == 6.0 and len(frame) == 1


@pytest.mark.parametrize("reply, error", [
    (b"<Response><DataResult>", ET.ParseError),
    (b"not xml", ET.ParseError),
    ("<R/>", AttributeError),                      # a text reply cannot be decoded as bytes
    (b"<R>\x81</R>", UnicodeDecodeError),
])
def test_stock_bad_replies_fail(quotes, system_log, reply, error):
    quotes.then(reply)
    with pytest.raises(error):
        windowed(StockBaseDataRequest(STOCK)).handle_minute()
    assert len(system_log.of("get_livequote_end")) == 1


def test_malformed_reply_runs_no_fixer(quotes, system_log):
    seen = []
    good = xml_reply([("600000", [record(DAY.replace(hour=9, minute=31), ("7", "1"))])])
    quotes.then(good[:-10])
    with pytest.raises(ET.ParseError):
        windowed(StockBaseDataRequest(STOCK, data_fix_fn=lambda row, **kw: seen.append(row))).handle_minute()
    assert seen == []


@pytest.mark.parametrize("doctype", [
    # an entity that would grow to gigabytes
    '<!DOCTYPE R [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">'
    '<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]>',
    # an external entity naming a local file, and one naming a host
    '<!DOCTYPE R [<!ENTITY a SYSTEM "file:///etc/passwd"><!ENTITY d SYSTEM "http://127.0.0.1:9/x">]>',
    '<!DOCTYPE R SYSTEM "http://127.0.0.1:9/quote.dtd">',
])
def test_document_type_declarations_are_refused(quotes, system_log, doctype):
    body = ('<?xml version="1.0" encoding="gb2312"?>%s<R><DataResult><CodeIndex Code="&d;"><Record>'
            '<Item Id="7"><Value>1</Value></Item></Record></CodeIndex></DataResult></R>' % doctype)
    quotes.then(body.encode("gb2312"))
    with pytest.raises(ET.ParseError, match="document type"):
        windowed(StockBaseDataRequest(STOCK)).handle_minute()


@pytest.mark.parametrize("request_of", [lambda: StockBaseDataRequest(STOCK), lambda: OptionBaseDataRequest(OPTION)])
def test_oversized_quote_replies_are_refused_before_parsing(quotes, system_log, monkeypatch, request_of):
    from corvane.mod.loomtide import setting
    monkeypatch.setattr(setting, "QUOTE_MAX_REPLY_BYTES", 64 << 10)
    seen = []
    body = ('<R><DataResult><CodeIndex Code="%s"><Record><Item Id="7"><Value>1</Value></Item></Record>'
            '</CodeIndex></DataResult></R>' % ("6" * (100 << 10)))
    quotes.then(body.encode("gb2312"))
    request = windowed(request_of())
    request.data_fix_fn = lambda row, **kw: seen.append(row)
    with pytest.raises(ValueError, match="QUOTE_MAX_REPLY_BYTES"):
        request.handle_minute()
    assert seen == []


def test_oversized_futures_reply_is_a_failed_call(quotes, system_log, monkeypatch):
    from corvane.mod.loomtide import setting
    monkeypatch.setattr(setting, "QUOTE_MAX_REPLY_BYTES", 64 << 10)
    quotes.then(json.dumps({"error": None, "result": {"data": [{"4": "I" * (100 << 10), "table": []}]}}))
    frame = windowed(FutureBaseDataRequest(FUTURE)).handle_minute()
    assert frame.empty
    (extra,) = system_log.of("get_livequote_fail")
    assert "QUOTE_MAX_REPLY_BYTES" in extra["reason"]


def test_undeclared_entity_is_an_error(quotes, system_log):
    quotes.then(b"<R><DataResult><CodeIndex Code='&x;'/></DataResult></R>")
    with pytest.raises(ET.ParseError, match="undefined entity"):
        windowed(StockBaseDataRequest(STOCK)).handle_minute()


def test_refused_call_reaches_the_caller(quotes, system_log):
    quotes.then(PlatformError("行情服务不可用", 503))
    with pytest.raises(APIException):
        windowed(StockBaseDataRequest(STOCK)).handle_minute()
    assert system_log.of("get_livequote_end") == []


def test_unset_window_fails_before_the_call(quotes, system_log):
    for fetch in (lambda r: r.handle_minute(), lambda r: r.handle_daily()):
        with pytest.raises(ValueError):
            fetch(StockBaseDataRequest(STOCK))
    assert quotes.asked == []


def three_rows():
    return xml_reply([("600000", [record(DAY.replace(hour=9, minute=m), ("11", str(10.0 + m)))
                                  for m in (31, 32, 33)])])


def test_fixer_chain(quotes, system_log):
    calls = []

    def fixer(row, last_symbol_dict):
        calls.append((dict(row), dict(last_symbol_dict)))
        if row["close"] == 41.0:
            raise ValueError("dropped")
        last_symbol_dict["seen"] = True
        row["prev"] = last_symbol_dict.get("close")
        return row

    quotes.then(three_rows())
    frame = windowed(StockBaseDataRequest(STOCK, data_fix_fn=fixer)).handle_minute()
    assert [c[1] for c in calls[:2]] == [{}, {}] and calls[2][1]["close"] == 42.0
    assert list(frame["close"]) == [42.0, 43.0]
    assert pd.isna(frame.loc[0, "prev"]) and frame.loc[1, "prev"] == 42.0
    # the change made to the previous row shows in the result
    assert frame.loc[0, "seen"] == True and pd.isna(frame.loc[1, "seen"])  # noqa: E712


def test_fixer_interrupt_is_not_a_dropped_row(quotes, system_log):
    def fixer(row, last_symbol_dict):
        raise KeyboardInterrupt

    quotes.then(three_rows())
    with pytest.raises(KeyboardInterrupt):
        windowed(StockBaseDataRequest(STOCK, data_fix_fn=fixer)).handle_minute()


def test_base_request():
    request = lq.BaseDataRequest(STOCK)
    assert vars(request) == {"extra_params": {}, "instrument": STOCK, "symbol": "600000.SH", "data_fix_fn": None,
                             "start_date": None, "end_dates": None, "type": "default", "lt_api": lq.lt_api}
    for fetch in (request.handle_minute, request.handle_daily):
        with pytest.raises(NotImplementedError):
            fetch()
    assert lq.BaseDataRequest.__doc__ == "按合约处理"


# -- the futures request ---------------------------------------------------------------------------

def future_bars(day, *hhmm):
    return [{"trade_date": t, "open": 3500.0, "high": 3510.0, "low": 3490.0, "close": 3505.0 + i,
             "volume": 10.0, "turnover": 1e7, "out_size": 4.0, "in_size": 6.0, "deal_cnt": 8.0,
             "open_interest": 2000.0, "settle": 3504.0, "avg_price": 3502.0}
            for i, t in enumerate(minutes(day, *hhmm))]


@pytest.mark.parametrize("inst, service, code_key", [
    (FUTURE, "cnfutures.quota", "codelist"),
    (UGF, "vbkhq-serv-ugf", "codelist"),
    (instrument("IF2401", market_hq="CFFEX"), "cnfutures.quota", "code"),
])
def test_futures_minute(quotes, system_log, inst, service, code_key):
    code = trans_loomtide_code(inst, True)
    quotes.add(code, future_bars(DAY, "0931", "0932"))
    frame = windowed(FutureBaseDataRequest(inst)).handle_minute()
    assert quotes.asked == [(service, "quote", {
        "method": "quote", code_key: code, "datetime": "12289(125348446-125348800)",
        "datatype": "1,7,8,9,11,13,19,14,15,18,65"})]
    assert list(frame.columns) == ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover",
                                   "out_size", "in_size", "deal_cnt", "open_interest"]
    assert list(frame["trade_date"]) == [TS(2019, 8, 21, 9, 31), TS(2019, 8, 21, 9, 32)]
    assert list(frame["close"]) == [3505.0, 3506.0]
    assert system_log.records == []


@pytest.mark.parametrize("inst", [FUTURE, UGF])
def test_futures_daily(quotes, system_log, inst):
    quotes.add(trans_loomtide_code(inst, True), future_bars(DAY, "0000"))
    frame = windowed(FutureBaseDataRequest(inst), end="20190821000000").handle_daily()
    assert quotes.asked[0][2]["datetime"] == "16384(20190821-20190821)"
    assert quotes.asked[0][2]["datatype"] == "1,7,8,9,11,13,19,65,72,54"
    assert frame.loc[0, "trade_date"] == TS(2019, 8, 21)
    assert frame.loc[0, "settle"] == 3504.0 and frame.loc[0, "avg_price"] == 3502.0


@pytest.mark.parametrize("reply, reason", [
    (json_reply("IF2401", [], error="无权限"), "无权限"),
    (PlatformError("服务繁忙", 503), "服务繁忙"),
    ("not json", "Expecting value"),
    (json.dumps({"result": {}}), "'error'"),
])
def test_futures_failed_call_is_an_empty_table_with_one_warning(quotes, system_log, reply, reason):
    quotes.then(reply)
    frame = windowed(FutureBaseDataRequest(FUTURE)).handle_minute()
    assert frame.empty and list(frame.columns) == []
    assert [level for level, _, _ in system_log.records] == ["warn"]
    (extra,) = system_log.of("get_livequote_fail")
    assert extra["tradeType"] == "futures" and reason in extra["reason"]


def test_futures_guard_lets_interrupts_through(system_log):
    class Interrupted(object):
        def quarry_request(self, **kwargs):
            raise KeyboardInterrupt

    request = windowed(FutureBaseDataRequest(FUTURE))
    request.lt_api = Interrupted()
    with pytest.raises(KeyboardInterrupt):
        request.handle_minute()
    assert system_log.records == []


@pytest.mark.parametrize("reply", [
    json.dumps({"error": None, "result": {"data": []}}),
    json.dumps({"error": None, "result": {"data": [{"table": []}]}}),
])
def test_futures_reply_of_the_wrong_shape_fails(quotes, system_log, reply):
    quotes.then(reply)
    with pytest.raises((IndexError, KeyError)):
        windowed(FutureBaseDataRequest(FUTURE)).handle_minute()


def test_futures_record_values(quotes, system_log):
    table = [{"1": "2019-08-21 09:31:00", "5": "ignored", "7": None, "8": "x", "11": "3500.5", "13": 4},
             {"1": "bad time", "11": 1}, {"1": 125348447}]
    quotes.then(json_reply("IF2401", table))
    frame = windowed(FutureBaseDataRequest(FUTURE)).handle_minute()
    assert list(frame.columns) == ["ticker", "trade_date", "open", "high", "close", "volume"]
    assert frame.loc[0, "ticker"] == "IF2401" and frame.loc[0, "close"] == 3500.5
    assert pd.isna(frame.loc[0, "open"]) and pd.isna(frame.loc[0, "high"]) and frame.loc[0, "volume"] == 4.0
    assert pd.isna(frame.loc[1, "trade_date"]) and pd.isna(frame.loc[2, "trade_date"])


def test_futures_unknown_id_fails(quotes, system_log):
    quotes.then(json_reply("IF2401", [{"1": "2019-08-21 09:31:00", "99": 1}]))
    with pytest.raises(ValueError, match="not in list"):
        windowed(FutureBaseDataRequest(FUTURE)).handle_minute()


def test_futures_fixer_drops_rows(quotes, system_log):
    quotes.add("CFFEX(IF2401)", future_bars(DAY, "0931", "0932", "0933"))
    seen = []

    def fixer(row):
        seen.append(row["close"])
        if len(seen) == 1:
            raise ValueError
        return dict(row, fixed=True)

    frame = windowed(FutureBaseDataRequest(FUTURE, data_fix_fn=fixer)).handle_minute()
    assert list(frame["close"]) == [3506.0, 3507.0] and frame["fixed"].all()


def test_futures_requests_share_one_default_parameter_dict():
    a, b = FutureBaseDataRequest(FUTURE), FutureBaseDataRequest(UGF, data_fix_fn=len)
    assert a.extra_params is b.extra_params == {}
    assert (a.type, a.symbol, b.data_fix_fn) == ("futures", "CFFEX(IF2401)", len)


# -- the option request ----------------------------------------------------------------------------

def test_option_params():
    request = windowed(OptionBaseDataRequest(OPTION))
    assert request.gen_params("minute") == {"method": "quote", "codelist": "SHOP(10006789)",
                                            "datetime": "12289(125348446-125348800)",
                                            "datatype": "1,7,8,9,11,13,18,19,72"}
    assert request.gen_params("daily")["datetime"] == "16384(20190821-20190821)"
    assert request.gen_params("tick") == {}
    bare = windowed(OptionBaseDataRequest(instrument("10006789.SH")))
    assert bare.gen_params("minute")["codelist"] == "10006789" and bare.symbol == "10006789.SH"


@pytest.mark.parametrize("text, expected", [
    ("20190821", TS(2019, 8, 21)),
    (decimal_code(DAY.replace(hour=9, minute=31)), TS(2019, 8, 21, 9, 31)),
    ("5010203", None),
    ("abc", None),
    (None, None),
])
def test_option_times(quotes, system_log, text, expected):
    quotes.then(xml_reply([("10006789", [[("1", text), ("11", "0.25")]])]))
    frame = windowed(OptionBaseDataRequest(OPTION)).handle_minute()
    got = frame.loc[0, "trade_date"]
    assert pd.isna(got) if expected is None else got == expected


def test_option_fixer_chain_runs_across_code_indexes(quotes, system_log):
    def rec(m, close):
        return record(DAY.replace(hour=9, minute=m), ("11", close), ("5", "x"))

    quotes.then(xml_reply([("A", [rec(31, "1"), rec(32, "2")]), ("B", [rec(33, "3")])]))
    previous = []

    def fixer(row, last_symbol_dict):
        previous.append(last_symbol_dict.get("close"))
        if row["close"] == 2.0:
            raise ValueError
        return row

    frame = windowed(OptionBaseDataRequest(OPTION, data_fix_fn=fixer)).handle_minute()
    assert previous == [None, 1.0, 1.0]
    assert list(frame["ticker"]) == ["A", "B"] and "5" not in frame.columns


def test_option_end_record_is_written_before_parsing(quotes, system_log):
    quotes.then(b"<broken")
    with pytest.raises(ET.ParseError):
        windowed(OptionBaseDataRequest(OPTION)).handle_daily()
    (end,) = system_log.of("get_livequote_end")
    assert end["tradeType"] == "option" and end["size"] == sys.getsizeof(b"<broken")
    assert quotes.asked[0][:2] == ("serv-shoptions.quota", "vantor")


# -- LiveQuote -----------------------------------------------------------------------------------------

class Scripted(object):
    """A request whose handlers give the scripted results in turn."""

    def __init__(self, *results, type="stock"):
        self.results = list(results)
        self.symbol = "SH(600000)"
        self.type = type
        self.window = None

    def set_start(self, text):
        self.start = text

    def set_end(self, text):
        self.end = text

    def _next(self):
        r = self.results.pop(0)
        if isinstance(r, BaseException):
            raise r
        return r

    handle_minute = handle_daily = _next


ROWS = pd.DataFrame({"trade_date": [TS(2019, 8, 21, 9, 31)], "close": [1.0]})


@pytest.mark.parametrize("end, date_type, text", [
    (TS(2019, 8, 21), "minute", "20190821235900"),
    (TS(2019, 8, 21, 0, 0, 30), "minute", "20190821235930"),
    (TS(2019, 8, 21, 0, 1), "minute", "20190821000100"),
    (TS(2019, 8, 21, 15, 30, 45), "daily", "20190821000045"),
    (TS(2019, 8, 21, 15, 30, 45), "minute", "20190821153045"),
])
def test_window_end(end, date_type, text):
    request = Scripted(ROWS)
    log = Recorder()
    LiveQuote(log, request).get_livequote(TS(2019, 8, 21, 9, 30), end, date_type)
    assert (request.start, request.end) == ("20190821093000", text)
    assert log.records == [("info", "get_data_real_start", {
        "freType": date_type, "tradeType": "stock", "getDataWay": "http", "symbol": "SH(600000)",
        "start": "20190821093000", "end": text})]


def test_retries_then_rows():
    log = Recorder()
    got = LiveQuote(log, Scripted(OSError("reset"), ValueError(), ROWS)).get_livequote(TS(2019, 8, 21),
                                                                                       TS(2019, 8, 21), "minute")
    assert got is ROWS
    assert [r[2] for r in log.records[1:]] == [{"times": 1, "reason": "reset", "tradeType": "stock"},
                                               {"times": 2, "reason": "", "tradeType": "stock"}]


def test_third_failure_propagates():
    log = Recorder()
    error = OSError("down")
    with pytest.raises(OSError) as caught:
        LiveQuote(log, Scripted(error, error, error)).get_livequote(TS(2019, 8, 21), TS(2019, 8, 21), "daily")
    assert caught.value is error
    assert [r[2]["times"] for r in log.records if r[1] == "get_livequote_retry"] == [1, 2, 3]


def test_interrupt_is_not_retried():
    log = Recorder()
    with pytest.raises(KeyboardInterrupt):
        LiveQuote(log, Scripted(KeyboardInterrupt(), ROWS)).request_data("minute")
    assert log.records == []


@pytest.mark.parametrize("result", [None, pd.DataFrame(), pd.DataFrame({"a": []})])
def test_nothing_came(result):
    log = Recorder()
    got = LiveQuote(log, Scripted(result)).get_livequote(TS(2019, 8, 21), TS(2019, 8, 21), "minute")
    assert got.empty and list(got.columns) == [] and len(log.records) == 1


def test_unknown_date_type_fails_three_times():
    log = Recorder()
    with pytest.raises(NotImplementedError):
        LiveQuote(log, Scripted()).get_livequote(TS(2019, 8, 21), TS(2019, 8, 21, 0, 0), "tick")
    assert [r[2]["reason"] for r in log.records[1:]] == ["", "", ""]
    assert log.records[0][2]["end"] == "20190821000000"


def test_cache_hooks_and_serialiser():
    class Store(object):
        def __init__(self):
            self.calls = []

        def load(self, key):
            self.calls.append(("load", key))
            return "cached"

        def store(self, key, data):
            self.calls.append(("store", key, len(data)))

    stock, option = LiveQuote(None, Scripted()), LiveQuote(None, Scripted(type="option"))
    assert stock.key_format == "real_{date_type}_{symbol}"
    stock.cache_support = option.cache_support = store = Store()
    assert stock.get_cache_data("k") is None and option.get_cache_data("k") == "cached"
    for data in (None, pd.DataFrame()):
        assert option.set_cache_data("k", data) is None
    option.set_cache_data("k", ROWS)
    assert store.calls == [("load", "k"), ("store", "k", 1)]
    frame = ROWS.assign(volume=[3])
    raw = stock.transfer_data(frame)
    assert json.loads(raw.decode("utf-8")) == [{"trade_date": "20190821093100", "close": 1.0, "volume": 3}]
    assert frame.loc[0, "trade_date"] == TS(2019, 8, 21, 9, 31)


# -- trading-hour predicates -----------------------------------------------------------------------------

SUN, SAT, FRI, MON = (datetime.datetime(2024, 1, d) for d in (7, 6, 5, 8))


@pytest.mark.parametrize("day, hhmm, stock, future", [
    (SUN, "1115", True, True),
    (SUN, "1015", False, False),
    (SAT, "1015", True, True),
    (FRI, "1131", False, False),
    (FRI, "1200", False, False),
    (FRI, "0929", False, True),
    (SUN, "0930", True, False),
    (MON, "2359", False, True),
    (SUN, "2130", False, False),
    (MON, "0030", False, False),
    (SUN, "1530", True, True),
    (MON, "1531", False, False),
    (MON, "1459", True, True),
])
def test_trading_hours(day, hhmm, stock, future):
    now = day.replace(hour=int(hhmm[:2]), minute=int(hhmm[2:]))
    assert lq.is_valid_stock_date(now) is stock
    assert lq.is_valid_future_date(now) is future


NAT = pd.NaT


@pytest.mark.parametrize("rows", [
    [{"a": 1.0, "b": "x"}, {"b": "y", "a": 2.0}],                     # keys in another order
    [{"a": 1.0}, {"a": None}, {"a": np.float64(3.0)}],               # gaps in a float column
    [{"a": 1.0}, {"c": 2}, {"a": 3.0, "d": True}],                    # columns that come later
    [{"a": None}, {"a": None}],
    [{"a": 1}, {"a": 2.5}],
    [{"a": "x"}, {"a": 1.0}],
    [{"t": TS(2019, 8, 21)}, {"t": None}, {}],
    [{"t": TS(2019, 8, 21)}, {"t": TS("2019-08-21 09:31:00.123456789")}],
    [{"a": [1, 2]}, {"a": {"k": 1}}],
    [{"a": float("nan"), "b": np.int64(3)}, {"b": np.int64(4)}],
    [{1: 1.0, "1": 2.0}],
    [{"i": 0, "j": 1}, {"i": 0}],                                     # ints, and ints with a gap
    [{"i": 2 ** 70}, {"i": 1}],
    [{"b": True}, {"b": False}],
    [{"b": True}, {"b": 1}],
    [{"t": TS("2019-08-21", tz="Asia/Shanghai")}, {"t": TS("2019-08-22", tz="Asia/Shanghai")}],
    [{"t": TS("2019-08-21").as_unit("s")}, {"t": TS("2019-08-21 09:31").as_unit("ns")}],
    [{"t": TS("2019-08-21").as_unit("s")}, {"t": TS("2019-08-22").as_unit("s")}],
    [{"t": TS("2019-08-21")}, {"t": NAT}],
    [{"t": TS("3000-01-01")}, {"t": TS("2019-08-21")}],
])
def test_result_table_is_what_pandas_builds_from_the_rows(quotes, system_log, rows):
    out = iter(rows)
    quotes.then(xml_reply([("600000", [record(DAY.replace(hour=9, minute=m)) for m in range(len(rows))])]))
    frame = windowed(StockBaseDataRequest(STOCK, data_fix_fn=lambda row, last_symbol_dict: dict(next(out)))).handle_minute()
    pd.testing.assert_frame_equal(frame, pd.DataFrame([dict(r) for r in rows]))


def test_result_table_with_a_key_whose_hash_empties_earlier_rows(quotes, system_log):
    made = []

    class Key(object):
        def __hash__(self):
            for row in made[:-1]:
                row.clear()
            gc.collect()
            return 1

    key = Key()

    def fixer(row, last_symbol_dict):
        made.append({key: 2.0} if made else {"a": [len(made)]})
        return made[-1]

    quotes.then(xml_reply([("600000", [record(DAY.replace(hour=9, minute=m)) for m in (31, 32)])]))
    frame = windowed(StockBaseDataRequest(STOCK, data_fix_fn=fixer)).handle_minute()
    # The rows go to pandas, which reads them as they stand while it hashes the keys.
    assert len(frame) == 2 and frame[key].iloc[1] == 2.0


class _Keys(object):
    def keys(self):
        return ["a", "b"]

    def __getitem__(self, k):
        return k * 2


class _NonStrKey(_Keys):
    def keys(self):
        return ["a", 1]


class _KeysRaise(_Keys):
    def keys(self):
        raise AttributeError("keys")


class _Repeats(_Keys):
    def keys(self):
        return ["a", "a"]


class _KeysNotIterable(_Keys):
    def keys(self):
        return 5


class _MissingItem(_Keys):
    def __getitem__(self, k):
        return {}[k]


class _DictKeysIgnored(dict):
    def keys(self):
        raise AttributeError("keys")


_PARAMS = [1, "abc", (1, 2), [("a", 1)], b"ab", {1}, object(), {"a": 1}.keys(), {}, {"a": 1, "b": None},
           types.MappingProxyType({"a": 1}), _Keys(), _NonStrKey(), _KeysRaise(), _Repeats(),
           _KeysNotIterable(), _MissingItem(), _DictKeysIgnored(a=1), {1: 2}]


def _as_python(fn, params):
    try:
        return ("ok", fn(**params))
    except Exception as e:
        return (type(e), str(e))


@pytest.mark.parametrize("method, fre_type", [("handle_daily", "daily"), ("handle_minute", "minute")])
@pytest.mark.parametrize("params", _PARAMS, ids=lambda p: type(p).__name__)
def test_option_handle_unpacks_what_gen_params_gives_as_python_would(method, fre_type, params):
    r = OptionBaseDataRequest.__new__(OptionBaseDataRequest)
    asked = []
    r.gen_params = lambda t: asked.append(t) or params
    r.base = lambda **kw: kw
    try:
        got = ("ok", getattr(r, method)())
    except Exception as e:
        got = (type(e), str(e))
    assert asked == [fre_type]
    assert got == _as_python(r.base, params)
