// corvane.mod.stock.bar: the bar object, a read-only view over one bar record
// with the values derived from it, and the bar map through which a run reads
// every instrument's bar at the current bar time.
#include "cv/cv.hpp"
#include "cv/calls.hpp"
#include "cv/fieldset.hpp"

#include <cmath>
#include <vector>

namespace py = pybind11;

namespace {

// --- names and framework objects, made once at import -------------------------

// Instance fields.
PyObject *N__dt, *N__data, *N__prev_close, *N__prev_settlement, *N__basis_spread, *N__instrument, *N__data_proxy,
    *N__frequency, *N__cache;

// Record fields.
PyObject *N_open, *N_close, *N_low, *N_high, *N_settle, *N_high_limit, *N_low_limit, *N_volume, *N_turnover,
    *N_discount_rate, *N_acc_net_value, *N_unit_net_value, *N_open_interest, *N_basis_spread, *N_prev_settle,
    *N_datetime, *N_prev_close, *N_is_st, *N_is_paused, *N_trade_date, *N_date;

// Attributes and methods of outside objects.
PyObject *N_config, *N_base, *N_frequency, *N_run_type, *N_calendar_dt, *N_data_proxy, *N__data_source,
    *N_enum_type, *N_order_book_id, *N_symbol, *N_type, *N_underlying_symbol, *N_get_bar, *N_get_prev_close,
    *N_get_prev_settlement, *N_get_previous_trading_date, *N_fast_history, *N_instruments, *N_mean, *N_sum,
    *N_dtype, *N_names, *N_INDEX_MAP, *N_get_instance, *N_get_universe, *N_exception, *N_phase, *N_keys, *N_get,
    *N_clear, *N_format, *N_to_pydatetime, *N_avg_price, *N___name__;

// Texts compared with or passed on.
PyObject *S_1d, *S_1m, *S_day, *S_minute, *S_futures, *S_IH, *S_IC, *S_IF, *S_comma, *S_pair, *S_bar_fmt,
    *S_map_fmt, *S_more, *S_nan_bar, *S_error, *S_unavailable, *S_empty, *S_bad_key, *S_no_instrument, *S_not_exist;

// Shared objects below are filled by CV_MODULE and import_framework and then held for the life of
// the process. Rebinding a name in the module it came from, after this one is loaded, is not seen
// here.
PyObject* g_nan;          // np.nan
PyObject* g_np_isnan;
PyObject* g_np_dot;
PyObject* g_timestamp;    // pd.Timestamp
PyObject* g_environment;  // ltengine Environment
PyObject* g_exec_context;
PyObject* g_paper_trading;
PyObject* g_before_trading;
PyObject* g_bs_error;
PyObject* g_bs_limit_up;
PyObject* g_bs_limit_down;
PyObject* g_bs_normal;
PyObject* g_future_types;  // INST_TYPE_IN_FUTURE_ACCOUNT
PyObject* g_stock_types;
PyObject* g_option_types;
PyObject* g_patch_user_exc;
PyObject* g_system_log;
PyObject* g_gettext;
PyObject* g_zero;
PyObject* g_one;
// Identity matters here: is_st_of and the datetime property recognise a bar without data by
// comparing its _data with this very object. An equal copy would not be recognised.
PyObject* g_nandict;
PyObject* g_bar_object;  // the BarObject class
// Values are handed to the field set by position. The order given in CV_MODULE must agree with the
// arrays in bar_fields, BarObject_vectorcall and, for the map, BarMap_init.
const cv::FieldSet* g_bar_fields;  // _dt, _data, _prev_close, _prev_settlement, _basis_spread, _instrument
const cv::FieldSet* g_map_fields;  // _data_proxy, _frequency, _dt, _cache
const cv::ClassMethodCall* g_get_instance;
PyObject* g_show_fields;  // fields the text form lists from the record
PyTypeObject* g_map_iter_type;

// These names fill both NAMES and the all-NaN record. trade_date, is_st, is_paused and prev_close
// are not among them, so on an all-NaN bar a flag falls back to its default, prev_close is asked
// of the data proxy, and trade_date must not be looked up.
const char* const kNames[16] = {"open", "close", "low", "high", "settle", "high_limit", "low_limit", "volume",
                                "turnover", "discount_rate", "acc_net_value", "unit_net_value", "open_interest",
                                "basis_spread", "prev_settle", "datetime"};

// Has to run before anything else in CV_MODULE: the class definition copies these pointers into
// its property closures, and a name that was still null then would stay null there.
void init_names() {
    auto I = cv::intern;
    N__dt = I("_dt");
    N__data = I("_data");
    N__prev_close = I("_prev_close");
    N__prev_settlement = I("_prev_settlement");
    N__basis_spread = I("_basis_spread");
    N__instrument = I("_instrument");
    N__data_proxy = I("_data_proxy");
    N__frequency = I("_frequency");
    N__cache = I("_cache");
    N_open = I("open");
    N_close = I("close");
    N_low = I("low");
    N_high = I("high");
    N_settle = I("settle");
    N_high_limit = I("high_limit");
    N_low_limit = I("low_limit");
    N_volume = I("volume");
    N_turnover = I("turnover");
    N_discount_rate = I("discount_rate");
    N_acc_net_value = I("acc_net_value");
    N_unit_net_value = I("unit_net_value");
    N_open_interest = I("open_interest");
    N_basis_spread = I("basis_spread");
    N_prev_settle = I("prev_settle");
    N_datetime = I("datetime");
    N_prev_close = I("prev_close");
    N_is_st = I("is_st");
    N_is_paused = I("is_paused");
    N_trade_date = I("trade_date");
    N_date = I("date");
    N_config = I("config");
    N_base = I("base");
    N_frequency = I("frequency");
    N_run_type = I("run_type");
    N_calendar_dt = I("calendar_dt");
    N_data_proxy = I("data_proxy");
    N__data_source = I("_data_source");
    N_enum_type = I("enum_type");
    N_order_book_id = I("order_book_id");
    N_symbol = I("symbol");
    N_type = I("type");
    N_underlying_symbol = I("underlying_symbol");
    N_get_bar = I("get_bar");
    N_get_prev_close = I("get_prev_close");
    N_get_prev_settlement = I("get_prev_settlement");
    N_get_previous_trading_date = I("get_previous_trading_date");
    N_fast_history = I("fast_history");
    N_instruments = I("instruments");
    N_mean = I("mean");
    N_sum = I("sum");
    N_dtype = I("dtype");
    N_names = I("names");
    N_INDEX_MAP = I("INDEX_MAP");
    N_get_instance = I("get_instance");
    N_get_universe = I("get_universe");
    N_exception = I("exception");
    N_phase = I("phase");
    N_keys = I("keys");
    N_get = I("get");
    N_clear = I("clear");
    N_format = I("format");
    N_to_pydatetime = I("to_pydatetime");
    N_avg_price = I("avg_price");
    N___name__ = I("__name__");
    S_1d = I("1d");
    S_1m = I("1m");
    S_day = I("day");
    S_minute = I("minute");
    S_futures = I("futures");
    S_IH = I("IH");
    S_IC = I("IC");
    S_IF = I("IF");
    S_comma = I(", ");
    S_pair = I("{0}: {1}");
    S_bar_fmt = I("Bar({0})");
    S_map_fmt = I("{}({})");
    S_more = I(" ...");
    S_nan_bar = I(" NaN BAR");
    S_error = I("error");
    S_unavailable = I("DATA UNAVAILABLE");
    S_empty = I("");
    S_bad_key = I("invalid key {} (use order_book_id please)");
    S_no_instrument = I("invalid order book id or symbol: {}");
    S_not_exist = I("id_or_symbols {} does not exist");
}

// --- small helpers --------------------------------------------------------------

py::object getattr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
py::object field(PyObject* self, PyObject* name) { return cv::own(cv::get_field_new(self, name)); }

// obj.name(args...), positional only.
template <typename... A>
py::object callm(PyObject* obj, PyObject* name, A... args) {
    return cv::call_named(obj, name, args...);
}

// Arguments are passed as borrowed pointers. Writing `f(x).ptr()` as an argument works because the
// temporary handle lives until the end of the full expression holding the call.
template <typename... A>
py::object call(PyObject* fn, A... args) {
    return cv::call_fn(fn, args...);
}

// `a == text` as the interpreter answers it; texts compare without a call.
bool same_text(PyObject* a, PyObject* text) {
    // Names made by interning are usually the very same object, so the pointer test settles the
    // common case. Anything that is not an exact str, such as a str subclass, is compared through
    // its own __eq__.
    if (a == text) return true;
    if (PyUnicode_CheckExact(a)) return PyUnicode_Compare(a, text) == 0;
    return cv::eq(a, text);
}

// hot path (record reads of every bar property): raw references
void set_key_error(PyObject* key) {
    // KeyError(key) itself: a tuple key must not become the error's args.
    PyObject* exc = PyObject_CallOneArg(PyExc_KeyError, key);
    // When the exception object cannot be made, the error of that failure is already set and goes
    // out in its place.
    if (exc) {
        PyErr_SetObject(PyExc_KeyError, exc);
        Py_DECREF(exc);
    }
}

// The instance is asked for at each call and not kept, so a bar that outlives one environment
// works with the one current at the time of the read.
py::object environment() { return cv::own((*g_get_instance)()); }

// `obj.name` read at every bar property: when the attribute is a plain
// instance attribute, the value last read is answered again for as long as
// the object, its instance dict and its type are provably unchanged (the
// dict's and the type's version tags move on every change).
struct AttrLink {
    // Null while nothing is remembered. linked_attr sets it last among the pointers' owners'
    // preconditions, after the checks on the type and the dict have passed.
    PyObject* obj = nullptr;   // compared only: the held dict keeps its address taken
    PyObject* dict = nullptr;  // strong
    // Holding the value lets link_hit hand out a borrowed pointer without a lookup.
    PyObject* value = nullptr;  // strong
    PyTypeObject* type = nullptr;
    uint64_t dict_version = 0;
    // Zero is no valid type version, so link_hit treats it as nothing remembered.
    unsigned int type_version = 0;
};

// Borrowed result, or nullptr for an object whose type has no instance dict or whose dict has not
// been made yet. No error is set in either case.
PyObject* instance_dict_of(PyObject* obj) {
    PyObject** dp = _PyObject_GetDictPtr(obj);
    return dp ? *dp : nullptr;
}

// The remembered value (borrowed) while it still holds, else nullptr.
PyObject* link_hit(const AttrLink& link, PyObject* obj) {
    // All tests must pass: the same object, the same type at the same version, the same dict at
    // the same version. A class attribute added later under the same name moves the type's
    // version, and an assignment on the instance moves the dict's.
    PyTypeObject* tp = Py_TYPE(obj);
    if (link.obj != obj || link.type != tp || link.type_version == 0 || tp->tp_version_tag != link.type_version)
        return nullptr;
    PyObject* dict = instance_dict_of(obj);
    // A link with obj set has a non-null dict, so once the first comparison finds the two equal,
    // dict is not null and its version can be read.
    if (dict != link.dict || reinterpret_cast<PyDictObject*>(dict)->ma_version_tag != link.dict_version)
        return nullptr;
    return link.value;
}

// On a miss the attribute is read the ordinary way and that result is returned whatever happens
// next. The rest only decides whether it may be remembered, so an attribute that cannot be linked
// costs time but still answers correctly.
py::object linked_attr(AttrLink& link, PyObject* obj, PyObject* name) {
    if (PyObject* hit = link_hit(link, obj)) return cv::borrow(hit);
    PyTypeObject* tp = Py_TYPE(obj);
    py::object v = getattr(obj, name);
    // The link is disabled before the old references go. Dropping them can run finalizers, and
    // code reached from there must not get a hit on a half-cleared link.
    link.obj = nullptr;
    Py_CLEAR(link.dict);
    Py_CLEAR(link.value);
    // Remembered only when nothing on the type stands between the name and the instance dict.
    if (tp->tp_getattro != PyObject_GenericGetAttr || _PyType_Lookup(tp, name) != nullptr ||
        !PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG))
        return v;
    PyObject* dict = instance_dict_of(obj);
    // The dict has to hold the very object just read. If it holds another one or none, the value
    // came from elsewhere, and the dict's version would say nothing about it.
    if (!dict || !PyDict_CheckExact(dict) || PyDict_GetItemWithError(dict, name) != v.ptr()) {
        // The lookup may have failed with an error of its own. The value is already in hand, so
        // that error is dropped and the attribute is merely not remembered.
        PyErr_Clear();
        return v;
    }
    link.obj = obj;
    link.dict = Py_NewRef(dict);
    link.value = Py_NewRef(v.ptr());
    link.type = tp;
    // Both versions are recorded after the value was matched against the dict. Any later change
    // gives a different number and turns the next link_hit into a miss.
    link.dict_version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    link.type_version = tp->tp_version_tag;
    return v;
}

