"""The gateway message schemas: descriptors byte for byte, the module
namespace, wire vectors, and the same results on both protobuf backends."""
import json
import pathlib

import pytest
from google.protobuf import descriptor_pb2, message, message_factory
from google.protobuf.message import DecodeError

from corvane.mod.tradeapi.sdk.protogen import credmsg, envelmsg, loginmsg

S, I32, U64, ENUM, BYTES, BOOL = 9, 5, 4, 14, 12, 8
CONFIRM_ENUM = ".gateway.auth.ProtocolConfirmRsp.EncryptionType"

# (module, file, package, messages: (name, [(field, type)], nested enums), length, record offsets)
SCHEMAS = {
    "credmsg": ("auth.proto", "gateway.auth", [
        ("ProtocolConfirmReq", [], []),
        ("ProtocolConfirmRsp", [("protocol_type", ENUM), ("protocol_content", S), ("compress_type", I32),
                                ("encryption_type", I32)], [("EncryptionType", [("RSA_DES", 0), ("RSA_AES", 1)])]),
        ("ProtocolAuthReq", [("content_pwd", S)], []),
        ("ProtocolAuthRsp", [("code", I32), ("message", S)], []),
        ("ClientAuthReq", [(n, S) for n in ("auth_code", "pc_name", "host_name", "local_ip", "version", "mac",
                                            "bios", "system_info", "disk_no")], []),
        ("ClientAuthRsp", [("code", I32), ("message", S), ("socket_id", U64)], []),
    ], 599, [(28, 48), (51, 261), (263, 301), (303, 351), (354, 524), (526, 591)]),
    "envelmsg": ("meta.proto", "gateway", [
        ("RequestMeta", [("service_name", S), ("method_name", S), ("tracing_key", S), ("method_type", I32),
                         ("context_id", S), ("channel_key", S), ("service_type", I32)], []),
        ("ResponseMeta", [("error_code", I32), ("error_text", BYTES), ("is_last", BOOL), ("method_type", I32),
                          ("context_id", S), ("tracing_key", S), ("service_name", S), ("method_name", S)], []),
        ("PushMeta", [("method_type", I32), ("method_name", S), ("service_name", S)], []),
    ], 448, [(24, 185), (188, 364), (366, 440)]),
    "loginmsg": ("account.proto", "account", [
        ("UserAuthReq", [(n, S) for n in ("client_id", "password", "version", "pc_name", "host_name")], []),
        ("UserAuthRsp", [("client_id", S), ("code", I32), ("message", BYTES), ("permission", S),
                         ("last_version", S), ("url", S), ("expiry_date", S), ("client_key", U64)], []),
    ], 299, [(26, 129), (132, 291)]),
}
MODULES = {"credmsg": credmsg, "envelmsg": envelmsg, "loginmsg": loginmsg}
CPP_TYPE = {S: 9, BYTES: 9, I32: 1, U64: 4, ENUM: 8, BOOL: 7}


def expected_file(name, package, messages):
    f = descriptor_pb2.FileDescriptorProto(name=name, package=package, syntax="proto3")
    for mname, fields, enums in messages:
        m = f.message_type.add(name=mname)
        for number, (fname, ftype) in enumerate(fields, 1):
            fd = m.field.add(name=fname, number=number, label=1, type=ftype)
            if ftype == ENUM:
                fd.type_name = CONFIRM_ENUM
        for ename, values in enums:
            m.enum_type.add(name=ename, value=[{"name": v, "number": n} for v, n in values])
    return f.SerializeToString()


@pytest.mark.parametrize("modname", list(SCHEMAS))
def test_serialized_descriptor_is_exact(modname):
    fname, package, messages, length, offsets = SCHEMAS[modname]
    mod = MODULES[modname]
    raw = mod.DESCRIPTOR.serialized_pb
    assert raw == expected_file(fname, package, messages)
    assert len(raw) == length and raw[-8:] == b"b\x06proto3"
    assert (mod.DESCRIPTOR.name, mod.DESCRIPTOR.package) == (fname, package)
    for (mname, _, _), (start, end) in zip(messages, offsets):
        record = descriptor_pb2.DescriptorProto.FromString(raw[start:end])
        assert record.name == mname
        assert raw[start - 1 - (end - start > 127)] == (end - start) & 0x7F | (0x80 if end - start > 127 else 0)


