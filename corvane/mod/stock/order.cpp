// corvane.mod.stock.order: order styles, cal_style and the order record
// that the framework's accounts create, move through its statuses and fill.
#include "cv/cv.hpp"
#include "cv/calls.hpp"
#include "cv/fastattr.hpp"
#include "cv/fieldset.hpp"
#include "cv/idgen.hpp"
#include "cv/kwstack.hpp"

namespace py = pybind11;

// Puts the text on a line of its own with eight spaces of indent before it and before the closing
// line, the shape of an indented Python docstring.
#define DOC(text) "\n        " text "\n        "

namespace {

// --- framework names, imported once at load ----------------------------------

PyObject* ORDER_STATUS;
PyObject* ORDER_TYPE;
PyObject* SIDE;
PyObject* POSITION_EFFECT;
// An order starts as ST_PENDING_NEW. This status, ST_ACTIVE and ST_PENDING_CANCEL are the open
// ones; Order_is_final treats whatever differs from all three as final.
PyObject* ST_PENDING_NEW;
PyObject* ST_ACTIVE;
PyObject* ST_PENDING_CANCEL;
PyObject* ST_CANCELLED;
PyObject* ST_REJECTED;
PyObject* ST_FILLED;
PyObject* TYPE_MARKET;
PyObject* TYPE_LIMIT;
PyObject* SIDE_SELL;
PyObject* id_gen;
PyObject* properties;
PyObject* user_system_log;
PyObject* Environment;
const cv::ClassMethodCall* get_environment;  // Environment.get_instance()

// Classes of this module.
PyObject* OrderStyle;
PyObject* MarketOrder;
PyObject* LimitOrder;
PyObject* Order;
// The classmethod descriptor `order_id_gen` as built, to call it directly
// while nobody has replaced it.
PyObject* order_id_gen_descr;

// Shared starting values. A new order that is not a limit order gets float_zero as its frozen
// price, while filled quantity, average price and transaction cost start from int_zero.
PyObject* float_zero;
PyObject* int_zero;
PyObject* empty_str;

// Interned names.
PyObject* N_calendar_dt;
PyObject* N_trading_dt;
PyObject* N_order_id_gen;
PyObject* N__order_id_gen;
PyObject* N_get_limit_price;
PyObject* N_limit_price;
PyObject* N_is_final;
PyObject* N_warn;
PyObject* N_status;
PyObject* N_type;
PyObject* N_quantity;
PyObject* N_filled_quantity;
PyObject* N_unfilled_quantity;
PyObject* N_trading_datetime;
PyObject* N_last_quantity;
PyObject* N_last_price;
PyObject* N_commission;
PyObject* N_tax;
PyObject* N_symbol;
PyObject* N_created;
PyObject* N_amount;
PyObject* N_filled_amount;
PyObject* N_avg_price;
PyObject* N_datetime;
PyObject* N__enum_to_str;
PyObject* N__str_to_enum;
PyObject* N_name;
PyObject* N___members__;
PyObject* S_SHORT;
PyObject* S_LONG;
PyObject* S_order_fmt;
PyObject* N_format;

// The fifteen fields, in the order a bare order creates them.
enum Field {
    // The numbering is a contract: field_names, K and the positional value array in
    // Order_from_create are all laid out by it. A field added or moved here has to be added or
    // moved there too.
    F_ORDER_ID,
    F_SECONDARY_ORDER_ID,
    F_CALENDAR_DT,
    F_TRADING_DT,
    F_QUANTITY,
    F_ORDER_BOOK_ID,
    F_SIDE,
    F_POSITION_EFFECT,
    F_MESSAGE,
    F_FILLED_QUANTITY,
    F_STATUS,
    F_FROZEN_PRICE,
    F_TYPE,
    F_AVG_PRICE,
    F_TRANSACTION_COST,
    NFIELDS
};
// Parallel to Field: the name at index i is the attribute in which field i is stored.
const char* const field_names[NFIELDS] = {
    "_order_id",  "_secondary_order_id", "_calendar_dt", "_trading_dt",   "_quantity",
    "_order_book_id", "_side",           "_position_effect", "_message",  "_filled_quantity",
    "_status",    "_frozen_price",       "_type",        "_avg_price",    "_transaction_cost",
};
// Attribute keys indexed by Field, filled from FIELDS at load. The helpers field and set go
// through them.
PyObject* K[NFIELDS];
const cv::FieldSet* FIELDS;

// Snapshot keys, in get_state order.
enum SKey {
    // Not interchangeable with Field: here the order book id comes before the quantity and the
    // transaction cost before the average price, the reverse of Field in both cases. SKey
    // therefore indexes SK alone, and Field indexes K.
    S_ORDER_ID,
    S_SECONDARY_ORDER_ID,
    S_CALENDAR_DT,
    S_TRADING_DT,
    S_ORDER_BOOK_ID,
    S_QUANTITY,
    S_SIDE,
    S_POSITION_EFFECT,
    S_MESSAGE,
    S_FILLED_QUANTITY,
    S_STATUS,
    S_FROZEN_PRICE,
    S_TYPE,
    S_TRANSACTION_COST,
    S_AVG_PRICE,
    NSKEYS
};
// Parallel to SKey. These strings are the keys of saved snapshots, so changing one makes set_state
// unable to find that entry in a snapshot taken earlier.
const char* const skey_names[NSKEYS] = {
    "order_id",      "secondary_order_id", "calendar_dt",     "trading_dt", "order_book_id",
    "quantity",      "side",               "position_effect", "message",    "filled_quantity",
    "status",        "frozen_price",       "type",            "transaction_cost", "avg_price",
};
PyObject* SK[NSKEYS];

// Display keys of __repr__.
const char* const rkey_names[] = {"id",          "symbol",        "created", "order_type",       "limit_price",
                                  "amount",      "filled_amount", "type",    "transaction_cost", "avg_price",
                                  "status",      "datetime",      "offset_flag"};
// Same length and order as rkey_names; Order_repr addresses the entries by number, 0 to 12.
PyObject* RK[13];

// --- small helpers ---------------------------------------------------------------

inline py::object attr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
// Reads of properties (ours and the trade's): mostly C getters.
inline py::object prop(PyObject* o, PyObject* name) { return cv::own(cv::getattr_fast(o, name)); }
// Reads the stored underscored field directly, whereas prop looks up the public name and so sees a
// property that a subclass has overridden. Choosing between the two decides whether such an
// override has an effect.
inline py::object field(PyObject* self, Field f) { return cv::own(cv::get_field_new(self, K[f])); }
inline void set(PyObject* self, Field f, PyObject* v) { cv::chk(cv::set_field(self, K[f], v)); }
// `a == b` as an `if` test reads it: the comparison's result, then its truth.
inline bool eq_true(PyObject* a, PyObject* b) {
    py::object r = cv::own(PyObject_RichCompare(a, b, Py_EQ));
    return cv::truthy(r.ptr());
}

// --- order styles ------------------------------------------------------------------

PyObject* OrderStyle_get_limit_price(PyObject*, PyObject*) {
    // The base style has no price of its own; subclasses have to override this.
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

// None means that there is no limit. Order_from_create does not call this: it asks a style for its
// price only when the style is a LimitOrder.
PyObject* MarketOrder_get_limit_price(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* LimitOrder_init(PyObject* self, const cv::Args& a) {
    // Follows Python's float(): 10 and "10" both become 10.0, and a value that cannot be converted
    // raises here, before an order exists.
    py::object f = cv::own(PyNumber_Float(a[0]));
    cv::chk(cv::set_field(self, N_limit_price, f.ptr()));
    Py_RETURN_NONE;
}

PyObject* LimitOrder_get_limit_price(PyObject* self, PyObject*) { return cv::get_field_new(self, N_limit_price); }

PyObject* cal_style(PyObject*, const cv::Args& a) {
    PyObject* price = a[0];
    PyObject* style = a[1];
    // With neither argument given the result is a new market style.
    if (price == Py_None && style == Py_None) return PyObject_CallNoArgs(MarketOrder);
    // A style that is given wins and price is then ignored, even if it is set. Something that is
    // not an OrderStyle raises RuntimeError instead of being taken for a price.
    if (style != Py_None) {
        int is = PyObject_IsInstance(style, OrderStyle);
        // PyObject_IsInstance answers -1 when the check itself raised, so this has to be tested
        // before the answer is used as a truth value.
        if (is < 0) return nullptr;
        if (is) return Py_NewRef(style);
        PyErr_SetNone(PyExc_RuntimeError);
        return nullptr;
    }
    // The price argument may itself carry a style, which is returned as it is. Otherwise it is
    // taken as a number: cal_style(10, None) gives a LimitOrder whose limit price is 10.0.
    int is = PyObject_IsInstance(price, OrderStyle);
    if (is < 0) return nullptr;
    if (is) return Py_NewRef(price);
    return PyObject_CallOneArg(LimitOrder, price);
}

// --- Order: creation and ids -------------------------------------------------------

int Order_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // A bare Order() has every field present but None. Order_from_create's general path and
    // set_state both start from such an object and fill it in.
    return FIELDS->init_all_none(self, args, kwargs);
}

PyObject* Order_order_id_gen(PyObject* cls, const cv::Args&) {
    // Works on cls and its _order_id_gen attribute, with id_gen handed over as the generator
    // factory. Order_from_create's short path makes the identical call without going through
    // Python.
    return cv::next_class_id(cls, N__order_id_gen, id_gen);
}


// There are two routes to the same order: a short one that builds the instance from an array of
// values, and a general one that calls the class and sets the fields one by one. A change to a
// starting value has to be made in both.
PyObject* Order_from_create(PyObject* cls, const cv::Args& a) {
    PyObject* order_book_id = a[0];
    PyObject* quantity = a[1];
    PyObject* side = a[2];
    PyObject* style = a[3];
    PyObject* position_effect = a[4];
    py::object env = cv::own((*get_environment)());
    // The short path would skip a subclass's own __init__ or order_id_gen, so it is taken only if
    // cls still uses Order_init and the original order_id_gen descriptor.
    if (cv::plain_construction(cls, Order_init, N_order_id_gen, order_id_gen_descr)) {
        py::object oid = cv::own(cv::next_class_id(cls, N__order_id_gen, id_gen));
        py::object cal = attr(env.ptr(), N_calendar_dt);
        py::object trd = attr(env.ptr(), N_trading_dt);
        int limit = cv::chk(PyObject_IsInstance(style, LimitOrder));
        // A limit order freezes the price its style reports, and another style freezes 0.0. The
        // method is called by name, so a LimitOrder subclass can compute its own price.
        py::object frozen = limit ? cv::own(PyObject_CallMethodNoArgs(style, N_get_limit_price))
                                  : cv::borrow(float_zero);
        // The positions must follow Field exactly. The None in second place is the secondary order
        // id, and the two closing zeros are the average price and the transaction cost.
        PyObject* vals[NFIELDS] = {oid.ptr(), Py_None,      cal.ptr(),      trd.ptr(), quantity,
                                   order_book_id, side,     position_effect, empty_str, int_zero,
                                   ST_PENDING_NEW, frozen.ptr(), limit ? TYPE_LIMIT : TYPE_MARKET, int_zero, int_zero};
        return FIELDS->new_instance(reinterpret_cast<PyTypeObject*>(cls), vals);
    }
    // General path: the class is called without arguments, so a subclass's __init__ must accept
    // that. The secondary order id is not set below and keeps what the constructor gave it.
    py::object order = cv::own(PyObject_CallNoArgs(cls));
    PyObject* o = order.ptr();
    set(o, F_ORDER_ID, cv::own(PyObject_CallMethodNoArgs(o, N_order_id_gen)).ptr());
    set(o, F_CALENDAR_DT, attr(env.ptr(), N_calendar_dt).ptr());
    set(o, F_TRADING_DT, attr(env.ptr(), N_trading_dt).ptr());
    set(o, F_QUANTITY, quantity);
    set(o, F_ORDER_BOOK_ID, order_book_id);
    set(o, F_SIDE, side);
    set(o, F_POSITION_EFFECT, position_effect);
    set(o, F_MESSAGE, empty_str);
    set(o, F_FILLED_QUANTITY, int_zero);
    set(o, F_STATUS, ST_PENDING_NEW);
    // Repeats the choice made on the short path: frozen price and type are set together, so that a
    // LIMIT type goes with the style's price and a MARKET type with 0.0.
    if (cv::chk(PyObject_IsInstance(style, LimitOrder))) {
        set(o, F_FROZEN_PRICE, cv::own(PyObject_CallMethodNoArgs(style, N_get_limit_price)).ptr());
        set(o, F_TYPE, TYPE_LIMIT);
    } else {
        set(o, F_FROZEN_PRICE, float_zero);
        set(o, F_TYPE, TYPE_MARKET);
    }
    set(o, F_AVG_PRICE, int_zero);
    set(o, F_TRANSACTION_COST, int_zero);
    return order.release().ptr();
}

// --- Order: statuses -----------------------------------------------------------------

PyObject* Order_is_final(PyObject* self, PyObject*) {
    // This method is registered as a plain function pointer that Python calls directly, so a C++
    // exception thrown by a helper must not leave it. The CV_TRY and CV_CATCH pair ends it in a
    // null return; the functions handed to def as template arguments do without the pair.
    CV_TRY
    py::object status = field(self, F_STATUS);
    // `s != A and s != B and s != C`: the last comparison evaluated is the result.
    PyObject* open[] = {ST_PENDING_NEW, ST_ACTIVE, ST_PENDING_CANCEL};
    py::object r;
    // For an ACTIVE order the first comparison is true, the second false, and the loop stops with
    // False. A FILLED order passes all three and returns True. The None status of a bare order
    // differs from all three as well, so such an order counts as final.
    for (PyObject* st : open) {
        r = cv::own(PyObject_RichCompare(status.ptr(), st, Py_NE));
        if (!cv::truthy(r.ptr())) break;
    }
    return r.release().ptr();
    CV_CATCH(nullptr)
}

bool is_final(PyObject* self) {
    // Called through Python rather than as Order_is_final, so a subclass's is_final also governs
    // the status changes below.
    py::object r = cv::own(PyObject_CallMethodNoArgs(self, N_is_final));
    return cv::truthy(r.ptr());
}

PyObject* Order_is_active(PyObject* self, PyObject*) {
    CV_TRY
    py::object status = prop(self, N_status);
    // Hands back the comparison's own result. The status is read through the public property, so
    // an overridden status is respected here.
    return PyObject_RichCompare(status.ptr(), ST_ACTIVE, Py_EQ);
    CV_CATCH(nullptr)
}

PyObject* Order_active(PyObject* self, PyObject*) {
    // Unconditional: the status is overwritten whatever it was, without asking is_final. The
    // return code is tested by hand because this function has no CV_TRY block.
    if (cv::set_field(self, K[F_STATUS], ST_ACTIVE) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Order_set_pending_cancel(PyObject* self, PyObject*) {
    CV_TRY
    if (!is_final(self)) set(self, F_STATUS, ST_PENDING_CANCEL);
    // On a final order the request changes nothing and still returns None, so a caller has to read
    // the status to learn whether it took effect.
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

void warn(PyObject* reason) { cv::own(PyObject_CallMethodOneArg(user_system_log, N_warn, reason)); }

PyObject* Order_mark_rejected(PyObject* self, const cv::Args& a) {
    PyObject* reason = a[0];
    // A final order keeps its first outcome: a later rejection changes neither message nor status
    // and logs nothing.
    if (!is_final(self)) {
        set(self, F_MESSAGE, reason);
        set(self, F_STATUS, ST_REJECTED);
        // Comes last, so message and status are already stored if the logger raises, and code
        // reached through the log call sees a rejected order.
        warn(reason);
    }
    Py_RETURN_NONE;
}

PyObject* Order_mark_cancelled(PyObject* self, const cv::Args& a) {
    if (!is_final(self)) {
        set(self, F_MESSAGE, a[0]);
        set(self, F_STATUS, ST_CANCELLED);
        // The second argument is user_warn, True by default. Passing a false value still cancels
        // the order and stores the reason, but leaves the user log silent.
        if (cv::truthy(a[1])) warn(a[0]);
    }
    Py_RETURN_NONE;
}

// Books one trade on the order. All new sums are worked out in locals first, then stored, and the
// status is decided from what has been stored.
PyObject* Order_fill(PyObject* self, const cv::Args& a) {
    PyObject* trade = a[0];
    set(self, F_TRADING_DT, prop(trade, N_trading_datetime).ptr());
    py::object q = prop(trade, N_last_quantity);
    // Follows Python's assert, so the overfill check runs only while assertions are enabled. With
    // a quantity of 100 and 60 already filled, a trade of 50 makes 110 and raises AssertionError
    // before filled quantity, average price or cost is stored.
    if (cv::assertions_enabled()) {
        py::object filled = prop(self, N_filled_quantity);
        py::object total = cv::add(filled.ptr(), q.ptr());
        py::object quantity = prop(self, N_quantity);
        py::object ok = cv::own(PyObject_RichCompare(total.ptr(), quantity.ptr(), Py_LE));
        if (!cv::truthy(ok.ptr())) {
            PyErr_SetNone(PyExc_AssertionError);
            return nullptr;
        }
    }
    py::object old_filled = field(self, F_FILLED_QUANTITY);
    py::object new_filled = cv::add(old_filled.ptr(), q.ptr());
    py::object old_avg = field(self, F_AVG_PRICE);
    py::object price = prop(trade, N_last_price);
    // Weights the average by quantity: 100 filled at 10.0 and a trade of 200 at 13.0 give (1000 +
    // 2600) / 300 = 12.0. On the first fill the old part is 0 * 0, so the average is simply the
    // trade's price.
    py::object turnover = cv::add(cv::mul(old_avg.ptr(), old_filled.ptr()).ptr(), cv::mul(price.ptr(), q.ptr()).ptr());
    // The divisor already includes this trade, so the new total must not be zero.
    py::object avg = cv::truediv(turnover.ptr(), new_filled.ptr());
    py::object cost = field(self, F_TRANSACTION_COST);
    py::object commission = prop(trade, N_commission);
    py::object tax = prop(trade, N_tax);
    py::object charge = cv::add(commission.ptr(), tax.ptr());
    // Commission and tax are summed first and then added to what earlier fills have cost. After a
    // cost of 5.0, a trade with 3.0 commission and 1.0 tax brings the total to 9.0.
    cost = cv::iadd(cost.ptr(), charge.ptr());
    // Stored only once every read of the trade has succeeded, so a trade that
    // lacks an attribute leaves the order's sums as they were.
    set(self, F_AVG_PRICE, avg.ptr());
    set(self, F_TRANSACTION_COST, cost.ptr());
    set(self, F_FILLED_QUANTITY, new_filled.ptr());
    // Has to follow the store of the filled quantity, because the property subtracts that field
    // from the order's quantity. An order for 100 that now has 100 filled yields 0 and becomes
    // FILLED; with 60 filled it yields 40 and keeps its status.
    py::object unfilled = prop(self, N_unfilled_quantity);
    if (eq_true(unfilled.ptr(), int_zero)) set(self, F_STATUS, ST_FILLED);
    Py_RETURN_NONE;
}

PyObject* Order_set_frozen_price(PyObject* self, const cv::Args& a) {
    // Also changes what limit_price reports for an order whose type is not MARKET, since that
    // property returns this field.
    cv::chk(cv::set_field(self, K[F_FROZEN_PRICE], a[0]));
    Py_RETURN_NONE;
}

PyObject* Order_set_secondary_order_id(PyObject* self, const cv::Args& a) {
    // Stored as text whatever type comes in: 123 is kept as "123".
    py::object s = cv::own(PyObject_Str(a[0]));
    cv::chk(cv::set_field(self, K[F_SECONDARY_ORDER_ID], s.ptr()));
    Py_RETURN_NONE;
}

// --- Order: computed properties ------------------------------------------------------

PyObject* Order_unfilled_quantity(PyObject* self, void*) {
    CV_TRY
    py::object q = field(self, F_QUANTITY);
    py::object f = field(self, F_FILLED_QUANTITY);
    // Computed on every read rather than stored, so it cannot drift from the two fields. On a bare
    // order both are None and the subtraction raises TypeError.
    return PyNumber_Subtract(q.ptr(), f.ptr());
    CV_CATCH(nullptr)
}

PyObject* Order_limit_price(PyObject* self, void*) {
    CV_TRY
    py::object type = prop(self, N_type);
    // A market order reports the integer 0, whatever its frozen price is. Any other type reports
    // the frozen price, which set_frozen_price may have changed since creation.
    if (eq_true(type.ptr(), TYPE_MARKET)) return Py_NewRef(int_zero);
    return cv::get_field_new(self, K[F_FROZEN_PRICE]);
    CV_CATCH(nullptr)
}

// --- Order: display and export ---------------------------------------------------------

py::object enum_to_str_via(PyObject* self, PyObject* v) {
    // Called through self so that a subclass can replace _enum_to_str for both repr and get_state.
    return cv::own(PyObject_CallMethodOneArg(self, N__enum_to_str, v));
}

PyObject* Order_repr(PyObject* self) {
    CV_TRY
    py::object d = cv::own(PyDict_New());
    // The dictionary takes its own reference to each value, so the temporaries passed in may be
    // destroyed as soon as the call returns. The numbers used below are positions in RK.
    auto put = [&](int i, PyObject* v) { cv::chk(PyDict_SetItem(d.ptr(), RK[i], v)); };
    put(0, field(self, F_ORDER_ID).ptr());
    put(1, prop(self, N_symbol).ptr());
    put(2, prop(self, N_created).ptr());
    py::object side = field(self, F_SIDE);
    // SELL is shown as SHORT, and any other side as LONG.
    put(3, eq_true(side.ptr(), SIDE_SELL) ? S_SHORT : S_LONG);
    put(4, prop(self, N_limit_price).ptr());
    put(5, prop(self, N_amount).ptr());
    put(6, prop(self, N_filled_amount).ptr());
    put(7, prop(self, N_type).ptr());
    put(8, field(self, F_TRANSACTION_COST).ptr());
    put(9, prop(self, N_avg_price).ptr());
    put(10, prop(self, N_status).ptr());
    put(11, prop(self, N_datetime).ptr());
    py::object pe = field(self, F_POSITION_EFFECT);
    // The position effect may be None, which is shown as it is because there is no enumeration
    // member to convert.
    put(12, pe.ptr() == Py_None ? Py_None : enum_to_str_via(self, pe.ptr()).ptr());
    // Formats the whole dictionary into the single placeholder, so the text is "Order(" followed
    // by the dictionary's own form and ")".
    return PyObject_CallMethodOneArg(S_order_fmt, N_format, d.ptr());
    CV_CATCH(nullptr)
}

PyObject* Order_simple_object(PyObject* self, PyObject*) { return PyObject_CallOneArg(properties, self); }

// --- Order: snapshot ---------------------------------------------------------------------

PyObject* Order_get_state(PyObject* self, PyObject*) {
    CV_TRY
    py::object d = cv::own(_PyDict_NewPresized(NSKEYS));
    // Entries are inserted in SKey order, and a Python dictionary keeps that order when it is
    // iterated.
    auto put = [&](SKey k, PyObject* v) { cv::chk(PyDict_SetItem(d.ptr(), SK[k], v)); };
    put(S_ORDER_ID, field(self, F_ORDER_ID).ptr());
    put(S_SECONDARY_ORDER_ID, field(self, F_SECONDARY_ORDER_ID).ptr());
    put(S_CALENDAR_DT, field(self, F_CALENDAR_DT).ptr());
    put(S_TRADING_DT, field(self, F_TRADING_DT).ptr());
    put(S_ORDER_BOOK_ID, field(self, F_ORDER_BOOK_ID).ptr());
    put(S_QUANTITY, field(self, F_QUANTITY).ptr());
    // Side, status, type and a position effect that is not None are saved as strings and turned
    // back into members by set_state. The remaining values go in as they are, the two dates as
    // objects, so a text format needs its own step for them.
    put(S_SIDE, enum_to_str_via(self, field(self, F_SIDE).ptr()).ptr());
    py::object pe = field(self, F_POSITION_EFFECT);
    // The temporary string lives until the end of this whole statement, so the pointer taken from
    // it is still valid while put stores it.
    put(S_POSITION_EFFECT, pe.ptr() == Py_None ? Py_None : enum_to_str_via(self, pe.ptr()).ptr());
    put(S_MESSAGE, field(self, F_MESSAGE).ptr());
    put(S_FILLED_QUANTITY, field(self, F_FILLED_QUANTITY).ptr());
    put(S_STATUS, enum_to_str_via(self, field(self, F_STATUS).ptr()).ptr());
    put(S_FROZEN_PRICE, field(self, F_FROZEN_PRICE).ptr());
    put(S_TYPE, enum_to_str_via(self, field(self, F_TYPE).ptr()).ptr());
    put(S_TRANSACTION_COST, field(self, F_TRANSACTION_COST).ptr());
    put(S_AVG_PRICE, field(self, F_AVG_PRICE).ptr());
    return d.release().ptr();
    CV_CATCH(nullptr)
}

// Reverses get_state on an existing order. Every key except secondary_order_id is required, and
// the position effect must be there even if its value is None.
PyObject* Order_set_state(PyObject* self, const cv::Args& a) {
    PyObject* d = a[0];
    auto item = [&](SKey k) { return cv::own(PyObject_GetItem(d, SK[k])); };
    // Looks up the saved string in the given enumeration through self's _str_to_enum, so an
    // override of that method applies here too.
    auto to_enum = [&](PyObject* enum_class, SKey k) {
        py::object s = item(k);
        return cv::own(PyObject_CallMethodObjArgs(self, N__str_to_enum, enum_class, s.ptr(), nullptr));
    };
    set(self, F_ORDER_ID, item(S_ORDER_ID).ptr());
    // The one optional key: if the snapshot lacks it, the order keeps the secondary id it already
    // has.
    if (cv::chk(PySequence_Contains(d, SK[S_SECONDARY_ORDER_ID])))
        set(self, F_SECONDARY_ORDER_ID, item(S_SECONDARY_ORDER_ID).ptr());
    set(self, F_CALENDAR_DT, item(S_CALENDAR_DT).ptr());
    set(self, F_TRADING_DT, item(S_TRADING_DT).ptr());
    set(self, F_ORDER_BOOK_ID, item(S_ORDER_BOOK_ID).ptr());
    set(self, F_QUANTITY, item(S_QUANTITY).ptr());
    set(self, F_SIDE, to_enum(SIDE, S_SIDE).ptr());
    // Handled apart from to_enum because None is a legal value here; it is restored as None
    // instead of being looked up as a member name.
    py::object pe = item(S_POSITION_EFFECT);
    if (pe.ptr() == Py_None)
        set(self, F_POSITION_EFFECT, Py_None);
    else
        set(self, F_POSITION_EFFECT,
            cv::own(PyObject_CallMethodObjArgs(self, N__str_to_enum, POSITION_EFFECT, pe.ptr(), nullptr)).ptr());
    set(self, F_MESSAGE, item(S_MESSAGE).ptr());
    set(self, F_FILLED_QUANTITY, item(S_FILLED_QUANTITY).ptr());
    set(self, F_STATUS, to_enum(ORDER_STATUS, S_STATUS).ptr());
    set(self, F_FROZEN_PRICE, item(S_FROZEN_PRICE).ptr());
    set(self, F_TYPE, to_enum(ORDER_TYPE, S_TYPE).ptr());
    set(self, F_TRANSACTION_COST, item(S_TRANSACTION_COST).ptr());
    set(self, F_AVG_PRICE, item(S_AVG_PRICE).ptr());
    Py_RETURN_NONE;
}

// Takes the member's name attribute, which Order_str_to_enum can find again in __members__.
PyObject* Order_enum_to_str(PyObject*, const cv::Args& a) { return PyObject_GetAttr(a[0], N_name); }

PyObject* Order_str_to_enum(PyObject*, const cv::Args& a) {
    // The string is looked up as a member name, not as a member's value, and an unknown name makes
    // the lookup fail instead of giving a default.
    py::object members = cv::own(PyObject_GetAttr(a[0], N___members__));
    return PyObject_GetItem(members.ptr(), a[1]);
}

// --- load ----------------------------------------------------------------------------------

using cv::keep;

// Fills the globals that the functions above use without checking them, so it has to finish before
// any class of this module is used.
void load_names() {
    ORDER_STATUS = keep(cv::import_from("ltengine.const", "ORDER_STATUS"));
    ORDER_TYPE = keep(cv::import_from("ltengine.const", "ORDER_TYPE"));
    SIDE = keep(cv::import_from("ltengine.const", "SIDE"));
    POSITION_EFFECT = keep(cv::import_from("ltengine.const", "POSITION_EFFECT"));
    id_gen = keep(cv::import_from("ltengine.utils", "id_gen"));
    properties = keep(cv::import_from("ltengine.utils.repr", "properties"));
    user_system_log = keep(cv::import_from("ltengine.utils.logger", "user_system_log"));
    Environment = keep(cv::import_from("ltengine.environment", "Environment"));
    get_environment = new cv::ClassMethodCall(Environment, "get_instance");
    // Members are fixed once their enumeration exists.
    auto member = [](PyObject* e, const char* n) { return keep(cv::own(PyObject_GetAttrString(e, n))); };
    // The members are read from the enumerations imported above, so those imports have to come
    // first.
    ST_PENDING_NEW = member(ORDER_STATUS, "PENDING_NEW");
    ST_ACTIVE = member(ORDER_STATUS, "ACTIVE");
    ST_PENDING_CANCEL = member(ORDER_STATUS, "PENDING_CANCEL");
    ST_CANCELLED = member(ORDER_STATUS, "CANCELLED");
    ST_REJECTED = member(ORDER_STATUS, "REJECTED");
    ST_FILLED = member(ORDER_STATUS, "FILLED");
    TYPE_MARKET = member(ORDER_TYPE, "MARKET");
    TYPE_LIMIT = member(ORDER_TYPE, "LIMIT");
    SIDE_SELL = member(SIDE, "SELL");

    float_zero = cv::chk(PyFloat_FromDouble(0.0));
    int_zero = cv::chk(PyLong_FromLong(0));
    empty_str = cv::chk(PyUnicode_FromString(""));

    // K is taken from this set, so that single-field access and whole-instance construction work
    // with the same keys. FIELDS must therefore exist before the loop below.
    FIELDS = new cv::FieldSet(field_names, NFIELDS);
    for (int i = 0; i < NFIELDS; ++i) K[i] = FIELDS->key(i);
    for (int i = 0; i < NSKEYS; ++i) SK[i] = cv::intern(skey_names[i]);
    // The bound has to match the length of both RK and rkey_names.
    for (int i = 0; i < 13; ++i) RK[i] = cv::intern(rkey_names[i]);
    N_calendar_dt = cv::intern("calendar_dt");
    N_trading_dt = cv::intern("trading_dt");
    N_order_id_gen = cv::intern("order_id_gen");
    N__order_id_gen = cv::intern("_order_id_gen");
    N_get_limit_price = cv::intern("get_limit_price");
    N_limit_price = cv::intern("limit_price");
    N_is_final = cv::intern("is_final");
    N_warn = cv::intern("warn");
    N_status = cv::intern("status");
    N_type = cv::intern("type");
    N_quantity = cv::intern("quantity");
    N_filled_quantity = cv::intern("filled_quantity");
    N_unfilled_quantity = cv::intern("unfilled_quantity");
    N_trading_datetime = cv::intern("trading_datetime");
    N_last_quantity = cv::intern("last_quantity");
    N_last_price = cv::intern("last_price");
    N_commission = cv::intern("commission");
    N_tax = cv::intern("tax");
    N_symbol = cv::intern("symbol");
    N_created = cv::intern("created");
    N_amount = cv::intern("amount");
    N_filled_amount = cv::intern("filled_amount");
    N_avg_price = cv::intern("avg_price");
    N_datetime = cv::intern("datetime");
    N__enum_to_str = cv::intern("_enum_to_str");
    N__str_to_enum = cv::intern("_str_to_enum");
    N_name = cv::intern("name");
    N___members__ = cv::intern("__members__");
    S_SHORT = cv::intern("SHORT");
    S_LONG = cv::intern("LONG");
    S_order_fmt = cv::intern("Order({})");
    N_format = cv::intern("format");
}

}  // namespace

CV_MODULE(order, m) {
    // Comes first because the class definitions below already need TYPE_MARKET and TYPE_LIMIT, and
    // the descriptor lookup at the end needs N_order_id_gen.
    load_names();

    py::object style = cv::ClassDef("OrderStyle")
                           .method_noargs("get_limit_price", OrderStyle_get_limit_price, nullptr, "($self)")
                           .build(m);
    // The global is what cal_style tests against, while the local object serves as the base of the
    // two styles below.
    OrderStyle = keep(style);
    m.attr("OrderStyle") = style;

    // The __repr__ attribute is taken from the enumeration member and is already bound to it.
    // Python does not bind it again to the style, so the repr of a MarketOrder is that of the
    // MARKET member.
    py::object market = cv::ClassDef("MarketOrder")
                            .base(style)
                            .method_noargs("get_limit_price", MarketOrder_get_limit_price, nullptr, "($self)")
                            .attr("__repr__", cv::own(PyObject_GetAttrString(TYPE_MARKET, "__repr__")))
                            .build(m);
    MarketOrder = keep(market);
    m.attr("MarketOrder") = market;

    py::object limit = cv::ClassDef("LimitOrder")
                           .base(style)
                           .init<LimitOrder_init>("(limit_price)")
                           .method_noargs("get_limit_price", LimitOrder_get_limit_price, nullptr, "($self)")
                           .attr("__repr__", cv::own(PyObject_GetAttrString(TYPE_LIMIT, "__repr__")))
                           .build(m);
    // Order_from_create decides by this class whether an order is a limit order, so subclasses of
    // LimitOrder count as limit orders too.
    LimitOrder = keep(limit);
    m.attr("LimitOrder") = limit;

    cv::def_function<cal_style>(m, "cal_style", "(price, style)");

    // The field entries map public names to stored fields, and several share one: amount and
    // quantity, symbol and order_book_id, order_type and side. Note that order_type is the side,
    // while type is the order type. The datetime entry reads _trading_dt, which fill replaces with
    // the trade's time, whereas created keeps the calendar time taken at creation.
    py::object order =
        cv::ClassDef("Order")
            .signature("()")
            .slot("__init__", Py_tp_init, reinterpret_cast<void*>(Order_init))
            .def_classmethod<Order_from_create>("__from_create__",
                                                "($cls, order_book_id, quantity, side, style, position_effect)")
            .def_classmethod<Order_order_id_gen>("order_id_gen", "($cls)")
            .method_noargs("is_final", Order_is_final, nullptr, "($self)")
            .method_noargs("is_active", Order_is_active, nullptr, "($self)")
            .method_noargs("active", Order_active, nullptr, "($self)")
            .method_noargs("set_pending_cancel", Order_set_pending_cancel, nullptr, "($self)")
            .def<Order_mark_rejected>("mark_rejected", "($self, reject_reason)")
            .def<Order_mark_cancelled>("mark_cancelled", "($self, cancelled_reason, user_warn=True)")
            .def<Order_fill>("fill", "($self, trade)")
            .def<Order_set_frozen_price>("set_frozen_price", "($self, value)")
            .def<Order_set_secondary_order_id>("set_secondary_order_id", "($self, secondary_order_id)")
            .field("order_id", "_order_id", DOC("[int] 唯一标识订单的id"))
            .field("secondary_order_id", "_secondary_order_id", DOC("[str] 实盘交易中交易所产生的订单ID"))
            .field("datetime", "_trading_dt", DOC("[datetime.datetime] 订单的交易日期（对应期货夜盘）"))
            .field("created", "_calendar_dt", DOC("[datetime.datetime] 订单创建时间"))
            .field("amount", "_quantity", DOC("[int] 订单数量"))
            .field("quantity", "_quantity")
            .property("unfilled_quantity", Order_unfilled_quantity, DOC("[int] 订单未成交数量"))
            .field("symbol", "_order_book_id", DOC("[str] 合约代码"))
            .field("order_book_id", "_order_book_id")
            .field("order_type", "_side", DOC("[SIDE] 订单方向"))
            .field("side", "_side")
            .field("offset_flag", "_position_effect", DOC("[POSITION_EFFECT] 订单开平（期货专用）"))
            .field("message", "_message", DOC("[str] 信息。比如拒单时候此处会提示拒单原因"))
            .field("filled_amount", "_filled_quantity", DOC("[int] 订单已成交数量"))
            .field("filled_quantity", "_filled_quantity", DOC("[int] 订单已成交数量"))
            .field("status", "_status", DOC("[ORDER_STATUS] 订单状态"))
            .property("limit_price", Order_limit_price,
                      DOC("[float] 订单价格，只有在订单类型为'限价单'的时候才有意义"))
            .field("type", "_type", DOC("[ORDER_TYPE] 订单类型"))
            .field("avg_price", "_avg_price", DOC("[float] 成交均价"))
            .field("transaction_cost", "_transaction_cost", DOC("[float] 费用"))
            .field("frozen_price", "_frozen_price", DOC("[float] 冻结价格"))
            .slot("__repr__", Py_tp_repr, reinterpret_cast<void*>(Order_repr))
            .method_noargs("__simple_object__", Order_simple_object, nullptr, "($self)")
            .method_noargs("get_state", Order_get_state, nullptr, "($self)")
            .def<Order_set_state>("set_state", "($self, d)")
            .def_staticmethod<Order_enum_to_str>("_enum_to_str", "(v)")
            .def_staticmethod<Order_str_to_enum>("_str_to_enum", "(enum_class, s)")
            .build(m);
    Order = keep(order);
    // Read from the type's own dictionary because ordinary attribute access would bind the
    // classmethod and return a different object, not the descriptor that plain_construction is
    // given for its check.
    order_id_gen_descr = cv::chk(
        PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(Order)->tp_dict, N_order_id_gen));
    // PyDict_GetItemWithError returns a borrowed reference; the global needs its own so that the
    // descriptor survives if someone replaces order_id_gen on the class.
    Py_INCREF(order_id_gen_descr);
    m.attr("Order") = order;
}
