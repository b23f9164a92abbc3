import itertools

import pytest

_counter = itertools.count()


@pytest.fixture
def small_feed(tmp_path_factory, sample_builder, quickfeed_over):
    """``small_feed(instruments, daily, minute=None)``: a QuickFeed of its
    own over that market (instrument records, and bars by order book id)."""

    def make(instruments, daily, minute=None):
        root = tmp_path_factory.mktemp("market%d" % next(_counter))
        sample_builder.write_market(str(root), instruments, daily, minute)
        return quickfeed_over(root)

    return make
