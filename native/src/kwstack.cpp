/*
 * Lays out positionals and a keyword dict as one vectorcall array; without keywords, the caller's
 * array is used uncopied.
 */
#include "cv/kwstack.hpp"

namespace cv {

KwStack::KwStack(PyObject* const* args, Py_ssize_t nargs, PyObject* kwargs)
    : args_(args), nargs_(nargs) {
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) return;
    kwnames_ = PyTuple_New(nkw);
    if (!kwnames_) {
        ok_ = false;
        return;
    }
    stack_.reserve(static_cast<size_t>(nargs + nkw));
    stack_.assign(args, args + nargs);
    Py_ssize_t pos = 0, i = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
        PyTuple_SET_ITEM(kwnames_, i++, Py_NewRef(k));
        // Pushed in the same order as the names; the values stay borrowed, so kwargs must keep
        // them alive.
        stack_.push_back(v);
    }
    args_ = stack_.data();
}

}  // namespace cv
