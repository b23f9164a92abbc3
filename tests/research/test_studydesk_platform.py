"""Platform-backed and file functions of the research module, against the
fake platform and a user folder of the test's own."""
import os
import pathlib

import pandas as pd
import pytest

from support.fake_platform import PlatformError, Raw


@pytest.fixture
def user_dir(tmp_path, monkeypatch):
    """The current user's folder, made empty for the test."""
    from corvane.mod.loomtide import setting
    from corvane.mod.loomtide.utils import paths
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path / "root"))
    monkeypatch.setattr(paths.User, "user_id", "u1")
    folder = pathlib.Path(paths.get_user_path())
    folder.mkdir(parents=True)
    return folder


def sent(platform, name):
    return list(platform.calls_to(name)[-1].kwargs.items())


# --- queries ------------------------------------------------------------------------


def test_query_builds_a_query_object(studydesk):
    from corvane.mod.loomtide.research.normal_query.querymold import StrQuery, valuation
    q = studydesk.query()
    assert isinstance(q, StrQuery) and q.fields == () and str(q) == "query().filter()"
    assert studydesk.query(valuation.code, "income.x").fields == (valuation.code, "income.x")
    with pytest.raises(TypeError, match="unexpected keyword argument 'limit'"):
        studydesk.query(valuation.code, limit=3)


def test_get_fundamentals_sends_the_text(studydesk, platform):
    from corvane.mod.loomtide.research.normal_query.querymold import valuation
    frame = pd.DataFrame({"code": ["000001.XSHE"], "pe": [7.5]})
    platform.endpoint("get_fundamentals", lambda **kw: frame)
    q = studydesk.query(valuation.code).filter(valuation.pe < 10)
    out = studydesk.get_fundamentals(q)
    pd.testing.assert_frame_equal(out, frame)
    assert platform.calls_to("get_fundamentals")[-1].path.endswith("api/sdk_get_fundamentals")
    assert sent(platform, "get_fundamentals") == [("query_object", str(q)), ("date", None), ("statDate", None),
                                                  ("latest", False)]
    studydesk.get_fundamentals(q, date="2020-01-02", statDate="2019q4", latest=True)
    assert sent(platform, "get_fundamentals") == [("query_object", str(q)), ("date", "2020-01-02"),
                                                  ("statDate", "2019q4"), ("latest", True)]


@pytest.mark.parametrize("send", ["get_fundamentals", "run_query"])
def test_a_limit_that_is_not_a_count_sends_nothing(studydesk, platform, send):
    from corvane.mod.loomtide.research.normal_query.querymold import valuation
    platform.endpoint("get_fundamentals", lambda **kw: pd.DataFrame())
    platform.endpoint("run_api", lambda code, name: "ran")
    q = studydesk.query(valuation.code).limit("1).filter(valuation.pe>0")
    with pytest.raises(ValueError, match="whole number of rows"):
        getattr(studydesk, send)(q)
    assert platform.calls_to("get_fundamentals") == [] and platform.calls_to("run_api") == []


def test_run_query_sends_one_assignment(studydesk, platform):
    from corvane.mod.loomtide.research.normal_query.querymold import valuation
    platform.endpoint("run_api", lambda code, name: {"code": code, "name": name})
    q = studydesk.query(valuation.code).filter(valuation.code.in_(["a'); import os; os.system('x"])).limit(5)
    reply = studydesk.run_query(q)
    assert reply == {"code": "df = run_query(%s)" % q, "name": "df"}
    assert sent(platform, "run_api") == [("code", "df = run_query(%s)" % q), ("name", "df")]
    assert studydesk.run_query("query(valuation.code).limit(3)")["code"] == \
        "df = run_query(query(valuation.code).limit(3))"


@pytest.mark.parametrize("query_object,error", [
    ("query(valuation.code)\nimport os", ValueError),
    ("query(valuation.code)\r__import__('os')", ValueError),
    ("query(valuation.code); import os", ValueError),
    ("query(valuation.code)), __import__('os').system('ls'", ValueError),
    ("a, b", ValueError),
    ("query(", ValueError),
    ("x = 1", ValueError),
    (5, TypeError),
    (None, TypeError),
])
def test_run_query_refuses_anything_but_one_expression(studydesk, platform, query_object, error):
    platform.endpoint("run_api", lambda code, name: "ran")
    with pytest.raises(error):
        studydesk.run_query(query_object)
    assert platform.calls_to("run_api") == []


def test_run_query_checks_query_objects_too(studydesk, platform):
    platform.endpoint("run_api", lambda code, name: "ran")
    # A field given as text is placed in the query unchanged.
    with pytest.raises(ValueError):
        studydesk.run_query(studydesk.query("valuation.code)), __import__('os').system('ls'"))
    assert platform.calls_to("run_api") == []


