import math

import jsonpickle
import numpy as np
import pytest

from ltengine.events import EVENT, Event
from ltengine.model import Positions

from corvane.mod.stock.account_model import yardstick as yardstick_module
from corvane.mod.stock.account_model.stock_account import StockAccount
from corvane.mod.stock.account_model.yardstick import Yardstick
from corvane.mod.stock.position_model.stock_position import StockPosition

BENCH = "000300.XSHG"


def held(account):
    return {k: (p._quantity, p._avg_price) for k, p in account._positions.items()}


# --- the class and its construction ---------------------------------------------------------------

def test_is_a_native_stock_account_with_four_members():
    assert yardstick_module.__file__.endswith(".so")
    assert issubclass(Yardstick, StockAccount)
    own = [k for k in vars(Yardstick) if k not in ("__module__", "__doc__")]
    assert own == ["__init__", "register_event", "_on_bar", "_on_tick"]


def test_constructor_hands_the_four_values_to_the_base(bench_env, stock_positions, monkeypatch):
    calls = []
    base_init = StockAccount.__init__

    def spy(self, *args, **kwargs):
        calls.append((args, kwargs))
        base_init(self, *args, **kwargs)

    monkeypatch.setattr(StockAccount, "__init__", spy)
    positions, trade_set, dividends = stock_positions(), {7}, {"000001.XSHE": 12.5}
    account = Yardstick(100, positions, trade_set, dividends)
    Yardstick(total_cash=5, positions=positions)
    Yardstick(5, positions)
    assert calls[0] == ((100, positions, trade_set, dividends), {})
    assert calls[1][0][:2] == (5, positions) and calls[1][0][3] is None and calls[1][1] == {}
    # Every construction that omits the set hands the same one object through.
    assert calls[1][0][2] is calls[2][0][2]
    assert isinstance(calls[1][0][2], set) and calls[1][0][2] == set()
    assert account._positions is positions and account.dividend_receivable == 12.5


def test_shared_default_set_stays_empty_after_trades(bench_env, stock_positions, fill, monkeypatch):
    seen = []
    base_init = StockAccount.__init__
    monkeypatch.setattr(StockAccount, "__init__", lambda self, *a: (seen.append(a[2]), base_init(self, *a))[1])
    first, second = Yardstick(1000, stock_positions()), Yardstick(1000, stock_positions())
    first.apply_trade(fill(1, BENCH, "buy", 10, 10))
    assert seen[0] is seen[1] and seen[0] == set()
    # The second account still books trade 1: nothing leaked between them.
    second.apply_trade(fill(1, BENCH, "buy", 10, 10))
    assert held(second) == {BENCH: (10, 10.0)} and second._total_cash == 900


def test_benchmark_is_read_once_at_construction(bench_env, stock_positions):
    account = Yardstick(1000, stock_positions())
    bench_env.config.base.benchmark = "000905.XSHG"
    assert account.benchmark == BENCH
    assert Yardstick(1000, stock_positions()).benchmark == "000905.XSHG"


def test_constructor_registers_nothing(bench_env, stock_positions):
    Yardstick(1000, stock_positions())
    assert not any(bench_env.event_bus._listeners.values())


@pytest.mark.parametrize("args", [(1000,), (1000, {}, set(), None, 0)])
def test_constructor_argument_count(bench_env, args):
    with pytest.raises(TypeError):
        Yardstick(*args)


def test_constructor_without_environment_fails(stock_positions):
    with pytest.raises(AttributeError):
        Yardstick(1000, stock_positions())


# --- the buy ----------------------------------------------------------------------------------

