// corvane.mod.stock.decider.tax: the tax charged on one fill. Stocks pay a
// stamp tax on sells; futures and options pay none.
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

// Framework objects and names, taken once at import.
PyObject* Environment;
PyObject* SIDE_SELL;
PyObject* default_rate;  // 0.001
PyObject *s_get_instance, *s_get_instrument, *s_type, *s_stock, *s_rate, *s_cal_tax, *s_order_book_id,
    *s_last_price, *s_last_quantity, *s_side;

py::object getattr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }

// obj.name(args...) through the ordinary method lookup.
template <typename... A>
py::object call_method(PyObject* obj, PyObject* name, A... a) {
    PyObject* buf[] = {nullptr, obj, a...};
    return cv::own(PyObject_VectorcallMethod(name, buf + 1, (1 + sizeof...(a)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             nullptr));
}

PyObject* zero() { return PyLong_FromLong(0); }

// --- StockTax -------------------------------------------------------------------

PyObject* StockTax_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("StockTax.__init__", {"rate"}, 0);
    PyObject* rate;
    if (!sig.parse(args, nargs, kwnames, &rate)) return nullptr;
    CV_TRY
    if (!rate || rate == Py_None) rate = default_rate;
    cv::chk(cv::set_field(self, s_rate, rate));
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

PyObject* StockTax_get_tax(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("get_tax", {"trade"});
    PyObject* trade;
    if (!sig.parse(args, nargs, kwnames, &trade)) return nullptr;
    CV_TRY
    py::object symbol = getattr(trade, s_order_book_id);
    py::object price = getattr(trade, s_last_price);
    py::object amount = getattr(trade, s_last_quantity);
    py::object side = getattr(trade, s_side);
    // Through the instance, so a subclass's cal_tax decides.
    return call_method(self, s_cal_tax, symbol.ptr(), price.ptr(), amount.ptr(), side.ptr()).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* StockTax_cal_tax(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("cal_tax", {"symbol", "price", "amount", "side"});
    PyObject* a[4];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    CV_TRY
    py::object env = call_method(Environment, s_get_instance);
    py::object instrument = call_method(env.ptr(), s_get_instrument, a[0]);
    py::object type = getattr(instrument.ptr(), s_type);
    if (cv::ne(type.ptr(), s_stock)) return zero();
    py::object cost_money = cv::mul(a[1], a[2]);
    if (cv::eq(a[3], SIDE_SELL)) {
        py::object rate = cv::own(cv::get_field_new(self, s_rate));
        return cv::mul(cost_money.ptr(), rate.ptr()).release().ptr();
    }
    return zero();
    CV_CATCH(nullptr)
}

// --- FutureTax / OptionTax ------------------------------------------------------

PyObject* ZeroTax_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("__init__", {"rate"}, 0);
    PyObject* rate;
    if (!sig.parse(args, nargs, kwnames, &rate)) return nullptr;
    CV_TRY
    py::object value = rate ? cv::borrow(rate) : cv::int_(0);
    cv::chk(cv::set_field(self, s_rate, value.ptr()));
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

PyObject* ZeroTax_get_tax(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("get_tax", {"trade"});
    PyObject* trade;
    if (!sig.parse(args, nargs, kwnames, &trade)) return nullptr;
    return zero();
}

}  // namespace

CV_MODULE(tax, m) {
    py::object abcmeta = cv::import_from("abc", "ABCMeta");
    Environment = cv::import_from("ltengine.environment", "Environment").release().ptr();
    SIDE_SELL = py::object(cv::import_from("ltengine.const", "SIDE").attr("SELL")).release().ptr();
    default_rate = cv::float_(0.001).release().ptr();
    s_get_instance = cv::intern("get_instance");
    s_get_instrument = cv::intern("get_instrument");
    s_type = cv::intern("type");
    s_stock = cv::intern("stock");
    s_rate = cv::intern("rate");
    s_cal_tax = cv::intern("cal_tax");
    s_order_book_id = cv::intern("order_book_id");
    s_last_price = cv::intern("last_price");
    s_last_quantity = cv::intern("last_quantity");
    s_side = cv::intern("side");

    py::object base = cv::ClassDef("BaseTax").metaclass(abcmeta).abstractmethod("get_tax").build(m);
    m.attr("BaseTax") = base;
    m.attr("StockTax") = cv::ClassDef("StockTax")
                             .base(base)
                             .method("__init__", StockTax_init)
                             .method("get_tax", StockTax_get_tax)
                             .method("cal_tax", StockTax_cal_tax)
                             .build(m);
    m.attr("FutureTax") = cv::ClassDef("FutureTax")
                              .base(base)
                              .method("__init__", ZeroTax_init)
                              .method("get_tax", ZeroTax_get_tax)
                              .build(m);
    m.attr("OptionTax") = cv::ClassDef("OptionTax")
                              .base(base)
                              .method("__init__", ZeroTax_init)
                              .method("get_tax", ZeroTax_get_tax)
                              .build(m);
}
