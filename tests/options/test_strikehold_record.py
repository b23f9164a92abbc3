"""The option position as a class: module names, members and their texts,
the fields of a new position, the snapshot and the phase-driven price."""
import inspect
import math
import subprocess
import sys

import pytest

from ltengine.model.base_position import BasePosition
from ltengine.utils.repr import property_repr

from corvane.mod.stock.position_model import strikehold
from corvane.mod.stock.position_model.strikehold import StrikeHold

from .conftest import CALENDAR, OPTION, TODAY

PROPERTIES = [
    "symbol", "type", "option_type", "datetime", "contract_multiplier", "strike_price", "transaction_cost",
    "open_orders", "buy_holding_list", "sell_holding_list", "_buy_holding_cost", "_sell_holding_cost", "buy_margin",
    "sell_margin", "margin", "buy_old_quantity", "sell_old_quantity", "buy_today_quantity", "sell_today_quantity",
    "buy_quantity", "sell_quantity", "buy_close_order_quantity", "sell_close_order_quantity",
    "closable_buy_quantity", "closable_sell_quantity", "buy_avg_holding_price", "sell_avg_holding_price",
    "buy_realized_pnl", "sell_realized_pnl", "realtime_daily_pnl", "buy_avg_holding_price_before_settle",
    "sell_avg_holding_price_before_settle", "buy_holding_pnl", "sell_holding_pnl", "buy_daily_pnl",
    "sell_daily_pnl", "buy_pnl", "sell_pnl", "pnl", "buy_avg_open_price", "sell_avg_open_price", "market_value",
    "buy_market_value", "sell_market_value", "last_price", "prev_settle_price", "markup",
]
METHODS = [
    "is_expired", "cal_close_today_amount", "_margin_of", "start_settlement", "end_settlement",
    "start_pre_before_trading", "end_pre_before_trading", "start_before_trading", "end_before_trading",
    "record_holding_price", "update_last_price", "update_settle_price", "_cal_realized_pnl", "_close_holding",
    "apply_trade", "apply_settlement", "apply_exercise", "output_json",
]

