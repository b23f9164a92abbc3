// Instance fields kept in the object's __dict__, read and written by
// interned name. This is what plain Python attributes are, minus the
// interpreter's bytecode around them.
#pragma once

#include <Python.h>

namespace cv {

// The instance dict, created on first use. Borrowed; nullptr with an error
// set when the object has none.
PyObject* instance_dict(PyObject* self);

// New reference to `self.<key>`: the instance dict first, then the ordinary
// attribute lookup (so class attributes and the usual AttributeError text
// behave as in Python). nullptr with an error set when missing.
PyObject* get_field_new(PyObject* self, PyObject* key);

// Borrowed value from the instance dict only; nullptr, with no error set,
// when the dict lacks the key (an error is set only if the lookup failed).
PyObject* peek_field(PyObject* self, PyObject* key);

// `self.<key> = value` into the instance dict. -1 on error.
int set_field(PyObject* self, PyObject* key, PyObject* value);

// Getter for a read-only property that returns one field; the closure is the
// interned field name.
PyObject* field_getter(PyObject* self, void* closure);

}  // namespace cv
