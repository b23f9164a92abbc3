import json
import os
import subprocess
import sys

import pytest


@pytest.fixture
def run_python(tmp_path):
    """Runs `code` in a fresh interpreter that sees the same packages as this
    one, and returns what it printed last, read as JSON. Module-level failures
    of extension modules can only be watched in a process of their own."""

    def run(code):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        done = subprocess.run([sys.executable, "-P", "-c", code], cwd=tmp_path, env=env, capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.strip().splitlines()[-1])

    return run
