/*
 * Carries failures from C++ exceptions into Python's error indicator, and turns a pending Python
 * error into traceback text.
 */
#include "cv/errors.hpp"

#include <exception>

namespace cv {

// Call only from inside a catch block: the bare throw needs an exception in flight, and without
// one the process terminates.
void restore_current_exception() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        // Must come before std::exception, its base class, or running out of memory would surface
        // as RuntimeError.
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void add_frame(const char* where, const char* file) { _PyTraceback_Add(where, file, 0); }

PyObject* take_traceback_text(PyObject** exc) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // A fetched traceback is held apart from the value, and format_exception, given only the
    // value, reads it from there.
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (exc) *exc = Py_XNewRef(value);
    PyObject* text = nullptr;
    PyObject* module = PyImport_ImportModule("traceback");
    PyObject* format = module ? PyObject_GetAttrString(module, "format_exception") : nullptr;
    Py_XDECREF(module);
    PyObject* lines = format ? PyObject_CallOneArg(format, value ? value : Py_None) : nullptr;
    if (lines) {
        PyObject* empty = PyUnicode_FromStringAndSize("", 0);
        if (empty) text = PyUnicode_Join(empty, lines);
        Py_XDECREF(empty);
    }
    Py_XDECREF(lines);
    Py_XDECREF(format);
    Py_XDECREF(value);
    return text;
}

}  // namespace cv
