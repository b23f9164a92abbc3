import importlib.util
import os
import pathlib

import pytest

from ltengine.environment import Environment


@pytest.fixture
def env():
    """A fresh framework environment, removed after the test."""
    e = Environment({"base": {"frequency": "1d"}})
    yield e
    Environment.del_instance()


# --- The sample market, written once per session ---------------------------------
REPO = pathlib.Path(__file__).resolve().parent.parent


def load_sample_builder():
    """The sample-data builder (tools/make_sample_data.py) as a module."""
    spec = importlib.util.spec_from_file_location("make_sample_data", REPO / "tools" / "make_sample_data.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def sample_builder():
    return load_sample_builder()


@pytest.fixture(scope="session")
def sample_info_path(tmp_path_factory, sample_builder):
    """An INFO_PATH holding the sample market in its folder "stock"; the
    settings point at it for the rest of the session (stores read the
    setting when they are made)."""
    from corvane.mod.loomtide import setting

    root = tmp_path_factory.mktemp("info")
    sample_builder.build(str(root))
    setting.INFO_PATH = str(root)
    os.environ["CORVANE_INFO_PATH"] = str(root)
    return root


def separate_quickfeed(info_path):
    """A QuickFeed over the data in ``info_path``, made aside: the process's
    own instance (if any) stays the one every construction returns."""
    from corvane.mod.loomtide import setting
    from corvane.mod.stock.data.quickfeed import QuickFeed

    held = QuickFeed.__dict__.get("_instance")
    info = setting.INFO_PATH
    try:
        if held is not None:
            del QuickFeed._instance
        setting.INFO_PATH = str(info_path)
        made = QuickFeed()
    finally:
        setting.INFO_PATH = info
        if "_instance" in QuickFeed.__dict__:
            del QuickFeed._instance
        if held is not None:
            QuickFeed._instance = held
    return made


@pytest.fixture(scope="session")
def quickfeed_over():
    """``quickfeed_over(info_path)``: a QuickFeed of its own over that data."""
    return separate_quickfeed


@pytest.fixture(scope="session")
def quickfeed(sample_info_path):
    """The process's QuickFeed over the sample market."""
    from corvane.mod.stock.data.quickfeed import QuickFeed

    held = QuickFeed.__dict__.get("_instance")
    if held is not None and not str(held._path).startswith(str(sample_info_path)):
        del QuickFeed._instance  # made over other data by an earlier test
    return QuickFeed()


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
