"""The execution phase the framework is in."""
from contextlib import contextmanager

from ltengine.const import EXECUTION_PHASE


class ExecutionContext(object):
    _phase = EXECUTION_PHASE.GLOBAL

    @staticmethod
    def phase():
        return ExecutionContext._phase

    @staticmethod
    @contextmanager
    def in_phase(phase):
        previous, ExecutionContext._phase = ExecutionContext._phase, phase
        try:
            yield
        finally:
            ExecutionContext._phase = previous
