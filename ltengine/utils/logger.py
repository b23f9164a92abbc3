"""The framework's loggers, over the standard logging module."""
import logging
import sys

# The run's log levels; the framework's default is "info".
LOG_LEVELS = {"debug": logging.DEBUG, "info": logging.INFO, "warning": logging.WARNING, "warn": logging.WARNING,
              "error": logging.ERROR}


class _Logger(object):
    def __init__(self, name):
        self._log = logging.getLogger(name)

    def debug(self, msg, *args, **kwargs):
        self._log.debug(msg, *args, **kwargs)

    def info(self, msg, *args, **kwargs):
        self._log.info(msg, *args, **kwargs)

    def warning(self, msg, *args, **kwargs):
        self._log.warning(msg, *args, **kwargs)

    warn = warning

    def error(self, msg, *args, **kwargs):
        self._log.error(msg, *args, **kwargs)

    def exception(self, msg, *args, **kwargs):
        self._log.exception(msg, *args, **kwargs)


system_log = _Logger("ltengine.system")
user_log = _Logger("ltengine.user")
user_system_log = _Logger("ltengine.user_system")
basic_system_log = _Logger("ltengine.basic_system")


class _StderrHandler(logging.StreamHandler):
    """Writes to the sys.stderr of the moment, so a replaced stream is followed."""

    def __init__(self):
        logging.Handler.__init__(self)
        self.setFormatter(logging.Formatter("%(levelname)s %(message)s"))

    @property
    def stream(self):
        return sys.stderr


_handler = None


def set_log_level(level):
    """Shows the framework's log lines of ``level`` (a name of LOG_LEVELS)
    and above; when neither the framework's nor the root logger has a
    handler, they go to stderr."""
    global _handler
    try:
        value = LOG_LEVELS[level]
    except (KeyError, TypeError):
        raise ValueError("log level %r is none of %s" % (level, ", ".join(LOG_LEVELS)))
    framework = logging.getLogger("ltengine")
    framework.setLevel(value)
    if _handler is None and not framework.handlers and not logging.getLogger().handlers:
        _handler = _StderrHandler()
        framework.addHandler(_handler)
