"""Stand-in for the package's error classes."""


class ContactServerError(Exception):
    """A service answered with a status other than success."""

    def __init__(self, message=None, code=None):
        self.code = code
        super().__init__(message if message is not None else "服务返回状态 %s" % (code,))
