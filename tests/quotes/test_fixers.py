import datetime
import math
from functools import partial

import numpy as np
import pandas as pd
import pytest

from corvane.mod.stock.data.liverelay import _data_fix, _data_future_fix, _data_option_fix

TS = pd.Timestamp


def at(hhmm, **columns):
    row = {"trade_date": TS(2019, 8, 21, int(hhmm[:2]), int(hhmm[2:]))}
    row.update(columns)
    return row


def history(**columns):
    """A last historical row, as numpy hands its values out."""
    return {k: (np.float64(v) if isinstance(v, float) else v) for k, v in columns.items()}


STOCK_KEYS = ["high_limit", "low_limit", "factor", "prev_close", "is_paused", "is_st", "avg_price", "quote_rate",
              "turnover_rate", "amp_rate"]


def test_stock_minute_row():
    last = history(order_book_id="600000.SH", close=10.0, factor=1.5, is_st=False, is_paused=0.0,
                   volume=1000.0, turnover_rate=0.02, avg_price=9.9)
    row = at("0931", ticker="600000", open=10.1, high=10.4, low=10.0, close=10.2, volume=500.0, turnover=5100.0)
    parsed = list(row)
    fixed = _data_fix(row, last, {}, ["0930"])
    assert fixed is row
    assert list(row) == parsed + STOCK_KEYS
    assert {k: row[k] for k in STOCK_KEYS} == pytest.approx({
        "high_limit": 11.0, "low_limit": 9.0, "factor": 1.5, "prev_close": 10.0, "is_paused": 0.0, "is_st": False,
        "avg_price": 10.2, "quote_rate": 2.0, "turnover_rate": 0.01, "amp_rate": 4.0})
    # the next row reads the previous one first
    nxt = at("0932", ticker="600000", high=10.5, low=10.1, close=10.3, volume=250.0, turnover=2575.0)
    _data_fix(nxt, last, row, ["0930"])
    assert nxt["prev_close"] == 10.2
    assert nxt["turnover_rate"] == pytest.approx(250.0 * 0.01 / 500.0)
    assert nxt["amp_rate"] == pytest.approx(0.4 / 10.2 * 100)


@pytest.mark.parametrize("order_book_id, ticker, is_st, limits", [
    ("600000.SH", "600000", False, (11.0, 9.0)),
    ("600000.SH", "600000", True, (10.5, 9.5)),
    ("300750.SZ", "300750", False, (12.0, 8.0)),
    ("300750.SZ", "300750", True, (12.0, 8.0)),
    ("830799.BJ", "300799", True, (13.0, 7.0)),
    ("830799.BJ", None, False, (13.0, 7.0)),
])
def test_limit_ratios(order_book_id, ticker, is_st, limits):
    row = at("1000", close=10.0)
    if ticker is not None:
        row["ticker"] = ticker
    _data_fix(row, history(order_book_id=order_book_id, close=10.0, is_st=is_st, is_paused=0.0), {})
    assert (row["high_limit"], row["low_limit"]) == limits


def test_limits_round_halves_to_even():
    for cents in range(900, 2100):
        close = cents / 100 + 0.005
        row = at("1000", ticker="600000")
        _data_fix(row, history(order_book_id="600000.SH", close=close, is_paused=0.0), {})
        assert row["high_limit"] == round(close * 1.1 * 100) / 100
        assert row["low_limit"] == round(close * 0.9 * 100) / 100


@pytest.mark.parametrize("row, last, error", [
    (at("1000"), history(order_book_id="600000.SH", close=10.0), KeyError),              # no ticker
    ({"ticker": "600000"}, history(order_book_id="600000.SH"), KeyError),                # no time
    (at("1000", ticker="600000"), history(close=10.0), KeyError),                        # no order book id
    (at("1000", ticker="600000", close=None), history(order_book_id="600000.SH", is_paused=0.0), TypeError),
    (at("1000", ticker="600000", volume=0.0), history(order_book_id="600000.SH"), TypeError),  # is_paused None
    (at("1000", ticker="600000", volume="x"), history(order_book_id="600000.SH"), TypeError),
])
def test_stock_rows_that_fail(row, last, error):
    before = dict(row)
    with pytest.raises(error):
        _data_fix(row, last, {}, ["0930"])
    assert row == before


