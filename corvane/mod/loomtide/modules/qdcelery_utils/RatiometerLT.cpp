// corvane.mod.loomtide.modules.qdcelery_utils.RatiometerLT: the calculator
// that stock-market runs use, taking benchmark closes from the stock price
// function (forward-adjusted) and the "STOCK" trading calendar.
//
// The price function, the calendar and pandas are read from the module's
// globals at each call, so replacing them on the module takes effect.
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

// Set first in the module initialiser, because global() looks names up in this dictionary at call
// time rather than at import.
PyObject* M_dict;
// Naming this exact class, not type(self), matters: for a subclass instance, super(type(self),
// self) would find this same __init__ again and recurse.
PyObject* RatiometerSTOCK;  // the class built here, for the super() call

PyObject *N_hq_api, *N_fq, *N_close, *N_empty, *N_Series, *N_pd, *N_getAllTradeDays, *N_get_price_stock,
    *N___init__, *S_pre, *S_STOCK;
// The order must match the last four entries of buf in get_index_price, since keyword values are
// paired with these names by position.
PyObject* KW_price;  // ("start_date", "end_date", "fields", "fq")

py::object global(PyObject* name) { return cv::module_global(M_dict, name); }

// The base initialiser runs first, so hq_api and fq set here win over values it may have stored
// under those names. The price function is looked up once per instance: replacing get_price_stock
// later affects new calculators, while existing ones keep theirs.
PyObject* RatiometerSTOCK_init(PyObject* self, const cv::Args&) {
    // super(RatiometerSTOCK, self).__init__()
    py::object sup = cv::own(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                          RatiometerSTOCK, self, nullptr));
    py::object base_init = cv::own(PyObject_GetAttr(sup.ptr(), N___init__));
    cv::own(PyObject_CallNoArgs(base_init.ptr()));
    py::object price = global(N_get_price_stock);
    cv::chk(PyObject_SetAttr(self, N_hq_api, price.ptr()));
    cv::chk(PyObject_SetAttr(self, N_fq, S_pre));
    Py_RETURN_NONE;
}

// Calls hq_api([symbol], start_date=..., end_date=..., fields=["close"], fq=self.fq), then picks
// the symbol's table out of the result by key.
PyObject* RatiometerSTOCK_get_index_price(PyObject* self, const cv::Args& a) {
    py::object hq = cv::own(PyObject_GetAttr(self, N_hq_api));
    py::object codes = cv::own(PyList_New(1));
    // PyList_SET_ITEM steals a reference and a[0] is only borrowed, hence the Py_NewRef.
    PyList_SET_ITEM(codes.ptr(), 0, Py_NewRef(a[0]));
    py::object fields = cv::own(PyList_New(1));
    PyList_SET_ITEM(fields.ptr(), 0, Py_NewRef(N_close));
    py::object fq = cv::own(PyObject_GetAttr(self, N_fq));
    // The leading null is a spare slot that PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee
    // overwrite for a moment. The count of 1 covers the code list alone; keyword values are not
    // counted.
    PyObject* buf[] = {nullptr, codes.ptr(), a[1], a[2], fields.ptr(), fq.ptr()};
    py::object result = cv::own(PyObject_Vectorcall(hq.ptr(), buf + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, KW_price));
    py::object table = cv::own(PyObject_GetItem(result.ptr(), a[0]));
    py::object empty = cv::own(PyObject_GetAttr(table.ptr(), N_empty));
    // An empty table yields a new empty Series, so its "close" column is never looked up.
    if (cv::truthy(empty.ptr())) {
        py::object pd = global(N_pd);
        py::object series = cv::own(PyObject_GetAttr(pd.ptr(), N_Series));
        return PyObject_CallNoArgs(series.ptr());
    }
    return PyObject_GetItem(table.ptr(), N_close);
}

// The market is passed explicitly because getAllTradeDays defaults to "A".
PyObject* RatiometerSTOCK_get_all_trade_days(PyObject*, const cv::Args&) {
    py::object fn = global(N_getAllTradeDays);
    return PyObject_CallOneArg(fn.ptr(), S_STOCK);
}

using cv::keep;

}  // namespace

CV_MODULE(RatiometerLT, m) {
    M_dict = keep(cv::borrow(PyModule_GetDict(m.ptr())));
    // The names pd, getAllTradeDays and get_price_stock must be bound exactly so, as global()
    // finds them by these strings.
    m.attr("pd") = py::module_::import("pandas");
    py::object base = cv::import_from("corvane.mod.loomtide.modules.qdcelery_utils.Ratiometer", "Ratiometer");
    m.attr("Ratiometer") = base;
    m.attr("getAllTradeDays") =
        cv::import_from("corvane.mod.loomtide.modules.qdcelery_utils.daybook", "getAllTradeDays");
    m.attr("get_price_stock") = cv::import_from("corvane.mod.stock.studydesk", "get_price_stock");

    N_hq_api = cv::intern("hq_api");
    N_fq = cv::intern("fq");
    N_close = cv::intern("close");
    N_empty = cv::intern("empty");
    N_Series = cv::intern("Series");
    N_pd = cv::intern("pd");
    N_getAllTradeDays = cv::intern("getAllTradeDays");
    N_get_price_stock = cv::intern("get_price_stock");
    N___init__ = cv::intern("__init__");
    S_pre = cv::intern("pre");
    S_STOCK = cv::intern("STOCK");
    KW_price = keep(py::make_tuple(py::str("start_date"), py::str("end_date"), py::str("fields"), py::str("fq")));

    cv::ClassDef cls("RatiometerSTOCK");
    cls.base(base)
        .def<RatiometerSTOCK_init>("__init__", "($self, /)")
        .def<RatiometerSTOCK_get_index_price>("get_index_price", "($self, symbol, start_date, end_date)")
        .def<RatiometerSTOCK_get_all_trade_days>("get_all_trade_days", "($self, /)");
    py::object built = cls.build(m);
    RatiometerSTOCK = keep(built);
    m.attr("RatiometerSTOCK") = cv::borrow(RatiometerSTOCK);
}
