// Members that take no argument, or exactly one positionally, called with
// the argument rules and error texts of a Python function rather than
// CPython's C forms ("takes no arguments (1 given)", "takes no keyword
// arguments"): each C function is reached through a METH_FASTCALL |
// METH_KEYWORDS thunk from a fixed pool, one per registration.
#pragma once

#include <Python.h>

namespace cv {

using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// `qualname` as a Python function would print it ("Order.is_final",
// "sync_trade_api"); a dotted name counts self, as cv::Sig does. `param` is
// the name of the one positional-only parameter. Throws
// pybind11::error_already_set when the pool is exhausted.
FastFn noargs_thunk(PyCFunction fn, const char* qualname);
FastFn onearg_thunk(PyCFunction fn, const char* qualname, const char* param);

}  // namespace cv
