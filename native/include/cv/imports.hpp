// Importing names from other modules (the framework, stand-ins, sibling
// deliverables). Deliverables never link against each other; they import.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace cv {
namespace py = pybind11;

// `from <module> import <name>`, performed now.
py::object import_from(const char* module, const char* name);

// The same, for names a module must import at call time rather than at
// load time: one sys.modules lookup when the module is already loaded.
py::object import_from_now(PyObject* module_name, PyObject* attr_name);

}  // namespace cv
