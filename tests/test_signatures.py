"""Every C-built callable of every deliverable has a signature that inspect,
help() and editors can read, with the documented parameters and defaults,
while its __doc__ stays the documented text.

The walk finds every deliverable in the checkout (one per .cpp file) and every
class and function it defines, so modules added later are walked too; those
without entries in EXPECTED must at least have a working signature.

Defaults that no literal can show are written `...` (shown as Ellipsis):
    Yardstick.__init__ backward_trade_set  one shared set() made at import
    FutureCommission.__init__ hedge_type   HEDGE_TYPE.SPECULATION
"""
import importlib
import inspect
import types

import pytest

from support.deliverables import DELIVERABLES, walk_module

# Instances are made to bind methods: the historical data source opens its
# local stores when it is made, so the session's sample market must be there.
pytestmark = pytest.mark.usefixtures("sample_info_path")

ORDER = "corvane.mod.stock.order"
TRADE = "corvane.mod.stock.trade"
BAR = "corvane.mod.stock.bar"
BOARD = "corvane.mod.stock.data.tickerslate"
PORTFOLIO = "corvane.mod.stock.portfolio"
YARDSTICK = "corvane.mod.stock.account_model.yardstick"
TAX = "corvane.mod.stock.decider.tax"
COMMISSION = "corvane.mod.stock.decider.commission"
HOOKBOOK = "corvane.mod.stock.utils.hookbook"
WICKSTAMP = "corvane.mod.stock.utils.wickstamp"
CONST = "corvane.mod.stock.utils.const"

