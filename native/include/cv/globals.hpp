// A module's own globals, read when a call needs them, as a Python function
// reads its module's names: rebinding one takes effect at the next call.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace cv {
namespace py = pybind11;

// globals[name], held (the call it is read for may rebind it), where
// `globals` is the module's dict; NameError "name '<name>' is not defined"
// when the name is unbound.
py::object module_global(PyObject* globals, PyObject* name);
py::object module_global(PyObject* globals, const char* name);

}  // namespace cv
