// corvane.mod.loomtide.modules.qdcelery_utils.daybook: trade-calendar
// look-ups over the research calendar, with two cached loaders.
//
// The day-text functions answer by binary search over the cached, ascending
// list of "%Y%m%d" texts instead of copying, extending and re-sorting it on
// every call; the answers are those of the copy-extend-sort rules. Calls
// between the functions still go through the module's names: when one of
// them has been replaced, the replacement is called and its result used by
// those rules literally.
#include "cv/cv.hpp"

#include <datetime.h>

#include <algorithm>

namespace py = pybind11;

namespace {

PyObject* g_now = nullptr;         // datetime.datetime.now
PyObject* g_table = nullptr;       // Market_Calendar_API
PyObject* g_mod_dict = nullptr;    // the module's namespace
PyObject* g_raw_cached = nullptr;  // lru-cached loaders (the cached objects themselves)
PyObject* g_days_cached = nullptr;
PyObject* g_raw_public = nullptr;  // what the module binds: the copying wrappers
PyObject* g_days_public = nullptr;
PyObject* g_judge_public = nullptr;

PyObject* N_strftime;
PyObject* S_fmt_day;
PyObject* S_fmt_hm;
PyObject* N_searchsorted;
PyObject* N_side;
PyObject* S_right;
PyObject* KW_side;  // ("side",)
PyObject* s_getRawTradeDays;
PyObject* s_getAllTradeDays;
PyObject* s_judgeTradeDay;

// --- helpers -------------------------------------------------------------------------

py::object now() { return cv::own(PyObject_CallNoArgs(g_now)); }

// `myTime`, or the current local date and time when it is false.
py::object moment(PyObject* t) {
    if (t && cv::truthy(t)) return cv::borrow(t);
    return now();
}

// `t.strftime("%Y%m%d")`; plain dates and datetimes of four-digit years are
// formatted here (the same text), everything else by its own strftime.
py::object day_text(PyObject* t) {
    if (PyDate_CheckExact(t) || PyDateTime_CheckExact(t)) {
        int y = PyDateTime_GET_YEAR(t);
        if (y >= 1000 && y <= 9999) {
            const int mo = PyDateTime_GET_MONTH(t), dd = PyDateTime_GET_DAY(t);
            const char buf[8] = {char('0' + y / 1000), char('0' + y / 100 % 10), char('0' + y / 10 % 10),
                                 char('0' + y % 10),   char('0' + mo / 10),    char('0' + mo % 10),
                                 char('0' + dd / 10),  char('0' + dd % 10)};
            return cv::own(PyUnicode_FromStringAndSize(buf, 8));
        }
    }
    return cv::own(PyObject_CallMethodOneArg(t, N_strftime, S_fmt_day));
}

// The module-level function `name`, or nullptr when it is still `mine`
// (the caller then takes its fast path).
py::object replaced(PyObject* name, PyObject* mine) {
    py::object f = cv::module_global(g_mod_dict, name);
    if (f.ptr() == mine) return py::object();
    return f;
}

// Sortedness of the cached day lists, checked once per list: the binary
// search needs exact texts in strictly ascending order. Lists the cache
// hands back are kept alive here, so a pointer is never reused while known.
struct Checked {
    PyObject* list = nullptr;
    Py_ssize_t size = -1;
    bool ascending = false;
};
Checked g_checked[8];
int g_next_checked = 0;

bool ascending_texts(PyObject* list) {
    if (!PyList_CheckExact(list)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (auto& c : g_checked)
        if (c.list == list && c.size == n) return c.ascending;
    bool ok = true;
    for (Py_ssize_t i = 0; i < n && ok; ++i) {
        PyObject* a = PyList_GET_ITEM(list, i);
        if (!PyUnicode_CheckExact(a)) ok = false;
        else if (i > 0 && PyUnicode_Compare(PyList_GET_ITEM(list, i - 1), a) >= 0) ok = false;
    }
    Checked& slot = g_checked[g_next_checked];
    g_next_checked = (g_next_checked + 1) % 8;
    Py_XDECREF(slot.list);
    slot.list = Py_NewRef(list);
    slot.size = n;
    slot.ascending = ok;
    return ok;
}

// First position whose text is >= `x` (left) or > `x` (right).
Py_ssize_t bisect(PyObject* list, PyObject* x, bool right) {
    Py_ssize_t lo = 0, hi = PyList_GET_SIZE(list);
    while (lo < hi) {
        Py_ssize_t mid = lo + (hi - lo) / 2;
        int c = PyUnicode_Compare(PyList_GET_ITEM(list, mid), x);
        if (c < 0 || (right && c == 0))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The day texts of a market for a look-up: the cached list itself when it
// can be searched (`fast`), else the caller's own list for the literal rules.
struct Days {
    py::object list;
    bool fast = false;
};

Days days_for(PyObject* market, PyObject* text) {
    Days d;
    py::object other = replaced(s_getAllTradeDays, g_days_public);
    if (other) {
        py::object got = cv::own(PyObject_CallOneArg(other.ptr(), market));
        d.list = cv::own(PySequence_List(got.ptr()));  // extended below: never the giver's object
        return d;
    }
    d.list = cv::own(PyObject_CallOneArg(g_days_cached, market));
    if (PyUnicode_CheckExact(text) && ascending_texts(d.list.ptr())) {
        d.fast = true;
    } else {
        d.list = cv::own(PySequence_List(d.list.ptr()));
    }
    return d;
}

Py_ssize_t index_of(PyObject* list, PyObject* x) { return cv::chk(PySequence_Index(list, x)); }
bool contains(PyObject* list, PyObject* x) { return cv::chk(PySequence_Contains(list, x)) != 0; }

// Appends `x` when missing (reporting whether it was), then sorts.
bool insert_sorted(PyObject* list, PyObject* x) {
    bool missing = !contains(list, x);
    if (missing) cv::chk(PyList_Append(list, x));
    cv::chk(PyList_Sort(list));
    return missing;
}

py::object slice(PyObject* list, Py_ssize_t lo, Py_ssize_t hi) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    lo = std::clamp<Py_ssize_t>(lo, 0, n);
    hi = std::clamp<Py_ssize_t>(hi, lo, n);
    return cv::own(PyList_GetSlice(list, lo, hi));
}

Py_ssize_t sat_add(Py_ssize_t a, Py_ssize_t b) {
    if (b > 0 && a > PY_SSIZE_T_MAX - b) return PY_SSIZE_T_MAX;
    if (b < 0 && a < PY_SSIZE_T_MIN - b) return PY_SSIZE_T_MIN;
    return a + b;
}

// --- cached loaders ------------------------------------------------------------------

// The market's calendar index, from its loader in the table.
py::object raw_calendar(PyObject* market) {
    py::object source = cv::own(PyObject_GetItem(g_table, market));
    return cv::own(PyObject_CallNoArgs(source.ptr()));
}

PyObject* load_raw(PyObject*, const cv::Args& a) {
    return raw_calendar(a[0]).release().ptr();
}

PyObject* load_days(PyObject*, const cv::Args& a) {
    py::object calendar = raw_calendar(a[0]);
    py::object texts = cv::own(PyObject_CallMethodOneArg(calendar.ptr(), N_strftime, S_fmt_day));
    return PySequence_List(texts.ptr());
}

// --- moments -------------------------------------------------------------------------

// The calendar index for prev/next; only read here, so the cached object
// serves unless getRawTradeDays was replaced.
py::object raw_index(PyObject* market) {
    py::object other = replaced(s_getRawTradeDays, g_raw_public);
    return cv::own(PyObject_CallOneArg(other ? other.ptr() : g_raw_cached, market));
}

Py_ssize_t searchsorted(PyObject* index, PyObject* t, bool right) {
    py::object fn = cv::own(PyObject_GetAttr(index, N_searchsorted));
    py::object pos;
    if (right) {
        PyObject* args[3] = {nullptr, t, S_right};
        pos = cv::own(PyObject_Vectorcall(fn.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, KW_side));
    } else {
        pos = cv::own(PyObject_CallOneArg(fn.ptr(), t));
    }
    Py_ssize_t i = PyNumber_AsSsize_t(pos.ptr(), PyExc_OverflowError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    return i;
}

py::object entry(PyObject* index, Py_ssize_t i) {
    py::object key = cv::own(PyLong_FromSsize_t(i));
    return cv::own(PyObject_GetItem(index, key.ptr()));
}

// prev_trade_day (Next false: the day before, or the first) and next_trade_day.
template <bool Next>
PyObject* neighbour_trade_day(PyObject*, const cv::Args& a) {
    py::object t = moment(a[0]);
    py::object index = raw_index(a[1]);
    const Py_ssize_t i = Next ? searchsorted(index.ptr(), t.ptr(), true)
                              : std::max<Py_ssize_t>(searchsorted(index.ptr(), t.ptr(), false) - 1, 0);
    return entry(index.ptr(), i).release().ptr();
}

// --- day texts -----------------------------------------------------------------------

bool judge(PyObject* t, PyObject* market) {
    py::object text = day_text(moment(t).ptr());
    Days d = days_for(market, text.ptr());
    if (!d.fast) return contains(d.list.ptr(), text.ptr());
    PyObject* list = d.list.ptr();
    Py_ssize_t i = bisect(list, text.ptr(), false);
    return i < PyList_GET_SIZE(list) && PyUnicode_Compare(PyList_GET_ITEM(list, i), text.ptr()) == 0;
}

PyObject* judgeTradeDay(PyObject*, const cv::Args& a) {
    return PyBool_FromLong(judge(a[0], a[1]));
}

PyObject* isMarketOpen(PyObject*, const cv::Args& a) {
    py::object t = moment(a[0]);
    py::object market = cv::borrow(a[1]);
    py::object other = replaced(s_judgeTradeDay, g_judge_public);
    bool trading;
    if (other) {
        PyObject* cargs[3] = {nullptr, t.ptr(), market.ptr()};
        py::object r = cv::own(PyObject_Vectorcall(other.ptr(), cargs + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        trading = cv::truthy(r.ptr());
    } else {
        trading = judge(t.ptr(), market.ptr());
    }
    if (!trading) Py_RETURN_FALSE;
    py::object hm = cv::own(PyObject_CallMethodOneArg(t.ptr(), N_strftime, S_fmt_hm));
    py::object n = cv::own(PyNumber_Long(hm.ptr()));
    py::object open_at = cv::int_(930);
    return PyBool_FromLong(cv::ge(n.ptr(), open_at.ptr()));
}

[[noreturn]] void no_day_before(PyObject* text) {
    PyErr_Format(PyExc_IndexError, "no trade day before %U in the calendar", text);
    throw py::error_already_set();
}

PyObject* getLastTradeDay(PyObject*, const cv::Args& a) {
    py::object text = day_text(moment(a[0]).ptr());
    Days d = days_for(a[1], text.ptr());
    PyObject* list = d.list.ptr();
    Py_ssize_t i;
    if (d.fast) {
        i = bisect(list, text.ptr(), false);
    } else {
        insert_sorted(list, text.ptr());
        i = index_of(list, text.ptr());
    }
    // Nothing before the first calendar day: an error, not the last day.
    if (i == 0) no_day_before(text.ptr());
    return Py_NewRef(PyList_GET_ITEM(list, i - 1));
}

PyObject* getDateRange(PyObject*, const cv::Args& a) {
    py::object market = cv::borrow(a[2]);
    py::object start = day_text(a[0]);
    py::object end = day_text(a[1]);
    Days d = days_for(market.ptr(), start.ptr());
    PyObject* list = d.list.ptr();
    if (d.fast && PyUnicode_CheckExact(end.ptr()))
        return slice(list, bisect(list, start.ptr(), false), bisect(list, end.ptr(), true)).release().ptr();
    if (d.fast) {
        d.list = cv::own(PySequence_List(list));
        list = d.list.ptr();
    }
    Py_ssize_t soff = 0, eoff = 1;
    if (!contains(list, start.ptr())) {
        cv::chk(PyList_Append(list, start.ptr()));
        soff = 1;
    }
    if (!contains(list, end.ptr())) {
        cv::chk(PyList_Append(list, end.ptr()));
        eoff = 0;
    }
    cv::chk(PyList_Sort(list));
    return slice(list, index_of(list, start.ptr()) + soff, index_of(list, end.ptr()) + eoff).release().ptr();
}

PyObject* getDateCount(PyObject*, const cv::Args& a) {
    py::object market = cv::borrow(a[2]);
    py::object start = day_text(a[0]);
    py::object count_obj = cv::own(PyNumber_Index(a[1]));
    Py_ssize_t count = PyNumber_AsSsize_t(count_obj.ptr(), nullptr);  // clamped
    Days d = days_for(market.ptr(), start.ptr());
    PyObject* list = d.list.ptr();
    Py_ssize_t ix;
    if (d.fast) {
        ix = bisect(list, start.ptr(), count < 0);
    } else {
        Py_ssize_t offset = count < 0 ? 1 : 0;
        if (insert_sorted(list, start.ptr())) offset += count > 0 ? 1 : (count < 0 ? -1 : 0);
        ix = index_of(list, start.ptr()) + offset;
    }
    // Backwards, the days that exist before the first calendar day are all
    // there is: the left end stops at the list's start.
    if (count < 0) return slice(list, std::max<Py_ssize_t>(sat_add(ix, count), 0), ix).release().ptr();
    return slice(list, ix, sat_add(ix, count)).release().ptr();
}

// A table row for F, bound from `sig`: the functions are made here, some
// to be wrapped by the caches.
template <cv::BoundFn F>
PyMethodDef make_def(const char* name, const char* sig, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cv::bound<F>(name, sig))),
            METH_FASTCALL | METH_KEYWORDS, cv::signed_doc(name, sig, doc)};
}

}  // namespace

CV_MODULE(daybook, m) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    N_strftime = cv::intern("strftime");
    S_fmt_day = cv::intern("%Y%m%d");
    S_fmt_hm = cv::intern("%H%M");
    N_searchsorted = cv::intern("searchsorted");
    N_side = cv::intern("side");
    S_right = cv::intern("right");
    KW_side = cv::chk(PyTuple_Pack(1, N_side));
    s_getRawTradeDays = cv::intern("getRawTradeDays");
    s_getAllTradeDays = cv::intern("getAllTradeDays");
    s_judgeTradeDay = cv::intern("judgeTradeDay");

    py::module_ datetime = py::module_::import("datetime");
    m.attr("datetime") = datetime;
    g_now = py::object(datetime.attr("datetime").attr("now")).release().ptr();
    py::object lru_cache = cv::import_from("cachetools.func", "lru_cache");
    m.attr("lru_cache") = lru_cache;
    py::object copy_val = cv::import_from("corvane.mod.loomtide.utils.wrap_utils", "copy_val");
    m.attr("copy_val") = copy_val;
    py::object get_all_trade_days = cv::import_from("corvane.mod.loomtide.research.studydesk", "get_all_trade_days");
    m.attr("get_all_trade_days") = get_all_trade_days;

    py::dict table;
    table[py::none()] = get_all_trade_days;
    for (const char* k : {"A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"}) table[py::str(k)] = get_all_trade_days;
    m.attr("Market_Calendar_API") = table;
    g_table = table.inc_ref().ptr();
    g_mod_dict = Py_NewRef(PyModule_GetDict(m.ptr()));

    static PyMethodDef defs[] = {
        make_def<load_raw>("getRawTradeDays", "(market='A')",
                 "获取所有交易日,DatetimeIndex\n    "),
        make_def<neighbour_trade_day<false>>("prev_trade_day", "(myTime=None, market='A')",
                 "获取今天(或myTime)的前一个交易日期\n    "),
        make_def<neighbour_trade_day<true>>("next_trade_day", "(myTime=None, market='A')",
                 "获取今天(或myTime)的下一个交易日期\n    "),
        make_def<load_days>("getAllTradeDays", "(market='A')", "获取所有交易日,str形式\n    "),
        make_def<judgeTradeDay>("judgeTradeDay", "(myTime=None, market='A')",
                 "判断今天或者传入的日期是否为交易日\n    "),
        make_def<isMarketOpen>("isMarketOpen", "(myTime=None, market='A')",
                 "判断当前时间是否在开盘之后\n    "),
        make_def<getLastTradeDay>("getLastTradeDay", "(myTime=None, market='A')",
                 "获取今天(或myTime)的前一个交易日期\n    "),
        make_def<getDateRange>("getDateRange", "(startTime, endTime, market='A')",
                 "获取开始和结束时间中的所有时间点\n    "),
        make_def<getDateCount>("getDateCount", "(startTime, count, market='A')",
                 "获取开始和结束时间中的所有时间点\n    "),
        {nullptr, nullptr, 0, nullptr},
    };
    py::object modname = m.attr("__name__");
    // One cache slot per market of the table as it is now; each loader has
    // a cache of its own.
    const size_t slots = py::len(table);
    for (PyMethodDef* d = defs; d->ml_name; ++d) {
        py::object f = cv::own(PyCFunction_NewEx(d, nullptr, modname.ptr()));
        std::string name = d->ml_name;
        if (name == "getRawTradeDays" || name == "getAllTradeDays") {
            py::object cached = lru_cache(py::arg("maxsize") = slots)(f);
            py::object wrapped = copy_val(cached);
            (name == "getRawTradeDays" ? g_raw_cached : g_days_cached) = cached.inc_ref().ptr();
            (name == "getRawTradeDays" ? g_raw_public : g_days_public) = wrapped.inc_ref().ptr();
            f = wrapped;
        }
        if (name == "judgeTradeDay") g_judge_public = f.inc_ref().ptr();
        m.attr(d->ml_name) = f;
    }
}
