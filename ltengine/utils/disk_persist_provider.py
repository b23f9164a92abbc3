"""Saved run states in a folder: one file per key."""
import os


def make_private_dirs(path):
    """Makes ``path`` and each missing folder above it, owner-only."""
    path = os.path.abspath(path)
    missing = []
    while not os.path.isdir(path):
        missing.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    for folder in reversed(missing):
        try:
            os.mkdir(folder, 0o700)
        except FileExistsError:
            if not os.path.isdir(folder):
                raise


class DiskPersistProvider(object):
    """States (bytes) kept as files named after their key in ``path``. The
    folder is made, owner-only, when the first state is stored."""

    def __init__(self, path="./persist/"):
        self._path = path

    def _file(self, key):
        if not key or os.sep in key or (os.altsep and os.altsep in key) or key in (".", ".."):
            raise ValueError("not a state key: %r" % (key,))
        return os.path.join(self._path, key)

    def store(self, key, value):
        target = self._file(key)   # a bad key is refused before any folder is made
        make_private_dirs(self._path)
        # Written aside and moved into place, so a crash never leaves half a state.
        temp = target + ".tmp"
        with open(temp, "wb") as f:
            f.write(value)
        os.replace(temp, target)

    def load(self, key, large_file=False):
        """The state saved under ``key``, or None."""
        try:
            with open(self._file(key), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None