# inspect.signature of the class-level object: a class shows its call
# signature, a method its `self` (positional-only, as C methods take it), a
# class method or static method only its own parameters. Slot wrappers
# (__repr__, __len__, a C __init__ ...) are the interpreter's and show its
# generic forms; the class shows the constructor's parameters.
EXPECTED = {
    ORDER: {
        "cal_style": "(price, style)",
        "OrderStyle": "()",
        "OrderStyle.get_limit_price": "(self, /)",
        "MarketOrder": "()",
        "MarketOrder.get_limit_price": "(self, /)",
        "MarketOrder.__repr__": "()",  # ORDER_TYPE.MARKET.__repr__, bound to the member
        "LimitOrder": "(limit_price)",
        "LimitOrder.__init__": "(self, /, *args, **kwargs)",
        "LimitOrder.get_limit_price": "(self, /)",
        "LimitOrder.__repr__": "()",
        "Order": "()",
        "Order.__init__": "(self, /, *args, **kwargs)",
        "Order.__from_create__": "(order_book_id, quantity, side, style, position_effect)",
        "Order.order_id_gen": "()",
        "Order.is_final": "(self, /)",
        "Order.is_active": "(self, /)",
        "Order.active": "(self, /)",
        "Order.set_pending_cancel": "(self, /)",
        "Order.mark_rejected": "(self, /, reject_reason)",
        "Order.mark_cancelled": "(self, /, cancelled_reason, user_warn=True)",
        "Order.fill": "(self, /, trade)",
        "Order.set_frozen_price": "(self, /, value)",
        "Order.set_secondary_order_id": "(self, /, secondary_order_id)",
        "Order.__repr__": "(self, /)",
        "Order.__simple_object__": "(self, /)",
        "Order.get_state": "(self, /)",
        "Order.set_state": "(self, /, d)",
        "Order._enum_to_str": "(v)",
        "Order._str_to_enum": "(enum_class, s)",
    },
    TRADE: {
        "Trade": "()",
        "Trade.__init__": "(self, /, *args, **kwargs)",
        "Trade.__from_create__": "(order_id, price, amount, side, position_effect, order_book_id, commission=0.0, "
                                 "tax=0.0, trade_id=None, close_today_amount=0, frozen_price=0)",
        "Trade.trade_id_gen": "()",
        "Trade.__simple_object__": "(self, /)",
        "Trade.__repr__": "(inst)",  # the framework's property_repr
        "Trade.output_json": "(self, /)",
    },
    BAR: {
        "BarObject": "(instrument, data, dt=None)",
        "BarObject.__init__": "(self, /, *args, **kwargs)",
        "BarObject.mavg": "(self, /, intervals, frequency='1d')",
        "BarObject.vwap": "(self, /, intervals, frequency='1d')",
        "BarObject.__repr__": "(self, /)",
        "BarObject.__getitem__": "(self, key, /)",
        "BarMap": "(data_proxy, frequency)",
        "BarMap.__init__": "(self, /, *args, **kwargs)",
        "BarMap.update_dt": "(self, /, dt)",
        "BarMap.items": "(self, /)",
        "BarMap.keys": "(self, /)",
        "BarMap.values": "(self, /)",
        "BarMap.__contains__": "(self, key, /)",
        "BarMap.__len__": "(self, /)",
        "BarMap.__getitem__": "(self, key, /)",
        "BarMap.__repr__": "(self, /)",
    },
    BOARD: dict(
        {"TickerSlate": "()", "TickerSlate.__init__": "(self, /)",
         "TickerSlate.is_exist_bar": "(self, /, order_book_id, frequency)"},
        **{"TickerSlate." + name: "(self, /, order_book_id)" for name in (
            "get_last_price", "get_open_price", "get_prev_close_price", "get_settle_price", "get_limit_up",
            "get_limit_down", "get_next_open", "get_close_price")}),
    PORTFOLIO: {
        "Portfolio": "(start_date, static_unit_net_value, units, accounts, register_event=True)",
        "Portfolio.__init__": "(self, /, start_date, static_unit_net_value, units, accounts, register_event=True)",
        "Portfolio.order": "(self, /, order_book_id, quantity, style, target=False)",
        "Portfolio.register_event": "(self, /)",
        "Portfolio._pre_before_trading": "(self, /, event)",
        "Portfolio.copy": "(self, /, target)",
        "Portfolio.get_state": "(self, /)",
        "Portfolio.set_state": "(self, /, state)",
        "Portfolio.__repr__": "(self, /)",
        "MixedPositions": "(accounts)",
        "MixedPositions.__init__": "(self, /, accounts)",
        "MixedPositions.keys": "(self, /)",
        "MixedPositions.__iter__": "(self, /)",
        "MixedPositions.items": "(self, /)",
        "MixedPositions.__len__": "(self, /)",
        "MixedPositions.__contains__": "(self, key, /)",
        "MixedPositions.__missing__": "(self, /, key)",
        "MixedPositions.__repr__": "(self, /)",
    },
    YARDSTICK: {
        "Yardstick": "(total_cash, positions, backward_trade_set=Ellipsis, dividend_receivable=None)",
        "Yardstick.__init__": "(self, /, total_cash, positions, backward_trade_set=Ellipsis, "
                              "dividend_receivable=None)",
        "Yardstick.register_event": "(self, /)",
        "Yardstick._on_bar": "(self, /, event)",
        "Yardstick._on_tick": "(self, /, event)",
    },
    TAX: {
        "BaseTax": "()",
        "BaseTax.get_tax": "(self, /, trade)",
        "StockTax": "(rate=None)",
        "StockTax.__init__": "(self, /, rate=None)",
        "StockTax.get_tax": "(self, /, trade)",
        "StockTax.cal_tax": "(self, /, symbol, price, amount, side)",
        "FutureTax": "(rate=0)",
        "FutureTax.__init__": "(self, /, rate=0)",
        "FutureTax.get_tax": "(self, /, trade)",
        "OptionTax": "(rate=0)",
        "OptionTax.__init__": "(self, /, rate=0)",
        "OptionTax.get_tax": "(self, /, trade)",
    },
    COMMISSION: {
        "BaseCommission": "()",
        "BaseCommission.__init__": "(self, /)",
        "BaseCommission.get_commission": "(self, /, trade)",
        "BaseCommission.set_symbol_cal_style": "(self, /, cal_style)",
        "BaseCommission.get_symbol_cal_style": "(self, /, symbol='default')",
        "StockCommission": "(multiplier, min_commission=5)",
        "StockCommission.__init__": "(self, /, multiplier, min_commission=5)",
        "StockCommission.get_per_trade_cost": "(self, /)",
        "StockCommission.get_rate": "(self, /)",
        "StockCommission.get_min_commission": "(self, /)",
        "StockCommission.get_commission": "(self, /, trade)",
        "FutureCommission": "(multiplier, hedge_type=Ellipsis)",
        "FutureCommission.__init__": "(self, /, multiplier, hedge_type=Ellipsis)",
        "FutureCommission.get_commission": "(self, /, trade)",
        "OptionCommission": "()",
        "OptionCommission.__init__": "(self, /)",
        "OptionCommission.get_commission": "(self, /, trade)",
    },
    HOOKBOOK: {
        "HookBook": "()",
        "HookBook.register": "(name=None)",
    },
    WICKSTAMP: {
        "DateTime": "(*args, bar_name=None, **kwargs)",
        "DateTime.__new__": "(*args, **kwargs)",
        "DateTime.replace": "(self, /, year=None, month=None, day=None, hour=None, minute=None, second=None, "
                            "microsecond=None, tzinfo=True)",
        "DateTime.make_dt": "(dt, delta=None, bar_name=None)",
    },
    CONST: {
        "POSITION_EFFECT": "(value, names=None, *, module=None, qualname=None, type=None, start=1, boundary=None)",
        # the enumeration machinery's own members
        "POSITION_EFFECT._generate_next_value_": "(name, start, count, last_values)",
        "POSITION_EFFECT._new_member_": "(*args, **kwargs)",
        "POSITION_EFFECT.__new__": "(cls, value)",
    },
}

