import inspect

import numpy as np
import pytest

from corvane.mod.stock.trade import Trade
from ltengine.const import POSITION_EFFECT, SIDE
from ltengine.environment import Environment
from ltengine.utils import id_gen
from ltengine.utils.repr import properties, property_repr

FIELDS = ["_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax", "_trade_id",
          "_close_today_amount", "_side", "_position_effect", "_order_book_id", "_frozen_price"]

PROPERTIES = {"order_book_id": "_order_book_id", "trading_datetime": "_trading_dt", "datetime": "_calendar_dt",
              "order_id": "_order_id", "last_price": "_price", "last_quantity": "_amount",
              "commission": "_commission", "tax": "_tax", "transaction_cost": None, "side": "_side",
              "position_effect": "_position_effect", "exec_id": "_trade_id", "frozen_price": "_frozen_price",
              "close_today_amount": "_close_today_amount"}

ROW_KEYS = ["symbol_ty", "dt", "order_id", "asset_code", "trade_price", "commissions", "trade_amount",
            "trade_value", "operation_type", "cost"]


def new_trade(amount=100, price=10.5, side=SIDE.BUY, order_book_id="000001.XSHE", **kwargs):
    kwargs.setdefault("trade_id", 900)
    return Trade.__from_create__(31, price, amount, side, POSITION_EFFECT.OPEN, order_book_id, **kwargs)


# --- the class ---------------------------------------------------------------------------

def test_namespace_lists_the_members_in_order():
    members = [k for k in vars(Trade) if k not in ("__module__", "__dict__", "__doc__", "_trade_id_gen")]
    assert members == ["__init__", "__from_create__", "trade_id_gen"] + list(PROPERTIES) + \
        ["__simple_object__", "__repr__", "output_json"]
    assert vars(Trade)["__repr__"] is property_repr


@pytest.mark.parametrize("name", list(PROPERTIES))
def test_properties_are_read_only_getsets_without_docstrings(name):
    descr = vars(Trade)[name]
    assert inspect.isgetsetdescriptor(descr) and descr.__doc__ is None
    with pytest.raises(AttributeError):
        setattr(Trade(), name, 1)


def test_bare_trade_has_thirteen_none_fields_in_order():
    assert list(vars(Trade()).items()) == [(f, None) for f in FIELDS]
    with pytest.raises(TypeError):
        Trade(1)


# --- creation ---------------------------------------------------------------------------

def test_creation_fills_every_field(market):
    trade = Trade.__from_create__(31, 10.5, 100, SIDE.SELL, POSITION_EFFECT.CLOSE, "IF2401", 5.0, 1.5, 77, 40,
                                  10.6)
    assert list(vars(trade).items()) == [
        ("_calendar_dt", market.calendar_dt), ("_trading_dt", market.trading_dt), ("_price", 10.5),
        ("_amount", 100), ("_order_id", 31), ("_commission", 5.0), ("_tax", 1.5), ("_trade_id", 77),
        ("_close_today_amount", 40), ("_side", SIDE.SELL), ("_position_effect", POSITION_EFFECT.CLOSE),
        ("_order_book_id", "IF2401"), ("_frozen_price", 10.6)]
    for name, field in PROPERTIES.items():
        if field:
            assert getattr(trade, name) is vars(trade)[field], name
    assert trade.transaction_cost == 6.5


def test_defaults(market):
    trade = Trade.__from_create__(1, 10.0, 100, SIDE.BUY, None, "000001.XSHE")
    assert [(type(v), v) for v in (trade.commission, trade.tax, trade.close_today_amount, trade.frozen_price)] == \
        [(float, 0.0), (float, 0.0), (int, 0), (int, 0)]
    assert type(trade.transaction_cost) is float and trade.transaction_cost == 0.0
    assert type(trade.exec_id) is int


@pytest.mark.parametrize("trade_id", [0, "", "T-1", 0.0])
def test_a_given_trade_id_is_kept_even_when_falsy(market, trade_id):
    assert new_trade(trade_id=trade_id).exec_id is trade_id


