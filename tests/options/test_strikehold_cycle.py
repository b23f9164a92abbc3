"""The option position's trading day: phase switches, the prices it takes,
the settlement that merges each leg into one parcel, expiry, the previous
settlement price and the day's change. Contract multiplier 100."""
import datetime
import math

import pytest

from .conftest import CALENDAR, OPTION, TODAY

NAN = float("nan")


@pytest.mark.parametrize("start, end, field", [
    ("start_settlement", "end_settlement", "_is_settled"),
    ("start_pre_before_trading", "end_pre_before_trading", "_is_pre_before_trading"),
    ("start_before_trading", "end_before_trading", "_is_before_trading"),
])
def test_phase_switches(position, start, end, field):
    assert getattr(position, start)() is None and getattr(position, field) is True
    assert getattr(position, end)() is None and getattr(position, field) is False


@pytest.mark.parametrize("answer, kept", [(0.31, 0.31), (NAN, 0.2), (None, None)])
def test_update_last_price_keeps_the_price_while_the_board_has_none(position, market, answer, kept):
    position._last_price = 0.2
    market.price_board.prices[OPTION] = answer
    position.update_last_price()
    assert position._last_price == kept


@pytest.mark.parametrize("answer, kept", [(0.33, 0.33), (NAN, 0.2)])
def test_update_settle_price_keeps_the_price_while_the_source_has_none(position, market, answer, kept):
    position._settle_price = 0.2
    market.data_source.settle[CALENDAR[1]] = answer
    position.update_settle_price()
    assert position._settle_price == kept
    assert market.data_source.log == [("get_settle_price", OPTION, TODAY)]


def settle(position):
    position.record_holding_price()
    position.start_settlement()
    position.update_settle_price()
    position.apply_settlement()


def test_settlement_of_an_empty_position(position, market):
    market.data_source.settle[CALENDAR[1]] = 0.12
    settle(position)
    assert position._buy_old_holding_list == [(0.12, 0)] and position._sell_old_holding_list == [(0.12, 0)]
    assert position._buy_today_holding_list == [] == position._sell_today_holding_list
    assert (position._buy_realized_pnl, position._sell_realized_pnl) == (0.0, 0.0)
    assert (position._old_buy_pnl, position._old_sell_pnl) == (0.0, 0.0)


def test_a_day_with_one_opening_buy(position, market, fill):
    market.data_source.settle[CALENDAR[1]] = market.price_board.prices[OPTION] = 0.12
    position.apply_trade(fill("buy", "OPEN", 0.10, 2))
    settle(position)
    assert position._buy_old_holding_list == [(0.12, 2)] and position._buy_today_holding_list == []
    assert position._old_buy_pnl == pytest.approx((0.12 - 0.10) * 2 * 100)
    # Until the day ends the figures keep their settlement-time values.
    assert position.last_price == 0.12 and position.buy_pnl == position._old_buy_pnl
    assert position.buy_holding_pnl == pytest.approx(4.0) and position.buy_avg_holding_price_before_settle == 0.1
    assert position.realtime_daily_pnl == 0
    position.end_settlement()
    assert position.buy_avg_holding_price == pytest.approx(0.12) and position.buy_holding_pnl == pytest.approx(0.0)


def test_settlement_freezes_the_realized_profit(position, market, fill):
    market.data_source.settle[CALENDAR[1]] = market.price_board.prices[OPTION] = 0.5
    position.apply_trade(fill("buy", "OPEN", 0.25, 2))
    position.apply_trade(fill("sell", "CLOSE", 0.5, 1))
    position.record_holding_price()
    position.start_settlement()
    # Between the start of the settlement and apply_settlement: last frozen values.
    assert (position.buy_realized_pnl, position.buy_pnl) == (0.0, 0.0)
    position.update_settle_price()
    position.apply_settlement()
    assert position._buy_realized_pnl == 0.0 and position.buy_realized_pnl == 25.0
    assert position._old_buy_pnl == 25.0 + 25.0 == position.buy_pnl
    assert [entry[:2] for entry in position._history_buy_holding_list] == [(0.25, 2)]
    position.end_settlement()
    assert position.buy_realized_pnl == 0.0 and position.buy_pnl == 50.0


