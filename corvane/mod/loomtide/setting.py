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
# Seconds the platform client waits on a login or token refresh, connection
# to last byte, before giving up.
LOGIN_TIMEOUT = 10
# The largest platform reply accepted, in bytes: as received, and again after
# each decompression step (transfer encoding, the reply's zlib layer).
PLATFORM_MAX_REPLY_BYTES = 256 * 1024 * 1024
# The largest real-time quote reply the quote requests parse, in bytes.
QUOTE_MAX_REPLY_BYTES = 16 * 1024 * 1024

# Trading gateways. Hosts (with their https:// scheme) of the futures broker
# list and of the gateway-site configuration.
TRADE_QS_INFO_HOST = os.environ.get("CORVANE_TRADE_QS_INFO_HOST", "https://ctp.corvane.com")
TRADE_QS_SITE_HOST = os.environ.get("CORVANE_TRADE_QS_SITE_HOST", "https://futgw.corvane.com")
# The 8-character DES key for trading passwords. It has no built-in value:
# set it here or in the environment variable, which is read at each login.
TRADE_PASSWORD_KEY = None
TRADE_PASSWORD_KEY_ENV = "CORVANE_TRADE_PASSWORD_KEY"
# Seconds the broker-list and site requests wait (connect and each read).
TRADE_HTTP_TIMEOUT = 10
# The largest broker-list or site reply accepted, in bytes, before parsing.
TRADE_HTTP_MAX_REPLY_BYTES = 16 * 1024 * 1024
# Plain http for those requests, to 127.0.0.1 only: for tests.
TRADE_ALLOW_LOOPBACK_HTTP = False
# Gateway sessions: seconds to wait for the gateway, and the largest message
# accepted, as received and once unpacked.
GATEWAY_TIMEOUT = 30
GATEWAY_MAX_MESSAGE_BYTES = 64 * 1024 * 1024

# Address of the stock-screening question service.
QUORVEX_URL = os.environ.get("CORVANE_QUORVEX_URL", "https://quorvex.corvane.com/api/question")
