"""The README's Python examples run as written, over the sample market."""
import os
import pathlib
import pickle
import re
import shutil
import subprocess
import sys

from support.fake_platform import FakePlatform

REPO = pathlib.Path(__file__).resolve().parent.parent


def python_blocks():
    text = (REPO / "README.md").read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```$", text, re.S | re.M)


def test_readme_python_blocks_run_as_written(sample_info_path, tmp_path):
    blocks = python_blocks()
    assert blocks, "the README shows no Python example"
    # The example runs "my_strategy.py" from the working folder: the sample strategy.
    shutil.copy(REPO / "examples" / "ma_cross.py", tmp_path / "my_strategy.py")
    # "out/" is there from the command-line run the README shows just before
    # (the result file goes into an existing folder, as a plain open would).
    (tmp_path / "out").mkdir()
    (tmp_path / "root").mkdir()
    # The login example logs in to a fake platform on the loopback, with the
    # README's own user name and password, and keeps its token in a folder of
    # the test's.
    with FakePlatform(users={"user name": "password"}) as platform:
        env = dict(os.environ, CORVANE_INFO_PATH=str(sample_info_path), CORVANE_URL=platform.url,
                   CORVANE_ROOT_PATH=str(tmp_path / "root"))
        if env.get("PYTHONPATH"):  # a checkout on the path stays on it from another folder
            env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
        for block in blocks:
            done = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True, text=True,
                                  timeout=300, env=env)
            assert done.returncode == 0, done.stderr
        assert platform.calls_to("login"), "the login example did not reach the platform"
    with open(tmp_path / "out" / "result.pkl", "rb") as f:
        summary = pickle.load(f)["summary"]
    assert (summary["strategy_name"], summary["start_date"], summary["end_date"], summary["run_type"]) == (
        "my_strategy", "2024-01-02", "2024-06-28", "BACKTEST")
