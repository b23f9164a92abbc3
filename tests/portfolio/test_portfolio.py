import datetime
import decimal
import json
import math

import numpy as np
import pytest

from ltengine.const import DEFAULT_ACCOUNT_TYPE, DAYS_CNT
from ltengine.events import EVENT, Event
from ltengine.model import Positions

from corvane.mod.stock import portfolio as portfolio_module
from corvane.mod.stock.portfolio import MixedPositions, Portfolio

STOCK = DEFAULT_ACCOUNT_TYPE.STOCK.name
FUTURE = DEFAULT_ACCOUNT_TYPE.FUTURE.name
OPTION = DEFAULT_ACCOUNT_TYPE.OPTION.name


def publish_before_trading(env):
    env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))


# --- construction ------------------------------------------------------------------


def test_constructor_keeps_arguments_unchanged_in_field_order(market):
    accounts = {}
    start = datetime.date(2024, 1, 2)
    p = Portfolio(start, 1, 500, accounts)
    assert list(p.__dict__) == ["_start_date", "_static_unit_net_value", "_units", "_accounts", "_mixed_positions"]
    assert p._start_date is start and p._static_unit_net_value == 1 and p._units == 500
    assert p.accounts is accounts and p._mixed_positions is None
    assert p.start_date is start and p.units == 500 and p.static_unit_net_value == 1


def test_constructor_takes_keywords(market):
    accounts = {}
    p = Portfolio(accounts=accounts, units=3, static_unit_net_value=2, start_date=None, register_event=False)
    assert p.accounts is accounts and p.units == 3
    assert market.event_bus._listeners[EVENT.PRE_BEFORE_TRADING] == []


@pytest.mark.parametrize("args", [(None, 1, 1), (None, 1, 1, {}, True, "extra")])
def test_constructor_argument_count(market, args):
    with pytest.raises(TypeError):
        Portfolio(*args)


@pytest.mark.parametrize("name", ["total_value", "cash", "units", "accounts", "positions", "returns",
                                  "start_date", "daily_pnl"])
def test_properties_are_read_only(make_portfolio, name):
    with pytest.raises(AttributeError):
        setattr(make_portfolio(), name, 1)


@pytest.mark.parametrize("name, text", [
    ("start_date", "[datetime.datetime] 策略投资组合的开始日期"),
    ("units", "[float] 份额"),
    ("static_unit_net_value", None),
    ("accounts", "[dict] 账户字典"),
    ("total_value", "[float]总权益"),
    ("cash", "[float] 可用资金"),
    ("market_value", "[float] 市值"),
    ("transaction_cost", None),
    ("frozen_cash", None),
    ("dividend_receivable", None),
    ("unit_net_value", "[float] 实时净值"),
    ("daily_pnl", "[float] 当日盈亏"),
    ("daily_returns", "[float] 当前最新一天的日收益"),
    ("total_returns", "[float] 累计收益率"),
    ("annualized_returns", "[float] 累计年化收益率"),
    ("pnl", None),
    ("positions", "[dict] 持仓"),
    ("stock_account", "[StockAccount] 股票账户"),
    ("future_account", "[FutureAccount] 期货账户"),
    ("option_account", "[OptionAccount] 期权账户"),
    ("datetime", None),
    ("returns", None),
    ("portfolio_value", None),
    ("available_cash", None),
    ("starting_value", None),
    ("starting_cash", None),
])
def test_property_docstrings(name, text):
    doc = vars(Portfolio)[name].__doc__
    assert doc == (None if text is None else "\n        %s\n        " % text)


def test_members_in_namespace_order():
    names = [n for n in vars(Portfolio) if not n.startswith("__") or n in ("__init__", "__repr__")]
    assert names == [
        "__init__", "start_date", "units", "static_unit_net_value", "accounts", "total_value", "cash",
        "market_value", "transaction_cost", "frozen_cash", "dividend_receivable", "unit_net_value", "daily_pnl",
        "daily_returns", "total_returns", "annualized_returns", "pnl", "positions", "stock_account",
        "future_account", "option_account", "datetime", "returns", "portfolio_value", "available_cash",
        "starting_value", "starting_cash", "order", "register_event", "_pre_before_trading", "copy", "get_state",
        "set_state", "__repr__"]
    assert Portfolio.register_event.__doc__ == "\n        注册事件\n        "


