import collections.abc

import pytest

from ltengine.const import DEFAULT_ACCOUNT_TYPE
from ltengine.environment import Environment
from ltengine.model import BasePosition, Positions

from corvane.mod.stock.portfolio import MixedPositions

STOCK = DEFAULT_ACCOUNT_TYPE.STOCK.name
FUTURE = DEFAULT_ACCOUNT_TYPE.FUTURE.name
OPTION = DEFAULT_ACCOUNT_TYPE.OPTION.name


class Holder(object):
    """An account that is nothing but its positions container."""

    def __init__(self, positions):
        self.positions = positions


def holding(*order_book_ids):
    positions = Positions(BasePosition)
    for order_book_id in order_book_ids:
        positions.get_or_create(order_book_id)._quantity = 100
    return Holder(positions)


class MappingContainer(collections.abc.Mapping):
    """A positions container that is not a dict."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


class ReorderedKeys(Positions):
    """A dict container whose keys() is its own."""

    def keys(self):
        return ["SHADOW"] + list(super(ReorderedKeys, self).keys())


def test_is_a_dict_with_empty_storage(market):
    accounts = {STOCK: holding("000001.XSHE")}
    view = MixedPositions(accounts)
    assert isinstance(view, dict) and view._accounts is accounts
    assert dict.__len__(view) == 0 and list(dict.keys(view)) == []
    with pytest.raises(TypeError):
        MixedPositions()
    with pytest.raises(TypeError):
        MixedPositions(accounts, None)


def test_members_in_namespace_order():
    assert [n for n in vars(MixedPositions) if n not in ("__module__", "__dict__", "__doc__")] == [
        "__init__", "keys", "__iter__", "items", "__len__", "__contains__", "__missing__", "__repr__"]


def test_empty_accounts(market):
    view = MixedPositions({})
    assert view.keys() == [] and len(view) == 0 and not view
    assert list(view) == [] and list(view.items()) == []
    assert repr(view) == "[]" and str(view) == "[]"
    assert "000001.XSHE" not in view
    assert view["000001.XSHE"] is None
    assert market.data_proxy.asked == ["000001.XSHE"]  # the environment was asked all the same


def test_same_id_in_two_accounts(market):
    stock = holding("000001.XSHE", "600000.XSHG")
    future = holding("000001.XSHE")
    view = MixedPositions({FUTURE: future, STOCK: stock})
    assert view.keys() == ["000001.XSHE", "000001.XSHE", "600000.XSHG"]
    assert list(view) == view.keys()
    assert repr(view) == "['000001.XSHE', '000001.XSHE', '600000.XSHG']"
    assert len(view) == 3
    items = list(view.items())
    assert [k for k, _ in items] == ["000001.XSHE", "600000.XSHG"]
    # merge_dicts: the later account's position wins
    assert items[0][1] is stock.positions["000001.XSHE"]
    assert view["000001.XSHE"] is stock.positions["000001.XSHE"]  # the account of the instrument's type


def test_keys_sorted_whatever_the_accounts_order(market):
    view = MixedPositions({OPTION: holding("10004567"), FUTURE: holding("RB2405", "IF2401"),
                           STOCK: holding("600000.XSHG", "000001.XSHE", "510050.XSHG")})
    expected = ["000001.XSHE", "10004567", "510050.XSHG", "600000.XSHG", "IF2401", "RB2405"]
    assert view.keys() == expected and list(view) == expected
    assert [k for k, _ in view.items()] == expected
    assert repr(view) == repr(expected)
    assert view.keys() is not view.keys()


def test_indexing_looks_in_the_account_of_the_type_only(market):
    stock = holding("000001.XSHE")
    view = MixedPositions({STOCK: stock, FUTURE: holding("RB2405")})
    assert view["000001.XSHE"] is stock.positions["000001.XSHE"]
    assert view["10004567"] is None  # no option account: None, no error
    missing = view["600000.XSHG"]  # the container's own answer for an id it does not hold
    assert isinstance(missing, BasePosition) and missing.quantity == 0
    assert "600000.XSHG" not in stock.positions


def test_get_and_values_are_the_plain_dicts(market):
    stock = holding("000001.XSHE")
    view = MixedPositions({STOCK: stock})
    assert view.get("000001.XSHE") is None and view.get("000001.XSHE", 5) == 5
    assert list(view.values()) == []
    assert view["000001.XSHE"] is stock.positions["000001.XSHE"]


def test_accounts_added_later_are_seen(market):
    accounts = {STOCK: holding("600000.XSHG")}
    view = MixedPositions(accounts)
    assert len(view) == 1
    future = holding("IF2401")
    accounts[FUTURE] = future
    assert view.keys() == ["600000.XSHG", "IF2401"] and list(view) == view.keys()
    assert len(view) == 2 and "IF2401" in view and repr(view) == "['600000.XSHG', 'IF2401']"
    assert dict(view.items())["IF2401"] is future.positions["IF2401"]
    assert view["IF2401"] is future.positions["IF2401"]


@pytest.mark.parametrize("make_iter", [iter, lambda v: v.items()])
def test_iterators_are_lazy_and_single_pass(market, make_iter):
    accounts = {STOCK: holding("600000.XSHG")}
    view = MixedPositions(accounts)
    it = make_iter(view)
    accounts[FUTURE] = holding("IF2401")  # before the first key: seen
    first = next(it)
    accounts[OPTION] = holding("10004567")  # after it: not seen by this pass
    rest = list(it)
    keys = [k if isinstance(k, str) else k[0] for k in [first] + rest]
    assert keys == ["600000.XSHG", "IF2401"]
    assert list(it) == []
    assert iter(it) is it
    with pytest.raises(TypeError):
        len(it)


@pytest.mark.parametrize("make_iter", [iter, lambda v: v.items()])
def test_iterator_reads_nothing_before_first_key(market, make_iter):
    view = MixedPositions({STOCK: object()})  # no positions: fails only when read
    it = make_iter(view)
    with pytest.raises(AttributeError):
        next(it)
    assert list(it) == []  # an error ends the iteration, as in a generator


@pytest.mark.parametrize("operation", [
    lambda v: v.keys(), len, list, lambda v: list(v.items()), repr, lambda v: "000001.XSHE" in v,
    lambda v: 1 in v, lambda v: v["000001.XSHE"]])
def test_account_without_positions(market, operation):
    view = MixedPositions({STOCK: object()})
    with pytest.raises(AttributeError):
        operation(view)


def test_indexing_without_environment():
    Environment.del_instance()
    with pytest.raises(AttributeError):
        MixedPositions({})["000001.XSHE"]


# --- membership ------------------------------------------------------------------------------

class StrLike(str):
    pass


class EqualsAll(object):
    __hash__ = None

    def __eq__(self, other):
        return True


MEMBER_CASES = [
    ({STOCK: holding("000001.XSHE"), FUTURE: holding("IF2401")}, ["000001.XSHE", "IF2401", "IF2402", "",
                                                                   StrLike("IF2401"), 1, None, [1], EqualsAll(),
                                                                   b"IF2401"]),
    ({STOCK: Holder({"000001.XSHE": 1}), FUTURE: Holder(MappingContainer({"IF2401": 2}))},
     ["000001.XSHE", "IF2401", "RB2405", 2.5]),
    ({STOCK: Holder(ReorderedKeys(BasePosition))}, ["SHADOW", "000001.XSHE"]),
    ({STOCK: Holder({StrLike("000001.XSHE"): 1, "600000.XSHG": 2})}, ["000001.XSHE", "600000.XSHG", "X"]),
    ({STOCK: Holder({1: "a", 2: "b"}), FUTURE: Holder({3.5: "c"})}, [1, 2.0, 3.5, "1", True]),
    ({STOCK: Holder({}), FUTURE: Holder({})}, ["", 0, None]),
]


@pytest.mark.parametrize("accounts, items", MEMBER_CASES)
def test_membership_is_equality_against_the_key_list(market, accounts, items):
    view = MixedPositions(accounts)
    for item in items:
        expected = any(k == item for k in sorted(view.keys()))
        assert (item in view) is expected, item


@pytest.mark.parametrize("accounts", [
    {STOCK: Holder({"000001.XSHE": 1}), FUTURE: Holder({2: "b"})},
    {STOCK: Holder({"000001.XSHE": 1, None: 2})},
    {STOCK: Holder(MappingContainer({"a": 1})), FUTURE: Holder(MappingContainer({(1,): 2}))},
])
@pytest.mark.parametrize("item", ["000001.XSHE", "missing", 2, None])
def test_membership_raises_what_the_sort_raises(market, accounts, item):
    view = MixedPositions(accounts)
    with pytest.raises(TypeError) as sort_error:
        sorted(k for a in accounts.values() for k in a.positions.keys())
    with pytest.raises(TypeError) as err:
        item in view
    assert str(err.value) == str(sort_error.value)


def test_membership_uses_a_subclass_keys(market):
    class Renamed(MixedPositions):
        def keys(self):
            return ["ONLY"]

    view = Renamed({STOCK: holding("000001.XSHE")})
    assert "ONLY" in view and "000001.XSHE" not in view
    assert list(view) == ["ONLY"] and repr(view) == "['ONLY']"


def test_membership_reads_each_account_in_order(market):
    read = []

    class Watched(object):
        def __init__(self, name, positions):
            self.name, self._positions = name, positions

        @property
        def positions(self):
            read.append(self.name)
            return self._positions

    view = MixedPositions({STOCK: Watched("s", {"000001.XSHE": 1}), FUTURE: Watched("f", {"IF2401": 1})})
    assert "000001.XSHE" in view
    assert read == ["s", "f"]