def test_minute_bar_listed_in_rm_mins_is_dropped():
    row = at("0930", ticker="600000")
    with pytest.raises(Exception, match="useless value.") as caught:
        _data_fix(row, history(order_book_id="600000.SH"), {}, ["0930"])
    assert type(caught.value) is Exception and row == at("0930", ticker="600000")
    daily = at("0930", ticker="600000")
    _data_fix(daily, history(order_book_id="600000.SH", close=10.0, is_paused=1.0), {})
    assert daily["is_paused"] == 1.0


def test_daily_prev_close_goes_through_the_adjustment():
    last = history(order_book_id="600000.SH", close=10.0, is_paused=0.0, pre_field_fn=lambda x: x - 0.5)
    row = at("0000", ticker="600000", close=9.8)
    _data_fix(row, last, {"close": 99.0})
    assert row["prev_close"] == 9.5
    plain = at("0000", ticker="600000")
    _data_fix(plain, history(order_book_id="600000.SH", close=10.0, is_paused=0.0), {"close": 99.0})
    assert plain["prev_close"] == 10.0


@pytest.mark.parametrize("volume, previous, expected", [
    (100.0, {}, 0.0),
    (0.0, {"volume": 10.0}, 0.0),
    (0.0, {"volume": 0.0}, 1.0),
    (0.0, {}, 1.0),
    (None, {}, 1.0),
])
def test_is_paused(volume, previous, expected):
    row = at("1000", ticker="600000", volume=volume, turnover=0.0)
    _data_fix(row, history(order_book_id="600000.SH", close=10.0, is_paused=True), previous)
    assert row["is_paused"] == expected and type(row["is_paused"]) is float


def test_row_without_volume():
    row = at("1000", ticker="600000", turnover=1234.0)
    _data_fix(row, history(order_book_id="600000.SH", close=10.0, is_paused=0.0, turnover_rate=0.5), {})
    assert row["avg_price"] == 1234.0 and row["turnover_rate"] == 0
    zero = at("1000", ticker="600000", volume=0.0)
    _data_fix(zero, history(order_book_id="600000.SH", close=10.0, is_paused=0.0, avg_price=9.0), {"avg_price": 8.0})
    assert zero["avg_price"] == 8.0 and zero["turnover_rate"] == 1


def test_zero_divisors():
    # a zero close of the previous kept row fails the row ...
    with pytest.raises(ZeroDivisionError):
        _data_fix(at("1000", ticker="600000", high=1.0, low=0.5), history(order_book_id="600000.SH", is_paused=0.0),
                  {"close": 0.0})
    # ... a zero from the historical row gives an infinity
    row = at("1000", ticker="600000", high=1.0, low=0.5, close=1.0)
    _data_fix(row, history(order_book_id="600000.SH", close=0.0, is_paused=0.0), {})
    assert row["amp_rate"] == math.inf and row["quote_rate"] == math.inf


FUTURE_LAST = history(close=3500.0, settle=3498.0, open_interest=2000.0, buy_margin=0.12, sell_margin=0.14,
                      flat_fee=1.0, main_contract=1)