# --- sums ----------------------------------------------------------------------------

SUMS = ["total_value", "cash", "market_value", "transaction_cost", "frozen_cash", "dividend_receivable"]


@pytest.mark.parametrize("name", SUMS)
def test_sums_of_no_account_are_int_zero(make_portfolio, name):
    value = getattr(make_portfolio(), name)
    assert value == 0 and type(value) is int


@pytest.mark.parametrize("values", [
    [0.1, 0.2, 0.3],               # float additions in order, not math.fsum
    [1e16, 1.0, -1e16],
    [-0.0],                        # 0 + -0.0 is 0.0
    [3, 4],                        # ints stay int
    [1, 0.5, 2],
    [np.float64(0.1), 0.2],        # numpy scalars keep their type
    [0.5, np.float32(0.25), 0.125],
    [decimal.Decimal("1.10"), decimal.Decimal("2.205")],
    [True, True],
])
def test_sums_add_from_int_zero_left_to_right(make_portfolio, make_account, values):
    accounts = {"A%d" % i: make_account(transaction_cost=v, dividend_receivable=v) for i, v in enumerate(values)}
    p = make_portfolio(accounts)
    expected = 0
    for v in values:
        expected = expected + v
    for name in ("transaction_cost", "dividend_receivable"):
        got = getattr(p, name)
        assert type(got) is type(expected) and repr(got) == repr(expected)


@pytest.mark.parametrize("name, alias", [("cash", None), ("cash", "available_cash"), ("total_value", None),
                                         ("total_value", "portfolio_value"), ("market_value", None),
                                         ("frozen_cash", None), ("transaction_cost", None)])
def test_sums_read_accounts_anew_at_every_read(make_portfolio, make_account, name, alias):
    a = make_account(cash=100.0, market_value=50.0, frozen_cash=5.0, transaction_cost=1.5)
    b = make_account(cash=10.0, market_value=20.0, frozen_cash=1.0, transaction_cost=0.5)
    p = make_portfolio({STOCK: a, FUTURE: b})
    read = lambda: getattr(p, alias or name)
    assert read() == getattr(a, name) + getattr(b, name)
    a.cash += 1000.0
    a.market_value += 1.0
    a.frozen_cash += 2.0
    a.transaction_cost += 3.0
    assert read() == getattr(a, name) + getattr(b, name)


@pytest.mark.parametrize("name", ["total_value", "cash", "market_value", "transaction_cost", "frozen_cash"])
def test_missing_member_is_an_error(make_portfolio, make_account, name):
    class Lacking(object):
        pass

    acc = Lacking()
    for member in ("cash", "market_value", "transaction_cost", "frozen_cash", "total_value"):
        if member != name:
            setattr(acc, member, 1)
    p = make_portfolio({STOCK: make_account(cash=1), FUTURE: acc})
    with pytest.raises(AttributeError):
        getattr(p, name)


def test_account_without_dividend_receivable_adds_zero(make_portfolio, make_account):
    p = make_portfolio({STOCK: make_account(cash=10.0), FUTURE: make_account(dividend_receivable=2.5)})
    assert p.dividend_receivable == 2.5
    assert p.cash == 10.0 and p.total_value == 10.0


def test_dividend_receivable_does_not_hide_other_errors(make_portfolio, make_account):
    class Broken(object):
        @property
        def dividend_receivable(self):
            raise KeyError("inside")

    with pytest.raises(KeyError):
        make_portfolio({STOCK: Broken()}).dividend_receivable


def test_accounts_changing_size_while_summed(make_portfolio, make_account):
    accounts = {}

    class Grows(object):
        @property
        def cash(self):
            accounts["NEW%d" % len(accounts)] = make_account()
            return 1

    accounts[STOCK] = Grows()
    with pytest.raises(RuntimeError, match="changed size"):
        make_portfolio(accounts).cash