@pytest.mark.parametrize("cash, price, quantity, rest", [
    (1000000, 3456.78, 289, 1000000 - 289 * 3456.78),       # about 990.58
    (3000, 3456.78, 0, 3000.0),                              # below one unit: an empty holding
    (1000, 10, 100, 0),                                      # no trading-unit rounding, exact ints
    (1050, 100, 10, 50),
    (1000000, np.float64(3456.78), 289, 1000000 - 289 * np.float64(3456.78)),
])
@pytest.mark.parametrize("path", ["bar", "tick"])
def test_first_price_buys_all_cash(bench_env, stock_positions, bar_event, tick_event,
                                   path, cash, price, quantity, rest):
    account = Yardstick(cash, stock_positions())
    event = bar_event(bench=price) if path == "bar" else tick_event(price)
    assert getattr(account, "_on_" + path)(event) is None
    position = account._positions[BENCH]
    assert position._quantity == quantity and type(position._quantity) is int
    assert position._avg_price == price
    assert account._total_cash == pytest.approx(rest, abs=1e-9)
    assert type(account._total_cash) is type(rest)
    # Booked straight in: no order, no cost, nothing frozen.
    assert account.transaction_cost == 0 and account.frozen_cash == 0
    assert account.total_value == pytest.approx(cash, rel=1e-12)


def test_edge_case_figures(yardstick, bar_event):
    yardstick._on_bar(bar_event(bench=3456.78))
    assert held(yardstick) == {BENCH: (289, 3456.78)}
    assert round(yardstick.cash, 2) == 990.58


@pytest.mark.parametrize("path", ["bar", "tick"])
@pytest.mark.parametrize("price", [math.nan, np.nan, math.inf, -math.inf, np.inf, 0, 0.0, -3456.78, None])
def test_unusable_price_changes_nothing_then_next_buys(yardstick, bar_event, tick_event, path, price):
    event = bar_event(bench=price) if path == "bar" else tick_event(price)
    getattr(yardstick, "_on_" + path)(event)
    assert len(yardstick._positions) == 0 and yardstick._total_cash == 1000000
    yardstick._on_bar(bar_event(bench=3456.78))
    assert held(yardstick) == {BENCH: (289, 3456.78)}


def test_missing_benchmark_bar_is_skipped(yardstick, bar_event):
    # Only another instrument has a bar: the benchmark's reads as NaN.
    yardstick._on_bar(bar_event(other=10.0))
    assert len(yardstick._positions) == 0 and yardstick._total_cash == 1000000


def test_tick_of_another_instrument_is_ignored(yardstick, tick_event):
    yardstick._on_tick(tick_event(10.0, order_book_id="000001.XSHE"))
    assert len(yardstick._positions) == 0 and yardstick._total_cash == 1000000
    yardstick._on_tick(tick_event(4000.0))
    assert held(yardstick) == {BENCH: (250, 4000.0)}


@pytest.mark.parametrize("later", [
    ("bar", 1000.0), ("tick", 1000.0), ("bar", 5000.0), ("tick", 3456.78)])
@pytest.mark.parametrize("first", [("bar", 3456.78), ("tick", 3456.78)])
def test_once_invested_nothing_changes(yardstick, bar_event, tick_event, first, later):
    def send(path, price):
        getattr(yardstick, "_on_" + path)(bar_event(bench=price) if path == "bar" else tick_event(price))

    send(*first)
    state = (held(yardstick), yardstick._total_cash)
    send(*later)
    send(*later)
    assert (held(yardstick), yardstick._total_cash) == state


def test_empty_holding_below_one_unit_keeps_blocking(bench_env, stock_positions, bar_event, tick_event):
    account = Yardstick(3000, stock_positions())
    account._on_bar(bar_event(bench=3456.78))
    account._on_bar(bar_event(bench=10.0))
    account._on_tick(tick_event(10.0))
    assert held(account) == {BENCH: (0, 3456.78)} and account._total_cash == 3000


def test_uninvested_again_when_the_base_empties_the_container(bench_env, stock_positions, bar_event):
    account = Yardstick(3000, stock_positions())
    account._on_bar(bar_event(bench=3456.78))
    account._on_settlement(Event(EVENT.SETTLEMENT))   # the base drops the empty holding
    assert len(account._positions) == 0
    account._on_bar(bar_event(bench=1000.0))
    assert held(account) == {BENCH: (3, 1000.0)} and account._total_cash == 0.0


