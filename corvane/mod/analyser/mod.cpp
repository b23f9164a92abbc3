// corvane.mod.analyser.mod: the analyser mod. While a run goes on it keeps
// plain dictionaries of the daily portfolio, account and position values and
// of the trades; at tear-down it turns them into the run's result: summary
// measures, pandas tables, the result file and the report and plot renderers.
//
// The per-event record builders are C; a subclass that overrides one of them
// (or `_symbol`) is honoured, checked once per event. The tear-down runs once
// per run and is written against the interpreter's objects throughout.
#include "cv/cv.hpp"
#include "cv/fields.hpp"

#include <datetime.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <vector>

namespace py = pybind11;

namespace {

// --- module state and interned names -------------------------------------------------

PyObject* M_dict;       // module globals: the imported names are read there per call
PyObject* AnalyserMod;  // the class built here
PyObject* Enum_type;
PyObject* builtin_round;
PyObject* np_float32;
PyObject* np_float16;

#define NAMES(X)                                                                                               \
    X(_env) X(_mod_config) X(_enabled) X(_orders) X(_trades) X(_total_portfolios) X(_sub_accounts) X(_positions) \
    X(record) X(plot) X(output_file) X(plot_save_file) X(report_save_path) X(event_bus) X(add_listener)         \
    X(POST_USER_INIT) X(POST_SETTLEMENT) X(TRADE) X(ORDER_CREATION_PASS) X(_process_init) X(_collect_daily)    \
    X(_collect_trade) X(_collect_order) X(data_proxy) X(get_previous_trading_date) X(config) X(base)            \
    X(start_date) X(calendar_dt) X(date) X(portfolio) X(accounts) X(positions) X(items) X(cash) X(total_value) \
    X(market_value) X(unit_net_value) X(units) X(static_unit_net_value) X(transaction_cost) X(type)           \
    X(ACCOUNT_FIELDS_MAP) X(output_json) X(order_book_id) X(symbol) X(instruments) X(trade) X(order)            \
    X(datetime) X(trading_datetime) X(side) X(position_effect) X(exec_id) X(tax) X(commission)                \
    X(last_quantity) X(last_price) X(order_id) X(strftime) X(name) X(keys) X(_symbol) X(_to_portfolio_record) \
    X(_to_account_record) X(_to_position_record) X(_to_trade_record) X(append) X(extend) X(EVENT)              \
    X(defaultdict) X(Portfolio)
#define DECL(n) PyObject* N_##n;
NAMES(DECL)
#undef DECL
PyObject *S_dt_format, *I_4, *I_6;

// The class's own members, to tell whether an instance's class replaced them.
PyObject *D_symbol, *D_portfolio_record, *D_account_record, *D_position_record, *D_trade_record, *D_collect_daily;

// --- helpers -------------------------------------------------------------------------

inline py::object attr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
inline py::object field(PyObject* self, PyObject* name) { return cv::own(cv::get_field_new(self, name)); }
inline void set_field(PyObject* self, PyObject* name, PyObject* v) { cv::chk(cv::set_field(self, name, v)); }
inline py::object new_list() { return cv::own(PyList_New(0)); }
inline void put(PyObject* d, PyObject* key, PyObject* v) { cv::chk(PyDict_SetItem(d, key, v)); }

py::object global(PyObject* name) { return cv::module_global(M_dict, name); }

template <typename... A>
py::object callm(PyObject* self, PyObject* name, A... a) {
    return cv::call_named(self, name, a...);
}

void append(PyObject* lst, PyObject* v) {
    if (PyList_CheckExact(lst))
        cv::chk(PyList_Append(lst, v));
    else
        callm(lst, N_append, v);
}

// Whether `self.<name>` is still this class's own member `descr`.
bool own_member(PyObject* self, PyObject* name, PyObject* descr) {
    if (Py_TYPE(self) != reinterpret_cast<PyTypeObject*>(AnalyserMod)) {
        PyObject* found = _PyType_Lookup(Py_TYPE(self), name);
        if (found != descr) return false;
    }
    PyObject* in_dict = cv::peek_field(self, name);
    if (in_dict) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
}

// `for k, v in obj.items()`; a plain dict is walked in place, and, as in
// Python, a change of its size on the way is an error.
template <typename F>
void for_items(PyObject* obj, F&& f) {
    if (PyDict_CheckExact(obj)) {
        py::object hold = cv::borrow(obj);
        const Py_ssize_t size = PyDict_GET_SIZE(obj);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(obj, &pos, &k, &v)) {
            py::object key = cv::borrow(k), value = cv::borrow(v);
            f(key.ptr(), value.ptr());
            if (PyDict_GET_SIZE(obj) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throw py::error_already_set();
            }
        }
        return;
    }
    py::object items = callm(obj, N_items);
    py::object it = cv::own(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object kv = py::reinterpret_steal<py::object>(raw);
        py::object seq = cv::own(PySequence_Fast(kv.ptr(), "cannot unpack non-iterable object"));
        if (PySequence_Fast_GET_SIZE(seq.ptr()) != 2) {
            PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd", PySequence_Fast_GET_SIZE(seq.ptr()));
            throw py::error_already_set();
        }
        // A list pair is the callee's to change: hold both.
        py::object key = cv::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 0));
        py::object value = cv::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 1));
        f(key.ptr(), value.ptr());
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// --- value conversion ----------------------------------------------------------------

// round(x, ndigits) of the interpreter for a finite float and 0 <= ndigits
// <= 15, or false when the value needs the interpreter's own path. The
// interpreter rounds the exact binary value of x to ndigits decimals (ties
// to even) and reads the decimal back as the nearest double. Here |x| * 10**n
// is split exactly into p + e (fma), the integer k nearest to p + e is
// found by exact comparisons, and k / 10**n, a correctly rounded division
// of two exact doubles, is that same nearest double; the sign goes back on
// at the end (the rounding is symmetric, and -0.0 stays -0.0).
bool fast_round(double x, long ndigits, double* out) {
    static const double POW10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    if (ndigits < 0 || ndigits > 15 || !std::isfinite(x)) return false;
    const double s = POW10[ndigits];
    const double a = std::fabs(x);
    const double p = a * s;
    if (!(p < 2251799813685248.0)) return false;  // 2**51: the fraction below is exact
    const double e = std::fma(a, s, -p);         // a * s == p + e exactly
    const double k0 = std::floor(p);
    const double f = p - k0;  // exact (p >= 0), in [0, 1)
    // The sign of f + e - 0.5: f - 0.5 is exact for f >= 0.25, and below
    // that |e| is far too small to matter.
    const double gap = f - 0.5;
    double k;
    if (gap > -e)
        k = k0 + 1.0;
    else if (gap < -e)
        k = k0;
    else
        k = std::fmod(k0, 2.0) == 0.0 ? k0 : k0 + 1.0;
    *out = std::copysign(k / s, x);
    return true;
}

