// corvane.mod.stock.utils.quorvex: the client of the stock-screening
// question service: a question in words and a date range in, the codes the
// service picked per result key out.
//
// Every failure of a question ends as one warning and the result None, which
// the retry decorator around it turns into its failure value; each caller
// gets an empty mapping of its own, never one shared by all calls.
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

// --- module state, set once at load --------------------------------------------------

PyObject* g_mod_dict = nullptr;
PyObject* g_retried = nullptr;  // the raw question under retry_on_result
PyObject* g_shared = nullptr;   // the decorator's failure value

PyObject* N_version;

py::object glob(const char* name) { return cv::module_global(g_mod_dict, name); }

// --- Quorvex -------------------------------------------------------------------------

void warn(const char* text) { glob("log").attr("warn")(py::str(text)); }

PyObject* Quorvex_init(PyObject* self, const cv::Args& a) {
    py::object v = cv::truthy(a[0]) ? cv::borrow(a[0]) : py::object(py::str(""));
    cv::chk(PyObject_SetAttr(self, N_version, v.ptr()));
    Py_RETURN_NONE;
}

py::object ask(py::handle self, py::handle question_str, py::handle start_dt, py::handle end_dt) {
    py::dict params;
    params["query"] = question_str;
    params["startDate"] = start_dt.attr("strftime")("%Y%m%d");
    params["endDate"] = end_dt.attr("strftime")("%Y%m%d");
    params["parserVersion"] = self.attr("version");
    py::object url = glob("setting").attr("QUORVEX_URL");
    py::object reply = glob("requests").attr("get")(url, py::arg("params") = params, py::arg("timeout") = 8);
    py::object status = reply.attr("status_code");
    if (!cv::chk(PyObject_RichCompareBool(status.ptr(), py::int_(200).ptr(), Py_EQ))) {
        py::object err = glob("ContactServerError")(py::arg("code") = status);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
        throw py::error_already_set();
    }
    py::object text = reply.attr("content").attr("decode")("utf-8").attr("strip")();
    py::object parsed = glob("json").attr("loads")(text);
    py::object code = parsed.attr("get")("status_code", -1);
    if (cv::chk(PyObject_RichCompareBool(code.ptr(), py::int_(0).ptr(), Py_EQ))) {
        py::object result = parsed.attr("get")("result", py::dict());
        py::dict out;
        py::object items = result.attr("items")();
        for (py::handle kv : items) {
            py::object key = kv[py::int_(0)], value = kv[py::int_(1)];  // owned: an item may be made anew
            if (cv::truthy(value.ptr()))
                out[key] = value.attr("strip")(",").attr("split")(",");
            else
                out[key] = py::list();
        }
        return std::move(out);
    }
    py::object msg = py::str(parsed.attr("get")("status_msg"));
    glob("log").attr("warn")(py::str("初始化quorvex股票池失败: {}.").attr("format")(msg));
    return py::none();
}

// The question itself, before the retry decorator: (self, question_str, start_dt, end_dt).
// Named as the function the decorator wraps, whose self is a parameter like any other.
PyObject* question_raw(PyObject*, const cv::Args& a) {
    try {
        return ask(a[0], a[1], a[2], a[3]).release().ptr();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    warn("初始化quorvex股票池失败.");
    Py_RETURN_NONE;
}

PyObject* Quorvex_question(PyObject* self, const cv::Args& a) {
    py::object r = cv::own(PyObject_CallFunctionObjArgs(g_retried, self, a[0], a[1], a[2], nullptr));
    if (r.ptr() == g_shared) return PyDict_New();  // a failure value of the caller's own
    return r.release().ptr();
}

}  // namespace

CV_MODULE(quorvex, m) {
    N_version = cv::intern("version");
    g_mod_dict = Py_NewRef(PyModule_GetDict(m.ptr()));

    m.attr("json") = py::module_::import("json");
    m.attr("requests") = py::module_::import("requests");
    m.attr("setting") = py::module_::import("corvane.mod.loomtide.setting");  // from corvane.mod.loomtide import setting
    py::object retry_on_result = cv::import_from("corvane.mod.loomtide.utils.wrap_utils", "retry_on_result");
    m.attr("retry_on_result") = retry_on_result;
    m.attr("ContactServerError") = cv::import_from("corvane.mod.loomtide.errors", "ContactServerError");
    py::object log = cv::import_from("corvane.mod.loomtide.utils.recorder", "log");
    m.attr("log") = log;

    static const char* question_doc = "\n        查询问句，筛选股票\n        ";
    static const char* raw_sig = "(self, question_str, start_dt, end_dt)";
    static PyMethodDef raw_def = {
        "question", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                        cv::bound<question_raw>("Quorvex.question", raw_sig))),
        METH_FASTCALL | METH_KEYWORDS, cv::signed_doc("question", raw_sig, question_doc)};
    py::object raw = cv::own(PyCFunction_NewEx(&raw_def, nullptr, m.attr("__name__").ptr()));
    py::dict shared;
    g_shared = shared.inc_ref().ptr();
    py::object retried = retry_on_result(py::arg("except_result") = py::none(), py::arg("except_return") = shared,
                                         py::arg("tries") = 2, py::arg("logger") = log)(raw);
    g_retried = retried.release().ptr();

    m.attr("Quorvex") = cv::ClassDef("Quorvex")
        .def<Quorvex_init>(
            "__init__", "($self, version=None)",
            "\n        params str version: 使用的解析版本,默认None或者'stable'为稳定版，其他'online'为正式版\n        ")
        .def<Quorvex_question>("question", "($self, question_str, start_dt, end_dt)", question_doc)
        .build(m);
}
