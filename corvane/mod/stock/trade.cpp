// corvane.mod.stock.trade: the record of one fill, created by the framework
// for each execution and read by orders, deciders and the result stream.
#include "cv/cv.hpp"
#include "cv/calls.hpp"
#include "cv/fastattr.hpp"
#include "cv/fieldset.hpp"
#include "cv/idgen.hpp"

namespace py = pybind11;

namespace {

// --- framework names, imported once at load ------------------------------------------

PyObject* Environment;
// Built once in load_names from the imported class and the method name. Both users,
// Trade_from_create and Trade_output_json, call through it each time, so the environment itself is
// not cached here.
const cv::ClassMethodCall* get_environment;  // Environment.get_instance()
PyObject* id_gen;
PyObject* property_repr;
PyObject* properties;

PyObject* Trade;
// The classmethod descriptor `trade_id_gen` as built, to call it directly
// while nobody has replaced it.
PyObject* trade_id_gen_descr;

// Shared operands: 1 and -1 serve as the sign of a trade, 2 as the digit count passed to round.
PyObject* int_one;
PyObject* int_minus_one;
PyObject* int_two;

// Names imported at each output_json call.
PyObject* M_const;
PyObject* M_model;
PyObject* N_SIDE;
PyObject* N_INST_TYPE_IN_FUTURE_ACCOUNT;
PyObject* N_INST_TYPE_IN_OPTION_ACCOUNT;

PyObject* N_calendar_dt;
PyObject* N_trading_dt;
PyObject* N_trade_id_gen;
PyObject* N__trade_id_gen;
PyObject* N_BUY;
PyObject* N_side;
PyObject* N_last_quantity;
PyObject* N_last_price;
PyObject* N_trading_datetime;
PyObject* N_exec_id;
PyObject* N_order_book_id;
PyObject* N_commission;
PyObject* N_tax;
PyObject* N_frozen_price;
PyObject* N_data_proxy;
PyObject* N_instruments;
PyObject* N_enum_type;
PyObject* N_broker;
PyObject* N_get_margin_rate;
PyObject* N_contract_multiplier;
PyObject* N_round;

PyObject* S_CUSTOM;
PyObject* S_BUY;
PyObject* S_SALE;
PyObject* S_long;
PyObject* S_short;

// The thirteen fields, in the order a bare trade creates them.
enum Field {
    F_CALENDAR_DT,
    F_TRADING_DT,
    F_PRICE,
    F_AMOUNT,
    F_ORDER_ID,
    F_COMMISSION,
    F_TAX,
    F_TRADE_ID,
    F_CLOSE_TODAY_AMOUNT,
    F_SIDE,
    F_POSITION_EFFECT,
    F_ORDER_BOOK_ID,
    F_FROZEN_PRICE,
    NFIELDS
};
// Must stay in the order of Field, since load_names pairs the two by index. For example F_TAX is
// 6, so "_tax" has to be the seventh string.
const char* const field_names[NFIELDS] = {
    "_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax",
    "_trade_id", "_close_today_amount", "_side", "_position_effect", "_order_book_id", "_frozen_price",
};
PyObject* K[NFIELDS];
const cv::FieldSet* FIELDS;

// Display row keys, in row order.
enum RowKey {
    R_SYMBOL_TY,
    R_DT,
    R_ORDER_ID,
    R_ASSET_CODE,
    R_TRADE_PRICE,
    R_COMMISSIONS,
    R_TRADE_AMOUNT,
    R_TRADE_VALUE,
    R_OPERATION_TYPE,
    R_COST,
    R_MARGIN,
    // The margin key has to stay last: R_MARGIN, which is 10, doubles as the number of keys in ROW
    // and as the size of the value array in Trade_output_json.
    NRKEYS
};
const char* const row_key_names[NRKEYS] = {
    "symbol_ty",   "dt",           "order_id",       "asset_code", "trade_price", "commissions",
    "trade_amount", "trade_value", "operation_type", "cost",       "margin",
};
PyObject* RK[NRKEYS];
const cv::FieldSet* ROW;  // the ten keys every row has

// --- small helpers -------------------------------------------------------------------

inline py::object attr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
// Reads of the trade's own properties: mostly C getters.
inline py::object prop(PyObject* o, PyObject* name) { return cv::own(cv::getattr_fast(o, name)); }
inline void set(PyObject* self, Field f, PyObject* v) { cv::chk(cv::set_field(self, K[f], v)); }

// --- Trade: creation and ids ---------------------------------------------------------

int Trade_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Trade_from_create hands this same function to cv::plain_construction, so a change in how a
    // bare trade is set up must also be reflected in the branch there that does not call the
    // class.
    return FIELDS->init_all_none(self, args, kwargs);
}

