// corvane.mod.tradeapi.api.dealdesk: the base trade API. It keeps the
// account's settings, connects its gateway client at construction (the local
// stock gateway; derived APIs connect their own) and decides whether an order
// failure is raised or only written to the user log.
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

PyObject* StockClient;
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
PyObject* S_utf8;

using cv::keep;

// revert(num): the name of the member whose value is num, else num itself.
PyObject* SideMixin_revert(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("SideMixin.revert", {"num"});
    PyObject* num;
    if (!sig.parse(args, nargs, kwnames, &num)) return nullptr;
    PyObject* member = PyObject_CallOneArg(cls, num);
    if (!member) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
        PyErr_Clear();
        return Py_NewRef(num);
    }
    PyObject* name = PyObject_GetAttr(member, N_name);
    Py_DECREF(member);
    return name;
}

int set_text(PyObject* self, PyObject* name, PyObject* value) {
    PyObject* text = PyObject_Str(value);
    if (!text) return -1;
    int rc = PyObject_SetAttr(self, name, text);
    Py_DECREF(text);
    return rc;
}

PyObject* TradeAPI_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("TradeAPI.__init__",
                             {"broker_id", "account_id", "password", "encoding", "ignore_order_exception",
                              "order_policy"},
                             3);
    PyObject* a[6];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    if (set_text(self, N_broker_id, a[0]) < 0 || set_text(self, N_account_id, a[1]) < 0 ||
        set_text(self, N_password, a[2]) < 0)
        return nullptr;
    if (PyObject_SetAttr(self, N_encoding, cv::opt(a[3], S_utf8)) < 0) return nullptr;
    PyObject* user_id = PyObject_CallNoArgs(get_user_id);
    if (!user_id) return nullptr;
    int rc = PyObject_SetAttr(self, N_user_id, user_id);
    Py_DECREF(user_id);
    if (rc < 0) return nullptr;
    if (PyObject_SetAttr(self, N_order_policy, cv::opt(a[5], Py_None)) < 0 ||
        PyObject_SetAttr(self, N_ignore_order_exception, cv::opt(a[4], Py_False)) < 0)
        return nullptr;
    PyObject* r = PyObject_CallMethodNoArgs(self, N_connect_rpc);
    if (!r) return nullptr;
    Py_DECREF(r);
    Py_RETURN_NONE;
}

PyObject* TradeAPI_connect_rpc(PyObject* self, PyObject*) {
    PyObject* account_id = PyObject_GetAttr(self, N_account_id);
    if (!account_id) return nullptr;
    PyObject* client = PyObject_CallOneArg(StockClient, account_id);
    Py_DECREF(account_id);
    if (!client) return nullptr;
    int rc = PyObject_SetAttr(self, N_trader_rpc, client);
    Py_DECREF(client);
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* TradeAPI_handle_exception(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("TradeAPI._handle_exception", {"e"});
    PyObject* e;
    if (!sig.parse(args, nargs, kwnames, &e)) return nullptr;
    PyObject* ignore = PyObject_GetAttr(self, N_ignore_order_exception);
    if (!ignore) return nullptr;
    int truth = PyObject_IsTrue(ignore);
    Py_DECREF(ignore);
    if (truth < 0) return nullptr;
    if (truth) {
        int is_order = PyObject_IsInstance(e, OrderException);
        if (is_order < 0) return nullptr;
        if (is_order) {
            PyObject* text = PyObject_Str(e);
            if (!text) return nullptr;
            PyObject* r = PyObject_CallMethodOneArg(user_log, N_error, text);
            Py_DECREF(text);
            if (!r) return nullptr;
            Py_DECREF(r);
            Py_RETURN_NONE;
        }
    }
    // The very object, so the caller's traceback is kept.
    if (PyExceptionInstance_Check(e)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    return nullptr;
}

PyObject* TradeAPI_del(PyObject* self, PyObject*) {
    if (PyObject_DelAttr(self, N_trader_rpc) < 0) {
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
    S_utf8 = cv::intern("utf-8");

    py::object Enum = cv::import_from("enum", "Enum");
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
                           .classmethod("revert", SideMixin_revert, nullptr, "($cls, num)")
                           .build(m);
    cv::ClassDef side("SIDE");
    side.base(mixin).base(Enum);
    side.attr("BUY", py::int_(0)).attr("SALE", py::int_(1)).attr("PURCHASE", py::int_(4)).attr("REDEEM", py::int_(5));
    py::object side_cls = side.build(m);
    m.attr("SideMixin") = mixin;
    m.attr("SIDE") = side_cls;

    m.attr("TradeAPI") =
        cv::ClassDef("TradeAPI")
            .attr("SIDE", side_cls)
            .method("__init__", TradeAPI_init, nullptr,
                    "($self, broker_id, account_id, password, encoding='utf-8', ignore_order_exception=False, "
                    "order_policy=None)")
            .method_noargs("_connect_rpc", TradeAPI_connect_rpc, nullptr, "($self)")
            .method("_handle_exception", TradeAPI_handle_exception, nullptr, "($self, e)")
            .method_noargs("__del__", TradeAPI_del, nullptr, "($self)")
            .build(m);
    py::list all;
    all.append("TradeAPI");
    m.attr("__all__") = all;
}
