"""The option position over the historical data source: settlement prices,
previous settlement prices and previous trading dates of a stored 50 ETF
option, read through the environment as in a run."""
import datetime
import math

import pytest

from corvane.mod.stock.data.data_proxy import DataProxy

from .conftest import Board, Broker

OPTION = "10007001"
TODAY = datetime.datetime(2024, 6, 27, 10, 30)


@pytest.fixture
def stored_market(env, quickfeed):
    env.data_source = quickfeed
    env.data_proxy = DataProxy(quickfeed)
    env.price_board = Board()
    env.broker = Broker()
    env.calendar_dt = env.trading_dt = TODAY
    return env


@pytest.fixture
def stored_position(stored_market):
    from corvane.mod.stock.position_model.strikehold import StrikeHold
    return StrikeHold(OPTION)


def stored_settle(feed, day):
    return feed.get_settle_price(feed._instruments_dict[OPTION], day)


def test_settlement_at_the_stored_price(stored_position, stored_market, quickfeed, fill_stored):
    settle = stored_settle(quickfeed, TODAY)
    assert settle == settle and settle > 0
    stored_market.price_board.prices[OPTION] = settle
    stored_position.apply_trade(fill_stored("buy", "OPEN", 0.05, 2))
    stored_position.record_holding_price()
    stored_position.start_settlement()
    stored_position.update_settle_price()
    stored_position.apply_settlement()
    assert stored_position._buy_old_holding_list == [(settle, 2)]
    assert stored_position._old_buy_pnl == pytest.approx((settle - 0.05) * 2 * 10000)


def test_previous_settlement_from_the_stored_bars(stored_position, quickfeed):
    expected = quickfeed.get_pre_settle_price(quickfeed._instruments_dict[OPTION], TODAY)
    assert stored_position.prev_settle_price == expected == stored_settle(quickfeed, datetime.datetime(2024, 6, 26))


def test_no_stored_bar_keeps_the_last_settlement(stored_position, stored_market):
    stored_market.calendar_dt = stored_market.trading_dt = datetime.datetime(2024, 6, 29, 10)  # a Saturday
    stored_position._settle_price = 0.2
    stored_position.update_settle_price()
    assert stored_position._settle_price == 0.2
    assert math.isnan(stored_market.data_source.get_settle_price(
        stored_market.data_source._instruments_dict[OPTION], stored_market.trading_dt))


@pytest.fixture
def fill_stored(stored_market):
    from ltengine.const import SIDE
    from corvane.mod.stock.trade import Trade
    from corvane.mod.stock.utils.const import POSITION_EFFECT

    def make(side, effect, price, quantity):
        side = SIDE.BUY if side == "buy" else SIDE.SELL
        return Trade.__from_create__(1, price, quantity, side, POSITION_EFFECT[effect], OPTION)
    return make
