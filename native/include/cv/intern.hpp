// Interned strings kept for the life of the process: attribute names and
// dict keys on hot paths are looked up by pointer, never rebuilt per call.
#pragma once

#include <Python.h>

namespace cv {

// Borrowed reference to an interned str that is never released.
PyObject* intern(const char* s);

}  // namespace cv
