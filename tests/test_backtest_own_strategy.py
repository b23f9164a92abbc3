"""A user's own strategy through the sample backtest script, in a child
process: orders a stock account cannot make are refused, outputs always
come from one run, damaged data and strategy errors are reported plainly,
and Chinese text in plots has its glyphs."""
import os
import pathlib
import pickle
import shutil
import signal
import subprocess
import sys
import textwrap

import bcolz
import numpy as np
import pandas as pd
import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
BACKTEST = REPO / "examples" / "backtest.py"
CAPITAL = 1000000
STOCK, ETF = "000001.XSHE", "510050.XSHG"
# Two weeks of daily bars of the sample market.
WINDOW = ("--start", "2024-06-03", "--end", "2024-06-14")


def backtest(*args, info_path, timeout=300):
    env = dict(os.environ, CORVANE_INFO_PATH=str(info_path))
    return subprocess.run([sys.executable, str(BACKTEST), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=env)


def strategy(tmp_path, body, name="mine.py"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(body), encoding="utf-8")
    return path


def run_strategy(tmp_path, info_path, body, *args):
    out = tmp_path / "out"
    done = backtest("--strategy", strategy(tmp_path, body), "--output", out, *WINDOW, *args, info_path=info_path)
    result = None
    if (out / "result.pkl").exists():
        with open(out / "result.pkl", "rb") as f:
            result = pickle.load(f)
    return done, result


# --- orders a stock account cannot make -----------------------------------------------

@pytest.mark.parametrize("order, reason", [
    ('order_shares("%s", -100)' % STOCK, "selling 100 000001.XSHE, but only 0 are sellable"),
    ('order_target_shares("%s", -500)' % STOCK, "selling 500 000001.XSHE, but only 0 are sellable"),
    ('order_shares("%s", 10 ** 30)' % STOCK, "more than the available cash"),
    ('order_shares("%s", 2 ** 63)' % STOCK, "more than the available cash"),
    ('order_shares("%s", 150.7 * 1000)' % STOCK, "buying 150700 000001.XSHE costs"),
])
def test_orders_beyond_cash_or_holding_are_rejected(sample_info_path, tmp_path, order, reason):
    done, result = run_strategy(tmp_path, sample_info_path, """
        def handle_bar(context, bar_dict):
            order = %s
            assert order.status.name == "REJECTED", order.status
            assert "rejected" in order.message
    """ % order)
    assert done.returncode == 0, done.stderr
    assert reason in done.stderr
    # one warning a bar, and the run goes on to its end
    assert done.stderr.count(reason) == len(result["portfolio"]) - 1 == 9
    assert len(result["trades"]) == 0
    assert result["summary"]["cash"] == CAPITAL and result["summary"]["total_value"] == CAPITAL


@pytest.mark.parametrize("call, message", [
    ('order_shares("%s", "100")' % STOCK, "TypeError: amount must be a number, not '100' (str)"),
    ('order_shares("%s", None)' % STOCK, "TypeError: amount must be a number, not None (NoneType)"),
    ('order_shares("%s", float("nan"))' % STOCK, "ValueError: amount must be a finite number, not nan"),
    ('order_shares("%s", float("inf"))' % STOCK, "ValueError: amount must be a finite number, not inf"),
    ('order_target_shares("%s", -float("inf"))' % STOCK, "ValueError: amount must be a finite number, not -inf"),
    ('order_value("%s", float("inf"))' % STOCK, "ValueError: cash_amount must be a finite number, not inf"),
])
def test_amounts_that_are_not_real_numbers_are_refused(sample_info_path, tmp_path, call, message):
    done, _ = run_strategy(tmp_path, sample_info_path, """
        def handle_bar(context, bar_dict):
            %s
    """ % call)
    assert done.returncode != 0
    assert done.stderr.rstrip().endswith(message), done.stderr
    assert "NaN" not in done.stderr
    # the traceback leads into the strategy's own line
    assert 'mine.py", line 3, in handle_bar' in done.stderr


def trades_of(result):
    trades = result["trades"]
    return [(pd.Timestamp(when).date().isoformat(), row["order_book_id"], row["side"], row["last_quantity"])
            for when, row in trades.iterrows()]


def test_share_amounts_are_rounded_down_to_the_lot(sample_info_path, tmp_path):
    done, result = run_strategy(tmp_path, sample_info_path, """
        def handle_bar(context, bar_dict):
            if not getattr(context, "done", False):
                order_shares("%s", 150.7)
                order_shares("%s", 99)  # less than a lot: nothing to order
                context.done = True
    """ % (STOCK, ETF))
    assert done.returncode == 0, done.stderr
    assert trades_of(result) == [("2024-06-03", STOCK, "BUY", 100)]


@pytest.mark.parametrize("order_book_id, trades", [
    # a stock bought today is sold the next day
    (STOCK, [("2024-06-03", STOCK, "BUY", 200), ("2024-06-04", STOCK, "SELL", 200)]),
    # funds keep their own rule here: sold the same day
    (ETF, [("2024-06-03", ETF, "BUY", 200), ("2024-06-03", ETF, "SELL", 200)]),
])
def test_shares_bought_today_are_sellable_from_tomorrow(sample_info_path, tmp_path, order_book_id, trades):
    done, result = run_strategy(tmp_path, sample_info_path, """
        def handle_bar(context, bar_dict):
            day = getattr(context, "day", 0)
            if day == 0:
                order_shares("%(id)s", 200)
            if day <= 1 and context.portfolio.positions["%(id)s"].quantity:
                order_shares("%(id)s", -200)
            context.day = day + 1
    """ % {"id": order_book_id})
    assert done.returncode == 0, done.stderr
    assert trades_of(result) == trades
    assert ("only 0 are sellable" in done.stderr) == (order_book_id == STOCK)


def test_minute_run_sells_only_what_was_held_at_the_start_of_the_day(sample_info_path, tmp_path):
    out = tmp_path / "out"
    done = backtest("--frequency", "minute", "--output", out, info_path=sample_info_path)
    assert done.returncode == 0, done.stderr
    with open(out / "result.pkl", "rb") as f:
        trades = pickle.load(f)["trades"]
    held = {}  # order book id -> units held at the start of the current day
    day, start = None, {}
    for when, row in trades.sort_index(kind="stable").iterrows():
        if pd.Timestamp(when).date() != day:
            day, start = pd.Timestamp(when).date(), dict(held)
        sign = 1 if row["side"] == "BUY" else -1
        if sign < 0:
            sold = start.get(row["order_book_id"], 0) - row["last_quantity"]
            assert sold >= 0, (when, row["order_book_id"])
            start[row["order_book_id"]] = sold
        held[row["order_book_id"]] = held.get(row["order_book_id"], 0) + sign * row["last_quantity"]
    assert (trades["side"] == "BUY").any()


# --- outputs from one run only ---------------------------------------------------------

# Patches the report renderer from inside the strategy: the report is
# written, then the write phase is held up before the plot.
HOLD_UP = """
import corvane.mod.analyser.report as report
_generate = report.generate_report

def _slow(result, path):
    _generate(result, path)
    print("WRITING", flush=True)
    import time
    time.sleep(60)

report.generate_report = _slow
"""


@pytest.fixture
def previous(sample_info_path, tmp_path):
    """An output folder holding a first run's outputs, and their bytes."""
    out = tmp_path / "out"
    done = backtest("--output", out, *WINDOW, info_path=sample_info_path)
    assert done.returncode == 0, done.stderr
    return out, snapshot(out)


def snapshot(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def _small_files(limit):
    # As on a full disk: a file may not grow past ``limit`` bytes, and the
    # write that would fails (EFBIG) instead of ending the process.
    def limit_files():
        import resource
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return limit_files


def test_failed_write_leaves_the_previous_outputs_whole(sample_info_path, tmp_path, previous):
    out, before = previous
    assert len(before["result.pkl"]) < 20000 < len(before["plot.png"])  # the plot is the one that fails
    env = dict(os.environ, CORVANE_INFO_PATH=str(sample_info_path))
    done = subprocess.run([sys.executable, str(BACKTEST), "--output", str(out), "--capital", "500000", *WINDOW],
                          capture_output=True, text=True, timeout=300, env=env, preexec_fn=_small_files(20000))
    assert done.returncode == 1
    # (the two-week run leaves the sharpe ratio undefined, with its warning)
    lines = [line for line in done.stderr.strip().splitlines() if not line.endswith("fail-warn")]
    assert lines == ["backtest.py: error: [Errno 27] File too large"]
    assert snapshot(out) == before
    assert sorted(os.listdir(out)) == ["plot.png", "report", "result.pkl"]


def test_interrupted_write_leaves_the_previous_outputs_whole(sample_info_path, tmp_path, previous):
    out, before = previous
    body = HOLD_UP + (REPO / "examples" / "ma_cross.py").read_text(encoding="utf-8")
    env = dict(os.environ, CORVANE_INFO_PATH=str(sample_info_path))
    child = subprocess.Popen([sys.executable, str(BACKTEST), "--strategy", str(strategy(tmp_path, body)),
                              "--output", str(out), *WINDOW], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        assert child.stdout.readline() == "WRITING\n"
        child.send_signal(signal.SIGINT)
        _, stderr = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode != 0 and "KeyboardInterrupt" in stderr
    assert snapshot(out) == before
    assert sorted(os.listdir(out)) == ["plot.png", "report", "result.pkl"]


def test_new_outputs_replace_the_previous_ones(sample_info_path, tmp_path, previous):
    out, before = previous
    (out / "report" / "stale.csv").write_text("from a run before\n")
    done = backtest("--output", out, "--start", "2024-06-03", "--end", "2024-06-07", info_path=sample_info_path)
    assert done.returncode == 0, done.stderr
    after = snapshot(out)
    assert set(after) == set(before) and after["result.pkl"] != before["result.pkl"]
    assert after["report/portfolio.csv"] != before["report/portfolio.csv"]
    assert sorted(os.listdir(out)) == ["plot.png", "report", "result.pkl"]


# --- damaged data ----------------------------------------------------------------------

def _cut_column(table, column, keep):
    """Rewrites one column of a bcolz table with only ``keep`` of its rows."""
    def damage(root):
        path = os.path.join(root, "stock", table)
        values = bcolz.open(path, mode="r")[column][:]
        shutil.rmtree(os.path.join(path, column))
        bcolz.carray(values[:keep(len(values))], rootdir=os.path.join(path, column), mode="w").flush()
        return path
    return damage


def _garble(store, inner, offset):
    """Overwrites bytes of a file inside a store (a column's first data chunk
    for a column folder)."""
    def damage(root):
        path = os.path.join(root, "stock", store)
        target = os.path.join(path, inner)
        if os.path.isdir(target):
            target = str(sorted(pathlib.Path(target).glob("data/*.blp"))[0])
        data = bytearray(open(target, "rb").read())
        data[offset:offset + 64] = b"\x95" * len(data[offset:offset + 64])
        open(target, "wb").write(bytes(data))
        return path
    return damage


def _truncate(relative):
    def damage(root):
        path = os.path.join(root, "stock", relative)
        data = open(path, "rb").read()
        open(path, "wb").write(data[:len(data) // 3])
        return path
    return damage


@pytest.mark.parametrize("damage, what", [
    (_cut_column("daily/%s" % STOCK, "close", lambda n: n // 2), "column 'close' has"),
    (_garble("daily/%s" % STOCK, "close", 16), ""),
    (_garble("trading_dates.bcolz", "trade_date/meta/sizes", 16), ""),
    (_truncate("instruments.pk"), ""),
    (_cut_column("daily/000300.XSHG", "close", lambda n: n // 2), "column 'close' has"),
], ids=["truncated column", "garbled column", "garbled calendar sizes", "truncated instruments",
        "half a benchmark column"])
def test_damaged_data_gives_one_line_naming_the_store(sample_info_path, tmp_path, damage, what):
    root = tmp_path / "info"
    shutil.copytree(sample_info_path, root)
    path = damage(str(root))
    out = tmp_path / "out"
    done = backtest("--data", root, "--output", out, *WINDOW, info_path=root)
    assert done.returncode != 0
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("backtest.py: error: damaged store %s" % path) and what in lines[0], lines[0]
    assert not out.exists() or not os.listdir(out)


def test_strategy_errors_keep_their_traceback(sample_info_path, tmp_path):
    done, _ = run_strategy(tmp_path, sample_info_path, """
        def handle_bar(context, bar_dict):
            raise ValueError("my own mistake")
    """)
    assert done.returncode != 0
    assert "Traceback" in done.stderr and 'mine.py", line 3, in handle_bar' in done.stderr
    assert done.stderr.rstrip().endswith("ValueError: my own mistake")


# --- Chinese text in plots ---------------------------------------------------------------

def test_chinese_strategy_name_is_drawn_with_its_glyphs(sample_info_path, tmp_path):
    out = tmp_path / "out"
    name = strategy(tmp_path, (REPO / "examples" / "ma_cross.py").read_text(encoding="utf-8"), "双均线.py")
    done = backtest("--strategy", name, "--output", out, *WINDOW, info_path=sample_info_path)
    assert done.returncode == 0, done.stderr
    assert "missing from font" not in done.stderr and "findfont" not in done.stderr, done.stderr
    assert (out / "plot.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with open(out / "result.pkl", "rb") as f:
        assert pickle.load(f)["summary"]["strategy_name"] == "双均线"
