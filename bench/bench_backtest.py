"""Speed of the sample backtest (examples/backtest.py: the moving-average rule
of examples/ma_cross.py through the framework's run loop, the simulation
broker, the commission and tax deciders, the portfolio, the benchmark account
and the analyser mod, which writes result.pkl, report/*.csv and plot.png),
over 1, 2 and 4 years of daily bars and over 3, 6 and 12 stocks, against
the same backtest with the system's classes swapped for the plain-Python
implementations the other speed scripts hold, in the same run.

A bar here is an instrument-day the strategy handles: each day's
``handle_bar`` reads the bar of every stock of its list, so bars = trading
days of the run x stocks. Bars per second = bars / the whole run's time
(start-up, the days, and the tear-down with its files and plot).

The market is written once into a temporary folder: the sample market's
builder (tools/make_sample_data.py, its defaults untouched) over a longer
span, 2020-06-22 to 2024-06-28, so that the 4-year run has 4 years. With
``--data FOLDER`` an existing market there is used instead (its whole span
caps the longer runs).

    python3 bench/bench_backtest.py [--repeat N] [--data FOLDER] [--quick] [--no-profile]
"""
import argparse
import cProfile
import datetime
import gc
import importlib.util
import os
import pstats
import re
import shutil
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)  # the other speed scripts, for their plain-Python twins

# The longer market's first day (the sample's default is 2021-01-04): a few
# days before the 4-year run, whose first record is the day before it starts.
FIRST_DAY = "2020-06-22"
HOLIDAYS_2020 = [("2020-06-25", "2020-06-26"), ("2020-10-01", "2020-10-08")]  # closures of the extra half year
STRATEGY = os.path.join(ROOT, "examples", "ma_cross.py")


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def build_market(info_path):
    """The sample market from 2020-06-22 on, written by the sample builder
    loaded as a module of its own: only that copy's span is changed."""
    builder = load("bench_sample_builder", os.path.join(ROOT, "tools", "make_sample_data.py"))
    builder.FIRST_DAY = FIRST_DAY
    builder.HOLIDAYS = HOLIDAYS_2020 + builder.HOLIDAYS
    builder.build(info_path)


def stocks_of(n):
    """The strategy's own four stocks first, then the rest of the sample's."""
    builder = sys.modules.get("bench_sample_builder") or load(
        "bench_sample_builder", os.path.join(ROOT, "tools", "make_sample_data.py"))
    own = load("bench_ma_cross", STRATEGY).STOCKS
    rest = [s[0] for s in builder.STOCKS if s[0] not in own]
    return (own + rest)[:n]


def strategy_source(stocks):
    with open(STRATEGY, encoding="utf-8") as f:
        text = f.read()
    text, count = re.subn(r"^STOCKS = \[.*\]$", "STOCKS = %r" % (stocks,), text, count=1, flags=re.M)
    assert count == 1, "examples/ma_cross.py no longer names its STOCKS on one line"
    return text


# --- the swaps ------------------------------------------------------------------------------------

