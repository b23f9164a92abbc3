import inspect

import pytest

from corvane.mod.stock.order import LimitOrder, MarketOrder, OrderStyle, cal_style
from ltengine.const import ORDER_TYPE


class CustomStyle(OrderStyle):
    pass


def test_classes_and_their_own_members():
    assert OrderStyle.__bases__ == (object,)
    assert MarketOrder.__bases__ == (OrderStyle,)
    assert LimitOrder.__bases__ == (OrderStyle,)
    own = lambda cls: [k for k in vars(cls) if k not in ("__module__", "__doc__", "__dict__")]
    assert own(OrderStyle) == ["get_limit_price"]
    assert own(MarketOrder) == ["get_limit_price", "__repr__"]
    assert own(LimitOrder) == ["__init__", "get_limit_price", "__repr__"]
    assert vars(MarketOrder()) == {}


def test_bare_style_has_no_limit_price():
    with pytest.raises(NotImplementedError) as info:
        OrderStyle().get_limit_price()
    assert info.value.args == ()


def test_market_order_has_no_limit_price():
    assert MarketOrder().get_limit_price() is None


@pytest.mark.parametrize("given, stored", [(10, 10.0), ("9.5", 9.5), (True, 1.0), (0, 0.0)])
def test_limit_price_goes_through_float(given, stored):
    style = LimitOrder(given)
    assert type(style.limit_price) is float and style.limit_price == stored
    assert style.get_limit_price() == stored
    assert vars(style) == {"limit_price": stored}


def test_a_float_limit_price_is_kept_as_is():
    price = 10.37
    assert LimitOrder(price).limit_price is price
    assert LimitOrder(limit_price=price).get_limit_price() is price


@pytest.mark.parametrize("given, error", [("abc", ValueError), (None, TypeError), ([1.0], TypeError)])
def test_limit_price_conversion_errors_are_floats_own(given, error):
    with pytest.raises(error) as info:
        LimitOrder(given)
    with pytest.raises(error) as expected:
        float(given)
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize("args", [(), (1, 2)])
def test_limit_order_takes_exactly_one_price(args):
    with pytest.raises(TypeError):
        LimitOrder(*args)


def test_market_order_takes_no_arguments():
    with pytest.raises(TypeError):
        MarketOrder(1)


@pytest.mark.parametrize("style, member", [
    (MarketOrder(), ORDER_TYPE.MARKET),
    (LimitOrder(3), ORDER_TYPE.LIMIT),
    (LimitOrder("12.5"), ORDER_TYPE.LIMIT),
])
def test_repr_is_that_of_the_order_type(style, member):
    assert repr(style) == repr(member)
    assert str(style) == repr(member)
    assert "%r" % (style,) == repr(member)


@pytest.mark.parametrize("cls, member", [(MarketOrder, ORDER_TYPE.MARKET), (LimitOrder, ORDER_TYPE.LIMIT)])
def test_repr_class_attribute_is_the_members_bound_repr(cls, member):
    bound = vars(cls)["__repr__"]
    assert inspect.ismethod(bound) and bound.__self__ is member
    # Subclasses inherit it through the slot as well.
    sub = type("Sub", (cls,), {})
    assert repr(sub(1) if cls is LimitOrder else sub()) == repr(member)


def test_bare_style_repr_is_the_default():
    assert repr(OrderStyle()).startswith("<corvane.mod.stock.order.OrderStyle object at 0x")


def test_cal_style_without_price_or_style_makes_a_new_market_order_each_time():
    a, b = cal_style(None, None), cal_style(None, None)
    assert type(a) is MarketOrder and type(b) is MarketOrder and a is not b


@pytest.mark.parametrize("price, expected", [(10, 10.0), (0, 0.0), (9.5, 9.5), ("7", 7.0)])
def test_cal_style_turns_a_bare_price_into_a_limit_order(price, expected):
    style = cal_style(price, None)
    assert type(style) is LimitOrder
    assert type(style.limit_price) is float and style.limit_price == expected
    assert style.get_limit_price() == expected


@pytest.mark.parametrize("style", [LimitOrder(5), MarketOrder(), CustomStyle()])
@pytest.mark.parametrize("price", [None, 9.5])
def test_cal_style_returns_a_given_style_itself(price, style):
    assert cal_style(price, style) is style


@pytest.mark.parametrize("style", [MarketOrder(), LimitOrder(2), CustomStyle()])
def test_cal_style_takes_a_style_given_as_price(style):
    assert cal_style(style, None) is style


@pytest.mark.parametrize("price", [None, 9.5])
@pytest.mark.parametrize("style", [5, "limit", ORDER_TYPE.LIMIT])
def test_cal_style_rejects_a_style_that_is_not_one(price, style):
    with pytest.raises(RuntimeError) as info:
        cal_style(price, style)
    assert info.value.args == ()


@pytest.mark.parametrize("price, error", [(object(), TypeError), ("ten", ValueError)])
def test_cal_style_passes_on_the_float_conversion_error(price, error):
    with pytest.raises(error):
        cal_style(price, None)


def test_cal_style_arguments():
    assert cal_style(price=3, style=None).limit_price == 3.0
    style = MarketOrder()
    assert cal_style(None, style=style) is style
    for args in [(), (1,), (1, None, None)]:
        with pytest.raises(TypeError):
            cal_style(*args)
    with pytest.raises(TypeError):
        cal_style(1, None, extra=2)
