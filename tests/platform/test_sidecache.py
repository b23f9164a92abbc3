import base64
import hashlib
import os

import pandas as pd
import pyarrow
import pytest

from corvane.mod.loomtide import setting
from corvane.mod.loomtide.data.sidecache import SideCache
from corvane.mod.loomtide.utils.hubcall import lt_api
from corvane.utils.exception import APIException
from support.fake_platform import PlatformError


def key_of(sql):
    return hashlib.md5(base64.b64encode(sql.encode("utf-8"))).hexdigest()


@pytest.fixture
def info(tmp_path, monkeypatch):
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "info"))
    return tmp_path / "info"


@pytest.fixture
def platform(fake_platform, fresh_cache):
    """The fake platform behind lt_api, answering each query with a frame
    that names the query."""
    asked = []

    def answer(sql):
        text = base64.b64decode(sql).decode("utf-8")
        asked.append(text)
        if text.startswith("empty"):
            return pd.DataFrame({"a": []})
        if text.startswith("fail"):
            raise PlatformError("查询失败", 500)
        if text.startswith("odd"):
            return {"not": "a frame"}
        return pd.DataFrame({"sql": [text], "n": [len(asked)], "factor": [1.25]})

    fake_platform.endpoint("sidecache", answer)
    fake_platform.asked = asked
    with fake_platform.use(lt_api):
        yield fake_platform


@pytest.fixture
def cache(info, platform):
    with SideCache() as c:
        yield c


def entries(info):
    return sorted(os.listdir(info / "extra_store.h5"))


def test_miss_then_hits(cache, platform, info):
    sql = "select * from last_stock_factor where trade_date = '2024-01-02'"
    first = cache.read(sql)
    assert first["sql"].tolist() == [sql]
    assert entries(info) == [key_of(sql)]
    second = SideCache().read(sql=sql)
    pd.testing.assert_frame_equal(first, second)
    assert platform.asked == [sql]
    sent = platform.calls_to("sidecache")[0].kwargs
    assert sent == {"sql": base64.b64encode(sql.encode("utf-8")).decode("ascii")}


@pytest.mark.parametrize("texts", [
    ["select 1", "select  1", "SELECT 1"],
    ["select * from 行业", "select * from 行业 "],
])
def test_every_exact_text_is_its_own_entry(cache, platform, info, texts):
    for _ in range(2):
        for text in texts:
            assert cache.read(text)["sql"].tolist() == [text]
    assert platform.asked == texts
    assert entries(info) == sorted(key_of(t) for t in texts)


def test_entry_is_a_plain_feather_file(cache, info):
    frame = cache.read("select 2")
    path = info / "extra_store.h5" / key_of("select 2")
    pd.testing.assert_frame_equal(pd.read_feather(path), frame)


def test_failed_miss_leaves_nothing(cache, platform, info):
    for _ in range(2):
        with pytest.raises(APIException, match="查询失败"):
            cache.read("fail now")
    assert platform.asked == ["fail now", "fail now"]
    assert entries(info) == []


def test_empty_answers_are_asked_again(cache, platform, info):
    for _ in range(2):
        assert cache.read("empty result").empty
    assert platform.asked == ["empty result", "empty result"]
    assert entries(info) == []


def test_unwritable_answer_leaves_no_file(cache, platform, info):
    with pytest.raises(Exception):
        cache.read("odd reply")
    assert entries(info) == []


def test_damaged_entry_is_not_fetched_again(cache, platform, info):
    path = info / "extra_store.h5" / key_of("select 3")
    path.write_bytes(b"not feather")
    for _ in range(2):
        with pytest.raises(pyarrow.ArrowInvalid):
            cache.read("select 3")
    assert platform.asked == [] and path.read_bytes() == b"not feather"


def test_folder_made_by_with_only(info, platform):
    cache = SideCache()
    assert cache.path == os.path.join(str(info), "extra_store.h5")
    assert not info.exists()
    with pytest.raises(FileNotFoundError):
        cache.read("select 4")
    assert platform.asked == ["select 4"]
    with cache as entered:
        assert entered is cache and (info / "extra_store.h5").is_dir()
    with cache:
        pass  # an existing folder is fine
    assert cache.read("select 4")["sql"].tolist() == ["select 4"]


def test_exceptions_leave_the_with_block(info):
    with pytest.raises(KeyError):
        with SideCache():
            raise KeyError("x")
    assert SideCache().__exit__(None, None, None) is None
    with pytest.raises(TypeError):
        SideCache().__exit__(None, None)


def test_path_follows_the_setting_at_construction(info, monkeypatch, tmp_path):
    before = SideCache()
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "other"))
    assert before.path != SideCache().path == os.path.join(str(tmp_path / "other"), "extra_store.h5")
