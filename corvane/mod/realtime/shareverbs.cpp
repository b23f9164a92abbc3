// corvane.mod.realtime.shareverbs: the strategy API function that replaces the
// run's stock account cash and positions with those of the real broker
// account bound to the realtime run.
#include "cv/apiexport.hpp"
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

// --- names and imports, set at load --------------------------------------------------

PyObject* module_dict;
PyObject* decorate_api_exc;
PyObject *s_Environment, *s_get_instance, *s_user_system_log, *s_system_log, *s_realtime_brokershim, *s_trade_api, *s_sync_to_portfolio, *s_portfolio, *s_warn;

py::object attr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }

void warn(PyObject* logger, PyObject* text) { cv::own(PyObject_CallMethodOneArg(logger, s_warn, text)); }

// --- strategy API --------------------------------------------------------------------

PyObject* export_as_api(PyObject*, const cv::Args& a) {
    return cv::export_as_api(module_dict, decorate_api_exc, a[0]);
}

// A name of the module's globals, looked up at the call as Python would.
py::object global(PyObject* name) { return cv::module_global(module_dict, name); }

PyObject* sync_trade_api(PyObject*, const cv::Args&) {
    py::object Environment = global(s_Environment);
    py::object env = cv::own(PyObject_CallMethodNoArgs(Environment.ptr(), s_get_instance));
    py::object shim = attr(env.ptr(), s_realtime_brokershim);
    if (attr(shim.ptr(), s_trade_api).is_none()) {
        warn(global(s_user_system_log).ptr(), py::str("暂未绑定trade_api接口, 同步不生效.").ptr());
        Py_RETURN_FALSE;
    }
    py::object exc;
    try {
        py::object portfolio = attr(env.ptr(), s_portfolio);
        py::object synced = cv::own(PyObject_CallMethodOneArg(shim.ptr(), s_sync_to_portfolio, portfolio.ptr()));
        cv::chk(PyObject_SetAttr(env.ptr(), s_portfolio, synced.ptr()));
        Py_RETURN_TRUE;
    } catch (py::error_already_set& e) {
        // Ordinary errors only: an interrupt or a request to exit goes on.
        if (!e.matches(PyExc_Exception)) throw;
        exc = e.value();
    }
    warn(global(s_user_system_log).ptr(), py::str("同步资金和持仓失败,请检查绑定trade_api是否正常.").ptr());
    py::object text = py::str("同步资金和持仓失败,失败原因: {}").attr("format")(exc);
    warn(global(s_system_log).ptr(), text.ptr());
    Py_RETURN_FALSE;
}

PyMethodDef sync_def = {"sync_trade_api", nullptr, METH_FASTCALL | METH_KEYWORDS,
                        cv::signed_doc("sync_trade_api", "()", "作用：同步真实账号资金、持仓信息")};

}  // namespace

CV_MODULE(shareverbs, m) {
    module_dict = PyModule_GetDict(m.ptr());
    decorate_api_exc = cv::import_from("ltengine.api.api_base", "decorate_api_exc").release().ptr();
    s_Environment = cv::intern("Environment");
    s_get_instance = cv::intern("get_instance");
    s_user_system_log = cv::intern("user_system_log");
    s_system_log = cv::intern("system_log");
    s_realtime_brokershim = cv::intern("_realtime_brokershim");
    s_trade_api = cv::intern("trade_api");
    s_sync_to_portfolio = cv::intern("sync_to_portfolio");
    s_portfolio = cv::intern("portfolio");
    s_warn = cv::intern("warn");

    m.attr("__all__") = py::list();
    // The framework names the module imports, kept as its globals.
    m.attr("decorate_api_exc") = cv::borrow(decorate_api_exc);
    m.attr("Environment") = cv::import_from("ltengine.environment", "Environment");
    m.attr("user_system_log") = cv::import_from("ltengine.utils.logger", "user_system_log");
    m.attr("system_log") = cv::import_from("ltengine.utils.logger", "system_log");
    py::object name = m.attr("__name__");
    cv::def_function<export_as_api>(m, "export_as_api", "(func)");
    sync_def.ml_meth =
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cv::bound<sync_trade_api>("sync_trade_api", "()")));
    py::object raw = cv::own(PyCFunction_NewEx(&sync_def, nullptr, name.ptr()));
    m.attr("sync_trade_api") = m.attr("export_as_api")(raw);
}
