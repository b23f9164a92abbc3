// corvane.mod.loomtide.modules.qdcelery_utils.Ratiometer: the calculator of a
// backtest's performance measures against one or more benchmark indexes.
//
// Every measure follows one frame: look its key up in the evaluation's memo,
// compute (asking other measures and series through `self`, so subclass
// overrides take effect), store, and answer a (flag, value) pair. Errors of
// the ordinary class become (False, traceback text); interrupts and exits
// pass through. Loops over plain floats run in C with the interpreter's (or
// numpy's) arithmetic reproduced bit for bit; anything else takes the
// interpreter's own operators.
#include "cv/cv.hpp"
#include "cv/dispatch.hpp"
#include "cv/fastnum.hpp"
#include "cv/unpack.hpp"


#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace py = pybind11;

// Lists of (date, value) pairs become performance figures, many of them measured against a
// benchmark. `load` fetches index closes, keeps the trading days and registers prices and daily
// returns per index; `batchMeasure` then switches the object to one index after another, aligns
// the values with its dates and runs the selected measures. Two kinds of state are shared: the
// benchmark fields on `self`, which belong to the index switched to last, and a memo dictionary
// that passes one measure's result to the next. A memo is therefore good for one value list and
// one index.
#define DOC(text) "\n        " text "\n        "
#define DOC2(a, b) "\n        " a "\n        " b "\n        "
#define DOC3(a, b, c) "\n        " a "\n        " b "\n        " c "\n        "
#define DOC4(a, b, c, d) "\n        " a "\n        " b "\n        " c "\n        " d "\n        "

namespace {

const char* const SRC = "corvane/mod/loomtide/modules/qdcelery_utils/Ratiometer.cpp";

// --- imported at load ---------------------------------------------------------
PyObject* M_dict;  // the module's globals: getAllTradeDays and get_price are read there per call
PyObject *np_mean, *np_std, *np_max, *np_min, *np_sum, *np_array, *np_isnan, *np_isinf;
PyObject* np_float64;   // the numpy.float64 type
bool f64_direct = false;  // numpy.float64 instances can be filled in place (checked at load)
PyObject* deepcopy;
PyObject* pd_Timestamp;
PyObject* pd_Series;
PyObject* pd_DatetimeIndex;
PyObject* float64_dtype;
PyObject* system_log;
cv::OwnMethod betameta_own;  // __calculateBetaMeta as built, to run it directly while not overridden

PyObject *int_zero, *int_one, *float_zero, *float_one, *float_nan, *float_100, *float_250, *float_sqrt250;
// Scales a daily deviation to a year of 250 days: a daily 0.01 becomes about 0.158. Set at module
// load, together with its Python float twin.
double SQRT250;

// --- interned names ------------------------------------------------------------
// Attribute, method and keyword names (N_), and texts used as keys and values
// (S_), interned at load. The measures' method names and keys come from the
// measure table below.
#define NAMES(X)                                                                                               \
    X(index_code_list) X(market_ratio_dict) X(market_price_dict) X(market_price_list) X(market_value_list)     \
    X(market_ratio_list) X(date_list) X(market_ratio_dict_dict) X(market_price_dict_dict)                      \
    X(market_price_list_dict) X(market_value_list_dict) X(market_ratio_list_dict) X(date_list_dict) X(hq_api)  \
    X(logger) X(fq) X(default_index) X(calculate_no_index) X(calendarDays) X(risk_free_rate) X(measure_list)   \
    X(measure_function) X(percent_key_list) X(measure_name_dict) X(measure_descp) X(warn) X(info)             \
    X(init_oneIndexData) X(init_allIndexData) X(init_codeIndexData) X(get_index_price) X(get_all_trade_days)  \
    X(getRiskFreeRate) X(checkAndPreIndexOk) X(modValueList) X(filterItemList) X(getWhiteMeasureList)          \
    X(getAllMeaureList) X(getMeasureFunction) X(getShouyiList) X(getDeltaShouyiList) X(getBenchMarkRatioList)  \
    X(countCalendarDays) X(getAllTradeDays) X(get_price) X(empty) X(close) X(items) X(iteritems) X(strftime)  \
    X(append) X(date) X(now) X(index) X(tz) X(unit) X(asi8) X(dtype) X(tolist) X(split) X(encode) X(sort)     \
    X(reverse) X(start_date) X(end_date) X(fields) X(value_list) X(measure_dict) X(white_list) X(black_list)
#define DECL(n) PyObject* N_##n;
// The same list is expanded again at load to fill these pointers. A name added to NAMES is thus
// declared and interned in one step, while one declared by hand also needs its own intern line.
NAMES(DECL)
#undef DECL
PyObject *N_betameta, *S_RatioList, *S_DetaList, *S_DeltaShouyiList, *S_DeltaValueList, *S_Low5WinRatio,
    *S_error_msg, *S_ymd, *S_comma, *S_semicolon, *S_dash, *S_midnight, *S_utf8, *S_load_ok, *S_default_index,
    *S_post, *S_everydayIncomeStr, *S_minIncome, *S_averageLoseYield, *S_lossesTimes, *S_maxIncome,
    *S_averageProfitYield, *S_profitTimes;
// Names for the trailing arguments of a call, in order. In a call with KW_dates and the arguments
// (c, start, end), c goes by position and the other two as start_date and end_date, so a tuple's
// order must match its call sites.
PyObject* KW_md;       // ("measure_dict",)
PyObject* KW_dates;    // ("start_date", "end_date")
PyObject* KW_price;    // ("start_date", "end_date", "fields", "fq")
PyObject* KW_alpha;    // ("value_list", "market_value_list")
PyObject* KW_wb;       // ("white_list", "black_list")

// One list per method and parameter, made once, shared by every call that
// omits the argument (the methods never change them).
PyObject *dflt_white_gw, *dflt_black_gw, *dflt_white_bm, *dflt_black_bm;

// --- small helpers ---------------------------------------------------------------

inline py::object attr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
inline void setattr(PyObject* o, PyObject* name, PyObject* v) { cv::chk(PyObject_SetAttr(o, name, v)); }
inline py::object item(PyObject* o, PyObject* key) { return cv::own(PyObject_GetItem(o, key)); }
inline void setitem(PyObject* o, PyObject* key, PyObject* v) { cv::chk(PyObject_SetItem(o, key, v)); }
inline bool contains(PyObject* o, PyObject* key) { return cv::chk(PySequence_Contains(o, key)) != 0; }
inline py::object str(const char* s) { return cv::own(PyUnicode_FromString(s)); }
inline py::object pair(PyObject* a, PyObject* b) { return cv::own(PyTuple_Pack(2, a, b)); }
inline py::object new_list() { return cv::own(PyList_New(0)); }
inline py::object list_of(PyObject* v) { return cv::own(Py_BuildValue("[O]", v)); }
inline py::object new_dict() { return cv::own(PyDict_New()); }
inline void append(PyObject* lst, PyObject* v) {
    // An exact list takes the direct C call. A list subclass or another container gets its own
    // `append` method called, so an override there still takes effect.
    if (PyList_CheckExact(lst))
        cv::chk(PyList_Append(lst, v));
    else
        cv::own(PyObject_CallMethodOneArg(lst, N_append, v));
}
inline Py_ssize_t length(PyObject* o) {
    Py_ssize_t n = PyObject_Size(o);
    if (n < 0) throw py::error_already_set();
    return n;
}
inline py::object index_at(PyObject* seq, Py_ssize_t i) { return cv::own(PySequence_GetItem(seq, i)); }
inline py::object fmt(PyObject* format, PyObject* arg) { return cv::own(PyUnicode_Format(format, arg)); }

// The sequence's items as a tuple or a list no one else holds: a list's items
// are copied, since the steps over them can run code that changes the list.
py::object fast_seq(PyObject* o) {
    if (PyList_Check(o)) return cv::own(PyList_AsTuple(o));
    // A tuple comes back as itself, since its slots can't change; another iterable is gathered
    // into a new list. Callers walk the raw item array, which is why a shared list must not be
    // handed out here.
    return cv::own(PySequence_Fast(o, "expected a sequence"));
}

// A value numpy turns into the same double in an array: floats and their
// subclasses (numpy.float64 among them).
inline bool floaty(PyObject* o, double* out) {
    // Ints fail this test. One int in a list therefore sends the whole list to numpy, which picks
    // the result type itself.
    if (PyFloat_Check(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    return false;
}

// All items of a list or tuple as doubles when every one is floaty.
bool floaty_items(PyObject* seq, std::vector<double>& out) {
    // The loop reads borrowed items and runs no Python code, so the list can't change under it.
    // When the answer is false, `out` may be partly filled and must not be used.
    if (!PyList_Check(seq) && !PyTuple_Check(seq)) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!floaty(items[i], &out[static_cast<size_t>(i)])) return false;
    return true;
}

inline py::object pyfloat(double v) { return cv::own(PyFloat_FromDouble(v)); }

// numpy.float64(v). numpy's double scalar lays out like a float object, which
// the load-time check confirms before instances are filled in place.
py::object f64(double v) {
    if (f64_direct) {
        // Hot path: a raw new object, owned by the handle once filled.
        auto* tp = reinterpret_cast<PyTypeObject*>(np_float64);
        // `tp_alloc` bypasses numpy's constructor, which leaves the double as the one field to
        // fill. That holds while the type has exactly a float's layout, the condition behind
        // `f64_direct`.
        PyObject* o = tp->tp_alloc(tp, 0);
        if (!o) throw py::error_already_set();
        reinterpret_cast<PyFloatObject*>(o)->ob_fval = v;
        return py::reinterpret_steal<py::object>(o);
    }
    py::object f = pyfloat(v);
    return cv::own(PyObject_CallOneArg(np_float64, f.ptr()));
}

// numpy's pairwise summation of a float64 array (the order its add.reduce
// uses), so sums and means agree with numpy to the last bit.
double pairwise(const double* a, size_t n) {
    // Short inputs are added from left to right. The three size ranges give different rounding, so
    // their limits and the order of additions must stay as they are for the last bit to match.
    if (n < 8) {
        double res = 0.0;
        for (size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    // Eight running sums, joined pairwise at the end. For n = 20 the blocks cover items 0 to 15,
    // and items 16 to 19 are then added one at a time.
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    // The left half is cut down to a multiple of 8. For n = 200 it is 100, then 96, so the parts
    // hold 96 and 104 items and both fit the block case above.
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}
double np_sum_d(const std::vector<double>& v) { return v.empty() ? 0.0 : pairwise(v.data(), v.size()); }
// Divides by the length, so an empty vector must be kept out by the caller; `mean_of` and `std_of`
// send empty lists to numpy instead.
double np_mean_d(const std::vector<double>& v) { return pairwise(v.data(), v.size()) / static_cast<double>(v.size()); }
// Divides by n, as numpy.std does by default, whereas `annual_deviation` divides by n - 1. For 1
// and 3 the mean is 2, the squares are 1 and 1, and the result is 1.
double np_std_d(const std::vector<double>& v) {
    const double m = np_mean_d(v);
    std::vector<double> sq(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        double d = v[i] - m;
        sq[i] = d * d;
    }
    return std::sqrt(pairwise(sq.data(), sq.size()) / static_cast<double>(v.size()));
}
double np_max_d(const std::vector<double>& v) {
    // Reads the first item without a size test, so the vector must not be empty. The first NaN met
    // is answered at once, as numpy's max lets NaN win; a plain comparison would skip it.
    double m = v[0];
    for (double x : v) {
        if (std::isnan(x)) return x;
        if (x > m) m = x;
    }
    return m;
}
double np_min_d(const std::vector<double>& v) {
    double m = v[0];
    for (double x : v) {
        if (std::isnan(x)) return x;
        if (x < m) m = x;
    }
    return m;
}

// numpy.mean / numpy.std / numpy.sum of a list: in C for non-empty lists of
// floats, through numpy for the rest (empty inputs keep numpy's warnings).
py::object mean_of(PyObject* lst) {
    std::vector<double> v;
    if (floaty_items(lst, v) && !v.empty()) return f64(np_mean_d(v));
    return cv::call_fn_kw(np_mean, nullptr, lst);
}
py::object std_of(PyObject* lst) {
    std::vector<double> v;
    if (floaty_items(lst, v) && !v.empty()) return f64(np_std_d(v));
    return cv::call_fn_kw(np_std, nullptr, lst);
}
py::object sum_of(PyObject* lst) {
    std::vector<double> v;
    // Unlike the mean, an empty list stays in C here: its sum is 0.0 and numpy gives no warning
    // for it.
    if (floaty_items(lst, v)) return f64(np_sum_d(v));
    return cv::call_fn_kw(np_sum, nullptr, lst);
}

// (v - pv) * 1.0 / pv
py::object daily_return(PyObject* v, PyObject* pv) {
    double a, b;
    // For 110 after 100 this gives 0.1. A zero previous value is left to the operators below, so
    // that the operands' own types decide between an error and an infinity.
    if (cv::plain_double(v, &a) && cv::plain_double(pv, &b) && b != 0.0) return pyfloat((a - b) * 1.0 / b);
    py::object d = cv::sub(v, pv);
    py::object d1 = cv::mul(d.ptr(), float_one);
    return cv::truediv(d1.ptr(), pv);
}
// v - pv
py::object daily_change(PyObject* v, PyObject* pv) {
    // At least one side must be an exact float for the C path. Two ints are subtracted by the
    // interpreter, which keeps the result an int.
    if (PyFloat_CheckExact(v) || PyFloat_CheckExact(pv)) {
        double a, b;
        if (cv::plain_double(v, &a) && cv::plain_double(pv, &b)) return pyfloat(a - b);
    }
    return cv::sub(v, pv);
}
// Floats and numpy doubles compare as IEEE doubles, whichever operator the
// interpreter picks; other numbers go through it.
inline bool ieee(PyObject* o, double* d) {
    // Exact types are required because a subclass could define its own comparison. For these two,
    // a NaN operand makes both `>` and `<=` false.
    if (PyFloat_CheckExact(o) || Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(np_float64)) {
        *d = PyFloat_AS_DOUBLE(o);
        return true;
    }
    return false;
}
inline bool num_gt(PyObject* a, PyObject* b) {
    double x, y;
    if (ieee(a, &x) && ieee(b, &y)) return x > y;
    return cv::gt(a, b);
}
inline bool num_le(PyObject* a, PyObject* b) {
    double x, y;
    if (ieee(a, &x) && ieee(b, &y)) return x <= y;
    return cv::le(a, b);
}
// x > 0 and x <= 0 against the int 0.
inline bool gt0(PyObject* x) {
    double d;
    if (ieee(x, &d)) return d > 0.0;
    return cv::gt(x, int_zero);
}
inline bool le0(PyObject* x) {
    double d;
    if (ieee(x, &d)) return d <= 0.0;
    return cv::le(x, int_zero);
}

// The two items of an exact 2-tuple or 2-list, borrowed.
inline bool pair_items(PyObject* p, PyObject** a, PyObject** b) {
    // The items are borrowed from the pair. A caller that runs Python code before it is done with
    // them has to hold its own references, as `walk_plain` does for the dates.
    if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2) {
        *a = PyTuple_GET_ITEM(p, 0);
        *b = PyTuple_GET_ITEM(p, 1);
        return true;
    }
    if (PyList_CheckExact(p) && PyList_GET_SIZE(p) == 2) {
        *a = PyList_GET_ITEM(p, 0);
        *b = PyList_GET_ITEM(p, 1);
        return true;
    }
    return false;
}

// The day-by-day walk of a value list in doubles: each later pair's date
// (borrowed), its return on the previous value and, with a benchmark, the
// benchmark's return of that date. False when the walk needs the
// interpreter: a value or return that is no plain number, a zero previous
// value, a date the benchmark lacks, a pair that is not a plain pair. The
// object walk then runs from the start and fails (or not) as it would.
struct DailyWalk {
    std::vector<py::object> dates;  // held: a date's hash or comparison may run code
    std::vector<double> r, m;
};
// For values 100, 110, 99 the returns are 0.1 and -0.1, and `m` holds the benchmark's returns for
// the second and third date. On success `dates` and `r` have n - 1 entries, as does `m` when a
// benchmark is given.
bool walk_plain(PyObject* vl, PyObject* ratio_dict, DailyWalk& w) {
    if (!PyList_CheckExact(vl) && !PyTuple_CheckExact(vl)) return false;
    if (ratio_dict && !PyDict_CheckExact(ratio_dict)) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(vl);
    PyObject** items = PySequence_Fast_ITEMS(vl);
    w.dates.clear();
    w.r.clear();
    w.m.clear();
    // Fewer than two pairs are a success with empty vectors, so a caller that divides by the
    // number of returns must test for that itself.
    if (n < 2) return true;
    w.dates.reserve(static_cast<size_t>(n));
    w.r.reserve(static_cast<size_t>(n));
    if (ratio_dict) w.m.reserve(static_cast<size_t>(n));
    PyObject *d0, *v0;
    if (!pair_items(items[0], &d0, &v0)) return false;
    double prev;
    if (!cv::plain_double(v0, &prev)) return false;
    for (Py_ssize_t i = 1; i < n; ++i) {
        PyObject *d, *v;
        double x, y;
        // `prev` is tested as a divisor, so a zero as the very last value is accepted: no later
        // pair divides by it.
        if (!pair_items(items[i], &d, &v) || !cv::plain_double(v, &x) || prev == 0.0) return false;
        w.r.push_back((x - prev) * 1.0 / prev);
        w.dates.push_back(cv::borrow(d));
        if (ratio_dict) {
            PyObject* m = PyDict_GetItemWithError(ratio_dict, d);
            if (!m) {
                // A date that is merely absent sets no error and falls back to the object walk,
                // which raises the KeyError. An error from hashing or comparing the date is passed
                // on at once.
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            // The lookup may have run code that resized the list: the object walk takes over.
            if (PySequence_Fast_GET_SIZE(vl) != n || PySequence_Fast_ITEMS(vl) != items) return false;
            if (!cv::plain_double(m, &y)) return false;
            w.m.push_back(y);
        }
        prev = x;
    }
    return true;
}

py::object float_list(const std::vector<double>& v) {
    py::object out = cv::own(PyList_New(static_cast<Py_ssize_t>(v.size())));
    // Hot path: new floats go straight into the slots; a failed one is found after.
    for (size_t i = 0; i < v.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), PyFloat_FromDouble(v[i]));
    // A failed allocation left a null in its slot. A list with null slots can still be released,
    // so throwing from here is fine, but such a list must not reach Python code.
    for (size_t i = 0; i < v.size(); ++i)
        if (!PyList_GET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i))) throw py::error_already_set();
    return out;
}

// --- results ---------------------------------------------------------------------

// What a method answers: the pair (True, value) or (False, message).
struct Reply {
    py::object pair;
};
inline Reply ok(PyObject* v) { return {cv::own(PyTuple_Pack(2, Py_True, v))}; }
inline Reply ok(const py::object& v) { return ok(v.ptr()); }
inline Reply fail(PyObject* msg) { return {cv::own(PyTuple_Pack(2, Py_False, msg))}; }
Reply fail(const char* msg) {
    py::object s = str(msg);
    return fail(s.ptr());
}

void log(PyObject* self, PyObject* level, PyObject* text) {
    // The logger is read from the object at each call, so one assigned after construction is used
    // from then on.
    py::object logger = attr(self, N_logger);
    cv::own(PyObject_CallMethodOneArg(logger.ptr(), level, text));
}
void warn(PyObject* self, const char* text) {
    py::object s = str(text);
    log(self, N_warn, s.ptr());
}
// The failure message, logged first as a warning.
Reply warn_fail(PyObject* self, const char* text) {
    warn(self, text);
    return fail(text);
}

// Chooses the message of a failure pair: the traceback text, None, or the traceback text after it
// has also been logged as a warning.
enum class On { Traceback, None, LogTraceback };

// The reply of a method whose body raised, from the error set: an error of
// the ordinary class becomes the failure pair (the traceback names the
// method); anything else propagates.
Reply failure(PyObject* self, const char* where, On mode) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave here as errors
    // rather than as a (False, text) pair.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    // The frame is added before the text is taken, since the code runs in C++ and the traceback
    // would otherwise lack a line for the method.
    cv::add_frame(where, SRC);
    if (mode == On::None) {
        PyErr_Clear();
        return fail(Py_None);
    }
    py::object text = cv::own(cv::take_traceback_text());
    if (mode == On::LogTraceback) log(self, N_warn, text.ptr());
    return fail(text.ptr());
}

