// corvane.mod.stock.portfolio: the portfolio that sums every account of a run,
// and `MixedPositions`, the read-only view of all accounts' positions.
#include "cv/cv.hpp"

#include <vector>

namespace py = pybind11;

// Puts a newline and eight spaces on both sides of the text, the shape of an indented Python
// docstring. It works by joining adjacent string literals, so the argument must be a literal.
#define DOC(text) "\n        " text "\n        "

namespace {

// --- framework names, imported once at load ----------------------------------

PyObject* Environment;
// These pointers are null until load_names() fills them, so nothing that calls into Python may run
// before it.
PyObject* EV_PRE_BEFORE_TRADING;
PyObject* DAYS_CNT;
PyObject* merge_dicts;
PyObject* Positions;
PyObject* jsonpickle_dumps;
PyObject* json_backend;  // the backend jsonpickle.loads parses with
PyObject* Unpickler;
PyObject* Pickler;
PyObject* kw_keys;     // ("keys",)
PyObject* kw_context;  // ("context",)
PyObject* NAME_STOCK;
PyObject* NAME_FUTURE;
PyObject* NAME_OPTION;

// Dotted names a saved state may make jsonpickle import or call. Exposed as
// the module's SAFE_STATE_NAMES so account modules can add their own.
PyObject* safe_state_names;

// Set in the module body once the class has been built. own_keys() compares against both the class
// and its `keys` descriptor to decide whether the direct key collection may stand in for a real
// keys() call.
PyObject* MixedPositions;
PyObject* mp_keys_descr;    // MixedPositions.keys as built
PyObject* dict_keys_descr;  // dict.keys
PyTypeObject* LazyIterType;

// Where sums start. A portfolio without accounts therefore totals int 0, not 0.0, as Python's
// sum() would give.
PyObject* int_zero;
PyObject* int_one;
PyObject* float_nan;
PyObject* S_utf8;
PyObject* S_repr_open;
PyObject* S_repr_close;

// Interned names.
PyObject* N_get_instance;
PyObject* N_calendar_dt;
PyObject* N_trading_dt;
PyObject* N_date;
PyObject* N_days;
PyObject* N_DAYS_A_YEAR;
PyObject* N_event_bus;
PyObject* N_prepend_listener;
PyObject* N__pre_before_trading;
PyObject* N_get_account_type;
PyObject* N_get_account_model;
PyObject* N_get_position_model;
PyObject* N_order;
PyObject* N_get_state;
PyObject* N_set_state;
PyObject* N_decode;
PyObject* N_restore;
PyObject* N_accounts;
PyObject* N_positions;
PyObject* N_keys;
PyObject* N_items;
PyObject* N_values;
PyObject* N_get;
PyObject* N_total_value;
PyObject* N_cash;
PyObject* N_market_value;
PyObject* N_transaction_cost;
PyObject* N_frozen_cash;
PyObject* N_dividend_receivable;
PyObject* N_register_event;

// The five portfolio fields, in the order the constructor creates them.
enum Field { F_START_DATE, F_STATIC_UNIT_NET_VALUE, F_UNITS, F_ACCOUNTS, F_MIXED_POSITIONS, NFIELDS };
// Must stay in the order of Field: load_names() interns entry i into K[i], and field() and set()
// index K by the enum.
const char* const field_names[NFIELDS] = {"_start_date", "_static_unit_net_value", "_units", "_accounts",
                                          "_mixed_positions"};
PyObject* K[NFIELDS];

// Keys of the saved document.
PyObject* D_start_date;
// Keys of the saved document carry no leading underscore, unlike the instance fields in K.
// get_state and set_state must agree on them, or earlier saved states can no longer be read.
PyObject* D_static_unit_net_value;
PyObject* D_units;
PyObject* D_accounts;

// Keys of __repr__, in display order.
enum RKey { R_AVAILABLE_CASH, R_FROZEN_CASH, R_RETURNS, R_MARKET_VALUE, R_PORTFOLIO_VALUE, R_STARTING_VALUE,
            R_PNL, R_START_DATE, R_POSITIONS, R_DATETIME, NRKEYS };
// Parallel to RKey, entry by entry. The printed order comes from the order of the put() calls in
// Portfolio_repr, so a new key needs an entry here and a put() there.
const char* const rkey_names[NRKEYS] = {"available_cash", "frozen_cash", "returns",    "market_value",
                                        "portfolio_value", "starting_value", "pnl",     "start_date",
                                        "positions",       "datetime"};
PyObject* RK[NRKEYS];

// jsonpickle tags whose value names something to import or call.
const char* const name_tag_names[] = {"py/object", "py/type", "py/function", "py/mod", "py/repr"};
// Must equal the number of entries in name_tag_names. A larger value would read past that array at
// load, and a smaller one would leave tags out of the check in check_state_tree().
constexpr int NTAGS = 5;
PyObject* TAGS[NTAGS];

// What a state written by get_state legitimately names: dates and times,
// numbers (numpy scalars come back through numpy's scalar reconstructor and
// dtype), and nothing that runs code of its own.
const char* const default_safe_names[] = {
    "datetime.date",    "datetime.datetime", "datetime.time",  "datetime.timedelta", "datetime.timezone",
    "decimal.Decimal",  "builtins.complex",  "numpy.dtype",    "numpy._core.multiarray.scalar",
    "numpy.core.multiarray.scalar",
    "numpy.bool",       "numpy.bool_",       "numpy.int8",     "numpy.int16",        "numpy.int32",
    "numpy.int64",      "numpy.uint8",       "numpy.uint16",   "numpy.uint32",       "numpy.uint64",
    "numpy.float16",    "numpy.float32",     "numpy.float64",
};

// --- small helpers ---------------------------------------------------------------

inline py::object attr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
// The result is an owned handle, so a value being worked on stays alive even if Python code run in
// the meantime assigns the field anew.
inline py::object field(PyObject* self, Field f) { return cv::own(cv::get_field_new(self, K[f])); }
inline void set(PyObject* self, Field f, PyObject* v) { cv::chk(cv::set_field(self, K[f], v)); }
inline py::object env() { return cv::own(PyObject_CallMethodNoArgs(Environment, N_get_instance)); }
inline py::object call_method1(PyObject* o, PyObject* name, PyObject* arg) {
    return cv::own(PyObject_CallMethodOneArg(o, name, arg));
}

// Raises the same exception and message as Python's own dict iterators, so callers cannot tell the
// C walk from a `for` loop.
[[noreturn]] void changed_size() {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    throw py::error_already_set();
}

// f(v) with v held: the callee may drop it from its dict.
// hot path (portfolio sums): raw references
template <class F>
inline void call_holding(PyObject* v, F& f) {
    Py_INCREF(v);
    try {
        // The callee can throw when an attribute read fails. Without the catch, the reference
        // taken above would leak on that path.
        f(v);
    } catch (...) {
        Py_DECREF(v);
        throw;
    }
    Py_DECREF(v);
}

// `pos` is a PyDict_Next cursor and `n` the size when the whole walk began, which may be before
// this call. Only the size is compared: replacing a value is tolerated, while going from 3
// accounts to 4 raises right after the call that added one.
template <class F>
void walk_values_from(PyObject* d, Py_ssize_t pos, Py_ssize_t n, F& f) {
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        call_holding(v, f);
        if (PyDict_GET_SIZE(d) != n) changed_size();
    }
}

// Stepping through a dict with PyDict_Next costs about as much as reading an
// attribute of each value, and an accounts dict almost never changes. So the
// values of the last one walked are kept with its version tag (PEP 509: any
// change gives a dict a new tag, never reused by any dict), and an unchanged
// dict is walked from that list. The list borrows: an unchanged dict still
// holds every value in it.
struct Snapshot {
    // Borrowed and compared by address. A new dict placed at the address of a freed one is still
    // told apart, because its version differs.
    PyObject* dict = nullptr;
    uint64_t version = 0;
    std::vector<PyObject*> values;
    std::vector<Py_ssize_t> after;  // PyDict_Next's position after each value
    // True while `values` is being iterated. A nested walk that refilled the vector would pull it
    // from under the outer loop, so nested walks leave the snapshot alone.
    bool busy = false;
};
Snapshot snapshot;

