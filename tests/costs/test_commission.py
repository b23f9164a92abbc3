import abc
import copy
import copyreg
import math
import os
import pathlib
import subprocess
import sys
from collections import defaultdict

import numpy as np
import pytest

from corvane.mod.stock.decider.commission import (BaseCommission, FutureCommission, OptionCommission,
                                                  StockCommission)
from corvane.mod.stock.model import PerShare, PerTrade
from corvane.mod.stock.utils.const import POSITION_EFFECT
from ltengine.const import COMMISSION_TYPE, HEDGE_TYPE, POSITION_EFFECT as FRAMEWORK_EFFECT, SIDE

STOCK = "000001.XSHE"
FUND = "110022.OF"
IF = "IF1906"
RB = "RB1910"


def same(result, expected):
    """Equal, and of the same number type (int 0 stays int, floats stay floats)."""
    return type(result) is type(expected) and (result == expected or result == pytest.approx(expected))


class TestBase:
    def test_is_abstract(self):
        assert type(BaseCommission) is abc.ABCMeta
        with pytest.raises(TypeError):
            BaseCommission()

    def test_subclass_without_get_commission_cannot_be_made(self):
        class NoCharge(BaseCommission):
            pass

        with pytest.raises(TypeError):
            NoCharge()

    def test_base_body_raises_bare_not_implemented(self, trade):
        class Free(BaseCommission):
            def get_commission(self, trade):
                return 0

        free = Free()
        with pytest.raises(NotImplementedError) as info:
            BaseCommission.get_commission(free, trade())
        assert info.value.args == ()

    @pytest.mark.parametrize("make", [lambda: StockCommission(1), lambda: FutureCommission(1), OptionCommission])
    def test_cal_styles_default_to_per_share(self, make):
        decider = make()
        assert type(decider.cal_styles) is defaultdict and decider.cal_styles.default_factory is PerShare
        assert len(decider.cal_styles) == 0
        style = decider.get_symbol_cal_style("IF")
        assert type(style) is PerShare and decider.cal_styles["IF"] is style
        assert decider.get_symbol_cal_style() is decider.cal_styles["default"]

    def test_set_symbol_cal_style_files_by_symbol(self):
        decider = StockCommission(1)
        first, second = PerShare(symbol="IF"), PerTrade(symbol="IF")
        assert decider.set_symbol_cal_style(first) is None
        decider.set_symbol_cal_style(cal_style=second)
        assert dict(decider.cal_styles) == {"IF": second}
        assert decider.get_symbol_cal_style(symbol="IF") is second

    def test_subclass_init_goes_through_super(self):
        class Mixin(BaseCommission):
            def __init__(self):
                self.mixed = True
                super(Mixin, self).__init__()

        class Mixed(StockCommission, Mixin):
            pass

        decider = Mixed(1)
        assert decider.mixed and isinstance(decider.cal_styles, defaultdict)


class TestStockFields:
    def test_fields_in_order(self):
        decider = StockCommission(2)
        assert list(vars(decider)) == ["cal_styles", "rate", "multiplier", "commission_map", "min_commission"]
        assert same(decider.rate, 0.00025) and decider.multiplier == 2 and same(decider.min_commission, 5)

    def test_commission_map_defaults_to_constructor_minimum(self):
        marker = object()
        decider = StockCommission(1, min_commission=marker)
        assert type(decider.commission_map) is defaultdict and len(decider.commission_map) == 0
        decider.min_commission = 7
        assert decider.commission_map["600000.XSHG"] is marker

    @pytest.mark.parametrize("style, rate, minimum, per_trade", [
        (PerShare(), 0.00025, 5, 5),
        (PerShare(values={"cost": 0.0003, "min_trade_cost": 1}), 0.0003, 1, 5),
        (PerTrade(values={"cost": 2}), 0.00025, 5, np.float64(4.0)),
        (PerTrade(), 0.00025, 5, np.float64(10.0)),          # "cost" absent: the minimum, scaled
        (object(), 0.00025, 5, 5),                          # neither style class
    ])
    def test_getters_follow_default_style(self, style, rate, minimum, per_trade):
        decider = StockCommission(2)
        decider.cal_styles["default"] = style
        assert same(decider.get_rate(), rate)
        assert same(decider.get_min_commission(), minimum)
        assert same(decider.get_per_trade_cost(), per_trade)
        assert same(decider.rate, 0.00025) and same(decider.min_commission, 5)