// One link for each step of env -> config -> base -> frequency, shared by all bars. Each remembers
// one object, so switching between two environments causes misses and refills, not wrong answers.
AttrLink g_config_link, g_base_link, g_frequency_link;

// `env.config.base.frequency`, read anew at each call.
py::object run_frequency(PyObject* env) {
    // Fast path without any attribute lookup, taken when all three links hold. Each hit is the
    // object that the next link is checked against.
    if (PyObject* config = link_hit(g_config_link, env))
        if (PyObject* base = link_hit(g_base_link, config))
            if (PyObject* frequency = link_hit(g_frequency_link, base)) return cv::borrow(frequency);
    // Each step checks its own link again, so just the changed part is looked up. After an
    // assignment to base.frequency, for example, the first two steps still hit and the third reads
    // the new value.
    py::object config = linked_attr(g_config_link, env, N_config);
    py::object base = linked_attr(g_base_link, config.ptr(), N_base);
    return linked_attr(g_frequency_link, base.ptr(), N_frequency);
}

// Equivalent of `instrument.enum_type in types`; a failing comparison comes back as -1 and must
// not be taken for a yes.
bool type_in(PyObject* instrument, PyObject* types) {
    py::object enum_type = getattr(instrument, N_enum_type);
    return cv::chk(PySequence_Contains(types, enum_type.ptr())) != 0;
}

// --- reading a record: a dict, or a numpy structured row ---------------------------

// record[key]; its own error when it lacks the field (KeyError for a dict).
// hot path (record reads of every bar property): raw references
PyObject* record_item(PyObject* data, PyObject* key) {
    // Just an exact dict takes the direct lookup. A dict subclass may define __getitem__ or
    // __missing__, so it goes through the general item access like a structured row.
    if (PyDict_CheckExact(data)) {
        PyObject* v = PyDict_GetItemWithError(data, key);
        if (v) return Py_NewRef(v);
        // A null without an error means the key is absent. With an error set, hashing or comparing
        // the key failed, and that error must reach the caller unchanged.
        if (!PyErr_Occurred()) set_key_error(key);
        return nullptr;
    }
    return PyObject_GetItem(data, key);
}

py::object item(PyObject* data, PyObject* key) { return cv::own(record_item(data, key)); }

