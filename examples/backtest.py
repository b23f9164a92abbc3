"""The sample backtest: a strategy run over the local market by the
framework's run loop, with the simulation broker, the commission and tax
deciders, the portfolio, the benchmark account and the analyser mod.

It prints the summary and writes into the output folder:
"result.pkl" (the analyser's result: summary and tables), "report/" (the
summary and every table as CSV files) and "plot.png" (the unit net value
against the benchmark's).
"""
import argparse
import datetime
import logging
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BENCHMARK = "000300.XSHG"
CAPITAL = 1000000
FREQUENCIES = {"daily": "1d", "minute": "1m"}
# Summary lines: key, label, shown as a percentage.
MEASURES = [
    ("total_returns", "total returns", True),
    ("annualized_returns", "annualised returns", True),
    ("benchmark_total_returns", "benchmark total returns", True),
    ("benchmark_annualized_returns", "benchmark annualised returns", True),
    ("alpha", "alpha", True),
    ("beta", "beta", False),
    ("sharpe", "sharpe", False),
    ("sortino", "sortino", False),
    ("information_ratio", "information ratio", False),
    ("volatility", "volatility", True),
    ("downside_risk", "downside risk", True),
    ("tracking_error", "tracking error", True),
    ("max_drawdown", "max drawdown", True),
    ("unit_net_value", "unit net value", False),
    ("total_value", "total value", False),
    ("cash", "cash", False),
]


class UsageError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, no usage block: the help is one --help away.
        self.exit(2, "%s: error: %s (see --help)\n" % (self.prog, message))


def arguments(argv):
    parser = Parser(
        prog="backtest.py",
        description="Run a strategy over the local market data (the sample market when the data folder is "
                    "empty) and write its result, report and plot.")
    parser.add_argument("--data", metavar="FOLDER", default=None,
                        help="root of the local market data; the sample market is written there when it has "
                             "none (default: $CORVANE_INFO_PATH, else ~/.corvane/info)")
    parser.add_argument("--output", metavar="FOLDER", default="backtest_output",
                        help="folder for result.pkl, report/*.csv and plot.png (default: %(default)s)")
    parser.add_argument("--start", metavar="YYYY-MM-DD", default=None,
                        help="first day of the run (default: one year before the end for daily runs, the "
                             "fifth last trading day for minute runs)")
    parser.add_argument("--end", metavar="YYYY-MM-DD", default=None,
                        help="last day of the run (default: the last trading day of the data)")
    parser.add_argument("--frequency", choices=sorted(FREQUENCIES), default="daily",
                        help="bar of the run: daily, or minute over the days that have minute bars "
                             "(default: %(default)s)")
    parser.add_argument("--strategy", metavar="FILE", default=os.path.join(HERE, "ma_cross.py"),
                        help="strategy file with init/before_trading/handle_bar/after_trading "
                             "(default: the moving-average rule examples/ma_cross.py)")
    parser.add_argument("--capital", metavar="YUAN", type=float, default=CAPITAL,
                        help="starting cash of the stock account (default: %(default).0f)")
    parser.add_argument("--log-level", choices=["debug", "info", "warning", "error"], default="info",
                        help="least level of the log lines shown on stderr, the strategy's logger.info among "
                             "them (default: %(default)s)")
    args = parser.parse_args(argv)
    for name in ("start", "end"):
        value = getattr(args, name)
        if value is not None:
            try:
                setattr(args, name, datetime.date.fromisoformat(value))
            except ValueError:
                parser.error("--%s: %r is not a date (YYYY-MM-DD)" % (name, value))
    if not math.isfinite(args.capital) or args.capital <= 0:
        parser.error("--capital must be a positive amount")
    if not os.path.isfile(args.strategy):
        parser.error("--strategy: no file %s" % args.strategy)
    args.frequency = FREQUENCIES[args.frequency]
    return args


def data_folder(path):
    """Points the settings at ``path`` and writes the sample market there
    when it holds no market data."""
    from corvane.mod.loomtide import setting
    if path is not None:
        setting.INFO_PATH = os.path.abspath(path)
    stock = os.path.join(setting.INFO_PATH, "stock")
    # The data source leaves an empty folder behind when opened over no market.
    if not os.path.isdir(stock) or not os.listdir(stock):
        import importlib.util
        spec = importlib.util.spec_from_file_location(
            "make_sample_data", os.path.join(HERE, "..", "tools", "make_sample_data.py"))
        builder = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(builder)
        try:
            builder.build(setting.INFO_PATH, say=print)
        except OSError as exc:
            raise UsageError("cannot write the sample market into %s: %s" % (setting.INFO_PATH, exc.strerror or exc))
    return setting.INFO_PATH


