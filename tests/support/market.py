"""Helpers for small markets of a test's own, written into the local data
layout by the sample-data builder's ``write_market``."""
import numpy as np
import pandas as pd


def ns(text):
    return pd.Timestamp(text).value


def rows(fields, values):
    """A structured array: the first field holds times (given as texts or
    anything pandas reads), the others floats."""
    dtype = [(f, "i8" if i == 0 else "f8") for i, f in enumerate(fields)]
    return np.array([(ns(r[0]),) + tuple(r[1:]) for r in values], dtype=dtype)


def instrument(order_book_id, type="CS", **fields):
    """An instrument record as the instrument file holds it."""
    record = {"order_book_id": order_book_id, "symbol": order_book_id, "type": type, "listed_date": None,
              "de_listed_date": None, "underlying_symbol": None}
    record.update(fields)
    return record


class Spy(object):
    """Stands in for a store or loader: records each method call and answers
    with ``answer(name, *args, **kwargs)`` (or ``answer`` itself when it is
    not callable). Other attributes are given as keywords."""

    def __init__(self, answer=None, **attrs):
        self.calls = []
        self.answer = answer
        self.__dict__.update(attrs)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.answer(name, *args, **kwargs) if callable(self.answer) else self.answer

        return method


def ensure_local_market():
    """Points the settings at a local market for modules whose import opens
    it (the research module and its importers), when the configured folder
    holds none: the sample market, written once into a temporary folder
    that goes when the process ends. For imports made while tests are
    collected, before any fixture runs."""
    import atexit
    import importlib.util
    import os
    import pathlib
    import shutil
    import tempfile

    from corvane.mod.loomtide import setting

    if os.path.exists(os.path.join(setting.INFO_PATH, "stock", "trading_dates.bcolz")):
        return setting.INFO_PATH
    script = pathlib.Path(__file__).resolve().parent.parent.parent / "tools" / "make_sample_data.py"
    spec = importlib.util.spec_from_file_location("make_sample_data", script)
    builder = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(builder)
    root = tempfile.mkdtemp(prefix="corvane-info-")
    atexit.register(shutil.rmtree, root, True)
    builder.build(root)
    setting.INFO_PATH = root
    return root