// record[key] when the record has the field; an empty handle when the
// lookup fails with KeyError or ValueError (a structured row's answer).
py::object find(PyObject* data, PyObject* key) {
    // Unlike record_item, a missing field is an ordinary outcome here and leaves no Python error
    // set. Callers test the handle before using it.
    if (PyDict_CheckExact(data)) {
        PyObject* v = PyDict_GetItemWithError(data, key);
        if (v) return cv::borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    PyObject* v = PyObject_GetItem(data, key);
    if (v) return cv::own(v);
    if (PyErr_ExceptionMatches(PyExc_KeyError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return py::object();
    }
    // Other errors are not a missing field and are passed on, so a broken record is not mistaken
    // for one that lacks the value.
    throw py::error_already_set();
}

// record.get(key, dflt) for every kind of record: structured rows have no
// `get`, so a missing field reads as the default there too.
py::object get_or(PyObject* data, PyObject* key, PyObject* dflt) {
    // A dict subclass is asked through its own get. Going through find would use its item access,
    // where a defaultdict would insert and return its own default instead of dflt.
    if (!PyDict_CheckExact(data) && PyDict_Check(data)) return callm(data, N_get, key, dflt);
    py::object v = find(data, key);
    return v ? v : cv::borrow(dflt);
}

// `int(v) == 1`
bool int_is_one(PyObject* v) {
    // Truncation matches int(): 1.0 and 1.7 count as one, 0.9 becomes 0 and does not. NaN and the
    // infinities leave this branch for the general conversion below, which raises for them as
    // int() does.
    if (PyFloat_Check(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        if (std::isfinite(d)) return std::trunc(d) == 1.0;
    } else if (PyLong_CheckExact(v)) {
        return cv::eq(v, g_one);
    }
    // Covers the remaining types, numpy integers and numeric text among them: "1" converts to 1
    // and passes. A value int() refuses, such as None, raises, and flag_of deals with that.
    py::object i = cv::own(PyNumber_Long(v));
    return cv::eq(i.ptr(), g_one);
}

// `v != 0`
bool nonzero(PyObject* v) {
    // NaN differs from 0.0, so it counts as nonzero. limit_of relies on this only in passing: a
    // NaN limit is returned as it is, and a zero limit is turned into NaN, so both look the same
    // to the reader.
    if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v) != 0.0;
    return cv::ne(v, g_zero);
}

// `np.isnan(v)`
bool is_nan(PyObject* v) {
    // The numpy function is called just for values that are not floats. numpy's float64 derives
    // from float and takes the short way.
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    py::object r = call(g_np_isnan, v);
    return cv::truthy(r.ptr());
}

// The exception that `patch_user_exc` makes of `exc_type(text.format(key))`, raised.
[[noreturn]] void raise_user(PyObject* exc_type, PyObject* text, PyObject* key) {
    py::object msg = callm(text, N_format, key);
    py::object exc = call(exc_type, msg.ptr());
    py::object patched = call(g_patch_user_exc, exc.ptr());
    // The class to raise is taken from what patch_user_exc returned and not from exc_type, so the
    // error set matches the object that is actually raised.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(patched.ptr())), patched.ptr());
    throw py::error_already_set();
}

// --- BarObject --------------------------------------------------------------------

py::object bar_data(PyObject* self) { return field(self, N__data); }
py::object bar_instrument(PyObject* self) { return field(self, N__instrument); }
// The bar's `symbol` is the instrument's order_book_id. The instrument's own `symbol` attribute is
// what the bar shows as symbol_alias.
py::object bar_symbol(PyObject* self) { return getattr(bar_instrument(self).ptr(), N_order_book_id); }

// Arguments of a tp_init slot, bound as a METH_FASTCALL call would be.
bool parse_init(const cv::Sig& sig, PyObject* args, PyObject* kwds, PyObject** out) {
    // Rebuilds the vectorcall layout from a tuple and a dict: positional values first, keyword
    // values after them, their names in a separate tuple. BarObject(i, d, dt=t) gives the stack
    // {i, d, t} with names ("dt",).
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!kwds || PyDict_GET_SIZE(kwds) == 0) return sig.parse(&PyTuple_GET_ITEM(args, 0), nargs, nullptr, out);
    const Py_ssize_t nkw = PyDict_GET_SIZE(kwds);
    std::vector<PyObject*> stack(nargs + nkw);
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
    py::object kwnames = py::reinterpret_steal<py::object>(PyTuple_New(nkw));
    if (!kwnames) return false;
    PyObject *k, *v;
    Py_ssize_t pos = 0, i = 0;
    while (PyDict_Next(kwds, &pos, &k, &v)) {
        // The dict lends its keys while the tuple takes over a reference, hence the extra one. The
        // values on the stack stay borrowed.
        PyTuple_SET_ITEM(kwnames.ptr(), i, Py_NewRef(k));
        stack[nargs + i++] = v;
    }
    // The values stay alive in kwds for as long as the caller uses them.
    return sig.parse(stack.data(), nargs, kwnames.ptr(), out);
}

const cv::Sig& bar_sig() {
    // Built at the first call and shared by both ways of constructing a bar, so BarObject_init and
    // BarObject_vectorcall accept the same arguments.
    static const cv::Sig sig("BarObject.__init__", {"instrument", "data", "dt"}, 2);
    return sig;
}

// hot path (one BarObject per bar): raw references
int bar_fields(PyObject* self, PyObject* const* a) {
    // None as data becomes the shared all-NaN dict itself. Putting a copy here would stop is_st_of
    // and the datetime property from recognising such a bar.
    PyObject* data = a[1] == Py_None ? g_nandict : a[1];
    // _dt, _data, _prev_close, _prev_settlement, _basis_spread, _instrument
    PyObject* values[6] = {cv::opt(a[2], Py_None), data, Py_None, Py_None, Py_None, a[0]};
    return g_bar_fields->install(self, values);
}

// Reached for subclasses and by an explicit __init__ call; plain BarObject(...) normally bypasses
// it through BarObject_vectorcall. Being a tp_init slot it reports failure with -1.
int BarObject_init(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* a[3];
    if (!parse_init(bar_sig(), args, kwds, a)) return -1;
    return bar_fields(self, a);
}

// `BarObject(...)` itself, without the argument tuple of the generic type
// call: the data proxy makes one per bar. Subclasses, and a class whose
// __init__ was replaced, take the ordinary road.
// hot path (one BarObject per bar): raw references
PyObject* BarObject_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Assigning a new __init__ or __new__ on the class changes these slots, so the test notices
    // the replacement at the next construction.
    if (tp->tp_init != BarObject_init || tp->tp_new != PyBaseObject_Type.tp_new) {
        PyObject* tuple = PyTuple_New(nargs);
        if (!tuple) return nullptr;
        // The tuple takes over one reference for each item, while args only lends them.
        for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
        PyObject* kwargs = nullptr;
        if (kwnames && PyTuple_GET_SIZE(kwnames)) {
            kwargs = PyDict_New();
            // Keyword values follow the positional ones in args. A failed insertion clears kwargs,
            // which ends the loop through its condition and leaves the error for the check after
            // it.
            for (Py_ssize_t i = 0; kwargs && i < PyTuple_GET_SIZE(kwnames); ++i)
                if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) Py_CLEAR(kwargs);
            if (!kwargs) {
                Py_DECREF(tuple);
                return nullptr;
            }
        }
        // The generic type call runs tp_new and then tp_init. It does not look at tp_vectorcall,
        // so this does not come back into this function.
        PyObject* r = PyType_Type.tp_call(type, tuple, kwargs);
        Py_DECREF(tuple);
        Py_XDECREF(kwargs);
        return r;
    }
    PyObject* a[3];
    if (!bar_sig().parse(args, nargs, kwnames, a)) return nullptr;
    // The same six values as in bar_fields, in the same order; __init__ is not run on this path. A
    // change to the fields has to be made in both places or the two ways of construction will
    // differ.
    PyObject* values[6] = {cv::opt(a[2], Py_None), a[1] == Py_None ? g_nandict : a[1], Py_None, Py_None, Py_None,
                           a[0]};
    return g_bar_fields->new_instance(tp, values);
}

// Returns a new reference. In a daily run the bar is its own daily bar; otherwise the data proxy
// is asked for the "1d" bar, which may be None, so limit_of checks for that.
PyObject* daily_bar_of(PyObject* self) {
    py::object env = environment();
    if (same_text(run_frequency(env.ptr()).ptr(), S_1d)) return Py_NewRef(self);
    py::object dp = getattr(env.ptr(), N_data_proxy);
    py::object symbol = bar_symbol(self);
    // The time is the environment's current one, not the bar's own _dt. A bar kept from an earlier
    // day therefore gets the daily bar of the day the run has reached.
    py::object calendar_dt = getattr(env.ptr(), N_calendar_dt);
    return callm(dp.ptr(), N_get_bar, symbol.ptr(), calendar_dt.ptr(), S_1d).release().ptr();
}

PyObject* BarObject_daily_bar(PyObject* self, void*) {
    CV_TRY
    return daily_bar_of(self);
    CV_CATCH(nullptr)
}

// A property that is the record's field of the closure's name.
// hot path (close, volume, ... of every bar): raw references
PyObject* BarObject_record_field(PyObject* self, void* key) {
    // The record is held by its own reference during the lookup, because comparing keys can run
    // Python code that replaces _data.
    PyObject* data = cv::get_field_new(self, N__data);
    if (!data) return nullptr;
    // A missing field raises the record's own KeyError or ValueError, not AttributeError, so
    // hasattr() on such a property raises instead of answering False.
    PyObject* v = record_item(data, static_cast<PyObject*>(key));
    Py_DECREF(data);
    return v;
}

