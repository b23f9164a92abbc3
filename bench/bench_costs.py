"""Speed of transaction costs, native against plain Python on the same
framework stand-ins, in the same run.

(a) Fee deciders: every fill priced through get_commission and get_tax, for
    stock fills (StockCommission + StockTax) and futures fills
    (FutureCommission + FutureTax).

    PYTHONPATH=. python3 bench/bench_costs.py [--n N] [--repeat R]
"""
import abc
import argparse
import copy
import os
from collections import defaultdict

# Idle BLAS worker threads only add noise to single-threaded timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import six

from ltengine.const import COMMISSION_TYPE, DEFAULT_ACCOUNT_TYPE, HEDGE_TYPE, SIDE
from ltengine.environment import Environment

from corvane.mod.stock.model import Instrument, PerShare, PerTrade
from corvane.mod.stock.utils.const import POSITION_EFFECT

from _timing import best_times


# =============================================================================
# (a) Fee deciders
# =============================================================================

# --- the plain-Python baseline: the same rules --------------------------------

class PyBaseTax(six.with_metaclass(abc.ABCMeta)):
    @abc.abstractmethod
    def get_tax(self, trade):
        raise NotImplementedError


class PyStockTax(PyBaseTax):
    def __init__(self, rate=None):
        if rate is None:
            self.rate = 0.001
        else:
            self.rate = rate

    def get_tax(self, trade):
        return self.cal_tax(trade.order_book_id, trade.last_price, trade.last_quantity, trade.side)

    def cal_tax(self, symbol, price, amount, side):
        env = Environment.get_instance()
        instrument = env.get_instrument(symbol)
        if instrument.type != "stock":
            return 0
        cost_money = price * amount
        if side == SIDE.SELL:
            return cost_money * self.rate
        return 0


class PyFutureTax(PyBaseTax):
    def __init__(self, rate=0):
        self.rate = rate

    def get_tax(self, trade):
        return 0


class PyBaseCommission(six.with_metaclass(abc.ABCMeta)):
    def __init__(self):
        self.cal_styles = defaultdict(PerShare)

    @abc.abstractmethod
    def get_commission(self, trade):
        raise NotImplementedError

    def set_symbol_cal_style(self, cal_style):
        self.cal_styles[cal_style.symbol] = cal_style

    def get_symbol_cal_style(self, symbol="default"):
        return self.cal_styles[symbol]


class PyStockCommission(PyBaseCommission):
    def __init__(self, multiplier, min_commission=5):
        super(PyStockCommission, self).__init__()
        self.rate = 0.00025
        self.multiplier = multiplier
        self.commission_map = defaultdict(lambda: min_commission)
        self.min_commission = min_commission

    def get_per_trade_cost(self):
        cal_style = self.get_symbol_cal_style()
        if isinstance(cal_style, PerTrade):
            return np.float64(cal_style.values.get("cost", self.min_commission)) * self.multiplier
        return self.min_commission

    def get_rate(self):
        cal_style = self.get_symbol_cal_style()
        if isinstance(cal_style, PerShare):
            return cal_style.values.get("cost", self.rate)
        return self.rate

    def get_min_commission(self):
        cal_style = self.get_symbol_cal_style()
        if isinstance(cal_style, PerShare):
            return cal_style.values.get("min_trade_cost", self.min_commission)
        return self.min_commission

    def get_commission(self, trade):
        order_book_id = trade.order_book_id
        env = Environment.get_instance()
        cal_style = self.get_symbol_cal_style()
        if env.data_proxy.instruments(order_book_id).type == "PublicFund":
            if trade.side == SIDE.BUY:
                rate = env.data_proxy.public_fund_commission(order_book_id, True)
                rate = rate / (1 + rate)
            else:
                rate = env.data_proxy.public_fund_commission(order_book_id, False)
            return trade.last_price * trade.last_quantity * rate * self.multiplier
        if len(cal_style.values) > 0:
            if isinstance(cal_style, PerTrade):
                return self.get_per_trade_cost()
            elif isinstance(cal_style, PerShare):
                self.min_commission = self.get_min_commission()
                self.rate = self.get_rate()
        cost_money = trade.last_price * trade.last_quantity * self.rate * self.multiplier
        if cost_money < self.min_commission:
            return self.min_commission
        return cost_money


