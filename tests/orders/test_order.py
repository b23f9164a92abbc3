import datetime
import inspect
import itertools
import logging
import types
from collections.abc import Mapping

import pytest

from corvane.mod.stock.order import LimitOrder, MarketOrder, Order, OrderStyle
from corvane.mod.stock.trade import Trade
from ltengine.const import ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE
from ltengine.utils import id_gen
from ltengine.utils.repr import properties

FIELDS = ["_order_id", "_secondary_order_id", "_calendar_dt", "_trading_dt", "_quantity", "_order_book_id",
          "_side", "_position_effect", "_message", "_filled_quantity", "_status", "_frozen_price", "_type",
          "_avg_price", "_transaction_cost"]

DOCS = {
    "order_id": "[int] 唯一标识订单的id",
    "secondary_order_id": "[str] 实盘交易中交易所产生的订单ID",
    "datetime": "[datetime.datetime] 订单的交易日期（对应期货夜盘）",
    "created": "[datetime.datetime] 订单创建时间",
    "amount": "[int] 订单数量",
    "quantity": None,
    "unfilled_quantity": "[int] 订单未成交数量",
    "symbol": "[str] 合约代码",
    "order_book_id": None,
    "order_type": "[SIDE] 订单方向",
    "side": None,
    "offset_flag": "[POSITION_EFFECT] 订单开平（期货专用）",
    "message": "[str] 信息。比如拒单时候此处会提示拒单原因",
    "filled_amount": "[int] 订单已成交数量",
    "filled_quantity": "[int] 订单已成交数量",
    "status": "[ORDER_STATUS] 订单状态",
    "limit_price": "[float] 订单价格，只有在订单类型为'限价单'的时候才有意义",
    "type": "[ORDER_TYPE] 订单类型",
    "avg_price": "[float] 成交均价",
    "transaction_cost": "[float] 费用",
    "frozen_price": "[float] 冻结价格",
}

OPEN = [ORDER_STATUS.PENDING_NEW, ORDER_STATUS.ACTIVE, ORDER_STATUS.PENDING_CANCEL]
FINAL = [ORDER_STATUS.CANCELLED, ORDER_STATUS.REJECTED, ORDER_STATUS.FILLED, None]


def new_order(quantity=400, side=SIDE.BUY, style=None, position_effect=None, order_book_id="000001.XSHE",
              cls=Order):
    return cls.__from_create__(order_book_id, quantity, side, style, position_effect)


def trade(quantity, price, commission=0.0, tax=0.0, dt=datetime.datetime(2024, 1, 4, 9, 31)):
    return types.SimpleNamespace(trading_datetime=dt, last_quantity=quantity, last_price=price,
                                 commission=commission, tax=tax)


def with_status(status):
    order = new_order()
    order._status = status
    return order


# --- the class -----------------------------------------------------------------------

def test_namespace_lists_the_members_in_order():
    members = [k for k in vars(Order) if k not in ("__module__", "__dict__", "__doc__", "_order_id_gen")]
    assert members == ["__init__", "__from_create__", "order_id_gen", "is_final", "is_active", "active",
                       "set_pending_cancel", "mark_rejected", "mark_cancelled", "fill", "set_frozen_price",
                       "set_secondary_order_id"] + list(DOCS) + \
        ["__repr__", "__simple_object__", "get_state", "set_state", "_enum_to_str", "_str_to_enum"]
    assert "position_effect" not in dir(Order)


@pytest.mark.parametrize("name, doc", list(DOCS.items()))
def test_properties_are_read_only_getsets_with_their_docstrings(name, doc):
    descr = vars(Order)[name]
    assert inspect.isgetsetdescriptor(descr)
    assert descr.__doc__ == (None if doc is None else "\n        %s\n        " % doc)
    with pytest.raises(AttributeError):
        setattr(Order(), name, 1)


