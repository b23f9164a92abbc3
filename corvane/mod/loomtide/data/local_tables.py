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


def read_table(path):
    """All rows of the bcolz table at ``path`` as a structured array; None
    when there is no such table."""
    if path is None or not os.path.isdir(path):
        return None
    table = bcolz.open(path, mode="r")
    if len(table) == 0:
        return np.zeros(0, dtype=table.dtype)
    return table[:]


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
