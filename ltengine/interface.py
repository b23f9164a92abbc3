"""Interfaces that the framework's pluggable parts implement."""
import abc


class AbstractMod(abc.ABC):
    """A mod: the framework constructs it without arguments, calls
    ``start_up`` before the run and ``tear_down`` after it."""

    @abc.abstractmethod
    def start_up(self, env, mod_config):
        raise NotImplementedError

    def tear_down(self, code, exception=None):
        pass