# --- push, usage ------------------------------------------------------------------------


def test_notify_push_defaults(studydesk, platform):
    platform.endpoint("all_api", lambda **kw: {"sent": True})
    assert studydesk.notify_push("策略完成") == {"sent": True}
    assert sent(platform, "all_api") == [
        ("api_name", "notify_push"), ("content", "策略完成"), ("channel", "wxpusher"), ("subject", "Corvane消息提醒"),
        ("email_list", None), ("uids", None), ("topic_ids", None), ("group_id", None)]


def test_notify_push_passes_every_argument(studydesk, platform):
    platform.endpoint("all_api", lambda **kw: "ok")
    studydesk.notify_push("x", "email", "主题", ["a@b.c"], "u1", [3], 9)
    assert [v for _, v in sent(platform, "all_api")] == ["notify_push", "x", "email", "主题", ["a@b.c"], "u1", [3], 9]


@pytest.mark.parametrize("reply,columns", [
    ([{"api": "get_price", "count": 3}], ["api", "count"]),
    ({"api": ["a", "b"], "count": [1, 2]}, ["api", "count"]),
])
def test_api_usage_is_a_table(studydesk, platform, reply, columns):
    platform.endpoint("api_usage", lambda: reply)
    out = studydesk.get_api_usage()
    assert isinstance(out, pd.DataFrame) and list(out.columns) == columns
    assert platform.calls_to("api_usage")[-1].kwargs == {}


def test_platform_errors_reach_the_caller(studydesk, platform):
    from corvane.utils.exception import APIException

    def refuse(**kw):
        raise PlatformError("无权限", status=403)

    platform.endpoint("all_api", refuse)
    with pytest.raises(APIException):
        studydesk.notify_push("x")


# --- cloud transfers ------------------------------------------------------------------------


@pytest.mark.parametrize("folder,cloud", [("results", os.path.join("results", "report.csv")), ("", "report.csv")])
def test_upload_file(studydesk, platform, tmp_path, folder, cloud):
    local = tmp_path / "a" / "b"
    local.mkdir(parents=True)
    (local / "report.csv").write_bytes(b"x,y\n1,2\n")
    platform.endpoint("upload_file", lambda file, data: len(data))
    assert studydesk.upload_file(str(local / "report.csv"), folder) == 8
    assert sent(platform, "upload_file") == [("file", cloud), ("data", b"x,y\n1,2\n")]


def test_upload_of_a_missing_file_sends_nothing(studydesk, platform, tmp_path):
    platform.endpoint("upload_file", lambda file, data: 0)
    with pytest.raises(FileNotFoundError):
        studydesk.upload_file(str(tmp_path / "none.csv"))
    assert platform.calls_to("upload_file") == []


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_download_file_writes_the_base_name_here(studydesk, platform, in_tmp):
    platform.endpoint("download_file", lambda file: "内容".encode("utf-8"))
    (in_tmp / "x.csv").write_bytes(b"old content, longer than the new")
    assert studydesk.download_file("reports/2020/x.csv") == 6
    assert (in_tmp / "x.csv").read_bytes() == "内容".encode("utf-8")
    assert sent(platform, "download_file") == [("file", "reports/2020/x.csv")]
    assert sorted(os.listdir(in_tmp)) == ["x.csv"]


def test_download_file_into_a_folder(studydesk, platform, in_tmp):
    platform.endpoint("download_file", lambda file: b"abc")
    (in_tmp / "keep").mkdir()
    assert studydesk.download_file("x.csv", str(in_tmp / "keep")) == 3
    assert (in_tmp / "keep" / "x.csv").read_bytes() == b"abc"
    assert oct((in_tmp / "keep" / "x.csv").stat().st_mode & 0o777) == oct(0o644)


@pytest.mark.parametrize("reply", [PlatformError("没有该文件", status=404), 12345])
def test_failed_download_leaves_the_local_file_whole(studydesk, platform, in_tmp, reply):
    def answer(file):
        if isinstance(reply, Exception):
            raise reply
        return reply

    platform.endpoint("download_file", answer)
    (in_tmp / "x.csv").write_bytes(b"mine")
    with pytest.raises(Exception):
        studydesk.download_file("reports/x.csv")
    assert (in_tmp / "x.csv").read_bytes() == b"mine"
    assert sorted(os.listdir(in_tmp)) == ["x.csv"]


@pytest.mark.parametrize("name,func", [("reports/", "download_file"), ("reports/.", "download_file"),
                                       ("reports/..", "download_file"), ("", "download_file"),
                                       ("a/..", "upload_file"), ("", "upload_file")])
