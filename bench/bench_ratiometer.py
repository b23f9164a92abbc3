"""Speed of the performance-measure calculator, native against baselines in
the same run.

(a) Batch: all 38 measures of a 2,500-day value list against 1 and against 3
    benchmark indexes. Baselines: a plain-Python calculator with the same
    rules, and a vectorised numpy computation of the same 38 values.
(b) Loading: one benchmark of 2,500 daily bars against a 7,000-day calendar.
    Baseline: pandas (index.strftime, isin, pct_change) building the same
    series.

    PYTHONPATH=. python3 bench/bench_ratiometer.py [--days N] [--repeat R]
"""
import argparse
import copy
import importlib
import math
import os
import sys
import traceback
import warnings

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import pandas as pd

from _timing import best_times

# The tests' helpers come after everything else, so no name of theirs hides a module.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from support.market import ensure_local_market  # noqa: E402

MODULE = "corvane.mod.loomtide.modules.qdcelery_utils.Ratiometer"


# --- market data ----------------------------------------------------------------

def calendar_days(n):
    return [d.strftime("%Y%m%d") for d in pd.bdate_range("1995-01-02", periods=n)]


class Prices(object):
    """A price function over prebuilt frames, so its own cost stays out."""

    def __init__(self):
        self.frames = {}

    def add(self, code, days, closes):
        idx = pd.DatetimeIndex([pd.Timestamp(d) for d in days])
        self.frames[code] = pd.DataFrame({"close": closes}, index=idx)

    def __call__(self, securities, start_date=None, end_date=None, fields=None, fq=None, **kw):
        return self.frames[securities]


def native_module():
    """The calculator module; a module it needs that fails to import stops
    the script rather than being played by a stand-in."""
    return importlib.import_module(MODULE)


# --- plain-Python baseline: the same rules ----------------------------------------

KEYS = ["standard", "win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha", "win_loss_ratio",
        "beta", "sharpe_ratio", "information_ratio", "volatility", "benchmark_volatility", "max_volatility",
        "trade_times", "win_times", "loss_times", "average_loss_yield", "average_win_yield",
        "average_win_loss_ratio", "top5Win_ratio", "beta+", "beta-", "alpha+", "alpha-", "treynor_ratio",
        "kelly_score", "calmar_ratio", "benchmark_annual_yield", "benchmark_yield", "yield", "tracking_error",
        "downside_risk", "sortino", "average_yield", "average_extra_yield", "exceed_annual_yield", "stock_score",
        "futures_score"]
METHODS = dict(zip(KEYS, [
    "calculateStandard", "calculateWinRate", "calculateBenchmarkWinRate", "calculateAnnualizedReturns",
    "calculateMaxDrawdown", "calculateAlpha", "calculateAssetWinLossRatio", "calculateBeta",
    "calculateSharpeRatio", "calculateInformationRatio", "calculateVolatility", "calculateBenchmarkVolatility",
    "calculateMaxVolatility", "calculateTradeTimes", "calculateWinTimes", "calculateLossTimes",
    "calculateAverageLossYield", "calculateAverageWinYield", "calculateAverageWinLossRatio",
    "calculateTopPercentIncomeRatio", "calculateDualBeta", "calculateDualBeta", "calculateDualAlpha",
    "calculateDualAlpha", "calculateTreynorRatio", "calculateKellyScore", "calculateCalmarRatio",
    "calculateBenchAnnuaReturns", "calculateBenchYield", "calculateYield", "calculateTrackingError",
    "calculateDownsideRisk", "calculateSortino", "calculateAverageYield", "calculateAverage_Extra_Yield",
    "calcExceedAnnualYield", "calculateStockScore", "calculateFuturesScore"]))


def measure(key):
    """The measure frame: memo lookup, guard, store."""
    def wrap(fn):
        def method(self, value_list, measure_dict=None):
            try:
                if measure_dict is not None and key in measure_dict:
                    return True, measure_dict[key]
                res = fn(self, value_list, measure_dict)
                if res[0] is True and measure_dict is not None:
                    measure_dict[key] = res[1]
                return res
            except Exception:
                return False, traceback.format_exc()
        return method
    return wrap


def annualize(growth, days):
    p = growth ** (250.0 / days)
    return float("nan") if isinstance(p, complex) else p - 1


