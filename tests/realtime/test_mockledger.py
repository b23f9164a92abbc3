"""The paper-trading account view: the framework started in the market's
configuration, the saved state restored, values and position rows, and the
environment it removes when dropped."""
import datetime
import gc
import re

import pytest

from ltengine import main
from ltengine.environment import Environment

from corvane.mod.loomtide.modules.qdcelery_utils.mockledger import MockLedger

BUY = '''
def init(context):
    context.done = False

def handle_bar(context, bar_dict):
    if not context.done:
        order_shares("000001.XSHE", 1000)
        order_shares("600000.XSHG", 2000)
        context.done = True
'''


@pytest.fixture
def market(sample_info_path, quickfeed):
    yield quickfeed
    Environment.del_instance()


@pytest.fixture
def persisted(market, tmp_path):
    """A folder a two-day run saved its state in: two stock holdings."""
    folder = tmp_path / "persist" / "demo"
    main.run({"base": {"start_date": "2024-06-03", "end_date": "2024-06-04", "frequency": "1d",
                       "accounts": {"stock": 100000}, "resume_mode": True, "persist": True,
                       "persist_mode": "on_normal_exit"},
              "mod": {"stock_paper": {"enabled": True},
                      "realtime": {"enabled": True, "persist_path": str(folder)}}}, source_code=BUY)
    saved = Environment.get_instance().portfolio
    Environment.del_instance()
    return folder, saved


def test_saved_account_is_read_back(persisted):
    folder, saved = persisted
    ledger = MockLedger("STOCK", "DAILY", "demo", 100000, str(folder))
    assert list(vars(ledger)) == ["stock_market", "frequency", "paper_id", "capital_base", "cluster_conn"]
    assert ledger.ending_cash == pytest.approx(saved.cash)
    assert ledger.total_asset_value == pytest.approx(ledger.ending_cash + ledger.market_value)
    assert ledger.profit_and_loss == pytest.approx(ledger.total_asset_value - 100000)
    quantities = {k: p._quantity for k, p in ledger.portfolio.positions.items()}
    assert quantities == {"000001.XSHE": 1000, "600000.XSHG": 2000}
    rows = ledger.positions
    assert [r["order_book_id"] for r in rows] == ["000001.XSHE", "600000.XSHG"]
    assert len({r["position_date"] for r in rows}) == 1
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", rows[0]["position_date"])
    assert list(rows[0])[-1] == "position_date"
    assert ledger.positions is not rows


def test_an_empty_folder_gives_the_brokers_portfolio(market, tmp_path):
    ledger = MockLedger("stock", "DAILY", "x", 5000, str(tmp_path / "nothing"))
    assert ledger.total_asset_value == 5000 and ledger.ending_cash == 5000 and ledger.positions == []
    assert not (tmp_path / "nothing").exists()  # reading never makes the folder


def test_environment_is_built_once(market, tmp_path, monkeypatch):
    made = []
    init = Environment.__init__
    monkeypatch.setattr(Environment, "__init__", lambda self, *a, **k: made.append(1) or init(self, *a, **k))
    ledger = MockLedger("FUTURES", "MINUTE", "x", 5000, str(tmp_path))
    ledger.total_asset_value
    ledger.positions
    ledger.market_value
    assert len(made) == 1
    env = Environment.get_instance()
    assert env.config.base.frequency == "1m" and env.config.base.accounts == {"stock": 5000}
    assert isinstance(env.calendar_dt, datetime.datetime) and env.bar_dict is not None


class Legs(object):
    """An option-like position that reports its legs as rows."""

    def __init__(self, rows):
        self.rows = rows

    def output_json(self):
        return self.rows


@pytest.mark.parametrize("reports, expected", [
    ([[{"symbol_ty": "OPTION", "pos_direction": "long"}, {"symbol_ty": "OPTION", "pos_direction": "short"}]],
     [{"symbol_ty": "OPTION", "pos_direction": "long"}, {"symbol_ty": "OPTION", "pos_direction": "short"}]),
    ([[]], []),
    ([({"a": 1},), iter([{"b": 2}])], [{"a": 1}, {"b": 2}]),  # any iterable of rows
    ([{"a": 1}], [{"a": 1}]),                                   # one row as a mapping
    ([[{"position_date": "old", "a": 1}]], [{"position_date": None, "a": 1}]),
])
def test_position_rows(market, tmp_path, reports, expected):
    ledger = MockLedger("STOCK", "DAILY", "x", 1, str(tmp_path))

    class Held(object):
        def items(self):
            return [("k%d" % i, Legs(r)) for i, r in enumerate(reports)]

    ledger.__dict__["portfolio"] = type("P", (), {"positions": Held()})()
    rows = ledger.positions
    stamps = {r.pop("position_date") for r in rows}
    assert len(stamps) <= 1
    assert rows == [{k: v for k, v in e.items() if k != "position_date"} for e in expected]