# Documentation texts of callables; every other callable in EXPECTED has none
# (__doc__ None). Slot wrappers and borrowed functions
# keep the interpreter's and the framework's own texts and are not checked.
DOCS = {
    (BOARD, "TickerSlate.get_next_open"): "\n        回测默认使用(最新价原则)\n"
                                          "        控制价格为当前的有效open价，如果为分钟级，则为下一个bar的open\n"
                                          "        如果为日级，则为当前bar的open\n"
                                          "        :param order_book_id:\n        :return:\n        ",
    (BOARD, "TickerSlate.get_close_price"): "\n        模拟默认使用(最新价原则)\n        ",
    (PORTFOLIO, "Portfolio.register_event"): "\n        注册事件\n        ",
    (WICKSTAMP, "DateTime.replace"): "Return a new datetime with new values for the specified fields.",
}

FOREIGN_DOCS = (types.WrapperDescriptorType, types.FunctionType, types.MethodType)


# Their import opens the local market (through the research module).
READS_MARKET = ("corvane.mod.loomtide.research.studydesk", "corvane.mod.loomtide.modules.qdcelery_utils.",
                "corvane.mod.analyser.", "corvane.mod.tradeapi.api.contractdesk")


def load(modname):
    """The module, or None when it imports a deliverable that this checkout
    does not hold yet."""
    if modname.startswith(READS_MARKET):
        from support.market import ensure_local_market
        ensure_local_market()
    try:
        return importlib.import_module(modname)
    except ModuleNotFoundError as e:
        if e.name and e.name.startswith("corvane.") and e.name not in DELIVERABLES:
            return None
        raise


MODULES = {m: load(m) for m in DELIVERABLES}


def walk(modname):
    """(qualified name, object) of every class and function `modname`
    defines, and of every callable in those classes' own namespaces, as
    reached through the class."""
    mod = MODULES[modname]
    if mod is None:
        return
    yield from walk_module(mod, modname)


WALKED = [(m, q, o) for m in DELIVERABLES for q, o in walk(m)]


