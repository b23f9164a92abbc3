"""Figures and report rows of the option position: quantities, open and
closable quantities, margins, average prices, market values, the profit
family, contract attributes and ``output_json``."""
import math

import numpy as np

import pytest

from ltengine.const import POSITION_EFFECT as FRAMEWORK_EFFECT
from ltengine.const import SIDE

from corvane.mod.stock.order import MarketOrder, Order
from corvane.mod.stock.utils.const import POSITION_EFFECT

from .conftest import CALENDAR, OPTION, TODAY

ROW_KEYS = ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price", "pos_amount", "pos_value",
            "pos_type", "pos_direction", "margin", "markup"]


@pytest.fixture
def wide(market, monkeypatch):
    """The contract with a multiplier of 10000."""
    monkeypatch.setattr(market.get_instrument(OPTION), "contract_multiplier", 10000)
    return market


def test_an_empty_position_counts_integer_zeros(position):
    for name in ("buy_old_quantity", "sell_old_quantity", "buy_today_quantity", "sell_today_quantity",
                 "buy_quantity", "sell_quantity", "_buy_holding_cost", "_sell_holding_cost", "buy_margin",
                 "sell_margin", "margin", "buy_avg_holding_price", "sell_avg_holding_price"):
        value = getattr(position, name)
        assert value == 0 and type(value) is int, name
    assert position.buy_holding_list == [] and position.sell_holding_list == []


def test_old_and_today_parcels(position, wide):
    position._buy_old_holding_list = [(0.12, 2)]
    position._buy_today_holding_list = [(0.15, 1)]
    assert (position.buy_old_quantity, position.buy_today_quantity, position.buy_quantity) == (2, 1, 3)
    assert position._buy_holding_cost == pytest.approx(3900.0) and position.buy_margin == position._buy_holding_cost
    assert position.buy_avg_holding_price == pytest.approx(0.13)
    listed = position.buy_holding_list
    assert listed == [(0.12, 2), (0.15, 1)] and listed is not position._buy_old_holding_list


def test_an_unsettled_long_parcel(position, wide):
    position._buy_today_holding_list = [(0.5, 2)]
    position._last_price = 0.75
    for name in ("buy_holding_pnl", "buy_daily_pnl", "buy_pnl", "pnl", "realtime_daily_pnl"):
        assert getattr(position, name) == 5000.0, name
    assert position.buy_market_value == position.market_value == 15000.0
    assert position.buy_margin == position.margin == 10000.0


def test_a_short_parcel_gains_when_the_price_falls(position, wide):
    position._sell_today_holding_list = [(0.5, 1)]
    position._last_price = 0.25
    assert position.sell_holding_pnl == 2500.0 and position.sell_market_value == 2500.0
    assert position.market_value == -2500.0 and position.sell_margin == 5000.0


def test_an_empty_leg_without_a_price_gives_nan_profit(position):
    assert math.isnan(position.buy_holding_pnl) and math.isnan(position.buy_daily_pnl)
    assert math.isnan(position.buy_pnl) and math.isnan(position.pnl)
    position._is_settled = True
    position._settle_price = float("nan")
    position._old_buy_pnl = 12.5
    assert position.buy_pnl == 12.5   # settled: the accumulated profit, whatever the price


def test_the_settled_switch(position):
    position._buy_today_holding_list = [(0.5, 2)]
    position._buy_realized_pnl, position._buy_realized_pnl_before_settle = 3.0, 7.0
    position._buy_avg_holding_price_before_settle = 0.25
    position._last_price = 0.75
    assert (position.buy_realized_pnl, position.buy_avg_holding_price_before_settle) == (3.0, 0.5)
    position._is_settled = True
    position._settle_price = 0.5
    assert (position.buy_realized_pnl, position.buy_avg_holding_price_before_settle) == (7.0, 0.25)
    assert position.buy_holding_pnl == 50.0 and position.realtime_daily_pnl == 3.0


