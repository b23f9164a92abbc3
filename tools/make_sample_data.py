#!/usr/bin/env python3
"""Writes a small, deterministic sample market into the local data layout.

    python3 tools/make_sample_data.py [INFO_PATH] [--force] [--quiet]

The market (trading days from 2021-01-04 to 2024-06-28 with the exchanges'
weekend and holiday closures; minute bars on the last five days):

- twelve stocks, among them an ST stock (limits of 5 %), one suspended for
  a stretch of days, one with a cash dividend, one with a 2-for-1 split, and
  forced limit-up and limit-down days;
- the indexes 000300.XSHG (also under the code 000300.SH), 000016.XSHG and
  000905.XSHG;
- index futures of the IF, IH and IC families and a commodity future with a
  night session, all with settlement prices;
- two ETFs and a LOF, a repo, and four options on the 50 ETF;
- the extra tables (index members and weights, industries, concepts,
  margin trading, money flow, fund net values) and the instrument file.

Everything is written into a temporary folder beside the target and moved
into place at the end, so an interrupted run never leaves half a data set.
The module can be imported: ``build(info_path)`` does the same.
"""
import argparse
import datetime
import os
import shutil
import sys
import tempfile

import numpy as np
import pandas as pd

FIRST_DAY = "2021-01-04"
LAST_DAY = "2024-06-28"
MINUTE_DAYS = 5
SEED = 20240628
FAR_FUTURE = datetime.datetime(2200, 1, 1)

# Exchange closures on weekdays (public holidays and their bridges).
HOLIDAYS = [
    "2021-01-01", ("2021-02-11", "2021-02-17"), "2021-04-05", ("2021-05-03", "2021-05-05"), "2021-06-14",
    ("2021-09-20", "2021-09-21"), ("2021-10-01", "2021-10-07"),
    "2022-01-03", ("2022-01-31", "2022-02-04"), ("2022-04-04", "2022-04-05"), ("2022-05-02", "2022-05-04"),
    "2022-06-03", "2022-09-12", ("2022-10-03", "2022-10-07"),
    "2023-01-02", ("2023-01-23", "2023-01-27"), "2023-04-05", ("2023-05-01", "2023-05-03"),
    ("2023-06-22", "2023-06-23"), "2023-09-29", ("2023-10-02", "2023-10-06"),
    "2024-01-01", ("2024-02-09", "2024-02-16"), ("2024-04-04", "2024-04-05"), ("2024-05-01", "2024-05-03"),
    "2024-06-10",
]

# Stocks: id, name, opening price, limit share, listed date.
STOCKS = [
    ("000001.XSHE", "平安银行", 19.3, 0.1, "1991-04-03"),
    ("000002.XSHE", "万科A", 28.7, 0.1, "1991-01-29"),
    ("000858.XSHE", "五粮液", 290.0, 0.1, "1998-04-27"),
    ("002415.XSHE", "海康威视", 47.5, 0.1, "2010-05-28"),
    ("300750.XSHE", "宁德时代", 350.0, 0.2, "2018-06-11"),
    ("600000.XSHG", "浦发银行", 10.2, 0.1, "1999-11-10"),
    ("600036.XSHG", "招商银行", 43.0, 0.1, "2002-04-09"),
    ("600519.XSHG", "贵州茅台", 1998.0, 0.1, "2001-08-27"),
    ("601318.XSHG", "中国平安", 78.0, 0.1, "2007-03-01"),
    ("601988.XSHG", "中国银行", 3.2, 0.1, "2006-07-05"),
    ("600656.XSHG", "ST博元", 4.1, 0.05, "1993-03-25"),
    ("000166.XSHE", "申万宏源", 5.2, 0.1, "2015-01-26"),
]
ST_STOCK = "600656.XSHG"
SUSPENDED = "000166.XSHE"
SUSPENDED_DAYS = ("2023-03-01", "2023-03-31")
DIVIDEND = ("600036.XSHG", "2023-07-07", 1.738)       # cash per share on the ex-date
SPLIT = ("600519.XSHG", "2022-06-16", 0.5)            # old shares per new share
LIMIT_UP = [("000001.XSHE", "2021-03-01"), ("300750.XSHE", "2022-05-05"), (ST_STOCK, "2023-08-01"),
            ("600000.XSHG", "2024-06-26")]
LIMIT_DOWN = [("000002.XSHE", "2021-07-26"), ("002415.XSHE", "2022-10-24"), (ST_STOCK, "2023-08-02"),
              ("601988.XSHG", "2024-06-27")]