def dict_replacing_account():
    """An account whose dict holds a key met on the way to "cash" (same
    hash), whose comparison replaces the account's dict."""
    import gc

    class Plain(object):
        pass

    acc = Plain()

    class Key(object):
        def __hash__(self):
            return hash("cash")

        def __eq__(self, other):
            acc.__dict__ = {"cash": 2.5}
            gc.collect()
            return False

    acc.__dict__[Key()] = 0
    acc.__dict__["cash"] = 1.0
    return acc


def test_account_whose_dict_key_replaces_the_dict_while_summed(make_portfolio):
    assert make_portfolio({STOCK: dict_replacing_account()}).cash == dict_replacing_account().cash


def python_cash_sum(accounts):
    total = 0
    for acc in accounts.values():
        total = total + acc.cash
    return total


def replacing_accounts(make_account):
    """Reading the first account's cash replaces the second account (same size)."""
    accounts = {}

    class Replacer(object):
        @property
        def cash(self):
            accounts[FUTURE] = make_account(cash=40.0)
            return 1.0

    accounts[STOCK] = Replacer()
    accounts[FUTURE] = make_account(cash=2.0)
    accounts[OPTION] = make_account(cash=300.0)
    return accounts


def test_account_replaced_while_summed_is_read_as_the_dict_now_holds_it(make_portfolio, make_account):
    p = make_portfolio(replacing_accounts(make_account))
    for _ in range(3):  # the first read and those after it
        assert p.cash == python_cash_sum(replacing_accounts(make_account)) == 341.0


def test_sum_inside_a_sum(make_portfolio, make_account):
    inner = make_portfolio({STOCK: make_account(cash=5.0), FUTURE: make_account(cash=6.0)})

    class Nested(object):
        @property
        def cash(self):
            return inner.cash

    outer = make_portfolio({STOCK: Nested(), FUTURE: make_account(cash=100.0), OPTION: Nested()})
    for _ in range(3):
        assert outer.cash == 122.0 and inner.cash == 11.0


def test_sums_follow_accounts_dict_changes(make_portfolio, make_account):
    accounts = {STOCK: make_account(cash=1.0)}
    p = make_portfolio(accounts)
    assert p.cash == 1.0
    accounts[FUTURE] = make_account(cash=2.0)
    assert p.cash == 3.0
    accounts[STOCK] = make_account(cash=10.0)
    assert p.cash == 12.0
    del accounts[FUTURE]
    assert p.cash == 10.0
    accounts.clear()
    assert p.cash == 0


def test_sums_follow_class_changes(make_portfolio, make_account):
    class Plain(object):
        def __init__(self, cash):
            self.cash = cash

    acc = Plain(1.0)
    p = make_portfolio({STOCK: acc})
    assert p.cash == 1.0
    Plain.cash = property(lambda self: 42.0)  # a data descriptor now wins over the instance value
    assert p.cash == 42.0
    del Plain.cash
    assert p.cash == 1.0
    acc.__dict__ = {"cash": 7.0}
    assert p.cash == 7.0
    del acc.cash
    with pytest.raises(AttributeError):
        p.cash


# --- unit net value and returns ---------------------------------------------------------


def test_empty_accounts(make_portfolio, market):
    p = make_portfolio(units=500.0, static_unit_net_value=1.0)
    assert p.unit_net_value == 0.0 and type(p.unit_net_value) is float
    assert p.total_returns == -1.0 and p.returns == -1.0
    assert p.pnl == -500.0
    assert p.daily_returns == -1.0
    assert make_portfolio(static_unit_net_value=0).daily_returns == 0
    assert (p.stock_account, p.future_account, p.option_account) == (None, None, None)
    assert p.positions.keys() == [] and len(p.positions) == 0
    with pytest.raises(KeyError):
        p.order("000001.XSHE", 100, None)
    assert json.loads(p.get_state().decode("utf-8"))["accounts"] == {}


def test_values_derived_from_unit_net_value(make_portfolio, make_account):
    p = make_portfolio({STOCK: make_account(cash=600.0, market_value=600.0)}, units=1000.0,
                       static_unit_net_value=1.1)
    assert p.unit_net_value == 1.2
    assert p.total_returns == 1.2 - 1 and p.returns == p.total_returns
    assert p.pnl == (1.2 - 1) * 1000.0
    assert p.daily_pnl == 1200.0 - 1.1 * 1000.0
    assert p.daily_returns == 1.2 / 1.1 - 1
    assert p.starting_value == p.starting_cash == p.units == 1000.0


