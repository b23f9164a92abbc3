// corvane.mod.tradeapi.sdk.common.enums: the codes of the broker-gateway
// protocol. Plain Enum classes with integer values, so a member equals
// neither its integer nor a member of another enumeration.
#include "cv/cv.hpp"

#include <initializer_list>
#include <utility>

namespace py = pybind11;

namespace {

// Members are added in list order, which is the order in which iterating the enumeration yields
// them. Within one enumeration, names must differ and so should values: Enum turns a second name
// for the same value into an alias of the first.
py::object make_enum(py::module_& m, py::handle base, const char* name,
                     std::initializer_list<std::pair<const char*, int>> members) {
    cv::ClassDef def(name);
    def.base(base);
    for (const auto& mb : members) def.attr(mb.first, py::int_(mb.second));
    return def.build(m);
}

}  // namespace

CV_MODULE(enums, m) {
    py::object base = cv::import_from("enum", "Enum");
    m.attr("Enum") = base;
    m.attr("CompressType") = make_enum(m, base, "CompressType", {{"Normal", 0}, {"Snappy", 1}, {"Zip", 2}, {"LZ", 3}});
    m.attr("ProtocolType") = make_enum(m, base, "ProtocolType", {{"Json", 0}, {"Protobuf", 1}, {"Binary", 2}});
    // These members are the keys of `support_encryption` in the encryption module, which looks
    // four of them up by name at import, so renaming one of those breaks that import.
    m.attr("EncryptionType") = make_enum(
        m, base, "EncryptionType",
        {{"Normal", 0}, {"Base64", 1}, {"RsaBase64", 2}, {"DesBase64", 3}, {"AesBase64", 4}});
    // The names are spelled as Python callers must write them, including the lower-case `kill`;
    // `NONE` is in capitals because PacketType.None would be a syntax error.
    m.attr("PacketType") = make_enum(m, base, "PacketType",
                                     {{"NONE", 0},
                                      {"ProtocolConfirm", 1},
                                      {"ProtocolAuth", 2},
                                      {"Auth", 3},
                                      {"Login", 4},
                                      {"Logout", 5},
                                      {"Heartbeat", 6},
                                      {"Request", 7},
                                      {"Response", 8},
                                      {"Push", 9},
                                      {"Notice", 10},
                                      {"Upload", 11},
                                      {"kill", 12}});
}
