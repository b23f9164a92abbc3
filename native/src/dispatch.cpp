#include "cv/dispatch.hpp"

#include "cv/fields.hpp"

namespace cv {

void OwnMethod::bind(py::handle cls, PyObject* name) {
    name_ = name;
    PyObject* d = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
    if (!d) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_AttributeError, "class has no own method '%U'", name);
        throw py::error_already_set();
    }
    descr_ = Py_NewRef(d);  // kept for the life of the process, as the class is
}

bool OwnMethod::resolves(PyObject* self) const {
    PyTypeObject* tp = Py_TYPE(self);
    // A custom __getattribute__/__getattr__ decides lookups itself.
    if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
    if (tp != seen_type_ || tp->tp_version_tag != seen_tag_ || !PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        if (_PyType_Lookup(tp, name_) != descr_) return false;
        if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
            seen_type_ = tp;
            seen_tag_ = tp->tp_version_tag;
        }
    }
    // A method is not a data descriptor: an instance attribute would win.
    if (peek_field(self, name_)) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
}

}  // namespace cv
