// Ids drawn from an iterator kept as a class attribute. The iterator is made
// lazily from a factory and made again whenever drawing from it fails with
// an ordinary exception (missing, exhausted, not an iterator, ...).
#pragma once

#include <Python.h>

namespace cv {

// The interpreter's next(it): new reference, or nullptr with an error set
// (StopIteration when the iterator is exhausted).
PyObject* next_of(PyObject* it);

// next(cls.<attr>); on any Exception subclass, cls.<attr> = factory() and
// next() of that. Errors that do not derive from Exception propagate, and so
// does any error of the second try. New reference, or nullptr with an error.
PyObject* next_class_id(PyObject* cls, PyObject* attr, PyObject* factory);

}  // namespace cv
