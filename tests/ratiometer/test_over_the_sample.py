"""The stock-market calculator out of the box over the sample market: its
default benchmark and daily values dated either way. Run in a child
interpreter, so the research module and the calendars are made over the
sample market whatever this process imported before."""
import json
import os
import pathlib
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent.parent

CHILD = r'''
import json, sys
from corvane.mod.loomtide.research.studydesk import get_price
from corvane.mod.loomtide.modules.qdcelery_utils.RatiometerLT import RatiometerSTOCK

closes = get_price("600036.XSHG", start_date="20230703", end_date="20231229", fields=["close"])["close"]
out = {}
for spelling in ("%Y%m%d", "%Y-%m-%d"):
    calc = RatiometerSTOCK()
    loaded = calc.load("20230703", "20231229")
    values = [(day.strftime(spelling), 1e6 * close / closes.iloc[0]) for day, close in closes.items()]
    flag, result = calc.batchMeasure(values, ["annual_yield", "volatility", "beta"])
    out[spelling] = [list(loaded), flag, calc.index_code_list, result.get("000300.SH")]
json.dump(out, sys.stdout)
'''


def test_default_benchmark_and_both_date_spellings(sample_info_path):
    env = dict(os.environ, CORVANE_INFO_PATH=str(sample_info_path), PYTHONPATH=os.pathsep.join(
        [str(REPO)] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=300, env=env,
                          cwd=str(REPO))
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    plain, dashed = out["%Y%m%d"], out["%Y-%m-%d"]
    assert plain[:3] == [[True, "load ok"], True, ["000300.SH"]]
    measures = plain[3]
    assert measures["annual_yield"] != 0.0 and measures["volatility"] > 0.0 and measures["beta"] is not None
    assert dashed == plain
