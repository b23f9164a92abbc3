"""TickerSlate: the run's price board, pricing from the current bars and,
for named bar times and the next bar, from rows of the data source."""
import datetime
import inspect
import math
import types

import pandas as pd
import pytest

from corvane.mod.stock.bar import BarMap
from corvane.mod.stock.data.tickerslate import TickerSlate
from corvane.mod.stock.utils.wickstamp import DateTime
from ltengine.core.bar_dict_price_board import BarDictPriceBoard

STOCK, IF = "000001.XSHE", "IF2401"
PRICES = ["get_last_price", "get_open_price", "get_prev_close_price", "get_settle_price"]


def ns(text):
    return pd.Timestamp(text).value


def is_nan(v):
    return isinstance(v, float) and math.isnan(v)


class StubBarDict(object):
    """A bar dictionary at time ``dt`` whose every bar is ``bar``."""

    def __init__(self, dt, **bar):
        self.dt = dt
        self.bar = types.SimpleNamespace(**bar)

    def __getitem__(self, order_book_id):
        return self.bar


@pytest.fixture
def board(run):
    return TickerSlate()


@pytest.fixture
def at(run):
    """Installs a bar map of the run's frequency at the given time."""

    def install(dt, frequency=None):
        bar_map = BarMap(run.data_proxy, frequency or run.config.base.frequency)
        if dt is not None:
            bar_map.update_dt(dt)
        run.set_bar_dict(bar_map)
        return bar_map

    return install


@pytest.fixture
def minute_run(run):
    run.config.base.frequency = "1m"
    run.calendar_dt = run.trading_dt = datetime.datetime(2024, 1, 3, 9, 32)
    return run


@pytest.fixture
def offsets(run, calls):
    calls.watch(run.data_source, "get_offset_bars")
    return calls


def test_class_shape(run, board):
    assert isinstance(board, BarDictPriceBoard)
    assert board._env is run
    names = [n for n in vars(TickerSlate) if not n.startswith("__") or n == "__init__"]
    assert names == ["__init__"] + PRICES + ["get_limit_up", "get_limit_down", "is_exist_bar", "get_next_open",
                                             "get_close_price"]
    assert inspect.getdoc(TickerSlate.get_next_open) == (
        "回测默认使用(最新价原则)\n控制价格为当前的有效open价，如果为分钟级，则为下一个bar的open\n"
        "如果为日级，则为当前bar的open\n:param order_book_id:\n:return:")
    assert inspect.getdoc(TickerSlate.get_close_price) == "模拟默认使用(最新价原则)"
    assert TickerSlate.get_last_price.__doc__ is None
    with pytest.raises(TypeError):
        TickerSlate(1)


def test_arguments_by_position_or_name(run, board, at):
    at(datetime.datetime(2024, 1, 3, 15))
    assert board.get_open_price(order_book_id=STOCK) == board.get_open_price(STOCK) == 10.3
    assert board.is_exist_bar(order_book_id=STOCK, frequency="1d") is True
    with pytest.raises(TypeError):
        board.get_open_price()
    with pytest.raises(TypeError):
        board.is_exist_bar(STOCK)


def test_the_bar_dictionary_is_read_afresh(run, board, at):
    at(datetime.datetime(2024, 1, 3, 15))
    assert board.get_close_price(STOCK) == 10.6
    at(datetime.datetime(2024, 1, 2, 15))
    assert board.get_close_price(STOCK) == 10.2


# --- before the first bar ------------------------------------------------------------------

def test_before_the_first_bar(run, board, at, offsets, calls, in_memory_only):
    at(None)
    calls.watch(run.data_proxy, "get_bar")
    for name in PRICES + ["get_next_open", "get_close_price"]:
        assert is_nan(getattr(board, name)(STOCK)), name
    # No bar is read for the time test either: there is no current time.
    assert board.is_exist_bar(STOCK, "1d") is False
    assert calls.of("get_offset_bars") == [] and calls.of("get_bar") == []
    # The limits look at the bar whatever the time.
    assert (board.get_limit_up(STOCK), board.get_limit_down(STOCK)) == (11.66, 9.54)
    assert calls.of("get_bar") == [(STOCK, None, "1d")]  # then kept by the bar map


# --- prices and limits --------------------------------------------------------------------

def test_prices_from_the_current_bar(run, board, at):
    at(datetime.datetime(2024, 1, 3, 15))
    assert [getattr(board, name)(IF) for name in PRICES] == [3410, 3410, 3410, 3428]
    assert (board.get_limit_up(IF), board.get_limit_down(IF)) == (3745.5, 3064.5)


