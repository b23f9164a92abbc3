import pytest

from corvane.mod.loomtide.utils.hubcall import APIClient, lt_api
from support.fake_platform import fake_platform  # noqa: F401  (fixture)
from support.fake_quotes import FakeQuotes, Recorder


@pytest.fixture
def system_log(monkeypatch):
    """The framework's system logger as the quote modules see it, recording."""
    from corvane.mod.stock.data import livequote, liverelay
    rec = Recorder()
    monkeypatch.setattr(livequote, "system_log", rec)
    monkeypatch.setattr(liverelay, "system_log", rec)
    return rec


@pytest.fixture
def quotes(fake_platform):
    """The fake quote services, reached through lt_api."""
    APIClient._get_token.cache_clear()
    served = FakeQuotes(fake_platform)
    with fake_platform.use(lt_api):
        yield served
    APIClient._get_token.cache_clear()

