"""Stand-in for the package's trade-API helpers."""


class NameDict(dict):
    """A dictionary whose keys also read as attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value
