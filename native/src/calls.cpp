#include "cv/calls.hpp"

#include "cv/errors.hpp"
#include "cv/intern.hpp"

namespace cv {

ClassMethodCall::ClassMethodCall(PyObject* cls, const char* name) : cls_(Py_NewRef(cls)), name_(intern(name)) {
    if (!PyType_Check(cls)) return;
    PyObject* cm = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name_);
    if (!cm || !Py_IS_TYPE(cm, &PyClassMethod_Type)) return;
    PyObject* func = PyObject_GetAttrString(cm, "__func__");
    if (!func) {
        PyErr_Clear();
        return;
    }
    // Only plain functions bind as "call with the class first".
    if (!PyFunction_Check(func)) {
        Py_DECREF(func);
        return;
    }
    cm_ = Py_NewRef(cm);
    func_ = func;
}

PyObject* ClassMethodCall::operator()() const {
    if (func_ && Py_IS_TYPE(cls_, &PyType_Type) &&
        _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls_), name_) == cm_) {
        PyObject* args[] = {cls_};
        return PyObject_Vectorcall(func_, args, 1, nullptr);
    }
    return PyObject_CallMethodNoArgs(cls_, name_);
}

}  // namespace cv
