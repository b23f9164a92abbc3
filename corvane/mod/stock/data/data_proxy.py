"""Stand-in for the package's data proxy: instruments, bars, prices and
history of the run, read from its data source."""
import numpy as np
import pandas as pd

from corvane.mod.stock.bar import BarObject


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
        """The trading date before ``date``, as a date; None when the calendar has none."""
        # Data sources step from a moment's calendar day: a date becomes its midnight.
        previous = self._data_source.get_pre_trade_date(pd.Timestamp(date))
        return None if previous is None else previous.date()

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

    def public_fund_commission(self, order_book_id, is_buy):
        """The fund's purchase fee rate for a buy, its redemption fee rate otherwise."""
        instrument = self._instrument(order_book_id)
        return instrument.purchase_fee if is_buy else instrument.redemption_fee
