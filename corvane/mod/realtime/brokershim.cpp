// corvane.mod.realtime.brokershim: the trade API (or APIs) bound to a realtime
// run, and the order policy that changes nothing. `BrokerShim` forwards
// orders, reads the primary API's broker account and positions, and copies
// them into the stock account of the run's portfolio.
#include "cv/cv.hpp"

#include <vector>

namespace py = pybind11;

namespace {

// --- interned names ------------------------------------------------------------------

PyObject *N_trade_api, *N_trade_apis, *N_order, *N_portfolio, *N_positions, *N_stock_account, *N_frozen_cash,
    *N_available_cash, *N__frozen_cash, *N__total_cash, *N__positions, *N_get_or_create, *N_items, *N_symbol,
    *N_amount, *N_cost_basis, *N_frozen_amount, *N__quantity, *N__avg_price, *N__non_closable, *N__frozen,
    *N__transaction_cost, *N_price;

py::object attr(PyObject* o, PyObject* name) { return cv::own(PyObject_GetAttr(o, name)); }
void setattr(PyObject* o, PyObject* name, PyObject* v) { cv::chk(PyObject_SetAttr(o, name, v)); }
py::object field(PyObject* self, PyObject* name) { return cv::own(cv::get_field_new(self, name)); }

// --- module functions ----------------------------------------------------------------

// What the broker account gives the run's account: (frozen, total) cash.
struct AccountValues {
    // `total` is worked out from the broker's figures and is not a value the broker reports.
    py::object frozen, total;
};

// Total cash is the available cash plus the frozen cash, so 900 available with 100 frozen is
// stored as 100 frozen and 1000 total. Copying the available figure alone would drop the money
// tied up in open orders.
AccountValues read_account(PyObject* real_account) {
    py::object frozen = attr(real_account, N_frozen_cash);
    py::object available = attr(real_account, N_available_cash);
    return {frozen, cv::add(available.ptr(), frozen.ptr())};
}

// The two attributes are set one after the other, so a refused second write leaves the first in
// place. Callers finish their reading before they come here.
void write_account(PyObject* account, const AccountValues& v) {
    setattr(account, N__frozen_cash, v.frozen.ptr());
    setattr(account, N__total_cash, v.total.ptr());
}

// What one broker position gives its account position.
struct PositionValues {
    // `symbol` is a null object unless the position was read with `with_symbol`; such a value must
    // not be handed to Python.
    py::object symbol, amount, cost_basis, frozen_amount;
};

// `async_position` passes false because its caller already chose the target position. The
// portfolio sync passes true, since it needs the symbol to find or create the position.
PositionValues read_position(PyObject* real_position, bool with_symbol) {
    return {with_symbol ? attr(real_position, N_symbol) : py::object(), attr(real_position, N_amount),
            attr(real_position, N_cost_basis), attr(real_position, N_frozen_amount)};
}

// Non-closable quantity and transaction cost do not come from the broker: each sync resets both to
// 0, whatever the run had built up there. The other three values are replaced, not added to.
void write_position(PyObject* position, const PositionValues& v) {
    py::object zero = cv::int_(0);
    setattr(position, N__quantity, v.amount.ptr());
    setattr(position, N__avg_price, v.cost_basis.ptr());
    setattr(position, N__non_closable, zero.ptr());
    setattr(position, N__frozen, v.frozen_amount.ptr());
    setattr(position, N__transaction_cost, zero.ptr());
}

// The argument is evaluated before `write_account` runs, so a broker account that cannot be read
// leaves this account untouched.
void async_account(PyObject* account, PyObject* real_account) { write_account(account, read_account(real_account)); }

void async_position(PyObject* position, PyObject* real_position) {
    write_position(position, read_position(real_position, false));
}

// Codes the container holds that the broker does not, in the container's order.
py::list stale_codes(PyObject* positions, PyObject* real_positions) {
    // The codes go into a list of their own because a dict must not lose keys while it is being
    // iterated. With A, B and C in the container and only B at the broker, the result is [A, C].
    py::list stale;
    py::object it = cv::own(PyObject_GetIter(positions));
    while (PyObject* code = PyIter_Next(it.ptr())) {
        // `PyIter_Next` hands over a new reference; `keep` owns it for this turn and drops it even
        // when the membership test throws.
        py::object keep = cv::own(code);
        if (!cv::chk(PySequence_Contains(real_positions, code))) cv::chk(PyList_Append(stale.ptr(), code));
    }
    // `PyIter_Next` returns null both at the end and on an error, so only the pending exception
    // tells a finished walk from a broken one.
    if (PyErr_Occurred()) throw py::error_already_set();
    return stale;
}

// Deletion stops at the first code that cannot be removed, for instance one that has left the
// container since the list was made.
void delete_codes(PyObject* positions, const py::list& codes) {
    for (py::handle code : codes) cv::chk(PyObject_DelItem(positions, code.ptr()));
}

void clean_positions(PyObject* positions, PyObject* real_positions) {
    delete_codes(positions, stale_codes(positions, real_positions));
}

// The module's syncing functions: (container, broker's copy) -> None.
template <void (*Sync)(PyObject*, PyObject*)>
PyObject* mod_sync(PyObject*, const cv::Args& a) {
    // `Sync` is fixed at compile time, so one wrapper serves the three functions registered below;
    // each of them works in place.
    Sync(a[0], a[1]);
    Py_RETURN_NONE;
}

// --- BrokerShim ----------------------------------------------------------------------

PyObject* BrokerShim_init(PyObject* self, const cv::Args& a) {
    PyObject* trade_api = a[0];
    // Only a real list, or a subclass of it, counts as several APIs. A tuple is taken as one
    // single API object.
    if (PyList_Check(trade_api)) {
        // The first entry becomes the primary API, which the account and positions are read from.
        // An empty list raises IndexError here, before either field is set.
        py::object first = cv::own(PySequence_GetItem(trade_api, 0));
        cv::chk(cv::set_field(self, N_trade_api, first.ptr()));
        cv::chk(cv::set_field(self, N_trade_apis, trade_api));
    } else {
        cv::chk(cv::set_field(self, N_trade_api, trade_api));
        // None marks the single-API case; `order` tests for it to choose between returning one
        // result and a list.
        cv::chk(cv::set_field(self, N_trade_apis, Py_None));
    }
    Py_RETURN_NONE;
}

// Passes positional and keyword arguments on unchanged. With one API the caller gets that API's
// own result; with a list it gets a list of results in API order, even if the list holds one API.
PyObject* BrokerShim_order(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    CV_TRY
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    py::object apis = field(self, N_trade_apis);
    auto call_order = [&](PyObject* api) {
        py::object order = attr(api, N_order);
        // `nargs` has had the vectorcall offset flag stripped, so the callee may not write to the
        // slot before `args`, which belongs to our caller.
        return cv::own(PyObject_Vectorcall(order.ptr(), args, nargs, kwnames));
    };
    if (apis.is_none()) return call_order(field(self, N_trade_api).ptr()).release().ptr();
    py::list results;
    py::object it = cv::own(PyObject_GetIter(apis.ptr()));
    while (PyObject* api = PyIter_Next(it.ptr())) {
        py::object keep = cv::own(api);
        // Orders go out one after another. An exception from one API ends the loop, so the APIs
        // after it receive no order and no result list is returned.
        cv::chk(PyList_Append(results.ptr(), call_order(api).ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return results.release().ptr();
    CV_CATCH(nullptr)
}

// The object that carries the broker account and positions: the primary
// API's inner `trade_api` when it has one, else the primary API.
py::object broker_side(PyObject* self) {
    py::object api = field(self, N_trade_api);
    PyObject* inner = PyObject_GetAttr(api.ptr(), N_trade_api);
    if (inner) return cv::own(inner);
    // Only a missing attribute means there is no inner API. Any other error raised while looking
    // it up goes to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    // The AttributeError has been dealt with; returning a value while it is still pending would
    // make the interpreter raise SystemError.
    PyErr_Clear();
    return api;
}

PyObject* BrokerShim_portfolio(PyObject* self, void*) {
    CV_TRY
    return attr(broker_side(self).ptr(), N_portfolio).release().ptr();
    CV_CATCH(nullptr)
}

// Nothing is cached: each read resolves the broker side again and asks it for its positions. The
// sync below relies on this for its second query.
PyObject* BrokerShim_positions(PyObject* self, void*) {
    CV_TRY
    return attr(broker_side(self).ptr(), N_positions).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* BrokerShim_sync_to_portfolio(PyObject* self, const cv::Args& a) {
    PyObject* portfolio_obj = a[0];
    // Everything is read and checked before the account changes: a broker
    // account or position that cannot be used leaves the run's account exactly
    // as it was, rather than half overwritten (and then persisted so).
    py::object account = attr(portfolio_obj, N_stock_account);
    py::object container = attr(account.ptr(), N__positions);

    // The getter is called as a C++ function, so a Python subclass that overrides the `portfolio`
    // property does not change what the sync reads. The same holds for `positions`.
    py::object real_account = cv::own(BrokerShim_portfolio(self, nullptr));
    AccountValues cash = read_account(real_account.ptr());

    py::object real_positions = cv::own(BrokerShim_positions(self, nullptr));
    py::list stale = stale_codes(container.ptr(), real_positions.ptr());

    py::object again = cv::own(BrokerShim_positions(self, nullptr));  // a fresh query
    py::object items = cv::own(PyObject_CallMethodNoArgs(again.ptr(), N_items));
    // Holds every value the write phase needs, so no attribute of a broker position is read once
    // writing has begun.
    std::vector<PositionValues> values;
    py::object it = cv::own(PyObject_GetIter(items.ptr()));
    while (PyObject* pair = PyIter_Next(it.ptr())) {
        py::object keep = cv::own(pair);
        // Only the value of each (key, position) pair is used; the container is addressed by the
        // position's own symbol.
        py::object real_position = cv::own(PySequence_GetItem(pair, 1));
        values.push_back(read_position(real_position.ptr(), true));
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    write_account(account.ptr(), cash);
    // Stale codes go before the positions are written. A code that was missing from the first
    // query but present in the second is thus removed and then made anew, instead of being written
    // and then deleted.
    delete_codes(container.ptr(), stale);
    for (const PositionValues& v : values) {
        py::object position = cv::own(PyObject_CallMethodOneArg(container.ptr(), N_get_or_create, v.symbol.ptr()));
        write_position(position.ptr(), v);
    }
    // The caller gets back the same portfolio object it passed in, changed in place.
    return Py_NewRef(portfolio_obj);
}

// --- OrderPolicy ---------------------------------------------------------------------

PyObject* OrderPolicy_init(PyObject* self, const cv::Args& a) {
    cv::chk(cv::set_field(self, N_symbol, a[0]));
    cv::chk(cv::set_field(self, N_amount, a[1]));
    cv::chk(cv::set_field(self, N_price, a[2]));
    Py_RETURN_NONE;
}

// The amount given at construction comes back unadjusted, as does the price in the next method.
PyObject* OrderPolicy_get_vary_amount(PyObject* self, PyObject*) { return cv::get_field_new(self, N_amount); }
PyObject* OrderPolicy_get_vary_price(PyObject* self, PyObject*) { return cv::get_field_new(self, N_price); }

}  // namespace

CV_MODULE(brokershim, m) {
    // The names must be set before any function of this module runs, since the helpers pass these
    // pointers straight to the attribute calls.
    N_trade_api = cv::intern("trade_api");
    N_trade_apis = cv::intern("trade_apis");
    N_order = cv::intern("order");
    N_portfolio = cv::intern("portfolio");
    N_positions = cv::intern("positions");
    N_stock_account = cv::intern("stock_account");
    N_frozen_cash = cv::intern("frozen_cash");
    N_available_cash = cv::intern("available_cash");
    N__frozen_cash = cv::intern("_frozen_cash");
    N__total_cash = cv::intern("_total_cash");
    N__positions = cv::intern("_positions");
    N_get_or_create = cv::intern("get_or_create");
    N_items = cv::intern("items");
    N_symbol = cv::intern("symbol");
    N_amount = cv::intern("amount");
    N_price = cv::intern("price");
    N_cost_basis = cv::intern("cost_basis");
    N_frozen_amount = cv::intern("frozen_amount");
    N__quantity = cv::intern("_quantity");
    N__avg_price = cv::intern("_avg_price");
    N__non_closable = cv::intern("_non_closable");
    N__frozen = cv::intern("_frozen");
    N__transaction_cost = cv::intern("_transaction_cost");

    cv::def_function<mod_sync<async_account>>(m, "_async_account", "(account, real_account)");
    cv::def_function<mod_sync<async_position>>(m, "_async_position", "(position, real_position)");
    cv::def_function<mod_sync<clean_positions>>(m, "_clean_positions", "(positions, real_positions)", "清空无效的持仓");
    m.attr("BrokerShim") =
        cv::ClassDef("BrokerShim")
            .def<BrokerShim_init>("__init__", "($self, trade_api)")
            .method("order", BrokerShim_order, nullptr, "($self, /, *args, **kwargs)")
            .property("portfolio", BrokerShim_portfolio)
            .property("positions", BrokerShim_positions)
            .def<BrokerShim_sync_to_portfolio>("sync_to_portfolio", "($self, portfolio_obj)")
            .build(m);
    m.attr("OrderPolicy") = cv::ClassDef("OrderPolicy")
                                .def<OrderPolicy_init>("__init__", "($self, symbol, amount, price)")
                                .method_noargs("get_vary_amount", OrderPolicy_get_vary_amount, nullptr, "($self)")
                                .method_noargs("get_vary_price", OrderPolicy_get_vary_price, nullptr, "($self)")
                                .build(m);
}
