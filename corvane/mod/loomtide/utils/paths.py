"""Stand-in for the package's user paths."""
import os

from corvane.mod.loomtide import setting


class UseDir(object):
    """Works in ``path`` (the user's folder by default, created when
    missing) for the length of a ``with`` block; the previous working folder
    comes back on leaving, also when the block raised. Exceptions are never
    swallowed."""

    def __init__(self, path=None):
        self._path = path
        self._previous = None

    def __enter__(self):
        path = self._path if self._path is not None else setting.ROOT_PATH
        os.makedirs(path, exist_ok=True)
        self._previous = os.getcwd()
        os.chdir(path)
        return path

    def __exit__(self, exc_type, exc, tb):
        previous, self._previous = self._previous, None
        if previous is not None:
            os.chdir(previous)
        return False


# The folder the process started in.
WORK_DIR = os.getcwd()


class User(object):
    """The current platform user: `user_id` is set by whoever runs on a
    user's behalf; the environment variable CORVANE_USER_ID gives the first."""

    user_id = os.environ.get("CORVANE_USER_ID")


def get_user_id():
    """The current user's id as text."""
    if User.user_id is None:
        raise RuntimeError("当前用户未设置: 请设置 User.user_id 或环境变量 CORVANE_USER_ID")
    return str(User.user_id)


def get_user_path(relative=None):
    """The current user's folder under the settings' root, or a path inside it."""
    user = get_user_id()
    if user in ("", ".", "..") or "/" in user or os.sep in user or "\0" in user:
        raise ValueError("not a usable user id for a folder: %r" % (user,))
    base = os.path.join(setting.ROOT_PATH, "users", user)
    return base if relative is None else os.path.join(base, relative)


def backtest_path(parts):
    """Where the framework's data bundle named by ``parts`` lies
    (["ltengine", bundle]): inside the local market data."""
    return os.path.join(setting.INFO_PATH, *parts)
