// Unpacking assignment as the interpreter does it.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace cv {
namespace py = pybind11;

// `a, b = seq`, with the interpreter's errors and their wording ("cannot
// unpack non-iterable ...", "not enough values to unpack (expected 2, got
// n)", "too many values to unpack (expected 2)"). Both values are held.
void unpack2(PyObject* seq, py::object& a, py::object& b);

}  // namespace cv
