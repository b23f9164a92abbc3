// corvane.mod.stock.account_model.yardstick: the benchmark account. While it
// holds nothing, the first usable benchmark price puts all its cash into the
// benchmark; from then on it just holds it.
#include "cv/cv.hpp"

#include <cmath>
#include <utility>

namespace py = pybind11;

namespace {

// --- framework names, imported once at load ------------------------------------------

PyObject *Environment, *is_valid_price, *StockAccount;
PyObject *EV_SETTLEMENT, *EV_PRE_BEFORE_TRADING, *EV_PRE_BAR, *EV_TICK;
// The one default `backward_trade_set` of every construction that omits it.
PyObject* default_trade_set;

PyObject *N_benchmark, *N__positions, *N__total_cash, *N__quantity, *N__avg_price, *N_get_or_create,
    *N_get_instance, *N_config, *N_base, *N_event_bus, *N_prepend_listener, *N___init__, *N_bar_dict,
    *N_close, *N_tick, *N_order_book_id, *N_last, *N__on_settlement, *N__before_trading, *N__on_bar,
    *N__on_tick;

// --- small helpers -------------------------------------------------------------------

py::object env_now() { return cv::own(PyObject_CallMethodNoArgs(Environment, N_get_instance)); }

py::object attr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }

// True while the account holds no position at all.
bool uninvested(PyObject* self) {
    py::object positions = cv::own(cv::get_field_new(self, N__positions));
    Py_ssize_t n = PyObject_Size(positions.ptr());
    if (n < 0) throw py::error_already_set();
    return n == 0;
}

// The framework's test, and finite: an infinite price would book a holding
// of 0 units at inf and turn the cash into NaN for the rest of the run.
bool valid_price(PyObject* price) {
    py::object ok = cv::own(PyObject_CallOneArg(is_valid_price, price));
    if (!cv::truthy(ok.ptr())) return false;
    // The test's isnan() has already taken the price as a float.
    const double x = PyFloat_AsDouble(price);
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return std::isfinite(x);
}

// Books the whole cash into the benchmark at `price`: no order, no trade,
// no cost. The remainder of the division stays as cash.
void buy(PyObject* self, PyObject* price) {
    py::object benchmark = cv::own(cv::get_field_new(self, N_benchmark));
    py::object positions = cv::own(cv::get_field_new(self, N__positions));
    py::object position = cv::own(PyObject_CallMethodOneArg(positions.ptr(), N_get_or_create, benchmark.ptr()));
    py::object cash = cv::own(cv::get_field_new(self, N__total_cash));
    py::object units = cv::truediv(cash.ptr(), price);
    py::object quantity = cv::own(PyNumber_Long(units.ptr()));
    cv::chk(PyObject_SetAttr(position.ptr(), N__quantity, quantity.ptr()));
    cv::chk(PyObject_SetAttr(position.ptr(), N__avg_price, price));
    cash = cv::own(cv::get_field_new(self, N__total_cash));
    py::object paid = cv::mul(quantity.ptr(), price);
    py::object rest = cv::sub(cash.ptr(), paid.ptr());
    cv::chk(cv::set_field(self, N__total_cash, rest.ptr()));
}

// --- Yardstick -----------------------------------------------------------------------

PyObject* Yardstick_init(PyObject* self, const cv::Args& a) {
    // `=...` in the signature: omitted, it is the one shared default set.
    PyObject* trade_set = cv::opt(a[2], default_trade_set);
    PyObject* dividends = a[3];
    // Looked up at each construction, as `StockAccount.__init__(...)` is.
    py::object base_init = attr(StockAccount, N___init__);
    PyObject* call_args[] = {self, a[0], a[1], trade_set, dividends};
    cv::own(PyObject_Vectorcall(base_init.ptr(), call_args, 5, nullptr));
    py::object env = env_now();
    py::object benchmark = attr(attr(attr(env.ptr(), N_config).ptr(), N_base).ptr(), N_benchmark);
    cv::chk(cv::set_field(self, N_benchmark, benchmark.ptr()));
    Py_RETURN_NONE;
}