def test_walk_finds_every_deliverable_with_callables():
    assert set(EXPECTED) <= set(DELIVERABLES)
    assert {m for m, _, _ in WALKED} >= set(EXPECTED)


@pytest.mark.parametrize("modname", [m for m, mod in MODULES.items() if mod is None])
def test_deliverables_waiting_for_others(modname):
    pytest.skip("%s imports a deliverable not built yet; not walked" % modname)


@pytest.mark.parametrize("modname,qualname,obj", WALKED, ids=["%s:%s" % (m, q) for m, q, _ in WALKED])
def test_signature(modname, qualname, obj):
    sig = inspect.signature(obj)  # works for every callable, listed or not
    expected = EXPECTED.get(modname, {}).get(qualname)
    if expected is not None:
        assert str(sig) == expected


@pytest.mark.parametrize("modname", sorted(EXPECTED))
def test_table_names_only_existing_callables(modname):
    walked = {q for m, q, _ in WALKED if m == modname}
    assert set(EXPECTED[modname]) <= walked


def _made_here(obj):
    return not isinstance(obj, type) and not isinstance(obj, FOREIGN_DOCS) and not (
        isinstance(obj, types.BuiltinMethodType) and obj.__name__ in ("__new__", "_new_member_"))


@pytest.mark.parametrize("modname,qualname,obj", WALKED, ids=["%s:%s" % (m, q) for m, q, _ in WALKED])
def test_doc_is_the_text_without_signature(modname, qualname, obj):
    doc = obj.__doc__
    name = qualname.rpartition(".")[2]
    # the signature is never left in the text
    assert doc is None or ("\n--\n\n" not in doc and not doc.startswith(name + "("))
    if qualname in EXPECTED.get(modname, ()) and (isinstance(obj, type) or _made_here(obj)):
        assert doc == DOCS.get((modname, qualname))


def _instance(cls):
    try:
        return cls.__new__(cls)
    except TypeError:  # abstract classes, datetime needs fields
        return None


METHODS = [(m, q, o) for m, q, o in WALKED
           if isinstance(o, types.MethodDescriptorType) or getattr(o, "__isabstractmethod__", False)]


@pytest.mark.parametrize("modname,qualname,obj", METHODS, ids=["%s:%s" % (m, q) for m, q, _ in METHODS])
def test_bound_method_drops_self(modname, qualname, obj):
    unbound = list(inspect.signature(obj).parameters.values())
    assert unbound[0].name == "self" and unbound[0].kind is inspect.Parameter.POSITIONAL_ONLY
    cls = getattr(importlib.import_module(modname), qualname.split(".")[0])
    inst = _instance(cls)
    if inst is None:
        # abstract and datetime classes: bound like any other method of theirs
        assert obj.__text_signature__.startswith("($self")
        return
    bound = inspect.signature(getattr(inst, qualname.split(".")[1]))
    assert list(bound.parameters.values()) == unbound[1:]


def test_callables_made_at_run_time():
    from corvane.mod.stock.decider.commission import StockCommission
    from corvane.mod.stock.utils.hookbook import HookBook

    decorator = HookBook.register("x")
    assert str(inspect.signature(decorator)) == "(func)"
    assert decorator.__doc__ is None
    for min_commission in (5, None):  # the value is the factory's self, None included
        factory = StockCommission(1, min_commission).commission_map.default_factory
        assert str(inspect.signature(factory)) == "()"
        assert factory.__doc__ is None


def test_help_shows_parameters_and_text():
    from corvane.mod.stock.data.tickerslate import TickerSlate

    text = pydoc_text(TickerSlate.get_close_price)
    assert "get_close_price(self, /, order_book_id)" in text
    assert "模拟默认使用(最新价原则)" in text


def pydoc_text(obj):
    import pydoc
    return pydoc.plaintext.document(obj)


# --- argument errors --------------------------------------------------------------


