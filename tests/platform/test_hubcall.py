import base64
import datetime
import functools
import json
import logging
import os
import pickle
import socket
import stat
import subprocess
import sys
import threading
import time
import zlib
import zoneinfo

import msgpack
import numpy as np
import pandas as pd
import pytest
import requests

from corvane.mod.loomtide import setting
from corvane.mod.loomtide.utils.hubcall import APIClient
from corvane.utils.exception import APIException
from support.fake_platform import PlatformError, Raw, encode_reply

ENDPOINTS = [
    ("api_usage", "api/sdk_api_usage", None),
    ("instruments", "api/sdk_instruments", None),
    ("trading_dates", "api/sdk_trading_dates", None),
    ("sidecache", "api/sdk_sidecache", None),
    ("quarry_request", "api/sdk_quarry_request", None),
    ("data_array", "api/sdk_data_array", None),
    ("all_api", "api/sdk_all_api", 30),
    ("run_api", "api/sdk_run_api", 30),
    ("trade_api", "api/sdk_trade_api", 30),
    ("upload_file", "api/sdk_upload_file", 30),
    ("download_file", "api/sdk_download_file", 30),
    ("get_fundamentals", "api/sdk_get_fundamentals", 60),
]


def test_endpoint_table():
    expected = {}
    for name, path, timeout in ENDPOINTS:
        expected[name] = {"_method": "POST", "_path": path}
        if timeout:
            expected[name]["_timeout"] = timeout
    assert APIClient.request_methods == expected
    assert list(APIClient.request_methods) == [e[0] for e in ENDPOINTS]


@pytest.mark.parametrize("name, path, timeout", ENDPOINTS)
def test_every_endpoint_posts_to_its_path(fake_platform, logged_in, name, path, timeout):
    fake_platform.endpoint(name, lambda **kw: {"echo": sorted(kw)})
    assert getattr(logged_in, name)(b=1, a="x") == {"echo": ["a", "b"]}
    call = fake_platform.calls_to(name)[-1]
    assert call.path == "/sdk/" + path
    assert list(call.kwargs.items()) == [("b", 1), ("a", "x")]


def test_endpoint_attribute_is_a_fresh_partial(client):
    first, second = client.get_fundamentals, client.get_fundamentals
    assert isinstance(first, functools.partial) and first is not second
    assert first.keywords == {"_method": "POST", "_path": "api/sdk_get_fundamentals", "_timeout": 60}
    assert first.func == client._request


def test_unknown_endpoint_fails_at_attribute_access(client):
    with pytest.raises(APIException) as info:
        client.no_such_thing
    assert info.value.args == ("该方法(no_such_thing)暂不支持.",)
    with pytest.raises(APIException):
        hasattr(client, "other")
    # Names of the class are never taken for endpoints.
    assert callable(client.login) and client.encoding == "utf-8"


def test_request_headers_and_body(fake_platform, logged_in):
    fake_platform.endpoint("run_api", lambda code, name: 1)
    logged_in.run_api(code="df = run_query(q)", name="df")
    call = fake_platform.calls_to("run_api")[-1]
    token = fake_platform.calls_to("login")[-1]
    assert call.headers["serialize-type"] == "0"
    assert call.headers["x-consumer-sdk-version"] == __import__("corvane").__version__
    assert call.headers["Authorization"] == "Bearer " + logged_in._refresh_token
    assert "Content-Type" not in call.headers
    assert call.body[:2] == b"\x80\x04"  # pickle protocol 4
    assert pickle.loads(call.body) == {"code": "df = run_query(q)", "name": "df"}
    assert token.json["action"] == "refresh"


def test_extra_headers_replace_fixed_ones(fake_platform, logged_in):
    fake_platform.endpoint("api_usage", lambda: [])
    logged_in.api_usage(_headers={"serialize-type": "1", "X-Extra": "y"})
    call = fake_platform.calls_to("api_usage")[-1]
    assert call.headers["serialize-type"] == "1" and call.headers["X-Extra"] == "y"
    assert call.kwargs == {}


