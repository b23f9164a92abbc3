"""Checks of strategy API arguments."""
from ltengine.environment import Environment
from ltengine.utils import patch_user_exc


class InvalidArgument(ValueError):
    """A strategy API function was given an unusable argument."""


class ArgumentChecker(object):
    def __init__(self, arg_name):
        self._arg_name = arg_name

    def _is_valid_instrument(self, func_name, value):
        instrument = None
        if isinstance(value, str):
            instrument = Environment.get_instance().get_instrument(value)
        if instrument is None:
            raise patch_user_exc(InvalidArgument(
                "function {}: invalid {} argument, expect a valid instrument/order_book_id/symbol, "
                "got {!r} (type: {})".format(func_name, self._arg_name, value, type(value))))
        return instrument


def verify_that(arg_name):
    return ArgumentChecker(arg_name)
