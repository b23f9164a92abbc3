"""The caching decorators the data source declares its cached attributes with."""
import pytest

from corvane.mod.loomtide.utils import wrap_utils
from corvane.mod.loomtide.utils.wrap_utils import activedictval, lazy_property, ttllazyval


class Clock(object):
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(wrap_utils.time, "monotonic", c)
    return c


class Holder(object):
    def __init__(self):
        self.made = 0

    @lazy_property
    def once(self):
        self.made += 1
        return [self.made]

    @ttllazyval(28800)
    def renewed(self):
        self.made += 1
        return {"id%d" % self.made: self.made}

    @ttllazyval(28800)
    def other(self):
        return object()

    @activedictval
    def view(self):
        return self.renewed


def test_lazy_property_is_computed_once_per_instance():
    a, b = Holder(), Holder()
    assert a.once is a.once and a.made == 1
    assert b.once == [1] and b.once is not a.once
    assert isinstance(Holder.once, lazy_property)


@pytest.mark.parametrize("age, renewed", [(0, False), (28799.9, False), (28800, True), (90000, True)])
def test_ttllazyval_renews_on_the_first_read_once_old(clock, age, renewed):
    h = Holder()
    first = h.renewed
    clock.now += age
    assert (h.renewed is not first) == renewed
    assert h.renewed is h.renewed


def test_two_ttl_values_are_separate(clock):
    h = Holder()
    h.renewed
    assert h.other is h.other and h.made == 1


def test_activedictval_follows_the_renewed_mapping(clock):
    h = Holder()
    view = h.view
    assert view is h.view
    assert view.get("id1") == 1 and view.get("id2") is None and "id1" in view and len(view) == 1
    clock.now += 28800
    assert view.get("id1") is None and view["id2"] == 2 and list(view) == ["id2"]
    with pytest.raises(KeyError):
        view["id1"]


@pytest.mark.parametrize("ttl", [-1, float("nan"), "8h", None])
def test_ttl_must_be_a_number_of_seconds(ttl):
    with pytest.raises(ValueError):
        ttllazyval(ttl)
