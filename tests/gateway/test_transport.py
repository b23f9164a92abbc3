import pytest

from corvane.mod.loomtide import setting
from corvane.mod.tradeapi.sdk import client
from corvane.mod.tradeapi.sdk.client import GatewayError, GatewaySession, MessageTooLarge
from corvane.mod.tradeapi.sdk.common.compress import CompressType
from corvane.mod.tradeapi.sdk.common.encryption import EncryptionType
from corvane.mod.tradeapi.sdk.protogen import envelmsg
from support.fake_gateway import FakeGateway, Refuse, Reply, reply_packet


def open_session(gw, auth_code=b"", **kwargs):
    s = GatewaySession("127.0.0.1", gw.port, begin=gw.begin, **kwargs)
    s.protocol_comfirm()
    s.protocol_auth()
    s.client_auth(auth_code=auth_code)
    s.client_login("u-1", "corvane")
    return s


@pytest.mark.parametrize("compress", list(CompressType))
@pytest.mark.parametrize("encryption", [EncryptionType.Normal, EncryptionType.Base64, EncryptionType.DesBase64])
def test_calls_round_trip_under_every_codec(compress, encryption):
    with FakeGateway(begin=b"\x0f", compress=compress, encryption=encryption) as gw:
        gw.rpc("svc", "echo", lambda args, meta: {"got": args, "channel": meta["channel_key"]})
        s = open_session(gw)
        meta, data = s.request_json(meta={"service_name": "svc", "method_name": "echo", "channel_key": "12"},
                                    args={"text": "中文", "n": [1, 2.5, None]})
        assert meta.error_code == 0 and meta.error_text == b""
        assert data == {"got": {"text": "中文", "n": [1, 2.5, None]}, "channel": "12"}
        assert gw.connections == [b"\x0f"]


def test_handshake_carries_auth_code_and_user():
    with FakeGateway(auth_code="CODE-1") as gw:
        s = open_session(gw, auth_code=b"CODE-1")
        assert gw.client_auths[0].auth_code == "CODE-1"
        assert (gw.logins[0].client_id, gw.logins[0].version) == ("u-1", "corvane")
        assert s.socket_id == 2 ** 63 + 5


@pytest.mark.parametrize("step,text", [
    ("protocol_auth", "网关协议认证失败: busy"),
    ("client_auth", "客户端认证失败: busy"),
    ("client_login", "用户登录失败: busy"),
])
def test_refused_steps_raise(step, text):
    with FakeGateway() as gw:
        gw.refuse[step] = (9, "busy")
        with pytest.raises(GatewayError, match=text):
            open_session(gw)


def test_wrong_auth_code_refused():
    with FakeGateway(auth_code="RIGHT") as gw:
        with pytest.raises(GatewayError, match="授权码无效"):
            open_session(gw, auth_code=b"WRONG")


def test_missing_begin_bytes_end_the_connection():
    with FakeGateway(begin=b"\x0f") as gw:
        s = GatewaySession("127.0.0.1", gw.port)
        with pytest.raises(GatewayError, match="关闭"):
            s.protocol_comfirm()


def test_no_gateway_listening():
    with FakeGateway() as gw:
        port = gw.port
    with pytest.raises(ConnectionRefusedError):
        GatewaySession("127.0.0.1", port)


def test_streams_skip_heartbeats_and_end_at_the_last_reply(gateway):
    gateway.heartbeats = True
    gateway.rpc("svc", "rows", lambda args, meta: [{"i": 0}, Reply(None, 3, "结果为空"), {"i": 2}])
    gateway.rpc("svc", "one", lambda args, meta: {"after": True})
    s = open_session(gateway)
    pairs = s.request_stream({"service_name": "svc", "method_name": "rows"}, {})
    assert [(m.error_code, m.is_last, d) for m, d in pairs] == [(0, False, {"i": 0}), (3, False, None),
                                                                (0, True, {"i": 2})]
    assert s.request_json(meta={"service_name": "svc", "method_name": "one"}, args={})[1] == {"after": True}


