"""The typed-message frame: length of the name plus its NUL (uint32 LE), the
name, a NUL, the serialized message."""
import inspect
import struct

import pytest

from corvane.mod.tradeapi.sdk.protogen import credmsg, envelmsg, loginmsg
from corvane.mod.tradeapi.sdk.protogen.wireframe import decode, encode

CONFIRM_FRAME = b"\x20\x00\x00\x00gateway.auth.ProtocolConfirmReq\x00"


def test_empty_message_frame():
    frame = encode(credmsg.ProtocolConfirmReq())
    assert frame == CONFIRM_FRAME and len(frame) == 36
    assert decode(frame) == b""


@pytest.mark.parametrize("msg", [
    credmsg.ProtocolConfirmRsp(protocol_type=1, protocol_content="pk", compress_type=3, encryption_type=2),
    credmsg.ClientAuthReq(auth_code="abc", pc_name="机器", disk_no="D1"),
    credmsg.ClientAuthRsp(code=-5, message="no", socket_id=2 ** 64 - 1),
    envelmsg.RequestMeta(service_name="rpc.account", method_name="login", service_type=7, channel_key="12"),
    envelmsg.ResponseMeta(error_code=3, error_text="失败".encode(), is_last=True),
    envelmsg.PushMeta(method_type=2),
    loginmsg.UserAuthRsp(client_key=1, message=b"\x00\xff" * 600),
], ids=lambda m: m.DESCRIPTOR.name)
def test_round_trip(msg):
    name = msg.DESCRIPTOR.full_name.encode()
    payload = msg.SerializeToString()
    frame = encode(msg)
    assert frame == struct.pack("<I", len(name) + 1) + name + b"\x00" + payload
    assert decode(frame) == payload
    assert type(msg).FromString(decode(frame)) == msg


class Fake:
    """Anything with SerializeToString and DESCRIPTOR.full_name frames."""
    class DESCRIPTOR:
        full_name = "pkg.名"

    def SerializeToString(self):
        return b"\x01\x02"


def test_duck_typed_message_and_utf8_name():
    name = "pkg.名".encode("utf-8")
    assert encode(Fake()) == bytes([len(name) + 1, 0, 0, 0]) + name + b"\x00\x01\x02"


@pytest.mark.parametrize("frame, payload", [
    (b"\x05\x00\x00\x00abcd\x00xyz", b"xyz"),
    (b"", b""),
    (b"\x05\x00\x00", b""),
    (b"\x05\x00\x00\x00ab", b""),
    (b"\x05\x00\x00\x00abcd\x00", b""),
    # One too large: the payload's first byte goes with the name.
    (b"\x06\x00\x00\x00abcd\x00xyz", b"yz"),
    # The NUL is skipped, not checked.
    (b"\x05\x00\x00\x00abcdZxyz", b"xyz"),
    # Little-endian: 00 00 00 05 is a huge N, not 5.
    (b"\x00\x00\x00\x05abcd\x00xyz", b""),
    (b"\xff\xff\xff\xff" + b"q" * 10, b""),
    (b"\x00\x00\x00\x00tail", b"tail"),
])
def test_decode_vectors(frame, payload):
    out = decode(frame)
    assert type(out) is bytes and out == payload


@pytest.mark.parametrize("kind", [bytearray, memoryview])
def test_decode_slices_other_byte_sequences(kind):
    out = decode(kind(b"\x05\x00\x00\x00abcd\x00xyz"))
    assert type(out) is kind and bytes(out) == b"xyz"


@pytest.mark.parametrize("call, exc", [
    (lambda: decode("\x05\x00\x00\x00abcd\x00xyz"), TypeError),
    (lambda: decode(5), TypeError),
    (lambda: decode(None), TypeError),
    (lambda: decode(), TypeError),
    (lambda: decode(s=b""), TypeError),
    (lambda: decode(b"", b""), TypeError),
    (lambda: encode(b"not a message"), AttributeError),
    (lambda: encode(object()), AttributeError),
    (lambda: encode(), TypeError),
])
def test_failures(call, exc):
    with pytest.raises(exc):
        call()


def test_serialization_error_propagates():
    class Broken(Fake):
        def SerializeToString(self):
            raise RuntimeError("boom")
    with pytest.raises(RuntimeError, match="boom"):
        encode(Broken())


def test_signatures():
    assert str(inspect.signature(encode)) == "(s, /)"
    assert str(inspect.signature(decode)) == "(s, /)"
