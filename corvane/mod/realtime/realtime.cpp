// corvane.mod.realtime.realtime: a user strategy as paper trading through one
// trading day. Each step is a whole framework run whose start, end and current
// time are the step time, resuming from and saving to the strategy's
// persistence folder, so the steps of a day form one continuous paper run.
//
// The clock (`pandas.Timestamp.now`) and `time.sleep` are looked up at every
// use, so a simulated clock can drive a whole day.
//
// `RunTime` makes a platform user current and works in that user's folder:
// it changes the process's working folder and `sys.path`, which suits one
// user's worker process; both are given back when the block is left, also
// after an exception.
#include "cv/cv.hpp"

#include <string>

namespace py = pybind11;

namespace {

// --- names and imports, set at load --------------------------------------------------

PyObject* M_dict;  // module globals: `runtime_conf`, `RealtimeService`
// Set once at load and held from then on. The `os` functions are bound directly, so replacing
// `os.chdir` later has no effect here, while `time_module` and `simulate_module` are kept as
// modules so that their attributes can be looked up at each use.
PyObject *SimulateService, *Timestamp, *Timedelta, *time_module, *simulate_module, *basic_system_log, *paths_module,
    *MockLedger, *load_tradelogs, *os_path_join, *os_path_exists, *os_getcwd, *os_chdir, *os_makedirs,
    *sys_module, *one_minute;

// One list drives both the declarations and the interning at load: `X(now)` becomes the pointer
// `N_now` and later its string "now". A name added here needs no other line.
#define NAMES(X)                                                                                                   \
    X(now) X(sleep) X(normalize) X(replace) X(day) X(info) X(warn) X(extra) X(format) X(lower) X(run) X(main)     \
    X(source_code) X(gen_mod_config) X(_is_trading_day) X(run_one) X(run_target) X(start_time) X(end_time)       \
    X(time_delta) X(stock_market) X(frequency) X(name) X(capital_base) X(benchmark) X(trade_api) X(signal_mode)  \
    X(map_frequncy) X(get) X(persist_path) X(get_user_id) X(get_user_path) X(User) X(user_id) X(total_seconds)   \
    X(__init__) X(start) X(path) X(second) X(microsecond) X(nanosecond) X(mode) X(exist_ok) X(_previous)         \
    X(_added) X(insert) X(remove) X(persist) X(total_asset_value)
#define DECL(n) PyObject* N_##n;
NAMES(DECL)
#undef DECL

PyObject *S_start_listen, *S_end_listen, *S_start_run, *S_end_run, *S_fail_run, *S_record, *S_persist, *S_trade_logs,
    *S_empty, *S_success, *S_fail, *S_on_normal_exit;

// --- small helpers -------------------------------------------------------------------

py::object own(PyObject* o) { return cv::own(o); }
py::object attr(PyObject* o, PyObject* name) { return own(PyObject_GetAttr(o, name)); }
py::object field(PyObject* self, PyObject* name) { return own(cv::get_field_new(self, name)); }
void set(PyObject* self, PyObject* name, PyObject* v) { cv::chk(cv::set_field(self, name, v)); }
py::object call0(PyObject* o, PyObject* name) { return own(PyObject_CallMethodNoArgs(o, name)); }
py::object call1(PyObject* o, PyObject* name, PyObject* a) { return own(PyObject_CallMethodOneArg(o, name, a)); }
py::object fn1(PyObject* f, PyObject* a) { return own(PyObject_CallOneArg(f, a)); }
// `PyObject_IsTrue` can fail with -1, which must go through `chk` rather than be read as true.
bool truthy(PyObject* o) { return cv::chk(PyObject_IsTrue(o)) == 1; }
// A module global as bound now, held: the call it is used for may rebind it.
py::object global(const char* name) { return cv::module_global(M_dict, name); }
// `op` is a rich comparison code such as `Py_LT`. For `Py_EQ` the call treats one and the same
// object as equal without asking its type.
bool compare(PyObject* a, PyObject* b, int op) { return cv::chk(PyObject_RichCompareBool(a, b, op)) == 1; }

// A fresh clock reading: `Timestamp.now` is looked up each time.
py::object now() { return call0(Timestamp, N_now); }
void sleep_for(PyObject* seconds) {
    py::object sleep = attr(time_module, N_sleep);
    fn1(sleep.ptr(), seconds);
}
void log_info(PyObject* text) { call1(basic_system_log, N_info, text); }

py::object add(PyObject* a, PyObject* b) { return own(PyNumber_Add(a, b)); }
py::object sub(PyObject* a, PyObject* b) { return own(PyNumber_Subtract(a, b)); }
py::object seconds(PyObject* delta) { return call0(delta, N_total_seconds); }

// The persistence folder is named after the strategy: a name that could
// leave the user's "persist" folder is refused before any path is built.
void check_name(PyObject* name) {
    // The text form is what gets tested, so a name given as the number 12 is checked as "12".
    py::object text = own(PyObject_Str(name));
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw py::error_already_set();
    // The string is built with its length, which keeps an embedded NUL in view for the search
    // below; a plain C string would end there.
    std::string v(s, static_cast<size_t>(n));
    bool line_break = false;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(text.ptr());
    // The walk goes over code points, not UTF-8 bytes, so it also finds Unicode line separators
    // beyond the ASCII ones.
    for (Py_ssize_t i = 0; i < len && !line_break; ++i)
        line_break = Py_UNICODE_ISLINEBREAK(PyUnicode_READ_CHAR(text.ptr(), i));
    const char* why = nullptr;
    // The first test that matches gives the reason: a lone newline is reported as blank, and
    // "a/.." as holding a path separator. Two dots are refused anywhere, so "a..b" fails as well.
    if (v.empty()) why = "it is empty";
    else if (v == ".") why = "it names the shared folder itself";
    else if (truthy(own(PyObject_CallMethod(text.ptr(), "isspace", nullptr)).ptr())) why = "it is blank";
    else if (line_break) why = "it holds a line break";
    else if (v.find('\0') != std::string::npos) why = "it holds a NUL character";
    else if (v.find('/') != std::string::npos || v.find('\\') != std::string::npos) why = "it holds a path separator";
    else if (v.find("..") != std::string::npos) why = "it holds \"..\"";
    if (why) {
        PyErr_Format(PyExc_ValueError, "strategy name %R cannot name a persistence folder: %s", name, why);
        throw py::error_already_set();
    }
}

// The name is checked at every use and not only at construction. For the name "demo" the part
// handed to `get_user_path` is "persist/demo" on a POSIX system.
py::object persist_path_of(PyObject* self) {
    py::object name = field(self, N_name);
    check_name(name.ptr());
    py::object relative = own(PyObject_CallFunctionObjArgs(os_path_join, S_persist, name.ptr(), nullptr));
    py::object get_user_path = attr(paths_module, N_get_user_path);
    return fn1(get_user_path.ptr(), relative.ptr());
}

// --- RealtimeService ------------------------------------------------------------------

PyObject* RealtimeService_init(PyObject* self, const cv::Args& a) {
    // The name is checked before the base initializer runs, so a refused name leaves the object
    // without any of its state.
    check_name(a[4]);
    py::object base_init = attr(SimulateService, N___init__);
    // The base initializer is fetched from the class, so `self` has to be passed explicitly as its
    // first argument. Market, start and end time go only to the base; this method does not store
    // them itself, though the day loop and the steps read them as fields.
    PyObject* bargs[] = {self, a[0], a[1], a[2], a[3]};
    own(PyObject_Vectorcall(base_init.ptr(), bargs, 5, nullptr));
    set(self, N_name, a[4]);
    set(self, N_frequency, a[1]);
    set(self, N_source_code, a[5]);
    set(self, N_capital_base, a[6]);
    set(self, N_benchmark, a[7]);
    set(self, N_trade_api, a[8]);
    set(self, N_signal_mode, a[9]);
    Py_RETURN_NONE;
}

PyObject* RealtimeService_start(PyObject* self, const cv::Args& a) {
    // An empty target list is falsy and selects `run`, which works through every step; a non-empty
    // one selects `run_target`. Both are called as Python methods, so a subclass can replace them.
    PyObject* target = a[0];
    if (truthy(target)) call1(self, N_run_target, target);
    else call0(self, N_run);
    return Py_NewRef(self);
}

bool is_trading_day(PyObject* self, PyObject* day) { return truthy(call1(self, N__is_trading_day, day).ptr()); }

// Cuts the clock reading down to its minute: 09:30:42.5 becomes 09:30:00. Target times are matched
// by equality, so a leftover second or nanosecond would keep them from ever being due.
py::object current_minute() {
    py::object kw = own(PyDict_New());
    py::object zero = cv::int_(0);
    for (PyObject* k : {N_second, N_microsecond, N_nanosecond}) cv::chk(PyDict_SetItem(kw.ptr(), k, zero.ptr()));
    py::object t = now();
    py::object replace = attr(t.ptr(), N_replace);
    py::object none = own(PyTuple_New(0));
    return own(PyObject_Call(replace.ptr(), none.ptr(), kw.ptr()));
}

// The day loop shared by `run` (every step) and `run_target` (one-minute
// steps, a run only at the target times). Returns False on a day that is not
// a trading day, None after the day.
PyObject* day_loop(PyObject* self, PyObject* target_time) {
    log_info(S_start_listen);
    // Midnight of today is the base for the whole schedule: adding a start of 04:00:00 gives 04:00
    // today.
    py::object run_date = call0(now().ptr(), N_normalize);
    // This exit comes before any waiting and without the closing log line. False lets the caller
    // tell a closed day from a day that was worked through, which gives None.
    if (!is_trading_day(self, run_date.ptr())) Py_RETURN_FALSE;
    py::object start_dt = add(run_date.ptr(), field(self, N_start_time).ptr());
    py::object end_dt = add(run_date.ptr(), field(self, N_end_time).ptr());
    py::object step = target_time ? cv::borrow(one_minute) : field(self, N_time_delta);
    py::object targets;
    if (target_time) {
        // The targets are offsets from midnight and become full timestamps here, so they can be
        // compared with `dt` directly.
        targets = own(PyList_New(0));
        py::object it = own(PyObject_GetIter(target_time));
        while (PyObject* t = PyIter_Next(it.ptr())) {
            py::object keep = own(t);
            cv::chk(PyList_Append(targets.ptr(), add(run_date.ptr(), t).ptr()));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // The wait goes in one-second sleeps with a fresh clock reading after each, so it follows the
    // clock if that is moved or simulated. A start after the opening time does not wait at all.
    py::object one = cv::int_(1);
    while (compare(now().ptr(), start_dt.ptr(), Py_LT)) sleep_for(one.ptr());

    // A late start begins at the present minute: launched at 10:05:20, the first step is 10:05:00,
    // and the steps before it are not made up.
    py::object dt = current_minute();
    py::object fir_dt = dt;
    py::object zero = cv::float_(0.0);
    // The end is inclusive, so a target that equals the end time, such as 15:30:00 in the stock
    // schedule, still gets its run.
    while (!compare(dt.ptr(), end_dt.ptr(), Py_GT)) {
        bool due = true;
        // In target mode the loop still walks each minute, and minutes that are not targets only
        // move the time on.
        if (target_time) due = cv::chk(PySequence_Contains(targets.ptr(), dt.ptr())) == 1;
        if (due) call1(self, N_run_one, dt.ptr());
        dt = add(dt.ptr(), step.ptr());
        // Past the end there is nothing to wait for.
        if (compare(dt.ptr(), end_dt.ptr(), Py_GT)) break;
        if (!compare(attr(dt.ptr(), N_day).ptr(), attr(fir_dt.ptr(), N_day).ptr(), Py_EQ)) {
            // Reached when a step crosses midnight: the new day is asked about once and then
            // becomes the day to compare with. A closed day ends the loop.
            if (!is_trading_day(self, call0(dt.ptr(), N_normalize).ptr())) break;
            fir_dt = dt;
        }
        // The wait is measured to the nominal time of the next step rather than being one full
        // step long, so the time a run takes does not add up to a drift.
        py::object wait = seconds(sub(dt.ptr(), now().ptr()).ptr());
        // `time.sleep` refuses negative values, hence the floor of zero. Late steps are not
        // dropped: if the 09:31 run ends at 09:33:10 with one-minute steps, 09:32 and 09:33 follow
        // without a pause.
        sleep_for(compare(wait.ptr(), zero.ptr(), Py_LT) ? zero.ptr() : wait.ptr());
    }
    log_info(S_end_listen);
    Py_RETURN_NONE;
}

PyObject* RealtimeService_run(PyObject* self, const cv::Args&) { return day_loop(self, nullptr); }

// An empty list passed here directly is not the same as `run`: the argument is still there, so the
// loop goes through the day and no step is ever due.
PyObject* RealtimeService_run_target(PyObject* self, const cv::Args& a) { return day_loop(self, a[0]); }

py::object dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items) {
    py::object d = own(PyDict_New());
    // The dict takes its own reference to each value, so callers may pass pointers to temporaries
    // that live only until the end of the statement.
    for (const auto& kv : items) cv::chk(PyDict_SetItemString(d.ptr(), kv.first, kv.second));
    return d;
}

// `dt_text`: the step time as text, made once per step.
py::object step_text(PyObject* fmt, PyObject* id, PyObject* dt_text, PyObject* user) {
    // The format string is the receiver of its own `format` call, so {0}, {1} and {2} stand for
    // the id, the step time and the user. The offset flag lets the callee change `args[0]` for a
    // while, which is fine for a local array.
    PyObject* args[] = {fmt, id, dt_text, user};
    return own(PyObject_VectorcallMethod(N_format, args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Carries out one step and throws on any failure; `run_one` turns that into the failure log and
// record. The closing log line is therefore written only after the run has returned.
void guarded_step(PyObject* self, PyObject* dt, PyObject* dt_text, PyObject* id, PyObject* user) {
    log_info(step_text(S_start_run, id, dt_text, user).ptr());
    py::object frequency = field(self, N_frequency);
    py::object table = field(self, N_map_frequncy);
    // The framework gets the translated frequency, while the step record keeps the service's own
    // name for it.
    py::object framework_frequency = call1(table.ptr(), N_get, frequency.ptr());
    py::object path = persist_path_of(self);
    // Has to be looked up before the run starts, because the run persists into this same folder
    // and may create it.
    const bool exists = truthy(fn1(os_path_exists, path.ptr()).ptr());
    py::object benchmark = field(self, N_benchmark);
    py::object base = dict_of({{"frequency", framework_frequency.ptr()},
                               {"start_date", dt},
                               {"end_date", dt},
                               {"benchmark", benchmark.ptr()},
                               {"current_dt", dt},
                               {"resume_mode", Py_True},
                               {"persist", Py_True},
                               {"persist_mode", S_on_normal_exit}});
    // With no folder yet there is no state to resume, so the strategy's init is forced. On later
    // steps the folder exists and the flag is False.
    py::object extra = dict_of({{"force_run_init_when_pt_resume", exists ? Py_False : Py_True}});
    py::object trade_api = field(self, N_trade_api);
    py::object signal_mode = field(self, N_signal_mode);
    py::object loomtide = dict_of({{"enable_streamsink", Py_False}});
    // The module receives the same folder that was tested above, so the existence check and the
    // saved state refer to one place.
    py::object realtime = dict_of({{"enabled", Py_True},
                                   {"persist_path", path.ptr()},
                                   {"trade_api", trade_api.ptr()},
                                   {"signal_mode", signal_mode.ptr()}});
    py::object mod = dict_of({{"loomtide", loomtide.ptr()}, {"realtime", realtime.ptr()}});
    py::object config = dict_of({{"base", base.ptr()}, {"extra", extra.ptr()}, {"mod", mod.ptr()}});
    // The market name is passed in lower case, "STOCK" as "stock"; the field itself keeps its
    // spelling.
    py::object market = call0(field(self, N_stock_market).ptr(), N_lower);
    py::object capital = field(self, N_capital_base);
    PyObject* gargs[] = {self, config.ptr(), market.ptr(), capital.ptr()};
    py::object full = own(PyObject_VectorcallMethod(N_gen_mod_config, gargs, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                    nullptr));
    // The run entry is the simulation module's `main`, looked up at each step.
    py::object entry = attr(simulate_module, N_main);
    py::object run = attr(entry.ptr(), N_run);
    py::object source = field(self, N_source_code);
    py::object kwnames = own(PyTuple_Pack(1, N_source_code));
    PyObject* rargs[] = {full.ptr(), source.ptr()};
    // One positional argument is counted, the config; `kwnames` turns the second array entry into
    // the keyword `source_code`. The return value of the run is dropped, since later steps take up
    // the persisted state.
    own(PyObject_Vectorcall(run.ptr(), rargs, 1, kwnames.ptr()));
    log_info(step_text(S_end_run, id, dt_text, user).ptr());
}

// Writes one structured log entry per step, for success and failure alike. `run_delta` counts from
// the nominal step time and `usetime` from the moment the step began: a 09:31:00 step begun at
// 09:31:02 and ended at 09:31:10 gives 10 and 8.
void step_record(PyObject* self, PyObject* dt, PyObject* dt_text, PyObject* id, PyObject* user, PyObject* started,
                 PyObject* status) {
    // One clock reading serves both durations and the end time, so the three values agree with
    // each other.
    py::object ended = now();
    py::object run_delta = seconds(sub(ended.ptr(), dt).ptr());
    py::object end_text = own(PyObject_Str(ended.ptr()));
    py::object id_text = own(PyObject_Str(id));
    py::object usetime = seconds(sub(ended.ptr(), started).ptr());
    py::object market = field(self, N_stock_market);
    py::object frequency = field(self, N_frequency);
    // `backtest_id` holds the strategy name, because that is the id `run_one` passes in.
    py::object record = dict_of({{"run_delta", run_delta.ptr()},
                                 {"run_target_dt", dt_text},
                                 {"run_end_dt", end_text.ptr()},
                                 {"backtest_id", id_text.ptr()},
                                 {"usetime", usetime.ptr()},
                                 {"user_id", user},
                                 {"market", market.ptr()},
                                 {"frequency", frequency.ptr()},
                                 {"status", status}});
    py::object info = attr(basic_system_log, N_info);
    py::object kwnames = own(PyTuple_Pack(1, N_extra));
    PyObject* args[] = {S_record, record.ptr()};
    // The message text is constant and the data travels in the `extra` keyword, so a log handler
    // can pick the entry by its text.
    own(PyObject_Vectorcall(info.ptr(), args, 1, kwnames.ptr()));
}

PyObject* RealtimeService_run_one(PyObject* self, const cv::Args& a) {
    PyObject* dt = a[0];
    // The name, user and start time are read before the try block because the failure path needs
    // them too. An error in one of these reads goes to the caller without a record.
    py::object id = field(self, N_name);
    py::object user = call0(paths_module, N_get_user_id);
    py::object started = now();
    py::object dt_text;
    bool ok = true;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    try {
        dt_text = own(PyObject_Str(dt));
        guarded_step(self, dt, dt_text.ptr(), id.ptr(), user.ptr());
    } catch (py::error_already_set& e) {
        // Both handlers turn the C++ exception into a pending Python error, so the code below
        // deals with a single form.
        e.restore();
        ok = false;
    } catch (...) {
        cv::restore_current_exception();
        ok = false;
    }
    if (!ok) {
        // The traceback text is taken while the exception is the one being handled.
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        // A fetched exception does not yet carry its traceback. `format_exception` is given only
        // the value, so without this step the logged text would lack the stack.
        if (tb) PyException_SetTraceback(value, tb);
        // The three references are owned from here on, so they are released if the logging itself
        // throws; in that case the logging error is the one that leaves.
        py::object held_type = py::reinterpret_steal<py::object>(type);
        py::object held_value = py::reinterpret_steal<py::object>(value);
        py::object held_tb = py::reinterpret_steal<py::object>(tb);
        // Still empty if turning `dt` into text was the thing that failed. The conversion is tried
        // again because the log line needs a text.
        if (!dt_text) dt_text = own(PyObject_Str(dt));
        log_info(step_text(S_fail_run, id.ptr(), dt_text.ptr(), user.ptr()).ptr());
        py::object traceback_module = py::module_::import("traceback");
        py::object lines = traceback_module.attr("format_exception")(held_value);
        py::object text = py::str("").attr("join")(lines);
        call1(basic_system_log, N_warn, text.ptr());
        step_record(self, dt, dt_text.ptr(), id.ptr(), user.ptr(), started.ptr(), S_fail);
        // The step's own error is put back after it has been logged, so a failed step is both
        // recorded and raised. `PyErr_Restore` takes over the references, hence the releases.
        PyErr_Restore(held_type.release().ptr(), held_value.release().ptr(), held_tb.release().ptr());
        return nullptr;
    }
    // Stands outside the try block, so an error while writing this record is not reported as a
    // failed run.
    step_record(self, dt, dt_text.ptr(), id.ptr(), user.ptr(), started.ptr(), S_success);
    Py_RETURN_NONE;
}

PyObject* RealtimeService_persist_path(PyObject* self, void*) {
    CV_TRY
    return persist_path_of(self).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* RealtimeService_persist(PyObject* self, void*) {
    CV_TRY
    py::object path = persist_path_of(self);
    py::object market = field(self, N_stock_market), frequency = field(self, N_frequency), name = field(self, N_name),
               capital = field(self, N_capital_base);
    // The argument order is market, frequency, name, capital, folder. `MockLedger` is called at
    // every read of the property, so keep the result in a variable when several values should come
    // from one ledger.
    PyObject* args[] = {market.ptr(), frequency.ptr(), name.ptr(), capital.ptr(), path.ptr()};
    return PyObject_Vectorcall(MockLedger, args, 5, nullptr);
    CV_CATCH(nullptr)
}

PyObject* RealtimeService_get_tradelogs(PyObject* self, const cv::Args& a) {
    py::object folder = persist_path_of(self);
    // The trade logs lie in "trade_logs" inside the strategy's folder. The two bounds are passed
    // on as given, None when the caller leaves them out.
    py::object file = own(PyObject_CallFunctionObjArgs(os_path_join, folder.ptr(), S_trade_logs, nullptr));
    PyObject* largs[] = {file.ptr(), a[0], a[1]};
    return PyObject_Vectorcall(load_tradelogs, largs, 3, nullptr);
}

// --- RunTime ---------------------------------------------------------------------------

PyObject* RunTime_init(PyObject* self, const cv::Args& a) {
    py::object user = attr(paths_module, N_User);
    // The user is set on the shared `User` object at construction, not on entry, and leaving the
    // block does not set it back. Creating a second `RunTime` thus changes the user for code that
    // already runs in the first.
    cv::chk(PyObject_SetAttr(user.ptr(), N_user_id, a[0]));
    set(self, N__previous, Py_None);
    set(self, N__added, Py_False);
    Py_RETURN_NONE;
}

PyObject* RunTime_enter(PyObject* self, const cv::Args&) {
    py::object folder = call0(paths_module, N_get_user_path);
    py::object kw = dict_of({{"mode", cv::int_(0700).ptr()}, {"exist_ok", Py_True}});
    py::object pargs = own(PyTuple_Pack(1, folder.ptr()));
    // The mode is octal and gives access to the owner only. It applies to a folder created here;
    // with `exist_ok` an existing one is accepted and keeps its mode.
    own(PyObject_Call(os_makedirs, pargs.ptr(), kw.ptr()));
    // The old folder has to be read before the change. It is stored only after `chdir` has
    // succeeded, so a failed entry leaves None and there is nothing to go back to.
    py::object previous = own(PyObject_CallNoArgs(os_getcwd));
    fn1(os_chdir, folder.ptr());
    set(self, N__previous, previous.ptr());
    py::object path = attr(sys_module, N_path);
    // The entry is added only when it is not there yet, and `_added` remembers which case it was.
    // Without that, leaving the block would remove an entry that had been there before.
    const bool present = cv::chk(PySequence_Contains(path.ptr(), S_empty)) == 1;
    if (!present) {
        py::object zero = cv::int_(0);
        // Index 0 puts the entry ahead of the others in the import search.
        PyObject* iargs[] = {path.ptr(), zero.ptr(), S_empty};
        own(PyObject_VectorcallMethod(N_insert, iargs, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    set(self, N__added, present ? Py_False : Py_True);
    Py_RETURN_NONE;
}

PyObject* RunTime_exit(PyObject* self, const cv::Args&) {
    // Both values are taken out and the fields reset before anything is undone, so a second call
    // finds nothing to do.
    py::object previous = field(self, N__previous);
    py::object added = field(self, N__added);
    set(self, N__previous, Py_None);
    set(self, N__added, Py_False);
    if (truthy(added.ptr())) {
        py::object path = attr(sys_module, N_path);
        // User code may have removed the entry in the meantime, and `list.remove` raises
        // ValueError for a missing item.
        if (cv::chk(PySequence_Contains(path.ptr(), S_empty)) == 1) call1(path.ptr(), N_remove, S_empty);
    }
    if (!previous.is_none()) fn1(os_chdir, previous.ptr());
    // None is falsy, so an exception raised inside the `with` block goes on to the caller.
    Py_RETURN_NONE;
}

// --- module functions -----------------------------------------------------------------

PyObject* realtime_trade(PyObject*, const cv::Args& a) {
    py::object market = cv::borrow(a[0]);
    py::object frequency = cv::borrow(a[1]);
    PyObject* dry_run = a[2];
    py::object kwargs = cv::borrow(a.extra());

    // The schedule table is looked up in the module at each call, so a table that was changed or
    // rebound after load takes effect. The lookup sets no exception when the name is missing, so
    // one is raised here.
    PyObject* table = PyDict_GetItemString(M_dict, "runtime_conf");
    if (!table) {
        PyErr_SetString(PyExc_AttributeError, "runtime_conf is gone from the module");
        return nullptr;
    }
    py::object by_market = own(PyObject_GetItem(table, market.ptr()));
    // A pair without a schedule fails here with KeyError; in the table built at load, "FUND" has
    // "DAILY" but no "MINUTE".
    py::object conf = own(PyObject_GetItem(by_market.ptr(), frequency.ptr()));
    // The copy accepts a list or a tuple as a schedule and keeps the three items alive while they
    // are converted below.
    py::object items = own(PySequence_Tuple(conf.ptr()));
    if (PyTuple_GET_SIZE(items.ptr()) != 3) {
        PyErr_Format(PyExc_ValueError, "a realtime schedule holds a start, an end and target times, not %zd items",
                     PyTuple_GET_SIZE(items.ptr()));
        return nullptr;
    }
    py::object start = fn1(Timedelta, PyTuple_GET_ITEM(items.ptr(), 0));
    py::object end = fn1(Timedelta, PyTuple_GET_ITEM(items.ptr(), 1));
    py::object targets = own(PyList_New(0));
    py::object it = own(PyObject_GetIter(PyTuple_GET_ITEM(items.ptr(), 2)));
    while (PyObject* t = PyIter_Next(it.ptr())) {
        py::object keep = own(t);
        // Each target text becomes a time span, "09:31:00" being 9 hours and 31 minutes, which the
        // day loop can add to midnight.
        cv::chk(PyList_Append(targets.ptr(), fn1(Timedelta, t).ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    PyObject* found = PyDict_GetItemString(M_dict, "RealtimeService");
    if (!found) {
        PyErr_SetString(PyExc_AttributeError, "RealtimeService is gone from the module");
        return nullptr;
    }
    py::object cls = cv::borrow(found);  // held: the construction may rebind the name
    py::object cargs = own(PyTuple_Pack(4, market.ptr(), frequency.ptr(), start.ptr(), end.ptr()));
    // Market, frequency, start and end are positional. Name, source code, capital and benchmark
    // have no defaults in the constructor, so they must be among the extra keywords.
    py::object service = own(PyObject_Call(cls.ptr(), cargs.ptr(), kwargs.ptr()));
    // A dry run hands back the configured service without starting it, which leaves its
    // persistence folder, ledger and trade logs available for reading.
    if (truthy(dry_run)) return service.release().ptr();
    // Blocks until the trading day is over and then gives the service, as `start` returns itself.
    // "STOCK" with "DAILY" passes eight targets and runs only at those; "MINUTE" passes none and
    // runs at every step.
    return call1(service.ptr(), N_start, targets.ptr()).release().ptr();
}

const char* const TEST_STRATEGY =
    "def init(context):\n"
    "    pass\n"
    "\n"
    "\n"
    "def handle_bar(context, bar_dict):\n"
    "    pass\n";

PyObject* script_check(PyObject*, const cv::Args&) {
    // The test user is a setting of the machine that runs the check.
    py::object environ = py::module_::import("os").attr("environ");
    py::object user = environ.attr("get")("CORVANE_REALTIME_TEST_USER");
    // An empty value counts as unset.
    if (user.is_none() || !truthy(user.ptr())) Py_RETURN_NONE;
    py::object runtime = global("RunTime")(user);
    runtime.attr("__enter__")();
    py::object result;
    try {
        py::object trade = global("realtime_trade");
        py::dict kw;
        kw["name"] = py::str("测试策略");
        kw["source_code"] = py::str(TEST_STRATEGY);
        kw["capital_base"] = py::int_(10000);
        kw["benchmark"] = py::none();
        kw["signal_mode"] = py::bool_(true);
        // No `dry_run` is given, so this call works through the day before the ledger is read.
        py::object service = trade("STOCK", "MINUTE", **kw);
        result = service.attr("persist").attr("total_asset_value");
        py::print(result);
    } catch (py::error_already_set& e) {
        // Left as a `with` block leaves it; the check's own error goes on,
        // whatever `__exit__` raises.
        py::object tb = e.trace();
        // An exception without a traceback gives a null object, which cannot be passed as a call
        // argument, so None takes its place.
        if (!tb) tb = py::none();
        try {
            runtime.attr("__exit__")(e.type(), e.value(), tb);
        } catch (py::error_already_set&) {
        }
        // The inner handler has ended by now, so this rethrows the check's own error and not one
        // raised by `__exit__`.
        throw;
    }
    // Kept outside the try block, so `__exit__` is not called a second time if it raises here.
    runtime.attr("__exit__")(py::none(), py::none(), py::none());
    return result.release().ptr();
}

py::object times(std::initializer_list<const char*> texts) {
    py::list out;
    for (const char* t : texts) out.append(py::str(t));
    return std::move(out);
}

// Builds the three-item row that `realtime_trade` unpacks: start, end, targets. An empty target
// list stands for a run at every step.
py::object schedule(const char* start, const char* end, py::object targets) {
    py::list row;
    row.append(py::str(start));
    row.append(py::str(end));
    row.append(targets);
    return std::move(row);
}

using cv::keep;

}  // namespace

CV_MODULE(realtime, m) {
    // A borrowed pointer, valid as long as the module object lives. Functions read `runtime_conf`
    // and the classes through it at call time, so names rebound in the module are honoured.
    M_dict = m.attr("__dict__").ptr();
#define INTERN(n) N_##n = cv::intern(#n);
    NAMES(INTERN)
#undef INTERN
    S_start_listen = cv::intern("start listen realtime service.");
    S_end_listen = cv::intern("end listen realtime service.");
    S_start_run = cv::intern("start run realtime({0}, {1}, {2})");
    S_end_run = cv::intern("end run realtime({0}, {1}, {2})");
    S_fail_run = cv::intern("fail run realtime({0}, {1}, {2})");
    S_record = cv::intern("realtime_run_time_delta");
    S_persist = cv::intern("persist");
    S_trade_logs = cv::intern("trade_logs");
    S_empty = cv::intern("");
    S_success = cv::intern("success");
    S_fail = cv::intern("fail");
    S_on_normal_exit = cv::intern("on_normal_exit");

    py::module_ pandas = py::module_::import("pandas");
    Timestamp = keep(pandas.attr("Timestamp"));
    Timedelta = keep(pandas.attr("Timedelta"));
    // Built once because the step of target mode never changes; adding it to a timestamp gives a
    // new object.
    one_minute = keep(pandas.attr("Timedelta")(py::arg("minutes") = 1));
    time_module = keep(py::module_::import("time"));
    sys_module = keep(py::module_::import("sys"));
    simulate_module = keep(py::module_::import("corvane.mod.loomtide.simulate"));
    SimulateService = keep(cv::import_from("corvane.mod.loomtide.simulate", "SimulateService"));
    basic_system_log = keep(cv::import_from("ltengine.utils.logger", "basic_system_log"));
    paths_module = keep(py::module_::import("corvane.mod.loomtide.utils.paths"));
    MockLedger = keep(cv::import_from("corvane.mod.loomtide.modules.qdcelery_utils.mockledger", "MockLedger"));
    load_tradelogs = keep(cv::import_from("corvane.mod.realtime.statistics", "_load_tradelogs"));
    py::object StatisticsMixin = cv::import_from("corvane.mod.realtime.statistics", "StatisticsMixin");
    os_path_join = keep(cv::import_from("os.path", "join"));
    os_path_exists = keep(cv::import_from("os.path", "exists"));
    os_getcwd = keep(cv::import_from("os", "getcwd"));
    os_chdir = keep(cv::import_from("os", "chdir"));
    os_makedirs = keep(cv::import_from("os", "makedirs"));

    py::dict conf;
    // A function rather than one shared list, so each schedule gets a list of its own. Otherwise
    // editing the futures targets would also change those of "STKFUS".
    auto stock_targets = [] {
        return times({"04:00:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00", "09:31:00", "15:15:00", "15:30:00"});
    };
    auto futures_targets = [] {
        return times({"04:00:00", "08:30:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00", "09:31:00", "15:15:00",
                      "15:30:00", "20:30:00", "21:01:00"});
    };
    py::dict stock, futures, stkfus, fund;
    stock["DAILY"] = schedule("04:00:00", "15:30:00", stock_targets());
    stock["MINUTE"] = schedule("04:00:00", "15:30:00", py::list());
    // The day ends at 21:01:00, which is also the last target; the day loop includes its end, so
    // that run still takes place.
    futures["DAILY"] = schedule("04:00:00", "21:01:00", futures_targets());
    futures["MINUTE"] = schedule("04:00:00", "21:01:00", py::list());
    stkfus["DAILY"] = schedule("04:00:00", "21:01:00", futures_targets());
    stkfus["MINUTE"] = schedule("04:00:00", "21:01:00", py::list());
    // Funds start at 09:00:00 instead of 04:00:00 and have four target times.
    fund["DAILY"] = schedule("09:00:00", "15:30:00", times({"09:00:00", "09:31:00", "15:15:00", "15:30:00"}));
    conf["STOCK"] = stock;
    conf["FUTURES"] = futures;
    conf["STKFUS"] = stkfus;
    conf["FUND"] = fund;
    m.attr("runtime_conf") = conf;

    cv::def_function<realtime_trade>(m, "realtime_trade",
                                     "(stock_market='STOCK', frequency='DAILY', dry_run=False, **kwargs)");
    cv::def_function<script_check>(
        m, "_script_check", "()",
        "The development check: with CORVANE_REALTIME_TEST_USER set, a MINUTE day of a two-function "
        "strategy for that user, then the paper account's total value; None when it is unset.");
    // `gen_mod_config` and `_is_trading_day` are called on the instance but not defined here, so
    // they have to come from the bases or a subclass. The base named first comes first in the
    // method lookup.
    m.attr("RealtimeService") =
        cv::ClassDef("RealtimeService")
            .doc("只能当天运行，运行完指定时间就退出\n    ")
            .base(py::handle(SimulateService))
            .base(StatisticsMixin)
            .def<RealtimeService_init>("__init__",
                         "($self, stock_market, frequency, start_time, end_time, name, source_code, capital_base, "
                         "benchmark, trade_api=None, signal_mode=True)")
            .def<RealtimeService_start>("start", "($self, target_time)")
            .def<RealtimeService_run>("run", "($self)")
            .def<RealtimeService_run_target>("run_target", "($self, target_time)")
            .def<RealtimeService_run_one>("run_one", "($self, dt)")
            .property("persist_path", RealtimeService_persist_path)
            .property("persist", RealtimeService_persist)
            .def<RealtimeService_get_tradelogs>("get_tradelogs", "($self, start_time=None, end_time=None)")
            .build(m);
    m.attr("RunTime") = cv::ClassDef("RunTime")
                            .def<RunTime_init>("__init__", "($self, user_id)")
                            .def<RunTime_enter>("__enter__", "($self)")
                            .def<RunTime_exit>("__exit__", "($self, *args)")
                            .build(m);
}
