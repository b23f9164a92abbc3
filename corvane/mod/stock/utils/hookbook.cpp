// corvane.mod.stock.utils.hookbook: a registry class whose `register`
// decorator attaches plain functions to the class as static methods.
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

// The decorator returned by `register`: its self is the (cls, name) pair.
PyObject* wrapper(PyObject* bound, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("HookBook.register.<locals>._wrapper", {"func"});
    PyObject* func;
    if (!sig.parse(args, nargs, kwnames, &func)) return nullptr;
    CV_TRY
    PyObject* cls = PyTuple_GET_ITEM(bound, 0);
    PyObject* name = PyTuple_GET_ITEM(bound, 1);
    py::object key;
    if (cv::truthy(name))
        key = cv::borrow(name);
    else
        key = cv::own(PyObject_GetAttrString(func, "__name__"));
    py::object sm = cv::own(PyStaticMethod_New(func));
    cv::chk(PyObject_SetAttr(cls, key.ptr(), sm.ptr()));
    return Py_NewRef(func);
    CV_CATCH(nullptr)
}

PyMethodDef wrapper_def = {"_wrapper", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper)),
                           METH_FASTCALL | METH_KEYWORDS, cv::signed_doc("_wrapper", "(func)", nullptr)};

PyObject* HookBook_register(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const cv::Sig sig("HookBook.register", {"name"}, 0);
    PyObject* name;
    if (!sig.parse(args, nargs, kwnames, &name)) return nullptr;
    CV_TRY
    py::tuple bound = py::make_tuple(cv::borrow(cls), cv::borrow(cv::opt(name, Py_None)));
    return PyCFunction_NewEx(&wrapper_def, bound.ptr(), nullptr);
    CV_CATCH(nullptr)
}

}  // namespace

CV_MODULE(hookbook, m) {
    m.attr("HookBook") = cv::ClassDef("HookBook").classmethod("register", HookBook_register, nullptr, "($cls, name=None)").build(m);
}
