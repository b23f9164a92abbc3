// corvane.mod.stock.data.tickerslate: the run's price board, answering from
// the bars of the current bar time and, for the opening auction, the opening
// bar and the next bar, from rows of the historical data source.
#include "cv/cv.hpp"
#include "cv/timeconv.hpp"

namespace py = pybind11;

namespace {

// --- names and constants, set once at load -------------------------------------------

PyObject* np_nan;
// Set near the end of module load, once the class is built; TickerSlate_init needs it before the
// first instance can be made.
PyObject* TickerSlate;  // the class, for super()
// What get_limit_up and get_limit_down answer for a bar whose limit is None: 999999 above and 0
// below, so callers get a number and not None.
PyObject* limit_up_none;
PyObject* limit_down_none;
// Negative so that the remainder in get_close_price is zero or below: 31 mod -30 is -29, and 30
// mod -30 is 0.
PyObject* int_minus_30;
PyObject* int_one;
PyObject* minute_ns;
// Keyword names for dt.replace; the values passed with it must follow this order, minute first.
PyObject* kw_day_start;  // ("minute", "hour")
PyObject* int_zero;

// Interned at load, before the class exists, so the methods use them without a null test. The
// references are held for the life of the process.
PyObject *N__bar_dict, *N__env, *N_dt, *N_bar_name, *N_config, *N_base, *N_frequency, *N_data_proxy,
    *N__data_source, *N_get_offset_bars, *N_get_open_price, *N_replace, *N_minute, *N_last, *N_open, *N_close,
    *N_prev_close, *N_settle, *N_high_limit, *N_low_limit, *N_datetime, *N___init__;
// Texts compared with: frequencies and bar names.
PyObject *S_1d, *S_1m, *S_open_auction, *S_open_bar;

// --- small helpers -------------------------------------------------------------------

py::object getattr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }

// The method is looked up by name on the object, so a Python subclass that overrides it is
// honoured. The arguments are borrowed and the result is owned.
template <typename... A>
py::object callm(PyObject* obj, PyObject* name, A... args) {
    return cv::call_named(obj, name, args...);
}

// `text` must be a str. Identity settles the usual interned case, and an equal string built at run
// time, such as a "1m" read from a config, is caught by the comparison after it.
bool same_text(PyObject* a, PyObject* text) {
    if (a == text) return true;
    if (PyUnicode_CheckExact(a)) return PyUnicode_Compare(a, text) == 0;
    // Anything but an exact str, a str subclass included, decides by its own ==, which may run
    // Python code and raise.
    return cv::eq(a, text);
}

// The inner temporary lives to the end of the full expression, so the borrowed pointer taken from
// it stays valid during the second look-up.
py::object current_dt(PyObject* self) { return getattr(getattr(self, N__bar_dict).ptr(), N_dt); }

// One property of the instrument's bar, looked up afresh.
py::object bar_value(PyObject* self, PyObject* order_book_id, PyObject* name) {
    py::object bar = cv::own(PyObject_GetItem(getattr(self, N__bar_dict).ptr(), order_book_id));
    return getattr(bar.ptr(), name);
}

// The `bar_name` of the current time, None when it has none.
py::object bar_name_of(PyObject* dt) {
    PyObject* v = nullptr;
    // A missing attribute gives 0 and leaves v null, with no error set; any other failure while
    // reading it is negative and is passed on.
    if (_PyObject_LookupAttr(dt, N_bar_name, &v) < 0) throw py::error_already_set();
    return v ? cv::own(v) : cv::borrow(Py_None);
}

// Read from the environment at each call and not kept, so a changed config takes effect at once.
py::object run_frequency(PyObject* self) {
    py::object env = getattr(self, N__env);
    py::object config = getattr(env.ptr(), N_config);
    return getattr(getattr(config.ptr(), N_base).ptr(), N_frequency);
}

py::object data_source(PyObject* self) {
    py::object env = getattr(self, N__env);
    return getattr(getattr(env.ptr(), N_data_proxy).ptr(), N__data_source);
}

