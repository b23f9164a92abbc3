// corvane.mod.loomtide.streamsink: streams a run's progress, trades, user
// records and profiler report to the recorder while the run goes on.
//
// The recorder objects (`in_log`, `log`) and `UseDir` are read from the
// module's globals at each call, so replacing them on the module takes
// effect at once; everything else the handlers need is an attribute of the
// sink or of the run environment.
#include "cv/cv.hpp"
#include "cv/fields.hpp"

namespace py = pybind11;

namespace {

// The module init at the bottom fills in this pointer, the names and the constants below before
// the class is built; the handlers use them without checking for null.
PyObject* M_dict;  // module globals: in_log, log, UseDir, six, EVENT

// One list expanded twice: DECL declares an N_ pointer for each entry and INTERN, in the module
// init, fills it with the string of the same spelling. A name added here gets both steps. The
// prefix is put in front of any leading underscores, so _env becomes N__env and __exit__ becomes
// N___exit__.
#define NAMES(X)                                                                                             \
    X(_env) X(_trading_length) X(_process) X(_daily_last_event) X(_collect_trade) X(_style) X(trade_log)    \
    X(event_bus) X(add_listener) X(data_proxy) X(get_previous_trading_date) X(config) X(base) X(start_date) \
    X(trading_calendar) X(portfolio) X(accounts) X(positions) X(items) X(output_json) X(portfolio_value)    \
    X(cash) X(pnl) X(record_dict) X(profile_deco) X(print_stats) X(getvalue) X(rstrip) X(StringIO) X(info)  \
    X(warn) X(error) X(trade) X(replace) X(hour) X(minute) X(datetime) X(type) X(tradelogs) X(progress)     \
    X(ending_cash) X(get_backtest_data) X(in_log) X(log) X(UseDir) X(six) X(EVENT) X(__enter__) X(__exit__)  \
    X(POST_USER_INIT) X(POST_SYSTEM_INIT) X(PRE_BEFORE_TRADING) X(TRADE) X(POST_SETTLEMENT)                   \
    X(ON_LINE_PROFILER_RESULT) X(process_init) X(system_init) X(trade_init) X(trade_add)                    \
    X(backtest_trade_data) X(output_record) X(output_profile) X(append) X(clear)
#define DECL(n) PyObject* N_##n;
NAMES(DECL)
#undef DECL
PyObject *S_NORMAL, *S_TRADE, *S_RECORD, *I_0, *I_1, *I_15, *I_30;
PyObject* KW_type;      // ("type",)
PyObject* KW_datetime;  // ("datetime",)
PyObject* KW_hm;        // ("hour", "minute")

// Callers use the result without a null check, so they depend on own to turn a failed lookup into
// a C++ exception. The same holds for field below.
inline py::object attr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
inline py::object field(PyObject* self, PyObject* name) { return cv::own(cv::get_field_new(self, name)); }
inline void set_field(PyObject* self, PyObject* name, PyObject* v) { cv::chk(cv::set_field(self, name, v)); }

py::object global(PyObject* name) { return cv::module_global(M_dict, name); }

// f(args..., kw=values...) with the last len(kwnames) arguments as keywords.
template <typename... A>
py::object call(PyObject* fn, PyObject* kwnames, A... a) {
    return cv::call_fn_kw(fn, kwnames, a...);
}
template <typename... A>
py::object callm(PyObject* self, PyObject* name, A... a) {
    return cv::call_named(self, name, a...);
}

// in_log.info(message[, type=... | datetime=...])
void send(PyObject* message, PyObject* kwnames = nullptr, PyObject* kwvalue = nullptr) {
    py::object in_log = global(N_in_log);
    py::object info = attr(in_log.ptr(), N_info);
    // Only one value is passed on, so kwnames must hold exactly one name, and kwvalue must be
    // given along with it.
    if (kwnames)
        call(info.ptr(), kwnames, message, kwvalue);
    else
        call(info.ptr(), nullptr, message);
}

// `for k, v in obj.items()`: a plain dict walked directly.
template <typename F>
void for_items(PyObject* obj, F&& f) {
    // The check is for an exact dict because a subclass may define its own items(), which must
    // then be called like that of any other object.
    if (PyDict_CheckExact(obj)) {
        py::object snapshot = cv::own(PyDict_Items(obj));  // the dict may change under the callbacks
        Py_ssize_t n = PyList_GET_SIZE(snapshot.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* kv = PyList_GET_ITEM(snapshot.ptr(), i);
            f(PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1));
        }
        return;
    }
    py::object items = callm(obj, N_items);
    py::object it = cv::own(PyObject_GetIter(items.ptr()));
    // PyIter_Next returns null both at the end and on an error; the check after the loop tells the
    // two apart.
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object kv = py::reinterpret_steal<py::object>(raw);
        // A list or tuple comes back as itself and any other iterable is copied into a list, so
        // pairs of any sequence type unpack here. A three-element entry ends in "expected 2 values
        // to unpack, got 3".
        py::object seq = cv::own(PySequence_Fast(kv.ptr(), "cannot unpack non-iterable object"));
        if (PySequence_Fast_GET_SIZE(seq.ptr()) != 2) {
            PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd",
                         PySequence_Fast_GET_SIZE(seq.ptr()));
            throw py::error_already_set();
        }
        // held: a list pair may be emptied by the callbacks
        py::object k = cv::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 0));
        py::object v = cv::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 1));
        f(k.ptr(), v.ptr());
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// StreamSink.<fn>(event): the member around fn_body, declared as
// `.def<StreamSink_<fn>>("<fn>", EV)` below.
#define HANDLER(fn)                                                \
    PyObject* StreamSink_##fn(PyObject* self, const cv::Args& a) { \
        fn##_body(self, a[0]);                                     \
        Py_RETURN_NONE;                                            \
    }

