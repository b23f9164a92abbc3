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

constexpr int64_t DAY_NS = 86400LL * 1000000000LL;
constexpr int64_t NAT = INT64_MIN;

PyObject* g_globals;  // the module's dict: names are looked up when used
PyObject* g_nan;
PyObject* g_zero;
PyObject* g_one;
PyObject* g_1d;
PyObject* g_m;
PyObject* g_d;
PyObject* g_minus_one;

struct Names {
    PyObject *_instance, *__new__, *_init, *_path, *_trading_dates, *_frequncy_bars, *_frequncy_dt_normal, *_dividends,
        *_frequncy_loader, *_extra_reader, *_instruments, *_instruments_dict, *instrument_dict, *instruments_df,
        *get, *type, *value, *order_book_id, *get_bar, *get_bars, *fields, *history, *get_trading_calendar,
        *get_all_instruments, *date, *replace, *hour, *minute, *second, *microsecond, *nanosecond, *asi8,
        *normalize, *settle, *prev_settle, *close, *is_st, *is_paused, *get_pre_trade_date, *get_after_trade_date,
        *get_dividends_with_ex_date, *get_splits_with_ex_date, *get_stock_dividends_with_ex_date, *split_ratio,
        *dividend_ratio, *account_type, *margin, *underlying_symbol, *index, *data, *include_now, *fq_date, *astype,
        *pop, *dtype, *str, *startswith, *underlying, *__dict__, *listed_date, *de_listed_date, *values, *isin,
        *search, *group, *compile, *get_close_price, *get_settle_price, *history_bars, *date_range_bars, *now,
        *today, *append;
} n;

PyObject* I(const char* s) { return cv::intern(s); }

void init_names() {
#define N(x) n.x = I(#x)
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
    N(date_range_bars); N(now); N(today); N(append);
#undef N
}

// --- small call helpers ----------------------------------------------------------------

py::object getattr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }

py::object global(const char* name) { return cv::module_global(g_globals, name); }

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
    if (PyDict_CheckExact(d)) {
        PyObject* v = PyDict_GetItemWithError(d, key);
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return cv::borrow(v ? v : Py_None);
    }
    return callm(d, n.get, key);
}

// `a == a` by the interpreter's rules (NaN is not equal to itself; an
// identical object still asks its __eq__).
bool self_equal(PyObject* a) {
    py::object r = cv::own(PyObject_RichCompare(a, a, Py_EQ));
    return cv::truthy(r.ptr());
}

py::object ns_of(PyObject* t) { return cv::own(cv::timestamp_value(t)); }

