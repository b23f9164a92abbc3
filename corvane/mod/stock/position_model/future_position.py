"""Stand-in for the package's futures position model."""
from ltengine.environment import Environment
from ltengine.model import BasePosition

from corvane.mod.stock.position_model.stock_position import last_price_of


class FuturePosition(BasePosition):
    """Contracts of one futures instrument, valued at the last price times
    the contract multiplier (margin is not modelled here)."""

    @property
    def last_price(self):
        return last_price_of(self)

    @property
    def contract_multiplier(self):
        env = Environment.get_instance()
        if env is None or env.data_proxy is None:
            return 1
        instrument = env.get_instrument(self._order_book_id)
        return getattr(instrument, "contract_multiplier", 1) if instrument is not None else 1

    @property
    def market_value(self):
        return self._quantity * self.last_price * self.contract_multiplier

    def output_json(self):
        """The position's report row."""
        return {"order_book_id": self._order_book_id, "quantity": self._quantity, "avg_price": self._avg_price,
                "last_price": self.last_price, "market_value": self.market_value}