# Ints around the largest a double holds exactly: past 2**53 an int divided
# by an int is the interpreter's exact quotient, not one of rounded doubles.
@pytest.mark.parametrize("parcels, multiplier", [
    ([(2**52 - 1, 1)], 3),
    ([(2**52 + 1, 1)], 7),
    ([(2**53 - 1, 1)], 3),
    ([(2**53, 1)], 7),
    ([(2**53 + 1, 1)], 3),
    ([(2**53 + 1, 1)], 7),
    ([(1, 2**53 + 3)], 3),
    ([(-(2**53 - 1), 1)], 3),
    ([(-(2**53 + 1), 1)], 3),
    ([(2**53 + 1, 1)], 3.0),
    ([(0.5, 2**53 + 1)], 3),
    ([(2**52 + 1, 2), (0.25, 2**52 - 1)], 7),
])
def test_average_price_of_big_ints_as_python(position, market, monkeypatch, parcels, multiplier):
    monkeypatch.setattr(market.get_instrument(OPTION), "contract_multiplier", multiplier)
    position._buy_today_holding_list = parcels
    cost = 0
    for price, quantity in parcels:
        cost += price * quantity * multiplier
    quantity = sum(q for _, q in parcels)
    assert repr(position._buy_holding_cost) == repr(cost)
    assert repr(position.buy_avg_holding_price) == repr(cost / multiplier / quantity)


def test_contract_attributes(position, market):
    assert (position.type, position.symbol) == ("OPTION", OPTION)
    assert (position.strike_price, position.contract_multiplier, position.option_type) == (2.5, 100, "C")
    assert position.datetime == TODAY
    position._buy_transaction_cost, position._sell_transaction_cost = 1.5, 2
    assert position.transaction_cost == 3.5


class Pending(object):
    """An open order of the framework's kind, with ``position_effect``."""

    def __init__(self, side, effect, unfilled):
        self.order_book_id = OPTION
        self.side, self.position_effect, self.unfilled_quantity = side, effect, unfilled


def order(side, effect, quantity, filled=0):
    """The system's own Order, which offers its effect as ``offset_flag``
    (made once the test's environment exists)."""
    def make():
        o = Order.__from_create__(OPTION, quantity, side, MarketOrder(), effect)
        o._filled_quantity = filled
        return o
    return make


def pending(side, effect, unfilled):
    return lambda: Pending(side, effect, unfilled)


@pytest.mark.parametrize("orders, buy_closing, sell_closing", [
    ([], 0, 0),
    ([order(SIDE.BUY, POSITION_EFFECT.CLOSE, 2)], 2, 0),
    ([order(SIDE.BUY, POSITION_EFFECT.CLOSE_TODAY, 3)], 3, 0),
    ([order(SIDE.BUY, POSITION_EFFECT.OPEN, 3), order(SIDE.BUY, POSITION_EFFECT.CLOSE_ONLY_TODAY, 4)], 0, 0),
    ([order(SIDE.SELL, FRAMEWORK_EFFECT.CLOSE, 5, filled=2)], 0, 3),      # what is still unfilled
    ([order(SIDE.SELL, FRAMEWORK_EFFECT.CLOSE_TODAY, 1), pending(SIDE.SELL, POSITION_EFFECT.CLOSE, 2),
      pending(SIDE.BUY, FRAMEWORK_EFFECT.CLOSE, 4)], 4, 3),
])
def test_close_order_quantities(position, market, orders, buy_closing, sell_closing):
    orders = [make() for make in orders]
    other = Pending(SIDE.BUY, POSITION_EFFECT.CLOSE, 99)
    other.order_book_id = "other"
    market.broker.orders = orders + [other]
    position._buy_today_holding_list = [(0.5, 2)]
    position._sell_today_holding_list = [(0.5, 4)]
    assert position.open_orders == orders
    assert (position.buy_close_order_quantity, position.sell_close_order_quantity) == (buy_closing, sell_closing)
    assert position.closable_buy_quantity == 2 - sell_closing      # may go below 0: nothing clamps it
    assert position.closable_sell_quantity == 4 - buy_closing


def test_an_order_without_an_effect_is_not_a_close(position, market):
    class Bare(object):
        order_book_id, side, unfilled_quantity = OPTION, SIDE.BUY, 3

    market.broker.orders = [Bare()]
    assert position.buy_close_order_quantity == 0


