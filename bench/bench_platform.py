"""Speed of the platform client's reply decoding, the local tables and the
query-result cache, each beside a baseline doing the same work without what
the module adds, in the same run.

(a) Reply decoding: a reply holding a pickled frame of 10^6 rows (about 50 MB
    pickled) through APIClient._handle_response (restricted unpicklers for
    both layers, zlib, the MessagePack attempt) against plain
    pickle.loads(zlib.decompress(...)) of the same body, and against the same
    three layers unrestricted.
(b) Local tables: 50 symbols x 200 appends of 240 rows through
    RamTable.append (a lock file per append) against the same bcolz calls
    (open, append, flush) without locks.
(c) Cache hits: 1,000 SideCache.read hits against pyarrow.feather.read_feather
    of the same files.

    PYTHONPATH=. python3 bench/bench_platform.py [--part a|b|c] [--repeat R]
"""
import argparse
import os
import pickle
import shutil
import tempfile
import zlib

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import pandas as pd

from _timing import best_times


def report(title, best, native, baselines, target):
    print(title)
    for name, t in best.items():
        print("  %-34s %9.4f s" % (name, t))
    for base in baselines:
        ratio = best[native] / best[base]
        print("  ratio %s / %s: %.3f (target <= %.2f)" % (native, base, ratio, target))


# --- (a) -----------------------------------------------------------------------

class _Reply(object):
    status_code = 200

    def __init__(self, content):
        self.content = content


def part_a(repeat, tmp):
    from corvane.mod.loomtide import setting
    setting.ROOT_PATH = tmp
    from corvane.mod.loomtide.utils.hubcall import APIClient
    client = APIClient(base_url="https://127.0.0.1/sdk/")
    n = 10 ** 6
    rng = np.random.default_rng(7)
    frame = pd.DataFrame({
        "trade_date": pd.date_range("2020-01-01", periods=n, freq="min").values.astype("int64"),
        "open": rng.random(n), "high": rng.random(n), "low": rng.random(n), "close": rng.random(n),
        "volume": rng.integers(0, 10 ** 6, n).astype("float64"),
    })
    inner = pickle.dumps(frame)
    packed = zlib.compress(inner, 1)
    body = pickle.dumps(packed)
    print("(a) reply: %.1f MB pickled frame, %.1f MB on the wire" % (len(inner) / 1e6, len(body) / 1e6))
    reply = _Reply(body)
    check = client._handle_response(reply)
    pd.testing.assert_frame_equal(check, frame)
    runs = {
        "APIClient._handle_response": lambda: client._handle_response(reply),
        "pickle.loads(zlib.decompress)": lambda: pickle.loads(zlib.decompress(packed)),
        "unrestricted three layers": lambda: pickle.loads(zlib.decompress(pickle.loads(body))),
    }
    best = best_times(runs, repeat)
    report("(a) reply decoding", best, "APIClient._handle_response",
           ["pickle.loads(zlib.decompress)", "unrestricted three layers"], 1.10)


# --- (b) -----------------------------------------------------------------------

def part_b(repeat, tmp):
    import bcolz
    from corvane.mod.loomtide.utils.ramtable import RamTable
    symbols, appends, rows = 50, 200, 240
    RamTable.CACHE_PATH = tmp
    RamTable._instance.clear()
    table = RamTable("minute")
    block = np.zeros((rows, 10))
    block[:, 0] = np.arange(rows)

    ran = []

    def check():
        """The run before left every table whole."""
        assert all(len(table.attach("S%03d" % i)) == rows * (appends + 1) for i in range(symbols)), ran[-1]

    def reset(name):
        if ran:
            check()
        ran.append(name)
        shutil.rmtree(table.path, ignore_errors=True)
        os.makedirs(table.path)
        for i in range(symbols):
            bcolz.carray(block, rootdir=table.shm_path("S%03d" % i))

    def native():
        for _ in range(appends):
            for i in range(symbols):
                table.append("S%03d" % i, block)

    def baseline():
        for _ in range(appends):
            for i in range(symbols):
                t = bcolz.open(rootdir=os.path.join(table.path, "S%03d" % i), mode="a")
                t.append(block)
                t.flush()

    runs = {"RamTable.append (locked)": native, "bcolz open/append/flush": baseline}
    best = best_times(runs, repeat, setup=reset)  # each side's tables checked, untimed, before the next run
    check()
    report("(b) %d symbols x %d appends of %d rows" % (symbols, appends, rows), best,
           "RamTable.append (locked)", ["bcolz open/append/flush"], 1.10)


# --- (c) -----------------------------------------------------------------------

def part_c(repeat, tmp):
    import base64
    import hashlib
    from pyarrow import feather
    from corvane.mod.loomtide import setting
    setting.INFO_PATH = tmp
    from corvane.mod.loomtide.data.sidecache import SideCache
    cache = SideCache()
    os.makedirs(cache.path, exist_ok=True)
    frame = pd.DataFrame({"code": ["%06d.SZ" % i for i in range(50)], "factor": np.linspace(1, 2, 50)})
    queries = ["select * from last_stock_factor where trade_date = '2024-01-%02d'" % (d % 28 + 1)
               for d in range(1000)]
    paths = []
    for q in queries:
        path = os.path.join(cache.path, hashlib.md5(base64.b64encode(q.encode("utf-8"))).hexdigest())
        if not os.path.exists(path):
            feather.write_feather(frame, path)
        paths.append(path)

    def native():
        for q in queries:
            cache.read(q)

    def baseline():
        for p in paths:
            with open(p, "rb") as f:
                feather.read_feather(f)

    def by_path():
        for p in paths:
            feather.read_feather(p)

    # Every read is a hit on the file the baselines read.
    assert all(cache.read(q).equals(frame) for q in set(queries))
    runs = {"SideCache.read hits": native, "feather.read_feather(file)": baseline,
            "feather.read_feather(path)": by_path}
    best = best_times(runs, repeat)
    report("(c) 1,000 cache hits", best, "SideCache.read hits",
           ["feather.read_feather(file)", "feather.read_feather(path)"], 1.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--part", choices="abc", action="append")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    parts = args.part or list("abc")
    for part in parts:
        tmp = tempfile.mkdtemp(prefix="corvane-bench-")
        try:
            {"a": part_a, "b": part_b, "c": part_c}[part](args.repeat if part != "b" else max(2, args.repeat // 2),
                                                           tmp)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
