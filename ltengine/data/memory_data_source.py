"""A data source over bar arrays held in memory."""
import datetime

import numpy as np
import pandas as pd

from ltengine.data.base_data_source import BaseDataSource

DAY_NS = 86400 * 10 ** 9
MINUTE_NS = 60 * 10 ** 9
# Rows are found by day number in daily stores and by minute number in minute
# stores: nanosecond stamps share their low bits and hash into long chains.
_UNIT_NS = {"d": DAY_NS, "m": MINUTE_NS}


def _times(bars):
    # Daily option bars key their rows by "date".
    return bars["trade_date"] if "trade_date" in bars.dtype.names else bars["date"]


def _field(record, name):
    if isinstance(record, dict):
        return record.get(name)
    return record[name] if name in record.dtype.names else None


class MemoryDataSource(BaseDataSource):
    """The bars of a few instruments, held as numpy structured arrays.

    ``daily_bars`` and ``minute_bars`` map an order book id to its bars in time
    order, each row keyed by the int64 nanoseconds of its field "trade_date"
    (daily rows at midnight, minute rows at whole minutes). ``records`` says how ``get_bar`` hands a bar out:
    "row", the array's own structured row, or "dict", field name to value.
    Only the units "d" and "m" have stores, for instruments of every type.
    """

    def __init__(self, instruments, daily_bars=None, minute_bars=None, records="row"):
        if records not in ("row", "dict"):
            raise ValueError("records must be 'row' or 'dict', not %r" % (records,))
        self._instruments_dict = {i.order_book_id: i for i in instruments}
        self._bars = {"d": dict(daily_bars or {}), "m": dict(minute_bars or {})}
        self._records = records
        # Per unit letter: order book id -> {nanoseconds: record}, made on first use.
        self._indexes = {"d": {}, "m": {}}
        self._last_dt = self._last_keys = None
        days = set()
        for bars in self._bars["d"].values():
            days.update((_times(bars) // DAY_NS * DAY_NS).tolist())
        self._calendar = pd.DatetimeIndex(np.array(sorted(days), dtype="datetime64[ns]"))

    def _store(self, frequency):
        try:
            return self._bars[frequency[-1]]
        except KeyError:
            raise NotImplementedError

    def _index(self, letter, order_book_id):
        index = self._indexes[letter].get(order_book_id)
        if index is None:
            bars = self._bars[letter].get(order_book_id)
            if bars is None:
                index = {}
            else:
                if self._records == "dict":
                    names = bars.dtype.names
                    records = [dict(zip(names, row)) for row in bars.tolist()]
                else:
                    records = list(bars)
                index = dict(zip((_times(bars) // _UNIT_NS[letter]).tolist(), records))
            self._indexes[letter][order_book_id] = index
        return index

    def _daily_record(self, order_book_id, dt):
        return self._index("d", order_book_id).get(pd.Timestamp(dt).value // DAY_NS)

    def get_trading_calendar(self):
        return self._calendar

    def get_bar(self, instrument, dt, frequency):
        """The record at ``dt`` (its day for daily bars), None when there is
        none; without a time, the latest record held."""
        letter = frequency[-1]
        try:
            index = self._indexes[letter][instrument.order_book_id]
        except KeyError:
            if letter not in self._bars:
                raise NotImplementedError
            index = self._index(letter, instrument.order_book_id)
        if dt is None:
            return next(reversed(index.values()), None)
        # One bar time is asked for every instrument in turn.
        if dt is not self._last_dt:
            ns = pd.Timestamp(dt).value
            self._last_dt = dt
            self._last_keys = {"d": ns // DAY_NS, "m": ns // MINUTE_NS if ns % MINUTE_NS == 0 else None}
        return index.get(self._last_keys[letter])

    def get_offset_bars(self, order_book_id, index_dt, frequency, offset=0):
        """The stored row ``offset`` rows after the last one at or before
        ``index_dt``, as a dict; a position before the first row gives the
        first row, one past the end the last."""
        bars = self._store(frequency).get(order_book_id)
        if bars is None or len(bars) == 0:
            raise IndexError("no %s bars of %s" % (frequency, order_book_id))
        position = max(int(np.searchsorted(_times(bars), index_dt, side="right")) - 1 + offset, 0)
        row = bars[position] if position < len(bars) else bars[-1]
        return dict(zip(bars.dtype.names, row.item()))

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=False,
                     include_now=False, adjust_type=None, adjust_orig=None):
        """The last ``bar_count`` bars up to ``dt`` (a date counts to its end);
        ``fields`` one name (its column) or a list (those columns)."""
        bars = self._store(frequency).get(instrument.order_book_id)
        if frequency[:-1] != "1":
            raise NotImplementedError("only bars of one %s are held" % frequency[-1])
        if bars is None:
            return None
        end = pd.Timestamp(dt).value
        if isinstance(dt, datetime.date) and not isinstance(dt, datetime.datetime):
            end += DAY_NS - 1
        stop = int(np.searchsorted(_times(bars), end, side="right"))
        window = bars[max(stop - bar_count, 0):stop]
        return window if fields is None else window[fields]

    def get_pre_trade_date(self, trading_dt):
        """The last trading date before ``trading_dt``'s day (midnight), or None."""
        day = pd.Timestamp(trading_dt).normalize()
        position = self._calendar.searchsorted(day) - 1
        return self._calendar[position] if position >= 0 else None

    def get_pre_close_price(self, instrument, trade_date):
        pre = self.get_pre_trade_date(trade_date)
        record = None if pre is None else self._daily_record(instrument.order_book_id, pre)
        return np.nan if record is None else _field(record, "close")

    def get_settle_price(self, instrument, date):
        record = self._daily_record(instrument.order_book_id, date)
        return np.nan if record is None else record["settle"]

    def get_pre_settle_price(self, instrument, trade_date):
        record = self._daily_record(instrument.order_book_id, trade_date)
        value = None if record is None else _field(record, "prev_settle")
        if value is not None:
            return value
        pre = self.get_pre_trade_date(trade_date)
        return np.nan if pre is None else self.get_settle_price(instrument, pre)

    def is_st(self, order_book_id, trading_dates):
        """The "is_st" value of the daily row of that moment's day, None when
        the row has no such field."""
        record = self._daily_record(order_book_id, trading_dates)
        if record is None:
            raise KeyError("no daily bar of %s on %s" % (order_book_id, pd.Timestamp(trading_dates).date()))
        return _field(record, "is_st")
