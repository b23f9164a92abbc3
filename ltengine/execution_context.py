"""The execution phase the framework is in."""
import functools
from contextlib import contextmanager

from ltengine.const import EXECUTION_PHASE
from ltengine.utils import patch_user_exc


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

    @staticmethod
    def enforce_phase(*phases):
        """Decorator: the function refuses to run outside the given phases."""

        def decorator(func):
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                phase = ExecutionContext._phase
                if phase not in phases:
                    raise patch_user_exc(RuntimeError(
                        "You cannot call %s when executing %s" % (func.__name__, phase.value)))
                return func(*args, **kwargs)

            return wrapper

        return decorator