def test_overridden_figures_feed_the_others(market):
    from corvane.mod.stock.position_model.strikehold import StrikeHold

    class Fixed(StrikeHold):
        @property
        def last_price(self):
            return 1.0

    p = Fixed(OPTION)
    p._buy_today_holding_list = [(0.5, 2)]
    assert p.buy_holding_pnl == 100.0 and p.market_value == 200.0 and p.pnl == 100.0


# --- report rows ---------------------------------------------------------------------------


def test_rows_of_a_position_holding_nothing(position, market):
    market.data_source.log.clear()
    assert position.output_json() == []
    assert market.data_source.log[0][0] == "get_pre_settle_price"   # markup is read first


def test_a_long_row(position, wide):
    position._buy_old_holding_list = [(0.12, 3)]
    position._buy_avg_open_price = 0.11
    position._last_price = 0.13
    wide.data_source.pre_settle[CALENDAR[1]] = 0.125
    (row,) = position.output_json()
    assert list(row) == ROW_KEYS
    assert row["pos_amount"] == 3 and row["pos_value"] == pytest.approx(3900.0) and row["pos_direction"] == "LONG"
    assert row["close_price"] == 0.13 and row["avg_price"] == 0.11 and row["margin"] == pytest.approx(3600.0)
    assert (row["symbol_ty"], row["asset_code"], row["pos_type"]) == ("CUSTOM", OPTION, "OPTION")
    assert row["profit_and_loss"] == position.buy_pnl and row["markup"] == pytest.approx(0.04)


def test_both_legs_long_first_and_a_positive_short_value(position, wide):
    position._buy_today_holding_list = [(0.1, 1)]
    position._sell_today_holding_list = [(0.1, 2)]
    position._last_price = 0.125
    long_row, short_row = position.output_json()
    assert (long_row["pos_direction"], short_row["pos_direction"]) == ("LONG", "SHORT")
    assert short_row["pos_value"] == 2500.0 and short_row["profit_and_loss"] == position.sell_pnl
    assert math.isnan(long_row["markup"]) and math.isnan(short_row["markup"])


def test_a_leg_closed_out_today_has_no_row(position, fill):
    position._last_price = 0.5
    position.apply_trade(fill("buy", "OPEN", 0.25, 2))
    position.apply_trade(fill("sell", "OPEN", 0.5, 1))
    position.apply_trade(fill("sell", "CLOSE", 0.5, 2))
    (row,) = position.output_json()
    assert row["pos_direction"] == "SHORT" and position.buy_pnl == 50.0


def test_rows_after_settlement_carry_the_settled_day(position, market, fill):
    market.data_source.settle[CALENDAR[1]] = 0.3
    position._last_price = 0.28
    position.apply_trade(fill("buy", "OPEN", 0.25, 2))
    position.record_holding_price()
    position.start_settlement()
    position.update_settle_price()
    position.apply_settlement()
    (row,) = position.output_json()
    assert row["close_price"] == 0.3 and row["profit_and_loss"] == pytest.approx(10.0) == position._old_buy_pnl


@pytest.mark.parametrize("parcels", [
    [(1, 2)],                                         # int prices keep an int cost
    [(0.5, 2), (0.25, 3)],
    [(np.float64(0.1), 2), (0.2, 1)],                 # numpy prices give numpy sums, in either order
    [(0.2, 1), (np.float64(0.1), 2)],
    [(0.1, 2), (1, 0), (0.3, 1)],
    [(float("nan"), 1), (0.5, 1)],
    [(0.1, 2 ** 60)],                                 # quantities past a double's integers
])
def test_holding_cost_has_the_interpreters_sum(position, parcels):
    expected = 0
    for price, quantity in parcels:
        expected += price * quantity * 100
    position._buy_old_holding_list = parcels[:1]
    position._buy_today_holding_list = parcels[1:]
    cost = position._buy_holding_cost
    assert type(cost) is type(expected)
    assert cost == expected or (math.isnan(cost) and math.isnan(expected))
