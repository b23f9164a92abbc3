// Protobuf message schemas built at import from a serialized file
// descriptor, with the protobuf Python runtime (never the C++ library).
//
// Where the runtime lets descriptors be created directly (the pure-Python
// backend), the module builds the file, enumeration, field and message
// descriptors one by one, links them and registers them with the default
// symbol database. The upb backend refuses directly-created descriptors: there
// the same serialized bytes go into the default pool, the descriptors are
// taken from it, and the classes are made from those. Either way the module
// ends with the same names, the same `__module__` and the same bytes.
//
// The module namespace gets `sys`, `_b`, `_descriptor`, `_message`,
// `_reflection`, `_symbol_database`, `descriptor_pb2`, `_sym_db`,
// `DESCRIPTOR`, one `_<MESSAGE>_<ENUM>` per nested enumeration, one
// `_<MESSAGE>` per message descriptor and one class per message.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace cv {
namespace proto {
namespace py = pybind11;

// Field type codes of descriptor.proto (type, cpp_type).
enum class Kind { Enum, String, Bytes, Int32, UInt64, Bool };

struct Field {
    const char* name;
    Kind kind;
    const char* enum_name = nullptr;  // nested enumeration of the same message
};

struct EnumValue {
    const char* name;
    int number;
};

struct Enum {
    const char* name;
    std::vector<EnumValue> values;
    int serialized_start, serialized_end;
};

struct Message {
    const char* name;
    std::vector<Field> fields;  // numbered 1, 2, ... in this order
    std::vector<Enum> enums;
    int serialized_start, serialized_end;
};

struct Schema {
    const char* module_name;  // the classes' __module__
    const char* file_name;
    const char* package;
    const char* serialized;  // the serialized file descriptor
    std::size_t serialized_len;
    std::vector<Message> messages;
};

// Runs the whole import of a schema module into `m`.
void build_schema(py::module_& m, const Schema& schema);

}  // namespace proto
}  // namespace cv
