"""Small stand-ins of the research module's data proxy: a data source that
holds only a calendar and instruments, and a proxy that records the calls
the research functions make."""
import pandas as pd


class Source(object):
    """A data source holding only a calendar and instruments."""

    def __init__(self, calendar, instruments=()):
        self.calendar = calendar
        self.instruments = list(instruments)

    def get_trading_calendar(self):
        return self.calendar

    def get_all_instruments(self):
        return list(self.instruments)


def spy_proxy(calendar, instruments=()):
    """A data proxy over `calendar` that records the calls of the research
    functions (name, args)."""
    from corvane.mod.stock.data.data_proxy import DataProxy

    class Spy(DataProxy):
        def __init__(self, source):
            super().__init__(source)
            self.calls = []

        def ensure_execution_day(self, *args):
            self.calls.append(("ensure_execution_day", args))
            return super().ensure_execution_day(*args)

        def previous_execution_day(self, *args):
            self.calls.append(("previous_execution_day", args))
            return super().previous_execution_day(*args)

        def get_future_contracts(self, *args):
            self.calls.append(("get_future_contracts", args))
            return super().get_future_contracts(*args)

    return Spy(Source(calendar, instruments))


# Weekdays of 2016-12 .. 2018-02 without the New Year holidays (2017-01-02, 2018-01-01).
HOLIDAYS = {pd.Timestamp("2017-01-02"), pd.Timestamp("2018-01-01")}
CALENDAR = pd.DatetimeIndex([d for d in pd.bdate_range("2016-12-01", "2018-02-28") if d not in HOLIDAYS]).as_unit("ns")


