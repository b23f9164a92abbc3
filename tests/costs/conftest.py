import pytest

from corvane.mod.stock.model import Instrument
from corvane.mod.stock.utils.const import POSITION_EFFECT
from ltengine.const import COMMISSION_TYPE, SIDE

STOCK = "000001.XSHE"
FUND = "110022.OF"
IF = "IF1906"   # futures fees as rates on turnover
RB = "RB1910"   # futures fees per contract


class FakeTrade(object):
    """Only the fields the deciders read."""

    def __init__(self, order_book_id=STOCK, side=SIDE.BUY, position_effect=POSITION_EFFECT.OPEN,
                 last_price=10, last_quantity=100, close_today_amount=0):
        self.order_book_id = order_book_id
        self.side = side
        self.position_effect = position_effect
        self.last_price = last_price
        self.last_quantity = last_quantity
        self.close_today_amount = close_today_amount


class FakeDataProxy(object):
    def __init__(self):
        self.instruments_by_id = {
            STOCK: Instrument({"order_book_id": STOCK, "type": "stock"}),
            FUND: Instrument({"order_book_id": FUND, "type": "PublicFund"}),
            IF: Instrument({"order_book_id": IF, "type": "Future", "futures_variety_code": "IF",
                            "account_type": "按成交额", "contract_multiplier": 300,
                            "open_position_fee": 0.000023, "close_position_fee": 0.000025,
                            "close_today_position_fee": 0.00069}),
            RB: Instrument({"order_book_id": RB, "type": "Future", "futures_variety_code": "RB",
                            "account_type": COMMISSION_TYPE.BY_VOLUME, "contract_multiplier": 10,
                            "open_position_fee": 3, "close_position_fee": "2.5",
                            "close_today_position_fee": 6.0}),
        }
        self.fund_rates = {True: 0.015, False: 0.005}
        self.fund_calls = []

    def instruments(self, order_book_id):
        return self.instruments_by_id.get(order_book_id)

    def public_fund_commission(self, order_book_id, is_buy):
        self.fund_calls.append((order_book_id, is_buy))
        return self.fund_rates[is_buy]


@pytest.fixture
def proxy(env):
    """The run environment's data proxy, holding a stock, a fund and two futures."""
    env.data_proxy = FakeDataProxy()
    return env.data_proxy


@pytest.fixture
def trade():
    return FakeTrade


@pytest.fixture
def real_trade(env):
    """Fills made the way the framework makes them."""
    from corvane.mod.stock.trade import Trade

    def make(order_book_id, side, position_effect, price, amount, close_today_amount=0):
        return Trade.__from_create__(1, price, amount, side, position_effect, order_book_id,
                                     close_today_amount=close_today_amount)
    return make
