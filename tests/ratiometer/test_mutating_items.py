"""Items whose conversion, hash or arithmetic empties the list being read: the
calculator answers as usual (or fails the ordinary way), never reads what the
list let go of."""
import gc
import math

import pandas as pd
import pytest


class Emptier(object):
    """float() of it empties `box` (once, then collects) and gives `value`."""

    def __init__(self, box, value=1.0):
        self.box, self.value = box, value

    def __float__(self):
        if self.box:
            del self.box[:]
            gc.collect()
        return self.value


@pytest.mark.parametrize("n", [3, 100000])
def test_beta_meta_holds_the_items(rmod, n):
    market = [0.01 * (i % 7) for i in range(n)]
    portfolio = [0.02 * (i % 5) for i in range(n)]
    expected = rmod.Ratiometer()._Ratiometer__calculateBetaMeta(market[:1] + [1.0] + market[2:], portfolio)
    market[1] = Emptier(market)
    got = rmod.Ratiometer()._Ratiometer__calculateBetaMeta(market, portfolio)
    assert got[0] is True
    assert repr(got) == repr(expected)


@pytest.mark.parametrize("side", [0, 1])
def test_beta_meta_portfolio_side(rmod, side):
    lists = [[0.01 * (i % 7) for i in range(5000)], [0.02 * (i % 5) for i in range(5000)]]
    lists[side][3] = Emptier(lists[side], 0.5)
    flag, value = rmod.Ratiometer()._Ratiometer__calculateBetaMeta(*lists)
    assert flag is True and isinstance(float(value), float)


DAYS = [d.strftime("%Y%m%d") for d in pd.bdate_range("2020-01-02", periods=300)]


def value_list(kind, armed):
    """300 (date, value) pairs; the first hash of a date (kind "date") or
    subtraction of a value (kind "value") empties the list when armed."""
    vl = []
    state = {"armed": armed}

    def strike():
        if state["armed"]:
            state["armed"] = False
            del vl[:]
            gc.collect()

    class Day(str):
        def __hash__(self):
            strike()
            return str.__hash__(self)

        __eq__ = str.__eq__

    class Px(float):
        def __sub__(self, other):
            strike()
            return float(self) - other

    for i, d in enumerate(DAYS):
        v = 100.0 + i * 0.1 + 3 * math.sin(i)
        vl.append((Day(d), v) if kind == "date" else (d, Px(v)))
    return vl


@pytest.fixture
def loaded(calc, bench):
    bench({d: 50.0 + i * 0.05 + math.cos(i) for i, d in enumerate(DAYS)})
    return calc


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("kind", ["date", "value"])
def test_every_measure_survives_an_emptied_list(loaded, kind):
    """Each measure answers or fails as usual (a later read of the emptied
    list may fail the ordinary way)."""
    methods = sorted({f.__name__ for f in loaded.measure_function.values()})
    for method in methods:
        got = getattr(loaded, method)(value_list(kind, armed=True))
        assert isinstance(got, tuple) and len(got) == 2 and isinstance(got[0], bool), (method, got)
        assert "SystemError" not in str(got[1]), (method, got)
