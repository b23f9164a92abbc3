#include "cv/fastattr.hpp"

namespace cv {

PyObject* getattr_fast(PyObject* obj, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(obj);
    // Only the generic lookup is known: a getset is a data descriptor, so it
    // wins over the instance dict and its getter gives the answer.
    if (tp->tp_getattro == PyObject_GenericGetAttr) {
        PyObject* d = _PyType_Lookup(tp, name);
        if (d && Py_IS_TYPE(d, &PyGetSetDescr_Type)) {
            auto* gd = reinterpret_cast<PyGetSetDescrObject*>(d);
            if (gd->d_getset->get && PyObject_TypeCheck(obj, PyDescr_TYPE(gd))) {
                Py_INCREF(d);
                PyObject* v = gd->d_getset->get(obj, gd->d_getset->closure);
                Py_DECREF(d);
                return v;
            }
        }
    }
    return PyObject_GetAttr(obj, name);
}

}  // namespace cv
