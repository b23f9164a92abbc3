"""The base of position models and the container of one account's positions."""


class BasePosition(object):
    """The holding of one instrument in one account.

    Position models of the accounts derive from it; the base keeps the
    quantity held and its average price, and the last price a model stores
    (``NaN`` until it has one).
    """

    NaN = float("nan")

    def __init__(self, order_book_id):
        self._order_book_id = order_book_id
        self._last_price = self.NaN
        self._quantity = 0
        self._avg_price = 0.

    @property
    def order_book_id(self):
        return self._order_book_id

    @property
    def quantity(self):
        return self._quantity

    @property
    def avg_price(self):
        return self._avg_price

    def get_state(self):
        return {"order_book_id": self._order_book_id, "quantity": self._quantity, "avg_price": self._avg_price}

    def set_state(self, state):
        self._order_book_id = state["order_book_id"]
        self._quantity = state["quantity"]
        self._avg_price = state["avg_price"]

    def __repr__(self):
        return "%s(order_book_id=%r, quantity=%r, avg_price=%r)" % (
            type(self).__name__, self._order_book_id, self._quantity, self._avg_price)


class Positions(dict):
    """One account's positions: order book id -> position of the account's
    position model, built as ``Positions(position_model)``.

    Indexing with an id the account does not hold gives a new, empty position
    of the model and does NOT add it: reading never changes the holdings.
    ``get_or_create`` is the one way a position is added on demand.
    """

    def __init__(self, position_model):
        super(Positions, self).__init__()
        self._position_model = position_model

    def __missing__(self, order_book_id):
        return self._position_model(order_book_id)

    def get_or_create(self, order_book_id):
        """The position of ``order_book_id``, created and kept if absent."""
        position = self.get(order_book_id)
        if position is None:
            position = self[order_book_id] = self._position_model(order_book_id)
        return position
