// corvane.mod.stock.data.quickfeed: the historical data source over the
// local stores (bars, calendar, dividends, extra tables, instruments), one
// per process.
#include "cv/cv.hpp"
#include "cv/timeconv.hpp"
#include "cv/kwstack.hpp"
#include "cv/thunks.hpp"

#include <datetime.h>

#include <algorithm>
#include <string>
#include <cstdint>
#include <vector>

namespace py = pybind11;

namespace {

// --- module state and interned names -------------------------------------------------

constexpr int64_t DAY_NS = 86400LL * 1000000000LL;
// The int64 value numpy and pandas use for not-a-time. normal_day tests for it before it divides
// by DAY_NS, because rounding it down to a whole day would leave the int64 range.
constexpr int64_t NAT = INT64_MIN;

PyObject* g_globals;  // the module's dict: names are looked up when used
// The constants from here to g_enum_meta are filled in while the module loads and are never
// released here, so the functions may pass them as plain borrowed pointers.
PyObject* g_nan;
PyObject* g_zero;
PyObject* g_one;
PyObject* g_1d;
PyObject* g_m;
PyObject* g_d;
PyObject* g_minus_one;
PyObject* g_enum;       // enum.Enum
PyObject* g_enum_meta;  // enum.EnumMeta

// Interned names.
PyObject *N__instance, *N___new__, *N__init, *N__path, *N__trading_dates, *N__frequncy_bars, *N__frequncy_dt_normal,
    *N__dividends, *N__frequncy_loader, *N__extra_reader, *N__instruments, *N__instruments_dict, *N_instrument_dict,
    *N_instruments_df, *N_get, *N_type, *N_value, *N_order_book_id, *N_get_bar, *N_get_bars, *N_fields, *N_history,
    *N_get_trading_calendar, *N_get_all_instruments, *N_date, *N_replace, *N_hour, *N_minute, *N_second,
    *N_microsecond, *N_nanosecond, *N_asi8, *N_normalize, *N_settle, *N_prev_settle, *N_close, *N_is_st,
    *N_is_paused, *N_get_pre_trade_date, *N_get_after_trade_date, *N_get_dividends_with_ex_date,
    *N_get_splits_with_ex_date, *N_get_stock_dividends_with_ex_date, *N_split_ratio, *N_dividend_ratio,
    *N_account_type, *N_margin, *N_underlying_symbol, *N_index, *N_data, *N_include_now, *N_fq_date, *N_astype,
    *N_pop, *N_dtype, *N_str, *N_startswith, *N_underlying, *N___dict__, *N_listed_date, *N_de_listed_date,
    *N_values, *N_isin, *N_search, *N_group, *N_compile, *N_get_close_price, *N_get_settle_price, *N_history_bars,
    *N_date_range_bars, *N_now, *N_today, *N_append, *N_REPO;
// Interned texts.
PyObject* g_unicode_kind;  // "<U", the dtype kind of text arrays
PyObject* g_float64;
PyObject* g_datetime64_ns;
PyObject* g_far_future_text;  // "2200-01-01 00:00:00"
// The five rough types, and their store keys for the units "d" and "m".
PyObject* s_futures;
PyObject* s_option;
PyObject* s_fund;
PyObject* s_repo;
PyObject* s_stock;
// First index: stock, futures, fund, repo, option; second index: 0 for "d", 1 for "m". init_names
// fills the table in this order and store_key reads it with its own list of the five types, so the
// two lists must stay in step.
PyObject* g_keys[5][2];

PyObject* I(const char* s) { return cv::intern(s); }

// get_futures_info: its keys and the instrument attributes they hold.
constexpr const char* FUTURES_INFO[][2] = {{"symbol", "futures_variety_code"}, {"name", "futures_variety_name"},
                                           {"commission", "transaction_fee"},  {"margin_rate", "margin"},
                                           {"contract_multiplier", "contract_multiplier"},
                                           {"exchange", "exchange"},           {"unit", "min_price_change"}};
// Must equal the number of rows in FUTURES_INFO: it sizes the two arrays below and bounds the
// loops over them.
constexpr int NFUTURES_INFO = 7;
PyObject* FUTURES_INFO_KEY[NFUTURES_INFO];
PyObject* FUTURES_INFO_ATTR[NFUTURES_INFO];

// Runs first in the module body, since the functions use these pointers without testing them for
// null.
void init_names() {
// Derives the variable and its text from one word, so they cannot drift apart: N(get) sets N_get
// to "get", and N(_path) sets N__path to "_path". A name missing from the list below would leave
// its pointer null.
#define N(x) N_##x = I(#x)
    N(_instance); N(__new__); N(_init); N(_path); N(_trading_dates); N(_frequncy_bars); N(_frequncy_dt_normal);
    N(_dividends); N(_frequncy_loader); N(_extra_reader); N(_instruments); N(_instruments_dict); N(instrument_dict);
    N(instruments_df); N(get); N(type); N(value); N(order_book_id); N(get_bar); N(get_bars); N(fields); N(history);
    N(get_trading_calendar); N(get_all_instruments); N(date); N(replace); N(hour); N(minute); N(second);
    N(microsecond); N(nanosecond); N(asi8); N(normalize); N(settle); N(prev_settle); N(close); N(is_st);
    N(is_paused); N(get_pre_trade_date); N(get_after_trade_date); N(get_dividends_with_ex_date);
    N(get_splits_with_ex_date); N(get_stock_dividends_with_ex_date); N(split_ratio); N(dividend_ratio);
    N(account_type); N(margin); N(underlying_symbol); N(index); N(data); N(include_now); N(fq_date); N(astype);
    N(pop); N(dtype); N(str); N(startswith); N(underlying); N(__dict__); N(listed_date); N(de_listed_date);
    N(values); N(isin); N(search); N(group); N(compile); N(get_close_price); N(get_settle_price); N(history_bars);
    N(date_range_bars); N(now); N(today); N(append); N(REPO);
#undef N
    g_unicode_kind = I("<U");
    g_float64 = I("float64");
    g_datetime64_ns = I("datetime64[ns]");
    g_1d = I("1d");
    g_m = I("m");
    g_d = I("d");
    s_futures = I("futures");
    s_option = I("option");
    s_fund = I("fund");
    s_repo = I("repo");
    s_stock = I("stock");
    g_far_future_text = I("2200-01-01 00:00:00");
    {
        // The same order as the list in store_key: row 0 becomes "stock_d" and "stock_m", row 4
        // "option_d" and "option_m".
        const char* types[] = {"stock", "futures", "fund", "repo", "option"};
        for (int t = 0; t < 5; ++t) {
            g_keys[t][0] = cv::intern((std::string(types[t]) + "_d").c_str());
            g_keys[t][1] = cv::intern((std::string(types[t]) + "_m").c_str());
        }
    }
    for (int i = 0; i < NFUTURES_INFO; ++i) {
        FUTURES_INFO_KEY[i] = I(FUTURES_INFO[i][0]);
        FUTURES_INFO_ATTR[i] = I(FUTURES_INFO[i][1]);
    }
}

// --- small call helpers --------------------------------------------------------------

py::object getattr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }

// Reads the name from the module's dict at each use, so a name such as pd or os that is rebound in
// the module takes effect at the next call.
py::object global(const char* name) { return cv::module_global(g_globals, name); }

// The arguments are raw pointers whose owners must outlive the call. Temporaries such as
// ns_of(dt).ptr() qualify, because C++ destroys them only at the end of the full expression.
template <typename... A>
py::object callm(PyObject* obj, PyObject* name, A... args) {
    return cv::call_named(obj, name, args...);
}

template <typename... A>
py::object call(PyObject* fn, A... args) {
    return cv::call_fn(fn, args...);
}

// A dict's entry, or None (dict.get).
py::object dict_get(PyObject* d, PyObject* key) {
    // Only an exact dict takes the direct path; a subclass or another mapping is asked through its
    // own get method, which it may have overridden.
    if (PyDict_CheckExact(d)) {
        PyObject* v = PyDict_GetItemWithError(d, key);
        // A null result means either a missing key or a failed hash or comparison, and only the
        // pending error tells them apart. Without this test a failure would pass for a missing
        // entry.
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return cv::borrow(v ? v : Py_None);
    }
    return callm(d, N_get, key);
}

// `a == a` by the interpreter's rules (NaN is not equal to itself; an
// identical object still asks its __eq__).
bool self_equal(PyObject* a) {
    // PyObject_RichCompareBool would answer true for an identical object without calling __eq__,
    // and a NaN price would then count as present in close_price.
    py::object r = cv::own(PyObject_RichCompare(a, a, Py_EQ));
    return cv::truthy(r.ptr());
}

py::object ns_of(PyObject* t) { return cv::own(cv::timestamp_value(t)); }

