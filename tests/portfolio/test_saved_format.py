"""The saved portfolio state keeps jsonpickle's key format (non-text keys
written as their repr) whatever jsonpickle's default, without warnings."""
import json
import warnings

from .conftest import STOCK, FakeAccount


class KeyedAccount(FakeAccount):
    """An account whose state has keys that are not text."""

    def get_state(self):
        state = super(KeyedAccount, self).get_state()
        state["lots"] = {1: 100, (2, "b"): 200}
        return state


def test_saved_state_keeps_its_key_format_without_warnings(make_portfolio, make_account, market):
    market.set_account_model(STOCK, KeyedAccount)
    portfolio = make_portfolio({STOCK: make_account(500.0, ["000001.XSHE"], cls=KeyedAccount)}, register_event=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        saved = portfolio.get_state()
    lots = json.loads(saved)["accounts"][STOCK]["lots"]
    assert lots == {"1": 100, "(2, 'b')": 200}          # the repr of each key, no "json://" tags
    restored = make_portfolio({}, register_event=False)
    restored.set_state(saved)
    (state,) = restored.accounts[STOCK].restored
    assert state["lots"] == {"1": 100, "(2, 'b')": 200} and state["cash"] == 500.0
    assert restored.get_state() == saved
