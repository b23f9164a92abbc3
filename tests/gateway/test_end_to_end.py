"""A futures account driven through every outside service at once: the
platform's trade-API endpoint, the broker list and sites, and a gateway that
keeps a small order book."""
import itertools

import pandas as pd
import pytest

from corvane.utils.exception import TradeException
from support.fake_gateway import Refuse, Reply

FUTURES = "rpc.trader.futures"


class Exchange(object):
    """Orders of one investor; a limit buy at or above 3500 fills at once."""

    def __init__(self, gw):
        self.orders = {}
        self.trades = []
        self.numbers = itertools.count(1)
        self.keys = set()
        for method in ("insert_order", "cancel_order", "query_asset", "query_position", "query_trade",
                       "query_order"):
            gw.rpc(FUTURES, method, getattr(self, method))

    def _check(self, args, meta):
        self.keys.add((args.get("investor_key"), meta["channel_key"], meta["service_type"]))

    def insert_order(self, args, meta):
        self._check(args, meta)
        if args["volume_total_original"] > 100:
            raise Refuse(31, "超过最大下单量")
        no = "OS%04d" % next(self.numbers)
        filled = args["order_price_type"] == 1 and args["direction"] == 1 and args["limit_price"] >= 3500
        self.orders[no] = dict(args, order_no=no, status="0" if filled else "3", traded=args[
            "volume_total_original"] if filled else 0)
        if filled:
            self.trades.append({"instrument_id": args["instrument_id"].lower(), "order_no": no,
                                "volume": args["volume_total_original"], "offset_flag": args["comb_offset_flag"],
                                "direction": args["direction"], "price": args["limit_price"],
                                "trade_date": 20240105, "trade_time": "09:3%d:00" % len(self.trades),
                                "commission": 2.5})
        return {"order": {"order_no": no}}

    def cancel_order(self, args, meta):
        self._check(args, meta)
        order = self.orders.get(args["order_no"])
        if order is None or order["status"] != "3":
            raise Refuse(40, "订单不可撤")
        order["status"] = "5"
        return {"order": {"order_no": order["order_no"]}}

    def query_asset(self, args, meta):
        self._check(args, meta)
        return {"available": 100000.0, "curr_margin": 5250.0, "market_value": 0, "commission": 2.5 * len(self.trades),
                "frozen_cash": 0.0, "position_profit": 120.0}

    def query_position(self, args, meta):
        self._check(args, meta)
        rows = [Reply({"instrument_id": t["instrument_id"], "posi_direction": 2, "position": t["volume"],
                       "open_volume": t["volume"], "close_volume": 0, "today_position": t["volume"],
                       "use_margin": 1750.0 * t["volume"], "frozen_margin": 0.0,
                       "average_position_cost": t["price"], "position_profit": 40.0}) for t in self.trades]
        return rows or [Reply(None, 1, "查询结果为空")]

    def query_trade(self, args, meta):
        self._check(args, meta)
        return list(self.trades) or [Reply(None, 1, "查询结果为空")]

    def query_order(self, args, meta):
        self._check(args, meta)
        rows = [{"instrument_id": o["instrument_id"], "order_no": o["order_no"],
                 "volume_total_original": o["volume_total_original"], "direction": o["direction"],
                 "limit_price": o.get("limit_price", 0.0), "order_price_type": o["order_price_type"],
                 "insert_date": "20240105", "insert_time": "09:30:00", "order_status": o["status"],
                 "volume_traded": o["traded"]} for o in self.orders.values()]
        return rows or [Reply(None, 1, "查询结果为空")]


class Instrument(object):
    def __init__(self, symbol_hq):
        self.symbol_hq = symbol_hq


def test_trading_day_through_every_service(broker, instruments, fake_platform, records, user):
    from corvane.mod.tradeapi.api.contractdesk import ContractDesk
    exchange = Exchange(broker)
    instruments.table["RB2405.XSGE"] = Instrument("rb2405")

    desk = ContractDesk("宏源", 8800123, "secret-pw", ignore_order_exception=True)
    assert desk._trader_rpc.qsinfo["qsname"] == "宏源期货"
    assert fake_platform.calls_to("trade_api")

    assert desk.buy_open("rb2405.XSGE", 3, 3500) == "OS0001"        # fills
    assert desk.buy_open("rb2405.XSGE", 1, 3400) == "OS0002"        # rests
    assert desk.sell_close("rb2405.XSGE", 500, 3300) is None          # refused, logged
    assert desk.order("rb2405.XSGE", 0.4, 3500) is None              # no lots: never sent
    assert len(exchange.orders) == 2
    assert {k for k in exchange.keys} == {(123456, "1234", 4)}

    orders = desk.get_orders()
    assert [(o.secondary_order_id, o.side, o.status, o.trade_amount) for o in orders] == [
        ("OS0001", "BUY", "0", 3), ("OS0002", "BUY", "3", 0)]
    assert desk.cancel_order("OS0002") == {"order_id": "OS0002"}
    with pytest.raises(TradeException, match="^撤单失败: .*订单不可撤"):
        desk.cancel_order("OS0001")
    assert [o.status for o in desk.get_orders("OS0002")] == ["5"]

    (trade,) = desk.get_tradelogs()
    assert (trade.symbol, trade.amount, trade.trade_price, trade.datetime) == (
        "RB2405", 3, 3500.0, pd.Timestamp("2024-01-05 09:30:00"))
    positions = desk.positions
    assert list(positions) == ["RB2405"]
    assert (positions["RB2405"].long_amount, positions["RB2405"].long_avg_price) == (3, 3500.0)
    account = desk.portfolio
    assert (account.total_value, account.transaction_cost) == (105250.0, 2.5)

    user_lines = [m for _, m, _ in records.of("corvane.user")]
    assert user_lines[0].startswith("选择券商[宏源期货]") and user_lines[1] == "登录券商[宏源期货]账号[8800123]成功"
    assert "Symbol rb2405.XSGE 委托失败: 超过最大下单量" in user_lines
    tags = [t for _, t, _ in records.of("corvane.system") if t != "gateway_call"]
    assert tags == ["order_success", "order_success", "orders_success", "cancel_success", "cancel_fail",
                    "orders_success", "tradelogs_success", "positions_success", "portfolio_success"]
    assert "secret-pw" not in records.text() + repr(desk) + repr(desk._trader_rpc)