@pytest.mark.parametrize("static", [0, 0.0, np.float64(0)])
def test_static_unit_net_value_zero(make_portfolio, make_account, static):
    p = make_portfolio({STOCK: make_account(cash=1234.5)}, static_unit_net_value=static)
    assert p.daily_returns == 0 and type(p.daily_returns) is int
    assert p.daily_pnl == p.total_value == 1234.5


@pytest.mark.parametrize("name", ["unit_net_value", "total_returns", "pnl", "annualized_returns", "daily_returns"])
def test_zero_units_divide_by_zero(make_portfolio, make_account, name):
    p = make_portfolio({STOCK: make_account(cash=1.0)}, units=0)
    with pytest.raises(ZeroDivisionError):
        getattr(p, name)


@pytest.mark.parametrize("trading_day, unit_net_value, expected", [
    (datetime.datetime(2024, 1, 2, 15), 1.1, 1.1 ** DAYS_CNT.DAYS_A_YEAR - 1),           # the start date
    (datetime.datetime(2024, 1, 3, 9), 1.1, 1.1 ** (DAYS_CNT.DAYS_A_YEAR / 2.0) - 1),    # one day later
    (datetime.datetime(2024, 1, 12), 0.9, 0.9 ** (DAYS_CNT.DAYS_A_YEAR / 11.0) - 1),
    (datetime.datetime(2024, 1, 2), -0.5, (-0.5) ** 365.0 - 1),  # an integral power is still real
])
def test_annualized_returns(make_portfolio, make_account, market, trading_day, unit_net_value, expected):
    market.trading_dt = trading_day
    market.calendar_dt = datetime.datetime(2030, 1, 1)  # the trading day counts, not the calendar day
    p = make_portfolio({STOCK: make_account(cash=unit_net_value * 1000)}, units=1000)
    assert p.annualized_returns == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("trading_day", [datetime.datetime(2024, 1, 3), datetime.datetime(2024, 1, 5)])
def test_annualized_returns_of_negative_net_value_is_nan(make_portfolio, make_account, market, trading_day):
    market.trading_dt = trading_day
    p = make_portfolio({STOCK: make_account(cash=-300.0)}, units=1000)
    value = p.annualized_returns
    assert isinstance(value, float) and math.isnan(value)


def test_annualized_returns_errors(make_portfolio, make_account, market):
    market.trading_dt = datetime.datetime(2024, 1, 1)  # the day before the start
    with pytest.raises(ZeroDivisionError):
        make_portfolio({STOCK: make_account(cash=1.0)}).annualized_returns
    with pytest.raises(TypeError):
        make_portfolio({STOCK: make_account(cash=1.0)}, start_date=datetime.datetime(2024, 1, 1)).annualized_returns


def test_datetime_reads_calendar_time_at_each_access(make_portfolio, market):
    p = make_portfolio()
    assert p.datetime == datetime.datetime(2024, 1, 3, 9, 31)
    market.calendar_dt = datetime.datetime(2024, 1, 4, 21, 5)
    assert p.datetime == datetime.datetime(2024, 1, 4, 21, 5)


# --- accounts, positions, orders -----------------------------------------------------------


@pytest.mark.parametrize("types", [[FUTURE], [STOCK, FUTURE, OPTION], [OPTION, STOCK], ["BENCHMARK"]])
def test_account_properties(make_portfolio, make_account, types):
    accounts = {t: make_account() for t in types}
    p = make_portfolio(accounts)
    assert p.stock_account is accounts.get(STOCK)
    assert p.future_account is accounts.get(FUTURE)
    assert p.option_account is accounts.get(OPTION)


