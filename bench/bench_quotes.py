"""Speed of the quote reply parsers and row fixers.

A reply of 10,000 minute bars is parsed and every row fixed, for a stock
(GB2312 XML, decimal minute codes, the stock fixer) and for futures (JSON;
date-time texts from "cnfutures.quota", packed minute codes from
"vbkhq-serv-ugf"; the futures fixer), by the native requests and fixers and
by the same parsing and fixing written in plain Python (ElementTree, json,
Timestamps made row by row), over the same reply bytes in one run. Both give
the same frame; the script checks that before timing.

The ceiling: the calls into Python that the native side makes and cannot
avoid - decoding the reply text (or reading the JSON with the json module),
making the rows' Timestamps, building the DataFrame from the columns - are
timed alone; the baseline's time over theirs is the best ratio the native side
could reach while it makes these calls.
"""
import json
import sys
import xml.etree.ElementTree as ET
from functools import partial

import numpy as np
import pandas as pd

from corvane.mod.stock.data.livequote import FutureBaseDataRequest, StockBaseDataRequest
from corvane.mod.stock.data.liverelay import _data_fix, _data_future_fix
from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument

from _timing import best_of

ROWS = 10000
REPEAT = 5


# -- plain-Python baseline -------------------------------------------------------------------------

STOCK_FIELDS = ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"]
STOCK_IDS = ["5", "1", "7", "8", "9", "11", "13", "19"]
FUTURE_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size", "in_size",
                 "deal_cnt", "open_interest"]
FUTURE_IDS = ["1", "7", "8", "9", "11", "13", "19", "14", "15", "18", "65"]


def py_decimal_code(value):
    s = str(value)
    return pd.Timestamp(int(s[:-8]) + 1990, int(s[-8:-6]), int(s[-6:-4]), int(s[-4:-2]), int(s[-2:]))


def py_packed_code(value):
    bits = bin(value)[2:].zfill(28)
    return pd.Timestamp(int(bits[0:8], 2) + 1900, int(bits[8:12], 2), int(bits[12:17], 2), int(bits[17:22], 2),
                        int(bits[22:28], 2))


def py_parse_stock(reply, fixer):
    root = ET.fromstring(reply.decode("gb2312"))
    rows = []
    result = root.find("DataResult")
    if result is None or len(result) == 0:
        return pd.DataFrame(rows)
    previous = {}
    for code_index in result.findall("CodeIndex"):
        for rec in code_index.findall("Record"):
            row = {"ticker": code_index.get("Code")}
            for item in rec.findall("Item"):
                item_id = item.get("Id")
                if item_id == "5":
                    continue
                try:
                    text = item.find("Value").text
                    value = py_decimal_code(int(text)) if item_id == "1" else float(text)
                except Exception:
                    value = None
                row[STOCK_FIELDS[STOCK_IDS.index(item_id)]] = value
            try:
                row = fixer(row, last_symbol_dict=previous)
            except Exception:
                continue
            rows.append(row)
            previous = row
    return pd.DataFrame(rows)


def py_parse_futures(reply, fixer, packed):
    data = json.loads(reply)
    if data["error"] is not None:
        return pd.DataFrame([])
    first = data["result"]["data"][0]
    ticker, records = first["4"], first["table"]
    rows = []
    for rec in records:
        row = {"ticker": ticker}
        for key in rec:
            if key == "5":
                continue
            try:
                value = (py_packed_code(rec[key]) if packed else pd.Timestamp(str(rec[key]))) if key == "1" \
                    else float(rec[key])
            except Exception:
                value = None
            row[FUTURE_FIELDS[FUTURE_IDS.index(key)]] = value
        try:
            row = fixer(row)
        except Exception:
            continue
        rows.append(row)
    return pd.DataFrame(rows)


def _prev(previous, last, key, default):
    if key in previous:
        return previous[key]
    return last.get(key, default)


