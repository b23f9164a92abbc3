import math

import pandas as pd
import pytest

from corvane.mod.tradeapi.sdk.protogen.envelmsg import ResponseMeta
from corvane.mod.tradeapi.sdk.utils import NameDict
from corvane.utils.exception import OrderException, TradeException



class Instrument(object):
    def __init__(self, **fields):
        self.__dict__.update(fields)


def ok(data):
    return ResponseMeta(error_code=0, is_last=True), data


def refused(text, code=1):
    return ResponseMeta(error_code=code, error_text=text.encode("utf-8"), is_last=True), None


@pytest.fixture
def desk_cls(instruments):
    from corvane.mod.tradeapi.api.contractdesk import ContractDesk
    from corvane.mod.tradeapi.sdk.pitgate import GatewayClient

    class FakeRpc(GatewayClient):
        """A logged-in futures client without a gateway: replies by method."""

        def __init__(self):
            self.replies = {}
            self.sent = []

        def call_rpc(self, method_name, args={}, stream=False, service_name="rpc.trader.futures"):
            self.sent.append((method_name, dict(args), stream))
            reply = self.replies[method_name]
            if isinstance(reply, Exception):
                raise reply
            return reply

    class Desk(ContractDesk):
        def _connect_rpc(self):
            self._trader_rpc = FakeRpc()

    return Desk


@pytest.fixture
def desk(desk_cls, user):
    return desk_cls("宏源期货", "8800123", "pw")


@pytest.fixture
def lenient(desk_cls, user):
    return desk_cls("宏源期货", "8800123", "pw", ignore_order_exception=True)


# --- order entry --------------------------------------------------------------------

@pytest.mark.parametrize("amount,price,kw,expected", [
    (2, None, {}, {"direction": 1, "order_price_type": 4, "volume_total_original": 2}),
    (2, 0, {}, {"direction": 1, "order_price_type": 4, "volume_total_original": 2}),
    (-3, 10, {}, {"limit_price": 10.0, "direction": 2, "order_price_type": 1, "volume_total_original": 3}),
    (2.7, 3500.5, {}, {"limit_price": 3500.5, "direction": 1, "order_price_type": 1, "volume_total_original": 2}),
    (-1, None, {"comb_hedge_flag": "1", "extra_key": 5},
     {"direction": 2, "order_price_type": 4, "volume_total_original": 1, "comb_hedge_flag": "1", "extra_key": 5}),
])
def test_dry_run_parameters(desk, instruments, amount, price, kw, expected):
    instruments.table["RB2405"] = Instrument(symbol_hq="rb2405")
    got = desk.order("rb2405", amount, price, dry_run=True, **kw)
    full = {"limit_price": None, "direction": None, "order_price_type": None, "volume_total_original": None,
            "instrument_id": "rb2405", "comb_offset_flag": "0", "comb_hedge_flag": "0"}
    full.update(expected)
    if "limit_price" not in expected:
        del full["limit_price"]
    assert got == full and list(got) == list(full)
    assert type(got["volume_total_original"]) is int
    assert instruments.asked == ["RB2405"]
    assert desk._trader_rpc.sent == []


@pytest.mark.parametrize("instrument,sent", [
    (None, "rb2405"), (Instrument(), "rb2405"), (Instrument(symbol_hq=""), "rb2405"),
    (Instrument(symbol_hq="RB2405.SHF"), "RB2405.SHF"),
])
def test_instrument_code(desk, instruments, instrument, sent):
    instruments.table["RB2405"] = instrument
    assert desk.order("rb2405", 1, dry_run=True)["instrument_id"] == sent


@pytest.mark.parametrize("call,direction,flag", [
    (lambda d: d.buy_open("a", -3, 10, dry_run=True), 1, "0"),
    (lambda d: d.sell_open("a", 3, 10, dry_run=True), 2, "0"),
    (lambda d: d.buy_close("a", 3, dry_run=True), 1, "1"),
    (lambda d: d.sell_close("a", 3, close_today=True, dry_run=True), 2, "3"),
    (lambda d: d.sell_close("a", 3, None, True, dry_run=True), 2, "3"),
    (lambda d: d.buy_open("a", 3, direction=2, comb_offset_flag="9", dry_run=True), 2, "9"),
])
def test_wrappers(desk, instruments, call, direction, flag):
    got = call(desk)
    assert (got["direction"], got["comb_offset_flag"], got["volume_total_original"]) == (direction, flag, 3)


