"""Speed of the realtime trade statistics, native against plain Python in the
same run.

(a) calcu_symbol_profit over 200,000 trade rows of 50 instruments, against a
    plain-Python profit walk whose table is built with DataFrame.from_records;
    the two tables must be identical.
(b) _calcu_max_drawdown on 10^6 running totals, against numpy's
    1 - v / np.maximum.accumulate(v).
(c) Reading a trade log of 100,000 JSON lines (_load_tradelogs, what the
    realtime service's get_tradelogs does), against a per-line json.loads, a
    Timestamp of "dt" and a sort.

    PYTHONPATH=. python3 bench/bench_statistics.py [--rows N] [--values N] [--lines N] [--repeat R]
"""
import argparse
import gc
import json
import os
import random
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import pandas as pd

from corvane.mod.realtime.statistics import StatisticsMixin, _load_tradelogs, _ProfitProxy

from _timing import best_times

KEYS = ["asset_code", "dt", "operation_type", "trade_amount", "trade_price", "commissions", "cost", "day_profit",
        "total_profit"]
TITLES = ["代码", "时间", "操作", "数量", "价格", "手续费", "税费", "盈亏", "总盈亏"]


def best_and_results(runs, repeat):
    """Best time of each named run (see best_times) and its last result; the
    collector runs between runs, untimed."""
    results = {}
    return best_times(runs, repeat, setup=lambda name: gc.collect(), results=results), results