DOCS = {
    "transaction_cost": "手续费", "open_orders": "获取未成交的订单",
    "buy_holding_list": "所有买方向的持仓列表", "sell_holding_list": "所有卖方向的持仓列表",
    "_buy_holding_cost": "买方向持仓总值（只在买入和结算时更新）",
    "_sell_holding_cost": "卖方向持仓总值（只在卖出和结算时更新）",
    "buy_margin": "买方向持仓保证金", "sell_margin": "卖方向持仓保证金", "margin": "保证金",
    "buy_old_quantity": "买方向昨仓", "sell_old_quantity": "卖方向昨仓", "buy_today_quantity": "买方向今仓",
    "sell_today_quantity": "卖方向今仓", "buy_quantity": "买方向持仓", "sell_quantity": "卖方向持仓",
    "buy_close_order_quantity": "买方向平仓挂单量", "sell_close_order_quantity": "卖方向平仓挂单量",
    "closable_buy_quantity": "可平买方向持仓", "closable_sell_quantity": "可平卖方向持仓",
    "buy_avg_holding_price": "买方向持仓均价：买方向持仓总值 / 合约乘数 / 买方向持仓",
    "sell_avg_holding_price": "卖方向持仓均价：卖方向持仓总值 / 合约乘数 / 卖方向持仓",
    "buy_realized_pnl": "当日买方向平仓盈亏", "sell_realized_pnl": "当日卖方向平仓盈亏",
    "realtime_daily_pnl": "与daily_pnl不同，结算后会清零",
    "buy_avg_holding_price_before_settle": "用于结算时计算的结算前的买方向开仓均价",
    "sell_avg_holding_price_before_settle": "用于结算时计算的结算前的卖方向开仓均价",
    "buy_holding_pnl": "当日买方向持仓盈亏：(最新价 - 当日买方向持仓均价) * 买方向持仓 * 合约乘数",
    "sell_holding_pnl": "当日卖方向持仓总盈亏：(当日卖方向持仓均价 - 最新价) * 卖方向持仓 * 合约乘数",
    "buy_daily_pnl": "当日买方向盈亏", "sell_daily_pnl": "当日卖方向盈亏",
    "buy_pnl": "买方向累计盈亏", "sell_pnl": "卖方向累计盈亏", "pnl": "[float] 累计盈亏",
    "buy_avg_open_price": "买方向开仓累计平均价格", "sell_avg_open_price": "卖方向开仓累计平均价格",
    "market_value": "仓位市值", "buy_market_value": "买方向持仓市值", "sell_market_value": "卖方向持仓市值",
    "last_price": "最新价格，与原有的取close price作为最新价不同，这里选取每个bar的open price作为最新价\n"
                  "        :return: float",
    "prev_settle_price": "昨日结算价", "markup": "当日涨跌幅",
    "is_expired": "判断合约是否到行权日", "cal_close_today_amount": "计算今日的交易补了昨仓后的差",
    "_margin_of": "获取持仓中合约指定数量金额时的保证金",
    "start_settlement": "开始结算时就要按结算价计算holding_pnl了",
    "end_settlement": "每天开始交易前将持仓的结算状态重置",
    "start_pre_before_trading": "用于在pre_before_trading时获取的最新价为上一交易日的结算价",
    "end_pre_before_trading": "pre_before_trading过后恢复状态",
    "start_before_trading": "用于在before_trading时获取的最新价为上一日的结算价",
    "end_before_trading": "before_trading结束后恢复状态",
    "record_holding_price": "结算前将holding price记录到avg_holding_price_before_settle中",
    "update_last_price": "更新最新价", "update_settle_price": "更新结算价",
    "_cal_realized_pnl": "计算该交易用于平仓的部分的收益", "_close_holding": "根据交易平仓",
    "apply_trade": "实现交易后账户资金等变动，并返回保证金的变动",
    "apply_settlement": "每个交易日结束执行结算，整理并初始化一些持仓，盈亏等数据", "apply_exercise": "行权",
    "output_json": "输出到web展示的字段\n        symbol_ty: 'CUSTOM'代表定制直接字段展示",
}

FIELDS = [
    ("_buy_old_holding_list", []), ("_sell_old_holding_list", []), ("_buy_today_holding_list", []),
    ("_sell_today_holding_list", []), ("_buy_avg_open_price", 0.0), ("_sell_avg_open_price", 0.0),
    ("_buy_transaction_cost", 0.0), ("_sell_transaction_cost", 0.0), ("_history_buy_holding_list", []),
    ("_history_sell_holding_list", []), ("_is_settled", False), ("_is_pre_before_trading", False),
    ("_is_before_trading", False), ("_settle_price", None), ("_buy_realized_pnl_before_settle", 0.0),
    ("_sell_realized_pnl_before_settle", 0.0), ("_buy_realized_pnl", 0.0), ("_sell_realized_pnl", 0.0),
    ("_buy_avg_holding_price_before_settle", 0.0), ("_sell_avg_holding_price_before_settle", 0.0),
    ("_old_buy_pnl", 0.0), ("_old_sell_pnl", 0.0),
]
STATE_KEYS = ["order_book_id", "last_price"] + [name[1:] for name, _ in FIELDS if name != "_settle_price"]


def test_module_names_and_base():
    assert [k for k in vars(strikehold) if not k.startswith("__")] == [
        "SIDE", "DEFAULT_ACCOUNT_TYPE", "BasePosition", "Environment", "property_repr", "POSITION_EFFECT",
        "StrikeHold"]
    assert StrikeHold.__bases__ == (BasePosition,) and StrikeHold.__module__ == strikehold.__name__
    assert StrikeHold.__repr__ is property_repr and StrikeHold.__abandon_properties__ == []


def test_class_body_order_and_kinds():
    members = [k for k in vars(StrikeHold) if k not in ("__module__", "__doc__")]
    assert members == ["__abandon_properties__", "__repr__", "__init__", "get_state", "set_state"] + PROPERTIES + METHODS
    for name in PROPERTIES:
        assert inspect.isdatadescriptor(vars(StrikeHold)[name]), name
    for name in METHODS:
        assert callable(vars(StrikeHold)[name]), name


