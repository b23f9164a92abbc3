"""Stock constants: the column lists, the futures codes and the stock
POSITION_EFFECT, and how it meets the framework's enumeration."""
import enum
import pickle
import textwrap

import pytest

import ltengine.const
from corvane.mod.stock.utils import const

STOCK_DAILY = ["trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit",
               "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover", "is_st"]
STOCK_MINUTE = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor",
                "is_paused"]
STOCK_TICK = ["trade_date", "latest", "volume", "turnover", "quote_rate", "amp_rate", "prev_close", "high_limit",
              "low_limit", "is_paused", "factor", "turnover_rate"]
REPO = ["trade_date", "open", "high", "low", "close", "volume", "quote_rate", "factor", "prev_close", "turnover"]

LISTS = [
    ("FUTURES_INDEX_SYMBOL", []),
    ("FUTURES_DAILY_FIELDS",
     ["trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume", "turnover", "change",
      "change1", "quote_rate", "open_interest", "avg_price", "settle", "prev_settle", "pos_change", "amp_rate",
      "prev_close", "main_contract", "buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today",
      "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"]),
    ("FUTURES_MINUTE_FIELDS",
     ["trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size", "in_size", "deal_cnt",
      "open_interest"]),
    ("STOCK_DAILY_FIELDS", STOCK_DAILY),
    ("STOCK_MINUTE_FIELDS", STOCK_MINUTE),
    ("STOCK_TICK_FIELDS", STOCK_TICK),
    ("FUND_DAILY_FIELDS", STOCK_DAILY[:16]),
    ("FUND_MINUTE_FIELDS", STOCK_MINUTE),
    ("FUND_TICK_FIELDS", STOCK_TICK),
    ("CLOSE_TODAY_CODE", ["IF", "IC", "IH", "T", "TF", "TS", "IC", "IH"]),
    ("REPO_DAILY_FIELDS", REPO),
    ("REPO_MINUTE_FIELDS", REPO),
    ("OPTION_DAILY_FIELDS",
     ["date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close", "change", "change1",
      "quote_rate", "volume", "turnover", "delta", "implied_volatility", "exercise_amount"]),
    ("OPTION_MINUTE_FIELDS",
     ["trade_date", "prev_close", "open", "high", "low", "close", "avg_price", "quote_rate", "quote", "volume",
      "volume_num", "turnover"]),
]
LIST_NAMES = [name for name, _ in LISTS]
PE_NAMES = ["OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"]


# --- module namespace and lists ------------------------------------------------

def test_module_names_in_import_order():
    public = [k for k in vars(const) if not k.startswith("__")]
    assert public == ["CustomEnum"] + LIST_NAMES + ["POSITION_EFFECT"]
    assert const.CustomEnum is ltengine.const.CustomEnum


@pytest.mark.parametrize("name,items", LISTS, ids=LIST_NAMES)
def test_list_contents(name, items):
    value = getattr(const, name)
    assert type(value) is list
    assert value == items
    assert all(type(s) is str for s in value)


def test_every_list_is_its_own_object():
    lists = [getattr(const, name) for name in LIST_NAMES]
    assert len({id(x) for x in lists}) == len(lists)


@pytest.mark.parametrize("twin,of", [
    ("FUND_MINUTE_FIELDS", "STOCK_MINUTE_FIELDS"),
    ("FUND_TICK_FIELDS", "STOCK_TICK_FIELDS"),
    ("REPO_MINUTE_FIELDS", "REPO_DAILY_FIELDS"),
])
def test_equal_lists_do_not_share_changes(twin, of):
    a, b = getattr(const, twin), getattr(const, of)
    a.append("extra")
    try:
        assert "extra" not in b
    finally:
        a.pop()
    assert a == b


def test_close_today_codes_repeat_two():
    assert len(const.CLOSE_TODAY_CODE) == 8
    assert set(const.CLOSE_TODAY_CODE) == {"IF", "IC", "IH", "T", "TF", "TS"}


def test_fund_daily_is_stock_daily_without_st_flag():
    assert const.FUND_DAILY_FIELDS == const.STOCK_DAILY_FIELDS[:-1]
    assert const.STOCK_DAILY_FIELDS[-1] == "is_st"
    assert const.FUND_DAILY_FIELDS is not const.STOCK_DAILY_FIELDS


def test_only_option_daily_starts_with_date():
    firsts = {name: getattr(const, name)[0] for name in LIST_NAMES if name.endswith("_FIELDS")}
    assert {n for n, f in firsts.items() if f != "trade_date"} == {"OPTION_DAILY_FIELDS"}
    assert firsts["OPTION_DAILY_FIELDS"] == "date"


