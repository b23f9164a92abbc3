"""Two trading days of one option contract, end to end: orders filled by the
simulation broker at the bar's open, booked by the option account on a
StrikeHold, the day's phases, settlement at the data's settlement price, the
next day's closes, report rows and a saved and restored portfolio."""
import datetime

import numpy as np
import pytest

from ltengine.broker import SimulationBroker
from ltengine.const import SIDE
from ltengine.data.memory_data_source import MemoryDataSource
from ltengine.events import EVENT, Event
from ltengine.model import Positions

from corvane.mod.stock.account_model.option_account import OptionAccount
from corvane.mod.stock.bar import BarMap
from corvane.mod.stock.data.data_proxy import DataProxy
from corvane.mod.stock.data.tickerslate import TickerSlate
from corvane.mod.stock.decider.commission import OptionCommission
from corvane.mod.stock.decider.tax import OptionTax
from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from corvane.mod.stock.order import MarketOrder, Order
from corvane.mod.stock.portfolio import Portfolio
from corvane.mod.stock.position_model.strikehold import StrikeHold
from corvane.mod.stock.utils.const import POSITION_EFFECT

OPTION = "10006001"
DAYS = [datetime.datetime(2024, 1, 2, 15), datetime.datetime(2024, 1, 3, 15)]
# open, settle, prev_settle per day
PRICES = [(0.10, 0.11, 0.095), (0.12, 0.125, 0.11)]
CASH = 100000.0


@pytest.fixture
def run(env):
    instrument = Instrument({"order_book_id": OPTION, "symbol": "50ETF购1月2500", "type": "Option",
                             "enum_type": INSTRUMENT_TYPE.OPTION, "contract_multiplier": 10000,
                             "strike_price": 2.5, "option_type": "C", "expiry_date": datetime.datetime(2024, 1, 24)})
    fields = [("date", "i8"), ("open", "f8"), ("high", "f8"), ("low", "f8"), ("close", "f8"), ("volume", "f8"),
              ("settle", "f8"), ("prev_settle", "f8")]
    bars = np.array([(int(np.datetime64(d.date(), "ns").astype("i8")), o, o, o, o, 100, s, p)
                     for d, (o, s, p) in zip(DAYS, PRICES)], dtype=fields)
    env.data_source = MemoryDataSource([instrument], daily_bars={OPTION: bars})
    env.data_proxy = DataProxy(env.data_source)
    env.set_bar_dict(BarMap(env.data_proxy, "1d"))
    env.price_board = TickerSlate()
    env.set_account_model("OPTION", OptionAccount)
    env.set_position_model("OPTION", StrikeHold)
    account = OptionAccount(CASH, Positions(StrikeHold))
    env.portfolio = Portfolio(DAYS[0].date(), 1, CASH, {"OPTION": account})
    account.register_event()
    env.broker = SimulationBroker(env, {"OPTION": (OptionCommission(), OptionTax())})
    return env


def publish(env, event_type):
    env.event_bus.publish_event(Event(event_type))


def submit(env, quantity, side, effect):
    order = Order.__from_create__(OPTION, quantity, side, MarketOrder(), effect)
    env.broker.submit_order(order)
    assert order.filled_quantity == quantity
    return order


def account_of(env):
    return env.portfolio.accounts["OPTION"]