def test_futures_row():
    row = at("0931", open=3501.0, high=3510.0, low=3490.0, close=3505.0, settle=3504.0, open_interest=2010.0)
    parsed = list(row)
    last = dict(FUTURE_LAST)
    _data_future_fix(row, last)
    keys = ["change", "change1", "amp_rate", "high_limit", "low_limit", "settle", "prev_close", "prev_settle",
            "buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today", "d1_buy_margin", "d1_sell_margin",
            "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin", "quote_rate", "main_contract",
            "pos_change"]
    assert list(row) == parsed + [k for k in keys if k not in parsed]
    assert row["change"] == 7.0 and row["change1"] == 6.0 and row["pos_change"] == 10.0
    assert row["amp_rate"] == pytest.approx(20 / 3498 * 100)
    assert math.isnan(row["high_limit"]) and math.isnan(row["low_limit"])
    assert (row["prev_close"], row["prev_settle"], row["flat_fee"], row["float_fee"]) == (3500.0, 3498.0, 1.0, 0)
    assert row["quote_rate"] == pytest.approx((3505 / 3498 - 1) * 100)
    assert "rm_before_dt" not in last


@pytest.mark.parametrize("settle, expected", [(None, 3505.0), (0.0, 3505.0), (3504.0, 3504.0)])
def test_futures_settle_falls_back_to_close(settle, expected):
    row = at("1000", close=3505.0)
    if settle is not None:
        row["settle"] = settle
    _data_future_fix(row, dict(FUTURE_LAST))
    assert row["settle"] == expected and row["change1"] == expected - 3498.0
    nan = at("1000", close=3505.0, settle=float("nan"))
    _data_future_fix(nan, dict(FUTURE_LAST))
    assert math.isnan(nan["settle"])


def test_futures_first_opening_bar_of_a_fetch_is_dropped():
    fixer = partial(_data_future_fix, last_data=dict(FUTURE_LAST))
    kept = []
    for hhmm in ("2100", "2101", "0900", "0930", "1000"):
        try:
            kept.append(fixer(at(hhmm, close=1.0))["trade_date"].strftime("%H%M"))
        except Exception as e:
            assert str(e) == "useless value."
    assert kept == ["2101", "0900", "0930", "1000"]
    again = partial(_data_future_fix, last_data=dict(FUTURE_LAST))
    with pytest.raises(Exception, match="useless"):
        again(at("0900"))


OPTION_KEYS = ["change", "change1", "prev_close", "prev_settle", "quote", "quote_rate", "settle", "avg_price",
               "date", "delta", "implied_volatility", "exercise_amount", "volume_num"]


@pytest.mark.parametrize("last, quote, quote_rate", [
    (history(close=0.2, settle=0.25), 0.05, 20.0),
    (history(close=0.2), 0.1, 50.0),
    ({}, 0.3, -70.0),
])
def test_option_row(last, quote, quote_rate):
    row = at("1000", close=0.3, volume=20.0, turnover=60000.0, volume_num=7.0)
    parsed = list(row)
    _data_option_fix(row, last, {})
    assert list(row) == parsed + [k for k in OPTION_KEYS if k not in parsed]
    assert row["quote"] == pytest.approx(quote) and row["quote_rate"] == pytest.approx(quote_rate)
    assert row["avg_price"] == pytest.approx(0.3) and row["date"] == row["trade_date"]
    assert (row["delta"], row["volume_num"], row["settle"]) == (0, 7.0, 0.3)


def test_option_opening_bars_are_always_dropped():
    fixer = partial(_data_option_fix, last_data={})
    for _ in range(2):
        with pytest.raises(Exception, match="useless value."):
            fixer(at("0930", close=1.0), last_symbol_dict={})
    row = at("0931", close=1.0, volume=0.0)
    fixer(row, last_symbol_dict={"avg_price": 0.7})
    assert row["avg_price"] == 0.7


def test_fixer_signatures():
    with pytest.raises(TypeError):
        _data_fix(at("1000"), {})
    with pytest.raises(TypeError):
        _data_future_fix(at("1000"), {}, {})
    assert _data_fix.__doc__ == _data_future_fix.__doc__ == "数据修补,根据昨天行情和上一个行情修复"
    assert _data_option_fix.__doc__ is None
