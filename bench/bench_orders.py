"""Speed of one order's road: create it, create one trade, fill the order
with the trade and build the trade's display row, for the native Order and
Trade against plain Python classes doing the same work on the same
framework stand-ins.

    PYTHONPATH=. python3 bench/bench_orders.py [--n N]
"""
import argparse
import datetime
import time

from ltengine.const import ORDER_STATUS, ORDER_TYPE, SIDE
from ltengine.environment import Environment
from ltengine.utils import id_gen
from ltengine.utils.repr import properties, property_repr

from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from corvane.mod.stock.order import LimitOrder, Order
from corvane.mod.stock.trade import Trade


# --- the plain-Python baseline --------------------------------------------------

class PyOrderStyle(object):
    def get_limit_price(self):
        raise NotImplementedError


class PyLimitOrder(PyOrderStyle):
    def __init__(self, limit_price):
        self.limit_price = float(limit_price)

    __repr__ = ORDER_TYPE.LIMIT.__repr__

    def get_limit_price(self):
        return self.limit_price


class PyOrder(object):
    def __init__(self):
        self._order_id = None
        self._secondary_order_id = None
        self._calendar_dt = None
        self._trading_dt = None
        self._quantity = None
        self._order_book_id = None
        self._side = None
        self._position_effect = None
        self._message = None
        self._filled_quantity = None
        self._status = None
        self._frozen_price = None
        self._type = None
        self._avg_price = None
        self._transaction_cost = None

    @classmethod
    def __from_create__(cls, order_book_id, quantity, side, style, position_effect):
        env = Environment.get_instance()
        order = cls()
        order._order_id = order.order_id_gen()
        order._calendar_dt = env.calendar_dt
        order._trading_dt = env.trading_dt
        order._quantity = quantity
        order._order_book_id = order_book_id
        order._side = side
        order._position_effect = position_effect
        order._message = ""
        order._filled_quantity = 0
        order._status = ORDER_STATUS.PENDING_NEW
        if isinstance(style, PyLimitOrder):
            order._frozen_price = style.get_limit_price()
            order._type = ORDER_TYPE.LIMIT
        else:
            order._frozen_price = 0.
            order._type = ORDER_TYPE.MARKET
        order._avg_price = 0
        order._transaction_cost = 0
        return order

    @classmethod
    def order_id_gen(cls):
        try:
            return next(cls._order_id_gen)
        except Exception:
            cls._order_id_gen = id_gen()
            return next(cls._order_id_gen)

    def fill(self, trade):
        self._trading_dt = trade.trading_datetime
        quantity = trade.last_quantity
        assert self.filled_quantity + quantity <= self.quantity
        new_quantity = self._filled_quantity + quantity
        avg_price = (self._avg_price * self._filled_quantity + trade.last_price * quantity) / new_quantity
        cost = self._transaction_cost
        cost += trade.commission + trade.tax
        self._avg_price = avg_price
        self._transaction_cost = cost
        self._filled_quantity = new_quantity
        if self.unfilled_quantity == 0:
            self._status = ORDER_STATUS.FILLED

    @property
    def quantity(self):
        return self._quantity

    @property
    def filled_quantity(self):
        return self._filled_quantity

    @property
    def unfilled_quantity(self):
        return self._quantity - self._filled_quantity