def py_data_fix(symbol_dict, last_data, last_symbol_dict, rm_mins=[]):
    if symbol_dict["trade_date"].strftime("%H%M") in rm_mins:
        raise Exception("useless value.")
    daily = not rm_mins
    if last_data["order_book_id"].endswith(".BJ"):
        ratio = 0.3
    elif symbol_dict["ticker"].startswith("30"):
        ratio = 0.2
    else:
        ratio = 0.1
        if last_data.get("is_st"):
            ratio = ratio / 2
    volume = symbol_dict.get("volume")
    v = _prev(last_symbol_dict, last_data, "volume", 1)
    if daily:
        fn = last_data.get("pre_field_fn")
        prev_close = fn(last_data.get("close")) if "pre_field_fn" in last_data else last_data.get("close")
    else:
        prev_close = _prev(last_symbol_dict, last_data, "close", None)
    new = {
        "high_limit": round(last_data.get("close", 0) * (1 + ratio) * 100) / 100,
        "low_limit": round(last_data.get("close", 0) * (1 - ratio) * 100) / 100,
        "factor": last_data.get("factor"),
        "prev_close": prev_close,
        "is_paused": float(0.0 if volume or last_symbol_dict.get("volume") else last_data.get("is_paused")),
        "is_st": last_data.get("is_st"),
        "avg_price": (symbol_dict.get("turnover", 0) / symbol_dict.get("volume", 1)
                      if symbol_dict.get("volume", 1) else _prev(last_symbol_dict, last_data, "avg_price", 1)),
        "quote_rate": (symbol_dict.get("close", 0) / last_data.get("close", 1) - 1) * 100,
        "turnover_rate": (symbol_dict.get("volume", 0) * _prev(last_symbol_dict, last_data, "turnover_rate", 0) / v
                          if symbol_dict.get("volume", 1) and v
                          else _prev(last_symbol_dict, last_data, "turnover_rate", 1)),
        "amp_rate": ((symbol_dict.get("high", 0) - symbol_dict.get("low", 0))
                     / _prev(last_symbol_dict, last_data, "close", 1) * 100),
    }
    symbol_dict.update(new)
    return symbol_dict


FUTURE_COPIED = ["buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today", "d1_buy_margin",
                 "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"]


def py_data_future_fix(symbol_dict, last_data):
    if symbol_dict["trade_date"].strftime("%H%M") in ("0900", "0930", "2100") and "rm_before_dt" not in last_data:
        last_data["rm_before_dt"] = True
        raise Exception("useless value.")
    settle = symbol_dict.get("settle") or symbol_dict.get("close", 0)
    new = {"change": symbol_dict.get("close", 0) - last_data.get("settle", 0),
           "change1": settle - last_data.get("settle", 0),
           "amp_rate": (symbol_dict.get("high", 0) - symbol_dict.get("low", 0)) / last_data.get("settle", 1) * 100,
           "high_limit": np.nan, "low_limit": np.nan, "settle": settle,
           "prev_close": last_data.get("close", 0), "prev_settle": last_data.get("settle", 0)}
    for key in FUTURE_COPIED:
        new[key] = last_data.get(key, 0)
    new["quote_rate"] = (symbol_dict.get("close", 0) / last_data.get("settle", 1) - 1) * 100
    new["main_contract"] = last_data.get("main_contract", 0)
    new["pos_change"] = symbol_dict.get("open_interest", 0) - last_data.get("open_interest", 0)
    symbol_dict.update(new)
    return symbol_dict


# -- replies -----------------------------------------------------------------------------------------

