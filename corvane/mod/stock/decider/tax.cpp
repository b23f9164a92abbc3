// corvane.mod.stock.decider.tax: the tax charged on one fill. Stocks pay a
// stamp tax on sells; futures and options pay none.
#include "cv/calls.hpp"
#include "cv/cv.hpp"
#include "cv/dispatch.hpp"
#include "cv/fastattr.hpp"
#include "cv/fastnum.hpp"
#include "cv/getsetcache.hpp"

namespace py = pybind11;

namespace {

// Framework objects and names, taken once at import.
const cv::ClassMethodCall* environment_instance;  // Environment.get_instance
cv::OwnMethod own_cal_tax;        // StockTax.cal_tax
PyObject* SIDE_SELL;
PyObject* default_rate;  // 0.001
PyObject *s_get_instrument, *s_type, *s_stock, *s_rate, *s_cal_tax, *s_order_book_id,
    *s_last_price, *s_last_quantity, *s_side;

py::object env_now() { return cv::own((*environment_instance)()); }

py::object getattr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
// Trades expose their fields as C properties; each read calls the getter kept
// for the trade's type.
const cv::GetsetRead *t_order_book_id, *t_last_price, *t_last_quantity, *t_side;
py::object trade_attr(PyObject* trade, const cv::GetsetRead* read) { return cv::own((*read)(trade)); }

PyObject* zero() { return PyLong_FromLong(0); }

PyObject* cal_tax(PyObject* self, PyObject* symbol, PyObject* price, PyObject* amount, PyObject* side);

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
    static const cv::Sig sig("StockTax.get_tax", {"trade"});
    PyObject* trade;
    if (!sig.parse(args, nargs, kwnames, &trade)) return nullptr;
    CV_TRY
    py::object symbol = trade_attr(trade, t_order_book_id);
    py::object price = trade_attr(trade, t_last_price);
    py::object amount = trade_attr(trade, t_last_quantity);
    py::object side = trade_attr(trade, t_side);
    // Through the instance, so a subclass's cal_tax decides.
    if (own_cal_tax.resolves(self)) return cal_tax(self, symbol.ptr(), price.ptr(), amount.ptr(), side.ptr());
    return cv::call_named(self, s_cal_tax, symbol.ptr(), price.ptr(), amount.ptr(), side.ptr()).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* StockTax_cal_tax(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("StockTax.cal_tax", {"symbol", "price", "amount", "side"});
    PyObject* a[4];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    return cal_tax(self, a[0], a[1], a[2], a[3]);
}

PyObject* cal_tax(PyObject* self, PyObject* symbol, PyObject* price, PyObject* amount, PyObject* side) {
    CV_TRY
    py::object env = env_now();
    py::object instrument = cv::call_named(env.ptr(), s_get_instrument, symbol);
    py::object type = getattr(instrument.ptr(), s_type);
    if (cv::ne(type.ptr(), s_stock)) return zero();
    py::object cost_money = cv::mul_num(price, amount);
    if (cv::eq(side, SIDE_SELL)) {
        py::object rate = cv::own(cv::get_field_new(self, s_rate));
        return cv::mul_num(cost_money.ptr(), rate.ptr()).release().ptr();
    }
    return zero();
    CV_CATCH(nullptr)
}

// --- FutureTax / OptionTax ------------------------------------------------------

// FutureTax and OptionTax keep their rate, default the integer 0, unread.
PyObject* zero_tax_init(const cv::Sig& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    PyObject* rate;
    if (!sig.parse(args, nargs, kwnames, &rate)) return nullptr;
    CV_TRY
    py::object value = rate ? cv::borrow(rate) : cv::int_(0);
    cv::chk(cv::set_field(self, s_rate, value.ptr()));
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

PyObject* FutureTax_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("FutureTax.__init__", {"rate"}, 0);
    return zero_tax_init(sig, self, args, nargs, kwnames);
}

PyObject* OptionTax_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("OptionTax.__init__", {"rate"}, 0);
    return zero_tax_init(sig, self, args, nargs, kwnames);
}

PyObject* zero_get_tax(const cv::Sig& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* trade;
    if (!sig.parse(args, nargs, kwnames, &trade)) return nullptr;
    return zero();
}

PyObject* FutureTax_get_tax(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("FutureTax.get_tax", {"trade"});
    return zero_get_tax(sig, args, nargs, kwnames);
}

PyObject* OptionTax_get_tax(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("OptionTax.get_tax", {"trade"});
    return zero_get_tax(sig, args, nargs, kwnames);
}

}  // namespace

CV_MODULE(tax, m) {
    py::object abcmeta = cv::import_from("abc", "ABCMeta");
    SIDE_SELL = py::object(cv::import_from("ltengine.const", "SIDE").attr("SELL")).release().ptr();
    default_rate = cv::float_(0.001).release().ptr();
    s_get_instrument = cv::intern("get_instrument");
    s_type = cv::intern("type");
    s_stock = cv::intern("stock");
    s_rate = cv::intern("rate");
    s_cal_tax = cv::intern("cal_tax");
    s_order_book_id = cv::intern("order_book_id");
    s_last_price = cv::intern("last_price");
    s_last_quantity = cv::intern("last_quantity");
    s_side = cv::intern("side");
    t_order_book_id = new cv::GetsetRead(s_order_book_id);
    t_last_price = new cv::GetsetRead(s_last_price);
    t_last_quantity = new cv::GetsetRead(s_last_quantity);
    t_side = new cv::GetsetRead(s_side);
    environment_instance =
        new cv::ClassMethodCall(cv::import_from("ltengine.environment", "Environment").ptr(), "get_instance");

    py::object base = cv::ClassDef("BaseTax").metaclass(abcmeta).abstractmethod("get_tax", nullptr, "($self, trade)").build(m);
    m.attr("BaseTax") = base;
    py::object stock = cv::ClassDef("StockTax")
                           .base(base)
                           .method("__init__", StockTax_init, nullptr, "($self, rate=None)")
                           .method("get_tax", StockTax_get_tax, nullptr, "($self, trade)")
                           .method("cal_tax", StockTax_cal_tax, nullptr, "($self, symbol, price, amount, side)")
                           .build(m);
    own_cal_tax.bind(stock, s_cal_tax);
    m.attr("StockTax") = stock;
    m.attr("FutureTax") = cv::ClassDef("FutureTax")
                              .base(base)
                              .method("__init__", FutureTax_init, nullptr, "($self, rate=0)")
                              .method("get_tax", FutureTax_get_tax, nullptr, "($self, trade)")
                              .build(m);
    m.attr("OptionTax") = cv::ClassDef("OptionTax")
                              .base(base)
                              .method("__init__", OptionTax_init, nullptr, "($self, rate=0)")
                              .method("get_tax", OptionTax_get_tax, nullptr, "($self, trade)")
                              .build(m);
}