_FEE_KEYS = (("open_cost", "open_position_fee"), ("close_cost", "close_position_fee"),
             ("close_today_cost", "close_today_position_fee"))


class PyFutureCommission(PyBaseCommission):
    def __init__(self, multiplier, hedge_type=HEDGE_TYPE.SPECULATION):
        super(PyFutureCommission, self).__init__()
        self.multiplier = multiplier
        self.hedge_type = hedge_type

    def get_commission(self, trade):
        env = Environment.get_instance()
        commission = 0
        instrument = copy.deepcopy(env.get_instrument(trade.order_book_id))
        cal_style = self.get_symbol_cal_style(instrument.futures_variety_code)
        for src, dst in _FEE_KEYS:
            if src in cal_style.values:
                cal_style.values.update({dst: cal_style.values[src]})
        if cal_style.values.get("symbol", "IGNORESYMBOLE") == instrument.futures_variety_code and \
                cal_style.type.upper() == DEFAULT_ACCOUNT_TYPE.FUTURE.name:
            for key in set(cal_style.values.keys()) & set(instrument.__dict__.keys()):
                setattr(instrument, key, cal_style[key])
        account_type = instrument.account_type
        if account_type == "按成交额" or account_type == COMMISSION_TYPE.BY_MONEY:
            if trade.position_effect == POSITION_EFFECT.OPEN:
                commission += trade.last_price * trade.last_quantity * instrument.contract_multiplier * \
                    float(instrument.open_position_fee)
            elif trade.position_effect == POSITION_EFFECT.CLOSE_ONLY_TODAY:
                commission += trade.last_price * trade.close_today_amount * instrument.contract_multiplier * \
                    float(instrument.close_today_position_fee)
            else:
                commission += trade.last_price * (trade.last_quantity - trade.close_today_amount) * \
                    instrument.contract_multiplier * float(instrument.close_position_fee)
                commission += trade.last_price * trade.close_today_amount * instrument.contract_multiplier * \
                    float(instrument.close_today_position_fee)
        else:
            if trade.position_effect == POSITION_EFFECT.OPEN:
                commission += trade.last_quantity * float(instrument.open_position_fee)
            else:
                commission += (trade.last_quantity - trade.close_today_amount) * \
                    float(instrument.close_position_fee)
                commission += trade.close_today_amount * float(instrument.close_today_position_fee)
        return commission


# --- the shared environment and fills --------------------------------------------

class BenchSource(object):
    """Just enough data source for the package's data proxy: its instruments."""

    def __init__(self, instruments):
        self._instruments = instruments

    def get_all_instruments(self):
        return list(self._instruments)


STOCKS = ["%06d.XSHE" % i for i in range(1, 51)]
FUTURES = {
    "IF1906": dict(futures_variety_code="IF", account_type="按成交额", contract_multiplier=300,
                   open_position_fee=0.000023, close_position_fee=0.000023, close_today_position_fee=0.00069),
    "RB1910": dict(futures_variety_code="RB", account_type=COMMISSION_TYPE.BY_VOLUME, contract_multiplier=10,
                   open_position_fee=3.0, close_position_fee=3.0, close_today_position_fee=6.0),
    "CU1908": dict(futures_variety_code="CU", account_type=COMMISSION_TYPE.BY_MONEY, contract_multiplier=5,
                   open_position_fee=0.00005, close_position_fee=0.00005, close_today_position_fee=0.0),
}


def make_env():
    from corvane.mod.stock.data.data_proxy import DataProxy
    env = Environment({"base": {"frequency": "1d"}})
    instruments = [Instrument({"order_book_id": ob, "symbol": ob, "type": "stock", "round_lot": 100})
                   for ob in STOCKS]
    for ob, fields in FUTURES.items():
        instruments.append(Instrument(dict(fields, order_book_id=ob, symbol=ob, type="Future")))
    env.data_proxy = DataProxy(BenchSource(instruments))
    return env


