"""Timers the speed scripts share. Sides are timed in turn, round after
round, so drift in the machine's speed touches them alike."""
import contextlib
import gc
import time


@contextlib.contextmanager
def collector_off():
    """The cyclic collector is off meanwhile, then as it was."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def best_times(runs, repeat, setup=None, results=None):
    """Best time of each named run; the runs alternate, so drift in the
    machine's speed touches them alike. The collector is off while timing;
    `setup(name)` runs untimed before each run; `results`, a dict, keeps
    each run's last return value."""
    best = dict.fromkeys(runs, float("inf"))
    with collector_off():
        for _ in range(repeat):
            for name, fn in runs.items():
                if setup:
                    setup(name)
                t0 = time.perf_counter()
                if results is None:
                    fn()
                else:
                    results[name] = fn()
                best[name] = min(best[name], time.perf_counter() - t0)
    return best


def best_chunk_times(runs, repeat, args):
    """Best time of each named run on each of `args` (`fn(arg)` runs one
    chunk), as a list per run. The runs alternate chunk by chunk; the
    collector is off while timing."""
    best = {name: [float("inf")] * len(args) for name in runs}
    with collector_off():
        for _ in range(repeat):
            for c, arg in enumerate(args):
                for name, fn in runs.items():
                    t0 = time.perf_counter()
                    fn(arg)
                    best[name][c] = min(best[name][c], time.perf_counter() - t0)
    return best


def timed(fn, *args):
    """Seconds one call of fn(*args) takes."""
    t0 = time.perf_counter()
    fn(*args)
    return time.perf_counter() - t0


def best_of(repeat, *fns):
    """Best time of each function over `repeat` rounds, as a list."""
    best = [None] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t = timed(fn)
            best[i] = t if best[i] is None or t < best[i] else best[i]
    return best