def trade_rows(n, instruments, seed=1):
    """A trade log in time order: each instrument buys and sells round lots,
    going flat now and then, with stamp tax on sales."""
    rng = random.Random(seed)
    codes = ["%06d.SZ" % (i + 1) for i in range(instruments)]
    held = dict.fromkeys(codes, 0)
    t0 = pd.Timestamp("2024-01-02 09:30:00")
    rows = []
    for i in range(n):
        code = rng.choice(codes)
        if held[code] > 0 and rng.random() < 0.5:
            amount = -rng.choice([held[code], 100 * rng.randint(1, max(1, held[code] // 100))])
        else:
            amount = 100 * rng.randint(1, 10)
        held[code] += amount
        price = round(rng.uniform(5, 50), 2)
        value = price * amount
        rows.append({"symbol_ty": "STOCK", "asset_code": code, "trade_amount": amount, "trade_value": value,
                     "commissions": round(abs(value) * 0.0003, 2), "cost": round(-value * 0.001, 2) if amount < 0 else None,
                     "dt": t0 + pd.Timedelta(minutes=i // 20), "operation_type": "BUY" if amount > 0 else "SELL",
                     "trade_price": price, "order_id": i, "trade_id": i})
    return rows


class Host(StatisticsMixin):
    capital_base = 1000000

    def __init__(self, rows):
        self.rows = rows

    def get_tradelogs(self):
        return [dict(r) for r in self.rows]


def plain_calcu_symbol_profit(host, with_init_position=True):
    """The same profit walk in plain Python, its table from records."""
    history = {}
    init_asset = 0
    start = {"net_position": 0, "last_value": 0, "day_profit": 0, "total_profit": 0}
    for row in host.get_tradelogs():
        if not with_init_position and row["symbol_ty"] == "INIT":
            init_asset += row["trade_value"]
            continue
        rows = history.get(row["asset_code"])
        prev = rows[-1] if rows else start
        row["net_position"] = prev["net_position"] + row["trade_amount"]
        row["last_value"] = prev["last_value"] - row["trade_value"] - row["commissions"] - (row["cost"] or 0)
        if rows and row["net_position"] == 0:
            row["day_profit"] = row["last_value"]
            row["last_value"] = 0
        else:
            row["day_profit"] = 0
        row["total_profit"] = prev["total_profit"] + row["day_profit"]
        history.setdefault(row["asset_code"], []).append(row)
    records = [r for rows in history.values() for r in rows]
    table = pd.DataFrame.from_records(records, columns=KEYS)
    table.columns = TITLES
    return table, host.capital_base + init_asset


def bench_profit(n, repeat):
    host = Host(trade_rows(n, 50))
    best, out = best_and_results({
        "native calcu_symbol_profit": lambda: host.calcu_symbol_profit(),
        "plain loop + DataFrame.from_records": lambda: plain_calcu_symbol_profit(host),
    }, repeat)
    native = out["native calcu_symbol_profit"]
    table, capital = out["plain loop + DataFrame.from_records"]
    pd.testing.assert_frame_equal(native._data, table)  # identical figures, types and labels
    assert native.capital_asset == capital
    report("(a) calcu_symbol_profit, %d rows of 50 instruments" % n, best,
           "native calcu_symbol_profit", "plain loop + DataFrame.from_records")


def bench_drawdown(n, repeat):
    rng = np.random.default_rng(5)
    v = 1e6 + np.cumsum(rng.normal(0, 100, n))
    proxy = _ProfitProxy({}, 0)
    best, out = best_and_results({
        "native _calcu_max_drawdown": lambda: proxy._calcu_max_drawdown(v),
        "numpy 1 - v / np.maximum.accumulate(v)": lambda: 1 - v / np.maximum.accumulate(v),
    }, repeat)
    assert out["native _calcu_max_drawdown"] == round(float(out["numpy 1 - v / np.maximum.accumulate(v)"].max()), 4)
    report("(b) _calcu_max_drawdown, %d values" % n, best, "native _calcu_max_drawdown",
           "numpy 1 - v / np.maximum.accumulate(v)")


def plain_get_tradelogs(path, start_time=None, end_time=None):
    start = pd.Timestamp(start_time) if start_time else None
    end = pd.Timestamp(end_time) if end_time else None
    items = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            item = json.loads(line)
            item["dt"] = pd.Timestamp(item["dt"])
            if start is not None and item["dt"] < start:
                continue
            if end is not None and item["dt"] > end:
                continue
            items.append(item)
    return sorted(items, key=lambda x: x["dt"])


def write_log(path, n, distinct_times):
    """A trade log as the realtime mod writes it: one trade's fields per
    line, in the order the trades happened, times repeating per step."""
    rows = trade_rows(n, 50, seed=2)
    t0 = pd.Timestamp("2024-01-02 09:30:00")
    rng = random.Random(9)
    with open(path, "w", encoding="utf-8") as f:
        for i, row in enumerate(rows):
            row = dict(row)
            step = (i * distinct_times) // n if distinct_times < n else i
            dt = t0 + pd.Timedelta(seconds=37 * step + rng.randint(0, 1))  # a little out of order
            row["dt"] = str(dt)
            row["symbol"] = "平安银行" if i % 3 == 0 else "浦发银行"
            row["side"] = row["operation_type"]
            row["position_effect"] = "OPEN" if row["trade_amount"] > 0 else "CLOSE"
            f.write(json.dumps(row, ensure_ascii=False) + "\n")


def bench_tradelogs(n, repeat):
    with tempfile.TemporaryDirectory() as folder:
        for distinct, label in ((n, "every time distinct"), (n // 50, "50 trades per step")):
            path = os.path.join(folder, "trade_logs")
            write_log(path, n, distinct)
            best, out = best_and_results({
                "native _load_tradelogs": lambda: _load_tradelogs(path),
                "per-line json.loads + Timestamp + sort": lambda: plain_get_tradelogs(path),
            }, repeat)
            got, expected = out["native _load_tradelogs"], out["per-line json.loads + Timestamp + sort"]
            assert got == expected and [i["dt"].unit for i in got] == [i["dt"].unit for i in expected]
            report("(c) trade log of %d lines, %s" % (n, label), best, "native _load_tradelogs",
                   "per-line json.loads + Timestamp + sort")


def report(title, best, native, baseline):
    print(title)
    for name, t in best.items():
        print("    %-42s %9.2f ms" % (name, t * 1e3))
    print("    ratio (baseline / native): %.2fx" % (best[baseline] / best[native]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=200000)
    ap.add_argument("--values", type=int, default=10 ** 6)
    ap.add_argument("--lines", type=int, default=100000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    bench_profit(args.rows, args.repeat)
    bench_drawdown(args.values, args.repeat * 4)
    bench_tradelogs(args.lines, args.repeat)


if __name__ == "__main__":
    main()
