"""No call of any extension module crashes the interpreter or ends in
SystemError, however hostile its arguments, receiver or subclass.

Each module is walked in a child interpreter of its own (hostile_child.py),
several at a time; a child that dies by a signal, hangs, or saw a
SystemError fails its module's test with the call that did it. Ordinary
exceptions are the expected answer and are not looked at.
"""
import concurrent.futures
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys

import pytest

from support.deliverables import DELIVERABLES

HERE = pathlib.Path(__file__).resolve().parent
CHILD = HERE / "hostile_child.py"
SEED = 20261219
# Seconds one module's child may run in all (a hang inside one callable is
# caught sooner, by the child's own watchdog).
CHILD_TIMEOUT = 240
TEST = "test_no_hostile_call_crashes"


def _closed_loopback_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there any more: a connect is refused at once
    return port


def child_env(info_path, home):
    url = "http://127.0.0.1:%d" % _closed_loopback_port()
    path = [os.path.abspath(p) for p in sys.path if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path), PYTHONFAULTHANDLER="1", HOME=str(home),
               CORVANE_INFO_PATH=str(info_path), CORVANE_ROOT_PATH=str(home / "root"),
               CORVANE_DATA_PATH=str(home / "data"), CORVANE_URL=url + "/", CORVANE_TRADE_QS_INFO_HOST=url,
               CORVANE_TRADE_QS_SITE_HOST=url, CORVANE_QUORVEX_URL=url + "/api/question",
               # a fixed threshold (glibc otherwise raises it as blocks are freed): blocks this large are
               # always mapped apart and unmapped when freed, so reading one after it is freed faults
               MALLOC_MMAP_THRESHOLD_="131072")
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    return env


def run_child(modname, workdir, env):
    """What became of the child that walked `modname`."""
    workdir.mkdir(parents=True, exist_ok=True)
    outcome = {"module": modname, "returncode": None, "timed_out": False}
    with open(workdir / "stderr", "wb") as err:
        try:
            done = subprocess.run([sys.executable, str(CHILD), modname, str(SEED), str(workdir)], cwd=workdir,
                                  env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                  timeout=CHILD_TIMEOUT)
            outcome["returncode"] = done.returncode
        except subprocess.TimeoutExpired:
            outcome["timed_out"] = True

    def read(name, limit=6000):
        p = workdir / name
        return p.read_text("utf-8", "replace").strip()[-limit:] if p.exists() else ""

    outcome["current"] = read("current")
    outcome["fault"] = read("fault")
    outcome["stderr"] = read("stderr", 800)
    result = read("result.json", 10 ** 7)
    outcome["result"] = json.loads(result) if result else None
    return outcome


def describe(outcome):
    code = outcome["returncode"]
    if outcome["timed_out"]:
        how = "ran past %ds" % CHILD_TIMEOUT
    elif code is not None and code < 0:
        how = "died by %s" % signal.Signals(-code).name
    else:
        how = "ended with status %s" % code
    return "%s: the child %s during\n  %s\n-- faulthandler:\n%s\n-- stderr:\n%s" % (
        outcome["module"], how, outcome["current"], outcome["fault"], outcome["stderr"])


def run_all(modnames, root, env):
    workers = max(1, min(len(os.sched_getaffinity(0)), 4))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {m: pool.submit(run_child, m, root / m, env) for m in modnames}
        return {m: f.result() for m, f in futures.items()}


@pytest.fixture(scope="module")
def outcomes(request, sample_info_path, tmp_path_factory):
    """The children of the modules this session runs, all at once."""
    wanted = [item.callspec.params["modname"] for item in request.session.items
              if getattr(item, "originalname", None) == TEST and hasattr(item, "callspec")]
    root = tmp_path_factory.mktemp("hostile")
    return run_all(wanted, root, child_env(sample_info_path, root / "home"))


@pytest.mark.parametrize("modname", DELIVERABLES)
def test_no_hostile_call_crashes(outcomes, modname):
    outcome = outcomes[modname]
    assert outcome["returncode"] == 0 and outcome["result"] is not None, describe(outcome)
    errors = outcome["result"]["system_errors"]
    assert not errors, "%s: SystemError from\n%s" % (modname, "\n".join(
        "  %s\n    %s" % (e["call"], e["error"]) for e in errors[:20]))
    assert outcome["result"]["calls"] > 0


# --- the harness itself -------------------------------------------------------------

PROBE = '''\
import ctypes


def poke(where):
    """Crashes on a bytearray, gives SystemError on bytes."""
    if type(where) is bytearray:
        ctypes.string_at(0)
    if type(where) is bytes:
        raise SystemError("probe")
'''


@pytest.mark.parametrize("crash", [True, False], ids=["crash", "system-error"])
def test_harness_names_the_call_that_failed(tmp_path, crash):
    """A child that dies names its module, callable and argument, with the
    faulthandler dump; a SystemError is reported with its call."""
    source = PROBE if crash else PROBE.replace("ctypes.string_at(0)", "pass")
    (tmp_path / "probe_mod.py").write_text(source)
    env = dict(child_env(tmp_path, tmp_path / "home"))
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env["PYTHONPATH"]])
    if "ASAN_OPTIONS" in env:  # under the sanitizer: the probe's fault is faulthandler's, not a finding
        env["ASAN_OPTIONS"] += ":handle_segv=0"
    outcome = run_child("probe_mod", tmp_path / "out", env)
    if crash:
        assert outcome["returncode"] == -signal.SIGSEGV
        assert outcome["current"].startswith("probe_mod:poke ") and "bytearray" in outcome["current"]
        assert "Segmentation fault" in outcome["fault"] and "poke" in outcome["fault"]
        assert "died by SIGSEGV" in describe(outcome)
    else:
        assert outcome["returncode"] == 0
        calls = [e["call"] for e in outcome["result"]["system_errors"]]
        assert calls and all(c.startswith("probe_mod:poke ") and "bytes" in c for c in calls)
