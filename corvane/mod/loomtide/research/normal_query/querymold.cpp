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

PyObject* g_attr_cls = nullptr;  // StrModelAttr
PyObject* g_number = nullptr;    // numbers.Number
PyObject* g_iterable = nullptr;  // collections.abc.Iterable

PyObject* s_name;
PyObject* s_key;
PyObject* s_fields;
PyObject* s_filters;
PyObject* s_limit;
PyObject* s_offset;
PyObject* s_extend;
PyObject* s_empty;
PyObject* s_comma;
PyObject* s_limit_fmt;
PyObject* s_offset_fmt;
PyObject* s_value_fmt;

const char* const kTables[] = {
    "bonus",      "valuation",     "balance",  "cashflow",  "income",      "profit_report",   "profit_forecast",
    "operating",  "debtrepay",     "profit",   "growth",    "cashflow_sq", "income_sq",       "profit_sq",
    "growth_sq",  "asharevalue",   "ashareoperate", "asharedebt", "ashareprofit",
};

py::object tuple_of(PyObject* const* args, Py_ssize_t n) {
    py::object t = cv::own(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.ptr(), i, Py_NewRef(args[i]));
    return t;
}

py::object field(PyObject* self, PyObject* key) { return cv::own(cv::get_field_new(self, key)); }

// A quoted literal of `s` (an exact str) that reads back as `s`.
py::object quoted(PyObject* s) { return cv::own(PyObject_Repr(s)); }

// (numpy.number, numpy.bool_) once numpy is loaded; no numpy scalar can
// exist before that, so the module is never imported for it.
PyObject* numpy_scalar_types() {
    static PyObject* types = nullptr;
    if (types) return types;
    py::object name = cv::own(PyUnicode_FromString("numpy"));
    PyObject* np = PyImport_GetModule(name.ptr());
    if (!np) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    py::object mod = cv::own(np);
    py::object number = cv::own(PyObject_GetAttrString(np, "number"));
    py::object bool_ = cv::own(PyObject_GetAttrString(np, "bool_"));
    types = cv::chk(PyTuple_Pack(2, number.ptr(), bool_.ptr()));
    return types;
}

