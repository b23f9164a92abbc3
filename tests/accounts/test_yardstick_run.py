"""The benchmark account in a run: bar events carrying the run's bar map over
an in-memory data source reach it through the environment's event bus."""
import datetime

import numpy as np
import pytest

from ltengine.data.memory_data_source import MemoryDataSource
from ltengine.events import EVENT, Event
from ltengine.model import Positions

from corvane.mod.stock.account_model.yardstick import Yardstick
from corvane.mod.stock.bar import BarMap
from corvane.mod.stock.data.data_proxy import DataProxy
from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from corvane.mod.stock.position_model.stock_position import StockPosition

BENCH = "000300.XSHG"
STOCK = "000001.XSHE"
DAYS = [datetime.datetime(2019, 6, d, 15) for d in (3, 4, 5, 6)]
BAR_FIELDS = [("trade_date", "i8"), ("open", "f8"), ("close", "f8"), ("high", "f8"), ("low", "f8"),
              ("volume", "f8")]


def daily(closes):
    """Daily rows for the days whose close is given (None: no row that day)."""
    rows = [(int(np.datetime64(day.date(), "ns").astype("i8")), c, c, c, c, 1e6)
            for day, c in zip(DAYS, closes) if c is not None]
    return np.array(rows, dtype=BAR_FIELDS)


class LastCloseBoard(object):
    """Values holdings at the current bar's close of the run's bar map."""

    def __init__(self, env):
        self._env = env

    def get_last_price(self, order_book_id):
        return self._env.bar_dict[order_book_id].close


@pytest.fixture(params=["row", "dict"])
def run(request, bench_env):
    """A run over four days; the benchmark has no bar on the first day and a
    NaN close on the second."""
    instruments = [Instrument({"order_book_id": BENCH, "symbol": "沪深300", "type": "INDX",
                               "enum_type": INSTRUMENT_TYPE.INDX}),
                   Instrument({"order_book_id": STOCK, "symbol": "平安银行", "type": "CS",
                               "enum_type": INSTRUMENT_TYPE.CS})]
    source = MemoryDataSource(instruments, daily_bars={
        BENCH: daily([None, np.nan, 3456.78, 3600.0]),
        STOCK: daily([10.0, 10.5, 11.0, 11.5]),
    }, records=request.param)
    bench_env.data_proxy = DataProxy(source)
    bench_env.universe = [BENCH, STOCK]
    bench_env.set_bar_dict(BarMap(bench_env.data_proxy, "1d"))
    bench_env.price_board = LastCloseBoard(bench_env)

    def step(day):
        bench_env.calendar_dt = bench_env.trading_dt = day
        bench_env.bar_dict.update_dt(day)
        bench_env.event_bus.publish_event(Event(EVENT.PRE_BAR, bar_dict=bench_env.bar_dict))
    return step


def holding(account):
    return {k: (p._quantity, p._avg_price) for k, p in account._positions.items()}


def test_buys_at_the_first_valid_benchmark_close(run, bench_env):
    account = Yardstick(1000000, Positions(StockPosition))
    account.register_event()
    run(DAYS[0])   # no benchmark bar: an all-NaN bar
    run(DAYS[1])   # NaN close
    assert len(account._positions) == 0 and account._total_cash == 1000000
    run(DAYS[2])
    assert holding(account) == {BENCH: (289, 3456.78)}
    assert account.cash == pytest.approx(990.58, abs=0.005)
    run(DAYS[3])   # holds on; the value follows the benchmark
    assert holding(account) == {BENCH: (289, 3456.78)}
    assert account.total_value == pytest.approx(1000000 - 289 * 3456.78 + 289 * 3600.0)


def test_two_benchmark_accounts_share_one_run(run, bench_env):
    rich, poor = Yardstick(1000000, Positions(StockPosition)), Yardstick(3000, Positions(StockPosition))
    rich.register_event()
    poor.register_event()
    for day in DAYS:
        run(day)
    assert holding(rich) == {BENCH: (289, 3456.78)}
    assert holding(poor) == {BENCH: (0, 3456.78)} and poor._total_cash == 3000
    assert rich._backward_trade_set is not poor._backward_trade_set


def test_a_tick_before_the_bars_buys_at_its_last(run, bench_env):
    class Tick(object):
        order_book_id, last = BENCH, 3500.0

    account = Yardstick(1000000, Positions(StockPosition))
    account.register_event()
    bench_env.event_bus.publish_event(Event(EVENT.TICK, tick=Tick()))
    for day in DAYS:
        run(day)
    assert holding(account) == {BENCH: (285, 3500.0)}