// A limit of zero means none and is returned as NaN. A record with 11.0 gives 11.0, one with 0
// gives NaN, and one without the field takes the daily record's value, or NaN if that is missing
// or zero too.
py::object limit_of(PyObject* self, PyObject* key) {
    py::object v = find(bar_data(self).ptr(), key);
    if (!v) {
        // The record has no limits (minute bars): the day's bar has them.
        py::object daily = cv::own(daily_bar_of(self));
        if (daily.is_none()) {
            v = cv::borrow(g_zero);  // no daily bar either: no limit
        } else {
            // The daily record is read directly. Asking a daily BarObject for its limit property
            // would come back to limit_of, and with the field missing there in a minute run it
            // would fetch the daily bar again without end.
            py::object daily_data = getattr(daily.ptr(), N__data);
            v = get_or(daily_data.ptr(), key, g_zero);
        }
    }
    return nonzero(v.ptr()) ? v : cv::borrow(g_nan);
}

PyObject* BarObject_limit(PyObject* self, void* key) {
    CV_TRY
    return limit_of(self, static_cast<PyObject*>(key)).release().ptr();
    CV_CATCH(nullptr)
}

// The record's `field`, else the value cached under `cache`, asked of the
// data proxy (`ask(env, data_proxy, symbol, calendar_dt)`) while the cache is
// empty; a None answer leaves it empty, so the next read asks again.
template <class Ask>
PyObject* record_or_cached(PyObject* self, PyObject* field, PyObject* cache, Ask ask) {
    CV_TRY
    py::object v = find(bar_data(self).ptr(), field);
    // A field present in the record wins whatever its value, even NaN; the cache and the data
    // proxy matter just when the field is absent.
    if (v) return v.release().ptr();
    // This pointer is borrowed and is not used once ask has run, since the field is then
    // overwritten. The result is read from the instance again at the end.
    PyObject* cached = cv::peek_field(self, cache);
    if (!cached && PyErr_Occurred()) throw py::error_already_set();
    if (!cached || cached == Py_None) {
        py::object env = environment();
        py::object dp = getattr(env.ptr(), N_data_proxy);
        py::object symbol = bar_symbol(self);
        py::object calendar_dt = getattr(env.ptr(), N_calendar_dt);
        py::object r = ask(env, dp, symbol, calendar_dt);
        // The first answer that is not None stays for the life of the bar. It belongs to the
        // calendar time of that first read and does not follow the environment's clock afterwards.
        cv::chk(cv::set_field(self, cache, r.ptr()));
    }
    return cv::get_field_new(self, cache);
    CV_CATCH(nullptr)
}

// The run's frequency is part of the question to the data proxy, unlike for prev_settle. The
// all-NaN record has no prev_close field, so a bar without data asks as well.
PyObject* BarObject_prev_close(PyObject* self, void*) {
    return record_or_cached(self, N_prev_close, N__prev_close,
                            [](py::object& env, py::object& dp, py::object& symbol, py::object& calendar_dt) {
                                py::object freq = run_frequency(env.ptr());
                                return callm(dp.ptr(), N_get_prev_close, symbol.ptr(), calendar_dt.ptr(),
                                             freq.ptr());
                            });
}

// `int(record.get(key, 0)) == 1`, and False for a future. A flag that is not
// set answers False whatever the instrument, so the type test (an `in` over
// enum members, costly) runs only for a set flag, or for a flag that cannot
// be read: a future answers False whatever its record holds.
bool flag_of(PyObject* self, PyObject* key) {
    bool set;
    try {
        // A missing flag reads as 0 and so as not set. For a stock, 1 or 1.0 gives True.
        set = int_is_one(get_or(bar_data(self).ptr(), key, g_zero).ptr());
    } catch (py::error_already_set& e) {
        // Ordinary errors are swallowed for futures alone. A NaN flag, which int() refuses,
        // answers False on a future and raises ValueError on a stock; a KeyboardInterrupt does not
        // match Exception and goes on in both cases.
        if (e.matches(PyExc_Exception) && type_in(bar_instrument(self).ptr(), g_future_types)) return false;
        throw;
    }
    return set && !type_in(bar_instrument(self).ptr(), g_future_types);
}

// Where the answer comes from depends on the run: outside minute runs it is the record's own flag,
// in a minute run the data source is asked for the bar's trade_date. The order of the tests keeps
// futures and all-NaN bars from reaching the trade_date lookup.
bool is_st_of(PyObject* self) {
    py::object env = environment();
    if (!same_text(run_frequency(env.ptr()).ptr(), S_1m)) return flag_of(self, N_is_st);
    py::object instrument = bar_instrument(self);
    if (type_in(instrument.ptr(), g_future_types)) return false;
    py::object data = bar_data(self);
    // An all-NaN bar has no time whose day could be asked about.
    if (data.ptr() == g_nandict) return false;
    py::object dp = getattr(env.ptr(), N_data_proxy);
    py::object ds = getattr(dp.ptr(), N__data_source);
    py::object symbol = getattr(instrument.ptr(), N_order_book_id);
    py::object trade_date = item(data.ptr(), N_trade_date);
    py::object flag = callm(ds.ptr(), N_is_st, symbol.ptr(), trade_date.ptr());
    // Compared with 1 and not tested for truth: True and 1 pass, while a non-empty list would not.
    return cv::eq(flag.ptr(), g_one);
}

// The tests run in a fixed order and the first match wins: special treatment, no upper limit,
// close at or above the upper limit, close at or below the lower one. With limits 11.0 and 9.0, a
// close of 11.0 gives LIMIT_UP, 9.0 gives LIMIT_DOWN and 10.0 gives NORMAL.
PyObject* BarObject_bar_status(PyObject* self, void*) {
    CV_TRY
    if (is_st_of(self)) return Py_NewRef(g_bs_error);
    py::object high_limit = limit_of(self, N_high_limit);
    // An all-NaN bar ends here at the latest, since its high_limit is NaN.
    if (is_nan(high_limit.ptr())) return Py_NewRef(g_bs_error);
    py::object close = item(bar_data(self).ptr(), N_close);
    if (cv::ge(close.ptr(), high_limit.ptr())) return Py_NewRef(g_bs_limit_up);
    py::object low_limit = limit_of(self, N_low_limit);
    // A missing lower limit arrives as NaN. Comparing with NaN is false, so such a bar falls
    // through to NORMAL.
    if (cv::le(close.ptr(), low_limit.ptr())) return Py_NewRef(g_bs_limit_down);
    return Py_NewRef(g_bs_normal);
    CV_CATCH(nullptr)
}

PyObject* BarObject_last(PyObject* self, void*) {
    CV_TRY
    // Options and daily runs read the open: only other runs need the type test.
    PyObject* key = N_open;
    if (!same_text(run_frequency(environment().ptr()).ptr(), S_1d) &&
        !type_in(bar_instrument(self).ptr(), g_option_types))
        key = N_close;
    // The result is a new reference of its own, so the temporary handle on the record may go at
    // the end of the statement.
    return record_item(bar_data(self).ptr(), key);
    CV_CATCH(nullptr)
}