def test_two_trading_days(run):
    env = run
    account = account_of(env)
    env.calendar_dt = env.trading_dt = DAYS[0]
    publish(env, EVENT.PRE_BEFORE_TRADING)
    publish(env, EVENT.BEFORE_TRADING)
    env.bar_dict.update_dt(DAYS[0])
    publish(env, EVENT.PRE_BAR)

    # Day 1: buy 3 to open, sell 1 of them to close, write 2.
    submit(env, 3, SIDE.BUY, POSITION_EFFECT.OPEN)
    position = account.positions[OPTION]
    assert type(position) is StrikeHold and position._buy_today_holding_list == [(0.10, 3)]
    submit(env, 1, SIDE.SELL, POSITION_EFFECT.CLOSE)
    submit(env, 2, SIDE.SELL, POSITION_EFFECT.OPEN)
    assert position._buy_today_holding_list == [(0.10, 2)] and position._sell_today_holding_list == [(0.10, 2)]
    assert position.transaction_cost == 15 + 5 + 0          # writers pay nothing to open
    assert position.margin == pytest.approx(4000.0) and position.last_price == 0.10
    assert account.cash == pytest.approx(CASH - 3000 - 15 + 1000 - 5 - 2000)
    assert [r["pos_direction"] for r in position.output_json()] == ["LONG", "SHORT"]
    assert np.isnan(position._last_price)                    # no bar since the position was made
    publish(env, EVENT.PRE_BAR)
    assert position._last_price == 0.10

    publish(env, EVENT.SETTLEMENT)
    assert position._is_settled is True and position.last_price == 0.11
    assert position._buy_old_holding_list == [(0.11, 2)] and position._sell_old_holding_list == [(0.11, 2)]
    assert position._old_buy_pnl == pytest.approx(200.0) and position._old_sell_pnl == pytest.approx(-200.0)
    long_row, short_row = position.output_json()
    assert long_row["profit_and_loss"] == pytest.approx(200.0) and short_row["profit_and_loss"] == pytest.approx(-200.0)
    assert long_row["close_price"] == 0.11 and long_row["markup"] == pytest.approx((0.11 - 0.095) / 0.095)
    # Settling moves value between cash and margin only: the account lost its costs.
    assert account.total_value == pytest.approx(CASH - 20)

    # Day 2: the phases take the previous prices, then the bar's open.
    env.calendar_dt = env.trading_dt = DAYS[1]
    publish(env, EVENT.PRE_BEFORE_TRADING)
    assert (position._is_settled, position._is_pre_before_trading) == (False, True)
    assert position.last_price == 0.10                       # the last price taken
    publish(env, EVENT.BEFORE_TRADING)
    assert (position._is_pre_before_trading, position._is_before_trading) == (False, True)
    assert position.last_price == 0.11                       # the settlement price
    env.bar_dict.update_dt(DAYS[1])
    publish(env, EVENT.PRE_BAR)
    assert position._is_before_trading is False and position.last_price == 0.12
    assert position.buy_holding_pnl == pytest.approx(200.0) and position.sell_holding_pnl == pytest.approx(-200.0)

    # Open 2 more, then close 3 of the long leg: the old lots go first, so
    # one of today's lots is closed.
    submit(env, 2, SIDE.BUY, POSITION_EFFECT.OPEN)
    assert position.cal_close_today_amount(3, SIDE.SELL) == 1
    before = account.cash
    submit(env, 3, SIDE.SELL, POSITION_EFFECT.CLOSE_TODAY)
    assert position._buy_old_holding_list == [] and position._buy_today_holding_list == [(0.12, 1)]
    assert position._buy_realized_pnl == pytest.approx(200.0)
    assert account.cash == pytest.approx(before + 3 * 0.12 * 10000 - 15)   # the fill's value, less costs
    long_row, short_row = position.output_json()
    assert (long_row["pos_amount"], short_row["pos_amount"]) == (1, 2)
    assert long_row["pos_value"] == pytest.approx(1200.0) and short_row["pos_value"] == pytest.approx(2400.0)
    assert long_row["avg_price"] == pytest.approx(0.11)       # (0.10 x 2 + 0.12 x 2) / 4

    # A saved portfolio restores the position as it was.
    saved = env.portfolio.get_state()
    restored = Portfolio(DAYS[0].date(), 1, CASH, {}, False)
    restored.set_state(saved)
    again = restored.accounts["OPTION"].positions[OPTION]
    assert type(again) is StrikeHold and again.get_state() == position.get_state()
    assert again._history_buy_holding_list == position._history_buy_holding_list

    publish(env, EVENT.SETTLEMENT)
    assert position._buy_old_holding_list == [(0.125, 1)] and position._sell_old_holding_list == [(0.125, 2)]
    assert position._old_buy_pnl == pytest.approx(200.0 + 200.0 + 50.0)
    assert position._old_sell_pnl == pytest.approx(-200.0 - 300.0)
    assert account.total_value == pytest.approx(CASH - 20 - 25 + 450.0 - 500.0)   # costs, long and short profit


def test_an_emptied_position_leaves_at_settlement(run):
    env = run
    account = account_of(env)
    env.calendar_dt = env.trading_dt = DAYS[0]
    publish(env, EVENT.PRE_BEFORE_TRADING)
    env.bar_dict.update_dt(DAYS[0])
    publish(env, EVENT.PRE_BAR)
    submit(env, 1, SIDE.SELL, POSITION_EFFECT.OPEN)
    submit(env, 1, SIDE.BUY, POSITION_EFFECT.CLOSE)
    assert account.positions[OPTION].output_json() == []
    publish(env, EVENT.SETTLEMENT)
    assert OPTION not in account.positions and account.total_value == pytest.approx(CASH - 5)