// The tag also changes when a value is replaced, which the size check cannot see. That matters
// here because the replaced value may be freed while the list still points at it.
inline uint64_t dict_version(PyObject* d) { return reinterpret_cast<PyDictObject*>(d)->ma_version_tag; }

// `for account in accounts.values()`: a plain dict is walked directly, any
// other mapping through its own values().
// hot path (portfolio sums, `in` on the positions view): raw references
template <class F>
void for_each_account(PyObject* accounts, F&& f) {
    // An exact dict is required because a subclass may override values(), and walking its storage
    // would bypass that override.
    if (PyDict_CheckExact(accounts)) {
        const Py_ssize_t n = PyDict_GET_SIZE(accounts);
        Snapshot& s = snapshot;
        if (s.busy) {  // a walk inside a walk
            walk_values_from(accounts, 0, n, f);
            return;
        }
        const uint64_t version = dict_version(accounts);
        // Both parts are needed: the version says the contents are unchanged, the pointer says
        // whose contents they are.
        if (s.dict != accounts || s.version != version) {
            // Disown the list before refilling it. If a push_back throws halfway, the snapshot
            // then belongs to no dict, and the next walk rebuilds it instead of using a partial
            // list.
            s.dict = nullptr;
            s.values.clear();
            s.after.clear();
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(accounts, &pos, &k, &v)) {
                s.values.push_back(v);
                s.after.push_back(pos);
            }
            s.dict = accounts;
            s.version = version;
        }
        // Clears the flag on every way out, including an exception from the callee. A flag left
        // set would send all later walks down the slower direct path.
        struct Busy {
            Snapshot& s;
            explicit Busy(Snapshot& s) : s(s) { s.busy = true; }
            ~Busy() { s.busy = false; }
        } busy(s);
        for (size_t i = 0; i < s.values.size(); ++i) {
            call_holding(s.values[i], f);
            // Checked after each call, before the next borrowed pointer is touched. Suppose there
            // are three accounts and the second call replaces the third account's value: the size
            // is still 3 but the tag differs, so the walk resumes at after[1] and meets the new
            // value, not the old pointer.
            if (dict_version(accounts) != version) {
                // Changed by the callee: the list is stale; go on as PyDict_Next would.
                if (PyDict_GET_SIZE(accounts) != n) changed_size();
                // Entries of the list may now point at freed values, so the snapshot is disowned
                // and the rest is read from the live dict. `busy` stays set meanwhile, so walks
                // nested in the remaining calls do not refill it.
                s.dict = nullptr;
                walk_values_from(accounts, s.after[i], n, f);
                return;
            }
        }
        return;
    }
    py::object values = cv::own(PyObject_CallMethodNoArgs(accounts, N_values));
    py::object it = cv::own(PyObject_GetIter(values.ptr()));
    while (PyObject* v = PyIter_Next(it.ptr())) {
        // PyIter_Next hands over a new reference, and the handle releases it even when f throws.
        py::object hold = cv::own(v);
        f(v);
    }
    // PyIter_Next returns null both at the end and on failure; the error indicator is what tells
    // them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
}

