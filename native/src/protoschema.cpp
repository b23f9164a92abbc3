/*
 * Fills a Python module with protobuf descriptors and message classes from a static Schema. A
 * FileDescriptor is made first from the serialized bytes, then enums, then messages, then the
 * classes, each stage using objects the stage before it produced. With protobuf's "python"
 * implementation the descriptors are assembled and linked by hand; with another backend they are
 * looked up in the file descriptor. Both routes store the same module attributes and feed the same
 * class-making loop.
 */
#include "cv/protoschema.hpp"

#include <cctype>
#include <map>
#include <string>

#include "cv/args.hpp"
#include "cv/classbuilder.hpp"
#include "cv/errors.hpp"

namespace cv {
namespace proto {

namespace {

using namespace pybind11::literals;

// Turns a str into bytes one code point per byte, so U+00FF becomes 0xFF. A character above that
// makes encode raise, and the null result passes the error on.
PyObject* b_func(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Sig sig("_b", {"text"});
    PyObject* text;
    if (!sig.parse(args, nargs, kwnames, &text)) return nullptr;
    return PyObject_CallMethod(text, "encode", "s", "latin1");
}

// Not const, because ml_doc is filled in at run time. It must stay static: the function object
// made from an entry keeps a pointer to it.
PyMethodDef b_def[] = {
    {"_b", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(b_func)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The cast to unsigned char matters because toupper is undefined for negative values other than
// EOF, which a signed char can hold.
std::string upper(const char* s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

struct Codes {
    int type, cpp_type;
};

// The type and cpp_type numbers that FieldDescriptor expects. String and Bytes differ in type (9
// and 12) but share cpp_type 9. A kind outside the switch yields zeros.
Codes codes(Kind k) {
    switch (k) {
        case Kind::Enum: return {14, 8};
        case Kind::String: return {9, 9};
        case Kind::Bytes: return {12, 9};
        case Kind::Int32: return {5, 1};
        case Kind::UInt64: return {4, 4};
        case Kind::Bool: return {8, 7};
    }
    return {0, 0};
}

// A missing attribute gives false and leaves no Python error pending, so optional symbol database
// methods can be probed freely.
bool has(py::handle obj, const char* name) { return PyObject_HasAttrString(obj.ptr(), name) == 1; }

// The zero value a field reads as, made the way generated modules make it.
py::object default_value(py::handle b, Kind k) {
    switch (k) {
        case Kind::String: return b(py::str("")).attr("decode")("utf-8");
        case Kind::Bytes: return b(py::str(""));
        case Kind::Bool: return py::bool_(false);
        // Enum, Int32 and UInt64 fields share the integer zero.
        default: return py::int_(0);
    }
}

}  // namespace

void build_schema(py::module_& m, const Schema& schema) {
    b_def[0].ml_doc = signed_doc("_b", "(text)", nullptr);
    m.attr("sys") = py::module_::import("sys");
    chk(PyModule_AddFunctions(m.ptr(), b_def));
    py::object b = m.attr("_b");

    py::object d = py::module_::import("google.protobuf.descriptor");
    py::object message = py::module_::import("google.protobuf.message");
    py::object reflection = py::module_::import("google.protobuf.reflection");
    py::object symbol_database = py::module_::import("google.protobuf.symbol_database");
    m.attr("_descriptor") = d;
    m.attr("_message") = message;
    m.attr("_reflection") = reflection;
    m.attr("_symbol_database") = symbol_database;
    m.attr("descriptor_pb2") = py::module_::import("google.protobuf.descriptor_pb2");

    py::object sym_db = symbol_database.attr("Default")();
    m.attr("_sym_db") = sym_db;

    // True only for the pure Python backend, where descriptors have to be constructed here. It
    // decides the route for enums, for messages and for the linking step.
    const bool direct =
        py::module_::import("google.protobuf.internal.api_implementation").attr("Type")().cast<std::string>() ==
        "python";

    // Latin-1 maps each byte to the code point of the same value, so _b gives back exactly these
    // bytes. The explicit length lets zero bytes inside the data survive.
    py::object text = own(PyUnicode_DecodeLatin1(schema.serialized, static_cast<Py_ssize_t>(schema.serialized_len),
                                                 nullptr));
    // On the upb backend this also adds the file to the default pool.
    py::object file = d.attr("FileDescriptor")("name"_a = schema.file_name, "package"_a = schema.package,
                                               "syntax"_a = "proto3", "serialized_pb"_a = b(text));
    m.attr("DESCRIPTOR") = file;
    if (has(sym_db, "RegisterFileDescriptor")) sym_db.attr("RegisterFileDescriptor")(file);

    std::string pkg = std::string(schema.package) + ".";
    // Enumerations by "Message.Enum", for linking their fields.
    std::map<std::string, py::object> enums;
    for (const Message& msg : schema.messages) {
        for (const Enum& en : msg.enums) {
            // Package "p", message "M" and enum "E" give "p.M.E". The map key below leaves the
            // package out: "M.E".
            std::string full = pkg + msg.name + "." + en.name;
            py::object desc;
            if (direct) {
                py::list values;
                int index = 0;
                for (const EnumValue& v : en.values)
                    values.append(d.attr("EnumValueDescriptor")("name"_a = v.name, "index"_a = index++,
                                                               "number"_a = v.number, "options"_a = py::none(),
                                                               "type"_a = py::none()));
                // The message descriptor does not exist yet, so containing_type starts as None and
                // is filled in by the linking step.
                desc = d.attr("EnumDescriptor")(
                    "name"_a = en.name, "full_name"_a = full, "filename"_a = py::none(), "file"_a = file,
                    "values"_a = values, "containing_type"_a = py::none(), "options"_a = py::none(),
                    "serialized_start"_a = en.serialized_start, "serialized_end"_a = en.serialized_end);
            } else {
                desc = file.attr("message_types_by_name")[py::str(msg.name)].attr("enum_types_by_name")[py::str(
                    en.name)];
            }
            // Message "Foo" with enum "Bar" is stored as _FOO_BAR.
            m.attr(("_" + upper(msg.name) + "_" + upper(en.name)).c_str()) = desc;
            if (has(sym_db, "RegisterEnumDescriptor")) sym_db.attr("RegisterEnumDescriptor")(desc);
            enums[std::string(msg.name) + "." + en.name] = desc;
        }
    }

    // Kept parallel to schema.messages: descs[i] belongs to messages[i], which the linking and
    // class loops rely on.
    std::vector<py::object> descs;
    for (const Message& msg : schema.messages) {
        std::string full = pkg + msg.name;
        py::object desc;
        if (direct) {
            py::list fields;
            int index = 0;
            for (const Field& f : msg.fields) {
                Codes c = codes(f.kind);
                // Field numbers come from position: the first field is 1, the second 2. On this
                // route a message must therefore list its fields in number order without gaps.
                // Enum and containing types start as None; enum_type is linked once the
                // descriptors exist.
                fields.append(d.attr("FieldDescriptor")(
                    "name"_a = f.name, "full_name"_a = full + "." + f.name, "index"_a = index,
                    "number"_a = index + 1, "type"_a = c.type, "cpp_type"_a = c.cpp_type, "label"_a = 1,
                    "has_default_value"_a = false, "default_value"_a = default_value(b, f.kind),
                    "message_type"_a = py::none(), "enum_type"_a = py::none(), "containing_type"_a = py::none(),
                    "is_extension"_a = false, "extension_scope"_a = py::none(), "options"_a = py::none()));
                ++index;
            }
            py::list enum_types;
            // The enum pass has to be complete before this, since Descriptor takes the finished
            // enum descriptors.
            for (const Enum& en : msg.enums) enum_types.append(enums[std::string(msg.name) + "." + en.name]);
            desc = d.attr("Descriptor")(
                "name"_a = msg.name, "full_name"_a = full, "filename"_a = py::none(), "file"_a = file,
                "containing_type"_a = py::none(), "fields"_a = fields, "extensions"_a = py::list(),
                "nested_types"_a = py::list(), "enum_types"_a = enum_types, "options"_a = py::none(),
                "is_extendable"_a = false, "syntax"_a = "proto3", "extension_ranges"_a = py::list(),
                "oneofs"_a = py::list(), "serialized_start"_a = msg.serialized_start,
                "serialized_end"_a = msg.serialized_end);
        } else {
            desc = file.attr("message_types_by_name")[py::str(msg.name)];
        }
        m.attr(("_" + upper(msg.name)).c_str()) = desc;
        descs.push_back(desc);
    }

    // Pool descriptors come linked and their file lists its messages already.
    if (direct) {
        // Second pass for links that could not be set at construction, because message and enum
        // descriptors refer to each other. A field with a null enum_name is skipped; otherwise the
        // name must be that of an enum in the same message, as the key is built from msg.name.
        for (size_t i = 0; i < schema.messages.size(); ++i) {
            const Message& msg = schema.messages[i];
            for (const Field& f : msg.fields)
                if (f.enum_name)
                    descs[i].attr("fields_by_name")[py::str(f.name)].attr("enum_type") =
                        enums[std::string(msg.name) + "." + f.enum_name];
            for (const Enum& en : msg.enums)
                enums[std::string(msg.name) + "." + en.name].attr("containing_type") = descs[i];
        }
        py::object by_name = file.attr("message_types_by_name");
        // Gives the file descriptor the by-name lookup that the other route reads from it.
        for (size_t i = 0; i < schema.messages.size(); ++i) by_name[py::str(schema.messages[i].name)] = descs[i];
    }

    py::object meta = reflection.attr("GeneratedProtocolMessageType");
    py::tuple bases = py::make_tuple(message.attr("Message"));
    const bool register_message = has(sym_db, "RegisterMessage");
    for (size_t i = 0; i < schema.messages.size(); ++i) {
        py::dict ns;
        // The metaclass reads DESCRIPTOR from the namespace to build the field accessors, so it
        // must be there before the call.
        ns["DESCRIPTOR"] = descs[i];
        // Makes the class report the schema's module as its home, not whatever code is running the
        // metaclass.
        ns["__module__"] = py::str(schema.module_name);
        py::object cls = meta(py::str(schema.messages[i].name), bases, ns);
        m.attr(schema.messages[i].name) = cls;
        if (register_message) sym_db.attr("RegisterMessage")(cls);
    }
}

}  // namespace proto
}  // namespace cv
