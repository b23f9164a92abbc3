"""Instances for the hostile-call child, built the way the subsystem tests
build them: ``builders(module)`` maps a class name to (label, build) pairs,
where ``build(cls)`` makes an instance of ``cls`` or of a subclass of it.
Classes whose constructor takes no required argument are also built bare.
"""
import datetime
import inspect


def prepare():
    """A framework environment like the tests' ``env`` fixture, with the
    clocks set and stand-ins for the data proxy and the broker."""
    from ltengine.environment import Environment
    from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
    from support.market import Spy

    def answer(name, *args, **kwargs):
        if name == "instruments":
            return Instrument({"order_book_id": "000001.XSHE", "enum_type": INSTRUMENT_TYPE.CS,
                               "contract_multiplier": 1, "type": "CS"})
        return None

    env = Environment({"base": {"frequency": "1d"}})
    env.calendar_dt = datetime.datetime(2024, 1, 2, 21, 5)
    env.trading_dt = datetime.datetime(2024, 1, 3, 21, 5)
    env.data_proxy = Spy(answer)
    env.broker = Spy(0.1)
    return env


def _stock():
    from corvane.mod.stock.model import INSTRUMENT_TYPE, Instrument
    return Instrument({"order_book_id": "000001.XSHE", "symbol": "平安银行", "type": "CS",
                       "enum_type": INSTRUMENT_TYPE.CS, "contract_multiplier": 1})


def _quote_instrument(enum_name, order_book_id, market, symbol):
    from support.fake_quotes import instrument
    from corvane.mod.stock.model import INSTRUMENT_TYPE
    return instrument(order_book_id, getattr(INSTRUMENT_TYPE, enum_name), market_hq=market, symbol_hq=symbol)


def _windowed(request):
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    return request


def _order(cls):
    from ltengine.const import POSITION_EFFECT, SIDE
    from corvane.mod.stock.order import MarketOrder
    return cls.__from_create__("000001.XSHE", 100, SIDE.BUY, MarketOrder(), POSITION_EFFECT.OPEN)


def _trade(cls):
    from ltengine.const import POSITION_EFFECT, SIDE
    return cls.__from_create__(1, 10.0, 100, SIDE.BUY, POSITION_EFFECT.OPEN, "000001.XSHE", commission=5.0)


def _yardstick(cls):
    from ltengine.model import Positions
    from corvane.mod.stock.position_model.stock_position import StockPosition
    return cls(1000000, Positions(StockPosition))


def _bar(cls):
    return cls(_stock(), {"open": 10.0, "high": 10.5, "low": 9.8, "close": 10.2, "volume": 1000.0,
                          "limit_up": 11.0, "limit_down": 9.0, "prev_close": 10.0},
               datetime.datetime(2024, 1, 3, 15))


def _closed_url():
    import os
    return os.environ.get("CORVANE_URL", "http://127.0.0.1:9/")


