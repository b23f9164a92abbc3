import fcntl
import os
import subprocess
import sys
import time

import bcolz
import numpy as np
import pytest

from corvane.mod.loomtide.utils import filelock, ramtable
from corvane.mod.loomtide.utils.ramtable import RamTable, attach, lock

ORDER = ["daily", "minute", "daily_fund", "daily_futures", "minute_futures", "daily_repo", "minute_repo",
         "daily_option", "minute_option", "daily_metal", "minute_metal", "daily_forex", "minute_forex",
         "fund_net_value", "fund_ota_fee", "fund_ota_quota", "fund_ota_status", "index_stocks", "symbol_industry",
         "concept_stocks", "industry_stocks", "index_weight", "mtss", "money_flow"]

# name: (field count, index, last field, record type widths or None)
SHAPES = {
    "daily": (17, "trade_date", "is_st", None),
    "minute": (10, "trade_date", "is_paused", None),
    "daily_fund": (16, "trade_date", "turnover", None),
    "daily_futures": (31, "trade_date", "d3_sell_margin", None),
    "minute_futures": (11, "trade_date", "open_interest", None),
    "daily_repo": (10, "trade_date", "turnover", None),
    "minute_repo": (10, "trade_date", "turnover", None),
    "daily_option": (16, "date", "exercise_amount", None),
    "minute_option": (12, "trade_date", "turnover", None),
    "daily_metal": (10, "trade_date", "change_rate", None),
    "minute_metal": (7, "trade_date", "turnover", None),
    "daily_forex": (5, "trade_date", "close", None),
    "minute_forex": (5, "trade_date", "close", None),
    "fund_net_value": (7, "date", "size", None),
    "fund_ota_fee": (11, "date", "fee_per", None),
    "fund_ota_quota": (13, "date", "exchange", None),
    "fund_ota_status": (5, "date", "money", None),
    "index_stocks": (2, "date", "stock_symbols", [70000]),
    "symbol_industry": (16, "date", "gi_industryid4", [21] * 15),
    "concept_stocks": (2, "date", "stock_symbols", [20000]),
    "industry_stocks": (2, "date", "stock_symbols", [6000]),
    "index_weight": (2, "date", "symbol_weight", [65000]),
    "mtss": (10, "date", "cost", None),
    "money_flow": (18, "date", "l_net_value", None),
}


@pytest.fixture
def data_root(tmp_path, monkeypatch):
    """A data root with the folders of the daily and index_weight tables,
    and no RamTable object made yet."""
    root = tmp_path / "data"
    for name in ("daily", "index_weight"):
        (root / name).mkdir(parents=True)
    monkeypatch.setattr(RamTable, "CACHE_PATH", str(root))
    monkeypatch.setattr(RamTable, "_instance", {})
    return root


def daily_rows(start, count=3):
    rows = np.zeros((count, 17))
    rows[:, 0] = np.arange(start, start + count)
    return rows


def weight_rows(*dates):
    return np.array([(d, "000001.SZ:0.5") for d in dates], dtype=RamTable("index_weight").dtype)


# --- schemas and objects ------------------------------------------------------------

def test_schema_table_order_and_keys():
    assert list(RamTable.name_config) == ORDER
    for name, schema in RamTable.name_config.items():
        keys = [k for k in ("dtype", "index", "fields") if k in schema]
        assert list(schema) == keys, name
        assert ("index" in schema) == (SHAPES[name][1] == "date"), name


@pytest.mark.parametrize("name", ORDER)
def test_object_from_schema(data_root, name):
    count, index, last, widths = SHAPES[name]
    table = RamTable(name)
    assert table.name == name and table.path == os.path.join(str(data_root), name)
    assert table.fields is RamTable.name_config[name]["fields"]
    assert len(table.fields) == count and table.fields[0] == index and table.fields[-1] == last
    assert len(set(table.fields)) == count
    assert table.index == index and table.index_col == 0
    assert table.single == (widths is None)
    if widths is None:
        assert table.dtype == np.dtype(np.float64)
    else:
        assert table.dtype.fields["date"][0] == np.dtype("float64")
        assert [table.dtype.fields[n][0].itemsize for n in table.dtype.names[1:]] == [4 * w for w in widths]
        assert table.dtype.itemsize == 8 + 4 * sum(widths)


def test_schema_details():
    cfg = RamTable.name_config
    assert cfg["daily_fund"]["fields"] == cfg["daily"]["fields"][:16]
    for a, b in (("daily_repo", "minute_repo"), ("daily_forex", "minute_forex")):
        assert cfg[a]["fields"] == cfg[b]["fields"] and cfg[a]["fields"] is not cfg[b]["fields"]
    assert cfg["daily_option"]["fields"][:2] == ["date", "prev_settle"]
    assert cfg["minute_option"]["fields"][:2] == ["trade_date", "prev_close"]
    assert cfg["index_weight"]["dtype"] == [("date", "float"), ("stock_symbols", "<U65000")]
    assert np.dtype(cfg["index_weight"]["dtype"]).names == ("date", "stock_symbols")
    industry = cfg["symbol_industry"]
    assert [n for n, _ in industry["dtype"]] == industry["fields"]
    assert cfg["daily_futures"]["fields"][19] == "main_contract"


