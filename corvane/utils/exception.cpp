// corvane.utils.exception: the errors the system raises as its own at its API
// boundaries. LTException is the root; callers select by class.
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

PyObject* N_error;

// Stores the one argument as `error`. The base initialiser is not called, so
// `args` stays what the interpreter recorded at creation (the positional
// arguments): built with the keyword, the exception prints empty.
PyObject* LTException_init(PyObject* self, const cv::Args& a) {
    cv::chk(PyObject_SetAttr(self, N_error, a[0]));
    Py_RETURN_NONE;
}

py::object derive(py::module_& m, const char* name, py::handle base, const char* doc) {
    cv::ClassDef def(name);
    def.base(base);
    if (doc) def.doc(doc);
    return def.build(m);
}

}  // namespace

CV_MODULE(exception, m) {
    N_error = cv::intern("error");
    py::object lt = cv::ClassDef("LTException")
                        .base(PyExc_Exception)
                        .def<LTException_init>("__init__", "($self, error)")
                        .build(m);
    py::object api = derive(m, "APIException", lt, nullptr);
    py::object trade = derive(m, "TradeException", lt, "交易API通用异常");
    py::object order = derive(m, "OrderException", trade, nullptr);
    m.attr("LTException") = lt;
    m.attr("APIException") = api;
    m.attr("TradeException") = trade;
    m.attr("OrderException") = order;
}
