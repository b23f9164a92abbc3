/*
 * Binds the arguments of a vectorcall-style call to a fixed list of parameter names and words
 * failures as the interpreter does. The constructor interns the names once; parse then fills one
 * output slot per name, from positionals first and keywords second. The slots hold borrowed
 * references, and an omitted optional parameter is left null for the caller to handle.
 */
#include "cv/pyargs.hpp"

#include "cv/intern.hpp"

namespace cv {

PySig::PySig(const char* qualname, std::initializer_list<const char*> names, int nrequired, bool method)
    : qualname_(qualname), self_(method ? 1 : 0) {
    for (const char* n : names) names_.push_back(intern(n));
    // A negative count means that every parameter is required.
    nrequired_ = nrequired < 0 ? static_cast<Py_ssize_t>(names_.size()) : nrequired;
}

namespace {

// Identity is tried over the whole list first, as interned names usually match by pointer. The
// second pass compares text, for keys that are equal but not interned.
Py_ssize_t find_name(const std::vector<PyObject*>& names, PyObject* key) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(names.size());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (names[i] == key) return i;
    for (Py_ssize_t i = 0; i < n; ++i) {
        int eq = PyUnicode_Compare(names[i], key);
        if (eq == 0) return i;
        // -1 means either "less than" or an error, so only PyErr_Occurred tells them apart.
        if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return -1;
}

}  // namespace

bool PySig::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
    const Py_ssize_t n = static_cast<Py_ssize_t>(names_.size());
    const char* q = qualname_.c_str();
    // Surplus positionals are not stored, so out needs room for just n entries; the count check
    // further down reports them.
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    // The interpreter's order: keywords first, then the positional count,
    // then what is missing.
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t i = find_name(names_, key);
            if (i < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", q, key);
                return false;
            }
            // A filled slot means the parameter was already given, by position or by an earlier
            // keyword.
            if (out[i]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", q, key);
                return false;
            }
            // Keyword values follow the positionals in args, in the order of kwnames.
            out[i] = args[nargs + k];
        }
    }
    if (nargs > n) {
        // Self is counted in the message though it is not in args: a method with one required
        // parameter called with two reports "takes 2 positional arguments but 3 were given".
        const Py_ssize_t total = n + self_, given = nargs + self_;
        const bool defaults = nrequired_ < n;
        if (defaults)
            PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd %s given", q,
                         nrequired_ + self_, total, given, given == 1 ? "was" : "were");
        else
            PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", q, total,
                         total == 1 ? "" : "s", given, given == 1 ? "was" : "were");
        return false;
    }
    std::vector<PyObject*> missing;
    for (Py_ssize_t i = 0; i < nrequired_; ++i)
        if (!out[i]) missing.push_back(names_[i]);
    if (!missing.empty()) {
        PyObject* list = nullptr;
        const size_t m = missing.size();
        std::vector<PyObject*> parts;
        for (size_t i = 0; i < m; ++i) {
            PyObject* r = PyObject_Repr(missing[i]);
            if (!r) {
                for (PyObject* p : parts) Py_DECREF(p);
                return false;
            }
            parts.push_back(r);
        }
        if (m == 1) {
            // Takes its own reference, because the parts are all released below.
            list = Py_NewRef(parts[0]);
        } else if (m == 2) {
            list = PyUnicode_FromFormat("%U and %U", parts[0], parts[1]);
        } else {
            // Three or more names: 'a', 'b' and 'c' build the head "'a', 'b', " and end as "'a',
            // 'b', and 'c'".
            PyObject* head = PyUnicode_FromString("");
            for (size_t i = 0; head && i + 1 < m; ++i) {
                PyObject* next = PyUnicode_FromFormat("%U%U, ", head, parts[i]);
                Py_DECREF(head);
                head = next;
            }
            if (head) {
                list = PyUnicode_FromFormat("%Uand %U", head, parts[m - 1]);
                Py_DECREF(head);
            }
        }
        for (PyObject* p : parts) Py_DECREF(p);
        if (!list) return false;
        PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %U", q,
                     static_cast<Py_ssize_t>(m), m == 1 ? "" : "s", list);
        Py_DECREF(list);
        return false;
    }
    return true;
}

}  // namespace cv