py::object round_float(PyObject* value, PyObject* ndigits) {
    if (PyFloat_CheckExact(value) && PyLong_CheckExact(ndigits)) {
        long n = PyLong_AsLong(ndigits);
        if (n == -1 && PyErr_Occurred()) PyErr_Clear();
        double r;
        if (fast_round(PyFloat_AS_DOUBLE(value), n, &r)) return cv::own(PyFloat_FromDouble(r));
    }
    PyObject* buf[] = {value, ndigits};
    return cv::own(PyObject_Vectorcall(builtin_round, buf, 2, nullptr));
}

PyObject* dt_strftime;  // datetime.datetime.strftime as the class holds it

// when.strftime("%Y-%m-%d %H:%M:%S"); written directly for a datetime
// whose class keeps datetime's own strftime (years from 1000 on, where the
// C library pads nothing differently).
py::object format_datetime(PyObject* when) {
    if (PyDateTime_Check(when) && PyDateTime_GET_YEAR(when) >= 1000) {
        PyTypeObject* tp = Py_TYPE(when);
        bool own = tp == PyDateTimeAPI->DateTimeType;
        if (!own) {
            PyObject* found = _PyType_Lookup(tp, N_strftime);
            own = found == dt_strftime;
        }
        if (own) {
            char buf[32];
            int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", PyDateTime_GET_YEAR(when),
                                  PyDateTime_GET_MONTH(when), PyDateTime_GET_DAY(when),
                                  PyDateTime_DATE_GET_HOUR(when), PyDateTime_DATE_GET_MINUTE(when),
                                  PyDateTime_DATE_GET_SECOND(when));
            return cv::own(PyUnicode_FromStringAndSize(buf, n));
        }
    }
    return callm(when, N_strftime, S_dt_format);
}

// Enumeration members become their names; floats (the interpreter's and
// numpy's) are rounded by the interpreter's `round`; the rest passes.
py::object safe_convert(PyObject* value, PyObject* ndigits) {
    if (PyFloat_CheckExact(value)) return round_float(value, ndigits);
    if (PyLong_CheckExact(value) || PyUnicode_CheckExact(value) || value == Py_None || PyBool_Check(value))
        return cv::borrow(value);
    if (cv::chk(PyObject_IsInstance(value, Enum_type))) return attr(value, N_name);
    if (PyFloat_Check(value) || PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(np_float32)) ||
        PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(np_float16))) {
        PyObject* buf[] = {value, ndigits};
        return cv::own(PyObject_Vectorcall(builtin_round, buf, 2, nullptr));
    }
    return cv::borrow(value);
}

inline void put_value(PyObject* d, PyObject* key, PyObject* raw, PyObject* ndigits = nullptr) {
    py::object v = safe_convert(raw, ndigits ? ndigits : I_4);
    put(d, key, v.ptr());
}

inline void put_converted(PyObject* d, PyObject* key, PyObject* owner, PyObject* name, PyObject* ndigits = nullptr) {
    py::object raw = attr(owner, name);
    put_value(d, key, raw.ptr(), ndigits);
}

// --- record builders -----------------------------------------------------------------

py::object symbol_of(PyObject* self, PyObject* order_book_id) {
    py::object env = field(self, N__env);
    py::object proxy = attr(env.ptr(), N_data_proxy);
    py::object inst = callm(proxy.ptr(), N_instruments, order_book_id);
    return attr(inst.ptr(), N_symbol);
}

// The portfolio figures of a day: each account's values read once, summed
// as the portfolio's own properties sum them.
struct DayValues {
    struct Account {
        py::object name, account, market_value, total_value;
    };
    std::vector<Account> accounts;
    py::object accounts_dict;
    py::object market_value, total_value, unit_net_value, units;
};

py::object portfolio_record(PyObject*, PyObject* date, PyObject* portfolio, const DayValues* day = nullptr) {
    py::object rec = cv::own(PyDict_New());
    put(rec.ptr(), N_date, date);
    put_converted(rec.ptr(), N_cash, portfolio, N_cash);
    if (day) {
        put_value(rec.ptr(), N_total_value, day->total_value.ptr());
        put_value(rec.ptr(), N_market_value, day->market_value.ptr());
        put_value(rec.ptr(), N_unit_net_value, day->unit_net_value.ptr(), I_6);
        put(rec.ptr(), N_units, day->units.ptr());
    } else {
        put_converted(rec.ptr(), N_total_value, portfolio, N_total_value);
        put_converted(rec.ptr(), N_market_value, portfolio, N_market_value);
        put_converted(rec.ptr(), N_unit_net_value, portfolio, N_unit_net_value, I_6);
        py::object units = attr(portfolio, N_units);
        put(rec.ptr(), N_units, units.ptr());
    }
    put_converted(rec.ptr(), N_static_unit_net_value, portfolio, N_static_unit_net_value);
    return rec;
}

// With `day`, the account's market and total values are the ones read for
// the portfolio's figures.
py::object account_record(PyObject* self, PyObject* date, PyObject* account,
                          const DayValues::Account* day = nullptr) {
    py::object rec = cv::own(PyDict_New());
    put(rec.ptr(), N_date, date);
    if (day) {
        put_converted(rec.ptr(), N_cash, account, N_cash);
        put_converted(rec.ptr(), N_transaction_cost, account, N_transaction_cost);
        put_value(rec.ptr(), N_market_value, day->market_value.ptr());
        put_value(rec.ptr(), N_total_value, day->total_value.ptr());
    } else {
        for (PyObject* name : {N_cash, N_transaction_cost, N_market_value, N_total_value})
            put_converted(rec.ptr(), name, account, name);
    }
    py::object fields_map = attr(self, N_ACCOUNT_FIELDS_MAP);
    py::object type = attr(account, N_type);
    py::object extra;
    if (PyDict_Check(fields_map.ptr())) {
        PyObject* found = PyDict_GetItemWithError(fields_map.ptr(), type.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) extra = cv::borrow(found);
    } else {
        extra = py::reinterpret_steal<py::object>(PyObject_GetItem(fields_map.ptr(), type.ptr()));
        if (!extra) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
    }
    if (extra) {
        py::object names = cv::own(PySequence_Fast(extra.ptr(), "account fields must be a sequence"));
        // A list of names may change while its attributes are read: its
        // size is read at each step and the name held, as a for loop does.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names.ptr()); ++i) {
            py::object name = cv::borrow(PySequence_Fast_GET_ITEM(names.ptr(), i));
            put_converted(rec.ptr(), name.ptr(), account, name.ptr());
        }
    }
    return rec;
}

