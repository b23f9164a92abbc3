"""Stand-in for the package's module reloader."""
import importlib
import sys


def superreload(module, reload=importlib.reload):
    """Reloads ``module`` (a module or its dotted name) and returns the new one."""
    if isinstance(module, str):
        module = sys.modules[module]
    return reload(module)