py::object encode(PyObject* o, bool top_given, PyObject* top) {
    auto is_top = [&] { return !top_given || cv::truthy(top); };
    // A numpy scalar reads as its Python value: numpy 2 reprs them as
    // np.float64(1.5) inside a list.
    PyObject* np_types = numpy_scalar_types();
    if (np_types && cv::chk(PyObject_IsInstance(o, np_types))) {
        py::object value = cv::own(PyObject_CallMethod(o, "item", nullptr));
        return encode(value.ptr(), top_given, top);
    }
    if (PyUnicode_Check(o)) {
        py::object s = cv::own(PyObject_Str(o));
        return is_top() ? quoted(s.ptr()) : s;
    }
    if (o == Py_None || o == Py_True || o == Py_False || cv::chk(PyObject_IsInstance(o, g_number)))
        return cv::borrow(o);
    if (cv::chk(PyObject_IsInstance(o, g_iterable))) {
        py::object it = cv::own(PyObject_GetIter(o));
        py::object out = cv::own(PyList_New(0));
        while (PyObject* item = PyIter_Next(it.ptr())) {
            py::object x = cv::own(item);
            py::object e = encode(x.ptr(), true, Py_False);
            cv::chk(PyList_Append(out.ptr(), e.ptr()));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return out;
    }
    py::object s = cv::own(PyObject_Str(o));
    return is_top() ? quoted(s.ptr()) : s;
}

// "{}" filled by str.format: format(value, "").
py::object fmt(PyObject* v) { return cv::own(PyObject_Format(v, s_empty)); }

// `<name>.<key><op><operand>` or `<name>.<key>.<op>(<operand>)`.
PyObject* filter_text(PyObject* self, PyObject* obj, const char* op, bool call) {
    CV_TRY
    py::object name = fmt(field(self, s_name).ptr());
    py::object key = fmt(field(self, s_key).ptr());
    py::object operand = fmt(encode(obj, false, nullptr).ptr());
    if (call) return PyUnicode_FromFormat("%U.%U.%s(%U)", name.ptr(), key.ptr(), op, operand.ptr());
    return PyUnicode_FromFormat("%U.%U%s%U", name.ptr(), key.ptr(), op, operand.ptr());
    CV_CATCH(nullptr)
}

// --- StrModelAttr ------------------------------------------------------------------

PyObject* Attr_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("StrModelAttr.__init__", {"name", "key"});
    PyObject* a[2];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    if (cv::set_field(self, s_name, a[0]) < 0 || cv::set_field(self, s_key, a[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Attr_encode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("StrModelAttr._encode", {"o", "top"}, 1);
    PyObject* a[2];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    CV_TRY
    return encode(a[0], a[1] != nullptr, a[1]).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* Attr_str(PyObject* self, PyObject*) {
    CV_TRY
    py::object name = fmt(field(self, s_name).ptr());
    py::object key = fmt(field(self, s_key).ptr());
    return PyUnicode_FromFormat("%U.%U", name.ptr(), key.ptr());
    CV_CATCH(nullptr)
}

#define CV_FILTER(fn, op, call)                                                                     \
    PyObject* fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {      \
        static const cv::Sig sig("StrModelAttr." #fn, {"obj"});                                     \
        PyObject* obj;                                                                              \
        if (!sig.parse(args, nargs, kwnames, &obj)) return nullptr;                                 \
        return filter_text(self, obj, op, call);                                                    \
    }

CV_FILTER(__eq__, "==", false)
CV_FILTER(__ne__, "!=", false)
CV_FILTER(__lt__, "<", false)
CV_FILTER(__gt__, ">", false)
CV_FILTER(__le__, "<=", false)
CV_FILTER(__ge__, ">=", false)
CV_FILTER(in_, "in_", true)
CV_FILTER(is_, "is_", true)
CV_FILTER(any_, "any_", true)
CV_FILTER(all_, "all_", true)
#undef CV_FILTER

// --- StrModel ------------------------------------------------------------------------

PyObject* Model_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("StrModel.__init__", {"name"});
    PyObject* name;
    if (!sig.parse(args, nargs, kwnames, &name)) return nullptr;
    if (cv::set_field(self, s_name, name) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Model_str(PyObject* self, PyObject*) { return cv::get_field_new(self, s_name); }

PyObject* Model_getattr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("StrModel.__getattr__", {"key"});
    PyObject* key;
    if (!sig.parse(args, nargs, kwnames, &key)) return nullptr;
    // Read from the instance itself: an object not yet initialised (as copy
    // and pickle make them) has no name and so no columns, rather than
    // recursing through this hook.
    PyObject* name = cv::peek_field(self, s_name);
    if (!name) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, key);
        return nullptr;
    }
    PyObject* stack[2] = {name, key};
    return PyObject_Vectorcall(g_attr_cls, stack, 2, nullptr);
}

// --- StrQuery ------------------------------------------------------------------------

PyObject* Query_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("StrQuery.__init__", {});  // (*args)
    if (!sig.parse_varargs(args, nargs, kwnames, nullptr)) return nullptr;
    CV_TRY
    py::object fields = tuple_of(args, nargs);
    py::object filters = cv::own(PyList_New(0));
    cv::chk(cv::set_field(self, s_fields, fields.ptr()));
    cv::chk(cv::set_field(self, s_filters, filters.ptr()));
    cv::chk(cv::set_field(self, s_limit, Py_None));
    cv::chk(cv::set_field(self, s_offset, Py_None));
    Py_RETURN_NONE;
    CV_CATCH(nullptr)
}

PyObject* Query_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("StrQuery.filter", {});  // (*args)
    if (!sig.parse_varargs(args, nargs, kwnames, nullptr)) return nullptr;
    CV_TRY
    py::object filters = field(self, s_filters);
    py::object more = tuple_of(args, nargs);
    cv::own(PyObject_CallMethodOneArg(filters.ptr(), s_extend, more.ptr()));
    return Py_NewRef(self);
    CV_CATCH(nullptr)
}

PyObject* Query_limit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("StrQuery.limit", {"limit"});
    PyObject* v;
    if (!sig.parse(args, nargs, kwnames, &v)) return nullptr;
    if (cv::set_field(self, s_limit, v) < 0) return nullptr;
    return Py_NewRef(self);
}

PyObject* Query_offset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("StrQuery.offset", {"limit"});
    PyObject* v;
    if (!sig.parse(args, nargs, kwnames, &v)) return nullptr;
    if (cv::set_field(self, s_offset, v) < 0) return nullptr;
    return Py_NewRef(self);
}

