#include "cv/kwargs.hpp"

#include <cstring>

namespace cv {

PyObject* kwargs_dict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* d = PyDict_New();
    if (!d || !kwnames) return d;
    for (Py_ssize_t k = 0, n = PyTuple_GET_SIZE(kwnames); k < n; ++k) {
        if (PyDict_SetItem(d, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

PyObject* split_kwargs(const char* fname, const char* const* names, Py_ssize_t npos, Py_ssize_t nrequired,
                       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    if (nargs > npos) {
        if (nrequired == npos)
            PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", fname, npos + 1,
                         nargs + 1);
        else
            PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd were given",
                         fname, nrequired + 1, npos + 1, nargs + 1);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < npos; ++i) out[i] = i < nargs ? args[i] : nullptr;
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    for (Py_ssize_t k = 0, n = kwnames ? PyTuple_GET_SIZE(kwnames) : 0; k < n; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t hit = -1;
        for (Py_ssize_t i = 0; i < npos; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
                hit = i;
                break;
            }
        }
        if (hit >= 0) {
            if (out[hit]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[hit]);
                Py_DECREF(d);
                return nullptr;
            }
            out[hit] = args[nargs + k];
        } else if (PyDict_SetItem(d, key, args[nargs + k]) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    for (Py_ssize_t i = 0; i < nrequired; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", fname, names[i]);
            Py_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

}  // namespace cv
