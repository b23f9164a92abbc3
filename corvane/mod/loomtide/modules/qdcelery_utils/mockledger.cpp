// corvane.mod.loomtide.modules.qdcelery_utils.mockledger: a read-only view of
// a paper-trading account that a framework run persisted in a folder. On the
// first read of `portfolio` it starts the framework in the market's
// configuration (no strategy), takes the broker's portfolio and restores the
// saved portfolio and broker states into it.
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

// Resolved once at import and used through these pointers, so rebinding a name in its home module
// later has no effect here.
PyObject *SimulateService, *Environment, *ModHandler, *BarMap, *DiskPersistProvider, *lazy_property, *datetime_cls,
    *Mapping;
// N_portfolio and S_key_portfolio hold the same text for different uses: the first is an attribute
// name, the second the key of a saved state. The spelling "frequncy" must stay, as it is the
// attribute looked up on the service.
PyObject *N_stock_market, *N_frequency, *N_paper_id, *N_capital_base, *N_cluster_conn, *N_portfolio, *N__environment,
    *N_map_frequncy, *N_gen_mod_config, *N_lower, *N_set_env, *N_start_up, *N_now, *N_data_proxy, *N_config, *N_base,
    *N_update_dt, *N_set_bar_dict, *N_calendar_dt, *N_broker, *N_get_portfolio, *N_load, *N_set_state,
    *N_set_state_conf, *N_total_value, *N_available_cash, *N_market_value, *N_pnl, *N_positions, *N_items,
    *N_output_json, *N_strftime, *N_position_date, *S_fmt, *S_key_portfolio, *S_key_broker, *N__env, *N_del_instance;

// --- helpers -------------------------------------------------------------------------

py::object own(PyObject* o) { return cv::own(o); }
// These helpers take ownership of a new reference and throw when the call gave null, which lets
// callers chain them unchecked. Code that has to survive a failed lookup, such as has_attr and
// __del__, uses reinterpret_steal instead.
py::object attr(PyObject* o, PyObject* name) { return own(PyObject_GetAttr(o, name)); }
py::object field(PyObject* self, PyObject* name) { return own(cv::get_field_new(self, name)); }
py::object call0(PyObject* o, PyObject* name) { return own(PyObject_CallMethodNoArgs(o, name)); }
py::object call1(PyObject* o, PyObject* name, PyObject* a) { return own(PyObject_CallMethodOneArg(o, name, a)); }

// --- MockLedger ----------------------------------------------------------------------

PyObject* MockLedger_init(PyObject* self, const cv::Args& a) {
    // Construction only records the settings and creates the provider; the framework is not
    // started until portfolio is read.
    cv::chk(cv::set_field(self, N_stock_market, a[0]));
    cv::chk(cv::set_field(self, N_frequency, a[1]));
    cv::chk(cv::set_field(self, N_paper_id, a[2]));
    cv::chk(cv::set_field(self, N_capital_base, a[3]));
    // The path itself is not stored, only the provider built on it, through which both saved
    // states are loaded later.
    py::object conn = own(PyObject_CallOneArg(DiskPersistProvider, a[4]));
    cv::chk(cv::set_field(self, N_cluster_conn, conn.ptr()));
    Py_RETURN_NONE;
}

