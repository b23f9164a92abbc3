// corvane.mod.tradeapi.sdk.protogen.wireframe: the typed-message frame.
// A frame is N (uint32, little-endian: the name's length plus its NUL), the
// message's full type name, a NUL, then the serialized message to the end.
#include "cv/cv.hpp"
#include "cv/thunks.hpp"

#include <cstdint>
#include <cstring>

namespace py = pybind11;

namespace {

// Names and constants shared by encode and decode, set once at import before either function can
// be called, and not released here.
PyObject* N_SerializeToString;
PyObject* N_DESCRIPTOR;
PyObject* N_full_name;
PyObject* N_from_bytes;
PyObject* N_encode;
PyObject* S_little;
PyObject* S_utf8;
PyObject* int_type;

// hot path: the frame codec of every message (one-argument thunks, no binder)
// The frame is built in one buffer: the payload is copied once, from the
// serializer's bytes into the frame.
PyObject* encode(PyObject*, PyObject* s) {
    CV_TRY
    py::object payload = cv::own(PyObject_CallMethodNoArgs(s, N_SerializeToString));
    py::object desc = cv::own(PyObject_GetAttr(s, N_DESCRIPTOR));
    py::object full_name = cv::own(PyObject_GetAttr(desc.ptr(), N_full_name));
    // Declared outside the branch because name may point into this object's buffer, which must
    // live until the copy below.
    py::object name_bytes;
    const char* name;
    Py_ssize_t name_len;
    if (PyUnicode_Check(full_name.ptr())) {
        // The UTF-8 buffer belongs to the str, so full_name has to stay alive while name is used.
        name = PyUnicode_AsUTF8AndSize(full_name.ptr(), &name_len);
        if (!name) throw py::error_already_set();
    } else {
        // Whatever the runtime hands back, encoded the way str.encode would.
        name_bytes = cv::own(PyObject_CallMethodOneArg(full_name.ptr(), N_encode, S_utf8));
        if (!PyBytes_Check(name_bytes.ptr())) {
            PyErr_SetString(PyExc_TypeError, "full_name did not encode to bytes");
            throw py::error_already_set();
        }
        name = PyBytes_AS_STRING(name_bytes.ptr());
        name_len = PyBytes_GET_SIZE(name_bytes.ptr());
    }
    if (!PyBytes_Check(payload.ptr())) {
        PyErr_Format(PyExc_TypeError, "SerializeToString() returned %.200s, not bytes", Py_TYPE(payload.ptr())->tp_name);
        throw py::error_already_set();
    }
    // Checked before the narrowing cast, which would otherwise wrap the length and write a wrong
    // prefix.
    if (static_cast<uint64_t>(name_len) + 1 > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "type name too long for a frame");
        throw py::error_already_set();
    }
    const uint32_t n = static_cast<uint32_t>(name_len) + 1;
    const Py_ssize_t plen = PyBytes_GET_SIZE(payload.ptr());
    // The buffer starts uninitialised; prefix, name, NUL and payload together fill it exactly. For
    // gateway.RequestMeta the name has 19 bytes, so n is 20 and the payload starts at offset 24.
    PyObject* out = PyBytes_FromStringAndSize(nullptr, 4 + static_cast<Py_ssize_t>(n) + plen);
    if (!out) throw py::error_already_set();
    auto* p = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out));
    // Shifting byte by byte gives little-endian order on any host.
    p[0] = static_cast<unsigned char>(n);
    p[1] = static_cast<unsigned char>(n >> 8);
    p[2] = static_cast<unsigned char>(n >> 16);
    p[3] = static_cast<unsigned char>(n >> 24);
    std::memcpy(p + 4, name, static_cast<size_t>(name_len));
    p[4 + name_len] = 0;
    std::memcpy(p + 4 + n, PyBytes_AS_STRING(payload.ptr()), static_cast<size_t>(plen));
    return out;
    CV_CATCH(nullptr)
}

// Skips the prefix and the name and returns the rest, without looking at the name. Exact bytes are
// read directly; subclasses and other types take the slicing path, so their own slicing applies
// and decides the result's type.
PyObject* decode(PyObject*, PyObject* s) {
    CV_TRY
    if (PyBytes_CheckExact(s)) {
        const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(s));
        const Py_ssize_t len = PyBytes_GET_SIZE(s);
        uint64_t n = 0;
        // Input shorter than four bytes yields a number from what is there, as from_bytes would.
        // The 64-bit n keeps 4 + n from overflowing.
        for (Py_ssize_t i = 0; i < 4 && i < len; ++i) n |= static_cast<uint64_t>(p[i]) << (8 * i);
        const uint64_t start = 4 + n;
        // Slicing past the end gives empty bytes, not an error. A frame with an empty payload
        // lands here too, with start equal to len.
        if (start >= static_cast<uint64_t>(len)) return PyBytes_FromStringAndSize(nullptr, 0);
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p) + start, len - static_cast<Py_ssize_t>(start));
    }
    // Anything else goes the interpreter's way: s[:4] read as an unsigned
    // little-endian integer, then s[4 + N:].
    py::object head = cv::own(PySequence_GetSlice(s, 0, 4));
    py::object n = cv::own(PyObject_CallMethodObjArgs(int_type, N_from_bytes, head.ptr(), S_little, nullptr));
    Py_ssize_t skip = PyLong_AsSsize_t(n.ptr());
    // -1 alone can't tell a failed conversion from a value, so the error indicator decides.
    if (skip == -1 && PyErr_Occurred()) throw py::error_already_set();
    return PySequence_GetSlice(s, 4 + skip, PY_SSIZE_T_MAX);
    CV_CATCH(nullptr)
}

// Static and writable: import fills in the null entries, and the function objects keep pointing at
// this table.
PyMethodDef methods[] = {
    {"encode", nullptr, METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"decode", nullptr, METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// encode and decode take a single object, while the table's flags promise the fastcall form with
// keywords; the thunk bridges the two.
PyCFunction one_positional(PyCFunction fn, const char* name) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(cv::onearg_thunk(fn, name, "s")));
}

}  // namespace

// The table has to be complete before PyModule_AddFunctions makes callable functions from it.
CV_MODULE(wireframe, m) {
    N_SerializeToString = cv::intern("SerializeToString");
    N_DESCRIPTOR = cv::intern("DESCRIPTOR");
    N_full_name = cv::intern("full_name");
    N_from_bytes = cv::intern("from_bytes");
    N_encode = cv::intern("encode");
    S_little = cv::intern("little");
    S_utf8 = cv::intern("utf-8");
    int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    methods[0].ml_meth = one_positional(encode, "encode");
    methods[0].ml_doc = cv::signed_doc("encode", "(s, /)", nullptr);
    methods[1].ml_meth = one_positional(decode, "decode");
    methods[1].ml_doc = cv::signed_doc("decode", "(s, /)", nullptr);
    cv::chk(PyModule_AddFunctions(m.ptr(), methods));
}
