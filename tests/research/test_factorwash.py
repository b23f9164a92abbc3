import importlib
import math

import numpy as np
import pandas as pd
import pytest

fw = importlib.import_module("corvane.mod.loomtide.utils.factorwash")
nan = float("nan")


def col(values, name="f", index=None):
    return pd.DataFrame({name: np.array(values, dtype=float)}, index=index)


def values(df, name="f"):
    return df[name].tolist()


def same(a, b):
    return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or x == pytest.approx(y, rel=1e-12)
                                    for x, y in zip(a, b))


OUTLIER = [1, 2, 3, 4, 100]
CASES = [
    ("median_extremum", OUTLIER, [1, 2, 3, 4, 8.2]),
    ("four_point", OUTLIER, [1, 2, 3, 4, 5.5]),
    ("triple_deviation", OUTLIER, OUTLIER),
    ("range_normalization", OUTLIER, [0, 1 / 99, 2 / 99, 3 / 99, 1]),
    ("range_standardize", OUTLIER, [(x - 22) / 99 for x in OUTLIER]),
    ("standardize", [1, 2, 3], [-1, 0, 1]),
    ("percentage_score", [10, 20, 20, 40], [0.25, 0.625, 0.625, 1.0]),
    ("percentage_score", [10, nan, 30], [0.5, nan, 1.0]),
    # missing cells stay missing and are skipped by the statistics
    ("median_extremum", [1, 2, nan, 3, 4, 100], [1, 2, nan, 3, 4, 8.2]),
    ("four_point", [1, 2, 3, nan, 4, 100], [1, 2, 3, nan, 4, 5.5]),
    ("standardize", [1, nan, 2, 3], [-1, nan, 0, 1]),
    # a constant column: the bounds equal the constant; scalings divide 0 by 0
    ("median_extremum", [7, 7, 7], [7, 7, 7]),
    ("four_point", [7, 7, 7], [7, 7, 7]),
    ("standardize", [7, 7, 7], [nan, nan, nan]),
    ("range_standardize", [7, 7, 7], [nan, nan, nan]),
    ("range_normalization", [7, 7, 7], [nan, nan, nan]),
    # one value: no sample deviation
    ("standardize", [nan, 5], [nan, nan]),
    ("triple_deviation", [nan, 5], [nan, 5]),
    ("four_point", [nan, nan], [nan, nan]),
]


@pytest.mark.parametrize("method,given,expected", CASES)
def test_methods(method, given, expected):
    df = col(given)
    out = fw.factor_clean(df, method)
    assert same(values(out), expected)
    direct = getattr(fw, "_" + method)(df)
    assert same(values(direct), expected)
    assert same(values(df), given)  # the input is never changed


def test_quartiles_are_per_column():
    # Pooled quartiles would clip the large column far below its own spread.
    df = pd.DataFrame({"a": [1.0, 2, 3, 4, 100], "b": [1000.0, 2000, 3000, 4000, 100000],
                       "c": [1.0, 2, 3, 4, nan]})
    out = fw.factor_clean(df, "four_point")
    assert values(out, "a") == [1, 2, 3, 4, 5.5]
    assert values(out, "b") == [1000, 2000, 3000, 4000, 5500]
    assert same(values(out, "c"), [1, 2, 3, 4, nan])


def test_false_method_text_returns_the_frame_itself():
    df = pd.DataFrame({"x": [1.0], "n": [1], "s": ["a"]})
    assert fw.factor_clean(df, None) is df
    assert fw.factor_clean(df, "") is df
    assert fw.factor_clean(df=df, clean_ty="") is df