def bar_times():
    days = pd.bdate_range("2019-08-01", periods=ROWS // 240 + 1)
    out = []
    for day in days:
        for minute in list(range(9 * 60 + 30, 11 * 60 + 30)) + list(range(13 * 60, 15 * 60)):
            out.append(day + pd.Timedelta(minutes=minute))
    return out[:ROWS]


def stock_reply(times):
    parts = ['<?xml version="1.0" encoding="gb2312"?><Response><DataResult><CodeIndex Code="600000">']
    for i, t in enumerate(times):
        code = "%d%02d%02d%02d%02d" % (t.year - 1990, t.month, t.day, t.hour, t.minute)
        price = 10 + (i % 50) / 100
        parts.append('<Record><Item Id="5"><Value>600000</Value></Item><Item Id="1"><Value>%s</Value></Item>'
                     '<Item Id="7"><Value>%.2f</Value></Item><Item Id="8"><Value>%.2f</Value></Item>'
                     '<Item Id="9"><Value>%.2f</Value></Item><Item Id="11"><Value>%.2f</Value></Item>'
                     '<Item Id="13"><Value>%d</Value></Item><Item Id="19"><Value>%.1f</Value></Item></Record>'
                     % (code, price, price + 0.02, price - 0.02, price + 0.01, 1000 + i, (1000 + i) * price))
    parts.append("</CodeIndex></DataResult></Response>")
    return "".join(parts).encode("gb2312")


def futures_reply(times, packed):
    table = []
    for i, t in enumerate(times):
        when = (((t.year - 1900) << 20) | (t.month << 16) | (t.day << 11) | (t.hour << 6) | t.minute) if packed \
            else t.strftime("%Y-%m-%d %H:%M:%S")
        price = 3500 + i % 40
        table.append({"1": when, "7": price, "8": price + 2, "9": price - 2, "11": price + 1, "13": 10 + i % 7,
                      "19": 3e6 + i, "14": 4, "15": 6, "18": 9, "65": 20000 + i})
    return json.dumps({"error": None, "result": {"data": [{"4": "IF2401", "table": table}]}}).encode("utf-8")


class Reply(object):
    """lt_api in the bench: hands back the prepared reply."""

    def __init__(self, body):
        self.body = body

    def quarry_request(self, **kwargs):
        return self.body


class Quiet(object):
    def info(self, *args, **kwargs):
        pass

    warn = error = info


STOCK_LAST = {"order_book_id": "600000.SH", "close": np.float64(10.0), "factor": np.float64(1.1),
              "is_st": np.float64(0.0), "is_paused": np.float64(0.0), "volume": np.float64(5000.0),
              "turnover_rate": np.float64(0.01), "avg_price": np.float64(10.0)}
FUTURE_LAST = {"close": np.float64(3500.0), "settle": np.float64(3498.0), "open_interest": np.float64(20000.0),
               "buy_margin": np.float64(0.12)}


def main():
    import corvane.mod.stock.data.livequote as livequote
    livequote.system_log = Quiet()  # the end record would otherwise go to the logging machinery
    times = bar_times()
    stock_inst = Instrument({"order_book_id": "600000.SH", "market_hq": "SH", "symbol_hq": "600000",
                             "enum_type": INSTRUMENT_TYPE.CS})
    cases = []

    body = stock_reply(times)

    def native_stock():
        request = StockBaseDataRequest(stock_inst, data_fix_fn=partial(_data_fix, last_data=dict(STOCK_LAST),
                                                                       rm_mins=["0930"]))
        request.lt_api = Reply(body)
        request.set_start("20190801093000")
        request.set_end("20190801150000")
        return request.handle_minute()

    def plain_stock():
        return py_parse_stock(body, partial(py_data_fix, last_data=dict(STOCK_LAST), rm_mins=["0930"]))

    def stock_required(columns, stamps):
        body.decode("gb2312")
        pd.DatetimeIndex(stamps).tolist()
        return pd.DataFrame(columns)

    cases.append(("stocks, XML", native_stock, plain_stock, stock_required))

    for label, packed, market in (("futures, JSON with date-time texts", False, "CFFEX"),
                                  ("futures, JSON with packed minute codes", True, "UGFF")):
        fbody = futures_reply(times, packed)
        inst = Instrument({"order_book_id": "IF2401", "market_hq": market, "symbol_hq": "IF2401",
                           "enum_type": INSTRUMENT_TYPE.FUTURE})

        def native_futures(fbody=fbody, inst=inst):
            request = FutureBaseDataRequest(inst, data_fix_fn=partial(_data_future_fix, last_data=dict(FUTURE_LAST)))
            request.lt_api = Reply(fbody)
            request.set_start("20190801093000")
            request.set_end("20190801150000")
            return request.handle_minute()

        def plain_futures(fbody=fbody, packed=packed):
            return py_parse_futures(fbody, partial(py_data_future_fix, last_data=dict(FUTURE_LAST)), packed)

        def futures_required(columns, stamps, fbody=fbody):
            json.loads(fbody)
            pd.DatetimeIndex(stamps).tolist()
            return pd.DataFrame(columns)

        cases.append((label, native_futures, plain_futures, futures_required))

    print("Quote replies of %d minute bars, parsed and fixed (best of 5):" % ROWS)
    for label, native, plain, required in cases:
        a, b = native(), plain()
        pd.testing.assert_frame_equal(a, b)
        # the table as the native side hands it to pandas: float columns as
        # arrays, the others as lists of their values
        columns = {c: a[c].to_numpy() if a[c].dtype.kind == "f" else a[c].tolist() for c in a.columns}
        stamps = a["trade_date"].to_numpy()
        t_native, t_plain, t_required = best_of(REPEAT, native, plain, lambda: required(columns, stamps))
        print("  %-40s native %7.1f ms   plain Python %7.1f ms   ratio %5.1fx" % (label, t_native * 1e3,
                                                                                t_plain * 1e3, t_plain / t_native))
        print("  %-40s required calls alone %6.1f ms: ceiling %5.1fx" % ("", t_required * 1e3, t_plain / t_required))


if __name__ == "__main__":
    sys.exit(main())
