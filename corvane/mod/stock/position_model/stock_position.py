"""Stand-in for the package's stock position model."""
from ltengine.environment import Environment
from ltengine.model import BasePosition
from ltengine.utils import is_valid_price


def last_price_of(position):
    """The price board's last price of the position's instrument; the
    holding's average price while the board has none (before the first bar,
    or in runs without a board)."""
    env = Environment.get_instance()
    board = getattr(env, "price_board", None)
    if board is not None:
        price = board.get_last_price(position._order_book_id)
        if is_valid_price(price):
            return price
    return position._avg_price


class StockPosition(BasePosition):
    """Units of one stock or fund, valued at the last price."""

    @property
    def last_price(self):
        return last_price_of(self)

    @property
    def market_value(self):
        return self._quantity * self.last_price

    def output_json(self):
        """The position's report row."""
        return {"order_book_id": self._order_book_id, "quantity": self._quantity, "avg_price": self._avg_price,
                "last_price": self.last_price, "market_value": self.market_value}
