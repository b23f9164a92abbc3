// corvane.mod.loomtide.research.normal_query.querymold: fundamentals queries
// written as Python expressions over table objects and rendered as one text
// that the platform evaluates.
//
// Operand values are placed in the text through the interpreter's repr, so a
// quote or backslash inside a value stays part of that value and cannot end
// the literal early.
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

// --- imported objects and interned names ---------------------------------------------

PyObject* StrModelAttr;  // the class, made at load
// Set once at load and kept for the life of the process; encode() tests operands against it to let
// numbers into the text unquoted.
PyObject* Number;        // numbers.Number
// Tested in encode() only after the text check, because a str is itself iterable and would
// otherwise be split into characters.
PyObject* Iterable;      // collections.abc.Iterable

// These stay null until load_names() has run, so no table object or query may be created before
// it.
PyObject* N_name;
PyObject* N_key;
PyObject* N_fields;
PyObject* N_filters;
PyObject* N__limit;
PyObject* N__offset;
PyObject* N_extend;
PyObject* empty_str;
PyObject* comma_sep;
PyObject* limit_fmt;
PyObject* offset_fmt;
PyObject* value_fmt;

void load_names() {
    N_name = cv::intern("name");
    N_key = cv::intern("key");
    N_fields = cv::intern("fields");
    N_filters = cv::intern("filters");
    N__limit = cv::intern("_limit");
    N__offset = cv::intern("_offset");
    N_extend = cv::intern("extend");
    empty_str = cv::intern("");
    comma_sep = cv::intern(", ");
    limit_fmt = cv::intern(".limit(%s)");
    offset_fmt = cv::intern(".offset(%s)");
    value_fmt = cv::intern("%s");
}

// The tables the module exposes as StrModel objects.
const char* const kTables[] = {
    "bonus",      "valuation",     "balance",  "cashflow",  "income",      "profit_report",   "profit_forecast",
    "operating",  "debtrepay",     "profit",   "growth",    "cashflow_sq", "income_sq",       "profit_sq",
    "growth_sq",  "asharevalue",   "ashareoperate", "asharedebt", "ashareprofit",
};

// --- operands ------------------------------------------------------------------------

py::object tuple_of(PyObject* const* args, Py_ssize_t n) {
    // PyTuple_SET_ITEM takes over a reference while the argument array only lends its objects, so
    // each item gets a new reference first. With n equal to 0 the result is the empty tuple.
    py::object t = cv::own(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.ptr(), i, Py_NewRef(args[i]));
    return t;
}

// The caller gets an owned reference, so the value stays alive even if formatting it runs Python
// code that rebinds the field.
py::object field(PyObject* self, PyObject* key) { return cv::own(cv::get_field_new(self, key)); }

// A quoted literal of `s` (an exact str) that reads back as `s`.
py::object quoted(PyObject* s) { return cv::own(PyObject_Repr(s)); }

// (numpy.number, numpy.bool_) once numpy is loaded; no numpy scalar can
// exist before that, so the module is never imported for it.
PyObject* numpy_scalar_types() {
    // Only a found pair is cached. Until numpy is loaded each call looks again, so an import made
    // later by a user script is still noticed.
    static PyObject* types = nullptr;
    if (types) return types;
    py::object name = cv::own(PyUnicode_FromString("numpy"));
    PyObject* np = PyImport_GetModule(name.ptr());
    // A null result means either that numpy is not loaded or that the lookup itself failed; only
    // the pending error tells the two apart.
    if (!np) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    py::object mod = cv::own(np);
    // numpy.bool_ does not derive from numpy.number, so the isinstance test needs both classes.
    py::object number = cv::own(PyObject_GetAttrString(np, "number"));
    py::object bool_ = cv::own(PyObject_GetAttrString(np, "bool_"));
    types = cv::chk(PyTuple_Pack(2, number.ptr(), bool_.ptr()));
    return types;
}

