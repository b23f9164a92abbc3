/*
 * Unpacks an iterable into exactly two objects with the errors of Python's "a, b = seq". Failures
 * are thrown as error_already_set before a or b is assigned.
 */
#include "cv/unpack.hpp"

#include "cv/errors.hpp"

namespace cv {

void unpack2(PyObject* seq, py::object& a, py::object& b) {
    // Exact types only: a subclass may override __iter__, which reading the items directly would
    // bypass.
    if (PyTuple_CheckExact(seq) || PyList_CheckExact(seq)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        if (n == 2) {
            PyObject** items = PySequence_Fast_ITEMS(seq);
            a = borrow(items[0]);
            b = borrow(items[1]);
            return;
        }
        if (n < 2)
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        else
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    PyObject* it = PyObject_GetIter(seq);
    if (!it) {
        // Rewords the error only when the type has no iteration support; a TypeError raised inside
        // an __iter__ keeps its own text.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(seq)->tp_iter && !PySequence_Check(seq)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(seq)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = own(it);
    py::object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(it);
        if (!v) {
            // PyIter_Next returns null both at the end and on failure; a pending error marks the
            // failure.
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        got[i] = own(v);
    }
    // A third item is fetched just to prove the iterator is exhausted.
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    a = got[0];
    b = got[1];
}

}  // namespace cv