@pytest.mark.parametrize("known_settle, last, expected", [
    (0.3, 0.35, 0.3),       # the last settlement price the position knows
    (NAN, 0.35, 0.35),      # else its last price
    (NAN, NAN, 0.25),       # else the leg's own holding price
])
def test_a_day_without_a_settlement_price_never_writes_nan(position, market, fill, known_settle, last, expected):
    position.apply_trade(fill("buy", "OPEN", 0.25, 2))
    position._settle_price, position._last_price = known_settle, last
    settle(position)
    assert position._buy_old_holding_list == [(expected, 2)]
    assert position._sell_old_holding_list[0][1] == 0 and not math.isnan(position._sell_old_holding_list[0][0])
    assert not math.isnan(position._old_sell_pnl)   # the empty short leg adds no NaN
    # The holding is valued at the price its parcel got.
    assert position._old_buy_pnl == pytest.approx((expected - 0.25) * 2 * 100)
    position.end_settlement()
    assert position.buy_avg_holding_price == pytest.approx(expected)


@pytest.mark.parametrize("side, effect", [("buy", "OPEN"), ("sell", "OPEN")])
def test_a_holding_without_any_price_keeps_the_running_profit_finite(position, market, fill, side, effect):
    position.apply_trade(fill(side, effect, 0.25, 2))
    settle(position)
    leg = "buy" if side == "buy" else "sell"
    assert getattr(position, "_old_%s_pnl" % leg) == 0.0
    position.end_settlement()
    # The next day has a price again: its own figure counts in full.
    market.price_board.prices[OPTION] = 0.30
    sign = 1 if side == "buy" else -1
    assert getattr(position, "%s_daily_pnl" % leg) == pytest.approx(sign * 10.0)
    assert getattr(position, "%s_pnl" % leg) == pytest.approx(sign * 10.0)


def test_an_empty_leg_adds_its_realized_profit_only(position, market, fill):
    position.apply_trade(fill("buy", "OPEN", 0.25, 2))
    position.apply_trade(fill("sell", "CLOSE", 0.5, 2))
    assert math.isnan(position.buy_daily_pnl)   # no price anywhere: NaN x 0
    settle(position)
    assert position._old_buy_pnl == 50.0 and position._old_sell_pnl == 0.0


def test_settlement_uses_the_data_proxys_price_and_the_calendar_date(position, market, monkeypatch):
    asked = []
    monkeypatch.setattr(market.data_proxy, "get_settle_price", lambda *a: asked.append(a) or 0.4)
    position.apply_settlement()
    assert asked == [(OPTION, TODAY)] and position._buy_old_holding_list == [(0.4, 0)]


@pytest.mark.parametrize("trading_dt, expired", [
    (datetime.datetime(2024, 1, 24, 0, 0), True),
    (datetime.datetime(2024, 1, 24, 14, 59), True),
    (datetime.datetime(2024, 1, 23, 23, 59), False),
    (datetime.datetime(2024, 1, 25, 9, 30), False),
])
def test_is_expired_compares_dates_only(position, market, trading_dt, expired):
    market.trading_dt = trading_dt
    assert position.is_expired() is expired


def test_apply_exercise_changes_nothing(position, fill):
    position.apply_trade(fill("buy", "OPEN", 0.25, 2))
    before = dict(vars(position))
    assert position.apply_exercise() is None and vars(position) == before


@pytest.mark.parametrize("last, pre, expected", [
    (0.21, 0.2, 0.05),
    (0.2, 0.2, 0.0),
    (0.21, 0, "nan"),       # no division by zero
    (0.21, NAN, "nan"),
])
def test_prev_settle_price_and_markup(position, market, last, pre, expected):
    market.data_source.pre_settle[CALENDAR[1]] = pre
    position._last_price = last
    assert position.prev_settle_price == pre or math.isnan(pre)
    market.data_source.log.clear()
    if expected == "nan":
        assert math.isnan(position.markup)
    else:
        assert position.markup == pytest.approx(expected)
    # The previous settlement price is asked twice, for the calendar date.
    assert [c for c in market.data_source.log if c[0] == "get_pre_settle_price"] == [
        ("get_pre_settle_price", OPTION, TODAY)] * 2