// The record's own field comes first. When it is missing, a spread is worked out just for futures
// in paper trading; in any other case the record's lookup error is raised as if nothing had been
// tried.
PyObject* BarObject_basis_spread(PyObject* self, void*) {
    CV_TRY
    py::object data = bar_data(self);
    PyObject* v = record_item(data.ptr(), N_basis_spread);
    if (v) return v;
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_ValueError))
        throw py::error_already_set();
    PyObject *et, *ev, *etb;
    // The lookup error is taken off the interpreter and kept. The Python calls below must not run
    // with an error pending, and the error has to be available unchanged if no spread can be
    // computed.
    PyErr_Fetch(&et, &ev, &etb);
    py::object caught_type = py::reinterpret_steal<py::object>(et);
    py::object caught_value = py::reinterpret_steal<py::object>(ev);
    py::object caught_tb = py::reinterpret_steal<py::object>(etb);
    py::object instrument = bar_instrument(self);
    py::object env = environment();
    bool computed = same_text(getattr(instrument.ptr(), N_type).ptr(), S_futures);
    if (computed) {
        py::object config = getattr(env.ptr(), N_config);
        py::object base = getattr(config.ptr(), N_base);
        computed = cv::eq(getattr(base.ptr(), N_run_type).ptr(), g_paper_trading);
    }
    if (!computed) {
        // PyErr_Restore takes over the three references, so the handles must release them and not
        // drop them a second time.
        PyErr_Restore(caught_type.release().ptr(), caught_value.release().ptr(), caught_tb.release().ptr());
        throw py::error_already_set();
    }
    PyObject* cached = cv::peek_field(self, N__basis_spread);
    if (!cached && PyErr_Occurred()) throw py::error_already_set();
    if (!cached || cached == Py_None) {
        py::object family = getattr(instrument.ptr(), N_underlying_symbol);
        // NaN stands for all families but the three named below, and for a missing index bar. It
        // is not None, so it is cached too and the index is not asked for again by this bar.
        py::object spread = cv::borrow(g_nan);
        if (cv::eq(family.ptr(), S_IH) || cv::eq(family.ptr(), S_IC) || cv::eq(family.ptr(), S_IF)) {
            // Read through the instance, so a subclass can supply its own INDEX_MAP.
            py::object index_map = getattr(self, N_INDEX_MAP);
            py::object index_id = cv::own(PyObject_GetItem(index_map.ptr(), family.ptr()));
            py::object dp = getattr(environment().ptr(), N_data_proxy);
            py::object index_bar = callm(dp.ptr(), N_get_bar, index_id.ptr(), Py_None, S_1m);
            // Without a bar of the cash index there is no spread to tell.
            if (!index_bar.is_none()) {
                py::object close = item(data.ptr(), N_close);
                py::object index_close = getattr(index_bar.ptr(), N_close);
                // Future minus index: a close of 3510 against an index close of 3500 gives 10, and
                // a future trading below its index gives a negative spread.
                spread = cv::sub(close.ptr(), index_close.ptr());
            }
        }
        cv::chk(cv::set_field(self, N__basis_spread, spread.ptr()));
    }
    return cv::get_field_new(self, N__basis_spread);
    CV_CATCH(nullptr)
}

// The cache field has a different name from the property, _prev_settlement. An all-NaN bar does
// have a prev_settle field and so answers NaN without asking the data proxy.
PyObject* BarObject_prev_settle(PyObject* self, void*) {
    return record_or_cached(self, N_prev_settle, N__prev_settlement,
                            [](py::object&, py::object& dp, py::object& symbol, py::object& calendar_dt) {
                                return callm(dp.ptr(), N_get_prev_settlement, symbol.ptr(), calendar_dt.ptr());
                            });
}