// The time as an integer count of nanoseconds, the form get_close_price does its minute arithmetic
// in.
py::object ns_of(PyObject* t) { return cv::own(cv::timestamp_value(t)); }

// ds.get_offset_bars(...)[key]
template <typename... A>
py::object offset_bar_entry(PyObject* ds, PyObject* key, A... args) {
    py::object row = callm(ds, N_get_offset_bars, args...);
    return cv::own(PyObject_GetItem(row.ptr(), key));
}

// --- TickerSlate: the current bar ----------------------------------------------------

PyObject* TickerSlate_init(PyObject* self, const cv::Args&) {
    // The class is named outright and not taken from type(self): for an instance of a subclass,
    // type(self) would lead back to this same __init__ without end.
    py::object sup = cv::own(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), TickerSlate, self,
                                                         nullptr));
    // No field is added here; the methods rely on finding _bar_dict and _env on the instance.
    callm(sup.ptr(), N___init__);
    Py_RETURN_NONE;
}

// get_last_price and its siblings: NaN before the first bar, else the
// bar's property `name`.
py::object price_of(PyObject* self, PyObject* order_book_id, PyObject* name) {
    // One read of the board's bar dict serves both the time and the bar.
    py::object bar_dict = getattr(self, N__bar_dict);
    // Only None means that no bar has come yet. The test stands before the item look-up, so the
    // bar dict is not asked for an instrument too early.
    if (getattr(bar_dict.ptr(), N_dt).is_none()) return cv::borrow(np_nan);
    py::object bar = cv::own(PyObject_GetItem(bar_dict.ptr(), order_book_id));
    return getattr(bar.ptr(), name);
}

PyObject* TickerSlate_get_last_price(PyObject* self, const cv::Args& a) {
    // release() hands the owned reference to the caller; returning plain ptr() would let the
    // temporary drop it first.
    return price_of(self, a[0], N_last).release().ptr();
}
PyObject* TickerSlate_get_open_price(PyObject* self, const cv::Args& a) {
    return price_of(self, a[0], N_open).release().ptr();
}
PyObject* TickerSlate_get_prev_close_price(PyObject* self, const cv::Args& a) {
    return price_of(self, a[0], N_prev_close).release().ptr();
}
PyObject* TickerSlate_get_settle_price(PyObject* self, const cv::Args& a) {
    return price_of(self, a[0], N_settle).release().ptr();
}

// The bar's limit, or `none` when the bar has None there; read afresh.
py::object limit_of(PyObject* self, PyObject* order_book_id, PyObject* name, PyObject* none) {
    // Only None is replaced: a limit of 0 or NaN goes through as it is. The value returned comes
    // from a second look-up, not from the one tested.
    if (bar_value(self, order_book_id, name).is_none()) return cv::borrow(none);
    return bar_value(self, order_book_id, name);
}

PyObject* TickerSlate_get_limit_up(PyObject* self, const cv::Args& a) {
    return limit_of(self, a[0], N_high_limit, limit_up_none).release().ptr();
}

PyObject* TickerSlate_get_limit_down(PyObject* self, const cv::Args& a) {
    return limit_of(self, a[0], N_low_limit, limit_down_none).release().ptr();
}

