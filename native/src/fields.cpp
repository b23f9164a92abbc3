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

PyObject* peek_field(PyObject* self, PyObject* key) {
    PyObject** dp = _PyObject_GetDictPtr(self);
    if (!dp || !*dp) return nullptr;
    return PyDict_GetItemWithError(*dp, key);
}

PyObject* get_field_new(PyObject* self, PyObject* key) {
    PyObject** dp = _PyObject_GetDictPtr(self);
    if (dp && *dp) {
        PyObject* v = PyDict_GetItemWithError(*dp, key);
        if (v) return Py_NewRef(v);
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
    return PyDict_SetItem(*dp, key, value);
}

PyObject* field_getter(PyObject* self, void* closure) {
    return get_field_new(self, static_cast<PyObject*>(closure));
}

}  // namespace cv
