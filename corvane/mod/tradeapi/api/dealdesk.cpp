// corvane.mod.tradeapi.api.dealdesk: the base trade API. It keeps the
// account's settings, connects its gateway client at construction (the local
// stock gateway; derived APIs connect their own) and decides whether an order
// failure is raised or only written to the user log.
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

// --- names and imports, set at load --------------------------------------------------

PyObject* StockClient;
// These pointers stay null until the CV_MODULE body fills them, and the functions below use them
// without a check, so any new one must be set there before a class that needs it can be called.
PyObject* get_user_id;
PyObject* OrderException;
PyObject* user_log;
PyObject* N_broker_id;
PyObject* N_account_id;
PyObject* N_password;
PyObject* N_encoding;
PyObject* N_user_id;
PyObject* N_order_policy;
PyObject* N_ignore_order_exception;
PyObject* N_trader_rpc;
PyObject* N_connect_rpc;
PyObject* N_name;
PyObject* N_error;

using cv::keep;

// --- SideMixin -----------------------------------------------------------------------

// revert(num): the name of the member whose value is num, else num itself.
PyObject* SideMixin_revert(PyObject* cls, const cv::Args& a) {
    // Calling the class with a value is Python's enum lookup. SIDE.revert(4) finds PURCHASE and
    // returns "PURCHASE"; SIDE.revert(2) matches no member, raises ValueError and returns 2.
    PyObject* num = a[0];
    PyObject* member = PyObject_CallOneArg(cls, num);
    if (!member) {
        // Only ValueError means "no such member"; another error stays set and reaches the caller.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
        PyErr_Clear();
        return Py_NewRef(num);
    }
    return PyObject_GetAttr(cv::own(member).ptr(), N_name);
}

// --- TradeAPI ------------------------------------------------------------------------

void set_text(PyObject* self, PyObject* name, PyObject* value) {
    // str() accepts more than text: an account number 1001 is stored as "1001", and None becomes
    // the text "None".
    py::object text = cv::own(PyObject_Str(value));
    cv::chk(PyObject_SetAttr(self, name, text.ptr()));
}

// Arguments arrive in signature order, so a[4] is ignore_order_exception and a[5] is order_policy.
// Only the first three are turned into text.
PyObject* TradeAPI_init(PyObject* self, const cv::Args& a) {
    set_text(self, N_broker_id, a[0]);
    set_text(self, N_account_id, a[1]);
    set_text(self, N_password, a[2]);
    cv::chk(PyObject_SetAttr(self, N_encoding, a[3]));
    py::object user_id = cv::own(PyObject_CallNoArgs(get_user_id));
    cv::chk(PyObject_SetAttr(self, N_user_id, user_id.ptr()));
    cv::chk(PyObject_SetAttr(self, N_order_policy, a[5]));
    cv::chk(PyObject_SetAttr(self, N_ignore_order_exception, a[4]));
    // Must stay last: _connect_rpc reads account_id from self. The lookup by name lets a subclass
    // override run, with every setting already stored. If connecting fails, construction fails
    // too.
    cv::own(PyObject_CallMethodNoArgs(self, N_connect_rpc));
    Py_RETURN_NONE;
}

