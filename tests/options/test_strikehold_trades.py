"""Fills on the option position: which leg they trade, the order in which
closes consume parcels, realized profit, the margin released and the part
of a close that falls on today's parcels. Contract multiplier 100."""
import pytest

from ltengine.const import POSITION_EFFECT as FRAMEWORK_EFFECT
from ltengine.const import SIDE

from corvane.mod.stock.utils.const import POSITION_EFFECT

from .conftest import TODAY


def test_opens_and_a_close_over_two_today_parcels(position, fill):
    assert position.apply_trade(fill("buy", "OPEN", 0.5, 2, commission=10)) == -100.0
    assert position._buy_avg_open_price == 0.5 and position._buy_today_holding_list == [(0.5, 2)]
    assert position._history_buy_holding_list == [(0.5, 2, TODAY, 5.0)]
    assert position.apply_trade(fill("buy", "OPEN", 0.75, 2, commission=4)) == -150.0
    assert position._buy_avg_open_price == 0.625
    assert position._buy_today_holding_list == [(0.75, 2), (0.5, 2)]            # newest first
    assert position._history_buy_holding_list[0] == (0.75, 2, TODAY, 2.0)
    released = position.apply_trade(fill("sell", "CLOSE", 1.0, 3, commission=3, tax=1.5))
    assert released == 175.0                                                     # 250.0 - 75.0 carried value
    assert position._buy_today_holding_list == [(0.75, 1)]
    assert position._buy_realized_pnl == 125.0 and position._sell_realized_pnl == 0.0
    assert position._buy_transaction_cost == 10 + 4 + 4.5 and position._sell_transaction_cost == 0.0
    assert len(position._history_buy_holding_list) == 2                          # closes leave history alone
    assert position._buy_avg_open_price == 0.625                                 # and the open average


@pytest.mark.parametrize("effect", ["CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"])
def test_a_close_consumes_the_old_parcel_first(position, fill, effect):
    position._buy_old_holding_list = [(0.4, 3)]
    position._buy_today_holding_list = [(0.6, 2)]
    assert position.apply_trade(fill("sell", effect, 0.5, 2)) == 80.0
    assert position._buy_old_holding_list == [(0.4, 1)]                          # the remainder, at its price
    assert position._buy_today_holding_list == [(0.6, 2)]
    assert position._buy_realized_pnl == pytest.approx(20.0)
    assert position.apply_trade(fill("sell", effect, 0.5, 2)) == pytest.approx(40.0 + 60.0)
    assert position._buy_old_holding_list == [] and position._buy_today_holding_list == [(0.6, 1)]


def test_a_close_larger_than_the_holding_empties_the_leg_only(position, fill):
    position.apply_trade(fill("buy", "OPEN", 0.5, 1))
    position.apply_trade(fill("buy", "OPEN", 0.25, 2))
    assert position.apply_trade(fill("sell", "CLOSE", 0.5, 10)) == 100.0
    assert (position.buy_quantity, position.sell_quantity) == (0, 0)
    assert position._sell_today_holding_list == [] and position._buy_realized_pnl == 50.0


def test_short_leg_opens_and_closes(position, fill):
    writes = position.apply_trade(fill("sell", "OPEN", 0.25, 1, commission=0))
    assert writes == -25.0 == type(position)(position.symbol).apply_trade(fill("buy", "OPEN", 0.25, 1))
    assert position._sell_today_holding_list == [(0.25, 1)] and position._sell_avg_open_price == 0.25
    assert position.apply_trade(fill("buy", "CLOSE", 0.5, 1, commission=5)) == 25.0
    assert position._sell_realized_pnl == -25.0 and position._sell_transaction_cost == 5
    assert position._buy_transaction_cost == 0.0


def test_average_open_price_restarts_after_a_close_out(position, fill):
    position.apply_trade(fill("buy", "OPEN", 0.5, 2))
    position.apply_trade(fill("sell", "CLOSE", 0.5, 2))
    position.apply_trade(fill("buy", "OPEN", 0.2, 1))
    assert position._buy_avg_open_price == 0.2


def test_a_settled_empty_leg_parcel_goes_with_the_next_close(position, fill):
    position._buy_old_holding_list = [(0.3, 0)]
    position._buy_today_holding_list = [(0.5, 1)]
    assert position.apply_trade(fill("sell", "CLOSE", 0.6, 1)) == 50.0
    assert position._buy_old_holding_list == [] and position._buy_today_holding_list == []
    assert position._buy_realized_pnl == pytest.approx(10.0)