def test_one_object_per_name(data_root):
    assert RamTable("daily") is RamTable("daily")
    assert RamTable("daily").path != RamTable("minute").path
    assert set(RamTable._instance) == {"daily", "minute"}


def test_unknown_name(data_root):
    for _ in range(2):
        with pytest.raises(KeyError) as info:
            RamTable("weekly")
        assert info.value.args == ("name (weekly) is not support.",)
    assert "weekly" not in RamTable._instance


def test_slots_only(data_root):
    table = RamTable("daily")
    assert RamTable.__slots__ == ("name", "path", "dtype", "index", "fields", "index_col", "single")
    assert not hasattr(table, "__dict__")
    with pytest.raises(AttributeError):
        table.extra = 1


def test_cache_path_is_read_when_an_object_is_made(data_root, monkeypatch, tmp_path):
    RamTable("daily")
    monkeypatch.setattr(RamTable, "CACHE_PATH", str(tmp_path / "elsewhere"))
    assert RamTable("daily").path == os.path.join(str(data_root), "daily")
    assert RamTable("minute").path == os.path.join(str(tmp_path / "elsewhere"), "minute")


def test_shm_path_only_joins(data_root):
    table = RamTable("daily")
    assert table.shm_path("a/b") == os.path.join(table.path, "a/b")
    assert not os.listdir(table.path)


# --- tables on disk -----------------------------------------------------------------

def test_create_append_attach_and_list(data_root):
    daily = RamTable("daily")
    made = daily.create("000001.SZ", daily_rows(1))
    assert isinstance(made, bcolz.carray)
    appended = daily.append("000001.SZ", daily_rows(4, 2))
    appended_rows = appended[:]
    opened = daily.attach("000001.SZ")
    assert opened.mode == "r" and opened.shape == (5, 17)
    np.testing.assert_array_equal(opened[:, 0], [1, 2, 3, 4, 5])
    np.testing.assert_array_equal(appended_rows, opened[:])
    assert sorted(daily.list()) == ["000001.SZ", "000001.SZ.lock"]


def test_create_record_table(data_root):
    weights = RamTable("index_weight")
    made = weights.create("000300.SH", weight_rows(1.0, 2.0))
    assert isinstance(made, bcolz.ctable) and made.names == ["date", "stock_symbols"]
    weights.append("000300.SH", weight_rows(3.0))
    opened = weights.attach("000300.SH")
    assert isinstance(opened, bcolz.ctable)
    assert list(opened["date"][:]) == [1.0, 2.0, 3.0]
    assert opened["stock_symbols"][2] == "000001.SZ:0.5"


def test_create_never_replaces(data_root):
    daily = RamTable("daily")
    daily.create("000001.SZ", daily_rows(1))
    with pytest.raises(Exception):
        daily.create("000001.SZ", daily_rows(10))
    np.testing.assert_array_equal(daily.attach("000001.SZ")[:, 0], [1, 2, 3])


@pytest.mark.parametrize("force, existing, result", [
    (False, True, None), (True, True, None), (True, False, False), (False, False, FileNotFoundError),
])
def test_delete(data_root, force, existing, result):
    daily = RamTable("daily")
    daily.create("A", daily_rows(1))
    if not existing:
        daily.delete("A")
    if result is FileNotFoundError:
        with pytest.raises(FileNotFoundError):
            daily.delete("A", force=force)
    else:
        assert daily.delete("A", force) is result
    assert daily.list() == ["A.lock"]


@pytest.mark.parametrize("call", [
    lambda t: t.append("missing", daily_rows(1)),
    lambda t: t.attach("missing"),
])
def test_missing_symbol_errors_release_the_lock(data_root, call):
    daily = RamTable("daily")
    with pytest.raises(Exception):
        call(daily)
    assert not held_elsewhere(daily.shm_path("missing") + ".lock", exclusive=True)


def test_missing_table_folder(data_root):
    with pytest.raises(FileNotFoundError):
        RamTable("minute").create("A", np.zeros((1, 10)))
    with pytest.raises(FileNotFoundError):
        RamTable("minute").list()


UNSAFE = ["", ".", "..", "../daily", "a/b", "/tmp/x", "a\0b", "sub/..", os.sep + "abs"]


