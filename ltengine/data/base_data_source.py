"""The data-source protocol the framework's data proxy reads through."""


class BaseDataSource(object):
    """Base of the run's data sources. A data source keeps its instruments in
    ``_instruments_dict`` (order book id -> instrument object); the bar, price
    and calendar readers are its own."""

    _instruments_dict = {}

    def get_all_instruments(self):
        """Every instrument object, in the order the data source holds them:
        those of its instrument store ``_instruments`` when it has one."""
        store = getattr(self, "_instruments", None)
        if store is not None:
            return store.get_all_instruments()
        return list(self._instruments_dict.values())

    def get_trading_calendar(self):
        raise NotImplementedError

    def get_bar(self, instrument, dt, frequency):
        raise NotImplementedError

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=False,
                     include_now=False, adjust_type=None, adjust_orig=None):
        raise NotImplementedError

    def get_offset_bars(self, order_book_id, index_dt, frequency, offset=0):
        raise NotImplementedError

    def get_pre_trade_date(self, trading_dt):
        raise NotImplementedError

    def get_pre_close_price(self, instrument, trade_date):
        raise NotImplementedError

    def get_settle_price(self, instrument, date):
        raise NotImplementedError

    def get_pre_settle_price(self, instrument, trade_date):
        raise NotImplementedError

    def is_st(self, order_book_id, trading_dates):
        raise NotImplementedError
