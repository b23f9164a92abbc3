// corvane.mod.stock.position_model.strikehold: the position of one option
// contract in the option account. Each of its two legs (long: bought to open,
// short: written) keeps its holding as (price, quantity) parcels: old parcels
// re-priced at each settlement, today parcels at their fill prices.
//
// Every figure is worked out afresh from the parcels at each read. A figure
// that reads another figure calls its C body directly while the object's type
// still resolves every member to this module's own descriptors; a subclass
// that overrides one of them makes all such reads go through the ordinary
// attribute lookup, so overrides are always honoured.
#include "cv/cv.hpp"
#include "cv/calls.hpp"
#include "cv/dispatch.hpp"
#include "cv/fastattr.hpp"
#include "cv/fastnum.hpp"
#include "cv/getsetcache.hpp"
#include "cv/unpack.hpp"

#include <cmath>

namespace py = pybind11;

// The text is joined to its margins by literal concatenation, so the argument must be a string
// literal. The result opens with a line break and eight spaces, the shape of an indented Python
// docstring.
#define DOC(text) "\n        " text "\n        "

namespace {

// --- names imported at load ----------------------------------------------------------

PyObject* SIDE_BUY;
PyObject* SIDE_SELL;
PyObject* ACCOUNT_OPTION;  // DEFAULT_ACCOUNT_TYPE.OPTION
PyObject* PE_OPEN;
PyObject* PE_CLOSE;
PyObject* PE_CLOSE_TODAY;
PyObject* PE_OPEN_NAME;
PyObject* PE_CLOSE_NAME;
PyObject* PE_CLOSE_TODAY_NAME;
PyTypeObject* EnumType;  // enum.Enum
PyObject* Environment;
// Built once at module load and called through env_now. The environment object itself is not kept
// between calls, so a replaced instance is picked up at the next read.
const cv::ClassMethodCall* get_environment;
// Filled once the class has been built. StrikeHold_init needs it as the fixed first argument of
// super(), so it must be set before an instance is constructed.
PyObject* StrikeHoldCls;

// Shared by identity as well as by value: holding_cost compares its running total with this very
// object to tell that nothing has yet been summed in the interpreter's arithmetic.
PyObject* int_zero;
PyObject* int_minus_one;
PyObject* float_zero;

PyObject *N_get_instrument, *N_calendar_dt, *N_trading_dt, *N_data_source, *N_data_proxy, *N_price_board,
    *N_broker, *N_get_settle_price, *N_get_pre_trade_date, *N_get_pre_settle_price, *N_get_open_price,
    *N_get_open_orders, *N_order_book_id, *N_side, *N_position_effect, *N_offset_flag, *N_unfilled_quantity,
    *N_last_price, *N_last_quantity, *N_commission, *N_transaction_cost, *N_expiry_date, *N_date,
    *N_strike_price, *N_contract_multiplier, *N_option_type, *N_name, *N__name_, *N_NaN, *N_pop, *N_append,
    *N_insert, *N___init__;
PyObject *S_CUSTOM, *S_OPTION, *S_LONG, *S_SHORT;

// --- the instance fields -------------------------------------------------------------

enum Field {
    // These values index both field_names and K, so a field added here needs its name at the same
    // position in field_names.
    F_BUY_OLD,
    F_SELL_OLD,
    F_BUY_TODAY,
    F_SELL_TODAY,
    F_BUY_AVG_OPEN,
    F_SELL_AVG_OPEN,
    F_BUY_TC,
    F_SELL_TC,
    F_HIST_BUY,
    F_HIST_SELL,
    F_IS_SETTLED,
    F_IS_PRE_BEFORE_TRADING,
    F_IS_BEFORE_TRADING,
    F_SETTLE_PRICE,
    F_BUY_RPNL_BS,
    F_SELL_RPNL_BS,
    F_BUY_RPNL,
    F_SELL_RPNL,
    F_BUY_AHP_BS,
    F_SELL_AHP_BS,
    F_OLD_BUY_PNL,
    F_OLD_SELL_PNL,
    F_ORDER_BOOK_ID,  // the base's
    F_LAST_PRICE,     // the base's
    NFIELDS
};
// Each name that also appears in state_fields must start with exactly one character to be dropped,
// here the underscore, because load_names forms the snapshot key by skipping it.
const char* const field_names[NFIELDS] = {
    "_buy_old_holding_list",
    "_sell_old_holding_list",
    "_buy_today_holding_list",
    "_sell_today_holding_list",
    "_buy_avg_open_price",
    "_sell_avg_open_price",
    "_buy_transaction_cost",
    "_sell_transaction_cost",
    "_history_buy_holding_list",
    "_history_sell_holding_list",
    "_is_settled",
    "_is_pre_before_trading",
    "_is_before_trading",
    "_settle_price",
    "_buy_realized_pnl_before_settle",
    "_sell_realized_pnl_before_settle",
    "_buy_realized_pnl",
    "_sell_realized_pnl",
    "_buy_avg_holding_price_before_settle",
    "_sell_avg_holding_price_before_settle",
    "_old_buy_pnl",
    "_old_sell_pnl",
    "_order_book_id",
    "_last_price",
};
PyObject* K[NFIELDS];

// Snapshot keys 3 to 23 and the fields they hold, in snapshot order.
const Field state_fields[] = {
    F_BUY_OLD,    F_SELL_OLD,    F_BUY_TODAY,        F_SELL_TODAY,         F_BUY_AVG_OPEN,  F_SELL_AVG_OPEN,
    F_BUY_TC,     F_SELL_TC,     F_HIST_BUY,         F_HIST_SELL,          F_IS_SETTLED,    F_IS_PRE_BEFORE_TRADING,
    F_IS_BEFORE_TRADING, F_BUY_RPNL_BS, F_SELL_RPNL_BS, F_BUY_RPNL, F_SELL_RPNL, F_BUY_AHP_BS, F_SELL_AHP_BS,
    F_OLD_BUY_PNL, F_OLD_SELL_PNL,
};
// This comes to 21 of the 24 fields. _order_book_id and _last_price have snapshot keys of their
// own, and _settle_price is not part of a snapshot.
constexpr int NSTATE = sizeof(state_fields) / sizeof(state_fields[0]);
PyObject* STATE_KEY[NSTATE];
PyObject *SK_order_book_id, *SK_last_price;

// Report row keys, in row order.
enum RowKey { R_SYMBOL_TY, R_ASSET_CODE, R_PNL, R_AVG_PRICE, R_CLOSE_PRICE, R_POS_AMOUNT, R_POS_VALUE, R_POS_TYPE,
              // NROW must stay last because it sizes row_key_names and RK, which are indexed by
              // the keys before it. Reordering the keys means reordering the names too.
              R_POS_DIRECTION, R_MARGIN, R_MARKUP, NROW };
const char* const row_key_names[NROW] = {"symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price",
                                         "pos_amount", "pos_value", "pos_type", "pos_direction", "margin", "markup"};
PyObject* RK[NROW];

// --- small helpers -------------------------------------------------------------------

inline py::object attr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
inline py::object prop(PyObject* o, PyObject* name) { return cv::own(cv::getattr_fast(o, name)); }
// A fill's fields, read several times per fill: the Trade getter is kept.
enum TradeField { T_LAST_QUANTITY, T_LAST_PRICE, T_SIDE, T_POSITION_EFFECT, T_COMMISSION, T_TRANSACTION_COST, NTF };
// Filled by load_names with one reader per TradeField and kept for the life of the process, so tr
// can be used once loading is done.
const cv::GetsetRead* TF[NTF];
inline py::object tr(PyObject* trade, TradeField f) { return cv::own((*TF[f])(trade)); }
inline py::object F(PyObject* self, Field f) { return cv::own(cv::get_field_new(self, K[f])); }
inline void set(PyObject* self, Field f, PyObject* v) { cv::chk(cv::set_field(self, K[f], v)); }
inline void set(PyObject* self, Field f, const py::object& v) { set(self, f, v.ptr()); }
// Figures fetch the environment afresh for each read. Dates, prices and instruments therefore
// follow the current state of the run and are not cached in the position.
inline py::object env_now() { return cv::own((*get_environment)()); }

template <typename... A>
inline py::object call(PyObject* obj, PyObject* name, A... a) {
    return cv::call_named(obj, name, a...);
}

py::object instrument_of(PyObject* env, PyObject* self) {
    py::object id = F(self, F_ORDER_BOOK_ID);
    return call(env, N_get_instrument, id.ptr());
}

// Truth as `if x:` tests it.
inline bool truth(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False || o == Py_None) return false;
    // Other objects, such as lists and numpy booleans, answer through their own truth test, which
    // can run Python code and fail. close_holding relies on this to see an empty parcel list as
    // false.
    return cv::chk(PyObject_IsTrue(o)) != 0;
}

// --- numbers, with the interpreter's results -----------------------------------------
// Exact floats and ints a double holds exactly take the C route (the same
// double arithmetic CPython does); small exact ints stay ints; anything else
// (numpy scalars, big ints, other types) goes through the interpreter.

inline bool small_int(PyObject* o, long long* v) {
    // The exact check leaves out bool, a subclass of int, so that a bool operand keeps the
    // interpreter's own handling.
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    *v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // With both operands strictly between -2^62 and 2^62, a sum or difference stays within about
    // 2^63 - 2 in size, so add_ and sub_ need no overflow check. A wider limit would break that
    // guarantee.
    const long long limit = 1LL << 62;
    return !overflow && *v > -limit && *v < limit;
}
// At least one operand must be a float, otherwise int + int would turn into a float here. A value
// that plain_double refuses, for instance an int too large to be held exactly, sends the whole
// operation to another route.
inline bool float_pair(PyObject* a, PyObject* b, double* x, double* y) {
    return (PyFloat_CheckExact(a) || PyFloat_CheckExact(b)) && cv::plain_double(a, x) && cv::plain_double(b, y);
}