def test_bare_order_has_fifteen_none_fields_in_order():
    assert list(vars(Order()).items()) == [(f, None) for f in FIELDS]
    with pytest.raises(TypeError):
        Order(1)
    with pytest.raises(TypeError):
        Order(quantity=1)


# --- creation ------------------------------------------------------------------------

def test_limit_order_creation(market):
    order = new_order(100, SIDE.SELL, LimitOrder(10), POSITION_EFFECT.CLOSE, "IF2401")
    assert list(vars(order)) == FIELDS
    assert type(order.order_id) is int
    assert order.created is market.calendar_dt and order.datetime is market.trading_dt
    assert (order.order_book_id, order.symbol) == ("IF2401", "IF2401")
    assert order.quantity == order.amount == 100
    assert order.side is SIDE.SELL and order.order_type is SIDE.SELL
    assert order.offset_flag is POSITION_EFFECT.CLOSE
    assert order.type is ORDER_TYPE.LIMIT
    assert type(order.frozen_price) is float and order.frozen_price == 10.0 and order.limit_price == 10.0
    assert order.status is ORDER_STATUS.PENDING_NEW
    assert order.message == ""
    for value in (order.filled_quantity, order.filled_amount, order.avg_price, order.transaction_cost):
        assert type(value) is int and value == 0
    assert order.unfilled_quantity == 100
    assert order.secondary_order_id is None


@pytest.mark.parametrize("style", [MarketOrder(), None, OrderStyle(), "limit", 10.5])
def test_anything_but_a_limit_style_makes_a_market_order(market, style):
    order = new_order(style=style)
    assert order.type is ORDER_TYPE.MARKET
    assert type(order.frozen_price) is float and order.frozen_price == 0.0
    assert type(order.limit_price) is int and order.limit_price == 0
    order.set_frozen_price(12.5)
    assert order.frozen_price == 12.5 and order.limit_price == 0


def test_limit_style_subclass_gives_its_own_limit_price(market):
    class Pegged(LimitOrder):
        def get_limit_price(self):
            return "pegged"

    order = new_order(style=Pegged(1))
    assert order.type is ORDER_TYPE.LIMIT and order.frozen_price == "pegged"


def test_arguments_are_kept_unconverted(market):
    quantity, book_id, effect = object(), object(), object()
    order = Order.__from_create__(order_book_id=book_id, quantity=quantity, side="sideways", style=None,
                                  position_effect=effect)
    assert order.quantity is quantity and order.order_book_id is book_id and order.offset_flag is effect
    assert order.side == "sideways"


@pytest.mark.parametrize("args", [("000001.XSHE", 100, SIDE.BUY, None), ("a", 1, SIDE.BUY, None, None, 1)])
def test_creation_takes_five_arguments(market, args):
    with pytest.raises(TypeError):
        Order.__from_create__(*args)


def test_creation_through_subclasses(market):
    class Plain(Order):
        pass

    class Tagged(Order):
        def __init__(self):
            super().__init__()
            self.tag = "mine"

    class Counted(Order):
        drawn = 0

        @classmethod
        def order_id_gen(cls):
            cls.drawn += 1
            return "id-%d" % cls.drawn

    plain = new_order(cls=Plain)
    assert type(plain) is Plain and list(vars(plain)) == FIELDS and plain.status is ORDER_STATUS.PENDING_NEW
    tagged = new_order(cls=Tagged, style=LimitOrder(3))
    assert type(tagged) is Tagged and tagged.tag == "mine" and tagged.frozen_price == 3.0
    assert list(vars(tagged)) == FIELDS + ["tag"]
    counted = new_order(cls=Counted)
    assert counted.order_id == "id-1" and list(vars(counted)) == FIELDS


def test_failures_propagate(env):
    # Without clocks in the environment the fields are still read from it.
    del env.calendar_dt
    with pytest.raises(AttributeError):
        new_order()
    env.calendar_dt = datetime.datetime(2024, 1, 2)

    class Broken(LimitOrder):
        def get_limit_price(self):
            raise KeyError("no price")

    with pytest.raises(KeyError):
        new_order(style=Broken(1))


