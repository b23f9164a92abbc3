"""The sample backtest from the command line: its figures are recomputed
here from its trade log and the sample market's own prices, and its files
are checked against what it printed."""
import os
import pathlib
import pickle
import re
import subprocess
import sys

import bcolz
import numpy as np
import pandas as pd
import pytest

BACKTEST = pathlib.Path(__file__).resolve().parent.parent / "examples" / "backtest.py"
CAPITAL = 1000000


def backtest(*args, info_path):
    env = dict(os.environ, CORVANE_INFO_PATH=str(info_path))
    return subprocess.run([sys.executable, str(BACKTEST), *map(str, args)], capture_output=True, text=True,
                          timeout=300, env=env)


@pytest.fixture(scope="module")
def daily(sample_info_path, tmp_path_factory):
    out = tmp_path_factory.mktemp("backtest")
    done = backtest("--output", out, "--start", "2023-06-29", "--end", "2024-06-28", info_path=sample_info_path)
    assert done.returncode == 0, done.stderr
    with open(out / "result.pkl", "rb") as f:
        result = pickle.load(f)
    assert done.stderr == ""  # no progress bar when the output is not a terminal
    return out, done.stdout, result


def printed(stdout):
    """label -> (value, shown as a percentage) of the printed summary."""
    rows = {}
    for label, number, percent in re.findall(r"^  (\S.*?)\s{2,}(-?[\d.]+)(%?)$", stdout, re.M):
        rows[label] = (float(number), bool(percent))
    return rows


def prices(info_path, order_book_id, field="close"):
    table = bcolz.open(os.path.join(info_path, "stock", "daily", order_book_id), mode="r")
    days = pd.to_datetime(table["trade_date"][:])
    return pd.Series(table[field][:], index=days.normalize())


def net_values(result, info_path):
    """The unit net value of each recorded day, from the trades and the
    sample's bars. A daily bar's last price is the day's open, so holdings
    are valued at the open of the day of each record."""
    trades = result["trades"]
    dates = result["portfolio"].index
    cash = pd.Series(0.0, index=dates)
    held = {}
    for when, row in trades.iterrows():
        day = pd.Timestamp(when).normalize()
        sign = 1 if row["side"] == "BUY" else -1
        cash[dates >= day] -= sign * row["last_quantity"] * row["last_price"] + row["commission"] + row["tax"]
        held.setdefault(row["order_book_id"], pd.Series(0, index=dates))
        held[row["order_book_id"]][dates >= day] += sign * row["last_quantity"]
    value = CAPITAL + cash
    for order_book_id, quantity in held.items():
        price = prices(info_path, order_book_id, "open").reindex(dates).ffill()
        value += quantity * price.fillna(0)
    return value / CAPITAL


def test_unit_net_value_from_the_trades_and_closes(daily, sample_info_path):
    _, _, result = daily
    assert len(result["trades"]) > 4  # the rule bought and sold
    assert set(result["trades"]["order_book_id"]) <= {"000001.XSHE", "000858.XSHE", "601318.XSHG", "600000.XSHG"}
    ours = net_values(result, sample_info_path)
    np.testing.assert_allclose(result["portfolio"]["unit_net_value"].to_numpy(), ours.to_numpy(), atol=1e-4)


def test_sales_of_stocks_pay_the_stamp_tax(daily):
    trades = daily[2]["trades"]
    sells, buys = trades[trades["side"] == "SELL"], trades[trades["side"] == "BUY"]
    assert len(sells) > 0 and (buys["tax"] == 0).all()
    np.testing.assert_allclose(sells["tax"], sells["last_price"] * sells["last_quantity"] * 0.001, rtol=1e-12)


