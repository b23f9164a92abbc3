// Calls from C as Python code makes them: positional and keyword arguments
// on one stack (no tuple or dict per call), and framework class methods on
// hot paths.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "cv/errors.hpp"

namespace cv {
namespace py = pybind11;

// fn(args...), where the last len(kwnames) of `a` are passed by the names in
// the tuple `kwnames` (nullptr: all positional).
template <typename... A>
py::object call_fn_kw(PyObject* fn, PyObject* kwnames, A... a) {
    PyObject* buf[] = {nullptr, a...};
    Py_ssize_t n = sizeof...(a);
    if (kwnames) n -= PyTuple_GET_SIZE(kwnames);
    return own(PyObject_Vectorcall(fn, buf + 1, static_cast<size_t>(n) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// obj.name(args...) through the ordinary attribute lookup, keywords as above.
template <typename... A>
py::object call_named_kw(PyObject* obj, PyObject* name, PyObject* kwnames, A... a) {
    PyObject* buf[] = {nullptr, obj, a...};
    Py_ssize_t n = 1 + sizeof...(a);
    if (kwnames) n -= PyTuple_GET_SIZE(kwnames);
    return own(PyObject_VectorcallMethod(name, buf + 1, static_cast<size_t>(n) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         kwnames));
}

// fn(args...)
template <typename... A>
py::object call_fn(PyObject* fn, A... a) {
    return call_fn_kw(fn, nullptr, a...);
}

// obj.name(args...)
template <typename... A>
py::object call_named(PyObject* obj, PyObject* name, A... a) {
    return call_named_kw(obj, name, nullptr, a...);
}

// `cls.<name>()` for a class method defined in Python: while the class still
// holds that very classmethod, its function is called with the class, which
// is what the bound method would do, without making one per call.
class ClassMethodCall {
public:
    ClassMethodCall(PyObject* cls, const char* name);
    PyObject* operator()() const;  // new reference, or nullptr with an error

private:
    PyObject* cls_;
    PyObject* name_;
    PyObject* cm_ = nullptr;    // the classmethod found at start-up
    PyObject* func_ = nullptr;  // its __func__
};

// `fn(**mapping)`: any mapping taken the way `**` takes it (keys() and
// __getitem__), and the interpreter's TypeError for anything else.
PyObject* call_unpacked(PyObject* fn, PyObject* mapping);  // new reference, or nullptr

}  // namespace cv
