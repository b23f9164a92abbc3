// Argument binding for METH_FASTCALL | METH_KEYWORDS callbacks, with the
// interpreter's own rules and TypeError texts, word for word those of a
// Python function of the same parameters and qualified name:
//
//     static const cv::Sig sig("Order.fill", {"trade"});
//     "Order.fill() takes 2 positional arguments but 3 were given"
//     "Order.fill() missing 1 required positional argument: 'trade'"
//
// A dotted qualified name is a method (or class method) and counts its self
// (cls) in the positional numbers, as Python does; module functions, static
// methods and functions made at run time ("X.m.<locals>.f") do not. Pass
// `Sig::NoSelf` / `Sig::WithSelf` where the name alone would mislead.
//
// Members of the class builder and module functions are usually not given a
// Sig by hand: cv/bind.hpp makes one from the member's text signature.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace cv {

class Args;
// A C function whose arguments were bound from its text signature.
using BoundFn = PyObject* (*)(PyObject* self, const Args& a);

class Sig {
public:
    enum SelfKind { Infer = -1, NoSelf = 0, WithSelf = 1 };

    // `names` are the parameters after self; the first `nrequired` have no
    // default (-1: none has), the first `posonly` are positional-only.
    Sig(const char* qualname, std::initializer_list<const char*> names, int nrequired = -1, int self = Infer,
        int posonly = 0);
    // The same from a text signature, "($self, trade, rate=None)": `$self` /
    // `$cls` count as self, `/` ends the positional-only parameters, `*args`
    // and `**kwargs` take the rest, names after `*` or `*args` are
    // keyword-only (each with a default). Literal defaults (None, True,
    // False, numbers, quoted text without escapes) are kept and given for an
    // omitted parameter by `call`; any other default (`...`, `{}`) is not.
    Sig(const char* qualname, const char* text_signature);
    Sig(const Sig&) = delete;
    Sig& operator=(const Sig&) = delete;

    // Fills `out[i]` with a borrowed reference, or nullptr for an omitted
    // optional parameter. False with TypeError set on a bad call.
    bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;

    // For a signature ending in **kwargs: keywords that name no parameter go
    // into `*extra`, a new dict (empty when there are none).
    bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out, PyObject** extra) const;

    // For a signature ending in *args (and **kwargs when `extra` is given):
    // positionals beyond the parameters are left in args[size()..nargs).
    bool parse_varargs(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                       PyObject** extra = nullptr) const;

    // Binds as the text signature says, then calls `fn` inside CV_TRY.
    PyObject* call(BoundFn fn, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const;

    Py_ssize_t size() const { return static_cast<Py_ssize_t>(names_.size()); }
    const char* qualname() const { return qualname_.c_str(); }

    // The most parameters a bound member may name.
    static constexpr Py_ssize_t kMaxParams = 32;

    // The interpreter's "takes ... positional arguments but N were given".
    void too_many(Py_ssize_t nargs) const;

private:
    bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out, PyObject** extra,
              bool varargs) const;
    void missing(PyObject** out) const;
    void unexpected(PyObject* kwnames, PyObject* key) const;

    std::string qualname_;
    std::vector<PyObject*> names_;  // interned
    std::vector<PyObject*> defaults_;  // never released, as the names; nullptr: none literal
    Py_ssize_t nrequired_;
    Py_ssize_t self_;
    Py_ssize_t posonly_;
    Py_ssize_t npos_ = -1;  // names before the keyword-only ones (-1: all)
    bool varargs_ = false;
    bool varkw_ = false;
};

// What a bound member receives: its parameters in the order the signature
// names them (after self).
class Args {
public:
    Args(PyObject* const* v, uint64_t given, PyObject* const* rest, Py_ssize_t nrest, PyObject* extra)
        : v_(v), given_(given), rest_(rest), nrest_(nrest), extra_(extra) {}
    // Borrowed: the argument passed, else the literal default, else nullptr.
    PyObject* operator[](Py_ssize_t i) const { return v_[i]; }
    // Whether the caller passed parameter `i`.
    bool given(Py_ssize_t i) const { return (given_ >> i) & 1u; }
    // `*args`: the positionals beyond the named parameters.
    PyObject* const* rest() const { return rest_; }
    Py_ssize_t nrest() const { return nrest_; }
    // `**kwargs`: the keywords that name no parameter, borrowed (a new dict,
    // released when the member returns).
    PyObject* extra() const { return extra_; }

private:
    PyObject* const* v_;
    uint64_t given_;
    PyObject* const* rest_;
    Py_ssize_t nrest_;
    PyObject* extra_;
};

// Value of an optional parameter, or `dflt` when it was omitted.
inline PyObject* opt(PyObject* given, PyObject* dflt) { return given ? given : dflt; }

}  // namespace cv
