// Products and order tests of plain numbers (exact float, or exact int that a
// double holds exactly) worked out in C, with the interpreter's result: its
// float multiply and float/int comparison do the same double arithmetic.
// Anything else (numpy scalars, float subclasses, big ints, int * int) goes
// through the interpreter as before.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "cv/errors.hpp"

namespace cv {
namespace py = pybind11;

// o's value as a double when o is an exact float or an exact int within
// +-2**53 (converted without rounding). 2**53 is the bound, not less: every
// int up to it is a double exactly, so comparing it with a float, or dividing
// two of them, in doubles gives the interpreter's exact answer; one past it
// already rounds (2**53 + 1 would compare equal to 2.0**53).
inline bool plain_double(PyObject* o, double* out) {
    if (PyFloat_CheckExact(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        const long long limit = 1LL << 53;
        if (!overflow && v >= -limit && v <= limit) {
            *out = static_cast<double>(v);
            return true;
        }
    }
    return false;
}

// a * b; a float times a float or a plain int is the float of the doubles' product.
inline py::object mul_num(PyObject* a, PyObject* b) {
    double x, y;
    if ((PyFloat_CheckExact(a) || PyFloat_CheckExact(b)) && plain_double(a, &x) && plain_double(b, &y))
        return own(PyFloat_FromDouble(x * y));
    return own(PyNumber_Multiply(a, b));
}

// a < b; NaN is never less, as in Python.
inline bool lt_num(PyObject* a, PyObject* b) {
    double x, y;
    if ((PyFloat_CheckExact(a) || PyFloat_CheckExact(b)) && plain_double(a, &x) && plain_double(b, &y))
        return x < y;
    return chk(PyObject_RichCompareBool(a, b, Py_LT)) != 0;
}

}  // namespace cv
