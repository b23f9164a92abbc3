// corvane.mod.tradeapi.sdk.protogen.loginmsg: the user authentication
// messages of "account.proto" (package account), built at import.
#include "cv/cv.hpp"
#include "cv/protoschema.hpp"

namespace py = pybind11;
using cv::proto::Kind;

namespace {

// The serialized file descriptor of "account.proto", one byte per character.
const char kSerialized[] =
    "\012\015account.proto\022\007account"
    "\"g\012\013UserAuthReq\022\021\012\011client_id\030\001 \001(\011\022\020\012\010password\030\002 \001"
    "(\011\022\017\012\007version\030\003 \001(\011\022\017\012\007pc_name\030\004 \001(\011\022\021\012\011"
    "host_name\030\005 \001(\011"
    "\"\237\001\012\013UserAuthRsp\022\021\012\011client_id\030\001 \001(\011\022\014\012\004code\030\002"
    " \001(\005\022\017\012\007message\030\003 \001(\014\022\022\012\012permission\030\004 \001(\011\022\024"
    "\012\014last_version\030\005 \001(\011\022\013\012\003url\030\006 \001(\011\022\023\012\013expiry_da"
    "te\030\007 \001(\011\022\022\012\012client_key\030\010 \001(\004b\006proto3";

}  // namespace

// Pairs the raw account descriptor with a table of its two messages, which must name the same
// fields, in field-number order and with the same types. In UserAuthRsp, message is Bytes and
// client_key an unsigned 64-bit integer, as their type codes 12 and 4 in the descriptor require.
CV_MODULE(loginmsg, m) {
    const Kind S = Kind::String;
    // The body ranges follow from the encoding: 24 bytes of file name and package plus a two-byte
    // header put UserAuthReq at 26, and its 103 bytes end at 129. UserAuthRsp has 159 bytes, hence
    // a two-byte length, and spans 132 to 291.
    cv::proto::build_schema(
        m, {"loginmsg", "account.proto", "account", kSerialized, sizeof(kSerialized) - 1,
            {
                {"UserAuthReq",
                 {{"client_id", S}, {"password", S}, {"version", S}, {"pc_name", S}, {"host_name", S}},
                 {},
                 26,
                 129},
                {"UserAuthRsp",
                 {{"client_id", S},
                  {"code", Kind::Int32},
                  {"message", Kind::Bytes},
                  {"permission", S},
                  {"last_version", S},
                  {"url", S},
                  {"expiry_date", S},
                  {"client_key", Kind::UInt64}},
                 {},
                 132,
                 291},
            }});
}
