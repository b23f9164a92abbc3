"""The sample-data builder writes the same market every time, atomically."""
import os

import numpy as np
import pytest

from corvane.mod.loomtide.data import local_tables


def _tables(root):
    found = {}
    for folder, dirs, files in os.walk(root):
        if "__attrs__" in files or "__rootdirs__" in dirs:
            found[os.path.relpath(folder, root)] = local_tables.read_table(folder)
            dirs[:] = []
    return found


def test_two_builds_write_the_same_tables(tmp_path, sample_builder, sample_info_path):
    again = sample_builder.build(str(tmp_path))
    ours, theirs = _tables(again), _tables(os.path.join(sample_info_path, "stock"))
    assert sorted(ours) == sorted(theirs) and len(ours) > 50
    for name in ours:
        assert ours[name].dtype == theirs[name].dtype, name
        for field in ours[name].dtype.names:
            a, b = ours[name][field], theirs[name][field]
            assert np.array_equal(a, b, equal_nan=a.dtype.kind == "f"), (name, field)
    with open(os.path.join(again, "instruments.pk"), "rb") as a, \
            open(os.path.join(sample_info_path, "stock", "instruments.pk"), "rb") as b:
        assert a.read() == b.read()


def test_an_existing_set_is_kept_unless_forced(tmp_path, sample_builder):
    target = tmp_path / "stock"
    target.mkdir()
    (target / "own_table").write_text("x")
    lines = []
    sample_builder.build(str(tmp_path), say=lines.append)
    assert os.listdir(target) == ["own_table"] and lines == ["sample data present at %s" % target]
    sample_builder.build(str(tmp_path), force=True, say=lines.append)
    assert "instruments.pk" in os.listdir(target) and "own_table" not in os.listdir(target)
    assert any(line.startswith("daily: ") for line in lines)


def test_an_empty_folder_gets_the_sample(tmp_path, sample_builder):
    # what the data source leaves behind when opened over no market
    (tmp_path / "stock").mkdir()
    sample_builder.build(str(tmp_path))
    assert "instruments.pk" in os.listdir(tmp_path / "stock")


def test_a_failed_build_leaves_nothing(tmp_path, sample_builder, monkeypatch):
    def broken():
        raise RuntimeError("disk full")

    monkeypatch.setattr(sample_builder, "build_market", broken)
    with pytest.raises(RuntimeError):
        sample_builder.build(str(tmp_path))
    assert os.listdir(tmp_path) == []
