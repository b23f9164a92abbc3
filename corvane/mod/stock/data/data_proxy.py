"""Stand-in for the package's data proxy: instruments, bars, prices and
history of the run, read from its data source."""
import numpy as np
import pandas as pd

from corvane.mod.stock.bar import BarObject
from corvane.mod.stock.model import INSTRUMENT_TYPE


class DataProxy(object):
    def __init__(self, data_source):
        self._data_source = data_source
        self._instruments = {}
        by_name = {}
        for instrument in data_source.get_all_instruments():
            self._instruments[instrument.order_book_id] = instrument
            symbol = getattr(instrument, "symbol", None)
            if symbol is not None:  # two instruments of one short name: the first listed answers
                by_name.setdefault(symbol, instrument)
        by_name.update(self._instruments)  # an order book id wins over a short name
        self._by_name = by_name
        # Asked at every bar read: the lookup itself, without a Python frame.
        self.instruments = by_name.get

    def instruments(self, id_or_symbol):
        """The instrument of an order book id or a short name, None when unknown."""
        return self._by_name.get(id_or_symbol)

    def _instrument(self, order_book_id):
        instrument = self.instruments(order_book_id)
        if instrument is None:
            raise KeyError("unknown instrument %r" % (order_book_id,))
        return instrument

    def get_bar(self, order_book_id, dt, frequency):
        """The instrument's bar object at ``dt``, None when there is no bar;
        without a time, its latest bar. The bar tells its time from its record."""
        instrument = self._instruments.get(order_book_id) or self.instruments(order_book_id)
        if instrument is None:
            return None
        record = self._data_source.get_bar(instrument, dt, frequency)
        if record is None:
            return None
        return BarObject(instrument, record)

    def get_prev_close(self, order_book_id, dt, frequency):
        return self._data_source.get_pre_close_price(self._instrument(order_book_id), dt)

    def get_prev_settlement(self, order_book_id, dt):
        return self._data_source.get_pre_settle_price(self._instrument(order_book_id), dt)

    def get_settle_price(self, order_book_id, date):
        return self._data_source.get_settle_price(self._instrument(order_book_id), date)

    def get_previous_trading_date(self, date):
        """The trading date before ``date``, as a date-time at its midnight
        (callers set the hour with ``replace``); None when the calendar has none."""
        # Data sources step from a moment's calendar day: a date becomes its midnight.
        previous = self._data_source.get_pre_trade_date(pd.Timestamp(date))
        return None if previous is None else previous.normalize().to_pydatetime()

    def fast_history(self, order_book_id, bar_count, frequency, field, dt):
        """The last ``bar_count`` bars up to ``dt``: the column of ``field``
        when it is one name, a structured array of those columns for a list."""
        bars = self._data_source.history_bars(self._instrument(order_book_id), bar_count, frequency, field, dt)
        if isinstance(bars, dict) and "data" in bars:
            # A history loader's answer: times under "index", columns under "data".
            data = bars["data"]
            if isinstance(field, str):
                return data[field]
            return np.rec.fromarrays([data[f] for f in field], names=list(field))
        return bars

    def history_bars(self, order_book_id, bar_count, frequency, fields, dt, skip_suspended=False,
                     include_now=False, adjust_type=None, adjust_orig=None):
        """The data source's history of the last ``bar_count`` bars up to
        ``dt``: the column of ``fields`` when it is one name, a structured
        array of those columns (all of them for None) otherwise."""
        bars = self._data_source.history_bars(self._instrument(order_book_id), bar_count, frequency, fields, dt,
                                              skip_suspended, include_now, adjust_type, adjust_orig)
        if not (isinstance(bars, dict) and "data" in bars):
            return bars
        data = bars["data"]
        if isinstance(fields, str):
            return data[fields]
        names = list(data) if fields is None else list(fields)
        return np.rec.fromarrays([data[f] for f in names], names=names)

    def public_fund_commission(self, order_book_id, is_buy):
        """The fund's purchase fee rate for a buy, its redemption fee rate otherwise."""
        instrument = self._instrument(order_book_id)
        return instrument.purchase_fee if is_buy else instrument.redemption_fee

    # -- research calendar and contracts ------------------------------------------
    @property
    def all_execution_days(self):
        """All trading days, ascending (the data source's calendar object)."""
        return self._data_source.get_trading_calendar()

    def previous_execution_day(self, timestamp):
        """The trading day before the day of ``timestamp``."""
        days = self.all_execution_days
        i = days.searchsorted(pd.Timestamp(timestamp).normalize(), side="left")
        if i <= 0:
            raise IndexError("no trading day before %s" % (timestamp,))
        return days[i - 1]

    def ensure_execution_day(self, day, n, match_n=0):
        """A trading day near ``day``: ``match_n`` trading days away when
        ``day`` is one, else ``n`` away counting the next trading day as 1
        and the previous one as -1 (0 also takes the previous one)."""
        days = self.all_execution_days
        day = pd.Timestamp(day)
        left = days.searchsorted(day, side="left")
        if left < len(days) and days[left] == day:
            pos = left + match_n
        else:
            pos = left + n - 1 if n > 0 else left + min(n, -1)
        if not 0 <= pos < len(days):
            raise IndexError("trading day %+d from %s is outside the calendar" % (n, day))
        return days[pos]

    def get_future_contracts(self, underlying_symbol, date):
        """Order book ids of the contracts of ``underlying_symbol`` listed on
        ``date``, nearest delivery first."""
        date = pd.Timestamp(date)
        found = []
        for instrument in self._data_source.get_all_instruments():
            if getattr(instrument, "type", None) != INSTRUMENT_TYPE.FUTURE.value or \
                    instrument.underlying_symbol != underlying_symbol:
                continue
            if pd.Timestamp(instrument.listed_date) <= date <= pd.Timestamp(instrument.de_listed_date):
                found.append((pd.Timestamp(getattr(instrument, "maturity_date", None) or instrument.de_listed_date),
                              instrument.order_book_id))
        return [oid for _, oid in sorted(found)]
