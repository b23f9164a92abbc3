"""Stand-in for the package's searches over a sorted one-dimensional numpy
array of dividers (row keys in ascending order).

Every family answers a position in the array, as a Python int:

- ``get_divider``: the first position whose divider is not less than
  ``key`` (``len(dividers)`` when every divider is less);
- ``next_divider``: the position of the ``step``-th divider strictly after
  ``key`` (``step`` 1: the first one after it);
- ``previous_divider``: the position of the ``step``-th divider strictly
  before ``key`` (-1 or less when there are not that many);
- ``ensure_divider``: the row of ``key``, the last divider at or before it,
  moved by ``hit_offset`` when that divider equals ``key`` and by
  ``miss_offset`` when it lies before it (-1 plus ``miss_offset`` when
  ``key`` lies before the first divider).

Positions may lie outside the array; callers clamp or catch. The ``_fdx``
variants search with numpy, the ``_idx`` variants with the standard
library's bisection over the array's own items; both give the same answers.
"""
import bisect

import numpy as np

__all__ = ["get_divider_idx", "get_divider_fdx", "next_divider_idx", "next_divider_fdx",
           "previous_divider_idx", "previous_divider_fdx", "ensure_divider_idx", "ensure_divider_fdx"]


def _np_left(dividers, key):
    return int(np.asarray(dividers).searchsorted(key, "left"))


def _np_right(dividers, key):
    return int(np.asarray(dividers).searchsorted(key, "right"))


def _ensure(dividers, key, right, hit_offset, miss_offset):
    position = right - 1
    if position >= 0 and dividers[position] == key:
        return position + hit_offset
    return position + miss_offset


def get_divider_fdx(dividers, key):
    return _np_left(dividers, key)


def get_divider_idx(dividers, key):
    return bisect.bisect_left(dividers, key)


def next_divider_fdx(dividers, key, step=1):
    return _np_right(dividers, key) + step - 1


def next_divider_idx(dividers, key, step=1):
    return bisect.bisect_right(dividers, key) + step - 1


def previous_divider_fdx(dividers, key, step=1):
    return _np_left(dividers, key) - step


def previous_divider_idx(dividers, key, step=1):
    return bisect.bisect_left(dividers, key) - step


def ensure_divider_fdx(dividers, key, hit_offset=0, miss_offset=0):
    # The data source's offset-bar search: kept to one frame.
    position = int(np.asarray(dividers).searchsorted(key, "right")) - 1
    if position >= 0 and dividers[position] == key:
        return position + hit_offset
    return position + miss_offset


def ensure_divider_idx(dividers, key, hit_offset=0, miss_offset=0):
    return _ensure(dividers, key, bisect.bisect_right(dividers, key), hit_offset, miss_offset)