def test_headers_that_are_no_mapping_fail_after_the_token(fake_platform, logged_in):
    fake_platform.endpoint("api_usage", lambda: [])
    with pytest.raises(TypeError):
        logged_in.api_usage(_headers=None)
    assert [c.name for c in fake_platform.calls] == ["login", "login"]  # login, then the refresh


@pytest.mark.parametrize("base, expected", [
    ("http://127.0.0.1:1/sdk", "http://127.0.0.1:1/sdkapi/x"),
    ("http://127.0.0.1:1/sdk/", "http://127.0.0.1:1/sdk/api/x"),
])
def test_compose_url_concatenates(root, base, expected):
    assert APIClient(base_url=base)._compose_url("api/x") == expected


@pytest.mark.parametrize("given", ["", None])
def test_empty_base_url_keeps_the_default(root, given):
    assert APIClient(base_url=given).base_url == APIClient.base_url


def run_python(code, cwd, **env):
    """Runs `code` in a fresh interpreter that sees what this one imports."""
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    full.pop("CORVANE_URL", None)
    full.update(env)
    done = subprocess.run([sys.executable, "-P", "-c", code], cwd=cwd, env=full, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("env, expected", [
    ({"CORVANE_URL": "http://127.0.0.1:9/custom/"}, "http://127.0.0.1:9/custom/"),
    ({}, setting.PLATFORM_URL),
])
def test_base_url_and_token_read_at_import(tmp_path, env, expected):
    code = ("from corvane.mod.loomtide.utils.hubcall import APIClient, lt_api;"
            "print(APIClient.base_url); print(lt_api.base_url); print(lt_api._refresh_token)")
    (tmp_path / "auth").write_text("kept-token")
    out = run_python(code, tmp_path, CORVANE_ROOT_PATH=str(tmp_path), **env)
    assert out.splitlines() == [expected, expected, "kept-token"]


# --- retries ------------------------------------------------------------------

@pytest.mark.parametrize("slow, retry, outcome, attempts", [
    (1, None, "value", 2),
    (2, None, requests.exceptions.ReadTimeout, 2),
    (1, 0, requests.exceptions.ReadTimeout, 1),
    (2, 2, "value", 3),
    (0, -1, "value", 1),
])
def test_retry_on_read_timeout(fake_platform, logged_in, slow, retry, outcome, attempts):
    fake_platform.endpoint("trade_api", lambda atype: {"data": atype})
    logged_in._get_token()  # the refresh is not part of what is counted
    if slow:
        fake_platform.delay("trade_api", 1.5, times=slow)
    extra = {} if retry is None else {"_timeout_retry": retry}
    if outcome == "value":
        assert logged_in.trade_api(atype="futures", _timeout=0.5, **extra) == {"data": "futures"}
    else:
        with pytest.raises(outcome):
            logged_in.trade_api(atype="futures", _timeout=0.5, **extra)
    calls = fake_platform.calls_to("trade_api")
    assert len(calls) == attempts
    assert len({c.body for c in calls}) == 1


class _Listener(object):
    """A loopback socket whose peers are dropped as soon as they connect."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.accepted = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        deadline = time.time() + 20
        while self.running and time.time() < deadline:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.accepted += 1
            conn.close()

    def close(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()

    @property
    def url(self):
        return "http://127.0.0.1:%d/sdk/" % self.sock.getsockname()[1]


def test_connection_errors_reach_the_caller_at_once(fake_platform, logged_in):
    logged_in._get_token()
    listener = _Listener()
    try:
        logged_in.base_url = listener.url
        with pytest.raises(requests.exceptions.ConnectionError):
            logged_in.api_usage()
        assert listener.accepted == 1
    finally:
        listener.close()


# --- replies ------------------------------------------------------------------

@pytest.mark.parametrize("status, text", [(500, "服务器内部错误"), (404, "not found"), (403, "")])
def test_error_replies(fake_platform, logged_in, status, text):
    def fail(**kw):
        raise PlatformError(text, status)
    fake_platform.endpoint("api_usage", fail)
    with pytest.raises(APIException) as info:
        logged_in.api_usage()
    assert info.value.args == (text,) and info.value.error == text
    assert len(fake_platform.calls_to("api_usage")) == 1


def test_error_text_in_the_client_encoding(fake_platform, root, fresh_cache):
    client = APIClient(encoding="gbk", base_url=fake_platform.url)
    client.login("user", "secret")
    fake_platform.endpoint("api_usage", lambda: Raw("额度不足".encode("gbk"), 429))
    with pytest.raises(APIException, match="额度不足"):
        client.api_usage()


FRAME = pd.DataFrame({
    "code": ["000001.SZ", "600000.SH", None],
    "close": [10.5, np.nan, 3.25],
    "volume": np.array([100, 200, 300], dtype="int64"),
    "flag": [True, False, True],
    "day": pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"]),
    "local": pd.date_range("2024-01-02 09:30", periods=3, freq="min", tz="Asia/Shanghai"),
    "kind": pd.Categorical(["a", "b", "a"]),
}, index=pd.Index([7, 8, 9], name="row"))


def _same(a, b):
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
    elif isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b)
    elif isinstance(a, pd.Index):
        pd.testing.assert_index_equal(a, b)
    elif isinstance(a, np.ndarray):
        np.testing.assert_array_equal(a, b)
        assert a.dtype == b.dtype
    else:
        assert a == b and type(a) is type(b)


PICKLED_VALUES = [
    FRAME,
    FRAME.set_index("day"),
    pd.DataFrame(np.arange(6.0).reshape(3, 2), columns=["a", "b"],
                 index=pd.MultiIndex.from_tuples([("x", 1), ("x", 2), ("y", 1)])),
    pd.DataFrame(),
    pd.Series([1.5, 2.5], index=pd.date_range("2024-01-01", periods=2), name="close"),
    pd.date_range("2024-01-01", periods=3, freq="D"),
    pd.RangeIndex(4),
    np.array([(1.0, "x")], dtype=[("date", "f8"), ("stock_symbols", "<U70")]),
    np.arange(12, dtype="int32").reshape(3, 4),
    pd.Timestamp("2024-01-02 09:30", tz="Asia/Shanghai"),
    pd.Timedelta("1D"),
    datetime.datetime(2024, 1, 2, 9, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
    datetime.date(2024, 1, 2),
    datetime.time(15, 0),
    {1, 2, 3},
    frozenset(["a"]),
    (1, [2.5, None], {"k": b"v"}),
    np.float64(1.25),
]


@pytest.mark.parametrize("protocol", [2, 4, 5])
@pytest.mark.parametrize("value", PICKLED_VALUES, ids=lambda v: type(v).__name__)
def test_pickled_replies_are_rebuilt(fake_platform, logged_in, value, protocol):
    body = pickle.dumps(zlib.compress(pickle.dumps(value, protocol=protocol)), protocol=protocol)
    fake_platform.endpoint("sidecache", lambda sql: Raw(body))
    _same(value, logged_in.sidecache(sql="c2VsZWN0"))


@pytest.mark.parametrize("value, expected", [
    ({"rows": [{"a": 1}], "total": 1}, {"rows": [{"a": 1}], "total": 1}),
    ({"名称": "平安银行"}, {"名称": "平安银行"}),
    (b"<xml/>", b"<xml/>"),
    ([1, 2.5, None, True], [1, 2.5, None, True]),
    ({}, {}),
    (7, 7),
])
def test_msgpack_replies(fake_platform, logged_in, value, expected):
    fake_platform.endpoint("quarry_request", lambda **kw: Raw(encode_reply(value, "msgpack")))
    assert logged_in.quarry_request(service="s", url="u", data={}) == expected


class _Evil(object):
    def __init__(self, fn, *args):
        self.fn, self.args = fn, args

    def __reduce__(self):
        return self.fn, self.args


def _inner(payload):
    return pickle.dumps(zlib.compress(payload))


@pytest.mark.parametrize("make", [
    lambda marker: pickle.dumps(_Evil(os.system, "touch %s" % marker)),
    lambda marker: pickle.dumps(_Evil(eval, "open(%r, 'w')" % str(marker))),
    lambda marker: pickle.dumps(_Evil(subprocess.call, ["touch", str(marker)])),
    lambda marker: pickle.dumps(_Evil(getattr, pd.DataFrame(), "to_csv")),
    lambda marker: pickle.dumps(_Evil(getattr, pd.DataFrame, "to_pickle")),
    lambda marker: pickle.dumps(_Evil(pd.read_pickle, str(marker))),
    lambda marker: pickle.dumps(_Evil(np.save, str(marker), np.arange(2))),
    lambda marker: pickle.dumps(_Evil(__import__("codecs").encode, "x", "rot13"), protocol=2),
    lambda marker: pickle.dumps([1, _Evil(os.system, "touch %s" % marker)], protocol=2),
    lambda marker: b"\x80\x04cos\nsystem\n(X" + ("touch %s" % marker).encode() + b"\ntR.",
    lambda marker: pickle.dumps(pd.DataFrame({"a": [1]})).replace(b"pandas", b"pandaz", 1),
], ids=["os.system", "eval", "subprocess", "getattr-method", "getattr-class", "read_pickle", "np.save",
        "codecs-rot13", "nested", "raw-opcodes", "unknown-module"])
def test_malicious_data_pickles_are_refused(fake_platform, logged_in, tmp_path, make):
    marker = tmp_path / "ran"
    fake_platform.endpoint("get_fundamentals", lambda **kw: Raw(_inner(make(marker))))
    with pytest.raises(APIException) as info:
        logged_in.get_fundamentals(query_object="q", date=None, statDate=None, latest=False)
    assert isinstance(info.value, pickle.UnpicklingError)
    assert not marker.exists() and list(tmp_path.iterdir()) == [tmp_path / "root"]


@pytest.mark.parametrize("outer", [
    lambda marker: pickle.dumps(_Evil(os.system, "touch %s" % marker)),
    lambda marker: pickle.dumps([zlib.compress(b"\xc0")]),
    lambda marker: pickle.dumps("text"),
    lambda marker: pickle.dumps(bytearray(zlib.compress(b"\xc0"))),
    lambda marker: pickle.dumps(np.frombuffer(zlib.compress(b"\xc0"), dtype="u1")),
])
def test_outer_layer_holds_bytes_only(fake_platform, logged_in, tmp_path, outer):
    marker = tmp_path / "ran"
    fake_platform.endpoint("api_usage", lambda: Raw(outer(marker)))
    with pytest.raises(pickle.UnpicklingError):
        logged_in.api_usage()
    assert not marker.exists()


@pytest.mark.parametrize("size", [1, 300000])
@pytest.mark.parametrize("protocol", [0, 1, 2, 3, 4, 5])
def test_outer_layer_in_every_protocol(fake_platform, logged_in, protocol, size):
    value = {"ok": 1, "blob": os.urandom(size)}
    body = pickle.dumps(zlib.compress(msgpack.packb(value)), protocol=protocol)
    fake_platform.endpoint("api_usage", lambda: Raw(body))
    assert logged_in.api_usage() == value


@pytest.mark.parametrize("cut", [1, 2, 5, -1, -2])
def test_truncated_outer_layer(fake_platform, logged_in, cut):
    body = pickle.dumps(zlib.compress(msgpack.packb({"ok": 1})))
    fake_platform.endpoint("api_usage", lambda: Raw(body[:cut]))
    with pytest.raises((pickle.UnpicklingError, EOFError)):
        logged_in.api_usage()


@pytest.mark.parametrize("body, error", [
    (pickle.dumps(b"not zlib"), zlib.error),
    (b"garbage", pickle.UnpicklingError),
    (pickle.dumps(zlib.compress(b"\xc1\xc1 neither")), pickle.UnpicklingError),
])
def test_undecodable_replies(fake_platform, logged_in, body, error):
    fake_platform.endpoint("api_usage", lambda: Raw(body))
    with pytest.raises(error):
        logged_in.api_usage()


# --- login and token life cycle ---------------------------------------------------

def _refreshes(platform):
    return [c for c in platform.calls_to("login") if c.json["action"] == "refresh"]


def test_not_logged_in_sends_nothing(fake_platform, client):
    assert client._refresh_token is None
    with pytest.raises(APIException) as info:
        client.api_usage()
    assert info.value.args == ("账号未登录, 请先登录!",)
    assert fake_platform.calls == []


def test_login_writes_an_owner_only_token_file(fake_platform, client, root):
    assert client.login("user", "secret") is True
    sent = fake_platform.calls_to("login")[0].json
    assert list(sent) == ["passport", "action"] and sent["action"] == "login"
    assert pickle.loads(base64.b64decode(sent["passport"])) == ("user", "secret")
    token_file = root / "auth"
    assert token_file.read_text() == client._refresh_token
    assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
    assert not (root / "notice").exists()


def test_login_tightens_an_open_token_file(client, root):
    token_file = root / "auth"
    token_file.write_text("old")
    os.chmod(token_file, 0o644)
    client.login("user", "secret")
    assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
    assert token_file.read_text() == client._refresh_token


def test_login_never_writes_through_a_symlink(client, root, tmp_path):
    target = tmp_path / "elsewhere"
    target.write_text("keep me")
    os.symlink(target, root / "auth")
    client.login("user", "secret")
    assert target.read_text() == "keep me"
    assert not (root / "auth").is_symlink()
    assert (root / "auth").read_text() == client._refresh_token
    assert sorted(p.name for p in root.iterdir()) == ["auth"]


@pytest.mark.parametrize("reply, message", [
    ({"meta": {"code": 401, "message": "密码错误"}, "data": {"reason": "locked"}}, {"reason": "locked"}),
    ({"meta": {"code": 401, "message": "密码错误"}, "data": None}, "密码错误"),
    ({"meta": {"code": 500, "message": "忙"}, "data": ""}, "忙"),
])
def test_refused_login(fake_platform, client, root, reply, message):
    fake_platform.login_reply = reply
    with pytest.raises(APIException) as info:
        client.login("user", "secret")
    assert info.value.error == message
    assert client._refresh_token is None and not (root / "auth").exists()


def test_wrong_password(fake_platform, client, root):
    with pytest.raises(APIException, match="用户名或密码错误"):
        client.login("user", "wrong")
    assert not (root / "auth").exists()


@pytest.mark.parametrize("notice, expected", [(None, "before"), ("", ""), ("系统维护通知", "系统维护通知")])
def test_notice_file(fake_platform, client, root, notice, expected):
    (root / "notice").write_text("before")
    fake_platform.notice = notice
    client.login("user", "secret")
    assert (root / "notice").read_text() == expected
    (root / "notice").write_text("before")
    client._get_token()
    assert (root / "notice").read_text() == expected


def test_token_is_cached_and_refresh_leaves_the_file(fake_platform, logged_in, root):
    fake_platform.endpoint("api_usage", lambda: [])
    written = (root / "auth").read_bytes()
    login_token = logged_in._refresh_token
    for _ in range(3):
        logged_in.api_usage()
    refreshes = _refreshes(fake_platform)
    assert len(refreshes) == 1 and refreshes[0].json["passport"] == login_token
    assert logged_in._refresh_token != login_token
    assert (root / "auth").read_bytes() == written
    auths = {c.headers["Authorization"] for c in fake_platform.calls_to("api_usage")}
    assert auths == {"Bearer " + logged_in._refresh_token}


def test_failed_refresh_is_not_cached(fake_platform, logged_in):
    fake_platform.endpoint("api_usage", lambda: [])
    kept = logged_in._refresh_token
    fake_platform.login_reply = {"meta": {"code": 401, "message": "expired"}, "data": None}
    for _ in range(2):
        with pytest.raises(APIException) as info:
            logged_in.api_usage()
        assert info.value.args == ("账号认证失败, 请重新登录!",)
    assert logged_in._refresh_token == kept and len(_refreshes(fake_platform)) == 2
    fake_platform.login_reply = None
    assert logged_in.api_usage() == []


@pytest.mark.parametrize("content", ["", "saved-token\n"])
def test_token_file_read_whole_at_construction(fake_platform, root, fresh_cache, content):
    (root / "auth").write_text(content)
    client = APIClient(base_url=fake_platform.url)
    assert client._refresh_token == content
    with pytest.raises(APIException, match="账号认证失败"):
        client.api_usage()
    assert _refreshes(fake_platform)[0].json["passport"] == content


def test_two_clients_share_one_cache_entry(fake_platform, root, fresh_cache):
    fake_platform.endpoint("api_usage", lambda: [])
    a = APIClient(base_url=fake_platform.url)
    a.login("user", "secret")
    b = APIClient(base_url=fake_platform.url)
    for client in (a, b, a, b):
        client.api_usage()
    assert len(_refreshes(fake_platform)) == 4


def test_logout_ends_the_session_in_this_process(fake_platform, logged_in, root):
    fake_platform.endpoint("api_usage", lambda: [])
    logged_in.api_usage()
    assert logged_in.logout() is None
    assert not (root / "auth").exists() and logged_in._refresh_token is None
    with pytest.raises(APIException, match="账号未登录"):
        logged_in.api_usage()
    logged_in.logout()  # without a token file: nothing to do
    assert logged_in.login("user", "secret") is True
    assert logged_in.api_usage() == []


def test_login_replaces_the_cached_token(fake_platform, logged_in):
    fake_platform.endpoint("api_usage", lambda: [])
    logged_in.api_usage()
    logged_in.login("user", "secret")
    second_login = logged_in._refresh_token
    logged_in.api_usage()
    assert _refreshes(fake_platform)[-1].json["passport"] == second_login
    sent = fake_platform.calls_to("api_usage")[-1].headers["Authorization"]
    assert sent == "Bearer " + logged_in._refresh_token


@pytest.mark.parametrize("url", ["http://platform.example.com/sdk/", "ftp://127.0.0.1/sdk/",
                                 "http://127.0.0.1.example.com/sdk/", "http://10.0.0.1/sdk/"])
def test_credentials_never_go_over_plain_http(root, fresh_cache, url):
    client = APIClient(base_url=url)
    with pytest.raises(APIException, match="https"):
        client.login("user", "secret")
    client._refresh_token = "kept"
    with pytest.raises(APIException, match="https"):
        client._get_token()
    assert not (root / "auth").exists()


def test_loopback_by_name_may_use_http(fake_platform, root, fresh_cache):
    client = APIClient(base_url=fake_platform.url.replace("127.0.0.1", "localhost"))
    assert client.login("user", "secret") is True


@pytest.mark.parametrize("step", ["login", "refresh"])
def test_login_and_refresh_time_out(fake_platform, client, root, monkeypatch, step):
    monkeypatch.setattr(setting, "LOGIN_TIMEOUT", 0.5)
    if step == "refresh":
        client.login("user", "secret")
    fake_platform.delay("login", 2.0)
    started = time.monotonic()
    with pytest.raises(requests.exceptions.Timeout):
        client.login("user", "secret") if step == "login" else client._get_token()
    assert time.monotonic() - started < 1.8
    assert (root / "auth").exists() == (step == "refresh")


def test_secrets_are_never_logged(fake_platform, client, caplog):
    fake_platform.users["user"] = "pa55-w0rd"
    fake_platform.endpoint("api_usage", lambda: Raw("拒绝".encode("utf-8"), 500))
    with caplog.at_level(logging.DEBUG):
        client.login("user", "pa55-w0rd")
        with pytest.raises(APIException):
            client.api_usage()
    tokens = [c.json["passport"] for c in fake_platform.calls_to("login")] + [client._refresh_token]
    for secret in ["pa55-w0rd"] + tokens:
        assert secret not in caplog.text


# --- peers that misbehave ---------------------------------------------------------

from support.fake_platform import FakePlatform  # noqa: E402
from support.loopback import DrippingPeer, Redirecting, stay_on_loopback  # noqa: E402

OFF_LOOPBACK = "http://10.9.9.9/sdk/"


@pytest.fixture
def refused(monkeypatch):
    """Connects off the loopback, refused in-process."""
    return stay_on_loopback(monkeypatch)


@pytest.fixture
def elsewhere():
    """A second platform on the loopback: where a redirect would send the client."""
    with FakePlatform() as other:
        yield other


@pytest.mark.parametrize("status", [301, 302, 307, 308])
@pytest.mark.parametrize("target", ["loopback", "off"])
@pytest.mark.parametrize("step", ["login", "refresh"])
def test_login_and_refresh_never_follow_redirects(root, fresh_cache, refused, elsewhere, status, target, step):
    location = (elsewhere.url if target == "loopback" else OFF_LOOPBACK) + "login"
    with Redirecting(status, location) as redirector:
        client = APIClient(base_url=redirector.url)
        with pytest.raises(APIException, match="重定向"):
            if step == "login":
                client.login("alice", "pw-SECRET-42")
            else:
                client._refresh_token = "kept"
                client._get_token()
        assert redirector.requests == ["/sdk/login"]
    assert elsewhere.calls == [] and refused == []
    assert not (root / "auth").exists()


@pytest.mark.parametrize("status", [302, 307, 308])
@pytest.mark.parametrize("target", ["loopback", "off"])
def test_endpoint_calls_never_follow_redirects(fake_platform, logged_in, refused, elsewhere, status, target):
    elsewhere.endpoint("api_usage", lambda: "the other host's reply")
    location = (elsewhere.url if target == "loopback" else OFF_LOOPBACK) + "api/sdk_api_usage"
    fake_platform.endpoint("api_usage", lambda: Raw(b"moved", status, {"Location": location}))
    with pytest.raises(APIException, match="重定向"):
        logged_in.api_usage()
    assert len(fake_platform.calls_to("api_usage")) == 1
    assert elsewhere.calls == [] and refused == []


@pytest.mark.parametrize("url", [
    "http://10.9.9.9\\@127.0.0.1/sdk/",
    "http://10.9.9.9\\\\@localhost/sdk/",
    "http://10.9.9.9 @127.0.0.1/sdk/",
    "http://10.9.9.9\t@127.0.0.1/sdk/",
    "http://127.0.0.1:80@10.9.9.9/sdk/",
    "http://127.0.0.1\n/sdk/",
    "http://127.0.0.1/sdk/\x00",
    " http://127.0.0.1/sdk/",
])
def test_addresses_are_read_as_the_library_reads_them(fake_platform, root, fresh_cache, refused, url):
    client = APIClient(base_url=url)
    with pytest.raises(APIException):
        client.login("alice", "pw-SECRET-42")
    client._refresh_token = "kept"
    with pytest.raises(APIException):
        client._get_token()
    # an endpoint call with a live token goes nowhere either
    with fake_platform.use(client):
        client._get_token()
        client.base_url = url
        with pytest.raises(APIException):
            client.api_usage()
    assert refused == [] and fake_platform.calls_to("api_usage") == []


def test_endpoint_calls_keep_the_https_rule(fake_platform, logged_in, refused):
    logged_in._get_token()  # cached: the call itself must be checked
    logged_in.base_url = OFF_LOOPBACK
    with pytest.raises(APIException, match="https"):
        logged_in.api_usage()
    assert refused == []


CAP = 1 << 20


def _zlib_zeros(size):
    packer = zlib.compressobj(9)
    block = bytes(1 << 20)
    return b"".join(packer.compress(block[:min(len(block), size - i)]) for i in range(0, size, len(block))) + \
        packer.flush()


def _gzip_zeros(size):
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    return b"".join(packer.compress(block) for _ in range(size >> 20)) + packer.flush()


@pytest.fixture
def capped(monkeypatch):
    monkeypatch.setattr(setting, "PLATFORM_MAX_REPLY_BYTES", CAP)
    return CAP


@pytest.mark.parametrize("reply", [
    pytest.param(lambda: Raw(pickle.dumps(_zlib_zeros(64 << 20))), id="zlib-layer"),
    pytest.param(lambda: Raw(encode_reply(np.zeros(8 << 20, dtype=np.uint8), "pickle")), id="pickled-array"),
    pytest.param(lambda: Raw(_gzip_zeros(64 << 20), headers={"Content-Encoding": "gzip"}), id="gzip"),
    pytest.param(lambda: Raw(pickle.dumps(bytes(2 * CAP))), id="wire-declared"),
    pytest.param(lambda: Raw(pickle.dumps(bytes(2 * CAP)), headers={"Content-Length": None, "Connection": "close"}),
                 id="wire-undeclared"),
])
def test_replies_are_capped(fake_platform, logged_in, capped, reply):
    import tracemalloc
    made = reply()
    fake_platform.endpoint("api_usage", lambda: made)
    logged_in._get_token()
    tracemalloc.start()
    try:
        with pytest.raises(APIException, match="PLATFORM_MAX_REPLY_BYTES"):
            logged_in.api_usage()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 8 * CAP


@pytest.mark.parametrize("size, ok", [(CAP, True), (CAP + 1, False)])
def test_reply_cap_is_inclusive(fake_platform, logged_in, capped, size, ok):
    fake_platform.endpoint("api_usage", lambda: Raw(pickle.dumps(zlib.compress(msgpack.packb(b"x" * (size - 5))))))
    assert len(msgpack.packb(b"x" * (size - 5))) == size
    if ok:
        assert logged_in.api_usage() == b"x" * (size - 5)
    else:
        with pytest.raises(APIException, match="PLATFORM_MAX_REPLY_BYTES"):
            logged_in.api_usage()


def test_gzip_replies_within_the_cap_are_decoded(fake_platform, logged_in, capped):
    import gzip
    fake_platform.endpoint("api_usage", lambda: Raw(gzip.compress(encode_reply({"rows": 3})),
                                                    headers={"Content-Encoding": "gzip"}))
    assert logged_in.api_usage() == {"rows": 3}


@pytest.mark.parametrize("cut", [1, 10])
def test_truncated_zlib_layer_is_zlibs_error(fake_platform, logged_in, cut):
    packed = zlib.compress(msgpack.packb(list(range(1000))))
    fake_platform.endpoint("api_usage", lambda: Raw(pickle.dumps(packed[:-cut])))
    with pytest.raises(zlib.error):
        logged_in.api_usage()


@pytest.mark.parametrize("part", ["header", "body"])
def test_a_dripping_peer_gets_the_time_out(fake_platform, logged_in, part):
    logged_in._get_token()
    with DrippingPeer(interval=0.2, lines=40, part=part) as peer:
        logged_in.base_url = peer.url
        started = time.monotonic()
        with pytest.raises(requests.exceptions.ReadTimeout):
            logged_in.api_usage(_timeout=1, _timeout_retry=0)
        assert time.monotonic() - started < 3
        assert peer.connections == 1


@pytest.mark.parametrize("step", ["login", "refresh"])
def test_login_and_refresh_time_out_on_a_dripping_peer(root, fresh_cache, monkeypatch, step):
    monkeypatch.setattr(setting, "LOGIN_TIMEOUT", 1)
    with DrippingPeer(interval=0.2, lines=40) as peer:
        client = APIClient(base_url=peer.url)
        started = time.monotonic()
        with pytest.raises(requests.exceptions.Timeout):
            if step == "login":
                client.login("user", "secret")
            else:
                client._refresh_token = "kept"
                client._get_token()
        assert time.monotonic() - started < 3
    assert not (root / "auth").exists()


def test_notice_never_written_through_a_symlink(fake_platform, client, root, tmp_path):
    target = tmp_path / "elsewhere"
    target.write_text("keep me")
    os.symlink(target, root / "notice")
    fake_platform.notice = "平台选的内容"
    client.login("user", "secret")
    assert target.read_text() == "keep me"
    assert not (root / "notice").is_symlink()
    assert (root / "notice").read_text() == "平台选的内容"
    os.unlink(root / "notice")
    os.symlink(target, root / "notice")
    client._get_token()
    assert target.read_text() == "keep me" and (root / "notice").read_text() == "平台选的内容"
    assert sorted(p.name for p in root.iterdir()) == ["auth", "notice"]