// Three answers in turn: a time with a bar_name is True, an empty time or bar time is False, and
// otherwise the bar's datetime must equal the current time, or its midnight for frequencies other
// than "1m".
PyObject* TickerSlate_is_exist_bar(PyObject* self, const cv::Args& a) {
    py::object dt = current_dt(self);
    // Any named time counts as having its bar; an attribute that cannot be
    // read counts as none.
    py::object name = py::reinterpret_steal<py::object>(PyObject_GetAttr(dt.ptr(), N_bar_name));
    // Presence alone counts, so a bar_name that holds None also gives True, whereas
    // get_close_price treats None as unnamed.
    if (name) Py_RETURN_TRUE;
    // KeyboardInterrupt and SystemExit are not Exception subclasses and go on to the caller. The
    // rest are cleared, since further Python calls must not start with an error set.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    // Before the first bar there is no bar to compare with.
    if (!cv::truthy(dt.ptr())) Py_RETURN_FALSE;
    py::object bar_time = bar_value(self, a[0], N_datetime);
    if (!cv::truthy(bar_time.ptr())) Py_RETURN_FALSE;
    if (same_text(a[1], S_1m)) return PyBool_FromLong(cv::eq(bar_time.ptr(), dt.ptr()));
    // The object comes first, then the keyword values. The count of 1 covers only the object, and
    // the offset flag lets the call change that first slot for a while.
    PyObject* stack[] = {dt.ptr(), int_zero, int_zero};
    py::object day = cv::own(
        PyObject_VectorcallMethod(N_replace, stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_day_start));
    // With hour and minute zeroed, 15:00 becomes 00:00 of the same day, which a daily bar must
    // match exactly; seconds are left as they were.
    return PyBool_FromLong(cv::eq(bar_time.ptr(), day.ptr()));
}

// --- TickerSlate: the opening auction ------------------------------------------------

PyObject* TickerSlate_get_next_open(PyObject* self, const cv::Args& a) {
    PyObject* order_book_id = a[0];
    py::object dt = current_dt(self);
    if (dt.is_none()) return Py_NewRef(np_nan);
    py::object ds = data_source(self);
    py::object frequency = run_frequency(self);
    py::object bar_name = bar_name_of(dt.ptr());
    // At daily frequency the current bar's open is the answer, named auction or not. The call goes
    // by name, so an overridden get_open_price is used.
    if (same_text(frequency.ptr(), S_1d)) return callm(self, N_get_open_price, order_book_id).release().ptr();
    // During the auction of a run that is not daily, the open is taken from the daily row for this
    // time, with no offset passed.
    if (cv::eq(bar_name.ptr(), S_open_auction))
        return offset_bar_entry(ds.ptr(), N_open, order_book_id, ns_of(dt.ptr()).ptr(), S_1d).release().ptr();
    // The trailing 1 is the offset to the next bar at the run's own frequency. An unnamed time
    // arrives here too, as None does not equal the auction's name.
    return offset_bar_entry(ds.ptr(), N_open, order_book_id, ns_of(dt.ptr()).ptr(), frequency.ptr(), int_one)
        .release()
        .ptr();
}

PyObject* TickerSlate_get_close_price(PyObject* self, const cv::Args& a) {
    PyObject* order_book_id = a[0];
    py::object dt = current_dt(self);
    if (dt.is_none()) return Py_NewRef(np_nan);
    py::object bar_name = bar_name_of(dt.ptr());
    // The common case leaves early, before the data source or the run's frequency is read.
    if (bar_name.is_none()) return bar_value(self, order_book_id, N_close).release().ptr();
    if (cv::eq(bar_name.ptr(), S_open_auction))
        return offset_bar_entry(data_source(self).ptr(), N_open, order_book_id, ns_of(dt.ptr()).ptr(), S_1d)
            .release()
            .ptr();
    if (cv::eq(bar_name.ptr(), S_open_bar) && same_text(run_frequency(self).ptr(), S_1m)) {
        // To the next half-hour mark (a mark counts as its own), one minute on.
        py::object minute = getattr(dt.ptr(), N_minute);
        // At 9:31 the remainder is -29 and m is -30; at 9:30 they are 0 and -1. m is never above
        // -1.
        py::object m = cv::sub(cv::mod(minute.ptr(), int_minus_30).ptr(), int_one);
        py::object shift = cv::mul(m.ptr(), minute_ns);
        // The shift is negative, so subtracting it moves forward: 9:31 looks up 10:01, and 9:30
        // looks up 9:31. Seconds in the current time are carried along.
        py::object lookup = cv::sub(ns_of(dt.ptr()).ptr(), shift.ptr());
        return offset_bar_entry(data_source(self).ptr(), N_close, order_book_id, lookup.ptr(), S_1m).release().ptr();
    }
    // Reached by an opening bar in a run that is not "1m" and by other bar names.
    return bar_value(self, order_book_id, N_close).release().ptr();
}

}  // namespace