def test_a_row_of_none_fails(market, tmp_path):
    ledger = MockLedger("STOCK", "DAILY", "x", 1, str(tmp_path))
    ledger.__dict__["portfolio"] = type("P", (), {"positions": {"k": Legs([None])}})()
    with pytest.raises(TypeError):
        ledger.positions


@pytest.mark.parametrize("market_key, frequency", [("STOCK", "WEEKLY"), ("crypto", "DAILY")])
def test_unknown_keys_fail_on_first_read(market, tmp_path, market_key, frequency):
    ledger = MockLedger(market_key, frequency, "x", 1, str(tmp_path))
    with pytest.raises(KeyError):
        ledger.portfolio


def _python_getter(self):
    pass


_python_getter.__qualname__ = "portfolio"


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((1,), {"nope": 1}), ((1,), {"self": 1})])
def test_portfolio_getter_argument_errors_read_as_a_python_functions(args, kwargs):
    # reached only through the lazy attribute, which calls it with the view
    getter = MockLedger.portfolio.getter
    with pytest.raises(TypeError) as ours:
        getter(*args, **kwargs)
    with pytest.raises(TypeError) as python:
        _python_getter(*args, **kwargs)
    assert str(ours.value) == str(python.value)


def test_dropping_removes_only_its_own_environment(market, tmp_path):
    ledger = MockLedger("STOCK", "DAILY", "x", 1, str(tmp_path))
    ledger.portfolio
    own = Environment.get_instance()
    del ledger
    gc.collect()
    assert Environment.get_instance() is None and own is not None
    other = Environment({"base": {}})
    never_read = MockLedger("STOCK", "DAILY", "x", 1, str(tmp_path))
    del never_read
    built_before = MockLedger("STOCK", "DAILY", "x", 1, str(tmp_path))
    built_before.portfolio
    third = Environment({"base": {}})
    del built_before
    gc.collect()
    assert Environment.get_instance() is third
    del other


def test_errors_on_drop_never_escape(market, tmp_path, monkeypatch):
    ledger = MockLedger("STOCK", "DAILY", "x", 1, str(tmp_path))
    ledger.portfolio

    def broken():
        raise RuntimeError("del_instance broke")

    monkeypatch.setattr(Environment, "del_instance", staticmethod(broken))
    import sys
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u))
    del ledger
    gc.collect()
    assert seen == []


def test_simulation_service_run_shows_in_the_account_view(market, tmp_path):
    from corvane.mod.loomtide import simulate
    from corvane.mod.realtime.statistics import _load_tradelogs
    folder = tmp_path / "persist" / "sim"
    service = simulate.SimulateService("STOCK", "DAILY", None, None)
    config = service.gen_mod_config(
        {"base": {"frequency": "1d", "start_date": "2024-06-17", "end_date": "2024-06-21", "resume_mode": True,
                  "persist": True, "persist_mode": "on_normal_exit"},
         "mod": {"realtime": {"enabled": True, "persist_path": str(folder)}}}, "stock", 100000)
    simulate.main.run(config, source_code=BUY)
    Environment.del_instance()
    trades = _load_tradelogs(str(folder / "trade_logs"))
    assert [(t["asset_code"], t["trade_amount"], str(t["dt"])) for t in trades] == [
        ("000001.XSHE", 1000, "2024-06-17 15:00:00"), ("600000.XSHG", 2000, "2024-06-17 15:00:00")]
    ledger = MockLedger("STOCK", "DAILY", "sim", 100000, str(folder))
    assert {r["order_book_id"]: r["quantity"] for r in ledger.positions} == {"000001.XSHE": 1000,
                                                                            "600000.XSHG": 2000}
    spent = sum(t["trade_value"] + t["commissions"] for t in trades)
    assert ledger.ending_cash == pytest.approx(100000 - spent)
