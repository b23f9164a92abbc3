"""The framework's loggers, over the standard logging module."""
import logging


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