// The rendered value goes into the query text, so it must be a count:
// digits only (or nothing), never text that could extend the query.
py::object suffix(PyObject* self, PyObject* key, PyObject* fmt_text, const char* what) {
    py::object v = field(self, key);
    if (v.ptr() == Py_None) return cv::borrow(s_empty);
    py::object value = cv::own(PyUnicode_Format(s_value_fmt, v.ptr()));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(value.ptr(), i);
        if (c < '0' || c > '9') {
            PyErr_Format(PyExc_ValueError, "%s must be a whole number of rows, not %R", what, value.ptr());
            throw py::error_already_set();
        }
    }
    return cv::own(PyUnicode_Format(fmt_text, value.ptr()));
}

PyObject* Query_str(PyObject* self, PyObject*) {
    CV_TRY
    py::object fields = field(self, s_fields);
    py::object it = cv::own(PyObject_GetIter(fields.ptr()));
    py::object texts = cv::own(PyList_New(0));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object f = cv::own(item);
        py::object s = cv::own(PyObject_Str(f.ptr()));
        cv::chk(PyList_Append(texts.ptr(), s.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object fields_text = cv::own(PyUnicode_Join(s_comma, texts.ptr()));
    py::object filters_text = cv::own(PyUnicode_Join(s_comma, field(self, s_filters).ptr()));
    py::object limit_text = suffix(self, s_limit, s_limit_fmt, "limit");
    py::object offset_text = suffix(self, s_offset, s_offset_fmt, "offset");
    return PyUnicode_FromFormat("query(%U).filter(%U)%U%U", fields_text.ptr(), filters_text.ptr(),
                                limit_text.ptr(), offset_text.ptr());
    CV_CATCH(nullptr)
}

}  // namespace

CV_MODULE(querymold, m) {
    s_name = cv::intern("name");
    s_key = cv::intern("key");
    s_fields = cv::intern("fields");
    s_filters = cv::intern("filters");
    s_limit = cv::intern("_limit");
    s_offset = cv::intern("_offset");
    s_extend = cv::intern("extend");
    s_empty = cv::intern("");
    s_comma = cv::intern(", ");
    s_limit_fmt = cv::intern(".limit(%s)");
    s_offset_fmt = cv::intern(".offset(%s)");
    s_value_fmt = cv::intern("%s");

    py::module_ numbers = py::module_::import("numbers");
    py::module_ abc = py::module_::import("collections.abc");
    m.attr("numbers") = numbers;
    m.attr("collections") = py::module_::import("collections");
    g_number = py::object(numbers.attr("Number")).release().ptr();
    g_iterable = py::object(abc.attr("Iterable")).release().ptr();

    py::object attr_cls = cv::ClassDef("StrModelAttr")
                              .method("__init__", Attr_init, nullptr, "($self, name, key)")
                              .method("_encode", Attr_encode, nullptr, "($self, o, top=1)")
                              .method_noargs("__str__", Attr_str, nullptr, "($self, /)")
                              .method("__eq__", __eq__, nullptr, "($self, obj)")
                              .method("__ne__", __ne__, nullptr, "($self, obj)")
                              .method("__lt__", __lt__, nullptr, "($self, obj)")
                              .method("__gt__", __gt__, nullptr, "($self, obj)")
                              .method("__le__", __le__, nullptr, "($self, obj)")
                              .method("__ge__", __ge__, nullptr, "($self, obj)")
                              .method("in_", in_, nullptr, "($self, obj)")
                              .method("is_", is_, nullptr, "($self, obj)")
                              .method("any_", any_, nullptr, "($self, obj)")
                              .method("all_", all_, nullptr, "($self, obj)")
                              // Equality without a hash, as a Python class defining __eq__.
                              .attr("__hash__", py::none())
                              .build(m);
    g_attr_cls = attr_cls.inc_ref().ptr();
    m.attr("StrModelAttr") = attr_cls;

    py::object model_cls = cv::ClassDef("StrModel")
                               .method("__init__", Model_init, nullptr, "($self, name)")
                               .method_noargs("__str__", Model_str, nullptr, "($self, /)")
                               .method("__getattr__", Model_getattr, nullptr, "($self, key)")
                               .build(m);
    m.attr("StrModel") = model_cls;

    m.attr("StrQuery") = cv::ClassDef("StrQuery")
                             .method("__init__", Query_init, nullptr, "($self, /, *args)")
                             .method("filter", Query_filter, nullptr, "($self, /, *args)")
                             .method("limit", Query_limit, nullptr, "($self, limit)")
                             .method("offset", Query_offset, nullptr, "($self, limit)")
                             .method_noargs("__str__", Query_str, nullptr, "($self, /)")
                             .build(m);

    py::list all;
    for (const char* t : kTables) {
        py::str name(t);
        m.attr(t) = model_cls(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
