// corvane.mod.loomtide.api.verbset: strategy API functions that set the
// benchmark, switch the profiler on, limit the log and record values, and the
// decorators that make a function part of the strategy API or switch it off
// in one of the two run modes.
#include "cv/apiexport.hpp"
#include "cv/calls.hpp"
#include "cv/cv.hpp"
#include "cv/kwstack.hpp"

#include <iterator>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// --- names and imports, set at load --------------------------------------------------

// Taken once at import.
PyObject* module_dict;  // this module's globals: __all__ and record are read at call time
PyObject* decorate_api_exc;
PyObject* update_wrapper;  // functools.update_wrapper
PyObject* json_dumps;
PyObject* Environment;
PyObject* verify_that;
PyObject* user_log;    // recorder: the strategy's user log
PyObject* stream_log;  // recorder: the result stream
PyObject* ModeWrapper;  // class of the resume/backtest wrappers
const cv::ClassMethodCall* environment_instance;
PyObject *s_config, *s_base, *s_extra, *s_resume_mode, *s_enable_profiler,
    *s_profiler_functions, *s_benchmark, *s_record_dict, *s_env, *s_record, *s_func, *s_skip_in_resume,
    *s_is_valid_instrument, *s_type, *s_info, *s_warn, *s_error, *s_set_limited, *s_update, *s_BENCHMARK,
    *s_order_book_id, *s_set_benchmark;
PyObject* LEVELS[3];

// --- small helpers -------------------------------------------------------------------

py::object attr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }

py::object current_env() { return cv::own((*environment_instance)()); }

bool in_resume_mode() {
    py::object env = current_env();
    py::object base = attr(attr(env.ptr(), s_config).ptr(), s_base);
    return cv::truthy(attr(base.ptr(), s_resume_mode).ptr());
}

PyObject* enable_profile(PyObject*, const cv::Args& a);
PyObject* set_benchmark(PyObject*, const cv::Args& a);

// The binder of `func` when it is one of this module's API functions. The
// mode wrapper binds a call with it before it looks at the run mode.
const cv::Sig* api_sig(PyObject* func) {
    if (!PyCFunction_Check(func)) return nullptr;
    auto meth = reinterpret_cast<cv::FastMeth>(reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(func)));
    if (const cv::Sig* sig = cv::binder_of<enable_profile>(meth)) return sig;
    return cv::binder_of<set_benchmark>(meth);
}

// Binds (args, kwargs) with `sig` and drops the result: only whether the call
// is well formed matters here.
bool binds(const cv::Sig& sig, PyObject* args, PyObject* kwargs) {
    cv::KwStack call(args, kwargs);  // the values stay alive in args and kwargs while bound
    if (!call.ok()) return false;
    std::vector<PyObject*> out(static_cast<size_t>(sig.size()) + 1);
    return sig.parse(call.args(), call.nargs(), call.kwnames(), out.data());
}

// --- noop ------------------------------------------------------------------------

PyObject* noop(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { Py_RETURN_NONE; }

// --- resume_mode_noeffect / backtest_mode_noeffect -----------------------------------

// The wrapper object: a callable carrying the wrapped function's attributes
// (copied by functools.update_wrapper), with `_func` the function and
// `_skip_in_resume` which mode turns it into a no-op.
PyObject* ModeWrapper_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    CV_TRY
    py::object func = cv::own(cv::get_field_new(self, s_func));
    if (const cv::Sig* sig = api_sig(func.ptr()))
        if (!binds(*sig, args, kwargs)) return nullptr;
    bool skip_in_resume = cv::truthy(cv::own(cv::get_field_new(self, s_skip_in_resume)).ptr());
    if (in_resume_mode() == skip_in_resume) Py_RETURN_NONE;  // noop(*args, **kwargs)
    return PyObject_Call(func.ptr(), args, kwargs);
    CV_CATCH(nullptr)
}

// Bound like a function when the wrapper sits in a class.
PyObject* ModeWrapper_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* make_mode_wrapper(PyObject* func, bool skip_in_resume) {
    py::object w = cv::own(PyObject_CallNoArgs(ModeWrapper));
    cv::chk(cv::set_field(w.ptr(), s_func, func));
    cv::chk(cv::set_field(w.ptr(), s_skip_in_resume, skip_in_resume ? Py_True : Py_False));
    return PyObject_CallFunctionObjArgs(update_wrapper, w.ptr(), func, nullptr);
}

PyObject* resume_mode_noeffect(PyObject*, const cv::Args& a) { return make_mode_wrapper(a[0], true); }

PyObject* backtest_mode_noeffect(PyObject*, const cv::Args& a) { return make_mode_wrapper(a[0], false); }

// --- export_as_api ---------------------------------------------------------------