PyObject* Trade_trade_id_gen(PyObject* cls, const cv::Args&) {
    // The first branch of Trade_from_create makes this same call with the same name and generator,
    // so keep the two identical.
    return cv::next_class_id(cls, N__trade_id_gen, id_gen);
}


PyObject* Trade_from_create(PyObject* cls, const cv::Args& a) {
    // Positions follow the signature string registered in CV_MODULE, not the Field order: order_id
    // is argument 0 but field 4. The defaults also live in that string.
    PyObject* order_id = a[0];
    PyObject* price = a[1];
    PyObject* amount = a[2];
    PyObject* side = a[3];
    PyObject* position_effect = a[4];
    PyObject* order_book_id = a[5];
    PyObject* commission = a[6];
    PyObject* tax = a[7];
    PyObject* trade_id = a[8];
    PyObject* close_today_amount = a[9];
    PyObject* frozen_price = a[10];
    py::object env = cv::own((*get_environment)());
    // This branch neither calls the class nor looks up trade_id_gen on it, so it may run only
    // while both still behave as defined here. Subclasses that change either need the longer path
    // below.
    if (cv::plain_construction(cls, Trade_init, N_trade_id_gen, trade_id_gen_descr)) {
        py::object cal = attr(env.ptr(), N_calendar_dt);
        py::object trd = attr(env.ptr(), N_trading_dt);
        // Only None asks for a new id; 0 or an empty string is kept as given. Borrowing takes a
        // reference, so tid owns its value in both cases.
        py::object tid = trade_id != Py_None ? cv::borrow(trade_id)
                                             : cv::own(cv::next_class_id(cls, N__trade_id_gen, id_gen));
        // Values go in Field order, so side lands at index 9 although it is argument 3. The array
        // holds bare pointers; cal, trd and tid keep their objects alive until the instance is
        // made.
        PyObject* vals[NFIELDS] = {cal.ptr(),  trd.ptr(),          price, amount, order_id,        commission,
                                   tax,        tid.ptr(),          close_today_amount, side, position_effect,
                                   order_book_id, frozen_price};
        return FIELDS->new_instance(reinterpret_cast<PyTypeObject*>(cls), vals);
    }
    // Calling the class runs whatever construction a subclass defines, and the stores below then
    // overwrite the thirteen fields.
    py::object trade = cv::own(PyObject_CallNoArgs(cls));
    PyObject* t = trade.ptr();
    set(t, F_CALENDAR_DT, attr(env.ptr(), N_calendar_dt).ptr());
    set(t, F_TRADING_DT, attr(env.ptr(), N_trading_dt).ptr());
    set(t, F_PRICE, price);
    set(t, F_AMOUNT, amount);
    set(t, F_ORDER_ID, order_id);
    set(t, F_COMMISSION, commission);
    set(t, F_TAX, tax);
    // The id is requested through the instance so that an override is honoured. By then the dates,
    // price, amount, order id, commission and tax are stored and readable by it; the later fields
    // are not yet set.
    if (trade_id != Py_None)
        set(t, F_TRADE_ID, trade_id);
    else
        set(t, F_TRADE_ID, cv::own(PyObject_CallMethodNoArgs(t, N_trade_id_gen)).ptr());
    set(t, F_CLOSE_TODAY_AMOUNT, close_today_amount);
    set(t, F_SIDE, side);
    set(t, F_POSITION_EFFECT, position_effect);
    set(t, F_ORDER_BOOK_ID, order_book_id);
    set(t, F_FROZEN_PRICE, frozen_price);
    // Gives the one owned reference to the caller. If a step above throws, the py::object drops
    // the half-filled trade instead.
    return trade.release().ptr();
}

// --- Trade: computed properties and export -------------------------------------------

