// corvane.mod.tradeapi.api.contractdesk: the futures trade API. Orders,
// cancels and account queries go through the logged-in futures gateway
// client; every gateway operation leaves one tagged record in system_log.
//
// Order entry and the row conversions of the queries run per order and per
// reply row, so they are written against the C API; Python's own arithmetic
// and comparisons decide every number.
#include "cv/cv.hpp"

#include <string>

namespace py = pybind11;

namespace {

// --- names and imports, set at load --------------------------------------------------

struct Imports {
    PyObject* module_dict;  // get_security_info is read from it at each order
    PyObject* get_security_info;
    PyObject* FuturesClient;
    PyObject* TradeException;
    PyObject* OrderException;
    PyObject* user_log;
    PyObject* system_log;
    PyObject* NameDict;
    PyObject* Timestamp;
    PyObject* now;
    PyObject* side_names;  // direction code -> member name
    PyObject* SIDE;
} im;

// Both bounds come from numpy's inf at load and serve only the price check in order_impl.
PyObject* pos_inf;
PyObject* neg_inf;
PyObject* int_0;
PyObject* int_1;
PyObject* int_2;
PyObject* int_4;
PyObject* S_empty;
PyObject* S_blank;
PyObject* S_zero;
PyObject* S_one;
PyObject* S_three;
PyObject* S_empty_mark;  // the gateway's mark of an empty result
PyObject* S_bad_args;
PyObject* S_success;
PyObject* S_fail;
PyObject* S_insert_order;
PyObject* S_cancel_order;
PyObject* kw_stream;
PyObject* kw_extra;

// Each entry X(n) becomes a variable N_n here and the interned text "n" at module load, so the
// token is also the literal key or attribute name used on rows, records and objects. Renaming an
// entry changes what is looked up. A name must be listed here before N_n can be used.
#define NAMES(X)                                                                                                   \
    X(order_policy) X(get_vary_amount) X(get_vary_price) X(upper) X(symbol_hq) X(dry_run) X(limit_price)         \
    X(direction) X(order_price_type) X(volume_total_original) X(instrument_id) X(comb_offset_flag)                \
    X(comb_hedge_flag) X(_trader_rpc) X(call_rpc) X(make_return) X(success) X(msg) X(result) X(order) X(order_no) \
    X(info) X(warn) X(error) X(status) X(order_id) X(reason) X(_handle_exception) X(stream) X(extra) X(symbol)    \
    X(amount) X(open_amount) X(close_amount) X(position) X(open_volume) X(close_volume) X(posi_direction)         \
    X(today_position) X(use_margin) X(frozen_margin) X(average_position_cost) X(position_profit)                   \
    X(secondary_order_id) X(volume) X(offset_flag) X(side) X(trade_price) X(price) X(datetime) X(commission)      \
    X(trade_date) X(trade_time) X(insert_date) X(insert_time) X(price_type) X(order_status) X(trade_amount)      \
    X(volume_traded) X(message) X(get_orders) X(available) X(curr_margin) X(market_value) X(available_cash)      \
    X(margin) X(total_value) X(transaction_cost) X(frozen_cash) X(pnl) X(broker_id) X(account_id) X(password)    \
    X(close_today) X(revert) X(get_security_info)

#define DECLARE(n) PyObject* N_##n;
NAMES(DECLARE)
#undef DECLARE

using cv::keep;

// These stand outside NAMES because their text differs from the variable name or they are
// templates. The T_ values are str.format templates, filled through fmt.
PyObject* N_format;
PyObject* T_order_ok;
PyObject* T_order_fail;
PyObject* T_price;
PyObject* T_zero;
PyObject* T_cancel;

// tmpl.format(args...): a new text, or nullptr with an error set.
template <typename... A>
PyObject* fmt(PyObject* tmpl, A... args) {
    // The trailing nullptr ends the argument list, so no argument may itself be null: a null in
    // the middle would silently cut the call short.
    return PyObject_CallMethodObjArgs(tmpl, N_format, args..., nullptr);
}

// --- small helpers --------------------------------------------------------------------

// hot path (per order and per reply row): raw references, nullptr with an error set
PyObject* item(PyObject* mapping, PyObject* key) {
    // Only an exact dict takes the short way, since a subclass may define its own __getitem__ or
    // __missing__. Both ways return a new reference, which the caller owns.
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (v) return Py_NewRef(v);
        // A missing key gives null without an error from the dict API, so the KeyError is raised
        // here to match what PyObject_GetItem does for other mappings.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        return nullptr;
    }
    return PyObject_GetItem(mapping, key);
}

// The default stands in for a missing key only. A key that is present with the value None gives
// None, not the default.
PyObject* item_or(PyObject* mapping, PyObject* key, PyObject* dflt) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (v) return Py_NewRef(v);
        if (PyErr_Occurred()) return nullptr;
        return Py_NewRef(dflt);
    }
    return PyObject_CallMethod(mapping, "get", "OO", key, dflt);
}

using cv::take_traceback_text;

// Shown as the file name of the frame that order_impl adds to a failure's traceback.
const char* const SRC = "corvane/mod/tradeapi/api/contractdesk.cpp";

// A tagged system record: extra = {"status": status, more_key: more_value, **args}.
// hot path (per order): raw references
bool log_record(PyObject* method, PyObject* tag, PyObject* status, PyObject* more_key, PyObject* more_value,
                PyObject* args) {
    // The caller's args are merged last, so an args key named "status", or equal to more_key,
    // replaces the value set here. The args dict itself is only read.
    PyObject* extra = PyDict_New();
    if (!extra) return false;
    // The chain stops at the first failing step and leaves its Python error set; the log call is
    // then skipped and extra is still released below.
    bool ok = PyDict_SetItem(extra, N_status, status) == 0 &&
              (!more_key || PyDict_SetItem(extra, more_key, more_value) == 0) && PyDict_Update(extra, args) == 0;
    PyObject* r = nullptr;
    if (ok) {
        // The count of 2 covers the logger as self and the tag. The third slot is the value of the
        // keyword named in kw_extra, so the call reads system_log.method(tag, extra=extra).
        PyObject* a[3] = {im.system_log, tag, extra};
        r = PyObject_VectorcallMethod(method, a, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_extra);
    }
    Py_DECREF(extra);
    if (!r) return false;
    Py_DECREF(r);
    return true;
}

