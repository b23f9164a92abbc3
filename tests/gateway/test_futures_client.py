import base64
import gc
import json
import logging
import re
import uuid

import pytest

from corvane import __version__
from corvane.mod.loomtide import setting
from corvane.mod.tradeapi.sdk import client, pitgate
from corvane.mod.tradeapi.sdk.common.encryption import EncryptionDesBase64
from corvane.mod.tradeapi.sdk.pitgate import GatewayClient
from support.fake_gateway import AUTH_CODE, PASSWORD_KEY, Reply
from support.fake_sites import FakeSites


def login(**kw):
    return GatewayClient("宏源期货", "8800123", "pass-word!", **kw)


def test_login_end_to_end(broker, fake_platform, records, user):
    c = login()
    assert list(vars(c)) == ["broker_id", "account_id", "password", "logger", "system_info", "_investor_key",
                             "_channel_key", "_service_type", "qsinfo", "site", "session"]
    assert EncryptionDesBase64.decode(c.password, PASSWORD_KEY) == b"pass-word!"
    assert c.logger is pitgate.system_log
    assert c.qsinfo == {"qsname": "宏源期货", "qsid": "101", "wtid": "9"}
    assert c.site == {"ip": "127.0.0.1", "port": broker.port}
    assert (c._investor_key, c._channel_key, c._service_type) == (123456, "1234", 4)
    assert isinstance(c, client.GatewayClient) and isinstance(c.session, client.GatewaySession)
    # the gateway saw: begin byte, the decoded authorisation code, the user, then the login call
    assert broker.connections == [b"\x0f"]
    assert broker.client_auths[0].auth_code == AUTH_CODE
    assert [(r.client_id, r.version) for r in broker.logins] == [(user, "corvane")]
    meta, args = broker.calls[0]
    assert (meta["service_name"], meta["method_name"]) == ("rpc.account", "login")
    assert list(args) == ["client_id", "qsid", "wtid", "login"]
    assert (args["client_id"], args["qsid"], args["wtid"]) == (user, "101", "9")
    assert list(args["login"]) == ["investor_id", "trade_password", "collect_info", "client_info", "is_auto_confirm"]
    assert args["login"]["trade_password"] == c.password and args["login"]["is_auto_confirm"] is True
    assert fake_platform.calls_to("trade_api")[0].kwargs == {"atype": "futures"}
    user_lines = [m for _, m, _ in records.of("corvane.user")]
    assert user_lines == ["选择券商[宏源期货] 站点[127.0.0.1:%d]" % broker.port, "登录券商[宏源期货]账号[8800123]成功"]


def test_secrets_stay_out_of_logs_and_reprs(broker, records, user):
    import hashlib
    c = login()
    auth_key = hashlib.md5((user + "20991231" + __version__).encode()).hexdigest()[8:16]
    text = records.text() + repr(c) + repr(c.session)
    for secret in ("pass-word!", PASSWORD_KEY, AUTH_CODE, auth_key, c.password):
        assert secret not in text


@pytest.mark.parametrize("key", [None, ""])
def test_password_key_is_required(broker, monkeypatch, key):
    monkeypatch.setattr(setting, "TRADE_PASSWORD_KEY", key)
    monkeypatch.delenv(setting.TRADE_PASSWORD_KEY_ENV, raising=False)
    with pytest.raises(ValueError, match="CORVANE_TRADE_PASSWORD_KEY"):
        login()
    assert broker.connections == []


def test_password_key_from_the_environment(broker, monkeypatch):
    monkeypatch.setattr(setting, "TRADE_PASSWORD_KEY", None)
    monkeypatch.setenv(setting.TRADE_PASSWORD_KEY_ENV, "envkey88")
    assert EncryptionDesBase64.decode(login().password, "envkey88") == b"pass-word!"