def test_only_none_draws_a_new_id(market, monkeypatch):
    monkeypatch.setattr(Trade, "_trade_id_gen", iter([501, 502]), raising=False)
    assert new_trade(trade_id=None).exec_id == 501
    assert Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "A").exec_id == 502


def test_arguments_by_keyword(market):
    trade = Trade.__from_create__(order_book_id="A", position_effect=None, side=SIDE.BUY, amount=3, price=2.0,
                                  order_id=9, frozen_price=2.5, close_today_amount=1, trade_id=4, tax=0.1,
                                  commission=0.2)
    assert (trade.order_book_id, trade.last_quantity, trade.last_price, trade.order_id, trade.frozen_price,
            trade.close_today_amount, trade.exec_id, trade.tax, trade.commission) == \
        ("A", 3, 2.0, 9, 2.5, 1, 4, 0.1, 0.2)


@pytest.mark.parametrize("args, kwargs", [
    ((1, 2.0, 3, SIDE.BUY, None), {}),
    ((1, 2.0, 3, SIDE.BUY, None, "A", 0.0, 0.0, None, 0, 0, "extra"), {}),
    ((1, 2.0, 3, SIDE.BUY, None, "A"), {"fee": 1}),
    ((1, 2.0, 3, SIDE.BUY, None, "A"), {"price": 1}),
])
def test_bad_argument_lists_raise_type_error(market, args, kwargs):
    with pytest.raises(TypeError):
        Trade.__from_create__(*args, **kwargs)


def test_nothing_is_converted_or_checked(market):
    amount, price = object(), object()
    trade = Trade.__from_create__("order", price, amount, "side", "effect", 42, tax="t", commission="c")
    assert trade.last_quantity is amount and trade.last_price is price and trade.order_book_id == 42
    # tax is the left operand of transaction_cost
    assert trade.transaction_cost == "tc"


def test_creation_through_subclasses(market):
    class Plain(Trade):
        pass

    class Tagged(Trade):
        def __init__(self):
            super().__init__()
            self.tag = "mine"

    plain = Plain.__from_create__(1, 1.0, 1, SIDE.BUY, None, "A", trade_id=3)
    assert type(plain) is Plain and list(vars(plain)) == FIELDS and plain.exec_id == 3
    tagged = Tagged.__from_create__(1, 1.0, 1, SIDE.BUY, None, "A")
    assert type(tagged) is Tagged and tagged.tag == "mine" and list(vars(tagged)) == FIELDS + ["tag"]
    assert type(tagged.exec_id) is int


def test_creation_needs_an_environment():
    Environment.del_instance()
    with pytest.raises(AttributeError):
        new_trade()


# --- ids ----------------------------------------------------------------------------------

@pytest.mark.parametrize("broken", [iter([]), None, "not an iterator"])
def test_a_failing_iterator_is_replaced(monkeypatch, broken):
    monkeypatch.setattr(Trade, "_trade_id_gen", broken, raising=False)
    first = Trade.trade_id_gen()
    assert type(vars(Trade)["_trade_id_gen"]) is type(id_gen())
    assert Trade().trade_id_gen() == first + 1


def test_an_interrupt_from_the_iterator_propagates(monkeypatch):
    class Interrupt(BaseException):
        pass

    def gen():
        raise Interrupt()
        yield  # pragma: no cover

    broken = gen()
    monkeypatch.setattr(Trade, "_trade_id_gen", broken, raising=False)
    with pytest.raises(Interrupt):
        Trade.trade_id_gen()
    assert vars(Trade)["_trade_id_gen"] is broken


def test_a_subclass_drawing_first_gets_its_own_iterator(monkeypatch):
    class Own(Trade):
        pass

    class Shares(Trade):
        pass

    monkeypatch.setattr(Trade, "_trade_id_gen", iter([11, 12, 13]), raising=False)
    assert Shares.trade_id_gen() == 11 and "_trade_id_gen" not in vars(Shares)
    monkeypatch.delattr(Trade, "_trade_id_gen")
    first = Own.trade_id_gen()
    assert "_trade_id_gen" in vars(Own) and "_trade_id_gen" not in vars(Trade)
    assert Own.trade_id_gen() == first + 1