class TestStockCharge:
    @pytest.mark.parametrize("multiplier, price, quantity, expected", [
        (1, 10, 100, 5),                    # 0.25 below the minimum
        (1, 100, 1000, 25.0),
        (2, 10, 100, 5),                    # 0.5: the minimum is not scaled
        (2, 100, 1000, 50.0),
        (1, 20, 1000, 5.0),                 # equal to the minimum: the cost itself
    ])
    def test_turnover_and_minimum(self, proxy, trade, multiplier, price, quantity, expected):
        result = StockCommission(multiplier).get_commission(trade(STOCK, last_price=price, last_quantity=quantity))
        assert same(result, expected)

    @pytest.mark.parametrize("price, quantity, rate, multiplier, minimum", [
        (12.37, 2**53, 0.00025, 1, 5),            # largest int a double holds exactly
        (12.37, 2**53 + 1, 0.00025, 1, 5),        # one past it: the interpreter rounds
        (3.3, 10**30, 0.00025, 1, 5),             # big int
        (10, 100, 3, 7, 2**53 + 1),               # ints only, minimum past 2**53
        (2.0**53, 1, 1, 1, 2**53 + 1),            # float against an int a double cannot hold
        (2.0**53, 1, 1, 1, 2**53 - 1),
        (2.0**52, 1, 1, 1, 2**52 + 1),
        (2.0**52, 1, 1, 1, 2**52 - 1),
        (-(2.0**53), 1, 1, 1, -(2**53 - 1)),
        (-(2.0**53) - 4, 1, 1, 1, -(2**53 + 3)),  # an int a double rounds onto the cost, below zero
        (0.1, 3, 0.7, -1, -(2**53)),              # below a negative minimum
        (np.float64(12.5), 800, 0.00025, 1, 5),   # numpy scalar keeps its type
        (12.5, 800, np.float32(0.001), 1, 5),
        (12.5, True, 0.01, 1, 0),                 # bool is not a plain int
        (float("inf"), 100, 0.00025, 1, 5),
        (float("-inf"), 100, 0.00025, 1, 5),
        (10.0, 100, 0.00025, 1, float("nan")),    # nothing is below NaN
        (20.0, 1000, 0.00025, 1, 5),              # equal to the minimum
    ])
    def test_number_kinds_as_python(self, proxy, trade, price, quantity, rate, multiplier, minimum):
        decider = StockCommission(multiplier, minimum)
        decider.rate = rate
        cost = price * quantity * rate * multiplier
        expected = minimum if cost < minimum else cost
        result = decider.get_commission(trade(STOCK, last_price=price, last_quantity=quantity))
        assert type(result) is type(expected) and repr(result) == repr(expected)

    def test_minimum_is_the_stored_object(self, proxy, trade):
        minimum = np.float64(5)
        result = StockCommission(1, minimum).get_commission(trade(STOCK))
        assert result is minimum

    def test_nan_cost_passes_through(self, proxy, trade):
        result = StockCommission(1).get_commission(trade(STOCK, last_price=float("nan")))
        assert math.isnan(result)

    def test_minimum_applies_to_each_fill(self, proxy, trade):
        decider = StockCommission(1)
        assert [decider.get_commission(trade(STOCK, last_price=10, last_quantity=100)) for _ in range(3)] == [5] * 3

    def test_fields_read_at_each_call(self, proxy, trade):
        decider = StockCommission(1)
        decider.rate, decider.multiplier, decider.min_commission = 0.001, 3, 0
        assert same(decider.get_commission(trade(STOCK, last_price=10, last_quantity=100)), 3.0)

    @pytest.mark.parametrize("side, expected, flag", [
        (SIDE.BUY, 10000 * 0.015 / 1.015, True),
        (SIDE.SELL, 50.0, False),
    ])
    def test_public_fund(self, proxy, trade, side, expected, flag):
        decider = StockCommission(1)
        result = decider.get_commission(trade(FUND, side, last_price=1, last_quantity=10000))
        assert result == pytest.approx(expected)
        assert proxy.fund_calls == [(FUND, flag)]

    def test_public_fund_ignores_minimum_and_style(self, proxy, trade):
        decider = StockCommission(2)
        decider.set_symbol_cal_style(PerTrade(values={"cost": 100}))
        result = decider.get_commission(trade(FUND, SIDE.SELL, last_price=1, last_quantity=100))
        assert result == pytest.approx(1.0)                   # 100 * 0.005 * 2, below 5
        assert same(decider.rate, 0.00025)

    def test_per_share_style_replaces_rate_and_keeps_it(self, proxy, trade):
        decider = StockCommission(1)
        decider.set_symbol_cal_style(PerShare(values={"cost": 0.0003}))
        assert same(decider.get_commission(trade(STOCK, last_price=100, last_quantity=1000)), 30.0)
        assert decider.rate == 0.0003 and same(decider.min_commission, 5)
        decider.set_symbol_cal_style(PerShare(values={}))
        assert same(decider.get_commission(trade(STOCK, last_price=100, last_quantity=1000)), 30.0)
        assert decider.rate == 0.0003

    @pytest.mark.parametrize("price, quantity", [(10, 100), (1, 1), (100, 1000)])
    def test_per_share_zero_minimum(self, proxy, trade, price, quantity):
        decider = StockCommission(1)
        decider.set_symbol_cal_style(PerShare(values={"min_trade_cost": 0}))
        result = decider.get_commission(trade(STOCK, last_price=price, last_quantity=quantity))
        assert result == pytest.approx(price * quantity * 0.00025)
        assert decider.min_commission == 0 and same(decider.rate, 0.00025)

    @pytest.mark.parametrize("price, quantity", [(10, 100), (1000, 100000)])
    def test_per_trade_style(self, proxy, trade, price, quantity):
        decider = StockCommission(1.5)
        decider.set_symbol_cal_style(PerTrade(values={"cost": 2}))
        result = decider.get_commission(trade(STOCK, last_price=price, last_quantity=quantity))
        assert type(result) is np.float64 and result == 3.0

    def test_per_trade_style_without_values_uses_turnover(self, proxy, trade):
        decider = StockCommission(1)
        decider.rate = 0.001
        decider.set_symbol_cal_style(PerTrade(values={}))
        assert same(decider.get_commission(trade(STOCK, last_price=100, last_quantity=1000)), 100.0)

    def test_style_of_other_class_is_ignored(self, proxy, trade):
        class Other(object):
            symbol = "default"
            values = {"cost": 1, "min_trade_cost": 0}

        decider = StockCommission(1)
        decider.set_symbol_cal_style(Other())
        assert decider.get_commission(trade(STOCK, last_price=10, last_quantity=100)) == 5
        assert same(decider.rate, 0.00025)

    def test_first_charge_files_default_style(self, proxy, trade):
        decider = StockCommission(1)
        decider.get_commission(trade(STOCK))
        assert list(decider.cal_styles) == ["default"] and type(decider.cal_styles["default"]) is PerShare

    def test_unknown_instrument_fails(self, proxy, trade):
        with pytest.raises(AttributeError):
            StockCommission(1).get_commission(trade("UNKNOWN"))