@pytest.mark.parametrize("symbol", UNSAFE)
@pytest.mark.parametrize("operation", ["create", "append", "delete", "force-delete", "attach"])
def test_unsafe_symbols_never_reach_the_disk(data_root, symbol, operation):
    daily = RamTable("daily")
    daily.create("keep", daily_rows(1))
    (data_root / "outside").mkdir()
    before = sorted(str(p) for p in data_root.rglob("*"))
    calls = {
        "create": lambda: daily.create(symbol, daily_rows(1)),
        "append": lambda: daily.append(symbol, daily_rows(1)),
        "delete": lambda: daily.delete(symbol),
        "force-delete": lambda: daily.delete(symbol, force=True),
        "attach": lambda: daily.attach(symbol),
    }
    with pytest.raises(ValueError):
        calls[operation]()
    assert sorted(str(p) for p in data_root.rglob("*")) == before


@pytest.mark.parametrize("symbol", [None, b"000001.SZ", 1])
def test_symbol_must_be_text(data_root, symbol):
    with pytest.raises(TypeError):
        RamTable("daily").create(symbol, daily_rows(1))


def test_module_functions(data_root):
    path = str(data_root / "daily" / "S")
    exclusive, shared = lock(path), lock(rootdir=path, share=True)
    assert isinstance(exclusive, filelock.FileLock) and exclusive.path == path + ".lock"
    assert (exclusive.share, shared.share) == (False, True) and not exclusive.locked
    RamTable("daily").create("S", daily_rows(1))
    assert attach(path, "a").mode == "a"
    with pytest.raises(TypeError):
        attach(path, "r", no_such_option=1)  # further keywords go to the library
    with pytest.raises(TypeError):
        attach(path, "r", rootdir=path)
    assert ramtable.np is np and ramtable.bcolz is bcolz


# --- across processes ---------------------------------------------------------------

def held_elsewhere(path, exclusive):
    """Whether another holder keeps `path` from being locked now."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(fd, (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


class Child(object):
    """Another interpreter running `code`; `wait_for(word)` reads its output
    up to a line with that word."""

    def __init__(self, code, data_root):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
                   CORVANE_DATA_PATH=str(data_root))
        prelude = "import sys, time\nfrom corvane.mod.loomtide.utils.ramtable import RamTable, lock, attach\n"
        self.proc = subprocess.Popen([sys.executable, "-P", "-c", prelude + code], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait_for(self, word):
        for _ in range(50):
            line = self.proc.stdout.readline()
            if word in line:
                return line
            if not line:
                break
        raise AssertionError("child ended without %r: %s" % (word, self.proc.stderr.read()))

    def finish(self):
        try:
            out, err = self.proc.communicate(timeout=30)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
        assert self.proc.returncode == 0, err
        return out


HOLD = """
with lock(RamTable("daily").shm_path("S"), share={share}):
    print("held", flush=True)
    time.sleep(1.5)
print("released", time.time(), flush=True)
"""


@pytest.mark.parametrize("child_share, mine, blocked", [
    (False, "attach", True),    # a writer blocks a reader
    (False, "append", True),    # and another writer
    (True, "append", True),     # a reader blocks a writer
    (True, "attach", False),    # readers share
])
def test_locks_between_processes(data_root, child_share, mine, blocked):
    daily = RamTable("daily")
    daily.create("S", daily_rows(1))
    child = Child(HOLD.format(share=child_share), data_root)
    try:
        child.wait_for("held")
        started = time.time()
        if mine == "attach":
            daily.attach("S")
        else:
            daily.append("S", daily_rows(4))
        done = time.time()
    finally:
        out = child.finish()
    released = float(out.split()[-1])
    if blocked:
        assert done - started > 0.8
    else:
        assert done - started < 1.0 and done < released


def test_append_seen_by_another_process(data_root):
    daily = RamTable("daily")
    daily.create("S", daily_rows(1))
    child = Child("import numpy as np\nrows = np.zeros((2, 17)); rows[:, 0] = [7, 8]\n"
                  "RamTable('daily').append('S', rows)\nprint('appended', flush=True)\n", data_root)
    child.wait_for("appended")
    child.finish()
    np.testing.assert_array_equal(daily.attach("S")[:, 0], [1, 2, 3, 7, 8])
    other = Child("print('rows', len(RamTable('daily').attach('S')), flush=True)\n", data_root)
    assert other.wait_for("rows").split() == ["rows", "5"]
    other.finish()


def test_file_lock_releases_on_error(tmp_path):
    path = str(tmp_path / "x.lock")
    with pytest.raises(ZeroDivisionError):
        with filelock.FileLock(path):
            assert held_elsewhere(path, exclusive=False)
            1 / 0
    assert not held_elsewhere(path, exclusive=True)
    with filelock.FileLock(path, share=True):
        assert not held_elsewhere(path, exclusive=False) and held_elsewhere(path, exclusive=True)