@pytest.mark.parametrize("at, value", [(48, 0x22), (49, 210 & 0x7F | 0x80), (50, 210 >> 7)])
def test_auth_record_header(at, value):
    assert credmsg.DESCRIPTOR.serialized_pb[at] == value


def test_record_headers_of_meta_and_account():
    meta, account = envelmsg.DESCRIPTOR.serialized_pb, loginmsg.DESCRIPTOR.serialized_pb
    assert meta[21:24] == bytes([0x22, 161 & 0x7F | 0x80, 161 >> 7])
    assert account[24:26] == bytes([0x22, 103])
    assert account[129:132] == bytes([0x22, 159 & 0x7F | 0x80, 159 >> 7])
    assert credmsg.DESCRIPTOR.serialized_pb[219:261] == descriptor_pb2.EnumDescriptorProto(
        name="EncryptionType", value=[{"name": "RSA_DES", "number": 0}, {"name": "RSA_AES", "number": 1}],
    ).SerializeToString()


@pytest.mark.parametrize("modname", list(SCHEMAS))
def test_module_namespace_and_classes(modname):
    fname, package, messages, _, _ = SCHEMAS[modname]
    mod = MODULES[modname]
    names = [m[0] for m in messages]
    extra = ["_PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE"] if modname == "credmsg" else []
    assert sorted(k for k in vars(mod) if not k.startswith("__")) == sorted(
        ["DESCRIPTOR", "_sym_db", "_b", "sys", "_descriptor", "_message", "_reflection", "_symbol_database",
         "descriptor_pb2"] + names + ["_" + n.upper() for n in names] + extra)
    assert list(mod.DESCRIPTOR.message_types_by_name) == names
    assert mod._descriptor.__name__ == "google.protobuf.descriptor"
    assert mod._reflection.__name__ == "google.protobuf.reflection"
    for name, fields, _ in messages:
        cls = getattr(mod, name)
        desc = getattr(mod, "_" + name.upper())
        assert cls.__module__ == modname and cls.__name__ == name
        # The runtime knows this very class as the class of its descriptor.
        assert issubclass(cls, message.Message) and message_factory.GetMessageClass(desc) is cls
        assert cls.DESCRIPTOR is desc and desc.full_name == package + "." + name
        assert mod.DESCRIPTOR.message_types_by_name[name] is desc
        # Singular, optional, implicit presence: label 1 of a proto3 file.
        assert [(f.name, f.number, f.type, f.cpp_type, f.is_repeated, f.is_required, f.has_presence)
                for f in desc.fields] == [(f, i, t, CPP_TYPE[t], False, False, False)
                                          for i, (f, t) in enumerate(fields, 1)]
        assert cls().SerializeToString() == b""
        assert mod._sym_db.GetSymbol(desc.full_name) is cls


def test_nested_enumeration_is_linked():
    enum = credmsg._PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE
    assert credmsg._PROTOCOLCONFIRMRSP.fields_by_name["protocol_type"].enum_type is enum
    assert enum.containing_type is credmsg._PROTOCOLCONFIRMRSP
    assert enum.full_name == "gateway.auth.ProtocolConfirmRsp.EncryptionType"
    assert [(v.name, v.number) for v in enum.values] == [("RSA_DES", 0), ("RSA_AES", 1)]
    assert credmsg.ProtocolConfirmRsp.RSA_AES == 1 and credmsg.ProtocolConfirmRsp.EncryptionType.Name(0) == "RSA_DES"


