"""The main job: drive corvane's market model through the framework layer.

1. Orders and trades: limit and market orders are filled with trades, others
   cancelled and rejected, one is snapshot and restored; the orders and the
   trades' report rows are printed.
2. A five-day run over the bundled sample bars (examples/data): the bar map,
   the price board, the simulation broker with the commission and tax
   deciders, the portfolio and the benchmark account, day by day.
"""
import datetime
import logging
import os

import pandas as pd

from ltengine.broker import SimulationBroker
from ltengine.const import DEFAULT_ACCOUNT_TYPE, RUN_TYPE
from ltengine.data.memory_data_source import MemoryDataSource
from ltengine.events import EVENT, Event
from ltengine.model import Positions

from ltengine.const import ORDER_STATUS, POSITION_EFFECT, SIDE
from ltengine.environment import Environment

from corvane.mod.stock.account_model.stock_account import StockAccount
from corvane.mod.stock.account_model.yardstick import Yardstick
from corvane.mod.stock.bar import BarMap
from corvane.mod.stock.data.data_proxy import DataProxy
from corvane.mod.stock.data.tickerslate import TickerSlate
from corvane.mod.stock.decider.commission import StockCommission
from corvane.mod.stock.decider.tax import StockTax
from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from corvane.mod.stock.order import LimitOrder, Order, cal_style
from corvane.mod.stock.portfolio import Portfolio
from corvane.mod.stock.position_model.stock_position import StockPosition
from corvane.mod.stock.trade import Trade

HERE = os.path.dirname(os.path.abspath(__file__))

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


def orders_and_trades():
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


def load_sample_bars():
    frame = pd.read_csv(os.path.join(HERE, "data", "sample_daily_bars.csv"), dtype={"order_book_id": str})
    # Bar stores keep a bar's time as int64 nanoseconds.
    frame["trade_date"] = pd.to_datetime(frame.pop("date")).values.astype("datetime64[ns]").astype("int64")
    bars = {}
    for order_book_id, rows in frame.groupby("order_book_id"):
        rows = rows.drop(columns="order_book_id")
        bars[order_book_id] = rows.to_records(index=False).astype([(c, "i8" if c == "trade_date" else "f8")
                                                                   for c in rows.columns])
    return bars


def sample_run():
    benchmark = "000300.XSHG"
    instruments = [
        Instrument({"order_book_id": "000001.XSHE", "symbol": "平安银行", "type": "stock",
                    "enum_type": INSTRUMENT_TYPE.CS}),
        Instrument({"order_book_id": "600000.XSHG", "symbol": "浦发银行", "type": "stock",
                    "enum_type": INSTRUMENT_TYPE.CS}),
        Instrument({"order_book_id": benchmark, "symbol": "沪深300", "type": "INDX",
                    "enum_type": INSTRUMENT_TYPE.INDX}),
    ]
    bars = load_sample_bars()
    days = [pd.Timestamp(t).to_pydatetime() for t in bars[benchmark]["trade_date"]]

    env = Environment({"base": {"frequency": "1d", "run_type": RUN_TYPE.BACKTEST, "benchmark": benchmark}})
    env.data_proxy = DataProxy(MemoryDataSource(instruments, daily_bars=bars))
    env.universe = [i.order_book_id for i in instruments]
    env.set_bar_dict(BarMap(env.data_proxy, "1d"))
    env.price_board = TickerSlate()
    account = StockAccount(1000000, Positions(StockPosition))
    account.register_event()
    env.portfolio = Portfolio(days[0].date(), 1.0, 1000000, {DEFAULT_ACCOUNT_TYPE.STOCK.name: account})
    env.broker = SimulationBroker(env, {DEFAULT_ACCOUNT_TYPE.STOCK.name: (StockCommission(1), StockTax())})
    yardstick = Yardstick(1000000, Positions(StockPosition))
    yardstick.register_event()

    plan = {0: [("000001.XSHE", 1000), ("600000.XSHG", 2000)], 3: [("000001.XSHE", -500)]}
    trades = []
    env.event_bus.add_listener(EVENT.TRADE, lambda event: trades.append(event.trade))
    print("Sample run, %d days:" % len(days))
    for i, day in enumerate(days):
        env.calendar_dt = env.trading_dt = day
        env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
        env.bar_dict.update_dt(day)
        env.event_bus.publish_event(Event(EVENT.PRE_BAR, bar_dict=env.bar_dict))
        for order_book_id, quantity in plan.get(i, []):
            order = env.portfolio.order(order_book_id, quantity, cal_style(None, None))
            env.broker.submit_order(order)
        portfolio = env.portfolio
        print("   %s  total %.2f  cash %.2f  unit net value %.6f  daily returns %+.4f%%  benchmark account %.2f"
              % (day.date(), portfolio.total_value, portfolio.cash, portfolio.unit_net_value,
                 portfolio.daily_returns * 100, yardstick.total_value))
        env.event_bus.publish_event(Event(EVENT.SETTLEMENT))
    print("   positions: %s" % {k: p._quantity for k, p in env.portfolio.positions.items()})
    print("Trade report rows:")
    for trade in trades:
        print("  ", trade.output_json())
    Environment.del_instance()


def main():
    logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s: %(message)s")
    orders_and_trades()
    sample_run()


if __name__ == "__main__":
    main()
