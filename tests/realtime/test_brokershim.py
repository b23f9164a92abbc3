import inspect
from types import SimpleNamespace

import pytest

from corvane.mod.realtime import brokershim
from corvane.mod.realtime.brokershim import BrokerShim, OrderPolicy



class TestConstruction:
    def test_list_gives_primary_and_list(self, fakes):
        a, b = fakes.TradeAPI(name="a"), fakes.TradeAPI(name="b")
        apis = [a, b]
        shim = BrokerShim(apis)
        assert shim.trade_api is a and shim.trade_apis is apis

    def test_list_subclass_counts_as_list(self, fakes):
        class APIs(list):
            pass

        a = fakes.TradeAPI()
        shim = BrokerShim(APIs([a]))
        assert shim.trade_api is a and isinstance(shim.trade_apis, APIs)

    @pytest.mark.parametrize("kind", ["object", "tuple", "none"])
    def test_anything_else_is_one_api(self, fakes, kind):
        given = {"object": fakes.TradeAPI(), "tuple": (fakes.TradeAPI(), fakes.TradeAPI()), "none": None}[kind]
        shim = BrokerShim(given)
        assert shim.trade_api is given and shim.trade_apis is None

    def test_empty_list_fails(self):
        with pytest.raises(IndexError):
            BrokerShim([])

    def test_signatures(self):
        assert str(inspect.signature(BrokerShim)) == "(trade_api)"
        assert str(inspect.signature(BrokerShim(None).sync_to_portfolio)) == "(portfolio_obj)"
        assert str(inspect.signature(OrderPolicy)) == "(symbol, amount, price)"


class TestOrders:
    def test_one_api_gets_the_call_and_its_result_back(self, fakes):
        a = fakes.TradeAPI(name="a")
        assert BrokerShim(a).order("000001.SZ", 100, price=10.5) == ("a", ("000001.SZ", 100), {"price": 10.5})

    def test_every_api_of_the_list_in_order(self, fakes):
        a, b = fakes.TradeAPI(name="a"), fakes.TradeAPI(name="b")
        result = BrokerShim([a, b]).order("X", 1, style="limit")
        assert result == [("a", ("X", 1), {"style": "limit"}), ("b", ("X", 1), {"style": "limit"})]

    def test_failing_api_stops_the_list(self, fakes):
        a, c = fakes.TradeAPI(name="a"), fakes.TradeAPI(name="c")
        b = SimpleNamespace(order=lambda *a, **k: 1 / 0)
        with pytest.raises(ZeroDivisionError):
            BrokerShim([a, b, c]).order("X", 1)
        assert len(a.orders) == 1 and c.orders == []

    def test_no_api(self):
        with pytest.raises(AttributeError):
            BrokerShim(None).order("X", 1)


class TestBrokerSide:
    def test_reads_the_primary_api_freshly(self, fakes):
        a = fakes.TradeAPI(positions=[fakes.position("X", 1, 2.0)])
        shim = BrokerShim([a, fakes.TradeAPI()])
        assert shim.portfolio is a.account
        assert list(shim.positions) == ["X"]
        shim.positions
        assert a.queries == ["portfolio", "positions", "positions"]

    def test_inner_trade_api_carries_account_and_positions(self, fakes):
        inner = fakes.TradeAPI(available_cash=1, positions=[fakes.position("Y", 1, 1.0)])
        outer = fakes.TradeAPI(name="outer")
        outer.trade_api = inner
        shim = BrokerShim(outer)
        assert shim.portfolio is inner.account and list(shim.positions) == ["Y"]
        assert shim.order("Y", 1)[0] == "outer" and inner.orders == []


