#include "cv/classbuilder.hpp"

#include <structmember.h>

#include <cstring>
#include <vector>

#include "cv/args.hpp"
#include "cv/kwstack.hpp"
#include "cv/thunks.hpp"

#include "cv/errors.hpp"
#include "cv/fields.hpp"
#include "cv/intern.hpp"

namespace cv {

// --- the abstract-method marker ---------------------------------------------
// ABCMeta recognises abstract members by `__isabstractmethod__`, which C
// method descriptors cannot carry; this small callable does, binds like a
// function, and raises NotImplementedError (no message) when called.

namespace {

struct AbstractMethod {
    PyObject_HEAD
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* text_signature;
    const Sig* sig;  // the parameters, bound before refusing; module lifetime
};

void am_dealloc(PyObject* self) {
    auto* a = reinterpret_cast<AbstractMethod*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    Py_XDECREF(a->name);
    Py_XDECREF(a->qualname);
    Py_XDECREF(a->doc);
    Py_XDECREF(a->text_signature);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Binds its parameters first, as the Python function it stands for would,
// so a wrong call reads as one; a right one raises NotImplementedError.
PyObject* not_implemented(PyObject*, const Args&) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

// Binds its parameters first, as the Python function it stands for would,
// so a wrong call reads as one; a right one raises NotImplementedError.
PyObject* am_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    const Sig* sig = reinterpret_cast<AbstractMethod*>(self)->sig;
    if (!sig) return not_implemented(self, Args(nullptr, 0, nullptr, 0, nullptr));
    KwStack call(args, kwargs);
    if (!call.ok()) return nullptr;
    return sig->call(not_implemented, self, call.args(), call.nargs(), call.kwnames());
}

PyObject* am_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* am_isabstract(PyObject*, void*) { Py_RETURN_TRUE; }

PyObject* am_repr(PyObject* self) {
    return PyUnicode_FromFormat("<abstract method %U>", reinterpret_cast<AbstractMethod*>(self)->qualname);
}

PyMemberDef am_members[] = {
    {"__name__", T_OBJECT, offsetof(AbstractMethod, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(AbstractMethod, qualname), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(AbstractMethod, doc), READONLY, nullptr},
    // inspect reads a C callable's parameters from here, as for builtins.
    {"__text_signature__", T_OBJECT, offsetof(AbstractMethod, text_signature), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef am_getset[] = {
    {"__isabstractmethod__", am_isabstract, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot am_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(am_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(am_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(am_get)},
    {Py_tp_repr, reinterpret_cast<void*>(am_repr)},
    {Py_tp_members, am_members},
    {Py_tp_getset, am_getset},
    {0, nullptr},
};

PyType_Spec am_spec = {"corvane.abstractmethod", sizeof(AbstractMethod), 0, Py_TPFLAGS_DEFAULT, am_slots};

PyObject* abstract_method_type() {
    static PyObject* tp = nullptr;
    if (!tp) tp = chk(PyType_FromSpec(&am_spec));
    return tp;
}

py::object make_abstract(const std::string& cls, const std::string& name, const char* doc, const char* sig) {
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(abstract_method_type());
    auto* a = reinterpret_cast<AbstractMethod*>(chk(tp->tp_alloc(tp, 0)));
    py::object res = own(reinterpret_cast<PyObject*>(a));
    a->name = chk(PyUnicode_FromString(name.c_str()));
    a->qualname = chk(PyUnicode_FromString((cls + "." + name).c_str()));
    a->doc = doc ? chk(PyUnicode_FromString(doc)) : Py_NewRef(Py_None);
    a->text_signature = sig ? chk(PyUnicode_FromString(sig)) : Py_NewRef(Py_None);
    // Bound with self as a parameter of its own (the bound form passes the
    // instance first); a signature with * parts takes anything.
    a->sig = nullptr;
    if (sig && !std::strchr(sig, '*')) {
        std::string text(sig);
        for (const char* first : {"$self", "$cls"}) {
            const size_t at = text.find(first);
            if (at != std::string::npos) text.replace(at, std::strlen(first), std::string(first + 1) + ", /");
        }
        a->sig = new Sig((cls + "." + name).c_str(), text.c_str());
    }
    return res;
}

// --- instance life cycle ------------------------------------------------------
// Instances with a __dict__ need GC support and a dealloc that clears the
// dict and weak references before handing over to the base's dealloc. The
// interpreter's own functions for Python-level subclasses do exactly that for
// any heap type with a dict offset, so the builder takes them from a probe
// class instead of keeping a second copy of that logic.

struct SubtypeFns {
    destructor dealloc;
    traverseproc traverse;
    inquiry clear;
};

const SubtypeFns& subtype_fns() {
    static SubtypeFns fns{};
    if (!fns.dealloc) {
        py::object probe = own(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){}",
                                                     "_cv_probe", reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
        auto* tp = reinterpret_cast<PyTypeObject*>(probe.ptr());
        fns = {tp->tp_dealloc, tp->tp_traverse, tp->tp_clear};
        probe.release();  // keep the probe: the functions are its type's
    }
    return fns;
}

char* keep(const std::string& s) {
    char* p = new char[s.size() + 1];
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

bool is_dunder(const std::string& n) {
    return n.size() > 4 && n.compare(0, 2, "__") == 0 && n.compare(n.size() - 2, 2, "__") == 0;
}

}  // namespace

// --- ClassDef -------------------------------------------------------------------

ClassDef::ClassDef(const char* name) : name_(name) {}

ClassDef& ClassDef::doc(const char* text) {
    doc_ = text;
    return *this;
}
ClassDef& ClassDef::signature(const char* sig) {
    sig_ = sig;
    return *this;
}
ClassDef& ClassDef::base(py::handle b) {
    bases_.push_back(py::reinterpret_borrow<py::object>(b));
    return *this;
}
ClassDef& ClassDef::metaclass(py::handle meta) {
    meta_ = py::reinterpret_borrow<py::object>(meta);
    return *this;
}
ClassDef& ClassDef::no_dict() {
    dict_ = false;
    return *this;
}

ClassDef& ClassDef::slots(std::initializer_list<const char*> names) {
    py::tuple t(names.size());
    size_t i = 0;
    for (const char* n : names) t[i++] = py::str(n);
    slots_ = t;
    return *this;
}

ClassDef& ClassDef::method(const char* name, FastMeth fn, const char* doc, const char* sig) {
    members_.push_back({Kind::Method, name, signed_doc(name, sig, doc), reinterpret_cast<void*>(fn), METH_FASTCALL | METH_KEYWORDS});
    return *this;
}
// Both are called through thunks, so wrong calls read as for a Python method.
ClassDef& ClassDef::method_noargs(const char* name, PyCFunction fn, const char* doc, const char* sig) {
    FastFn t = noargs_thunk(fn, keep(name_ + "." + name));
    members_.push_back({Kind::Method, name, signed_doc(name, sig, doc), reinterpret_cast<void*>(t),
                        METH_FASTCALL | METH_KEYWORDS});
    return *this;
}
ClassDef& ClassDef::method_o(const char* name, PyCFunction fn, const char* doc, const char* sig) {
    // The parameter's name, for the error texts, from "($self, key, /)".
    std::string param = "arg";
    if (sig) {
        std::string s(sig);
        size_t at = s.find(',');
        if (at != std::string::npos) {
            size_t from = s.find_first_not_of(' ', at + 1);
            size_t to = s.find_first_of(",)=", from);
            if (from != std::string::npos && to != std::string::npos) param = s.substr(from, to - from);
        }
    }
    FastFn t = onearg_thunk(fn, keep(name_ + "." + name), keep(param));
    members_.push_back({Kind::Method, name, signed_doc(name, sig, doc), reinterpret_cast<void*>(t),
                        METH_FASTCALL | METH_KEYWORDS});
    return *this;
}
ClassDef& ClassDef::classmethod(const char* name, FastMeth fn, const char* doc, const char* sig) {
    members_.push_back({Kind::ClassMethod, name, signed_doc(name, sig, doc), reinterpret_cast<void*>(fn), METH_FASTCALL | METH_KEYWORDS});
    return *this;
}
ClassDef& ClassDef::staticmethod(const char* name, FastMeth fn, const char* doc, const char* sig) {
    members_.push_back({Kind::StaticMethod, name, signed_doc(name, sig, doc), reinterpret_cast<void*>(fn), METH_FASTCALL | METH_KEYWORDS});
    return *this;
}
ClassDef& ClassDef::abstractmethod(const char* name, const char* doc, const char* sig) {
    Member m{Kind::Abstract, name, doc};
    m.sig = sig;
    members_.push_back(m);
    return *this;
}
ClassDef& ClassDef::property(const char* name, getter get, const char* doc, void* closure) {
    Member m{Kind::Property, name, doc, reinterpret_cast<void*>(get)};
    m.closure = closure;
    members_.push_back(m);
    return *this;
}
ClassDef& ClassDef::field(const char* name, const char* field_name, const char* doc) {
    return property(name, field_getter, doc, intern(field_name));
}
ClassDef& ClassDef::attr(const char* name, py::object value) {
    Member m{Kind::Attr, name};
    m.value = std::move(value);
    members_.push_back(m);
    return *this;
}
ClassDef& ClassDef::slot(const char* name, int slot_id, void* fn) {
    Member m{Kind::Slot, name, nullptr, fn};
    m.slot_id = slot_id;
    members_.push_back(m);
    return *this;
}

const char* signed_doc(const char* name, const char* sig, const char* doc) {
    if (!sig) return doc;
    std::string s = std::string(name) + sig + "\n--\n\n";
    if (doc) s += doc;
    return keep(s);
}

py::object winner_metaclass(const std::vector<py::object>& bases) {
    PyTypeObject* winner = &PyType_Type;
    for (const auto& b : bases) {
        PyTypeObject* t = Py_TYPE(b.ptr());
        if (PyType_IsSubtype(winner, t)) continue;
        if (PyType_IsSubtype(t, winner)) {
            winner = t;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass "
                        "of the metaclasses of all its bases");
        throw py::error_already_set();
    }
    return borrow(reinterpret_cast<PyObject*>(winner));
}

py::object ClassDef::build(py::module_& m) {
    std::string modname = py::str(m.attr("__name__"));
    py::object meta = meta_ ? meta_ : winner_metaclass(bases_);
    if (slots_ || meta.ptr() != reinterpret_cast<PyObject*>(&PyType_Type))
        return build_with_metaclass(m, modname, meta);
    return build_from_spec(m, modname);
}

py::object ClassDef::build_from_spec(py::module_& m, const std::string& modname) {
    auto* methods = new std::vector<PyMethodDef>();
    auto* getsets = new std::vector<PyGetSetDef>();
    auto* pmembers = new std::vector<PyMemberDef>();
    std::vector<PyType_Slot> slots;

    for (const Member& mb : members_) {
        switch (mb.kind) {
            case Kind::Method:
            case Kind::ClassMethod:
            case Kind::StaticMethod: {
                int flags = mb.flags;
                if (mb.kind == Kind::ClassMethod) flags |= METH_CLASS;
                if (mb.kind == Kind::StaticMethod) flags |= METH_STATIC;
                methods->push_back({keep(mb.name), reinterpret_cast<PyCFunction>(mb.fn), flags, mb.doc});
                break;
            }
            case Kind::Property:
                getsets->push_back(
                    {keep(mb.name), reinterpret_cast<getter>(mb.fn), nullptr, mb.doc, mb.closure});
                break;
            case Kind::Slot:
                slots.push_back({mb.slot_id, mb.fn});
                break;
            case Kind::Abstract:
            case Kind::Attr:
                break;  // set after creation
        }
    }
    methods->push_back({nullptr, nullptr, 0, nullptr});
    getsets->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    std::vector<py::object> bases = bases_;
    if (bases.empty()) bases.push_back(borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    // The solid base decides the layout; a dict and weak-reference slot are
    // appended when it has none.
    auto* solid = reinterpret_cast<PyTypeObject*>(bases[0].ptr());
    Py_ssize_t basicsize = 0;
    unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    if (dict_) {
        flags |= Py_TPFLAGS_HAVE_GC;
        if (solid->tp_itemsize != 0 && solid->tp_dictoffset == 0) {
            PyErr_Format(PyExc_TypeError, "cannot add a __dict__ to variable-size base %s", solid->tp_name);
            throw py::error_already_set();
        }
        Py_ssize_t size = solid->tp_basicsize;
        // Over a fixed-size base the dict is a managed one, laid out as for a
        // Python class (before the object, values inline until someone asks
        // for the dict): the interpreter specialises attribute reads and
        // writes only for those.
        const bool managed = solid->tp_dictoffset == 0 && solid->tp_itemsize == 0;
        if (solid->tp_dictoffset == 0) {
            getsets->insert(getsets->end() - 1,
                            {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr});
            if (managed) {
                flags |= Py_TPFLAGS_MANAGED_DICT;
            } else {
                pmembers->push_back({"__dictoffset__", T_PYSSIZET, size, READONLY, nullptr});
                size += sizeof(PyObject*);
            }
        }
        if (solid->tp_weaklistoffset == 0) {
            pmembers->push_back({"__weaklistoffset__", T_PYSSIZET, size, READONLY, nullptr});
            size += sizeof(PyObject*);
        }
        // The offset type() gives such classes: from the end of the object
        // back to the managed dict's slot, so code reading tp_dictoffset the
        // old way still lands on it.
        if (managed)
            pmembers->insert(pmembers->begin(), {"__dictoffset__", T_PYSSIZET,
                                                 -size - 3 * static_cast<Py_ssize_t>(sizeof(PyObject*)), READONLY,
                                                 nullptr});
        basicsize = size;
        const SubtypeFns& fns = subtype_fns();
        slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(fns.dealloc)});
        slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(fns.traverse)});
        slots.push_back({Py_tp_clear, reinterpret_cast<void*>(fns.clear)});
        // Some bases (datetime) allocate by their own size; a subclass with a
        // dict must allocate its whole basicsize, GC-tracked.
        slots.push_back({Py_tp_alloc, reinterpret_cast<void*>(PyType_GenericAlloc)});
        slots.push_back({Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)});
    }
    pmembers->push_back({nullptr, 0, 0, 0, nullptr});

    // The class's text signature rides in tp_doc as for functions; the type
    // machinery strips it from __doc__.
    const char* tp_doc = sig_ ? signed_doc(name_.c_str(), sig_, doc_ ? doc_ : "") : doc_;
    if (tp_doc) slots.push_back({Py_tp_doc, const_cast<char*>(tp_doc)});
    slots.push_back({Py_tp_methods, methods->data()});
    slots.push_back({Py_tp_getset, getsets->data()});
    slots.push_back({Py_tp_members, pmembers->data()});
    slots.push_back({0, nullptr});

    auto* spec = new PyType_Spec{keep(modname + "." + name_), static_cast<int>(basicsize), 0,
                                 static_cast<unsigned int>(flags), nullptr};
    auto* kept_slots = new std::vector<PyType_Slot>(slots);
    spec->slots = kept_slots->data();

    py::tuple bases_tuple(bases.size());
    for (size_t i = 0; i < bases.size(); ++i) bases_tuple[i] = bases[i];
    py::object cls = own(PyType_FromModuleAndSpec(m.ptr(), spec, bases_tuple.ptr()));
    auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Error messages and reprs use the short name, as for a Python class.
    tp->tp_name = keep(name_);
    if (!doc_) chk(PyDict_SetItem(tp->tp_dict, intern("__doc__"), Py_None));

    for (const Member& mb : members_) {
        if (mb.kind == Kind::Attr) {
            chk(PyObject_SetAttrString(cls.ptr(), mb.name.c_str(), mb.value.ptr()));
        } else if (mb.kind == Kind::Abstract) {
            chk(PyObject_SetAttrString(cls.ptr(), mb.name.c_str(), make_abstract(name_, mb.name, mb.doc, mb.sig).ptr()));
        } else if (mb.kind == Kind::Method && is_dunder(mb.name)) {
            // Assigning the descriptor again wires the slot (tp_init, tp_repr...).
            py::object d = own(PyObject_GetAttrString(cls.ptr(), mb.name.c_str()));
            PyObject* raw = PyDict_GetItemString(tp->tp_dict, mb.name.c_str());
            chk(PyObject_SetAttrString(cls.ptr(), mb.name.c_str(), raw ? raw : d.ptr()));
        }
    }
    order_namespace(tp);
    return cls;
}

py::object ClassDef::build_with_metaclass(py::module_&, const std::string& modname, py::handle meta) {
    // Classes made by `type` itself (those with slots) take their signature
    // from tp_doc, which `type` fills from the namespace's __doc__.
    const bool plain_type = meta.ptr() == reinterpret_cast<PyObject*>(&PyType_Type);
    if (sig_ && !plain_type) {
        PyErr_Format(PyExc_TypeError, "%s: a class signature needs an ordinary class; declare __init__ as a method",
                     name_.c_str());
        throw py::error_already_set();
    }
    for (const Member& mb : members_)
        if (mb.kind == Kind::Slot) {
            PyErr_Format(PyExc_TypeError, "%s: C slots need an ordinary class; declare '%s' as a method",
                         name_.c_str(), mb.name.c_str());
            throw py::error_already_set();
        }
    py::tuple bases(bases_.size());
    for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
    py::str name(name_);
    py::object ns = meta.attr("__prepare__")(name, bases);
    ns[py::str("__module__")] = py::str(modname);
    ns[py::str("__qualname__")] = name;
    if (sig_)
        ns[py::str("__doc__")] = py::str(signed_doc(name_.c_str(), sig_, doc_ ? doc_ : ""));
    else if (doc_)
        ns[py::str("__doc__")] = py::str(doc_);
    if (slots_) ns[py::str("__slots__")] = slots_;
    // Placeholders keep the declared order and tell ABCMeta which names this
    // class defines (so inherited abstract methods count as implemented).
    for (const Member& mb : members_) {
        py::str key(mb.name);
        if (mb.kind == Kind::Attr)
            ns[key] = mb.value;
        else if (mb.kind == Kind::Abstract)
            ns[key] = make_abstract(name_, mb.name, mb.doc, mb.sig);
        else
            ns[key] = py::none();
    }
    py::object cls = meta(name, bases, ns);
    auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (sig_) {
        // __doc__ is the text alone; tp_doc keeps the signature.
        py::object text = doc_ ? py::object(py::str(doc_)) : py::object(py::none());
        chk(PyDict_SetItem(tp->tp_dict, intern("__doc__"), text.ptr()));
        PyType_Modified(tp);
    }
    py::object modobj = py::str(modname);
    for (const Member& mb : members_) {
        py::object d;
        switch (mb.kind) {
            case Kind::Method:
            case Kind::ClassMethod:
            case Kind::StaticMethod: {
                int flags = mb.flags;
                auto* def = new PyMethodDef{keep(mb.name), reinterpret_cast<PyCFunction>(mb.fn), flags, mb.doc};
                if (mb.kind == Kind::Method)
                    d = own(PyDescr_NewMethod(tp, def));
                else if (mb.kind == Kind::ClassMethod) {
                    def->ml_flags |= METH_CLASS;
                    d = own(PyDescr_NewClassMethod(tp, def));
                } else {
                    def->ml_flags |= METH_STATIC;
                    // Bound to the class, as the interpreter binds C static methods, so
                    // __qualname__ reads "Class.name".
                    py::object f = own(PyCFunction_NewEx(def, cls.ptr(), modobj.ptr()));
                    d = own(PyStaticMethod_New(f.ptr()));
                }
                break;
            }
            case Kind::Property: {
                auto* def = new PyGetSetDef{keep(mb.name), reinterpret_cast<getter>(mb.fn), nullptr, mb.doc,
                                            mb.closure};
                d = own(PyDescr_NewGetSet(tp, def));
                break;
            }
            default:
                continue;
        }
        chk(PyObject_SetAttrString(cls.ptr(), mb.name.c_str(), d.ptr()));
    }
    return cls;
}

void ClassDef::order_namespace(PyTypeObject* tp) {
    // Re-inserting a key moves it to the end: __module__, then the declared
    // members, then whatever the type machinery added (__dict__, __doc__...).
    PyObject* dict = tp->tp_dict;
    std::vector<py::object> order;
    order.push_back(py::str("__module__"));
    for (const Member& mb : members_) order.push_back(py::str(mb.name));
    std::vector<py::object> rest;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        bool listed = false;
        for (const auto& o : order)
            if (PyUnicode_Compare(o.ptr(), k) == 0) {
                listed = true;
                break;
            }
        if (!listed) rest.push_back(borrow(k));
    }
    order.insert(order.end(), rest.begin(), rest.end());
    for (const auto& key : order) {
        PyObject* val = PyDict_GetItemWithError(dict, key.ptr());
        if (!val) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object keepval = borrow(val);
        chk(PyDict_DelItem(dict, key.ptr()));
        chk(PyDict_SetItem(dict, key.ptr(), keepval.ptr()));
    }
    PyType_Modified(tp);
}

}  // namespace cv
