"""Payload compression codecs: none, snappy (raw), gzip and LZ4 frame, each
present only when its library imports."""
import gzip
import inspect
import json
import zlib

import lz4.frame
import pytest
import snappy

from corvane.mod.tradeapi.sdk.common import compress
from corvane.mod.tradeapi.sdk.common.compress import (GzipCompress, Lz4Compress, NoneCompress, SnappyCompress,
                                                       compress_facory)
from corvane.mod.tradeapi.sdk.common.enums import CompressType

CODECS = [SnappyCompress, GzipCompress, Lz4Compress]
SAMPLE = "行情 tick 12.5;".encode() * 40


def masked(stream):
    """A gzip stream with its modification time zeroed."""
    return stream[:4] + b"\x00" * 4 + stream[8:]


def test_registry_and_classes():
    assert list(compress.support_compress.items()) == [
        (CompressType.Normal, NoneCompress), (CompressType.Snappy, SnappyCompress),
        (CompressType.Zip, GzipCompress), (CompressType.LZ, Lz4Compress)]
    assert compress_facory(CompressType.Zip) is GzipCompress
    assert compress_facory(compress_type=CompressType.Normal) is NoneCompress
    assert SnappyCompress.__bases__ == (NoneCompress,)
    assert GzipCompress.__bases__ == Lz4Compress.__bases__ == NoneCompress.__bases__ == (object,)
    assert NoneCompress.__doc__ == "Abstract base class for data compress.\n    "
    assert GzipCompress.__doc__ == "Abstract base class for data compress.\n        "
    assert SnappyCompress.__doc__.startswith("Abstract base class for snappy compress.\n        ")
    assert SnappyCompress.__doc__.count("\n        ") == 3 and SnappyCompress.__doc__.endswith("\n        ")
    assert Lz4Compress.__doc__.startswith("Abstract base class for data compress.\n        ")
    assert Lz4Compress.__doc__.count("\n        ") == 2 and Lz4Compress.__doc__.endswith("\n        ")
    assert (compress.snappy, compress.gzip, compress.lz4) == (snappy, gzip, lz4)


@pytest.mark.parametrize("key", [0, 3, CompressType.Normal.value, "Zip", None])
def test_factory_rejects_unregistered(key):
    with pytest.raises(KeyError):
        compress_facory(key)


@pytest.mark.parametrize("cls, op, sig", [
    (NoneCompress, "compress", "(data, encoding='utf-8')"),
    (NoneCompress, "uncompress", "(data, decoding=None)"),
    (SnappyCompress, "uncompress", "(data, encoding='utf-8')"),
    (GzipCompress, "uncompress", "(data, decoding=None)"),
    (Lz4Compress, "compress", "(data, encoding='utf-8')"),
])
def test_signatures(cls, op, sig):
    assert str(inspect.signature(getattr(cls, op))) == sig


def test_none_codec():
    raw = b"abc"
    assert NoneCompress.compress("abc") == b"abc" and NoneCompress.compress(raw) is raw
    assert NoneCompress.compress("\u00e9", "latin-1") == b"\xe9"
    assert NoneCompress.compress(data="\u00e9", encoding="utf-8") == b"\xc3\xa9"
    assert NoneCompress.uncompress(raw) is raw and NoneCompress.uncompress(raw, "") is raw
    assert NoneCompress.uncompress(raw, decoding="utf-8") == "abc"
    obj = object()
    assert NoneCompress.compress(obj) is obj


# Library vectors: snappy's raw format is the length varint then literals;
# an LZ4 frame starts with its magic number.
@pytest.mark.parametrize("cls, data, stream", [
    (SnappyCompress, b"hello", b"\x05\x10hello"),
    (SnappyCompress, b"abc", b"\x03\x08abc"),
    (Lz4Compress, b"hello", b'\x04"M\x18h@\x05\x00\x00\x00\x00\x00\x00\x00a\x05\x00\x00\x80hello\x00\x00\x00\x00'),
    (Lz4Compress, b"", b'\x04"M\x18`@\x82\x00\x00\x00\x00'),
])
def test_library_vectors(cls, data, stream):
    assert cls.compress(data) == stream and cls.uncompress(stream) == data


