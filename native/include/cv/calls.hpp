// Calls of framework class methods on hot paths.
#pragma once

#include <Python.h>

namespace cv {

// `cls.<name>()` for a class method defined in Python: while the class still
// holds that very classmethod, its function is called with the class, which
// is what the bound method would do, without making one per call.
class ClassMethodCall {
public:
    ClassMethodCall(PyObject* cls, const char* name);
    PyObject* operator()() const;  // new reference, or nullptr with an error

private:
    PyObject* cls_;
    PyObject* name_;
    PyObject* cm_ = nullptr;    // the classmethod found at start-up
    PyObject* func_ = nullptr;  // its __func__
};

// `fn(**mapping)`: any mapping taken the way `**` takes it (keys() and
// __getitem__), and the interpreter's TypeError for anything else.
PyObject* call_unpacked(PyObject* fn, PyObject* mapping);  // new reference, or nullptr

}  // namespace cv
