"""Stand-in for the package's futures account."""
from corvane.mod.stock.account_model.base_account import BaseAccount


class FutureAccount(BaseAccount):
    """The futures account. Contracts are booked like cash holdings here:
    margin and daily mark-to-market are not modelled."""