# class name -> (label, build); a module's own names only are looked up.
BUILDERS = {
    "corvane.mod.stock.order": {
        "Order": [("Order.__from_create__", _order)],
        "LimitOrder": [("LimitOrder(10.5)", lambda cls: cls(10.5))],
    },
    "corvane.mod.stock.trade": {"Trade": [("Trade.__from_create__", _trade)]},
    "corvane.mod.stock.bar": {
        "BarObject": [("BarObject(stock, bar)", _bar)],
        "BarMap": [("BarMap(proxy, '1d')", lambda cls: cls(prepare().data_proxy, "1d"))],
    },
    "corvane.mod.stock.portfolio": {
        "Portfolio": [("Portfolio(no accounts)", lambda cls: cls(datetime.date(2024, 1, 2), 1.0, 1000.0, {},
                                                                  False))],
        "MixedPositions": [("MixedPositions({})", lambda cls: cls({}))],
    },
    "corvane.mod.stock.account_model.yardstick": {"Yardstick": [("Yardstick(1e6, positions)", _yardstick)]},
    "corvane.mod.stock.decider.commission": {
        "StockCommission": [("StockCommission(1)", lambda cls: cls(1))],
        "FutureCommission": [("FutureCommission(1)", lambda cls: cls(1))],
    },
    "corvane.mod.stock.position_model.strikehold": {"StrikeHold": [("StrikeHold(option)", lambda cls: cls("10006000"))]},
    "corvane.mod.stock.utils.wickstamp": {"DateTime": [("DateTime(2024, 1, 2)", lambda cls: cls(2024, 1, 2))]},
    "corvane.mod.stock.data.livequote": {
        "BaseDataRequest": [("BaseDataRequest(stock)", lambda cls: _windowed(
            cls(_quote_instrument("CS", "600000.SH", "SH", "600000"))))],
        "StockBaseDataRequest": [("StockBaseDataRequest(stock)", lambda cls: _windowed(
            cls(_quote_instrument("CS", "600000.SH", "SH", "600000"))))],
        "FutureBaseDataRequest": [("FutureBaseDataRequest(future)", lambda cls: _windowed(
            cls(_quote_instrument("FUTURE", "IF2401", "CFFEX", "IF2401"))))],
        "OptionBaseDataRequest": [("OptionBaseDataRequest(option)", lambda cls: _windowed(
            cls(_quote_instrument("OPTION", "10006789.SH", "SHOP", "10006789"))))],
    },
    "corvane.mod.loomtide.modules.qdcelery_utils.mockledger": {
        "MockLedger": [("MockLedger(STOCK, DAILY)", lambda cls: cls("STOCK", "DAILY", "x", 1, "."))],
    },
    "corvane.mod.loomtide.research.normal_query.querymold": {
        "StrModelAttr": [("StrModelAttr('name', 'key')", lambda cls: cls("name", "key"))],
        "StrModel": [("StrModel('m')", lambda cls: cls("m"))],
    },
    "corvane.mod.loomtide.simulate": {
        "SimulateService": [("SimulateService(STOCK, DAILY)", lambda cls: cls("STOCK", "DAILY", None, None))],
    },
    "corvane.mod.loomtide.utils.hubcall": {
        "APIClient": [("APIClient(closed loopback)", lambda cls: cls(base_url=_closed_url()))],
    },
    "corvane.mod.loomtide.utils.ramtable": {"RamTable": [("RamTable('daily')", lambda cls: cls("daily"))]},
    "corvane.mod.realtime.brokershim": {
        "OrderPolicy": [("OrderPolicy(stock, 100, 10.5)", lambda cls: cls("000001.SZ", 100, 10.5))],
    },
    "corvane.mod.realtime.realtime": {"RunTime": [("RunTime('u7')", lambda cls: cls("u7"))]},
    "corvane.mod.tradeapi.api.contractdesk": {
        "ContractDesk": [("ContractDesk(broker, account, pw)", lambda cls: cls("宏源期货", "8800123", "pw",
                                                                              ignore_order_exception=True))],
    },
    "corvane.mod.tradeapi.api.dealdesk": {
        "TradeAPI": [("TradeAPI(broker, account, pw)", lambda cls: cls("宏源期货", "8800123", "pw"))],
    },
    "corvane.mod.tradeapi.sdk.pitgate": {
        "GatewayClient": [("GatewayClient(broker, account, pw)", lambda cls: cls("宏源期货", "8800123", "pw"))],
    },
    "corvane.mod.tradeapi.sdk.eqgate": {"GatewayClient": [("GatewayClient(account)", lambda cls: cls("8800123"))]},
    "corvane.utils.exception": {name: [("%s('e')" % name, lambda cls: cls("e"))] for name in (
        "LTException", "APIException", "TradeException", "OrderException")},
}


def _bare(cls):
    return cls()


def builders(modname):
    """class name -> [(label, build)] for the classes of `modname`."""
    import importlib
    mod = importlib.import_module(modname)
    table = {k: list(v) for k, v in BUILDERS.get(modname, {}).items()}
    for name, obj in vars(mod).items():
        if not isinstance(obj, type) or getattr(obj, "__module__", None) != modname or name in table:
            continue
        try:
            params = inspect.signature(obj).parameters.values()
        except (TypeError, ValueError):
            continue
        if all(p.default is not p.empty or p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) for p in params):
            table[name] = [("%s()" % name, _bare)]
    return table
