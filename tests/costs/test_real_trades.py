"""The deciders priced on trades made by Trade.__from_create__."""
import pytest

from corvane.mod.stock.decider.commission import FutureCommission, OptionCommission, StockCommission
from corvane.mod.stock.decider.tax import StockTax
from corvane.mod.stock.utils.const import POSITION_EFFECT
from ltengine.const import POSITION_EFFECT as FRAMEWORK_EFFECT, SIDE

STOCK = "000001.XSHE"
IF = "IF1906"
RB = "RB1910"


@pytest.mark.parametrize("side, tax, commission", [(SIDE.SELL, 10.0, 5), (SIDE.BUY, 0, 5)])
def test_stock_fill(proxy, real_trade, side, tax, commission):
    fill = real_trade(STOCK, side, POSITION_EFFECT.OPEN, 12.5, 800)
    assert StockTax().get_tax(fill) == tax
    assert StockCommission(1).get_commission(fill) == commission


@pytest.mark.parametrize("effect", [POSITION_EFFECT.CLOSE, FRAMEWORK_EFFECT.CLOSE])
@pytest.mark.parametrize("order_book_id, expected", [
    (IF, 4000.0 * 3 * 300 * 0.000025 + 4000.0 * 2 * 300 * 0.00069),
    (RB, 3 * 2.5 + 2 * 6.0),
])
def test_futures_close_with_today_part(proxy, real_trade, effect, order_book_id, expected):
    fill = real_trade(order_book_id, SIDE.SELL, effect, 4000.0, 5, close_today_amount=2)
    assert FutureCommission(1).get_commission(fill) == pytest.approx(expected)


@pytest.mark.parametrize("effect", [POSITION_EFFECT.OPEN, FRAMEWORK_EFFECT.OPEN])
def test_option_writer_opens_free(real_trade, effect):
    assert OptionCommission().get_commission(real_trade("10001234", SIDE.SELL, effect, 0.25, 3)) == 0
    assert OptionCommission().get_commission(real_trade("10001234", SIDE.BUY, effect, 0.25, 3)) == 15


def test_trade_class_changed_between_fills(proxy, env):
    """A field replaced on the trade's class is read so at the next fill."""
    from corvane.mod.stock.trade import Trade

    class Fill(Trade):
        pass

    def make(cls):
        return cls.__from_create__(1, 12.5, 800, SIDE.SELL, POSITION_EFFECT.OPEN, STOCK)
    tax, commission = StockTax(), StockCommission(1, 0)
    plain, fill = make(Trade), make(Fill)
    assert type(fill) is Fill
    assert [tax.get_tax(plain), tax.get_tax(fill)] == [10.0, 10.0]
    assert commission.get_commission(fill) == 2.5
    Fill.last_price = Trade.__dict__["last_quantity"]          # another C property
    assert [tax.get_tax(fill), commission.get_commission(fill)] == [640.0, 160.0]
    Fill.last_price = property(lambda self: 25.0)
    assert [tax.get_tax(fill), commission.get_commission(fill)] == [20.0, 5.0]
    del Fill.last_price
    assert [tax.get_tax(fill), tax.get_tax(plain)] == [10.0, 10.0]
