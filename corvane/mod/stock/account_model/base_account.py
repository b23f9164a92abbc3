"""What the package's three account stand-ins have in common: cash, the
positions container, values, orders, trade booking and saved state."""
import numpy as np

from ltengine.const import POSITION_EFFECT, SIDE
from ltengine.environment import Environment
from ltengine.events import EVENT


def _plain(value):
    # numpy scalars (prices from bars) become Python numbers, so a saved
    # state is plain JSON for jsonpickle.
    return value.item() if isinstance(value, np.generic) else value


class BaseAccount(object):
    """An account over a positions container (``Positions`` of the
    account's position model). Cash is held as ``_total_cash``; fills are
    booked from ``TRADE`` events addressed to the account."""

    def __init__(self, total_cash, positions, backward_trade_set=()):
        self._total_cash = total_cash
        self._positions = positions
        self._frozen_cash = 0
        self._transaction_cost = 0
        # Ids of trades already booked, so a fill delivered twice is booked
        # once. Always a private copy: the caller's set (often a shared
        # default argument) is never changed by the account.
        self._backward_trade_set = set(backward_trade_set)

    def register_event(self):
        event_bus = Environment.get_instance().event_bus
        event_bus.add_listener(EVENT.TRADE, self._on_trade)
        event_bus.add_listener(EVENT.SETTLEMENT, self._on_settlement)
        event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._before_trading)

    @property
    def positions(self):
        return self._positions

    @property
    def cash(self):
        return self._total_cash - self._frozen_cash

    @property
    def frozen_cash(self):
        return self._frozen_cash

    @property
    def transaction_cost(self):
        """Costs of today's fills."""
        return self._transaction_cost

    @property
    def market_value(self):
        value = 0
        for position in self._positions.values():
            value = value + position.market_value
        return value

    @property
    def total_value(self):
        return self._total_cash + self.market_value

    def order(self, order_book_id, quantity, style, target=False):
        """Creates the order that brings the holding by ``quantity`` units
        (to ``quantity`` units when ``target``); None when nothing is to do."""
        from corvane.mod.stock.order import Order
        if target:
            held = self._positions.get(order_book_id)
            quantity = quantity - (held._quantity if held is not None else 0)
        if quantity == 0:
            return None
        if quantity > 0:
            side, effect = SIDE.BUY, POSITION_EFFECT.OPEN
        else:
            side, effect = SIDE.SELL, POSITION_EFFECT.CLOSE
        return Order.__from_create__(order_book_id, abs(quantity), side, style, effect)

    def _on_trade(self, event):
        if getattr(event, "account", None) is not self:
            return
        self.apply_trade(event.trade)

    def apply_trade(self, trade):
        """Books one fill: units, average price, cash and costs."""
        if trade.exec_id in self._backward_trade_set:
            return
        position = self._positions.get_or_create(trade.order_book_id)
        price, amount, cost = trade.last_price, trade.last_quantity, trade.transaction_cost
        if trade.side == SIDE.BUY:
            held = position._quantity + amount
            position._avg_price = (position._avg_price * position._quantity + price * amount) / held
            position._quantity = held
            self._total_cash = self._total_cash - price * amount - cost
        else:
            position._quantity = position._quantity - amount
            self._total_cash = self._total_cash + price * amount - cost
        self._transaction_cost = self._transaction_cost + cost
        self._backward_trade_set.add(trade.exec_id)

    def _on_settlement(self, event):
        # Emptied holdings leave the container at the day's end.
        for order_book_id in [k for k, p in self._positions.items() if p._quantity == 0]:
            del self._positions[order_book_id]

    def _before_trading(self, event):
        self._transaction_cost = 0

    def get_state(self):
        return {
            "total_cash": _plain(self._total_cash),
            "frozen_cash": _plain(self._frozen_cash),
            "transaction_cost": _plain(self._transaction_cost),
            "backward_trade_set": sorted(self._backward_trade_set),
            "positions": {order_book_id: {k: _plain(v) for k, v in position.get_state().items()}
                          for order_book_id, position in self._positions.items()},
        }

    def set_state(self, state):
        self._total_cash = state["total_cash"]
        self._frozen_cash = state["frozen_cash"]
        self._transaction_cost = state["transaction_cost"]
        self._backward_trade_set = set(state["backward_trade_set"])
        self._positions.clear()
        for order_book_id, position_state in state["positions"].items():
            self._positions.get_or_create(order_book_id).set_state(position_state)
