"""Stand-in for the package's history loader: windows of bars of one bar
store, counted back from an end time or taken between two times, with
several bars merged into one for steps above 1, suspended bars left out on
request and prices adjusted by the stored adjustment factor."""
import numpy as np

from corvane.mod.loomtide.data.local_tables import ns_of

NAT = np.iinfo("int64").min
PRICE_FIELDS = ("open", "high", "low", "close", "avg_price", "high_limit", "low_limit", "prev_close", "settle",
                "prev_settle")
# How the bars of one step merge into one: the rest take the last bar's value.
_FIRST = ("open", "prev_close", "prev_settle")
_SUM = ("volume", "turnover", "volume_num", "deal_cnt", "out_size", "in_size")
ADJUST_TYPES = (None, "none", "pre", "post")


def _time(value):
    if value is None:
        return None
    ns = ns_of(value)
    return None if ns == NAT else ns


class HistoryLoader(object):
    """History of the bars in ``store``; ``dividends`` is the dividend store
    (the adjustment itself uses the bars' "factor" column)."""

    def __init__(self, store, dividends):
        self.store = store
        self.dividends = dividends

    def history(self, order_book_id, end, bar_count=None, step=1, fields=None, skip_suspended=False,
                adjust_type=None, start=None, fq_date=None, include_now=False):
        """A dict with "index" (int64 bar times, ascending) and "data" (field
        name -> array, one value per bar). ``bar_count`` bars up to ``end``
        (inclusive), or every bar from ``start`` when ``bar_count`` is None
        or 0; a ``start`` also bounds a counted window. ``step`` bars merge
        into one (counted back from the end). ``fields``: None for every
        field, one name, or a list of names. ``adjust_type``: None or "none"
        (stored prices), "pre" (adjusted to the factor of ``fq_date``, the
        latest bar without one) or "post" (multiplied by the factor)."""
        if adjust_type not in ADJUST_TYPES:
            raise ValueError("adjust_type must be one of %r, not %r" % (ADJUST_TYPES, adjust_type))
        step = int(step)
        if step < 1:
            raise ValueError("step must be at least 1, not %r" % (step,))
        store = self.store
        columns = store.get_columns(order_book_id)
        times = store.get_times(order_book_id)
        time_field = store.time_field
        if fields is None:
            names = [f for f in store.fields if f != time_field]
        elif isinstance(fields, str):
            names = [fields]
        else:
            names = list(fields)
        for name in names:
            if name not in columns:
                raise KeyError("no field %r in %s bars" % (name, store.folder))

        end_ns = _time(end)
        stop = len(times) if end_ns is None else int(np.searchsorted(times, end_ns, side="right"))
        start_ns = _time(start)
        lo = 0 if start_ns is None else int(np.searchsorted(times, start_ns, side="left"))
        lo = min(lo, stop)
        rows = None  # a slice lo:stop, or an index array when bars are left out
        if skip_suspended and "is_paused" in columns:
            rows = lo + np.flatnonzero(columns["is_paused"][lo:stop] != 1)
            count = len(rows)
        else:
            count = stop - lo
        if bar_count:
            count = min(count, int(bar_count) * step)
        if rows is None:
            rows = slice(stop - count, stop)
        else:
            rows = rows[len(rows) - count:]

        index = times[rows]
        data = {name: columns[name][rows] for name in names}
        if adjust_type in ("pre", "post") and "factor" in columns:
            factor = columns["factor"][rows]
            if adjust_type == "pre":
                fq_ns = _time(fq_date)
                if fq_ns is None:
                    ref = columns["factor"][-1] if len(times) else 1.0
                else:
                    at = int(np.searchsorted(times, fq_ns, side="right")) - 1
                    ref = columns["factor"][at] if at >= 0 else columns["factor"][0]
                factor = factor / ref
            for name in names:
                if name in PRICE_FIELDS:
                    data[name] = data[name] * factor
        if step > 1 and len(index):
            index, data = self._merge(index, data, step)
        return {"index": index, "data": data}

    @staticmethod
    def _merge(index, data, step):
        # Groups of `step` bars counted back from the last; the oldest group
        # may be short.
        n = len(index)
        starts = np.arange((n - 1) % step + 1 - step, n, step)
        starts[0] = 0
        ends = np.append(starts[1:], n) - 1
        merged = {}
        for name, values in data.items():
            if name in _FIRST:
                merged[name] = values[starts]
            elif name in _SUM:
                merged[name] = np.add.reduceat(values, starts)
            elif name == "high":
                merged[name] = np.maximum.reduceat(values, starts)
            elif name == "low":
                merged[name] = np.minimum.reduceat(values, starts)
            else:
                merged[name] = values[ends]
        return index[ends], merged