def test_creation_needs_an_environment():
    from ltengine.environment import Environment
    Environment.del_instance()
    with pytest.raises(AttributeError):
        new_order()


# --- ids -------------------------------------------------------------------------------

def test_ids_come_from_one_iterator(market, monkeypatch):
    monkeypatch.setattr(Order, "_order_id_gen", iter([7, 8, 9, 10]), raising=False)
    assert [Order.order_id_gen(), Order().order_id_gen(), new_order().order_id] == [7, 8, 9]


class Interrupt(BaseException):
    pass


def raising(exc):
    def gen():
        raise exc
        yield  # pragma: no cover
    return gen()


@pytest.mark.parametrize("broken", [iter([]), "not an iterator", 42, raising(ValueError("odd"))])
def test_a_failing_iterator_is_replaced_by_a_new_id_gen(monkeypatch, broken):
    monkeypatch.setattr(Order, "_order_id_gen", broken, raising=False)
    first = Order.order_id_gen()
    fresh = vars(Order)["_order_id_gen"]
    assert fresh is not broken and type(fresh) is type(id_gen())
    assert type(first) is int and Order.order_id_gen() == first + 1


def test_an_iterator_that_is_interrupted_is_not_replaced(monkeypatch):
    broken = raising(Interrupt())
    monkeypatch.setattr(Order, "_order_id_gen", broken, raising=False)
    with pytest.raises(Interrupt):
        Order.order_id_gen()
    assert vars(Order)["_order_id_gen"] is broken


def test_the_iterator_is_made_on_first_use_and_a_second_failure_propagates(run_python):
    code = """
import json
import ltengine.utils
from corvane.mod.stock.order import Order
before = "_order_id_gen" in vars(Order)
first, second = Order.order_id_gen(), Order.order_id_gen()
after = "_order_id_gen" in vars(Order)
del Order._order_id_gen
ltengine.utils.id_gen = lambda: iter([])  # the name was taken at load: still the real one
third = Order.order_id_gen()
print(json.dumps([before, after, second - first, third - second]))
"""
    assert run_python(code) == [False, True, 1, 1]
    code = """
import json
import ltengine.utils
ltengine.utils.id_gen = lambda: iter([])
from corvane.mod.stock.order import Order
try:
    Order.order_id_gen()
except StopIteration:
    print(json.dumps("StopIteration"))
"""
    assert run_python(code) == "StopIteration"


def test_subclasses_share_or_own_the_iterator(monkeypatch):
    class Shares(Order):
        pass

    class Own(Order):
        pass

    monkeypatch.setattr(Order, "_order_id_gen", itertools.count(100), raising=False)
    assert Shares.order_id_gen() == 100 and Order.order_id_gen() == 101
    assert "_order_id_gen" not in vars(Shares)
    monkeypatch.delattr(Order, "_order_id_gen")
    first = Own.order_id_gen()
    assert "_order_id_gen" in vars(Own) and "_order_id_gen" not in vars(Order)
    assert Own.order_id_gen() == first + 1


# --- statuses -----------------------------------------------------------------------------

@pytest.mark.parametrize("status, final", [(s, False) for s in OPEN] + [(s, True) for s in FINAL] +
                         [(ORDER_TYPE.LIMIT, True)])
def test_is_final(market, status, final):
    assert with_status(status).is_final() is final


@pytest.mark.parametrize("status, active", [(ORDER_STATUS.ACTIVE, True), (ORDER_STATUS.PENDING_NEW, False),
                                            (None, False)])
def test_is_active(market, status, active):
    assert with_status(status).is_active() is active


@pytest.mark.parametrize("status", OPEN + FINAL)
def test_active_applies_whatever_the_status(market, status):
    order = with_status(status)
    assert order.active() is None
    assert order.status is ORDER_STATUS.ACTIVE


