// corvane.mod.tradeapi.sdk.protogen.credmsg: the gateway handshake messages
// of "auth.proto" (package gateway.auth), built at import.
#include "cv/cv.hpp"
#include "cv/protoschema.hpp"

namespace py = pybind11;
using cv::proto::Kind;

namespace {

// The serialized file descriptor of "auth.proto", one byte per character.
const char kSerialized[] =
    "\012\012auth.proto\022\014gateway.auth"
    "\"\024\012\022ProtocolConfirmReq"
    "\"\322\001\012\022ProtocolConfirmRsp\022F\012\015protocol_type\030\001 \001(\0162/.gateway.auth.Prot"
    "ocolConfirmRsp.EncryptionType\022\030\012\020protocol_content\030\002 \001(\011\022\025\012\015compr"
    "ess_type\030\003 \001(\005\022\027\012\017encryption_type\030\004 \001(\005\"*\012\016EncryptionType"
    "\022\013\012\007RSA_DES\020\000\022\013\012\007RSA_AES\020\001"
    "\"&\012\017ProtocolAuthReq\022\023\012\013content_pwd\030\001 \001(\011"
    "\"0\012\017ProtocolAuthRsp\022\014\012\004code\030\001 \001(\005\022\017\012\007message\030\002 \001"
    "(\011"
    "\"\252\001\012\015ClientAuthReq\022\021\012\011auth_code\030\001 \001(\011\022\017\012\007pc_name\030"
    "\002 \001(\011\022\021\012\011host_name\030\003 \001(\011\022\020\012\010local_ip\030\004 \001(\011\022"
    "\017\012\007version\030\005 \001(\011\022\013\012\003mac\030\006 \001(\011\022\014\012\004bios\030\007"
    " \001(\011\022\023\012\013system_info\030\010 \001(\011\022\017\012\007disk_no\030\011 \001(\011"
    "\"A\012\015ClientAuthRsp\022\014\012\004code\030\001 \001(\005\022\017\012\007message\030\002 \001(\011"
    "\022\021\012\011socket_id\030\003 \001(\004b\006proto3";

}  // namespace

// Gives build_schema the raw descriptor along with a readable table of the same messages, so a
// change to either has to be matched in the other. An entry lists its fields in field-number
// order, then its nested enums, then where its body begins and ends in kSerialized, past the tag
// and length bytes. File name and package take 12 and 14 bytes and two header bytes follow, so
// ProtocolConfirmReq, 20 bytes long, runs from 28 to 48. An edit that changes a length shifts
// every later pair.
CV_MODULE(credmsg, m) {
    const Kind S = Kind::String, I32 = Kind::Int32;
    // sizeof less the closing NUL gives the length, since the descriptor holds a zero byte of its
    // own, the value of RSA_DES, where strlen would stop. A body of 128 bytes or more has a
    // two-byte length: ProtocolConfirmRsp, 210 bytes, starts at 51, three after 48. Its enum's
    // range ends with it at 261.
    cv::proto::build_schema(
        m, {"credmsg", "auth.proto", "gateway.auth", kSerialized, sizeof(kSerialized) - 1,
            {
                {"ProtocolConfirmReq", {}, {}, 28, 48},
                {"ProtocolConfirmRsp",
                 {{"protocol_type", Kind::Enum, "EncryptionType"},
                  {"protocol_content", S},
                  {"compress_type", I32},
                  {"encryption_type", I32}},
                 {{"EncryptionType", {{"RSA_DES", 0}, {"RSA_AES", 1}}, 219, 261}},
                 51,
                 261},
                {"ProtocolAuthReq", {{"content_pwd", S}}, {}, 263, 301},
                {"ProtocolAuthRsp", {{"code", I32}, {"message", S}}, {}, 303, 351},
                {"ClientAuthReq",
                 {{"auth_code", S},
                  {"pc_name", S},
                  {"host_name", S},
                  {"local_ip", S},
                  {"version", S},
                  {"mac", S},
                  {"bios", S},
                  {"system_info", S},
                  {"disk_no", S}},
                 {},
                 354,
                 524},
                {"ClientAuthRsp", {{"code", I32}, {"message", S}, {"socket_id", Kind::UInt64}}, {}, 526, 591},
            }});
}
