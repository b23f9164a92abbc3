// corvane.mod.tradeapi.sdk.pitgate: the client of a futures broker's trading
// gateway. Constructing a client logs one investor account in: password
// encryption, terminal information, gateway credentials from the platform,
// broker and site choice, session handshake and the "rpc.account" login.
//
// The broker list and the site configuration come over HTTPS with certificate
// checks, a time-out and a size limit, and without redirects; plain http is
// taken only for 127.0.0.1 and only when the settings allow it (tests). Nothing secret is logged: the chosen
// broker is, before any credential leaves the process.
#include "cv/cv.hpp"

#include <string>

namespace py = pybind11;

namespace {

// Objects fetched once by CV_MODULE at import. Functions such as `requests_get` are therefore
// fixed from then on, while `setting` is the module itself, so an attribute read from it inside a
// function follows later changes.
struct Imports {
    PyObject* GatewaySession;
    PyObject* lt_api;
    PyObject* get_user_id;
    PyObject* user_log;
    PyObject* system_log;
    PyObject* version;
    PyObject* des;      // EncryptionDesBase64
    PyObject* b64;      // EncryptionBase64
    PyObject* hostprint;
    PyObject* setting;
    PyObject* os_environ;
    PyObject* requests_get;
    PyObject* parse_url;
    PyObject* quote;
    PyObject* et_fromstring;
    PyObject* json_loads;
    PyObject* b16decode;
    PyObject* md5;
    PyObject* close_matches;
    PyObject* random_choice;
    PyObject* getnode;
    PyObject* platform_platform;
} im;

PyObject* N_error_code;
PyObject* N_error_text;
PyObject* N_success;
PyObject* N_msg;
PyObject* N_result;
PyObject* N__investor_key;
PyObject* N_channel_key;
PyObject* N_service_type;
PyObject* N_call_rpc_json;
PyObject* N_update;
PyObject* N_decode;
PyObject* S_utf8;
PyObject* N__channel_key;  // the instance fields
PyObject* N__service_type;
PyObject* N_stream;
// Names the last three slots of the argument array in GatewayClient_call_rpc; the two must keep
// the same order.
PyObject* kw_call;  // (stream, channel_key, service_type)
PyObject* int_0;

using cv::keep;

// Takes a handle so that the raw pointers in `im` convert on the way in; a PyObject* has no attr()
// of its own.
py::object attr(py::handle o, const char* name) { return o.attr(name); }

// --- settings and HTTP ---------------------------------------------------------------

// The trading-password key: the setting, else its environment variable.
py::object password_key() {
    // Read again for each client. The environment is consulted only when the setting is None: a
    // setting that is present but empty goes straight to the error below.
    py::object key = attr(im.setting, "TRADE_PASSWORD_KEY");
    if (key.is_none()) {
        py::object var = attr(im.setting, "TRADE_PASSWORD_KEY_ENV");
        key = py::reinterpret_borrow<py::object>(im.os_environ).attr("get")(var);
    }
    if (key.is_none() || !PyObject_IsTrue(key.ptr())) {
        throw py::value_error(
            "交易密码加密密钥未设置: 请设置 corvane.mod.loomtide.setting.TRADE_PASSWORD_KEY 或环境变量 "
            "CORVANE_TRADE_PASSWORD_KEY");
    }
    return key;
}

// GET over https (or http to 127.0.0.1 when allowed); raises for statuses of
// 400 and above. The host checked is the one the HTTP library connects to
// (its own parser reads the address); a redirect is refused, since whoever
// sends it would choose the broker list or the site; the reply is read within
// the size limit before anything parses it.
py::object http_get(py::handle url) {
    py::str text(url);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    // Runs before the address is parsed, so characters that different URL readers may treat
    // differently never take part in deciding which host is meant.
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        if (c == '\\' || Py_UNICODE_ISSPACE(c) || !Py_UNICODE_ISPRINTABLE(c)) {
            throw py::value_error("券商服务地址含有反斜杠、空白或控制字符: " + py::repr(text).cast<std::string>());
        }
    }
    py::object parts = py::reinterpret_borrow<py::object>(im.parse_url)(text);
    py::object scheme_value = parts.attr("scheme");
    py::object host = parts.attr("host");
    std::string scheme = scheme_value.is_none() ? std::string() : py::str(scheme_value).cast<std::string>();
    bool has_host = !host.is_none() && PyObject_IsTrue(host.ptr());
    // Compared as text with this one address: `localhost` or another address in the loopback range
    // does not count, and needs https like any other host.
    bool loopback = has_host && py::str(host).cast<std::string>() == "127.0.0.1";
    bool ok = scheme == "https" && has_host;
    if (scheme == "http" && loopback && PyObject_IsTrue(attr(im.setting, "TRADE_ALLOW_LOOPBACK_HTTP").ptr())) ok = true;
    if (!ok) {
        throw py::value_error("券商服务地址必须使用 https: " + text.cast<std::string>());
    }
    // With stream=True the call returns after the headers, so the status, the redirect check and
    // the size limit come before the body is read. It also leaves the connection open, hence the
    // close() on both ways out below.
    py::object resp = py::reinterpret_borrow<py::object>(im.requests_get)(
        text, py::arg("timeout") = attr(im.setting, "TRADE_HTTP_TIMEOUT"), py::arg("allow_redirects") = false,
        py::arg("stream") = true);
    try {
        if (PyObject_IsTrue(resp.attr("is_redirect").ptr())) {
            throw py::value_error("券商服务回复了重定向(" + py::str(resp.attr("status_code")).cast<std::string>() +
                                  "), 不予跟随: " + text.cast<std::string>());
        }
        resp.attr("raise_for_status")();
        py::object cap = attr(im.setting, "TRADE_HTTP_MAX_REPLY_BYTES");
        const long long limit = cap.cast<long long>();
        py::object length = resp.attr("headers").attr("get")("Content-Length");
        bool too_large = false;
        if (!length.is_none()) {
            std::string digits = py::str(length);
            // A declared length gives an early refusal. More than 18 digits counts as too large
            // without conversion, because std::stoll throws beyond 9223372036854775807, which has
            // 19. A missing or non-numeric header is passed over, and the counting loop below
            // decides.
            too_large = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
                        (digits.size() > 18 || std::stoll(digits) > limit);
        }
        py::list chunks;
        long long total = 0;
        py::object raw = resp.attr("raw");
        if (!too_large) {
            for (py::handle chunk : resp.attr("iter_content")(1 << 16)) {
                total += PyBytes_Check(chunk.ptr()) ? PyBytes_GET_SIZE(chunk.ptr()) : 0;
                // Two counts are held to the limit: `total` is the size after content decoding,
                // tell() the bytes taken off the wire. A small compressed reply that unpacks to a
                // large one is stopped by the first. Chunks are 64 KiB, so reading stops soon
                // after the limit is passed.
                if (total > limit || raw.attr("tell")().cast<long long>() > limit) {
                    too_large = true;
                    break;
                }
                chunks.append(chunk);
            }
        }
        if (too_large) {
            throw py::value_error("券商服务回复超过大小上限 TRADE_HTTP_MAX_REPLY_BYTES (" + std::to_string(limit) +
                                  " 字节): " + text.cast<std::string>());
        }
        // The body was consumed by the loop, so it is put where the `content` property looks
        // first. Callers can then use `content` as usual although the connection is closed.
        resp.attr("_content") = py::bytes("").attr("join")(chunks);
    } catch (...) {
        resp.attr("close")();
        throw;
    }
    resp.attr("close")();
    return resp;
}