// hot path (per order): raw references; steals `text`
bool user_line(PyObject* method, PyObject* text) {
    // A null text is a failed fmt whose error is already set. Passing it through lets callers nest
    // fmt in the call and check only this result.
    if (!text) return false;
    PyObject* r = PyObject_CallMethodOneArg(im.user_log, method, text);
    Py_DECREF(text);
    if (!r) return false;
    Py_DECREF(r);
    return true;
}

// _handle_exception(cls(text)).
PyObject* handled(PyObject* self, PyObject* cls, const py::object& text) {
    // Whatever _handle_exception returns becomes the caller's result; if it raises, that error
    // travels on as a C++ exception.
    py::object exc = cv::own(PyObject_CallOneArg(cls, text.ptr()));
    return cv::chk(PyObject_CallMethodOneArg(self, N__handle_exception, exc.ptr()));
}

// "Symbol " + str(symbol) + " 委托失败: " + tail
py::object order_failure_text(PyObject* symbol, PyObject* tail) {
    py::object s = cv::own(PyObject_Str(symbol));
    return cv::own(fmt(T_order_fail, s.ptr(), tail));
}

// The reply dict of make_return for one (meta, data) pair.
// hot path (per reply row): raw references
PyObject* make_return(PyObject* bound, PyObject* pair) {
    // Lists and tuples are used as they are, and another iterable is copied into a list. The text
    // given here becomes the TypeError message for something that cannot be iterated.
    PyObject* seq = PySequence_Fast(pair, "a gateway reply is a (metadata, data) pair");
    if (!seq) return nullptr;
    PyObject* r = nullptr;
    // The length is checked first because the item macros below do no bounds check.
    if (PySequence_Fast_GET_SIZE(seq) != 2) {
        PyErr_SetString(PyExc_ValueError, "a gateway reply is a (metadata, data) pair");
    } else {
        // These two pointers are borrowed from seq, which is why seq is released only after the
        // call has returned.
        PyObject* a[2] = {PySequence_Fast_GET_ITEM(seq, 0), PySequence_Fast_GET_ITEM(seq, 1)};
        r = PyObject_Vectorcall(bound, a, 2, nullptr);
    }
    Py_DECREF(seq);
    return r;
}

// --- ContractDesk: order entry ---------------------------------------------------------

