import abc

import numpy as np
import pytest

from corvane.mod.stock.decider.tax import BaseTax, FutureTax, OptionTax, StockTax
from ltengine.const import SIDE

STOCK = "000001.XSHE"
FUND = "110022.OF"
IF = "IF1906"


class TestBase:
    def test_is_abstract(self):
        assert type(BaseTax) is abc.ABCMeta
        with pytest.raises(TypeError):
            BaseTax()

    def test_subclass_without_get_tax_cannot_be_made(self):
        class NoTax(BaseTax):
            pass

        with pytest.raises(TypeError):
            NoTax()

    def test_base_body_raises_bare_not_implemented(self, trade):
        class Own(BaseTax):
            def get_tax(self, trade):
                return 1

        with pytest.raises(NotImplementedError) as info:
            BaseTax.get_tax(Own(), trade())
        assert info.value.args == ()

    @pytest.mark.parametrize("cls", [StockTax, FutureTax, OptionTax])
    def test_deciders_are_base_taxes(self, cls):
        assert issubclass(cls, BaseTax)
        assert isinstance(cls(), BaseTax)


class TestStockTax:
    @pytest.mark.parametrize("args, rate", [((), 0.001), ((None,), 0.001), ((0,), 0), ((0.002,), 0.002),
                                            (("",), "")])
    def test_rate_from_constructor(self, args, rate):
        tax = StockTax(*args)
        assert tax.rate == rate and type(tax.rate) is type(rate)

    @pytest.mark.parametrize("rate, side, expected", [
        (None, SIDE.SELL, 10.0),
        (0.002, SIDE.SELL, 20.0),
        (0, SIDE.SELL, 0.0),
        (None, SIDE.BUY, 0),
        (0.002, SIDE.BUY, 0),
    ])
    def test_stock_fill(self, proxy, trade, rate, side, expected):
        result = StockTax(rate).get_tax(trade(STOCK, side, last_price=12.5, last_quantity=800))
        assert result == expected and type(result) is type(expected)

    @pytest.mark.parametrize("price, amount, rate", [
        (12.37, 2**53, 0.001),            # largest int a double holds exactly
        (12.37, 2**53 + 1, 0.001),        # one past it: the interpreter rounds
        (-3.3, 10**30, 0.001),            # big int
        (12, 800, 3),                     # ints only stay ints
        (np.float64(12.5), 800, 0.001),   # numpy scalars keep their type
        (12.5, 800, np.float32(0.001)),
        (12.5, True, 0.001),              # bool is not a plain int
        (float("nan"), 800, 0.001),
        (float("inf"), 800, -2),
    ])
    def test_number_kinds_as_python(self, proxy, trade, price, amount, rate):
        expected = price * amount * rate
        result = StockTax(rate).get_tax(trade(STOCK, SIDE.SELL, last_price=price, last_quantity=amount))
        assert type(result) is type(expected) and repr(result) == repr(expected)

    @pytest.mark.parametrize("order_book_id", [FUND, IF])
    @pytest.mark.parametrize("rate", [None, 0.5])
    def test_other_instruments_pay_nothing(self, proxy, trade, order_book_id, rate):
        result = StockTax(rate).get_tax(trade(order_book_id, SIDE.SELL, last_price=12.5, last_quantity=800))
        assert result == 0 and type(result) is int

    def test_rate_changed_after_construction_applies(self, proxy, trade):
        tax = StockTax()
        tax.rate = 0.003
        assert tax.get_tax(trade(STOCK, SIDE.SELL, last_price=10, last_quantity=100)) == pytest.approx(3.0)

    def test_each_fill_is_taxed(self, proxy, trade):
        tax = StockTax()
        fills = [tax.get_tax(trade(STOCK, SIDE.SELL, last_price=10.0, last_quantity=100)) for _ in range(3)]
        assert fills == [1.0, 1.0, 1.0]

    def test_get_tax_goes_through_cal_tax(self, proxy, trade):
        class Recording(StockTax):
            def cal_tax(self, *args, **kwargs):
                self.seen = (args, kwargs)
                return "from subclass"

        tax = Recording()
        assert tax.get_tax(trade(STOCK, SIDE.SELL, last_price=12.5, last_quantity=800)) == "from subclass"
        assert tax.seen == ((STOCK, 12.5, 800, SIDE.SELL), {})

    def test_cal_tax_by_keyword(self, proxy):
        tax = StockTax(rate=0.001)
        assert tax.cal_tax(side=SIDE.SELL, amount=800, price=12.5, symbol=STOCK) == 10.0

    def test_instrument_read_from_environment(self, env, trade):
        class Proxy(object):
            def instruments(self, order_book_id):
                self.asked = order_book_id
                from corvane.mod.stock.model import Instrument
                return Instrument({"type": "stock"})

        env.data_proxy = Proxy()
        assert StockTax().get_tax(trade("ANY", SIDE.SELL, last_price=1, last_quantity=1000)) == 1.0
        assert env.data_proxy.asked == "ANY"

    @pytest.mark.parametrize("fill, error", [
        (dict(order_book_id="UNKNOWN"), AttributeError),         # the data proxy gives None
        (dict(order_book_id=STOCK, last_price=None), TypeError),
    ])
    def test_errors_reach_the_caller(self, proxy, trade, fill, error):
        with pytest.raises(error):
            StockTax().get_tax(trade(side=SIDE.SELL, **fill))

    def test_trade_without_fields(self, proxy):
        with pytest.raises(AttributeError):
            StockTax().get_tax(object())


class TestZeroTaxes:
    @pytest.mark.parametrize("cls", [FutureTax, OptionTax])
    def test_rate_stored_unchanged(self, cls):
        assert cls().rate == 0 and type(cls().rate) is int
        marker = object()
        assert cls(marker).rate is marker
        assert cls(rate=0.5).rate == 0.5

    @pytest.mark.parametrize("tax", [FutureTax(0.5), OptionTax(1)])
    def test_nothing_charged_without_reading_trade(self, tax):
        result = tax.get_tax(object())
        assert result == 0 and type(result) is int


@pytest.mark.parametrize("call", [
    lambda: StockTax(1, 2),
    lambda: StockTax(ratio=1),
    lambda: FutureTax(1, 2),
    lambda: OptionTax(x=1),
    lambda: StockTax().get_tax(),
    lambda: StockTax().get_tax(1, 2),
    lambda: FutureTax().get_tax(),
    lambda: OptionTax().get_tax(1, 2),
    lambda: StockTax().cal_tax(STOCK, 1, 1),
])
def test_argument_count(call):
    with pytest.raises(TypeError):
        call()
