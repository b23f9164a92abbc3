// corvane.mod.loomtide.utils.factorwash: cleaning of factor tables (outlier
// bounds and scalings) on pandas. Every statistic is pandas' own, per column
// with missing values skipped; nothing here re-implements them.
#include "cv/cv.hpp"
#include "cv/thunks.hpp"

#include <cstring>

namespace py = pybind11;

namespace {

PyObject* g_concat = nullptr;  // pandas.concat
PyObject* g_float = nullptr;   // the float type, as select_dtypes takes it
PyObject* g_modname = nullptr;

PyObject* s_include;
PyObject* s_exclude;
PyObject* s_dash;
PyObject* s_split;
PyObject* s_kw_clip;  // ("axis",)
PyObject* s_kw_pct;   // ("pct",)
PyObject* s_kw_axis;  // ("axis",)

const char* const kMethods[] = {"median_extremum", "triple_deviation", "four_point", "standardize",
                                "range_standardize", "range_normalization", "percentage_score"};

// A cell at or beyond a column's bound becomes that bound; missing bounds and
// missing cells change nothing (pandas' clip ignores a NaN threshold).
py::object clip(PyObject* df, const py::object& lower, const py::object& upper) {
    py::object clip_fn = cv::own(PyObject_GetAttrString(df, "clip"));
    py::object axis = cv::int_(1);
    PyObject* args[4] = {nullptr, lower.ptr(), upper.ptr(), axis.ptr()};
    return cv::own(PyObject_Vectorcall(clip_fn.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, s_kw_clip));
}

PyObject* median_extremum(PyObject*, PyObject* arg) {
    CV_TRY
    py::handle df(arg);
    py::object m = df.attr("median")();
    py::object d = (df - m).attr("abs")().attr("median")();
    py::object k = py::float_(5.2);
    return clip(arg, m - k * d, m + k * d).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* triple_deviation(PyObject*, PyObject* arg) {
    CV_TRY
    py::handle df(arg);
    py::object mu = df.attr("mean")();
    py::object sigma = df.attr("std")();
    py::object k = py::int_(3);
    return clip(arg, mu - k * sigma, mu + k * sigma).release().ptr();
    CV_CATCH(nullptr)
}

// Each column's own quartiles, missing cells skipped like the median's, so
// one missing cell does not switch the method off for the whole frame.
PyObject* four_point(PyObject*, PyObject* arg) {
    CV_TRY
    py::handle df(arg);
    py::object m = df.attr("median")();
    py::object q1 = df.attr("quantile")(0.25);
    py::object q3 = df.attr("quantile")(0.75);
    py::object k = py::float_(1.5);
    return clip(arg, q1 - k * (m - q1), q3 + k * (q3 - m)).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* standardize(PyObject*, PyObject* arg) {
    CV_TRY
    py::handle df(arg);
    return ((df - df.attr("mean")()) / df.attr("std")()).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* range_standardize(PyObject*, PyObject* arg) {
    CV_TRY
    py::handle df(arg);
    return ((df - df.attr("mean")()) / (df.attr("max")() - df.attr("min")())).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* range_normalization(PyObject*, PyObject* arg) {
    CV_TRY
    py::handle df(arg);
    py::object lo = df.attr("min")();
    return ((df - lo) / (df.attr("max")() - lo)).release().ptr();
    CV_CATCH(nullptr)
}

PyObject* percentage_score(PyObject*, PyObject* arg) {
    CV_TRY
    py::object rank = cv::own(PyObject_GetAttrString(arg, "rank"));
    PyObject* args[2] = {nullptr, Py_True};
    return PyObject_Vectorcall(rank.ptr(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, s_kw_pct);
    CV_CATCH(nullptr)
}

py::object select_dtypes(PyObject* df, PyObject* which) {
    py::object fn = cv::own(PyObject_GetAttrString(df, "select_dtypes"));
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

PyObject* factor_clean(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("factor_clean", {"df", "clean_ty"});
    PyObject* a[2];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    CV_TRY
    PyObject* df = a[0];
    PyObject* clean_ty = a[1];
    if (!cv::truthy(clean_ty)) return Py_NewRef(df);
    py::object algos = cv::own(PyObject_CallMethodOneArg(clean_ty, s_split, s_dash));
    py::object unfloat_df = select_dtypes(df, s_exclude);
    py::object work = select_dtypes(df, s_include);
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
    py::object index = cv::own(PyObject_GetAttrString(df, "index"));
    py::object unique = cv::own(PyObject_GetAttrString(index.ptr(), "is_unique"));
    if (cv::truthy(unique.ptr())) return PyObject_CallMethodOneArg(unfloat_df.ptr(), cv::intern("join"), work.ptr());
    py::object frames = cv::own(PyList_New(2));
    PyList_SET_ITEM(frames.ptr(), 0, Py_NewRef(unfloat_df.ptr()));
    PyList_SET_ITEM(frames.ptr(), 1, Py_NewRef(work.ptr()));
    PyObject* cargs[3] = {nullptr, frames.ptr(), nullptr};
    py::object axis = cv::int_(1);
    cargs[2] = axis.ptr();
    return PyObject_Vectorcall(g_concat, cargs + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, s_kw_axis);
    CV_CATCH(nullptr)
}

}  // namespace

CV_MODULE(factorwash, m) {
    s_include = cv::intern("include");
    s_exclude = cv::intern("exclude");
    s_dash = cv::intern("-");
    s_split = cv::intern("split");
    s_kw_clip = cv::chk(PyTuple_Pack(1, cv::intern("axis")));
    s_kw_pct = cv::chk(PyTuple_Pack(1, cv::intern("pct")));
    s_kw_axis = s_kw_clip;
    g_modname = py::object(m.attr("__name__")).release().ptr();

    py::module_ sys = py::module_::import("sys");
    py::module_ pd = py::module_::import("pandas");
    py::module_ np = py::module_::import("numpy");
    m.attr("sys") = sys;
    m.attr("pd") = pd;
    m.attr("np") = np;
    g_concat = py::object(pd.attr("concat")).release().ptr();
    g_float = Py_NewRef(reinterpret_cast<PyObject*>(&PyFloat_Type));

    // One positional-only frame each, reached through a thunk so that a wrong
    // call reads as it would for a Python function.
    constexpr int FASTKW = METH_FASTCALL | METH_KEYWORDS;
    auto one = [](PyCFunction fn, const char* name) {
        return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cv::onearg_thunk(fn, name, "df")));
    };
    static PyMethodDef defs[] = {
        {"factor_clean", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(factor_clean)),
         METH_FASTCALL | METH_KEYWORDS, cv::signed_doc("factor_clean", "(df, clean_ty)", "df数据清理，clean_ty清洗方式\n    ")},
        {"_median_extremum", one(median_extremum, "_median_extremum"), FASTKW,
         cv::signed_doc("_median_extremum", "(df, /)", "去极值:中位数法\n    ")},
        {"_triple_deviation", one(triple_deviation, "_triple_deviation"), FASTKW,
         cv::signed_doc("_triple_deviation", "(df, /)", "去极值：3倍标准差法\n    ")},
        {"_four_point", one(four_point, "_four_point"), FASTKW,
         cv::signed_doc("_four_point", "(df, /)", "去极值：四分位法\n    ")},
        {"_standardize", one(standardize, "_standardize"), FASTKW,
         cv::signed_doc("_standardize", "(df, /)", "因子无量纲化处理:标准化法\n    ")},
        {"_range_standardize", one(range_standardize, "_range_standardize"), FASTKW,
         cv::signed_doc("_range_standardize", "(df, /)", "因子无量纲化处理：极差标准化法\n    ")},
        {"_range_normalization", one(range_normalization, "_range_normalization"), FASTKW,
         cv::signed_doc("_range_normalization", "(df, /)", "因子无量纲化处理：极差正规化法\n    ")},
        {"_percentage_score", one(percentage_score, "_percentage_score"), FASTKW,
         cv::signed_doc("_percentage_score", "(df, /)", "因子无量纲化处理：百分比打分法\n    ")},
        {nullptr, nullptr, 0, nullptr},
    };
    for (PyMethodDef* d = defs; d->ml_name; ++d) {
        py::object f = cv::own(PyCFunction_NewEx(d, nullptr, g_modname));
        m.attr(d->ml_name) = f;
    }
}