def close(effect, q, t, **kw):
    return dict(position_effect=effect, last_quantity=q, close_today_amount=t, **kw)


P = 4000.0


class Seen(object):
    """A futures instrument that shows each object its opening fee is read from."""
    reads = []

    def __init__(self, fields):
        for key, value in fields.items():
            setattr(self, key, value)

    @property
    def open_position_fee(self):
        Seen.reads.append(self)
        return self.fee


SEEN_FIELDS = {"order_book_id": IF, "type": "Future", "futures_variety_code": "IF",
               "account_type": COMMISSION_TYPE.BY_MONEY, "contract_multiplier": 300, "fee": 0.000023,
               "close_position_fee": 0.000025, "close_today_position_fee": 0.00069}


def marked(fields):
    return Seen(dict(fields, marked=True))


def shown(obj, held):
    """A copy's class, fields and slots, and which values it shares with `held`."""
    fields = dict(vars(obj))
    for name in getattr(type(obj), "__slots__", ()):
        fields[name] = getattr(obj, name)
    return type(obj), {k: (v, v is getattr(held, k, None)) for k, v in fields.items()}


# Instrument classes (their own members, extra fields, registrations) whose
# copies deepcopy makes each its own way.
COPY_CASES = {
    "plain": ({}, {}, None),
    "inner containers": ({}, {"tags": [1, {"a": [2]}], "pair": (3, [4])}, None),
    "class hook __deepcopy__": ({"__deepcopy__": lambda self, memo: marked(vars(self))}, {}, None),
    "instance hook __deepcopy__": ({}, {"__deepcopy__": lambda memo: marked(SEEN_FIELDS)}, None),
    "__reduce_ex__": ({"__reduce_ex__": lambda self, protocol: (marked, (vars(self),))}, {}, None),
    "__reduce__": ({"__reduce__": lambda self: (marked, (vars(self),))}, {}, None),
    "__getstate__": ({"__getstate__": lambda self: dict(vars(self), marked=True)}, {}, None),
    "__setstate__": ({"__setstate__": lambda self, state: self.__dict__.update(state, marked=True)}, {}, None),
    "__slots__": ({"__slots__": ("extra",)}, {"extra": [5]}, None),
    "copyreg reducer": ({}, {}, lambda mp, cls: mp.setitem(copyreg.dispatch_table, cls,
                                                           lambda obj: (marked, (vars(obj),)))),
    "deepcopy copier": ({}, {}, lambda mp, cls: mp.setitem(copy._deepcopy_dispatch, cls,
                                                           lambda obj, memo: marked(vars(obj)))),
    "float copier": ({}, {}, lambda mp, cls: mp.setitem(copy._deepcopy_dispatch, float,
                                                        lambda obj, memo: float(str(obj)))),
}


