"""Payload encryption codecs: none, Base64, RSA (PKCS#1 v1.5) and DES-ECB
(PKCS#5), each Base64-wrapped, with their per-key cipher caches."""
import base64
import binascii
import inspect

import pytest

from corvane.mod.tradeapi.sdk.common import encryption
from corvane.mod.tradeapi.sdk.common.encryption import (EncryptionBase64, EncryptionDesBase64, EncryptionNormal,
                                                         EncryptionRsaBase64, encryption_factory)
from corvane.mod.tradeapi.sdk.common.enums import EncryptionType

KEY = "corvane8"


@pytest.fixture
def fresh_stores():
    """Empty key caches for the test, the process's own put back after."""
    saved = {cls: dict(cls.key_store) for cls in (EncryptionRsaBase64, EncryptionDesBase64)}
    for cls in saved:
        cls.key_store.clear()
    yield
    for cls, store in saved.items():
        cls.key_store.clear()
        cls.key_store.update(store)


def test_registry():
    assert list(encryption.support_encryption.items()) == [
        (EncryptionType.Normal, EncryptionNormal), (EncryptionType.Base64, EncryptionBase64),
        (EncryptionType.RsaBase64, EncryptionRsaBase64), (EncryptionType.DesBase64, EncryptionDesBase64)]
    assert encryption_factory(EncryptionType.DesBase64) is EncryptionDesBase64
    assert encryption_factory(encryption_type=EncryptionType.Normal) is EncryptionNormal


@pytest.mark.parametrize("key", [EncryptionType.AesBase64, 3, 0, "DesBase64", None])
def test_factory_rejects_unregistered(key):
    with pytest.raises(KeyError):
        encryption_factory(key)


def test_classes():
    assert EncryptionDesBase64.__doc__ == "\n    des ecb加密\n    padding: PKCS5\n    "
    assert EncryptionNormal.__doc__ is None and EncryptionRsaBase64.__doc__ is None
    assert EncryptionDesBase64._block_size == 8
    assert EncryptionRsaBase64.key_store is not EncryptionDesBase64.key_store
    for cls in (EncryptionNormal, EncryptionBase64, EncryptionRsaBase64, EncryptionDesBase64):
        assert cls.__bases__ == (object,) and cls.__module__ == encryption.__name__
    assert str(inspect.signature(EncryptionNormal.encode)) == "(s, *args)"
    assert str(inspect.signature(EncryptionRsaBase64.decode)) == "(data, pri_key)"
    assert str(inspect.signature(EncryptionDesBase64.encode)) == "(code, token)"
    assert str(inspect.signature(encryption_factory)) == "(encryption_type)"


@pytest.mark.parametrize("payload", [b"x", "text", None, 5, bytearray(b"ab")])
@pytest.mark.parametrize("op", ["encode", "decode"])
def test_none_codec_returns_its_argument(op, payload):
    fn = getattr(EncryptionNormal, op)
    assert fn(payload) is payload and fn(payload, "key", 1) is payload and fn(s=payload) is payload