int64_t as_i64(PyObject* v) {
    int64_t x = PyLong_AsLongLong(v);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

py::object timestamp(PyObject* t) { return call(global("pd").attr("Timestamp").ptr(), t); }

py::object kwcall(PyObject* fn, std::vector<PyObject*> args, std::vector<std::pair<PyObject*, PyObject*>> kw) {
    std::vector<PyObject*> stack(1);
    for (PyObject* a : args) stack.push_back(a);
    py::tuple names(kw.size());
    for (size_t i = 0; i < kw.size(); ++i) {
        PyTuple_SET_ITEM(names.ptr(), i, Py_NewRef(kw[i].first));
        stack.push_back(kw[i].second);
    }
    return cv::own(PyObject_Vectorcall(fn, stack.data() + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       kw.empty() ? nullptr : names.ptr()));
}

// ts.replace(hour=h, minute=m[, second=0, microsecond=0, nanosecond=0])
py::object at_time(PyObject* ts, int hour, int minute, bool whole_minute = false) {
    py::object fn = getattr(ts, n.replace);
    py::int_ h(hour), m(minute);
    std::vector<std::pair<PyObject*, PyObject*>> kw = {{n.hour, h.ptr()}, {n.minute, m.ptr()}};
    if (whole_minute) {
        kw.push_back({n.second, g_zero});
        kw.push_back({n.microsecond, g_zero});
        kw.push_back({n.nanosecond, g_zero});
    }
    return kwcall(fn.ptr(), {}, kw);
}

// --- normalisers -------------------------------------------------------------------------

bool naive_fast(PyObject* t) {
    if (PyLong_CheckExact(t)) return true;
    static PyObject* ts_type = nullptr;
    if (!ts_type) ts_type = py::object(global("pd").attr("Timestamp")).release().ptr();
    return PyDateTime_Check(t) && !PyObject_TypeCheck(t, reinterpret_cast<PyTypeObject*>(ts_type)) &&
           !reinterpret_cast<PyDateTime_DateTime*>(t)->hastzinfo;
}

PyObject* normal_day(PyObject*, PyObject* t) {
    CV_TRY
    if (naive_fast(t)) {
        py::object v = ns_of(t);
        int64_t x = as_i64(v.ptr());
        if (x == NAT) return v.release().ptr();
        int64_t day = x / DAY_NS - (x % DAY_NS < 0 ? 1 : 0);
        return PyLong_FromLongLong(day * DAY_NS);
    }
    py::object ts = timestamp(t);
    // Not-a-time has no day; its value is the smallest int64.
    if (ts.ptr() == global("pd").attr("NaT").ptr()) return getattr(ts.ptr(), n.value).release().ptr();
    return getattr(callm(ts.ptr(), n.normalize).ptr(), n.value).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* normal_instant(PyObject*, PyObject* t) { return cv::timestamp_value(t); }

// The normalisers stand for functions made in _init; their thunks and
// signatures are set when the module loads.
PyMethodDef normal_day_def = {"_normal_d", nullptr, METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef normal_minute_def = {"_normal_m", nullptr, METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef normal_tick_def = {"_normal_t", nullptr, METH_FASTCALL | METH_KEYWORDS, nullptr};

// --- store selection ---------------------------------------------------------------------

// [m.value for m in collection]. A frozenset of enumeration members gives
// the same list every time, so it is kept for that very collection object;
// any other collection is walked on every call.
struct ValueList {
    PyObject* collection = nullptr;
    PyObject* values = nullptr;
};

bool immutable_members(PyObject* coll) {
    if (!PyFrozenSet_CheckExact(coll)) return false;
    static PyObject* enum_type = nullptr;
    if (!enum_type) enum_type = cv::import_from("enum", "Enum").release().ptr();
    Py_ssize_t pos = 0;
    PyObject* key;
    Py_hash_t hash;
    while (_PySet_NextEntry(coll, &pos, &key, &hash))
        if (!PyObject_TypeCheck(key, reinterpret_cast<PyTypeObject*>(enum_type))) return false;
    return true;
}

// A new reference: a comparison against the list may replace the kept one.
py::object member_values(const char* name, ValueList& held) {
    py::object coll = global(name);
    if (coll.ptr() == held.collection) return cv::borrow(held.values);
    py::list out(0);
    py::object it = cv::own(PyObject_GetIter(coll.ptr()));
    while (PyObject* m = PyIter_Next(it.ptr())) {
        py::object member = cv::own(m);
        out.append(getattr(member.ptr(), n.value));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    Py_XSETREF(held.values, out.release().ptr());
    Py_XSETREF(held.collection, immutable_members(coll.ptr()) ? coll.release().ptr() : nullptr);
    return cv::borrow(held.values);
}

ValueList g_future_values, g_option_values;
PyObject* g_repo_of = nullptr;  // the INSTRUMENT_TYPE whose REPO value is held
PyObject* g_repo_value = nullptr;

py::object repo_value() {
    py::object types = global("INSTRUMENT_TYPE");
    if (types.ptr() == g_repo_of) return cv::borrow(g_repo_value);
    py::object value = getattr(getattr(types.ptr(), I("REPO")).ptr(), n.value);
    static PyObject* enum_meta = nullptr;
    if (!enum_meta) enum_meta = cv::import_from("enum", "EnumMeta").release().ptr();
    Py_XSETREF(g_repo_value, value.release().ptr());
    // An enumeration's members never change; another class is asked each time.
    Py_XSETREF(g_repo_of, PyObject_TypeCheck(types.ptr(), reinterpret_cast<PyTypeObject*>(enum_meta))
                              ? types.release().ptr()
                              : nullptr);
    return cv::borrow(g_repo_value);
}

PyObject* s_futures;
PyObject* s_option;
PyObject* s_fund;
PyObject* s_repo;
PyObject* s_stock;
PyObject* g_fund_prefixes;  // ("5", "15", "16", "18")

// A borrowed reference to one of the five interned rough types.
PyObject* rough_type(PyObject* self, PyObject* order_book_id) {
    py::object mapping = getattr(self, n._instruments_dict);
    py::object inst = dict_get(mapping.ptr(), order_book_id);
    py::object ty = getattr(inst.ptr(), n.type);
    if (cv::chk(PySequence_Contains(member_values("INST_TYPE_IN_FUTURE_ACCOUNT", g_future_values).ptr(), ty.ptr())))
        return s_futures;
    if (cv::chk(PySequence_Contains(member_values("INST_TYPE_IN_OPTION_ACCOUNT", g_option_values).ptr(), ty.ptr())))
        return s_option;
    bool fund;
    if (PyUnicode_Check(order_book_id)) {
        fund = false;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(g_fund_prefixes) && !fund; ++k)
            fund = cv::chk(static_cast<int>(
                PyUnicode_Tailmatch(order_book_id, PyTuple_GET_ITEM(g_fund_prefixes, k), 0, PY_SSIZE_T_MAX, -1)));
    } else {
        fund = cv::truthy(callm(order_book_id, n.startswith, g_fund_prefixes).ptr());
    }
    if (fund) return s_fund;
    if (cv::eq(ty.ptr(), repo_value().ptr())) return s_repo;
    return s_stock;
}

// The store key of a rough type and a date type: the ten keys of the unit
// letters "d" and "m" are made once.
PyObject* g_keys[5][2];

py::object store_key(PyObject* rough, PyObject* date_type) {
    if (PyUnicode_CheckExact(date_type) && PyUnicode_GET_LENGTH(date_type) == 1) {
        const Py_UCS4 unit = PyUnicode_READ_CHAR(date_type, 0);
        const int u = unit == 'd' ? 0 : unit == 'm' ? 1 : -1;
        PyObject* types[] = {s_stock, s_futures, s_fund, s_repo, s_option};
        if (u >= 0)
            for (int t = 0; t < 5; ++t)
                if (types[t] == rough) return cv::borrow(g_keys[t][u]);
    }
    return cv::own(PyUnicode_FromFormat("%S_%S", rough, date_type));
}

py::object select(PyObject* self, PyObject* table_name, PyObject* order_book_id, PyObject* date_type) {
    py::object table = getattr(self, table_name);
    PyObject* rough = rough_type(self, order_book_id);
    return dict_get(table.ptr(), store_key(rough, date_type).ptr());
}

py::object unit_of(PyObject* frequency) { return cv::own(PySequence_GetItem(frequency, -1)); }

py::object step_of(PyObject* frequency) {
    py::object head = cv::own(PySequence_GetSlice(frequency, 0, PySequence_Length(frequency) - 1));
    return cv::own(PyNumber_Long(head.ptr()));
}

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

py::object need(py::object found) {
    if (found.is_none()) not_implemented();
    return found;
}

// --- construction --------------------------------------------------------------------------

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
        cv::KwStack call(&cls, 1, rest.ptr());
        if (!call.ok()) return nullptr;
        return QuickFeed_new(nullptr, call.args(), call.nargs(), call.kwnames());
        CV_CATCH(nullptr)
    }
    CV_TRY
    PyObject* cls = argv[0];
    PyObject* held = nullptr;
    if (_PyObject_LookupAttr(cls, n._instance, &held) < 0) PyErr_Clear();  // a failing lookup counts as absent
    if (held) return held;
    py::object base_new = getattr(global("BaseDataSource").ptr(), n.__new__);
    py::object bare = call(base_new.ptr(), cls);
    py::object init = getattr(bare.ptr(), n._init);
    py::object made = cv::own(PyObject_Vectorcall(init.ptr(), argv + 1, nargs - 1, kwnames));
    cv::chk(PyObject_SetAttr(cls, n._instance, made.ptr()));
    return PyObject_GetAttr(cls, n._instance);
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_init(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { Py_RETURN_NONE; }

struct BarStoreRow {
    const char* key;
    const char* folder;
};
constexpr BarStoreRow BAR_STORES[] = {
    {"stock_d", "daily"},          {"stock_m", "minute"},         {"futures_d", "daily_futures"},
    {"futures_m", "minute_futures"}, {"fund_d", "daily_fund"},      {"fund_m", "minute"},
    {"repo_d", "daily_repo"},      {"repo_m", "minute_repo"},     {"option_d", "daily_option"},
    {"option_m", "minute_option"},
};
constexpr const char* EXTRA_TABLES[] = {"index_stocks",  "symbol_industry", "concept_stocks", "industry_stocks",
                                        "index_weight", "mtss",            "money_flow",     "fund_net_value"};

// The market name is one folder inside INFO_PATH: a name that could reach
// beside or above it is refused before anything touches the disk.
void check_market_name(PyObject* name) {
    py::object os = global("os");
    py::object text = os.attr("fspath")(py::handle(name));
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "market name must be str, not %.200s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject* t = text.ptr();
    const Py_ssize_t len = PyUnicode_GET_LENGTH(t);
    bool bad = len == 0 || PyUnicode_CompareWithASCIIString(t, ".") == 0 ||
               PyUnicode_CompareWithASCIIString(t, "..") == 0;
    // Both separators, whatever the platform: the name is one folder on each.
    for (Py_UCS4 c : {Py_UCS4('/'), Py_UCS4('\\'), Py_UCS4(0)})
        if (!bad && PyUnicode_FindChar(t, c, 0, len, 1) != -1) bad = true;
    if (!bad) {
        py::object os_path = os.attr("path");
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
    std::vector<py::object> folders;  // innermost first
    bool keep = false;
    ~MadeFolders() {
        if (keep || folders.empty()) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* rmdir = PyDict_GetItemString(g_globals, "os");
        rmdir = rmdir ? PyObject_GetAttrString(rmdir, "rmdir") : nullptr;
        // Each was missing before the set-up; one that is not empty now stays.
        for (const py::object& f : folders) {
            PyObject* r = rmdir ? PyObject_CallOneArg(rmdir, f.ptr()) : nullptr;
            Py_XDECREF(r);
            PyErr_Clear();
        }
        Py_XDECREF(rmdir);
        PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
};

PyObject* QuickFeed__init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("QuickFeed._init", {"path"}, 0);
    PyObject* path;
    if (!sig.parse(args, nargs, kwnames, &path)) return nullptr;
    CV_TRY
    py::object name = cv::borrow(path ? path : I("stock"));
    check_market_name(name.ptr());
    py::object os_path = global("os").attr("path");
    py::object info = global("setting").attr("INFO_PATH");
    py::object folder = os_path.attr("join")(info, name);
    cv::chk(PyObject_SetAttr(self, n._path, folder.ptr()));
    py::object here = getattr(self, n._path);
    MadeFolders made;
    for (py::object f = here; !py::bool_(os_path.attr("exists")(f));) {
        made.folders.push_back(f);
        py::object up = os_path.attr("dirname")(f);
        if (up.equal(f)) break;
        f = up;
    }
    if (!made.folders.empty()) global("os").attr("makedirs")(here);

    py::object calendar_file = os_path.attr("join")(getattr(self, n._path), "trading_dates.bcolz");
    py::object dates = global("TradingDatesStore")(calendar_file, name);
    cv::chk(PyObject_SetAttr(self, n._trading_dates, dates.ptr()));

    py::object bar_cls = global("StockBarDataStore");
    py::dict bars;
    for (const auto& row : BAR_STORES) bars[row.key] = bar_cls(row.folder, getattr(self, n._instruments_dict));
    cv::chk(PyObject_SetAttr(self, n._frequncy_bars, bars.ptr()));

    py::dict normal;
    normal["d"] = cv::own(PyCFunction_NewEx(&normal_day_def, nullptr, nullptr));
    normal["m"] = cv::own(PyCFunction_NewEx(&normal_minute_def, nullptr, nullptr));
    normal["t"] = cv::own(PyCFunction_NewEx(&normal_tick_def, nullptr, nullptr));
    cv::chk(PyObject_SetAttr(self, n._frequncy_dt_normal, normal.ptr()));

    py::object dividends = global("DividendStore")();
    cv::chk(PyObject_SetAttr(self, n._dividends, dividends.ptr()));

    py::object loader_cls = global("HistoryLoader");
    py::dict loaders;
    py::object stores = getattr(self, n._frequncy_bars);
    py::object div = getattr(self, n._dividends);
    py::object pairs = cv::own(PyMapping_Items(stores.ptr()));  // a snapshot: a loader may change the stores
    for (auto item : pairs) loaders[item[py::int_(0)]] = loader_cls(item[py::int_(1)], div);
    cv::chk(PyObject_SetAttr(self, n._frequncy_loader, loaders.ptr()));

    py::object extra_cls = global("ExtraDataStore");
    py::dict extra;
    for (const char* table : EXTRA_TABLES) extra[table] = extra_cls(table);
    cv::chk(PyObject_SetAttr(self, n._extra_reader, extra.ptr()));
    made.keep = true;
    return Py_NewRef(self);
    CV_CATCH(nullptr)
}

// Getters of the cached attributes (the decorators call them with the instance).
PyObject* get__instruments(PyObject*, PyObject* self) {
    CV_TRY
    py::object file = global("os").attr("path").attr("join")(getattr(self, n._path), "instruments.pk");
    return global("InstrumentStore")(file, "stock", global("Instrument")).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* get_instrument_dict(PyObject*, PyObject* self) {
    CV_TRY
    py::dict out;
    py::object all = callm(self, n.get_all_instruments);
    for (auto inst : all) cv::chk(PyDict_SetItem(out.ptr(), getattr(inst.ptr(), n.order_book_id).ptr(), inst.ptr()));
    return out.release().ptr();
    CV_CATCH(nullptr)
}

PyObject* get__instruments_dict(PyObject*, PyObject* self) { return PyObject_GetAttr(self, n.instrument_dict); }

PyObject* get_instruments_df(PyObject*, PyObject* self) {
    CV_TRY
    py::list rows;
    py::object all = callm(getattr(self, n._instruments).ptr(), n.get_all_instruments);
    for (auto inst : all) rows.append(getattr(inst.ptr(), n.__dict__));
    return global("pd").attr("DataFrame")(rows).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* get_trading_calendar_nano(PyObject*, PyObject* self) {
    CV_TRY
    py::object cal = callm(getattr(self, n._trading_dates).ptr(), n.get_trading_calendar);
    return getattr(cal.ptr(), n.values).attr("astype")("int64").release().ptr();
    CV_CATCH(nullptr)
}

struct CachedGetter {
    const char* name;
    const char* qualname;
    PyObject* (*fn)(PyObject*, PyObject*);
};
constexpr CachedGetter CACHED[] = {
    {"_instruments", "QuickFeed._instruments", get__instruments},
    {"instrument_dict", "QuickFeed.instrument_dict", get_instrument_dict},
    {"_instruments_dict", "QuickFeed._instruments_dict", get__instruments_dict},
    {"instruments_df", "QuickFeed.instruments_df", get_instruments_df},
    {"trading_calendar_nano", "QuickFeed.trading_calendar_nano", get_trading_calendar_nano},
};

// A getter called as the method it stands for: its one parameter is the
// instance, so the name's dot counts no self.
template <int I>
PyObject* cached_getter(PyObject* mod, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig(CACHED[I].qualname, {"self"}, -1, cv::Sig::NoSelf, 1);
    PyObject* self;
    if (!sig.parse(args, nargs, kwnames, &self)) return nullptr;
    return CACHED[I].fn(mod, self);
}

template <int I>
constexpr PyMethodDef cached_def() {
    return {CACHED[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cached_getter<I>)),
            METH_FASTCALL | METH_KEYWORDS, nullptr};
}
PyMethodDef cached_defs[] = {cached_def<0>(), cached_def<1>(), cached_def<2>(), cached_def<3>(), cached_def<4>()};

// --- bars and history ------------------------------------------------------------------------

PyObject* QuickFeed_get_symbol_type_rough(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.get_symbol_type_rough", {"order_book_id"});
    PyObject* id;
    if (!sig.parse(args, nargs, kw, &id)) return nullptr;
    CV_TRY
    return Py_NewRef(rough_type(self, id));
    CV_CATCH(nullptr)
}

// _convert_to_type_bar_obj (Loader false) and _covert_to_type_loader_obj.
template <bool Loader>
PyObject* QuickFeed_store_by_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig(Loader ? "QuickFeed._covert_to_type_loader_obj" : "QuickFeed._convert_to_type_bar_obj",
                             {"order_book_id", "date_type"});
    PyObject* a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    return select(self, Loader ? n._frequncy_loader : n._frequncy_bars, a[0], a[1]).release().ptr();
    CV_CATCH(nullptr)
}

py::object bar_of(PyObject* self, PyObject* instrument, PyObject* dt, PyObject* frequency) {
    py::object id = getattr(instrument, n.order_book_id);
    py::object store = need(select(self, n._frequncy_bars, id.ptr(), unit_of(frequency).ptr()));
    return callm(store.ptr(), n.get_bar, id.ptr(), ns_of(dt).ptr());
}

PyObject* QuickFeed_get_bar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.get_bar", {"instrument", "dt", "frequency"});
    PyObject* a[3];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    return bar_of(self, a[0], a[1], a[2]).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_get_offset_bars(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.get_offset_bars", {"order_book_id", "index_dt", "frequency", "offset"}, 3);
    PyObject* a[4];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    PyObject* id = a[0];
    PyObject* index_dt = a[1];
    PyObject* offset = cv::opt(a[3], g_zero);
    py::object store = need(select(self, n._frequncy_bars, id, unit_of(a[2]).ptr()));
    py::object bars = callm(store.ptr(), n.get_bars, id, index_dt);
    py::object names = getattr(store.ptr(), n.fields);
    py::object search = global("ensure_divider_fdx");
    // An IndexError of the search or of the row read takes the last row.
    PyObject* r = nullptr;
    PyObject* pos = PyObject_CallFunctionObjArgs(search.ptr(), bars.ptr(), index_dt, offset, offset, nullptr);
    if (pos) {
        PyObject* below = PyObject_RichCompare(pos, g_zero, Py_LT);
        int neg = below ? PyObject_IsTrue(below) : -1;
        Py_XDECREF(below);
        if (neg > 0) Py_SETREF(pos, Py_NewRef(g_zero));
        if (neg >= 0) r = PyObject_GetItem(bars.ptr(), pos);
        Py_DECREF(pos);
    }
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw py::error_already_set();
        PyErr_Clear();
        r = cv::chk(PySequence_GetItem(bars.ptr(), -1));
    }
    py::object row = cv::own(r);
    py::dict out;
    py::object ni = cv::own(PyObject_GetIter(names.ptr()));
    py::object ri = cv::own(PyObject_GetIter(row.ptr()));
    for (;;) {
        PyObject* k = PyIter_Next(ni.ptr());
        if (!k) break;
        py::object key = cv::own(k);
        PyObject* v = PyIter_Next(ri.ptr());
        if (!v) break;
        py::object value = cv::own(v);
        cv::chk(PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out.release().ptr();
    CV_CATCH(nullptr)
}

struct LoaderCall {
    py::object loader, normal, step;
    py::object id;  // with bars_history_of: the instrument's order_book_id
};

LoaderCall loader_for(PyObject* self, PyObject* id, PyObject* frequency, bool with_normal) {
    py::object unit = unit_of(frequency);
    LoaderCall c;
    c.loader = need(select(self, n._frequncy_loader, id, unit.ptr()));
    if (with_normal) c.normal = dict_get(getattr(self, n._frequncy_dt_normal).ptr(), unit.ptr());
    c.step = step_of(frequency);
    return c;
}

// The loader, normaliser and step of an instrument's bars at a frequency.
LoaderCall bars_history_of(PyObject* self, PyObject* instrument, PyObject* frequency) {
    py::object id = getattr(instrument, n.order_book_id);
    LoaderCall c = loader_for(self, id.ptr(), frequency, true);
    c.id = std::move(id);
    return c;
}

// loader.history(*args, **kw), as the method's answer.
PyObject* loader_history(const LoaderCall& c, std::vector<PyObject*> args,
                         std::vector<std::pair<PyObject*, PyObject*>> kw) {
    py::object fn = getattr(c.loader.ptr(), n.history);
    return kwcall(fn.ptr(), std::move(args), std::move(kw)).release().ptr();
}

PyObject* QuickFeed_history_bars(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.history_bars", {"instrument", "bar_count", "frequency", "fields", "dt",
                                              "skip_suspended", "include_now", "adjust_type", "adjust_orig"},
                             5);
    PyObject* a[9];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    LoaderCall c = bars_history_of(self, a[0], a[2]);
    py::object dt = call(c.normal.ptr(), a[4]);
    py::object orig = call(c.normal.ptr(), cv::opt(a[8], Py_None));
    return loader_history(
        c, {c.id.ptr(), dt.ptr(), a[1], c.step.ptr(), a[3], cv::opt(a[5], Py_False), cv::opt(a[7], Py_None)},
        {{n.fq_date, orig.ptr()}, {n.include_now, cv::opt(a[6], Py_False)}});
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_date_range_bars(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.date_range_bars", {"instrument", "start_date", "end_date", "frequency", "fields",
                                                 "skip_suspended", "include_now", "adjust_type", "adjust_orig"},
                             5);
    PyObject* a[9];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    LoaderCall c = bars_history_of(self, a[0], a[3]);
    py::object start = call(c.normal.ptr(), a[1]);
    py::object end = call(c.normal.ptr(), a[2]);
    return loader_history(c,
                          {c.id.ptr(), end.ptr(), Py_None, c.step.ptr(), a[4], cv::opt(a[5], Py_False),
                           cv::opt(a[7], Py_None), start.ptr()},
                          {{n.fq_date, cv::opt(a[8], Py_None)}});
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_history_window(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.history_window", {"symbol", "end_dt", "bar_count", "frequency", "fields", "skip_paused",
                                                "fq", "start_dt", "fq_date", "df"},
                             7);
    PyObject* a[10];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    LoaderCall c = loader_for(self, a[0], a[3], false);
    py::object result = callm(c.loader.ptr(), n.history, a[0], a[1], a[2], c.step.ptr(), a[4], a[5], a[6],
                              cv::opt(a[7], Py_None), cv::opt(a[8], Py_None));
    py::object data = cv::own(PyObject_GetItem(result.ptr(), n.data));
    if (!cv::truthy(cv::opt(a[9], Py_True))) return data.release().ptr();
    py::object index = cv::own(PyObject_GetItem(result.ptr(), n.index));
    py::object times = global("np").attr("asarray")(index).attr("astype")("datetime64[ns]");
    py::object frame = global("pd").attr("DataFrame");
    return kwcall(frame.ptr(), {}, {{n.index, times.ptr()}, {n.data, data.ptr()}}).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_get_futures_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.get_futures_info", {"symbol", "symbol_date"});
    PyObject* a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    cv::truthy(a[1]);  // the date is tested and plays no part
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object all = callm(self, n.get_all_instruments);
    for (auto inst : all) {
        if (!cv::eq(getattr(inst.ptr(), n.underlying_symbol).ptr(), a[0])) continue;
        static const char* keys[][2] = {{"symbol", "futures_variety_code"}, {"name", "futures_variety_name"},
                                        {"commission", "transaction_fee"},  {"margin_rate", "margin"},
                                        {"contract_multiplier", "contract_multiplier"},
                                        {"exchange", "exchange"},           {"unit", "min_price_change"}};
        py::dict out;
        for (auto& k : keys) out[k[0]] = getattr(inst.ptr(), I(k[1]));
        return out.release().ptr();
    }
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

// --- trading calendar ----------------------------------------------------------------------

// The calendar's days as int64 nanoseconds, remembered for the calendar
// object the store last handed out (the store gives the same index each
// call; a new one is read again).
PyObject* g_cal_seen = nullptr;
PyObject* g_cal_days = nullptr;
bool g_cal_naive_ns = false;  // its elements are naive nanosecond timestamps

py::object calendar(PyObject* self) { return callm(getattr(self, n._trading_dates).ptr(), n.get_trading_calendar); }

std::pair<const int64_t*, Py_ssize_t> calendar_days(PyObject* cal, Py_buffer& view) {
    if (cal != g_cal_seen) {
        py::object days = global("np").attr("ascontiguousarray")(getattr(cal, n.asi8), "int64");
        py::object dtype = getattr(cal, n.dtype);
        g_cal_naive_ns = py::str(dtype).cast<std::string>() == "datetime64[ns]";
        Py_XSETREF(g_cal_days, days.release().ptr());
        Py_XSETREF(g_cal_seen, Py_NewRef(cal));
    }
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
    if (PyDate_CheckExact(day)) {
        const int64_t days = cv::days_from_civil(PyDateTime_GET_YEAR(day), PyDateTime_GET_MONTH(day),
                                                 PyDateTime_GET_DAY(day));
        if (days > INT64_MAX / DAY_NS) return INT64_MAX;
        if (days < INT64_MIN / DAY_NS + 1) return INT64_MIN + 1;
        return days * DAY_NS;
    }
    return as_i64(ns_of(timestamp(day).ptr()).ptr());
}

py::object neighbour_trade_date(PyObject* self, PyObject* trading_dt, bool after) {
    py::object cal = calendar(self);
    py::object day = callm(trading_dt, n.date);
    Py_buffer view;
    auto [days, len] = calendar_days(cal.ptr(), view);
    PyBuffer_Release(&view);  // the held array keeps the buffer alive
    if (len == 0) {
        PyErr_SetString(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
        throw py::error_already_set();
    }
    const int64_t key = day_key(day.ptr());
    Py_ssize_t pos;
    if (after)
        pos = std::upper_bound(days, days + len, key) - days;
    else
        pos = (std::lower_bound(days, days + len, key) - days) - 1;
    if (pos < 0 || pos >= len) return py::none();
    // The calendar's own element; a naive one is made straight from its value.
    if (g_cal_naive_ns) return call(global("pd").attr("Timestamp").ptr(), py::int_(days[pos]).ptr());
    return cv::own(PySequence_GetItem(cal.ptr(), pos));
}

PyObject* QuickFeed_get_trading_calendar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.get_trading_calendar", {});
    if (!sig.parse(args, nargs, kw, nullptr)) return nullptr;
    CV_TRY
    return calendar(self).release().ptr();
    CV_CATCH(nullptr)
}

// get_pre_trade_date (After false) and get_after_trade_date.
template <bool After>
PyObject* QuickFeed_neighbour_trade_date(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig(After ? "QuickFeed.get_after_trade_date" : "QuickFeed.get_pre_trade_date",
                             {"trading_dt"});
    PyObject* dt;
    if (!sig.parse(args, nargs, kw, &dt)) return nullptr;
    CV_TRY
    return neighbour_trade_date(self, dt, After).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_get_trading_date(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.get_trading_date", {"trading_dt"});
    PyObject* dt;
    if (!sig.parse(args, nargs, kw, &dt)) return nullptr;
    CV_TRY
    py::object date = timestamp(dt);
    py::object night = at_time(date.ptr(), 20, 0);
    py::object later = cv::own(PyObject_RichCompare(date.ptr(), night.ptr(), Py_GT));
    py::object res = cv::truthy(later.ptr()) ? callm(self, n.get_after_trade_date, dt) : cv::borrow(dt);
    return callm(res.ptr(), n.date).release().ptr();
    CV_CATCH(nullptr)
}

// Elements t of the int64 array with lo <= t <= hi, in order.
py::object between(PyObject* arr, PyObject* lo, PyObject* hi) {
    py::object ge = cv::own(PyObject_RichCompare(arr, lo, Py_GE));
    py::object le = cv::own(PyObject_RichCompare(arr, hi, Py_LE));
    py::object mask = cv::own(PyNumber_And(ge.ptr(), le.ptr()));
    return cv::own(PyObject_GetItem(arr, mask.ptr()));
}

PyObject* QuickFeed_get_trading_minutes_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.get_trading_minutes_for", {"instrument", "trading_dt", "fill_miss"}, 2);
    PyObject* a[3];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    py::object trading_dt = timestamp(a[1]);
    py::object pre_dt = callm(self, n.get_pre_trade_date, trading_dt.ptr());
    py::object start = pre_dt.is_none() ? at_time(trading_dt.ptr(), 9, 0) : at_time(pre_dt.ptr(), 20, 0);
    py::object end = at_time(trading_dt.ptr(), 15, 30);
    py::object id = getattr(a[0], n.order_book_id);
    py::object store = select(self, n._frequncy_bars, id.ptr(), g_m);
    py::list field_list(0);
    field_list.append(py::str("trade_date"));
    py::object tds = callm(store.ptr(), n.get_bars, id.ptr(), getattr(trading_dt.ptr(), n.value).ptr(),
                           field_list.ptr());
    py::object start_ns = getattr(start.ptr(), n.value);
    py::object end_ns = getattr(end.ptr(), n.value);
    py::object mins = between(tds.ptr(), start_ns.ptr(), end_ns.ptr()).attr("tolist")();
    if (cv::truthy(cv::opt(a[2], Py_False)) && !pre_dt.is_none()) {
        py::object pre_end = getattr(at_time(pre_dt.ptr(), 15, 30).ptr(), n.value);
        // The shift is a whole number of days: the day's own seconds would
        // move every copied minute off the minute grid.
        py::object grid_end = getattr(at_time(trading_dt.ptr(), 15, 30, true).ptr(), n.value);
        py::object delta = cv::own(PyNumber_Subtract(grid_end.ptr(), pre_end.ptr()));
        py::object pre_start;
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
    for (auto t : mins) cv::chk(PySet_Add(out.ptr(), call(ts_cls.ptr(), t.ptr()).ptr()));
    return out.release().ptr();
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_available_data_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.available_data_range", {"frequency"});
    PyObject* f;
    if (!sig.parse(args, nargs, kw, &f)) return nullptr;
    CV_TRY
    py::object date = global("date");
    py::object first = date(2005, 1, 1);
    py::object last = date.attr("today")().attr("replace")(py::arg("month") = 12, py::arg("day") = 31);
    return py::make_tuple(first, last).release().ptr();
    CV_CATCH(nullptr)
}

// --- daily prices, flags and corporate actions -----------------------------------------------

py::object daily_bar(PyObject* self, PyObject* instrument, PyObject* dt) {
    return callm(self, n.get_bar, instrument, dt, g_1d);
}

py::object close_price(PyObject* self, PyObject* instrument, PyObject* trade_date) {
    // A loop, not recursion: a long run of missing closes walks back day by
    // day without growing the stack.
    py::object date = cv::borrow(trade_date);
    for (;;) {
        py::object bar = daily_bar(self, instrument, date.ptr());
        if (bar.is_none()) return cv::borrow(g_nan);
        py::object price = callm(bar.ptr(), n.get, n.close, g_nan);
        if (self_equal(price.ptr())) return price;
        py::object pre = callm(self, n.get_pre_trade_date, date.ptr());
        if (pre.is_none()) return cv::borrow(g_nan);
        date = pre;
    }
}

PyObject* QuickFeed_get_close_price(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.get_close_price", {"instrument", "trade_date"});
    PyObject* a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    return close_price(self, a[0], a[1]).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_get_pre_close_price(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.get_pre_close_price", {"instrument", "trade_date"});
    PyObject* a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    py::object pre = callm(self, n.get_pre_trade_date, a[1]);
    if (pre.is_none()) return Py_NewRef(g_nan);
    return close_price(self, a[0], pre.ptr()).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_get_settle_price(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.get_settle_price", {"instrument", "date"});
    PyObject* a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    py::object bar = daily_bar(self, a[0], a[1]);
    if (bar.is_none()) return Py_NewRef(g_nan);
    return PyObject_GetItem(bar.ptr(), n.settle);
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_get_pre_settle_price(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.get_pre_settle_price", {"instrument", "trade_date"});
    PyObject* a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    py::object bar = daily_bar(self, a[0], a[1]);
    PyObject* v = PyObject_GetItem(bar.ptr(), n.prev_settle);
    if (v) return v;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    py::object pre = callm(self, n.get_pre_trade_date, a[1]);
    if (pre.is_none()) return Py_NewRef(g_nan);
    return callm(self, n.get_settle_price, a[0], pre.ptr()).release().ptr();
    CV_CATCH(nullptr)
}

// The daily store of the identifier's kind and the day normaliser.
std::pair<py::object, py::object> flag_reader(PyObject* self, PyObject* id) {
    py::object store = select(self, n._frequncy_bars, id, g_d);
    py::object normal = dict_get(getattr(self, n._frequncy_dt_normal).ptr(), g_d);
    return {store, normal};
}

py::object flag_of(PyObject* store, PyObject* normal, PyObject* id, PyObject* moment, PyObject* field) {
    py::object key = call(normal, moment);
    py::object bar = callm(store, n.get_bar, id, key.ptr());
    return callm(bar.ptr(), n.get, field);
}

PyObject* QuickFeed_is_st(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.is_st", {"order_book_id", "trading_dates"});
    PyObject* a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    auto [store, normal] = flag_reader(self, a[0]);
    return flag_of(store.ptr(), normal.ptr(), a[0], a[1], n.is_st).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_is_suspended(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.is_suspended", {"order_book_id", "trading_dates"});
    PyObject* a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    auto [store, normal] = flag_reader(self, a[0]);
    py::list out(0);
    py::object it = cv::own(PyObject_GetIter(a[1]));
    while (PyObject* m = PyIter_Next(it.ptr())) {
        py::object moment = cv::own(m);
        out.append(flag_of(store.ptr(), normal.ptr(), a[0], moment.ptr(), n.is_paused));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return PyList_AsTuple(out.ptr());
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_get_dividend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.get_dividend", {"order_book_id", "dt"});
    PyObject* a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    return callm(getattr(self, n._dividends).ptr(), n.get_dividends_with_ex_date, a[0], a[1]).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_get_split(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.get_split", {"order_book_id", "dt"});
    PyObject* a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    py::object store = getattr(self, n._dividends);
    py::object ratio = cv::borrow(g_zero);
    py::object split = callm(store.ptr(), n.get_splits_with_ex_date, a[0], a[1]);
    const bool has_split = cv::truthy(split.ptr());
    if (has_split) {
        py::object part = cv::own(PyNumber_TrueDivide(g_one, getattr(split.ptr(), n.split_ratio).ptr()));
        ratio = cv::own(PyNumber_Add(ratio.ptr(), part.ptr()));
    }
    py::object dividend = callm(store.ptr(), n.get_stock_dividends_with_ex_date, a[0], a[1]);
    if (cv::truthy(dividend.ptr())) {
        py::object part = cv::own(
            PyNumber_Add(getattr(dividend.ptr(), n.dividend_ratio).ptr(), has_split ? g_zero : g_one));
        ratio = cv::own(PyNumber_Add(ratio.ptr(), part.ptr()));
    }
    py::object nonzero = cv::own(PyObject_RichCompare(ratio.ptr(), g_zero, Py_NE));
    if (cv::truthy(nonzero.ptr())) return ratio.release().ptr();
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_get_margin_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.get_margin_info", {"instrument"});
    PyObject* inst;
    if (!sig.parse(args, nargs, kw, &inst)) return nullptr;
    CV_TRY
    py::dict out;
    out["margin_type"] = getattr(inst, n.account_type);
    py::object margin = getattr(inst, n.margin);
    out["long_margin_ratio"] = margin;
    out["short_margin_ratio"] = margin;
    return out.release().ptr();
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_is_livequote(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.is_livequote", {"end_dt"});
    PyObject* end;
    if (!sig.parse(args, nargs, kw, &end)) return nullptr;
    CV_TRY
    py::object ts = global("pd").attr("Timestamp");
    py::object now = ts.attr("now")();
    py::object later = cv::own(PyObject_RichCompare(now.ptr(), call(ts.ptr(), end).ptr(), Py_GT));
    return PyBool_FromLong(cv::truthy(later.ptr()));
    CV_CATCH(nullptr)
}

// --- extra tables ----------------------------------------------------------------------------

py::object extra_store(PyObject* self, PyObject* table) {
    return need(dict_get(getattr(self, n._extra_reader).ptr(), table));
}

py::object dated_frame(py::object block) {
    py::object dates = callm(block.ptr(), n.pop, n.date);
    py::object text = getattr(getattr(dates.ptr(), n.dtype).ptr(), n.str);
    py::object is_text = callm(text.ptr(), n.startswith, I("<U"));
    if (cv::truthy(is_text.ptr())) dates = callm(dates.ptr(), n.astype, I("float64"));
    py::object index = callm(dates.ptr(), n.astype, I("datetime64[ns]"));
    return kwcall(global("pd").attr("DataFrame").ptr(), {block.ptr()}, {{n.index, index.ptr()}});
}

py::list with_date(PyObject* fields) {
    py::list head(0);
    head.append(py::str("date"));
    return py::reinterpret_steal<py::list>(cv::chk(PyNumber_Add(head.ptr(), fields)));
}

PyObject* QuickFeed_extra_bar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.extra_bar", {"table", "order_book_id", "dt"});
    PyObject* a[3];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    py::object store = extra_store(self, a[0]);
    return callm(store.ptr(), n.get_bar, a[1], ns_of(a[2]).ptr()).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_extra_bars(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.extra_bars", {"table", "order_book_id", "fields"}, 2);
    PyObject* a[3];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    py::object store = extra_store(self, a[0]);
    PyObject* fields = cv::opt(a[2], Py_None);
    py::object names = PyList_Check(fields) ? py::object(with_date(fields)) : getattr(store.ptr(), n.fields);
    return dated_frame(callm(store.ptr(), n.get_bars, a[1], names.ptr())).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_extra_history_bars(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.extra_history_bars", {"table", "order_book_id", "fields", "length", "end_date"});
    PyObject* a[5];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    py::object store = extra_store(self, a[0]);
    py::list names = with_date(a[2]);
    return dated_frame(callm(store.ptr(), n.history_bars, a[1], names.ptr(), a[3], ns_of(a[4]).ptr()))
        .release()
        .ptr();
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_extra_date_range_bars(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.extra_date_range_bars", {"table", "order_book_id", "fields", "start_date", "end_date"});
    PyObject* a[5];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    py::object store = extra_store(self, a[0]);
    py::list names = with_date(a[2]);
    return dated_frame(
               callm(store.ptr(), n.date_range_bars, a[1], names.ptr(), ns_of(a[3]).ptr(), ns_of(a[4]).ptr()))
        .release()
        .ptr();
    CV_CATCH(nullptr)
}

// --- instruments -------------------------------------------------------------------------------

PyObject* g_far_future_text;  // "2200-01-01 00:00:00"

PyObject* QuickFeed__get_de_list_date(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed._get_de_list_date", {"trading_date"});
    PyObject* d;
    if (!sig.parse(args, nargs, kw, &d)) return nullptr;
    CV_TRY
    if (cv::eq(d, timestamp(g_far_future_text).ptr())) return Py_NewRef(d);
    return callm(self, n.get_pre_trade_date, d).release().ptr();
    CV_CATCH(nullptr)
}

template <bool Percentage>
PyObject* convert(PyObject* const* args, Py_ssize_t nargs, PyObject* kw, const cv::Sig& sig) {
    PyObject* a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    PyObject* target = a[0];
    py::object it = cv::own(PyObject_GetIter(a[1]));
    while (PyObject* f = PyIter_Next(it.ptr())) {
        py::object field = cv::own(f);
        PyObject* value = nullptr;
        PyObject* current = PyObject_GetItem(target, field.ptr());
        if (current) {
            if (Percentage) {
                PyObject* as_float = PyNumber_Float(current);
                if (as_float) {
                    PyObject* entry = PyObject_GetItem(a[1], field.ptr());
                    PyObject* divisor = entry ? PySequence_GetItem(entry, 1) : nullptr;
                    if (divisor) value = PyNumber_TrueDivide(as_float, divisor);
                    Py_XDECREF(divisor);
                    Py_XDECREF(entry);
                    Py_DECREF(as_float);
                }
            } else {
                value = PyNumber_Long(current);
            }
            Py_DECREF(current);
        }
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            py::object entry = cv::own(PyObject_GetItem(a[1], field.ptr()));
            value = Percentage ? cv::chk(PySequence_GetItem(entry.ptr(), 0)) : entry.release().ptr();
        }
        py::object held = cv::own(value);
        cv::chk(PyObject_SetItem(target, field.ptr(), held.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return Py_NewRef(target);
    CV_CATCH(nullptr)
}

PyObject* QuickFeed__convert_int(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed._convert_int", {"target_dict", "target_mapping"});
    return convert<false>(args, nargs, kw, sig);
}

PyObject* QuickFeed__convert_percentage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed._convert_percentage", {"target_dict", "target_mapping"});
    return convert<true>(args, nargs, kw, sig);
}

PyObject* QuickFeed_date_instryments(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.date_instryments", {"date"});
    PyObject* d;
    if (!sig.parse(args, nargs, kw, &d)) return nullptr;
    CV_TRY
    py::object df = getattr(self, n.instruments_df);
    py::object listed = cv::own(PyObject_RichCompare(cv::own(PyObject_GetItem(df.ptr(), n.listed_date)).ptr(), d,
                                                     Py_LE));
    py::object delisted = cv::own(
        PyObject_RichCompare(cv::own(PyObject_GetItem(df.ptr(), n.de_listed_date)).ptr(), d, Py_GE));
    py::object mask = cv::own(PyNumber_And(listed.ptr(), delisted.ptr()));
    return PyObject_GetItem(df.ptr(), mask.ptr());
    CV_CATCH(nullptr)
}

PyObject* QuickFeed_normalize_instryment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const cv::Sig sig("QuickFeed.normalize_instryment", {"order_book_id", "ty"}, 1);
    PyObject* a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    CV_TRY
    PyObject* id = a[0];
    PyObject* ty = cv::opt(a[1], Py_None);
    py::object pattern = global("re").attr("compile")("[a-z,A-Z]*\\d+");
    py::object found = callm(pattern.ptr(), n.search, id);
    py::object code = callm(found.ptr(), n.group, g_zero);
    py::object df = getattr(self, n.instruments_df);
    py::object types = cv::own(PyObject_GetItem(df.ptr(), n.type));
    py::list wanted(0);
    py::object mask;
    if (ty == Py_None) {
        wanted.append(py::str("FUTURE"));
        wanted.append(py::str("INDX"));
        mask = cv::own(PyNumber_Invert(callm(types.ptr(), n.isin, wanted.ptr()).ptr()));
    } else {
        wanted.append(cv::borrow(ty));
        mask = callm(types.ptr(), n.isin, wanted.ptr());
    }
    py::object rows = cv::own(PyObject_GetItem(df.ptr(), mask.ptr()));
    py::object ids = cv::own(PyObject_GetItem(rows.ptr(), n.order_book_id));
    py::object it = cv::own(PyObject_GetIter(ids.ptr()));
    while (PyObject* c = PyIter_Next(it.ptr())) {
        py::object candidate = cv::own(c);
        if (cv::chk(PySequence_Contains(candidate.ptr(), code.ptr()))) return candidate.release().ptr();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return Py_NewRef(id);
    CV_CATCH(nullptr)
}

// --- docs ---------------------------------------------------------------------------------------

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
    init_names();
    cv::timeconv_init();
    normal_day_def.ml_meth = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)(void)>(cv::onearg_thunk(normal_day, "QuickFeed._init.<locals>._normal_d", "dt")));
    normal_minute_def.ml_meth = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)(void)>(cv::onearg_thunk(normal_instant, "QuickFeed._init.<locals>._normal_m", "dt")));
    normal_tick_def.ml_meth = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)(void)>(cv::onearg_thunk(normal_instant, "QuickFeed._init.<locals>._normal_t", "dt")));
    for (PyMethodDef* def : {&normal_day_def, &normal_minute_def, &normal_tick_def})
        def->ml_doc = cv::signed_doc(def->ml_name, "(dt, /)", nullptr);
    for (PyMethodDef& def : cached_defs) def.ml_doc = cv::signed_doc(def.ml_name, "(self, /)", nullptr);
    PyDateTime_IMPORT;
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
    m.attr("StockBarDataStore") = cv::import_from("corvane.mod.stock.data.stock_bar_data_store", "StockBarBcolzStore");
    m.attr("ExtraDataStore") = cv::import_from("corvane.mod.loomtide.data.extra_bcolz_store", "ExtraBcolzStore");

    g_nan = py::float_(NAN).release().ptr();
    g_zero = py::int_(0).release().ptr();
    g_one = py::int_(1).release().ptr();
    g_minus_one = py::int_(-1).release().ptr();
    g_1d = I("1d");
    g_m = I("m");
    g_d = I("d");
    s_futures = I("futures");
    s_option = I("option");
    s_fund = I("fund");
    s_repo = I("repo");
    s_stock = I("stock");
    g_fund_prefixes = py::make_tuple("5", "15", "16", "18").release().ptr();
    g_far_future_text = I("2200-01-01 00:00:00");
    {
        const char* types[] = {"stock", "futures", "fund", "repo", "option"};
        for (int t = 0; t < 5; ++t) {
            g_keys[t][0] = cv::intern((std::string(types[t]) + "_d").c_str());
            g_keys[t][1] = cv::intern((std::string(types[t]) + "_m").c_str());
        }
    }

    // Cached attributes: the decorators are applied to C getters here.
    py::object ttl = m.attr("ttllazyval");
    py::object lazy = m.attr("lazy_property");
    py::object active = m.attr("activedictval");
    auto getter = [&](int i) { return cv::own(PyCFunction_NewEx(&cached_defs[i], nullptr, m.ptr())); };
    py::object cached_instruments = ttl(28800)(getter(0));
    py::object cached_instrument_dict = ttl(28800)(getter(1));
    py::object cached_instruments_dict = active(getter(2));
    py::object cached_instruments_df = lazy(getter(3));
    py::object cached_calendar_nano = lazy(getter(4));

    py::object cls =
        cv::ClassDef("QuickFeed")
            .base(m.attr("BaseDataSource"))
            // Every construction takes any arguments; only the first passes them to _init.
            .signature("(*args, **kwargs)")
            .staticmethod("__new__", QuickFeed_new, nullptr, "(cls, *args, **kwargs)")
            .method("__init__", QuickFeed_init, nullptr, "($self, /, *args, **kwargs)")
            .method("_init", QuickFeed__init, nullptr, "($self, path='stock')")
            .attr("_instruments", cached_instruments)
            .attr("instrument_dict", cached_instrument_dict)
            .attr("_instruments_dict", cached_instruments_dict)
            .method("get_bar", QuickFeed_get_bar, nullptr, "($self, instrument, dt, frequency)")
            .method("get_offset_bars", QuickFeed_get_offset_bars, DOC_OFFSET_BARS,
                    "($self, order_book_id, index_dt, frequency, offset=0)")
            .method("get_futures_info", QuickFeed_get_futures_info, nullptr, "($self, symbol, symbol_date)")
            .method("get_symbol_type_rough", QuickFeed_get_symbol_type_rough, nullptr, "($self, order_book_id)")
            .method("_convert_to_type_bar_obj", QuickFeed_store_by_type<false>, nullptr,
                    "($self, order_book_id, date_type)")
            .method("_covert_to_type_loader_obj", QuickFeed_store_by_type<true>, nullptr,
                    "($self, order_book_id, date_type)")
            .method("history_window", QuickFeed_history_window, nullptr,
                    "($self, symbol, end_dt, bar_count, frequency, fields, skip_paused, fq, start_dt=None, "
                    "fq_date=None, df=True)")
            .method("history_bars", QuickFeed_history_bars, nullptr,
                    "($self, instrument, bar_count, frequency, fields, dt, skip_suspended=False, include_now=False, "
                    "adjust_type=None, adjust_orig=None)")
            .method("date_range_bars", QuickFeed_date_range_bars, nullptr,
                    "($self, instrument, start_date, end_date, frequency, fields, skip_suspended=False, "
                    "include_now=False, adjust_type=None, adjust_orig=None)")
            .method("get_trading_calendar", QuickFeed_get_trading_calendar, nullptr, "($self)")
            .method("get_trading_minutes_for", QuickFeed_get_trading_minutes_for, DOC_MINUTES,
                    "($self, instrument, trading_dt, fill_miss=False)")
            .method("get_pre_trade_date", QuickFeed_neighbour_trade_date<false>, DOC_PRE_TRADE, "($self, trading_dt)")
            .method("get_after_trade_date", QuickFeed_neighbour_trade_date<true>, nullptr, "($self, trading_dt)")
            .method("get_trading_date", QuickFeed_get_trading_date, nullptr, "($self, trading_dt)")
            .attr("trading_calendar_nano", cached_calendar_nano)
            .method("available_data_range", QuickFeed_available_data_range, nullptr, "($self, frequency)")
            .method("get_dividend", QuickFeed_get_dividend, nullptr, "($self, order_book_id, dt)")
            .method("get_split", QuickFeed_get_split, nullptr, "($self, order_book_id, dt)")
            .method("is_suspended", QuickFeed_is_suspended, nullptr, "($self, order_book_id, trading_dates)")
            .method("is_st", QuickFeed_is_st, nullptr, "($self, order_book_id, trading_dates)")
            .method("get_settle_price", QuickFeed_get_settle_price, nullptr, "($self, instrument, date)")
            .method("get_close_price", QuickFeed_get_close_price, DOC_CLOSE, "($self, instrument, trade_date)")
            .method("get_pre_close_price", QuickFeed_get_pre_close_price, DOC_PRE_CLOSE,
                    "($self, instrument, trade_date)")
            .method("get_pre_settle_price", QuickFeed_get_pre_settle_price, DOC_PRE_SETTLE,
                    "($self, instrument, trade_date)")
            .method("get_margin_info", QuickFeed_get_margin_info, nullptr, "($self, instrument)")
            .method("is_livequote", QuickFeed_is_livequote, nullptr, "($self, end_dt)")
            .method("extra_bar", QuickFeed_extra_bar, nullptr, "($self, table, order_book_id, dt)")
            .method("extra_bars", QuickFeed_extra_bars, nullptr, "($self, table, order_book_id, fields=None)")
            .method("extra_history_bars", QuickFeed_extra_history_bars, nullptr,
                    "($self, table, order_book_id, fields, length, end_date)")
            .method("extra_date_range_bars", QuickFeed_extra_date_range_bars, nullptr,
                    "($self, table, order_book_id, fields, start_date, end_date)")
            .method("_get_de_list_date", QuickFeed__get_de_list_date, nullptr, "($self, trading_date)")
            .method("_convert_int", QuickFeed__convert_int, nullptr, "($self, target_dict, target_mapping)")
            .method("_convert_percentage", QuickFeed__convert_percentage, nullptr,
                    "($self, target_dict, target_mapping)")
            .attr("instruments_df", cached_instruments_df)
            .method("date_instryments", QuickFeed_date_instryments, nullptr, "($self, date)")
            .method("normalize_instryment", QuickFeed_normalize_instryment, nullptr, "($self, order_book_id, ty=None)")
            .build(m);
    // Assigning __new__ again makes the type call it, as for a class body.
    cv::chk(PyObject_SetAttr(cls.ptr(), n.__new__, PyDict_GetItem(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict,
                                                                  n.__new__)));
    m.attr("QuickFeed") = cls;
}
