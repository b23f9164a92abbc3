"""The main job: drive corvane's market model through the framework layer.

Creates limit and market orders, fills them with trades, cancels and rejects
others, snapshots and restores one, and prints the orders and the trades'
report rows.
"""
import datetime
import logging

from ltengine.const import ORDER_STATUS, POSITION_EFFECT, SIDE
from ltengine.environment import Environment

from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from corvane.mod.stock.order import LimitOrder, Order, cal_style
from corvane.mod.stock.trade import Trade

INSTRUMENTS = {
    "000001.XSHE": Instrument({"order_book_id": "000001.XSHE", "symbol": "平安银行", "type": "CS",
                               "enum_type": INSTRUMENT_TYPE.CS, "contract_multiplier": 1}),
    "IF2401": Instrument({"order_book_id": "IF2401", "symbol": "IF2401", "type": "Future",
                          "enum_type": INSTRUMENT_TYPE.FUTURE, "contract_multiplier": 300}),
}


class SampleDataProxy(object):
    def instruments(self, order_book_id):
        return INSTRUMENTS.get(order_book_id)


class SampleBroker(object):
    def get_margin_rate(self, order_book_id, direction):
        return 0.12 if direction == "long" else 0.14


def fill(order, price, quantity, commission=5.0, tax=0.0):
    trade = Trade.__from_create__(order.order_id, price, quantity, order.side, order.offset_flag,
                                  order.order_book_id, commission=commission, tax=tax,
                                  frozen_price=order.frozen_price)
    order.fill(trade)
    return trade


def main():
    logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s: %(message)s")
    env = Environment({"base": {"frequency": "1d"}})
    env.data_proxy = SampleDataProxy()
    env.broker = SampleBroker()
    env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 2, 9, 31)

    buy = Order.__from_create__("000001.XSHE", 1000, SIDE.BUY, cal_style(10.5, None), None)
    sell = Order.__from_create__("000001.XSHE", 400, SIDE.SELL, cal_style(None, None), None)
    future = Order.__from_create__("IF2401", 2, SIDE.BUY, LimitOrder(3500), POSITION_EFFECT.OPEN)
    cancelled = Order.__from_create__("000001.XSHE", 300, SIDE.BUY, cal_style(9.8, None), None)
    rejected = Order.__from_create__("000001.XSHE", 100, SIDE.SELL, cal_style(11, None), None)
    for o in (buy, sell, future, cancelled, rejected):
        o.active()

    trades = [fill(buy, 10.5, 600), fill(buy, 10.48, 400)]
    env.trading_dt = env.calendar_dt = datetime.datetime(2024, 1, 2, 10, 5)
    sell.set_frozen_price(10.62)
    trades.append(fill(sell, 10.62, 400, tax=4.248))
    trades.append(fill(future, 3498.2, 2, commission=48.5))
    cancelled.mark_cancelled("用户撤单")
    rejected.mark_rejected("可用仓位不足")

    # Snapshot one order and restore it into a fresh one.
    restored = Order()
    restored.set_state(buy.get_state())
    assert restored.get_state() == buy.get_state()

    print("Orders:")
    for o in (buy, sell, future, cancelled, rejected, restored):
        print("  ", o)
    print("Trade report rows:")
    for t in trades:
        print("  ", t.output_json())
    assert [o.status for o in (buy, sell, future)] == [ORDER_STATUS.FILLED] * 3
    Environment.del_instance()


if __name__ == "__main__":
    main()
