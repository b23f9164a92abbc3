"""Aligning a value list with the current benchmark, and the simulated
buy-and-hold curve of each benchmark."""
import pytest

D = ["20200102", "20200103", "20200106", "20200107"]


@pytest.fixture
def loaded(bench):
    return bench({D[0]: 100.0, D[1]: 110.0, D[2]: 99.0})


def test_same_dates_come_back_unchanged(loaded):
    vl = [(D[0], 1.0), (D[1], 2.0), (D[2], 3.0)]
    lists = loaded.market_price_list, loaded.market_ratio_list, loaded.date_list
    assert loaded.modValueList(vl) is vl
    assert (loaded.market_price_list, loaded.market_ratio_list, loaded.date_list) == lists
    assert loaded.market_price_list is lists[0]


def test_extra_portfolio_date_is_dropped(loaded):
    vl = [(D[0], 1.0), (D[1], 2.0), (D[2], 3.0), (D[3], 4.0)]
    prices = loaded.market_price_list
    out = loaded.modValueList(vl)
    assert out == vl[:3] and out is not vl
    assert loaded.market_price_list == prices and loaded.market_price_list is not prices
    assert loaded.date_list == D[:3]
    assert loaded.market_price_list_dict["000300.SH"] is prices


def test_missing_first_portfolio_date_keeps_its_return(loaded):
    out = loaded.modValueList([(D[1], 2.0), (D[2], 3.0)])
    assert out == [(D[1], 2.0), (D[2], 3.0)]
    assert [d for d, _ in loaded.market_ratio_list] == [D[1], D[2]]
    assert loaded.market_ratio_list[0][1] == pytest.approx(0.1)
    assert len(loaded.market_price_dict) == 3


def test_repeated_date_is_always_filtered(loaded):
    vl = [(D[0], 1.0), (D[1], 2.0), (D[1], 2.5), (D[2], 3.0)]
    out = loaded.modValueList(vl)
    assert out == vl and out is not vl


def test_empty_list_empties_the_current_series(loaded):
    assert loaded.modValueList([]) == []
    assert loaded.market_price_list == [] and loaded.date_list == []
    assert len(loaded.date_list_dict["000300.SH"]) == 3


def test_raw_load_skips_alignment(calc):
    calc.raw_load()
    vl = [("x", 1.0)]
    assert calc.modValueList(vl) is vl


def test_filter_item_list(calc):
    assert calc.filterItemList([("a", 1), ["b", 2]], {"b"}) == [("b", 2)]
    assert calc.filterItemList([("a", 1)], set()) == []
    assert calc.filterItemList([("a", 1)], ["a"]) == [("a", 1)]
    with pytest.raises(ValueError):
        calc.filterItemList([("a", 1, 2)], {"a"})


def test_simulated_benchmark(loaded):
    flag, curves = loaded.simulateBenchMark(100.0)
    assert flag is True and curves is loaded.market_value_list_dict
    curve = curves["000300.SH"]
    assert [d for d, _ in curve] == D[:3]
    assert [v for _, v in curve] == pytest.approx([100.0, 109.89, 98.802099])
    assert loaded.getBenchMarkValueList() is curve
    assert loaded.getAllBenchMarkValueList() == {"000300.SH": curve}


def test_simulated_single_day(bench):
    c = bench({D[0]: 100.0})
    assert c.simulateBenchMark(cache=100.0)[1]["000300.SH"] == [(D[0], pytest.approx(99.9))]


def test_simulation_stops_at_an_empty_index(calc, prices):
    prices.closes["A"] = {D[0]: 1.0, D[1]: 2.0}
    prices.closes["B"] = {"20200104": 1.0}  # Saturday only: no kept date
    assert calc.load(D[0], "20200105", ["A", "B"]) == (True, "load ok")
    flag, text = calc.simulateBenchMark()
    assert flag is False and text.rstrip().endswith("IndexError: list index out of range")
    assert list(calc.market_value_list_dict) == ["A"]
    assert calc.logger.records == []


def test_unready_code_is_logged_as_information(loaded):
    loaded.index_code_list = ["000300.SH", "NOPE"]
    flag, curves = loaded.simulateBenchMark()
    assert flag is True and list(curves) == ["000300.SH"]
    assert loaded.logger.records == [("info", "prepare index not ok,code:NOPE")]
