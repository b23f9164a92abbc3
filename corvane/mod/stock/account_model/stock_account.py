"""Stand-in for the package's stock account."""
from ltengine.const import DEFAULT_ACCOUNT_TYPE

from corvane.mod.stock.account_model.base_account import BaseAccount, _plain


class StockAccount(BaseAccount):
    """The stock account: cash, stock and fund positions and the dividends
    announced but not yet paid (``dividend_receivable``: order book id ->
    amount)."""

    type = DEFAULT_ACCOUNT_TYPE.STOCK.name

    def __init__(self, total_cash, positions, backward_trade_set=set(), dividend_receivable=None):
        # The default set is shared by every call that omits it; the base
        # keeps a copy, so the default stays empty.
        super(StockAccount, self).__init__(total_cash, positions, backward_trade_set)
        self._dividend_receivable = dict(dividend_receivable) if dividend_receivable else {}

    @property
    def dividend_receivable(self):
        value = 0
        for amount in self._dividend_receivable.values():
            value = value + amount
        return value

    @property
    def total_value(self):
        return self._total_cash + self.market_value + self.dividend_receivable

    def get_state(self):
        state = super(StockAccount, self).get_state()
        state["dividend_receivable"] = {k: _plain(v) for k, v in self._dividend_receivable.items()}
        return state

    def set_state(self, state):
        super(StockAccount, self).set_state(state)
        self._dividend_receivable = dict(state.get("dividend_receivable", {}))