def test_other_columns_come_first_unchanged():
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0], "n": [5, 6, 7], "y": np.array([2, 4, 6], dtype="float32"),
                       "s": ["a", "b", "c"], "t": [True, False, True]}, index=["r1", "r2", "r3"])
    out = fw.factor_clean(df, "standardize")
    assert out is not df and list(out.columns) == ["n", "s", "t", "x", "y"]
    assert list(out.index) == ["r1", "r2", "r3"]
    pd.testing.assert_frame_equal(out[["n", "s", "t"]], df[["n", "s", "t"]])
    assert values(out, "x") == [-1, 0, 1] and values(out, "y") == [-1, 0, 1]


def test_frame_without_floats():
    df = pd.DataFrame({"n": [1, 2], "s": ["a", "b"]})
    pd.testing.assert_frame_equal(fw.factor_clean(df, "standardize"), df)


@pytest.mark.parametrize("frame", [pd.DataFrame(), pd.DataFrame({"f": []}, dtype=float),
                                   pd.DataFrame({"n": [1, 2]})])
def test_frames_without_cells(frame):
    out = fw.factor_clean(frame, "four_point-median_extremum")
    pd.testing.assert_frame_equal(out, frame)


def test_methods_run_in_the_order_written():
    df = col([1, 2, 3, 4, 100])
    a = fw.factor_clean(df, "median_extremum-standardize")
    b = fw.factor_clean(df, "standardize-median_extremum")
    assert not np.allclose(a.f, b.f)
    pd.testing.assert_frame_equal(a, fw._standardize(fw._median_extremum(df)))
    twice = fw.factor_clean(df, "median_extremum-median_extremum")
    pd.testing.assert_frame_equal(twice, fw._median_extremum(fw._median_extremum(df)))


@pytest.mark.parametrize("text,missing", [
    ("standardize-", "'_'"), ("-standardize", "'_'"), ("standardize--four_point", "'_'"),
    ("nope", "'_nope'"), ("Standardize", "'_Standardize'"), (" standardize", "'_ standardize'"),
    ("_name__", "'__name__'"), ("factor_clean", "'_factor_clean'"),
])
def test_unknown_method_names(text, missing):
    df = col([1, 2, 3])
    before = df.copy()
    with pytest.raises(AttributeError, match=missing):
        fw.factor_clean(df, text)
    pd.testing.assert_frame_equal(df, before)


def test_replaced_method_function_is_used(monkeypatch):
    monkeypatch.setattr(fw, "_standardize", lambda df: df * 0 + 42)
    assert values(fw.factor_clean(col([1, 2]), "standardize")) == [42, 42]


@pytest.mark.parametrize("method", ["standardize", "four_point", "percentage_score", "median_extremum"])
def test_repeated_row_labels_keep_the_input_rows(method):
    df = pd.DataFrame({"n": [1, 2, 3, 4], "f": [1.0, 2.0, 3.0, 4.0]}, index=["a", "a", "b", "a"])
    out = fw.factor_clean(df, method)
    assert list(out.index) == ["a", "a", "b", "a"]
    assert values(out, "n") == [1, 2, 3, 4]
    assert values(out, "f") == values(getattr(fw, "_" + method)(df[["f"]]))


def test_library_errors_propagate():
    with pytest.raises(AttributeError):
        fw.factor_clean([1.0, 2.0], "standardize")
    with pytest.raises(TypeError):
        fw.factor_clean(col([1]))
    with pytest.raises(TypeError):
        fw._standardize()


DOCS = {
    "factor_clean": "df数据清理，clean_ty清洗方式",
    "_median_extremum": "去极值:中位数法",
    "_triple_deviation": "去极值：3倍标准差法",
    "_four_point": "去极值：四分位法",
    "_standardize": "因子无量纲化处理:标准化法",
    "_range_standardize": "因子无量纲化处理：极差标准化法",
    "_range_normalization": "因子无量纲化处理：极差正规化法",
    "_percentage_score": "因子无量纲化处理：百分比打分法",
}


@pytest.mark.parametrize("name,doc", DOCS.items())
def test_help_texts(name, doc):
    assert getattr(fw, name).__doc__ == doc + "\n    "