@pytest.mark.parametrize("status", OPEN + FINAL)
def test_set_pending_cancel_only_on_open_orders(market, status):
    order = with_status(status)
    assert order.set_pending_cancel() is None
    assert order.status is (ORDER_STATUS.PENDING_CANCEL if status in OPEN else status)


@pytest.mark.parametrize("status", OPEN)
def test_mark_rejected_on_an_open_order(market, warnings, status):
    order = with_status(status)
    assert order.mark_rejected("可用资金不足") is None
    assert order.status is ORDER_STATUS.REJECTED and order.message == "可用资金不足"
    assert warnings == [(("可用资金不足",), {})]
    order.mark_rejected("again")
    order.mark_cancelled("again")
    assert order.status is ORDER_STATUS.REJECTED and order.message == "可用资金不足"
    assert len(warnings) == 1


def test_the_reason_reaches_the_log_unchanged(market, caplog):
    reason = "委托价格超出涨跌停 %s"
    with caplog.at_level(logging.WARNING, logger="ltengine.user_system"):
        with_status(ORDER_STATUS.ACTIVE).mark_rejected(reason)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == \
        [("ltengine.user_system", logging.WARNING, reason)]


@pytest.mark.parametrize("kwargs, logged", [({}, True), ({"user_warn": True}, True), ({"user_warn": False}, False),
                                            ({"user_warn": 0}, False), ({"user_warn": "yes"}, True)])
def test_mark_cancelled(market, warnings, kwargs, logged):
    reason = object()
    order = with_status(ORDER_STATUS.ACTIVE)
    assert order.mark_cancelled(reason, **kwargs) is None
    assert order.status is ORDER_STATUS.CANCELLED and order.message is reason
    assert warnings == ([((reason,), {})] if logged else [])
    order.mark_cancelled("again")
    order.mark_rejected("again")
    assert order.status is ORDER_STATUS.CANCELLED and len(warnings) == int(logged)


@pytest.mark.parametrize("mark", [lambda o: o.mark_rejected("r"), lambda o: o.mark_cancelled("r"),
                                  lambda o: o.set_pending_cancel()])
def test_final_orders_are_left_alone(warnings, mark):
    order = Order()
    mark(order)
    assert list(vars(order).values()) == [None] * 15
    assert warnings == []


def test_guards_ask_is_final_of_the_order(market, warnings):
    class NeverFinal(Order):
        def is_final(self):
            return False

    order = new_order(cls=NeverFinal)
    order._status = ORDER_STATUS.FILLED
    order.set_pending_cancel()
    assert order.status is ORDER_STATUS.PENDING_CANCEL
    order.mark_rejected("late")
    assert order.status is ORDER_STATUS.REJECTED and warnings == [(("late",), {})]


def test_wrong_argument_counts_raise_type_error(market):
    order = new_order()
    for call in (lambda: order.mark_rejected(), lambda: order.mark_cancelled(), lambda: order.fill(),
                 lambda: order.active(1), lambda: order.set_frozen_price(), lambda: order.get_state(1),
                 lambda: order.mark_cancelled("a", True, 1), lambda: Order.order_id_gen(1)):
        with pytest.raises(TypeError):
            call()


def test_set_secondary_order_id_stores_the_str(market):
    order = new_order()
    assert order.set_secondary_order_id(12345) is None
    assert order.secondary_order_id == "12345" and order._secondary_order_id == "12345"


# --- fills -------------------------------------------------------------------------------------

def test_two_fills_complete_an_order(market):
    order = new_order(400)
    first = trade(100, 10.0, dt=datetime.datetime(2024, 1, 3, 9, 31))
    assert order.fill(first) is None
    assert type(order.avg_price) is float and order.avg_price == 10.0
    assert order.filled_quantity == 100 and order.unfilled_quantity == 300
    assert order.status is ORDER_STATUS.PENDING_NEW and order.datetime is first.trading_datetime
    order.fill(trade(300, 11.0))
    assert order.avg_price == 10.75 and order.filled_quantity == order.filled_amount == 400
    assert order.unfilled_quantity == 0 and order.status is ORDER_STATUS.FILLED


