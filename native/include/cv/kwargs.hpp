// Keyword arguments of a METH_FASTCALL | METH_KEYWORDS call gathered into a
// dict, for members whose signature ends in **kwargs.
#pragma once

#include <Python.h>

namespace cv {

// A new dict of the keyword arguments (empty when there are none), or
// nullptr with an error set.
PyObject* kwargs_dict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Splits a method call (self not counted) into its `npos` named parameters,
// the first `nrequired` of them required (given by position or keyword;
// `out[i]` borrowed, nullptr when omitted) and a new dict of every other
// keyword. Too many positionals, a missing parameter or one given twice is a
// TypeError worded as for a Python function. Returns the dict, or nullptr
// with an error set.
PyObject* split_kwargs(const char* fname, const char* const* names, Py_ssize_t npos, Py_ssize_t nrequired,
                       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

}  // namespace cv