// The result type follows Python: 3 + 4 gives the int 7 through the second route, 3 + 0.5 gives
// the float 3.5 through the first. The last line handles whatever neither route accepts.
py::object add_(PyObject* a, PyObject* b) {
    double x, y;
    long long i, j;
    if (float_pair(a, b, &x, &y)) return cv::float_(x + y);
    if (small_int(a, &i) && small_int(b, &j)) return cv::own(PyLong_FromLongLong(i + j));
    return cv::add(a, b);
}
py::object sub_(PyObject* a, PyObject* b) {
    double x, y;
    long long i, j;
    if (float_pair(a, b, &x, &y)) return cv::float_(x - y);
    if (small_int(a, &i) && small_int(b, &j)) return cv::own(PyLong_FromLongLong(i - j));
    return cv::sub(a, b);
}
py::object mul_(PyObject* a, PyObject* b) {
    double x, y;
    long long i, j, r;
    if (float_pair(a, b, &x, &y)) return cv::float_(x * y);
    // The limit in small_int protects sums but not products: 2^40 x 2^40 passes it and still does
    // not fit in 64 bits. The overflow test then leaves the product to the interpreter, whose ints
    // have no such bound.
    if (small_int(a, &i) && small_int(b, &j) && !__builtin_mul_overflow(i, j, &r)) return cv::own(PyLong_FromLongLong(r));
    return cv::mul(a, b);
}
// True division; a zero divisor takes the interpreter's route and its error.
py::object div_(PyObject* a, PyObject* b) {
    double x, y;
    // Unlike float_pair, this lets two ints through, since true division yields a float in either
    // case: 7 / 2 gives 3.5.
    if ((PyFloat_CheckExact(a) || PyLong_CheckExact(a)) && (PyFloat_CheckExact(b) || PyLong_CheckExact(b)) &&
        cv::plain_double(a, &x) && cv::plain_double(b, &y) && y != 0.0)
        return cv::float_(x / y);
    return cv::truediv(a, b);
}
// The two overloads let the templates below take raw pointers and owning objects in one
// expression. Nested calls work because a temporary operand lives until the end of the full
// expression that uses it.
inline PyObject* raw(PyObject* p) { return p; }
inline PyObject* raw(const py::object& o) { return o.ptr(); }
template <class A, class B>
inline py::object add(const A& a, const B& b) { return add_(raw(a), raw(b)); }
template <class A, class B>
inline py::object sub(const A& a, const B& b) { return sub_(raw(a), raw(b)); }
template <class A, class B>
inline py::object mul(const A& a, const B& b) { return mul_(raw(a), raw(b)); }
template <class A, class B>
inline py::object div(const A& a, const B& b) { return div_(raw(a), raw(b)); }

// `a <op> b` as an `if` would test it (no identity shortcut: NaN != NaN).
bool compare(PyObject* a, PyObject* b, int op) {
    double x, y;
    long long i, j;
    bool fast = false;
    // Ints are compared as integers first. Going through double would make large neighbours, such
    // as 2^53 and 2^53 + 1, look equal.
    if (small_int(a, &i) && small_int(b, &j)) {
        switch (op) {
            case Py_LT: return i < j;
            case Py_LE: return i <= j;
            case Py_EQ: return i == j;
            case Py_NE: return i != j;
            case Py_GT: return i > j;
            case Py_GE: return i >= j;
        }
    }
    // Mixed int and float pairs are compared as doubles when both convert exactly. With NaN on
    // either side each test is false except Py_NE, as in Python.
    if ((PyFloat_CheckExact(a) || PyLong_CheckExact(a)) && (PyFloat_CheckExact(b) || PyLong_CheckExact(b)))
        fast = cv::plain_double(a, &x) && cv::plain_double(b, &y);
    if (fast) {
        switch (op) {
            case Py_LT: return x < y;
            case Py_LE: return x <= y;
            case Py_EQ: return x == y;
            case Py_NE: return x != y;
            case Py_GT: return x > y;
            case Py_GE: return x >= y;
        }
    }
    py::object r = cv::own(PyObject_RichCompare(a, b, op));
    return truth(r.ptr());
}
inline bool eq(PyObject* a, PyObject* b) { return compare(a, b, Py_EQ); }
inline bool eq(const py::object& a, PyObject* b) { return compare(a.ptr(), b, Py_EQ); }

// A price is present when it equals itself: only NaN fails, None passes.
bool present(PyObject* p) {
    if (PyFloat_CheckExact(p)) return !std::isnan(PyFloat_AS_DOUBLE(p));
    py::object r = cv::own(PyObject_RichCompare(p, p, Py_EQ));
    return truth(r.ptr());
}

// `side == SIDE.BUY`. Members are singletons, and two members of one
// enumeration are different names (aliases are the same object), so within
// one enumeration identity answers without a call of its __eq__.
inline bool same_side(PyObject* side, PyObject* member) {
    if (side == member) return true;
    // Both conditions are needed: identity settles the question only between members of the same
    // enumeration. A side of another type, such as a string, goes on to eq and its own comparison
    // rules.
    if (Py_TYPE(side) == Py_TYPE(member) && PyObject_TypeCheck(side, EnumType)) return false;
    return eq(side, member);
}

// Whether a position effect is `member`: the member itself, a member of any
// enumeration (the framework's or the stock constants') of the same name, or
// an object that compares equal to it.
bool is_effect(PyObject* effect, PyObject* member, PyObject* member_name) {
    if (effect == member) return true;
    if (PyObject_TypeCheck(effect, EnumType)) {
        // The stored _name_ is read straight from the member, without running its name attribute.
        // A null with no error set means that there is no such field, and the ordinary attribute
        // is then used.
        PyObject* name = cv::peek_field(effect, N__name_);
        if (!name) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::object n = attr(effect, N_name);
            return eq(n.ptr(), member_name);
        }
        if (PyUnicode_CheckExact(name)) return PyUnicode_Compare(name, member_name) == 0;
        py::object held = cv::borrow(name);  // its __eq__ may drop it from the member
        return eq(held.ptr(), member_name);
    }
    return eq(effect, member);
}

// --- parcels and lists ---------------------------------------------------------------

using cv::unpack2;

py::object pair(PyObject* a, PyObject* b) { return cv::own(PyTuple_Pack(2, a, b)); }

// Parcels are taken from the end of the list. Since insert_front puts new fills at index 0, the
// last item is the oldest one, which gives first-in, first-out closing.
py::object pop_last(PyObject* list) {
    if (PyList_CheckExact(list)) {
        Py_ssize_t n = PyList_GET_SIZE(list);
        if (n == 0) {
            PyErr_SetString(PyExc_IndexError, "pop from empty list");
            throw py::error_already_set();
        }
        // The item is held before the slice is deleted, because the list may own the last
        // reference to it.
        py::object item = cv::borrow(PyList_GET_ITEM(list, n - 1));
        cv::chk(PyList_SetSlice(list, n - 1, n, nullptr));
        return item;
    }
    return cv::own(PyObject_CallMethodNoArgs(list, N_pop));
}
void append(PyObject* list, PyObject* item) {
    if (PyList_CheckExact(list)) {
        cv::chk(PyList_Append(list, item));
        return;
    }
    cv::own(PyObject_CallMethodOneArg(list, N_append, item));
}
// Puts the newest entry first. pop_last depends on this order, so adding fills at the end instead
// would make closing trades consume the newest parcels first.
void insert_front(PyObject* list, PyObject* item) {
    if (PyList_CheckExact(list)) {
        cv::chk(PyList_Insert(list, 0, item));
        return;
    }
    cv::call_named(list, N_insert, int_zero, item);
}

// Runs f on each item of a sequence, in order (any iterable).
template <class Fn>
void for_each(PyObject* seq, Fn&& f) {
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        const bool list = PyList_CheckExact(seq);
        for (Py_ssize_t i = 0;; ++i) {
            // The length is read again at each step because f may run Python code that shrinks or
            // grows the list. The item is held while f works for the same reason.
            Py_ssize_t n = list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
            if (i >= n) break;
            py::object item = cv::borrow(list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
            f(item.ptr());
        }
        return;
    }
    py::object it = cv::own(PyObject_GetIter(seq));
    while (PyObject* v = PyIter_Next(it.ptr())) {
        py::object item = cv::own(v);
        f(item.ptr());
    }
    // PyIter_Next returns null both at the end and on failure, so the error indicator has to be
    // checked to tell the two apart.
    if (PyErr_Occurred()) throw py::error_already_set();
}

// --- members read by other members ---------------------------------------------------

enum Member {
    M_symbol,
    M_type,
    M_option_type,
    M_datetime,
    M_contract_multiplier,
    M_strike_price,
    M_transaction_cost,
    M_open_orders,
    M_buy_holding_list,
    M_sell_holding_list,
    M__buy_holding_cost,
    M__sell_holding_cost,
    M_buy_margin,
    M_sell_margin,
    M_margin,
    M_buy_old_quantity,
    M_sell_old_quantity,
    M_buy_today_quantity,
    M_sell_today_quantity,
    M_buy_quantity,
    M_sell_quantity,
    M_buy_close_order_quantity,
    M_sell_close_order_quantity,
    M_closable_buy_quantity,
    M_closable_sell_quantity,
    M_buy_avg_holding_price,
    M_sell_avg_holding_price,
    M_buy_realized_pnl,
    M_sell_realized_pnl,
    M_realtime_daily_pnl,
    M_buy_avg_holding_price_before_settle,
    M_sell_avg_holding_price_before_settle,
    M_buy_holding_pnl,
    M_sell_holding_pnl,
    M_buy_daily_pnl,
    M_sell_daily_pnl,
    M_buy_pnl,
    M_sell_pnl,
    M_pnl,
    M_buy_avg_open_price,
    M_sell_avg_open_price,
    M_market_value,
    M_buy_market_value,
    M_sell_market_value,
    M_last_price,
    M_prev_settle_price,
    M_markup,
    // Marks the end of the properties and sizes bodies and props. Members from here on are
    // methods: they have a name and a descriptor but no entry in bodies, so they must not be
    // passed to P.
    NPROPS,
    // Methods that other methods call.
    M__margin_of = NPROPS,
    M__cal_realized_pnl,
    M__close_holding,
    NMEMBERS
};