def test_transaction_cost_sums_commission_and_tax(market):
    order = new_order(400)
    order.fill(trade(100, 10.0, commission=5, tax=1))
    order.fill(trade(100, 10.0, commission=5, tax=0))
    assert type(order.transaction_cost) is int and order.transaction_cost == 11


def test_transaction_cost_is_added_in_place(market):
    class Ledger(object):
        def __init__(self):
            self.entries = []

        def __iadd__(self, charge):
            self.entries.append(charge)
            return self

    order = new_order(400)
    ledger = order._transaction_cost = Ledger()
    order.fill(trade(100, 10.0, commission=2.5, tax=0.5))
    assert order.transaction_cost is ledger and ledger.entries == [3.0]


def test_fill_works_with_a_real_trade(market):
    order = new_order(200, style=LimitOrder(10))
    fill = Trade.__from_create__(order.order_id, 9.9, 200, SIDE.BUY, None, "000001.XSHE", commission=5.0, tax=0.5)
    order.fill(trade=fill)
    assert order.avg_price == 9.9 and order.transaction_cost == 5.5 and order.status is ORDER_STATUS.FILLED
    assert order.datetime is market.trading_dt


@pytest.mark.parametrize("status", [ORDER_STATUS.CANCELLED, ORDER_STATUS.REJECTED, ORDER_STATUS.ACTIVE])
def test_a_completing_fill_sets_filled_whatever_the_status(market, status):
    order = with_status(status)
    order.fill(trade(400, 9.0))
    assert order.status is ORDER_STATUS.FILLED


def unchanged_but_datetime(order, before, dt):
    after = vars(order).copy()
    assert after.pop("_trading_dt") is dt
    before = dict(before)
    before.pop("_trading_dt")
    assert after == before


def test_overfill_fails_the_assertion_and_changes_only_the_datetime(market):
    order = new_order(400)
    order.fill(trade(300, 10.0, commission=1))
    before = vars(order).copy()
    late = trade(101, 10.0, commission=1)
    with pytest.raises(AssertionError) as info:
        order.fill(late)
    assert info.value.args == ()
    unchanged_but_datetime(order, before, late.trading_datetime)


@pytest.mark.parametrize("missing", ["last_quantity", "last_price", "commission", "tax"])
def test_a_trade_missing_an_attribute_changes_only_the_datetime(market, missing):
    order = new_order(400)
    order.fill(trade(100, 10.0, commission=1))
    before = vars(order).copy()
    broken = trade(100, 12.0, commission=1, tax=1)
    delattr(broken, missing)
    with pytest.raises(AttributeError):
        order.fill(broken)
    unchanged_but_datetime(order, before, broken.trading_datetime)


def test_a_zero_fill_of_an_unfilled_order_divides_by_zero(market):
    order = new_order(400)
    before = vars(order).copy()
    empty = trade(0, 10.0)
    with pytest.raises(ZeroDivisionError):
        order.fill(empty)
    unchanged_but_datetime(order, before, empty.trading_datetime)


def test_overfill_passes_when_assertions_are_off(run_python):
    code = """
import json, types
from ltengine.environment import Environment
from ltengine.const import SIDE, ORDER_STATUS
from corvane.mod.stock.order import Order
Environment({})
order = Order.__from_create__("000001.XSHE", 100, SIDE.BUY, None, None)
order.fill(types.SimpleNamespace(trading_datetime=None, last_quantity=150, last_price=10.0, commission=0, tax=0))
print(json.dumps([__debug__, order.filled_quantity, order.unfilled_quantity, order.status is ORDER_STATUS.FILLED]))
"""
    assert run_python(code, "-O") == [False, 150, -50, False]


