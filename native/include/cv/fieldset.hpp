// The fixed instance fields of a record class, created all at once.
//
// A record made field by field pays one dict insertion per field (about as
// much as the rest of creating it). Here each new dict is a block copy of a
// finished template dict whose values are then filled in place, in key
// order. Filling in place leans on CPython 3.11's dict layout: a self-check
// at start-up confirms it, and when it fails the values go in one by one.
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

    // The body of a record class's __init__: no arguments, every field None.
    int init_all_none(PyObject* self, PyObject* args, PyObject* kwargs) const;

private:
    PyObject* keys_;      // tuple of interned names
    PyObject* template_;  // key(i) -> None, never changed
    Py_ssize_t n_;
    bool in_place_ = false;
};

// Whether calling `cls()` would run nothing but object.__new__ and `init`,
// with `cls.<id_method>` still the class's own `id_descr`: then a creator can
// build the instance with its final values at once.
bool plain_construction(PyObject* cls, initproc init, PyObject* id_method, PyObject* id_descr);

}  // namespace cv
