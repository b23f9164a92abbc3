"""The framework's bar map: the bars of the universe at the current time."""
from corvane.mod.stock.bar import BarMap as _BarMap


class BarMap(_BarMap):
    """``BarMap(data_proxy, frequency)``; ``update_dt(dt)`` moves it."""
