// corvane.mod.stock.data.liverelay: today's bars appended to the historical
// bar array. A fetch repairs each quote row against the previous row and the
// last historical row, and any failure leaves the historical array as it was.
#include "cv/cv.hpp"
#include "cv/thunks.hpp"

#include <datetime.h>

#include <cmath>
#include <limits>
#include <vector>

namespace py = pybind11;

namespace {

// --- module state and interned names -------------------------------------------------

PyObject* module_dict;  // names that tests and callers may rebind are read here at each call
// Held apart from the module's own "partial" attribute: fetch calls this pointer directly, so
// rebinding the attribute does not change how fixers are bound.
PyObject* functools_partial;
PyObject* empty_rm_mins;  // the default of _data_fix: never modified

// These pointers are null until load_names runs at module load. N_ names are attribute, method and
// keyword names; S_ and K_ names are texts and mapping keys.
PyObject *N_enum_type, *N_order_book_id, *N_error, *N_extra, *N_empty, *N_normalize, *N_as_unit, *N_asi8,
    *N_values, *N_concatenate, *N_Timestamp, *N_DatetimeIndex, *N_now, *N_strftime, *N_get_livequote,
    *N_data_fix_fn, *N_last_data, *N_rm_mins, *N_last_symbol_dict, *N_read, *N_enter, *N_exit, *N_get,
    *N_get_pre_with_symbol, *N__dividends, *N_value, *N_tolist, *N_columns, *N_date_attr, *N_startswith,
    *N_endswith, *N_round;
// S_order_book_id, S_pre_field_fn and S_rm_before_dt are keys added to the last-row dict beside
// the historical fields, and the fixers read them back from there. Some texts exist under both S_
// and K_, such as "factor": fetch stores it through S_factor and the fixers read it through
// K_factor, so the two spellings must stay equal.
PyObject *S_1d, *S_minute, *S_daily, *S_trade_date, *S_date, *S_factor, *S_prev_close, *S_pre_field_fn,
    *S_order_book_id, *S_symbol, *S_start_date, *S_end_date, *S_reason, *S_fail, *S_ns, *S_ymd_dash, *S_key,
    *S_query, *S_0930, *S_0900, *S_2100, *S_rm_before_dt, *S_BJ, *S_30, *S_useless, *S_quickfeed_mod,
    *S_QuickFeed, *S_hm;
// row and last-row keys
PyObject *K_trade_date, *K_ticker, *K_close, *K_high, *K_low, *K_volume, *K_turnover, *K_is_st, *K_is_paused,
    *K_factor, *K_avg_price, *K_turnover_rate, *K_settle, *K_open_interest, *K_delta, *K_implied_volatility,
    *K_exercise_amount, *K_volume_num, *K_date;
PyObject *K_high_limit, *K_low_limit, *K_prev_close, *K_quote_rate, *K_amp_rate, *K_change, *K_change1,
    *K_prev_settle, *K_main_contract, *K_pos_change, *K_quote;
PyObject* K_copied[11];  // futures: copied from the last row, default 0
// Shared defaults for absent keys. Zero suits a value that is subtracted or multiplied, one suits
// a divisor, and both are Python ints, so a default copied into a row arrives there as an int.
PyObject *I_0, *I_1, *F_nan;

// Fills the tables of names above. It has to run before the module's functions are called, because
// they pass these pointers straight to the C API.
void load_names() {
    N_enum_type = cv::intern("enum_type");
    N_order_book_id = cv::intern("order_book_id");
    N_error = cv::intern("error");
    N_extra = cv::intern("extra");
    N_empty = cv::intern("empty");
    N_normalize = cv::intern("normalize");
    N_as_unit = cv::intern("as_unit");
    N_asi8 = cv::intern("asi8");
    N_values = cv::intern("values");
    N_concatenate = cv::intern("concatenate");
    N_Timestamp = cv::intern("Timestamp");
    N_DatetimeIndex = cv::intern("DatetimeIndex");
    N_now = cv::intern("now");
    N_strftime = cv::intern("strftime");
    N_get_livequote = cv::intern("get_livequote");
    N_data_fix_fn = cv::intern("data_fix_fn");
    N_last_data = cv::intern("last_data");
    N_rm_mins = cv::intern("rm_mins");
    N_last_symbol_dict = cv::intern("last_symbol_dict");
    N_read = cv::intern("read");
    N_enter = cv::intern("__enter__");
    N_exit = cv::intern("__exit__");
    N_get = cv::intern("get");
    N_get_pre_with_symbol = cv::intern("get_pre_with_symbol");
    N__dividends = cv::intern("_dividends");
    N_value = cv::intern("value");
    N_tolist = cv::intern("tolist");
    N_columns = cv::intern("columns");
    N_date_attr = cv::intern("date");
    N_startswith = cv::intern("startswith");
    N_endswith = cv::intern("endswith");
    N_round = cv::intern("round");
    S_1d = cv::intern("1d");
    S_minute = cv::intern("minute");
    S_daily = cv::intern("daily");
    S_trade_date = cv::intern("trade_date");
    S_date = cv::intern("date");
    S_factor = cv::intern("factor");
    S_prev_close = cv::intern("prev_close");
    S_pre_field_fn = cv::intern("pre_field_fn");
    S_order_book_id = cv::intern("order_book_id");
    S_symbol = cv::intern("symbol");
    S_start_date = cv::intern("start_date");
    S_end_date = cv::intern("end_date");
    S_reason = cv::intern("reason");
    S_fail = cv::intern("quotation_get_remote_fail");
    S_ns = cv::intern("ns");
    S_ymd_dash = cv::intern("%Y-%m-%d");
    S_key = cv::intern("%s-%s");
    // The single placeholder takes today's date as text, already in the dashed form made by
    // today_text.
    S_query = cv::intern("select symbol, factor from last_stock_factor where trade_date = '%s';");
    S_0930 = cv::intern("0930");
    S_0900 = cv::intern("0900");
    S_2100 = cv::intern("2100");
    S_rm_before_dt = cv::intern("rm_before_dt");
    S_BJ = cv::intern(".BJ");
    S_30 = cv::intern("30");
    S_useless = cv::intern("useless value.");
    S_hm = cv::intern("%H%M");
    S_quickfeed_mod = cv::intern("corvane.mod.stock.data.quickfeed");
    S_QuickFeed = cv::intern("QuickFeed");
    K_trade_date = cv::intern("trade_date");
    K_ticker = cv::intern("ticker");
    K_close = cv::intern("close");
    K_high = cv::intern("high");
    K_low = cv::intern("low");
    K_volume = cv::intern("volume");
    K_turnover = cv::intern("turnover");
    K_is_st = cv::intern("is_st");
    K_is_paused = cv::intern("is_paused");
    K_factor = cv::intern("factor");
    K_avg_price = cv::intern("avg_price");
    K_turnover_rate = cv::intern("turnover_rate");
    K_settle = cv::intern("settle");
    K_open_interest = cv::intern("open_interest");
    K_delta = cv::intern("delta");
    K_implied_volatility = cv::intern("implied_volatility");
    K_exercise_amount = cv::intern("exercise_amount");
    K_volume_num = cv::intern("volume_num");
    K_date = cv::intern("date");
    K_high_limit = cv::intern("high_limit");
    K_low_limit = cv::intern("low_limit");
    K_prev_close = cv::intern("prev_close");
    K_quote_rate = cv::intern("quote_rate");
    K_amp_rate = cv::intern("amp_rate");
    K_change = cv::intern("change");
    K_change1 = cv::intern("change1");
    K_prev_settle = cv::intern("prev_settle");
    K_main_contract = cv::intern("main_contract");
    K_pos_change = cv::intern("pos_change");
    K_quote = cv::intern("quote");
    // The array size of K_copied, this list and the loop bound below must agree; adding a fee or
    // margin field means changing the three together.
    const char* copied[] = {"buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today", "d1_buy_margin",
                            "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"};
    for (int i = 0; i < 11; ++i) K_copied[i] = cv::intern(copied[i]);
}

// --- small helpers -------------------------------------------------------------------

inline py::object getattr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
inline py::object call1(PyObject* fn, PyObject* a) { return cv::own(PyObject_CallOneArg(fn, a)); }
inline py::object meth0(PyObject* o, PyObject* name) { return cv::own(PyObject_CallMethodNoArgs(o, name)); }
inline py::object meth1(PyObject* o, PyObject* name, PyObject* a) {
    return cv::own(PyObject_CallMethodOneArg(o, name, a));
}
inline void set(PyObject* d, PyObject* k, PyObject* v) { cv::chk(PyDict_SetItem(d, k, v)); }

py::object global(const char* name) { return cv::module_global(module_dict, name); }

// --- reading rows --------------------------------------------------------------------

// d[key] as a new reference, or an empty handle when the key is absent.
py::object lookup(PyObject* d, PyObject* key) {
    // The fast path covers dict subclasses too and goes straight to the stored items, so an
    // overridden __getitem__ or a __missing__ hook is not consulted. The result is a borrowed
    // reference, and null means either absent or failed, hence the PyErr_Occurred test.
    if (PyDict_Check(d)) {
        PyObject* v = PyDict_GetItemWithError(d, key);
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? cv::borrow(v) : py::object();
    }
    PyObject* v = PyObject_GetItem(d, key);
    if (v) return cv::own(v);
    // For other mappings a KeyError counts as an absent key and is cleared; a different error is
    // passed on, so a broken row is not mistaken for a missing field.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// For keys a fixer cannot do without: absence raises KeyError with the key itself, as plain
// indexing would.
py::object need(PyObject* d, PyObject* key) {
    py::object v = lookup(d, key);
    if (!v) {
        PyErr_SetObject(PyExc_KeyError, key);
        throw py::error_already_set();
    }
    return v;
}

// C (default d): the stored value, or `dflt` when the key is absent.
py::object get(PyObject* d, PyObject* key, PyObject* dflt) {
    // Absence alone selects the default. A stored None is returned as None, and num() then raises
    // TypeError instead of quietly calculating with the default.
    py::object v = lookup(d, key);
    return v ? v : cv::borrow(dflt);
}

// the previous C, else the last C (default d)
py::object prev_else_last(PyObject* previous, PyObject* last, PyObject* key, PyObject* dflt, bool* from_previous = nullptr) {
    // The same rule holds here: a key that is present in the previous row wins even when its value
    // is None or zero. from_previous tells the caller which row answered, since py_data_fix
    // divides differently in the two cases.
    py::object v = lookup(previous, key);
    if (from_previous) *from_previous = static_cast<bool>(v);
    return v ? v : get(last, key, dflt);
}

// A stored number as a double; None, texts and other non-numbers raise
// TypeError as the interpreter's arithmetic would.
double num(PyObject* v) {
    // Exact floats take a shortcut. Texts are refused by hand, and what remains goes through
    // PyFloat_AsDouble, which accepts ints and objects with __float__.
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    if (v == Py_None || PyUnicode_Check(v) || PyBytes_Check(v)) {
        PyErr_Format(PyExc_TypeError, "unsupported operand type(s) for arithmetic: '%.100s'", Py_TYPE(v)->tp_name);
        throw py::error_already_set();
    }
    double d = PyFloat_AsDouble(v);
    // -1.0 is both a legal value and the error mark of PyFloat_AsDouble, so the error state has to
    // be checked before it is taken as a failure.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}
double num(const py::object& v) { return num(v.ptr()); }

// a ÷ b for a divisor from the reply: zero fails as it does on Python floats.
double div_checked(double a, double b) {
    if (b == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw py::error_already_set();
    }
    return a / b;
}

// Halves to even, as round() does.
double round2(double v) { return std::nearbyint(v * 100.0) / 100.0; }

bool truthy(const py::object& v) { return cv::truthy(v.ptr()); }

// The "%H%M" texts of the day's minutes, made once.
PyObject* minute_texts[24 * 60];

// The row time's "%H%M".
py::object hour_minute(PyObject* row) {
    py::object t = need(row, K_trade_date);
    // A datetime, including a subclass such as a pandas Timestamp, gives its hour and minute
    // without a Python call. 09:30 has slot 9 * 60 + 30 = 570 and the text "0930". The macros need
    // PyDateTime_IMPORT to have run at module load.
    if (PyDateTime_Check(t.ptr())) {
        const int h = PyDateTime_DATE_GET_HOUR(t.ptr()), m = PyDateTime_DATE_GET_MINUTE(t.ptr());
        PyObject*& text = minute_texts[h * 60 + m];
        if (!text) {
            const char digits[4] = {char('0' + h / 10), char('0' + h % 10), char('0' + m / 10), char('0' + m % 10)};
            text = cv::chk(PyUnicode_FromStringAndSize(digits, 4));
        }
        // The table keeps its own reference to the text for the life of the process, and the
        // caller gets a separate one.
        return cv::borrow(text);
    }
    // Anything that is not a datetime must offer strftime itself.
    return meth1(t.ptr(), N_strftime, S_hm);
}

// Rejects a row by raising a plain Exception. The fixers call it before they write to the row, so
// a rejected row is left as it arrived.
[[noreturn]] void drop() {
    PyErr_SetObject(PyExc_Exception, S_useless);
    throw py::error_already_set();
}

// s.startswith(arg) / s.endswith(arg), named by `method`.
bool str_call(PyObject* s, PyObject* method, PyObject* arg) {
    if (PyUnicode_Check(s)) {
        // The method is told apart by pointer, so callers must pass N_endswith or N_startswith
        // themselves and not an equal string. PyUnicode_Tailmatch takes 1 for the end of the text
        // and -1 for the start, and returns -1 on error.
        const bool tail = method == N_endswith;
        const Py_ssize_t r = PyUnicode_Tailmatch(s, arg, 0, PY_SSIZE_T_MAX, tail ? 1 : -1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return cv::truthy(meth1(s, method, arg).ptr());
}

// Collects a fixer's results and writes them to the row at the end. Until merge_into runs, the row
// still holds the values that came from the quote, so later formulas do not read already repaired
// fields, and an error in a formula leaves the row unchanged. Keys are bare pointers to the
// long-lived names; values are owned.
struct NewKeys {
    std::vector<std::pair<PyObject*, py::object>> items;
    void add(PyObject* k, py::object v) { items.emplace_back(k, std::move(v)); }
    void add(PyObject* k, double v) { items.emplace_back(k, cv::float_(v)); }
    PyObject* merge_into(PyObject* row) {
        for (auto& kv : items) cv::chk(PyObject_SetItem(row, kv.first, kv.second.ptr()));
        // The same row object is handed back with a new reference, because the fixer's result is a
        // reference the caller owns.
        return Py_NewRef(row);
    }
};

// --- the row fixers ------------------------------------------------------------------

PyObject* py_data_fix(PyObject*, const cv::Args& a) {
    // Repairs a stock row from the last historical row and the previous row. fetch binds
    // last_data, and rm_mins for minutes, by keyword; the row and its predecessor come with the
    // call. Results are gathered in NewKeys and merged at the end.
    PyObject *row = a[0], *last = a[1], *prev = a[2], *rm_mins = cv::opt(a[3], empty_rm_mins);
    py::object hm = hour_minute(row);
    if (cv::chk(PySequence_Contains(rm_mins, hm.ptr()))) drop();
    // rm_mins does two jobs: it lists the minutes to reject, and its being empty marks a daily
    // row. Passing an empty list for minute data would therefore change how prev_close is found.
    const bool daily = !cv::truthy(rm_mins);

    double ratio;
    // fetch puts order_book_id into the last-row dict for stocks. A caller that uses this fixer
    // directly must supply it, or KeyError is raised.
    py::object oid = need(last, S_order_book_id);
    if (str_call(oid.ptr(), N_endswith, S_BJ)) {
        ratio = 0.3;
    } else if (str_call(need(row, K_ticker).ptr(), N_startswith, S_30)) {
        ratio = 0.2;
    } else {
        ratio = 0.1;
        // The is_st flag halves only the 0.1 ratio, giving 0.05; the two ratios chosen above it
        // ignore the flag.
        if (truthy(get(last, K_is_st, Py_None))) ratio = ratio / 2;
    }

    NewKeys out;
    // The limits start from the last historical close, not from the previous row. With a close of
    // 10 and a ratio of 0.1 they are 11 and 9; with the ratio halved they are 10.5 and 9.5.
    const double last_close = num(get(last, K_close, I_0));
    out.add(K_high_limit, round2(last_close * (1 + ratio)));
    out.add(K_low_limit, round2(last_close * (1 - ratio)));
    out.add(K_factor, get(last, K_factor, Py_None));
    // A minute row takes the close of the row before it, and the first one falls back to the last
    // historical close.
    if (!daily) {
        out.add(K_prev_close, prev_else_last(prev, last, K_close, Py_None));
    } else {
        // A daily row takes the last historical close, passed through the price function from
        // _real_pre_field if fetch stored one. The function is there only if the caller asked for
        // prev_close.
        py::object fn = lookup(last, S_pre_field_fn);
        py::object close = get(last, K_close, Py_None);
        out.add(K_prev_close, fn ? call1(fn.ptr(), close.ptr()) : close);
    }
    // Volume in this row or the one before shows that trading took place, so the row is not
    // paused. Without volume in either, the historical flag is carried on as a float, and a
    // missing or None flag raises TypeError here.
    if (truthy(get(row, K_volume, Py_None)) || truthy(get(prev, K_volume, Py_None)))
        out.add(K_is_paused, 0.0);
    else
        out.add(K_is_paused, cv::own(PyNumber_Float(get(last, K_is_paused, Py_None).ptr())));
    out.add(K_is_st, get(last, K_is_st, Py_None));
    // An absent volume counts as 1, so avg_price becomes the turnover itself. A volume of zero is
    // false and takes the other branch, which repeats the earlier average and avoids a division by
    // zero.
    py::object volume1 = get(row, K_volume, I_1);
    if (truthy(volume1))
        out.add(K_avg_price, num(get(row, K_turnover, I_0)) / num(volume1));
    else
        out.add(K_avg_price, prev_else_last(prev, last, K_avg_price, I_1));
    // Percent change against the last historical close: 10.5 after 10 gives 5. A stored close of
    // zero does not raise here, because this is C++ double division and yields infinity or NaN.
    out.add(K_quote_rate, (num(get(row, K_close, I_0)) / num(get(last, K_close, I_1)) - 1) * 100);
    // turnover_rate is scaled by volume from the row that came before: if that row had volume 200
    // and rate 2, a volume of 300 gives 300 * 2 / 200 = 3. An absent volume passes the truth test
    // as 1 but is multiplied as 0, so the rate becomes 0. A zero volume on either side carries the
    // earlier rate over.
    py::object v = prev_else_last(prev, last, K_volume, I_1);
    if (truthy(volume1) && truthy(v))
        out.add(K_turnover_rate, num(get(row, K_volume, I_0)) *
                                     num(prev_else_last(prev, last, K_turnover_rate, I_0)) / num(v));
    else
        out.add(K_turnover_rate, prev_else_last(prev, last, K_turnover_rate, I_1));
    // The range is measured against the close that came before: high 10.5, low 10 and base 10 give
    // 5 percent. A zero close from the previous row raises ZeroDivisionError, while a zero from
    // the historical row follows double division and gives infinity or NaN.
    bool from_prev = false;
    py::object base = prev_else_last(prev, last, K_close, I_1, &from_prev);
    const double span = num(get(row, K_high, I_0)) - num(get(row, K_low, I_0));
    out.add(K_amp_rate, (from_prev ? div_checked(span, num(base)) : span / num(base)) * 100);
    return out.merge_into(row);
}

// Repairs a futures row from the last historical row alone; it takes no previous row. Differences
// and rates are measured from the last settle, not from the last close.
PyObject* py_data_future_fix(PyObject*, const cv::Args& a) {
    PyObject *row = a[0], *last = a[1];
    py::object hm = hour_minute(row);
    // Rejects the first row stamped 0900, 0930 or 2100 and leaves a mark in the last-row dict. The
    // partial made by fetch gives each row of one fetch the same dict, so later rows at these
    // times find the mark and are kept. The mark has to be stored before drop(), which does not
    // return.
    if ((cv::eq(hm.ptr(), S_0900) || cv::eq(hm.ptr(), S_0930) || cv::eq(hm.ptr(), S_2100)) &&
        !lookup(last, S_rm_before_dt)) {
        cv::chk(PyObject_SetItem(last, S_rm_before_dt, Py_True));
        drop();
    }
    NewKeys out;
    py::object close0 = get(row, K_close, I_0);
    py::object row_settle = get(row, K_settle, Py_None);
    // A settle that is absent, None or zero is replaced by the row's close, and the result is also
    // written back as settle.
    py::object settle = truthy(row_settle) ? row_settle : close0;
    const double last_settle0 = num(get(last, K_settle, I_0));
    // change uses the close and change1 the settle. With a last settle of 4000, a close of 4040
    // and a settle of 4020 they are 40 and 20.
    out.add(K_change, num(close0) - last_settle0);
    out.add(K_change1, num(settle) - last_settle0);
    // The last settle is now a divisor, so its default is 1 instead of the 0 used for differences.
    // High 4060, low 3980 and last settle 4000 give 80 / 4000 * 100 = 2.
    out.add(K_amp_rate, (num(get(row, K_high, I_0)) - num(get(row, K_low, I_0))) / num(get(last, K_settle, I_1)) * 100);
    // The limits are not derived for futures; the keys are still filled with NaN so that the
    // columns exist.
    out.add(K_high_limit, cv::borrow(F_nan));
    out.add(K_low_limit, cv::borrow(F_nan));
    out.add(K_settle, settle);
    out.add(K_prev_close, get(last, K_close, I_0));
    out.add(K_prev_settle, get(last, K_settle, I_0));
    for (PyObject* k : K_copied) out.add(k, get(last, k, I_0));
    out.add(K_quote_rate, (num(close0) / num(get(last, K_settle, I_1)) - 1) * 100);
    out.add(K_main_contract, get(last, K_main_contract, I_0));
    // The change in open interest is taken against the last historical row, so for minute rows it
    // is the change since that row and not since the minute before.
    out.add(K_pos_change, num(get(row, K_open_interest, I_0)) - num(get(last, K_open_interest, I_0)));
    return out.merge_into(row);
}

// Repairs an option row. It follows the futures rules for settle, change and change1, but uses the
// previous row to carry avg_price through rows without volume.
PyObject* py_data_option_fix(PyObject*, const cv::Args& a) {
    PyObject *row = a[0], *last = a[1], *prev = a[2];
    // Each 0930 row is rejected here, with no mark kept between rows.
    if (cv::eq(hour_minute(row).ptr(), S_0930)) drop();
    NewKeys out;
    py::object close0 = get(row, K_close, I_0);
    py::object row_settle = get(row, K_settle, Py_None);
    py::object settle = truthy(row_settle) ? row_settle : close0;
    const double last_settle0 = num(get(last, K_settle, I_0));
    out.add(K_change, num(close0) - last_settle0);
    out.add(K_change1, num(settle) - last_settle0);
    out.add(K_prev_close, get(last, K_close, I_0));
    out.add(K_prev_settle, get(last, K_settle, I_0));
    // The base is the last settle if the key exists, even when it is zero, else the last close. s0
    // and s1 differ only when both are absent: 0 for the subtraction, 1 for the division. Without
    // a settle, a last close of 0.5 and a new close of 0.75 give quote 0.25 and quote_rate 50.
    py::object has_settle = lookup(last, K_settle);
    const double s0 = has_settle ? num(has_settle) : num(get(last, K_close, I_0));
    const double s1 = has_settle ? num(has_settle) : num(get(last, K_close, I_1));
    out.add(K_quote, num(close0) - s0);
    out.add(K_quote_rate, (num(close0) / s1 - 1) * 100);
    out.add(K_settle, settle);
    py::object volume1 = get(row, K_volume, I_1);
    if (truthy(volume1))
        out.add(K_avg_price, num(get(row, K_turnover, I_0)) / num(volume1) / 10000);
    else
        out.add(K_avg_price, prev_else_last(prev, last, K_avg_price, I_1));
    // For daily options fetch takes its time column from "date", which is filled here from the
    // row's trade_date.
    out.add(K_date, get(row, K_trade_date, I_0));
    // These fields keep the row's own value. Writing them back matters when the key is absent,
    // since it then becomes 0 and the column can be selected later.
    out.add(K_delta, get(row, K_delta, I_0));
    out.add(K_implied_volatility, get(row, K_implied_volatility, I_0));
    out.add(K_exercise_amount, get(row, K_exercise_amount, I_0));
    out.add(K_volume_num, get(row, K_volume_num, I_0));
    return out.merge_into(row);
}

// --- today's adjustment facts --------------------------------------------------------

py::object today_text() {
    // Read from pandas at each call, so the date moves on at midnight in a process that keeps
    // running.
    py::object ts = getattr(global("pd").ptr(), N_Timestamp);
    py::object now = meth0(ts.ptr(), N_now);
    return meth1(now.ptr(), N_strftime, S_ymd_dash);
}

// o itself when it is a list, else list(o): the walks below read list items directly.
py::object as_list(py::object o) { return PyList_CheckExact(o.ptr()) ? o : cv::own(PySequence_List(o.ptr())); }

// Loads today's factor table into the cache. False when the answer was empty
// (the day is not recorded, so the next call asks again).
bool load_factors(PyObject* cache, PyObject* today) {
    // Lines from here to the second __exit__ call act as a Python with statement: read goes to the
    // object that __enter__ returned, while __exit__ is called on the SideCache object itself.
    py::object query = cv::own(PyUnicode_Format(S_query, py::make_tuple(cv::borrow(today)).ptr()));
    py::object side = cv::own(PyObject_CallNoArgs(global("SideCache").ptr()));
    py::object entered = meth0(side.ptr(), N_enter);
    py::object frame;
    bool read = false;
    // Only read is guarded. An error from the constructor or from __enter__ leaves at once without
    // __exit__, as in a with statement.
    try {
        frame = meth1(entered.ptr(), N_read, query.ptr());
        read = true;
    } catch (py::error_already_set& failure) {
        PyObject* tb = failure.trace() ? failure.trace().ptr() : Py_None;
        // The result is taken without a throwing check, because a null here must not replace the
        // read's error. A true result from __exit__ suppresses that error; otherwise it is thrown
        // again.
        py::object r = py::reinterpret_steal<py::object>(PyObject_CallMethodObjArgs(
            side.ptr(), N_exit, failure.type().ptr(), failure.value().ptr(), tb, nullptr));
        // A failing __exit__ leaves the read's error to be raised.
        if (!r) PyErr_Clear();
        if (!r || !cv::truthy(r.ptr())) throw;
        frame = cv::borrow(Py_None);  // a context that swallows the error
    }
    // The flag keeps __exit__ from running a second time after a suppressed error, since the
    // handler above has already called it.
    if (read) cv::own(PyObject_CallMethodObjArgs(side.ptr(), N_exit, Py_None, Py_None, Py_None, nullptr));
    if (cv::truthy(getattr(frame.ptr(), N_empty).ptr())) return false;
    py::object columns = getattr(frame.ptr(), N_columns);
    py::object symbols = as_list(meth0(cv::own(PyObject_GetItem(frame.ptr(), S_symbol)).ptr(), N_tolist));
    py::object factors;
    // The factor column may be missing. Each symbol is then stored with None, which py_real_factor
    // later turns into a None result.
    if (cv::chk(PySequence_Contains(columns.ptr(), S_factor)))
        factors = as_list(meth0(cv::own(PyObject_GetItem(frame.ptr(), S_factor)).ptr(), N_tolist));
    // The lists may be the table's own: the cache's code may change them,
    // so each item is held and the sizes read again at every step.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(symbols.ptr()); ++i) {
        py::object symbol = cv::borrow(PyList_GET_ITEM(symbols.ptr(), i));
        py::object key = cv::own(PyUnicode_Format(S_key, py::make_tuple(cv::borrow(today), symbol).ptr()));
        py::object value = cv::borrow(
            factors && i < PyList_GET_SIZE(factors.ptr()) ? PyList_GET_ITEM(factors.ptr(), i) : Py_None);
        // Keys have the form day-symbol, so entries from an earlier day cannot answer today's
        // lookup even while they are still in the cache.
        cv::chk(PyObject_SetItem(cache, key.ptr(), value.ptr()));
    }
    return true;
}

// Gives today's factor for a symbol as a float, or None if it is unknown. The factor table is
// loaded at the first call of the day, and the cache's "date" attribute records the day for which
// that was done.
PyObject* py_real_factor(PyObject*, PyObject* symbol) {
    CV_TRY
    py::object cache = global("real_factor_cache");
    py::object today = today_text();
    py::object day = py::reinterpret_steal<py::object>(PyObject_GetAttr(cache.ptr(), N_date_attr));
    bool stale = true;
    if (day) {
        // A cache that has never been loaded has no "date" attribute; the AttributeError is
        // cleared and the cache stays marked as stale.
        stale = !cv::eq(day.ptr(), today.ptr());
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        throw py::error_already_set();
    }
    if (stale) {
        // Three outcomes: a load with rows and a load that raised both go on to record the day,
        // while an empty answer returns None before the day is recorded. Exceptions outside the
        // Exception class, such as KeyboardInterrupt, pass through.
        bool loaded = true;
        try {
            loaded = load_factors(cache.ptr(), today.ptr());
        } catch (py::error_already_set& e) {
            // A failed load is not repeated today; what was stored stays.
            if (!e.matches(PyExc_Exception)) throw;
        }
        if (!loaded) Py_RETURN_NONE;
        cv::chk(PyObject_SetAttr(cache.ptr(), N_date_attr, today.ptr()));
    }
    // Must be built with the same template and order as in load_factors, day first and then
    // symbol, or the lookups miss.
    py::object key = cv::own(PyUnicode_Format(S_key, py::make_tuple(today, cv::borrow(symbol)).ptr()));
    py::object value = meth1(cache.ptr(), N_get, key.ptr());
    // A symbol that is not in the cache comes back as None, float(None) raises TypeError, and that
    // ends as a None result. A text that spells a number would be converted.
    try {
        return cv::own(PyNumber_Float(value.ptr())).release().ptr();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

// The price function for a day without a dividend record: it returns the price object itself,
// unrounded.
PyObject* identity(PyObject*, PyObject* x) { return Py_NewRef(x); }

// The builtin `round` as the closure finds it at each call (NameError when gone).
py::object builtin_round() {
    // PyEval_GetBuiltins and the dict lookup both give borrowed references, so the function is
    // borrowed into a handle that keeps it alive during the call.
    PyObject* fn = PyDict_GetItemWithError(PyEval_GetBuiltins(), N_round);
    if (!fn) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'round' is not defined");
        throw py::error_already_set();
    }
    return cv::borrow(fn);
}

// The forward adjustment of one price by a dividend record held in `self`:
// (amount, dividend_ratio, split_ratio, allotment_price, allotment_num,
//  consideration_cash, consideration_num, share_split_num).
PyObject* adjust(PyObject* self, PyObject* x) {
    CV_TRY
    PyObject* const* f = &PyTuple_GET_ITEM(self, 0);
    // The price less the amount, plus allotment price times number, less the cash, is divided by
    // the share growth and then by share_split_num. A price of 10 with amount 0.5, dividend_ratio
    // 0.25, split_ratio 1, share_split_num 1 and zeros elsewhere gives 9.5 / 1.25 = 7.6. The steps
    // use Python operators, so the operands' own types decide precision and errors.
    py::object n = cv::sub(cv::add(cv::sub(x, f[0]).ptr(), cv::mul(f[3], f[4]).ptr()).ptr(), f[5]);
    py::object d = cv::add(cv::add(cv::add(f[1], cv::truediv(I_1, f[2]).ptr()).ptr(), f[4]).ptr(), f[6]);
    py::object y = cv::mul(cv::truediv(cv::truediv(n.ptr(), d.ptr()).ptr(), f[7]).ptr(), cv::int_(100).ptr());
    // Two decimals come from rounding the price times 100 to a whole number and dividing again.
    py::object rounded = cv::own(PyObject_CallOneArg(builtin_round().ptr(), y.ptr()));
    return cv::truediv(rounded.ptr(), cv::int_(100).ptr()).release().ptr();
    CV_CATCH(nullptr)
}

// The price functions _real_pre_field makes; their errors read as those of
// the closure they stand for. The thunks are taken at module load.
PyMethodDef identity_def = {"price", nullptr, METH_FASTCALL | METH_KEYWORDS, nullptr};
// Function objects made from a PyMethodDef keep a pointer to it, so both definitions need static
// storage. ml_meth stays null until the last loop of the module's setup.
PyMethodDef adjust_def = {"price", nullptr, METH_FASTCALL | METH_KEYWORDS, nullptr};

// Returns a one-argument price function for the symbol: identity when today has no record, else
// adjust bound to the record's values. fetch stores the function in the last-row dict for daily
// stock rows.
PyObject* py_real_pre_field(PyObject*, PyObject* symbol) {
    CV_TRY
    py::object QuickFeed = cv::import_from_now(S_quickfeed_mod, S_QuickFeed);
    py::object ts = getattr(global("pd").ptr(), N_Timestamp);
    // Today's midnight as integer nanoseconds. The same value is passed twice to
    // get_pre_with_symbol.
    py::object midnight = getattr(meth0(meth0(ts.ptr(), N_now).ptr(), N_normalize).ptr(), N_value);
    py::object feed = cv::own(PyObject_CallNoArgs(QuickFeed.ptr()));
    py::object store = getattr(feed.ptr(), N__dividends);
    py::object records = cv::own(PyObject_CallMethodObjArgs(store.ptr(), N_get_pre_with_symbol, symbol,
                                                             midnight.ptr(), midnight.ptr(), nullptr));
    const Py_ssize_t n = PyObject_Length(records.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 0) return PyCFunction_NewEx(&identity_def, nullptr, nullptr);
    // Only the first record is used, even if several are returned.
    py::object first = cv::own(PySequence_GetItem(records.ptr(), 0));
    py::object fields = cv::own(PySequence_Tuple(first.ptr()));
    const Py_ssize_t k = PyTuple_GET_SIZE(fields.ptr());
    // Checks the length as Python's unpacking into nine names would. It also protects adjust,
    // which indexes its tuple without a bounds check.
    if (k != 9) {
        if (k > 9) PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 9)");
        else PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 9, got %zd)", k);
        throw py::error_already_set();
    }
    // The leading field is dropped and the other eight become the function's self, in the order
    // adjust expects. The function object holds its own reference to the tuple.
    py::object held = cv::own(PyTuple_GetSlice(fields.ptr(), 1, 9));
    return PyCFunction_NewEx(&adjust_def, held.ptr(), nullptr);
    CV_CATCH(nullptr)
}

// --- fetchers ------------------------------------------------------------------------

enum class Kind { Stock, Futures, Option };

// The common last step for stocks, futures and options: wraps the request in LiveQuote and asks
// for the quotes between two pandas timestamps. date_type is "daily" or "minute" when called from
// fetch.
py::object live_frame(PyObject* request, PyObject* start, PyObject* end, PyObject* date_type) {
    py::object lq_cls = global("LiveQuote");
    PyObject* argv[] = {global("system_log").ptr(), request};
    py::object wrapper = cv::own(PyObject_Vectorcall(lq_cls.ptr(), argv, 2, nullptr));
    py::object ts = getattr(global("pd").ptr(), N_Timestamp);
    py::object a = call1(ts.ptr(), start), b = call1(ts.ptr(), end);
    return cv::own(PyObject_CallMethodObjArgs(wrapper.ptr(), N_get_livequote, a.ptr(), b.ptr(), date_type, nullptr));
}

// Builds the last-row dict, binds it to the fixer for this kind, fetches the repaired rows and
// joins them below last_data. It lets errors out; py_quotation_get_remote turns them into a log
// entry and the unchanged array.
PyObject* fetch(Kind kind, bool daily, PyObject* instrument, PyObject* start, PyObject* end, PyObject* field,
                PyObject* last_data) {
    // The last historical row, paired with the field names.
    py::object minus1 = cv::int_(-1);
    // An empty historical array has no row -1, so this raises IndexError: at least one historical
    // row is required.
    py::object row = cv::own(PyObject_GetItem(last_data, minus1.ptr()));
    py::object last = cv::own(PyDict_New());
    {
        py::object names = cv::own(PyObject_GetIter(field));
        py::object values = cv::own(PyObject_GetIter(row.ptr()));
        while (true) {
            PyObject* k = PyIter_Next(names.ptr());
            if (!k) break;
            py::object key = cv::own(k);
            // Names and values are paired up to the shorter of the two, as zip does. PyIter_Next
            // returns null both at the end and on error, which is why the error state is checked
            // after the loop.
            PyObject* v = PyIter_Next(values.ptr());
            if (!v) break;
            py::object value = cv::own(v);
            set(last.ptr(), k, v);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object fixer_fn;
    py::object kw = cv::own(PyDict_New());
    set(kw.ptr(), N_last_data, last.ptr());
    if (kind == Kind::Stock) {
        py::object oid = getattr(instrument, N_order_book_id);
        set(last.ptr(), S_order_book_id, oid.ptr());
        // Today's factor replaces the historical one if it is true; None or 0.0 keeps the value
        // from the last row. The lookup is skipped when the caller did not ask for the field.
        if (cv::chk(PySequence_Contains(field, S_factor))) {
            py::object today = call1(global("_real_factor").ptr(), oid.ptr());
            set(last.ptr(), S_factor, cv::truthy(today.ptr()) ? today.ptr() : get(last.ptr(), S_factor, Py_None).ptr());
        }
        // Only daily rows use the price function, so the dividend lookup is not made for minutes.
        if (daily && cv::chk(PySequence_Contains(field, S_prev_close)))
            set(last.ptr(), S_pre_field_fn, call1(global("_real_pre_field").ptr(), oid.ptr()).ptr());
        fixer_fn = global("_data_fix");
        if (!daily) {
            // This list makes py_data_fix reject the 0930 row and also tells it that the rows are
            // minutes. Daily calls leave rm_mins out and get the empty default.
            py::object mins = cv::own(PyList_New(0));
            cv::chk(PyList_Append(mins.ptr(), S_0930));
            set(kw.ptr(), N_rm_mins, mins.ptr());
        }
    } else {
        fixer_fn = global(kind == Kind::Futures ? "_data_future_fix" : "_data_option_fix");
    }
    py::object fn_args = py::make_tuple(fixer_fn);
    // The keywords must match the parameter names given when the fixers are registered. The
    // partial holds one last-row dict for the whole fetch, which is what lets the futures fixer
    // remember a rejected row.
    py::object fixer = cv::own(PyObject_Call(functools_partial, fn_args.ptr(), kw.ptr()));
    PyObject* date_type = daily ? S_daily : S_minute;

    py::object frame;
    if (kind == Kind::Stock) {
        py::object stock_base = global("stock_base");
        py::object argv_kw = py::make_tuple(cv::borrow(instrument), cv::borrow(start), cv::borrow(end));
        py::object kwargs = cv::own(PyDict_New());
        // Minute calls leave date_type out and rely on the default "minute" in the signature of
        // stock_base.
        if (daily) {
            argv_kw = py::make_tuple(cv::borrow(instrument), cv::borrow(start), cv::borrow(end), cv::borrow(date_type));
        }
        set(kwargs.ptr(), N_data_fix_fn, fixer.ptr());
        frame = cv::own(PyObject_Call(stock_base.ptr(), argv_kw.ptr(), kwargs.ptr()));
    } else {
        py::object cls = global(kind == Kind::Futures ? "FutureBaseDataRequest" : "OptionBaseDataRequest");
        // Vectorcall with one positional argument: the second entry is the value for the keyword
        // named in kwn. The names tuple is made once and kept.
        PyObject* argv[] = {instrument, fixer.ptr()};
        static PyObject* kwn = cv::chk(PyTuple_Pack(1, N_data_fix_fn));
        py::object request = cv::own(PyObject_Vectorcall(cls.ptr(), argv, 1, kwn));
        frame = live_frame(request.ptr(), start, end, date_type);
    }
    // No quotes is a normal result: the caller gets the same historical array object back, not a
    // copy.
    if (frame.ptr() == Py_None || cv::truthy(getattr(frame.ptr(), N_empty).ptr())) return Py_NewRef(last_data);

    PyObject* time_col = kind == Kind::Option && daily ? S_date : S_trade_date;
    py::object column = cv::own(PyObject_GetItem(frame.ptr(), time_col));
    py::object index = call1(getattr(global("pd").ptr(), N_DatetimeIndex).ptr(), column.ptr());
    // Daily rows are moved to midnight, so a bar stamped 15:00 is stored as 00:00 of that day.
    if (daily) index = meth0(index.ptr(), N_normalize);
    // asi8 gives integers in the index's own unit. Fixing the unit to nanoseconds first keeps the
    // numbers from depending on the resolution pandas chose.
    index = meth1(index.ptr(), N_as_unit, S_ns);
    cv::chk(PyObject_SetItem(frame.ptr(), time_col, getattr(index.ptr(), N_asi8).ptr()));
    // Selecting by field puts the columns in the order of the historical array. It has to follow
    // the time conversion, so that the integers and not the timestamps are taken. A requested
    // field that no row supplied raises KeyError.
    py::object pad_nd = getattr(cv::own(PyObject_GetItem(frame.ptr(), field)).ptr(), N_values);
    py::object pair = py::make_tuple(cv::borrow(last_data), pad_nd);
    // concatenate builds a new array with the live rows after the historical ones; last_data
    // itself is not changed.
    return PyObject_CallOneArg(getattr(global("np").ptr(), N_concatenate).ptr(), pair.ptr());
}

// One instantiation per kind and frequency, so that each can be registered under its own name with
// the same five arguments.
template <Kind K, bool Daily>
PyObject* py_fetcher(PyObject*, const cv::Args& a) {
    return fetch(K, Daily, a[0], a[1], a[2], a[3], a[4]);
}

PyObject* py_stock_base(PyObject*, const cv::Args& a) {
    py::object cls = global("StockBaseDataRequest");
    py::object pos = py::make_tuple(cv::borrow(a[0]));
    // Extra keyword arguments go on to the request class; this is how the data_fix_fn given by
    // fetch arrives there.
    py::object request = cv::own(PyObject_Call(cls.ptr(), pos.ptr(), a.extra()));
    return live_frame(request.ptr(), a[1], a[2], a[3]).release().ptr();
}

// The entry point: picks a fetcher from the instrument's type and the frequency. An error of class
// Exception raised on the way is logged with the symbol, dates and reason, and the historical
// array is returned.
PyObject* py_quotation_get_remote(PyObject*, const cv::Args& a) {
    PyObject *instrument = a[0], *start = a[1], *end = a[2], *last_data = a[3], *fre = a[4], *fields = a[5];
    try {
        py::object et = getattr(instrument, N_enum_type);
        // "1d" alone means daily; any other frequency is served with minute bars.
        const bool daily = cv::eq(fre, S_1d);
        const char* fetcher = nullptr;
        // The futures list is tested first, then stocks, then options, so a type found in more
        // than one list goes to the earlier one. A type in none of them gets last_data back
        // without a log entry.
        if (cv::chk(PySequence_Contains(global("INST_TYPE_IN_FUTURE_ACCOUNT").ptr(), et.ptr())))
            fetcher = daily ? "futures_daily_quotation_get" : "futures_minute_quotation_get";
        else if (cv::chk(PySequence_Contains(global("INST_TYPE_IN_STOCK_ACCOUNT").ptr(), et.ptr())))
            fetcher = daily ? "stock_daily_quotation_get" : "stock_minute_quotation_get";
        else if (cv::chk(PySequence_Contains(global("INST_TYPE_IN_OPTION_ACCOUNT").ptr(), et.ptr())))
            fetcher = daily ? "option_daily_quotation_get" : "option_minute_quotation_get";
        if (!fetcher) return Py_NewRef(last_data);
        // The order changes here: the fetchers take the fields before last_data, while this
        // function receives last_data first. The fetcher is looked up by name in the module, so a
        // rebound one is used.
        PyObject* argv[] = {instrument, start, end, fields, last_data};
        return cv::own(PyObject_Vectorcall(global(fetcher).ptr(), argv, 5, nullptr)).release().ptr();
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit are not subclasses of Exception, so they are passed on.
        if (!e.matches(PyExc_Exception)) throw;
        py::object reason = cv::own(PyObject_Str(e.value().ptr()));
        py::object extra = cv::own(PyDict_New());
        set(extra.ptr(), S_symbol, getattr(instrument, N_order_book_id).ptr());
        set(extra.ptr(), S_start_date, cv::own(PyObject_Str(start)).ptr());
        set(extra.ptr(), S_end_date, cv::own(PyObject_Str(end)).ptr());
        set(extra.ptr(), S_reason, reason.ptr());
        py::object error = getattr(global("system_log").ptr(), N_error);
        PyObject* argv[] = {S_fail, extra.ptr()};
        static PyObject* kwn = cv::chk(PyTuple_Pack(1, N_extra));
        cv::own(PyObject_Vectorcall(error.ptr(), argv, 1, kwn));
        return Py_NewRef(last_data);
    }
}

using cv::keep;

}  // namespace

CV_MODULE(liverelay, m) {
    // Loads the datetime C API that hour_minute depends on; the macro reports failure only through
    // a null PyDateTimeAPI and a pending error.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    load_names();
    I_0 = keep(cv::int_(0));
    I_1 = keep(cv::int_(1));
    F_nan = keep(cv::float_(std::numeric_limits<double>::quiet_NaN()));
    empty_rm_mins = keep(cv::own(PyList_New(0)));

    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    functools_partial = keep(cv::import_from("functools", "partial"));
    m.attr("partial") = cv::borrow(functools_partial);
    py::object ttl = cv::import_from("cachetools", "TTLCache");
    m.attr("TTLCache") = ttl;
    // These imports become module attributes because global() looks them up by name at call time.
    // The names must stay as they are spelled in the calls above.
    m.attr("system_log") = cv::import_from("ltengine.utils.logger", "system_log");
    m.attr("SideCache") = cv::import_from("corvane.mod.loomtide.data.sidecache", "SideCache");
    for (const char* n : {"INST_TYPE_IN_STOCK_ACCOUNT", "INST_TYPE_IN_FUTURE_ACCOUNT", "INST_TYPE_IN_OPTION_ACCOUNT"})
        m.attr(n) = cv::import_from("corvane.mod.stock.model", n);
    for (const char* n : {"FutureBaseDataRequest", "LiveQuote", "StockBaseDataRequest", "OptionBaseDataRequest"})
        m.attr(n) = cv::import_from("corvane.mod.stock.data.livequote", n);
    py::dict ttl_kw;
    ttl_kw["maxsize"] = 10240;
    // Seconds, so an entry lives for 20 hours; with at most 10240 entries, a larger factor table
    // would push out earlier ones. The "date" attribute used by py_real_factor is added to this
    // object later.
    ttl_kw["ttl"] = 72000;
    m.attr("real_factor_cache") = ttl(**ttl_kw);
    // A borrowed reference that lives as long as the module. Functions registered after this point
    // are still found, because it is the live dict and not a copy.
    module_dict = PyModule_GetDict(m.ptr());

    const char* fetch_sig = "(instrument, start_dt, end_dt, field, last_data)";
    const char* fix_doc = "数据修补,根据昨天行情和上一个行情修复";
    // The parameter order in each signature fixes the index by which the C++ function reads it, so
    // the text and the a[...] accesses have to change together.
    cv::def_function<py_quotation_get_remote>(m, "quotation_get_remote",
                                              "(instrument, start_date, end_date, last_data, fre, fields)");
    cv::def_function<py_stock_base>(m, "stock_base",
                                    "(instrument, start_dt=None, end_dt=None, date_type='minute', **extra_params)");
    cv::def_function<py_fetcher<Kind::Stock, false>>(m, "stock_minute_quotation_get", fetch_sig);
    cv::def_function<py_fetcher<Kind::Stock, true>>(m, "stock_daily_quotation_get", fetch_sig);
    cv::def_function<py_fetcher<Kind::Futures, false>>(m, "futures_minute_quotation_get", fetch_sig);
    cv::def_function<py_fetcher<Kind::Futures, true>>(m, "futures_daily_quotation_get", fetch_sig);
    cv::def_function<py_fetcher<Kind::Option, false>>(m, "option_minute_quotation_get", fetch_sig);
    cv::def_function<py_fetcher<Kind::Option, true>>(m, "option_daily_quotation_get", fetch_sig);
    // rm_mins defaults to one shared empty list, applied in the body.
    cv::def_function<py_data_fix>(m, "_data_fix", "(symbol_dict, last_data, last_symbol_dict, rm_mins=...)", fix_doc);
    // Unlike the other two fixers, this one accepts no last_symbol_dict.
    cv::def_function<py_data_future_fix>(m, "_data_future_fix", "(symbol_dict, last_data)", fix_doc);
    cv::def_function<py_data_option_fix>(m, "_data_option_fix", "(symbol_dict, last_data, last_symbol_dict)");
    cv::add_function(m, "_real_factor", cv::onearg_thunk(py_real_factor, "_real_factor", "symbol"), "(symbol, /)",
                     "获取当日复权因子");
    cv::add_function(m, "_real_pre_field", cv::onearg_thunk(py_real_pre_field, "_real_pre_field", "symbol"),
                     "(symbol, /)", "历史数据prev_close都为前复权后的,实时也相应做该操作");
    // Completes the two price definitions before _real_pre_field can be called and hand out
    // functions built on them.
    for (PyMethodDef* def : {&identity_def, &adjust_def}) {
        // Through void (*)(void), which matches any function type: ml_meth holds a fastcall function.
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(
            cv::onearg_thunk(def == &identity_def ? identity : adjust, "_real_pre_field.<locals>.price", "x")));
        def->ml_doc = cv::signed_doc("price", "(x, /)", nullptr);
    }
}
