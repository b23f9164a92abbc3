"""Stand-in for the package's option account."""
from corvane.mod.stock.account_model.base_account import BaseAccount


class OptionAccount(BaseAccount):
    """The option account. Contracts are booked like cash holdings here:
    margin is not modelled."""
