"""Measures whose definition is empyrical's give empyrical's values on the same
random series (250-day years, consecutive trading days, so the trading-day
count equals the number of daily returns)."""
import empyrical
import numpy as np
import pandas as pd
import pytest

DAYS = [d.strftime("%Y%m%d") for d in pd.bdate_range("2020-01-02", periods=301)]


@pytest.fixture(params=[1, 2, 3])
def series(request, bench, calc):
    rng = np.random.default_rng(request.param)
    b = rng.normal(0.0003, 0.012, len(DAYS) - 1)
    r = 0.6 * b + rng.normal(0.0002, 0.01, len(DAYS) - 1)
    closes = 3000.0 * np.concatenate([[1.0], np.cumprod(1 + b)])
    values = 1e6 * np.concatenate([[1.0], np.cumprod(1 + r)])
    bench(dict(zip(DAYS, closes.tolist())))
    value_list = list(zip(DAYS, values.tolist()))
    # the returns both sides see: those of the stored values and closes
    rr = np.diff(values) / values[:-1]
    bb = np.array([calc.market_ratio_dict[d] for d in DAYS[1:]])
    return calc, value_list, rr, bb


def up_days(r, b):
    mask = b > b.mean()
    return r[mask], b[mask]


def down_days(r, b):
    mask = b <= b.mean()
    return r[mask], b[mask]


@pytest.mark.parametrize("method, theirs", [
    ("calculateMaxDrawdown", lambda r, b: -empyrical.max_drawdown(r)),
    ("calculateVolatility", lambda r, b: empyrical.annual_volatility(r, annualization=250)),
    ("calculateBenchmarkVolatility", lambda r, b: empyrical.annual_volatility(b, annualization=250)),
    ("calculateDownsideRisk", lambda r, b: empyrical.downside_risk(r, required_return=b, annualization=250)),
    ("calculateBeta", lambda r, b: empyrical.beta(r, b)),
    ("calculateYield", lambda r, b: empyrical.cum_returns_final(r)),
    ("calculateBenchYield", lambda r, b: empyrical.cum_returns_final(b)),
    ("calculateAnnualizedReturns", lambda r, b: empyrical.annual_return(r, annualization=250)),
    ("calculateBenchAnnuaReturns", lambda r, b: empyrical.annual_return(b, annualization=250)),
    ("calculateCalmarRatio", lambda r, b: empyrical.calmar_ratio(r, annualization=250)),
    ("calculateDualBeta", lambda r, b: (empyrical.beta(*up_days(r, b)), empyrical.beta(*down_days(r, b)))),
])
def test_agrees_with_empyrical(series, method, theirs):
    calc, value_list, r, b = series
    flag, ours = getattr(calc, method)(value_list)
    assert flag is True
    assert ours == pytest.approx(theirs(r, b), rel=1e-9)
