"""Speed of reading bars through the bar map: 5,000 instruments over 240 bar
times of a daily run, reading close, last, volume, high_limit and is_st of
every instrument at every bar time, for the native BarMap and BarObject
against plain Python classes doing the same work over the same in-memory
data proxy, and against reading the raw record dicts directly.

    PYTHONPATH=. python3 bench/bench_bars.py [--instruments N] [--steps N] [--repeat N]
"""
import argparse
import gc
import os

# Idle BLAS threads spin on the cores this single-threaded loop runs beside.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd
import six

from ltengine.const import RUN_TYPE
from ltengine.data.memory_data_source import DAY_NS, MemoryDataSource
from ltengine.environment import Environment
from ltengine.utils import patch_user_exc
from ltengine.utils.logger import system_log

from corvane.mod.stock.bar import NANDict, BarMap
from corvane.mod.stock.data.data_proxy import DataProxy
from corvane.mod.stock.model import (INST_TYPE_IN_FUTURE_ACCOUNT, INST_TYPE_IN_OPTION_ACCOUNT, INSTRUMENT_TYPE,
                                     Instrument)
from corvane.mod.stock.utils.i18n import gettext as _

from _timing import timed


# --- the plain-Python baseline --------------------------------------------------

def _get(record, name, default):
    # Dict records and structured rows alike.
    try:
        return record[name]
    except (KeyError, ValueError):
        return default


class PyBarObject(object):
    def __init__(self, instrument, data, dt=None):
        self._dt = dt
        self._data = data if data is not None else NANDict
        self._prev_close = None
        self._prev_settlement = None
        self._basis_spread = None
        self._instrument = instrument

    @property
    def daily_bar(self):
        env = Environment.get_instance()
        if env.config.base.frequency == "1d":
            return self
        return env.data_proxy.get_bar(self.symbol, env.calendar_dt, "1d")

    @property
    def open(self):
        return self._data["open"]

    @property
    def close(self):
        return self._data["close"]

    @property
    def high_limit(self):
        try:
            v = self._data["high_limit"]
        except (KeyError, ValueError):
            v = _get(self.daily_bar._data, "high_limit", 0)
        return v if v != 0 else np.nan

    @property
    def last(self):
        if self._instrument.enum_type in INST_TYPE_IN_OPTION_ACCOUNT:
            return self.open
        if Environment.get_instance().config.base.frequency == "1d":
            return self.open
        return self.close

    @property
    def volume(self):
        return self._data["volume"]

    @property
    def symbol(self):
        return self._instrument.order_book_id

    @property
    def is_st(self):
        if self._instrument.enum_type in INST_TYPE_IN_FUTURE_ACCOUNT:
            return False
        env = Environment.get_instance()
        if env.config.base.frequency == "1m":
            return env.data_proxy._data_source.is_st(self._instrument.order_book_id, self._data["trade_date"]) == 1
        return int(_get(self._data, "is_st", 0)) == 1


class PyBarMap(object):
    def __init__(self, data_proxy, frequency):
        self._data_proxy = data_proxy
        self._frequency = frequency
        self._dt = None
        self._cache = {}

    def update_dt(self, dt):
        self._dt = dt
        self._cache.clear()

    def __getitem__(self, key):
        if not isinstance(key, six.string_types):
            raise patch_user_exc(ValueError("invalid key {} (use order_book_id please)".format(key)))
        instrument = self._data_proxy.instruments(key)
        if instrument is None:
            raise patch_user_exc(ValueError("invalid order book id or symbol: {}".format(key)))
        order_book_id = instrument.order_book_id
        try:
            return self._cache[order_book_id]
        except KeyError:
            try:
                bar = self._data_proxy.get_bar(order_book_id, self._dt, self._frequency)
            except Exception:
                system_log.exception(_("id_or_symbols {} does not exist").format(key))
                raise patch_user_exc(KeyError(_("id_or_symbols {} does not exist").format(key)))
            if bar is None:
                return PyBarObject(instrument, NANDict, self._dt)
            self._cache[order_book_id] = bar
            return bar

    @property
    def dt(self):
        return self._dt


class PyDataProxy(DataProxy):
    """The same data proxy, handing out the Python bar objects."""

    def get_bar(self, order_book_id, dt, frequency):
        instrument = self._instruments.get(order_book_id) or self.instruments(order_book_id)
        if instrument is None:
            return None
        record = self._data_source.get_bar(instrument, dt, frequency)
        if record is None:
            return None
        return PyBarObject(instrument, record)