// --- class methods -------------------------------------------------------------------

PyObject* GatewayClient_get_qs_info(PyObject* cls, const cv::Args&) {
    py::handle c(cls);
    py::object cached = c.attr("_qs_info");
    // An empty dict is false, so both the initial value and a list that came back without brokers
    // lead to a new request. A filled one is returned as the cached object itself, not a copy: a
    // caller that changes it changes it for later calls.
    if (PyObject_IsTrue(cached.ptr())) return cached.release().ptr();
    py::object resp = http_get(c.attr("qs_info_url"));
    py::object text = resp.attr("content").attr("decode")("utf-8");
    py::object root = py::reinterpret_borrow<py::object>(im.et_fromstring)(text);
    py::dict brokers;
    for (py::handle child : root) {
        py::dict attrs(child.attr("attrib"));
        // A child without a name cannot be matched; it is left out.
        if (!attrs.contains("qsname")) continue;
        // Maps the broker's name to all attributes of its element. If a name occurs twice, the
        // later element replaces the earlier.
        brokers[attrs["qsname"]] = attrs;
    }
    // Stored on the class the call was made on, so a fetch made through a subclass does not fill
    // its parent's cache.
    c.attr("_qs_info") = brokers;
    return brokers.release().ptr();
}

PyObject* GatewayClient_get_qs_site(PyObject* cls, const cv::Args& a) {
    PyObject* qsid = a[0];
    py::handle c(cls);
    // The id comes from the broker list: quoted, so it stays one query value.
    py::object id = py::reinterpret_borrow<py::object>(im.quote)(py::str(qsid), py::arg("safe") = "");
    // The count of 1 replaces the first placeholder and leaves the rest of the address as
    // configured.
    py::object url = c.attr("qs_site_url").attr("replace")("{}", id, 1);
    py::object resp = http_get(url);
    py::object conf = py::reinterpret_borrow<py::object>(im.json_loads)(resp.attr("content"));
    py::list sites;
    if (py::isinstance<py::dict>(conf)) {
        py::dict d = conf.cast<py::dict>();
        py::object code = d.contains("code") ? py::object(d["code"]) : py::none();
        py::object data = d.contains("data") ? py::object(d["data"]) : py::none();
        // A missing `code` was turned into None above, which does not equal 0, so such a reply
        // ends in the error below along with non-zero codes and empty data.
        if (code.equal(py::int_(0)) && PyObject_IsTrue(data.ptr())) {
            for (py::handle v : data.attr("values")()) {
                // The lists under `data` are joined into one: {"a": [s1, s2], "b": [s3], "c":
                // null} gives [s1, s2, s3]. Values that are not lists are skipped.
                if (PyList_Check(v.ptr())) {
                    for (py::handle s : v) sites.append(s);
                }
            }
            return sites.release().ptr();
        }
    }
    throw py::value_error("该券商无可用站点!");
}