def test_system_info(monkeypatch):
    monkeypatch.setenv("CORVANE_CTP_STUB_INFO", "00")
    assert GatewayClient.get_system_info()["collect_info"] == ""
    monkeypatch.setenv("CORVANE_CTP_STUB_INFO", "e4b8ad")
    info = GatewayClient.get_system_info()
    assert list(info) == ["collect_info", "client_info"]
    assert base64.b64decode(info["collect_info"]) == "中".encode()
    mac, osv, ver = info["client_info"].split("|", 2)
    node = uuid.getnode()
    assert mac == "mac=" + ":".join("%02x" % (node >> s & 0xFF) for s in range(40, -1, -8))
    assert re.fullmatch("mac=([0-9a-f]{2}:){5}[0-9a-f]{2}", mac)
    assert osv.startswith("osv=") and ver == "clientver=" + __version__


# --- broker list and sites -------------------------------------------------------------

def test_broker_list_is_cached_once_filled(sites):
    sites.brokers = []
    assert GatewayClient.get_qs_info() == {}
    sites.brokers = [{"qsname": "A", "qsid": "1", "wtid": "2", "x": "y"}, {"qsid": "nameless"},
                     {"qsname": "A", "qsid": "3", "wtid": "4"}]
    assert GatewayClient.get_qs_info() == {"A": {"qsname": "A", "qsid": "3", "wtid": "4"}}  # the later one wins
    assert GatewayClient.get_qs_info() is GatewayClient._qs_info
    assert sites.requests == ["/futures/ctp_address.xml"] * 2


def test_sites_collect_the_lists(sites):
    sites.sites["7"] = {"code": 0, "data": {"a": [{"ip": "1.1.1.1", "port": 1}, {"ip": "1.1.1.2", "port": 2}],
                                            "b": "skipped", "c": [{"ip": "1.1.1.3", "port": 3}]}}
    assert [s["ip"] for s in GatewayClient.get_qs_site("7")] == ["1.1.1.1", "1.1.1.2", "1.1.1.3"]


@pytest.mark.parametrize("reply", [{"code": 0, "data": {}}, {"code": 0, "data": None}, {"code": 2, "data": {"a": []}},
                                   {"data": {"a": [1]}}])
def test_no_usable_site(sites, reply):
    sites.sites["7"] = reply
    with pytest.raises(ValueError, match="该券商无可用站点!"):
        GatewayClient.get_qs_site("7")


def test_site_id_stays_one_query_value(sites):
    sites.sites["1&qsidList=2"] = {"code": 0, "data": {"a": [{"ip": "9.9.9.9", "port": 1}]}}
    assert GatewayClient.get_qs_site("1&qsidList=2")[0]["ip"] == "9.9.9.9"


@pytest.mark.parametrize("asked,chosen", [
    ("宏源期货", "宏源期货"),      # exact name
    ("102", "中信期货"),          # exact broker id
    ("宏源", "宏源期货"),          # approximate
    ("中信期", "中信期货"),
])
def test_broker_choice(sites, asked, chosen):
    sites.brokers = [{"qsname": "宏源期货", "qsid": "101", "wtid": "9"}, {"qsname": "中信期货", "qsid": "102", "wtid": "3"},
                     {"qsname": "102", "qsid": "555", "wtid": "0"}][:2]
    for qsid in ("101", "102"):
        sites.sites[qsid] = {"code": 0, "data": {"a": [{"ip": "10.0.0.%s" % qsid[-1], "port": "8080"}]}}
    broker, site = GatewayClient.select_site_auto(asked)
    assert broker["qsname"] == chosen
    assert site["port"] == 8080 and type(site["port"]) is int


BAD_SITES = [
    {"ip": "", "port": 1}, {"ip": "127.0.0.1 ", "port": 1}, {"ip": "gw/x", "port": 1}, {"ip": "a\\b", "port": 1},
    {"ip": "a\x00b", "port": 1}, {"ip": "a\tb", "port": 1}, {"ip": "a\x85b", "port": 1}, {"ip": None, "port": 1},
    {"ip": 2130706433, "port": 1},
    {"ip": "127.0.0.1", "port": True}, {"ip": "127.0.0.1", "port": 1.0}, {"ip": "127.0.0.1", "port": " 1"},
    {"ip": "127.0.0.1", "port": "+1"}, {"ip": "127.0.0.1", "port": "1_0"}, {"ip": "127.0.0.1", "port": "\u0661"},
    {"ip": "127.0.0.1", "port": ""}, {"ip": "127.0.0.1", "port": "65536"}, {"ip": "127.0.0.1", "port": 0},
    {"ip": "127.0.0.1", "port": -1}, {"ip": "127.0.0.1", "port": 2 ** 70}, {"ip": "127.0.0.1", "port": None},
]