def test_positions_view_built_once_over_the_same_dict(make_portfolio, make_account):
    accounts = {STOCK: make_account(holdings=["000001.XSHE"])}
    p = make_portfolio(accounts)
    view = p.positions
    assert isinstance(view, MixedPositions) and view is p.positions and p._mixed_positions is view
    assert view._accounts is accounts
    accounts[FUTURE] = make_account(holdings=["IF2401"])
    assert view.keys() == ["000001.XSHE", "IF2401"]


@pytest.mark.parametrize("order_book_id, account_type, target", [
    ("000001.XSHE", STOCK, None), ("IF2401", FUTURE, True), ("10004567", OPTION, False)])
def test_order_goes_to_the_account_of_the_instrument(make_portfolio, make_account, order_book_id, account_type,
                                                     target):
    accounts = {t: make_account() for t in (STOCK, FUTURE, OPTION)}
    p = make_portfolio(accounts)
    style = object()
    args = (order_book_id, 200, style) + (() if target is None else (target,))
    assert p.order(*args) == ("placed", order_book_id)
    assert accounts[account_type].orders == [(order_book_id, 200, style, bool(target))]
    assert all(not a.orders for t, a in accounts.items() if t != account_type)


def test_order_for_a_type_without_account_names_the_type(make_portfolio, make_account):
    p = make_portfolio({STOCK: make_account()})
    with pytest.raises(KeyError) as err:
        p.order("IF2401", 1, None)
    assert err.value.args == (FUTURE,)


# --- before-trading bookkeeping ----------------------------------------------------------


def test_before_trading_listener_is_prepended(make_portfolio, make_account, market):
    seen = []
    market.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, lambda e: seen.append(p.static_unit_net_value))
    acc = make_account(cash=1000.0)
    p = make_portfolio({STOCK: acc}, units=1000.0, static_unit_net_value=1.0)
    acc.cash = 1500.0
    publish_before_trading(market)
    assert seen == [1.5] and p.static_unit_net_value == 1.5
    acc.cash = 1200.0
    assert p.daily_returns == pytest.approx(1.2 / 1.5 - 1)
    assert p.daily_pnl == pytest.approx(1200.0 - 1500.0)


def test_register_event_false_keeps_static_value(make_portfolio, make_account, market):
    acc = make_account(cash=1000.0)
    p = make_portfolio({STOCK: acc}, static_unit_net_value=0.8, register_event=False)
    assert market.event_bus._listeners[EVENT.PRE_BEFORE_TRADING] == []
    for cash in (1100.0, 1300.0):
        acc.cash = cash
        publish_before_trading(market)
    assert p.static_unit_net_value == 0.8
    assert p.register_event() is None
    publish_before_trading(market)
    assert p.static_unit_net_value == 1.3


def test_pre_before_trading_ignores_the_event(make_portfolio, make_account):
    p = make_portfolio({STOCK: make_account(cash=250.0)}, units=100, register_event=False)
    assert p._pre_before_trading(object()) is None
    assert p.static_unit_net_value == 2.5


# --- repr and copy ---------------------------------------------------------------------------


def test_repr(make_portfolio, make_account):
    p = make_portfolio({STOCK: make_account(cash=600.0, market_value=400.0, frozen_cash=5.0,
                                            holdings=["600000.XSHG", "000001.XSHE"]),
                        FUTURE: make_account(cash=100, holdings=["IF2401"])}, units=1000.0)
    expected = ("Portfolio({'available_cash': 700.0, 'frozen_cash': 5.0, 'returns': 0.10000000000000009, "
                "'market_value': 400.0, 'portfolio_value': 1100.0, 'starting_value': 1000.0, "
                "'pnl': 100.00000000000009, 'start_date': datetime.date(2024, 1, 2), "
                "'positions': ['000001.XSHE', '600000.XSHG', 'IF2401'], "
                "'datetime': datetime.datetime(2024, 1, 3, 9, 31)})")
    assert repr(p) == expected and str(p) == expected
    assert isinstance(p._mixed_positions, MixedPositions)