// A new dict of the row's entries (a row must be a mapping), then the
// position's key, symbol and date written over them.
py::object merged_row(PyObject* row, PyObject* order_book_id, PyObject* symbol, PyObject* date) {
    py::object d;
    if (PyDict_CheckExact(row)) {
        d = cv::own(PyDict_Copy(row));
    } else {
        int has_keys = PyObject_HasAttr(row, N_keys);
        if (!has_keys) {
            PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s", Py_TYPE(row)->tp_name);
            throw py::error_already_set();
        }
        d = cv::own(PyDict_New());
        cv::chk(PyDict_Merge(d.ptr(), row, 1));
    }
    put(d.ptr(), N_order_book_id, order_book_id);
    put(d.ptr(), N_symbol, symbol);
    put(d.ptr(), N_date, date);
    return d;
}

py::object position_records(PyObject* self, PyObject* date, PyObject* order_book_id, PyObject* position,
                            bool own_symbol) {
    py::object symbol = own_symbol ? symbol_of(self, order_book_id) : callm(self, N__symbol, order_book_id);
    py::object rows = callm(position, N_output_json);
    if (PyList_Check(rows.ptr())) {
        py::object out = cv::own(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
            py::object row = cv::borrow(PyList_GET_ITEM(rows.ptr(), i));
            py::object d = merged_row(row.ptr(), order_book_id, symbol.ptr(), date);
            cv::chk(PyList_Append(out.ptr(), d.ptr()));
        }
        return out;
    }
    py::object d = merged_row(rows.ptr(), order_book_id, symbol.ptr(), date);
    py::object out = cv::own(PyList_New(1));
    PyList_SET_ITEM(out.ptr(), 0, d.release().ptr());
    return out;
}

py::object trade_record(PyObject* self, PyObject* trade, bool own_symbol) {
    py::object rec = cv::own(PyDict_New());
    for (PyObject* name : {N_datetime, N_trading_datetime}) {
        py::object when = attr(trade, name);
        py::object text = format_datetime(when.ptr());
        put(rec.ptr(), name, text.ptr());
    }
    py::object obid = attr(trade, N_order_book_id);
    put(rec.ptr(), N_order_book_id, obid.ptr());
    py::object symbol = own_symbol ? symbol_of(self, obid.ptr()) : callm(self, N__symbol, obid.ptr());
    put(rec.ptr(), N_symbol, symbol.ptr());
    put_converted(rec.ptr(), N_side, trade, N_side);
    put_converted(rec.ptr(), N_position_effect, trade, N_position_effect);
    for (PyObject* name : {N_exec_id, N_tax, N_commission, N_last_quantity}) {
        py::object v = attr(trade, name);
        put(rec.ptr(), name, v.ptr());
    }
    put_converted(rec.ptr(), N_last_price, trade, N_last_price);
    for (PyObject* name : {N_order_id, N_transaction_cost}) {
        py::object v = attr(trade, name);
        put(rec.ptr(), name, v.ptr());
    }
    return rec;
}

// --- AnalyserMod: start-up and records -----------------------------------------------

PyObject* AnalyserMod_init(PyObject* self, const cv::Args&) {
    set_field(self, N__env, Py_None);
    set_field(self, N__mod_config, Py_None);
    set_field(self, N__enabled, Py_False);
    for (PyObject* name : {N__orders, N__trades, N__total_portfolios}) {
        py::object l = new_list();
        set_field(self, name, l.ptr());
    }
    py::object dd = global(N_defaultdict);
    PyObject* list_type = reinterpret_cast<PyObject*>(&PyList_Type);
    for (PyObject* name : {N__sub_accounts, N__positions}) {
        py::object d = cv::own(PyObject_CallOneArg(dd.ptr(), list_type));
        set_field(self, name, d.ptr());
    }
    Py_RETURN_NONE;
}

PyObject* AnalyserMod_start_up(PyObject* self, const cv::Args& a) {
    set_field(self, N__env, a[0]);
    set_field(self, N__mod_config, a[1]);
    py::object config = field(self, N__mod_config);
    py::object enabled;
    for (PyObject* name : {N_record, N_plot, N_output_file, N_plot_save_file, N_report_save_path}) {
        enabled = attr(config.ptr(), name);
        if (cv::truthy(enabled.ptr())) break;
    }
    set_field(self, N__enabled, enabled.ptr());
    if (!cv::truthy(enabled.ptr())) Py_RETURN_NONE;
    py::object bus = attr(a[0], N_event_bus);
    py::object EVENT = global(N_EVENT);
    const std::pair<PyObject*, PyObject*> table[] = {{N_POST_USER_INIT, N__process_init},
                                                     {N_POST_SETTLEMENT, N__collect_daily},
                                                     {N_TRADE, N__collect_trade},
                                                     {N_ORDER_CREATION_PASS, N__collect_order}};
    for (const auto& row : table) {
        py::object type = attr(EVENT.ptr(), row.first);
        py::object handler = attr(self, row.second);
        callm(bus.ptr(), N_add_listener, type.ptr(), handler.ptr());
    }
    Py_RETURN_NONE;
}

// The portfolio class's own members, taken at the first day's records;
// Portfolio_type stays null when that module cannot be imported.
PyTypeObject* Portfolio_type;
PyObject* D_portfolio[5];  // total_value, market_value, unit_net_value, accounts, units
bool portfolio_looked_up;

