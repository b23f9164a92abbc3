"""Everything observable about the three schema modules, as JSON-ready data,
so the two protobuf backends can be compared. Run as a script it prints it."""
import json


def summary():
    from google.protobuf import descriptor_pool, symbol_database
    from google.protobuf.internal import api_implementation

    from corvane.mod.tradeapi.sdk.protogen import credmsg, envelmsg, loginmsg

    pool = descriptor_pool.Default()
    sym_db = symbol_database.Default()
    out = {"backend": api_implementation.Type()}
    for mod in (credmsg, envelmsg, loginmsg):
        names = sorted(k for k in vars(mod) if not k.startswith("__"))
        file = mod.DESCRIPTOR
        info = {
            "names": names,
            "file": [file.name, file.package, file.serialized_pb.hex()],
            "in_pool": pool.FindFileByName(file.name).serialized_pb == file.serialized_pb,
            "message_types": list(file.message_types_by_name),
            "messages": {},
        }
        for name, desc in file.message_types_by_name.items():
            cls = getattr(mod, name)
            fields = [[f.name, f.number, f.type, f.cpp_type, f.is_repeated, f.is_required, f.has_presence,
                       f.has_default_value, f.default_value
                       if not isinstance(f.default_value, bytes) else "b:" + f.default_value.hex(),
                       f.enum_type.full_name if f.enum_type else None] for f in desc.fields]
            info["messages"][name] = {
                "module": cls.__module__,
                "qualname": cls.__qualname__,
                "descriptor_is_attr": cls.DESCRIPTOR is desc is getattr(mod, "_" + name.upper()),
                "full_name": desc.full_name,
                "fields": fields,
                "enums": [[e.full_name, [[v.name, v.number] for v in e.values],
                           e.containing_type is desc] for e in desc.enum_types],
                "empty": cls().SerializeToString().hex(),
                "registered": sym_db.GetSymbol(desc.full_name) is cls
                and pool.FindMessageTypeByName(desc.full_name) is desc,
            }
        out[mod.__name__.rsplit(".", 1)[1]] = info
    enum = credmsg._PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE
    out["enum_link"] = (credmsg._PROTOCOLCONFIRMRSP.fields_by_name["protocol_type"].enum_type is enum
                        and enum.containing_type is credmsg._PROTOCOLCONFIRMRSP)
    out["vectors"] = [
        credmsg.ProtocolConfirmRsp(protocol_type=credmsg.ProtocolConfirmRsp.RSA_AES).SerializeToString().hex(),
        credmsg.ClientAuthRsp(socket_id=2 ** 63, code=-1).SerializeToString().hex(),
        envelmsg.ResponseMeta(service_name="x", error_text=b"\xe9").SerializeToString().hex(),
        loginmsg.UserAuthRsp(client_key=2 ** 64 - 1).SerializeToString().hex(),
    ]
    return out


if __name__ == "__main__":
    print(json.dumps(summary()))