class PyTrade(object):
    __repr__ = property_repr

    def __init__(self):
        self._calendar_dt = None
        self._trading_dt = None
        self._price = None
        self._amount = None
        self._order_id = None
        self._commission = None
        self._tax = None
        self._trade_id = None
        self._close_today_amount = None
        self._side = None
        self._position_effect = None
        self._order_book_id = None
        self._frozen_price = None

    @classmethod
    def __from_create__(cls, order_id, price, amount, side, position_effect, order_book_id, commission=0., tax=0.,
                        trade_id=None, close_today_amount=0, frozen_price=0):
        env = Environment.get_instance()
        trade = cls()
        trade._calendar_dt = env.calendar_dt
        trade._trading_dt = env.trading_dt
        trade._price = price
        trade._amount = amount
        trade._order_id = order_id
        trade._commission = commission
        trade._tax = tax
        trade._trade_id = trade_id if trade_id is not None else trade.trade_id_gen()
        trade._close_today_amount = close_today_amount
        trade._side = side
        trade._position_effect = position_effect
        trade._order_book_id = order_book_id
        trade._frozen_price = frozen_price
        return trade

    @classmethod
    def trade_id_gen(cls):
        try:
            return next(cls._trade_id_gen)
        except Exception:
            cls._trade_id_gen = id_gen()
            return next(cls._trade_id_gen)

    @property
    def order_book_id(self):
        return self._order_book_id

    @property
    def trading_datetime(self):
        return self._trading_dt

    @property
    def last_price(self):
        return self._price

    @property
    def last_quantity(self):
        return self._amount

    @property
    def commission(self):
        return self._commission

    @property
    def tax(self):
        return self._tax

    @property
    def side(self):
        return self._side

    @property
    def exec_id(self):
        return self._trade_id

    @property
    def frozen_price(self):
        return self._frozen_price

    def __simple_object__(self):
        return properties(self)

    def output_json(self):
        from ltengine.const import SIDE
        from corvane.mod.stock.model import INST_TYPE_IN_FUTURE_ACCOUNT, INST_TYPE_IN_OPTION_ACCOUNT
        env = Environment.get_instance()
        is_buy = self.side == SIDE.BUY
        quantity = self.last_quantity if is_buy else self.last_quantity * -1
        if isinstance(quantity, float):
            quantity = round(quantity, 2)
        sign = 1 if is_buy else -1
        row = {
            "symbol_ty": "CUSTOM",
            "dt": self.trading_datetime,
            "order_id": self.exec_id,
            "asset_code": self.order_book_id,
            "trade_price": self.last_price,
            "commissions": self.commission,
            "trade_amount": quantity,
            "trade_value": self.last_quantity * self.last_price * sign,
            "operation_type": "BUY" if is_buy else "SALE",
            "cost": None if is_buy else abs(self.tax),
        }
        instrument = env.data_proxy.instruments(self.order_book_id)
        enum_type = instrument.enum_type
        if enum_type in INST_TYPE_IN_FUTURE_ACCOUNT:
            rate = env.broker.get_margin_rate(self.order_book_id, "long" if is_buy else "short")
            row["margin"] = self.last_quantity * self.frozen_price * rate
        elif enum_type in INST_TYPE_IN_OPTION_ACCOUNT:
            row["trade_value"] = self.last_quantity * self.last_price * instrument.contract_multiplier * sign
        return row


# --- the shared stand-ins ---------------------------------------------------------

INSTRUMENTS = {"000001.XSHE": Instrument({"order_book_id": "000001.XSHE", "enum_type": INSTRUMENT_TYPE.CS,
                                          "contract_multiplier": 1})}


class DataProxy(object):
    def instruments(self, order_book_id):
        return INSTRUMENTS[order_book_id]


class Broker(object):
    def get_margin_rate(self, order_book_id, direction):
        return 0.1


def road(order_cls, trade_cls, style, n):
    from_create = order_cls.__from_create__
    trade_create = trade_cls.__from_create__
    buy = SIDE.BUY
    start = time.perf_counter()
    for _ in range(n):
        order = from_create("000001.XSHE", 100, buy, style, None)
        trade = trade_create(order._order_id, 10.5, 100, buy, None, "000001.XSHE", commission=5.0, tax=0.0,
                             frozen_price=10.6)
        order.fill(trade)
        trade.output_json()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=10 ** 6, help="orders per side (default 10**6)")
    n = parser.parse_args().n

    env = Environment({"base": {"frequency": "1d"}})
    env.data_proxy = DataProxy()
    env.broker = Broker()
    env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 2, 9, 31)

    # Both sides must build the same records before their speed means anything.
    native, python = Order.__from_create__("000001.XSHE", 100, SIDE.BUY, LimitOrder(10.6), None), \
        PyOrder.__from_create__("000001.XSHE", 100, SIDE.BUY, PyLimitOrder(10.6), None)
    t_native = Trade.__from_create__(1, 10.5, 100, SIDE.BUY, None, "000001.XSHE", commission=5.0, trade_id=7)
    t_python = PyTrade.__from_create__(1, 10.5, 100, SIDE.BUY, None, "000001.XSHE", commission=5.0, trade_id=7)
    native.fill(t_native)
    python.fill(t_python)
    assert {k: v for k, v in vars(native).items() if k != "_order_id"} == \
        {k: v for k, v in vars(python).items() if k != "_order_id"}
    assert t_native.output_json() == t_python.output_json()

    native_style, python_style = LimitOrder(10.6), PyLimitOrder(10.6)
    road(Order, Trade, native_style, min(n, 10000))  # warm up
    road(PyOrder, PyTrade, python_style, min(n, 10000))
    # Alternating chunks, so a change in machine load hits both sides alike.
    rounds = 10
    native_s = python_s = 0.0
    for i in range(rounds):
        chunk = n // rounds + (1 if i < n % rounds else 0)
        native_s += road(Order, Trade, native_style, chunk)
        python_s += road(PyOrder, PyTrade, python_style, chunk)
    print("orders: %d (create + trade + fill + output_json each)" % n)
    print("native: %.3f s  (%.0f ns/order)" % (native_s, native_s / n * 1e9))
    print("python: %.3f s  (%.0f ns/order)" % (python_s, python_s / n * 1e9))
    print("ratio python/native: %.2fx" % (python_s / native_s))
    Environment.del_instance()


if __name__ == "__main__":
    main()
