"""The order functions' amount checks: what counts as an amount, and the
rounding of share amounts to the round lot."""
import decimal
import fractions
import types

import numpy as np
import pytest

from ltengine.pretrade import real_amount, round_shares


@pytest.mark.parametrize("value", [100, -100, 150.7, np.int64(300), np.float64(2.5), decimal.Decimal("100"),
                                   fractions.Fraction(7, 2), 10 ** 30])
def test_real_numbers_are_amounts(value):
    assert real_amount(value) is value


@pytest.mark.parametrize("value, error, message", [
    ("100", TypeError, "amount must be a number, not '100' (str)"),
    (None, TypeError, "amount must be a number, not None (NoneType)"),
    (True, TypeError, "amount must be a number, not True (bool)"),
    (1 + 2j, TypeError, "amount must be a number, not (1+2j) (complex)"),
    (np.bool_(True), TypeError, "(bool)"),
    (float("nan"), ValueError, "amount must be a finite number, not nan"),
    (np.float64("-inf"), ValueError, "amount must be a finite number, not -inf"),
    (decimal.Decimal("Infinity"), ValueError, "amount must be a finite number, not inf"),
    (decimal.Decimal("NaN"), ValueError, "amount must be a finite number, not nan"),
])
def test_what_is_not_a_finite_real_number_is_refused(value, error, message):
    with pytest.raises(error) as info:
        real_amount(value)
    assert message in str(info.value)


@pytest.mark.parametrize("lot, amount, shares", [
    (100, 150.7 * 1000, 150700),
    (100, 199.99, 100),
    (100, -250, -200),  # sells round towards nothing as well
    (100, 99, 0),
    (100, 2 ** 63 + 50, 2 ** 63 - 8),
    (10, decimal.Decimal("35"), 30),
    (None, 7.9, 7),  # no lot: whole units
    (0, -3.5, -3),
])
def test_share_amounts_round_down_to_the_lot(lot, amount, shares):
    got = round_shares(types.SimpleNamespace(round_lot=lot), amount)
    assert got == shares and type(got) is int
