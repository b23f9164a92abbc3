"""Cost of the analyser mod in a whole backtest: the sample rule
(examples/ma_cross.py) over 50 stocks x 1,000 trading days, run in turn
with the analyser as the sample backtest configures it (daily records,
trade records, result.pkl, report/*.csv and plot.png), with its records
only (no files), and without it, in the same process.

The market is the sample market's builder (tools/make_sample_data.py, loaded
as a module of its own) with a longer span and 38 more stocks, written once
into a temporary folder. Target: with the analyser at most 1.5x the time
without it.

    python3 bench/bench_analyser.py [--stocks N] [--days N] [--repeat N] [--profile]
"""
import argparse
import cProfile
import os
import pstats
import shutil
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import bench_backtest  # noqa: E402  (its market builder and runner)

FIRST_DAY = "2020-04-01"
HOLIDAYS_2020 = ["2020-04-06", ("2020-05-01", "2020-05-05")] + bench_backtest.HOLIDAYS_2020


def build_market(info_path, extra):
    """The sample market from FIRST_DAY on, with `extra` more stocks."""
    builder = bench_backtest.load("bench_sample_builder", os.path.join(ROOT, "tools", "make_sample_data.py"))
    builder.FIRST_DAY = FIRST_DAY
    builder.HOLIDAYS = HOLIDAYS_2020 + builder.HOLIDAYS
    builder.STOCKS = builder.STOCKS + [("6031%02d.XSHG" % i, "样本%02d" % i, 8.0 + i, 0.1, "2010-01-04")
                                       for i in range(extra)]
    sys.modules["bench_sample_builder"] = builder  # the stock list stocks_of reads
    builder.build(info_path)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stocks", type=int, default=50)
    parser.add_argument("--days", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3, help="best of N runs per side (default 3)")
    parser.add_argument("--profile", action="store_true", help="profile one run with the analyser")
    args = parser.parse_args(argv)

    work = tempfile.mkdtemp(prefix="bench-analyser-")
    try:
        info_path = os.path.join(work, "info")
        os.environ["CORVANE_INFO_PATH"] = info_path
        t0 = time.perf_counter()
        build_market(info_path, max(0, args.stocks - 12))
        print("market: %d stocks from %s, written in %.1fs" % (args.stocks, FIRST_DAY, time.perf_counter() - t0))
        from corvane.mod.loomtide import setting
        setting.INFO_PATH = info_path
        runner = bench_backtest.Runner(info_path, os.path.join(work, "out"))
        os.makedirs(runner.output)
        return bench(args, runner)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def bench(args, runner):
    import ltengine.main as entry

    start, end = runner.window(days=args.days)
    stocks = bench_backtest.stocks_of(args.stocks)
    source = bench_backtest.strategy_source(stocks)
    base_config = runner.config

    def run(variant):
        cfg = base_config(start, end)
        analyser = cfg["mod"]["analyser"]
        if variant == "without":
            analyser["enabled"] = False
        elif variant == "records":
            for key in ("output_file", "report_save_path", "plot_save_file"):
                analyser[key] = None
        t0 = time.perf_counter()
        results = entry.run(cfg, source_code=source)
        return time.perf_counter() - t0, results.get("analyser")

    variants = ("with", "records", "without")
    for v in variants:  # warm-up: imports, caches, fonts
        run(v)
    best = dict.fromkeys(variants, float("inf"))
    results = {}
    for _ in range(args.repeat):
        for v in variants:
            seconds, results[v] = run(v)
            best[v] = min(best[v], seconds)
    import pandas as pd
    pd.testing.assert_frame_equal(results["with"]["portfolio"], results["records"]["portfolio"])
    days = len(results["with"]["portfolio"]) - 1  # the first record is the day before the start
    bars = days * len(stocks)
    print("%d stocks x %d days (%s..%s), %d trades; best of %d runs each, in turn"
          % (len(stocks), days, start, end, len(results["with"]["trades"]), args.repeat))
    for v, label in (("without", "without the analyser"), ("records", "analyser, records only"),
                     ("with", "analyser with its files")):
        print("    %-24s %7.3fs  %7.0f bars/s  %.2fx the time without"
              % (label, best[v], bars / best[v], best[v] / best["without"]))
    print("  unit net value %.4f (target: with the analyser at most 1.5x)"
          % results["with"]["summary"]["unit_net_value"])
    # What the files cost outside the mod: the package's report and plot
    # renderers (plain-Python stand-ins here) on the same result, alone.
    from _timing import best_times
    from corvane.mod.analyser.plot import plot_result
    from corvane.mod.analyser.report import generate_report
    result, folder = results["with"], os.path.join(runner.output, "renderers")
    os.makedirs(folder, exist_ok=True)
    renderers = best_times({"report": lambda: generate_report(result, os.path.join(folder, "report")),
                            "plot": lambda: plot_result(result, False, os.path.join(folder, "plot.png"))},
                           args.repeat)
    spent = sum(renderers.values())
    print("    the renderers alone: report %.3fs, plot %.3fs; with the analyser less them %.2fx the time without"
          % (renderers["report"], renderers["plot"], (best["with"] - spent) / best["without"]))
    if args.profile:
        profiler = cProfile.Profile()
        profiler.enable()
        run("with")
        profiler.disable()
        stats = pstats.Stats(profiler)
        stats.strip_dirs()
        stats.sort_stats("tottime").print_stats(25)
        stats.sort_stats("cumulative").print_callees("tear_down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
