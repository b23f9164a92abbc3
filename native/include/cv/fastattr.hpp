// Attribute reads that skip the generic lookup's layers when the attribute
// is a C property (getset descriptor): `obj.<name>` with the same result,
// errors and precedence as PyObject_GetAttr.
#pragma once

#include <Python.h>

namespace cv {

// New reference, or nullptr with an error set.
PyObject* getattr_fast(PyObject* obj, PyObject* name);

}  // namespace cv