def test_errors_come_back_as_reply_metadata(gateway):
    def refuse(args, meta):
        raise Refuse(17, "资金不足")
    gateway.rpc("svc", "no", refuse)
    s = open_session(gateway)
    meta, data = s.request_json(meta={"service_name": "svc", "method_name": "no"}, args={})
    assert (meta.error_code, meta.error_text.decode(), data) == (17, "资金不足", None)
    meta, _ = s.request_json(meta={"service_name": "svc", "method_name": "unknown"}, args={})
    assert meta.error_code == 404


def test_base_client_sends_the_call_metadata(gateway):
    gateway.rpc("rpc.trader.futures", "query_asset", lambda args, meta: {"ok": 1})
    gateway.rpc("rpc.trader.futures", "query_trade", lambda args, meta: [{"r": 1}, {"r": 2}])

    class Client(client.GatewayClient):
        pass

    c = Client()
    c.session = open_session(gateway)
    meta, data = c.call_rpc_json("rpc.trader.futures", "query_asset", {"investor_key": 5}, stream=False,
                                 channel_key="1234", service_type=4)
    assert data == {"ok": 1}
    sent_meta, sent_args = gateway.calls[-1]
    assert (sent_meta["channel_key"], sent_meta["service_type"], sent_args) == ("1234", 4, {"investor_key": 5})
    rows = c.call_rpc_json("rpc.trader.futures", "query_trade", {}, stream=True, channel_key="", service_type=0)
    assert [d for _, d in rows] == [{"r": 1}, {"r": 2}]


def test_message_beyond_the_cap_is_refused(gateway):
    gateway.rpc("svc", "big", lambda args, meta: {"blob": "x" * 5000})
    s = open_session(gateway, max_message_bytes=2000)
    with pytest.raises(MessageTooLarge, match="超过上限 2000 字节"):
        s.request_json(meta={"service_name": "svc", "method_name": "big"}, args={})
    with pytest.raises(GatewayError):  # the session is closed after it
        s.request_json(meta={"service_name": "svc", "method_name": "big"}, args={})


@pytest.mark.parametrize("compress", [CompressType.Snappy, CompressType.Zip, CompressType.LZ])
def test_payload_unpacking_beyond_the_cap_is_refused(compress):
    # A few kilobytes on the wire that unpack to megabytes.
    with FakeGateway(compress=compress, encryption=EncryptionType.Normal) as gw:
        gw.rpc("svc", "bomb", lambda args, meta: {"blob": "0" * 3_000_000})
        s = open_session(gw, max_message_bytes=1_000_000)
        with pytest.raises(MessageTooLarge, match="解压后超过上限"):
            s.request_json(meta={"service_name": "svc", "method_name": "bomb"}, args={})


def test_cap_default_is_the_setting(gateway, monkeypatch):
    monkeypatch.setattr(setting, "GATEWAY_MAX_MESSAGE_BYTES", 1234)
    assert GatewaySession("127.0.0.1", gateway.port).max_message_bytes == 1234
    assert setting.GATEWAY_MAX_MESSAGE_BYTES == 1234


def test_garbled_reply_packet(gateway):
    s = open_session(gateway)
    gateway.raw_reply = reply_packet(envelmsg.ResponseMeta(context_id="999", is_last=True), b"") + reply_packet(
        envelmsg.ResponseMeta(context_id="1", is_last=True), b"")
    # a leftover reply of another call is skipped; an empty payload is None
    meta, data = s.request_json(meta={"service_name": "svc", "method_name": "x"}, args={})
    assert (meta.context_id, data) == ("1", None)


@pytest.mark.parametrize("ip,port", [
    ("127.0.0.1; rm -rf /", 80), ("", 80), ("a b", 80), (None, 80), ("10.0.0.1", 0), ("10.0.0.1", 65536),
    ("10.0.0.1", "80"), ("10.0.0.1", True), ("-bad.example", 80),
])
def test_addresses_are_checked_before_connecting(ip, port):
    with pytest.raises(ValueError, match="网关"):
        GatewaySession(ip, port)


def test_repr_shows_no_keys(gateway):
    s = open_session(gateway)
    assert repr(s) == "<GatewaySession 127.0.0.1:%d>" % gateway.port
    assert s._session_key not in repr(s)
