"""Stand-in for the package's dividend and split store: one bcolz table of
records per stock under the data-source folder "dividends"."""
import collections

import numpy as np

from corvane.mod.loomtide.data import local_tables

DAY_NS = 86400 * 10 ** 9
FIELDS = ["dt", "amount", "dividend_ratio", "split_ratio", "allotment_price", "allotment_num",
          "consideration_cash", "consideration_num", "share_split_num"]

# One corporate action on its ex-date ``dt`` (int64 nanoseconds at midnight):
# ``amount`` cash per share, ``dividend_ratio`` bonus shares per share,
# ``split_ratio`` old shares per new share (1 when there is no split).
DividendRecord = collections.namedtuple("DividendRecord", FIELDS)


def _present(value):
    return value == value and value != 0


class DividendStore(object):
    def __init__(self):
        self.path = local_tables.table_path(local_tables.data_root(), "dividends")
        self._cache = {}

    def _records(self, order_book_id):
        records = self._cache.get(order_book_id)
        if records is None:
            array = local_tables.read_table(local_tables.table_path(self.path, order_book_id))
            if array is None:
                records = []
            else:
                records = [DividendRecord(*(row[f].item() if f in array.dtype.names else np.nan for f in FIELDS))
                           for row in array]
            self._cache[order_book_id] = records
        return records

    def _on_day(self, order_book_id, dt):
        day = local_tables.ns_of(dt) // DAY_NS
        return [r for r in self._records(order_book_id) if r.dt // DAY_NS == day]

    def get_dividends_with_ex_date(self, order_book_id, dt):
        """The cash dividends whose ex-date is ``dt``'s day, as a structured
        array with the record fields; None when there is none."""
        found = [tuple(r) for r in self._on_day(order_book_id, dt) if _present(r.amount)]
        if not found:
            return None
        return np.array(found, dtype=[("dt", "i8")] + [(f, "f8") for f in FIELDS[1:]])

    def get_splits_with_ex_date(self, order_book_id, dt):
        """The split record of ``dt``'s day (``split_ratio`` other than 1), or None."""
        for r in self._on_day(order_book_id, dt):
            if r.split_ratio == r.split_ratio and r.split_ratio != 1:
                return r
        return None

    def get_stock_dividends_with_ex_date(self, order_book_id, dt):
        """The stock-dividend record of ``dt``'s day (bonus shares), or None."""
        for r in self._on_day(order_book_id, dt):
            if _present(r.dividend_ratio):
                return r
        return None

    def get_pre_with_symbol(self, symbol, start, end):
        """Every record of ``symbol`` with ``start <= dt <= end`` (nanoseconds)."""
        start, end = local_tables.ns_of(start), local_tables.ns_of(end)
        return [r for r in self._records(symbol) if start <= r.dt <= end]
