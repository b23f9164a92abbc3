import math

import pytest

from ltengine.events import EVENT, Event
from ltengine.model import Positions

from corvane.mod.stock.position_model.stock_position import StockPosition

BENCH = "000300.XSHG"
OTHER = "000001.XSHE"


class FakeBar(object):
    def __init__(self, close):
        self.close = close


class FakeBarMap(dict):
    """order book id -> bar; like the run's bar map, an instrument without a
    bar at this time gets a bar whose close is NaN."""

    def __missing__(self, order_book_id):
        return FakeBar(math.nan)


class FakeTick(object):
    def __init__(self, order_book_id, last):
        self.order_book_id = order_book_id
        self.last = last


@pytest.fixture
def bench_env(env):
    """A run whose benchmark is the CSI 300 index."""
    env.config.base.benchmark = BENCH
    return env


@pytest.fixture
def stock_positions():
    """A new, empty positions container of stock positions."""
    return lambda: Positions(StockPosition)


@pytest.fixture
def bar_event():
    """PRE_BAR event whose bar map holds the given closes by id."""
    def make(**closes):
        bars = FakeBarMap({BENCH if k == "bench" else OTHER: FakeBar(v) for k, v in closes.items()})
        return Event(EVENT.PRE_BAR, bar_dict=bars)
    return make


@pytest.fixture
def tick_event():
    def make(last, order_book_id=BENCH):
        return Event(EVENT.TICK, tick=FakeTick(order_book_id, last))
    return make


@pytest.fixture
def yardstick(bench_env, stock_positions):
    """A benchmark account with 1,000,000 cash on an empty container."""
    from corvane.mod.stock.account_model.yardstick import Yardstick
    return Yardstick(1000000, stock_positions())


@pytest.fixture
def fill(env):
    """A fill as the framework makes it: ``fill(trade_id, id, side, price, amount, cost)``."""
    from ltengine.const import POSITION_EFFECT, SIDE
    from corvane.mod.stock.trade import Trade

    def make(trade_id, order_book_id, side, price, amount, cost=0.0):
        side = SIDE.BUY if side == "buy" else SIDE.SELL
        effect = POSITION_EFFECT.OPEN if side == SIDE.BUY else POSITION_EFFECT.CLOSE
        return Trade.__from_create__(1, price, amount, side, effect, order_book_id,
                                     commission=cost, trade_id=trade_id)
    return make