PyObject* Trade_transaction_cost(PyObject* self, void*) {
    CV_TRY
    py::object tax = cv::own(cv::get_field_new(self, K[F_TAX]));
    // Both operands come from the stored fields, not the public properties, so an overridden tax
    // or commission property does not affect the sum. Tax 1.5 and commission 5.0 give 6.5; None in
    // both raises TypeError.
    py::object commission = cv::own(cv::get_field_new(self, K[F_COMMISSION]));
    return PyNumber_Add(tax.ptr(), commission.ptr());
    CV_CATCH(nullptr)
}

PyObject* Trade_simple_object(PyObject* self, PyObject*) { return PyObject_CallOneArg(properties, self); }

// The interpreter's round(x, 2), looked up as a Python function would.
py::object round2(PyObject* x) {
    PyObject* builtins = PyEval_GetBuiltins();
    // The lookup returns a borrowed reference, and a missing key gives null with no exception set.
    // That is why the error state is checked before NameError is raised, so a real lookup error is
    // not overwritten.
    PyObject* fn = builtins ? PyDict_GetItemWithError(builtins, N_round) : nullptr;
    if (!fn) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, N_round);
        throw py::error_already_set();
    }
    PyObject* argv[] = {x, int_two};
    return cv::own(PyObject_Vectorcall(fn, argv, 2, nullptr));
}

// `from <module> import ...` at call time: the loaded module, or the import.
py::object module_now(PyObject* name) {
    // Null without an exception means the module is not loaded yet, and only then is the import
    // run. Null with an exception is passed on.
    PyObject* mod = PyImport_GetModule(name);
    if (!mod) {
        if (PyErr_Occurred()) throw py::error_already_set();
        // PyImport_Import returns the module named by the full dotted path, not its top-level
        // package, so names can be read from it directly.
        mod = cv::chk(PyImport_Import(name));
    }
    return cv::own(mod);
}

py::object name_from(PyObject* mod, PyObject* module_name, PyObject* name) {
    PyObject* v = PyObject_GetAttr(mod, name);
    if (!v) {
        // Only a missing attribute turns into ImportError, as a Python from-import reports it.
        // Other exceptions raised by the lookup pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%U' from '%U'", name, module_name);
        }
        throw py::error_already_set();
    }
    return cv::own(v);
}

