/*
 * Reads names from a module's globals dict for C++ callers, throwing NameError when absent;
 * builtins are not searched.
 */
#include "cv/globals.hpp"

#include "cv/errors.hpp"

namespace cv {

py::object module_global(PyObject* globals, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(globals, name);
    if (!v) {
        // Null may also mean the lookup itself failed; that error is kept.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return borrow(v);
}

py::object module_global(PyObject* globals, const char* name) {
    py::object key = own(PyUnicode_FromString(name));
    return module_global(globals, key.ptr());
}

}  // namespace cv