// The frame of a method answering (flag, value): the body's reply, or the
// failure its error makes. Runs in a bound member, whose binder takes what
// `failure` throws.
template <typename Body>
PyObject* answer(PyObject* self, const char* where, On mode, Body&& body) {
    // C++ exceptions are turned back into the Python error indicator, so that `failure` can judge
    // both kinds in one way. It is called after the handler because it may throw itself.
    try {
        return body().pair.release().ptr();
    } catch (...) {
        cv::restore_current_exception();
    }
    return failure(self, where, mode).pair.release().ptr();
}

// Reads the memo: returns the stored value, or a null handle.
py::object memo_get(PyObject* md, PyObject* key) {
    // None means that the caller wants no memo. The test and the read go through the general
    // protocols, so a mapping other than a dict will do.
    if (md == Py_None || !contains(md, key)) return py::object();
    return item(md, key);
}
inline void memo_put(PyObject* md, PyObject* key, PyObject* v) {
    if (md != Py_None) setitem(md, key, v);
}

// (flag, value) of a nested call.
struct Res {
    py::object flag, value;
    // Compares with the False object itself. A flag that is merely false, such as 0 or None, does
    // not count as failed here.
    bool failed() const { return flag.ptr() == Py_False; }
};
Res unpack_res(const py::object& r) {
    Res out;
    // Anything that does not unpack into two items is an error at this point, so an overridden
    // measure must keep to the (flag, value) form.
    cv::unpack2(r.ptr(), out.flag, out.value);
    return out;
}

// --- the measures ----------------------------------------------------------------

// How getPercentKeyList has a measure shown.
enum Shown { AS_NUMBER, AS_PERCENT };

// The text signature of most measure methods.
const char* const VM = "($self, value_list, measure_dict=None)";

// One row per measure, in the order of the class's methods:
//   ROW(method, key's C name, key, place in measure_list, in measure_function,
//       in getMeasureNameDict, in getMeasureDescription, shown, Chinese name,
//       description, the method's docstring, its text signature)
// The method's C function is R_<method>. AND is a second measure of the
// method in the row above, which answers both. MEMBER(name, function,
// docstring, text signature) is a method among the measures that is none.
// Every list of measures (key and name statics, the catalogue's orders, the
// class's method lines) is made from this table.
#define MEASURES(ROW, AND, MEMBER) \
    /* Return measures. */ \
    ROW(calculateYield, yield, "yield", 29, 16, 1, 1, AS_NUMBER, \
        "策略收益率", "策略收益率", \
        DOC("计算策略收益率value_list = [(date, value), (date, value)]"), VM) \
    ROW(calculateAnnualizedReturns, annual_yield, "annual_yield", 3, 14, 2, 2, AS_PERCENT, \
        "年化收益率", "年化收益率", \
        DOC("计算年化收益率value_list = [(date, value), (date, value)]"), VM) \
    ROW(calculateBenchYield, benchmark_yield, "benchmark_yield", 28, 15, 30, 4, AS_NUMBER, \
        "基准(hs300)收益率", "基准(hs300)收益率", \
        DOC("计算基准收益率self.market_price_list = [(date, value), (date, value)],默认沪深300"), VM) \
    ROW(calculateBenchAnnuaReturns, benchmark_annual_yield, "benchmark_annual_yield", 27, 29, 29, 5, AS_NUMBER, \
        "沪深300基准年收益率", "沪深300基准年收益率", \
        DOC("计算基准年化收益率self.market_price_list = [(date, value), (date, value)],默认沪深300"), VM) \
    ROW(calcExceedAnnualYield, exceed_annual_yield, "exceed_annual_yield", 35, 35, 35, 35, AS_NUMBER, \
        "超额年化收益率", "超额年化收益率", \
        DOC("计算超额收益率value_list = [(date, value), (date, value)]"), VM) \
    ROW(calculateAverageYield, average_yield, "average_yield", 33, 33, 3, 3, AS_NUMBER, \
        "平均收益率", "平均收益率", \
        DOC("计算平均收益率"), VM) \
    ROW(calculateAverage_Extra_Yield, average_extra_yield, "average_extra_yield", 34, 34, 34, 34, AS_NUMBER, \
        "平均超额收益率", "收益率相对于基准的超额收益率的均值", \
        DOC("计算收益率相对于基准的超额收益率的均值"), VM) \
    ROW(calculateStandard, standard, "standard", 0, 0, 0, 0, AS_NUMBER, \
        "标准差", "标准差", \
        DOC("计算标准差"), VM) \
    ROW(calculateMaxDrawdown, max_drawdown, "max_drawdown", 4, 25, 12, 17, AS_PERCENT, \
        "历史最大回撤", "最大回撤", \
        DOC("计算最大回撤率:value_list=[(date, value), (date, value)]"), VM) \
    /* Volatility and risk-adjusted ratios. */ \
    ROW(calculateVolatility, volatility, "volatility", 10, 7, 14, 19, AS_NUMBER, \
        "策略收益波动率", "策略收益波动率=sqrt( sum( (策略每日收益率 - 策略每日平均收益率)^2 )/(n-1))", \
        DOC("波动率volatility = sqrt( sum( (策略每日收益率 - 策略每日平均收益率)^2 )/(n-1))"), VM) \
    ROW(calculateBenchmarkVolatility, benchmark_volatility, "benchmark_volatility", 11, 8, 15, 20, AS_NUMBER, \
        "基准收益波动率", "基准收益波动率", \
        DOC("基准波动率benchmark_volatility = sqrt( sum( (策略每日收益率 - 策略每日平均收益率)^2 )/(n-1)),沪深300"), VM) \
    ROW(calculateMaxVolatility, max_volatility, "max_volatility", 12, 9, 16, 21, AS_NUMBER, \
        "区间波动率", "区间波动率，(最大总资产-最小总资产)/最小总资产", \
        DOC("区间波动率 max_volatility=(最大总资产-最小总资产)/最小总资产"), VM) \
    ROW(calculateTrackingError, tracking_error, "tracking_error", 30, 30, 33, 14, AS_NUMBER, \
        "跟踪误差", "跟踪误差", \
        DOC2("计算跟踪误差 =", "跟踪误差是指组合收益率与基准收益率(大盘指数收益率)之间的差异的收益率标准差。"), VM) \
    ROW(calculateInformationRatio, information_ratio, "information_ratio", 9, 12, 25, 30, AS_NUMBER, \
        "信息比率", "信息率，用以衡量每单位的非系统风险（主动风险）可得到的超额报酬（主动报酬），简言之，就是策略的选股能力, IR=(策略每日收益 − 基准每日收益)的年化均值 / (策略每日收益 − 基准每日收益)的年化标准差", \
        DOC2("计算信息比率 =", "(策略每日收益 - 基准每日收益)的年化均值 / (策略每日收益 - 基准每日收益)的年化标准差"), VM) \
    ROW(calculateDownsideRisk, downside_risk, "downside_risk", 31, 31, 32, 13, AS_NUMBER, \
        "策略收益下行波动率", "策略收益下行波动率", \
        DOC2("计算策略收益下行波动率 =", "策略收益下行波动率。和普通收益波动率相比,下行标准差区分了好的和坏的波动。"), VM) \
    ROW(calculateSortino, sortino, "sortino", 32, 32, 31, 12, AS_NUMBER, \
        "索提诺比率", "索提诺比率", \
        DOC("计算索提诺比率 = (策略年化收益率 - 无风险利率)/策略下行波动率"), VM) \
    ROW(calculateSharpeRatio, sharpe_ratio, "sharpe_ratio", 8, 13, 26, 31, AS_NUMBER, \
        "夏普比率", "夏普比率。表示每承受一单位总风险，会产生多少的超额报酬，可以同时对策略的收益与风险进行综合考虑.(策略年化收益率-策略无风险收益)/策略收益波动率", \
        DOC("计算夏普律"), VM) \
    ROW(calculateCalmarRatio, calmar_ratio, "calmar_ratio", 26, 27, 27, 32, AS_NUMBER, \
        "卡马比率", "Calmar比率描述的是收益和最大回撤之间的关系。计算方式为年化收益率与历史最大回撤之间的比率", \
        DOC("Calmar比率描述的是收益和最大回撤之间的关系。=年化收益率 *1.0 / 历史最大回撤"), VM) \
    /* Alpha and beta. */ \
    MEMBER(_Ratiometer__calculateBetaMeta, R_calculateBetaMeta, nullptr, \
           "($self, market_ratio_list, portfoilo_ratio_list)") \
    ROW(calculateBeta, beta, "beta", 7, 4, 17, 22, AS_NUMBER, \
        "贝塔", "表示投资的系统性风险，反映了策略对大盘变化的敏感性,beta= 策略每日收益与基准每日收益的协方差/基准每日收益的方差", \
        DOC("计算beta"), VM) \
    ROW(calculateAlpha, alpha, "alpha", 5, 1, 20, 25, AS_PERCENT, \
        "阿尔法", "非系统性风险alpha,是投资者获得与市场波动无关的回报，一般用来度量投资者的投资技艺,alpha=策略年化收益率-策略无风险收益-beta*(基准年化收益率-策略无风险收益)", \
        DOC("计算alpha: 策略年化收益率 - 策略无风险收益 - beta*(基准年化收益率-策略无风险收益)"), "($self, value_list, market_value_list=None, measure_dict=None)") \
    ROW(calculateTreynorRatio, treynor_ratio, "treynor_ratio", 24, 10, 23, 28, AS_NUMBER, \
        "特雷诺比率", "含有系统风险的考虑, T = [策略年化收益率 − 策略无风险收益] / beta", \
        DOC("计算Treynor Measure，The resulting value represents the portfolio's return per unit risk."), VM) \
    ROW(calculateDualBeta, beta_plus, "beta+", 20, 5, 18, 23, AS_NUMBER, \
        "贝塔+", "回测期间，大盘涨的日期，策略的beta值，表示大盘上行时策略与大盘的关系", \
        DOC3("计算beta的几种形式，", "正确返回True, (beta+, beta-)", "错误返回False, None"), VM) \
    AND(calculateDualBeta, beta_minus, "beta-", 21, 6, 19, 24, AS_NUMBER, \
        "贝塔-", "回测期间，大盘跌的日期，策略的beta值，表示大盘下行时策略与大盘的关系") \
    ROW(calculateDualAlpha, alpha_plus, "alpha+", 22, 2, 21, 26, AS_NUMBER, \
        "阿尔法+", "回测期间，大盘涨的日期，策略的alpha值", \
        DOC2("正确返回True, (alpha+, alpha-)", "错误返回False, None"), VM) \
    AND(calculateDualAlpha, alpha_minus, "alpha-", 23, 3, 22, 27, AS_NUMBER, \
        "阿尔法-", "回测期间，大盘跌的日期，策略的alpha值") \
    /* Win and loss statistics and composite scores. */ \
    ROW(calculateWinRate, win_rate, "win_rate", 1, 17, 4, 6, AS_PERCENT, \
        "胜率", "胜率", \
        DOC("计算胜率value_list = [(date, value), (date, value)]"), VM) \
    ROW(calculateBenchmarkWinRate, benchmark_win_rate, "benchmark_win_rate", 2, 18, 5, 7, AS_PERCENT, \
        "相对基准胜率", "单日收益率大于单日基准收益率的天数/总天数", \
        DOC4("计算每日收益相对于基准收益的胜率", ":param value_list: 每日", ":param measure_dict: 各指标值", ":return: (flag, win_rate)"), VM) \
    ROW(calculateWinTimes, win_times, "win_times", 14, 22, 9, 11, AS_NUMBER, \
        "盈利次数", "盈利次数", \
        DOC("计算盈利次数"), VM) \
    ROW(calculateLossTimes, loss_times, "loss_times", 15, 23, 10, 15, AS_NUMBER, \
        "亏损次数", "亏损次数", \
        DOC("计算亏损次数"), VM) \
    ROW(calculateTradeTimes, trade_times, "trade_times", 13, 24, 11, 16, AS_NUMBER, \
        "交易次数", "交易次数", \
        DOC("计算交易次数"), VM) \
    ROW(calculateAverageWinYield, average_win_yield, "average_win_yield", 17, 20, 7, 9, AS_NUMBER, \
        "平均盈利率", "平均盈利率=总盈利率/盈利次数", \
        DOC("计算平均盈利率: all_win_rate *1.0 / (win_times + 0.001)"), VM) \
    ROW(calculateAverageLossYield, average_loss_yield, "average_loss_yield", 16, 19, 6, 8, AS_NUMBER, \
        "平均亏损率", "平均亏损率=总亏损率/亏损次数", \
        DOC("计算平均亏损率: all_lose_rate *1.0 / (lose_times + 0.001)"), VM) \
    ROW(calculateAverageWinLossRatio, average_win_loss_ratio, "average_win_loss_ratio", 18, 21, 8, 10, AS_NUMBER, \
        "平均盈亏比", "平均盈亏比=平均盈利率/平均亏损率", \
        DOC("计算平均盈亏率比: AvgWinLossRatio = avg_win_yield *1./(avg_lose_yield + 0.000001)"), VM) \
    ROW(calculateAssetWinLossRatio, win_loss_ratio, "win_loss_ratio", 6, 26, 13, 18, AS_NUMBER, \
        "盈亏比", "盈亏比", \
        DOC("计算资产盈亏比: averageLossRatio = all_win_money *1./(all_lose_money + 0.001)"), VM) \
    ROW(calculateKellyScore, kelly_score, "kelly_score", 25, 11, 24, 29, AS_NUMBER, \
        "科里值", "一是赢的次数更多，二是每次赢都比输的时候多很多， 公式为: f = p – q/b 其中 p=胜率, q = 败率 = 1–p, b = 平均获利 / 平均损失", \
        DOC3("计算keylly公式的得分，f = (bp - q) / b =", "b = 平均获利 / 平均损失， p = 胜率，q = 败率", "f = 胜率 - (败率/盈亏比)"), VM) \
    ROW(calculateTopPercentIncomeRatio, top5Win_ratio, "top5Win_ratio", 19, 28, 28, 33, AS_NUMBER, \
        "前5%收益占比", "前5%收益占比, 收益>0且最高的前5%收益和占所有收益>0的收益比例", \
        DOC2("计算收益最高（最低）的percent比例的总, 已乘过100", "percent > 0 计算收益最高的，percent < 0 计算亏损的，也就是收益最低的"), "($self, value_list, percent=0.05, measure_dict=None)") \
    ROW(calculateStockScore, stock_score, "stock_score", 36, 36, 36, 36, AS_NUMBER, \
        "股票评分标准", "股票评分标准0.3夏普比率0.3超额收益率0.15年化波动率0.25最大回撤", \
        DOC("计算股票综合评分:股票评分标准0.3夏普比率0.3超额收益率0.15年化波动率0.25最大回撤"), VM) \
    ROW(calculateFuturesScore, futures_score, "futures_score", 37, 37, 37, 37, AS_NUMBER, \
        "期货评分标准", "期货评分标准0.4夏普比率0.4年化收益率0.2最大回撤", \
        DOC("计算期货综合评分:期货评分标准0.4夏普比率0.4年化收益率0.2最大回撤"), VM)

#define NONE(...)
// Key pointers are made for ROW and AND alike, since each has its own key. Method names are made
// from ROW alone: an AND row repeats the method of the row above, and a second declaration would
// not compile.
#define KEY_DECL(method, id, ...) PyObject* S_##id;
#define NAME_DECL(method, ...) PyObject* N_##method;
MEASURES(KEY_DECL, KEY_DECL, NONE)
MEASURES(NAME_DECL, NONE, NONE)
#undef KEY_DECL
#undef NAME_DECL

