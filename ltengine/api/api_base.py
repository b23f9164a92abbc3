"""Base of the strategy API: the wrapper every API function gets."""
import functools

from ltengine.utils import patch_user_exc


def decorate_api_exc(func):
    """Wraps a strategy API function: an error it raises reaches the
    strategy unchanged, marked as raised for the user's code."""

    @functools.wraps(func)
    def api(*args, **kwargs):
        try:
            return func(*args, **kwargs)
        except Exception as exc:
            patch_user_exc(exc)
            raise

    return api