// Only AttributeError counts as absent; any other error raised by the lookup propagates. The error
// is cleared before returning false, since a pending one would confuse the Python calls that
// follow.
bool has_attr(PyObject* o, PyObject* name) {
    py::object v = py::reinterpret_steal<py::object>(PyObject_GetAttr(o, name));
    if (v) return true;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// The getter behind the lazy `portfolio`: a plain function of the view, as
// the decorated method is; its errors name it as its __qualname__ shows it.
PyObject* MockLedger_portfolio(PyObject*, const cv::Args& a) {
    // The getter is created without a bound self, so the view arrives as the first ordinary
    // argument.
    PyObject* self = a[0];
    // The service is built with four None arguments because it is used here only for its frequency
    // table and for gen_mod_config.
    PyObject* nones[] = {Py_None, Py_None, Py_None, Py_None};
    py::object service = own(PyObject_Vectorcall(SimulateService, nones, 4, nullptr));
    py::object table = attr(service.ptr(), N_map_frequncy);
    py::object frequency = field(self, N_frequency);
    // A failed lookup of the frequency raises here, before any environment has been built.
    py::object framework_frequency = own(PyObject_GetItem(table.ptr(), frequency.ptr()));
    py::object base = own(PyDict_New());
    cv::chk(PyDict_SetItem(base.ptr(), N_frequency, framework_frequency.ptr()));
    // If the table maps the view's frequency to "x", the configuration passed on is {"base":
    // {"frequency": "x"}}.
    py::object base_config = own(PyDict_New());
    cv::chk(PyDict_SetItem(base_config.ptr(), N_base, base.ptr()));
    // "STOCK" is passed on as "stock". A market of None raises here, as it has no lower method.
    py::object market = call0(field(self, N_stock_market).ptr(), N_lower);
    py::object capital = field(self, N_capital_base);
    // For a vectorcall by method name the first entry is the receiver, so the count of 4 is the
    // service plus three arguments.
    PyObject* cargs[] = {service.ptr(), base_config.ptr(), market.ptr(), capital.ptr()};
    py::object config = own(
        PyObject_VectorcallMethod(N_gen_mod_config, cargs, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));

    py::object env = own(PyObject_CallOneArg(Environment, config.ptr()));
    // Kept so that dropping the view removes this environment only.
    cv::chk(cv::set_field(self, N__environment, env.ptr()));
    // The handler is given the environment before start_up, and both steps come before data_proxy
    // and broker are read from that environment below.
    py::object handler = own(PyObject_CallNoArgs(ModHandler));
    call1(handler.ptr(), N_set_env, env.ptr());
    call0(handler.ptr(), N_start_up);

    // One instant serves both the bar map and calendar_dt, so the two cannot disagree.
    py::object now = call0(datetime_cls, N_now);
    py::object proxy = attr(env.ptr(), N_data_proxy);
    // Read back from the environment's configuration, so the bar map follows what gen_mod_config
    // produced rather than the value passed into it.
    py::object env_frequency = attr(attr(attr(env.ptr(), N_config).ptr(), N_base).ptr(), N_frequency);
    PyObject* bargs[] = {proxy.ptr(), env_frequency.ptr()};
    py::object bar_map = own(PyObject_Vectorcall(BarMap, bargs, 2, nullptr));
    call1(bar_map.ptr(), N_update_dt, now.ptr());
    call1(env.ptr(), N_set_bar_dict, bar_map.ptr());
    cv::chk(PyObject_SetAttr(env.ptr(), N_calendar_dt, now.ptr()));

    py::object broker = attr(env.ptr(), N_broker);
    py::object portfolio = call0(broker.ptr(), N_get_portfolio);
    py::object conn = field(self, N_cluster_conn);
    // None from the provider leaves the portfolio as the broker made it.
    py::object state = call1(conn.ptr(), N_load, S_key_portfolio);
    if (!state.is_none()) call1(portfolio.ptr(), N_set_state, state.ptr());
    // Restoring broker state is optional: a broker without set_state_conf is left alone and its
    // saved state is not even loaded. The restored portfolio is put on the environment first, so
    // it is already in place when the broker takes its state.
    if (has_attr(broker.ptr(), N_set_state_conf)) {
        cv::chk(PyObject_SetAttr(env.ptr(), N_portfolio, portfolio.ptr()));
        py::object broker_state = call1(conn.ptr(), N_load, S_key_broker);
        if (!broker_state.is_none()) call1(broker.ptr(), N_set_state_conf, broker_state.ptr());
    }
    return portfolio.release().ptr();
}

// Goes through the lazy attribute, so the first read of any property below may start the
// framework, and a start-up error surfaces from that property.
py::object portfolio_of(PyObject* self) { return attr(self, N_portfolio); }

PyObject* MockLedger_total_asset_value(PyObject* self, void*) {
    // The interpreter calls this getter directly as a C function, so no C++ exception may leave
    // it; the catch returns null, which signals a Python error.
    CV_TRY
    return attr(portfolio_of(self).ptr(), N_total_value).release().ptr();
    CV_CATCH(nullptr)
}
PyObject* MockLedger_ending_cash(PyObject* self, void*) {
    CV_TRY
    return attr(portfolio_of(self).ptr(), N_available_cash).release().ptr();
    CV_CATCH(nullptr)
}
PyObject* MockLedger_market_value(PyObject* self, void*) {
    CV_TRY
    return attr(portfolio_of(self).ptr(), N_market_value).release().ptr();
    CV_CATCH(nullptr)
}
PyObject* MockLedger_profit_and_loss(PyObject* self, void*) {
    CV_TRY
    return attr(portfolio_of(self).ptr(), N_pnl).release().ptr();
    CV_CATCH(nullptr)
}

// The stamp goes into a shallow copy, so the mapping the position model returned is not changed. A
// position_date already in the row is overwritten.
void append_row(PyObject* rows, PyObject* row, PyObject* stamp) {
    py::object copy = own(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), row));
    cv::chk(PyDict_SetItem(copy.ptr(), N_position_date, stamp));
    cv::chk(PyList_Append(rows, copy.ptr()));
}

