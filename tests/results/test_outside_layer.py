"""The small outside layer that result collection calls: the recorder, the
user-folder context, the stock price function and the mod base."""
import os
import sys
import types

import pandas as pd
import pytest


def test_recorder_keeps_copies(recorder):
    message = {"tradelogs": [{"id": 1}]}
    recorder.in_log.info(message, type="TRADE")
    message["tradelogs"].clear()
    assert recorder.in_log.records == [{"type": "TRADE", "datetime": None, "message": {"tradelogs": [{"id": 1}]}}]
    recorder.log.info("a %s b", 1)
    recorder.log.warn("w")
    assert recorder.log.texts() == ["a 1 b", "w"] and recorder.log.texts("warning") == ["w"]


@pytest.mark.parametrize("fail", [False, True])
def test_use_dir_comes_back(tmp_path, monkeypatch, fail):
    from corvane.mod.loomtide import setting
    from corvane.mod.loomtide.utils.paths import UseDir
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path / "made" / "here"))
    before = os.getcwd()
    with pytest.raises(ValueError) if fail else _nothing():
        with UseDir() as path:
            assert os.getcwd() == path == str(tmp_path / "made" / "here")
            if fail:
                raise ValueError("inside")
    assert os.getcwd() == before
    with UseDir(str(tmp_path)):
        assert os.getcwd() == str(tmp_path)
    assert os.getcwd() == before


class _nothing(object):
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_get_price_stock_answers_per_code(monkeypatch):
    calls = []

    def get_price(code, **kwargs):
        calls.append((code, kwargs["start_date"], kwargs["end_date"], kwargs["fields"], kwargs["fq"]))
        return pd.DataFrame({"close": [1.0]}, index=pd.DatetimeIndex(["2024-01-02"]))

    research = types.ModuleType("corvane.mod.loomtide.research.studydesk")
    research.get_price = get_price
    monkeypatch.setitem(sys.modules, research.__name__, research)
    from corvane.mod.stock.studydesk import get_price_stock
    got = get_price_stock(["A", "B"], start_date="20240101", end_date="20240105", fields=["close"], fq=None)
    assert list(got) == ["A", "B"] and list(got["A"]["close"]) == [1.0]
    assert list(get_price_stock("C", end_date="20240105")) == ["C"]
    assert calls == [("A", "20240101", "20240105", ["close"], None), ("B", "20240101", "20240105", ["close"], None),
                     ("C", None, "20240105", None, "pre")]


def test_abstract_mod_needs_start_up():
    from ltengine.interface import AbstractMod
    with pytest.raises(TypeError):
        AbstractMod()

    class Mod(AbstractMod):
        def start_up(self, env, mod_config):
            return "up"

    assert Mod().start_up(None, None) == "up" and Mod().tear_down(0) is None