// Whether `portfolio` reads its figures as the portfolio class itself does:
// then the day's account values can be read once and summed here.
bool native_figures(PyObject* portfolio) {
    if (!portfolio_looked_up) {
        portfolio_looked_up = true;
        py::object mod = py::reinterpret_steal<py::object>(PyImport_ImportModule("corvane.mod.stock.portfolio"));
        if (!mod) {
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        py::object cls = attr(mod.ptr(), N_Portfolio);
        if (!PyType_Check(cls.ptr())) return false;
        PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
        PyObject* names[] = {N_total_value, N_market_value, N_unit_net_value, N_accounts, N_units};
        for (int i = 0; i < 5; ++i) {
            PyObject* d = _PyType_Lookup(tp, names[i]);
            if (!d) return false;
            D_portfolio[i] = Py_NewRef(d);
        }
        Portfolio_type = reinterpret_cast<PyTypeObject*>(cls.release().ptr());
    }
    if (!Portfolio_type) return false;
    PyTypeObject* tp = Py_TYPE(portfolio);
    if (tp != Portfolio_type) {
        if (!PyType_IsSubtype(tp, Portfolio_type) || tp->tp_getattro != Portfolio_type->tp_getattro) return false;
        PyObject* names[] = {N_total_value, N_market_value, N_unit_net_value, N_accounts, N_units};
        for (int i = 0; i < 5; ++i)
            if (_PyType_Lookup(tp, names[i]) != D_portfolio[i]) return false;
    }
    return true;
}

// The day's figures of a portfolio of the portfolio class: each account's
// market and total values read once, the sums and the unit net value as the
// class's properties compute them (0 + a + b ..., total / units).
bool read_day(PyObject* portfolio, DayValues& day) {
    if (!native_figures(portfolio)) return false;
    py::object accounts = attr(portfolio, N_accounts);
    if (!PyDict_CheckExact(accounts.ptr())) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(accounts.ptr(), &pos, &k, &v))
        day.accounts.push_back({cv::borrow(k), cv::borrow(v), py::object(), py::object()});
    day.accounts_dict = accounts;
    py::object zero = cv::own(PyLong_FromLong(0));
    day.market_value = zero;
    day.total_value = zero;
    for (DayValues::Account& a : day.accounts) {
        a.market_value = attr(a.account.ptr(), N_market_value);
        a.total_value = attr(a.account.ptr(), N_total_value);
    }
    for (const DayValues::Account& a : day.accounts) {
        day.total_value = cv::add(day.total_value.ptr(), a.total_value.ptr());
        day.market_value = cv::add(day.market_value.ptr(), a.market_value.ptr());
    }
    day.units = attr(portfolio, N_units);
    day.unit_net_value = cv::truediv(day.total_value.ptr(), day.units.ptr());
    return true;
}

void collect_daily(PyObject* self, PyObject* date_arg) {
    py::object env = field(self, N__env);
    py::object date = cv::borrow(date_arg);
    if (!cv::truthy(date.ptr())) {
        py::object now = attr(env.ptr(), N_calendar_dt);
        date = callm(now.ptr(), N_date);
    }
    const bool own_p = own_member(self, N__to_portfolio_record, D_portfolio_record);
    const bool own_a = own_member(self, N__to_account_record, D_account_record);
    const bool own_pos = own_member(self, N__to_position_record, D_position_record);
    const bool own_sym = own_member(self, N__symbol, D_symbol);
    py::object portfolio = attr(env.ptr(), N_portfolio);
    DayValues day;
    const bool once = own_p && own_a && read_day(portfolio.ptr(), day);
    py::object prec = own_p ? portfolio_record(self, date.ptr(), portfolio.ptr(), once ? &day : nullptr)
                            : callm(self, N__to_portfolio_record, date.ptr(), portfolio.ptr());
    py::object totals = field(self, N__total_portfolios);
    append(totals.ptr(), prec.ptr());
    py::object subs = field(self, N__sub_accounts);
    py::object per_account = field(self, N__positions);
    auto records = [&](PyObject* name, PyObject* account, const DayValues::Account* values) {
        py::object arec = own_a ? account_record(self, date.ptr(), account, values)
                                : callm(self, N__to_account_record, date.ptr(), account);
        py::object alist = cv::own(PyObject_GetItem(subs.ptr(), name));
        append(alist.ptr(), arec.ptr());
        py::object held = attr(account, N_positions);
        for_items(held.ptr(), [&](PyObject* order_book_id, PyObject* position) {
            py::object recs = own_pos ? position_records(self, date.ptr(), order_book_id, position, own_sym)
                                      : callm(self, N__to_position_record, date.ptr(), order_book_id, position);
            py::object plist = cv::own(PyObject_GetItem(per_account.ptr(), name));
            if (PyList_CheckExact(plist.ptr()) && PyList_CheckExact(recs.ptr())) {
                Py_ssize_t end = PyList_GET_SIZE(plist.ptr());
                cv::chk(PyList_SetSlice(plist.ptr(), end, end, recs.ptr()));
            } else {
                callm(plist.ptr(), N_extend, recs.ptr());
            }
        });
    };
    if (!once) {
        py::object accounts = attr(portfolio.ptr(), N_accounts);
        for_items(accounts.ptr(), [&](PyObject* name, PyObject* account) { records(name, account, nullptr); });
        return;
    }
    for (const DayValues::Account& a : day.accounts) {
        records(a.name.ptr(), a.account.ptr(), &a);
        // As a walk of the dict itself would find.
        if (PyDict_GET_SIZE(day.accounts_dict.ptr()) != static_cast<Py_ssize_t>(day.accounts.size())) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw py::error_already_set();
        }
    }
}

PyObject* AnalyserMod_process_init(PyObject* self, const cv::Args& a) {
    PyObject* event = a[0];
    py::object env = field(self, N__env);
    py::object proxy = attr(env.ptr(), N_data_proxy);
    py::object config = attr(env.ptr(), N_config);
    py::object base = attr(config.ptr(), N_base);
    py::object start = attr(base.ptr(), N_start_date);
    py::object prev = callm(proxy.ptr(), N_get_previous_trading_date, start.ptr());
    // A start on the calendar's first day has no day before it to record:
    // the start day's own record comes with its settlement, once.
    if (prev.is_none()) Py_RETURN_NONE;
    if (own_member(self, N__collect_daily, D_collect_daily))
        collect_daily(self, prev.ptr());
    else
        callm(self, N__collect_daily, event, prev.ptr());
    Py_RETURN_NONE;
}

PyObject* AnalyserMod_collect_daily(PyObject* self, const cv::Args& a) {
    collect_daily(self, a[1]);
    Py_RETURN_NONE;
}

