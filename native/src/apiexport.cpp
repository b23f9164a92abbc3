/*
 * Appends a function's `__name__` to the `__all__` found through its module globals, then returns
 * what `decorate` gives for the function; a failed append returns null before the decorator runs.
 */
#include "cv/apiexport.hpp"

#include "cv/errors.hpp"
#include "cv/globals.hpp"
#include "cv/intern.hpp"

namespace cv {

PyObject* export_as_api(PyObject* globals, PyObject* decorate, PyObject* func) {
    CV_TRY
    static PyObject* const s_name = intern("__name__");
    static PyObject* const s_all = intern("__all__");
    static PyObject* const s_append = intern("append");
    py::object name = own(PyObject_GetAttr(func, s_name));
    py::object all = module_global(globals, s_all);
    own(PyObject_CallMethodOneArg(all.ptr(), s_append, name.ptr()));
    return PyObject_CallOneArg(decorate, func);
    CV_CATCH(nullptr)
}

}  // namespace cv
