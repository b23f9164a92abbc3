import logging
import socket

import pytest

from support.fake_gateway import FakeGateway
from support.fake_platform import fake_platform  # noqa: F401  (fixture)


@pytest.fixture
def user(monkeypatch):
    """The current platform user for one test."""
    from corvane.mod.loomtide.utils.paths import User
    monkeypatch.setattr(User, "user_id", "u-1001")
    return "u-1001"


@pytest.fixture
def gateway():
    """A fake gateway on a free port."""
    with FakeGateway() as gw:
        yield gw


@pytest.fixture
def local_gateway(user):
    """A fake of the local stock gateway, on its fixed port 9999."""
    try:
        gw = FakeGateway(port=9999).start()
    except OSError:
        pytest.skip("port 9999 is taken on this host")
    try:
        yield gw
    finally:
        gw.stop()


class Records(object):
    """Log records of corvane's loggers, as (logger name, level, message, extra)."""

    def __init__(self, caplog):
        self._caplog = caplog

    @property
    def all(self):
        return [(r.name, r.levelname, r.getMessage(), getattr(r, "extra", None)) for r in self._caplog.records]

    def of(self, name):
        return [(lvl, msg, extra) for n, lvl, msg, extra in self.all if n == name]

    def text(self):
        return "\n".join("%s %s %r" % (msg, lvl, extra) for _, lvl, msg, extra in self.all)


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="corvane")
    return Records(caplog)


from support.fake_gateway import AUTH_CODE, PASSWORD_KEY


@pytest.fixture
def futures_settings(monkeypatch, user):
    """Settings of a futures login in tests: a password key of the tests'
    own, plain http to 127.0.0.1, and an empty broker cache."""
    from corvane.mod.loomtide import setting
    from corvane.mod.tradeapi.sdk.pitgate import GatewayClient
    monkeypatch.setattr(setting, "TRADE_PASSWORD_KEY", PASSWORD_KEY)
    monkeypatch.setattr(setting, "TRADE_ALLOW_LOOPBACK_HTTP", True)
    monkeypatch.setattr(GatewayClient, "_qs_info", {})
    return setting


@pytest.fixture
def sites(futures_settings, monkeypatch):
    """The broker-list and site services, with the client pointed at them."""
    from support.fake_sites import FakeSites
    from corvane.mod.tradeapi.sdk.pitgate import GatewayClient
    with FakeSites() as fake:
        monkeypatch.setattr(GatewayClient, "qs_info_url", fake.info_url)
        monkeypatch.setattr(GatewayClient, "qs_site_url", fake.site_url)
        yield fake


@pytest.fixture
def broker(sites, fake_platform, user):
    """Everything a futures login needs: the platform's trade-API endpoint,
    one broker whose one site is a fake gateway (begin byte 0x0F, checking
    the authorisation code), and lt_api pointed at the platform."""
    from corvane.mod.loomtide.utils.hubcall import lt_api
    fake_platform.trade_api(AUTH_CODE, user)
    with FakeGateway(begin=b"\x0f", auth_code=AUTH_CODE) as gw:
        sites.brokers = [{"qsname": "宏源期货", "qsid": "101", "wtid": "9"},
                         {"qsname": "中信期货", "qsid": "102", "wtid": "3"}]
        sites.sites["101"] = {"code": 0, "data": {"ctp": [{"ip": "127.0.0.1", "port": str(gw.port)}]}}
        with fake_platform.use(lt_api):
            yield gw


STUDYDESK = "corvane.mod.loomtide.research.studydesk"


@pytest.fixture
def instruments(monkeypatch):
    """The research module's instrument lookup, faked: `table` maps an order
    book id or symbol to its instrument; `asked` lists the lookups."""
    import sys
    import types
    fake = types.SimpleNamespace(table={}, asked=[])

    def get_security_info(order_book_id):
        fake.asked.append(order_book_id)
        return fake.table.get(order_book_id)

    if STUDYDESK not in sys.modules:
        module = types.ModuleType(STUDYDESK)
        module.get_security_info = get_security_info
        monkeypatch.setitem(sys.modules, STUDYDESK, module)
    from corvane.mod.tradeapi.api import contractdesk
    monkeypatch.setattr(contractdesk, "get_security_info", get_security_info)
    return fake


@pytest.fixture
def run_python():
    """Runs a script in a fresh interpreter that imports the same corvane as
    this one; returns its stdout."""
    import os
    import pathlib
    import subprocess
    import sys
    import corvane
    root = str(pathlib.Path(corvane.__file__).resolve().parent.parent)

    def run(script, args=()):
        env = dict(os.environ)
        env["PYTHONPATH"] = root + os.pathsep + env.get("PYTHONPATH", "")
        done = subprocess.run([sys.executable, "-P", "-c", script, *args], env=env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run
