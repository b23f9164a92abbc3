/*
 * Does the work of "from module import name" for C++ callers, returning an owned object or
 * throwing the pending Python error.
 */
#include "cv/imports.hpp"

#include "cv/errors.hpp"

namespace cv {

py::object import_from(const char* module, const char* name) {
    py::object mod = py::module_::import(module);
    PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
    if (!v) {
        // Only a missing attribute becomes ImportError; other errors raised by the lookup pass
        // through unchanged.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        }
        throw py::error_already_set();
    }
    return own(v);
}

py::object import_from_now(PyObject* module_name, PyObject* attr_name) {
    // An already imported module is taken from sys.modules, so the import machinery runs only when
    // the name is absent there.
    PyObject* mod = PyImport_GetModule(module_name);  // new ref or NULL
    if (!mod) {
        if (PyErr_Occurred()) throw py::error_already_set();
        mod = chk(PyImport_Import(module_name));
    }
    py::object m = own(mod);
    PyObject* v = PyObject_GetAttr(m.ptr(), attr_name);
    if (!v) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%U' from '%U'", attr_name, module_name);
        }
        throw py::error_already_set();
    }
    return own(v);
}

}  // namespace cv
