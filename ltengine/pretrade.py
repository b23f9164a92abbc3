"""The framework's pre-trade checks, in one place: the order functions
refuse amounts that are not real numbers and round share amounts down to
the round lot; the simulation broker rejects, before filling, a stock
account's buy that the cash does not pay for (fees included) and a sell
beyond what is sellable. A rejected order gets its reason and the user a
warning; the run goes on."""
import decimal
import math
import numbers

from ltengine.const import DEFAULT_ACCOUNT_TYPE, SIDE
from ltengine.events import EVENT

# Instrument types sold T+1: what was held at the day's start is sellable,
# shares bought today are not. "CS" is the framework's common-stock text,
# "stock" the one the package's modules compare with. Funds, futures and
# the rest keep their own rules.
T_PLUS_ONE_TYPES = ("CS", "stock")


def real_amount(value, name="amount"):
    """``value`` when it is a finite real number; else a clear error that
    names it (TypeError for what is not a number, ValueError for nan/inf)."""
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, decimal.Decimal)):
        raise TypeError("%s must be a number, not %r (%s)" % (name, value, type(value).__name__))
    if not value.is_finite() if isinstance(value, decimal.Decimal) else not math.isfinite(value):
        raise ValueError("%s must be a finite number, not %r" % (name, float(value)))
    return value


def round_lot_of(instrument):
    lot = getattr(instrument, "round_lot", None)
    try:
        lot = int(lot)
    except (TypeError, ValueError):
        return 1
    return lot if lot > 0 else 1


def round_shares(instrument, amount):
    """``amount`` (a real number of units, either sign) as an int whose size
    is rounded down to the instrument's round lot."""
    lot = round_lot_of(instrument)
    size = int(abs(amount)) // lot * lot
    return size if amount >= 0 else -size


class PreTradeCheck(object):
    """The broker's checks before a fill; it counts the T+1 units bought
    today per order book id, forgotten at each day's start."""

    def __init__(self, env):
        self._env = env
        self._bought_today = {}
        env.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._before_trading)

    def _before_trading(self, event):
        self._bought_today.clear()

    def _is_t_plus_one(self, order_book_id):
        instrument = self._env.get_instrument(order_book_id)
        return getattr(instrument, "type", None) in T_PLUS_ONE_TYPES

    def sellable(self, account, order_book_id, open_orders=()):
        """Units of ``order_book_id`` a stock account may still sell now."""
        position = account.positions.get(order_book_id)
        held = position.quantity if position is not None else 0
        if self._is_t_plus_one(order_book_id):
            held -= self._bought_today.get(order_book_id, 0)
        for order in open_orders:
            if order.side == SIDE.SELL:
                held -= order.unfilled_quantity
        return max(held, 0)

    def reject_reason(self, order, price, account, costs, open_orders=()):
        """Why ``order`` may not be filled at ``price``, or None. ``costs``
        is (commission decider, tax decider) of the account type; only
        stock accounts are checked here."""
        if account is None or account.type != DEFAULT_ACCOUNT_TYPE.STOCK.name:
            return None
        order_book_id, quantity = order.order_book_id, order.unfilled_quantity
        if order.side == SIDE.BUY:
            from corvane.mod.stock.trade import Trade
            # A trade id is given so that the estimate draws none.
            trade = Trade.__from_create__(order.order_id, price, quantity, order.side, order.offset_flag,
                                          order_book_id, trade_id=0)
            commission, tax = costs
            cost = price * quantity + commission.get_commission(trade) + tax.get_tax(trade)
            if cost > account.cash:
                return ("order %s rejected: buying %d %s costs %.2f with fees, more than the available cash %.2f"
                        % (order.order_id, quantity, order_book_id, cost, account.cash))
        elif order.side == SIDE.SELL:
            sellable = self.sellable(account, order_book_id, [o for o in open_orders if o is not order])
            if quantity > sellable:
                return ("order %s rejected: selling %d %s, but only %d are sellable"
                        % (order.order_id, quantity, order_book_id, sellable))
        return None

    def filled(self, trade):
        """Counts a fill: units bought today are not sellable today."""
        if trade.side == SIDE.BUY and self._is_t_plus_one(trade.order_book_id):
            self._bought_today[trade.order_book_id] = \
                self._bought_today.get(trade.order_book_id, 0) + trade.last_quantity
