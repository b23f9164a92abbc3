"""Fresh recorder logs per test, and the framework loggers given back."""
import types

import pytest


@pytest.fixture
def recorder(monkeypatch):
    """Fresh recorder logs, put in place of the shared ones for one test."""
    from corvane.mod.loomtide.utils import recorder as rec
    fresh = types.SimpleNamespace(in_log=rec.InLog(), log=rec.TextLog())
    monkeypatch.setattr(rec, "in_log", fresh.in_log)
    monkeypatch.setattr(rec, "log", fresh.log)
    return fresh


@pytest.fixture
def user_loggers():
    """The framework's user loggers, given back their own methods afterwards
    (the sink rebinds them for the whole process)."""
    from ltengine.utils import logger
    loggers = (logger.user_log, logger.user_system_log)
    yield loggers
    for lg in loggers:
        for name in ("info", "warn", "error"):
            lg.__dict__.pop(name, None)
