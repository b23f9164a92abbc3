// corvane.mod.tradeapi.sdk.eqgate: the client of the stock trading gateway on
// the user's own machine. A client exists only logged in: the constructor
// opens the session on 127.0.0.1:9999 and runs the handshake and the login.
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

// Filled once when the module is imported. The functions below use these references, so rebinding
// `GatewaySession` or `get_user_id` on the module does not redirect them.
PyObject* GatewaySession;
PyObject* get_user_id;
PyObject* N_account_id;
PyObject* N_session;
PyObject* N_make_session;
PyObject* N_protocol_comfirm;
PyObject* N_protocol_auth;
PyObject* N_client_auth;
PyObject* N_client_login;
PyObject* S_local;
PyObject* S_port;
PyObject* S_corvane;

using cv::keep;

// The method is looked up on self, so a subclass may supply its own `_make_session`. `session` is
// set after that call returns; if the handshake or login raises, the constructor raises too and
// the field is not assigned here.
PyObject* GatewayClient_init(PyObject* self, const cv::Args& a) {
    cv::chk(PyObject_SetAttr(self, N_account_id, a[0]));
    py::object session = cv::own(PyObject_CallMethodNoArgs(self, N_make_session));
    cv::chk(PyObject_SetAttr(self, N_session, session.ptr()));
    Py_RETURN_NONE;
}

PyObject* GatewayClient_make_session(PyObject*, const cv::Args& a) {
    py::object pos = py::make_tuple(py::handle(S_local), py::handle(S_port));
    // Host and port go by position and the caller's keywords are passed on unchanged, so extra
    // session options need no change here.
    py::object session = cv::own(PyObject_Call(GatewaySession, pos.ptr(), a.extra()));
    // The order is fixed: protocol confirmation, protocol authentication, client authentication,
    // then login. The results are dropped; a refusal shows only if the call raises.
    cv::own(PyObject_CallMethodNoArgs(session.ptr(), N_protocol_comfirm));
    cv::own(PyObject_CallMethodNoArgs(session.ptr(), N_protocol_auth));
    cv::own(PyObject_CallMethodNoArgs(session.ptr(), N_client_auth));
    // The user current now, not at import.
    py::object user_id = cv::own(PyObject_CallNoArgs(get_user_id));
    PyObject* login[3] = {session.ptr(), user_id.ptr(), S_corvane};
    // The count of 3 includes the session in slot 0. The offset flag lets the call overwrite that
    // slot for its duration, which the local array allows.
    cv::own(PyObject_VectorcallMethod(N_client_login, login, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return session.release().ptr();
}

}  // namespace

CV_MODULE(eqgate, m) {
    N_account_id = cv::intern("account_id");
    N_session = cv::intern("session");
    N_make_session = cv::intern("_make_session");
    N_protocol_comfirm = cv::intern("protocol_comfirm");
    N_protocol_auth = cv::intern("protocol_auth");
    N_client_auth = cv::intern("client_auth");
    N_client_login = cv::intern("client_login");
    S_local = cv::intern("127.0.0.1");
    S_port = keep(py::int_(9999));
    S_corvane = cv::intern("corvane");

    py::object base = cv::import_from("corvane.mod.tradeapi.sdk.client", "GatewayClient");
    GatewaySession = keep(cv::import_from("corvane.mod.tradeapi.sdk.client", "GatewaySession"));
    get_user_id = keep(cv::import_from("corvane.mod.loomtide.utils.paths", "get_user_id"));
    m.attr("_GatewayClient") = base;
    m.attr("GatewaySession") = cv::borrow(GatewaySession);
    m.attr("get_user_id") = cv::borrow(get_user_id);
    m.attr("GatewayClient") = cv::ClassDef("GatewayClient")
                                  .base(base)
                                  .def<GatewayClient_init>("__init__", "($self, account_id)")
                                  .def<GatewayClient_make_session>("_make_session", "($self, **kwargs)")
                                  .build(m);
}