def test_ids_keep_counting_across_runs(run_python):
    code = """
import json
from ltengine.const import SIDE
from ltengine.environment import Environment
from corvane.mod.stock.trade import Trade
made_at_start = "_trade_id_gen" in vars(Trade)
ids = []
for run in range(2):
    Environment({})
    ids += [Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "A").exec_id for _ in range(2)]
    Environment.del_instance()
print(json.dumps([made_at_start, [b - a for a, b in zip(ids, ids[1:])]]))
"""
    assert run_python(code) == [False, [1, 1, 1]]


# --- display and export --------------------------------------------------------------------

def test_repr_and_simple_object_are_the_frameworks(market):
    trade = new_trade()
    assert repr(trade) == property_repr(trade)
    assert repr(trade).startswith("Trade(order_book_id='000001.XSHE', ")
    simple = trade.__simple_object__()
    assert simple == properties(trade) and set(simple) == set(PROPERTIES)


def row_of(trade):
    row = trade.output_json()
    assert list(row)[:10] == ROW_KEYS
    return row


def test_stock_buy_row(market):
    trade = new_trade(100, 10.5, commission=5.0, tax=0.0)
    row = row_of(trade)
    assert list(row.items()) == [
        ("symbol_ty", "CUSTOM"), ("dt", market.trading_dt), ("order_id", 900), ("asset_code", "000001.XSHE"),
        ("trade_price", 10.5), ("commissions", 5.0), ("trade_amount", 100), ("trade_value", 1050.0),
        ("operation_type", "BUY"), ("cost", None)]
    assert row["dt"] is market.trading_dt
    assert market.data_proxy.asked == ["000001.XSHE"] and market.broker.asked == []
    assert trade.output_json() is not trade.output_json()


@pytest.mark.parametrize("side, tax, amount, value, operation, cost", [
    (SIDE.SELL, 1.05, -100, -1050.0, "SALE", 1.05),
    (SIDE.SELL, -1.05, -100, -1050.0, "SALE", 1.05),
    (None, 2, -100, -1050.0, "SALE", 2),
    ("BUY", 0.0, -100, -1050.0, "SALE", 0.0),
    (SIDE.BUY, 1.05, 100, 1050.0, "BUY", None),
])
def test_every_side_but_buy_sells(market, side, tax, amount, value, operation, cost):
    row = row_of(new_trade(100, 10.5, side=side, commission=5.0, tax=tax))
    assert (row["trade_amount"], row["trade_value"], row["operation_type"], row["cost"]) == \
        (amount, value, operation, cost)
    assert type(row["trade_amount"]) is int and len(row) == 10


@pytest.mark.parametrize("side, amount", [(SIDE.SELL, -100.46), (SIDE.BUY, 100.46)])
def test_float_quantities_are_rounded_but_not_the_value(market, side, amount):
    row = row_of(new_trade(100.456, 10.5, side=side))
    assert row["trade_amount"] == amount
    sign = 1 if side == SIDE.BUY else -1
    assert row["trade_value"] == 100.456 * 10.5 * sign


class Lots(float):
    """A float subclass with its own rounding."""

    def __round__(self, ndigits=None):
        return ("rounded", float(self), ndigits)

    def __mul__(self, other):
        return Lots(float(self) * other)


@pytest.mark.parametrize("quantity, side, amount", [
    (Lots(3.14159), SIDE.BUY, ("rounded", 3.14159, 2)),
    (Lots(3.14159), SIDE.SELL, ("rounded", -3.14159, 2)),
    (np.float64(2.345678), SIDE.SELL, np.float64(-2.35)),
])
def test_float_subclasses_are_rounded_by_round(market, quantity, side, amount):
    row = row_of(new_trade(quantity, 1.0, side=side))
    assert row["trade_amount"] == amount and type(row["trade_amount"]) is type(amount)