PyObject* export_as_api(PyObject*, const cv::Args& a) {
    return cv::export_as_api(module_dict, decorate_api_exc, a[0]);
}

// --- the strategy API ------------------------------------------------------------

PyObject* enable_profile(PyObject*, const cv::Args& a) {
    // A fresh list per call without an argument: the profiler's function list
    // is the very list given, so a shared default would collect every run's
    // functions.
    py::object func_list = a.given(0) ? cv::borrow(a[0]) : cv::own(PyList_New(0));
    if (!PyList_Check(func_list.ptr())) {
        py::str msg("enable_profile 参数不是 list() 类型");
        cv::own(PyObject_CallMethodOneArg(user_log, s_error, msg.ptr()));
        Py_RETURN_NONE;
    }
    py::object env = current_env();
    py::object extra = attr(attr(env.ptr(), s_config).ptr(), s_extra);
    cv::chk(PyObject_SetAttr(extra.ptr(), s_enable_profiler, Py_True));
    cv::chk(PyObject_SetAttr(extra.ptr(), s_profiler_functions, func_list.ptr()));
    Py_RETURN_NONE;
}

PyObject* set_benchmark(PyObject*, const cv::Args& a) {
    PyObject* order_book_id = a[0];
    py::object checker = cv::own(PyObject_CallOneArg(verify_that, s_order_book_id));
    cv::own(PyObject_CallMethodObjArgs(checker.ptr(), s_is_valid_instrument, s_set_benchmark, order_book_id,
                                       nullptr));
    py::object env = current_env();
    py::object base = attr(attr(env.ptr(), s_config).ptr(), s_base);
    cv::chk(PyObject_SetAttr(base.ptr(), s_benchmark, order_book_id));
    py::object info = attr(stream_log, s_info);
    PyObject* call_args[] = {order_book_id, s_BENCHMARK};
    py::object kw = cv::own(PyTuple_Pack(1, s_type));
    cv::own(PyObject_Vectorcall(info.ptr(), call_args, 1, kw.ptr()));
    Py_RETURN_NONE;
}

PyObject* set_log_level(PyObject*, const cv::Args& a) {
    PyObject* level = a[0];
    PyObject* is_limit = a[1];
    bool known = false;
    for (PyObject* name : LEVELS) known = known || cv::eq(name, level);
    if (!known) {
        py::str msg("set_log_level(level)使用方法错误，请查看API文档 level must is ('info','warn','error')");
        cv::own(PyObject_CallMethodOneArg(user_log, s_warn, msg.ptr()));
        Py_RETURN_NONE;
    }
    cv::own(PyObject_CallMethodObjArgs(user_log, s_set_limited, level, is_limit, nullptr));
    Py_RETURN_NONE;
}

PyObject* record(PyObject*, const cv::Args& a) {
    PyObject* kwargs = a.extra();  // new per call: kept as the record when there is none yet
    py::object env = attr(Environment, s_env);
    if (!cv::truthy(env.ptr())) Py_RETURN_NONE;
    py::object current = attr(env.ptr(), s_record_dict);
    if (cv::truthy(current.ptr()))
        cv::own(PyObject_CallMethodOneArg(current.ptr(), s_update, kwargs));
    else
        cv::chk(PyObject_SetAttr(env.ptr(), s_record_dict, kwargs));
    Py_RETURN_NONE;
}

PyObject* record_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("record_json", {});  // (**kwargs)
    if (nargs) {
        sig.too_many(nargs);
        return nullptr;
    }
    CV_TRY
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Every value is encoded before anything is recorded.
    std::vector<py::object> texts;
    texts.reserve(nkw);
    for (Py_ssize_t i = 0; i < nkw; ++i) texts.push_back(cv::own(PyObject_CallOneArg(json_dumps, args[i])));
    std::vector<PyObject*> call_args(nkw + 1);
    for (Py_ssize_t i = 0; i < nkw; ++i) call_args[i + 1] = texts[i].ptr();
    py::object keep = cv::module_global(module_dict, s_record);
    return PyObject_Vectorcall(keep.ptr(), call_args.data() + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    CV_CATCH(nullptr)
}

// --- module tables -------------------------------------------------------------------

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyCFunction fast(Fast f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }
constexpr int FASTKW = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef module_functions[] = {
    {"noop", fast(noop), FASTKW, cv::signed_doc("noop", "(*args, **kwargs)", nullptr)},
    {nullptr, nullptr, 0, nullptr},
};

