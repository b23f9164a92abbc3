"""Stand-in for the package's instrument and fee-style model module.

Only the names corvane's modules use: instrument types and the account-type
collections, an instrument record, and the two commission styles.
"""
from enum import Enum

from ltengine.const import DEFAULT_ACCOUNT_TYPE


class INSTRUMENT_TYPE(Enum):
    # The values are the type texts the modules compare an instrument's
    # ``type`` with: the tax decider taxes "stock", the bar object and the
    # research functions know "futures", "index", "etf" and "lof", the stock
    # commission decider "PublicFund".
    CS = "stock"
    INDX = "index"
    ETF = "etf"
    LOF = "lof"
    PUBLIC_FUND = "PublicFund"
    REPO = "REPO"
    FUTURE = "futures"
    OPTION = "Option"

    # Members are unique objects and compare by identity: the C identity hash
    # agrees with that and spares a Python call in every membership test.
    __hash__ = object.__hash__


INST_TYPE_IN_STOCK_ACCOUNT = frozenset([INSTRUMENT_TYPE.CS, INSTRUMENT_TYPE.INDX, INSTRUMENT_TYPE.ETF,
                                        INSTRUMENT_TYPE.LOF, INSTRUMENT_TYPE.PUBLIC_FUND,
                                        INSTRUMENT_TYPE.REPO])
INST_TYPE_IN_FUTURE_ACCOUNT = frozenset([INSTRUMENT_TYPE.FUTURE])
INST_TYPE_IN_OPTION_ACCOUNT = frozenset([INSTRUMENT_TYPE.OPTION])


class Instrument(object):
    """An instrument record: every field of ``data`` is an attribute."""

    def __init__(self, data):
        self.__dict__.update(data)

    def __repr__(self):
        return "Instrument(%r)" % self.__dict__

    def show_valid_fields(self):
        """The fields research listings show: code, name, type and listed span."""
        d = self.__dict__
        return {"symbol": d.get("order_book_id"), "display_name": d.get("symbol"), "type": d.get("type"),
                "start_date": d.get("listed_date"), "end_date": d.get("de_listed_date")}


def account_type_of(instrument):
    """The account-type name under which an instrument is held."""
    enum_type = instrument.enum_type
    if enum_type in INST_TYPE_IN_FUTURE_ACCOUNT:
        return DEFAULT_ACCOUNT_TYPE.FUTURE.name
    if enum_type in INST_TYPE_IN_OPTION_ACCOUNT:
        return DEFAULT_ACCOUNT_TYPE.OPTION.name
    return DEFAULT_ACCOUNT_TYPE.STOCK.name


class _CalStyle(object):
    """A user's fee parameters for one symbol; ``values`` holds them."""

    def __init__(self, symbol="default", type="stock", values=None):
        self.symbol = symbol
        self.type = type
        self.values = {} if values is None else values

    def __getitem__(self, key):
        return self.values[key]

    def __repr__(self):
        return "%s(symbol=%r, type=%r, values=%r)" % (type(self).__name__, self.symbol, self.type, self.values)


class PerShare(_CalStyle):
    """Fees as a rate on turnover."""


class PerTrade(_CalStyle):
    """A fixed fee per fill."""
