"""The sample backtest's speed script runs end to end at tiny sizes: both
sides of every run, the check that they agree, the tables and the profile."""
import os
import pathlib
import subprocess
import sys

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "bench" / "bench_backtest.py"


def test_quick_run_over_the_sample(sample_info_path):
    env = dict(os.environ, CORVANE_INFO_PATH=str(sample_info_path))
    done = subprocess.run([sys.executable, "-P", str(SCRIPT), "--quick", "--data", str(sample_info_path)],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "bench_bars.PyBarMap" in out and "stayed native:" in out
    assert "Results identical on both sides" in out
    assert "all runs: native" in out and "by own time" in out
    # Each table row: the bars are the days times the stocks.
    rows = [line.split() for line in out.splitlines() if line.startswith(("10 days", "20 days"))]
    assert rows and all(int(r[5]) == int(r[3]) * int(r[4]) for r in rows)
