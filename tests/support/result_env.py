"""Small fakes of the run environment that the result collectors read."""
import datetime as dt
import types

from ltengine.events import Event, EventBus


class Row(object):
    """A position whose report is a fixed value (a row, a list of rows, ...)."""

    def __init__(self, rows):
        self.rows = rows

    def output_json(self):
        return self.rows() if callable(self.rows) else self.rows


class Account(object):
    def __init__(self, type, positions=None, **values):
        self.type = type
        self.positions = dict(positions or {})
        self.cash = values.pop("cash", 1000.0)
        self.transaction_cost = values.pop("transaction_cost", 0)
        self.market_value = values.pop("market_value", 0.0)
        self.total_value = values.pop("total_value", self.cash + self.market_value)
        for k, v in values.items():
            setattr(self, k, v)


class Portfolio(object):
    def __init__(self, accounts=None, units=100000, cash=100000.0, total_value=100000.0, market_value=0.0,
                 static_unit_net_value=1.0):
        self.accounts = dict(accounts or {})
        self.units = units
        self.cash = cash
        self.total_value = total_value
        self.market_value = market_value
        self.static_unit_net_value = static_unit_net_value

    @property
    def portfolio_value(self):
        return self.total_value

    @property
    def unit_net_value(self):
        return self.total_value / self.units

    @property
    def total_returns(self):
        return self.unit_net_value - 1

    @property
    def pnl(self):
        return (self.unit_net_value - 1) * self.units


class Instrument(object):
    def __init__(self, symbol):
        self.symbol = symbol


class DataProxy(object):
    def __init__(self, days, symbols=None):
        self.days = list(days)
        self.symbols = dict(symbols or {})
        self.calls = []

    def get_previous_trading_date(self, date):
        self.calls.append(date)
        day = date.date() if isinstance(date, dt.datetime) else date
        earlier = [d for d in self.days if d < day]
        prev = earlier[-1] if earlier else day - dt.timedelta(days=1)
        return dt.datetime(prev.year, prev.month, prev.day)

    def instruments(self, order_book_id):
        symbol = self.symbols.get(order_book_id)
        return None if symbol is None else Instrument(symbol)


DAYS = [dt.date(2024, 1, 2), dt.date(2024, 1, 3), dt.date(2024, 1, 4), dt.date(2024, 1, 5)]


class Env(object):
    """The environment members the collectors read; the bus is the framework's."""

    def __init__(self, portfolio=None, start=DAYS[1], end=DAYS[3], calendar=None, **base):
        self.event_bus = EventBus()
        self.data_proxy = DataProxy(DAYS, base.pop("symbols", {}))
        values = dict(start_date=start, end_date=end, trading_calendar=list(DAYS[1:] if calendar is None else calendar),
                      strategy_file="/tmp/strategies/demo.final.py", run_type=types.SimpleNamespace(value="b"),
                      benchmark="000300.SH", accounts={"STOCK": 100000}, stock_market="STOCK")
        values.update(base)
        self.config = types.SimpleNamespace(base=types.SimpleNamespace(**values))
        self.portfolio = portfolio if portfolio is not None else Portfolio()
        self.calendar_dt = dt.datetime.combine(start, dt.time(15, 0))
        self.record_dict = {}
        self.profile_deco = None
        self.plot_store = None

    def get_plot_store(self):
        return self.plot_store

    def publish(self, event_type, **kwargs):
        self.event_bus.publish_event(Event(event_type, **kwargs))


class StockPrices(object):
    """`get_price_stock` over {code: {date text: close}}: {code: DataFrame}
    for the codes asked; records each call."""

    def __init__(self, closes=None):
        self.closes = dict(closes or {})
        self.calls = []

    def __call__(self, securities, start_date=None, end_date="20180101", fields=None, fq="pre", **rest):
        import pandas as pd
        self.calls.append(dict(securities=securities, start_date=start_date, end_date=end_date, fields=fields,
                               fq=fq, **rest))
        out = {}
        for code in securities:
            rows = [(pd.Timestamp(d), c) for d, c in sorted(self.closes.get(code, {}).items())
                    if pd.Timestamp(start_date) <= pd.Timestamp(d) <= pd.Timestamp(end_date)]
            index = pd.DatetimeIndex([d for d, _ in rows])
            out[code] = pd.DataFrame({f: pd.Series([c for _, c in rows], index=index, dtype=float)
                                      for f in (fields or ["close"])}, index=index)
        return out