# --- the market ----------------------------------------------------------------------

FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit",
          "prev_close", "turnover", "is_st"]


def make_market(n_instruments, n_steps):
    days = pd.bdate_range("2023-01-02", periods=n_steps)
    rng = np.random.default_rng(7)
    ids = ["%06d.XSHE" % i for i in range(n_instruments)]
    instruments = [Instrument({"order_book_id": i, "symbol": "S%s" % i, "type": "CS",
                               "enum_type": INSTRUMENT_TYPE.CS}) for i in ids]
    dtype = [(f, "i8" if f == "trade_date" else "f8") for f in FIELDS]
    daily = {}
    for order_book_id in ids:
        close = 10 + rng.standard_normal(n_steps).cumsum() * 0.1
        bars = np.zeros(n_steps, dtype=dtype)
        bars["trade_date"] = days.as_unit("ns").asi8
        for f in ("open", "high", "low", "close", "prev_close"):
            bars[f] = close
        bars["high_limit"] = close * 1.1
        bars["low_limit"] = close * 0.9
        bars["volume"] = rng.integers(0, 10000, n_steps)
        bars["turnover"] = bars["volume"] * close
        bars["is_st"] = rng.random(n_steps) < 0.02
        daily[order_book_id] = bars
    source = MemoryDataSource(instruments, daily, records="dict")
    for instrument in instruments:  # build the stores' indexes before timing
        source.get_bar(instrument, days[0], "1d")
    return source, ids, [d.to_pydatetime() for d in days]


def read_through(bar_map, ids, steps):
    for dt in steps:
        bar_map.update_dt(dt)
        for order_book_id in ids:
            bar = bar_map[order_book_id]
            bar.close
            bar.last
            bar.volume
            bar.high_limit
            bar.is_st


def read_raw(source, ids, steps):
    index = source._indexes["d"]
    for dt in steps:
        t = pd.Timestamp(dt).value // DAY_NS
        for order_book_id in ids:
            record = index[order_book_id][t]
            record["close"]
            record["open"]
            record["volume"]
            record["high_limit"]
            record.get("is_st", 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--instruments", type=int, default=5000)
    parser.add_argument("--steps", type=int, default=240)
    parser.add_argument("--repeat", type=int, default=3, help="best of this many rounds")
    args = parser.parse_args()

    source, ids, steps = make_market(args.instruments, args.steps)
    gc.freeze()  # the market is set-up data the collector need not walk
    env = Environment({"base": {"frequency": "1d", "run_type": RUN_TYPE.BACKTEST}})
    env.data_source = source
    env.universe = ids
    native_proxy, python_proxy = DataProxy(source), PyDataProxy(source)
    configs = [("daily run", env.config)]
    best = {}

    def keep(key, seconds):
        best[key] = min(best.get(key, seconds), seconds)

    # Rounds alternate the contenders, so a slow spell of the machine hits both.
    for _ in range(args.repeat):
        keep("raw", timed(read_raw, source, ids, steps))
        for label, config in configs:
            env.config = config
            env.data_proxy = native_proxy
            keep((label, "native"), timed(read_through, BarMap(native_proxy, "1d"), ids, steps))
            env.data_proxy = python_proxy
            keep((label, "python"), timed(read_through, PyBarMap(python_proxy, "1d"), ids, steps))

    reads = len(ids) * len(steps)
    print("%d instruments x %d bar times of a daily run, reading close, last, volume, high_limit and is_st "
          "(best of %d)" % (len(ids), len(steps), args.repeat))
    print("raw record dicts:          %7.3f s (%.2f us per instrument and bar time)"
          % (best["raw"], best["raw"] / reads * 1e6))
    for label, _ in configs:
        native, python = best[(label, "native")], best[(label, "python")]
        print("%s:" % label)
        print("  native BarMap/BarObject: %7.3f s (%.2f us)" % (native, native / reads * 1e6))
        print("  Python BarMap/BarObject: %7.3f s (%.2f us)" % (python, python / reads * 1e6))
        print("  Python / native: %.2fx   native / raw dicts: %.2fx" % (python / native, native / best["raw"]))
        # Both sides read the same cold records (one per instrument and bar
        # time); what each spends beyond that is its own work and the stand-ins'.
        print("  beyond the raw record reads, Python / native: %.2fx"
              % ((python - best["raw"]) / (native - best["raw"])))
    Environment.del_instance()


if __name__ == "__main__":
    main()
