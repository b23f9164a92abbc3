#include "cv/idgen.hpp"

namespace cv {

PyObject* next_of(PyObject* it) {
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it)->tp_name);
        return nullptr;
    }
    PyObject* v = (*Py_TYPE(it)->tp_iternext)(it);
    if (!v && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return v;
}

// `cls.<attr>`. For a class whose metaclass is `type` itself, the lookup is
// the class's MRO and a plain value comes back as it is.
static PyObject* class_attr(PyObject* cls, PyObject* attr) {
    if (Py_IS_TYPE(cls, &PyType_Type)) {
        PyObject* v = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), attr);
        if (v && !Py_TYPE(v)->tp_descr_get) return Py_NewRef(v);
    }
    return PyObject_GetAttr(cls, attr);
}

PyObject* next_class_id(PyObject* cls, PyObject* attr, PyObject* factory) {
    PyObject* it = class_attr(cls, attr);
    if (it) {
        PyObject* v = next_of(it);
        Py_DECREF(it);
        if (v) return v;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    PyObject* fresh = PyObject_CallNoArgs(factory);
    if (!fresh) return nullptr;
    if (PyObject_SetAttr(cls, attr, fresh) < 0) {
        Py_DECREF(fresh);
        return nullptr;
    }
    PyObject* v = next_of(fresh);
    Py_DECREF(fresh);
    return v;
}

}  // namespace cv
