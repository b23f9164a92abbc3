"""Where the local stores keep their tables, and safe access to them.

Every store of the local data lives under the settings' ``INFO_PATH``, in
the data-source folder "stock":

    INFO_PATH/stock/instruments.pk            the instruments (restricted pickle)
    INFO_PATH/stock/trading_dates.bcolz       the trading calendar (column "trade_date")
    INFO_PATH/stock/<bar folder>/<id>         one bcolz table of bars per instrument
    INFO_PATH/stock/dividends/<id>            dividend and split records per stock
    INFO_PATH/stock/<extra table>/<id>        one bcolz table per key of an extra table

Table names come from callers (order book ids), so a name is used only when
it cannot leave its folder.
"""
import os

import bcolz
import numpy as np

from corvane.mod.loomtide import setting

DATA_SOURCE = "stock"


def data_root():
    """The data-source folder, read from the settings at each call."""
    return os.path.join(setting.INFO_PATH, DATA_SOURCE)


def safe_name(name):
    """True when ``name`` can name a table inside its folder and nothing else."""
    if not isinstance(name, str) or not name or name in (".", ".."):
        return False
    if "\x00" in name or "/" in name or os.sep in name or (os.altsep and os.altsep in name):
        return False
    return not os.path.isabs(name)


def table_path(folder, name):
    """The table's folder, or None for a name that could leave ``folder``."""
    if not safe_name(name):
        return None
    return os.path.join(folder, name)


class DamagedStoreError(ValueError):
    """A local store (table or file) that is there but cannot be read as it
    stands; the message names it and the underlying error."""

    def __init__(self, path, reason):
        super(DamagedStoreError, self).__init__("damaged store %s: %s" % (path, reason))
        self.path = path
        self.reason = reason


def damaged(path, exc):
    """The DamagedStoreError of ``path`` for the error ``exc`` met reading it."""
    if isinstance(exc, DamagedStoreError):
        return exc
    return DamagedStoreError(path, "%s: %s" % (type(exc).__name__, exc))


def _checked_lengths(path, table):
    # A column cut short (or grown) would be read as garbage or silently
    # shortened: every column must have the table's own length.
    expected = len(table)
    for name in table.names:
        found = len(table.cols[name])
        if found != expected:
            raise DamagedStoreError(path, "column %r has %d rows, the table %d" % (name, found, expected))


def open_table(path):
    """The bcolz table at ``path``, opened for reading; its columns agree in
    length with it. A table that cannot be opened so raises DamagedStoreError."""
    try:
        table = bcolz.open(path, mode="r")
        _checked_lengths(path, table)
    except Exception as exc:
        raise damaged(path, exc) from exc
    return table


def read_table(path):
    """All rows of the bcolz table at ``path`` as a structured array; None
    when there is no such table; DamagedStoreError when it cannot be read."""
    if path is None or not os.path.isdir(path):
        return None
    table = open_table(path)
    try:
        if len(table) == 0:
            return np.zeros(0, dtype=table.dtype)
        return table[:]
    except Exception as exc:
        raise damaged(path, exc) from exc


def write_table(path, rows):
    """Writes a structured array as the bcolz table at ``path`` (replacing it)."""
    table = bcolz.ctable(rows, rootdir=path, mode="w", expectedlen=max(len(rows), 1))
    table.flush()
    return path


def ns_of(value):
    """Nanoseconds since 1970-01-01 of a time as the stores take it: ints
    as they are, anything else through pandas."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return int(value)
    import pandas as pd
    return pd.Timestamp(value).value