// The site comes from the remote configuration: it is checked here, before
// any session is opened. A host is one non-empty name or address without
// blanks, slashes or control characters.
py::object checked_host(py::object host) {
    bool ok = PyUnicode_Check(host.ptr()) && PyUnicode_GET_LENGTH(host.ptr()) > 0;
    // `ok` is also the loop condition, so a value that is not text is never indexed and the scan
    // ends at the first bad character.
    for (Py_ssize_t i = 0; ok && i < PyUnicode_GET_LENGTH(host.ptr()); ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(host.ptr(), i);
        ok = !(c < 0x20 || (c >= 0x7f && c < 0xa0) || c == '/' || c == '\\' || Py_UNICODE_ISSPACE(c));
    }
    if (!ok) throw py::value_error("网关地址无效: " + py::repr(host).cast<std::string>());
    return host;
}

// A port is an int (not a bool) or digit text, within 1-65535.
py::object checked_port(py::object port) {
    py::object value;
    // PyLong_Check accepts True and False as well, because bool is a subclass of int; without the
    // second test True would pass as port 1.
    if (PyLong_Check(port.ptr()) && !PyBool_Check(port.ptr())) {
        value = cv::own(PyNumber_Index(port.ptr()));
    } else if (PyUnicode_Check(port.ptr()) && PyUnicode_GET_LENGTH(port.ptr()) > 0) {
        bool digits = true;
        for (Py_ssize_t i = 0; digits && i < PyUnicode_GET_LENGTH(port.ptr()); ++i) {
            const Py_UCS4 c = PyUnicode_READ_CHAR(port.ptr(), i);
            // ASCII digits only. Python's int() would also take signs, blanks, underscores and
            // digits of other scripts, so the text is checked before it is converted: "0443"
            // becomes 443, "+443" is refused.
            digits = c >= '0' && c <= '9';
        }
        if (digits) value = py::int_(port);
    }
    int overflow = 0;
    // `value` stays null when neither form matched. A number too large for a long sets `overflow`
    // without raising, so it ends in the same ValueError as 0 or 65536.
    const long n = value ? PyLong_AsLongAndOverflow(value.ptr(), &overflow) : 0;
    if (!value || overflow || n < 1 || n > 65535) {
        throw py::value_error("网关端口无效: " + py::repr(port).cast<std::string>());
    }
    return value;
}