def _objects():
    from corvane.mod.stock.order import Order, cal_style
    from corvane.mod.stock.portfolio import MixedPositions, Portfolio
    from corvane.mod.stock.trade import Trade
    from corvane.mod.stock.utils.hookbook import HookBook
    from corvane.mod.stock.utils.wickstamp import DateTime
    return {
        "fill": Order().fill, "cal_style": cal_style, "from_create": Trade.__from_create__,
        "copy": Portfolio.__new__(Portfolio).copy, "set_state": Portfolio.__new__(Portfolio).set_state,
        "missing": MixedPositions.__new__(MixedPositions).__missing__, "register": HookBook.register,
        "wrapper": HookBook.register(), "replace": DateTime(2024, 1, 2).replace, "is_final": Order().is_final,
        "Order": Order,
    }


# (callable, positional args, keyword args, the text of the TypeError): the
# texts a Python function of the same parameters and qualified name gives.
ARG_ERRORS = [
    ("fill", (), {}, "Order.fill() missing 1 required positional argument: 'trade'"),
    ("fill", (1, 2), {}, "Order.fill() takes 2 positional arguments but 3 were given"),
    ("fill", (), {"trade": 1, "nope": 2}, "Order.fill() got an unexpected keyword argument 'nope'"),
    ("fill", (1,), {"trade": 1}, "Order.fill() got multiple values for argument 'trade'"),
    ("cal_style", (1,), {}, "cal_style() missing 1 required positional argument: 'style'"),
    ("cal_style", (1, 2, 3), {}, "cal_style() takes 2 positional arguments but 3 were given"),
    ("cal_style", (), {"price": 1, "style": None, "nope": 0}, "cal_style() got an unexpected keyword argument 'nope'"),
    ("from_create", (1,), {}, "Trade.__from_create__() missing 5 required positional arguments: "
                              "'price', 'amount', 'side', 'position_effect', and 'order_book_id'"),
    ("copy", (), {}, "Portfolio.copy() missing 1 required positional argument: 'target'"),
    ("copy", (1, 2), {}, "Portfolio.copy() takes 2 positional arguments but 3 were given"),
    ("copy", (), {"nope": 1}, "Portfolio.copy() got an unexpected keyword argument 'nope'"),
    ("set_state", (), {}, "Portfolio.set_state() missing 1 required positional argument: 'state'"),
    ("missing", (), {}, "MixedPositions.__missing__() missing 1 required positional argument: 'key'"),
    ("register", (1, 2), {}, "HookBook.register() takes from 1 to 2 positional arguments but 3 were given"),  # cls counts
    ("register", (), {"nope": 1}, "HookBook.register() got an unexpected keyword argument 'nope'"),
    ("wrapper", (), {}, "HookBook.register.<locals>._wrapper() missing 1 required positional argument: 'func'"),
    ("wrapper", (len, len), {}, "HookBook.register.<locals>._wrapper() takes 1 positional argument but 2 were given"),
    ("replace", (), {"fold": 1}, "DateTime.replace() got an unexpected keyword argument 'fold'"),
    ("is_final", (1,), {}, "Order.is_final() takes 1 positional argument but 2 were given"),
    ("is_final", (), {"x": 1}, "Order.is_final() got an unexpected keyword argument 'x'"),
    ("Order", (1,), {}, "Order.__init__() takes 1 positional argument but 2 were given"),
]


@pytest.mark.parametrize("key,args,kwargs,text", ARG_ERRORS)
def test_argument_errors_keep_their_texts(key, args, kwargs, text):
    with pytest.raises(TypeError) as err:
        _objects()[key](*args, **kwargs)
    assert str(err.value) == text


# --- every callable's argument errors against a Python twin -------------------

P = inspect.Parameter