// Flattens the reports of all positions into one list: a position reporting a single mapping and
// another reporting two rows give three rows.
PyObject* MockLedger_positions(PyObject* self, void*) {
    CV_TRY
    py::object now = call0(datetime_cls, N_now);
    // Every row of one read carries this same stamp. It is taken before portfolio is touched, so
    // on a first read it precedes the framework's start-up.
    py::object stamp = call1(now.ptr(), N_strftime, S_fmt);
    py::object held = attr(portfolio_of(self).ptr(), N_positions);
    py::object pairs = call0(held.ptr(), N_items);
    py::object rows = own(PyList_New(0));
    py::object it = own(PyObject_GetIter(pairs.ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        py::object pair = own(p);
        // Only the value of each pair is used; the key is dropped, so a row identifies its
        // position only by what output_json put in it.
        py::object position = own(PySequence_GetItem(p, 1));
        py::object report = call0(position.ptr(), N_output_json);
        // A model that reports one row as a mapping gives that row, not its keys.
        if (cv::chk(PyObject_IsInstance(report.ptr(), Mapping))) {
            append_row(rows.ptr(), report.ptr(), stamp.ptr());
            continue;
        }
        py::object rit = own(PyObject_GetIter(report.ptr()));
        while (PyObject* row = PyIter_Next(rit.ptr())) {
            py::object keep = own(row);
            append_row(rows.ptr(), row, stamp.ptr());
        }
        // PyIter_Next returns null both at the end and on an error, so the two must be told apart
        // before moving to the next position.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return rows.release().ptr();
    CV_CATCH(nullptr)
}

// Dropping a view removes the process's current environment when it is the
// one this view built; nothing raised here leaves the finaliser.
PyObject* MockLedger_del(PyObject* self, PyObject*) {
    // A finaliser can run while another exception is in flight. That one is set aside here and put
    // back at the end, so the calls between start with no error pending.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Handles that may stay empty: a failed step skips the rest.
    py::object built = py::reinterpret_steal<py::object>(cv::get_field_new(self, N__environment));
    py::object current;
    // A view whose portfolio was never read has no environment of its own, so built stays empty
    // and Environment is not consulted.
    if (built) current = py::reinterpret_steal<py::object>(PyObject_GetAttr(Environment, N__env));
    // The comparison is by identity: if the current environment is E2, dropping the view that
    // built E1 leaves E2 in place.
    if (current && current.is(built)) {
        py::object r = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(Environment, N_del_instance));
    }
    // Discards whatever the steps above raised, then hands back the saved exception; PyErr_Restore
    // takes over the three references.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    Py_RETURN_NONE;
}

// Must outlive the function object, which keeps a pointer to this row, so it cannot be a local of
// the initialiser. The null fields are filled at import, as their values come from calls.
PyMethodDef portfolio_def = {"portfolio", nullptr, METH_FASTCALL | METH_KEYWORDS, nullptr};
const char* kPortfolioSig = "(self)";

using cv::keep;

}  // namespace