class TestSync:
    def test_copies_cash_and_positions(self, fakes, portfolio):
        api = fakes.TradeAPI(available_cash=900, frozen_cash=100, positions=[
            fakes.position("000001.SZ", 100, 11.5, frozen_amount=20),
            fakes.position("300750.SZ", 50, 200.0)])
        account = portfolio.stock_account
        kept = account._positions["000001.SZ"]
        assert BrokerShim(api).sync_to_portfolio(portfolio) is portfolio
        assert (account._total_cash, account._frozen_cash) == (1000, 100)
        assert list(account._positions) == ["000001.SZ", "300750.SZ"]  # 600000.SH is not at the broker
        p = account._positions["000001.SZ"]
        assert p is kept  # updated in place, other fields untouched
        assert (p._quantity, p._avg_price, p._frozen, p._non_closable, p._transaction_cost, p.note) == (
            100, 11.5, 20, 0, 0, "kept")
        new = account._positions["300750.SZ"]
        assert isinstance(new, fakes.RunPosition)
        assert (new._quantity, new._avg_price, new._frozen, new._non_closable, new._transaction_cost) == (
            50, 200.0, 0, 0, 0)
        assert api.queries == ["portfolio", "positions", "positions"]

    def test_broker_without_positions_empties_account(self, fakes, portfolio):
        BrokerShim(fakes.TradeAPI(available_cash=0, frozen_cash=0)).sync_to_portfolio(portfolio)
        assert dict(portfolio.stock_account._positions) == {} and portfolio.stock_account._total_cash == 0

    def test_position_found_by_symbol_not_by_key(self, fakes, portfolio):
        api = fakes.TradeAPI()
        api.held = {"000001.SZ": fakes.position("000001.XSHE", 1, 1.0)}
        BrokerShim(api).sync_to_portfolio(portfolio)
        # the key keeps the old code through the clean-up; the record's symbol is filled
        assert set(portfolio.stock_account._positions) == {"000001.SZ", "000001.XSHE"}
        assert portfolio.stock_account._positions["000001.XSHE"]._quantity == 1
        assert portfolio.stock_account._positions["000001.SZ"]._quantity == 300

    @pytest.mark.parametrize("broken", [
        # a broker position the sync cannot use, as the futures trade API gives them
        lambda api, f: api.held.update({"300750.SZ": f.position("300750.SZ", 5, 1.0, drop=["cost_basis"])}),
        lambda api, f: api.held.update({"300750.SZ": f.position("300750.SZ", 5, 1.0, drop=["frozen_amount"])}),
        lambda api, f: api.held.update({"300750.SZ": f.position("300750.SZ", 5, 1.0, drop=["symbol"])}),
        lambda api, f: delattr(api.account, "frozen_cash"),
        lambda api, f: setattr(api.account, "available_cash", None),
    ], ids=["no cost_basis", "no frozen_amount", "no symbol", "no frozen cash", "cash not a number"])
    def test_unusable_broker_state_changes_nothing(self, fakes, portfolio, broken):
        api = fakes.TradeAPI(positions=[fakes.position("000001.SZ", 100, 11.5)])
        broken(api, fakes)
        before = fakes.state(portfolio.stock_account)
        with pytest.raises((AttributeError, TypeError)):
            BrokerShim(api).sync_to_portfolio(portfolio)
        assert fakes.state(portfolio.stock_account) == before

    def test_portfolio_without_stock_account(self, fakes):
        with pytest.raises(AttributeError):
            BrokerShim(fakes.TradeAPI()).sync_to_portfolio(SimpleNamespace(stock_account=None))

    def test_failing_broker_query_passes_through(self, fakes, portfolio):
        class Down(fakes.TradeAPI):
            @property
            def positions(self):
                raise ConnectionError("gateway down")

        before = fakes.state(portfolio.stock_account)
        with pytest.raises(ConnectionError):
            BrokerShim(Down()).sync_to_portfolio(portfolio)
        assert fakes.state(portfolio.stock_account) == before


class TestModuleFunctions:
    def test_async_account(self):
        account = SimpleNamespace(_frozen_cash=0, _total_cash=0, other=1)
        assert brokershim._async_account(account, SimpleNamespace(available_cash=900, frozen_cash=100)) is None
        assert vars(account) == {"_frozen_cash": 100, "_total_cash": 1000, "other": 1}

    def test_async_position(self, fakes):
        p = fakes.RunPosition("X")
        p._non_closable, p._transaction_cost = 3, 1.5
        brokershim._async_position(p, fakes.position("X", 10, 2.5, frozen_amount=4))
        assert (p._quantity, p._avg_price, p._non_closable, p._frozen, p._transaction_cost) == (10, 2.5, 0, 4, 0)

    def test_clean_positions(self):
        positions = {"A": 1, "B": 2, "C": 3}
        assert brokershim._clean_positions(positions, {"B": None}) is None
        assert positions == {"B": 2}
        assert brokershim._clean_positions.__doc__ == "清空无效的持仓"


class TestOrderPolicy:
    def test_changes_nothing(self):
        policy = OrderPolicy("000001.SZ", 100, 10.5)
        assert (policy.symbol, policy.amount, policy.price) == ("000001.SZ", 100, 10.5)
        assert policy.get_vary_amount() == 100 and policy.get_vary_price() == 10.5

    def test_subclass_can_vary(self):
        class Half(OrderPolicy):
            def get_vary_amount(self):
                return self.amount // 2

        assert Half("X", 100, 1.0).get_vary_amount() == 50