def test_nan_prices_stay_nan(run, board, at):
    at(datetime.datetime(2024, 1, 4, 15))
    assert is_nan(board.get_last_price("10006001"))  # no option bar that day


@pytest.mark.parametrize("limit, up, down", [(None, 999999, 0), (float("nan"), None, None), (12.5, 12.5, 12.5)])
def test_limits(run, board, limit, up, down):
    run.set_bar_dict(StubBarDict(None, high_limit=limit, low_limit=limit))
    got_up, got_down = board.get_limit_up(STOCK), board.get_limit_down(STOCK)
    if up is None:
        assert is_nan(got_up) and is_nan(got_down)
    else:
        assert (got_up, got_down) == (up, down)
        assert type(got_up) is type(up) and type(got_down) is type(down)


# --- next open and close price --------------------------------------------------------------

@pytest.mark.parametrize("bar_name", [None, "open_auction", "open_bar"])
def test_daily_run_next_open_is_the_current_open(run, board, at, offsets, bar_name):
    at(DateTime(2024, 1, 3, 15, bar_name=bar_name))
    assert board.get_next_open(STOCK) == 10.3
    assert offsets.of("get_offset_bars") == []


def test_next_open_goes_through_an_override_of_get_open_price(run, at):
    class Board(TickerSlate):
        def get_open_price(self, order_book_id):
            return "overridden"

    at(datetime.datetime(2024, 1, 3, 15))
    assert Board().get_next_open(STOCK) == "overridden"


def test_minute_run_opening_auction_prices_at_the_days_open(minute_run, board, at, offsets):
    at(DateTime(2024, 1, 3, 9, 25, bar_name="open_auction"))
    assert board.get_next_open(STOCK) == 10.3
    assert board.get_close_price(STOCK) == 10.3
    assert offsets.of("get_offset_bars") == [(STOCK, ns("2024-01-03 09:25"), "1d")] * 2


def test_opening_auction_close_price_in_any_run(run, board, at):
    at(DateTime(2024, 1, 3, 9, 25, bar_name="open_auction"))
    assert board.get_close_price(STOCK) == 10.3


def test_minute_run_next_open_is_the_next_stored_bar(minute_run, board, at, offsets):
    at(datetime.datetime(2024, 1, 3, 9, 32))
    assert board.get_next_open(STOCK) == pytest.approx(10.315)  # the 09:33 bar
    assert offsets.of("get_offset_bars") == [(STOCK, ns("2024-01-03 09:32"), "1m", 1)]


def test_named_time_without_a_name_takes_the_plain_paths(minute_run, board, at):
    at(DateTime(2024, 1, 3, 9, 32))
    assert board.is_exist_bar(STOCK, "1d") is True
    assert board.get_next_open(STOCK) == pytest.approx(10.315)
    assert board.get_close_price(STOCK) == pytest.approx(10.31)


@pytest.mark.parametrize("now, lookup, close", [
    ("2024-01-03 09:30", "2024-01-03 09:31", 10.30),
    ("2024-01-03 10:45", "2024-01-03 11:01", 10.34),
    ("2024-01-03 09:25", "2024-01-03 09:31", 10.30),
    ("2024-01-03 09:00", "2024-01-03 09:01", 10.30),
    ("2024-01-03 11:00", "2024-01-03 11:01", 10.34),
    ("2024-01-03 09:30:15", "2024-01-03 09:31:15", 10.30),
    ("2024-01-02 23:45", "2024-01-03 00:01", 10.30),
])
def test_minute_run_opening_bar_closes_at_the_next_half_hour(minute_run, board, at, offsets, now, lookup, close):
    at(DateTime.make_dt(pd.Timestamp(now), pd.Timestamp(now).strftime("%H:%M:%S"), bar_name="open_bar"))
    assert board.get_close_price(STOCK) == pytest.approx(close)
    assert offsets.of("get_offset_bars") == [(STOCK, ns(lookup), "1m")]


@pytest.mark.parametrize("frequency", ["1d", "5m", "tick"])
def test_opening_bar_outside_minute_runs_is_the_bars_close(run, board, at, offsets, frequency):
    at(DateTime(2024, 1, 3, 15, bar_name="open_bar"), frequency="1d")
    run.config.base.frequency = frequency
    assert board.get_close_price(STOCK) == 10.6
    assert offsets.of("get_offset_bars") == []


