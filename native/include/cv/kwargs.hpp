// Keyword arguments of a METH_FASTCALL | METH_KEYWORDS call gathered into a
// dict, for members whose signature ends in **kwargs.
#pragma once

#include <Python.h>

namespace cv {

// A new dict of the keyword arguments (empty when there are none), or
// nullptr with an error set.
PyObject* kwargs_dict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace cv
