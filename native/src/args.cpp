#include "cv/args.hpp"

#include "cv/intern.hpp"

namespace cv {

Sig::Sig(const char* fname, std::initializer_list<const char*> names, int nrequired)
    : fname_(fname) {
    for (const char* n : names) names_.push_back(intern(n));
    nrequired_ = nrequired < 0 ? static_cast<Py_ssize_t>(names_.size()) : nrequired;
}

static Py_ssize_t find_name(const std::vector<PyObject*>& names, PyObject* key) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(names.size());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (names[i] == key) return i;
    for (Py_ssize_t i = 0; i < n; ++i) {
        int eq = PyUnicode_Compare(names[i], key);
        if (eq == 0) return i;
        if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return -1;
}

bool Sig::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
    const Py_ssize_t n = size();
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", fname_,
                     n, n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t i = find_name(names_, key);
            if (i < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname_, key);
                return false;
            }
            if (out[i]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname_, key);
                return false;
            }
            out[i] = args[nargs + k];
        }
    }
    Py_ssize_t missing = 0;
    for (Py_ssize_t i = 0; i < nrequired_; ++i)
        if (!out[i]) ++missing;
    if (missing) {
        for (Py_ssize_t i = 0; i < nrequired_; ++i)
            if (!out[i]) {
                PyErr_Format(PyExc_TypeError, "%s() missing %zd required argument%s: '%U'", fname_, missing,
                             missing == 1 ? "" : "s", names_[i]);
                return false;
            }
    }
    return true;
}

}  // namespace cv
