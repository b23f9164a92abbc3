/*
 * Calls a class method with a shortcut past attribute lookup, and calls a function with a mapping
 * unpacked as `**` arguments. ClassMethodCall remembers the plain function behind the class method
 * when it is built and checks at each call that it is still current. call_unpacked merges the
 * mapping into a fresh dict first, and unpack_error rewords a failed merge.
 */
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
    // The shortcut holds only while the lookup still finds the remembered object; a replaced
    // method, or a class with a metaclass of its own, takes the ordinary call below.
    if (func_ && Py_IS_TYPE(cls_, &PyType_Type) &&
        _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls_), name_) == cm_) {
        PyObject* args[] = {cls_};
        return PyObject_Vectorcall(func_, args, 1, nullptr);
    }
    return PyObject_CallMethodNoArgs(cls_, name_);
}

namespace {

// The interpreter's wording when merging a `**` argument fails.
void unpack_error(PyObject* fn, PyObject* mapping) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        // The merge looked up keys() on a non-mapping.
        PyErr_Clear();
        PyObject* fs = _PyObject_FunctionStr(fn);
        if (!fs) return;
        PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", fs,
                     Py_TYPE(mapping)->tp_name);
        Py_DECREF(fs);
    } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        // A duplicate key: the merge raised KeyError((key,)) unnormalised.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (!value || !PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 1) {
            // Any other KeyError, such as one from the mapping's own lookup, goes on unchanged.
            PyErr_Restore(type, value, tb);
            return;
        }
        PyObject* fs = _PyObject_FunctionStr(fn);
        if (fs) {
            PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", fs,
                         PyTuple_GET_ITEM(value, 0));
            Py_DECREF(fs);
        }
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
}

}  // namespace

PyObject* call_unpacked(PyObject* fn, PyObject* mapping) {
    PyObject* kw = PyDict_New();
    if (!kw) return nullptr;
    // Mode 2 makes a repeated key raise KeyError instead of overwriting the earlier value.
    if (_PyDict_MergeEx(kw, mapping, 2) < 0) {
        unpack_error(fn, mapping);
        Py_DECREF(kw);
        return nullptr;
    }
    PyObject* noargs = PyTuple_New(0);
    PyObject* r = noargs ? PyObject_Call(fn, noargs, kw) : nullptr;
    Py_XDECREF(noargs);
    Py_DECREF(kw);
    return r;
}

}  // namespace cv