CV_MODULE(mockledger, m) {
    // A framework class that cannot be imported fails this module's import, not the first read of
    // portfolio.
    SimulateService = keep(cv::import_from("corvane.mod.loomtide.simulate", "SimulateService"));
    Environment = keep(cv::import_from("ltengine.environment", "Environment"));
    ModHandler = keep(cv::import_from("ltengine.mod", "ModHandler"));
    BarMap = keep(cv::import_from("ltengine.model.bar", "BarMap"));
    DiskPersistProvider = keep(cv::import_from("ltengine.utils.disk_persist_provider", "DiskPersistProvider"));
    lazy_property = keep(cv::import_from("corvane.mod.loomtide.utils.wrap_utils", "lazy_property"));
    datetime_cls = keep(cv::import_from("datetime", "datetime"));
    Mapping = keep(cv::import_from("collections.abc", "Mapping"));
    N_stock_market = cv::intern("stock_market");
    N_frequency = cv::intern("frequency");
    N_paper_id = cv::intern("paper_id");
    N_capital_base = cv::intern("capital_base");
    N_cluster_conn = cv::intern("cluster_conn");
    N_portfolio = cv::intern("portfolio");
    N__environment = cv::intern("_environment");
    N_map_frequncy = cv::intern("map_frequncy");
    N_gen_mod_config = cv::intern("gen_mod_config");
    N_lower = cv::intern("lower");
    N_set_env = cv::intern("set_env");
    N_start_up = cv::intern("start_up");
    N_now = cv::intern("now");
    N_data_proxy = cv::intern("data_proxy");
    N_config = cv::intern("config");
    N_base = cv::intern("base");
    N_update_dt = cv::intern("update_dt");
    N_set_bar_dict = cv::intern("set_bar_dict");
    N_calendar_dt = cv::intern("calendar_dt");
    N_broker = cv::intern("broker");
    N_get_portfolio = cv::intern("get_portfolio");
    N_load = cv::intern("load");
    N_set_state = cv::intern("set_state");
    N_set_state_conf = cv::intern("set_state_conf");
    N_total_value = cv::intern("total_value");
    N_available_cash = cv::intern("available_cash");
    N_market_value = cv::intern("market_value");
    N_pnl = cv::intern("pnl");
    N_positions = cv::intern("positions");
    N_items = cv::intern("items");
    N_output_json = cv::intern("output_json");
    N_strftime = cv::intern("strftime");
    N_position_date = cv::intern("position_date");
    S_fmt = cv::intern("%Y-%m-%dT%H:%M:%S");
    S_key_portfolio = cv::intern("portfolio");
    S_key_broker = cv::intern("broker");
    N__env = cv::intern("_env");
    N_del_instance = cv::intern("del_instance");

    // Has to be set before PyCFunction_NewEx, which is given the row below. The cast through void
    // (*)() is the usual way to store a function with a different signature in ml_meth.
    portfolio_def.ml_meth = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(cv::bound<MockLedger_portfolio>("portfolio", kPortfolioSig)));
    portfolio_def.ml_doc = cv::signed_doc("portfolio", kPortfolioSig, nullptr);
    py::object getter = own(PyCFunction_NewEx(&portfolio_def, nullptr, m.attr("__name__").ptr()));
    // Applies lazy_property as a decorator would; the object it returns becomes the class
    // attribute that portfolio_of reads.
    py::object lazy = own(PyObject_CallOneArg(lazy_property, getter.ptr()));
    // The order of names in the __init__ signature fixes the indices a[0] to a[4] in
    // MockLedger_init, so both must change together.
    m.attr("MockLedger") =
        cv::ClassDef("MockLedger")
            .def<MockLedger_init>("__init__", "($self, stock_market, frequency, paper_id, capital_base, path)")
            .attr("portfolio", lazy)
            .property("total_asset_value", MockLedger_total_asset_value)
            .property("ending_cash", MockLedger_ending_cash)
            .property("market_value", MockLedger_market_value)
            .property("profit_and_loss", MockLedger_profit_and_loss)
            .property("positions", MockLedger_positions)
            .method_noargs("__del__", MockLedger_del, nullptr, "($self)")
            .build(m);
}
