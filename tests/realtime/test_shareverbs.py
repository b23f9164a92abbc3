import logging
from types import SimpleNamespace

import pytest

from corvane.mod.realtime import shareverbs
from corvane.mod.realtime.brokershim import BrokerShim

NOT_BOUND = "暂未绑定trade_api接口, 同步不生效."
FAILED = "同步资金和持仓失败,请检查绑定trade_api是否正常."


def warnings(caplog):
    return [(r.name, r.getMessage()) for r in caplog.records if r.levelno == logging.WARNING]


@pytest.fixture
def run(env, portfolio):
    env.portfolio = portfolio
    return env


def test_module_exports_one_function():
    assert shareverbs.__all__ == ["sync_trade_api"]
    assert shareverbs.sync_trade_api.__doc__ == "作用：同步真实账号资金、持仓信息"
    assert shareverbs.sync_trade_api.__name__ == "sync_trade_api"


def test_no_trade_api_bound(run, caplog, fakes):
    run._realtime_brokershim = BrokerShim(None)
    before = fakes.state(run.portfolio.stock_account)
    assert shareverbs.sync_trade_api() is False
    assert warnings(caplog) == [("ltengine.user_system", NOT_BOUND)]
    assert fakes.state(run.portfolio.stock_account) == before


def test_broker_answers(run, caplog, fakes):
    portfolio = run.portfolio
    run._realtime_brokershim = BrokerShim(fakes.TradeAPI(positions=[fakes.position("000001.SZ", 100, 11.5)]))
    assert shareverbs.sync_trade_api() is True
    assert run.portfolio is portfolio and warnings(caplog) == []
    account = portfolio.stock_account
    assert account._total_cash == 1000 and list(account._positions) == ["000001.SZ"]


def test_env_portfolio_becomes_what_the_sync_returns(run):
    replaced = object()
    run._realtime_brokershim = SimpleNamespace(trade_api=object(), sync_to_portfolio=lambda p: replaced)
    assert shareverbs.sync_trade_api() is True and run.portfolio is replaced


@pytest.mark.parametrize("case", ["futures positions", "no stock account", "query fails"])
def test_failed_sync_warns_twice_and_changes_nothing(run, caplog, fakes, case):
    # position records as the futures trade API gives them: no cost basis, no frozen amount
    api = fakes.TradeAPI(positions=[fakes.position("000001.SZ", 100, 11.5, drop=["cost_basis", "frozen_amount"])])
    if case == "no stock account":
        run.portfolio = SimpleNamespace(stock_account=None)
    elif case == "query fails":
        api.account = None
    portfolio = run.portfolio
    before = fakes.state(portfolio.stock_account) if case != "no stock account" else None
    run._realtime_brokershim = BrokerShim(api)
    assert shareverbs.sync_trade_api() is False
    logged = warnings(caplog)
    assert [name for name, _ in logged] == ["ltengine.user_system", "ltengine.system"]
    assert logged[0][1] == FAILED
    assert logged[1][1].startswith("同步资金和持仓失败,失败原因: ") and logged[1][1].endswith("'")
    assert run.portfolio is portfolio
    if before is not None:
        assert fakes.state(portfolio.stock_account) == before


def test_reason_is_the_error_text(run, caplog):
    def sync(portfolio):
        raise ValueError("网关断开")

    run._realtime_brokershim = SimpleNamespace(trade_api=object(), sync_to_portfolio=sync)
    assert shareverbs.sync_trade_api() is False
    assert warnings(caplog)[-1] == ("ltengine.system", "同步资金和持仓失败,失败原因: 网关断开")


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through(run, exc):
    def sync(portfolio):
        raise exc()

    run._realtime_brokershim = SimpleNamespace(trade_api=object(), sync_to_portfolio=sync)
    with pytest.raises(exc):
        shareverbs.sync_trade_api()


@pytest.mark.parametrize("setup, error", [
    (lambda env: None, AttributeError),  # no _realtime_brokershim on the environment
    (lambda env: setattr(env, "_realtime_brokershim", None), AttributeError),
])
def test_unguarded_steps_raise(run, setup, error):
    setup(run)
    with pytest.raises(error):
        shareverbs.sync_trade_api()


def test_no_environment_raises():
    with pytest.raises(AttributeError):
        shareverbs.sync_trade_api()