@pytest.mark.parametrize("data, stream", [
    (b"", b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00"),
    (b"hello", b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcbH\xcd\xc9\xc9\x07\x00\x86\xa6\x106\x05\x00\x00\x00"),
])
def test_gzip_vectors(data, stream):
    out = GzipCompress.compress(data)
    assert masked(out) == stream and GzipCompress.uncompress(out) == data


@pytest.mark.parametrize("cls", CODECS, ids=lambda c: c.__name__)
def test_round_trip(cls):
    assert cls.uncompress(cls.compress(SAMPLE)) == SAMPLE
    assert cls.uncompress(data=cls.compress(data=bytearray(SAMPLE))) == SAMPLE


@pytest.mark.parametrize("cls", [GzipCompress, Lz4Compress], ids=lambda c: c.__name__)
def test_text_round_trip(cls):
    text = SAMPLE.decode()
    assert cls.uncompress(cls.compress(text), "utf-8") == text
    assert cls.uncompress(cls.compress(text, "gb18030"), decoding="gb18030") == text
    assert cls.uncompress(cls.compress(text)) == text.encode()


@pytest.mark.parametrize("empty", [b"", "", None])
@pytest.mark.parametrize("op", ["compress", "uncompress"])
def test_snappy_passes_empty_payloads(monkeypatch, op, empty):
    monkeypatch.setattr(snappy, op, lambda *a: pytest.fail("library called"))
    assert getattr(SnappyCompress, op)(empty) is empty


def test_snappy_second_argument_has_no_effect():
    stream = SnappyCompress.compress(SAMPLE)
    assert SnappyCompress.compress(SAMPLE, "latin-1") == stream
    assert SnappyCompress.uncompress(stream, "latin-1") == SnappyCompress.uncompress(stream, encoding=None) == SAMPLE
    with pytest.raises(TypeError):
        SnappyCompress.uncompress(stream, decoding="utf-8")


def test_gzip_of_empty_is_a_whole_stream():
    out = GzipCompress.compress(b"")
    assert out[:2] == b"\x1f\x8b" and len(out) == 20 and GzipCompress.uncompress(out) == b""


@pytest.mark.parametrize("call, exc", [
    (lambda: SnappyCompress.uncompress(b"\xff\xff\xff"), snappy.UncompressError),
    (lambda: GzipCompress.uncompress(b"not gzip"), gzip.BadGzipFile),
    (lambda: GzipCompress.uncompress(GzipCompress.compress(SAMPLE)[:-4]), EOFError),
    (lambda: Lz4Compress.uncompress(b"\x04\x22\x4d\x18garbage"), RuntimeError),
    (lambda: GzipCompress.compress(5), TypeError),
    (lambda: Lz4Compress.compress(5.5), TypeError),
    (lambda: NoneCompress.compress("x", "no-such-codec"), LookupError),
    (lambda: NoneCompress.compress("\u0100", "latin-1"), UnicodeEncodeError),
    (lambda: GzipCompress.uncompress(GzipCompress.compress(b"\xff"), "utf-8"), UnicodeDecodeError),
    (lambda: NoneCompress.compress(), TypeError),
    (lambda: NoneCompress.uncompress(b"", encoding="utf-8"), TypeError),
    (lambda: GzipCompress.compress(b"", "utf-8", 9), TypeError),
])
def test_failures(call, exc):
    with pytest.raises(exc):
        call()


MISSING = """
import json, sys
sys.modules[sys.argv[1]] = None
from corvane.mod.tradeapi.sdk.common import compress as c
from corvane.mod.tradeapi.sdk.common.enums import CompressType
out = {"classes": [n for n in ("SnappyCompress", "GzipCompress", "Lz4Compress") if hasattr(c, n)],
       "registered": [k.name for k in c.support_compress],
       "modules": [n for n in ("snappy", "gzip", "lz4") if hasattr(c, n)]}
try:
    c.compress_facory(CompressType[sys.argv[2]])
except KeyError:
    out["factory"] = "KeyError"
for cls in c.support_compress.values():
    assert cls.uncompress(cls.compress(b"payload" * 9)) == b"payload" * 9
print(json.dumps(out))
"""


@pytest.mark.parametrize("blocked, member, classes, modules", [
    ("snappy", "Snappy", ["GzipCompress", "Lz4Compress"], ["gzip", "lz4"]),
    ("gzip", "Zip", ["SnappyCompress", "Lz4Compress"], ["snappy", "lz4"]),
    ("lz4.frame", "LZ", ["SnappyCompress", "GzipCompress"], ["snappy", "gzip"]),
])
def test_missing_library_leaves_no_codec(run_python, blocked, member, classes, modules):
    out = json.loads(run_python(MISSING, args=(blocked, member)))
    assert out["classes"] == classes and out["modules"] == modules
    assert out["registered"] == ["Normal"] + [m for m in ("Snappy", "Zip", "LZ") if m != member]
    assert out["factory"] == "KeyError"
