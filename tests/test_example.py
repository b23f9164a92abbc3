"""The main job runs to its end on the bundled sample data."""
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "run_sample.py"


def test_example_runs():
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "Sample run, 5 days:" in done.stdout
    assert "positions: {'000001.XSHE': 500, '600000.XSHG': 2000}" in done.stdout
