"""Stand-in for the package's factor-analysis module."""
from corvane.mod.loomtide.utils.lazy_import import LazyImport


class SFactorAlphalens(object):
    """The research module's handle on alphalens, which loads on first use."""

    def __init__(self):
        self.alphalens = LazyImport("alphalens")


alpha_obj = SFactorAlphalens()