// `top` (never null) is read for its truth only where it decides the form.
py::object encode(PyObject* o, PyObject* top) {
    // The result is an object whose format() text is the literal to place in the query. Top-level
    // text is quoted here, but text inside a list is left bare, because formatting the list
    // applies repr to its elements. A top-level a becomes 'a' with its quotes, and the list of a
    // and b stays a list that later prints as ['a', 'b']; quoting the elements here as well would
    // quote them twice.
    auto is_top = [&] { return cv::truthy(top); };
    // A numpy scalar reads as its Python value: numpy 2 reprs them as
    // np.float64(1.5) inside a list.
    PyObject* np_types = numpy_scalar_types();
    if (np_types && cv::chk(PyObject_IsInstance(o, np_types))) {
        py::object value = cv::own(PyObject_CallMethod(o, "item", nullptr));
        // The plain value passes through all the tests again with the same `top`, so
        // numpy.float64(1.5) ends as the float 1.5 and prints without quotes.
        return encode(value.ptr(), top);
    }
    if (PyUnicode_Check(o)) {
        // An instance of a str subclass is reduced to its text first, since a subclass may define
        // a repr that is not a plain literal.
        py::object s = cv::own(PyObject_Str(o));
        return is_top() ? quoted(s.ptr()) : s;
    }
    // These print as valid Python already, so None, True, 5 and 1.5 enter the text as they are.
    // None needs its own test because it is not a Number.
    if (o == Py_None || o == Py_True || o == Py_False || cv::chk(PyObject_IsInstance(o, Number)))
        return cv::borrow(o);
    // A tuple, set or generator is rebuilt as a list so that it prints in list form; a dict
    // contributes its keys. A generator is used up by this.
    if (cv::chk(PyObject_IsInstance(o, Iterable))) {
        py::object it = cv::own(PyObject_GetIter(o));
        py::object out = cv::own(PyList_New(0));
        while (PyObject* item = PyIter_Next(it.ptr())) {
            py::object x = cv::own(item);
            // Py_False is passed down through every level of nesting, so quotes are added by this
            // function only for the outermost operand.
            py::object e = encode(x.ptr(), Py_False);
            cv::chk(PyList_Append(out.ptr(), e.ptr()));
        }
        // PyIter_Next returns null both at the end and on failure; without this test a failing
        // iterator would give a silently shortened list.
        if (PyErr_Occurred()) throw py::error_already_set();
        return out;
    }
    // Other objects are reduced to their str() text, so datetime.date(2020, 1, 2) is written as
    // '2020-01-02'.
    py::object s = cv::own(PyObject_Str(o));
    return is_top() ? quoted(s.ptr()) : s;
}

// "{}" filled by str.format: format(value, "").
py::object fmt(PyObject* v) { return cv::own(PyObject_Format(v, empty_str)); }

// `<name>.<key><op><operand>` or `<name>.<key>.<op>(<operand>)`.
PyObject* filter_text(PyObject* self, PyObject* obj, const char* op, bool call) {
    // With name valuation, key code and the text operand 600000, the operator == gives
    // valuation.code=='600000', and in_ with a list gives valuation.code.in_(['600000',
    // '000001']). Name and key go in without quotes because they are the expression itself, not
    // values.
    py::object name = fmt(field(self, N_name).ptr());
    py::object key = fmt(field(self, N_key).ptr());
    py::object operand = fmt(encode(obj, Py_True).ptr());
    if (call) return PyUnicode_FromFormat("%U.%U.%s(%U)", name.ptr(), key.ptr(), op, operand.ptr());
    return PyUnicode_FromFormat("%U.%U%s%U", name.ptr(), key.ptr(), op, operand.ptr());
}

// --- StrModelAttr --------------------------------------------------------------------

PyObject* StrModelAttr_init(PyObject* self, const cv::Args& a) {
    cv::chk(cv::set_field(self, N_name, a[0]));
    cv::chk(cv::set_field(self, N_key, a[1]));
    Py_RETURN_NONE;
}

// The signature gives `top` the default 1, so a call from Python with one argument quotes text as
// filter_text() does.
PyObject* StrModelAttr_encode(PyObject*, const cv::Args& a) { return encode(a[0], a[1]).release().ptr(); }

PyObject* StrModelAttr_str(PyObject* self, PyObject*) {
    // This method is registered as a plain C function through method_noargs, so C++ exceptions
    // from the helpers have to end here, as a null return with the Python error set.
    CV_TRY
    py::object name = fmt(field(self, N_name).ptr());
    py::object key = fmt(field(self, N_key).ptr());
    return PyUnicode_FromFormat("%U.%U", name.ptr(), key.ptr());
    CV_CATCH(nullptr)
}

// The comparison operators return condition text and not a bool. That text is never empty, so a
// column comparison used in an `if` counts as true whatever the operands are.
PyObject* StrModelAttr_eq(PyObject* self, const cv::Args& a) { return filter_text(self, a[0], "==", false); }
PyObject* StrModelAttr_ne(PyObject* self, const cv::Args& a) { return filter_text(self, a[0], "!=", false); }
PyObject* StrModelAttr_lt(PyObject* self, const cv::Args& a) { return filter_text(self, a[0], "<", false); }
PyObject* StrModelAttr_gt(PyObject* self, const cv::Args& a) { return filter_text(self, a[0], ">", false); }
PyObject* StrModelAttr_le(PyObject* self, const cv::Args& a) { return filter_text(self, a[0], "<=", false); }
PyObject* StrModelAttr_ge(PyObject* self, const cv::Args& a) { return filter_text(self, a[0], ">=", false); }
// Python converts the result of `in` to a bool and does not let `is` be overridden, so such
// conditions are spelled as methods and rendered as calls on the column.
PyObject* StrModelAttr_in_(PyObject* self, const cv::Args& a) { return filter_text(self, a[0], "in_", true); }
PyObject* StrModelAttr_is_(PyObject* self, const cv::Args& a) { return filter_text(self, a[0], "is_", true); }
PyObject* StrModelAttr_any_(PyObject* self, const cv::Args& a) { return filter_text(self, a[0], "any_", true); }
PyObject* StrModelAttr_all_(PyObject* self, const cv::Args& a) { return filter_text(self, a[0], "all_", true); }

