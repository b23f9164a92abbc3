"""Stand-in for the package's lazy importer."""
import importlib


class LazyImport(object):
    """A module imported on the first attribute read, not before."""

    def __init__(self, name):
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "_module", None)

    def _load(self):
        module = object.__getattribute__(self, "_module")
        if module is None:
            module = importlib.import_module(object.__getattribute__(self, "_name"))
            object.__setattr__(self, "_module", module)
        return module

    def __getattr__(self, attr):
        return getattr(self._load(), attr)

    def __dir__(self):
        return dir(self._load())

    def __repr__(self):
        state = "loaded" if object.__getattribute__(self, "_module") is not None else "not loaded"
        return "<LazyImport %r (%s)>" % (object.__getattribute__(self, "_name"), state)