# --- display -------------------------------------------------------------------------------------

@pytest.mark.parametrize("side, style, effect, shown_side, shown_effect, shown_price", [
    (SIDE.SELL, LimitOrder(9.5), POSITION_EFFECT.CLOSE, "SHORT", "CLOSE", 9.5),
    (SIDE.BUY, MarketOrder(), None, "LONG", None, 0),
    (None, None, POSITION_EFFECT.OPEN, "LONG", "OPEN", 0),
    ("SELL", None, None, "LONG", None, 0),
])
def test_repr(market, side, style, effect, shown_side, shown_effect, shown_price):
    order = new_order(300, side, style, effect)
    order.fill(trade(100, 10.0, commission=2))
    shown = {"id": order.order_id, "symbol": "000001.XSHE", "created": market.calendar_dt, "order_type": shown_side,
             "limit_price": shown_price, "amount": 300, "filled_amount": 100, "type": order.type,
             "transaction_cost": 2.0, "avg_price": 10.0, "status": ORDER_STATUS.PENDING_NEW,
             "datetime": order.datetime, "offset_flag": shown_effect}
    assert repr(order) == "Order(%s)" % (shown,)


def test_repr_of_a_bare_order():
    shown = dict.fromkeys(["id", "symbol", "created", "order_type", "limit_price", "amount", "filled_amount",
                           "type", "transaction_cost", "avg_price", "status", "datetime", "offset_flag"])
    shown["order_type"] = "LONG"
    assert repr(Order()) == "Order(%s)" % (shown,)


def test_simple_object_is_the_framework_properties(market):
    order = new_order(style=LimitOrder(8))
    simple = order.__simple_object__()
    assert simple == properties(order)
    assert simple["order_id"] == order.order_id and simple["limit_price"] == 8.0
    assert set(simple) == set(DOCS)


# --- snapshots ---------------------------------------------------------------------------------------

def test_get_state(market):
    order = new_order(300, SIDE.SELL, LimitOrder(9), POSITION_EFFECT.CLOSE_TODAY)
    order.fill(trade(100, 10.0, commission=3))
    state = order.get_state()
    assert list(state.items()) == [
        ("order_id", order.order_id), ("secondary_order_id", None), ("calendar_dt", market.calendar_dt),
        ("trading_dt", order.datetime), ("order_book_id", "000001.XSHE"), ("quantity", 300), ("side", "SELL"),
        ("position_effect", "CLOSE_TODAY"), ("message", ""), ("filled_quantity", 100), ("status", "PENDING_NEW"),
        ("frozen_price", 9.0), ("type", "LIMIT"), ("transaction_cost", 3.0), ("avg_price", 10.0)]
    assert state["calendar_dt"] is market.calendar_dt
    assert order.get_state() is not state


@pytest.mark.parametrize("effect", [POSITION_EFFECT.OPEN, None])
def test_snapshot_round_trip_reproduces_every_field(market, effect):
    order = new_order(500, SIDE.BUY, LimitOrder(3), effect)
    order.set_secondary_order_id("X-1")
    order.active()
    order.fill(trade(200, 3.0, commission=1, tax=0.5))
    again = Order()
    assert again.set_state(order.get_state()) is None
    assert vars(again) == vars(order)
    assert again.side is SIDE.BUY and again.status is ORDER_STATUS.ACTIVE and again.type is ORDER_TYPE.LIMIT
    assert again.offset_flag is effect


def test_a_snapshot_without_secondary_order_id_leaves_it(market):
    state = new_order().get_state()
    del state["secondary_order_id"]
    bare = Order()
    bare.set_state(state)
    assert bare.secondary_order_id is None
    kept = new_order()
    kept.set_secondary_order_id("B-7")
    kept.set_state(state)
    assert kept.secondary_order_id == "B-7"