@pytest.mark.parametrize("price", [float("inf"), -float("inf"), float("nan")])
def test_price_must_be_finite(desk, lenient, instruments, records, price):
    with pytest.raises(OrderException, match="^委托失败: 价格输入格式错误 %s$" % price):
        desk.order("a", 1, price)
    assert lenient.order("a", 1, price) is None
    assert records.of("corvane.user") == [("ERROR", "委托失败: 价格输入格式错误 %s" % price, None)]
    assert instruments.asked == [] and records.of("corvane.system") == []


@pytest.mark.parametrize("amount", [0, 0.0, 0.5, -0.99])
def test_no_lots_no_order(desk, instruments, records, amount):
    assert desk.order("rb2405", amount, 10) is None
    assert records.of("corvane.user") == [("WARNING", "Symbol rb2405 委托失败: 委托数量不能为0", None)]
    assert desk._trader_rpc.sent == [] and instruments.asked == [] and records.of("corvane.system") == []


class Policy(object):
    calls = []

    def __init__(self, symbol, amount, price):
        Policy.calls.append((symbol, amount, price))
        self.amount, self.price = amount * 2, price + 1

    def get_vary_amount(self):
        return self.amount

    def get_vary_price(self):
        return self.price


def test_order_policy(desk_cls, user, instruments, records):
    Policy.calls = []
    d = desk_cls("b", "a", "p", order_policy=Policy)
    got = d.order("x", 2, 10, dry_run=True)
    assert Policy.calls == [("x", 2, 10)]
    assert (got["volume_total_original"], got["limit_price"]) == (4, 11.0)
    assert desk_cls("b", "a", "p", order_policy=lambda *a: None).order("x", 2, 10, dry_run=True)[
        "volume_total_original"] == 2
    zero = desk_cls("b", "a", "p", order_policy=lambda *a: Policy("x", 0, 1))
    assert zero.order("x", 2, 10) is None
    assert records.of("corvane.user")[-1][1] == "Symbol x 委托失败: 委托数量不能为0"


def test_accepted_order(desk, instruments, records):
    instruments.table["RB2405"] = Instrument(symbol_hq="rb2405")
    desk._trader_rpc.replies["insert_order"] = ok({"order": {"order_no": "N-1"}})
    assert desk.order("rb2405", -2, 3500) == "N-1"
    assert desk._trader_rpc.sent == [("insert_order", {
        "limit_price": 3500.0, "direction": 2, "order_price_type": 1, "volume_total_original": 2,
        "instrument_id": "rb2405", "comb_offset_flag": "0", "comb_hedge_flag": "0"}, False)]
    (lvl, line, _), = records.of("corvane.user")
    assert lvl == "INFO" and line.startswith("Symbol rb2405 已委托, 委托时间 ") and line.endswith(", 委托编号 N-1")
    (lvl, tag, extra), = records.of("corvane.system")
    assert (lvl, tag) == ("INFO", "order_success")
    assert list(extra)[:2] == ["status", "order_id"] and extra["status"] == "success" and extra["order_id"] == "N-1"
    assert extra["instrument_id"] == "rb2405"


def test_accepted_without_order_number(desk, instruments):
    desk._trader_rpc.replies["insert_order"] = ok({"order": {}})
    assert desk.order("a", 1) is None


@pytest.mark.parametrize("text,tail", [("资金不足", "资金不足"), ("", "参数输入有误")])
def test_refused_order(desk, lenient, instruments, records, text, tail):
    for d in (desk, lenient):
        d._trader_rpc.replies["insert_order"] = refused(text)
    assert lenient.order("ag", 1) is None
    assert records.of("corvane.user") == [("ERROR", "Symbol ag 委托失败: " + tail, None)]
    assert records.of("corvane.system") == []
    with pytest.raises(OrderException) as info:
        desk.order("ag", 1)
    assert str(info.value) == "Symbol ag 委托失败: Symbol ag 委托失败: " + tail
    (lvl, tag, extra), = records.of("corvane.system")
    assert (lvl, tag, extra["status"]) == ("ERROR", "order_fail", "fail")
    assert "OrderException: Symbol ag 委托失败: " + tail in extra["reason"]
    # Raised in C, it still reads as a traceback through the method.
    assert extra["reason"].startswith("Traceback (most recent call last):\n")
    assert ", in ContractDesk.order\n" in extra["reason"]