def test_copy_shares_accounts_and_view(make_portfolio, make_account, market):
    target = make_portfolio({STOCK: make_account(cash=5.0)}, start_date=datetime.date(2023, 6, 1), units=7.0)
    view = target.positions
    target.extra = "only on the target"
    mine = make_portfolio({FUTURE: make_account(cash=1.0)})
    assert mine.copy(target) is None
    assert mine.accounts is target.accounts and mine.positions is view
    assert (mine.start_date, mine.units, mine.cash) == (datetime.date(2023, 6, 1), 7.0, 5.0)
    assert not hasattr(mine, "extra")


def test_copy_of_a_target_without_view_builds_a_new_one(make_portfolio, make_account):
    target = make_portfolio({STOCK: make_account(holdings=["000001.XSHE"])})
    mine = make_portfolio()
    old_view = mine.positions
    mine.copy(target)
    assert mine._mixed_positions is None
    view = mine.positions
    assert view is not old_view and view._accounts is target.accounts and list(view) == ["000001.XSHE"]


def test_copy_takes_attributes_set_later_and_fails_on_missing_ones(make_portfolio):
    target = make_portfolio(units=9.0)
    mine = make_portfolio(units=1.0)
    mine.note = "mine"
    with pytest.raises(AttributeError):
        mine.copy(target)
    assert mine.units == 9.0  # names before the missing one were taken over
    target.note = "target's"
    mine.copy(target)
    assert mine.note == "target's"


def test_copied_portfolio_keeps_updating_itself(make_portfolio, make_account, market):
    acc = make_account(cash=2000.0)
    target = make_portfolio({STOCK: acc}, register_event=False)
    mine = make_portfolio()
    mine.copy(target)
    publish_before_trading(market)
    assert mine.static_unit_net_value == 2.0 and target.static_unit_net_value == 1.0


# --- saved state ---------------------------------------------------------------------------


def test_state_round_trip(make_portfolio, make_account, market):
    start = datetime.date(2023, 12, 29)
    stock = make_account(cash=1000.5, market_value=np.float64(250.25), holdings=["000001.XSHE"])
    future = make_account(cash=decimal.Decimal("20.5"), holdings=["IF2401", "RB2405"])
    stock.positions["000001.XSHE"]._avg_price = np.float64(10.5)
    source = make_portfolio({STOCK: stock, FUTURE: future}, start_date=start, static_unit_net_value=1.05,
                            units=np.int64(1000))
    state = source.get_state()
    assert isinstance(state, bytes)
    doc = json.loads(state.decode("utf-8"))
    assert list(doc) == ["start_date", "static_unit_net_value", "units", "accounts"]
    assert list(doc["accounts"]) == [STOCK, FUTURE]

    restored = {STOCK: make_account(), FUTURE: make_account()}
    p = make_portfolio(restored, start_date=None, static_unit_net_value=0, units=1)
    assert p.set_state(state) is None
    assert p.start_date == start and type(p.start_date) is datetime.date
    assert p.static_unit_net_value == 1.05
    assert p.units == 1000 and type(p.units) is np.int64
    assert restored[STOCK].get_state() == stock.get_state()
    assert restored[FUTURE].get_state() == future.get_state()
    assert type(restored[STOCK].positions["000001.XSHE"].avg_price) is np.float64
    assert p.accounts is restored


def test_restore_creates_missing_accounts_and_keeps_others(make_portfolio, make_account, market):
    source = make_portfolio({FUTURE: make_account(cash=77.0, holdings=["IF2401"])})
    state = source.get_state()
    option = make_account(cash=5.0)
    accounts = {OPTION: option}
    p = make_portfolio(accounts)
    view = p.positions
    p.set_state(state)
    created = accounts[FUTURE]
    assert type(created) is market.get_account_model(FUTURE)
    assert isinstance(created.positions, Positions)
    assert created.cash == 77.0 and list(created.positions) == ["IF2401"]
    assert accounts[OPTION] is option and option.cash == 5.0 and option.restored == []
    assert p._mixed_positions is view and list(view) == ["IF2401"]


def test_restore_builds_a_new_account_with_cash_zero(make_portfolio, market):
    made = []

    class Recording(object):
        def __init__(self, *args):
            made.append(args)

        def set_state(self, state):
            made.append(state)

    market.set_account_model(STOCK, Recording)
    doc = {"start_date": None, "static_unit_net_value": 1, "units": 1, "accounts": {STOCK: {"k": 1}}}
    make_portfolio().set_state(json.dumps(doc).encode("utf-8"))
    assert made[0][0] == 0 and type(made[0][0]) is int and isinstance(made[0][1], Positions)
    assert made[0][1] == {} and made[1] == {"k": 1}


