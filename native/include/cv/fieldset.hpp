// The fixed instance fields of a record class, created all at once.
//
// A record made field by field pays one dict insertion (or replacement) per
// field; building its dict in one go from a values array skips the growing
// and most of the probing, which for records of a dozen fields created on
// every fill is most of the cost of creating them.
#pragma once

#include <Python.h>

namespace cv {

class FieldSet {
public:
    // `names`: the fields in creation order (they become the dict's order).
    FieldSet(const char* const* names, Py_ssize_t n);

    Py_ssize_t size() const { return n_; }
    PyObject* key(Py_ssize_t i) const { return PyTuple_GET_ITEM(keys_, i); }  // interned, borrowed

    // New dict: key(i) -> values[i], in order. nullptr with an error set.
    PyObject* dict(PyObject* const* values) const;

    // Gives `self` these fields. A fresh dict replaces a missing one or the
    // empty one object.__new__ hands out (when nothing else holds it);
    // otherwise the values are set one by one. -1 with an error set.
    int install(PyObject* self, PyObject* const* values) const;

    // What object.__new__(tp) followed by install(values) gives, without
    // the empty dict in between. nullptr with an error set.
    PyObject* new_instance(PyTypeObject* tp, PyObject* const* values) const;

private:
    PyObject* keys_;  // tuple of interned names, kept for the process
    Py_ssize_t n_;
};

}  // namespace cv