PyObject* BarObject_datetime(PyObject* self, void*) {
    CV_TRY
    py::object dt = field(self, N__dt);
    // A time given at construction wins over whatever the record says. Bars made by BarMap for
    // missing data rely on it, since their record holds no usable time.
    if (!dt.is_none()) return dt.release().ptr();
    py::object data = bar_data(self);
    // An all-NaN bar made without a time has none to tell.
    if (data.ptr() == g_nandict) Py_RETURN_NONE;
    PyObject* key = N_trade_date;
    // Options in a daily run keep their day under `date`; the other cases use `trade_date`. The
    // frequency is looked up just for options.
    if (type_in(bar_instrument(self).ptr(), g_option_types) &&
        same_text(run_frequency(environment().ptr()).ptr(), S_1d))
        key = N_date;
    py::object stamp = call(g_timestamp, item(data.ptr(), key).ptr());
    return callm(stamp.ptr(), N_to_pydatetime).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* BarObject_symbol(PyObject* self, void*) {
    CV_TRY
    return bar_symbol(self).release().ptr();
    CV_CATCH(nullptr)
}

// The instrument's `symbol`, as opposed to the bar's own `symbol`, which is the order_book_id.
PyObject* BarObject_symbol_alias(PyObject* self, void*) {
    CV_TRY
    return getattr(bar_instrument(self).ptr(), N_symbol).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* BarObject_is_trading(PyObject* self, void*) {
    CV_TRY
    py::object volume = item(bar_data(self).ptr(), N_volume);
    // The comparison's own result is returned. NaN > 0 is false, so an all-NaN bar is not trading,
    // and a numpy volume may answer with numpy's bool type.
    return PyObject_RichCompare(volume.ptr(), g_zero, Py_GT);
    CV_CATCH(nullptr)
}

// Turnover divided by volume: 10500 over 1000 gives 10.5. Without any volume the answer is the
// integer 0, which avoids the division by zero; a NaN volume is not equal to zero and carries
// through to NaN.
PyObject* BarObject_avg_price(PyObject* self, void*) {
    CV_TRY
    py::object data = bar_data(self);
    py::object volume = item(data.ptr(), N_volume);
    if (cv::eq(volume.ptr(), g_zero)) return Py_NewRef(g_zero);
    py::object turnover = cv::own(PyNumber_Float(item(data.ptr(), N_turnover).ptr()));
    return PyNumber_TrueDivide(turnover.ptr(), volume.ptr());
    CV_CATCH(nullptr)
}

PyObject* BarObject_is_st(PyObject* self, void*) {
    CV_TRY
    return PyBool_FromLong(is_st_of(self));
    CV_CATCH(nullptr)
}

// Uses the record's flag at every run frequency, while is_st_of asks the data source in minute
// runs.
bool is_paused_of(PyObject* self) { return flag_of(self, N_is_paused); }

PyObject* BarObject_is_paused(PyObject* self, void*) {
    CV_TRY
    return PyBool_FromLong(is_paused_of(self));
    CV_CATCH(nullptr)
}

// Steps shared by mavg and vwap: the frequency asked for, and the end time of
// the history (the previous trading date for a daily average in a minute
// run, and for any average before trading).
py::object history_end(PyObject* env, PyObject* frequency) {
    py::object calendar_dt = getattr(env, N_calendar_dt);
    // The comparison is with "1d", so the frequency must already have passed through
    // history_frequency; "day" would not match and a daily average in a minute run would end at
    // the current time.
    bool previous = same_text(run_frequency(env).ptr(), S_1m) && same_text(frequency, S_1d);
    if (!previous) {
        // The phase is asked for just when the frequencies have not already settled the question.
        py::object phase = callm(g_exec_context, N_phase);
        previous = cv::eq(phase.ptr(), g_before_trading);
    }
    if (!previous) return calendar_dt;
    py::object dp = getattr(env, N_data_proxy);
    // On a Tuesday at 10:30 of a minute run, for example, a daily average ends at Monday if that
    // was a trading day, which leaves out the Tuesday still in progress.
    py::object day = callm(getattr(env, N_calendar_dt).ptr(), N_date);
    return callm(dp.ptr(), N_get_previous_trading_date, day.ptr());
}

// Returns a borrowed pointer: one of the interned names or the caller's own argument. Text other
// than the two long forms passes through unchanged for the data proxy to judge.
PyObject* history_frequency(PyObject* given) {
    if (same_text(given, S_day)) return S_1d;
    if (same_text(given, S_minute)) return S_1m;
    return given;
}

// The bar's instrument's history of `fields` over `intervals` bars, at the
// frequency asked for and up to history_end.
py::object bar_history(PyObject* self, PyObject* intervals, PyObject* given_frequency, PyObject* fields) {
    PyObject* frequency = history_frequency(given_frequency);
    py::object env = environment();
    // Uses the translated frequency, not the given one, so that history_end sees "1d" when the
    // caller wrote "day".
    py::object end = history_end(env.ptr(), frequency);
    py::object dp = getattr(env.ptr(), N_data_proxy);
    return callm(dp.ptr(), N_fast_history, bar_symbol(self).ptr(), intervals, frequency, fields, end.ptr());
}

// One field name is passed instead of a list, and the mean is taken over what comes back. Leaving
// out the frequency gives a daily average even in a minute run.
PyObject* BarObject_mavg(PyObject* self, const cv::Args& a) {
    py::object bars = bar_history(self, a[0], a[1], N_close);
    return callm(bars.ptr(), N_mean).release().ptr();
}

// Sum of close times volume over the sum of volumes. Closes of 10 and 11 with volumes of 100 and
// 300 give (1000 + 3300) / 400 = 10.75.
PyObject* BarObject_vwap(PyObject* self, const cv::Args& a) {
    py::object fields = cv::own(PyList_New(2));
    // PyList_SET_ITEM takes over a reference, so the shared names need one more each.
    PyList_SET_ITEM(fields.ptr(), 0, Py_NewRef(N_close));
    PyList_SET_ITEM(fields.ptr(), 1, Py_NewRef(N_volume));
    py::object bars = bar_history(self, a[0], a[1], fields.ptr());
    py::object volumes = cv::own(PyObject_GetItem(bars.ptr(), N_volume));
    py::object total = callm(volumes.ptr(), N_sum);
    // Tested before the division: a stretch without any trade answers the integer 0, the same
    // convention as avg_price.
    if (cv::eq(total.ptr(), g_zero)) return Py_NewRef(g_zero);
    py::object closes = cv::own(PyObject_GetItem(bars.ptr(), N_close));
    py::object dot = call(g_np_dot, closes.ptr(), volumes.ptr());
    return PyNumber_TrueDivide(dot.ptr(), total.ptr());
}

// "name: text" for the text form.
void add_pair(py::list& pairs, PyObject* name, PyObject* text) {
    pairs.append(callm(S_pair, N_format, name, text));
}

// Shows the value's repr, so a text appears with its quotes. The loop over the record's fields in
// BarObject_repr passes the bare value and shows it without them.
void add_repr(py::list& pairs, PyObject* self, PyObject* name) {
    py::object value = getattr(self, name);
    add_pair(pairs, name, cv::own(PyObject_Repr(value.ptr())).ptr());
}

// The values come from the properties, so printing a bar can query the data proxy and fill the
// _prev_close and _prev_settlement caches. An error in one of the properties read makes the whole
// repr fail.
PyObject* BarObject_repr(PyObject* self) {
    CV_TRY
    py::list pairs;
    for (PyObject* name : {N_symbol, N_datetime, N_high_limit, N_low_limit, N_prev_close, N_avg_price})
        add_repr(pairs, self, name);
    py::object env = environment();
    py::object symbol = getattr(self, N_symbol);
    // Settlement prices are listed for futures in daily runs alone; in other runs reading `settle`
    // could fail on a record without that field.
    if (same_text(run_frequency(env.ptr()).ptr(), S_1d)) {
        py::object dp = getattr(env.ptr(), N_data_proxy);
        if (type_in(callm(dp.ptr(), N_instruments, symbol.ptr()).ptr(), g_future_types)) {
            add_repr(pairs, self, N_settle);
            add_repr(pairs, self, N_prev_settle);
        }
    }
    py::object dp = getattr(environment().ptr(), N_data_proxy);
    if (type_in(callm(dp.ptr(), N_instruments, symbol.ptr()).ptr(), g_stock_types)) {
        add_repr(pairs, self, N_is_st);
        add_repr(pairs, self, N_is_paused);
    }
    // A bar flagged as special treatment stops here, and its record's fields are not listed. The
    // text then ends in "error: 'DATA UNAVAILABLE' NaN BAR)".
    if (cv::truthy(getattr(self, N_is_st).ptr())) {
        add_pair(pairs, S_error, cv::own(PyObject_Repr(S_unavailable)).ptr());
        py::object joined = cv::own(PyUnicode_Join(S_comma, pairs.ptr()));
        py::object text = cv::own(PyUnicode_Concat(joined.ptr(), S_nan_bar));
        return callm(S_bar_fmt, N_format, text.ptr()).release().ptr();
    }
    // The record's own fields, in its order: a dict's keys, a row's dtype.
    py::object data = bar_data(self);
    py::object fields;
    if (PyDict_Check(data.ptr()))
        fields = callm(data.ptr(), N_keys);
    else
        fields = getattr(getattr(data.ptr(), N_dtype).ptr(), N_names);
    py::object it = cv::own(PyObject_GetIter(fields.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object name = cv::own(raw);
        if (!cv::chk(PySequence_Contains(g_show_fields, name.ptr()))) continue;
        // The value comes from the property of that name and not from the record, so a limit
        // stored as 0 is shown as NaN.
        py::object value = getattr(self, name.ptr());
        add_pair(pairs, name.ptr(), value.ptr());
    }
    // PyIter_Next returns null both at the end and on failure; the pending error is what tells
    // them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object joined = cv::own(PyUnicode_Join(S_comma, pairs.ptr()));
    return callm(S_bar_fmt, N_format, joined.ptr()).release().ptr();
    CV_CATCH(nullptr)
}

// Item access reads the object's own attributes, not its properties.
// hot path (mp_subscript slot): raw references
PyObject* BarObject_getitem(PyObject* self, PyObject* key) {
    // So bar["_data"] works, while bar["close"] raises KeyError unless an attribute of that name
    // was set on the instance.
    PyObject* dict = cv::instance_dict(self);
    if (!dict) return nullptr;
    Py_INCREF(dict);  // the key's __eq__ may replace the instance dict
    PyObject* v = PyDict_GetItemWithError(dict, key);
    Py_XINCREF(v);
    Py_DECREF(dict);
    if (v) return v;
    if (!PyErr_Occurred()) set_key_error(key);
    return nullptr;
}

// --- BarMap -------------------------------------------------------------------------

PyObject* BarMap_init(PyObject* self, const cv::Args& a) {
    // Each map gets a cache of its own. Its time stays None until update_dt is called, and bars
    // read before that are asked for with None.
    py::object cache = cv::own(PyDict_New());
    // _data_proxy, _frequency, _dt, _cache
    PyObject* values[4] = {a[0], a[1], Py_None, cache.ptr()};
    cv::chk(g_map_fields->install(self, values));
    Py_RETURN_NONE;
}

// Moves the map to a new bar time. Cached bars are keyed by instrument without the time, so the
// cache has to be emptied here or reads would go on returning the previous bars.
PyObject* BarMap_update_dt(PyObject* self, const cv::Args& a) {
    cv::chk(cv::set_field(self, N__dt, a[0]));
    PyObject* cache = cv::peek_field(self, N__cache);
    // The dict is emptied in place, so code holding it sees the same object. A cache of another
    // type is cleared through its own method below.
    if (cache && PyDict_CheckExact(cache)) {
        PyDict_Clear(cache);
        Py_RETURN_NONE;
    }
    cv::own(PyObject_CallMethodNoArgs(field(self, N__cache).ptr(), N_clear));
    Py_RETURN_NONE;
}

// get_bar failed: log it and answer with the user-facing KeyError, raised
// as if from the handler of the original error (so it is its context).
[[noreturn]] void raise_missing_bar(PyObject* key) {
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    // Turns the error into a real exception object, which is needed both as the handled exception
    // and for attaching the traceback that the fetch split off.
    PyErr_NormalizeException(&et, &ev, &etb);
    py::object orig_type = py::reinterpret_steal<py::object>(et);
    py::object orig = py::reinterpret_steal<py::object>(ev);
    py::object orig_tb = py::reinterpret_steal<py::object>(etb);
    if (orig_tb) PyException_SetTraceback(orig.ptr(), orig_tb.ptr());
    py::object previous = py::reinterpret_steal<py::object>(PyErr_GetHandledException());  // may be empty
    // With the original marked as handled, the logger's `exception` call can report its traceback,
    // and the new error gets it as __context__ when it is set.
    PyErr_SetHandledException(orig.ptr());
    try {
        py::object text = call(g_gettext, S_not_exist);
        py::object msg = callm(text.ptr(), N_format, key);
        callm(g_system_log, N_exception, msg.ptr());
        py::object exc = call(PyExc_KeyError, msg.ptr());
        py::object patched = call(g_patch_user_exc, exc.ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(patched.ptr())), patched.ptr());
    } catch (...) {
        cv::restore_current_exception();  // a failing logger's error goes out instead
    }
    // Reached after success and after a failure in the block above, so the caller's own handled
    // exception is back in place before the throw.
    PyErr_SetHandledException(previous.ptr());
    throw py::error_already_set();
}

// hot path (bar_dict[order_book_id] of every bar): raw references
PyObject* BarMap_getitem(PyObject* self, PyObject* key) {
    CV_TRY
    if (!PyUnicode_Check(key)) raise_user(PyExc_ValueError, S_bad_key, key);
    py::object dp = field(self, N__data_proxy);
    py::object instrument = callm(dp.ptr(), N_instruments, key);
    if (instrument.is_none()) raise_user(PyExc_ValueError, S_no_instrument, key);
    py::object order_book_id = getattr(instrument.ptr(), N_order_book_id);
    py::object cache = field(self, N__cache);
    if (PyDict_CheckExact(cache.ptr())) {
        PyObject* hit = PyDict_GetItemWithError(cache.ptr(), order_book_id.ptr());
        if (hit) return Py_NewRef(hit);
        if (PyErr_Occurred()) return nullptr;
    } else {
        // A cache that is not a plain dict is asked through its own item access, where KeyError
        // means a miss and other errors go to the caller.
        PyObject* hit = PyObject_GetItem(cache.ptr(), order_book_id.ptr());
        if (hit) return hit;
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        PyErr_Clear();
    }
    py::object dt = field(self, N__dt);
    py::object frequency = field(self, N__frequency);
    PyObject* stack[] = {dp.ptr(), order_book_id.ptr(), dt.ptr(), frequency.ptr()};
    // The count of 4 includes the data proxy, on which the method is called; the method itself
    // receives three arguments. The offset flag lets the call change the first slot for a moment,
    // so the array must be writable.
    PyObject* bar = PyObject_VectorcallMethod(N_get_bar, stack, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!bar) {
        // Ordinary failures are logged and become a KeyError-based user error. KeyboardInterrupt
        // and its like do not derive from Exception and pass unchanged.
        if (PyErr_ExceptionMatches(PyExc_Exception)) raise_missing_bar(key);
        return nullptr;
    }
    // No data gives a bar whose values are NaN, carrying the map's time. It is not cached, so the
    // next read asks the data proxy again and may find a bar.
    if (bar == Py_None) {
        Py_DECREF(bar);
        return call(g_bar_object, instrument.ptr(), g_nandict, dt.ptr()).release().ptr();
    }
    // Takes ownership before the cache is written, so the bar is released if storing it fails.
    py::object kept = cv::own(bar);
    cv::chk(PyObject_SetItem(cache.ptr(), order_book_id.ptr(), bar));
    return kept.release().ptr();
    CV_CATCH(nullptr)
}

// The interpreter's fallback iteration asks for 0, 1, ...: refused by the key check.
PyObject* BarMap_sq_item(PyObject* self, Py_ssize_t i) {
    CV_TRY
    py::object key = cv::own(PyLong_FromSsize_t(i));
    return BarMap_getitem(self, key.ptr());
    CV_CATCH(nullptr)
}

// Asked of the environment at each call. Membership and length thus follow the current universe,
// not the cache, and an instrument outside the universe can still be read by key.
py::object universe() { return callm(environment().ptr(), N_get_universe); }

int BarMap_contains(PyObject*, PyObject* o) {
    CV_TRY
    return PySequence_Contains(universe().ptr(), o);
    CV_CATCH(-1)
}

Py_ssize_t BarMap_len(PyObject*) {
    CV_TRY
    return PyObject_Size(universe().ptr());
    CV_CATCH(-1)
}

// keys(), values() and items(): lazy like generators, the universe asked
// for at the first step.
enum class IterKind { Keys, Values, Items };

// State of one pass over the universe. It holds a strong reference to the map, which keeps the map
// alive while the iterator is in use, and gives it up once finish has run.
struct MapIter {
    PyObject_HEAD
    PyObject* map;
    // Null until the first step, so a change of the universe between the call of keys() and the
    // first step is still seen.
    PyObject* it;  // the universe's iterator, from the first step on
    IterKind kind;
    bool done;
};

PyObject* make_iter(PyObject* map, IterKind kind) {
    auto* self = PyObject_GC_New(MapIter, g_map_iter_type);
    if (!self) return nullptr;
    self->map = Py_NewRef(map);
    self->it = nullptr;
    self->kind = kind;
    self->done = false;
    // Tracking comes after all fields are set, because the collector may visit the object from
    // then on and would otherwise follow pointers with no defined value.
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

void finish(MapIter* self) {
    // Set before the references go: dropping them can run Python code that steps this same
    // iterator, and it must find it finished.
    self->done = true;
    Py_CLEAR(self->it);
    Py_CLEAR(self->map);
}

PyObject* MapIter_next(PyObject* op) {
    auto* self = reinterpret_cast<MapIter*>(op);
    // Null without an error is how an iterator signals its end; a finished one keeps answering
    // that.
    if (self->done) return nullptr;
    CV_TRY
    // Any error ends the iteration, as it ends a generator.
    try {
        if (!self->it) self->it = cv::chk(PyObject_GetIter(universe().ptr()));
        PyObject* next = PyIter_Next(self->it);
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            finish(self);
            return nullptr;
        }
        py::object key = cv::own(next);
        if (self->kind == IterKind::Keys) return key.release().ptr();
        // Goes through the map's item access, so values and items share its cache and yield an
        // all-NaN bar where there is no data. keys() returns earlier and fetches no bars.
        py::object bar = cv::own(PyObject_GetItem(self->map, key.ptr()));
        if (self->kind == IterKind::Values) return bar.release().ptr();
        return cv::chk(PyTuple_Pack(2, key.ptr(), bar.ptr()));
    } catch (...) {
        finish(self);
        throw;
    }
    CV_CATCH(nullptr)
}

int MapIter_traverse(PyObject* op, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<MapIter*>(op);
    Py_VISIT(self->map);
    Py_VISIT(self->it);
    // Instances of a type made from a spec own a reference to that type, so the collector has to
    // be told about it.
    Py_VISIT(Py_TYPE(op));
    return 0;
}

int MapIter_clear(PyObject* op) {
    auto* self = reinterpret_cast<MapIter*>(op);
    Py_CLEAR(self->map);
    Py_CLEAR(self->it);
    return 0;
}

// Untracked first so the collector does not see a half-cleared object. The type is saved
// beforehand and released last, since the memory it would be read from is gone by then.
void MapIter_dealloc(PyObject* op) {
    PyTypeObject* tp = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    MapIter_clear(op);
    PyObject_GC_Del(op);
    Py_DECREF(tp);
}

PyType_Slot map_iter_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(MapIter_next)},
    {Py_tp_traverse, reinterpret_cast<void*>(MapIter_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(MapIter_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(MapIter_dealloc)},
    {0, nullptr},
};

PyType_Spec map_iter_spec = {"corvane.mod.stock.bar.bar_map_iterator", sizeof(MapIter), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, map_iter_slots};

// One function is made for each kind, since the method table needs a separate plain function for
// keys, values and items.
template <IterKind K>
PyObject* BarMap_iter(PyObject* self, PyObject*) {
    return make_iter(self, K);
}

PyObject* BarMap_repr(PyObject* self) {
    CV_TRY
    py::object keys = cv::own(PySequence_List(callm(self, N_keys).ptr()));
    const Py_ssize_t count = PyList_GET_SIZE(keys.ptr());
    py::object head = cv::own(PyList_GetSlice(keys.ptr(), 0, 10));
    py::object text = cv::own(PyUnicode_Join(S_comma, head.ptr()));
    // With 12 keys the text lists the first ten and ends in " ..."; with exactly ten nothing is
    // added.
    if (count > 10) text = cv::own(PyUnicode_Concat(text.ptr(), S_more));
    // Takes the name from the object's own type, so a subclass prints under its own name.
    py::object name = getattr(reinterpret_cast<PyObject*>(Py_TYPE(self)), N___name__);
    return callm(S_map_fmt, N_format, name.ptr(), text.ptr()).release().ptr();
    CV_CATCH(nullptr)
}

template <typename F>
void* fn(F f) {
    return reinterpret_cast<void*>(f);
}

using cv::keep;

// Must run after init_names and before the NaN dict and the environment call are built, which need
// g_nan and g_environment. A failed import stops the loading of the module.
void import_framework() {
    py::module_ np = py::module_::import("numpy");
    g_nan = keep(np.attr("nan"));
    g_np_isnan = keep(np.attr("isnan"));
    g_np_dot = keep(np.attr("dot"));
    g_timestamp = cv::import_from("pandas", "Timestamp").release().ptr();
    g_environment = cv::import_from("ltengine.environment", "Environment").release().ptr();
    g_exec_context = cv::import_from("ltengine.execution_context", "ExecutionContext").release().ptr();
    py::object run_type = cv::import_from("ltengine.const", "RUN_TYPE");
    g_paper_trading = keep(run_type.attr("PAPER_TRADING"));
    g_before_trading = keep(cv::import_from("ltengine.const", "EXECUTION_PHASE").attr("BEFORE_TRADING"));
    py::object status = cv::import_from("ltengine.const", "BAR_STATUS");
    g_bs_error = keep(status.attr("ERROR"));
    g_bs_limit_up = keep(status.attr("LIMIT_UP"));
    g_bs_limit_down = keep(status.attr("LIMIT_DOWN"));
    g_bs_normal = keep(status.attr("NORMAL"));
    g_patch_user_exc = cv::import_from("ltengine.utils", "patch_user_exc").release().ptr();
    g_system_log = cv::import_from("ltengine.utils.logger", "system_log").release().ptr();
    g_future_types = cv::import_from("corvane.mod.stock.model", "INST_TYPE_IN_FUTURE_ACCOUNT").release().ptr();
    g_stock_types = cv::import_from("corvane.mod.stock.model", "INST_TYPE_IN_STOCK_ACCOUNT").release().ptr();
    g_option_types = cv::import_from("corvane.mod.stock.model", "INST_TYPE_IN_OPTION_ACCOUNT").release().ptr();
    g_gettext = cv::import_from("corvane.mod.stock.utils.i18n", "gettext").release().ptr();
}

}  // namespace

CV_MODULE(bar, m) {
    init_names();
    import_framework();
    g_zero = cv::chk(PyLong_FromLong(0));
    g_one = cv::chk(PyLong_FromLong(1));

    py::list names_list;
    py::dict nandict;
    for (const char* name : kNames) {
        names_list.append(py::str(name));
        nandict[py::str(name)] = cv::borrow(g_nan);
    }
    m.attr("NAMES") = names_list;
    m.attr("NANDict") = nandict;
    // The module attribute NANDict and this pointer are the same dict, so changing its contents
    // from Python changes all bars without data. Assigning a new dict to the attribute has no
    // effect here.
    g_nandict = nandict.release().ptr();

    py::list show;
    for (const char* name : {"symbol", "open", "close", "volume", "turnover", "datetime", "high_limit", "low_limit",
                             "prev_close", "avg_price", "is_st", "is_paused"})
        show.append(py::str(name));
    // Just a filter for the record's fields in BarObject_repr; the order shown there is the
    // record's, not this list's.
    g_show_fields = show.release().ptr();

    static const char* const bar_fields[6] = {"_dt", "_data", "_prev_close", "_prev_settlement", "_basis_spread",
                                              "_instrument"};
    // The field sets and the call object below are never deleted, since the functions of this
    // module use them through plain pointers.
    g_bar_fields = new cv::FieldSet(bar_fields, 6);
    static const char* const map_fields[4] = {"_data_proxy", "_frequency", "_dt", "_cache"};
    g_map_fields = new cv::FieldSet(map_fields, 4);
    g_get_instance = new cv::ClassMethodCall(g_environment, "get_instance");

    py::dict index_map;
    index_map["IF"] = "000300.XSHG";
    index_map["IH"] = "000016.XSHG";
    index_map["IC"] = "000905.XSHG";

    // The closure carries the interned name that BarObject_record_field and BarObject_limit
    // receive as their key. It is a borrowed pointer, valid because the names are kept for good.
    auto rec = [](PyObject* key) { return static_cast<void*>(key); };
    cv::ClassDef bar("BarObject");
    bar.signature("(instrument, data, dt=None)")
        .slot("__init__", Py_tp_init, fn(BarObject_init))
        .property("daily_bar", BarObject_daily_bar, "\n        :return:\n        ")
        .property("open", BarObject_record_field, "\n        [float] 当日开盘价\n        ", rec(N_open))
        .property("close", BarObject_record_field, nullptr, rec(N_close))
        .property("low", BarObject_record_field, "\n        [float] 截止到当前的最低价\n        ", rec(N_low))
        .property("high", BarObject_record_field, "\n        [float] 截止到当前的最高价\n        ", rec(N_high))
        .property("high_limit", BarObject_limit, nullptr, rec(N_high_limit))
        .property("low_limit", BarObject_limit, nullptr, rec(N_low_limit))
        .property("prev_close", BarObject_prev_close)
        .property("_bar_status", BarObject_bar_status,
                  "\n        WARNING: 获取 bar_status 比较耗费性能，而且是lazy_compute，因此不要多次调用！！！！\n        ")
        .property("last", BarObject_last,
                  "\n        [float] 当前最新价 日级当前最新价为当前open，分钟级当前最新价为close\n        ")
        .property("volume", BarObject_record_field, "\n        [float] 截止到当前的成交量\n        ", rec(N_volume))
        .property("turnover", BarObject_record_field, "\n        [float] 截止到当前的成交额\n        ",
                  rec(N_turnover))
        .property("discount_rate", BarObject_record_field, nullptr, rec(N_discount_rate))
        .property("acc_net_value", BarObject_record_field, nullptr, rec(N_acc_net_value))
        .property("unit_net_value", BarObject_record_field, nullptr, rec(N_unit_net_value))
        .attr("INDEX_MAP", index_map)
        .property("basis_spread", BarObject_basis_spread)
        .property("settle", BarObject_record_field, "\n        [float] 结算价（期货专用）\n        ", rec(N_settle))
        .property("prev_settle", BarObject_prev_settle, "\n        [float] 昨日结算价（期货专用）\n        ")
        .property("open_interest", BarObject_record_field, "\n        [float] 截止到当前的持仓量（期货专用）\n        ",
                  rec(N_open_interest))
        .property("datetime", BarObject_datetime)
        .field("instrument", "_instrument")
        .property("symbol", BarObject_symbol, "\n        [str] 交易标的代码\n        ")
        .property("symbol_alias", BarObject_symbol_alias, "\n        [str] 合约简称\n        ")
        .property("is_trading", BarObject_is_trading)
        .property("avg_price", BarObject_avg_price, "\n        [float] 成交均价\n        :return:\n        ")
        .property("is_st", BarObject_is_st)
        .property("is_paused", BarObject_is_paused)
        .def<BarObject_mavg>("mavg", "($self, intervals, frequency='1d')")
        .def<BarObject_vwap>("vwap", "($self, intervals, frequency='1d')")
        .slot("__repr__", Py_tp_repr, fn(BarObject_repr))
        .slot("__getitem__", Py_mp_subscript, fn(BarObject_getitem));
    py::object bar_cls = bar.build(m);
    // Borrowed from bar_cls at this point. The release at the end of this block leaves that
    // handle's reference in place, which keeps the class alive for BarMap_getitem.
    g_bar_object = bar_cls.ptr();
    // Never inherited: subclasses are made through their own __new__/__init__.
    reinterpret_cast<PyTypeObject*>(g_bar_object)->tp_vectorcall = BarObject_vectorcall;
    m.attr("BarObject") = bar_cls;
    bar_cls.release();

    // Needed before the first call of keys(), values() or items(), because make_iter allocates
    // from this type.
    g_map_iter_type = reinterpret_cast<PyTypeObject*>(cv::chk(PyType_FromSpec(&map_iter_spec)));

    cv::ClassDef map("BarMap");
    map.init<BarMap_init>("(data_proxy, frequency)")
        .def<BarMap_update_dt>("update_dt", "($self, dt)")
        .method_noargs("items", BarMap_iter<IterKind::Items>, nullptr, "($self)")
        .method_noargs("keys", BarMap_iter<IterKind::Keys>, nullptr, "($self)")
        .method_noargs("values", BarMap_iter<IterKind::Values>, nullptr, "($self)")
        .slot("__contains__", Py_sq_contains, fn(BarMap_contains))
        .slot("__len__", Py_mp_length, fn(BarMap_len))
        .slot("__getitem__", Py_mp_subscript, fn(BarMap_getitem))
        .slot("__getitem__", Py_sq_item, fn(BarMap_sq_item))
        .field("dt", "_dt")
        .slot("__repr__", Py_tp_repr, fn(BarMap_repr));
    m.attr("BarMap") = map.build(m);
}