// The guarded region of an order (sending, the reply, its logs).
PyObject* send_order(PyObject* self, PyObject* symbol, PyObject* params) {
    // The client is read from the instance for each order, so a new one stored by _connect_rpc is
    // used from the next order on. Being read inside the guarded region, a missing client is
    // reported as an order failure.
    py::object rpc = cv::own(PyObject_GetAttr(self, N__trader_rpc));
    PyObject* a[3] = {rpc.ptr(), S_insert_order, params};
    py::object pair = cv::own(PyObject_VectorcallMethod(N_call_rpc, a, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    py::object mr = cv::own(PyObject_GetAttr(rpc.ptr(), N_make_return));
    py::object reply = cv::own(make_return(mr.ptr(), pair.ptr()));
    py::object ok = cv::own(item(reply.ptr(), N_success));
    if (cv::chk(PyObject_IsTrue(ok.ptr()))) {
        py::object result = cv::own(item(reply.ptr(), N_result));
        py::object order = cv::own(item(result.ptr(), N_order));
        // An accepted order whose reply has no order_no yields None. That is still a non-null
        // pointer, so order_impl takes it as a success and not as an error.
        py::object order_no = cv::own(item_or(order.ptr(), N_order_no, Py_None));
        py::object when = cv::own(PyObject_CallNoArgs(im.now));
        py::object s = cv::own(PyObject_Str(symbol));
        // The two logs get different content: the user log gets a readable line, the system record
        // gets the complete order parameters with the order number.
        if (!user_line(N_info, fmt(T_order_ok, s.ptr(), when.ptr(), order_no.ptr())))
            throw py::error_already_set();
        if (!log_record(N_info, cv::intern("order_success"), S_success, N_order_id, order_no.ptr(), params))
            throw py::error_already_set();
        return order_no.release().ptr();
    }
    // A refused order goes to _handle_exception straight away. If that returns, its value is the
    // order's result and no order_fail record is written; if it raises, order_impl catches the
    // error, writes the record and wraps the text once more.
    py::object msg = cv::own(item(reply.ptr(), N_msg));
    int has = cv::chk(PyObject_IsTrue(msg.ptr()));
    py::object tail = has ? cv::own(PyObject_Str(msg.ptr())) : cv::borrow(S_bad_args);
    return handled(self, im.OrderException, order_failure_text(symbol, tail.ptr()));
}

// The common path of order and the four side orders. params_in must be a dict that belongs to this
// call, because dry_run is deleted from it. The result is the order number, the parameter dict of
// a dry run, None when there are no lots, or what _handle_exception returns.
PyObject* order_impl(PyObject* self, PyObject* symbol, PyObject* amount_in, PyObject* price_in, PyObject* params_in) {
    py::object amount = cv::borrow(amount_in);
    py::object price = cv::borrow(price_in ? price_in : Py_None);
    // 1. the order policy
    py::object policy = cv::own(PyObject_GetAttr(self, N_order_policy));
    // A true result of the policy replaces both amount and price, and a false one keeps the
    // caller's. The policy runs before the checks below so that its values must pass them too.
    if (cv::chk(PyObject_IsTrue(policy.ptr()))) {
        PyObject* a[3] = {symbol, amount.ptr(), price.ptr()};
        py::object varied = cv::own(PyObject_Vectorcall(policy.ptr(), a, 3, nullptr));
        if (cv::chk(PyObject_IsTrue(varied.ptr()))) {
            amount = cv::own(PyObject_CallMethodNoArgs(varied.ptr(), N_get_vary_amount));
            price = cv::own(PyObject_CallMethodNoArgs(varied.ptr(), N_get_vary_price));
        }
    }
    // 2. a price, when given, must be finite (minus infinity too is refused)
    int priced = cv::chk(PyObject_IsTrue(price.ptr()));
    // Truth decides, not None alone: a price of 0 counts as no price, so no limit_price is set and
    // order_price_type becomes 4 instead of 1.
    if (priced) {
        // Both comparisons are strict, which also turns away NaN: it is true as a value, yet
        // compares false with either bound. Plus infinity passes the first test and fails the
        // second.
        int finite = cv::chk(PyObject_RichCompareBool(neg_inf, price.ptr(), Py_LT));
        if (finite) finite = cv::chk(PyObject_RichCompareBool(price.ptr(), pos_inf, Py_LT));
        if (!finite) {
            return handled(self, im.OrderException, cv::own(fmt(T_price, price.ptr())));
        }
    }
    // 3. no lots, no order: an amount of 0, or one that truncates to 0 lots
    py::object volume;
    int zero = cv::chk(PyObject_RichCompareBool(amount.ptr(), int_0, Py_EQ));
    if (!zero) {
        // The sign is dropped before truncating and is read again from amount for the direction.
        // An amount of -3.7 gives volume 3, while -0.5 gives 0 and so no order.
        py::object absolute = cv::own(PyNumber_Absolute(amount.ptr()));
        volume = cv::own(PyNumber_Long(absolute.ptr()));
        zero = cv::chk(PyObject_RichCompareBool(volume.ptr(), int_0, Py_EQ));
    }
    if (zero) {
        py::object s = cv::own(PyObject_Str(symbol));
        // This comes before dry_run is looked at, so a dry run without lots also ends in the
        // warning and None rather than in a parameter dict.
        if (!user_line(N_warn, fmt(T_zero, s.ptr())))
            throw py::error_already_set();
        Py_RETURN_NONE;
    }
    // 4. dry_run is never sent
    PyObject* dry = PyDict_GetItemWithError(params_in, N_dry_run);
    if (!dry && PyErr_Occurred()) throw py::error_already_set();
    // The value from the dict is borrowed, so a reference is taken before the deletion on the next
    // line can drop the last one.
    py::object dry_run = cv::borrow(dry ? dry : Py_False);
    // Removed because the remaining keywords are merged into the gateway parameters further down,
    // where dry_run has no place.
    if (dry) cv::chk(PyDict_DelItem(params_in, N_dry_run));
    // 5. the order parameters
    py::object params = cv::own(PyDict_New());
    if (priced) {
        // Sent as a plain float whatever number type came in, so 3500 goes out as 3500.0.
        py::object f = cv::own(PyNumber_Float(price.ptr()));
        cv::chk(PyDict_SetItem(params.ptr(), N_limit_price, f.ptr()));
    }
    // The sign is read from amount because volume is already absolute: -3 gives direction 2 with
    // volume 3, and 3 gives direction 1 with volume 3.
    int below = cv::chk(PyObject_RichCompareBool(amount.ptr(), int_0, Py_LT));
    cv::chk(PyDict_SetItem(params.ptr(), N_direction, below ? int_2 : int_1));
    cv::chk(PyDict_SetItem(params.ptr(), N_order_price_type, priced ? int_1 : int_4));
    cv::chk(PyDict_SetItem(params.ptr(), N_volume_total_original, volume.ptr()));
    // The upper-case form is used for the lookup only. If the symbol itself ends up being sent, it
    // keeps the caller's spelling.
    py::object upper = cv::own(PyObject_CallMethodNoArgs(symbol, N_upper));
    py::object lookup = cv::module_global(im.module_dict, N_get_security_info);
    py::object inst = cv::own(PyObject_CallOneArg(lookup.ptr(), upper.ptr()));
    PyObject* hq = PyObject_GetAttr(inst.ptr(), N_symbol_hq);
    if (!hq) {
        // Only a missing attribute is tolerated and handled as an empty symbol_hq; another error
        // raised while reading it ends the order.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    py::object code = hq ? py::reinterpret_steal<py::object>(hq) : cv::borrow(S_empty);
    // An empty or missing symbol_hq falls back to the symbol. The pointer is borrowed, from code
    // or from the caller, and the dict takes its own reference below.
    PyObject* sent = cv::chk(PyObject_IsTrue(code.ptr())) ? code.ptr() : symbol;
    cv::chk(PyDict_SetItem(params.ptr(), N_instrument_id, sent));
    cv::chk(PyDict_SetItem(params.ptr(), N_comb_offset_flag, S_zero));
    cv::chk(PyDict_SetItem(params.ptr(), N_comb_hedge_flag, S_zero));
    // Merged last, so the caller's parameters win over the values derived above. This is how side
    // orders work: sell_open with amount 5 first gets direction 1 from the sign, then 2 from
    // params_in.
    cv::chk(PyDict_Update(params.ptr(), params_in));
    // 6. dry run
    if (cv::chk(PyObject_IsTrue(dry_run.ptr()))) return params.release().ptr();
    // 7-11. the guarded region
    PyObject* r = nullptr;
    // A C++ exception is turned back into the Python error indicator, so everything after the
    // block tests one kind of failure.
    try {
        r = send_order(self, symbol, params.ptr());
    } catch (py::error_already_set& e) {
        e.restore();
    }
    if (r) return r;
    // KeyboardInterrupt, SystemExit and others outside Exception pass through unlogged and
    // unwrapped.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    // A refusal raised here has no frame of its own; the record's traceback names the method.
    cv::add_frame("ContractDesk.order", SRC);
    PyObject* caught = nullptr;
    // This must follow add_frame, or the text would lack the added frame. The exception object is
    // handed over through caught, and held then owns it until its message has been read.
    py::object reason = cv::own(take_traceback_text(&caught));
    py::object held = py::reinterpret_steal<py::object>(caught);
    // The system record gets the whole traceback as reason, whereas the text for _handle_exception
    // below holds only the exception's own message.
    if (!log_record(N_error, cv::intern("order_fail"), S_fail, N_reason, reason.ptr(), params.ptr()))
        throw py::error_already_set();
    py::object text = cv::own(PyObject_Str(held.ptr()));
    return handled(self, im.OrderException, order_failure_text(symbol, text.ptr()));
}

// The caller's keywords (a new dict per call) are the order's own parameters.
PyObject* ContractDesk_order(PyObject* self, const cv::Args& a) {
    return order_impl(self, a[0], a[1], a[2], a.extra());
}

// The four side orders: direction and offset flag first, the caller's
// keywords after. (symbol, amount, price=None, **order_params), with
// close_today after price when closing.
template <int Direction, bool Closing>
PyObject* ContractDesk_side_order(PyObject* self, const cv::Args& a) {
    // Both values are set before the caller's keywords are merged, so an explicit direction or
    // comb_offset_flag keyword overrides the side that the method stands for.
    py::object params = cv::own(PyDict_New());
    PyObject* flag = S_zero;
    // The fourth argument exists only in the closing signatures, hence the test on Closing before
    // a[3] is read. Opening sends "0", closing "1", and closing with close_today=True "3".
    if (Closing) flag = cv::truthy(a[3]) ? S_three : S_one;
    cv::chk(PyDict_SetItem(params.ptr(), N_direction, Direction == 1 ? int_1 : int_2));
    cv::chk(PyDict_SetItem(params.ptr(), N_comb_offset_flag, flag));
    cv::chk(PyDict_Update(params.ptr(), a.extra()));
    // The amount is normally positive here, since the side comes from the parameters. A negative
    // one gives the same order: its sign only affects the derived direction, which params then
    // replaces.
    return order_impl(self, a[0], a[1], a[2], params.ptr());
}

// Logs in with the three account attributes of the instance and stores the client that send_order
// and run_query read back as _trader_rpc.
PyObject* ContractDesk_connect_rpc(PyObject* self, PyObject*) {
    CV_TRY
    py::object broker_id = cv::own(PyObject_GetAttr(self, N_broker_id));
    py::object account_id = cv::own(PyObject_GetAttr(self, N_account_id));
    py::object password = cv::own(PyObject_GetAttr(self, N_password));
    // The first slot is left free on purpose. The offset flag below lets the callee overwrite the
    // place just before the arguments for a moment, so that place must belong to this array.
    PyObject* a[4] = {nullptr, broker_id.ptr(), account_id.ptr(), password.ptr()};
    py::object client =
        cv::own(PyObject_Vectorcall(im.FuturesClient, a + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    // Stored only once the client exists, so a failed connection leaves an earlier _trader_rpc in
    // place.
    cv::chk(PyObject_SetAttr(self, N__trader_rpc, client.ptr()));
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

// --- ContractDesk: queries -------------------------------------------------------------

struct Query {
    // What sets one gateway query apart from another. run_query reads these fields and takes the
    // conversion of the data as callables.
    PyObject* method;     // gateway method
    PyObject* ok_tag;
    PyObject* fail_tag;
    PyObject* fail_text;  // "...: %s"
    // True when the gateway call gives an iterable of (metadata, data) pairs, one per row; false
    // when it gives a single pair.
    bool stream;
};

// Filled by make_query at module load and only read after that.
Query Q_portfolio, Q_positions, Q_trades, Q_orders, Q_cancel;

// A refusal inside the guarded region: TradeException(fail_text % (msg or "参数输入有误")).
[[noreturn]] void refuse(const Query& q, PyObject* reply) {
    // The exception thrown here does not reach the caller as it is: run_query catches it, logs the
    // failure and raises a new TradeException whose text contains this one's traceback.
    py::object msg = cv::own(item(reply, N_msg));
    PyObject* tail = cv::chk(PyObject_IsTrue(msg.ptr())) ? msg.ptr() : S_bad_args;
    // The one-element tuple makes the % formatting treat the message as a single value even if it
    // is a tuple itself.
    py::object text = cv::own(PyUnicode_Format(q.fail_text, py::make_tuple(py::handle(tail)).ptr()));
    PyErr_SetObject(im.TradeException, cv::own(PyObject_CallOneArg(im.TradeException, text.ptr())).ptr());
    throw py::error_already_set();
}

// Runs one query: `convert(reply_result)` per successful reply, `finish()` for
// the result. Failures become the query's TradeException and a failure record.
template <typename Convert, typename Finish>
PyObject* run_query(PyObject* self, const Query& q, PyObject* args, Convert convert, Finish finish,
                    bool log_first = false) {
    // Stays null until the result is complete and logged, so a null after the block means that a
    // Python error is set. log_first has an effect only in the branch without streaming, so it
    // must not be combined with a streaming query.
    PyObject* out = nullptr;
    try {
        py::object rpc = cv::own(PyObject_GetAttr(self, N__trader_rpc));
        py::object mr = cv::own(PyObject_GetAttr(rpc.ptr(), N_make_return));
        if (q.stream) {
            // The fourth slot is the value of the keyword stream named in kw_stream; the count of
            // 3 covers the client, the method name and args.
            PyObject* a[4] = {rpc.ptr(), q.method, args, Py_True};
            py::object pairs =
                cv::own(PyObject_VectorcallMethod(N_call_rpc, a, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_stream));
            py::object it = cv::own(PyObject_GetIter(pairs.ptr()));
            // A null ends the loop both when the stream is exhausted and when it fails. The error
            // check after the loop tells the two apart; without it a broken stream would look like
            // a shorter result.
            while (PyObject* pair = PyIter_Next(it.ptr())) {
                py::object p = py::reinterpret_steal<py::object>(pair);
                py::object reply = cv::own(make_return(mr.ptr(), p.ptr()));
                py::object ok = cv::own(item(reply.ptr(), N_success));
                // The identity test spares the truth call in the common case; other true values
                // are accepted as well.
                if (ok.ptr() != Py_True && !cv::chk(PyObject_IsTrue(ok.ptr()))) {
                    py::object msg = cv::own(item(reply.ptr(), N_msg));
                    // A failed reply whose message contains the empty mark means there are no
                    // rows. It is skipped, so an account without trades gets an empty list and not
                    // an exception.
                    int empty = PyUnicode_Check(msg.ptr()) ? PyUnicode_Contains(msg.ptr(), S_empty_mark)
                                                           : PySequence_Contains(msg.ptr(), S_empty_mark);
                    if (cv::chk(empty)) continue;
                    refuse(q, reply.ptr());
                }
                py::object result = cv::own(item(reply.ptr(), N_result));
                convert(result.ptr());
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        } else {
            PyObject* a[3] = {rpc.ptr(), q.method, args};
            py::object pair =
                cv::own(PyObject_VectorcallMethod(N_call_rpc, a, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            py::object reply = cv::own(make_return(mr.ptr(), pair.ptr()));
            py::object ok = cv::own(item(reply.ptr(), N_success));
            // Here the empty mark has no special meaning, so a reply without success is refused
            // whatever its message says.
            if (!cv::chk(PyObject_IsTrue(ok.ptr()))) refuse(q, reply.ptr());
            if (log_first && !log_record(N_info, q.ok_tag, S_success, nullptr, nullptr, args))
                throw py::error_already_set();
            py::object result = cv::own(item(reply.ptr(), N_result));
            convert(result.ptr());
        }
        // The result is built before the success record is written, so a failure in finish leaves
        // only a failure record, unless log_first has already written the other.
        py::object value = finish();
        if (!log_first && !log_record(N_info, q.ok_tag, S_success, nullptr, nullptr, args))
            throw py::error_already_set();
        // Ownership is given up only after the logging has worked. If it throws, value still owns
        // the result and releases it.
        out = value.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    }
    if (out) return out;
    // As with orders, an interrupt or exit request is neither logged nor turned into a
    // TradeException.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyObject* caught = nullptr;
    PyObject* tb = take_traceback_text(&caught);
    // The exception is put under an owner before tb is checked, so it is released even if the
    // traceback text could not be made.
    py::object held = py::reinterpret_steal<py::object>(caught);
    py::object reason = cv::own(tb);
    // Unlike order_fail, this record carries no reason key; the traceback goes into the text of
    // the exception raised below.
    if (!log_record(N_error, q.fail_tag, S_fail, nullptr, nullptr, args)) throw py::error_already_set();
    py::object text = cv::own(PyUnicode_Format(q.fail_text, py::make_tuple(reason).ptr()));
    py::object exc = cv::own(PyObject_CallOneArg(im.TradeException, text.ptr()));
    // An exception set through the C API outside an except block is not chained by itself, so the
    // original is attached by hand. The call steals its reference, hence the release.
    PyException_SetContext(exc.ptr(), held.release().ptr());
    PyErr_SetObject(im.TradeException, exc.ptr());
    return nullptr;
}

// Takes over a new reference, and a null counts as a failed call whose error is thrown. Callers
// can therefore nest item, PyNumber_Add or stamp directly as the argument.
void set(PyObject* d, PyObject* key, PyObject* value_stolen) {
    py::object v = cv::own(value_stolen);
    cv::chk(PyDict_SetItem(d, key, v.ptr()));
}

// The records made here are dicts (NameDict adds attribute reading only), so
// they are read and written through the dict API.
// hot path (per reply row): raw references
PyObject* rec_get0(PyObject* record, PyObject* key) {
    // Unlike item_or, this skips the exact-dict test, because the records are instances of a dict
    // subclass. The integer 0 as start value lets the first sum take the row's own number type.
    PyObject* v = PyDict_GetItemWithError(record, key);
    if (v) return Py_NewRef(v);
    if (PyErr_Occurred()) return nullptr;
    return Py_NewRef(int_0);
}

// record[key] = record.get(key, 0) + row[src]
void add_from(PyObject* record, PyObject* key, PyObject* row, PyObject* src) {
    py::object add = cv::own(item(row, src));
    py::object cur = cv::own(rec_get0(record, key));
    set(record, key, PyNumber_Add(cur.ptr(), add.ptr()));
}

// A new NameDict: empty, or copied from `layout` (a prepared dict of keys
// in order): the copy takes the key table at once, and the values set after
// it replace in place, with no growing per key.
// hot path (per reply row): raw references
PyObject* new_record(PyObject* layout = nullptr) {
    PyObject* d = layout ? PyObject_CallOneArg(im.NameDict, layout) : PyObject_CallNoArgs(im.NameDict);
    // The fields are written with PyDict_SetItem, which works on dicts and their subclasses only,
    // so another kind of object is turned away here with a clear message.
    if (d && !PyDict_Check(d)) {
        Py_DECREF(d);
        PyErr_SetString(PyExc_TypeError, "NameDict must be a dict");
        return nullptr;
    }
    return d;
}

PyObject* ContractDesk_portfolio(PyObject* self, void*) {
    CV_TRY
    py::object record;
    py::object args = cv::own(PyDict_New());
    // The trailing true is log_first: the success record is written once the reply is accepted,
    // before its fields are read. A reply that lacks a field thus leaves a success record followed
    // by a failure record.
    return run_query(
        self, Q_portfolio, args.ptr(),
        [&](PyObject* p) {
            py::object d = cv::own(PyDict_New());
            // These two are held in variables because each is stored and also added up: 8000
            // available and 2000 margin give a total_value of 10000. Frozen cash and market value
            // do not enter the sum.
            py::object available = cv::own(item(p, N_available));
            py::object margin = cv::own(item(p, N_curr_margin));
            cv::chk(PyDict_SetItem(d.ptr(), N_available_cash, available.ptr()));
            cv::chk(PyDict_SetItem(d.ptr(), N_margin, margin.ptr()));
            set(d.ptr(), N_market_value, item(p, N_market_value));
            set(d.ptr(), N_total_value, PyNumber_Add(available.ptr(), margin.ptr()));
            set(d.ptr(), N_transaction_cost, item(p, N_commission));
            set(d.ptr(), N_frozen_cash, item(p, N_frozen_cash));
            set(d.ptr(), N_pnl, item(p, N_position_profit));
            record = cv::own(PyObject_CallOneArg(im.NameDict, d.ptr()));
        },
        [&]() { return record; }, true);
    CV_CATCH(nullptr)
}

PyObject* ContractDesk_positions(PyObject* self, void*) {
    CV_TRY
    // The row's field behind each side key, in side_keys' order.
    static PyObject* const* side_sources[6] = {&N_position,      &N_today_position,        &N_use_margin,
                                               &N_frozen_margin, &N_average_position_cost, &N_position_profit};
    // Kept for the life of the process and filled on the first call. Row 0 holds the long_ keys
    // and row 1 the short_ keys.
    static PyObject* side_keys[2][6];
    if (!side_keys[0][0]) {
        // The order must match side_sources entry by entry. Index 4, avg_price, is the one that
        // the loop below averages instead of adding up.
        const char* tails[6] = {"amount", "today_amount", "margin", "frozen_margin", "avg_price", "pnl"};
        for (int s = 0; s < 2; ++s)
            for (int i = 0; i < 6; ++i)
                side_keys[s][i] = cv::intern((std::string(s ? "short_" : "long_") + tails[i]).c_str());
    }
    // Maps the upper-case contract code to its record; this dict is the property's value, and it
    // is empty when no rows come.
    py::object table = cv::own(PyDict_New());
    // Per side, contract to (sum of positions, sum of position x cost).
    py::object weights[2] = {cv::own(PyDict_New()), cv::own(PyDict_New())};
    py::object args = cv::own(PyDict_New());
    return run_query(
        self, Q_positions, args.ptr(),
        [&](PyObject* row) {
            py::object raw = cv::own(item(row, N_instrument_id));
            py::object code = cv::own(PyObject_CallMethodNoArgs(raw.ptr(), N_upper));
            // Rows of the same contract, long or short, are merged into one record, so an existing
            // record is continued rather than replaced.
            PyObject* held = PyDict_GetItemWithError(table.ptr(), code.ptr());
            if (!held && PyErr_Occurred()) throw py::error_already_set();
            py::object rec = held ? cv::borrow(held) : cv::own(new_record());
            if (!PyDict_Check(rec.ptr())) throw py::type_error("NameDict must be a dict");
            cv::chk(PyDict_SetItem(rec.ptr(), N_symbol, code.ptr()));
            // The amounts without a prefix cover both sides: a long row of 3 and a short row of 2
            // give amount 5, long_amount 3 and short_amount 2.
            add_from(rec.ptr(), N_amount, row, N_position);
            add_from(rec.ptr(), N_open_amount, row, N_open_volume);
            add_from(rec.ptr(), N_close_amount, row, N_close_volume);
            py::object dir = cv::own(item(row, N_posi_direction));
            // Only 2 is taken as long; every other direction is booked on the short side.
            int is_long = cv::chk(PyObject_RichCompareBool(dir.ptr(), int_2, Py_EQ));
            int side = is_long ? 0 : 1;
            // Only the keys of the row's own side are written, so a contract held long only has no
            // short_ keys in its record.
            for (int i = 0; i < 6; ++i) {
                PyObject* key = side_keys[side][i];
                PyObject* src = *side_sources[i];
                if (i != 4) {
                    add_from(rec.ptr(), key, row, src);
                    continue;
                }
                // The average cost of a side, weighted by the rows' positions.
                py::object cost = cv::own(item(row, src));
                py::object pos = cv::own(item(row, N_position));
                PyObject* wd = weights[side].ptr();
                PyObject* w = PyDict_GetItemWithError(wd, code.ptr());
                if (!w && PyErr_Occurred()) throw py::error_already_set();
                py::object value;
                // The first row of a side keeps its cost as it is, with no multiply and divide
                // that could round it. Its sums are stored so that a second row can be averaged
                // in.
                if (!w) {
                    py::object cur = cv::own(rec_get0(rec.ptr(), key));
                    value = cv::own(PyNumber_Add(cur.ptr(), cost.ptr()));
                    py::object prod = cv::own(PyNumber_Multiply(pos.ptr(), cost.ptr()));
                    cv::chk(PyDict_SetItem(wd, code.ptr(), py::make_tuple(pos, prod).ptr()));
                } else {
                    // For rows of 2 at 100 and 3 at 110 the sums become 5 and 200 + 330 = 530, so
                    // the average is 106. Averaging from running sums makes the result independent
                    // of how many rows came before.
                    py::object sum_pos = cv::own(PyNumber_Add(PyTuple_GET_ITEM(w, 0), pos.ptr()));
                    py::object prod = cv::own(PyNumber_Multiply(pos.ptr(), cost.ptr()));
                    py::object sum_wp = cv::own(PyNumber_Add(PyTuple_GET_ITEM(w, 1), prod.ptr()));
                    int nil = cv::chk(PyObject_RichCompareBool(sum_pos.ptr(), int_0, Py_EQ));
                    // When the positions add up to 0 there is no weight to divide by, and the cost
                    // of the latest row is used.
                    value = nil ? cost : cv::own(PyNumber_TrueDivide(sum_wp.ptr(), sum_pos.ptr()));
                    cv::chk(PyDict_SetItem(wd, code.ptr(), py::make_tuple(sum_pos, sum_wp).ptr()));
                }
                cv::chk(PyDict_SetItem(rec.ptr(), key, value.ptr()));
            }
            cv::chk(PyDict_SetItem(table.ptr(), code.ptr(), rec.ptr()));
        },
        [&]() { return table; });
    CV_CATCH(nullptr)
}

// Timestamp of date + (" " when the date is true) + time; a missing, None or 0
// date is empty text. Equal texts share one parsed stamp within a query.
// hot path (per reply row): raw references
PyObject* stamp(PyObject* row, PyObject* date_key, PyObject* time_key, PyObject* cache) {
    // The date may be missing, but the time is required: a row without it raises KeyError and
    // fails the query.
    py::object date = cv::own(item_or(row, date_key, S_empty));
    int dated = cv::chk(PyObject_IsTrue(date.ptr()));
    py::object time = cv::own(item(row, time_key));
    py::object dtext = dated ? cv::own(PyObject_Str(date.ptr())) : cv::borrow(S_empty);
    py::object ttext = cv::own(PyObject_Str(time.ptr()));
    py::object text = ttext;
    if (dated) {
        // A date of 20240105 and a time of 09:30:00 become "20240105 09:30:00", which is both the
        // text to parse and the cache key.
        py::object head = cv::own(PyUnicode_Concat(dtext.ptr(), S_blank));
        text = cv::own(PyUnicode_Concat(head.ptr(), ttext.ptr()));
    }
    PyObject* hit = PyDict_GetItemWithError(cache, text.ptr());
    if (hit) return Py_NewRef(hit);
    if (PyErr_Occurred()) return nullptr;
    PyObject* ts = PyObject_CallOneArg(im.Timestamp, text.ptr());
    // If the stamp cannot be cached it is dropped too, so null is returned with the error set and
    // never a value together with an error.
    if (ts && PyDict_SetItem(cache, text.ptr(), ts) < 0) Py_CLEAR(ts);
    return ts;
}

// Turns 1 into "BUY" and 2 into "SALE". A code that the enumeration lacks, such as 3, comes back
// unchanged instead of failing the query.
PyObject* side_name(PyObject* code) {
    PyObject* hit = PyDict_GetItemWithError(im.side_names, code);
    if (hit) return Py_NewRef(hit);
    if (!PyErr_Occurred()) return Py_NewRef(code);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
    PyErr_Clear();  // unhashable: the enumeration decides
    return PyObject_CallMethodOneArg(im.SIDE, N_revert, code);
}

PyObject* upper_of(PyObject* row, PyObject* key) {
    py::object raw = cv::own(item(row, key));
    return PyObject_CallMethodNoArgs(raw.ptr(), N_upper);
}

// Templates with every key set to None, filled at the end of module load. new_record copies them,
// so the shared dicts themselves are never written to by a query.
PyObject* trade_layout;
PyObject* order_layout;

PyObject* ContractDesk_get_tradelogs(PyObject* self, PyObject*) {
    CV_TRY
    py::object out = cv::own(PyList_New(0));
    // Lives for one query only, so stamps are shared between rows of the same reply but not kept
    // between calls.
    py::object cache = cv::own(PyDict_New());
    py::object args = cv::own(PyDict_New());
    return run_query(
        self, Q_trades, args.ptr(),
        [&](PyObject* row) {
            py::object d = cv::own(new_record(trade_layout));
            set(d.ptr(), N_symbol, upper_of(row, N_instrument_id));
            set(d.ptr(), N_secondary_order_id, item(row, N_order_no));
            set(d.ptr(), N_amount, item(row, N_volume));
            set(d.ptr(), N_offset_flag, item(row, N_offset_flag));
            py::object dir = cv::own(item(row, N_direction));
            set(d.ptr(), N_side, side_name(dir.ptr()));
            set(d.ptr(), N_trade_price, item(row, N_price));
            set(d.ptr(), N_datetime, stamp(row, N_trade_date, N_trade_time, cache.ptr()));
            set(d.ptr(), N_commission, item(row, N_commission));
            // Rows keep the order in which the gateway delivered them.
            cv::chk(PyList_Append(out.ptr(), d.ptr()));
        },
        [&]() { return out; });
    CV_CATCH(nullptr)
}

PyObject* ContractDesk_get_orders(PyObject* self, const cv::Args& a) {
    PyObject* order_id = a[0];
    // None, an empty text and 0 all mean no filter.
    const bool filtered = cv::truthy(order_id);
    py::object out = cv::own(PyList_New(0));
    py::object cache = cv::own(PyDict_New());
    py::object qargs = cv::own(PyDict_New());
    return run_query(
        self, Q_orders, qargs.ptr(),
        [&](PyObject* row) {
            py::object no = cv::own(item(row, N_order_no));
            // The gateway is asked for all orders and the choice is made here, before the row is
            // converted, so skipped rows cost no time parsing. The comparison is Python's ==, so
            // the text "12" does not match the number 12; no match gives an empty list.
            if (filtered && !cv::chk(PyObject_RichCompareBool(no.ptr(), order_id, Py_EQ))) return;
            py::object d = cv::own(new_record(order_layout));
            set(d.ptr(), N_symbol, upper_of(row, N_instrument_id));
            cv::chk(PyDict_SetItem(d.ptr(), N_secondary_order_id, no.ptr()));
            set(d.ptr(), N_amount, item(row, N_volume_total_original));
            py::object dir = cv::own(item(row, N_direction));
            set(d.ptr(), N_side, side_name(dir.ptr()));
            set(d.ptr(), N_price, item(row, N_limit_price));
            set(d.ptr(), N_price_type, item_or(row, N_order_price_type, Py_None));
            set(d.ptr(), N_datetime, stamp(row, N_insert_date, N_insert_time, cache.ptr()));
            set(d.ptr(), N_status, item(row, N_order_status));
            set(d.ptr(), N_trade_amount, item(row, N_volume_traded));
            set(d.ptr(), N_message, item_or(row, N_message, Py_None));
            cv::chk(PyList_Append(out.ptr(), d.ptr()));
        },
        [&]() { return out; });
}

PyObject* ContractDesk_secondary_orders(PyObject* self, PyObject*) {
    // Called through the instance, so a subclass that overrides get_orders changes this method as
    // well.
    return PyObject_CallMethodNoArgs(self, N_get_orders);
}

PyObject* ContractDesk_cancel_order(PyObject* self, const cv::Args& a) {
    PyObject* order_id = a[0];
    py::object qargs = cv::own(PyDict_New());
    cv::chk(PyDict_SetItem(qargs.ptr(), N_order_no, order_id));
    // The caller's id is the fallback; the gateway's own order_no replaces it below when the reply
    // has a true one.
    py::object chosen = cv::borrow(order_id);
    return run_query(
        self, Q_cancel, qargs.ptr(),
        [&](PyObject* result) {
            // The reply must contain an order entry, otherwise the KeyError is reported as a
            // failed cancel. A missing order_no inside it is accepted.
            py::object order = cv::own(item(result, N_order));
            py::object no = cv::own(item_or(order.ptr(), N_order_no, Py_None));
            if (cv::chk(PyObject_IsTrue(no.ptr()))) chosen = no;
            py::object when = cv::own(PyObject_CallNoArgs(im.now));
            py::object s = cv::own(PyObject_Str(chosen.ptr()));
            if (!user_line(N_info, fmt(T_cancel, s.ptr(), when.ptr())))
                throw py::error_already_set();
        },
        [&]() {
            // Runs after the conversion above, so it sees the final choice of id. The caller gets
            // a record with the single key order_id.
            py::object d = cv::own(PyDict_New());
            cv::chk(PyDict_SetItem(d.ptr(), N_order_id, chosen.ptr()));
            return cv::own(PyObject_CallOneArg(im.NameDict, d.ptr()));
        });
}

// Derives both log tags from one stem: "portfolio" gives "portfolio_success" and "portfolio_fail".
// The failure text must contain exactly one %s.
Query make_query(const char* method, const char* tag, const char* fail_text, bool stream) {
    return Query{cv::intern(method), cv::intern((std::string(tag) + "_success").c_str()),
                 cv::intern((std::string(tag) + "_fail").c_str()), cv::intern(fail_text), stream};
}

}  // namespace

// The order of the steps matters: names are interned first because the keyword tuples, the queries
// and the record layouts are built from them, and the SIDE class must exist before ContractDesk
// takes it as an attribute.
CV_MODULE(contractdesk, m) {
#define INTERN(n) N_##n = cv::intern(#n);
    NAMES(INTERN)
#undef INTERN
    N_format = cv::intern("format");
    T_order_ok = cv::intern("Symbol {} 已委托, 委托时间 {}, 委托编号 {}");
    T_order_fail = cv::intern("Symbol {} 委托失败: {}");
    T_price = cv::intern("委托失败: 价格输入格式错误 {}");
    T_zero = cv::intern("Symbol {} 委托失败: 委托数量不能为0");
    T_cancel = cv::intern("Order {} 撤单成功, 撤单时间 {}");
    int_0 = keep(py::int_(0));
    int_1 = keep(py::int_(1));
    int_2 = keep(py::int_(2));
    int_4 = keep(py::int_(4));
    S_empty = cv::intern("");
    S_blank = cv::intern(" ");
    S_zero = cv::intern("0");
    S_one = cv::intern("1");
    S_three = cv::intern("3");
    // Matched as a part of the reply's message in run_query, so it has to agree with the gateway's
    // wording, or empty queries would raise.
    S_empty_mark = cv::intern("结果为空");
    S_bad_args = cv::intern("参数输入有误");
    S_success = cv::intern("success");
    S_fail = cv::intern("fail");
    S_insert_order = cv::intern("insert_order");
    S_cancel_order = cv::intern("cancel_order");
    // Tuples of keyword names in the form a vectorcall expects; the values follow the positional
    // arguments in the same order.
    kw_stream = keep(py::make_tuple(py::handle(N_stream)));
    kw_extra = keep(py::make_tuple(py::handle(N_extra)));
    // The last argument says whether the replies are streamed: asset and cancel calls answer with
    // one pair, while positions, trades and orders answer with a row per pair.
    Q_portfolio = make_query("query_asset", "portfolio", "账号资金查询失败: %s", false);
    Q_positions = make_query("query_position", "positions", "账号持仓查询失败: %s", true);
    Q_trades = make_query("query_trade", "tradelogs", "账号成交查询失败: %s", true);
    Q_orders = make_query("query_order", "orders", "账号委托查询失败: %s", true);
    Q_cancel = make_query("cancel_order", "cancel", "撤单失败: %s", false);

    im.get_security_info = keep(cv::import_from("corvane.mod.loomtide.research.studydesk", "get_security_info"));
    py::object TradeAPI = cv::import_from("corvane.mod.tradeapi.api.dealdesk", "TradeAPI");
    py::object SideMixin = cv::import_from("corvane.mod.tradeapi.api.dealdesk", "SideMixin");
    im.FuturesClient = keep(cv::import_from("corvane.mod.tradeapi.sdk.pitgate", "GatewayClient"));
    im.TradeException = keep(cv::import_from("corvane.utils.exception", "TradeException"));
    im.OrderException = keep(cv::import_from("corvane.utils.exception", "OrderException"));
    im.user_log = keep(cv::import_from("corvane.utils.logger", "user_log"));
    im.system_log = keep(cv::import_from("corvane.utils.logger", "system_log"));
    im.NameDict = keep(cv::import_from("corvane.mod.tradeapi.sdk.utils", "NameDict"));
    py::module_ np = py::module_::import("numpy");
    pos_inf = keep(np.attr("inf"));
    neg_inf = keep(cv::own(PyNumber_Negative(pos_inf)));
    im.Timestamp = keep(cv::import_from("pandas", "Timestamp"));
    im.now = keep(cv::import_from("datetime", "datetime").attr("now"));
    py::object Enum = cv::import_from("enum", "Enum");

    // order_impl looks the function up under this name in the module's dict, so replacing the
    // attribute takes effect from the next order.
    m.attr("get_security_info") = cv::borrow(im.get_security_info);
    im.module_dict = keep(m.attr("__dict__"));
    m.attr("TradeAPI") = TradeAPI;
    m.attr("SideMixin") = SideMixin;
    m.attr("GatewayClient") = cv::borrow(im.FuturesClient);
    m.attr("TradeException") = cv::borrow(im.TradeException);
    m.attr("OrderException") = cv::borrow(im.OrderException);
    m.attr("user_log") = cv::borrow(im.user_log);
    m.attr("system_log") = cv::borrow(im.system_log);
    m.attr("NameDict") = cv::borrow(im.NameDict);
    m.attr("np") = np;
    m.attr("pd") = py::module_::import("pandas");

    cv::ClassDef side("SIDE");
    // Python's enum rules want mixins before the Enum base, so the two cannot be swapped.
    side.base(SideMixin).base(Enum);
    side.attr("BUY", py::int_(1)).attr("SALE", py::int_(2)).attr("PURCHASE", py::int_(4)).attr("REDEEM", py::int_(5));
    py::object side_cls = side.build(m);
    im.SIDE = keep(side_cls);
    py::dict names;
    // Iterating the finished class gives its members, so the table follows the values declared
    // above: 1, 2, 4 and 5 map to their names. A member added there needs no change here.
    for (py::handle member : cv::borrow(im.SIDE)) names[member.attr("value")] = member.attr("name");
    im.side_names = keep(names);
    m.attr("SIDE") = side_cls;

    m.attr("ContractDesk") =
        cv::ClassDef("ContractDesk")
            .base(TradeAPI)
            .attr("SIDE", side_cls)
            .method_noargs("_connect_rpc", ContractDesk_connect_rpc, nullptr, "($self)")
            .def<ContractDesk_order>("order", "($self, symbol, amount, price=None, **order_params)")
            .def<ContractDesk_side_order<1, false>>("buy_open", "($self, symbol, amount, price=None, **order_params)")
            .def<ContractDesk_side_order<2, false>>("sell_open", "($self, symbol, amount, price=None, **order_params)")
            .def<ContractDesk_side_order<1, true>>(
                "buy_close", "($self, symbol, amount, price=None, close_today=False, **order_params)")
            .def<ContractDesk_side_order<2, true>>(
                "sell_close", "($self, symbol, amount, price=None, close_today=False, **order_params)")
            .property("portfolio", ContractDesk_portfolio)
            .property("positions", ContractDesk_positions)
            .method_noargs("get_tradelogs", ContractDesk_get_tradelogs, nullptr, "($self)")
            .def<ContractDesk_get_orders>("get_orders", "($self, order_id=None)")
            .method_noargs("secondary_orders", ContractDesk_secondary_orders, nullptr, "($self)")
            .def<ContractDesk_cancel_order>("cancel_order", "($self, order_id)")
            .build(m);
    py::list all;
    all.append("ContractDesk");
    m.attr("__all__") = all;

    // The order of the keys here is the order of the fields in the returned records, since later
    // writes replace values in place. A field added to a conversion should be listed here too, or
    // it is appended at the end.
    py::dict trades, orders;
    for (PyObject* k : {N_symbol, N_secondary_order_id, N_amount, N_offset_flag, N_side, N_trade_price, N_datetime,
                        N_commission})
        trades[py::handle(k)] = py::none();
    for (PyObject* k : {N_symbol, N_secondary_order_id, N_amount, N_side, N_price, N_price_type, N_datetime, N_status,
                        N_trade_amount, N_message})
        orders[py::handle(k)] = py::none();
    trade_layout = keep(trades);
    order_layout = keep(orders);
}
