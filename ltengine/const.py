"""Enumerations and constants of the framework."""
from enum import Enum


class CustomEnum(Enum):
    """Enumeration whose members equal same-named members of any other
    ``CustomEnum``: the framework's and corvane's ``POSITION_EFFECT`` agree."""

    def __repr__(self):
        return "%s.%s" % (type(self).__name__, self.name)

    # ``_name_`` rather than the ``name`` property: these run on every fill.
    def __eq__(self, other):
        if isinstance(other, CustomEnum):
            return self._name_ == other._name_
        return NotImplemented

    def __ne__(self, other):
        if isinstance(other, CustomEnum):
            return self._name_ != other._name_
        return NotImplemented

    def __hash__(self):
        return hash(self._name_)


def _names(cls_name, *names):
    return CustomEnum(cls_name, [(n, n) for n in names], module=__name__)


SIDE = _names("SIDE", "BUY", "SELL")
ORDER_STATUS = _names("ORDER_STATUS", "PENDING_NEW", "ACTIVE", "FILLED", "REJECTED",
                      "PENDING_CANCEL", "CANCELLED")
ORDER_TYPE = _names("ORDER_TYPE", "MARKET", "LIMIT")
POSITION_EFFECT = _names("POSITION_EFFECT", "OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY")
DEFAULT_ACCOUNT_TYPE = _names("DEFAULT_ACCOUNT_TYPE", "STOCK", "FUTURE", "OPTION", "BENCHMARK")
COMMISSION_TYPE = _names("COMMISSION_TYPE", "BY_MONEY", "BY_VOLUME")
HEDGE_TYPE = _names("HEDGE_TYPE", "HEDGE", "SPECULATION", "ARBITRAGE")
RUN_TYPE = _names("RUN_TYPE", "BACKTEST", "PAPER_TRADING", "LIVE_TRADING")
EXECUTION_PHASE = _names("EXECUTION_PHASE", "GLOBAL", "ON_INIT", "BEFORE_TRADING", "OPEN_AUCTION",
                         "ON_BAR", "ON_TICK", "AFTER_TRADING", "FINALIZED", "SCHEDULED")
BAR_STATUS = _names("BAR_STATUS", "LIMIT_UP", "LIMIT_DOWN", "NORMAL", "ERROR")
EXIT_CODE = _names("EXIT_CODE", "EXIT_SUCCESS", "EXIT_USER_ERROR", "EXIT_INTERNAL_ERROR")


class DAYS_CNT(object):
    DAYS_A_YEAR = 365
    TRADING_DAYS_A_YEAR = 252
