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
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace cv {

class Sig {
public:
    enum SelfKind { Infer = -1, NoSelf = 0, WithSelf = 1 };

    // `names` are the parameters after self; the first `nrequired` have no
    // default (-1: none has), the first `posonly` are positional-only.
    Sig(const char* qualname, std::initializer_list<const char*> names, int nrequired = -1, int self = Infer,
        int posonly = 0);
    // The same from a text signature, "($self, trade, rate=None)": `$self` /
    // `$cls` count as self, `/` ends the positional-only parameters. For
    // callables whose parameters are known only when the module is built.
    Sig(const char* qualname, const char* text_signature);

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

    Py_ssize_t size() const { return static_cast<Py_ssize_t>(names_.size()); }
    const char* qualname() const { return qualname_.c_str(); }

    // The interpreter's "takes ... positional arguments but N were given".
    void too_many(Py_ssize_t nargs) const;

private:
    bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out, PyObject** extra,
              bool varargs) const;
    void missing(PyObject** out) const;
    void unexpected(PyObject* kwnames, PyObject* key) const;

    std::string qualname_;
    std::vector<PyObject*> names_;  // interned
    Py_ssize_t nrequired_;
    Py_ssize_t self_;
    Py_ssize_t posonly_;
};

// Value of an optional parameter, or `dflt` when it was omitted.
inline PyObject* opt(PyObject* given, PyObject* dflt) { return given ? given : dflt; }

}  // namespace cv