// `for name, account in accounts.items()`.
template <class F>
void for_each_named_account(PyObject* accounts, F&& f) {
    // The callback returns true to stop early. No snapshot is used here, so keys are at hand and
    // the size check alone guards the walk; it is skipped after a stop because the cursor is not
    // used again.
    if (PyDict_CheckExact(accounts)) {
        const Py_ssize_t n = PyDict_GET_SIZE(accounts);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(accounts, &pos, &k, &v)) {
            // PyDict_Next lends its references. Both are held because the callback runs Python
            // code that could remove this entry from the dict.
            py::object hk = cv::borrow(k), hv = cv::borrow(v);
            if (f(k, v)) return;
            if (PyDict_GET_SIZE(accounts) != n) changed_size();
        }
        return;
    }
    py::object items = cv::own(PyObject_CallMethodNoArgs(accounts, N_items));
    py::object it = cv::own(PyObject_GetIter(items.ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        py::object pair = cv::own(p);
        // Going through a tuple accepts any iterable of two, as unpacking in a Python `for` does,
        // and keeps both elements alive during the call.
        py::object seq = cv::own(PySequence_Tuple(p));
        if (PyTuple_GET_SIZE(seq.ptr()) != 2) {
            PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd", PyTuple_GET_SIZE(seq.ptr()));
            throw py::error_already_set();
        }
        if (f(PyTuple_GET_ITEM(seq.ptr(), 0), PyTuple_GET_ITEM(seq.ptr(), 1))) return;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// --- Portfolio: sums over the accounts -------------------------------------------

// Reading `account.<name>` is most of a sum's cost. For an account whose class
// defines nothing under that name and reads attributes the ordinary way, the
// value is simply its instance dict's entry: that class check is remembered
// per type version (any change to the class or its bases renews the version),
// so a read becomes one dict lookup. Everything else, including a name the
// instance lacks, takes the interpreter's own lookup.
struct TypeNote {
    // A borrowed pointer that is compared and never followed, so a note does not keep a class
    // alive. The version has to match as well before the note counts.
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    bool plain = false;
};

// A small cache for one attribute name, with room for four account classes. Different names need
// separate caches because `plain` answers a question about one name on one class.
struct AttrSite {
    PyObject* name = nullptr;
    TypeNote notes[4];
    unsigned next = 0;
};

// Used as an index into `sites` and, cast to a pointer, as the closure of the summing properties.
// A new member needs its name assigned in load_names() as well.
enum Site { A_TOTAL_VALUE, A_CASH, A_MARKET_VALUE, A_TRANSACTION_COST, A_FROZEN_CASH, A_DIVIDEND_RECEIVABLE, NSITES };
AttrSite sites[NSITES];

// A type's version number means something only while this flag is set. Changing the class clears
// the flag, which retires the notes taken before.
inline bool version_valid(PyTypeObject* tp) { return PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG); }

bool plain_attr_type(AttrSite& site, PyTypeObject* tp) {
    for (const TypeNote& n : site.notes)
        if (n.type == tp && n.version == tp->tp_version_tag && version_valid(tp)) return n.plain;
    // Three conditions make the instance dict authoritative: attribute access is the generic one,
    // instances have a dict, and the class and its bases define nothing under the name. A
    // property, for example, would win over an instance entry, so it must go through the full
    // lookup.
    bool plain = tp->tp_getattro == PyObject_GenericGetAttr && tp->tp_dictoffset != 0 &&
                 _PyType_Lookup(tp, site.name) == nullptr;
    // Tested after _PyType_Lookup because that call can give the type a version tag. Without a
    // valid tag the answer is still returned but not remembered, since nothing would tell when it
    // goes stale.
    if (version_valid(tp)) {
        // Round robin: a fifth class overwrites the first note. With more than four classes in
        // use, answers stay right and are merely worked out again more often. Wrapping of the
        // counter is harmless because 4 divides the range of an unsigned.
        TypeNote& n = site.notes[site.next++ % 4];
        n.type = tp;
        n.version = tp->tp_version_tag;
        n.plain = plain;
    }
    return plain;
}

// New reference to the instance-dict value of a plain attribute, or nullptr
// (no error) when the full lookup is needed.
// hot path (portfolio sums): raw references
inline PyObject* plain_attr(PyObject* account, AttrSite& site) {
    if (!plain_attr_type(site, Py_TYPE(account))) return nullptr;
    PyObject** dp = _PyObject_GetDictPtr(account);
    // The instance may not have a dict yet. The full lookup then decides, as it does for a name
    // missing from the dict.
    if (!dp || !*dp) return nullptr;
    PyObject* dict = Py_NewRef(*dp);  // a key's __eq__ may replace the instance dict
    PyObject* v = PyDict_GetItemWithError(dict, site.name);
    Py_XINCREF(v);
    Py_DECREF(dict);
    if (v) return v;
    // A null from the dict lookup is ambiguous: an error must propagate, whereas a plain miss
    // falls back to the full lookup, which produces the normal AttributeError or, for an optional
    // member, reports it absent.
    if (PyErr_Occurred()) throw py::error_already_set();
    return nullptr;
}

// New reference to `account.<name>`; with `optional`, nullptr and no error
// when the account has no such attribute.
// hot path (portfolio sums): raw references
inline PyObject* account_attr(PyObject* account, AttrSite& site, bool optional) {
    if (PyObject* v = plain_attr(account, site)) return v;
    if (optional) {
        PyObject* v = nullptr;
        // This call turns AttributeError into a null result without an error. Other exceptions,
        // such as one raised inside a property, still come back as a negative value and are passed
        // on.
        if (_PyObject_LookupAttr(account, site.name, &v) < 0) throw py::error_already_set();
        return v;
    }
    return cv::chk(PyObject_GetAttr(account, site.name));
}

// 0 + a + b + ... through the interpreter. A run of exact floats is added in
// C doubles, which is exactly what float + float does; anything else goes
// through PyNumber_Add from the point it appears.
// hot path (portfolio sums): raw references
class Sum {
public:
    // Takes the reference `v` (nullptr: an account without the member, which adds 0).
    void add(PyObject* v) {
        // The zero is an int, so it also ends a run of C doubles. Adding 1.5, a missing member and
        // 2.0 boxes 1.5, adds int 0 through Python, then adds 2.0 the same way and gives 3.5.
        if (!v) v = Py_NewRef(int_zero);
        // Doubles are used from the first value on or not at all: once another type has appeared,
        // `first_` is false and `in_double_` stays false, so later floats go through PyNumber_Add
        // too. Exact floats are required because a subclass may define its own addition.
        if (PyFloat_CheckExact(v) && (in_double_ || first_)) {
            // int 0 + float is 0.0 + float
            dacc_ = (in_double_ ? dacc_ : 0.0) + PyFloat_AS_DOUBLE(v);
            in_double_ = true;
            first_ = false;
            Py_DECREF(v);
            return;
        }
        // Takes over the caller's reference so that it is released even if the addition below
        // throws.
        py::object hold = cv::own(v);
        // Hand the double total over to the Python object before adding, otherwise the floats
        // summed so far would be lost.
        if (in_double_) {
            total_ = cv::float_(dacc_);
            in_double_ = false;
        }
        total_ = cv::add(total_ ? total_.ptr() : int_zero, v);
        first_ = false;
    }
    py::object result() {
        if (in_double_) return cv::float_(dacc_);
        // With nothing added, or with no float run open, the answer is the boxed total or int 0.
        return total_ ? total_ : cv::borrow(int_zero);
    }

private:
    // One of two accumulators is current at a time: `dacc_` while `in_double_` is set, `total_`
    // otherwise. `first_` marks that neither holds anything yet.
    py::object total_;
    double dacc_ = 0.0;
    bool in_double_ = false;
    bool first_ = true;
};

py::object sum_of(PyObject* accounts, Site which) {
    AttrSite& site = sites[which];
    // Only this member may be missing from an account, which then counts as 0. For the other
    // members a missing attribute is an error that ends the sum.
    const bool optional = which == A_DIVIDEND_RECEIVABLE;
    Sum sum;
    for_each_account(accounts, [&](PyObject* account) { sum.add(account_attr(account, site, optional)); });
    return sum.result();
}

inline py::object sum_field(PyObject* self, Site which) {
    // Held in a local for the whole walk, since an account's property may run code that assigns
    // the portfolio's field and drops the old mapping.
    py::object accounts = field(self, F_ACCOUNTS);
    return sum_of(accounts.ptr(), which);
}

// The closure is the Site of the summed member.
PyObject* Portfolio_sum(PyObject* self, void* closure) {
    CV_TRY
    return sum_field(self, static_cast<Site>(reinterpret_cast<intptr_t>(closure))).release().ptr();
    CV_CATCH(nullptr)
}

// --- Portfolio: unit net value and what derives from it --------------------------

py::object unit_net_value(PyObject* self) {
    // Sums total value afresh on each call; nothing is cached. With accounts worth 1,100,000 in
    // total and 1,000,000 units the result is 1.1.
    py::object tv = sum_field(self, A_TOTAL_VALUE);
    py::object units = field(self, F_UNITS);
    return cv::truediv(tv.ptr(), units.ptr());
}

// Return measured against a starting unit value of 1: a unit net value of 1.1 gives 0.1, up to
// float rounding.
py::object total_returns(PyObject* self) {
    py::object unv = unit_net_value(self);
    return cv::sub(unv.ptr(), int_one);
}

PyObject* Portfolio_unit_net_value(PyObject* self, void*) {
    CV_TRY
    return unit_net_value(self).release().ptr();
    CV_CATCH(nullptr)
}

// Change in total value since the static unit net value was last taken. With 1,000,000 units and a
// static value of 1.05, a total of 1,100,000 gives 1,100,000 - 1,050,000 = 50,000.
PyObject* Portfolio_daily_pnl(PyObject* self, void*) {
    CV_TRY
    py::object tv = sum_field(self, A_TOTAL_VALUE);
    py::object snv = field(self, F_STATIC_UNIT_NET_VALUE);
    py::object units = field(self, F_UNITS);
    py::object base = cv::mul(snv.ptr(), units.ptr());
    return cv::sub(tv.ptr(), base.ptr()).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* Portfolio_daily_returns(PyObject* self, void*) {
    CV_TRY
    py::object snv = field(self, F_STATIC_UNIT_NET_VALUE);
    py::object is_zero = cv::own(PyObject_RichCompare(snv.ptr(), int_zero, Py_EQ));
    // A static value of zero would be the divisor below, so the return is reported as int 0
    // without summing any account.
    if (cv::truthy(is_zero.ptr())) return Py_NewRef(int_zero);
    py::object unv = unit_net_value(self);
    // Read again because summing the accounts can run Python code that assigns the field; the
    // division uses the value current at this point. For 1.1 against 1.05 the result is about
    // 0.0476.
    snv = field(self, F_STATIC_UNIT_NET_VALUE);
    py::object ratio = cv::truediv(unv.ptr(), snv.ptr());
    return cv::sub(ratio.ptr(), int_one).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* Portfolio_total_returns(PyObject* self, void*) {
    CV_TRY
    return total_returns(self).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* Portfolio_annualized_returns(PyObject* self, void*) {
    CV_TRY
    py::object trading_dt = attr(env().ptr(), N_trading_dt);
    py::object current_date = cv::own(PyObject_CallMethodNoArgs(trading_dt.ptr(), N_date));
    py::object unv = unit_net_value(self);
    py::object year = attr(DAYS_CNT, N_DAYS_A_YEAR);
    py::object start = field(self, F_START_DATE);
    py::object delta = cv::sub(current_date.ptr(), start.ptr());
    py::object days = attr(delta.ptr(), N_days);
    // Both end days count, so a run whose trading date equals its start date has 1 day, not 0, and
    // the division below has a non-zero divisor. If the year constant were 365 and the dates 72
    // days apart, the exponent would be 365 / 73 = 5, and a unit net value of 1.1 would give 1.1^5
    // - 1, about 0.61.
    py::object days1 = cv::add(days.ptr(), int_one);
    py::object fdays = cv::own(PyNumber_Float(days1.ptr()));
    py::object exponent = cv::truediv(year.ptr(), fdays.ptr());
    py::object grown = cv::pow(unv.ptr(), exponent.ptr());
    // A negative unit net value to a fractional power has no real value;
    // the interpreter would answer with a complex number.
    if (PyComplex_Check(grown.ptr())) return Py_NewRef(float_nan);
    return cv::sub(grown.ptr(), int_one).release().ptr();
    CV_CATCH(nullptr)
}

// Profit since the start: the return times the units. This treats the units as the starting money,
// in line with `starting_value`, which exposes the same field: 0.1 times 1,000,000 units is
// 100,000.
PyObject* Portfolio_pnl(PyObject* self, void*) {
    CV_TRY
    py::object r = total_returns(self);
    py::object units = field(self, F_UNITS);
    return cv::mul(r.ptr(), units.ptr()).release().ptr();
    CV_CATCH(nullptr)
}

// --- Portfolio: accounts and positions --------------------------------------------

py::object positions_view(PyObject* self) {
    py::object view = field(self, F_MIXED_POSITIONS);
    // None, stored by the constructor, marks a view not made yet. The view is built on first use
    // and then reused. It keeps the accounts mapping it was given, so accounts added to that
    // mapping show up, while a different mapping assigned to the field later does not reach a view
    // that already exists.
    if (view.ptr() == Py_None) {
        py::object accounts = field(self, F_ACCOUNTS);
        view = cv::own(PyObject_CallOneArg(MixedPositions, accounts.ptr()));
        set(self, F_MIXED_POSITIONS, view.ptr());
    }
    return view;
}

PyObject* Portfolio_positions(PyObject* self, void*) {
    CV_TRY
    return positions_view(self).release().ptr();
    CV_CATCH(nullptr)
}

// `accounts.get(name, None)`; the closure is the account-type name.
PyObject* Portfolio_account_of(PyObject* self, void* closure) {
    CV_TRY
    PyObject* name = static_cast<PyObject*>(closure);
    py::object accounts = field(self, F_ACCOUNTS);
    // For an exact dict, the lookup is done directly and a missing account becomes None. Other
    // mappings are asked through their own get(), with None passed as the default.
    if (PyDict_CheckExact(accounts.ptr())) {
        PyObject* acc = PyDict_GetItemWithError(accounts.ptr(), name);
        if (acc) return Py_NewRef(acc);
        if (PyErr_Occurred()) throw py::error_already_set();
        Py_RETURN_NONE;
    }
    // The count of 3 includes the receiver in args[0]. The offset flag lets the call overwrite
    // that slot for a while, which is fine for a local array.
    PyObject* args[] = {accounts.ptr(), name, Py_None};
    return PyObject_VectorcallMethod(N_get, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    CV_CATCH(nullptr)
}

PyObject* Portfolio_datetime(PyObject*, void*) {
    CV_TRY
    return attr(env().ptr(), N_calendar_dt).release().ptr();
    CV_CATCH(nullptr)
}

// --- Portfolio: methods ------------------------------------------------------------

PyObject* Portfolio_register_event(PyObject* self, PyObject*) {
    CV_TRY
    py::object bus = attr(env().ptr(), N_event_bus);
    // Looked up on the instance, so a subclass that overrides `_pre_before_trading` has its own
    // method registered.
    py::object handler = attr(self, N__pre_before_trading);
    PyObject* args[] = {bus.ptr(), EV_PRE_BEFORE_TRADING, handler.ptr()};
    py::object r = cv::own(
        PyObject_VectorcallMethod(N_prepend_listener, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

PyObject* Portfolio_init(PyObject* self, const cv::Args& a) {
    set(self, F_START_DATE, a[0]);
    set(self, F_STATIC_UNIT_NET_VALUE, a[1]);
    set(self, F_UNITS, a[2]);
    set(self, F_ACCOUNTS, a[3]);
    set(self, F_MIXED_POSITIONS, Py_None);
    // Done last, after the five fields exist, and through the Python method so that an override in
    // a subclass takes effect. A caller passing register_event=False gets a portfolio whose static
    // unit net value is not refreshed by the event.
    if (cv::truthy(a[4])) {
        py::object r = cv::own(PyObject_CallMethodNoArgs(self, N_register_event));
    }
    Py_RETURN_NONE;
}

PyObject* Portfolio_order(PyObject* self, const cv::Args& a) {
    // The environment maps the order book id to an account type, which is the key into the
    // accounts. An account type the mapping lacks fails at the item lookup, before any order is
    // placed; otherwise the account's own result is returned unchanged.
    py::object account_type = call_method1(env().ptr(), N_get_account_type, a[0]);
    py::object accounts = attr(self, N_accounts);
    py::object account = cv::own(PyObject_GetItem(accounts.ptr(), account_type.ptr()));
    PyObject* cargs[] = {account.ptr(), a[0], a[1], a[2], a[3]};
    return PyObject_VectorcallMethod(N_order, cargs, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Event handler that makes the current unit net value the new base for daily figures. Straight
// after it, the daily profit and daily return are zero, up to float rounding.
PyObject* Portfolio_pre_before_trading(PyObject* self, const cv::Args&) {
    py::object unv = unit_net_value(self);
    set(self, F_STATIC_UNIT_NET_VALUE, unv.ptr());
    Py_RETURN_NONE;
}

// Values flow from `target` into this object, limited to the names this object already has. They
// are shared, not duplicated, so both portfolios end up with the same accounts mapping. A name
// that `target` lacks raises, and the assignments made before it stay.
PyObject* Portfolio_copy(PyObject* self, const cv::Args& a) {
    PyObject* target = a[0];
    PyObject* d = cv::chk(cv::instance_dict(self));
    // Only names already present are assigned, so the walk can use a snapshot.
    py::object names = cv::own(PyDict_Keys(d));
    const Py_ssize_t n = PyList_GET_SIZE(names.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyList_GET_ITEM(names.ptr(), i);
        py::object v = attr(target, name);
        cv::chk(PyObject_SetAttr(self, name, v.ptr()));
    }
    Py_RETURN_NONE;
}

// Collects the three scalar fields and one state per account into a dict, then returns it as UTF-8
// encoded JSON text, which set_state decodes. The lazily built positions view is left out, since
// it can be made again from the accounts.
PyObject* Portfolio_get_state(PyObject* self, PyObject*) {
    CV_TRY
    py::object doc = cv::own(PyDict_New());
    py::object start = field(self, F_START_DATE);
    py::object snv = field(self, F_STATIC_UNIT_NET_VALUE);
    py::object units = field(self, F_UNITS);
    cv::chk(PyDict_SetItem(doc.ptr(), D_start_date, start.ptr()));
    cv::chk(PyDict_SetItem(doc.ptr(), D_static_unit_net_value, snv.ptr()));
    cv::chk(PyDict_SetItem(doc.ptr(), D_units, units.ptr()));
    py::object states = cv::own(PyDict_New());
    py::object accounts = field(self, F_ACCOUNTS);
    for_each_named_account(accounts.ptr(), [&](PyObject* name, PyObject* account) {
        py::object st = cv::own(PyObject_CallMethodNoArgs(account, N_get_state));
        cv::chk(PyDict_SetItem(states.ptr(), name, st.ptr()));
        // False means continue, so every account's state is collected.
        return false;
    });
    cv::chk(PyDict_SetItem(doc.ptr(), D_accounts, states.ptr()));
    // Saved states keep jsonpickle's keys=False format whatever its default
    // becomes; a pickler made with it also spares dumps' deprecation warning.
    PyObject* keys_args[] = {Py_False};
    py::object pickler = cv::own(PyObject_Vectorcall(Pickler, keys_args, 0, kw_keys));
    // The positional count passed below is 1: `doc` is positional and the pickler is matched to
    // the keyword in kw_context. Keyword values follow the positional ones in the array and are
    // not counted.
    PyObject* dumps_args[] = {doc.ptr(), pickler.ptr()};
    py::object text = cv::own(PyObject_Vectorcall(jsonpickle_dumps, dumps_args, 1, kw_context));
    return PyUnicode_AsUTF8String(text.ptr());
    CV_CATCH(nullptr)
}

// A saved state is data: every name in it that jsonpickle would import or
// call must be on the allow-list, checked before jsonpickle sees any of it.
[[noreturn]] void refuse_state(PyObject* tag, PyObject* name) {
    PyErr_Format(PyExc_ValueError,
                 "refusing to restore the portfolio state: %U %R is not an allowed state type "
                 "(see SAFE_STATE_NAMES)",
                 tag, name);
    throw py::error_already_set();
}

// Walks the parsed JSON depth first, checking a dict's own tags before its values; scalars need no
// check. {"py/object": "datetime.date"} passes, while {"py/object": "collections.deque"} raises
// unless that name has been added to the set.
void check_state_tree(PyObject* node) {
    if (PyDict_Check(node)) {
        for (PyObject* tag : TAGS) {
            PyObject* name = PyDict_GetItemWithError(node, tag);
            if (!name) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            // A tag value that is not a string is refused outright. This also avoids looking up an
            // unhashable value, such as a list, in the set.
            int ok = PyUnicode_Check(name) ? cv::chk(PySet_Contains(safe_state_names, name)) : 0;
            if (!ok) refuse_state(tag, name);
        }
        // Counts the nesting against Python's recursion limit, so a very deep document raises
        // RecursionError instead of overflowing the C stack.
        if (Py_EnterRecursiveCall(" while checking a portfolio state")) throw py::error_already_set();
        try {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(node, &pos, &k, &v)) check_state_tree(v);
        } catch (...) {
            // Each successful enter needs one leave, on the error path too, or the thread's
            // remaining recursion depth would shrink for good.
            Py_LeaveRecursiveCall();
            throw;
        }
        Py_LeaveRecursiveCall();
    } else if (PyList_Check(node)) {
        if (Py_EnterRecursiveCall(" while checking a portfolio state")) throw py::error_already_set();
        try {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(node); ++i) check_state_tree(PyList_GET_ITEM(node, i));
        } catch (...) {
            Py_LeaveRecursiveCall();
            throw;
        }
        Py_LeaveRecursiveCall();
    }
}

PyObject* Portfolio_set_state(PyObject* self, const cv::Args& a) {
    PyObject* state = a[0];
    py::object text = call_method1(state, N_decode, S_utf8);
    // What jsonpickle.loads does (its backend's parse, then a fresh
    // Unpickler's restore), with the check in between.
    py::object tree = call_method1(json_backend, N_decode, text.ptr());
    // Must come before restore(), which is the step that turns tags into imports and objects. No
    // field of the portfolio has been assigned yet, so a refusal leaves it as it was.
    check_state_tree(tree.ptr());
    py::object unpickler = cv::own(PyObject_CallNoArgs(Unpickler));
    py::object value = call_method1(unpickler.ptr(), N_restore, tree.ptr());

    // Each key is read before its field is assigned, and fields are assigned one at a time. If a
    // later key is missing, the fields already set keep their new values.
    py::object v = cv::own(PyObject_GetItem(value.ptr(), D_start_date));
    set(self, F_START_DATE, v.ptr());
    v = cv::own(PyObject_GetItem(value.ptr(), D_static_unit_net_value));
    set(self, F_STATIC_UNIT_NET_VALUE, v.ptr());
    v = cv::own(PyObject_GetItem(value.ptr(), D_units));
    set(self, F_UNITS, v.ptr());

    py::object states = cv::own(PyObject_GetItem(value.ptr(), D_accounts));
    py::object pairs = cv::own(PyObject_CallMethodNoArgs(states.ptr(), N_items));
    py::object it = cv::own(PyObject_GetIter(pairs.ptr()));
    // Works through the accounts named in the state. Accounts the portfolio has but the state does
    // not mention are left untouched.
    while (PyObject* p = PyIter_Next(it.ptr())) {
        py::object pair = cv::own(p);
        py::object seq = cv::own(PySequence_Tuple(p));
        if (PyTuple_GET_SIZE(seq.ptr()) != 2) {
            PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd", PyTuple_GET_SIZE(seq.ptr()));
            throw py::error_already_set();
        }
        PyObject* name = PyTuple_GET_ITEM(seq.ptr(), 0);
        PyObject* account_state = PyTuple_GET_ITEM(seq.ptr(), 1);
        py::object accounts = field(self, F_ACCOUNTS);
        // A saved account this portfolio does not have yet is created first: the environment
        // supplies the position model and the account class for that name, and the account is
        // built with 0 and a new Positions object before its state is loaded.
        if (!cv::chk(PySequence_Contains(accounts.ptr(), name))) {
            py::object model = call_method1(env().ptr(), N_get_position_model, name);
            py::object positions = cv::own(PyObject_CallOneArg(Positions, model.ptr()));
            py::object cls = call_method1(env().ptr(), N_get_account_model, name);
            PyObject* cargs[] = {int_zero, positions.ptr()};
            py::object account = cv::own(PyObject_Vectorcall(cls.ptr(), cargs, 2, nullptr));
            cv::chk(PyObject_SetItem(accounts.ptr(), name, account.ptr()));
        }
        // Fetched from the mapping whether it was just created or already there, so both cases
        // load their state through the same call.
        py::object account = cv::own(PyObject_GetItem(accounts.ptr(), name));
        py::object r = call_method1(account.ptr(), N_set_state, account_state);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    Py_RETURN_NONE;
}

PyObject* Portfolio_repr(PyObject* self, PyObject*) {
    CV_TRY
    py::object d = cv::own(PyDict_New());
    // A dict keeps insertion order, so the sequence of put() calls below is the order in which the
    // keys are printed.
    auto put = [&](RKey k, py::object v) { cv::chk(PyDict_SetItem(d.ptr(), RK[k], v.ptr())); };
    put(R_AVAILABLE_CASH, sum_field(self, A_CASH));
    put(R_FROZEN_CASH, sum_field(self, A_FROZEN_CASH));
    put(R_RETURNS, total_returns(self));
    put(R_MARKET_VALUE, sum_field(self, A_MARKET_VALUE));
    put(R_PORTFOLIO_VALUE, sum_field(self, A_TOTAL_VALUE));
    put(R_STARTING_VALUE, field(self, F_UNITS));
    {
        // Same formula as the `pnl` property, computed from a fresh sum of the accounts.
        py::object r = total_returns(self);
        py::object units = field(self, F_UNITS);
        put(R_PNL, cv::mul(r.ptr(), units.ptr()));
    }
    put(R_START_DATE, field(self, F_START_DATE));
    put(R_POSITIONS, positions_view(self));
    put(R_DATETIME, attr(env().ptr(), N_calendar_dt));
    // The positions view prints through its own __repr__, so it appears here as a sorted list of
    // keys, without quantities. The text is then wrapped as Portfolio({...}).
    py::object text = cv::own(PyObject_Repr(d.ptr()));
    py::object head = cv::own(PyUnicode_Concat(S_repr_open, text.ptr()));
    return PyUnicode_Concat(head.ptr(), S_repr_close);
    CV_CATCH(nullptr)
}

// --- MixedPositions -------------------------------------------------------------------

inline py::object view_accounts(PyObject* self) { return field(self, F_ACCOUNTS); }

inline py::object positions_of(PyObject* account) { return attr(account, N_positions); }

// Every key of every account's container, in the accounts' order, sorted.
py::object collect_keys(PyObject* accounts) {
    // Duplicates are kept: if one account holds A and B and another holds A, the result is A, A,
    // B.
    py::object keys = cv::own(PyList_New(0));
    for_each_account(accounts, [&](PyObject* account) {
        py::object pos = positions_of(account);
        py::object ks = cv::own(PyObject_CallMethodNoArgs(pos.ptr(), N_keys));
        // In-place concatenation on a list takes any iterable, as `+=` does in Python, so a dict
        // keys view works without being converted first.
        keys = cv::own(PySequence_InPlaceConcat(keys.ptr(), ks.ptr()));
    });
    // Keys that cannot be ordered against each other, such as a str and an int, make this raise
    // TypeError.
    cv::chk(PyList_Sort(keys.ptr()));
    return keys;
}

// Whether `view.keys()` is still this class's own (not replaced by a subclass
// or on the instance): then the key collection can be used directly.
bool own_keys(PyObject* self) {
    // A subclass that merely inherits keys() still passes, because the lookup through its bases
    // finds the same descriptor.
    if (Py_TYPE(self) != reinterpret_cast<PyTypeObject*>(MixedPositions) &&
        _PyType_Lookup(Py_TYPE(self), N_keys) != mp_keys_descr)
        return false;
    // An attribute named `keys` on the instance would be found before the class method, so the
    // shortcut is off when one exists.
    if (cv::peek_field(self, N_keys)) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
}

py::object keys_of(PyObject* self) {
    // Skips the Python-level method call when the outcome would be the same; otherwise the
    // override decides.
    if (own_keys(self)) return collect_keys(view_accounts(self).ptr());
    return cv::own(PyObject_CallMethodNoArgs(self, N_keys));
}

PyObject* MP_init(PyObject* self, const cv::Args& a) {
    py::object empty = cv::own(PyTuple_New(0));
    // Sets up the dict base with nothing in it. The view's own storage stays empty, which is what
    // makes `view[key]` miss and reach __missing__.
    cv::chk(PyDict_Type.tp_init(self, empty.ptr(), nullptr));
    set(self, F_ACCOUNTS, a[0]);
    Py_RETURN_NONE;
}

PyObject* MP_keys(PyObject* self, PyObject*) {
    CV_TRY
    return collect_keys(view_accounts(self).ptr()).release().ptr();
    CV_CATCH(nullptr)
}

// The single-pass iterator of keys() and items(): like a generator, it reads
// nothing until the first key is asked for, and an error ends it.
struct LazyIter {
    // Passes through three states: not started (`view` set), running (`keys` set) and finished
    // (all three references null). lazy_next() tells them apart by these pointers.
    PyObject_HEAD
    PyObject* view;    // until started; NULL once started or finished
    PyObject* keys;    // iterator over the sorted keys, once started
    PyObject* merged;  // items(): the merged mapping the values come from
    int items;
};

// Also the way to mark an iterator finished. Calling it again does no harm, since Py_CLEAR skips
// null pointers.
void lazy_clear_refs(LazyIter* it) {
    Py_CLEAR(it->view);
    Py_CLEAR(it->keys);
    Py_CLEAR(it->merged);
}

int lazy_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* it = reinterpret_cast<LazyIter*>(self);
    Py_VISIT(it->view);
    Py_VISIT(it->keys);
    Py_VISIT(it->merged);
    // Instances of a heap type own a reference to their type, so the collector has to be told
    // about it to find cycles through the type.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int lazy_clear(PyObject* self) {
    lazy_clear_refs(reinterpret_cast<LazyIter*>(self));
    return 0;
}

void lazy_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    // Untrack first, so that a collection triggered while the references are being dropped does
    // not visit a half-cleared object. The type is saved above and released last because tp_free
    // is still needed from it.
    PyObject_GC_UnTrack(self);
    lazy_clear_refs(reinterpret_cast<LazyIter*>(self));
    tp->tp_free(self);
    Py_DECREF(tp);
}

void lazy_start(LazyIter* it) {
    // Takes the view out of the iterator before doing any work, so the start happens once. If
    // anything below throws, `keys` is still null and the iterator counts as finished.
    py::object view = cv::own(it->view);
    it->view = nullptr;
    if (!it->items) {
        py::object keys = keys_of(view.ptr());
        it->keys = cv::chk(PyObject_GetIter(keys.ptr()));
        return;
    }
    py::object accounts = view_accounts(view.ptr());
    py::object parts = cv::own(PyList_New(0));
    // Gathers one items() result per account and passes them to merge_dicts as separate arguments,
    // in the accounts' order. With no accounts it is called without arguments.
    for_each_account(accounts.ptr(), [&](PyObject* account) {
        py::object pos = positions_of(account);
        py::object its = cv::own(PyObject_CallMethodNoArgs(pos.ptr(), N_items));
        cv::chk(PyList_Append(parts.ptr(), its.ptr()));
    });
    py::object args = cv::own(PyList_AsTuple(parts.ptr()));
    py::object merged = cv::own(PyObject_Call(merge_dicts, args.ptr(), nullptr));
    py::object mkeys = cv::own(PyObject_CallMethodNoArgs(merged.ptr(), N_keys));
    // The keys are copied into a list so they can be sorted; the values stay in the merged mapping
    // and are looked up one at a time in lazy_next().
    py::object keys = cv::own(PySequence_List(mkeys.ptr()));
    cv::chk(PyList_Sort(keys.ptr()));
    it->keys = cv::chk(PyObject_GetIter(keys.ptr()));
    it->merged = merged.release().ptr();
}

PyObject* lazy_next(PyObject* self) {
    auto* it = reinterpret_cast<LazyIter*>(self);
    CV_TRY
    if (it->view) lazy_start(it);
    // Returning null without an error set is how an iterator signals its end, so a finished
    // iterator keeps reporting the end however often it is asked.
    if (!it->keys) return nullptr;
    PyObject* key = PyIter_Next(it->keys);
    if (!key) {
        if (PyErr_Occurred()) throw py::error_already_set();
        // Drops the references at once instead of waiting for the iterator itself to be freed.
        lazy_clear_refs(it);
        return nullptr;
    }
    py::object k = cv::own(key);
    if (!it->items) return k.release().ptr();
    py::object v = cv::own(PyObject_GetItem(it->merged, key));
    return PyTuple_Pack(2, key, v.ptr());
    CV_CATCH((lazy_clear_refs(it), nullptr))
}

PyType_Slot lazy_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(lazy_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(lazy_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(lazy_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(lazy_next)},
    {0, nullptr},
};

// The HAVE_GC flag goes with the traverse and clear slots and with allocation through
// PyObject_GC_New; they have to be changed together.
PyType_Spec lazy_spec = {"corvane.mod.stock.portfolio.positions_iterator", sizeof(LazyIter), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, lazy_slots};

PyObject* new_lazy(PyObject* view, int items) {
    auto* it = PyObject_GC_New(LazyIter, LazyIterType);
    if (!it) return nullptr;
    // PyObject_GC_New leaves these members uninitialised. All of them must be set before tracking
    // starts, because the collector may then visit them at any time.
    it->view = Py_NewRef(view);
    it->keys = nullptr;
    it->merged = nullptr;
    it->items = items;
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

// Iterating the view gives sorted keys, as keys() does, but the accounts are not read until the
// first next().
PyObject* MP_iter(PyObject* self) { return new_lazy(self, 0); }

PyObject* MP_items(PyObject* self, PyObject*) { return new_lazy(self, 1); }

Py_ssize_t MP_len(PyObject* self) {
    CV_TRY
    Py_ssize_t total = 0;
    py::object accounts = view_accounts(self);
    for_each_account(accounts.ptr(), [&](PyObject* account) {
        py::object pos = positions_of(account);
        // Adds up the container sizes without building a key list. A key held in two accounts
        // counts twice, in line with keys(): containers of 2 and 3 entries give 5.
        Py_ssize_t n = PyObject_Size(pos.ptr());
        if (n < 0) throw py::error_already_set();
        total += n;
    });
    return total;
    // -1 is how the length slot reports failure, as null is for functions that return an object.
    CV_CATCH(-1)
}

// The container's keys are its dict storage when keys() is dict's own.
bool plain_dict_keys(PyObject* pos) {
    if (PyDict_CheckExact(pos)) return true;
    // For a dict subclass, both the class and the instance must leave keys() alone; otherwise its
    // storage need not match what keys() would return.
    if (!PyDict_Check(pos) || _PyType_Lookup(Py_TYPE(pos), N_keys) != dict_keys_descr) return false;
    if (cv::peek_field(pos, N_keys)) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
}

// `item in self.keys()` without building and sorting the list when the
// answer cannot depend on it: a str item among str keys (the sort of exact
// str never fails, and str equality is what a hash lookup tests). Any other
// key or item takes the full path, so the sort raises what it would raise.
int MP_contains(PyObject* self, PyObject* item) {
    CV_TRY
    if (!own_keys(self)) {
        // An overridden keys() is the authority on membership, so its result is searched and the
        // accounts are not read here.
        py::object keys = cv::own(PyObject_CallMethodNoArgs(self, N_keys));
        return cv::chk(PySequence_Contains(keys.ptr(), item));
    }
    py::object accounts = view_accounts(self);
    // Each container and, where keys() is not dict's own, the keys it gave,
    // read in the order keys() reads them.
    std::vector<py::object> containers, given;
    for_each_account(accounts.ptr(), [&](PyObject* account) {
        py::object pos = positions_of(account);
        if (plain_dict_keys(pos.ptr())) {
            // An empty handle marks a container whose dict storage can be read directly. Exactly
            // one entry is added per account, so `given` and `containers` stay in step by index.
            given.emplace_back();
        } else {
            py::object ks = cv::own(PyObject_CallMethodNoArgs(pos.ptr(), N_keys));
            // Copied into a list because the result may be an iterator that can be read once,
            // whereas the code below may go over it twice.
            given.push_back(cv::own(PySequence_List(ks.ptr())));
        }
        containers.push_back(std::move(pos));
    });
    const size_t n = containers.size();
    bool all_str = PyUnicode_CheckExact(item);
    // Stops at the first key that is not an exact str. The type check runs no Python code, so the
    // dicts cannot change under this scan.
    for (size_t i = 0; all_str && i < n; ++i) {
        if (given[i]) {
            PyObject* lst = given[i].ptr();
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(lst); ++j)
                if (!PyUnicode_CheckExact(PyList_GET_ITEM(lst, j))) {
                    all_str = false;
                    break;
                }
        } else {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(containers[i].ptr(), &pos, &k, &v))
                if (!PyUnicode_CheckExact(k)) {
                    all_str = false;
                    break;
                }
        }
    }
    if (all_str) {
        for (size_t i = 0; i < n; ++i) {
            if (given[i]) {
                PyObject* lst = given[i].ptr();
                for (Py_ssize_t j = 0; j < PyList_GET_SIZE(lst); ++j) {
                    PyObject* k = PyList_GET_ITEM(lst, j);
                    // Identity is tried first as the cheap case. Only a result of 0 means equal,
                    // so the sign for unequal strings does not matter.
                    if (k == item || PyUnicode_Compare(k, item) == 0) return 1;
                }
            } else if (cv::chk(PyDict_Contains(containers[i].ptr(), item))) {
                return 1;
            }
        }
        return 0;
    }
    // Slow path, for an item or key that is not an exact str. It reuses the keys gathered above,
    // so no container's keys() is called twice. Looking for 5 among A and B sorts both and finds
    // nothing; with an int key among them, the sort raises.
    py::object keys = cv::own(PyList_New(0));
    for (size_t i = 0; i < n; ++i) {
        py::object part = given[i] ? given[i] : cv::own(PyDict_Keys(containers[i].ptr()));
        keys = cv::own(PySequence_InPlaceConcat(keys.ptr(), part.ptr()));
    }
    cv::chk(PyList_Sort(keys.ptr()));
    return cv::chk(PySequence_Contains(keys.ptr(), item));
    CV_CATCH(-1)
}

// Called by dict subscripting when the key is not in the view's own storage. It asks the
// environment which account type the key belongs to and takes the position from that account. The
// result is not stored, so the next `view[key]` asks again.
PyObject* MP_missing(PyObject* self, const cv::Args& a) {
    PyObject* key = a[0];
    py::object account_type = call_method1(env().ptr(), N_get_account_type, key);
    py::object accounts = view_accounts(self);
    py::object found;
    for_each_named_account(accounts.ptr(), [&](PyObject* name, PyObject* account) {
        // Compares names one by one and stops at the first match. What an unknown key yields is
        // then up to that account's own container.
        if (!cv::eq(name, account_type.ptr())) return false;
        py::object pos = positions_of(account);
        found = cv::own(PyObject_GetItem(pos.ptr(), key));
        return true;
    });
    // Still empty when no account has the wanted type; the caller then gets None and no KeyError.
    if (found) return found.release().ptr();
    Py_RETURN_NONE;
}

PyObject* MP_repr(PyObject* self) {
    CV_TRY
    return PyObject_Repr(keys_of(self).ptr());
    CV_CATCH(nullptr)
}

// --- module ---------------------------------------------------------------------------

using cv::keep;

// Runs once, before the classes are built. A failing import or attribute read throws from here, so
// the module fails to load rather than starting with null names.
void load_names() {
    Environment = keep(cv::import_from("ltengine.environment", "Environment"));
    py::object event = cv::import_from("ltengine.events", "EVENT");
    EV_PRE_BEFORE_TRADING = keep(event.attr("PRE_BEFORE_TRADING"));
    DAYS_CNT = keep(cv::import_from("ltengine.const", "DAYS_CNT"));
    py::object account_types = cv::import_from("ltengine.const", "DEFAULT_ACCOUNT_TYPE");
    // These strings serve as keys into the accounts mapping and as closures of the account
    // properties, so they must live as long as the Portfolio class.
    NAME_STOCK = keep(account_types.attr("STOCK").attr("name"));
    NAME_FUTURE = keep(account_types.attr("FUTURE").attr("name"));
    NAME_OPTION = keep(account_types.attr("OPTION").attr("name"));
    merge_dicts = keep(cv::import_from("ltengine.utils", "merge_dicts"));
    Positions = keep(cv::import_from("ltengine.model.base_position", "Positions"));
    jsonpickle_dumps = keep(cv::import_from("jsonpickle", "dumps"));
    json_backend = keep(cv::import_from("jsonpickle.backend", "json"));
    Unpickler = keep(cv::import_from("jsonpickle.unpickler", "Unpickler"));
    Pickler = keep(cv::import_from("jsonpickle.pickler", "Pickler"));
    kw_keys = cv::chk(Py_BuildValue("(s)", "keys"));
    kw_context = cv::chk(Py_BuildValue("(s)", "context"));

    int_zero = cv::chk(PyLong_FromLong(0));
    int_one = cv::chk(PyLong_FromLong(1));
    float_nan = cv::chk(PyFloat_FromDouble(Py_NAN));
    S_utf8 = cv::intern("utf-8");
    S_repr_open = cv::intern("Portfolio(");
    S_repr_close = cv::intern(")");

    // Interned names let attribute and dict lookups usually succeed on a pointer comparison. The
    // three loops rely on each name array matching its enum or count.
    for (int i = 0; i < NFIELDS; ++i) K[i] = cv::intern(field_names[i]);
    for (int i = 0; i < NRKEYS; ++i) RK[i] = cv::intern(rkey_names[i]);
    for (int i = 0; i < NTAGS; ++i) TAGS[i] = cv::intern(name_tag_names[i]);
    D_start_date = cv::intern("start_date");
    D_static_unit_net_value = cv::intern("static_unit_net_value");
    D_units = cv::intern("units");
    D_accounts = cv::intern("accounts");

    N_get_instance = cv::intern("get_instance");
    N_calendar_dt = cv::intern("calendar_dt");
    N_trading_dt = cv::intern("trading_dt");
    N_date = cv::intern("date");
    N_days = cv::intern("days");
    N_DAYS_A_YEAR = cv::intern("DAYS_A_YEAR");
    N_event_bus = cv::intern("event_bus");
    N_prepend_listener = cv::intern("prepend_listener");
    N__pre_before_trading = cv::intern("_pre_before_trading");
    N_get_account_type = cv::intern("get_account_type");
    N_get_account_model = cv::intern("get_account_model");
    N_get_position_model = cv::intern("get_position_model");
    N_order = cv::intern("order");
    N_get_state = cv::intern("get_state");
    N_set_state = cv::intern("set_state");
    N_decode = cv::intern("decode");
    N_restore = cv::intern("restore");
    N_accounts = cv::intern("accounts");
    N_positions = cv::intern("positions");
    N_keys = cv::intern("keys");
    N_items = cv::intern("items");
    N_values = cv::intern("values");
    N_get = cv::intern("get");
    N_total_value = cv::intern("total_value");
    N_cash = cv::intern("cash");
    N_market_value = cv::intern("market_value");
    N_transaction_cost = cv::intern("transaction_cost");
    N_frozen_cash = cv::intern("frozen_cash");
    N_dividend_receivable = cv::intern("dividend_receivable");
    N_register_event = cv::intern("register_event");
    // Has to follow the interning above. A site without a name would pass null to the attribute
    // lookups during a sum.
    sites[A_TOTAL_VALUE].name = N_total_value;
    sites[A_CASH].name = N_cash;
    sites[A_MARKET_VALUE].name = N_market_value;
    sites[A_TRANSACTION_COST].name = N_transaction_cost;
    sites[A_FROZEN_CASH].name = N_frozen_cash;
    sites[A_DIVIDEND_RECEIVABLE].name = N_dividend_receivable;

    // A single set object, filled here and consulted on each set_state call, so names added to it
    // later take effect at once.
    safe_state_names = cv::chk(PySet_New(nullptr));
    for (const char* n : default_safe_names) {
        py::object s = cv::own(PyUnicode_FromString(n));
        cv::chk(PySet_Add(safe_state_names, s.ptr()));
    }
    // Borrowed from dict's own type dictionary, which outlives this module.
    dict_keys_descr = cv::chk(PyDict_GetItemWithError(PyDict_Type.tp_dict, N_keys));
}

}  // namespace

CV_MODULE(portfolio, m) {
    // Must come first: the class definitions below already use the account-type names as closures,
    // and their methods rely on the other names.
    load_names();
    LazyIterType = reinterpret_cast<PyTypeObject*>(cv::chk(PyType_FromSpec(&lazy_spec)));

    // Deriving from dict makes subscripting fall through to __missing__ and lets the view pass
    // isinstance checks for dict. The methods defined here read the accounts instead of the dict
    // storage.
    py::object mixed = cv::ClassDef("MixedPositions")
                           .base(reinterpret_cast<PyObject*>(&PyDict_Type))
                           .def<MP_init>("__init__", "($self, accounts)")
                           .method_noargs("keys", MP_keys, nullptr, "($self)")
                           .slot("__iter__", Py_tp_iter, reinterpret_cast<void*>(MP_iter))
                           .method_noargs("items", MP_items, nullptr, "($self)")
                           .slot("__len__", Py_mp_length, reinterpret_cast<void*>(MP_len))
                           .slot("__contains__", Py_sq_contains, reinterpret_cast<void*>(MP_contains))
                           .def<MP_missing>("__missing__", "($self, key)")
                           .slot("__repr__", Py_tp_repr, reinterpret_cast<void*>(MP_repr))
                           .build(m);
    MixedPositions = keep(mixed);
    // Taken from the finished class, so that own_keys() can recognise this exact descriptor in
    // subclasses.
    mp_keys_descr = cv::chk(PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(MixedPositions)->tp_dict, N_keys));

    // Packs the enum value into the closure pointer; Portfolio_sum unpacks it. A_TOTAL_VALUE is 0
    // and becomes a null pointer, so a null closure there is a valid member and must not be
    // treated as missing.
    auto sum = [](Site s) { return reinterpret_cast<void*>(static_cast<intptr_t>(s)); };
    // Several names are aliases: `returns` shares the getter of `total_returns`, `portfolio_value`
    // and `available_cash` repeat the sums of `total_value` and `cash`, and `starting_value` and
    // `starting_cash` expose the units field.
    py::object portfolio =
        cv::ClassDef("Portfolio")
            .def<Portfolio_init>("__init__",
                                 "($self, start_date, static_unit_net_value, units, accounts, register_event=True)")
            .field("start_date", "_start_date", DOC("[datetime.datetime] 策略投资组合的开始日期"))
            .field("units", "_units", DOC("[float] 份额"))
            .field("static_unit_net_value", "_static_unit_net_value")
            .field("accounts", "_accounts", DOC("[dict] 账户字典"))
            .property("total_value", Portfolio_sum, DOC("[float]总权益"), sum(A_TOTAL_VALUE))
            .property("cash", Portfolio_sum, DOC("[float] 可用资金"), sum(A_CASH))
            .property("market_value", Portfolio_sum, DOC("[float] 市值"), sum(A_MARKET_VALUE))
            .property("transaction_cost", Portfolio_sum, nullptr, sum(A_TRANSACTION_COST))
            .property("frozen_cash", Portfolio_sum, nullptr, sum(A_FROZEN_CASH))
            .property("dividend_receivable", Portfolio_sum, nullptr, sum(A_DIVIDEND_RECEIVABLE))
            .property("unit_net_value", Portfolio_unit_net_value, DOC("[float] 实时净值"))
            .property("daily_pnl", Portfolio_daily_pnl, DOC("[float] 当日盈亏"))
            .property("daily_returns", Portfolio_daily_returns, DOC("[float] 当前最新一天的日收益"))
            .property("total_returns", Portfolio_total_returns, DOC("[float] 累计收益率"))
            .property("annualized_returns", Portfolio_annualized_returns, DOC("[float] 累计年化收益率"))
            .property("pnl", Portfolio_pnl)
            .property("positions", Portfolio_positions, DOC("[dict] 持仓"))
            .property("stock_account", Portfolio_account_of, DOC("[StockAccount] 股票账户"), NAME_STOCK)
            .property("future_account", Portfolio_account_of, DOC("[FutureAccount] 期货账户"), NAME_FUTURE)
            .property("option_account", Portfolio_account_of, DOC("[OptionAccount] 期权账户"), NAME_OPTION)
            .property("datetime", Portfolio_datetime)
            .property("returns", Portfolio_total_returns)
            .property("portfolio_value", Portfolio_sum, nullptr, sum(A_TOTAL_VALUE))
            .property("available_cash", Portfolio_sum, nullptr, sum(A_CASH))
            .field("starting_value", "_units")
            .field("starting_cash", "_units")
            .def<Portfolio_order>("order", "($self, order_book_id, quantity, style, target=False)")
            .method_noargs("register_event", Portfolio_register_event, DOC("注册事件"), "($self)")
            .def<Portfolio_pre_before_trading>("_pre_before_trading", "($self, event)")
            .def<Portfolio_copy>("copy", "($self, target)")
            .method_noargs("get_state", Portfolio_get_state, nullptr, "($self)")
            .def<Portfolio_set_state>("set_state", "($self, state)")
            .method_noargs("__repr__", Portfolio_repr, nullptr, "($self)")
            .build(m);

    m.attr("Portfolio") = portfolio;
    m.attr("MixedPositions") = mixed;
    // The module exposes the very set that check_state_tree() reads, not a copy. Assigning a new
    // set to this attribute would not change the check; names have to be added to the existing
    // one.
    m.attr("SAFE_STATE_NAMES") = cv::borrow(safe_state_names);
}