class Swapped(object):
    """Puts the plain-Python twins where the framework stand-in and the mods
    look the classes up, for the duration of the block."""

    def __init__(self):
        import bench_bars
        import bench_costs
        import bench_results
        from corvane.mod.analyser.mod import AnalyserMod

        class PyRecordsAnalyser(bench_results.PyAnalyser, AnalyserMod):
            # The twin's daily snapshots and trade records; the mod's start-up
            # and tear-down (tables, measures, files) have no twin.
            __init__ = AnalyserMod.__init__

        self.table = [
            ("ltengine.main", "BarMap", bench_bars.PyBarMap, "bench_bars.PyBarMap"),
            ("corvane.mod.stock.data.data_proxy", "DataProxy", bench_bars.PyDataProxy,
             "bench_bars.PyDataProxy (hands out bench_bars.PyBarObject)"),
            ("corvane.mod.stock.decider.commission", "StockCommission", bench_costs.PyStockCommission,
             "bench_costs.PyStockCommission"),
            ("corvane.mod.stock.decider.commission", "FutureCommission", bench_costs.PyFutureCommission,
             "bench_costs.PyFutureCommission"),
            ("corvane.mod.stock.decider.tax", "StockTax", bench_costs.PyStockTax, "bench_costs.PyStockTax"),
            ("corvane.mod.stock.decider.tax", "FutureTax", bench_costs.PyFutureTax, "bench_costs.PyFutureTax"),
            ("ltengine.mod", "MOD_TABLE['analyser']", PyRecordsAnalyser,
             "bench_results.PyAnalyser (daily snapshots, trade records)"),
        ]
        self.saved = []

    def __enter__(self):
        import ltengine.mod
        for module_name, name, twin, _ in self.table:
            module = importlib.import_module(module_name)
            if name == "MOD_TABLE['analyser']":
                self.saved.append((ltengine.mod.MOD_TABLE, "analyser", ltengine.mod.MOD_TABLE["analyser"], True))
                ltengine.mod.MOD_TABLE["analyser"] = twin
            else:
                self.saved.append((module, name, getattr(module, name), False))
                setattr(module, name, twin)
        return self

    def __exit__(self, *exc):
        for target, name, value, is_item in reversed(self.saved):
            if is_item:
                target[name] = value
            else:
                setattr(target, name, value)
        self.saved = []


STAYED_NATIVE = [
    ("Order, LimitOrder, MarketOrder", "bench_orders.PyOrder lacks what the broker calls (active, is_final, "
                                       "order_id, side, type, offset_flag, mark_rejected, ...)"),
    ("Trade", "bench_orders.PyTrade lacks order_id, position_effect, datetime, transaction_cost that the "
              "analyser and the positions read"),
    ("Portfolio", "bench_portfolio.PyPortfolio holds only the sums (no order, accounts, unit_net_value, ...)"),
    ("AnalyserMod start-up and tear-down, Ratiometer", "no twin of the tear-down; bench_ratiometer's "
                                                       "PyRatiometer loads its prices through its own stand-in"),
    ("Yardstick (benchmark account), TickerSlate (price board), QuickFeed (data source)", "no twin"),
]


# --- the runs --------------------------------------------------------------------------------------

class Runner(object):
    def __init__(self, info_path, output):
        from corvane.mod.stock.data.quickfeed import QuickFeed
        from ltengine import main as entry
        from ltengine.const import RUN_TYPE
        import ltengine.mod

        self.backtest = load("bench_backtest_example", os.path.join(ROOT, "examples", "backtest.py"))
        self.entry = entry
        self.run_type = RUN_TYPE.BACKTEST
        self.handler = ltengine.mod.ModHandler
        self.output = output
        self.calendar = [d.date() for d in QuickFeed().get_trading_calendar()]
        self.last = self.calendar[-1]

    def window(self, years=None, days=None):
        """(start, end) of the last ``years`` (calendar) or ``days``
        (trading days) of the market; capped at its first day."""
        if days is not None:
            return self.calendar[max(0, len(self.calendar) - days)], self.last
        start = self.last.replace(year=self.last.year - years) + datetime.timedelta(days=1)
        return max(start, self.calendar[0]), self.last

    def config(self, start, end):
        args = argparse.Namespace(output=self.output, frequency="1d", strategy=STRATEGY, capital=1000000,
                                  log_level="info")
        cfg = self.backtest.config(args, start, end)
        cfg["base"]["run_type"] = self.run_type
        cfg["mod"]["progress"]["enabled"] = False  # no bar on the terminal between the figures
        return cfg

    def run(self, start, end, source):
        """One whole run: (seconds, seconds of the days before the tear-down,
        the analyser's result)."""
        marks = {}
        tear_down = self.handler.tear_down

        def timed_tear_down(handler, *args, **kwargs):
            marks["tear_down"] = time.perf_counter()
            return tear_down(handler, *args, **kwargs)

        cfg = self.config(start, end)
        self.handler.tear_down = timed_tear_down
        try:
            t0 = time.perf_counter()
            results = self.entry.run(cfg, source_code=source)
            seconds = time.perf_counter() - t0
        finally:
            self.handler.tear_down = tear_down
        return seconds, marks["tear_down"] - t0, results["analyser"]