PyObject* TradeAPI_connect_rpc(PyObject* self, PyObject*) {
    // Registered as a plain function pointer through method_noargs, so it carries its own try
    // block, with null as the result when a step throws.
    CV_TRY
    py::object account_id = cv::own(PyObject_GetAttr(self, N_account_id));
    py::object client = cv::own(PyObject_CallOneArg(StockClient, account_id.ptr()));
    cv::chk(PyObject_SetAttr(self, N_trader_rpc, client.ptr()));
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

// Returning None means the failure was logged and the caller carries on; otherwise the exception
// is raised again. The flag is read on each call, so changing it on a live object takes effect at
// once.
PyObject* TradeAPI_handle_exception(PyObject* self, const cv::Args& a) {
    PyObject* e = a[0];
    if (cv::truthy(cv::own(PyObject_GetAttr(self, N_ignore_order_exception)).ptr()) &&
        cv::chk(PyObject_IsInstance(e, OrderException))) {
        py::object text = cv::own(PyObject_Str(e));
        cv::own(PyObject_CallMethodOneArg(user_log, N_error, text.ptr()));
        Py_RETURN_NONE;
    }
    // The very object, so the caller's traceback is kept.
    if (PyExceptionInstance_Check(e)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
    } else {
        // Raising a non-exception gives the same TypeError that Python's raise statement gives.
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    return nullptr;
}

PyObject* TradeAPI_del(PyObject* self, PyObject*) {
    if (PyObject_DelAttr(self, N_trader_rpc) < 0) {
        // The attribute is absent when construction failed before the client was stored, or when
        // an override never set it. That is normal at destruction, so only this error is cleared.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

}  // namespace

CV_MODULE(dealdesk, m) {
    N_broker_id = cv::intern("broker_id");
    N_account_id = cv::intern("account_id");
    N_password = cv::intern("password");
    N_encoding = cv::intern("encoding");
    N_user_id = cv::intern("user_id");
    N_order_policy = cv::intern("order_policy");
    N_ignore_order_exception = cv::intern("ignore_order_exception");
    N_trader_rpc = cv::intern("_trader_rpc");
    N_connect_rpc = cv::intern("_connect_rpc");
    N_name = cv::intern("name");
    N_error = cv::intern("error");

    py::object Enum = cv::import_from("enum", "Enum");
    // The functions above use these pointers, not the module attributes set below, so rebinding
    // dealdesk.GatewayClient from Python does not change what _connect_rpc creates.
    StockClient = keep(cv::import_from("corvane.mod.tradeapi.sdk.eqgate", "GatewayClient"));
    get_user_id = keep(cv::import_from("corvane.mod.loomtide.utils.paths", "get_user_id"));
    OrderException = keep(cv::import_from("corvane.utils.exception", "OrderException"));
    user_log = keep(cv::import_from("corvane.utils.logger", "user_log"));
    m.attr("Enum") = Enum;
    m.attr("GatewayClient") = cv::borrow(StockClient);
    m.attr("get_user_id") = cv::borrow(get_user_id);
    m.attr("OrderException") = cv::borrow(OrderException);
    m.attr("user_log") = cv::borrow(user_log);

    py::object mixin = cv::ClassDef("SideMixin")
                           .def_classmethod<SideMixin_revert>("revert", "($cls, num)")
                           .build(m);
    cv::ClassDef side("SIDE");
    // Enum must come last among the bases, after the mixin, or Python's enum machinery rejects the
    // class.
    side.base(mixin).base(Enum);
    // The values have a gap: 2 and 3 belong to no member, so revert hands them back unchanged.
    side.attr("BUY", py::int_(0)).attr("SALE", py::int_(1)).attr("PURCHASE", py::int_(4)).attr("REDEEM", py::int_(5));
    py::object side_cls = side.build(m);
    m.attr("SideMixin") = mixin;
    m.attr("SIDE") = side_cls;

    m.attr("TradeAPI") =
        cv::ClassDef("TradeAPI")
            .attr("SIDE", side_cls)
            .def<TradeAPI_init>("__init__",
                                "($self, broker_id, account_id, password, encoding='utf-8', "
                                "ignore_order_exception=False, order_policy=None)")
            .method_noargs("_connect_rpc", TradeAPI_connect_rpc, nullptr, "($self)")
            .def<TradeAPI_handle_exception>("_handle_exception", "($self, e)")
            .method_noargs("__del__", TradeAPI_del, nullptr, "($self)")
            .build(m);
    py::list all;
    // Limits a star import to TradeAPI; the other names remain reachable as module attributes.
    all.append("TradeAPI");
    m.attr("__all__") = all;
}