PyObject* Yardstick_register_event(PyObject* self, PyObject*) {
    CV_TRY
    py::object bus = attr(env_now().ptr(), N_event_bus);
    const std::pair<PyObject*, PyObject*> listeners[] = {
        {EV_SETTLEMENT, N__on_settlement},
        {EV_PRE_BEFORE_TRADING, N__before_trading},
        {EV_PRE_BAR, N__on_bar},
        {EV_TICK, N__on_tick},
    };
    for (const auto& [event, name] : listeners) {
        py::object handler = attr(self, name);
        PyObject* call_args[] = {bus.ptr(), event, handler.ptr()};
        cv::own(PyObject_VectorcallMethod(N_prepend_listener, call_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          nullptr));
    }
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

PyObject* Yardstick_on_bar(PyObject* self, const cv::Args& a) {
    PyObject* event = a[0];
    if (!uninvested(self)) Py_RETURN_NONE;
    py::object bar_dict = attr(event, N_bar_dict);
    py::object benchmark = cv::own(cv::get_field_new(self, N_benchmark));
    py::object bar = cv::own(PyObject_GetItem(bar_dict.ptr(), benchmark.ptr()));
    py::object price = attr(bar.ptr(), N_close);
    if (!valid_price(price.ptr())) Py_RETURN_NONE;
    buy(self, price.ptr());
    Py_RETURN_NONE;
}

PyObject* Yardstick_on_tick(PyObject* self, const cv::Args& a) {
    PyObject* event = a[0];
    if (!uninvested(self)) Py_RETURN_NONE;
    py::object tick = attr(event, N_tick);
    py::object order_book_id = attr(tick.ptr(), N_order_book_id);
    py::object benchmark = cv::own(cv::get_field_new(self, N_benchmark));
    py::object other = cv::own(PyObject_RichCompare(order_book_id.ptr(), benchmark.ptr(), Py_NE));
    if (cv::truthy(other.ptr())) Py_RETURN_NONE;
    py::object price = attr(tick.ptr(), N_last);
    // The bar path's test: a zero, negative or NaN last price would divide
    // by zero, open a short holding or fail in int(); such a tick is skipped.
    if (!valid_price(price.ptr())) Py_RETURN_NONE;
    buy(self, price.ptr());
    Py_RETURN_NONE;
}

using cv::keep;

}  // namespace

CV_MODULE(yardstick, m) {
    Environment = keep(cv::import_from("ltengine.environment", "Environment"));
    py::object EVENT = cv::import_from("ltengine.events", "EVENT");
    is_valid_price = keep(cv::import_from("ltengine.utils", "is_valid_price"));
    StockAccount = keep(cv::import_from("corvane.mod.stock.account_model.stock_account", "StockAccount"));
    EV_SETTLEMENT = keep(EVENT.attr("SETTLEMENT"));
    EV_PRE_BEFORE_TRADING = keep(EVENT.attr("PRE_BEFORE_TRADING"));
    EV_PRE_BAR = keep(EVENT.attr("PRE_BAR"));
    EV_TICK = keep(EVENT.attr("TICK"));
    default_trade_set = cv::chk(PySet_New(nullptr));

    N_benchmark = cv::intern("benchmark");
    N__positions = cv::intern("_positions");
    N__total_cash = cv::intern("_total_cash");
    N__quantity = cv::intern("_quantity");
    N__avg_price = cv::intern("_avg_price");
    N_get_or_create = cv::intern("get_or_create");
    N_get_instance = cv::intern("get_instance");
    N_config = cv::intern("config");
    N_base = cv::intern("base");
    N_event_bus = cv::intern("event_bus");
    N_prepend_listener = cv::intern("prepend_listener");
    N___init__ = cv::intern("__init__");
    N_bar_dict = cv::intern("bar_dict");
    N_close = cv::intern("close");
    N_tick = cv::intern("tick");
    N_order_book_id = cv::intern("order_book_id");
    N_last = cv::intern("last");
    N__on_settlement = cv::intern("_on_settlement");
    N__before_trading = cv::intern("_before_trading");
    N__on_bar = cv::intern("_on_bar");
    N__on_tick = cv::intern("_on_tick");

    m.attr("Environment") = cv::borrow(Environment);
    m.attr("EVENT") = EVENT;
    m.attr("is_valid_price") = cv::borrow(is_valid_price);
    m.attr("StockAccount") = cv::borrow(StockAccount);
    m.attr("Yardstick") = cv::ClassDef("Yardstick")
                              .base(StockAccount)
                              .def<Yardstick_init>("__init__",
                                                   // the default set is one shared object: no literal shows it
                                                   "($self, total_cash, positions, backward_trade_set=..., "
                                                   "dividend_receivable=None)")
                              .method_noargs("register_event", Yardstick_register_event, nullptr, "($self)")
                              .def<Yardstick_on_bar>("_on_bar", "($self, event)")
                              .def<Yardstick_on_tick>("_on_tick", "($self, event)")
                              .build(m);
}
