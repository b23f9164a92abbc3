"""A small option market for the option position: one call contract with a
multiplier of 100, a data source answering settlement prices by day, a
price board answering open prices, and a broker holding open orders."""
import datetime
import math

import pytest

from ltengine.data.base_data_source import BaseDataSource

from corvane.mod.stock.data.data_proxy import DataProxy
from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument

OPTION = "10001795"
MULTIPLIER = 100
TODAY = datetime.datetime(2024, 1, 3, 10, 30)
CALENDAR = [datetime.datetime(2024, 1, d) for d in (2, 3, 4)]


def day_of(dt):
    return datetime.datetime(dt.year, dt.month, dt.day)


class Source(BaseDataSource):
    """Settlement prices by day (``settle``), previous settlement prices by
    day (``pre_settle``); every call is logged."""

    def __init__(self, instruments):
        self._instruments_dict = {i.order_book_id: i for i in instruments}
        self.settle = {}
        self.pre_settle = {}
        self.log = []

    def get_pre_trade_date(self, date):
        self.log.append(("get_pre_trade_date", date))
        earlier = [d for d in CALENDAR if d < day_of(date)]
        return earlier[-1] if earlier else None

    def get_settle_price(self, instrument, date):
        self.log.append(("get_settle_price", instrument.order_book_id, date))
        return self.settle.get(None if date is None else day_of(date), math.nan)

    def get_pre_settle_price(self, instrument, date):
        self.log.append(("get_pre_settle_price", instrument.order_book_id, date))
        return self.pre_settle.get(day_of(date), math.nan)


class Board(object):
    def __init__(self):
        self.prices = {}

    def get_open_price(self, order_book_id):
        return self.prices.get(order_book_id, math.nan)


class Broker(object):
    def __init__(self):
        self.orders = []

    def get_open_orders(self, order_book_id=None):
        return [o for o in self.orders if order_book_id is None or o.order_book_id == order_book_id]


@pytest.fixture
def market(env):
    """The environment at 10:30 on 2024-01-03 over the option market."""
    instrument = Instrument({"order_book_id": OPTION, "symbol": "50ETF购1月2500", "enum_type": INSTRUMENT_TYPE.OPTION,
                             "contract_multiplier": MULTIPLIER, "strike_price": 2.5, "option_type": "C",
                             "expiry_date": datetime.datetime(2024, 1, 24)})
    env.data_source = Source([instrument])
    env.data_proxy = DataProxy(env.data_source)
    env.price_board = Board()
    env.broker = Broker()
    env.calendar_dt = env.trading_dt = TODAY
    return env


@pytest.fixture
def position(market):
    from corvane.mod.stock.position_model.strikehold import StrikeHold
    return StrikeHold(OPTION)


@pytest.fixture
def fill(market):
    """``fill(side, effect, price, quantity, commission=0.0, tax=0.0)``: a
    Trade of the contract; side "buy"/"sell", effect a member or its name
    in the stock constants' POSITION_EFFECT."""
    from ltengine.const import SIDE
    from corvane.mod.stock.trade import Trade
    from corvane.mod.stock.utils.const import POSITION_EFFECT

    def make(side, effect, price, quantity, commission=0.0, tax=0.0):
        side = SIDE.BUY if side == "buy" else SIDE.SELL
        if isinstance(effect, str):
            effect = POSITION_EFFECT[effect]
        return Trade.__from_create__(1, price, quantity, side, effect, OPTION, commission=commission, tax=tax)
    return make
