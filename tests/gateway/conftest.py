import logging
import socket

import pytest

from support.fake_gateway import FakeGateway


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
