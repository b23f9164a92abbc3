#include "cv/fieldset.hpp"

#include <cstdint>
#include <vector>

#include "cv/errors.hpp"
#include "cv/intern.hpp"

namespace cv {

namespace {

// CPython 3.11's dict keys table (Include/internal/pycore_dict.h), enough
// to reach the entries of a combined table with str keys.
struct Keys311 {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[1];
};
struct UnicodeEntry311 {
    PyObject* me_key;
    PyObject* me_value;
};
constexpr uint8_t KEYS_UNICODE = 1;

UnicodeEntry311* entries(PyObject* d) {
    auto* keys = reinterpret_cast<Keys311*>(reinterpret_cast<PyDictObject*>(d)->ma_keys);
    return reinterpret_cast<UnicodeEntry311*>(keys->dk_indices + (size_t(1) << keys->dk_log2_index_bytes));
}

// Whether a copy of `tmpl` is a combined str-keyed table of its own whose
// entries hold `keys` in order, so its values can be written in place.
bool copies_fill_in_place(PyObject* tmpl, PyObject* keys) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    PyObject* d = PyDict_Copy(tmpl);
    if (!d) {
        PyErr_Clear();
        return false;
    }
    auto* mp = reinterpret_cast<PyDictObject*>(d);
    auto* k = reinterpret_cast<Keys311*>(mp->ma_keys);
    const Py_ssize_t n = PyTuple_GET_SIZE(keys);
    bool ok = mp->ma_values == nullptr && mp->ma_keys != reinterpret_cast<PyDictObject*>(tmpl)->ma_keys &&
              k->dk_refcnt == 1 && k->dk_kind == KEYS_UNICODE && k->dk_nentries == n && mp->ma_used == n;
    for (Py_ssize_t i = 0; ok && i < n; ++i)
        ok = entries(d)[i].me_key == PyTuple_GET_ITEM(keys, i) && entries(d)[i].me_value == Py_None;
    Py_DECREF(d);
    return ok;
#else
    (void)tmpl;
    (void)keys;
    return false;
#endif
}

// Dicts are tracked by the collector once they hold anything it may track.
bool may_be_tracked(PyObject* v) {
    return PyObject_IS_GC(v) && (!PyTuple_CheckExact(v) || PyObject_GC_IsTracked(v));
}

// Whether a fresh tp_alloc'ed instance of `tp` holds its dict pointer where
// _PyObject_GetDictPtr answers without building anything: a slot in the
// object, or the managed slot before it (no inline values yet).
bool dict_slot_ready(PyTypeObject* tp) {
    return tp->tp_dictoffset > 0 || (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT);
}

}  // namespace

FieldSet::FieldSet(const char* const* names, Py_ssize_t n) : n_(n) {
    keys_ = chk(PyTuple_New(n));
    template_ = chk(PyDict_New());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* k = intern(names[i]);
        Py_INCREF(k);
        PyTuple_SET_ITEM(keys_, i, k);
        chk(PyDict_SetItem(template_, k, Py_None));
    }
    in_place_ = copies_fill_in_place(template_, keys_);
}

PyObject* FieldSet::dict(PyObject* const* values) const {
    if (!in_place_) return _PyStack_AsDict(values, keys_);
    PyObject* d = PyDict_Copy(template_);
    if (!d) return nullptr;
    UnicodeEntry311* ep = entries(d);
    bool track = false;
    for (Py_ssize_t i = 0; i < n_; ++i) {
        PyObject* v = values[i];
        if (v == Py_None) continue;
        Py_INCREF(v);
        Py_SETREF(ep[i].me_value, v);
        track = track || may_be_tracked(v);
    }
    if (track && !PyObject_GC_IsTracked(d)) PyObject_GC_Track(d);
    return d;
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
    if (tp->tp_flags & Py_TPFLAGS_IS_ABSTRACT || !dict_slot_ready(tp)) {
        // object.__new__ raises for abstract classes; other layouts take its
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
    *_PyObject_GetDictPtr(obj) = d;
    return obj;
}

int FieldSet::init_all_none(PyObject* self, PyObject* args, PyObject* kwargs) const {
    if (PyTuple_GET_SIZE(args) != 0) {
        PyErr_Format(PyExc_TypeError, "%s.__init__() takes 1 positional argument but %zd were given",
                     Py_TYPE(self)->tp_name, PyTuple_GET_SIZE(args) + 1);
        return -1;
    }
    if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        PyDict_Next(kwargs, &pos, &k, &v);
        PyErr_Format(PyExc_TypeError, "%s.__init__() got an unexpected keyword argument '%S'",
                     Py_TYPE(self)->tp_name, k);
        return -1;
    }
    std::vector<PyObject*> nones(static_cast<size_t>(n_), Py_None);
    return install(self, nones.data());
}

bool plain_construction(PyObject* cls, initproc init, PyObject* id_method, PyObject* id_descr) {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls);
    return Py_IS_TYPE(cls, &PyType_Type) && tp->tp_new == PyBaseObject_Type.tp_new && tp->tp_init == init &&
           !(tp->tp_flags & Py_TPFLAGS_IS_ABSTRACT) && dict_slot_ready(tp) &&
           _PyType_Lookup(tp, id_method) == id_descr;
}

}  // namespace cv