def test_other_bar_names_take_the_plain_paths(minute_run, board, at):
    at(DateTime(2024, 1, 3, 9, 32, bar_name="close_auction"))
    assert board.get_close_price(STOCK) == pytest.approx(10.31)
    assert board.get_next_open(STOCK) == pytest.approx(10.315)


def test_data_source_errors_pass(run, board, at):
    at(datetime.datetime(2024, 1, 3, 9, 32), frequency="1m")
    run.config.base.frequency = "tick"
    with pytest.raises(NotImplementedError):
        board.get_next_open(STOCK)
    with pytest.raises(ValueError, match="invalid order book id or symbol"):
        board.get_last_price("NOPE")


# --- whether the bar belongs to the current time ------------------------------------------------

@pytest.mark.parametrize("frequency", ["1d", "5m", "tick"])
@pytest.mark.parametrize("now, expected", [((15, 0, 0), True), ((15, 0, 30), False)])
def test_exist_bar_compares_with_the_start_of_the_day(run, board, at, frequency, now, expected):
    at(datetime.datetime(2024, 1, 3, *now))  # the daily bar's time is midnight
    assert board.is_exist_bar(STOCK, frequency) is expected


def test_exist_bar_of_another_day(run, board, at):
    at(datetime.datetime(2024, 1, 4, 15))
    assert board.is_exist_bar("10006001", "1d") is False  # an all-NaN bar, timed now


@pytest.mark.parametrize("bar_time, expected", [
    (datetime.datetime(2024, 1, 3, 9, 31), True),
    (datetime.datetime(2024, 1, 3, 9, 31, 1), False),
    (datetime.datetime(2024, 1, 3), False),
    (None, False),
])
def test_exist_bar_in_minutes_compares_full_times(run, board, bar_time, expected):
    run.set_bar_dict(StubBarDict(datetime.datetime(2024, 1, 3, 9, 31), datetime=bar_time))
    assert board.is_exist_bar(STOCK, "1m") is expected


def test_exist_bar_with_stored_minute_bars(minute_run, board, at):
    at(datetime.datetime(2024, 1, 3, 9, 32))
    assert board.is_exist_bar(STOCK, "1m") is True


@pytest.mark.parametrize("bar_name", [None, "open_auction", "anything"])
def test_exist_bar_at_any_named_time(run, board, bar_name):
    run.set_bar_dict(StubBarDict(DateTime(2024, 1, 3, 9, 31, bar_name=bar_name), datetime=None))
    assert board.is_exist_bar(STOCK, "1m") is True


def test_exist_bar_when_the_name_cannot_be_read(run, board):
    class Odd(datetime.datetime):
        @property
        def bar_name(self):
            raise RuntimeError("no name")

    run.set_bar_dict(StubBarDict(Odd(2024, 1, 3, 9, 31), datetime=Odd(2024, 1, 3, 9, 31)))
    assert board.is_exist_bar(STOCK, "1m") is True  # compared as a plain time
    run.set_bar_dict(StubBarDict(Odd(2024, 1, 3, 9, 31), datetime=datetime.datetime(2024, 1, 3, 9, 30)))
    assert board.is_exist_bar(STOCK, "1m") is False


# --- time values handed to the data source --------------------------------------------------------

@pytest.mark.parametrize("now", [
    datetime.datetime(2024, 1, 3, 9, 32, 0, 123456),
    DateTime(2024, 1, 3, 9, 32, 5),
    pd.Timestamp("2024-01-03 09:32:00.000000789"),
    datetime.datetime(2024, 1, 3, 9, 32, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
    datetime.datetime(1969, 12, 31, 23, 59, 59, 999999),
    datetime.datetime(1677, 9, 22),
    datetime.datetime(2262, 4, 11, 23),
])
def test_time_values_are_pandas_nanoseconds(minute_run, board, calls, now):
    calls.watch(minute_run.data_source, "get_offset_bars", answer=lambda *a: {"open": 1.0})
    minute_run.set_bar_dict(StubBarDict(now))
    assert board.get_next_open(STOCK) == 1.0
    assert calls.of("get_offset_bars") == [(STOCK, pd.Timestamp(now).value, "1m", 1)]


def test_times_beyond_nanoseconds_fail_as_in_pandas(minute_run, board):
    minute_run.set_bar_dict(StubBarDict(datetime.datetime(1600, 1, 1)))
    with pytest.raises(OverflowError):
        board.get_next_open(STOCK)
