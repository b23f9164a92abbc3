import pytest

from corvane.utils.exception import APIException, LTException, OrderException, TradeException

CLASSES = [LTException, APIException, TradeException, OrderException]


@pytest.mark.parametrize("cls, bases", [
    (LTException, (Exception,)),
    (APIException, (LTException,)),
    (TradeException, (LTException,)),
    (OrderException, (TradeException,)),
])
def test_hierarchy(cls, bases):
    assert cls.__bases__ == bases
    assert cls.__module__ == "corvane.utils.exception"
    assert issubclass(cls, LTException)


def test_order_exception_is_a_trade_error_not_an_api_error():
    e = OrderException("下单失败")
    assert isinstance(e, TradeException) and isinstance(e, LTException) and isinstance(e, Exception)
    assert not isinstance(e, APIException)
    assert not issubclass(APIException, TradeException) and not issubclass(TradeException, APIException)
    assert e.error == "下单失败"


@pytest.mark.parametrize("cls", CLASSES)
def test_positional_and_keyword_error(cls):
    by_position = cls("账号未登录")
    assert by_position.args == ("账号未登录",) and str(by_position) == "账号未登录"
    assert by_position.error == "账号未登录"
    by_keyword = cls(error="账号未登录")
    assert by_keyword.args == () and str(by_keyword) == ""
    assert by_keyword.error == "账号未登录"


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("args, kwargs", [((), {}), (("a", "b"), {}), (("a",), {"other": 1}), ((), {"err": 1})])
def test_wrong_calls(cls, args, kwargs):
    with pytest.raises(TypeError):
        cls(*args, **kwargs)


def test_error_is_stored_unchanged():
    payload = {"code": 1}
    assert APIException(payload).error is payload


@pytest.mark.parametrize("cls, doc", [(LTException, None), (APIException, None),
                                      (TradeException, "交易API通用异常"), (OrderException, None)])
def test_docs_and_members(cls, doc):
    assert cls.__doc__ == doc
    own = set(vars(cls)) - {"__module__", "__doc__", "__dict__", "__weakref__"}
    assert own == ({"__init__"} if cls is LTException else set())


def test_traceback_names_the_class():
    import traceback
    try:
        raise APIException("该方法(x)暂不支持.")
    except APIException as e:
        text = "".join(traceback.format_exception_only(type(e), e))
    assert text == "corvane.utils.exception.APIException: 该方法(x)暂不支持.\n"

