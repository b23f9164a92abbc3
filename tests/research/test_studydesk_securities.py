"""Security information functions of the research module."""
import datetime as dt

import pandas as pd
import pytest

from support.research_desk import CALENDAR, spy_proxy


def instrument(order_book_id, type, listed, delisted):
    from corvane.mod.stock.model import Instrument
    return Instrument({"order_book_id": order_book_id, "symbol": order_book_id + " 名", "type": type,
                       "listed_date": dt.datetime.strptime(listed, "%Y%m%d"),
                       "de_listed_date": dt.datetime.strptime(delisted, "%Y%m%d")})


LISTED = [
    instrument("000001.XSHE", "CS", "19910403", "22000101"),
    instrument("000002.XSHE", "CS", "19910129", "20180102"),   # last listed day 2018-01-02
    instrument("000003.XSHE", "CS", "20180103", "22000101"),   # first listed day 2018-01-03
    instrument("000300.XSHG", "INDX", "20050408", "22000101"),
    instrument("510050.XSHG", "ETF", "20050223", "22000101"),
    instrument("000004.XSHE", "CS", "20171230", "20171231"),   # listed over one weekend only
]


@pytest.fixture
def listing(studydesk, monkeypatch):
    proxy = spy_proxy(CALENDAR, LISTED)
    monkeypatch.setattr(studydesk, "default_data_proxy", proxy)
    studydesk.proxy = proxy
    yield studydesk
    del studydesk.proxy


@pytest.mark.parametrize("ty,date,codes", [
    ("stock", "2018-01-02", ["000001.XSHE", "000002.XSHE"]),
    ("stock", "2018-01-03", ["000001.XSHE", "000003.XSHE"]),
    ("CS", "2018-01-02", ["000001.XSHE", "000002.XSHE"]),
    ("stock", "2017-12-30", ["000001.XSHE", "000002.XSHE", "000004.XSHE"]),   # a Saturday, used as it is
    (None, "2018-01-02", ["000001.XSHE", "000002.XSHE", "000300.XSHG", "510050.XSHG"]),
    ("", "2018-01-02", ["000001.XSHE", "000002.XSHE", "000300.XSHG", "510050.XSHG"]),
    ("index", dt.datetime(2018, 1, 2, 15), ["000300.XSHG"]),
    ("Stock", "2018-01-02", []),
    ("fja", "2018-01-02", []),
])
def test_listings(listing, ty, date, codes):
    table = listing.get_all_securities(ty, date)
    assert table.index.name == "symbol"
    assert list(table.index) == codes
    if codes:
        assert {"start_date", "end_date", "display_name", "type"} <= set(table.columns)
        assert "symbol" not in table.columns


@pytest.mark.parametrize("trading_dt,asked", [
    (dt.datetime(2017, 3, 6, 9, 31), pd.Timestamp("2017-03-06 09:31")),    # a Monday: listed on the Friday before
])
def test_listing_default_day_inside_a_run(listing, monkeypatch, trading_dt, asked):
    from ltengine.environment import Environment
    monkeypatch.setattr(Environment, "_env", type("Env", (), {"trading_dt": trading_dt})())
    listing.get_all_securities("stock")
    assert listing.proxy.calls == [("previous_execution_day", (asked,))]
    assert listing.proxy.previous_execution_day(asked) == pd.Timestamp("2017-03-03")


def test_listing_default_day_outside_a_run(listing, monkeypatch):
    from ltengine.environment import Environment
    monkeypatch.setattr(Environment, "_env", None)
    before = pd.Timestamp("now")
    table = listing.get_all_securities("stock")
    (name, (asked,)), = listing.proxy.calls
    assert name == "previous_execution_day" and before <= asked <= pd.Timestamp("now")
    assert list(table.index) == ["000001.XSHE", "000003.XSHE"]   # listed on 2018-02-28, the calendar's last day


def test_listing_date_errors(listing):
    with pytest.raises(ValueError):
        listing.get_all_securities("stock", "2018-02-30")


def test_listing_over_the_sample(sd):
    table = sd.get_all_securities("etf", "20230103")
    assert sorted(table.index) == ["159919.XSHE", "510050.XSHG"]
    assert table.loc["510050.XSHG", "display_name"] == "50ETF"


@pytest.mark.parametrize("symbol,ty,expected", [
    ("000001", None, "000001.XSHE"),
    ("000300", None, "000300"),                 # only an index holds it, and indexes are skipped
    ("000300", "index", "000300.SH"),           # the first of the index's two codes in ascending order
    ("000300", "INDX", "000300"),               # the data's indexes are typed "index"
    ("600000.SH", None, "600000.XSHG"),
    ("SH600000", None, "SH600000"),
    ("000", None, "000001.XSHE"),               # the first code in ascending order
    ("IF2406", None, "IF2406"),                 # futures are skipped
    ("IF2406", "futures", "IF2406"),
    ("999999", None, "999999"),
])
def test_normalize_symbol(sd, symbol, ty, expected):
    assert sd.normalize_symbol(symbol, ty) == expected


def test_normalize_symbol_needs_a_digit(sd):
    with pytest.raises(AttributeError):
        sd.normalize_symbol("abc")


@pytest.mark.parametrize("code", ["000001.XSHE", "平安银行", "NOPE.XSHE"])
def test_security_info_is_the_proxys_answer(sd, code):
    assert sd.get_security_info(code) is sd.default_data_proxy.instruments(code)


def test_security_info_over_the_sample(sd):
    assert sd.get_security_info("IF2406").underlying_symbol == "IF"
    assert sd.get_security_info("NOPE.XSHE") is None
