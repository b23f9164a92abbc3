"""The research module over the sample market, and small stand-ins of its
data proxy for the cases the sample cannot show."""
import importlib

import pandas as pd
import pytest

from support.fake_platform import fake_platform  # noqa: F401  (fixture)
from support.research_desk import CALENDAR, spy_proxy

STUDYDESK = "corvane.mod.loomtide.research.studydesk"


@pytest.fixture(scope="session")
def studydesk(quickfeed):
    """The research module, imported over the sample market."""
    return importlib.import_module(STUDYDESK)


@pytest.fixture
def sd(studydesk, quickfeed, monkeypatch):
    """The research module with its data proxy over the sample market (an
    earlier import may have made it over other data)."""
    if studydesk.default_data_proxy._data_source is not quickfeed:
        from corvane.mod.stock.data.data_proxy import DataProxy
        monkeypatch.setattr(studydesk, "default_data_proxy", DataProxy(quickfeed))
    return studydesk


@pytest.fixture
def cal_sd(studydesk, monkeypatch):
    """The research module over a 2017 calendar; `.proxy` records calls."""
    proxy = spy_proxy(CALENDAR)
    monkeypatch.setattr(studydesk, "default_data_proxy", proxy)
    studydesk.proxy = proxy
    yield studydesk
    del studydesk.proxy


@pytest.fixture
def platform(studydesk, fake_platform):
    """The fake platform, with the module's client pointed at it."""
    with fake_platform.use(studydesk.lt_api):
        yield fake_platform
