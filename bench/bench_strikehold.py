"""Speed of the option position StrikeHold against a plain-Python
implementation of the same rules, over the same in-memory environment
(instruments through the data proxy stand-in), in one run.

(a) 100 positions x 10,000 figure reads, a quarter each of `pnl`, `margin`,
    `market_value` and `last_price`. Target: at least 1.5x.
(b) 100,000 alternating opens and closes of 1-5 lots over the 100 positions
    (both legs), the same system Trade objects for both sides, run twice:
    lot sizes drawn independently (the holding wanders and today's parcels
    pile up, so each close's margin reads walk many parcels), and each
    close taking the lots just opened. Target: at least 2x.

Every figure looks the instrument up through the framework at each read
(Environment.get_instance().get_instrument(...)), as the rules require. The
script counts those calls, times the same number of bare calls made from C,
and prints both ratios: the whole path, and the work beyond the framework
calls.

    PYTHONPATH=. python3 bench/bench_strikehold.py [--reads N] [--trades N]
"""
import argparse
import datetime
import random
from collections import deque
from itertools import repeat, starmap

from ltengine.const import DEFAULT_ACCOUNT_TYPE, SIDE
from ltengine.data.memory_data_source import MemoryDataSource
from ltengine.environment import Environment
from ltengine.model.base_position import BasePosition

from corvane.mod.stock.data.data_proxy import DataProxy
from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from corvane.mod.stock.position_model.strikehold import StrikeHold
from corvane.mod.stock.trade import Trade
from corvane.mod.stock.utils.const import POSITION_EFFECT

from _timing import best_of

N_POSITIONS = 100
REPEAT = 5


# --- the plain-Python baseline ---------------------------------------------------------


def _effect_is(effect, member):
    if effect is member:
        return True
    name = getattr(effect, "_name_", None)
    if name is not None:
        return name == member._name_
    return effect == member


