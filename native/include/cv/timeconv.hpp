// Times as the bar stores key them: int64 nanoseconds since 1970-01-01,
// exactly pandas' `Timestamp(t).value` (a naive wall-clock time counts as UTC).
#pragma once

#include <Python.h>

#include <cstdint>

namespace cv {

// Imports pandas' Timestamp; a module that converts times calls it at init,
// so a missing pandas fails the import rather than the first conversion.
void timeconv_init();

// New reference to the int `pandas.Timestamp(t).value`, or nullptr with an
// error set. Naive datetime objects (subclasses included) are converted here;
// every other value, and times beyond pandas' range, go through pandas.
PyObject* timestamp_value(PyObject* t);

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d);

}  // namespace cv