@pytest.mark.parametrize("site", BAD_SITES)
def test_a_bad_site_is_refused_by_the_choice(sites, site):
    sites.brokers = [{"qsname": "A", "qsid": "1", "wtid": "0"}]
    sites.sites["1"] = {"code": 0, "data": {"a": [site]}}
    with pytest.raises(ValueError, match="^网关(地址|端口)无效: "):
        GatewayClient.select_site_auto("A")


@pytest.mark.parametrize("ip, port, kept", [("gw-1.example", "65535", 65535), ("10.0.0.1", 1, 1)])
def test_a_good_site_is_kept(sites, ip, port, kept):
    sites.brokers = [{"qsname": "A", "qsid": "1", "wtid": "0"}]
    sites.sites["1"] = {"code": 0, "data": {"a": [{"ip": ip, "port": port}]}}
    assert GatewayClient.select_site_auto("A")[1] == {"ip": ip, "port": kept}


def test_no_broker_matches(sites):
    sites.brokers = [{"qsname": "宏源期货", "qsid": "101", "wtid": "9"}]
    with pytest.raises(ValueError, match="^未匹配到支持的券商: xyz$"):
        GatewayClient.select_site_auto("xyz")


def test_empty_site_list_fails_the_choice(sites):
    sites.brokers = [{"qsname": "A", "qsid": "1", "wtid": "0"}]
    sites.sites["1"] = {"code": 0, "data": {"a": []}}
    with pytest.raises(IndexError):
        GatewayClient.select_site_auto("A")


def test_broker_entry_that_removes_itself_while_matched(monkeypatch):
    """An entry's get() drops it from the list as its id is read: the name
    found is still held, and the lookup of the entry fails as in Python."""
    info = {}

    class Entry(object):
        def get(self, key):
            info.clear()
            gc.collect()
            return "77"

    name = "".join(["Broker", "X"])
    info[name] = Entry()
    del name
    monkeypatch.setattr(GatewayClient, "get_qs_info", classmethod(lambda cls: info))
    with pytest.raises(KeyError, match="BrokerX"):
        GatewayClient.select_site_auto("77")


@pytest.mark.parametrize("path", ["/futures", "/futgwapi"])
def test_http_errors_raise(sites, path):
    import requests
    sites.brokers = [{"qsname": "A", "qsid": "1", "wtid": "0"}]
    sites.status[path] = 503
    with pytest.raises(requests.HTTPError):
        GatewayClient.select_site_auto("A")


def test_plain_http_needs_the_test_setting(sites, monkeypatch):
    monkeypatch.setattr(setting, "TRADE_ALLOW_LOOPBACK_HTTP", False)
    with pytest.raises(ValueError, match="https"):
        GatewayClient.get_qs_info()
    assert sites.requests == []


@pytest.mark.parametrize("url", ["http://example.com/futures/ctp_address.xml", "ftp://127.0.0.1/x",
                                 "http://127.0.0.2/x", "file:///etc/passwd"])
def test_only_https_elsewhere(futures_settings, monkeypatch, url):
    monkeypatch.setattr(GatewayClient, "qs_info_url", url)
    with pytest.raises(ValueError, match="https"):
        GatewayClient.get_qs_info()


def test_certificates_are_checked(futures_settings, monkeypatch):
    import requests
    import shutil
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command for a self-signed certificate")
    with FakeSites(tls=True) as fake:
        monkeypatch.setattr(GatewayClient, "qs_info_url", fake.info_url)
        with pytest.raises(requests.exceptions.SSLError):
            GatewayClient.get_qs_info()


def test_requests_time_out(sites, monkeypatch):
    import requests
    import socket
    quiet = socket.socket()
    quiet.bind(("127.0.0.1", 0))
    quiet.listen(1)  # accepts, never answers
    try:
        monkeypatch.setattr(setting, "TRADE_HTTP_TIMEOUT", 0.3)
        monkeypatch.setattr(GatewayClient, "qs_info_url", "http://127.0.0.1:%d/futures/ctp_address.xml"
                            % quiet.getsockname()[1])
        with pytest.raises(requests.exceptions.Timeout):
            GatewayClient.get_qs_info()
    finally:
        quiet.close()