def test_restore_failures_leave_what_came_before(make_portfolio, make_account):
    p = make_portfolio(units=5.0)
    with pytest.raises(AttributeError):
        p.set_state('{"units": 1}')
    with pytest.raises(KeyError):
        p.set_state(b'{"start_date": null, "static_unit_net_value": 2.0}')
    assert p.static_unit_net_value == 2.0 and p.units == 5.0


class Lot(object):
    """A class an account keeps in its state, in a module of its own."""

    def __init__(self, size):
        self.size = size

    def __eq__(self, other):
        return isinstance(other, Lot) and other.size == self.size


Lot.__module__ = "portfolio_test_lots"
LOT_NAME = "portfolio_test_lots.Lot"


@pytest.fixture
def lot_allowed(monkeypatch):
    import sys
    import types
    module = types.ModuleType("portfolio_test_lots")
    module.Lot = Lot
    monkeypatch.setitem(sys.modules, "portfolio_test_lots", module)
    portfolio_module.SAFE_STATE_NAMES.add(LOT_NAME)
    yield
    portfolio_module.SAFE_STATE_NAMES.discard(LOT_NAME)


def test_registered_state_class_round_trips(make_portfolio, make_account, lot_allowed):
    acc = make_account(cash=3.0)
    acc.market_value = Lot(7)
    state = make_portfolio({STOCK: acc}).get_state()
    assert LOT_NAME in state.decode("utf-8")
    target = make_account()
    make_portfolio({STOCK: target}).set_state(state)
    assert target.market_value == Lot(7)


def tampered(payload):
    return json.dumps({"start_date": None, "static_unit_net_value": 9.0, "units": 9.0,
                       "accounts": {STOCK: {"cash": 0, "market_value": 0, "positions": {}, "x": payload}}}).encode()


@pytest.mark.parametrize("payload", [
    {"py/reduce": [{"py/function": "os.system"}, {"py/tuple": ["touch {marker}"]}]},
    {"py/reduce": [{"py/type": "subprocess.Popen"}, {"py/tuple": [["touch", "{marker}"]]}]},
    {"py/object": "subprocess.Popen", "py/newargs": {"py/tuple": [["touch", "{marker}"]]}},
    {"py/object": "builtins.eval", "py/initargs": {"py/tuple": ["open('{marker}', 'w')"]}},
    [1, {"k": {"py/function": "builtins.exec"}}],
    {"py/repr": "os/os.system('touch {marker}')"},
    {"py/mod": "os"},
    {"py/object": LOT_NAME},       # a class nobody registered
    {"py/type": ["datetime.date"]},
])
def test_tampered_state_is_refused_before_anything_runs(make_portfolio, make_account, tmp_path, payload):
    marker = tmp_path / "ran"
    text = json.dumps(payload).replace("{marker}", str(marker))
    acc = make_account(cash=1.0)
    p = make_portfolio({STOCK: acc}, units=2.0)
    with pytest.raises(ValueError, match="not an allowed state type"):
        p.set_state(tampered(json.loads(text)))
    assert not marker.exists()
    assert p.units == 2.0 and acc.restored == []


@pytest.mark.parametrize("value", [
    datetime.datetime(2024, 1, 2, 9, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
    datetime.time(14, 57), datetime.timedelta(days=3, seconds=5), decimal.Decimal("0.0003"),
    np.float32(0.5), np.int32(-3), np.bool_(True), 1 + 2j, {1, 2}, (1, "a"), b"\x00\x01", float("nan"),
])
def test_allowed_values_restore(make_portfolio, make_account, value):
    acc = make_account()
    acc.market_value = value
    state = make_portfolio({STOCK: acc}).get_state()
    target = make_account()
    make_portfolio({STOCK: target}).set_state(state)
    got = target.market_value
    assert type(got) is type(value)
    assert got == value or (got != got and value != value)