using Body = py::object (*)(PyObject*);
// Filled at module load by member number rather than by the order of props. A body takes self and
// returns the same figure as the property of that name.
Body bodies[NPROPS];
PyObject* member_name[NMEMBERS];
PyObject* member_descr[NMEMBERS];  // as built, held for the life of the process

// Whether every member of self's type is still this module's own.
PyTypeObject* seen_type = nullptr;
// The version tag belongs to seen_type. CPython withdraws a type's tag when the type or one of its
// bases is changed, so a match on both means that the earlier member check still holds.
unsigned int seen_tag = 0;

// Answers from the one-entry cache when it can, otherwise checks each member. The result covers
// the type as a whole: one overridden figure turns off the direct calls for all the others, since
// any of them might depend on it.
bool pristine(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    if (tp == seen_type && tp->tp_version_tag == seen_tag && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG))
        return true;
    // A type with its own __getattribute__ or __getattr__ has a different tp_getattro slot and may
    // answer for any name, so its reads must take the ordinary route.
    if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
    // The lookup follows the type's base classes, so a subclass that merely adds members still
    // passes. The comparison is by identity with the descriptors recorded when the module was
    // loaded.
    for (int i = 0; i < NMEMBERS; ++i)
        if (_PyType_Lookup(tp, member_name[i]) != member_descr[i]) return false;
    // Without a valid tag a later change to the type could not be noticed, so such a result is
    // used once and not remembered.
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        seen_type = tp;
        seen_tag = tp->tp_version_tag;
    }
    return true;
}

// self.<figure>
inline py::object P(PyObject* self, Member m) {
    // Checking the type is enough for properties because they are data descriptors, which win over
    // an instance attribute of the same name. The check runs at each read, so a class patched
    // during a calculation is seen by the next figure.
    if (pristine(self)) return bodies[m](self);
    return attr(self, member_name[m]);
}

// A method is not a data descriptor: an instance attribute of its name wins.
bool own_method(PyObject* self, Member m) {
    if (!pristine(self)) return false;
    // An entry in the instance itself hides the class's method, so the direct call is ruled out
    // when one exists. A null result may also mean a failed read, hence the error check after it.
    if (cv::peek_field(self, member_name[m])) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
}

// --- figures -------------------------------------------------------------------------

py::object instrument_attr(PyObject* self, PyObject* name) {
    // The instrument is looked up by the contract's id at each read, so its attributes are never
    // stale copies held by the position.
    py::object env = env_now();
    py::object inst = instrument_of(env.ptr(), self);
    return attr(inst.ptr(), name);
}

py::object b_symbol(PyObject* self) { return F(self, F_ORDER_BOOK_ID); }
py::object b_type(PyObject*) { return attr(ACCOUNT_OPTION, N_name); }
py::object b_option_type(PyObject* self) { return instrument_attr(self, N_option_type); }
py::object b_datetime(PyObject*) {
    py::object env = env_now();
    return attr(env.ptr(), N_calendar_dt);
}
py::object b_contract_multiplier(PyObject* self) { return instrument_attr(self, N_contract_multiplier); }
py::object b_strike_price(PyObject* self) { return instrument_attr(self, N_strike_price); }
py::object b_transaction_cost(PyObject* self) { return add(F(self, F_BUY_TC), F(self, F_SELL_TC)); }

py::object b_open_orders(PyObject* self) {
    py::object env = env_now();
    py::object broker = attr(env.ptr(), N_broker);
    // The id is read as the public attribute, not from the field, so a subclass that redefines
    // order_book_id also changes which orders are found.
    py::object id = attr(self, N_order_book_id);
    return call(broker.ptr(), N_get_open_orders, id.ptr());
}

// Concatenation makes a new list with old parcels before today's. A caller who adds to or removes
// from the result does not touch the stored lists.
py::object holding_list(PyObject* self, Field old, Field today) {
    py::object a = F(self, old);
    py::object b = F(self, today);
    return cv::own(PyNumber_Add(a.ptr(), b.ptr()));
}
py::object b_buy_holding_list(PyObject* self) { return holding_list(self, F_BUY_OLD, F_BUY_TODAY); }
py::object b_sell_holding_list(PyObject* self) { return holding_list(self, F_SELL_OLD, F_SELL_TODAY); }

// Sum of price x quantity x multiplier over the parcels, the multiplier
// (and so the instrument) read once per parcel.
py::object holding_cost(PyObject* self, Member list, Field old, Field today) {
    // While every term is float arithmetic of plain numbers the sum is kept
    // as a double: the same double operations Python's `total += p * q * m`
    // does (from the int 0, 0 + x is 0.0 + x), without a float object per
    // step. Any other term switches to the interpreter's arithmetic.
    py::object total = cv::borrow(int_zero);
    // Example with a multiplier of 10000: parcels (0.05, 2) and (0.06, 1) add 1000 and then 600,
    // so the leg costs 1600. A leg with no parcels returns the int 0 and not 0.0.
    double sum = 0.0;
    bool in_double = false;
    auto add_parcel = [&](PyObject* parcel) {
        py::object price, quantity;
        unpack2(parcel, price, quantity);
        py::object multiplier = P(self, M_contract_multiplier);
        double p, q, m;
        // The double route is open at the start or while already in it. One of price and quantity
        // must be a float, since two ints multiplied by an int multiplier must give an int. Once a
        // different kind of total has been built, later parcels normally stay with the
        // interpreter's arithmetic.
        if ((in_double || total.ptr() == int_zero) &&
            (PyFloat_CheckExact(price.ptr()) || PyFloat_CheckExact(quantity.ptr())) &&
            (PyFloat_CheckExact(multiplier.ptr()) || PyLong_CheckExact(multiplier.ptr())) &&
            cv::plain_double(price.ptr(), &p) && cv::plain_double(quantity.ptr(), &q) &&
            cv::plain_double(multiplier.ptr(), &m)) {
            sum += p * q * m;
            in_double = true;
            return;
        }
        // The sum gathered so far must move into total before the odd term is added, otherwise the
        // earlier parcels would be lost from the result.
        if (in_double) {
            total = cv::float_(sum);
            in_double = false;
        }
        total = add(total, mul(mul(price, quantity), multiplier));
    };
    auto result = [&] { return in_double ? cv::float_(sum) : total; };
    if (pristine(self)) {
        // The holding list is the old parcels then today's: walked in place
        // rather than copied into a new list first.
        py::object old_parcels = F(self, old);
        py::object today_parcels = F(self, today);
        // Walking in place needs two exact lists. Any other kind of sequence goes through the
        // holding list below, where its own addition and iteration rules apply.
        if (PyList_CheckExact(old_parcels.ptr()) && PyList_CheckExact(today_parcels.ptr())) {
            for_each(old_parcels.ptr(), add_parcel);
            for_each(today_parcels.ptr(), add_parcel);
            return result();
        }
    }
    py::object parcels = P(self, list);
    for_each(parcels.ptr(), add_parcel);
    return result();
}
py::object b__buy_holding_cost(PyObject* self) {
    return holding_cost(self, M_buy_holding_list, F_BUY_OLD, F_BUY_TODAY);
}
py::object b__sell_holding_cost(PyObject* self) {
    return holding_cost(self, M_sell_holding_list, F_SELL_OLD, F_SELL_TODAY);
}
// A leg's margin is its full holding cost, with no separate rate. margin_of uses the same product
// for a new fill, so the margin reported when opening agrees with what the new parcel adds here.
py::object b_buy_margin(PyObject* self) { return P(self, M__buy_holding_cost); }
py::object b_sell_margin(PyObject* self) { return P(self, M__sell_holding_cost); }
py::object b_margin(PyObject* self) { return add(P(self, M_buy_margin), P(self, M_sell_margin)); }

// The total starts from the int 0, so whole-number quantities give an int and an empty list gives
// 0. Prices are unpacked only because a parcel is a pair; they do not affect the sum.
py::object quantity_sum(PyObject* self, Field list) {
    py::object parcels = F(self, list);
    py::object total = cv::borrow(int_zero);
    for_each(parcels.ptr(), [&](PyObject* parcel) {
        py::object price, quantity;
        unpack2(parcel, price, quantity);
        total = add(total, quantity);
    });
    return total;
}
py::object b_buy_old_quantity(PyObject* self) { return quantity_sum(self, F_BUY_OLD); }
py::object b_sell_old_quantity(PyObject* self) { return quantity_sum(self, F_SELL_OLD); }
py::object b_buy_today_quantity(PyObject* self) { return quantity_sum(self, F_BUY_TODAY); }
py::object b_sell_today_quantity(PyObject* self) { return quantity_sum(self, F_SELL_TODAY); }
// A leg's quantity spans both lists, whose roles change at settlement: apply_settlement moves the
// total into one old parcel and empties today's list, which leaves this sum unchanged.
py::object b_buy_quantity(PyObject* self) {
    return add(P(self, M_buy_old_quantity), P(self, M_buy_today_quantity));
}
py::object b_sell_quantity(PyObject* self) {
    return add(P(self, M_sell_old_quantity), P(self, M_sell_today_quantity));
}