@pytest.mark.parametrize("call", [
    lambda: EncryptionNormal.encode(),
    lambda: EncryptionNormal.encode(b"x", key="k"),
    lambda: EncryptionNormal.decode(b"x", s=b"y"),
    lambda: EncryptionBase64.encode(),
])
def test_payload_argument_forms(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("raw, text", [
    (b"", b""), (b"f", b"Zg=="), (b"fo", b"Zm8="), (b"foo", b"Zm9v"), (b"\xff\xfe", b"//4="),
])
def test_base64_vectors(raw, text):
    assert EncryptionBase64.encode(raw, "ignored") == text
    assert EncryptionBase64.decode(text) == raw and EncryptionBase64.decode(text.decode(), 1, 2) == raw


def test_base64_decoder_is_lenient_but_checks_padding():
    assert EncryptionBase64.decode(b"Zm9v\nYmFy") == b"foobar"
    assert EncryptionBase64.decode("Zm 9v!Ym\tFy") == b"foobar"
    with pytest.raises(binascii.Error):
        EncryptionBase64.decode(b"Zm9")
    with pytest.raises(TypeError):
        EncryptionBase64.encode("text")


# Computed with pycryptodome's DES-ECB under "corvane8", PKCS#5 padding.
DES_VECTORS = [
    (b"", b"IblFGd+emxI="),
    (b"1234567", b"gx4IDZM+aHk="),
    (b"12345678", b"vV1ld0BTC6EhuUUZ356bEg=="),
    (b"trading password", b"nM9x4gsA8kKXJiXrqbzEmCG5RRnfnpsS"),
    ("密码".encode(), b"Unh6jCpdx74="),
]


@pytest.mark.parametrize("plain, cipher", DES_VECTORS)
def test_des_vectors(plain, cipher):
    assert EncryptionDesBase64.encode(plain, KEY) == cipher
    assert EncryptionDesBase64.decode(cipher, KEY) == plain
    assert EncryptionDesBase64.decode(code=cipher.decode(), token=KEY) == plain
    assert len(base64.b64decode(cipher)) == 8 * (len(plain) // 8 + 1)


@pytest.mark.parametrize("kind", [bytearray, memoryview])
def test_des_takes_other_bytes_like_payloads(kind):
    # Appending the pad is the interpreter's: bytearray works, memoryview cannot be appended to.
    if kind is memoryview:
        with pytest.raises(TypeError):
            EncryptionDesBase64.encode(kind(b"1234567"), KEY)
    else:
        assert EncryptionDesBase64.encode(kind(b"1234567"), KEY) == b"gx4IDZM+aHk="


# Decrypted blocks whose last byte is not a sound pad length: it is taken as
# it stands (0 or one not below the length empties the result).
@pytest.mark.parametrize("cipher, plain", [
    (b"nux8RSw4ZFU=", b""),                       # ...\x00
    (b"ryP/o95+eak=", b""),                       # ...\x09
    (b"zD5efD1IxRk=", b""),                       # ...\x08, the whole block
    (b"FWsBk4eaLSQ=", b"abcdef"),                 # ...\x05\x02: other pad bytes unchecked
    (b"I/ltLCHF/kcirZTzIBuFAQ==", b""),           # 16 bytes ending in \x10
])
def test_des_unpadding_is_unchecked(cipher, plain):
    assert EncryptionDesBase64.decode(cipher, KEY) == plain


@pytest.mark.parametrize("empty", [b"", "", None])
def test_des_decode_of_nothing(fresh_stores, empty):
    assert EncryptionDesBase64.decode(empty, "bad key") is empty
    assert EncryptionDesBase64.key_store == {}


def test_des_cache_fills_once_and_only_on_success(fresh_stores):
    EncryptionDesBase64.encode(b"a", KEY)
    cipher = EncryptionDesBase64.key_store[KEY]
    EncryptionDesBase64.decode(EncryptionDesBase64.encode(b"b", KEY), KEY)
    assert list(EncryptionDesBase64.key_store) == [KEY] and EncryptionDesBase64.key_store[KEY] is cipher
    with pytest.raises(ValueError):
        EncryptionDesBase64.encode(b"a", "seven77")
    with pytest.raises(ValueError):
        EncryptionDesBase64.encode(b"a", "密码密码")  # four characters, twelve bytes
    assert list(EncryptionDesBase64.key_store) == [KEY]


def test_des_key_is_utf8_of_eight_bytes(fresh_stores):
    key = "éééé"  # four characters, eight bytes in UTF-8
    assert EncryptionDesBase64.decode(EncryptionDesBase64.encode(b"pw", key), key) == b"pw"
    assert list(EncryptionDesBase64.key_store) == [key]


@pytest.mark.parametrize("call, exc", [
    (lambda: EncryptionDesBase64.encode(b"x", b"corvane8"), AttributeError),
    (lambda: EncryptionDesBase64.encode("text", KEY), TypeError),
    (lambda: EncryptionDesBase64.encode(b"x", ["unhashable"]), TypeError),
    (lambda: EncryptionDesBase64.encode(b"x"), TypeError),
    (lambda: EncryptionDesBase64.encode(b"x", KEY, b"y"), TypeError),
    (lambda: EncryptionDesBase64.decode(b"Zm9v", KEY), ValueError),          # 3 bytes: not a block
    (lambda: EncryptionDesBase64.decode(b"Zm9", KEY), binascii.Error),       # wrong padding
    (lambda: EncryptionDesBase64.decode(b"!!!!", KEY), ValueError),          # decodes to no bytes
    (lambda: EncryptionDesBase64.decode(b"x", b"corvane8"), AttributeError),
])
def test_des_failures(call, exc):
    with pytest.raises(exc):
        call()


def test_rsa_round_trip_and_random_padding(fresh_stores, rsa_keys):
    pub, pri, _ = rsa_keys
    one, two = EncryptionRsaBase64.encode(b"secret", pub), EncryptionRsaBase64.encode(data=b"secret", pub_key=pub)
    assert one != two
    assert len(base64.b64decode(one)) == 128
    assert EncryptionRsaBase64.decode(one, pri) == EncryptionRsaBase64.decode(two, pri_key=pri) == b"secret"
    assert EncryptionRsaBase64.decode(EncryptionRsaBase64.encode(b"", pub), pri) == b""
    # Public and private ciphers live side by side under their own key texts.
    assert list(EncryptionRsaBase64.key_store) == [pub, pri]


def test_rsa_wrong_key_gives_error_text(fresh_stores, rsa_keys):
    pub, _, other = rsa_keys
    assert EncryptionRsaBase64.decode(EncryptionRsaBase64.encode(b"secret", pub), other) == "ERROR"


def test_rsa_payload_limits(fresh_stores, rsa_keys):
    pub, pri, _ = rsa_keys
    assert EncryptionRsaBase64.decode(EncryptionRsaBase64.encode(b"x" * 117, pub), pri) == b"x" * 117
    with pytest.raises(ValueError):
        EncryptionRsaBase64.encode(b"x" * 118, pub)
    with pytest.raises(ValueError):
        EncryptionRsaBase64.decode(base64.b64encode(b"\x01" * 127), pri)


def test_rsa_bad_key_leaves_no_entry(fresh_stores):
    with pytest.raises(ValueError):
        EncryptionRsaBase64.encode(b"x", "not a key")
    assert EncryptionRsaBase64.key_store == {}