def same_results(a, b):
    import pandas as pd
    pd.testing.assert_frame_equal(a["portfolio"], b["portfolio"])
    # Order and trade ids count on across the runs of the process.
    ids = [c for c in ("exec_id", "order_id") if c in a["trades"].columns]
    pd.testing.assert_frame_equal(a["trades"].drop(columns=ids), b["trades"].drop(columns=ids))
    for key in ("unit_net_value", "total_value", "total_returns", "max_drawdown"):
        assert a["summary"][key] == b["summary"][key], key


def measure(runner, label, start, end, stocks, repeat):
    source = strategy_source(stocks)
    native = python = None
    for _ in range(repeat):  # in turn, so that both sides meet the same load
        gc.collect()  # no run pays for an earlier one's garbage
        n = runner.run(start, end, source)
        gc.collect()
        with Swapped():
            p = runner.run(start, end, source)
        native = n if native is None else (min(native[0], n[0]), min(native[1], n[1]), n[2])
        python = p if python is None else (min(python[0], p[0]), min(python[1], p[1]), p[2])
    same_results(native[2], python[2])
    days = len(native[2]["portfolio"]) - 1  # the first record is the day before the start
    return {"label": label, "start": start, "end": end, "days": days, "stocks": len(stocks),
            "bars": days * len(stocks), "native": native[0], "python": python[0], "native_loop": native[1],
            "python_loop": python[1], "unit_net_value": native[2]["summary"]["unit_net_value"],
            "trades": len(native[2]["trades"])}


def show(rows, base):
    print("%-14s %-23s %5s %6s %6s %9s %9s %11s %11s %7s %7s %8s"
          % ("run", "dates", "days", "stocks", "bars", "native s", "python s", "native b/s", "python b/s",
             "ratio", "days", "growth"))
    for r in rows:
        print("%-14s %-23s %5d %6d %6d %9.3f %9.3f %11.0f %11.0f %6.2fx %6.2fx %7.2fx"
              % (r["label"], "%s..%s" % (r["start"], r["end"]), r["days"], r["stocks"], r["bars"], r["native"],
                 r["python"], r["bars"] / r["native"], r["bars"] / r["python"], r["python"] / r["native"],
                 r["python_loop"] / r["native_loop"], r["native"] / base["native"]))
    print("  ratio = python / native, whole run; days = the same ratio over the run loop alone (start-up and")
    print("  days, without the tear-down's tables, measures, files and plot); growth = native time / the first")
    print("  row's. Results identical on both sides (portfolio and trade tables, summary figures):")
    for r in rows:
        print("    %-14s unit net value %.4f, %d trades" % (r["label"], r["unit_net_value"], r["trades"]))