// Returns the pair (broker attributes, site). Both lookups go through the class, so a subclass may
// override get_qs_info or get_qs_site and keep the matching rules.
PyObject* GatewayClient_select_site_auto(PyObject* cls, const cv::Args& a) {
    PyObject* broker_id = a[0];
    py::handle c(cls);
    py::dict info = c.attr("get_qs_info")().cast<py::dict>();
    py::handle bid(broker_id);
    py::object name = py::none();
    // An exact name, then an exact broker id, before the approximate match.
    if (info.contains(bid)) {
        name = py::reinterpret_borrow<py::object>(bid);
    } else {
        // The entries' get() and == may run code that changes the dict: walk a copy.
        py::object entries = cv::own(PyDict_Items(info.ptr()));
        for (py::handle kv : entries) {
            py::object q = kv[py::int_(1)].attr("get")("qsid");
            // Compared with Python's ==, and ids read from XML attributes are text, so the integer
            // 123 does not match the id "123".
            if (!q.is_none() && q.equal(bid)) {
                name = kv[py::int_(0)];
                break;
            }
        }
    }
    if (name.is_none()) {
        py::list names(info);
        // Asks for the single best name with a similarity of at least 0.1, which is a low bar. The
        // ratio is twice the matching characters over both lengths, so one shared character
        // between two names of five gives 2 / 10 = 0.2 and passes.
        py::list hit = py::reinterpret_borrow<py::object>(im.close_matches)(bid, names, 1, 0.1);
        if (hit.empty()) {
            throw py::value_error("未匹配到支持的券商: " + py::str(bid).cast<std::string>());
        }
        name = hit[0];
    }
    py::object broker = info[name];
    py::object sites = c.attr("get_qs_site")(broker[py::str("qsid")]);
    // Drawn anew on each call, so two clients of the same broker may connect to different sites.
    py::object site = py::reinterpret_borrow<py::object>(im.random_choice)(sites);
    py::dict chosen;
    // Builds a new dict from the two checked values, so other fields of the remote site entry do
    // not reach the session.
    chosen["ip"] = checked_host(site[py::str("ip")]);
    chosen["port"] = checked_port(site[py::str("port")]);
    return py::make_tuple(broker, chosen).release().ptr();
}

