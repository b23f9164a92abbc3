"""The main job: drive corvane's market model through the framework layer.

1. Orders and trades: limit and market orders are filled with trades, others
   cancelled and rejected, one is snapshot and restored; the orders and the
   trades' report rows are printed.
2. A five-day run over the sample market in the local data folder (the
   settings' INFO_PATH; tools/make_sample_data.py writes it there when it is
   missing): the historical data source behind the data proxy, the bar map,
   the price board, the simulation broker with the commission and tax
   deciders, the portfolio and the benchmark account, day by day.
3. Today's quotes: minute bars from a fake quote service on the loopback
   address, fetched through the platform client, repaired and appended to the
   historical daily bars of one stock; the repaired rows are printed.
"""
import datetime
import importlib.util
import logging
import os
import sys

from ltengine.broker import SimulationBroker
from ltengine.const import DEFAULT_ACCOUNT_TYPE, RUN_TYPE
from ltengine.events import EVENT, Event
from ltengine.model import Positions

from ltengine.const import ORDER_STATUS, POSITION_EFFECT, SIDE
from ltengine.environment import Environment

from corvane.mod.stock.account_model.stock_account import StockAccount
from corvane.mod.stock.account_model.yardstick import Yardstick
from corvane.mod.loomtide import setting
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
    "000001.XSHE": Instrument({"order_book_id": "000001.XSHE", "symbol": "平安银行", "type": "stock",
                               "enum_type": INSTRUMENT_TYPE.CS, "contract_multiplier": 1}),
    "IF2401": Instrument({"order_book_id": "IF2401", "symbol": "IF2401", "type": "futures",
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


def sample_data_source():
    """The historical data source over the sample market, written into the
    local data folder first when it is not there."""
    stock = os.path.join(setting.INFO_PATH, "stock")
    # The data source leaves an empty folder behind when opened over no market.
    if not os.path.isdir(stock) or not os.listdir(stock):
        spec = importlib.util.spec_from_file_location(
            "make_sample_data", os.path.join(HERE, "..", "tools", "make_sample_data.py"))
        builder = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(builder)
        builder.build(setting.INFO_PATH, say=print)
    from corvane.mod.stock.data.quickfeed import QuickFeed
    return QuickFeed()


def sample_run():
    benchmark = "000300.XSHG"
    feed = sample_data_source()
    days = [d.to_pydatetime() for d in feed.get_trading_calendar()[-5:]]

    env = Environment({"base": {"frequency": "1d", "run_type": RUN_TYPE.BACKTEST, "benchmark": benchmark}})
    env.data_source = feed
    env.data_proxy = DataProxy(feed)
    env.universe = ["000001.XSHE", "600000.XSHG", benchmark]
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
        bar = env.bar_dict["600000.XSHG"]
        print("   %s  total %.2f  cash %.2f  unit net value %.6f  daily returns %+.4f%%  benchmark account %.2f"
              % (day.date(), portfolio.total_value, portfolio.cash, portfolio.unit_net_value,
                 portfolio.daily_returns * 100, yardstick.total_value))
        print("              600000.XSHG close %.2f (limits %.2f / %.2f)  price board open %.2f  CSI 300 %.2f"
              % (bar.close, bar.high_limit, bar.low_limit, env.price_board.get_open_price("600000.XSHG"),
                 env.bar_dict[benchmark].close))
        env.event_bus.publish_event(Event(EVENT.SETTLEMENT))
    print("   positions: %s" % {k: p._quantity for k, p in env.portfolio.positions.items()})
    print("Trade report rows:")
    for trade in trades:
        print("  ", trade.output_json())
    window = feed.history_window("000001.XSHE", feed._frequncy_dt_normal["d"](days[-1]), 5, "1d",
                                 ["open", "close"], False, None)
    print("Last five daily bars of 000001.XSHE:")
    print(window.to_string())
    Environment.del_instance()


def todays_quotes():
    """Today's minute bars of 600000.XSHG, served by the fake quote service on
    127.0.0.1 (the platform fake of the tests) through the platform client,
    repaired and appended to the last daily bars of the sample market."""
    import numpy as np
    import pandas as pd

    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    from support.fake_platform import FakePlatform
    from support.fake_quotes import FakeQuotes
    from corvane.mod.loomtide.utils.hubcall import lt_api
    from corvane.mod.stock.data.liverelay import quotation_get_remote

    feed = sample_data_source()
    order_book_id = "600000.XSHG"
    instrument = DataProxy(feed).instruments(order_book_id)
    fields = ["trade_date", "open", "high", "low", "close", "volume", "high_limit", "low_limit", "prev_close"]
    last_day = feed.get_trading_calendar()[-1]
    window = feed.history_window(order_book_id, feed._frequncy_dt_normal["d"](last_day.to_pydatetime()), 3, "1d",
                                 fields[1:], False, None)
    history = np.array([[t.value] + list(row) for t, row in zip(window.index, window.itertuples(index=False))],
                       dtype=object)
    today = last_day + pd.offsets.BDay(1)
    close = float(window["close"].iloc[-1])
    bars = [{"trade_date": (today + pd.Timedelta(hours=9, minutes=30 + i)).to_pydatetime(),
             "open": round(close * (1 + i / 1000), 2), "high": round(close * (1 + (i + 2) / 1000), 2),
             "low": round(close * (1 + (i - 1) / 1000), 2), "close": round(close * (1 + (i + 1) / 1000), 2),
             "volume": 10000.0 * (i + 1), "turnover": round(10000.0 * (i + 1) * close, 2)} for i in range(6)]

    with FakePlatform() as platform:
        quotes = FakeQuotes(platform)
        quotes.add("%s(%s)" % (instrument.market_hq, instrument.symbol_hq), bars, reply_code=instrument.symbol_hq)
        with platform.use(lt_api):
            joined = quotation_get_remote(instrument, today + pd.Timedelta(hours=9, minutes=30),
                                          today + pd.Timedelta(hours=15), history, "1m", fields)
    rows = pd.DataFrame(joined, columns=fields)
    rows["trade_date"] = pd.to_datetime(rows["trade_date"].astype("int64"))
    print("Today's quotes of %s (%s), %d minute bars served, %d appended to %d daily bars:"
          % (order_book_id, today.date(), len(bars), len(joined) - len(history), len(history)))
    print(rows.to_string(index=False))


def main():
    logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s: %(message)s")
    orders_and_trades()
    sample_run()
    todays_quotes()


if __name__ == "__main__":
    main()