PyObject* AnalyserMod_collect_trade(PyObject* self, const cv::Args& a) {
    py::object trade = attr(a[0], N_trade);
    py::object rec = own_member(self, N__to_trade_record, D_trade_record)
                         ? trade_record(self, trade.ptr(), own_member(self, N__symbol, D_symbol))
                         : callm(self, N__to_trade_record, trade.ptr());
    py::object trades = field(self, N__trades);
    append(trades.ptr(), rec.ptr());
    Py_RETURN_NONE;
}

PyObject* AnalyserMod_collect_order(PyObject* self, const cv::Args& a) {
    py::object order = attr(a[0], N_order);
    py::object orders = field(self, N__orders);
    append(orders.ptr(), order.ptr());
    Py_RETURN_NONE;
}

PyObject* AnalyserMod_symbol(PyObject* self, const cv::Args& a) { return symbol_of(self, a[0]).release().ptr(); }

PyObject* AnalyserMod_safe_convert(PyObject*, const cv::Args& a) { return safe_convert(a[0], a[1]).release().ptr(); }

PyObject* AnalyserMod_to_portfolio_record(PyObject* self, const cv::Args& a) {
    return portfolio_record(self, a[0], a[1]).release().ptr();
}

PyObject* AnalyserMod_to_account_record(PyObject* self, const cv::Args& a) {
    return account_record(self, a[0], a[1]).release().ptr();
}

PyObject* AnalyserMod_to_position_record(PyObject* self, const cv::Args& a) {
    return position_records(self, a[0], a[1], a[2], own_member(self, N__symbol, D_symbol)).release().ptr();
}

PyObject* AnalyserMod_to_trade_record(PyObject* self, const cv::Args& a) {
    return trade_record(self, a[0], own_member(self, N__symbol, D_symbol)).release().ptr();
}

// --- AnalyserMod: tear-down ----------------------------------------------------------

// The summary keys and the calculator's measure keys behind them, in the
// summary's order; the white list is the measure keys in batch order.
const char* const SUMMARY_MEASURES[][2] = {
    {"alpha", "alpha"},
    {"beta", "beta"},
    {"sharpe", "sharpe_ratio"},
    {"information_ratio", "information_ratio"},
    {"downside_risk", "downside_risk"},
    {"tracking_error", "tracking_error"},
    {"sortino", "sortino"},
    {"volatility", "volatility"},
    {"max_drawdown", "max_drawdown"},
    {"annualized_returns", "annual_yield"},
    {"benchmark_total_returns", "benchmark_yield"},
    {"benchmark_annualized_returns", "benchmark_annual_yield"},
};
const char* const WHITE_LIST[] = {"alpha",          "beta",          "sharpe_ratio", "information_ratio",
                                  "max_drawdown",   "sortino",       "tracking_error", "downside_risk",
                                  "volatility",     "annual_yield",  "benchmark_yield", "benchmark_annual_yield"};

py::object G(const char* name) { return global(cv::intern(name)); }

bool has_column(const py::object& table, const char* name) {
    return cv::chk(PySequence_Contains(table.attr("columns").ptr(), py::str(name).ptr())) != 0;
}

// The table's `date` column as timestamps, made the index and sorted.
py::object by_date(const py::object& pd, py::object table) {
    table[py::str("date")] = pd.attr("to_datetime")(table[py::str("date")]);
    return table.attr("set_index")("date").attr("sort_index")();
}

py::object frame(const py::object& pd, py::handle records) { return pd.attr("DataFrame")(records); }

// The records' columns, keys in the order first met and NaN where a record
// lacks one, as pandas builds a table from a list of dicts; false (nothing
// built) unless every record is a plain dict with plain string keys, which
// read without calling back into Python.
// hot path (tear-down tables): raw references, the walk calls nothing in Python
bool columns_of(PyObject* records, PyObject* nan, py::dict& columns, Py_ssize_t& rows) {
    if (!PyList_CheckExact(records) || PyList_GET_SIZE(records) == 0) return false;
    rows = PyList_GET_SIZE(records);
    for (Py_ssize_t i = 0; i < rows; ++i) {
        PyObject* rec = PyList_GET_ITEM(records, i);
        if (!PyDict_CheckExact(rec)) return false;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(rec, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k)) return false;
            PyObject* col = PyDict_GetItemWithError(columns.ptr(), k);
            if (!col) {
                if (PyErr_Occurred()) throw py::error_already_set();
                py::object fresh = cv::own(PyList_New(i));
                for (Py_ssize_t j = 0; j < i; ++j) PyList_SET_ITEM(fresh.ptr(), j, Py_NewRef(nan));
                put(columns.ptr(), k, fresh.ptr());
                col = fresh.ptr();
            }
            cv::chk(PyList_Append(col, v));
        }
        pos = 0;
        while (PyDict_Next(columns.ptr(), &pos, &k, &v))
            if (PyList_GET_SIZE(v) <= i) cv::chk(PyList_Append(v, nan));
    }
    return PyDict_GET_SIZE(columns.ptr()) > 0;
}

// The records as a table indexed by their `date` entries as timestamps,
// sorted; with `required` false a table without dates stays unindexed. From
// plain records the index is made once from the dates themselves, and a
// table already in date order is not sorted again.
py::object dated_table(const py::object& pd, py::handle records, bool required) {
    py::dict columns;
    Py_ssize_t rows = 0;
    py::object nan = G("np").attr("nan");
    if (columns_of(records.ptr(), nan.ptr(), columns, rows)) {
        py::str key("date");
        PyObject* dates = PyDict_GetItemWithError(columns.ptr(), key.ptr());
        if (!dates && PyErr_Occurred()) throw py::error_already_set();
        if (dates) {
            py::object values = cv::borrow(dates);
            cv::chk(PyDict_DelItem(columns.ptr(), key.ptr()));
            py::object index = pd.attr("DatetimeIndex")(pd.attr("to_datetime")(values), py::arg("name") = key);
            py::object table = pd.attr("DataFrame")(columns, py::arg("index") = index);
            if (cv::truthy(index.attr("is_monotonic_increasing").ptr())) return table;
            return table.attr("sort_index")();
        }
        if (!required) return pd.attr("DataFrame")(columns);
    }
    py::object table = frame(pd, records);
    if (required || has_column(table, "date")) table = by_date(pd, table);
    return table;
}

