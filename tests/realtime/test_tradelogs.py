import json
import random

import pandas as pd
import pytest

from corvane.mod.realtime.statistics import _load_tradelogs


def reference(path, start_time=None, end_time=None):
    """The plain reading: per line json.loads, a Timestamp of "dt", bounds, a stable sort."""
    start = pd.Timestamp(start_time) if start_time else None
    end = pd.Timestamp(end_time) if end_time else None
    items = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            item = json.loads(line)
            item["dt"] = pd.Timestamp(item["dt"])
            if start is not None and item["dt"] < start:
                continue
            if end is not None and item["dt"] > end:
                continue
            items.append(item)
    return sorted(items, key=lambda x: x["dt"])


def same(got, expected):
    assert got == expected
    assert [type(i["dt"]) for i in got] == [type(i["dt"]) for i in expected]
    assert [getattr(i["dt"], "unit", None) for i in got] == [getattr(i["dt"], "unit", None) for i in expected]
    for g, e in zip(got, expected):
        assert [type(v) for v in g.values()] == [type(v) for v in e.values()]


@pytest.fixture
def log_file(tmp_path):
    def write(lines, newline="\n", end=True):
        path = tmp_path / "trade_logs"
        text = newline.join(lines) + (newline if end else "")
        path.write_bytes(text.encode("utf-8"))
        return str(path)

    return write


def line(dt, **values):
    values["dt"] = dt
    return json.dumps(values, ensure_ascii=values.pop("_ascii", True))


class TestReading:
    def test_missing_file_means_no_trades(self, tmp_path):
        assert _load_tradelogs(str(tmp_path / "trade_logs")) == []
        assert _load_tradelogs(str(tmp_path / "no" / "folder" / "trade_logs")) == []

    def test_empty_file(self, log_file):
        assert _load_tradelogs(log_file([], end=False)) == []

    def test_utf8_text(self, log_file):
        path = log_file([line("2024-01-02 09:31:00", symbol="平安银行", _ascii=False),
                         line("2024-01-02 09:30:00", symbol="浦发银行")])
        assert [i["symbol"] for i in _load_tradelogs(path)] == ["浦发银行", "平安银行"]

    @pytest.mark.parametrize("newline, end", [("\n", True), ("\r\n", True), ("\r", True), ("\n", False)])
    def test_line_endings(self, log_file, newline, end):
        path = log_file([line("2024-01-02 09:31:00", n=1), line("2024-01-02 09:30:00", n=2)], newline, end)
        same(_load_tradelogs(path), reference(path))

    @pytest.mark.parametrize("body", [
        '"n": 123456789012345678901234567890}',  # beyond 64 bits: an exact int
        '"n": -9223372036854775809}',
        '"n": 18446744073709551615}',
        '"x": NaN, "y": Infinity, "z": -Infinity}',
        '"x": 1e400}',
        '"x": 0.1, "y": 5e-324, "z": 1.7976931348623157e308, "w": -0.0}',
        '"s": "\\ud800"}',  # a lone surrogate
        '"s": "a\u2028b\u0085c"}',  # separators that are not line ends of a text file
        '"a": 1, "a": 2}',
        '"nested": {"k": [1, 2.5, null, true, false, "v"]}}  ',
        '"big": 1.2345678901234567890123}',
    ])
    def test_values_as_json_gives_them(self, log_file, body):
        path = log_file(['  {"dt": "2024-01-02 09:30:00", ' + body])
        same(_load_tradelogs(path), reference(path))

    @pytest.mark.parametrize("dt", [
        "2024-01-02 09:30:00", "2024-01-02", "2024-01-02T09:30:00.5", "2024-01-02 09:30:00.123456789",
        "2024-01-02 09:30:00+08:00", "2024/01/02 09:30", "20240102", 1704187800000000000,
    ])
    def test_time_stamps_as_pandas_gives_them(self, log_file, dt):
        path = log_file([line(dt, n=1), line(dt, n=2)])
        same(_load_tradelogs(path), reference(path))

    def test_repeated_times_share_one_parse_but_equal_results(self, log_file):
        path = log_file([line("2024-01-02 09:30:00", n=i) for i in range(5)])
        got = _load_tradelogs(path)
        assert [i["n"] for i in got] == [0, 1, 2, 3, 4]
        same(got, reference(path))