@pytest.mark.parametrize("reply", [ConnectionResetError("gone"), ok({"no order": 1})])
def test_failed_exchange(desk, lenient, instruments, records, reply):
    for d in (desk, lenient):
        d._trader_rpc.replies["insert_order"] = reply
    assert lenient.order("ag", 1) is None
    with pytest.raises(OrderException, match="^Symbol ag 委托失败: "):
        desk.order("ag", 1)
    tags = [(lvl, tag) for lvl, tag, _ in records.of("corvane.system")]
    assert tags == [("ERROR", "order_fail")] * 2
    assert [lvl for lvl, _, _ in records.of("corvane.user")] == ["ERROR"]


def test_errors_before_sending_pass_unchanged(desk, instruments, records, monkeypatch):
    from corvane.mod.tradeapi.api import contractdesk

    def broken(symbol):
        raise LookupError("no such instrument")
    monkeypatch.setattr(contractdesk, "get_security_info", broken)
    with pytest.raises(LookupError):
        desk.order("a", 1)
    with pytest.raises(AttributeError):
        desk.order(123, 1)
    with pytest.raises(TypeError):
        desk.order("a", 1, "10")  # a price that is not a number
    assert records.all == []


# --- queries --------------------------------------------------------------------------------

ASSET = {"available": 1000.5, "curr_margin": 200, "market_value": 9.5, "commission": 1.25, "frozen_cash": 3,
         "position_profit": -7}


def test_portfolio(desk, records):
    desk._trader_rpc.replies["query_asset"] = ok(dict(ASSET))
    got = desk.portfolio
    assert type(got) is NameDict
    assert list(got.items()) == [("available_cash", 1000.5), ("margin", 200), ("market_value", 9.5),
                                 ("total_value", 1200.5), ("transaction_cost", 1.25), ("frozen_cash", 3),
                                 ("pnl", -7)]
    assert desk._trader_rpc.sent == [("query_asset", {}, False)]
    assert records.of("corvane.system") == [("INFO", "portfolio_success", {"status": "success"})]


def test_portfolio_missing_key(desk, records):
    desk._trader_rpc.replies["query_asset"] = ok({"available": 1})
    with pytest.raises(TradeException, match="^账号资金查询失败: .*KeyError: 'curr_margin'"):
        desk.portfolio
    assert [t for _, t, _ in records.of("corvane.system")] == ["portfolio_success", "portfolio_fail"]


@pytest.mark.parametrize("name,method,prefix", [
    ("portfolio", "query_asset", "账号资金查询失败: "), ("positions", "query_position", "账号持仓查询失败: "),
    ("get_tradelogs", "query_trade", "账号成交查询失败: "), ("get_orders", "query_order", "账号委托查询失败: "),
])
@pytest.mark.parametrize("text,shown", [("柜台繁忙", "柜台繁忙"), ("", "参数输入有误")])
def test_refused_queries(desk, records, name, method, prefix, text, shown):
    reply = refused(text)
    desk._trader_rpc.replies[method] = reply if method == "query_asset" else [reply]
    with pytest.raises(TradeException) as info:
        v = getattr(desk, name)
        v() if callable(v) else v
    assert str(info.value).startswith(prefix) and "TradeException: %s%s" % (prefix, shown) in str(info.value)
    (lvl, tag, extra), = records.of("corvane.system")
    assert lvl == "ERROR" and tag.endswith("_fail") and extra == {"status": "fail"}


def test_transport_failure_of_a_query(desk, records):
    desk._trader_rpc.replies["query_trade"] = ConnectionResetError("gone")
    with pytest.raises(TradeException, match="(?s)^账号成交查询失败: Traceback.*ConnectionResetError: gone\n$"):
        desk.get_tradelogs()
    assert [t for _, t, _ in records.of("corvane.system")] == ["tradelogs_fail"]


@pytest.mark.parametrize("name,method", [("positions", "query_position"), ("get_tradelogs", "query_trade"),
                                         ("get_orders", "query_order")])
def test_empty_results(desk, records, name, method):
    desk._trader_rpc.replies[method] = [refused("查询结果为空")]
    v = getattr(desk, name)
    assert (v() if callable(v) else v) in ({}, [])
    (lvl, tag, extra), = records.of("corvane.system")
    assert (lvl, extra) == ("INFO", {"status": "success"}) and tag.endswith("_success")
    assert desk._trader_rpc.sent[0][2] is True