# --- login faults -------------------------------------------------------------------------

@pytest.mark.parametrize("investor_key,channel,service", [(123456, "1234", 4), (1000, "10", 1), (99999, "999", 512),
                                                          (1090, "10", 1)])
def test_keys_from_the_investor_key(broker, investor_key, channel, service):
    broker.investor_key = investor_key
    c = login()
    assert (c._channel_key, c._service_type) == (channel, service)


def test_short_investor_key_fails_after_login(broker):
    broker.investor_key = 999
    with pytest.raises(ValueError):
        login()


@pytest.mark.parametrize("text,expected", [("密码错误", "^登录失败: 密码错误$"), ("", "^登录失败: $")])
def test_refused_login(broker, text, expected):
    broker.rpc("rpc.account", "login", lambda args, meta: Reply(None, 5, text))
    with pytest.raises(ValueError, match=expected):
        login()


def test_wrong_auth_code_is_refused_by_the_gateway(broker, fake_platform, user):
    fake_platform.trade_api("SOME-OTHER-CODE", user)
    with pytest.raises(client.GatewayError, match="授权码无效"):
        login()


def test_platform_reply_must_be_upper_hex(broker, fake_platform):
    fake_platform.endpoint("trade_api", lambda atype: {"data": json.dumps({}).encode().hex(), "exp": "1"})
    with pytest.raises(Exception) as info:
        login()
    assert not isinstance(info.value, client.GatewayError)
    assert broker.connections == []  # nothing reached the gateway


@pytest.mark.parametrize("site", [{"ip": "127.0.0.1; echo", "port": 1}, {"ip": "127.0.0.1", "port": 70000},
                                  {"ip": "127.0.0.1", "port": 0}, {"ip": "127.0.0.1", "port": True},
                                  {"ip": "127.0.0.1", "port": 1.5}, {"ip": "127.0.0.1", "port": " 1"}])
def test_bad_sites_are_refused_before_connecting(broker, sites, records, site):
    sites.sites["101"] = {"code": 0, "data": {"a": [site]}}
    with pytest.raises(ValueError, match="网关"):
        login()
    assert broker.connections == [] and records.of("corvane.user") == []


def test_chosen_broker_is_logged_before_credentials_leave(broker, sites, records):
    sites.sites["101"] = {"code": 0, "data": {"a": [{"ip": "127.0.0.1", "port": 1}]}}  # nothing listens
    with pytest.raises(OSError):
        login()
    assert [m for _, m, _ in records.of("corvane.user")] == ["选择券商[宏源期货] 站点[127.0.0.1:1]"]


# --- trading calls ------------------------------------------------------------------------

def test_call_rpc_tags_calls_with_the_login_keys(broker):
    broker.rpc("rpc.trader.futures", "query_asset", lambda args, meta: {"a": 1})
    broker.rpc("rpc.other", "m", lambda args, meta: [{"r": 1}, {"r": 2}])
    c = login()
    meta, data = c.call_rpc("query_asset")
    sent_meta, sent = broker.calls[-1]
    assert sent == {"investor_key": 123456} and data == {"a": 1}
    assert (sent_meta["service_name"], sent_meta["channel_key"], sent_meta["service_type"]) == (
        "rpc.trader.futures", "1234", 4)
    mine = {"investor_key": 7, "x": 1}
    c.call_rpc("query_asset", mine)
    assert broker.calls[-1][1] == {"investor_key": 7, "x": 1} and mine == {"investor_key": 7, "x": 1}
    assert [d for _, d in c.call_rpc("m", {}, True, "rpc.other")] == [{"r": 1}, {"r": 2}]


@pytest.mark.parametrize("args", [(("x", 1),), [("x", 1)], {"x": 1}.items()])
def test_call_rpc_takes_key_value_pairs_as_dict_update_does(broker, args):
    broker.rpc("rpc.trader.futures", "query_asset", lambda args, meta: {})
    c = login()
    c.call_rpc("query_asset", args)
    assert broker.calls[-1][1] == {"investor_key": 123456, "x": 1}


