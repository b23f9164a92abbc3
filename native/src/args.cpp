/*
 * Binds the arguments of a fast call to a function's parameters and raises the interpreter's
 * TypeError texts when they do not fit. A Sig is built from a list of names or by parsing a text
 * signature, which also yields defaults. The parse functions and call all go through bind, which
 * fills an array of borrowed references, one slot per parameter with null for an omitted one, and
 * leaves the wording of most failures to too_many, unexpected and missing. call then puts in the
 * defaults, runs the C function and turns a C++ exception into a Python error.
 */
#include "cv/args.hpp"

#include <cstring>
#include <stdexcept>

#include <pybind11/pybind11.h>

#include "cv/errors.hpp"
#include "cv/intern.hpp"

namespace cv {

Sig::Sig(const char* qualname, std::initializer_list<const char*> names, int nrequired, int self, int posonly)
    : qualname_(qualname), posonly_(posonly) {
    for (const char* n : names) names_.push_back(intern(n));
    nrequired_ = nrequired < 0 ? static_cast<Py_ssize_t>(names_.size()) : nrequired;
    // An inferred self comes from a dot in the name: "Order.is_final" gives 1, while
    // "outer.<locals>.f" has a dot but names a nested function, so it gives 0.
    if (self == Infer) self = std::strchr(qualname, '.') && !std::strstr(qualname, "<locals>") ? 1 : 0;
    self_ = self;
    npos_ = static_cast<Py_ssize_t>(names_.size());
}

namespace {

// The items of a parameter list, split at the commas outside quotes and
// brackets, trimmed.
std::vector<std::string> split_params(const std::string& body) {
    std::vector<std::string> items;
    std::string cur;
    int depth = 0;
    char quote = 0;
    auto flush = [&] {
        const size_t b = cur.find_first_not_of(' '), e = cur.find_last_not_of(' ');
        // A blank item is dropped, so an empty parameter list yields no items and the constructor
        // can read item[0] of each one.
        if (b != std::string::npos) items.push_back(cur.substr(b, e - b + 1));
        cur.clear();
    };
    // In "a, b=(1, 2), c=','" only two commas cut, giving "a", "b=(1, 2)" and "c=','".
    for (char c : body) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            flush();
            continue;
        }
        cur += c;
    }
    flush();
    return items;
}

// A literal default as an object kept for the life of the process, or
// nullptr when the text is not one the binder gives (`...`, `{}`, a name).
PyObject* literal_default(const std::string& t) {
    if (t == "None") return Py_None;
    if (t == "True") return Py_True;
    if (t == "False") return Py_False;
    if (t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0]) {
        // Escapes are not decoded here, so a string with a backslash counts as no literal.
        if (t.find('\\') != std::string::npos) return nullptr;
        PyObject* s = PyUnicode_FromStringAndSize(t.data() + 1, static_cast<Py_ssize_t>(t.size() - 2));
        if (!s) throw py::error_already_set();
        PyUnicode_InternInPlace(&s);
        return s;
    }
    const char* b = t.c_str();
    // The digit test keeps out texts such as "e" or "-", which consist of number characters but
    // are no number.
    const bool numeric = std::strspn(b, "+-0123456789.eE") == t.size() && std::strpbrk(b, "0123456789");
    if (!numeric) return nullptr;
    char* end = nullptr;
    // "10" becomes an int; "1.0" and "1e3" become floats.
    if (!std::strpbrk(b, ".eE")) {
        PyObject* n = PyLong_FromString(b, &end, 10);
        if (!n) throw py::error_already_set();
        return n;
    }
    PyObject* s = PyUnicode_FromString(b);
    if (!s) throw py::error_already_set();
    PyObject* f = PyFloat_FromString(s);
    Py_DECREF(s);
    if (!f) throw py::error_already_set();
    return f;
}

}  // namespace

