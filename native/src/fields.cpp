#include "cv/fields.hpp"

namespace cv {

PyObject* instance_dict(PyObject* self) {
    PyObject** dp = _PyObject_GetDictPtr(self);
    if (!dp) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no __dict__", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    if (!*dp) {
        *dp = PyDict_New();
        if (!*dp) return nullptr;
    }
    return *dp;
}

// A lookup can run a stored key's __eq__, and that may replace the instance
// dict: each access holds the dict it works on, as the interpreter's own
// attribute access does.
PyObject* peek_field(PyObject* self, PyObject* key) {
    PyObject** dp = _PyObject_GetDictPtr(self);
    if (!dp) return nullptr;
    // The value is handed back borrowed, so it must come from the dict the
    // instance still holds: look again in the new one when it was replaced,
    // as a dict lookup restarts when its table changes under it.
    for (;;) {
        PyObject* d = *dp;
        if (!d) return nullptr;
        Py_INCREF(d);
        PyObject* v = PyDict_GetItemWithError(d, key);
        bool kept = *dp == d;
        Py_DECREF(d);
        if (kept || (!v && PyErr_Occurred())) return v;
    }
}

PyObject* get_field_new(PyObject* self, PyObject* key) {
    PyObject** dp = _PyObject_GetDictPtr(self);
    if (dp && *dp) {
        PyObject* d = Py_NewRef(*dp);
        PyObject* v = PyDict_GetItemWithError(d, key);
        Py_XINCREF(v);
        Py_DECREF(d);
        if (v) return v;
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_GetAttr(self, key);
}

int set_field(PyObject* self, PyObject* key, PyObject* value) {
    PyObject** dp = _PyObject_GetDictPtr(self);
    if (!dp) return PyObject_SetAttr(self, key, value);
    if (!*dp) {
        *dp = PyDict_New();
        if (!*dp) return -1;
    }
    PyObject* d = Py_NewRef(*dp);
    int r = PyDict_SetItem(d, key, value);
    Py_DECREF(d);
    return r;
}

PyObject* field_getter(PyObject* self, void* closure) {
    return get_field_new(self, static_cast<PyObject*>(closure));
}

}  // namespace cv
