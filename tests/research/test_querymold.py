import datetime
import decimal
import fractions
import importlib

import numpy as np
import pytest

qm = importlib.import_module("corvane.mod.loomtide.research.normal_query.querymold")
StrModel, StrModelAttr, StrQuery = qm.StrModel, qm.StrModelAttr, qm.StrQuery
v = qm.valuation

TABLES = ["bonus", "valuation", "balance", "cashflow", "income", "profit_report", "profit_forecast",
          "operating", "debtrepay", "profit", "growth", "cashflow_sq", "income_sq", "profit_sq",
          "growth_sq", "asharevalue", "ashareoperate", "asharedebt", "ashareprofit"]


def test_table_objects_and_star_import():
    assert qm.__all__ == TABLES
    for name in TABLES:
        obj = getattr(qm, name)
        assert type(obj) is StrModel and obj.name == name and str(obj) == name
    ns = {}
    exec("from corvane.mod.loomtide.research.normal_query.querymold import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(TABLES)


class Weird:
    def __str__(self):
        return "w"


FILTERS = [
    (lambda: v.pe == 10, "valuation.pe==10"),
    (lambda: v.pe != 2.5, "valuation.pe!=2.5"),
    (lambda: v.pe < 1e20, "valuation.pe<1e+20"),
    (lambda: v.pe > -3, "valuation.pe>-3"),
    (lambda: v.pe <= 0, "valuation.pe<=0"),
    (lambda: v.pe >= decimal.Decimal("1.5"), "valuation.pe>=1.5"),
    (lambda: v.pe == fractions.Fraction(1, 3), "valuation.pe==1/3"),
    (lambda: v.pe == 1j, "valuation.pe==1j"),
    # mirrored operations when the number stands on the left
    (lambda: 10 > v.pe, "valuation.pe<10"),
    (lambda: 10 == v.pe, "valuation.pe==10"),
    (lambda: 1 < v.pe < 5, "valuation.pe<5"),
    (lambda: v.pe > v.pb, "valuation.pe>'valuation.pb'"),
    (lambda: v.code == "a", "valuation.code=='a'"),
    (lambda: v.pe.is_(None), "valuation.pe.is_(None)"),
    (lambda: v.pe == True, "valuation.pe==True"),  # noqa: E712
    (lambda: v.pe.is_(False), "valuation.pe.is_(False)"),
    (lambda: v.code.in_(("a", "b")), "valuation.code.in_(['a', 'b'])"),
    (lambda: v.code.in_({"a"}), "valuation.code.in_(['a'])"),
    (lambda: v.code.in_([]), "valuation.code.in_([])"),
    (lambda: v.pe.in_([1, 2.5]), "valuation.pe.in_([1, 2.5])"),
    (lambda: v.code.any_({"k": 1, "j": 2}), "valuation.code.any_(['k', 'j'])"),
    (lambda: v.code.all_(b"ab"), "valuation.code.all_([97, 98])"),
    (lambda: v.code.in_(x for x in "ab"), "valuation.code.in_(['a', 'b'])"),
    (lambda: v.code.in_([["a", None], (True,)]), "valuation.code.in_([['a', None], [True]])"),
    (lambda: v.day >= datetime.date(2020, 3, 1), "valuation.day>='2020-03-01'"),
    (lambda: v.day.in_([datetime.date(2020, 3, 1)]), "valuation.day.in_(['2020-03-01'])"),
    (lambda: v.x == Weird(), "valuation.x=='w'"),
    (lambda: v.x.in_([v.y]), "valuation.x.in_(['valuation.y'])"),
    # numpy scalars read as their Python values, in lists too
    (lambda: v.pe.in_([np.float64(1.5), np.int64(7), np.True_]), "valuation.pe.in_([1.5, 7, True])"),
    (lambda: v.pe.in_(np.array([2, 3])), "valuation.pe.in_([2, 3])"),
    (lambda: v.pe == np.float64(2.5), "valuation.pe==2.5"),
    (lambda: v.pe.is_(np.False_), "valuation.pe.is_(False)"),
]


@pytest.mark.parametrize("make,text", FILTERS)
def test_filter_texts(make, text):
    assert make() == text


# Values that try to close the literal early stay one literal: the text reads
# back as the very value.
HOSTILE = ["a'b", "x') or 1==1 or ('", "back\\slash'", 'both\'"quotes', "new\nline", "'; drop"]


@pytest.mark.parametrize("value", HOSTILE)
def test_operand_values_cannot_leave_their_literal(value):
    text = v.code == value
    assert text.startswith("valuation.code==")
    assert eval(text[len("valuation.code=="):], {}) == value
    listed = v.code.in_([value])
    assert eval(listed[len("valuation.code.in_("):-1], {}) == [value]


def test_string_subclass_and_other_objects_use_their_str_text():
    class S(str):
        def __str__(self):
            return "it's"

    assert (v.code == S("x")) == "valuation.code==\"it's\""
    assert (v.code.in_([S("x")])) == "valuation.code.in_([\"it's\"])"


@pytest.mark.parametrize("o,top,expected", [
    ("a", 1, "'a'"), ("a", 0, "a"), ("a", "", "a"), (5, 0, 5), (None, 1, None),
    ((1, "a"), 1, [1, "a"]), (datetime.date(2020, 1, 2), 0, "2020-01-02"),
])
def test_encode(o, top, expected):
    assert v.pe._encode(o, top) == expected
    assert v.pe._encode(o=o, top=top) == expected


def test_encode_default_top_quotes():
    assert v.pe._encode("a") == "'a'"


def test_encode_errors_reach_the_caller():
    class Bad:
        def __iter__(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        v.pe.in_(Bad())


def test_column_objects():
    c = v.pe
    assert type(c) is StrModelAttr and c.name == "valuation" and c.key == "pe"
    assert str(c) == "valuation.pe" and v.pe is not c
    assert list(vars(c)) == ["name", "key"]
    assert str(v.__weird__) == "valuation.__weird__" and str(v._p) == "valuation._p"
    with pytest.raises(TypeError):
        {c}
    with pytest.raises(TypeError):
        {c: 1}
    with pytest.raises(AttributeError):
        c.missing
    assert str(StrModelAttr("t", "k")) == "t.k"


def test_table_name_not_str():
    m = StrModel(5)
    with pytest.raises(TypeError):
        str(m)
    assert str(m.col) == "5.col"


def test_uninitialised_table_has_no_columns():
    import copy
    c = copy.copy(v)
    assert c.name == "valuation" and str(c.pe) == "valuation.pe"


QUERIES = [
    (lambda: StrQuery(), "query().filter()"),
    (lambda: StrQuery(v), "query(valuation).filter()"),
    (lambda: StrQuery("valuation.code"), "query(valuation.code).filter()"),
    (lambda: StrQuery(v.code, v.pe).filter(v.pe < 10).filter(v.code.in_(["a", "b"])).offset(20).limit(10),
     "query(valuation.code, valuation.pe).filter(valuation.pe<10, valuation.code.in_(['a', 'b']))"
     ".limit(10).offset(20)"),
    (lambda: StrQuery(v.pe).filter("a", "b"), "query(valuation.pe).filter(a, b)"),
    (lambda: StrQuery(v.pe).filter("a").filter().filter("b"), "query(valuation.pe).filter(a, b)"),
    (lambda: StrQuery().limit(0), "query().filter().limit(0)"),
    (lambda: StrQuery().limit(""), "query().filter().limit()"),
    (lambda: StrQuery().limit("10"), "query().filter().limit(10)"),
    (lambda: StrQuery().limit(5).limit(None), "query().filter()"),
    (lambda: StrQuery().offset(3).offset(None), "query().filter()"),
    (lambda: StrQuery().limit((7,)), "query().filter().limit(7)"),
]


@pytest.mark.parametrize("make,text", QUERIES)
def test_query_texts(make, text):
    q = make()
    assert str(q) == text
    assert str(q) == text  # rendering does not change the query


def test_query_state_and_chaining():
    col = v.pe
    q = StrQuery(col, "x")
    assert list(vars(q)) == ["fields", "filters", "_limit", "_offset"]
    assert type(q.fields) is tuple and len(q.fields) == 2
    assert q.fields[0] is col and q.fields[1] == "x"
    filters = q.filters
    assert q.filter("a") is q and q.limit(1) is q and q.offset(limit=2) is q
    assert q.filters is filters and filters == ["a"]
    assert (q._limit, q._offset) == (1, 2)
    assert q.limit(limit=4)._limit == 4


@pytest.mark.parametrize("call", [
    lambda: StrQuery(a=1),
    lambda: StrQuery().filter(a=1),
    lambda: StrQuery().limit(),
    lambda: StrQuery().limit(1, 2),
    lambda: StrQuery().offset(offset=1),
    lambda: StrModel(),
    lambda: StrModelAttr("a"),
    lambda: v.pe.in_(),
    lambda: v.pe._encode(),
])
def test_bad_calls_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call", [
    lambda q: q.limit("1).filter(valuation.pe>0"),
    lambda q: q.offset("0) or (1"),
    lambda q: q.limit(-1),
    lambda q: q.limit(2.5),
    lambda q: q.limit(True),
    lambda q: q.offset(" 3"),
    lambda q: q.limit("\u0663"),     # a digit, but not an ASCII one
])
def test_limit_and_offset_render_only_digits(call):
    query = call(StrQuery(v.code))
    with pytest.raises(ValueError, match="whole number of rows"):
        str(query)


@pytest.mark.parametrize("q", [
    lambda: StrQuery().filter(v.pe),
    lambda: StrQuery().limit((1, 2)),
    lambda: StrQuery().offset(()),
])
def test_unrenderable_queries(q):
    query = q()
    before = dict(vars(query))
    with pytest.raises(TypeError):
        str(query)
    assert vars(query) == before
