"""Price, candle and type-expansion functions of the research module, over
the sample market (and the fake platform for candles)."""
import pandas as pd
import pytest

STOCKS = ["000001.XSHE", "000002.XSHE", "000858.XSHE", "002415.XSHE", "300750.XSHE", "600000.XSHG", "600036.XSHG",
          "600519.XSHG", "601318.XSHG", "601988.XSHG", "600656.XSHG", "000166.XSHE"]


class Recorder(object):
    def __init__(self):
        self.texts = []

    def info(self, text):
        self.texts.append(text)


@pytest.fixture
def log(sd, monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(sd, "log", rec)
    return rec


def test_one_code_gives_a_frame(sd, quickfeed):
    out = sd.get_price("000001.XSHE", end_date="20230110", bar_count=3, fields=["close"])
    expected = quickfeed.history_window("000001.XSHE", pd.Timestamp("20230110").value, 3, "1d", ["close"], False,
                                        "pre", None)
    pd.testing.assert_frame_equal(out, expected)
    assert list(out.index) == [pd.Timestamp(d) for d in ("2023-01-06", "2023-01-09", "2023-01-10")]


@pytest.mark.parametrize("securities, code, found", [
    ("000001", "000001", "000001.XSHE"),
    ("000001.SZ", "000001.SZ", "000001.XSHE"),
    ("999999.XSHE", "999999.XSHE", None),
    ("AAPL", "AAPL", None),
    (["600000.XSHG", "600036.SH"], "600036.SH", "600036.XSHG"),
])
def test_a_code_the_data_does_not_hold_is_named(sd, securities, code, found):
    with pytest.raises(ValueError) as e:
        sd.get_price(securities, end_date="20230110", bar_count=2, fields=["close"])
    expected = "get_price(): 数据中没有代码 %r" % code
    if found:
        expected += "; normalize_symbol 找到的代码是 %r" % found
    assert str(e.value) == expected


def test_a_list_gives_one_entry_per_code(sd):
    out = sd.get_price(["600000.XSHG", "000001.XSHE", "600000.XSHG"], end_date="20230110", bar_count=2,
                       fields=["close"])
    assert list(out) == ["600000.XSHG", "000001.XSHE"]
    assert all(len(f) == 2 for f in out.values())


@pytest.mark.parametrize("name", ["stock", " Stock ", "STOCK"])
def test_a_type_name_expands_to_the_codes_listed(sd, name):
    out = sd.get_price(name, end_date="20230110", bar_count=1, fields=["close"])
    assert isinstance(out, dict) and list(out) == STOCKS


def test_a_list_holding_a_type_name_stays_a_list(sd):
    codes = ["stock"]
    assert sd.get_all_symbol_filter("20230110", codes) is codes


def test_start_date_reads_to_the_end(sd):
    out = sd.get_price("000001.XSHE", start_date="2023-01-03", end_date="20230110", fields=["close"])
    assert out.index[0] == pd.Timestamp("2023-01-03") and out.index[-1] == pd.Timestamp("2023-01-10")
    assert len(out) == 6


@pytest.mark.parametrize("bar_count", [10, None])
def test_start_date_with_bar_count_is_refused(sd, bar_count):
    with pytest.raises(Exception) as e:
        sd.get_price("000001.XSHE", start_date="2017-01-01", bar_count=bar_count)
    assert str(e.value) == "开始日期 2017-01-01 和bar_count %s 同时设置" % bar_count


@pytest.mark.parametrize("fre_step,fields,read,logged", [
    ("5d", ["close", "volume"], True, False),
    ("5d", None, False, True),
    ("5d", ["close", "pe_ratio"], False, True),
    ("1d", ["close", "high_limit"], True, False),
    ("1w", ["close"], False, False),
    ("d", ["close"], False, False),
    ("xd", ["close"], False, False),
    ("", ["close"], False, False),
])
def test_frequency_rules(sd, log, fre_step, fields, read, logged):
    out = sd.get_price("000001.XSHE", end_date="20230110", bar_count=2, fre_step=fre_step, fields=fields)
    assert (out is not None) == read
    if logged:
        assert log.texts == ["当step大于1时,只允许取%s其中字段." % list(sd.MULTI_STEP_FIELDS)]
    else:
        assert log.texts == []


def test_multi_step_bars(sd):
    out = sd.get_price("000001.XSHE", end_date="20230110", bar_count=2, fre_step="5d", fields=["close", "volume"])
    assert list(out.columns) == ["close", "volume"] and len(out) == 2


def test_tick_unit_reaches_the_data_source(sd):
    with pytest.raises(NotImplementedError):
        sd.get_price("000001.XSHE", end_date="20230110", bar_count=2, fre_step="1t")


@pytest.mark.parametrize("end_date", ["not a day"])
def test_unreadable_end_date_gives_none(sd, end_date):
    assert sd.get_price("000001.XSHE", end_date=end_date, bar_count=2) is None


def test_values_other_than_text_or_list_give_none(sd, monkeypatch):
    monkeypatch.setattr(sd, "get_all_symbol_filter", lambda date, s: ("000001.XSHE",))
    assert sd.get_price(["000001.XSHE"], end_date="20230110", bar_count=2) is None


class EightBars(object):
    """QuickFeed() in place: every window holds the same eight bars."""

    def __init__(self):
        self.calls = []

    def __call__(self):
        return self

    def history_window(self, *args):
        self.calls.append(args)
        index = pd.date_range("2023-01-02", periods=8)
        return pd.DataFrame({"close": range(8), "open": range(10, 18)}, index=index, dtype=float)


@pytest.mark.parametrize("bar_count,kept", [(5, 5), (0, 8)])
def test_panels_keep_the_last_bar_count_bars(sd, monkeypatch, bar_count, kept):
    feed = EightBars()
    monkeypatch.setattr(sd, "QuickFeed", feed)
    start = None if bar_count else "2023-01-02"
    panel = sd.get_price(["000001.XSHE", "600000.XSHG"], start_date=start, end_date="20230110",
                         fields=["close", "open"], is_panel=True, bar_count=bar_count)
    assert list(panel.items) == ["close", "open"]
    assert list(panel.minor_axis) == ["000001.XSHE", "600000.XSHG"]
    assert list(panel.major_axis) == list(pd.date_range("2023-01-02", periods=8)[-kept:])
    assert list(panel["close"]["600000.XSHG"]) == list(range(8))[-kept:]
    end = pd.Timestamp("20230110").value
    assert feed.calls[0] == ("000001.XSHE", end, bar_count, "1d", ["close", "open"], False, "pre",
                             pd.Timestamp(start).value if start else None)


def test_panel_over_the_sample(sd):
    panel = sd.get_price(["000001.XSHE", "600000.XSHG"], end_date="20230110", fields=["close"], is_panel=True,
                         bar_count=3)
    assert panel.shape == (1, 3, 2) and panel.major_axis[-1] == pd.Timestamp("2023-01-10")


def test_panel_with_one_code_is_the_plain_frame(sd):
    out = sd.get_price("000001.XSHE", end_date="20230110", bar_count=2, is_panel=True, fields=["close"])
    assert isinstance(out, pd.DataFrame)


# --- type expansion ---------------------------------------------------------------


class Securities(object):
    """get_all_securities over {type: [codes]}; records (type, date)."""

    def __init__(self, codes):
        self.codes = codes
        self.calls = []

    def __call__(self, ty, date):
        self.calls.append((ty, date))
        return pd.DataFrame(index=pd.Index(self.codes.get(ty, []), name="symbol"))


def test_fund_is_the_sorted_union_of_four_types(sd, monkeypatch):
    fake = Securities({"etf": ["510050.XSHG", "159919.XSHE"], "lof": ["161725.XSHE", "510050.XSHG"],
                       "fja": ["150001.XSHE"], "fjb": []})
    monkeypatch.setattr(sd, "get_all_securities", fake)
    assert sd.get_all_symbol_filter("20180101", "fund") == ["150001.XSHE", "159919.XSHE", "161725.XSHE",
                                                            "510050.XSHG"]
    assert fake.calls == [(t, "20180101") for t in ("etf", "lof", "fja", "fjb")]


def test_fund_over_the_sample(sd):
    # The sample has no graded funds: their listings are empty, not errors.
    assert sd.get_all_symbol_filter("20230103", "fund") == ["159919.XSHE", "161725.XSHE", "510050.XSHG"]


@pytest.mark.parametrize("date,asked", [
    ("20990101", "previous"),
    (pd.Timestamp("now").normalize(), "same"),
    ("20180101", "same"),
])
def test_future_listing_days_become_the_day_before_today(sd, monkeypatch, date, asked):
    fake = Securities({"stock": ["000001.XSHE"]})
    monkeypatch.setattr(sd, "get_all_securities", fake)
    assert sd.get_all_symbol_filter(date, "stock") == ["000001.XSHE"]
    previous = sd.default_data_proxy.previous_execution_day(pd.Timestamp("now")).strftime("%Y%m%d")
    assert fake.calls == [("stock", previous if asked == "previous" else date)]


@pytest.mark.parametrize("value", ["600000.SH", "stocks", 5, ("stock",)])
def test_codes_and_other_values_pass_unchanged(sd, value):
    assert sd.get_all_symbol_filter("20230103", value) is value


# --- candles ------------------------------------------------------------------------


def test_candles_ask_the_platform(sd, platform):
    platform.endpoint("all_api", lambda **kw: {"rows": 3})
    out = sd.get_candle_stick("000001.XSHE", end_date="2018-01-05 14:35:12", fields=["close"], bar_count=3)
    assert out == {"rows": 3}
    call = platform.calls_to("all_api")[-1]
    assert call.path.endswith("api/sdk_all_api")
    assert list(call.kwargs.items()) == [
        ("api_name", "get_candle_stick"), ("securities", "000001.XSHE"), ("end_date", "20180105 14:35:00"),
        ("fre_step", "1d"), ("fields", ["close"]), ("skip_paused", False), ("fq", "pre"), ("bar_count", 3)]


def test_candles_are_not_expanded_and_can_be_a_panel(sd, platform):
    frame = pd.DataFrame({"a": [1.0]}, index=pd.DatetimeIndex(["2018-01-05"]))
    platform.endpoint("all_api", lambda **kw: {"close": frame})
    out = sd.get_candle_stick("stock", is_panel=True)
    assert isinstance(out, sd.pd_Panel) and list(out.items) == ["close"]
    assert platform.calls_to("all_api")[-1].kwargs["securities"] == "stock"


def test_candle_errors_reach_the_caller(sd, platform):
    from support.fake_platform import PlatformError
    from corvane.utils.exception import APIException

    def refuse(**kw):
        raise PlatformError("额度不足", status=403)

    platform.endpoint("all_api", refuse)
    with pytest.raises(APIException):
        sd.get_candle_stick("000001.XSHE")
    with pytest.raises(ValueError):
        sd.get_candle_stick("000001.XSHE", end_date="not a day")
