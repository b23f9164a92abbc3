"""Speed of the historical data source against direct reads of the same
stores, in one run:

(a) get_bar and get_offset_bars over 50 instruments, against the store read
    plus np.searchsorted plus dict(zip(...));
(b) history windows of 240 minute bars x 6 fields, against building the same
    DataFrame directly from the store's arrays;
(c) previous and next trading dates over a 4,000-day calendar, dates inside
    and far outside it, against a day-by-day walk (the answers are compared).

    PYTHONPATH=. python3 bench/bench_quickfeed.py [--calls N] [--windows N] [--dates N]
"""
import argparse
import datetime
import gc
import importlib.util
import os
import shutil
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
INSTRUMENTS = 50
DAYS = 4000
MINUTE_DAYS = 5
FIELDS = ["open", "high", "low", "close", "volume", "turnover"]


def _builder():
    spec = importlib.util.spec_from_file_location("make_sample_data",
                                                  os.path.join(HERE, "..", "tools", "make_sample_data.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def write_bench_market(root):
    builder = _builder()
    rng = np.random.default_rng(7)
    days = pd.bdate_range("2009-01-05", periods=DAYS)
    day_ns = days.as_unit("ns").asi8
    minute_ns = np.concatenate([d + (np.arange(1, 241) + 9 * 60 + 30) * 60 * 10 ** 9 for d in day_ns[-MINUTE_DAYS:]])
    records, daily, minute = [], {}, {}
    for i in range(INSTRUMENTS):
        order_book_id = "%06d.XSHG" % (600000 + i)
        records.append({"order_book_id": order_book_id, "symbol": order_book_id, "type": "CS",
                        "listed_date": None, "de_listed_date": None, "underlying_symbol": None})
        for times, table in ((day_ns, daily), (minute_ns, minute)):
            close = 10 + np.cumsum(rng.normal(0, 0.01, len(times)))
            cols = [times, close, close + 0.01, close - 0.01, close, rng.uniform(1e3, 1e4, len(times)), close * 1e3]
            table[order_book_id] = np.rec.fromarrays(cols, names=["trade_date"] + FIELDS)
    builder.write_market(root, records, daily, minute)
    return [r["order_book_id"] for r in records], days, minute_ns


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        gc.collect()
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def report(name, ours, base, target):
    print("%-48s %8.3f s  baseline %8.3f s  ratio %.3f  (target %s)" % (name, ours, base, ours / base, target))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=10 ** 6)
    parser.add_argument("--windows", type=int, default=1000)
    parser.add_argument("--dates", type=int, default=10000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="bench-quickfeed-")
    try:
        ids, days, minute_ns = write_bench_market(root)
        from corvane.mod.loomtide import setting
        setting.INFO_PATH = root
        from corvane.mod.stock.data.quickfeed import QuickFeed
        feed = QuickFeed()
        run(feed, ids, days, minute_ns, args)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def run(feed, ids, days, minute_ns, args):
    instruments = [feed._instruments_dict[i] for i in ids]
    store = feed._frequncy_bars["stock_d"]
    minute_store = feed._frequncy_bars["stock_m"]
    for i in ids:  # both sides read warm stores
        store.get_bars(i)
        minute_store.get_bars(i)
    n = args.calls
    moments = [d.to_pydatetime() for d in days[-250:]]
    picks = [(instruments[k % INSTRUMENTS], moments[(k * 7) % len(moments)]) for k in range(1000)]
    rounds = max(n // len(picks), 1)
    fields = store.fields

    def ours_bar():
        get_bar = feed.get_bar
        for _ in range(rounds):
            for inst, dt in picks:
                get_bar(inst, dt, "1d")

    def base_bar():
        for _ in range(rounds):
            for inst, dt in picks:
                ns = pd.Timestamp(dt).value
                times = store.get_times(inst.order_book_id)
                pos = int(np.searchsorted(times, ns, side="right")) - 1
                dict(zip(fields, store.get_bars(inst.order_book_id)[pos]))

    a = [feed.get_bar(inst, dt, "1d") for inst, dt in picks[:50]]
    b = [dict(zip(fields, store.get_bars(inst.order_book_id)[
        int(np.searchsorted(store.get_times(inst.order_book_id), pd.Timestamp(dt).value, side="right")) - 1]))
        for inst, dt in picks[:50]]
    assert a == b
    report("(a) %d get_bar" % (rounds * len(picks)), best(ours_bar, args.repeat), best(base_bar, args.repeat),
           "1.5")

    offsets = [(ids[k % INSTRUMENTS], int(minute_ns[(k * 13) % len(minute_ns)]), k % 3) for k in range(1000)]
    mfields = minute_store.fields

    def ours_offset():
        get = feed.get_offset_bars
        for _ in range(rounds):
            for i, t, off in offsets:
                get(i, t, "1m", off)

    def base_offset():
        for _ in range(rounds):
            for i, t, off in offsets:
                bars = minute_store.get_bars(i, t)
                pos = max(int(np.searchsorted(bars[:, 0], t, side="right")) - 1 + off, 0)
                row = bars[pos] if pos < len(bars) else bars[-1]
                dict(zip(mfields, row))

    report("(a) %d get_offset_bars" % (rounds * len(offsets)), best(ours_offset, args.repeat),
           best(base_offset, args.repeat), "1.5")

    ends = [(ids[k % INSTRUMENTS], int(minute_ns[-1 - (k * 17) % 600])) for k in range(args.windows)]

    def ours_window():
        for i, end in ends:
            feed.history_window(i, end, 240, "1m", FIELDS, False, None)

    def base_window():
        for i, end in ends:
            times = minute_store.get_times(i)
            cols = minute_store.get_columns(i)
            stop = int(np.searchsorted(times, end, side="right"))
            lo = max(stop - 240, 0)
            pd.DataFrame(index=times[lo:stop].astype("datetime64[ns]"), data={f: cols[f][lo:stop] for f in FIELDS})

    i, end = ends[0]
    times, cols = minute_store.get_times(i), minute_store.get_columns(i)
    stop = int(np.searchsorted(times, end, side="right"))
    expected = pd.DataFrame(index=times[stop - 240:stop].astype("datetime64[ns]"),
                            data={f: cols[f][stop - 240:stop] for f in FIELDS})
    pd.testing.assert_frame_equal(feed.history_window(i, end, 240, "1m", FIELDS, False, None), expected)
    report("(b) %d history windows 240 x 6" % len(ends), best(ours_window, args.repeat),
           best(base_window, args.repeat), "1.1")

    calendar = feed.get_trading_calendar()
    members = set(calendar)
    first, last = calendar[0], calendar[-1]
    one = datetime.timedelta(days=1)

    def walk_pre(dt):
        target = pd.Timestamp(dt.date()) - one
        while target >= first:
            if target in members:
                return target
            target -= one
        return None

    def walk_after(dt):
        target = pd.Timestamp(dt.date()) + one
        while target <= last:
            if target in members:
                return target
            target += one
        return None

    span = (last - first).days
    groups = {
        "inside": [first.to_pydatetime() + datetime.timedelta(days=int(k * 7919 % span)) for k in range(args.dates)],
        "1 year outside": [(last + datetime.timedelta(days=365 + k % 30)).to_pydatetime() for k in range(args.dates)],
        "30 years outside": [(last + datetime.timedelta(days=30 * 365 + k % 30)).to_pydatetime()
                             for k in range(args.dates)],
    }
    sample = groups["inside"][:200] + groups["1 year outside"][:20] + [first.to_pydatetime() - one * 400]
    for dt in sample:
        assert feed.get_pre_trade_date(dt) == walk_pre(dt) and feed.get_after_trade_date(dt) == walk_after(dt)
    near = None
    for name, dates in groups.items():
        def ours():
            for dt in dates:
                feed.get_pre_trade_date(dt)
                feed.get_after_trade_date(dt)

        def base():
            for dt in dates:
                walk_pre(dt)
                walk_after(dt)

        mine = best(ours, 1)
        walk = best(base, 1) if name != "30 years outside" else None
        near = near or mine
        line = "(c) %d pre/next dates, %s" % (2 * len(dates), name)
        if walk is None:
            print("%-48s %8.3f s  (a walk takes one step per day: not run)  vs inside %.2f" % (line, mine,
                                                                                             mine / near))
        else:
            print("%-48s %8.3f s  day-by-day walk %8.3f s  ratio %.3f  vs inside %.2f"
                  % (line, mine, walk, mine / walk, mine / near))


if __name__ == "__main__":
    main()