// The order's position effect, whichever name the order offers it under
// (the system's Order calls it offset_flag); None when it has neither.
py::object effect_of(PyObject* order) {
    for (PyObject* name : {N_position_effect, N_offset_flag}) {
        PyObject* v = cv::getattr_fast(order, name);
        // The first attribute that exists is used, even when its value is None; the second name is
        // tried only when the first is absent.
        if (v) return cv::own(v);
        // Only an absent attribute leads on to the next name. Another error raised while reading
        // it is passed to the caller instead of being taken for an order without an effect.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return cv::borrow(Py_None);
}

py::object close_order_quantity(PyObject* self, PyObject* side) {
    py::object orders = P(self, M_open_orders);
    py::object total = cv::borrow(int_zero);
    for_each(orders.ptr(), [&](PyObject* order) {
        py::object order_side = prop(order, N_side);
        // The side is checked first, so orders on the other side are skipped before their effect
        // and unfilled quantity are read.
        if (!same_side(order_side.ptr(), side)) return;
        py::object effect = effect_of(order);
        if (is_effect(effect.ptr(), PE_CLOSE, PE_CLOSE_NAME) || is_effect(effect.ptr(), PE_CLOSE_TODAY, PE_CLOSE_TODAY_NAME))
            total = add(total, prop(order, N_unfilled_quantity));
    });
    return total;
}
py::object b_buy_close_order_quantity(PyObject* self) { return close_order_quantity(self, SIDE_BUY); }
py::object b_sell_close_order_quantity(PyObject* self) { return close_order_quantity(self, SIDE_SELL); }
// A sell order closes the long leg, which is why the sell side is subtracted here. With 10 long
// contracts and 4 still unfilled in closing sell orders, 6 can be closed. The result is not
// limited at zero.
py::object b_closable_buy_quantity(PyObject* self) {
    return sub(P(self, M_buy_quantity), P(self, M_sell_close_order_quantity));
}
py::object b_closable_sell_quantity(PyObject* self) {
    return sub(P(self, M_sell_quantity), P(self, M_buy_close_order_quantity));
}

py::object avg_holding_price(PyObject* self, Member quantity, Member cost) {
    // An empty leg has no average, and the division by its quantity below would fail, so 0 is
    // returned first. This includes the zero-quantity parcel that settlement leaves for an empty
    // leg.
    if (eq(P(self, quantity), int_zero)) return cv::borrow(int_zero);
    // Example: parcels (0.05, 2) and (0.08, 1) with a multiplier of 10000 cost 1800; divided by
    // 10000 and then by 3 contracts this gives 0.06.
    return div(div(P(self, cost), P(self, M_contract_multiplier)), P(self, quantity));
}
py::object b_buy_avg_holding_price(PyObject* self) {
    return avg_holding_price(self, M_buy_quantity, M__buy_holding_cost);
}
py::object b_sell_avg_holding_price(PyObject* self) {
    return avg_holding_price(self, M_sell_quantity, M__sell_holding_cost);
}

inline bool settled(PyObject* self) { return truth(F(self, F_IS_SETTLED).ptr()); }

// While the settled flag is on, the copy made at the start of apply_settlement is returned,
// because settlement resets the live field to zero and the day's figure would otherwise disappear.
py::object b_buy_realized_pnl(PyObject* self) { return F(self, settled(self) ? F_BUY_RPNL_BS : F_BUY_RPNL); }
py::object b_sell_realized_pnl(PyObject* self) { return F(self, settled(self) ? F_SELL_RPNL_BS : F_SELL_RPNL); }

// Works from the live averages and live realized fields whatever the settled flag says. Once
// settlement has re-priced the parcels and cleared those fields, the price differences vanish, up
// to rounding, if the last price equals the merged price.
py::object b_realtime_daily_pnl(PyObject* self) {
    py::object buy = mul(mul(sub(P(self, M_last_price), P(self, M_buy_avg_holding_price)), P(self, M_buy_quantity)),
                         P(self, M_contract_multiplier));
    py::object sell = mul(mul(sub(P(self, M_sell_avg_holding_price), P(self, M_last_price)), P(self, M_sell_quantity)),
                          P(self, M_contract_multiplier));
    return add(add(add(buy, sell), F(self, F_BUY_RPNL)), F(self, F_SELL_RPNL));
}

// With the flag on this is the value saved by record_holding_price. The live average will not do
// at that point, since merging the parcels makes it the settlement price and would hide the day's
// gain.
py::object b_buy_avg_holding_price_before_settle(PyObject* self) {
    if (settled(self)) return F(self, F_BUY_AHP_BS);
    return P(self, M_buy_avg_holding_price);
}
py::object b_sell_avg_holding_price_before_settle(PyObject* self) {
    if (settled(self)) return F(self, F_SELL_AHP_BS);
    return P(self, M_sell_avg_holding_price);
}

py::object b_buy_holding_pnl(PyObject* self) {
    return mul(mul(sub(P(self, M_last_price), P(self, M_buy_avg_holding_price_before_settle)), P(self, M_buy_quantity)),
               P(self, M_contract_multiplier));
}
// The subtraction is the reverse of the long leg's, as a written option gains when the price
// falls. Three contracts at an average of 0.06 with the price at 0.05 and a multiplier of 10000
// show a profit of 300.
py::object b_sell_holding_pnl(PyObject* self) {
    return mul(mul(sub(P(self, M_sell_avg_holding_price_before_settle), P(self, M_last_price)), P(self, M_sell_quantity)),
               P(self, M_contract_multiplier));
}
py::object b_buy_daily_pnl(PyObject* self) { return add(P(self, M_buy_holding_pnl), P(self, M_buy_realized_pnl)); }
py::object b_sell_daily_pnl(PyObject* self) { return add(P(self, M_sell_holding_pnl), P(self, M_sell_realized_pnl)); }
py::object b_buy_pnl(PyObject* self) {
    // apply_settlement has already added the day's profit to the stored total, so adding the daily
    // figure again while the flag is on would count that day twice.
    if (settled(self)) return F(self, F_OLD_BUY_PNL);
    return add(F(self, F_OLD_BUY_PNL), P(self, M_buy_daily_pnl));
}
py::object b_sell_pnl(PyObject* self) {
    if (settled(self)) return F(self, F_OLD_SELL_PNL);
    return add(F(self, F_OLD_SELL_PNL), P(self, M_sell_daily_pnl));
}
py::object b_pnl(PyObject* self) { return add(P(self, M_buy_pnl), P(self, M_sell_pnl)); }
py::object b_buy_avg_open_price(PyObject* self) { return F(self, F_BUY_AVG_OPEN); }
py::object b_sell_avg_open_price(PyObject* self) { return F(self, F_SELL_AVG_OPEN); }

// The legs are netted, so the value is negative when more contracts are written than held. The two
// per-leg values below are positive for a positive price, the short one included.
py::object b_market_value(PyObject* self) {
    return mul(mul(sub(P(self, M_buy_quantity), P(self, M_sell_quantity)), P(self, M_last_price)),
               P(self, M_contract_multiplier));
}
py::object b_buy_market_value(PyObject* self) {
    return mul(mul(P(self, M_buy_quantity), P(self, M_last_price)), P(self, M_contract_multiplier));
}
py::object b_sell_market_value(PyObject* self) {
    return mul(mul(P(self, M_sell_quantity), P(self, M_last_price)), P(self, M_contract_multiplier));
}

// This asks the data source with an instrument object, whereas apply_settlement asks the data
// proxy with the contract id. The two calls take different arguments and are not interchangeable.
py::object settle_price_on(PyObject* env, PyObject* instrument, PyObject* date) {
    py::object ds = attr(env, N_data_source);
    return call(ds.ptr(), N_get_settle_price, instrument, date);
}
py::object previous_trading_date(PyObject* env) {
    py::object ds = attr(env, N_data_source);
    py::object dt = attr(env, N_calendar_dt);
    return call(ds.ptr(), N_get_pre_trade_date, dt.ptr());
}

// The current price: the phase decides its source (settled, then
// pre-before-trading, then before-trading, then the current bar's open).
py::object b_last_price(PyObject* self) {
    py::object env = env_now();
    // The instrument is looked up before the phase is known, so a failure here surfaces even in
    // phases that return a stored price.
    py::object inst = instrument_of(env.ptr(), self);
    // The flags are tested in a fixed order and the first one set decides, so settlement wins if
    // several are on. In each phase a NaN in the stored field leads to a query, whose answer is
    // returned without being stored.
    if (settled(self)) {
        py::object price = F(self, F_SETTLE_PRICE);
        if (present(price.ptr())) return price;
        py::object dt = attr(env.ptr(), N_calendar_dt);
        return settle_price_on(env.ptr(), inst.ptr(), dt.ptr());
    }
    if (truth(F(self, F_IS_PRE_BEFORE_TRADING).ptr())) {
        // In this phase the stored last price is preferred, and the settlement price of the
        // previous trading date is the fallback. The before-trading phase below has the same
        // fallback but prefers the stored settlement price.
        py::object pre = previous_trading_date(env.ptr());
        py::object price = F(self, F_LAST_PRICE);
        if (present(price.ptr())) return price;
        return settle_price_on(env.ptr(), inst.ptr(), pre.ptr());
    }
    if (truth(F(self, F_IS_BEFORE_TRADING).ptr())) {
        py::object pre = previous_trading_date(env.ptr());
        py::object price = F(self, F_SETTLE_PRICE);
        if (present(price.ptr())) return price;
        return settle_price_on(env.ptr(), inst.ptr(), pre.ptr());
    }
    // During normal trading the price saved by update_last_price is used, and the price board is
    // asked only while that field is NaN.
    py::object price = F(self, F_LAST_PRICE);
    if (present(price.ptr())) return price;
    py::object board = attr(env.ptr(), N_price_board);
    py::object id = F(self, F_ORDER_BOOK_ID);
    return call(board.ptr(), N_get_open_price, id.ptr());
}

py::object b_prev_settle_price(PyObject* self) {
    py::object env = env_now();
    py::object inst = instrument_of(env.ptr(), self);
    py::object ds = attr(env.ptr(), N_data_source);
    py::object dt = attr(env.ptr(), N_calendar_dt);
    return call(ds.ptr(), N_get_pre_settle_price, inst.ptr(), dt.ptr());
}

// The day's change as a fraction; NaN when the previous settlement price is
// 0 or missing, where the plain division would fail or mean nothing.
py::object b_markup(PyObject* self) {
    py::object change = sub(P(self, M_last_price), P(self, M_prev_settle_price));
    py::object base = P(self, M_prev_settle_price);
    // The missing-price test comes first, because a NaN compares unequal to zero and would
    // otherwise go on to the division.
    if (!present(base.ptr()) || eq(base, int_zero)) return attr(self, N_NaN);
    // Example: a last price of 0.066 against a previous settlement price of 0.06 gives about 0.1,
    // that is 10 percent.
    return div(change, base);
}

// A getter is registered as a plain function pointer, so each body gets its own instantiation. The
// catch block is needed because a C++ exception must not pass into the interpreter, which expects
// null with an error set.
template <Body B>
PyObject* prop_getter(PyObject* self, void*) {
    CV_TRY
    return B(self).release().ptr();
    CV_CATCH(nullptr)
}

// --- construction and snapshot -------------------------------------------------------

PyObject* StrikeHold_init(PyObject* self, const cv::Args& a) {
    PyObject* order_book_id = a[0];
    // super() is given StrikeHold itself and not the type of self. With the type of self, a
    // subclass instance would find this same __init__ again and recurse without end.
    py::object base = cv::own(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), StrikeHoldCls,
                                                           self, nullptr));
    cv::call_named(base.ptr(), N___init__, order_book_id);
    // Each field must get a list of its own. One list shared between them would make a fill in one
    // leg appear in the other leg or in the history.
    auto new_list = [] { return cv::own(PyList_New(0)); };
    set(self, F_BUY_OLD, new_list());
    set(self, F_SELL_OLD, new_list());
    set(self, F_BUY_TODAY, new_list());
    set(self, F_SELL_TODAY, new_list());
    // Sharing one float object between the fields does no harm, since floats cannot be changed in
    // place and an update stores a new object.
    for (Field f : {F_BUY_AVG_OPEN, F_SELL_AVG_OPEN, F_BUY_TC, F_SELL_TC}) set(self, f, float_zero);
    set(self, F_HIST_BUY, new_list());
    set(self, F_HIST_SELL, new_list());
    for (Field f : {F_IS_SETTLED, F_IS_PRE_BEFORE_TRADING, F_IS_BEFORE_TRADING}) set(self, f, Py_False);
    set(self, F_SETTLE_PRICE, attr(self, N_NaN));
    for (Field f : {F_BUY_RPNL_BS, F_SELL_RPNL_BS, F_BUY_RPNL, F_SELL_RPNL, F_BUY_AHP_BS, F_SELL_AHP_BS, F_OLD_BUY_PNL,
                    F_OLD_SELL_PNL})
        set(self, f, float_zero);
    Py_RETURN_NONE;
}

