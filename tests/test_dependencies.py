"""The pinned dependencies install and import together."""
import importlib

import pytest


@pytest.mark.parametrize("module", [
    "numpy", "pandas", "six", "requests", "msgpack", "cachetools", "bcolz", "pyarrow.feather",
    "google.protobuf", "Crypto.Cipher.DES", "lz4.frame", "snappy", "jsonpickle", "matplotlib", "alphalens",
    "orjson", "tqdm", "manimgx_fonts_cjk",
])
def test_dependency_imports(module):
    importlib.import_module(module)


def test_bcolz_round_trip(tmp_path):
    import bcolz
    import numpy as np
    ct = bcolz.ctable(columns=[np.arange(5), np.arange(5) * 1.5], names=["a", "b"], rootdir=str(tmp_path / "t"),
                      mode="w")
    ct.flush()
    again = bcolz.open(str(tmp_path / "t"))
    assert list(again["b"][:]) == [0.0, 1.5, 3.0, 4.5, 6.0]
