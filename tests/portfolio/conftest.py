import datetime

import pytest

from ltengine.const import DEFAULT_ACCOUNT_TYPE
from ltengine.model import BasePosition, Positions

from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument

STOCK = DEFAULT_ACCOUNT_TYPE.STOCK.name
FUTURE = DEFAULT_ACCOUNT_TYPE.FUTURE.name
OPTION = DEFAULT_ACCOUNT_TYPE.OPTION.name

INSTRUMENTS = {
    "000001.XSHE": INSTRUMENT_TYPE.CS,
    "600000.XSHG": INSTRUMENT_TYPE.CS,
    "510050.XSHG": INSTRUMENT_TYPE.ETF,
    "IF2401": INSTRUMENT_TYPE.FUTURE,
    "RB2405": INSTRUMENT_TYPE.FUTURE,
    "10004567": INSTRUMENT_TYPE.OPTION,
}


class FakeDataProxy(object):
    def __init__(self):
        self.asked = []

    def instruments(self, order_book_id):
        self.asked.append(order_book_id)
        return Instrument({"order_book_id": order_book_id, "enum_type": INSTRUMENTS[order_book_id]})


class FakeAccount(object):
    """An account with just what the portfolio relies on: the five money
    values, positions, order, get_state / set_state and the constructor."""

    def __init__(self, total_cash, positions):
        self.cash = total_cash
        self.positions = positions
        self.market_value = 0
        self.transaction_cost = 0
        self.frozen_cash = 0
        self.orders = []
        self.restored = []

    @property
    def total_value(self):
        return self.cash + self.market_value

    def order(self, order_book_id, quantity, style, target=False):
        self.orders.append((order_book_id, quantity, style, target))
        return ("placed", order_book_id)

    def get_state(self):
        return {"cash": self.cash, "market_value": self.market_value,
                "positions": {k: p.get_state() for k, p in self.positions.items()}}

    def set_state(self, state):
        self.restored.append(state)
        self.cash = state["cash"]
        self.market_value = state["market_value"]
        for order_book_id, pos_state in state["positions"].items():
            self.positions.get_or_create(order_book_id).set_state(pos_state)


class DividendAccount(FakeAccount):
    def __init__(self, total_cash, positions):
        super(DividendAccount, self).__init__(total_cash, positions)
        self.dividend_receivable = 0


@pytest.fixture
def make_account():
    """make_account(cash, holdings, **values): an account holding 100 of each
    id in `holdings`, with the other money values given by keyword; with
    `dividend_receivable` among them, of a class that has that attribute."""

    def make(cash=0, holdings=(), cls=None, **values):
        if cls is None:
            cls = DividendAccount if "dividend_receivable" in values else FakeAccount
        positions = Positions(BasePosition)
        for order_book_id in holdings:
            positions.get_or_create(order_book_id)._quantity = 100
        acc = cls(cash, positions)
        for name, value in values.items():
            setattr(acc, name, value)
        return acc

    return make


@pytest.fixture
def market(env):
    """The environment with instruments, account and position models."""
    env.data_proxy = FakeDataProxy()
    for name in (STOCK, FUTURE, OPTION):
        env.set_account_model(name, FakeAccount)
        env.set_position_model(name, BasePosition)
    env.calendar_dt = datetime.datetime(2024, 1, 3, 9, 31)
    env.trading_dt = datetime.datetime(2024, 1, 3, 9, 31)
    return env


@pytest.fixture
def make_portfolio(market):
    from corvane.mod.stock.portfolio import Portfolio

    def make(accounts=None, start_date=datetime.date(2024, 1, 2), static_unit_net_value=1.0, units=1000.0,
             register_event=True):
        return Portfolio(start_date, static_unit_net_value, units, {} if accounts is None else accounts,
                         register_event)

    return make