PyObject* StrikeHold_get_state(PyObject* self, PyObject*) {
    CV_TRY
    py::object state = cv::own(PyDict_New());
    cv::chk(PyDict_SetItem(state.ptr(), SK_order_book_id, F(self, F_ORDER_BOOK_ID).ptr()));
    // The key holds the price as the property reports it, so the value depends on the current
    // phase and may come from the data source or the price board. set_state then stores it in
    // _last_price.
    cv::chk(PyDict_SetItem(state.ptr(), SK_last_price, P(self, M_last_price).ptr()));
    // Values go in as they stand. The parcel and history lists are the position's own objects, so
    // a fill applied later also changes the lists seen in this dictionary.
    for (int i = 0; i < NSTATE; ++i)
        cv::chk(PyDict_SetItem(state.ptr(), STATE_KEY[i], F(self, state_fields[i]).ptr()));
    return state.release().ptr();
    CV_CATCH(nullptr)
}

PyObject* StrikeHold_set_state(PyObject* self, const cv::Args& a) {
    PyObject* state = a[0];
    // Follows Python's assert statement, which is skipped when the interpreter runs with
    // optimization. The check guards against loading the state of a different contract, so callers
    // should not count on it as a validation step.
    if (cv::assertions_enabled()) {
        py::object mine = F(self, F_ORDER_BOOK_ID);
        py::object theirs = cv::own(PyObject_GetItem(state, SK_order_book_id));
        py::object same = cv::own(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ));
        if (!truth(same.ptr())) {
            PyErr_SetNone(PyExc_AssertionError);
            throw py::error_already_set();
        }
    }
    set(self, F_LAST_PRICE, cv::own(PyObject_GetItem(state, SK_last_price)));
    // The entries are required: a missing key raises an error, and the fields before it have by
    // then been replaced. The values are stored without conversion, so the lists of the given
    // state become the position's lists.
    for (int i = 0; i < NSTATE; ++i) set(self, state_fields[i], cv::own(PyObject_GetItem(state, STATE_KEY[i])));
    Py_RETURN_NONE;
}

// --- trades --------------------------------------------------------------------------

py::object margin_of(PyObject* self, PyObject* quantity, PyObject* price) {
    // Example: 2 contracts x 10000 x 0.05 gives 1000. The price is an argument, so the result does
    // not depend on the parcels held.
    return mul(mul(quantity, P(self, M_contract_multiplier).ptr()), price);
}
// The method is called directly while it is the module's own; otherwise the call goes through the
// object, so that an override in a subclass or on the instance takes part in apply_trade.
py::object call_margin_of(PyObject* self, PyObject* quantity, PyObject* price) {
    if (own_method(self, M__margin_of)) return margin_of(self, quantity, price);
    return cv::call_named(self, member_name[M__margin_of], quantity, price);
}

py::object cal_realized_pnl(PyObject* self, PyObject* cost_price, PyObject* trade_price, PyObject* side,
                            PyObject* quantity) {
    // A buying fill closes a short parcel, which earns when it is bought back below its cost.
    // Written at 0.08 and bought back at 0.05, 2 contracts with a multiplier of 10000 realize 600.
    // A selling fill uses the opposite difference.
    py::object diff = same_side(side, SIDE_BUY) ? sub(cost_price, trade_price) : sub(trade_price, cost_price);
    return mul(mul(diff.ptr(), quantity), P(self, M_contract_multiplier));
}
// Consumes the opposite leg for a closing fill: the old parcel first, then
// today's parcels from the oldest. Returns the realized profit.
py::object close_holding(PyObject* self, PyObject* trade) {
    // left is the part of the fill not yet matched with a parcel. It shrinks with each parcel
    // consumed, while delta gathers the profit of those pieces.
    py::object left = tr(trade, T_LAST_QUANTITY);
    py::object delta = cv::borrow(int_zero);
    py::object side = tr(trade, T_SIDE);
    const bool buy = same_side(side.ptr(), SIDE_BUY);
    // The side of the fill is opposite to the leg it closes: a buy consumes the short lists and a
    // sell the long ones.
    const Field old_field = buy ? F_SELL_OLD : F_BUY_OLD;
    const Field today_field = buy ? F_SELL_TODAY : F_BUY_TODAY;

    auto realize = [&](const py::object& cost_price, const py::object& quantity) {
        py::object trade_price = tr(trade, T_LAST_PRICE);
        py::object trade_side = tr(trade, T_SIDE);
        py::object pnl;
        // Tested for each consumed piece, because an override may have run for the previous one
        // and may have changed the class or the instance.
        if (own_method(self, M__cal_realized_pnl))
            pnl = cal_realized_pnl(self, cost_price.ptr(), trade_price.ptr(), trade_side.ptr(), quantity.ptr());
        else
            pnl = cv::call_named(self, member_name[M__cal_realized_pnl], cost_price.ptr(), trade_price.ptr(),
                                 trade_side.ptr(), quantity.ptr());
        delta = add(delta, pnl);
    };

    py::object old = F(self, old_field);
    // Just one old parcel is taken, which relies on the old list holding at most one.
    // apply_settlement keeps that rule by merging each leg into a single parcel.
    if (truth(old.ptr())) {
        py::object parcel = pop_last(old.ptr());
        py::object price, quantity;
        unpack2(parcel.ptr(), price, quantity);
        py::object consumed;
        // Example: an old parcel (0.05, 5) and a closing fill of 3 leave (0.05, 2) in the old
        // list, and the loop below has nothing left to do. With a fill of 7 the parcel is used up
        // and 2 go on to today's parcels.
        if (compare(quantity.ptr(), left.ptr(), Py_GT)) {
            consumed = left;
            py::object rest = cv::own(PyList_New(1));
            // PyList_SET_ITEM takes over the reference it is given, hence the release. The field
            // receives a new list with the remainder, which keeps the parcel's original price.
            PyList_SET_ITEM(rest.ptr(), 0, pair(price.ptr(), sub(quantity, left).ptr()).release().ptr());
            set(self, old_field, rest);
        } else {
            consumed = quantity;
        }
        left = sub(left, consumed);
        realize(price, consumed);
    }
    for (;;) {
        // The loop ends when the fill is used up or today's list is empty. A fill larger than the
        // leg therefore realizes profit only on what was held, and the excess raises no error
        // here.
        if (compare(left.ptr(), int_zero, Py_LE)) break;
        // The field is read again on each pass, since realize may run an override that replaces
        // the list.
        py::object today = F(self, today_field);
        if (!truth(today.ptr())) break;
        py::object parcel = pop_last(today.ptr());
        py::object price, quantity;
        unpack2(parcel.ptr(), price, quantity);
        py::object consumed;
        if (compare(quantity.ptr(), left.ptr(), Py_GT)) {
            consumed = left;
            // The remainder goes back to the end because it is still the oldest parcel. With
            // [(0.07, 2), (0.06, 1)] and 2 to close, the 0.06 parcel goes first, then half of the
            // other, leaving [(0.07, 1)].
            append(today.ptr(), pair(price.ptr(), sub(quantity, left).ptr()).ptr());
        } else {
            consumed = quantity;
        }
        left = sub(left, consumed);
        realize(price, consumed);
    }
    return delta;
}

py::object call_close_holding(PyObject* self, PyObject* trade) {
    if (own_method(self, M__close_holding)) return close_holding(self, trade);
    return cv::call_named(self, member_name[M__close_holding], trade);
}