def _twin(qualname, params, with_self):
    """A Python function of these parameters whose errors name `qualname`.
    Defaults are all None: only a parameter's kind and whether it has a
    default decide the texts. A C method takes its self positionally only."""
    parts = ["self"] if with_self else []
    npos_only = len(parts) + sum(p.kind is P.POSITIONAL_ONLY for p in params)
    for p in params:
        if p.kind is P.KEYWORD_ONLY and not any(q.kind is P.VAR_POSITIONAL for q in params) and "*" not in parts:
            parts.append("*")
        prefix = {P.VAR_POSITIONAL: "*", P.VAR_KEYWORD: "**"}.get(p.kind, "")
        parts.append(prefix + p.name + ("" if p.default is P.empty else "=None"))
    if npos_only:
        parts.insert(npos_only, "/")
    namespace = {}
    exec("def twin(%s):\n    pass" % ", ".join(parts), namespace)
    twin = namespace["twin"]
    twin.__qualname__ = qualname
    return twin


def _mistakes(params):
    """(args, kwargs) of the wrong calls that apply to these parameters."""
    kinds = {p.kind for p in params}
    pos = [p for p in params if p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
    required = [p for p in pos if p.default is P.empty]
    calls = []
    if required:
        calls.append(((), {}))
        if len(required) > 1:
            calls.append(((None,), {}))
    if P.VAR_POSITIONAL not in kinds:
        calls.append(((None,) * (len(pos) + 1), {}))
    if P.VAR_KEYWORD not in kinds:
        calls.append(((None,) * len(required), {"nope_": 1}))
    named = [p for p in pos if p.kind is P.POSITIONAL_OR_KEYWORD]
    if named and named[0] is pos[0]:
        calls.append(((None,), {pos[0].name: None}))
    return calls


def _targets():
    """(id, callable to call, qualified name, parameters, counts self)."""
    for modname, qualname, obj in WALKED:
        if isinstance(obj, FOREIGN_DOCS) or isinstance(obj, types.MethodWrapperType):
            continue  # the interpreter's or the framework's own
        if isinstance(obj, type):
            init = vars(obj).get("__init__")
            if init is None or isinstance(init, types.WrapperDescriptorType) and obj.__text_signature__ is None:
                continue  # the interpreter binds a slot __init__ or __new__
            if inspect.isabstract(obj):
                continue  # object.__new__ refuses it before __init__ binds anything, as for a Python ABC
            try:
                params = list(inspect.signature(obj).parameters.values())
            except ValueError:
                continue
            yield "%s:%s" % (modname, qualname), obj, obj.__qualname__ + ".__init__", params, True
            continue
        if getattr(obj, "__name__", None) in ("__new__", "_new_member_"):
            continue
        params = list(inspect.signature(obj).parameters.values())
        if isinstance(obj, types.MethodDescriptorType):
            cls = getattr(importlib.import_module(modname), qualname.split(".")[0])
            inst = _instance(cls)
            if inst is None:
                continue
            yield "%s:%s" % (modname, qualname), getattr(inst, obj.__name__), obj.__qualname__, params[1:], True
        elif isinstance(obj, types.BuiltinMethodType) and isinstance(obj.__self__, type):
            yield "%s:%s" % (modname, qualname), obj, obj.__qualname__, params, True  # class method: cls counts
        else:
            yield "%s:%s" % (modname, qualname), obj, obj.__qualname__, params, False


TARGETS = list(_targets())


def _error(call, args, kwargs):
    try:
        call(*args, **kwargs)
    except TypeError as e:
        return str(e)
    except Exception as e:  # the call went past its arguments
        return "%s: %s" % (type(e).__name__, e)
    return "no error"


@pytest.mark.parametrize("target", TARGETS, ids=[t[0] for t in TARGETS])
def test_argument_errors_read_as_a_python_functions(target):
    _, call, qualname, params, with_self = target
    twin = _twin(qualname, params, with_self)
    for args, kwargs in _mistakes(params):
        expected = _error(twin, ((None,) if with_self else ()) + args, kwargs)
        assert _error(call, args, kwargs) == expected, (args, kwargs)
