"""The calculator's speed script measures the built module or nothing: a
module it needs that fails to import stops it."""
import os
import pathlib
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent

CHECK = """
import sys
sys.modules["corvane.mod.loomtide.research.studydesk"] = None   # its import fails
import bench_ratiometer
try:
    bench_ratiometer.native_module()
except ImportError:
    print("stopped")
else:
    print("loaded")
"""


def test_an_import_error_stops_the_script(tmp_path):
    paths = [str(REPO / "bench")] + ([] if os.environ.get("CORVANE_TEST_INSTALLED") else [str(REPO)])
    paths += [p for p in [os.environ.get("PYTHONPATH")] if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    done = subprocess.run([sys.executable, "-c", CHECK], cwd=str(tmp_path), env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == "stopped"