def test_transfers_refuse_empty_and_dot_names(studydesk, platform, in_tmp, name, func):
    platform.endpoint("download_file", lambda file: b"abc")
    platform.endpoint("upload_file", lambda file, data: 0)
    with pytest.raises(ValueError):
        getattr(studydesk, func)(name)
    assert platform.calls == []


@pytest.mark.parametrize("func,name,folder", [
    ("upload_file", "report.csv", "../../x"),
    ("upload_file", "report.csv", "a/../../x"),
    ("upload_file", "report.csv", "/abs"),
    ("upload_file", "report.csv", "..\\x"),
    ("upload_file", "report.csv", "a\0b"),
    ("download_file", "../x.csv", ""),
    ("download_file", "a/../../x.csv", ""),
    ("download_file", "/etc/x.csv", ""),
    ("download_file", "..\\x.csv", ""),
    ("download_file", "x\0.csv", ""),
    ("download_file", "a\0/x.csv", ""),
])
def test_remote_names_are_checked_before_sending(studydesk, platform, in_tmp, func, name, folder):
    (in_tmp / "report.csv").write_bytes(b"x")
    platform.endpoint("download_file", lambda file: b"abc")
    platform.endpoint("upload_file", lambda file, data: 0)
    with pytest.raises(ValueError):
        getattr(studydesk, func)(name, folder)
    assert platform.calls == []
    assert sorted(os.listdir(in_tmp)) == ["report.csv"]


# --- user files ------------------------------------------------------------------------------


def test_write_and_read_back(studydesk, user_dir):
    assert studydesk.write_file("notes.txt", "收益") == 6
    assert studydesk.read_file("notes.txt") == "收益".encode("utf-8")
    assert (user_dir / "notes.txt").read_bytes() == "收益".encode("utf-8")


def test_append_and_overwrite(studydesk, user_dir):
    assert studydesk.write_file("log.txt", b"ab", append=True) == 2
    assert studydesk.write_file("log.txt", bytearray(b"cd"), True) == 2
    assert studydesk.read_file("log.txt") == b"abcd"
    assert studydesk.write_file("log.txt", "e") == 1
    assert studydesk.read_file("log.txt") == b"e"
    assert studydesk.write_file("log.txt", "") == 0
    assert studydesk.read_file("log.txt") == b""


def test_files_in_sub_folders(studydesk, user_dir):
    (user_dir / "sub").mkdir()
    studydesk.write_file("sub/a.bin", b"\x00\x01")
    assert studydesk.read_file("sub/a.bin") == b"\x00\x01"
    with pytest.raises(FileNotFoundError):
        studydesk.write_file("missing/a.bin", b"x")


def test_reading_a_missing_file(studydesk, user_dir):
    with pytest.raises(FileNotFoundError):
        studydesk.read_file("none.txt")


@pytest.mark.parametrize("content", [5, 1.5, None, ["a"], object()])
def test_bad_content_leaves_the_file_as_it_was(studydesk, user_dir, content):
    (user_dir / "keep.txt").write_bytes(b"mine")
    with pytest.raises(TypeError):
        studydesk.write_file("keep.txt", content)
    assert (user_dir / "keep.txt").read_bytes() == b"mine"
    with pytest.raises(TypeError):
        studydesk.write_file("new.txt", content)
    assert not (user_dir / "new.txt").exists()


@pytest.fixture
def outside(tmp_path):
    folder = tmp_path / "outside"
    folder.mkdir()
    (folder / "secret.txt").write_bytes(b"secret")
    return folder


@pytest.mark.parametrize("path", ["", ".", "..", "sub/", "sub/.", "../outside/secret.txt", "sub/../../x",
                                  "..\\outside\\secret.txt", "/etc/passwd", "link/secret.txt", "filelink", "sub"])
def test_paths_stay_in_the_user_folder(studydesk, user_dir, outside, path):
    (user_dir / "sub").mkdir()
    (user_dir / "link").symlink_to(outside)
    (user_dir / "filelink").symlink_to(outside / "secret.txt")
    with pytest.raises((ValueError, IsADirectoryError)):
        studydesk.read_file(path)
    with pytest.raises((ValueError, IsADirectoryError)):
        studydesk.write_file(path, b"x")
    assert (outside / "secret.txt").read_bytes() == b"secret"


def test_links_inside_the_user_folder_are_followed(studydesk, user_dir):
    (user_dir / "data").mkdir()
    (user_dir / "data" / "a.txt").write_bytes(b"a")
    (user_dir / "alias").symlink_to(user_dir / "data")
    assert studydesk.read_file("alias/a.txt") == b"a"
    assert studydesk.write_file("alias/b.txt", "b") == 1
    assert (user_dir / "data" / "b.txt").read_bytes() == b"b"