// --- constructor ---------------------------------------------------------------------

PyObject* StreamSink_init(PyObject* self, const cv::Args& a) {
    // The indexes follow the signature given to __init__ in the module init: env,
    // daily_last_event, collect_trade, style. Reordering one means reordering the other.
    set_field(self, N__env, a[0]);
    // Zero stands for "length not known yet"; backtest_data tests for it before dividing, and
    // system_init puts the real length in.
    set_field(self, N__trading_length, I_0);
    set_field(self, N__process, I_0);
    set_field(self, N__daily_last_event, a[1]);
    set_field(self, N__collect_trade, a[2]);
    set_field(self, N__style, a[3]);
    py::object trade_log = cv::own(PyList_New(0));
    set_field(self, N_trade_log, trade_log.ptr());
    Py_RETURN_NONE;
}

// --- register_event ------------------------------------------------------------------

PyObject* StreamSink_register_event(PyObject* self, PyObject*) {
    // This member is registered through method_noargs and brackets its own body, so a C++
    // exception ends here as a null return instead of running into the interpreter's C frames.
    CV_TRY
    // Both loggers are imported before either is touched.
    py::object user_log = cv::import_from("ltengine.utils.logger", "user_log");
    py::object user_system_log = cv::import_from("ltengine.utils.logger", "user_system_log");
    // The functions of `log` are copied onto both loggers once, here. Unlike the lookups made at
    // each call, replacing `log` on the module later does not change what these two loggers use
    // until register_event runs again.
    py::object log = global(N_log);
    for (PyObject* level : {N_info, N_warn, N_error}) {
        py::object fn = attr(log.ptr(), level);
        cv::chk(PyObject_SetAttr(user_log.ptr(), level, fn.ptr()));
        cv::chk(PyObject_SetAttr(user_system_log.ptr(), level, fn.ptr()));
    }
    py::object env = field(self, N__env);
    py::object bus = attr(env.ptr(), N_event_bus);
    py::object EVENT = global(N_EVENT);
    py::object daily_last = field(self, N__daily_last_event);
    // The row with a null event stands for the daily_last_event given to the constructor. If that
    // equals another row's event, both handlers are added for it, in table order.
    const std::pair<PyObject*, PyObject*> table[] = {
        {N_POST_USER_INIT, N_process_init},     {N_POST_SYSTEM_INIT, N_system_init},
        {N_PRE_BEFORE_TRADING, N_trade_init},   {N_TRADE, N_trade_add},
        {N_POST_SETTLEMENT, N_backtest_trade_data}, {nullptr, N_output_record},
        {N_ON_LINE_PROFILER_RESULT, N_output_profile},
    };
    for (const auto& row : table) {
        py::object type = row.first ? attr(EVENT.ptr(), row.first) : daily_last;
        // Looked up on the sink by name, so a subclass's override is what gets registered.
        // Replacing the method on the sink afterwards does not change the object already handed to
        // the bus.
        py::object handler = attr(self, row.second);
        callm(bus.ptr(), N_add_listener, type.ptr(), handler.ptr());
    }
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

// --- the full message ----------------------------------------------------------------

py::object backtest_data(PyObject* self) {
    py::object msg = cv::own(PyDict_New());
    {
        // Empty defaults go in first so that both keys exist for every style. Overwriting a dict
        // key keeps its place, so the key order is also the same whether or not they are filled
        // below.
        py::object tl = cv::own(PyList_New(0)), pos = cv::own(PyDict_New());
        cv::chk(PyDict_SetItem(msg.ptr(), N_tradelogs, tl.ptr()));
        cv::chk(PyDict_SetItem(msg.ptr(), N_positions, pos.ptr()));
    }
    py::object length = field(self, N__trading_length);
    // With a length of 0 the progress is that 0 itself, which avoids a division by zero. Otherwise
    // it is settled days over total days: 5 of 20 gives 0.25.
    py::object progress = length;
    if (cv::truthy(length.ptr())) {
        py::object done = field(self, N__process);
        progress = cv::truediv(done.ptr(), length.ptr());
    }
    cv::chk(PyDict_SetItem(msg.ptr(), N_progress, progress.ptr()));
    py::object env = field(self, N__env);
    py::object portfolio = attr(env.ptr(), N_portfolio);
    py::object style = field(self, N__style);
    // Trades and positions are filled in for the NORMAL style only; any other style sends them
    // empty, next to the same totals.
    if (cv::eq(style.ptr(), S_NORMAL)) {
        // The message holds the sink's own list, not a copy. trade_init empties that list in
        // place, so a message kept by reference loses its trades at that point.
        py::object trade_log = field(self, N_trade_log);
        cv::chk(PyDict_SetItem(msg.ptr(), N_tradelogs, trade_log.ptr()));
        py::object positions = cv::own(PyDict_New());
        py::object accounts = attr(portfolio.ptr(), N_accounts);
        // The positions of all accounts go into one flat dict without the account's key; if two
        // accounts hold the same key, the later one's rows stay.
        for_items(accounts.ptr(), [&](PyObject*, PyObject* account) {
            py::object held = attr(account, N_positions);
            for_items(held.ptr(), [&](PyObject* key, PyObject* position) {
                py::object rows = callm(position, N_output_json);
                cv::chk(PyDict_SetItem(positions.ptr(), key, rows.ptr()));
            });
        });
        cv::chk(PyDict_SetItem(msg.ptr(), N_positions, positions.ptr()));
    }
    py::object value = attr(portfolio.ptr(), N_portfolio_value);
    cv::chk(PyDict_SetItem(msg.ptr(), N_portfolio_value, value.ptr()));
    py::object cash = attr(portfolio.ptr(), N_cash);
    cv::chk(PyDict_SetItem(msg.ptr(), N_ending_cash, cash.ptr()));
    py::object pnl = attr(portfolio.ptr(), N_pnl);
    cv::chk(PyDict_SetItem(msg.ptr(), N_pnl, pnl.ptr()));
    return msg;
}

// The handlers reach this by name through the sink rather than calling backtest_data directly, so
// an override in a subclass shapes the messages they send.
PyObject* StreamSink_get_backtest_data(PyObject* self, PyObject*) {
    CV_TRY
    return backtest_data(self).release().ptr();
    CV_CATCH(nullptr)
}

// --- handlers ------------------------------------------------------------------------

void process_init_body(PyObject* self, PyObject*) {
    py::object env = field(self, N__env);
    py::object proxy = attr(env.ptr(), N_data_proxy);
    py::object config = attr(env.ptr(), N_config);
    py::object base = attr(config.ptr(), N_base);
    py::object start = attr(base.ptr(), N_start_date);
    // The opening message is dated one trading day before the start, so it comes ahead of the
    // run's first day as a starting point.
    py::object prev_dt = callm(proxy.ptr(), N_get_previous_trading_date, start.ptr());
    py::object replace = attr(prev_dt.ptr(), N_replace);
    // The keyword names pair up with the last arguments in order, making replace(hour=15,
    // minute=30); the date and any smaller time fields stay as they were.
    py::object stamp = call(replace.ptr(), KW_hm, I_15, I_30);
    py::object msg = callm(self, N_get_backtest_data);
    send(msg.ptr(), KW_datetime, stamp.ptr());
}
HANDLER(process_init)

void system_init_body(PyObject* self, PyObject*) {
    py::object env = field(self, N__env);
    py::object config = attr(env.ptr(), N_config);
    py::object base = attr(config.ptr(), N_base);
    py::object calendar = attr(base.ptr(), N_trading_calendar);
    // PyObject_Size is len() and returns -1 with an exception set when the object has no length.
    Py_ssize_t n = PyObject_Size(calendar.ptr());
    if (n < 0) throw py::error_already_set();
    py::object length = cv::own(PyLong_FromSsize_t(n));
    // This is the divisor of the progress: with 250 calendar entries each settlement adds 0.004.
    set_field(self, N__trading_length, length.ptr());
}
HANDLER(system_init)

void trade_init_body(PyObject* self, PyObject*) {
    py::object trade_log = field(self, N_trade_log);
    // Deleting the full slice empties the list in place, the end being cut down to its real
    // length. A list subclass or another container goes through its own clear() instead.
    if (PyList_CheckExact(trade_log.ptr()))
        cv::chk(PyList_SetSlice(trade_log.ptr(), 0, PY_SSIZE_T_MAX, nullptr));
    else
        callm(trade_log.ptr(), N_clear);
}
HANDLER(trade_init)

void trade_add_body(PyObject* self, PyObject* event) {
    py::object trade = attr(event, N_trade);
    // An event with a false or None trade is dropped before output_json is called on it.
    if (!cv::truthy(trade.ptr())) return;
    py::object row = callm(trade.ptr(), N_output_json);
    py::object collect = field(self, N__collect_trade);
    // When collecting, the row waits in trade_log for the next full message. Otherwise it goes out
    // at once as a TRADE message and trade_log is left alone, so the full message does not repeat
    // it.
    if (cv::truthy(collect.ptr())) {
        py::object trade_log = field(self, N_trade_log);
        if (PyList_CheckExact(trade_log.ptr()))
            cv::chk(PyList_Append(trade_log.ptr(), row.ptr()));
        else
            callm(trade_log.ptr(), N_append, row.ptr());
        return;
    }
    py::object rows = cv::own(PyList_New(1));
    // PyList_SET_ITEM takes over the reference, so row has to release it and is empty from here
    // on.
    PyList_SET_ITEM(rows.ptr(), 0, row.release().ptr());
    py::object msg = cv::own(PyDict_New());
    cv::chk(PyDict_SetItem(msg.ptr(), N_tradelogs, rows.ptr()));
    send(msg.ptr(), KW_type, S_TRADE);
}
HANDLER(trade_add)

void output_record_body(PyObject* self, PyObject*) {
    py::object env = field(self, N__env);
    py::object records = attr(env.ptr(), N_record_dict);
    if (!cv::truthy(records.ptr())) return;
    send(records.ptr(), KW_type, S_RECORD);
    // The records are replaced by a new dict rather than cleared, so the object just sent keeps
    // its contents. As this comes after the send, a send that raises leaves the records on the
    // environment for the next call.
    py::object fresh = cv::own(PyDict_New());
    cv::chk(PyObject_SetAttr(env.ptr(), N_record_dict, fresh.ptr()));
}
HANDLER(output_record)

void backtest_trade_data_body(PyObject* self, PyObject*) {
    // The day is counted before the message is built, so the message includes it: after the first
    // of 4 days progress is 0.25, after the last 1.0.
    py::object done = field(self, N__process);
    py::object next = cv::add(done.ptr(), I_1);
    set_field(self, N__process, next.ptr());
    py::object full = callm(self, N_get_backtest_data);
    py::object progress = cv::own(PyDict_New());
    // The short message is cut from the full one, so the two agree and the portfolio is read once.
    // PyObject_GetItem accepts whatever mapping an override returns and raises if one of the four
    // keys is absent.
    for (PyObject* key : {N_progress, N_portfolio_value, N_ending_cash, N_pnl}) {
        py::object v = cv::own(PyObject_GetItem(full.ptr(), key));
        cv::chk(PyDict_SetItem(progress.ptr(), key, v.ptr()));
    }
    send(progress.ptr());
    send(full.ptr());
}
HANDLER(backtest_trade_data)

// `with UseDir(): ...` around the profiler report, with the statement's
// protocol: the exit sees the exception and decides whether it goes on.
void output_profile_body(PyObject* self, PyObject*) {
    py::object use_dir = global(N_UseDir);
    py::object mgr = call(use_dir.ptr(), nullptr);
    // The with statement finds both methods on the type, not the instance, so the manager is
    // passed explicitly as the first argument.
    PyObject* mgr_type = reinterpret_cast<PyObject*>(Py_TYPE(mgr.ptr()));
    py::object enter = attr(mgr_type, N___enter__);
    // Fetched before the enter call, so a manager without __exit__ fails before anything has been
    // entered. The enter call stays outside the try because an exit must not follow a failed
    // enter.
    py::object exit = attr(mgr_type, N___exit__);
    call(enter.ptr(), nullptr, mgr.ptr());
    try {
        py::object six = global(N_six);
        py::object stream = callm(six.ptr(), N_StringIO);
        py::object env = field(self, N__env);
        py::object profiler = attr(env.ptr(), N_profile_deco);
        callm(profiler.ptr(), N_print_stats, stream.ptr());
        py::object text = callm(stream.ptr(), N_getvalue);
        py::object stripped = callm(text.ptr(), N_rstrip);
        py::object log = global(N_log);
        callm(log.ptr(), N_info, stripped.ptr());
    } catch (py::error_already_set& e) {
        // The exception goes back into Python's error indicator so that it can be fetched as type,
        // value and traceback, the three arguments __exit__ expects. Normalizing makes the value a
        // real instance, to which the traceback can then be attached.
        e.restore();
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb) PyException_SetTraceback(value, tb);
        py::object t = py::reinterpret_steal<py::object>(type);
        py::object v = py::reinterpret_steal<py::object>(value);
        // A missing traceback becomes None for the call, since a null argument is not allowed; it
        // is turned back into null before the restore below.
        py::object b = py::reinterpret_steal<py::object>(tb ? tb : Py_NewRef(Py_None));
        PyObject* handled;
        {
            // The exception is being handled while the exit runs, so one it
            // raises gets this one as its context.
            py::object saved = py::reinterpret_steal<py::object>(PyErr_GetHandledException());
            PyErr_SetHandledException(v.ptr());
            PyObject* buf[] = {mgr.ptr(), t.ptr(), v.ptr(), b.ptr()};
            handled = PyObject_Vectorcall(exit.ptr(), buf, 4, nullptr);
            // Put back before the result is looked at, so the outer handled exception is in place
            // again even when the exit itself failed.
            PyErr_SetHandledException(saved.ptr());
        }
        py::object h = cv::own(handled);
        // A true result from the exit swallows the exception and the handler returns normally;
        // otherwise the original one is raised again with its traceback.
        if (cv::truthy(h.ptr())) return;
        PyErr_Restore(t.release().ptr(), v.release().ptr(), b.is_none() ? nullptr : b.release().ptr());
        throw py::error_already_set();
    }
    // The normal exit sits outside the try, so an exception it raises is not handed to the exit a
    // second time. Its result has no meaning here and is ignored.
    call(exit.ptr(), nullptr, mgr.ptr(), Py_None, Py_None, Py_None);
}
HANDLER(output_profile)