class PyRatiometer(object):
    def __init__(self, logger):
        self.index_code_list = []
        self.init_oneIndexData()
        self.init_allIndexData()
        self.logger = logger
        self.calendarDays = None
        self.risk_free_rate = 0.0325
        self.calculate_no_index = False
        self.measure_list = list(KEYS)
        self.measure_function = {k: getattr(self, METHODS[k]) for k in KEYS}

    def _fail(self, error):
        self.logger.warn(error)
        return False, error

    def _combined(self, vl, md, names, combine):
        """combine(*values) of the measures named (methods); the first to fail
        is logged and its error returned."""
        values = []
        for name in names:
            ok, v = getattr(self, name)(vl, measure_dict=md)
            if ok is False:
                return self._fail(name + " error")
            values.append(v)
        return combine(*values)

    # loading
    def init_allIndexData(self):
        self.market_ratio_dict_dict, self.market_price_dict_dict, self.market_price_list_dict = {}, {}, {}
        self.market_value_list_dict, self.market_ratio_list_dict, self.date_list_dict = {}, {}, {}

    def init_oneIndexData(self):
        self.market_ratio_dict, self.market_price_dict = {}, {}
        self.market_price_list, self.market_value_list, self.market_ratio_list, self.date_list = [], [], [], []

    def init_codeIndexData(self, index_code):
        self.market_price_dict_dict[index_code] = self.market_price_dict
        self.market_ratio_dict_dict[index_code] = self.market_ratio_dict
        self.market_price_list_dict[index_code] = self.market_price_list
        self.market_ratio_list_dict[index_code] = self.market_ratio_list
        self.date_list_dict[index_code] = self.date_list

    def load_series(self, code, series, calendar):
        self.init_oneIndexData()
        for ts, close in series.items():
            date = ts.strftime("%Y%m%d")
            if date in calendar:
                self.date_list.append(date)
                self.market_price_dict[date] = close
                self.market_price_list.append((date, close))
        for i in range(1, len(self.date_list)):
            d, p = self.date_list[i], self.date_list[i - 1]
            ratio = (self.market_price_dict[d] - self.market_price_dict[p]) * 1.0 / self.market_price_dict[p]
            self.market_ratio_dict[d] = ratio
            self.market_ratio_list.append((d, ratio))
        self.init_codeIndexData(code)

    def checkAndPreIndexOk(self, index_code):
        for m in (self.date_list_dict, self.market_price_dict_dict, self.market_ratio_dict_dict,
                  self.market_price_list_dict, self.market_ratio_list_dict):
            if index_code not in m:
                return False
        self.market_price_dict = self.market_price_dict_dict[index_code]
        self.market_ratio_dict = self.market_ratio_dict_dict[index_code]
        self.market_price_list = self.market_price_list_dict[index_code]
        self.market_ratio_list = self.market_ratio_list_dict[index_code]
        self.date_list = self.date_list_dict[index_code]
        return True

    def filterItemList(self, value_list, white_dates):
        return [(d, v) for d, v in value_list if d in white_dates]

    def modValueList(self, value_list):
        if self.calculate_no_index:
            return value_list
        target = [p[0] for p in value_list]
        common = set(target) & set(self.date_list)
        if len(common) == len(target) == len(self.date_list):
            return value_list
        self.market_price_list = self.filterItemList(self.market_price_list, common)
        self.market_ratio_list = self.filterItemList(self.market_ratio_list, common)
        aligned = self.filterItemList(value_list, common)
        self.date_list = sorted(list(common))
        return aligned

    def batchMeasure(self, value_list, white_list=(), black_list=(), measure_dict=None):
        try:
            selection = [k for k in (white_list if len(white_list) else self.measure_list) if k not in black_list]
            out = {}
            for code in self.index_code_list:
                if not self.checkAndPreIndexOk(code):
                    self.logger.warn("prepare index not ok,code:%s" % code)
                    continue
                mod = self.modValueList(value_list)
                memo = {} if measure_dict is None else copy.deepcopy(measure_dict)
                for k in selection:
                    if k in black_list or k in memo:
                        continue
                    fn = self.measure_function.get(k)
                    if fn is None:
                        self.logger.warn("unknown function for measure:%s" % k)
                        continue
                    flag, _ = fn(mod, measure_dict=memo)
                    if flag is False:
                        self.logger.warn("calculate measure %s fail-warn" % k)
                result = {}
                for k, v in list(memo.items()):
                    if k not in selection:
                        continue
                    try:
                        result[k] = None if (np.isnan(v) or np.isinf(v)) else float("%.4f" % v)
                    except Exception as e:
                        self.logger.warn("convert measure {} fail-warn: {}.".format(k, e))
                        result[k] = None
                out[code] = result
                out[None] = result
            return True, out
        except Exception:
            return False, traceback.format_exc()

    # helpers and series
    def countCalendarDays(self, start_date, end_date):
        try:
            if self.calendarDays is not None:
                return True, self.calendarDays
            cal = list(self.calendar)
            if start_date not in cal:
                cal.append(start_date)
            if end_date not in cal:
                cal.append(end_date)
            cal = sorted(cal)
            span = cal[cal.index(start_date):cal.index(end_date)]
            if not span:
                return False, "no trading days"
            self.calendarDays = len(span)
            return True, self.calendarDays
        except Exception:
            return False, traceback.format_exc()

    def getRiskFreeRate(self, start_date, end_date):
        return True, self.risk_free_rate

    def getShouyiList(self, value_list, ratio=True, measure_dict=None):
        try:
            key = "RatioList" if ratio is True else "DetaList" if ratio is False else None
            if key and measure_dict is not None and key in measure_dict:
                return True, measure_dict[key]
            out = []
            for i in range(1, len(value_list)):
                d, v = value_list[i]
                pd_, pv = value_list[i - 1]
                out.append(v - pv if ratio is False else (v - pv) * 1.0 / pv)
            if key and measure_dict is not None:
                measure_dict[key] = out
            return True, out
        except Exception:
            return False, traceback.format_exc()

    def getDeltaShouyiList(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "DeltaShouyiList" in measure_dict:
                return True, measure_dict["DeltaShouyiList"]
            ok, r = self.getShouyiList(value_list, measure_dict=measure_dict)
            if ok is False:
                return False, "getShouyiList error"
            diff = np.array(r) - np.array([x[1] for x in self.market_ratio_list])
            if measure_dict is not None:
                measure_dict["DeltaShouyiList"] = list(diff)
            return True, list(diff)
        except Exception:
            return False, traceback.format_exc()

    # return measures
    @measure("yield")
    def calculateYield(self, vl, md):
        total = (float(vl[-1][1]) - float(vl[0][1])) / float(vl[0][1])
        return True, 0.0 if len(vl) <= 1 else total

    def _annual(self, key, lst, md, nested, nested_error, log):
        try:
            if md is not None and key in md:
                return True, md[key]
            md = {} if md is None else md
            if len(lst) <= 1:
                md[key] = 0.0
                return True, 0.0
            growth = 1
            for fn, err in zip(nested, nested_error):
                ok, v = fn(lst, measure_dict=md)
                if ok is False:
                    if log:
                        self.logger.warn(err)
                    return False, err
                growth = growth + v if fn is nested[0] else growth - v
            ok, days = self.countCalendarDays(lst[0][0], lst[-1][0])
            if ok is False:
                if log:
                    self.logger.warn("getTradeDays error")
                return False, "getTradeDays error"
            md[key] = value = annualize(growth, days)
            return True, value
        except Exception:
            return False, traceback.format_exc()

    def calculateAnnualizedReturns(self, vl, measure_dict=None):
        return self._annual("annual_yield", vl, measure_dict, [self.calculateYield], ["getcalculateYield error"], True)

    def calculateBenchAnnuaReturns(self, vl, measure_dict=None):
        return self._annual("benchmark_annual_yield", self.market_price_list, measure_dict,
                            [self.calculateBenchYield], ["getBenchYield error"], True)

    def calcExceedAnnualYield(self, vl, measure_dict=None):
        return self._annual("exceed_annual_yield", vl, measure_dict, [self.calculateYield, self.calculateBenchYield],
                            ["getcalculateYield error", "getBenchYield error"], False)

    @measure("benchmark_yield")
    def calculateBenchYield(self, vl, md):
        p = self.market_price_list
        first = p[0][1]
        total = (float(p[-1][1]) - first) / first
        return True, 0.0 if len(p) <= 1 else total

    @measure("average_yield")
    def calculateAverageYield(self, vl, md):
        ok, r = self.getShouyiList(vl, measure_dict=md)
        return (False, "getShouyiList error") if ok is False else (True, np.mean(r))

    @measure("average_extra_yield")
    def calculateAverage_Extra_Yield(self, vl, md):
        ok, e = self.getDeltaShouyiList(vl, measure_dict=md)
        return (False, "get getDeltaShouyiList error") if ok is False else (True, np.mean(e))

    @measure("standard")
    def calculateStandard(self, vl, md):
        ok, e = self.getDeltaShouyiList(vl, measure_dict=md)
        return (False, "get getDeltaShouyiList error") if ok is False else (True, np.std(e))

    @measure("max_drawdown")
    def calculateMaxDrawdown(self, vl, md):
        values = [p[1] for p in vl]
        peak, dd = values[0], []
        for v in values:
            if v > peak:
                peak = v
            dd.append(1 - v * 1.0 / peak)
        return True, np.max(dd)

    # volatility and ratios
    @staticmethod
    def _deviation(r):
        mean = np.mean(r)
        s = 0
        for x in r:
            s += (x - mean) * (x - mean)
        if len(r) < 2:
            return 0.0
        return math.sqrt(s * 1.0 / (len(r) - 1)) * 250.0 ** 0.5

    @measure("volatility")
    def calculateVolatility(self, vl, md):
        ok, r = self.getShouyiList(vl, measure_dict=md)
        return (False, "getShouyiList error") if ok is False else (True, self._deviation(r))

    @measure("benchmark_volatility")
    def calculateBenchmarkVolatility(self, vl, md):
        return True, self._deviation([x[1] for x in self.market_ratio_list])

    @measure("max_volatility")
    def calculateMaxVolatility(self, vl, md):
        a = [p[1] for p in vl]
        return True, (np.max(a) - np.min(a)) / np.min(a)

    def _excess(self, vl):
        out = []
        for i in range(1, len(vl)):
            d, v = vl[i]
            pd_, pv = vl[i - 1]
            out.append((v - pv) * 1.0 / pv - self.market_ratio_dict[d])
        return out

    @measure("tracking_error")
    def calculateTrackingError(self, vl, md):
        ex = self._excess(vl)
        if not self.countCalendarDays(vl[0][0], vl[-1][0])[0]:
            return False, "no trading days"
        return True, np.std(np.array(ex), axis=0) * 250.0 ** 0.5

    @measure("information_ratio")
    def calculateInformationRatio(self, vl, md):
        ex = self._excess(vl)
        if not self.countCalendarDays(vl[0][0], vl[-1][0])[0]:
            return False, "no trading days"
        a = np.array(ex)
        return True, (np.mean(a) * 250) * 1.0 / (np.std(a) * 250.0 ** 0.5)

    @measure("downside_risk")
    def calculateDownsideRisk(self, vl, md):
        count, total = 0, 0
        for i in range(1, len(vl)):
            d, v = vl[i]
            pd_, pv = vl[i - 1]
            rp = (v - pv) * 1.0 / pv
            count += 1
            m = self.market_ratio_dict[d]
            if rp < m:
                total += (rp - m) ** 2
        return True, math.sqrt(250 * total / count)

    @measure("sortino")
    def calculateSortino(self, vl, md):
        ok, ay = self.calculateAnnualizedReturns(vl, md)
        if ok is False:
            return False, "getAnnualYield error"
        ok, rate = self.getRiskFreeRate(vl[0][0], vl[-1][0])
        if ok is False:
            self.logger.warn("getRiskFreeRate error")
        ok, dr = self.calculateDownsideRisk(vl, md)
        if ok is False:
            return False, "getdownside_risk error"
        return True, (ay - rate) / dr

    @measure("sharpe_ratio")
    def calculateSharpeRatio(self, vl, md):
        ok, vol = self.calculateVolatility(vl)
        if ok is False:
            return False, "calculateVolatility error"
        ok, ay = self.calculateAnnualizedReturns(vl)
        if ok is False:
            return self._fail("calculateAnnualizedReturns error")
        return True, (ay - self.risk_free_rate) * 1.0 / vol

    @measure("calmar_ratio")
    def calculateCalmarRatio(self, vl, md):
        return self._combined(vl, md, ("calculateAnnualizedReturns", "calculateMaxDrawdown"),
                              lambda ay, dd: (True, ay * 1.0 / dd))

    # alpha and beta
    def _beta_meta(self, m, p):
        try:
            arr = np.array([m, p])
            return True, np.cov(arr)[0, 1] * 1.0 / np.var(np.array(m), ddof=1)
        except Exception:
            return False, None

    def _paired(self, vl):
        p, m, dates = [], [], []
        for i in range(1, len(vl)):
            d, v = vl[i]
            pd_, pv = vl[i - 1]
            p.append((v - pv) * 1.0 / pv)
            m.append(self.market_ratio_dict[d])
            dates.append(d)
        return p, m, dates

    def calculateBeta(self, vl, measure_dict=None):
        try:
            if measure_dict is not None and "beta" in measure_dict:
                return True, measure_dict["beta"]
            p, m, _ = self._paired(vl)
            ok, beta = self._beta_meta(m, p)
            if ok is False:
                return self._fail("__calculateBetaMeta error")
            if measure_dict is not None:
                measure_dict["beta"] = beta
            return True, beta
        except Exception:
            return False, None

    def calculateAlpha(self, value_list, market_value_list=None, measure_dict=None):
        try:
            if market_value_list is None:
                market_value_list = self.market_price_list
            if measure_dict is not None and "alpha" in measure_dict:
                return True, measure_dict["alpha"]
            ok, rr = self.calculateAnnualizedReturns(value_list, measure_dict)
            if ok is False:
                return self._fail("calculateAnnualizedReturns error")
            ok, mr = self.calculateAnnualizedReturns(market_value_list)
            if ok is False:
                return self._fail("calculateAnnualizedReturns error")
            ok, beta = self.calculateBeta(value_list, measure_dict)
            if ok is False:
                return False, "calculateBeta error"
            alpha = rr - (self.risk_free_rate + (mr - self.risk_free_rate) * beta)
            if measure_dict is not None:
                measure_dict["alpha"] = alpha
            return True, alpha
        except Exception:
            return False, traceback.format_exc()

    def calculateTreynorRatio(self, vl, measure_dict=None):
        try:
            if measure_dict is not None and "treynor_ratio" in measure_dict:
                return True, measure_dict["treynor_ratio"]
            ok, rr = self.calculateAnnualizedReturns(vl, measure_dict)
            if ok is False:
                return self._fail("calculateAnnualizedReturns error")
            ok, beta = self.calculateBeta(vl, measure_dict)
            if ok is False:
                return False, beta
            score = (rr - self.risk_free_rate) * 1.0 / beta
            if measure_dict is not None:
                measure_dict["treynor_ratio"] = score
            return True, score
        except Exception:
            return False, None

    @staticmethod
    def _split(pairs):
        avg = np.mean([x[1] for x in pairs])
        return [x for x in pairs if x[1] > avg], [x for x in pairs if x[1] <= avg]

    def calculateDualBeta(self, vl, measure_dict=None):
        try:
            if measure_dict is not None and "beta+" in measure_dict and "beta-" in measure_dict:
                return True, (measure_dict["beta+"], measure_dict["beta-"])
            p, m, dates = self._paired(vl)
            pdict = dict(zip(dates, p))
            up, low = self._split(list(zip(dates, m)))
            out = []
            for side in (up, low):
                ok, b = self._beta_meta([x[1] for x in side], [pdict[x[0]] for x in side])
                if ok is False:
                    self.logger.warn("calculateBetaMeta error")
                    return False, None
                out.append(b)
            if measure_dict is not None:
                measure_dict["beta+"], measure_dict["beta-"] = out
            return True, tuple(out)
        except Exception:
            return False, None

    def calculateDualAlpha(self, vl, measure_dict=None):
        try:
            if measure_dict is not None and "alpha+" in measure_dict and "alpha-" in measure_dict:
                return True, (measure_dict["alpha+"], measure_dict["alpha-"])
            values, pairs = {}, []
            for i in range(1, len(vl)):
                d, v = vl[i]
                values[d] = v
                pairs.append((d, self.market_ratio_dict[d]))
            out = []
            for side, err in zip(self._split(pairs), ("calculateAlpha plus error", "calculateAlpha minus error")):
                side = sorted(side, key=lambda x: x[0])
                ok, a = self.calculateAlpha(value_list=[(d, values[d]) for d, _ in side],
                                            market_value_list=[(d, self.market_price_dict[d]) for d, _ in side])
                if ok is False:
                    self.logger.warn(err)
                    return False, None
                out.append(a)
            if measure_dict is not None:
                measure_dict["alpha+"], measure_dict["alpha-"] = out
            return True, tuple(out)
        except Exception:
            return False, traceback.format_exc()

    # win and loss statistics
    @measure("win_rate")
    def calculateWinRate(self, vl, md):
        ok, r = self.getShouyiList(vl, measure_dict=md)
        if ok is False:
            return False, "getShouyiList error"
        wins = [x for x in r if x > 0]
        if len(r) == 0:
            return False, "no shouyi list"
        return True, len(wins) / (len(r) + 0.001)

    @measure("benchmark_win_rate")
    def calculateBenchmarkWinRate(self, vl, md):
        ok, e = self.getDeltaShouyiList(vl, measure_dict=md)
        if ok is False:
            return False, "getDeltaShouyiList error"
        if len(e) == 0:
            return False, "no delta shouyi list"
        return True, len([x for x in e if x > 0]) / len(e)

    @measure("win_times")
    def calculateWinTimes(self, vl, md):
        return True, len([x for x in self.getShouyiList(vl, False, measure_dict=md)[1] if x > 0])

    @measure("loss_times")
    def calculateLossTimes(self, vl, md):
        return True, len([x for x in self.getShouyiList(vl, False, measure_dict=md)[1] if x <= 0])

    @measure("trade_times")
    def calculateTradeTimes(self, vl, md):
        return True, max(len(vl) - 1, 0)

    def _side_mean(self, vl, md, win):
        ok, r = self.getShouyiList(vl, measure_dict=md)
        if ok is False:
            return self._fail("getShouyiList error")
        return True, np.mean([x for x in r if (x > 0 if win else x <= 0)])

    @measure("average_win_yield")
    def calculateAverageWinYield(self, vl, md):
        return self._side_mean(vl, md, True)

    @measure("average_loss_yield")
    def calculateAverageLossYield(self, vl, md):
        return self._side_mean(vl, md, False)

    @measure("average_win_loss_ratio")
    def calculateAverageWinLossRatio(self, vl, md):
        return self._combined(vl, md, ("calculateAverageWinYield", "calculateAverageLossYield"),
                              lambda aw, al: (True, aw * 1.0 / (abs(al) + 1e-06)))

    @measure("win_loss_ratio")
    def calculateAssetWinLossRatio(self, vl, md):
        ok, d = self.getShouyiList(vl, False, measure_dict=md)
        if ok is False:
            return self._fail("getShouyiList error")
        return True, np.sum([x for x in d if x > 0]) * 1.0 / (abs(np.sum([x for x in d if x <= 0])) + 0.001)

    @measure("kelly_score")
    def calculateKellyScore(self, vl, md):
        return self._combined(vl, md, ("calculateWinRate", "calculateAverageWinLossRatio"),
                              lambda w, r: (False, None) if r == 0 else (True, w - (1 - w) * 1.0 / r))

    def calculateTopPercentIncomeRatio(self, vl, percent=0.05, measure_dict=None):
        try:
            key = "top5Win_ratio" if percent > 0 else "Low5WinRatio"
            if measure_dict is not None and key in measure_dict:
                return True, measure_dict[key]
            ok, r = self.getShouyiList(vl, measure_dict=measure_dict)
            if ok is False:
                return self._fail("getShouyiList error")
            if percent > 0:
                s = sorted([x for x in r if x > 0], reverse=True)
            else:
                s = sorted([x for x in r if x <= 0])
            total = np.sum(s)
            m = len(s)
            if m == 0 or total == 0:
                return False, "No Trade list"
            k = min(int(m * abs(percent)), m - 1)
            ratio = sum(s[:k + 1]) * 100.0 / total
            if measure_dict is not None:
                measure_dict[key] = ratio
            return True, ratio
        except Exception:
            return False, traceback.format_exc()

    @measure("stock_score")
    def calculateStockScore(self, vl, md):
        parts = []
        for fn, err in ((self.calculateSharpeRatio, "calculateSharpeRatio error"),
                        (self.calculateYield, "calculateYield error"),
                        (self.calculateBenchYield, "calculateBenchYield error"),
                        (self.calculateVolatility, "calculateVolatility error"),
                        (self.calculateMaxDrawdown, "calculateMaxDrawdown error")):
            ok, v = fn(vl)
            if ok is False:
                return False, err
            parts.append(v)
        s, y, b, v, d = parts
        return True, 0.3 * s + 0.3 * (y - b) + 0.15 * v + 0.25 * d

    @measure("futures_score")
    def calculateFuturesScore(self, vl, md):
        parts = []
        for fn, err in ((self.calculateSharpeRatio, "calculateSharpeRatio error"),
                        (self.calculateAnnualizedReturns, "calculateAnnualizedReturns error"),
                        (self.calculateMaxDrawdown, "calculateMaxDrawdown error")):
            ok, v = fn(vl)
            if ok is False:
                return False, err
            parts.append(v)
        s, a, d = parts
        return True, 0.4 * s + 0.4 * a + 0.2 * d


# --- vectorised numpy baseline: the same 38 values --------------------------------

def numpy_batch(dates, values, indexes, trading_days):
    """dates, values: arrays of the value list; indexes: [(code, dates, closes,
    returns-by-date dict)]; trading_days: the cached count."""
    out = {}
    rf = 0.0325
    s250 = 250.0 ** 0.5
    for code, bdates, closes, rdict in indexes:
        keep = np.isin(dates, bdates)
        if keep.all() and len(bdates) == len(dates):
            d, v = dates, values
            bc = closes
        else:
            d, v = dates[keep], values[keep]
            bc = closes[np.isin(bdates, d)]
        r = np.diff(v) / v[:-1]
        b = np.array([rdict[x] for x in d[1:]])
        e = r - b
        res = {}
        y = v[-1] / v[0] - 1
        by = bc[-1] / bc[0] - 1
        n = trading_days
        ann = lambda g: np.nan if g < 0 else g ** (250.0 / n) - 1
        a, ba = ann(1 + y), ann(1 + by)
        peak = np.maximum.accumulate(v)
        dd = np.max(1 - v / peak)
        vol = np.std(r, ddof=1) * s250
        res.update({"yield": y, "benchmark_yield": by, "annual_yield": a, "benchmark_annual_yield": ba,
                    "exceed_annual_yield": ann(1 + y - by), "average_yield": r.mean(),
                    "average_extra_yield": e.mean(), "standard": e.std(), "max_drawdown": dd,
                    "volatility": vol, "benchmark_volatility": np.std(b, ddof=1) * s250,
                    "max_volatility": (v.max() - v.min()) / v.min(), "tracking_error": e.std() * s250,
                    "information_ratio": e.mean() * 250 / (e.std() * s250)})
        short = np.minimum(r - b, 0)
        down = np.sqrt(250 * np.sum(short * short) / len(r))
        res["downside_risk"] = down
        res["sortino"] = (a - rf) / down
        res["sharpe_ratio"] = (a - rf) / vol
        res["calmar_ratio"] = a / dd
        beta = np.cov(b, r)[0, 1] / np.var(b, ddof=1)
        res["beta"] = beta
        res["alpha"] = a - (rf + (ba - rf) * beta)
        res["treynor_ratio"] = (a - rf) / beta
        up = b > b.mean()
        for mask, kb, ka in ((up, "beta+", "alpha+"), (~up, "beta-", "alpha-")):
            res[kb] = np.cov(b[mask], r[mask])[0, 1] / np.var(b[mask], ddof=1)
            # alpha of the side's own (non-consecutive) days
            sv, sc = v[1:][mask], bc[1:][mask]
            sr = np.diff(sv) / sv[:-1]
            sb = b[mask][1:]
            sbeta = np.cov(sb, sr)[0, 1] / np.var(sb, ddof=1)
            res[ka] = ann(sv[-1] / sv[0]) - (rf + (ann(sc[-1] / sc[0]) - rf) * sbeta)
        wins, losses = r[r > 0], r[r <= 0]
        ch = np.diff(v)
        wr = len(wins) / (len(r) + 0.001)
        awl = wins.mean() / (abs(losses.mean()) + 1e-06)
        res.update({"win_rate": wr, "benchmark_win_rate": np.count_nonzero(e > 0) / len(e),
                    "win_times": np.count_nonzero(ch > 0), "loss_times": np.count_nonzero(ch <= 0),
                    "trade_times": len(v) - 1, "average_win_yield": wins.mean(),
                    "average_loss_yield": losses.mean(), "average_win_loss_ratio": awl,
                    "win_loss_ratio": ch[ch > 0].sum() / (abs(ch[ch <= 0].sum()) + 0.001),
                    "kelly_score": wr - (1 - wr) / awl})
        s = np.sort(wins)[::-1]
        k = min(int(len(s) * 0.05), len(s) - 1)
        res["top5Win_ratio"] = s[:k + 1].sum() * 100.0 / s.sum()
        res["stock_score"] = 0.3 * res["sharpe_ratio"] + 0.3 * (y - by) + 0.15 * vol + 0.25 * dd
        res["futures_score"] = 0.4 * res["sharpe_ratio"] + 0.4 * a + 0.2 * dd
        rounded = {k_: (None if not np.isfinite(x) else float("%.4f" % x)) for k_, x in res.items()}
        out[code] = rounded
        out[None] = rounded
    return out


class Quiet(object):
    def warn(self, text):
        pass

    info = warn


def bench_batch(mod, days, repeat):
    cal = calendar_days(days + 10)
    rng = np.random.default_rng(7)
    prices = Prices()
    codes = ["000300.SH", "000905.SH", "399006.SZ"]
    for c in codes:
        b = rng.normal(0.0003, 0.012, days - 1)
        prices.add(c, cal[:days], (3000.0 * np.concatenate([[1.0], np.cumprod(1 + b)])).tolist())
    r = rng.normal(0.0004, 0.011, days - 1)
    values = (1e6 * np.concatenate([[1.0], np.cumprod(1 + r)])).tolist()
    value_list = list(zip(cal[:days], values))
    mod.getAllTradeDays = lambda market="A": list(cal)
    print("(a) batch of all 38 measures, %d days, best of %d" % (days, repeat))
    for k in (1, 3):
        native = mod.Ratiometer()
        native.hq_api = prices
        native.logger = Quiet()
        native.load(cal[0], cal[days - 1], codes[:k])
        plain = PyRatiometer(Quiet())
        plain.calendar = cal
        for c in codes[:k]:
            plain.load_series(c, prices.frames[c]["close"], set(cal))
        plain.index_code_list = codes[:k]
        nd, nv = np.array(cal[:days]), np.array(values)
        idx = [(c, np.array(native.date_list_dict[c]), np.array([p for _, p in native.market_price_list_dict[c]]),
                native.market_ratio_dict_dict[c]) for c in codes[:k]]
        ok_n, res_n = native.batchMeasure(value_list)
        ok_p, res_p = plain.batchMeasure(value_list)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            res_v = numpy_batch(nd, nv, idx, native.calendarDays)
        assert ok_n and ok_p and res_n == res_p, "native and plain Python disagree"
        for c in codes[:k]:
            for key, x in res_n[c].items():
                y = res_v[c][key]
                assert (x is None) == (y is None) and (x is None or abs(x - y) <= 1e-4 * max(1, abs(x))), (key, x, y)
        t = best_times({
            "python": lambda: plain.batchMeasure(value_list),
            "numpy": lambda: numpy_batch(nd, nv, idx, native.calendarDays),
            "native": lambda: native.batchMeasure(value_list),
        }, repeat)
        print("    %d index%s  python %7.2f ms  numpy %6.2f ms  native %6.2f ms   native/numpy %.2f   "
              "python/native %.1fx" % (k, "" if k == 1 else "es", t["python"] * 1e3, t["numpy"] * 1e3,
                                       t["native"] * 1e3, t["native"] / t["numpy"], t["python"] / t["native"]))
        yield k, t


def pandas_load(series, calendar):
    """The pandas road to the same series."""
    # Object dtype: pandas' own string dtype makes isin several times slower.
    dates = pd.Index(series.index.strftime("%Y%m%d"), dtype=object)
    mask = dates.isin(calendar)
    kept = series[mask]
    kept_dates = dates[mask].tolist()
    closes = kept.tolist()
    ratios = kept.pct_change().tolist()[1:]
    price_dict = dict(zip(kept_dates, closes))
    price_list = list(zip(kept_dates, closes))
    ratio_dict = dict(zip(kept_dates[1:], ratios))
    ratio_list = list(zip(kept_dates[1:], ratios))
    return kept_dates, price_dict, price_list, ratio_dict, ratio_list


def bench_load(mod, bars, cal_days, repeat):
    cal = calendar_days(cal_days)
    days = cal[cal_days - bars:]
    rng = np.random.default_rng(3)
    prices = Prices()
    prices.add("000300.SH", days, (3000.0 * np.cumprod(1 + rng.normal(0, 0.01, bars))).tolist())
    mod.getAllTradeDays = lambda market="A": list(cal)
    native = mod.Ratiometer()
    native.hq_api = prices
    native.logger = Quiet()
    plain = PyRatiometer(Quiet())
    series = prices.frames["000300.SH"]["close"]
    assert native.load(days[0], days[-1]) == (True, "load ok")
    kd, pdict, plist, rdict, rlist = pandas_load(series, list(cal))
    assert native.date_list == kd and native.market_price_list == plist

    t = best_times({
        "pandas": lambda: pandas_load(prices.frames["000300.SH"]["close"], list(cal)),
        "native": lambda: native.load(days[0], days[-1]),
        "python": lambda: plain.load_series("000300.SH", prices.frames["000300.SH"]["close"], set(cal)),
    }, repeat)
    print("(b) benchmark load, %d bars against a %d-day calendar, best of %d" % (bars, cal_days, repeat))
    print("    pandas %6.2f ms  native %6.2f ms  (plain Python walk %6.2f ms)   native/pandas %.2f"
          % (t["pandas"] * 1e3, t["native"] * 1e3, t["python"] * 1e3, t["native"] / t["pandas"]))
    return t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--days", type=int, default=2500)
    ap.add_argument("--calendar", type=int, default=7000)
    ap.add_argument("--repeat", type=int, default=15)
    args = ap.parse_args()
    # Importing the module opens the local market: the sample one when none is there.
    ensure_local_market()
    mod = native_module()
    list(bench_batch(mod, args.days, args.repeat))
    bench_load(mod, args.days, args.calendar, args.repeat)


if __name__ == "__main__":
    main()
