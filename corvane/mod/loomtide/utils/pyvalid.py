"""Stand-in for the package's argument checks: ``accepts`` and ``DateValidator``.

``accepts(spec, ...)`` wraps a function; the n-th rule checks the
n-th parameter, whether it is passed by position or by keyword. A
rule is a type, a tuple of types and allowed values (a value fits
when it is an instance of one of the types or equals one of the values), or
a validator (an object with ``is_valid(value)``). A parameter's own default
and None always fit: a check never refuses what the function itself would
pass. A misfit raises ``ArgumentValidationError`` before the function runs.
"""
import datetime
import functools
import inspect

import numpy as np
import pandas as pd

__all__ = ["accepts", "DateValidator", "ArgumentValidationError"]


class ArgumentValidationError(ValueError):
    """An argument that does not fit its rule."""

    def __init__(self, func_name, param, value, spec):
        self.func_name, self.param, self.value, self.spec = func_name, param, value, spec
        super().__init__("%s() 参数 %s 的值 %r 不符合要求: %s" % (func_name, param, value, _describe(spec)))


class DateValidator(object):
    """Admits what names a day: a text, a date or datetime, a numpy datetime64."""

    TYPES = (str, datetime.date, np.datetime64, pd.Timestamp)

    def is_valid(self, value):
        return isinstance(value, self.TYPES)

    def __repr__(self):
        return "DateValidator()"


def _describe(spec):
    if isinstance(spec, type):
        return spec.__name__
    if isinstance(spec, tuple):
        return "(%s)" % ", ".join(_describe(s) if isinstance(s, type) else repr(s) for s in spec)
    return repr(spec)


def _same(a, b):
    try:
        return bool(a == b)
    except Exception:  # arrays and frames compare element-wise
        return False


def _fits(value, spec):
    if isinstance(spec, type):
        return isinstance(value, spec)
    if isinstance(spec, tuple):
        for s in spec:
            if isinstance(s, type):
                if isinstance(value, s):
                    return True
            elif value is s or (type(value) is type(s) or isinstance(value, (int, float))) and _same(value, s):
                return True
        return False
    return bool(spec.is_valid(value))


def accepts(*specs):
    def decorate(func):
        name = getattr(func, "__name__", repr(func))
        params = [p for p in inspect.signature(func).parameters.values()
                  if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        checks = [(i, p.name, p.default, spec) for i, (p, spec) in enumerate(zip(params, specs))]

        if not checks:
            @functools.wraps(func)
            def unchecked(*args, **kwargs):
                return func(*args, **kwargs)
            return unchecked

        @functools.wraps(func)
        def checked(*args, **kwargs):
            for i, pname, default, spec in checks:
                if i < len(args):
                    value = args[i]
                elif pname in kwargs:
                    value = kwargs[pname]
                else:
                    continue  # left to its default
                if value is None or value is default or (type(value) is type(default) and _same(value, default)):
                    continue
                if not _fits(value, spec):
                    raise ArgumentValidationError(name, pname, value, spec)
            return func(*args, **kwargs)

        return checked

    return decorate