@pytest.mark.parametrize("name", PROPERTIES + METHODS + ["__init__", "get_state", "set_state"])
def test_documentation_texts(name):
    text = DOCS.get(name)
    assert vars(StrikeHold)[name].__doc__ == (None if text is None else "\n        %s\n        " % text)


@pytest.mark.parametrize("name, params", [
    ("__init__", ["self", "order_book_id"]), ("get_state", ["self"]), ("set_state", ["self", "state"]),
    ("apply_trade", ["self", "trade"]), ("_close_holding", ["self", "trade"]),
    ("_cal_realized_pnl", ["self", "cost_price", "trade_price", "side", "consumed_quantity"]),
    ("_margin_of", ["self", "quantity", "price"]), ("cal_close_today_amount", ["self", "trade_amount", "trade_side"]),
    ("is_expired", ["self"]), ("apply_settlement", ["self"]), ("output_json", ["self"]),
])
def test_signatures(name, params):
    assert list(inspect.signature(getattr(StrikeHold, name)).parameters) == params


def test_new_position_fields(position):
    fields = vars(position)
    assert (fields["_order_book_id"], math.isnan(fields["_last_price"])) == (OPTION, True)
    own = [k for k in fields if k in dict(FIELDS)]
    assert own == [name for name, _ in FIELDS]
    for name, initial in FIELDS:
        value = fields[name]
        if initial is None:
            assert math.isnan(value) and value is position.NaN
        else:
            assert value == initial and type(value) is type(initial), name
    assert fields["_buy_old_holding_list"] is not fields["_sell_old_holding_list"]


@pytest.mark.parametrize("args, kwargs", [((), {}), ((OPTION, OPTION), {}), ((), {"symbol": OPTION})])
def test_constructor_arguments(market, args, kwargs):
    with pytest.raises(TypeError):
        StrikeHold(*args, **kwargs)
    assert StrikeHold(order_book_id=OPTION).symbol == OPTION


def test_subclass_init_runs_through_the_base(market):
    calls = []

    class Traced(BasePosition):
        def __init__(self, order_book_id):
            calls.append(order_book_id)
            super(Traced, self).__init__(order_book_id)

    class Mine(StrikeHold, Traced):
        pass

    p = Mine(OPTION)
    assert calls == [OPTION] and p._buy_today_holding_list == [] and p._order_book_id == OPTION


def test_snapshot_of_a_new_position(position, market):
    market.price_board.prices[OPTION] = 0.25
    state = position.get_state()
    assert list(state) == STATE_KEYS
    assert state["last_price"] == 0.25 and math.isnan(position._last_price)   # the property, not the field
    assert [state[k] for k in STATE_KEYS[2:12] if k.endswith("list")] == [[]] * 6
    assert [state[k] for k in ("is_settled", "is_pre_before_trading", "is_before_trading")] == [False] * 3
    numbers = [k for k in STATE_KEYS[2:] if not k.endswith("list") and not k.startswith("is_")]
    assert len(numbers) == 12 and all(state[k] == 0.0 and type(state[k]) is float for k in numbers)


def test_snapshot_round_trip_and_sharing(position, market, fill):
    market.price_board.prices[OPTION] = 0.4
    position.apply_trade(fill("buy", "OPEN", 0.5, 2, commission=10.0))
    before = dict(vars(position))
    state = position.get_state()
    assert state["buy_today_holding_list"] is position._buy_today_holding_list
    position.set_state(state)
    after = dict(vars(position))
    assert after.pop("_last_price") == 0.4 and math.isnan(before.pop("_last_price"))
    assert after == before    # _settle_price included: untouched
    fresh = StrikeHold(OPTION)
    fresh.set_state(state)
    assert math.isnan(fresh._settle_price)
    state["buy_today_holding_list"].append((0.6, 1))
    assert fresh.buy_quantity == 3 and position.buy_quantity == 3   # both share the snapshot's list