PyObject* GatewayClient_get_system_info(PyObject*, const cv::Args&) {
    py::object raw = attr(im.hostprint, "get_system_info")();
    // b64encode returns bytes; they are decoded to text so that the value can go into the JSON
    // login request.
    py::object collect = attr(im.b64, "encode")(raw).attr("decode")();
    unsigned long long node = py::reinterpret_borrow<py::object>(im.getnode)().cast<unsigned long long>();
    char mac[18];
    // getnode() gives the hardware address as a 48-bit number, written here from the highest byte
    // down: 0x0a1b2c3d4e5f becomes 0a:1b:2c:3d:4e:5f. That is 17 characters, and the terminating
    // zero makes 18, the size of `mac`. Where no address is found, getnode() returns a random
    // number instead.
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(node >> 40 & 0xff),
                  unsigned(node >> 32 & 0xff), unsigned(node >> 24 & 0xff), unsigned(node >> 16 & 0xff),
                  unsigned(node >> 8 & 0xff), unsigned(node & 0xff));
    py::object client = py::str("mac={}|osv={}|clientver={}")
                            .format(mac, py::reinterpret_borrow<py::object>(im.platform_platform)(),
                                    py::handle(im.version));
    py::dict out;
    out["collect_info"] = collect;
    out["client_info"] = client;
    return out.release().ptr();
}

// --- instance ------------------------------------------------------------------------

PyObject* GatewayClient_init(PyObject* self, const cv::Args& a) {
    // The order matters: _make_session runs last because it reads `broker_id`, `account_id`,
    // `password` and `system_info` from self. A missing password key raises before any network
    // request is made.
    py::handle s(self);
    s.attr("broker_id") = py::handle(a[0]);
    s.attr("account_id") = py::handle(a[1]);
    py::object key = password_key();
    py::object plain = py::handle(a[2]).attr("encode")("utf-8");
    // The instance keeps the password encrypted and as Base64 text, and this form is what the
    // login request sends.
    s.attr("password") = attr(im.des, "encode")(plain, key).attr("decode")();
    s.attr("logger") = py::handle(im.system_log);
    s.attr("system_info") = s.attr("get_system_info")();
    // Starting values for the three fields that _make_session fills from the login reply and
    // call_rpc sends with each request.
    s.attr("_investor_key") = py::int_(0);
    s.attr("_channel_key") = py::str("");
    s.attr("_service_type") = py::int_(0);
    s.attr("session") = s.attr("_make_session")();
    Py_RETURN_NONE;
}

