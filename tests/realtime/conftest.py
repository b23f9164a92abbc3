import datetime
from types import SimpleNamespace

import pytest

from corvane.mod.stock.account_model.stock_account import StockAccount
from ltengine.const import DEFAULT_ACCOUNT_TYPE
from ltengine.model import BasePosition, Positions


class RunPosition(BasePosition):
    """A run-side position with every field the broker sync writes."""

    def __init__(self, order_book_id):
        super(RunPosition, self).__init__(order_book_id)
        self._non_closable = 0
        self._frozen = 0
        self._transaction_cost = 0
        self.note = "kept"  # a field the sync must leave alone


def broker_position(symbol, amount, cost_basis, frozen_amount=0, drop=()):
    values = dict(symbol=symbol, amount=amount, cost_basis=cost_basis, frozen_amount=frozen_amount)
    for name in drop:
        values.pop(name)
    return SimpleNamespace(**values)


class FakeTradeAPI(object):
    """A broker's trade API as a realtime run binds it: orders, an account
    with two cash fields and a mapping of positions; every read is a query."""

    def __init__(self, available_cash=900, frozen_cash=100, positions=(), name="api"):
        self.name = name
        self.account = SimpleNamespace(available_cash=available_cash, frozen_cash=frozen_cash)
        self.held = {p.symbol: p for p in positions}
        self.orders = []
        self.queries = []

    def order(self, *args, **kwargs):
        self.orders.append((args, kwargs))
        return (self.name, args, kwargs)

    @property
    def portfolio(self):
        self.queries.append("portfolio")
        return self.account

    @property
    def positions(self):
        self.queries.append("positions")
        return dict(self.held)


@pytest.fixture
def stock_account():
    def make(cash=5000, holdings=()):
        positions = Positions(RunPosition)
        for code, quantity, avg_price in holdings:
            p = positions.get_or_create(code)
            p._quantity, p._avg_price = quantity, avg_price
            p._non_closable, p._frozen, p._transaction_cost = 10, 5, 3.5
        account = StockAccount(cash, positions)
        account._frozen_cash = 7
        return account

    return make


@pytest.fixture
def portfolio(env, stock_account):
    """The run's portfolio over one stock account holding two stocks."""
    from corvane.mod.stock.portfolio import Portfolio

    env.set_account_model(DEFAULT_ACCOUNT_TYPE.STOCK.name, StockAccount)
    env.set_position_model(DEFAULT_ACCOUNT_TYPE.STOCK.name, RunPosition)
    account = stock_account(holdings=[("000001.SZ", 300, 10.0), ("600000.SH", 200, 8.0)])
    return Portfolio(datetime.date(2024, 1, 2), 1.0, 1000.0, {DEFAULT_ACCOUNT_TYPE.STOCK.name: account}, False)


def account_state(account):
    """Everything the sync may touch, to tell 'unchanged' exactly."""
    return (account._total_cash, account._frozen_cash, {
        code: dict(vars(p)) for code, p in account._positions.items()})


@pytest.fixture
def fakes():
    """The broker-side fakes and helpers of these tests."""
    return SimpleNamespace(TradeAPI=FakeTradeAPI, position=broker_position, RunPosition=RunPosition,
                           state=account_state)