@pytest.mark.parametrize("effect", [FRAMEWORK_EFFECT.OPEN, POSITION_EFFECT.OPEN], ids=["framework", "stock"])
@pytest.mark.parametrize("side", ["buy", "sell"])
def test_opening_fills_of_either_enumeration(position, fill, effect, side):
    assert position.apply_trade(fill(side, effect, 0.5, 1)) == -50.0
    assert getattr(position, side + "_today_quantity") == 1


def test_opening_fills_recognised_by_name_across_enumerations(position, fill):
    import enum

    class OtherEffect(enum.Enum):     # an enumeration that knows nothing of CustomEnum
        OPEN = 0
        CLOSE = 1

    position.apply_trade(fill("buy", OtherEffect.OPEN, 0.5, 2))
    assert position.buy_quantity == 2
    position.apply_trade(fill("sell", OtherEffect.CLOSE, 0.5, 1))
    assert position.buy_quantity == 1 and position.sell_quantity == 0


def test_an_effect_whose_name_drops_itself_while_compared(position, fill):
    import enum
    import gc

    class Effect(enum.Enum):
        OPEN = 0

    class Name(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            Effect.OPEN._name_ = "OPEN"  # the last reference to this name goes
            gc.collect()
            return NotImplemented  # the other side's str comparison answers

    Effect.OPEN._name_ = Name("OPEN")
    position.apply_trade(fill("buy", Effect.OPEN, 0.5, 2))
    assert position.buy_quantity == 2


def test_parcels_restored_as_lists_unpack(position, fill):
    position._buy_old_holding_list = [[0.4, 2]]
    position._buy_today_holding_list = [[0.6, 2]]
    assert position.apply_trade(fill("sell", "CLOSE", 0.5, 3)) == pytest.approx(80.0 + 60.0)
    assert position._buy_today_holding_list == [(0.6, 1)]


@pytest.mark.parametrize("parcel, error, text", [
    ((0.4,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ((0.4, 1, 2), ValueError, "too many values to unpack (expected 2)"),
    (7, TypeError, "cannot unpack non-iterable int object"),
])
def test_a_parcel_that_is_not_a_pair(position, fill, parcel, error, text):
    position._buy_today_holding_list = [parcel]
    with pytest.raises(error) as info:
        position.apply_trade(fill("sell", "CLOSE", 0.5, 1, commission=2))
    assert str(info.value) == text
    # The margin read before the close already meets the parcel: nothing booked.
    assert position._buy_transaction_cost == 0.0 and position._buy_today_holding_list == [parcel]
    with pytest.raises(error):
        position.buy_quantity


@pytest.mark.parametrize("effect", ["OPEN", "CLOSE"])
def test_a_fill_of_no_quantity_changes_nothing(position, fill, effect):
    position._buy_today_holding_list = [(0.5, 1)]
    before = dict(vars(position))
    with pytest.raises(ZeroDivisionError):
        position.apply_trade(fill("sell", effect, 0.5, 0, commission=1.0))
    assert vars(position) == before


@pytest.mark.parametrize("side, old_buy, old_sell, amount, expected", [
    (SIDE.SELL, 5, 0, 3, 0),
    (SIDE.SELL, 1, 0, 3, 2),
    (SIDE.SELL, 3, 9, 3, 0),
    (SIDE.BUY, 9, 1, 3, 2),
    (SIDE.BUY, 0, 0, 3, 3),
])
def test_close_today_amount(position, side, old_buy, old_sell, amount, expected):
    position._buy_old_holding_list = [(0.3, old_buy)]
    position._sell_old_holding_list = [(0.3, old_sell)]
    result = position.cal_close_today_amount(amount, side)
    assert result == expected and type(result) is int


def test_close_today_amount_keeps_a_float_difference(position):
    position._buy_old_holding_list = [(0.3, 3)]
    assert repr(position.cal_close_today_amount(3.0, trade_side=SIDE.SELL)) == "0.0"


def test_helpers_take_keywords(position):
    assert position._margin_of(price=0.5, quantity=3) == 150.0
    assert position._cal_realized_pnl(cost_price=0.25, trade_price=0.5, side=SIDE.BUY, consumed_quantity=1) == -25.0
    assert position._cal_realized_pnl(0.25, 0.5, SIDE.SELL, 2) == 50.0


def test_overridden_helpers_are_used(market, fill):
    from corvane.mod.stock.position_model.strikehold import StrikeHold

    class Flat(StrikeHold):
        def _cal_realized_pnl(self, cost_price, trade_price, side, consumed_quantity):
            return 1

        @property
        def contract_multiplier(self):
            return 10

    p = Flat("10001795")
    assert p.apply_trade(fill("buy", "OPEN", 0.5, 2)) == -10.0
    assert p.apply_trade(fill("sell", "CLOSE", 0.5, 2)) == 10.0 and p._buy_realized_pnl == 1.0
