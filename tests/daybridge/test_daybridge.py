"""The divider dispatch: a numpy array reaches the array search as its
first column, anything else reaches the column-store search unchanged."""
import inspect

import bcolz
import numpy as np
import pytest

from corvane.mod.loomtide.data import _calendar_bisect, _calendar_helpers, _daybridge

NAMES = ["get_divider_idx", "get_divider_fdx", "next_divider_idx", "next_divider_fdx",
         "previous_divider_idx", "previous_divider_fdx", "ensure_divider_idx", "ensure_divider_fdx"]
DOC = "适配sharedarray共享内存、bcolz存储减少复制整列时间\ndividers: pd_value数组"


def recorder(tag, log):
    def search(*args, **kwargs):
        log.append((tag, args, kwargs))
        return tag

    return search


@pytest.fixture
def wrapped():
    log = []
    return _daybridge._wrapfunc(recorder("array", log), recorder("store", log)), log


def test_array_gets_its_first_column_as_a_view(wrapped):
    func, log = wrapped
    grid = np.arange(12).reshape(4, 3)
    assert func(grid, 5, 1, hit_offset=2) == "array"
    (tag, args, kwargs), = log
    column = args[0]
    assert column.tolist() == [0, 3, 6, 9] and np.shares_memory(column, grid)
    assert args[1:] == (5, 1) and kwargs == {"hit_offset": 2}


@pytest.mark.parametrize("dividers", [
    [1, 2, 3],
    (1, 2),
    bcolz.carray(np.arange(5)),
    bcolz.ctable(np.zeros(3, dtype=[("t", "i8"), ("v", "f8")])),
    None,
])
def test_other_containers_reach_the_store_search_unchanged(wrapped, dividers):
    func, log = wrapped
    assert func(dividers, 7, key=1) == "store"
    (tag, args, kwargs), = log
    assert args[0] is dividers and args[1:] == (7,) and kwargs == {"key": 1}


def test_dividers_by_keyword(wrapped):
    func, log = wrapped
    grid = np.arange(6).reshape(3, 2)
    func(key=2, dividers=grid, step=3)
    func(dividers=[1, 2], key=4)
    (_, a_args, a_kwargs), (_, s_args, s_kwargs) = log
    assert a_args[0].tolist() == [0, 2, 4] and a_args[1:] == () and a_kwargs == {"key": 2, "step": 3}
    assert s_args == ([1, 2],) and s_kwargs == {"key": 4}


def _wrapfunc(array_fn, bcolz_fn):
    def _divider_func(dividers, *args, **kwargs):
        pass

    return _divider_func


@pytest.mark.parametrize("call", [
    lambda f: f(),
    lambda f: f(key=1),
    lambda f: f([1], dividers=[2]),
])
def test_bad_calls_read_as_the_python_closure(wrapped, call):
    func, log = wrapped
    with pytest.raises(TypeError) as python_err:
        call(_wrapfunc(None, None))
    with pytest.raises(TypeError) as err:
        call(func)
    assert str(err.value) == str(python_err.value)
    assert log == []


def test_one_dimensional_arrays_fail_before_searching(wrapped):
    func, log = wrapped
    for flat in (np.arange(4), np.zeros(3, dtype=[("t", "i8")]).view(np.recarray)):
        with pytest.raises(IndexError):
            func(flat, 1)
    assert log == []


def test_search_errors_reach_the_caller():
    def failing(*args):
        raise LookupError("boom")

    func = _daybridge._wrapfunc(bcolz_fn=failing, array_fn=failing)
    with pytest.raises(LookupError, match="boom"):
        func([1], 1)
    with pytest.raises(TypeError):
        _daybridge._wrapfunc(failing)


def test_module_functions():
    assert _daybridge.array_bisect is _calendar_helpers and _daybridge.bcolz_bisect is _calendar_bisect
    assert _daybridge.ndarray is np.ndarray
    for name in NAMES:
        func = getattr(_daybridge, name)
        assert func.__name__ == "_divider_func" and func.__doc__ == DOC
        assert str(inspect.signature(func)) == "(dividers, *args, **kwargs)"
    assert str(inspect.signature(_daybridge._wrapfunc)) == "(array_fn, bcolz_fn)"


def test_searches_are_bound_at_import(monkeypatch):
    grid = np.array([[1], [3], [5]])
    before = _daybridge.ensure_divider_fdx(grid, 3)
    monkeypatch.setattr(_calendar_helpers, "ensure_divider_fdx", lambda *a: "replaced")
    assert _daybridge.ensure_divider_fdx(grid, 3) == before == 1


KEYS = [1, 3, 3, 5, 9]


@pytest.mark.parametrize("family, args, expected", [
    ("get_divider", (3,), 1),
    ("get_divider", (4,), 3),
    ("get_divider", (0,), 0),
    ("get_divider", (10,), 5),
    ("next_divider", (3,), 3),
    ("next_divider", (3, 2), 4),
    ("next_divider", (9,), 5),
    ("next_divider", (0,), 0),
    ("previous_divider", (3,), 0),
    ("previous_divider", (5, 2), 1),
    ("previous_divider", (1,), -1),
    ("previous_divider", (10,), 4),
    ("ensure_divider", (5,), 3),
    ("ensure_divider", (5, 1, 0), 4),
    ("ensure_divider", (4, 1, 0), 2),  # a miss takes the miss offset
    ("ensure_divider", (4, 0, -1), 1),
    ("ensure_divider", (3,), 2),  # equal keys: the last of them
    ("ensure_divider", (0,), -1),
    ("ensure_divider", (0, 0, 1), 0),
    ("ensure_divider", (20, 2, 2), 6),
])
def test_search_families_agree_on_every_container(family, args, expected):
    grid = np.array([[k, k * 10] for k in KEYS])
    for chunklen in (1, 2, 1000):
        store = bcolz.carray(np.array(KEYS), chunklen=chunklen)
        table = bcolz.ctable([np.array(KEYS), np.zeros(len(KEYS))], names=["t", "v"])
        containers = [grid, store, table, KEYS]
        for suffix in ("idx", "fdx"):
            func = getattr(_daybridge, family + "_" + suffix)
            assert [func(c, *args) for c in containers] == [expected] * 4, (family, suffix, chunklen)


def test_column_store_search_over_many_chunks():
    keys = np.arange(0, 200000, 7, dtype="int64")
    column = bcolz.carray(keys, chunklen=512)
    for key in (-1, 0, 6, 7, 3584, 3583, 3585, 199997, 199998, 10 ** 9):
        assert _daybridge.ensure_divider_fdx(column, key) == int(np.searchsorted(keys, key, side="right")) - 1
        assert _daybridge.get_divider_idx(column, key) == int(np.searchsorted(keys, key, side="left"))


def test_empty_containers():
    for empty in (np.zeros((0, 2), dtype="int64"), bcolz.carray(np.zeros(0, dtype="int64")), []):
        assert _daybridge.ensure_divider_fdx(empty, 5, 0, 0) == -1
        assert _daybridge.get_divider_fdx(empty, 5) == 0