def make_trades(n):
    """n stock and n futures trades: buys and sells alike, futures opening,
    closing and closing only today's part, on the three contracts."""
    from corvane.mod.stock.trade import Trade
    stock, futures = [], []
    effects = [POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_ONLY_TODAY]
    codes = list(FUTURES)
    for i in range(n):
        side = SIDE.BUY if i % 2 else SIDE.SELL
        stock.append(Trade.__from_create__(i, 5.0 + (i % 97) * 0.37, 100 * (1 + i % 30), side,
                                           POSITION_EFFECT.OPEN, STOCKS[i % len(STOCKS)]))
        qty = 1 + i % 7
        futures.append(Trade.__from_create__(i, 3000.0 + i % 113, qty, side, effects[i % 3], codes[i % 3],
                                             close_today_amount=qty // 2))
    return stock, futures


def fee_styles(decider):
    # One user style that applies (replaces a fee), one that only maps keys.
    decider.set_symbol_cal_style(PerShare(symbol="IF", type="future",
                                          values={"symbol": "IF", "open_cost": 0.00003}))
    decider.set_symbol_cal_style(PerShare(symbol="CU", type="future", values={"close_cost": 0.00004}))
    return decider


def bench_fees(n, repeat):
    from corvane.mod.stock.decider.commission import FutureCommission, StockCommission
    from corvane.mod.stock.decider.tax import FutureTax, StockTax

    make_env()
    # The framework prices a fill right after creating its trade, so the trade
    # is in cache; the fills cycle through a pool of trades to keep it so.
    pool = min(n, 1000)
    stock_pool, futures_pool = make_trades(pool)
    stock_trades = [stock_pool[i % pool] for i in range(n)]
    futures_trades = [futures_pool[i % pool] for i in range(n)]
    sides = {
        "native": (StockCommission(1), StockTax(), fee_styles(FutureCommission(1)), FutureTax()),
        "python": (PyStockCommission(1), PyStockTax(), fee_styles(PyFutureCommission(1)), PyFutureTax()),
    }

    # Same numbers from both, fill by fill, before timing anything.
    results = {}
    for name, (sc, st, fc, ft) in sides.items():
        results[name] = ([(sc.get_commission(t), st.get_tax(t)) for t in stock_trades],
                         [(fc.get_commission(t), ft.get_tax(t)) for t in futures_trades])
    assert results["native"] == results["python"], "native and Python fees differ"

    def fills(trades, commission, tax):
        get_commission, get_tax = commission.get_commission, tax.get_tax

        def run():
            for t in trades:
                get_commission(t)
                get_tax(t)
        return run

    env = Environment.get_instance()

    def copies():
        # What every futures fill must do on either side: the instrument's deep copy.
        get_instrument, deepcopy = env.get_instrument, copy.deepcopy
        for t in futures_trades:
            deepcopy(get_instrument(t.order_book_id))

    print("(a) fee deciders, %d fills each, best of %d" % (n, repeat))
    for market, trades, (ci, ti) in (("stock fees", stock_trades, (0, 1)), ("futures fees", futures_trades, (2, 3))):
        runs = {name: fills(trades, d[ci], d[ti]) for name, d in sides.items()}
        if market == "futures fees":
            runs["copy"] = copies
        best = best_times(runs, repeat)
        py, cv = best["python"], best["native"]
        print("    %-13s python %7.1f ms  native %7.1f ms  ratio %.2fx  (%.2f us/fill native)"
              % (market, py * 1e3, cv * 1e3, py / cv, cv / n * 1e6))
        if "copy" in best:
            print("    %-13s the instrument copies alone %7.1f ms (%.2f us/fill): ceiling python / copies %.2fx"
                  % ("", best["copy"] * 1e3, best["copy"] / n * 1e6, py / best["copy"]))
    Environment.del_instance()


# =============================================================================

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=100000, help="fills per market")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    bench_fees(args.n, args.repeat)


if __name__ == "__main__":
    main()