# --- POSITION_EFFECT -----------------------------------------------------------

def test_position_effect_is_a_custom_enum():
    pe = const.POSITION_EFFECT
    assert issubclass(pe, ltengine.const.CustomEnum) and issubclass(pe, enum.Enum)
    assert pe.__bases__ == (ltengine.const.CustomEnum,)
    assert type(pe) is type(ltengine.const.CustomEnum)
    assert pe.__name__ == pe.__qualname__ == "POSITION_EFFECT"
    assert pe.__module__ == "corvane.mod.stock.utils.const"


def test_position_effect_members_in_order():
    pe = const.POSITION_EFFECT
    assert [m.name for m in pe] == PE_NAMES
    assert list(pe) == [pe.OPEN, pe.CLOSE, pe.CLOSE_TODAY, pe.CLOSE_ONLY_TODAY]
    assert list(pe.__members__) == PE_NAMES
    assert [m.value for m in pe] == PE_NAMES
    assert pe.CLOSE_ONLY_TODAY.value == "CLOSE_ONLY_TODAY"
    assert pe("CLOSE_TODAY") is pe.CLOSE_TODAY
    assert pe["CLOSE"] is pe.CLOSE


def test_position_effect_has_nothing_more_than_its_members():
    # The same enumeration written as a class statement is the yardstick.
    scope = {"CustomEnum": ltengine.const.CustomEnum}
    exec(textwrap.dedent("""
        class POSITION_EFFECT(CustomEnum):
            OPEN = "OPEN"
            CLOSE = "CLOSE"
            CLOSE_TODAY = "CLOSE_TODAY"
            CLOSE_ONLY_TODAY = "CLOSE_ONLY_TODAY"
    """), scope)
    plain = scope["POSITION_EFFECT"]
    pe = const.POSITION_EFFECT
    assert list(vars(pe)) == list(vars(plain))
    assert pe.__doc__ is None
    assert [k for k in vars(pe) if not k.startswith("_")] == PE_NAMES


def test_position_effect_members_pickle_to_themselves():
    for member in const.POSITION_EFFECT:
        assert pickle.loads(pickle.dumps(member)) is member


@pytest.mark.parametrize("name", ["OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"])
def test_same_named_framework_member_is_equal(name):
    ours = const.POSITION_EFFECT[name]
    theirs = ltengine.const.POSITION_EFFECT[name]
    assert ours == theirs and theirs == ours
    assert not (ours != theirs) and not (theirs != ours)
    assert hash(ours) == hash(theirs)
    assert {theirs: 1}[ours] == 1 and {ours: 1}[theirs] == 1


@pytest.mark.parametrize("ours,theirs", [
    ("OPEN", "CLOSE"),
    ("CLOSE", "CLOSE_TODAY"),
    ("CLOSE_ONLY_TODAY", "CLOSE_TODAY"),
    ("CLOSE_ONLY_TODAY", "OPEN"),
])
def test_differently_named_framework_member_is_not_equal(ours, theirs):
    a, b = const.POSITION_EFFECT[ours], ltengine.const.POSITION_EFFECT[theirs]
    assert a != b and b != a
    assert not (a == b) and not (b == a)


# --- import failures -------------------------------------------------------------

FAILED_IMPORT = """
import json, sys, types
{setup}
out = {{}}
try:
    import corvane.mod.stock.utils.const
except ImportError as e:
    out["error"] = str(e)
out["loaded"] = "corvane.mod.stock.utils.const" in sys.modules
out["attr"] = hasattr(sys.modules.get("corvane.mod.stock.utils"), "const")
# Once the framework is whole again, the module imports as usual.
sys.modules.pop("ltengine.const", None)
import corvane.mod.stock.utils.const as c
out["retry"] = [m.name for m in c.POSITION_EFFECT]
print(json.dumps(out))
"""


@pytest.mark.parametrize("setup,text", [
    ('sys.modules["ltengine.const"] = types.ModuleType("ltengine.const")',
     "cannot import name 'CustomEnum' from 'ltengine.const'"),
    ('sys.modules["ltengine.const"] = None', "import of ltengine.const halted; None in sys.modules"),
], ids=["no_CustomEnum", "no_ltengine_const"])
def test_import_fails_without_framework_enum_base(run_python, setup, text):
    out = run_python(FAILED_IMPORT.format(setup=setup))
    assert out["error"] == text
    assert out["loaded"] is False and out["attr"] is False
    assert out["retry"] == PE_NAMES