// For "($self, a, b=1, *, c=2)" this gives self_ 1, the names a, b and c, nrequired_ 1 and npos_
// 2. npos_ stays negative until a * item or the end of the list settles it.
Sig::Sig(const char* qualname, const char* text) : qualname_(qualname), nrequired_(-1), self_(0), posonly_(0) {
    std::string body(text ? text : "()");
    const size_t open = body.find('('), close = body.rfind(')');
    body = open != std::string::npos && close != std::string::npos && close > open
               ? body.substr(open + 1, close - open - 1)
               : std::string();
    for (const std::string& item : split_params(body)) {
        if (item[0] == '$') {
            // `$self` only counts in the error texts; it gets no slot, since call hands self to
            // the function apart from the bound arguments.
            self_ = 1;
            continue;
        }
        if (item == "/") {
            posonly_ = static_cast<Py_ssize_t>(names_.size());
            continue;
        }
        if (item.compare(0, 2, "**") == 0) {
            varkw_ = true;
            continue;
        }
        if (item[0] == '*') {
            // A bare * only ends the positional parameters; a named one also lets surplus
            // positionals through.
            varargs_ = item != "*";
            if (npos_ < 0) npos_ = static_cast<Py_ssize_t>(names_.size());
            continue;
        }
        const size_t eq = item.find('=');
        std::string name = item.substr(0, eq);
        name.erase(name.find_last_not_of(' ') + 1);
        // bind checks only the leading nrequired_ slots, so an omitted keyword-only parameter
        // without default would reach the function unnoticed.
        if (eq == std::string::npos && npos_ >= 0)
            throw std::invalid_argument(qualname_ + ": a keyword-only parameter needs a default");
        if (eq != std::string::npos && nrequired_ < 0) nrequired_ = static_cast<Py_ssize_t>(names_.size());
        std::string dflt = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        dflt.erase(0, dflt.find_first_not_of(' '));
        names_.push_back(intern(name.c_str()));
        // Null stands both for no default and for one that literal_default cannot make; call
        // leaves the slot null when such a parameter is omitted.
        defaults_.push_back(eq == std::string::npos ? nullptr : literal_default(dflt));
    }
    if (nrequired_ < 0) nrequired_ = static_cast<Py_ssize_t>(names_.size());
    if (npos_ < 0) npos_ = static_cast<Py_ssize_t>(names_.size());
    if (nrequired_ > npos_) nrequired_ = npos_;
    // call binds into a stack array of kMaxParams slots.
    if (size() > kMaxParams) throw std::length_error(qualname_ + ": too many parameters to bind");
}

namespace {

// Compares pointers first, as names_ are interned and keywords usually are too, and only then the
// text. `from` lets bind pass over positional-only names.
Py_ssize_t find_name(const std::vector<PyObject*>& names, PyObject* key, Py_ssize_t from = 0) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(names.size());
    for (Py_ssize_t i = from; i < n; ++i)
        if (names[i] == key) return i;
    for (Py_ssize_t i = from; i < n; ++i) {
        int eq = PyUnicode_Compare(names[i], key);
        if (eq == 0) return i;
        // -1 means either "less" or an error; an error is dropped and counts as no match.
        if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return -1;
}

}  // namespace

// self counts on both sides: a method with one required and one optional parameter, called with
// three arguments, reports "takes from 2 to 3 positional arguments but 4 were given".
void Sig::too_many(Py_ssize_t nargs) const {
    const Py_ssize_t n = npos_, total = n + self_, given = nargs + self_;
    const char* q = qualname_.c_str();
    if (nrequired_ < n)
        PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd %s given", q,
                     nrequired_ + self_, total, given, given == 1 ? "was" : "were");
    else
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", q, total,
                     total == 1 ? "" : "s", given, given == 1 ? "was" : "were");
}

// A keyword that names no parameter: positional-only names among all the
// keywords are reported first, as the interpreter does.
void Sig::unexpected(PyObject* kwnames, PyObject* key) const {
    PyObject* hits = PyList_New(0);
    if (!hits) return;
    // With the parameters in the outer loop, the names are listed in declaration order, not in the
    // caller's keyword order.
    for (Py_ssize_t i = 0; i < posonly_; ++i) {
        for (Py_ssize_t k = 0, nkw = PyTuple_GET_SIZE(kwnames); k < nkw; ++k) {
            int eq = PyUnicode_Compare(names_[i], PyTuple_GET_ITEM(kwnames, k));
            if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
            if (eq == 0) {
                if (PyList_Append(hits, names_[i]) < 0) {
                    Py_DECREF(hits);
                    return;
                }
                break;
            }
        }
    }
    if (PyList_GET_SIZE(hits)) {
        PyObject* sep = PyUnicode_FromString(", ");
        PyObject* joined = sep ? PyUnicode_Join(sep, hits) : nullptr;
        if (joined)
            PyErr_Format(PyExc_TypeError,
                         "%s() got some positional-only arguments passed as keyword arguments: '%U'",
                         qualname_.c_str(), joined);
        Py_XDECREF(joined);
        Py_XDECREF(sep);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qualname_.c_str(), key);
    }
    Py_DECREF(hits);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists them.
