// corvane.mod.loomtide.data._daybridge: one function in front of each pair of
// divider searches, dispatching a numpy array (by its first column, a view)
// to the array search and any other container to the column-store search.
#include "cv/cv.hpp"

#include <vector>

namespace py = pybind11;

namespace {

PyObject* g_ndarray;     // numpy.ndarray
PyObject* g_first_col;   // (slice(None), 0)
PyObject* N_dividers;

constexpr const char* kDividerDoc =
    "适配sharedarray共享内存、bcolz存储减少复制整列时间\n"
    "dividers: pd_value数组";
constexpr const char* kDividerSig = "(dividers, *args, **kwargs)";

// Words a wrong call as the Python closure this function stands for would.
PyObject* refuse_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("_wrapfunc.<locals>._divider_func", kDividerSig);
    PyObject* dividers;
    PyObject* extra = nullptr;
    if (sig.parse_varargs(args, nargs, kwnames, &dividers, &extra)) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_SystemError, "_divider_func refused a call its binder accepts");
    }
    return nullptr;
}

// The built function's self is the pair (array search, column-store search).
// The arguments are bound by hand so that the rest reach the search as given,
// without a dictionary; only a wrong call goes through the binder.
// hot path: raw references (every divider search of the data layer)
PyObject* divider_func(PyObject* pair, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* dividers = nargs > 0 ? args[0] : nullptr;
    Py_ssize_t kw_at = -1;  // position of `dividers` among the keywords
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (key == N_dividers || PyUnicode_Compare(key, N_dividers) == 0) {
            if (dividers) return refuse_call(args, nargs, kwnames);  // given twice
            dividers = args[nargs + k];
            kw_at = k;
            break;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    if (!dividers) return refuse_call(args, nargs, kwnames);  // missing
    CV_TRY
    const int is_array = PyObject_TypeCheck(dividers, reinterpret_cast<PyTypeObject*>(g_ndarray));
    PyObject* fn = PyTuple_GET_ITEM(pair, is_array ? 0 : 1);
    py::object first;
    if (is_array) first = cv::own(PyObject_GetItem(dividers, g_first_col));
    PyObject* head = is_array ? first.ptr() : dividers;
    if (kw_at < 0) {
        // The common case: `dividers` by position; the rest passed as given.
        std::vector<PyObject*> stack(static_cast<size_t>(nargs + nkw) + 1);
        stack[1] = head;
        for (Py_ssize_t i = 1; i < nargs + nkw; ++i) stack[static_cast<size_t>(i) + 1] = args[i];
        return PyObject_Vectorcall(fn, stack.data() + 1, static_cast<size_t>(nargs) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwnames);
    }
    // `dividers` by keyword: it goes first, by position, the other keywords after.
    std::vector<PyObject*> stack;
    stack.reserve(static_cast<size_t>(nargs + nkw) + 1);
    stack.push_back(head);
    for (Py_ssize_t i = 0; i < nargs; ++i) stack.push_back(args[i]);
    py::tuple rest(nkw - 1);
    Py_ssize_t j = 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (k == kw_at) continue;
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyTuple_SET_ITEM(rest.ptr(), j++, Py_NewRef(key));
        stack.push_back(args[nargs + k]);
    }
    return PyObject_Vectorcall(fn, stack.data(), static_cast<size_t>(nargs) + 1, nkw > 1 ? rest.ptr() : nullptr);
    CV_CATCH(nullptr)
}

PyMethodDef divider_def = {"_divider_func", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(divider_func)),
                           METH_FASTCALL | METH_KEYWORDS, nullptr};

PyObject* make_divider_func(PyObject* array_fn, PyObject* bcolz_fn) {
    py::tuple pair = py::make_tuple(cv::borrow(array_fn), cv::borrow(bcolz_fn));
    return PyCFunction_NewEx(&divider_def, pair.ptr(), nullptr);
}

PyObject* wrapfunc(PyObject*, const cv::Args& a) { return make_divider_func(a[0], a[1]); }

}  // namespace

CV_MODULE(_daybridge, m) {
    divider_def.ml_doc = cv::signed_doc("_divider_func", kDividerSig, kDividerDoc);
    N_dividers = cv::intern("dividers");

    py::object ndarray = cv::import_from("numpy", "ndarray");
    g_ndarray = ndarray.inc_ref().ptr();
    py::module_ array_bisect = py::module_::import("corvane.mod.loomtide.data._calendar_helpers");
    py::module_ bcolz_bisect = py::module_::import("corvane.mod.loomtide.data._calendar_bisect");
    m.attr("array_bisect") = array_bisect;
    m.attr("bcolz_bisect") = bcolz_bisect;
    m.attr("ndarray") = ndarray;
    g_first_col = py::make_tuple(cv::own(PySlice_New(nullptr, nullptr, nullptr)), py::int_(0)).release().ptr();

    cv::def_function<wrapfunc>(m, "_wrapfunc", "(array_fn, bcolz_fn)");
    py::object wrap = m.attr("_wrapfunc");
    const char* rows[][3] = {
        {"get_divider_idx", "get_divider_idx", "get_divider_fdx"},
        {"get_divider_fdx", "get_divider_fdx", "get_divider_fdx"},
        {"next_divider_idx", "next_divider_idx", "next_divider_fdx"},
        {"next_divider_fdx", "next_divider_fdx", "next_divider_fdx"},
        {"previous_divider_idx", "previous_divider_idx", "previous_divider_fdx"},
        {"previous_divider_fdx", "previous_divider_fdx", "previous_divider_fdx"},
        {"ensure_divider_idx", "ensure_divider_idx", "ensure_divider_fdx"},
        {"ensure_divider_fdx", "ensure_divider_fdx", "ensure_divider_fdx"},
    };
    for (auto& row : rows) {
        m.attr(row[0]) = wrap(py::arg("array_fn") = array_bisect.attr(row[1]),
                              py::arg("bcolz_fn") = bcolz_bisect.attr(row[2]));
    }
}
