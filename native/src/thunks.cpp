#include "cv/thunks.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <string>
#include <utility>

#include "cv/args.hpp"

namespace cv {

namespace {

struct Entry {
    PyCFunction fn;
    const Sig* sig;  // only for the error texts
    bool one;
};

// Per extension module (the static library is linked into each), so the
// bound is per module; the largest uses fewer than a hundred.
constexpr size_t kPool = 384;
Entry pool[kPool];
size_t used = 0;

// Only reached on a wrong call: the binder words the error.
PyObject* refuse(const Entry& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* out[1];
    if (e.sig->parse(args, nargs, kwnames, out)) {
        // A call the binder accepts is one the fast path takes; never here.
        PyErr_SetString(PyExc_SystemError, "argument thunk reached without an error");
    }
    return nullptr;
}

template <size_t I>
PyObject* thunk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Entry& e = pool[I];
    if (!kwnames) {
        if (e.one) {
            if (nargs == 1) return e.fn(self, args[0]);
        } else if (nargs == 0) {
            return e.fn(self, nullptr);
        }
    }
    return refuse(e, args, nargs, kwnames);
}

template <size_t... I>
constexpr std::array<FastFn, sizeof...(I)> make_thunks(std::index_sequence<I...>) {
    return {&thunk<I>...};
}

constexpr auto thunks = make_thunks(std::make_index_sequence<kPool>{});

FastFn take(PyCFunction fn, const Sig* sig, bool one) {
    if (used == kPool) {
        delete sig;
        PyErr_SetString(PyExc_RuntimeError, "too many C members without arguments in one module");
        throw pybind11::error_already_set();
    }
    pool[used] = {fn, sig, one};
    return thunks[used++];
}

}  // namespace

// The Sig objects live as long as the module: thunks may be called until exit.
FastFn noargs_thunk(PyCFunction fn, const char* qualname) {
    return take(fn, new Sig(qualname, {}), false);
}

FastFn onearg_thunk(PyCFunction fn, const char* qualname, const char* param) {
    return take(fn, new Sig(qualname, {param}, 1, Sig::Infer, 1), true);
}

}  // namespace cv
