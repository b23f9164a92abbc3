"""The stand-ins of the package's accounts and position models: what the
portfolio and the benchmark account read of them."""
import json

import jsonpickle
import numpy as np
import pytest

from ltengine.const import SIDE
from ltengine.events import EVENT, Event
from ltengine.model import Positions

from corvane.mod.stock.account_model.future_account import FutureAccount
from corvane.mod.stock.account_model.option_account import OptionAccount
from corvane.mod.stock.account_model.stock_account import StockAccount
from corvane.mod.stock.model import Instrument
from corvane.mod.stock.position_model.future_position import FuturePosition
from corvane.mod.stock.position_model.stock_position import StockPosition

STOCK = "000001.XSHE"
IF = "IF1906"

ACCOUNTS = [(StockAccount, StockPosition, STOCK), (FutureAccount, FuturePosition, IF),
            (OptionAccount, StockPosition, "10001795")]


class Board(object):
    def __init__(self, prices):
        self.prices = prices

    def get_last_price(self, order_book_id):
        return self.prices.get(order_book_id, np.nan)


class Proxy(object):
    def instruments(self, order_book_id):
        return {IF: Instrument({"order_book_id": IF, "contract_multiplier": 300})}.get(order_book_id)


@pytest.fixture(params=ACCOUNTS, ids=lambda a: a[0].__name__)
def kind(request):
    return request.param


def test_new_account_values(env, kind):
    cls, model, _ = kind
    account = cls(1000, Positions(model))
    assert (account.total_value, account.cash, account.market_value) == (1000, 1000, 0)
    assert (account.transaction_cost, account.frozen_cash, len(account.positions)) == (0, 0, 0)
    # Only the stock account has dividends; the portfolio counts the others as 0.
    assert hasattr(account, "dividend_receivable") == (cls is StockAccount)


def test_fills_change_cash_positions_and_costs(env, kind, fill):
    cls, model, order_book_id = kind
    account = cls(10000, Positions(model))
    account.apply_trade(fill(1, order_book_id, "buy", 10, 300, cost=5))
    account.apply_trade(fill(2, order_book_id, "buy", 20, 100, cost=5))
    account.apply_trade(fill(3, order_book_id, "sell", 30, 150, cost=5))
    position = account.positions[order_book_id]
    assert (position._quantity, position._avg_price) == (250, 12.5)
    assert account.cash == 10000 - 3000 - 2000 + 4500 - 15
    assert account.transaction_cost == 15
    assert account.market_value == 250 * 12.5   # no price board: the average price


def test_values_follow_the_price_board(env, fill):
    env.price_board = Board({STOCK: 11.0, IF: 4000.0})
    env.data_proxy = Proxy()
    stock = StockAccount(10000, Positions(StockPosition), dividend_receivable={STOCK: 30})
    stock.apply_trade(fill(1, STOCK, "buy", 10, 100))
    future = FutureAccount(0, Positions(FuturePosition))
    future.apply_trade(fill(2, IF, "buy", 3900.0, 1))
    assert stock.market_value == 1100.0 and stock.dividend_receivable == 30
    assert stock.total_value == 9000 + 1100.0 + 30
    assert future.market_value == 4000.0 * 300
    env.price_board = Board({})   # no price yet: valued at cost
    assert stock.market_value == 1000.0


def test_a_fill_delivered_twice_is_booked_once(env, kind, fill):
    cls, model, order_book_id = kind
    account = cls(10000, Positions(model))
    trade = fill(1, order_book_id, "buy", 10, 100)
    account.apply_trade(trade)
    account.apply_trade(trade)
    assert account.positions[order_book_id]._quantity == 100 and account.cash == 9000


def test_shared_default_trade_set_is_never_changed(env, fill):
    default = StockAccount.__init__.__defaults__[0]
    first, second = StockAccount(10000, Positions(StockPosition)), StockAccount(10000, Positions(StockPosition))
    given = {99}
    third = StockAccount(10000, Positions(StockPosition), given)
    for account in (first, second, third):
        account.apply_trade(fill(1, STOCK, "buy", 10, 100))
    # Each account booked trade 1 for itself; neither default nor caller's set grew.
    assert [a.positions[STOCK]._quantity for a in (first, second, third)] == [100, 100, 100]
    assert default == set() and given == {99}
    third.apply_trade(fill(99, STOCK, "buy", 10, 100))   # given ids count as booked
    assert third.positions[STOCK]._quantity == 100