PyObject* Trade_output_json(PyObject* self, PyObject*) {
    CV_TRY
    py::object SIDE = cv::import_from_now(M_const, N_SIDE);
    // Looked up on each call, so a rebinding of the two type collections in that module takes
    // effect on the next export.
    py::object model = module_now(M_model);
    py::object futures = name_from(model.ptr(), M_model, N_INST_TYPE_IN_FUTURE_ACCOUNT);
    py::object options = name_from(model.ptr(), M_model, N_INST_TYPE_IN_OPTION_ACCOUNT);
    py::object env = cv::own((*get_environment)());

    py::object buy = attr(SIDE.ptr(), N_BUY);
    py::object side = prop(self, N_side);
    // A member is equal to itself; only another object needs its __eq__.
    const bool is_buy = cv::eq(side.ptr(), buy.ptr());
    // Any side that does not equal BUY, None included, is treated as a sale from here on.
    PyObject* sign = is_buy ? int_one : int_minus_one;

    py::object qty = prop(self, N_last_quantity);
    // A buy keeps the original quantity object; a sale of 300 becomes -300. The unsigned qty is
    // still needed for the value and margin below.
    py::object signed_qty = is_buy ? qty : cv::mul(qty.ptr(), int_minus_one);
    // Integers stay integers. Floats lose binary noise, so -0.30000000000000004 is exported as
    // -0.3, while later products use the unrounded quantity.
    if (PyFloat_Check(signed_qty.ptr())) signed_qty = round2(signed_qty.ptr());

    py::object dt = prop(self, N_trading_datetime);
    py::object exec_id = prop(self, N_exec_id);
    py::object order_book_id = prop(self, N_order_book_id);
    py::object price = prop(self, N_last_price);
    py::object commission = prop(self, N_commission);
    // The sign is applied last: selling 300 at 10.5 gives 3150.0, then -3150.0.
    py::object value = cv::mul(cv::mul(qty.ptr(), price.ptr()).ptr(), sign);
    // A buy reports None rather than 0. A sale reports the tax without its sign, so -3.15 shows as
    // 3.15; commission has its own key.
    py::object cost = is_buy ? cv::borrow(Py_None) : cv::absval(prop(self, N_tax).ptr());
    // Must follow RowKey order up to, but not including, R_MARGIN. The pointers are borrowed from
    // the locals above, which outlive the dict call.
    PyObject* vals[R_MARGIN] = {S_CUSTOM,       dt.ptr(),           exec_id.ptr(),
                                order_book_id.ptr(), price.ptr(),   commission.ptr(),
                                signed_qty.ptr(), value.ptr(),      is_buy ? S_BUY : S_SALE,
                                cost.ptr()};
    py::object row = cv::own(ROW->dict(vals));

    py::object data_proxy = attr(env.ptr(), N_data_proxy);
    py::object instrument = cv::own(PyObject_CallMethodOneArg(data_proxy.ptr(), N_instruments, order_book_id.ptr()));
    py::object enum_type = attr(instrument.ptr(), N_enum_type);
    // The membership test can return -1 on error, which a bare condition would take as true, hence
    // the check around it. Futures are tested first, so a type listed in both collections is
    // handled as a future.
    if (cv::chk(PySequence_Contains(futures.ptr(), enum_type.ptr()))) {
        py::object broker = attr(env.ptr(), N_broker);
        // The rate is chosen by trade side alone: long for a buy, short for a sale, whatever the
        // position effect. The closing nullptr ends the argument list.
        py::object rate = cv::own(PyObject_CallMethodObjArgs(broker.ptr(), N_get_margin_rate, order_book_id.ptr(),
                                                             is_buy ? S_long : S_short, nullptr));
        py::object frozen = prop(self, N_frozen_price);
        // Uses the unsigned quantity, so a sale does not flip the margin: 2 at a frozen price of
        // 4000 with rate 0.1 gives 800.
        py::object margin = cv::mul(cv::mul(qty.ptr(), frozen.ptr()).ptr(), rate.ptr());
        // Adds an eleventh key that other instrument types do not get, so readers of the row must
        // allow for its absence.
        cv::chk(PyDict_SetItem(row.ptr(), RK[R_MARGIN], margin.ptr()));
    } else if (cv::chk(PySequence_Contains(options.ptr(), enum_type.ptr()))) {
        py::object multiplier = attr(instrument.ptr(), N_contract_multiplier);
        py::object contract_value = cv::mul(cv::mul(qty.ptr(), price.ptr()).ptr(), multiplier.ptr());
        // Replaces the value already in the row; the key keeps its position. Selling 2 at 0.5 with
        // multiplier 10000 changes -1.0 to -10000.0.
        cv::chk(PyDict_SetItem(row.ptr(), RK[R_TRADE_VALUE], cv::mul(contract_value.ptr(), sign).ptr()));
    }
    return row.release().ptr();
    CV_CATCH(nullptr)
}

// --- load ----------------------------------------------------------------------------

using cv::keep;

