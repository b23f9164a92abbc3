import gc
import inspect
import re

import pytest

from corvane.mod.loomtide.utils.paths import User
from corvane.mod.tradeapi.api import dealdesk
from corvane.mod.tradeapi.api.dealdesk import SIDE, SideMixin, TradeAPI
from corvane.mod.tradeapi.sdk import client, eqgate
from corvane.utils.exception import OrderException, TradeException


def test_stock_client_logs_in_on_the_local_gateway(local_gateway, monkeypatch):
    monkeypatch.setattr(User, "user_id", "u-later")  # the user at construction, not at import
    c = eqgate.GatewayClient(["acct", 1])
    assert isinstance(c, client.GatewayClient)
    assert c.account_id == ["acct", 1]  # kept as passed, never sent
    assert (c.session.ip, c.session.port) == ("127.0.0.1", 9999)
    assert local_gateway.connections == [b""]
    assert [(r.client_id, r.version) for r in local_gateway.logins] == [("u-later", "corvane")]
    assert local_gateway.client_auths[0].auth_code == ""
    assert list(vars(c)) == ["account_id", "session"]


def test_stock_client_refused(local_gateway):
    local_gateway.refuse["client_auth"] = (1, "未授权")
    with pytest.raises(client.GatewayError, match="未授权"):
        eqgate.GatewayClient("a")


def test_signatures():
    assert str(inspect.signature(eqgate.GatewayClient)) == "(account_id)"
    assert str(inspect.signature(TradeAPI)) == (
        "(broker_id, account_id, password, encoding='utf-8', ignore_order_exception=False, order_policy=None)")
    assert dealdesk.__all__ == ["TradeAPI"]


@pytest.mark.parametrize("num,expected", [(0, "BUY"), (1, "SALE"), (4, "PURCHASE"), (5, "REDEEM"), (2, 2), (3, 3),
                                          ("BUY", "BUY"), (None, None)])
def test_side_revert(num, expected):
    assert SIDE.revert(num) == expected
    assert issubclass(SIDE, SideMixin) and TradeAPI.SIDE is SIDE


def test_trade_api_keeps_texts_and_connects(local_gateway):
    t = TradeAPI(123, 456, 789, ignore_order_exception=True)
    assert list(vars(t)) == ["broker_id", "account_id", "password", "encoding", "user_id", "order_policy",
                             "ignore_order_exception", "_trader_rpc"]
    assert (t.broker_id, t.account_id, t.password, t.encoding, t.user_id) == ("123", "456", "789", "utf-8", "u-1001")
    assert isinstance(t._trader_rpc, eqgate.GatewayClient) and t._trader_rpc.account_id == "456"
    # Object addresses are hex digits and may hold "789" by chance.
    shown = [re.sub(r"0x[0-9a-fA-F]+", "", repr(o)) for o in (t, t._trader_rpc)]
    assert all("789" not in text for text in shown)
    t.__del__()
    assert not hasattr(t, "_trader_rpc")


class _Unreachable(TradeAPI):
    def _connect_rpc(self):
        raise ConnectionRefusedError("no gateway")


def test_failed_connection_leaves_no_object_and_deletes_quietly(user, capsys):
    with pytest.raises(ConnectionRefusedError):
        _Unreachable("b", "a", "p")
    gc.collect()
    assert "Exception ignored" not in capsys.readouterr().err
    half = TradeAPI.__new__(TradeAPI)
    assert half.__del__() is None


class _Api(TradeAPI):
    def _connect_rpc(self):
        self._trader_rpc = None


@pytest.mark.parametrize("ignore,exc,raised", [
    (True, OrderException("Symbol A 委托失败: x"), False),
    (True, TradeException("t"), True),
    (True, ValueError("v"), True),
    (False, OrderException("o"), True),
])
def test_handle_exception(user, records, ignore, exc, raised):
    api = _Api("b", "a", "p", ignore_order_exception=ignore)
    if raised:
        with pytest.raises(type(exc)) as info:
            api._handle_exception(exc)
        assert info.value is exc
        assert records.of("corvane.user") == []
    else:
        assert api._handle_exception(exc) is None
        assert records.of("corvane.user") == [("ERROR", "Symbol A 委托失败: x", None)]


def test_user_lookup_failure_passes(monkeypatch):
    monkeypatch.setattr(User, "user_id", None)
    with pytest.raises(RuntimeError, match="当前用户未设置"):
        _Api("b", "a", "p")
