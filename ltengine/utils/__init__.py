"""Small helpers of the framework."""
import itertools
import math

# One counter for the process: an iterator made again (after exhaustion or a
# new run) keeps counting, so ids never repeat within a process.
_ids = itertools.count(1)


def id_gen():
    """Iterator of ids unique in this process."""
    return iter(_ids.__next__, None)


def merge_dicts(*dict_args):
    result = {}
    for d in dict_args:
        result.update(d)
    return result


def is_valid_price(price):
    """False for NaN and for prices that are not positive."""
    try:
        return not math.isnan(price) and price > 0
    except TypeError:
        return False


def patch_user_exc(exc, force=False):
    """Mark an exception as raised for the user's code; returns it."""
    if force or not getattr(exc, "_user_exc", False):
        exc._user_exc = True
    return exc
