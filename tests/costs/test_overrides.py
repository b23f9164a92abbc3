"""The deciders call their own methods and the environment through ordinary
lookups: overrides, instance attributes and replaced class methods count."""
import pytest

from corvane.mod.stock.decider.commission import FutureCommission, StockCommission
from corvane.mod.stock.decider.tax import StockTax
from corvane.mod.stock.model import Instrument, PerShare, PerTrade
from ltengine.const import SIDE
from ltengine.environment import Environment

STOCK = "000001.XSHE"
IF = "IF1906"


def test_default_style_from_subclass(proxy, trade):
    class Styled(StockCommission):
        def get_symbol_cal_style(self, symbol="default"):
            self.asked = symbol
            return PerTrade(values={"cost": 7})

    decider = Styled(1)
    assert decider.get_commission(trade(STOCK)) == 7.0
    assert decider.asked == "default" and len(decider.cal_styles) == 0
    assert decider.get_per_trade_cost() == 7.0


def test_futures_style_from_subclass(proxy, trade):
    class Styled(FutureCommission):
        def get_symbol_cal_style(self, symbol="default"):
            self.asked = symbol
            return PerShare(symbol="IF", type="future", values={"symbol": "IF", "open_cost": 0.0001})

    decider = Styled(1)
    assert decider.get_commission(trade(IF, last_price=4000.0)) == pytest.approx(4000.0 * 100 * 300 * 0.0001)
    assert decider.asked == "IF"


@pytest.mark.parametrize("name, value, expected", [
    ("get_rate", 0.01, 100.0),              # 10 * 1000 * 0.01
    ("get_min_commission", 200, 200),
])
def test_instance_attribute_shadows_method(proxy, trade, name, value, expected):
    decider = StockCommission(1)
    decider.set_symbol_cal_style(PerShare(values={"cost": 0.0003}))
    setattr(decider, name, lambda: value)
    assert decider.get_commission(trade(STOCK, last_price=10, last_quantity=1000)) == expected


def test_per_trade_cost_override(proxy, trade):
    decider = StockCommission(1)
    decider.set_symbol_cal_style(PerTrade(values={"cost": 2}))
    decider.get_per_trade_cost = lambda: "own"
    assert decider.get_commission(trade(STOCK)) == "own"


def test_method_replaced_on_class_after_use(proxy, trade):
    class Later(StockCommission):
        pass

    decider = Later(1)
    assert decider.get_commission(trade(STOCK)) == 5
    Later.get_symbol_cal_style = lambda self, symbol="default": PerTrade(values={"cost": 3})
    assert decider.get_commission(trade(STOCK)) == 3.0


def test_cal_tax_instance_attribute(proxy, trade):
    tax = StockTax()
    tax.cal_tax = lambda symbol, price, amount, side: (symbol, side)
    assert tax.get_tax(trade(STOCK, SIDE.SELL)) == (STOCK, SIDE.SELL)


def test_replaced_get_instance_is_used(env, proxy, trade, monkeypatch):
    other = Environment.__new__(Environment)

    class Proxy(object):
        def instruments(self, order_book_id):
            return Instrument({"type": "stock"})

    other.data_proxy = Proxy()
    fill = trade("ONLY_IN_OTHER", SIDE.SELL, last_price=10, last_quantity=1000)
    with pytest.raises(AttributeError):
        StockTax().get_tax(fill)
    monkeypatch.setattr(Environment, "get_instance", classmethod(lambda cls: other))
    assert StockTax().get_tax(fill) == 10.0
    assert StockCommission(1).get_commission(fill) == 5
