import datetime
import json
import os
import subprocess
import sys

import pytest

from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
from ltengine.utils.logger import user_system_log

CALENDAR_DT = datetime.datetime(2024, 1, 2, 21, 5)
TRADING_DT = datetime.datetime(2024, 1, 3, 21, 5)

INSTRUMENTS = {
    "000001.XSHE": Instrument({"order_book_id": "000001.XSHE", "enum_type": INSTRUMENT_TYPE.CS,
                               "contract_multiplier": 1}),
    "IF2401": Instrument({"order_book_id": "IF2401", "enum_type": INSTRUMENT_TYPE.FUTURE,
                          "contract_multiplier": 300}),
    "10006000": Instrument({"order_book_id": "10006000", "enum_type": INSTRUMENT_TYPE.OPTION,
                            "contract_multiplier": 10000}),
}


class FakeDataProxy(object):
    def __init__(self):
        self.asked = []

    def instruments(self, order_book_id):
        self.asked.append(order_book_id)
        return INSTRUMENTS[order_book_id]


class FakeBroker(object):
    RATES = {"long": 0.1, "short": 0.12}

    def __init__(self):
        self.asked = []

    def get_margin_rate(self, order_book_id, direction):
        self.asked.append((order_book_id, direction))
        return self.RATES[direction]


@pytest.fixture
def market(env):
    """The environment with two distinct clocks, a data proxy and a broker."""
    env.calendar_dt = CALENDAR_DT
    env.trading_dt = TRADING_DT
    env.data_proxy = FakeDataProxy()
    env.broker = FakeBroker()
    return env


@pytest.fixture
def warnings(monkeypatch):
    """Every call of user_system_log.warn, as (args, kwargs)."""
    calls = []
    monkeypatch.setattr(user_system_log, "warn", lambda *a, **kw: calls.append((a, kw)), raising=False)
    return calls


@pytest.fixture
def run_python(tmp_path):
    """Runs `code` in a fresh interpreter (with extra interpreter flags such as
    -O) and returns its last printed line, read as JSON: class-level state
    that lives for the process can only be watched from its start."""

    def run(code, *flags):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        done = subprocess.run([sys.executable, *flags, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.strip().splitlines()[-1])

    return run