def prow(code, direction, position, cost, **kw):
    row = {"instrument_id": code, "posi_direction": direction, "position": position, "open_volume": 1,
           "close_volume": 0, "today_position": 1, "use_margin": 100.0, "frozen_margin": 0,
           "average_position_cost": cost, "position_profit": 5}
    row.update(kw)
    return ok(row)


def test_positions(desk):
    desk._trader_rpc.replies["query_position"] = [
        prow("rb2405", 2, 3, 3500), refused("结果为空"), prow("RB2405", 3, 2, 3600), prow("ag2406", "2", 1, 5000)]
    table = desk.positions
    assert list(table) == ["RB2405", "AG2406"]
    rb = table["RB2405"]
    assert type(rb) is NameDict and rb.symbol == "RB2405"
    assert list(rb.items()) == [
        ("symbol", "RB2405"), ("amount", 5), ("open_amount", 2), ("close_amount", 0),
        ("long_amount", 3), ("long_today_amount", 1), ("long_margin", 100.0), ("long_frozen_margin", 0),
        ("long_avg_price", 3500), ("long_pnl", 5),
        ("short_amount", 2), ("short_today_amount", 1), ("short_margin", 100.0), ("short_frozen_margin", 0),
        ("short_avg_price", 3600), ("short_pnl", 5)]
    assert "long_amount" not in table["AG2406"] and table["AG2406"]["short_amount"] == 1  # "2" is short


@pytest.mark.parametrize("rows,avg", [
    ([(3, 3500), (1, 3700)], 3550.0),       # weighted by position
    ([(2, 3500), (0, 9999)], 3500.0),
    ([(2, 3500), (-2, 3600)], 3600),        # positions sum to 0: the row's value
    ([(0, 3500)], 3500),
])
def test_average_cost_is_position_weighted(desk, rows, avg):
    desk._trader_rpc.replies["query_position"] = [prow("rb", 2, p, c) for p, c in rows]
    got = desk.positions["RB"]["long_avg_price"]
    assert got == avg and type(got) is type(avg)


def trow(**kw):
    row = {"instrument_id": "rb2405", "order_no": "N-1", "volume": 2, "offset_flag": "0", "direction": 1,
           "price": 3500.0, "trade_date": "20240105", "trade_time": "09:30:01", "commission": 1.5}
    row.update(kw)
    return ok(row)


def test_tradelogs(desk):
    desk._trader_rpc.replies["query_trade"] = [trow(), trow(direction=2, trade_date=20240105), trow(direction=9)]
    logs = desk.get_tradelogs()
    assert [type(r) for r in logs] == [NameDict] * 3
    assert list(logs[0].items()) == [
        ("symbol", "RB2405"), ("secondary_order_id", "N-1"), ("amount", 2), ("offset_flag", "0"), ("side", "BUY"),
        ("trade_price", 3500.0), ("datetime", pd.Timestamp("2024-01-05 09:30:01")), ("commission", 1.5)]
    assert [r.side for r in logs] == ["BUY", "SALE", 9]
    assert logs[1].datetime == pd.Timestamp("2024-01-05 09:30:01")


@pytest.mark.parametrize("date", [None, 0, "", "missing"])
def test_rows_without_a_date_read_the_time_alone(desk, date):
    row = trow(trade_date=date)
    if date == "missing":
        del row[1]["trade_date"]
    desk._trader_rpc.replies["query_trade"] = [row, trow()]
    first, second = desk.get_tradelogs()
    assert first.datetime == pd.Timestamp("09:30:01") and second.datetime == pd.Timestamp("2024-01-05 09:30:01")


def test_unreadable_time_fails_the_query(desk):
    desk._trader_rpc.replies["query_trade"] = [trow(trade_time="soon")]
    with pytest.raises(TradeException, match="^账号成交查询失败: "):
        desk.get_tradelogs()


def orow(no, **kw):
    row = {"instrument_id": "ag2406", "order_no": no, "volume_total_original": 3, "direction": 2,
           "limit_price": 5000.0, "order_price_type": 1, "insert_date": "20240105", "insert_time": "10:00:00",
           "order_status": "3", "volume_traded": 1, "message": "ok"}
    row.update(kw)
    return ok(row)


