/*
 * Converts a time-like Python object to integer nanoseconds since 1970-01-01, as
 * pandas.Timestamp(t).value would. Plain naive datetimes are computed arithmetically; other input
 * goes through pandas.
 */
#include "cv/timeconv.hpp"

#include <datetime.h>

#include <cstdint>

#include "cv/errors.hpp"
#include "cv/imports.hpp"
#include "cv/intern.hpp"

namespace cv {

namespace {

PyObject* g_timestamp = nullptr;  // pandas.Timestamp

}  // namespace

// H. Hinnant's algorithm.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Years start in March here, which puts the leap day last. For 1970-01-01, y becomes 1969, era
    // 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The pointer is set last, so a failed import leaves it null and the next call tries again.
void timeconv_init() {
    if (g_timestamp) return;
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    g_timestamp = import_from("pandas", "Timestamp").release().ptr();
}

// Returns a new reference, or null with a Python error set.
PyObject* timestamp_value(PyObject* t) {
    if (!g_timestamp) {
        try {
            timeconv_init();
        } catch (...) {
            restore_current_exception();
            return nullptr;
        }
    }
    // A Timestamp carries nanoseconds a datetime does not show; pandas also
    // owns time zones and the edges of its range.
    if (PyDateTime_Check(t) && !PyObject_TypeCheck(t, reinterpret_cast<PyTypeObject*>(g_timestamp)) &&
        !reinterpret_cast<PyDateTime_DateTime*>(t)->hastzinfo) {
        const int year = PyDateTime_GET_YEAR(t);
        // Signed 64-bit nanoseconds run out during 1677 and 2262, so only the whole years between
        // are computed here.
        if (year > 1677 && year < 2262) {
            const int64_t days = days_from_civil(year, PyDateTime_GET_MONTH(t), PyDateTime_GET_DAY(t));
            const int64_t secs = days * 86400 + PyDateTime_DATE_GET_HOUR(t) * 3600 +
                                 PyDateTime_DATE_GET_MINUTE(t) * 60 + PyDateTime_DATE_GET_SECOND(t);
            return PyLong_FromLongLong((secs * 1000000 + PyDateTime_DATE_GET_MICROSECOND(t)) * 1000);
        }
    }
    PyObject* ts = PyObject_CallOneArg(g_timestamp, t);
    if (!ts) return nullptr;
    PyObject* v = PyObject_GetAttr(ts, intern("value"));
    Py_DECREF(ts);
    return v;
}

}  // namespace cv
