#include "cv/fieldset.hpp"

#include "cv/errors.hpp"
#include "cv/intern.hpp"

namespace cv {

FieldSet::FieldSet(const char* const* names, Py_ssize_t n) : n_(n) {
    keys_ = chk(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* k = intern(names[i]);
        Py_INCREF(k);
        PyTuple_SET_ITEM(keys_, i, k);
    }
}

PyObject* FieldSet::dict(PyObject* const* values) const {
    // Sizes the table once for str keys and inserts in order.
    return _PyStack_AsDict(values, keys_);
}

int FieldSet::install(PyObject* self, PyObject* const* values) const {
    PyObject** dp = _PyObject_GetDictPtr(self);
    if (!dp) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no __dict__", Py_TYPE(self)->tp_name);
        return -1;
    }
    PyObject* old = *dp;
    if (old && (PyDict_GET_SIZE(old) != 0 || Py_REFCNT(old) != 1)) {
        for (Py_ssize_t i = 0; i < n_; ++i)
            if (PyDict_SetItem(old, key(i), values[i]) < 0) return -1;
        return 0;
    }
    PyObject* d = dict(values);
    if (!d) return -1;
    *dp = d;
    Py_XDECREF(old);
    return 0;
}

PyObject* FieldSet::new_instance(PyTypeObject* tp, PyObject* const* values) const {
    if (tp->tp_flags & Py_TPFLAGS_IS_ABSTRACT || tp->tp_dictoffset <= 0) {
        // object.__new__ raises for abstract classes; odd layouts take its
        // own road.
        PyObject* empty = PyTuple_New(0);
        if (!empty) return nullptr;
        PyObject* obj = tp->tp_new(tp, empty, nullptr);
        Py_DECREF(empty);
        if (obj && install(obj, values) < 0) Py_CLEAR(obj);
        return obj;
    }
    PyObject* d = dict(values);
    if (!d) return nullptr;
    PyObject* obj = tp->tp_alloc(tp, 0);
    if (!obj) {
        Py_DECREF(d);
        return nullptr;
    }
    PyObject** dp = _PyObject_GetDictPtr(obj);
    *dp = d;
    return obj;
}

}  // namespace cv