// Returns a session that is already logged in and, on the way, sets `qsinfo`, `site` and the three
// key fields on self. Calling it again chooses a broker site and logs in anew, but leaves
// assigning `session` to the caller.
PyObject* GatewayClient_make_session(PyObject* self, const cv::Args& a) {
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a.extra());  // this call's own dict
    py::handle s(self);
    py::object user_id = py::reinterpret_borrow<py::object>(im.get_user_id)();
    py::object result = py::reinterpret_borrow<py::object>(im.lt_api).attr("trade_api")(py::arg("atype") = "futures");
    // `data` is JSON written as hexadecimal text: "7B7D" would decode to "{}". b16decode is called
    // without its casefold option and so accepts upper-case digits only.
    py::object raw = py::reinterpret_borrow<py::object>(im.b16decode)(result[py::str("data")]);
    py::object auth_info = py::reinterpret_borrow<py::object>(im.json_loads)(raw.attr("decode")("utf-8"));
    py::tuple choice = s.attr("select_site_auto")(s.attr("broker_id"));
    py::object qsinfo = choice[0], site = choice[1];
    s.attr("qsinfo") = qsinfo;
    s.attr("site") = site;
    // Written before any credential goes out, so a wrong approximate match shows.
    py::reinterpret_borrow<py::object>(im.user_log)
        .attr("info")(py::str("选择券商[{}] 站点[{}:{}]").format(qsinfo[py::str("qsname")], site[py::str("ip")],
                                                             site[py::str("port")]));
    // Set after the caller's keywords were taken over, so `ip`, `port` and `begin` from the caller
    // are replaced by the values chosen here.
    kwargs["ip"] = site[py::str("ip")];
    kwargs["port"] = site[py::str("port")];
    kwargs["begin"] = py::bytes("\x0f", 1);
    py::object session = cv::own(PyObject_Call(im.GatewaySession, py::tuple().ptr(), kwargs.ptr()));
    session.attr("protocol_comfirm")();
    session.attr("protocol_auth")();
    // The authorisation-code key: characters 8-15 of md5(user id, exp, version).
    py::object seed = (py::str(user_id) + py::str(result[py::str("exp")]) + py::str(im.version)).attr("encode")("utf-8");
    py::object digest = py::reinterpret_borrow<py::object>(im.md5)(seed).attr("hexdigest")();
    // Eight characters from the middle of the 32 hex digits, which encode to the eight bytes a DES
    // key needs. The key depends on the user, `exp` and the version, so all three must be the
    // values the code was encrypted with.
    py::object auth_key = digest[py::slice(8, 16, 1)];
    py::object code = attr(im.des, "decode")(auth_info[py::str("auth_code")], auth_key);
    // The platform's authorisation comes before client_login, and the investor's own login goes
    // out last, over the session these steps have set up.
    session.attr("client_auth")(py::arg("auth_code") = code);
    session.attr("client_login")(user_id, "corvane");

    py::dict meta;
    meta["service_name"] = "rpc.account";
    meta["method_name"] = "login";
    py::dict login;
    login["investor_id"] = s.attr("account_id");
    login["trade_password"] = s.attr("password");
    // Merged after the account and password, so an entry of the same name in `system_info` would
    // replace them; `is_auto_confirm` is set afterwards and cannot be replaced this way.
    for (auto kv : py::dict(s.attr("system_info"))) login[kv.first] = kv.second;
    login["is_auto_confirm"] = py::bool_(true);
    py::dict req;
    req["client_id"] = user_id;
    req["qsid"] = qsinfo[py::str("qsid")];
    req["wtid"] = qsinfo[py::str("wtid")];
    req["login"] = login;
    py::tuple reply = session.attr("request_json")(py::arg("meta") = meta, py::arg("args") = req);
    py::object rmeta = reply[0], data = reply[1];
    // A refused login arrives as an ordinary reply with a non-zero code, so it has to be turned
    // into an exception here, before `login` is looked up in the data.
    if (!py::object(rmeta.attr("error_code")).equal(py::int_(0))) {
        py::str text(rmeta.attr("error_text").attr("decode")("utf-8"));
        throw py::value_error(py::str("登录失败: {}").format(text).cast<std::string>());
    }
    py::object investor_key = data[py::str("login")][py::str("investor_key")];
    s.attr("_investor_key") = investor_key;
    // Drops the last two decimal digits of the investor key: 12345 // 100 = 123, kept as the text
    // "123".
    py::str channel(cv::own(PyNumber_FloorDivide(investor_key.ptr(), py::int_(100).ptr())));
    s.attr("_channel_key") = channel;
    // The service type is taken from the second character, so a key below 1000 is refused: 950 //
    // 100 = 9 leaves just one.
    if (PyUnicode_GetLength(channel.ptr()) < 2) {
        throw py::value_error("投资者编号过短, 无法确定服务类型: " + channel.cast<std::string>());
    }
    // 48 is the code of '0', so this turns the character into its value. For channel "123" the
    // second character is '2', and the service type becomes 2 to the power of 2 = 4.
    long digit = static_cast<long>(PyUnicode_ReadChar(channel.ptr(), 1)) - 48;
    s.attr("_service_type") = py::int_(2).attr("__pow__")(py::int_(digit));
    py::reinterpret_borrow<py::object>(im.user_log)
        .attr("info")(py::str("登录券商[{}]账号[{}]成功").format(qsinfo[py::str("qsname")], s.attr("account_id")));
    return session.release().ptr();
}

