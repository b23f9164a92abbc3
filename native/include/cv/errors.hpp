// Bridging C++ exceptions and the interpreter's error indicator.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace cv {
namespace py = pybind11;

// Raw C API results: a NULL means an exception is already set.
inline PyObject* chk(PyObject* p) {
    if (!p) throw py::error_already_set();
    return p;
}
inline int chk(int rc) {
    if (rc < 0) throw py::error_already_set();
    return rc;
}
// Steal a new reference into an owning handle, raising if it is NULL.
inline py::object own(PyObject* p) { return py::reinterpret_steal<py::object>(chk(p)); }
inline py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }
// Hands a reference over to a raw pointer kept for the life of the process
// (types, imported functions and constants a module reads on every call).
inline PyObject* keep(py::object o) { return o.release().ptr(); }

// Restores whatever a C++ exception carries into the error indicator.
void restore_current_exception();

// A C function leaves no frame in a traceback: this adds one named `where`
// (the method as Python code sees it) in `file` to the exception being
// handled, so that its formatted traceback has the usual header and shows
// where it was caught. Needs an exception set.
void add_frame(const char* where, const char* file);

// The text of the exception being handled, as traceback.format_exc() gives
// it; takes the exception out of the error indicator, into `*exc` (a new
// reference) when `exc` is given. nullptr with an error set on failure.
PyObject* take_traceback_text(PyObject** exc = nullptr);

}  // namespace cv

// Wrap the body of every C callback (method, getter, slot): C++ exceptions
// must never cross back into the interpreter.
#define CV_TRY try {
#define CV_CATCH(ret)                    \
    }                                    \
    catch (...) {                        \
        ::cv::restore_current_exception(); \
        return ret;                      \
    }
