// corvane.mod.stock.data.tickerslate: the run's price board, answering from
// the bars of the current bar time and, for the opening auction, the opening
// bar and the next bar, from rows of the historical data source.
#include "cv/cv.hpp"
#include "cv/timeconv.hpp"

namespace py = pybind11;

namespace {

PyObject* g_nan;
PyObject* g_cls;  // TickerSlate, for super()
PyObject* g_limit_up_none;
PyObject* g_limit_down_none;
PyObject* g_minus_30;
PyObject* g_one;
PyObject* g_minute_ns;
PyObject* g_day_start_kw;  // ("minute", "hour")
PyObject* g_zero;

PyObject *s_bar_dict, *s_env, *s_dt, *s_bar_name, *s_config, *s_base, *s_frequency, *s_data_proxy, *s_data_source,
    *s_get_offset_bars, *s_get_open_price, *s_replace, *s_minute, *s_last, *s_open, *s_close, *s_prev_close,
    *s_settle, *s_high_limit, *s_low_limit, *s_datetime, *s_init, *s_1d, *s_1m, *s_open_auction, *s_open_bar;

py::object getattr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }

template <typename... A>
py::object callm(PyObject* obj, PyObject* name, A... args) {
    return cv::call_named(obj, name, args...);
}

bool same_text(PyObject* a, PyObject* text) {
    if (a == text) return true;
    if (PyUnicode_CheckExact(a)) return PyUnicode_Compare(a, text) == 0;
    return cv::eq(a, text);
}

py::object current_dt(PyObject* self) { return getattr(getattr(self, s_bar_dict).ptr(), s_dt); }

// One property of the instrument's bar, looked up afresh.
py::object bar_value(PyObject* self, PyObject* order_book_id, PyObject* name) {
    py::object bar = cv::own(PyObject_GetItem(getattr(self, s_bar_dict).ptr(), order_book_id));
    return getattr(bar.ptr(), name);
}

// The `bar_name` of the current time, None when it has none.
py::object bar_name_of(PyObject* dt) {
    PyObject* v = nullptr;
    if (_PyObject_LookupAttr(dt, s_bar_name, &v) < 0) throw py::error_already_set();
    return v ? cv::own(v) : cv::borrow(Py_None);
}

py::object run_frequency(PyObject* self) {
    py::object env = getattr(self, s_env);
    py::object config = getattr(env.ptr(), s_config);
    return getattr(getattr(config.ptr(), s_base).ptr(), s_frequency);
}

py::object data_source(PyObject* self) {
    py::object env = getattr(self, s_env);
    return getattr(getattr(env.ptr(), s_data_proxy).ptr(), s_data_source);
}

py::object ns_of(PyObject* t) { return cv::own(cv::timestamp_value(t)); }

// ds.get_offset_bars(...)[key]
template <typename... A>
py::object offset_bar_entry(PyObject* ds, PyObject* key, A... args) {
    py::object row = callm(ds, s_get_offset_bars, args...);
    return cv::own(PyObject_GetItem(row.ptr(), key));
}

PyObject* TickerSlate_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("TickerSlate.__init__", {});
    if (!sig.parse(args, nargs, kwnames, nullptr)) return nullptr;
    CV_TRY
    py::object sup = cv::own(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), g_cls, self,
                                                         nullptr));
    callm(sup.ptr(), s_init);
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

// get_last_price and its siblings: NaN before the first bar, else the
// bar's property of the closure's name.
template <PyObject** Name>
PyObject* price_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const cv::Sig& sig) {
    PyObject* order_book_id;
    if (!sig.parse(args, nargs, kwnames, &order_book_id)) return nullptr;
    CV_TRY
    // One read of the board's bar dict serves both the time and the bar.
    py::object bar_dict = getattr(self, s_bar_dict);
    if (getattr(bar_dict.ptr(), s_dt).is_none()) return Py_NewRef(g_nan);
    py::object bar = cv::own(PyObject_GetItem(bar_dict.ptr(), order_book_id));
    return PyObject_GetAttr(bar.ptr(), *Name);
    CV_CATCH(nullptr)
}

