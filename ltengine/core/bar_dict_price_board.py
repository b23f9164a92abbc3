"""The base of price boards that answer from the environment's bar dictionary."""
from ltengine.environment import Environment


class BarDictPriceBoard(object):
    """Price boards derive from it: it supplies the run environment as
    ``_env`` and the environment's current bar dictionary as ``_bar_dict``."""

    def __init__(self):
        self._env = Environment.get_instance()

    @property
    def _bar_dict(self):
        # The environment may install a new bar dictionary at any time.
        return self._env.bar_dict