class TestOrderAndBounds:
    def test_sorted_and_stable(self, log_file):
        times = ["2024-01-02 09:31:00", "2024-01-02 09:30:00", "2024-01-02 09:31:00", "2024-01-01 15:00:00",
                 "2024-01-02 09:30:00"]
        path = log_file([line(t, n=i) for i, t in enumerate(times)])
        assert [i["n"] for i in _load_tradelogs(path)] == [3, 1, 4, 0, 2]

    @pytest.mark.parametrize("start, end, kept", [
        ("2024-01-02 09:30:00", "2024-01-02 09:32:00", [1, 2, 3]),
        (pd.Timestamp("2024-01-02 09:31:00"), None, [2, 3, 4]),
        (None, "2024-01-02 09:31", [0, 1, 2]),
        ("", "", [0, 1, 2, 3, 4]),
        (None, None, [0, 1, 2, 3, 4]),
    ])
    def test_bounds_inclusive(self, log_file, start, end, kept):
        path = log_file([line("2024-01-02 09:%02d:00" % (29 + i), n=i) for i in range(5)])
        got = _load_tradelogs(path, start, end)
        assert [i["n"] for i in got] == kept
        same(got, reference(path, start, end))
        assert [i["n"] for i in _load_tradelogs(path, start_time=start, end_time=end)] == kept

    def test_zone_aware_times_ordered_by_instant(self, log_file):
        path = log_file([line("2024-01-02 09:30:00+08:00", n=0), line("2024-01-02 01:00:00+00:00", n=1)])
        assert [i["n"] for i in _load_tradelogs(path)] == [1, 0]
        same(_load_tradelogs(path), reference(path))

    def test_naive_and_aware_do_not_order(self, log_file):
        path = log_file([line("2024-01-02 09:30:00+08:00"), line("2024-01-02 09:30:00")])
        with pytest.raises(TypeError):
            _load_tradelogs(path)

    def test_not_a_time_kept_as_pandas_orders_it(self, log_file):
        path = log_file([line("2024-01-02 09:31:00", n=0), line("NaT", n=1), line("2024-01-02 09:30:00", n=2)])
        got = _load_tradelogs(path)
        assert [i["n"] for i in got] == [i["n"] for i in reference(path)]

    def test_random_log_matches_plain_reading(self, log_file):
        rng = random.Random(3)
        lines = [line("2024-01-%02d %02d:%02d:00" % (rng.randint(1, 5), rng.randint(9, 14), rng.randint(0, 59)),
                      asset_code="%06d.SZ" % rng.randint(1, 9), trade_amount=rng.choice([100, -100]),
                      trade_value=rng.uniform(-1e4, 1e4), n=i) for i in range(500)]
        path = log_file(lines)
        same(_load_tradelogs(path), reference(path))
        bounds = ("2024-01-02 10:00:00", "2024-01-04 13:30:00")
        same(_load_tradelogs(path, *bounds), reference(path, *bounds))


class TestErrors:
    @pytest.mark.parametrize("lines", [
        ['{"dt": "2024-01-02"}', "not json"],
        ['{"dt": "2024-01-02"}', ""],  # a blank line is not skipped
        ['{"dt": "2024-01-02"', '}'],  # one object over two lines
        ['{"dt": "2024-01-02"} {"dt": "2024-01-03"}'],
        ['\ufeff{"dt": "2024-01-02"}'],
    ])
    def test_bad_line_raises_jsons_error(self, log_file, lines):
        path = log_file(lines)
        with pytest.raises(json.JSONDecodeError) as got:
            _load_tradelogs(path)
        with pytest.raises(json.JSONDecodeError) as expected:
            reference(path)
        assert str(got.value) == str(expected.value)

    def test_item_without_dt(self, log_file):
        with pytest.raises(KeyError):
            _load_tradelogs(log_file(['{"n": 1}']))

    def test_item_not_an_object(self, log_file):
        with pytest.raises(TypeError):
            _load_tradelogs(log_file(["[1, 2]"]))

    def test_bad_dt(self, log_file):
        with pytest.raises(ValueError):
            _load_tradelogs(log_file([line("yesterday-ish")]))

    def test_bad_bound_raises_before_the_file_is_opened(self, tmp_path):
        with pytest.raises(ValueError):
            _load_tradelogs(str(tmp_path / "missing"), "not a time")

    def test_unreadable_path_is_not_no_trades(self, tmp_path):
        with pytest.raises(IsADirectoryError):
            _load_tradelogs(str(tmp_path))

    def test_bad_utf8_raises(self, tmp_path):
        path = tmp_path / "trade_logs"
        path.write_bytes('{"dt": "2024-01-02", "s": "平安"}\n'.encode("gbk"))
        with pytest.raises(UnicodeDecodeError):
            _load_tradelogs(str(path))