// --- StrModel ------------------------------------------------------------------------

PyObject* StrModel_init(PyObject* self, const cv::Args& a) {
    cv::chk(cv::set_field(self, N_name, a[0]));
    Py_RETURN_NONE;
}

// A whole table given as a query field renders as its bare name. Python requires __str__ to return
// a str, so a name of another type makes str() raise TypeError.
PyObject* StrModel_str(PyObject* self, PyObject*) { return cv::get_field_new(self, N_name); }

PyObject* StrModel_getattr(PyObject* self, const cv::Args& a) {
    // Python calls __getattr__ only after the normal lookup has failed, so existing attributes and
    // methods win over columns. The key is not compared with any list of columns: a misspelt one
    // still gives a StrModelAttr and appears in the rendered text.
    PyObject* key = a[0];
    // Read from the instance itself: an object not yet initialised (as copy
    // and pickle make them) has no name and so no columns, rather than
    // recursing through this hook.
    PyObject* name = cv::peek_field(self, N_name);
    // Plain absence leaves no error pending and becomes AttributeError, which hasattr() and copy
    // understand as no such attribute; a real lookup error is passed on unchanged.
    if (!name) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, key);
        return nullptr;
    }
    PyObject* stack[2] = {name, key};
    return PyObject_Vectorcall(StrModelAttr, stack, 2, nullptr);
}

// --- StrQuery ------------------------------------------------------------------------

PyObject* StrQuery_init(PyObject* self, const cv::Args& a) {
    py::object fields = tuple_of(a.rest(), a.nrest());
    // Each query needs a list of its own, because filter() extends it in place and a shared list
    // would carry conditions from one query to another.
    py::object filters = cv::own(PyList_New(0));
    cv::chk(cv::set_field(self, N_fields, fields.ptr()));
    cv::chk(cv::set_field(self, N_filters, filters.ptr()));
    // None means not set. suffix() compares with None and does not test for truth, so a limit of 0
    // is still written out.
    cv::chk(cv::set_field(self, N__limit, Py_None));
    cv::chk(cv::set_field(self, N__offset, Py_None));
    Py_RETURN_NONE;
}

PyObject* StrQuery_filter(PyObject* self, const cv::Args& a) {
    py::object filters = field(self, N_filters);
    py::object more = tuple_of(a.rest(), a.nrest());
    // The list grows in place and the same query is returned, so chained calls add up, and a query
    // kept in a variable also sees conditions added later. Nothing is checked here: the items are
    // first examined when the query is rendered.
    cv::own(PyObject_CallMethodOneArg(filters.ptr(), N_extend, more.ptr()));
    return Py_NewRef(self);
}

PyObject* StrQuery_limit(PyObject* self, const cv::Args& a) {
    // A later call replaces the value of an earlier one, and a bad value is reported only when the
    // query is turned into text.
    cv::chk(cv::set_field(self, N__limit, a[0]));
    return Py_NewRef(self);
}

PyObject* StrQuery_offset(PyObject* self, const cv::Args& a) {
    cv::chk(cv::set_field(self, N__offset, a[0]));
    return Py_NewRef(self);
}

// The rendered value goes into the query text, so it must be a count:
// digits only (or nothing), never text that could extend the query.
py::object suffix(PyObject* self, PyObject* key, PyObject* fmt_text, const char* what) {
    py::object v = field(self, key);
    if (v.ptr() == Py_None) return cv::borrow(empty_str);
    // The value is rendered once, and the text checked below is the very text that is inserted. A
    // limit of 10 gives .limit(10), while -1, 1.5 and True raise ValueError.
    py::object value = cv::own(PyUnicode_Format(value_fmt, v.ptr()));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(value.ptr(), i);
        // The range covers ASCII digits only, so full-width digits are refused along with signs,
        // dots and spaces.
        if (c < '0' || c > '9') {
            PyErr_Format(PyExc_ValueError, "%s must be a whole number of rows, not %R", what, value.ptr());
            throw py::error_already_set();
        }
    }
    return cv::own(PyUnicode_Format(fmt_text, value.ptr()));
}