@pytest.mark.parametrize("make, wire", [
    (lambda: credmsg.ProtocolConfirmRsp(protocol_type=1), "0801"),
    (lambda: credmsg.ProtocolConfirmRsp(protocol_type=0, compress_type=0), ""),
    (lambda: credmsg.ProtocolConfirmRsp(protocol_content="k", compress_type=2, encryption_type=3),
     "12016b" "1802" "2003"),
    (lambda: credmsg.ProtocolAuthReq(content_pwd="pw"), "0a027077"),
    (lambda: credmsg.ClientAuthReq(auth_code="a", disk_no="d"), "0a0161" "4a0164"),
    (lambda: credmsg.ClientAuthRsp(socket_id=2 ** 63), "18" "80808080808080808001"),
    (lambda: credmsg.ClientAuthRsp(code=-1), "08" "ffffffffffffffffff01"),
    (lambda: envelmsg.RequestMeta(service_name="rpc.account"), "0a0b" + b"rpc.account".hex()),
    (lambda: envelmsg.RequestMeta(method_type=4, service_type=1, channel_key="9"), "2004" "320139" "3801"),
    (lambda: envelmsg.ResponseMeta(error_code=0), ""),
    (lambda: envelmsg.ResponseMeta(service_name="x", is_last=True, error_text=b"\xe9"), "1201e9" "1801" "3a0178"),
    (lambda: envelmsg.PushMeta(service_name="x", method_type=1), "0801" "1a0178"),
    (lambda: loginmsg.UserAuthReq(client_id="u", host_name="h"), "0a0175" "2a0168"),
    (lambda: loginmsg.UserAuthRsp(code=2, message=b"ok"), "1002" "1a026f6b"),
    (lambda: loginmsg.UserAuthRsp(client_key=2 ** 64 - 1), "40" "ffffffffffffffffff01"),
    (lambda: loginmsg.UserAuthRsp(client_key=0), ""),
])
def test_wire_vectors(make, wire):
    msg = make()
    raw = msg.SerializeToString()
    assert raw.hex() == wire
    assert type(msg).FromString(raw) == msg


@pytest.mark.parametrize("make, field, value", [
    (credmsg.ClientAuthRsp, "socket_id", 2 ** 64 - 1),
    (loginmsg.UserAuthRsp, "client_key", 2 ** 63),
    (envelmsg.ResponseMeta, "error_text", "失败".encode()),
    (envelmsg.ResponseMeta, "error_code", -2 ** 31),
])
def test_values_survive_round_trip(make, field, value):
    again = make.FromString(make(**{field: value}).SerializeToString())
    assert getattr(again, field) == value


@pytest.mark.parametrize("call, exc", [
    (lambda: credmsg.ClientAuthRsp(socket_id=-1), ValueError),
    (lambda: credmsg.ClientAuthRsp(socket_id=2 ** 64), ValueError),
    (lambda: envelmsg.ResponseMeta(error_text="text"), TypeError),
    (lambda: loginmsg.UserAuthReq(client_id=5), TypeError),
    (lambda: credmsg.ProtocolConfirmRsp(nope=1), ValueError),
    (lambda: loginmsg.UserAuthRsp.FromString(b"\x0a\x05ab"), DecodeError),
    (lambda: credmsg._b("\u0100"), UnicodeEncodeError),
])
def test_failures(call, exc):
    with pytest.raises(exc):
        call()


def test_b_is_latin1():
    assert credmsg._b("\x00\xff") == b"\x00\xff" and envelmsg._b(text="ab") == b"ab"


PROBE = (pathlib.Path(__file__).parent / "schema_probe.py").read_text()


def probe_here():
    ns = {"__name__": "probe"}
    exec(PROBE, ns)
    return json.loads(json.dumps(ns["summary"]()))


def test_both_backends_give_the_same_modules(run_python):
    here = probe_here()
    there = json.loads(run_python(PROBE, env={"PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION": "python"}))
    assert there.pop("backend") == "python"
    here.pop("backend")
    assert there == here
    assert here["enum_link"] is True
    for modname in SCHEMAS:
        assert here[modname]["in_pool"] is True
        assert all(m["registered"] and m["descriptor_is_attr"] and m["empty"] == ""
                   for m in here[modname]["messages"].values())


CLASH = """
import sys
from google.protobuf import descriptor_pb2, descriptor_pool
# Another "account.proto" already in the default pool: the schema cannot be added.
descriptor_pool.Default().Add(descriptor_pb2.FileDescriptorProto(name="account.proto", package="other"))
try:
    from corvane.mod.tradeapi.sdk.protogen import loginmsg
except Exception as exc:
    print(type(exc).__name__, "loginmsg" in sys.modules)
else:
    print("imported")
"""


def test_runtime_error_fails_the_import(run_python):
    # The upb pool refuses a second, different file of the same name.
    out = run_python(CLASH, env={"PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION": "upb"}).split()
    assert out == ["TypeError", "False"]
