"""Stand-in for the package's searches over a sorted key column kept in a
bcolz column store, or over any other sequence that is not a numpy array.

The answers are those of ``_calendar_helpers`` (see there). A bcolz table
is searched by its first column; a bcolz column is bisected chunk by chunk:
the first key of each chunk finds the one chunk that can hold the answer,
and only that chunk is decompressed, so a search never reads the whole
column. Other sequences (lists, tuples) are bisected by their items.
"""
import bisect

import bcolz
import numpy as np

__all__ = ["get_divider_fdx", "next_divider_fdx", "previous_divider_fdx", "ensure_divider_fdx"]


def _column(dividers):
    if isinstance(dividers, bcolz.ctable):
        return dividers.cols[dividers.names[0]]
    return dividers


def _carray_search(column, key, side):
    n = len(column)
    if n == 0:
        return 0
    chunklen = column.chunklen
    nchunks = (n + chunklen - 1) // chunklen
    # Leading key of every chunk: one item read per chunk, no decompression
    # of whole chunks beyond the first item's.
    starts = np.fromiter((column[i * chunklen] for i in range(nchunks)), dtype=column.dtype, count=nchunks)
    chunk = int(np.searchsorted(starts, key, side=side)) - 1
    if chunk < 0:
        return 0
    lo = chunk * chunklen
    hi = min(lo + chunklen, n)
    block = column[lo:hi]
    position = lo + int(np.searchsorted(block, key, side=side))
    if position == hi and hi < n:
        # The answer is the first item of the next chunk.
        return hi
    return position


def _search(dividers, key, side):
    column = _column(dividers)
    if isinstance(column, bcolz.carray):
        return _carray_search(column, key, side)
    if side == "left":
        return bisect.bisect_left(column, key)
    return bisect.bisect_right(column, key)


def get_divider_fdx(dividers, key):
    return _search(dividers, key, "left")


def next_divider_fdx(dividers, key, step=1):
    return _search(dividers, key, "right") + step - 1


def previous_divider_fdx(dividers, key, step=1):
    return _search(dividers, key, "left") - step


def ensure_divider_fdx(dividers, key, hit_offset=0, miss_offset=0):
    position = _search(dividers, key, "right") - 1
    hit = position >= 0 and _column(dividers)[position] == key
    return position + (hit_offset if hit else miss_offset)