def profile(runner, start, end, stocks, top):
    source = strategy_source(stocks)
    profiler = cProfile.Profile()
    profiler.enable()
    runner.run(start, end, source)
    profiler.disable()
    stats = pstats.Stats(profiler)
    stats.strip_dirs()
    for key, what in (("cumulative", "cumulative"), ("tottime", "own")):
        print("--- profile of the native run (%s..%s, %d stocks): top %d by %s time"
              % (start, end, len(stocks), top, what))
        stats.sort_stats(key).print_stats(top)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="best of N runs per side (default 3)")
    parser.add_argument("--data", metavar="FOLDER", default=None,
                        help="use the market already in FOLDER (its 'stock' folder) instead of writing one")
    parser.add_argument("--quick", action="store_true", help="tiny sizes, one run each: a smoke test")
    parser.add_argument("--no-profile", action="store_true", help="leave the profile out")
    parser.add_argument("--top", type=int, default=15, help="profile entries shown (default 15)")
    args = parser.parse_args(argv)
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")

    work = tempfile.mkdtemp(prefix="bench-backtest-")
    try:
        if args.data is not None:
            info_path = os.path.abspath(args.data)
            if not os.path.isdir(os.path.join(info_path, "stock")):
                parser.error("--data: no market in %s (no folder 'stock')" % info_path)
        else:
            info_path = os.path.join(work, "info")
            t0 = time.perf_counter()
            # The settings read the path at their first import, before the data
            # source and the research module read the calendar.
            os.environ["CORVANE_INFO_PATH"] = info_path
            build_market(info_path)
            print("market: the sample market from %s, written in %.1fs to a temporary folder"
                  % (FIRST_DAY, time.perf_counter() - t0))
        os.environ["CORVANE_INFO_PATH"] = info_path
        from corvane.mod.loomtide import setting
        setting.INFO_PATH = info_path
        return bench(args, Runner(info_path, os.path.join(work, "out")))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def bench(args, runner):
    os.makedirs(runner.output)
    repeat = 1 if args.quick else args.repeat
    print("market: %d trading days, %s to %s" % (len(runner.calendar), runner.calendar[0], runner.last))
    print("bars = trading days of the run x the strategy's stocks (the bars its handle_bar reads); bars/s over")
    print("the whole run")
    print("baseline: the same runs with these classes swapped for plain-Python twins:")
    for module, name, _, twin in Swapped().table:
        print("    %s.%s -> %s" % (module, name, twin))
    print("stayed native:")
    for names, why in STAYED_NATIVE:
        print("    %s: %s" % (names, why))
    print("(the account and position models, the broker, the event bus and the run loop are plain Python on "
          "both sides)")

    if args.quick:
        plan = [("10 days", runner.window(days=10), 3), ("20 days", runner.window(days=20), 3),
                ("10 days", runner.window(days=10), 6)]
    else:
        plan = [("1 year", runner.window(years=1), 4), ("2 years", runner.window(years=2), 4),
                ("4 years", runner.window(years=4), 4), ("1 year", runner.window(years=1), 3),
                ("1 year", runner.window(years=1), 6), ("1 year", runner.window(years=1), 12),
                ("4 years", runner.window(years=4), 12)]
        start4 = runner.window(years=4)[0]
        if start4 > runner.last.replace(year=runner.last.year - 4) + datetime.timedelta(days=1):
            print("note: the market holds less than 4 years; the \"4 years\" runs use its whole span from %s"
                  % start4)
    # Warm-up of both sides, twice: imports, caches, fonts, and the interpreter's
    # specialised code of each path, so that the first row is timed like the rest.
    warm = strategy_source(stocks_of(plan[0][2]))
    for _ in range(2):
        runner.run(*plan[0][1], warm)
        with Swapped():
            runner.run(*plan[0][1], warm)
    print("best of %d runs per side, in turn" % repeat)
    rows = []
    for label, (start, end), n in plan:
        rows.append(measure(runner, label, start, end, stocks_of(n), repeat))
    print()
    print("by days (4 stocks):" if not args.quick else "by days (3 stocks):")
    by_days = [r for r in rows if r["stocks"] == plan[0][2]]
    show(by_days, by_days[0])
    print()
    print("by stocks:")
    first = rows[0]["label"]
    by_stocks = sorted([r for r in rows if r["label"] == first], key=lambda r: r["stocks"])
    show(by_stocks, by_stocks[0])
    if not args.quick:
        print()
        print("4 years, 12 stocks:")
        show(rows[-1:], rows[0])
    total_native = sum(r["native"] for r in rows)
    total_python = sum(r["python"] for r in rows)
    loop_native = sum(r["native_loop"] for r in rows)
    loop_python = sum(r["python_loop"] for r in rows)
    print()
    print("all runs: native %.3fs, python %.3fs, ratio %.2fx (target >= 2x); run loops alone %.2fx"
          % (total_native, total_python, total_python / total_native, loop_python / loop_native))
    if not args.no_profile:
        print()
        label, (start, end), n = plan[2]
        profile(runner, start, end, stocks_of(n), 5 if args.quick else args.top)
    return 0


if __name__ == "__main__":
    sys.exit(main())