PyObject* StrQuery_str(PyObject* self, PyObject*) {
    // Selecting valuation.code with one equality filter and a limit of 10 gives
    // query(valuation.code).filter(valuation.code=='600000').limit(10). A query with no fields and
    // no filters renders as query().filter().
    CV_TRY
    py::object fields = field(self, N_fields);
    py::object it = cv::own(PyObject_GetIter(fields.ptr()));
    py::object texts = cv::own(PyList_New(0));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object f = cv::own(item);
        // Fields are kept as objects until now; str() turns a column into table.column and a table
        // into its name.
        py::object s = cv::own(PyObject_Str(f.ptr()));
        cv::chk(PyList_Append(texts.ptr(), s.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object fields_text = cv::own(PyUnicode_Join(comma_sep, texts.ptr()));
    // Filters have to be text already, since joining raises TypeError for any other item, such as
    // a column passed without a comparison.
    py::object filters_text = cv::own(PyUnicode_Join(comma_sep, field(self, N_filters).ptr()));
    py::object limit_text = suffix(self, N__limit, limit_fmt, "limit");
    py::object offset_text = suffix(self, N__offset, offset_fmt, "offset");
    // The limit is written before the offset, whatever order the two methods were called in.
    return PyUnicode_FromFormat("query(%U).filter(%U)%U%U", fields_text.ptr(), filters_text.ptr(),
                                limit_text.ptr(), offset_text.ptr());
    CV_CATCH(nullptr)
}

}  // namespace

CV_MODULE(querymold, m) {
    // Comes first because the table objects created at the end of this function store their names
    // under a key that it sets.
    load_names();

    py::module_ numbers = py::module_::import("numbers");
    py::module_ abc = py::module_::import("collections.abc");
    m.attr("numbers") = numbers;
    m.attr("collections") = py::module_::import("collections");
    Number = py::object(numbers.attr("Number")).release().ptr();
    Iterable = py::object(abc.attr("Iterable")).release().ptr();

    py::object attr_cls = cv::ClassDef("StrModelAttr")
                              .def<StrModelAttr_init>("__init__", "($self, name, key)")
                              .def<StrModelAttr_encode>("_encode", "($self, o, top=1)")
                              .method_noargs("__str__", StrModelAttr_str, nullptr, "($self, /)")
                              .def<StrModelAttr_eq>("__eq__", "($self, obj)")
                              .def<StrModelAttr_ne>("__ne__", "($self, obj)")
                              .def<StrModelAttr_lt>("__lt__", "($self, obj)")
                              .def<StrModelAttr_gt>("__gt__", "($self, obj)")
                              .def<StrModelAttr_le>("__le__", "($self, obj)")
                              .def<StrModelAttr_ge>("__ge__", "($self, obj)")
                              .def<StrModelAttr_in_>("in_", "($self, obj)")
                              .def<StrModelAttr_is_>("is_", "($self, obj)")
                              .def<StrModelAttr_any_>("any_", "($self, obj)")
                              .def<StrModelAttr_all_>("all_", "($self, obj)")
                              // Equality without a hash, as a Python class defining __eq__.
                              .attr("__hash__", py::none())
                              .build(m);
    // StrModel_getattr calls the class through this pointer, so it holds a reference of its own
    // that does not depend on the module attribute.
    StrModelAttr = attr_cls.inc_ref().ptr();
    m.attr("StrModelAttr") = attr_cls;

    py::object model_cls = cv::ClassDef("StrModel")
                               .def<StrModel_init>("__init__", "($self, name)")
                               .method_noargs("__str__", StrModel_str, nullptr, "($self, /)")
                               .def<StrModel_getattr>("__getattr__", "($self, key)")
                               .build(m);
    m.attr("StrModel") = model_cls;

    m.attr("StrQuery") = cv::ClassDef("StrQuery")
                             .def<StrQuery_init>("__init__", "($self, /, *args)")
                             .def<StrQuery_filter>("filter", "($self, /, *args)")
                             .def<StrQuery_limit>("limit", "($self, limit)")
                             .def<StrQuery_offset>("offset", "($self, limit)")
                             .method_noargs("__str__", StrQuery_str, nullptr, "($self, /)")
                             .build(m);

    py::list all;
    for (const char* t : kTables) {
        py::str name(t);
        // Each table is an ordinary StrModel differing only in its name; its columns come into
        // being when they are read.
        m.attr(t) = model_cls(name);
        all.append(name);
    }
    // Only the table names are listed, so a star import brings in the tables but not StrQuery,
    // StrModel or StrModelAttr.
    m.attr("__all__") = all;
}
