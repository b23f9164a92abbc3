"""Small fakes of the research price function and the trading calendar, as the
calculator calls them: a price function over a table of closes per code, and a
calendar function over one list of trading days."""
import types

import pandas as pd

MARKETS = (None, "A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND")


class PriceBook(object):
    """`get_price` over {code: {date text: close}}; records each call."""

    def __init__(self, closes=None):
        self.closes = dict(closes or {})
        self.calls = []

    def frame(self, code, start_date, end_date, fields):
        rows = sorted(self.closes.get(code, {}).items())
        lo = pd.Timestamp(start_date) if start_date else None
        hi = pd.Timestamp(end_date)
        index, values = [], []
        for day, close in rows:
            ts = pd.Timestamp(day)
            if (lo is None or ts >= lo) and ts <= hi:
                index.append(ts)
                values.append(close)
        fields = fields or ["close"]
        return pd.DataFrame({f: pd.Series(values, index=pd.DatetimeIndex(index), dtype=float) for f in fields},
                            index=pd.DatetimeIndex(index))

    def __call__(self, securities, start_date=None, end_date="20180101", fre_step="1d", fields=None,
                 skip_paused=False, fq="pre", bar_count=0, is_panel=False):
        self.calls.append(dict(securities=securities, start_date=start_date, end_date=end_date, fields=fields,
                               fq=fq))
        if isinstance(securities, (list, tuple)):
            return {c: self.frame(c, start_date, end_date, fields) for c in securities}
        return self.frame(securities, start_date, end_date, fields)


class Calendar(object):
    """`getAllTradeDays`: a fresh copy of the trading days at every call."""

    def __init__(self, days=()):
        self.days = list(days)
        self.calls = 0

    def __call__(self, market="A"):
        if market not in MARKETS:
            raise KeyError(market)
        self.calls += 1
        return list(self.days)


def modules():
    """Module objects standing in for the research and calendar modules."""
    studydesk = types.ModuleType("corvane.mod.loomtide.research.studydesk")
    studydesk.get_price = PriceBook()
    daybook = types.ModuleType("corvane.mod.loomtide.modules.qdcelery_utils.daybook")
    daybook.getAllTradeDays = Calendar()
    return {studydesk.__name__: studydesk, daybook.__name__: daybook}
