"""Stand-in for the package's futures account."""
from ltengine.const import DEFAULT_ACCOUNT_TYPE

from corvane.mod.stock.account_model.base_account import BaseAccount


class FutureAccount(BaseAccount):
    """The futures account. Contracts are booked like cash holdings here:
    margin and daily mark-to-market are not modelled."""

    type = DEFAULT_ACCOUNT_TYPE.FUTURE.name

    @property
    def holding_pnl(self):
        """Profit of the open contracts at the last price."""
        value = 0
        for position in self._positions.values():
            value = value + (position.last_price - position._avg_price) * position._quantity * \
                position.contract_multiplier
        return value

    # Not modelled by this stand-in (no daily mark-to-market, no margin):
    # reported as 0 so that the account's records carry every futures field.
    realized_pnl = 0
    daily_pnl = 0
    margin = 0