class Meta(object):
    def __init__(self, code, text):
        self.error_code, self.error_text = code, text


@pytest.mark.parametrize("code,text,success,msg", [(0, b"", True, ""), (0.0, b"ok", True, "ok"),
                                                   (3, "拒绝".encode(), False, "拒绝"), (-1, b"", False, "")])
def test_make_return(code, text, success, msg):
    c = GatewayClient.__new__(GatewayClient)
    assert c.make_return(Meta(code, text), {"r": 1}) == {"success": success, "msg": msg, "result": {"r": 1}}


def test_make_return_needs_utf8():
    with pytest.raises(UnicodeDecodeError):
        GatewayClient.__new__(GatewayClient).make_return(Meta(1, b"\xff"), None)


# --- peers that misbehave -----------------------------------------------------------------

@pytest.fixture
def refused(monkeypatch):
    from support.loopback import stay_on_loopback
    return stay_on_loopback(monkeypatch)


@pytest.mark.parametrize("status", [301, 302, 307, 308])
@pytest.mark.parametrize("target", ["loopback", "off"])
@pytest.mark.parametrize("which", ["info", "site"])
def test_broker_list_and_site_never_follow_redirects(sites, monkeypatch, refused, status, target, which):
    from support.loopback import Redirecting
    sites.brokers = [{"qsname": "A", "qsid": "1", "wtid": "0"}]
    sites.sites["1"] = {"code": 0, "data": {"a": [{"ip": "127.0.0.1", "port": 9000}]}}
    chosen = sites.info_url if which == "info" else sites.site_url.replace("{}", "1")
    location = chosen if target == "loopback" else "http://10.9.9.9/futures/ctp_address.xml"
    with Redirecting(status, location) as redirector:
        monkeypatch.setattr(GatewayClient, "qs_%s_url" % which, redirector.url + "x?qsidList={}")
        with pytest.raises(ValueError, match="重定向"):
            GatewayClient.select_site_auto("A")
        assert len(redirector.requests) == 1
    assert sites.requests == ([] if which == "info" else ["/futures/ctp_address.xml"])
    assert refused == []


@pytest.mark.parametrize("url", ["http://10.9.9.9\\@127.0.0.1/futures/ctp_address.xml",
                                 "http://10.9.9.9 @127.0.0.1/futures/ctp_address.xml",
                                 "http://127.0.0.1:80@10.9.9.9/futures/ctp_address.xml",
                                 "http://127.0.0.1/futures/ctp_address.xml\r\n"])
def test_broker_addresses_are_read_as_the_library_reads_them(sites, monkeypatch, refused, url):
    monkeypatch.setattr(GatewayClient, "qs_info_url", url)
    with pytest.raises(ValueError):
        GatewayClient.get_qs_info()
    assert refused == [] and sites.requests == []


@pytest.mark.parametrize("which", ["info", "site"])
def test_reply_sizes_are_bounded(sites, monkeypatch, which):
    monkeypatch.setattr(setting, "TRADE_HTTP_MAX_REPLY_BYTES", 64 << 10)
    huge = "x" * (200 << 10)
    sites.brokers = [{"qsname": "A", "qsid": "1", "wtid": "0", "note": huge if which == "info" else ""}]
    sites.sites["1"] = {"code": 0, "data": {"a": [{"ip": huge if which == "site" else "127.0.0.1", "port": 1}]}}
    with pytest.raises(ValueError, match="TRADE_HTTP_MAX_REPLY_BYTES"):
        GatewayClient.select_site_auto("A")


def test_replies_within_the_bound_are_read(sites, monkeypatch):
    monkeypatch.setattr(setting, "TRADE_HTTP_MAX_REPLY_BYTES", 64 << 10)
    sites.brokers = [{"qsname": "A", "qsid": "1", "wtid": "0", "note": "x" * (32 << 10)}]
    sites.sites["1"] = {"code": 0, "data": {"a": [{"ip": "127.0.0.1", "port": 1}]}}
    broker, site = GatewayClient.select_site_auto("A")
    assert len(broker["note"]) == 32 << 10 and site == {"ip": "127.0.0.1", "port": 1}
