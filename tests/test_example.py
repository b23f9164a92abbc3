"""The main job runs to its end over the sample market, which it writes into
an empty local data folder first."""
import os
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "run_sample.py"


def test_example_runs(tmp_path):
    env = dict(os.environ, CORVANE_INFO_PATH=str(tmp_path))
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    assert "trading_dates.bcolz: 844 trading days" in done.stdout and "daily: 16 instruments" in done.stdout
    assert (tmp_path / "stock" / "instruments.pk").is_file()
    assert "Sample run, 5 days:" in done.stdout
    assert "positions: {'000001.XSHE': 500, '600000.XSHG': 2000}" in done.stdout
    assert "600000.XSHG close 17.61 (limits 17.61 / 14.41)" in done.stdout  # a limit-up day
    # today's quotes: the 09:30 bar is dropped, the rest repaired against the last close 18.20
    assert "6 minute bars served, 5 appended to 3 daily bars" in done.stdout
    assert "2024-07-01 09:31:00  18.22  18.25   18.2  18.24    20000.0      20.02     16.38       18.2" in done.stdout