@pytest.mark.parametrize("side, direction, rate", [(SIDE.BUY, "long", 0.1), (SIDE.SELL, "short", 0.12)])
def test_futures_rows_add_the_margin(market, side, direction, rate):
    row = row_of(new_trade(2, 4000, side=side, order_book_id="IF2401", frozen_price=4010))
    sign = 1 if side == SIDE.BUY else -1
    assert list(row)[-1] == "margin" and len(row) == 11
    assert row["margin"] == pytest.approx(2 * 4010 * rate)
    assert row["trade_value"] == 8000 * sign and row["trade_amount"] == 2 * sign
    assert market.broker.asked == [("IF2401", direction)]


def test_futures_margin_of_the_example(market):
    row = row_of(new_trade(2, 4000, order_book_id="IF2401", frozen_price=4010))
    assert row["margin"] == 2 * 4010 * 0.1 == pytest.approx(802.0)


@pytest.mark.parametrize("side, value", [(SIDE.SELL, -7500.0), (SIDE.BUY, 7500.0)])
def test_option_rows_carry_the_contract_multiplier(market, side, value):
    row = row_of(new_trade(3, 0.25, side=side, order_book_id="10006000"))
    assert list(row) == ROW_KEYS and row["trade_value"] == value
    assert market.broker.asked == []


def test_the_account_collections_are_read_at_each_call(market, monkeypatch):
    import corvane.mod.stock.model as model
    trade = new_trade(order_book_id="000001.XSHE", frozen_price=10)
    assert "margin" not in trade.output_json()
    monkeypatch.setattr(model, "INST_TYPE_IN_FUTURE_ACCOUNT", frozenset([model.INSTRUMENT_TYPE.CS]))
    assert trade.output_json()["margin"] == 100 * 10 * 0.1
    # The futures test comes first.
    monkeypatch.setattr(model, "INST_TYPE_IN_OPTION_ACCOUNT", frozenset([model.INSTRUMENT_TYPE.CS]))
    row = trade.output_json()
    assert "margin" in row and row["trade_value"] == 1050.0


def test_a_missing_collection_is_an_import_error(market, monkeypatch):
    import corvane.mod.stock.model as model
    monkeypatch.delattr(model, "INST_TYPE_IN_OPTION_ACCOUNT")
    with pytest.raises(ImportError):
        new_trade().output_json()


def test_bare_trade_has_no_row(market):
    with pytest.raises(TypeError):
        Trade().output_json()


@pytest.mark.parametrize("breaking", ["data_proxy", "broker"])
def test_failures_of_the_environment_propagate(market, breaking):
    class Boom(Exception):
        pass

    def fail(*args):
        raise Boom()

    if breaking == "data_proxy":
        market.data_proxy.instruments = fail
    else:
        market.broker.get_margin_rate = fail
    with pytest.raises(Boom):
        new_trade(order_book_id="IF2401").output_json()


def test_output_json_needs_an_environment(market):
    trade = new_trade()
    Environment.del_instance()
    with pytest.raises(AttributeError):
        trade.output_json()


# --- a stored key that replaces the instance dict while it is compared -----------------------

import gc


def _meddling_trade():
    """A trade whose ``_price`` key is a str that, once armed, replaces the
    trade's __dict__ (the only holder of the old one) from its ``__eq__``."""
    trade = Trade.__new__(Trade)
    armed = []

    class Meddler(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            if armed:
                trade.__dict__ = {}
                gc.collect()
                return False
            return str.__eq__(self, other)

    trade.__dict__ = {Meddler("_price"): 1.5}
    armed.append(True)
    return trade


def test_field_read_survives_a_key_that_replaces_the_dict():
    trade = _meddling_trade()
    # the comparison says "not this key" and the new dict is empty, so the read
    # finds no field, as Python's own attribute read would
    with pytest.raises(AttributeError):
        trade.last_price
    assert trade.__dict__ == {}