def test_set_state_of_another_contract_fails_before_any_change(position):
    state = dict(order_book_id="10001796", last_price=1.0,
                 buy_avg_open_price=9.0)
    with pytest.raises(AssertionError) as info:
        position.set_state(state)
    assert info.value.args == () and position._buy_avg_open_price == 0.0 and math.isnan(position._last_price)


def test_set_state_missing_key_keeps_the_fields_it_reached(position):
    state = position.get_state()
    state.update(last_price=0.3, buy_old_holding_list=[(0.2, 1)], sell_old_holding_list=[(0.2, 2)])
    del state["buy_today_holding_list"]
    with pytest.raises(KeyError, match="buy_today_holding_list"):
        position.set_state(state)
    assert (position._last_price, position._buy_old_holding_list, position._sell_old_holding_list) == (
        0.3, [(0.2, 1)], [(0.2, 2)])


def test_set_state_skips_the_contract_check_without_assertions():
    code = ("from ltengine.environment import Environment\n"
            "from corvane.mod.stock.position_model.strikehold import StrikeHold\n"
            "Environment()\n"
            "p = StrikeHold('A')\n"
            "state = {'order_book_id': 'B', 'last_price': 1.5}\n"
            "state.update((k, 0.0) for k in %r)\n"
            "p.set_state(state)\n"
            "print(p._last_price, p._order_book_id)\n" % (STATE_KEYS[2:],))
    out = subprocess.run([sys.executable, "-P", "-O", "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1.5", "A"]


# --- the current price by phase ------------------------------------------------------------

NAN = float("nan")
PREV = CALENDAR[0]


@pytest.mark.parametrize("flags, last, settle, expected, source_date", [
    ((), 0.3, 0.4, 0.3, None),                      # trading: the stored price
    ((), NAN, 0.4, "board", None),                  # trading without one: the bar's open
    (("settled",), 0.3, 0.4, 0.4, None),            # settled: today's settlement price once fetched
    (("settled",), 0.3, NAN, "source", TODAY),      # ... else the source's for the calendar date
    (("pre",), 0.3, 0.4, 0.3, None),                # pre-before-trading: the stored price
    (("pre",), NAN, 0.4, "source", PREV),           # ... else the previous day's settlement
    (("before",), 0.3, 0.4, 0.4, None),             # before-trading: the stored settlement price
    (("before",), 0.3, NAN, "source", PREV),
    (("settled", "before"), 0.3, 0.4, 0.4, None),   # the settled state wins
    (("settled", "pre"), 0.3, NAN, "source", TODAY),
    ((), None, 0.4, None, None),                    # None counts as a price
])
def test_last_price_by_phase(position, market, flags, last, settle, expected, source_date):
    market.price_board.prices[OPTION] = 0.55
    market.data_source.settle = {CALENDAR[0]: 0.21, CALENDAR[1]: 0.22}
    position._last_price, position._settle_price = last, settle
    position._is_settled = "settled" in flags
    position._is_pre_before_trading = "pre" in flags
    position._is_before_trading = "before" in flags
    answer = {"board": 0.55, "source": {PREV: 0.21, TODAY: 0.22}.get(source_date)}.get(expected, expected)
    assert position.last_price == answer
    asked = [c for c in market.data_source.log if c[0] == "get_settle_price"]
    assert asked == ([("get_settle_price", OPTION, source_date)] if expected == "source" else [])
    # The previous trading date is asked in both trading-phase branches, whatever they return.
    pre_asked = [c for c in market.data_source.log if c[0] == "get_pre_trade_date"]
    in_phase = ("pre" in flags or "before" in flags) and "settled" not in flags
    assert pre_asked == ([("get_pre_trade_date", TODAY)] if in_phase else [])


def test_last_price_looks_the_instrument_up_at_every_read(position, market, monkeypatch):
    seen = []
    real = type(market).get_instrument
    monkeypatch.setattr(type(market), "get_instrument", lambda self, i: seen.append(i) or real(self, i))
    position._last_price = 0.3
    position.last_price
    position.last_price
    assert seen == [OPTION, OPTION]


def test_last_price_errors_pass_unchanged(position, market):
    market.price_board = None
    with pytest.raises(AttributeError, match="get_open_price"):
        position.get_state()
