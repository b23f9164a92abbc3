// Argument binding for METH_FASTCALL | METH_KEYWORDS callbacks, with the
// interpreter's own rules: positional or keyword, required then defaulted,
// and TypeError texts shaped like those of Python functions.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <vector>

namespace cv {

class Sig {
public:
    // `names` are the parameters after self; the first `nrequired` must be
    // given (-1: all of them).
    Sig(const char* fname, std::initializer_list<const char*> names, int nrequired = -1);

    // Fills `out[i]` with a borrowed reference, or nullptr for an omitted
    // optional parameter. Returns false with TypeError set on a bad call.
    bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;

    Py_ssize_t size() const { return static_cast<Py_ssize_t>(names_.size()); }

private:
    const char* fname_;
    std::vector<PyObject*> names_;  // interned
    Py_ssize_t nrequired_;
};

// Value of an optional parameter, or `dflt` when it was omitted.
inline PyObject* opt(PyObject* given, PyObject* dflt) { return given ? given : dflt; }

}  // namespace cv
