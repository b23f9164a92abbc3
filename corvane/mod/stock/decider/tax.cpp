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

// --- framework objects and names, taken once at import -------------------------------

const cv::ClassMethodCall* environment_instance;  // Environment.get_instance
// Remembers StockTax's own cal_tax. StockTax_get_tax asks it whether self still resolves to that
// method, and the module body binds it once the class exists.
cv::OwnMethod own_cal_tax;        // StockTax.cal_tax
PyObject* SIDE_SELL;
PyObject* default_rate;  // 0.001
PyObject *N_get_instrument, *N_type, *S_stock, *N_rate, *N_cal_tax, *N_order_book_id, *N_last_price,
    *N_last_quantity, *N_side;

// Calls get_instance anew each time instead of keeping its result, so every tax computed works
// with the environment that is current at that moment.
py::object env_now() { return cv::own((*environment_instance)()); }

py::object getattr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
// Trades expose their fields as C properties; each read calls the getter kept
// for the trade's type.
const cv::GetsetRead *t_order_book_id, *t_last_price, *t_last_quantity, *t_side;
py::object trade_attr(PyObject* trade, const cv::GetsetRead* read) { return cv::own((*read)(trade)); }

// Declared ahead because StockTax_get_tax calls it before its definition.
py::object cal_tax(PyObject* self, PyObject* symbol, PyObject* price, PyObject* amount, PyObject* side);

// --- StockTax ------------------------------------------------------------------------

PyObject* StockTax_init(PyObject* self, const cv::Args& a) {
    // None selects the default, and anything else is stored as given, zero included: StockTax()
    // gets 0.001, while StockTax(0) keeps 0 and so charges nothing on sells.
    PyObject* rate = a[0] == Py_None ? default_rate : a[0];
    cv::chk(cv::set_field(self, N_rate, rate));
    Py_RETURN_NONE;
}

PyObject* StockTax_get_tax(PyObject* self, const cv::Args& a) {
    PyObject* trade = a[0];
    py::object symbol = trade_attr(trade, t_order_book_id);
    py::object price = trade_attr(trade, t_last_price);
    py::object amount = trade_attr(trade, t_last_quantity);
    py::object side = trade_attr(trade, t_side);
    // Through the instance, so a subclass's cal_tax decides.
    if (own_cal_tax.resolves(self))
        return cal_tax(self, symbol.ptr(), price.ptr(), amount.ptr(), side.ptr()).release().ptr();
    // An overriding cal_tax is called by name with the same four values, and its result goes back
    // to the caller unchanged.
    return cv::call_named(self, N_cal_tax, symbol.ptr(), price.ptr(), amount.ptr(), side.ptr()).release().ptr();
}

PyObject* StockTax_cal_tax(PyObject* self, const cv::Args& a) {
    return cal_tax(self, a[0], a[1], a[2], a[3]).release().ptr();
}

// Shared by get_tax's direct route and the Python method cal_tax, so both give the same result.
// Selling 100 at 10.0 with rate 0.001 makes 1000.0 of turnover and a tax of 1.0; buying the same
// amount returns the integer 0.
py::object cal_tax(PyObject* self, PyObject* symbol, PyObject* price, PyObject* amount, PyObject* side) {
    py::object env = env_now();
    py::object instrument = cv::call_named(env.ptr(), N_get_instrument, symbol);
    py::object type = getattr(instrument.ptr(), N_type);
    // Instruments of another type leave here with 0, before price, amount, side or the rate is
    // looked at.
    if (cv::ne(type.ptr(), S_stock)) return cv::int_(0);
    py::object cost_money = cv::mul_num(price, amount);
    if (cv::eq(side, SIDE_SELL)) {
        // The rate is read from the instance on each sell, so assigning a new rate to the object
        // takes effect with the next fill.
        py::object rate = cv::own(cv::get_field_new(self, N_rate));
        return cv::mul_num(cost_money.ptr(), rate.ptr());
    }
    return cv::int_(0);
}

// --- FutureTax / OptionTax -----------------------------------------------------------

// FutureTax and OptionTax keep their rate, default the integer 0, unread.
PyObject* FutureTax_init(PyObject* self, const cv::Args& a) {
    cv::chk(cv::set_field(self, N_rate, a[0]));
    Py_RETURN_NONE;
}

PyObject* OptionTax_init(PyObject* self, const cv::Args& a) {
    cv::chk(cv::set_field(self, N_rate, a[0]));
    Py_RETURN_NONE;
}

// Returns 0 without reading the trade or the stored rate, so any argument is accepted.
PyObject* FutureTax_get_tax(PyObject*, const cv::Args&) { return PyLong_FromLong(0); }

PyObject* OptionTax_get_tax(PyObject*, const cv::Args&) { return PyLong_FromLong(0); }

// --- load ----------------------------------------------------------------------------

void load_names() {
    // The references taken in this function are released into globals and held from then on,
    // because the functions above use them without owning them.
    SIDE_SELL = py::object(cv::import_from("ltengine.const", "SIDE").attr("SELL")).release().ptr();
    default_rate = cv::float_(0.001).release().ptr();
    N_get_instrument = cv::intern("get_instrument");
    N_type = cv::intern("type");
    S_stock = cv::intern("stock");
    N_rate = cv::intern("rate");
    N_cal_tax = cv::intern("cal_tax");
    N_order_book_id = cv::intern("order_book_id");
    N_last_price = cv::intern("last_price");
    N_last_quantity = cv::intern("last_quantity");
    N_side = cv::intern("side");
    // The readers are built from the interned names, so they have to follow the lines that set
    // those names.
    t_order_book_id = new cv::GetsetRead(N_order_book_id);
    t_last_price = new cv::GetsetRead(N_last_price);
    t_last_quantity = new cv::GetsetRead(N_last_quantity);
    t_side = new cv::GetsetRead(N_side);
    environment_instance =
        new cv::ClassMethodCall(cv::import_from("ltengine.environment", "Environment").ptr(), "get_instance");
}

}  // namespace

CV_MODULE(tax, m) {
    // Must run first: the bind call below already uses N_cal_tax, and the methods rely on the
    // other globals.
    load_names();
    py::object abcmeta = cv::import_from("abc", "ABCMeta");

    // ABCMeta together with the abstract get_tax makes this an interface: a concrete tax class has
    // to supply get_tax.
    py::object base = cv::ClassDef("BaseTax").metaclass(abcmeta).abstractmethod("get_tax", nullptr, "($self, trade)").build(m);
    m.attr("BaseTax") = base;
    py::object stock = cv::ClassDef("StockTax")
                           .base(base)
                           .def<StockTax_init>("__init__", "($self, rate=None)")
                           .def<StockTax_get_tax>("get_tax", "($self, trade)")
                           .def<StockTax_cal_tax>("cal_tax", "($self, symbol, price, amount, side)")
                           .build(m);
    // Needs the finished class, so it comes after build. Until it has run, StockTax_get_tax has
    // nothing to compare an instance's cal_tax with.
    own_cal_tax.bind(stock, N_cal_tax);
    m.attr("StockTax") = stock;
    m.attr("FutureTax") = cv::ClassDef("FutureTax")
                              .base(base)
                              .def<FutureTax_init>("__init__", "($self, rate=0)")
                              .def<FutureTax_get_tax>("get_tax", "($self, trade)")
                              .build(m);
    m.attr("OptionTax") = cv::ClassDef("OptionTax")
                              .base(base)
                              .def<OptionTax_init>("__init__", "($self, rate=0)")
                              .def<OptionTax_get_tax>("get_tax", "($self, trade)")
                              .build(m);
}