CV_MODULE(tickerslate, m) {
    auto I = cv::intern;
    N__bar_dict = I("_bar_dict");
    N__env = I("_env");
    N_dt = I("dt");
    N_bar_name = I("bar_name");
    N_config = I("config");
    N_base = I("base");
    N_frequency = I("frequency");
    N_data_proxy = I("data_proxy");
    N__data_source = I("_data_source");
    N_get_offset_bars = I("get_offset_bars");
    N_get_open_price = I("get_open_price");
    N_replace = I("replace");
    N_minute = I("minute");
    N_last = I("last");
    N_open = I("open");
    N_close = I("close");
    N_prev_close = I("prev_close");
    N_settle = I("settle");
    N_high_limit = I("high_limit");
    N_low_limit = I("low_limit");
    N_datetime = I("datetime");
    N___init__ = I("__init__");
    S_1d = I("1d");
    S_1m = I("1m");
    S_open_auction = I("open_auction");
    S_open_bar = I("open_bar");

    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    m.attr("pd") = py::module_::import("pandas");
    // release() gives up ownership without dropping the count, so the global keeps NaN alive.
    np_nan = py::object(np.attr("nan")).release().ptr();
    cv::timeconv_init();
    py::object base = cv::import_from("ltengine.core.bar_dict_price_board", "BarDictPriceBoard");
    m.attr("BarDictPriceBoard") = base;

    limit_up_none = cv::chk(PyLong_FromLong(999999));
    limit_down_none = cv::chk(PyLong_FromLong(0));
    int_zero = cv::chk(PyLong_FromLong(0));
    int_minus_30 = cv::chk(PyLong_FromLong(-30));
    int_one = cv::chk(PyLong_FromLong(1));
    // 60,000,000,000 does not fit in 32 bits, hence the LL factor and the long long constructor.
    minute_ns = cv::chk(PyLong_FromLongLong(60LL * 1000 * 1000 * 1000));
    kw_day_start = cv::chk(PyTuple_Pack(2, N_minute, I("hour")));

    py::object cls =
        cv::ClassDef("TickerSlate")
            .base(base)
            .def<TickerSlate_init>("__init__", "($self)")
            .def<TickerSlate_get_last_price>("get_last_price", "($self, order_book_id)")
            .def<TickerSlate_get_open_price>("get_open_price", "($self, order_book_id)")
            .def<TickerSlate_get_prev_close_price>("get_prev_close_price", "($self, order_book_id)")
            .def<TickerSlate_get_settle_price>("get_settle_price", "($self, order_book_id)")
            .def<TickerSlate_get_limit_up>("get_limit_up", "($self, order_book_id)")
            .def<TickerSlate_get_limit_down>("get_limit_down", "($self, order_book_id)")
            .def<TickerSlate_is_exist_bar>("is_exist_bar", "($self, order_book_id, frequency)")
            .def<TickerSlate_get_next_open>("get_next_open", "($self, order_book_id)",
                                            "\n"
                                            "        回测默认使用(最新价原则)\n"
                                            "        控制价格为当前的有效open价，如果为分钟级，则为下一个bar的open\n"
                                            "        如果为日级，则为当前bar的open\n"
                                            "        :param order_book_id:\n"
                                            "        :return:\n"
                                            "        ")
            .def<TickerSlate_get_close_price>("get_close_price", "($self, order_book_id)",
                                              "\n"
                                              "        模拟默认使用(最新价原则)\n"
                                              "        ")
            .build(m);
    // The extra reference keeps the class alive for super() even if the module attribute is later
    // replaced or deleted.
    TickerSlate = cls.inc_ref().ptr();
    m.attr("TickerSlate") = cls;
}
