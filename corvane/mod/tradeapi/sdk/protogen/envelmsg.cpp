// corvane.mod.tradeapi.sdk.protogen.envelmsg: the call metadata messages of
// "meta.proto" (package gateway), built at import.
#include "cv/cv.hpp"
#include "cv/protoschema.hpp"

namespace py = pybind11;
using cv::proto::Kind;

namespace {

// The serialized file descriptor of "meta.proto", one byte per character.
const char kSerialized[] =
    "\012\012meta.proto\022\007gateway"
    "\"\241\001\012\013RequestMeta\022\024\012\014service_name\030\001 \001(\011\022\023\012\013method_na"
    "me\030\002 \001(\011\022\023\012\013tracing_key\030\003 \001(\011\022\023\012\013method_type\030\004"
    " \001(\005\022\022\012\012context_id\030\005 \001(\011\022\023\012\013channel_key\030\006 \001(\011\022"
    "\024\012\014service_type\030\007 \001(\005"
    "\"\260\001\012\014ResponseMeta\022\022\012\012error_code\030\001 \001(\005\022\022\012\012error_text"
    "\030\002 \001(\014\022\017\012\007is_last\030\003 \001(\010\022\023\012\013method_type\030\004 \001("
    "\005\022\022\012\012context_id\030\005 \001(\011\022\023\012\013tracing_key\030\006 \001(\011\022\024"
    "\012\014service_name\030\007 \001(\011\022\023\012\013method_name\030\010 \001(\011"
    "\"J\012\010PushMeta\022\023\012\013method_type\030\001 \001(\005\022\023\012\013method_name\030\002 "
    "\001(\011\022\024\012\014service_name\030\003 \001(\011b\006proto3";

}  // namespace

// Describes the three metadata messages in a table beside the raw descriptor, and the two have to
// agree. A field name shared by the messages need not have the same number: method_type is 4 in
// RequestMeta and ResponseMeta but 1 in PushMeta, and service_name is 1, 7 and 3. Each list
// follows its own message's numbering, so its order can't be copied from a neighbour.
CV_MODULE(envelmsg, m) {
    const Kind S = Kind::String, I32 = Kind::Int32;
    // The closing pair of each entry bounds the message body in kSerialized, past tag and length.
    // File name and package fill 21 bytes; RequestMeta's 161 bytes need a two-byte length, so it
    // spans 24 to 185 and ResponseMeta starts at 188. PushMeta, 74 bytes, needs one length byte
    // and starts at 366.
    cv::proto::build_schema(
        m, {"envelmsg", "meta.proto", "gateway", kSerialized, sizeof(kSerialized) - 1,
            {
                {"RequestMeta",
                 {{"service_name", S},
                  {"method_name", S},
                  {"tracing_key", S},
                  {"method_type", I32},
                  {"context_id", S},
                  {"channel_key", S},
                  {"service_type", I32}},
                 {},
                 24,
                 185},
                {"ResponseMeta",
                 {{"error_code", I32},
                  {"error_text", Kind::Bytes},
                  {"is_last", Kind::Bool},
                  {"method_type", I32},
                  {"context_id", S},
                  {"tracing_key", S},
                  {"service_name", S},
                  {"method_name", S}},
                 {},
                 188,
                 364},
                {"PushMeta", {{"method_type", I32}, {"method_name", S}, {"service_name", S}}, {}, 366, 440},
            }});
}
