"""Random and mutated frames, messages and payloads: decoders raise only
their documented errors, never crash or hang. Seeded, bounded in count and
time."""
import base64
import binascii
import gzip
import random
import time
import zlib

import pytest
import snappy
from google.protobuf.message import DecodeError

from corvane.mod.tradeapi.sdk.common.compress import GzipCompress, Lz4Compress, NoneCompress, SnappyCompress
from corvane.mod.tradeapi.sdk.common.encryption import (EncryptionBase64, EncryptionDesBase64, EncryptionNormal,
                                                         EncryptionRsaBase64)
from corvane.mod.tradeapi.sdk.protogen import credmsg, envelmsg, loginmsg
from corvane.mod.tradeapi.sdk.protogen.wireframe import decode, encode

CASES = 1500
SECONDS = 4.0
KEY = "corvane8"

MESSAGES = [credmsg.ProtocolConfirmReq, credmsg.ProtocolConfirmRsp, credmsg.ProtocolAuthReq, credmsg.ProtocolAuthRsp,
            credmsg.ClientAuthReq, credmsg.ClientAuthRsp, envelmsg.RequestMeta, envelmsg.ResponseMeta,
            envelmsg.PushMeta, loginmsg.UserAuthReq, loginmsg.UserAuthRsp]
SEEDS = [
    credmsg.ProtocolConfirmRsp(protocol_type=1, protocol_content="k" * 40, compress_type=2, encryption_type=3),
    credmsg.ClientAuthReq(auth_code="code", pc_name="pc", mac="00:11", system_info="信息" * 8),
    credmsg.ClientAuthRsp(code=-3, message="m", socket_id=2 ** 64 - 1),
    envelmsg.RequestMeta(service_name="rpc.trader.futures", method_name="insert_order", channel_key="17"),
    envelmsg.ResponseMeta(error_code=1, error_text="错误".encode(), is_last=True, tracing_key="t"),
    loginmsg.UserAuthRsp(client_id="u", code=2, message=b"\x00\xff", client_key=2 ** 40, url="http://x"),
]


def mutate(rnd, data):
    """Flips, inserts, drops or truncates a few bytes."""
    b = bytearray(data)
    for _ in range(rnd.randrange(1, 5)):
        what = rnd.randrange(4)
        if what == 0 and b:
            b[rnd.randrange(len(b))] ^= 1 << rnd.randrange(8)
        elif what == 1:
            b.insert(rnd.randrange(len(b) + 1), rnd.randrange(256))
        elif what == 2 and b:
            del b[rnd.randrange(len(b))]
        else:
            b = b[:rnd.randrange(len(b) + 1)]
    return bytes(b)


def noise(rnd, limit=80):
    return bytes(rnd.randrange(256) for _ in range(rnd.randrange(limit)))


def cases(seed, valid):
    """Random inputs and mutations of valid ones, until the count or the time runs out."""
    rnd = random.Random(seed)
    end = time.monotonic() + SECONDS
    for i in range(CASES):
        if time.monotonic() > end:
            return
        yield noise(rnd) if i % 3 == 0 else mutate(rnd, rnd.choice(valid))


def test_frame_decode_and_message_parsers():
    frames = [encode(m) for m in SEEDS] + [encode(c()) for c in MESSAGES]
    for data in cases(1, frames):
        payload = decode(data)
        assert type(payload) is bytes and len(payload) <= max(0, len(data) - 4)
        for cls in MESSAGES:
            try:
                msg = cls.FromString(payload)
            except DecodeError:
                continue
            assert type(msg).FromString(msg.SerializeToString()) == msg


@pytest.mark.parametrize("codec, valid, errors", [
    (EncryptionBase64.decode, [EncryptionBase64.encode(noise(random.Random(2), 60)) for _ in range(4)],
     (binascii.Error,)),
    (lambda d: EncryptionDesBase64.decode(d, KEY),
     [EncryptionDesBase64.encode(noise(random.Random(3), 60), KEY) for _ in range(4)], (ValueError,)),
    (EncryptionNormal.decode, [b"x"], ()),
], ids=["base64", "des", "none"])
def test_encryption_decoders(codec, valid, errors):
    for data in cases(4, valid):
        try:
            out = codec(data)
        except errors:
            continue
        assert isinstance(out, bytes)


def test_rsa_decoder(rsa_keys):
    pub, pri, _ = rsa_keys
    valid = [EncryptionRsaBase64.encode(b"payload %d" % i, pub) for i in range(3)]
    for data in cases(5, valid):
        try:
            out = EncryptionRsaBase64.decode(data, pri)
        except ValueError:  # Base64 padding, or a ciphertext of the wrong length
            continue
        assert out == "ERROR" or isinstance(out, bytes)


@pytest.mark.parametrize("cls, errors", [
    (SnappyCompress, (snappy.UncompressError,)),
    (GzipCompress, (OSError, EOFError, zlib.error)),
    (Lz4Compress, (RuntimeError,)),
    (NoneCompress, ()),
], ids=lambda v: getattr(v, "__name__", ""))
def test_uncompressors(cls, errors):
    rnd = random.Random(6)
    valid = [cls.compress(noise(rnd, 400) * 3) for _ in range(4)]
    for data in cases(7, valid):
        try:
            out = cls.uncompress(data)
        except errors:
            continue
        assert isinstance(out, bytes)
