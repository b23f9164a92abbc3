"""Stand-in for the package's trading calendar store."""
import os

import numpy as np
import pandas as pd

from corvane.mod.loomtide.data import local_tables


class TradingDatesStore(object):
    """The trading dates of one market, from the bcolz table at ``path``
    (one int64 column "trade_date" of nanoseconds at midnight, ascending).

    ``market`` names the calendar's market (the data-source folder name);
    it is kept for messages. Opening fails when the table is missing."""

    def __init__(self, path, market="stock"):
        if not os.path.isdir(path):
            raise FileNotFoundError("no trading calendar of %r at %s" % (market, path))
        self.path = path
        self.market = market
        table = local_tables.open_table(path)
        try:
            days = np.asarray(table.cols["trade_date"][:] if len(table) else np.zeros(0, "i8"), dtype="int64")
        except Exception as exc:
            raise local_tables.damaged(path, exc) from exc
        self._calendar = pd.DatetimeIndex(days.astype("datetime64[ns]"))

    def get_trading_calendar(self):
        """The trading dates, a DatetimeIndex at midnight in ascending order."""
        return self._calendar