// The benchmark's closes with its unit net value; a benchmark without
// prices gives an empty table of the same columns and one warning, so the
// rest of the result is still produced.
py::object benchmark_table(const py::object& pd, const py::object& calc, const py::object& code,
                           const py::object& first, const py::object& last) {
    py::list codes;
    codes.append(code);
    py::list fields;
    fields.append(py::str("close"));
    py::object prices = calc.attr("hq_api")(codes, py::arg("start_date") = first, py::arg("end_date") = last,
                                            py::arg("fields") = fields);
    py::object table = py::reinterpret_steal<py::object>(PyObject_GetItem(prices.ptr(), code.ptr()));
    if (!table) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    if (table && !cv::truthy(table.attr("empty").ptr())) {
        py::object close = table[py::str("close")];
        table[py::str("unit_net_value")] = close / close.attr("iloc")[py::int_(0)];
        return table;
    }
    py::object system_log = cv::import_from("ltengine.utils.logger", "system_log");
    py::object text = py::str("benchmark {} has no prices from {} to {}; its table is left empty")
                          .attr("format")(code, first, last);
    system_log.attr("warn")(text);
    py::list columns;
    columns.append(py::str("close"));
    columns.append(py::str("unit_net_value"));
    return pd.attr("DataFrame")(py::arg("columns") = columns);
}

// pickle.dump into a new file beside the target, then renamed over it: a
// dump that fails leaves the previous file as it was. The new file is
// created with the mode a plain open() would give it (the target's own mode
// when it exists).
void write_result(const py::object& result, const py::object& output_file) {
    py::object os = G("os");
    py::object pickle = G("pickle");
    py::object path = os.attr("fspath")(output_file);
    py::object folder = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(path));
    py::object prefix = py::str(".{}.").attr("format")(os.attr("path").attr("basename")(path));
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    if (py::hasattr(os, "O_BINARY")) flags = flags | os.attr("O_BINARY");
    py::object tmp, fd;
    for (int attempt = 0;; ++attempt) {
        py::object token = os.attr("urandom")(6).attr("hex")();
        tmp = os.attr("path").attr("join")(folder, py::str("{}{}.tmp").attr("format")(prefix, token));
        try {
            fd = os.attr("open")(tmp, flags, 0666);
            break;
        } catch (py::error_already_set& e) {
            if (attempt < 16 && e.matches(PyExc_FileExistsError)) continue;
            throw;
        }
    }
    try {
        py::object f = os.attr("fdopen")(fd, "wb");
        try {
            pickle.attr("dump")(result, f);
        } catch (py::error_already_set&) {
            py::error_scope keep;  // the dump's error stays the one raised
            try {
                f.attr("close")();
            } catch (py::error_already_set&) {
            }
            throw;
        }
        f.attr("close")();
        if (cv::truthy(os.attr("path").attr("exists")(path).ptr())) {
            py::object st = os.attr("stat")(path);
            os.attr("chmod")(tmp, st.attr("st_mode").attr("__and__")(07777));
        }
        os.attr("replace")(tmp, path);
    } catch (py::error_already_set&) {
        py::error_scope keep;
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

// `from .<module> import <name>`, relative to this module's package.
py::object import_sibling(const char* module, const char* name) {
    py::object fromlist = py::make_tuple(py::str(name));
    py::object mod = cv::own(PyImport_ImportModuleLevel(module, M_dict, nullptr, fromlist.ptr(), 1));
    py::object fn = py::reinterpret_steal<py::object>(PyObject_GetAttrString(mod.ptr(), name));
    if (!fn) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        py::object modname = mod.attr("__name__");
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U'", name, modname.ptr());
        throw py::error_already_set();
    }
    return fn;
}

