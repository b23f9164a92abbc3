"""Speed of one realtime step: 10,000 `run_one` steps with a run entry that
does nothing, for the native RealtimeService against the same step written
in Python (the same configuration, the same calls of the configuration
builder, the paths module and the loggers), in one process, side by side.

    PYTHONPATH=. python3 bench/bench_realtime.py [--steps N] [--repeat N]
"""
import argparse
import gc
import os
import tempfile
import time
import traceback

import pandas as pd

from ltengine.utils.logger import basic_system_log

from corvane.mod.loomtide import setting, simulate
from corvane.mod.loomtide.simulate import SimulateService
from corvane.mod.loomtide.utils import paths
from corvane.mod.realtime.realtime import RealtimeService


class PyRealtimeService(SimulateService):
    """The step in Python, for comparison."""

    def __init__(self, stock_market, frequency, start_time, end_time, name, source_code, capital_base, benchmark,
                 trade_api=None, signal_mode=True):
        SimulateService.__init__(self, stock_market, frequency, start_time, end_time)
        self.name = name
        self.frequency = frequency
        self.source_code = source_code
        self.capital_base = capital_base
        self.benchmark = benchmark
        self.trade_api = trade_api
        self.signal_mode = signal_mode

    @property
    def persist_path(self):
        name = str(self.name)
        if not name or "\0" in name or "/" in name or "\\" in name or ".." in name:
            raise ValueError(name)
        return paths.get_user_path(os.path.join("persist", self.name))

    def run_one(self, dt):
        backtest_id = self.name
        user_id = paths.get_user_id()
        status = "start"
        start = pd.Timestamp.now()
        try:
            basic_system_log.info("start run realtime({0}, {1}, {2})".format(backtest_id, str(dt), user_id))
            path = self.persist_path
            config = {
                "base": {"frequency": self.map_frequncy.get(self.frequency), "start_date": dt, "end_date": dt,
                         "benchmark": self.benchmark, "current_dt": dt, "resume_mode": True, "persist": True,
                         "persist_mode": "on_normal_exit"},
                "extra": {"force_run_init_when_pt_resume": not os.path.exists(path)},
                "mod": {"loomtide": {"enable_streamsink": False},
                        "realtime": {"enabled": True, "persist_path": path, "trade_api": self.trade_api,
                                     "signal_mode": self.signal_mode}},
            }
            config = self.gen_mod_config(config, self.stock_market.lower(), self.capital_base)
            simulate.main.run(config, source_code=self.source_code)
            basic_system_log.info("end run realtime({0}, {1}, {2})".format(backtest_id, str(dt), user_id))
            status = "success"
        except BaseException:
            basic_system_log.info("fail run realtime({0}, {1}, {2})".format(backtest_id, str(dt), user_id))
            basic_system_log.warn(traceback.format_exc())
            status = "fail"
            raise
        finally:
            end = pd.Timestamp.now()
            basic_system_log.info("realtime_run_time_delta", extra={
                "run_delta": (end - dt).total_seconds(), "run_target_dt": str(dt), "run_end_dt": str(end),
                "backtest_id": str(backtest_id), "usetime": (end - start).total_seconds(), "user_id": user_id,
                "market": self.stock_market, "frequency": self.frequency, "status": status})


class NoOpEntry(object):
    def run(self, config, source_code=None):
        return None


def time_steps(service, steps):
    dts = [pd.Timestamp("2024-06-28 04:00:00") + pd.Timedelta(minutes=i % 600) for i in range(steps)]
    gc.collect()
    t0 = time.perf_counter()
    for dt in dts:
        service.run_one(dt)
    return time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=10000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    setting.ROOT_PATH = tempfile.mkdtemp(prefix="bench-realtime-")
    paths.User.user_id = "bench"
    simulate.main = NoOpEntry()
    made = {}
    for label, cls in (("native", RealtimeService), ("python", PyRealtimeService)):
        made[label] = cls("STOCK", "MINUTE", pd.Timedelta("04:00:00"), pd.Timedelta("15:30:00"), "bench", "pass",
                          100000, None)
    best = {label: min(time_steps(s, args.steps) for _ in range(args.repeat)) for label, s in made.items()}
    for label, seconds in best.items():
        print("%-7s %d steps: %.3f s, %.1f us per step" % (label, args.steps, seconds, seconds / args.steps * 1e6))
    print("native / python: %.2f (python is %.2fx the native time)" % (best["native"] / best["python"],
                                                                       best["python"] / best["native"]))
    print("target: under 200 us per step -> %s" % ("met" if best["native"] / args.steps < 2e-4 else "NOT met"))


if __name__ == "__main__":
    main()
