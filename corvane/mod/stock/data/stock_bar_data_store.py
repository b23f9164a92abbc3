"""Stand-in for the package's bar stores: one bcolz table of bars per
instrument, in a folder per instrument kind and bar unit.

A store keeps each instrument's bars in memory once read: the local data
does not change during a process.
"""
import numpy as np

from corvane.mod.loomtide.data import local_tables
from corvane.mod.stock.utils import const

DAY_NS = 86400 * 10 ** 9

# Columns of each folder's tables, in row order.
FOLDER_FIELDS = {
    "daily": const.STOCK_DAILY_FIELDS,
    "minute": const.STOCK_MINUTE_FIELDS,
    "daily_fund": const.FUND_DAILY_FIELDS,
    "daily_futures": const.FUTURES_DAILY_FIELDS,
    "minute_futures": const.FUTURES_MINUTE_FIELDS,
    "daily_repo": const.REPO_DAILY_FIELDS,
    "minute_repo": const.REPO_MINUTE_FIELDS,
    "daily_option": const.OPTION_DAILY_FIELDS,
    "minute_option": const.OPTION_MINUTE_FIELDS,
}


class _Bars(object):
    """One instrument's bars: the structured array, its int64 times, the
    rows as tuples and as a 2-D object array, and the row of each key."""

    __slots__ = ("array", "times", "tuples", "grid", "rows_by_key", "columns")

    def __init__(self, array, fields, time_field, daily):
        n = len(array)
        columns = {}
        for name in fields:
            if array is not None and name in array.dtype.names:
                columns[name] = np.ascontiguousarray(array[name])
            else:
                columns[name] = np.full(n, np.nan)
        self.columns = columns
        self.times = np.ascontiguousarray(columns[time_field], dtype="int64")
        columns[time_field] = self.times
        self.array = np.rec.fromarrays([columns[f] for f in fields], names=list(fields)) if n else \
            np.zeros(0, dtype=[(f, "i8" if f == time_field else "f8") for f in fields])
        self.tuples = self.array.tolist()
        self.grid = np.array(self.tuples, dtype=object) if n else np.empty((0, len(fields)), dtype=object)
        keys = (self.times // DAY_NS) if daily else self.times
        self.rows_by_key = dict(zip(keys.tolist(), range(n)))


class StockBarBcolzStore(object):
    """The bars of one folder ("daily", "minute_futures", ...) under the
    data-source folder; ``instruments`` is the data source's instrument
    mapping (kept for the stores' users, not needed to read)."""

    def __init__(self, folder, instruments=None):
        if folder not in FOLDER_FIELDS:
            raise ValueError("no bar folder %r" % (folder,))
        self.folder = folder
        self.path = local_tables.table_path(local_tables.data_root(), folder)
        self.instruments = instruments
        self.fields = list(FOLDER_FIELDS[folder])
        self.time_field = self.fields[0]
        self.daily = folder.startswith("daily")
        self._cache = {}

    def __repr__(self):
        return "StockBarBcolzStore(%r)" % (self.folder,)

    def _bars(self, order_book_id):
        bars = self._cache.get(order_book_id)
        if bars is None:
            array = local_tables.read_table(local_tables.table_path(self.path, order_book_id))
            if array is None:
                array = np.zeros(0, dtype=[(f, "f8") for f in self.fields])
            bars = self._cache[order_book_id] = _Bars(array, self.fields, self.time_field, self.daily)
        return bars

    def get_bar(self, order_book_id, dt):
        """The bar at ``dt`` (int64 nanoseconds; a daily store answers for
        any moment of the day, a minute store for the bar's own minute) as
        a dict of field name to value, or None when there is none."""
        bars = self._bars(order_book_id)
        row = bars.rows_by_key.get(dt // DAY_NS if self.daily else dt)
        if row is None:
            return None
        return dict(zip(self.fields, bars.tuples[row]))

    def get_bars(self, order_book_id, dt=None, fields=None):
        """Every stored bar of the instrument. Without ``fields``: a 2-D
        array, one row per bar and one column per name of ``fields``
        (times in column 0), possibly empty. With a list of one name: that
        column as a 1-D array; of several: a 2-D array of those columns."""
        bars = self._bars(order_book_id)
        if fields is None:
            return bars.grid
        if isinstance(fields, str):
            fields = [fields]
        if len(fields) == 1:
            return bars.columns[fields[0]]
        return np.column_stack([bars.columns[f].astype(object) for f in fields])

    def get_array(self, order_book_id):
        """The instrument's bars as a structured array (fields in order)."""
        return self._bars(order_book_id).array

    def get_columns(self, order_book_id):
        """Field name -> the instrument's column (1-D arrays, not copies)."""
        return self._bars(order_book_id).columns

    def get_times(self, order_book_id):
        """The instrument's bar times, int64 nanoseconds ascending."""
        return self._bars(order_book_id).times
