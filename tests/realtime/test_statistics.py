import json
import inspect
import math

import numpy as np
import pandas as pd
import pytest

from corvane.mod.realtime.statistics import StatisticsMixin, _ProfitProxy

TITLES = ["代码", "时间", "操作", "数量", "价格", "手续费", "税费", "盈亏", "总盈亏"]
T0 = pd.Timestamp("2024-01-02 09:31:00")


def ts(minute):
    return T0 + pd.Timedelta(minutes=minute)


def trade(code, amount, value, commissions=5, cost=None, minute=0, kind="STOCK", **extra):
    row = {"symbol_ty": kind, "asset_code": code, "trade_amount": amount, "trade_value": value,
           "commissions": commissions, "cost": cost, "dt": ts(minute),
           "operation_type": "BUY" if amount > 0 else "SELL", "trade_price": abs(value / amount) if amount else 0}
    row.update(extra)
    return row


class Host(StatisticsMixin):
    """A realtime service as the mixin sees it: a log and a capital."""

    def __init__(self, rows, capital_base=10000):
        self.rows = rows
        self.capital_base = capital_base
        self.reads = 0

    def get_tradelogs(self):
        self.reads += 1
        return [dict(r) for r in self.rows]


def written(proxy, code):
    """The four keys written on each row of one instrument."""
    rows = proxy._rows[code]
    return [(r["net_position"], r["last_value"], r["day_profit"], r["total_profit"]) for r in rows]


@pytest.fixture
def profit():
    """calcu_symbol_profit over rows, keeping the processed rows for inspection."""

    def run(rows, **kwargs):
        host = Host(rows, kwargs.pop("capital_base", 10000))
        logged = []
        host.get_tradelogs = lambda: logged.extend(dict(r) for r in rows) or logged
        proxy = host.calcu_symbol_profit(**kwargs)
        proxy._rows = {}
        for r in logged:
            if "net_position" in r:
                proxy._rows.setdefault(r["asset_code"], []).append(r)
        proxy._logged = logged
        return proxy

    return run


class TestClasses:
    def test_mixin(self):
        assert StatisticsMixin.__doc__ == "交易统计提供的方法Mixin"
        assert StatisticsMixin.__bases__ == (object,)
        assert str(inspect.signature(StatisticsMixin.calcu_symbol_profit)) == "(self, /, with_init_position=True)"

    def test_columns(self):
        proxy = _ProfitProxy({}, 0)
        assert list(proxy._columns.items()) == list(zip(
            ["asset_code", "dt", "operation_type", "trade_amount", "trade_price", "commissions", "cost",
             "day_profit", "total_profit"], TITLES))