int64_t as_i64(PyObject* v) {
    int64_t x = PyLong_AsLongLong(v);
    // -1 is both a valid value and the error mark of PyLong_AsLongLong, so the pending error
    // decides.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

py::object timestamp(PyObject* t) { return call(global("pd").attr("Timestamp").ptr(), t); }

// Calls fn through the vectorcall protocol with borrowed arguments. Keyword values follow the
// positional ones and their names go into a tuple in the same order: args {a, b} with kw {{k, v}}
// give the stack [null, a, b, v], a count of 2 and the names (k,).
py::object kwcall(PyObject* fn, std::vector<PyObject*> args, std::vector<std::pair<PyObject*, PyObject*>> kw) {
    // Slot 0 stays free in front of the arguments. PY_VECTORCALL_ARGUMENTS_OFFSET tells the callee
    // that it may overwrite that slot for a while, for example to put a bound method's self there
    // without copying the stack.
    std::vector<PyObject*> stack(1);
    for (PyObject* a : args) stack.push_back(a);
    py::tuple names(kw.size());
    for (size_t i = 0; i < kw.size(); ++i) {
        // PyTuple_SET_ITEM takes over a reference, hence the new one; the names in kw are only
        // borrowed.
        PyTuple_SET_ITEM(names.ptr(), i, Py_NewRef(kw[i].first));
        stack.push_back(kw[i].second);
    }
    return cv::own(PyObject_Vectorcall(fn, stack.data() + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       kw.empty() ? nullptr : names.ptr()));
}

// ts.replace(hour=h, minute=m[, second=0, microsecond=0, nanosecond=0])
py::object at_time(PyObject* ts, int hour, int minute, bool whole_minute = false) {
    // Unless whole_minute is set, the smaller units of ts survive: 10:20:45 moved to 15:30 becomes
    // 15:30:45, and 15:30:00 only with whole_minute.
    py::object fn = getattr(ts, N_replace);
    py::int_ h(hour), m(minute);
    std::vector<std::pair<PyObject*, PyObject*>> kw = {{N_hour, h.ptr()}, {N_minute, m.ptr()}};
    if (whole_minute) {
        kw.push_back({N_second, g_zero});
        kw.push_back({N_microsecond, g_zero});
        kw.push_back({N_nanosecond, g_zero});
    }
    return kwcall(fn.ptr(), {}, kw);
}

// --- normalisers ---------------------------------------------------------------------

bool naive_fast(PyObject* t) {
    // An exact int already counts nanoseconds. CheckExact keeps bool out, which then takes the
    // pandas route in normal_day.
    if (PyLong_CheckExact(t)) return true;
    // Looked up once and held for the life of the process, so the type test costs no attribute
    // lookup on later calls.
    static PyObject* ts_type = nullptr;
    if (!ts_type) ts_type = py::object(global("pd").attr("Timestamp")).release().ptr();
    return PyDateTime_Check(t) && !PyObject_TypeCheck(t, reinterpret_cast<PyTypeObject*>(ts_type)) &&
           !reinterpret_cast<PyDateTime_DateTime*>(t)->hastzinfo;
}

// Gives midnight of t's day as int64 nanoseconds, the key under which flag_of asks for daily bars.
// Ints and plain naive datetimes are handled with integer arithmetic; pandas timestamps,
// zone-aware datetimes and everything else go through pd.Timestamp.
PyObject* normal_day(PyObject*, PyObject* t) {
    CV_TRY
    if (naive_fast(t)) {
        py::object v = ns_of(t);
        int64_t x = as_i64(v.ptr());
        // pd.NaT is a datetime without zone info and no pd.Timestamp, so it comes along this path
        // as well and keeps its value.
        if (x == NAT) return v.release().ptr();
        // Rounds down, while C++ division rounds toward zero. For x = -1 the quotient is 0 and the
        // remainder negative, so the day is -1, which is 1969-12-31; without the correction,
        // moments before 1970 would land on the following day.
        int64_t day = x / DAY_NS - (x % DAY_NS < 0 ? 1 : 0);
        return PyLong_FromLongLong(day * DAY_NS);
    }
    py::object ts = timestamp(t);
    // Not-a-time has no day; its value is the smallest int64.
    if (ts.ptr() == global("pd").attr("NaT").ptr()) return getattr(ts.ptr(), N_value).release().ptr();
    // For a zone-aware moment, normalize finds midnight in its own zone and value gives that
    // midnight in UTC. Dividing the nanoseconds by DAY_NS would find UTC midnight instead.
    return getattr(callm(ts.ptr(), N_normalize).ptr(), N_value).release().ptr();
    CV_CATCH(nullptr)
}

// Minutes and ticks keep their full precision, so one function serves both the "m" and the "t"
// normaliser.
PyObject* normal_instant(PyObject*, PyObject* t) { return cv::timestamp_value(t); }

// The normalisers stand for functions made in _init; their thunks and
// signatures are set when the module loads.
PyMethodDef normal_day_def = {"_normal_d", nullptr, METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef normal_minute_def = {"_normal_m", nullptr, METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef normal_tick_def = {"_normal_t", nullptr, METH_FASTCALL | METH_KEYWORDS, nullptr};

// --- store selection -----------------------------------------------------------------

// [m.value for m in collection]. A frozenset of enumeration members gives
// the same list every time, so it is kept for that very collection object;
// any other collection is walked on every call.
struct ValueList {
    // The collection that values was built from, held by a strong reference so that its address
    // cannot be taken by another object while it is compared by identity. Null means the list may
    // be out of date and is rebuilt at the next call.
    PyObject* collection = nullptr;
    PyObject* values = nullptr;
};

bool immutable_members(PyObject* coll) {
    // A plain set could gain or lose members while staying the same object, so identity would
    // prove nothing. An empty frozenset passes, since it has no member that could change.
    if (!PyFrozenSet_CheckExact(coll)) return false;
    Py_ssize_t pos = 0;
    PyObject* key;
    Py_hash_t hash;
    while (_PySet_NextEntry(coll, &pos, &key, &hash))
        if (!PyObject_TypeCheck(key, reinterpret_cast<PyTypeObject*>(g_enum))) return false;
    return true;
}

// A new reference: a comparison against the list may replace the kept one.
py::object member_values(const char* name, ValueList& held) {
    py::object coll = global(name);
    // The looked-up object is not null, so a null held.collection cannot match and leads to a
    // rebuild.
    if (coll.ptr() == held.collection) return cv::borrow(held.values);
    py::list out(0);
    py::object it = cv::own(PyObject_GetIter(coll.ptr()));
    while (PyObject* m = PyIter_Next(it.ptr())) {
        py::object member = cv::own(m);
        out.append(getattr(member.ptr(), N_value));
    }
    // PyIter_Next returns null both at the end and on failure. Without this test a list cut short
    // by an error would be kept as complete.
    if (PyErr_Occurred()) throw py::error_already_set();
    Py_XSETREF(held.values, out.release().ptr());
    // Ownership of coll moves into the cache only when it qualifies; otherwise the slot becomes
    // null and coll drops its own reference.
    Py_XSETREF(held.collection, immutable_members(coll.ptr()) ? coll.release().ptr() : nullptr);
    return cv::borrow(held.values);
}

ValueList g_future_values, g_option_values;
PyObject* g_repo_of = nullptr;  // the INSTRUMENT_TYPE whose REPO value is held
PyObject* g_repo_value = nullptr;

py::object repo_value() {
    py::object types = global("INSTRUMENT_TYPE");
    // The same identity cache as in member_values, for a single value. g_repo_of stays null when
    // INSTRUMENT_TYPE is not an enumeration class, so the value is then read again at each call.
    if (types.ptr() == g_repo_of) return cv::borrow(g_repo_value);
    py::object value = getattr(getattr(types.ptr(), N_REPO).ptr(), N_value);
    Py_XSETREF(g_repo_value, value.release().ptr());
    // An enumeration's members never change; another class is asked each time.
    Py_XSETREF(g_repo_of, PyObject_TypeCheck(types.ptr(), reinterpret_cast<PyTypeObject*>(g_enum_meta))
                              ? types.release().ptr()
                              : nullptr);
    return cv::borrow(g_repo_value);
}

PyObject* g_fund_prefixes;  // ("5", "15", "16", "18")

// A borrowed reference to one of the five interned rough types.
PyObject* rough_type(PyObject* self, PyObject* order_book_id) {
    // An identifier missing from the mapping gives None, and reading its type then raises
    // AttributeError, so an unknown instrument is not filed as a stock. The tests below run in a
    // fixed order and the first match wins: futures account, option account, fund prefix, repo,
    // then stock.
    py::object mapping = getattr(self, N__instruments_dict);
    py::object inst = dict_get(mapping.ptr(), order_book_id);
    py::object ty = getattr(inst.ptr(), N_type);
    if (cv::chk(PySequence_Contains(member_values("INST_TYPE_IN_FUTURE_ACCOUNT", g_future_values).ptr(), ty.ptr())))
        return s_futures;
    if (cv::chk(PySequence_Contains(member_values("INST_TYPE_IN_OPTION_ACCOUNT", g_option_values).ptr(), ty.ptr())))
        return s_option;
    bool fund;
    // For text the prefixes are tested in C; the direction -1 makes PyUnicode_Tailmatch compare at
    // the start. "510050" matches "5" and "159915" matches "15", while "600000" matches none of
    // the four.
    if (PyUnicode_Check(order_book_id)) {
        fund = false;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(g_fund_prefixes) && !fund; ++k)
            fund = cv::chk(static_cast<int>(
                PyUnicode_Tailmatch(order_book_id, PyTuple_GET_ITEM(g_fund_prefixes, k), 0, PY_SSIZE_T_MAX, -1)));
    } else {
        // Anything that is not text must bring its own startswith that accepts a tuple of
        // prefixes, as str does.
        fund = cv::truthy(callm(order_book_id, N_startswith, g_fund_prefixes).ptr());
    }
    if (fund) return s_fund;
    // Reached only when no fund prefix matched, so an identifier starting with "16" or "18" is a
    // fund even if its type equals the repo value.
    if (cv::eq(ty.ptr(), repo_value().ptr())) return s_repo;
    return s_stock;
}

// The store key of a rough type and a date type: the ten keys of the unit
// letters "d" and "m" are made once.
py::object store_key(PyObject* rough, PyObject* date_type) {
    // Turns, for instance, s_fund and "m" into the shared object "fund_m" without building text.
    // The types are compared by pointer, which works because rough_type returns one of the five
    // interned objects.
    if (PyUnicode_CheckExact(date_type) && PyUnicode_GET_LENGTH(date_type) == 1) {
        const Py_UCS4 unit = PyUnicode_READ_CHAR(date_type, 0);
        const int u = unit == 'd' ? 0 : unit == 'm' ? 1 : -1;
        PyObject* types[] = {s_stock, s_futures, s_fund, s_repo, s_option};
        if (u >= 0)
            for (int t = 0; t < 5; ++t)
                if (types[t] == rough) return cv::borrow(g_keys[t][u]);
    }
    // Other units still get a key, such as "stock_t". It has no row in BAR_STORES, so with the
    // tables _init builds the lookup in select answers None and the caller decides what that
    // means.
    return cv::own(PyUnicode_FromFormat("%S_%S", rough, date_type));
}

// The common way into both the bar stores and the loaders: they share the same keys, so one
// store_key serves either table. A key without an entry gives None; callers that cannot go on wrap
// the result in need.
py::object select(PyObject* self, PyObject* table_name, PyObject* order_book_id, PyObject* date_type) {
    py::object table = getattr(self, table_name);
    PyObject* rough = rough_type(self, order_book_id);
    return dict_get(table.ptr(), store_key(rough, date_type).ptr());
}

// The unit is the last character: "m" for "5m", "d" for "1d". Empty text raises IndexError.
py::object unit_of(PyObject* frequency) { return cv::own(PySequence_GetItem(frequency, -1)); }

// The step is everything before the unit, read as an int: "15m" gives 15. A bare "m" leaves
// nothing to parse and raises ValueError.
py::object step_of(PyObject* frequency) {
    py::object head = cv::own(PySequence_GetSlice(frequency, 0, PySequence_Length(frequency) - 1));
    return cv::own(PyNumber_Long(head.ptr()));
}

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// Turns a missing store, loader or extra table into NotImplementedError at the point of lookup,
// instead of an AttributeError on None further on.
py::object need(py::object found) {
    if (found.is_none()) not_implemented();
    return found;
}

// --- construction --------------------------------------------------------------------

// __new__(cls, *args, **kwargs), a static method as if written in Python, so
// that the base's __new__ accepts the class.
PyObject* QuickFeed_new(PyObject*, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        // Only a direct call comes here: it is refused as Python refuses it;
        // a class given by keyword is passed on in front.
        static const cv::Sig sig("QuickFeed.__new__", {"cls"}, -1, cv::Sig::NoSelf);
        PyObject* cls;
        PyObject* kw;
        if (!sig.parse_varargs(argv, nargs, kwnames, &cls, &kw)) return nullptr;
        CV_TRY
        py::object rest = cv::own(kw);
        // Puts cls in front of the remaining arguments, so that the second entry has at least one
        // positional argument and takes the main path below.
        cv::KwStack call(&cls, 1, rest.ptr());
        if (!call.ok()) return nullptr;
        return QuickFeed_new(nullptr, call.args(), call.nargs(), call.kwnames());
        CV_CATCH(nullptr)
    }
    CV_TRY
    PyObject* cls = argv[0];
    PyObject* held = nullptr;
    // The attribute lookup also searches base classes, so once a class holds an instance, a
    // subclass asked afterwards gets that same one.
    if (_PyObject_LookupAttr(cls, N__instance, &held) < 0) PyErr_Clear();  // a failing lookup counts as absent
    if (held) return held;
    py::object base_new = getattr(global("BaseDataSource").ptr(), N___new__);
    // The base receives only the class. The construction arguments go to _init, so they need not
    // fit the base's signature.
    py::object bare = call(base_new.ptr(), cls);
    py::object init = getattr(bare.ptr(), N__init);
    // Skipping the first slot drops cls. The keyword values come after the positional ones, so
    // kwnames still matches with nargs - 1.
    py::object made = cv::own(PyObject_Vectorcall(init.ptr(), argv + 1, nargs - 1, kwnames));
    // Stores what _init returned, so an override of _init must return the instance. As this
    // happens only after _init succeeds, a failed set-up leaves no half-built instance behind and
    // the next construction tries again.
    cv::chk(PyObject_SetAttr(cls, N__instance, made.ptr()));
    return PyObject_GetAttr(cls, N__instance);
    CV_CATCH(nullptr)
}

// Python calls __init__ after each construction, also when __new__ hands back the existing
// instance. It must do nothing, or the shared stores would be set up anew every time.
PyObject* QuickFeed_init(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { Py_RETURN_NONE; }

// key must have the form store_key builds, a rough type, an underscore and a unit letter; folder
// is the first argument of the bar store.
struct BarStoreRow {
    const char* key;
    const char* folder;
};
// Covers the five rough types in both units. Stocks and funds share the "minute" folder but get a
// store object each, while their daily bars lie in separate folders.
constexpr BarStoreRow BAR_STORES[] = {
    {"stock_d", "daily"},          {"stock_m", "minute"},         {"futures_d", "daily_futures"},
    {"futures_m", "minute_futures"}, {"fund_d", "daily_fund"},      {"fund_m", "minute"},
    {"repo_d", "daily_repo"},      {"repo_m", "minute_repo"},     {"option_d", "daily_option"},
    {"option_m", "minute_option"},
};
// These names are the keys of _extra_reader, and so the table arguments the extra_ methods accept;
// any other name ends in NotImplementedError through extra_store.
constexpr const char* EXTRA_TABLES[] = {"index_stocks",  "symbol_industry", "concept_stocks", "industry_stocks",
                                        "index_weight", "mtss",            "money_flow",     "fund_net_value"};

// The market name is one folder inside INFO_PATH: a name that could reach
// beside or above it is refused before anything touches the disk.
void check_market_name(PyObject* name) {
    py::object os = global("os");
    // Accepts text and path-like objects. fspath also lets bytes through, which the next test
    // turns away with a TypeError.
    py::object text = os.attr("fspath")(py::handle(name));
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "market name must be str, not %.200s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject* t = text.ptr();
    const Py_ssize_t len = PyUnicode_GET_LENGTH(t);
    // Empty text, "." and ".." name INFO_PATH itself or its parent rather than a folder inside it.
    // "stock" passes; "a/b" fails the separator search below.
    bool bad = len == 0 || PyUnicode_CompareWithASCIIString(t, ".") == 0 ||
               PyUnicode_CompareWithASCIIString(t, "..") == 0;
    // Both separators, whatever the platform: the name is one folder on each.
    for (Py_UCS4 c : {Py_UCS4('/'), Py_UCS4('\\'), Py_UCS4(0)})
        if (!bad && PyUnicode_FindChar(t, c, 0, len, 1) != -1) bad = true;
    if (!bad) {
        py::object os_path = os.attr("path");
        // On Windows a name such as "C:" holds no separator and still makes join drop INFO_PATH,
        // so a drive part is refused too.
        py::tuple drive = os_path.attr("splitdrive")(text);
        bad = py::bool_(os_path.attr("isabs")(text)) || cv::truthy(drive[0].ptr());
    }
    if (bad) {
        PyErr_Format(PyExc_ValueError, "market name %R is not a plain folder name", name);
        throw py::error_already_set();
    }
}

// The folders a failed set-up made itself, removed again (each only while
// empty); the set-up keeps them once it succeeds.
struct MadeFolders {
    // rmdir removes only empty folders, so the innermost must go first: its parent can become
    // empty only after that.
    std::vector<py::object> folders;  // innermost first
    bool keep = false;
    // Runs when _init is left by an exception as well as on success. Folders that existed before
    // were never recorded here, so they are not touched.
    ~MadeFolders() {
        if (keep || folders.empty()) return;
        py::error_scope pending;  // the set-up's own error, set again when done
        // Nothing here may throw: a missing os or rmdir leaves the folders.
        py::object os = cv::borrow(PyDict_GetItemString(g_globals, "os"));
        py::object rmdir;
        if (os) rmdir = py::reinterpret_steal<py::object>(PyObject_GetAttrString(os.ptr(), "rmdir"));
        // Each was missing before the set-up; one that is not empty now stays.
        for (const py::object& f : folders) {
            if (rmdir) py::reinterpret_steal<py::object>(PyObject_CallOneArg(rmdir.ptr(), f.ptr()));
            // One failed removal must not stop the next attempt, nor stay pending while the next
            // Python call runs.
            PyErr_Clear();
        }
        PyErr_Clear();
    }
};

// Builds the whole state of the instance in dependency order: the path and its folder, the
// calendar, the bar stores, the normalisers, the dividends, the loaders that need both bars and
// dividends, and last the extra tables. An exception at any step passes through made, which
// removes the folders created here.
PyObject* QuickFeed__init(PyObject* self, const cv::Args& a) {
    py::object name = cv::borrow(a[0]);
    // Comes before the join and the folder creation, so a refused name leaves neither a folder nor
    // an attribute behind.
    check_market_name(name.ptr());
    py::object os_path = global("os").attr("path");
    py::object info = global("setting").attr("INFO_PATH");
    py::object folder = os_path.attr("join")(info, name);
    // Set before the stores are built, because get__instruments takes its file location from
    // _path, and reading _instruments_dict below may lead there.
    cv::chk(PyObject_SetAttr(self, N__path, folder.ptr()));
    py::object here = getattr(self, N__path);
    MadeFolders made;
    // Climbs from the wanted folder to the first one that exists and notes the missing ones. With
    // only /a present, /a/b/stock records /a/b/stock and then /a/b, just what makedirs is about to
    // create.
    for (py::object f = here; !py::bool_(os_path.attr("exists")(f));) {
        made.folders.push_back(f);
        py::object up = os_path.attr("dirname")(f);
        // dirname returns a root, or empty text, unchanged. Without this stop the loop would not
        // end when even the topmost part is missing.
        if (up.equal(f)) break;
        f = up;
    }
    if (!made.folders.empty()) global("os").attr("makedirs")(here);

    py::object calendar_file = os_path.attr("join")(getattr(self, N__path), "trading_dates.bcolz");
    py::object dates = global("TradingDatesStore")(calendar_file, name);
    cv::chk(PyObject_SetAttr(self, N__trading_dates, dates.ptr()));

    py::object bar_cls = global("StockBarDataStore");
    py::dict bars;
    for (const auto& row : BAR_STORES) bars[row.key] = bar_cls(row.folder, getattr(self, N__instruments_dict));
    cv::chk(PyObject_SetAttr(self, N__frequncy_bars, bars.ptr()));

    // Keyed by the unit letter that unit_of returns. The functions take only the moment and no
    // instance, and their definitions were completed when the module loaded.
    py::dict normal;
    normal["d"] = cv::own(PyCFunction_NewEx(&normal_day_def, nullptr, nullptr));
    normal["m"] = cv::own(PyCFunction_NewEx(&normal_minute_def, nullptr, nullptr));
    normal["t"] = cv::own(PyCFunction_NewEx(&normal_tick_def, nullptr, nullptr));
    cv::chk(PyObject_SetAttr(self, N__frequncy_dt_normal, normal.ptr()));

    py::object dividends = global("DividendStore")();
    cv::chk(PyObject_SetAttr(self, N__dividends, dividends.ptr()));

    py::object loader_cls = global("HistoryLoader");
    py::dict loaders;
    py::object stores = getattr(self, N__frequncy_bars);
    py::object div = getattr(self, N__dividends);
    py::object pairs = cv::own(PyMapping_Items(stores.ptr()));  // a snapshot: a loader may change the stores
    // One loader per bar store under the same key, each with the same dividend store. The equal
    // keys let select choose from either table.
    for (auto item : pairs) loaders[item[py::int_(0)]] = loader_cls(item[py::int_(1)], div);
    cv::chk(PyObject_SetAttr(self, N__frequncy_loader, loaders.ptr()));

    py::object extra_cls = global("ExtraDataStore");
    py::dict extra;
    for (const char* table : EXTRA_TABLES) extra[table] = extra_cls(table);
    cv::chk(PyObject_SetAttr(self, N__extra_reader, extra.ptr()));
    // Must stay after the last step that can fail, otherwise a failed set-up would leave its new
    // folders behind.
    made.keep = true;
    // QuickFeed_new stores this return value as the shared instance.
    return Py_NewRef(self);
}

// Getters of the cached attributes (the decorators call them with the instance).
PyObject* get__instruments(PyObject*, PyObject* self) {
    CV_TRY
    py::object file = global("os").attr("path").attr("join")(getattr(self, N__path), "instruments.pk");
    return global("InstrumentStore")(file, "stock", global("Instrument")).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* get_instrument_dict(PyObject*, PyObject* self) {
    CV_TRY
    py::dict out;
    py::object all = callm(self, N_get_all_instruments);
    // If an identifier occurs more than once, the last instrument in the list is the one kept.
    for (auto inst : all) cv::chk(PyDict_SetItem(out.ptr(), getattr(inst.ptr(), N_order_book_id).ptr(), inst.ptr()));
    return out.release().ptr();
    CV_CATCH(nullptr)
}

// Reads instrument_dict through the instance instead of building a second mapping, so it follows
// whatever that cached attribute currently returns.
PyObject* get__instruments_dict(PyObject*, PyObject* self) { return PyObject_GetAttr(self, N_instrument_dict); }

PyObject* get_instruments_df(PyObject*, PyObject* self) {
    CV_TRY
    py::list rows;
    py::object all = callm(getattr(self, N__instruments).ptr(), N_get_all_instruments);
    // Each instrument's __dict__ becomes a row, so the column names are its instance attributes.
    // date_instryments and normalize_instryment depend on the columns listed_date, de_listed_date,
    // type and order_book_id.
    for (auto inst : all) rows.append(getattr(inst.ptr(), N___dict__));
    return global("pd").attr("DataFrame")(rows).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* get_trading_calendar_nano(PyObject*, PyObject* self) {
    CV_TRY
    py::object cal = callm(getattr(self, N__trading_dates).ptr(), N_get_trading_calendar);
    // The integers carry the unit of the calendar's dtype, which is nanoseconds for
    // datetime64[ns].
    return getattr(cal.ptr(), N_values).attr("astype")("int64").release().ptr();
    CV_CATCH(nullptr)
}

struct CachedGetter {
    const char* name;
    const char* qualname;
    PyObject* (*fn)(PyObject*, PyObject*);
};
// The position in this table is the index used by cached_getter, cached_defs and the getter calls
// in the module body: 0 is _instruments and 4 is trading_calendar_nano. Moving a row means
// changing those calls as well.
constexpr CachedGetter CACHED[] = {
    {"_instruments", "QuickFeed._instruments", get__instruments},
    {"instrument_dict", "QuickFeed.instrument_dict", get_instrument_dict},
    {"_instruments_dict", "QuickFeed._instruments_dict", get__instruments_dict},
    {"instruments_df", "QuickFeed.instruments_df", get_instruments_df},
    {"trading_calendar_nano", "QuickFeed.trading_calendar_nano", get_trading_calendar_nano},
};

// A getter called as the method it stands for: its one parameter is the
// instance, positional-only; the signature has no $self, so none is counted.
template <int I>
PyObject* cached_getter(PyObject* mod, const cv::Args& a) {
    return CACHED[I].fn(mod, a[0]);
}

// The index is a template parameter because cv::bound takes the function itself as one, so each
// getter needs its own instantiation.
template <int I>
PyMethodDef cached_def() {
    constexpr const char* sig = "(self, /)";
    return {CACHED[I].name,
            reinterpret_cast<PyCFunction>(
                reinterpret_cast<void (*)()>(cv::bound<cached_getter<I>>(CACHED[I].qualname, sig))),
            METH_FASTCALL | METH_KEYWORDS, cv::signed_doc(CACHED[I].name, sig, nullptr)};
}
// Static storage is required: a C function object keeps a pointer to its PyMethodDef for as long
// as it lives.
PyMethodDef cached_defs[5];  // filled at load, where the binders are made

// --- bars and history ----------------------------------------------------------------

PyObject* QuickFeed_get_symbol_type_rough(PyObject* self, const cv::Args& a) {
    PyObject* id = a[0];
    return Py_NewRef(rough_type(self, id));
}

// _convert_to_type_bar_obj (Loader false) and _covert_to_type_loader_obj.
template <bool Loader>
PyObject* QuickFeed_store_by_type(PyObject* self, const cv::Args& a) {
    // Gives None for a missing entry instead of raising, unlike the methods that pass the result
    // through need.
    return select(self, Loader ? N__frequncy_loader : N__frequncy_bars, a[0], a[1]).release().ptr();
}

py::object bar_of(PyObject* self, PyObject* instrument, PyObject* dt, PyObject* frequency) {
    py::object id = getattr(instrument, N_order_book_id);
    // Only the unit of the frequency counts here: "5m" reads from the same minute store as "1m",
    // and the step is ignored.
    py::object store = need(select(self, N__frequncy_bars, id.ptr(), unit_of(frequency).ptr()));
    // The moment goes to the store as plain nanoseconds, without being rounded to its day, for
    // daily bars too.
    return callm(store.ptr(), N_get_bar, id.ptr(), ns_of(dt).ptr());
}

PyObject* QuickFeed_get_bar(PyObject* self, const cv::Args& a) {
    return bar_of(self, a[0], a[1], a[2]).release().ptr();
}

// hot path (get_offset_bars per call): the search and row read hold raw references
PyObject* QuickFeed_get_offset_bars(PyObject* self, const cv::Args& a) {
    // Arguments arrive in signature order with self left out: identifier, index_dt, frequency,
    // offset.
    PyObject* id = a[0];
    PyObject* index_dt = a[1];
    PyObject* offset = a[3];
    py::object store = need(select(self, N__frequncy_bars, id, unit_of(a[2]).ptr()));
    py::object bars = callm(store.ptr(), N_get_bars, id, index_dt);
    py::object names = getattr(store.ptr(), N_fields);
    py::object search = global("ensure_divider_fdx");
    // An IndexError of the search or of the row read takes the last row.
    PyObject* r = nullptr;
    PyObject* pos = PyObject_CallFunctionObjArgs(search.ptr(), bars.ptr(), index_dt, offset, offset, nullptr);
    if (pos) {
        PyObject* below = PyObject_RichCompare(pos, g_zero, Py_LT);
        int neg = below ? PyObject_IsTrue(below) : -1;
        Py_XDECREF(below);
        // Python indexing counts negative positions from the end, so a position of -2 would pick
        // the second-last row. Raising it to 0 gives the first row instead.
        if (neg > 0) Py_SETREF(pos, Py_NewRef(g_zero));
        if (neg >= 0) r = PyObject_GetItem(bars.ptr(), pos);
        Py_DECREF(pos);
    }
    if (!r) {
        // Only an IndexError leads to the last row; any other failure of the search, the
        // comparison or the row read goes on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw py::error_already_set();
        PyErr_Clear();
        // With no bars at all this read raises an IndexError itself, so an empty result is
        // reported as an error.
        r = cv::chk(PySequence_GetItem(bars.ptr(), -1));
    }
    py::object row = cv::own(r);
    py::dict out;
    py::object ni = cv::own(PyObject_GetIter(names.ptr()));
    py::object ri = cv::own(PyObject_GetIter(row.ptr()));
    // Pairs field names with row values as Python's zip does, stopping at the shorter of the two.
    for (;;) {
        PyObject* k = PyIter_Next(ni.ptr());
        if (!k) break;
        py::object key = cv::own(k);
        PyObject* v = PyIter_Next(ri.ptr());
        if (!v) break;
        py::object value = cv::own(v);
        cv::chk(PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()));
    }
    // Both ways out of the loop may mean a failed iterator rather than its end, so the pending
    // error is checked before the dict is returned.
    if (PyErr_Occurred()) throw py::error_already_set();
    return out.release().ptr();
}

struct LoaderCall {
    py::object loader, normal, step;
    // Kept as an owner: loader_history receives raw pointers, and the identifier must live until
    // that call returns.
    py::object id;  // with bars_history_of: the instrument's order_book_id
};

// Resolves the loader before it parses the step, so an unsupported unit raises NotImplementedError
// even when the step is malformed. "1t" ends there with the tables built by _init: "t" has a
// normaliser but no loader.
LoaderCall loader_for(PyObject* self, PyObject* id, PyObject* frequency, bool with_normal) {
    py::object unit = unit_of(frequency);
    LoaderCall c;
    c.loader = need(select(self, N__frequncy_loader, id, unit.ptr()));
    if (with_normal) c.normal = dict_get(getattr(self, N__frequncy_dt_normal).ptr(), unit.ptr());
    c.step = step_of(frequency);
    return c;
}

// The loader, normaliser and step of an instrument's bars at a frequency.
LoaderCall bars_history_of(PyObject* self, PyObject* instrument, PyObject* frequency) {
    py::object id = getattr(instrument, N_order_book_id);
    LoaderCall c = loader_for(self, id.ptr(), frequency, true);
    c.id = std::move(id);
    return c;
}

// loader.history(*args, **kw), as the method's answer.
PyObject* loader_history(const LoaderCall& c, std::vector<PyObject*> args,
                         std::vector<std::pair<PyObject*, PyObject*>> kw) {
    py::object fn = getattr(c.loader.ptr(), N_history);
    return kwcall(fn.ptr(), std::move(args), std::move(kw)).release().ptr();
}

PyObject* QuickFeed_history_bars(PyObject* self, const cv::Args& a) {
    LoaderCall c = bars_history_of(self, a[0], a[2]);
    // The normaliser belongs to the unit: a "1d" request is cut to midnight, a "5m" request keeps
    // its minute.
    py::object dt = call(c.normal.ptr(), a[4]);
    // When adjust_orig is left at None, the day normaliser turns it into the not-a-time value
    // INT64_MIN, so for daily bars the loader receives an int and not None.
    py::object orig = call(c.normal.ptr(), a[8]);
    return loader_history(c, {c.id.ptr(), dt.ptr(), a[1], c.step.ptr(), a[3], a[5], a[7]},
                          {{N_fq_date, orig.ptr()}, {N_include_now, a[6]}});
}

PyObject* QuickFeed_date_range_bars(PyObject* self, const cv::Args& a) {
    LoaderCall c = bars_history_of(self, a[0], a[3]);
    py::object start = call(c.normal.ptr(), a[1]);
    py::object end = call(c.normal.ptr(), a[2]);
    // A range has no bar count, so None takes that place and the start follows as an extra last
    // argument. The end goes where history_bars passes its dt.
    return loader_history(c,
                          {c.id.ptr(), end.ptr(), Py_None, c.step.ptr(), a[4], a[5], a[7], start.ptr()},
                          {{N_fq_date, a[8]}});
}

PyObject* QuickFeed_history_window(PyObject* self, const cv::Args& a) {
    // No normaliser is fetched: end_dt, start_dt and fq_date go to the loader as the caller gave
    // them.
    LoaderCall c = loader_for(self, a[0], a[3], false);
    py::object result = callm(c.loader.ptr(), N_history, a[0], a[1], a[2], c.step.ptr(), a[4], a[5], a[6],
                              a[7], a[8]);
    py::object data = cv::own(PyObject_GetItem(result.ptr(), N_data));
    // With df false only the raw data is returned, and the index entry is not read at all.
    if (!cv::truthy(a[9])) return data.release().ptr();
    py::object index = cv::own(PyObject_GetItem(result.ptr(), N_index));
    // Integer entries are taken as nanoseconds since 1970, and dates in a coarser unit are
    // converted to nanoseconds.
    py::object times = global("np").attr("asarray")(index).attr("astype")("datetime64[ns]");
    py::object frame = global("pd").attr("DataFrame");
    return kwcall(frame.ptr(), {}, {{N_index, times.ptr()}, {N_data, data.ptr()}}).release().ptr();
}

PyObject* QuickFeed_get_futures_info(PyObject* self, const cv::Args& a) {
    cv::truthy(a[1]);  // the date is tested and plays no part
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object all = callm(self, N_get_all_instruments);
    for (auto inst : all) {
        // The first instrument with this underlying symbol supplies all values and ends the
        // search; without a match the answer is None.
        if (!cv::eq(getattr(inst.ptr(), N_underlying_symbol).ptr(), a[0])) continue;
        py::dict out;
        for (int i = 0; i < NFUTURES_INFO; ++i)
            cv::chk(PyDict_SetItem(out.ptr(), FUTURES_INFO_KEY[i], getattr(inst.ptr(), FUTURES_INFO_ATTR[i]).ptr()));
        return out.release().ptr();
    }
    Py_RETURN_NONE;
}

// --- trading calendar ----------------------------------------------------------------

// The calendar's days as int64 nanoseconds, remembered for the calendar
// object the store last handed out (the store gives the same index each
// call; a new one is read again).
PyObject* g_cal_seen = nullptr;
// An int64 array parallel to the calendar in g_cal_seen. neighbour_trade_date relies on this
// reference to keep the memory valid after it has released its buffer view.
PyObject* g_cal_days = nullptr;
bool g_cal_naive_ns = false;  // its elements are naive nanosecond timestamps

py::object calendar(PyObject* self) { return callm(getattr(self, N__trading_dates).ptr(), N_get_trading_calendar); }

std::pair<const int64_t*, Py_ssize_t> calendar_days(PyObject* cal, Py_buffer& view) {
    // Comparing addresses is enough: g_cal_seen owns its object, so a different calendar cannot
    // appear at the same address, and a pandas index is not changed in place.
    if (cal != g_cal_seen) {
        // The search walks a plain int64 pointer, so the array must be contiguous and of exactly
        // this type.
        py::object days = global("np").attr("ascontiguousarray")(getattr(cal, N_asi8), "int64");
        py::object dtype = getattr(cal, N_dtype);
        // The exact name matters: a zone-aware calendar reads like "datetime64[ns, UTC]" and
        // another unit like "datetime64[s]". A bare integer would give the wrong timestamp for
        // both.
        g_cal_naive_ns = py::str(dtype).cast<std::string>() == "datetime64[ns]";
        Py_XSETREF(g_cal_days, days.release().ptr());
        // Set last, so a conversion that throws is tried again at the next call instead of pairing
        // the new calendar with old days.
        Py_XSETREF(g_cal_seen, Py_NewRef(cal));
    }
    // The caller must release the view. The length is the buffer's bytes divided by 8.
    cv::chk(PyObject_GetBuffer(g_cal_days, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT));
    return {static_cast<const int64_t*>(view.buf), view.len / static_cast<Py_ssize_t>(sizeof(int64_t))};
}

// The trading date before (`after` false) or after `trading_dt`'s calendar
// day, or None: a binary search over the calendar, with the answers of a
// day-by-day walk.
// Midnight of a calendar day in nanoseconds, for ordering against the
// calendar: days beyond the int64 range (all far outside any calendar) are
// pinned to its ends.
int64_t day_key(PyObject* day) {
    // A plain date is computed without pandas, which cannot represent every date Python can.
    // Anything else goes through pd.Timestamp and raises its error when out of range.
    if (PyDate_CheckExact(day)) {
        const int64_t days = cv::days_from_civil(PyDateTime_GET_YEAR(day), PyDateTime_GET_MONTH(day),
                                                 PyDateTime_GET_DAY(day));
        // INT64_MAX / DAY_NS is 106751 days, which ends in April 2262. A date in 2300 is pinned to
        // INT64_MAX and so sorts after the calendar's days, where the multiplication below would
        // overflow.
        if (days > INT64_MAX / DAY_NS) return INT64_MAX;
        if (days < INT64_MIN / DAY_NS + 1) return INT64_MIN + 1;
        return days * DAY_NS;
    }
    return as_i64(ns_of(timestamp(day).ptr()).ptr());
}

py::object neighbour_trade_date(PyObject* self, PyObject* trading_dt, bool after) {
    py::object cal = calendar(self);
    py::object day = callm(trading_dt, N_date);
    Py_buffer view;
    auto [days, len] = calendar_days(cal.ptr(), view);
    PyBuffer_Release(&view);  // the held array keeps the buffer alive
    // An empty calendar is an error, not a None answer, with the message numpy gives for reading
    // its first element.
    if (len == 0) {
        PyErr_SetString(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
        throw py::error_already_set();
    }
    const int64_t key = day_key(day.ptr());
    Py_ssize_t pos;
    // Take a calendar of Friday and Monday. Before Monday, lower_bound finds index 1 and minus one
    // gives Friday; before Sunday gives Friday too. After Friday, upper_bound skips Friday itself
    // and gives Monday, as does a search after Saturday. The day itself is never the answer.
    if (after)
        pos = std::upper_bound(days, days + len, key) - days;
    else
        pos = (std::lower_bound(days, days + len, key) - days) - 1;
    // No trading day lies on that side: the day is at or before the first one, or at or after the
    // last.
    if (pos < 0 || pos >= len) return py::none();
    // The calendar's own element; a naive one is made straight from its value.
    if (g_cal_naive_ns) return call(global("pd").attr("Timestamp").ptr(), py::int_(days[pos]).ptr());
    return cv::own(PySequence_GetItem(cal.ptr(), pos));
}

PyObject* QuickFeed_get_trading_calendar(PyObject* self, const cv::Args&) {
    return calendar(self).release().ptr();
}

// get_pre_trade_date (After false) and get_after_trade_date.
template <bool After>
PyObject* QuickFeed_neighbour_trade_date(PyObject* self, const cv::Args& a) {
    PyObject* dt = a[0];
    return neighbour_trade_date(self, dt, After).release().ptr();
}

PyObject* QuickFeed_get_trading_date(PyObject* self, const cv::Args& a) {
    PyObject* dt = a[0];
    py::object date = timestamp(dt);
    // at_time keeps the seconds of dt, so 20:00:30 is compared with 20:00:30 and is not later. The
    // switch to the next trading day begins at 20:01.
    py::object night = at_time(date.ptr(), 20, 0);
    py::object later = cv::own(PyObject_RichCompare(date.ptr(), night.ptr(), Py_GT));
    // Up to that point dt keeps its own date, whether or not it is a trading day. Past the end of
    // the calendar the lookup gives None, and the date call on it raises AttributeError.
    py::object res = cv::truthy(later.ptr()) ? callm(self, N_get_after_trade_date, dt) : cv::borrow(dt);
    return callm(res.ptr(), N_date).release().ptr();
}

// Elements t of the int64 array with lo <= t <= hi, in order.
py::object between(PyObject* arr, PyObject* lo, PyObject* hi) {
    py::object ge = cv::own(PyObject_RichCompare(arr, lo, Py_GE));
    py::object le = cv::own(PyObject_RichCompare(arr, hi, Py_LE));
    // The element-wise "and" yields a boolean mask, which selects without reordering.
    py::object mask = cv::own(PyNumber_And(ge.ptr(), le.ptr()));
    return cv::own(PyObject_GetItem(arr, mask.ptr()));
}

// Collects the bar times from 20:00 on the previous trading day to 15:30 on the trading day, so an
// evening session before the day belongs to it. With fill_miss, times not yet present are taken
// from the previous day's bars and moved forward.
PyObject* QuickFeed_get_trading_minutes_for(PyObject* self, const cv::Args& a) {
    py::object trading_dt = timestamp(a[1]);
    py::object pre_dt = callm(self, N_get_pre_trade_date, trading_dt.ptr());
    // On the calendar's first day there is no evening before it, so the window starts at 9:00 on
    // the day itself.
    py::object start = pre_dt.is_none() ? at_time(trading_dt.ptr(), 9, 0) : at_time(pre_dt.ptr(), 20, 0);
    py::object end = at_time(trading_dt.ptr(), 15, 30);
    py::object id = getattr(a[0], N_order_book_id);
    py::object store = select(self, N__frequncy_bars, id.ptr(), g_m);
    py::list field_list(0);
    field_list.append(py::str("trade_date"));
    py::object tds = callm(store.ptr(), N_get_bars, id.ptr(), getattr(trading_dt.ptr(), N_value).ptr(),
                           field_list.ptr());
    py::object start_ns = getattr(start.ptr(), N_value);
    py::object end_ns = getattr(end.ptr(), N_value);
    py::object mins = between(tds.ptr(), start_ns.ptr(), end_ns.ptr()).attr("tolist")();
    if (cv::truthy(a[2]) && !pre_dt.is_none()) {
        py::object pre_end = getattr(at_time(pre_dt.ptr(), 15, 30).ptr(), N_value);
        // The shift is a whole number of days: the day's own seconds would
        // move every copied minute off the minute grid.
        py::object grid_end = getattr(at_time(trading_dt.ptr(), 15, 30, true).ptr(), N_value);
        // The distance between the two trading days: three days from a Friday to a Monday. If
        // Monday's last bar is at 11:00, the copy starts at Friday 11:00, runs to Friday 15:30,
        // and is added as Monday 11:00 to 15:30.
        py::object delta = cv::own(PyNumber_Subtract(grid_end.ptr(), pre_end.ptr()));
        py::object pre_start;
        // With no bar found there is no last minute to continue from, so the copy starts one day
        // before the window's own start and still ends at the previous day's 15:30.
        if (PyList_GET_SIZE(mins.ptr()) > 0)
            pre_start = cv::own(PyNumber_Subtract(PyList_GET_ITEM(mins.ptr(), PyList_GET_SIZE(mins.ptr()) - 1),
                                                  delta.ptr()));
        else
            pre_start = cv::own(PyNumber_Subtract(start_ns.ptr(), py::int_(DAY_NS).ptr()));
        py::object copied = between(tds.ptr(), pre_start.ptr(), pre_end.ptr());
        py::object shifted = cv::own(PyNumber_Add(copied.ptr(), delta.ptr())).attr("tolist")();
        mins.attr("extend")(shifted);
    }
    py::object ts_cls = global("pd").attr("Timestamp");
    py::set out;
    // The set removes the doubled minute: the copy begins at the last minute already found, which
    // is therefore present twice in mins.
    for (auto t : mins) cv::chk(PySet_Add(out.ptr(), call(ts_cls.ptr(), t.ptr()).ptr()));
    return out.release().ptr();
}

PyObject* QuickFeed_available_data_range(PyObject*, const cv::Args&) {  // the frequency plays no part
    py::object date = global("date");
    py::object first = date(2005, 1, 1);
    // The end is 31 December of the current year, whatever the stores contain.
    py::object last = date.attr("today")().attr("replace")(py::arg("month") = 12, py::arg("day") = 31);
    return py::make_tuple(first, last).release().ptr();
}

// --- daily prices, flags and corporate actions ---------------------------------------

py::object daily_bar(PyObject* self, PyObject* instrument, PyObject* dt) {
    // Calls get_bar by name on the instance, so a subclass that overrides it also changes the
    // price methods built on this.
    return callm(self, N_get_bar, instrument, dt, g_1d);
}

py::object close_price(PyObject* self, PyObject* instrument, PyObject* trade_date) {
    // A loop, not recursion: a long run of missing closes walks back day by
    // day without growing the stack.
    py::object date = cv::borrow(trade_date);
    for (;;) {
        py::object bar = daily_bar(self, instrument, date.ptr());
        // A missing bar ends the search with NaN at once. Only a bar that is present but has no
        // usable close sends the walk to the day before.
        if (bar.is_none()) return cv::borrow(g_nan);
        // A bar without a close entry gets the NaN default and is treated the same as a stored
        // NaN.
        py::object price = callm(bar.ptr(), N_get, N_close, g_nan);
        if (self_equal(price.ptr())) return price;
        py::object pre = callm(self, N_get_pre_trade_date, date.ptr());
        // The walk has reached the start of the calendar without finding a close.
        if (pre.is_none()) return cv::borrow(g_nan);
        date = pre;
    }
}

PyObject* QuickFeed_get_close_price(PyObject* self, const cv::Args& a) {
    return close_price(self, a[0], a[1]).release().ptr();
}

PyObject* QuickFeed_get_pre_close_price(PyObject* self, const cv::Args& a) {
    // Only the starting day differs from get_close_price: if the previous trading day has no close
    // either, close_price goes on walking back from there.
    py::object pre = callm(self, N_get_pre_trade_date, a[1]);
    if (pre.is_none()) return Py_NewRef(g_nan);
    return close_price(self, a[0], pre.ptr()).release().ptr();
}

PyObject* QuickFeed_get_settle_price(PyObject* self, const cv::Args& a) {
    py::object bar = daily_bar(self, a[0], a[1]);
    // A missing bar gives NaN, but a bar that lacks the settle entry raises, as this is a
    // subscript and not a get with a default.
    if (bar.is_none()) return Py_NewRef(g_nan);
    return PyObject_GetItem(bar.ptr(), N_settle);
}

PyObject* QuickFeed_get_pre_settle_price(PyObject* self, const cv::Args& a) {
    py::object bar = daily_bar(self, a[0], a[1]);
    try {
        return cv::own(PyObject_GetItem(bar.ptr(), N_prev_settle)).release().ptr();
    } catch (py::error_already_set& e) {
        // Covers both a missing bar, where subscripting None raises TypeError, and a bar without
        // prev_settle; either way the previous trading day's own settle price is used below.
        // KeyboardInterrupt and SystemExit do not derive from Exception and pass on.
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object pre = callm(self, N_get_pre_trade_date, a[1]);
    if (pre.is_none()) return Py_NewRef(g_nan);
    return callm(self, N_get_settle_price, a[0], pre.ptr()).release().ptr();
}

// The daily store of the identifier's kind and the day normaliser.
std::pair<py::object, py::object> flag_reader(PyObject* self, PyObject* id) {
    py::object store = select(self, N__frequncy_bars, id, g_d);
    py::object normal = dict_get(getattr(self, N__frequncy_dt_normal).ptr(), g_d);
    return {store, normal};
}

py::object flag_of(PyObject* store, PyObject* normal, PyObject* id, PyObject* moment, PyObject* field) {
    // Daily bars are asked for by midnight, so any moment within a day reads the flags of that
    // day's bar.
    py::object key = call(normal, moment);
    py::object bar = callm(store, N_get_bar, id, key.ptr());
    return callm(bar.ptr(), N_get, field);
}

PyObject* QuickFeed_is_st(PyObject* self, const cv::Args& a) {
    auto [store, normal] = flag_reader(self, a[0]);
    // Reads a single moment and returns a single flag, unlike is_suspended, which walks its second
    // argument and returns a tuple.
    return flag_of(store.ptr(), normal.ptr(), a[0], a[1], N_is_st).release().ptr();
}

PyObject* QuickFeed_is_suspended(PyObject* self, const cv::Args& a) {
    // The store and the normaliser depend only on the identifier, so they are looked up once for
    // all dates.
    auto [store, normal] = flag_reader(self, a[0]);
    py::list out(0);
    py::object it = cv::own(PyObject_GetIter(a[1]));
    while (PyObject* m = PyIter_Next(it.ptr())) {
        py::object moment = cv::own(m);
        out.append(flag_of(store.ptr(), normal.ptr(), a[0], moment.ptr(), N_is_paused));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return PyList_AsTuple(out.ptr());
}

PyObject* QuickFeed_get_dividend(PyObject* self, const cv::Args& a) {
    return callm(getattr(self, N__dividends).ptr(), N_get_dividends_with_ex_date, a[0], a[1]).release().ptr();
}

PyObject* QuickFeed_get_split(PyObject* self, const cv::Args& a) {
    py::object store = getattr(self, N__dividends);
    py::object ratio = cv::borrow(g_zero);
    py::object split = callm(store.ptr(), N_get_splits_with_ex_date, a[0], a[1]);
    const bool has_split = cv::truthy(split.ptr());
    if (has_split) {
        py::object part = cv::own(PyNumber_TrueDivide(g_one, getattr(split.ptr(), N_split_ratio).ptr()));
        ratio = cv::own(PyNumber_Add(ratio.ptr(), part.ptr()));
    }
    py::object dividend = callm(store.ptr(), N_get_stock_dividends_with_ex_date, a[0], a[1]);
    if (cv::truthy(dividend.ptr())) {
        // The added one stands for the share already held. After a split it is already contained
        // in the split's part, so adding it again would count that share twice.
        py::object part = cv::own(
            PyNumber_Add(getattr(dividend.ptr(), N_dividend_ratio).ptr(), has_split ? g_zero : g_one));
        ratio = cv::own(PyNumber_Add(ratio.ptr(), part.ptr()));
    }
    // The sum is still zero when neither event was found, which the method reports as None.
    py::object nonzero = cv::own(PyObject_RichCompare(ratio.ptr(), g_zero, Py_NE));
    if (cv::truthy(nonzero.ptr())) return ratio.release().ptr();
    Py_RETURN_NONE;
}

PyObject* QuickFeed_get_margin_info(PyObject*, const cv::Args& a) {
    PyObject* inst = a[0];
    py::dict out;
    out["margin_type"] = getattr(inst, N_account_type);
    py::object margin = getattr(inst, N_margin);
    // The instrument has one margin value, which serves both directions.
    out["long_margin_ratio"] = margin;
    out["short_margin_ratio"] = margin;
    return out.release().ptr();
}

PyObject* QuickFeed_is_livequote(PyObject*, const cv::Args& a) {
    PyObject* end = a[0];
    py::object ts = global("pd").attr("Timestamp");
    py::object now = ts.attr("now")();
    // True once the local clock has passed end_dt. now() carries no zone, so a zone-aware end_dt
    // makes the comparison raise TypeError.
    py::object later = cv::own(PyObject_RichCompare(now.ptr(), call(ts.ptr(), end).ptr(), Py_GT));
    return PyBool_FromLong(cv::truthy(later.ptr()));
}

// --- extra tables --------------------------------------------------------------------

py::object extra_store(PyObject* self, PyObject* table) {
    return need(dict_get(getattr(self, N__extra_reader).ptr(), table));
}

py::object dated_frame(py::object block) {
    // Takes the dates out of the block itself, so that they become the index and do not also
    // appear as a column. The block must therefore contain "date", which is why the callers add it
    // to the fields they request.
    py::object dates = callm(block.ptr(), N_pop, N_date);
    py::object text = getattr(getattr(dates.ptr(), N_dtype).ptr(), N_str);
    py::object is_text = callm(text.ptr(), N_startswith, g_unicode_kind);
    // Text dates must hold numbers: they are read as float64 first, and the number then counts as
    // nanoseconds since 1970. Casting the text directly would make numpy parse it as a written
    // date.
    if (cv::truthy(is_text.ptr())) dates = callm(dates.ptr(), N_astype, g_float64);
    py::object index = callm(dates.ptr(), N_astype, g_datetime64_ns);
    return kwcall(global("pd").attr("DataFrame").ptr(), {block.ptr()}, {{N_index, index.ptr()}});
}

py::list with_date(PyObject* fields) {
    // A new list, so the caller's own list of fields is left as it was. A tuple cannot be added to
    // it and raises TypeError.
    py::list head(0);
    head.append(py::str("date"));
    return py::reinterpret_steal<py::list>(cv::chk(PyNumber_Add(head.ptr(), fields)));
}

PyObject* QuickFeed_extra_bar(PyObject* self, const cv::Args& a) {
    py::object store = extra_store(self, a[0]);
    return callm(store.ptr(), N_get_bar, a[1], ns_of(a[2]).ptr()).release().ptr();
}

PyObject* QuickFeed_extra_bars(PyObject* self, const cv::Args& a) {
    py::object store = extra_store(self, a[0]);
    PyObject* fields = a[2];
    // Only a real list selects fields. The default None, but also a tuple or a single name, reads
    // all fields of the store, which must then include "date" for dated_frame.
    py::object names = PyList_Check(fields) ? py::object(with_date(fields)) : getattr(store.ptr(), N_fields);
    return dated_frame(callm(store.ptr(), N_get_bars, a[1], names.ptr())).release().ptr();
}

PyObject* QuickFeed_extra_history_bars(PyObject* self, const cv::Args& a) {
    py::object store = extra_store(self, a[0]);
    // fields has no default here and goes straight into the list addition, so it has to be given
    // as a list, unlike in extra_bars.
    py::list names = with_date(a[2]);
    return dated_frame(callm(store.ptr(), N_history_bars, a[1], names.ptr(), a[3], ns_of(a[4]).ptr()))
        .release()
        .ptr();
}

PyObject* QuickFeed_extra_date_range_bars(PyObject* self, const cv::Args& a) {
    py::object store = extra_store(self, a[0]);
    py::list names = with_date(a[2]);
    // Both limits are turned into nanoseconds before they reach the store, the start first.
    return dated_frame(
               callm(store.ptr(), N_date_range_bars, a[1], names.ptr(), ns_of(a[3]).ptr(), ns_of(a[4]).ptr()))
        .release()
        .ptr();
}

// --- instruments ---------------------------------------------------------------------

PyObject* QuickFeed__get_de_list_date(PyObject* self, const cv::Args& a) {
    PyObject* d = a[0];
    // This one date comes back unchanged. Without the test, a calendar ending before 2200 would
    // answer with its last trading day.
    if (cv::eq(d, timestamp(g_far_future_text).ptr())) return Py_NewRef(d);
    return callm(self, N_get_pre_trade_date, d).release().ptr();
}

// Each field of the mapping converted in place; a ValueError on the way
// gives the mapping's own value (its first item for a percentage).
template <bool Percentage>
PyObject* convert(const cv::Args& a) {
    // Walks the keys of the mapping, not of the target, so other entries of the target stay
    // untouched. For percentages the mapping holds a default and a divisor: with (0, 100), "12.5"
    // becomes 0.125 and "n/a" becomes 0. For ints it holds the default alone.
    PyObject* target = a[0];
    py::object it = cv::own(PyObject_GetIter(a[1]));
    while (PyObject* f = PyIter_Next(it.ptr())) {
        py::object field = cv::own(f);
        py::object value;
        try {
            py::object current = cv::own(PyObject_GetItem(target, field.ptr()));
            if (Percentage) {
                py::object as_float = cv::own(PyNumber_Float(current.ptr()));
                py::object entry = cv::own(PyObject_GetItem(a[1], field.ptr()));
                py::object divisor = cv::own(PySequence_GetItem(entry.ptr(), 1));
                value = cv::own(PyNumber_TrueDivide(as_float.ptr(), divisor.ptr()));
            } else {
                value = cv::own(PyNumber_Long(current.ptr()));
            }
        } catch (py::error_already_set& e) {
            // Only text that does not parse falls back to the default. A field absent from the
            // target raises KeyError, and a None value raises TypeError; both reach the caller,
            // with the fields before them already converted.
            if (!e.matches(PyExc_ValueError)) throw;
            py::object entry = cv::own(PyObject_GetItem(a[1], field.ptr()));
            value = Percentage ? cv::own(PySequence_GetItem(entry.ptr(), 0)) : entry;
        }
        cv::chk(PyObject_SetItem(target, field.ptr(), value.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // The same object that was passed in, returned for convenience in chained use.
    return Py_NewRef(target);
}

PyObject* QuickFeed__convert_int(PyObject*, const cv::Args& a) { return convert<false>(a); }

PyObject* QuickFeed__convert_percentage(PyObject*, const cv::Args& a) { return convert<true>(a); }

PyObject* QuickFeed_date_instryments(PyObject* self, const cv::Args& a) {
    PyObject* d = a[0];
    py::object df = getattr(self, N_instruments_df);
    py::object listed = cv::own(PyObject_RichCompare(cv::own(PyObject_GetItem(df.ptr(), N_listed_date)).ptr(), d,
                                                     Py_LE));
    py::object delisted = cv::own(
        PyObject_RichCompare(cv::own(PyObject_GetItem(df.ptr(), N_de_listed_date)).ptr(), d, Py_GE));
    // Both limits are inclusive: an instrument counts on its listing day and on its de-listing
    // day. The mask keeps the frame's row order and index labels.
    py::object mask = cv::own(PyNumber_And(listed.ptr(), delisted.ptr()));
    return PyObject_GetItem(df.ptr(), mask.ptr());
}

PyObject* QuickFeed_normalize_instryment(PyObject* self, const cv::Args& a) {
    PyObject* id = a[0];
    PyObject* ty = a[1];
    // Takes the first run of digits together with the letters directly before it: "600000.XSHG"
    // gives "600000" and "IF1809" gives "IF1809". If there are no digits, search returns None and
    // the group call raises AttributeError.
    py::object pattern = global("re").attr("compile")("[a-z,A-Z]*\\d+");
    py::object found = callm(pattern.ptr(), N_search, id);
    py::object code = callm(found.ptr(), N_group, g_zero);
    py::object df = getattr(self, N_instruments_df);
    py::object types = cv::own(PyObject_GetItem(df.ptr(), N_type));
    py::list wanted(0);
    py::object mask;
    if (ty == Py_None) {
        wanted.append(py::str("FUTURE"));
        wanted.append(py::str("INDX"));
        // Without a type, futures and indices are left out, so a bare number that also occurs in
        // one of their identifiers does not resolve to it.
        mask = cv::own(PyNumber_Invert(callm(types.ptr(), N_isin, wanted.ptr()).ptr()));
    } else {
        wanted.append(cv::borrow(ty));
        mask = callm(types.ptr(), N_isin, wanted.ptr());
    }
    py::object rows = cv::own(PyObject_GetItem(df.ptr(), mask.ptr()));
    py::object ids = cv::own(PyObject_GetItem(rows.ptr(), N_order_book_id));
    py::object it = cv::own(PyObject_GetIter(ids.ptr()));
    while (PyObject* c = PyIter_Next(it.ptr())) {
        py::object candidate = cv::own(c);
        // A substring test, and the first match in the frame's order wins. With no match the
        // identifier is returned as it was given.
        if (cv::chk(PySequence_Contains(candidate.ptr(), code.ptr()))) return candidate.release().ptr();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return Py_NewRef(id);
}

// --- docs ----------------------------------------------------------------------------

constexpr const char* DOC_OFFSET_BARS = "获取偏移的bar数据";
constexpr const char* DOC_MINUTES =
    "获取某个交易日的全部分钟时间，若该交易的前一个交易日有夜盘，则包括前一交易日的夜盘（不包括当天的夜盘）\n"
    ":param instrument: Instrument\n"
    ":param trading_dt: datetime\n"
    ":param fill_miss: bool\n"
    ":return: set of pd.Timestamp";
constexpr const char* DOC_PRE_TRADE =
    "获取某一交易日的前一个交易日\n"
    ":param trading_dt: datetime\n"
    ":return: pd.Timestamp";
constexpr const char* DOC_CLOSE =
    "获取某一交易日收盘价\n"
    ":param instrument: Instrument\n"
    ":param trade_date: datetime\n"
    ":return: float";
constexpr const char* DOC_PRE_CLOSE =
    "获取某一交易日的上一个交易日的收盘价\n"
    ":param instrument: Instrument\n"
    ":param trade_date: datetime\n"
    ":return: float";
constexpr const char* DOC_PRE_SETTLE =
    "获取某一交易日的上一个交易日的结算价\n"
    ":param instrument: Instrument\n"
    ":param trade_date: datetime\n"
    ":return: float";

}  // namespace

CV_MODULE(quickfeed, m) {
    // Has to come first: the set-up below and everything callable afterwards read the interned
    // names.
    init_names();
    cv::timeconv_init();
    // Completes the static definitions before _init can hand out functions made from them.
    normal_day_def.ml_meth = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)(void)>(cv::onearg_thunk(normal_day, "QuickFeed._init.<locals>._normal_d", "dt")));
    normal_minute_def.ml_meth = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)(void)>(cv::onearg_thunk(normal_instant, "QuickFeed._init.<locals>._normal_m", "dt")));
    normal_tick_def.ml_meth = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)(void)>(cv::onearg_thunk(normal_instant, "QuickFeed._init.<locals>._normal_t", "dt")));
    for (PyMethodDef* def : {&normal_day_def, &normal_minute_def, &normal_tick_def})
        def->ml_doc = cv::signed_doc(def->ml_name, "(dt, /)", nullptr);
    // Written out one by one because the index is a template argument and cannot come from a loop
    // variable. This has to precede the getter calls below, which make function objects from these
    // entries.
    cached_defs[0] = cached_def<0>();
    cached_defs[1] = cached_def<1>();
    cached_defs[2] = cached_def<2>();
    cached_defs[3] = cached_def<3>();
    cached_defs[4] = cached_def<4>();
    // Loads the C interface of datetime into a pointer private to this source; PyDateTime_Check in
    // naive_fast and PyDate_CheckExact in day_key read through it and would crash if it were null.
    PyDateTime_IMPORT;
    // A borrowed reference that lives as long as the module. The attributes set below land in this
    // dict, which is where global() finds them.
    g_globals = PyModule_GetDict(m.ptr());

    // The module's names, bound in this order.
    m.attr("os") = py::module_::import("os");
    m.attr("re") = py::module_::import("re");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("datetime") = py::module_::import("datetime");
    py::module_::import("corvane.mod.loomtide.setting");  // a submodule: imported before it is taken
    m.attr("setting") = cv::import_from("corvane.mod.loomtide", "setting");
    m.attr("BaseDataSource") = cv::import_from("ltengine.data.base_data_source", "BaseDataSource");
    m.attr("InstrumentStore") = cv::import_from("corvane.mod.loomtide.data.instrument_store", "InstrumentStore");
    m.attr("TradingDatesStore") =
        cv::import_from("corvane.mod.loomtide.data.trading_dates_store", "TradingDatesStore");
    const char* wrap = "corvane.mod.loomtide.utils.wrap_utils";
    m.attr("lazy_property") = cv::import_from(wrap, "lazy_property");
    m.attr("ttllazyval") = cv::import_from(wrap, "ttllazyval");
    m.attr("activedictval") = cv::import_from(wrap, "activedictval");
    m.attr("ensure_divider_fdx") = cv::import_from("corvane.mod.loomtide.data._daybridge", "ensure_divider_fdx");
    m.attr("HistoryLoader") = cv::import_from("corvane.mod.stock.data.history_loader", "HistoryLoader");
    m.attr("DividendStore") = cv::import_from("corvane.mod.stock.data.dividend_store", "DividendStore");
    m.attr("Instrument") = cv::import_from("corvane.mod.stock.model", "Instrument");
    m.attr("date") = cv::import_from("datetime", "date");
    m.attr("timedelta") = cv::import_from("datetime", "timedelta");
    m.attr("INST_TYPE_IN_FUTURE_ACCOUNT") = cv::import_from("corvane.mod.stock.model", "INST_TYPE_IN_FUTURE_ACCOUNT");
    m.attr("INSTRUMENT_TYPE") = cv::import_from("corvane.mod.stock.model", "INSTRUMENT_TYPE");
    m.attr("INST_TYPE_IN_OPTION_ACCOUNT") = cv::import_from("corvane.mod.stock.model", "INST_TYPE_IN_OPTION_ACCOUNT");
    // Bound under a name different from the class's own, as is ExtraDataStore below; _init asks
    // for them by the names given here.
    m.attr("StockBarDataStore") = cv::import_from("corvane.mod.stock.data.stock_bar_data_store", "StockBarBcolzStore");
    m.attr("ExtraDataStore") = cv::import_from("corvane.mod.loomtide.data.extra_bcolz_store", "ExtraBcolzStore");

    g_nan = py::float_(NAN).release().ptr();
    g_zero = py::int_(0).release().ptr();
    g_one = py::int_(1).release().ptr();
    g_minus_one = py::int_(-1).release().ptr();
    g_enum = cv::import_from("enum", "Enum").release().ptr();
    g_enum_meta = cv::import_from("enum", "EnumMeta").release().ptr();
    g_fund_prefixes = py::make_tuple("5", "15", "16", "18").release().ptr();

    // Cached attributes: the decorators are applied to C getters here.
    py::object ttl = m.attr("ttllazyval");
    py::object lazy = m.attr("lazy_property");
    py::object active = m.attr("activedictval");
    // The functions are created without a bound self, so the decorators pass the instance as the
    // ordinary first argument, which cached_getter reads as a[0].
    auto getter = [&](int i) { return cv::own(PyCFunction_NewEx(&cached_defs[i], nullptr, m.ptr())); };
    py::object cached_instruments = ttl(28800)(getter(0));
    py::object cached_instrument_dict = ttl(28800)(getter(1));
    py::object cached_instruments_dict = active(getter(2));
    py::object cached_instruments_df = lazy(getter(3));
    py::object cached_calendar_nano = lazy(getter(4));

    // The signature texts set the defaults and the order in which values arrive in a[0], a[1] and
    // so on, without self. Adding or moving a parameter means renumbering those indexes in the
    // method's body.
    py::object cls =
        cv::ClassDef("QuickFeed")
            .base(m.attr("BaseDataSource"))
            // Every construction takes any arguments; only the first passes them to _init.
            .signature("(*args, **kwargs)")
            .staticmethod("__new__", QuickFeed_new, nullptr, "(cls, *args, **kwargs)")
            .method("__init__", QuickFeed_init, nullptr, "($self, /, *args, **kwargs)")
            .def<QuickFeed__init>("_init", "($self, path='stock')")
            .attr("_instruments", cached_instruments)
            .attr("instrument_dict", cached_instrument_dict)
            .attr("_instruments_dict", cached_instruments_dict)
            .def<QuickFeed_get_bar>("get_bar", "($self, instrument, dt, frequency)")
            .def<QuickFeed_get_offset_bars>("get_offset_bars", "($self, order_book_id, index_dt, frequency, offset=0)",
                                            DOC_OFFSET_BARS)
            .def<QuickFeed_get_futures_info>("get_futures_info", "($self, symbol, symbol_date)")
            .def<QuickFeed_get_symbol_type_rough>("get_symbol_type_rough", "($self, order_book_id)")
            .def<QuickFeed_store_by_type<false>>("_convert_to_type_bar_obj", "($self, order_book_id, date_type)")
            .def<QuickFeed_store_by_type<true>>("_covert_to_type_loader_obj", "($self, order_book_id, date_type)")
            .def<QuickFeed_history_window>("history_window",
                                           "($self, symbol, end_dt, bar_count, frequency, fields, skip_paused, fq, "
                                           "start_dt=None, fq_date=None, df=True)")
            .def<QuickFeed_history_bars>("history_bars",
                                         "($self, instrument, bar_count, frequency, fields, dt, skip_suspended=False, "
                                         "include_now=False, adjust_type=None, adjust_orig=None)")
            .def<QuickFeed_date_range_bars>("date_range_bars",
                                            "($self, instrument, start_date, end_date, frequency, fields, "
                                            "skip_suspended=False, include_now=False, adjust_type=None, "
                                            "adjust_orig=None)")
            .def<QuickFeed_get_trading_calendar>("get_trading_calendar", "($self)")
            .def<QuickFeed_get_trading_minutes_for>("get_trading_minutes_for",
                                                    "($self, instrument, trading_dt, fill_miss=False)", DOC_MINUTES)
            .def<QuickFeed_neighbour_trade_date<false>>("get_pre_trade_date", "($self, trading_dt)", DOC_PRE_TRADE)
            .def<QuickFeed_neighbour_trade_date<true>>("get_after_trade_date", "($self, trading_dt)")
            .def<QuickFeed_get_trading_date>("get_trading_date", "($self, trading_dt)")
            .attr("trading_calendar_nano", cached_calendar_nano)
            .def<QuickFeed_available_data_range>("available_data_range", "($self, frequency)")
            .def<QuickFeed_get_dividend>("get_dividend", "($self, order_book_id, dt)")
            .def<QuickFeed_get_split>("get_split", "($self, order_book_id, dt)")
            .def<QuickFeed_is_suspended>("is_suspended", "($self, order_book_id, trading_dates)")
            .def<QuickFeed_is_st>("is_st", "($self, order_book_id, trading_dates)")
            .def<QuickFeed_get_settle_price>("get_settle_price", "($self, instrument, date)")
            .def<QuickFeed_get_close_price>("get_close_price", "($self, instrument, trade_date)", DOC_CLOSE)
            .def<QuickFeed_get_pre_close_price>("get_pre_close_price", "($self, instrument, trade_date)", DOC_PRE_CLOSE)
            .def<QuickFeed_get_pre_settle_price>("get_pre_settle_price", "($self, instrument, trade_date)",
                                                 DOC_PRE_SETTLE)
            .def<QuickFeed_get_margin_info>("get_margin_info", "($self, instrument)")
            .def<QuickFeed_is_livequote>("is_livequote", "($self, end_dt)")
            .def<QuickFeed_extra_bar>("extra_bar", "($self, table, order_book_id, dt)")
            .def<QuickFeed_extra_bars>("extra_bars", "($self, table, order_book_id, fields=None)")
            .def<QuickFeed_extra_history_bars>("extra_history_bars",
                                               "($self, table, order_book_id, fields, length, end_date)")
            .def<QuickFeed_extra_date_range_bars>("extra_date_range_bars",
                                                  "($self, table, order_book_id, fields, start_date, end_date)")
            .def<QuickFeed__get_de_list_date>("_get_de_list_date", "($self, trading_date)")
            .def<QuickFeed__convert_int>("_convert_int", "($self, target_dict, target_mapping)")
            .def<QuickFeed__convert_percentage>("_convert_percentage", "($self, target_dict, target_mapping)")
            .attr("instruments_df", cached_instruments_df)
            .def<QuickFeed_date_instryments>("date_instryments", "($self, date)")
            .def<QuickFeed_normalize_instryment>("normalize_instryment", "($self, order_book_id, ty=None)")
            .build(m);
    // Assigning __new__ again makes the type call it, as for a class body.
    cv::chk(PyObject_SetAttr(cls.ptr(), N___new__, PyDict_GetItem(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict,
                                                                  N___new__)));
    // Published only after __new__ has been reassigned, so the class cannot be taken from the
    // module before its constructor is in place.
    m.attr("QuickFeed") = cls;
}