using cv::keep;

}  // namespace

CV_MODULE(streamsink, m) {
    // PyModule_GetDict returns a borrowed reference to the live dict, so the attributes set below,
    // and any set later from Python, show up in it.
    M_dict = keep(cv::borrow(PyModule_GetDict(m.ptr())));
    m.attr("six") = py::module_::import("six");
    m.attr("EVENT") = cv::import_from("ltengine.events", "EVENT");
    m.attr("in_log") = cv::import_from("corvane.mod.loomtide.utils.recorder", "in_log");
    m.attr("log") = cv::import_from("corvane.mod.loomtide.utils.recorder", "log");
    m.attr("UseDir") = cv::import_from("corvane.mod.loomtide.utils.paths", "UseDir");

#define INTERN(n) N_##n = cv::intern(#n);
    NAMES(INTERN)
#undef INTERN
    S_NORMAL = cv::intern("NORMAL");
    S_TRADE = cv::intern("TRADE");
    S_RECORD = cv::intern("RECORD");
    I_0 = keep(cv::int_(0));
    I_1 = keep(cv::int_(1));
    I_15 = keep(cv::int_(15));
    I_30 = keep(cv::int_(30));
    KW_type = keep(py::make_tuple(py::str("type")));
    KW_datetime = keep(py::make_tuple(py::str("datetime")));
    KW_hm = keep(py::make_tuple(py::str("hour"), py::str("minute")));

    // Shared by the seven handlers, since the bus calls each with one event; only trade_add reads
    // it.
    const char* const EV = "($self, event)";
    cv::ClassDef cls("StreamSink");
    // With these defaults trades are collected and go out inside the full message at settlement,
    // not one by one.
    cls.def<StreamSink_init>("__init__", "($self, env, daily_last_event, collect_trade=True, style='NORMAL')")
        .method_noargs("register_event", StreamSink_register_event, nullptr, "($self, /)")
        .def<StreamSink_process_init>("process_init", EV)
        .def<StreamSink_system_init>("system_init", EV)
        .def<StreamSink_trade_init>("trade_init", EV)
        .def<StreamSink_trade_add>("trade_add", EV)
        .def<StreamSink_output_record>("output_record", EV)
        .def<StreamSink_backtest_trade_data>("backtest_trade_data", EV)
        .def<StreamSink_output_profile>("output_profile", EV)
        .method_noargs("get_backtest_data", StreamSink_get_backtest_data, nullptr, "($self, /)");
    m.attr("StreamSink") = cls.build(m);
}
