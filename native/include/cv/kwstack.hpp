// A call's positional values followed by the values of a keyword dict, with
// the dict's keys as kwnames: how a tuple-and-dict call, or one passing a
// **kwargs dict on, reaches a METH_FASTCALL | METH_KEYWORDS callee or binder.
#pragma once

#include <Python.h>

#include <vector>

namespace cv {

class KwStack {
public:
    // Borrows `args` and the dict's values: both must outlive the stack.
    // `kwargs` may be null or empty (then `args` is used in place, nothing
    // copied). Check ok() (false: MemoryError set).
    KwStack(PyObject* const* args, Py_ssize_t nargs, PyObject* kwargs);
    // The positionals of a tuple.
    KwStack(PyObject* tuple, PyObject* kwargs)
        : KwStack(&PyTuple_GET_ITEM(tuple, 0), PyTuple_GET_SIZE(tuple), kwargs) {}
    ~KwStack() { Py_XDECREF(kwnames_); }
    KwStack(const KwStack&) = delete;
    KwStack& operator=(const KwStack&) = delete;

    bool ok() const { return ok_; }
    PyObject* const* args() const { return args_; }
    Py_ssize_t nargs() const { return nargs_; }
    PyObject* kwnames() const { return kwnames_; }  // null when no keywords

private:
    std::vector<PyObject*> stack_;  // only with keywords
    PyObject* const* args_;
    Py_ssize_t nargs_;
    PyObject* kwnames_ = nullptr;
    bool ok_ = true;
};

}  // namespace cv