PyObject* TickerSlate_get_last_price(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    static const cv::Sig sig("TickerSlate.get_last_price", {"order_book_id"});
    return price_of<&s_last>(self, a, n, k, sig);
}
PyObject* TickerSlate_get_open_price(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    static const cv::Sig sig("TickerSlate.get_open_price", {"order_book_id"});
    return price_of<&s_open>(self, a, n, k, sig);
}
PyObject* TickerSlate_get_prev_close_price(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    static const cv::Sig sig("TickerSlate.get_prev_close_price", {"order_book_id"});
    return price_of<&s_prev_close>(self, a, n, k, sig);
}
PyObject* TickerSlate_get_settle_price(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    static const cv::Sig sig("TickerSlate.get_settle_price", {"order_book_id"});
    return price_of<&s_settle>(self, a, n, k, sig);
}

// The bar's limit, or `none` when the bar has None there; read afresh.
PyObject* limit_of(PyObject* self, PyObject* order_book_id, PyObject* name, PyObject* none) {
    CV_TRY
    if (bar_value(self, order_book_id, name).is_none()) return Py_NewRef(none);
    return bar_value(self, order_book_id, name).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* TickerSlate_get_limit_up(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("TickerSlate.get_limit_up", {"order_book_id"});
    PyObject* order_book_id;
    if (!sig.parse(args, nargs, kwnames, &order_book_id)) return nullptr;
    return limit_of(self, order_book_id, s_high_limit, g_limit_up_none);
}

PyObject* TickerSlate_get_limit_down(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("TickerSlate.get_limit_down", {"order_book_id"});
    PyObject* order_book_id;
    if (!sig.parse(args, nargs, kwnames, &order_book_id)) return nullptr;
    return limit_of(self, order_book_id, s_low_limit, g_limit_down_none);
}

PyObject* TickerSlate_is_exist_bar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("TickerSlate.is_exist_bar", {"order_book_id", "frequency"});
    PyObject* a[2];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    CV_TRY
    py::object dt = current_dt(self);
    // Any named time counts as having its bar; an attribute that cannot be
    // read counts as none.
    PyObject* name = PyObject_GetAttr(dt.ptr(), s_bar_name);
    if (name) {
        Py_DECREF(name);
        Py_RETURN_TRUE;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    // Before the first bar there is no bar to compare with.
    if (!cv::truthy(dt.ptr())) Py_RETURN_FALSE;
    py::object bar_time = bar_value(self, a[0], s_datetime);
    if (!cv::truthy(bar_time.ptr())) Py_RETURN_FALSE;
    if (same_text(a[1], s_1m)) return PyBool_FromLong(cv::eq(bar_time.ptr(), dt.ptr()));
    PyObject* stack[] = {dt.ptr(), g_zero, g_zero};
    py::object day = cv::own(
        PyObject_VectorcallMethod(s_replace, stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, g_day_start_kw));
    return PyBool_FromLong(cv::eq(bar_time.ptr(), day.ptr()));
    CV_CATCH(nullptr)
}

PyObject* TickerSlate_get_next_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("TickerSlate.get_next_open", {"order_book_id"});
    PyObject* order_book_id;
    if (!sig.parse(args, nargs, kwnames, &order_book_id)) return nullptr;
    CV_TRY
    py::object dt = current_dt(self);
    if (dt.is_none()) return Py_NewRef(g_nan);
    py::object ds = data_source(self);
    py::object frequency = run_frequency(self);
    py::object bar_name = bar_name_of(dt.ptr());
    if (same_text(frequency.ptr(), s_1d)) return callm(self, s_get_open_price, order_book_id).release().ptr();
    if (cv::eq(bar_name.ptr(), s_open_auction))
        return offset_bar_entry(ds.ptr(), s_open, order_book_id, ns_of(dt.ptr()).ptr(), s_1d).release().ptr();
    return offset_bar_entry(ds.ptr(), s_open, order_book_id, ns_of(dt.ptr()).ptr(), frequency.ptr(), g_one)
        .release()
        .ptr();
    CV_CATCH(nullptr)
}