PyObject* GatewayClient_call_rpc(PyObject* self, const cv::Args& a) {
    py::object key = cv::own(PyObject_GetAttr(self, N__investor_key));
    // A new dict for each call: the caller's `args`, and the default one, are never changed. The
    // investor key goes in first, so an `investor_key` in `args` takes precedence.
    py::object sent = cv::own(PyDict_New());
    cv::chk(PyDict_SetItemString(sent.ptr(), "investor_key", key.ptr()));
    // PyDict_Update raises AttributeError for an object without keys(), such as a list of pairs.
    // That error alone is cleared and retried through dict.update, which takes such input; others
    // are passed on.
    if (a[1] && PyDict_Update(sent.ptr(), a[1]) < 0) {
        // Mappings that are not dicts update like dict.update does.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        cv::own(PyObject_CallMethodOneArg(sent.ptr(), N_update, a[1]));
    }
    py::object channel = cv::own(PyObject_GetAttr(self, N__channel_key));
    py::object stype = cv::own(PyObject_GetAttr(self, N__service_type));
    // By position: self, service name, method name, arguments; then the values for `kw_call`. The
    // service name comes before the method name here, the reverse of call_rpc's own parameters.
    // The count of 4 below includes self and leaves out the three keyword values.
    PyObject* call[7] = {self, a[3], a[0], sent.ptr(), a[2], channel.ptr(), stype.ptr()};
    return PyObject_VectorcallMethod(N_call_rpc_json, call, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_call);
}

// {"success": error_code == 0, "msg": error_text as UTF-8, "result": result}
PyObject* GatewayClient_make_return(PyObject*, const cv::Args& a) {
    py::object code = cv::own(PyObject_GetAttr(a[0], N_error_code));
    const int ok = cv::chk(PyObject_RichCompareBool(code.ptr(), int_0, Py_EQ));
    py::object text = cv::own(PyObject_GetAttr(a[0], N_error_text));
    PyObject* t = text.ptr();
    // The null error mode means strict decoding, so text that is not UTF-8 raises here. Objects
    // other than bytes are asked for their own decode(), so a plain str, which has none, raises
    // AttributeError.
    py::object msg = cv::own(PyBytes_Check(t) ? PyUnicode_DecodeUTF8(PyBytes_AS_STRING(t), PyBytes_GET_SIZE(t), nullptr)
                                              : PyObject_CallMethodOneArg(t, N_decode, S_utf8));
    py::object out = cv::own(PyDict_New());
    cv::chk(PyDict_SetItem(out.ptr(), N_success, ok ? Py_True : Py_False));
    cv::chk(PyDict_SetItem(out.ptr(), N_msg, msg.ptr()));
    cv::chk(PyDict_SetItem(out.ptr(), N_result, a[1]));
    return out.release().ptr();
}

}  // namespace

