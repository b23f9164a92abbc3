"""Settings of the package: where the user's files and the local data live.

Each path is read from its environment variable when this module is first
imported, so a test or a user sets it before anything imports the settings;
modules that need a path read the attribute at the moment the Parts say.
"""
import os

_HOME = os.path.join(os.path.expanduser("~"), ".corvane")

# The user's folder: token file, notices, user files, realtime persistence.
ROOT_PATH = os.environ.get("CORVANE_ROOT_PATH", _HOME)
# Root of the local market data (bar stores, calendar, instruments, query cache).
INFO_PATH = os.environ.get("CORVANE_INFO_PATH", os.path.join(_HOME, "info"))
# Root of the local per-symbol tables.
DATA_PATH = os.environ.get("CORVANE_DATA_PATH", os.path.join(_HOME, "data"))

# Built-in base address of the platform HTTP API; the environment variable
# CORVANE_URL, read by the platform client at import, takes precedence.
PLATFORM_URL = "https://api.corvane.com/sdk/"
# Seconds the platform client waits on a login or token refresh (connect and
# each read) before giving up.
LOGIN_TIMEOUT = 10
