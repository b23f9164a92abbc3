// `obj.<name>` for a C property read on every fill, e.g. a trade's fields:
// the getter found for the object's type is kept with the type's version tag,
// so later reads of objects of that unchanged type call it directly. Any change
// to the type or its bases gives it a new tag and the next read looks again;
// objects of other types, and names that are not C properties, are read as
// cv::getattr_fast reads them.
#pragma once

#include <Python.h>

#include "cv/fastattr.hpp"

namespace cv {

class GetsetRead {
public:
    explicit GetsetRead(PyObject* name) : name_(name) {}

    // New reference, or nullptr with an error set.
    PyObject* operator()(PyObject* obj) const {
        PyTypeObject* tp = Py_TYPE(obj);
        if (tp == tp_ && tp->tp_version_tag == tag_ && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG))
            return get_(obj, closure_);
        return look_up(obj);
    }

private:
    PyObject* look_up(PyObject* obj) const {
        PyTypeObject* tp = Py_TYPE(obj);
        if (tp->tp_getattro == PyObject_GenericGetAttr) {
            PyObject* d = _PyType_Lookup(tp, name_);
            if (d && Py_IS_TYPE(d, &PyGetSetDescr_Type) && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
                auto* gd = reinterpret_cast<PyGetSetDescrObject*>(d);
                if (gd->d_getset->get && PyObject_TypeCheck(obj, PyDescr_TYPE(gd))) {
                    // The descriptor is held so its getter stays valid.
                    Py_INCREF(d);
                    Py_XSETREF(descr_, d);
                    tp_ = tp;
                    tag_ = tp->tp_version_tag;
                    get_ = gd->d_getset->get;
                    closure_ = gd->d_getset->closure;
                    return get_(obj, closure_);
                }
            }
        }
        return getattr_fast(obj, name_);
    }

    PyObject* name_;
    mutable PyObject* descr_ = nullptr;
    mutable PyTypeObject* tp_ = nullptr;
    mutable unsigned int tag_ = 0;
    mutable getter get_ = nullptr;
    mutable void* closure_ = nullptr;
};

}  // namespace cv