INDEXES = [("000300.XSHG", "沪深300", 5200.0), ("000016.XSHG", "上证50", 3600.0), ("000905.XSHG", "中证500", 6400.0)]
# Second codes of an index, with the same bars: "000300.SH" is the measure
# calculator's default benchmark.
INDEX_ALIASES = [("000300.SH", "000300.XSHG")]
# Index futures: id, family, cash index, listed, last trading day.
FUTURES = [
    ("IF2406", "IF", "000300.XSHG", "2023-10-23", "2024-06-21"),
    ("IF2407", "IF", "000300.XSHG", "2024-05-20", "2024-07-19"),
    ("IH2406", "IH", "000016.XSHG", "2023-10-23", "2024-06-21"),
    ("IC2407", "IC", "000905.XSHG", "2024-05-20", "2024-07-19"),
]
COMMODITY = ("RB2410", "RB", "螺纹钢", 3700.0, "2023-10-16", "2024-10-15")
FUNDS = [
    ("510050.XSHG", "50ETF", "etf", 3.4),
    ("159919.XSHE", "300ETF", "etf", 5.3),
    ("161725.XSHE", "白酒LOF", "lof", 1.2),
]
REPO = ("204001.XSHG", "GC001", 2.0)
# Options on the 50 ETF: id, name, call or put, strike.
OPTIONS = [
    ("10007001", "50ETF购7月2500", "C", 2.5),
    ("10007002", "50ETF沽7月2500", "P", 2.5),
    ("10007003", "50ETF购7月2600", "C", 2.6),
    ("10007004", "50ETF沽7月2600", "P", 2.6),
]
OPTION_LISTED, OPTION_EXPIRY = "2024-01-25", "2024-07-24"

DAY_NS = 86400 * 10 ** 9
MINUTE_NS = 60 * 10 ** 9


def _ns(text):
    return pd.Timestamp(text).value


def trading_days():
    closed = set()
    for h in HOLIDAYS:
        if isinstance(h, tuple):
            closed.update(pd.date_range(h[0], h[1]).strftime("%Y-%m-%d"))
        else:
            closed.add(h)
    days = pd.bdate_range(FIRST_DAY, LAST_DAY)
    return pd.DatetimeIndex([d for d in days if d.strftime("%Y-%m-%d") not in closed])


def _day_minutes(day):
    """The minute-bar times of one trading day's day session."""
    base = pd.Timestamp(day).value
    morning = [base + (9 * 60 + 30 + i) * MINUTE_NS for i in range(1, 121)]
    afternoon = [base + (13 * 60 + i) * MINUTE_NS for i in range(1, 121)]
    return morning + afternoon


def _night_minutes(day):
    """The night session held on the evening of ``day`` (21:01 to 23:00)."""
    base = pd.Timestamp(day).value
    return [base + (21 * 60 + i) * MINUTE_NS for i in range(1, 121)]


def _rows(fields, columns, n):
    """A structured array with ``fields`` in order; missing columns NaN."""
    dtype = []
    for f in fields:
        if f in ("trade_date", "date", "dt"):
            dtype.append((f, "i8"))
        elif f in ("is_paused", "is_st"):
            dtype.append((f, "i8"))
        else:
            dtype.append((f, "f8"))
    out = np.zeros(n, dtype=dtype)
    for f in fields:
        if f in columns:
            out[f] = columns[f]
        elif out.dtype[f].kind == "f":
            out[f] = np.nan
    return out


def _round(x):
    return np.round(x, 2)


