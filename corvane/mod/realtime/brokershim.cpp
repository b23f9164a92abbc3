// corvane.mod.realtime.brokershim: the trade API (or APIs) bound to a realtime
// run, and the order policy that changes nothing. `BrokerShim` forwards
// orders, reads the primary API's broker account and positions, and copies
// them into the stock account of the run's portfolio.
#include "cv/cv.hpp"

#include <vector>

namespace py = pybind11;

namespace {

PyObject *s_trade_api, *s_trade_apis, *s_order, *s_portfolio, *s_positions, *s_stock_account, *s_frozen_cash,
    *s_available_cash, *s_frozen_cash_f, *s_total_cash_f, *s_positions_f, *s_get_or_create, *s_items, *s_symbol,
    *s_amount, *s_cost_basis, *s_frozen_amount, *s_quantity_f, *s_avg_price_f, *s_non_closable_f, *s_frozen_f,
    *s_transaction_cost_f, *s_price;

py::object attr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
void setattr(PyObject* o, PyObject* name, PyObject* v) { cv::chk(PyObject_SetAttr(o, name, v)); }
py::object field(PyObject* self, PyObject* name) { return cv::own(cv::get_field_new(self, name)); }

// --- module functions ----------------------------------------------------------------

// What the broker account gives the run's account: (frozen, total) cash.
struct AccountValues {
    py::object frozen, total;
};

AccountValues read_account(PyObject* real_account) {
    py::object frozen = attr(real_account, s_frozen_cash);
    py::object available = attr(real_account, s_available_cash);
    return {frozen, cv::add(available.ptr(), frozen.ptr())};
}

void write_account(PyObject* account, const AccountValues& v) {
    setattr(account, s_frozen_cash_f, v.frozen.ptr());
    setattr(account, s_total_cash_f, v.total.ptr());
}

// What one broker position gives its account position.
struct PositionValues {
    py::object symbol, amount, cost_basis, frozen_amount;
};

PositionValues read_position(PyObject* real_position, bool with_symbol) {
    return {with_symbol ? attr(real_position, s_symbol) : py::object(), attr(real_position, s_amount),
            attr(real_position, s_cost_basis), attr(real_position, s_frozen_amount)};
}

void write_position(PyObject* position, const PositionValues& v) {
    py::object zero = cv::int_(0);
    setattr(position, s_quantity_f, v.amount.ptr());
    setattr(position, s_avg_price_f, v.cost_basis.ptr());
    setattr(position, s_non_closable_f, zero.ptr());
    setattr(position, s_frozen_f, v.frozen_amount.ptr());
    setattr(position, s_transaction_cost_f, zero.ptr());
}

void async_account(PyObject* account, PyObject* real_account) { write_account(account, read_account(real_account)); }

void async_position(PyObject* position, PyObject* real_position) {
    write_position(position, read_position(real_position, false));
}

// Codes the container holds that the broker does not, in the container's order.
py::list stale_codes(PyObject* positions, PyObject* real_positions) {
    py::list stale;
    py::object it = cv::own(PyObject_GetIter(positions));
    while (PyObject* code = PyIter_Next(it.ptr())) {
        py::object keep = cv::own(code);
        if (!cv::chk(PySequence_Contains(real_positions, code))) cv::chk(PyList_Append(stale.ptr(), code));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return stale;
}

void delete_codes(PyObject* positions, const py::list& codes) {
    for (py::handle code : codes) cv::chk(PyObject_DelItem(positions, code.ptr()));
}

void clean_positions(PyObject* positions, PyObject* real_positions) {
    delete_codes(positions, stale_codes(positions, real_positions));
}

// The module's syncing functions: (container, broker's copy) -> None.
struct Sync {
    const char* name;
    const char* ours;
    const char* real;
    void (*fn)(PyObject*, PyObject*);
};
constexpr Sync SYNCS[] = {
    {"_async_account", "account", "real_account", async_account},
    {"_async_position", "position", "real_position", async_position},
    {"_clean_positions", "positions", "real_positions", clean_positions},
};

template <int I>
PyObject* mod_sync(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig(SYNCS[I].name, {SYNCS[I].ours, SYNCS[I].real});
    PyObject* a[2];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    CV_TRY
    SYNCS[I].fn(a[0], a[1]);
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

// --- BrokerShim -------------------------------------------------------------------

PyObject* BrokerShim_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("BrokerShim.__init__", {"trade_api"});
    PyObject* trade_api;
    if (!sig.parse(args, nargs, kwnames, &trade_api)) return nullptr;
    CV_TRY
    if (PyList_Check(trade_api)) {
        py::object first = cv::own(PySequence_GetItem(trade_api, 0));
        cv::chk(cv::set_field(self, s_trade_api, first.ptr()));
        cv::chk(cv::set_field(self, s_trade_apis, trade_api));
    } else {
        cv::chk(cv::set_field(self, s_trade_api, trade_api));
        cv::chk(cv::set_field(self, s_trade_apis, Py_None));
    }
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

PyObject* BrokerShim_order(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    CV_TRY
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    py::object apis = field(self, s_trade_apis);
    auto call_order = [&](PyObject* api) {
        py::object order = attr(api, s_order);
        return cv::own(PyObject_Vectorcall(order.ptr(), args, nargs, kwnames));
    };
    if (apis.is_none()) return call_order(field(self, s_trade_api).ptr()).release().ptr();
    py::list results;
    py::object it = cv::own(PyObject_GetIter(apis.ptr()));
    while (PyObject* api = PyIter_Next(it.ptr())) {
        py::object keep = cv::own(api);
        cv::chk(PyList_Append(results.ptr(), call_order(api).ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return results.release().ptr();
    CV_CATCH(nullptr)
}

// The object that carries the broker account and positions: the primary
// API's inner `trade_api` when it has one, else the primary API.
py::object broker_side(PyObject* self) {
    py::object api = field(self, s_trade_api);
    PyObject* inner = PyObject_GetAttr(api.ptr(), s_trade_api);
    if (inner) return cv::own(inner);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return api;
}

PyObject* BrokerShim_portfolio(PyObject* self, void*) {
    CV_TRY
    return attr(broker_side(self).ptr(), s_portfolio).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* BrokerShim_positions(PyObject* self, void*) {
    CV_TRY
    return attr(broker_side(self).ptr(), s_positions).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* BrokerShim_sync_to_portfolio(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    static const cv::Sig sig("BrokerShim.sync_to_portfolio", {"portfolio_obj"});
    PyObject* portfolio_obj;
    if (!sig.parse(args, nargs, kwnames, &portfolio_obj)) return nullptr;
    CV_TRY
    // Everything is read and checked before the account changes: a broker
    // account or position that cannot be used leaves the run's account exactly
    // as it was, rather than half overwritten (and then persisted so).
    py::object account = attr(portfolio_obj, s_stock_account);
    py::object container = attr(account.ptr(), s_positions_f);

    py::object real_account = cv::own(BrokerShim_portfolio(self, nullptr));
    AccountValues cash = read_account(real_account.ptr());

    py::object real_positions = cv::own(BrokerShim_positions(self, nullptr));
    py::list stale = stale_codes(container.ptr(), real_positions.ptr());

    py::object again = cv::own(BrokerShim_positions(self, nullptr));  // a fresh query
    py::object items = cv::own(PyObject_CallMethodNoArgs(again.ptr(), s_items));
    std::vector<PositionValues> values;
    py::object it = cv::own(PyObject_GetIter(items.ptr()));
    while (PyObject* pair = PyIter_Next(it.ptr())) {
        py::object keep = cv::own(pair);
        py::object real_position = cv::own(PySequence_GetItem(pair, 1));
        values.push_back(read_position(real_position.ptr(), true));
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    write_account(account.ptr(), cash);
    delete_codes(container.ptr(), stale);
    for (const PositionValues& v : values) {
        py::object position = cv::own(PyObject_CallMethodOneArg(container.ptr(), s_get_or_create, v.symbol.ptr()));
        write_position(position.ptr(), v);
    }
    return Py_NewRef(portfolio_obj);
    CV_CATCH(nullptr)
}

// --- OrderPolicy --------------------------------------------------------------------

PyObject* OrderPolicy_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("OrderPolicy.__init__", {"symbol", "amount", "price"});
    PyObject* a[3];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    CV_TRY
    cv::chk(cv::set_field(self, s_symbol, a[0]));
    cv::chk(cv::set_field(self, s_amount, a[1]));
    cv::chk(cv::set_field(self, s_price, a[2]));
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

PyObject* OrderPolicy_get_vary_amount(PyObject* self, PyObject*) { return cv::get_field_new(self, s_amount); }
PyObject* OrderPolicy_get_vary_price(PyObject* self, PyObject*) { return cv::get_field_new(self, s_price); }

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyCFunction fast(Fast f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }
constexpr int FASTKW = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef module_functions[] = {
    {"_async_account", fast(mod_sync<0>), FASTKW,
     cv::signed_doc("_async_account", "(account, real_account)", nullptr)},
    {"_async_position", fast(mod_sync<1>), FASTKW,
     cv::signed_doc("_async_position", "(position, real_position)", nullptr)},
    {"_clean_positions", fast(mod_sync<2>), FASTKW,
     cv::signed_doc("_clean_positions", "(positions, real_positions)", "清空无效的持仓")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

CV_MODULE(brokershim, m) {
    s_trade_api = cv::intern("trade_api");
    s_trade_apis = cv::intern("trade_apis");
    s_order = cv::intern("order");
    s_portfolio = cv::intern("portfolio");
    s_positions = cv::intern("positions");
    s_stock_account = cv::intern("stock_account");
    s_frozen_cash = cv::intern("frozen_cash");
    s_available_cash = cv::intern("available_cash");
    s_frozen_cash_f = cv::intern("_frozen_cash");
    s_total_cash_f = cv::intern("_total_cash");
    s_positions_f = cv::intern("_positions");
    s_get_or_create = cv::intern("get_or_create");
    s_items = cv::intern("items");
    s_symbol = cv::intern("symbol");
    s_amount = cv::intern("amount");
    s_price = cv::intern("price");
    s_cost_basis = cv::intern("cost_basis");
    s_frozen_amount = cv::intern("frozen_amount");
    s_quantity_f = cv::intern("_quantity");
    s_avg_price_f = cv::intern("_avg_price");
    s_non_closable_f = cv::intern("_non_closable");
    s_frozen_f = cv::intern("_frozen");
    s_transaction_cost_f = cv::intern("_transaction_cost");

    cv::chk(PyModule_AddFunctions(m.ptr(), module_functions));
    m.attr("BrokerShim") =
        cv::ClassDef("BrokerShim")
            .method("__init__", BrokerShim_init, nullptr, "($self, trade_api)")
            .method("order", BrokerShim_order, nullptr, "($self, /, *args, **kwargs)")
            .property("portfolio", BrokerShim_portfolio)
            .property("positions", BrokerShim_positions)
            .method("sync_to_portfolio", BrokerShim_sync_to_portfolio, nullptr, "($self, portfolio_obj)")
            .build(m);
    m.attr("OrderPolicy") = cv::ClassDef("OrderPolicy")
                                .method("__init__", OrderPolicy_init, nullptr, "($self, symbol, amount, price)")
                                .method_noargs("get_vary_amount", OrderPolicy_get_vary_amount, nullptr, "($self)")
                                .method_noargs("get_vary_price", OrderPolicy_get_vary_price, nullptr, "($self)")
                                .build(m);
}