class TestFutureCharge:
    def test_fields(self):
        decider = FutureCommission(1)
        assert list(vars(decider)) == ["cal_styles", "multiplier", "hedge_type"]
        assert decider.hedge_type == HEDGE_TYPE.SPECULATION
        assert FutureCommission(multiplier=2, hedge_type=HEDGE_TYPE.HEDGE).hedge_type == HEDGE_TYPE.HEDGE

    @pytest.mark.parametrize("account_type", ["按成交额", COMMISSION_TYPE.BY_MONEY])
    @pytest.mark.parametrize("fill, expected", [
        (close(POSITION_EFFECT.OPEN, 5, 0), P * 5 * 300 * 0.000023),
        (close(POSITION_EFFECT.CLOSE, 5, 2), P * 3 * 300 * 0.000025 + P * 2 * 300 * 0.00069),
        (close(POSITION_EFFECT.CLOSE_TODAY, 5, 2), P * 3 * 300 * 0.000025 + P * 2 * 300 * 0.00069),
        (close(POSITION_EFFECT.CLOSE_ONLY_TODAY, 5, 5), P * 5 * 300 * 0.00069),
        (close(POSITION_EFFECT.CLOSE_ONLY_TODAY, 5, 2), P * 2 * 300 * 0.00069),
        (close(FRAMEWORK_EFFECT.OPEN, 5, 0), P * 5 * 300 * 0.000023),
    ])
    def test_by_turnover(self, proxy, trade, account_type, fill, expected):
        proxy.instruments_by_id[IF].account_type = account_type
        result = FutureCommission(1).get_commission(trade(IF, last_price=P, **fill))
        assert type(result) is float and result == pytest.approx(expected, rel=1e-12)

    @pytest.mark.parametrize("fill, expected", [
        (close(POSITION_EFFECT.OPEN, 5, 0), 15.0),
        (close(POSITION_EFFECT.CLOSE, 5, 2), 3 * 2.5 + 2 * 6.0),
        (close(POSITION_EFFECT.CLOSE_ONLY_TODAY, 5, 2), 3 * 2.5 + 2 * 6.0),   # same rule as CLOSE
        (close(POSITION_EFFECT.CLOSE_ONLY_TODAY, 5, 5), 30.0),
    ])
    def test_per_contract(self, proxy, trade, fill, expected):
        # RB's fees are an int and a string: each is converted with float().
        result = FutureCommission(1).get_commission(trade(RB, last_price=P, **fill))
        assert same(result, expected)

    def test_per_contract_ignores_price_and_multiplier(self, proxy, trade):
        decider = FutureCommission(100)
        a = decider.get_commission(trade(RB, last_price=1.0, last_quantity=2))
        b = decider.get_commission(trade(RB, last_price=9999.0, last_quantity=2))
        assert a == b == 6.0

    def test_nothing_rounded(self, proxy, trade):
        result = FutureCommission(1).get_commission(trade(IF, last_price=3999.8, last_quantity=1))
        assert result == 3999.8 * 1 * 300 * 0.000023

    def test_style_without_symbol_changes_no_fee_but_maps_keys(self, proxy, trade):
        decider = FutureCommission(1)
        style = PerShare(symbol="IF", type="future", values={"open_cost": 0.0001})
        decider.set_symbol_cal_style(style)
        result = decider.get_commission(trade(IF, last_price=P, last_quantity=1))
        assert result == pytest.approx(P * 300 * 0.000023)
        assert style.values == {"open_cost": 0.0001, "open_position_fee": 0.0001}

    @pytest.mark.parametrize("order_book_id, code, expected", [
        (IF, "IF", P * 2 * 300 * 0.0001),
        (RB, "RB", 2 * 0.0001),
    ])
    def test_style_replaces_fee_on_a_copy(self, proxy, trade, order_book_id, code, expected):
        held = proxy.instruments_by_id[order_book_id]
        before = dict(vars(held))
        decider = FutureCommission(1)
        decider.set_symbol_cal_style(PerShare(symbol=code, type="Future",
                                              values={"symbol": code, "open_cost": 0.0001}))
        result = decider.get_commission(trade(order_book_id, last_price=P, last_quantity=2))
        assert result == pytest.approx(expected)
        assert vars(held) == before

    def test_style_replaces_any_instrument_attribute(self, proxy, trade):
        decider = FutureCommission(1)
        decider.set_symbol_cal_style(PerShare(symbol="IF", type="future",
                                              values={"symbol": "IF", "contract_multiplier": 200,
                                                      "not_an_attribute": 1}))
        result = decider.get_commission(trade(IF, last_price=P, last_quantity=1))
        assert result == pytest.approx(P * 200 * 0.000023)

    def test_first_key_of_a_pair_wins(self, proxy, trade):
        decider = FutureCommission(1)
        style = PerShare(symbol="IF", type="future",
                         values={"symbol": "IF", "open_cost": 0.0001, "open_position_fee": 0.5})
        decider.set_symbol_cal_style(style)
        assert decider.get_commission(trade(IF, last_price=P, last_quantity=1)) == pytest.approx(P * 300 * 0.0001)
        assert style.values["open_position_fee"] == 0.0001

    @pytest.mark.parametrize("values, style_type", [
        ({"symbol": "IC", "open_cost": 0.0001}, "future"),     # filed for another variety
        ({"symbol": "IF", "open_cost": 0.0001}, "stock"),      # not a futures style
    ])
    def test_style_not_applied(self, proxy, trade, values, style_type):
        decider = FutureCommission(1)
        decider.set_symbol_cal_style(PerShare(symbol="IF", type=style_type, values=values))
        assert decider.get_commission(trade(IF, last_price=P, last_quantity=1)) == pytest.approx(P * 300 * 0.000023)

    def test_style_without_item_access_fails_when_applied(self, proxy, trade):
        class Bare(object):
            symbol = "IF"
            type = "FUTURE"

            def __init__(self):
                self.values = {"symbol": "IF", "open_cost": 0.0001}

        decider = FutureCommission(1)
        decider.set_symbol_cal_style(Bare())
        with pytest.raises(TypeError):
            decider.get_commission(trade(IF, last_price=P, last_quantity=1))

    def test_variety_without_style_gets_default(self, proxy, trade):
        decider = FutureCommission(1)
        decider.get_commission(trade(IF, last_price=P))
        decider.get_commission(trade(RB, last_price=P))
        assert list(decider.cal_styles) == ["IF", "RB"]
        assert all(type(s) is PerShare for s in decider.cal_styles.values())

    def test_instrument_deep_copied_per_fill(self, env, proxy, trade):
        copies = []

        class Held(object):
            def __init__(self, src):
                self.__dict__.update(vars(src))

            def __deepcopy__(self, memo):
                c = Held(self)
                copies.append(c)
                return c

        proxy.instruments_by_id[IF] = Held(proxy.instruments_by_id[IF])
        decider = FutureCommission(1)
        decider.get_commission(trade(IF, last_price=P))
        decider.get_commission(trade(IF, last_price=P))
        assert len(copies) == 2 and copies[0] is not copies[1]

    @pytest.mark.parametrize("body, fields, register", COPY_CASES.values(), ids=list(COPY_CASES))
    def test_copy_per_fill_is_what_deepcopy_makes(self, proxy, trade, monkeypatch, body, fields, register):
        cls = type("Held", (Seen,), dict(body))
        held = cls(dict(SEEN_FIELDS, **fields))
        if register:
            register(monkeypatch, cls)
        proxy.instruments_by_id[IF] = held
        decider = FutureCommission(1)
        del Seen.reads[:]
        # The first copy of a class and the later ones alike.
        results = [decider.get_commission(trade(IF, last_price=P)) for _ in range(3)]
        copies = list(Seen.reads)
        expected = shown(copy.deepcopy(held), held)
        assert results == [P * 100 * 300 * 0.000023] * 3
        assert len(copies) == 3 and len(set(map(id, copies + [held]))) == 4
        assert [shown(c, held) for c in copies] == [expected] * 3

    @pytest.mark.parametrize("fee, error", [("abc", ValueError), (None, TypeError)])
    def test_unconvertible_fee_fails(self, proxy, trade, fee, error):
        proxy.instruments_by_id[IF].open_position_fee = fee
        with pytest.raises(error):
            FutureCommission(1).get_commission(trade(IF, last_price=P))


