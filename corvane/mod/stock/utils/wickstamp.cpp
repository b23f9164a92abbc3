// corvane.mod.stock.utils.wickstamp: `DateTime`, a datetime.datetime that
// carries the name of the scheduled bar or event it stands for.
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

// --- names, taken once at load -------------------------------------------------------

PyTypeObject* datetime_type = nullptr;  // datetime.datetime

PyObject* N_bar_name;
PyObject* N_split;
PyObject* S_colon;
PyObject* N_tzinfo;
PyObject* kw_make;      // ("year", "month", "day", "hour", "minute", "second", "bar_name")
PyObject* kw_replace;   // ("bar_name",)
PyObject* N_fields[7];  // year .. microsecond

const char* const kFieldNames[7] = {"year", "month", "day", "hour", "minute", "second", "microsecond"};

// --- DateTime ------------------------------------------------------------------------

// datetime is immutable, so the instance is made (and named) in __new__;
// everything but `bar_name` goes to datetime's own constructor untouched.
PyObject* DateTime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    CV_TRY
    py::object bar_name = cv::borrow(Py_None);
    py::object rest;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyObject* v = PyDict_GetItemWithError(kwargs, N_bar_name);
        if (v) {
            bar_name = cv::borrow(v);
            // The caller's dict is not ours to change.
            rest = cv::own(PyDict_Copy(kwargs));
            cv::chk(PyDict_DelItem(rest.ptr(), N_bar_name));
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            rest = cv::borrow(kwargs);
        }
    }
    py::object obj = cv::own(datetime_type->tp_new(type, args, rest ? rest.ptr() : nullptr));
    cv::chk(cv::set_field(obj.ptr(), N_bar_name, bar_name.ptr()));
    return obj.release().ptr();
    CV_CATCH(nullptr)
}

PyObject* DateTime_replace(PyObject* self, const cv::Args& a) {
    // None keeps the field (unlike datetime.replace, where it is an error).
    py::object vals[9];
    for (int i = 0; i < 7; ++i)
        vals[i] = a[i] != Py_None ? cv::borrow(a[i]) : cv::own(PyObject_GetAttr(self, N_fields[i]));
    // Only True itself means "keep": None must still drop the time zone.
    vals[7] = a[7] != Py_True ? cv::borrow(a[7]) : cv::own(PyObject_GetAttr(self, N_tzinfo));
    vals[8] = cv::own(cv::get_field_new(self, N_bar_name));
    PyObject* stack[9];
    for (int i = 0; i < 9; ++i) stack[i] = vals[i].ptr();
    // Through the instance's own class, so subclasses stay subclasses.
    return PyObject_Vectorcall(reinterpret_cast<PyObject*>(Py_TYPE(self)), stack, 8, kw_replace);
}

// `a, b, c = seq` with the interpreter's unpacking errors.
void unpack3(PyObject* seq, py::object out[3]) {
    py::object it = cv::own(PyObject_GetIter(seq));
    for (int i = 0; i < 3; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
            throw py::error_already_set();
        }
        out[i] = cv::own(item);
    }
    py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

PyObject* DateTime_make_dt(PyObject* cls, const cv::Args& a) {
    PyObject* dt = a[0];
    PyObject* delta = a[1];
    PyObject* bar_name = a[2];
    py::object hms[3];
    if (cv::truthy(delta)) {
        py::object parts = cv::own(PyObject_CallMethodOneArg(delta, N_split, S_colon));
        unpack3(parts.ptr(), hms);
    } else {
        for (int i = 0; i < 3; ++i) hms[i] = cv::own(PyObject_GetAttr(dt, N_fields[3 + i]));
    }
    py::object vals[7];
    for (int i = 0; i < 3; ++i) vals[3 + i] = cv::own(PyNumber_Long(hms[i].ptr()));
    // Microseconds and time zone of `dt` are dropped on purpose.
    for (int i = 0; i < 3; ++i) vals[i] = cv::own(PyObject_GetAttr(dt, N_fields[i]));
    vals[6] = cv::borrow(bar_name);
    PyObject* stack[7];
    for (int i = 0; i < 7; ++i) stack[i] = vals[i].ptr();
    return PyObject_Vectorcall(cls, stack, 0, kw_make);
}

}  // namespace

CV_MODULE(wickstamp, m) {
    py::module_ datetime = py::module_::import("datetime");
    py::object base = datetime.attr("datetime");
    datetime_type = reinterpret_cast<PyTypeObject*>(base.ptr());
    Py_INCREF(datetime_type);  // kept for the life of the process, as the class is

    N_bar_name = cv::intern("bar_name");
    N_split = cv::intern("split");
    S_colon = cv::intern(":");
    N_tzinfo = cv::intern("tzinfo");
    for (int i = 0; i < 7; ++i) N_fields[i] = cv::intern(kFieldNames[i]);
    kw_replace = cv::chk(PyTuple_Pack(1, N_bar_name));
    kw_make = cv::chk(PyTuple_Pack(7, N_fields[0], N_fields[1], N_fields[2], N_fields[3], N_fields[4],
                                   N_fields[5], N_bar_name));

    m.attr("datetime") = datetime;
    m.attr("DateTime") =
        cv::ClassDef("DateTime")
            .base(base)
            .signature("(*args, bar_name=None, **kwargs)")
            .slot("__new__", Py_tp_new, reinterpret_cast<void*>(DateTime_new))
            .def<DateTime_replace>("replace",
                                   "($self, year=None, month=None, day=None, hour=None, minute=None, second=None, "
                                   "microsecond=None, tzinfo=True)",
                                   "Return a new datetime with new values for the specified fields.")
            .def_classmethod<DateTime_make_dt>("make_dt", "($cls, dt, delta=None, bar_name=None)")
            .build(m);
}
