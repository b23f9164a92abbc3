"""The framework's saved-state folder: one file per key, made on first store."""
import os

import pytest

from ltengine.utils.disk_persist_provider import DiskPersistProvider


@pytest.mark.parametrize("key", ["", ".", "..", "a/b", "../up"])
def test_a_bad_key_is_refused_before_the_folder_is_made(tmp_path, key):
    provider = DiskPersistProvider(str(tmp_path / "persist"))
    with pytest.raises(ValueError):
        provider.store(key, b"state")
    assert os.listdir(tmp_path) == []


def test_store_and_load(tmp_path):
    provider = DiskPersistProvider(str(tmp_path / "persist"))
    assert provider.load("k") is None
    provider.store("k", b"state")
    assert provider.load("k") == b"state" and os.listdir(tmp_path / "persist") == ["k"]
