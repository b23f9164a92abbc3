"""Stand-in for the package's caching decorators.

Each decorator turns a getter into an attribute that is read, never called.
Values are kept per instance, in the instance's ``__dict__``, so they work
on classes built in C that give their instances a ``__dict__``.
"""
import copy
import functools
import time
from collections.abc import Mapping

__all__ = ["lazy_property", "ttllazyval", "activedictval", "copy_val", "retry_on_result"]


class lazy_property(object):
    """Computed on the first read of each instance, then held for the life of
    the instance (stored under the attribute's own name, so later reads
    never reach the descriptor)."""

    def __init__(self, getter):
        self.getter = getter
        self.name = getter.__name__
        self.__doc__ = getter.__doc__

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        value = self.getter(instance)
        instance.__dict__[self.name] = value
        return value


class _TTLValue(object):
    __slots__ = ("getter", "ttl", "name", "key", "__doc__")

    def __init__(self, getter, ttl):
        self.getter = getter
        self.ttl = ttl
        self.name = getter.__name__
        self.key = "_ttllazyval_" + self.name
        self.__doc__ = getter.__doc__

    def __set_name__(self, owner, name):
        self.name = name
        self.key = "_ttllazyval_" + name

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        held = instance.__dict__.get(self.key)
        now = time.monotonic()
        if held is not None and now - held[1] < self.ttl:
            return held[0]
        value = self.getter(instance)
        instance.__dict__[self.key] = (value, now)
        return value

    def __set__(self, instance, value):
        instance.__dict__[self.key] = (value, time.monotonic())

    def __delete__(self, instance):
        instance.__dict__.pop(self.key, None)


def ttllazyval(ttl):
    """``@ttllazyval(seconds)``: computed on the first read, and again on the
    first read once the held value is ``seconds`` old."""
    if not isinstance(ttl, (int, float)) or ttl != ttl or ttl < 0:
        raise ValueError("ttllazyval needs a non-negative number of seconds, not %r" % (ttl,))

    def decorate(getter):
        return _TTLValue(getter, ttl)

    return decorate


class ActiveDict(Mapping):
    """A read-only mapping that follows its getter: every access asks the
    getter of its instance for the current mapping, so a holder of this
    object sees each renewal of the mapping behind it."""

    __slots__ = ("_instance", "_getter")

    def __init__(self, instance, getter):
        self._instance = instance
        self._getter = getter

    def current(self):
        return self._getter(self._instance)

    def get(self, key, default=None):
        return self._getter(self._instance).get(key, default)

    def __getitem__(self, key):
        return self._getter(self._instance)[key]

    def __contains__(self, key):
        return key in self._getter(self._instance)

    def __iter__(self):
        return iter(self._getter(self._instance))

    def __len__(self):
        return len(self._getter(self._instance))

    def keys(self):
        return self._getter(self._instance).keys()

    def values(self):
        return self._getter(self._instance).values()

    def items(self):
        return self._getter(self._instance).items()

    def __repr__(self):
        return "ActiveDict(%r)" % (self._getter(self._instance),)


class activedictval(object):
    """The getter's mapping as a live view (``ActiveDict``), made on the
    first read of each instance and then held under the attribute's name;
    ``get`` of an absent key gives None."""

    def __init__(self, getter):
        self.getter = getter
        self.name = getter.__name__
        self.__doc__ = getter.__doc__

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        view = instance.__dict__[self.name] = ActiveDict(instance, self.getter)
        return view


def copy_val(func):
    """Every call hands the caller its own copy of what `func` returns, so a
    cached result cannot be changed through a value given out."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return copy.copy(func(*args, **kwargs))

    return wrapper


def retry_on_result(except_result=None, except_return=None, tries=2, logger=None):
    """Calls the function again, up to ``tries`` calls in all, while its
    result equals ``except_result``; when every call gave that result, logs
    a warning through ``logger`` (when given) and returns ``except_return``."""
    if not isinstance(tries, int) or tries < 1:
        raise ValueError("retry_on_result needs at least one try, not %r" % (tries,))

    def decorate(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            for _ in range(tries):
                result = func(*args, **kwargs)
                if not (result is except_result or _equal(result, except_result)):
                    return result
            if logger is not None:
                logger.warn("%s: %d次调用均失败" % (getattr(func, "__name__", func), tries))
            return except_return

        return wrapper

    return decorate


def _equal(a, b):
    try:
        return bool(a == b)
    except Exception:
        return False
