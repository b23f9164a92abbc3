// corvane.mod.stock.utils.wickstamp: `DateTime`, a datetime.datetime that
// carries the name of the scheduled bar or event it stands for.
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

PyTypeObject* g_base = nullptr;  // datetime.datetime

PyObject* s_bar_name;
PyObject* s_split;
PyObject* s_colon;
PyObject* s_tzinfo;
PyObject* s_kw_make;     // ("year", "month", "day", "hour", "minute", "second", "bar_name")
PyObject* s_kw_replace;  // ("bar_name",)
PyObject* s_fields[7];   // year .. microsecond

const char* const kFieldNames[7] = {"year", "month", "day", "hour", "minute", "second", "microsecond"};

// datetime is immutable, so the instance is made (and named) in __new__;
// everything but `bar_name` goes to datetime's own constructor untouched.
PyObject* DateTime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    CV_TRY
    py::object bar_name = cv::borrow(Py_None);
    py::object rest;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyObject* v = PyDict_GetItemWithError(kwargs, s_bar_name);
        if (v) {
            bar_name = cv::borrow(v);
            // The caller's dict is not ours to change.
            rest = cv::own(PyDict_Copy(kwargs));
            cv::chk(PyDict_DelItem(rest.ptr(), s_bar_name));
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            rest = cv::borrow(kwargs);
        }
    }
    py::object obj = cv::own(g_base->tp_new(type, args, rest ? rest.ptr() : nullptr));
    cv::chk(cv::set_field(obj.ptr(), s_bar_name, bar_name.ptr()));
    return obj.release().ptr();
    CV_CATCH(nullptr)
}

PyObject* DateTime_replace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("DateTime.replace",
                             {"year", "month", "day", "hour", "minute", "second", "microsecond", "tzinfo"}, 0);
    PyObject* a[8];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    CV_TRY
    // None keeps the field (unlike datetime.replace, where it is an error).
    py::object vals[9];
    for (int i = 0; i < 7; ++i)
        vals[i] = (a[i] && a[i] != Py_None) ? cv::borrow(a[i]) : cv::own(PyObject_GetAttr(self, s_fields[i]));
    // Only True itself means "keep": None must still drop the time zone.
    vals[7] = (a[7] && a[7] != Py_True) ? cv::borrow(a[7]) : cv::own(PyObject_GetAttr(self, s_tzinfo));
    vals[8] = cv::own(cv::get_field_new(self, s_bar_name));
    PyObject* stack[9];
    for (int i = 0; i < 9; ++i) stack[i] = vals[i].ptr();
    // Through the instance's own class, so subclasses stay subclasses.
    return PyObject_Vectorcall(reinterpret_cast<PyObject*>(Py_TYPE(self)), stack, 8, s_kw_replace);
    CV_CATCH(nullptr)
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
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

PyObject* DateTime_make_dt(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("DateTime.make_dt", {"dt", "delta", "bar_name"}, 1);
    PyObject* a[3];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    CV_TRY
    PyObject* dt = a[0];
    PyObject* delta = cv::opt(a[1], Py_None);
    PyObject* bar_name = cv::opt(a[2], Py_None);
    py::object hms[3];
    if (cv::truthy(delta)) {
        py::object parts = cv::own(PyObject_CallMethodOneArg(delta, s_split, s_colon));
        unpack3(parts.ptr(), hms);
    } else {
        for (int i = 0; i < 3; ++i) hms[i] = cv::own(PyObject_GetAttr(dt, s_fields[3 + i]));
    }
    py::object vals[7];
    for (int i = 0; i < 3; ++i) vals[3 + i] = cv::own(PyNumber_Long(hms[i].ptr()));
    // Microseconds and time zone of `dt` are dropped on purpose.
    for (int i = 0; i < 3; ++i) vals[i] = cv::own(PyObject_GetAttr(dt, s_fields[i]));
    vals[6] = cv::borrow(bar_name);
    PyObject* stack[7];
    for (int i = 0; i < 7; ++i) stack[i] = vals[i].ptr();
    return PyObject_Vectorcall(cls, stack, 0, s_kw_make);
    CV_CATCH(nullptr)
}

}  // namespace

CV_MODULE(wickstamp, m) {
    py::module_ datetime = py::module_::import("datetime");
    py::object base = datetime.attr("datetime");
    g_base = reinterpret_cast<PyTypeObject*>(base.ptr());
    Py_INCREF(g_base);  // kept for the life of the process, as the class is

    s_bar_name = cv::intern("bar_name");
    s_split = cv::intern("split");
    s_colon = cv::intern(":");
    s_tzinfo = cv::intern("tzinfo");
    for (int i = 0; i < 7; ++i) s_fields[i] = cv::intern(kFieldNames[i]);
    s_kw_replace = cv::chk(PyTuple_Pack(1, s_bar_name));
    s_kw_make = cv::chk(PyTuple_Pack(7, s_fields[0], s_fields[1], s_fields[2], s_fields[3], s_fields[4],
                                     s_fields[5], s_bar_name));

    m.attr("datetime") = datetime;
    m.attr("DateTime") =
        cv::ClassDef("DateTime")
            .base(base)
            .signature("(*args, bar_name=None, **kwargs)")
            .slot("__new__", Py_tp_new, reinterpret_cast<void*>(DateTime_new))
            .method("replace", DateTime_replace,
                    "Return a new datetime with new values for the specified fields.",
                    "($self, year=None, month=None, day=None, hour=None, minute=None, second=None, "
                    "microsecond=None, tzinfo=True)")
            .classmethod("make_dt", DateTime_make_dt,
                         nullptr, "($cls, dt, delta=None, bar_name=None)")
            .build(m);
}
