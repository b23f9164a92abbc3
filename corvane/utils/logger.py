"""Stand-in for the package's loggers, over the standard logging module.

`user_log` carries texts for the user; `system_log` carries tagged machine
records: the tag is the message and the details travel as the record's
attribute `extra` (kept whole, so no key can clash with the record's own).
"""
import logging


class _Logger(object):
    def __init__(self, name):
        self._log = logging.getLogger(name)

    def _write(self, level, msg, extra):
        self._log.log(level, msg, extra=None if extra is None else {"extra": extra})

    def debug(self, msg, extra=None):
        self._write(logging.DEBUG, msg, extra)

    def info(self, msg, extra=None):
        self._write(logging.INFO, msg, extra)

    def warn(self, msg, extra=None):
        self._write(logging.WARNING, msg, extra)

    warning = warn

    def error(self, msg, extra=None):
        self._write(logging.ERROR, msg, extra)


user_log = _Logger("corvane.user")
system_log = _Logger("corvane.system")