class TestProfitWalk:
    def test_buy_then_sell(self, profit):
        p = profit([trade("A", 100, 1000, 5, None), trade("A", -100, -1100, 5, 1.1, minute=1)])
        (first, second) = written(p, "A")
        assert first == (100, -1005, 0, 0)
        assert second[0] == 0 and second[1] == 0
        assert second[2] == pytest.approx(88.9) and second[3] == pytest.approx(88.9)
        assert list(p._rows["A"][0])[-4:] == ["net_position", "last_value", "day_profit", "total_profit"]

    def test_partial_sale_books_nothing_until_flat(self, profit):
        p = profit([trade("A", 200, 2000, 0), trade("A", -100, -1100, 0, minute=1),
                    trade("A", -100, -1200, 0, minute=2)])
        assert [w[2] for w in written(p, "A")] == [0, 0, 300]
        assert [w[3] for w in written(p, "A")] == [0, 0, 300]

    def test_crossing_zero_books_nothing(self, profit):
        p = profit([trade("A", 100, 1000, 0), trade("A", -150, -1650, 0, minute=1),
                    trade("A", 50, 500, 0, minute=2)])
        assert written(p, "A") == [(100, -1000, 0, 0), (-50, 650, 0, 0), (0, 0, 150, 150)]

    def test_first_row_with_zero_amount_is_not_flat(self, profit):
        p = profit([trade("A", 0, 10, 1, 0.5)])
        assert written(p, "A") == [(0, -11.5, 0, 0)]

    def test_float_zero_counts_as_flat(self, profit):
        p = profit([trade("A", 0.5, 1, 0), trade("A", 0.25, 2, 0, minute=1), trade("A", -0.75, -3.5, 0, minute=2)])
        last = written(p, "A")[-1]
        assert type(last[0]) is float and last[0] == 0
        assert last[1:] == (0, 0.5, 0.5)

    @pytest.mark.parametrize("cost, expected", [(None, -1005), (0, -1005), (0.0, -1005), (2, -1007)])
    def test_empty_cost_counts_as_zero(self, profit, cost, expected):
        assert written(profit([trade("A", 100, 1000, 5, cost)]), "A")[0][1] == expected

    def test_instruments_kept_apart_in_first_appearance_order(self, profit):
        p = profit([trade("B", 10, 100, 0), trade("A", 5, 50, 0, minute=1), trade("B", -10, -120, 0, minute=2),
                    trade("A", -5, -40, 0, minute=3)])
        assert list(p._data["代码"]) == ["B", "B", "A", "A"]
        assert list(p._data["盈亏"]) == [0, 20, 0, -10]
        assert list(p._data.index) == [0, 1, 2, 3]

    def test_python_number_types_kept(self, profit):
        p = profit([trade("A", 100, 1000, 5), trade("A", -100, -1010, 5, minute=1)])
        assert [type(v) for v in written(p, "A")[1]] == [int, int, int, int]

    @pytest.mark.parametrize("with_init, in_table, capital", [(True, True, 10000), (False, False, 15000)])
    def test_init_rows(self, profit, with_init, in_table, capital):
        rows = [trade("A", 500, 5000, 0, kind="INIT"), trade("B", 10, 100, 0, minute=1)]
        p = profit(rows, with_init_position=with_init)
        assert ("A" in set(p._data["代码"])) is in_table
        assert p.capital_asset == capital
        assert ("net_position" in p._logged[0]) is in_table

    def test_positional_argument(self, profit):
        assert profit([trade("A", 1, 1, kind="INIT")], capital_base=0).capital_asset == 0
        p = Host([trade("A", 1, 7, kind="INIT")], 0).calcu_symbol_profit(False)
        assert p.capital_asset == 7

    def test_reads_the_log_again_each_call(self):
        host = Host([trade("A", 100, 1000), trade("A", -100, -1100, minute=1)])
        first, second = host.calcu_symbol_profit(), host.calcu_symbol_profit()
        assert host.reads == 2
        pd.testing.assert_frame_equal(first._data, second._data)

    def test_empty_log(self, profit):
        p = profit([])
        assert list(p._data.columns) == TITLES and len(p._data) == 0
        assert p.capital_asset == 10000

    @pytest.mark.parametrize("drop", ["asset_code", "trade_amount", "trade_value", "commissions", "cost"])
    def test_missing_key_raises_and_keeps_earlier_rows(self, drop):
        bad = trade("A", -100, -1100, minute=1)
        del bad[drop]
        rows = [trade("A", 100, 1000), bad]
        host = Host(rows)
        kept = [dict(r) for r in rows]
        host.get_tradelogs = lambda: kept
        with pytest.raises(KeyError):
            host.calcu_symbol_profit()
        assert kept[0]["net_position"] == 100

    def test_values_that_do_not_subtract(self):
        with pytest.raises(TypeError):
            Host([trade("A", 100, "1000")]).calcu_symbol_profit()


class TestTable:
    def test_same_table_as_records(self):
        rows = {"A": [trade("A", 100, 1000, cost=None, day_profit=0, total_profit=0, other="x")],
                "B": [{"asset_code": "B", "day_profit": 1.5, "total_profit": 1.5},  # keys missing
                      trade("B", -1, -2, cost=0.5, minute=3, day_profit=0, total_profit=1.5)]}
        proxy = _ProfitProxy(rows, 0)
        keys = list(proxy._columns)
        expected = pd.DataFrame.from_records([r for rs in rows.values() for r in rs], columns=keys)
        expected.columns = TITLES
        pd.testing.assert_frame_equal(proxy._data, expected)

    @pytest.mark.parametrize("values", [
        [1, 2, -3], [1.0, 2.5, np.nan], [1, 2.5, 3], [None, 1.5, 2], [1, None, 3], [None, None, None],
        [2 ** 63, 1, 2], [True, False, True], [1, True, 2], [np.float64(1.0), 2.0, 3.0], [np.int64(1), 2, 3],
        ["a", "b", np.nan], [1, "a", None],
        [pd.Timestamp("2024-01-02 09:30"), pd.Timestamp("2024-01-03"), pd.Timestamp("2024-01-04 15:00:00.5")],
        [pd.Timestamp("2024-01-02"), pd.Timestamp("2024-01-02 09:30:00.123456789"), pd.Timestamp("2024-01-03")],
        [pd.Timestamp("2024-01-02").as_unit("s")] * 3,
        [pd.Timestamp("2024-01-02", tz="Asia/Shanghai")] * 3,
        [pd.Timestamp("2024-01-02"), None, pd.Timestamp("2024-01-03")],
        [pd.Timestamp("2262-04-12"), pd.Timestamp("2024-01-03"), pd.Timestamp("2024-01-04")],
    ], ids=lambda v: "-".join(type(x).__name__ for x in v))
    @pytest.mark.parametrize("key", ["trade_amount", "dt"])
    def test_column_types_as_from_records(self, key, values):
        rows = [{"asset_code": "A", key: v} for v in values]
        proxy = _ProfitProxy({"A": rows}, 0)
        expected = pd.DataFrame.from_records(rows, columns=list(proxy._columns))
        expected.columns = TITLES
        pd.testing.assert_frame_equal(proxy._data, expected)

    def test_df_of_one_instrument(self, profit):
        p = profit([trade("B", 10, 100, 0), trade("A", 5, 50, 0, minute=1), trade("B", -10, -120, 0, minute=2)])
        one = p.df("B")
        assert list(one.columns) == TITLES[1:]
        assert list(one.index) == [0, 1] and list(one["总盈亏"]) == [0, 20]
        a = p.df("A")
        assert list(a.index) == [2]
        empty = p.df("NOPE")
        assert list(empty.columns) == TITLES[1:] and len(empty) == 0

    def test_df_by_time_stamp(self, profit):
        p = profit([trade("B", 10, 100, 0, minute=5), trade("A", 5, 50, 0, minute=0),
                    trade("B", -10, -120, 0, minute=9), trade("A", -5, -60, 0, minute=9),
                    trade("C", 1, 1, 0, minute=9, dt=ts(9) + pd.Timedelta(seconds=1))])
        table = p.df()
        assert list(table.columns) == ["时间", "盈亏", "总盈亏"]
        assert list(table["时间"]) == [ts(0), ts(5), ts(9), ts(9) + pd.Timedelta(seconds=1)]
        assert list(table["盈亏"]) == [0, 0, 30, 0] and list(table["总盈亏"]) == [0, 0, 30, 30]
        assert list(table.index) == [0, 1, 2, 3]

    def test_df_of_empty_table(self, profit):
        table = profit([]).df()
        assert list(table.columns) == ["时间", "盈亏", "总盈亏"] and len(table) == 0


