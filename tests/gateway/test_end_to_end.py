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


def test_positions_fed_to_the_broker_bridge(broker, instruments, env, user):
    """The realtime broker bridge over a futures account: orders pass through
    it (with its order policy), its account and positions are the futures
    ones, and a sync is refused, since a futures position record carries no
    cost basis or frozen amount; the run's account is left as it was."""
    import datetime

    from corvane.mod.realtime.brokershim import BrokerShim, OrderPolicy
    from corvane.mod.stock.account_model.stock_account import StockAccount
    from corvane.mod.stock.portfolio import Portfolio
    from corvane.mod.tradeapi.api.contractdesk import ContractDesk
    from ltengine.const import DEFAULT_ACCOUNT_TYPE
    from ltengine.model import BasePosition, Positions

    exchange = Exchange(broker)
    instruments.table["RB2405"] = Instrument("rb2405")
    shim = BrokerShim(ContractDesk("宏源期货", "8800123", "pw", order_policy=OrderPolicy))
    assert shim.order("rb2405", 2, 3600) == "OS0001"
    assert exchange.orders["OS0001"]["volume_total_original"] == 2
    assert (shim.portfolio.available_cash, shim.portfolio.frozen_cash) == (100000.0, 0.0)
    assert dict(shim.positions["RB2405"]) == dict(symbol="RB2405", amount=2, open_amount=2, close_amount=0,
                                                  long_amount=2, long_today_amount=2, long_margin=3500.0,
                                                  long_frozen_margin=0.0, long_avg_price=3600.0, long_pnl=40.0)

    stock = DEFAULT_ACCOUNT_TYPE.STOCK.name
    env.set_account_model(stock, StockAccount)
    env.set_position_model(stock, BasePosition)
    held = Positions(BasePosition)
    held.get_or_create("000001.XSHE")._quantity = 300
    account = StockAccount(5000, held)
    portfolio = Portfolio(datetime.date(2024, 1, 2), 1.0, 1000.0, {stock: account}, False)
    with pytest.raises(AttributeError, match="cost_basis"):
        shim.sync_to_portfolio(portfolio)
    assert (account._total_cash, account._frozen_cash) == (5000, 0)
    assert list(account._positions) == ["000001.XSHE"] and account._positions["000001.XSHE"]._quantity == 300
