// `_b(text)` of the protogen modules: text to bytes, one byte per character.
// Set after cv::proto::build_schema, whose own `_b` words a wrong call in C
// forms; this one binds its parameter as a Python function would.
#pragma once

#include "cv/cv.hpp"

namespace protogen {

inline PyObject* text_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("_b", {"text"});
    PyObject* text;
    if (!sig.parse(args, nargs, kwnames, &text)) return nullptr;
    return PyObject_CallMethod(text, "encode", "s", "latin1");
}

inline PyMethodDef text_bytes_def[] = {
    {"_b", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(text_bytes)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline void replace_b(pybind11::module_& m) {
    text_bytes_def[0].ml_doc = cv::signed_doc("_b", "(text)", nullptr);
    cv::chk(PyModule_AddFunctions(m.ptr(), text_bytes_def));
}

}  // namespace protogen