PyObject* TickerSlate_get_close_price(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("TickerSlate.get_close_price", {"order_book_id"});
    PyObject* order_book_id;
    if (!sig.parse(args, nargs, kwnames, &order_book_id)) return nullptr;
    CV_TRY
    py::object dt = current_dt(self);
    if (dt.is_none()) return Py_NewRef(g_nan);
    py::object bar_name = bar_name_of(dt.ptr());
    if (bar_name.is_none()) return bar_value(self, order_book_id, s_close).release().ptr();
    if (cv::eq(bar_name.ptr(), s_open_auction))
        return offset_bar_entry(data_source(self).ptr(), s_open, order_book_id, ns_of(dt.ptr()).ptr(), s_1d)
            .release()
            .ptr();
    if (cv::eq(bar_name.ptr(), s_open_bar) && same_text(run_frequency(self).ptr(), s_1m)) {
        // To the next half-hour mark (a mark counts as its own), one minute on.
        py::object minute = getattr(dt.ptr(), s_minute);
        py::object m = cv::sub(cv::mod(minute.ptr(), g_minus_30).ptr(), g_one);
        py::object shift = cv::mul(m.ptr(), g_minute_ns);
        py::object lookup = cv::sub(ns_of(dt.ptr()).ptr(), shift.ptr());
        return offset_bar_entry(data_source(self).ptr(), s_close, order_book_id, lookup.ptr(), s_1m).release().ptr();
    }
    return bar_value(self, order_book_id, s_close).release().ptr();
    CV_CATCH(nullptr)
}

}  // namespace

CV_MODULE(tickerslate, m) {
    auto I = cv::intern;
    s_bar_dict = I("_bar_dict");
    s_env = I("_env");
    s_dt = I("dt");
    s_bar_name = I("bar_name");
    s_config = I("config");
    s_base = I("base");
    s_frequency = I("frequency");
    s_data_proxy = I("data_proxy");
    s_data_source = I("_data_source");
    s_get_offset_bars = I("get_offset_bars");
    s_get_open_price = I("get_open_price");
    s_replace = I("replace");
    s_minute = I("minute");
    s_last = I("last");
    s_open = I("open");
    s_close = I("close");
    s_prev_close = I("prev_close");
    s_settle = I("settle");
    s_high_limit = I("high_limit");
    s_low_limit = I("low_limit");
    s_datetime = I("datetime");
    s_init = I("__init__");
    s_1d = I("1d");
    s_1m = I("1m");
    s_open_auction = I("open_auction");
    s_open_bar = I("open_bar");

    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    m.attr("pd") = py::module_::import("pandas");
    g_nan = np.attr("nan").ptr();
    Py_INCREF(g_nan);
    cv::timeconv_init();
    py::object base = cv::import_from("ltengine.core.bar_dict_price_board", "BarDictPriceBoard");
    m.attr("BarDictPriceBoard") = base;

    g_limit_up_none = PyLong_FromLong(999999);
    g_limit_down_none = PyLong_FromLong(0);
    g_zero = PyLong_FromLong(0);
    g_minus_30 = PyLong_FromLong(-30);
    g_one = PyLong_FromLong(1);
    g_minute_ns = PyLong_FromLongLong(60LL * 1000 * 1000 * 1000);
    g_day_start_kw = cv::chk(PyTuple_Pack(2, s_minute, I("hour")));

    py::object cls =
        cv::ClassDef("TickerSlate")
            .base(base)
            .method("__init__", TickerSlate_init, nullptr, "($self)")
            .method("get_last_price", TickerSlate_get_last_price, nullptr, "($self, order_book_id)")
            .method("get_open_price", TickerSlate_get_open_price, nullptr, "($self, order_book_id)")
            .method("get_prev_close_price", TickerSlate_get_prev_close_price,
                    nullptr, "($self, order_book_id)")
            .method("get_settle_price", TickerSlate_get_settle_price,
                    nullptr, "($self, order_book_id)")
            .method("get_limit_up", TickerSlate_get_limit_up, nullptr, "($self, order_book_id)")
            .method("get_limit_down", TickerSlate_get_limit_down, nullptr, "($self, order_book_id)")
            .method("is_exist_bar", TickerSlate_is_exist_bar,
                    nullptr, "($self, order_book_id, frequency)")
            .method("get_next_open", TickerSlate_get_next_open,
                    "\n"
                    "        回测默认使用(最新价原则)\n"
                    "        控制价格为当前的有效open价，如果为分钟级，则为下一个bar的open\n"
                    "        如果为日级，则为当前bar的open\n"
                    "        :param order_book_id:\n"
                    "        :return:\n"
                    "        ",
                    "($self, order_book_id)")
            .method("get_close_price", TickerSlate_get_close_price,
                    "\n"
                    "        模拟默认使用(最新价原则)\n"
                    "        ",
                    "($self, order_book_id)")
            .build(m);
    g_cls = cls.ptr();
    Py_INCREF(g_cls);
    m.attr("TickerSlate") = cls;
}
