"""Data functions of the strategy API: an instrument's past bars, read
through the run's data proxy from the data source's own history."""
import re

from ltengine.api.api_base import decorate_api_exc
from ltengine.environment import Environment
from ltengine.utils import patch_user_exc

# A step and a unit: days or minutes, the bars the data source keeps.
_FREQUENCY = re.compile(r"[1-9][0-9]*[dm]\Z")

__all__ = ["history_bars"]


@decorate_api_exc
def history_bars(order_book_id, bar_count, frequency, fields=None, skip_suspended=False, include_now=False,
                 adjust_type=None, adjust_orig=None):
    """The last ``bar_count`` bars of ``order_book_id`` up to the bar being
    run, at ``frequency`` ("1d", "1m", or a step such as "5m"): the array of
    ``fields`` when it is one name, a structured array of the fields (all
    of them for None) otherwise. The other arguments go to the data
    source's history as they are."""
    if not isinstance(frequency, str) or not _FREQUENCY.match(frequency):
        raise patch_user_exc(ValueError(
            "history_bars(): frequency %r is none of the known ones: \"1d\", \"1m\", or a number of days or "
            "minutes such as \"5d\" or \"5m\"" % (frequency,)))
    env = Environment.get_instance()
    if env.data_proxy.instruments(order_book_id) is None:
        raise patch_user_exc(ValueError("history_bars(): no instrument %r" % (order_book_id,)))
    return env.data_proxy.history_bars(order_book_id, bar_count, frequency, fields, env.calendar_dt,
                                       skip_suspended, include_now, adjust_type, adjust_orig)
