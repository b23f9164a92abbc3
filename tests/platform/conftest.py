import pytest

from support.fake_platform import fake_platform  # noqa: F401  (fixture)


@pytest.fixture
def root(tmp_path, monkeypatch):
    """The user's folder of the settings, empty, for clients built in the test."""
    from corvane.mod.loomtide import setting
    folder = tmp_path / "root"
    folder.mkdir()
    monkeypatch.setattr(setting, "ROOT_PATH", str(folder))
    return folder


@pytest.fixture
def fresh_cache():
    from corvane.mod.loomtide.utils.hubcall import APIClient
    APIClient._get_token.cache_clear()
    yield
    APIClient._get_token.cache_clear()


@pytest.fixture
def client(fake_platform, root, fresh_cache):
    """A client of the fake platform, not logged in."""
    from corvane.mod.loomtide.utils.hubcall import APIClient
    return APIClient(base_url=fake_platform.url)


@pytest.fixture
def logged_in(client):
    client.login("user", "secret")
    return client
