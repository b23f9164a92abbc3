"""The analyser's daily records over the package's own accounts and
positions: stock holdings, futures holdings and option positions."""
import datetime
import math

import pytest

from ltengine.const import DEFAULT_ACCOUNT_TYPE, SIDE
from ltengine.data.base_data_source import BaseDataSource
from ltengine.model import Positions

from corvane.mod.stock.data.data_proxy import DataProxy
from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument

from support.result_env import Portfolio

OPTION, STOCK_ID, FUTURE_ID = "10001795", "000001.XSHE", "IF2401"
TODAY = datetime.datetime(2024, 1, 3, 10, 30)
CALENDAR = [datetime.datetime(2024, 1, d) for d in (2, 3, 4)]


class Source(BaseDataSource):
    def __init__(self, instruments):
        self._instruments_dict = {i.order_book_id: i for i in instruments}

    def get_pre_trade_date(self, date):
        earlier = [d for d in CALENDAR if d < datetime.datetime(date.year, date.month, date.day)]
        return earlier[-1] if earlier else None

    def get_settle_price(self, instrument, date):
        return math.nan

    def get_pre_settle_price(self, instrument, date):
        return math.nan


class Board(object):
    def get_open_price(self, order_book_id):
        return math.nan

    def get_last_price(self, order_book_id):
        return {STOCK_ID: 11.0, FUTURE_ID: 3500.0}.get(order_book_id, math.nan)


class Broker(object):
    def get_open_orders(self, order_book_id=None):
        return []


@pytest.fixture
def market(env):
    instruments = [
        Instrument({"order_book_id": OPTION, "symbol": "50ETF购1月2500", "enum_type": INSTRUMENT_TYPE.OPTION,
                    "contract_multiplier": 100, "strike_price": 2.5, "option_type": "C",
                    "expiry_date": datetime.datetime(2024, 1, 24)}),
        Instrument({"order_book_id": "10001796", "symbol": "50ETF购1月2600", "enum_type": INSTRUMENT_TYPE.OPTION,
                    "contract_multiplier": 100, "strike_price": 2.6, "option_type": "C",
                    "expiry_date": datetime.datetime(2024, 1, 24)}),
        Instrument({"order_book_id": STOCK_ID, "symbol": "平安银行", "enum_type": INSTRUMENT_TYPE.CS}),
        Instrument({"order_book_id": FUTURE_ID, "symbol": "IF2401", "enum_type": INSTRUMENT_TYPE.FUTURE,
                    "contract_multiplier": 300}),
    ]
    env.data_source = Source(instruments)
    env.data_proxy = DataProxy(env.data_source)
    env.price_board = Board()
    env.broker = Broker()
    env.calendar_dt = env.trading_dt = TODAY
    return env


def option_trade(side, price, quantity):
    from corvane.mod.stock.trade import Trade
    from corvane.mod.stock.utils.const import POSITION_EFFECT
    return Trade.__from_create__(1, price, quantity, SIDE.BUY if side == "buy" else SIDE.SELL,
                                 POSITION_EFFECT.OPEN, OPTION)


@pytest.fixture
def accounts(market):
    from corvane.mod.stock.account_model.future_account import FutureAccount
    from corvane.mod.stock.account_model.option_account import OptionAccount
    from corvane.mod.stock.account_model.stock_account import StockAccount
    from corvane.mod.stock.position_model.future_position import FuturePosition
    from corvane.mod.stock.position_model.stock_position import StockPosition
    from corvane.mod.stock.position_model.strikehold import StrikeHold

    stock = StockAccount(100000.0, Positions(StockPosition))
    held = stock.positions.get_or_create(STOCK_ID)
    held._quantity, held._avg_price = 100, 10.0
    future = FutureAccount(200000.0, Positions(FuturePosition))
    contract = future.positions.get_or_create(FUTURE_ID)
    contract._quantity, contract._avg_price = 1, 3490.0
    option = OptionAccount(50000.0, Positions(StrikeHold))
    hold = option.positions.get_or_create(OPTION)
    hold._last_price = 0.5
    hold.apply_trade(option_trade("buy", 0.25, 2))
    hold.apply_trade(option_trade("sell", 0.5, 1))
    option.positions.get_or_create("10001796")  # holds nothing: no rows
    names = DEFAULT_ACCOUNT_TYPE
    return {names.STOCK.name: stock, names.FUTURE.name: future, names.OPTION.name: option}


def test_daily_records_over_the_package_accounts(kit, market, accounts):
    from corvane.mod.analyser.mod import AnalyserMod
    mod = AnalyserMod()
    mod._env = market
    market.portfolio = Portfolio(accounts)
    day = datetime.date(2024, 1, 3)
    mod._collect_daily(None, day)

    (stock_row,) = mod._positions["STOCK"]
    assert stock_row == {"order_book_id": STOCK_ID, "quantity": 100, "avg_price": 10.0, "last_price": 11.0,
                         "market_value": 1100.0, "symbol": "平安银行", "date": day}
    (future_row,) = mod._positions["FUTURE"]
    assert future_row["market_value"] == 3500.0 * 300 and future_row["symbol"] == "IF2401"
    long_row, short_row = mod._positions["OPTION"]
    for row, direction in ((long_row, "LONG"), (short_row, "SHORT")):
        assert list(row)[:11] == ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price",
                                  "pos_amount", "pos_value", "pos_type", "pos_direction", "margin", "markup"]
        assert list(row)[11:] == ["order_book_id", "symbol", "date"]
        assert row["pos_direction"] == direction and row["symbol"] == "50ETF购1月2500" and row["date"] == day

    stock_acc, = mod._sub_accounts["STOCK"]
    assert list(stock_acc) == ["date", "cash", "transaction_cost", "market_value", "total_value",
                               "dividend_receivable"]
    future_acc, = mod._sub_accounts["FUTURE"]
    assert future_acc["holding_pnl"] == pytest.approx(10.0 * 300)
    assert list(future_acc)[5:] == ["holding_pnl", "realized_pnl", "daily_pnl", "margin"]
    option_acc, = mod._sub_accounts["OPTION"]
    assert list(option_acc) == ["date", "cash", "transaction_cost", "market_value", "total_value"]