// Fills the file's globals except Trade and trade_id_gen_descr, which need the built class. The
// references are held for the life of the process, so the functions above use them without
// counting.
void load_names() {
    Environment = keep(cv::import_from("ltengine.environment", "Environment"));
    get_environment = new cv::ClassMethodCall(Environment, "get_instance");
    id_gen = keep(cv::import_from("ltengine.utils", "id_gen"));
    property_repr = keep(cv::import_from("ltengine.utils.repr", "property_repr"));
    properties = keep(cv::import_from("ltengine.utils.repr", "properties"));

    int_one = cv::chk(PyLong_FromLong(1));
    int_minus_one = cv::chk(PyLong_FromLong(-1));
    int_two = cv::chk(PyLong_FromLong(2));

    M_const = cv::intern("ltengine.const");
    M_model = cv::intern("corvane.mod.stock.model");
    N_SIDE = cv::intern("SIDE");
    N_INST_TYPE_IN_FUTURE_ACCOUNT = cv::intern("INST_TYPE_IN_FUTURE_ACCOUNT");
    N_INST_TYPE_IN_OPTION_ACCOUNT = cv::intern("INST_TYPE_IN_OPTION_ACCOUNT");

    FIELDS = new cv::FieldSet(field_names, NFIELDS);
    // Keys are taken from FIELDS, so it has to be constructed before this loop.
    for (int i = 0; i < NFIELDS; ++i) K[i] = FIELDS->key(i);
    for (int i = 0; i < NRKEYS; ++i) RK[i] = cv::intern(row_key_names[i]);
    // Passing R_MARGIN as the count leaves "margin" out of the common row; Trade_output_json adds
    // it through RK.
    ROW = new cv::FieldSet(row_key_names, R_MARGIN);
    N_calendar_dt = cv::intern("calendar_dt");
    N_trading_dt = cv::intern("trading_dt");
    N_trade_id_gen = cv::intern("trade_id_gen");
    // Differs from the name above only by the underscore: that one is the public classmethod, this
    // one is what cv::next_class_id receives.
    N__trade_id_gen = cv::intern("_trade_id_gen");
    N_BUY = cv::intern("BUY");
    N_side = cv::intern("side");
    N_last_quantity = cv::intern("last_quantity");
    N_last_price = cv::intern("last_price");
    N_trading_datetime = cv::intern("trading_datetime");
    N_exec_id = cv::intern("exec_id");
    N_order_book_id = cv::intern("order_book_id");
    N_commission = cv::intern("commission");
    N_tax = cv::intern("tax");
    N_frozen_price = cv::intern("frozen_price");
    N_data_proxy = cv::intern("data_proxy");
    N_instruments = cv::intern("instruments");
    N_enum_type = cv::intern("enum_type");
    N_broker = cv::intern("broker");
    N_get_margin_rate = cv::intern("get_margin_rate");
    N_contract_multiplier = cv::intern("contract_multiplier");
    N_round = cv::intern("round");
    S_CUSTOM = cv::intern("CUSTOM");
    // Same text as N_BUY but another role: this is the operation_type value in the row, the other
    // an attribute name on SIDE.
    S_BUY = cv::intern("BUY");
    S_SALE = cv::intern("SALE");
    S_long = cv::intern("long");
    S_short = cv::intern("short");
}

}  // namespace

CV_MODULE(trade, m) {
    // Has to come first, because the class definition below uses property_repr and the methods
    // rely on the names and field sets.
    load_names();
    // Several public names differ from their stored fields: datetime reads _calendar_dt,
    // last_quantity reads _amount and exec_id reads _trade_id. Trade_output_json reads through the
    // public names, so renaming one here also means changing its N_ string.
    py::object trade = cv::ClassDef("Trade")
                           .signature("()")
                           .slot("__init__", Py_tp_init, reinterpret_cast<void*>(Trade_init))
                           .def_classmethod<Trade_from_create>(
                               "__from_create__",
                               "($cls, order_id, price, amount, side, position_effect, order_book_id, "
                               "commission=0.0, tax=0.0, trade_id=None, close_today_amount=0, frozen_price=0)")
                           .def_classmethod<Trade_trade_id_gen>("trade_id_gen", "($cls)")
                           .field("order_book_id", "_order_book_id")
                           .field("trading_datetime", "_trading_dt")
                           .field("datetime", "_calendar_dt")
                           .field("order_id", "_order_id")
                           .field("last_price", "_price")
                           .field("last_quantity", "_amount")
                           .field("commission", "_commission")
                           .field("tax", "_tax")
                           .property("transaction_cost", Trade_transaction_cost)
                           .field("side", "_side")
                           .field("position_effect", "_position_effect")
                           .field("exec_id", "_trade_id")
                           .field("frozen_price", "_frozen_price")
                           .field("close_today_amount", "_close_today_amount")
                           .method_noargs("__simple_object__", Trade_simple_object, nullptr, "($self)")
                           .attr("__repr__", cv::borrow(property_repr))
                           .method_noargs("output_json", Trade_output_json, nullptr, "($self)")
                           .build(m);
    Trade = keep(trade);
    // Read from the type's own dict because normal attribute access would return a bound method,
    // not the descriptor that cv::plain_construction is given.
    trade_id_gen_descr =
        cv::chk(PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(Trade)->tp_dict, N_trade_id_gen));
    // The dict lookup only lends its result, so the global takes a reference of its own and stays
    // valid even if the class attribute is later replaced.
    Py_INCREF(trade_id_gen_descr);
    m.attr("Trade") = trade;
}