// Updates the position for one fill and returns the resulting cash movement from margin: negative
// when a fill opens contracts, and the amount released when it closes them. Any effect not
// recognized as an opening is handled as a close.
py::object apply_trade(PyObject* self, PyObject* trade) {
    py::object env = env_now();
    py::object quantity = tr(trade, T_LAST_QUANTITY);
    py::object commission = tr(trade, T_COMMISSION);
    // Computed before the fill changes any field, for closing fills too, although just the history
    // entry of an opening uses it. A zero quantity in plain numbers therefore raises a division
    // error while the position is still unchanged.
    py::object avg_commission = div(commission, quantity);
    py::object side = tr(trade, T_SIDE);
    const bool buy = same_side(side.ptr(), SIDE_BUY);
    py::object effect = tr(trade, T_POSITION_EFFECT);
    if (is_effect(effect.ptr(), PE_OPEN, PE_OPEN_NAME)) {
        const Member leg_quantity = buy ? M_buy_quantity : M_sell_quantity;
        const Field avg_field = buy ? F_BUY_AVG_OPEN : F_SELL_AVG_OPEN;
        // The average is weighted by the quantity held before this fill: 2 contracts at 0.05 plus
        // 2 bought at 0.07 give (0.1 + 0.14) / 4 = 0.06. With nothing held the old average has no
        // weight and the fill price becomes the new one.
        py::object held = P(self, leg_quantity);
        py::object price = tr(trade, T_LAST_PRICE);
        py::object weighted = add(mul(F(self, avg_field), held), mul(quantity, price));
        // Both reads of the held quantity must come before the new parcel is inserted below;
        // afterwards the leg would already include this fill and its quantity would count twice.
        py::object held_again = P(self, leg_quantity);
        set(self, avg_field, div(weighted, add(held_again, quantity)));
        const Field cost_field = buy ? F_BUY_TC : F_SELL_TC;
        py::object cost = tr(trade, T_TRANSACTION_COST);
        set(self, cost_field, add(F(self, cost_field), cost));
        py::object fill_price = tr(trade, T_LAST_PRICE);
        insert_front(F(self, buy ? F_BUY_TODAY : F_SELL_TODAY).ptr(), pair(fill_price.ptr(), quantity.ptr()).ptr());
        py::object entry_price = tr(trade, T_LAST_PRICE);
        py::object trading_dt = attr(env.ptr(), N_trading_dt);
        // A history entry holds price, quantity, trading time and commission per contract. Closing
        // fills do not remove entries, so this list records openings and is not a second copy of
        // the holdings.
        py::object entry = cv::own(
            PyTuple_Pack(4, entry_price.ptr(), quantity.ptr(), trading_dt.ptr(), avg_commission.ptr()));
        insert_front(F(self, buy ? F_HIST_BUY : F_HIST_SELL).ptr(), entry.ptr());
        py::object margin_price = tr(trade, T_LAST_PRICE);
        return mul(int_minus_one, call_margin_of(self, quantity.ptr(), margin_price.ptr()).ptr());
    }
    // A buy closes the short leg, a sell the long one; the cost goes to the
    // leg closed.
    py::object old_margin = P(self, M_margin);
    const Field cost_field = buy ? F_SELL_TC : F_BUY_TC;
    py::object cost = tr(trade, T_TRANSACTION_COST);
    set(self, cost_field, add(F(self, cost_field), cost));
    // Runs after the cost is booked and before the second margin reading. It changes the parcel
    // lists and returns the profit but leaves the realized field to this caller.
    py::object realized = call_close_holding(self, trade);
    const Field pnl_field = buy ? F_SELL_RPNL : F_BUY_RPNL;
    set(self, pnl_field, add(F(self, pnl_field), realized));
    // The release follows the parcels' own prices and not the fill price. Closing 1 of 2 contracts
    // held at 0.05 with a multiplier of 10000 returns 500; the gain or loss is kept apart in the
    // realized field.
    return sub(old_margin, P(self, M_margin));
}

PyObject* StrikeHold_apply_trade(PyObject* self, const cv::Args& a) {
    return apply_trade(self, a[0]).release().ptr();
}

PyObject* StrikeHold_close_holding(PyObject* self, const cv::Args& a) {
    return close_holding(self, a[0]).release().ptr();
}

PyObject* StrikeHold_cal_realized_pnl(PyObject* self, const cv::Args& a) {
    return cal_realized_pnl(self, a[0], a[1], a[2], a[3]).release().ptr();
}

PyObject* StrikeHold_margin_of(PyObject* self, const cv::Args& a) { return margin_of(self, a[0], a[1]).release().ptr(); }

PyObject* StrikeHold_cal_close_today_amount(PyObject* self, const cv::Args& a) {
    // A sell closes the long leg, so its old quantity is the one compared, and any other side is
    // measured against the short leg's.
    const Member old = same_side(a[1], SIDE_SELL) ? M_buy_old_quantity : M_sell_old_quantity;
    py::object amount = sub(cv::borrow(a[0]), P(self, old));
    // Example with 5 old contracts: a trade of 8 leaves 3 to be taken from today's, while a trade
    // of 4 gives -1, which is raised to 0.
    if (compare(int_zero, amount.ptr(), Py_GT)) return Py_NewRef(int_zero);
    return amount.release().ptr();
}

// --- the daily cycle -----------------------------------------------------------------

