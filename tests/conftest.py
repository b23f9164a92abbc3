import pytest

from ltengine.environment import Environment


@pytest.fixture
def env():
    """A fresh framework environment, removed after the test."""
    e = Environment({"base": {"frequency": "1d"}})
    yield e
    Environment.del_instance()