def run_dates(feed, args):
    calendar = [d.date() for d in feed.get_trading_calendar()]
    if not calendar:
        raise UsageError("the data folder has no trading days")
    first, last = calendar[0], calendar[-1]
    end = args.end or last
    if args.start is not None:
        start = args.start
    elif args.frequency == "1m":
        start = [d for d in calendar if d <= end][-5:][0] if end >= first else end
    else:
        start = max(first, end.replace(year=end.year - 1) + datetime.timedelta(days=1)
                    if not (end.month == 2 and end.day == 29) else end.replace(year=end.year - 1, day=28))
    if start > end:
        raise UsageError("--start %s is after --end %s" % (start, end))
    days = [d for d in calendar if start <= d <= end]
    if not days:
        raise UsageError("no trading day between %s and %s; the data covers %s to %s" % (start, end, first, last))
    if args.frequency == "1m":
        for day in (days[0], days[-1]):
            moment = datetime.datetime.combine(day, datetime.time(9, 31))
            if feed.get_bar(benchmark_instrument(feed), moment, "1m") is None:
                raise UsageError("no minute bars on %s; pick days that have them (the sample has the last "
                                 "five trading days)" % day)
    return start, end


def benchmark_instrument(feed):
    from corvane.mod.stock.data.data_proxy import DataProxy
    return DataProxy(feed).instruments(BENCHMARK)


def config(args, start, end):
    out = os.path.abspath(args.output)
    return {
        "base": {"start_date": start.isoformat(), "end_date": end.isoformat(), "frequency": args.frequency,
                 "accounts": {"stock": args.capital}, "benchmark": BENCHMARK, "strategy_file": args.strategy,
                 "stock_market": "STOCK", "run_type": None},
        "extra": {"log_level": args.log_level},
        "mod": {"progress": {"enabled": True},
                "analyser": {"enabled": True, "record": True, "output_file": os.path.join(out, "result.pkl"),
                             "report_save_path": os.path.join(out, "report"), "plot": False,
                             "plot_save_file": os.path.join(out, "plot.png")}},
    }


def show(value, percent):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "n/a"
    return "%.2f%%" % (value * 100) if percent else ("%.4f" % value if abs(value) < 1000 else "%.2f" % value)


def print_summary(summary, out):
    print("%s, %s to %s, benchmark %s" % (summary.get("strategy_name"), summary.get("start_date"),
                                         summary.get("end_date"), summary.get("benchmark")))
    for key, label, percent in MEASURES:
        if key in summary:
            print("  %-30s %s" % (label, show(summary[key], percent)))
    print("Written to %s: result.pkl, report/*.csv, plot.png" % out)


def _chain(exc):
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        yield exc
        exc = exc.__cause__ or exc.__context__


def _in_file(exc, path):
    path = os.path.abspath(path)
    tb = exc.__traceback__
    while tb is not None:
        if os.path.abspath(tb.tb_frame.f_code.co_filename) == path:
            return True
        tb = tb.tb_next
    return False


def damaged_store(exc):
    """The DamagedStoreError behind ``exc``, or None."""
    try:
        from corvane.mod.loomtide.data.local_tables import DamagedStoreError
    except ImportError:
        return None
    for cause in _chain(exc):
        if isinstance(cause, DamagedStoreError):
            return cause
    return None


def one_line(exc, strategy):
    """The one line that says what failed, or None when the traceback is
    what to show: an error raised in the strategy points into its code."""
    damaged = damaged_store(exc)
    if damaged is not None:
        return str(damaged)
    if any(_in_file(cause, strategy) for cause in _chain(exc)):
        return None
    if isinstance(exc, (UsageError, OSError, ValueError, ImportError)):
        return str(exc)
    return None


class _DamageReportedHere(logging.Filter):
    # The framework logs a failed read with its traceback; a damaged store
    # is reported by the script itself, in one line.
    def filter(self, record):
        exc = record.exc_info[1] if record.exc_info else None
        return exc is None or damaged_store(exc) is None


def quiet_damage_logs():
    for name in ("ltengine.system", "ltengine.user_system", "ltengine.basic_system", "ltengine.user"):
        logging.getLogger(name).addFilter(_DamageReportedHere())


def main(argv=None):
    args = arguments(argv)
    quiet_damage_logs()
    try:
        data_folder(args.data)
        from corvane.mod.stock.data.quickfeed import QuickFeed
        from ltengine import main as run_entry
        from ltengine.const import RUN_TYPE
        start, end = run_dates(QuickFeed(), args)
        cfg = config(args, start, end)
        cfg["base"]["run_type"] = RUN_TYPE.BACKTEST
        os.makedirs(os.path.abspath(args.output), exist_ok=True)
        with open(args.strategy, encoding="utf-8") as f:
            source = f.read()
        results = run_entry.run(cfg, source_code=source)
    except Exception as exc:
        line = one_line(exc, args.strategy)
        if line is None:
            raise
        print("backtest.py: error: %s" % line, file=sys.stderr)
        return 1
    result = results.get("analyser")
    if result is None:
        print("backtest.py: error: the run recorded no day", file=sys.stderr)
        return 1
    print_summary(result["summary"], os.path.abspath(args.output))
    return 0


if __name__ == "__main__":
    sys.exit(main())
