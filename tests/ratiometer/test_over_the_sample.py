"""The stock-market calculator out of the box over the sample market: its
default benchmark and daily values dated either way. Run in a child
interpreter, so the research module and the calendars are made over the
sample market whatever this process imported before."""
import json
import os
import subprocess
import sys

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


def test_default_benchmark_and_both_date_spellings(sample_info_path, tmp_path):
    # The child imports what this process imports: the installed package, or a
    # checkout named on the path (made absolute, as the child runs elsewhere).
    env = dict(os.environ, CORVANE_INFO_PATH=str(sample_info_path))
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=300, env=env,
                          cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    plain, dashed = out["%Y%m%d"], out["%Y-%m-%d"]
    assert plain[:3] == [[True, "load ok"], True, ["000300.SH"]]
    measures = plain[3]
    assert measures["annual_yield"] != 0.0 and measures["volatility"] > 0.0 and measures["beta"] is not None
    assert dashed == plain