class _Market(object):
    def __init__(self):
        self.rng = np.random.default_rng(SEED)
        self.days = trading_days()
        self.day_ns = self.days.as_unit("ns").asi8
        self.minute_days = self.days[-MINUTE_DAYS:]

    def at(self, text):
        return int(np.searchsorted(self.days, pd.Timestamp(text)))

    # Daily stock bars with limits, suspension, ST flag and adjustment factor.
    def stock_daily(self, order_book_id, start, limit):
        n = len(self.days)
        rets = self.rng.normal(0.0003, 0.017, n)
        up = {self.at(d) for s, d in LIMIT_UP if s == order_book_id}
        down = {self.at(d) for s, d in LIMIT_DOWN if s == order_book_id}
        paused = np.zeros(n, dtype="i8")
        if order_book_id == SUSPENDED:
            paused[self.at(SUSPENDED_DAYS[0]):self.at(SUSPENDED_DAYS[1]) + 1] = 1
        cash = {self.at(DIVIDEND[1]): DIVIDEND[2]} if order_book_id == DIVIDEND[0] else {}
        split = {self.at(SPLIT[1]): SPLIT[2]} if order_book_id == SPLIT[0] else {}
        factor = 1.0
        prev = start
        rets = rets.tolist()
        jitter = self.rng.normal(0, 0.004, n).tolist()
        wick_up = np.abs(self.rng.normal(0, 0.005, n)).tolist()
        wick_down = np.abs(self.rng.normal(0, 0.005, n)).tolist()
        volumes = (self.rng.uniform(2e6, 8e6, n) // 100 * 100).tolist()
        rows = []
        for i in range(n):
            base = prev
            if i in cash:
                base = round(prev - cash[i], 2)
                factor *= prev / base
            if i in split:
                base = round(prev * split[i], 2)
                factor /= split[i]
            hi_lim, lo_lim = round(base * (1 + limit), 2), round(base * (1 - limit), 2)
            if paused[i]:
                o = h = l = c = base
                vol = 0.0
            else:
                r = min(max(rets[i], -limit * 0.8), limit * 0.8)
                c = min(max(round(base * (1 + r), 2), lo_lim), hi_lim)
                o = min(max(round(base * (1 + jitter[i]), 2), lo_lim), hi_lim)
                if i in up:
                    o = c = hi_lim
                if i in down:
                    o = c = lo_lim
                h = round(min(max(o, c) * (1 + wick_up[i]), hi_lim), 2)
                l = round(max(min(o, c) * (1 - wick_down[i]), lo_lim), 2)
                vol = volumes[i]
            rows.append((o, h, l, c, vol, round(vol * (h + l) / 2, 2), hi_lim, lo_lim, base, factor,
                         round((h + l) / 2, 2), round((c / base - 1) * 100, 4), round((h - l) / base * 100, 4),
                         round(vol / 1e9, 6)))
            prev = c
        names = ("open", "high", "low", "close", "volume", "turnover", "high_limit", "low_limit", "prev_close",
                 "factor", "avg_price", "quote_rate", "amp_rate", "turnover_rate")
        table = np.array(rows, dtype=float)
        cols = {name: table[:, k].copy() for k, name in enumerate(names)}
        cols["trade_date"] = self.day_ns
        cols["is_paused"] = paused
        cols["is_st"] = np.full(n, 1 if order_book_id == ST_STOCK else 0, dtype="i8")
        return cols

    def index_daily(self, start):
        n = len(self.days)
        close = start * np.cumprod(1 + self.rng.normal(0.0001, 0.011, n))
        prev = np.concatenate([[start], close[:-1]])
        opn = prev * (1 + self.rng.normal(0, 0.003, n))
        high = np.maximum(opn, close) * (1 + np.abs(self.rng.normal(0, 0.004, n)))
        low = np.minimum(opn, close) * (1 - np.abs(self.rng.normal(0, 0.004, n)))
        vol = self.rng.uniform(1e10, 3e10, n).round(-2)
        return {"trade_date": self.day_ns, "open": _round(opn), "high": _round(high), "low": _round(low),
                "close": _round(close), "prev_close": _round(prev), "volume": vol, "turnover": _round(vol * close),
                "is_paused": np.zeros(n, dtype="i8"), "is_st": np.zeros(n, dtype="i8"), "factor": np.ones(n)}

    def minutes(self, daily, night=False, price_fields=("open", "high", "low", "close")):
        """Minute bars over the last days from each day's daily bar: prices
        walk from the open to the close inside the day's range."""
        times, cols = [], {k: [] for k in ("open", "high", "low", "close", "volume", "turnover")}
        n = len(self.days)
        for d in range(n - MINUTE_DAYS, n):
            day_minutes = _day_minutes(self.days[d])
            if night and d > 0:
                day_minutes = _night_minutes(self.days[d - 1]) + day_minutes
            m = len(day_minutes)
            o, c = daily["open"][d], daily["close"][d]
            h, l = daily["high"][d], daily["low"][d]
            path = np.linspace(o, c, m + 1) + self.rng.normal(0, (h - l) / 20 + 1e-9, m + 1)
            path = np.clip(path, l, h)
            path[0], path[-1] = o, c
            mo, mc = path[:-1], path[1:]
            cols["open"].append(_round(mo))
            cols["close"].append(_round(mc))
            cols["high"].append(_round(np.maximum(mo, mc)))
            cols["low"].append(_round(np.minimum(mo, mc)))
            vol = np.full(m, daily["volume"][d] / m).round(-2) if daily["volume"][d] else np.zeros(m)
            cols["volume"].append(vol)
            cols["turnover"].append(_round(vol * mc))
            times.extend(day_minutes)
        out = {k: np.concatenate(v) for k, v in cols.items()}
        out["trade_date"] = np.array(times, dtype="int64")
        return out


def _futures_daily(market, index_cols, listed, last, multiplier_noise=0.002):
    lo, hi = market.at(listed), market.at(last) + 1
    hi = min(hi, len(market.days))
    sl = slice(lo, hi)
    basis = 1 + market.rng.normal(-0.002, multiplier_noise, hi - lo)
    close = _round(index_cols["close"][sl] * basis)
    opn = _round(index_cols["open"][sl] * basis)
    high = _round(np.maximum(index_cols["high"][sl] * basis, np.maximum(opn, close)))
    low = _round(np.minimum(index_cols["low"][sl] * basis, np.minimum(opn, close)))
    settle = _round((close * 2 + high + low) / 4)
    prev_settle = np.concatenate([[settle[0]], settle[:-1]])
    prev_close = np.concatenate([[close[0]], close[:-1]])
    n = hi - lo
    vol = market.rng.uniform(5e4, 1.5e5, n).round()
    oi = market.rng.uniform(1e5, 2e5, n).round()
    return {"trade_date": market.day_ns[sl], "open": opn, "high": high, "low": low, "close": close,
            "high_limit": _round(prev_settle * 1.1), "low_limit": _round(prev_settle * 0.9), "volume": vol,
            "turnover": _round(vol * close * 300), "open_interest": oi, "settle": settle,
            "prev_settle": prev_settle, "prev_close": prev_close, "avg_price": _round((high + low) / 2),
            "buy_margin": np.full(n, 0.12), "sell_margin": np.full(n, 0.12)}


def _instrument(**fields):
    record = {"listed_date": None, "de_listed_date": FAR_FUTURE, "round_lot": 100, "contract_multiplier": 1,
              "margin": 1.0, "account_type": "STOCK", "board_type": "MainBoard", "status": "Active",
              "underlying_symbol": None}
    record.update(fields)
    return record


def _exchange(order_book_id):
    return "XSHG" if order_book_id.endswith("XSHG") else "XSHE"


def _hq(order_book_id):
    code, _, ex = order_book_id.partition(".")
    return ("SH" if ex == "XSHG" else "SZ"), code


def build_market():
    """Every table of the sample market: {store: {table name: columns}} with
    the instrument records and the calendar."""
    from corvane.mod.loomtide.data.extra_bcolz_store import TABLE_FIELDS  # noqa: F401 (schemas)

    market = _Market()
    bars = {k: {} for k in ("daily", "minute", "daily_fund", "daily_futures", "minute_futures", "daily_repo",
                            "minute_repo", "daily_option", "minute_option")}
    instruments = []

    for order_book_id, name, start, limit, listed in STOCKS:
        cols = market.stock_daily(order_book_id, start, limit)
        bars["daily"][order_book_id] = cols
        minute = market.minutes(cols)
        minute["factor"] = np.full(len(minute["trade_date"]), cols["factor"][-1])
        minute["is_paused"] = np.zeros(len(minute["trade_date"]), dtype="i8")
        bars["minute"][order_book_id] = minute
        market_hq, symbol_hq = _hq(order_book_id)
        instruments.append(_instrument(
            order_book_id=order_book_id, symbol=name, type="stock", exchange=_exchange(order_book_id),
            listed_date=datetime.datetime.fromisoformat(listed), special_type="ST" if order_book_id == ST_STOCK
            else "Normal", board_type="GEM" if order_book_id.startswith("300") else "MainBoard",
            market_hq=market_hq, symbol_hq=symbol_hq))

    index_cols = {}
    for order_book_id, name, start in INDEXES:
        cols = market.index_daily(start)
        index_cols[order_book_id] = cols
        bars["daily"][order_book_id] = cols
        minute = market.minutes(cols)
        bars["minute"][order_book_id] = minute
        market_hq, symbol_hq = _hq(order_book_id)
        instruments.append(_instrument(order_book_id=order_book_id, symbol=name, type="index",
                                       exchange=_exchange(order_book_id), round_lot=1,
                                       listed_date=datetime.datetime(2005, 4, 8), market_hq=market_hq,
                                       symbol_hq=symbol_hq))
    for alias, order_book_id in INDEX_ALIASES:
        for folder in ("daily", "minute"):
            bars[folder][alias] = bars[folder][order_book_id]
        record = dict(next(r for r in instruments if r["order_book_id"] == order_book_id))
        record["order_book_id"] = alias
        instruments.append(record)

    for order_book_id, family, index_id, listed, last in FUTURES:
        cols = _futures_daily(market, index_cols[index_id], listed, last)
        bars["daily_futures"][order_book_id] = cols
        if pd.Timestamp(last) >= market.minute_days[0]:
            day_cols = {k: np.concatenate([np.full(len(market.days) - len(cols["close"]), np.nan), v])
                        for k, v in cols.items() if k in ("open", "high", "low", "close", "volume")}
            minute = market.minutes(day_cols)
            keep = minute["trade_date"] <= _ns(last) + DAY_NS
            minute = {k: v[keep] for k, v in minute.items()}
            minute["open_interest"] = np.full(len(minute["trade_date"]), cols["open_interest"][-1])
            bars["minute_futures"][order_book_id] = minute
        multiplier = 300 if family in ("IF", "IH") else 200
        instruments.append(_instrument(
            order_book_id=order_book_id, symbol=order_book_id, type="futures", exchange="CCFX",
            listed_date=datetime.datetime.fromisoformat(listed), de_listed_date=datetime.datetime.fromisoformat(last),
            maturity_date=datetime.datetime.fromisoformat(last), round_lot=1, contract_multiplier=multiplier,
            margin=0.12, account_type="FUTURE", underlying_symbol=family, underlying_order_book_id=index_id,
            futures_variety_code=family, futures_variety_name={"IF": "沪深300股指", "IH": "上证50股指",
                                                                  "IC": "中证500股指"}[family],
            transaction_fee=0.000023, min_price_change=0.2, open_fee=0.000023, close_fee=0.000023,
            close_today_fee=0.00023, market_hq="CFFEX", symbol_hq=order_book_id))

    order_book_id, family, variety, start, listed, last = COMMODITY
    lo = market.at(listed)
    sub = market.index_daily(start)
    cols = {k: v[lo:] for k, v in sub.items() if k in ("trade_date", "open", "high", "low", "close", "volume")}
    cols["settle"] = _round((cols["close"] * 2 + cols["high"] + cols["low"]) / 4)
    cols["prev_settle"] = np.concatenate([[cols["settle"][0]], cols["settle"][:-1]])
    cols["prev_close"] = np.concatenate([[cols["close"][0]], cols["close"][:-1]])
    cols["volume"] = market.rng.uniform(1e5, 5e5, len(cols["close"])).round()
    cols["open_interest"] = market.rng.uniform(1e6, 2e6, len(cols["close"])).round()
    bars["daily_futures"][order_book_id] = cols
    full = {k: np.concatenate([np.full(lo, np.nan), v]) for k, v in cols.items() if k != "trade_date"}
    minute = market.minutes(full, night=True)
    minute["open_interest"] = np.full(len(minute["trade_date"]), cols["open_interest"][-1])
    bars["minute_futures"][order_book_id] = minute
    instruments.append(_instrument(
        order_book_id=order_book_id, symbol="螺纹2410", type="futures", exchange="XSGE",
        listed_date=datetime.datetime.fromisoformat(listed), de_listed_date=datetime.datetime.fromisoformat(last),
        maturity_date=datetime.datetime.fromisoformat(last), round_lot=1, contract_multiplier=10, margin=0.09,
        account_type="FUTURE", underlying_symbol=family, futures_variety_code=family, futures_variety_name=variety,
        transaction_fee=0.0001, min_price_change=1.0, open_fee=0.0001, close_fee=0.0001, close_today_fee=0.0001,
        night_trading=True, market_hq="SHFE", symbol_hq=order_book_id.lower()))

    fund_cols = {}
    for order_book_id, name, kind, start in FUNDS:
        cols = market.stock_daily(order_book_id, start, 0.1)
        cols.pop("is_st")
        fund_cols[order_book_id] = cols
        bars["daily_fund"][order_book_id] = cols
        minute = market.minutes(cols)
        minute["factor"] = np.ones(len(minute["trade_date"]))
        minute["is_paused"] = np.zeros(len(minute["trade_date"]), dtype="i8")
        bars["minute"][order_book_id] = minute
        market_hq, symbol_hq = _hq(order_book_id)
        instruments.append(_instrument(order_book_id=order_book_id, symbol=name, type=kind,
                                       exchange=_exchange(order_book_id), listed_date=datetime.datetime(2005, 2, 23),
                                       market_hq=market_hq, symbol_hq=symbol_hq))

    order_book_id, name, rate = REPO
    n = len(market.days)
    r = _round(rate + np.abs(market.rng.normal(0, 0.4, n)))
    repo = {"trade_date": market.day_ns, "open": r, "high": _round(r * 1.2), "low": _round(r * 0.8), "close": r,
            "prev_close": np.concatenate([[rate], r[:-1]]), "volume": market.rng.uniform(1e9, 3e9, n).round(-3),
            "factor": np.ones(n), "quote_rate": np.zeros(n)}
    repo["turnover"] = repo["volume"] * 100
    bars["daily_repo"][order_book_id] = repo
    bars["minute_repo"][order_book_id] = market.minutes(repo)
    instruments.append(_instrument(order_book_id=order_book_id, symbol=name, type="REPO", exchange="XSHG",
                                   listed_date=datetime.datetime(2006, 5, 8), round_lot=10, market_hq="SH",
                                   symbol_hq="204001"))

    etf = fund_cols["510050.XSHG"]
    lo = market.at(OPTION_LISTED)
    for order_book_id, name, kind, strike in OPTIONS:
        spot = etf["close"][lo:]
        intrinsic = np.maximum(spot - strike, 0) if kind == "C" else np.maximum(strike - spot, 0)
        m = len(spot)
        time_value = np.linspace(0.12, 0.02, m) * (1 + market.rng.normal(0, 0.05, m))
        close = np.round(intrinsic + np.abs(time_value), 4)
        opn = np.round(close * (1 + market.rng.normal(0, 0.02, m)), 4)
        high, low = np.maximum(opn, close) * 1.02, np.minimum(opn, close) * 0.98
        settle = close
        prev = np.concatenate([[settle[0]], settle[:-1]])
        vol = market.rng.uniform(1e4, 5e4, m).round()
        daily = {"date": market.day_ns[lo:], "prev_settle": prev, "open": opn, "high": np.round(high, 4),
                 "low": np.round(low, 4), "close": close, "settle": settle, "prev_close": prev, "volume": vol,
                 "turnover": np.round(vol * close * 10000, 2)}
        bars["daily_option"][order_book_id] = daily
        full = {k: np.concatenate([np.full(lo, np.nan), daily[k]]) for k in ("open", "high", "low", "close", "volume")}
        minute = market.minutes(full)
        minute["prev_close"] = np.repeat(prev[-MINUTE_DAYS:], 240)
        bars["minute_option"][order_book_id] = minute
        instruments.append(_instrument(
            order_book_id=order_book_id, symbol=name, type="Option", exchange="XSHG",
            listed_date=datetime.datetime.fromisoformat(OPTION_LISTED),
            de_listed_date=datetime.datetime.fromisoformat(OPTION_EXPIRY),
            expiry_date=datetime.datetime.fromisoformat(OPTION_EXPIRY), maturity_date=datetime.datetime.fromisoformat(
                OPTION_EXPIRY), round_lot=1, contract_multiplier=10000, margin=1.0, account_type="OPTION",
            underlying_symbol="510050.XSHG", underlying_order_book_id="510050.XSHG",
            option_type=kind, strike_price=strike, exercise_type="E", open_fee=1.3, close_fee=1.3,
            close_today_fee=0.0, market_hq="SHOP", symbol_hq=order_book_id))

    extras = _extras(market, bars, fund_cols)
    dividends = {DIVIDEND[0]: [(_ns(DIVIDEND[1]), DIVIDEND[2], 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0)],
                 SPLIT[0]: [(_ns(SPLIT[1]), 0.0, 0.0, SPLIT[2], 0.0, 0.0, 0.0, 0.0, 1.0 / SPLIT[2])]}
    return {"days": market.day_ns, "bars": bars, "instruments": instruments, "extras": extras,
            "dividends": dividends}


def _extras(market, bars, fund_cols):
    stocks = [s[0] for s in STOCKS]
    d = market.day_ns
    quarter = d[::60]
    extras = {k: {} for k in ("index_stocks", "symbol_industry", "concept_stocks", "industry_stocks",
                              "index_weight", "mtss", "money_flow", "fund_net_value")}

    def text_dates(values):
        return np.array([str(int(v)) for v in values])

    def members(index_id, pool, key):
        dates, ids = [], []
        for q in quarter:
            for s in pool:
                dates.append(q)
                ids.append(s)
        extras[key][index_id] = {"date": text_dates(dates), "order_book_id": np.array(ids)}

    members("000300.XSHG", stocks[:10], "index_stocks")
    members("000016.XSHG", [s for s in stocks if s.endswith("XSHG") and s != ST_STOCK], "index_stocks")
    members("000905.XSHG", [ST_STOCK, SUSPENDED, "002415.XSHE"], "index_stocks")
    members("GN001", ["000001.XSHE", "600000.XSHG", "600036.XSHG", "601988.XSHG"], "concept_stocks")
    members("GN002", ["300750.XSHE", "002415.XSHE"], "concept_stocks")

    industries = {"000001.XSHE": ("801780", "银行"), "600000.XSHG": ("801780", "银行"),
                  "600036.XSHG": ("801780", "银行"), "601988.XSHG": ("801780", "银行"),
                  "000002.XSHE": ("801180", "房地产"), "000858.XSHE": ("801120", "食品饮料"),
                  "600519.XSHG": ("801120", "食品饮料"), "002415.XSHE": ("801080", "电子"),
                  "300750.XSHE": ("801730", "电力设备"), "601318.XSHG": ("801790", "非银金融"),
                  "000166.XSHE": ("801790", "非银金融"), ST_STOCK: ("801230", "综合")}
    for s, (code, name) in industries.items():
        extras["symbol_industry"][s] = {"date": np.array([d[0]], dtype="i8"), "industry_code": np.array([code]),
                                        "industry_name": np.array([name]), "industry_level": np.array([1])}
    by_code = {}
    for s, (code, _) in industries.items():
        by_code.setdefault(code, []).append(s)
    for code, pool in by_code.items():
        extras["industry_stocks"][code] = {"date": np.repeat(quarter, len(pool)).astype("i8"),
                                           "order_book_id": np.array(pool * len(quarter))}

    pool = stocks[:10]
    w = np.arange(len(pool), 0, -1, dtype=float)
    w = np.round(w / w.sum(), 6)
    extras["index_weight"]["000300.XSHG"] = {"date": np.repeat(quarter, len(pool)).astype("i8"),
                                             "order_book_id": np.array(pool * len(quarter)),
                                             "weight": np.tile(w, len(quarter))}
    for s in ("000001.XSHE", "600519.XSHG"):
        n = len(d)
        bal = np.round(np.cumsum(market.rng.uniform(-1e7, 1e7, n)) + 5e9, 2)
        extras["mtss"][s] = {"date": d.astype("i8"), "margin_balance": bal,
                             "buy_value": np.round(market.rng.uniform(1e8, 5e8, n), 2),
                             "refund_value": np.round(market.rng.uniform(1e8, 5e8, n), 2),
                             "short_balance": np.round(market.rng.uniform(1e6, 1e7, n), 2),
                             "short_sell_volume": market.rng.uniform(1e4, 1e5, n).round(),
                             "short_refund_volume": market.rng.uniform(1e4, 1e5, n).round(),
                             "total_balance": bal + 1e7}
        inflow = np.round(market.rng.uniform(1e8, 1e9, n), 2)
        outflow = np.round(market.rng.uniform(1e8, 1e9, n), 2)
        extras["money_flow"][s] = {"date": d.astype("i8"), "inflow": inflow, "outflow": outflow,
                                   "net_inflow": inflow - outflow, "main_net_inflow": np.round((inflow - outflow) / 2, 2)}
    for s, cols in fund_cols.items():
        nav = np.round(cols["close"] * (1 + market.rng.normal(0, 0.001, len(d))), 4)
        extras["fund_net_value"][s] = {"date": d.astype("i8"), "unit_net_value": nav,
                                       "acc_net_value": np.round(nav + 0.5, 4)}
    return extras


def _write(root, market_data, say):
    from corvane.mod.loomtide.data.extra_bcolz_store import TABLE_FIELDS
    from corvane.mod.loomtide.data.instrument_store import dump_records
    from corvane.mod.loomtide.data.local_tables import write_table
    from corvane.mod.stock.data.dividend_store import FIELDS as DIVIDEND_FIELDS
    from corvane.mod.stock.data.stock_bar_data_store import FOLDER_FIELDS

    os.makedirs(root)
    days = market_data["days"]
    write_table(os.path.join(root, "trading_dates.bcolz"), np.rec.fromarrays([days], names=["trade_date"]))
    say("trading_dates.bcolz: %d trading days, %s to %s"
        % (len(days), pd.Timestamp(days[0]).date(), pd.Timestamp(days[-1]).date()))
    for folder, tables in market_data["bars"].items():
        fields = FOLDER_FIELDS[folder]
        os.makedirs(os.path.join(root, folder))
        rows = 0
        for order_book_id, cols in tables.items():
            n = len(cols[fields[0]])
            write_table(os.path.join(root, folder, order_book_id), _rows(fields, cols, n))
            rows += n
        say("%s: %d instruments, %d bars" % (folder, len(tables), rows))
    os.makedirs(os.path.join(root, "dividends"))
    for order_book_id, records in market_data["dividends"].items():
        dtype = [("dt", "i8")] + [(f, "f8") for f in DIVIDEND_FIELDS[1:]]
        write_table(os.path.join(root, "dividends", order_book_id), np.array(records, dtype=dtype))
    say("dividends: %d stocks" % len(market_data["dividends"]))
    for table, keyed in market_data["extras"].items():
        fields = TABLE_FIELDS[table]
        os.makedirs(os.path.join(root, table))
        for key, cols in keyed.items():
            arrays = [np.asarray(cols[f]) for f in fields]
            write_table(os.path.join(root, table, key), np.rec.fromarrays(arrays, names=fields))
        say("%s: %d tables" % (table, len(keyed)))
    dump_records(os.path.join(root, "instruments.pk"), market_data["instruments"])
    say("instruments.pk: %d instruments" % len(market_data["instruments"]))


_FUND_PREFIXES = ("5", "15", "16", "18")


def bar_folders(record):
    """The (daily, minute) bar folders in which the data source looks for an
    instrument's bars: by its type, then by its code."""
    kind = record.get("type")
    if kind == "futures":
        return "daily_futures", "minute_futures"
    if kind == "Option":
        return "daily_option", "minute_option"
    if record["order_book_id"].startswith(_FUND_PREFIXES):
        return "daily_fund", "minute"
    if kind == "REPO":
        return "daily_repo", "minute_repo"
    return "daily", "minute"


def write_market(info_path, instruments, daily, minute=None):
    """Writes a small market of one's own into ``info_path``/"stock":
    ``instruments`` are instrument records (dicts), ``daily`` and ``minute``
    map an order book id to its bars (structured arrays keyed by
    "trade_date", or "date" for daily option bars). The calendar is the set
    of days with a daily bar. Returns the data-source folder."""
    from corvane.mod.loomtide.data.instrument_store import dump_records
    from corvane.mod.loomtide.data.local_tables import write_table
    from corvane.mod.stock.data.stock_bar_data_store import FOLDER_FIELDS

    root = os.path.join(info_path, "stock")
    os.makedirs(root)
    by_id = {r["order_book_id"]: r for r in instruments}
    days = set()
    for unit, bars in ((0, daily), (1, minute or {})):
        for order_book_id, rows in bars.items():
            folder = bar_folders(by_id[order_book_id])[unit]
            fields = FOLDER_FIELDS[folder]
            key = rows.dtype.names[0]
            columns = {(fields[0] if name == key else name): rows[name] for name in rows.dtype.names}
            os.makedirs(os.path.join(root, folder), exist_ok=True)
            write_table(os.path.join(root, folder, order_book_id), _rows(fields, columns, len(rows)))
            if unit == 0:
                days.update((np.asarray(rows[key], dtype="int64") // DAY_NS * DAY_NS).tolist())
    calendar = np.array(sorted(days), dtype="int64")
    write_table(os.path.join(root, "trading_dates.bcolz"), np.rec.fromarrays([calendar], names=["trade_date"]))
    dump_records(os.path.join(root, "instruments.pk"), instruments)
    return root


def build(info_path, force=False, say=None):
    """Writes the sample market into ``info_path``/"stock"; an existing,
    non-empty data set is kept unless ``force``. Returns the data-source folder."""
    say = say or (lambda line: None)
    target = os.path.join(info_path, "stock")
    # An empty folder (what the data source makes over no market) holds nothing to keep.
    if os.path.exists(target) and not force and (not os.path.isdir(target) or os.listdir(target)):
        say("sample data present at %s" % target)
        return target
    os.makedirs(info_path, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".stock-", dir=info_path)
    try:
        _write(os.path.join(work, "stock"), build_market(), say)
        if os.path.exists(target):
            shutil.rmtree(target)
        os.rename(os.path.join(work, "stock"), target)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    say("sample data written to %s" % target)
    return target


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write the sample market into the local data layout.")
    parser.add_argument("info_path", nargs="?", help="root of the local data (default: the settings' INFO_PATH)")
    parser.add_argument("--force", action="store_true", help="replace an existing data set")
    parser.add_argument("--quiet", action="store_true", help="print nothing")
    args = parser.parse_args(argv)
    info_path = args.info_path
    if info_path is None:
        from corvane.mod.loomtide import setting
        info_path = setting.INFO_PATH
    build(os.path.abspath(info_path), force=args.force, say=None if args.quiet else print)
    return 0


if __name__ == "__main__":
    sys.exit(main())