class TestMaxDrawdown:
    @pytest.mark.parametrize("values, capital, expected", [
        ([0, 100, 50], 1000, 0.0455),
        ([0, 100, 50, 200, 20], 1000, 0.15),
        ([5, 4, 3], 0, 0.4),
        ([1.0, 2.0, 3.0], 0, 0.0),
        ([-1.0, -2.0], 10, 0.1111),
    ])
    @pytest.mark.parametrize("shape", ["1-D", "n x 1", "series"])
    def test_value_is_a_python_float(self, values, capital, expected, shape):
        arr = {"1-D": np.array(values), "n x 1": np.array(values).reshape(-1, 1),
               "series": pd.Series(values, index=range(10, 10 + len(values)))}[shape]
        result = _ProfitProxy({}, capital)._calcu_max_drawdown(arr)
        assert type(result) is float and result == expected

    @pytest.mark.parametrize("empty", [np.array([]), np.empty((0, 1)), pd.Series([], dtype=float)])
    def test_empty_is_nan(self, empty):
        assert math.isnan(_ProfitProxy({}, 0)._calcu_max_drawdown(empty))

    def test_nan_value_gives_nan(self):
        assert math.isnan(_ProfitProxy({}, 0)._calcu_max_drawdown(np.array([1.0, np.nan, 2.0])))

    @pytest.mark.parametrize("values", [[0.0, 1.0], [0.0, -1.0]])
    def test_zero_peak_is_not_finite_not_an_error(self, values):
        with np.errstate(all="ignore"):
            result = _ProfitProxy({}, 0)._calcu_max_drawdown(np.array(values))
        assert not math.isfinite(result)

    def test_agrees_with_numpy_on_random_walks(self):
        rng = np.random.default_rng(7)
        for _ in range(20):
            v = np.cumsum(rng.normal(0, 10, 500))
            shifted = v + 5000
            expected = round(float(np.max(1 - shifted / np.maximum.accumulate(shifted))), 4)
            assert _ProfitProxy({}, 5000)._calcu_max_drawdown(v) == expected


