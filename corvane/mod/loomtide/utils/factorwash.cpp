// corvane.mod.loomtide.utils.factorwash: cleaning of factor tables (outlier
// bounds and scalings) on pandas. Every statistic is pandas' own, per column
// with missing values skipped; nothing here re-implements them.
#include "cv/cv.hpp"

#include <cstring>

namespace py = pybind11;

namespace {

PyObject* g_concat = nullptr;  // pandas.concat
PyObject* g_float = nullptr;   // the float type, as select_dtypes takes it
PyObject* g_modname = nullptr;

PyObject* N_include;
PyObject* N_exclude;
PyObject* N_split;
PyObject* N_clip;
PyObject* N_rank;
PyObject* N_select_dtypes;
PyObject* N_index;
PyObject* N_is_unique;
PyObject* N_join;
PyObject* S_dash;
PyObject* KW_clip;  // ("axis",)
PyObject* KW_pct;   // ("pct",)
PyObject* KW_axis;  // ("axis",)

const char* const kMethods[] = {"median_extremum", "triple_deviation", "four_point", "standardize",
                                "range_standardize", "range_normalization", "percentage_score"};

// --- cleaning methods ----------------------------------------------------------------

// A cell at or beyond a column's bound becomes that bound; missing bounds and
// missing cells change nothing (pandas' clip ignores a NaN threshold).
py::object clip(PyObject* df, const py::object& lower, const py::object& upper) {
    py::object clip_fn = cv::own(PyObject_GetAttr(df, N_clip));
    py::object axis = cv::int_(1);
    PyObject* args[4] = {nullptr, lower.ptr(), upper.ptr(), axis.ptr()};
    return cv::own(PyObject_Vectorcall(clip_fn.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, KW_clip));
}

PyObject* median_extremum(PyObject*, const cv::Args& a) {
    PyObject* arg = a[0];
    py::handle df(arg);
    py::object m = df.attr("median")();
    py::object d = (df - m).attr("abs")().attr("median")();
    py::object k = py::float_(5.2);
    return clip(arg, m - k * d, m + k * d).release().ptr();
}

PyObject* triple_deviation(PyObject*, const cv::Args& a) {
    PyObject* arg = a[0];
    py::handle df(arg);
    py::object mu = df.attr("mean")();
    py::object sigma = df.attr("std")();
    py::object k = py::int_(3);
    return clip(arg, mu - k * sigma, mu + k * sigma).release().ptr();
}

// Each column's own quartiles, missing cells skipped like the median's, so
// one missing cell does not switch the method off for the whole frame.
PyObject* four_point(PyObject*, const cv::Args& a) {
    PyObject* arg = a[0];
    py::handle df(arg);
    py::object m = df.attr("median")();
    py::object q1 = df.attr("quantile")(0.25);
    py::object q3 = df.attr("quantile")(0.75);
    py::object k = py::float_(1.5);
    return clip(arg, q1 - k * (m - q1), q3 + k * (q3 - m)).release().ptr();
}

PyObject* standardize(PyObject*, const cv::Args& a) {
    PyObject* arg = a[0];
    py::handle df(arg);
    return ((df - df.attr("mean")()) / df.attr("std")()).release().ptr();
}

PyObject* range_standardize(PyObject*, const cv::Args& a) {
    PyObject* arg = a[0];
    py::handle df(arg);
    return ((df - df.attr("mean")()) / (df.attr("max")() - df.attr("min")())).release().ptr();
}

PyObject* range_normalization(PyObject*, const cv::Args& a) {
    PyObject* arg = a[0];
    py::handle df(arg);
    py::object lo = df.attr("min")();
    return ((df - lo) / (df.attr("max")() - lo)).release().ptr();
}

PyObject* percentage_score(PyObject*, const cv::Args& a) {
    PyObject* arg = a[0];
    py::object rank = cv::own(PyObject_GetAttr(arg, N_rank));
    PyObject* args[2] = {nullptr, Py_True};
    return PyObject_Vectorcall(rank.ptr(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, KW_pct);
}

// --- factor_clean --------------------------------------------------------------------

py::object select_dtypes(PyObject* df, PyObject* which) {
    py::object fn = cv::own(PyObject_GetAttr(df, N_select_dtypes));
    PyObject* args[2] = {nullptr, g_float};
    py::object kw = cv::own(PyTuple_Pack(1, which));
    return cv::own(PyObject_Vectorcall(fn.ptr(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.ptr()));
}

bool known_method(PyObject* name) {
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(name, &n);
    if (!s) throw py::error_already_set();
    for (const char* k : kMethods)
        if (static_cast<Py_ssize_t>(std::strlen(k)) == n && std::memcmp(k, s, n) == 0) return true;
    return false;
}

// The module's own function for a method name, looked up when called so a
// replaced module attribute is the one used.
py::object method_function(PyObject* algo) {
    py::object attr = cv::own(PyUnicode_FromFormat("_%U", algo));
    if (!PyUnicode_Check(algo) || !known_method(algo)) {
        PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", g_modname, attr.ptr());
        throw py::error_already_set();
    }
    PyObject* mod = PyImport_GetModule(g_modname);
    if (!mod) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, g_modname);
        throw py::error_already_set();
    }
    py::object m = cv::own(mod);
    return cv::own(PyObject_GetAttr(m.ptr(), attr.ptr()));
}

PyObject* factor_clean(PyObject*, const cv::Args& a) {
    PyObject* df = a[0];
    PyObject* clean_ty = a[1];
    if (!cv::truthy(clean_ty)) return Py_NewRef(df);
    py::object algos = cv::own(PyObject_CallMethodOneArg(clean_ty, N_split, S_dash));
    py::object unfloat_df = select_dtypes(df, N_exclude);
    py::object work = select_dtypes(df, N_include);
    py::object it = cv::own(PyObject_GetIter(algos.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object algo = cv::own(item);
        py::object fn = method_function(algo.ptr());
        work = cv::own(PyObject_CallOneArg(fn.ptr(), work.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // Joined by label as long as labels are unique; with repeated labels a
    // join would pair every row with every row of its label, so the groups
    // (which share df's very index) are put side by side instead.
    py::object index = cv::own(PyObject_GetAttr(df, N_index));
    py::object unique = cv::own(PyObject_GetAttr(index.ptr(), N_is_unique));
    if (cv::truthy(unique.ptr())) return PyObject_CallMethodOneArg(unfloat_df.ptr(), N_join, work.ptr());
    py::object frames = cv::own(PyList_New(2));
    PyList_SET_ITEM(frames.ptr(), 0, Py_NewRef(unfloat_df.ptr()));
    PyList_SET_ITEM(frames.ptr(), 1, Py_NewRef(work.ptr()));
    PyObject* cargs[3] = {nullptr, frames.ptr(), nullptr};
    py::object axis = cv::int_(1);
    cargs[2] = axis.ptr();
    return PyObject_Vectorcall(g_concat, cargs + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, KW_axis);
}

// A table row for F, bound from `sig`; the functions are made with the
// module's name.
template <cv::BoundFn F>
PyMethodDef make_def(const char* name, const char* sig, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cv::bound<F>(name, sig))),
            METH_FASTCALL | METH_KEYWORDS, cv::signed_doc(name, sig, doc)};
}

}  // namespace

CV_MODULE(factorwash, m) {
    N_include = cv::intern("include");
    N_exclude = cv::intern("exclude");
    S_dash = cv::intern("-");
    N_split = cv::intern("split");
    N_clip = cv::intern("clip");
    N_rank = cv::intern("rank");
    N_select_dtypes = cv::intern("select_dtypes");
    N_index = cv::intern("index");
    N_is_unique = cv::intern("is_unique");
    N_join = cv::intern("join");
    KW_clip = cv::chk(PyTuple_Pack(1, cv::intern("axis")));
    KW_pct = cv::chk(PyTuple_Pack(1, cv::intern("pct")));
    KW_axis = KW_clip;
    g_modname = py::object(m.attr("__name__")).release().ptr();

    py::module_ sys = py::module_::import("sys");
    py::module_ pd = py::module_::import("pandas");
    py::module_ np = py::module_::import("numpy");
    m.attr("sys") = sys;
    m.attr("pd") = pd;
    m.attr("np") = np;
    g_concat = py::object(pd.attr("concat")).release().ptr();
    g_float = Py_NewRef(reinterpret_cast<PyObject*>(&PyFloat_Type));

    // One positional-only frame each for the methods.
    static PyMethodDef defs[] = {
        make_def<factor_clean>("factor_clean", "(df, clean_ty)", "df数据清理，clean_ty清洗方式\n    "),
        make_def<median_extremum>("_median_extremum", "(df, /)", "去极值:中位数法\n    "),
        make_def<triple_deviation>("_triple_deviation", "(df, /)", "去极值：3倍标准差法\n    "),
        make_def<four_point>("_four_point", "(df, /)", "去极值：四分位法\n    "),
        make_def<standardize>("_standardize", "(df, /)", "因子无量纲化处理:标准化法\n    "),
        make_def<range_standardize>("_range_standardize", "(df, /)", "因子无量纲化处理：极差标准化法\n    "),
        make_def<range_normalization>("_range_normalization", "(df, /)", "因子无量纲化处理：极差正规化法\n    "),
        make_def<percentage_score>("_percentage_score", "(df, /)", "因子无量纲化处理：百分比打分法\n    "),
        {nullptr, nullptr, 0, nullptr},
    };
    for (PyMethodDef* d = defs; d->ml_name; ++d) {
        py::object f = cv::own(PyCFunction_NewEx(d, nullptr, g_modname));
        m.attr(d->ml_name) = f;
    }
}
