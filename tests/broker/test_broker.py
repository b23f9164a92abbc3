"""The simulation broker in a run: orders priced from the price board over the
bar map, charged by the deciders, applied to the order and booked by the
account; closes of the same day carry their close-today units."""
import datetime

import numpy as np
import pytest

from ltengine.broker import SimulationBroker
from ltengine.const import ORDER_STATUS, POSITION_EFFECT, SIDE
from ltengine.data.memory_data_source import MemoryDataSource
from ltengine.events import EVENT, Event
from ltengine.model import Positions

from corvane.mod.stock.account_model.future_account import FutureAccount
from corvane.mod.stock.account_model.stock_account import StockAccount
from corvane.mod.stock.bar import BarMap
from corvane.mod.stock.data.data_proxy import DataProxy
from corvane.mod.stock.data.tickerslate import TickerSlate
from corvane.mod.stock.decider.commission import FutureCommission, StockCommission
from corvane.mod.stock.decider.tax import FutureTax, StockTax
from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from corvane.mod.stock.order import LimitOrder, MarketOrder, Order
from corvane.mod.stock.portfolio import Portfolio
from corvane.mod.stock.position_model.future_position import FuturePosition
from corvane.mod.stock.position_model.stock_position import StockPosition
from corvane.mod.stock.utils import const

STOCK, FUTURE = "000001.XSHE", "IF1906"
DAYS = [datetime.datetime(2019, 6, d, 15) for d in (3, 4)]
FIELDS = [("trade_date", "i8"), ("open", "f8"), ("close", "f8"), ("high", "f8"), ("low", "f8"), ("volume", "f8"),
          ("high_limit", "f8"), ("low_limit", "f8")]


def daily(opens):
    return np.array([(int(np.datetime64(d.date(), "ns").astype("i8")), o, o, o, o, 1e6, o * 1.1, o * 0.9)
                     for d, o in zip(DAYS, opens)], dtype=FIELDS)


@pytest.fixture
def run(env):
    instruments = [
        Instrument({"order_book_id": STOCK, "symbol": "平安银行", "type": "stock", "enum_type": INSTRUMENT_TYPE.CS}),
        Instrument({"order_book_id": FUTURE, "symbol": "IF1906", "type": "Future", "enum_type": INSTRUMENT_TYPE.FUTURE,
                    "futures_variety_code": "IF", "account_type": "按成交额", "contract_multiplier": 300,
                    "open_position_fee": 0.000023, "close_position_fee": 0.000023,
                    "close_today_position_fee": 0.00069, "buy_margin": 0.12, "sell_margin": 0.14}),
    ]
    env.data_proxy = DataProxy(MemoryDataSource(instruments, daily_bars={
        STOCK: daily([10.0, 10.5]), FUTURE: daily([3800.0, 3810.0])}))
    env.universe = [STOCK, FUTURE]
    env.set_bar_dict(BarMap(env.data_proxy, "1d"))
    env.price_board = TickerSlate()
    env.portfolio = Portfolio(DAYS[0].date(), 1, 2000000, {
        "STOCK": StockAccount(1000000, Positions(StockPosition)),
        "FUTURE": FutureAccount(1000000, Positions(FuturePosition))})
    for account in env.portfolio.accounts.values():
        account.register_event()
    env.broker = SimulationBroker(env, {"STOCK": (StockCommission(1), StockTax()),
                                        "FUTURE": (FutureCommission(1), FutureTax())})

    def day(i):
        env.calendar_dt = env.trading_dt = DAYS[i]
        env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
        env.bar_dict.update_dt(DAYS[i])
    return day


def submit(env, order_book_id, quantity, side, style, effect):
    trades = []
    env.event_bus.add_listener(EVENT.TRADE, lambda e: trades.append(e.trade))
    order = env.broker.submit_order(Order.__from_create__(order_book_id, quantity, side, style, effect))
    return order, trades


def test_stock_fill_is_priced_charged_and_booked(run, env):
    run(0)
    order, trades = submit(env, STOCK, 1000, SIDE.BUY, MarketOrder(), POSITION_EFFECT.OPEN)
    assert order.status == ORDER_STATUS.FILLED and order.avg_price == 10.0
    (trade,) = trades
    assert (trade.last_price, trade.commission, trade.tax, trade.close_today_amount) == (10.0, 5, 0, 0)
    account = env.portfolio.stock_account
    assert account.positions[STOCK]._quantity == 1000
    assert account.cash == 1000000 - 10000 - 5
    run(1)  # shares bought today are sellable from the next day
    order, (trade,) = submit(env, STOCK, 400, SIDE.SELL, MarketOrder(), POSITION_EFFECT.CLOSE)
    assert trade.tax == pytest.approx(4.2)  # stamp tax on the sell, at 10.5
    assert order.transaction_cost == pytest.approx(9.2)


@pytest.mark.parametrize("effect,close_qty,expected_today", [
    (POSITION_EFFECT.CLOSE, 3, 3),           # all of it was opened today
    (POSITION_EFFECT.CLOSE, 5, 4),           # more than opened today: the rest is older
    (POSITION_EFFECT.CLOSE_TODAY, 2, 2),
    (const.POSITION_EFFECT.CLOSE_ONLY_TODAY, 2, 2),
])
def test_close_today_units_of_a_same_day_close(run, env, effect, close_qty, expected_today):
    run(0)
    submit(env, FUTURE, 4, SIDE.BUY, MarketOrder(), POSITION_EFFECT.OPEN)
    _, (trade,) = submit(env, FUTURE, close_qty, SIDE.SELL, MarketOrder(), effect)
    assert trade.close_today_amount == expected_today
    price, fee = 3800.0 * 300, 0.000023
    today_fee = 0.00069
    if effect == const.POSITION_EFFECT.CLOSE_ONLY_TODAY:
        expected = price * expected_today * today_fee
    else:
        expected = price * (close_qty - expected_today) * fee + price * expected_today * today_fee
    assert trade.commission == pytest.approx(expected)


def test_a_close_on_a_later_day_has_no_close_today_units(run, env):
    run(0)
    submit(env, FUTURE, 4, SIDE.BUY, MarketOrder(), POSITION_EFFECT.OPEN)
    run(1)
    _, (trade,) = submit(env, FUTURE, 4, SIDE.SELL, MarketOrder(), POSITION_EFFECT.CLOSE)
    assert trade.close_today_amount == 0


def test_limit_order_away_from_the_price_stays_open_until_cancelled(run, env):
    run(0)
    order, trades = submit(env, STOCK, 100, SIDE.BUY, LimitOrder(9.5), POSITION_EFFECT.OPEN)
    assert trades == [] and order.status == ORDER_STATUS.ACTIVE
    assert env.broker.get_open_orders(STOCK) == [order]
    env.broker.cancel_order(order)
    assert order.status == ORDER_STATUS.CANCELLED and env.broker.get_open_orders() == []


def test_margin_rate_by_direction(run, env):
    assert env.broker.get_margin_rate(FUTURE, "long") == 0.12
    assert env.broker.get_margin_rate(FUTURE, "short") == 0.14