def test_orders(desk):
    bare = orow("7")
    for k in ("order_price_type", "message", "insert_date"):
        del bare[1][k]
    desk._trader_rpc.replies["query_order"] = [orow("N-1"), orow("N-2", direction=5), bare]
    got = desk.get_orders()
    assert list(got[0].items()) == [
        ("symbol", "AG2406"), ("secondary_order_id", "N-1"), ("amount", 3), ("side", "SALE"), ("price", 5000.0),
        ("price_type", 1), ("datetime", pd.Timestamp("2024-01-05 10:00:00")), ("status", "3"), ("trade_amount", 1),
        ("message", "ok")]
    assert got[1].side == "REDEEM" and (got[2].price_type, got[2].message) == (None, None)
    assert [r.secondary_order_id for r in desk.get_orders("N-2")] == ["N-2"]
    assert desk.get_orders(7) == []             # a number does not match the text "7"
    assert len(desk.get_orders(0)) == 3         # a false id filters nothing
    assert desk.secondary_orders() == got


@pytest.mark.parametrize("reply,expected", [({"order": {"order_no": "G-9"}}, "G-9"), ({"order": {}}, "N-1"),
                                            ({"order": {"order_no": ""}}, "N-1")])
def test_cancel(desk, records, reply, expected):
    desk._trader_rpc.replies["cancel_order"] = ok(reply)
    got = desk.cancel_order("N-1")
    assert type(got) is NameDict and dict(got) == {"order_id": expected}
    assert desk._trader_rpc.sent == [("cancel_order", {"order_no": "N-1"}, False)]
    (_, line, _), = records.of("corvane.user")
    assert line.startswith("Order %s 撤单成功, 撤单时间 " % expected)
    assert records.of("corvane.system") == [("INFO", "cancel_success", {"status": "success", "order_no": "N-1"})]


def test_refused_cancel(desk, records):
    desk._trader_rpc.replies["cancel_order"] = refused("已成交")
    with pytest.raises(TradeException, match="^撤单失败: ") as info:
        desk.cancel_order("N-1")
    assert "已成交" in str(info.value)
    assert records.of("corvane.system") == [("ERROR", "cancel_fail", {"status": "fail", "order_no": "N-1"})]


def test_module_surface(instruments):
    from corvane.mod.tradeapi.api import contractdesk, dealdesk
    assert contractdesk.__all__ == ["ContractDesk"]
    assert [(m.name, m.value) for m in contractdesk.SIDE] == [("BUY", 1), ("SALE", 2), ("PURCHASE", 4),
                                                              ("REDEEM", 5)]
    assert contractdesk.ContractDesk.SIDE is contractdesk.SIDE and contractdesk.SIDE is not dealdesk.SIDE
    assert contractdesk.SIDE.revert(2) == "SALE" and contractdesk.SIDE.revert(0) == 0
    assert issubclass(contractdesk.ContractDesk, dealdesk.TradeAPI)


# --- error paths keep no memory -----------------------------------------------------

def _blocks_per_step(step, n):
    import gc
    import sys
    for _ in range(n // 5):
        step()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(n):
        step()
    gc.collect()
    return (sys.getallocatedblocks() - before) / n


@pytest.mark.parametrize("failure", ["refused", "transport"])
def test_failing_orders_and_queries_keep_no_memory(lenient, desk, instruments, monkeypatch, failure):
    from corvane.mod.tradeapi.api import contractdesk
    from corvane.utils import logger
    for lg in (logger.user_log, logger.system_log):
        monkeypatch.setattr(lg, "_write", lambda *a, **k: None)
    monkeypatch.setattr(contractdesk, "get_security_info", lambda symbol: None)  # one that keeps no record

    class Rpc(type(desk._trader_rpc)):
        def call_rpc(self, method_name, args={}, stream=False, service_name="rpc.trader.futures"):
            if failure == "transport":
                raise ConnectionResetError("gone")  # a new one each time: a re-raised one grows its traceback
            return refused("柜台繁忙")

    lenient._trader_rpc = Rpc()
    desk._trader_rpc = Rpc()

    def order():
        assert lenient.order("ag", 1) is None

    def query():
        with pytest.raises(TradeException):
            desk.portfolio

    for step in (order, query):
        assert _blocks_per_step(step, 3000) < 0.05, step.__name__