class PyStrikeHold(BasePosition):
    __abandon_properties__ = []

    def __init__(self, order_book_id):
        super(PyStrikeHold, self).__init__(order_book_id)
        self._buy_old_holding_list = []
        self._sell_old_holding_list = []
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_avg_open_price = 0.
        self._sell_avg_open_price = 0.
        self._buy_transaction_cost = 0.
        self._sell_transaction_cost = 0.
        self._history_buy_holding_list = []
        self._history_sell_holding_list = []
        self._is_settled = False
        self._is_pre_before_trading = False
        self._is_before_trading = False
        self._settle_price = self.NaN
        self._buy_realized_pnl_before_settle = 0.
        self._sell_realized_pnl_before_settle = 0.
        self._buy_realized_pnl = 0.
        self._sell_realized_pnl = 0.
        self._buy_avg_holding_price_before_settle = 0.
        self._sell_avg_holding_price_before_settle = 0.
        self._old_buy_pnl = 0.
        self._old_sell_pnl = 0.

    @property
    def contract_multiplier(self):
        return Environment.get_instance().get_instrument(self._order_book_id).contract_multiplier

    @property
    def buy_holding_list(self):
        return self._buy_old_holding_list + self._buy_today_holding_list

    @property
    def sell_holding_list(self):
        return self._sell_old_holding_list + self._sell_today_holding_list

    @property
    def _buy_holding_cost(self):
        total = 0
        for price, quantity in self.buy_holding_list:
            total += price * quantity * self.contract_multiplier
        return total

    @property
    def _sell_holding_cost(self):
        total = 0
        for price, quantity in self.sell_holding_list:
            total += price * quantity * self.contract_multiplier
        return total

    @property
    def buy_margin(self):
        return self._buy_holding_cost

    @property
    def sell_margin(self):
        return self._sell_holding_cost

    @property
    def margin(self):
        return self.buy_margin + self.sell_margin

    @property
    def buy_old_quantity(self):
        total = 0
        for _, quantity in self._buy_old_holding_list:
            total += quantity
        return total

    @property
    def sell_old_quantity(self):
        total = 0
        for _, quantity in self._sell_old_holding_list:
            total += quantity
        return total

    @property
    def buy_today_quantity(self):
        total = 0
        for _, quantity in self._buy_today_holding_list:
            total += quantity
        return total

    @property
    def sell_today_quantity(self):
        total = 0
        for _, quantity in self._sell_today_holding_list:
            total += quantity
        return total

    @property
    def buy_quantity(self):
        return self.buy_old_quantity + self.buy_today_quantity

    @property
    def sell_quantity(self):
        return self.sell_old_quantity + self.sell_today_quantity

    @property
    def buy_avg_holding_price(self):
        if self.buy_quantity == 0:
            return 0
        return self._buy_holding_cost / self.contract_multiplier / self.buy_quantity

    @property
    def sell_avg_holding_price(self):
        if self.sell_quantity == 0:
            return 0
        return self._sell_holding_cost / self.contract_multiplier / self.sell_quantity

    @property
    def buy_realized_pnl(self):
        return self._buy_realized_pnl_before_settle if self._is_settled else self._buy_realized_pnl

    @property
    def sell_realized_pnl(self):
        return self._sell_realized_pnl_before_settle if self._is_settled else self._sell_realized_pnl

    @property
    def buy_avg_holding_price_before_settle(self):
        if self._is_settled:
            return self._buy_avg_holding_price_before_settle
        return self.buy_avg_holding_price

    @property
    def sell_avg_holding_price_before_settle(self):
        if self._is_settled:
            return self._sell_avg_holding_price_before_settle
        return self.sell_avg_holding_price

    @property
    def buy_holding_pnl(self):
        return (self.last_price - self.buy_avg_holding_price_before_settle) * self.buy_quantity * \
            self.contract_multiplier

    @property
    def sell_holding_pnl(self):
        return (self.sell_avg_holding_price_before_settle - self.last_price) * self.sell_quantity * \
            self.contract_multiplier

    @property
    def buy_daily_pnl(self):
        return self.buy_holding_pnl + self.buy_realized_pnl

    @property
    def sell_daily_pnl(self):
        return self.sell_holding_pnl + self.sell_realized_pnl

    @property
    def buy_pnl(self):
        if self._is_settled:
            return self._old_buy_pnl
        return self._old_buy_pnl + self.buy_daily_pnl

    @property
    def sell_pnl(self):
        if self._is_settled:
            return self._old_sell_pnl
        return self._old_sell_pnl + self.sell_daily_pnl

    @property
    def pnl(self):
        return self.buy_pnl + self.sell_pnl

    @property
    def market_value(self):
        return (self.buy_quantity - self.sell_quantity) * self.last_price * self.contract_multiplier

    @property
    def last_price(self):
        env = Environment.get_instance()
        instrument = env.get_instrument(self._order_book_id)
        if self._is_settled:
            if self._settle_price == self._settle_price:
                return self._settle_price
            return env.data_source.get_settle_price(instrument, env.calendar_dt)
        if self._is_pre_before_trading:
            pre = env.data_source.get_pre_trade_date(env.calendar_dt)
            if self._last_price == self._last_price:
                return self._last_price
            return env.data_source.get_settle_price(instrument, pre)
        if self._is_before_trading:
            pre = env.data_source.get_pre_trade_date(env.calendar_dt)
            if self._settle_price == self._settle_price:
                return self._settle_price
            return env.data_source.get_settle_price(instrument, pre)
        if self._last_price == self._last_price:
            return self._last_price
        return env.price_board.get_open_price(self._order_book_id)

    def _margin_of(self, quantity, price):
        return quantity * self.contract_multiplier * price

    def _cal_realized_pnl(self, cost_price, trade_price, side, consumed_quantity):
        if side == SIDE.BUY:
            return (cost_price - trade_price) * consumed_quantity * self.contract_multiplier
        return (trade_price - cost_price) * consumed_quantity * self.contract_multiplier

    def _close_holding(self, trade):
        left_quantity = trade.last_quantity
        delta = 0
        if trade.side == SIDE.BUY:
            old_list, today_list = "_sell_old_holding_list", "_sell_today_holding_list"
        else:
            old_list, today_list = "_buy_old_holding_list", "_buy_today_holding_list"
        old = getattr(self, old_list)
        if old:
            old_price, old_quantity = old.pop()
            if old_quantity > left_quantity:
                consumed_quantity = left_quantity
                setattr(self, old_list, [(old_price, old_quantity - left_quantity)])
            else:
                consumed_quantity = old_quantity
            left_quantity -= consumed_quantity
            delta += self._cal_realized_pnl(old_price, trade.last_price, trade.side, consumed_quantity)
        while True:
            if left_quantity <= 0:
                break
            today = getattr(self, today_list)
            if not today:
                break
            oldest_price, oldest_quantity = today.pop()
            if oldest_quantity > left_quantity:
                consumed_quantity = left_quantity
                today.append((oldest_price, oldest_quantity - left_quantity))
            else:
                consumed_quantity = oldest_quantity
            left_quantity -= consumed_quantity
            delta += self._cal_realized_pnl(oldest_price, trade.last_price, trade.side, consumed_quantity)
        return delta

    def apply_trade(self, trade):
        env = Environment.get_instance()
        trade_quantity = trade.last_quantity
        avg_commission = trade.commission / trade_quantity
        if trade.side == SIDE.BUY:
            if _effect_is(trade.position_effect, POSITION_EFFECT.OPEN):
                self._buy_avg_open_price = (self._buy_avg_open_price * self.buy_quantity +
                                            trade_quantity * trade.last_price) / (self.buy_quantity + trade_quantity)
                self._buy_transaction_cost += trade.transaction_cost
                self._buy_today_holding_list.insert(0, (trade.last_price, trade_quantity))
                self._history_buy_holding_list.insert(
                    0, (trade.last_price, trade_quantity, env.trading_dt, avg_commission))
                return -1 * self._margin_of(trade_quantity, trade.last_price)
            old_margin = self.margin
            self._sell_transaction_cost += trade.transaction_cost
            delta_realized_pnl = self._close_holding(trade)
            self._sell_realized_pnl += delta_realized_pnl
            return old_margin - self.margin
        if _effect_is(trade.position_effect, POSITION_EFFECT.OPEN):
            self._sell_avg_open_price = (self._sell_avg_open_price * self.sell_quantity +
                                         trade_quantity * trade.last_price) / (self.sell_quantity + trade_quantity)
            self._sell_transaction_cost += trade.transaction_cost
            self._sell_today_holding_list.insert(0, (trade.last_price, trade_quantity))
            self._history_sell_holding_list.insert(
                0, (trade.last_price, trade_quantity, env.trading_dt, avg_commission))
            return -1 * self._margin_of(trade_quantity, trade.last_price)
        old_margin = self.margin
        self._buy_transaction_cost += trade.transaction_cost
        delta_realized_pnl = self._close_holding(trade)
        self._buy_realized_pnl += delta_realized_pnl
        return old_margin - self.margin


