"""Stand-in for the package's recorder: where a run streams its progress,
trades, user records and log lines.

``in_log`` keeps structured messages, ``log`` keeps text lines. Both keep a
deep copy of what they are handed, taken before ``info`` returns: senders
may change a message (its trade list, say) after sending it.
"""
import copy
import logging


class InLog(object):
    """Structured messages: each kept as {"type", "datetime", "message"}."""

    def __init__(self, name="corvane.recorder.in_log"):
        self._log = logging.getLogger(name)
        self.records = []

    def info(self, message, type=None, datetime=None):
        entry = {"type": type, "datetime": datetime, "message": copy.deepcopy(message)}
        self.records.append(entry)
        self._log.debug("%s %s", type or "DATA", datetime or "")

    def clear(self):
        del self.records[:]


class TextLog(object):
    """Text lines, called like the framework's loggers: (msg, *args)."""

    def __init__(self, name="corvane.recorder.log"):
        self._log = logging.getLogger(name)
        self.records = []

    def _keep(self, level, msg, args):
        text = msg % args if args else msg
        self.records.append((level, text if isinstance(text, str) else str(text)))
        self._log.log(getattr(logging, level.upper()), "%s", text)

    def info(self, msg, *args, **kwargs):
        self._keep("info", msg, args)

    def warn(self, msg, *args, **kwargs):
        self._keep("warning", msg, args)

    warning = warn

    def error(self, msg, *args, **kwargs):
        self._keep("error", msg, args)

    def set_limited(self, level, is_limit=True):
        """Keep only lines from ``level`` ("info", "warn", "error") up while
        ``is_limit`` holds; the last call is kept as ``limited``."""
        self.limited = (level, is_limit)
        names = {"info": logging.INFO, "warn": logging.WARNING, "error": logging.ERROR}
        self._log.setLevel(names[level] if is_limit else logging.NOTSET)

    def texts(self, level=None):
        return [t for lv, t in self.records if level is None or lv == level]

    def clear(self):
        del self.records[:]


in_log = InLog()
log = TextLog()