template <Field F_, bool V>
PyObject* StrikeHold_flag(PyObject* self, PyObject*) {
    // Instantiated once for each start and end method of the three phases. The call changes
    // nothing but its flag; the figures react because b_last_price and the profit figures test the
    // flags when they are read.
    CV_TRY
    set(self, F_, V ? Py_True : Py_False);
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

PyObject* StrikeHold_is_expired(PyObject* self, PyObject*) {
    CV_TRY
    py::object env = env_now();
    py::object inst = instrument_of(env.ptr(), self);
    py::object expiry = attr(inst.ptr(), N_expiry_date);
    py::object trading_dt = attr(env.ptr(), N_trading_dt);
    py::object today = cv::own(PyObject_CallMethodNoArgs(trading_dt.ptr(), N_date));
    py::object expiry_day = cv::own(PyObject_CallMethodNoArgs(expiry.ptr(), N_date));
    // Compares calendar days without the time of day. The result is true on the expiry day itself
    // and false again on later days.
    return PyObject_RichCompare(today.ptr(), expiry_day.ptr(), Py_EQ);
    CV_CATCH(nullptr)
}

PyObject* StrikeHold_record_holding_price(PyObject* self, PyObject*) {
    // Must run before apply_settlement, which replaces the parcels and with them the live averages
    // read here. The saved values are what the holding profit uses once the settled flag is on.
    CV_TRY
    set(self, F_BUY_AHP_BS, P(self, M_buy_avg_holding_price));
    set(self, F_SELL_AHP_BS, P(self, M_sell_avg_holding_price));
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

PyObject* StrikeHold_update_last_price(PyObject* self, PyObject*) {
    CV_TRY
    py::object env = env_now();
    py::object board = attr(env.ptr(), N_price_board);
    py::object id = F(self, F_ORDER_BOOK_ID);
    py::object price = call(board.ptr(), N_get_open_price, id.ptr());
    // A NaN from the price board is not stored, so the last known price stays in force through a
    // bar without data.
    if (present(price.ptr())) set(self, F_LAST_PRICE, price);
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

PyObject* StrikeHold_update_settle_price(PyObject* self, PyObject*) {
    CV_TRY
    py::object env = env_now();
    py::object inst = instrument_of(env.ptr(), self);
    py::object dt = attr(env.ptr(), N_calendar_dt);
    py::object price = settle_price_on(env.ptr(), inst.ptr(), dt.ptr());
    // A NaN is skipped here too, so the field may hold an earlier day's settlement price.
    // merge_price makes use of that as its second choice.
    if (present(price.ptr())) set(self, F_SETTLE_PRICE, price);
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

// The price the merged parcel of a leg carries: the day's settlement price;
// when the day has none, the last known settlement price, else the last
// price, else the leg's own holding price (never NaN while those are known).
py::object merge_price(PyObject* self, PyObject* settle, Member holding_price) {
    if (present(settle)) return cv::borrow(settle);
    py::object known = F(self, F_SETTLE_PRICE);
    if (present(known.ptr())) return known;
    py::object last = F(self, F_LAST_PRICE);
    if (present(last.ptr())) return last;
    return P(self, holding_price);
}

// The day's profit of a leg for the accumulated total. A leg that holds
// nothing has no holding profit, even while the price is missing (NaN x 0);
// a holding without a price is valued at the price its merged parcel gets,
// so that one day without prices leaves the running total finite.
py::object settled_daily_pnl(PyObject* self, PyObject* settle, bool buy) {
    // Reads the daily profit through the ordinary figures first. The rest of the function is
    // reached only when that result is NaN.
    py::object pnl = P(self, buy ? M_buy_daily_pnl : M_sell_daily_pnl);
    if (present(pnl.ptr())) return pnl;
    py::object held = P(self, buy ? M_buy_quantity : M_sell_quantity);
    py::object realized = P(self, buy ? M_buy_realized_pnl : M_sell_realized_pnl);
    // An empty leg still counts the profit it realized during the day, which would be lost if the
    // NaN product of missing price and zero quantity were merely replaced by zero.
    if (eq(held, int_zero)) return realized;
    // Example: no price today, last known settlement 0.05, 2 long contracts at a saved average of
    // 0.04, multiplier 10000 and 30 already realized give 0.01 x 2 x 10000 + 30 = 230.
    py::object price = merge_price(self, settle, buy ? M_buy_avg_holding_price : M_sell_avg_holding_price);
    py::object cost = P(self, buy ? M_buy_avg_holding_price_before_settle : M_sell_avg_holding_price_before_settle);
    py::object change = buy ? sub(price, cost) : sub(cost, price);
    return add(mul(mul(change, held), P(self, M_contract_multiplier)), realized);
}

PyObject* StrikeHold_apply_settlement(PyObject* self, PyObject*) {
    // The realized figures are copied before anything else because the daily profit below reads
    // the copies when the settled flag is on, and because the live fields are cleared at the end
    // of this method.
    CV_TRY
    set(self, F_BUY_RPNL_BS, F(self, F_BUY_RPNL));
    set(self, F_SELL_RPNL_BS, F(self, F_SELL_RPNL));
    py::object env = env_now();
    py::object trading_date = attr(env.ptr(), N_calendar_dt);
    py::object proxy = attr(env.ptr(), N_data_proxy);
    py::object id = attr(self, N_order_book_id);
    py::object settle = call(proxy.ptr(), N_get_settle_price, id.ptr(), trading_date.ptr());

    // Each leg's profit for the day joins its running total while the parcels are still unmerged.
    // It relies on the averages saved by record_holding_price when the settled flag is on, so the
    // order of the calls matters.
    py::object buy_daily = settled_daily_pnl(self, settle.ptr(), true);
    set(self, F_OLD_BUY_PNL, add(F(self, F_OLD_BUY_PNL), buy_daily));
    py::object sell_daily = settled_daily_pnl(self, settle.ptr(), false);
    set(self, F_OLD_SELL_PNL, add(F(self, F_OLD_SELL_PNL), sell_daily));

    // Example: an old parcel (0.05, 2), a parcel (0.06, 1) from today and a settlement price of
    // 0.07 become the single parcel (0.07, 3). Price and quantity are read before the field is
    // replaced; a read between that and the clearing of today's list would count today's contracts
    // twice.
    auto merged = [&](Member holding_price, Member quantity) {
        py::object price = merge_price(self, settle.ptr(), holding_price);
        py::object held = P(self, quantity);
        py::object list = cv::own(PyList_New(1));
        // An empty leg gets a parcel with quantity 0, so its old list is not empty after
        // settlement. The quantity figures still give 0, and closing code passes over it without
        // using up any of the fill.
        PyList_SET_ITEM(list.ptr(), 0, pair(price.ptr(), held.ptr()).release().ptr());
        return list;
    };
    set(self, F_BUY_OLD, merged(M_buy_avg_holding_price, M_buy_quantity));
    set(self, F_SELL_OLD, merged(M_sell_avg_holding_price, M_sell_quantity));
    set(self, F_BUY_TODAY, cv::own(PyList_New(0)));
    set(self, F_SELL_TODAY, cv::own(PyList_New(0)));
    set(self, F_BUY_RPNL, float_zero);
    set(self, F_SELL_RPNL, float_zero);
    // Average open prices, transaction costs and the history lists are left as they are, so they
    // run on over the days until a fill changes them.
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

PyObject* StrikeHold_apply_exercise(PyObject*, PyObject*) { Py_RETURN_NONE; }

// --- report rows ---------------------------------------------------------------------

py::object report_row(PyObject* self, PyObject* markup, Member pnl, Member avg_open, Member quantity, Member margin,
                      PyObject* direction) {
    // Builds the same set of keys for either leg, in the order of the put calls, which a Python
    // dictionary preserves. The caller picks the leg through the member arguments.
    py::object row = cv::own(PyDict_New());
    auto put = [&](RowKey k, PyObject* v) { cv::chk(PyDict_SetItem(row.ptr(), RK[k], v)); };
    put(R_SYMBOL_TY, S_CUSTOM);
    put(R_ASSET_CODE, attr(self, N_order_book_id).ptr());
    put(R_PNL, P(self, pnl).ptr());
    put(R_AVG_PRICE, P(self, avg_open).ptr());
    put(R_CLOSE_PRICE, P(self, M_last_price).ptr());
    put(R_POS_AMOUNT, P(self, quantity).ptr());
    // The quantity is the leg's own and carries no sign, so a short row shows a positive value for
    // a positive price and is told apart by its direction.
    py::object value = mul(mul(P(self, quantity), P(self, M_last_price)), P(self, M_contract_multiplier));
    put(R_POS_VALUE, value.ptr());
    put(R_POS_TYPE, S_OPTION);
    put(R_POS_DIRECTION, direction);
    put(R_MARGIN, P(self, margin).ptr());
    put(R_MARKUP, markup);
    return row;
}

PyObject* StrikeHold_output_json(PyObject* self, PyObject*) {
    CV_TRY
    py::object markup = P(self, M_markup);
    // Both rows are built before the filter, so the figures of an empty leg are evaluated too and
    // an error in one of them fails the whole report.
    py::object rows[2] = {
        report_row(self, markup.ptr(), M_buy_pnl, M_buy_avg_open_price, M_buy_quantity, M_buy_margin, S_LONG),
        report_row(self, markup.ptr(), M_sell_pnl, M_sell_avg_open_price, M_sell_quantity, M_sell_margin, S_SHORT),
    };
    py::object result = cv::own(PyList_New(0));
    for (const py::object& row : rows) {
        PyObject* found = PyDict_GetItemWithError(row.ptr(), RK[R_POS_AMOUNT]);
        if (!found) throw py::error_already_set();
        py::object amount = cv::borrow(found);
        // Rows with a zero amount are dropped: a position with long contracts alone gives one row,
        // and an empty position gives an empty list.
        if (truth(amount.ptr())) cv::chk(PyList_Append(result.ptr(), row.ptr()));
    }
    return result.release().ptr();
    CV_CATCH(nullptr)
}

using cv::keep;

// Must run before the rest of the module setup, since the class definition, field access and
// method calls all use the names and constants created here. The objects are kept for the life of
// the process.
void load_names() {
    int_zero = cv::chk(PyLong_FromLong(0));
    int_minus_one = cv::chk(PyLong_FromLong(-1));
    float_zero = cv::chk(PyFloat_FromDouble(0.0));
    for (int i = 0; i < NFIELDS; ++i) K[i] = cv::intern(field_names[i]);
    // The added 1 skips the leading underscore, so the field _is_settled is saved under the key
    // is_settled.
    for (int i = 0; i < NSTATE; ++i) STATE_KEY[i] = cv::intern(field_names[state_fields[i]] + 1);
    SK_order_book_id = cv::intern("order_book_id");
    SK_last_price = cv::intern("last_price");
    for (int i = 0; i < NROW; ++i) RK[i] = cv::intern(row_key_names[i]);
    N_get_instrument = cv::intern("get_instrument");
    N_calendar_dt = cv::intern("calendar_dt");
    N_trading_dt = cv::intern("trading_dt");
    N_data_source = cv::intern("data_source");
    N_data_proxy = cv::intern("data_proxy");
    N_price_board = cv::intern("price_board");
    N_broker = cv::intern("broker");
    N_get_settle_price = cv::intern("get_settle_price");
    N_get_pre_trade_date = cv::intern("get_pre_trade_date");
    N_get_pre_settle_price = cv::intern("get_pre_settle_price");
    N_get_open_price = cv::intern("get_open_price");
    N_get_open_orders = cv::intern("get_open_orders");
    N_order_book_id = cv::intern("order_book_id");
    N_side = cv::intern("side");
    N_position_effect = cv::intern("position_effect");
    N_offset_flag = cv::intern("offset_flag");
    N_unfilled_quantity = cv::intern("unfilled_quantity");
    N_last_price = cv::intern("last_price");
    N_last_quantity = cv::intern("last_quantity");
    N_commission = cv::intern("commission");
    N_transaction_cost = cv::intern("transaction_cost");
    N_expiry_date = cv::intern("expiry_date");
    N_date = cv::intern("date");
    N_strike_price = cv::intern("strike_price");
    N_contract_multiplier = cv::intern("contract_multiplier");
    N_option_type = cv::intern("option_type");
    N_name = cv::intern("name");
    N__name_ = cv::intern("_name_");
    N_NaN = cv::intern("NaN");
    N_pop = cv::intern("pop");
    N_append = cv::intern("append");
    N_insert = cv::intern("insert");
    N___init__ = cv::intern("__init__");
    // The readers are built from interned names, so these lines must follow the ones that create
    // those names.
    TF[T_LAST_QUANTITY] = new cv::GetsetRead(N_last_quantity);
    TF[T_LAST_PRICE] = new cv::GetsetRead(N_last_price);
    TF[T_SIDE] = new cv::GetsetRead(N_side);
    TF[T_POSITION_EFFECT] = new cv::GetsetRead(N_position_effect);
    TF[T_COMMISSION] = new cv::GetsetRead(N_commission);
    TF[T_TRANSACTION_COST] = new cv::GetsetRead(N_transaction_cost);
    S_CUSTOM = cv::intern("CUSTOM");
    S_OPTION = cv::intern("OPTION");
    S_LONG = cv::intern("LONG");
    S_SHORT = cv::intern("SHORT");
}

// Ties a member number to its Python name, the body that P calls directly and the getter that
// Python calls. Both routes run the same body, so they give the same result.
struct PropDef {
    Member m;
    const char* name;
    Body body;
    getter get;
    const char* doc;
};

// Pastes one name into the enumerator, the string, the body and the getter. A private name keeps
// its underscore, so _buy_holding_cost refers to M__buy_holding_cost and b__buy_holding_cost.
#define PROP(name, doc) {M_##name, #name, b_##name, prop_getter<b_##name>, doc}

// Needs one row for each member before NPROPS. A missing row would still compile but leave a
// zeroed entry at the end, with a null name and no body.
const PropDef props[NPROPS] = {
    PROP(symbol, nullptr),
    PROP(type, nullptr),
    PROP(option_type, nullptr),
    PROP(datetime, nullptr),
    PROP(contract_multiplier, nullptr),
    PROP(strike_price, nullptr),
    PROP(transaction_cost, DOC("手续费")),
    PROP(open_orders, DOC("获取未成交的订单")),
    PROP(buy_holding_list, DOC("所有买方向的持仓列表")),
    PROP(sell_holding_list, DOC("所有卖方向的持仓列表")),
    PROP(_buy_holding_cost, DOC("买方向持仓总值（只在买入和结算时更新）")),
    PROP(_sell_holding_cost, DOC("卖方向持仓总值（只在卖出和结算时更新）")),
    PROP(buy_margin, DOC("买方向持仓保证金")),
    PROP(sell_margin, DOC("卖方向持仓保证金")),
    PROP(margin, DOC("保证金")),
    PROP(buy_old_quantity, DOC("买方向昨仓")),
    PROP(sell_old_quantity, DOC("卖方向昨仓")),
    PROP(buy_today_quantity, DOC("买方向今仓")),
    PROP(sell_today_quantity, DOC("卖方向今仓")),
    PROP(buy_quantity, DOC("买方向持仓")),
    PROP(sell_quantity, DOC("卖方向持仓")),
    PROP(buy_close_order_quantity, DOC("买方向平仓挂单量")),
    PROP(sell_close_order_quantity, DOC("卖方向平仓挂单量")),
    PROP(closable_buy_quantity, DOC("可平买方向持仓")),
    PROP(closable_sell_quantity, DOC("可平卖方向持仓")),
    PROP(buy_avg_holding_price, DOC("买方向持仓均价：买方向持仓总值 / 合约乘数 / 买方向持仓")),
    PROP(sell_avg_holding_price, DOC("卖方向持仓均价：卖方向持仓总值 / 合约乘数 / 卖方向持仓")),
    PROP(buy_realized_pnl, DOC("当日买方向平仓盈亏")),
    PROP(sell_realized_pnl, DOC("当日卖方向平仓盈亏")),
    PROP(realtime_daily_pnl, DOC("与daily_pnl不同，结算后会清零")),
    PROP(buy_avg_holding_price_before_settle, DOC("用于结算时计算的结算前的买方向开仓均价")),
    PROP(sell_avg_holding_price_before_settle, DOC("用于结算时计算的结算前的卖方向开仓均价")),
    PROP(buy_holding_pnl, DOC("当日买方向持仓盈亏：(最新价 - 当日买方向持仓均价) * 买方向持仓 * 合约乘数")),
    PROP(sell_holding_pnl, DOC("当日卖方向持仓总盈亏：(当日卖方向持仓均价 - 最新价) * 卖方向持仓 * 合约乘数")),
    PROP(buy_daily_pnl, DOC("当日买方向盈亏")),
    PROP(sell_daily_pnl, DOC("当日卖方向盈亏")),
    PROP(buy_pnl, DOC("买方向累计盈亏")),
    PROP(sell_pnl, DOC("卖方向累计盈亏")),
    PROP(pnl, DOC("[float] 累计盈亏")),
    PROP(buy_avg_open_price, DOC("买方向开仓累计平均价格")),
    PROP(sell_avg_open_price, DOC("卖方向开仓累计平均价格")),
    PROP(market_value, DOC("仓位市值")),
    PROP(buy_market_value, DOC("买方向持仓市值")),
    PROP(sell_market_value, DOC("卖方向持仓市值")),
    PROP(last_price, "\n        最新价格，与原有的取close price作为最新价不同，这里选取每个bar的open price作为最新价"
                     "\n        :return: float\n        "),
    PROP(prev_settle_price, DOC("昨日结算价")),
    PROP(markup, DOC("当日涨跌幅")),
};

}  // namespace

CV_MODULE(strikehold, m) {
    load_names();
    // The module's names, imported in this order.
    py::object SIDE = cv::import_from("ltengine.const", "SIDE");
    py::object DEFAULT_ACCOUNT_TYPE = cv::import_from("ltengine.const", "DEFAULT_ACCOUNT_TYPE");
    py::object BasePosition = cv::import_from("ltengine.model.base_position", "BasePosition");
    py::object env_cls = cv::import_from("ltengine.environment", "Environment");
    py::object property_repr = cv::import_from("ltengine.utils.repr", "property_repr");
    py::object POSITION_EFFECT = cv::import_from("corvane.mod.stock.utils.const", "POSITION_EFFECT");
    // The imported names are also made visible as attributes of this module. Rebinding one of them
    // later does not affect the code above, which uses the objects kept below.
    m.attr("SIDE") = SIDE;
    m.attr("DEFAULT_ACCOUNT_TYPE") = DEFAULT_ACCOUNT_TYPE;
    m.attr("BasePosition") = BasePosition;
    m.attr("Environment") = env_cls;
    m.attr("property_repr") = property_repr;
    m.attr("POSITION_EFFECT") = POSITION_EFFECT;

    // The members are held for good because the comparisons start with pointer identity, which
    // needs the objects to stay alive at the same address.
    SIDE_BUY = keep(SIDE.attr("BUY"));
    SIDE_SELL = keep(SIDE.attr("SELL"));
    ACCOUNT_OPTION = keep(DEFAULT_ACCOUNT_TYPE.attr("OPTION"));
    PE_OPEN = keep(POSITION_EFFECT.attr("OPEN"));
    PE_CLOSE = keep(POSITION_EFFECT.attr("CLOSE"));
    PE_CLOSE_TODAY = keep(POSITION_EFFECT.attr("CLOSE_TODAY"));
    PE_OPEN_NAME = cv::intern("OPEN");
    PE_CLOSE_NAME = cv::intern("CLOSE");
    PE_CLOSE_TODAY_NAME = cv::intern("CLOSE_TODAY");
    EnumType = reinterpret_cast<PyTypeObject*>(keep(cv::import_from("enum", "Enum")));
    Environment = keep(env_cls);
    get_environment = new cv::ClassMethodCall(Environment, "get_instance");

    cv::ClassDef def("StrikeHold");
    def.base(BasePosition)
        .attr("__abandon_properties__", cv::own(PyList_New(0)))
        .attr("__repr__", property_repr)
        .def<StrikeHold_init>("__init__", "($self, order_book_id)")
        .method_noargs("get_state", StrikeHold_get_state, nullptr, "($self, /)")
        .def<StrikeHold_set_state>("set_state", "($self, state)");
    // Adds each figure as a property from the same table that fills bodies later, so Python and
    // the direct calls see one set of members.
    for (const PropDef& p : props) def.property(p.name, p.get, p.doc);
    def.method_noargs("is_expired", StrikeHold_is_expired, DOC("判断合约是否到行权日"), "($self, /)")
        .def<StrikeHold_cal_close_today_amount>("cal_close_today_amount", "($self, trade_amount, trade_side)",
                                        DOC("计算今日的交易补了昨仓后的差"))
        .def<StrikeHold_margin_of>("_margin_of", "($self, quantity, price)", DOC("获取持仓中合约指定数量金额时的保证金"))
        .method_noargs("start_settlement", StrikeHold_flag<F_IS_SETTLED, true>, DOC("开始结算时就要按结算价计算holding_pnl了"),
                       "($self, /)")
        .method_noargs("end_settlement", StrikeHold_flag<F_IS_SETTLED, false>, DOC("每天开始交易前将持仓的结算状态重置"),
                       "($self, /)")
        .method_noargs("start_pre_before_trading", StrikeHold_flag<F_IS_PRE_BEFORE_TRADING, true>,
                       DOC("用于在pre_before_trading时获取的最新价为上一交易日的结算价"), "($self, /)")
        .method_noargs("end_pre_before_trading", StrikeHold_flag<F_IS_PRE_BEFORE_TRADING, false>,
                       DOC("pre_before_trading过后恢复状态"), "($self, /)")
        .method_noargs("start_before_trading", StrikeHold_flag<F_IS_BEFORE_TRADING, true>,
                       DOC("用于在before_trading时获取的最新价为上一日的结算价"), "($self, /)")
        .method_noargs("end_before_trading", StrikeHold_flag<F_IS_BEFORE_TRADING, false>, DOC("before_trading结束后恢复状态"),
                       "($self, /)")
        .method_noargs("record_holding_price", StrikeHold_record_holding_price,
                       DOC("结算前将holding price记录到avg_holding_price_before_settle中"), "($self, /)")
        .method_noargs("update_last_price", StrikeHold_update_last_price, DOC("更新最新价"), "($self, /)")
        .method_noargs("update_settle_price", StrikeHold_update_settle_price, DOC("更新结算价"), "($self, /)")
        .def<StrikeHold_cal_realized_pnl>("_cal_realized_pnl", "($self, cost_price, trade_price, side, consumed_quantity)",
                                  DOC("计算该交易用于平仓的部分的收益"))
        .def<StrikeHold_close_holding>("_close_holding", "($self, trade)", DOC("根据交易平仓"))
        .def<StrikeHold_apply_trade>("apply_trade", "($self, trade)", DOC("实现交易后账户资金等变动，并返回保证金的变动"))
        .method_noargs("apply_settlement", StrikeHold_apply_settlement,
                       DOC("每个交易日结束执行结算，整理并初始化一些持仓，盈亏等数据"), "($self, /)")
        .method_noargs("apply_exercise", StrikeHold_apply_exercise, DOC("行权"), "($self, /)")
        .method_noargs("output_json", StrikeHold_output_json,
                       "\n        输出到web展示的字段\n        symbol_ty: 'CUSTOM'代表定制直接字段展示\n        ",
                       "($self, /)");
    py::object cls = def.build(m);
    StrikeHoldCls = keep(cls);

    // The descriptors are taken from the class's own dictionary rather than by attribute access,
    // as reading them through the class could return something other than the stored object that
    // pristine compares.
    PyObject* dict = reinterpret_cast<PyTypeObject*>(StrikeHoldCls)->tp_dict;
    auto own_member = [&](int i, const char* name) {
        member_name[i] = cv::intern(name);
        PyObject* d = PyDict_GetItemWithError(dict, member_name[i]);
        if (!d) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "StrikeHold lacks '%s'", name);
            throw py::error_already_set();
        }
        // A strong reference is kept so that the descriptor's address cannot be reused after
        // someone replaces it on the class; otherwise pristine could take a new object for the
        // original.
        member_descr[i] = Py_NewRef(d);
    };
    for (const PropDef& p : props) {
        bodies[p.m] = p.body;
        own_member(p.m, p.name);
    }
    // These three methods are registered by name and descriptor alone. pristine then notices an
    // override of them as well, and the call_ helpers can find the method by name.
    own_member(M__margin_of, "_margin_of");
    own_member(M__cal_realized_pnl, "_cal_realized_pnl");
    own_member(M__close_holding, "_close_holding");
    // The class is published last, when the member tables that its figures depend on are complete.
    m.attr("StrikeHold") = cls;
}