# Interpreters before 3.11.3 give Enum no __deepcopy__ of its own.
ENUM_WITHOUT_DEEPCOPY = """
import copy, enum
if "__deepcopy__" in vars(enum.Enum):
    del enum.Enum.__deepcopy__
from corvane.mod.stock.decider.commission import FutureCommission
print(FutureCommission(1).multiplier)
"""


def test_loads_where_enum_has_no_deepcopy(tmp_path):
    env = dict(os.environ)
    if not os.environ.get("CORVANE_TEST_INSTALLED"):
        repo = str(pathlib.Path(__file__).resolve().parent.parent.parent)
        env["PYTHONPATH"] = os.pathsep.join([repo] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    done = subprocess.run([sys.executable, "-c", ENUM_WITHOUT_DEEPCOPY], cwd=str(tmp_path), env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1"]


class TestOptionCharge:
    def test_cost_field(self):
        assert vars(OptionCommission()) == {"cal_styles": {}, "cost": 5}

    @pytest.mark.parametrize("side, effect, quantity, expected", [
        (SIDE.SELL, POSITION_EFFECT.OPEN, 4, 0),
        (SIDE.BUY, POSITION_EFFECT.OPEN, 3, 15),
        (SIDE.SELL, POSITION_EFFECT.CLOSE, 2, 10),
        (SIDE.BUY, POSITION_EFFECT.CLOSE, 1, 5),
        (SIDE.SELL, FRAMEWORK_EFFECT.OPEN, 4, 0),
        (SIDE.BUY, POSITION_EFFECT.OPEN, 2.5, 12.5),
    ])
    def test_charge(self, trade, side, effect, quantity, expected):
        result = OptionCommission().get_commission(trade("10001234", side, effect, last_price=0.25,
                                                         last_quantity=quantity))
        assert same(result, expected)

    def test_cost_read_at_each_call(self, trade):
        decider = OptionCommission()
        decider.cost = 2
        assert decider.get_commission(trade(side=SIDE.BUY, last_quantity=3)) == 6


@pytest.mark.parametrize("call", [
    lambda: StockCommission(),
    lambda: StockCommission(1, 5, 6),
    lambda: FutureCommission(),
    lambda: FutureCommission(1, hedge=None),
    lambda: OptionCommission(1),
    lambda: StockCommission(1).get_commission(),
    lambda: FutureCommission(1).get_commission(1, 2),
    lambda: OptionCommission().get_commission(),
    lambda: StockCommission(1).get_rate(1),
    lambda: StockCommission(1).set_symbol_cal_style(),
    lambda: StockCommission(1).get_symbol_cal_style("a", "b"),
])
def test_argument_count(call):
    with pytest.raises(TypeError):
        call()