void Sig::missing(PyObject** out) const {
    std::vector<PyObject*> parts;
    for (Py_ssize_t i = 0; i < nrequired_; ++i) {
        if (out[i]) continue;
        PyObject* r = PyObject_Repr(names_[i]);
        if (!r) {
            for (PyObject* p : parts) Py_DECREF(p);
            return;
        }
        parts.push_back(r);
    }
    // bind calls this only after finding an empty required slot, so m is at least 1 and parts[m -
    // 1] below exists.
    const size_t m = parts.size();
    PyObject* list = nullptr;
    if (m == 1) {
        list = Py_NewRef(parts[0]);
    } else if (m == 2) {
        list = PyUnicode_FromFormat("%U and %U", parts[0], parts[1]);
    } else {
        PyObject* sep = PyUnicode_FromString(", ");
        if (sep) {
            PyObject* head = PyList_New(0);
            // A failed append sets head to null, which ends the loop and skips the join, leaving
            // the append's error set.
            for (size_t i = 0; head && i + 1 < m; ++i)
                if (PyList_Append(head, parts[i]) < 0) Py_CLEAR(head);
            PyObject* joined = head ? PyUnicode_Join(sep, head) : nullptr;
            if (joined) list = PyUnicode_FromFormat("%U, and %U", joined, parts[m - 1]);
            Py_XDECREF(joined);
            Py_XDECREF(head);
            Py_DECREF(sep);
        }
    }
    for (PyObject* p : parts) Py_DECREF(p);
    if (!list) return;
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %U", qualname_.c_str(),
                 static_cast<Py_ssize_t>(m), m == 1 ? "" : "s", list);
    Py_DECREF(list);
}

// The interpreter's order of checks: keywords first, then the positional
// count, then what is missing.
bool Sig::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out, PyObject** extra,
               bool varargs) const {
    const Py_ssize_t n = npos_;
    const char* q = qualname_.c_str();
    // Each slot is written, so a non-null one in the keyword loop means that the parameter already
    // has a value. Surplus positionals are not stored: with npos_ 2 and three arguments, args[2]
    // stays out and a keyword-only slot starts null.
    for (Py_ssize_t i = 0, all = size(); i < all; ++i) out[i] = i < n && i < nargs ? args[i] : nullptr;
    PyObject* d = nullptr;
    // The dict is made even when no keyword comes, so on success the caller owns a dict that may
    // be empty. On failure it is released and *extra is not written.
    if (extra) {
        d = PyDict_New();
        if (!d) return false;
    }
    if (kwnames) {
        // Keyword values follow the positional ones in args: with nargs 2, the first keyword's
        // value is args[2].
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // A positional-only name is not found here, so it goes into the extra dict if there is
            // one and is an error otherwise.
            const Py_ssize_t i = find_name(names_, key, posonly_);
            if (i < 0) {
                if (d) {
                    if (PyDict_SetItem(d, key, args[nargs + k]) < 0) goto fail;
                    continue;
                }
                unexpected(kwnames, key);
                goto fail;
            }
            if (out[i]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", q, key);
                goto fail;
            }
            out[i] = args[nargs + k];
        }
    }
    if (nargs > n && !varargs) {
        too_many(nargs);
        goto fail;
    }
    for (Py_ssize_t i = 0; i < nrequired_; ++i)
        if (!out[i]) {
            missing(out);
            goto fail;
        }
    if (extra) *extra = d;
    return true;
fail:
    Py_XDECREF(d);
    return false;
}

bool Sig::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
    return bind(args, nargs, kwnames, out, nullptr, false);
}

bool Sig::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                PyObject** extra) const {
    return bind(args, nargs, kwnames, out, extra, false);
}

// Surplus positionals raise no error and are not in out; the caller finds them in args after the
// positional parameters.
bool Sig::parse_varargs(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                        PyObject** extra) const {
    return bind(args, nargs, kwnames, out, extra, true);
}

PyObject* Sig::call(BoundFn fn, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) const {
    PyObject* v[kMaxParams];
    PyObject* extra = nullptr;
    if (!bind(args, nargs, kwnames, v, varkw_ ? &extra : nullptr, varargs_)) return nullptr;
    // Bit i records that the caller passed parameter i, which v alone cannot tell once defaults
    // are in: for "(a, b=1)" called with one argument, given is 1 and v[1] holds the default. A
    // Sig built from a name list has no defaults, so its omitted slots stay null.
    uint64_t given = 0;
    for (Py_ssize_t i = 0, n = size(); i < n; ++i) {
        if (v[i])
            given |= uint64_t{1} << i;
        else if (!defaults_.empty())
            v[i] = defaults_[static_cast<size_t>(i)];
    }
    // With npos_ 1 and three positionals, nrest is 2 and the rest starts at args[1].
    const Py_ssize_t nrest = varargs_ && nargs > npos_ ? nargs - npos_ : 0;
    PyObject* result = nullptr;
    // A C++ exception must not unwind through the interpreter's C frames, so it ends here as a
    // Python error and a null result.
    try {
        result = fn(self, Args(v, given, nrest ? args + npos_ : args, nrest, extra));
    } catch (...) {
        restore_current_exception();
        result = nullptr;
    }
    // The dict belongs to this call; a function that keeps it needs a reference of its own.
    Py_XDECREF(extra);
    return result;
}

}  // namespace cv