struct Measure {
    // Addresses of the name pointers are stored rather than the pointers themselves. The table is
    // a compile-time constant, while the interned strings do not exist before module load.
    PyObject** method;  // the interned name of the method answering it
    PyObject** key;     // its interned key
    const char* text;   // the key
    int catalogue, function, named, described;  // its places in the four orders
    Shown shown;
    const char* label;  // its Chinese name
    const char* description;
};
#define CATALOGUE_ROW(method, id, key, cat, fn, name, desc, shown, label, text, ...) \
    {&N_##method, &S_##id, key, cat, fn, name, desc, shown, label, text},
#define CATALOGUE_AND(method, id, key, cat, fn, name, desc, shown, label, text) \
    {&N_##method, &S_##id, key, cat, fn, name, desc, shown, label, text},
constexpr Measure CATALOGUE[] = {MEASURES(CATALOGUE_ROW, CATALOGUE_AND, NONE)};
#undef CATALOGUE_ROW
#undef CATALOGUE_AND
constexpr size_t NMEASURES = sizeof(CATALOGUE) / sizeof(CATALOGUE[0]);

// The measures in one of the catalogue's orders: by the place a column gives.
using Order = std::array<const Measure*, NMEASURES>;
// `place` selects the column to sort by. A place beyond the last slot makes the constant
// expression invalid, so such a typing error in the table stops the build.
constexpr Order in_order(int Measure::*place) {
    Order out{};
    for (const Measure& m : CATALOGUE) out[static_cast<size_t>(m.*place)] = &m;
    return out;
}
constexpr bool complete(const Order& order) {
    // There are as many slots as measures, so two measures with the same place leave another slot
    // null. This test therefore catches duplicates as well as gaps.
    for (const Measure* m : order)
        if (!m) return false;
    return true;
}
constexpr Order BY_CATALOGUE = in_order(&Measure::catalogue);
constexpr Order BY_FUNCTION = in_order(&Measure::function);
constexpr Order BY_NAME = in_order(&Measure::named);
constexpr Order BY_DESCRIPTION = in_order(&Measure::described);
static_assert(complete(BY_CATALOGUE) && complete(BY_FUNCTION) && complete(BY_NAME) && complete(BY_DESCRIPTION),
              "each place of each order is one measure's");

// --- constructor and catalogue operations ---------------------------------------------

PyObject* R_init(PyObject* self, const cv::Args&) {
    py::object l = new_list();
    setattr(self, N_index_code_list, l.ptr());
    // Called through `self`, so an override in a subclass runs here, at a point where logger,
    // hq_api and the measure tables are not yet set.
    cv::call_named_kw(self, N_init_oneIndexData, nullptr);
    cv::call_named_kw(self, N_init_allIndexData, nullptr);
    py::object price_fn = cv::module_global(M_dict, N_get_price);
    setattr(self, N_hq_api, price_fn.ptr());
    setattr(self, N_logger, system_log);
    setattr(self, N_fq, S_post);
    setattr(self, N_default_index, S_default_index);
    setattr(self, N_calculate_no_index, Py_False);
    setattr(self, N_calendarDays, Py_None);
    py::object rate = pyfloat(0.0325);
    setattr(self, N_risk_free_rate, rate.ptr());
    py::object ml = new_list();
    // This order is also the default order of evaluation in `batchMeasure`.
    for (const Measure* m : BY_CATALOGUE) cv::chk(PyList_Append(ml.ptr(), *m->key));
    setattr(self, N_measure_list, ml.ptr());
    py::object mf = new_dict();
    for (const Measure* m : BY_FUNCTION) {
        // Methods are looked up on the object, so a subclass's version is the one stored. A method
        // replaced on the object later is not seen through this table. The bound methods refer
        // back to `self`, which makes a reference cycle.
        py::object bound = attr(self, *m->method);
        cv::chk(PyDict_SetItem(mf.ptr(), *m->key, bound.ptr()));
    }
    setattr(self, N_measure_function, mf.ptr());
    Py_RETURN_NONE;
}

PyObject* R_getAllMeaureList(PyObject* self, PyObject*) {
    return PyObject_GetAttr(self, N_measure_list);
}

PyObject* R_getMeasureFunction(PyObject* self, const cv::Args& a) {
    PyObject* measure = a[0];
    py::object mf = attr(self, N_measure_function);
    // An unknown measure gives None rather than an error; `batchMeasure` relies on that to log the
    // name and carry on.
    if (!contains(mf.ptr(), measure)) Py_RETURN_NONE;
    return item(mf.ptr(), measure).release().ptr();
}

// Sets self.<name> to a fresh table and answers self.<name> as read back.
py::object publish(PyObject* self, PyObject* name, const py::object& table) {
    // The attribute is replaced by a new table at each call, so changes a caller made to an
    // earlier one do not carry over.
    setattr(self, name, table.ptr());
    return attr(self, name);
}
void put_text(PyObject* d, PyObject* k, const char* text) {
    py::object v = str(text);
    cv::chk(PyDict_SetItem(d, k, v.ptr()));
}

PyObject* R_getMeasureNameDict(PyObject* self, PyObject*) {
    CV_TRY
    py::object d = new_dict();
    for (const Measure* m : BY_NAME) put_text(d.ptr(), *m->key, m->label);
    return publish(self, N_measure_name_dict, d).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* R_getMeasureDescription(PyObject* self, PyObject*) {
    CV_TRY
    py::object d = new_dict();
    for (const Measure* m : BY_DESCRIPTION) put_text(d.ptr(), *m->key, m->description);
    return publish(self, N_measure_descp, d).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* R_getPercentKeyList(PyObject* self, PyObject*) {
    CV_TRY
    py::object l = new_list();
    for (const Measure* m : BY_CATALOGUE)
        if (m->shown == AS_PERCENT) cv::chk(PyList_Append(l.ptr(), *m->key));
    return publish(self, N_percent_key_list, l).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* R_clearMeasure(PyObject*, PyObject*) { Py_RETURN_NONE; }

// --- batch evaluation ------------------------------------------------------------

PyObject* R_getWhiteMeasureList(PyObject* self, const cv::Args& a) {
    PyObject* white = cv::opt(a[0], dflt_white_gw);
    PyObject* black = cv::opt(a[1], dflt_black_gw);
    py::object chosen = cv::call_named_kw(self, N_getAllMeaureList, nullptr);
    // A non-empty white list replaces the full list and sets the order of evaluation. The black
    // list is applied afterwards, so a measure named in both is left out.
    if (length(white) > 0) chosen = cv::borrow(white);
    py::object out = new_list();
    py::object it = cv::own(PyObject_GetIter(chosen.ptr()));
    while (PyObject* k = PyIter_Next(it.ptr())) {
        py::object kk = py::reinterpret_steal<py::object>(k);
        if (!contains(black, k)) cv::chk(PyList_Append(out.ptr(), k));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out.release().ptr();
}

// self.checkAndPreIndexOk(code); when not ready, logs `not_ready % code` at
// `level` and answers false.
bool index_ready(PyObject* self, PyObject* code, PyObject* not_ready, PyObject* level) {
    // This call does more than test: when the index is ready, it also makes that index's data the
    // object's current benchmark fields, which the code after it reads.
    py::object ready = cv::call_named_kw(self, N_checkAndPreIndexOk, nullptr, code);
    if (cv::truthy(ready.ptr())) return true;
    py::object msg = fmt(not_ready, code);
    log(self, level, msg.ptr());
    return false;
}

// The reported form of a value: None for NaN and infinities, else the float
// of its "%.4f" text. An error of the test or the formatting is logged and
// reported as None.
py::object rounded(PyObject* self, PyObject* k, PyObject* v) {
    if (PyFloat_Check(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        if (std::isnan(d) || std::isinf(d)) return cv::borrow(Py_None);
        // 0.123456 becomes "0.1235" and then the float 0.1235. Going through the text gives the
        // decimal rounding of "%.4f", which multiplying and dividing by 10000 would not reproduce
        // in every case.
        char* text = PyOS_double_to_string(d, 'f', 4, 0, nullptr);
        if (!text) throw py::error_already_set();
        double r = PyOS_string_to_double(text, nullptr, nullptr);
        PyMem_Free(text);
        if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return pyfloat(r);
    }
    try {
        // Values that are not floats come here. A count such as 5 passes both tests and is
        // reported as 5.0; a value numpy can't test, such as None, raises and ends in the handler.
        py::object isnan = cv::call_fn_kw(np_isnan, nullptr, v);
        if (cv::truthy(isnan.ptr())) return cv::borrow(Py_None);
        py::object isinf = cv::call_fn_kw(np_isinf, nullptr, v);
        if (cv::truthy(isinf.ptr())) return cv::borrow(Py_None);
        py::object f = str("%.4f");
        py::object text = fmt(f.ptr(), v);
        return cv::own(PyFloat_FromString(text.ptr()));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = cv::own(PyObject_Str(e.value().ptr()));
        py::object kt = cv::own(PyObject_Str(k));
        py::object msg = cv::own(PyUnicode_FromFormat("convert measure %U fail-warn: %U.", kt.ptr(), err.ptr()));
        log(self, N_warn, msg.ptr());
        return cv::borrow(Py_None);
    }
}

// "2023-07-03" as the benchmark writes it, "20230703"; false for any other value.
bool dashed_day(PyObject* d, char out[9]) {
    // Length and ASCII are checked before the raw bytes are read, since the fixed offsets below
    // are right for one byte per character alone. Month and day are not checked for range.
    if (!PyUnicode_Check(d) || PyUnicode_GET_LENGTH(d) != 10 || !PyUnicode_IS_ASCII(d)) return false;
    const char* s = reinterpret_cast<const char*>(PyUnicode_DATA(d));
    if (s[4] != '-' || s[7] != '-') return false;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return false;
    std::memcpy(out, s, 4);
    std::memcpy(out + 4, s + 5, 2);
    std::memcpy(out + 6, s + 8, 2);
    out[8] = '\0';
    return true;
}

// A value list whose dates are written "2023-07-03" gets them as the
// benchmark's "20230703" (a new list of new pairs); any other list is
// returned as it is.
py::object benchmark_dates(PyObject* value_list) {
    if (!PyList_Check(value_list)) return cv::borrow(value_list);
    py::object out;  // made at the first date that needs it
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value_list); ++i) {
        py::object p = cv::borrow(PyList_GET_ITEM(value_list, i));
        py::object d, v;
        if (PyTuple_CheckExact(p.ptr()) && PyTuple_GET_SIZE(p.ptr()) == 2) {
            d = cv::borrow(PyTuple_GET_ITEM(p.ptr(), 0));
            v = cv::borrow(PyTuple_GET_ITEM(p.ptr(), 1));
        } else if (PyList_CheckExact(p.ptr()) && PyList_GET_SIZE(p.ptr()) == 2) {
            d = cv::borrow(PyList_GET_ITEM(p.ptr(), 0));
            v = cv::borrow(PyList_GET_ITEM(p.ptr(), 1));
        }
        char text[9];
        if (d && dashed_day(d.ptr(), text)) {
            // The items before this one needed no change and are copied over as they are. From
            // here on each item is appended, changed or not, so positions stay the same and the
            // caller's list is left untouched.
            if (!out) out = cv::own(PyList_GetSlice(value_list, 0, i));
            py::object day = cv::own(PyUnicode_FromStringAndSize(text, 8));
            py::object t = pair(day.ptr(), v.ptr());
            cv::chk(PyList_Append(out.ptr(), t.ptr()));
        } else if (out) {
            cv::chk(PyList_Append(out.ptr(), p.ptr()));
        }
    }
    return out ? out : cv::borrow(value_list);
}

PyObject* R_batchMeasure(PyObject* self, const cv::Args& a) {
    PyObject* value_list = a[0];
    PyObject* white = cv::opt(a[1], dflt_white_bm);
    PyObject* black = cv::opt(a[2], dflt_black_bm);
    PyObject* measure_dict = a[3];
    return answer(self, "batchMeasure", On::Traceback, [&]() -> Reply {
        // The selection is worked out once and shared by all indexes. Going through `self` lets a
        // subclass change which measures are chosen.
        py::object selection = cv::call_named_kw(self, N_getWhiteMeasureList, KW_wb, white, black);
        py::object values = benchmark_dates(value_list);
        py::object result = new_dict();
        py::object fmt_prepare = str("prepare index not ok,code:%s");
        py::object fmt_unknown = str("unknown function for measure:%s");
        py::object fmt_fail = str("calculate measure %s fail-warn");
        py::object codes = attr(self, N_index_code_list);
        py::object it = cv::own(PyObject_GetIter(codes.ptr()));
        while (PyObject* c = PyIter_Next(it.ptr())) {
            py::object code = py::reinterpret_steal<py::object>(c);
            // An index that isn't ready is skipped with a warning and gets no entry. If none is
            // ready, the answer is still True, with an empty dictionary.
            if (!index_ready(self, c, fmt_prepare.ptr(), N_warn)) continue;
            py::object mod_list = cv::call_named_kw(self, N_modValueList, nullptr, values.ptr());
            // Values on none of the benchmark's days would give zeros for a success.
            if (PyList_Check(values.ptr()) && PyList_GET_SIZE(values.ptr()) > 0 && length(mod_list.ptr()) == 0) {
                py::object first = index_at(value_list, 0);
                PyErr_Format(PyExc_ValueError,
                             "no date of value_list is a trading day of the benchmark %R (its first pair is %R); "
                             "dates are texts such as '20230703' or '2023-07-03'",
                             c, first.ptr());
                throw py::error_already_set();
            }
            // Each index gets its own memo, because figures such as beta or benchmark yield differ
            // between indexes. The deep copy keeps the caller's dictionary from being filled with
            // this run's results.
            py::object memo = measure_dict == Py_None ? new_dict() : cv::call_fn_kw(deepcopy, nullptr, measure_dict);
            py::object sel_it = cv::own(PyObject_GetIter(selection.ptr()));
            while (PyObject* kp = PyIter_Next(sel_it.ptr())) {
                py::object k = py::reinterpret_steal<py::object>(kp);
                // A measure already in the memo is not run again, whether the caller supplied it
                // or another measure stored it. After "beta+" has run, for example, "beta-" is
                // there too, since one method stores both.
                if (contains(black, kp) || contains(memo.ptr(), kp)) continue;
                py::object fn = cv::call_named_kw(self, N_getMeasureFunction, nullptr, kp);
                if (fn.is_none()) {
                    py::object msg = fmt(fmt_unknown.ptr(), kp);
                    log(self, N_warn, msg.ptr());
                    continue;
                }
                // The memo is passed by name because the measures differ in their second
                // parameter: for alpha it is the benchmark's values and for the top-income ratio a
                // percentage.
                py::object r = cv::call_fn_kw(fn.ptr(), KW_md, mod_list.ptr(), memo.ptr());
                Res res = unpack_res(r);
                // A failed measure is logged and the rest go on. It stores nothing in the memo, so
                // its key is simply missing from the result.
                if (res.failed()) {
                    py::object msg = fmt(fmt_fail.ptr(), kp);
                    log(self, N_warn, msg.ptr());
                }
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            // Results are read from the memo, not from the replies. The items are listed first
            // because rounding can log, and so run code, while the walk goes on.
            py::object snapshot = cv::own(PyMapping_Items(memo.ptr()));
            py::object out = new_dict();
            // a mapping's items() may hand out a list it keeps and changes
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()); ++i) {
                py::object k, v;
                cv::unpack2(PyList_GET_ITEM(snapshot.ptr(), i), k, v);
                // The memo also holds series such as "RatioList" and measures computed along the
                // way. What was not selected is filtered out here.
                if (!contains(selection.ptr(), k.ptr())) continue;
                py::object r = rounded(self, k.ptr(), v.ptr());
                cv::chk(PyDict_SetItem(out.ptr(), k.ptr(), r.ptr()));
            }
            cv::chk(PyDict_SetItem(result.ptr(), c, out.ptr()));
            // The key None refers to the same dictionary as the code just handled, so after the
            // loop it gives the results of the last index that was ready.
            cv::chk(PyDict_SetItem(result.ptr(), Py_None, out.ptr()));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return ok(result);
    });
}

// --- benchmark loading ---------------------------------------------------------------

PyObject* R_init_allIndexData(PyObject* self, PyObject*) {
    CV_TRY
    PyObject* names[] = {N_market_ratio_dict_dict, N_market_price_dict_dict, N_market_price_list_dict,
                         N_market_value_list_dict, N_market_ratio_list_dict, N_date_list_dict};
    // New dictionaries replace the old ones, so all indexes registered before this call are
    // forgotten.
    for (PyObject* n : names) setattr(self, n, new_dict().ptr());
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

// New containers are made rather than the old ones emptied. The per-index maps refer to the very
// same objects once an index is registered, and emptying them would wipe that index's data.
PyObject* R_init_oneIndexData(PyObject* self, PyObject*) {
    CV_TRY
    setattr(self, N_market_ratio_dict, new_dict().ptr());
    setattr(self, N_market_price_dict, new_dict().ptr());
    PyObject* lists[] = {N_market_price_list, N_market_value_list, N_market_ratio_list, N_date_list};
    for (PyObject* n : lists) setattr(self, n, new_list().ptr());
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

// (current field, per-index map), in the order both registration and
// switching walk them.
struct Slot {
    PyObject** field;
    PyObject** map;
};
// `market_value_list` has no row here, so switching to another index leaves it alone;
// `simulateBenchMark` fills it and its per-index map itself.
const Slot SLOTS[] = {{&N_market_price_dict, &N_market_price_dict_dict},
                      {&N_market_ratio_dict, &N_market_ratio_dict_dict},
                      {&N_market_price_list, &N_market_price_list_dict},
                      {&N_market_ratio_list, &N_market_ratio_list_dict},
                      {&N_date_list, &N_date_list_dict}};

PyObject* R_init_codeIndexData(PyObject* self, const cv::Args& a) {
    PyObject* code = a[0];
    for (const Slot& s : SLOTS) {
        py::object v = attr(self, *s.field);
        py::object m = attr(self, *s.map);
        // The object itself is stored, not a copy. `load` therefore calls `init_oneIndexData`
        // before it builds the next index.
        setitem(m.ptr(), code, v.ptr());
    }
    Py_RETURN_NONE;
}

PyObject* R_checkAndPreIndexOk(PyObject* self, const cv::Args& a) {
    PyObject* code = a[0];
    PyObject* maps[] = {N_date_list_dict, N_market_price_dict_dict, N_market_ratio_dict_dict,
                        N_market_price_list_dict, N_market_ratio_list_dict};
    // All maps are tested before a field is changed. A code missing from one of them leaves the
    // current benchmark exactly as it was.
    for (PyObject* n : maps) {
        py::object m = attr(self, n);
        if (!contains(m.ptr(), code)) Py_RETURN_FALSE;
    }
    for (const Slot& s : SLOTS) {
        py::object m = attr(self, *s.map);
        py::object v = item(m.ptr(), code);
        // The fields now refer to the registered objects. A field that `modValueList` had replaced
        // by a filtered list gets its full list back this way.
        setattr(self, *s.field, v.ptr());
    }
    Py_RETURN_TRUE;
}

PyObject* R_getBenchMarkRatioList(PyObject* self, PyObject*) { return PyObject_GetAttr(self, N_market_ratio_list); }
PyObject* R_getBenchMarkPriceList(PyObject* self, PyObject*) { return PyObject_GetAttr(self, N_market_price_list); }
PyObject* R_getBenchMarkValueList(PyObject* self, PyObject*) { return PyObject_GetAttr(self, N_market_value_list); }
PyObject* R_getAllBenchMarkValueList(PyObject* self, PyObject*) {
    return PyObject_GetAttr(self, N_market_value_list_dict);
}

PyObject* R_get_index_price(PyObject* self, const cv::Args& a) {
    py::object hq = attr(self, N_hq_api);
    py::object fields = list_of(N_close);
    py::object fq = attr(self, N_fq);
    // The symbol goes by position and the rest by name, with `fields` as the list ["close"]. `fq`
    // is read from the object, so `load` has to settle it before it asks for prices.
    py::object res = cv::call_fn_kw(hq.ptr(), KW_price, a[0], a[1], a[2], fields.ptr(), fq.ptr());
    py::object empty = attr(res.ptr(), N_empty);
    // An empty price frame gives an empty Series, which `load` recognises by its length. The
    // column is then not looked up at all.
    if (cv::truthy(empty.ptr())) return PyObject_CallNoArgs(pd_Series);
    return PyObject_GetItem(res.ptr(), N_close);
}

// index_code, or the default index when it is false; and the list of codes.
py::object codes_of(PyObject* self, PyObject* index_code) {
    py::object code = cv::borrow(index_code);
    // None, an empty text and an empty list are all false and select the default index.
    if (!cv::truthy(index_code)) code = attr(self, N_default_index);
    py::object codes = list_of(code.ptr());
    setattr(self, N_index_code_list, codes.ptr());
    // A list of codes is used as it is. It was wrapped in another list a few lines above, so the
    // attribute is set again to the flat one.
    if (PyList_Check(code.ptr())) {
        codes = code;
        setattr(self, N_index_code_list, codes.ptr());
    }
    return codes;
}

// "%Y%m%d" of a day count since 1970-01-01 (proleptic Gregorian).
bool ymd_text(int64_t days, char out[9]) {
    // The shift makes years start in March, which puts the leap day last. Day 0 gives era 4, day
    // 135080 of the era, year of era 369 and day of year 306, then January 1; the year is raised
    // from 1969 to 1970, so the text is "19700101".
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    // Other years would not have four digits, and the text must fill exactly eight characters.
    // False sends the whole series to `strftime`.
    if (y < 1000 || y > 9999) return false;
    std::snprintf(out, 9, "%04d%02d%02d", static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
    return true;
}

// The (date text, close) pairs of a price series, in series order. A plain
// float Series over a naive DatetimeIndex is read from its arrays; anything
// else is walked item by item with each timestamp's strftime.
bool series_pairs_fast(PyObject* series, std::vector<py::object>& dates, py::object& closes) {
    // Exact types are required, since a subclass may change what iterating or reading its values
    // gives. False without an error set means that the caller should walk the series item by item.
    if (Py_TYPE(series) != reinterpret_cast<PyTypeObject*>(pd_Series)) return false;
    py::object idx = attr(series, N_index);
    if (Py_TYPE(idx.ptr()) != reinterpret_cast<PyTypeObject*>(pd_DatetimeIndex)) return false;
    if (!attr(idx.ptr(), N_tz).is_none()) return false;
    py::object dtype = attr(series, N_dtype);
    if (!cv::eq(dtype.ptr(), float64_dtype)) return false;
    std::string unit = py::str(attr(idx.ptr(), N_unit));
    int64_t per_day;
    if (unit == "ns")
        per_day = 86400LL * 1000000000LL;
    else if (unit == "us")
        per_day = 86400LL * 1000000LL;
    else if (unit == "ms")
        per_day = 86400LL * 1000LL;
    else if (unit == "s")
        per_day = 86400LL;
    else
        return false;
    py::object ticks = attr(idx.ptr(), N_asi8);
    Py_buffer view;
    if (PyObject_GetBuffer(ticks.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        return false;
    }
    // The raw copy below is right for signed 64-bit items alone. "l" and "q" are the two buffer
    // codes such items can have, depending on the platform.
    bool good = view.itemsize == 8 && view.format && (std::strcmp(view.format, "l") == 0 || std::strcmp(view.format, "q") == 0);
    std::vector<int64_t> t;
    if (good) {
        // The ticks are copied so that the buffer can be released right away and no view stays
        // open while other Python code runs.
        t.resize(static_cast<size_t>(view.len / 8));
        std::memcpy(t.data(), view.buf, static_cast<size_t>(view.len));
    }
    PyBuffer_Release(&view);
    if (!good) return false;
    dates.clear();
    dates.reserve(t.size());
    char text[9];
    int64_t last_day = std::numeric_limits<int64_t>::min();
    py::object last_text;
    for (int64_t v : t) {
        if (v == std::numeric_limits<int64_t>::min()) return false;  // NaT
        // Division in C++ rounds toward zero, so negative ticks are rounded down by hand. Tick -1
        // gives day -1, the last day of 1969, where plain division would give day 0.
        int64_t day = v >= 0 ? v / per_day : -((-v + per_day - 1) / per_day);
        if (day != last_day || !last_text) {
            if (!ymd_text(day, text)) return false;
            // Consecutive ticks of one day share a single text object, which saves formatting it
            // again.
            last_text = cv::own(PyUnicode_FromStringAndSize(text, 8));
            last_day = day;
        }
        dates.push_back(last_text);
    }
    closes = cv::call_named_kw(series, N_tolist, nullptr);
    // The two lists are matched by position later, so a different length rejects the fast path.
    return PyList_Check(closes.ptr()) && PyList_GET_SIZE(closes.ptr()) == static_cast<Py_ssize_t>(dates.size());
}

// Membership in the calendar: a set of its texts when it holds only texts
// (the same answers as the list's own test), the calendar itself otherwise.
struct Calendar {
    py::object cal, set;
    explicit Calendar(py::object c) : cal(std::move(c)) {
        // Without a set, `has` falls back to the calendar's own test. That is the case for a
        // container that isn't an exact list and for a list with an item that isn't an exact text.
        if (!PyList_CheckExact(cal.ptr())) return;
        Py_ssize_t n = PyList_GET_SIZE(cal.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!PyUnicode_CheckExact(PyList_GET_ITEM(cal.ptr(), i))) return;
        set = cv::own(PySet_New(cal.ptr()));
    }
    bool has(PyObject* d) const {
        // The date must be an exact text too, because another type could compare equal to a text
        // without having its hash, and the set would then miss it.
        if (set && PyUnicode_CheckExact(d)) return cv::chk(PySet_Contains(set.ptr(), d)) != 0;
        return contains(cal.ptr(), d);
    }
};

void build_index(PyObject* self, PyObject* series, const Calendar& cal) {
    py::object date_list = attr(self, N_date_list);
    py::object price_dict = attr(self, N_market_price_dict);
    py::object price_list = attr(self, N_market_price_list);
    auto keep = [&](PyObject* d, PyObject* close) {
        // Dates outside the trading calendar are dropped before prices are stored, so the returns
        // computed below run from one kept day to the next.
        if (!cal.has(d)) return;
        append(date_list.ptr(), d);
        setitem(price_dict.ptr(), d, close);
        py::object p = pair(d, close);
        append(price_list.ptr(), p.ptr());
    };
    std::vector<py::object> dates;
    py::object closes;
    if (series_pairs_fast(series, dates, closes)) {
        // keep() can run code that changes the list: its size is read at each step
        for (size_t i = 0; i < dates.size() && static_cast<Py_ssize_t>(i) < PyList_GET_SIZE(closes.ptr()); ++i) {
            py::object close = cv::borrow(PyList_GET_ITEM(closes.ptr(), static_cast<Py_ssize_t>(i)));
            keep(dates[i].ptr(), close.ptr());
        }
    } else {
        if (PyErr_Occurred()) throw py::error_already_set();
        // Series of older pandas versions have `iteritems`, newer ones `items`; the newer name is
        // preferred when both exist.
        PyObject* walker = PyObject_HasAttr(series, N_items) ? N_items : N_iteritems;
        py::object pairs = cv::call_named_kw(series, walker, nullptr);
        py::object it = cv::own(PyObject_GetIter(pairs.ptr()));
        py::object ymd = cv::borrow(S_ymd);
        while (PyObject* p = PyIter_Next(it.ptr())) {
            py::object pp = py::reinterpret_steal<py::object>(p);
            py::object ts, close;
            cv::unpack2(p, ts, close);
            py::object d = cv::call_named_kw(ts.ptr(), N_strftime, nullptr, ymd.ptr());
            keep(d.ptr(), close.ptr());
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object ratio_dict = attr(self, N_market_ratio_dict);
    py::object ratio_list = attr(self, N_market_ratio_list);
    Py_ssize_t n = length(date_list.ptr());
    // Starts at 1 because the first day has no predecessor. Closes 100, 102, 51 give 0.02 and -0.5
    // for the second and third date, so the first date is missing from both the ratio dictionary
    // and the ratio list.
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object d = index_at(date_list.ptr(), i);
        py::object p = index_at(date_list.ptr(), i - 1);
        py::object cd = item(price_dict.ptr(), d.ptr());
        py::object cp = item(price_dict.ptr(), p.ptr());
        py::object ratio = daily_return(cd.ptr(), cp.ptr());
        setitem(ratio_dict.ptr(), d.ptr(), ratio.ptr());
        py::object pr = pair(d.ptr(), ratio.ptr());
        append(ratio_list.ptr(), pr.ptr());
    }
}

PyObject* R_load(PyObject* self, const cv::Args& a) {
    PyObject* start = a[0];
    PyObject* end = a[1];
    return answer(self, "load", On::LogTraceback, [&]() -> Reply {
        py::object codes = codes_of(self, a[2]);
        cv::call_named_kw(self, N_init_allIndexData, nullptr);
        py::object end_ts = cv::own(PyObject_CallOneArg(pd_Timestamp, end));
        py::object end_day = cv::call_named_kw(end_ts.ptr(), N_date, nullptr);
        py::object now_ts = cv::call_named_kw(pd_Timestamp, N_now, nullptr);
        py::object today = cv::call_named_kw(now_ts.ptr(), N_date, nullptr);
        // This has to happen before the first price request, because `get_index_price` passes `fq`
        // on. It applies when the period ends today or later.
        if (cv::ge(end_day.ptr(), today.ptr())) setattr(self, N_fq, Py_None);
        py::object wrong = str("getTargetIndexDateData wrong code:%s");
        py::object it = cv::own(PyObject_GetIter(codes.ptr()));
        while (PyObject* c = PyIter_Next(it.ptr())) {
            py::object code = py::reinterpret_steal<py::object>(c);
            py::object series = cv::call_named_kw(self, N_get_index_price, KW_dates, c, start, end);
            // For a Series, the containment test looks at the index labels, not at the values. One
            // bad code fails the whole load, though codes handled before it stay registered.
            if (length(series.ptr()) == 0 || contains(series.ptr(), S_error_msg)) {
                py::object msg = fmt(wrong.ptr(), c);
                return fail(msg.ptr());
            }
            Calendar cal(cv::call_named_kw(self, N_get_all_trade_days, nullptr));
            // The order matters: fresh containers, then filling them, then registering them under
            // the code. Without the fresh start this index would be added to the containers of the
            // one before.
            cv::call_named_kw(self, N_init_oneIndexData, nullptr);
            build_index(self, series.ptr(), cal);
            cv::call_named_kw(self, N_init_codeIndexData, nullptr, c);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        // The method here answers the object's present rate, so by default the assignment below
        // changes nothing. A subclass can override it to supply a rate for the given dates.
        Res rate = unpack_res(cv::call_named_kw(self, N_getRiskFreeRate, nullptr, start, end));
        if (rate.failed())
            warn(self, "getRiskFreeRate error");
        else
            setattr(self, N_risk_free_rate, rate.value.ptr());
        return ok(S_load_ok);
    });
}

PyObject* R_raw_load(PyObject* self, const cv::Args& a) {
    return answer(self, "raw_load", On::LogTraceback, [&]() -> Reply {
        py::object codes = codes_of(self, a[0]);
        cv::call_named_kw(self, N_init_allIndexData, nullptr);
        py::object it = cv::own(PyObject_GetIter(codes.ptr()));
        while (PyObject* c = PyIter_Next(it.ptr())) {
            py::object code = py::reinterpret_steal<py::object>(c);
            // Registers whatever the current fields hold, without fetching prices. That is enough
            // for `checkAndPreIndexOk` to accept the code.
            cv::call_named_kw(self, N_init_codeIndexData, nullptr, c);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        // This makes `modValueList` return value lists unchanged. Without it, the values would be
        // cut down to the dates of the registered benchmark.
        setattr(self, N_calculate_no_index, Py_True);
        return ok(S_load_ok);
    });
}

// --- alignment and the simulated benchmark -------------------------------------------

PyObject* R_filterItemList(PyObject* self, const cv::Args& a) {
    (void)self;
    py::object out = new_list();
    py::object it = cv::own(PyObject_GetIter(a[0]));
    // The set test is chosen once, outside the loop. Another container is asked through its own
    // containment test, so a list of dates works as well, just more slowly.
    const bool is_set = PyAnySet_CheckExact(a[1]);
    while (PyObject* p = PyIter_Next(it.ptr())) {
        py::object pp = py::reinterpret_steal<py::object>(p);
        py::object d, v;
        cv::unpack2(p, d, v);
        bool in = is_set ? cv::chk(PySet_Contains(a[1], d.ptr())) != 0 : contains(a[1], d.ptr());
        if (in) {
            // A new tuple is built for each kept item, so pairs that came as lists leave as
            // tuples.
            py::object t = pair(d.ptr(), v.ptr());
            cv::chk(PyList_Append(out.ptr(), t.ptr()));
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out.release().ptr();
}

// Whether the pairs' dates are the texts of `dates`, one for one, strictly
// ascending (so no date repeats).
bool same_dates(PyObject* vl, PyObject* dates) {
    if (!PyList_CheckExact(vl) || !PyList_CheckExact(dates)) return false;
    Py_ssize_t n = PyList_GET_SIZE(vl);
    if (n != PyList_GET_SIZE(dates)) return false;
    PyObject* prev = nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *d, *v;
        if (!pair_items(PyList_GET_ITEM(vl, i), &d, &v)) return false;
        PyObject* e = PyList_GET_ITEM(dates, i);
        if (!PyUnicode_CheckExact(d) || !PyUnicode_CheckExact(e)) return false;
        if (d != e && PyUnicode_Compare(d, e) != 0) return false;
        // Equal or falling dates are refused even if both lists agree. `modValueList` would
        // collapse repeated dates in its sets and sort the rest, so handing the list back would
        // give a different result.
        if (prev && PyUnicode_Compare(prev, e) >= 0) return false;
        prev = e;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
}

PyObject* R_modValueList(PyObject* self, const cv::Args& a) {
    PyObject* value_list = a[0];
    py::object no_index = attr(self, N_calculate_no_index);
    // In this mode neither the value list nor the benchmark fields are touched.
    if (cv::truthy(no_index.ptr())) return Py_NewRef(value_list);
    {
        // The usual case, the benchmark's own ascending dates one for one:
        // the sets below would agree, so the list comes back as it is.
        py::object index_dates = attr(self, N_date_list);
        if (same_dates(value_list, index_dates.ptr())) return Py_NewRef(value_list);
    }
    py::object targets = new_list();
    py::object it = cv::own(PyObject_GetIter(value_list));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        py::object pp = py::reinterpret_steal<py::object>(p);
        py::object d = index_at(p, 0);
        cv::chk(PyList_Append(targets.ptr(), d.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object index_dates = attr(self, N_date_list);
    py::object common = cv::own(PySet_New(targets.ptr()));
    py::object index_set = cv::own(PySet_New(index_dates.ptr()));
    common = cv::own(PyNumber_And(common.ptr(), index_set.ptr()));
    Py_ssize_t nc = length(common.ptr());
    // Repeated dates make the list longer than its set, so this shortcut is not taken for them.
    // Equal sizes mean that both sides hold the same dates, each once.
    if (nc == length(targets.ptr()) && nc == length(index_dates.ptr())) return Py_NewRef(value_list);
    py::object mpl = attr(self, N_market_price_list);
    // The filtered lists replace the current fields, while the registered per-index lists stay
    // whole. Benchmark returns are picked out, not recomputed, and the price and ratio
    // dictionaries keep all their dates.
    setattr(self, N_market_price_list, cv::call_named_kw(self, N_filterItemList, nullptr, mpl.ptr(), common.ptr()).ptr());
    py::object mrl = attr(self, N_market_ratio_list);
    setattr(self, N_market_ratio_list, cv::call_named_kw(self, N_filterItemList, nullptr, mrl.ptr(), common.ptr()).ptr());
    py::object aligned = cv::call_named_kw(self, N_filterItemList, nullptr, value_list, common.ptr());
    py::object dl = cv::own(PySequence_List(common.ptr()));
    setattr(self, N_date_list, dl.ptr());
    py::object sorted_dl = cv::own(PySequence_List(dl.ptr()));
    // A set has no useful order, so the dates are sorted before they become the object's date
    // list.
    cv::chk(PyList_Sort(sorted_dl.ptr()));
    setattr(self, N_date_list, sorted_dl.ptr());
    return aligned.release().ptr();
}

PyObject* R_simulateBenchMark(PyObject* self, const cv::Args& a) {
    return answer(self, "simulateBenchMark", On::Traceback, [&]() -> Reply {
        PyObject* cash = a[0];
        PyObject* buy = a[1];
        PyObject* sell = a[2];
        setattr(self, N_market_value_list_dict, new_dict().ptr());
        py::object not_ready = str("prepare index not ok,code:%s");
        py::object codes = attr(self, N_index_code_list);
        py::object it = cv::own(PyObject_GetIter(codes.ptr()));
        // A commission of 0.001 leaves a factor of 0.999. The factors are worked out once and used
        // for all indexes.
        py::object keep_buy = cv::sub(int_one, buy);
        py::object keep_sell = cv::sub(int_one, sell);
        while (PyObject* c = PyIter_Next(it.ptr())) {
            py::object code = py::reinterpret_steal<py::object>(c);
            // Besides testing, this call brings in the date and ratio lists of `code`, from which
            // the curve below is built.
            if (!index_ready(self, c, not_ready.ptr(), N_info)) continue;
            py::object curve = new_list();
            setattr(self, N_market_value_list, curve.ptr());
            py::object value = cv::borrow(cash);
            py::object dates = attr(self, N_date_list);
            py::object first = index_at(dates.ptr(), 0);
            // The first point shows the cash before the purchase. The buying commission is taken
            // afterwards and so first appears on the second day.
            append(curve.ptr(), pair(first.ptr(), value.ptr()).ptr());
            value = cv::mul(value.ptr(), keep_buy.ptr());
            py::object ratios = attr(self, N_market_ratio_list);
            py::object rit = cv::own(PyObject_GetIter(ratios.ptr()));
            while (PyObject* e = PyIter_Next(rit.ptr())) {
                py::object ee = py::reinterpret_steal<py::object>(e);
                py::object d, r;
                cv::unpack2(e, d, r);
                py::object grow = cv::add(int_one, r.ptr());
                // With cash 100000, both commissions 0.001 and a single return of 0.02, 99900
                // grows to 101898, and the sale at the end leaves 101796.102.
                value = cv::mul(value.ptr(), grow.ptr());
                append(curve.ptr(), pair(d.ptr(), value.ptr()).ptr());
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            py::object last = index_at(curve.ptr(), -1);
            py::object ld, lv;
            cv::unpack2(last.ptr(), ld, lv);
            py::object sold = cv::mul(lv.ptr(), keep_sell.ptr());
            // The last point is replaced, not followed by another, so the curve keeps one point
            // per date.
            cv::chk(PySequence_SetItem(curve.ptr(), length(curve.ptr()) - 1, pair(ld.ptr(), sold.ptr()).ptr()));
            py::object curves = attr(self, N_market_value_list_dict);
            setitem(curves.ptr(), c, curve.ptr());
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return ok(attr(self, N_market_value_list_dict));
    });
}

// --- calendar and report helpers -------------------------------------------------------

PyObject* R_get_all_trade_days(PyObject*, PyObject*) {
    CV_TRY
    py::object fn = cv::module_global(M_dict, N_getAllTradeDays);
    // The function is looked up in the module at each call, so replacing `getAllTradeDays` there
    // takes effect at once.
    return PyObject_CallNoArgs(fn.ptr());
    CV_CATCH(nullptr)
}

PyObject* R_countCalendarDays(PyObject* self, const cv::Args& a) {
    return answer(self, "countCalendarDays", On::Traceback, [&]() -> Reply {
        py::object cached = attr(self, N_calendarDays);
        // A count already on the object is answered whatever the dates. Setting `calendarDays`
        // beforehand thus fixes the number of days used in the annual figures.
        if (!cached.is_none()) return ok(cached);
        py::object cal = cv::call_named_kw(self, N_get_all_trade_days, nullptr);
        // Either date may fall on a day without trading. Both are added if absent, since the index
        // lookups below would fail otherwise.
        if (!contains(cal.ptr(), a[0])) append(cal.ptr(), a[0]);
        if (!contains(cal.ptr(), a[1])) append(cal.ptr(), a[1]);
        py::object sorted_cal = cv::own(PySequence_List(cal.ptr()));
        cv::chk(PyList_Sort(sorted_cal.ptr()));
        Py_ssize_t i = PySequence_Index(sorted_cal.ptr(), a[0]);
        if (i < 0) throw py::error_already_set();
        Py_ssize_t j = PySequence_Index(sorted_cal.ptr(), a[1]);
        if (j < 0) throw py::error_already_set();
        // The slice leaves out the end date. From the first to the fifth of five consecutive
        // trading days it holds four days, the number of daily steps between them. An end that
        // isn't after the start gives no days.
        py::object span = cv::own(PyList_GetSlice(sorted_cal.ptr(), i, j));
        Py_ssize_t n = PyList_GET_SIZE(span.ptr());
        if (n == 0) return fail("no trading days");
        py::object count = cv::own(PyLong_FromSsize_t(n));
        setattr(self, N_calendarDays, count.ptr());
        return ok(attr(self, N_calendarDays));
    });
}

PyObject* R_getRiskFreeRate(PyObject* self, const cv::Args&) {
    return answer(self, "getRiskFreeRate", On::Traceback, [&]() -> Reply {
        return ok(attr(self, N_risk_free_rate));
    });
}

PyObject* R_norm2standar(PyObject*, const cv::Args& a) {
    PyObject* date_str = a[0];
    py::object parts = cv::call_named_kw(date_str, N_split, nullptr, S_comma);
    // What follows a comma is dropped, so "20230703,x" becomes "2023-07-03 00:00:00". The pieces
    // are cut by position and the text is not checked, so another format gives a meaningless date
    // rather than an error.
    py::object s = index_at(parts.ptr(), 0);
    auto piece = [&](Py_ssize_t i, Py_ssize_t j) { return cv::own(PySequence_GetSlice(s.ptr(), i, j)); };
    py::object out = piece(0, 4);
    out = cv::add(out.ptr(), S_dash);
    out = cv::add(out.ptr(), piece(4, 6).ptr());
    out = cv::add(out.ptr(), S_dash);
    out = cv::add(out.ptr(), piece(6, 8).ptr());
    out = cv::add(out.ptr(), S_midnight);
    return out.release().ptr();
}

PyObject* R_getValueListFromBackTestJson(PyObject* self, const cv::Args& a) {
    PyObject* bj = a[0];
    return answer(self, "getValueListFromBackTestJson", On::Traceback, [&]() -> Reply {
        py::object text = item(bj, S_everydayIncomeStr);
        py::object pieces = cv::call_named_kw(text.ptr(), N_split, nullptr, S_comma);
        py::object out = new_list();
        py::object it = cv::own(PyObject_GetIter(pieces.ptr()));
        while (PyObject* p = PyIter_Next(it.ptr())) {
            py::object pp = py::reinterpret_steal<py::object>(p);
            // "20230703;100.5,20230704;101," ends in a comma, which leaves an empty last piece; it
            // is passed over here. The other two give the pairs ("20230703", 100.5) and
            // ("20230704", 101.0).
            if (!cv::truthy(p)) continue;
            py::object parts = cv::call_named_kw(p, N_split, nullptr, S_semicolon);
            py::object d, v;
            // A piece that does not split into exactly a date and a value raises, and the method
            // then answers a failure for the whole text rather than a shortened list.
            cv::unpack2(parts.ptr(), d, v);
            py::object raw = cv::call_named_kw(v.ptr(), N_encode, nullptr, S_utf8);
            py::object number = cv::own(PyFloat_FromString(raw.ptr()));
            cv::chk(PyList_Append(out.ptr(), pair(d.ptr(), number.ptr()).ptr()));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return ok(out);
    });
}

PyObject* income_ratio(PyObject* self, PyObject* bj, PyObject* one, PyObject* avg, PyObject* times,
                       const char* where) {
    return answer(self, where, On::None, [&]() -> Reply {
        py::object single = item(bj, one);
        py::object average = item(bj, avg);
        py::object count = item(bj, times);
        py::object total = cv::mul(average.ptr(), count.ptr());
        // The total is rebuilt from average and count. A single result of 50 with an average of 10
        // over 20 trades gives 5000 / 200 = 25.0; a zero total answers (False, None) instead of
        // dividing.
        if (cv::eq(total.ptr(), int_zero)) return fail(Py_None);
        py::object scaled = cv::mul(single.ptr(), float_100);
        return ok(cv::truediv(scaled.ptr(), total.ptr()));
    });
}

PyObject* R_minIncomeRatio(PyObject* self, const cv::Args& a) {
    PyObject* bj = a[0];
    return income_ratio(self, bj, S_minIncome, S_averageLoseYield, S_lossesTimes, "minIncomeRatio");
}
PyObject* R_maxIncomeRatio(PyObject* self, const cv::Args& a) {
    PyObject* bj = a[0];
    return income_ratio(self, bj, S_maxIncome, S_averageProfitYield, S_profitTimes, "maxIncomeRatio");
}

// --- the frame of a measure ----------------------------------------------------------

// What a measure's body gives: the value, which the frame stores under the
// measure's key and answers as (True, value); or a pair answered as it is
// (a failure, or a value the body stored itself).
struct Answer {
    // The two constructors are implicit, so the type a body returns decides what happens. A plain
    // object is stored by the frame; a Reply is passed through, and a body that answers success
    // that way has to store the value itself.
    py::object value;
    Reply reply;
    bool as_is = false;
    Answer(py::object v) : value(std::move(v)) {}
    Answer(Reply answered) : reply(std::move(answered)), as_is(true) {}
};

// The frame of a measure taking (value_list, measure_dict=None): the memo's
// value when it holds the key, else the body's, stored; errors as `failure`.
template <typename Body>
inline PyObject* measure(PyObject* self, const cv::Args& a, const char* fname, PyObject* k, On mode, Body&& body) {
    PyObject* md = a[1];
    return answer(self, fname, mode, [&]() -> Reply {
        // A hit returns before the body runs, so the value list isn't looked at, and a value the
        // caller put into the memo is accepted as it stands.
        if (py::object hit = memo_get(md, k)) return ok(hit);
        Answer r = body(self, a[0], md);
        // Failures come as replies and so are not stored; asking for the same measure again
        // computes it again.
        if (r.as_is) return r.reply;
        memo_put(md, k, r.value.ptr());
        return ok(r.value);
    });
}

// MEASURE(name, key, mode) { body } defines Ratiometer.<name> on the frame
// above; the body sees self, vl and md and returns an Answer.
// Every measure body has this one signature; not every body reads each argument.
#define MEASURE(name, k, mode)                                                                        \
    Answer name##_body([[maybe_unused]] PyObject* self, PyObject* vl, [[maybe_unused]] PyObject* md); \
    PyObject* R_##name(PyObject* self, const cv::Args& a) {                                           \
        return measure(self, a, #name, k, mode, name##_body);                                         \
    }                                                                                                 \
    Answer name##_body([[maybe_unused]] PyObject* self, PyObject* vl, [[maybe_unused]] PyObject* md)

// --- daily series -------------------------------------------------------------------

// The second item of every pair, in order.
py::object seconds(PyObject* lst) {
    py::object out = new_list();
    py::object it = cv::own(PyObject_GetIter(lst));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        py::object pp = py::reinterpret_steal<py::object>(p);
        py::object v;
        // An exact tuple is read directly. Another sequence is asked for item 1, and longer items
        // are allowed, since the remaining ones are ignored.
        if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) > 1)
            v = cv::borrow(PyTuple_GET_ITEM(p, 1));
        else
            v = index_at(p, 1);
        cv::chk(PyList_Append(out.ptr(), v.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// The daily returns (or changes) of pairs i-1, i for i = 1 .. n-1, in order;
// every pair is unpacked as the walk reaches it.
// Plain pairs of plain numbers, in one pass of doubles (None: take the
// object walk).
py::object daily_series_plain(PyObject* vl, bool ratio) {
    if (!PyList_CheckExact(vl) && !PyTuple_CheckExact(vl)) return py::object();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(vl);
    PyObject** items = PySequence_Fast_ITEMS(vl);
    // Null sends short lists to the object walk, which answers an empty list.
    if (n < 2) return py::object();
    std::vector<double> v(static_cast<size_t>(n));
    bool ints = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *d, *x;
        if (!pair_items(items[i], &d, &x) || !cv::plain_double(x, &v[static_cast<size_t>(i)])) return py::object();
        if (!PyFloat_CheckExact(x)) ints = true;
        // A zero divides the next return, so it is refused unless it is the last value or changes
        // are wanted instead of returns. The object walk then gives the error the operands' types
        // call for.
        if (ratio && i + 1 < n && v[static_cast<size_t>(i)] == 0.0) return py::object();
    }
    // Changes of two ints stay ints: leave mixed lists to the interpreter.
    if (!ratio && ints) return py::object();
    std::vector<double> out(static_cast<size_t>(n - 1));
    for (size_t i = 1; i < v.size(); ++i)
        out[i - 1] = ratio ? (v[i] - v[i - 1]) * 1.0 / v[i - 1] : v[i] - v[i - 1];
    return float_list(out);
}

py::object daily_series(PyObject* value_list, bool ratio) {
    py::object fast = daily_series_plain(value_list, ratio);
    if (fast) return fast;
    // The divisions below can run Python code, so the walk needs a sequence that others can't
    // change.
    py::object seq = fast_seq(value_list);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    py::object out = cv::own(PyList_New(0));
    if (n < 2) return out;
    py::object pd, pv;
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object d, v;
        cv::unpack2(items[i], d, v);
        py::object d0, v0;
        cv::unpack2(items[i - 1], d0, v0);
        py::object e = ratio ? daily_return(v.ptr(), v0.ptr()) : daily_change(v.ptr(), v0.ptr());
        cv::chk(PyList_Append(out.ptr(), e.ptr()));
    }
    return out;
}

PyObject* R_getShouyiList(PyObject* self, const cv::Args& a) {
    PyObject* ratio = a[1];
    PyObject* md = a[2];
    return answer(self, "getShouyiList", On::Traceback, [&]() -> Reply {
        // The flag is compared with the True and False objects themselves. Another value, such as
        // 1, computes returns but neither reads nor fills the memo.
        if (ratio == Py_True) {
            py::object hit = memo_get(md, S_RatioList);
            if (hit) return ok(hit);
        } else if (ratio == Py_False) {
            py::object hit = memo_get(md, S_DetaList);
            if (hit) return ok(hit);
        }
        py::object lst = daily_series(a[0], ratio != Py_False);
        if (md != Py_None) {
            if (ratio == Py_True)
                setitem(md, S_RatioList, lst.ptr());
            else if (ratio == Py_False)
                setitem(md, S_DetaList, lst.ptr());
        }
        // The list answered here is the one the memo keeps, so measures that sort or filter must
        // work on their own list, as `count_if` does when it collects items.
        return ok(lst);
    });
}

// numpy.array(a) - numpy.array(b), as a list of its float64 elements.
py::object np_difference(PyObject* a, PyObject* b) {
    std::vector<double> x, y;
    if (floaty_items(a, x) && floaty_items(b, y)) {
        size_t n = 0;
        bool fits = true;
        // Follows numpy's broadcasting: equal lengths pair up, and a single item is stretched over
        // the other side. Other lengths go to numpy below, which raises its own error for the
        // mismatch.
        if (x.size() == y.size())
            n = x.size();
        else if (y.size() == 1)
            n = x.size();
        else if (x.size() == 1)
            n = y.size();
        else
            fits = false;
        if (fits) {
            py::object out = cv::own(PyList_New(static_cast<Py_ssize_t>(n)));
            for (size_t i = 0; i < n; ++i) {
                double xi = x.size() == 1 ? x[0] : x[i];
                double yi = y.size() == 1 ? y[0] : y[i];
                // Hot path: the scalar's reference goes straight into its slot.
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), f64(xi - yi).release().ptr());
            }
            return out;
        }
    }
    py::object ax = cv::call_fn_kw(np_array, nullptr, a);
    py::object ay = cv::call_fn_kw(np_array, nullptr, b);
    py::object diff = cv::sub(ax.ptr(), ay.ptr());
    return cv::own(PySequence_List(diff.ptr()));
}

// The memo keeps the list itself; the caller gets a copy.
MEASURE(getDeltaShouyiList, S_DeltaShouyiList, On::Traceback) {
    Res r = unpack_res(cv::call_named_kw(self, N_getShouyiList, KW_md, vl, md));
    if (r.failed()) return fail("getShouyiList error");
    py::object bench_pairs = cv::call_named_kw(self, N_getBenchMarkRatioList, nullptr);
    // The two series are matched by position, not by date. They fit when `modValueList` has
    // aligned the values with the benchmark's dates beforehand.
    py::object bench = seconds(bench_pairs.ptr());
    py::object diff = np_difference(r.value.ptr(), bench.ptr());
    memo_put(md, S_DeltaShouyiList, diff.ptr());
    return ok(cv::own(PySequence_List(diff.ptr())));
}

MEASURE(getDeltaValueList, S_DeltaValueList, On::Traceback) {
    Res r = unpack_res(cv::call_named_kw(self, N_getDeltaShouyiList, KW_md, vl, md));
    if (r.failed()) return fail("get getDeltaShouyiList error");
    py::object first = index_at(vl, 0);
    py::object curve = new_list();
    cv::chk(PyList_Append(curve.ptr(), first.ptr()));
    // The curve starts at the list's own first pair and then grows by the excess returns. From 100
    // with 0.01 and -0.02 it runs 100, 101, 98.98.
    py::object running = index_at(first.ptr(), 1);
    Py_ssize_t n = length(vl);
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object p = index_at(vl, i);
        py::object d = index_at(p.ptr(), 0);
        // The excess series has no entry for the first date, so pair i takes item i - 1.
        py::object e = index_at(r.value.ptr(), i - 1);
        py::object grow = cv::add(int_one, e.ptr());
        running = cv::mul(running.ptr(), grow.ptr());
        cv::chk(PyList_Append(curve.ptr(), pair(d.ptr(), running.ptr()).ptr()));
    }
    return curve;
}

// --- return measures ------------------------------------------------------------------

// growth ** (250.0 / days) - 1. A negative growth (a loss beyond everything)
// has no real annual rate: the result is NaN, never a complex number.
py::object annualize(PyObject* growth, PyObject* days) {
    // A growth of 1.1 over 125 days has the exponent 250 / 125 = 2, so the rate is 1.21 - 1 =
    // 0.21. Zero days would divide by zero; `countCalendarDays` answers a failure rather than
    // counting zero.
    py::object exponent = cv::truediv(float_250, days);
    py::object p = cv::pow(growth, exponent.ptr());
    if (PyComplex_Check(p.ptr())) return cv::borrow(float_nan);
    return cv::sub(p.ptr(), int_one);
}

// first and last date of a list of pairs, as countCalendarDays takes them.
Res count_days(PyObject* self, PyObject* lst) {
    // An empty list raises an index error here, which the frame of the calling measure turns into
    // a failure.
    py::object first = index_at(lst, 0);
    py::object last = index_at(lst, -1);
    py::object d0 = index_at(first.ptr(), 0);
    py::object d1 = index_at(last.ptr(), 0);
    return unpack_res(cv::call_named_kw(self, N_countCalendarDays, nullptr, d0.ptr(), d1.ptr()));
}


MEASURE(calculateYield, S_yield, On::Traceback) {
    py::object last_pair = index_at(vl, -1);
    py::object first_pair = index_at(vl, 0);
    py::object last = cv::own(PyNumber_Float(index_at(last_pair.ptr(), 1).ptr()));
    py::object first = cv::own(PyNumber_Float(index_at(first_pair.ptr(), 1).ptr()));
    py::object diff = cv::sub(last.ptr(), first.ptr());
    py::object total = cv::truediv(diff.ptr(), first.ptr());
    // A single pair yields 0.0, but the lines above have run by then: an empty list or a value
    // that is no number still fails. From 100 to 110 the result is 0.1.
    if (length(vl) <= 1) total = cv::borrow(float_zero);
    return total;
}

// (1 + y - b) ** (250.0 / days) - 1 over the calendar days of `lst` (b left
// out when null), stored in `memo` (the caller's, or a fresh one).
Reply annual_rate(PyObject* self, PyObject* lst, PyObject* memo, PyObject* k, PyObject* y, PyObject* b,
                      bool warn_too) {
    Res days = count_days(self, lst);
    if (days.failed()) return warn_too ? warn_fail(self, "getTradeDays error") : fail("getTradeDays error");
    py::object growth = cv::add(int_one, y);
    // The benchmark's yield is taken off before the power is applied. With y = 0.2 and b = 0.1 the
    // growth is about 1.1, so this is not the difference of two annual rates.
    if (b) growth = cv::sub(growth.ptr(), b);
    py::object value = annualize(growth.ptr(), days.value.ptr());
    // The value is stored here because the reply goes back as it is, past the frame that would
    // otherwise store it.
    setitem(memo, k, value.ptr());
    return ok(value);
}

// Stores the value in `memo` and answers it.
Reply stored(PyObject* memo, PyObject* k, PyObject* v) {
    setitem(memo, k, v);
    return ok(v);
}

MEASURE(calculateAnnualizedReturns, S_annual_yield, On::Traceback) {
    // A memo is needed even when the caller gave none, since `annual_rate` and `stored` write to
    // it without testing for None.
    py::object memo = md == Py_None ? new_dict() : cv::borrow(md);
    // Returning early also avoids counting days: a single date spans none, and the count would be
    // a failure.
    if (length(vl) <= 1) return stored(memo.ptr(), S_annual_yield, float_zero);
    Res y = unpack_res(cv::call_named_kw(self, N_calculateYield, KW_md, vl, memo.ptr()));
    if (y.failed()) return warn_fail(self, "getcalculateYield error");
    return annual_rate(self, vl, memo.ptr(), S_annual_yield, y.value.ptr(), nullptr, true);
}

MEASURE(calculateBenchYield, S_benchmark_yield, On::Traceback) {
    (void)vl;
    // The figure comes from the object's current benchmark, so the value list given plays no part
    // beyond the period it was aligned to.
    py::object prices = attr(self, N_market_price_list);
    py::object first = index_at(index_at(prices.ptr(), 0).ptr(), 1);
    py::object last = cv::own(PyNumber_Float(index_at(index_at(prices.ptr(), -1).ptr(), 1).ptr()));
    py::object diff = cv::sub(last.ptr(), first.ptr());
    py::object total = cv::truediv(diff.ptr(), first.ptr());
    if (length(prices.ptr()) <= 1) total = cv::borrow(float_zero);
    return total;
}

MEASURE(calculateBenchAnnuaReturns, S_benchmark_annual_yield, On::Traceback) {
    (void)vl;
    py::object memo = md == Py_None ? new_dict() : cv::borrow(md);
    py::object prices = attr(self, N_market_price_list);
    if (length(prices.ptr()) <= 1) return stored(memo.ptr(), S_benchmark_annual_yield, float_zero);
    Res b = unpack_res(cv::call_named_kw(self, N_calculateBenchYield, KW_md, prices.ptr(), memo.ptr()));
    if (b.failed()) return warn_fail(self, "getBenchYield error");
    // The days are counted over the benchmark's own first and last date rather than those of the
    // value list.
    return annual_rate(self, prices.ptr(), memo.ptr(), S_benchmark_annual_yield, b.value.ptr(), nullptr, true);
}

MEASURE(calcExceedAnnualYield, S_exceed_annual_yield, On::Traceback) {
    py::object memo = md == Py_None ? new_dict() : cv::borrow(md);
    if (length(vl) <= 1) return stored(memo.ptr(), S_exceed_annual_yield, float_zero);
    Res y = unpack_res(cv::call_named_kw(self, N_calculateYield, KW_md, vl, memo.ptr()));
    if (y.failed()) return fail("getcalculateYield error");
    // The value list is handed over for the sake of the signature; `calculateBenchYield` reads the
    // benchmark's prices from the object.
    Res b = unpack_res(cv::call_named_kw(self, N_calculateBenchYield, KW_md, vl, memo.ptr()));
    if (b.failed()) return fail("getBenchYield error");
    return annual_rate(self, vl, memo.ptr(), S_exceed_annual_yield, y.value.ptr(), b.value.ptr(), false);
}

MEASURE(calculateAverageYield, S_average_yield, On::Traceback) {
    Res r = unpack_res(cv::call_named_kw(self, N_getShouyiList, KW_md, vl, md));
    if (r.failed()) return fail("getShouyiList error");
    return mean_of(r.value.ptr());
}

MEASURE(calculateAverage_Extra_Yield, S_average_extra_yield, On::Traceback) {
    Res r = unpack_res(cv::call_named_kw(self, N_getDeltaShouyiList, KW_md, vl, md));
    if (r.failed()) return fail("get getDeltaShouyiList error");
    return mean_of(r.value.ptr());
}

MEASURE(calculateStandard, S_standard, On::Traceback) {
    Res r = unpack_res(cv::call_named_kw(self, N_getDeltaShouyiList, KW_md, vl, md));
    if (r.failed()) return fail("get getDeltaShouyiList error");
    // The deviation of the daily excess returns, with divisor n and no scaling to a year. The
    // tracking error scales it by the root of 250 and matches the days by date.
    return std_of(r.value.ptr());
}

py::object max_drawdown(PyObject* vl) {
    py::object values = seconds(vl);
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    // Raised by hand because the first value serves as the opening peak below, and reading it from
    // an empty list would be invalid memory access.
    if (n == 0) throw py::index_error("list index out of range");
    // Plain numbers: peak and drawdown in doubles, a zero peak left to the
    // interpreter's division error below.
    std::vector<double> v(static_cast<size_t>(n));
    bool fast = true;
    for (Py_ssize_t i = 0; i < n && fast; ++i) fast = cv::plain_double(PyList_GET_ITEM(values.ptr(), i), &v[i]);
    if (fast) {
        double peak = v[0];
        std::vector<double> dd(v.size());
        for (size_t i = 0; i < v.size() && fast; ++i) {
            // The peak is raised before the drop is measured, so a new high counts as 0. Values
            // 100, 120, 90, 130 give 0, 0, 0.25, 0, and the answer is the positive fraction 0.25.
            if (v[i] > peak) peak = v[i];
            // The remaining work of this pass is thrown away, and the object walk starts again
            // from the first value.
            if (peak == 0.0) fast = false;
            dd[i] = 1 - v[i] * 1.0 / peak;
        }
        if (fast) return f64(np_max_d(dd));
    }
    py::object drawdowns = new_list();
    py::object peak = cv::borrow(PyList_GET_ITEM(values.ptr(), 0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyList_GET_ITEM(values.ptr(), i);
        if (cv::gt(x, peak.ptr())) peak = cv::borrow(x);
        py::object q = cv::mul(x, float_one);
        q = cv::truediv(q.ptr(), peak.ptr());
        py::object d = cv::sub(int_one, q.ptr());
        cv::chk(PyList_Append(drawdowns.ptr(), d.ptr()));
    }
    return cv::call_fn_kw(np_max, nullptr, drawdowns.ptr());
}

MEASURE(calculateMaxDrawdown, S_max_drawdown, On::Traceback) {
    return max_drawdown(vl);
}

// --- volatility and risk-adjusted ratios ------------------------------------------------

// sqrt(sum((r - mean)**2) * 1.0 / (n - 1)) * sqrt(250), or 0.0 for fewer than
// two returns. The mean is numpy's (NaN, with its warning, for none).
py::object annual_deviation(PyObject* returns) {
    std::vector<double> v;
    Py_ssize_t n = length(returns);
    if (floaty_items(returns, v) && n > 0) {
        const double m = np_mean_d(v);
        double sum = 0.0;
        // Added from left to right, unlike the pairwise sum behind the mean; mixing up the two
        // would change the last bits. For 0.01 and 0.03 the sum is 0.0002, and the annual result
        // is about 0.2236.
        for (double x : v) sum += (x - m) * (x - m);
        if (n < 2) return cv::borrow(float_zero);
        return pyfloat(std::sqrt(sum * 1.0 / static_cast<double>(n - 1)) * SQRT250);
    }
    py::object mean = cv::call_fn_kw(np_mean, nullptr, returns);
    py::object sum = cv::borrow(int_zero);
    py::object it = cv::own(PyObject_GetIter(returns));
    while (PyObject* x = PyIter_Next(it.ptr())) {
        py::object xx = py::reinterpret_steal<py::object>(x);
        py::object d = cv::sub(x, mean.ptr());
        py::object sq = cv::mul(d.ptr(), d.ptr());
        sum = cv::add(sum.ptr(), sq.ptr());
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // The test stands after the loop so that an item that is no number still raises for a list of
    // one.
    if (n < 2) return cv::borrow(float_zero);
    py::object q = cv::mul(sum.ptr(), float_one);
    py::object dn = cv::own(PyLong_FromSsize_t(n - 1));
    q = cv::truediv(q.ptr(), dn.ptr());
    double d = PyFloat_AsDouble(q.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // C's square root would answer NaN for a negative number, where Python's math.sqrt raises this
    // error.
    if (d < 0) throw py::value_error("math domain error");
    return pyfloat(std::sqrt(d) * SQRT250);
}

MEASURE(calculateVolatility, S_volatility, On::Traceback) {
    Res r = unpack_res(cv::call_named_kw(self, N_getShouyiList, KW_md, vl, md));
    if (r.failed()) return fail("getShouyiList error");
    return annual_deviation(r.value.ptr());
}

MEASURE(calculateBenchmarkVolatility, S_benchmark_volatility, On::Traceback) {
    (void)vl;
    py::object ratios = attr(self, N_market_ratio_list);
    py::object returns = seconds(ratios.ptr());
    return annual_deviation(returns.ptr());
}

MEASURE(calculateMaxVolatility, S_max_volatility, On::Traceback) {
    py::object assets = seconds(vl);
    std::vector<double> v;
    py::object hi, lo;
    if (floaty_items(assets.ptr(), v) && !v.empty()) {
        hi = f64(np_max_d(v));
        lo = f64(np_min_d(v));
    } else {
        hi = cv::call_fn_kw(np_max, nullptr, assets.ptr());
        lo = cv::call_fn_kw(np_min, nullptr, assets.ptr());
    }
    // The order of the days doesn't matter: 100, 150, 120 gives (150 - 100) / 100 = 0.5 even if
    // the low came after the high.
    py::object spread = cv::sub(hi.ptr(), lo.ptr());
    return cv::truediv(spread.ptr(), lo.ptr());
}

// The daily excess returns of tracking error and information ratio: each
// day's return minus the benchmark's return of that (later) date.
py::object excess_returns(PyObject* self, PyObject* vl) {
    py::object ratio_dict = attr(self, N_market_ratio_dict);
    DailyWalk w;
    if (walk_plain(vl, ratio_dict.ptr(), w)) {
        // After a successful walk both vectors have the same length, with item i of each belonging
        // to the same date.
        for (size_t i = 0; i < w.r.size(); ++i) w.r[i] -= w.m[i];
        return float_list(w.r);
    }
    py::object seq = fast_seq(vl);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    py::object out = new_list();
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object d, v, d0, v0;
        cv::unpack2(items[i], d, v);
        cv::unpack2(items[i - 1], d0, v0);
        py::object r = daily_return(v.ptr(), v0.ptr());
        // A date the benchmark lacks raises a KeyError here, so the measure fails as a whole
        // instead of leaving the day out. The first pair's date is not looked up.
        py::object m = item(ratio_dict.ptr(), d.ptr());
        double x, y;
        py::object e = PyFloat_CheckExact(r.ptr()) && cv::plain_double(m.ptr(), &y) && floaty(r.ptr(), &x) ? pyfloat(x - y)
                                                                                               : cv::sub(r.ptr(), m.ptr());
        cv::chk(PyList_Append(out.ptr(), e.ptr()));
    }
    return out;
}

MEASURE(calculateTrackingError, S_tracking_error, On::Traceback) {
    py::object ex = excess_returns(self, vl);
    Res days = count_days(self, vl);
    // The count itself isn't used, it just has to succeed. The flag is tested for truth here,
    // which is wider than the comparison with False in `failed`.
    if (!cv::truthy(days.flag.ptr())) return fail("no trading days");
    py::object sd = std_of(ex.ptr());
    return cv::mul(sd.ptr(), float_sqrt250);
}

MEASURE(calculateInformationRatio, S_information_ratio, On::Traceback) {
    py::object ex = excess_returns(self, vl);
    Res days = count_days(self, vl);
    if (!cv::truthy(days.flag.ptr())) return fail("no trading days");
    py::object n250 = cv::int_(250);
    // The mean is scaled by 250 and the deviation by the root of 250. A daily mean of 0.001 with a
    // deviation of 0.01 gives 0.25 / 0.158, about 1.58.
    py::object mean = cv::mul(mean_of(ex.ptr()).ptr(), n250.ptr());
    py::object sd = cv::mul(std_of(ex.ptr()).ptr(), float_sqrt250);
    py::object q = cv::mul(mean.ptr(), float_one);
    return cv::truediv(q.ptr(), sd.ptr());
}

MEASURE(calculateDownsideRisk, S_downside_risk, On::Traceback) {
    py::object ratio_dict = attr(self, N_market_ratio_dict);
    DailyWalk w;
    // Without returns the division by their number must not happen in doubles; the object walk
    // below raises the division error instead.
    if (walk_plain(vl, ratio_dict.ptr(), w) && !w.r.empty()) {
        double total = 0.0;
        bool any = false;
        for (size_t i = 0; i < w.r.size(); ++i)
            if (w.r[i] < w.m[i]) {
                // Days at or above the benchmark add nothing but still count in the divisor.
                // Returns 0.02 and -0.01 against 0.01 on both days leave one shortfall of 0.02, so
                // the result is the root of 250 * 0.0004 / 2, about 0.2236.
                total += (w.r[i] - w.m[i]) * (w.r[i] - w.m[i]);
                any = true;
            }
        // 250 * total / count, with the integer 0 when nothing fell short
        double q = any ? 250 * total / static_cast<double>(w.r.size()) : 0.0;
        return pyfloat(std::sqrt(q));
    }
    py::object seq = fast_seq(vl);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    Py_ssize_t count = 0;
    py::object total = cv::borrow(int_zero);
    double dtotal = 0.0;
    bool dplain = true, any = false;
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object d, v, d0, v0;
        cv::unpack2(items[i], d, v);
        cv::unpack2(items[i - 1], d0, v0);
        py::object r = daily_return(v.ptr(), v0.ptr());
        ++count;
        py::object m = item(ratio_dict.ptr(), d.ptr());
        double x, y;
        // As long as returns are exact floats and benchmark values are plain numbers, the sum is
        // kept in a double. Days of that kind skip the object operators below.
        if (dplain && PyFloat_CheckExact(r.ptr()) && cv::plain_double(m.ptr(), &y) && floaty(r.ptr(), &x)) {
            if (x < y) {
                dtotal += (x - y) * (x - y);
                any = true;
            }
            continue;
        }
        // The first value that isn't plain moves the sum into a Python object, once, and the rest
        // of the walk stays with objects. If no day fell short so far, the total remains the int
        // 0.
        if (dplain) {
            dplain = false;
            if (any) total = pyfloat(dtotal);
        }
        if (cv::lt(r.ptr(), m.ptr())) {
            py::object s = cv::sub(r.ptr(), m.ptr());
            py::object two = cv::int_(2);
            py::object sq = cv::pow(s.ptr(), two.ptr());
            total = cv::add(total.ptr(), sq.ptr());
        }
    }
    if (dplain && any) total = pyfloat(dtotal);
    py::object n250 = cv::int_(250);
    py::object scaled = cv::mul(n250.ptr(), total.ptr());
    py::object cnt = cv::own(PyLong_FromSsize_t(count));
    // A list with fewer than two pairs has a count of 0, so this raises a division error and the
    // measure fails.
    py::object q = cv::truediv(scaled.ptr(), cnt.ptr());
    double dq = PyFloat_AsDouble(q.ptr());
    if (dq == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (dq < 0) throw py::value_error("math domain error");
    return pyfloat(std::sqrt(dq));
}

MEASURE(calculateSortino, S_sortino, On::Traceback) {
    // The memo is passed on by position, so the annual yield and the downside risk are stored
    // under their own keys as well.
    Res ay = unpack_res(cv::call_named_kw(self, N_calculateAnnualizedReturns, nullptr, vl, md));
    if (ay.failed()) return fail("getAnnualYield error");
    py::object d0 = index_at(index_at(vl, 0).ptr(), 0);
    py::object d1 = index_at(index_at(vl, -1).ptr(), 0);
    Res rate = unpack_res(cv::call_named_kw(self, N_getRiskFreeRate, nullptr, d0.ptr(), d1.ptr()));
    if (rate.failed()) warn(self, "getRiskFreeRate error");
    Res dr = unpack_res(cv::call_named_kw(self, N_calculateDownsideRisk, nullptr, vl, md));
    if (dr.failed()) return fail("getdownside_risk error");
    py::object excess = cv::sub(ay.value.ptr(), rate.value.ptr());
    return cv::truediv(excess.ptr(), dr.value.ptr());
}

MEASURE(calculateSharpeRatio, S_sharpe_ratio, On::Traceback) {
    // No memo is passed to the two nested measures, so they are computed afresh. Volatility and
    // annual yield are then not left in the caller's memo, and values stored there are not used.
    Res vol = unpack_res(cv::call_named_kw(self, N_calculateVolatility, nullptr, vl));
    if (vol.failed()) return fail("calculateVolatility error");
    Res ay = unpack_res(cv::call_named_kw(self, N_calculateAnnualizedReturns, nullptr, vl));
    if (ay.failed()) return warn_fail(self, "calculateAnnualizedReturns error");
    py::object rate = attr(self, N_risk_free_rate);
    py::object detarp = cv::sub(ay.value.ptr(), rate.ptr());
    py::object q = cv::mul(detarp.ptr(), float_one);
    return cv::truediv(q.ptr(), vol.value.ptr());
}

MEASURE(calculateCalmarRatio, S_calmar_ratio, On::Traceback) {
    Res ay = unpack_res(cv::call_named_kw(self, N_calculateAnnualizedReturns, KW_md, vl, md));
    if (ay.failed()) return warn_fail(self, "calculateAnnualizedReturns error");
    Res dd = unpack_res(cv::call_named_kw(self, N_calculateMaxDrawdown, KW_md, vl, md));
    if (dd.failed()) return warn_fail(self, "calculateMaxDrawdown error");
    py::object q = cv::mul(ay.value.ptr(), float_one);
    // For a curve of floats that never falls, the divisor is numpy's 0.0. Numpy then gives an
    // infinity or NaN with a warning, not an error, and `rounded` reports that as None.
    return cv::truediv(q.ptr(), dd.value.ptr());
}

// --- alpha and beta ----------------------------------------------------------------------

// Doubles of a list's items (any number the interpreter turns into a float).
void as_doubles(PyObject* lst, std::vector<double>& out) {
    py::object seq = fast_seq(lst);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // -1.0 is also a valid number, so it means failure just when an error is set too.
        double d = PyFloat_AsDouble(items[i]);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        out[static_cast<size_t>(i)] = d;
    }
}

// Sample covariance over sample variance (n - 1 divisors), IEEE throughout.
double beta_of(const std::vector<double>& m, const std::vector<double>& p) {
    const size_t n = m.size();
    // One day has no sample variance. The answer is NaN, not an error, so a side with a single day
    // still counts as a success.
    if (n < 2) return std::numeric_limits<double>::quiet_NaN();
    const double mm = np_mean_d(m), pm = np_mean_d(p);
    std::vector<double> cross(n), sq(n);
    // For market 0.01, 0.03 and portfolio 0.02, 0.06 the cross products add up to 0.0004 and the
    // squares to 0.0002, so beta is 2. The loop runs over `m`, so `p` must be just as long.
    for (size_t i = 0; i < n; ++i) {
        double dm = m[i] - mm;
        cross[i] = dm * (p[i] - pm);
        sq[i] = dm * dm;
    }
    const double dof = static_cast<double>(n - 1);
    double cov = pairwise(cross.data(), n) / dof;
    double var = pairwise(sq.data(), n) / dof;
    // A benchmark that doesn't move has zero variance, and 0 / 0 gives NaN without an exception.
    // The divisor n - 1 would cancel out on paper, but leaving it out could change the last bit.
    return cov * 1.0 / var;
}

PyObject* R_calculateBetaMeta(PyObject* self, const cv::Args& a) {
    return answer(self, "__calculateBetaMeta", On::None, [&]() -> Reply {
        std::vector<double> m, p;
        as_doubles(a[0], m);
        as_doubles(a[1], p);
        // Checked here because `beta_of` takes equal lengths for granted. The text is the one
        // numpy gives for rows of unequal length, though with mode None the caller sees (False,
        // None).
        if (m.size() != p.size())
            throw py::value_error(
                "setting an array element with a sequence. The requested array has an inhomogeneous shape after 1 "
                "dimensions.");
        return ok(f64(beta_of(m, p)));
    });
}

// The portfolio's daily returns and the benchmark's returns of the same
// dates, in the order of the value list.
void paired_returns(PyObject* self, PyObject* vl, py::object& portfolio, py::object& market,
                    std::vector<py::object>* dates = nullptr) {
    py::object ratio_dict = attr(self, N_market_ratio_dict);
    py::object seq = fast_seq(vl);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    portfolio = new_list();
    market = new_list();
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object d, v, d0, v0;
        cv::unpack2(items[i], d, v);
        cv::unpack2(items[i - 1], d0, v0);
        py::object r = daily_return(v.ptr(), v0.ptr());
        cv::chk(PyList_Append(portfolio.ptr(), r.ptr()));
        // Looked up by the later date of the step, the day on which the return was made. The three
        // lists grow together, so equal positions mean equal dates.
        py::object m = item(ratio_dict.ptr(), d.ptr());
        cv::chk(PyList_Append(market.ptr(), m.ptr()));
        if (dates) dates->push_back(d);
    }
}

// self.__calculateBetaMeta(market, portfolio) over doubles: run in C while
// the class's own method is the one found.
Res beta_meta(PyObject* self, const std::vector<double>& m, const std::vector<double>& p) {
    if (betameta_own.resolves(self)) {
        Res out;
        out.flag = cv::borrow(Py_True);
        out.value = f64(beta_of(m, p));
        return out;
    }
    // An overridden method expects Python lists, so they are made just for this case. The
    // benchmark comes first and the portfolio second, which matters because beta isn't symmetric.
    py::object market = float_list(m), portfolio = float_list(p);
    return unpack_res(cv::call_named_kw(self, N_betameta, nullptr, market.ptr(), portfolio.ptr()));
}

// Whether the texts strictly ascend (so no date repeats).
inline PyObject* ptr_of(PyObject* o) { return o; }
inline PyObject* ptr_of(const py::object& o) { return o.ptr(); }
template <class T>
bool ascending_texts(const std::vector<T>& dates) {
    for (size_t i = 0; i < dates.size(); ++i) {
        // Strict order lets callers pair days by position. With a repeated date the lookup by date
        // used elsewhere would find the later entry, and the two ways would disagree.
        if (!PyUnicode_CheckExact(ptr_of(dates[i]))) return false;
        if (i && PyUnicode_Compare(ptr_of(dates[i - 1]), ptr_of(dates[i])) >= 0) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
    }
    return true;
}

MEASURE(calculateBeta, S_beta, On::None) {
    Res b;
    py::object ratio_dict = attr(self, N_market_ratio_dict);
    DailyWalk w;
    // Fewer than two pairs also take this branch; the vectors are then empty and beta is NaN.
    if (walk_plain(vl, ratio_dict.ptr(), w)) {
        b = beta_meta(self, w.m, w.r);
    } else {
        py::object portfolio, market;
        paired_returns(self, vl, portfolio, market);
        b = unpack_res(cv::call_named_kw(self, N_betameta, nullptr, market.ptr(), portfolio.ptr()));
    }
    // Errors raised in this body give (False, None), while a nested failure is logged and answered
    // with this text.
    if (b.failed()) return warn_fail(self, "__calculateBetaMeta error");
    return b.value;
}

// realized - (rate + (market - rate) * beta)
py::object jensen(PyObject* realized, PyObject* market, PyObject* rate, PyObject* beta) {
    // With a realized return of 0.15, a market return of 0.10, a rate of 0.03 and a beta of 1.2,
    // the expected return is 0.03 + 0.084 = 0.114 and alpha is 0.036.
    py::object excess = cv::sub(market, rate);
    py::object scaled = cv::mul(excess.ptr(), beta);
    py::object expected = cv::add(rate, scaled.ptr());
    return cv::sub(realized, expected.ptr());
}

PyObject* R_calculateAlpha(PyObject* self, const cv::Args& a) {
    PyObject* vl = a[0];
    PyObject* md = a[2];
    return answer(self, "calculateAlpha", On::Traceback, [&]() -> Reply {
        py::object mvl = cv::borrow(a[1]);
        // The default is the benchmark's price curve. It has the same (date, value) form as a
        // value list, so the same method can annualise both.
        if (mvl.is_none()) mvl = attr(self, N_market_price_list);
        if (py::object hit = memo_get(md, S_alpha)) return ok(hit);
        Res rr = unpack_res(cv::call_named_kw(self, N_calculateAnnualizedReturns, nullptr, vl, md));
        if (rr.failed()) return warn_fail(self, "calculateAnnualizedReturns error");
        // The memo must stay out of this call. It already holds the strategy's annual yield under
        // the same key, which would be answered as the benchmark's.
        Res mr = unpack_res(cv::call_named_kw(self, N_calculateAnnualizedReturns, nullptr, mvl.ptr()));
        if (mr.failed()) return warn_fail(self, "calculateAnnualizedReturns error");
        // The benchmark's returns for beta come from the object's ratio dictionary, not from the
        // benchmark list passed in.
        Res b = unpack_res(cv::call_named_kw(self, N_calculateBeta, nullptr, vl, md));
        if (b.failed()) return fail("calculateBeta error");
        py::object rate = attr(self, N_risk_free_rate);
        py::object value = jensen(rr.value.ptr(), mr.value.ptr(), rate.ptr(), b.value.ptr());
        memo_put(md, S_alpha, value.ptr());
        return ok(value);
    });
}

MEASURE(calculateTreynorRatio, S_treynor_ratio, On::None) {
    Res rr = unpack_res(cv::call_named_kw(self, N_calculateAnnualizedReturns, nullptr, vl, md));
    if (rr.failed()) return warn_fail(self, "calculateAnnualizedReturns error");
    Res b = unpack_res(cv::call_named_kw(self, N_calculateBeta, nullptr, vl, md));
    // Beta's own message is handed on, which is None when its body raised.
    if (b.failed()) return fail(b.value.ptr());
    py::object rate = attr(self, N_risk_free_rate);
    py::object excess = cv::sub(rr.value.ptr(), rate.ptr());
    py::object q = cv::mul(excess.ptr(), float_one);
    return cv::truediv(q.ptr(), b.value.ptr());
}

// Both values of a dual pair from the memo, when it holds both keys.
bool dual_hit(PyObject* md, PyObject* k1, PyObject* k2, Reply& out) {
    // Both keys are required: with one of them missing, both sides are computed again and both
    // entries are written.
    if (md == Py_None || !contains(md, k1) || !contains(md, k2)) return false;
    py::object v1 = item(md, k1), v2 = item(md, k2);
    out = ok(pair(v1.ptr(), v2.ptr()));
    return true;
}

// One side's (flag, value): false after warning `error` when it failed.
bool side_value(PyObject* self, const Res& r, const char* error, py::object& out) {
    // The warning names the side that failed, since the caller's reply is just (False, None).
    if (r.failed()) {
        warn(self, error);
        return false;
    }
    out = r.value;
    return true;
}

// Stores both sides' values and answers them as a pair.
Reply dual_answer(PyObject* md, PyObject* k1, PyObject* k2, const py::object (&v)[2]) {
    // Called after both sides have succeeded, so the memo doesn't get one side without the other.
    memo_put(md, k1, v[0].ptr());
    memo_put(md, k2, v[1].ptr());
    return ok(pair(v[0].ptr(), v[1].ptr()));
}

// The days (date, benchmark return) above the benchmark returns' mean, and
// the others; a NaN mean puts no day on either side.
void split_days(PyObject* market_pairs, py::object& up, py::object& low) {
    up = new_list();
    low = new_list();
    Py_ssize_t n = PyList_GET_SIZE(market_pairs);
    if (n == 0) return;
    py::object rets = new_list();
    // Reads tuples with unchecked access, so the list must hold exact tuples of two, as `pair`
    // makes them.
    for (Py_ssize_t i = 0; i < n; ++i)
        cv::chk(PyList_Append(rets.ptr(), PyTuple_GET_ITEM(PyList_GET_ITEM(market_pairs, i), 1)));
    py::object avg = mean_of(rets.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* p = PyList_GET_ITEM(market_pairs, i);
        PyObject* r = PyTuple_GET_ITEM(p, 1);
        // Days equal to the mean go to the low side. Returns 0.5, 0.25, 0.0 have the mean 0.25, so
        // 0.5 is up and the other two are low.
        if (num_gt(r, avg.ptr()))
            cv::chk(PyList_Append(up.ptr(), p));
        else if (num_le(r, avg.ptr()))
            cv::chk(PyList_Append(low.ptr(), p));
    }
}

PyObject* R_calculateDualBeta(PyObject* self, const cv::Args& a) {
    PyObject* vl = a[0];
    PyObject* md = a[1];
    return answer(self, "calculateDualBeta", On::None, [&]() -> Reply {
        Reply hit;
        if (dual_hit(md, S_beta_plus, S_beta_minus, hit)) return hit;
        {
            py::object ratio_dict = attr(self, N_market_ratio_dict);
            DailyWalk w;
            // The dates must ascend because the general path below finds the portfolio's return by
            // date. With distinct dates, position and date lead to the same entry.
            if (walk_plain(vl, ratio_dict.ptr(), w) && ascending_texts(w.dates)) {
                const size_t n = w.m.size();
                const double avg = n ? np_mean_d(w.m) : std::numeric_limits<double>::quiet_NaN();
                std::vector<double> side_m[2], side_p[2];
                for (size_t i = 0; i < n; ++i) {
                    // A NaN mean makes both comparisons false, so no day belongs to a side and
                    // both betas come out as NaN. Each side keeps its benchmark and portfolio
                    // returns in step.
                    int s = w.m[i] > avg ? 0 : (w.m[i] <= avg ? 1 : -1);
                    if (s < 0) continue;
                    side_m[s].push_back(w.m[i]);
                    side_p[s].push_back(w.r[i]);
                }
                py::object betas[2];
                for (int s = 0; s < 2; ++s) {
                    // The first side that fails ends the method, so nothing is stored and the
                    // other side may not be computed at all.
                    if (!side_value(self, beta_meta(self, side_m[s], side_p[s]), "calculateBetaMeta error", betas[s]))
                        return fail(Py_None);
                }
                return dual_answer(md, S_beta_plus, S_beta_minus, betas);
            }
        }
        py::object portfolio, market;
        std::vector<py::object> dates;
        paired_returns(self, vl, portfolio, market, &dates);
        py::object by_date = new_dict();
        py::object pairs = new_list();
        for (size_t i = 0; i < dates.size(); ++i) {
            PyObject* d = dates[i].ptr();
            // For a repeated date the later return replaces the earlier one, while `pairs` keeps
            // an entry for each day.
            setitem(by_date.ptr(), d, PyList_GET_ITEM(portfolio.ptr(), static_cast<Py_ssize_t>(i)));
            cv::chk(PyList_Append(pairs.ptr(), pair(d, PyList_GET_ITEM(market.ptr(), static_cast<Py_ssize_t>(i))).ptr()));
        }
        py::object up, low;
        split_days(pairs.ptr(), up, low);
        py::object betas[2];
        py::object sides[2] = {up, low};
        for (int s = 0; s < 2; ++s) {
            py::object m = new_list(), p = new_list();
            Py_ssize_t n = PyList_GET_SIZE(sides[s].ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* e = PyList_GET_ITEM(sides[s].ptr(), i);
                cv::chk(PyList_Append(m.ptr(), PyTuple_GET_ITEM(e, 1)));
                // Joins the side's benchmark day with the portfolio's return of the same date. The
                // sides were split by the benchmark alone.
                py::object pv = item(by_date.ptr(), PyTuple_GET_ITEM(e, 0));
                cv::chk(PyList_Append(p.ptr(), pv.ptr()));
            }
            Res b = unpack_res(cv::call_named_kw(self, N_betameta, nullptr, m.ptr(), p.ptr()));
            if (!side_value(self, b, "calculateBetaMeta error", betas[s])) return fail(Py_None);
        }
        return dual_answer(md, S_beta_plus, S_beta_minus, betas);
    });
}

const char* const ALPHA_ERRORS[2] = {"calculateAlpha plus error", "calculateAlpha minus error"};

PyObject* R_calculateDualAlpha(PyObject* self, const cv::Args& a) {
    PyObject* vl = a[0];
    PyObject* md = a[1];
    return answer(self, "calculateDualAlpha", On::Traceback, [&]() -> Reply {
        Reply hit;
        if (dual_hit(md, S_alpha_plus, S_alpha_minus, hit)) return hit;
        py::object ratio_dict = attr(self, N_market_ratio_dict);
        {
            // Ascending dates, plain pairs and benchmark returns: the sides are
            // the days themselves in their order, no lookup by date needed.
            py::object price_dict = attr(self, N_market_price_dict);
            // Exact dictionaries are required because the lookups below bypass a subclass's own
            // item access.
            bool fast = (PyList_CheckExact(vl) || PyTuple_CheckExact(vl)) && PyDict_CheckExact(ratio_dict.ptr()) &&
                        PyDict_CheckExact(price_dict.ptr());
            // Held: the lookups and the alpha calls may run code that changes the list or its pairs.
            std::vector<py::object> dates, values, items;
            std::vector<double> m;
            py::object vseq;
            if (fast) {
                vseq = fast_seq(vl);
                Py_ssize_t n = PySequence_Fast_GET_SIZE(vseq.ptr());
                PyObject** its = PySequence_Fast_ITEMS(vseq.ptr());
                // The first pair has no return and the benchmark has no matching step for it, so
                // it belongs to neither side and is left out of both curves.
                for (Py_ssize_t i = 1; i < n && fast; ++i) {
                    PyObject *d, *v;
                    double y;
                    if (!pair_items(its[i], &d, &v)) {
                        fast = false;
                        break;
                    }
                    // References are taken before the lookup, which may run a date's own hash or
                    // comparison code.
                    dates.push_back(cv::borrow(d));
                    values.push_back(cv::borrow(v));
                    items.push_back(cv::borrow(its[i]));
                    PyObject* r = PyDict_GetItemWithError(ratio_dict.ptr(), d);
                    if (!r && PyErr_Occurred()) throw py::error_already_set();
                    if (!r || !cv::plain_double(r, &y)) fast = false;
                    m.push_back(y);
                }
                fast = fast && ascending_texts(dates);
            }
            if (fast) {
                const double avg = m.empty() ? std::numeric_limits<double>::quiet_NaN() : np_mean_d(m);
                py::object alphas[2];
                for (int s = 0; s < 2; ++s) {
                    py::object pv = new_list(), mv = new_list();
                    for (size_t i = 0; i < m.size(); ++i) {
                        // Written so that a NaN mean rejects the day on either side, just as
                        // `split_days` does.
                        if (!(s == 0 ? m[i] > avg : m[i] <= avg)) continue;
                        PyObject* close = PyDict_GetItemWithError(price_dict.ptr(), dates[i].ptr());
                        if (!close) {
                            // A missing key sets no error in this lookup, so the KeyError is
                            // raised by hand, as the item access of the general path would.
                            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, dates[i].ptr());
                            throw py::error_already_set();
                        }
                        py::object held_close = cv::borrow(close);
                        // A tuple can't change and is reused. A pair that came as a list is
                        // rebuilt from the date and value read earlier.
                        py::object own_pair = PyTuple_CheckExact(items[i].ptr()) ? items[i] : pair(dates[i].ptr(), values[i].ptr());
                        cv::chk(PyList_Append(pv.ptr(), own_pair.ptr()));
                        cv::chk(PyList_Append(mv.ptr(), pair(dates[i].ptr(), held_close.ptr()).ptr()));
                    }
                    // Called without a memo on purpose of the keys: both sides use the same
                    // method, and a shared memo would answer the second side with the first side's
                    // alpha.
                    Res r = unpack_res(cv::call_named_kw(self, N_calculateAlpha, KW_alpha, pv.ptr(), mv.ptr()));
                    if (!side_value(self, r, ALPHA_ERRORS[s], alphas[s])) return fail(Py_None);
                }
                return dual_answer(md, S_alpha_plus, S_alpha_minus, alphas);
            }
        }
        py::object seq = fast_seq(vl);
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
        py::object values = new_dict();
        py::object pairs = new_list();
        for (Py_ssize_t i = 1; i < n; ++i) {
            py::object d, v;
            cv::unpack2(items[i], d, v);
            // For a repeated date the last value wins, and both entries of that date in `pairs`
            // then read it.
            setitem(values.ptr(), d.ptr(), v.ptr());
            py::object m = item(ratio_dict.ptr(), d.ptr());
            cv::chk(PyList_Append(pairs.ptr(), pair(d.ptr(), m.ptr()).ptr()));
        }
        py::object up, low;
        split_days(pairs.ptr(), up, low);
        py::object price_dict = attr(self, N_market_price_dict);
        py::object alphas[2];
        py::object sides[2] = {up, low};
        for (int s = 0; s < 2; ++s) {
            // Stable sort by date: equal dates keep their order.
            std::vector<PyObject*> side, side_dates;
            // The vectors hold borrowed pointers. They stay valid because `up` and `low` keep the
            // pairs alive until the method ends.
            Py_ssize_t m = PyList_GET_SIZE(sides[s].ptr());
            for (Py_ssize_t i = 0; i < m; ++i) {
                side.push_back(PyList_GET_ITEM(sides[s].ptr(), i));
                side_dates.push_back(PyTuple_GET_ITEM(side.back(), 0));
            }
            bool err = false;
            if (!ascending_texts(side_dates)) std::stable_sort(side.begin(), side.end(), [&](PyObject* x, PyObject* y) {
                // A comparison can raise, but the sort can't be left halfway from here. The flag
                // is set, the remaining comparisons answer false without running Python code, and
                // the error is thrown after the sort.
                if (err) return false;
                int lt = PyObject_RichCompareBool(PyTuple_GET_ITEM(x, 0), PyTuple_GET_ITEM(y, 0), Py_LT);
                if (lt < 0) {
                    err = true;
                    return false;
                }
                return lt == 1;
            });
            if (err) throw py::error_already_set();
            py::object pv = new_list(), mv = new_list();
            for (PyObject* e : side) {
                PyObject* d = PyTuple_GET_ITEM(e, 0);
                py::object v = item(values.ptr(), d);
                cv::chk(PyList_Append(pv.ptr(), pair(d, v.ptr()).ptr()));
                py::object c = item(price_dict.ptr(), d);
                // The benchmark's curve is made of its closes on this side's dates, so both lists
                // have the same dates in the same order.
                cv::chk(PyList_Append(mv.ptr(), pair(d, c.ptr()).ptr()));
            }
            Res r = unpack_res(cv::call_named_kw(self, N_calculateAlpha, KW_alpha, pv.ptr(), mv.ptr()));
            if (!side_value(self, r, ALPHA_ERRORS[s], alphas[s])) return fail(Py_None);
        }
        return dual_answer(md, S_alpha_plus, S_alpha_minus, alphas);
    });
}

// --- win and loss statistics and composite scores -----------------------------------------

// How many items of a series pass the test (> 0 or <= 0); the items that do.
Py_ssize_t count_if(PyObject* series, bool positive, py::object* kept = nullptr) {
    if (kept) *kept = new_list();
    Py_ssize_t count = 0;
    py::object it = cv::own(PyObject_GetIter(series));
    while (PyObject* x = PyIter_Next(it.ptr())) {
        py::object xx = py::reinterpret_steal<py::object>(x);
        // Zero goes with the losses. NaN passes neither test, so gains and losses together can be
        // fewer than the items.
        if (positive ? gt0(x) : le0(x)) {
            ++count;
            if (kept) cv::chk(PyList_Append(kept->ptr(), x));
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return count;
}

py::object daily_changes(PyObject* self, PyObject* vl, PyObject* md) {
    // The last argument goes by name as measure_dict; False in second place asks for changes in
    // money instead of returns.
    return cv::call_named_kw(self, N_getShouyiList, KW_md, vl, Py_False, md);
}

MEASURE(calculateWinRate, S_win_rate, On::Traceback) {
    Res r = unpack_res(cv::call_named_kw(self, N_getShouyiList, KW_md, vl, md));
    if (r.failed()) return fail("getShouyiList error");
    Py_ssize_t wins = count_if(r.value.ptr(), true);
    Py_ssize_t n = length(r.value.ptr());
    if (n == 0) return fail("no shouyi list");
    // Three winning days out of five give 3 / 5.001, about 0.59988, not 0.6. The extra 0.001 is
    // part of the reported figure.
    return pyfloat(static_cast<double>(wins) / (static_cast<double>(n) + 0.001));
}

MEASURE(calculateBenchmarkWinRate, S_benchmark_win_rate, On::Traceback) {
    Res e = unpack_res(cv::call_named_kw(self, N_getDeltaShouyiList, KW_md, vl, md));
    if (e.failed()) return fail("getDeltaShouyiList error");
    Py_ssize_t n = length(e.value.ptr());
    if (n == 0) return fail("no delta shouyi list");
    Py_ssize_t wins = count_if(e.value.ptr(), true);
    // Divides by the plain number of days, so three of five is 0.6 here, unlike
    // `calculateWinRate`.
    return pyfloat(static_cast<double>(wins) / static_cast<double>(n));
}

// The series' flag is not looked at: a failure text fails the count.
Answer times(PyObject* self, PyObject* vl, PyObject* md, bool positive) {
    Res d = unpack_res(daily_changes(self, vl, md));
    return cv::own(PyLong_FromSsize_t(count_if(d.value.ptr(), positive)));
}
MEASURE(calculateWinTimes, S_win_times, On::Traceback) { return times(self, vl, md, true); }
MEASURE(calculateLossTimes, S_loss_times, On::Traceback) { return times(self, vl, md, false); }

MEASURE(calculateTradeTimes, S_trade_times, On::Traceback) {
    // No steps for an empty list, as win_times and loss_times count none.
    Py_ssize_t n = length(vl);
    return cv::own(PyLong_FromSsize_t(n > 0 ? n - 1 : 0));
}

Answer average_side(PyObject* self, PyObject* vl, PyObject* md, bool positive) {
    Res r = unpack_res(cv::call_named_kw(self, N_getShouyiList, KW_md, vl, md));
    if (r.failed()) return warn_fail(self, "getShouyiList error");
    py::object kept;
    count_if(r.value.ptr(), positive, &kept);
    // With no day on this side the list is empty, and numpy answers NaN with a warning. The reply
    // is then still a success.
    return mean_of(kept.ptr());
}
MEASURE(calculateAverageWinYield, S_average_win_yield, On::Traceback) { return average_side(self, vl, md, true); }
MEASURE(calculateAverageLossYield, S_average_loss_yield, On::Traceback) {
    return average_side(self, vl, md, false);
}

MEASURE(calculateAverageWinLossRatio, S_average_win_loss_ratio, On::Traceback) {
    Res aw = unpack_res(cv::call_named_kw(self, N_calculateAverageWinYield, KW_md, vl, md));
    if (aw.failed()) return warn_fail(self, "calculateAverageWinYield error");
    Res al = unpack_res(cv::call_named_kw(self, N_calculateAverageLossYield, KW_md, vl, md));
    if (al.failed()) return warn_fail(self, "calculateAverageLossYield error");
    py::object q = cv::mul(aw.value.ptr(), float_one);
    py::object bump = pyfloat(1e-06);
    // The average loss is zero or negative, hence the absolute value. Averages of 0.02 and -0.01
    // give 0.02 / 0.010001, about 1.9998; the small addition keeps a zero loss from dividing by
    // zero.
    py::object den = cv::add(cv::absval(al.value.ptr()).ptr(), bump.ptr());
    return cv::truediv(q.ptr(), den.ptr());
}

MEASURE(calculateAssetWinLossRatio, S_win_loss_ratio, On::Traceback) {
    Res d = unpack_res(daily_changes(self, vl, md));
    if (d.failed()) return warn_fail(self, "getShouyiList error");
    py::object gains, losses;
    count_if(d.value.ptr(), true, &gains);
    count_if(d.value.ptr(), false, &losses);
    py::object g = sum_of(gains.ptr());
    py::object l = sum_of(losses.ptr());
    py::object q = cv::mul(g.ptr(), float_one);
    py::object bump = pyfloat(0.001);
    // Gains of 300 against losses of -100 give 300 / 100.001, about 2.99997. Without losses the
    // sum is 0, so the ratio becomes the gains divided by 0.001.
    py::object den = cv::add(cv::absval(l.ptr()).ptr(), bump.ptr());
    return cv::truediv(q.ptr(), den.ptr());
}

MEASURE(calculateKellyScore, S_kelly_score, On::Traceback) {
    Res w = unpack_res(cv::call_named_kw(self, N_calculateWinRate, KW_md, vl, md));
    if (w.failed()) return warn_fail(self, "calculateWinRate error");
    Res r = unpack_res(cv::call_named_kw(self, N_calculateAverageWinLossRatio, KW_md, vl, md));
    if (r.failed()) return warn_fail(self, "calculateAverageWinLossRatio error");
    // The ratio divides the share of losing days below, so zero is answered with (False, None).
    if (cv::eq(r.value.ptr(), int_zero)) return fail(Py_None);
    py::object lose = cv::sub(int_one, w.value.ptr());
    py::object q = cv::mul(lose.ptr(), float_one);
    q = cv::truediv(q.ptr(), r.value.ptr());
    // A win rate of 0.6 and a win/loss ratio of 2 give 0.6 - 0.4 / 2 = 0.4. More frequent losses
    // than the ratio makes up for give a negative score.
    return cv::sub(w.value.ptr(), q.ptr());
}

PyObject* R_calculateTopPercentIncomeRatio(PyObject* self, const cv::Args& a) {
    PyObject* md = a[2];
    return answer(self, "calculateTopPercentIncomeRatio", On::Traceback, [&]() -> Reply {
        PyObject* percent = a[1];
        // The sign picks both the side and the memo key: above zero the best days, otherwise the
        // days at or below zero. The size of `percent` is not part of the key.
        const bool best = cv::gt(percent, int_zero);
        PyObject* k = best ? S_top5Win_ratio : S_Low5WinRatio;
        if (py::object hit = memo_get(md, k)) return ok(hit);
        Res r = unpack_res(cv::call_named_kw(self, N_getShouyiList, KW_md, a[0], md));
        if (r.failed()) return warn_fail(self, "getShouyiList error");
        py::object side;
        // The chosen items go into a new list, so the sort below doesn't disturb the series the
        // memo keeps.
        count_if(r.value.ptr(), best, &side);
        // Best side descending, worst side ascending; stable either way.
        if (best) {
            // The list's own sort is called with reverse=True because the C sort function has no
            // such option. Sorting upward and reversing afterwards would turn equal items around.
            py::object sort_fn = attr(side.ptr(), N_sort);
            py::object kw = cv::own(PyDict_New());
            cv::chk(PyDict_SetItem(kw.ptr(), N_reverse, Py_True));
            py::object noargs = cv::own(PyTuple_New(0));
            cv::own(PyObject_Call(sort_fn.ptr(), noargs.ptr(), kw.ptr()));
        } else {
            cv::chk(PyList_Sort(side.ptr()));
        }
        py::object total = sum_of(side.ptr());
        Py_ssize_t m = PyList_GET_SIZE(side.ptr());
        // Tested before the division below. On the losing side, days that are all exactly zero
        // also end here.
        if (m == 0 || cv::eq(total.ptr(), int_zero)) return fail("No Trade list");
        py::object mm = cv::own(PyLong_FromSsize_t(m));
        // The product is cut to a whole number and used as the last index, counted from 0. With 40
        // items and 0.05 it is 2, so items 0, 1 and 2 are added; with 10 items it is 0, so one
        // item is.
        py::object share = cv::mul(mm.ptr(), cv::absval(percent).ptr());
        py::object kk = cv::own(PyNumber_Long(share.ptr()));
        Py_ssize_t top = PyLong_AsSsize_t(kk.ptr());
        if (top == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            // A number too large for the index type means more than all the items, so it is cut to
            // the last one instead of being reported.
            top = m - 1;
        }
        if (top > m - 1) top = m - 1;
        py::object acc = cv::borrow(int_zero);
        for (Py_ssize_t i = 0; i <= top; ++i) acc = cv::add(acc.ptr(), PyList_GET_ITEM(side.ptr(), i));
        py::object scaled = cv::mul(acc.ptr(), float_100);
        // Multiplied by 100, so the result is a percentage: 30 of a total of 120 is 25.0. On the
        // losing side both sums are negative and the share is positive.
        py::object value = cv::truediv(scaled.ptr(), total.ptr());
        memo_put(md, k, value.ptr());
        return ok(value);
    });
}

// The components' values, each self.<method>(vl) afresh; the error text of
// the first that fails.
template <size_t N>
const char* components(PyObject* self, PyObject* vl, const std::pair<PyObject*, const char*> (&parts)[N],
                       py::object (&v)[N]) {
    for (size_t i = 0; i < N; ++i) {
        Res r = unpack_res(cv::call_named_kw(self, parts[i].first, nullptr, vl));
        // The entries of `v` filled so far are left as they are. The caller must not read them
        // after an error text, since the later ones are empty.
        if (r.failed()) return parts[i].second;
        v[i] = r.value;
    }
    return nullptr;
}

// 0.3 S + 0.3 (Y - B) + 0.15 V + 0.25 D, or 0.4 S + 0.4 A + 0.2 D: the
// components computed afresh, without the memo.
MEASURE(calculateStockScore, S_stock_score, On::Traceback) {
    const std::pair<PyObject*, const char*> parts[] = {
        {N_calculateSharpeRatio, "calculateSharpeRatio error"},
        {N_calculateYield, "calculateYield error"},
        {N_calculateBenchYield, "calculateBenchYield error"},
        {N_calculateVolatility, "calculateVolatility error"},
        {N_calculateMaxDrawdown, "calculateMaxDrawdown error"},
    };
    // Slot i belongs to row i of `parts`. A change in the order of the rows also needs a change in
    // the weighting below.
    py::object v[5];
    if (const char* error = components(self, vl, parts, v)) return fail(error);
    py::object w3 = pyfloat(0.3), w15 = pyfloat(0.15), w25 = pyfloat(0.25);
    py::object score = cv::mul(w3.ptr(), v[0].ptr());
    py::object excess = cv::sub(v[1].ptr(), v[2].ptr());
    // With a Sharpe ratio of 1, yields of 0.2 and 0.1, a volatility of 0.2 and a drawdown of 0.1,
    // the terms are 0.3, 0.03, 0.03 and 0.025, which add up to 0.385.
    score = cv::add(score.ptr(), cv::mul(w3.ptr(), excess.ptr()).ptr());
    score = cv::add(score.ptr(), cv::mul(w15.ptr(), v[3].ptr()).ptr());
    score = cv::add(score.ptr(), cv::mul(w25.ptr(), v[4].ptr()).ptr());
    return score;
}

MEASURE(calculateFuturesScore, S_futures_score, On::Traceback) {
    const std::pair<PyObject*, const char*> parts[] = {
        {N_calculateSharpeRatio, "calculateSharpeRatio error"},
        {N_calculateAnnualizedReturns, "calculateAnnualizedReturns error"},
        {N_calculateMaxDrawdown, "calculateMaxDrawdown error"},
    };
    py::object v[3];
    if (const char* error = components(self, vl, parts, v)) return fail(error);
    py::object w4 = pyfloat(0.4), w2 = pyfloat(0.2);
    // With a Sharpe ratio of 1, an annual yield of 0.2 and a drawdown of 0.1, the terms are 0.4,
    // 0.08 and 0.02, so the score is 0.5.
    py::object score = cv::mul(w4.ptr(), v[0].ptr());
    score = cv::add(score.ptr(), cv::mul(w4.ptr(), v[1].ptr()).ptr());
    score = cv::add(score.ptr(), cv::mul(w2.ptr(), v[2].ptr()).ptr());
    return score;
}

using cv::keep;

}  // namespace

CV_MODULE(Ratiometer, m) {
    // Kept so that `getAllTradeDays` and `get_price` can be looked up at call time. Both have to
    // be set as module attributes below, or those lookups would find nothing.
    M_dict = keep(cv::borrow(PyModule_GetDict(m.ptr())));
    // Module-level imports, in order.
    m.attr("traceback") = py::module_::import("traceback");
    py::object np = py::module_::import("numpy");
    m.attr("np") = np;
    py::object pd = py::module_::import("pandas");
    m.attr("pd") = pd;
    m.attr("math") = py::module_::import("math");
    py::object copy = py::module_::import("copy");
    m.attr("copy") = copy;
    system_log = keep(cv::import_from("ltengine.utils.logger", "system_log"));
    m.attr("system_log") = cv::borrow(system_log);
    m.attr("getAllTradeDays") =
        cv::import_from("corvane.mod.loomtide.modules.qdcelery_utils.daybook", "getAllTradeDays");
    m.attr("get_price") = cv::import_from("corvane.mod.loomtide.research.studydesk", "get_price");

    deepcopy = keep(copy.attr("deepcopy"));
    np_mean = keep(np.attr("mean"));
    np_std = keep(np.attr("std"));
    np_max = keep(np.attr("max"));
    np_min = keep(np.attr("min"));
    np_sum = keep(np.attr("sum"));
    np_array = keep(np.attr("array"));
    np_isnan = keep(np.attr("isnan"));
    np_isinf = keep(np.attr("isinf"));
    np_float64 = keep(np.attr("float64"));
    float64_dtype = keep(np.attr("dtype")("float64"));
    pd_Timestamp = keep(pd.attr("Timestamp"));
    pd_Series = keep(pd.attr("Series"));
    pd_DatetimeIndex = keep(pd.attr("DatetimeIndex"));
    {
        // numpy.float64 must be a float subclass of exactly a float's layout
        // for its instances to be filled in place.
        auto* tp = reinterpret_cast<PyTypeObject*>(np_float64);
        py::object probe = cv::own(PyObject_CallOneArg(np_float64, cv::float_(1.5).ptr()));
        // The size test makes sure that a float's fields are all there is to fill, and reading 1.5
        // back shows that the double lies where a float keeps it.
        f64_direct = PyType_IsSubtype(tp, &PyFloat_Type) && tp->tp_basicsize == sizeof(PyFloatObject) &&
                     tp->tp_itemsize == 0 && PyFloat_AS_DOUBLE(probe.ptr()) == 1.5;
        if (f64_direct) {
            py::object made = f64(2.25);
            py::object back = cv::own(PyObject_CallOneArg(np_float64, cv::float_(2.25).ptr()));
            // The second check compares a hand-made 2.25 with numpy's own by type, value and text.
            // If it fails, `f64` goes back to calling numpy's constructor.
            f64_direct = Py_TYPE(made.ptr()) == tp && cv::eq(made.ptr(), back.ptr()) &&
                         py::str(made).cast<std::string>() == py::str(back).cast<std::string>();
        }
    }

    int_zero = keep(cv::int_(0));
    int_one = keep(cv::int_(1));
    float_zero = keep(cv::float_(0.0));
    float_one = keep(cv::float_(1.0));
    float_nan = keep(cv::float_(std::numeric_limits<double>::quiet_NaN()));
    float_100 = keep(cv::float_(100.0));
    float_250 = keep(cv::float_(250.0));
    // Taken with `pow` because Python's 250 ** 0.5 goes through the same C function, so the
    // constant agrees with that expression.
    SQRT250 = std::pow(250.0, 0.5);
    float_sqrt250 = keep(cv::float_(SQRT250));

#define INTERN(n) N_##n = cv::intern(#n);
    // Must run before a method can be called, since the helpers pass these pointers on without
    // testing for null.
    NAMES(INTERN)
#undef INTERN
#define NAME_INTERN(method, ...) N_##method = cv::intern(#method);
    MEASURES(NAME_INTERN, NONE, NONE)
#undef NAME_INTERN
    for (const Measure& m : CATALOGUE) *m.key = cv::intern(m.text);
    // Python stores a class's double-underscore method under this longer name. A subclass
    // overrides it by that name, not by a `__calculateBetaMeta` of its own, which would be stored
    // under the subclass's name.
    N_betameta = cv::intern("_Ratiometer__calculateBetaMeta");
    S_RatioList = cv::intern("RatioList");
    S_DetaList = cv::intern("DetaList");
    S_DeltaShouyiList = cv::intern("DeltaShouyiList");
    S_DeltaValueList = cv::intern("DeltaValueList");
    S_Low5WinRatio = cv::intern("Low5WinRatio");
    S_error_msg = cv::intern("error_msg");
    S_ymd = cv::intern("%Y%m%d");
    S_comma = cv::intern(",");
    S_semicolon = cv::intern(";");
    S_dash = cv::intern("-");
    S_midnight = cv::intern(" 00:00:00");
    S_utf8 = cv::intern("utf-8");
    S_load_ok = cv::intern("load ok");
    S_default_index = cv::intern("000300.SH");
    S_post = cv::intern("post");
    S_everydayIncomeStr = cv::intern("everydayIncomeStr");
    S_minIncome = cv::intern("minIncome");
    S_averageLoseYield = cv::intern("averageLoseYield");
    S_lossesTimes = cv::intern("lossesTimes");
    S_maxIncome = cv::intern("maxIncome");
    S_averageProfitYield = cv::intern("averageProfitYield");
    S_profitTimes = cv::intern("profitTimes");

    KW_md = keep(cv::own(PyTuple_Pack(1, N_measure_dict)));
    KW_dates = keep(cv::own(PyTuple_Pack(2, N_start_date, N_end_date)));
    KW_price = keep(cv::own(PyTuple_Pack(4, N_start_date, N_end_date, N_fields, N_fq)));
    KW_alpha = keep(cv::own(PyTuple_Pack(2, N_value_list, N_market_value_list)));
    KW_wb = keep(cv::own(PyTuple_Pack(2, N_white_list, N_black_list)));
    // Kept for the life of the module. The methods read these lists and add nothing to them, so
    // one call's default can't leak into the next.
    dflt_white_gw = keep(new_list());
    dflt_black_gw = keep(new_list());
    dflt_white_bm = keep(new_list());
    dflt_black_bm = keep(new_list());

    cv::ClassDef cls("Ratiometer");
    cls.def<R_init>("__init__", "($self, /)")
        .method_noargs("getAllMeaureList", R_getAllMeaureList, DOC("现在支持的指标"), "($self, /)")
        .def<R_getMeasureFunction>("getMeasureFunction", "($self, measure)", DOC("返回指标对应的函数名称"))
        .method_noargs("getMeasureNameDict", R_getMeasureNameDict, DOC("不同指标对应的中文名称"), "($self, /)")
        .method_noargs("getMeasureDescription", R_getMeasureDescription, DOC("对不同指标的解释"), "($self, /)")
        .method_noargs("getPercentKeyList", R_getPercentKeyList, "返回需要转换为百分比的字段名称", "($self, /)")
        .method_noargs("clearMeasure", R_clearMeasure, nullptr, "($self, /)")
        .def<R_getWhiteMeasureList>("getWhiteMeasureList", "($self, white_list=[], black_list=[])",
                                    "获取需要计算的指标列表，顺序很重要")
        .def<R_batchMeasure>("batchMeasure", "($self, value_list, white_list=[], black_list=[], measure_dict=None)",
                             "批量计算指标\n"
                             "        value_list: 策略每日资产, [(date, value), (date, value)]\n"
                             "        white_list: 需要计算的指标, 为空时计算全部指标\n"
                             "        black_list: 不需要计算的指标\n"
                             "        返回: True, {index_code: {measure: value}} | False, 出错信息")
        .def<R_load>("load", "($self, start_date_str, end_date_str, index_code=None)")
        .def<R_raw_load>("raw_load", "($self, index_code=None)",
                         "如果无需计算指数相关指标，可直接调用该函数加快速度")
        .def<R_get_index_price>("get_index_price", "($self, symbol, start_date, end_date)")
        .method_noargs("get_all_trade_days", R_get_all_trade_days, nullptr, "($self, /)")
        .method_noargs("init_allIndexData", R_init_allIndexData, nullptr, "($self, /)")
        .method_noargs("init_oneIndexData", R_init_oneIndexData, nullptr, "($self, /)")
        .def<R_init_codeIndexData>("init_codeIndexData", "($self, index_code)")
        .def<R_checkAndPreIndexOk>("checkAndPreIndexOk", "($self, index_code)")
        .method_noargs("getBenchMarkRatioList", R_getBenchMarkRatioList,
                       "返回基准的每日涨幅, [(date, ratio), (date, ratio)]", "($self, /)")
        .method_noargs("getBenchMarkPriceList", R_getBenchMarkPriceList,
                       "返回基准的收盘价曲线，[(date, price),(date, price)]", "($self, /)")
        .method_noargs("getBenchMarkValueList", R_getBenchMarkValueList,
                       "返回当前基准的资产曲线，[(date, value),(date,value)]", "($self, /)")
        .method_noargs("getAllBenchMarkValueList", R_getAllBenchMarkValueList,
                       "返回所有基准的资产曲线，{index_code: [(date, value),(date,value)]}", "($self, /)")
        .def<R_modValueList>("modValueList", "($self, value_list)",
                             "删除与指数不一样的日期, 如果无指数数据直接返回")
        .def<R_filterItemList>("filterItemList", "($self, value_list, white_dates)")
        .def<R_simulateBenchMark>("simulateBenchMark",
                                  "($self, cache=100000.0, buy_commission=0.001, sell_commission=0.001)",
                                  "模拟计算基准的资产曲线\n"
                                  "        cache: 初始资金\n"
                                  "        buy_commission: 买入手续费率\n"
                                  "        sell_commission: 卖出手续费率")
        .def<R_countCalendarDays>("countCalendarDays", "($self, start_date, end_date)",
                                  "计算开始和计算之间内的交易天数")
        .def<R_getRiskFreeRate>("getRiskFreeRate", "($self, start_date, end_date)",
                                "根据start_date, end_date, 取每天的国债利率均值\n"
                                "start_date: 格式yyyyMMdd\n"
                                "end_date: 格式yyyyMMdd\n"
                                "返回： True, 利率均值| False, 出错信息")
        .def<R_norm2standar>("norm2standar", "($self, date_str)",
                             "将date_str:yyyyMMdd转为 yyyy-MM-dd 00:00:00")
        .def<R_getValueListFromBackTestJson>("getValueListFromBackTestJson", "($self, backtest_json)",
                                             "获取回测结果的everydayIncomeStr字段的[(date, value),()]")
        .def<R_maxIncomeRatio>("maxIncomeRatio", "($self, backtest_json)",
                               "计算最大一次收益的占总收益的比率， 表达系统的收益不是由少数情况决定")
        .def<R_minIncomeRatio>("minIncomeRatio", "($self, backtest_json)",
                               "计算最大一次亏损的占总亏损的比率， 表达系统的亏损是由少数情况决定")
        .def<R_getShouyiList>("getShouyiList", "($self, value_list, ratio=True, measure_dict=None)",
                              "计算前后天的收益, value_list:[(date, value)]\n"
                              "ratio = True: 表示计算收益率\n"
                              "ratio = False: 表示计算收益额")
        .def<R_getDeltaShouyiList>("getDeltaShouyiList", VM, "计算 每日(策略收益率-基准收益率)")
        .def<R_getDeltaValueList>("getDeltaValueList", VM, "计算 每日扣去大盘的资产曲线")
#define METHOD_LINE(meth, id, key, cat, fn, name, desc, shown, label, text, doc, sig) \
    .def<R_##meth>(#meth, sig, doc)
#define MEMBER_LINE(name, fn, doc, sig) .def<fn>(#name, sig, doc)
        MEASURES(METHOD_LINE, NONE, MEMBER_LINE);
#undef METHOD_LINE
#undef MEMBER_LINE
    py::object built = cls.build(m);
    // The built class is needed for this, so it comes after `build`. The recorded method is what
    // `beta_meta` compares with to decide whether beta may be computed directly in C.
    betameta_own.bind(built, N_betameta);
    m.attr("Ratiometer") = built;
}
