// Members bound from their text signature: a member's name, parameters and
// defaults are written once, in the signature given to the class builder,
// which makes the member's cv::Sig from it.
//
//     PyObject* Order_mark_cancelled(PyObject* self, const cv::Args& a) {
//         // a[0]: cancelled_reason; a[1]: user_warn, True when omitted
//     }
//     cls.def<Order_mark_cancelled>("mark_cancelled", "($self, cancelled_reason, user_warn=True)");
//
// Wrong calls raise the TypeError a Python function of that signature
// raises, naming "Class.member". The body runs inside CV_TRY, so it may
// throw (cv::chk, py::error_already_set) or return nullptr with an error set.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

#include "cv/args.hpp"

namespace cv {

using FastMeth = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

namespace detail {

// One Sig per bound function, made when the function is first declared and
// kept for the life of the process. A function declared under a second name
// (an alias) keeps the first one's qualified name, as a Python alias does.
template <BoundFn F>
struct Bound {
    static inline const Sig* sig = nullptr;
    static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return sig->call(F, self, args, nargs, kwnames);
    }
};

void make_sig(const Sig*& slot, const std::string& qualname, const char* text);

// A C `__init__` slot (tuple and dict) calling a bound F; None means done.
int call_init(const Sig* sig, BoundFn fn, PyObject* self, PyObject* args, PyObject* kwargs);

template <BoundFn F>
struct BoundInit {
    static int call(PyObject* self, PyObject* args, PyObject* kwargs) {
        return call_init(Bound<F>::sig, F, self, args, kwargs);
    }
};

}  // namespace detail

// The METH_FASTCALL | METH_KEYWORDS function that binds `text` ("($self,
// trade)") under `qualname` and calls F, for tables the builder does not make.
template <BoundFn F>
FastMeth bound(const std::string& qualname, const char* text) {
    detail::make_sig(detail::Bound<F>::sig, qualname, text);
    return &detail::Bound<F>::call;
}

// The binder of F when `fn` is F's bound form (a PyCFunction's ml_meth, say),
// else nullptr: for code that must bind a call before it forwards it.
template <BoundFn F>
const Sig* binder_of(FastMeth fn) {
    return fn == &detail::Bound<F>::call ? detail::Bound<F>::sig : nullptr;
}

// A module function bound from its text signature, added to `m`.
void add_function(pybind11::module_& m, const char* name, FastMeth fn, const char* sig, const char* doc);

template <BoundFn F>
void def_function(pybind11::module_& m, const char* name, const char* sig, const char* doc = nullptr) {
    add_function(m, name, bound<F>(name, sig), sig, doc);
}

}  // namespace cv