CV_MODULE(pitgate, m) {
    N_error_code = cv::intern("error_code");
    N_error_text = cv::intern("error_text");
    N_success = cv::intern("success");
    N_msg = cv::intern("msg");
    N_result = cv::intern("result");
    N__investor_key = cv::intern("_investor_key");
    N_channel_key = cv::intern("channel_key");
    N_service_type = cv::intern("service_type");
    N_call_rpc_json = cv::intern("call_rpc_json");
    N_update = cv::intern("update");
    N_decode = cv::intern("decode");
    S_utf8 = cv::intern("utf-8");
    N_stream = cv::intern("stream");
    kw_call = keep(py::make_tuple(py::handle(N_stream), py::handle(N_channel_key), py::handle(N_service_type)));
    int_0 = keep(py::int_(0));
    N__channel_key = cv::intern("_channel_key");
    N__service_type = cv::intern("_service_type");

    // These imports run when this module is imported, and a failing one makes that import fail, so
    // a missing dependency shows before any client is constructed.
    im.hostprint = keep(py::module_::import("corvane.mod.tradeapi.ctp.hostprint"));
    py::object base = cv::import_from("corvane.mod.tradeapi.sdk.client", "GatewayClient");
    im.GatewaySession = keep(cv::import_from("corvane.mod.tradeapi.sdk.client", "GatewaySession"));
    im.lt_api = keep(cv::import_from("corvane.mod.loomtide.utils.hubcall", "lt_api"));
    im.get_user_id = keep(cv::import_from("corvane.mod.loomtide.utils.paths", "get_user_id"));
    im.user_log = keep(cv::import_from("corvane.utils.logger", "user_log"));
    im.system_log = keep(cv::import_from("corvane.utils.logger", "system_log"));
    im.version = keep(cv::import_from("corvane", "__version__"));
    im.des = keep(cv::import_from("corvane.mod.tradeapi.sdk.common.encryption", "EncryptionDesBase64"));
    im.b64 = keep(cv::import_from("corvane.mod.tradeapi.sdk.common.encryption", "EncryptionBase64"));
    im.setting = keep(py::module_::import("corvane.mod.loomtide.setting"));
    im.os_environ = keep(cv::import_from("os", "environ"));
    im.requests_get = keep(cv::import_from("requests", "get"));
    im.parse_url = keep(cv::import_from("urllib3.util", "parse_url"));
    im.quote = keep(cv::import_from("urllib.parse", "quote"));
    im.et_fromstring = keep(cv::import_from("xml.etree.ElementTree", "fromstring"));
    im.json_loads = keep(cv::import_from("json", "loads"));
    im.b16decode = keep(cv::import_from("base64", "b16decode"));
    im.md5 = keep(cv::import_from("hashlib", "md5"));
    im.close_matches = keep(cv::import_from("difflib", "get_close_matches"));
    im.random_choice = keep(cv::import_from("random", "choice"));
    im.getnode = keep(cv::import_from("uuid", "getnode"));
    im.platform_platform = keep(cv::import_from("platform", "platform"));

    // Published for Python callers to read. The functions above use `im`, so rebinding one of
    // these names does not alter what a client does.
    m.attr("_GatewayClient") = base;
    m.attr("GatewaySession") = cv::borrow(im.GatewaySession);
    m.attr("lt_api") = cv::borrow(im.lt_api);
    m.attr("user_log") = cv::borrow(im.user_log);
    m.attr("system_log") = cv::borrow(im.system_log);
    m.attr("__version__") = cv::borrow(im.version);

    py::object setting = cv::borrow(im.setting);
    // Both hosts are read once, at import. Changing the setting later has no effect; the class
    // attributes `qs_info_url` and `qs_site_url` are what the requests read.
    py::str info_url = py::str(setting.attr("TRADE_QS_INFO_HOST")) + py::str("/futures/ctp_address.xml");
    py::str site_url = py::str(setting.attr("TRADE_QS_SITE_HOST")) +
                       py::str("/futgwapi/api/trade/v1/trade/gateway/config?qsidList={}");
    // The methods marked as class methods work without an instance, so brokers and sites can be
    // listed before logging in; constructing the class performs the login.
    m.attr("GatewayClient") =
        cv::ClassDef("GatewayClient")
            .base(base)
            .attr("_qs_info", py::dict())
            .attr("qs_info_url", info_url)
            .attr("qs_site_url", site_url)
            .def<GatewayClient_init>("__init__", "($self, broker_id, account_id, password)")
            .def_classmethod<GatewayClient_get_qs_info>("get_qs_info", "($cls)")
            .def_classmethod<GatewayClient_get_qs_site>("get_qs_site", "($cls, qsid)")
            .def_classmethod<GatewayClient_select_site_auto>("select_site_auto", "($cls, broker_id)")
            .def_classmethod<GatewayClient_get_system_info>("get_system_info", "($cls)")
            .def<GatewayClient_make_session>("_make_session", "($self, **kwargs)")
            .def<GatewayClient_call_rpc>(
                "call_rpc", "($self, method_name, args={}, stream=False, service_name='rpc.trader.futures')")
            .def<GatewayClient_make_return>("make_return", "($self, meta, result)")
            .build(m);
}
