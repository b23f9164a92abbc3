// corvane.mod.stock.utils.hookbook: a registry class whose `register`
// decorator attaches plain functions to the class as static methods.
#include "cv/cv.hpp"

namespace py = pybind11;

namespace {

// --- HookBook ------------------------------------------------------------------------

// The decorator returned by `register`: its self is the (cls, name) pair.
PyObject* wrapper(PyObject* bound, const cv::Args& a) {
    PyObject* func = a[0];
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
}

// Filled in at load, when the binder is made from the signature.
PyMethodDef wrapper_def = {"_wrapper", nullptr, METH_FASTCALL | METH_KEYWORDS, nullptr};

PyObject* HookBook_register(PyObject* cls, const cv::Args& a) {
    py::tuple bound = py::make_tuple(cv::borrow(cls), cv::borrow(a[0]));
    return PyCFunction_NewEx(&wrapper_def, bound.ptr(), nullptr);
}

}  // namespace

CV_MODULE(hookbook, m) {
    wrapper_def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
        cv::bound<wrapper>("HookBook.register.<locals>._wrapper", "(func)")));
    wrapper_def.ml_doc = cv::signed_doc("_wrapper", "(func)", nullptr);
    m.attr("HookBook") =
        cv::ClassDef("HookBook").def_classmethod<HookBook_register>("register", "($cls, name=None)").build(m);
}
