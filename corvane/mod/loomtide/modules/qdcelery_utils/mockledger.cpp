// corvane.mod.loomtide.modules.qdcelery_utils.mockledger: a read-only view of
// a paper-trading account that a framework run persisted in a folder. On the
// first read of `portfolio` it starts the framework in the market's
// configuration (no strategy), takes the broker's portfolio and restores the
// saved portfolio and broker states into it.
#include "cv/cv.hpp"
#include "cv/args.hpp"

namespace py = pybind11;

namespace {

PyObject *SimulateService, *Environment, *ModHandler, *BarMap, *DiskPersistProvider, *lazy_property, *datetime_cls,
    *Mapping;
PyObject *s_stock_market, *s_frequency, *s_paper_id, *s_capital_base, *s_cluster_conn, *s_portfolio, *s_environment,
    *s_map_frequncy, *s_gen_mod_config, *s_lower, *s_set_env, *s_start_up, *s_now, *s_data_proxy, *s_config, *s_base,
    *s_update_dt, *s_set_bar_dict, *s_calendar_dt, *s_broker, *s_get_portfolio, *s_load, *s_set_state,
    *s_set_state_conf, *s_total_value, *s_available_cash, *s_market_value, *s_pnl, *s_positions, *s_items,
    *s_output_json, *s_strftime, *s_position_date, *s_fmt, *s_key_portfolio, *s_key_broker, *s_env, *s_del_instance;

py::object own(PyObject* o) { return cv::own(o); }
py::object attr(PyObject* o, PyObject* name) { return own(PyObject_GetAttr(o, name)); }
py::object field(PyObject* self, PyObject* name) { return own(cv::get_field_new(self, name)); }
py::object call0(PyObject* o, PyObject* name) { return own(PyObject_CallMethodNoArgs(o, name)); }
py::object call1(PyObject* o, PyObject* name, PyObject* a) { return own(PyObject_CallMethodOneArg(o, name, a)); }

PyObject* L_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("MockLedger.__init__",
                             {"stock_market", "frequency", "paper_id", "capital_base", "path"});
    PyObject* a[5];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    CV_TRY
    cv::chk(cv::set_field(self, s_stock_market, a[0]));
    cv::chk(cv::set_field(self, s_frequency, a[1]));
    cv::chk(cv::set_field(self, s_paper_id, a[2]));
    cv::chk(cv::set_field(self, s_capital_base, a[3]));
    py::object conn = own(PyObject_CallOneArg(DiskPersistProvider, a[4]));
    cv::chk(cv::set_field(self, s_cluster_conn, conn.ptr()));
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

bool has_attr(PyObject* o, PyObject* name) {
    PyObject* v = PyObject_GetAttr(o, name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// The getter behind the lazy `portfolio`: a plain function of the view, as
// the decorated method is; its errors name it as its __qualname__ shows it.
PyObject* L_portfolio(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("portfolio", {"self"});
    PyObject* self;
    if (!sig.parse(args, nargs, kwnames, &self)) return nullptr;
    CV_TRY
    PyObject* nones[] = {Py_None, Py_None, Py_None, Py_None};
    py::object service = own(PyObject_Vectorcall(SimulateService, nones, 4, nullptr));
    py::object table = attr(service.ptr(), s_map_frequncy);
    py::object frequency = field(self, s_frequency);
    py::object framework_frequency = own(PyObject_GetItem(table.ptr(), frequency.ptr()));
    py::object base = own(PyDict_New());
    cv::chk(PyDict_SetItem(base.ptr(), s_frequency, framework_frequency.ptr()));
    py::object base_config = own(PyDict_New());
    cv::chk(PyDict_SetItem(base_config.ptr(), s_base, base.ptr()));
    py::object market = call0(field(self, s_stock_market).ptr(), s_lower);
    py::object capital = field(self, s_capital_base);
    PyObject* cargs[] = {service.ptr(), base_config.ptr(), market.ptr(), capital.ptr()};
    py::object config = own(
        PyObject_VectorcallMethod(s_gen_mod_config, cargs, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));

    py::object env = own(PyObject_CallOneArg(Environment, config.ptr()));
    // Kept so that dropping the view removes this environment only.
    cv::chk(cv::set_field(self, s_environment, env.ptr()));
    py::object handler = own(PyObject_CallNoArgs(ModHandler));
    call1(handler.ptr(), s_set_env, env.ptr());
    call0(handler.ptr(), s_start_up);

    py::object now = call0(datetime_cls, s_now);
    py::object proxy = attr(env.ptr(), s_data_proxy);
    py::object env_frequency = attr(attr(attr(env.ptr(), s_config).ptr(), s_base).ptr(), s_frequency);
    PyObject* bargs[] = {proxy.ptr(), env_frequency.ptr()};
    py::object bar_map = own(PyObject_Vectorcall(BarMap, bargs, 2, nullptr));
    call1(bar_map.ptr(), s_update_dt, now.ptr());
    call1(env.ptr(), s_set_bar_dict, bar_map.ptr());
    cv::chk(PyObject_SetAttr(env.ptr(), s_calendar_dt, now.ptr()));

    py::object broker = attr(env.ptr(), s_broker);
    py::object portfolio = call0(broker.ptr(), s_get_portfolio);
    py::object conn = field(self, s_cluster_conn);
    py::object state = call1(conn.ptr(), s_load, s_key_portfolio);
    if (!state.is_none()) call1(portfolio.ptr(), s_set_state, state.ptr());
    if (has_attr(broker.ptr(), s_set_state_conf)) {
        cv::chk(PyObject_SetAttr(env.ptr(), s_portfolio, portfolio.ptr()));
        py::object broker_state = call1(conn.ptr(), s_load, s_key_broker);
        if (!broker_state.is_none()) call1(broker.ptr(), s_set_state_conf, broker_state.ptr());
    }
    return portfolio.release().ptr();
    CV_CATCH(nullptr)
}

py::object portfolio_of(PyObject* self) { return attr(self, s_portfolio); }

PyObject* L_total_asset_value(PyObject* self, void*) {
    CV_TRY
    return attr(portfolio_of(self).ptr(), s_total_value).release().ptr();
    CV_CATCH(nullptr)
}
PyObject* L_ending_cash(PyObject* self, void*) {
    CV_TRY
    return attr(portfolio_of(self).ptr(), s_available_cash).release().ptr();
    CV_CATCH(nullptr)
}
PyObject* L_market_value(PyObject* self, void*) {
    CV_TRY
    return attr(portfolio_of(self).ptr(), s_market_value).release().ptr();
    CV_CATCH(nullptr)
}
PyObject* L_profit_and_loss(PyObject* self, void*) {
    CV_TRY
    return attr(portfolio_of(self).ptr(), s_pnl).release().ptr();
    CV_CATCH(nullptr)
}

void append_row(PyObject* rows, PyObject* row, PyObject* stamp) {
    py::object copy = own(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), row));
    cv::chk(PyDict_SetItem(copy.ptr(), s_position_date, stamp));
    cv::chk(PyList_Append(rows, copy.ptr()));
}

PyObject* L_positions(PyObject* self, void*) {
    CV_TRY
    py::object now = call0(datetime_cls, s_now);
    py::object stamp = call1(now.ptr(), s_strftime, s_fmt);
    py::object held = attr(portfolio_of(self).ptr(), s_positions);
    py::object pairs = call0(held.ptr(), s_items);
    py::object rows = own(PyList_New(0));
    py::object it = own(PyObject_GetIter(pairs.ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        py::object pair = own(p);
        py::object position = own(PySequence_GetItem(p, 1));
        py::object report = call0(position.ptr(), s_output_json);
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
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return rows.release().ptr();
    CV_CATCH(nullptr)
}

// Dropping a view removes the process's current environment when it is the
// one this view built; nothing raised here leaves the finaliser.
PyObject* L_del(PyObject* self, PyObject*) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* built = cv::get_field_new(self, s_environment);
    if (built) {
        PyObject* current = PyObject_GetAttr(Environment, s_env);
        if (current) {
            if (current == built) {
                PyObject* r = PyObject_CallMethodNoArgs(Environment, s_del_instance);
                Py_XDECREF(r);
            }
            Py_DECREF(current);
        }
        Py_DECREF(built);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    Py_RETURN_NONE;
}

PyMethodDef portfolio_def = {"portfolio", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(L_portfolio)),
                             METH_FASTCALL | METH_KEYWORDS, nullptr};

using cv::keep;

}  // namespace

CV_MODULE(mockledger, m) {
    SimulateService = keep(cv::import_from("corvane.mod.loomtide.simulate", "SimulateService"));
    Environment = keep(cv::import_from("ltengine.environment", "Environment"));
    ModHandler = keep(cv::import_from("ltengine.mod", "ModHandler"));
    BarMap = keep(cv::import_from("ltengine.model.bar", "BarMap"));
    DiskPersistProvider = keep(cv::import_from("ltengine.utils.disk_persist_provider", "DiskPersistProvider"));
    lazy_property = keep(cv::import_from("corvane.mod.loomtide.utils.wrap_utils", "lazy_property"));
    datetime_cls = keep(cv::import_from("datetime", "datetime"));
    Mapping = keep(cv::import_from("collections.abc", "Mapping"));
    s_stock_market = cv::intern("stock_market");
    s_frequency = cv::intern("frequency");
    s_paper_id = cv::intern("paper_id");
    s_capital_base = cv::intern("capital_base");
    s_cluster_conn = cv::intern("cluster_conn");
    s_portfolio = cv::intern("portfolio");
    s_environment = cv::intern("_environment");
    s_map_frequncy = cv::intern("map_frequncy");
    s_gen_mod_config = cv::intern("gen_mod_config");
    s_lower = cv::intern("lower");
    s_set_env = cv::intern("set_env");
    s_start_up = cv::intern("start_up");
    s_now = cv::intern("now");
    s_data_proxy = cv::intern("data_proxy");
    s_config = cv::intern("config");
    s_base = cv::intern("base");
    s_update_dt = cv::intern("update_dt");
    s_set_bar_dict = cv::intern("set_bar_dict");
    s_calendar_dt = cv::intern("calendar_dt");
    s_broker = cv::intern("broker");
    s_get_portfolio = cv::intern("get_portfolio");
    s_load = cv::intern("load");
    s_set_state = cv::intern("set_state");
    s_set_state_conf = cv::intern("set_state_conf");
    s_total_value = cv::intern("total_value");
    s_available_cash = cv::intern("available_cash");
    s_market_value = cv::intern("market_value");
    s_pnl = cv::intern("pnl");
    s_positions = cv::intern("positions");
    s_items = cv::intern("items");
    s_output_json = cv::intern("output_json");
    s_strftime = cv::intern("strftime");
    s_position_date = cv::intern("position_date");
    s_fmt = cv::intern("%Y-%m-%dT%H:%M:%S");
    s_key_portfolio = cv::intern("portfolio");
    s_key_broker = cv::intern("broker");
    s_env = cv::intern("_env");
    s_del_instance = cv::intern("del_instance");

    portfolio_def.ml_doc = cv::signed_doc("portfolio", "(self)", nullptr);
    py::object getter = own(PyCFunction_NewEx(&portfolio_def, nullptr, m.attr("__name__").ptr()));
    py::object lazy = own(PyObject_CallOneArg(lazy_property, getter.ptr()));
    m.attr("MockLedger") =
        cv::ClassDef("MockLedger")
            .method("__init__", L_init, nullptr, "($self, stock_market, frequency, paper_id, capital_base, path)")
            .attr("portfolio", lazy)
            .property("total_asset_value", L_total_asset_value)
            .property("ending_cash", L_ending_cash)
            .property("market_value", L_market_value)
            .property("profit_and_loss", L_profit_and_loss)
            .property("positions", L_positions)
            .method_noargs("__del__", L_del, nullptr, "($self)")
            .build(m);
}