class Snapshot(Mapping):
    """A read-only mapping: set_state only indexes and tests membership."""

    def __init__(self, d):
        self._d = d

    def __getitem__(self, key):
        return self._d[key]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


def test_set_state_reads_any_mapping(market):
    order = new_order(side=SIDE.SELL)
    again = Order()
    again.set_state(Snapshot(order.get_state()))
    assert vars(again) == vars(order)


# set_state's steps: snapshot key and the field it assigns.
STEPS = [("order_id", "_order_id"), ("secondary_order_id", "_secondary_order_id"), ("calendar_dt", "_calendar_dt"),
         ("trading_dt", "_trading_dt"), ("order_book_id", "_order_book_id"), ("quantity", "_quantity"),
         ("side", "_side"), ("position_effect", "_position_effect"), ("message", "_message"),
         ("filled_quantity", "_filled_quantity"), ("status", "_status"), ("frozen_price", "_frozen_price"),
         ("type", "_type"), ("transaction_cost", "_transaction_cost"), ("avg_price", "_avg_price")]


@pytest.mark.parametrize("step", [i for i, (key, _) in enumerate(STEPS) if key != "secondary_order_id"])
def test_a_missing_key_fails_at_its_step_without_rollback(market, step):
    source = new_order(side=SIDE.SELL, position_effect=POSITION_EFFECT.OPEN)
    source.set_secondary_order_id("S-1")
    state = source.get_state()
    del state[STEPS[step][0]]
    order = Order()
    with pytest.raises(KeyError):
        order.set_state(state)
    for i, (_, field) in enumerate(STEPS):
        assert getattr(order, field) == (getattr(source, field) if i < step else None), field


@pytest.mark.parametrize("key, name", [("side", "LONG"), ("status", "DONE"), ("type", "STOP"),
                                       ("position_effect", "CLOSE_YESTERDAY")])
def test_an_unknown_member_name_raises_key_error(market, key, name):
    state = new_order(position_effect=POSITION_EFFECT.OPEN).get_state()
    state[key] = name
    with pytest.raises(KeyError):
        Order().set_state(state)


def test_get_state_of_a_bare_order_fails_on_its_side():
    with pytest.raises(AttributeError):
        Order().get_state()


def test_enum_helpers():
    assert Order._enum_to_str(SIDE.SELL) == "SELL"
    assert Order()._enum_to_str(v=ORDER_TYPE.MARKET) == "MARKET"
    assert Order._str_to_enum(ORDER_STATUS, "FILLED") is ORDER_STATUS.FILLED
    assert Order()._str_to_enum(enum_class=SIDE, s="BUY") is SIDE.BUY
    with pytest.raises(KeyError):
        Order._str_to_enum(SIDE, "HOLD")
    with pytest.raises(AttributeError):
        Order._enum_to_str("SELL")


@pytest.mark.parametrize("name", ["CLOSE_TODAY", "CLOSE_ONLY_TODAY"])
def test_stock_position_effects_come_back_as_the_frameworks(market, name):
    from corvane.mod.stock.utils.const import POSITION_EFFECT as STOCK_EFFECT

    order = new_order(position_effect=STOCK_EFFECT[name])
    assert order.offset_flag is STOCK_EFFECT[name]
    again = Order()
    again.set_state(order.get_state())
    assert again.offset_flag is POSITION_EFFECT[name]
    # Same-named members of the two enumerations are one and the same key.
    for name in POSITION_EFFECT.__members__:
        ours, theirs = POSITION_EFFECT[name], STOCK_EFFECT[name]
        assert ours == theirs and theirs == ours and not (ours != theirs) and not (theirs != ours)
        assert hash(ours) == hash(theirs)
        assert {ours: 1}[theirs] == 1 and {theirs: 1}[ours] == 1
    assert again.offset_flag == order.offset_flag and order.offset_flag == again.offset_flag
    assert POSITION_EFFECT.OPEN != STOCK_EFFECT.CLOSE
