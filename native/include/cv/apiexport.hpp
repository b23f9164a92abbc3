// The `export_as_api` decorator of the modules that add strategy API
// functions: each keeps its own `__all__` and takes the framework's
// `decorate_api_exc` at import.
#pragma once

#include <Python.h>

namespace cv {

// `globals["__all__"].append(func.__name__)`, then `decorate(func)`, where
// `globals` is the module's dict (its __all__ read now). New reference, or
// nullptr with an error set.
PyObject* export_as_api(PyObject* globals, PyObject* decorate, PyObject* func);

}  // namespace cv