class TestPlot:
    @pytest.fixture
    def pyplot(self):
        plt = pytest.importorskip("matplotlib.pyplot")
        plt.close("all")
        yield plt
        plt.close("all")

    @pytest.mark.filterwarnings("ignore")
    @pytest.mark.parametrize("name, end, start", [(None, 3, 1), ("A", 1, 0)])
    def test_chart_saved_as_png(self, profit, pyplot, tmp_path, name, end, start):
        p = profit([trade("A", 100, 1000, 0, minute=0), trade("A", -100, -1100, 0, minute=1),
                    trade("B", 10, 100, 0, minute=2), trade("B", -10, -150, 0, minute=3)], capital_base=1000)
        assert p.plot(name) is None
        ax = pyplot.gca()
        assert ax.get_title() == "盈亏曲线"
        chart = p.df(name)
        totals = chart["总盈亏"].to_numpy().reshape(-1, 1)
        assert ax.get_xlabel() == "最大回撤: {}".format(p._calcu_max_drawdown(totals))
        markers = [line for line in ax.get_lines() if line.get_label() == "最大回撤区间"]
        assert len(markers) == 1
        m = markers[0]
        assert (m.get_marker(), m.get_linestyle(), m.get_color(), m.get_markersize(), m.get_alpha()) == (
            "v", "None", "Green", 8, 0.7)
        assert list(m.get_ydata()) == [totals[end, 0], totals[start, 0]]
        out = tmp_path / "chart.png"
        pyplot.gcf().savefig(out)
        assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    @pytest.mark.filterwarnings("ignore")
    def test_first_total_zero_marks_the_last_point(self, profit, pyplot):
        p = profit([trade("A", 1, 1, 0, minute=0), trade("A", 1, 1, 0, minute=1)])
        p.plot()
        m = [line for line in pyplot.gca().get_lines() if line.get_label() == "最大回撤区间"][0]
        assert list(m.get_ydata()) == [0, 0]

    def test_chinese_texts_have_their_glyphs(self, profit, pyplot, tmp_path, caplog):
        import warnings
        p = profit([trade("A", 100, 1000, 0, minute=0), trade("A", -100, -1100, 0, minute=1)], capital_base=1000)
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            p.plot()
            pyplot.gcf().savefig(tmp_path / "chart.png")
        texts = [t.get_text() for t in pyplot.gcf().findobj(lambda o: hasattr(o, "get_text"))]
        assert {"盈亏曲线", "总盈亏"} <= set(texts) and pyplot.gca().get_xlabel().startswith("最大回撤: ")
        missing = [str(w.message) for w in seen if "missing from font" in str(w.message)]
        assert missing == []
        assert not [r for r in caplog.records if r.name.startswith("matplotlib") and r.levelname == "WARNING"]

    def test_empty_table_raises_before_drawing(self, profit, pyplot):
        with pytest.raises(ValueError, match="argmax"):
            profit([]).plot()
        assert pyplot.get_fignums() == []


class TestFromTradeLog:
    """A day's trade log as the realtime mod writes it, read back, turned into
    statistics and a chart saved as a PNG."""

    @pytest.mark.filterwarnings("ignore")
    def test_day_statistics_and_chart(self, tmp_path):
        from corvane.mod.realtime.statistics import _load_tradelogs
        plt = pytest.importorskip("matplotlib.pyplot")
        plt.close("all")
        trades = [("000001.SZ", 100, 10.0, "09:31"), ("600000.SH", 200, 8.0, "09:31"),
                  ("000001.SZ", -100, 10.5, "10:00"), ("600000.SH", -200, 7.5, "14:55")]
        path = tmp_path / "trade_logs"
        with open(path, "w", encoding="utf-8") as f:
            for code, amount, price, hm in reversed(trades):  # order in the file does not matter
                value = amount * price
                f.write(json.dumps({"symbol_ty": "STOCK", "asset_code": code, "trade_amount": amount,
                                    "trade_value": value, "commissions": 5, "cost": -value * 0.001 if amount < 0
                                    else None, "dt": "2024-01-02 %s:00" % hm, "symbol": "平安银行",
                                    "operation_type": "买入" if amount > 0 else "卖出", "trade_price": price},
                                   ensure_ascii=False) + "\n")

        class Service(StatisticsMixin):
            capital_base = 100000

            def get_tradelogs(self):
                return _load_tradelogs(str(path))

        proxy = Service().calcu_symbol_profit()
        assert list(proxy.df("000001.SZ")["盈亏"]) == [0, pytest.approx(50 - 10 - 1.05)]
        day = proxy.df()
        assert list(day["时间"].dt.strftime("%H:%M")) == ["09:31", "10:00", "14:55"]
        assert day["总盈亏"].iloc[-1] == pytest.approx(38.95 + (-100 - 10 - 1.5))
        proxy.plot()
        out = tmp_path / "profit.png"
        plt.gcf().savefig(out)
        assert out.stat().st_size > 0 and out.read_bytes()[:4] == b"\x89PNG"
        assert plt.gca().get_xlabel() == "最大回撤: {}".format(
            proxy._calcu_max_drawdown(day[["总盈亏"]].to_numpy()))
        plt.close("all")

    def test_no_trade_log_yet(self, tmp_path):
        from corvane.mod.realtime.statistics import _load_tradelogs

        class Service(StatisticsMixin):
            capital_base = 5000

            def get_tradelogs(self):
                return _load_tradelogs(str(tmp_path / "persist" / "s" / "trade_logs"))

        proxy = Service().calcu_symbol_profit()
        assert len(proxy._data) == 0 and proxy.capital_asset == 5000