@pytest.mark.parametrize("quantity, target, holding, side, amount", [
    (100, False, 0, SIDE.BUY, 100),
    (-100, False, 300, SIDE.SELL, 100),
    (500, True, 300, SIDE.BUY, 200),
    (100, True, 300, SIDE.SELL, 200),
    (300, True, 300, None, None),
    (0, False, 0, None, None),
])
def test_order(env, kind, fill, quantity, target, holding, side, amount):
    from corvane.mod.stock.order import MarketOrder
    cls, model, order_book_id = kind
    account = cls(100000, Positions(model))
    if holding:
        account.apply_trade(fill(1, order_book_id, "buy", 10, holding))
    order = account.order(order_book_id, quantity, MarketOrder(), target)
    if side is None:
        assert order is None
    else:
        assert (order.order_book_id, order.side, order.quantity) == (order_book_id, side, amount)
    # Placing an order books nothing.
    assert account.positions[order_book_id]._quantity == holding


def test_state_round_trip_through_jsonpickle(env, kind, fill):
    cls, model, order_book_id = kind
    extra = {"dividend_receivable": {order_book_id: 12}} if cls is StockAccount else {}
    account = cls(10000, Positions(model), **extra)
    account.apply_trade(fill(1, order_book_id, "buy", np.float64(10.5), 100, cost=np.float64(5)))
    text = jsonpickle.dumps(account.get_state())
    assert "py/" not in text and json.loads(text) == account.get_state()   # plain values only
    restored = cls(0, Positions(model))
    restored.set_state(jsonpickle.loads(text))
    assert restored.get_state() == account.get_state()
    assert (restored.total_value, restored.cash) == (account.total_value, account.cash)
    restored.apply_trade(fill(1, order_book_id, "buy", 10, 100))   # already booked before saving
    assert restored.positions[order_book_id]._quantity == 100


def test_set_state_replaces_the_holdings(env, fill):
    account = StockAccount(10000, Positions(StockPosition))
    state = account.get_state()
    account.apply_trade(fill(1, STOCK, "buy", 10, 100))
    account.set_state(state)
    assert len(account.positions) == 0 and account.cash == 10000


def test_day_boundaries(env, kind, fill):
    cls, model, order_book_id = kind
    account = cls(10000, Positions(model))
    account.apply_trade(fill(1, order_book_id, "buy", 10, 100, cost=5))
    account.apply_trade(fill(2, "other", "buy", 10, 100, cost=5))
    account.apply_trade(fill(3, "other", "sell", 10, 100, cost=5))
    account._on_settlement(Event(EVENT.SETTLEMENT))
    assert list(account.positions) == [order_book_id]   # emptied holdings leave
    assert account.transaction_cost == 15
    account._before_trading(Event(EVENT.PRE_BEFORE_TRADING))
    assert account.transaction_cost == 0 and account.cash == 10000 - 1000 - 15


def test_registered_account_books_only_its_own_trades(env, kind, fill):
    cls, model, order_book_id = kind
    mine, other = cls(10000, Positions(model)), cls(10000, Positions(model))
    mine.register_event()
    assert env.event_bus._listeners[EVENT.SETTLEMENT] == [mine._on_settlement]
    assert env.event_bus._listeners[EVENT.PRE_BEFORE_TRADING] == [mine._before_trading]
    env.event_bus.publish_event(Event(EVENT.TRADE, account=other, trade=fill(1, order_book_id, "buy", 10, 100)))
    assert len(mine.positions) == 0
    env.event_bus.publish_event(Event(EVENT.TRADE, account=mine, trade=fill(2, order_book_id, "buy", 10, 100)))
    assert mine.positions[order_book_id]._quantity == 100


def test_portfolio_over_the_three_accounts(env, fill):
    import datetime
    from corvane.mod.stock.portfolio import Portfolio

    for name, cls, model in [("STOCK", StockAccount, StockPosition), ("FUTURE", FutureAccount, FuturePosition),
                             ("OPTION", OptionAccount, StockPosition)]:
        env.set_account_model(name, cls)
        env.set_position_model(name, model)
    stock = StockAccount(10000, Positions(StockPosition), dividend_receivable={STOCK: 20})
    stock.apply_trade(fill(1, STOCK, "buy", 10, 100, cost=5))
    future = FutureAccount(5000, Positions(FuturePosition))
    future.apply_trade(fill(2, IF, "buy", 4000, 1, cost=2))
    accounts = {"STOCK": stock, "FUTURE": future}
    portfolio = Portfolio(datetime.date(2019, 6, 3), 1.0, 15000, accounts, False)
    assert portfolio.cash == 8995 + 998
    assert portfolio.market_value == 1000 + 4000
    assert portfolio.transaction_cost == 7 and portfolio.dividend_receivable == 20
    assert portfolio.total_value == 8995 + 1000 + 20 + 998 + 4000
    assert sorted(portfolio.positions.keys()) == [STOCK, IF]
    saved = portfolio.get_state()

    # Restored into a portfolio without accounts: the environment's models build them.
    restored = Portfolio(datetime.date(2019, 6, 3), 1.0, 15000, {}, False)
    restored.set_state(saved)
    assert type(restored.accounts["FUTURE"]) is FutureAccount
    assert type(restored.accounts["FUTURE"].positions[IF]) is FuturePosition
    assert restored.total_value == portfolio.total_value and restored.get_state() == saved
