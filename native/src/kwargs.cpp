/*
 * Gathers vectorcall keywords into a new dict: with nargs 2, the first name pairs with args[2].
 * Null kwnames gives an empty dict.
 */
#include "cv/kwargs.hpp"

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

}  // namespace cv