def test_measures_from_the_net_value(daily, sample_info_path):
    _, stdout, result = daily
    nav = net_values(result, sample_info_path).to_numpy()
    returns = nav[1:] / nav[:-1] - 1
    total = nav[-1] / nav[0] - 1
    expected = {
        "total_returns": total,
        # over the trading days after the first record: one per daily return
        "annualized_returns": (1 + total) ** (250.0 / len(returns)) - 1,
        "max_drawdown": np.max(1 - nav / np.maximum.accumulate(nav)),
        "volatility": np.std(returns, ddof=1) * np.sqrt(250),
    }
    summary = result["summary"]
    for key, value in expected.items():
        assert summary[key] == pytest.approx(value, abs=2e-4), key
    calendar = pd.DatetimeIndex(bcolz.open(os.path.join(sample_info_path, "stock", "trading_dates.bcolz"),
                                           mode="r")["trade_date"][:])
    dates = result["portfolio"].index
    assert len(nav) == ((calendar >= dates[0]) & (calendar <= dates[-1])).sum()
    # The benchmark's curve is the index's own closes.
    index = prices(sample_info_path, "000300.XSHG").reindex(result["benchmark_portfolio"].index)
    np.testing.assert_allclose(result["benchmark_portfolio"]["unit_net_value"], index / index.iloc[0], rtol=1e-9)
    assert summary["benchmark_total_returns"] == pytest.approx(index.iloc[-1] / index.iloc[0] - 1, abs=1e-4)


@pytest.mark.parametrize("label, key, percent", [
    ("total returns", "total_returns", True),
    ("annualised returns", "annualized_returns", True),
    ("max drawdown", "max_drawdown", True),
    ("volatility", "volatility", True),
    ("benchmark total returns", "benchmark_total_returns", True),
    ("sharpe", "sharpe", False),
    ("beta", "beta", False),
    ("unit net value", "unit_net_value", False),
])
def test_result_file_matches_the_printed_summary(daily, label, key, percent):
    _, stdout, result = daily
    value, shown_as_percent = printed(stdout)[label]
    assert shown_as_percent == percent
    stored = result["summary"][key] * (100 if percent else 1)
    assert value == pytest.approx(stored, abs=0.006 if percent else 6e-5)


def test_files_written(daily):
    out, stdout, result = daily
    assert str(out) in stdout
    report = out / "report"
    for name in ("summary", "portfolio", "trades", "benchmark_portfolio", "stock_account", "stock_positions"):
        assert (report / ("%s.csv" % name)).is_file(), name
    table = pd.read_csv(report / "portfolio.csv", index_col="date")
    np.testing.assert_allclose(table["unit_net_value"], result["portfolio"]["unit_net_value"])
    # Every table's index is headed "date" where it holds days; the summary has a header row.
    bench = pd.read_csv(report / "benchmark_portfolio.csv", index_col="date", parse_dates=True)
    np.testing.assert_allclose(bench["unit_net_value"], result["benchmark_portfolio"]["unit_net_value"])
    assert list(bench.index) == list(result["benchmark_portfolio"].index)
    summary = pd.read_csv(report / "summary.csv", index_col="key")["value"]
    assert summary["strategy_name"] == "ma_cross" and float(summary["total_returns"]) == result["summary"][
        "total_returns"]
    assert (out / "plot.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_progress_bar_on_a_terminal(sample_info_path, tmp_path):
    import fcntl
    import pty
    import struct
    import termios
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))  # a terminal's width
    try:
        env = dict(os.environ, CORVANE_INFO_PATH=str(sample_info_path))
        done = subprocess.run([sys.executable, str(BACKTEST), "--output", str(tmp_path), "--start", "2024-06-03",
                               "--end", "2024-06-07"], stdout=subprocess.PIPE, stderr=slave, timeout=300, env=env)
        os.close(slave)
        slave = None
        seen = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's other side is closed
                break
            if not chunk:
                break
            seen += chunk
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    assert done.returncode == 0
    assert b"0/5" in seen and b"day/s" in seen  # the bar over the five days


def test_minute_run(sample_info_path, tmp_path):
    done = backtest("--frequency", "minute", "--output", tmp_path, info_path=sample_info_path)
    assert done.returncode == 0, done.stderr
    with open(tmp_path / "result.pkl", "rb") as f:
        result = pickle.load(f)
    # the last five trading days of the sample, which have minute bars
    assert (result["summary"]["start_date"], result["summary"]["end_date"]) == ("2024-06-24", "2024-06-28")
    assert len(result["trades"]) and set(pd.DatetimeIndex(result["trades"].index).time) - {pd.Timestamp("15:00").time()}


