"""Speed of the portfolio's sums and of `in` on its positions view, each
against a plain-Python implementation of the same rules, in the same run.

(b) 10**6 reads each of `total_value`, `cash` and `market_value` of a
    portfolio over 3 accounts (accounts with plain attributes, so the
    portfolio's own work is what is timed). Target: at least 2x.
(c) 1,000 `in` tests (half held, half not) on a positions view of 1,000
    positions in 3 accounts; the answers must be identical. Target: at
    least 5x.

Run: PYTHONPATH=. python3 bench/bench_portfolio.py
"""
import datetime
import random

from ltengine.environment import Environment
from ltengine.model import BasePosition, Positions

from corvane.mod.stock.portfolio import MixedPositions, Portfolio

from _timing import best_of

N_READS = 10 ** 6
N_TESTS = 1000
REPEAT = 9


# --- the plain-Python baseline -------------------------------------------------------


class PyMixedPositions(dict):
    def __init__(self, accounts):
        super(PyMixedPositions, self).__init__()
        self._accounts = accounts

    def keys(self):
        keys = []
        for account in self._accounts.values():
            keys.extend(account.positions.keys())
        keys.sort()
        return keys

    def __contains__(self, item):
        return item in self.keys()


class PyPortfolio(object):
    def __init__(self, start_date, static_unit_net_value, units, accounts, register_event=True):
        self._start_date = start_date
        self._static_unit_net_value = static_unit_net_value
        self._units = units
        self._accounts = accounts
        self._mixed_positions = None

    @property
    def total_value(self):
        return sum(account.total_value for account in self._accounts.values())

    @property
    def cash(self):
        return sum(account.cash for account in self._accounts.values())

    @property
    def market_value(self):
        return sum(account.market_value for account in self._accounts.values())


class PyPortfolioLoop(PyPortfolio):
    """The same sums as explicit loops (faster than sum() over a generator
    for few accounts); the bench compares against the faster baseline."""

    @property
    def total_value(self):
        total = 0
        for account in self._accounts.values():
            total = total + account.total_value
        return total

    @property
    def cash(self):
        total = 0
        for account in self._accounts.values():
            total = total + account.cash
        return total

    @property
    def market_value(self):
        total = 0
        for account in self._accounts.values():
            total = total + account.market_value
        return total


# --- fixtures --------------------------------------------------------------------------


class Account(object):
    def __init__(self, cash, market_value, positions):
        self.cash = cash
        self.market_value = market_value
        self.total_value = cash + market_value
        self.transaction_cost = 0.0
        self.frozen_cash = 0.0
        self.positions = positions


def read_total_value(p):
    for _ in range(N_READS // 10):
        p.total_value; p.total_value; p.total_value; p.total_value; p.total_value
        p.total_value; p.total_value; p.total_value; p.total_value; p.total_value


def read_cash(p):
    for _ in range(N_READS // 10):
        p.cash; p.cash; p.cash; p.cash; p.cash
        p.cash; p.cash; p.cash; p.cash; p.cash


def read_market_value(p):
    for _ in range(N_READS // 10):
        p.market_value; p.market_value; p.market_value; p.market_value; p.market_value
        p.market_value; p.market_value; p.market_value; p.market_value; p.market_value


READERS = {"total_value": read_total_value, "cash": read_cash, "market_value": read_market_value}


def bench_sums():
    def accounts():
        # Each side gets accounts of its own: how one side reads them must
        # not change how fast the other side can.
        return {"STOCK": Account(1000000.0, 2500000.5, {}), "FUTURE": Account(300000.25, 12000.0, {}),
                "OPTION": Account(5000.0, 125.75, {})}

    args = (datetime.date(2024, 1, 2), 1.0, 4000000.0)
    native = Portfolio(*args, accounts(), register_event=False)
    baselines = [PyPortfolio(*args, accounts()), PyPortfolioLoop(*args, accounts())]
    print("(b) portfolio sums over 3 accounts, %d reads each" % N_READS)
    total_native = total_py = 0.0
    for name in ("total_value", "cash", "market_value"):
        assert all(getattr(native, name) == getattr(b, name) for b in baselines)
        read = READERS[name]
        t_native, t_sum, t_loop = best_of(REPEAT, lambda: read(native), lambda: read(baselines[0]),
                                          lambda: read(baselines[1]))
        t_py = min(t_sum, t_loop)
        total_native += t_native
        total_py += t_py
        print("    %-13s native %.3fs  python %.3fs (sum() %.3fs, loop %.3fs)  ratio %.2fx"
              % (name, t_native, t_py, t_sum, t_loop, t_py / t_native))
    print("    all three     ratio %.2fx (target >= 2x)" % (total_py / total_native))


def bench_contains():
    rng = random.Random(20240102)
    def unique(n, make):
        ids = []
        while len(ids) < n:
            order_book_id = make()
            if order_book_id not in ids:
                ids.append(order_book_id)
        return ids

    stock_ids = unique(600, lambda: "%06d.%s" % (rng.randrange(1000000), rng.choice(["XSHG", "XSHE"])))
    future_ids = unique(300, lambda: "%s%04d" % (rng.choice(["IF", "IC", "RB", "CU", "AU"]), rng.randrange(10000)))
    option_ids = unique(100, lambda: "%08d" % rng.randrange(10 ** 8))

    def container(ids):
        positions = Positions(BasePosition)
        for order_book_id in ids:
            positions.get_or_create(order_book_id)
        return positions

    accounts = {"STOCK": Account(0.0, 0.0, container(stock_ids)),
                "FUTURE": Account(0.0, 0.0, container(future_ids)),
                "OPTION": Account(0.0, 0.0, container(option_ids))}
    held = stock_ids + future_ids + option_ids
    size = sum(len(a.positions) for a in accounts.values())
    probes = [rng.choice(held) if i % 2 == 0 else "%06d.XSHE" % rng.randrange(1000000) for i in range(N_TESTS)]

    native = MixedPositions(accounts)
    python = PyMixedPositions(accounts)
    answers_native = [p in native for p in probes]
    answers_python = [p in python for p in probes]
    identical = answers_native == answers_python

    def run(view):
        def go():
            for p in probes:
                p in view
        return go

    t_native, t_py = best_of(REPEAT, run(native), run(python))
    print("(c) %d `in` tests on a view of %d positions (%d held)" % (N_TESTS, size, sum(answers_native)))
    print("    native %.4fs  python %.4fs  ratio %.1fx (target >= 5x)  identical answers: %s"
          % (t_native, t_py, t_py / t_native, identical))
    if not identical:
        raise SystemExit("answers differ")


if __name__ == "__main__":
    Environment()
    bench_sums()
    bench_contains()
    Environment.del_instance()
