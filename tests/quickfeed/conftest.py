import hashlib
import itertools
import pickle

import pytest

_counter = itertools.count()


def _digest(instruments, daily, minute):
    def arrays(bars):
        return sorted((k, str(v.dtype), v.tobytes()) for k, v in (bars or {}).items())

    return hashlib.sha256(pickle.dumps((instruments, arrays(daily), arrays(minute)))).hexdigest()


@pytest.fixture(scope="session")
def _written_markets():
    return {}


@pytest.fixture
def small_feed(tmp_path_factory, sample_builder, quickfeed_over, _written_markets):
    """``small_feed(instruments, daily, minute=None)``: a QuickFeed of its
    own over that market (instrument records, and bars by order book id).
    A market is written once per session; each call reads it afresh."""

    def make(instruments, daily, minute=None):
        key = _digest(instruments, daily, minute)
        root = _written_markets.get(key)
        if root is None:
            root = tmp_path_factory.mktemp("market%d" % next(_counter))
            sample_builder.write_market(str(root), instruments, daily, minute)
            _written_markets[key] = root
        return quickfeed_over(root)

    return make
