// Arithmetic and comparisons done by the interpreter, so results keep
// Python's types and rules (int 0 stays int, true division, floored %,
// NaN comparisons, operator overloads of numpy scalars).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "cv/errors.hpp"

namespace cv {
namespace py = pybind11;

inline py::object add(PyObject* a, PyObject* b) { return own(PyNumber_Add(a, b)); }
inline py::object sub(PyObject* a, PyObject* b) { return own(PyNumber_Subtract(a, b)); }
inline py::object mul(PyObject* a, PyObject* b) { return own(PyNumber_Multiply(a, b)); }
inline py::object truediv(PyObject* a, PyObject* b) { return own(PyNumber_TrueDivide(a, b)); }
inline py::object floordiv(PyObject* a, PyObject* b) { return own(PyNumber_FloorDivide(a, b)); }
inline py::object mod(PyObject* a, PyObject* b) { return own(PyNumber_Remainder(a, b)); }
inline py::object neg(PyObject* a) { return own(PyNumber_Negative(a)); }
inline py::object absval(PyObject* a) { return own(PyNumber_Absolute(a)); }
inline py::object pow(PyObject* a, PyObject* b) { return own(PyNumber_Power(a, b, Py_None)); }
inline py::object iadd(PyObject* a, PyObject* b) { return own(PyNumber_InPlaceAdd(a, b)); }

// `a == b` etc. as the interpreter's truth of the rich comparison.
inline bool eq(PyObject* a, PyObject* b) { return chk(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }
inline bool ne(PyObject* a, PyObject* b) { return chk(PyObject_RichCompareBool(a, b, Py_NE)) != 0; }
inline bool lt(PyObject* a, PyObject* b) { return chk(PyObject_RichCompareBool(a, b, Py_LT)) != 0; }
inline bool le(PyObject* a, PyObject* b) { return chk(PyObject_RichCompareBool(a, b, Py_LE)) != 0; }
inline bool gt(PyObject* a, PyObject* b) { return chk(PyObject_RichCompareBool(a, b, Py_GT)) != 0; }
inline bool ge(PyObject* a, PyObject* b) { return chk(PyObject_RichCompareBool(a, b, Py_GE)) != 0; }
inline bool truthy(PyObject* a) { return chk(PyObject_IsTrue(a)) != 0; }

// Small ints as objects (new references through handles).
inline py::object int_(long v) { return own(PyLong_FromLong(v)); }
inline py::object float_(double v) { return own(PyFloat_FromDouble(v)); }

// Whether `assert` statements run: false under `python -O`. Read at each
// call, as a Python `assert` would be compiled away per process.
inline bool assertions_enabled() { return Py_OptimizeFlag == 0; }

}  // namespace cv