// SIGINT and SIGTERM wait while the outputs are moved into place (and while
// a staging folder is removed): a signal then arrives after the move, never
// in the middle of it.
class SignalsHeld {
public:
    SignalsHeld() {
#ifndef _WIN32
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        held_ = pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
#endif
    }
    ~SignalsHeld() {
#ifndef _WIN32
        if (held_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
#endif
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
#ifndef _WIN32
    sigset_t old_;
    bool held_ = false;
#endif
};

// One output of the run: where it goes, where it is written first, and
// where the previous one is kept until the new ones are all in place.
struct Output {
    py::object target, staged, old;
    bool placed = false;
};

// Writes the result file, the report folder and the plot into a fresh
// folder beside each target, then moves them all into place: the targets
// always hold the outputs of one run. A write that fails or is interrupted
// leaves the previous outputs whole and no staging folder behind.
void write_outputs(const py::object& result, const py::object& mod_config) {
    py::object os = G("os");
    py::object ospath = os.attr("path");
    py::object output_file = mod_config.attr("output_file");
    py::object report_path = mod_config.attr("report_save_path");
    py::object plot = mod_config.attr("plot");
    py::object plot_file = mod_config.attr("plot_save_file");
    const bool want_result = cv::truthy(output_file.ptr()), want_report = cv::truthy(report_path.ptr());
    const bool want_plot_file = cv::truthy(plot_file.ptr()), want_plot = cv::truthy(plot.ptr()) || want_plot_file;
    if (!want_result && !want_report && !want_plot) return;

    py::object shutil = py::module_::import("shutil");
    py::object tempfile = py::module_::import("tempfile");
    py::dict folders;  // parent folder -> its staging folder
    std::vector<Output> outputs;
    // A missing folder fails the write of a file, as a plain open would; the
    // report renderer makes the folders of its own.
    auto stage = [&](const py::object& target, bool make_parent) -> py::object {
        Output out;
        out.target = ospath.attr("abspath")(os.attr("fspath")(target));
        py::object parent = ospath.attr("dirname")(out.target);
        if (!folders.contains(parent)) {
            if (make_parent) os.attr("makedirs")(parent, py::arg("exist_ok") = true);
            folders[parent] = tempfile.attr("mkdtemp")(py::arg("prefix") = ".output-", py::arg("suffix") = ".tmp",
                                                       py::arg("dir") = parent);
        }
        py::object folder = folders[parent];
        py::object name = ospath.attr("basename")(out.target);
        out.staged = ospath.attr("join")(folder, name);
        out.old = ospath.attr("join")(folder, py::str(".previous-{}").attr("format")(outputs.size()));
        outputs.push_back(out);
        return out.staged;
    };
    auto remove_folders = [&]() {
        for (auto item : folders) shutil.attr("rmtree")(item.second, py::arg("ignore_errors") = true);
    };
    try {
        py::object staged_result, staged_report, staged_plot = py::none();
        if (want_result) staged_result = stage(output_file, false);
        if (want_report) staged_report = stage(report_path, true);
        if (want_plot_file) staged_plot = stage(plot_file, false);
        if (want_result) write_result(result, staged_result);
        if (want_report) import_sibling("report", "generate_report")(result, staged_report);
        if (want_plot) import_sibling("plot", "plot_result")(result, plot, staged_plot);
    } catch (py::error_already_set&) {
        py::error_scope keep;  // the write's error stays the one raised
        SignalsHeld hold;
        try {
            remove_folders();
        } catch (py::error_already_set&) {
        }
        throw;
    }

    SignalsHeld hold;
    try {
        for (auto& out : outputs) {
            // A renderer that wrote nothing leaves the target as it is.
            if (!cv::truthy(ospath.attr("lexists")(out.staged).ptr())) continue;
            if (cv::truthy(ospath.attr("lexists")(out.target).ptr())) {
                // A file keeps its mode, as a file written in place would.
                if (cv::truthy(ospath.attr("isfile")(out.target).ptr()) &&
                    cv::truthy(ospath.attr("isfile")(out.staged).ptr())) {
                    py::object st = os.attr("stat")(out.target);
                    os.attr("chmod")(out.staged, st.attr("st_mode").attr("__and__")(07777));
                }
                os.attr("rename")(out.target, out.old);
            } else {
                out.old = py::none();
            }
            out.placed = true;
            os.attr("rename")(out.staged, out.target);
        }
    } catch (py::error_already_set&) {
        py::error_scope keep;
        // Back as it was: the new outputs leave, the previous ones return.
        for (auto it = outputs.rbegin(); it != outputs.rend(); ++it) {
            if (!it->placed) continue;
            try {
                if (!cv::truthy(ospath.attr("lexists")(it->staged).ptr()))
                    os.attr("rename")(it->target, it->staged);
                if (!it->old.is_none() && cv::truthy(ospath.attr("lexists")(it->old).ptr()))
                    os.attr("rename")(it->old, it->target);
            } catch (py::error_already_set&) {
            }
        }
        try {
            remove_folders();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    remove_folders();
}

PyObject* AnalyserMod_tear_down(PyObject* self, const cv::Args& a) {
    py::object success = G("EXIT_CODE").attr("EXIT_SUCCESS");
    if (cv::chk(PyObject_RichCompareBool(a[0], success.ptr(), Py_NE))) Py_RETURN_NONE;
    if (!cv::truthy(field(self, N__enabled).ptr())) Py_RETURN_NONE;
    py::object totals = field(self, N__total_portfolios);
    if (PyObject_Size(totals.ptr()) == 0) Py_RETURN_NONE;
    if (PyErr_Occurred()) throw py::error_already_set();

    py::object os = G("os"), pd = G("pd"), np = G("np");
    py::object env = field(self, N__env);
    py::object base = env.attr("config").attr("base");

    py::dict summary;
    py::object strategy_file = base.attr("strategy_file");
    py::object file_name = os.attr("path").attr("basename")(strategy_file);
    summary["strategy_name"] = file_name.attr("split")(".")[py::int_(0)];
    summary["start_date"] = base.attr("start_date").attr("strftime")("%Y-%m-%d");
    summary["end_date"] = base.attr("end_date").attr("strftime")("%Y-%m-%d");
    summary["strategy_file"] = strategy_file;
    summary["run_type"] = base.attr("run_type").attr("value");
    py::object benchmark = base.attr("benchmark");
    summary["benchmark"] = benchmark;
    for_items(base.attr("accounts").ptr(), [&](PyObject* k, PyObject* v) { put(summary.ptr(), k, v); });

    py::object calc = G("get_ratiometer")(base.attr("stock_market"));
    py::object code = cv::truthy(benchmark.ptr()) ? benchmark : py::object(calc.attr("default_index"));

    py::list value_list;
    for (py::handle rec : totals) {
        py::object day = rec[py::str("date")].attr("strftime")("%Y%m%d");
        value_list.append(py::make_tuple(day, rec[py::str("total_value")]));
    }
    py::object first = value_list[0].cast<py::tuple>()[0];
    py::object last = value_list[py::len(value_list) - 1].cast<py::tuple>()[0];
    calc.attr("load")(first, last, benchmark);
    py::list white;
    for (const char* k : WHITE_LIST) white.append(py::str(k));
    py::object batch = calc.attr("batchMeasure")(value_list, py::arg("white_list") = white);
    py::object flag, results;
    {
        py::object seq = cv::own(PySequence_Tuple(batch.ptr()));
        if (PyTuple_GET_SIZE(seq.ptr()) != 2) {
            PyErr_Format(PyExc_ValueError, PyTuple_GET_SIZE(seq.ptr()) < 2
                                               ? "not enough values to unpack (expected 2, got %zd)"
                                               : "too many values to unpack (expected 2)",
                         PyTuple_GET_SIZE(seq.ptr()));
            throw py::error_already_set();
        }
        flag = seq.cast<py::tuple>()[0];
        results = seq.cast<py::tuple>()[1];
    }
    py::object measures = py::dict();
    if (cv::truthy(flag.ptr())) measures = results.attr("get")(code, py::dict());
    py::object nan = np.attr("nan");
    py::dict known;  // the measures that have a value; the rest read as NaN
    for_items(measures.ptr(), [&](PyObject* k, PyObject* v) {
        if (v != Py_None) put(known.ptr(), k, v);
    });
    py::dict measure_part;
    for (const auto& row : SUMMARY_MEASURES) {
        PyObject* v = PyDict_GetItemString(known.ptr(), row[1]);
        measure_part[row[0]] = safe_convert(v ? v : nan.ptr(), I_4);
    }
    summary.attr("update")(measure_part);
    py::object portfolio = env.attr("portfolio");
    py::dict portfolio_part;
    for (const char* name : {"total_value", "cash", "total_returns", "unit_net_value"})
        portfolio_part[name] = safe_convert(portfolio.attr(name).ptr(), I_4);
    portfolio_part["units"] = portfolio.attr("units");
    summary.attr("update")(portfolio_part);

    py::object trades = frame(pd, field(self, N__trades));
    if (has_column(trades, "datetime")) trades = trades.attr("set_index")("datetime");
    py::object portfolio_table = dated_table(pd, totals, true);

    py::dict result;
    result["summary"] = summary;
    result["trades"] = trades;
    result["portfolio"] = portfolio_table;
    result["benchmark_portfolio"] = benchmark_table(pd, calc, code, first, last);

    py::object store = env.attr("plot_store");
    if (!store.is_none()) {
        py::object plots = env.attr("get_plot_store")().attr("get_plots")();
        py::dict rows;  // date -> row, in the order the dates are first met
        for_items(plots.ptr(), [&](PyObject* series, PyObject* values) {
            for_items(values, [&](PyObject* day, PyObject* value) {
                PyObject* row = PyDict_GetItemWithError(rows.ptr(), day);
                if (!row && PyErr_Occurred()) throw py::error_already_set();
                py::object r = row ? cv::borrow(row) : py::object(py::dict());
                if (!row) put(rows.ptr(), day, r.ptr());
                put(r.ptr(), series, value);
                put(r.ptr(), N_date, day);
            });
        });
        py::object table = frame(pd, py::list(rows.attr("values")()));
        // A store without values gives the table of an empty list.
        if (has_column(table, "date")) table = by_date(pd, table);
        result["plots"] = table;
    }

    py::object subs = field(self, N__sub_accounts);
    py::object held = field(self, N__positions);
    for_items(portfolio.attr("accounts").ptr(), [&](PyObject* name, PyObject*) {
        py::object lower = py::handle(name).attr("lower")();
        py::object account_table = dated_table(pd, py::handle(subs)[py::handle(name)], true);
        result[py::str("{}_account").attr("format")(lower)] = account_table;
        py::object position_table = dated_table(pd, py::handle(held)[py::handle(name)], false);
        result[py::str("{}_positions").attr("format")(lower)] = position_table;
    });

    write_outputs(result, field(self, N__mod_config));
    return result.release().ptr();
}

using cv::keep;

}  // namespace

// --- module --------------------------------------------------------------------------

CV_MODULE(mod, m) {
    M_dict = keep(cv::borrow(PyModule_GetDict(m.ptr())));
    m.attr("six") = py::module_::import("six");
    m.attr("os") = py::module_::import("os");
    m.attr("pickle") = py::module_::import("pickle");
    py::object np = py::module_::import("numpy");
    m.attr("np") = np;
    m.attr("pd") = py::module_::import("pandas");
    m.attr("defaultdict") = cv::import_from("collections", "defaultdict");
    py::object Enum = cv::import_from("enum", "Enum");
    m.attr("Enum") = Enum;
    m.attr("EXIT_CODE") = cv::import_from("ltengine.const", "EXIT_CODE");
    py::object account_types = cv::import_from("ltengine.const", "DEFAULT_ACCOUNT_TYPE");
    m.attr("DEFAULT_ACCOUNT_TYPE") = account_types;
    m.attr("EVENT") = cv::import_from("ltengine.events", "EVENT");
    py::object base = cv::import_from("ltengine.interface", "AbstractMod");
    m.attr("AbstractMod") = base;
    m.attr("get_ratiometer") =
        cv::import_from("corvane.mod.loomtide.modules.qdcelery_utils.holdingkit", "get_ratiometer");

    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    Enum_type = keep(Enum);
    builtin_round = keep(py::module_::import("builtins").attr("round"));
    np_float32 = keep(np.attr("float32"));
    np_float16 = keep(np.attr("float16"));
#define INTERN(n) N_##n = cv::intern(#n);
    NAMES(INTERN)
#undef INTERN
    S_dt_format = cv::intern("%Y-%m-%d %H:%M:%S");
    dt_strftime = _PyType_Lookup(PyDateTimeAPI->DateTimeType, N_strftime);
    if (!dt_strftime) throw py::value_error("datetime.strftime");
    Py_INCREF(dt_strftime);
    I_4 = keep(cv::int_(4));
    I_6 = keep(cv::int_(6));

    py::dict fields_map;
    py::list stock_fields, future_fields;
    stock_fields.append(py::str("dividend_receivable"));
    for (const char* f : {"holding_pnl", "realized_pnl", "daily_pnl", "margin"}) future_fields.append(py::str(f));
    fields_map[account_types.attr("STOCK").attr("name")] = stock_fields;
    fields_map[account_types.attr("FUTURE").attr("name")] = future_fields;

    cv::ClassDef cls("AnalyserMod");
    cls.base(base)
        .attr("ACCOUNT_FIELDS_MAP", fields_map)
        .def<AnalyserMod_init>("__init__", "($self, /)")
        .def<AnalyserMod_start_up>("start_up", "($self, env, mod_config)")
        .def<AnalyserMod_process_init>("_process_init", "($self, event)")
        .def<AnalyserMod_collect_daily>("_collect_daily", "($self, event, date=None)")
        .def<AnalyserMod_collect_trade>("_collect_trade", "($self, event)")
        .def<AnalyserMod_collect_order>("_collect_order", "($self, event)")
        .def<AnalyserMod_symbol>("_symbol", "($self, order_book_id)")
        .def_staticmethod<AnalyserMod_safe_convert>("_safe_convert", "(value, ndigits=4)")
        .def<AnalyserMod_to_portfolio_record>("_to_portfolio_record", "($self, date, portfolio)")
        .def<AnalyserMod_to_account_record>("_to_account_record", "($self, date, account)")
        .def<AnalyserMod_to_position_record>("_to_position_record", "($self, date, order_book_id, position)")
        .def<AnalyserMod_to_trade_record>("_to_trade_record", "($self, trade)")
        .def<AnalyserMod_tear_down>("tear_down", "($self, code, exception=None)");
    py::object built = cls.build(m);
    AnalyserMod = keep(built);
    auto own = [&](const char* name) {
        PyObject* d = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(AnalyserMod), cv::intern(name));
        if (!d) throw py::value_error(name);
        return Py_NewRef(d);
    };
    D_symbol = own("_symbol");
    D_portfolio_record = own("_to_portfolio_record");
    D_account_record = own("_to_account_record");
    D_position_record = own("_to_position_record");
    D_trade_record = own("_to_trade_record");
    D_collect_daily = own("_collect_daily");
    m.attr("AnalyserMod") = cv::borrow(AnalyserMod);
}