@pytest.mark.parametrize("path", ["bar", "tick"])
@pytest.mark.parametrize("order_book_id", [BENCH, "000001.XSHE"])
def test_container_already_holding_never_buys(bench_env, bar_event, tick_event, path, order_book_id):
    positions = Positions(StockPosition)
    positions.get_or_create(order_book_id)._quantity = 100
    account = Yardstick(1000000, positions)
    getattr(account, "_on_" + path)(bar_event(bench=3456.78) if path == "bar" else tick_event(3456.78))
    assert len(positions) == 1 and positions[order_book_id]._quantity == 100
    assert account._total_cash == 1000000


def test_restored_holding_never_buys(yardstick, bench_env, stock_positions, bar_event):
    yardstick._on_bar(bar_event(bench=np.float64(3456.78)))
    state = jsonpickle.loads(jsonpickle.dumps(yardstick.get_state()))
    restored = Yardstick(0, stock_positions())
    restored.set_state(state)
    restored._on_bar(bar_event(bench=1.0))
    assert held(restored) == held(yardstick)
    assert restored._total_cash == pytest.approx(yardstick._total_cash)


def test_errors_reach_the_caller_and_change_nothing(yardstick):
    class RefusingBarMap(object):
        def __getitem__(self, key):
            raise ValueError("invalid order book id or symbol: {}".format(key))

    with pytest.raises(ValueError, match="000300.XSHG"):
        yardstick._on_bar(Event(EVENT.PRE_BAR, bar_dict=RefusingBarMap()))
    with pytest.raises(AttributeError):
        yardstick._on_tick(Event(EVENT.TICK))
    with pytest.raises(TypeError):
        yardstick._on_bar()
    assert len(yardstick._positions) == 0 and yardstick._total_cash == 1000000


def test_handlers_take_the_event_by_keyword(yardstick, bar_event):
    yardstick._on_bar(event=bar_event(bench=1000.0))
    assert held(yardstick) == {BENCH: (1000, 1000.0)}


# --- events ---------------------------------------------------------------------------------

HANDLERS = [(EVENT.SETTLEMENT, "_on_settlement"), (EVENT.PRE_BEFORE_TRADING, "_before_trading"),
            (EVENT.PRE_BAR, "_on_bar"), (EVENT.TICK, "_on_tick")]


def test_register_event_prepends_four_handlers_in_order(yardstick, bench_env, monkeypatch):
    calls = []
    monkeypatch.setattr(bench_env.event_bus, "prepend_listener", lambda e, h: calls.append((e, h)))
    monkeypatch.setattr(bench_env.event_bus, "add_listener", lambda e, h: calls.append(("add", e, h)))
    assert yardstick.register_event() is None
    assert calls == [(event, getattr(yardstick, name)) for event, name in HANDLERS]


@pytest.mark.parametrize("event, name", HANDLERS)
def test_registered_handlers_run_before_earlier_ones(yardstick, bench_env, event, name):
    bus = bench_env.event_bus
    bus.add_listener(event, lambda e: None)
    yardstick.register_event()
    assert bus._listeners[event][0] == getattr(yardstick, name)
    # The base's own registration is replaced: no trade event reaches it.
    assert not bus._listeners[EVENT.TRADE]


def test_bar_through_the_event_bus_buys_before_earlier_listeners(yardstick, bench_env, bar_event):
    seen = []
    bench_env.event_bus.add_listener(EVENT.PRE_BAR, lambda e: seen.append(held(yardstick)))
    yardstick.register_event()
    bench_env.event_bus.publish_event(bar_event(bench=3456.78))
    assert seen == [{BENCH: (289, 3456.78)}]


def test_python_subclass_overrides_are_registered(bench_env, stock_positions):
    class Audited(Yardstick):
        def _on_settlement(self, event):
            pass

    account = Audited(1000, stock_positions())
    account.register_event()
    assert bench_env.event_bus._listeners[EVENT.SETTLEMENT][0] == account._on_settlement
    assert bench_env.event_bus._listeners[EVENT.SETTLEMENT][0].__func__ is Audited._on_settlement