// The API functions themselves; the module binds their wrapped forms. Each
// is bound from its text signature, except record_json, which forwards its
// keywords as given.
struct ApiFunction {
    const char* name;
    const char* sig;
    const char* doc;
    cv::FastMeth (*make)(const std::string& qualname, const char* sig);
};
const ApiFunction api_functions[] = {
    {"enable_profile", "(func_list=[])", nullptr, cv::bound<enable_profile>},
    {"set_benchmark", "(order_book_id)", "设置基准", cv::bound<set_benchmark>},
    {"set_log_level", "(level, is_limit=True)", nullptr, cv::bound<set_log_level>},
    {"record", "(**kwargs)", nullptr, cv::bound<record>},
    {"record_json", "(**kwargs)", nullptr, [](const std::string&, const char*) -> cv::FastMeth { return record_json; }},
};
// The interpreter keeps a pointer to the definition in every function made from it.
PyMethodDef api_defs[std::size(api_functions)];

py::object api_function(py::module_& m, int i) {
    const ApiFunction& f = api_functions[i];
    api_defs[i] = {f.name, fast(f.make(f.name, f.sig)), FASTKW, cv::signed_doc(f.name, f.sig, f.doc)};
    return cv::own(PyCFunction_NewEx(&api_defs[i], nullptr, m.attr("__name__").ptr()));
}

}  // namespace

CV_MODULE(verbset, m) {
    module_dict = PyModule_GetDict(m.ptr());
    decorate_api_exc = cv::import_from("ltengine.api.api_base", "decorate_api_exc").release().ptr();
    update_wrapper = cv::import_from("functools", "update_wrapper").release().ptr();
    json_dumps = cv::import_from("json", "dumps").release().ptr();
    Environment = cv::import_from("ltengine.environment", "Environment").release().ptr();
    py::object ExecutionContext = cv::import_from("ltengine.execution_context", "ExecutionContext");
    py::object EXECUTION_PHASE = cv::import_from("ltengine.const", "EXECUTION_PHASE");
    verify_that = cv::import_from("ltengine.utils.arg_checker", "verify_that").release().ptr();
    user_log = cv::import_from("corvane.mod.loomtide.utils.recorder", "log").release().ptr();
    stream_log = cv::import_from("corvane.mod.loomtide.utils.recorder", "in_log").release().ptr();
    environment_instance = new cv::ClassMethodCall(Environment, "get_instance");

    s_config = cv::intern("config");
    s_base = cv::intern("base");
    s_extra = cv::intern("extra");
    s_resume_mode = cv::intern("resume_mode");
    s_enable_profiler = cv::intern("enable_profiler");
    s_profiler_functions = cv::intern("profiler_functions");
    s_benchmark = cv::intern("benchmark");
    s_record_dict = cv::intern("record_dict");
    s_env = cv::intern("_env");
    s_record = cv::intern("record");
    s_func = cv::intern("_func");
    s_skip_in_resume = cv::intern("_skip_in_resume");
    s_is_valid_instrument = cv::intern("_is_valid_instrument");
    s_type = cv::intern("type");
    s_info = cv::intern("info");
    s_warn = cv::intern("warn");
    s_error = cv::intern("error");
    s_set_limited = cv::intern("set_limited");
    s_update = cv::intern("update");
    s_BENCHMARK = cv::intern("BENCHMARK");
    s_order_book_id = cv::intern("order_book_id");
    s_set_benchmark = cv::intern("set_benchmark");
    LEVELS[0] = cv::intern("info");
    LEVELS[1] = cv::intern("warn");
    LEVELS[2] = cv::intern("error");

    ModeWrapper = cv::ClassDef("_ModeWrapper")
                      .doc("A function switched off in one of the two run modes.")
                      .slot("__call__", Py_tp_call, reinterpret_cast<void*>(ModeWrapper_call))
                      .slot("__get__", Py_tp_descr_get, reinterpret_cast<void*>(ModeWrapper_get))
                      .build(m)
                      .release()
                      .ptr();

    m.attr("__all__") = py::list();
    m.attr("__all__").attr("append")("enable_profile");
    cv::def_function<export_as_api>(m, "export_as_api", "(func)");
    cv::chk(PyModule_AddFunctions(m.ptr(), module_functions));
    cv::def_function<resume_mode_noeffect>(m, "resume_mode_noeffect", "(func)");
    cv::def_function<backtest_mode_noeffect>(m, "backtest_mode_noeffect", "(func)");
    auto wrap = [&](const char* name, py::object f) { return py::object(m.attr(name)(f)); };

    m.attr("enable_profile") = wrap("resume_mode_noeffect", api_function(m, 0));

    py::object on_init = ExecutionContext.attr("enforce_phase")(EXECUTION_PHASE.attr("ON_INIT"));
    m.attr("set_benchmark") =
        wrap("export_as_api", on_init(wrap("resume_mode_noeffect", api_function(m, 1))));
    m.attr("set_log_level") = wrap("export_as_api", api_function(m, 2));
    m.attr("record") = wrap("export_as_api", api_function(m, 3));
    m.attr("record_json") = wrap("export_as_api", api_function(m, 4));
}