def test_a_start_on_the_first_trading_day(sample_info_path, tmp_path):
    done = backtest("--output", tmp_path, "--start", "2021-01-04", "--end", "2021-02-26", info_path=sample_info_path)
    assert done.returncode == 0, done.stderr
    assert "fail-warn" not in done.stdout
    with open(tmp_path / "result.pkl", "rb") as f:
        result = pickle.load(f)
    days = result["portfolio"].index
    assert days.is_unique and days[0] == pd.Timestamp("2021-01-04")
    assert len(days) == len(result["benchmark_portfolio"])
    for key in ("alpha", "beta", "information_ratio", "sortino", "tracking_error", "downside_risk"):
        assert np.isfinite(result["summary"][key]), key


@pytest.mark.parametrize("args, message", [
    (["--start", "2024-13-01"], "--start: '2024-13-01' is not a date"),
    (["--frequency", "weekly"], "invalid choice: 'weekly'"),
    (["--start", "2024-06-01", "--end", "2024-05-01"], "--start 2024-06-01 is after --end 2024-05-01"),
    (["--start", "2030-01-01", "--end", "2030-02-01"], "no trading day between 2030-01-01 and 2030-02-01"),
    (["--frequency", "minute", "--start", "2024-01-02", "--end", "2024-01-05"], "no minute bars on 2024-01-02"),
    (["--strategy", "/no/such/strategy.py"], "--strategy: no file /no/such/strategy.py"),
    (["--capital", "-5"], "--capital must be a positive amount"),
    (["--capital", "nan"], "--capital must be a positive amount"),
])
def test_bad_arguments_give_one_line(sample_info_path, tmp_path, args, message):
    done = backtest("--output", tmp_path, *args, info_path=sample_info_path)
    assert done.returncode != 0
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and message in lines[0] and lines[0].startswith("backtest.py: error:"), done.stderr
    assert not (tmp_path / "result.pkl").exists()


@pytest.mark.parametrize("args, shown", [([], ["INFO bar of 2024-06-27", "WARNING late"]),
                                          (["--log-level", "warning"], ["WARNING late"])])
def test_strategy_log_lines_show_from_the_level_given(sample_info_path, tmp_path, args, shown):
    strategy = tmp_path / "talks.py"
    strategy.write_text("def handle_bar(context, bar_dict):\n"
                        "    logger.info('bar of %s' % context.now.date())\n"
                        "    if context.now.day == 28:\n"
                        "        logger.warning('late')\n", encoding="utf-8")
    done = backtest("--output", tmp_path / "out", "--strategy", strategy, "--start", "2024-06-27", "--end",
                    "2024-06-28", *args, info_path=sample_info_path)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert [line for line in lines if line in ("INFO bar of 2024-06-27", "WARNING late")] == shown


def test_help_names_every_argument(sample_info_path):
    done = backtest("--help", info_path=sample_info_path)
    assert done.returncode == 0
    for option in ("--data", "--output", "--start", "--end", "--frequency", "--strategy", "--capital",
                   "--log-level"):
        assert option in done.stdout


# A missing data folder, or the empty "stock" folder that the historical data
# source makes when it is opened over no market.
@pytest.mark.parametrize("made", [(), ("stock",)])
def test_empty_data_folder_gets_the_sample_market(tmp_path, made):
    for name in made:
        (tmp_path / "info" / name).mkdir(parents=True)
    done = backtest("--data", tmp_path / "info", "--output", tmp_path / "out", "--start", "2024-06-03",
                    "--end", "2024-06-07", info_path=tmp_path / "elsewhere")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "info" / "stock" / "instruments.pk").is_file()
    assert not (tmp_path / "elsewhere").exists()
    assert "unit net value" in done.stdout


def test_summary_as_the_readme_shows(daily):
    """The README's sample summary is this run's, figure by figure."""
    _, stdout, _ = daily
    readme = (pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text(encoding="utf-8")
    block = re.search(r"^```\n(ma_cross, .*?)^```$", readme, re.S | re.M).group(1)
    assert block.splitlines()[0] == stdout.splitlines()[0]
    shown = printed(block)
    assert len(shown) >= 5
    ours = printed(stdout)
    assert {label: ours[label] for label in shown} == shown
