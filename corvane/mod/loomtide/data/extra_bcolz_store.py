"""Stand-in for the package's extra-table stores: one bcolz table per key
(an index, an industry, a concept, a stock or a fund) under a folder named
after the table. Member tables keep their dates as texts of nanoseconds."""
import numpy as np

from corvane.mod.loomtide.data import local_tables

TABLE_FIELDS = {
    "index_stocks": ["date", "order_book_id"],
    "symbol_industry": ["date", "industry_code", "industry_name", "industry_level"],
    "concept_stocks": ["date", "order_book_id"],
    "industry_stocks": ["date", "order_book_id"],
    "index_weight": ["date", "order_book_id", "weight"],
    "mtss": ["date", "margin_balance", "buy_value", "refund_value", "short_balance", "short_sell_volume",
             "short_refund_volume", "total_balance"],
    "money_flow": ["date", "inflow", "outflow", "net_inflow", "main_net_inflow"],
    "fund_net_value": ["date", "unit_net_value", "acc_net_value"],
}


class ExtraBcolzStore(object):
    def __init__(self, table):
        if table not in TABLE_FIELDS:
            raise ValueError("no extra table %r" % (table,))
        self.table = table
        self.fields = list(TABLE_FIELDS[table])
        self.path = local_tables.table_path(local_tables.data_root(), table)
        self._cache = {}

    def _rows(self, order_book_id):
        held = self._cache.get(order_book_id)
        if held is None:
            array = local_tables.read_table(local_tables.table_path(self.path, order_book_id))
            if array is None:
                array = np.zeros(0, dtype=[(f, "i8" if f == "date" else "f8") for f in self.fields])
            dates = array["date"]
            if dates.dtype.kind == "U":
                keys = np.array([int(d) for d in dates.tolist()], dtype="int64")
            else:
                keys = dates.astype("int64")
            held = self._cache[order_book_id] = (array, keys)
        return held

    def _block(self, array, fields, rows):
        block = {}
        for name in fields:
            if name not in array.dtype.names:
                raise KeyError("no field %r in the table %r" % (name, self.table))
            block[name] = array[name][rows].copy()
        return block

    def get_bar(self, order_book_id, dt):
        """The last row at or before ``dt`` (nanoseconds) as a dict, or None."""
        array, keys = self._rows(order_book_id)
        at = int(np.searchsorted(keys, dt, side="right")) - 1
        if at < 0:
            return None
        return dict(zip(array.dtype.names, array[at].tolist()))

    def get_bars(self, order_book_id, fields):
        array, _ = self._rows(order_book_id)
        return self._block(array, fields, slice(None))

    def history_bars(self, order_book_id, fields, length, end):
        array, keys = self._rows(order_book_id)
        stop = int(np.searchsorted(keys, end, side="right"))
        return self._block(array, fields, slice(max(stop - int(length), 0), stop))

    def date_range_bars(self, order_book_id, fields, start, end):
        array, keys = self._rows(order_book_id)
        lo = int(np.searchsorted(keys, start, side="left"))
        hi = int(np.searchsorted(keys, end, side="right"))
        return self._block(array, fields, slice(lo, max(hi, lo)))
