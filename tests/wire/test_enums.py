"""The gateway codes: plain enumerations with integer values."""
import enum

import pytest

from corvane.mod.tradeapi.sdk.common import enums
from corvane.mod.tradeapi.sdk.common.enums import CompressType, EncryptionType, PacketType, ProtocolType

TABLES = {
    CompressType: [("Normal", 0), ("Snappy", 1), ("Zip", 2), ("LZ", 3)],
    ProtocolType: [("Json", 0), ("Protobuf", 1), ("Binary", 2)],
    EncryptionType: [("Normal", 0), ("Base64", 1), ("RsaBase64", 2), ("DesBase64", 3), ("AesBase64", 4)],
    PacketType: [("NONE", 0), ("ProtocolConfirm", 1), ("ProtocolAuth", 2), ("Auth", 3), ("Login", 4),
                 ("Logout", 5), ("Heartbeat", 6), ("Request", 7), ("Response", 8), ("Push", 9), ("Notice", 10),
                 ("Upload", 11), ("kill", 12)],
}


@pytest.mark.parametrize("cls", list(TABLES), ids=lambda c: c.__name__)
def test_members_in_value_order(cls):
    assert [(m.name, m.value) for m in cls] == TABLES[cls]
    assert type(cls) is enum.EnumType and cls.__bases__ == (enum.Enum,)
    assert not issubclass(cls, int)
    assert cls.__module__ == enums.__name__
    for name, value in TABLES[cls]:
        assert cls(value) is cls[name] and cls[name] != value


def test_module_namespace():
    assert enums.Enum is enum.Enum
    assert not hasattr(enums, "__all__")
    assert [k for k in vars(enums) if not k.startswith("__")] == [
        "Enum", "CompressType", "ProtocolType", "EncryptionType", "PacketType"]


def test_members_of_different_classes_differ():
    assert CompressType.Normal != EncryptionType.Normal
    assert CompressType.Zip != 2 and {CompressType.Zip: 1}.get(2) is None
    assert {CompressType.Normal: 1}.get(EncryptionType.Normal) is None


@pytest.mark.parametrize("call, exc", [
    (lambda: EncryptionType(5), ValueError),
    (lambda: PacketType(13), ValueError),
    (lambda: CompressType("Zip"), ValueError),
    (lambda: PacketType["Kill"], KeyError),
    (lambda: CompressType["lz"], KeyError),
])
def test_unknown_codes(call, exc):
    with pytest.raises(exc):
        call()