# --- fixtures ----------------------------------------------------------------------------


def setup_env():
    env = Environment()
    ids = ["%08d" % (10001000 + i) for i in range(N_POSITIONS)]
    instruments = [Instrument({"order_book_id": i, "symbol": i, "enum_type": INSTRUMENT_TYPE.OPTION,
                               "contract_multiplier": 10000, "strike_price": 2.5, "option_type": "C"})
                   for i in ids]
    env.data_source = MemoryDataSource(instruments)
    env.data_proxy = DataProxy(env.data_source)
    env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 3, 10, 30)
    return env, ids


def held_positions(cls, ids):
    """Positions holding an old parcel and two today parcels on each leg."""
    positions = []
    for n, order_book_id in enumerate(ids):
        p = cls(order_book_id)
        p._buy_old_holding_list = [(0.1 + n / 10000, 3)]
        p._buy_today_holding_list = [(0.12, 2), (0.11, 1)]
        p._sell_old_holding_list = [(0.1, 2)]
        p._sell_today_holding_list = [(0.13, 1)]
        p._buy_realized_pnl, p._old_buy_pnl = 12.5, 40.0
        p._last_price = 0.125
        positions.append(p)
    return positions


def trade_sequence(ids, n, matched=False):
    """Fills over the positions in turn: an open then a close of the same
    leg. Lot sizes are drawn independently (parcels pile up as the holding
    wanders), or with `matched` each close takes the lots just opened."""
    rng = random.Random(20240103)
    trades = []
    quantity = 0
    for i in range(n):
        order_book_id = ids[(i // 2) % len(ids)]
        short_leg = (i // (2 * len(ids))) % 2 == 1
        opening = i % 2 == 0
        if opening:
            side = SIDE.SELL if short_leg else SIDE.BUY
            effect = POSITION_EFFECT.OPEN
        else:
            side = SIDE.BUY if short_leg else SIDE.SELL
            effect = POSITION_EFFECT.CLOSE
        price = round(rng.uniform(0.05, 0.2), 4)
        if opening or not matched:
            quantity = rng.randint(1, 5)
        trades.append(Trade.__from_create__(i, price, quantity, side, effect, order_book_id,
                                            commission=1.5 * quantity))
    return trades


class Counted(object):
    """Counts Environment.get_instance and get_instrument calls meanwhile."""

    def __enter__(self):
        self.instance = self.instrument = 0
        self._get_instance = vars(Environment)["get_instance"]
        self._get_instrument = vars(Environment)["get_instrument"]
        counter = self
        real_instance, real_instrument = Environment.get_instance, Environment.get_instrument

        def get_instance(cls):
            counter.instance += 1
            return real_instance()

        def get_instrument(env, order_book_id):
            counter.instrument += 1
            return real_instrument(env, order_book_id)

        Environment.get_instance = classmethod(get_instance)
        Environment.get_instrument = get_instrument
        return self

    def __exit__(self, *exc):
        Environment.get_instance = self._get_instance
        Environment.get_instrument = self._get_instrument


def framework_calls(n_instance, n_instrument, order_book_id):
    """The bare framework calls, made from C as the native class makes them
    (a call from C into a Python function costs more than one from Python):
    n_instance Environment.get_instance() calls and n_instrument look-ups."""
    def run():
        env = Environment.get_instance()
        deque(starmap(Environment.get_instance, repeat((), n_instance)), maxlen=0)
        deque(starmap(env.get_instrument, repeat((order_book_id,), n_instrument)), maxlen=0)
    return run


def report(label, t_native, t_py, t_fw, target):
    print("    %-13s native %.3fs  python %.3fs  framework calls %.3fs" % (label, t_native, t_py, t_fw))
    beyond = (t_py - t_fw) / (t_native - t_fw) if t_native > t_fw else float("inf")
    print("    %-13s whole path %.2fx (target >= %sx)   beyond the framework calls %.2fx"
          % ("", t_py / t_native, target, beyond))


FIGURES = ("pnl", "margin", "market_value", "last_price")


def bench_figures(ids, reads):
    natives, pythons = held_positions(StrikeHold, ids), held_positions(PyStrikeHold, ids)
    for a, b in zip(natives, pythons):
        for name in FIGURES:
            assert getattr(a, name) == getattr(b, name), name
    per = reads // len(FIGURES) // 10

    def reader(positions):
        def run():
            for p in positions:
                for _ in range(per):
                    p.pnl; p.margin; p.market_value; p.last_price; p.pnl
                    p.margin; p.market_value; p.last_price; p.pnl; p.margin
                    p.market_value; p.last_price; p.pnl; p.margin; p.market_value
                    p.last_price; p.pnl; p.margin; p.market_value; p.last_price
                    p.pnl; p.margin; p.market_value; p.last_price; p.pnl
                    p.margin; p.market_value; p.last_price; p.pnl; p.margin
                    p.market_value; p.last_price; p.pnl; p.margin; p.market_value
                    p.last_price; p.pnl; p.margin; p.market_value; p.last_price
        return run

    with Counted() as count:
        for name in FIGURES:
            getattr(natives[0], name)
    total = per * 10 * len(natives)
    fw = framework_calls(count.instance * total, count.instrument * total, ids[0])
    t_native, t_py, t_fw = best_of(REPEAT, reader(natives), reader(pythons), fw)
    print("(a) %d positions x %d figure reads (pnl, margin, market_value, last_price)" % (len(ids), per * 40))
    print("    per round of the four: %d get_instance, %d instrument look-ups" % (count.instance, count.instrument))
    report("figures", t_native, t_py, t_fw, "1.5")


def bench_trades(ids, n, matched):
    trades = trade_sequence(ids, n, matched)

    def fresh(cls):
        return {i: cls(i) for i in ids}

    def applier(cls):
        def run():
            positions = fresh(cls)
            for t in trades:
                positions[t.order_book_id].apply_trade(t)
        return run

    # Same results, fill by fill.
    natives, pythons = fresh(StrikeHold), fresh(PyStrikeHold)
    for t in trades:
        assert natives[t.order_book_id].apply_trade(t) == pythons[t.order_book_id].apply_trade(t)
    for i in ids:
        assert vars(natives[i]) == vars(pythons[i])

    with Counted() as count:
        applier(StrikeHold)()
    fw = framework_calls(count.instance, count.instrument, ids[0])
    t_native, t_py, t_fw = best_of(REPEAT, applier(StrikeHold), applier(PyStrikeHold), fw)
    print("(b) %d alternating opens and closes of 1-5 lots over %d positions, %s"
          % (n, len(ids), "each close of the lots just opened" if matched else "sizes drawn independently"))
    print("    %.1f get_instance, %.1f instrument look-ups per fill" % (count.instance / n, count.instrument / n))
    report("trades", t_native, t_py, t_fw, "2")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--reads", type=int, default=10000, help="figure reads per position")
    ap.add_argument("--trades", type=int, default=100000)
    args = ap.parse_args()
    env, ids = setup_env()
    assert DEFAULT_ACCOUNT_TYPE.OPTION.name == StrikeHold(ids[0]).type
    bench_figures(ids, args.reads)
    bench_trades(ids, args.trades, matched=False)
    bench_trades(ids, args.trades, matched=True)
    Environment.del_instance()
